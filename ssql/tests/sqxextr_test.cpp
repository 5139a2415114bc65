// The small operators run by the dispatcher under a collecting step of the test: the pass-through extract
// over a test module's fetch (a column selected twice, reopn before and after the first fetch, a failing
// fetch ending the statement with no row, the truncation warning counted and reported at close, INOBS),
// the row replication over table sources of known row counts (never read), a read source and an input,
// the spooling step replaying what it read on rewind across several work pages, and the stub slot.
#include <cstring>
#include <string>
#include <vector>

#include "hpdesql.h"
#include "sqlexec.h"
#include "sqlsym.h"
#include "sqxdisp.h"
#include "sqxextr.h"
#include "sqxjtre.h"
#include "sqxreps.h"
#include "sqxstj.h"
#include "sqxworkfix.h"

namespace {

// A feed of numbers, one a getrec; reopn starts again.
struct Feed {
  std::vector<double> rows;
  size_t next = 0;
  int reads = 0;
  int reopens = 0;
};
hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_REOPN) {
    f->next = 0;
    ++f->reopens;
  }
  if (action != SQX_GETREC) return last;
  if (f->next >= f->rows.size()) return SQX_RC_EOF;
  std::memcpy(s->outrec, &f->rows[f->next++], 8);
  ++f->reads;
  return SQX_RC_OK;
}

// The collecting step: asks its input for rows until the end (or `limit` rows, then rewinds its input
// when asked) and keeps the first number of each.
struct Collect {
  sql_node_t *input = nullptr;
  std::vector<double> got;
  size_t rewindat = 0;  // rows after which the input is rewound once (0 never)
  bool rewound = false;
};
hs_rc_t collectm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *c = static_cast<Collect *>(s->lkup);
  if (action == SQX_GETREC) {
    sqxpush(s->stepctx, node, -SQX_GETREC);
    sqxpush(s->stepctx, c->input, SQX_GETREC);
    return 0;
  }
  if (action != -SQX_GETREC || last != SQX_RC_OK) return last;
  double d = 0;
  std::memcpy(&d, static_cast<sqx_step_t *>(c->input->data)->outrec, 8);
  c->got.push_back(d);
  sqxpush(s->stepctx, node, SQX_GETREC);
  if (!c->rewound && c->rewindat != 0 && c->got.size() == c->rewindat) {
    c->rewound = true;
    sqxpush(s->stepctx, c->input, SQX_REWIND);
  }
  return 0;
}

// The test module's statement: rows of (a number, a 4-character text, a number) delivered into the
// described columns' places, an answer to give at a row, and the truncation flag to raise there.
struct PtStmt {
  sqp_table_t *table = nullptr;
  std::vector<std::vector<std::string>> rows;
  size_t next = 0;
  size_t failat = SIZE_MAX;
  hs_rc_t failrc = 0;
  size_t truncat = SIZE_MAX;
  int fetches = 0;
};
hs_rc_t ptfetch(void *stmt) {
  auto *p = static_cast<PtStmt *>(stmt);
  ++p->fetches;
  if (p->next == p->failat) return p->failrc;
  if (p->next >= p->rows.size()) return 65537;
  const std::vector<std::string> &r = p->rows[p->next];
  hpde_sqlcol_t *cols = sqptcols(p->table);
  for (int32_t i = 0; i < p->table->ncols; ++i) {
    if (cols[i].type == 1) {
      const double d = std::stod(r[static_cast<size_t>(i)]);
      std::memcpy(cols[i].dest, &d, 8);
    } else {
      std::string t = r[static_cast<size_t>(i)];
      t.resize(static_cast<size_t>(cols[i].length), ' ');
      std::memcpy(cols[i].dest, t.data(), t.size());
    }
  }
  const bool cut = p->next == p->truncat;
  if (cut) cols[1].truncated = 1;
  ++p->next;
  return cut ? SQX_PT_TRUNC : 0;
}

