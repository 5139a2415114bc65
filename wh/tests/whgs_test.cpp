// Group-by state and accumulation: the set-up cases (keys, items and helpers, layout, output order, refusals),
// the keyword table, node memory sizing, key order (negative zero, missing values, descending segments),
// overflow and missing-poison updates, and eight threads spilling real bins whose contents are checked
// against a one-thread reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daio.h"
#include "daliom.h"
#include "dapub.h"
#include "hsmempool.h"
#include "hsopt.h"
#include "hsutil.h"
#include "optdef.h"
#include "whgs.h"
#include "whgssel.h"
#include "whgsfree.h"
#include "whgsmerge.h"
#include "whinit.h"
#include "whmeta.h"
#include "whnode.h"
#include "whstore.h"
#include "whstrat.h"
#include "dariom.h"

namespace {

constexpr hs_rc_t kArgs = hs_rc(0x80000601);

double miss() {
  const uint64_t b = 0xFFFFD10000000000ULL;
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}
bool ismiss(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xFFFF;
}

// A full process option table with the given values, installed for the life of the object.
class Options {
 public:
  Options() {
    block_.resize(optblksz());
    tab_ = reinterpret_cast<hs_opttab_t *>(block_.data());
    EXPECT_EQ(optlayout(tab_), 0);
    EXPECT_EQ(optdefi(tab_), 0);
    saved_ = hsopttab();
    hsoptset(tab_);
  }
  ~Options() { hsoptset(saved_); }
  void dbl(const char *name, double v) { EXPECT_EQ(hsoptput(tab_, name, &v, 8), 0) << name; }
  void integer(const char *name, int32_t v) { EXPECT_EQ(hsoptput(tab_, name, &v, 4), 0) << name; }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

// Column descriptors of a test table.
struct Cols {
  std::vector<da_namestr_t> v;
  std::vector<std::string> names;
  void add(const char *name, int type, int32_t pos, int32_t len) {
    names.emplace_back(name);
    da_namestr_t c;
    c.npos = pos;
    c.nlng = len;
    c.type = static_cast<uint8_t>(type);
    c.nvar0 = static_cast<int32_t>(v.size()) + 1;
    c.namelen = static_cast<int16_t>(std::strlen(name));
    v.push_back(c);
    for (size_t i = 0; i < v.size(); ++i) v[i].name = names[i].c_str();
  }
};

using whgstest::sel;

// The group values of a record's key: word reversal undone, descending segments complemented back, numeric
// segments decoded.
std::vector<unsigned char> unkey(const whgs_t *gs, const char *rec) {
  std::vector<unsigned char> k(rec, rec + gs->keysize);
  for (int32_t w = 0; w + 4 <= gs->keysize; w += 4) {
    std::swap(k[w], k[w + 3]);
    std::swap(k[w + 1], k[w + 2]);
  }
  return k;
}
double keynum(const whgs_t *gs, const char *rec, int seg) {
  std::vector<unsigned char> k = unkey(gs, rec);
  const whgs_keyd_t &kd = gs->keyd[seg];
  unsigned char *p = k.data() + kd.keyoff;
  if (kd.flags & WHGS_KD_DESC)
    for (int i = 0; i < kd.len; ++i) p[i] = static_cast<unsigned char>(~p[i]);
  hsdkeyinv(p, kd.len);
  double d = 0;
  std::memcpy(&d, p, 8);
  return d;
}
double acc(const whgs_t *gs, const char *rec, int item) {
  double d;
  std::memcpy(&d, rec + gs->keysize + gs->items[item].valoff, 8);
  return d;
}
uint8_t ovf(const whgs_t *gs, const char *rec, int item) { return rec[gs->keysize + gs->items[item].ovfoff]; }

// The records of a slot's tree in key order (the tree is walked into a list).
std::vector<const char *> tree_records(whgs_slot_t *s) {
  std::vector<const char *> out;
  for (void *n = zavlwalk(s->tree); n != nullptr; n = zavlnext(n)) out.push_back(whgsrec(n));
  s->tree = nullptr;
  return out;
}

class GroupBy : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    ASSERT_EQ(whgskeyinit(), 0);
  }
  void TearDown() override {
    (void)whgsfree(gs);
    hsmemfre(msg);
  }
  hs_rc_t make(const whgs_req_t &req, const std::vector<whgs_sel_t> &s, const std::vector<int32_t> &group,
               const std::vector<int32_t> &order, int32_t threads = 1) {
    (void)whgsfree(gs);
    gs = nullptr;
    hsmemfre(msg);
    msg = nullptr;
    return whgsinitsq(nullptr, &req, s.data(), static_cast<int32_t>(cols.v.size()), cols.v.data(), group.data(),
                      order.data(), nullptr, threads, &gs, &msg);
  }
  Cols cols;
  whgs_t *gs = nullptr;
  char *msg = nullptr;
};

TEST(GroupByStat, KeywordTableModes) {
  struct Case {
    const char *kw;
    int32_t code;
    int32_t mode;
    int result;
    const char *after;
  } cases[] = {
      {"MEAN    ", -1, 1, 0, "MEAN    "}, {"MEAN    ", -1, 4, 0, "AVG     "}, {"FREQ    ", -1, 4, 0, "COUNT   "},
      {"N       ", -1, 4, 0, "COUNT   "}, {"STDERRD ", -1, 1, 0, "STDERRD "}, {"BOGUS   ", -1, 1, 1, "BOGUS   "},
      {"        ", 3, 2, 0, "FREQ    "}, {"FREQ    ", -1, 6, 0, "COUNT   "}, {"        ", 14, 2, 2, "        "},
      {"        ", 15, 2, 0, "UWSUM   "},
  };
  const int32_t codes[] = {1, 1, 3, 3, 23, -1, 3, 3, 14, 15};
  int i = 0;
  for (const Case &c : cases) {
    char kw[8];
    std::memcpy(kw, c.kw, 8);
    int32_t code = c.code;
    EXPECT_EQ(whgsstat(kw, &code, c.mode), c.result) << c.kw << c.mode;
    EXPECT_EQ(std::string(kw, 8), c.after) << c.kw << c.mode;
    EXPECT_EQ(code, codes[i++]) << c.kw << c.mode;
  }
  char kw[8] = {};
  EXPECT_EQ(whgsstat(kw, nullptr, 2), 3);
  EXPECT_EQ(whgs_stattab[0].code, 0);
  EXPECT_EQ(whgs_stattab[WHGS_NSTATS - 1].code, 23);
}

TEST(GroupByMath, ProductOverflow) {
  struct Case {
    double a, b;
    bool ovf;
  } cases[] = {{0, 1e308, false}, {1e300, 0, false}, {1e154, 1e154, false}, {1e200, 1e200, true},
               {-1e200, 1e200, true}, {1e-200, 1e-200, true}, {2, 3, false}};
  for (const Case &c : cases) EXPECT_EQ(whgsmulovf(c.a, c.b), c.ovf) << c.a << " " << c.b;
}

