// The gateway's client thread against the real supervisor and data server on 127.0.0.1, relaying through the
// SQL call interface in this process: connect and disconnect with their replies in both layouts and
// alignments, a refused login with its code and the interface's message, a password holding a quote, a
// second connect that ends the first connection's data server, the lines of "odbc.parm", connection texts
// that do not fit, and request types the loop skips.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../eng/tests/realserver.h"
#include "hpdemem.h"
#include "hpdeoper.h"
#include "kxql.h"
#include "snetcli.h"

namespace {

using snettest::Bytes;
using snettest::Client;
using snettest::Hello;
using snettest::Reply;
using snettest::Result;
using snettest::Served;

// A user whose password holds a single quote, added before the supervisor starts.
void adddave(const std::string &dir) {
  pw_db_t *db = nullptr;
  ASSERT_EQ(pwopen(&db, (dir + "/acl").c_str(), AC_UPDATE), 0);
  uint8_t v[PW_PWLEN];
  ASSERT_EQ(pwverifier("dave", "Da've123", v), 0);
  const std::string stamp = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 100);
  const std::string last = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 10);
  ASSERT_EQ(pwadduser(db, "dave", stamp.c_str(), v, "", 0x01, 86400, "staff", nullptr, 0, 0x7FFFFFFF, last.c_str(), 0,
                      nullptr, 3),
            0);
  ASSERT_EQ(pwclose(db), 0);
}

class SnetReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    prestart_ = adddave;
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ASSERT_EQ(snetkeyinit(), 0);
    ASSERT_EQ(kxqlinit(), 0);
  }
  // The interface's own engine serves the gateway: no engine of the fixture's.
  void SetUp() override { ASSERT_NE(vs_, nullptr); }
  void TearDown() override {}

  static std::string text() { return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' DBQ='dom2'"; }

  // The connect request and its reply; false when no reply came.
  static bool connect(Client &cl, Reply *r, const std::string &t = text(), int32_t len = -1) {
    return cl.sendall(cl.request(SNET_CONNECT, {cl.connbody(t, len)})) && cl.reply(r);
  }
  static bool disconnect(Client &cl, Reply *first, Reply *second) {
    return cl.sendall(cl.request(SNET_DISCONNECT, {Bytes(128, 0x11)}, 2)) && cl.reply(first) && cl.reply(second);
  }
  // Waits until the supervisor's data servers number `n` (they end a little after their client leaves).
  static size_t settle(size_t n) {
    size_t now = dataservers().size();
    for (int i = 0; i < 600 && now != n; i++) {
      usleep(100000);
      now = dataservers().size();
    }
    return now;
  }
};

}  // namespace

TEST_F(SnetReal, ConnectAndDisconnectInEachLayoutAndAlignment) {
  struct Case {
    uint8_t layout, byteorder, exponent;
  } cases[] = {{1, 1, 3}, {1, 0, 4}, {0, 0, 3}, {0, 1, 4}};
  const size_t base = dataservers().size();
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.layout) << int(c.byteorder) << int(c.exponent));
    testing::internal::CaptureStdout();
    Served s(7);
    Client cl(s.loop.client);
    Hello o;
    o.layout = c.layout;
    o.byteorder = c.byteorder;
    o.exponent = c.exponent;
    ASSERT_TRUE(cl.handshake(o));
    // An unknown type first: skipped without a reply.
    ASSERT_TRUE(cl.sendall(cl.request(300, {})));
    Reply r;
    ASSERT_TRUE(connect(cl, &r));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.val(0), SNET_CONNECT);
    for (int i = 16; i < 60; i++) EXPECT_EQ(r.hdr[static_cast<size_t>(i)], 0xA0 + i) << "opaque byte " << i;
    ASSERT_EQ(r.parts.size(), 3u);
    EXPECT_EQ(r.parts[0], Bytes(256, 0));
    EXPECT_EQ(r.parts[2], Bytes(12, 0));
    const Result res = cl.result(r.parts[1]);
    EXPECT_EQ(res.codelen, 1);
    EXPECT_EQ(res.code, "");
    EXPECT_EQ(res.msglen, 0);
    EXPECT_GT(dataservers().size(), base);

    Reply d1, d2;
    ASSERT_TRUE(disconnect(cl, &d1, &d2));
    EXPECT_EQ(d1.status(), 0);
    ASSERT_EQ(d1.parts.size(), 2u);
    EXPECT_EQ(cl.result(d1.parts[1]).codelen, 1);
    ASSERT_EQ(d2.parts.size(), 1u);
    EXPECT_EQ(d2.parts[0], Bytes(256, 0));
    EXPECT_TRUE(cl.closed());
    s.join();
    const std::string out = snettest::captured();
    EXPECT_NE(out.find("client alice has connected from node 127.0.0.1\nclient connection id is 7\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("client : alice  127.0.0.1  has disconnected \nclient connection id is 7\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Alice123"), std::string::npos) << out;
    EXPECT_EQ(settle(base), base);
  }
}

