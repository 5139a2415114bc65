// The fault hook of the update operations and the publish of an index's B-tree state, on real tables: rules
// that do and do not parse, the chosen calls of one index failing while another index's calls are not
// counted, a failed finish that leaves no handle behind, and a publish whose keys a second open of the
// table reads.
#include <gtest/gtest.h>

#include "dafidops.h"
#include "ixfault.h"
#include "ixupd_test.h"
#include "xciflush.h"

namespace {

using ixupdtest::Entry;
const int32_t kAmount[1] = {3};
double val(int64_t r) { return static_cast<double>(r % 7); }

hs_keybld_t *keydesc_of(da_fid_t *f) {
  da_icbpub_t *p = nullptr;
  EXPECT_EQ(DAQUERYICB(f, "ix", 2, &p), 0);
  return p != nullptr ? p->keybld : nullptr;
}

class IxFault : public ixupdtest::IxTable {
 protected:
  void TearDown() override {
    ixfaultarm(nullptr);
    IxTable::TearDown();
  }
  // Table `name` with `n` rows and a finished index "ix" (global B-tree and segmented main part) on AMOUNT,
  // reopened for update with the index open for appending.
  ix_upd_t *indexed(const char *name, int64_t n, da_fid_t **fid) {
    da_fid_t *f = create(name, 16);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return nullptr;
    fill(f, n, val);
    ix_upd_t *h = nullptr;
    EXPECT_EQ(ixcreat(f, &ix, 0x170, 1, kAmount, nullptr, nullptr, 64, &h), 0);
    std::vector<uint8_t> all = rows(1, n, val);
    int32_t k = static_cast<int32_t>(n);
    EXPECT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
    ix_stat_t st;
    EXPECT_EQ(h->IXFINISH(h, n, &st), 0);
    EXPECT_EQ(darclos(f), 0);
    *fid = open(name, 2);
    if (*fid == nullptr) return nullptr;
    h = nullptr;
    EXPECT_EQ(ixappnd(*fid, &ix, 0, nullptr, 64, &h), 0);
    return h;
  }
};

TEST_F(IxFault, RulesParseOrArmNothing) {
  struct Case {
    const char *spec;
    bool ok;
  };
  const Case cases[] = {
      {"IXUPDATE:3", true},
      {"IXUPDATE@ix:1,2=0x80000514", true},
      {"IXADD:1=-2147482860;IXFLUSH:2=1286", true},
      {"", true},
      {"IXUPDATE", false},
      {":3", false},
      {"IXUPDATE:0", false},
      {"IXUPDATE:x", false},
      {"IXUPDATE@:1", false},
      {"IXUPDATE:1=zz", false},
      {"IXUPDATE:1,", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.spec);
    EXPECT_EQ(ixfaultarm(c.spec), c.ok ? 0 : IX_RC_UNSUPP);
    if (!c.ok) {
      // A rule list that does not parse arms nothing: no call fails.
      hs_rc_t rc = 0;
      EXPECT_FALSE(ixfaultchk("IXUPDATE", "ix", 2, &rc));
      EXPECT_EQ(ixfaultcalls("IXUPDATE"), -1);
    }
  }
}

TEST_F(IxFault, TheChosenCallsOfOneIndexFail) {
  da_fid_t *fid = nullptr;
  ix_upd_t *h = indexed("t", 20, &fid);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ixfaultarm("IXUPDATE@IX:2,4=0x80000514;IXUPDATE@other:1"), 0);
  std::vector<uint8_t> a = rows(1, 1, val), b = rows(1, 1, [](int64_t) { return 99.0; });
  // Calls 1, 3 and 5 change the key; 2 and 4 fail without touching the index, so the change they asked for
  // is asked again by the next call.
  struct Step {
    bool forth;
    hs_rc_t rc;
  };
  const Step steps[5] = {{true, 0}, {false, hs_rc(0x80000514)}, {false, 0}, {true, hs_rc(0x80000514)}, {true, 0}};
  for (int i = 0; i < 5; ++i) {
    const Step &s = steps[i];
    EXPECT_EQ(h->IXUPDATE(h, s.forth ? a.data() : b.data(), s.forth ? b.data() : a.data(), 1), s.rc) << "call " << i + 1;
  }
  EXPECT_EQ(ixfaultcalls("IXUPDATE"), 5);
  EXPECT_EQ(ixfaultarm(nullptr), 0);
  // The failed calls changed nothing: row 1 holds the key 99 of the last successful change.
  EXPECT_EQ(h->IXFLUSH(h, 0x60), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 20, &st), 0);
  ASSERT_EQ(darclos(fid), 0);
  da_fid_t *r = open("t", 0);
  ASSERT_NE(r, nullptr);
  std::vector<Entry> got = dump(r, true);
  std::vector<Entry> expect = brute(keydesc_of(r), 20, [](int64_t row) { return row == 1 ? 99.0 : val(row); });
  EXPECT_EQ(got, expect);
  EXPECT_EQ(darclos(r), 0);
}

TEST_F(IxFault, AFailedFinishAbortsTheHandle) {
  da_fid_t *fid = nullptr;
  ix_upd_t *h = indexed("t", 10, &fid);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ixfaultarm("IXFINISH:1=0x80000525"), 0);
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, 10, &st), IX_RC_WRITE);
  EXPECT_EQ(st.status, IX_RC_WRITE);
  // The handle is gone (a sanitizer build sees a leak otherwise) and the files say "being appended to".
  EXPECT_EQ(state_of(fid, true), IX_STATE_BUILD);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(IxFault, APublishedStateIsReadByAnotherOpen) {
  da_fid_t *fid = nullptr;
  ix_upd_t *h = indexed("t", 30, &fid);
  ASSERT_NE(h, nullptr);
  fill(fid, 10, val);
  std::vector<uint8_t> more = rows(31, 10, val);
  int32_t k = 10;
  ASSERT_EQ(h->IXADD(h, more.data(), 31, &k), 0);
  ASSERT_EQ(h->IXFLUSH(h, 0x60), 0);
  ix_btstate_t state;
  ASSERT_EQ(xciflush(h, 40, &state), 0);
  EXPECT_EQ(state.rows, 40);
  EXPECT_GE(state.keys, 1);
  EXPECT_GT(state.pages, 0);
  // A second open of the table, made after the publish, reads every key through the global tree.
  da_fid_t *r = open("t", 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(dump(r, true), brute(keydesc_of(r), 40, val));
  EXPECT_EQ(darclos(r), 0);
  // The hook fails a chosen publish.
  ASSERT_EQ(ixfaultarm("IXDYNFLUSH:1=0x80000525"), 0);
  EXPECT_EQ(xciflush(h, 40, nullptr), IX_RC_WRITE);
  EXPECT_EQ(xciflush(h, 40, nullptr), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 40, &st), 0);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