// Set-up: keys, items and helpers, layout, output order and the refusals, from one table of requests.
TEST_F(GroupBy, SetupCases) {
  cols.add("A", 1, 0, 8);
  cols.add("B", 1, 8, 8);
  cols.add("C", 2, 16, 6);
  cols.add("D", 2, 22, 70000);
  struct Case {
    const char *what;
    whgs_req_t req;
    std::vector<whgs_sel_t> sel;
    std::vector<int32_t> group, order;
    hs_rc_t rc;
    int32_t nitems, keysize;
    uint32_t flagsset, flagsclear;
    const char *msg;
  };
  const std::vector<Case> cases = {
      {"no group columns: placeholder key, poison flag ignored", {2, 0, 2, 16, 0, 0, 0x100},
       {sel("COUNT", 0, 0), sel("SUM", 1, 8)}, {}, {}, 0, 2, 8, 0, WHGS_F_POISON | WHGS_F_SORT, nullptr},
      {"MEAN: derived, SUM and COUNT helpers appended", {2, 0, 2, 16, 1, 0, 0},
       {sel("", 2, 0), sel("MEAN", 1, 8)}, {2}, {}, 0, 4, 8, 0, WHGS_F_SORT, nullptr},
      {"SUM and AVG: the explicit SUM serves", {3, 0, 3, 24, 1, 0, 0},
       {sel("", 2, 0), sel("SUM", 1, 8), sel("AVG", 1, 16)}, {2}, {}, 0, 4, 8, 0, 0, nullptr},
      {"RANGE and MIN: MIN reused, MAX appended", {3, 0, 3, 24, 1, 0, 0},
       {sel("", 2, 0), sel("RANGE", 1, 8), sel("MIN", 1, 16)}, {2}, {}, 0, 4, 8, 0, 0, nullptr},
      {"STD needs SUM, COUNT and USS", {2, 0, 2, 16, 1, 0, 0}, {sel("", 2, 0), sel("STD", 1, 8)}, {2}, {}, 0, 5,
       8, 0, 0, nullptr},
      {"order = group list, second descending: no sort", {3, 0, 3, 24, 2, 2, 0},
       {sel("", 1, 0), sel("", 2, 8), sel("SUM", 1, 16)}, {1, 2}, {1, -2}, 0, 3, 16, 0, WHGS_F_SORT, nullptr},
      {"order names a statistic: sorted", {3, 0, 3, 24, 1, 1, 0},
       {sel("", 2, 0), sel("SUM", 1, 8), sel("MAX", 1, 16)}, {2}, {-2}, 0, 3, 8, WHGS_F_SORT | WHGS_F_CMP, 0,
       nullptr},
      {"formatted group column: always sorted", {2, 0, 2, 16, 1, 1, 0x2},
       {sel("", 1, 0, 8, 1, 0, "F", 5), sel("COUNT", 0, 8)}, {1}, {1}, 0, 2, 8,
       WHGS_F_FMTKEY | WHGS_F_SORT | WHGS_F_CMP, 0, nullptr},
      {"character group column by value", {2, 0, 2, 14, 1, 0, 0}, {sel("", 3, 0, 6, 2), sel("N", 0, 6)}, {3}, {},
       0, 2, 8, 0, 0, nullptr},
      {"missing-poison mode with a group column", {2, 0, 2, 16, 1, 0, 0x100},
       {sel("", 2, 0), sel("SUM", 1, 8)}, {2}, {}, 0, 2, 8, WHGS_F_POISON, 0, nullptr},
      {"unknown keyword: a plain value", {2, 0, 2, 16, 1, 0, 0}, {sel("", 2, 0), sel("BOGUS", 1, 8)}, {2}, {}, 0,
       2, 8, 0, 0, nullptr},
      {"group column not in the select list", {1, 0, 1, 8, 1, 0, 0x2}, {sel("COUNT", 0, 0)}, {2}, {}, kArgs, 0, 0,
       0, 0, "Groupby Column B not in select list"},
      {"unknown format", {2, 0, 2, 16, 1, 0, 0x2}, {sel("", 1, 0, 8, 1, 0, "NOFMT", 0), sel("N", 0, 8)},
       {1}, {}, kArgs, 0, 0, 0, 0, "Format NOFMT not found"},
      {"group record above the output buffer", {2, 0, 2, 16, 1, 0, 0}, {sel("", 4, 0, 8, 2), sel("N", 0, 8)},
       {4}, {}, kArgs, 0, 0, 0, 0, nullptr},
      {"stored HAVING tree refused", {1, 0, 1, 8, 0, 0, 0x8}, {sel("COUNT", 0, 0)}, {}, {}, kArgs, 0, 0, 0, 0,
       nullptr},
      {"order entry out of range", {1, 0, 1, 8, 0, 1, 0}, {sel("COUNT", 0, 0)}, {}, {2}, kArgs, 0, 0, 0, 0,
       nullptr},
      {"column number out of range", {1, 0, 1, 8, 0, 0, 0}, {sel("SUM", 9, 0)}, {}, {}, kArgs, 0, 0, 0, 0,
       nullptr},
      {"output beyond the row", {1, 0, 1, 8, 0, 0, 0}, {sel("SUM", 1, 4)}, {}, {}, kArgs, 0, 0, 0, 0, nullptr},
      {"a count as characters", {1, 0, 1, 8, 0, 0, 0}, {sel("COUNT", 0, 0, 4, 2)}, {}, {}, kArgs, 0, 0, 0, 0,
       nullptr},
      {"MAX of a character column as characters", {1, 0, 1, 6, 0, 0, 0}, {sel("MAX", 3, 0, 6, 2)}, {}, {}, 0, 1, 8,
       0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    hs_rc_t rc = make(c.req, c.sel, c.group, c.order);
    ASSERT_EQ(rc, c.rc);
    if (rc != 0) {
      EXPECT_EQ(gs, nullptr);
      if (c.msg != nullptr) {
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.msg);
      }
      continue;
    }
    EXPECT_EQ(gs->nitems, c.nitems);
    EXPECT_EQ(gs->keysize, c.keysize);
    EXPECT_EQ(gs->keysize % 4, 0);
    EXPECT_EQ(gs->flags & c.flagsset, c.flagsset);
    EXPECT_EQ(gs->flags & c.flagsclear, 0u);
    EXPECT_LE(whgsreclen(gs), WHGS_OUTBUF);
    // Accumulators: 8-aligned in the record, at least 8 bytes apart, inside the aggregate area.
    std::vector<int32_t> offs;
    for (int32_t i = 0; i < gs->nitems; ++i) {
      const whgs_item_t &it = gs->items[i];
      if (it.derived || it.code == 0) continue;
      EXPECT_EQ((gs->keysize + it.valoff) % 8, 0) << i;
      EXPECT_LE(it.valoff + 8, gs->aggsize) << i;
      offs.push_back(it.valoff);
    }
    for (size_t i = 1; i < offs.size(); ++i) EXPECT_GE(offs[i] - offs[i - 1], 8);
  }
}

TEST_F(GroupBy, HelpersAndOrderDetails) {
  cols.add("A", 1, 0, 8);
  cols.add("B", 1, 8, 8);
  // SUM and AVG of A, RANGE of A: AVG takes the explicit SUM; RANGE gets MIN and MAX appended.
  ASSERT_EQ(make({4, 0, 4, 32, 1, 2, 0}, {sel("", 2, 0), sel("SUM", 1, 8), sel("AVG", 1, 16), sel("RANGE", 1, 24)},
                 {2}, {-1, 2}),
            0);
  EXPECT_EQ(gs->nderived, 2);
  const whgs_item_t &avg = gs->items[2];
  EXPECT_TRUE(avg.derived);
  EXPECT_EQ(avg.helpers[WHGS_H_SUM], &gs->items[1]);
  ASSERT_NE(avg.helpers[WHGS_H_COUNT], nullptr);
  EXPECT_EQ(avg.helpers[WHGS_H_COUNT]->code, WHGS_COUNT);
  EXPECT_EQ(std::string(avg.helpers[WHGS_H_COUNT]->sel.keyword, 8), "COUNT   ");
  EXPECT_EQ(gs->items[3].helpers[WHGS_H_MIN]->code, WHGS_MIN);
  EXPECT_EQ(gs->items[3].helpers[WHGS_H_MAX]->code, WHGS_MAX);
  EXPECT_EQ(gs->nitems, 7);
  // A descending first group entry, but the second order entry names a statistic: sorted, flags cleared.
  EXPECT_TRUE(gs->flags & WHGS_F_SORT);
  EXPECT_EQ(gs->keyd[0].flags & WHGS_KD_DESC, 0u);
  EXPECT_EQ(gs->outcmp.ncols, 2);
  // An output length below 8 still leaves every accumulator its 8 bytes.
  std::vector<whgs_sel_t> s = {sel("", 2, 0), sel("SUM", 1, 8, 4), sel("MIN", 1, 12, 4), sel("MAX", 1, 16, 4)};
  ASSERT_EQ(make({4, 0, 4, 20, 1, 0, 0}, s, {2}, {}), 0);
  EXPECT_GE(gs->items[2].valoff - gs->items[1].valoff, 8);
  EXPECT_GE(gs->items[3].valoff - gs->items[2].valoff, 8);
  EXPECT_LE(gs->items[3].valoff + 8, gs->aggsize);
}

