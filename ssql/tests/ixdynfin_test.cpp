// The statistics step of an append to a dynamically shared table, on real tables: a hybrid index appended
// to, flushed and published gets its key range, row count and distinct values from its key tree into the
// index record (which a second open of the table reads) with a clean component state; handles without a
// hybrid key tree and failing record writes answer as they must and leave the record as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../ix/tests/ixupd_test.h"
#include "daidx.h"
#include "damdf.h"
#include "dasetstate.h"
#include "ixdynfin.h"
#include "ixhyupd.h"
#include "xciflush.h"

namespace {

const int32_t kAmount[1] = {3};
// AMOUNT of the first rows: seven values; of the appended rows: the row number, so the range grows.
double first_val(int64_t r) { return static_cast<double>(r % 7); }
double later_val(int64_t r) { return r <= 30 ? first_val(r) : static_cast<double>(r); }

hs_rc_t failing_write(da_fd_t *, const void *, int32_t, int64_t *) { return hs_rc(0x80000229); }

class IxDynFinish : public ixupdtest::IxTable {
 protected:
  void TearDown() override {
    if (h != nullptr) {
      ix_stat_t st;
      EXPECT_EQ(h->IXFINISH(h, fid->hdr->rows, &st), 0);
    }
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    IxTable::TearDown();
  }
  // Table "t" of 30 rows with a finished index "ix" on AMOUNT of the create flags, statistics C and D set
  // in its record; reopened for update, 10 rows appended and their keys added, flushed and published.
  void appended(uint32_t flags) {
    da_fid_t *f = create("t", 16);
    ASSERT_NE(f, nullptr);
    fill(f, 30, first_val);
    ix_upd_t *c = nullptr;
    ASSERT_EQ(ixcreat(f, &ix, flags, 1, kAmount, nullptr, nullptr, 64, &c), 0);
    std::vector<uint8_t> all = rows(1, 30, first_val);
    int32_t k = 30;
    ASSERT_EQ(c->IXADD(c, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(c->IXFINISH(c, 30, &st), 0);
    da_icbpub_t *pub = nullptr;
    ASSERT_EQ(daqueryicb(f, "ix", 2, &pub), 0);
    keylen = pub->keylen;
    da_keystatrec_t ks;
    ks.statA = 30;
    ks.statB = 7;
    ks.statC = 55;
    ks.statD = 9;
    ASSERT_EQ(dasetkeystat(f, "ix", 2, &ks), 0);
    ASSERT_EQ(darclos(f), 0);
    fid = open("t", 2);
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 64, &h), 0);
    fill(fid, 10, later_val);
    std::vector<uint8_t> more = rows(31, 10, later_val);
    k = 10;
    ASSERT_EQ(h->IXADD(h, more.data(), 31, &k), 0);
    ASSERT_EQ(h->IXFLUSH(h, flags & 0x260), 0);
    ASSERT_EQ(xciflush(h, fid->hdr->rows, nullptr), 0);
  }
  hs_keybld_t *keydesc() {
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), 0);
    return pub != nullptr ? pub->keybld : nullptr;
  }
  // The record of "ix" as the metadata file holds it (a second open in another process reads this).
  struct Rec {
    std::string low, high;
    int64_t a = 0, b = 0, c = 0;
    int32_t d = 0, state = -1;
  };
  Rec stored() {
    Rec r;
    da_icb_t *icb = dafndicb(fid->fcb, "ix", 2);
    EXPECT_NE(icb, nullptr);
    if (icb == nullptr) return r;
    da_idxrec_t rec;
    EXPECT_EQ(daidxrd(fid->fcb->mdf, icb->recoff, &rec), 0);
    r.low.assign(rec.ks.low.begin(), rec.ks.low.end());
    r.high.assign(rec.ks.high.begin(), rec.ks.high.end());
    r.a = rec.statA;
    r.b = rec.ks.statB;
    r.c = rec.ks.statC;
    r.d = rec.statD;
    r.state = rec.idxstate;
    return r;
  }
  da_fid_t *fid = nullptr;
  ix_upd_t *h = nullptr;
  int32_t keylen = 0;
};

