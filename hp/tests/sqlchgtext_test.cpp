// INSERT, UPDATE and DELETE from SQL text to the table's rows: a session of the statement interface runs each
// statement text (parsed, planned and dispatched to the row-change methods) against T(K, S) of a domain
// served by a supervisor and its data server on 127.0.0.1; the session's row count and the rows read back
// by a query show what each statement changed.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "CHGTLIB ";

class SqlChgText : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 8, 2);
    std::vector<std::string> rows;
    for (int i = 1; i <= 5; ++i) {
      const double k = i;
      std::string s(8, ' ');
      s[0] = static_cast<char>('a' + i - 1);
      rows.push_back(std::string(reinterpret_cast<const char *>(&k), 8) + s);
    }
    // A delete-map unit: without one no row of the table can be deleted.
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
  // Runs one statement text: its status.
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // The rows of T as "k s", sorted.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    const std::string text = "select k, s from chgtlib.t;";
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << said();
    if (rc != 0 || c == nullptr) return out;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    double k = 0;
    char s[8];
    cols[0].value = &k;
    cols[1].value = s;
    while (sqlfetch(c, nullptr) == 0) {
      std::string v(s, 8);
      v.erase(v.find_last_not_of(' ') + 1);
      out.push_back(std::to_string(static_cast<int>(k)) + " " + v);
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// Each statement from its text: the rows it changed in the session's count and in the table.
TEST_F(SqlChgText, InsertAndUpdateFromText) {
  EXPECT_EQ(exec("insert into chgtlib.t (k, s) values (10, 'x') values (11, 'y');"), 0) << said();
  EXPECT_EQ(sess.rowcount, 2) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 a", "10 x", "11 y", "2 b", "3 c", "4 d", "5 e"}));

  // The query form, reading the table it writes: only the rows there before the statement are read.
  EXPECT_EQ(exec("insert into chgtlib.t select k + 100, s from chgtlib.t where k < 3 or k > 9;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 4) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 a", "10 x", "101 a", "102 b", "11 y", "110 x", "111 y", "2 b",
                                              "3 c", "4 d", "5 e"}));

  EXPECT_EQ(exec("update chgtlib.t set s = 'u', k = k + 1000 where k > 100;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 4) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 a", "10 x", "11 y", "1101 u", "1102 u", "1110 u", "1111 u",
                                              "2 b", "3 c", "4 d", "5 e"}));

  // A statement that changes no row: a count of 0, the table as it was.
  EXPECT_EQ(exec("update chgtlib.t set s = 'z' where k > 5000;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 0) << said();
  EXPECT_EQ(rows().size(), 11u);
}

// INSERT with SET clauses from its text: each SET clause adds one row, its values computed from the clause's
// expressions; a column a clause does not name is left missing (blank for a character column).
TEST_F(SqlChgText, InsertSetFromText) {
  EXPECT_EQ(exec("insert into chgtlib.t set k = 20, s = 'p' set s = 'q', k = 3 * 7 set k = 22;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 3) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 a", "2 b", "20 p", "21 q", "22 ", "3 c", "4 d", "5 e"}));

  EXPECT_EQ(exec("insert into chgtlib.t set s = 'longer than eight', k = 30;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 1) << said();
  const std::vector<std::string> all = rows();
  EXPECT_NE(std::find(all.begin(), all.end(), "30 longer t"), all.end()) << said();  // cut to the column's 8 bytes

  // With a column list: a column named in another case is the same column; one outside the list is refused
  // and nothing is added.
  EXPECT_EQ(exec("insert into chgtlib.t (s, k) set K = 40, S = 'w';"), 0) << said();
  EXPECT_EQ(sess.rowcount, 1) << said();
  EXPECT_NE(exec("insert into chgtlib.t (k) set k = 41, s = 'v';"), 0) << said();
  EXPECT_NE(said().find("The column s is not a column of the INSERT's column list."), std::string::npos) << said();
  const std::vector<std::string> after = rows();
  EXPECT_EQ(after.size(), all.size() + 1);
  EXPECT_NE(std::find(after.begin(), after.end(), "40 w"), after.end());
}

// DELETE from its text on the table reopened for update: the rows it names are gone, the others stay, and a
// DELETE after an UPDATE of the same table (its open reopened again) deletes as well.
TEST_F(SqlChgText, DeleteFromText) {
  EXPECT_EQ(exec("delete from chgtlib.t where k = 5;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 1) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"1 a", "2 b", "3 c", "4 d"}));

  EXPECT_EQ(exec("update chgtlib.t set s = 'u' where k < 3;"), 0) << said();
  EXPECT_EQ(exec("delete from chgtlib.t where s = 'u' or k = 4;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 3) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"3 c"}));

  // No row matches: a count of 0, nothing deleted.
  EXPECT_EQ(exec("delete from chgtlib.t where k > 5000;"), 0) << said();
  EXPECT_EQ(sess.rowcount, 0) << said();
  EXPECT_EQ(rows(), (std::vector<std::string>{"3 c"}));
}

}  // namespace
