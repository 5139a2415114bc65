// Reads by row number. The navigation arithmetic against tables with and without deleted rows and inside
// observation ranges; then both methods over a real connection on a 100-row table with deleted rows: single
// rows with their statuses, blocks on a data-path socket, the WHERE clause (with the refused modes), a
// record lock held by another open of the member, and hidden columns inside a kept-column list.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "hpaccess.h"
#include "hpdomtest.h"
#include "hpdstest.h"
#include "hpfryoe.h"
#include "hplmt.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpobsnav.h"
#include "hpoeopn.h"
#include "hpoepnt.h"
#include "hpoetest.h"
#include "hprdfree.h"
#include "hptktrans.h"
#include "hsnls.h"
#include "hpswtest.h"
#include "hsmempool.h"

namespace {

// ---- navigation -------------------------------------------------------------------------------------------

class Nav : public hpds::Lib {
 protected:
  void SetUp() override {
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    for (const char *name : {"plain", "gaps"}) {
      create(name, {{"ID", DA_VT_NUM, 8}}, 20, 8);
      da_fid_t *f = open(name, 2);
      ASSERT_NE(f, nullptr);
      append(f, 20, [](int64_t r, uint8_t *row) {
        const double d = static_cast<double>(r);
        std::memcpy(row, &d, 8);
      });
      if (std::strcmp(name, "gaps") == 0) {
        for (int64_t r : {1, 5, 6, 7, 20}) ASSERT_EQ(DADELOBS(f, r), 0) << r;
      }
      ASSERT_EQ(DACLOSE(f), 0);
    }
  }
};

TEST_F(Nav, ModesWithAndWithoutDeletedRows) {
  struct Case {
    const char *table;
    int64_t first, last;  // the observation range of the open (last 0: to the end)
    int32_t mode;
    int64_t n;
    hs_rc_t rc;
    int64_t row;  // where it lands (status 0)
  };
  const Case cases[] = {
      // Without deleted rows.
      {"plain", 1, 0, 0, 0, HP_NAV_BEFORE, 0},
      {"plain", 1, 0, 0, 5, 0, 5},
      {"plain", 1, 0, 0, 21, HP_NAV_ABOVE, 0},
      {"plain", 3, 0, 0, 2, HP_NAV_BEFORE, 0},
      {"plain", 1, 0, 1, 7, 0, 20},
      {"plain", 1, 10, 1, 7, 0, 10},
      {"plain", 1, 0, 2, 7, 0, 1},
      {"plain", 3, 0, 2, 7, 0, 3},
      {"plain", 1, 0, 3, 5, 0, 4},
      {"plain", 1, 0, 3, 1, HP_NAV_BELOW, 0},
      {"plain", 1, 0, 3, 100, 0, 20},
      {"plain", 1, 10, 3, 15, 0, 10},  // from behind the range: its last row, never row 14
      {"plain", 1, 0, 4, 5, 0, 6},
      {"plain", 1, 0, 4, 20, HP_NAV_ABOVE, 0},
      {"plain", 1, 0, -3, 10, 0, 13},
      {"plain", 1, 0, -3, 18, HP_NAV_ABOVE, 0},
      {"plain", 1, 0, 9, 11, 0, 11},  // no navigation
      // Rows 1, 5, 6, 7 and 20 deleted.
      {"gaps", 1, 0, 0, 5, HP_NAV_DELETED, 0},
      {"gaps", 1, 0, 0, 4, 0, 4},
      {"gaps", 1, 0, 1, 0, 0, 19},
      {"gaps", 1, 0, 2, 0, 0, 2},
      {"gaps", 1, 0, 3, 8, 0, 4},
      {"gaps", 1, 0, 3, 2, HP_NAV_BELOW, 0},
      {"gaps", 1, 0, 3, 100, 0, 19},
      {"gaps", 1, 0, 4, 4, 0, 8},
      {"gaps", 1, 0, 4, 19, HP_NAV_ABOVE, 0},
      {"gaps", 1, 0, -2, 4, 0, 9},
      {"gaps", 1, 0, -1, 0, 0, 2},
      {"gaps", 1, 0, -2, 18, HP_NAV_ABOVE, 0},
      {"gaps", 5, 7, 2, 0, HP_NAV_ABOVE, 0},  // a range of deleted rows only
      {"gaps", 5, 7, 1, 0, HP_NAV_BELOW, 0},
      {"gaps", 3, 0, 4, 0, 0, 3},  // "next" from before the range lands inside it
      // A range that runs past the data (a get's upper bound is the range's end): rows behind row 20 are
      // not present, neither in the last bitmap's block (rows 21 to 24) nor in the blocks behind it.
      {"gaps", 1, 22, 1, 0, 0, 19},
      {"gaps", 1, 30, 1, 0, 0, 19},
      {"gaps", 1, 30, 3, 30, 0, 19},
      {"gaps", 1, 30, 3, 26, 0, 19},
      {"gaps", 1, 30, 3, 100, 0, 19},
      {"gaps", 1, 30, 4, 19, HP_NAV_ABOVE, 0},
      {"gaps", 1, 30, 4, 24, HP_NAV_ABOVE, 0},
      {"gaps", 1, 30, 2, 0, 0, 2},
      {"gaps", 21, 30, 2, 0, HP_NAV_ABOVE, 0},
      {"gaps", 21, 30, 1, 0, HP_NAV_BELOW, 0},
      {"gaps", 21, 30, 4, 0, HP_NAV_ABOVE, 0},
      {"gaps", 21, 30, 3, 30, HP_NAV_BELOW, 0},
      {"gaps", 1, 30, -1, 19, HP_NAV_ABOVE, 0},
  };
  for (const Case &c : cases) {
    hp_yoehdl_t *t = handle(c.table, 0);
    ASSERT_NE(t, nullptr);
    t->obs_first = c.first;
    t->obs_last = c.last;
    const int64_t rows = static_cast<da_fid_t *>(t->table)->hdr->rows;
    const int64_t upper = c.last > 0 ? c.last : rows;
    int64_t n = c.n;
    const hs_rc_t rc = hpobsnav(t, upper, c.mode, &n);
    SCOPED_TRACE(std::string(c.table) + " mode " + std::to_string(c.mode) + " from " + std::to_string(c.n));
    EXPECT_EQ(rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(n, c.row);
    }
    EXPECT_EQ(hpobsclose(t), 0);
  }
}

// Row numbers from the request are the client's: any 64-bit number, before row 1 or at the ends of the range.
TEST_F(Nav, ClientRowNumbersAtTheEndsOfTheInt64Range) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char *table;
    int32_t mode;
    int64_t n;
    hs_rc_t rc;
    int64_t row;
  };
  const Case cases[] = {
      {"plain", -3, kMax, HP_NAV_ABOVE, 0},   {"gaps", -3, kMax, HP_NAV_ABOVE, 0},
      {"plain", -3, kMax - 2, HP_NAV_ABOVE, 0}, {"plain", -3, kMin, HP_NAV_BEFORE, 0},
      {"plain", -3, -1, 0, 2},                 // plain arithmetic
      {"gaps", -3, -1, 0, 4},                  // rows begin at 1 (deleted): rows 2, 3, 4
      {"gaps", -3, kMin, 0, 4},                {"gaps", -1, -100, 0, 2},
      {"plain", 4, kMax, HP_NAV_ABOVE, 0},    {"gaps", 4, kMax, HP_NAV_ABOVE, 0},
      {"plain", 4, kMin, 0, 1},                {"gaps", 4, kMin, 0, 2},
      {"plain", 3, kMin, HP_NAV_BELOW, 0},    {"gaps", 3, kMin, HP_NAV_BELOW, 0},
      {"plain", 3, kMax, 0, 20},               {"gaps", 3, kMax, 0, 19},
      {"plain", 0, kMin, HP_NAV_BEFORE, 0},   {"gaps", 0, kMax, HP_NAV_ABOVE, 0},
  };
  for (const Case &c : cases) {
    hp_yoehdl_t *t = handle(c.table, 0);
    ASSERT_NE(t, nullptr);
    const int64_t upper = static_cast<da_fid_t *>(t->table)->hdr->rows;
    int64_t n = c.n;
    SCOPED_TRACE(std::string(c.table) + " mode " + std::to_string(c.mode) + " from " + std::to_string(c.n));
    EXPECT_EQ(hpobsnav(t, upper, c.mode, &n), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(n, c.row);
    }
    EXPECT_EQ(hpobsclose(t), 0);
  }
}

