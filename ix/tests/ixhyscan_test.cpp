// Key scans and statistics of hybrid indexes on real tables (rows with missing values, rows deleted through
// the index): the rows of a key value in a segment, the rows of key ranges, the distinct values in both
// orders, the missing rows before the smallest present value, and key statistics with their overflow
// tests, each against a model made from the table's rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "hsmem.h"
#include "hsnls.h"
#include "hsutil.h"
#include "ixhyrd.h"
#include "ixhyupd.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::kRowLen;
using Val = std::function<double(int64_t)>;

// The fixture adds the index names, the encoding and the build step to the shared table fixture. A
// test that needs another encoding must set encnum before it calls build, which reads it while
// opening the table.
class HyScan : public ixupdtest::IxTable {
 protected:
  // The largest number of rows handed to one IXADD call; the same number is passed to ixcreat and
  // ixappnd, so the two must change together.
  static constexpr int32_t kBatch = 1024;

  // The checks are EXPECT, not ASSERT, because an ASSERT cannot leave a function that returns a
  // value; a failed lookup therefore comes back as null. The name must end in a zero byte, as its
  // length is taken with strlen.
  hs_keybld_t *keydesc(da_fid_t *fid, const char *name) {
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, name, int32_t(std::strlen(name)), &pub), 0);
    return pub != nullptr ? pub->keybld : nullptr;
  }
  // A table of n rows (segment size S) with a hybrid index "ix" on AMOUNT and, when asked, "cx" on CODE,
  // each built in two passes; rows r with del(r) are then deleted through both indexes.
  da_fid_t *build(int64_t n, int64_t S, const Val &v, const std::function<bool(int64_t)> &del, bool code,
                  std::vector<bool> *gone, const char *table = "t") {
    da_fid_t *fid = nullptr;
    // Encoding 20 takes the base fixture's create. For another one the table is opened by hand,
    // because the encoding and segment size have to be in the request before daropen reads it, and
    // the three columns are then defined with dadefvars.
    if (encnum == 20) {
      fid = create(table, S);
    } else {
      da_namestr_t cols[3];
      columns(cols);
      da_openreq_t r = datest::request(table, 1);
      r.dmrows = S;
      r.encnum = encnum;
      EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
      if (fid != nullptr) {
        EXPECT_EQ(dadefvars(fid, 3, cols), 0);
      }
    }
    EXPECT_NE(fid, nullptr);
    // A failed EXPECT does not stop the function, so the null file has to be caught here before
    // fill uses it; callers repeat the test with ASSERT_NE.
    if (fid == nullptr) return nullptr;
    fill(fid, n, v);
    // Column numbers start at 1: AMOUNT is 3, the last of the three columns.
    const int32_t amount[1] = {3}, codecol[1] = {2};
    std::vector<std::pair<da_idxname_t, const int32_t *>> idx = {{ix, amount}};
    if (code) idx.push_back({cx, codecol});
    // Pass p covers rows cuts[p] up to but not including cuts[p + 1]. With n = 20000 the cuts are
    // 1, 10001 and 20001, so the first pass adds rows 1 to 10000 and the second rows 10001 to
    // 20000.
    const int64_t cuts[] = {1, n / 2 + 1, n + 1};
    for (const auto &[name, col] : idx) {
      for (int p = 0; p < 2; ++p) {
        ix_upd_t *h = nullptr;
        // Only the first pass may create the index; the second reopens it and adds to what the
        // first has finished, so the scans also meet an index that has grown by an append.
        if (p == 0) {
          EXPECT_EQ(ixcreat(fid, &name, 0x240, 1, col, nullptr, nullptr, kBatch, &h), 0);
        } else {
          EXPECT_EQ(ixappnd(fid, &name, 0, nullptr, kBatch, &h), 0);
        }
        if (h == nullptr) return nullptr;
        std::vector<uint8_t> all = rows(cuts[p], cuts[p + 1] - cuts[p], v);
        for (int64_t at = 0; at < cuts[p + 1] - cuts[p]; at += kBatch) {
          // The last batch of a pass is shorter: 10000 rows make nine batches of 1024 and one of
          // 784. The third argument of IXADD is the row number of the batch's first row, so it
          // moves on with at just as the data pointer does.
          int32_t k = int32_t(std::min<int64_t>(kBatch, cuts[p + 1] - cuts[p] - at));
          EXPECT_EQ(h->IXADD(h, all.data() + at * kRowLen, cuts[p] + at, &k), 0);
        }
        ix_stat_t st;
        // IXFINISH gets the number of the last row added so far: 10000 after the first pass and
        // 20000 after the second when n is 20000.
        EXPECT_EQ(h->IXFINISH(h, cuts[p + 1] - 1, &st), 0);
      }
    }
    // One entry more than there are rows, so that gone can be indexed by row number from 1; entry
    // 0 stays false.
    gone->assign(size_t(n) + 1, false);
    // Each index needs its own handle and its own deletions. With two indexes the same rows are
    // marked in gone twice, which changes nothing.
    for (const auto &[name, col] : idx) {
      ix_upd_t *h = nullptr;
      EXPECT_EQ(ixappnd(fid, &name, 0, nullptr, kBatch, &h), 0);
      if (h == nullptr) return nullptr;
      uint8_t o[kRowLen];
      for (int64_t r = 1; r <= n; ++r) {
        if (!del(r)) continue;
        // The row's bytes are made again from v, since the index finds the entry by the key in
        // them. So v must give the same value for a row at every call.
        ixupdtest::make_row(o, r, v(r));
        EXPECT_EQ(h->IXDELETE(h, o, r), 0) << r;
        (*gone)[size_t(r)] = true;
      }
      ix_stat_t st;
      EXPECT_EQ(h->IXFINISH(h, n, &st), 0);
    }
    return fid;
  }
  const da_idxname_t ix = idxname("ix"), cx = idxname("cx");
  int32_t encnum = 20;  // the tables' encoding
};

