// Operator sessions: the token and its admission, "ACK", the framing of messages (lengths refused before
// reading, bodies in several segments, any tag), unknown commands, status replies and the operator log
// lines, against the data server program as a child; the three admission rules against the console
// running in the test process over real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hpadmit.h"
#include "hpgcb.h"
#include "hpdbase.h"
#include "hpop.h"
#include "hpoptest.h"
#include "hpsock.h"
#include "hptest.h"
#include "hptok.h"
#include "hsglobal.h"
#include "hsthread.h"

using hpoptest::Child;
using hpoptest::Level;
using hpoptest::msg;
using hpoptest::opclient;
using hpoptest::token;

namespace {

TEST(OperSession, TokenAdmissionAndFraming) {
  Level level;
  Child c(level, true);
  ASSERT_GT(c.oper, 0) << c.out();

  // A connection that closes before a whole token: no "ACK", no session, no log line.
  {
    opclient o(c.oper);
    hptest::writeall(o.s, "short", 5);
    shutdown(o.s, SHUT_WR);
    EXPECT_TRUE(o.ended());
  }
  // Bytes that are no token: no "ACK".
  {
    opclient o(c.oper);
    char junk[28];
    std::memset(junk, 'x', sizeof junk);
    hptest::writeall(o.s, junk, 28);
    EXPECT_NE(hptest::readn(o.s, 3), "ACK");
  }
  EXPECT_EQ(c.count("Operator connected"), 0) << c.out();

  // A valid token: "ACK" and the two log lines.
  {
    opclient o(c.oper);
    ASSERT_TRUE(o.login(token("OPER1   ", 1))) << c.out();
    EXPECT_TRUE(c.waitfor("OPID=OPER1   : Operator connected from IP address 127.0.0.1")) << c.out();
  }
  EXPECT_TRUE(c.waitfor("OPID=OPER1   : Operator disconnected")) << c.out();

  // Messages: the tag is not examined, a body may come in pieces, a status reply carries its severity.
  {
    opclient o(c.oper);
    ASSERT_TRUE(o.login(token("OPER2   ", 1)));
    hpoptest::reply_t r = o.ask(msg('T', "", "XXXX"));
    EXPECT_EQ(r.kind(), 95);  // the end record of an empty list
    EXPECT_EQ(r.status(), 773);
    EXPECT_EQ(r.severity(), 1);
    // '@' release without holding operator mode, its body in four segments.
    std::string m = msg('@', hpoptest::be(0));
    for (char ch : m.substr(0, 14)) hptest::writeall(o.s, &ch, 1);
    hptest::writeall(o.s, m.data() + 14, m.size() - 14);
    r = o.read();
    EXPECT_EQ(r.kind(), 16);
    EXPECT_EQ(r.length(), static_cast<int32_t>(24 + r.text().size() + 1));
    EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000352u);
    EXPECT_EQ(r.severity(), 2);
    EXPECT_EQ(hptest::be32(r.raw, 20), r.text().size() + 1);
    // A command of the record-level proxy on a per-user server.
    r = o.ask(msg('V', hpoptest::be(1) + hpoptest::be(1)));
    EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x8000037au);
  }

  // Lengths that cannot be a message, or do not fit the buffer, end the session before the body is read;
  // unknown commands end it too.
  struct Case {
    const char *name;
    std::string bytes;
    const char *line;
  } cases[] = {
      {"total 11", msg('T', "", "METH", 11), "Partial operator message received"},
      {"total 5000", msg('T', std::string(4988, 'z'), "METH", 5000), "Partial operator message received"},
      {"negative total", msg('T', "", "METH", -1), "Partial operator message received"},
      {"body shorter than announced", msg('@', "ab", "METH", 20), "Partial operator message received"},
      {"'-'", msg('-'), "Unknown operator command: ID=45"},
      {"'B'", msg('B'), "Unknown operator command: ID=66"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int before = c.count(k.line);
    opclient o(c.oper);
    ASSERT_TRUE(o.login(token("OPER3   ", 1)));
    o.send(k.bytes);
    if (std::string(k.name) == "body shorter than announced") shutdown(o.s, SHUT_WR);
    EXPECT_TRUE(o.ended());
    EXPECT_TRUE(c.waitfor(k.line, before + 1)) << c.out();
  }
  // The server still serves its client.
  c.request(124);
  EXPECT_NE(c.answer().find("Operation (124)"), std::string::npos);
}

