// Operator listings and per-user operator state against the console running in this process: connection
// blocks with libraries and open tables made here, an operator client over TCP to 127.0.0.1; records of
// '(' ')' '*' '+' and 'T', an operator that stops reading while connections end and begin, one wake-up byte
// for a halt, the debug dumps of a halted server's handles, and on the record-level proxy the report and
// release of a record lock another connection holds in a real library.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "dafidops.h"
#include "daidx.h"
#include "daio.h"
#include "daiom.h"
#include "daliom.h"
#include "hpaccess.h"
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
#include "hplkmsg.h"
#include "rllwrap.h"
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

// A per-user server frees its first block when that connection's client ends, while the process goes on
// serving its other connections (or is about to exit): every command a session sends for the owning
// connection then answers that the connection is gone instead of reading the freed block, the session's end
// leaves it alone, and the listener, which keeps its own listen socket, still admits sessions.
TEST(OperListing, CommandsForAFreedOwningConnectionAnswerThatItIsGone) {
  Server s;
  HPDGCB *other = s.conn("OTHER   ", 7);
  library(other, "WORK    ");
  opclient o(s.port);
  ASSERT_TRUE(o.login(token("OPER    ", 1)));
  ASSERT_EQ(o.ask(msg('@', be(1))).kind(), 73);
  ASSERT_EQ(o.ask(msg('A', ctl(1))).kind(), 74);
  char buf[8];
  EXPECT_EQ(recv(s.piperd, buf, sizeof buf, 0), 1);
  hslock(&s.first->opermutex);
  s.first->halted = 1;
  s.first->operreq = 0;
  hsunlock(&s.first->opermutex);
  EXPECT_EQ(o.ask(msg('A', ctl(8, 0, 0, 0, "xstr gcb"))).kind(), 74);

  // The client ends: its block leaves the list and is freed.
  hpgcbfree(s.first);
  s.first = nullptr;
  const std::string gone[] = {
      msg('@', be(0)),  msg('@', be(1)),  msg('A', ctl(1)), msg('A', ctl(4, 1, -1)),
      msg('A', ctl(8, 0, 0, 0, "xlib *")), msg('A', ctl(8, 0, 0, 0, "xstr gcb")), msg('A', ctl(16)), msg('A', ctl(32)),
  };
  for (const std::string &m : gone) {
    SCOPED_TRACE(hptest::le32(m, 0));
    EXPECT_EQ(static_cast<uint32_t>(o.ask(m).status()), 0x800003a0u);
  }
  opclient late(s.port);
  ASSERT_TRUE(late.login(token("OPER    ", 1)));
  EXPECT_EQ(static_cast<uint32_t>(late.ask(msg('@', be(1))).status()), 0x800003a0u);
  // The listings of the other connection still answer.
  std::vector<reply_t> users = listing(late, msg('T'), 2);
  EXPECT_EQ(users[0].kind(), 95);
  EXPECT_EQ(users[0].raw.substr(24, 8), "OTHER   ");
  EXPECT_EQ(users[1].status(), 773);
  // The sessions' ends (one of them held operator mode on the freed block) leave the other connection alone.
  o.close_now();
  late.close_now();
  opclient third(s.port);
  ASSERT_TRUE(third.login(token("OPER    ", 1)));
  EXPECT_EQ(listing(third, msg('T'), 2)[0].raw.substr(24, 8), "OTHER   ");
  hslock(&other->opermutex);
  EXPECT_EQ(other->opmode, nullptr);
  hsunlock(&other->opermutex);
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


// The console's unlock checks an operator without rights against the library's ACL while the library's
// connection keeps using its ACL store on its own thread (a store is one thread's at a time): the console
// reads the same ACL tables through a store of its own, and the ACL decides (read granted to every user,
// control not), as it does for the connection.
TEST(OperListing, ProxyUnlockChecksTheAclBesideTheConnectionsOwnUse) {
  rltest::start();
  std::string dir = hpstest::scratch("opunlockacl");
  hpdom::mktable(dir, "MEM", false, "ALICE");
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *dl = nullptr;
  ASSERT_GE(daoplib(&lp, &dl), 0);
  const hp_usertok_t alice = token("ALICE   ", 0), bob = token("BOB     ", 0);
  acl_handle *acl = nullptr;
  ASSERT_EQ(acopnlib(&acl, dl, &alice, 0), 0);
  char key[200];
  acpkres("MEM", 3, "DATA    ", key);
  ASSERT_EQ(acrsapd(acl, &alice, &alice, 1, key, 0x1, 0x1), 0);  // every user and the group may read

  Server s(HP_MODE_RLS);
  HPDGCB *a = s.conn("ALICE   ", 201);
  hp_yhehdl_t *la = library(a, "WORK    ");
  int32_t libid = 0;
  hslock(&a->libmutex);
  la->lib = dl;
  la->acl = acl;
  la->tag = HP_TAG_YHE;
  EXPECT_EQ(hsidtadd(a->ids, la, &libid), 0);
  hsunlock(&a->libmutex);
  int32_t mask = 0;
  EXPECT_GE(hpaccess(la, &bob, &alice, HP_MT_TABLE, key, &mask), 0);
  ASSERT_EQ(mask & (HP_AM_READ | HP_AM_CONTROL), HP_AM_READ) << mask;

  // ALICE's connection checks through its store all along.
  std::atomic<bool> done{false};
  std::atomic<int> checks{0}, wrong{0};
  std::thread conn([&] {
    while (!done.load() || checks.load() < 100) {
      int32_t m = 0;
      (void)hpaccess(la, &bob, &alice, HP_MT_TABLE, key, &m);
      if ((m & (HP_AM_READ | HP_AM_CONTROL)) != HP_AM_READ) ++wrong;
      ++checks;
    }
  });
  opclient op(s.port);
  ASSERT_TRUE(op.login(token("BOB     ", 0)));
  for (int i = 0; i < 20; ++i) {
    reply_t r = op.ask(msg('U', urec("MEM", libid, 0, 5)));
    EXPECT_EQ(r.kind(), 96) << std::hex << r.status();
    EXPECT_EQ(static_cast<uint32_t>(op.ask(msg('U', urec("MEM", libid, 2, 5))).status()), 0x8000037du);
  }
  done = true;
  conn.join();
  EXPECT_EQ(wrong.load(), 0);
  hslock(&a->libmutex);
  la->acl = nullptr;
  hsunlock(&a->libmutex);
  EXPECT_EQ(acstop(acl), 0);
}

// A table of two numeric columns owned by `owner`, with an index on each column ("IX1", "IX2") when asked.
void mktable2(const std::string &dir, const char *name, const char *owner, int nidx) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = 1;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.labellen = 5;
  std::memcpy(r.label, "sales", 5);
  char o8[9] = "        ";
  std::memcpy(o8, owner, std::min<size_t>(std::strlen(owner), 8));
  hp_usertok_t tok = token(o8, 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v[2]{};
  v[0].name = "A";
  v[1].name = "B";
  for (int i = 0; i < 2; ++i) {
    v[i].namelen = 1;
    v[i].type = DA_VT_NUM;
    v[i].npos = 8 * i;
    v[i].nlng = v[i].nlng2 = 8;
    v[i].nvar0 = i + 1;
  }
  ASSERT_EQ(DADEFVARS(f, 2, v), 0);
  for (int i = 0; i < nidx; ++i) {
    const int32_t col[1] = {i + 1};
    const std::string ix = "IX" + std::to_string(i + 1);
    ASSERT_EQ(dacridx(f, ix.c_str(), 3, DA_IXF_IDX, 1, col), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// The size of the files of a ':'-joined text in kilobytes, rounded up.
uint32_t kbof(const std::string &text) {
  int64_t total = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(':', at);
    if (end == std::string::npos) end = text.size();
    struct stat st {};
    EXPECT_EQ(::stat(text.substr(at, end - at).c_str(), &st), 0) << text.substr(at, end - at);
    total += st.st_size;
    at = end + 1;
  }
  return static_cast<uint32_t>((total + 1023) / 1024);
}

// A length-prefixed text with its size after it: the text without its NUL, and the place after the size.
std::string textat(const std::string &raw, size_t *at, uint32_t *kb) {
  const uint32_t n = hptest::be32(raw, *at);
  std::string t = n > 0 ? raw.substr(*at + 4, n) : "";
  *at += 4 + n;
  *kb = hptest::be32(raw, *at);
  *at += 4;
  if (!t.empty()) {
    EXPECT_EQ(t.back(), '\0');
    t.pop_back();
  }
  return t;
}

TEST(OperListing, TheTextOfAComponentAndItsSizeInKilobytes) {
  hpstest::scratch("oppath");
  const std::string dir = std::filesystem::absolute("hps_oppath_" + std::to_string(getpid())).string();
  auto file = [&](const std::string &name, size_t size) {
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(size, 'x');
    return dir + "/" + name;
  };
  // A header block with the given partition names (as the directory of a component keeps them).
  auto block = [](const std::vector<std::string> &names) {
    std::vector<uint8_t> b(FIB_HDR + 8 * names.size());
    dale_put32(b.data() + FIB_NPART, static_cast<uint32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
      dale_put32(b.data() + FIB_HDR + 8 * i, static_cast<uint32_t>(names[i].size()));
      dale_put32(b.data() + FIB_HDR + 8 * i + 4, static_cast<uint32_t>(b.size()));
      b.insert(b.end(), names[i].begin(), names[i].end());
    }
    return b;
  };
  const std::string one = file("one", 1025), k1 = file("k1", 1024), b1 = file("b1", 1), none = dir + "/none";
  struct Case {
    const char *what;
    std::vector<std::string> parts;
    std::string text;
    int32_t kb;
  } cases[] = {
      {"a 1025-byte file", {one}, one, 2},
      {"1024 and 1 byte in two partitions", {k1, b1}, k1 + ":" + b1, 2},
      {"exactly one kilobyte", {k1}, k1, 1},
      {"a partition whose status cannot be read counts nothing", {b1, none}, b1 + ":" + none, 1},
      {"no partition", {}, "", 0},
  };
  da_fd_t fd;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    int32_t kb = -1;
    ASSERT_EQ(hpoppathtxt(&fd, block(c.parts), &text, &kb), 0);
    EXPECT_EQ(text, c.text + std::string(1, '\0'));
    EXPECT_EQ(kb, c.kb);
  }
  // A directory entry pointing past the block is refused, not read.
  std::vector<uint8_t> bad = block({one});
  dale_put32(bad.data() + FIB_HDR, 5000);
  std::string text;
  int32_t kb = 0;
  EXPECT_NE(hpoppathtxt(&fd, bad, &text, &kb), 0);
}

TEST(OperListing, StoredTablesOpenTablesAndTheirIndexes) {
  datest::init();
  const std::string dir = hpstest::scratch("opstored");
  mktable2(dir, "SALES", "ALICE", 2);
  mktable2(dir, "COSTS", "ALICE", 0);
  mktable2(dir, "PLAN", "ALICE", 1);
  mktable2(dir, "BOBS", "BOB", 0);
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *dl = nullptr;
  ASSERT_GE(daoplib(&lp, &dl), 0);

  Server s;
  HPDGCB *a = s.conn("ALICE   ", 301);
  HPDGCB *c = s.conn("CAROL   ", 302);
  hp_yhehdl_t *la = library(a, "STORED  ");
  hp_yhehdl_t *lc = library(c, "EMPTYLIB");
  const std::string empty = hpstest::scratch("opstoredempty");
  da_libparm_t ep;
  ep.path = empty;
  da_lib_t *el = nullptr;
  ASSERT_GE(daoplib(&ep, &el), 0);
  hslock(&a->libmutex);
  la->lib = dl;
  hsunlock(&a->libmutex);
  hslock(&c->libmutex);
  lc->lib = el;
  hsunlock(&c->libmutex);

  opclient op(s.port), alice(s.port);
  ASSERT_TRUE(op.login(token("OPER    ", 1)));
  ASSERT_TRUE(alice.login(token("ALICE   ", 0)));

  // '.': ALICE's three tables (BOB's she may not use), counts 1, 2, 3, then 0 repeating the last.
  std::vector<reply_t> mem = listing(op, msg('.', "STORED  "), 4);
  std::vector<std::string> names;
  for (size_t i = 0; i < mem.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(mem[i].kind(), 49);
    EXPECT_EQ(mem[i].length(), 72);
    EXPECT_EQ(hptest::be32(mem[i].raw, 20), 0u);
    EXPECT_EQ(hptest::be32(mem[i].raw, 24), i < 3 ? i + 1 : 0u);
    EXPECT_EQ(mem[i].raw.substr(60, 8), "ALICE   ");
    EXPECT_EQ(hptest::be32(mem[i].raw, 68), 1u + 2 + 4 + 0x40);
    if (i < 3) names.push_back(mem[i].raw.substr(28, 32));
  }
  EXPECT_EQ(mem[3].raw.substr(28, 32), mem[2].raw.substr(28, 32));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string("COSTS") + std::string(27, ' '),
                                             std::string("PLAN") + std::string(28, ' '),
                                             std::string("SALES") + std::string(27, ' ')}));
  struct Refusal {
    const char *what;
    opclient *who;
    std::string m;
    uint32_t status;
  } refusals[] = {
      {"'.' on a library without tables", &op, msg('.', "EMPTYLIB"), 788},
      {"'.' on a libref nobody assigned", &op, msg('.', "NONE    "), 0x80000357u},
      {"'.' with a short body", &op, msg('.', "STOR"), 0x80000357u},
      {"'/' without read access for the operator", &op, msg('/', "STORED  " + std::string("SALES") + std::string(27, ' ')),
       0x8000031bu},
      {"'/' of a table that does not exist (0x80000225 on the wire)", &alice,
       msg('/', "STORED  NOSUCH" + std::string(26, ' ')), 2104},
      {"'/' with a short body", &alice, msg('/', "STORED  SALES"), 0x80000357u},
      {"',' of a table not open", &alice, msg(',', "STORED  SALES" + std::string(27, ' ')), 0x80000356u},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.what);
    reply_t x = r.who->ask(r.m);
    EXPECT_EQ(x.kind(), 16);
    EXPECT_EQ(static_cast<uint32_t>(x.status()), r.status) << std::hex << x.status();
  }

  // '/': SALES with its two indexes: kind 50, then two kind 44.
  std::vector<reply_t> ds = listing(alice, msg('/', "STORED  sales" + std::string(27, ' ')), 3);
  const reply_t &d = ds[0];
  ASSERT_EQ(d.kind(), 50) << std::hex << d.status();
  EXPECT_EQ(d.raw.substr(20, 32), "sales" + std::string(27, ' '));  // the name as requested
  EXPECT_EQ(hptest::be32(d.raw, 52), 0u);
  EXPECT_EQ(hptest::be32(d.raw, 56), 0u);  // no rows
  EXPECT_EQ(hptest::be32(d.raw, 60), 16u);
  EXPECT_EQ(d.raw.substr(64, 8), "DATA    ");
  EXPECT_EQ(d.raw.substr(72, 40), "sales" + std::string(35, ' '));
  EXPECT_EQ(d.raw.substr(112, 8), "ALICE   ");
  EXPECT_EQ(hptest::be32(d.raw, 120), 1u + 2 + 4 + 0x40);
  size_t at = 124;
  uint32_t metakb = 0, datakb = 0;
  const std::string meta = textat(d.raw, &at, &metakb);
  const std::string data = textat(d.raw, &at, &datakb);
  EXPECT_EQ(meta.rfind(dir + "/", 0), 0u) << meta;
  EXPECT_EQ(metakb, kbof(meta));
  if (!data.empty()) {
    EXPECT_EQ(datakb, kbof(data));
  }
  EXPECT_EQ(hptest::be32(d.raw, at), 2u);
  EXPECT_EQ(at + 4, static_cast<size_t>(d.length()));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const reply_t &x = ds[1 + static_cast<size_t>(i)];
    ASSERT_EQ(x.kind(), 44);
    EXPECT_EQ(x.raw.substr(20, 32), "IX" + std::to_string(i + 1) + std::string(29, ' '));
    size_t p = 52;
    uint32_t ikb = 0, hkb = 0;
    const std::string itext = textat(x.raw, &p, &ikb);
    (void)textat(x.raw, &p, &hkb);
    EXPECT_FALSE(itext.empty());
    EXPECT_EQ(ikb, kbof(itext));
    const uint32_t n = hptest::be32(x.raw, p);
    p += 4 + n;
    EXPECT_EQ(hptest::be32(x.raw, p), n);
    p += 4 + n + 8;  // the second text and the distinct count
    EXPECT_EQ(hptest::be32(x.raw, p), 1u);  // one key column
    EXPECT_NE(hptest::be32(x.raw, p + 4) & 0x40u, 0u);  // a B-tree index
    EXPECT_EQ(hptest::be32(x.raw, p + 8), 48u);
    EXPECT_EQ(x.raw.substr(p + 12, 32), std::string(i == 0 ? "A" : "B") + std::string(31, ' '));
    EXPECT_EQ(p + 12 + 48, static_cast<size_t>(x.length()));
  }
  // A table without indexes: the description alone (the next reply is the following request's).
  reply_t costs = alice.ask(msg('/', "STORED  COSTS" + std::string(27, ' ')));
  ASSERT_EQ(costs.kind(), 50);
  EXPECT_EQ(hptest::be32(costs.raw, costs.length() - 4), 0u);

  // ',': an open table of the connection, with its one index.
  da_openreq_t req;
  req.namelen = 4;
  std::memcpy(req.name, "PLAN", 4);
  std::memcpy(req.memtype, "DATA    ", 8);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(dl, &req, nullptr, &fid), 0);
  hp_yoehdl_t *t = table(la, "PLAN");
  t->table = fid;
  t->blksize = 4096;
  t->blkfactor = 256;
  t->dataport = 7777;
  t->datasock = -1;
  hp_usertok_t owner = token("ALICE   ", 0);
  std::memcpy(t->owner, owner.b, 28);
  std::vector<reply_t> on = listing(op, msg(',', "STORED  plan" + std::string(28, ' ')), 2);
  ASSERT_EQ(on[0].kind(), 43) << std::hex << on[0].status();
  EXPECT_EQ(on[0].raw.substr(20, 32), "PLAN" + std::string(28, ' '));
  EXPECT_EQ(hptest::be32(on[0].raw, 60), 16u);
  EXPECT_EQ(hptest::be32(on[0].raw, 64), 4096u);
  EXPECT_EQ(hptest::be32(on[0].raw, 68), 256u);
  EXPECT_EQ(hptest::be32(on[0].raw, 72), 7777u);
  EXPECT_EQ(hptest::be32(on[0].raw, 76), 0xFFFFFFFFu);
  EXPECT_EQ(on[0].raw.substr(128, 8), "ALICE   ");
  at = 140;
  EXPECT_FALSE(textat(on[0].raw, &at, &metakb).empty());
  (void)textat(on[0].raw, &at, &datakb);
  EXPECT_EQ(hptest::be32(on[0].raw, at), 1u);
  EXPECT_EQ(hptest::be32(on[0].raw, at + 4), 5u);  // the thread-state word
  EXPECT_EQ(on[1].kind(), 44);
  EXPECT_EQ(on[1].raw.substr(20, 3), "IX1");
  hslock(&la->tablock);
  la->tables = nullptr;
  hsunlock(&la->tablock);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// The console's description of a member that another owner of the proxy holds exclusively through the
