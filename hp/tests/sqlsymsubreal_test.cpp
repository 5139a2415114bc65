// WHERE clauses naming the session's user, from SQL text to rows: table T(K, OWNER) of a domain served by
// a supervisor and its data server on 127.0.0.1, queries prepared by the statement interface for a session
// of user m and fetched row by row. '@VORNUSR' as a comparison operand and as an IN element takes the
// user's name; as a function argument the statement is refused.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hptok.h"
#include "sqlexec.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqxstep.h"

namespace {

constexpr char kLib[9] = "SUBSLIB ";

class SymSubReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "OWNER", DA_VT_CHAR, 8, 8, 2);
    std::vector<std::string> rows;
    const char *owners[] = {"M", "B", "M", "Z", "Q", "MM", "m"};
    for (int i = 1; i <= 7; ++i) {
      const double k = i;
      std::string r(reinterpret_cast<const char *>(&k), 8);
      std::string o(8, ' ');
      std::memcpy(o.data(), owners[i - 1], std::strlen(owners[i - 1]));
      rows.push_back(r + o);
    }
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
    char u[8], g[8];
    std::memset(u, ' ', 8);
    std::memset(g, ' ', 8);
    u[0] = 'm';
    std::memcpy(g, "STAFF", 5);
    ASSERT_EQ(hptokmkgrp(u, g, 0, &tok), 0);
    sess.usertoken = &tok;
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
  // The K values of every row the query gives, sorted; *prc the prepare's status.
  std::vector<int> keys(const std::string &text, hs_rc_t *prc = nullptr) {
    std::vector<int> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (prc != nullptr) *prc = rc;
    if (rc != 0 || c == nullptr) {
      if (c != nullptr) (void)sqlstmtclose(c);
      return out;
    }
    double k = 0;
    sql_rescol_t col{};
    col.type = 1;
    col.length = 8;
    col.value = &k;
    c->coldescs = &col;
    hs_rc_t f;
    while ((f = sqlfetch(c, nullptr)) == 0) out.push_back(static_cast<int>(k));
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    c->coldescs = nullptr;
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
  hp_usertok_t tok{};
};

TEST_F(SymSubReal, SessionUserInComparisonsAndInLists) {
  // The token holds the user upper-cased: only the rows of owner M.
  EXPECT_EQ(keys("select k from subslib.t where owner = '@VORNUSR';"), (std::vector<int>{1, 3})) << said();
  EXPECT_EQ(keys("select k from subslib.t where '@VORNUSR' = owner;"), (std::vector<int>{1, 3})) << said();
  EXPECT_EQ(keys("select k from subslib.t where owner ne '@VORNUSR';"), (std::vector<int>{2, 4, 5, 6, 7})) << said();
  // An IN list with the user among other values, sorted again after the substitution.
  EXPECT_EQ(keys("select k from subslib.t where owner in ('B', '@VORNUSR', 'Z');"), (std::vector<int>{1, 2, 3, 4}))
      << said();
  // A literal that names no session value stays the literal text.
  EXPECT_EQ(keys("select k from subslib.t where owner = '@VORNXYZ';"), (std::vector<int>{})) << said();
}

TEST_F(SymSubReal, SessionUserAsAFunctionArgumentIsRefused) {
  hs_rc_t rc = 0;
  EXPECT_EQ(keys("select k from subslib.t where owner = upcase('@VORNUSR');", &rc), (std::vector<int>{}));
  EXPECT_NE(rc, 0) << said();
  EXPECT_NE(said().find("Symbolic Substition statement not supported"), std::string::npos) << said();
}

}  // namespace
