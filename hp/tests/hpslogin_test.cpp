// The login handshake against a real supervisor child with its stand-ins, over raw client sockets: a data
// server started with the login's token, expired passwords and the change round, the in-request change
// statuses, record-level and reply-only connections, malformed requests closed without a word, trusted and
// backup logins vouched for by the kernel's socket table (clients of the supervisor's account and of
// "nobody"), and fifty logins at once.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../sda/tests/datest.h"
#include "hpslogcli.h"
#include "hpslogin.h"
#include "hpsserver.h"
#include "hpstest.h"
#include "hptok.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "pwvalid.h"

namespace {

using hpslogcli::Client;
using hpslogcli::Init;
using hpslogcli::Reply;
using hpstest::after;
using hpstest::Proc;
using hpstest::waitfile;
using hpsserver::maketable;
using hpsserver::myname;
using hpsserver::nobodysock;
using hpsserver::Server;
using hpsserver::User;

std::string tokplain(const std::string &packet) {
  hp_usertok_t t;
  std::memcpy(t.b, packet.data() + 4, HP_TOKLEN);
  uint8_t p[HP_TOKPLAIN] = {};
  if (hptokplain(&t, p) != 0) return "<bad token>";
  return std::string(reinterpret_cast<char *>(p), HP_TOKPLAIN);
}

int32_t hostlen(const std::string &packet) {
  int32_t n;
  std::memcpy(&n, packet.data(), 4);
  return n;
}

class Login : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    srv = new Server;
    srv->start("login", {{"alice", "Alice123", 100},
                         {"bob", "Bob12345", 0},
                         {"carol", "Carol123", 0},
                         {"dave", "Dave1234", 0},
                         {"eve0", "Eve01234", 100},
                         {"eve1", "Eve11234", 100},
                         {"eve4a", "Eve41234", 100},
                         {"eve4b", "Eve42234", 100},
                         {"nobody", "Nobody12", 100},
                         {"someone", "Someone1", 100},
                         {"www-data", "Wwwdata1", 100},
                         {"systemd-", "Systemd1", 100}});
  }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static Server *srv;
};
Server *Login::srv = nullptr;

TEST_F(Login, KindZeroStartsADataServerHoldingTheLoginsToken) {
  ASSERT_NE(srv, nullptr);
  Client c(srv->port);
  ASSERT_TRUE(c.ok());
  Init i{.user = "alice", .password = "Alice123", .flags = 2, .osuser = "alicos"};
  ASSERT_TRUE(c.login(i, srv->nsnonce));
  Reply r;
  ASSERT_TRUE(c.reply(&r));
  EXPECT_EQ(r.type, 144);
  EXPECT_EQ(r.repl, "REPL");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.total, 20 + 13 * 4 + 5 + 44);  // "STAFF", the packet, empty grid texts
  EXPECT_EQ(r.zero1, 0);
  EXPECT_EQ(r.regA, 1111);
  EXPECT_EQ(r.zero2, 0);
  EXPECT_EQ(r.zero3, 0);
  EXPECT_EQ(r.regB, 4444);
  EXPECT_EQ(r.mustchange, 0);
  EXPECT_EQ(r.group, "STAFF");
  EXPECT_GT(r.rlport, 0);
  ASSERT_EQ(r.packet.size(), 44u);
  EXPECT_EQ(hostlen(r.packet), 44);
  EXPECT_EQ(tokplain(r.packet), std::string("ALICE   STAFF   \x11"));
  EXPECT_EQ(r.packet.substr(32), std::string("alicos\0\0\0\0\0\0", 12));
  EXPECT_EQ(r.gridnode, "");
  EXPECT_EQ(r.gridport, "");
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.shared, 0);
  // The data server got the same packet; the supervisor's log never shows the password.
  std::string rep = srv->basereport("alice", "init length=");
  EXPECT_NE(rep.find("] osuser=[alicos] tokhex=" + hpslogcli::hex(r.packet.substr(4, 28))), std::string::npos)
      << rep;
  EXPECT_NE(rep.find("argv[1]=[alice]\nargv[2]=[alicos]\n"), std::string::npos) << rep;
  EXPECT_EQ(srv->vs->out().find("Alice123"), std::string::npos);
}