TEST(GroupByPool, BlockSizesFromTheRowCache) {
  struct Case {
    double cache;
    int32_t threads;
    uint32_t blocksize;
    int32_t limit, quota;
    uint8_t shared;
  } cases[] = {
      {0, 4, 0x200000, 4, 1, 0},
      {10.0 * 1048576, 8, 0x200000, 8, 1, 0},
      {1.0 * 1073741824, 2, 16u << 20, 64, 32, 0},
      {1.0 * 1073741824, 2, 16u << 20, 64, 64, 1},
      {1, 8, 0x200000, 8, 1, 0},
      {100.0 * 1048576, 3, 8u << 20, 12, 4, 0},
  };
  ASSERT_EQ(whgskeyinit(), 0);
  for (const Case &c : cases) {
    Options o;
    if (c.cache != 0) o.dbl("GRPBYROWCACHE", c.cache);
    whgs_req_t req{1, 0, 1, 8, 0, 0, c.shared ? 0x10 : 0};
    whgs_sel_t s = sel("COUNT", 0, 0);
    whgs_t *gs = nullptr;
    ASSERT_EQ(whgsinitsq(nullptr, &req, &s, 0, nullptr, nullptr, nullptr, nullptr, c.threads, &gs, nullptr), 0);
    EXPECT_EQ(gs->blocksize, c.blocksize) << c.cache;
    EXPECT_EQ(gs->blocklimit, c.limit) << c.cache;
    EXPECT_EQ(gs->slots[c.threads - 1].quota, c.quota) << c.cache;
    // A slot's first block is taken at its first node: threads that meet no row hold none.
    for (int32_t t = 0; t < c.threads; ++t) EXPECT_EQ(gs->slots[t].first.base, nullptr) << t;
    ASSERT_NE(whgsnodealloc(gs, &gs->slots[0]), nullptr);
    EXPECT_EQ(gs->slots[0].first.cap, 65536);
    EXPECT_EQ(gs->slots[0].first.used, whgsnodelen(gs));
    EXPECT_EQ(gs->slots[1].first.cap, 0);
    EXPECT_EQ(gs->slots[0].held, 0);
    EXPECT_EQ(gs->slots[1].fileno, gs->slots[0].fileno + 1);
    whgsfree(gs);
  }
}

// One thread, one numeric group column: negative zero groups with zero, missing values first, and a
// descending segment reverses the order; COUNT of a character column counts non-blanks, NMISS blanks.
TEST_F(GroupBy, KeyOrderNegativeZeroMissingAndDescending) {
  cols.add("G", 1, 0, 8);
  cols.add("C", 2, 8, 8);
  struct Row {
    double g;
    char c[8];
  };
  const double nz = -0.0;
  double missA;
  const uint64_t bA = 0xFFFFC10000000000ULL;  // another missing value
  std::memcpy(&missA, &bA, 8);
  const std::vector<Row> rows = {{3, {'x'}},        {nz, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
                                 {0.0, {'y'}},      {miss(), {'z'}},
                                 {-2, {'w'}},       {missA, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
                                 {-1e300, {'v'}}, {0.0, {'u'}}};
  for (int desc = 0; desc < 2; ++desc) {
    SCOPED_TRACE(desc ? "descending" : "ascending");
    ASSERT_EQ(make({3, 0, 3, 24, 1, 1, 0}, {sel("", 1, 0), sel("COUNT", 2, 8), sel("NMISS", 2, 16)}, {1},
                   {desc ? -1 : 1}),
              0);
    EXPECT_FALSE(gs->flags & WHGS_F_SORT);
    ASSERT_EQ(whgsgetr(gs, 0, rows.data(), sizeof(Row), static_cast<int64_t>(rows.size())), 0);
    EXPECT_EQ(gs->slots[0].ngroups, 6) << "zero and negative zero are one group";
    std::vector<const char *> recs = tree_records(&gs->slots[0]);
    ASSERT_EQ(recs.size(), 6u);
    std::vector<double> got;
    for (const char *r : recs) got.push_back(keynum(gs, r, 0));
    if (desc) std::reverse(got.begin(), got.end());
    EXPECT_TRUE(ismiss(got[0]) && ismiss(got[1])) << "missing values sort first";
    uint64_t b0, b1;
    std::memcpy(&b0, &got[0], 8);
    std::memcpy(&b1, &got[1], 8);
    EXPECT_EQ(b0 ^ b1, bA ^ 0xFFFFD10000000000ULL) << "the two missing classes are two groups";
    EXPECT_EQ(got[2], -1e300);
    EXPECT_EQ(got[3], -2);
    EXPECT_EQ(got[4], 0);
    EXPECT_EQ(got[5], 3);
    // The zero group: rows nz (blank), 0 ('y'), 0 ('u').
    const char *zero = recs[desc ? 1 : 4];
    EXPECT_EQ(acc(gs, zero, 1), 2) << "COUNT of a character column counts non-blank values";
    EXPECT_EQ(acc(gs, zero, 2), 1) << "NMISS counts the blank one";
  }
}

// The key of one numeric group column (made in a register) and the accumulators of 8-byte numeric columns
// (updated without the general path) against the general forms: the same groups grouped with a blank
// character column added (keys built segment by segment) have the same column segment, bit for bit, in the
// same order; SUM of X equals SUM of X times a column of ones (the general path) also through overflows and
// missing values, and COUNT plus NMISS counts every row; for both orders.
TEST_F(GroupBy, OneNumericKeyAndNumericUpdatesEqualTheGeneralForms) {
  cols.add("G", 1, 0, 8);
  cols.add("X", 1, 8, 8);
  cols.add("ONE", 1, 16, 8);
  cols.add("C", 2, 24, 4);
  struct Row {
    double g, x, one;
    char c[4];
  };
  double missA;
  const uint64_t bA = 0xFFFFC10000000000ULL;
  std::memcpy(&missA, &bA, 8);
  const double gv[] = {0.0, -0.0, 1, -1, 2.5, -1e300, 1e300, miss(), missA, 7, 1e-310, -1e-310};
  const double xv[] = {1, -3, 1.7e308, 1.7e308, miss(), 0.5, -1.7e308, missA, 4, -2};
  std::vector<Row> rows;
  std::mt19937 rng(77);
  for (int i = 0; i < 600; ++i)
    rows.push_back({gv[rng() % std::size(gv)], xv[rng() % std::size(xv)], 1.0, {' ', ' ', ' ', ' '}});
  const std::vector<whgs_sel_t> s = {sel("", 1, 0),       sel("SUM", 2, 8),  sel("SUM", 2, 16, 8, 1, 3),
                                     sel("MIN", 2, 24),   sel("MAX", 2, 32), sel("COUNT", 2, 40),
                                     sel("NMISS", 2, 48), sel("COUNT", 0, 56)};
  for (int desc = 0; desc < 2; ++desc) {
    SCOPED_TRACE(desc ? "descending" : "ascending");
    const int32_t ord = desc ? -1 : 1;
    ASSERT_EQ(make({8, 0, 8, 64, 1, 1, 0}, s, {1}, {ord}), 0);
    ASSERT_EQ(gs->keysize, 8);
    ASSERT_EQ(whgsgetr(gs, 0, rows.data(), sizeof(Row), static_cast<int64_t>(rows.size())), 0);
    std::vector<std::vector<char>> one;
    for (const char *r : tree_records(&gs->slots[0])) one.emplace_back(r, r + whgsreclen(gs));
    const int32_t agg1 = gs->aggsize;
    std::vector<int32_t> off;
    for (int i = 0; i < 8; ++i) off.push_back(gs->items[i].valoff);
    const int32_t ovf1 = gs->items[1].ovfoff, ovf2 = gs->items[2].ovfoff;
    ASSERT_EQ(make({9, 0, 9, 68, 2, 2, 0}, [&] {
                std::vector<whgs_sel_t> t = s;
                t.push_back(sel("", 4, 64, 4, 2));
                return t;
              }(), {1, 4}, {ord, 9}),
              0);
    ASSERT_GT(gs->keysize, 8);
    EXPECT_FALSE(gs->flags & WHGS_F_SORT);
    EXPECT_EQ(gs->keyd[0].flags & WHGS_KD_DESC, desc ? WHGS_KD_DESC : 0u);
    ASSERT_EQ(whgsgetr(gs, 0, rows.data(), sizeof(Row), static_cast<int64_t>(rows.size())), 0);
    const std::vector<const char *> two = tree_records(&gs->slots[0]);
    ASSERT_EQ(two.size(), one.size());
    ASSERT_EQ(one.size(), 11u) << "zero and negative zero are one group";
    for (size_t i = 0; i < one.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::memcmp(one[i].data(), two[i], 8), 0) << "the column's segment, as stored";
      for (int it = 1; it < 8; ++it) {
        double a, b;
        std::memcpy(&a, one[i].data() + 8 + off[it], 8);
        std::memcpy(&b, two[i] + gs->keysize + gs->items[it].valoff, 8);
        EXPECT_EQ(std::memcmp(&a, &b, 8), 0) << "item " << it;
      }
      double sum, sumw, count, nmiss, all;
      std::memcpy(&sum, one[i].data() + 8 + off[1], 8);
      std::memcpy(&sumw, one[i].data() + 8 + off[2], 8);
      std::memcpy(&count, one[i].data() + 8 + off[5], 8);
      std::memcpy(&nmiss, one[i].data() + 8 + off[6], 8);
      std::memcpy(&all, one[i].data() + 8 + off[7], 8);
      EXPECT_EQ(std::memcmp(&sum, &sumw, 8), 0) << "SUM and SUM times ones";
      EXPECT_EQ(one[i][8 + ovf1], one[i][8 + ovf2]) << "their overflow bytes";
      EXPECT_EQ(count + nmiss, all);
    }
    EXPECT_LE(agg1, gs->aggsize);
  }
}

// Which members under an index strategy a count of all rows takes from the index's row ids: only a request
// for that count alone, outside missing-poison mode, whose clause the index applies whole, and under EVAL3
// (whose rows still name deleted rows) only a table without deleted rows.
TEST_F(GroupBy, CountFromRowIdsOnlyForTheCountAloneAndAWholeClause) {
  cols.add("G", 1, 0, 8);
  ASSERT_EQ(make({1, 0, 1, 8, 0, 0, 0}, {sel("COUNT", 0, 0)}, {}, {}), 0);
  da_dshdr_t hdr{};
  hdr.rows = 100;
  da_fid_t table;
  table.hdr = &hdr;
  constexpr uint32_t ALL = WH_SEGALL;
  struct Case {
    const char *what;
    uint32_t flags;
    uint32_t status;
    int64_t deleted;
    bool want;
  } cases[] = {
      {"EVAL1", WHGS_F_META40, EVAL1 | ALL, 5, true},
      {"EVAL1 with segment list", WHGS_F_META40, EVAL1 | WH_SEGLIST | ALL, 0, true},
      {"EVAL4", WHGS_F_META40, EVAL4 | ALL, 5, true},
      {"EVAL3 without deleted rows", WHGS_F_META40, EVAL3 | ALL, 0, true},
      {"EVAL3 with deleted rows", WHGS_F_META40, EVAL3 | ALL, 1, false},
      {"part of the clause", WHGS_F_META40, EVAL1 | WH_SEGSOME, 0, false},
      {"row evaluation", WHGS_F_META40, EVAL1 | EVAL2 | ALL, 0, false},
      {"false clause", WHGS_F_META40, EVAL1 | ALL | 0x200, 0, false},
      {"no strategy", WHGS_F_META40, ALL, 0, false},
      {"statistics besides the count", WHGS_F_META40 | WHGS_F_META80, EVAL1 | ALL, 0, false},
      {"statistics alone", WHGS_F_META80, EVAL1 | ALL, 0, false},
      {"missing-poison mode", WHGS_F_META40 | WHGS_F_POISON, EVAL1 | ALL, 0, false},
  };
  const uint32_t keep = gs->flags & ~(WHGS_F_META40 | WHGS_F_META80 | WHGS_F_POISON);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    gs->flags = keep | c.flags;
    hdr.deleted = c.deleted;
    EXPECT_EQ(whgscountidx(gs, &table, c.status), c.want);
    int answered = -1;
    EXPECT_EQ(whprobe(gs, nullptr, &table, c.status, &answered), 0);
    EXPECT_EQ(answered, c.want ? 1 : 0);
    EXPECT_EQ((gs->flags & WHGS_F_METADONE) != 0, c.want);
    EXPECT_EQ(gs->slots[0].counted, 0) << "the workers count these rows";
    whmetareset(gs);
  }
}

