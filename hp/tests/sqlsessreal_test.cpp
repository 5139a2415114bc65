// A session of the statement interface over a real table: T(K, S) of 100,000 rows in a domain served by a
// supervisor and its data server on 127.0.0.1 (the fixture of realserver.h), reached through the storage
// engine module. A query is prepared, described (names, types, lengths, a needless alias pruned away) and
// fetched into the described columns row by row, equal to the table; options saved in the session block
// apply to later statements (NOEXEC: an UPDATE is prepared, answers 0 and changes nothing; a fetch answers
// the end of the rows at once).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "sqlsemparts.h"
#include "dasample.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "SESSLIB ";
constexpr int32_t kRows = 100000;

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string stext(int32_t i) {
  char b[16];
  std::snprintf(b, sizeof b, "r%07d", (i * 7919) % kRows);
  return b;
}

class SqlSessReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 8, 2);
    std::vector<std::string> rows;
    rows.reserve(kRows);
    for (int32_t i = 1; i <= kRows; ++i) rows.push_back(num8(i) + stext(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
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
  // Prepares and describes the query; the context, the columns described and a row buffer behind them.
  sql_stmtctx_t *prepare(const std::string &text, std::vector<sql_rescol_t> *cols, std::string *row) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return nullptr;
    cols->assign(static_cast<size_t>(n), sql_rescol_t{});
    EXPECT_EQ(sqldescsel(c, cols->data()), 0);
    EXPECT_STREQ(sess.status, "0");
    size_t width = 0;
    for (const sql_rescol_t &k : *cols) width += static_cast<size_t>(k.length);
    row->assign(width, '\0');
    size_t at = 0;
    for (sql_rescol_t &k : *cols) {
      k.value = row->data() + at;
      at += static_cast<size_t>(k.length);
    }
    return c;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

TEST_F(SqlSessReal, PrepareDescribeAndFetchEveryRowOfTheTable) {
  std::vector<sql_rescol_t> cols;
  std::string row;
  sql_stmtctx_t *c = prepare("select t.k as k, s from sesslib.t t;", &cols, &row);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(cols.size(), 2u);
  struct Want {
    const char *name;
    int32_t type, length;
  } want[] = {{"K", 1, 8}, {"S", 2, 8}};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(std::string(cols[i].name, static_cast<size_t>(cols[i].namelen)), want[i].name);
    EXPECT_EQ(std::string(cols[i].name2, static_cast<size_t>(cols[i].name2len)), want[i].name);
    EXPECT_EQ(cols[i].type, want[i].type);
    EXPECT_EQ(cols[i].length, want[i].length);
  }
  int32_t n = 0;
  bool same = true;
  hs_rc_t f;
  while ((f = sqlfetch(c, nullptr)) == 0) {
    ++n;
    double k = 0;
    std::memcpy(&k, cols[0].value, 8);
    const std::string s(static_cast<const char *>(cols[1].value), 8);
    if (same && (k != n || s != stext(n))) {
      ADD_FAILURE() << "row " << n << ": " << k << " " << s;
      same = false;
    }
  }
  EXPECT_EQ(f, SQL_RC_EOD) << said();
  EXPECT_EQ(n, kRows);
  EXPECT_EQ(sqlstmtclose(c), 0);
}

TEST_F(SqlSessReal, NoexecSavedInTheSessionPreparesWithoutRunning) {
  sess.mem->opts.optflags2 |= SQL_OPT2_NOEXEC;
  const std::string upd = "update sesslib.t set k = 0 where k < 10;";
  EXPECT_EQ(sqlexectxt2(&sess, upd.data(), static_cast<int64_t>(upd.size())), 0) << said();
  EXPECT_STREQ(sess.status, "0");
  // A prepared query under NOEXEC has no rows to give.
  std::vector<sql_rescol_t> cols;
  std::string row;
  sql_stmtctx_t *c = prepare("select k from sesslib.t where k < 10;", &cols, &row);
  if (c != nullptr) {
    EXPECT_EQ(sqlfetch(c, nullptr), SQL_RC_EOD);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
  // Without NOEXEC the rows are as they were.
  sess.mem->opts.optflags2 &= ~SQL_OPT2_NOEXEC;
  c = prepare("select k from sesslib.t where k < 10;", &cols, &row);
  ASSERT_NE(c, nullptr);
  std::vector<double> ks;
  while (sqlfetch(c, nullptr) == 0) {
    double k = 0;
    std::memcpy(&k, cols[0].value, 8);
    ks.push_back(k);
  }
  // The scan's rows come in no promised order (now and then the first two of them change places): the rows
  // themselves are what the test asks for.
  std::sort(ks.begin(), ks.end());
  EXPECT_EQ(ks, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sqlstmtclose(c), 0);
}

}  // namespace

namespace {

// The tree switch shows the prepared tree of a fetched query before it is opened.
TEST_F(SqlSessReal, TheTreeSwitchShowsThePreparedTree) {
  sess.mem->opts.optflags |= SQL_OPT_TREE;
  std::vector<sql_rescol_t> cols;
  std::string row;
  sem.lines.clear();
  sql_stmtctx_t *c = prepare("select k from sesslib.t where k < 3;", &cols, &row);
  ASSERT_NE(c, nullptr);
  bool shown = false;
  for (const std::string &l : sem.lines) shown = shown || l.find("The statement's tree after preparation:") != std::string::npos;
  EXPECT_TRUE(shown) << said();
  int32_t n = 0;
  while (sqlfetch(c, nullptr) == 0) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(sqlstmtclose(c), 0);
}

}  // namespace
