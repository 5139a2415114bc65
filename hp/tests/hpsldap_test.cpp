// LDAP authentication against real slapd servers on 127.0.0.1 (scratch directories, users added with
// ldapadd, TLS with an openssl-made certificate): the configuration table of hpsldapinit with its lines and
// results, simple binds over StartTLS with right, wrong and empty passwords, a user name that would be
// another entry unescaped, and servers that demand TLS with a trusted and an untrusted certificate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hpsldap.h"
#include "hpstest.h"
#include "krbrealm.h"
#include "hsglobal.h"
#include "optdef.h"

namespace {

using hpstest::Opts;
using hpstest::captured;

// Waits for a server on the loopback address: up to 300 attempts with 0.1 seconds between them, so
// about 30 seconds before it gives up.
bool answers(int port) {
  for (int i = 0; i < 300; i++) {
    // A socket is made anew for each attempt, since one whose connect failed cannot portably be
    // used again.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    if (ok) return true;
    usleep(100000);
  }
  return false;
}

// Parents stand before their children because ldapadd adds the entries in file order. Two entries
// look alike on purpose: uid=x below ou=admins, and one directly below ou=people whose uid is the
// whole text "x,ou=admins". Their passwords differ, so a bind shows which of the two was meant.
const char kLdif[] =
    "dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n"
    "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: ou=admins,ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: admins\n\n"
    "dn: uid=alice,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: alice\ncn: alice\nsn: a\n"
    "userPassword: Alice123\n\n"
    "dn: uid=x,ou=admins,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: x\ncn: x\nsn: x\n"
    "userPassword: Admin123\n\n"
    "dn: uid=x\\,ou\\=admins,ou=people,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: x,ou=admins\ncn: y\n"
    "sn: y\nuserPassword: Other123\n\n";

// A slapd on a scratch directory at 127.0.0.1 with its own certificate (made by openssl), optionally
// demanding TLS for every operation, and the entries of kLdif.
struct Slapd {
  std::string dir, cert;
  // Members are set up in this order and destroyed in reverse: port reads hold, so it must come
  // after it, and proc goes before hold, so the port is kept until the process object is gone.
  krbtest::PortHold hold;  // the port stays slapd's from here on
  int port = hold.port();
  std::unique_ptr<hpstest::Proc> proc;
  // Makes the certificate, writes the configuration, starts slapd and loads the entries, in that
  // order because each step needs the one before. A non-empty extra replaces the two default sasl
  // lines; env is handed to the server process.
  Slapd(const std::string &name, bool demandtls, const std::string &extra = "", std::vector<qv_elsenv_t> env = {})
      : dir(hpstest::scratch(name)), cert(dir + "/cert.pem") {
    // The mdb backend does not create its directory, so slapd would not start without this one.
    std::filesystem::create_directories(dir + "/db");
    std::string mk = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/key.pem -out " + cert +
                     " -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(mk.c_str()), 0);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before slapd reads it.
    std::ofstream(dir + "/slapd.conf")
        << "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
           "include /etc/ldap/schema/inetorgperson.schema\n"
        << "pidfile " << dir << "/slapd.pid\nargsfile " << dir << "/slapd.args\n"
        << "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
        << "TLSCertificateFile " << cert << "\nTLSCertificateKeyFile " << dir << "/key.pem\n"
        << (demandtls ? "security tls=1\n" : "")
        // DIGEST-MD5 identities are the entries of the people branch (the realm is the bind domain).
        << (extra.empty() ? "sasl-host 127.0.0.1\nsasl-realm example.com\n" : extra)
        << "authz-regexp \"uid=([^,]*),cn=[^,]*,cn=digest-md5,cn=auth\" \"uid=$1,ou=people,dc=example,dc=com\"\n"
        << "database mdb\nmaxsize 10485760\nsuffix \"dc=example,dc=com\"\n"
        << "rootdn \"cn=admin,dc=example,dc=com\"\nrootpw adminpw\ndirectory " << dir << "/db\n";
    std::string url = "ldap://127.0.0.1:" + std::to_string(port) + "/";
    // With -d, even at level 0, slapd stays in the foreground, so the pid held by proc is the
    // server's own.
    proc = std::make_unique<hpstest::Proc>("/usr/sbin/slapd",
                                           std::vector<std::string>{"-f", dir + "/slapd.conf", "-h", url, "-d", "0"}, env);
    // ldapadd makes a single attempt, so the server must accept connections before it runs.
    EXPECT_TRUE(answers(port)) << proc->out();
    std::ofstream(dir + "/users.ldif") << kLdif;
    // When TLS is demanded, -ZZ makes ldapadd fail unless StartTLS succeeds. The certificate
    // variable is set for this one command and does not reach the test process.
    std::string add = std::string(demandtls ? "LDAPTLS_CACERT=" + cert + " " : "") + "ldapadd -x " +
                      (demandtls ? "-ZZ " : "") + "-H " + url + " -D cn=admin,dc=example,dc=com -w adminpw -f " + dir +
                      "/users.ldif >" + dir + "/ldapadd.out 2>&1";
    EXPECT_EQ(std::system(add.c_str()), 0) << hpstest::slurp(dir + "/ldapadd.out");
  }
  ~Slapd() {
    // Sends the signal first; the members, proc among them, are destroyed after this body.
    if (proc != nullptr) kill(static_cast<pid_t>(proc->pid()), SIGTERM);
  }
};

class Ldap : public ::testing::Test {
 protected:
  // The three servers are started once and shared by the tests of this fixture, so a test must not
  // change their entries.
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    plain = new Slapd("slapd", false);
    tls = new Slapd("slapdtls", true);
    other = new Slapd("slapdother", true);
    // The client trusts the first two servers' certificates, not the third's.
    std::string ca = plain->dir + "/ca.pem";
    // A PEM file may hold several certificates one after another, so joining the two files makes
    // both trusted.
    std::ofstream(ca) << hpstest::slurp(plain->cert) << hpstest::slurp(tls->cert);
    // This changes the environment of the whole process, and nothing here sets it back after the
    // suite.
    setenv("LDAPTLS_CACERT", ca.c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The pointers start as null, so deleting is harmless even if the setup stopped before
    // creating the servers.
    delete plain;
    delete tls;
    delete other;
  }
  // Builds a configuration for one server through hpsldapinit. The caller owns the result and
  // frees it with hpsldapfree; it can be null after a failure, so callers assert on it before use.
  static hps_ldapcfg_t *config(const Slapd &s, const char *method) {
    Opts o;
    // The value after the first equal sign of the bind name is empty because the user's name goes
    // there at login.
    o.yes("LDAP").text("LDAPSERVER", "127.0.0.1").num("LDAPPORT", s.port).text("LDAPBINDMETH", method)
        .text("LDAPBINDDN", "uid=,ou=people,dc=example,dc=com");
    hps_ldapcfg_t *cfg = nullptr;
    // 9 is no result that any test here expects, so a status left unset cannot pass for a real
    // one.
    int rc = 9;
    std::string out = captured([&] { rc = hpsldapinit(o.t, &cfg); });
    EXPECT_EQ(rc, 0) << out;
    return cfg;
  }
  static Slapd *plain, *tls, *other;
};
Slapd *Ldap::plain = nullptr;
Slapd *Ldap::tls = nullptr;
Slapd *Ldap::other = nullptr;

TEST_F(Ldap, InitTable) {
  // Each of the lines must occur somewhere in the output; their order and any further output are
  // not checked. A null domain means that no configuration may come back, which covers the refused
  // cases and also the one where LDAP is not set and the status is 0.
  struct Case {
    const char *what;
    std::function<void(Opts &)> set;
    int rc;
    std::vector<std::string> lines;
    const char *domain;
    int method;
  } cases[] = {
      {"LDAP not set", [](Opts &) {}, 0, {}, nullptr, 0},
      {"SASL", [](Opts &o) { o.text("LDAPBINDMETH", "LDAP_AUTH_SASL"); }, 0,
       {"Doing SASL/DIGEST-MD5 bind authentication. \n", "Using bind domain from LDAP Bind Distinguised Name example.com\n",
        "Connected to LDAP Server 127.0.0.1 at port "},
       "example.com", 131},
      {"SIMPLE", [](Opts &o) { o.text("LDAPBINDMETH", "LDAP_AUTH_SIMPLE"); }, 0, {"Using bind method LDAP_AUTH_SIMPLE\n"},
       "example.com", 128},
      {"no method: NEGOTIATE", [](Opts &) {}, 0,
       {"No bind method specified for LDAP Server 127.0.0.1\n", "Using default bind method LDAP_AUTH_NEGOTIATE\n"},
       "example.com", 1158},
      {"KERBEROS refused", [](Opts &o) { o.text("LDAPBINDMETH", "LDAP_AUTH_KERBEROS"); }, -1,
       {"ERROR: Bind method: LDAP_AUTH_KERBEROS specified in server parm file is not valid.\n"}, nullptr, 0},
      {"a value after the first equal sign", [](Opts &o) { o.text("LDAPBINDDN", "uid=x,dc=a"); }, -1,
       {"Incorect format for LDAPBINDDN: uid=x,dc=a   \n", "    String following 1st equal sign must be NULL or BLANK\n"},
       nullptr, 0},
      {"commas and equal signs", [](Opts &o) { o.text("LDAPBINDDN", "uid=,a=b=c"); }, -1,
       {"    number of commas should be less than number of equal signs.\n"}, nullptr, 0},
      {"no equal sign", [](Opts &o) { o.text("LDAPBINDDN", "uid"); }, -1, {"Incorrect format for LDAPBINDDN: uid   \n"},
       nullptr, 0},
      {"blank name", [](Opts &o) { o.text("LDAPBINDDN", " =,dc=a"); }, -1,
       {"    String preceding 1st equal sign cannot be NULL or BLANK\n"}, nullptr, 0},
      {"three DC values at most", [](Opts &o) { o.text("LDAPBINDDN", "uid=,ou=a,dc=b,dc=c,dc=d,dc=e"); }, 0, {},
       "b.c.d", 1158},
      {"LDAPUSRDOM", [](Opts &o) { o.text("LDAPUSRDOM", "corp.test"); }, 0, {"Using bind domain corp.test\n"},
       "corp.test", 1158},
      // A held port where nothing listens: no other test's server can be there.
      {"unreachable server", [](Opts &o) {
         // Static, so the port stays held after this lambda returns, when hpsldapinit tries to
         // connect to it.
         static krbtest::PortHold nobody;
         o.num("LDAPPORT", nobody.port());
       }, 1, {"ldap_connect: "}, nullptr, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    // The common options go in first and the case's own afterwards, so a case can replace the port
    // or the bind name. Without LDAP the options stay empty.
    if (std::string(c.what) != "LDAP not set") {
      o.yes("LDAP").text("LDAPSERVER", "127.0.0.1").num("LDAPPORT", plain->port)
          .text("LDAPBINDDN", "uid=,ou=people,dc=example,dc=com");
    }
    c.set(o);
    hps_ldapcfg_t *cfg = nullptr;
    int rc = 9;
    std::string out = captured([&] { rc = hpsldapinit(o.t, &cfg); });
    EXPECT_EQ(rc, c.rc) << out;
    for (const std::string &l : c.lines) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    if (c.domain != nullptr) {
      ASSERT_NE(cfg, nullptr);
      // The domain is joined from the dc values of the bind name: "dc=b,dc=c,dc=d,dc=e" gives
      // "b.c.d", with the fourth value dropped. An explicit LDAPUSRDOM is used instead of them.
      EXPECT_STREQ(cfg->domain, c.domain);
      EXPECT_EQ(cfg->method, c.method);
    } else {
      EXPECT_EQ(cfg, nullptr);
    }
    // Also reached with a null cfg in the cases that return none.
    hpsldapfree(cfg);
  }
}

TEST_F(Ldap, EscapedNames) {
  hps_ldapcfg_t cfg;
  // The first value is a single blank here, not empty as in the other tests; the name must replace
  // it and not follow it.
  char dn[] = "uid= ,ou=people,dc=example,dc=com";
  cfg.binddn = dn;
  // Unescaped, the comma and equal sign of the name would add a level to the tree and address the
  // entry below ou=admins.
  EXPECT_EQ(hpsldapdn(&cfg, "x,ou=admins"), "uid=x\\,ou\\=admins,ou=people,dc=example,dc=com");
  // The "#" is escaped because it comes first and the last blank because it comes last, while the
  // blank in the middle stays as it is. Plus, quotes, angle brackets, semicolon and backslash are
  // escaped wherever they stand.
  EXPECT_EQ(hpsldapesc("#a+b \"c\"<d>;e\\ "), "\\#a\\+b \\\"c\\\"\\<d\\>\\;e\\\\\\ ");
  // Without a bind name the login name is built from the domain, as name@domain.
  cfg.binddn = nullptr;
  char dom[] = "example.com";
  cfg.domain = dom;
  EXPECT_EQ(hpsldapdn(&cfg, "joe"), "joe@example.com");
  // dom is an array on this stack frame, so cfg gives up its pointer before both go out of scope.
  cfg.domain = nullptr;
}

TEST_F(Ldap, SimpleBindsPerPasswordAndServer) {
  struct Case {
    const char *what;
    Slapd *server;
    const char *user, *password;
    int rc;
    // Text expected in the output. An empty string is found in any output, so successful cases
    // check the status alone.
    const char *line;
  } cases[] = {
      {"right password", plain, "alice", "Alice123", 0, ""},
      {"wrong password", plain, "alice", "Alice124", -1, "ldap_bind_s: Invalid credentials\n"},
      {"empty password", plain, "alice", "", -1, "VORN LDAP Auth: password  missing for user alice\n"},
      {"no user", plain, "", "Alice123", -1, "VORN LDAP Auth: user name missing\n"},
      // Unescaped, this name would bind as uid=x,ou=admins,...: the admin entry's password must not work.
      {"an escaped name, the other entry's password", plain, "x,ou=admins", "Admin123", -1, "ldap_bind_s: "},
      {"an escaped name, its own password", plain, "x,ou=admins", "Other123", 0, ""},
      // A newline of the name is a blank in the log: it cannot start a line of its own.
      {"a name holding a newline", plain, "bad\nFORGED line", "Alice123", -1,
       "LDAP Server Authentication failed for user: bad FORGED line\n"},
      {"a name holding a newline, no password", plain, "bad\nFORGED line", "", -1,
       "VORN LDAP Auth: password  missing for user bad FORGED line\n"},
      {"TLS demanded, trusted certificate", tls, "alice", "Alice123", 0, ""},
      {"TLS demanded, untrusted certificate", other, "alice", "Alice123", -1, "ldap_bind_s: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a configuration of its own, so no state of an earlier bind can influence the
    // next result.
    hps_ldapcfg_t *cfg = config(*c.server, "LDAP_AUTH_SIMPLE");
    ASSERT_NE(cfg, nullptr);
    int rc = 9;
    std::string out = captured([&] { rc = hpsldapauth(cfg, c.user, c.password); });
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    // The part of the user name after its newline must never start a log line.
    EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
    // A password must not appear in the log. The empty one is left out because find returns 0 for
    // an empty string, which would look like a leak.
    if (c.password[0] != 0) {
      EXPECT_EQ(out.find(c.password), std::string::npos) << out;
    }
    hpsldapfree(cfg);
  }
}

// The server can check DIGEST-MD5 because kLdif stores the passwords in clear text, and its
// authz-regexp line maps the SASL identity to the entry below ou=people.
TEST_F(Ldap, DigestMd5BindsPerPassword) {
  struct Case {
    const char *password;
    int rc;
    const char *line;
  } cases[] = {
      {"Alice123", 0, ""},
      {"Alice124", -1, "LDAP Server Authentication failed for user: alice\n"},
      {"", -1, "VORN LDAP Auth: password  missing for user alice\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.password);
    hps_ldapcfg_t *cfg = config(*plain, "LDAP_AUTH_SASL");
    ASSERT_NE(cfg, nullptr);
    // Makes sure that the SASL path is what gets tested and not another bind method.
    EXPECT_EQ(cfg->method, HPS_LDAP_SASL);
    int rc = 9;
    std::string out = captured([&] { rc = hpsldapauth(cfg, "alice", c.password); });
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    hpsldapfree(cfg);
  }
}

// NEGOTIATE: SASL GSSAPI with credentials got from the password into this process's memory, against a slapd
// whose service key "ldap/localhost" of the scratch realm EXAMPLE.COM (the bind domain upper-cased) is in its
// keytab. The service principal is the configured server name, never one got back from the address.
TEST(LdapGssapi, NegotiateBindsPerPassword) {
  if (!krbtest::available()) GTEST_SKIP() << "the Kerberos KDC and tools are not installed";
  ASSERT_EQ(hsgblinit(), 0);
  std::string dir = hpstest::scratch("ldapgss");
  krbtest::Options ko;
  ko.realms = {"EXAMPLE.COM"};
  // Declared before the server, so the realm is destroyed after it and is there as long as slapd
  // runs.
  krbtest::Realm realm(dir + "/realm", ko);
  ASSERT_TRUE(realm.ok()) << realm.error();
  ASSERT_TRUE(realm.addprinc("alice", "EXAMPLE.COM", "Alice123")) << realm.error();
  ASSERT_TRUE(realm.addprinc("ldap/localhost", "EXAMPLE.COM")) << realm.error();
  const std::string keytab = dir + "/ldap.keytab";
  // The key can be written to the keytab only once its principal exists.
  ASSERT_TRUE(realm.ktadd(keytab, "ldap/localhost", "EXAMPLE.COM")) << realm.error();
  // Comes before slapd is started and before the first login, both of which depend on the scratch
  // realm.
  realm.exportenv();
  // The environment entry below takes a bare pointer into this string, so the string needs a name
  // and must still exist when the server is started.
  const std::string kt = "FILE:" + keytab;
  // The sasl lines passed here take the place of the default ones, so slapd's host and realm agree
  // with the key in its keytab.
  Slapd server("slapdgss", false, "sasl-host localhost\nsasl-realm EXAMPLE.COM\n", {{"KRB5_KTNAME", kt.c_str()}});
  struct Case {
    const char *what, *user, *password;
    int rc;
    const char *line;
  } cases[] = {
      {"right password", "alice", "Alice123", 0, ""},
      {"wrong password", "alice", "Alice124", -1, "LDAP Server Authentication failed for user: alice\n"},
      {"empty password", "alice", "", -1, "VORN LDAP Auth: password  missing for user alice\n"},
      {"no such principal", "mallory", "Alice123", -1, "LDAP Server Authentication failed for user: mallory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    o.yes("LDAP").text("LDAPSERVER", "localhost").num("LDAPPORT", server.port)
        .text("LDAPBINDDN", "uid=,ou=people,dc=example,dc=com");
    hps_ldapcfg_t *cfg = nullptr;
    int rc = 9;
    std::string out = captured([&] { rc = hpsldapinit(o.t, &cfg); });
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->method, HPS_LDAP_NEGOTIATE);
    out = captured([&] { rc = hpsldapauth(cfg, c.user, c.password); });
    // The KDC's log is added to the failure text because a refused ticket leaves its reason there
    // and not in the captured output.
    EXPECT_EQ(rc, c.rc) << out << hpstest::slurp(realm.kdclog());
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    if (c.password[0] != 0) {
      EXPECT_EQ(out.find(c.password), std::string::npos) << out;
    }
    hpsldapfree(cfg);
  }
}

}  // namespace
