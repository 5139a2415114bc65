// The lock member table of an open table: the list's capacity, a record locked twice, the skip policy's
// holder identity, the query of this open table against another of the same connection, and the close
// that releases every listed record to a waiting connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "hpgcb.h"
#include "hphdl.h"
#include "hplmt.h"
#include "rltest.h"

namespace {

// Drives the record lock calls of open tables directly, against a real library in a temporary
// directory. Each test makes one or two connections, opens tables on them with a chosen lock
// option and block factor, then calls lock, unlock and query through the table's own lmt and
// checks both the return codes and the list fields. All tables share one library handle and point
// to it and to their connection, so teardown closes the lock tables first, then frees the
// connections, then the library.
class Lmt : public ::testing::Test {
 protected:
  void SetUp() override {
    rltest::start();
    // A fatal assertion inside start() ends only that function, so it has to be tested for here.
    if (HasFatalFailure()) return;
    da_libparm_t lp;
    lp.path = tmp.path;
    ASSERT_EQ(daoplib(&lp, &store), 0);
    libh.lib = store;
  }
  void TearDown() override {
    for (auto &t : tables) hpcllmt(t.get());
    for (HPDGCB *g : gcbs) hpgcbfree(g);
    // Teardown also runs after a failed set-up, when the library may not have been opened.
    if (store != nullptr) {
      EXPECT_EQ(dafrlib(store), 0);
    }
  }
  HPDGCB *connection(const char *user, const char *osuser, uintptr_t thread) {
    HPDGCB *g = hpgcbnew();
    // Copies exactly 8 bytes, so user names must be blank-padded to 8; the OS user may have
    // another length and is cut at 8.
    std::memcpy(g->user, user, 8);
    std::memcpy(g->osuser, osuser, std::min<size_t>(std::strlen(osuser), 8));  // the block is zero-filled
    g->clthread = reinterpret_cast<hs_thread_t *>(thread);
    gcbs.push_back(g);
    return g;
  }
  // An open table of member MEM with the given lock option and block factor, with its lock member table.
  hp_yoehdl_t *table(HPDGCB *g, uint32_t option, int32_t blkfactor, hs_rc_t expect = 0) {
    // Each table has its own heap block because its address is stored as the lock manager's user
    // word and must not change when the vector grows.
    tables.push_back(std::make_unique<hp_yoehdl_t>());
    hp_yoehdl_t *t = tables.back().get();
    t->gcb = g;
    t->lib = &libh;
    t->namelen = 3;
    std::memcpy(t->name, "MEM", 3);
    std::memcpy(t->memtype, "DATA    ", 8);
    t->openflags = option;
    t->blkfactor = blkfactor;
    EXPECT_EQ(hpoplmt(t), expect);
    return t;
  }
  rltest::TmpDir tmp;
  da_lib_t *store = nullptr;
  hp_yhehdl_t libh{};
  std::vector<std::unique_ptr<hp_yoehdl_t>> tables;
  std::vector<HPDGCB *> gcbs;
};

TEST_F(Lmt, ListCapacityIsTheBlockFactorPlusOne) {
  HPDGCB *g = connection("ALICE   ", "alice", 0x1001);
  hp_yoehdl_t *t = table(g, 0x8000, 0);
  EXPECT_EQ(t->lmt.cap, 1);
  EXPECT_EQ(t->lmt.lock(t, 4), 0);
  // Block factor 0 gives room for one entry, which record 4 has taken. The refused record 5 must
  // not stay locked in the manager either, hence the query and unlock below.
  EXPECT_EQ(t->lmt.lock(t, 5), HP_RC_LMTFULL);
  EXPECT_EQ(t->lmt.query(t, 5), 0);
  EXPECT_EQ(t->lmt.unlock(t, 5), HP_RC_NOTLOCKED);
  EXPECT_EQ(t->lmt.unlock(t, 4), 0);
  EXPECT_EQ(t->lmt.query(t, 4), 0);
}

TEST_F(Lmt, RecordLockedTwiceIsListedTwice) {
  HPDGCB *g = connection("ALICE   ", "alice", 0x1001);
  hp_yoehdl_t *t = table(g, 0x8000, 10);
  ASSERT_EQ(t->lmt.lock(t, 8), 0);
  ASSERT_EQ(t->lmt.lock(t, 8), 0);
  EXPECT_EQ(t->lmt.count, 2);
  ASSERT_EQ(t->lmt.unlock(t, 8), 0);
  EXPECT_EQ(t->lmt.count, 1);
  EXPECT_EQ(t->lmt.query(t, 8), 0);  // one unlock frees the manager's slot
  // A nonzero marker, to prove that unlockset resets the field as well as dropping the leftover
  // entry.
  t->lmt.lastadded = 77;
  ASSERT_EQ(t->lmt.unlockset(t), 0);
  EXPECT_EQ(t->lmt.count, 0);
  EXPECT_EQ(t->lmt.lastadded, 0);
}

TEST_F(Lmt, SkipPolicyKeepsTheHoldersIdentity) {
  HPDGCB *ga = connection("ALICE   ", "alice_os1", 0xA11CE);
  HPDGCB *gb = connection("BOB     ", "bob", 0xB0B);
  hp_yoehdl_t *a = table(ga, 0x8000, 10);
  hp_yoehdl_t *b = table(gb, 0x10000, 10);
  EXPECT_EQ(b->lmt.plm->ob.flags, PLM_SKIP);
  ASSERT_EQ(a->lmt.lock(a, 3), 0);
  // A skipped record returns at once and is not listed; the holder's identity goes to the skip
  // fields instead, with its thread value 0xA11CE as the connection.
  EXPECT_EQ(b->lmt.lock(b, 3), PLM_SKIPPED);
  EXPECT_EQ(b->lmt.count, 0);
  EXPECT_EQ(b->lmt.skiprec, 3);
  EXPECT_EQ(b->lmt.skipconn, 0xA11CE);
  EXPECT_EQ(std::string(b->lmt.skipuser, 8), "ALICE   ");
  EXPECT_EQ(std::string(b->lmt.skiposuser, 8), "alice_os");
  EXPECT_EQ(b->lmt.query(b, 3), 0);
  EXPECT_EQ(a->lmt.query(a, 3), 1);
}

TEST_F(Lmt, PolicyFromTheLockOption) {
  HPDGCB *g = connection("ALICE   ", "alice", 0x1001);
  // 0x60000 is 0x20000 and 0x40000 together: the skip bit wins, while 0x40000 alone gives
  // PLM_CONTWAIT.
  struct {
    uint32_t option, flag;
  } cases[] = {{0x8000, PLM_WAIT}, {0x10000, PLM_SKIP}, {0x20000, PLM_SKIP}, {0x60000, PLM_SKIP}, {0x40000, PLM_CONTWAIT}};
  for (auto &c : cases) {
    hp_yoehdl_t *t = table(g, c.option, 1);
    EXPECT_EQ(t->lmt.plm->ob.flags, c.flag) << c.option;
    EXPECT_EQ(t->lmt.plm->ob.userword, static_cast<int64_t>(reinterpret_cast<uintptr_t>(t)));
  }
  hp_yoehdl_t *cw = tables[4].get();
  // The status comes back although no table in this test holds record 1.
  EXPECT_EQ(cw->lmt.lock(cw, 1), PLM_RC_CONTWAIT);
}

TEST_F(Lmt, QueryIsPerOpenTable) {
  HPDGCB *g = connection("ALICE   ", "alice", 0x1001);
  hp_yoehdl_t *t1 = table(g, 0x8000, 10), *t2 = table(g, 0x8000, 10);
  ASSERT_EQ(t1->lmt.lock(t1, 12), 0);
  EXPECT_EQ(t1->lmt.query(t1, 12), 1);
  EXPECT_EQ(t2->lmt.query(t2, 12), 0);
}

TEST_F(Lmt, CloseReleasesToAWaitingConnection) {
  HPDGCB *ga = connection("ALICE   ", "alice", 0x1001);
  HPDGCB *gb = connection("BOB     ", "bob", 0x2002);
  hp_yoehdl_t *a = table(ga, 0x8000, 10), *b = table(gb, 0x8000, 10);
  ASSERT_EQ(a->lmt.lock(a, 20), 0);
  ASSERT_EQ(a->lmt.lock(a, 21), 0);
  // Starts at -1 so that a lock call that never finished cannot pass for success.
  std::atomic<hs_rc_t> got{-1};
  // The loop below waits until b is queued behind a; closing earlier could let b lock a free
  // record without ever waiting.
  rltest::Thread t([&] { got = b->lmt.lock(b, 21); });
  while (__atomic_load_n(&b->lmt.plm->waitfor, __ATOMIC_ACQUIRE) == nullptr) std::this_thread::yield();
  EXPECT_EQ(hpcllmt(a), 0);
  EXPECT_EQ(a->lmt.plm, nullptr);
  t.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(b->lmt.query(b, 21), 1);
  // Record 20 was released too, but b did not ask for it and must not receive it.
  EXPECT_EQ(b->lmt.query(b, 20), 0);
  EXPECT_EQ(hpcllmt(a), 0);  // a second close finds nothing
}

}  // namespace