// shared library: the console's read lock is refused naming the holder, the text of the refusal made once
// the walk over the connections has let their list go (made under it, it would take the list's mutex a
// second time and hang the console); after the holder lets go the description comes.
TEST(OperListing, ProxyDescribesAMemberAnotherOwnerHoldsOnceItLetsGo) {
  rltest::start();
  ASSERT_EQ(rlinit(nullptr), 0);
  const std::string dir = hpstest::scratch("opdsheld");
  mktable2(dir, "SALES", "ALICE", 0);
  da_libparm_t lp;
  lp.path = dir;
  rl_shrlib_t *shr = nullptr;
  ASSERT_GE(rllibopen(&lp, &shr), 0);
  Server s(HP_MODE_RLS);
  HPDGCB *a = s.conn("ALICE   ", 401);
  hp_yhehdl_t *la = library(a, "STORED  ");
  hslock(&a->libmutex);
  la->lib = shr;
  hsunlock(&a->libmutex);
  struct {
    uint16_t len = 5;
    char text[32] = {'S', 'A', 'L', 'E', 'S'};
  } name;
  void *held = nullptr;
  int holder = 0;
  ASSERT_EQ(rllkmem(shr, &name, "DATA    ", 0, 4, 7, 0, &held, &holder, nullptr), 0);

  opclient alice(s.port);
  ASSERT_TRUE(alice.login(token("ALICE   ", 0)));
  ASSERT_EQ(alice.ask(msg('b', be(0) + be(8) + "ALICE   " + be(401))).kind(), 111);
  const std::string ds = msg('/', "STORED  SALES" + std::string(27, ' '));
  const reply_t r = alice.ask(ds);
  EXPECT_EQ(r.kind(), 16);
  EXPECT_EQ(r.status(), hpwirestat(HP_RC_LKHELD)) << std::hex << r.status();
  EXPECT_NE(r.raw.find(") connection ID "), std::string::npos) << r.raw.substr(20);
  EXPECT_EQ(rlunlkmem(shr, held, 4, 7), 0);
  const std::vector<reply_t> d = listing(alice, ds, 1);
  EXPECT_EQ(d[0].kind(), 50) << std::hex << d[0].status();
  hslock(&a->libmutex);
  la->lib = nullptr;
  hsunlock(&a->libmutex);
  EXPECT_EQ(rllibclose(shr), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
