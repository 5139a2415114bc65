// Row evaluation: the edge cases of every operator as tables (missing values and infinities, collation with
// and without the encoding's string-manipulation object, LIKE, CONTAINS, sounds-like, IN searches,
// arithmetic, concatenation, MIN and MAX), refused trees (mixed types, over-long concatenations, deep trees),
// the evaluation of runs of rows against row by row, and a randomized comparison with a reference evaluator
// written here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hsnls.h"
#include "hsutil.h"
#include "wheval.h"
#include "whtree.h"

using namespace whtest;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
double miss(char c) { return hsmissval(c); }

// Row layout of the tests: three doubles, then texts of 6, 10 and 3 bytes.
constexpr int kN1 = 0, kN2 = 8, kN3 = 16, kT1 = 24, kT2 = 30, kT3 = 40, kRow = 43;
struct Row {
  uint8_t b[kRow];
  Row(double n1 = 0, double n2 = 0, double n3 = 0, const std::string &t1 = "", const std::string &t2 = "",
      const std::string &t3 = "") {
    std::memcpy(b + kN1, &n1, 8);
    std::memcpy(b + kN2, &n2, 8);
    std::memcpy(b + kN3, &n3, 8);
    std::memset(b + kT1, ' ', kRow - kT1);
    std::memcpy(b + kT1, t1.data(), std::min<size_t>(t1.size(), 6));
    std::memcpy(b + kT2, t2.data(), std::min<size_t>(t2.size(), 10));
    std::memcpy(b + kT3, t3.data(), std::min<size_t>(t3.size(), 3));
  }
};
wh_node_t *n1() { return col("N1", kN1, -8); }
wh_node_t *n2() { return col("N2", kN2, -8); }
wh_node_t *t1() { return col("T1", kT1, 6); }
wh_node_t *t2() { return col("T2", kT2, 10); }
wh_node_t *t3() { return col("T3", kT3, 3); }

struct Result {
  hs_rc_t rc = 0;
  int truth = -1;
  bool num = false;
  double d = 0;
  std::string text;
};

Result run(const wh_ctx_t *ctx, wh_node_t *tree, const Row *row = nullptr) {
  Result r;
  wh_node_t value;
  std::memset(static_cast<void *>(&value), 0, sizeof value);
  r.rc = wheval(ctx, tree, row != nullptr ? row->b : nullptr, &value, 1, nullptr, &r.truth);
  if (r.rc == 0) {
    r.num = value.kind == WH_LITN;
    if (r.num) {
      r.d = value.u.litn.value;
    } else {
      r.text.assign(value.u.litc.text, value.u.litc.len);
    }
  }
  return r;
}

class WhEval : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsnlsinit(), 0);
    // A single-byte encoding with a string-manipulation object, and the plain one without.
    ASSERT_EQ(hsnlsgetenc(29, "", 0, nullptr, &utf8_), 0);
    ASSERT_EQ(hsnlsgetenc(28, "", 0, nullptr, &plain_), 0);
    withsm_ = {utf8_, utf8_};
    nosm_ = {plain_, plain_};
  }
  void TearDown() override {
    if (utf8_ != nullptr) utf8_->release(utf8_);
    if (plain_ != nullptr) plain_->release(plain_);
    hsnlsterm();
  }
  // Truth of a tree for a row, the tree freed afterwards.
  int truth(const wh_ctx_t *ctx, wh_node_t *tree, const Row &row = Row()) {
    Tree t(tree);
    Result r = run(ctx, t.root, &row);
    EXPECT_EQ(r.rc, 0);
    return r.truth;
  }
  hs_nlsenc_t *utf8_ = nullptr, *plain_ = nullptr;
  wh_ctx_t withsm_{}, nosm_{};
};

TEST_F(WhEval, NullTreesEmptyLogicAndUnlistedKinds) {
  Result r = run(&withsm_, nullptr);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.truth, 1);
  EXPECT_EQ(r.d, 1.0);
  EXPECT_EQ(truth(&withsm_, node(WH_LAND)), 1);
  EXPECT_EQ(truth(&withsm_, node(WH_LOR)), 0);
  Tree pos(op(WH_APOS, {num(5)}));
  r = run(&withsm_, pos.root);
  EXPECT_EQ(r.truth, 0);
  EXPECT_EQ(r.d, 0.0);
  EXPECT_EQ(truth(&withsm_, op(WH_LNOT, {op(WH_CEQ, {num(1), num(1)})})), 0);
  // The first true child ends an OR, the first false child an AND: the unprepared call after it is never reached.
  EXPECT_EQ(truth(&withsm_, op(WH_LOR, {op(WH_CEQ, {num(1), num(1)}), op(WH_FLST, {node(WH_FUNC)})})), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_LAND, {op(WH_CEQ, {num(1), num(2)}), op(WH_FLST, {node(WH_FUNC)})})), 0);
}

