// LDAP authentication on the OpenLDAP client library and Cyrus SASL, linked at build time: the configuration
// from the server options (server, port, bind method, bind name, bind domain) proved at start-up, and one
// connection per login check. A simple bind goes over StartTLS (trust from the LDAP client settings) and is
// made without TLS only to a loopback server; the user name enters the bind name RFC 4514-escaped; an empty
// password is refused before any call (an anonymous bind would succeed). Passwords reach no log line.
#include "hpsldap.h"

#include <arpa/inet.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <ldap.h>
#include <netdb.h>
#include <sasl/sasl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "hpslog.h"
#include "hslog.h"

namespace {

constexpr int kWaitSeconds = 30;

char *dup(const std::string &s) {
  char *p = static_cast<char *>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The canonical name of a host ("" when it cannot be resolved).
std::string canonical(const char *host) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return "";
  std::string c = res->ai_canonname != nullptr ? res->ai_canonname : host;
  freeaddrinfo(res);
  return c;
}

// Every address of the host is a loopback address.
bool loopback(const char *host) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_UNSPEC;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return false;
  bool all = true;
  for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto *s = reinterpret_cast<sockaddr_in *>(a->ai_addr);
      all = all && (ntohl(s->sin_addr.s_addr) >> 24) == 127;
    } else if (a->ai_family == AF_INET6) {
      auto *s = reinterpret_cast<sockaddr_in6 *>(a->ai_addr);
      all = all && IN6_IS_ADDR_LOOPBACK(&s->sin6_addr);
    } else {
      all = false;
    }
  }
  freeaddrinfo(res);
  return all;
}

const char *methodname(int32_t m) {
  return m == HPS_LDAP_SIMPLE ? "LDAP_AUTH_SIMPLE" : m == HPS_LDAP_SASL ? "LDAP_AUTH_SASL" : "LDAP_AUTH_NEGOTIATE";
}

bool badformat(const char *dn, const char *why, bool typo = false, bool correct = false) {
  hslog(typo ? "Incorect format for LDAPBINDDN: %s   \n" : "Incorrect format for LDAPBINDDN: %s   \n", dn);
  hslog("%s", why);
  if (correct) hslog("    Correct format is:           id=,key=value,key=value,key=value...\n");
  return false;
}

bool dnok(const char *dn) {
  const char *eq = std::strchr(dn, '=');
  if (eq == nullptr) {
    hslog("Incorrect format for LDAPBINDDN: %s   \n", dn);
    hslog("    Correct format is:           id=,key=value,key=value,key=value...\n");
    return false;
  }
  bool named = false;
  for (const char *p = dn; p < eq; p++) named = named || *p != ' ';
  if (!named) return badformat(dn, "    String preceding 1st equal sign cannot be NULL or BLANK\n");
  const char *comma = std::strchr(eq, ',');
  for (const char *p = eq + 1; *p != 0 && p != comma; p++) {
    if (*p != ' ') return badformat(dn, "    String following 1st equal sign must be NULL or BLANK\n", true);
  }
  int c = 0, e = 0;
  if (comma != nullptr)
    for (const char *p = comma + 1; *p != 0; p++) c += *p == ',';
  for (const char *p = eq + 1; *p != 0; p++) e += *p == '=';
  if (!(c == 0 && e == 0) && e != c + 1) {
    return badformat(dn, "    number of commas should be less than number of equal signs.\n", false, true);
  }
  return true;
}

// The values of the DC components of a bind name (at most three) joined by ".".
std::string dcdomain(const char *dn) {
  std::string out;
  int n = 0;
  const char *p = dn;
  while (*p != 0 && n < 3) {
    while (*p == ' ' || *p == '\t') p++;
    bool dc = (p[0] == 'd' || p[0] == 'D') && (p[1] == 'c' || p[1] == 'C');
    const char *q = dc ? p + 2 : p;
    while (dc && (*q == ' ' || *q == '\t')) q++;
    if (dc && *q == '=') {
      q++;
      while (*q == ' ' || *q == '\t') q++;
      const char *v = q;
      while (*q != 0 && *q != ' ' && *q != '\t' && *q != ',') q++;
      if (q > v) {
        if (!out.empty()) out += '.';
        out.append(v, static_cast<size_t>(q - v));
        n++;
      }
    }
    // To the end of this component, passing over quoted text.
    bool quoted = false;
    while (*q != 0 && (quoted || *q != ',')) {
      if (*q == '"') quoted = !quoted;
      q++;
    }
    p = *q == ',' ? q + 1 : q;
  }
  return out;
}