// The key-probe descriptor a state offers the planner for one member, and the decision the state records
// over the members of one clause: offered only for statistics from an index outside missing-poison mode, on a
// member without deleted rows, while no member refused; its column is the first record's and its count the
// records besides the first (two columns' statistics cannot be probed into one record). The decision is
// chosen while every member planned chose probing, refused once one did not, and a member is answered by
// probing only under a chosen decision, with EVAL5 and no deleted rows.
TEST_F(GroupBy, KeyProbeOfferAndDecision) {
  cols.add("K", 1, 0, 8);
  ASSERT_EQ(make({1, 0, 1, 8, 0, 0, 0}, {sel("SUM", 1, 0)}, {}, {}), 0);
  auto record = [&](int32_t column) {
    auto *rec = static_cast<whgs_meta_t *>(hsmemcal(1, sizeof(whgs_meta_t)));
    auto *r = static_cast<whms_t *>(hsmemcal(1, sizeof(whms_t)));
    ASSERT_NE(rec, nullptr);
    ASSERT_NE(r, nullptr);
    r->column = column;
    rec->data = r;
    whgs_meta_t **at = &gs->metalist;
    while (*at != nullptr) at = &(*at)->next;
    *at = rec;
  };
  record(2);
  da_dshdr_t hdr{};
  hdr.rows = 100;
  da_fid_t table;
  table.hdr = &hdr;
  const uint32_t keep = gs->flags & ~(WHGS_F_META40 | WHGS_F_META80 | WHGS_F_POISON | WHGS_F_PROBE |
                                      WHGS_F_NOPROBE | WHGS_F_PROBED);
  struct Offer {
    const char *what;
    uint32_t flags;
    int64_t deleted;
    int records;
    bool offered;
    uint32_t probeflags;
    int32_t count;
  } offers[] = {
      {"statistics from an index", WHGS_F_META80, 0, 1, true, WH_PROBE_POSSIBLE, 0},
      {"and a count of all rows", WHGS_F_META40 | WHGS_F_META80, 0, 1, true, WH_PROBE_ASKED | WH_PROBE_POSSIBLE, 0},
      {"two columns", WHGS_F_META80, 0, 2, true, WH_PROBE_POSSIBLE, 1},
      {"a count of all rows alone", WHGS_F_META40, 0, 1, false, 0, 0},
      {"deleted rows", WHGS_F_META80, 3, 1, false, 0, 0},
      {"missing-poison mode", WHGS_F_META80 | WHGS_F_POISON, 0, 1, false, 0, 0},
      {"a member refused before", WHGS_F_META80 | WHGS_F_NOPROBE | WHGS_F_PROBED, 0, 1, false, 0, 0},
  };
  for (const Offer &c : offers) {
    SCOPED_TRACE(c.what);
    if (c.records == 2 && gs->metalist->next == nullptr) record(3);
    gs->flags = keep | c.flags;
    hdr.deleted = c.deleted;
    wh_probe_t p{0x7, -1, -1};
    ASSERT_EQ(whgsprobedesc(gs, &table, &p), c.offered ? 1 : 0);
    if (!c.offered) continue;
    EXPECT_EQ(p.flags, c.probeflags);
    EXPECT_EQ(p.column, 2);
    EXPECT_EQ(p.count, c.count);
    EXPECT_NE(p.ok, nullptr);
    EXPECT_EQ(p.arg, gs);
  }
  // The decision over the members of one clause.
  hdr.deleted = 0;
  gs->flags = keep | WHGS_F_META80;
  const uint32_t E5 = EVAL5 | WH_SEGALL;
  auto decided = [&] { return gs->flags & (WHGS_F_PROBE | WHGS_F_NOPROBE | WHGS_F_PROBED); };
  whgsprobenote(gs, WH_ALWAYS_FALSE);
  EXPECT_EQ(decided(), 0u) << "a member decided without a strategy";
  whgsprobenote(gs, E5);
  EXPECT_EQ(decided(), WHGS_F_PROBE | WHGS_F_PROBED);
  EXPECT_TRUE(whgsprobed(gs, &table, E5));
  EXPECT_FALSE(whgsprobed(gs, &table, EVAL1 | WH_SEGALL)) << "a member not planned for probing";
  EXPECT_FALSE(whgsprobed(gs, &table, E5 | EVAL2)) << "row evaluation";
  hdr.deleted = 1;
  EXPECT_FALSE(whgsprobed(gs, &table, E5)) << "rows deleted since the planning";
  hdr.deleted = 0;
  whgsprobenote(gs, EVAL1 | WH_SEGALL);
  EXPECT_EQ(decided(), WHGS_F_NOPROBE | WHGS_F_PROBED);
  EXPECT_FALSE(whgsprobed(gs, &table, E5));
  whgsprobenote(gs, E5);
  EXPECT_EQ(decided(), WHGS_F_NOPROBE | WHGS_F_PROBED) << "a later member does not undo a refusal";
  whgsprobeclear(gs);
  EXPECT_EQ(decided(), 0u);
  int answered = -1;
  EXPECT_EQ(whprobe(gs, nullptr, &table, E5, &answered), 0);
  EXPECT_EQ(answered, 0) << "no decision, no probe";
}

