// The set operators run by the dispatcher over two row feeds of the test: UNION ALL, INTERSECT ALL and
// EXCEPT ALL on tables of cases (duplicates, empty inputs, interleaved values, missing values of two
// kinds), OUTER UNION of a one-column and a two-column input, a union WHERE that rejects every row of the
// first input, and reopn starting both inputs again.
#include <cstring>
#include <string>
#include <vector>

#include "hsutil.h"
#include "sqxdisp.h"
#include "sqxsetop.h"
#include "sqxworkfix.h"

namespace {

// A feed: the rows of its step's column count, one a getrec; reopn starts again.
struct Feed {
  std::vector<std::vector<double>> rows;
  size_t next = 0;
};

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_REOPN) f->next = 0;
  if (action != SQX_GETREC) return last;
  if (f->next >= f->rows.size()) return SQX_RC_EOF;
  const std::vector<double> &r = f->rows[f->next++];
  for (int32_t i = 0; i < s->noutcols; ++i) std::memcpy(s->outrec + s->outcols[i].offset, &r[i], 8);
  return SQX_RC_OK;
}

class SqxSetop : public SqxWorkFix {
 protected:
  // A feed step of `ncols` numeric columns with its own symbols.
  sql_node_t *feed(Feed *f, int32_t ncols) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = feedm;
    s->lkup = f;
    cols(s, ncols, 0, 0);
    return n;
  }
  // Fills a column table: numeric columns at 8-byte steps, bound to `source` (0 none).
  void cols(sqx_step_t *s, int32_t n, int16_t source, int32_t first) {
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (n + 1), 0));
    s->noutcols = n;
    for (int32_t i = 0; i < n; ++i) {
      sqx_colent_t &c = s->outcols[i];
      c.sym = &syms_[first + i];
      c.length = 8;
      c.type = 1;
      c.offset = 8 * i;
      c.source = source;
      c.offset2 = 8 * i;
    }
    s->reclen = 8 * n;
  }
  // A set operator of the code and method over two feeds, its output columns bound to the first input.
  sql_node_t *setop(int16_t code, sqx_method_t m, sql_node_t *a, sql_node_t *b, int32_t ncols) {
    sql_node_t *n = sqtnew(ctx, code);
    sql_node_t *pair = sqtnew(ctx, SQL_FROM);
    sqtsetchild(ctx, pair, 0, a);
    sqtsetchild(ctx, pair, 1, b);
    sqtsetchild(ctx, n, 1, pair);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = m;
    cols(s, ncols, 1, 0);
    s->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(s->reclen), 0));
    return n;
  }
  // Runs init and open, then getrec to the end (reopn and again `again` times): the rows seen.
  std::vector<std::vector<double>> run(sql_node_t *top, int again = 0) {
    top_ = top;
    again_ = again;
    out_.clear();
    EXPECT_EQ(sqxminit(ctx), 0);
    const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
      auto *self = static_cast<SqxSetop *>(arg);
      sqx_step_t *s = static_cast<sqx_step_t *>(self->top_->data);
      sqxpush(c, self->top_, SQX_OPEN);
      sqxpush(c, self->top_, SQX_INIT);
      hs_rc_t last = 0;
      EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
      for (int pass = 0; pass <= self->again_; ++pass) {
        if (pass > 0) {
          sqxpush(c, self->top_, SQX_REOPN);
          EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
        }
        for (int guard = 0; guard < 1000; ++guard) {
          sqxpush(c, self->top_, SQX_GETREC);
          EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
          if (last != SQX_RC_OK) break;
          std::vector<double> r(static_cast<size_t>(s->noutcols));
          for (int32_t i = 0; i < s->noutcols; ++i) std::memcpy(&r[i], s->outrec + s->outcols[i].offset, 8);
          self->out_.push_back(r);
        }
        self->last_ = last;
      }
      sqxpush(c, self->top_, SQX_TERM);
      sqxpush(c, self->top_, SQX_CLOSE);
      xdisp(c, nullptr);
    }, this);
    EXPECT_EQ(ran, 0);
    sqxmterm(ctx, 0);
    return out_;
  }
  static std::vector<std::vector<double>> col(const std::vector<double> &v) {
    std::vector<std::vector<double>> r;
    for (double d : v) r.push_back({d});
    return r;
  }
  sql_node_t *top_ = nullptr;
  int again_ = 0;
  hs_rc_t last_ = 0;
  std::vector<std::vector<double>> out_;
  int64_t syms_[4]{};  // stand-ins for column symbols: only their addresses are compared
};

