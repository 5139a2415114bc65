// Member maintenance against the real supervisor and data server: a bulk load's buffers filled with rows
// appended through slot 34 and read back whole; group-by results read through slot 117 (grouped rows equal
// to a brute-force grouping, a second group-by on the same member with another result record, a WHERE no
// row satisfies still giving the one row of a query without group columns, an empty member) and the notes
// that end them.
#include "memtest.h"

#include <map>

#include "../../wh/tests/whtree.h"
#include "hpcoegtr.h"
#include "hpcoemnt.h"
#include "hpcoewrt.h"
#include "hpcoewse.h"

namespace {

using whtest::Tree;

constexpr int64_t kRows = 20000;
constexpr int32_t kRecLen = 32;  // K, G and V numbers, S 8 characters

double kval(int64_t r) { return static_cast<double>(r % 7); }
double gval(int64_t r) { return static_cast<double>((r * 37) % 50); }
double vval(int64_t r) { return static_cast<double>(r) * 0.5; }

void fillrow(int64_t r, uint8_t *p) {
  const double k = kval(r), g = gval(r), v = vval(r);
  std::memcpy(p, &k, 8);
  std::memcpy(p + 8, &g, 8);
  std::memcpy(p + 16, &v, 8);
  char s[24];
  std::snprintf(s, sizeof s, "s%07lld", static_cast<long long>(r % 10000000));
  std::memcpy(p + 24, s, 8);
}

uint64_t rowhash(const void *row, int32_t n) {
  const auto *p = static_cast<const unsigned char *>(row);
  uint64_t h = 1469598103934665603ULL;
  for (int32_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

double at(const void *row, int32_t off) {
  double d;
  std::memcpy(&d, static_cast<const char *>(row) + off, 8);
  return d;
}

wh_node_t *kcol() {
  wh_node_t *x = whtest::col("K", 0, -8);
  x->u.name.colnum = 1;
  return x;
}

// One result column of a group-by: keyword, first column, offset and length in the result record, type.
hpde_grpitem_t item(const char *keyword, int32_t col, int32_t off, int32_t len = 8, uint8_t type = 1) {
  hpde_grpitem_t it{};
  std::memset(it.raw, ' ', 8);
  std::memcpy(it.raw, keyword, std::strlen(keyword));
  it.w[0] = col;
  it.w[2] = off;
  it.w[3] = len;
  it.type = type;
  return it;
}

class MaintServer : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    const std::vector<memtest::Col> cols = {
        {"K", DA_VT_NUM, 8}, {"G", DA_VT_NUM, 8}, {"V", DA_VT_NUM, 8}, {"S", DA_VT_CHAR, 8}};
    memtest::table(domdir(), "GRP", cols, kRows, fillrow);
    memtest::table(domdir(), "EMPTY", cols, 0, fillrow);
    memtest::table(domdir(), "LOAD", cols, 0, fillrow);
  }
  // Reads the group-by result rows through slot 117 to their end: the rows, *last the final status.
  std::vector<std::string> results(hpde_mem_t *m, int32_t reclen, hs_rc_t *last) {
    std::vector<std::string> out;
    void *row = nullptr;
    hs_rc_t rc;
    while ((rc = hpcoesgs(m, &row)) == 0) out.emplace_back(static_cast<const char *>(row), static_cast<size_t>(reclen));
    *last = rc;
    return out;
  }
};

// Slot 37 on a member opened for appends: the server's rows per block and record length become the member's
// blocking, the first row's place is the start of the new row-block buffer, and rows placed there and
// appended through slot 34 are the member's rows after the close, in order and whole.
TEST_F(MaintServer, BulkLoadAppendsThroughTheLoadBuffers) {
  constexpr int64_t kLoad = 50000;
  hpde_lib_t *lib = library("LLIB");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "LLIB", "LOAD", XO_OF_MODIFY, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
  m->nrows = 77;  // the load starts the member's count afresh
  void *place = nullptr;
  const int64_t sent = m->conn->totalbytes;
  ASSERT_EQ(hpcoeloa(m, &place), 0) << pendingtext();
  EXPECT_GT(m->conn->totalbytes, sent);
  EXPECT_EQ(m->reclen, kRecLen);
  EXPECT_EQ(int64_t{m->attr->reclen}, kRecLen);
  EXPECT_GE(m->blkfactor, 1);
  EXPECT_EQ(m->blksize, m->blkfactor * (kRecLen + 8));
  EXPECT_EQ(m->rply->blkfactor, m->blkfactor);
  EXPECT_EQ(place, static_cast<void *>(m->blkbuf));
  EXPECT_EQ(m->nrows, 0);
  uint64_t want = 0;
  for (int64_t r = 1; r <= kLoad; ++r) {
    fillrow(r, static_cast<uint8_t *>(place));
    want += rowhash(place, kRecLen);
    ASSERT_EQ(hpcoeast(m, &place), 0) << r << pendingtext();
  }
  EXPECT_EQ(m->nrows, kLoad);
  ASSERT_EQ(close(m), 0) << all() << pendingtext();
  hpde_mem_t *in = open(lib, "LLIB", "LOAD", XO_OF_INPUT, &rc);
  ASSERT_NE(in, nullptr) << std::hex << rc << pendingtext();
  EXPECT_EQ(int64_t{in->attr->nrows}, kLoad);
  uint64_t got = 0;
  int64_t n = 0;
  void *row = nullptr;
  while ((rc = hpcoegtr(in, &row)) == 0) {
    got += rowhash(row, kRecLen);
    ++n;
    if (n == 1 || n == kLoad) { EXPECT_EQ(at(row, 16), vval(n)) << n; }
  }
  EXPECT_EQ(rc, HPDE_RC_EOD) << std::hex << rc << pendingtext();
  EXPECT_EQ(n, kLoad);
  EXPECT_EQ(got, want);
  EXPECT_EQ(close(in), 0) << pendingtext();
}

// Group-by results through slot 117 on one member: grouped by G (COUNT, SUM of V) equal to a brute-force
// grouping; a second group-by without group columns and a WHERE on K, with a shorter result record; a WHERE
// no row satisfies still gives the one row of COUNT 0; the same request on a member without rows. Each
// result ends with the notes request (status 0x00010001), and a further call answers the end again.
TEST_F(MaintServer, GroupResultsAndNotes) {
  hpde_lib_t *lib = library("GLIB");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "GLIB", "GRP", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
  void **slots = m->hostslots;

  // Grouped by G: G, COUNT, SUM(V).
  {
    const hpde_grpitem_t items[3] = {item("", 2, 0), item("COUNT", 0, 8), item("SUM", 3, 16)};
    const int32_t desc[7] = {3, 0, 3, 24, 1, 0, 0};
    const int32_t groups[1] = {2};
    ASSERT_EQ(hpcoegrp(m, desc, items, groups, nullptr, nullptr, nullptr), 0) << pendingtext();
    std::map<double, std::pair<double, double>> ref;
    for (int64_t r = 1; r <= kRows; ++r) {
      auto &e = ref[gval(r)];
      e.first += 1;
      e.second += vval(r);
    }
    hs_rc_t last = 0;
    lines_.clear();
    const std::vector<std::string> rows = results(m, 24, &last);
    EXPECT_EQ(last, HPDE_RC_ROWEND) << std::hex << last << pendingtext();
    ASSERT_EQ(rows.size(), ref.size());
    std::map<double, std::pair<double, double>> got;
    for (const std::string &r : rows) got[at(r.data(), 0)] = {at(r.data(), 8), at(r.data(), 16)};
    EXPECT_EQ(got, ref);
    // No notes for this request: nothing printed.
    EXPECT_EQ(all(), "");
    // The result rows were read on a handle of their own: the host's read slot is still the member's reader.
    ASSERT_NE(m->grpresult, nullptr);
    EXPECT_EQ(m->grpresult->hostslots, nullptr);
    if (slots != nullptr) { EXPECT_EQ(slots[0], reinterpret_cast<void *>(&hpcoegtr)); }
    void *row = nullptr;
    EXPECT_EQ(hpcoesgs(m, &row), HPDE_RC_ROWEND);
  }

  // No group columns, a WHERE on K: one row of a shorter record. A clause no row can satisfy (the server
  // says so: no row qualifies) still gives the row of COUNT 0.
  struct Case {
    const char *what;
    bool never;          // 1 = 2 in place of K = 3
    double count, sum;
  };
  double n3 = 0, s3 = 0;
  for (int64_t r = 1; r <= kRows; ++r)
    if (kval(r) == 3) {
      n3 += 1;
      s3 += vval(r);
    }
  for (const Case &c : {Case{"K = 3", false, n3, s3}, Case{"1 = 2", true, 0, 0}}) {
    SCOPED_TRACE(c.what);
    const hpde_grpitem_t items[2] = {item("COUNT", 0, 0), item("SUM", 3, 8)};
    const int32_t desc[7] = {2, 0, 2, 16, 0, 0, 0};
    Tree where(c.never ? whtest::op(WH_CEQ, {whtest::num(1), whtest::num(2)})
                       : whtest::op(WH_CEQ, {kcol(), whtest::num(3)}));
    ASSERT_EQ(hpcoegrp(m, desc, items, nullptr, nullptr, where.root, nullptr), 0) << pendingtext();
    EXPECT_EQ(m->grpresult, nullptr);
    EXPECT_EQ(m->rd.whnone, c.never ? 1 : 0);
    hs_rc_t last = 0;
    const std::vector<std::string> rows = results(m, 16, &last);
    EXPECT_EQ(last, HPDE_RC_ROWEND) << std::hex << last << pendingtext();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(at(rows[0].data(), 0), c.count);
    if (c.count > 0) { EXPECT_EQ(at(rows[0].data(), 8), c.sum); }
  }
  EXPECT_EQ(close(m), 0) << pendingtext();

  // A member without rows: COUNT alone still gives its one row.
  hpde_mem_t *e = open(lib, "GLIB", "EMPTY", XO_OF_INPUT, &rc);
  ASSERT_NE(e, nullptr) << std::hex << rc << pendingtext();
  const hpde_grpitem_t count[1] = {item("COUNT", 0, 0)};
  const int32_t desc[7] = {1, 0, 1, 8, 0, 0, 0};
  ASSERT_EQ(hpcoegrp(e, desc, count, nullptr, nullptr, nullptr, nullptr), 0) << pendingtext();
  hs_rc_t last = 0;
  const std::vector<std::string> rows = results(e, 8, &last);
  EXPECT_EQ(last, HPDE_RC_ROWEND) << std::hex << last << pendingtext();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(at(rows[0].data(), 0), 0.0);
  EXPECT_EQ(close(e), 0) << pendingtext();
}

}  // namespace
