// The summaries run by the dispatcher over a row feed of the test, their plan items filled from the
// aggregate lists of the node the way the aggregation phase leaves them: GROUP BY with SUM, COUNT and
// COUNT(DISTINCT) (0, -0 and 0 one value; DISTINCT values kept apart per group), groups whose keys differ
// only in their kind of missing value, a HAVING that rejects the last group, remerge of grouped and whole
// inputs (a group of 20,000 rows over several pages), a whole-input summary over an empty input with and
// without flag 0x10, and reopn gathering the input again. Expected rows are computed by the test.
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hsutil.h"
#include "sqlaggrn.h"
#include "sqlsym.h"
#include "sqxdisp.h"
#include "sqxsum.h"
#include "sqxuniq.h"
#include "sqxwpage.h"
#include "sqxworkfix.h"

namespace {

using Rows = std::vector<std::vector<double>>;

struct Feed {
  Rows rows;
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

// The sort under a summary, counting the getrecs it is asked for; with g_losefirst, once the sort has run
// and delivered its first row, the dump copy of its first output page is released, so that the page cannot
// be read again.
int64_t g_sortgets = 0;
bool g_losefirst = false;
hs_rc_t countsort(int32_t action, sql_node_t *node, hs_rc_t last) {
  if (action == SQX_GETREC) ++g_sortgets;
  const hs_rc_t rc = sqxsort(action, node, last);
  if (g_losefirst && action == -SQX_GETREC && rc == SQX_RC_OK) {
    sqx_sort_t *so = sqxsortdirect(node);
    if (so != nullptr && so->out->written > 2 && so->out->map[0] >= 0) {
      EXPECT_EQ(sqxmrls(so->ctx, so->out->map[0], 1), 1);
      g_losefirst = false;
    }
  }
  return rc;
}

int32_t codeword(int32_t code) {
  for (int32_t i = 0; i < SQL_NAGGRNAMES; ++i)
    if (sqlaggrnames[i].code == code) return (i << 8) | code;
  return code;
}

// An aggregate of the query: its code, the input column of its argument (-1 for COUNT(*)), DISTINCT.
struct Agg {
  int32_t code;
  int32_t arg;
  bool distinct = false;
};
// An output column: an input column (>= 0) or aggregate k as -(k + 1).
struct Query {
  std::vector<int32_t> keys;
  std::vector<Agg> aggs;
  std::vector<int32_t> out;
  int64_t flags = 0;
  int32_t having = -1;       // aggregate k whose value must exceed `above`
  double above = 0;
  bool sorted = false;       // the feed reaches the summary through a sort by the group keys
};

class SqxSum : public SqxWorkFix {
 protected:
  sql_sym_t *sym(int16_t kind) {
    auto *s = static_cast<sql_sym_t *>(sqlalloc(ctx, sizeof(sql_sym_t), 0));
    s->kind = kind;
    s->type = 1;
    s->length = 8;
    s->namelen = 1;
    s->name[0] = static_cast<char>('a' + nsyms_++ % 26);
    return s;
  }
  sql_node_t *leaf(sql_sym_t *s) {
    sql_node_t *n = sqtnew(ctx, SQL_SYM);
    sqlsymnode(ctx, n, s);
    return n;
  }
  // A summary node of the method over a feed of `ncols` numeric columns, as the aggregation phase and
  // the planner leave it.
  sql_node_t *summary(sqx_method_t m, Feed *f, int32_t ncols, const Query &q) {
    sql_node_t *src = sqtnew(ctx, SQL_SRC);
    sqx_step_t *fs = sqxstepnew(ctx, src);
    fs->method = feedm;
    fs->lkup = f;
    std::vector<sql_sym_t *> cols;
    fs->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (ncols + 1), 0));
    fs->noutcols = ncols;
    for (int32_t i = 0; i < ncols; ++i) {
      cols.push_back(sym(SYM_VAR));
      sqx_colent_t &c = fs->outcols[i];
      c.sym = cols.back();
      c.length = 8;
      c.type = 1;
      c.offset = c.offset2 = 8 * i;
    }
    fs->reclen = 8 * ncols;
    if (q.sorted) {
      // A sort by the group keys whose output row is its input row.
      src->code = SQL_OBJ;
      sql_node_t *so = sqtnew(ctx, SQL_SORT);
      sqtsetchild(ctx, so, 1, src);
      sql_node_t *keys = sqtnew(ctx, SQL_OBJ);
      for (int32_t k : q.keys) {
        sql_node_t *item = sqtnew(ctx, SQL_ASC);
        sqtsetchild(ctx, item, 0, leaf(cols[static_cast<size_t>(k)]));
        sqtsetchild(ctx, keys, -1, item);
      }
      sqtsetchild(ctx, so, 3, keys);
      sqx_step_t *ss = sqxstepnew(ctx, so);
      ss->method = countsort;
      ss->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (ncols + 1), 0));
      ss->noutcols = ncols;
      for (int32_t i = 0; i < ncols; ++i) {
        ss->outcols[i] = fs->outcols[i];
        ss->outcols[i].source = 1;
      }
      ss->reclen = fs->reclen;
      ss->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(ss->reclen), 0));
      src = so;
    }

    sql_node_t *n = sqtnew(ctx, SQL_AGGR);
    sqtsetchild(ctx, n, 1, src);
    if (!q.keys.empty()) {
      sql_node_t *g = sqtnew(ctx, SQL_OBJ);
      for (int32_t k : q.keys) sqtsetchild(ctx, g, -1, leaf(cols[static_cast<size_t>(k)]));
      sqtsetchild(ctx, n, 3, g);
    }
    // The aggregate list and the argument lists.
    sql_node_t *list = sqtnew(ctx, SQL_TLST);
    sql_node_t *args[2] = {nullptr, nullptr};
    std::vector<sql_sym_t *> results;
    for (const Agg &a : q.aggs) {
      sql_sym_t *r = sym(SYM_AGGR);
      sql_sym_t *src = a.arg >= 0 ? cols[static_cast<size_t>(a.arg)] : nullptr;
      r->agg.code = codeword(a.code);
      r->agg.src = src;
      r->agg.parm2 = a.distinct ? 1 : 0;
      results.push_back(r);
      sql_node_t *e = leaf(r);
      const int which = a.distinct ? 1 : 0;
      if (args[which] == nullptr) args[which] = sqtnew(ctx, which != 0 ? SQL_DLST : SQL_SLST);
      int32_t at = -1;
      for (int32_t j = 0; j < args[which]->nkids && at < 0; ++j) {
        sql_sym_t *st = sqlsymof(sqtchild(args[which], j));
        if (st->star.src == src) {
          st->star.count |= sqlaggrbits(a.code);
          at = j;
        }
      }
      if (at < 0) {
        sql_sym_t *st = sym(SYM_STAR);
        st->star.src = src;
        st->star.count = sqlaggrbits(a.code);
        at = args[which]->nkids;
        sqtsetchild(ctx, args[which], -1, leaf(st));
      }
      e->symb.attr1 = static_cast<int16_t>(at);
      e->symb.attr2 = static_cast<int16_t>(which);
      sqtsetchild(ctx, list, -1, e);
    }
    sqtsetchild(ctx, n, 7, list);
    if (args[0] != nullptr) sqtsetchild(ctx, n, 8, args[0]);
    if (args[1] != nullptr) sqtsetchild(ctx, n, 9, args[1]);

    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = m;
    s->flags = q.flags;
    // Carried columns: the results, in the work buffer.
    s->ncarcols = static_cast<int32_t>(results.size());
    s->carcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (results.size() + 1), 0));
    for (size_t k = 0; k < results.size(); ++k) {
      sqx_colent_t &c = s->carcols[k];
      c.sym = results[k];
      c.length = 8;
      c.type = 1;
      c.offset = c.offset2 = static_cast<int64_t>(8 * k);
    }
    s->workbuf = static_cast<char *>(sqlalloc(ctx, 8 * (results.size() + 1), 0));
    // Output columns, bound as the binding pass binds them.
    s->noutcols = static_cast<int32_t>(q.out.size());
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (q.out.size() + 1), 0));
    for (size_t i = 0; i < q.out.size(); ++i) {
      sqx_colent_t &c = s->outcols[i];
      const int32_t o = q.out[i];
      c.length = 8;
      c.type = 1;
      c.offset = static_cast<int64_t>(8 * i);
      if (o >= 0) {
        c.sym = cols[static_cast<size_t>(o)];
        c.source = 1;
        c.offset2 = 8 * o;
      } else {
        c.sym = results[static_cast<size_t>(-o - 1)];
        c.source = 0;
        c.offset2 = 8 * (-o - 1);
      }
    }
    s->reclen = static_cast<int64_t>(8 * q.out.size());
    s->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(s->reclen + 8), 0));
    if (q.having >= 0) {
      sql_node_t *gt = sqtnew(ctx, SQL_CGT);
      sql_node_t *l = leaf(results[static_cast<size_t>(q.having)]);
      l->symb.bound = 1;
      l->symb.input = 0;
      l->symb.offset = 8 * q.having;
      l->symb.loclen = 8;
      l->symb.loctype = 1;
      sql_node_t *lit = sqtnew(ctx, SQL_LITN);
      lit->litn.value = q.above;
      sqtsetchild(ctx, gt, 0, l);
      sqtsetchild(ctx, gt, 1, lit);
      sqtsetchild(ctx, n, 2, gt);
    }
    return n;
  }
  // Init and open, getrec to the end (reopn and again `again` times): the rows.
  Rows run(sql_node_t *top, int again = 0) {
    top_ = top;
    again_ = again;
    out_.clear();
    EXPECT_EQ(sqxminit(ctx), 0);
    const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
      auto *self = static_cast<SqxSum *>(arg);
      sqx_step_t *s = static_cast<sqx_step_t *>(self->top_->data);
      sqxpush(c, self->top_, SQX_OPEN);
      sqxpush(c, self->top_, SQX_INIT);
      hs_rc_t last = 0;
      EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
      self->last_ = last;
      for (int pass = 0; pass <= self->again_ && last >= 0; ++pass) {
        if (pass > 0) {
          sqxpush(c, self->top_, SQX_REOPN);
          EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
        }
        for (int64_t guard = 0; guard < 100000; ++guard) {
          sqxpush(c, self->top_, SQX_GETREC);
          if (xdisp(c, &last) != SQX_DISP_EMPTY || last != SQX_RC_OK) break;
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
  sql_node_t *top_ = nullptr;
  int again_ = 0;
  hs_rc_t last_ = 0;
  Rows out_;
  int nsyms_ = 0;
};

std::string show(const Rows &rows) {
  std::string s;
  for (const auto &r : rows) {
    s += "(";
    for (double d : r) s += (hsismiss(d) ? "M" + std::to_string(hsmisstyp(d)) : std::to_string(d)) + " ";
    s += ")";
  }
  return s;
}

bool same(const Rows &a, const Rows &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[i].size(); ++j) {
      const double x = a[i][j], y = b[i][j];
      if (hsismiss(x) || hsismiss(y)) {
        if (!(hsismiss(x) && hsismiss(y) && hsmisstyp(x) == hsmisstyp(y))) return false;
      } else if (std::fabs(x - y) > 1e-9 * (std::fabs(y) + 1)) {
        return false;
      }
    }
  return true;
}

TEST_F(SqxSum, GroupByWithSumCountAndCountDistinct) {
  // (a, x) sorted by a; COUNT(DISTINCT x) sees 0, -0 and 0 as one value and starts again per group.
  Feed f{{{1, 0}, {1, -0.0}, {1, 0}, {2, 1}, {2, 1}, {2, 2}, {3, 7}}};
  Query q{{0}, {{SQX_AGG_SUM, 1}, {SQX_AGG_N, 1, true}, {SQX_AGG_COUNTROWS, -1}}, {0, -1, -2, -3}};
  const Rows got = run(summary(sqxsumg, &f, 2, q));
  EXPECT_TRUE(same(got, {{1, 0, 1, 3}, {2, 4, 2, 3}, {3, 7, 1, 1}})) << show(got);
  EXPECT_EQ(last_, SQX_RC_EOF);
}

TEST_F(SqxSum, GroupsDifferingOnlyInTheirKindOfMissingValueStaySeparate) {
  const double U = hsmissval('_'), D = hsmissval('.'), A = hsmissval('A'), B = hsmissval('B');
  Feed f{{{U, 1}, {D, 2}, {D, 3}, {A, 4}, {A, 5}, {B, 6}, {1, 7}}};
  Query q{{0}, {{SQX_AGG_COUNTROWS, -1}, {SQX_AGG_SUM, 1}}, {0, -1, -2}};
  const Rows got = run(summary(sqxsumg, &f, 2, q));
  EXPECT_TRUE(same(got, {{U, 1, 1}, {D, 2, 5}, {A, 2, 9}, {B, 1, 6}, {1, 1, 7}})) << show(got);
}

TEST_F(SqxSum, HavingRejectsGroupsAndTheLastOne) {
  Feed f{{{1, 10}, {1, 20}, {2, 5}, {3, 1}, {3, 2}}};
  Query q{{0}, {{SQX_AGG_SUM, 1}}, {0, -1}};
  q.having = 0;
  q.above = 4;
  const Rows got = run(summary(sqxsumg, &f, 2, q));
  EXPECT_TRUE(same(got, {{1, 30}, {2, 5}})) << show(got);
  EXPECT_EQ(last_, SQX_RC_EOF);
  // Every group rejected: no row.
  Feed g{{{1, 1}, {2, 2}}};
  q.above = 100;
  EXPECT_TRUE(run(summary(sqxsumg, &g, 2, q)).empty());
}

TEST_F(SqxSum, RemergeOutputsEveryRowWithItsGroupsSum) {
  // A group of three, one of one, and one of 20,000 rows that needs several pages of kept rows.
  Feed f{{{1, 10}, {1, 20}, {1, 30}, {2, 5}}};
  for (int i = 0; i < 20000; ++i) f.rows.push_back({3, static_cast<double>(i)});
  f.rows.push_back({4, 1});
  Query q{{0}, {{SQX_AGG_SUM, 1}}, {0, 1, -1}, SQX_SUM_REMERGE};
  const Rows got = run(summary(sqxsumg, &f, 2, q));
  std::map<double, double> sums;
  for (const auto &r : f.rows) sums[r[0]] += r[1];
  Rows want;
  for (const auto &r : f.rows) want.push_back({r[0], r[1], sums[r[0]]});
  EXPECT_TRUE(same(got, want)) << got.size();
  // With a HAVING that rejects the last group its rows are left out.
  Feed g{{{1, 10}, {1, 20}, {2, 1}, {2, 2}}};
  q.having = 0;
  q.above = 5;
  const Rows kept = run(summary(sqxsumg, &g, 2, q));
  EXPECT_TRUE(same(kept, {{1, 10, 30}, {1, 20, 30}})) << show(kept);
}

TEST_F(SqxSum, WholeInputSummaryAndItsRemerge) {
  Feed f{{{4}, {1}, {hsmissval('.')}, {5}}};
  Query q{{}, {{SQX_AGG_SUM, 0}, {SQX_AGG_COUNTROWS, -1}, {SQX_AGG_NMISS, 0}}, {-1, -2, -3}};
  EXPECT_TRUE(same(run(summary(sqxsumn, &f, 1, q)), {{10, 4, 1}}));
  Feed g{{{4}, {1}, {5}}};
  Query r{{}, {{SQX_AGG_SUM, 0}}, {0, -1}, SQX_SUM_REMERGE};
  const Rows got = run(summary(sqxsumn, &g, 1, r));
  EXPECT_TRUE(same(got, {{4, 10}, {1, 10}, {5, 10}})) << show(got);
}

TEST_F(SqxSum, AnEmptyInputGivesOneRowOnlyWithFlag0x10) {
  const double M = hsmissval('.');
  for (int64_t remerge : {int64_t{0}, SQX_SUM_REMERGE}) {
    Feed f{};
    Query q{{}, {{SQX_AGG_COUNTROWS, -1}, {SQX_AGG_SUM, 0}}, {-1, -2, 0}, remerge};
    EXPECT_TRUE(run(summary(sqxsumn, &f, 1, q)).empty());
    EXPECT_EQ(last_, SQX_RC_EOF);
    q.flags |= SQX_SUM_EMPTYROW;
    const Rows got = run(summary(sqxsumn, &f, 1, q));
    EXPECT_TRUE(same(got, {{0, M, M}})) << show(got);
    // GROUP BY over an empty input: no row, whatever the flags.
    Query g{{0}, {{SQX_AGG_COUNTROWS, -1}}, {0, -1}, remerge | SQX_SUM_EMPTYROW};
    EXPECT_TRUE(run(summary(sqxsumg, &f, 1, g)).empty());
  }
}

TEST_F(SqxSum, ReopnGathersTheInputAgainWithEmptyAccumulators) {
  for (int64_t remerge : {int64_t{0}, SQX_SUM_REMERGE}) {
    Feed f{{{1, 1}, {1, 2}, {2, 3}}};
    Query q{{0}, {{SQX_AGG_SUM, 1}, {SQX_AGG_N, 1, true}}, {0, -1, -2}, remerge};
    const Rows got = run(summary(sqxsumg, &f, 2, q), 1);
    const Rows once = remerge != 0 ? Rows{{1, 3, 2}, {1, 3, 2}, {2, 3, 1}} : Rows{{1, 3, 2}, {2, 3, 1}};
    Rows twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_TRUE(same(got, twice)) << show(got);
  }
}

// Over a sort by the group keys, every row after the first is taken straight from the sorted pages (the
// sort is asked for one getrec a pass); a remerge puts the sort reader back at each group's first row,
// across output pages that swap through the dump file, and reopn sorts again.
TEST_F(SqxSum, ASortedInputIsReadDirectlyAndRemergedByPosition) {
  Feed f;
  std::map<double, double> sums;
  std::map<double, int64_t> counts;
  for (int i = 0; i < 30000; ++i) {
    // Groups of 1 to many rows, in no order: group 5 holds 20,000 rows, over several pages.
    const double g = i < 20000 ? 5 : static_cast<double>((i * 7919) % 97);
    const double x = static_cast<double>((i * 31) % 1000);
    f.rows.push_back({g, x});
    sums[g] += x;
    ++counts[g];
  }
  for (int64_t remerge : {int64_t{0}, SQX_SUM_REMERGE}) {
    Query q{{0}, {{SQX_AGG_SUM, 1}, {SQX_AGG_COUNTROWS, -1}}, {0, 1, -1, -2}, remerge};
    q.sorted = true;
    g_sortgets = 0;
    f.next = 0;
    const Rows got = run(summary(sqxsumg, &f, 2, q), 1);
    EXPECT_EQ(g_sortgets, 2);
    EXPECT_EQ(last_, SQX_RC_EOF);
    Rows want;
    for (const auto &[g, sum] : sums) {
      const int64_t n = remerge != 0 ? counts[g] : 1;
      for (int64_t k = 0; k < n; ++k) want.push_back({g, 0, sum, static_cast<double>(counts[g])});
    }
    Rows twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    ASSERT_EQ(got.size(), twice.size());
    // The x column: one of the group's values (the first row's without remerge, each row's once with it).
    std::map<double, std::map<double, int64_t>> xs, seen;
    for (const auto &r : f.rows) ++xs[r[0]][r[1]];
    for (size_t i = 0; i < got.size(); ++i) {
      twice[i][1] = got[i][1];
      EXPECT_EQ(xs[got[i][0]].count(got[i][1]), 1u) << i;
      if (remerge != 0 && i < want.size()) ++seen[got[i][0]][got[i][1]];
    }
    if (remerge != 0) {
      EXPECT_EQ(seen, xs);
    }
    EXPECT_TRUE(same(got, twice));
  }
}

// A remerge that cannot put the sort reader back at its group's first page: message 338 and -3.
TEST_F(SqxSum, ARemergeThatCannotReadItsGroupAgainFails) {
  Feed f;
  for (int i = 0; i < 20000; ++i) f.rows.push_back({1, static_cast<double>(i)});
  for (int i = 0; i < 10; ++i) f.rows.push_back({2, 1});
  Query q{{0}, {{SQX_AGG_SUM, 1}}, {0, 1, -1}, SQX_SUM_REMERGE};
  q.sorted = true;
  g_losefirst = true;
  const Rows got = run(summary(sqxsumg, &f, 2, q));
  EXPECT_FALSE(g_losefirst);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(last_, SQX_RC_FAIL);
  EXPECT_TRUE(saw("could not be read again")) << testing::PrintToString(lines);
  g_losefirst = false;
}

TEST_F(SqxSum, PlanItemsComeFromTheListsAndTheCarriedColumns) {
  Feed f{};
  Query q{{0}, {{SQX_AGG_SUM, 1}, {SQX_AGG_MEAN, 1}, {SQX_AGG_N, 0, true}, {SQX_AGG_COUNTROWS, -1}}, {0}};
  sql_node_t *n = summary(sqxsumg, &f, 2, q);
  sqx_step_t *s = static_cast<sqx_step_t *>(n->data);
  sqx_summst_t st{};
  ASSERT_EQ(sqxsumitems(s, n, &st), 0);
  ASSERT_EQ(st.naggs, 4);
  ASSERT_EQ(st.nplain, 2);  // x (SUM and MEAN share it) and the star of COUNT(*)
  ASSERT_EQ(st.ndist, 1);
  EXPECT_EQ(st.plainitems[0].offset, 8);
  EXPECT_EQ(st.plainitems[0].rec, 1);
  EXPECT_EQ(st.plainitems[0].stats, sqlaggrbits(SQX_AGG_SUM) | sqlaggrbits(SQX_AGG_MEAN));
  EXPECT_EQ(st.plainitems[1].rec, 8);
  EXPECT_EQ(st.distitems[0].offset, 0);
  EXPECT_EQ(st.aggitems[1].index, 0);
  EXPECT_EQ(st.aggitems[2].distinct, 1);
  EXPECT_EQ(st.aggitems[3].index, 1);
  EXPECT_EQ(st.aggitems[3].outoff, 24);
  EXPECT_EQ(st.aggitems[0].code & 0xff, SQX_AGG_SUM);
  // A result without a carried column has no place.
  s->ncarcols = 3;
  lines.clear();
  EXPECT_LT(sqxsumitems(s, n, &st), 0);
  EXPECT_FALSE(lines.empty());
}

}  // namespace