class SqxSmallOps : public SqxWorkFix {
 protected:
  sql_node_t *feed(Feed *f) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = feedm;
    s->lkup = f;
    s->stepctx = ctx;
    s->reclen = 8;
    return n;
  }
  // A table source whose table's row count is known: its rows are counted, never read.
  sql_node_t *knownsource(Feed *f, int64_t nobs) {
    sql_node_t *n = feed(f);
    auto *ref = static_cast<sql_tabref_t *>(sqlalloc(ctx, sizeof(sql_tabref_t), 0));
    ref->nobs = nobs;
    sql_node_t *t = sqtnew(ctx, SQL_TABL);
    t->tabl.tabref = ref;
    sqtsetchild(ctx, n, 1, t);
    return n;
  }
  // Runs the collecting step over the input to its end; the dispatcher's answer.
  hs_rc_t collect(Collect *c, sql_node_t *input) {
    c->input = input;
    sql_node_t *n = sqtnew(ctx, SQL_FIL);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = collectm;
    s->lkup = c;
    s->stepctx = ctx;
    EXPECT_EQ(sqxminit(ctx), 0);
    sqxpush(ctx, n, SQX_GETREC);
    sqxpush(ctx, input, SQX_OPEN);
    sqxpush(ctx, input, SQX_INIT);
    hs_rc_t lastrc = 0;
    const hs_rc_t rc = xdisp(ctx, &lastrc);
    last_ = lastrc;
    return rc;
  }
  sql_node_t *reps(sql_node_t *input, std::initializer_list<sql_node_t *> sources, int64_t flags = 0) {
    sql_node_t *n = sqtnew(ctx, SQL_REPS);
    if (input != nullptr) sqtsetchild(ctx, n, 1, input);
    sql_node_t *from = sqtnew(ctx, SQL_FROM);
    for (sql_node_t *src : sources) sqtsetchild(ctx, from, -1, src);
    sqtsetchild(ctx, n, 3, from);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxreps;
    s->stepctx = ctx;
    s->flags = flags;
    s->reclen = 8;
    s->outrec = static_cast<char *>(sqlalloc(ctx, 8, 0));
    // The row is the input's number, moved by the step's one column.
    if (input != nullptr) {
      s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
      s->outcols[0].length = 8;
      s->outcols[0].type = 1;
      s->outcols[0].source = 1;
      s->noutcols = 1;
    }
    return n;
  }
  sql_node_t *stj(sql_node_t *input) {
    sql_node_t *n = sqtnew(ctx, SQL_STJ);
    sqtsetchild(ctx, n, 1, input);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxstj;
    s->stepctx = ctx;
    s->reclen = 8;
    return n;
  }
  hs_rc_t last_ = 0;
};

TEST_F(SqxSmallOps, ReplicationCountsKnownSourcesWithoutReadingThem) {
  struct Case {
    int64_t a, b;     // known row counts of the two table sources
    int64_t flags;
    size_t rows;
  };
  for (const Case k : {Case{3, 4, 0, 12}, Case{3, 4, 0x200, 1}, Case{3, 0, 0, 0}, Case{1, 1, 0, 1}}) {
    Feed fa, fb;
    fa.rows = {1, 2, 3};
    fb.rows = {1, 2, 3, 4};
    sql_node_t *r = reps(nullptr, {knownsource(&fa, k.a), knownsource(&fb, k.b)}, k.flags);
    Collect c;
    EXPECT_EQ(collect(&c, r), SQX_DISP_EMPTY) << last_;
    EXPECT_EQ(c.got.size(), k.rows) << k.a << "x" << k.b << " " << k.flags;
    EXPECT_EQ(fa.reads + fb.reads, 0);
  }
}