// Tells whether key k lies in a range, comparing only as many bytes as the bound has, so a short
// bound acts as a prefix. With the lower bound C1, the key C123 compares equal: IX_GE keeps it and
// IX_GT drops it. A lower kind other than IX_GE counts as IX_GT, an upper kind other than IX_LE as
// IX_LT. Bytes compare as unsigned, so 0xE9 sorts after letters and digits. A null bound leaves
// its side open.
bool in_bounds(const std::string &k, const std::string *lo, int32_t lokind, const std::string *hi, int32_t hikind) {
  if (lo != nullptr) {
    const int c = k.compare(0, lo->size(), *lo);
    if (lokind == IX_GE ? c < 0 : c <= 0) return false;
  }
  if (hi != nullptr) {
    const int c = k.compare(0, hi->size(), *hi);
    if (hikind == IX_LE ? c > 0 : c >= 0) return false;
  }
  return true;
}

// The range only points into the string, which must outlive it and stay unchanged. A null k gives
// a null key of length 0, but the tests pass a null range pointer for an open side instead.
ix_range_t bound(const std::string *k, int32_t kind) {
  ix_range_t r;
  r.key = k != nullptr ? k->data() : nullptr;
  r.kind = kind;
  r.keylen = k != nullptr ? int32_t(k->size()) : 0;
  return r;
}

// 20000 rows in segments of 100 make 200 segments. Row r lies in segment (r - 1) / S, counted from
// 0, so row 100 is still in segment 0 and row 101 opens segment 1.
constexpr int64_t N = 20000, S = 100;
// 1,000 key values, every 7th row missing (two kinds of missing values), the last 300 rows a value each,
// and one value with rows in every segment.
double amount(int64_t r) {
  // The order of these tests matters. The last rows come first, so row 19705 gets 24705 although
  // it is a multiple of 7. Missing rows come next: odd ones get one missing value, even ones the
  // other. Rows 1, 51, 101 and so on then get 123.5 in place of the product, so values such as 919
  // and 869 belong to no row; avoid them when a test needs a key that is present.
  if (r > N - 300) return 5000.0 + double(r);
  if (r % 7 == 0) return r % 2 ? ixupdtest::missing_value() : hsmissval('A');
  if (r % 50 == 1) return 123.5;
  return double((r * 7919) % 1000);
}
bool deleted(int64_t r) { return r % 13 == 5; }

