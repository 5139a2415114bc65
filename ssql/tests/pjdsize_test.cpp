// The planner's size estimates: the SQLMAGIC parse, the guarded product, the selectivity of conditions and
// the rows, bytes and selectivity of each plan node code, on built nodes and on a tree of the real phases.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "pjdsize.h"
#include "sqlprepfix.h"
#include "sqxstep.h"

namespace {

const double kDflt[PJD_NMAGIC] = {0.1, 0.25, 0.1, 0.15, 0.1, 0.5, 0.33, 0.8, 0.5, 100000, 10000};

TEST(PjdMagicParse, TableOfTexts) {
  // The constants that differ from the defaults, in order from constant 0.
  using Changes = std::vector<std::pair<int, double>>;
  const Changes all11 = {{0, 0.01}, {1, 0.02}, {2, 0.03}, {3, 0.04}, {4, 0.05}, {5, 0.06},
                         {6, 0.07}, {7, 0.08}, {8, 0.09}, {9, 10},   {10, 11}};
  const Changes first9(all11.begin(), all11.begin() + 9);
  struct Case {
    const char *text;
    int32_t accepted;
    int32_t bad;
    Changes changes;
  };
  const Case cases[] = {
      {"", 0, 0, {}},
      {"NOTHING HERE", 0, 0, {}},
      {"MAGIC20,", 1, 0, {{0, 0.2}}},
      {"MAGIC20", 0, 1, {}},  // no comma: nothing changes
      {"MAGIC10,25,10,15,10,50,33,80,50,100000,10000,", 11, 0, {}},
      {"MAGIC1,2,3,4,5,6,7,8,9,10,11,", 11, 0, all11},
      {"MAGIC1,2,3,4,5,6,7,8,9,10,11,12,13,", 11, 0, all11},  // fields past the eleventh are not read
      {"  xx MAGIC 30 , -0,", 2, 0, {{0, 0.3}, {1, 0}}},      // blank-padded, signed
      {"MAGIC+40,", 1, 0, {{0, 0.4}}},
      {"MAGIC100,0,", 2, 0, {{0, 1}, {1, 0}}},               // the ends of the range
      {"MAGIC20,,30,", 1, 1, {{0, 0.2}}},                    // an empty field stops the parse
      {"MAGIC20,3x,30,", 1, 1, {{0, 0.2}}},                  // not a number
      {"MAGIC20,abc,", 1, 1, {{0, 0.2}}},
      {"MAGIC20,1 2,", 1, 1, {{0, 0.2}}},
      {"MAGIC20,  ,", 1, 1, {{0, 0.2}}},
      {"MAGIC20,-,", 1, 1, {{0, 0.2}}},
      {"MAGIC101,", 0, 1, {}},                               // a percentage above 100
      {"MAGIC-1,", 0, 1, {}},                                // below 0
      {"MAGIC1,2,3,4,5,6,7,8,9,-5,", 9, 1, first9},          // a negative row count
      {"MAGIC1,2,3,4,5,6,7,8,9,2147483647,", 10, 0, [&] {
         Changes c = first9;
         c.push_back({9, 2147483647.0});
         return c;
       }()},
      {"MAGIC1,2,3,4,5,6,7,8,9,2147483648,", 9, 1, first9},  // past a 32-bit integer
      {"MAGIC1,2,3,4,5,6,7,8,9,99999999999999999999,", 9, 1, first9},
      {"magic20,", 0, 0, {}},                                // the word is MAGIC in capitals
      {"MAGIC20,MAGIC30,", 1, 1, {{0, 0.2}}},                // only the first MAGIC counts
  };
  for (const Case &c : cases) {
    double out[PJD_NMAGIC];
    pjd_magicparse_t info{};
    pjdmagicparse(c.text, -1, out, &info);
    EXPECT_EQ(info.accepted, c.accepted) << c.text;
    EXPECT_EQ(info.bad, c.bad) << c.text;
    double want[PJD_NMAGIC];
    std::memcpy(want, kDflt, sizeof want);
    for (const auto &[k, v] : c.changes) want[k] = v;
    for (int k = 0; k < PJD_NMAGIC; ++k) EXPECT_DOUBLE_EQ(out[k], want[k]) << c.text << " constant " << k;
  }
  for (int k = 0; k < PJD_NMAGIC; ++k) EXPECT_DOUBLE_EQ(pjdmagicdflt[k], kDflt[k]);
}

// The parse reads no more than 200 characters, also of a text that has no end inside them.
TEST(PjdMagicParse, BoundedLength) {
  std::string t(194, ' ');
  t += "MAGIC20,";  // the comma lies past character 200
  double out[PJD_NMAGIC];
  pjd_magicparse_t info{};
  pjdmagicparse(t.data(), static_cast<int32_t>(t.size()), out, &info);
  EXPECT_EQ(info.found, 1);
  EXPECT_EQ(info.accepted, 0);
  EXPECT_EQ(info.bad, 1);
  EXPECT_DOUBLE_EQ(out[0], 0.1);
  std::string u(192, ' ');
  u += "MAGIC20,";  // exactly 200 characters
  pjdmagicparse(u.data(), static_cast<int32_t>(u.size()), out, &info);
  EXPECT_EQ(info.accepted, 1);
  EXPECT_DOUBLE_EQ(out[0], 0.2);
  // A text of 200 characters with no terminator: the parse stops at 200.
  char raw[PJD_MAGICMAX];
  std::memset(raw, '9', sizeof raw);
  std::memcpy(raw, "MAGIC", 5);
  pjdmagicparse(raw, -1, out, &info);
  EXPECT_EQ(info.bad, 1);
  EXPECT_EQ(info.badlen, PJD_MAGICMAX - 5);
}

TEST(PjdMul, GuardedProduct) {
  struct Case {
    double a, b, want;
  };
  const Case cases[] = {
      {2, 3, 6},
      {0, 5, 0},
      {5, 0, 0},
      {-1, 5, 0},
      {5, -1e300, 0},
      {NAN, 5, 0},
      {1e200, 1e200, DBL_MAX},
      {1e154, 1e154, DBL_MAX},   // logarithms add up to exactly 308
      {1e153, 1e154, 1e307},     // just below
      {1e308, 10, DBL_MAX},
      {INFINITY, 2, DBL_MAX},
      {0.5, 1e-300, 0.5e-300},
  };
  for (const Case &c : cases) {
    const double got = pjdmul(c.a, c.b);
    EXPECT_FALSE(std::isinf(got)) << c.a << " x " << c.b;
    EXPECT_DOUBLE_EQ(got, c.want) << c.a << " x " << c.b;
  }
}

class PjdSize : public SqlPrepFix {
 protected:
  sql_node_t *node(int16_t code, std::initializer_list<sql_node_t *> kids = {}) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  sql_node_t *litn(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    n->vtype = -8;
    return n;
  }
  sql_node_t *litc(const char *t) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(t));
    std::memcpy(n->litc.buf, t, std::strlen(t) + 1);
    n->litc.text = n->litc.buf;
    return n;
  }
  sql_node_t *col() { return node(SQL_NAME); }
  sql_node_t *cmp(int16_t code) { return node(code, {col(), litn(1)}); }
  // An input operator whose step says `rows`.
  sql_node_t *input(double rows) {
    sql_node_t *n = node(SQL_SORT);
    sqx_step_t *s = sqxstepnew(ctx, n);
    n->data = s;
    s->estrows = rows;
    return n;
  }
  // A select list of items of these item lengths.
  sql_node_t *sel(std::initializer_list<int16_t> lens) {
    sql_node_t *l = node(SQL_OBJ);
    for (int16_t v : lens) {
      sql_node_t *e = col();
      e->vtype = v;
      sqtsetchild(ctx, l, -1, e);
    }
    return l;
  }
  sqx_step_t *size(sql_node_t *n) {
    sqx_step_t *s = sqxstepnew(ctx, n);
    n->data = s;
    pjdsize(ctx, n, s);
    return s;
  }
  double magic[PJD_NMAGIC];
};