// The console in this process: a listener on a loopback port over a connection block of a client whose
// token and address rule (b) knows; the supervisor's side of "cs_base" answers queries for rule (c).
struct Console {
  HPDGCB *gcb = nullptr;
  int clientpeer = -1;
  int port = 0;
  int ctl = -1;
  hp_usertok_t clienttok{}, supervised{};
  Console() {
    EXPECT_EQ(hsgblinit(), 0);
    EXPECT_EQ(hpgcblistinit(), 0);
    if (hp_operkey == nullptr) {
      EXPECT_EQ(hskeycreate(&hp_operkey, hpopclean), 0);
    }
    hpgcblist.mode = HP_MODE_USER;
    gcb = hpgcbnew();
    EXPECT_EQ(hpgcbinit(gcb), 0);
    std::memcpy(gcb->tag, "HPGC", 4);
    gcb->owner = gcb;
    clienttok = token("CLIENT  ", 1);
    supervised = token("SUPER   ", 1);
    std::memcpy(gcb->token, clienttok.b, 28);
    std::memcpy(gcb->user, "CLIENT  ", 9);
    hsmutexinit(&gcb->opermutex, nullptr, "hpoper");
    gcb->operpiperd = gcb->operpipewr = -1;
    int lp = 0;
    int l = hptest::listener("127.0.0.1", &lp);
    clientpeer = hptest::connect_to(lp);
    gcb->sock = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
    hpgcblink(gcb);
    hpgcblist.first = gcb;  // as the start-up names its first block: the sessions' owner
    gcb->opersock = hptest::listener("127.0.0.1", &port);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ctl = sv[1];
    EXPECT_EQ(hpadmstart(sv[0]), 0);
    hs_thread_t *t = nullptr;
    EXPECT_EQ(hsthrcreate(nullptr, nullptr, hpdoper, gcb, HS_THR_DETACHED, &t), 0);
  }
};

// The supervisor's side: answers each query, yes only for the supervised token from 127.0.0.1.
void supervise(int ctl, const hp_usertok_t *yes, std::atomic<int> *queries) {
  for (;;) {
    hp_ctlrec_t q;
    std::string raw = hptest::readn(ctl, sizeof q);
    if (raw.size() != sizeof q) return;
    std::memcpy(&q, raw.data(), sizeof q);
    ++*queries;
    hp_ctlrec_t a{};
    a.kind = HP_CTL_ANSWER;
    a.seq = q.seq;
    uint8_t local[4];
    inet_pton(AF_INET, "127.0.0.1", local);
    int32_t ok = std::memcmp(q.body + 4, yes->b, 28) == 0 && std::memcmp(q.addr, local, 4) == 0 ? 1 : 0;
    std::memcpy(a.body, &ok, 4);
    hptest::writeall(ctl, &a, sizeof a);
  }
}

// Consoles ending at the moment a per-user server's only connection ends: each session's clean-up looks
// for that connection (one of them holds operator mode there) while the connection's teardown frees it. The
// server still ends with status 0, the end of its last connection, in every round.
TEST(OperSession, SessionsEndingWithTheConnectionLeaveItsExitStatus) {
  constexpr int kRounds = 4, kSessions = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Level level;
    Child c(level, true);
    ASSERT_GT(c.oper, 0) << c.out();
    std::vector<std::unique_ptr<opclient>> consoles;
    for (int i = 0; i < kSessions; ++i) {
      consoles.push_back(std::make_unique<opclient>(c.oper));
      ASSERT_TRUE(consoles.back()->login(token("OPER    ", 1))) << c.out();
    }
    ASSERT_EQ(consoles.front()->ask(msg('@', hpoptest::be(1))).kind(), 73) << c.out();
    // The sessions end one after another across the connection's teardown.
    close(c.clnt);
    c.clnt = -1;
    for (auto &o : consoles) {
      o->close_now();
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    EXPECT_EQ(c.wait(), 0) << c.out();
  }
}

TEST(OperSession, TokenAdmittedOnlyByTheThreeRules) {
  static Console *con = nullptr;
  if (con == nullptr) {
    // The console lives for the rest of the test program (its listener never ends).
    hp_usertok_t sup = token("SUPER   ", 1);
    static hp_usertok_t supstatic = sup;
    con = new Console;
    static std::atomic<int> q{0};
    int ctl = con->ctl;
    std::thread(supervise, ctl, &supstatic, &q).detach();
  }
  struct Case {
    const char *name;
    bool ownaccount;  // (a): this process's sockets count as the supervisor's
    hp_usertok_t tok;
    bool admitted;
  } cases[] = {
      {"(a) a local socket of the server's account", true, token("ANYONE  ", 1), true},
      {"(b) the token of the client this process serves, from its address", false, con->clienttok, true},
      {"(c) the supervisor's word", false, con->supervised, true},
      {"none of them", false, token("ANYONE  ", 1), false},
      {"a class-0 token of nobody", false, token("ANYONE  ", 0), false},
  };
  uid_t own = geteuid();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    __atomic_store_n(&hp_opaccount, k.ownaccount ? own : own + 1, __ATOMIC_RELEASE);
    opclient o(con->port);
    hptest::writeall(o.s, k.tok.b, 28);
    std::string ack = hptest::readn(o.s, 3);
    EXPECT_EQ(ack == "ACK", k.admitted);
    if (k.admitted) {
      // An admitted session answers 'T'.
      hpoptest::reply_t r = o.ask(msg('T'));
      EXPECT_EQ(r.kind(), 95);
    } else {
      EXPECT_TRUE(o.ended());
    }
  }
  __atomic_store_n(&hp_opaccount, own, __ATOMIC_RELEASE);
}

}  // namespace