// The missing-value order with the infinity decision: an infinity orders as a number, above (or below)
// every finite number and above every missing value; missing values order by class.
TEST_F(WhEval, NumericOrderOfMissingValuesAndInfinities) {
  const double order[] = {miss('_'), miss('.'), miss('A'), miss('Z'), -kInf, -1e308, -1, 0, 1, 1e308, kInf};
  const int n = sizeof order / sizeof order[0];
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      SCOPED_TRACE(testing::Message() << i << " vs " << j);
      EXPECT_EQ(truth(&withsm_, op(WH_CLT, {n1(), n2()}), Row(order[i], order[j])), i < j ? 1 : 0);
      EXPECT_EQ(truth(&withsm_, op(WH_CEQ, {n1(), n2()}), Row(order[i], order[j])), i == j ? 1 : 0);
      EXPECT_EQ(truth(&withsm_, op(WH_CGE, {n1(), n2()}), Row(order[i], order[j])), i >= j ? 1 : 0);
    }
  }
  // Missing x: x < 0 true, x = 0 false; two ordinary missing values are equal.
  EXPECT_EQ(truth(&withsm_, op(WH_CLT, {n1(), num(0)}), Row(miss('.'))), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_CEQ, {n1(), num(0)}), Row(miss('.'))), 0);
  // An infinity is not missing for truth, IS NULL or arithmetic.
  EXPECT_EQ(truth(&withsm_, n1(), Row(kInf)), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_ISNL, {n1()}), Row(kInf)), 0);
  EXPECT_EQ(truth(&withsm_, op(WH_ISNL, {n1()}), Row(miss('C'))), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_NTNL, {n1()}), Row(-kInf)), 1);
  Tree add(op(WH_AADD, {n1(), num(1)}));
  Row inf(kInf);
  EXPECT_EQ(run(&withsm_, add.root, &inf).d, kInf);
  // inf - inf has no value: the ordinary missing value, false.
  Tree sub(op(WH_ASUB, {n1(), n1()}));
  Result r = run(&withsm_, sub.root, &inf);
  EXPECT_EQ(hsmisstyp(r.d), 2);
  EXPECT_EQ(r.truth, 0);
}

TEST_F(WhEval, ArithmeticAndPower) {
  struct {
    std::function<wh_node_t *()> make;
    double want;  // NAN: the ordinary missing value
    int truth;
  } cases[] = {
      {[] { return op(WH_AADD, {num(1), n1()}); }, NAN, 0},
      {[] { return op(WH_ADIV, {num(5), num(0)}); }, NAN, 0},
      {[] { return op(WH_ADIV, {num(6), num(4)}); }, 1.5, 1},
      {[] { return op(WH_AMUL, {num(-3), num(4)}); }, -12, 1},
      {[] { return op(WH_ASUB, {num(3), num(3)}); }, 0, 0},
      {[] { return op(WH_ANEG, {num(3)}); }, -3, 1},
      {[] { return op(WH_ANEG, {n1()}); }, NAN, 0},
      {[] { return op(WH_APOW, {num(-8), num(0.5)}); }, NAN, 0},
      {[] { return op(WH_APOW, {num(0), num(0)}); }, NAN, 0},
      {[] { return op(WH_APOW, {num(2), num(3), num(2)}); }, 512, 1},
      {[] { return op(WH_APOW, {n1(), num(2)}); }, NAN, 0},
      {[] { return op(WH_APOW, {num(2), op(WH_AADD, {n1(), num(1)})}); }, NAN, 0},
      {[] { return op(WH_APOW, {num(10), num(400)}); }, NAN, 0},
  };
  Row row(miss('.'));
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    SCOPED_TRACE(i);
    Tree t(cases[i].make());
    Result r = run(&withsm_, t.root, &row);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(r.num);
    if (std::isnan(cases[i].want)) {
      EXPECT_EQ(hsmisstyp(r.d), 2);
    } else {
      EXPECT_EQ(r.d, cases[i].want);
    }
    EXPECT_EQ(r.truth, cases[i].truth);
  }
}

TEST_F(WhEval, BetweenOrdersItsBounds) {
  for (auto [x, want] : {std::pair{7.0, 1}, {5.0, 1}, {10.0, 1}, {4.0, 0}, {11.0, 0}}) {
    EXPECT_EQ(truth(&withsm_, op(WH_BETW, {n1(), num(10), num(5)}), Row(x)), want) << x;
    EXPECT_EQ(truth(&withsm_, op(WH_NBTW, {n1(), num(5), num(10)}), Row(x)), !want) << x;
  }
  EXPECT_EQ(truth(&withsm_, op(WH_BETW, {t1(), str("b"), str("a")}), Row(0, 0, 0, "ab")), 1);
}