// SUM and USS overflow: the group's value becomes missing, its overflow byte stays set for the rest of the
// group, the item and the state are marked; other groups are unaffected.
TEST_F(GroupBy, SumAndUssOverflow) {
  cols.add("G", 1, 0, 8);
  cols.add("X", 1, 8, 8);
  cols.add("W", 1, 16, 8);
  struct Row {
    double g, x, w;
  };
  ASSERT_EQ(make({4, 0, 4, 32, 1, 0, 0}, {sel("", 1, 0), sel("SUM", 2, 8), sel("USS", 2, 16), sel("SUM", 2, 24, 8, 1, 3)},
                 {1}, {}),
            0);
  const std::vector<Row> rows = {
      {1, 1.7e308, 1}, {1, 1.7e308, 1}, {1, -5, 1},  // the sum leaves the range, and stays missing
      {2, 3, 2},       {2, 4, 2},                    // ordinary
      {3, 1e200, 1e200},                             // x * w leaves the range, and so does x squared
      {4, 2, 1},       {4, miss(), 2},  {4, 5, miss()},
  };
  ASSERT_EQ(whgsgetr(gs, 0, rows.data(), sizeof(Row), static_cast<int64_t>(rows.size())), 0);
  std::vector<const char *> recs = tree_records(&gs->slots[0]);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_TRUE(ismiss(acc(gs, recs[0], 1)));
  EXPECT_EQ(ovf(gs, recs[0], 1), 1);
  EXPECT_TRUE(ismiss(acc(gs, recs[0], 2)));
  EXPECT_EQ(ovf(gs, recs[0], 2), 1);
  EXPECT_EQ(acc(gs, recs[1], 1), 7);
  EXPECT_EQ(acc(gs, recs[1], 2), 25);
  EXPECT_EQ(ovf(gs, recs[1], 1), 0);
  EXPECT_EQ(acc(gs, recs[1], 3), 14);
  EXPECT_EQ(ovf(gs, recs[1], 3), 0);
  EXPECT_TRUE(ismiss(acc(gs, recs[2], 3)));
  EXPECT_EQ(ovf(gs, recs[2], 3), 1);
  EXPECT_EQ(acc(gs, recs[2], 1), 1e200);
  EXPECT_TRUE(ismiss(acc(gs, recs[2], 2))) << "(1e200)^2 leaves the range";
  EXPECT_EQ(acc(gs, recs[3], 1), 7) << "a missing value adds nothing";
  EXPECT_EQ(acc(gs, recs[3], 3), 2 + 0.0 * 5) << "a missing multiplier counts as 0";
  EXPECT_EQ(acc(gs, recs[3], 2), 29);
  EXPECT_TRUE(gs->flags & WHGS_F_OVF);
  EXPECT_EQ(gs->items[1].ovfnoted, 1);
  EXPECT_EQ(gs->items[2].ovfnoted, 1);
  EXPECT_EQ(gs->items[3].ovfnoted, 1);
}

TEST_F(GroupBy, SumOfOneMissingRowIsMissing) {
  cols.add("G", 1, 0, 8);
  cols.add("X", 1, 8, 8);
  ASSERT_EQ(make({2, 0, 2, 16, 1, 0, 0}, {sel("", 1, 0), sel("SUM", 2, 8)}, {1}, {}), 0);
  const double rows[][2] = {{1, miss()}, {2, miss()}, {2, 4}};
  ASSERT_EQ(whgsgetr(gs, 0, rows, 16, 3), 0);
  std::vector<const char *> recs = tree_records(&gs->slots[0]);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(ismiss(acc(gs, recs[0], 1)));
  EXPECT_EQ(acc(gs, recs[1], 1), 4) << "a missing sum takes the next value";
  EXPECT_FALSE(gs->flags & WHGS_F_OVF);
}

// Missing-poison mode: a missing value zeroes the group and sets poison byte 1; the group's next row sets 2
// and starts the accumulators afresh.
TEST_F(GroupBy, MissingPoison) {
  cols.add("G", 1, 0, 8);
  cols.add("X", 1, 8, 8);
  ASSERT_EQ(make({4, 0, 4, 32, 1, 0, 0x100}, {sel("", 1, 0), sel("SUM", 2, 8), sel("COUNT", 2, 16), sel("MIN", 2, 24)},
                 {1}, {}),
            0);
  ASSERT_EQ(whgspoison(gs), 1);
  const double rows[][2] = {{1, 5}, {1, 6}, {1, miss()}, {1, 7}, {1, 9}, {2, 3}, {3, miss()}};
  ASSERT_EQ(whgsgetr(gs, 0, rows, 16, 7), 0);
  EXPECT_EQ(gs->slots[0].poisons, 2u);
  std::vector<const char *> recs = tree_records(&gs->slots[0]);
  ASSERT_EQ(recs.size(), 3u);
  const char *agg1 = recs[0] + gs->keysize;
  EXPECT_EQ(agg1[gs->poisonoff], 2);
  EXPECT_EQ(acc(gs, recs[0], 1), 16);
  EXPECT_EQ(acc(gs, recs[0], 2), 2);
  EXPECT_EQ(acc(gs, recs[0], 3), 7);
  EXPECT_EQ((recs[1] + gs->keysize)[gs->poisonoff], 0);
  EXPECT_EQ(acc(gs, recs[1], 1), 3);
  EXPECT_EQ((recs[2] + gs->keysize)[gs->poisonoff], 1);
  EXPECT_EQ(acc(gs, recs[2], 1), 0);
}

// A formatted group column: values that format alike fall into one group, ordered by their formatted text.
TEST_F(GroupBy, FormattedGroupColumn) {
  cols.add("G", 1, 0, 8);
  ASSERT_EQ(make({2, 0, 2, 16, 1, 0, 0x2}, {sel("", 1, 0, 8, 1, 0, "F", 3), sel("COUNT", 0, 8)}, {1}, {}), 0);
  EXPECT_EQ(gs->keyd[0].width, 3);
  const double rows[] = {1.4, 1.2, 2.0, 12.0, 0.9};
  ASSERT_EQ(whgsgetr(gs, 0, rows, 8, 5), 0);
  std::vector<const char *> recs = tree_records(&gs->slots[0]);
  ASSERT_EQ(recs.size(), 3u);
  std::vector<unsigned char> k = unkey(gs, recs[0]);
  EXPECT_EQ(std::string(k.begin(), k.begin() + 3), "  1");
  EXPECT_EQ(acc(gs, recs[0], 1), 3);
  EXPECT_EQ(acc(gs, recs[0], 0), 1.4) << "a numeric plain value is the group's first row's";
}

