// The sub-query methods run by the dispatcher for a calling step of the test that evaluates its expression
// with the interpreter, over row feeds of the test: a value sub-query with one, none and two rows (494), a
// correlated one over 1,000,000 outer rows of 1000 distinct values run 1000 times through its result
// cache, a result without a row (EXISTS false, no value) cached too and checked against the IN rewrite,
// and without a cache once per change of the values; EXISTS stopping at the first row; IN read
// lazily (the table of rows read so far answers later values); a character IN value longer than the column;
// ANY and ALL over rows and over an empty sub-query, with the spooled rows replayed for every outer row.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sqlplan.h"
#include "sqxdisp.h"
#include "sqxinterp.h"
#include "sqxstj.h"
#include "sqxsubq.h"
#include "sqxworkfix.h"

namespace {

bool ismissing(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xffff;
}

// A feed: one numeric column (or a character column of `clen` bytes), rows made by `gen` at each start
// (init or reopn) from the correlation value the feed is given, one a getrec.
struct Feed {
  std::function<std::vector<double>(double)> gen;
  std::vector<std::string> texts;  // a character feed's rows
  int32_t clen = 0;
  const char *corr = nullptr;
  std::vector<double> rows;
  size_t next = 0;
  int starts = 0;
  int reads = 0;
  void start() {
    double c = 0;
    if (corr != nullptr) std::memcpy(&c, corr, 8);
    if (gen) rows = gen(c);
    next = 0;
    ++starts;
  }
};

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_INIT || action == SQX_REOPN) f->start();
  if (action != SQX_GETREC) return last;
  if (f->clen > 0) {
    if (f->next >= f->texts.size()) return SQX_RC_EOF;
    std::string t = f->texts[f->next++];
    t.resize(static_cast<size_t>(f->clen), ' ');
    std::memcpy(s->outrec, t.data(), t.size());
  } else {
    if (f->next >= f->rows.size()) return SQX_RC_EOF;
    std::memcpy(s->outrec, &f->rows[f->next++], 8);
  }
  ++f->reads;
  return SQX_RC_OK;
}

// The calling step: reads its outer feed to the end and evaluates its expression for every row, keeping
// the value and the truth of each.
struct Caller {
  sql_node_t *expr = nullptr;
  sql_node_t *outer = nullptr;
  std::vector<double> values;
  std::vector<int> truths;
  hs_rc_t failed = 0;
};

hs_rc_t callm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *c = static_cast<Caller *>(s->lkup);
  int32_t depth = 0;
  int32_t rc;
  switch (action) {
    case SQX_GETREC:
      sqxpush(s->stepctx, node, -SQX_GETREC);
      sqxpush(s->stepctx, c->outer, SQX_GETREC);
      return 0;
    case -SQX_GETREC:
      if (last != SQX_RC_OK) return last;
      s->inrecs[1] = static_cast<sqx_step_t *>(c->outer->data)->outrec;
      rc = sqxinterp(s, c->expr, 0, &depth, 0);
      break;
    case SQX_SUBQR:
      rc = sqxinterpres(s, &depth);
      break;
    default:
      return last;
  }
  if (rc == SQXI_SUBQ) return SQX_RC_SUBQ;
  if (rc < 0) {
    c->failed = rc;
    return rc;
  }
  c->values.push_back(sqxvstack(s->stepctx)[depth - 1].num);
  c->truths.push_back(rc == SQXI_TRUE ? 1 : 0);
  sqxpush(s->stepctx, node, SQX_GETREC);
  return 0;
}

