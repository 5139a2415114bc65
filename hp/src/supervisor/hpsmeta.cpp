// Metadata-server authentication: the options decide whether it is in use and where the server is; each
// check loads the metadata client, builds its own pool, journal and connection record, proves the password
// and releases everything before it returns. The password lives only inside the record, wiped after use.
#include "hpsmeta.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hsglobal.h"
#include "hsjirx.h"
#include "hpslog.h"
#include "hslog.h"

namespace {

// Reads the metadata options afresh on each call and keeps nothing between calls. All lookups that
// fetch a value go through look, which folds the option codes into set, not set or failed.
// hpsmetaopt reports the settings in the log, hpsmetaon answers the same question silently, and
// hpsmetaauth turns them into a server, a port and a principal for hsjirxauth.
constexpr int kDefaultPort = 8561;

// A lookup: 1 set (value in out), 0 not set (unknown option or no value), else the failing code (negative).
int look(const hs_opttab_t *t, const char *name, char *out, int32_t *len) {
  int rc = hsoptget(t, name, out, len);
  if (rc == 0) return 1;
  if (rc == -1 || rc == -2) return 0;
  // Positive codes are negated so that callers can test for r < 0 alone: 8 becomes -8, and -7
  // stays -7.
  return rc < 0 ? rc : -rc;
}

bool yes(const hs_opttab_t *t, const char *name) { return hsoptyes(t, name) == 1; }

}  // namespace

int hpsmetaprin(const hs_opttab_t *options, const char *user, char *out, size_t cap, int *rc) {
  char dom[257] = {};
  int32_t len = 0;
  int d = look(options, "METADOMAIN", dom, &len);
  if (d < 0) {
    *rc = d;
    return -1;
  }
  // The domain is taken by its length. An empty one counts as none, so no lone backslash is put
  // before the user. With domain SALES and user kim the principal is SALES\kim.
  std::string p = d == 1 && len > 0 ? std::string(dom, static_cast<size_t>(len)) + "\\" + user : std::string(user);
  if (yes(options, "METAINTERNAL")) p += "@ytgoq";
  std::snprintf(out, cap, "%s", p.c_str());
  return 0;
}

int hpsmetaopt(const hs_opttab_t *options) {
  bool inuse = yes(options, "METAINTERNAL") || yes(options, "METAAUTHENTIC");
  char server[257] = "localhost", dom[257] = {};
  int32_t len = 0, port = kDefaultPort;
  int r = look(options, "METASERVER", server, &len);
  if (r < 0) {
    hslog("    Option: METASERVER specification failure: %d\n", r);
    return -1;
  }
  // A server, domain or port that is set turns the authentication on by itself, even without
  // either of the yes/no options. The value is ended at its length here; 257 bytes leave room for
  // 256 characters and the terminator.
  if (r == 1) {
    server[len] = 0;
    inuse = true;
  } else {
    // Puts the default back whatever the lookup did to the buffer; the port gets the same
    // treatment below.
    std::snprintf(server, sizeof server, "%s", "localhost");
  }
  r = look(options, "METADOMAIN", dom, &len);
  if (r < 0) {
    hslog("    Option: METADOMAIN specification failure: %d\n", r);
    return -1;
  }
  if (r == 1) {
    dom[len] = 0;
    inuse = true;
  }
  // This option's value is a binary integer, written straight into port through the character
  // pointer.
  r = look(options, "METAPORT", reinterpret_cast<char *>(&port), &len);
  if (r < 0) {
    hslog("Option: METAPORT specification failure: %d\n", r);
    return -1;
  }
  if (r == 1) inuse = true;
  if (!inuse) return 0;
  if (r == 0) port = kDefaultPort;
  hslog("Metadata Server authentication to be used.\n");
  hslog("Metadata Server: %s at port %d\n", server, port);
  hslog("Metadata Server Domain: %s\n", dom);
  return 0;
}

// Only the result codes matter here, so one buffer takes all the values in turn, the integer port
// included. A lookup error gives 0 even when an earlier option was set, so the order of the tests
// counts.
int hpsmetaon(const hs_opttab_t *options) {
  char buf[257];
  int32_t len = 0;
  bool inuse = false;
  int r = look(options, "METASERVER", buf, &len);
  if (r < 0) return 0;
  inuse = inuse || r == 1;
  r = look(options, "METADOMAIN", buf, &len);
  if (r < 0) return 0;
  inuse = inuse || r == 1;
  r = look(options, "METAPORT", buf, &len);
  if (r < 0) return 0;
  if (r == 1) return 1;
  return inuse || yes(options, "METAINTERNAL") || yes(options, "METAAUTHENTIC") ? 1 : 0;
}

// Each option failure is logged and refuses the login before the metadata server is contacted. The
// principal buffer of 600 holds a domain of 256, the backslash and the suffix with ample room for
// the user; hpsmetaprin would cut a longer one.
int hpsmetaauth(const hs_opttab_t *options, const char *user, const char *password) {
  char principal[600];
  int rc = 0;
  if (hpsmetaprin(options, user, principal, sizeof principal, &rc) != 0) {
    hslog("    Option: METADOMAIN specification failure: %d\n", rc);
    return -1;
  }
  hslog(yes(options, "METAINTERNAL") ? "  Metadata Server INTERNAL authentication for user=%s\n"
                                     : "  Metadata Server authentication for user=%s\n",
        hpsshown(principal).c_str());
  char server[257] = {};
  int32_t len = 0, port = kDefaultPort;
  int r = look(options, "METASERVER", server, &len);
  if (r < 0) {
    hslog("Metadata Server Authentication Failure: METASERVER opt failure\n");
    return -1;
  }
  if (r == 1) {
    server[len] = 0;
  } else {
    std::snprintf(server, sizeof server, "%s", "localhost");
  }
  r = look(options, "METAPORT", reinterpret_cast<char *>(&port), &len);
  if (r < 0) {
    hslog("Metadata Server Authentication Failure: Port option failure.\n");
    return -1;
  }
  if (r == 0) port = kDefaultPort;

  // The server's verdict is passed on unchanged as the result of the login check.
  return hsjirxauth(server, port, principal, password);
}