// ---- the methods -----------------------------------------------------------------------------------------

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;

constexpr int64_t kRows = 100;
const int64_t kDeleted[] = {10, 11, 12, 50};

struct Dir {
  datest::TmpDir tmp;
  std::string dir;
  bool ok = false;
  Dir() {
    dir = tmp.sub("lib");
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) < 0) return;
    ok = hpsw::make_table(lib, "R", kRows, 16, 0, false) == 0 && stored_form(lib);
    for (const char *name : {"R", "O"}) {
      if (!ok) break;
      da_openreq_t r = hpsw::request(name, 2);
      da_fid_t *f = nullptr;
      ok = daropen(lib, &r, nullptr, &f) == 0;
      for (int64_t d : kDeleted) ok = ok && DADELOBS(f, d) == 0;
      ok = ok && darclos(f) == 0;
    }
    (void)dafrlib(lib);
  }
  // Table O: R's rows in organisation 2, whose stored rows are longer than the rows its cursors hand back.
  static bool stored_form(da_lib_t *lib) {
    da_openreq_t r = hpsw::request("O", 1);
    r.org = 2;
    r.dmrows = 16;
    da_fid_t *f = nullptr;
    if (daropen(lib, &r, nullptr, &f) != 0) return false;
    da_namestr_t v[5];
    dataset::columns(v);
    std::vector<uint8_t> buf(static_cast<size_t>(kRows) * hpsw::kRowLen);
    for (int64_t i = 0; i < kRows; ++i) hpsw::make_row(buf.data() + i * hpsw::kRowLen, i + 1);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    el.count = static_cast<int32_t>(kRows);
    el.pos = -1;
    bool ok = dadefvars(f, 5, v) == 0 && f->hdr->storedrowlen > f->hdr->rowlen &&
              DAGETIOCB(f, DA_IOF_ROWPOS, &cb) == 0 && DASETBUF(cb, &el, static_cast<int32_t>(buf.size())) == 0 &&
              DAWRITEV(cb, 1) == 0;
    if (cb != nullptr) ok = DAFREEIOCB(cb) == 0 && ok;
    return darclos(f) == 0 && ok;
  }
};
Dir *dir = nullptr;

