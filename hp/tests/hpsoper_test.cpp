// The operator port against real supervisor children, over TCP: handshake failures closed without a word
// (logged only when bad connections are logged), password, guest and trusted logins (the kernel's word on the
// caller's account, clients of the supervisor's account and of "nobody"), the unknown-code and status
// replies, the connection listing with unshared entries filtered by rights and shared data servers asked
// through their consoles (one that answers with 51 entries, one that cannot be reached and one that never
// answers while a client login goes on), and the record-level proxy report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hpslogcli.h"
#include "hpsoopcli.h"
#include "hpsoconn.h"
#include "hpsoper.h"
#include "hpsserver.h"
#include "hpstest.h"
#include "hserrtxt.h"
#include "hsenc64.h"
#include "hsthread.h"
#include "hptok.h"

namespace {

using hpslogcli::Client;
using hpslogcli::put32;
using hpslogcli::text;
using hpsserver::Server;

using hpsoopcli::host32;
using hpsoopcli::OpInit;
using hpsoopcli::Oper;

std::string tokuser(const hp_usertok_t &t) {
  uint8_t p[HP_TOKPLAIN] = {};
  if (hptokplain(&t, p) != 0) return "<bad token>";
  return std::string(reinterpret_cast<char *>(p), 8);
}

size_t count(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// Waits (at most 30 seconds) until the supervisor's output holds `line` at least `n` times: the count seen.
size_t waitcount(Server *s, const std::string &line, size_t n) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t k = 0;
  while ((k = count(s->vs->out(), line)) < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return k;
}

const std::vector<hpsserver::User> kUsers = {
    {"admin", "Admin123", 100, 0x05}, {"alice", "Alice123", 100}, {"bob", "Bob12345", 100},
    {"carol", "Carol123", 100},      {"dave", "Dave1234", 100},  {"erin", "Erin1234", 100},
    {"fred", "Fred1234", 100}, {"nobody", "Nobody12", 100},
};

// Two supervisors: one with ACLs that logs bad connections, one with -noacl that does not.
class OperatorPort : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    acl = new Server;
    acl->launch("oper", kUsers, "", {}, {{"VORNLOGBADCONNECT", "y"}});
    noacl = new Server;
    noacl->launch("opernoacl", kUsers, "", {"-noacl"});
    acl->ready();
    noacl->ready();
  }
  static void TearDownTestSuite() {
    delete acl;
    delete noacl;
  }
  static Server *acl, *noacl;
};
Server *OperatorPort::acl = nullptr;
Server *OperatorPort::noacl = nullptr;

TEST_F(OperatorPort, HandshakeFailuresAreClosedWithoutAReplyAndLoggedOnlyWhenAsked) {
  struct Case {
    const char *what;
    std::function<void(Oper &)> send;
    const char *line;
  } cases[] = {
      {"a code other than 45",
       [](Oper &o) { o.request(44, o.initbody({.user = "alice", .password = "Alice123"})); },
       "Oper: Error Validating INIT hdr from Ip address: 127.0.0.1\n"},
      {"an encoded body over 4,096 bytes",
       [](Oper &o) { o.request(HPSO_INIT, std::vector<uint8_t>(3100, 'x')); },
       "Oper: Error bad INIT hdr from Ip address: 127.0.0.1\n"},
      {"a wrong nonce", [](Oper &o) { o.init({.user = "alice", .password = "Alice123", .echo_delta = 1}); },
       "Oper: Error validating INIT method from Ip address: 127.0.0.1\n"},
      {"a short header",
       [](Oper &o) {
         o.client().sendraw("\x2d\0\0\0", 4);
         o.client().shutwrite();
       },
       "Oper: Error reading INIT hdr from Ip address: 127.0.0.1\n"},
      {"a user name of 9 characters", [](Oper &o) { o.init({.user = "aliceXXXX", .password = "Alice123"}); },
       "Oper: Error validating INIT method from Ip address: 127.0.0.1\n"},
      {"a password of 50 characters",
       [](Oper &o) { o.init({.user = "alice", .password = std::string(50, 'p')}); },
       "Oper: Error validating INIT method from Ip address: 127.0.0.1\n"},
      {"a group name of 9 characters",
       [](Oper &o) { o.init({.user = "alice", .password = "Alice123", .group = "staffXXXX"}); },
       "Oper: Error validating INIT method from Ip address: 127.0.0.1\n"},
  };
  for (Server *s : {acl, noacl}) {
    const bool logged = s == acl;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (logged ? " (logged)" : " (not logged)"));
      const size_t before = count(s->vs->out(), c.line);
      Oper o(s->operport);
      ASSERT_TRUE(o.ok());
      c.send(o);
      EXPECT_TRUE(o.client().closed());
      if (logged) {
        EXPECT_EQ(waitcount(s, c.line, before + 1), before + 1);
      }
    }
    // A good login afterwards: its connection line is the only one, and no failed handshake left a
    // disconnect line or a password check.
    Oper o(s->operport);
    ASSERT_TRUE(o.login({.user = "alice", .password = "Alice123"}));
    std::string log = s->vs->waitout("OPER client connection from IP address: 127.0.0.1");
    EXPECT_EQ(count(log, "OPER client connection from IP address"), 1u) << log;
    EXPECT_EQ(count(log, "VORN OPER client disconnected"), 0u) << log;
    EXPECT_EQ(log.find("Password failed"), std::string::npos) << log;
    if (!logged) {
      EXPECT_EQ(log.find("Oper: Error"), std::string::npos) << log;
    }
  }
  // The connection above ended: its disconnect line is written.
  EXPECT_NE(acl->vs->waitout("VORN OPER client disconnected from IP Addr: 127.0.0.1").find("disconnected"),
            std::string::npos);
}

