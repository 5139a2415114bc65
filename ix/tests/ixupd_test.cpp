// B-tree indexes built, appended to and changed through the update handle on real tables: every way of
// loading (row adds, adds at given rows, sorted loads) read back equal to the keys of the rows; the component
// operations' row counting, duplicate checks and deletes; a main component that fails after the global one
// took a key; key changes that leave both components as they were when one fails; finish, flush and abort
// statuses and file states.
#include "ixupd_test.h"

#include "../../hs/tests/testopts.h"

namespace {

using ixupdtest::Entry;
using ixupdtest::kRowLen;

constexpr int64_t S = 100;
const int32_t kAmount[1] = {3};

double repeated(int64_t r) { return static_cast<double>((r * 37) % 11); }

class IxUpd : public ixupdtest::IxTable {
 protected:
  // A table of n rows with AMOUNT val(row) and an index "ix" on AMOUNT made with `flags`.
  da_fid_t *table(int64_t n, const std::function<double(int64_t)> &val = repeated, const char *name = "t") {
    da_fid_t *fid = create(name, S);
    EXPECT_NE(fid, nullptr);
    if (fid != nullptr && n > 0) fill(fid, n, val);
    return fid;
  }
  hs_keybld_t *keydesc(da_fid_t *fid) {
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), 0);
    return pub != nullptr ? pub->keybld : nullptr;
  }
  // The sorted-load entries of rows 1..n: key, big-endian row, in key order.
  std::vector<uint8_t> sorted_entries(hs_keybld_t *kd, int64_t n, const std::function<double(int64_t)> &val) {
    std::vector<uint8_t> rowsbuf = rows(1, n, val);
    const auto L = static_cast<size_t>(kd->reclen);
    std::vector<uint8_t> e(static_cast<size_t>(n) * L);
    for (int64_t i = 0; i < n; ++i) {
      int64_t idx = 0;
      int miss = 0;
      EXPECT_EQ(kd->build(kd, rowsbuf.data() + i * kRowLen, i + 1, e.data() + i * L, &idx, &miss), 0);
    }
    std::vector<size_t> order(static_cast<size_t>(n));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::memcmp(e.data() + a * L, e.data() + b * L, L) < 0;
    });
    std::vector<uint8_t> out(e.size());
    for (size_t i = 0; i < order.size(); ++i) std::memcpy(out.data() + i * L, e.data() + order[i] * L, L);
    return out;
  }
};

// ---- loading ---------------------------------------------------------------------------------------------

TEST_F(IxUpd, EveryLoadReadsBackAsTheKeysOfTheRows) {
  enum How { kAdd, kAddRan, kAddSorted, kBtAddSorted };
  struct Case {
    const char *what;
    uint32_t flags;
    How how;
    int32_t batch;
    int32_t ncols = 1;  // 2: the key is CODE and AMOUNT (12 bytes)
  } cases[] = {
      {"segmented and global on two columns, row adds", 0x170, kAdd, 100, 2},
      {"segmented and global, row adds", 0x170, kAdd, 64},
      {"segmented, one row per add", 0x50, kAdd, 1},
      {"segmented and global, adds at given rows", 0x170, kAddRan, 50},
      {"global, sorted load", 0x120, kAddSorted, 10},
      {"unique global, sorted load", 0x121, kAddSorted, 10},
      // The segmented component takes sorted entries in row order only: keys that rise with the rows.
      {"segmented, sorted load of rising keys", 0x50, kBtAddSorted, 100},
  };
  const int64_t n = 1234;
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "t" + std::to_string(no++);
    // Keys repeat except for the unique index, whose keys are the row numbers.
    const bool unique = (c.flags & 1) != 0;
    auto val = unique ? std::function<double(int64_t)>([](int64_t r) { return 5000.0 - r; })
               : c.how == kBtAddSorted ? std::function<double(int64_t)>([](int64_t r) { return r / 3.0; })
                                       : std::function<double(int64_t)>(repeated);
    da_fid_t *fid = table(n, val, name.c_str());
    ASSERT_NE(fid, nullptr);
    ix_upd_t *h = nullptr;
    const int32_t two[2] = {2, 3};
    ASSERT_EQ(ixcreat(fid, &ix, c.flags, c.ncols, c.ncols == 2 ? two : kAmount, nullptr, nullptr, c.batch, &h), 0);
    hs_keybld_t *kd = keydesc(fid);
    if (c.how == kBtAddSorted) {
      std::vector<uint8_t> e = sorted_entries(kd, n, val);
      for (int64_t at = 0; at < n; at += c.batch) {
        int32_t k = static_cast<int32_t>(std::min<int64_t>(c.batch, n - at));
        const int32_t want = k;
        ASSERT_EQ(h->btaddsrt(h, e.data() + at * kd->reclen, kd->reclen, 0, &k), 0);
        ASSERT_EQ(k, want);
      }
    } else if (c.how == kAddSorted) {
      std::vector<uint8_t> e = sorted_entries(kd, n, val);
      ix_addsrt_t p{h, unique ? 1 : 0, nullptr};
      for (int64_t at = 0; at < n; at += c.batch) {
        const auto k = static_cast<int32_t>(std::min<int64_t>(c.batch, n - at));
        ASSERT_EQ(h->IXADDSRT(&p, e.data() + at * kd->reclen, at + 1, k), 0);
      }
    } else {
      std::vector<uint8_t> all = rows(1, n, val);
      for (int64_t at = 0; at < n; at += c.batch) {
        int32_t k = static_cast<int32_t>(std::min<int64_t>(c.batch, n - at));
        const int32_t want = k;
        if (c.how == kAdd) {
          ASSERT_EQ(h->IXADD(h, all.data() + at * kRowLen, at + 1, &k), 0);
        } else {
          std::vector<int64_t> nums(static_cast<size_t>(k));
          for (int32_t i = 0; i < k; ++i) nums[static_cast<size_t>(i)] = at + 1 + i;
          ASSERT_EQ(h->addran(h, all.data() + at * kRowLen, nums.data(), &k), 0);
        }
        ASSERT_EQ(k, want);
      }
    }
    std::string lo(16, '\0'), hi(16, '\0');
    ix_stat_t st;
    st.bt.low = lo.data();
    st.bt.high = hi.data();
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    const std::vector<Entry> want = brute(kd, n, val);
    if (c.flags & 0x20) {
      EXPECT_EQ(st.bt.rows, n);
      if (c.ncols == 1) {
        EXPECT_EQ(st.bt.entries, unique ? n : 11);  // distinct key values
        EXPECT_EQ(lo.substr(0, 8), want.front().first);
        EXPECT_EQ(hi.substr(0, 8), want.back().first);
      }
      EXPECT_EQ(state_of(fid, true), IX_STATE_CLEAN);
      EXPECT_EQ(dump(fid, true), want);
    }
    if (c.flags & 0x40) {
      EXPECT_EQ(state_of(fid, false), IX_STATE_CLEAN);
      ix_prefix_t p;
      EXPECT_EQ(dump(fid, false, &p), want);
      EXPECT_EQ(p.kind, IX_KIND_BTREE);
      EXPECT_EQ(p.segsize, S);
      EXPECT_EQ(p.keylen, c.ncols == 2 ? 12u : 8u);
    }
    EXPECT_EQ(darclos(fid), 0);
  }
}

