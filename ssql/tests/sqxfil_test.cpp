// The filter, the select output, the sort and the unique step run by the dispatcher over queries of the
// scratch table A(x, y) prepared and bound by the binding pass, rows fed by a small input method of the
// test: WHERE filtering, OUTOBS 0 and 1, NUMBER, a sub-query needed on the first row resumed on that row,
// ORDER BY ascending and descending on numeric and character keys and by position, duplicate removal of a
// sort, DISTINCT with half the rows duplicates, and the sort's row count check. Expected output is built
// from the rows by the test itself.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dapub.h"
#include "sqlpbindfix.h"
#include "sqxdisp.h"
#include "sqxfil.h"
#include "sqxsort.h"
#include "sqxuniq.h"
#include "sqxwpage.h"

namespace {

struct Row {
  int x;
  std::string y;
};

std::vector<Row> g_rows;
size_t g_next = 0;
int g_reads = 0;
int32_t g_xoff = 0, g_yoff = 0, g_ylen = 0;

// The table source of the tests: the rows of g_rows, one a getrec.
hs_rc_t srcm(int32_t action, sql_node_t *node, hs_rc_t last) {
  if (action != SQX_GETREC) return last;
  auto *s = static_cast<sqx_step_t *>(node->data);
  if (g_next >= g_rows.size()) return SQX_RC_EOF;
  const Row &r = g_rows[g_next++];
  ++g_reads;
  const double d = r.x;
  std::memcpy(s->outrec + g_xoff, &d, 8);
  std::memset(s->outrec + g_yoff, ' ', static_cast<size_t>(g_ylen));
  std::memcpy(s->outrec + g_yoff, r.y.data(), std::min<size_t>(r.y.size(), static_cast<size_t>(g_ylen)));
  return SQX_RC_OK;
}

// A sub-query that delivers g_subvalue; the filter's answers and markers around it are logged.
double g_subvalue = 0;
std::vector<std::string> g_log;
hs_rc_t subm(int32_t, sql_node_t *node, hs_rc_t) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  std::memcpy(s->outrec, &g_subvalue, 8);
  s->eof = 0;
  g_log.push_back("sub after read " + std::to_string(g_reads));
  return 0;
}
hs_rc_t filw(int32_t action, sql_node_t *node, hs_rc_t last) {
  const hs_rc_t rc = sqxfil(action, node, last);
  if (rc == SQX_RC_SUBQ || action == SQX_SUBQR) {
    const auto *m = static_cast<const char *>(static_cast<sqx_step_t *>(node->data)->opstate);
    g_log.push_back("fil " + std::to_string(action) + " " + std::to_string(rc) + " marker " + m[0]);
  }
  return rc;
}
// A sort whose gathered count is made one too high just before the sort runs.
hs_rc_t sortlying(int32_t action, sql_node_t *node, hs_rc_t last) {
  if (action == -SQX_GETREC && last == SQX_RC_EOF)
    ++static_cast<sqx_sort_t *>(static_cast<sqx_step_t *>(node->data)->opstate)->ingathered;
  return sqxsort(action, node, last);
}

std::string block(const Row &r, long number) {
  std::string out = number > 0 ? "TUPLE: obsno=" + std::to_string(number) + "\n" : "TUPLE:\n";
  std::string y = r.y;
  y.resize(static_cast<size_t>(g_ylen), ' ');
  return out + "  x         " + std::to_string(r.x) + "\n  y         '" + y + "'\n";
}
std::string blocks(const std::vector<Row> &rows, bool number = false) {
  std::string out;
  long n = 0;
  for (const Row &r : rows) out += block(r, number ? ++n : 0);
  return out;
}