TEST_F(Login, ExpiredPasswordGetsTheChangeRoundAndADataServerOnlyAfterAGoodChange) {
  ASSERT_NE(srv, nullptr);
  struct Case {
    const char *user, *password, *newpw;
    int32_t status;
    bool child;
  } cases[] = {
      {"bob", "Bob12345", "Bobnew12", 0, true},
      {"carol", "Carol123", "Carol123", 1, false},  // the current password again
      {"dave", "Dave1234", "nodigits", 4, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.user);
    Client c(srv->port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.login(Init{.user = k.user, .password = k.password, .flags = 2}, srv->nsnonce));
    Reply r;
    ASSERT_TRUE(c.reply(&r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.mustchange, 1);
    EXPECT_FALSE(srv->started(k.user));
    ASSERT_TRUE(c.pwchange(k.user, k.newpw));
    int32_t type = 0, status = -1;
    std::string repl;
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.replyraw(&type, &status, &repl, &body));
    EXPECT_EQ(type, 49);
    EXPECT_EQ(repl, "REPL");
    EXPECT_EQ(status, k.status);
    EXPECT_TRUE(body.empty());
    if (k.child) {
      EXPECT_NE(srv->basereport(k.user, "init length=").find("init length=44"), std::string::npos);
    } else {
      EXPECT_TRUE(c.closed());
      EXPECT_FALSE(srv->started(k.user));
    }
  }
  // The new password is the one that logs in now.
  Client c(srv->port);
  ASSERT_TRUE(c.login(Init{.user = "bob", .password = "Bobnew12", .kind = 2}, srv->nsnonce));
  Reply r;
  ASSERT_TRUE(c.reply(&r));
  EXPECT_EQ(r.mustchange, 0);
}

TEST_F(Login, InRequestChangeStatuses) {
  ASSERT_NE(srv, nullptr);
  struct Case {
    Init init;
    int32_t status, mustchange;
  } cases[] = {
      {{.user = "eve0", .password = "Eve01234", .newpw = "Eve0new1", .kind = 2}, 0, 0},
      {{.user = "eve1", .password = "Eve11234", .newpw = "Eve11234", .kind = 2}, 1, 0},  // the current one
      {{.user = "eve4a", .password = "Eve41234", .newpw = "abc1", .kind = 2}, 4, 0},     // too short
      {{.user = "eve4b", .password = "Eve42234", .newpw = "abcdefg", .kind = 2}, 4, 0},  // no digit
      // A login the password database did not check changes nothing.
      {{.user = myname(), .newpw = "Other123", .method = -2, .kind = 2}, 2, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.init.user + " " + k.init.newpw);
    Client c(srv->port);
    ASSERT_TRUE(c.login(k.init, srv->nsnonce));
    Reply r;
    ASSERT_TRUE(c.reply(&r));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.mustchange, k.mustchange);
  }
  Client c(srv->port);
  ASSERT_TRUE(c.login(Init{.user = "eve0", .password = "Eve0new1", .kind = 2}, srv->nsnonce));
  Reply r;
  EXPECT_TRUE(c.reply(&r));
  // An expired password whose in-request change failed gets must-change 1 and no data server.
  Client d(srv->port);
  ASSERT_TRUE(d.login(Init{.user = "dave", .password = "Dave1234", .newpw = "x", .flags = 2}, srv->nsnonce));
  ASSERT_TRUE(d.reply(&r));
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.mustchange, 1);
  EXPECT_TRUE(d.closed());
  EXPECT_FALSE(srv->started("dave"));
  EXPECT_EQ(srv->vs->out().find("Eve0new1"), std::string::npos);
}

