// Name resolution over a real library: tables A(x, y), B(y, z) and C(x, z, w) of a domain served by a
// supervisor and its data server on 127.0.0.1 (the fixture of realserver.h), opened by the resolver through
// the member layer and the storage engine module (lib/vorneng.so). Stars expand to the members' columns and
// names bind to them through the scope chain, UPDATE SET lists are checked against the member's columns, the
// row statistics come from the open members, and a member that is not there leaves the row-count indicator -1.
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "../../ssql/tests/sqlwhtree.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlaggr.h"
#include "sqlasgn.h"
#include "sqldfrpull.h"
#include "sqlsfr.h"
#include "sqlsubq.h"
#include "sqltagn.h"
#include "sqltran.h"
#include "sqltype.h"
#include "xomrow.h"
#include "xowhere.h"

namespace {

constexpr char kLib[9] = "REALLIB ";

// The statement context, parser and message lines of the semantic suites, set up inside this suite's tests
// (the fixture runs its set-up and tear-down as parts of ours).
class SemParts : public SqlSemFix {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using SqlSemFix::ctx;
  using SqlSemFix::lines;
  using SqlSemFix::nameof;
  using SqlSemFix::parse;
  using SqlSemFix::print;
  using SqlSemFix::saw;
};

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string chars(const char *s, size_t n) {
  std::string v(n, ' ');
  std::memcpy(v.data(), s, std::min(n, std::strlen(s)));
  return v;
}

class SqlRslvReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    const std::string d2 = *dir_ + "/d2";
    std::vector<da_namestr_t> a(2), b(2), c(3);
    dasample::column(a[0], "x", DA_VT_NUM, 0, 8, 1);
    dasample::column(a[1], "y", DA_VT_CHAR, 8, 4, 2);
    dasample::column(b[0], "y", DA_VT_CHAR, 0, 4, 1);
    dasample::column(b[1], "z", DA_VT_NUM, 4, 8, 2);
    dasample::column(c[0], "x", DA_VT_NUM, 0, 8, 1);
    dasample::column(c[1], "z", DA_VT_NUM, 8, 8, 2);
    dasample::column(c[2], "w", DA_VT_CHAR, 16, 8, 3);
    std::vector<std::string> rows;
    for (int i = 1; i <= 3; ++i) rows.push_back(num8(i) + chars(i == 2 ? "two" : "odd", 4));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(d2, "A", a, rows));
    rows.clear();
    for (int i = 1; i <= 5; ++i) rows.push_back(chars("odd", 4) + num8(10 * i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(d2, "B", b, rows));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(d2, "C", c, {}));
    rows.clear();
    for (int i = 1; i <= 4; ++i) rows.push_back(num8(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(d2, "D", {a[0]}, rows, "alice", 1024));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    ctx = sem.ctx;
  }
  void TearDown() override {
    done();
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }

  // The members the last statement opened are closed and the context made ready for the next statement.
  void done() {
    sqlclose(ctx, 0);
    sqlctxreset(ctx);
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
  }
  // Parses and resolves a statement (the one before it closed first), the parsed tree first given to `edit`
  // when there is one; the tree.
  sql_node_t *resolved(const std::string &text, void (*edit)(sql_stmtctx_t *, sql_node_t *) = nullptr) {
    done();
    sql_node_t *tree = sem.parse(text.c_str());
    if (tree == nullptr) return nullptr;
    if (edit != nullptr) edit(ctx, tree);
    ctx->stmt = tree;
    ctx->failkind = 0;
    sem.lines.clear();
    sqlrslv(ctx);
    return tree;
  }
  static sql_node_t *query(sql_node_t *tree) {
    while (tree != nullptr && !(tree->code >= SQL_STLO && tree->code <= SQL_STHI)) tree = sqtchild(tree, 0);
    return tree;
  }
  // The column names of a list's items, each with the member it comes from ("x:A").
  static std::vector<std::string> columns(const sql_node_t *list) {
    std::vector<std::string> out;
    for (int32_t i = 0; list != nullptr && i < list->nkids; ++i) {
      const sql_node_t *n = sqtchild(list, i);
      std::string s = SemParts::nameof(n);
      if (n != nullptr && n->code == SQL_SYM && sqlsymof(n)->kind == SYM_VAR)
        s += ":" + std::string(sqlsymof(n)->var.tabref->name, static_cast<size_t>(sqlsymof(n)->var.tabref->namelen));
      out.push_back(s);
    }
    return out;
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }

  SemParts sem;
  sql_stmtctx_t *ctx = nullptr;
};