bool same(const std::vector<std::vector<double>> &a, const std::vector<std::vector<double>> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j)
      if (std::memcmp(&a[i][j], &b[i][j], 8) != 0) return false;
  }
  return true;
}

std::string show(const std::vector<std::vector<double>> &rows) {
  std::string s;
  for (const auto &r : rows) {
    s += "(";
    for (double d : r) s += (hsismiss(d) ? "M" + std::to_string(hsmisstyp(d)) : std::to_string(d)) + " ";
    s += ")";
  }
  return s;
}

TEST_F(SqxSetop, MergeFormsOnSortedInputs) {
  const double A = hsmissval('A'), dot = hsmissval('.');
  struct Case {
    const char *name;
    int16_t code;
    sqx_method_t m;
    std::vector<double> first, second, want;
  };
  const std::vector<Case> cases = {
      {"intersect all", SQL_NALL, sqxnsct, {1, 1, 2}, {1, 2, 2}, {1, 2}},
      {"except all", SQL_XALL, sqxxcpt, {1, 1, 2}, {1}, {1, 2}},
      {"except, second empty", SQL_XCPT, sqxxcpt, {1, 2, 3}, {}, {1, 2, 3}},
      {"except, first empty", SQL_XCPT, sqxxcpt, {}, {1, 2}, {}},
      {"intersect, second empty", SQL_NSCT, sqxnsct, {1, 2}, {}, {}},
      {"intersect, first empty", SQL_NSCT, sqxnsct, {}, {1, 2}, {}},
      {"intersect interleaved", SQL_NSCT, sqxnsct, {1, 3, 5, 7, 9}, {2, 3, 4, 7, 10}, {3, 7}},
      {"except interleaved", SQL_XCPT, sqxxcpt, {1, 3, 5, 7, 9}, {2, 3, 4, 7, 10}, {1, 5, 9}},
      {"except past the second's end", SQL_XALL, sqxxcpt, {1, 5, 6, 6}, {0, 2, 5}, {1, 6, 6}},
      {"missing kinds are distinct values", SQL_NALL, sqxnsct, {dot, A, 1}, {A, 1}, {A, 1}},
      {"except missing kinds", SQL_XALL, sqxxcpt, {dot, A, 1}, {A, 1}, {dot}},
      {"union all", SQL_UALL, sqxuall, {3, 1}, {2, 2}, {3, 1, 2, 2}},
      {"union all, first empty", SQL_UNIO, sqxuall, {}, {2}, {2}},
      {"union all, second empty", SQL_UNIO, sqxuall, {5}, {}, {5}},
  };
  for (const Case &c : cases) {
    Feed a{col(c.first)}, b{col(c.second)};
    sql_node_t *n = setop(c.code, c.m, feed(&a, 1), feed(&b, 1), 1);
    const auto got = run(n);
    EXPECT_TRUE(same(got, col(c.want))) << c.name << ": " << show(got);
    EXPECT_EQ(last_, SQX_RC_EOF) << c.name;
  }
}

// A WHERE over the step's column (bound to the first input, as the binding binds it) is applied to the rows
// of both inputs: rejecting every row of the first input still leaves the rows of the second that pass.
TEST_F(SqxSetop, AWhereRejectingTheFirstInputStillReturnsTheSecond) {
  for (sqx_method_t m : {sqxuall, sqxxcpt, sqxnsct}) {
    Feed a{col({1, 2, 150})}, b{col({5, 150, 200})};
    // The second input keeps its column at another offset than the first.
    sql_node_t *fb = sqtnew(ctx, SQL_SRC);
    sqx_step_t *sb = sqxstepnew(ctx, fb);
    sb->method = feedm;
    sb->lkup = &b;
    cols(sb, 1, 0, 1);
    sb->outcols[0].offset = sb->outcols[0].offset2 = 8;
    sb->reclen = 16;
    sql_node_t *n = setop(SQL_UALL, m, feed(&a, 1), fb, 1);
    sql_node_t *gt = sqtnew(ctx, SQL_CGT);
    sql_node_t *x = sqtnew(ctx, SQL_SYM);
    x->symb.bound = 1;
    x->symb.input = 1;
    x->symb.offset = 0;
    x->symb.loclen = 8;
    x->symb.loctype = 1;
    sql_node_t *lit = sqtnew(ctx, SQL_LITN);
    lit->litn.value = m == sqxuall ? 160 : 100;
    sqtsetchild(ctx, gt, 0, x);
    sqtsetchild(ctx, gt, 1, lit);
    sqtsetchild(ctx, n, 2, gt);
    const auto got = run(n);
    const std::vector<double> want = m == sqxuall ? std::vector<double>{200}
                                     : m == sqxxcpt ? std::vector<double>{} : std::vector<double>{150};
    EXPECT_TRUE(same(got, col(want))) << show(got);
  }
}

