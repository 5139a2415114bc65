// The SQL text generator for rewritten statements: a corpus of statements parsed, written and parsed again
// to equal trees; golden texts of the quoting, parenthesising and literal rules; and the trees that cannot
// be written faithfully, which fail without handing out text.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sqlctxfix.h"
#include "sqlparse.h"
#include "sqltreetxt.h"
#include "sqtnode.h"
#include "vvgcb.h"
#include "xpline.h"

namespace sqltreetxt_test {

void quiet(void *, int, const char *, int32_t) {}

// Structural equality of two trees: codes, child counts and every leaf field the text carries.
std::string diff(const sql_node_t *a, const sql_node_t *b, const std::string &path) {
  if (a == nullptr || b == nullptr) return a == b ? "" : path + ": one side null";
  if (a->code != b->code) return path + ": code " + std::to_string(a->code) + " vs " + std::to_string(b->code);
  auto same = [](const char *x, int32_t xl, const char *y, int32_t yl) {
    return xl == yl && std::memcmp(x, y, static_cast<size_t>(xl)) == 0;
  };
  switch (a->code) {
    case SQL_NAME:
    case SQL_FNAM:
    case SQL_WNAM:
    case SQL_ANAM:
      return same(a->name.name, a->name.namelen, b->name.name, b->name.namelen) ? "" : path + ": name";
    case SQL_LITN:
      return a->litn.value == b->litn.value && a->litn.kind == b->litn.kind ? "" : path + ": number";
    case SQL_LITC:
    case SQL_LABL:
      return same(a->litc.text, a->litc.length, b->litc.text, b->litc.length) ? "" : path + ": text";
    case SQL_TABL:
      return std::memcmp(a->tabl.libref, b->tabl.libref, 8) == 0 &&
                     same(a->tabl.name, a->tabl.namelen, b->tabl.name, b->tabl.namelen)
                 ? ""
                 : path + ": table";
    case SQL_JTAG:
      return a->jtag.kind == b->jtag.kind ? "" : path + ": join kind";
    default:
      break;
  }
  if (sqtisleaf(a)) return "";
  if (a->nkids != b->nkids) return path + ": child count";
  for (int32_t i = 0; i < a->nkids; ++i) {
    const std::string d = diff(sqtchild(a, i), sqtchild(b, i), path + "/" + std::to_string(i));
    if (!d.empty()) return d;
  }
  return "";
}

class SqlTreeTxt : public SqlCtxFix {
 protected:
  void SetUp() override {
    SqlCtxFix::SetUp();
    ASSERT_EQ(vvinit(), 0);
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset(quiet, nullptr);
    ASSERT_EQ(sqlparseinit(ctx), 0);
    sqlparserset(yyparse);
    ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    SqlCtxFix::TearDown();
  }
  sql_node_t *parse(const std::string &text) {
    sql_node_t *tree = nullptr;
    char *marked = nullptr;
    int32_t pos = -1;
    const std::string stmt = text + ";";
    const hs_rc_t rc = sqlparse(ctx, stmt.c_str(), &tree, nullptr, &marked, &pos);
    if (rc != 0) {
      ADD_FAILURE() << "parse rc " << std::hex << rc << " at " << std::dec << pos << ": "
                    << (marked != nullptr ? marked : stmt.c_str());
      return nullptr;
    }
    return tree;
  }
  // The text of a tree, or the status as "rc 0x...".
  std::string write(sql_node_t *tree, int32_t flags = 0) {
    char *text = nullptr;
    int32_t len = -1;
    const hs_rc_t rc = sqltreetxt(ctx, tree, ctx->stmtpool, flags, &text, &len);
    if (rc != 0) {
      char b[32];
      std::snprintf(b, sizeof b, "rc 0x%08x", static_cast<unsigned>(rc));
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(len, 0);
      return b;
    }
    EXPECT_EQ(static_cast<int32_t>(std::strlen(text)), len);
    return std::string(text, static_cast<size_t>(len));
  }
  // The WHERE condition of a parsed SELECT.
  sql_node_t *where(const std::string &cond) {
    sql_node_t *t = parse("select a from t where " + cond);
    if (t == nullptr) return nullptr;
    return sqtchild(sqtchild(t, 0), 2);
  }
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

// Every statement is written, the text parsed again, and the two trees must agree in every node.
TEST_F(SqlTreeTxt, RoundTripCorpus) {
  const std::vector<std::string> corpus = {
      "select a from t",
      "select * from t",
      "select a, b, c from lib.t",
      "select distinct a, t.b from t",
      "select a from t where p = 1 or q = 2 or r = 3",
      "select a from t where p = 1 or (q = 2 or r = 3)",
      "select a from t where p = 1 and q = 2 and r = 3 or s = 4",
      "select a from t where (p = 1 or q = 2) and r = 3",
      "select a from t where not a = 1 and b = 2",
      "select a from t where not (a = 1 and b = 2)",
      "select a from t where a = b = c",
      "select a from t where a <> 1 and b <= 2 and c >= 3 and d < 4 and e > 5",
      "select a from t where a in (1, 2, 3)",
      "select a from t where a not in ('x', 'y')",
      "select a from t where b in (1, 2) and c not in (3)",
      "select a from t where a between 1 and 2 and b not between c and d",
      "select a from t where a like 'x%' or a not like 'y'",
      "select a from t where a is null or b is not null",
      "select a from t where a contains 'x' and a not contains 'y'",
      "select a from t where a > all (select b from u) or a = any (select b from u)",
      "select a from t where exists (select b from u where u.k = t.k)",
      "select a from t where not exists (select b from u)",
      "select a from t where a in (select b from u where c > 1)",
      "select a from t where b = (select max(c) from u)",
      "select a from t where b = (select max(c) from u where d = (select min(e) from v))",
      "select a + b * c - d / e, (a + b) * c, a * (b - c) from t",
      "select a - (b - c), (a - b) - c, a / (b / c) from t",
      "select -a, -(a + b), a || b || c, (a || b) || c from t",
      "select 1.5, 12345678.25, 7, 0.1, 1e100, 3.14159265358979 from t",
      "select 'text', 'O''Neil', '''', '' from t",
      "select '01jan2000'd, '29feb1960'd, '31dec1959'd, '01jan1800'd from t",
      "select '10:30't, '00:00:00't, '11:59:58't, '11:59:58pm't, '12:00:00't from t",
      "select '01jan2000:10:30:00'dt, '15mar1955:00:00:01'dt, '01jan2000:9:30pm'dt from t",
      "select case when a = 1 then 'one' when a = 2 then 'two' else 'many' end from t",
      "select case a when 1 then 'one' when 2 then 'two' end from t",
      "select case when a is null then 0 else a + 1 end * 2 from t",
      "select coalesce(a, b, 0) from t",
      "select f(a > 1, b), g(-1), h() from t",
      "select count(*), count(a), count(distinct a), sum(b), avg(c) from t",
      "select a, count(*) from t group by a, b having count(*) > 1",
      "select a, sum(b) from t group by a having sum(b) > 10 and min(c) < 2",
      "select a from t order by a desc, b",
      "select a from t where b = 1 order by a, 2 desc",
      "select a b, c as x from t",
      "select a from t x, lib.u as y",
      "select a from t, u, v where t.k = u.k and u.j = v.j",
      "select a from t left join u on t.k = u.k",
      "select a from t right join u on t.k = u.k and u.z > 1",
      "select a from t full join u on t.k = u.k",
      "select a from t left join u on t.k = u.k left join v on u.j = v.j",
      "select a from t right outer join u on a = b full join v on c = d",
      "select a from t, u left join v on u.k = v.k",
      "select a from t inner join u on a = b",
      "select a from t inner join u on a = b, v",
      "select a from ((select a from t) union all (select a from u))",
      "select a, (select max(b) from u where u.k = t.k) as m from t",
      "select a from t left join u on t.k = u.k where t.z = 1",
      "select a from t union select a from u",
      "select a from t union all select a from u",
      "select a from t except select a from u",
      "select a from t intersect all select a from u",
      "select a from t outer union select a from u",
      "select a from t union select a from u union select a from v",
      "select a from (select a from t where b = 1)",
      "select x.a from (select a from t) as x",
      "select a from t where user = 'me'",
      "select a from t where a = 'x' || 'y'",
  };
  int32_t n = 0;
  for (const std::string &q : corpus) {
    SCOPED_TRACE(q);
    // A fresh statement memory for each statement, as a statement entry gives.
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
    sql_node_t *t1 = parse(q);
    if (t1 == nullptr) continue;  // parse() reported it
    const std::string text = write(t1);
    if (text.rfind("rc ", 0) == 0) {
      ADD_FAILURE() << text;
      continue;
    }
    sql_node_t *t2 = parse(text);
    if (t2 == nullptr) continue;
    EXPECT_EQ(diff(t1, t2, ""), "") << text;
    // The written text is a fixed point: writing the re-parsed tree gives the same text.
    EXPECT_EQ(write(t2), text);
    ++n;
  }
  EXPECT_EQ(n, static_cast<int32_t>(corpus.size()));
}

TEST_F(SqlTreeTxt, GoldenTexts) {
  struct Case {
    const char *cond;
    const char *text;
  } cases[] = {
      {"a = 1 and (b = 2 or c = 3)", "(a = 1) and ((b = 2) or (c = 3))"},
      {"a = 1", "a = 1"},
      {"a not between 1 and 2", "a not between 1 and 2"},
      {"a not in (1, 2)", "a not in (1, 2)"},
      {"a = 'O''Neil'", "a = 'O''Neil'"},
      {"a = '01jan2000'd", "a = '01JAN2000'D"},
      {"a = '10:30't", "a = '10:30:00'T"},
      {"a = '11:30pm't", "a = '11:30:00PM'T"},
      {"a = '01jan2000:10:30:00'dt", "a = '01JAN2000:10:30:00'DT"},
      // Times through the TIME format: from 13:00 on twelve hours earlier with PM, as the reader takes
      // them; fractions of a second with the decimals that read back as the value.
      {"a = '0:00:01't", "a = '0:00:01'T"},
      {"a = '12:00:00't", "a = '12:00:00'T"},
      {"a = '12:59:59.5pm't", "a = '12:59:59.5'T"},
      {"a = '1:05:30.25pm't", "a = '1:05:30.25PM'T"},
      {"a = '11:59:59pm't", "a = '11:59:59PM'T"},
      // Date-times through the DATETIME format, with the four-digit year.
      {"a = '01jan2000:9:30pm'dt", "a = '01JAN2000:09:30:00PM'DT"},
      {"a = '16sep1998:2:05:09.5pm'dt", "a = '16SEP1998:02:05:09.5PM'DT"},
      {"a = '31dec1959:11:59:59pm'dt", "a = '31DEC1959:11:59:59PM'DT"},
      {"a = '01jan2100:0:00:00'dt", "a = '01JAN2100:00:00:00'DT"},
      {"t.a = u.b", "t.a = u.b"},
      {"count(*) > 1", "COUNT(*) > 1"},
      {"a in (select b from u)", "a in ( select b from U )"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cond);
    sql_node_t *w = where(c.cond);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(write(w), c.text);
  }
  sql_node_t *t = parse("select a from t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(write(t, 1), " select a from T;");
}

// Texts longer than the print layer's formatting line go through it in parts and come out whole, quotes
// doubled wherever the parts are cut.
TEST_F(SqlTreeTxt, LongLiteralsComeOutWhole) {
  std::string lit, want;
  for (int i = 0; i < 700; ++i) {
    lit += i % 97 == 0 ? "''" : std::string(1, static_cast<char>('a' + i % 26));
    want += i % 97 == 0 ? "''" : std::string(1, static_cast<char>('a' + i % 26));
  }
  sql_node_t *w = where("a = '" + lit + "'");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(write(w), "a = '" + want + "'");
  // A literal of quotes alone.
  w = where("a = '" + std::string(600, '\'') + "'");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(write(w), "a = '" + std::string(600, '\'') + "'");
}

// The negation node between an operand and its predicate: the predicate with the operand first, negated;
// a predicate negated already reads as its plain form.
TEST_F(SqlTreeTxt, NegationNodeWritesTheNegatedForm) {
  struct Case {
    const char *cond;  // a predicate on a; its first operand moves into the negation node
    const char *text;
  } cases[] = {
      {"a in (1, 2)", "a not in (1, 2)"},
      {"a not in (1, 2)", "a in (1, 2)"},
      {"a between 1 and 2", "a not between 1 and 2"},
      {"a like 'x%'", "a not like 'x%'"},
      {"a not like 'x%'", "a like 'x%'"},
      {"a in (select b from u)", "a not in ( select b from U )"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cond);
    sql_node_t *w = where(c.cond);
    ASSERT_NE(w, nullptr);
    ASSERT_FALSE(sqtisleaf(w));
    // INOT(A, P(rest...)): P keeps its other operands.
    sql_node_t *p = sqtnew(ctx, w->code);
    ASSERT_NE(p, nullptr);
    for (int32_t i = 1; i < w->nkids; ++i) sqtsetchild(ctx, p, i - 1, sqtchild(w, i));
    sql_node_t *n = sqtnew(ctx, SQL_INOT);
    ASSERT_NE(n, nullptr);
    sqtsetchild(ctx, n, 0, sqtchild(w, 0));
    sqtsetchild(ctx, n, 1, p);
    EXPECT_EQ(write(n), c.text);
  }
  // A negation over a form without a negated spelling.
  sql_node_t *w = where("a = 1");
  ASSERT_NE(w, nullptr);
  sql_node_t *n = sqtnew(ctx, SQL_INOT);
  sqtsetchild(ctx, n, 0, sqtchild(w, 0));
  sqtsetchild(ctx, n, 1, w);
  EXPECT_EQ(write(n), "rc 0x8001000f");
}

// A value or name that could change what the statement does can never be written: the generation fails
// and hands out nothing.
TEST_F(SqlTreeTxt, UnwritableTreesFail) {
  const std::string fail = "rc 0x8001000f";
  // A name that only a name literal could hold.
  sql_node_t *w = where("a = 1");
  ASSERT_NE(w, nullptr);
  sql_node_t *name = sqtchild(w, 0);
  std::memcpy(name->name.name, "a b", 3);
  name->name.namelen = 3;
  EXPECT_EQ(write(w), fail);
  std::memcpy(name->name.name, "a;'", 3);
  EXPECT_EQ(write(w), fail);
  // A literal holding a line break or a NUL.
  w = where("a = 'xy'");
  ASSERT_NE(w, nullptr);
  sqtchild(w, 1)->litc.text[1] = '\n';
  EXPECT_EQ(write(w), fail);
  // A missing value has no literal form.
  w = where("a = .");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(write(w), fail);
  // Date and time values whose literal would not read back as the value: a time outside one day, a day
  // with a fraction, a date-time before the calendar the reader takes.
  struct Lit {
    int16_t kind;
    double value;
  } lits[] = {{2, 86400}, {2, -1}, {1, 100.5}, {3, -150000.0 * 86400}, {1, -150000}};
  for (const Lit &l : lits) {
    w = where("a = 1");
    ASSERT_NE(w, nullptr);
    sqtchild(w, 1)->litn.kind = l.kind;
    sqtchild(w, 1)->litn.value = l.value;
    EXPECT_EQ(write(w), fail) << l.kind << " " << l.value;
  }
  // An unknown literal kind.
  w = where("a = 1");
  sqtchild(w, 1)->litn.kind = 7;
  EXPECT_EQ(write(w), "rc 0x8001000e");
  // Data-set options and passwords of a table source.
  EXPECT_EQ(write(parse("select a from t[where=(a>1)]")), fail);
  sql_node_t *t = parse("select a from t");
  ASSERT_NE(t, nullptr);
  sql_node_t *tabl = sqtchild(sqtchild(t, 0), 1);
  ASSERT_EQ(tabl->code, SQL_TABL);
  static char pw[3][8] = {{'s', 'e', 'c', 'r', 'e', 't', ' ', ' '}};
  tabl->tabl.passwords = pw;
  EXPECT_EQ(write(t), fail);
  // Forms this generator does not know, and IN over a range set.
  w = where("a = 1");
  sqtchild(w, 1)->code = SQL_HNAM;
  EXPECT_EQ(write(w), fail);
  w = where("a = 1");
  w->code = SQL_SWIT;
  EXPECT_EQ(write(w), fail);
  w = where("a in (1, 2)");
  ASSERT_NE(w, nullptr);
  sqtchild(sqtchild(w, 1), 0)->code = SQL_HNAM;
  EXPECT_EQ(write(w), fail);
  // Select-item formats and labels are not written.
  EXPECT_EQ(write(parse("select a format=date9. from t")), fail);
  EXPECT_EQ(write(nullptr), fail);
}

TEST_F(SqlTreeTxt, MaskIndex) {
  sql_node_t *w = where("a = b");
  ASSERT_NE(w, nullptr);
  sqtchild(w, 0)->tabset = 0x3;
  sqtchild(w, 1)->tabset = 0x6;
  EXPECT_EQ(sqltxtmaskidx(0x1, w), 0);
  EXPECT_EQ(sqltxtmaskidx(0x6, w), 1);
  EXPECT_EQ(sqltxtmaskidx(0x2, w), 0);
  EXPECT_EQ(sqltxtmaskidx(0x8, w), -1);
  EXPECT_EQ(sqltxtmaskidx(0x1, sqtchild(w, 0)), -1);
}

}  // namespace sqltreetxt_test
