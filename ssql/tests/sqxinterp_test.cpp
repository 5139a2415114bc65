// The expression interpreter over WHERE clauses and select items of prepared statements, bound by the
// planner's binding pass to a row of the scratch table A(x, y): comparison modes 0 and 1 with missing
// values, LIKE, BETWEEN with reversed bounds, IN lists, CASE without a match, arithmetic with missing values
// and zero divisors; the value stack's growth; a sub-query suspension and its resumption through the
// dispatcher; and the shared pieces: the LIKE matcher's table and modes, the comparisons, keyed lookups.
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hsutil.h"
#include "sqllikeref.h"
#include "sqlpbindfix.h"
#include "sqxdisp.h"
#include "sqxinterp.h"
#include "sqxlike.h"
#include "sqxlkup.h"
#include "xikobtn.h"
#include "xomem.h"
#include "zbtext.h"

namespace {

const double kMiss = hsmissval('.');

class SqxInterp : public SqlPlanFix {
 protected:
  // A query over A planned and bound; the row of its table source is `row_`.
  sqx_step_t *query(const std::string &text) {
    sql_node_t *t = planned(text, true);
    if (t == nullptr) return nullptr;
    EXPECT_EQ(ctx->status, 0) << text << "\n" << all();
    EXPECT_EQ(sqlpbind(ctx), 0) << text << "\n" << all();
    q_ = first(t, SQL_SLCT);
    src_ = step(first(t, SQL_SRC));
    sqx_step_t *qs = step(q_);
    qs->inrecs[1] = row_;
    return qs;
  }
  void setrow(double x, const char *y) {
    std::memset(row_, ' ', sizeof row_);
    if (const sqx_colent_t *e = entry(src_, "x")) std::memcpy(row_ + e->offset, &x, 8);
    if (const sqx_colent_t *e = entry(src_, "y")) std::memcpy(row_ + e->offset, y, std::strlen(y));
  }
  // The WHERE of the query on a row: 0 true, 2 false, or the failure.
  int32_t where(const std::string &cond, double x, const char *y, int32_t mode) {
    sqx_step_t *qs = query("select x, y from A where " + cond + ";");
    if (qs == nullptr) return -100;
    setrow(x, y);
    ctx->cmpmode = mode;
    int32_t depth = -1;
    const int32_t rc = sqxinterp(qs, sqtchild(q_, 2), 0, &depth, 0);
    EXPECT_EQ(depth, 1) << cond;
    return rc;
  }
  // The value of select item `name` of the query on a row.
  sqx_val_t item(sqx_step_t *qs, const char *name, double x, const char *y) {
    setrow(x, y);
    const sqx_colent_t *e = entry(qs, name);
    EXPECT_NE(e, nullptr) << name;
    const auto *sym = static_cast<const sql_sym_t *>(e->sym);
    int32_t depth = 0;
    const int32_t rc = sqxinterp(qs, sym->tmp.expr, 0, &depth, 0);
    EXPECT_GE(rc, 0) << name << "\n" << all();
    return static_cast<sqx_val_t *>(ctx->subqblk)[depth - 1];
  }
  char row_[64]{};
  sql_node_t *q_ = nullptr;
  sqx_step_t *src_ = nullptr;
};

TEST_F(SqxInterp, WhereClausesInBothComparisonModes) {
  struct Case {
    const char *cond;
    double x;
    const char *y;
    int32_t mode0, mode1;  // 0 true, 2 false
  };
  const Case cases[] = {
      {"x < 1", kMiss, "", 0, 2},  // missing lowest, or unknown
      {"x <> 1", kMiss, "", 0, 2},
      {"x = 1", kMiss, "", 2, 2},
      {"x > 1", kMiss, "", 2, 2},
      {"x is null", kMiss, "", 0, 0},
      {"x is not null", 3, "", 0, 0},
      {"x < 1", 0.5, "", 0, 0},
      {"x between 5 and 1", 3, "", 0, 0},  // bounds in either order
      {"x between 5 and 1", 6, "", 2, 2},
      {"x between 1 and 5", kMiss, "", 2, 2},
      {"x not between 1 and 5", 7, "", 0, 0},
      {"x in (1, 3, 5)", 3, "", 0, 0},
      {"x in (1, 3, 5)", 4, "", 2, 2},
      {"x not in (1, 3, 5)", 4, "", 0, 0},
      {"y in ('ABC', 'Q')", 0, "ABC ", 0, 0},
      {"y = 'ABC'", 0, "ABC ", 0, 0},  // blank padded
      {"y like 'A_C'", 0, "ABC ", 0, 0},
      {"y like 'A%'", 0, "AB", 0, 0},
      {"y like '%C'", 0, "ABD", 2, 2},
      {"y not like 'A%'", 0, "BA", 0, 0},
      {"x = 1 or y = 'ABC'", 2, "ABC", 0, 0},
      {"x = 1 and y = 'ABC'", 2, "ABC", 2, 2},
      {"x = 2 and y = 'ABD'", 2, "ABC", 2, 2},  // the last operand decides
      {"x = 1 or y = 'ABD'", 2, "ABC", 2, 2},
      {"y contains 'BC'", 0, "ABC", 0, 0},
      {"y contains 'CB'", 0, "ABC", 2, 2},
      {"y =* 'ABC'", 0, "ABK", 0, 0},  // sounds like
      {"not (x = 1)", 2, "", 0, 0},
      {"x + 1 = 3", 2, "", 0, 0},
      {"x * 2 > 1", kMiss, "", 2, 2},  // missing times 2 is missing
  };
  for (const Case &c : cases) {
    EXPECT_EQ(where(c.cond, c.x, c.y, 0), c.mode0) << c.cond << " x=" << c.x << " y=" << c.y << "\n" << all();
    EXPECT_EQ(where(c.cond, c.x, c.y, 1), c.mode1) << c.cond << " x=" << c.x << " (mode 1)";
  }
}

TEST_F(SqxInterp, SelectItemsWithMissingValuesAndCase) {
  sqx_step_t *qs = query(
      "select x + 1 as a, x / 0 as b, case when x > 1 then 1 end as c, case when x > 1 then 'Y' end as d, "
      "y || y as e, -x as f, case x when 2 then 'T' when 3 then 'U' else 'F' end as g, "
      "coalesce(x, 5) as h, case when x > 1 then case when x > 2 then 3 else 2 end else 1 end as k from A;");
  ASSERT_NE(qs, nullptr);
  sqx_val_t v = item(qs, "a", kMiss, "");
  EXPECT_EQ(v.kind, SQX_VNUM);
  EXPECT_TRUE(hsismiss(v.num));
  v = item(qs, "b", 5, "");
  EXPECT_TRUE(hsismiss(v.num));
  v = item(qs, "c", 0, "");
  EXPECT_EQ(v.kind, SQX_VNUM);
  EXPECT_TRUE(hsismiss(v.num));
  v = item(qs, "c", 2, "");
  EXPECT_EQ(v.num, 1.0);
  v = item(qs, "d", 0, "");
  EXPECT_EQ(v.kind, SQX_VCHAR);
  EXPECT_EQ(zlentrim(v.text, v.c.len), 0);
  v = item(qs, "d", 2, "");
  EXPECT_EQ(std::string(v.text, 1), "Y");
  v = item(qs, "e", 0, "AB");
  ASSERT_EQ(v.kind, SQX_VCHAR);
  EXPECT_EQ(std::string(v.text, static_cast<size_t>(v.c.len)), "AB  AB  ");
  v = item(qs, "f", 4, "");
  EXPECT_EQ(v.num, -4.0);
  v = item(qs, "f", kMiss, "");
  EXPECT_TRUE(hsismiss(v.num));
  // A CASE with an operand compares it with each WHEN's value; the first match decides.
  for (const auto &[x, want] : std::vector<std::pair<double, const char *>>{{2, "T"}, {3, "U"}, {4, "F"}, {kMiss, "F"}}) {
    v = item(qs, "g", x, "");
    ASSERT_EQ(v.kind, SQX_VCHAR);
    EXPECT_EQ(std::string(v.text, 1), want) << x;
  }
  v = item(qs, "h", kMiss, "");
  EXPECT_EQ(v.num, 5.0);
  v = item(qs, "h", 7, "");
  EXPECT_EQ(v.num, 7.0);
  for (const auto &[x, want] : std::vector<std::pair<double, double>>{{0, 1}, {2, 2}, {5, 3}}) {
    v = item(qs, "k", x, "");
    EXPECT_EQ(v.num, want) << x;
  }
}

// Function calls: WHERE library functions with numeric and character results, a missing argument reported
// once for the node while evaluation goes on, PUT and INPUT.
TEST_F(SqxInterp, FunctionCalls) {
  sqx_step_t *qs = query(
      "select abs(x) as a, upcase(y) as b, sqrt(x) as c, put(x, 5.1) as d, input(y, 4.) as e, "
      "substr(y, 2, 2) as f, max(x, 3, 9) as g from A;");
  ASSERT_NE(qs, nullptr) << all();
  sqx_val_t v = item(qs, "a", -4, "");
  ASSERT_EQ(v.kind, SQX_VNUM) << all();
  EXPECT_EQ(v.num, 4.0);
  v = item(qs, "b", 0, "abc");
  ASSERT_EQ(v.kind, SQX_VCHAR);
  EXPECT_EQ(std::string(v.text, 3), "ABC");
  v = item(qs, "c", 16, "");
  EXPECT_EQ(v.num, 4.0);
  lines.clear();
  v = item(qs, "c", -1, "");  // out of domain: missing, reported once
  EXPECT_TRUE(hsismiss(v.num));
  v = item(qs, "c", -4, "");
  EXPECT_TRUE(hsismiss(v.num));
  EXPECT_FALSE(sawmsg(360)) << all();
  v = item(qs, "c", 25, "");  // evaluation goes on
  EXPECT_EQ(v.num, 5.0);
  v = item(qs, "d", 3.25, "");
  ASSERT_EQ(v.kind, SQX_VCHAR);
  EXPECT_EQ(std::string(v.text, static_cast<size_t>(v.c.len)), "  3.3") << all();
  v = item(qs, "e", 0, "  42");
  ASSERT_EQ(v.kind, SQX_VNUM);
  EXPECT_EQ(v.num, 42.0);
  v = item(qs, "f", 0, "WXYZ");
  ASSERT_EQ(v.kind, SQX_VCHAR);
  EXPECT_EQ(std::string(v.text, 2), "XY");
  v = item(qs, "g", 5, "");
  EXPECT_EQ(v.num, 9.0);
  EXPECT_EQ(where("abs(x) = 2 and upcase(y) = 'AB'", -2, "ab", 0), SQXI_TRUE) << all();
  EXPECT_EQ(where("abs(x) = 3", -2, "ab", 0), SQXI_FALSE);
}

// A pattern from a column: compiled again when the row's pattern changes, kept while it does not.
TEST_F(SqxInterp, LikePatternFromAColumn) {
  sql_node_t *t = planned("select b.y, z from B where b.y like z;", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(sqlpbind(ctx), 0) << all();
  sql_node_t *q = first(t, SQL_SLCT);
  sqx_step_t *qs = step(q), *ss = step(first(t, SQL_SRC));
  const sqx_colent_t *y = entry(ss, "y"), *z = entry(ss, "z");
  ASSERT_NE(y, nullptr);
  ASSERT_NE(z, nullptr);
  char row[16];
  qs->inrecs[1] = row;
  const auto *buf = static_cast<const sqlp_likebuf_t *>(sqtgetx(first(t, SQL_LIKE)));
  ASSERT_NE(buf, nullptr);
  struct Row { const char *y, *z; int32_t want; };
  const Row rows[] = {{"AB  ", "A%  ", 0}, {"AB  ", "B%  ", 2}, {"BA  ", "B%  ", 0}, {"BXY ", "B_Y ", 0}};
  for (const Row &r : rows) {
    std::memcpy(row + y->offset, r.y, 4);
    std::memcpy(row + z->offset, r.z, 4);
    int32_t depth = 0;
    EXPECT_EQ(sqxinterp(qs, sqtchild(q, 2), 0, &depth, 0), r.want) << r.y << " like " << r.z;
    EXPECT_EQ(std::string(buf->text, static_cast<size_t>(buf->length)), r.z);
  }
}

// 25 operands of one addition: the stack of ten entries doubles twice and keeps what it held.
TEST_F(SqxInterp, ValueStackGrows) {
  fresh();
  sql_node_t *add = sqtnew(ctx, SQL_AADD);
  for (int i = 1; i <= 25; ++i) {
    sql_node_t *l = sqtnew(ctx, SQL_LITN);
    l->litn.value = i;
    sqtsetchild(ctx, add, -1, l);
  }
  sql_node_t *host = sqtnew(ctx, SQL_FIL);
  sqx_step_t *s = sqxstepnew(ctx, host);
  sqx_val_t *before = sqxvstack(ctx);
  EXPECT_EQ(ctx->subqcnt, 10);
  int32_t depth = 0;
  EXPECT_EQ(sqxinterp(s, add, 0, &depth, 0), SQXI_TRUE);
  EXPECT_EQ(depth, 1);
  EXPECT_EQ(ctx->subqcnt, 40);
  EXPECT_NE(ctx->subqblk, before);
  EXPECT_EQ(static_cast<sqx_val_t *>(ctx->subqblk)[0].num, 325.0);
  // Entries below the starting position belong to the caller and stay.
  auto *stk = static_cast<sqx_val_t *>(ctx->subqblk);
  stk[0].num = 7;
  stk[0].kind = SQX_VNUM;
  EXPECT_EQ(sqxinterp(s, add, 1, &depth, 0), SQXI_TRUE);
  EXPECT_EQ(depth, 2);
  EXPECT_EQ(stk[0].num, 7.0);
  EXPECT_EQ(stk[1].num, 325.0);
  // No expression: a missing value, true.
  EXPECT_EQ(sqxinterp(s, nullptr, 0, &depth, 0), SQXI_TRUE);
  EXPECT_TRUE(hsismiss(stk[0].num));
}

TEST_F(SqxInterp, UnhandledNodeAndLeaf) {
  fresh();
  sql_node_t *host = sqtnew(ctx, SQL_FIL);
  sqx_step_t *s = sqxstepnew(ctx, host);
  sql_node_t *odd = sqtnew(ctx, SQL_CTEQ);
  sqtsetchild(ctx, odd, 0, sqtnew(ctx, SQL_STAR));
  lines.clear();
  int32_t depth = 0;
  // A leaf the step has no value for ends the evaluation there: the statement fails rather than going on
  // with a missing value.
  EXPECT_EQ(sqxinterp(s, odd, 0, &depth, 0), SQXI_UNKNOWN);
  EXPECT_TRUE(sawmsg(363)) << all();
  EXPECT_FALSE(sawmsg(360)) << all();
  // A node of a form the interpreter does not handle, over leaves it has values for.
  sql_node_t *lone = sqtnew(ctx, SQL_CTEQ);
  sqtsetchild(ctx, lone, 0, sqtnew(ctx, SQL_LITN));
  lines.clear();
  EXPECT_EQ(sqxinterp(s, lone, 0, &depth, 0), SQXI_UNKNOWN);
  EXPECT_TRUE(sawmsg(360)) << all();
  EXPECT_FALSE(sawmsg(363)) << all();
}

// The plan of the suspension test: a filter whose WHERE is (1 + 2) = (sub-query); the filter's method
// evaluates it at getrec and resumes at subqr, the sub-query's method delivers its row at sub_x.
std::vector<std::string> g_calls;
sql_node_t *g_where = nullptr;
double g_subvalue = 3;
bool g_norow = false;

hs_rc_t filterm(int32_t action, sql_node_t *node, hs_rc_t) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  int32_t depth = 0;
  int32_t rc;
  if (action == SQX_GETREC) {
    rc = sqxinterp(s, g_where, 0, &depth, 0);
  } else if (action == SQX_SUBQR) {
    rc = sqxinterpres(s, &depth);
  } else {
    return 0;
  }
  g_calls.push_back("filter " + std::to_string(action) + " " + std::to_string(rc) + " " + std::to_string(depth));
  return rc;
}

hs_rc_t subm(int32_t action, sql_node_t *node, hs_rc_t) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  g_calls.push_back("sub " + std::to_string(action) + ((s->statflags & SQX_ST_SUSPENDED) ? " waited" : ""));
  std::memcpy(s->outrec, &g_subvalue, 8);
  s->eof = g_norow ? 1 : 0;
  return 0;
}