// Adds at given rows hand the global component key entries in row order, their keys in any order: a key
// that sorts below the next leaf's first key is not put at the end of the leaf the last one went to.
TEST_F(IxUpd, AddsAtGivenRowsInAnyKeyOrderKeepTheGlobalTreeInKeyOrder) {
  auto val = [](int64_t r) { return static_cast<double>((r * 7919) % 300); };
  const int64_t n = 2000;
  da_fid_t *fid = table(n, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x120, 1, kAmount, nullptr, nullptr, 100, &h), 0);
  std::vector<uint8_t> all = rows(1, n, val);
  for (int64_t at = 0; at < n; at += 100) {
    std::vector<int64_t> nums(100);
    for (int64_t i = 0; i < 100; ++i) nums[static_cast<size_t>(i)] = at + 1 + i;
    int32_t k = 100;
    ASSERT_EQ(h->addran(h, all.data() + at * kRowLen, nums.data(), &k), 0);
  }
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  const std::vector<Entry> want = brute(keydesc(fid), n, val);
  EXPECT_EQ(dump(fid, true), want);
  // Read in key order through the index, rows ascending within a key.
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, IX_OPEN_GLOBAL, 1, nullptr, &f), 0);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<Entry> got;
  std::vector<int64_t> r(500);
  std::vector<char> keys(500 * 8);
  for (int32_t k = 500; k > 0;) {
    k = 500;
    ASSERT_EQ(f->IXGGETPNT(f, nullptr, keys.data(), r.data(), &k), 0);
    for (int32_t i = 0; i < k; ++i) got.emplace_back(std::string(keys.data() + 8 * i, 8), r[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// Adds at given rows that pass over rows (a list of the rows to index): each key goes to the subtree of its
// own row's segment, the rows passed over counted without a key.
TEST_F(IxUpd, AddsAtGivenRowsWithGapsPutEachKeyInItsRowsSegment) {
  for (uint32_t flags : {0x50u, 0x170u}) {
    SCOPED_TRACE(::testing::Message() << "flags " << std::hex << flags);
    const std::string name = "g" + std::to_string(flags);
    const int64_t n = 450;
    da_fid_t *fid = table(n, repeated, name.c_str());
    ASSERT_NE(fid, nullptr);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, flags, 1, kAmount, nullptr, nullptr, 500, &h), 0);
    // Rows 101 to 250 and every third row are left out.
    auto listed = [](int64_t r) { return (r <= 100 || r > 250) && r % 3 != 0; };
    std::vector<int64_t> nums;
    std::vector<uint8_t> sel;
    for (int64_t r = 1; r <= n; ++r) {
      if (!listed(r)) continue;
      nums.push_back(r);
      const std::vector<uint8_t> one = rows(r, 1, repeated);
      sel.insert(sel.end(), one.begin(), one.end());
    }
    int32_t k = static_cast<int32_t>(nums.size());
    ASSERT_EQ(h->addran(h, sel.data(), nums.data(), &k), 0);
    EXPECT_EQ(k, static_cast<int32_t>(nums.size()));
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    std::vector<Entry> want;
    for (const Entry &e : brute(keydesc(fid), n, repeated))
      if (listed(e.second)) want.push_back(e);
    EXPECT_EQ(dump(fid, false), want);
    if (flags & 0x20) {
      EXPECT_EQ(dump(fid, true), want);
    }
    EXPECT_EQ(darclos(fid), 0);
  }
}

// An append to a global index whose entries carry row suffixes, by adds at given rows and by a sorted load:
// the tree is opened for update, where the entries are inserted, and each keeps its own row.
TEST_F(IxUpd, AppendsAtGivenRowsAndSortedKeepTheRowsOfAGlobalIndex) {
  enum How { kAddRan, kSorted };
  for (How how : {kAddRan, kSorted}) {
    SCOPED_TRACE(how == kAddRan ? "adds at given rows" : "sorted load");
    const std::string name = how == kAddRan ? "ar" : "so";
    da_fid_t *fid = table(10, repeated, name.c_str());
    ASSERT_NE(fid, nullptr);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, 0x120, 1, kAmount, nullptr, nullptr, 100, &h), 0);
    std::vector<uint8_t> all = rows(1, 15, repeated);
    int32_t k = 10;
    ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 10, &st), 0);
    fill(fid, 5, repeated);
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 100, &h), 0);
    hs_keybld_t *kd = keydesc(fid);
    if (how == kAddRan) {
      const int64_t nums[5] = {11, 12, 13, 14, 15};
      k = 5;
      ASSERT_EQ(h->addran(h, all.data() + 10 * kRowLen, nums, &k), 0);
    } else {
      std::vector<uint8_t> e = sorted_entries(kd, 15, repeated);
      // The entries of rows 11 to 15, in key order.
      std::vector<uint8_t> more;
      for (int64_t i = 0; i < 15; ++i) {
        const uint8_t *p = e.data() + i * kd->reclen;
        if (p[kd->keysum + 7] > 10) more.insert(more.end(), p, p + kd->reclen);
      }
      ix_addsrt_t ps{h, 0, nullptr};
      ASSERT_EQ(h->IXADDSRT(&ps, more.data(), 11, 5), 0);
    }
    ASSERT_EQ(h->IXFINISH(h, 15, &st), 0);
    EXPECT_EQ(dump(fid, true), brute(kd, 15, repeated));
    EXPECT_EQ(darclos(fid), 0);
  }
}

