// Pass-through to a second data server: the session of this process loads the storage engine module
// (lib/vorneng.so) for CONNECT TO VORNENG, whose connection reaches a supervisor and its data server on
// 127.0.0.1 (the fixture of realserver.h). A second CONNECT of the alias fails; a query reading CONNECTION
// TO the connection is prepared (its text prepared and described by the far server), and its rows are
// fetched through the extract step equal to the far table's; DISCONNECT ends it.
// SqpConnFar puts the far end on a second supervisor and data server (SecondServer): a second CONNECT is
// refused, EXECUTE makes, fills and drops a table there, a query in EXECUTE reaches the far server, and the
// local table's rows matched with a far source by IN, NOT IN, EXISTS and a value sub-query equal a brute force.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlexec.h"
#include "sqlrowlines.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr int32_t kRows = 300;

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string row(int32_t i) {
  std::string s(20, ' ');
  const std::string t = "f" + std::to_string(i);
  std::memcpy(s.data(), t.data(), t.size());
  return num8(i) + num8(i % 7) + num8(i % 3) + num8(i * 2.0) + s;
}

class SqpConnReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dasample::columns(cols.data());
    std::vector<std::string> rows;
    for (int32_t i = 0; i < kRows; ++i) rows.push_back(row(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "FARROWS", cols, rows));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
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
    RealServer::TearDown();
  }
  hs_rc_t exec(const std::string &text) { return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size())); }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s + pendingtext();
  }
  std::string connect() const {
    return "connect to vorneng as far (HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
           "' DBQ='dom2' USER='alice' PASSWORD='Alice123');";
  }
  // Prepares a query without opening it (the rows of a pass-through source are not read yet): the
  // resolution of each CONNECTION TO source prepares and describes its text on the far server. Its status.
  hs_rc_t prepare(const std::string &text) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sess.flags |= SQL_SESS_PREPONLY;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    sess.flags &= ~SQL_SESS_PREPONLY;
    if (c != nullptr) {
      EXPECT_EQ(sqlstmtclose(c), 0);
    }
    return rc;
  }
  // Prepares and fetches a query to its end: each row its values joined by '|' (numbers as integers, texts
  // trailing-blank-trimmed). With `status`, a failing prepare or open is stored there (no rows) instead of
  // failing the test.
  std::vector<std::string> rows(const std::string &text, hs_rc_t *status = nullptr) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (status != nullptr) *status = rc;
    if (status == nullptr) {
      EXPECT_EQ(rc, 0) << text << "\n" << said();
    }
    if (rc != 0 || c == nullptr) return out;
    sqx_step_t *sel = c->selstep;
    EXPECT_NE(sel, nullptr);
    if (sel == nullptr) return out;
    hs_rc_t f = 0;
    out = sqlrowlines(c, sel, n, [](double d) { return std::to_string(static_cast<long>(d)); }, &f);
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