// Character order through the string-manipulation object: trailing blanks do not count, a control byte in
// the longer text's extra part makes it the smaller, truncated comparisons cut both to the shorter.
TEST_F(WhEval, CharacterComparisons) {
  struct {
    int kind;
    std::string a, b;
    int want;
  } cases[] = {
      {WH_CEQ, "ab", "ab   ", 1},  {WH_CLT, "ab\t", "ab", 1},   {WH_CGT, "abc", "ab", 1},
      {WH_CEQ, "abcdef", "abc", 0}, {WH_CTEQ, "abcdef", "abc", 1}, {WH_CTNE, "abd", "abcdef", 1},
      {WH_CTLT, "abc", "abd", 1}, {WH_CLE, "", "   ", 1},       {WH_CNE, "a", "b", 1},
      {WH_CGE, "\xC3\xA9", "z", 1},
  };
  for (auto &c : cases) {
    EXPECT_EQ(truth(&withsm_, op(c.kind, {str(c.a), str(c.b)})), c.want) << c.kind << " '" << c.a << "' '" << c.b << "'";
    // The plain encoding has no string-manipulation object: its blank-padded compare orders the same texts.
    EXPECT_EQ(truth(&nosm_, op(c.kind, {str(c.a), str(c.b)})), c.want) << "plain " << c.kind << " " << c.a;
  }
  // Columns are read in place for their whole length.
  EXPECT_EQ(truth(&withsm_, op(WH_CEQ, {t1(), str("abc")}), Row(0, 0, 0, "abc")), 1);
  EXPECT_EQ(truth(&withsm_, t1(), Row(0, 0, 0, "")), 0);  // an all-blank text is false
  EXPECT_EQ(truth(&withsm_, op(WH_ISNL, {t1()}), Row(0, 0, 0, "")), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_ISNL, {str("")})), 1);
}

TEST_F(WhEval, LikeContainsAndSoundsLike) {
  struct {
    int kind;
    std::string text, pat;
    int want;
  } cases[] = {
      {WH_LIKE, "ABC  ", "A%", 1}, {WH_LIKE, "A", "A%", 1},    {WH_LIKE, "ABC  ", "A_C", 1},
      {WH_LIKE, "AC", "A_C", 0},   {WH_LIKE, "ABCD", "%C", 0}, {WH_LIKE, "ABC  ", "%C", 1},
      {WH_NLKE, "ABCD", "%C", 1},  {WH_CONT, "abc", "", 1},    {WH_CONT, "abc", "bc", 1},
      {WH_CONT, "abc", "cb", 0},   {WH_NCON, "abc", "x", 1},   {WH_CONT, "", "a", 0},
      {WH_SDX, "Robert", "Rupert", 1}, {WH_SDX, "", "", 1},   {WH_NSDX, "Robert", "Tymczak", 1},
  };
  const wh_ctx_t *ctxs[] = {&withsm_, &nosm_, nullptr};
  for (const wh_ctx_t *ctx : ctxs) {
    for (auto &c : cases) {
      EXPECT_EQ(truth(ctx, op(c.kind, {str(c.text), str(c.pat)})), c.want)
          << (ctx == &withsm_ ? "kernel " : "module ") << c.kind << " '" << c.text << "' '" << c.pat << "'";
    }
  }
  // The compiled literal pattern is kept on the node and reused for later rows; a computed pattern is not kept.
  Tree t(op(WH_LIKE, {t1(), str("a%")}));
  for (auto [s, want] : {std::pair{"abc", 1}, {"xbc", 0}, {"a", 1}}) {
    Row row(0, 0, 0, s);
    EXPECT_EQ(run(&nosm_, t.root, &row).truth, want) << s;
    EXPECT_NE(t->aux, nullptr);
  }
  Tree c(op(WH_LIKE, {t1(), op(WH_CONC, {str("a"), str("%")})}));
  Row row(0, 0, 0, "abc");
  EXPECT_EQ(run(&nosm_, c.root, &row).truth, 1);
  EXPECT_EQ(c->aux, nullptr);
  // Only the first 204 bytes of each text count.
  std::string longa = std::string(204, 'b') + "xyz", longb = std::string(204, 'b') + "qqq";
  EXPECT_EQ(whsoundslike(longa.data(), 207, longb.data(), 207), 1);
  EXPECT_EQ(whsoundslike("Robert", 6, "Rubin", 5), 0);
}