TEST_F(SqxSmallOps, ReplicationReadsOtherSourcesAndRepeatsEveryInputRow) {
  // A known 3-row table times a read source of 2 rows: 6 copies of each of the input's 2 rows.
  Feed in, known, read;
  in.rows = {10, 20};
  known.rows = {0, 0, 0};
  read.rows = {7, 8};
  sql_node_t *r = reps(feed(&in), {knownsource(&known, 3), feed(&read)});
  Collect c;
  EXPECT_EQ(collect(&c, r), SQX_DISP_EMPTY) << last_;
  std::vector<double> want(6, 10);
  want.insert(want.end(), 6, 20);
  EXPECT_EQ(c.got, want);
  EXPECT_EQ(sqxrepstotal(r), 6);
  EXPECT_EQ(known.reads, 0);
  EXPECT_EQ(read.reads, 2);
  // With flag 0x200 the read source is asked for one row only, and every input row comes once.
  Feed in2, read2;
  in2.rows = {1, 2, 3};
  read2.rows = {5, 6, 7};
  sql_node_t *r2 = reps(feed(&in2), {feed(&read2)}, 0x200);
  Collect c2;
  EXPECT_EQ(collect(&c2, r2), SQX_DISP_EMPTY);
  EXPECT_EQ(c2.got, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(read2.reads, 1);
  // An empty read source: no row at all, and the input is not read.
  Feed in3, empty;
  in3.rows = {1};
  sql_node_t *r3 = reps(feed(&in3), {feed(&empty)});
  Collect c3;
  EXPECT_EQ(collect(&c3, r3), SQX_DISP_EMPTY);
  EXPECT_TRUE(c3.got.empty());
  EXPECT_EQ(in3.reads, 0);
}

TEST_F(SqxSmallOps, ReplicationRefusesAWhere) {
  Feed known;
  sql_node_t *r = reps(nullptr, {knownsource(&known, 2)});
  sqtsetchild(ctx, r, 2, sqtnew(ctx, SQL_LITN));
  Collect c;
  lines.clear();
  EXPECT_EQ(collect(&c, r), SQX_DISP_STOPPED);
  EXPECT_EQ(last_, SQX_RC_BUG);
  EXPECT_TRUE(saw("cannot be tested by a WHERE clause"));
}

TEST_F(SqxSmallOps, SpoolingReplaysOnRewindThenReadsOn) {
  Feed f;
  f.rows = {1, 2, 3, 4, 5};
  sql_node_t *s = stj(feed(&f));
  Collect c;
  c.rewindat = 2;
  EXPECT_EQ(collect(&c, s), SQX_DISP_EMPTY) << last_;
  EXPECT_EQ(c.got, (std::vector<double>{1, 2, 1, 2, 3, 4, 5}));
  EXPECT_EQ(f.reads, 5);
  EXPECT_EQ(sqxstjrows(s), 5);
}

TEST_F(SqxSmallOps, SpoolingReplaysRowsOfManyPages) {
  // Far more rows than three in-memory pages hold: the pages go to the dump file and come back.
  Feed f;
  for (int i = 0; i < 60000; ++i) f.rows.push_back(i * 0.5);
  sql_node_t *s = stj(feed(&f));
  Collect c;
  c.rewindat = 59000;
  EXPECT_EQ(collect(&c, s), SQX_DISP_EMPTY) << last_;
  std::vector<double> want(f.rows.begin(), f.rows.begin() + 59000);
  want.insert(want.end(), f.rows.begin(), f.rows.end());
  EXPECT_EQ(c.got.size(), want.size());
  EXPECT_TRUE(c.got == want);
  EXPECT_EQ(f.reads, 60000);
  EXPECT_GT(sqxmdsize(ctx), 0);
}

TEST_F(SqxSmallOps, SpoolingReopenedReadsItsInputAgain) {
  Feed f;
  f.rows = {1, 2, 3};
  sql_node_t *s = stj(feed(&f));
  Collect c;
  EXPECT_EQ(collect(&c, s), SQX_DISP_EMPTY);
  sqxpush(ctx, s, SQX_REOPN);
  ASSERT_EQ(xdisp(ctx, nullptr), SQX_DISP_EMPTY);
  EXPECT_EQ(f.reopens, 1);
  EXPECT_EQ(sqxstjrows(s), 0);
  // An unknown action is reported.
  lines.clear();
  EXPECT_EQ(sqxstj(77, s, 4), 4);
  EXPECT_TRUE(saw("spooling step was called with the unknown action 77"));
}

class SqxExtr : public SqxSmallOps {
 protected:
  // A pass-through table of three columns A (number), B (4 characters), C (number) over the statement,
  // and an extract node selecting A at 0, B at 8, A again at 16 and C not at all.
  sql_node_t *extract(PtStmt *p) {
    static_assert(sizeof(hpde_sqlcol_t) == 464, "descriptor");
    auto *t = static_cast<sqp_table_t *>(sqlalloc(ctx, sizeof(sqp_table_t) + 3 * sizeof(hpde_sqlcol_t), 0));
    std::memcpy(t->tag, "SQPTABLE", 8);
    module_.ops.fetch = reinterpret_cast<hpde_fn_t>(ptfetch);
    t->module = &module_;
    t->stmt = p;
    t->ncols = 3;
    hpde_sqlcol_t *cols = sqptcols(t);
    const char *names[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
      cols[i].type = i == 1 ? 2 : 1;
      cols[i].length = i == 1 ? 4 : 8;
      cols[i].namelen = 1;
      cols[i].name[0] = names[i][0];
    }
    p->table = t;
    sql_node_t *n = sqtnew(ctx, SQL_EXTR);
    sql_node_t *leaf = sqtnew(ctx, SQL_EXTL);
    leaf->extl.table = t;
    std::memcpy(leaf->extl.tabname, "FAR", 3);
    leaf->extl.tabnamelen = 3;
    sqtsetchild(ctx, n, 0, sqtnew(ctx, SQL_OBJ));
    sqtsetchild(ctx, n, 1, leaf);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxextr;
    s->stepctx = ctx;
    const int32_t colno[3] = {1, 2, 1};
    const int64_t at[3] = {0, 8, 16};
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 4, 0));
    for (int i = 0; i < 3; ++i) {
      auto *pc = static_cast<sql_ptcol_t *>(sqlalloc(ctx, sizeof(sql_ptcol_t), 0));
      pc->colno = colno[i];
      auto *sym = static_cast<sql_sym_t *>(sqlalloc(ctx, sizeof(sql_sym_t), 0));
      sym->kind = SYM_PTCOL;
      sym->pt.col = pc;
      s->outcols[i].sym = sym;
      s->outcols[i].offset = at[i];
      s->outcols[i].length = static_cast<int16_t>(colno[i] == 2 ? 4 : 8);
      s->outcols[i].type = static_cast<int16_t>(colno[i] == 2 ? 2 : 1);
    }
    s->noutcols = 3;
    s->reclen = 24;
    s->outrec = static_cast<char *>(sqlalloc(ctx, 24, 0));
    return n;
  }
  // Every row the extract delivers: (first A, B, second A).
  std::vector<std::string> rows(sql_node_t *n, hs_rc_t *end) {
    std::vector<std::string> out;
    sqx_step_t *s = static_cast<sqx_step_t *>(n->data);
    hs_rc_t rc;
    while ((rc = sqxextr(SQX_GETREC, n, 0)) == SQX_RC_OK) {
      double a1, a2;
      std::memcpy(&a1, s->outrec, 8);
      std::memcpy(&a2, s->outrec + 16, 8);
      out.push_back(std::to_string(static_cast<int>(a1)) + "|" + std::string(s->outrec + 8, 4) + "|" +
                    std::to_string(static_cast<int>(a2)));
    }
    *end = rc;
    return out;
  }
  sqp_module_t module_{};
};