class SqxFil : public SqlPlanFix {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    SqlPlanFix::SetUp();
  }
  // The query prepared, bound and given the test's methods: the query node runs as the filter.
  // With `inner` false the sub-query's own steps stay unbound (the sub-query method of the test stands in
  // for them).
  sql_node_t *query(const std::string &text, bool inner = true) {
    sql_node_t *t = planned(text, true);
    if (t == nullptr) return nullptr;
    EXPECT_EQ(ctx->status, 0) << text << "\n" << all();
    const hs_rc_t bound = sqlpbind(ctx);
    if (inner) {
      EXPECT_EQ(bound, 0) << text << "\n" << all();
    }
    ctx->status = 0;
    sql_node_t *q = first(t, SQL_SLCT);
    sqx_step_t *src = step(first(t, SQL_SRC));
    src->method = srcm;
    g_xoff = static_cast<int32_t>(entry(src, "x")->offset);
    g_yoff = static_cast<int32_t>(entry(src, "y")->offset);
    g_ylen = entry(src, "y")->length;
    step(q)->method = filw;
    for (int32_t k = 0; sql_node_t *c = first(t, SQL_SUBC, k); ++k) {
      step(c)->method = subm;
      step(c)->outrec = static_cast<char *>(sqlalloc(ctx, 8, 0));
    }
    g_next = 0;
    g_reads = 0;
    g_log.clear();
    return q;
  }
  // A sort or unique node over `input` with the input's columns moved from its row, keys (column name, or
  // "#n" a position; a leading '-' descending).
  sql_node_t *sorted(int16_t code, sql_node_t *input, const std::vector<std::string> &keys, sqx_method_t m) {
    sql_node_t *n = sqtnew(ctx, code);
    sqtsetchild(ctx, n, 1, input);
    sql_node_t *list = sqtnew(ctx, SQL_OBJ);
    for (const std::string &k : keys) {
      const bool desc = k[0] == '-';
      const std::string name = desc ? k.substr(1) : k;
      sql_node_t *item = sqtnew(ctx, desc ? SQL_DESC : SQL_ASC);
      sql_node_t *e;
      if (name[0] == '#') {
        e = sqtnew(ctx, SQL_LITN);
        e->litn.value = std::stod(name.substr(1));
      } else {
        e = sqtnew(ctx, SQL_SYM);
        sqlsymnode(ctx, e, static_cast<sql_sym_t *>(const_cast<void *>(entry(step(input), name.c_str())->sym)));
      }
      sqtsetchild(ctx, item, 0, e);
      sqtsetchild(ctx, list, -1, item);
    }
    sqtsetchild(ctx, n, 3, list);
    sqx_step_t *in = step(input);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = m;
    s->noutcols = in->noutcols;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (in->noutcols + 1), 0));
    for (int32_t i = 0; i < in->noutcols; ++i) {
      s->outcols[i] = in->outcols[i];
      s->outcols[i].source = 1;
      s->outcols[i].offset2 = in->outcols[i].offset;
    }
    s->reclen = in->reclen;
    return n;
  }
  // The select output over `top` run to its end: what it printed.
  std::string run(sql_node_t *top) {
    sql_node_t *out = sqtnew(ctx, SQL_SLCT);
    sqtsetchild(ctx, out, 0, top);
    sqxstepnew(ctx, out)->method = sqxslct;
    ctx->rowcount = 0;
    lines.clear();
    EXPECT_EQ(sqxminit(ctx), 0);
    top_ = out;
    testing::internal::CaptureStdout();
    const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
      auto *self = static_cast<SqxFil *>(arg);
      sqxpush(c, self->top_, SQX_INIT);
      hs_rc_t last = 0;
      self->rc_ = xdisp(c, &last);
      self->last_ = last;
      sqxpush(c, self->top_, SQX_TERM);
      xdisp(c, nullptr);
    }, this);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, 0) << all();
    sqxmterm(ctx, 0);
    return printed;
  }
  hs_rc_t rc_ = 0, last_ = 0;
  sql_node_t *top_ = nullptr;
};

std::vector<Row> numbered(int n, int mod) {
  std::vector<Row> rows;
  for (int i = 1; i <= n; ++i) rows.push_back({i, "k" + std::to_string(i % mod)});
  return rows;
}