// Eight threads with a row cache small enough that every thread writes several bins: each bin holds its
// records in ascending key order without repeats, and the bins and trees together give every group's
// statistics exactly as a one-thread reference.
TEST_F(GroupBy, EightThreadsSpillBinsMatchReference) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);  // the least: one 2 MiB block per thread besides its first
  constexpr int K = 0, G = 200, X = 208, W = 216, C = 224, ROW = 232;
  cols.add("K", 2, K, 200);
  cols.add("G", 1, G, 8);
  cols.add("X", 1, X, 8);
  cols.add("W", 1, W, 8);
  cols.add("C", 2, C, 4);
  const std::vector<whgs_sel_t> s = {
      sel("", 1, 0, 200, 2), sel("", 2, 200),   sel("COUNT", 0, 208), sel("SUM", 3, 216),
      sel("MIN", 3, 224),    sel("MAX", 3, 232), sel("NMISS", 3, 240), sel("USS", 3, 248),
      sel("AVG", 3, 256),    sel("MAX", 5, 264, 4, 2), sel("SUM", 3, 268, 8, 1, 4)};
  constexpr int T = 8, PER = 40000, IDS = 100000;
  ASSERT_EQ(make({11, 0, 11, 276, 2, 0, 0}, s, {1, 2}, {}, T), 0);
  ASSERT_NE(gs->items[0].keyval, nullptr);
  // Rows of every thread, made beforehand.
  std::vector<std::vector<unsigned char>> rows(T);
  struct Ref {
    double count = 0, sum = 0, min = 0, max = 0, nmiss = 0, uss = 0, sumxw = 0, countx = 0;
    bool any = false;
    std::string maxc;
  };
  std::map<std::string, Ref> ref;  // by K text and G
  for (int t = 0; t < T; ++t) {
    std::mt19937 rng(1234 + t);
    rows[t].assign(static_cast<size_t>(PER) * ROW, ' ');
    for (int r = 0; r < PER; ++r) {
      unsigned char *p = rows[t].data() + static_cast<size_t>(r) * ROW;
      const int id = static_cast<int>(rng() % IDS);
      char kt[16];
      std::snprintf(kt, sizeof kt, "key%06d", id / 3);
      std::memcpy(p + K, kt, std::strlen(kt));
      const double g = (id % 3) - 1.0, x = (rng() % 13 == 0) ? miss() : static_cast<double>(rng() % 2001) - 1000,
                   w = (rng() % 17 == 0) ? miss() : static_cast<double>(rng() % 5);
      std::memcpy(p + G, &g, 8);
      std::memcpy(p + X, &x, 8);
      std::memcpy(p + W, &w, 8);
      const char cv[4] = {static_cast<char>('a' + rng() % 26), 'q', 'q', 'q'};
      if (rng() % 7 != 0) std::memcpy(p + C, cv, 4);
      Ref &f = ref[std::string(kt) + "/" + std::to_string(static_cast<int>(g))];
      f.count += 1;
      if (ismiss(x)) {
        f.nmiss += 1;
      } else {
        f.countx += 1;
        f.sum += x;
        f.uss += x * x;
        f.sumxw += x * (ismiss(w) ? 0 : w);
        if (!f.any || x < f.min) f.min = x;
        if (!f.any || x > f.max) f.max = x;
        f.any = true;
      }
      const std::string c(reinterpret_cast<char *>(p + C), 4);
      if (c != "    " && c > f.maxc) f.maxc = c;
    }
  }
  std::vector<std::thread> th;
  std::vector<hs_rc_t> rcs(T, -1);
  for (int t = 0; t < T; ++t)
    th.emplace_back([&, t] {
      hs_rc_t rc = 0;
      for (int r = 0; r < PER && rc == 0; r += 100)
        rc = whgsgetr(gs, t, rows[t].data() + static_cast<size_t>(r) * ROW, ROW, 100);
      rcs[t] = rc;
    });
  for (std::thread &x : th) x.join();
  for (int t = 0; t < T; ++t) ASSERT_EQ(rcs[t], 0) << t;
  EXPECT_EQ(gs->rowsseen, static_cast<uint64_t>(T) * PER);
  // Combine the bins and trees the way a merge would.
  const int32_t rec = whgsreclen(gs);
  std::map<std::string, std::vector<char>> got;
  auto fold = [&](const char *r) {
    std::vector<unsigned char> k = unkey(gs, r);
    std::string kt(reinterpret_cast<char *>(k.data()), 200);
    kt.erase(kt.find_last_not_of(' ') + 1);
    const double g = keynum(gs, r, 1);
    const std::string name = kt + "/" + std::to_string(static_cast<int>(g));
    auto it = got.find(name);
    if (it == got.end()) {
      got.emplace(name, std::vector<char>(r, r + rec));
      return;
    }
    char *a = it->second.data();
    auto add = [&](int item) {
      double u = acc(gs, a, item), v = acc(gs, r, item);
      double s2 = ismiss(u) ? v : ismiss(v) ? u : u + v;
      std::memcpy(a + gs->keysize + gs->items[item].valoff, &s2, 8);
    };
    for (int item : {2, 3, 6, 7, 10}) add(item);
    add(gs->items[8].helpers[WHGS_H_COUNT] - gs->items);
    const double mn = acc(gs, a, 4), mn2 = acc(gs, r, 4), mx = acc(gs, a, 5), mx2 = acc(gs, r, 5);
    if (ismiss(mn) || (!ismiss(mn2) && mn2 < mn)) std::memcpy(a + gs->keysize + gs->items[4].valoff, &mn2, 8);
    if (ismiss(mx) || (!ismiss(mx2) && mx2 > mx)) std::memcpy(a + gs->keysize + gs->items[5].valoff, &mx2, 8);
    char *ca = a + gs->keysize + gs->items[9].valoff;
    const char *cb = r + gs->keysize + gs->items[9].valoff;
    if (std::memcmp(cb, "    ", 4) != 0 && (std::memcmp(ca, "    ", 4) == 0 || std::memcmp(cb, ca, 4) > 0))
      std::memcpy(ca, cb, 4);
  };
  std::vector<char> buf;
  for (int t = 0; t < T; ++t) {
    whgs_slot_t *sl = &gs->slots[t];
    EXPECT_GE(sl->nbins, 3) << "thread " << t << " spills several bins";
    int64_t pos = -1;
    int nb = 0;
    uint64_t inbins = 0;
    for (whgs_bin_t *b = sl->firstbin; b != nullptr; b = b->next, ++nb) {
      EXPECT_EQ(b->owner, sl);
      EXPECT_EQ(b->inmem, 0);
      if (pos >= 0) {
        EXPECT_EQ(b->start, pos) << "bins follow one another";
      }
      buf.resize(static_cast<size_t>(b->nrec) * rec);
      int32_t n = 0;
      ASSERT_EQ(sl->spill->ops.read(sl->spill, buf.data(), static_cast<int32_t>(buf.size()), b->start, &n), 0);
      ASSERT_EQ(n, static_cast<int32_t>(buf.size()));
      for (int64_t i = 0; i < b->nrec; ++i) {
        const char *r = buf.data() + i * rec;
        if (i > 0) {
          const char *p = r - rec;
          int c = 0;
          for (int32_t w = 0; w < gs->keysize && c == 0; w += 4) {
            uint32_t x, y;
            std::memcpy(&x, p + w, 4);
            std::memcpy(&y, r + w, 4);
            c = x < y ? -1 : x > y ? 1 : 0;
          }
          ASSERT_LT(c, 0) << "ascending without repeats";
        }
        fold(r);
      }
      pos = b->start + b->nrec * rec;
      inbins += static_cast<uint64_t>(b->nrec);
    }
    EXPECT_EQ(nb, sl->nbins);
    EXPECT_EQ(inbins, sl->written);
    for (const char *r : tree_records(sl)) fold(r);
  }
  ASSERT_EQ(got.size(), ref.size());
  for (const auto &[name, f] : ref) {
    SCOPED_TRACE(name);
    auto it = got.find(name);
    ASSERT_NE(it, got.end());
    const char *a = it->second.data();
    EXPECT_EQ(acc(gs, a, 2), f.count);
    EXPECT_EQ(acc(gs, a, 6), f.nmiss);
    if (f.any) {
      EXPECT_EQ(acc(gs, a, 3), f.sum);
      EXPECT_EQ(acc(gs, a, 4), f.min);
      EXPECT_EQ(acc(gs, a, 5), f.max);
      EXPECT_EQ(acc(gs, a, 7), f.uss);
      EXPECT_EQ(acc(gs, a, 10), f.sumxw);
      EXPECT_EQ(acc(gs, a, gs->items[8].helpers[WHGS_H_COUNT] - gs->items), f.countx);
    } else {
      EXPECT_TRUE(ismiss(acc(gs, a, 3)));
    }
    EXPECT_EQ(std::string(a + gs->keysize + gs->items[9].valoff, 4), f.maxc.empty() ? "    " : f.maxc);
  }
}

}  // namespace

