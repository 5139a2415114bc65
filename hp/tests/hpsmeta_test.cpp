// Metadata-server authentication: the option table's decisions (in use or not, server, port, principal)
// with the lines they write, and the check of passwords at a real stand-in metadata server (SCRAM-SHA-256
// through the kernel's metadata client): right, wrong, unknown principal and an unreachable server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hpsmeta.h"
#include "hpstest.h"
#include "hsglobal.h"
#include "optdef.h"

namespace {

using hpstest::Opts;
using hpstest::captured;

TEST(MetaAuth, OptionsDecideUseServerPortAndPrincipal) {
  ASSERT_EQ(hsgblinit(), 0);
  struct Case {
    const char *what;
    std::function<void(Opts &)> set;
    int on;
    const char *lines;  // the second announced line, "" when nothing is written
    const char *principal;
  } cases[] = {
      {"nothing set", [](Opts &) {}, 0, "", "joe"},
      {"METAINTERNAL only", [](Opts &o) { o.yes("METAINTERNAL"); }, 1, "Metadata Server: localhost at port 8561\n",
       "joe@ytgoq"},
      {"METAAUTHENTIC only", [](Opts &o) { o.yes("METAAUTHENTIC"); }, 1, "Metadata Server: localhost at port 8561\n",
       "joe"},
      {"METADOMAIN", [](Opts &o) { o.text("METADOMAIN", "CORP"); }, 1, "Metadata Server: localhost at port 8561\n",
       "CORP\\joe"},
      {"METAPORT only", [](Opts &o) { o.num("METAPORT", 9000); }, 1, "Metadata Server: localhost at port 9000\n", "joe"},
      {"METASERVER and an internal domain account",
       [](Opts &o) { o.text("METASERVER", "meta.example").text("METADOMAIN", "D").yes("METAINTERNAL"); }, 1,
       "Metadata Server: meta.example at port 8561\n", "D\\joe@ytgoq"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Opts o;
    c.set(o);
    int rc = -5;
    std::string out = captured([&] { rc = hpsmetaopt(o.t); });
    EXPECT_EQ(rc, 0);
    if (c.lines[0] == 0) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("Metadata Server authentication to be used.\n"), std::string::npos) << out;
      EXPECT_NE(out.find(c.lines), std::string::npos) << out;
    }
    EXPECT_EQ(hpsmetaon(o.t), c.on);
    char p[600];
    int lrc = 0;
    ASSERT_EQ(hpsmetaprin(o.t, "joe", p, sizeof p, &lrc), 0);
    EXPECT_STREQ(p, c.principal);
  }
}

// A stand-in metadata server with the verifiers of two principals.
struct Metad {
  std::string dir, users;
  std::unique_ptr<hpstest::Standin> proc;
  explicit Metad(const std::string &name) : dir(hpstest::scratch(name)), users(dir + "/users") {
    add("CORP\\alice", "Alice123");
    add("CORP\\bob", "Bob,=12");
    proc = std::make_unique<hpstest::Standin>("vornmetad", dir, std::vector<std::string>{"-users", users});
  }
  void add(const std::string &principal, const std::string &password) {
    const std::string prog = hpstest::standindir() + "/vornmetad";
    const std::vector<qv_elsenv_t> env = {{"VORNMETAD_PASSWORD", password.c_str()}};
    hpstest::Proc p(prog, {"-adduser", users, principal}, env);
    EXPECT_EQ(p.wait(30), 0);
  }
};

int closedport() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

TEST(MetaAuth, PasswordsCheckedAtTheMetadataServer) {
  ASSERT_EQ(hsgblinit(), 0);
  Metad m("metad");
  ASSERT_GT(m.proc->port, 0);
  // The verifiers file holds no password.
  EXPECT_EQ(hpstest::slurp(m.users).find("Alice123"), std::string::npos);
  struct Case {
    const char *user, *password;
    bool closed;
    int rc;
    const char *line;
  } cases[] = {
      {"alice", "Alice123", false, 0, "  Metadata Server authentication for user=CORP\\alice\n"},
      {"bob", "Bob,=12", false, 0, ""},
      {"alice", "Alice124", false, -1, "Metadata Server User Authentication FAILED! RC=0x803fc401\n"},
      {"carol", "Alice123", false, -1, "Metadata Server User Authentication FAILED! RC=0x803fc401\n"},
      {"alice", "Alice123", true, -1, "Metadata Server User Authentication FAILED! RC=0x803fc402\n"},
      // A newline of the name is a blank in the log: it cannot start a line of its own.
      {"bad\nFORGED line", "Alice123", false, -1, "  Metadata Server authentication for user=CORP\\bad FORGED line\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.closed ? " unreachable" : ""));
    Opts o;
    o.text("METASERVER", "127.0.0.1").text("METADOMAIN", "CORP").num("METAPORT", c.closed ? closedport() : static_cast<int32_t>(m.proc->port));
    int rc = 5;
    std::string out = captured([&] { rc = hpsmetaauth(o.t, c.user, c.password); });
    EXPECT_EQ(rc, c.rc) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(out.find("\nFORGED"), std::string::npos) << out;
    EXPECT_EQ(out.find(c.password), std::string::npos) << out;
  }
  std::string rep = hpstest::waitfile(m.proc->report, "principal=[CORP\\carol] refused", 30);
  EXPECT_NE(rep.find("auth principal=[CORP\\alice] accepted"), std::string::npos) << rep;
  EXPECT_NE(rep.find("auth principal=[CORP\\bob] accepted"), std::string::npos) << rep;
  EXPECT_NE(rep.find("auth principal=[CORP\\alice] refused"), std::string::npos) << rep;
}

}  // namespace
