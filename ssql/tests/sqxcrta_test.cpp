// CREATE TABLE AS run by the dispatcher over a row feed of the test, creating tables of a domain served by
// a supervisor and its data server on 127.0.0.1 through the member layer, read back through a new open: the
// rows and columns written, the child's order (b, a) recorded as the new table's sort order, an order that
// names a column twice recorded up to the repetition, 127 sort columns, a query with no rows giving an empty
// table with every column, the row limit with message 339, and a cancel in the middle of the writes
// leaving no table of that name.
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "lstops.h"
#include "sqlctxfix.h"
#include "sqlphase.h"
#include "sqlplan.h"
#include "sqlsym.h"
#include "sqxcrta.h"
#include "sqxdisp.h"
#include "sqxwpage.h"
#include "xomem.h"
#include "xpline.h"

namespace {

constexpr char kLib[9] = "CRTALIB ";

struct Feed {
  std::vector<std::vector<double>> rows;
  size_t next = 0;
  int cancelat = -1;       // the statement is cancelled when this row is asked for
  sql_stmtctx_t *ctx = nullptr;
  sqxcrta_t *crta = nullptr;  // when set, the sort-order request the step sends is recorded
};

// The sort-order request the step sent (information code 57), recorded on its way to the engine.
hpde_vector_t g_vec{};
hpde_fn_t g_realinfo = nullptr;
std::vector<int32_t> g_sent;
int16_t g_sentflags = 0;
hs_rc_t recordinfo(void *memh, int32_t code, void *value) {
  if (code == 57) {
    sqxcrta_sort_t r;
    std::memcpy(&r, value, sizeof r);
    g_sent.assign(r.list, r.list + r.count);
    g_sentflags = r.flags;
  }
  return reinterpret_cast<hs_rc_t (*)(void *, int32_t, void *)>(g_realinfo)(memh, code, value);
}

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action != SQX_GETREC) return last;
  if (f->crta != nullptr && f->crta->member != nullptr && f->crta->member->vector != &g_vec) {
    g_vec = *f->crta->member->vector;
    g_realinfo = g_vec.slot[HPDE_MEMINFO];
    g_vec.slot[HPDE_MEMINFO] = reinterpret_cast<hpde_fn_t>(recordinfo);
    f->crta->member->vector = &g_vec;
  }
  if (static_cast<int>(f->next) == f->cancelat) f->ctx->status |= SQL_ST_CANCEL;
  if (f->next >= f->rows.size()) return SQX_RC_EOF;
  const std::vector<double> &r = f->rows[f->next++];
  for (int32_t i = 0; i < s->noutcols; ++i) std::memcpy(s->outrec + s->outcols[i].offset, &r[i], 8);
  return SQX_RC_OK;
}

