// WHERE requests, positioning and direct reads against the real data server: a table of 1,000 rows
// (X = row % 10) filtered by the server (result word 1), a second clause in place of the first, a clause no
// row satisfies (result word 3: end of data without row traffic), VORNWHERE=NO (one note, the host
// filters), the previous row at row 1, skips, direct gets and the current row again; a clause and a
// reposition right after appends.
#include "memtest.h"

#include <algorithm>

#include "../../wh/tests/whtree.h"
#include "hpcoegtr.h"
#include "hpcoewrt.h"
#include "hpcoewse.h"
#include "hpdeobsio.h"

namespace {

using whtest::Tree;

constexpr int64_t kRows = 1000;

wh_node_t *xcol() {
  wh_node_t *x = whtest::col("X", 0, -8);
  x->u.name.colnum = 1;
  return x;
}
wh_node_t *xeq(double v) { return whtest::op(WH_CEQ, {xcol(), whtest::num(v)}); }

double valueof(const void *row) {
  double v = 0;
  std::memcpy(&v, row, 8);
  return v;
}

class WhPos : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    auto fill = [](int64_t r, uint8_t *row) {
      const double x = static_cast<double>(r % 10), n = static_cast<double>(r);
      std::memcpy(row, &x, 8);
      std::memcpy(row + 8, &n, 8);
    };
    memtest::table(domdir(), "W", {{"X", DA_VT_NUM, 8}, {"N", DA_VT_NUM, 8}}, kRows, fill);
    for (const char *name : {"A0", "A1", "A2", "A3"})
      memtest::table(domdir(), name, {{"X", DA_VT_NUM, 8}, {"N", DA_VT_NUM, 8}}, 10, fill);
  }
  // Reads the member to its end: the rows' N values; *last the final status.
  std::vector<int64_t> readall(hpde_mem_t *m, hs_rc_t *last) {
    std::vector<int64_t> out;
    void *row = nullptr;
    hs_rc_t rc;
    while ((rc = hpcoegtr(m, &row)) == 0) out.push_back(static_cast<int64_t>(valueof(static_cast<char *>(row) + 8)));
    *last = rc;
    return out;
  }
  hs_rc_t reposition(hpde_mem_t *m, char letter, int64_t value) {
    hpde_req_t r{};
    r.letter = letter;
    r.value = value;
    return hpdeobsio(m, &r);
  }
  hs_rc_t get(hpde_mem_t *m, char letter, int64_t value, void **row) {
    hpde_req_t r{};
    r.letter = letter;
    r.value = value;
    return hpcoeger(m, &r, row);
  }
};