TEST_F(SqxFil, WhereFiltersAndTheOutputLimitsAndNumbers) {
  g_rows = numbered(20, 5);
  std::vector<Row> want;
  for (const Row &r : g_rows)
    if (r.x > 5 && r.y != "k3") want.push_back(r);
  const std::string where = "select x, y from A where x > 5 and y <> 'k3';";
  struct Case {
    int64_t outobs;
    bool number;
    size_t rows;
  };
  for (const Case c : {Case{-1, false, want.size()}, Case{-1, true, want.size()}, Case{0, false, 0},
                       Case{1, false, 1}, Case{3, true, 3}}) {
    sql_node_t *q = query(where);
    ASSERT_NE(q, nullptr);
    ctx->opts.outobs = c.outobs;
    if (c.number) ctx->opts.optflags2 |= SQL_OPT2_NUMBER;
    const std::string got = run(q);
    EXPECT_EQ(rc_, SQX_DISP_EMPTY) << all();
    EXPECT_EQ(got, blocks(std::vector<Row>(want.begin(), want.begin() + static_cast<long>(c.rows)), c.number))
        << c.outobs;
    EXPECT_EQ(sawmsg(470), c.outobs >= 0) << c.outobs << all();
    EXPECT_FALSE(sawmsg(524)) << all();
    ctx->opts.optflags2 &= ~SQL_OPT2_NUMBER;
  }
  // A WHERE false for every row: the filter reads to the end, no row comes out, 524 once.
  sql_node_t *q = query("select x, y from A where x > 100;");
  ctx->opts.outobs = -1;
  EXPECT_EQ(run(q), "");
  EXPECT_EQ(g_reads, 20);
  EXPECT_TRUE(sawmsg(524)) << all();
}

TEST_F(SqxFil, ASubqueryOnTheFirstRowResumesOnThatRow) {
  g_rows = numbered(6, 3);
  g_subvalue = 1;
  sql_node_t *q = query("select x, y from A where x = (select count(*) from B);", false);
  ASSERT_NE(q, nullptr);
  ctx->opts.outobs = -1;
  EXPECT_EQ(run(q), blocks({g_rows[0]})) << all();
  ASSERT_GE(g_log.size(), 3u) << all();
  // Suspended on row 1 with marker "2", the sub-query ran, and the filter went on with row 1: the next read
  // comes only after the resumed row.
  EXPECT_EQ(g_log[0], "fil -3 3 marker 2");
  EXPECT_EQ(g_log[1], "sub after read 1");
  EXPECT_EQ(g_log[2], "fil 10 0 marker 2");
  EXPECT_EQ(g_reads, 6);
}

TEST_F(SqxFil, OrderByColumnsDirectionsAndPosition) {
  std::mt19937 gen(7);
  std::vector<Row> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back({static_cast<int>(gen() % 500), "v" + std::to_string(gen() % 97)});
  struct Case {
    std::vector<std::string> keys;
    bool (*less)(const Row &, const Row &);
  };
  const Case cases[] = {
      {{"x"}, [](const Row &a, const Row &b) { return a.x < b.x; }},
      {{"-x"}, [](const Row &a, const Row &b) { return a.x > b.x; }},
      {{"y", "-x"}, [](const Row &a, const Row &b) { return a.y != b.y ? a.y < b.y : a.x > b.x; }},
      {{"-#2"}, [](const Row &a, const Row &b) { return a.y > b.y; }},
      {{"#1", "-y"}, [](const Row &a, const Row &b) { return a.x != b.x ? a.x < b.x : a.y > b.y; }},
  };
  for (const Case &c : cases) {
    g_rows = rows;
    sql_node_t *q = query("select x, y from A where x >= 0;");
    ASSERT_NE(q, nullptr);
    ctx->opts.outobs = -1;
    std::vector<Row> want = rows;
    std::stable_sort(want.begin(), want.end(), c.less);
    EXPECT_EQ(run(sorted(SQL_SORT, q, c.keys, sqxsort)), blocks(want)) << c.keys[0] << all();
    EXPECT_EQ(rc_, SQX_DISP_EMPTY) << all();
  }
  // No row: end of data without a sort, 524 from the output.
  g_rows.clear();
  sql_node_t *q = query("select x, y from A;");
  EXPECT_EQ(run(sorted(SQL_SORT, q, {"x"}, sqxsort)), "");
  EXPECT_TRUE(sawmsg(524)) << all();
}

