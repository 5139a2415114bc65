// Reopen, force and close against the real supervisor and data server: a member read under a WHERE clause
// keeps its filter across reopens into another mode and back (with and without the local path); rows appended and forced show in the server's count at once; asynchronous
// index builds still pending at a force are completed by the close or by a reopen, each reply counted once.
#include "memtest.h"

#include <algorithm>

#include "../../wh/tests/whtree.h"
#include "hpcie.h"
#include "hpcoegtr.h"
#include "hpcoewrt.h"
#include "hpcoewse.h"

namespace {

using whtest::Tree;

constexpr int64_t kRows = 1000;

void fillrow(int64_t r, uint8_t *row) {
  const double x = static_cast<double>(r % 10), n = static_cast<double>(r);
  std::memcpy(row, &x, 8);
  std::memcpy(row + 8, &n, 8);
}

wh_node_t *xeq(double v) {
  wh_node_t *x = whtest::col("X", 0, -8);
  x->u.name.colnum = 1;
  return whtest::op(WH_CEQ, {x, whtest::num(v)});
}

class ReopenServer : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    memtest::table(domdir(), "R", {{"X", DA_VT_NUM, 8}, {"N", DA_VT_NUM, 8}}, kRows, fillrow);
    memtest::table(domdir(), "F", {{"X", DA_VT_NUM, 8}, {"N", DA_VT_NUM, 8}}, kRows, fillrow, {}, "alice", 8192);
  }
  // Reads the member to its end: the rows' N values, sorted; *last the final status.
  std::vector<int64_t> readall(hpde_mem_t *m, hs_rc_t *last) {
    std::vector<int64_t> out;
    void *row = nullptr;
    hs_rc_t rc;
    while ((rc = hpcoegtr(m, &row)) == 0) {
      double n;
      std::memcpy(&n, static_cast<char *>(row) + 8, 8);
      out.push_back(static_cast<int64_t>(n));
    }
    *last = rc;
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<int64_t> fives(int64_t from, int64_t to) {
    std::vector<int64_t> v;
    for (int64_t n = from; n <= to; ++n)
      if (n % 10 == 5) v.push_back(n);
    return v;
  }
};

// A clause X = 5 set, then the member reopened for update and for input again: after each reopen every row
// of the clause arrives and no other row (the server drops its copy of the clause with the old mode, the
// member sends it again); without the clause every row. With the local path and over the wire alone.
TEST_F(ReopenServer, WhereSurvivesReopenInAnotherMode) {
  struct Case {
    const char *libref;
    const char *options;
  } cases[] = {{"RLOC", ""}, {"RWIRE", "FASTOPT=YES"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.libref);
    hpde_lib_t *lib = library(c.libref, c.options);
    ASSERT_NE(lib, nullptr) << all() << pendingtext();
    hs_rc_t rc = 0;
    hpde_mem_t *m = open(lib, c.libref, "R", XO_OF_INPUT, &rc);
    ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
    EXPECT_EQ(m->locmem != nullptr, c.options[0] == '\0');
    Tree t(xeq(5));
    ASSERT_EQ(hpcoewse(m, t.root), 0) << pendingtext();
    hs_rc_t last = 0;
    EXPECT_EQ(readall(m, &last), fives(1, kRows));
    EXPECT_EQ(last, HPDE_RC_EOD);
    for (uint32_t flags : {XO_OF_MODIFY, XO_OF_INPUT}) {
      SCOPED_TRACE(flags);
      ASSERT_EQ(hpcoerop(m, flags), 0) << all() << pendingtext();
      EXPECT_EQ(m->rd.where, static_cast<void *>(t.root));
      EXPECT_EQ(readall(m, &last), fives(1, kRows));
      EXPECT_EQ(last, HPDE_RC_EOD) << std::hex << last << pendingtext();
    }
    EXPECT_EQ(hpcoewse(m, nullptr), HPDE_RC_HOSTWHERE) << pendingtext();
    EXPECT_EQ(readall(m, &last).size(), static_cast<size_t>(kRows));
    EXPECT_EQ(close(m), 0) << pendingtext();
  }
}