TEST_F(WhEval, InSearches) {
  auto set = [](std::initializer_list<wh_node_t *> items) { return op(WH_SET, items); };
  struct {
    std::function<wh_node_t *()> make;
    double x;
    int want;
  } numcases[] = {
      {[&] { return set({num(3), num(7), num(9)}); }, 7, 1},
      {[&] { return set({num(3), num(7), num(9)}); }, 5, 0},
      {[&] { return set({num(3), num(7), num(9)}); }, 10, 0},
      // The search stops at the first greater item: a value out of order is missed.
      {[&] { return set({num(3), num(9), num(7)}); }, 7, 0},
      {[&] { return set({setn({1, 4, 8, 16}), num(20)}); }, 8, 1},
      {[&] { return set({setn({1, 4, 8, 16}), num(20)}); }, 20, 1},
      {[&] { return set({setn({1, 4, 8, 16}), num(20)}); }, 5, 0},
      {[&] { return set({setn({1, 4, 8, 16}), num(20)}); }, 0, 0},
      {[&] { return set({op(WH_RANB, {num(1), num(5)}), num(9)}); }, 5, 1},
      {[&] { return set({op(WH_RANL, {num(1), num(5)}), num(9)}); }, 5, 0},
      {[&] { return set({op(WH_RANH, {num(1), num(5)}), num(9)}); }, 1, 0},
      {[&] { return set({op(WH_RANN, {num(1), num(5)}), num(9)}); }, 3, 1},
      {[&] { return set({op(WH_RANN, {num(1), num(5)}), num(9)}); }, 9, 1},
      {[&] { return set({num(miss('_')), num(miss('.')), num(2)}); }, miss('.'), 1},
      {[&] { return set({num(-kInf), num(kInf)}); }, kInf, 1},
  };
  for (size_t i = 0; i < sizeof numcases / sizeof numcases[0]; ++i) {
    EXPECT_EQ(truth(&withsm_, op(WH_IN, {n1(), numcases[i].make()}), Row(numcases[i].x)), numcases[i].want) << i;
    EXPECT_EQ(truth(&withsm_, op(WH_NIN, {n1(), numcases[i].make()}), Row(numcases[i].x)), !numcases[i].want) << i;
  }
  // Characters: a greater literal ends the search only for an ordered search of a set without raw items.
  Row b(0, 0, 0, "b");
  EXPECT_EQ(truth(&withsm_, op(WH_IN, {t1(), set({str("a"), str("c"), str("b")})}), b), 0);
  wh_node_t *raw = set({str("a"), str("c"), str("b")});
  raw->flags = WH_NF_RAWITEM;
  EXPECT_EQ(truth(&withsm_, op(WH_IN, {t1(), raw}), b), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_IN, {t1(), set({setc({"a", "b", "d"}, 4)})}), b), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_IN, {t1(), set({setc({"a", "c", "d"}, 4)})}), b), 0);
  EXPECT_EQ(truth(&withsm_, op(WH_IN, {t1(), set({op(WH_RANB, {str("a"), str("bz")})})}), b), 1);
  // Truncated IN compares over the shorter length; an item that is not a text ends the search.
  Row abc(0, 0, 0, "abc");
  EXPECT_EQ(truth(&withsm_, op(WH_TIN, {t1(), set({str("a"), str("abcdef")})}), abc), 1);
  EXPECT_EQ(truth(&withsm_, op(WH_TIN, {t1(), set({str("b"), str("abc")})}), abc), 0);
  EXPECT_EQ(truth(&withsm_, op(WH_TNIN, {t1(), set({str("x")})}), abc), 1);
  // The searches called directly.
  Tree s(set({num(3), num(7)}));
  wh_node_t *seven = num(7);
  int found = -1;
  EXPECT_EQ(whinnum(&withsm_, seven, s.root, nullptr, 1, nullptr, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(whinchar(&withsm_, seven, s.root, nullptr, 1, nullptr, &found), WH_RC_BADTREE);
  whfreenode(seven, nullptr, nullptr);
}

// A long sorted number list (missing values first, then numbers, 0 among them): every member is found,
// -0 finds 0, and no value between, below or above the members is, as a search item by item finds them.
TEST_F(WhEval, LongNumberListFindsExactlyItsMembers) {
  std::vector<double> list = {miss('_'), miss('.'), miss('A')};
  for (int i = -300; i < 700; ++i) list.push_back(i * 3);
  std::vector<double> probes = {miss('.'), miss('B'), miss('Z'), -0.0, -901, -900, 2097, 2098, 1e300, -1e300};
  for (int i = -910; i < 2110; ++i) probes.push_back(i + (i % 7 == 0 ? 0.5 : 0));
  auto set = [](std::initializer_list<wh_node_t *> items) { return op(WH_SET, items); };
  for (double x : probes) {
    bool want = false;
    for (double v : list) want = want || (hsismiss(x) ? hsismiss(v) && hsmisstyp(x) == hsmisstyp(v) : !hsismiss(v) && v == x);
    EXPECT_EQ(truth(&withsm_, op(WH_IN, {n1(), set({setn(list)})}), Row(x)), want ? 1 : 0) << x;
    EXPECT_EQ(truth(&withsm_, op(WH_IN, {n1(), set({setn(list), num(5000)})}), Row(x)), want || x == 5000 ? 1 : 0) << x;
  }
}

TEST_F(WhEval, ConcatenationMinAndMax) {
  Tree c(op(WH_CONC, {t1(), t2(), t3()}));
  Row r1(0, 0, 0, "abcdef", "0123456789", "xyz");
  Result r = run(&withsm_, c.root, &r1);
  EXPECT_EQ(r.text, "abcdef0123456789xyz");
  EXPECT_EQ(std::string(static_cast<char *>(c->aux), 19), r.text) << "the value lies in the node's buffer";
  Row r2(0, 0, 0, "A", "B", "C");
  r = run(&withsm_, c.root, &r2);
  EXPECT_EQ(r.text, "A     B         C  ") << "the next row overwrites the buffer";
  Tree e(node(WH_CONC));
  r = run(&withsm_, e.root);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.truth, 0);

  // Ties: MIN gives the second value, MAX the first; short texts are copied into the result node.
  Tree mn(op(WH_MIN, {str("ab"), str("ab  ")}));
  r = run(&withsm_, mn.root);
  EXPECT_EQ(r.text, "ab  ");
  Tree mx(op(WH_MAX, {str("ab"), str("ab  ")}));
  r = run(&withsm_, mx.root);
  EXPECT_EQ(r.text, "ab");
  Tree mnum(op(WH_MIN, {num(miss('.')), num(-kInf)}));
  EXPECT_EQ(hsmisstyp(run(&withsm_, mnum.root).d), 2);
  Tree xnum(op(WH_MAX, {num(3), num(kInf)}));
  EXPECT_EQ(run(&withsm_, xnum.root).d, kInf);
}