TEST_F(SqxInterp, SubqueryValueSuspendsAndResumes) {
  for (const bool norow : {false, true}) {
    fresh();
    g_calls.clear();
    g_norow = norow;
    sql_node_t *fil = sqtnew(ctx, SQL_FIL);
    sqx_step_t *fs = sqxstepnew(ctx, fil);
    fs->method = filterm;
    sql_node_t *sub = sqtnew(ctx, SQL_SUBC);
    sqx_step_t *ss = sqxstepnew(ctx, sub);
    ss->method = subm;
    ss->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t), 0));
    ss->outcols[0].length = 8;
    ss->outcols[0].type = 1;
    ss->noutcols = 1;
    ss->outrec = static_cast<char *>(sqlalloc(ctx, 8, 0));
    sql_node_t *add = sqtnew(ctx, SQL_AADD);
    for (double d : {1.0, 2.0}) {
      sql_node_t *l = sqtnew(ctx, SQL_LITN);
      l->litn.value = d;
      sqtsetchild(ctx, add, -1, l);
    }
    g_where = sqtnew(ctx, SQL_CEQ);
    sqtsetchild(ctx, g_where, 0, add);
    sqtsetchild(ctx, g_where, 1, sub);
    sqx_val_t *stack = sqxvstack(ctx);
    sqxpush(ctx, fil, SQX_GETREC);
    hs_rc_t last = 0;
    EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
    // Suspended with the sum on the stack; the sub-query ran; the walk went on from the comparison with
    // the stack it had (the sub-query's value, or a missing value for no row).
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0], "filter 3 3 1");
    EXPECT_EQ(g_calls[1], "sub 11 waited");
    EXPECT_EQ(g_calls[2], norow ? "filter 10 2 1" : "filter 10 0 1");
    EXPECT_EQ(ctx->subqblk, stack);
    EXPECT_EQ(fs->statflags & SQX_ST_SUSPENDED, 0);
    EXPECT_EQ(ss->statflags & SQX_ST_SUSPENDED, 0);
    // A second row suspends again and takes no new stack for the sub-query's time.
    g_calls.clear();
    sqxpush(ctx, fil, SQX_GETREC);
    EXPECT_EQ(xdisp(ctx, &last), SQX_DISP_EMPTY);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0], "filter 3 3 1");
    EXPECT_EQ(ctx->subqblk, stack);
  }
}