struct Block {
  int32_t word = 0;
  std::vector<std::pair<int64_t, std::string>> rows;
};

class ByRow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (dir == nullptr) dir = new Dir;
  }
  Conn c;
  int32_t id = 0;
  hp_yoehdl_t *t = nullptr;
  int dp = -1;  // the client's end of the data path
  void SetUp() override {
    ASSERT_TRUE(dir->ok);
    Assign a;
    a.path = dir->dir;
    const int32_t dom = c.assign(a);
    ASSERT_GT(dom, 0);
    hpoe::Open o;
    o.dom = dom;
    o.name = table();
    o.bufsize = 4 * hpsw::kRowLen;  // four rows a block
    const hpoe::Opened op = hpoe::open(c, o);
    id = op.id;
    ASSERT_EQ(op.rc, HP_REQ_DONE);
    ASSERT_GT(id, 0);
    t = hpyoeget(c.c.gcb, id, "test", 0);
    ASSERT_NE(t, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    if (t->datasock >= 0) ::close(t->datasock);
    t->datasock = sv[0];
    dp = sv[1];
  }
  void TearDown() override {
    if (dp >= 0) ::close(dp);
  }
  virtual const char *table() const { return "R"; }
  std::string req(int64_t n, int32_t mode) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(n)).i32(static_cast<uint32_t>(mode));
    return b.b;
  }
  Reply get(int64_t n, int32_t mode) {
    EXPECT_EQ(c.call(YOEGER, req(n, mode)), HP_REQ_DONE);
    return c.reply();
  }
  Reply point(int64_t n, int32_t mode) {
    EXPECT_EQ(c.call(YOEPNT, req(n, mode)), HP_REQ_DONE);
    return c.reply();
  }
  // One data-path block (expanded when compressed) of rows of `len` bytes behind their row numbers.
  Block block(int32_t len) {
    Block b;
    std::string w = hptest::readn(dp, 4);
    if (w.size() != 4) return b;
    std::memcpy(&b.word, w.data(), 4);
    if (b.word == 0) return b;
    std::string bytes = hptest::readn(dp, static_cast<size_t>(b.word > 0 ? b.word : -b.word));
    if (b.word > 0) {
      std::string out(1 << 16, '\0');
      const int64_t k = hsrle(1, &out[0], bytes.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(bytes.size()));
      out.resize(k > 0 ? static_cast<size_t>(k) : 0);
      bytes = out;
    }
    for (size_t at = 0; at + 8 + static_cast<size_t>(len) <= bytes.size(); at += 8 + static_cast<size_t>(len)) {
      int64_t num = 0;
      std::memcpy(&num, bytes.data() + at, 8);
      b.rows.emplace_back(num, bytes.substr(at + 8, static_cast<size_t>(len)));
    }
    return b;
  }
  static int64_t obsof(const Reply &r, int32_t len) {
    return (static_cast<int64_t>(r.be(44 + static_cast<size_t>(len))) << 32) | r.be(48 + static_cast<size_t>(len));
  }
  // The row gets and the point reads of the tables' rows, with their statuses.
  void gets();
  void points();
  // Sets "K op value" as the WHERE clause.
  void where(int kind, double value) {
    const std::string tree = hpsw::Stored(kind, "K", 2, 8, value).text();
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    Body rest;
    rest.i32(0).i32(0);
    ASSERT_EQ(c.call(YOEWSE, b.b + tree + rest.b), HP_REQ_DONE);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 25) << std::hex << r.status();
  }
};