// A unique global index whose leaf keys carry row suffixes: a key that begins a leaf is found by the
// duplicate lookup, and a second row of it is refused, in the build and in an append.
TEST_F(IxUpd, AUniqueGlobalIndexFindsTheKeysThatBeginItsLeaves) {
  auto val = [](int64_t r) { return static_cast<double>((r * 7919) % 100003); };
  const int64_t n = 1500;
  da_fid_t *fid = table(n, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x121, 1, kAmount, nullptr, nullptr, 100, &h), 0);
  std::vector<uint8_t> all = rows(1, n, val);
  int32_t k = static_cast<int32_t>(n);
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  int64_t missed = 0;
  for (int64_t r = 1; r <= n; ++r) {
    int64_t other = 0;
    missed += h->dupcheck(h, all.data() + (r - 1) * kRowLen, n + 1, &other) != IX_RC_DUP || other != r;
  }
  EXPECT_EQ(missed, 0) << "keys the lookup of the build does not find";
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 100, &h), 0);
  missed = 0;
  for (int64_t r = 1; r <= n; ++r) {
    int64_t other = 0;
    missed += h->dupcheck(h, all.data() + (r - 1) * kRowLen, n + 1, &other) != IX_RC_DUP || other != r;
  }
  EXPECT_EQ(missed, 0) << "keys the lookup of an append does not find";
  // Every key again for a new row: each is refused.
  ix_comp_t &g = h->ctx->global;
  hs_keybld_t *kd = keydesc(fid);
  int64_t taken = 0;
  for (int64_t r = 1; r <= n; ++r) taken += g.add(g.obj, key_of(kd, val(r), false).data(), n + 1, 0) != IX_RC_DUP;
  EXPECT_EQ(taken, 0) << "duplicates taken";
  ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  EXPECT_EQ(dump(fid, true), brute(kd, n, val));
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(IxUpd, MissingKeysAreCountedButNotStoredWhenTheIndexLeavesThemOut) {
  auto val = [](int64_t r) { return r % 3 == 0 ? ixupdtest::missing_value() : static_cast<double>(r % 5); };
  const int64_t n = 350;
  da_fid_t *fid = table(n, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x172, 1, kAmount, nullptr, nullptr, 1000, &h), 0);
  std::vector<uint8_t> all = rows(1, n, val);
  int32_t k = static_cast<int32_t>(n);
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  EXPECT_EQ(st.bt.rows, n) << "rows without a key are counted";
  const std::vector<Entry> want = brute(keydesc(fid), n, val, true);
  EXPECT_EQ(want.size(), static_cast<size_t>(n - n / 3));
  EXPECT_EQ(dump(fid, true), want);
  EXPECT_EQ(dump(fid, false), want);
  EXPECT_EQ(darclos(fid), 0);
}