// A connection to the server: 0 with *ld, or the LDAP error (ldap_initialize failing gives -1).
int open(const hps_ldapcfg_t *cfg, LDAP **ld) {
  std::string url = "ldap://" + std::string(cfg->host) + ":" + std::to_string(cfg->port);
  *ld = nullptr;
  if (ldap_initialize(ld, url.c_str()) != LDAP_SUCCESS || *ld == nullptr) return -1;
  int v3 = LDAP_VERSION3;
  ldap_set_option(*ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  timeval tv{kWaitSeconds, 0};
  ldap_set_option(*ld, LDAP_OPT_NETWORK_TIMEOUT, &tv);
  ldap_set_option(*ld, LDAP_OPT_TIMEOUT, &tv);
  ldap_set_option(*ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  return 0;
}

struct SaslIds {
  const char *authcid, *password, *realm;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;  // GSSAPI: the credentials got from the password
  bool credset = false;
};

int interact(LDAP *ld, unsigned, void *defaults, void *in) {
  auto *d = static_cast<SaslIds *>(defaults);
  // The SASL context exists only once the bind runs, so the GSSAPI credentials are handed to it at its
  // first question (the authorization name), before the context is initiated. Without them the mechanism
  // would take whatever default credentials the process finds: the bind then fails instead.
  if (d->cred != GSS_C_NO_CREDENTIAL && !d->credset) {
    if (ldap_set_option(ld, LDAP_OPT_X_SASL_GSS_CREDS, d->cred) != LDAP_OPT_SUCCESS) return LDAP_LOCAL_ERROR;
    d->credset = true;
  }
  for (auto *i = static_cast<sasl_interact_t *>(in); i->id != SASL_CB_LIST_END; i++) {
    const char *v = "";
    if (i->id == SASL_CB_AUTHNAME) v = d->authcid;
    else if (i->id == SASL_CB_PASS) v = d->password;
    else if (i->id == SASL_CB_GETREALM) v = d->realm;
    i->result = v;
    i->len = static_cast<unsigned>(std::strlen(v));
  }
  return LDAP_SUCCESS;
}

// SASL GSSAPI with credentials got from the password for user@DOMAIN (upper-cased), held in memory only.
int gssbind(LDAP *ld, const hps_ldapcfg_t *cfg, const char *user, const char *password) {
  std::string realm = cfg->domain != nullptr ? cfg->domain : "";
  for (char &c : realm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string princ = std::string(user) + "@" + realm;
  OM_uint32 minor = 0;
  gss_buffer_desc nb{princ.size(), princ.data()};
  gss_name_t name = GSS_C_NO_NAME;
  if (gss_import_name(&minor, &nb, GSS_C_NT_USER_NAME, &name) != GSS_S_COMPLETE) return LDAP_INVALID_CREDENTIALS;
  gss_buffer_desc pb{std::strlen(password), const_cast<char *>(password)};
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  OM_uint32 major = gss_acquire_cred_with_password(&minor, name, &pb, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                    GSS_C_INITIATE, &cred, nullptr, nullptr);
  gss_release_name(&minor, &name);
  if (major != GSS_S_COMPLETE) return LDAP_INVALID_CREDENTIALS;
  SaslIds ids{user, "", cfg->domain != nullptr ? cfg->domain : ""};
  ids.cred = cred;
  // The service is "ldap/" and the server name as configured: a name got back from the address by a
  // reverse lookup would let whoever answers that lookup choose the principal (and it differs per host).
  int rc = ldap_set_option(ld, LDAP_OPT_X_SASL_NOCANON, LDAP_OPT_ON);
  // The connection ends right after the bind: no security layer is negotiated for it.
  ber_len_t nolayer = 0;
  if (rc == LDAP_SUCCESS) rc = ldap_set_option(ld, LDAP_OPT_X_SASL_SSF_MAX, &nolayer);
  if (rc != LDAP_SUCCESS) rc = LDAP_LOCAL_ERROR;  // an option refused: not a server that went away
  if (rc == LDAP_SUCCESS) {
    rc = ldap_sasl_interactive_bind_s(ld, nullptr, "GSSAPI", nullptr, nullptr, LDAP_SASL_QUIET, interact, &ids);
    if (rc == LDAP_SUCCESS && !ids.credset) rc = LDAP_LOCAL_ERROR;  // bound without the password's credentials
  }
  gss_release_cred(&minor, &cred);
  return rc;
}

}  // namespace

std::string hpsldapesc(const char *v) {
  std::string o;
  size_t n = std::strlen(v);
  char hex[4];
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    bool special = std::strchr(",+\"\\<>;=", c) != nullptr || (i == 0 && (c == ' ' || c == '#')) ||
                   (i == n - 1 && c == ' ');
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\%02x", c);
      o += hex;
    } else {
      if (special) o += '\\';
      o += static_cast<char>(c);
    }
  }
  return o;
}