// Rows appended and forced: the force's reply carries the server's count, which the member reports at once.
// An index defined for asynchronous building is pending at a second force and is completed by the close;
// another, defined on the next open, is completed by a reopen for input (one request each, one reply per
// build, no assertion line). The member opened again has both indexes and every row, which its clause reads
// alike.
TEST_F(ReopenServer, ForceAfterAppendsAndPendingIndexesAtCloseAndReopen) {
  hpde_lib_t *lib = library("FLIB");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  // Asynchronous index builds for these opens (YES/NO entry, value 1).
  static hpde_setting_t settings[2] = {};
  std::memcpy(settings[0].name, "VORNIASY", 8);
  settings[0].flags[3] = 2;
  settings[0].value[3] = 1;
  std::memset(settings[1].name, ' ', 8);
  auto openfor = [&](uint32_t flags) {
    xo_openrec_t r = memtest::openrec(lib, "FLIB", "F", flags);
    r.settings = settings;
    hs_rc_t rc = 0;
    hpde_mem_t *m = open(lib, "FLIB", "F", flags, &rc, &r);
    EXPECT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
    return m;
  };
  auto append = [](hpde_mem_t *m, int64_t from, int64_t to) {
    uint8_t row[16];
    for (int64_t n = from; n <= to; ++n) {
      fillrow(n, row);
      ASSERT_EQ(hpdewrite(m, row), 0) << n << pendingtext();
    }
  };
  auto force = [&](hpde_mem_t *m, int64_t want) {
    m->finish = 1;
    ASSERT_EQ(hpcoefor(m, 0), 0) << all() << pendingtext();
    m->finish = 0;
    EXPECT_EQ(m->nrows, want);
    int64_t count = 0;
    ASSERT_EQ(hpdememinfo(m, 2, &count), 0);
    EXPECT_EQ(count, want);
  };
  auto define = [&](hpde_mem_t *m, const char *name, int32_t col) {
    char name32[32];
    std::memset(name32, ' ', 32);
    std::memcpy(name32, name, std::strlen(name));
    hpde_index_t *ix = nullptr;
    ASSERT_EQ(hpciedef(m, name32, 0, 1, &col, &ix), 0) << name << all() << pendingtext();
  };
  auto clean = [&]() {
    EXPECT_EQ(all().find("ASSERTION FAILED"), std::string::npos) << all();
    EXPECT_EQ(all().find("ASYNCINDEX"), std::string::npos) << all();
  };

  hpde_mem_t *m = openfor(XO_OF_UTILITY);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->asyncidx, 1);
  append(m, kRows + 1, kRows + 500);
  force(m, kRows + 500);
  define(m, "IXX", 1);
  EXPECT_EQ(m->asyncpending, 1);
  append(m, kRows + 501, kRows + 700);
  force(m, kRows + 700);
  EXPECT_EQ(m->asyncpending, 1);
  lines_.clear();
  ASSERT_EQ(close(m), 0) << all() << pendingtext();
  clean();

  m = openfor(XO_OF_UTILITY);
  ASSERT_NE(m, nullptr);
  define(m, "IXN", 2);
  EXPECT_EQ(m->asyncpending, 1);
  lines_.clear();
  ASSERT_EQ(hpcoerop(m, XO_OF_INPUT), 0) << all() << pendingtext();
  EXPECT_EQ(m->asyncpending, 0);
  clean();
  hs_rc_t last = 0;
  EXPECT_EQ(readall(m, &last).size(), static_cast<size_t>(kRows + 700));
  ASSERT_EQ(close(m), 0) << all() << pendingtext();

  hs_rc_t rc = 0;
  hpde_mem_t *in = open(lib, "FLIB", "F", XO_OF_INPUT, &rc);
  ASSERT_NE(in, nullptr) << std::hex << rc << pendingtext();
  EXPECT_EQ(int64_t{in->attr->nrows}, kRows + 700);
  EXPECT_EQ(in->nidx, 2);
  EXPECT_EQ(readall(in, &last).size(), static_cast<size_t>(kRows + 700));
  Tree t(xeq(5));
  ASSERT_EQ(hpcoewse(in, t.root), 0) << pendingtext();
  EXPECT_EQ(readall(in, &last), fives(1, kRows + 700));
  EXPECT_EQ(close(in), 0) << pendingtext();
}

}  // namespace