// Selectivity by condition code, with the figures worked out from the constants.
TEST_F(PjdSize, SelectivityByCode) {
  const double m2 = 0.1, m3 = 0.15, m4 = 0.1, m6 = 0.33, m8 = 0.5, m1 = 0.25;
  auto set = [&](std::initializer_list<sql_node_t *> vals) { return node(SQL_SET, vals); };
  auto range = [&]() { return node(SQL_RANB, {litn(1), litn(2)}); };
  auto subq = [&]() { return node(SQL_SUBC); };
  struct Case {
    const char *what;
    sql_node_t *cond;
    double want;
  };
  const double miss = [] {
    uint64_t bits = 0xFFFF000000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }();
  const Case cases[] = {
      {"none", nullptr, 1},
      {"literal 5", litn(5), 1},
      {"literal 0", litn(0), 0},
      {"missing literal", litn(miss), 0},
      {"text", litc("a "), 1},
      {"blank text", litc("   "), 0},
      {"empty text", litc(""), 0},
      {"CEQ", cmp(SQL_CEQ), m2},
      {"CNE", cmp(SQL_CNE), 1 - m2},
      {"CLT", cmp(SQL_CLT), m6},
      {"CLE", cmp(SQL_CLE), m6},
      {"CGT", cmp(SQL_CGT), m6},
      {"CGE", cmp(SQL_CGE), m6},
      {"CONT", cmp(SQL_CONT), m3},
      {"LIKE", cmp(SQL_LIKE), m8},
      {"BETW", node(SQL_BETW, {col(), litn(1), litn(2)}), m8},
      {"INX", cmp(SQL_INX), m4},
      {"INXM", cmp(SQL_INXM), m4},
      {"NINX", cmp(SQL_NINX), 1 - m4},
      {"NIXM", cmp(SQL_NIXM), 1 - m4},
      {"IN list", node(SQL_IN, {col(), set({litn(1), litn(2)})}), m4},
      {"NOT IN list", node(SQL_NIN, {col(), set({litn(1), litn(2)})}), 1 - m4},
      {"TIN list", node(SQL_TIN, {col(), set({litn(1)})}), m4},
      {"TNIN list", node(SQL_TNIN, {col(), set({litn(1)})}), 1 - m4},
      {"IN range list", node(SQL_IN, {col(), set({range(), litn(3)})}), m1},
      {"NOT IN range list", node(SQL_NIN, {col(), set({range()})}), 1 - m1},
      {"IN sub-query", node(SQL_IN, {col(), subq()}), m4},
      {"NOT IN sub-query", node(SQL_NIN, {col(), subq()}), m4},
      {"IN other", node(SQL_IN, {col(), col()}), m8},
      {"AND", node(SQL_LAND, {cmp(SQL_CEQ), cmp(SQL_CLT), cmp(SQL_CONT)}), m2 * m6 * m3},
      {"AND empty", node(SQL_LAND), 1},
      {"OR", node(SQL_LOR, {cmp(SQL_CEQ), cmp(SQL_CLT), cmp(SQL_CONT)}),
       [&] {
         double s = m2;
         for (double e : {m6, m3}) s = e + s - e * s;
         return s;
       }()},
      {"NOT", node(SQL_LNOT, {cmp(SQL_CLT)}), 1 - m6},
      {"NOT AND", node(SQL_LNOT, {node(SQL_LAND, {cmp(SQL_CEQ), cmp(SQL_CEQ)})}), 1 - m2 * m2},
      {"other code", cmp(SQL_CTEQ), m8},
  };
  for (const Case &c : cases) EXPECT_DOUBLE_EQ(pjdsel(ctx, c.cond), c.want) << c.what;
  // The context's current constants are the ones read.
  pjdmagicparse("MAGIC10,25,40,", -1, magic, nullptr);
  ctx->magic = magic;
  EXPECT_DOUBLE_EQ(pjdsel(ctx, cmp(SQL_CEQ)), 0.4);
  EXPECT_DOUBLE_EQ(pjdsel(ctx, cmp(SQL_CNE)), 0.6);
  ctx->magic = nullptr;
}