std::string hpsldapdn(const hps_ldapcfg_t *cfg, const char *user) {
  if (cfg->binddn == nullptr || cfg->binddn[0] == 0) {
    return std::string(user) + "@" + (cfg->domain != nullptr ? cfg->domain : "");
  }
  const char *dn = cfg->binddn;
  const char *eq = std::strchr(dn, '=');
  const char *comma = std::strchr(eq, ',');
  std::string out(dn, static_cast<size_t>(eq + 1 - dn));
  out += hpsldapesc(user);
  if (comma != nullptr) out += comma;
  return out;
}

void hpsldapfree(hps_ldapcfg_t *cfg) {
  if (cfg == nullptr) return;
  if (cfg->conn != nullptr) ldap_unbind_ext_s(static_cast<LDAP *>(cfg->conn), nullptr, nullptr);
  std::free(cfg->host);
  std::free(cfg->binddn);
  std::free(cfg->domain);
  delete cfg;
}

int hpsldapinit(const hs_opttab_t *options, hps_ldapcfg_t **out) {
  *out = nullptr;
  if (hsoptyes(options, "LDAP") != 1) return 0;
  // The client library is linked at build time: there is nothing to load or resolve.
  auto *cfg = new (std::nothrow) hps_ldapcfg_t;
  if (cfg == nullptr) {
    hslog("VRNLDAP Memory allocation failed.\n");
    return -1;
  }
  auto fail = [&]() {
    hpsldapfree(cfg);
    return -1;
  };
  char text[1025] = {};
  int32_t len = 0;
  std::string server;
  if (hsoptget(options, "LDAPSERVER", text, &len) == 0 && len > 0) {
    server.assign(text, static_cast<size_t>(len));
    hslog("Using LDAP Server on host %s\n", server.c_str());
  } else {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
      hslog("LDAP gethostname failed: errno=%d\n", errno);
      return fail();
    }
    server = canonical(host);
    if (server.empty()) {
      hslog("LDAP gethostbyname failed: errno=%d\n", errno);
      return fail();
    }
    hslog("No LDAP Server specified\n");
    hslog("Using default LOCAL_HOST %s\n", server.c_str());
  }
  if ((cfg->host = dup(server)) == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "LDAP.HOST", __LINE__);
    return fail();
  }
  int32_t port = 0;
  if (hsoptget(options, "LDAPPORT", &port, &len) == 0 && port > 0) {
    cfg->port = port;
  } else {
    cfg->port = 389;
    hslog("No port specified for LDAP Server %s\n", cfg->host);
    hslog("Using default LDAP_PORT = %i\n", cfg->port);
  }
  std::memset(text, 0, sizeof text);
  if (hsoptget(options, "LDAPBINDMETH", text, &len) != 0 || len <= 0) {
    cfg->method = HPS_LDAP_NEGOTIATE;
    hslog("No bind method specified for LDAP Server %s\n", cfg->host);
    hslog("Using default bind method %s\n", "LDAP_AUTH_NEGOTIATE");
  } else {
    text[len] = 0;
    int32_t m = 0;
    if (std::strncmp(text, "LDAP_AUTH_SIMPLE", 16) == 0) m = HPS_LDAP_SIMPLE;
    if (std::strncmp(text, "LDAP_AUTH_SASL", 14) == 0) m = HPS_LDAP_SASL;
    if (std::strncmp(text, "LDAP_AUTH_NEGOTIATE", 19) == 0) m = HPS_LDAP_NEGOTIATE;
    if (m == 0) {
      hslog("ERROR: Bind method: %s specified in server parm file is not valid.\n", text);
      hslog("Value for LDAPBINDMETH in VRN Server parameter file must be one of LDAP_AUTH_NEGOTIATE or "
            "LDAP_AUTH_SASL.\n");
      return fail();
    }
    cfg->method = m;
    if (m == HPS_LDAP_SASL) {
      hslog("Doing SASL/DIGEST-MD5 bind authentication. \n");
    } else {
      hslog("Using bind method %s\n", methodname(m));
    }
  }
  std::memset(text, 0, sizeof text);
  if (hsoptget(options, "LDAPBINDDN", text, &len) != 0 || len <= 0) {
    hslog("No bind Distinguished Name specified for LDAP Server %s\n", cfg->host);
    hslog("Using default bind Distinguished Name %s\n", "");
  } else {
    text[len] = 0;
    if (!dnok(text)) return fail();
    if ((cfg->binddn = dup(text)) == nullptr) {
      hslog("Unable to allocate memory: Tag=%s Line=%d\n", "LDAP.BINDDN", __LINE__);
      return fail();
    }
    hslog("Using LDAP Bind Distinguished Name %s\n", cfg->binddn);
  }
  std::memset(text, 0, sizeof text);
  std::string domain;
  if (hsoptget(options, "LDAPUSRDOM", text, &len) == 0 && len > 0) {
    domain.assign(text, static_cast<size_t>(len));
    hslog("Using bind domain %s\n", domain.c_str());
  } else if (cfg->binddn != nullptr && !(domain = dcdomain(cfg->binddn)).empty()) {
    hslog("No bind domain specified for LDAP Server %s\n", cfg->host);
    hslog("Using bind domain from LDAP Bind Distinguised Name %s\n", domain.c_str());
  } else {
    std::string c = canonical(cfg->host);
    if (c.empty()) {
      hslog("LDAP gethostbyname failed: errno=%d\n", errno);
      return fail();
    }
    size_t dot = c.find('.');
    // A name without a dot is its own domain.
    domain = dot == std::string::npos ? c : c.substr(dot + 1);
    hslog("No bind domain specified for LDAP Server %s\n", cfg->host);
    hslog("Using default bind domain %s\n", domain.c_str());
  }
  if ((cfg->domain = dup(domain)) == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "LDAP.DOMAIN", __LINE__);
    return fail();
  }
  LDAP *ld = nullptr;
  if (open(cfg, &ld) != 0) {
    hslog("Connection to LDAP Server %s at port %i FAILED\n", cfg->host, cfg->port);
    return fail();
  }
  hslog("Connected to LDAP Server %s at port %i\n", cfg->host, cfg->port);
  int rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) {
    hslog("ldap_connect: %s\n", ldap_err2string(rc));
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    hpsldapfree(cfg);
    return 1;
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  *out = cfg;
  return 0;
}