class SqxSubq : public SqxWorkFix {
 protected:
  sql_node_t *feed(Feed *f, int32_t len = 8, int16_t type = 1) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = feedm;
    s->lkup = f;
    s->stepctx = ctx;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->outcols[0].length = static_cast<int16_t>(len);
    s->outcols[0].type = type;
    s->noutcols = 1;
    s->reclen = len;
    s->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(len), 0));
    return n;
  }
  // A SYM leaf bound to the calling step's input 1 at offset 0 (a number).
  sql_node_t *outercol() {
    sql_node_t *n = sqtnew(ctx, SQL_SYM);
    n->symb.bound = 1;
    n->symb.input = 1;
    n->symb.offset = 0;
    n->symb.loclen = 8;
    n->symb.loctype = 1;
    n->symb.type = 1;
    return n;
  }
  sql_node_t *op(int16_t code, std::initializer_list<sql_node_t *> kids) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  // A sub-query node of a kind over `input`, correlated with the calling row's column when asked.
  sql_node_t *subq(int32_t kind, sql_node_t *input, bool correlated, int64_t cachesize = 0) {
    sql_node_t *n = sqtnew(ctx, SQL_SUBC);
    sqtsetchild(ctx, n, 0, input);
    if (correlated) sqtsetchild(ctx, n, 1, outercol());
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxsubq;
    s->stepctx = ctx;
    auto *pl = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
    pl->kind = kind;
    pl->cachesize = cachesize;
    s->opstate = pl;
    const sqx_step_t *qs = static_cast<sqx_step_t *>(input->data);
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->noutcols = 1;
    if (kind == SQLP_SQ_EXISTS || kind == SQLP_SQ_IN) {
      s->outcols[0].length = 8;
      s->outcols[0].type = 1;
      s->reclen = 8;
    } else {
      s->outcols[0] = qs->outcols[0];
      s->reclen = qs->reclen;
    }
    if (correlated) {
      s->carcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
      s->carcols[0].length = 8;
      s->carcols[0].type = 1;
      s->ncarcols = 1;
      s->workbuf = static_cast<char *>(sqlalloc(ctx, 8, 0));
    }
    return n;
  }
  // The spooling step over an input, laid out as the input.
  sql_node_t *stj(sql_node_t *input) {
    sql_node_t *n = sqtnew(ctx, SQL_STJ);
    sqtsetchild(ctx, n, 1, input);
    sqx_step_t *s = sqxstepnew(ctx, n);
    const sqx_step_t *in = static_cast<sqx_step_t *>(input->data);
    s->method = sqxstj;
    s->stepctx = ctx;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->outcols[0] = in->outcols[0];
    s->noutcols = 1;
    s->reclen = in->reclen;
    return n;
  }
  // The quantified comparison `x > ANY|ALL (rows of the feed)`.
  sql_node_t *quantified(int32_t kind, sql_node_t *input, sql_node_t **subqnode) {
    sql_node_t *sq = subq(kind, stj(input), false);
    *subqnode = sq;
    sql_node_t *n = sqtnew(ctx, SQL_SUBA);
    sqtsetchild(ctx, n, 2, op(SQL_CGT, {outercol(), sq}));
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxsuba;
    s->stepctx = ctx;
    auto *pl = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
    pl->kind = kind;
    s->opstate = pl;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->outcols[0].length = 8;
    s->outcols[0].type = 1;
    s->noutcols = 1;
    s->reclen = 8;
    static_cast<sqx_step_t *>(sq->data)->parent = s;
    return n;
  }
  // Runs the calling step over the outer rows; every sub-query node of the expression gets it as parent.
  void run(Caller *c, const std::vector<double> &outer, std::initializer_list<sql_node_t *> subs) {
    outerfeed_.gen = [outer](double) { return outer; };
    c->outer = feed(&outerfeed_);
    sql_node_t *n = sqtnew(ctx, SQL_FIL);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = callm;
    s->lkup = c;
    s->stepctx = ctx;
    for (sql_node_t *q : subs) static_cast<sqx_step_t *>(q->data)->parent = s;
    ASSERT_EQ(sqxminit(ctx), 0);
    sqxpush(ctx, n, SQX_GETREC);
    sqxpush(ctx, c->outer, SQX_INIT);
    hs_rc_t lastrc = 0;
    disp_ = xdisp(ctx, &lastrc);
    last_ = lastrc;
  }
  Feed outerfeed_;
  hs_rc_t disp_ = 0, last_ = 0;
};