TEST(SqxLike, Cases) {
  struct Case {
    const char *text;
    int32_t len;
    const char *pat;
    int32_t want;
  };
  const Case cases[] = {
      {"AB", 2, "A%", 1},       {"ABC ", 4, "A_C", 1},   {"AXC", 3, "A_C_", 0},   {"ABC", 3, "%B%", 1},
      {"ABC", 3, "%C", 1},      {"ABC", 3, "%D%", 0},    {"", 0, "%", 1},         {"  ", 2, "", 1},
      {"A", 1, "", 0},          {"ABAB", 4, "%AB", 1},   {"AAB", 3, "A%AB", 1},   {"ABCABD", 6, "%AB_", 1},
      {"ABCD", 4, "A_C", 0},    {"abc", 3, "ABC", 0},    {"A%C", 3, "A%C", 1},    {"ABC", 3, "___", 1},
      {"AB", 2, "___", 0},      {"XAYBZ", 5, "%A%B%", 1}, {"XBYAZ", 5, "%A%B%", 0}, {"AB", 2, "AB  ", 1},
  };
  for (const Case &c : cases) {
    const auto plen = static_cast<int32_t>(std::strlen(c.pat));
    EXPECT_EQ(sqxlike(c.text, c.len, c.pat, plen, SQX_LIKE_ONCE, nullptr), c.want) << c.text << " " << c.pat;
    void *slot = nullptr;
    EXPECT_EQ(sqxlike(c.text, c.len, c.pat, plen, SQX_LIKE_USE, &slot), c.want) << c.text << " " << c.pat;
    EXPECT_EQ(sqxlike(nullptr, 0, nullptr, 0, SQX_LIKE_DISCARD, &slot), 0);
    EXPECT_EQ(slot, nullptr);
  }
}