// On a password table without format rules ("Ver 2.10") a new password over 8 characters, in the request or
// in the change round, answers the length status 4 and changes nothing: the record would keep its first 8
// and a login refuses the whole, so a success would leave the user with a password that never logs in.
TEST(LoginOldTable, ANewPasswordOver8IsRefusedWithTheLengthStatus) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(dainit(), 0);
  Server srv;
  srv.label = "Ver 2.10";
  srv.start("login210", {{"bob", "Bob12345", 0}, {"eve", "Eve12345", 0}});
  {
    Client c(srv.port);
    ASSERT_TRUE(c.login(Init{.user = "bob", .password = "Bob12345", .kind = 2}, srv.nsnonce));
    Reply r;
    ASSERT_TRUE(c.reply(&r));
    EXPECT_EQ(r.mustchange, 1);
    ASSERT_TRUE(c.pwchange("bob", "Longer12345"));
    int32_t type = 0, status = -1;
    std::string repl;
    std::vector<uint8_t> body;
    ASSERT_TRUE(c.replyraw(&type, &status, &repl, &body));
    EXPECT_EQ(type, 49);
    EXPECT_EQ(status, 4);
    EXPECT_TRUE(c.closed());
  }
  {
    Client c(srv.port);
    ASSERT_TRUE(c.login(Init{.user = "eve", .password = "Eve12345", .newpw = "Longer12345", .kind = 2}, srv.nsnonce));
    Reply r;
    ASSERT_TRUE(c.reply(&r));
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.mustchange, 1);
  }
  // Both still log in with their old passwords, which are still due for a change.
  for (const auto &[user, password] : {std::pair{"bob", "Bob12345"}, std::pair{"eve", "Eve12345"}}) {
    SCOPED_TRACE(user);
    Client c(srv.port);
    ASSERT_TRUE(c.login(Init{.user = user, .password = password, .kind = 2}, srv.nsnonce));
    Reply r;
    ASSERT_TRUE(c.reply(&r));
    EXPECT_EQ(r.mustchange, 1);
  }
}

