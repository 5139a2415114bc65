// Operator control commands against the data server program as a child: operator mode, halt and resume
// (with conditions) of a per-user server whose client requests wait while it is halted, debug commands only
// while halted, a vanished session resuming the server, cancel and shutdown; and on the record-level proxy
// the commands of the per-user server refused, 'b' selections, 'T' by rights and 'V'.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "hpadmit.h"
#include "hpoptest.h"
#include "hpsock.h"
#include "hptest.h"
#include "hptok.h"

using hpoptest::Child;
using hpoptest::ctl;
using hpoptest::Level;
using hpoptest::msg;
using hpoptest::opclient;
using hpoptest::reply_t;
using hpoptest::token;
using hpoptest::be;

namespace {

uint32_t st(const reply_t &r) { return static_cast<uint32_t>(r.status()); }

// Halts the server through a session that holds operator mode and waits until the client thread took it.
void halt(Child &c, opclient &o) {
  int before = c.count("Server thread halted by operator command");
  reply_t r = o.ask(msg('A', ctl(1)));
  ASSERT_EQ(r.kind(), 74) << std::hex << st(r);
  ASSERT_TRUE(c.waitfor("Server thread halted by operator command", before + 1)) << c.out();
}

TEST(OperControl, PerUserHaltResumeAndConditions) {
  Level level;
  Child c(level, true);
  opclient o(c.oper);
  ASSERT_TRUE(o.login(token("OPER    ", 1)));

  // Without operator mode, and without rights to take it.
  EXPECT_EQ(st(o.ask(msg('A', ctl(1)))), 0x80000352u);
  {
    opclient plain(c.oper);
    ASSERT_TRUE(plain.login(token("PLAIN   ", 0)));
    EXPECT_EQ(st(plain.ask(msg('@', be(1)))), 0x8000034fu);
  }
  EXPECT_EQ(o.ask(msg('@', be(1))).kind(), 73);
  {
    opclient other(c.oper);
    ASSERT_TRUE(other.login(token("OTHER   ", 1)));
    EXPECT_EQ(st(other.ask(msg('@', be(1)))), 0x8000035au);
  }
  EXPECT_TRUE(c.waitfor("granted operator mode on proxy"));

  // Refused while running: resume, debug; an unknown sub-command; the proxy's 'b'.
  EXPECT_EQ(st(o.ask(msg('A', ctl(4, -1, -1)))), 0x80000351u);
  EXPECT_EQ(st(o.ask(msg('A', ctl(8, 0, 0, 0, "xstr")))), 0x8000032fu);
  EXPECT_EQ(st(o.ask(msg('A', ctl(64)))), 0x80000327u);
  EXPECT_EQ(st(o.ask(msg('b', be(0) + be(4) + "JOHN" + be(1)))), 0x8000037au);

  // Halt; a request waits; a second halt before the first is taken is refused and writes no second byte.
  reply_t r = o.ask(msg('A', ctl(1)));
  ASSERT_EQ(r.kind(), 74);
  r = o.ask(msg('A', ctl(1)));
  EXPECT_TRUE(st(r) == 0x80000338u || st(r) == 0x80000337u) << std::hex << st(r);
  ASSERT_TRUE(c.waitfor("Server thread halted by operator command")) << c.out();
  EXPECT_EQ(st(o.ask(msg('A', ctl(1)))), 0x80000337u);
  c.request(124);
  EXPECT_EQ(st(o.ask(msg('@', be(0)))), 0x8000035cu);  // no release while halted
  EXPECT_FALSE(c.answered());

  // Debug commands run while halted.
  struct Dbg {
    const char *text;
    uint32_t status;
  } dbg[] = {
      {"xlib *", 0x8000032du},       // no libraries
      {"xd WORK", 0x8000032eu},      // "xd" selects xdat, which needs a table argument
      {"XS other", 0u},              // xstr logs nothing for another word
      {"x", 0u},                     // "x" selects xstr
      {"traceio on", 0u},
      {"traceio off", 0u},
      {"traceio maybe", 0x8000032du},
      {"nosuch", 0x80000330u},
      {"", 0x80000330u},
  };
  for (const Dbg &d : dbg) {
    SCOPED_TRACE(d.text);
    r = o.ask(msg('A', ctl(8, 0, 0, 0, d.text)));
    if (d.status == 0) {
      EXPECT_EQ(r.kind(), 74) << std::hex << st(r);
    } else {
      EXPECT_EQ(st(r), d.status);
    }
  }
  EXPECT_TRUE(c.waitfor("HPDGCB=0x")) << c.out();

  // Resume: the waiting request runs.
  EXPECT_EQ(o.ask(msg('A', ctl(4, -1, -1))).kind(), 74);
  EXPECT_NE(c.answer().find("Operation (124)"), std::string::npos);
  EXPECT_TRUE(c.waitfor("resumed proxy"));

  // Resume with count 3 and any method: two requests run, the third waits until the next resume (ids 8
  // and 11 are ids of the method table without a method: answered, and counted).
  halt(c, o);
  EXPECT_EQ(o.ask(msg('A', ctl(4, 3, -1))).kind(), 74);
  ASSERT_TRUE(c.waitfor("Server thread resumed by operator command", 2)) << c.out();
  for (int i = 0; i < 3; ++i) c.request(8);
  EXPECT_NE(c.answer(), "<EOF>");
  EXPECT_NE(c.answer(), "<EOF>");
  ASSERT_TRUE(c.waitfor("Proxy halted by RESUME condition match")) << c.out();
  EXPECT_FALSE(c.answered());
  EXPECT_EQ(o.ask(msg('A', ctl(4, -1, -1))).kind(), 74);
  EXPECT_NE(c.answer(), "<EOF>");

  // Resume with count 1 and method 11: other methods run, the first request of method 11 waits.
  halt(c, o);
  EXPECT_EQ(o.ask(msg('A', ctl(4, 1, 11))).kind(), 74);
  ASSERT_TRUE(c.waitfor("Server thread resumed by operator command", 3)) << c.out();
  c.request(8);
  EXPECT_NE(c.answer(), "<EOF>");
  c.request(11);
  ASSERT_TRUE(c.waitfor("Proxy halted by RESUME condition match", 2)) << c.out();
  EXPECT_FALSE(c.answered());

  // The session holding operator mode goes away: the server is resumed and the request answered.
  int resumed = c.count("resumed proxy");
  o.close_now();
  EXPECT_TRUE(c.waitfor("resumed proxy", resumed + 1)) << c.out();
  EXPECT_NE(c.answer(), "<EOF>");

  // A new session takes operator mode and cancels the server: the reply comes first, then exit 255.
  opclient last(c.oper);
  ASSERT_TRUE(last.login(token("OPER    ", 1)));
  EXPECT_EQ(last.ask(msg('@', be(1))).kind(), 73);
  EXPECT_EQ(last.ask(msg('A', ctl(2))).kind(), 74);
  EXPECT_EQ(c.wait(), 255) << c.out();
  EXPECT_NE(c.out().find("cancelled proxy"), std::string::npos);
}

TEST(OperControl, PerUserShutdownEndsTheServer) {
  Level level;
  Child c(level, true);
  opclient o(c.oper);
  ASSERT_TRUE(o.login(token("OPER    ", 1)));
  EXPECT_EQ(o.ask(msg('@', be(1))).kind(), 73);
  EXPECT_EQ(o.ask(msg('A', ctl(16))).kind(), 74);  // interrupt: nothing is open
  EXPECT_EQ(o.ask(msg('A', ctl(32))).kind(), 74);
  EXPECT_EQ(c.answer(), "<EOF>");  // the client connection was shut down
  EXPECT_EQ(c.wait(), 0) << c.out();
  EXPECT_NE(c.out().find("shutdown proxy"), std::string::npos);
}

int rlconnect(long port, Child &c, const char *user) {
  hp_initpkt_t p{};
  p.length = 44;
  hp_usertok_t t = token(user, 0);
  std::memcpy(p.token, t.b, 28);
  std::memcpy(p.osuser, "osjqp", 5);
  hp_ctlrec_t rec{};
  rec.kind = HP_CTL_ADMIT;
  rec.seq = 1;
  inet_pton(AF_INET, "127.0.0.1", rec.addr);
  std::memcpy(rec.body, &p, 44);
  hptest::writeall(c.base, &rec, sizeof rec);
  int s = hptest::connect_to(static_cast<int>(port));
  if (s < 0 || hptest::readn(s, 1).size() != 1) return -1;
  hptest::writeall(s, &p, 44);
  if (hptest::readn(s, 60).size() != 60) return -1;
  return s;
}

// The 'T' records of a session: (thread id, user, os user) until the end record.
struct user_t {
  uint32_t thr;
  std::string user, osuser;
};
std::vector<user_t> users(opclient &o) {
  std::vector<user_t> v;
  o.send(msg('T'));
  for (;;) {
    reply_t r = o.read();
    if (r.kind() != 95 || r.length() != 40) {
      EXPECT_EQ(r.length(), 20);
      EXPECT_EQ(r.status(), 773);
      return v;
    }
    v.push_back({hptest::be32(r.raw, 20), r.raw.substr(24, 8), r.raw.substr(32, 8)});
  }
}

TEST(OperControl, RecordLevelProxySelectsListsAndCancels) {
  Level level;
  Child c(level, false);
  ASSERT_GT(c.rl, 0) << c.out();
  int a = rlconnect(c.rl, c, "ALICE   ");
  int b = rlconnect(c.rl, c, "ANONYMOU");
  int d = rlconnect(c.rl, c, "DAVE    ");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(d, 0);

  opclient op(c.oper), alice(c.oper);
  ASSERT_TRUE(op.login(token("OPER    ", 1)));
  ASSERT_TRUE(alice.login(token("ALICE   ", 0)));
  std::vector<user_t> all = users(op);
  ASSERT_EQ(all.size(), 3u);
  std::vector<user_t> own = users(alice);
  ASSERT_EQ(own.size(), 2u);  // her own and the anonymous user's
  EXPECT_EQ(own[0].user, "ALICE   ");
  EXPECT_EQ(own[1].user, "ANONYMOU");
  EXPECT_EQ(own[0].osuser, "osjqp   ");
  uint32_t dave = 0;
  for (const user_t &u : all) {
    if (u.user == "DAVE    ") dave = u.thr;
  }
  ASSERT_NE(dave, 0u);

  // The per-user server's commands are refused; without a selection the target is gone.
  EXPECT_EQ(st(op.ask(msg('@', be(1)))), 0x800003a0u);
  struct Sel {
    const char *name;
    std::string body;
    uint32_t status;  // 0: selected
  } sels[] = {
      {"name longer than the field", be(0) + be(33) + std::string(33, 'D') + be(dave), 0x8000039fu},
      {"thread id beyond the body", be(0) + be(4) + "DAVE", 0x8000039fu},
      {"wrong thread id", be(0) + be(4) + "DAVE" + be(dave + 1), 0x8000039fu},
      {"a name longer than 8 matches on its first 8", be(0) + be(12) + "DAVE    XXXX" + be(dave), 0},
  };
  for (const Sel &s : sels) {
    SCOPED_TRACE(s.name);
    reply_t r = op.ask(msg('b', s.body));
    if (s.status == 0) {
      EXPECT_EQ(r.kind(), 111);
    } else {
      EXPECT_EQ(st(r), s.status);
    }
  }
  EXPECT_EQ(op.ask(msg('@', be(1))).kind(), 73);
  EXPECT_EQ(st(op.ask(msg('A', ctl(1)))), 0x80000327u);
  EXPECT_EQ(st(op.ask(msg('A', ctl(4)))), 0x80000327u);
  EXPECT_EQ(op.ask(msg('A', ctl(16))).kind(), 74);

  // 'V' needs rights; flags 0 or an unknown id do nothing.
  EXPECT_EQ(st(alice.ask(msg('V', be(dave) + be(1)))), 0x8000034fu);
  EXPECT_EQ(op.ask(msg('V', be(dave) + be(0))).kind(), 97);
  EXPECT_EQ(op.ask(msg('V', be(12345678) + be(1))).kind(), 97);

  // Disconnect the selected connection: it ends; the selection is then gone.
  EXPECT_EQ(op.ask(msg('A', ctl(32))).kind(), 74);
  char ch;
  EXPECT_LE(recv(d, &ch, 1, 0), 0);
  EXPECT_TRUE(c.waitfor("Disconnect user request for RLL user DAVE")) << c.out();
  for (int i = 0; i < 3000 && users(op).size() != 2; ++i) usleep(10000);
  EXPECT_EQ(st(op.ask(msg('@', be(0)))), 0x800003a0u);

  // 'V' cancels a connection by its thread id.
  uint32_t athr = 0;
  for (const user_t &u : users(op)) {
    if (u.user == "ALICE   ") athr = u.thr;
  }
  EXPECT_EQ(op.ask(msg('V', be(athr) + be(1))).kind(), 97);
  EXPECT_LE(recv(a, &ch, 1, 0), 0);
  EXPECT_TRUE(c.waitfor("Cancel user request for ALICE")) << c.out();
  close(a);
  close(b);
  close(d);
}

}  // namespace
