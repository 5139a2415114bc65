// Tree normalisation and condition simplification over WHERE trees of parsed queries: NOT pushed down,
// comparisons turned column first, long character literals cut, BETWEEN and IN folded into value sets, the
// AND and OR rules on one column, and value-set order and insertion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "hsutil.h"
#include "sqlsemfix.h"
#include "sqltran.h"
#include "vvexit.h"

namespace sqltran_test {

class SqlTran : public SqlSemFix {
 public:
  // The WHERE tree of "SELECT x FROM A WHERE <cond>;", its names resolved to column symbols when asked.
  sql_node_t *where(const std::string &cond, bool resolved = true) {
    sql_node_t *q = sqtchild(parse(("SELECT x FROM A WHERE " + cond + ";").c_str()), 0);
    if (q == nullptr) return nullptr;
    sql_node_t *w = sqtchild(q, 2);
    if (resolved) resolve(w);
    return w;
  }
  // A tree written compactly: CODE(child,...), names bare, numbers as %g (missing as "."), texts quoted.
  std::string show(const sql_node_t *n) {
    if (n == nullptr) return "_";
    switch (n->code) {
      case SQL_SYM:
      case SQL_NAME: return nameof(n);
      case SQL_LITN: {
        if (hsismiss(n->litn.value)) return ".";
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", n->litn.value);
        return buf;
      }
      case SQL_LITC: return "'" + text(n->litc.text, n->litc.length) + "'";
      default: break;
    }
    std::string s = sqlcodename(ctx, n->code);
    if (sqtisleaf(n)) return s;
    s += '(';
    for (int32_t i = 0; i < n->nkids; ++i) s += (i ? "," : "") + show(sqtchild(n, i));
    return s + ')';
  }
  std::string tran(const std::string &cond, bool resolved = true) {
    sql_node_t *w = where(cond, resolved);
    if (w == nullptr) return "<no tree>";
    sql_node_t *before = w;
    sqltran(ctx, w, 0, 0);
    EXPECT_EQ(w, before);
    return show(w);
  }
  sql_node_t *num(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->vtype = -8;
    n->litn.value = v;
    return n;
  }
  sql_node_t *chr(const char *t) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(t));
    std::memcpy(n->litc.buf, t, std::strlen(t));
    n->litc.text = n->litc.buf;
    n->vtype = static_cast<int16_t>(n->litc.length);
    return n;
  }
  // A new node of the code over the given children.
  sql_node_t *node(int16_t code, sql_node_t *c0, sql_node_t *c1 = nullptr) {
    sql_node_t *n = sqtnew(ctx, code);
    sqtsetchild(ctx, n, 0, c0);
    if (c1 != nullptr) sqtsetchild(ctx, n, 1, c1);
    return n;
  }
  std::string tran(sql_node_t *w) {
    sqltran(ctx, w, 0, 0);
    return show(w);
  }
  sql_node_t *range(int16_t code, double lo, double hi) {
    sql_node_t *r = sqtnew(ctx, code);
    sqtsetchild(ctx, r, 0, num(lo));
    sqtsetchild(ctx, r, 1, num(hi));
    return r;
  }
};

struct Golden {
  const char *cond, *after;
};

void runall(SqlTran &t, const Golden *cases, size_t n, bool resolved = true) {
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(t.tran(cases[i].cond, resolved), cases[i].after) << cases[i].cond;
}