// Every matching path agrees with the definition, over random texts and patterns of a small alphabet: "%"
// any run, "_" one character, blanks at the text's end (and the pattern's) never counting. Patterns of the
// form '%text%' take the substring search, the others the general match, kept or matched once.
TEST(SqxLike, RandomPatternsAgreeWithTheDefinition) {
  std::mt19937 rng(187);
  const char tchars[] = "ab ", pchars[] = "ab %_";
  int substring = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string t(rng() % 9, ' '), p(rng() % 7, ' ');
    for (char &c : t) c = tchars[rng() % 3];
    for (char &c : p) c = pchars[rng() % 5];
    if (n % 3 == 0) p = "%" + std::string(1 + rng() % 3, 'a') + (rng() % 2 ? "b" : "") + "%";  // '%text%' shapes
    std::string trimmed = p;
    trimmed.erase(trimmed.find_last_not_of(' ') + 1);
    const bool want = sqllikeref::like(t, 0, trimmed, 0);
    const auto tl = static_cast<int32_t>(t.size()), pl = static_cast<int32_t>(p.size());
    EXPECT_EQ(sqxlike(t.data(), tl, p.data(), pl, SQX_LIKE_ONCE, nullptr), want ? 1 : 0) << "'" << t << "' '" << p << "'";
    void *slot = nullptr;
    EXPECT_EQ(sqxlike(t.data(), tl, p.data(), pl, SQX_LIKE_USE, &slot), want ? 1 : 0) << "'" << t << "' '" << p << "'";
    (void)sqxlike(nullptr, 0, nullptr, 0, SQX_LIKE_DISCARD, &slot);
    if (p.size() > 2 && p.front() == '%' && p.back() == '%' && p.find('_') == std::string::npos) ++substring;
  }
  EXPECT_GT(substring, 5000);
  // The substring search on a longer text: found at its start, its end, across a false start, or not at all.
  const std::string t = "xxabcabdxxab";
  for (const auto &[pat, want] : std::vector<std::pair<std::string, int32_t>>{
           {"%xxa%", 1}, {"%xab%", 1}, {"%abd%", 1}, {"%abx%", 0}, {"%xxabcabdxxab%", 1}, {"%xxabcabdxxabc%", 0},
           {"%%b%%", 1}, {"%ab %", 0}}) {
    void *slot = nullptr;
    EXPECT_EQ(sqxlike(t.data(), 12, pat.data(), static_cast<int32_t>(pat.size()), SQX_LIKE_USE, &slot), want) << pat;
    EXPECT_EQ(sqxlike(t.data(), 12, pat.data(), static_cast<int32_t>(pat.size()), SQX_LIKE_ONCE, nullptr), want) << pat;
    (void)sqxlike(nullptr, 0, nullptr, 0, SQX_LIKE_DISCARD, &slot);
  }
}

