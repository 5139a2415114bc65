// Row changes under record-level locking, on a real table with a real unique index and the process lock
// manager: a row the client has not locked is refused, and an append by row -1 gives up the client's whole
// lock set and leaves exactly the new row locked, as a second open table of another connection finds.
#include <algorithm>
#include <memory>
#include <vector>

#include "hpappend_test.h"
#include "hpgcb.h"
#include "hpixh.h"
#include "hplmt.h"
#include "hpobs.h"
#include "hpoeupd.h"
#include "ixfile.h"
#include "rltest.h"

namespace {

using hpapp::AppTest;
using hpapp::kRowLen;

class LockedChange : public AppTest {
 protected:
  void SetUp() override {
    rltest::start();
    if (HasFatalFailure()) return;
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    da_fid_t *fid = create("T", 16);
    ASSERT_NE(fid, nullptr);
    append(fid, 5);
    std::vector<uint8_t> rows(5 * kRowLen);
    for (int64_t i = 0; i < 5; ++i) hpapp::make_row(rows.data() + i * kRowLen, i + 1, 0);
    ix_upd_t *u = nullptr;
    const da_idxname_t n = idxname("BYID");
    const int32_t col = 1;
    ASSERT_EQ(ixcreat(fid, &n, IX_CR_UNIQUE | IX_CR_GLOBAL, 1, &col, nullptr, nullptr, 8, &u), 0);
    int32_t k = 5;
    ASSERT_EQ(u->IXADD(u, rows.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(u->IXFINISH(u, 5, &st), 0);
    // The record says which rows the index covers, as a writer's close stores it.
    da_keystatrec_t ks;
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    ASSERT_EQ(DASETKEYSTAT(fid, n.name, n.len, &ks), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
    libh.lib = lib;
    ASSERT_NE(fid = open("T", 2), nullptr);
    t = opentable(fid, 0x8000, 0x1001);  // waits for a held row: only this open locks here
    ASSERT_EQ(t->lmt.plm != nullptr, true);
  }
  void TearDown() override {
    for (hp_yoehdl_t *x : handles) {
      hpcllmt(x);
      if (x->reader != nullptr) {
        (void)hprdclose(x->reader);
        hsmemfre(x->reader);
      }
      EXPECT_EQ(hpfrixs(x, 0), 0);
      if (x->table != nullptr) {
        EXPECT_EQ(DACLOSE(static_cast<da_fid_t *>(x->table)), 0);
      }
      hsmemfre(x);
    }
    for (HPDGCB *g : gcbs) hpgcbfree(g);
    AppTest::TearDown();
  }
  // An open table of T for the connection of client thread `thread`, with its lock member table.
  hp_yoehdl_t *opentable(da_fid_t *fid, uint32_t option, uintptr_t thread) {
    HPDGCB *g = hpgcbnew();
    std::memcpy(g->user, "ALICE   ", 8);
    g->clthread = reinterpret_cast<hs_thread_t *>(thread);
    gcbs.push_back(g);
    hp_yoehdl_t *x = handle(fid, "T");
    x->gcb = g;
    x->lib = &libh;
    x->openflags = option | HP_OE_UPDATE;
    x->blkfactor = 10;
    EXPECT_EQ(hpoplmt(x), 0);
    handles.push_back(x);
    return x;
  }
  static std::vector<uint8_t> row(int64_t id) {
    std::vector<uint8_t> r(kRowLen);
    hpapp::make_row(r.data(), id, 1);
    return r;
  }
  hp_yhehdl_t libh{};
  hp_yoehdl_t *t = nullptr;
  std::vector<hp_yoehdl_t *> handles;
  std::vector<HPDGCB *> gcbs;
};

TEST_F(LockedChange, AnAppendLeavesOnlyTheNewRowLocked) {
  ASSERT_EQ(t->lmt.lock(t, 2), 0);
  ASSERT_EQ(t->lmt.lock(t, 4), 0);
  int32_t count = 0;
  // A row the client does not hold is refused before anything is read or changed.
  EXPECT_EQ(UpdateIndexes(t, 3, row(33).data(), &count), HP_RC_ROWUNLOCKED);
  EXPECT_EQ(UpdateIndexes(t, 4, row(44).data(), &count), 0);
  ASSERT_EQ(UpdateIndexes(t, -1, row(100).data(), &count), 0);
  auto *fid = static_cast<da_fid_t *>(t->table);
  ASSERT_EQ(fid->hdr->rows, 6);
  for (int64_t r = 1; r <= 6; ++r) EXPECT_EQ(t->lmt.query(t, r), r == 6 ? 1 : 0) << "row " << r;
  EXPECT_EQ(t->lmt.count, 1);
  EXPECT_EQ(t->lmt.lastadded, 6);
  // Another connection's open of the table (skipping held rows) gets the released rows, not the new one.
  da_fid_t *f2 = open("T", 2);
  ASSERT_NE(f2, nullptr);
  hp_yoehdl_t *other = opentable(f2, 0x10000, 0x2002);
  EXPECT_EQ(other->lmt.lock(other, 2), 0);
  EXPECT_EQ(other->lmt.lock(other, 4), 0);
  EXPECT_NE(other->lmt.lock(other, 6), 0);
  EXPECT_EQ(other->lmt.query(other, 6), 0);
  // The new row is the client's to change.
  EXPECT_EQ(UpdateIndexes(t, 6, row(101).data(), &count), 0);
  EXPECT_EQ(UpdateIndexes(t, 2, row(22).data(), &count), HP_RC_ROWUNLOCKED) << "row 2 went with the lock set";
  // A second append gives up the first one's lock and is the row remembered; a set unlock forgets it.
  ASSERT_EQ(UpdateIndexes(t, -1, row(102).data(), &count), 0);
  EXPECT_EQ(t->lmt.lastadded, 7);
  EXPECT_EQ(t->lmt.query(t, 6), 0);
  EXPECT_EQ(t->lmt.query(t, 7), 1);
  ASSERT_EQ(t->lmt.unlockset(t), 0);
  EXPECT_EQ(t->lmt.lastadded, 0);
}

}  // namespace