TEST_F(SqxExtr, AColumnSelectedTwiceFillsBothPlaces) {
  PtStmt p;
  p.rows = {{"1", "ab", "100"}, {"2", "wxyz", "200"}, {"3", "", "300"}};
  sql_node_t *n = extract(&p);
  ASSERT_EQ(sqxextr(SQX_INIT, n, 0), 0);
  ASSERT_EQ(sqxextr(SQX_OPEN, n, 0), 0);
  // Reopened before its first fetch: nothing happens.
  EXPECT_EQ(sqxextr(SQX_REOPN, n, 0), 0);
  hs_rc_t end = 0;
  EXPECT_EQ(rows(n, &end), (std::vector<std::string>{"1|ab  |1", "2|wxyz|2", "3|    |3"}));
  EXPECT_EQ(end, SQX_RC_EOF);
  EXPECT_EQ(sqxextrrows(n), 3);
  // The end stays the end without asking the module again.
  const int fetches = p.fetches;
  EXPECT_EQ(sqxextr(SQX_GETREC, n, 0), SQX_RC_EOF);
  EXPECT_EQ(p.fetches, fetches);
  // Unselected C went to the scratch buffer, not into the record.
  lines.clear();
  EXPECT_EQ(sqxextr(SQX_REOPN, n, 0), SQX_RC_BUG);
  EXPECT_TRUE(saw("sqxextr cant reopen after fetch"));
  EXPECT_EQ(sqxextr(55, n, 0), SQX_RC_BUG);
  EXPECT_TRUE(saw("sqxextr: unrecognized action 55."));
}