TEST_F(Login, RecordLevelAndReplyOnlyConnections) {
  ASSERT_NE(srv, nullptr);
  // Kind 1: the admission reaches the proxy before the reply, with the client's address and the packet.
  Client c(srv->port);
  ASSERT_TRUE(c.login(Init{.user = "alice", .password = "Alice123", .kind = 1, .shared = 1, .osuser = "rlos"},
                      srv->nsnonce));
  Reply r;
  ASSERT_TRUE(c.reply(&r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(r.shared, 0);
  ASSERT_EQ(r.packet.size(), 44u);
  std::string log = srv->vs->waitout("has connected to Record Level Proxy");
  EXPECT_NE(log.find("VORN User alice, OS User rlos at node testnode has connected to Record Level Proxy"),
            std::string::npos) << log;
  long proxy = after(log, "VORNBASE process with pid=");
  std::string rep = waitfile(srv->dir + "/base." + std::to_string(proxy), "admit ", 30);
  EXPECT_NE(rep.find("admit addr=127.0.0.1 length=44 osuser=[rlos] tokhex=" + hpslogcli::hex(r.packet.substr(4, 28))),
            std::string::npos) << rep;
  EXPECT_TRUE(c.sendraw("x", 1));
  EXPECT_TRUE(c.closed());

  // Kind 2: the reply alone; the connection ends at the client's byte.
  Client d(srv->port);
  ASSERT_TRUE(d.login(Init{.user = "alice", .password = "Alice123", .flags = 2, .kind = 2, .shared = 1},
                      srv->nsnonce));
  ASSERT_TRUE(d.reply(&r));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.shared, 0);
  d.shutwrite();
  EXPECT_TRUE(d.closed());
  size_t created = 0;
  std::string out = srv->vs->out();
  for (size_t p = 0; (p = out.find("created for VORN User alice (", p)) != std::string::npos; p++) created++;
  EXPECT_LE(created, 1u);  // only the kind 0 login of the other test starts one
}

TEST_F(Login, MalformedRequestsAreClosedWithoutAWord) {
  ASSERT_NE(srv, nullptr);
  const Init good{.user = "alice", .password = "Alice123", .kind = 2};
  struct Case {
    const char *what;
    std::function<void(Client &)> send;
  } cases[] = {
      {"nonce echo off by one",
       [&](Client &c) {
         Init i = good;
         i.echo_delta = 1;
         c.login(i, srv->nsnonce);
       }},
      {"name-server nonce echo off by one",
       [&](Client &c) {
         Init i = good;
         i.nsecho_delta = -1;
         c.login(i, srv->nsnonce);
       }},
      {"request code 25", [&](Client &c) { c.request(hpslogcli::body(good, c.nonce(), srv->nsnonce), 25); }},
      {"a header announcing more than 16 KB",
       [&](Client &c) {
         std::vector<uint8_t> h;
         hpslogcli::put32(h, 24);
         hpslogcli::put32(h, 12 + 16384 + 1);
         h.insert(h.end(), {'M', 'E', 'T', 'H'});
         c.sendraw(h.data(), h.size());
       }},
      {"a total below the header",
       [&](Client &c) {
         std::vector<uint8_t> h;
         hpslogcli::put32(h, 24);
         hpslogcli::put32(h, 11);
         h.insert(h.end(), {'M', 'E', 'T', 'H'});
         c.sendraw(h.data(), h.size());
       }},
      {"a total of the smallest word",
       [&](Client &c) {
         std::vector<uint8_t> h;
         hpslogcli::put32(h, 24);
         hpslogcli::put32(h, INT32_MIN);
         h.insert(h.end(), {'M', 'E', 'T', 'H'});
         c.sendraw(h.data(), h.size());
       }},
      {"a text length past the body",
       [&](Client &c) {
         std::vector<uint8_t> b = hpslogcli::body(good, c.nonce(), srv->nsnonce);
         std::vector<uint8_t> len;
         hpslogcli::put32(len, static_cast<int32_t>(b.size()));  // the user name's length
         std::copy(len.begin(), len.end(), b.begin());
         c.request(b);
       }},
      {"a body cut short",
       [&](Client &c) {
         std::vector<uint8_t> b = hpslogcli::body(good, c.nonce(), srv->nsnonce);
         b.resize(20);
         c.request(b);
       }},
      {"a damaged encoding",
       [&](Client &c) {
         std::vector<uint8_t> h;
         hpslogcli::put32(h, 24);
         hpslogcli::put32(h, 12 + 30);
         h.insert(h.end(), {'M', 'E', 'T', 'H'});
         h.insert(h.end(), hsenc64len(30), 0xEE);
         c.sendraw(h.data(), h.size());
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Client c(srv->port);
    ASSERT_TRUE(c.ok());
    k.send(c);
    EXPECT_TRUE(c.closed());
  }
  // Without VORNLOGBADCONNECT nothing of these is logged.
  EXPECT_EQ(srv->vs->out().find("SERVER_INIT"), std::string::npos);
  // The same client bytes with the right echoes are a login.
  Client c(srv->port);
  ASSERT_TRUE(c.login(good, srv->nsnonce));
  Reply r;
  EXPECT_TRUE(c.reply(&r));
}

TEST_F(Login, TrustedAndBackupLoginsNeedTheKernelsWordOnTheClientsAccount) {
  ASSERT_NE(srv, nullptr);
  const std::string me = myname();
  ASSERT_FALSE(me.empty());
  const bool root = geteuid() == 0;
  struct Case {
    const char *what;
    bool asnobody;
    Init init;
    bool admitted;
    std::string token;  // the plain token of an admitted login
  } cases[] = {
      {"trusted, the supervisor's account", false, {.user = "someone", .group = "grp", .method = -2, .kind = 2},
       true, std::string("SOMEONE GRP     \0", 17)},
      {"trusted, nobody as nobody", true, {.user = "nobody", .method = -2, .kind = 2}, true,
       std::string("NOBODY          \0", 17)},
      {"trusted, alice as nobody", true, {.user = "alice", .method = -2, .kind = 2}, false, ""},
      // The kernel vouches for the account, the password database for the user: no row, no login.
      {"trusted, the supervisor's account as a name without a row", false,
       {.user = "nobodyelse", .method = -2, .kind = 2}, false, ""},
      {"trusted, the supervisor's account as a name without a row, cut to 8", false,
       {.user = "stranger", .method = -2, .kind = 2}, false, ""},
      // Another account's group claim is one of its groups in the password database.
      {"trusted, nobody in its group", true, {.user = "nobody", .group = "dev", .method = -2, .kind = 2}, true,
       std::string("NOBODY  DEV     \0", 17)},
      {"trusted, nobody in another's group", true, {.user = "nobody", .group = "admins", .method = -2, .kind = 2},
       false, ""},
      {"backup, the supervisor's account", false, {.user = me, .method = -1, .kind = 2}, true,
       std::string("VORNBKUP        \x04", 17)},
      {"backup, the supervisor's name from nobody", true, {.user = me, .method = -1, .kind = 2}, false, ""},
      {"backup, another name", false, {.user = "nobody", .method = -1, .kind = 2}, false, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (k.asnobody && !root) continue;  // only a privileged test can make a socket of another account
    std::unique_ptr<Client> c;
    if (k.asnobody) {
      int s = nobodysock(srv->port);
      ASSERT_GE(s, 0);
      c = std::make_unique<Client>(s, true);
    } else {
      c = std::make_unique<Client>(srv->port);
    }
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->login(k.init, srv->nsnonce));
    Reply r;
    if (k.admitted) {
      ASSERT_TRUE(c->reply(&r));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(tokplain(r.packet), k.token);
    } else {
      EXPECT_TRUE(c->closed());
    }
  }
  // The log lines travel through the log process, so the last refusal's line can reach the output after the
  // client has seen its connection closed: wait for it.
  std::string log = srv->vs->waitout("VORNBKUP denied access\n", 30);
  if (root) {
    EXPECT_NE(log.find("User alice login denied: Reason="), std::string::npos) << log;
  }
  EXPECT_NE(log.find("User VORNBKUP has been given login access"), std::string::npos) << log;
  size_t deny = log.find("Username does not match for VORNBKUP login\n");
  EXPECT_NE(deny, std::string::npos) << log;
  EXPECT_NE(log.find("VORNBKUP denied access\n", deny), std::string::npos) << log;
}

// A client's user name, node and account name reach the supervisor's log lines with their control characters
// as blanks, so a newline in them cannot end a line and forge the next one: a refused login, a started data
// server (its creation, connection and end lines) and a record-level connection.
TEST_F(Login, ClientTextsCannotForgeLogLines) {
  ASSERT_NE(srv, nullptr);
  struct Case {
    const char *what;
    Init init;
    bool admitted;
    std::string line;  // the line as the log must show it
  } cases[] = {
      {"a refused login",
       {.user = "nobody1\nFORGED1 User root has been given login access", .password = "wrong", .kind = 2},
       false,
       "User nobody1 FORGED1 User root has been given login access login denied"},
      {"a data server",
       {.user = "alice", .password = "Alice123", .node = "n\rFORGED3", .flags = 2, .osuser = "o\nFORGD4"},
       true,
       "VORN User alice, OS User o FORGD4,  at node n FORGED3 has connected"},
      {"a record-level connection",
       {.user = "alice", .password = "Alice123", .node = "m\nFORGED6", .kind = 1},
       true,
       "VORN User alice, OS User tester at node m FORGED6 has connected to Record Level Proxy"},
      // Bytes above 0x7F are escaped, so that the line shows the bytes as sent.
      {"bytes above 0x7F",
       {.user = "n\xc3\xa9\xff", .password = "wrong", .kind = 2},
       false,
       "User n\\xc3\\xa9\\xff login denied"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    {
      Client c(srv->port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(c.login(k.init, srv->nsnonce));
      Reply r;
      if (k.admitted) {
        ASSERT_TRUE(c.reply(&r));
        EXPECT_EQ(r.status, 0);
      } else {
        EXPECT_TRUE(c.closed());
      }
      std::string log = srv->vs->waitout(k.line, 30);
      EXPECT_NE(log.find(k.line), std::string::npos) << log;
    }
  }
  // The data server's end, once its client has gone.
  std::string log = srv->vs->waitout("at node=n FORGED3 has disconnected", 30);
  EXPECT_NE(log.find("VORN User alice, OS User o FORGD4, at node=n FORGED3 has disconnected"), std::string::npos)
      << log;
  EXPECT_NE(log.find("created for VORN User alice (LOW)"), std::string::npos) << log;
  EXPECT_EQ(log.find("n\xc3\xa9"), std::string::npos) << log;
  for (const char *forged : {"\nFORGED", "\nFORGD", "\rFORGED"}) EXPECT_EQ(log.find(forged), std::string::npos) << log;
}

// A trusted login's claim is the client account's whole name or its first 8 characters (upper or lower
// case): a longer claim that only begins with the account's first 8 is another name, refused, so the name
// the log lines and the data server's arguments show is always the account the kernel vouched for.
TEST_F(Login, TrustedClaimIsTheAccountsWholeNameOrItsFirst8) {
  ASSERT_NE(srv, nullptr);
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged test can make a socket of another account";
  struct Case {
    const char *account, *claim;
    bool admitted;
    std::string token;
  } cases[] = {
      {"www-data", "www-data", true, std::string("WWW-DATA        \0", 17)},
      {"www-data", "WWW-DATA", true, std::string("WWW-DATA        \0", 17)},
      {"www-data", "www-data-admin", false, ""},
      {"www-data", "www-dataroot", false, ""},
      {"systemd-network", "systemd-network", true, std::string("SYSTEMD-        \0", 17)},
      {"systemd-network", "SYSTEMD-", true, std::string("SYSTEMD-        \0", 17)},
      {"systemd-network", "systemd-networks", false, ""},
      {"systemd-network", "systemd-netXYZ", false, ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.account) + " claiming " + k.claim);
    if (getpwnam(k.account) == nullptr) continue;
    int s = hpsserver::accountsock(srv->port, k.account);
    ASSERT_GE(s, 0);
    Client c(s, true);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.login(Init{.user = k.claim, .method = -2, .kind = 2}, srv->nsnonce));
    Reply r;
    if (k.admitted) {
      ASSERT_TRUE(c.reply(&r));
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(tokplain(r.packet), k.token);
    } else {
      EXPECT_TRUE(c.closed());
    }
  }
}

// The kernel's word on a caller holds only while the caller still holds its socket: a client that closed
// its end after sending its request leaves an end that the socket table shows as root's, which must vouch
// neither for the supervisor's own account nor for a claim of "root". Asked while the client's socket is
// open, the same connection is its account's.
TEST(LoginPeer, AClosedClientEndVouchesForNoOne) {
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  int s = accept(ls, nullptr, nullptr);
  ASSERT_GE(s, 0);
  const std::string me = myname();
  EXPECT_TRUE(hpspeerok(s, nullptr));
  EXPECT_TRUE(hpspeerok(s, me.c_str()));
  ASSERT_EQ(send(c, "request", 7, MSG_NOSIGNAL), 7);
  close(c);
  // The request and then the end of the stream arrive; by then the client's end has no holder.
  char b[16];
  size_t got = 0;
  for (ssize_t r; (r = recv(s, b, sizeof b, 0)) > 0;) got += static_cast<size_t>(r);
  EXPECT_EQ(got, 7u);
  EXPECT_FALSE(hpspeerok(s, nullptr));
  EXPECT_FALSE(hpspeerok(s, "root"));
  EXPECT_FALSE(hpspeerok(s, me.c_str()));
  close(s);
  close(ls);
}

TEST_F(Login, FiftyConcurrentReplyOnlyLoginsAreAnswered) {
  ASSERT_NE(srv, nullptr);
  std::atomic<int> answered{0};
  std::vector<std::thread> t;
  for (int k = 0; k < 50; k++) {
    t.emplace_back([&] {
      Client c(srv->port);
      Reply r;
      if (c.ok() && c.login(Init{.user = "alice", .password = "Alice123", .kind = 2}, srv->nsnonce) &&
          c.reply(&r) && r.status == 0 && r.packet.size() == 44) {
        answered++;
      }
    });
  }
  for (auto &x : t) x.join();
  EXPECT_EQ(answered.load(), 50);
}

// A supervisor whose logins are checked by a metadata server (the stand-in, holding only verifiers): the
// metadata password admits, the password table's does not, and a new password in the request gets status 5.
TEST(LoginMeta, TheMetadataServerDecidesAndPasswordsAreNotChangedHere) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(dainit(), 0);
  std::string mdir = hpstest::scratch("loginmeta_md");
  std::string users = mdir + "/users";
  {
    const std::vector<qv_elsenv_t> env = {{"VORNMETAD_PASSWORD", "MetaPw12"}};
    Proc add(hpstest::standindir() + "/vornmetad", {"-adduser", users, "CORP\\alice"}, env);
    ASSERT_EQ(add.wait(30), 0);
  }
  hpstest::Standin md("vornmetad", mdir, {"-users", users});
  Server s;
  s.start("loginmeta", {{"alice", "Alice123", 100}},
          "METASERVER=127.0.0.1\nMETAPORT=" + std::to_string(md.port) + "\nMETADOMAIN=CORP\n");
  std::string log = s.vs->out();
  EXPECT_NE(log.find("Metadata Server: 127.0.0.1 at port " + std::to_string(md.port)), std::string::npos) << log;
  struct Case {
    const char *password, *newpw;
    bool admitted;
    int32_t status;
  } cases[] = {
      {"MetaPw12", "", true, 0},
      {"MetaPw12", "New12345", true, 5},
      {"Alice123", "", false, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.password) + " " + k.newpw);
    Client c(s.port);
    ASSERT_TRUE(c.login(Init{.user = "alice", .password = k.password, .newpw = k.newpw, .kind = 2}, s.nsnonce));
    Reply r;
    if (k.admitted) {
      ASSERT_TRUE(c.reply(&r));
      EXPECT_EQ(r.status, k.status);
      EXPECT_EQ(tokplain(r.packet).substr(0, 8), "ALICE   ");
    } else {
      EXPECT_TRUE(c.closed());
    }
  }
  // The supervisor's lines reach the test through a pipe: wait for the last one before reading them all.
  log = s.vs->waitout("Metadata Server Authentication FAILED: User=alice RC=-1");
  EXPECT_NE(log.find("User=alice Authenticated by Metadata Server."), std::string::npos) << log;
  EXPECT_NE(log.find("Metadata Server Authentication FAILED: User=alice RC=-1"), std::string::npos) << log;
  EXPECT_EQ(log.find("MetaPw12"), std::string::npos);
}

// The body transform works through a scratch block of its own: it holds the whole login request with its
// password (the decoded form, or the encoded one, which the public transform turns back), so it is wiped
// before it goes back to the heap. The block the next allocation of that size gets (the same one, in the
// C library's per-thread cache) holds no trace of the password. A sanitizer build keeps freed blocks away
// from the next allocations, so there the check sees a fresh block.
TEST(LoginBody, TheTransformsScratchKeepsNoPassword) {
  const std::string secret = "Zq7SecretPw";
  const std::vector<uint8_t> plain =
      hpslogcli::body(Init{.user = "alice", .password = secret, .newpw = secret}, 1234, 5678);
  const int n = static_cast<int>(plain.size());
  const int enc = static_cast<int>(hsenc64len(n));
  // Whether the block the next allocation of `size` bytes gets holds the `len` bytes at `needle`.
  auto traced = [](size_t size, const void *needle, size_t len) {
    void *p = hsmalloc(size);
    const bool found = memmem(p, size, needle, len) != nullptr;
    hsfree(p);
    return found;
  };
  std::vector<uint8_t> b(plain), encoded(static_cast<size_t>(enc));
  b.resize(static_cast<size_t>(enc));
  ASSERT_EQ(hsenc64k(b.data(), n, enc), 0);
  EXPECT_FALSE(traced(static_cast<size_t>(enc), b.data() + enc / 2, 16)) << "encoding";
  encoded = b;
  ASSERT_EQ(hsdec64k(b.data(), enc, n), 0);
  EXPECT_FALSE(traced(static_cast<size_t>(n), secret.data() + 3, secret.size() - 3)) << "decoding";
  ASSERT_TRUE(std::equal(plain.begin(), plain.end(), b.begin()));
  // A text that fails its check at its end leaves none either.
  b = encoded;
  b[static_cast<size_t>(enc) - 2] ^= 0x55;
  ASSERT_NE(hsdec64k(b.data(), enc, n), 0);
  EXPECT_FALSE(traced(static_cast<size_t>(n), secret.data() + 3, secret.size() - 3)) << "a damaged text";
}

// The silence rule: a client that stops talking during its login is closed once the control block's silence
// limit passes, wherever it stops (before its request, between a header and its body, before the
// password-change round), and nothing is started for it. The limit is 60 seconds unless set; the login
// thread runs here in this process on a real socket with a limit of one second.
TEST(LoginSilence, AClientSilentPastTheLimitIsClosed) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(dainit(), 0);
  EXPECT_EQ(hps_gcb_t{}.login_silence, 60);
  for (hs_holder_t *k : {&hps_key_clean, &hps_key_conn, &hps_key_buf}) {
    if (*k == nullptr) {
      ASSERT_EQ(hskeycreate(k, nullptr), 0);
    }
  }
  std::string acl = hpstest::scratch("loginsilence");
  maketable(acl, {{"bob", "Bob12345", 0}});
  hps_gcb_t gcb;
  gcb.login_silence = 1;
  gcb.nonce = 4321;
  ASSERT_EQ(hsmutexinit(&gcb.lock, nullptr, "hps_gcb"), 0);
  ASSERT_EQ(pwopen(&gcb.pwdb, acl.c_str(), AC_UPDATE), 0);

  struct Case {
    const char *what;
    std::function<void(Client &)> talk;
  } cases[] = {
      {"nothing after the nonce", [](Client &) {}},
      {"a header without its body",
       [](Client &c) {
         std::vector<uint8_t> h;
         hpslogcli::put32(h, 24);
         hpslogcli::put32(h, 12 + 100);
         h.insert(h.end(), {'M', 'E', 'T', 'H'});
         EXPECT_TRUE(c.sendraw(h.data(), h.size()));
       }},
      {"no password-change round after an expired login",
       [&gcb](Client &c) {
         ASSERT_TRUE(c.login(Init{.user = "bob", .password = "Bob12345"}, gcb.nonce));
         Reply r;
         ASSERT_TRUE(c.reply(&r));
         EXPECT_EQ(r.mustchange, 1);
       }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len), 0);
    ASSERT_EQ(listen(ls, 1), 0);
    void *kept = &gcb;
    std::thread login([&] {
      sockaddr_in peer{};
      socklen_t pl = sizeof peer;
      int s = accept(ls, reinterpret_cast<sockaddr *>(&peer), &pl);
      ZORCONN *c = hpsconnnew(&gcb, "SCON");
      c->client_sock = s;
      c->client_addr = peer;
      kept = init_conn(c);
    });
    {
      Client c(ntohs(a.sin_port));
      EXPECT_TRUE(c.ok());
      k.talk(c);
      EXPECT_TRUE(c.closed(30000));
    }
    login.join();
    close(ls);
    EXPECT_EQ(kept, nullptr);  // the block was freed, nothing started
  }
  pwclose(gcb.pwdb);
  hslockdel(&gcb.lock);
}

}  // namespace
