// Operator listings and per-user operator state against the console running in this process: connection
// blocks with libraries and open tables made here, an operator client over TCP to 127.0.0.1; records of
// '(' ')' '*' '+' and 'T', an operator that stops reading while connections end and begin, one wake-up byte
// for a halt, the debug dumps of a halted server's handles, and on the record-level proxy the report and
// release of a record lock another connection holds in a real library.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hpdbase.h"
#include "hpdomtest.h"
#include "hpmreq.h"
#include "hsidt.h"
#include "plmlib.h"
#include "rltest.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpop.h"
#include "hpoptest.h"
#include "hpsock.h"
#include "hptest.h"
#include "hptok.h"
#include "hsglobal.h"
#include "hsmempool.h"
#include "hsthread.h"

using hpoptest::be;
using hpoptest::ctl;
using hpoptest::msg;
using hpoptest::opclient;
using hpoptest::reply_t;
using hpoptest::token;

namespace {

template <class T>
T *zalloc() {
  auto *p = static_cast<T *>(hsmemget(sizeof(T)));
  std::memset(static_cast<void *>(p), 0, sizeof(T));
  return p;
}

HPDGCB *block(HPDGCB *owner, const char *user) {
  HPDGCB *g = hpgcbnew();
  EXPECT_EQ(hpgcbinit(g), 0);
  std::memcpy(g->tag, "HPGC", 4);
  g->owner = owner != nullptr ? owner : g;
  std::memcpy(g->user, user, 8);
  std::memcpy(g->osuser, "osuser", 6);
  hp_usertok_t t = token(user, 0);
  std::memcpy(g->token, t.b, 28);
  hsmutexinit(&g->opermutex, nullptr, "hpoper");
  g->operpiperd = g->operpipewr = -1;
  g->sock = -1;
  return g;
}

hp_yhehdl_t *library(HPDGCB *g, const char *libref) {
  auto *l = zalloc<hp_yhehdl_t>();
  std::memcpy(l->libref, libref, 8);
  l->gcb = g;
  hsmutexinit(&l->tablock, nullptr, "hptab");
  l->metapath = const_cast<char *>("/meta/one");
  l->metapathlen = 9;
  hslock(&g->libmutex);
  l->next = g->libs;
  g->libs = l;
  hsunlock(&g->libmutex);
  return l;
}

hp_yoehdl_t *table(hp_yhehdl_t *l, const char *name, bool front = false) {
  auto *t = zalloc<hp_yoehdl_t>();
  t->gcb = l->gcb;
  t->lib = l;
  t->namelen = static_cast<int32_t>(std::strlen(name));
  std::memset(t->name, ' ', 32);
  std::memcpy(t->name, name, static_cast<size_t>(t->namelen));
  std::memcpy(t->memtype, "DATA    ", 8);
  t->thrstate = 5;
  hslock(&l->tablock);
  // Appended, so the list keeps the order of the calls.
  hp_yoehdl_t **at = &l->tables;
  while (!front && *at != nullptr) at = &(*at)->next;
  t->next = *at;
  *at = t;
  hsunlock(&l->tablock);
  return t;
}

// The console of this test process: a per-user server's first block, its listener on a loopback port.
struct Server {
  HPDGCB *first = nullptr;
  int port = 0;
  int piperd = -1;
  explicit Server(int32_t mode = HP_MODE_USER) {
    EXPECT_EQ(hsgblinit(), 0);
    EXPECT_EQ(hpgcblistinit(), 0);
    if (hp_operkey == nullptr) {
      EXPECT_EQ(hskeycreate(&hp_operkey, hpopclean), 0);
    }
    hpgcblist.mode = mode;  // before the listener starts: its sessions read it
    first = block(nullptr, "FIRST   ");
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    piperd = sv[0];
    first->operpipewr = sv[1];
    hpgcblink(first);
    hpgcblist.first = first;
    first->opersock = hptest::listener("127.0.0.1", &port);
    hs_thread_t *t = nullptr;
    EXPECT_EQ(hsthrcreate(nullptr, nullptr, hpdoper, first, HS_THR_DETACHED, &t), 0);
  }
  // A further connection, its client thread id set before the block is linked (sessions read it under the
  // list mutex).
  HPDGCB *conn(const char *user, int64_t thrid = 0) {
    HPDGCB *g = block(first, user);
    g->async = 1;
    g->clthrid = thrid;
    hpgcblink(g);
    return g;
  }
};

// Sends a listing request and reads n records.
std::vector<reply_t> listing(opclient &o, const std::string &m, size_t n) {
  o.send(m);
  std::vector<reply_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(o.read());
  return v;
}

TEST(OperListing, LibrariesAndOpenTables) {
  Server s;
  HPDGCB *a1 = s.conn("ALICE   ", 101), *a2 = s.conn("ALICE   ", 102);
  HPDGCB *b = s.conn("BOB     ", 103);
  hp_yhehdl_t *w1 = library(a1, "WORK    ");
  library(a1, "DATA    ");
  hp_yhehdl_t *w2 = library(a2, "WORK    ");
  hp_yhehdl_t *bw = library(b, "WORK    ");
  table(w1, "T1");
  table(w1, "T2");
  table(w2, "t1");  // the same name as T1 without regard to case
  table(bw, "T3");

  opclient o(s.port);
  ASSERT_TRUE(o.login(token("OPER    ", 1)));

  // '(' for a user without connection: one empty record.
  reply_t r = o.ask(msg('(', "NOBODY  "));
  EXPECT_EQ(r.kind(), 39);
  EXPECT_EQ(r.length(), 52);
  EXPECT_EQ(r.raw, std::string(r.raw.substr(0, 20)) + std::string(32, '\0'));
  // '(' for ALICE: WORK once although both her connections assigned it, then DATA.
  std::vector<reply_t> libs = listing(o, msg('(', "ALICE   "), 2);
  ASSERT_EQ(libs.size(), 2u);
  std::vector<std::string> refs;
  for (size_t i = 0; i < libs.size(); ++i) {
    EXPECT_EQ(libs[i].kind(), 39);
    EXPECT_EQ(hptest::be32(libs[i].raw, 20), 2u);
    EXPECT_EQ(hptest::be32(libs[i].raw, 24), i + 1);
    EXPECT_EQ(hptest::be32(libs[i].raw, 28), 0u);                   // no storage library: empty path
    EXPECT_EQ(libs[i].raw.substr(32, 8), "        ");               // no owner
    EXPECT_EQ(hptest::be32(libs[i].raw, 40), 1u + 2 + 4 + 0x40);    // every right
    refs.push_back(libs[i].raw.substr(44, 8));
  }
  EXPECT_EQ(refs, (std::vector<std::string>{"DATA    ", "WORK    "}));

  // ')': the first connection's library of that libref; an unknown libref.
  r = o.ask(msg(')', "WORK    "));
  EXPECT_EQ(r.kind(), 39);
  EXPECT_EQ(r.length(), 9 + 72);
  EXPECT_EQ(hptest::be32(r.raw, 28), 9u);
  EXPECT_EQ(r.raw.substr(32, 9), "/meta/one");
  EXPECT_EQ(static_cast<uint32_t>(o.ask(msg(')', "NONE    ")).status()), 0x80000357u);

  // '*': every open table with the total; '+': distinct names of a libref.
  std::vector<reply_t> all = listing(o, msg('*'), 4);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].kind(), 41);
    EXPECT_EQ(all[i].length(), 84);
    EXPECT_EQ(hptest::be32(all[i].raw, 20), 4u);
    EXPECT_EQ(hptest::be32(all[i].raw, 24), i + 1);
    EXPECT_EQ(hptest::be32(all[i].raw, 80), 5u);
  }
  EXPECT_EQ(all[0].raw.substr(28, 10), "WORK    T1");
  EXPECT_EQ(all[3].raw.substr(36, 2), "T3");
  std::vector<reply_t> some = listing(o, msg('+', "WORK    "), 3);
  std::vector<std::string> names;
  for (const reply_t &x : some) {
    EXPECT_EQ(x.kind(), 42);
    EXPECT_EQ(hptest::be32(x.raw, 20), 3u);
    names.push_back(x.raw.substr(28, 2));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"T1", "T2", "T3"}));
  r = o.ask(msg('+', "NONE    "));
  EXPECT_EQ(r.length(), 76);
  EXPECT_EQ(hptest::be32(r.raw, 20), 0u);

  // 'T' on a per-user server: ALICE once, BOB, never the first connection; without rights only her own.
  o.send(msg('T'));
  std::vector<std::string> users;
  for (reply_t x = o.read(); x.length() == 40; x = o.read()) users.push_back(x.raw.substr(24, 8));
  EXPECT_EQ(users, (std::vector<std::string>{"ALICE   ", "BOB     "}));
  opclient alice(s.port);
  ASSERT_TRUE(alice.login(token("ALICE   ", 0)));
  alice.send(msg('T'));
  reply_t x = alice.read();
  EXPECT_EQ(x.raw.substr(24, 8), "ALICE   ");
  EXPECT_EQ(hptest::be32(x.raw, 20), 101u);
  EXPECT_EQ(x.raw.substr(32, 8), "osuser  ");
  EXPECT_EQ(alice.read().length(), 20);
}