// ---- the B-tree component operations ---------------------------------------------------------------------

TEST_F(IxUpd, ComponentRowsGoForwardAndGapsAreCounted) {
  da_fid_t *fid = table(12);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x70, 1, kAmount, nullptr, nullptr, 10, &h), 0);
  ix_comp_t &m = h->ctx->main;
  ix_comp_t &g = h->ctx->global;
  hs_keybld_t *kd = keydesc(fid);
  const std::string k1 = key_of(kd, 1, false), k2 = key_of(kd, 2, false);
  for (ix_comp_t *c : {&m, &g}) {
    EXPECT_EQ(c->add(c->obj, k1.data(), 1, 0), 0);
    EXPECT_EQ(c->add(c->obj, k2.data(), 2, 0), 0);
    EXPECT_EQ(c->add(c->obj, k1.data(), 5, 0), 0) << "rows 3 and 4 are counted without keys";
    EXPECT_EQ(c->add(c->obj, k2.data(), 4, 0), IX_RC_ROWBACK);
    EXPECT_EQ(c->add(c->obj, nullptr, 6, 0), 0) << "a null key counts its row";
    EXPECT_EQ(c->add(c->obj, k2.data(), 10, 0), 0);
  }
  // The finish counts rows 11 and 12 of the table.
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 12, &st), 0);
  EXPECT_EQ(st.bt.rows, 12);
  EXPECT_EQ(st.bt.entries, 2);
  const std::vector<Entry> want = {{k1, 1}, {k1, 5}, {k2, 2}, {k2, 10}};
  EXPECT_EQ(dump(fid, true), want);
  EXPECT_EQ(dump(fid, false), want);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(IxUpd, UniqueGlobalRefusesASecondRowOfAKeyAndDeletesLowerTheKeyCount) {
  da_fid_t *fid = table(2);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x121, 1, kAmount, nullptr, nullptr, 10, &h), 0);
  ix_comp_t &g = h->ctx->global;
  hs_keybld_t *kd = keydesc(fid);
  const std::string a = key_of(kd, 1, false), b = key_of(kd, 2, false);
  EXPECT_EQ(g.add(g.obj, a.data(), 1, 0), 0);
  EXPECT_EQ(g.add(g.obj, a.data(), 2, 0), IX_RC_DUP);
  EXPECT_EQ(g.add(g.obj, b.data(), 2, 0), 0) << "the row may be added again";
  int64_t other = 0;
  EXPECT_EQ(g.lookup(g.obj, a.data(), 9, &other), IX_RC_DUP);
  EXPECT_EQ(other, 1);
  EXPECT_EQ(g.lookup(g.obj, a.data(), 1, &other), 0) << "the key of the row itself";
  EXPECT_EQ(g.lookup(g.obj, key_of(kd, 3, false).data(), 9, &other), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 2, &st), 0);
  EXPECT_EQ(st.bt.entries, 2);
  EXPECT_EQ(darclos(fid), 0);

  // Deletes through an append handle: a pair that is not there is an error when missing keys are indexed.
  da_fid_t *u = open("t", 2);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(ixappnd(u, &ix, 0, nullptr, 10, &h), 0);
  ix_comp_t &ga = h->ctx->global;
  EXPECT_EQ(ga.del(ga.obj, a.data(), 2), IX_RC_UNSUPP);
  EXPECT_EQ(ga.del(ga.obj, b.data(), 2), 0);
  ASSERT_EQ(h->IXFINISH(h, 2, &st), 0);
  EXPECT_EQ(st.bt.entries, 1) << "the last entry of a key value lowers the distinct count";
  EXPECT_EQ(dump(u, true), (std::vector<Entry>{{a, 1}}));
  EXPECT_EQ(darclos(u), 0);
}

TEST_F(IxUpd, DeletingOneOfSeveralEntriesKeepsTheKeyCount) {
  auto val = [](int64_t r) { return r % 3 == 0 ? ixupdtest::missing_value() : 4.0; };
  da_fid_t *fid = table(6, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x122, 1, kAmount, nullptr, nullptr, 10, &h), 0);
  std::vector<uint8_t> all = rows(1, 6, val);
  int32_t k = 6;
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 6, &st), 0);
  EXPECT_EQ(st.bt.entries, 1);
  EXPECT_EQ(darclos(fid), 0);
  da_fid_t *u = open("t", 2);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(ixappnd(u, &ix, 0, nullptr, 10, &h), 0);
  const std::string four = key_of(keydesc(u), 4, false);
  ix_comp_t &g = h->ctx->global;
  EXPECT_EQ(g.del(g.obj, four.data(), 3), 0) << "missing keys are not indexed: nothing to delete is no error";
  EXPECT_EQ(g.del(g.obj, four.data(), 2), 0);
  ASSERT_EQ(h->IXFINISH(h, 6, &st), 0);
  EXPECT_EQ(st.bt.entries, 1);
  EXPECT_EQ(dump(u, true), (std::vector<Entry>{{four, 1}, {four, 4}, {four, 5}}));
  EXPECT_EQ(darclos(u), 0);
}