TEST_F(SqxSubq, AValueSubqueryGivesItsRowMissingValuesOrFailsOnTwoRows) {
  struct Case {
    std::vector<double> rows;
    bool fails;
  };
  for (const Case &k : {Case{{42}, false}, Case{{}, false}, Case{{1, 2}, true}}) {
    Feed inner;
    inner.gen = [&](double) { return k.rows; };
    sql_node_t *sq = subq(SQLP_SQ_VALUE, feed(&inner), false);
    Caller c;
    c.expr = sq;
    lines.clear();
    run(&c, {1, 2, 3}, {sq});
    if (k.fails) {
      EXPECT_EQ(disp_, SQX_DISP_STOPPED);
      EXPECT_EQ(last_, SQX_RC_REPORTED);
      EXPECT_TRUE(saw("more than one row"));
      EXPECT_TRUE(c.values.empty());
      continue;
    }
    EXPECT_EQ(disp_, SQX_DISP_EMPTY);
    ASSERT_EQ(c.values.size(), 3u);
    for (double v : c.values) {
      if (k.rows.empty()) EXPECT_TRUE(ismissing(v));
      else EXPECT_EQ(v, 42);
    }
    // Uncorrelated: run once, for the first outer row.
    EXPECT_EQ(sqxsubqruns(sq), 1);
    EXPECT_EQ(inner.starts, 1);
    EXPECT_FALSE(saw("more than one row"));
  }
}

TEST_F(SqxSubq, ACorrelatedSubqueryRunsOncePerDistinctValueThroughItsCache) {
  // 1,000,000 outer rows, 1000 distinct values in scattered order; the sub-query gives 2 x the value.
  std::vector<double> outer;
  outer.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) outer.push_back(static_cast<double>((i * 7919L) % 1000));
  Feed inner;
  sql_node_t *sq = subq(SQLP_SQ_VALUE, feed(&inner), true, SQLP_SUBQ_CACHE);
  inner.corr = static_cast<sqx_step_t *>(sq->data)->workbuf;
  inner.gen = [](double c) { return std::vector<double>{2 * c}; };
  Caller c;
  c.expr = sq;
  run(&c, outer, {sq});
  EXPECT_EQ(disp_, SQX_DISP_EMPTY) << last_;
  ASSERT_EQ(c.values.size(), outer.size());
  size_t wrong = 0;
  for (size_t i = 0; i < outer.size(); ++i) wrong += c.values[i] != 2 * outer[i] ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(sqxsubqruns(sq), 1000);
  EXPECT_EQ(inner.starts, 1000);
}