// Rows, selectivity and bytes per node code, with figures worked out here from the constants.
TEST_F(PjdSize, EstimatesByNodeCode) {
  const double L = 300, R = 40, IN = 1000;
  struct Case {
    const char *what;
    sql_node_t *n;
    double rows, sel;
    double width;
  };
  auto pairof = [&]() { return node(SQL_FROM, {input(L), input(R)}); };
  sql_tabref_t counted{}, secondonly{}, none{};
  counted.maxobs = 5000;
  counted.nobs = 4000;
  secondonly.maxobs = -1;
  secondonly.nobs = 4000;
  none.maxobs = none.nobs = -1;
  auto tabl = [&](sql_tabref_t *r) {
    sql_node_t *t = sqtnew(ctx, SQL_TABL);
    t->tabl.tabref = r;
    return t;
  };
  sql_node_t *reps = node(SQL_REPS, {sel({8}), input(7), nullptr, node(SQL_FROM, {input(3), input(5)})});
  const Case cases[] = {
      {"EXTR", node(SQL_EXTR, {sel({8, -8}), nullptr, cmp(SQL_CEQ)}), std::ceil(0.1 * 100000), 0.1, 16},
      {"SOB", node(SQL_SOB, {sel({4}), nullptr, cmp(SQL_CLT)}), std::ceil(0.33 * 10000), 0.33, 4},
      {"UNIO", node(SQL_UNIO, {sel({8}), pairof()}), std::ceil((L + R) * 0.8), 1, 8},
      {"UALL", node(SQL_UALL, {sel({8}), pairof()}), L + R, 1, 8},
      {"XCPT", node(SQL_XCPT, {sel({8}), pairof()}), std::ceil((L - R) * 0.8), 1, 8},
      {"XALL", node(SQL_XALL, {sel({8}), pairof()}), L - R, 1, 8},
      {"XALL more on the right", node(SQL_XALL, {sel({8}), node(SQL_FROM, {input(R), input(L)})}), 0, 1, 8},
      {"NSCT", node(SQL_NSCT, {sel({8}), pairof()}), std::ceil(R * 0.5 * 0.8), 1, 8},
      {"NALL", node(SQL_NALL, {sel({8}), pairof()}), R * 0.5, 1, 8},
      {"OTRU", node(SQL_OTRU, {sel({8}), pairof()}), L + R, 1, 8},
      {"SRC first count", node(SQL_SRC, {sel({8}), tabl(&counted), cmp(SQL_CEQ)}), 500, 0.1, 8},
      {"SRC second count", node(SQL_SRC, {sel({8}), tabl(&secondonly), cmp(SQL_CEQ)}), 400, 0.1, 8},
      {"SRC no counts", node(SQL_SRC, {sel({8}), tabl(&none)}), 100000, 1, 8},
      {"SRC no counts, x = 1", node(SQL_SRC, {sel({8}), tabl(&none), cmp(SQL_CEQ)}), 10000, 0.1, 8},
      {"SRC WHERE and key list", node(SQL_SRC, {sel({8}), tabl(&counted), cmp(SQL_CEQ), cmp(SQL_CLT)}),
       std::ceil(5000 * 0.1 * 0.33), 0.1 * 0.33, 8},
      {"FIL", node(SQL_FIL, {sel({8, 4}), input(IN), cmp(SQL_CLT)}), std::ceil(IN * 0.33), 0.33, 12},
      {"JOIN", node(SQL_JOIN, {sel({8, 8}), pairof(), cmp(SQL_CEQ)}), std::ceil(L * 0.1 * R), 0.1, 16},
      {"OTRJ", node(SQL_OTRJ, {sel({8}), pairof(), nullptr, cmp(SQL_CGT)}), std::ceil(L * 0.33 * R), 0.33, 8},
      {"UNIQ", node(SQL_UNIQ, {sel({8}), input(IN)}), IN, 0.8, 8},
      {"AGGR", node(SQL_AGGR, {sel({8}), input(IN)}), 1, 1, 8},
      {"AGGR grouped", node(SQL_AGGR, {sel({8}), input(IN), nullptr, node(SQL_GRP, {col()})}), IN * 0.1, 1, 8},
      {"SORT", node(SQL_SORT, {sel({8, -3}), input(IN)}), IN, 1, 11},
      {"SORT no select list", node(SQL_SORT, {nullptr, input(IN)}), IN, 1, 1},
      {"SORT empty select list", node(SQL_SORT, {sel({}), input(IN)}), IN, 1, 0},
      {"REPS", reps, 15, 1, 8},
  };
  for (const Case &c : cases) {
    lines.clear();
    const sqx_step_t *s = size(c.n);
    EXPECT_DOUBLE_EQ(s->estrows, c.rows) << c.what;
    EXPECT_DOUBLE_EQ(s->estsel, c.sel) << c.what;
    EXPECT_DOUBLE_EQ(s->estbytes, std::ceil(c.rows * c.width)) << c.what;
    EXPECT_EQ(std::floor(s->estrows), s->estrows) << c.what;
    EXPECT_FALSE(sawmsg(192)) << c.what;
  }
}