// ---- the update handle -----------------------------------------------------------------------------------

// Fault hooks: a component operation that fails on its n-th call.
int g_calls = 0, g_failat = 0;
hs_rc_t (*g_realadd)(void *, const void *, int64_t, int32_t) = nullptr;
hs_rc_t (*g_realupd)(void *, const void *, const void *, int64_t) = nullptr;
hs_rc_t failing_add(void *o, const void *k, int64_t r, int32_t f) {
  return ++g_calls == g_failat ? IX_RC_BTPUT : g_realadd(o, k, r, f);
}
hs_rc_t failing_update(void *o, const void *a, const void *b, int64_t r) {
  return ++g_calls == g_failat ? IX_RC_KEYCHG : g_realupd(o, a, b, r);
}
hs_rc_t (*g_realfinish)(void *, ix_stat_t *) = nullptr;
hs_rc_t short_finish(void *o, ix_stat_t *s) {
  const hs_rc_t rc = g_realfinish(o, s);
  s->bt.rows -= 1;
  return rc;
}

TEST_F(IxUpd, MainFailingAfterTheGlobalTookAKeyTakesItOutAgain) {
  auto val = [](int64_t r) { return static_cast<double>(r); };
  da_fid_t *fid = table(3, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 10, &h), 0);
  g_calls = 0;
  g_failat = 2;
  g_realadd = h->ctx->main.add;
  h->ctx->main.add = failing_add;
  std::vector<uint8_t> all = rows(1, 3, val);
  int32_t k = 3;
  EXPECT_EQ(h->IXADD(h, all.data(), 1, &k), IX_RC_BTPUT);
  EXPECT_EQ(k, 1);
  h->ctx->main.add = g_realadd;
  ASSERT_EQ(h->IXABORT(h), 0);
  // The aborted build left its files "being built"; what the global tree holds is read through a reopen.
  EXPECT_EQ(state_of(fid, true), IX_STATE_BUILD);
  EXPECT_EQ(darclos(fid), 0);

  // The same through a finished build, so that the global component's content can be read back.
  da_fid_t *g = create("g", S);
  ASSERT_NE(g, nullptr);
  fill(g, 3, val);
  ASSERT_EQ(ixcreat(g, &ix, 0x170, 1, kAmount, nullptr, nullptr, 10, &h), 0);
  g_calls = 0;
  h->ctx->main.add = failing_add;
  k = 3;
  EXPECT_EQ(h->IXADD(h, all.data(), 1, &k), IX_RC_BTPUT);
  EXPECT_EQ(k, 1);
  h->ctx->main.add = g_realadd;
  ix_stat_t st;
  h->IXFINISH(h, 3, &st);
  hs_keybld_t *kd = keydesc(g);
  for (const Entry &e : dump(g, true)) EXPECT_NE(e.first, key_of(kd, 2, false)) << "row 2's key is out again";
  EXPECT_EQ(darclos(g), 0);
}

TEST_F(IxUpd, UniqueSortedLoadStopsBeforeTheDuplicate) {
  auto val = [](int64_t r) { return r == 7 ? 3.0 : static_cast<double>(r); };
  da_fid_t *fid = table(10, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x121, 1, kAmount, nullptr, nullptr, 100, &h), 0);
  hs_keybld_t *kd = keydesc(fid);
  std::vector<uint8_t> e = sorted_entries(kd, 10, val);
  ix_addsrt_t p{h, 1, nullptr};
  // Entries in key order: 1, 2, 3 (row 3), 3 (row 7), ...: the fourth is refused before anything of it.
  EXPECT_EQ(h->IXADDSRT(&p, e.data(), 1, 10), IX_RC_DUP);
  ASSERT_EQ(h->IXABORT(h), 0);
  EXPECT_EQ(darclos(fid), 0);
  da_fid_t *g = create("g", S);
  fill(g, 10, val);
  ASSERT_EQ(ixcreat(g, &ix, 0x121, 1, kAmount, nullptr, nullptr, 100, &h), 0);
  p.h = h;
  EXPECT_EQ(h->IXADDSRT(&p, e.data(), 1, 10), IX_RC_DUP);
  // What was loaded before the duplicate stays: rows 1, 2 and 3.
  ix_stat_t st;
  h->IXFINISH(h, 10, &st);
  kd = keydesc(g);
  EXPECT_EQ(dump(g, true),
            (std::vector<Entry>{{key_of(kd, 1, false), 1}, {key_of(kd, 2, false), 2}, {key_of(kd, 3, false), 3}}));
  EXPECT_EQ(darclos(g), 0);
}