TEST(OperListing, AnOperatorThatStopsReadingHoldsUpNoConnection) {
  Server s;
  HPDGCB *g = s.conn("CAROL   ");
  hp_yhehdl_t *l = library(g, "BIG     ");
  // More records than the socket buffers of both ends hold (84 bytes each).
  const int count = 80000;
  for (int i = 0; i < count; ++i) table(l, ("T" + std::to_string(i)).c_str(), true);

  opclient o(s.port);
  ASSERT_TRUE(o.login(token("OPER    ", 1)));
  o.send(msg('*'));
  EXPECT_EQ(o.read().kind(), 41);  // the listing has begun; the operator reads no further for now

  // Meanwhile a connection ends and a new one is accepted: both need the connection-list mutex.
  std::thread client([&] {
    HPDGCB *gone = s.conn("DAVE    ");
    hslock(&hpgcblist.mutex);
    gone->prev->next = gone->next;
    gone->next->prev = gone->prev;
    --hpgcblist.live;
    hsunlock(&hpgcblist.mutex);
    s.conn("ERIN    ");
  });
  client.join();
  int n = 1;
  for (reply_t r = o.read(); r.kind() == 41; r = o.read()) {
    if (++n == count) break;
  }
  EXPECT_EQ(n, count);
}

TEST(OperListing, HaltWakesOnceAndDebugDumpsTheHandles) {
  Server s;
  hp_yhehdl_t *l = library(s.first, "WORK    ");
  table(l, "ORDERS");
  table(l, "ITEMS");
  opclient o(s.port);
  ASSERT_TRUE(o.login(token("OPER    ", 1)));
  ASSERT_EQ(o.ask(msg('@', be(1))).kind(), 73);
  // Nobody takes the halt here: the second is refused as pending, and one byte was written.
  EXPECT_EQ(o.ask(msg('A', ctl(1))).kind(), 74);
  EXPECT_EQ(static_cast<uint32_t>(o.ask(msg('A', ctl(1))).status()), 0x80000338u);
  char buf[8];
  EXPECT_EQ(recv(s.piperd, buf, sizeof buf, MSG_DONTWAIT), 1);
  EXPECT_EQ(static_cast<uint32_t>(o.ask(msg('A', ctl(8, 0, 0, 0, "xlib *"))).status()), 0x8000032fu);
  // The client thread's part: it takes the halt.
  hslock(&s.first->opermutex);
  s.first->halted = 1;
  s.first->operreq = 0;
  hsunlock(&s.first->opermutex);

  struct Case {
    const char *text;
    uint32_t status;  // 0: the kind-74 reply
  } cases[] = {
      {"xlib *", 0},
      {"xlib work", 0},
      {"xlib other", 0x8000032du},
      {"xlib", 0x8000032eu},
      {"xdat WORK", 0x8000032eu},
      {"xdat WORK.*", 0},
      {"XD work.orders", 0},
      {"xdat work.nosuch", 0x8000032du},
      {"xutl WORK.*.*", 0x8000032du},  // no utility files
      {"xutl WORK.A", 0x8000032eu},
      {"xstr gcb", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.text);
    reply_t r = o.ask(msg('A', ctl(8, 0, 0, 0, k.text)));
    if (k.status == 0) {
      EXPECT_EQ(r.kind(), 74) << std::hex << r.status();
    } else {
      EXPECT_EQ(static_cast<uint32_t>(r.status()), k.status);
    }
  }
  // A text length beyond the body reads only the body.
  std::string body = ctl(8).substr(0, 16) + be(5000) + "xstr";
  EXPECT_EQ(o.ask(msg('A', body)).kind(), 74);

  // Release is refused while halted; the session's end resumes the server with one more byte.
  EXPECT_EQ(static_cast<uint32_t>(o.ask(msg('@', be(0))).status()), 0x8000035cu);
  o.close_now();
  EXPECT_EQ(recv(s.piperd, buf, sizeof buf, 0), 1);
  hslock(&s.first->opermutex);
  EXPECT_EQ(s.first->operreq, 2);
  EXPECT_EQ(s.first->opmode, nullptr);
  hsunlock(&s.first->opermutex);
}