// A node code without an estimate takes its input's rows (or constant 9 without one) with message 192.
TEST_F(PjdSize, OtherCodesWarn) {
  lines.clear();
  sqx_step_t *s = size(node(SQL_SLCT, {sel({8}), input(77)}));
  EXPECT_DOUBLE_EQ(s->estrows, 77);
  EXPECT_DOUBLE_EQ(s->estsel, 1);
  EXPECT_TRUE(sawmsg(192)) << all();
  EXPECT_TRUE(saw("SLCT")) << all();
  lines.clear();
  s = size(node(SQL_XSTJ, {sel({8})}));
  EXPECT_DOUBLE_EQ(s->estrows, 100000);
  EXPECT_TRUE(sawmsg(192));
  // A parallel group-by without its room's figures is such a node too.
  lines.clear();
  s = size(node(SQL_XPGB, {sel({8}), input(50)}));
  EXPECT_DOUBLE_EQ(s->estrows, 50);
  EXPECT_TRUE(sawmsg(192));
}

// Parallel group-by and parallel join steps take their figures from the parallel group-by record.
TEST_F(PjdSize, ParallelGroupBy) {
  static pjd_pgbinfo_t give;
  static void *seen;
  pjdsetpgbinfo([](sql_stmtctx_t *, void *rec, pjd_pgbinfo_t *out) -> int32_t {
    seen = rec;
    *out = give;
    return 0;
  });
  struct Case {
    int16_t code;
    pjd_pgbinfo_t info;
    double rows, bytes;
  };
  const Case cases[] = {
      {SQL_XPGB, {2, 24, 12345}, std::ceil(0.1 * 12345), std::ceil(0.1 * 12345) * 24},
      {SQL_XPJN, {0, 24, 12345}, 1, 24},
      {SQL_XPGB, {3, 0, 1000}, 100, 0},
      {SQL_XPJN, {1, -4, 1}, 1, 0},
      {SQL_XPGB, {1, 16, DBL_MAX}, std::ceil(0.1 * DBL_MAX), DBL_MAX},
  };
  for (const Case &c : cases) {
    give = c.info;
    lines.clear();
    sql_node_t *in = input(9);
    sqx_step_t *s = size(node(c.code, {sel({8}), in}));
    EXPECT_EQ(seen, in->data);
    EXPECT_DOUBLE_EQ(s->estrows, c.rows);
    EXPECT_DOUBLE_EQ(s->estsel, 1);
    EXPECT_DOUBLE_EQ(s->estbytes, c.bytes);
    EXPECT_FALSE(sawmsg(192));
  }
  pjdsetpgbinfo(nullptr);
}