TEST_F(IxUpd, AppendAddsDeletesAndChangesKeys) {
  std::vector<double> amount(1, 0.0);
  for (int64_t r = 1; r <= 730; ++r) amount.push_back(repeated(r));
  auto val = [&amount](int64_t r) { return amount[static_cast<size_t>(r)]; };
  da_fid_t *fid = table(500, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 500, &h), 0);
  std::vector<uint8_t> all = rows(1, 500, val);
  int32_t k = 500;
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 500, &st), 0);
  EXPECT_EQ(darclos(fid), 0);

  da_fid_t *a = open("t", 4);
  ASSERT_NE(a, nullptr);
  fill(a, 230, val);
  ASSERT_EQ(a->hdr->rows, 730);
  EXPECT_EQ(darclos(a), 0);
  da_fid_t *u = open("t", 2);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(ixappnd(u, &ix, 0, nullptr, 100, &h), 0);
  // Both files say "being appended to" until the finish.
  EXPECT_EQ(state_of(u, true), IX_STATE_BUILD);
  EXPECT_EQ(state_of(u, false), IX_STATE_BUILD);
  EXPECT_EQ(h->ctx->firstrow, 730);
  std::vector<uint8_t> more = rows(501, 230, val);
  for (int64_t at = 0; at < 230; at += 100) {
    k = static_cast<int32_t>(std::min<int64_t>(100, 230 - at));
    ASSERT_EQ(h->IXADD(h, more.data() + at * kRowLen, 501 + at, &k), 0);
  }
  // Key changes in the first, a middle and the last segment; the same key twice is refused with 1283.
  for (int64_t r : {3, 250, 499, 612, 729}) {
    std::vector<uint8_t> before = rows(r, 1, val);
    amount[static_cast<size_t>(r)] = 100.0 + static_cast<double>(r);
    std::vector<uint8_t> after = rows(r, 1, val);
    ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), r), 0) << r;
    EXPECT_EQ(h->IXUPDATE(h, after.data(), after.data(), r), IX_RC_SAMEKEY) << r;
  }
  // Deleted rows leave the global component; the segmented one keeps them (the delete map answers there).
  std::vector<bool> gone(731, false);
  for (int64_t r : {1, 77, 250, 700}) {
    std::vector<uint8_t> row = rows(r, 1, val);
    ASSERT_EQ(h->IXDELETE(h, row.data(), r), 0) << r;
    gone[static_cast<size_t>(r)] = true;
  }
  ASSERT_EQ(h->IXFINISH(h, 730, &st), 0);
  EXPECT_EQ(st.bt.rows, 730);
  EXPECT_EQ(state_of(u, true), IX_STATE_CLEAN);
  EXPECT_EQ(state_of(u, false), IX_STATE_CLEAN);
  hs_keybld_t *kd = keydesc(u);
  EXPECT_EQ(dump(u, true), brute(kd, 730, val, false, &gone));
  EXPECT_EQ(dump(u, false), brute(kd, 730, val));
  EXPECT_EQ(darclos(u), 0);
}

// An append that begins a new subtree, then key changes whose last one falls in an earlier subtree: the
// changed subtree goes back into its own run, and the rows of the new last subtree stay readable (in the
// finished file and to the next append, which changes a key there).
TEST_F(IxUpd, KeyChangesBehindTheLastSubtreeKeepItsRows) {
  const std::vector<int64_t> cases[] = {{5}, {150}, {205, 5}, {5, 120}, {120, 5, 30}};
  int t = 0;
  for (const std::vector<int64_t> &changes : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << t);
    const std::string name = "k" + std::to_string(t++);
    std::vector<double> amount(1, 0.0);
    for (int64_t r = 1; r <= 210; ++r) amount.push_back(repeated(r));
    auto val = [&amount](int64_t r) { return amount[static_cast<size_t>(r)]; };
    da_fid_t *fid = table(150, val, name.c_str());
    ASSERT_NE(fid, nullptr);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 500, &h), 0);
    std::vector<uint8_t> first = rows(1, 150, val);
    int32_t k = 150;
    ASSERT_EQ(h->IXADD(h, first.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 150, &st), 0);
    fill(fid, 60, val);
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 100, &h), 0);
    // Rows 151..210: the end of subtree 1 and the beginning of subtree 2.
    std::vector<uint8_t> more = rows(151, 60, val);
    k = 60;
    ASSERT_EQ(h->IXADD(h, more.data(), 151, &k), 0);
    for (int64_t r : changes) {
      std::vector<uint8_t> before = rows(r, 1, val);
      amount[static_cast<size_t>(r)] = 100.0 + static_cast<double>(r);
      std::vector<uint8_t> after = rows(r, 1, val);
      ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), r), 0) << r;
    }
    ASSERT_EQ(h->IXFINISH(h, 210, &st), 0);
    hs_keybld_t *kd = keydesc(fid);
    EXPECT_EQ(dump(fid, false), brute(kd, 210, val));
    EXPECT_EQ(dump(fid, true), brute(kd, 210, val));
    // The next append finds the last subtree and changes a key in it.
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 100, &h), 0);
    std::vector<uint8_t> before = rows(207, 1, val);
    amount[207] = 500.0;
    std::vector<uint8_t> after = rows(207, 1, val);
    ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), 207), 0);
    ASSERT_EQ(h->IXFINISH(h, 210, &st), 0);
    EXPECT_EQ(dump(fid, false), brute(kd, 210, val));
    EXPECT_EQ(darclos(fid), 0);
  }
}