// Stars expand to the members' columns in the FROM list's order, each a column symbol of its table (column
// number, type and length from the member); a qualified star by alias and by member name.
TEST_F(SqlRslvReal, StarsExpandToTheMembersColumnsInTableOrder) {
  sql_node_t *t = resolved("select * from reallib.a, reallib.b;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  const sql_node_t *obj = sqtchild(query(t), 0);
  EXPECT_EQ(columns(obj), (std::vector<std::string>{"x:A", "y:A", "y:B", "z:B"}));
  const struct {
    int32_t ordinal, tabbit;
    int16_t type, length;
  } want[] = {{1, 1, 1, 8}, {2, 1, 2, 4}, {1, 2, 2, 4}, {2, 2, 1, 8}};
  for (int32_t i = 0; i < 4; ++i) {
    const sql_sym_t *sym = sqlsymof(sqtchild(obj, i));
    EXPECT_EQ(sym->kind, SYM_VAR) << i;
    EXPECT_EQ(sym->ordinal, want[i].ordinal) << i;
    EXPECT_EQ(sym->tabbit, want[i].tabbit) << i;
    EXPECT_EQ(sym->type, want[i].type) << i;
    EXPECT_EQ(sym->length, want[i].length) << i;
  }
  EXPECT_EQ(sem.print(query(t)),
            "                    /SYM(V:A.x,1)\n"
            "          /OBJ-----\n"
            "         |         |-SYM(V:A.y,2)\n"
            "         |         |-SYM(V:B.y,1)\n"
            "         |          \\SYM(V:B.z,2)\n"
            "-SLCT----\n"
            "         |          /*NULL*\n"
            "          \\JOIN----\n"
            "                   |          /TABL[REALLIB].A opt=''\n"
            "                    \\FROM----\n"
            "                              \\TABL[REALLIB].B opt=''\n");

  t = resolved("select b.*, a.x from reallib.a a, reallib.b b;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  EXPECT_EQ(columns(sqtchild(query(t), 0)), (std::vector<std::string>{"y:B", "z:B", "x:A"}));
  t = resolved("select c.*, 1 from reallib.c;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  EXPECT_EQ(columns(sqtchild(query(t), 0)), (std::vector<std::string>{"x:C", "z:C", "w:C", "?"}));
}

// Names bind to the columns of the members through the scope chain: qualified and plain names, a name two
// tables hold (253, indicator -2), an unknown one, inner joins over members flattened into one FROM list, and
// a correlated sub-query whose outer references are flagged while its own names win.
TEST_F(SqlRslvReal, NamesBindToMemberColumnsThroughTheScopeChain) {
  sql_node_t *t = resolved("select x, z from reallib.a, reallib.b where a.y = b.y;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  EXPECT_EQ(columns(sqtchild(query(t), 0)), (std::vector<std::string>{"x:A", "z:B"}));
  EXPECT_EQ(columns(sqtchild(query(t), 2)), (std::vector<std::string>{"y:A", "y:B"}));

  t = resolved("select y from reallib.a, reallib.b;");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(sem.saw("The column y is ambiguous.")) << said();
  EXPECT_EQ(sqtchild(sqtchild(query(t), 0), 0)->code, SQL_WNAM);
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, SQL_ST_ERROR);
  EXPECT_EQ(ctx->failkind, -2);

  t = resolved("select q from reallib.a;");
  ASSERT_NE(t, nullptr);
  EXPECT_NE(sqtchild(sqtchild(query(t), 0), 0)->code, SQL_SYM);
  EXPECT_EQ(ctx->failkind, 0);  // left for the later phases to report

  t = resolved("select a.x from reallib.a join reallib.b on a.y = b.y join reallib.c on b.z = c.z;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  const sql_node_t *join = sqtchild(query(t), 1);
  ASSERT_EQ(join->code, SQL_JOIN);
  const sql_node_t *from = sqtchild(join, 1);
  ASSERT_EQ(from->code, SQL_FROM);
  ASSERT_EQ(from->nkids, 3);
  for (int32_t i = 0; i < 3; ++i) {
    const auto *ref = static_cast<const sql_tabref_t *>(sqtchild(from, i)->tabl.tabref);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(std::string(ref->name, 1), std::string(1, static_cast<char>('A' + i)));
    EXPECT_EQ(ref->tabno, i + 1);
    EXPECT_EQ(ref->tabbit, 1 << i);
    EXPECT_NE(ref->member, nullptr);
  }
  // The outer join's own condition first, the inner join's ANDed after it.
  EXPECT_EQ(sem.print(sqtchild(join, 2)),
            "                    /SYM(V:B.z,2)\n"
            "          /CEQ-----\n"
            "         |          \\SYM(V:C.z,2)\n"
            "-LAND----\n"
            "         |          /SYM(V:A.y,2)\n"
            "          \\CEQ-----\n"
            "                    \\SYM(V:B.y,1)\n");

  // The inner query's own y is B's (no ambiguity with the outer A.y); a.y and x are the outer level's.
  t = resolved(
      "select x from reallib.a where exists "
      "(select z from reallib.b where b.y = a.y and z > x and y = 'odd');");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  const sql_node_t *inner = sqtchild(sqtchild(query(t), 2), 0);
  const sql_node_t *cond = sqtchild(inner, 2);
  ASSERT_EQ(cond->code, SQL_LAND);
  ASSERT_EQ(cond->nkids, 3);
  const struct {
    int32_t op, side;
    const char *col;
    bool outer;
  } refs[] = {{0, 0, "y:B", false}, {0, 1, "y:A", true}, {1, 0, "z:B", false},
              {1, 1, "x:A", true},  {2, 0, "y:B", false}};
  for (const auto &r : refs) {
    const sql_node_t *n = sqtchild(sqtchild(cond, r.op), r.side);
    sql_node_t *list = sqtnew(ctx, SQL_CLST);
    sqtsetchild(ctx, list, 0, const_cast<sql_node_t *>(n));
    EXPECT_EQ(columns(list), std::vector<std::string>{r.col}) << r.op << " " << r.side;
    EXPECT_EQ((n->symb.ref & SQL_SYMREF_OUTER) != 0, r.outer) << r.col;
  }
}

// The SET list of an UPDATE against the member's columns: a column set twice (257), the column numbers and
// type-lengths on the name nodes, items without a value given the missing value (numeric) or one blank
// (character), and the row identifier at the list's first slot; a DELETE's row identifier ends its list.
TEST_F(SqlRslvReal, UpdateSetListsAreCheckedAgainstTheMembersColumns) {
  sql_node_t *t = resolved("update reallib.c set z = 1, x = 2, Z = 3;");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(sem.saw("The column Z is set more than once.")) << said();
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, SQL_ST_ERROR);

  // A column the member lacks is reported by the lookup and sets the error bit.
  t = resolved("update reallib.c set q = 1;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status & SQL_ST_ERROR, SQL_ST_ERROR);
  EXPECT_TRUE(sem.saw("q" + std::string(32, ' ') + "REALLIB.C.DATA")) << said();

  // No production leaves an item without its value; such items are made from parsed ones.
  t = resolved("update reallib.c set w = 'q', x = 1, z = 2;", [](sql_stmtctx_t *c, sql_node_t *tree) {
    sql_node_t *list = sqtchild(sqtchild(tree, 0), 0);
    for (int32_t i : {1, 2}) {
      sql_node_t *v = sqtchild(sqtchild(list, i), 1);
      sqtfreetree(c, &v);
      sqtsetchild(c, sqtchild(list, i), 1, nullptr);
    }
  });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  const sql_node_t *list = sqtchild(sqtchild(t, 0), 0);
  ASSERT_EQ(list->nkids, 4);
  const sql_node_t *rid = sqtchild(list, 0);
  ASSERT_EQ(rid->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(rid)->kind, SYM_RID);
  EXPECT_EQ(std::string(sqlsymof(rid)->var.tabref->name, 1), "C");
  const struct {
    int32_t colno;
    int16_t vtype;
  } want[] = {{3, 8}, {1, -8}, {2, -8}};
  for (int32_t i = 1; i <= 3; ++i) {
    const sql_node_t *col = sqtchild(sqtchild(list, i), 0);
    EXPECT_EQ(col->name.seqno, want[i - 1].colno) << i;
    EXPECT_EQ(col->vtype, want[i - 1].vtype) << i;
  }
  const sql_node_t *blank = sqtchild(sqtchild(list, 1), 1), *missing = sqtchild(sqtchild(list, 2), 1);
  ASSERT_NE(blank, nullptr);
  ASSERT_EQ(blank->code, SQL_LITC);
  EXPECT_EQ(std::string(blank->litc.text, static_cast<size_t>(blank->litc.length)), " ");
  ASSERT_NE(missing, nullptr);
  ASSERT_EQ(missing->code, SQL_LITN);
  EXPECT_TRUE(hsismiss(missing->litn.value));
  const double dot = hsmissval('.');
  EXPECT_EQ(std::memcmp(&missing->litn.value, &dot, 8), 0);
  EXPECT_EQ(sqlsymof(rid)->var.tabref->openmode, 0x4008);  // the target is opened for update

  t = resolved("delete from reallib.a where x = 1;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  const sql_node_t *dlist = sqtchild(sqtchild(t, 0), 0);
  ASSERT_GT(dlist->nkids, 0);
  const sql_node_t *last = sqtchild(dlist, dlist->nkids - 1);
  ASSERT_EQ(last->code, SQL_SYM);
  EXPECT_EQ(sqlsymof(last)->kind, SYM_RID);
}

// The row statistics of every open member, read for planning: row counts from the member (no row deleted,
// so the maximum equals the count), the row-identifier length, and the three trace lines under "rslv_nobs".
TEST_F(SqlRslvReal, RowStatisticsComeFromTheOpenMembers) {
  std::strcpy(ctx->opts.traceopts, "rslv_nobs");
  sql_node_t *t = resolved("select * from reallib.a, reallib.b, reallib.c;");
  ctx->opts.traceopts[0] = '\0';
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  const int64_t counts[] = {3, 5, 0};
  int32_t i = 0;
  for (const sql_tabref_t *r = ctx->opentabs; r != nullptr; r = r->next, ++i) {
    ASSERT_LT(i, 3);
    EXPECT_EQ(r->nobs, counts[i]) << i;
    EXPECT_EQ(r->maxobs, counts[i]) << i;
    EXPECT_GT(r->ridlen, 0) << i;
  }
  EXPECT_EQ(i, 3);
  EXPECT_TRUE(sem.saw("NOBS: REALLIB.A nobs,nlobs,ndel 3, 3, 0")) << said();
  EXPECT_TRUE(sem.saw("NOBS: REALLIB.B maxobs,nobs     5, 5")) << said();
  EXPECT_TRUE(sem.saw("NOBS: REALLIB.C obs,fobs,wh     0, 1, 0")) << said();
}

// A table with a row deleted through the member layer: the statistics count the rows left (the engine
// reports no deleted rows apart, so the maximum is that count too).
TEST_F(SqlRslvReal, RowStatisticsCountTheRowsLeftAfterADelete) {
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, kLib, 8);
  std::memset(req.nb.name, ' ', 32);
  req.nb.name[0] = 'D';
  req.nb.namelen = 1;
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = 0x4008;
  req.one = 1;
  xo_member_t *m = nullptr;
  ASSERT_EQ(xoopen(&m, &req), 0) << all() << pendingtext();
  void *row = nullptr;
  ASSERT_EQ(xoread(m, &row), 0);
  ASSERT_EQ(xoread(m, &row), 0);
  ASSERT_EQ(xodelete(m), 0) << pendingtext();
  ASSERT_EQ(xoclose(m, 0), 0);

  std::strcpy(ctx->opts.traceopts, "rslv_nobs");
  sql_node_t *t = resolved("select * from reallib.d;");
  ctx->opts.traceopts[0] = '\0';
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->status, 0) << said();
  ASSERT_NE(ctx->opentabs, nullptr);
  EXPECT_EQ(ctx->opentabs->nobs, 3);
  EXPECT_EQ(ctx->opentabs->maxobs, 3);
  EXPECT_TRUE(sem.saw("NOBS: REALLIB.D nobs,nlobs,ndel 3, 3, 0")) << said();
}

// A member that is not there stops resolution with bits 0x42 and leaves the row-count indicator -1 (also
// after another table opened); unresolved names leave -2.
TEST_F(SqlRslvReal, AMissingMemberLeavesTheRowCountIndicatorMinusOne) {
  for (const char *sql : {"select * from reallib.nope;", "select * from reallib.a, reallib.nope;"}) {
    SCOPED_TRACE(sql);
    sql_node_t *t = resolved(sql);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ctx->status & 0x42, 0x42);
    EXPECT_EQ(ctx->failkind, -1);
    EXPECT_TRUE(sem.saw("The member does not exist")) << said();
  }
  sql_node_t *t = resolved("select y from reallib.a, reallib.b;");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ctx->failkind, -2);
}

// The prepare phases after resolution over a real member, through the WHERE pull-down: WHERE x >= 2 AND
// y = 'odd' over A is a FULL pull-down into A's table source, and the source's condition handed to the member
// (engine operation 48) makes the server filter the rows: of x = 1, 2, 3 with y odd, two, odd only x = 3.
TEST_F(SqlRslvReal, AFullPullDownIsAClauseTheServerFilters) {
  sql_node_t *t = resolved("select x, y from reallib.a where x >= 2 and y = 'odd';");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ctx->status, 0) << said();
  sqltran(ctx, t, 0, 0);
  sqltagn(ctx, 0);
  sqlasgn(ctx);
  sqltype(ctx);
  sqltagn(ctx, SQL_TAG_UNRESOLVED);
  sqlaggr(ctx);
  sqlsubq(ctx);
  sqltagn(ctx, SQL_TAG_DROPLISTS | SQL_TAG_OUTER | SQL_TAG_PRE);
  ctx->opts.optflags |= SQL_OPT_PDWC;
  sqlsfr(ctx);
  ctx->opts.optflags &= ~SQL_OPT_PDWC;
  ASSERT_EQ(ctx->status, 0) << said();
  EXPECT_TRUE(sem.saw("FULL Pulldown of FIL where clause to table=A")) << said();
  sql_node_t *fil = query(t);
  ASSERT_EQ(fil->code, SQL_FIL) << sem.print(t);
  EXPECT_EQ(sqtchild(fil, 2), nullptr) << sem.print(t);
  sql_node_t *src = sqtchild(fil, 1);
  ASSERT_EQ(src->code, SQL_SRC);
  sql_node_t *cond = sqtchild(src, 2);
  ASSERT_NE(cond, nullptr);
  auto *ref = static_cast<sql_tabref_t *>(sqtchild(src, 1)->tabl.tabref);
  ASSERT_NE(ref, nullptr);
  ASSERT_NE(ref->member, nullptr);
  whtest::Tree where(sqlwh::tree(cond));
  ASSERT_EQ(xowhere(ref->member, where.root), 0) << pendingtext();
  std::vector<double> xs;
  void *row = nullptr;
  hs_rc_t rc;
  while ((rc = xoread(ref->member, &row)) == 0) {
    double x = 0;
    std::memcpy(&x, row, 8);
    xs.push_back(x);
    EXPECT_EQ(std::string(static_cast<const char *>(row) + 8, 4), "odd ");
  }
  EXPECT_EQ(rc, 65537);
  EXPECT_EQ(xs, std::vector<double>{3});
  ref->member->where = nullptr;  // the clause is this test's
}

}  // namespace