void ByRow::gets() {
  struct Case {
    int64_t n;
    int32_t mode;
    int32_t status;
    int64_t row;  // 0: no row
  };
  const Case cases[] = {
      {5, 0, 0, 5},       {10, 0, 1511, 0},  // deleted
      {0, 0, 1510, 0},    {0, 1, 0, 100},    {0, 2, 0, 1},   {9, 4, 0, 13}, {13, 3, 0, 9},
      {100, 4, 1502, 0},  {1, 3, 772, 0},    {48, -2, 0, 51}, {500, 0, 1502, 0},
      // Row numbers at the ends of the 64-bit range.
      {-1, -3, 0, 3},     {std::numeric_limits<int64_t>::min(), -3, 0, 3},
      {std::numeric_limits<int64_t>::max(), -3, 1502, 0},       {std::numeric_limits<int64_t>::max(), 4, 1502, 0},
      {std::numeric_limits<int64_t>::min(), 3, 772, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("row " + std::to_string(k.n) + " mode " + std::to_string(k.mode));
    const Reply r = get(k.n, k.mode);
    ASSERT_EQ(r.kind(), 36);
    EXPECT_EQ(r.status(), k.status);
    const int32_t len = static_cast<int32_t>(r.be(20));
    ASSERT_EQ(r.length(), 52 + len);
    if (k.row == 0) {
      EXPECT_EQ(len, 0);
      EXPECT_EQ(obsof(r, 0), 0);
      continue;
    }
    ASSERT_EQ(len, hpsw::kRowLen);
    EXPECT_EQ(r.raw.substr(24, static_cast<size_t>(len)), hpsw::row_of(k.row));
    EXPECT_EQ(obsof(r, len), k.row);
  }
}

void ByRow::points() {
  struct Case {
    int64_t n;
    int32_t mode;
    int32_t status;
    std::vector<int64_t> rows;  // the block (status 0)
  };
  const Case cases[] = {
      {9, 0, 0, {9, 13, 14, 15}},   // deleted rows are stepped over
      {0, 2, 0, {1, 2, 3, 4}},      {8, -3, 0, {14, 15, 16, 17}},
      {0, 1, 0, {100}},             {100, 4, 1502, {}},
      {0, 0, 771, {}},              {50, 0, 1511, {}},
      {2, 3, 0, {1, 2, 3, 4}},      {1, 3, 1512, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("row " + std::to_string(k.n) + " mode " + std::to_string(k.mode));
    const Reply r = point(k.n, k.mode);
    ASSERT_EQ(r.kind(), 54);
    ASSERT_EQ(r.length(), 40);
    EXPECT_EQ(r.status(), k.status);
    if (k.status != 0) continue;
    const Block b = block(hpsw::kRowLen);
    ASSERT_EQ(b.rows.size(), k.rows.size());
    for (size_t i = 0; i < b.rows.size(); ++i) {
      EXPECT_EQ(b.rows[i].first, k.rows[i]);
      EXPECT_EQ(b.rows[i].second, hpsw::row_of(k.rows[i]));
    }
  }
}

TEST_F(ByRow, GetReturnsOneRowWithItsStatus) { gets(); }
TEST_F(ByRow, PointSendsOneBlockFromThePosition) { points(); }

// The same reads of a table whose rows are stored in a longer form than the one its cursors hand back: the
// reader's buffer holds the rows the cursor gives, at the row length.
class ByRowStoredForm : public ByRow {
 protected:
  const char *table() const override { return "O"; }
};
TEST_F(ByRowStoredForm, GetReturnsOneRowWithItsStatus) { gets(); }
TEST_F(ByRowStoredForm, PointSendsOneBlockFromThePosition) { points(); }

TEST_F(ByRow, PointUnderWhereFiltersAndRefusesLastAndPrevious) {
  where(WH_CGT, 40);  // K = row number here: rows 41 .. 100, row 50 deleted
  struct Case {
    int64_t n;
    int32_t mode;
    uint32_t status;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {0, 2, 0, {41, 42, 43, 44}},
      {1, -2, 0, {43, 44, 45, 46}},      // two qualifying rows passed over
      {47, 4, 0, {48, 49, 51, 52}},
      {45, 0, 0, {45, 46, 47, 48}},
      {98, 0, 0, {98, 99, 100}},
      {0, 3, 0x800003ad, {}},
      {0, 1, 0x800003ad, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE("row " + std::to_string(k.n) + " mode " + std::to_string(k.mode));
    const Reply r = point(k.n, k.mode);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), k.status);
    if (k.status != 0) continue;
    ASSERT_EQ(r.kind(), 54);
    const Block b = block(hpsw::kRowLen);
    ASSERT_EQ(b.rows.size(), k.rows.size());
    for (size_t i = 0; i < b.rows.size(); ++i) EXPECT_EQ(b.rows[i].first, k.rows[i]);
  }
  // A clause no row meets: an empty block is the end-of-data word alone.
  where(WH_CGT, 1000);
  const Reply r = point(0, 2);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(block(hpsw::kRowLen).word, 0);
}

TEST_F(ByRow, RowLockedByAnotherOpenComesBackWithItsHolder) {
  rltest::start();
  t->openflags |= 0x10000;  // skip rows another open holds
  ASSERT_EQ(hpoplmt(t), 0);
  HPDGCB *og = hpgcbnew();
  std::memcpy(og->user, "OTHER   ", 8);
  std::memcpy(og->osuser, "osother ", 8);
  og->clthread = reinterpret_cast<hs_thread_t *>(uintptr_t{0x4242});
  hp_yoehdl_t other{};
  other.gcb = og;
  other.lib = t->lib;
  other.namelen = t->namelen;
  std::memcpy(other.name, t->name, 32);
  std::memcpy(other.memtype, t->memtype, 8);
  other.openflags = 0x10000;
  other.blkfactor = 4;
  ASSERT_EQ(hpoplmt(&other), 0);
  ASSERT_EQ(other.lmt.lock(&other, 7), 0);

  Reply r = get(7, 0);
  EXPECT_EQ(r.status(), 1000);
  ASSERT_EQ(static_cast<int32_t>(r.be(20)), hpsw::kRowLen);
  EXPECT_EQ(r.raw.substr(24, hpsw::kRowLen), hpsw::row_of(7));
  EXPECT_EQ(r.raw.substr(24 + hpsw::kRowLen, 8), "osother ");
  EXPECT_EQ(r.raw.substr(32 + hpsw::kRowLen, 8), "OTHER   ");
  EXPECT_EQ(r.be(40 + hpsw::kRowLen), 0x4242u);
  // A row nobody else holds is locked for this open.
  r = get(8, 0);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(t->lmt.query(t, 8), 1);
  EXPECT_EQ(t->lk_last_row, 8) << "the row get records the row it locked";
  // An unlock of another row (one this open does not hold: refused) leaves it recorded; an unlock of that
  // row releases it and forgets it.
  auto unlock = [&](int64_t row) {
    Body u;
    u.i32(static_cast<uint32_t>(id)).i64(row);
    EXPECT_EQ(c.call(YOEULK, u.b), HP_REQ_DONE);
    return static_cast<uint32_t>(c.reply().status());
  };
  EXPECT_NE(unlock(9), 0u);
  EXPECT_EQ(t->lk_last_row, 8);
  EXPECT_EQ(t->lmt.query(t, 8), 1);
  EXPECT_EQ(unlock(8), 0u);
  EXPECT_EQ(t->lk_last_row, 0);
  EXPECT_EQ(t->lmt.query(t, 8), 0);
  r = get(8, 0);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(t->lk_last_row, 8);

  // The block of a point read: the held row's number negated, the holder in the reply (names b, a).
  r = point(7, 0);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.raw.substr(20, 8), "OTHER   ");
  EXPECT_EQ(r.raw.substr(28, 8), "osother ");
  EXPECT_EQ(r.be(36), 0x4242u);
  Block b = block(hpsw::kRowLen);
  ASSERT_EQ(b.rows.size(), 1u);  // one row at a time under record locks
  EXPECT_EQ(b.rows[0].first, -7);
  EXPECT_EQ(t->lmt.query(t, 8), 0) << "the earlier lock set was released";

  // A negative mode under record locks goes one row further, sends a whole block and locks only its first
  // row; it marks the open, so that the next unlock request releases the whole lock set, whatever row it
  // names, and clears the mark.
  r = point(8, -1);
  EXPECT_EQ(r.status(), 0);
  b = block(hpsw::kRowLen);
  ASSERT_EQ(b.rows.size(), 4u);
  EXPECT_EQ(b.rows[0].first, 9);
  EXPECT_NE(t->state & HP_OS_SKIPLOCKED, 0u);
  EXPECT_EQ(t->lmt.query(t, 9), 1);
  EXPECT_EQ(t->lmt.query(t, 10), 0);
  EXPECT_EQ(unlock(12345), 0u);
  EXPECT_EQ(t->state & HP_OS_SKIPLOCKED, 0u);
  EXPECT_EQ(t->lmt.query(t, 9), 0) << "the whole lock set went";

  EXPECT_EQ(hpcllmt(&other), 0);
  hpgcbfree(og);
}