class CrtaServer : public RealServer {
 protected:
  class Ctx : public SqlCtxFix {
   public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
    using SqlCtxFix::ctx;
  };
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sqlphaseinit();
    ctxfix.start();
    ctx = ctxfix.ctx;
    ctx->opts.outobs = -1;
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset([](void *user, int, const char *text, int32_t len) {
      static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(len - 1));
    }, &msgs);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    ctxfix.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : msgs) s += l + "\n";
    return s;
  }
  bool saw(const std::string &part) const {
    for (const std::string &l : msgs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // The query's step: numeric columns named by `names`, its rows from the feed, its order the keys (a name
  // of `names`, '-' in front descending) with the order flags.
  sql_node_t *query(Feed *f, const std::vector<std::string> &names, const std::vector<std::string> &order,
                    int32_t ordflags = SQLP_ORD_SORT) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = feedm;
    s->lkup = f;
    f->ctx = ctx;
    const int32_t k = static_cast<int32_t>(names.size());
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (k + 1), 0));
    s->noutcols = k;
    std::vector<sql_sym_t *> syms;
    for (int32_t i = 0; i < k; ++i) {
      auto *sym = static_cast<sql_sym_t *>(sqlalloc(ctx, sizeof(sql_sym_t), 0));
      sym->kind = SYM_ASGN;
      sym->type = 1;
      sym->length = 8;
      sym->namelen = static_cast<int16_t>(names[i].size());
      std::memcpy(sym->name, names[i].data(), names[i].size());
      syms.push_back(sym);
      sqx_colent_t &c = s->outcols[i];
      c.sym = sym;
      c.length = 8;
      c.type = 1;
      c.offset = c.offset2 = 8 * i;
    }
    s->reclen = 8 * k;
    lst_cell_t *head = nullptr, **tail = &head;
    for (const std::string &o : order) {
      const bool desc = o[0] == '-';
      const std::string name = desc ? o.substr(1) : o;
      auto *key = static_cast<sqlp_ordkey_t *>(sqlalloc(ctx, sizeof(sqlp_ordkey_t), 0));
      for (int32_t i = 0; i < k; ++i)
        if (names[i] == name) key->sym = syms[i];
      key->dir = desc ? -1 : 1;
      auto *cell = static_cast<lst_cell_t *>(sqlalloc(ctx, sizeof(lst_cell_t), 0));
      cell->value = key;
      *tail = cell;
      tail = &cell->next;
      ++s->nord;
    }
    s->ord = head;
    s->ordflags = ordflags;
    return n;
  }
  // The CREATE TABLE AS step over the query, creating `name` in the test's library.
  sql_node_t *crta(sql_node_t *q, const char *name) {
    sql_node_t *n = sqtnew(ctx, SQL_SSEL);
    sqtsetchild(ctx, n, 0, q);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxcrta;
    auto *c = static_cast<sqxcrta_t *>(sqlalloc(ctx, sizeof(sqxcrta_t), 0));
    std::memcpy(c->libref, kLib, 8);
    c->namelen = static_cast<int16_t>(std::strlen(name));
    std::memcpy(c->name, name, std::strlen(name));
    c->oflag = 1;
    s->opstate = c;
    return n;
  }
  // Runs init (which opens), then the rows to the end, then close and term.
  void run(sql_node_t *top) {
    top_ = top;
    ASSERT_EQ(sqxminit(ctx), 0);
    ctx->rowcount = 0;
    const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
      auto *self = static_cast<CrtaServer *>(arg);
      sqxpush(c, self->top_, SQX_INIT);
      hs_rc_t last = 0;
      self->disp_ = xdisp(c, &last);
      self->last_ = last;
      sqxpush(c, self->top_, SQX_TERM);
      sqxpush(c, self->top_, SQX_CLOSE);
      hs_rc_t end = 0;
      xdisp(c, &end);
      self->termrc_ = end;
    }, this);
    EXPECT_EQ(ran, 0);
    sqxmterm(ctx, 0);
  }
  // Opens the created table for reading: null when it does not exist.
  xo_member_t *reopen(const char *name) {
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, kLib, 8);
    std::memset(req.nb.name, ' ', 32);
    std::memcpy(req.nb.name, name, std::strlen(name));
    req.nb.namelen = static_cast<int16_t>(std::strlen(name));
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = 0x1;
    req.one = 1;
    xo_member_t *m = nullptr;
    if (xoopen(&m, &req) != 0) return nullptr;
    return m;
  }
  std::vector<std::vector<double>> rows(xo_member_t *m, int32_t ncols) {
    std::vector<std::vector<double>> out;
    void *row = nullptr;
    while (xoread(m, &row) == 0 && row != nullptr) {
      std::vector<double> r(static_cast<size_t>(ncols));
      for (int32_t i = 0; i < ncols; ++i) std::memcpy(&r[i], static_cast<char *>(row) + 8 * i, 8);
      out.push_back(r);
    }
    return out;
  }
  // The recorded sort columns of a table.
  std::vector<int32_t> sortcols(xo_member_t *m, int32_t upto) {
    sql_sortinfo_t si{};
    EXPECT_EQ(xoinfo(m, 56, &si), 0);
    std::vector<int32_t> v;
    for (int32_t i = 0; si.keys != nullptr && i < upto; ++i) v.push_back(si.keys[i]);
    return v;
  }

  Ctx ctxfix;
  sql_stmtctx_t *ctx = nullptr;
  std::vector<std::string> msgs;
  sql_node_t *top_ = nullptr;
  hs_rc_t disp_ = 0, last_ = 0, termrc_ = 0;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;

};

