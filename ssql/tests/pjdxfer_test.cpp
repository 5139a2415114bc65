// Predicate transfer across join comparisons: the deterministic-function table, the transfer table, the
// transferable-condition test, and the transfer in both directions over trees of the real parser and
// phases; the orientation of column-versus-constant comparisons below a join; whether an operator delivers
// a column.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pjdhascol.h"
#include "pjdxfer.h"
#include "sqlprepfix.h"

namespace {

TEST(PjdDetFn, TableAndLookup) {
  ASSERT_EQ(pjddetcount(), 138);
  for (int32_t k = 1; k < pjddetcount(); ++k)
    EXPECT_LT(std::memcmp(pjddetname(k - 1), pjddetname(k), 9), 0) << pjddetname(k);
  // Every entry is found by its own name, unpadded and in lower case too.
  for (int32_t k = 0; k < pjddetcount(); ++k) {
    std::string n(pjddetname(k), 9);
    while (n.back() == ' ') n.pop_back();
    EXPECT_EQ(pjddetfn(n.data(), static_cast<int32_t>(n.size())), 1) << n;
    for (char &c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(pjddetfn(n.data(), static_cast<int32_t>(n.size())), 1) << n;
  }
  struct Case {
    const char *name;
    int want;
  };
  const Case cases[] = {
      {"DIM2", 1}, {"DIM10", 1}, {"HBOUND10", 1}, {"LBOUND3", 1}, {"DIM11", 0}, {"TRANSLATE", 1},
      {"translate", 1}, {"UPCASE   ", 1}, {"N", 1},
      // Prefixes of listed names are not listed: the current-time functions stay out.
      {"TIME", 0}, {"DATE", 0}, {"TODAY", 0}, {"DATETIME", 0}, {"RANUNI", 0}, {"RANNOR", 0},
      {"TIMEPAR", 0}, {"DAT", 0}, {"D", 0}, {"", 0}, {"PROBNORMX", 0}, {"ZZZ", 0}, {"A", 0},
      {"TRANSLATEX", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pjddetfn(c.name, static_cast<int32_t>(std::strlen(c.name))), c.want) << c.name;
}

TEST(PjdXferOp, TransferTable) {
  const int16_t EQ = SQL_CEQ, NE = SQL_CNE, LT = SQL_CLT, LE = SQL_CLE, GT = SQL_CGT, GE = SQL_CGE;
  const int16_t ops[] = {EQ, NE, LT, LE, GT, GE};
  // want[conjunct][g], in the order of ops.
  const int16_t want[6][6] = {
      /* R = c  */ {EQ, NE, LT, LE, GT, GE},
      /* R <> c */ {NE, 0, 0, 0, 0, 0},
      /* R < c  */ {LT, 0, LT, LT, 0, 0},
      /* R <= c */ {LE, 0, LT, LE, 0, 0},
      /* R > c  */ {GT, 0, 0, 0, GT, GT},
      /* R >= c */ {GE, 0, 0, 0, GT, GE},
  };
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) EXPECT_EQ(pjdxferop(ops[i], ops[j]), want[i][j]) << ops[i] << " " << ops[j];
  for (int16_t p = SQL_ISLO; p <= SQL_ISHI; ++p) {
    EXPECT_EQ(pjdxferop(p, EQ), p);
    for (int j = 1; j < 6; ++j) EXPECT_EQ(pjdxferop(p, ops[j]), 0);
  }
  EXPECT_EQ(pjdxferop(SQL_CEQ, SQL_CTEQ), 0);
  EXPECT_EQ(pjdmirror(LT), GT);
  EXPECT_EQ(pjdmirror(GE), LE);
  EXPECT_EQ(pjdmirror(EQ), EQ);
  EXPECT_EQ(pjdmirror(NE), NE);
}

class PjdXfer : public SqlPrepFix {
 protected:
  struct Join {
    sql_node_t *join = nullptr, *from = nullptr, *cmp = nullptr;
  };
  // The join of a statement of the real parser and phases, its FROM list and its one column comparison.
  Join planned(const std::string &q) {
    Join j;
    sql_node_t *t = pulled(q, true);
    EXPECT_NE(t, nullptr) << q;
    if (t == nullptr) return j;
    EXPECT_EQ(ctx->status & SQL_ST_ERROR, 0) << q << all();
    sqt_walk_t w{ctx, t, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == SQL_JOIN && j.join == nullptr) j.join = n;
    EXPECT_NE(j.join, nullptr) << print(t);
    if (j.join == nullptr) return j;
    j.from = sqtchild(j.join, 1);
    sql_node_t *wh = sqtchild(j.join, 2);
    if (wh != nullptr && wh->code >= SQL_CLO && wh->code <= SQL_CHI) j.cmp = wh;
    for (int32_t k = 0; wh != nullptr && wh->code == SQL_LAND && k < wh->nkids; ++k) {
      sql_node_t *c = sqtchild(wh, k);
      if (c->code >= SQL_CLO && c->code <= SQL_CHI && sqtchild(c, 0)->code == SQL_SYM &&
          sqtchild(c, 1)->code == SQL_SYM)
        j.cmp = c;
    }
    EXPECT_NE(j.cmp, nullptr) << print(t);
    return j;
  }
  // The WHERE of the table source of FROM entry k (through a filter over it), printed.
  std::string where(const Join &j, int32_t k) {
    sql_node_t *e = sqtchild(j.from, k);
    return print(sqtchild(e, 2));
  }
  sql_node_t *srcof(const Join &j, int32_t k) { return sqtchild(j.from, k); }
};

// a.y = b.y AND b.y > 'b': a's source gains a.y > 'b', flagged so that it is not transferred back.
TEST_F(PjdXfer, EqualityCarriesRangeToTheOtherSide) {
  Join j = planned("select A.x from A, B where A.y = B.y and B.y > 'b';");
  ASSERT_NE(j.cmp, nullptr);
  const std::string before = where(j, 1);
  EXPECT_EQ(sqtchild(srcof(j, 0), 2), nullptr);
  EXPECT_EQ(pjdxfer(ctx, j.from, 0, 1, j.cmp), 1);
  sql_node_t *w = sqtchild(srcof(j, 0), 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->code, SQL_CGT);
  EXPECT_NE(w->flags2 & PJD_NF_NOXFER, 0);
  EXPECT_EQ(w->tabset, 1);
  // The column became the source's name leaf of A.y.
  const sql_node_t *col = sqtchild(w, 0);
  ASSERT_EQ(col->code, SQL_NAME);
  EXPECT_EQ(std::string(col->name.name, col->name.namelen), "y");
  EXPECT_EQ(col->tabset, 1);
  EXPECT_EQ(sqtchild(w, 1)->code, SQL_LITC);
  // b's source keeps its own condition; nothing goes back, and a second run adds nothing twice.
  EXPECT_EQ(where(j, 1), before);
  EXPECT_EQ(pjdxferrev(ctx, j.from, 0, 1, j.cmp), 0);
  EXPECT_EQ(where(j, 1), before);
  EXPECT_EQ(pjdxfer(ctx, j.from, 0, 1, j.cmp), 0);
  EXPECT_EQ(sqtchild(srcof(j, 0), 2), w);
}

// The other direction: a condition on a's column reaches b's source, with the comparison mirrored.
TEST_F(PjdXfer, ReverseDirectionMirrors) {
  struct Case {
    const char *q;
    int32_t added;
    int16_t code;  // of the condition b's source gains
  };
  const Case cases[] = {
      {"select A.x from A, B where A.y = B.y and A.y < 'm';", 1, SQL_CLT},
      {"select A.x from A, B where A.y < B.y and A.y > 'm';", 1, SQL_CGT},   // b.y > a.y > 'm'
      {"select A.x from A, B where A.y < B.y and A.y < 'm';", 0, 0},         // says nothing of b.y
      {"select A.x from A, B where A.y <= B.y and A.y >= 'm';", 1, SQL_CGE},
      {"select A.x from A, B where A.y = B.y and A.y in ('a', 'b');", 1, SQL_IN},
      {"select A.x from A, B where A.y < B.y and A.y in ('a', 'b');", 0, 0},
      {"select A.x from A, B where A.y = B.y and A.y <> 'q';", 1, SQL_CNE},
  };
  for (const Case &c : cases) {
    Join j = planned(c.q);
    ASSERT_NE(j.cmp, nullptr) << c.q;
    EXPECT_EQ(pjdxferrev(ctx, j.from, 0, 1, j.cmp), c.added) << c.q;
    sql_node_t *w = sqtchild(srcof(j, 1), 2);
    if (c.added == 0) {
      EXPECT_EQ(w, nullptr) << c.q << print(w);
      continue;
    }
    ASSERT_NE(w, nullptr) << c.q;
    EXPECT_EQ(w->code, c.code) << c.q << print(w);
    EXPECT_EQ(sqtchild(w, 0)->code, SQL_NAME) << c.q;
    EXPECT_EQ(sqtchild(w, 0)->tabset, 2) << c.q;
  }
}

// a.y < b.y AND b.y < 'e' gives a.y < 'e'; a.y > b.y AND b.y < 'e' gives nothing.
TEST_F(PjdXfer, RangeCombinations) {
  struct Case {
    const char *q;
    int32_t added;
    int16_t code;
  };
  const Case cases[] = {
      {"select A.x from A, B where A.y < B.y and B.y < 'e';", 1, SQL_CLT},
      {"select A.x from A, B where A.y > B.y and B.y < 'e';", 0, 0},
      {"select A.x from A, B where A.y <= B.y and B.y < 'e';", 1, SQL_CLT},
      {"select A.x from A, B where A.y < B.y and B.y <= 'e';", 1, SQL_CLT},
      {"select A.x from A, B where A.y <= B.y and B.y <= 'e';", 1, SQL_CLE},
      {"select A.x from A, B where A.y >= B.y and B.y > 'e';", 1, SQL_CGT},
      {"select A.x from A, B where A.y = B.y and B.y between 'a' and 'e';", 1, SQL_IN},  // a range by now
      {"select A.x from A, B where A.y <> B.y and B.y = 'e';", 1, SQL_CNE},
      {"select A.x from A, B where A.y <> B.y and B.y < 'e';", 0, 0},
  };
  for (const Case &c : cases) {
    Join j = planned(c.q);
    ASSERT_NE(j.cmp, nullptr) << c.q;
    EXPECT_EQ(pjdxfer(ctx, j.from, 0, 1, j.cmp), c.added) << c.q;
    sql_node_t *w = sqtchild(srcof(j, 0), 2);
    if (c.added == 0) {
      EXPECT_EQ(w, nullptr) << c.q;
      continue;
    }
    ASSERT_NE(w, nullptr) << c.q;
    EXPECT_EQ(w->code, c.code) << c.q;
  }
}

// A condition already on the other side is not added twice; two conditions both travel.
TEST_F(PjdXfer, PresentAndSeveral) {
  Join j = planned("select A.x from A, B where A.y = B.y and B.y > 'b' and A.y > 'b';");
  ASSERT_NE(j.cmp, nullptr);
  const std::string a = where(j, 0);
  EXPECT_EQ(pjdxfer(ctx, j.from, 0, 1, j.cmp), 0);
  EXPECT_EQ(where(j, 0), a);
  Join k = planned("select A.x from A, B where A.y = B.y and B.y > 'b' and B.y like 'k%';");
  ASSERT_NE(k.cmp, nullptr);
  EXPECT_EQ(pjdxfer(ctx, k.from, 0, 1, k.cmp), 2);
  sql_node_t *w = sqtchild(srcof(k, 0), 2);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->code, SQL_LAND);
  EXPECT_EQ(w->nkids, 2);
}

// RANUNI and TIME conditions are not transferred; a deterministic function's condition is transferable,
// but its call stays in the form of its place (the symbol form of a filter), which a table source does not
// read, so it is not copied there.
TEST_F(PjdXfer, FunctionConditions) {
  struct Case {
    const char *q;
    int ok;
  };
  const Case cases[] = {
      {"select A.x from A, B where A.y = B.y and B.y = put(ranuni(1), 4.);", 0},
      {"select A.x from A, B where A.y = B.y and B.y = put(time(), 4.);", 0},
      {"select A.x from A, B where A.y = B.y and B.y = upcase('b');", 1},
      {"select A.x from A, B where A.y = B.y and B.y = put(abs(-1), 4.);", 1},
      {"select A.x from A, B where A.y = B.y and B.y = B.z;", 0},
  };
  for (const Case &c : cases) {
    Join j = planned(c.q);
    ASSERT_NE(j.cmp, nullptr) << c.q;
    sql_node_t *bsrc = srcof(j, 1);
    sql_node_t *cond = sqtchild(bsrc, 2);
    ASSERT_NE(cond, nullptr) << c.q << print(bsrc);
    EXPECT_EQ(pjdxferok(cond, sqtchild(j.cmp, 1)), c.ok) << c.q << print(cond);
    EXPECT_EQ(pjdxfer(ctx, j.from, 0, 1, j.cmp), 0) << c.q;
    EXPECT_EQ(sqtchild(srcof(j, 0), 2), nullptr) << c.q;
  }
}

// Column-versus-constant comparisons below the join get the column on the left.
TEST_F(PjdXfer, NormalisesBelowTheJoin) {
  Join j = planned("select A.x from A, B where 5 > A.x and A.y = B.y and B.y > 'b';");
  ASSERT_NE(j.cmp, nullptr);
  sql_node_t *w = sqtchild(srcof(j, 0), 2);
  ASSERT_NE(w, nullptr);
  // Put the constant on the left, as a written "5 > x" stands.
  std::swap(w->kids[0], w->kids[1]);
  w->code = pjdmirror(w->code);
  ASSERT_EQ(sqtchild(w, 0)->code, SQL_LITN);
  const int16_t code = w->code;
  sql_node_t *bw = sqtchild(srcof(j, 1), 2);
  const std::string b = print(bw);
  pjdnorm(ctx, j.join);
  EXPECT_EQ(sqtchild(w, 0)->code, SQL_NAME);
  EXPECT_EQ(sqtchild(w, 1)->code, SQL_LITN);
  EXPECT_EQ(w->code, pjdmirror(code));
  EXPECT_EQ(print(bw), b);  // already in order
  // The join's own comparison is not below it and stays as it is.
  EXPECT_EQ(sqtchild(j.cmp, 0)->code, SQL_SYM);
}

// The producer of a join column: the table source, or the filter that computes the named expression.
TEST_F(PjdXfer, Producer) {
  Join j = planned("select A.x from A, B where A.y = B.y and B.y = upcase('b');");
  ASSERT_NE(j.cmp, nullptr);
  const sql_node_t *by = sqtchild(j.cmp, 1);
  sql_node_t *fil = srcof(j, 1);
  ASSERT_EQ(fil->code, SQL_FIL);
  EXPECT_EQ(pjdprod(ctx, 2, j.from, fil, by, 0, nullptr), sqtchild(fil, 1));  // through the filter
  EXPECT_EQ(pjdprod(ctx, 2, j.from, fil, by, 1, nullptr), fil);               // where b.y's condition is
  EXPECT_EQ(pjdprod(ctx, 2, nullptr, j.join, by, 0, nullptr), sqtchild(fil, 1));  // down through the join
  EXPECT_EQ(pjdprod(ctx, 1, j.from, srcof(j, 0), sqtchild(j.cmp, 0), 0, nullptr), srcof(j, 0));
  EXPECT_EQ(pjdprod(ctx, 2, j.from, fil, sqtchild(sqtchild(fil, 2), 1), 0, nullptr), nullptr);  // no column
}

// Whether an operator delivers a column: an item that is the column or whose first operand is.
TEST_F(PjdXfer, HasColumn) {
  Join j = planned("select A.x from A, B where A.y = B.y;");
  ASSERT_NE(j.cmp, nullptr);
  sql_node_t *asrc = srcof(j, 0), *bsrc = srcof(j, 1);
  const sql_node_t *ay = sqtchild(j.cmp, 0), *by = sqtchild(j.cmp, 1);
  EXPECT_EQ(pjdhascol(asrc, ay), 1);
  EXPECT_EQ(pjdhascol(bsrc, ay), 0);  // another table
  EXPECT_EQ(pjdhascol(bsrc, by), 1);
  EXPECT_EQ(pjdhascol(j.join, by), 0);  // the join's select list has A.x only
  // An item whose first operand is the column (an assignment of it) counts.
  sql_node_t *list = sqtchild(j.join, 0);
  sql_node_t *asgn = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, asgn, 0, sqtdup(ctx, by));
  sqtsetchild(ctx, list, -1, asgn);
  EXPECT_EQ(pjdhascol(j.join, by), 1);
  EXPECT_EQ(pjdhascol(j.join, nullptr), 0);
  EXPECT_EQ(pjdhascol(nullptr, by), 0);
}