TEST_F(SqxSubq, ACachedResultWithoutARowIsNotRunAgain) {
  // 1,000,000 outer rows over 1000 distinct values; the inner plan has a row only for odd values, so half
  // the runs find nothing. Those results are cached as well: 1000 runs for either kind, not one run per
  // outer row with an even value.
  std::vector<double> outer;
  outer.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) outer.push_back(static_cast<double>((i * 7919L) % 1000));
  for (int32_t kind : {SQLP_SQ_EXISTS, SQLP_SQ_VALUE}) {
    SCOPED_TRACE(kind);
    Feed inner;
    sql_node_t *sq = subq(kind, feed(&inner), true, SQLP_SUBQ_CACHE);
    inner.corr = static_cast<sqx_step_t *>(sq->data)->workbuf;
    inner.gen = [](double c) {
      return static_cast<int>(c) % 2 == 1 ? std::vector<double>{2 * c} : std::vector<double>{};
    };
    Caller c;
    c.expr = kind == SQLP_SQ_EXISTS ? op(SQL_EXST, {sq}) : sq;
    run(&c, outer, {sq});
    EXPECT_EQ(disp_, SQX_DISP_EMPTY) << last_;
    EXPECT_EQ(sqxsubqruns(sq), 1000);
    EXPECT_EQ(inner.starts, 1000);
    if (kind == SQLP_SQ_VALUE) {
      ASSERT_EQ(c.values.size(), outer.size());
      size_t wrong = 0;
      for (size_t i = 0; i < outer.size(); ++i) {
        const bool odd = static_cast<int>(outer[i]) % 2 == 1;
        wrong += (odd ? c.values[i] == 2 * outer[i] : ismissing(c.values[i])) ? 0 : 1;
      }
      EXPECT_EQ(wrong, 0u);
      continue;
    }
    // The uncorrelated rewrite `x IN (select k ...)` over the odd values keeps the same rows.
    Feed keys;
    keys.gen = [](double) {
      std::vector<double> r;
      for (int k = 1; k < 1000; k += 2) r.push_back(k);
      return r;
    };
    sql_node_t *in = subq(SQLP_SQ_IN, feed(&keys), false);
    Caller rw;
    rw.expr = op(SQL_IN, {outercol(), in});
    run(&rw, outer, {in});
    EXPECT_EQ(disp_, SQX_DISP_EMPTY) << last_;
    EXPECT_EQ(sqxsubqruns(in), 1);
    ASSERT_EQ(c.truths.size(), outer.size());
    EXPECT_EQ(c.truths, rw.truths);
    size_t kept = 0;
    for (int t : c.truths) kept += static_cast<size_t>(t);
    EXPECT_EQ(kept, 500000u);
  }
}