namespace {

// zavlinsw against a sorted reference for keys of 1 to 5 words (the paired and the odd last word): nodes come
// out in the order of their keys' unsigned native words, the first word deciding first, and an equal key
// gives back the node already holding it.
TEST(GroupByTree, WordInsertOrdersAndFindsEqualKeys) {
  struct Node {
    zavl_node_t hdr;
    uint32_t key[5];
  };
  static_assert(offsetof(Node, key) == WHGS_KEYOFF);
  for (int32_t words = 1; words <= 5; ++words) {
    std::mt19937 rng(7 + words);
    std::vector<Node> nodes(3000);
    std::map<std::vector<uint32_t>, Node *> ref;
    void *root = nullptr;
    for (Node &n : nodes) {
      // Many repeats, words with the high bit set and words that differ only in their high half.
      for (uint32_t &w : n.key) {
        const uint32_t r = rng() % 8;
        w = r == 0 ? 0xFFFFFFFFu : r == 1 ? 0x80000000u + rng() % 3 : r == 2 ? (rng() % 3) << 16 : rng() % 20;
      }
      std::vector<uint32_t> k(n.key, n.key + words);
      void *got = zavlinsw(&root, &n, WHGS_KEYOFF, words);
      auto it = ref.find(k);
      if (it == ref.end()) {
        EXPECT_EQ(got, &n) << words;
        ref.emplace(k, &n);
      } else {
        EXPECT_EQ(got, it->second) << words;
      }
    }
    std::vector<Node *> order;
    for (void *n = zavlwalk(root); n != nullptr; n = zavlnext(n)) order.push_back(static_cast<Node *>(n));
    ASSERT_EQ(order.size(), ref.size()) << words;
    size_t i = 0;
    for (const auto &[k, n] : ref) EXPECT_EQ(order[i++], n) << words;
  }
}

}  // namespace

// A key format that cannot format the row's value fails the call (0x80000603) and makes no group.
TEST_F(GroupBy, FailingKeyFormatFailsTheCall) {
  cols.add("G", 1, 0, 8);
  ASSERT_EQ(make({2, 0, 2, 16, 1, 0, 0x2}, {sel("", 1, 0, 8, 1, 0, "SSN", 8), sel("COUNT", 0, 8)}, {1}, {}), 0);
  const double rows[] = {1.0};
  EXPECT_EQ(whgsgetr(gs, 0, rows, 8, 1), hs_rc(0x80000603));
  EXPECT_EQ(gs->slots[0].ngroups, 0) << "no group made of the row";
}

// The server constructor over an open table's columns: a stored HAVING tree is rebuilt and owned (released
// by whgsfree), a damaged one fails the creation with the reader's status and leaves nothing, and a request
// claiming a ready-made tree is refused.
TEST_F(GroupBy, ServerHavingTree) {
  cols.add("G", 1, 0, 8);
  cols.add("X", 1, 8, 8);
  da_fid_t table;
  table.ncols = static_cast<int32_t>(cols.v.size());
  table.vars = cols.v.data();
  const std::vector<whgs_sel_t> s = {sel("", 1, 0), sel("SUM", 2, 8), sel("COUNT", 0, 16)};
  const std::vector<int32_t> group = {1};
  const whtest::Tree src(whtest::op(WH_CGT, {whtest::col("X", 8, -8), whtest::num(0)}));
  std::vector<uint8_t> good = whtest::stored(src.root);
  std::vector<uint8_t> bad = good;
  bad.resize(bad.size() / 2);
  struct Case {
    const char *what;
    int32_t flags;
    const std::vector<uint8_t> *tree;
    bool ok;
  } cases[] = {{"stored tree rebuilt", 0x8, &good, true},
               {"damaged stored tree", 0x8, &bad, false},
               {"ready-made claimed over the wire", 0x48, &good, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const whgs_req_t req{3, 0, 2, 16, 1, 0, c.flags};
    const wh_stored_t st{c.tree->data(), c.tree->size()};
    whgs_t *g = nullptr;
    char *m = nullptr;
    hs_rc_t rc = whgsinit(nullptr, &table, &req, s.data(), group.data(), nullptr, &st, 2, &g, &m, 0);
    if (!c.ok) {
      EXPECT_LT(rc, 0);
      EXPECT_EQ(g, nullptr);
      continue;
    }
    ASSERT_EQ(rc, 0);
    ASSERT_NE(g->having, nullptr);
    EXPECT_EQ(g->having->kind, WH_CGT);
    EXPECT_FALSE(g->flags & WHGS_F_BORROWED);
    EXPECT_EQ(g->table, &table);
    EXPECT_EQ(g->ndeliver, 2);
    EXPECT_EQ(whgsfree(g), 0);
  }
}

// Eight threads sharing one node budget: blocks in use never exceed the limit, threads that find none spill,
// and every row is counted exactly once over the bins and trees.
TEST_F(GroupBy, SharedBudgetCountsEveryRow) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);
  cols.add("K", 2, 0, 200);
  constexpr int T = 8, PER = 20000;
  ASSERT_EQ(make({2, 0, 2, 208, 1, 0, 0x10}, {sel("", 1, 0, 200, 2), sel("COUNT", 0, 200)}, {1}, {}, T), 0);
  ASSERT_EQ(gs->slots[0].quota, gs->blocklimit);
  std::vector<std::vector<char>> rows(T, std::vector<char>(static_cast<size_t>(PER) * 200, ' '));
  for (int t = 0; t < T; ++t)
    for (int r = 0; r < PER; ++r) {
      char kt[24];
      std::snprintf(kt, sizeof kt, "k%d", (r * 7919 + t * 13) % 50000);
      std::memcpy(rows[t].data() + static_cast<size_t>(r) * 200, kt, std::strlen(kt));
    }
  std::vector<std::thread> th;
  std::vector<hs_rc_t> rcs(T, -1);
  for (int t = 0; t < T; ++t)
    th.emplace_back([&, t] {
      hs_rc_t rc = 0;
      for (int r = 0; r < PER && rc == 0; r += 500)
        rc = whgsgetr(gs, t, rows[t].data() + static_cast<size_t>(r) * 200, 200, 500);
      rcs[t] = rc;
    });
  for (std::thread &x : th) x.join();
  for (int t = 0; t < T; ++t) ASSERT_EQ(rcs[t], 0) << t;
  EXPECT_LE(gs->blocksused, gs->blocklimit);
  const int32_t rec = whgsreclen(gs);
  double total = 0;
  int bins = 0;
  std::vector<char> buf;
  for (int t = 0; t < T; ++t) {
    whgs_slot_t *sl = &gs->slots[t];
    for (whgs_bin_t *b = sl->firstbin; b != nullptr; b = b->next, ++bins) {
      buf.resize(static_cast<size_t>(b->nrec) * rec);
      int32_t n = 0;
      ASSERT_EQ(sl->spill->ops.read(sl->spill, buf.data(), static_cast<int32_t>(buf.size()), b->start, &n), 0);
      for (int64_t i = 0; i < b->nrec; ++i) total += acc(gs, buf.data() + i * rec, 1);
    }
    for (const char *r : tree_records(sl)) total += acc(gs, r, 1);
  }
  EXPECT_GT(bins, 0);
  EXPECT_EQ(total, static_cast<double>(T) * PER);
}