TEST_F(SqlTran, NotIsPushedThroughAndOrComparisonsBetweenAndIn) {
  const Golden cases[] = {
      {"NOT (x = 1 OR y > 'b')", "LAND(CNE(x,1),CLE(y,'b'))"},
      {"NOT (x = 1 AND y < 'b')", "LOR(CNE(x,1),CGE(y,'b'))"},
      {"NOT x < 3", "CGE(x,3)"},
      {"NOT x >= 3", "CLT(x,3)"},
      {"NOT x <> 3", "CEQ(x,3)"},
      {"NOT (x BETWEEN y AND 4)", "NBTW(x,y,4)"},
      {"NOT (x BETWEEN 1 AND 5)", "NIN(x,SET(RANB(1,5)))"},
      {"NOT (x IN (3, 1))", "NIN(x,SET(1,3))"},
      {"NOT (y LIKE 'a%')", "NLKE(y,'a%')"},
  };
  runall(*this, cases, std::size(cases));
  // NOT NOT NOT p is NOT p; NOT NOT over a plain column makes it a truth value and stays.
  EXPECT_EQ(tran(node(SQL_LNOT, node(SQL_LNOT, where("NOT (x < y)")))), "CGE(x,y)");
  EXPECT_EQ(tran(node(SQL_LNOT, node(SQL_LNOT, sqtchild(where("x = 1"), 0)))), "LNOT(LNOT(x))");
  // NOT (x >= ALL q) is x < ANY q, and NOT (x < ANY q) is x >= ALL q: the quantifier turns with the comparison
  // (bare, or under the sub-query node that later wraps it).
  EXPECT_EQ(tran(node(SQL_LNOT, node(SQL_CGE, sqtchild(where("x = 1"), 0), node(SQL_SALL, num(1))))),
            "CLT(x,SANY(1))");
  EXPECT_EQ(tran(node(SQL_LNOT, node(SQL_CLT, sqtchild(where("x = 1"), 0), node(SQL_SANY, num(1))))),
            "CGE(x,SALL(1))");
  EXPECT_EQ(
      tran(node(SQL_LNOT, node(SQL_CGT, sqtchild(where("x = 1"), 0), node(SQL_SUBC, node(SQL_SALL, num(1)))))),
      "CLE(x,SUBC(SANY(1)))");
}

TEST_F(SqlTran, ComparisonsTakeTheColumnFirstAndMinusFolds) {
  const Golden cases[] = {
      {"5 < x", "CGT(x,5)"},
      {"5 >= x", "CLE(x,5)"},
      {"5 = x", "CEQ(x,5)"},
      {"x + 1 = y", "CEQ(x+1?,y)"},
      {"x = -3", "CEQ(x,-3)"},
      {"x = - -y", "CEQ(x,y)"},
      {"x = +y", "CEQ(x,y)"},
  };
  for (const Golden &c : cases) {
    std::string got = tran(c.cond);
    if (std::string(c.after).find('?') != std::string::npos) {
      // An expression on the left of a name: exchanged, the column first.
      EXPECT_EQ(got.rfind("CEQ(y,", 0), 0u) << c.cond << " gave " << got;
    } else {
      EXPECT_EQ(got, c.after) << c.cond;
    }
  }
}

TEST_F(SqlTran, BetweenOfTwoLiteralsBecomesARangeOrAnEquality) {
  const Golden cases[] = {
      {"x BETWEEN 3 AND 3", "CEQ(x,3)"},
      {"x NOT BETWEEN 3 AND 3", "CNE(x,3)"},
      {"x BETWEEN 1 AND 5", "IN(x,SET(RANB(1,5)))"},
      {"x BETWEEN 5 AND 1", "IN(x,SET(RANB(1,5)))"},
      {"x NOT BETWEEN 1 AND 5", "NIN(x,SET(RANB(1,5)))"},
      {"y BETWEEN 'c' AND 'a'", "IN(y,SET(RANB('a','c')))"},
      {"x BETWEEN 1 AND 'c'", "BETW(x,1,'c')"},
  };
  runall(*this, cases, std::size(cases));
}

TEST_F(SqlTran, LongCharacterLiteralsAgainstAColumnOfThree) {
  // WHERE pull-down gives table columns as name leaves with their length.
  const Golden cases[] = {
      {"y = 'abc  '", "CEQ(y,'abc')"},
      {"y = 'abcd'", "0"},
      {"y <> 'abcd'", "1"},
      {"y < 'abcd'", "CLE(y,'abc')"},
      {"y >= 'abcd'", "CGT(y,'abc')"},
      {"y > 'abcd'", "CGT(y,'abc')"},
      {"y IN ('ab', 'abcd')", "IN(y,SET('ab'))"},
      {"y IN ('abcd')", "0"},
      {"y NOT IN ('abcd')", "1"},
      {"y = 'ab'", "CEQ(y,'ab')"},
  };
  for (const Golden &c : cases) {
    sql_node_t *w = where(c.cond, false);
    ASSERT_NE(w, nullptr);
    sql_node_t *col = sqtchild(w, 0);
    ASSERT_EQ(col->code, SQL_NAME) << c.cond;
    col->name.collen = 3;
    col->vtype = 3;
    sqltran(ctx, w, 0, 0);
    EXPECT_EQ(show(w), c.after) << c.cond;
  }
}