TEST_F(SqxExtr, AFailingFetchEndsTheStatementWithNoRow) {
  PtStmt p;
  p.rows = {{"1", "a", "1"}, {"2", "b", "2"}, {"3", "c", "3"}};
  p.failat = 1;
  p.failrc = hs_rc(0x80010005);
  sql_node_t *n = extract(&p);
  Collect c;
  EXPECT_EQ(collect(&c, n), SQX_DISP_STOPPED);
  EXPECT_EQ(last_, SQX_RC_FAIL);
  EXPECT_EQ(c.got, (std::vector<double>{1}));
  EXPECT_EQ(ctx->lastrc, hs_rc(0x80010005));
  EXPECT_EQ(sqxextrrows(n), 1);
}

TEST_F(SqxExtr, TheTruncationWarningDeliversTheRowAndIsCounted) {
  PtStmt p;
  p.rows = {{"1", "a", "1"}, {"2", "b", "2"}, {"3", "c", "3"}};
  p.truncat = 1;
  sql_node_t *n = extract(&p);
  Collect c;
  EXPECT_EQ(collect(&c, n), SQX_DISP_EMPTY) << last_;
  EXPECT_EQ(c.got, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(sqptcols(p.table)[1].truncount, 1);
  lines.clear();
  EXPECT_EQ(sqxextr(SQX_CLOSE, n, 0), 0);
  EXPECT_TRUE(saw("Values of column B were cut to the column's length in 1 rows."));
}

TEST_F(SqxExtr, InobsEndsTheRowsWithANote) {
  PtStmt p;
  p.rows = {{"1", "a", "1"}, {"2", "b", "2"}, {"3", "c", "3"}};
  sql_node_t *n = extract(&p);
  ctx->opts.inobs = 2;
  Collect c;
  lines.clear();
  EXPECT_EQ(collect(&c, n), SQX_DISP_EMPTY);
  ctx->opts.inobs = -1;
  EXPECT_EQ(c.got, (std::vector<double>{1, 2}));
  EXPECT_TRUE(saw("INOBS=2 reached: no more rows are read from FAR."));
  EXPECT_EQ(p.fetches, 2);
}

TEST_F(SqxExtr, AWhereIsRefusedAndTheStubSaysSo) {
  PtStmt p;
  sql_node_t *n = extract(&p);
  sqtsetchild(ctx, n, 2, sqtnew(ctx, SQL_LITN));
  lines.clear();
  EXPECT_EQ(sqxextr(SQX_INIT, n, 0), SQX_RC_BUG);
  EXPECT_TRUE(saw("sqxextr can do no where stuff"));
  EXPECT_EQ(sqxjtre(SQX_GETREC, n, 0), SQX_RC_BUG);
  EXPECT_TRUE(saw("ERROR: sqxjtre is a stub."));
}

}  // namespace