TEST_F(WhEval, InconsistentTreesAreRefused) {
  struct {
    const char *what;
    std::function<wh_node_t *()> make;
  } cases[] = {
      {"number compared with text", [] { return op(WH_CEQ, {num(1), str("1")}); }},
      {"text compared with number", [] { return op(WH_CLT, {str("1"), n1()}); }},
      {"text in a numeric set", [] { return op(WH_IN, {num(1), op(WH_SET, {num(0), str("a")})}); }},
      {"number in a text set", [] { return op(WH_IN, {str("a"), op(WH_SET, {num(1)})}); }},
      {"text in arithmetic", [] { return op(WH_AADD, {num(1), str("2")}); }},
      {"number concatenated", [] { return op(WH_CONC, {str("a"), num(2)}); }},
      {"between mixed", [] { return op(WH_BETW, {num(1), str("a"), num(3)}); }},
      {"min mixed", [] { return op(WH_MIN, {num(1), str("a")}); }},
      {"like of a number", [] { return op(WH_LIKE, {num(1), str("%")}); }},
      {"missing operand", [] { return op(WH_CEQ, {num(1)}); }},
      {"null operand", [] { return op(WH_CEQ, {num(1), nullptr}); }},
      {"column without a row", [] { return op(WH_CEQ, {n1(), num(1)}); }},
      {"unprepared function call", [] { return op(WH_FLST, {node(WH_FUNC)}); }},
  };
  for (auto &c : cases) {
    Tree t(c.make());
    EXPECT_EQ(run(&withsm_, t.root).rc, WH_RC_BADTREE) << c.what;
  }
  // A concatenation longer than its 32768-byte buffer.
  std::string big(20000, 'x');
  Tree big2(op(WH_CONC, {str(big), str(big)}));
  EXPECT_EQ(run(&withsm_, big2.root).rc, WH_RC_BADTREE);
  Tree fits(op(WH_CONC, {str(big), str(std::string(12768, 'y'))}));
  EXPECT_EQ(run(&withsm_, fits.root).text.size(), 32768u);
  // Trees deeper than the reader's limit: a chain of NOTs and a long power chain.
  auto deep = [](int levels) {
    wh_node_t *n = num(1);
    for (int i = 0; i < levels; ++i) n = op(WH_LNOT, {n});
    return n;
  };
  Tree ok(deep(WH_MAXDEPTH));
  EXPECT_EQ(run(&withsm_, ok.root).rc, 0);
  Tree toodeep(deep(WH_MAXDEPTH + 1));
  EXPECT_EQ(run(&withsm_, toodeep.root).rc, WH_RC_BADTREE);
  std::vector<wh_node_t *> ones(WH_MAXDEPTH + 5);
  for (auto &o : ones) o = num(1);
  Tree pw(opv(WH_APOW, ones));
  EXPECT_EQ(run(&withsm_, pw.root).rc, WH_RC_BADTREE);
}