TEST_F(OperatorPort, PasswordAndGuestLogins) {
  struct Case {
    const char *what;
    Server *server;
    OpInit init;
    const char *tokenuser;  // null: refused
    const char *line;
  } cases[] = {
      {"right password", acl, {.user = "alice", .password = "Alice123"}, "ALICE   ", ""},
      {"wrong password", acl, {.user = "alice", .password = "Alice124"}, nullptr, "Password failed for user alice\n"},
      {"a newline in the name is shown as a blank, so it forges no line", acl,
       {.user = "ev\nFAKE", .password = "Alice124"}, nullptr, "Password failed for user ev FAKE\n"},
      {"ACL-special asked without the right", acl, {.user = "bob", .password = "Bob12345", .special = 1}, nullptr,
       "Password failed for user bob\n"},
      {"ACL-special with the right", acl, {.user = "admin", .password = "Admin123", .special = 1}, "ADMIN   ", ""},
      {"-noacl: any name and password become the guest", noacl, {.user = "admin", .password = "nothing1"},
       "ANONYMOU", ""},
      // Guest logins are off unless the parameter file turns them on.
      {"the guest without a password", acl, {.user = "anonymou", .password = ""}, nullptr,
       "Guest logins are off: user anonymou refused\n"},
      {"the guest with any password", acl, {.user = "ANONYMOU", .password = "whatever"}, nullptr,
       "Guest logins are off: user ANONYMOU refused\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Oper o(c.server->operport);
    ASSERT_TRUE(o.ok());
    ASSERT_TRUE(o.init(c.init));
    if (c.tokenuser != nullptr) {
      hp_usertok_t t;
      int32_t lg = -1;
      ASSERT_TRUE(o.initreply(&t, &lg));
      EXPECT_EQ(tokuser(t), c.tokenuser);
      EXPECT_GT(lg, 0);  // the logger's port
    } else {
      EXPECT_TRUE(o.client().closed());
      EXPECT_NE(c.server->vs->waitout(c.line).find(c.line), std::string::npos);
    }
    if (!c.init.password.empty()) {
      EXPECT_EQ(c.server->vs->out().find(c.init.password), std::string::npos);
    }
  }
}

// A trusted operator login is admitted only for a user of the password database and only when the kernel's
// socket table shows the caller's socket owned by the claimed account or by the supervisor's own; the -noacl
// server keeps the rule.
TEST_F(OperatorPort, TrustedLoginsNeedTheKernelsWordOnTheCallersAccount) {
  struct Case {
    const char *what;
    Server *server;
    bool asnobody;
    const char *claimed;
    bool admitted;
    const char *group = "";
  } cases[] = {
      {"the supervisor's account claiming admin", acl, false, "admin", true},
      // The kernel vouches for an account; the password database must hold the user.
      {"the supervisor's account claiming a name without a row", acl, false, "someone", false},
      {"the supervisor's account claiming admin in any group", acl, false, "admin", true, "admins"},
      {"nobody claiming admin", acl, true, "admin", false},
      {"nobody claiming nobody", acl, true, "nobody", true},
      // Another account's group claim is one of its groups in the password database.
      {"nobody claiming nobody in its group", acl, true, "nobody", true, "dev"},
      {"nobody claiming nobody in another's group", acl, true, "nobody", false, "admins"},
      {"-noacl: nobody claiming admin", noacl, true, "admin", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Oper> o;
    if (c.asnobody) {
      int s = hpsserver::nobodysock(c.server->operport);
      if (s < 0) GTEST_SKIP() << "no account \"nobody\" to connect from";
      o = std::make_unique<Oper>(s, true);
    } else {
      o = std::make_unique<Oper>(c.server->operport);
    }
    ASSERT_TRUE(o->ok());
    ASSERT_TRUE(o->init({.user = c.claimed, .password = "", .group = c.group, .trusted = 1}));
    if (c.admitted) {
      hp_usertok_t t;
      int32_t lg = 0;
      ASSERT_TRUE(o->initreply(&t, &lg));
      std::string want = c.claimed;
      for (char &ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      want.resize(8, ' ');
      EXPECT_EQ(tokuser(t), want);
    } else {
      EXPECT_TRUE(o->client().closed());
      std::string line = std::string("Password failed for user ") + c.claimed + "\n";
      EXPECT_NE(c.server->vs->waitout(line).find(line), std::string::npos);
    }
  }
}

TEST_F(OperatorPort, UnknownCodesAreAnsweredAndTheConnectionGoesOn) {
  Oper o(acl->operport);
  ASSERT_TRUE(o.login({.user = "alice", .password = "Alice123"}));
  for (int32_t code : std::initializer_list<int32_t>{'A', 'b', 1000}) {
    SCOPED_TRACE(code);
    ASSERT_TRUE(o.request(code, {1, 2, 3}));
    int32_t st = 0, sev = 0;
    std::string txt;
    ASSERT_TRUE(o.status(&st, &sev, &txt));
    EXPECT_EQ(st, static_cast<int32_t>(0x80000327));
    EXPECT_EQ(sev, 2);
    EXPECT_EQ(txt, std::string(hserrtxt(hs_rc(0x80000327))) + '\0');
    EXPECT_NE(acl->vs->waitout("Method=" + std::to_string(code)).find("Unsupported method ID: User=alice Method=" +
                                                                         std::to_string(code)),
              std::string::npos);
  }
  // Still served: the record-level proxy report.
  std::vector<uint8_t> b;
  put32(b, o.nonce());
  ASSERT_TRUE(o.request('c', b));
  int32_t kind = 0;
  std::vector<uint8_t> body;
  ASSERT_TRUE(o.encreply(&kind, &body));
  EXPECT_EQ(kind, 112);
  ASSERT_EQ(body.size(), 12u);
  EXPECT_GT(hpslogcli::get32(body.data()), 0);      // the proxy's process
  EXPECT_GT(hpslogcli::get32(body.data() + 4), 0);  // its console port
  EXPECT_EQ(hpslogcli::get32(body.data() + 8), 0);
  EXPECT_NE(acl->vs->out().find("VORNBASE process with pid=" + std::to_string(hpslogcli::get32(body.data()))),
            std::string::npos);
  // A wrong nonce ends the connection without a reply.
  b.clear();
  put32(b, o.nonce() + 1);
  ASSERT_TRUE(o.request('c', b));
  EXPECT_TRUE(o.client().closed());
}

TEST(OperatorStatus, StatusFieldsAndSeverities) {
  struct Case {
    hs_rc_t status;
    int32_t field, severity;
  } cases[] = {
      {0, 0, 0},
      {773, 1502, 1},
      {hs_rc(0x80000327), static_cast<int32_t>(0x80000327), 2},
      {0x20000001, 0x20000001, 4},
      {5, 5, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    char out[512];
    int n = hpsostatus(c.status, out, sizeof out);
    const std::string text = hserrtxt(c.status);
    ASSERT_EQ(n, 24 + static_cast<int>(text.size()) + 1);
    const auto *u = reinterpret_cast<const uint8_t *>(out);
    EXPECT_EQ(host32(u), 16);
    EXPECT_EQ(host32(u + 4), n);
    EXPECT_EQ(std::string(out + 8, 4), "RPLY");
    EXPECT_EQ(host32(u + 12), c.field);
    EXPECT_EQ(host32(u + 16), c.severity);
    EXPECT_EQ(hpslogcli::get32(u + 20), static_cast<int32_t>(text.size()) + 1);
    EXPECT_EQ(std::string(out + 24), text);
    EXPECT_EQ(out[n - 1], '\0');
  }
}

// 'c' on a supervisor without a record-level proxy: process and port 0. The handler runs in this process on
// one end of a socket pair.
TEST(OperatorProxyReport, NoProxyGivesZeros) {
  ASSERT_EQ(hsgblinit(), 0);
  hps_gcb_t gcb;
  ASSERT_EQ(hsmutexinit(&gcb.lock, nullptr, "hps_gcb"), 0);
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  hps_ocb_t o;
  o.gcb = &gcb;
  o.sock = sp[0];
  o.nonce = 99;
  char body[8] = {};
  uint32_t be = htonl(99);
  std::memcpy(body, &be, 4);
  o.buf = body;
  o.bufsize = sizeof body;
  hps_operreq_t req{'c', 16, {'M', 'E', 'T', 'H'}};
  EXPECT_EQ(hpsorecl(&o, &req), 0);
  uint8_t r[20 + 20];
  ASSERT_EQ(recv(sp[1], r, sizeof r, MSG_WAITALL), 40);
  EXPECT_EQ(host32(r), 112);
  EXPECT_EQ(host32(r + 4), 32);
  ASSERT_EQ(hsdec64k(r + 20, 20, 12), 0);
  EXPECT_EQ(hpslogcli::get32(r + 20), 0);
  EXPECT_EQ(hpslogcli::get32(r + 24), 0);
  EXPECT_EQ(hpslogcli::get32(r + 28), 0);
  be = htonl(98);
  std::memcpy(body, &be, 4);
  EXPECT_EQ(hpsorecl(&o, &req), hs_rc(0x80000329));
  close(sp[0]);
  close(sp[1]);
  hslockdel(&gcb.lock);
}

// The connection listing: entries of unshared data servers filtered by the operator's rights, a shared
// server's console asked with the operator's token (51 entries make the array grow), an unreachable console
// and a hung one skipped, the hung one within the limit and without holding up a client login.
TEST(OperatorListing, EntriesByRightsAndSharedServersThroughTheirConsoles) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(dainit(), 0);
  std::string names;
  for (int i = 1; i <= 51; i++) names += (i > 1 ? "," : "") + std::string("SH") + std::to_string(i);
  Server s;
  // Each hung console below is given up after 3 seconds rather than the usual 10.
  s.start("operlist", kUsers, "", {}, {{"VORNSTANDIN_CONSOLE", names.c_str()}, {"VORN_CONSOLE_LIMIT", "3"}});
  Oper admin(s.operport);
  ASSERT_TRUE(admin.login({.user = "admin", .password = "Admin123", .special = 1}));
  std::vector<Oper::Ent> ents;
  int32_t total = 0;
  ASSERT_TRUE(admin.listing(&ents, &total));
  EXPECT_EQ(total, 24);
  EXPECT_TRUE(ents.empty());

  // Data servers (the reporting stand-in, start flag 2): alice and bob unshared, carol shared (her console
  // lists the 51 names).
  std::vector<std::unique_ptr<Client>> clients;
  auto start = [&](const char *user, const char *pw, int32_t shared, const char *os, int32_t flags = 2) {
    clients.push_back(std::make_unique<Client>(s.port));
    hpslogcli::Reply r;
    ASSERT_TRUE(clients.back()->login(
        {.user = user, .password = pw, .flags = flags, .kind = 0, .shared = shared, .osuser = os}, s.nsnonce));
    ASSERT_TRUE(clients.back()->reply(&r));
    ASSERT_EQ(r.status, 0);
    s.vs->waitout(std::string("created for VORN User ") + user + " (");
  };
  start("alice", "Alice123", 0, "tester");
  start("bob", "Bob12345", 0, "tester");
  start("carol", "Carol123", 1, "tester");
  // The process of a user's data server: the pid line before its creation line.
  auto pidof = [&](const std::string &user) {
    const std::string log = s.vs->out();
    return hpstest::after(log, "VORNBASE process with pid=",
                          log.rfind("VORNBASE process with pid=", log.find("created for VORN User " + user + " (")));
  };
  const long carolpid = pidof("carol");
  ASSERT_GT(carolpid, 0);
  struct Case {
    const char *what;
    OpInit who;
    std::vector<std::string> unshared;
  } cases[] = {
      {"ACL-special operator", {.user = "admin", .password = "Admin123", .special = 1}, {"alice   ", "bob     "}},
      {"alice without the right", {.user = "alice", .password = "Alice123"}, {"alice   "}},
      {"dave without the right", {.user = "dave", .password = "Dave1234"}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Oper o(s.operport);
    ASSERT_TRUE(o.login(c.who));
    ASSERT_TRUE(o.listing(&ents));
    // A console that answers after the listing's wait (a loaded machine, a sanitizer build) leaves its
    // entries out of that listing: the listing is asked again, at most twice more.
    for (int again = 0; again < 2; ++again) {
      const auto shared_entries = std::count_if(ents.begin(), ents.end(),
                                                [](const auto &e) { return e.user.rfind("SH", 0) == 0; });
      if (shared_entries == 51) break;
      Oper retry(s.operport);
      ASSERT_TRUE(retry.login(c.who));
      ASSERT_TRUE(retry.listing(&ents));
    }
    std::vector<std::string> unshared;
    int shared = 0;
    for (const auto &e : ents) {
      if (e.user.rfind("SH", 0) == 0) {
        std::string name = "SH" + std::to_string(shared + 1);
        name.resize(8, ' ');
        EXPECT_EQ(e.user, name);
        EXPECT_EQ(e.pid, carolpid);
        shared++;
      } else {
        unshared.push_back(e.user);
        EXPECT_GT(e.pid, 0);
        EXPECT_GT(e.port, 0);
      }
    }
    EXPECT_EQ(shared, 51);
    std::sort(unshared.begin(), unshared.end());
    EXPECT_EQ(unshared, c.unshared);
  }
  // The console saw the 'T' request and the operator's token.
  std::string rep = hpstest::waitfile(s.dir + "/base." + std::to_string(carolpid), "request=84 length=12", 30);
  hp_usertok_t want{};
  ASSERT_EQ(hptokmkgrp("ADMIN   ", "STAFF   ", 1, &want), 0);
  EXPECT_NE(rep.find("console token=" + hpslogcli::hex(std::string(want.b, 28)) + " request=84 length=12"),
            std::string::npos)
      << rep;

  // An unreachable console (dave's) and two hung ones (erin's and fred's): all skipped; while the listing
  // waits on the hung ones (each up to the console limit, one after the other), a client login is answered.
  // Two hung consoles leave the login the whole second limit even on a slow machine.
  start("dave", "Dave1234", 1, "deaf");
  start("erin", "Erin1234", 1, "hang");
  start("fred", "Fred1234", 1, "hang");
  const std::string hung[] = {s.dir + "/base." + std::to_string(pidof("erin")),
                              s.dir + "/base." + std::to_string(pidof("fred"))};
  std::atomic<bool> listed{false};
  std::vector<Oper::Ent> late;
  bool lateok = false;
  std::thread lister([&] {
    lateok = admin.listing(&late);
    listed = true;
  });
  // The first hung console asked.
  const std::string asked = hpstest::waitfor(
      [&] {
        for (const std::string &f : hung)
          if (std::string t = hpstest::slurp(f); t.find("(not answered)") != std::string::npos) return t;
        return std::string();
      },
      "(not answered)", 60);
  EXPECT_NE(asked.find("(not answered)"), std::string::npos);
  {
    Client c(s.port);
    hpslogcli::Reply r;
    ASSERT_TRUE(c.login({.user = "bob", .password = "Bob12345", .kind = 2}, s.nsnonce));
    ASSERT_TRUE(c.reply(&r));
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_FALSE(listed.load());  // the login was answered while the listing still waited on the hung console
  lister.join();
  ASSERT_TRUE(lateok);
  EXPECT_EQ(late.size(), 2u + 51u);
}

// A shared data server that is the real data server program: its console admits the listing's conversation
// (the supervisor's local socket belongs to the server's account) with the operator's token and ends its list.
TEST(OperatorListing, ARealDataServersConsoleIsAsked) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(dainit(), 0);
  Server s;
  s.start("operlistreal", kUsers);
  Client c(s.port);
  hpslogcli::Reply r;
  ASSERT_TRUE(c.login({.user = "fred", .password = "Fred1234", .kind = 0, .shared = 1}, s.nsnonce));
  ASSERT_TRUE(c.reply(&r));
  ASSERT_EQ(r.status, 0);
  std::string log = s.vs->waitout("created for VORN User fred (");
  const long pid = hpstest::after(log, "VORNBASE process with pid=",
                                  log.rfind("VORNBASE process with pid=", log.find("created for VORN User fred (")));
  ASSERT_GT(pid, 0);
  s.vs->waitout("(" + std::to_string(pid) + ") VORNBASE- Operator port IS");
  Oper admin(s.operport);
  ASSERT_TRUE(admin.login({.user = "admin", .password = "Admin123", .special = 1}));
  std::vector<Oper::Ent> ents;
  ASSERT_TRUE(admin.listing(&ents));
  // The console took the operator's token (its name in the console's log line) and ended its list; what it
  // lists of its own connections is its rule: every entry of this server is one of fred's.
  const std::string line = "(" + std::to_string(pid) + ") VORNBASE- OPID=ADMIN   : Operator connected from IP address";
  EXPECT_NE(s.vs->waitout(line).find(line), std::string::npos) << s.vs->out();
  for (const auto &e : ents) {
    if (e.pid != pid) continue;
    std::string u = e.user;
    for (char &ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(u, "FRED    ");
  }
}

}  // namespace