TEST_F(SqxFil, ASortOverATableSourceReadsTheSourceItself) {
  std::mt19937 gen(3);
  std::vector<Row> rows;
  for (int i = 0; i < 2500; ++i) rows.push_back({static_cast<int>(gen() % 300), "s" + std::to_string(gen() % 50)});
  g_rows = rows;
  sql_node_t *q = query("select x, y from A;");
  ASSERT_NE(q, nullptr);
  ctx->opts.outobs = -1;
  sql_node_t *src = sqtchild(q, 1);
  ASSERT_EQ(src->code, SQL_SRC);
  std::vector<Row> want = rows;
  std::stable_sort(want.begin(), want.end(), [](const Row &a, const Row &b) { return a.y != b.y ? a.y > b.y : a.x < b.x; });
  EXPECT_EQ(run(sorted(SQL_SORT, src, {"-y", "x"}, sqxsort)), blocks(want)) << all();
  EXPECT_EQ(g_reads, 2500);
}

TEST_F(SqxFil, AnUnknownResumeMarkerOrActionIsReported) {
  g_rows = numbered(3, 2);
  sql_node_t *q = query("select x, y from A;");
  ASSERT_NE(q, nullptr);
  auto *marker = static_cast<char *>(sqlalloc(ctx, 1, 0));
  *marker = 'x';
  step(q)->opstate = marker;
  lines.clear();
  EXPECT_EQ(sqxfil(SQX_SUBQR, q, 0), SQX_RC_BUG);
  EXPECT_TRUE(sawmsg(377)) << all();
  EXPECT_EQ(sqxfil(99, q, 7), 7);
  EXPECT_TRUE(sawmsg(378)) << all();
}

TEST_F(SqxFil, DuplicateRowsGoInDistinctAndInTheSortsDuplicateMode) {
  std::mt19937 gen(11);
  std::vector<Row> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back({i % 1000, "d" + std::to_string((i % 1000) % 13)});
  std::shuffle(rows.begin(), rows.end(), gen);  // every row twice: half of them duplicates
  std::vector<Row> want;
  for (int i = 0; i < 1000; ++i) want.push_back({i, "d" + std::to_string(i % 13)});
  // DISTINCT with keys x, y.
  g_rows = rows;
  sql_node_t *q = query("select x, y from A;");
  ctx->opts.outobs = -1;
  EXPECT_EQ(run(sorted(SQL_UNIQ, q, {"x", "y"}, sqxuniq)), blocks(want)) << all();
  EXPECT_EQ(g_reads, 2000);
  // Character key first: the same rows in y, x order.
  std::vector<Row> byy = want;
  std::stable_sort(byy.begin(), byy.end(), [](const Row &a, const Row &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  g_rows = rows;
  q = query("select x, y from A;");
  EXPECT_EQ(run(sorted(SQL_UNIQ, q, {"y", "x"}, sqxuniq)), blocks(byy)) << all();
  // A sort with duplicate mode 2 (flag 0x100): fewer rows than gathered, no 479.
  g_rows = rows;
  q = query("select x, y from A;");
  sql_node_t *s = sorted(SQL_SORT, q, {"x"}, sqxsort);
  step(s)->flags |= SQX_SORT_FLAG_NODUP;
  EXPECT_EQ(run(s), blocks(want)) << all();
  EXPECT_FALSE(sawmsg(479)) << all();
  // A DISTINCT whose WHERE drops every row ends without sorting.
  g_rows = rows;
  q = query("select x, y from A where x < 0;");
  EXPECT_EQ(run(sorted(SQL_UNIQ, q, {"x", "y"}, sqxuniq)), "");
  EXPECT_TRUE(sawmsg(524)) << all();
}

TEST_F(SqxFil, ASortThatDeliversOtherThanItGatheredFails) {
  g_rows = numbered(50, 7);
  sql_node_t *q = query("select x, y from A;");
  ctx->opts.outobs = -1;
  EXPECT_EQ(run(sorted(SQL_SORT, q, {"x"}, sortlying)), "");
  EXPECT_TRUE(sawmsg(479)) << all();
  EXPECT_EQ(last_, SQX_RC_BUG);
}

}  // namespace