TEST(SqxLike, KeptPatternModes) {
  void *slot = nullptr;
  EXPECT_EQ(sqxlike("AB", 2, "A%", 2, SQX_LIKE_USE, &slot), 1);
  ASSERT_NE(slot, nullptr);
  // Mode 1 keeps using the compiled pattern; mode 2 compiles the new one and keeps it.
  EXPECT_EQ(sqxlike("AB", 2, "X%", 2, SQX_LIKE_USE, &slot), 1);
  EXPECT_EQ(sqxlike("AB", 2, "X%", 2, SQX_LIKE_RENEW, &slot), 0);
  EXPECT_EQ(sqxlike("XY", 2, "A%", 2, SQX_LIKE_USE, &slot), 1);
  EXPECT_EQ(sqxlike(nullptr, 0, nullptr, 0, SQX_LIKE_DISCARD, &slot), 0);
  EXPECT_EQ(slot, nullptr);
}

TEST(SqxCompare, MissingValuesAndTexts) {
  const double a = hsmissval('A'), dot = hsmissval('.'), under = hsmissval('_');
  EXPECT_EQ(sqxdcmp(dot, 1), SQX_LT);
  EXPECT_EQ(sqxdcmp(1, dot), SQX_GT);
  EXPECT_EQ(sqxdcmp(dot, a), SQX_LT);
  EXPECT_EQ(sqxdcmp(under, dot), SQX_LT);
  EXPECT_EQ(sqxdcmp(a, a), SQX_EQ);
  EXPECT_EQ(sqxdcmp(-1e300, dot), SQX_GT);
  EXPECT_EQ(sqxdcmpn(dot, 1), 0);
  EXPECT_EQ(sqxdcmpn(1, a), 0);
  EXPECT_EQ(sqxdcmpn(2, 1), SQX_GT);
  sqx_val_t t1{}, t2{}, n{};
  t1.kind = t2.kind = SQX_VCHAR;
  t1.text = "AB";
  t1.c.len = 2;
  t2.text = "AB  ";
  t2.c.len = 4;
  n.kind = SQX_VNUM;
  n.num = dot;
  EXPECT_EQ(sqxvcmp(&t1, &t2), SQX_EQ);
  EXPECT_EQ(sqxvcmpn(&t1, &t2), SQX_EQ);
  t2.text = "AC";
  EXPECT_EQ(sqxvcmp(&t1, &t2), SQX_LT);
  EXPECT_EQ(sqxvcmp(&t1, &n), 0);
  EXPECT_FALSE(sqxvtrue(&n));
  t1.text = "   ";
  t1.c.len = 3;
  EXPECT_FALSE(sqxvtrue(&t1));
}