TEST_F(ByRow, HiddenColumnsAreFilledAtTheirKeptOffsets) {
  // Kept columns S (table offset 32, 20 bytes) then ID (offset 0); the first 8 bytes of S are hidden.
  t->nkeep = 2;
  t->keep = static_cast<hp_keepcol_t *>(hsmemcal(2, sizeof(hp_keepcol_t)));
  t->keep[0] = {5, 0, 2, 20};
  t->keep[1] = {1, 20, 1, 8};
  t->dlvlen = 28;
  t->nmasked = 1;
  t->masked = static_cast<hp_maskrng_t *>(std::malloc(sizeof(hp_maskrng_t)));
  t->masked[0] = {32, 8};
  const std::string row = hpsw::row_of(3);
  const std::string want = std::string(8, '\x66') + row.substr(40, 12) + row.substr(0, 8);
  const Reply r = get(3, 0);
  EXPECT_EQ(r.status(), 0);
  ASSERT_EQ(static_cast<int32_t>(r.be(20)), 28);
  EXPECT_EQ(r.raw.substr(24, 28), want);
  EXPECT_EQ(obsof(r, 28), 3);
  const Reply p = point(3, 0);
  EXPECT_EQ(p.status(), 0);
  const Block b = block(28);
  ASSERT_FALSE(b.rows.empty());
  EXPECT_EQ(b.rows[0].first, 3);
  EXPECT_EQ(b.rows[0].second, want);
  // Without kept columns the whole row carries the fill at the table offsets.
  hprdfree(t->rdpair[1]);
  t->rdpair[1] = nullptr;
  (void)hpfrkeep(t);
  t->dlvlen = hpsw::kRowLen;
  const Reply w = get(3, 0);
  ASSERT_EQ(static_cast<int32_t>(w.be(20)), hpsw::kRowLen);
  EXPECT_EQ(w.raw.substr(24, hpsw::kRowLen), row.substr(0, 32) + std::string(8, '\x66') + row.substr(40));
}