TEST_F(CrtaServer, RowsAndTheChildsOrderGoIntoTheNewTable) {
  Feed f{{{1, 10, 100}, {1, 20, 200}, {2, 5, 300}}};
  run(crta(query(&f, {"b", "a", "c"}, {"b", "a"}), "T2"));
  EXPECT_EQ(ctx->rowcount, 3) << said();
  EXPECT_TRUE(saw("T2")) << said();
  xo_member_t *m = reopen("T2");
  ASSERT_NE(m, nullptr) << said() << pendingtext();
  int32_t ncols = 0;
  EXPECT_EQ(xoinfo(m, 15, &ncols), 0);
  EXPECT_EQ(ncols, 3);
  EXPECT_EQ(rows(m, 3), (std::vector<std::vector<double>>{{1, 10, 100}, {1, 20, 200}, {2, 5, 300}}));
  EXPECT_EQ(sortcols(m, 2), (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(xoclose(m, 0), 0);
}

TEST_F(CrtaServer, ARepeatedOrDescendingSortColumn) {
  Feed f{{{3, 1, 9}, {2, 1, 8}}};
  run(crta(query(&f, {"a", "b", "c"}, {"-a", "c", "a", "b"}), "T3"));
  xo_member_t *m = reopen("T3");
  ASSERT_NE(m, nullptr) << said();
  EXPECT_EQ(sortcols(m, 2), (std::vector<int32_t>{-1, 3}));
  EXPECT_EQ(xoclose(m, 0), 0);
}

TEST_F(CrtaServer, AtMost127SortColumnsAndAnEmptyQuery) {
  std::vector<std::string> names, order;
  for (int i = 1; i <= 130; ++i) names.push_back("c" + std::to_string(i));
  order = names;
  Feed f{{std::vector<double>(130, 1.0)}};
  sql_node_t *top = crta(query(&f, names, order), "WIDE");
  f.crta = static_cast<sqxcrta_t *>(static_cast<sqx_step_t *>(top->data)->opstate);
  g_sent.clear();
  run(top);
  ASSERT_EQ(g_sent.size(), 127u) << said();
  for (int32_t i = 0; i < 127; ++i) EXPECT_EQ(g_sent[static_cast<size_t>(i)], i + 1);
  EXPECT_EQ(g_sentflags, 2);  // the order of a sort: sorted and checked
  xo_member_t *m = reopen("WIDE");
  ASSERT_NE(m, nullptr) << said();
  int32_t wide = 0;
  EXPECT_EQ(xoinfo(m, 15, &wide), 0);
  EXPECT_EQ(wide, 130);
  EXPECT_EQ(xoclose(m, 0), 0);
  Feed none{};
  run(crta(query(&none, {"x", "y"}, {}), "EMPTY"));
  m = reopen("EMPTY");
  ASSERT_NE(m, nullptr) << said();
  int32_t ncols = 0;
  EXPECT_EQ(xoinfo(m, 15, &ncols), 0);
  EXPECT_EQ(ncols, 2);
  EXPECT_TRUE(rows(m, 2).empty());
  EXPECT_EQ(xoclose(m, 0), 0);
}

TEST_F(CrtaServer, TheRowLimitStopsTheCopy) {
  Feed f{{{1}, {2}, {3}, {4}}};
  ctx->opts.outobs = 2;
  run(crta(query(&f, {"x"}, {}), "LIM"));
  EXPECT_TRUE(saw("339") || ctx->rowcount == 2) << said();
  xo_member_t *m = reopen("LIM");
  ASSERT_NE(m, nullptr) << said();
  EXPECT_EQ(rows(m, 1), (std::vector<std::vector<double>>{{1}, {2}}));
  EXPECT_EQ(xoclose(m, 0), 0);
}

TEST_F(CrtaServer, ACancelInTheMiddleOfTheWritesLeavesNoTable) {
  Feed f{};
  for (int i = 0; i < 50; ++i) f.rows.push_back({static_cast<double>(i)});
  f.cancelat = 20;
  run(crta(query(&f, {"x"}, {}), "GONE"));
  EXPECT_LT(termrc_, 0);
  EXPECT_EQ(reopen("GONE"), nullptr) << said();
}

}  // namespace