// The evaluation of a run of rows answers, row for row, what wheval answers: for the double column against a
// literal of every comparison kind (either literal: an ordinary number, a missing value, an infinity, a NaN
// that is not missing) over rows holding each such value, for trees of other shapes, for a null tree, with rows
// further apart than their length. A row whose evaluation fails ends the run with its status, the true rows
// before it listed.
TEST_F(WhEval, RunsOfRowsAgreeWithRowByRow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double values[] = {7, 6, 8, -7, 0, miss('.'), miss('_'), miss('Z'), kInf, -kInf, nan, 7.0000001, -0.0};
  constexpr int kStride = kRow + 5;
  std::vector<uint8_t> rows;
  for (double a : values) {
    for (double b : values) {
      Row r(a, b, 0, "abc", "abcdef");
      rows.insert(rows.end(), r.b, r.b + kRow);
      rows.insert(rows.end(), kStride - kRow, 0xEE);
    }
  }
  const int32_t n = static_cast<int32_t>(rows.size() / kStride);
  std::vector<std::function<wh_node_t *()>> trees;
  for (int kind : {WH_CEQ, WH_CNE, WH_CLT, WH_CLE, WH_CGT, WH_CGE, WH_CTEQ, WH_CTNE, WH_CTLT, WH_CTLE, WH_CTGT, WH_CTGE}) {
    for (double lit : {7.0, miss('.'), miss('Z'), kInf, nan}) {
      trees.push_back([kind, lit] { return op(kind, {n1(), num(lit)}); });
    }
  }
  trees.push_back([] { return op(WH_CEQ, {num(7), n1()}); });
  trees.push_back([] { return op(WH_CLT, {n1(), n2()}); });
  trees.push_back([] { return op(WH_LAND, {op(WH_CGE, {n1(), num(0)}), op(WH_CLE, {n2(), num(7)})}); });
  trees.push_back([] { return op(WH_CEQ, {t1(), str("abc")}); });
  trees.push_back([] { return n2(); });
  for (size_t i = 0; i < trees.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "tree " << i);
    Tree t(trees[i]());
    std::vector<int32_t> want;
    for (int32_t r = 0; r < n; ++r) {
      int truth = -1;
      ASSERT_EQ(wheval(&withsm_, t.root, rows.data() + r * kStride, nullptr, 1, nullptr, &truth), 0);
      if (truth != 0) want.push_back(r);
    }
    // The whole run and runs of a few rows from odd starts.
    for (int32_t len : {n, 5}) {
      for (int32_t from = 0; from < n; from += len) {
        const int32_t k = std::min(len, n - from);
        std::vector<int32_t> sel(static_cast<size_t>(k), -1);
        int32_t got = -1;
        ASSERT_EQ(whevalsel(&withsm_, t.root, rows.data() + from * kStride, kStride, k, 1, nullptr, sel.data(), &got), 0);
        std::vector<int32_t> part;
        for (int32_t r : want) {
          if (r >= from && r < from + k) part.push_back(r - from);
        }
        sel.resize(static_cast<size_t>(std::max(got, 0)));
        ASSERT_EQ(sel, part) << "rows from " << from;
      }
    }
  }
  // No tree: every row.
  std::vector<int32_t> sel(4, -1);
  int32_t got = -1;
  ASSERT_EQ(whevalsel(&withsm_, nullptr, rows.data(), kStride, 4, 1, nullptr, sel.data(), &got), 0);
  EXPECT_EQ(sel, (std::vector<int32_t>{0, 1, 2, 3}));
  // n1 = 1 settles the OR; any other row reaches the call that was never prepared.
  Tree bad(op(WH_LOR, {op(WH_CEQ, {n1(), num(1)}), op(WH_FLST, {node(WH_FUNC)})}));
  const Row r1(1), r2(2);
  std::vector<uint8_t> mixed;
  for (const Row *r : {&r1, &r2, &r1, &r1, &r2, &r1}) mixed.insert(mixed.end(), r->b, r->b + kRow);
  sel.assign(6, -1);
  got = -1;
  EXPECT_EQ(whevalsel(&withsm_, bad.root, mixed.data(), kRow, 6, 1, nullptr, sel.data(), &got), WH_RC_BADTREE);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(sel[0], 0);
  sel.assign(6, -1);
  EXPECT_EQ(whevalsel(&withsm_, bad.root, mixed.data() + 2 * kRow, kRow, 2, 1, nullptr, sel.data(), &got), 0);
  EXPECT_EQ(got, 2);
}

// ---- randomized comparison with a reference evaluator ------------------------------------------------------

// The reference works on its own value type and follows the rules as written: missing values first by class,
// infinities as numbers, blank-padded byte order for texts, LIKE by recursion.
struct RVal {
  bool num = true;
  double d = 0;
  std::string s;
};