// A record lock of an open table, as the lock member table of a record-lock open holds it: the handle's
// user word is the open table.
plm_handle_t *lockhandle(da_lib_t *lib, hp_yoehdl_t *t, uint32_t flags) {
  plm_openblk_t ob{};
  ob.lib = lib;
  ob.namelen = 3;
  std::memcpy(ob.name, "MEM", 3);
  std::memcpy(ob.type, "DATA    ", 8);
  ob.flags = flags;
  ob.userword = static_cast<int64_t>(reinterpret_cast<uintptr_t>(t));
  ob.connid = static_cast<int32_t>(t->gcb->clthrid);
  std::memcpy(ob.user, t->gcb->user, 8);
  plm_handle_t *h = nullptr;
  EXPECT_EQ(plmopen(&ob, &h), 0);
  return h;
}

std::string urec(const std::string &member, int32_t libid, int32_t flags, int64_t rec) {
  std::string name = member + std::string(32 - member.size(), ' ');
  return be(static_cast<uint32_t>(libid)) + name + be(static_cast<uint32_t>(flags)) +
         be(static_cast<uint32_t>(static_cast<uint64_t>(rec) >> 32)) + be(static_cast<uint32_t>(rec));
}

TEST(OperListing, ProxyReportsAndReleasesARecordLock) {
  rltest::start();
  std::string dir = hpstest::scratch("opunlock");
  hpdom::mktable(dir, "MEM", false, "ALICE");
  hpdom::mktable(dir, "IDLE", false, "ALICE");
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *dl = nullptr;
  ASSERT_GE(daoplib(&lp, &dl), 0);

  Server s(HP_MODE_RLS);
  HPDGCB *a = s.conn("ALICE   ", 201);
  HPDGCB *b = s.conn("BOB     ", 202);
  hp_yhehdl_t *la = library(a, "WORK    ");
  hp_yoehdl_t *ta = table(la, "MEM");
  hp_yhehdl_t *lb = library(b, "WORK    ");
  int32_t libid = 0, tabid = 0;
  // What the assign and the open do, under the lock the sessions read them under.
  hslock(&a->libmutex);
  la->lib = dl;
  la->tag = HP_TAG_YHE;
  EXPECT_EQ(hsidtadd(a->ids, la, &libid), 0);
  EXPECT_EQ(hsidtadd(a->ids, ta, &tabid), 0);  // an ID that names no library
  hsunlock(&a->libmutex);
  hslock(&b->libmutex);
  lb->lib = dl;
  hsunlock(&b->libmutex);
  hp_yoehdl_t *tb = table(lb, "MEM");

  plm_handle_t *ha = lockhandle(dl, ta, PLM_FAIL);
  plm_handle_t *hb = lockhandle(dl, tb, PLM_WAIT);
  plm_answer_t ans{};
  ASSERT_EQ(plmlock(ha, 5, 1, &ans), 0);
  // BOB's connection waits for the record ALICE's holds.
  std::thread waiter([&] {
    plm_answer_t w{};
    EXPECT_EQ(plmlock(hb, 5, 1, &w), 0);
  });

  opclient op(s.port), alice(s.port), bob(s.port);
  ASSERT_TRUE(op.login(token("OPER    ", 1)));
  ASSERT_TRUE(alice.login(token("ALICE   ", 0)));
  ASSERT_TRUE(bob.login(token("BOB     ", 0)));
  struct Case {
    const char *name;
    opclient *who;
    std::string body;
    uint32_t status;     // 0: a 'U' record
    uint32_t thread;     // of the record
    const char *holder;  // of the record
  } cases[] = {
      {"report", &op, urec("MEM", libid, 0, 5), 0, 201, "ALICE   "},
      {"a record nobody holds", &op, urec("MEM", libid, 0, 6), 0, 0, "        "},
      {"a member without lock table", &op, urec("IDLE", libid, 0, 5), 0, 0, "        "},
      {"the owner reports without rights", &alice, urec("MEM", libid, 0, 5), 0, 201, "ALICE   "},
      {"no read access", &bob, urec("MEM", libid, 0, 5), 0x8000031bu, 0, nullptr},
      {"no control access", &bob, urec("MEM", libid, 2, 5), 0x8000037du, 0, nullptr},
      {"no such member", &op, urec("NOSUCH", libid, 0, 5), 0x80000310u, 0, nullptr},
      {"an ID of an open table", &op, urec("MEM", tabid, 0, 5), 0x80000357u, 0, nullptr},
      {"an ID nobody has", &op, urec("MEM", 999, 0, 5), 0x80000357u, 0, nullptr},
      {"a short body", &op, urec("MEM", libid, 0, 5).substr(0, 40), 0x80000357u, 0, nullptr},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    reply_t r = k.who->ask(msg('U', k.body));
    if (k.status != 0) {
      EXPECT_EQ(static_cast<uint32_t>(r.status()), k.status) << std::hex << r.status();
      continue;
    }
    ASSERT_EQ(r.kind(), 96) << std::hex << r.status();
    EXPECT_EQ(r.length(), 40);
    EXPECT_EQ(hptest::be32(r.raw, 20), k.thread);
    EXPECT_EQ(r.raw.substr(24, 8), k.holder);
  }
  // Release: the waiting connection gets the record.
  reply_t r = op.ask(msg('U', urec("MEM", libid, 2, 5)));
  EXPECT_EQ(r.kind(), 96);
  EXPECT_EQ(hptest::be32(r.raw, 20), 201u);
  waiter.join();
  r = op.ask(msg('U', urec("MEM", libid, 0, 5)));
  EXPECT_EQ(hptest::be32(r.raw, 20), 202u);
  EXPECT_EQ(r.raw.substr(24, 8), "BOB     ");
  EXPECT_EQ(plmclose(hb), 0);
  EXPECT_EQ(plmclose(ha), 0);
}

}  // namespace
