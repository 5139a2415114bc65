// Pass-through to a second data server: the session of this process loads the storage engine module
// (lib/vorneng.so) for CONNECT TO VORNENG, whose connection reaches a supervisor and its data server on
// 127.0.0.1 (the fixture of realserver.h). A second CONNECT of the alias fails; a query reading CONNECTION
// TO the connection is prepared (its text prepared and described by the far server); DISCONNECT ends it.
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"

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
  SemParts sem;
  hp_sqlsess_t sess{};
};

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

}  // namespace
