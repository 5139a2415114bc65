// kxqlfetch against a real supervisor and data server: all rows of a table of a million rows (numeric and
// character columns), in the blocks the server chooses, delivered into the library's own buffer; their
// count and sums equal those of the rows the table was made from.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "../../src/kxqltok.h"
#include "dasample.h"

namespace {

constexpr int32_t kBigRows = 1000 * 1000;

// Row i: ID = i, S = the last six digits of i, V = (i % 1000) / 2.
double idof(int32_t i) { return i; }
double vof(int32_t i) { return (i % 1000) * 0.5; }
std::string sof(int32_t i) {
  char t[8];
  std::snprintf(t, sizeof t, "%06d", i % 1000000);
  return std::string(t, 6);
}

std::string bigrow(int32_t i) {
  std::string r(22, ' ');
  const double id = idof(i), v = vof(i);
  std::memcpy(&r[0], &id, 8);
  std::memcpy(&r[8], sof(i).data(), 6);
  std::memcpy(&r[14], &v, 8);
  return r;
}

std::string errtext() {
  char *m = nullptr;
  const int32_t n = kxqlgmsg(&m);
  return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
}

class KxqlFetchReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 6, 2);
    dasample::column(cols[2], "V", DA_VT_NUM, 14, 8, 3);
    std::vector<std::string> rows;
    rows.reserve(kBigRows);
    for (int32_t i = 0; i < kBigRows; ++i) rows.push_back(bigrow(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "BIG", cols, rows));
  }
  void SetUp() override {
    ASSERT_NE(vs_, nullptr);
    ASSERT_EQ(kxqlinit(), 0);
  }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
  static std::string constr() {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
  }
};

TEST_F(KxqlFetchReal, AMillionRowsWhoseCountAndSumsEqualTheTable) {
  kxqlcontok_t *t = nullptr;
  ASSERT_EQ(kxqlconnect(constr().c_str(), &t), 0) << errtext();
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  ASSERT_EQ(kxqlperform(t, "select * from big", -1, &actions, &s), 0) << errtext();
  kxqltinfo_t *ti = nullptr;
  ASSERT_EQ(kxqltabinfo(s, &ti), 0);
  ASSERT_EQ(ti->rowlen, 22);
  void *buf = nullptr;
  int32_t len = 0, rc = 0;
  int64_t count = 0, badtext = 0;
  double sumid = 0, sumv = 0, wantid = 0, wantv = 0;
  void *first = nullptr;
  while ((rc = kxqlfetch(s, &buf, &len)) == 0) {
    if (first == nullptr) first = buf;
    ASSERT_EQ(buf, first) << "the library's buffer is reused";
    const char *r = static_cast<const char *>(buf);
    double id = 0, v = 0;
    std::memcpy(&id, r, 8);
    std::memcpy(&v, r + 14, 8);
    sumid += id;
    sumv += v;
    if (std::memcmp(r + 8, sof(static_cast<int32_t>(id)).data(), 6) != 0) badtext++;
    count++;
  }
  EXPECT_EQ(rc, KXQL_ENDDATA) << errtext();
  for (int32_t i = 0; i < kBigRows; ++i) {
    wantid += idof(i);
    wantv += vof(i);
  }
  EXPECT_EQ(count, kBigRows);
  EXPECT_EQ(sumid, wantid);
  EXPECT_EQ(sumv, wantv);
  EXPECT_EQ(badtext, 0);
  EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_ENDDATA);
  EXPECT_EQ(kxqlfreestok(s), 0);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

}  // namespace