// Kept columns set by the client between reads: the reads after the change send the kept row, and the whole
// row again once the list is cleared, however the readers were sized by the reads before it.
TEST_F(ByRow, KeptColumnsSetBetweenReadsShapeTheNextReads) {
  auto keep = [&](const std::vector<std::pair<int32_t, int32_t>> &list, int32_t want) {
    Body k;
    k.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(list.size())).i32(list.empty() ? 0 : 1);
    for (auto [off, col] : list) {
      const int32_t e[2] = {off, col};  // in the server's byte order
      k.b.append(reinterpret_cast<const char *>(e), 8);
    }
    ASSERT_EQ(c.call(YVEKEEP, k.b), HP_REQ_DONE);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 98) << std::hex << r.status();
    ASSERT_EQ(static_cast<int32_t>(r.be(20)), want);
  };
  c.c.gcb->keepallow = 1;  // the connection allows kept-column lists
  const std::string row = hpsw::row_of(3), whole = row, idonly = row.substr(0, 8),
                    idands = row.substr(0, 8) + row.substr(32, 20);
  struct Step {
    const char *what;
    std::vector<std::pair<int32_t, int32_t>> list;  // (offset, column); empty: no list
    std::string want;                               // row 3 as delivered
  };
  const Step steps[] = {
      {"whole rows", {}, whole},
      {"ID alone", {{0, 1}}, idonly},
      {"ID and S", {{0, 1}, {8, 5}}, idands},
      {"whole rows again", {}, whole},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    const int32_t len = static_cast<int32_t>(st.want.size());
    if (&st != &steps[0]) {
      ASSERT_NO_FATAL_FAILURE(keep(st.list, len));
    }
    const Reply r = get(3, 0);
    EXPECT_EQ(r.status(), 0);
    ASSERT_EQ(static_cast<int32_t>(r.be(20)), len);
    EXPECT_EQ(r.raw.substr(24, static_cast<size_t>(len)), st.want);
    EXPECT_EQ(obsof(r, len), 3);
    const Reply p = point(3, 0);
    ASSERT_EQ(p.status(), 0);
    const Block b = block(len);
    ASSERT_FALSE(b.rows.empty());
    EXPECT_EQ(b.word, -static_cast<int32_t>(b.rows.size()) * (len + 8));
    EXPECT_EQ(b.rows[0].first, 3);
    EXPECT_EQ(b.rows[0].second, st.want);
  }
}