// The server filters (result word 1): only the rows of the clause arrive; a second clause replaces the
// first; a clause no row satisfies ends the data at the next read without any traffic.
TEST_F(WhPos, ServerFiltersAndNoRowQualifies) {
  hpde_lib_t *lib = library("WLIB");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "WLIB", "W", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
  for (double v : {5.0, 3.0}) {
    SCOPED_TRACE(v);
    Tree t(xeq(v));
    ASSERT_EQ(hpcoewse(m, t.root), 0) << pendingtext();
    EXPECT_EQ(m->rd.whnone, 0);
    hs_rc_t last = 0;
    std::vector<int64_t> got = readall(m, &last);
    EXPECT_EQ(last, HPDE_RC_EOD) << std::hex << last << pendingtext();
    // The server's WHERE threads may deliver the rows in any order: every qualifying row once.
    std::sort(got.begin(), got.end());
    std::vector<int64_t> want;
    for (int64_t n = static_cast<int64_t>(v); n <= kRows; n += 10) want.push_back(n);
    EXPECT_EQ(got, want);
  }
  Tree none(whtest::op(WH_CEQ, {whtest::num(1), whtest::num(2)}));
  ASSERT_EQ(hpcoewse(m, none.root), 0) << pendingtext();
  EXPECT_EQ(m->rd.whnone, 1);
  const int64_t before = m->conn->totalbytes, databefore = m->data != nullptr ? m->data->totalbytes : 0;
  void *row = nullptr;
  EXPECT_EQ(hpcoegtr(m, &row), HPDE_RC_EOD);
  EXPECT_EQ(m->conn->totalbytes, before);
  EXPECT_EQ(m->data != nullptr ? m->data->totalbytes : 0, databefore);
  // No clause: every row again.
  ASSERT_EQ(hpcoewse(m, nullptr), HPDE_RC_HOSTWHERE) << pendingtext();
  hs_rc_t last = 0;
  EXPECT_EQ(readall(m, &last).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(close(m), 0) << pendingtext();
}

// VORNWHERE=NO: every clause is the host's, with one note for the member.
TEST_F(WhPos, VornwhereNo) {
  hpde_lib_t *lib = library("NLIB", "VORNWHERE=NO");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hpde_mem_t *m = open(lib, "NLIB", "W", XO_OF_INPUT);
  ASSERT_NE(m, nullptr) << all() << pendingtext();
  Tree t(xeq(5));
  lines_.clear();
  EXPECT_EQ(hpcoewse(m, t.root), HPDE_RC_HOSTWHERE);
  EXPECT_EQ(hpcoewse(m, t.root), HPDE_RC_HOSTWHERE);
  EXPECT_EQ(count(all(), "VORNWHERE"), 1u) << all();
  hs_rc_t last = 0;
  EXPECT_EQ(readall(m, &last).size(), static_cast<size_t>(kRows));
  EXPECT_EQ(close(m), 0) << pendingtext();
}

// Positions: the previous row at row 1 sends nothing; a skip of 0 reads the row after the current one and a
// skip of 2 the third after it; a direct get reads a row by number; 'c' delivers the current row again.
TEST_F(WhPos, PositionKinds) {
  hpde_lib_t *lib = library("PLIB");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hpde_mem_t *m = open(lib, "PLIB", "W", XO_OF_INPUT);
  ASSERT_NE(m, nullptr) << all() << pendingtext();
  void *row = nullptr;
  ASSERT_EQ(hpcoegtr(m, &row), 0) << pendingtext();
  EXPECT_EQ(valueof(static_cast<char *>(row) + 8), 1.0);
  const int64_t before = m->conn->totalbytes;
  EXPECT_EQ(reposition(m, 'p', 0), HPDE_RC_BEFORE1);
  EXPECT_EQ(m->conn->totalbytes, before);
  for (int i = 0; i < 4; i++) ASSERT_EQ(hpcoegtr(m, &row), 0);
  ASSERT_EQ(m->rd.currow, 5);
  struct Step {
    char kind;
    int64_t value;
    int64_t want;
  } steps[] = {{'&', 0, 6}, {'&', 2, 9}, {'#', 17, 17}, {'c', 0, 17}, {'#', 998, 998}, {'@', 40, 40}, {'n', 0, 41},
               {'p', 0, 40}, {'l', 0, 1000}};
  for (const Step &s : steps) {
    SCOPED_TRACE(std::string(1, s.kind) + " " + std::to_string(s.value));
    ASSERT_EQ(get(m, s.kind, s.value, &row), 0) << std::hex << pendingtext();
    EXPECT_EQ(valueof(static_cast<char *>(row) + 8), static_cast<double>(s.want));
    EXPECT_EQ(m->rd.currow, s.want);
  }
  // Direct gets outside the table.
  EXPECT_EQ(get(m, '#', kRows + 5, &row), HPDE_RC_EOD);
  EXPECT_EQ(m->rd.currow, kRows + 1);
  EXPECT_EQ(close(m), 0) << pendingtext();
}

}  // namespace

namespace {

// Rows appended on an update open over the wire (the server's append running on its data path), then a
// clause set or a reposition and a read, with and without a force between: the append ends before the
// request, which is answered (not left waiting for rows that never come), and the appended rows are read.
TEST_F(WhPos, RequestsAfterAppendsEndTheAppendFirst) {
  hpde_lib_t *lib = library("ALIB", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  struct Case {
    const char *table;
    bool force;  // slot 47 with code 0 after the appends: the block goes out, the append goes on
    bool where;  // X = 3, else a reposition to row 2
  } cases[] = {{"A0", false, true}, {"A1", true, true}, {"A2", false, false}, {"A3", true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.table);
    hpde_mem_t *m = open(lib, "ALIB", c.table, XO_OF_MODIFY);
    ASSERT_NE(m, nullptr) << all() << pendingtext();
    for (int64_t r = 11; r <= 13; ++r) {
      uint8_t row[16];
      const double x = static_cast<double>(r % 10), n = static_cast<double>(r);
      std::memcpy(row, &x, 8);
      std::memcpy(row + 8, &n, 8);
      ASSERT_EQ(hpdewrite(m, row), 0) << pendingtext();
    }
    if (c.force) {
      ASSERT_EQ(hpcoefor(m, 0), 0) << pendingtext();
    }
    hs_rc_t last = 0;
    if (c.where) {
      Tree t(xeq(3));
      ASSERT_EQ(hpcoewse(m, t.root), 0) << pendingtext();
      std::vector<int64_t> got = readall(m, &last);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<int64_t>{3, 13}));
      EXPECT_EQ(hpcoewse(m, nullptr), HPDE_RC_HOSTWHERE) << pendingtext();
    } else {
      ASSERT_EQ(reposition(m, '@', 2), 0) << pendingtext();
      std::vector<int64_t> got = readall(m, &last);
      std::vector<int64_t> want;
      for (int64_t n = 2; n <= 13; ++n) want.push_back(n);
      EXPECT_EQ(got, want);
    }
    EXPECT_EQ(last, HPDE_RC_EOD) << std::hex << last << pendingtext();
    int64_t count = 0;
    EXPECT_EQ(hpdememinfo(m, 2, &count), 0) << pendingtext();
    EXPECT_EQ(count, 13);
    EXPECT_EQ(close(m), 0) << pendingtext();
  }
}

}  // namespace
