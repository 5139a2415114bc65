// Pass-through to a second data server: the session of this process loads the storage engine module
// (lib/vorneng.so) for CONNECT TO VORNENG, whose connection reaches a supervisor and its data server on
// 127.0.0.1 (the fixture of realserver.h). A second CONNECT of the alias fails; a query reading CONNECTION
// TO the connection is prepared (its text prepared and described by the far server), and its rows are
// fetched through the extract step equal to the far table's; DISCONNECT ends it.
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlexec.h"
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
  // trailing-blank-trimmed).
  std::vector<std::string> rows(const std::string &text) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    sqx_step_t *sel = c->selstep;
    EXPECT_NE(sel, nullptr);
    if (sel == nullptr) return out;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    size_t width = 0;
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = sel->outcols[i].type;
      cols[i].length = sel->outcols[i].length;
      width += static_cast<size_t>(cols[i].length);
    }
    std::string buf(width, '\0');
    size_t at = 0;
    for (sql_rescol_t &k : cols) {
      k.value = buf.data() + at;
      at += static_cast<size_t>(k.length);
    }
    c->coldescs = cols.data();
    hs_rc_t f;
    while ((f = sqlfetch(c, nullptr)) == 0) {
      std::string line;
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0) line += '|';
        const char *v = static_cast<const char *>(cols[i].value);
        if (cols[i].type == 2) {
          std::string t(v, static_cast<size_t>(cols[i].length));
          while (!t.empty() && t.back() == ' ') t.pop_back();
          line += t;
        } else {
          double d = 0;
          std::memcpy(&d, v, 8);
          line += std::to_string(static_cast<long>(d));
        }
      }
      out.push_back(line);
    }
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    c->coldescs = nullptr;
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

}  // namespace