// Keyed lookups over an index whose keyed reads the member's engine answers: a row for the key "ABC ",
// end of data for any other; every positioning and read counted.
struct Engine {
  int keysets = 0, reads = 0;
  char lastkey[4]{};
};
Engine g_eng;

hs_rc_t e_keyset(void *, const void *lo, int32_t loop, const void *, int32_t hiop) {
  ++g_eng.keysets;
  EXPECT_EQ(loop, 'E');
  EXPECT_EQ(hiop, 'E');
  std::memcpy(g_eng.lastkey, lo, 4);
  return 0;
}
hs_rc_t e_read(void *, void *, void *, void *) {
  ++g_eng.reads;
  return std::memcmp(g_eng.lastkey, "ABC ", 4) == 0 ? 0 : 65537;
}

class SqxLookup : public SqlPlanFix {
 protected:
  void SetUp() override {
    SqlPlanFix::SetUp();
    g_eng = Engine{};
    vec_.slot[68] = reinterpret_cast<hpde_fn_t>(e_keyset);
    vec_.slot[69] = reinterpret_cast<hpde_fn_t>(e_read);
    m_.vector = &vec_;
    col_.length = 4;
    col_.flag[0] = 2;
    kcol_.col = &col_;
    kcol_.keyoff = 0;
    def_.ncols = 1;
    def_.cols = &kcol_;
    lk_.member = &m_;
    lk_.keydef = &def_;
    lk_.keybuf = key_;
    node_ = sqtnew(ctx, SQL_LKUP);
    node_->data = &lk_;
  }
  int32_t lookup(const char *t, int32_t len) {
    sqx_val_t v{};
    v.kind = SQX_VCHAR;
    v.text = t;
    v.c.len = static_cast<int16_t>(len);
    return sqxlkup(ctx, &v, 1, node_);
  }
  hpde_vector_t vec_{};
  xo_member_t m_{};
  xv_var_t col_{};
  xkeycol_t kcol_{};
  xkeydef_t def_{};
  sqx_lkup_t lk_{};
  char key_[8]{};
  sql_node_t *node_ = nullptr;
};

