// The engine's SQL pass-through against the real server: a supervisor and its data server on 127.0.0.1
// serve the connect, prepare, describe, fetch, destroy, execute and disconnect of the engine client, and the
// rows fetched are the rows of the table written into the domain.
#include <cstring>
#include <string>
#include <vector>

#include "dasample.h"
#include "hpdesock.h"
#include "hpdesql.h"
#include "realserver.h"

namespace {

constexpr int32_t kRows = 5000;

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string row(int32_t i) {
  std::string s(20, ' ');
  const std::string t = "r" + std::to_string(i);
  std::memcpy(s.data(), t.data(), t.size());
  return num8(i) + num8(i % 7) + num8(i % 3) + num8(i * 2.0) + s;
}

class SqlPassReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dasample::columns(cols.data());
    std::vector<std::string> rows;
    for (int32_t i = 0; i < kRows; ++i) rows.push_back(row(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "PASS", cols, rows));
  }
};

TEST_F(SqlPassReal, EngineClientFetchesTheRowsOfTheRealServer) {
  const std::string cs =
      "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
  sqp_conn_t conn{};
  conn.conntext = const_cast<char *>(cs.data());
  conn.connlen = static_cast<int32_t>(cs.size());
  ASSERT_EQ(hpcsqcon(&conn), 0) << pendingtext() << all();
  ASSERT_NE(conn.state, nullptr);
  EXPECT_GT(conn.state->serverid, 0);
  hpde_sqlstmt_t *s = nullptr;
  int32_t ncols = -1;
  const std::string q = "select * from pass";
  ASSERT_EQ(hpcsqpre(&conn, q.data(), static_cast<int32_t>(q.size()), &s, &ncols), 0) << pendingtext() << all();
  ASSERT_EQ(ncols, 5);
  hpde_sqlcol_t cols[5] = {};
  ASSERT_EQ(hpcsqdes(s, cols), 0) << pendingtext();
  const char *names[] = {"ID", "K", "G", "V", "S"};
  std::string got(52, '\0');
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(std::string(cols[i].name, static_cast<size_t>(cols[i].namelen)), names[i]);
    EXPECT_EQ(cols[i].type, i == 4 ? 2 : 1);
    cols[i].dest = got.data() + at;
    at += static_cast<size_t>(cols[i].length);
  }
  ASSERT_EQ(at, 52u);
  int32_t n = 0, bad = 0;
  hs_rc_t rc;
  while ((rc = hpcsqfet(s)) == 0) {
    if (got != row(n)) bad++;
    n++;
  }
  EXPECT_EQ(rc, HPDE_EOF) << pendingtext();
  EXPECT_EQ(n, kRows);
  EXPECT_EQ(bad, 0) << "each row as it was written, in order";
  EXPECT_EQ(hpcsqdst(s), 0) << pendingtext();
  EXPECT_EQ(hpcsqdis(&conn), 0) << pendingtext();
}

}  // namespace