// Estimates that would overflow stop at the largest double: a join of two tables of 10^200 rows, a union
// of two such inputs, a source of as many rows with a wide row.
TEST_F(PjdSize, OverflowEdge) {
  const double big = 1e200;
  sqx_step_t *j = size(node(SQL_JOIN, {sel({8}), node(SQL_FROM, {input(big), input(big)})}));
  EXPECT_EQ(j->estrows, DBL_MAX);
  EXPECT_EQ(j->estbytes, DBL_MAX);
  // With a selectivity of 0.1 the first product stays finite, the second passes 308 digits.
  j = size(node(SQL_JOIN, {sel({8}), node(SQL_FROM, {input(big), input(1e110)}), cmp(SQL_CEQ)}));
  EXPECT_EQ(j->estrows, DBL_MAX);
  j = size(node(SQL_JOIN, {sel({8}), node(SQL_FROM, {input(1e150), input(1e150)}), cmp(SQL_CEQ)}));
  EXPECT_DOUBLE_EQ(j->estrows, std::ceil(1e150 * 0.1 * 1e150));
  EXPECT_FALSE(std::isinf(j->estrows));
  sqx_step_t *u = size(node(SQL_UALL, {sel({8}), node(SQL_FROM, {input(DBL_MAX), input(DBL_MAX)})}));
  EXPECT_EQ(u->estrows, DBL_MAX);
  sqx_step_t *f = size(node(SQL_FIL, {sel({8, 8, 8}), input(1e307)}));
  EXPECT_DOUBLE_EQ(f->estrows, 1e307);
  EXPECT_EQ(f->estbytes, DBL_MAX);
  sqx_step_t *r = size(node(SQL_REPS, {sel({8}), nullptr, nullptr,
                                       node(SQL_FROM, {input(1e100), input(1e100), input(1e100), input(1e100)})}));
  EXPECT_EQ(r->estrows, DBL_MAX);
  // A zero factor gives no rows and no bytes.
  sqx_step_t *z = size(node(SQL_JOIN, {sel({8}), node(SQL_FROM, {input(0), input(big)})}));
  EXPECT_EQ(z->estrows, 0);
  EXPECT_EQ(z->estbytes, 0);
}