TEST_F(SqlTran, AndRulesOnOneColumn) {
  const Golden cases[] = {
      {"x = 1 AND x = 2", "0"},
      {"x = 1 AND x = 1", "CEQ(x,1)"},
      {"x = 3 AND x < 5", "CEQ(x,3)"},
      {"x > 1 AND x <= 5", "IN(x,SET(RANH(1,5)))"},
      {"x >= 2 AND x > 2", "CGT(x,2)"},
      {"x <= 4 AND x >= 4", "CEQ(x,4)"},
      {"x <> 3 AND x <> 7", "NIN(x,SET(3,7))"},
      {"x NOT IN (1, 2) AND x <> 5", "NIN(x,SET(1,2,5))"},
      {"x NOT IN (1, 2) AND x <> 2", "NIN(x,SET(1,2))"},
      {"x = 5 AND x IN (1, 2)", "0"},
      {"x = 2 AND x IN (1, 2)", "CEQ(x,2)"},
      {"x < 3 AND x > 5", "0"},
      {"x <= 5 AND x <> 5", "CLT(x,5)"},
      {"x = 1 AND (y = 'a' AND x < 4)", "LAND(CEQ(x,1),CEQ(y,'a'))"},
  };
  runall(*this, cases, std::size(cases));
  // Constant operands: a true one is dropped beside a predicate, kept beside a plain column alone; an
  // all-blank text is false.
  EXPECT_EQ(tran(node(SQL_LAND, num(1), where("x = 2"))), "CEQ(x,2)");
  EXPECT_EQ(tran(node(SQL_LAND, num(1), sqtchild(where("x = 2"), 0))), "LAND(1,x)");
  EXPECT_EQ(tran(node(SQL_LAND, chr("  "), where("x = 2"))), "0");
  EXPECT_EQ(tran(node(SQL_LAND, where("x = 2"), num(hsmissval('.')))), "0");
}

TEST_F(SqlTran, OrRulesOnOneColumn) {
  const Golden cases[] = {
      {"x = 1 OR x = 2 OR x = 3", "IN(x,SET(1,2,3))"},
      {"x = 3 OR x = 1 OR x = 2", "IN(x,SET(1,2,3))"},
      {"x IN (3, 1) OR x IN (2, 1)", "IN(x,SET(1,2,3))"},
      {"x < 2 OR x > 5", "NIN(x,SET(RANB(2,5)))"},
      {"x < 4 OR x > 4", "CNE(x,4)"},
      {"x <> 1 OR x <> 2", "1"},
      {"x >= 1 OR x <= 9", "1"},
      {"x = 1 OR x < 5", "CLT(x,5)"},
      {"x < 1 OR x < 5", "CLT(x,5)"},
      {"x <> 1 OR x IN (1, 2)", "1"},
  };
  runall(*this, cases, std::size(cases));
  EXPECT_EQ(tran(node(SQL_LOR, chr("b"), where("x = 2"))), "1");
  EXPECT_EQ(tran(node(SQL_LOR, num(0), where("x = 2"))), "CEQ(x,2)");
}

