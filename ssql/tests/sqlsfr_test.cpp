// The WHERE pull-down over statements taken through the prepare phases in pipeline order: golden trees of
// condition placement (joins, outer joins, DICTIONARY and table sources), ORDER BY and GROUP BY positions,
// folded sorts and filters, and the pull-down into table sources; and the requests the table's engine gets
// (the stub engine, which logs them): the ordered read of a sort over one table, a WHERE clause it is handed,
// with and without NOPULLDOWN.
#include <fstream>
#include <sstream>

#include "sqldfrpull.h"
#include "sqlplansup.h"
#include "sqlprepfix.h"
#include "sqlwhtree.h"
#include "stubroot.h"
#include "xhlsess.h"
#include "xomem.h"
#include "xowhere.h"

namespace {

struct golden_case {
  bool local;
  std::string text;
  std::string want;
};

// A golden file: "> statement" lines, each followed by its outcome up to an empty line; "tables scratch" and
// "tables dictionary" choose the tables of the statements after them; '#' lines are comments.
std::vector<golden_case> readgolden(const std::string &path) {
  std::ifstream in(path);
  std::vector<golden_case> cases;
  std::string line;
  bool local = false;
  golden_case *cur = nullptr;
  while (std::getline(in, line)) {
    if (line.rfind("> ", 0) == 0) {
      cases.push_back({local, line.substr(2), ""});
      cur = &cases.back();
    } else if (line == "tables scratch" || line == "tables dictionary") {
      local = line == "tables scratch";
      cur = nullptr;
    } else if (line.empty() || line[0] == '#') {
      cur = nullptr;
    } else if (cur != nullptr) {
      cur->want += line + "\n";
    }
  }
  return cases;
}

class SqlSfr : public SqlPrepFix {
 protected:
  // The outcome of a statement: the messages it gave, its status and its tree after the pull-down.
  std::string outcome(const golden_case &c) {
    sql_node_t *t = pulled(c.text, c.local);
    if (t == nullptr) return "no tree\n";
    std::string out;
    for (std::string l : lines) {
      while (!l.empty() && l.back() == ' ') l.pop_back();
      if (!l.empty()) out += "msg " + l + "\n";
    }
    out += "status " + std::to_string(ctx->status) + "\n";
    return out + print(t);
  }
  // The query below the statement node.
  sql_node_t *top(sql_node_t *t) { return sqtchild(t, 0); }
  // Nodes of a code in the tree, in pre-order.
  std::vector<sql_node_t *> find(sql_node_t *t, int16_t code) {
    std::vector<sql_node_t *> out;
    sqt_walk_t w{ctx, t, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (n->code == code) out.push_back(n);
    return out;
  }
};

class SqlSfrGolden : public SqlSfr, public testing::WithParamInterface<const char *> {};

TEST_P(SqlSfrGolden, EveryStatementGivesItsTree) {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  const std::string path = std::string(src) + "/ssql/tests/sqlsfr/" + GetParam() + ".txt";
  const std::vector<golden_case> cases = readgolden(path);
  ASSERT_FALSE(cases.empty()) << path;
  // SQLSFR_REGEN=1 writes the outcomes back into the file, for review before they are committed.
  const bool regen = std::getenv("SQLSFR_REGEN") != nullptr;
  std::ostringstream out;
  bool local = false;
  for (const auto &c : cases) {
    if (c.local != local) out << (c.local ? "tables scratch" : "tables dictionary") << "\n\n";
    local = c.local;
    const std::string got = outcome(c);
    if (!regen) {
      EXPECT_EQ(got, c.want) << c.text;
    }
    out << "> " << c.text << "\n" << got << "\n";
  }
  if (regen) {
    std::ifstream in(path);
    std::string head, line;
    while (std::getline(in, line) && line.rfind("#", 0) == 0) head += line + "\n";
    std::ofstream(path) << head << "\n" << out.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Groups, SqlSfrGolden, testing::Values("placement", "outerjoin", "positions", "pulldown"));

// Conditions on columns of one table reach that table's source with NAME leaves of the stored WHERE form:
// the column's name, number, length and row offset, and the table's reference.
TEST_F(SqlSfr, PushedColumnsAreNameLeavesOfTheTable) {
  sql_node_t *t = pulled("select x, y from A where x = 1 and y > 'b';", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  const auto names = find(t, SQL_NAME);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->name.object, &a.ref);
  EXPECT_EQ(text(names[0]->name.name, names[0]->name.namelen), "x");
  EXPECT_EQ(names[0]->name.seqno, 1);
  EXPECT_EQ(names[0]->name.collen, 8);
  EXPECT_EQ(names[0]->name.colval, 0);
  EXPECT_EQ(names[0]->vtype, -8);
  EXPECT_EQ(names[1]->name.seqno, 2);
  EXPECT_EQ(names[1]->name.collen, 4);
  EXPECT_EQ(names[1]->name.colval, a.desc[1].offset);
  EXPECT_EQ(names[1]->tabset, 1);
}

// Below the null-supplying side of a left join only comparisons that a row of missing values cannot pass
// are copied into the table source (the filter keeps them all): =, >, and > of a missing value; never <>, <,
// <=, = of a missing value, >= of blanks, or an IN list.
TEST_F(SqlSfr, OnlySafeComparisonsAreCopiedBelowTheNullSupplyingSide) {
  struct Case {
    const char *where;
    int16_t copied;  // the code of the comparison the source gets, 0 none
  } cases[] = {
      {"B.z = 'q'", SQL_CEQ},  {"B.z > 'q'", SQL_CGT},  {"B.z ^= 'q'", 0},          {"B.z < 'q'", 0},
      {"B.z <= 'q'", 0},       {"B.z >= ' '", 0},       {"B.z in ('p', 'q')", 0},  {"B.y = 'a'", SQL_CEQ},
  };
  for (const Case &c : cases) {
    const std::string q = std::string("select A.x from A left join B on A.y = B.y where ") + c.where + ";";
    sql_node_t *t = pulled(q, true);
    ASSERT_NE(t, nullptr) << q;
    ASSERT_EQ(ctx->status, 0) << q << all();
    sql_node_t *bsrc = nullptr;
    for (sql_node_t *s : find(t, SQL_SRC)) {
      if (s->tabset == 2) bsrc = s;
    }
    ASSERT_NE(bsrc, nullptr) << q;
    const sql_node_t *cond = sqtchild(bsrc, 2);
    EXPECT_EQ(cond != nullptr ? cond->code : 0, c.copied) << q << print(t);
    // The condition stays above the join.
    EXPECT_EQ(top(t)->code, SQL_FIL) << q;
    EXPECT_NE(sqtchild(top(t), 2), nullptr) << q;
  }
  // Numeric missing values: = . is refused, > . is copied.
  for (const auto &[where, copied] : {std::pair<const char *, int16_t>{"A.x = .", 0}, {"A.x > .", SQL_CGT}}) {
    const std::string q = std::string("select B.y from B left join A on A.y = B.y where ") + where + ";";
    sql_node_t *t = pulled(q, true);
    ASSERT_NE(t, nullptr) << q;
    sql_node_t *asrc = nullptr;
    for (sql_node_t *s : find(t, SQL_SRC)) {
      if (s->tabset == 1) asrc = s;
    }
    ASSERT_NE(asrc, nullptr) << q;
    const sql_node_t *cond = sqtchild(asrc, 2);
    EXPECT_EQ(cond != nullptr ? cond->code : 0, copied) << q << print(t);
  }
}

// A function call that reaches a table source (a condition a join gives one of its entries) gets its
// argument descriptor, with a value buffer for each argument, and a FUNC leaf carrying the descriptor.
TEST_F(SqlSfr, FunctionCallsInASourceGetArgumentBuffers) {
  sql_node_t *t = pulled("select A.x from A, B where upcase(A.y) = 'B' and A.y = B.y;", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  const auto funcs = find(t, SQL_FUNC);
  ASSERT_EQ(funcs.size(), 1u);
  auto *d = static_cast<sql_argspec_t *>(funcs[0]->func.argdesc);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->nargs, 1);
  EXPECT_EQ(d->arg(1)->kind, 2);
  auto *buf = static_cast<unsigned char *>(d->arg(1)->value);
  ASSERT_NE(buf, nullptr);
  int16_t len = 0;
  std::memcpy(&len, buf, 2);
  EXPECT_EQ(len, 4);
  unsigned char *textp = nullptr;
  std::memcpy(&textp, buf + 8, sizeof textp);
  EXPECT_EQ(textp, buf + 16);
}

// A FULL pull-down leaves the filter no condition: its early calculations, which the condition needed first,
// join its select calculations, each before the first entry that reads its result.
TEST_F(SqlSfr, FullPullDownMovesEarlyCalculationsBeforeTheirReaders) {
  ctx->opts.optflags2 |= SQL_OPT2_NOPULLDOWN;
  sql_node_t *t = pulled("select x + 1 as v, y from A where x = 1;", true);
  ctx->opts.optflags2 &= ~SQL_OPT2_NOPULLDOWN;
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  sql_node_t *fil = top(t);
  ASSERT_EQ(fil->code, SQL_FIL) << print(t);
  ASSERT_NE(sqtchild(fil, 2), nullptr);
  sql_node_t *calc = sqtchild(fil, 6);
  ASSERT_NE(calc, nullptr) << print(t);
  ASSERT_EQ(calc->nkids, 1);
  // The pair of v as an early calculation, and a select calculation that reads v.
  sql_node_t *pair = sqtchild(calc, 0);
  sql_node_t *early = sqtnew(ctx, SQL_ERLY);
  sqtsetchild(ctx, early, 0, pair);
  sqtsetchild(ctx, fil, 5, early);
  sql_node_t *reader = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, reader, 0, sqtdup(ctx, sqtchild(sqtchild(fil, 0), 1)));
  sqtsetchild(ctx, reader, 1, sqtdup(ctx, sqtchild(pair, 0)));
  sql_node_t *other = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, other, 0, sqtdup(ctx, sqtchild(sqtchild(fil, 0), 1)));
  sqtsetchild(ctx, other, 1, sqtdup(ctx, sqtchild(sqtchild(fil, 0), 1)));
  calc->nkids = 0;
  sqtsetchild(ctx, calc, 0, other);
  sqtsetchild(ctx, calc, 1, reader);
  sqldfrpull(ctx);
  EXPECT_EQ(sqtchild(fil, 2), nullptr) << print(t);
  EXPECT_EQ(sqtchild(fil, 5), nullptr);
  ASSERT_EQ(calc->nkids, 3);
  EXPECT_EQ(sqtchild(calc, 0), other);
  EXPECT_EQ(sqtchild(calc, 1), pair);
  EXPECT_EQ(sqtchild(calc, 2), reader);
}

// The trace switches: "_DFR" heads every block with messages 130 and 141; "_PDWC" names each pull-down and
// prints the trees around it; the trace words do the same.
TEST_F(SqlSfr, TracesOfBlocksAndPullDowns) {
  const char *q = "select x, y from A where x = 1 and y > 'b';";
  ctx->opts.optflags |= SQL_OPT_DFR | SQL_OPT_PDWC;
  sql_node_t *t = aggregated(q, nullptr, true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  lines.clear();
  sqlsfr(ctx);
  EXPECT_TRUE(sawmsg(130)) << all();
  EXPECT_TRUE(sawmsg(141)) << all();
  EXPECT_TRUE(saw("Tree before WHERE pulldown")) << all();
  EXPECT_TRUE(saw("FULL Pulldown of FIL where clause to table=A")) << all();
  EXPECT_TRUE(saw("Tree after WHERE pulldown")) << all();
  ctx->opts.optflags &= ~(SQL_OPT_DFR | SQL_OPT_PDWC);
  std::strcpy(ctx->opts.traceopts, "dfrpdwc$");
  t = aggregated("select x from A where x = 1 and upcase(y) = 'B';", nullptr, true);
  ASSERT_NE(t, nullptr);
  lines.clear();
  sqlsfr(ctx);
  EXPECT_TRUE(saw("COPY Pulldown of FIL where clause to table=A")) << all();
  EXPECT_FALSE(sawmsg(130)) << all();
  ctx->opts.traceopts[0] = '\0';
  // Untraced: no line at all.
  t = aggregated(q, nullptr, true);
  lines.clear();
  sqlsfr(ctx);
  EXPECT_TRUE(lines.empty()) << all();
}

// The table's engine: the stub engine module, loaded from a scratch root, serves member ALPHA of library
// SCRATCH; table A of the statements reads through it, so the order, WHERE-mode and WHERE requests of the
// pull-down reach the stub, which logs them.
class SqlSfrEngine : public SqlSfr {
 protected:
  void SetUp() override {
    SqlSfr::SetUp();
    setenv("VORNROOT", stubroot::root().c_str(), 1);
    xh_engent_t *e = nullptr;
    ASSERT_EQ(xhloadeng("VORNENG ", &e), 0);
    eng_ = stubroot::state("vorneng");
    ASSERT_NE(eng_, nullptr);
    eng_->order_result = -1;
    stub_member &m = eng_->members[0];
    m.used = 1;
    std::memset(m.name, ' ', 32);
    std::memcpy(m.name, "ALPHA", 5);
    std::memcpy(m.type, "DATA    ", 8);
    m.nrows = 3;
    m.reclen = 16;
    ASSERT_EQ(xhlassign("SCRATCH ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
    xo_openreq_t r{};
    std::memset(r.nb.libref, ' ', 8);
    std::memcpy(r.nb.libref, "SCRATCH", 7);
    std::memset(r.nb.name, ' ', 32);
    std::memcpy(r.nb.name, "ALPHA", 5);
    r.nb.namelen = 5;
    std::memcpy(r.nb.type, "DATA    ", 8);
    r.flags = 0x1;
    r.one = 1;
    ASSERT_EQ(xoopen(&member_, &r), 0);
    a.ref.member = member_;
  }
  void TearDown() override {
    a.ref.member = &a.m;
    if (member_ != nullptr) {
      member_->where = nullptr;  // the clause a test handed over is its own
      EXPECT_EQ(xoclose(member_, 0), 0);
    }
    EXPECT_EQ(xhldasgn("SCRATCH "), 0);
    SqlSfr::TearDown();
  }
  stub_state *eng_ = nullptr;
  xo_member_t *member_ = nullptr;
};

// ORDER BY x DESC, y over one table whose engine takes the order: the engine is asked for mode 2 with the
// keys -1 and +2 (the column numbers), the sort is gone, the source carries the ordered-read flag and the
// table reference records the keys; an engine that answers 0 in the result word gets WHERE mode 1.
TEST_F(SqlSfrEngine, OrderedReadReplacesTheSort) {
  eng_->order_result = 0;
  sql_node_t *t = pulled("select x, y from A order by x desc, y;", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  EXPECT_EQ(eng_->orders, 1);
  EXPECT_EQ(eng_->order_mode, 2);
  ASSERT_EQ(eng_->order_n, 2);
  EXPECT_EQ(eng_->order_keys[0], -1);
  EXPECT_EQ(eng_->order_keys[1], 2);
  EXPECT_EQ(eng_->whmodes, 1);
  EXPECT_EQ(eng_->last_whmode, 1);
  sql_node_t *q = top(t);
  EXPECT_EQ(q->code, SQL_SRC);
  EXPECT_EQ(q->lflags & SQL_LF_ORDERED, SQL_LF_ORDERED);
  EXPECT_TRUE(find(t, SQL_SORT).empty());
  // The sort's select list stays as the query's output.
  ASSERT_NE(sqtchild(q, 0), nullptr);
  EXPECT_EQ(sqtchild(q, 0)->nkids, 2);
  ASSERT_NE(a.ref.sortinfo, nullptr);
  ASSERT_EQ(a.ref.sortinfo->nkeys, 2);
  EXPECT_EQ(a.ref.sortinfo->keys[0], -1);
  EXPECT_EQ(a.ref.sortinfo->keys[1], 2);
  EXPECT_EQ(a.ref.flags & (SQL_TREF_ORDERED | SQL_TREF_ORDKIND8), SQL_TREF_ORDERED | SQL_TREF_ORDKIND8);
}

// An engine that keeps the key count in the result word gets no WHERE-mode request; one that refuses the
// order leaves the sort; a sort by an expression never asks the engine.
TEST_F(SqlSfrEngine, RefusedOrderKeepsTheSort) {
  sql_node_t *t = pulled("select x, y from A order by y;", true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(eng_->orders, 1);
  EXPECT_EQ(eng_->whmodes, 0);
  EXPECT_EQ(top(t)->code, SQL_SRC);
  a.ref.sortinfo = nullptr;
  a.ref.flags = 0;
  eng_->order_status = hs_rc(0x8001000B);
  t = pulled("select x, y from A order by x;", true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(eng_->orders, 2);
  EXPECT_EQ(top(t)->code, SQL_SORT);
  EXPECT_EQ(a.ref.sortinfo, nullptr);
  EXPECT_EQ(a.ref.flags, 0);
  eng_->order_status = 0;
  t = pulled("select x + 1 as v from A order by v;", true);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(eng_->orders, 2) << print(t);
}

// WHERE x = 1 AND y > 'b' over one table: a FULL pull-down, the filter loses its condition; the source's
// condition is the WHERE clause the engine gets.
// x = 1 AND a function of y: a COPY of x = 1, the filter keeps both conjuncts. NOPULLDOWN: the filter keeps
// its condition, the source gets none, and the ordered read still happens.
TEST_F(SqlSfrEngine, FullAndCopyPullDownsAndNoPullDown) {
  sql_node_t *t = pulled("select x, y from A where x = 1 and y > 'b';", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  auto srcs = find(t, SQL_SRC);
  ASSERT_EQ(srcs.size(), 1u);
  sql_node_t *cond = sqtchild(srcs[0], 2);
  ASSERT_NE(cond, nullptr) << print(t);
  EXPECT_EQ(cond->code, SQL_LAND);
  for (sql_node_t *f : find(t, SQL_FIL)) {
    EXPECT_EQ(sqtchild(f, 2), nullptr) << print(t);
  }
  whtest::Tree where(sqlwh::tree(cond));
  EXPECT_EQ(xowhere(a.ref.member, where.root), XO_RC_HOSTWHERE);
  EXPECT_EQ(eng_->wheres, 1);
  EXPECT_EQ(eng_->last_where, where.root);
  EXPECT_EQ(where->kind, WH_LAND);

  t = pulled("select x from A where x = 1 and upcase(y) = 'B';", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  srcs = find(t, SQL_SRC);
  ASSERT_EQ(srcs.size(), 1u);
  cond = sqtchild(srcs[0], 2);
  ASSERT_NE(cond, nullptr) << print(t);
  EXPECT_EQ(cond->code, SQL_CEQ);
  EXPECT_EQ(sqtchild(cond, 0)->code, SQL_NAME);
  const auto fils = find(t, SQL_FIL);
  ASSERT_EQ(fils.size(), 1u);
  ASSERT_NE(sqtchild(fils[0], 2), nullptr);
  EXPECT_EQ(sqtchild(fils[0], 2)->code, SQL_LAND);
  EXPECT_EQ(sqtchild(fils[0], 2)->nkids, 2);

  ctx->opts.optflags2 |= SQL_OPT2_NOPULLDOWN;
  t = pulled("select x, y from A where x = 1 and y > 'b';", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  srcs = find(t, SQL_SRC);
  ASSERT_EQ(srcs.size(), 1u);
  EXPECT_EQ(sqtchild(srcs[0], 2), nullptr) << print(t);
  ASSERT_EQ(find(t, SQL_FIL).size(), 1u);
  EXPECT_NE(sqtchild(find(t, SQL_FIL)[0], 2), nullptr);
  eng_->order_result = 0;
  t = pulled("select x, y from A order by x desc;", true);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << all();
  EXPECT_EQ(top(t)->code, SQL_SRC) << print(t);
  EXPECT_EQ(top(t)->lflags & SQL_LF_ORDERED, SQL_LF_ORDERED);
  EXPECT_EQ(eng_->orders, 1);
  EXPECT_EQ(eng_->order_keys[0], -1);
}

}  // namespace