int hpsldapauth(hps_ldapcfg_t *cfg, const char *user, const char *password) {
  if (user == nullptr || user[0] == 0) {
    std::printf("VORN LDAP Auth: user name missing\n");
    std::fflush(stdout);
    return -1;
  }
  if (password == nullptr || password[0] == 0) {
    std::printf("VORN LDAP Auth: password  missing for user %s\n", hpsshown(user).c_str());
    std::fflush(stdout);
    return -1;
  }
  if (cfg->conn != nullptr) {
    ldap_unbind_ext_s(static_cast<LDAP *>(cfg->conn), nullptr, nullptr);
    cfg->conn = nullptr;
  }
  LDAP *ld = nullptr;
  auto unreachable = [&]() {
    hslog("Authentication failed for user: %s \n", hpsshown(user).c_str());
    hslog("    Reason: Connection to LDAP Server %s at port %i FAILED\n", cfg->host, cfg->port);
    return -1;
  };
  if (open(cfg, &ld) != 0) return unreachable();
  int rc = ldap_connect(ld);
  if (rc != LDAP_SUCCESS) {
    hslog("ldap_connect: %s\n", ldap_err2string(rc));
    cfg->conn = ld;
    return 1;
  }
  if (cfg->method == HPS_LDAP_SIMPLE) {
    // The password travels as it is: only over TLS, or to a server on this host.
    rc = ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      if (!loopback(cfg->host)) {
        hslog("LDAP Server Authentication failed for user: %s\n", hpsshown(user).c_str());
        hslog("ldap_start_tls_s: %s\n", ldap_err2string(rc));
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return -1;
      }
      ldap_unbind_ext_s(ld, nullptr, nullptr);
      if (open(cfg, &ld) != 0) return unreachable();
      if ((rc = ldap_connect(ld)) != LDAP_SUCCESS) {
        hslog("ldap_connect: %s\n", ldap_err2string(rc));
        cfg->conn = ld;
        return 1;
      }
    }
    std::string dn = hpsldapdn(cfg, user);
    berval cred{std::strlen(password), const_cast<char *>(password)};
    rc = ldap_sasl_bind_s(ld, dn.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
  } else if (cfg->method == HPS_LDAP_SASL) {
    SaslIds ids{user, password, cfg->domain != nullptr ? cfg->domain : ""};
    // The connection ends right after the bind: no security layer is negotiated for it.
    ber_len_t nolayer = 0;
    ldap_set_option(ld, LDAP_OPT_X_SASL_SSF_MAX, &nolayer);
    rc = ldap_sasl_interactive_bind_s(ld, nullptr, "DIGEST-MD5", nullptr, nullptr, LDAP_SASL_QUIET, interact, &ids);
  } else {
    rc = gssbind(ld, cfg, user, password);
  }
  if (rc != LDAP_SUCCESS) {
    hslog("LDAP Server Authentication failed for user: %s\n", hpsshown(user).c_str());
    hslog("ldap_bind_s: %s\n", ldap_err2string(rc));
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return -1;
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return 0;
}