TEST_F(SqxLookup, OverLongCharacterValue) {
  // Non-blank beyond the index column's width: no match, nothing positioned or read.
  EXPECT_EQ(lookup("ABCDE", 5), 0);
  EXPECT_EQ(g_eng.keysets, 0);
  EXPECT_EQ(g_eng.reads, 0);
  // Blank beyond the width: looked up by the first four characters.
  EXPECT_EQ(lookup("ABC    ", 7), 1);
  EXPECT_EQ(g_eng.reads, 1);
  EXPECT_EQ(lookup("ABC", 3), 1);
  EXPECT_EQ(lookup("ABD", 3), 0);
  // An empty text is looked up as one blank.
  EXPECT_EQ(lookup("", 0), 0);
  EXPECT_EQ(std::string(g_eng.lastkey, 4), "    ");
  EXPECT_EQ(g_eng.reads, 4);
}

TEST_F(SqxLookup, MultiColumnCountMustMatchTheKey) {
  sql_node_t *host = sqtnew(ctx, SQL_SRC);
  sqx_step_t *s = sqxstepnew(ctx, host);
  char rec[8] = {'A', 'B', 'C', ' ', 'X', 'X', 'X', 'X'};
  s->outrec = rec;
  sqx_lkupcol_t cols[2] = {{s, 0, 4, 2}, {s, 4, 4, 2}};
  lk_.cols = cols;
  lk_.ncols = 1;
  EXPECT_EQ(sqxlkupm(nullptr, nullptr, node_), 1);
  EXPECT_EQ(g_eng.reads, 1);
  // Two values against a key of one column: no match, no read, and no message outside the trace.
  lk_.ncols = 2;
  lines.clear();
  EXPECT_EQ(sqxlkupm(nullptr, nullptr, node_), 0);
  EXPECT_EQ(g_eng.reads, 1);
  EXPECT_TRUE(lines.empty()) << all();
  std::strcpy(ctx->opts.traceopts, "expr$");
  EXPECT_EQ(sqxlkupm(nullptr, nullptr, node_), 0);
  EXPECT_EQ(g_eng.reads, 1);
  EXPECT_TRUE(sawmsg(366)) << all();
}

// A keyed lookup of several values in the interpreter: INXM / NIXM over an operand list of two texts,
// the key columns taking the values their positions name (the second value supplies the first key column).
TEST_F(SqxLookup, SeveralValuesInKeyOrder) {
  xv_var_t a{}, b{};
  a.length = 2;
  a.flag[0] = 2;
  b.length = 2;
  b.flag[0] = 2;
  xkeycol_t kc[2]{};
  kc[0].col = &a;
  kc[0].keyoff = 0;
  kc[1].col = &b;
  kc[1].keyoff = 2;
  def_.ncols = 2;
  def_.cols = kc;
  const int32_t positions[2] = {1, 0};
  lk_.positions = positions;
  sql_node_t *host = sqtnew(ctx, SQL_FIL);
  sqx_step_t *s = sqxstepnew(ctx, host);
  auto text = [&](const char *t) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(t));
    std::memcpy(n->litc.buf, t, std::strlen(t) + 1);
    n->litc.text = n->litc.buf;
    return n;
  };
  // The truth of the test over the values, and the key the index was positioned at.
  auto test = [&](int16_t code, std::vector<const char *> values) {
    sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
    for (const char *v : values) sqtsetchild(ctx, obj, -1, text(v));
    sql_node_t *lk = sqtnew(ctx, SQL_LKUP);
    lk->data = &lk_;
    sql_node_t *t = sqtnew(ctx, code);
    sqtsetchild(ctx, t, 0, obj);
    sqtsetchild(ctx, t, 1, lk);
    int32_t depth = 0;
    const int32_t rc = sqxinterp(s, t, 0, &depth, 0);
    EXPECT_EQ(depth, 1);
    return rc;
  };
  EXPECT_EQ(test(SQL_INXM, {"C", "AB"}), SQXI_TRUE) << all();
  EXPECT_EQ(std::string(g_eng.lastkey, 4), "ABC ");
  EXPECT_EQ(test(SQL_NIXM, {"C", "AB"}), SQXI_FALSE) << all();
  // The values in equality order do not make the key in that order.
  EXPECT_EQ(test(SQL_INXM, {"AB", "C"}), SQXI_FALSE) << all();
  EXPECT_EQ(std::string(g_eng.lastkey, 4), "C AB");
  EXPECT_EQ(test(SQL_NIXM, {"AB", "C"}), SQXI_TRUE) << all();
  const int reads = g_eng.reads;
  // A text too long for its key column: no match, nothing read.
  EXPECT_EQ(test(SQL_INXM, {"CD", "ABX"}), SQXI_FALSE) << all();
  // Fewer values than key columns: no match, nothing read, the count traced under "expr$".
  std::strcpy(ctx->opts.traceopts, "expr$");
  lines.clear();
  EXPECT_EQ(test(SQL_INXM, {"C"}), SQXI_FALSE) << all();
  EXPECT_EQ(test(SQL_NIXM, {"C"}), SQXI_TRUE) << all();
  EXPECT_TRUE(sawmsg(366)) << all();
  EXPECT_EQ(g_eng.reads, reads);
}