// TRANSLATE counts as deterministic only when the WHERE functions have it; a failed lookup is reported as
// message 70 and the condition is not transferred. A listed function needs no lookup.
TEST_F(PjdXfer, TranslateLookedUp) {
  Join j = planned("select A.x from A, B where A.y = B.y;");
  ASSERT_NE(j.cmp, nullptr);
  const sql_node_t *by = sqtchild(j.cmp, 1);
  struct Case {
    const char *fn;
    int ok;
    bool msg;
  };
  const Case cases[] = {{"UPCASE", 1, false}, {"translate", 0, true}, {"RANUNI", 0, false}};
  for (const Case &c : cases) {
    lines.clear();
    sql_node_t *cond = sqtnew(ctx, SQL_CEQ);
    sqtsetchild(ctx, cond, 0, sqtdup(ctx, by));
    sql_node_t *f = sqtnew(ctx, SQL_FUNC);
    f->func.name = const_cast<char *>(c.fn);
    f->func.namelen = static_cast<int16_t>(std::strlen(c.fn));
    sqtsetchild(ctx, cond, 1, f);
    EXPECT_EQ(pjdxferok(cond, by), c.ok) << c.fn;
    EXPECT_EQ(sawmsg(70), c.msg) << c.fn << all();
    sqtfreetree(ctx, &cond);
  }
}

}  // namespace