TEST_F(SqpConnReal, ConnectionToRowsAreTheFarTablesRows) {
  ASSERT_EQ(exec(connect()), 0) << said();
  std::vector<std::string> want;
  for (int32_t i = 0; i < kRows; ++i)
    if (i % 7 == 3) want.push_back(std::to_string(i) + "|f" + std::to_string(i));
  EXPECT_EQ(rows("select * from connection to far (select id, s from farrows where k = 3) as f;"), want) << said();
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

TEST_F(SqpConnReal, ConnectAndConnectionToReachTheFarServer) {
  ASSERT_EQ(exec(connect()), 0) << said();
  // A second CONNECT of the alias fails (625) and keeps the first connection.
  EXPECT_NE(exec(connect()), 0);
  // The far server prepares and describes the source's text: a table it has passes, one it lacks fails.
  EXPECT_EQ(prepare("select * from connection to far (select id, s from farrows where k = 3) as f;"), 0) << said();
  EXPECT_EQ(prepare("select * from connection to far (select id, s from farrows) as f (i, s);"), 0) << said();
  EXPECT_NE(prepare("select * from connection to far (select * from nosuchtable) as f;"), 0);
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// The columns of a pass-through source are found by name, with or without its correlation name as qualifier;
// a column the source lacks, or another qualifier, fails.
TEST_F(SqpConnReal, ColumnsOfAConnectionToSourceResolveByName) {
  ASSERT_EQ(exec(connect()), 0) << said();
  const std::string src = "from connection to far (select id, s from farrows where k = 3)";
  for (const std::string &q : {"select f.s, i " + src + " as f (i, s);", "select s, f.id " + src + " as f;",
                               "select S, ID " + src + ";"})
    EXPECT_EQ(prepare(q), 0) << q << "\n" << said();
  for (const std::string &q : {"select f.k " + src + " as f;", "select g.s " + src + " as f;", "select k " + src + ";"})
    EXPECT_NE(prepare(q), 0) << q;
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// EXECUTE hands its text to the far server: a statement it can run succeeds there (a CREATE TABLE makes a
// table its queries then read). The storage engine module answers "not a query" for every text, so a query
// goes there too and the far server refuses it with its own text.
TEST_F(SqpConnReal, ExecuteRunsTheTextOnTheFarServer) {
  ASSERT_EQ(exec(connect()), 0) << said();
  EXPECT_EQ(exec("execute (reset outobs=5) by far;"), 0) << said();
  // A table made there is one the far server then describes.
  EXPECT_NE(prepare("select * from connection to far (select a, b from newt) as f;"), 0);
  EXPECT_EQ(exec("execute (create table newt (a num, b char(4))) by far;"), 0) << said();
  EXPECT_EQ(prepare("select f.a, b from connection to far (select a, b from newt) as f;"), 0) << said();
  sem.lines.clear();
  EXPECT_NE(exec("execute (select * from farrows) by far;"), 0);
  const std::string s = said();
  EXPECT_NE(s.find("A query cannot be executed"), std::string::npos) << s;
  EXPECT_EQ(s.find("***"), std::string::npos) << s;
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// The far end on a second supervisor and data server of its own (own name server, ports and scratch
// configuration): the session's local library LOCLIB is domain DOM2 of the fixture's server, its pass-through
// connection reaches domain FARDOM of the second one, whose table FARTAB the first server lacks.
class SqpConnFar : public SqpConnReal {
 protected:
  static constexpr int32_t kLocal = 200, kFar = 300;
  static std::string locrow(int32_t i) {
    std::string s(20, ' ');
    const std::string t = "l" + std::to_string(i);
    std::memcpy(s.data(), t.data(), t.size());
    return num8(i) + num8(i % 5) + num8(i % 2) + num8(i * 3.0) + s;
  }
  // Row i of FARTAB: ids 100 to 399 step 1, so half of them meet a local id.
  static std::string farrow(int32_t i) {
    std::string s(20, ' ');
    const std::string t = "far" + std::to_string(i + 100);
    std::memcpy(s.data(), t.data(), t.size());
    return num8(i + 100) + num8((i + 100) % 7) + num8(i % 3) + num8(i * 0.5) + s;
  }
  static void SetUpTestSuite() {
    SqpConnReal::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dasample::columns(cols.data());
    std::vector<std::string> loc, far;
    for (int32_t i = 0; i < kLocal; ++i) loc.push_back(locrow(i));
    for (int32_t i = 0; i < kFar; ++i) far.push_back(farrow(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "LOCROWS", cols, loc));
    far_ = new SecondServer;
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(far_->domdir(), "FARTAB", cols, far));
  }
  static void TearDownTestSuite() {
    delete far_;
    far_ = nullptr;
    RealServer::TearDownTestSuite();
  }
  void SetUp() override {
    SqpConnReal::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NE(far_, nullptr);
    ASSERT_EQ(assigndom2("LOCLIB  "), 0) << all() << pendingtext();
  }
  void TearDown() override {
    EXPECT_EQ(xhldasgn("LOCLIB  "), 0);
    SqpConnReal::TearDown();
  }
  static std::string farconnect(const std::string &alias = "far") {
    return "connect to vorneng as " + alias + " (HOST='127.0.0.1' SERV='" + std::to_string(far_->nsport()) +
           "' DBQ='fardom' USER='alice' PASSWORD='Alice123');";
  }
  // Whether a file of member `member` (lower case) is in the directory (the far domain's by default).
  static bool fardomhas(const std::string &member, const std::string &dir = far_->domdir()) {
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(member + ".", 0) == 0) return true;
    return false;
  }
  static inline SecondServer *far_ = nullptr;
};

TEST_F(SqpConnFar, ConnectTwiceIsRefusedAndTheFirstConnectionStays) {
  ASSERT_EQ(exec(farconnect()), 0) << said();
  sem.lines.clear();
  EXPECT_NE(exec(farconnect()), 0);
  EXPECT_NE(said().find("The DBMS vorneng is connected already as far."), std::string::npos) << said();
  // The alias ignores case, and the first connection still reads the far table.
  sem.lines.clear();
  EXPECT_NE(exec(farconnect("FAR")), 0);
  EXPECT_NE(said().find("is connected already"), std::string::npos) << said();
  // No ORDER BY: the far server's WHERE workers hand the rows over in any order.
  std::vector<std::string> got = rows("select id from connection to far (select id from fartab where id < 103) as f;");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"100", "101", "102"})) << said();
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// The far server's domain is the connection's: its table is read there, and the first server's table of the
// same name as the local library's is not reachable through it.
TEST_F(SqpConnFar, TheConnectionReachesTheSecondServer) {
  ASSERT_EQ(exec(farconnect()), 0) << said();
  EXPECT_EQ(prepare("select * from connection to far (select id, s from fartab) as f;"), 0) << said();
  EXPECT_NE(prepare("select * from connection to far (select id from locrows) as f;"), 0);
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// EXECUTE (create table ...) BY far makes the table in the second server's domain (not the first's), and a
// CONNECTION TO query reads it back there.
TEST_F(SqpConnFar, ExecuteCreateTableMakesTheTableOnTheSecondServer) {
  ASSERT_EQ(exec(farconnect()), 0) << said();
  ASSERT_FALSE(fardomhas("made"));
  EXPECT_EQ(exec("execute (create table made (a num, b char(4))) by far;"), 0) << said();
  EXPECT_TRUE(fardomhas("made"));
  EXPECT_FALSE(fardomhas("made", *dir_ + "/d2"));
  EXPECT_EQ(exec("execute (insert into made values (2, 'two')) by far;"), 0) << said();
  EXPECT_EQ(exec("execute (insert into made values (1, 'one')) by far;"), 0) << said();
  EXPECT_EQ(rows("select f.a, b from connection to far (select a, b from made) as f order by 1;"),
            (std::vector<std::string>{"1|one", "2|two"}))
      << said();
  EXPECT_EQ(exec("execute (drop table made) by far;"), 0) << said();
  EXPECT_FALSE(fardomhas("made"));
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// The storage engine module replaces the query tests, so a query in EXECUTE is not refused here (669): its
// text runs on the far server, which answers with its own text.
TEST_F(SqpConnFar, ExecuteOfAQueryRunsOnTheFarServer) {
  ASSERT_EQ(exec(farconnect()), 0) << said();
  sem.lines.clear();
  const hs_rc_t rc = exec("execute (select * from fartab) by far;");
  const std::string s = said();
  EXPECT_EQ(s.find("EXECUTE cannot run a query"), std::string::npos) << s;
  EXPECT_NE(rc, 0) << s;
  EXPECT_NE(s.find("A query cannot be executed"), std::string::npos) << s;
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// The local table's rows matched with a CONNECTION TO source of the second server (a semi-join through IN,
// a correlated EXISTS, a correlated value sub-query) give the rows a brute force over both tables gives.
TEST_F(SqpConnFar, LocalRowsMatchedWithConnectionToEqualABruteForce) {
  ASSERT_EQ(exec(farconnect()), 0) << said();
  const std::string src = "connection to far (select id, s from fartab where k = 3) as f";
  // Far ids run from 100 to 399 with k = id mod 7; local ids from 0 to 199.
  auto farhas = [](int32_t id) { return id >= 100 && id < 100 + kFar && id % 7 == 3; };
  std::vector<std::string> ids, idtext, value;
  for (int32_t l = 0; l < kLocal; ++l) {
    if (farhas(l)) {
      ids.push_back(std::to_string(l));
      idtext.push_back(std::to_string(l) + "|l" + std::to_string(l));
    }
    if (l >= 150) value.push_back(std::to_string(l) + "|" + (farhas(l) ? "far" + std::to_string(l) : ""));
  }
  ASSERT_EQ(ids.size(), 15u);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(rows("select l.id from loclib.locrows l where l.id in (select id from " + src + ");")), sorted(ids))
      << said();
  EXPECT_EQ(sorted(rows("select l.id, l.s from loclib.locrows l where exists (select * from " + src +
                        " where f.id = l.id);")),
            sorted(idtext))
      << said();
  std::vector<std::string> others;
  for (int32_t l = 0; l < kLocal; ++l)
    if (!farhas(l)) others.push_back(std::to_string(l));
  EXPECT_EQ(sorted(rows("select id from loclib.locrows where id not in (select id from " + src + ");")),
            sorted(others))
      << said();
  EXPECT_EQ(sorted(rows("select l.id, (select f.s from " + src + " where f.id = l.id) from loclib.locrows l "
                        "where l.id >= 150;")),
            sorted(value))
      << said();
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

// A join of the local table with a CONNECTION TO source, in either order and as an INNER JOIN: the planner
// finds every column of both (the source's columns are a table of the statement of their own), and the join
// gives the brute force's rows.
TEST_F(SqpConnFar, JoinOfALocalTableWithConnectionToEqualsABruteForce) {
  ASSERT_EQ(exec(farconnect()), 0) << said();
  const std::string src = "connection to far (select id, s from fartab where k = 3) as f";
  std::vector<std::string> want;
  for (int32_t l = 0; l < kLocal; ++l)
    for (int32_t i = 0; i < kFar; ++i)
      if (i + 100 == l && l % 7 == 3) want.push_back(std::to_string(l) + "|far" + std::to_string(l));
  ASSERT_EQ(want.size(), 15u);
  for (const std::string &q : {"select l.id, f.s from loclib.locrows l, " + src + " where l.id = f.id;",
                               "select l.id, f.s from " + src + ", loclib.locrows l where f.id = l.id;",
                               "select l.id, f.s from loclib.locrows l inner join " + src + " on l.id = f.id;"}) {
    sem.lines.clear();
    hs_rc_t rc = 0;
    std::vector<std::string> got = rows(q, &rc);
    const std::string s = said();
    EXPECT_EQ(s.find("No step of the plan produces"), std::string::npos) << q << "\n" << s;
    EXPECT_EQ(rc, 0) << q << "\n" << s;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << q << "\n" << s;
  }
  EXPECT_EQ(exec("disconnect from far;"), 0) << said();
}

}  // namespace