TEST_F(SnetReal, ARefusedLoginRepliesWithTheCodeAndTheMessageThenCloses) {
  testing::internal::CaptureStdout();
  Served s(3);
  Client cl(s.loop.client);
  Hello o;
  o.creds = "alice.Wrong999 ";
  ASSERT_TRUE(cl.handshake(o));
  Reply r;
  ASSERT_TRUE(connect(cl, &r));
  EXPECT_EQ(r.status(), -2);
  ASSERT_EQ(r.parts.size(), 3u);
  const Result res = cl.result(r.parts[1]);
  EXPECT_EQ(res.code, "-3");
  EXPECT_EQ(res.codelen, 2);
  EXPECT_FALSE(res.msg.empty());
  EXPECT_EQ(res.msg.find("Wrong999"), std::string::npos) << res.msg;
  EXPECT_TRUE(cl.closed());
  s.join();
  const std::string out = snettest::captured();
  EXPECT_NE(out.find("client : alice  127.0.0.1 Unable to connect the VORN server. return code = -3\n"
                     "client connection id is 3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("KXQL message is " + res.msg), std::string::npos) << out;
  EXPECT_EQ(out.find("Wrong999"), std::string::npos) << out;
}

// A password holding "'" goes in double quotes and logs in; one holding both quote characters is refused.
TEST_F(SnetReal, PasswordsAreQuotedWithTheQuoteTheyLack) {
  {
    Served s;
    Client cl(s.loop.client);
    Hello o;
    o.creds = "dave.Da've123 ";
    ASSERT_TRUE(cl.handshake(o));
    Reply r;
    ASSERT_TRUE(connect(cl, &r));
    EXPECT_EQ(r.status(), 0) << cl.result(r.parts.at(1)).msg;
    Reply d1, d2;
    ASSERT_TRUE(disconnect(cl, &d1, &d2));
    EXPECT_EQ(d1.status(), 0);
  }
  Served s;
  Client cl(s.loop.client);
  Hello o;
  o.creds = "dave.Da've\"123";  // no blank: the password runs to the end of the text
  ASSERT_TRUE(cl.handshake(o));
  Reply r;
  ASSERT_TRUE(connect(cl, &r));
  EXPECT_EQ(r.status(), -2);
  const Result res = cl.result(r.parts.at(1));
  EXPECT_EQ(res.code, "0");
  EXPECT_EQ(res.msg, "User name or password holds both quote characters");
  EXPECT_TRUE(cl.closed());
}

// The entries of `user` (8 characters, blank padded) in the supervisor's operator listing of its users, one
// for each data server the user has; -1 when the listing fails.
int listed(hpde_ophdl_t *h, const std::string &user) {
  char *list = nullptr;
  int32_t n = 0;
  if (hpcsoconn(h, &list, &n) != 0) return -1;
  int count = 0;
  for (int32_t i = 0; i + 16 <= n; i += 16) {
    if (std::string(list + i, 8) == user) count++;
  }
  hpdepfree(list);
  return count;
}

// A second connect disconnects the first connection before it makes its own: the gateway's client keeps one
// data server of alice's in the supervisor's operator listing (beside the operator handle's own login), and
// none once it has disconnected.
TEST_F(SnetReal, TwoConnectsInARowLeaveOneDataServer) {
  RealServer::SetUp();
  hpde_conopt_t *o = options("USER='alice' PASSWORD='Alice123'");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(assign("OPLIB", "dom1", o), 0) << all() << pendingtext();
  hpde_ophdl_t *op = nullptr;
  int32_t swap = -1;
  ASSERT_EQ(hpdeoperopen(anchor_, "OPLIB", &op, &swap), 0) << pendingtext() << all();
  // Alice's listed servers once they have settled at `n` (they end a little after their client leaves).
  auto settled = [&](int n) {
    int now = listed(op, "alice   ");
    for (int i = 0; i < 600 && now != n; i++) {
      usleep(100000);
      now = listed(op, "alice   ");
    }
    return now;
  };
  // The operator handle's own login is alice's first server.
  const int mine = listed(op, "alice   ");
  ASSERT_GE(mine, 1);
  const size_t base = dataservers().size();
  {
    Served s;
    Client cl(s.loop.client);
    ASSERT_TRUE(cl.handshake());
    Reply r;
    ASSERT_TRUE(connect(cl, &r));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(listed(op, "alice   "), mine + 1);
    const std::vector<pid_t> first = dataservers();
    ASSERT_GT(first.size(), base);
    ASSERT_TRUE(connect(cl, &r));
    EXPECT_EQ(r.status(), 0) << cl.result(r.parts.at(1)).msg;
    EXPECT_EQ(settled(mine + 1), mine + 1);
    EXPECT_EQ(settle(first.size()), first.size());
    EXPECT_NE(dataservers(), first) << "the second connection has servers of its own";
    Reply d1, d2;
    ASSERT_TRUE(disconnect(cl, &d1, &d2));
    EXPECT_EQ(d1.status(), 0);
  }
  EXPECT_EQ(settled(mine), mine);
  EXPECT_EQ(settle(base), base);
  EXPECT_EQ(hpdeoperclose(op), 0);
  hpdeconfree(o);
  RealServer::TearDown();
}

// The lines of "odbc.parm" in the current directory run after the connect, up to the first that fails.
TEST_F(SnetReal, OdbcParmLinesRunUpToTheFirstFailure) {
  const std::filesystem::path was = std::filesystem::current_path();
  const std::string work = *dir_ + "/parmcwd";
  std::filesystem::create_directories(work);
  std::filesystem::current_path(work);
  std::ofstream(work + "/odbc.parm") << "create table parmmade (a num);\n"
                                     << "select * from no_such_table;\n"
                                     << "create table parmnot (a num);\n";
  {
    Served s;
    Client cl(s.loop.client);
    ASSERT_TRUE(cl.handshake());
    Reply r;
    ASSERT_TRUE(connect(cl, &r));
    EXPECT_EQ(r.status(), 0);
    Reply d1, d2;
    ASSERT_TRUE(disconnect(cl, &d1, &d2));
  }
  std::filesystem::current_path(was);
  bool made = false, not_made = true;
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2")) {
    std::string n = e.path().filename().string();
    for (char &ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n.rfind("parmmade", 0) == 0) made = true;
    if (n.rfind("parmnot", 0) == 0) not_made = false;
  }
  EXPECT_TRUE(made) << "the first line ran";
  EXPECT_TRUE(not_made) << "the line after the failing one did not";
}

// Connection texts that do not fit the connection string: the failure record with code "0", then the end.
TEST_F(SnetReal, ConnectionTextsThatDoNotFitAreRefused) {
  struct Case {
    std::string text;
    int32_t len;
  } cases[] = {{std::string(230, 'x'), -1}, {text(), 1026}, {text(), -5}};
  for (const auto &c : cases) {
    Served s;
    Client cl(s.loop.client);
    ASSERT_TRUE(cl.handshake());
    Reply r;
    ASSERT_TRUE(connect(cl, &r, c.text, c.len));
    EXPECT_EQ(r.status(), -2);
    const Result res = cl.result(r.parts.at(1));
    EXPECT_EQ(res.code, "0");
    EXPECT_EQ(res.msg, "Connection string too long");
    EXPECT_TRUE(cl.closed());
  }
}

// A disconnect without a connection: the failure record with the interface's code, then the end.
TEST_F(SnetReal, ADisconnectWithoutAConnectionFails) {
  testing::internal::CaptureStdout();
  Served s(5);
  Client cl(s.loop.client);
  ASSERT_TRUE(cl.handshake());
  ASSERT_TRUE(cl.sendall(cl.request(SNET_DISCONNECT, {Bytes(128, 0)}, 2)));
  Reply r;
  ASSERT_TRUE(cl.reply(&r));
  EXPECT_EQ(r.status(), -2);
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_EQ(cl.result(r.parts[1]).code, "-1");
  EXPECT_TRUE(cl.closed()) << "no second reply";
  s.join();
  const std::string out = snettest::captured();
  EXPECT_NE(out.find("client : alice  127.0.0.1 Unable to disconnect from the VORN server. return code = -1\n"
                     "client connection id is 5\n"),
            std::string::npos)
      << out;
}
