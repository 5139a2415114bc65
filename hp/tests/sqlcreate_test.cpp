// CREATE TABLE and CREATE INDEX from SQL text against a domain served by a supervisor and its data server on
// 127.0.0.1: the session of the statement interface runs each statement; the new table's columns are read
// back through a query's column descriptions, its rows through the query.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlparse.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqpcrea.h"
#include "sqtnode.h"
#include "xomem.h"
#include "xomrow.h"
#include "xvcol.h"
#include "xxvft.h"

namespace {

constexpr char kLib[9] = "CRTLIB  ";

// A described column: "name type length format" (the format's name, width and decimals).
std::string column(const sql_rescol_t &c) {
  std::string f(c.format, static_cast<size_t>(c.formatlen > 0 ? c.formatlen : 0));
  if (c.formatw > 0) f += std::to_string(c.formatw) + "." + (c.formatd > 0 ? std::to_string(c.formatd) : "");
  std::string s = std::string(c.name, static_cast<size_t>(c.namelen)) + " " + (c.type == 1 ? "num" : "char") + " " +
                  std::to_string(c.length);
  if (!f.empty()) s += " " + f;
  return s;
}

class SqlCreate : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 8, 2);
    std::vector<std::string> rows;
    for (int i = 1; i <= 6; ++i) {
      const double k = i;
      std::string s(8, ' ');
      s[0] = static_cast<char>('a' + (i - 1) % 3);
      rows.push_back(std::string(reinterpret_cast<const char *>(&k), 8) + s);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows, "alice", 64));
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // The columns of a table as its query describes them; empty when the table cannot be read.
  std::vector<std::string> columns(const std::string &table) {
    std::vector<std::string> out;
    const std::string text = "select * from crtlib." + table + ";";
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    if (sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n) != 0 || c == nullptr) return out;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    for (const sql_rescol_t &d : cols) out.push_back(column(d));
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  // The stored lengths of a table's columns, read from the member itself.
  std::vector<int32_t> lengths(const std::string &table) {
    std::vector<int32_t> out;
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, kLib, 8);
    std::memset(req.nb.name, ' ', sizeof req.nb.name);
    std::memcpy(req.nb.name, table.data(), table.size());
    req.nb.namelen = static_cast<int16_t>(table.size());
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = 1;
    req.one = 1;
    xo_member_t *m = nullptr;
    if (xoopen(&m, &req) != 0 || m == nullptr) return out;
    int32_t n = 0;
    EXPECT_EQ(xonvar(m, &n), 0);
    for (int32_t i = 1; i <= n; ++i) {
      void *d = nullptr;
      EXPECT_EQ(xvname(m, i, &d), 0);
      if (d != nullptr) out.push_back(static_cast<const xv_var_t *>(d)->length);
    }
    EXPECT_EQ(xoclose(m, 0), 0);
    return out;
  }
  // The first column's numbers of a query, in order.
  std::vector<int> numbers(const std::string &text) {
    std::vector<int> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> bufs;
    for (sql_rescol_t &d : cols) {
      bufs.emplace_back(static_cast<size_t>(d.length > 8 ? d.length : 8));
      d.value = bufs.back().data();
    }
    while (sqlfetch(c, nullptr) == 0) {
      double v = 0;
      std::memcpy(&v, bufs[0].data(), 8);
      out.push_back(static_cast<int>(v));
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// Numeric, character and date columns; the lengths, formats and the date's default format as described.
TEST_F(SqlCreate, TableOfColumnDefinitions) {
  ASSERT_EQ(exec("create table crtlib.n1 (a num, b char(20), c char, d date, e num format=8.2);"), 0) << said();
  EXPECT_EQ(columns("n1"), (std::vector<std::string>{"a num 8", "b char 20", "c char 8", "d num 8 DATE",
                                                     "e num 8 8.2"}));
  // The new table takes rows and gives them back.
  EXPECT_EQ(exec("insert into crtlib.n1 (a, b) values (7, 'x') values (8, 'y');"), 0) << said();
  EXPECT_EQ(numbers("select a from crtlib.n1 order by a;"), (std::vector<int>{7, 8}));
}

// A column named twice: the second definition changes the first; a type it contradicts fails the statement
// and makes no table. A format of the other kind is a warning and is not used.
TEST_F(SqlCreate, ColumnNamedTwiceAndFormatsOfTheOtherKind) {
  ASSERT_EQ(exec("create table crtlib.n2 (a char(4), b num, a char(10));"), 0) << said();
  EXPECT_EQ(columns("n2"), (std::vector<std::string>{"a char 10", "b num 8"}));

  EXPECT_NE(exec("create table crtlib.n3 (a char(4), a num);"), 0);
  EXPECT_NE(said().find("cannot be made a numeric column"), std::string::npos) << said();
  EXPECT_TRUE(columns("n3").empty());

  EXPECT_EQ(exec("create table crtlib.n4 (a char(4) format=8.2, b num format=$8.);"), 0) << said();
  EXPECT_NE(said().find("its numeric format is not used"), std::string::npos) << said();
  EXPECT_NE(said().find("its character format is not used"), std::string::npos) << said();
  EXPECT_EQ(columns("n4"), (std::vector<std::string>{"a char 4", "b num 8"}));
}

// SHORTNUM keeps the length a numeric type names; without it every number is 8 bytes.
TEST_F(SqlCreate, ShortNumbers) {
  ASSERT_EQ(exec("create table crtlib.s1 (a num(4), b num(3));"), 0) << said();
  EXPECT_EQ(columns("s1"), (std::vector<std::string>{"a num 8", "b num 8"}));
  ASSERT_EQ(exec("reset shortnum;"), 0) << said();
  ASSERT_NE(sess.mem->opts.optflags2 & 0x4000, 0) << std::hex << sess.mem->opts.optflags2;
  ASSERT_EQ(exec("create table crtlib.s2 (a num(4), b num);"), 0) << said();
  EXPECT_EQ(lengths("s2"), (std::vector<int32_t>{4, 8}));
  EXPECT_EQ(lengths("s1"), (std::vector<int32_t>{8, 8}));
}

// LIKE copies the columns of a table; CREATE TABLE AS lands the query's rows.
TEST_F(SqlCreate, LikeAndCreateTableAs) {
  ASSERT_EQ(exec("create table crtlib.l1 like crtlib.t;"), 0) << said();
  EXPECT_EQ(columns("l1"), (std::vector<std::string>{"K num 8", "S char 8"}));
  EXPECT_TRUE(numbers("select k from crtlib.l1;").empty());

  ASSERT_EQ(exec("create table crtlib.a1 as select k, s from crtlib.t where k > 3;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 3) << said();
  EXPECT_EQ(numbers("select k from crtlib.a1 order by k;"), (std::vector<int>{4, 5, 6}));

  EXPECT_NE(exec("create table crtlib.l2 like crtlib.nosuch;"), 0);
  EXPECT_TRUE(columns("l2").empty());
}

// Statement trees the grammar cannot write, made here from parsed ones: a table constraint (handed to the
// constraint operation, which refuses it: the statement fails with 0x8001000B and no table is left), a LIKE
// list merged with column definitions, and CREATE TABLE AS with a further item (message 165).
class SqlCreateTree : public SqlCreate {
 protected:
  // The statement's tree, parsed into the session's context.
  sql_node_t *parse(const std::string &text) {
    int32_t present = 0;
    hs_rc_t rc = 0;
    sqlparsetxt(ctx, text.c_str(), &present, &rc, nullptr);
    EXPECT_EQ(rc, 0) << said();
    return ctx->parsetree;
  }
  void SetUp() override {
    SqlCreate::SetUp();
    if (HasFatalFailure()) return;
    // A statement context as the statement entry makes one: its options, pools and live mark, so that the
    // statement's end frees what the parse and the test make in it.
    ctx = sqlsessctx(&sess);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(sqlctxinit(ctx), 0);
    ctx->opts = sess.mem->opts;
    ASSERT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
  }
  void TearDown() override {
    if (ctx != nullptr) sqlstmtend(ctx);
    ctx = nullptr;
    SqlCreate::TearDown();
  }
  // Runs the CREATE entry on `root`: its answer; the statement ends.
  int32_t run(sql_node_t *root, hs_rc_t *last) {
    ctx->stmt = root;
    sem.lines.clear();
    const int32_t rc = sqpcrea(ctx, &sess);
    *last = ctx->lastrc;
    sqlstmtend(ctx);
    ctx = nullptr;
    return rc;
  }
  sql_stmtctx_t *ctx = nullptr;
};

TEST_F(SqlCreateTree, TableConstraintLeavesNoTable) {
  sql_node_t *root = parse("create table crtlib.u1 (a num, b char(4));");
  ASSERT_NE(root, nullptr);
  sql_node_t *ctbl = sqtchild(root, 0);
  sql_node_t *cons = sqtnew(ctx, SQL_CONS);
  sql_node_t *uni = sqtnew(ctx, SQL_CUNI);
  sqtsetchild(ctx, uni, 0, sqtdup(ctx, sqtchild(sqtchild(ctbl, 1), 0)));  // UNIQUE (a)
  sqtsetchild(ctx, cons, 1, uni);
  sqtsetchild(ctx, ctbl, -1, cons);
  hs_rc_t last = 0;
  EXPECT_LT(run(root, &last), 0);
  EXPECT_EQ(last, hs_rc(0x8001000B));
  EXPECT_TRUE(columns("u1").empty());
}

TEST_F(SqlCreateTree, LikeTableMergedWithColumnDefinitions) {
  // CREATE TABLE lm (LIKE t, s char(12), x char(4)): the columns of t, its s made longer, then x.
  sql_node_t *defs = parse("create table crtlib.zz (s char(12), x char(4));");
  sql_node_t *root = parse("create table crtlib.lm like crtlib.t;");
  ASSERT_NE(defs, nullptr);
  ASSERT_NE(root, nullptr);
  sql_node_t *ctbl = sqtchild(root, 0);
  sqtsetchild(ctx, ctbl, -1, sqtdup(ctx, sqtchild(sqtchild(defs, 0), 1)));
  sqtsetchild(ctx, ctbl, -1, sqtdup(ctx, sqtchild(sqtchild(defs, 0), 2)));
  hs_rc_t last = 0;
  EXPECT_EQ(run(root, &last), 0) << said();
  EXPECT_EQ(columns("lm"), (std::vector<std::string>{"K num 8", "S char 12", "x char 4"}));
}

TEST_F(SqlCreateTree, CreateTableAsTakesNoFurtherItem) {
  sql_node_t *defs = parse("create table crtlib.zz (x char(4));");
  sql_node_t *root = parse("create table crtlib.q as select * from crtlib.t;");
  ASSERT_NE(defs, nullptr);
  ASSERT_NE(root, nullptr);
  sql_node_t *ctbl = sqtchild(root, 0);
  sql_node_t *cas = sqtchild(ctbl, 1);
  sqtsetchild(ctx, ctbl, 1, sqtdup(ctx, sqtchild(sqtchild(defs, 0), 1)));
  sqtsetchild(ctx, ctbl, 2, cas);
  hs_rc_t last = 0;
  EXPECT_LT(run(root, &last), 0);
  EXPECT_NE(said().find("names nothing but the table and its query"), std::string::npos) << said();
  EXPECT_TRUE(columns("q").empty());
}

// Simple and composite indexes: a simple index bears its column's name (letter case aside), a composite one
// its own; a second index of the same name is refused, so the first was made. Columns the table lacks are
// each reported and nothing is made; a unique index refuses a duplicate key.
TEST_F(SqlCreate, IndexesSimpleCompositeAndUnique) {
  EXPECT_EQ(exec("create index K on crtlib.t (k);"), 0) << said();
  EXPECT_NE(said().find("Simple index K has been defined"), std::string::npos) << said();
  EXPECT_NE(exec("create index k on crtlib.t (k);"), 0);

  EXPECT_NE(exec("create index ab on crtlib.t (k);"), 0);
  EXPECT_NE(said().find("must have the name of its column"), std::string::npos) << said();

  EXPECT_EQ(exec("create index ks on crtlib.t (k, s);"), 0) << said();
  EXPECT_NE(said().find("Composite index KS has been defined"), std::string::npos) << said();

  EXPECT_NE(exec("create index xy on crtlib.t (x, y);"), 0);
  const std::string s = said();
  EXPECT_NE(s.find("The column x was not found in T"), std::string::npos) << s;
  EXPECT_NE(s.find("The column y was not found in T"), std::string::npos) << s;
  EXPECT_EQ(exec("create index xy on crtlib.t (s, k);"), 0) << said();  // "xy" was not made

  EXPECT_NE(exec("create unique index s on crtlib.t (s);"), 0);  // s holds each value twice
  EXPECT_EQ(numbers("select k from crtlib.t where k = 4;"), (std::vector<int>{4}));
}

// DROP TABLE of a list: a missing table is reported with the error bit and the next one is still dropped.
// DROP VIEW deletes only a view, so a table of that name stays.
TEST_F(SqlCreate, DropTablesAndViews) {
  ASSERT_EQ(exec("create table crtlib.d1 (a num);"), 0) << said();
  ASSERT_EQ(exec("create table crtlib.d2 (a num);"), 0) << said();
  EXPECT_NE(exec("drop table crtlib.nosuch, crtlib.d1;"), 0) << said();
  const std::string s = said();
  EXPECT_NE(s.find("Table CRTLIB.NOSUCH has not been dropped"), std::string::npos) << s;
  EXPECT_NE(s.find("Table CRTLIB.D1 has been dropped"), std::string::npos) << s;
  EXPECT_TRUE(columns("d1").empty());

  EXPECT_NE(exec("drop view crtlib.d2;"), 0);
  EXPECT_EQ(columns("d2"), (std::vector<std::string>{"a num 8"}));
  EXPECT_EQ(exec("drop table crtlib.d2;"), 0) << said();
  EXPECT_TRUE(columns("d2").empty());
}

// DROP INDEX: the indexes it names go, a name the table lacks is a warning and the rest are still dropped;
// an index name freed so is one CREATE INDEX can take again.
TEST_F(SqlCreate, DropIndexes) {
  ASSERT_EQ(exec("create index k on crtlib.t (k);"), 0) << said();
  ASSERT_EQ(exec("create index ks on crtlib.t (k, s);"), 0) << said();
  EXPECT_EQ(exec("drop index nosuch, k, ks from crtlib.t;"), 0) << said();
  const std::string s = said();
  EXPECT_NE(s.find("Index NOSUCH does not exist"), std::string::npos) << s;
  EXPECT_NE(s.find("Index K has been dropped"), std::string::npos) << s;
  EXPECT_NE(s.find("Index KS has been dropped"), std::string::npos) << s;
  EXPECT_EQ(exec("create index ks on crtlib.t (k, s);"), 0) << said();
}

// TRUNCATE empties each table it names and keeps its columns and indexes, which take rows again; a missing
// table is reported with the error bit and does not stop the others.
TEST_F(SqlCreate, TruncateEmptiesTheTables) {
  ASSERT_EQ(exec("create index k on crtlib.t (k);"), 0) << said();
  ASSERT_EQ(exec("create table crtlib.t2 as select * from crtlib.t;"), 0) << said();
  EXPECT_NE(exec("truncate table crtlib.t, crtlib.nosuch, crtlib.t2;"), 0);
  const std::string s = said();
  EXPECT_NE(s.find("Table CRTLIB.T has been truncated"), std::string::npos) << s;
  EXPECT_NE(s.find("Table CRTLIB.NOSUCH has not been truncated"), std::string::npos) << s;
  EXPECT_NE(s.find("Table CRTLIB.T2 has been truncated"), std::string::npos) << s;
  EXPECT_TRUE(numbers("select k from crtlib.t;").empty());
  EXPECT_TRUE(numbers("select k from crtlib.t2;").empty());
  EXPECT_EQ(columns("t"), (std::vector<std::string>{"K num 8", "S char 8"}));
  EXPECT_NE(exec("create index k on crtlib.t (k);"), 0);  // the index is still there
  ASSERT_EQ(exec("insert into crtlib.t (k, s) values (9, 'n');"), 0) << said();
  EXPECT_EQ(numbers("select k from crtlib.t where k = 9;"), (std::vector<int>{9}));
}

// TRUNCATE of a 1M-row table with an index: no row is left, and the index, still defined, finds nothing
// until a row comes again.
TEST_F(SqlCreate, TruncateOfAMillionRows) {
  std::vector<da_namestr_t> cols(2);
  dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
  dasample::column(cols[1], "S", DA_VT_CHAR, 8, 8, 2);
  std::vector<std::string> rows;
  rows.reserve(1000000);
  for (int i = 1; i <= 1000000; ++i) {
    const double k = i;
    rows.push_back(std::string(reinterpret_cast<const char *>(&k), 8) + "row     ");
  }
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "BIG", cols, rows, "alice", 64));
  rows.clear();
  ASSERT_EQ(exec("create index k on crtlib.big (k);"), 0) << said();
  EXPECT_EQ(numbers("select k from crtlib.big where k = 500000;"), (std::vector<int>{500000}));
  ASSERT_EQ(exec("truncate table crtlib.big;"), 0) << said();
  EXPECT_TRUE(numbers("select k from crtlib.big;").empty());
  EXPECT_TRUE(numbers("select k from crtlib.big where k = 500000;").empty());
  EXPECT_NE(exec("create index k on crtlib.big (k);"), 0);  // the index is still defined
  ASSERT_EQ(exec("insert into crtlib.big (k, s) values (500000, 'again');"), 0) << said();
  EXPECT_EQ(numbers("select k from crtlib.big where k = 500000;"), (std::vector<int>{500000}));
}

// CLUSTER CREATE, ADD and REMOVE through SQL: the cluster's rows are those of its members; a member of
// another libref is refused before any engine call; UNDO dissolves the cluster.
TEST_F(SqlCreate, ClusterStatements) {
  ASSERT_EQ(exec("create table crtlib.m1 as select * from crtlib.t where k <= 2;"), 0) << said();
  ASSERT_EQ(exec("create table crtlib.m2 as select * from crtlib.t where k > 2;"), 0) << said();
  ASSERT_EQ(exec("cluster create crtlib.c with table crtlib.m1;"), 0) << said();
  ASSERT_EQ(exec("cluster add crtlib.c with table crtlib.m2;"), 0) << said();
  EXPECT_EQ(numbers("select k from crtlib.c order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(exec("cluster add crtlib.c with table other.m3;"), hs_rc(0x80040070));
  ASSERT_EQ(exec("cluster remove table crtlib.m1 from crtlib.c;"), 0) << said();
  EXPECT_EQ(numbers("select k from crtlib.c order by k;"), (std::vector<int>{3, 4, 5, 6}));
  ASSERT_EQ(exec("cluster undo crtlib.c;"), 0) << said();
  EXPECT_TRUE(columns("c").empty());
  EXPECT_EQ(numbers("select k from crtlib.m2 order by k;"), (std::vector<int>{3, 4, 5, 6}));
}

// LIBREF: the connection's default engine and options, the statement's options after them; the new libref
// reads the domain's tables. A login the server refuses, or an engine name that is not a plain name, assigns
// nothing.
TEST_F(SqlCreate, LibrefAssignsThroughTheConnectionsDefaults) {
  const std::string base = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice'";
  const std::string good = base + " PASSWORD='Alice123'";
  sess.engine = "VORNENG ";
  sess.conntext = good.c_str();
  sess.connlen = static_cast<int32_t>(good.size());
  ASSERT_EQ(exec("libref newlib engopt='DBQ=''dom2''';"), 0) << said() << pendingtext();
  EXPECT_EQ(numbers("select k from newlib.t where k > 4 order by k;"), (std::vector<int>{5, 6}));
  EXPECT_EQ(xhldasgn("NEWLIB  "), 0);

  const std::string bad = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='nobody' PASSWORD='wrong'";
  sess.conntext = bad.c_str();
  sess.connlen = static_cast<int32_t>(bad.size());
  EXPECT_NE(exec("libref badlib engopt='DBQ=''dom2''';"), 0);
  EXPECT_NE(exec("libref badlib engname=../x engopt='DBQ=''dom2''';"), 0);
  sess.conntext = nullptr;
  sess.connlen = 0;
  sess.engine = nullptr;
}

// FILEREF: a file of the library's directory, its name cut to 8 characters and joined with one "/"; names
// that would lead out of the directory are refused before any path is made; CLEAR removes the reference.
TEST_F(SqlCreate, FilerefNamesAFileOfTheLibrary) {
  ASSERT_EQ(exec("fileref out1 'report123456' lib=crtlib;"), 0) << said();
  std::string path;
  ASSERT_EQ(vxgetpath("OUT1", &path), 0);
  EXPECT_NE(path.find("/report12"), std::string::npos) << path;
  EXPECT_EQ(path.find("report123"), std::string::npos) << path;
  EXPECT_EQ(path.find("//"), std::string::npos) << path;
  for (const char *name : {"../x", "a/b", "..", "a\\b"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(exec(std::string("fileref out2 '") + name + "' lib=crtlib;"), 0);
    EXPECT_NE(vxgetpath("OUT2", &path), 0);
  }
  EXPECT_EQ(exec("fileref out1 clear;"), 0) << said();
  EXPECT_NE(vxgetpath("OUT1", &path), 0);
}

}  // namespace

// The lines of the last statement from the first one holding `from` on, `count` of them.
static std::string linesfrom(const std::vector<std::string> &lines, const std::string &from, size_t count) {
  size_t i = 0;
  while (i < lines.size() && lines[i].find(from) == std::string::npos) ++i;
  std::string out;
  for (size_t k = i; k < lines.size() && k < i + count; ++k) {
    std::string l = lines[k];
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  }
  return out;
}

// DESCRIBE TABLE of a DICTIONARY table: its CREATE TABLE text in nine lines, one column a line, each but the
// last ending with a comma.
TEST_F(SqlCreate, DescribeDictionaryTable) {
  ASSERT_EQ(exec("describe table dictionary.members;"), 0) << said();
  EXPECT_EQ(linesfrom(sem.lines, "create table", 10),
            "create table DICTIONARY.MEMBERS\n"
            "  (\n"
            "   LIBNAME char(8),\n"
            "   MEMNAME char(32),\n"
            "   MEMTYPE char(8),\n"
            "   ENGINE char(8),\n"
            "   INDEX char(32),\n"
            "   PATH char(1024)\n"
            "  );\n"
            "\n")
      << said();
}

// DESCRIBE TABLE of stored tables, one after the other: the table options, the columns with their formats
// (a width and no decimals ends in the point) and labels (quotes doubled), then the indexes, a composite one
// with its columns separated by bare commas.
TEST_F(SqlCreate, DescribeStoredTables) {
  ASSERT_EQ(exec("create table crtlib.d1 (a num format=8.2 label='A''s', b num format=8., c char(10));"), 0)
      << said();
  ASSERT_EQ(exec("create index ab on crtlib.d1(a, b);"), 0) << said();
  ASSERT_EQ(exec("create unique index c on crtlib.d1(c);"), 0) << said();
  ASSERT_EQ(exec("describe table crtlib.d1, crtlib.t;"), 0) << said();
  EXPECT_EQ(linesfrom(sem.lines, "CRTLIB.D1 is created", 20),
            "VORN_NOTE: The table CRTLIB.D1 is created so:\n"
            "\n"
            "create table CRTLIB.D1( bufsize=65520 )\n"
            "  (\n"
            "   a num format=8.2 label='A''s',\n"
            "   b num format=8.,\n"
            "   c char(10)\n"
            "  );\n"
            "create unique index C on CRTLIB.D1(c);\n"
            "create index AB on CRTLIB.D1(a,b);\n"
            "\n"
            "VORN_NOTE: The table CRTLIB.T is created so:\n"
            "\n"
            "create table CRTLIB.T( bufsize=65536 )\n"
            "  (\n"
            "   K num,\n"
            "   S char(8)\n"
            "  );\n"
            "\n")
      << said();
  // A table that is not there is shown and the list goes on.
  (void)exec("describe table crtlib.nosuch, crtlib.t;");
  EXPECT_EQ(said().find("CRTLIB.NOSUCH is created"), std::string::npos) << said();
  EXPECT_NE(said().find("create table CRTLIB.T"), std::string::npos) << said();
}

// ALTER TABLE that changes only formats and labels does it in place: the data file is not rewritten and the
// indexes stay. A numeric type for a character column fails and leaves the table as it was.
TEST_F(SqlCreate, AlterInPlace) {
  ASSERT_EQ(exec("create table crtlib.a2 as select k, s from crtlib.t;"), 0) << said();
  ASSERT_EQ(exec("create index k on crtlib.a2(k);"), 0) << said();
  ASSERT_EQ(exec("alter table crtlib.a2 modify k num format=8.2 label='Key''s';"), 0) << said();
  EXPECT_EQ(columns("a2"), (std::vector<std::string>{"K num 8 8.2", "S char 8"}));
  ASSERT_EQ(exec("describe table crtlib.a2;"), 0) << said();
  EXPECT_NE(said().find("K num format=8.2 label='Key''s'"), std::string::npos) << said();
  EXPECT_NE(said().find("create index K on CRTLIB.A2(K);"), std::string::npos) << said();
  EXPECT_NE(exec("alter table crtlib.a2 modify s num;"), 0);
  EXPECT_NE(said().find("cannot be made a numeric column"), std::string::npos) << said();
  EXPECT_EQ(columns("a2"), (std::vector<std::string>{"K num 8 8.2", "S char 8"}));
  EXPECT_EQ(numbers("select k from crtlib.a2 order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// ALTER TABLE that adds, drops or resizes columns rebuilds the table: every row kept, a new character column
// blank and a new numeric one missing; an index over a dropped column goes, the others are made again and
// used; no temporary table is left.
TEST_F(SqlCreate, AlterRebuilds) {
  ASSERT_EQ(exec("create table crtlib.a3 (k num, s char(8), w num);"), 0) << said();
  ASSERT_EQ(exec("insert into crtlib.a3 select k, s, k * 10 from crtlib.t;"), 0) << said();
  ASSERT_EQ(exec("create index kw on crtlib.a3(k, w);"), 0) << said();
  ASSERT_EQ(exec("create index s on crtlib.a3(s);"), 0) << said();
  ASSERT_EQ(exec("alter table crtlib.a3 add c char(10), n num modify s char(12) drop w;"), 0) << said();
  EXPECT_EQ(columns("a3"), (std::vector<std::string>{"k num 8", "s char 12", "c char 10", "n num 8"}));
  EXPECT_EQ(numbers("select k from crtlib.a3 where c = ' ' and n is missing order by k;"),
            (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(numbers("select k from crtlib.a3 where s = 'b' order by k;"), (std::vector<int>{2, 5}));
  ASSERT_EQ(exec("describe table crtlib.a3;"), 0) << said();
  EXPECT_NE(said().find("create index s on CRTLIB.A3(s);"), std::string::npos) << said();
  EXPECT_EQ(said().find("KW"), std::string::npos) << said();
  EXPECT_TRUE(columns("SQ_1").empty());
  // A column to drop that is not there is a warning; the table is still rebuilt.
  EXPECT_EQ(exec("alter table crtlib.a3 drop nosuch;"), 0) << said();
  EXPECT_NE(said().find("The column nosuch to drop does not exist"), std::string::npos) << said();
  EXPECT_EQ(numbers("select k from crtlib.a3 order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The files of a table in the domain directory, by name, with their inode and modification time.
static std::map<std::string, std::pair<uint64_t, int64_t>> tablefiles(const std::string &dir, const std::string &t) {
  std::map<std::string, std::pair<uint64_t, int64_t>> out;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(t + ".", 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0)
      out[n] = {static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                                      st.st_mtim.tv_nsec};
  }
  return out;
}

// A label-only change of the second column rewrites no data file and leaves the first column as it was; a
// temporary name already taken is passed over, never overwritten.
TEST_F(SqlCreate, AlterKeepsFilesAndTakenNames) {
  ASSERT_EQ(exec("create table crtlib.a4 as select k, s from crtlib.t;"), 0) << said();
  ASSERT_EQ(exec("create index k on crtlib.a4(k);"), 0) << said();
  const auto before = tablefiles(*dir_ + "/d2", "a4");
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(exec("alter table crtlib.a4 modify s char(8) label='Letters';"), 0) << said();
  // The second column changes, the first stays as it was.
  EXPECT_EQ(columns("a4"), (std::vector<std::string>{"K num 8", "S char 8"}));
  ASSERT_EQ(exec("describe table crtlib.a4;"), 0) << said();
  EXPECT_NE(said().find("   S char(8) label='Letters'\n"), std::string::npos) << said();
  // The data and index files are not rewritten (the metadata file holds the column descriptions).
  const auto after = tablefiles(*dir_ + "/d2", "a4");
  for (const auto &[name, id] : before) {
    if (name.find(".mdf.") != std::string::npos) continue;
    ASSERT_EQ(after.count(name), 1u) << name;
    EXPECT_EQ(after.at(name), id) << name;
  }
  // SQ_1 is taken: the rebuild goes to SQ_2 and leaves SQ_1 as it was.
  ASSERT_EQ(exec("create table crtlib.sq_1 (x num);"), 0) << said();
  ASSERT_EQ(exec("insert into crtlib.sq_1 values (42);"), 0) << said();
  ASSERT_EQ(exec("alter table crtlib.a4 add c char(4);"), 0) << said();
  EXPECT_EQ(columns("a4"), (std::vector<std::string>{"K num 8", "S char 8", "c char 4"}));
  EXPECT_EQ(numbers("select x from crtlib.sq_1;"), (std::vector<int>{42}));
  EXPECT_EQ(numbers("select k from crtlib.a4 where k = 3;"), (std::vector<int>{3}));
  EXPECT_TRUE(columns("SQ_2").empty());
}

// ALTER TABLE ADD on a million rows with two indexes: every row kept (count and sum), the new column blank,
// both indexes made again and answering, no temporary table left.
TEST_F(SqlCreate, AlterAddOnAMillionRowsWithTwoIndexes) {
  // 6^8 = 1,679,616 rows of distinct numbers from the six-row table.
  ASSERT_EQ(exec("create table crtlib.big as select (a.k - 1) + 6 * (b.k - 1) + 36 * (c.k - 1) + 216 * (d.k - 1) + "
                 "1296 * (e.k - 1) + 7776 * (f.k - 1) + 46656 * (g.k - 1) + 279936 * (h.k - 1) as n, a.s as s "
                 "from crtlib.t a, crtlib.t b, crtlib.t c, crtlib.t d, crtlib.t e, crtlib.t f, crtlib.t g, crtlib.t h;"),
            0)
      << said();
  ASSERT_EQ(exec("create index n on crtlib.big(n);"), 0) << said();
  ASSERT_EQ(exec("create index ns on crtlib.big(n, s);"), 0) << said();
  ASSERT_EQ(exec("alter table crtlib.big add c char(10);"), 0) << said();
  EXPECT_EQ(numbers("select count(*) from crtlib.big where c = ' ';"), (std::vector<int>{1679616}));
  // The sum of 0 .. 1679615 in two halves that fit an int.
  EXPECT_EQ(numbers("select sum(n) / 1000000 from crtlib.big;"), (std::vector<int>{1410554}));
  EXPECT_EQ(numbers("select n from crtlib.big where n = 1234567;"), (std::vector<int>{1234567}));
  ASSERT_EQ(exec("describe table crtlib.big;"), 0) << said();
  EXPECT_NE(said().find("create index n on CRTLIB.BIG(n);"), std::string::npos) << said();
  EXPECT_NE(said().find("create index NS on CRTLIB.BIG(n,S);"), std::string::npos) << said();
  EXPECT_TRUE(columns("SQ_1").empty());
}

// A table without indexes is rebuilt under its own name: the rows kept, the new column there.
TEST_F(SqlCreate, AlterRebuildsATableWithoutIndexes) {
  ASSERT_EQ(exec("create table crtlib.a5 as select k, s from crtlib.t;"), 0) << said();
  ASSERT_EQ(exec("alter table crtlib.a5 add w num drop s;"), 0) << said();
  EXPECT_EQ(columns("a5"), (std::vector<std::string>{"K num 8", "w num 8"}));
  EXPECT_EQ(numbers("select k from crtlib.a5 where w is missing order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(columns("SQ_1").empty());
}