// An index of three keys that its engine also reads whole (a positioning without bounds), its table's row
// count given by the member's information; every positioning, whole reading and read counted.
struct ScanEngine {
  int keysets = 0, scans = 0, reads = 0, next = -1;
  char lastkey[4]{};
};
ScanEngine g_scan;
const char *const kScanKeys[3] = {"ABC ", "XY  ", "Q   "};
hs_rc_t s_keyset(void *, const void *lo, int32_t, const void *, int32_t) {
  ++g_scan.keysets;
  g_scan.next = lo == nullptr ? 0 : -1;
  if (lo == nullptr) ++g_scan.scans;
  else std::memcpy(g_scan.lastkey, lo, 4);
  return 0;
}
hs_rc_t s_read(void *, void *key, void *, void *) {
  ++g_scan.reads;
  if (g_scan.next >= 0) {
    if (g_scan.next >= 3) return 65537;
    std::memcpy(key, kScanKeys[g_scan.next++], 4);
    return 0;
  }
  for (const char *k : kScanKeys)
    if (std::memcmp(g_scan.lastkey, k, 4) == 0) return 0;
  return 65537;
}
hs_rc_t s_info(void *, int32_t code, void *value) {
  const int64_t rows = 3;
  if (code != 2) return hs_rc(0x80010009);
  std::memcpy(value, &rows, 8);
  return 0;
}

// A lookup tested more often than a quarter of its table's rows (at least 64 times) reads the index's keys
// once and answers every later test from them, the answers unchanged, the test that crosses included; a
// statement that has the table open for update reads the index at every test.
TEST_F(SqxLookup, ManyTestsReadTheKeysOnceIntoASet) {
  g_scan = ScanEngine{};
  vec_.slot[68] = reinterpret_cast<hpde_fn_t>(s_keyset);
  vec_.slot[69] = reinterpret_cast<hpde_fn_t>(s_read);
  vec_.slot[HPDE_MEMINFO] = reinterpret_cast<hpde_fn_t>(s_info);
  sql_tabref_t table{};
  std::memcpy(table.libref, "QRWLIB  ", 8);
  table.name[0] = 'I';
  table.namelen = 1;
  xik_key_t ix{};
  ix.keylen = 4;
  char note[64]{};
  lk_.table = &table;
  lk_.keyrec = &ix;
  lk_.note = note;
  auto look = [&](const char *t) {
    sqx_val_t v{};
    v.kind = SQX_VCHAR;
    v.text = t;
    v.c.len = static_cast<int16_t>(std::strlen(t));
    return sqxlkupset(ctx, &v, 1, node_);
  };
  const std::vector<std::pair<const char *, int32_t>> cases = {{"ABC", 1}, {"XY", 1},   {"Q", 1},
                                                               {"ABD", 0}, {"", 0},     {"XY  ", 1},
                                                               {"QQ", 0},  {"ABC ", 1}, {"ABCDE", 0}};
  for (int i = 0; i < 64; ++i) EXPECT_EQ(look(cases[i % 6].first), cases[i % 6].second) << i;
  EXPECT_EQ(g_scan.keysets, 64);
  EXPECT_EQ(g_scan.scans, 0);
  EXPECT_EQ(g_scan.reads, 64);
  // The 65th test reads the keys (three and the end), and is answered for its own key, not the last read.
  EXPECT_EQ(look("ABD"), 0);
  EXPECT_EQ(g_scan.scans, 1);
  EXPECT_EQ(g_scan.reads, 68);
  EXPECT_EQ(look("Q"), 1);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(look(cases[i % cases.size()].first), cases[i % cases.size()].second) << i;
  EXPECT_EQ(g_scan.keysets, 65);
  EXPECT_EQ(g_scan.reads, 68);
  // The same table open for update in the statement (its name in another letter case): no set.
  sql_tabref_t written = table;
  written.name[0] = 'i';
  written.openmode = 0x4008;
  ctx->opentabs = &written;
  lk_.keyset = nullptr;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(look(cases[i % 6].first), cases[i % 6].second) << i;
  EXPECT_EQ(g_scan.scans, 1);
  EXPECT_EQ(g_scan.reads, 368);
  // Open for reading only, it does not count.
  written.openmode = 1;
  lk_.keyset = nullptr;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(look(cases[i % 6].first), cases[i % 6].second) << i;
  EXPECT_EQ(g_scan.scans, 2);
  ctx->opentabs = nullptr;
}

}  // namespace