// A key change that splits a full leaf of an earlier subtree leaves that subtree grown at the end of the
// file; an add to the last subtree that splits nothing goes back into its own run. The directory must still
// name the end of the file: the finished index reads back, and the next append changes a key in the grown
// subtree and adds again (in 512-byte pages, whose leaves a segment of 100 rows fills).
TEST_F(IxUpd, AKeyChangeThatGrowsAnEarlierSubtreeThenAnAddKeepTheWholeFileNamed) {
  vorntest::Options opts;
  opts.num("BTREE_PAGESIZE", 512);
  struct Case {
    uint32_t flags;
    int rounds;
  };
  const Case cases[] = {{0x50, 1}, {0x50, 3}, {0x170, 2}};
  int t = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << std::hex << c.flags << std::dec << " rounds " << c.rounds);
    const std::string name = "g" + std::to_string(t++);
    std::vector<double> amount(1, 0.0);
    for (int64_t r = 1; r <= 110; ++r) amount.push_back(repeated(r));
    auto val = [&amount](int64_t r) { return amount[static_cast<size_t>(r)]; };
    // Rows 1..100 fill subtree 0, rows 101..103 begin subtree 1 in one leaf.
    int64_t n = 103;
    da_fid_t *fid = table(n, val, name.c_str());
    ASSERT_NE(fid, nullptr);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, c.flags, 1, kAmount, nullptr, nullptr, 500, &h), 0);
    std::vector<uint8_t> all = rows(1, n, val);
    int32_t k = static_cast<int32_t>(n);
    ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    hs_keybld_t *kd = keydesc(fid);
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(::testing::Message() << "round " << round);
      ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 100, &h), 0);
      // A new key between two others: its entry goes into a full leaf of subtree 0, which splits.
      const int64_t r = 10 + 7 * round;
      std::vector<uint8_t> before = rows(r, 1, val);
      amount[static_cast<size_t>(r)] = 8.5 + round;
      std::vector<uint8_t> after = rows(r, 1, val);
      ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), r), 0);
      fill(fid, 1, val);
      n += 1;
      std::vector<uint8_t> one = rows(n, 1, val);
      k = 1;
      ASSERT_EQ(h->IXADD(h, one.data(), n, &k), 0);
      ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
      EXPECT_EQ(dump(fid, false), brute(kd, n, val));
      if (c.flags & 0x100) {
        EXPECT_EQ(dump(fid, true), brute(kd, n, val));
      }
    }
    EXPECT_EQ(darclos(fid), 0);
  }
}