TEST_F(SqxSetop, ReopnStartsBothInputsAgain) {
  for (sqx_method_t m : {sqxnsct, sqxxcpt, sqxuall}) {
    Feed a{col({1, 1, 2, 4})}, b{col({1, 2, 3})};
    sql_node_t *n = setop(SQL_NALL, m, feed(&a, 1), feed(&b, 1), 1);
    const auto got = run(n, 1);
    const std::vector<double> once = m == sqxnsct ? std::vector<double>{1, 2}
                                     : m == sqxxcpt ? std::vector<double>{1, 4}
                                                    : std::vector<double>{1, 1, 2, 4, 1, 2, 3};
    std::vector<double> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_TRUE(same(got, col(twice))) << show(got);
  }
}

TEST_F(SqxSetop, MultiColumnRowsCompareColumnByColumn) {
  Feed a{{{1, 1}, {1, 2}, {2, 1}, {2, 2}}}, b{{{1, 2}, {2, 0}, {2, 2}}};
  sql_node_t *n = setop(SQL_NSCT, sqxnsct, feed(&a, 2), feed(&b, 2), 2);
  EXPECT_TRUE(same(run(n), {{1, 2}, {2, 2}}));
  Feed c{{{1, 1}, {1, 2}, {2, 1}, {2, 2}}}, d{{{1, 2}, {2, 0}, {2, 2}}};
  n = setop(SQL_XCPT, sqxxcpt, feed(&c, 2), feed(&d, 2), 2);
  EXPECT_TRUE(same(run(n), {{1, 1}, {2, 1}}));
}

// OUTER UNION: the output has the first input's column and the second input's two; each bound to the
// input that has it, so a row carries missing values in the other input's columns.
TEST_F(SqxSetop, OuterUnionFillsTheOtherInputsColumnsWithMissingValues) {
  Feed a{{{1}, {2}}}, b{{{10, 20}, {30, 40}}};
  sql_node_t *fa = feed(&a, 1);
  sql_node_t *fb = sqtnew(ctx, SQL_SRC);
  sqx_step_t *sb = sqxstepnew(ctx, fb);
  sb->method = feedm;
  sb->lkup = &b;
  cols(sb, 2, 0, 1);
  sql_node_t *n = setop(SQL_OTRU, sqxotru, fa, fb, 3);
  sqx_step_t *s = static_cast<sqx_step_t *>(n->data);
  s->outcols[1].source = 2;
  s->outcols[1].offset2 = 0;
  s->outcols[2].source = 2;
  s->outcols[2].offset2 = 8;
  const double M = hsmissval('.');
  const auto got = run(n, 1);
  const std::vector<std::vector<double>> once = {{1, M, M}, {2, M, M}, {M, 10, 20}, {M, 30, 40}};
  std::vector<std::vector<double>> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_TRUE(same(got, twice)) << show(got);
}

TEST_F(SqxSetop, UnknownActionsAreReported) {
  Feed a{}, b{};
  sql_node_t *n = setop(SQL_UALL, sqxuall, feed(&a, 1), feed(&b, 1), 1);
  run(n);
  sqx_step_t *s = static_cast<sqx_step_t *>(n->data);
  lines.clear();
  EXPECT_EQ(s->method(SQX_EARLY, n, 0), SQX_RC_BUG);
  EXPECT_EQ(sqxotru(SQX_EARLY, n, 7), 7);
  EXPECT_EQ(s->method(SQX_SUBQR, n, 0), SQX_RC_BUG);
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