// Eight threads that each spill several bins, merged: every statistic, the distinct ones included, equals a
// one-thread reference, and the groups come out in group order.
TEST_F(GroupBy, EightThreadsMergedEqualReference) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);
  constexpr int ROW = 128, T = 8, PER = 30000, IDS = 60000, OUT = 192;
  cols.add("K", 2, 0, 120);
  cols.add("X", 1, 120, 8);
  const std::vector<whgs_sel_t> s = {sel("", 1, 0, 120, 2), sel("COUNT", 0, 120), sel("SUM", 2, 128),
                                     sel("MIN", 2, 136),     sel("MAX", 2, 144),   sel("AVG", 2, 152),
                                     sel("COUNTD", 2, 160),  sel("SUMD", 2, 168),  sel("NMISS", 2, 176),
                                     sel("RANGE", 2, 184)};
  ASSERT_EQ(make({10, 0, 10, OUT, 1, 0, 0}, s, {1}, {}, T), 0);
  struct Ref {
    double count = 0, sum = 0, nmiss = 0, n = 0, min = 0, max = 0;
    std::set<double> distinct;
  };
  std::map<std::string, Ref> ref;
  std::vector<std::vector<char>> rows(T, std::vector<char>(static_cast<size_t>(PER) * ROW, ' '));
  for (int t = 0; t < T; ++t) {
    std::mt19937 rng(99 + t);
    for (int r = 0; r < PER; ++r) {
      char *p = rows[t].data() + static_cast<size_t>(r) * ROW;
      char kt[16];
      std::snprintf(kt, sizeof kt, "g%06d", static_cast<int>(rng() % IDS) / 3);
      std::memcpy(p, kt, std::strlen(kt));
      const double x = rng() % 23 == 0 ? miss() : static_cast<double>(rng() % 41) - 20;
      std::memcpy(p + 120, &x, 8);
      Ref &f = ref[kt];
      f.count += 1;
      if (ismiss(x)) {
        f.nmiss += 1;
        continue;
      }
      f.min = f.n == 0 || x < f.min ? x : f.min;
      f.max = f.n == 0 || x > f.max ? x : f.max;
      f.n += 1;
      f.sum += x;
      f.distinct.insert(x);
    }
  }
  std::vector<std::thread> th;
  std::vector<hs_rc_t> rcs(T, -1);
  for (int t = 0; t < T; ++t)
    th.emplace_back([&, t] {
      hs_rc_t rc = 0;
      for (int r = 0; r < PER && rc == 0; r += 250)
        rc = whgsgetr(gs, t, rows[t].data() + static_cast<size_t>(r) * ROW, ROW, 250);
      rcs[t] = rc;
    });
  for (std::thread &x : th) x.join();
  for (int t = 0; t < T; ++t) {
    ASSERT_EQ(rcs[t], 0) << t;
    EXPECT_GE(gs->slots[t].nbins, 2) << "thread " << t << " spills several bins";
  }
  std::vector<std::string> out;
  auto deliver = [](const void *recs, int32_t count, const int32_t layout[2], void *arg) -> hs_rc_t {
    auto *v = static_cast<std::vector<std::string> *>(arg);
    const char *p = static_cast<const char *>(recs);
    for (int32_t i = 0; i < count; ++i, p += layout[0] + layout[1]) v->emplace_back(p + layout[0], layout[1]);
    return 0;
  };
  ASSERT_EQ(whgsmerge(gs, deliver, &out), 0);
  ASSERT_EQ(out.size(), ref.size());
  auto num = [](const std::string &r, int off) {
    double d;
    std::memcpy(&d, r.data() + off, 8);
    return d;
  };
  size_t i = 0;
  for (const auto &[k, f] : ref) {
    SCOPED_TRACE(k);
    const std::string &r = out[i++];
    ASSERT_EQ(r.size(), static_cast<size_t>(OUT));
    std::string kt = r.substr(0, 120);
    kt.erase(kt.find_last_not_of(' ') + 1);
    ASSERT_EQ(kt, k) << "group order";
    EXPECT_EQ(num(r, 120), f.count);
    EXPECT_EQ(num(r, 176), f.nmiss);
    if (f.n == 0) {
      EXPECT_TRUE(ismiss(num(r, 128)) && ismiss(num(r, 136)) && ismiss(num(r, 144)));
      continue;
    }
    EXPECT_EQ(num(r, 128), f.sum);
    EXPECT_EQ(num(r, 136), f.min);
    EXPECT_EQ(num(r, 144), f.max);
    EXPECT_DOUBLE_EQ(num(r, 152), f.sum / f.n);
    EXPECT_EQ(num(r, 160), static_cast<double>(f.distinct.size()));
    double sd = 0;
    for (double d : f.distinct) sd += d;
    EXPECT_EQ(num(r, 168), sd);
    EXPECT_EQ(num(r, 184), f.max - f.min);
  }
}

// Spill bins read through buffers of BINBUFSIZE bytes: a size not above the record size fails the merge.
TEST_F(GroupBy, BinBufferBelowTheRecordFailsTheMerge) {
  Options o;
  o.dbl("GRPBYROWCACHE", 1);
  cols.add("K", 2, 0, 200);
  constexpr int T = 2, PER = 40000;
  ASSERT_EQ(make({2, 0, 2, 208, 1, 0, 0}, {sel("", 1, 0, 200, 2), sel("COUNT", 0, 200)}, {1}, {}, T), 0);
  std::vector<char> rows(static_cast<size_t>(PER) * 200, ' ');
  for (int r = 0; r < PER; ++r) {
    char kt[16];
    std::snprintf(kt, sizeof kt, "k%d", r);
    std::memcpy(rows.data() + static_cast<size_t>(r) * 200, kt, std::strlen(kt));
  }
  for (int t = 0; t < T; ++t) ASSERT_EQ(whgsgetr(gs, t, rows.data(), 200, PER), 0);
  ASSERT_GT(gs->slots[0].nbins, 0);
  o.integer("BINBUFSIZE", whgsreclen(gs) - 1);
  auto deliver = [](const void *, int32_t, const int32_t *, void *) -> hs_rc_t { return 0; };
  EXPECT_EQ(whgsmerge(gs, deliver, nullptr), hs_rc(0x80000608));
}

// An entry kept only for HAVING may lie beyond the delivered row: it is built in the scratch row, which has
// room for it, and only the delivered part goes out.
TEST_F(GroupBy, HiddenEntryBeyondTheDeliveredRow) {
  cols.add("G", 1, 0, 8);
  cols.add("X", 1, 8, 8);
  ASSERT_EQ(make({2, 0, 1, 8, 1, 0, 0}, {sel("", 1, 0), sel("SUM", 2, 4096)}, {1}, {}), 0);
  const double rows[][2] = {{2, 5}, {1, 3}, {2, 6}};
  ASSERT_EQ(whgsgetr(gs, 0, rows, 16, 3), 0);
  std::vector<double> out;
  auto deliver = [](const void *recs, int32_t count, const int32_t layout[2], void *arg) -> hs_rc_t {
    const char *p = static_cast<const char *>(recs);
    for (int32_t i = 0; i < count; ++i, p += layout[0] + layout[1]) {
      double d;
      std::memcpy(&d, p + layout[0], 8);
      static_cast<std::vector<double> *>(arg)->push_back(d);
    }
    return 0;
  };
  ASSERT_EQ(whgsmerge(gs, deliver, &out), 0);
  EXPECT_EQ(out, (std::vector<double>{1, 2}));
}