TEST_F(SqlTran, ValueSetsSortMergeAndOrderMissingFirst) {
  EXPECT_EQ(tran("x IN (5, 1, 3, 1)"), "IN(x,SET(1,3,5))");
  EXPECT_EQ(tran("x IN (2, ., 1, .A, ._)"), "IN(x,SET(.,.,.,1,2))");
  // The missing classes: the underscore first, then the period, then the letters.
  sql_node_t *w = where("x IN (.A, ., ._)");
  sqltran(ctx, w, 0, 0);
  sql_node_t *set = sqtchild(w, 1);
  ASSERT_EQ(set->nkids, 3);
  EXPECT_EQ(hsmisstyp(sqtchild(set, 0)->litn.value), 1);
  EXPECT_EQ(hsmisstyp(sqtchild(set, 1)->litn.value), 2);
  EXPECT_EQ(hsmisstyp(sqtchild(set, 2)->litn.value), 3);

  struct Add {
    std::vector<sql_node_t *> items;
    sql_node_t *item;
    const char *after;
  } adds[] = {
      {{range(SQL_RANB, 1, 4), num(10)}, range(SQL_RANB, 3, 8), "SET(RANB(1,8),10)"},
      {{range(SQL_RANL, 1, 5)}, num(5), "SET(RANB(1,5))"},
      {{range(SQL_RANH, 1, 5)}, num(1), "SET(RANB(1,5))"},
      {{num(2), num(6)}, num(4), "SET(2,4,6)"},
      {{num(2), num(6)}, num(6), "SET(2,6)"},
      {{num(2), range(SQL_RANB, 4, 6)}, num(5), "SET(2,RANB(4,6))"},
      {{num(2), num(5), num(9)}, range(SQL_RANN, 2, 5), "SET(RANB(2,5),9)"},
      {{range(SQL_RANL, 1, 3), range(SQL_RANH, 3, 6)}, num(3), "SET(RANB(1,6))"},
      {{range(SQL_RANB, 5, 6)}, range(SQL_RANB, 1, 2), "SET(RANB(1,2),RANB(5,6))"},
      {{}, num(1), "SET(1)"},
  };
  for (const Add &a : adds) {
    sql_node_t *s = sqtnew(ctx, SQL_SET);
    for (sql_node_t *it : a.items) sqtsetchild(ctx, s, -1, it);
    sqlsetadd(ctx, s, a.item);
    EXPECT_EQ(show(s), a.after);
    EXPECT_EQ(sqlinset(a.item->code == SQL_LITN ? a.item : sqtchild(a.item, 0), s), 1) << a.after;
  }
}

TEST_F(SqlTran, AddsThroughAHintGiveTheSameSetInTheSameOrder) {
  // Random sets (sorted or not, numbers with missing values, ranges of every inclusion, sometimes texts among
  // them) and random additions: one copy takes each addition without a hint (the visit from the first item),
  // the other through one hint kept over the whole sequence (binary search where the set allows it).
  std::mt19937 rng(20261230);
  auto value = [&](int lo, int hi) {
    if (rng() % 12 == 0) {
      const char cls[] = {'.', '_', 'A', 'Z'};
      return num(hsmissval(cls[rng() % 4]));
    }
    return num(static_cast<double>(lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1))));
  };
  auto item = [&](bool texts) -> sql_node_t * {
    if (texts && rng() % 6 == 0) {
      const char *words[] = {"a", "b", "c", "d"};
      return chr(words[rng() % 4]);
    }
    if (rng() % 4 == 0) {
      const int16_t codes[] = {SQL_RANB, SQL_RANL, SQL_RANH, SQL_RANN};
      const int lo = static_cast<int>(rng() % 60);
      return range(codes[rng() % 4], lo, lo + 1 + static_cast<int>(rng() % 6));
    }
    return value(0, 70);
  };
  int searched = 0;
  for (int round = 0; round < 600; ++round) {
    const bool texts = round % 5 == 0, sorted = round % 3 != 0;
    sql_node_t *plain = sqtnew(ctx, SQL_SET), *hinted = sqtnew(ctx, SQL_SET);
    const int start = static_cast<int>(rng() % 40);
    for (int k = 0; k < start; ++k) {
      sql_node_t *it = item(texts);
      if (sorted) {
        sqlsetadd(ctx, plain, it);
        sqlsetadd(ctx, hinted, it);
      } else {
        sqtsetchild(ctx, plain, -1, it);
        sqtsetchild(ctx, hinted, -1, sqtdup(ctx, it));
      }
    }
    ASSERT_EQ(show(plain), show(hinted));
    sql_sethint_t hint;
    for (int k = 0; k < 30; ++k) {
      sql_node_t *it = rng() % 5 == 0 ? item(texts) : value(0, 70);
      const std::string before = show(plain);
      sqlsetadd(ctx, plain, it);
      if (hint.set == hinted && hint.ordered && it->code == hint.kind) ++searched;
      sqlsetadd(ctx, hinted, it, &hint);
      ASSERT_EQ(show(hinted), show(plain)) << "round " << round << " adding " << show(it) << " to " << before;
    }
  }
  EXPECT_GT(searched, 5000);  // most additions went through the binary search
}