// A client in another encoding that keeps some columns: the character column is transcoded where it lies in
// the table's row, so the numbers before it (35.0 holds the byte 0x80, not a UTF-8 character) are delivered
// as stored and the row is not refused.
TEST_F(ByRow, KeptColumnsOfAClientInAnotherEncoding) {
  hs_nlsenc_t *latin1 = nullptr;
  ASSERT_EQ(hsnlsgetenc(29, nullptr, 0, nullptr, &latin1), 0);
  t->clientenc = latin1;
  t->nkeep = 2;
  t->keep = static_cast<hp_keepcol_t *>(hsmemcal(2, sizeof(hp_keepcol_t)));
  t->keep[0] = {5, 0, 2, 20};
  t->keep[1] = {1, 20, 1, 8};
  t->dlvlen = 28;
  hptrnmode(t);
  ASSERT_NE(t->trnmode & HP_TRN_READ, 0u);
  const std::string row = hpsw::row_of(35);
  const std::string want = row.substr(32, 20) + row.substr(0, 8);
  const Reply r = get(35, 0);
  EXPECT_EQ(r.status(), 0) << std::hex << r.status();
  ASSERT_EQ(static_cast<int32_t>(r.be(20)), 28);
  EXPECT_EQ(r.raw.substr(24, 28), want);
  const Reply p = point(35, 0);
  EXPECT_EQ(p.status(), 0) << std::hex << p.status();
  const Block b = block(28);
  ASSERT_FALSE(b.rows.empty());
  EXPECT_EQ(b.rows[0].second, want);
  hprdfree(t->rdpair[1]);
  t->rdpair[1] = nullptr;
  hptrnrdfree(t->trnrd);
  t->trnrd = nullptr;
  (void)hpfrkeep(t);
  t->clientenc = nullptr;
  latin1->release(latin1);
}

TEST_F(ByRow, PointWithoutDataPathIsRefused) {
  ::close(t->datasock);
  t->datasock = -1;
  const Reply r = point(1, 0);
  EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000348u);
}

}  // namespace