int rclass(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  if ((b >> 48) != 0xFFFF) return 0;
  int k = static_cast<int>(~(b >> 40) & 0xFF);
  return k == '-' ? 1 : k == '.' ? 2 : k - 'A' + 3;
}
int rnumcmp(double a, double b) {
  int ca = rclass(a), cb = rclass(b);
  if (ca != 0 || cb != 0) {
    int ka = ca == 0 ? 100 : ca, kb = cb == 0 ? 100 : cb;
    return ka < kb ? -1 : ka > kb ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}
int rtxtcmp(std::string a, std::string b, bool trunc) {
  if (trunc) {
    size_t n = std::min(a.size(), b.size());
    a.resize(n);
    b.resize(n);
  }
  size_t n = std::max(a.size(), b.size());
  a.resize(n, ' ');
  b.resize(n, ' ');
  int c = std::memcmp(a.data(), b.data(), n);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
bool rlike(const char *v, size_t vn, const char *p, size_t pn) {
  if (pn == 0) {
    for (size_t i = 0; i < vn; ++i) {
      if (v[i] != ' ') return false;
    }
    return true;
  }
  if (p[0] == '%') {
    for (size_t k = 0; k <= vn; ++k) {
      if (rlike(v + k, vn - k, p + 1, pn - 1)) return true;
    }
    return false;
  }
  if (vn == 0) return false;
  if (p[0] != '_' && p[0] != v[0]) return false;
  return rlike(v + 1, vn - 1, p + 1, pn - 1);
}
double rmiss() { return hsmissval('.'); }
bool rtruth(const RVal &v) {
  if (v.num) return !(rclass(v.d) != 0 || v.d == 0);
  return v.s.find_first_not_of(' ') != std::string::npos;
}

struct Gen {
  std::mt19937 rng;
  explicit Gen(uint32_t seed) : rng(seed) {}
  int pick(int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); }
  double numval() {
    static const double v[] = {0, -0.0, 1, -1, 2.5, 7, 1e300, -1e300};
    switch (pick(6)) {
      case 0: return hsmissval("._AZ"[pick(4)]);
      case 1: return pick(2) ? kInf : -kInf;
      default: return v[pick(8)];
    }
  }
  std::string txtval(size_t maxlen) {
    static const char *parts[] = {"a", "b", " ", "ab", "\xC3\xA9", "\t", "x y"};
    std::string s;
    int n = pick(4);
    for (int i = 0; i < n; ++i) s += parts[pick(7)];
    if (s.size() > maxlen) s.resize(maxlen);
    return s;
  }
};

// A random tree of the given type ('n' number, 't' text, 'b' truth) with its reference value.
struct Built {
  wh_node_t *node;
  std::function<RVal(const Row &)> ref;
};

Built gen(Gen &g, char type, int depth);

Built gennum(Gen &g, int depth) {
  int choice = depth <= 0 ? g.pick(2) : g.pick(6);
  if (choice == 0) {
    int c = g.pick(3);
    int off = c == 0 ? kN1 : c == 1 ? kN2 : kN3;
    return {col("N", off, -8), [off](const Row &r) {
              RVal v;
              std::memcpy(&v.d, r.b + off, 8);
              return v;
            }};
  }
  if (choice == 1) {
    double d = g.numval();
    return {num(d), [d](const Row &) { RVal v; v.d = d; return v; }};
  }
  if (choice == 5) {
    Built a = gen(g, 'n', depth - 1), b = gen(g, 'n', depth - 1);
    bool isMin = g.pick(2) == 0;
    return {op(isMin ? WH_MIN : WH_MAX, {a.node, b.node}), [a, b, isMin](const Row &r) {
              RVal x = a.ref(r), y = b.ref(r);
              bool less = rnumcmp(x.d, y.d) < 0;
              return isMin ? (less ? x : y) : (less ? y : x);
            }};
  }
  static const int kinds[] = {WH_AADD, WH_ASUB, WH_AMUL, WH_ADIV};
  int kind = kinds[choice - 2 + g.pick(2)];
  Built a = gen(g, 'n', depth - 1), b = gen(g, 'n', depth - 1);
  return {op(kind, {a.node, b.node}), [a, b, kind](const Row &r) {
            RVal x = a.ref(r), y = b.ref(r), v;
            if (rclass(x.d) != 0 || rclass(y.d) != 0) {
              v.d = rmiss();
              return v;
            }
            switch (kind) {
              case WH_AADD: v.d = x.d + y.d; break;
              case WH_ASUB: v.d = x.d - y.d; break;
              case WH_AMUL: v.d = x.d * y.d; break;
              default: v.d = y.d == 0 ? rmiss() : x.d / y.d; break;
            }
            if (v.d != v.d) v.d = rmiss();
            return v;
          }};
}

Built gentxt(Gen &g, int depth) {
  int choice = depth <= 0 ? g.pick(2) : g.pick(4);
  if (choice == 0) {
    int c = g.pick(3);
    int off = c == 0 ? kT1 : c == 1 ? kT2 : kT3, len = c == 0 ? 6 : c == 1 ? 10 : 3;
    return {col("T", off, len), [off, len](const Row &r) {
              RVal v;
              v.num = false;
              v.s.assign(reinterpret_cast<const char *>(r.b + off), len);
              return v;
            }};
  }
  if (choice == 1) {
    std::string s = g.txtval(12);
    return {str(s), [s](const Row &) { RVal v; v.num = false; v.s = s; return v; }};
  }
  Built a = gen(g, 't', depth - 1), b = gen(g, 't', depth - 1);
  if (choice == 2) {
    return {op(WH_CONC, {a.node, b.node}), [a, b](const Row &r) {
              RVal v;
              v.num = false;
              v.s = a.ref(r).s + b.ref(r).s;
              return v;
            }};
  }
  bool isMin = g.pick(2) == 0;
  return {op(isMin ? WH_MIN : WH_MAX, {a.node, b.node}), [a, b, isMin](const Row &r) {
            RVal x = a.ref(r), y = b.ref(r);
            bool less = rtxtcmp(x.s, y.s, false) < 0;
            return isMin ? (less ? x : y) : (less ? y : x);
          }};
}

RVal boolv(bool t) {
  RVal v;
  v.d = t ? 1 : 0;
  return v;
}

Built genbool(Gen &g, int depth) {
  int choice = g.pick(depth <= 0 ? 5 : 8);
  switch (choice) {
    case 0:
    case 1: {  // comparisons of numbers or texts, truncated ones on texts
      bool text = choice == 1;
      int kind = (text && g.pick(2) ? WH_CTEQ : WH_CEQ) + g.pick(6);
      Built a = gen(g, text ? 't' : 'n', depth - 1), b = gen(g, text ? 't' : 'n', depth - 1);
      bool trunc = kind >= WH_CTEQ;
      int base = trunc ? kind - 10 : kind;
      return {op(kind, {a.node, b.node}), [a, b, text, trunc, base](const Row &r) {
                RVal x = a.ref(r), y = b.ref(r);
                int c = text ? rtxtcmp(x.s, y.s, trunc) : rnumcmp(x.d, y.d);
                bool t = base == WH_CEQ ? c == 0 : base == WH_CNE ? c != 0 : base == WH_CLT ? c < 0
                       : base == WH_CLE ? c <= 0 : base == WH_CGT ? c > 0 : c >= 0;
                return boolv(t);
              }};
    }
    case 2: {  // numeric IN over an ascending set of literals
      std::vector<double> vals;
      for (int i = 0, n = 1 + g.pick(5); i < n; ++i) vals.push_back(g.numval());
      std::sort(vals.begin(), vals.end(), [](double x, double y) { return rnumcmp(x, y) < 0; });
      std::vector<wh_node_t *> items;
      for (double d : vals) items.push_back(num(d));
      Built a = gen(g, 'n', depth - 1);
      bool notin = g.pick(2) == 1;
      return {op(notin ? WH_NIN : WH_IN, {a.node, opv(WH_SET, items)}), [a, vals, notin](const Row &r) {
                RVal x = a.ref(r);
                bool f = false;
                for (double d : vals) f = f || rnumcmp(x.d, d) == 0;
                return boolv(f != notin);
              }};
    }
    case 3: {  // IS NULL / IS NOT NULL
      bool text = g.pick(2) == 1;
      bool isnot = g.pick(2) == 1;
      Built a = gen(g, text ? 't' : 'n', depth - 1);
      return {op(isnot ? WH_NTNL : WH_ISNL, {a.node}), [a, text, isnot](const Row &r) {
                RVal x = a.ref(r);
                bool isnull = text ? x.s.find_first_not_of(' ') == std::string::npos : rclass(x.d) != 0;
                return boolv(isnull != isnot);
              }};
    }
    case 4: {  // LIKE with a literal pattern, CONTAINS
      static const char *pats[] = {"%", "a%", "%b", "_b%", "a_", "", "%a%b", "__", "ab", "% ", "\xC3%"};
      std::string p = g.pick(3) == 0 ? g.txtval(4) : pats[g.pick(11)];
      Built a = gen(g, 't', depth - 1);
      if (g.pick(3) == 0) {
        return {op(WH_CONT, {a.node, str(p)}), [a, p](const Row &r) {
                  return boolv(a.ref(r).s.find(p) != std::string::npos);
                }};
      }
      return {op(WH_LIKE, {a.node, str(p)}), [a, p](const Row &r) {
                std::string s = a.ref(r).s;
                return boolv(rlike(s.data(), s.size(), p.data(), p.size()));
              }};
    }
    case 5: {
      Built a = gen(g, 'b', depth - 1);
      return {op(WH_LNOT, {a.node}), [a](const Row &r) { return boolv(!rtruth(a.ref(r))); }};
    }
    default: {
      bool isor = choice == 6;
      std::vector<Built> kids;
      for (int i = 0, n = g.pick(4); i < n; ++i) kids.push_back(gen(g, g.pick(4) == 0 ? 'n' : 'b', depth - 1));
      std::vector<wh_node_t *> nodes;
      for (auto &k : kids) nodes.push_back(k.node);
      return {opv(isor ? WH_LOR : WH_LAND, nodes), [kids, isor](const Row &r) {
                bool t = !isor;
                for (auto &k : kids) {
                  if (rtruth(k.ref(r)) == isor) {
                    t = isor;
                    break;
                  }
                }
                return boolv(t);
              }};
    }
  }
}

Built gen(Gen &g, char type, int depth) {
  return type == 'n' ? gennum(g, depth) : type == 't' ? gentxt(g, depth) : genbool(g, depth);
}

TEST_F(WhEval, RandomTreesAgreeWithTheReference) {
  Gen g(20261217);
  int checked = 0;
  for (int t = 0; t < 600; ++t) {
    char type = "ntbbb"[g.pick(5)];
    Built b = gen(g, type, 1 + g.pick(4));
    Tree tree(b.node);
    for (int rowi = 0; rowi < 20; ++rowi) {
      Row row(g.numval(), g.numval(), g.numval(), g.txtval(6), g.txtval(10), g.txtval(3));
      RVal want = b.ref(row);
      const wh_ctx_t *ctxs[] = {&withsm_, &nosm_};
      for (const wh_ctx_t *ctx : ctxs) {
        Result got = run(ctx, tree.root, &row);
        ASSERT_EQ(got.rc, 0);
        ASSERT_EQ(got.num, want.num);
        ASSERT_EQ(got.truth, rtruth(want) ? 1 : 0) << "tree " << t << " row " << rowi;
        if (want.num) {
          if (rclass(want.d) != 0) {
            ASSERT_EQ(rclass(got.d), rclass(want.d)) << "tree " << t << " row " << rowi;
          } else {
            ASSERT_TRUE(got.d == want.d || (got.d != got.d && want.d != want.d)) << got.d << " vs " << want.d;
          }
        } else {
          ASSERT_EQ(got.text, want.s) << "tree " << t << " row " << rowi;
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 600 * 20 * 2);
}

}  // namespace