TEST_F(SqlTran, LargeSetsSortIntoTheLiteralOrderWithoutRepeats) {
  // Random sets of numbers, missing values of every class and repeats, and the same with a range or a text
  // among them: after sqlsetsort each neighbouring pair of literals ascends in the order of sqllitcmp, and
  // every value of the set is still there once.
  std::mt19937 rng(7);
  const char cls[] = {'.', '_', 'A', 'Z'};
  for (int round = 0; round < 200; ++round) {
    sql_node_t *set = sqtnew(ctx, SQL_SET);
    const int n = 2 + static_cast<int>(rng() % 300);
    for (int k = 0; k < n; ++k)
      sqtsetchild(ctx, set, -1, rng() % 7 == 0 ? num(hsmissval(cls[rng() % 4])) : num(static_cast<double>(rng() % 90)));
    std::vector<std::string> before;
    for (int32_t k = 0; k < set->nkids; ++k) before.push_back(show(sqtchild(set, k)) + "/" +
                                                              std::to_string(hsmisstyp(sqtchild(set, k)->litn.value)));
    sqlsetsort(set, ctx);
    std::vector<std::string> after;
    for (int32_t k = 0; k < set->nkids; ++k) {
      after.push_back(show(sqtchild(set, k)) + "/" + std::to_string(hsmisstyp(sqtchild(set, k)->litn.value)));
      if (k > 0) {
        ASSERT_EQ(sqllitcmp(sqtchild(set, k - 1), sqtchild(set, k), 2, 0), 2) << round << " at " << k;
      }
    }
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << round;
  }
}

TEST_F(SqlTran, AddingAnotherKindOfItemAbortsTheStatement) {
  sql_node_t *s = sqtnew(ctx, SQL_SET);
  sqtsetchild(ctx, s, 0, num(1));
  sql_node_t *bad = sqtnew(ctx, SQL_NAME);
  struct Arg {
    sql_stmtctx_t *ctx;
    sql_node_t *set, *item;
  } arg{ctx, s, bad};
  const hs_rc_t rc = hsthrctxrun(
      [](void *p) {
        auto *a = static_cast<Arg *>(p);
        sqlsetadd(a->ctx, a->set, a->item);
      },
      &arg);
  EXPECT_EQ(rc, SQL_RC_SETITEM);
  EXPECT_TRUE(saw("FATAL WHERE CLAUSE ERROR: add to set code = 1"));
}

TEST_F(SqlTran, FlattenKeepLastAndIdentity) {
  // AND(AND(a, b), c): the first inner operand takes the inner node's place, the others go to the end.
  sql_node_t *f = node(SQL_LAND, node(SQL_LAND, where("x = 1"), where("y = 'a'")), where("x > y"));
  EXPECT_EQ(tran(f), "LAND(CEQ(x,1),CGT(x,y),CEQ(y,'a'))");
  // Keep-last: with two operands only the first is normalised.
  sql_node_t *w = where("NOT (x < 1) AND NOT (x > 2)");
  sqltran(ctx, w, 0, 1);
  EXPECT_EQ(show(w), "LAND(CGE(x,1),LNOT(CGT(x,2)))");
  // Three operands: the last stays out and comes back last, also when the others fold into one node.
  w = where("x = 1 AND x = 1 AND NOT (x > 2)");
  sqltran(ctx, w, 0, 1);
  EXPECT_EQ(show(w), "LAND(CEQ(x,1),LNOT(CGT(x,2)))");
  w = where("x = 1 AND y = 'a' AND NOT (x > 2)");
  sqltran(ctx, w, 0, 1);
  EXPECT_EQ(show(w), "LAND(CEQ(x,1),CEQ(y,'a'),LNOT(CGT(x,2)))");
  // Any other root with the flag: nothing.
  w = where("NOT (x > 2)");
  sqltran(ctx, w, 0, 1);
  EXPECT_EQ(show(w), "LNOT(CGT(x,2))");
  sqltran(ctx, nullptr, 0, 0);
}

}  // namespace sqltran_test