// A delete from the global component leaves its entry pending at the tree's cursor; the add or the key
// change that follows takes the tree into its append or update state, which drops the cursor. The deleted
// row must stay deleted (it came back with the next write of its page), with and without row suffixes.
TEST_F(IxUpd, ADeleteStaysDoneWhenAnAddOrAKeyChangeFollows) {
  struct Case {
    uint32_t flags;
    bool add;  // else a key change of row 7
  } cases[] = {{0x120, true}, {0x120, false}, {0x170, true}, {0x170, false}};
  int t = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << std::hex << c.flags << (c.add ? " add" : " key change"));
    const std::string name = "d" + std::to_string(t++);
    std::vector<double> amount(1, 0.0);
    for (int64_t r = 1; r <= 11; ++r) amount.push_back(repeated(r));
    auto val = [&amount](int64_t r) { return amount[static_cast<size_t>(r)]; };
    da_fid_t *fid = table(10, val, name.c_str());
    ASSERT_NE(fid, nullptr);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, c.flags, 1, kAmount, nullptr, nullptr, 100, &h), 0);
    std::vector<uint8_t> all = rows(1, 10, val);
    int32_t k = 10;
    ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 10, &st), 0);
    const int64_t n = c.add ? 11 : 10;
    if (c.add) fill(fid, 1, val);
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 100, &h), 0);
    std::vector<uint8_t> five = rows(5, 1, val);
    ASSERT_EQ(h->IXDELETE(h, five.data(), 5), 0);
    if (c.add) {
      std::vector<uint8_t> more = rows(11, 1, val);
      k = 1;
      ASSERT_EQ(h->IXADD(h, more.data(), 11, &k), 0);
    } else {
      std::vector<uint8_t> before = rows(7, 1, val);
      amount[7] = 100.0;
      std::vector<uint8_t> after = rows(7, 1, val);
      ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), 7), 0);
    }
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    std::vector<bool> gone(12, false);
    gone[5] = true;
    EXPECT_EQ(dump(fid, true), brute(keydesc(fid), n, val, false, &gone));
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(IxUpd, AFailedKeyChangeLeavesBothComponentsAsTheyWere) {
  auto val = [](int64_t r) { return static_cast<double>(r % 4); };
  da_fid_t *fid = table(300, val);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x170, 1, kAmount, nullptr, nullptr, 300, &h), 0);
  std::vector<uint8_t> all = rows(1, 300, val);
  int32_t k = 300;
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 300, &st), 0);
  EXPECT_EQ(darclos(fid), 0);
  da_fid_t *u = open("t", 2);
  ASSERT_NE(u, nullptr);
  hs_keybld_t *kd = keydesc(u);
  const std::vector<Entry> before = brute(kd, 300, val);
  ASSERT_EQ(ixappnd(u, &ix, 0, nullptr, 10, &h), 0);
  g_calls = 0;
  g_failat = 1;
  g_realupd = h->ctx->main.update;
  h->ctx->main.update = failing_update;
  std::vector<uint8_t> oldrow = rows(150, 1, val), newrow = rows(150, 1, [](int64_t) { return 77.0; });
  EXPECT_EQ(h->IXUPDATE(h, oldrow.data(), newrow.data(), 150), IX_RC_KEYCHG);
  h->ctx->main.update = g_realupd;
  // A component without the operation refuses before anything changes.
  h->ctx->main.update = nullptr;
  EXPECT_EQ(h->IXUPDATE(h, oldrow.data(), newrow.data(), 150), IX_RC_UNSUPP);
  h->ctx->main.update = g_realupd;
  ASSERT_EQ(h->IXFINISH(h, 300, &st), 0);
  EXPECT_EQ(dump(u, true), before);
  EXPECT_EQ(dump(u, false), before);
  EXPECT_EQ(darclos(u), 0);
}

TEST_F(IxUpd, FinishFlushAbortAndCancelStatuses) {
  da_fid_t *fid = table(20);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  std::atomic<int32_t> cancel{0};
  ASSERT_EQ(ixcreat(fid, &ix, 0x120, 1, kAmount, nullptr, &cancel, 20, &h), 0);
  std::vector<uint8_t> all = rows(1, 20, repeated);
  EXPECT_EQ(h->IXFLUSH(h, 0), IX_RC_BADKIND);
  EXPECT_EQ(h->IXFLUSH(h, 0x40), IX_RC_BADKIND) << "no main component";
  EXPECT_EQ(h->IXDELETE(h, all.data(), 1), IX_RC_UNSUPP) << "a new index has no delete";
  EXPECT_EQ(h->IXUPDATE(h, all.data(), all.data(), 1), IX_RC_UNSUPP);
  EXPECT_EQ(h->truncate(h, 1), IX_RC_UNSUPP);
  cancel = 1;
  int32_t k = 20;
  EXPECT_EQ(h->IXADD(h, all.data(), 1, &k), IX_RC_CANCEL);
  EXPECT_EQ(k, 0);
  cancel = 0;
  k = 20;
  ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
  EXPECT_EQ(h->IXFLUSH(h, 0x20), IX_RC_BADKIND) << "a new index's components have no flush";
  uint8_t key[8];
  EXPECT_EQ(h->keyget(h, all.data() + 4 * kRowLen, key), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 8), key_of(keydesc(fid), repeated(5), false));
  int64_t other = 0;
  EXPECT_EQ(h->dupcheck(h, all.data() + 4 * kRowLen, 99, &other), IX_RC_DUP);
  EXPECT_EQ(h->updself(h, 0), h);
  EXPECT_EQ(h->keybuf(h), h->ctx->keybuf);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 20, &st), 0);
  EXPECT_EQ(darclos(fid), 0);

  // An append whose global component reaches another row count than expected: 0x8000051b, state 13.
  da_fid_t *u = open("t", 2);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(ixappnd(u, &ix, 0, nullptr, 10, &h), 0);
  EXPECT_EQ(h->IXFLUSH(h, 0x20), 0);
  EXPECT_EQ(h->IXFLUSH(h, 0x248), IX_RC_BADKIND) << "no main component";
  g_realfinish = h->ctx->global.finish;
  h->ctx->global.finish = short_finish;
  EXPECT_EQ(h->IXFINISH(h, 20, &st), IX_RC_ROWS);
  EXPECT_EQ(st.status, IX_RC_ROWS);
  EXPECT_EQ(state_of(u, true), IX_STATE_BUILD);
  // An abort leaves the files "being built": the next append says so with 1282.
  ASSERT_EQ(ixappnd(u, &ix, 0, nullptr, 10, &h), IX_RC_UNFINISHED);
  ASSERT_EQ(h->IXABORT(h), 0);
  EXPECT_EQ(state_of(u, true), IX_STATE_BUILD);
  EXPECT_EQ(darclos(u), 0);
}

}  // namespace