TEST_F(SqxSubq, WithoutACacheOnlyAChangedValueRunsItAgain) {
  // Runs of equal values: 5, 5, 5, 7, 7, 5, 9 change four times.
  const std::vector<double> outer = {5, 5, 5, 7, 7, 5, 9};
  Feed inner;
  sql_node_t *sq = subq(SQLP_SQ_EXISTS, feed(&inner), true);
  inner.corr = static_cast<sqx_step_t *>(sq->data)->workbuf;
  // Rows 1..c when c is odd and above 5: EXISTS is true for 7 and 9 only; it stops at the first row.
  inner.gen = [](double c) {
    std::vector<double> r;
    if (c > 5) for (int i = 1; i <= static_cast<int>(c); ++i) r.push_back(i);
    return r;
  };
  Caller c;
  c.expr = op(SQL_EXST, {sq});
  ctx->opts.optflags |= 0x80;
  run(&c, outer, {sq});
  ctx->opts.optflags &= ~0x80;
  EXPECT_EQ(disp_, SQX_DISP_EMPTY);
  EXPECT_EQ(c.truths, (std::vector<int>{0, 0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(sqxsubqruns(sq), 4);
  EXPECT_EQ(inner.reads, 2);  // one row for 7, one for 9
  EXPECT_TRUE(saw("are un-changed"));
  EXPECT_TRUE(saw("are changed"));
}

TEST_F(SqxSubq, AnInSubqueryIsReadOnlyAsFarAsItsValuesNeed) {
  Feed inner;
  inner.gen = [](double) { return std::vector<double>{1, 2, 3}; };
  sql_node_t *sq = subq(SQLP_SQ_IN, feed(&inner), false);
  Caller c;
  c.expr = op(SQL_IN, {outercol(), sq});
  // 2 reads 1 and 2; 1 is in the table; 3 reads 3; 0 reads to the end (no row is left); 2 and 7 need no
  // read.
  run(&c, {2, 1, 3, 1, 0, 2, 7}, {sq});
  EXPECT_EQ(disp_, SQX_DISP_EMPTY) << last_;
  EXPECT_EQ(c.truths, (std::vector<int>{1, 1, 1, 1, 0, 1, 0}));
  EXPECT_EQ(inner.reads, 3);
  EXPECT_EQ(sqxsubqreads(sq), 3);
  EXPECT_EQ(sqxsubqruns(sq), 1);
  EXPECT_EQ(inner.starts, 1);
}

TEST_F(SqxSubq, ZeroAndMinusZeroAreOneInValue) {
  Feed inner;
  inner.gen = [](double) { return std::vector<double>{-0.0, 4}; };
  sql_node_t *sq = subq(SQLP_SQ_IN, feed(&inner), false);
  Caller c;
  c.expr = op(SQL_IN, {outercol(), sq});
  run(&c, {4, 0.0, -0.0, 5}, {sq});
  EXPECT_EQ(c.truths, (std::vector<int>{1, 1, 1, 0}));
}

TEST_F(SqxSubq, ACharacterInValueLongerThanTheColumnIsFalseWithoutARun) {
  Feed inner;
  inner.clen = 3;
  inner.texts = {"ab", "abc"};
  sql_node_t *sq = subq(SQLP_SQ_IN, feed(&inner, 3, 2), false);
  struct Case {
    const char *text;
    int truth;
  };
  // A blank-padded shorter value matches; trailing blanks beyond the column do not count.
  for (const Case k : {Case{"abcd", 0}, Case{"ab", 1}, Case{"abc    ", 1}, Case{"zz", 0}}) {
    sql_node_t *lit = sqtnew(ctx, SQL_LITC);
    lit->litc.text = const_cast<char *>(k.text);
    lit->litc.length = static_cast<int32_t>(std::strlen(k.text));
    Caller c;
    c.expr = op(SQL_IN, {lit, sq});
    const int before = inner.reads;
    run(&c, {1}, {sq});
    ASSERT_EQ(c.truths.size(), 1u) << k.text;
    EXPECT_EQ(c.truths[0], k.truth) << k.text;
    if (std::strcmp(k.text, "abcd") == 0) {
      EXPECT_EQ(sqxsubqruns(sq), 0) << "never started";
      EXPECT_EQ(inner.reads, before);
    }
  }
}

TEST_F(SqxSubq, AnyAndAllOverRowsAndOverAnEmptySubquery) {
  struct Case {
    int32_t kind;
    std::vector<double> rows;
    std::vector<int> want;  // for the outer values 0, 3, 10
  };
  const Case cases[] = {
      {SQLP_SQ_ANY, {1, 5, 9}, {0, 1, 1}},
      {SQLP_SQ_ALL, {1, 5, 9}, {0, 0, 1}},
      {SQLP_SQ_ANY, {}, {0, 0, 0}},
      {SQLP_SQ_ALL, {}, {1, 1, 1}},
  };
  for (const Case &k : cases) {
    Feed inner;
    inner.gen = [&](double) { return k.rows; };
    sql_node_t *sq = nullptr;
    sql_node_t *suba = quantified(k.kind, feed(&inner), &sq);
    Caller c;
    c.expr = suba;
    run(&c, {0, 3, 10}, {suba});
    EXPECT_EQ(disp_, SQX_DISP_EMPTY) << k.kind << " " << last_;
    EXPECT_EQ(c.truths, k.want) << k.kind << " " << k.rows.size();
    // The rows were read from the input once and replayed for the later outer rows.
    EXPECT_EQ(inner.starts, 1);
    EXPECT_LE(inner.reads, static_cast<int>(k.rows.size()));
    EXPECT_EQ(sqxstjrows(sqtchild(sq, 0)), inner.reads);
  }
}

TEST_F(SqxSubq, UnknownActionsAreReported) {
  Feed inner;
  sql_node_t *sq = subq(SQLP_SQ_VALUE, feed(&inner), false);
  lines.clear();
  EXPECT_EQ(sqxsubq(77, sq, 5), 5);
  EXPECT_TRUE(saw("sub-query was called with the unknown action 77"));
  sql_node_t *s2 = nullptr;
  sql_node_t *suba = quantified(SQLP_SQ_ANY, feed(&inner), &s2);
  EXPECT_EQ(sqxsuba(78, suba, 6), 6);
  EXPECT_TRUE(saw("comparison was called with the unknown action 78"));
}

}  // namespace