// The handle f is shared by the blocks below, which run count, rngcount, vallist and misscount on
// the same open index, so each call must also work after the others.
TEST_F(HyScan, CountsRangesValueListsAndMissingRowsEqualAModel) {
  std::vector<bool> gone;
  da_fid_t *fid = build(N, S, amount, deleted, false, &gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid, "ix");
  const auto all = brute(kd, N, amount, false, &gone);
  // The model: each key's bytes with its rows still present. A std::map keeps the keys in byte
  // order, the order expected of the index, so ranges and value lists can be read from it
  // directly.
  std::map<std::string, std::vector<int64_t>> values;
  for (const auto &e : all) values[e.first].push_back(e.second);
  const auto K = int32_t(kd->keysum);
  auto k = [&](double a) { return key_of(kd, a, false); };
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, IX_OPEN_COUNT, 1, nullptr, &f), 0);

  // count: one key value's rows in the segment of a row; the segment's last row belongs to it.
  {
    struct Case {
      const char *what;
      std::string key;
      int64_t row;
    } cases[] = {{"a value with rows in every segment, first row", k(123.5), 1},
                 {"the same, a segment's last row", k(123.5), 2 * S},
                 {"the same, the next segment's first row", k(123.5), 2 * S + 1},
                 {"the last row of the table", k(123.5), N},
                 {"row 0 counts in the first segment", k(123.5), 0},
                 {"a single-row value in its segment", k(5000.0 + double(N - 5)), N - 5},
                 {"a single-row value, another segment", k(5000.0 + double(N - 5)), N - 5 - S},
                 {"an absent key", k(7777), 50},
                 {"the missing value", k(ixupdtest::missing_value()), 7 * 13 * S},
                 {"a value of many rows per segment", k(double((3 * 7919) % 1000)), 3}};
    for (const Case &c : cases) {
      int64_t want = 0;
      // The segment of the asked row: 200 gives 1 (rows 101 to 200) and 201 gives 2. Row 0 is put
      // in segment 0.
      const int64_t g = c.row <= 0 ? 0 : (c.row - 1) / S;
      // A key that no row has, such as 7777, leaves the expected count at 0. So does 123.5 at row
      // N, whose segment holds only single-row values.
      if (auto it = values.find(c.key); it != values.end())
        for (int64_t r : it->second) want += (r - 1) / S == g;
      int32_t got = -1;
      EXPECT_EQ(f->count(f, c.key.data(), c.row, &got), 0) << c.what;
      EXPECT_EQ(got, want) << c.what;
    }
    // Random keys and rows.
    std::mt19937_64 rnd(3);
    // Failures are added up and checked once after the loop, so a broken count gives one message
    // and not 300. The generator's fixed seed draws the same keys and rows in each run; the
    // missing values are among the keys drawn.
    int64_t bad = 0;
    for (int i = 0; i < 300; ++i) {
      auto it = values.begin();
      std::advance(it, int64_t(rnd() % values.size()));
      const int64_t row = 1 + int64_t(rnd() % N);
      int64_t want = 0;
      for (int64_t r : it->second) want += (r - 1) / S == (row - 1) / S;
      int32_t got = -1;
      bad += f->count(f, it->first.data(), row, &got) != 0 || got != want;
    }
    EXPECT_EQ(bad, 0);
  }

  // rngcount: ranges at the edges, open on either side, prefixes, empty.
  {
    // Keys sort with the two missing values first, then 0 up to 999, then the single-row values.
    // The top key is 25000, from row 20000, which is present because 20000 % 13 is 6, not 5. The
    // three-byte prefix serves as both bounds of one case, which then takes the keys that begin
    // with those bytes. The cases hold pointers to these strings.
    const std::string miss = k(ixupdtest::missing_value()), missA = k(hsmissval('A')), k0 = k(0), k999 = k(999),
                      k5000 = k(5000), top = k(5000.0 + double(N)), pre = k(300).substr(0, 3);
    struct Case {
      const char *what;
      const std::string *lo;
      int32_t lokind;
      const std::string *hi;
      int32_t hikind;
    } cases[] = {{"everything", nullptr, 0, nullptr, 0},
                 {"the missing values", nullptr, 0, &k0, IX_LT},
                 {"from the first present value", &k0, IX_GE, nullptr, 0},
                 {"above the first present value", &k0, IX_GT, &k999, IX_LE},
                 {"below the last key", nullptr, 0, &top, IX_LT},
                 {"at most the last key", nullptr, 0, &top, IX_LE},
                 {"one missing value", &missA, IX_GE, &missA, IX_LE},
                 {"between the two missing values", &miss, IX_GT, &missA, IX_LT},
                 {"single-row values", &k5000, IX_GT, nullptr, 0},
                 {"a prefix", &pre, IX_GE, &pre, IX_LE},
                 {"empty", &k999, IX_GT, &k5000, IX_LT},
                 // A lower key that is a key value of the index and lies above the upper bound, or is the
                 // upper bound's excluded end: no rows.
                 {"a lower key above the upper one", &k999, IX_GE, &k0, IX_LE},
                 {"a key up to itself excluded", &k999, IX_GE, &k999, IX_LT}};
    for (const Case &c : cases) {
      int64_t want = 0;
      // The model adds up whole keys, because a range bound never splits the rows of one key
      // value.
      for (const auto &[key, rows] : values)
        if (in_bounds(key, c.lo, c.lokind, c.hi, c.hikind)) want += int64_t(rows.size());
      ix_range_t lo = bound(c.lo, c.lokind), hi = bound(c.hi, c.hikind);
      int32_t got = -1;
      EXPECT_EQ(f->rngcount(f, c.lo ? &lo : nullptr, c.hi ? &hi : nullptr, &got), 0) << c.what;
      EXPECT_EQ(got, want) << c.what;
    }
    // A lower bound must be IX_GE or IX_GT and an upper one IX_LE or IX_LT. Just one bound is
    // wrong in each call, so each refusal can be traced to its own side.
    ix_range_t lo = bound(&k0, IX_LT), hi = bound(&k999, IX_LE);
    int32_t got = 0;
    EXPECT_EQ(f->rngcount(f, &lo, &hi, &got), IX_RC_BADCMP);
    lo.kind = IX_GE;
    hi.kind = IX_EQ;
    EXPECT_EQ(f->rngcount(f, &lo, &hi, &got), IX_RC_BADCMP);
  }

  // vallist in both orders: every distinct value with rows.
  for (int32_t order = 0; order < 2; ++order) {
    // The result is one buffer of n keys of K bytes each, with nothing between them, and the
    // caller frees it with hsfree. The strings are made with an explicit length because a key may
    // contain zero bytes.
    int64_t n = -1;
    int32_t kl = -1;
    auto *buf = static_cast<char *>(f->vallist(f, order, &n, &kl, nullptr));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(kl, K);
    std::vector<std::string> got, want;
    for (int64_t i = 0; i < n; ++i) got.emplace_back(buf + i * K, size_t(K));
    for (const auto &[key, rows] : values) want.push_back(key);
    if (order == 1) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << order;
    hsfree(buf);
  }

  // misscount: the rows and values of the two missing values, and the smallest present key.
  {
    // misscount gives the number of missing rows, the number of different missing values, and the
    // first present key in the caller's buffer. The buffer may be null when only the counts are
    // wanted, but the length passed must be the index's key length: K - 1 is refused.
    int64_t rows = -1, vals = -1;
    std::string key(size_t(K), '\0');
    EXPECT_EQ(f->misscount(f, key.data(), K, &rows, &vals), 0);
    int64_t want = 0;
    // The loop stops before the last 300 rows, since amount gives those a present value even where
    // r is a multiple of 7.
    for (int64_t r = 1; r <= N - 300; ++r) want += !gone[size_t(r)] && r % 7 == 0;
    EXPECT_EQ(rows, want);
    EXPECT_EQ(vals, 2);
    EXPECT_EQ(key, k(0));
    EXPECT_EQ(f->misscount(f, nullptr, K, &rows, &vals), 0);
    EXPECT_EQ(rows, want);
    EXPECT_EQ(f->misscount(f, key.data(), K - 1, &rows, &vals), IX_RC_UNSUPP);
  }
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyScan, AnEmptyIndexAndOneOfManyEqualKeys) {
  // All rows deleted: nothing counts, no values, no missing rows.
  {
    std::vector<bool> gone;
    da_fid_t *fid = build(500, S, [](int64_t r) { return double(r % 3); }, [](int64_t) { return true; }, false, &gone);
    ASSERT_NE(fid, nullptr);
    hs_keybld_t *kd = keydesc(fid, "ix");
    const auto K = int32_t(kd->keysum);
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
    int32_t c = -1;
    EXPECT_EQ(f->rngcount(f, nullptr, nullptr, &c), 0);
    EXPECT_EQ(c, 0);
    const std::string k1 = key_of(kd, 1, false);
    EXPECT_EQ(f->count(f, k1.data(), 1, &c), 0);
    EXPECT_EQ(c, 0);
    int64_t n = -1;
    int32_t kl = -1;
    // For an index without rows a null list is the right answer and not a failure; the two zero
    // outputs go with it.
    EXPECT_EQ(f->vallist(f, 0, &n, &kl, nullptr), nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kl, 0);
    int64_t rows = -1, vals = -1;
    // Filled with x and not with zeros, so that any write to the buffer would show.
    std::string key(size_t(K), 'x');
    EXPECT_EQ(f->misscount(f, key.data(), K, &rows, &vals), 0);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(vals, 0);
    EXPECT_EQ(key, std::string(size_t(K), 'x')) << "the end of the index leaves the buffer alone";
    ix_keystats_t st;
    st.flags = IX_KS_MIN | IX_KS_MAX | IX_KS_SUM;
    EXPECT_EQ(f->keystats(f, nullptr, nullptr, &st), 0);
    EXPECT_EQ(st.flags & (IX_KS_HASMIN | IX_KS_HASMAX), 0u);
    EXPECT_EQ(st.rows, 0);
    EXPECT_EQ(ixclose(f), 0);
    EXPECT_EQ(darclos(fid), 0);
  }
  // 30,000 rows of one key value: as a count per segment, a range count, one value.
  {
    std::vector<bool> gone;
    const int64_t n = 30000;
    da_fid_t *fid = build(n, 8192, [](int64_t) { return 42.0; }, [](int64_t r) { return r % 1000 == 0; }, false, &gone, "u");
    ASSERT_NE(fid, nullptr);
    hs_keybld_t *kd = keydesc(fid, "ix");
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
    const std::string k42 = key_of(kd, 42, false);
    // The row only selects a segment and need not be present itself: row 30000 is deleted, yet it
    // stands for rows 24577 to 30000. Of those 5424 rows 6 are deleted, which leaves 5418. Rows
    // 8192 and 8193 lie on either side of a segment's end.
    for (int64_t row : {int64_t(1), int64_t(8192), int64_t(8193), n}) {
      int64_t want = 0;
      for (int64_t r = 1; r <= n; ++r) want += !gone[size_t(r)] && (r - 1) / 8192 == (row - 1) / 8192;
      int32_t c = -1;
      EXPECT_EQ(f->count(f, k42.data(), row, &c), 0);
      EXPECT_EQ(c, want) << row;
    }
    int32_t c = -1;
    EXPECT_EQ(f->rngcount(f, nullptr, nullptr, &c), 0);
    EXPECT_EQ(c, n - n / 1000);
    int64_t nv = 0;
    int32_t kl = 0;
    void *b = f->vallist(f, 1, &nv, &kl, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(nv, 1);
    EXPECT_EQ(std::string(static_cast<char *>(b), size_t(kl)), k42);
    hsfree(b);
    ix_keystats_t st;
    // 29970 rows remain, so the sum is 1258740 and the sum of squares 52867080. Whole numbers of
    // this size are exact in a double, so the results can be compared for equality.
    st.flags = IX_KS_SUM | IX_KS_SUMDIST | IX_KS_SUMSQ | IX_KS_SUMSQDIST | IX_KS_MIN | IX_KS_MAX;
    EXPECT_EQ(f->keystats(f, nullptr, nullptr, &st), 0);
    const double rows = double(n - n / 1000);
    EXPECT_EQ(st.rows, rows);
    EXPECT_EQ(st.distinct, 1);
    EXPECT_EQ(st.sum, 42.0 * rows);
    EXPECT_EQ(st.sumdist, 42.0);
    EXPECT_EQ(st.sumsq, 42.0 * 42.0 * rows);
    EXPECT_EQ(st.sumsqdist, 42.0 * 42.0);
    EXPECT_EQ(st.min, 42.0);
    EXPECT_EQ(st.max, 42.0);
    EXPECT_EQ(ixclose(f), 0);
    EXPECT_EQ(darclos(fid), 0);
  }
}

// The statistics a key range should give, from the model's values in key order (x: the value's AMOUNT).
struct Want {
  double missrows = 0, rows = 0, distinct = 0, sum = 0, sumdist = 0, sumsq = 0, sumsqdist = 0, min = 0, max = 0;
  std::string minkey, maxkey;
  bool hasmin = false, hasmax = false;
};
// Works out what keystats should return for the keys in vals, which must be in key order: the
// first present value is taken as the minimum and the last as the maximum. The request decides how
// far the walk goes, and with it what rows, distinct and missrows mean.
Want stats_of(const std::vector<std::pair<std::string, std::vector<int64_t>>> &vals, const Val &x, uint32_t req) {
  Want w;
  // Any request beyond minimum and maximum needs every key of the range.
  const bool full = (req & ~(IX_KS_MIN | IX_KS_MAX)) != 0;
  if (full || (req & IX_KS_MIN)) {
    for (const auto &[key, rows] : vals) {
      // All rows of a key have the same AMOUNT, so the first row's value stands for the whole
      // list.
      const double l = double(rows.size()), v = x(rows.front());
      if (hsismiss(v)) {
        w.missrows += l;
        continue;
      }
      if (!w.hasmin) {
        w.hasmin = true;
        w.min = v;
        w.minkey = key;
      }
      // In a walk for the minimum alone, max is filled in below but hasmax stays false, because
      // the walk has not reached the end of the range.
      w.hasmax = full;
      w.max = v;
      w.maxkey = key;
      w.sum += v * l;
      w.sumdist += v;
      w.sumsq += v * v * l;
      w.sumsqdist += v * v;
      w.distinct += 1;
      w.rows += l;
      // With only the minimum to find, the walk ends at the first present key. Then rows holds
      // that key's rows, distinct is 1, and missrows counts the missing rows passed on the way.
      if (!full) break;
    }
  }
  // Without a full walk the maximum is sought from the high end. If a minimum was asked for and
  // none found, the range has no present value and the search is skipped. Missing rows passed here
  // are not added to missrows.
  if ((req & IX_KS_MAX) && !full && !((req & IX_KS_MIN) && !w.hasmin)) {
    for (auto it = vals.rbegin(); it != vals.rend(); ++it) {
      const double v = x(it->second.front());
      if (hsismiss(v)) continue;
      w.hasmax = true;
      w.max = v;
      w.maxkey = it->first;
      // For minimum and maximum over 100 to 500, rows is the rows of 100 plus those of 500, while
      // distinct stays 1. If both ends are the same key its rows are already counted and must not
      // be added twice.
      if (!(w.hasmin && w.minkey == it->first)) w.rows += double(it->second.size());
      break;
    }
  }
  return w;
}

TEST_F(HyScan, KeyStatisticsEqualAModel) {
  std::vector<bool> gone;
  da_fid_t *fid = build(N, S, amount, deleted, true, &gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid, "ix");
  std::map<std::string, std::vector<int64_t>> values;
  for (const auto &e : brute(kd, N, amount, false, &gone)) values[e.first].push_back(e.second);
  auto k = [&](double a) { return key_of(kd, a, false); };
  const std::string miss = k(ixupdtest::missing_value()), missA = k(hsmissval('A')), k0 = k(0), k100 = k(100),
                    k500 = k(500), k998 = k(998), top = k(5000.0 + double(N)), k5000 = k(5000);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  struct Range {
    const char *what;
    const std::string *lo;
    int32_t lokind;
    const std::string *hi;
    int32_t hikind;
  } ranges[] = {{"everything", nullptr, 0, nullptr, 0},
                {"the missing values only", nullptr, 0, &k0, IX_LT},
                {"up to a missing value", nullptr, 0, &missA, IX_LE},
                {"100 to 500", &k100, IX_GE, &k500, IX_LE},
                {"above 100, below 500", &k100, IX_GT, &k500, IX_LT},
                {"above 998 to the last key", &k998, IX_GT, &top, IX_LE},
                {"single-row values", &k5000, IX_GT, nullptr, 0},
                {"from a missing value", &miss, IX_GE, &k100, IX_LT},
                {"empty", &k998, IX_GT, &k5000, IX_LT}};
  // The requests cover each way through the range: from the low end to the first present value,
  // from the high end, both, and the full walk with and without minimum and maximum.
  const uint32_t reqs[] = {IX_KS_MIN,
                           IX_KS_MAX,
                           IX_KS_MIN | IX_KS_MAX,
                           IX_KS_SUM,
                           IX_KS_SUMDIST | IX_KS_MAX,
                           IX_KS_MIN | IX_KS_MAX | IX_KS_SUM | IX_KS_SUMDIST | IX_KS_SUMSQ | IX_KS_SUMSQDIST};
  int64_t bad = 0;
  for (const Range &rg : ranges) {
    std::vector<std::pair<std::string, std::vector<int64_t>>> in;
    for (const auto &kv : values)
      if (in_bounds(kv.first, rg.lo, rg.lokind, rg.hi, rg.hikind)) in.push_back(kv);
    for (uint32_t req : reqs) {
      SCOPED_TRACE(std::string(rg.what) + " flags " + std::to_string(req));
      const Want w = stats_of(in, amount, req);
      ix_keystats_t st;
      st.flags = req;
      ix_range_t lo = bound(rg.lo, rg.lokind), hi = bound(rg.hi, rg.hikind);
      ASSERT_EQ(f->keystats(f, rg.lo ? &lo : nullptr, rg.hi ? &hi : nullptr, &st), 0);
      const bool rows = w.rows > 0;
      // A result flag is expected only if its value was asked for and found. For IX_KS_SUM alone
      // the model has a minimum, but the record must not report one.
      EXPECT_EQ((st.flags & IX_KS_HASMIN) != 0, rows && (req & IX_KS_MIN) && w.hasmin);
      EXPECT_EQ((st.flags & IX_KS_HASMAX) != 0, rows && (req & IX_KS_MAX) && w.hasmax);
      if (st.flags & IX_KS_HASMIN) {
        EXPECT_EQ(st.min, w.min);
      }
      if (st.flags & IX_KS_HASMAX) {
        EXPECT_EQ(st.max, w.max);
      }
      EXPECT_EQ(st.rows, w.rows);
      EXPECT_EQ(st.missrows, w.missrows);
      EXPECT_EQ(st.distinct, w.distinct);
      // Sums are compared only when asked for. The values are whole numbers or 123.5, whose square
      // is 15252.25, so the totals are exact in a double and need no tolerance.
      if (req & IX_KS_SUM) {
        EXPECT_EQ(st.sum, w.sum);
      }
      if (req & IX_KS_SUMDIST) {
        EXPECT_EQ(st.sumdist, w.sumdist);
      }
      if (req & IX_KS_SUMSQ) {
        EXPECT_EQ(st.sumsq, w.sumsq);
      }
      if (req & IX_KS_SUMSQDIST) {
        EXPECT_EQ(st.sumsqdist, w.sumsqdist);
      }
      // No total here comes near the limit of a double, so any overflow flag would be wrong; they
      // are added up and checked after the loops.
      bad += st.sumovf + st.sumdistovf + st.sumsqovf + st.sumsqdistovf;
    }
  }
  EXPECT_EQ(bad, 0);
  // Two ranges gathered in one record: the minimum of both, the sums of both.
  {
    const std::string k200 = k(200), k300 = k(300), k700 = k(700), k800 = k(800);
    std::vector<std::pair<std::string, std::vector<int64_t>>> a, b;
    for (const auto &kv : values) {
      if (in_bounds(kv.first, &k700, IX_GE, &k800, IX_LE)) a.push_back(kv);
      if (in_bounds(kv.first, &k200, IX_GT, &k300, IX_LT)) b.push_back(kv);
    }
    const uint32_t req = IX_KS_MIN | IX_KS_MAX | IX_KS_SUM | IX_KS_SUMSQ;
    const Want wa = stats_of(a, amount, req);
    std::vector<std::pair<std::string, std::vector<int64_t>>> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());  // the additions in the order of the two calls
    // In ab the keys 700 to 800 stand before those between 200 and 300, so it is out of key order.
    // Only its sums, rows and distinct count are used; the minimum and maximum come from the
    // separate models.
    const Want wab = stats_of(ab, amount, req);
    ix_keystats_t st;
    st.flags = req;
    ix_range_t lo = bound(&k700, IX_GE), hi = bound(&k800, IX_LE);
    ASSERT_EQ(f->keystats(f, &lo, &hi, &st), 0);
    EXPECT_EQ(st.min, wa.min);
    // The lower range is gathered second into the same record, so this call must replace the
    // minimum but leave the maximum from the first call.
    lo = bound(&k200, IX_GT);
    hi = bound(&k300, IX_LT);
    ASSERT_EQ(f->keystats(f, &lo, &hi, &st), 0);
    EXPECT_EQ(st.min, stats_of(b, amount, req).min);
    EXPECT_EQ(st.max, wa.max);
    EXPECT_EQ(st.sum, wab.sum);
    EXPECT_EQ(st.sumsq, wab.sumsq);
    EXPECT_EQ(st.rows, wab.rows);
    EXPECT_EQ(st.distinct, wab.distinct);
  }
  // Only the maximum, over a range whose highest key is missing for all its rows: none, and no rows.
  {
    ix_keystats_t st;
    st.flags = IX_KS_MAX;
    ix_range_t hi = bound(&missA, IX_LE);
    ASSERT_EQ(f->keystats(f, nullptr, &hi, &st), 0);
    // The flags come back just as they were asked, with no IX_KS_HASMAX added.
    EXPECT_EQ(st.flags, IX_KS_MAX);
    EXPECT_EQ(st.rows, 0);
  }
  ix_keystats_t st;
  ix_range_t lo = bound(&k0, IX_LT);
  EXPECT_EQ(f->keystats(f, &lo, nullptr, &st), IX_RC_BADCMP);
  EXPECT_EQ(ixclose(f), 0);
  // A character key: the minimum and maximum come back as keys; a missing buffer is refused.
  hs_keybld_t *kc = keydesc(fid, "cx");
  ASSERT_NE(kc, nullptr);
  // One entry for each remaining row, not for each different key, so the size of a selection is
  // also the row count expected below.
  std::vector<std::string> ckeys;
  for (const auto &e : brute(kc, N, amount, false, &gone)) ckeys.push_back(e.first);
  ASSERT_EQ(ixopen(fid, &cx, 0, 1, nullptr, &f), 0);
  const auto KC = size_t(kc->keysum);
  const std::string c1 = "C100", c2 = "C5";
  struct CCase {
    const std::string *lo;
    int32_t lokind;
    const std::string *hi;
    int32_t hikind;
  } ccases[] = {{nullptr, 0, nullptr, 0}, {&c1, IX_GT, &c2, IX_LE}, {&c1, IX_GE, &c2, IX_LT}};
  for (const CCase &c : ccases) {
    for (uint32_t req : {IX_KS_MIN | IX_KS_MAX, IX_KS_MAX, IX_KS_MIN | IX_KS_MAX | IX_KS_SUM}) {
      std::vector<std::string> in;
      for (const auto &key : ckeys)
        if (in_bounds(key, c.lo, c.lokind, c.hi, c.hikind)) in.push_back(key);
      // Guards front and back below, which are undefined on an empty vector.
      ASSERT_FALSE(in.empty());
      std::string mn(KC, '\0'), mx(KC, '\0');
      ix_keystats_t st;
      st.flags = req;
      // For a character key the caller supplies the buffers, each one key length long, and sets
      // them before the call.
      st.minkey = mn.data();
      st.maxkey = mx.data();
      ix_range_t lo = bound(c.lo, c.lokind), hi = bound(c.hi, c.hikind);
      ASSERT_EQ(f->keystats(f, c.lo ? &lo : nullptr, c.hi ? &hi : nullptr, &st), 0);
      if (req & IX_KS_MIN) {
        EXPECT_EQ(mn, in.front());
      }
      EXPECT_EQ(mx, in.back());
      if (req & IX_KS_SUM) {
        EXPECT_EQ(st.rows, double(in.size()));
      }
    }
  }
  ix_keystats_t cst;
  cst.flags = IX_KS_MAX;
  EXPECT_EQ(f->keystats(f, nullptr, nullptr, &cst), IX_RC_NOMEM);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// The largest double is about 1.798e308. An addition or product that would pass it must set the
// flag of its sum and leave the sum at its last finite value.
TEST_F(HyScan, SumsThatWouldOverflowAreRefusedAndLeftAlone) {
  // -1.5e308, -1e308, 1e300 on 1,000 rows, 9e304 on 2,000 rows, 1e308, 1.5e308.
  auto v = [](int64_t r) {
    if (r == 1) return -1.5e308;
    if (r == 2) return -1e308;
    if (r <= 1002) return 1e300;
    if (r <= 3002) return 9e304;
    return r == 3003 ? 1e308 : 1.5e308;
  };
  std::vector<bool> gone;
  da_fid_t *fid = build(3004, S, v, [](int64_t) { return false; }, false, &gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kd = keydesc(fid, "ix");
  auto k = [&](double a) { return key_of(kd, a, false); };
  const std::string e300 = k(1e300), e304 = k(9e304), e308 = k(1e308), zero = k(0);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
  // The range 1e300 to 9e304 first adds 1e300 * 1000 = 1e303; then 9e304 * 2000 = 1.8e308 is too
  // large, so 1e303 stays. For the negative values -1.5e308 is added first and -1e308 would make
  // -2.5e308, so -1.5e308 stays. The expected totals thus depend on values being added in
  // ascending key order.
  struct Case {
    const char *what;
    const std::string *lo, *hi;  // at least, at most (null: open)
    uint32_t req;
    double sum0;                 // the record's running total before the call
    double want;                 // the asked sum after the call
    uint8_t ovf;
  } cases[] = {
      {"a product past the largest double", &e300, &e304, IX_KS_SUM, 0, 1e300 * 1000.0, 1},
      {"an addition past the largest double", &e300, nullptr, IX_KS_SUMDIST, 0, (1e300 + 9e304) + 1e308, 1},
      {"an addition below the lowest double", nullptr, &zero, IX_KS_SUMDIST, 0, -1.5e308, 1},
      {"a square past the largest double", &e300, &e300, IX_KS_SUMSQ, 0, 0, 1},
      {"a distinct square past the largest double", &e300, &e300, IX_KS_SUMSQDIST, 0, 0, 1},
      {"a gathered total that cannot take more", &e308, &e308, IX_KS_SUM, 1e308, 1e308, 1},
      {"near the largest double but inside", &e308, &e308, IX_KS_SUM, 0, 1e308, 0},
      {"a gathered negative total and a positive value", &e308, &e308, IX_KS_SUM, -1.7e308, -1.7e308 + 1e308, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ix_keystats_t st;
    st.flags = c.req;
    // All four totals start at sum0, but only the one asked for is read back.
    st.sum = st.sumdist = st.sumsq = st.sumsqdist = c.sum0;
    ix_range_t lo = bound(c.lo, IX_GE), hi = bound(c.hi, IX_LE);
    ASSERT_EQ(f->keystats(f, c.lo ? &lo : nullptr, c.hi ? &hi : nullptr, &st), 0);
    const double got = c.req == IX_KS_SUM ? st.sum : c.req == IX_KS_SUMDIST ? st.sumdist
                     : c.req == IX_KS_SUMSQ ? st.sumsq : st.sumsqdist;
    const uint8_t ovf = c.req == IX_KS_SUM ? st.sumovf : c.req == IX_KS_SUMDIST ? st.sumdistovf
                      : c.req == IX_KS_SUMSQ ? st.sumsqovf : st.sumsqdistovf;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ovf, c.ovf);
    EXPECT_TRUE(std::isfinite(got));
    // A sum whose flag is set is left alone by later calls.
    if (ovf) {
      // The open range would bring in terms that do fit, such as -1.5e308 added to 1e303, so an
      // unchanged total shows that the flag itself stops further additions.
      ASSERT_EQ(f->keystats(f, nullptr, nullptr, &st), 0);
      EXPECT_EQ(c.req == IX_KS_SUM ? st.sum : c.req == IX_KS_SUMDIST ? st.sumdist
                : c.req == IX_KS_SUMSQ ? st.sumsq : st.sumsqdist, c.want);
    }
  }
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyScan, BoundsInTheCallersEncodingAreConverted) {
  // A Latin-1 table read by a UTF-8 caller: the CODE index's bounds are transcoded before they are used.
  ASSERT_EQ(hsnlsinit(), 0);
  // Must be set before build, which then opens the table by hand with this encoding.
  encnum = 29;
  std::vector<bool> gone;
  da_fid_t *fid = build(3000, S, amount, [](int64_t r) { return r % 17 == 0; }, true, &gone);
  ASSERT_NE(fid, nullptr);
  hs_keybld_t *kc = keydesc(fid, "cx");
  ASSERT_NE(kc, nullptr);
  const auto K = int32_t(kc->keysum);
  // The conversion cases below are written for a key of exactly 4 bytes.
  ASSERT_EQ(K, 4);
  hs_nlsenc_t *utf8 = nullptr;
  ASSERT_EQ(hsnlsgetenc(20, "", 0, nullptr, &utf8), 0);
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &cx, 0, 1, utf8, &f), 0);
  EXPECT_EQ(f->transcode, 1);
  // The UTF-8 letter C3 A9 becomes the single byte E9, so a key can shrink. An input of the full 4
  // bytes is filled up with a blank to 4 again, whereas one of 3 bytes becomes 2 and is not
  // filled, as blanks would stop it from matching as a prefix.
  struct Conv {
    const char *what;
    std::string in;
    int32_t room;
    hs_rc_t rc;
    std::string out;  // the converted bytes (their length is the converted length)
  } convs[] = {{"plain letters", "C123", 4, 0, "C123"},
               {"a whole key with a two-byte letter", "C\xC3\xA9 ", 4, 0, "C\xE9  "},
               {"a shorter key stays a prefix", "C\xC3\xA9", 4, 0, "C\xE9"},
               {"a letter without a Latin-1 form", "C\xE2\x82\xAC", 4, IX_RC_UNSUPP, ""},
               {"a key cut inside a letter", "C1\xC3", 4, IX_RC_UNSUPP, ""},
               {"no room for the key", "C123", 3, IX_RC_NOMEM, ""}};
  for (const Conv &c : convs) {
    std::string out(8, '\0');
    // On entry n is the room in the output, on return the converted length. The buffer itself has
    // 8 bytes, so the refusal for a room of 3 comes from n alone.
    int32_t n = c.room;
    EXPECT_EQ(ixkeyconv(f, c.in.data(), int32_t(c.in.size()), out.data(), &n), c.rc) << c.what;
    if (c.rc == 0) {
      EXPECT_EQ(out.substr(0, size_t(n)), c.out) << c.what;
    }
  }
  EXPECT_NE(f->xcoder, nullptr) << "the transcoder stays with the handle";
  // Ranges set with UTF-8 bounds walk the Latin-1 keys as the converted bounds say.
  std::vector<std::pair<std::string, int64_t>> all = brute(kc, 3000, amount, false, &gone);
  const std::string c1 = "C1", c25 = "C25", e = "C\xC3\xA9", ebytes = "C\xE9";
  // Each range is kept in two forms: lo and hi go to the index in UTF-8, wlo and whi filter the
  // model, whose keys are in the table's bytes. For plain letters and digits the two are the same.
  struct Case {
    const std::string *lo;
    int32_t lokind;
    const std::string *hi;
    int32_t hikind;
    const std::string *wlo, *whi;  // the bounds as the table's bytes
  } cases[] = {{&c1, IX_GE, &c25, IX_LT, &c1, &c25},
               {nullptr, 0, &c25, IX_LE, nullptr, &c25},
               {&e, IX_GT, nullptr, 0, &ebytes, nullptr},
               {&c25, IX_GT, &e, IX_LT, &c25, &ebytes}};
  for (const Case &c : cases) {
    std::vector<int64_t> want, got;
    for (const auto &[key, row] : all)
      if (in_bounds(key, c.wlo, c.lokind, c.whi, c.hikind)) want.push_back(row);
    ASSERT_EQ(f->IXGSETPNT(f, c.lo ? c.lo->data() : nullptr, c.lokind, c.lo ? int32_t(c.lo->size()) : 0,
                           c.hi ? c.hi->data() : nullptr, c.hikind, c.hi ? int32_t(c.hi->size()) : 0, 0),
              0);
    int64_t rows[256];
    for (;;) {
      // Set again for each call, because n is the room for row numbers on entry and the number
      // delivered on return. A return of 0 ends the range.
      int32_t n = 256;
      ASSERT_EQ(f->IXGGETPNT(f, nullptr, nullptr, rows, &n), 0);
      if (n == 0) break;
      got.insert(got.end(), rows, rows + n);
    }
    EXPECT_EQ(got, want);
  }
  const std::string euro = "\xE2\x82\xAC";
  // A bound that cannot be converted is refused when the range is set, before any row is fetched.
  EXPECT_EQ(f->IXGSETPNT(f, euro.data(), IX_GE, 3, nullptr, 0, 0, 0), IX_RC_UNSUPP);
  EXPECT_EQ(ixclose(f), 0);
  // The index handle was opened with this encoding, so the encoding is released only after
  // ixclose.
  utf8->release(utf8);
  EXPECT_EQ(darclos(fid), 0);
}

}  // namespace