// The statement's SQLMAGIC text: good ones change the estimates, bad ones warn and keep the defaults.
TEST_F(PjdSize, StatementText) {
  struct Case {
    const char *text;
    bool warn;
    double c0;
  };
  const Case cases[] = {
      {"", false, 0.1},
      {"MAGIC20,", false, 0.2},
      {"MAGIC20", true, 0.1},
      {"MAGICxx,", true, 0.1},
      {"MAGIC500,", true, 0.1},
      {"M A G I C", true, 0.1},  // no MAGIC at all
      {"   ", false, 0.1},
  };
  for (const Case &c : cases) {
    std::snprintf(ctx->sqlmagic, sizeof ctx->sqlmagic, "%s", c.text);
    lines.clear();
    pjdmagic(ctx, magic);
    EXPECT_DOUBLE_EQ(magic[0], c.c0) << c.text;
    EXPECT_EQ(!lines.empty(), c.warn) << c.text << all();
  }
  std::snprintf(ctx->sqlmagic, sizeof ctx->sqlmagic, "MAGIC10,25,10,15,10,50,33,80,50,oops,");
  lines.clear();
  pjdmagic(ctx, magic);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("10"), std::string::npos) << lines[0];   // the field's number
  EXPECT_NE(lines[0].find("oops"), std::string::npos) << lines[0];
  ctx->sqlmagic[0] = '\0';
}

// The estimates of a table source planned from a statement of the real parser and phases, with its trace.
TEST_F(PjdSize, PlannedSource) {
  sql_node_t *tree = pulled("select x, y from A where x = 1;", true);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(ctx->status & SQL_ST_ERROR, 0) << all();
  sql_node_t *src = nullptr;
  sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->code == SQL_SRC) src = n;
  ASSERT_NE(src, nullptr) << print(tree);
  a.ref.maxobs = a.ref.nobs = -1;
  ctx->opts.optflags |= SQL_OPT_PJD;
  lines.clear();
  sqx_step_t *s = size(src);
  ctx->opts.optflags &= ~SQL_OPT_PJD;
  double width = 0;
  for (int32_t k = 0; k < sqtchild(src, 0)->nkids; ++k) width += std::abs(sqtchild(sqtchild(src, 0), k)->vtype);
  EXPECT_GT(width, 0);
  ASSERT_NE(sqtchild(src, 2), nullptr) << print(tree);  // x = 1 went down into the source
  EXPECT_DOUBLE_EQ(s->estsel, 0.1);
  EXPECT_DOUBLE_EQ(s->estrows, 10000);
  EXPECT_DOUBLE_EQ(s->estbytes, s->estrows * width);
  EXPECT_TRUE(sawmsg(193)) << all();
  EXPECT_TRUE(saw("SRC")) << all();
  EXPECT_TRUE(saw("rows=10000 ")) << all();
  // With counts and an SQLMAGIC equality selectivity of 25%.
  a.ref.maxobs = 800;
  pjdmagicparse("MAGIC10,25,25,", -1, magic, nullptr);
  ctx->magic = magic;
  lines.clear();
  s = size(src);
  ctx->magic = nullptr;
  EXPECT_DOUBLE_EQ(s->estrows, 200);
  EXPECT_TRUE(lines.empty()) << all();  // no trace without the switch
  a.ref.maxobs = a.ref.nobs = 0;
}

}  // namespace