// A hybrid index: the key tree's range and distinct values, the table's rows, C and D kept, state 0, all in
// the record a second open reads.
TEST_F(IxDynFinish, HybridIndexRecordGetsTheKeyTreesStatistics) {
  appended(IX_CR_MAIN | IX_CR_HYBRID);
  ASSERT_TRUE(h->ctx->hybrid);
  // A state left by an earlier failure is cleared by the step.
  ASSERT_EQ(dasetstate(h->ctx->mainfile, 1), 0);
  std::string lo(static_cast<size_t>(keylen), '\0'), hi(static_cast<size_t>(keylen), '\0');
  bt_stat_t st;
  st.low = lo.data();
  st.high = hi.data();
  ASSERT_EQ(ixdynfinish(h, 40, &st), 0);
  hs_keybld_t *kd = keydesc();
  ASSERT_NE(kd, nullptr);
  EXPECT_EQ(st.entries, 17);  // 0..6 and 31..40
  EXPECT_EQ(st.rows, 40);
  EXPECT_EQ(lo, key_of(kd, 0, false));
  EXPECT_EQ(hi, key_of(kd, 40, false));
  EXPECT_EQ(*h->ctx->mainfile->comp->state, 0);
  const Rec r = stored();
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.low, key_of(kd, 0, false));
  EXPECT_EQ(r.high, key_of(kd, 40, false));
  EXPECT_EQ(r.a, 40);
  EXPECT_EQ(r.b, 17);
  EXPECT_EQ(r.c, 55);
  EXPECT_EQ(r.d, 9);
  // The count only raises the rows: a larger one is taken, a smaller one leaves the record's.
  bt_stat_t again;
  again.low = lo.data();
  again.high = hi.data();
  again.rows = 45;
  ASSERT_EQ(ixdynfinish(h, 41, &again), 0);
  EXPECT_EQ(again.rows, 45);
  EXPECT_EQ(stored().a, 45);
  // The append goes on after the step: the next batch's keys reach the tree, and the finish counts them.
  fill(fid, 10, later_val);
  std::vector<uint8_t> more = rows(41, 10, later_val);
  int32_t k = 10;
  ASSERT_EQ(h->IXADD(h, more.data(), 41, &k), 0);
  ASSERT_EQ(h->IXFLUSH(h, 0x240), 0);
  bt_stat_t next;
  next.low = lo.data();
  next.high = hi.data();
  ASSERT_EQ(ixdynfinish(h, 50, &next), 0);
  EXPECT_EQ(next.entries, 27);
  EXPECT_EQ(hi, key_of(kd, 50, false));
  ix_stat_t fin;
  fin.bt.low = lo.data();
  fin.bt.high = hi.data();
  ASSERT_EQ(h->IXFINISH(h, 50, &fin), 0);
  h = nullptr;
  EXPECT_EQ(fin.bt.entries, 27);
  EXPECT_EQ(lo, key_of(kd, 0, false));
  EXPECT_EQ(hi, key_of(kd, 50, false));
}

// Handles without a hybrid key tree: 0x80000520 and nothing stored.
TEST_F(IxDynFinish, NoHybridKeyTreeIsRefused) {
  bt_stat_t st;
  EXPECT_EQ(ixdynfinish(nullptr, 1, &st), IXDYN_RC_NOOBJECT);
  appended(IX_CR_MAIN | IX_CR_BTREE);
  ASSERT_FALSE(h->ctx->hybrid);
  EXPECT_EQ(ixdynfinish(h, 40, &st), IXDYN_RC_NOOBJECT);
  const Rec r = stored();
  EXPECT_EQ(r.a, 30);
  EXPECT_EQ(r.b, 7);
}

// Record writes that fail: the first state write's status comes back as it is; once the state is clean in
// memory, a failed statistics write gives 0x80000520. The record on file stays as it was.
TEST_F(IxDynFinish, FailedRecordWrites) {
  appended(IX_CR_MAIN | IX_CR_HYBRID);
  std::string lo(static_cast<size_t>(keylen), '\0'), hi(static_cast<size_t>(keylen), '\0');
  bt_stat_t st;
  st.low = lo.data();
  st.high = hi.data();
  da_fd_t *mdf = fid->fcb->mdf;
  auto *real = mdf->ops.write;
  ASSERT_EQ(dasetstate(h->ctx->mainfile, 1), 0);
  mdf->ops.write = failing_write;
  EXPECT_EQ(ixdynfinish(h, 40, &st), DA_RC_STATEWRITE);
  mdf->ops.write = real;
  // The new state is kept in memory, not on file; the next call finds it stored and writes no state.
  EXPECT_EQ(stored().state, 1);
  EXPECT_EQ(stored().a, 30);
  mdf->ops.write = failing_write;
  EXPECT_EQ(ixdynfinish(h, 40, &st), IXDYN_RC_NOOBJECT);
  mdf->ops.write = real;
  EXPECT_EQ(stored().a, 30);
}

}  // namespace
