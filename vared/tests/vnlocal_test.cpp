// The local bridge on real tables and hybrid indexes in a scratch library: key ranges of a million-row
// table read through vnptget equal a filtered full scan through vnreadv; neighbouring rows come in runs;
// deleted rows are not delivered, also when a process was killed between a row's delete and its keys';
// a read goes on after a change of its member; scratch streams and the library counter.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "../../wh/tests/whstore.h"
#include "../../wh/tests/whtree.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "damdf.h"
#include "dafprim.h"
#include "damlock.h"
#include "dapub.h"
#include "dariom.h"
#include "hskeybld.h"
#include "hsfile.h"
#include "hsnls.h"
#include "hsutil.h"
#include "ixfile.h"
#include "vnlib.h"
#include "vnlocal.h"
#include "vnstream.h"
#include "whinit.h"

namespace {

constexpr int32_t kRowLen = 40;  // id 0, k 8, g 16, v 24, s 32 (8 characters)
constexpr int64_t kRows = 1000000;

double gof(int64_t r) { return static_cast<double>((static_cast<uint64_t>(r) * 2654435761u) % 1000); }
// k: 1 for rows 5, 6 and 900, else 0.
double kof(int64_t r) { return r == 5 || r == 6 || r == 900 ? 1 : 0; }

// The S values of the table being made (null: a letter of the row, eight times).
const std::vector<std::string> *g_svals = nullptr;

void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), k = kof(r), g = gof(r), v = static_cast<double>(r) * 0.5;
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &k, 8);
  std::memcpy(p + 16, &g, 8);
  std::memcpy(p + 24, &v, 8);
  std::memset(p + 32, 'a' + static_cast<int>(r % 26), 8);
  if (g_svals != nullptr) {
    const std::string &v = (*g_svals)[static_cast<size_t>(r - 1) % g_svals->size()];
    std::memset(p + 32, ' ', 8);
    std::memcpy(p + 32, v.data(), std::min<size_t>(v.size(), 8));
  }
}

// A WHERE condition `column op value` in its stored form, on a numeric column of the test tables.
std::vector<uint8_t> cond(const char *name, int32_t colnum, int kind, double value) {
  wh_node_t *c = whtest::col(name, 8 * (colnum - 1), -8);
  c->u.name.colnum = colnum;
  whtest::Tree t(whtest::op(kind, {c, whtest::num(value)}));
  return whtest::stored(t.root);
}

std::vector<uint8_t> literal(double value) {
  wh_node_t *one = whtest::num(value);
  one->vtype = 0;
  whtest::Tree t(one);
  return whtest::stored(t.root);
}

double col(const uint8_t *row, int off) {
  double d;
  std::memcpy(&d, row + off, 8);
  return d;
}

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(dainit(), 0);
    hsnlsinit();
    dir_ = new std::string(std::filesystem::absolute("vnlocal_" + std::to_string(getpid())).string());
    std::filesystem::remove_all(*dir_);
    std::filesystem::create_directories(*dir_);
    void *l = nullptr;
    ASSERT_EQ(vnassign(dir_->c_str(), &l), 0);
    lib_ = static_cast<da_lib_t *>(l);
    make("BIG", kRows);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  // A table of `rows` rows with hybrid indexes on k and g.
  static void make(const char *name, int64_t rows, int32_t encoding = 20, bool compressed = false) {
    static const char *names[5] = {"ID", "K", "G", "V", "S"};
    da_namestr_t v[5];
    const uint8_t types[5] = {DA_VT_NUM, DA_VT_NUM, DA_VT_NUM, DA_VT_NUM, DA_VT_CHAR};
    for (int i = 0; i < 5; ++i) {
      dataset::column(v[i], names[i], types[i], 8 * i, 8, i + 1);
    }
    da_openreq_t r;
    r.namelen = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(r.name, name, r.namelen);
    r.mode = 1;
    r.dmrows = 8192;
    r.encnum = static_cast<uint32_t>(encoding);
    if (compressed) {
      r.options |= DA_OPT_COMPRESS;
      std::memcpy(r.conv, "VORNRLC2", 8);
    }
    std::memset(r.encname, ' ', 32);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib_, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 5, v), 0);
    constexpr int32_t batch = 8192;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRowLen);
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    ASSERT_EQ(DASETBUF(cb, &el, batch * kRowLen), 0);
    for (int64_t at = 1; at <= rows; at += batch) {
      const int32_t n = static_cast<int32_t>(std::min<int64_t>(batch, rows - at + 1));
      for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
      el.count = n;
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
    }
    DAFREEIOCB(cb);
    for (auto [ixname, column] : {std::pair<const char *, int32_t>{"K", 2}, {"G", 3}}) {
      da_idxname_t ix;
      ix.len = 1;
      std::memcpy(ix.name, ixname, 1);
      ix_upd_t *h = nullptr;
      int32_t c = column;
      ASSERT_EQ(ixcreat(fid, &ix, IX_CR_HYBRID | IX_CR_MAIN, 1, &c, nullptr, nullptr, 64, &h), 0);
      for (int64_t at = 1; at <= rows; at += batch) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(batch, rows - at + 1));
        for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
        ASSERT_EQ(h->IXADD(h, buf.data(), at, &n), 0);
      }
      ix_stat_t st;
      ASSERT_EQ(h->IXFINISH(h, rows, &st), 0);
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  // The key of a value of the index's column, built by the index's own key builder.
  static std::string key(vn_ix_t *x, int off, double value) {
    uint8_t row[kRowLen] = {};
    std::memcpy(row + off, &value, 8);
    const hs_keybld_t *kd = x->ix->keydesc;
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    int64_t idx = 0;
    int miss = 0;
    EXPECT_EQ(kd->build(kd, row, 1, k.data(), &idx, &miss), 0);
    return std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum));
  }
  // Every row number a key range delivers, with a check of each delivered row.
  static std::vector<int64_t> ranged(vn_mem_t *m, vn_ix_t *x, const vn_key_t *lo, const vn_key_t *hi,
                                     int32_t rows = 1000) {
    vn_cur_t *c = nullptr;
    EXPECT_EQ(vncuropen(m, int64_t{rows} * (kRowLen + 8), 0, 0, &c), 0);
    std::vector<int64_t> out;
    if (c == nullptr) return out;
    EXPECT_EQ(vnptset(c, x, lo, hi), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(c->capacity) * (kRowLen + 8));
    for (;;) {
      int32_t n = 0;
      const hs_rc_t rc = vnptget(c, buf.data(), &n);
      if (rc == VN_RC_RANGEEND) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      for (int32_t i = 0; i < n; i++) {
        const uint8_t *p = buf.data() + static_cast<size_t>(i) * (kRowLen + 8);
        int64_t r;
        std::memcpy(&r, p, 8);
        EXPECT_EQ(col(p + 8, 0), static_cast<double>(r));
        out.push_back(r);
      }
    }
    int32_t n = 0;
    EXPECT_EQ(vnptget(c, buf.data(), &n), VN_RC_RANGEEND);  // at once after the end
    vnixfree(c);
    return out;
  }
  // The rows of a full scan whose column at `off` satisfies the test.
  template <typename F>
  static std::vector<int64_t> scanned(vn_mem_t *m, int off, F test) {
    vn_rd_t *r = nullptr;
    EXPECT_EQ(vnwhopen(m, 65536 * kRowLen, &r), 0);
    std::vector<int64_t> out;
    for (;;) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      EXPECT_EQ(vnreadv(r, &n, &rows, &nums), 0);
      if (n == 0) break;
      for (int32_t i = 0; i < n; i++)
        if (test(col(rows + static_cast<size_t>(i) * kRowLen, off))) out.push_back(nums[i]);
    }
    vnwhclose(r);
    return out;
  }

  static std::string *dir_;
  static da_lib_t *lib_;
};
std::string *Bridge::dir_ = nullptr;
da_lib_t *Bridge::lib_ = nullptr;

TEST_F(Bridge, KeyRangesEqualAFilteredFullScan) {
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "BIG", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  vn_ix_t *x = nullptr;
  ASSERT_EQ(vnixopen(m, "G", -1, 0, &x), 0);
  const std::string k7 = key(x, 16, 7), k10 = key(x, 16, 10), k12 = key(x, 16, 12), k3 = key(x, 16, 3),
                    k995 = key(x, 16, 995);
  auto K = [](const std::string &k, int32_t kind) { return vn_key_t{k.data(), kind, static_cast<int32_t>(k.size())}; };
  struct Case {
    const char *what;
    vn_key_t lo, hi;
    bool haslo, hashi;
    bool (*test)(double);
  } cases[] = {
      {"g = 7", K(k7, IX_GE), K(k7, IX_LE), true, true, [](double g) { return g == 7; }},
      {"10 <= g <= 12", K(k10, IX_GE), K(k12, IX_LE), true, true, [](double g) { return g >= 10 && g <= 12; }},
      {"g < 3", {}, K(k3, IX_LT), false, true, [](double g) { return g < 3; }},
      {"g > 995", K(k995, IX_GT), {}, true, false, [](double g) { return g > 995; }},
  };
  for (const Case &c : cases) {
    std::vector<int64_t> got = ranged(m, x, c.haslo ? &c.lo : nullptr, c.hashi ? &c.hi : nullptr);
    std::sort(got.begin(), got.end());
    const std::vector<int64_t> want = scanned(m, 16, c.test);
    EXPECT_GT(want.size(), 0u) << c.what;
    EXPECT_EQ(got, want) << c.what;
  }
  EXPECT_EQ(vnixclose(x), 0);
  EXPECT_EQ(vornclose(m), 0);
}

// Rows 5, 6 and 900 with room for 10 rows: two reads (5 and 6 together, then 900).
TEST_F(Bridge, NeighbouringRowsComeInRuns) {
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "BIG", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  vn_ix_t *x = nullptr;
  ASSERT_EQ(vnixopen(m, "K", 1, 0, &x), 0);
  const std::string k1 = key(x, 8, 1);
  const vn_key_t lo{k1.data(), IX_GE, static_cast<int32_t>(k1.size())}, hi{k1.data(), IX_LE, lo.len};
  vn_cur_t *c = nullptr;
  ASSERT_EQ(vncuropen(m, 10 * (kRowLen + 8), 0, 0, &c), 0);
  EXPECT_EQ(c->capacity, 10);
  ASSERT_EQ(vnptset(c, x, &lo, &hi), 0);
  std::vector<uint8_t> buf(10 * (kRowLen + 8));
  int32_t n = 0;
  ASSERT_EQ(vnptget(c, buf.data(), &n), 0);
  ASSERT_EQ(n, 3);
  std::vector<int64_t> rows;
  for (int32_t i = 0; i < n; i++) {
    int64_t r;
    std::memcpy(&r, buf.data() + static_cast<size_t>(i) * (kRowLen + 8), 8);
    rows.push_back(r);
  }
  EXPECT_EQ(rows, (std::vector<int64_t>{5, 6, 900}));
  EXPECT_EQ(c->reads, 2);
  EXPECT_EQ(vnptget(c, buf.data(), &n), VN_RC_RANGEEND);
  vnixfree(c);
  EXPECT_EQ(vnixclose(x), 0);
  EXPECT_EQ(vornclose(m), 0);
}

// Deletes: the row and its keys go. A process killed between a row's delete and its keys' leaves the keys
// of a deleted row in the index: key reads still skip the row.
TEST_F(Bridge, DeletedRowsAreNotDeliveredEvenWithTheirKeysLeft) {
  make("DEL", 20000);
  std::vector<int64_t> g7;
  {
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopenenc(lib_, "DEL", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
    vn_ix_t *x = nullptr;
    ASSERT_EQ(vnixopen(m, "G", 1, 0, &x), 0);
    const std::string k7 = key(x, 16, 7);
    const vn_key_t lo{k7.data(), IX_GE, static_cast<int32_t>(k7.size())}, hi{k7.data(), IX_LE, lo.len};
    g7 = ranged(m, x, &lo, &hi);
    ASSERT_GE(g7.size(), 4u);
    vnixclose(x);
    vornclose(m);
  }
  // This process deletes the first row of g = 7.
  {
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopen(lib_, "DEL", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &m), 0);
    vn_upd_t *u = nullptr;
    ASSERT_EQ(vnixappend(m, &u), 0);
    EXPECT_EQ(u->opened, 2);
    ASSERT_EQ(vndelrow(u, g7[0]), 0);
    ASSERT_EQ(vnixfinish(u, 0), 0);
    EXPECT_EQ(vornclose(m), 0);
  }
  // A child deletes the second and is killed before the keys go.
  const pid_t pid = fork();
  if (pid == 0) {
    vn_mem_t *m = nullptr;
    if (vornopen(lib_, "DEL", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &m) != 0) _exit(2);
    vn_upd_t *u = nullptr;
    if (vnixappend(m, &u) != 0) _exit(3);
    vn_delhook = [](int64_t) { _exit(9); };
    vndelrow(u, g7[1]);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "DEL", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  vn_ix_t *x = nullptr;
  ASSERT_EQ(vnixopen(m, "G", 1, 0, &x), 0);
  const std::string k7 = key(x, 16, 7);
  const vn_key_t lo{k7.data(), IX_GE, static_cast<int32_t>(k7.size())}, hi{k7.data(), IX_LE, lo.len};
  std::vector<int64_t> after = ranged(m, x, &lo, &hi);
  const std::vector<int64_t> want(g7.begin() + 2, g7.end());
  EXPECT_EQ(after, want);
  vnixclose(x);
  vornclose(m);
}

// A read open on a member that the same process changes: re-synchronised, it goes on and no longer
// delivers the deleted row.
TEST_F(Bridge, ChangeDuringARead) {
  make("CHG", 5000);
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopen(lib_, "CHG", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &m), 0);
  vn_rd_t *r = nullptr;
  ASSERT_EQ(vnwhopen(m, 1000 * kRowLen, &r), 0);
  int32_t n = 0;
  const uint8_t *rows = nullptr;
  const int64_t *nums = nullptr;
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  ASSERT_EQ(n, 1000);
  vn_upd_t *u = nullptr;
  ASSERT_EQ(vnixappend(m, &u), 0);
  ASSERT_EQ(vndelrow(u, 1500), 0);
  // A row already deleted, or beyond the table, is refused and counts nothing.
  EXPECT_EQ(vndelrow(u, 1500), VN_RC_FAILED);
  EXPECT_EQ(vndelrow(u, 5001), VN_RC_FAILED);
  EXPECT_EQ(m->fid->hdr->deleted, 1);
  ASSERT_EQ(vnwhsync(r), 0);
  std::vector<int64_t> seen;
  for (;;) {
    ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
    if (n == 0) break;
    seen.insert(seen.end(), nums, nums + n);
  }
  EXPECT_EQ(seen.size(), 3999u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1500), 0);
  EXPECT_EQ(seen.front(), 1001);
  const uint8_t *one = nullptr;
  EXPECT_EQ(vnptrange(r, 1500, &one), -1);
  EXPECT_EQ(vnptrange(r, 1501, &one), 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(col(one, 0), 1501.0);
  ASSERT_EQ(vnixfinish(u, 0), 0);
  vnwhclose(r);
  EXPECT_EQ(vornclose(m), 0);
}

// WHERE plans over a cursor's member: the outcome follows the plan's flags, names of indexes the plan may not
// use are kept for the next call, and a call without a WHERE drops plan and names.
TEST_F(Bridge, WherePlansOverTheCursorsMember) {
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "BIG", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  vn_cur_t *c = nullptr;
  ASSERT_EQ(vncuropen(m, 100 * (kRowLen + 8), 0, 0, &c), 0);
  char noK[32], noKG[64];
  std::memset(noK, ' ', sizeof noK);
  noK[0] = 'K';
  std::memcpy(noKG, noK, 32);
  std::memcpy(noKG + 32, noK, 32);
  noKG[32] = 'G';
  const std::vector<uint8_t> k1 = cond("K", 2, WH_CEQ, 1), g7 = cond("G", 3, WH_CEQ, 7), one = literal(1);
  struct Case {
    const char *what;
    const std::vector<uint8_t> *where;  // null: no WHERE
    uint32_t request;
    int32_t count;
    const char *names;
    uint32_t has, hasnot;  // flag bits the plan must and must not have
    int32_t outcome, mark;
  } cases[] = {
      {"the literal 1", &one, 0, 0, nullptr, WH_ALWAYS_TRUE, WH_SEGALL, 2, 0},
      {"K = 1 per segment", &k1, 0, 0, nullptr, EVAL1 | WH_SEGALL, 0, 0, 0},
      {"K = 1 without indexes", &k1, WH_REQ_NOINDEX, 0, nullptr, EVAL2 | WH_SEGALL, EVAL1 | EVAL3, 0, 0},
      {"K = 1 probed", &k1, 0x2, 0, nullptr, EVAL3 | WH_SEGALL, EVAL1 | EVAL2, 1, 1},
      {"K = 1 probed, K excluded", &k1, 0x2, 1, noK, EVAL2 | WH_SEGALL, EVAL1 | EVAL3, 0, 0},
      {"the exclusion kept", &k1, 0x2, 0, nullptr, EVAL2 | WH_SEGALL, EVAL1 | EVAL3, 0, 0},
      {"G = 7 probed, K and G excluded", &g7, 0x2, 2, noKG, EVAL2 | WH_SEGALL, EVAL1 | EVAL3, 0, 0},
      {"no WHERE", nullptr, 0, 0, nullptr, 0, ~0u, 0, 0},
      {"the exclusion dropped with the plan", &k1, 0x2, 0, nullptr, EVAL3 | WH_SEGALL, EVAL1 | EVAL2, 1, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    wh_stored_t w{};
    if (k.where != nullptr) w = wh_stored_t{k.where->data(), k.where->size()};
    uint32_t flags = 0xdead;
    int32_t outcome = -1;
    ASSERT_EQ(vnwhinit(c, k.where != nullptr ? &w : nullptr, k.request, k.count, k.names, &flags, &outcome), 0);
    EXPECT_EQ(flags & k.has, k.has) << std::hex << flags;
    EXPECT_EQ(flags & k.hasnot, 0u) << std::hex << flags;
    EXPECT_EQ(outcome, k.outcome) << std::hex << flags;
    EXPECT_EQ(c->planmark, k.mark);
    EXPECT_EQ(c->plan != nullptr, k.where != nullptr);
    EXPECT_EQ(c->whflags, flags);
  }
  // A WHERE on a column the member does not have fails in the planner; the cursor holds no plan after it.
  const std::vector<uint8_t> bad = cond("NOSUCH", 9, WH_CEQ, 1);
  const wh_stored_t wb{bad.data(), bad.size()};
  uint32_t flags = 0;
  int32_t outcome = 0;
  EXPECT_EQ(vnwhinit(c, &wb, 0, 0, nullptr, &flags, &outcome), hs_rc(0x80000609));
  EXPECT_EQ(c->plan, nullptr);
  EXPECT_EQ(vnwhinit(c, nullptr, 0, 0, nullptr, &flags, &outcome), 0);
  // The cursor's plan goes with the cursor.
  const wh_stored_t wk{k1.data(), k1.size()};
  ASSERT_EQ(vnwhinit(c, &wk, 0, 0, nullptr, &flags, &outcome), 0);
  vnixfree2(c);
  EXPECT_EQ(vornclose(m), 0);
}

// The finish of a member's index updaters stores each index's key statistics: lowest and highest key and the
// number of distinct keys, which the planner uses to decide a condition beyond them at once; a reader's plan
// made before the change follows them when it is made again.
TEST_F(Bridge, FinishStoresKeyStatisticsAndPlansFollowThem) {
  make("STA", 20000);
  auto statB = [](vn_mem_t *m) {
    da_icbpub_t *icb = nullptr;
    EXPECT_EQ(DAQUERYICB(m->fid, "G", 1, &icb), 0);
    return icb != nullptr ? icb->statB : -1;
  };
  auto outcome = [](vn_mem_t *m, double g) {
    vn_cur_t *c = nullptr;
    EXPECT_EQ(vncuropen(m, 100 * (kRowLen + 8), 0, 0, &c), 0);
    const std::vector<uint8_t> w = cond("G", 3, WH_CEQ, g);
    const wh_stored_t sw{w.data(), w.size()};
    uint32_t flags = 0;
    int32_t out = -1;
    EXPECT_EQ(vnwhinit(c, &sw, 0, 0, nullptr, &flags, &out), 0);
    vnixfree2(c);
    return out;
  };
  // A reader's plan of g = 999, made before the change below.
  vn_mem_t *reader = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "STA", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &reader), 0);
  EXPECT_EQ(statB(reader), 0);
  EXPECT_EQ(outcome(reader, 5000), 0);  // nothing known of the keys yet
  vn_cur_t *rcur = nullptr;
  ASSERT_EQ(vncuropen(reader, 100 * (kRowLen + 8), 0, 0, &rcur), 0);
  const std::vector<uint8_t> w999 = cond("G", 3, WH_CEQ, 999);
  const wh_stored_t s999{w999.data(), w999.size()};
  uint32_t flags = 0;
  int32_t out = -1;
  ASSERT_EQ(vnwhinit(rcur, &s999, 0, 0, nullptr, &flags, &out), 0);
  EXPECT_EQ(out, 0);
  // The rows whose g is 999: all deleted, so the highest key becomes 998.
  std::vector<int64_t> top;
  for (int64_t r = 1; r <= 20000; r++)
    if (gof(r) == 999) top.push_back(r);
  ASSERT_FALSE(top.empty());
  {
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopen(lib_, "STA", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &m), 0);
    vn_upd_t *u = nullptr;
    ASSERT_EQ(vnixappend(m, &u), 0);
    for (int64_t r : top) ASSERT_EQ(vndelrow(u, r), 0);
    ASSERT_EQ(vnixfinish(u, 0), 0);
    EXPECT_EQ(vornclose(m), 0);
  }
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "STA", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  EXPECT_EQ(statB(m), 999);
  vn_ix_t *x = nullptr;
  ASSERT_EQ(vnixopen(m, "G", 1, 0, &x), 0);
  da_icbpub_t *icb = nullptr;
  ASSERT_EQ(DAQUERYICB(m->fid, "G", 1, &icb), 0);
  ASSERT_NE(icb->low, nullptr);
  ASSERT_NE(icb->high, nullptr);
  const std::string k0 = key(x, 16, 0), k998 = key(x, 16, 998);
  EXPECT_EQ(std::memcmp(icb->low, k0.data(), k0.size()), 0);
  EXPECT_EQ(std::memcmp(icb->high, k998.data(), k998.size()), 0);
  vnixclose(x);
  EXPECT_EQ(outcome(m, 5000), 3);
  EXPECT_EQ(outcome(m, 999), 3);
  EXPECT_EQ(outcome(m, 7), 0);
  vornclose(m);
  // The reader's plan made again after the change: g = 999 is now beyond the keys. Without a WHERE there is
  // nothing to plan again.
  ASSERT_EQ(vnidxupd(rcur, &flags, &out), 0);
  EXPECT_EQ(out, 3);
  EXPECT_NE(rcur->plan, nullptr);
  ASSERT_EQ(vnwhinit(rcur, nullptr, 0, 0, nullptr, &flags, &out), 0);
  ASSERT_EQ(vnidxupd(rcur, &flags, &out), 0);
  EXPECT_EQ(rcur->plan, nullptr);
  EXPECT_EQ(out, 0);
  vnixfree2(rcur);
  vornclose(reader);
  // An aborted finish stores nothing.
  {
    vn_mem_t *w = nullptr;
    ASSERT_EQ(vornopen(lib_, "STA", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &w), 0);
    vn_upd_t *u = nullptr;
    ASSERT_EQ(vnixappend(w, &u), 0);
    ASSERT_EQ(vnixfinish(u, 1), 0);
    EXPECT_EQ(vornclose(w), 0);
  }
  ASSERT_EQ(vornopenenc(lib_, "STA", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  EXPECT_EQ(statB(m), 999);
  vornclose(m);
}

// A child process of the test: runs `body` with the parent's lock records forgotten (they are the parent's,
// not the child's) and a library of its own; the exit status is body's result.
template <typename F>
pid_t child(const std::string &dir, F body) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(60);
  da_gcb->locklist.clear();
  void *l = nullptr;
  if (vnassign(dir.c_str(), &l) != 0) _exit(100);
  _exit(body(static_cast<da_lib_t *>(l)));
}

int joined(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// An exclusive lock of the member by another process, refused (1) or granted and given back (0).
int exclusive(da_lib_t *l, const char *name) {
  struct {
    uint16_t len;
    char text[32];
  } n{static_cast<uint16_t>(std::strlen(name)), {}};
  std::memcpy(n.text, name, n.len);
  da_lock_t *rec = nullptr;
  int holder = 0;
  const hs_rc_t rc = dalkmem(l, &n, "DATA    ", 0, 2, 1, 0, &rec, &holder, nullptr);
  if (rc == DA_RC_LOCKEX || rc == DA_RC_LOCKSH) return holder == getppid() ? 1 : 3;
  if (rc != 0) return 2;
  return daunlkmem(l, rec, 0, 2, 1) == 0 ? 0 : 4;
}

// Members opened with the lock flag are locked in share mode from the open to the close: another process
// cannot lock them alone meanwhile, but opens them the same way, and a read waits while that process holds
// the member for a change, then sees the change.
TEST_F(Bridge, LockedMembersReadAndChangeUnderTheMemberLock) {
  make("LCK", 3000);
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "LCK", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0x2, &m), 0);
  ASSERT_NE(m->lock, nullptr);
  EXPECT_EQ(joined(child(*dir_, [](da_lib_t *l) { return exclusive(l, "LCK"); })), 1);
  vn_rd_t *r = nullptr;
  ASSERT_EQ(vnwhopen(m, 1000 * kRowLen, &r), 0);
  int32_t n = 0;
  const uint8_t *rows = nullptr;
  const int64_t *nums = nullptr;
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  ASSERT_EQ(n, 1000);
  // Another process opens the member the same way, takes it for a change, lets this one know, deletes rows
  // 1001 to 1010 and 2500, writes the mark and lets go.
  const std::string mark = *dir_ + "/changed";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = child(*dir_, [&](da_lib_t *l) {
    vn_mem_t *w = nullptr;
    if (vornopen(l, "LCK", 3, "DATA    ", nullptr, 0, nullptr, -1, 0x2, &w) != 0) return 10;
    vn_upd_t *u = nullptr;
    if (vnixappend(w, &u) != 0) return 11;
    if (vnlock(w, 2) != 0) return 12;
    char c = 1;
    if (write(ready[1], &c, 1) != 1) return 13;
    usleep(300000);  // gives the reader time to wait for the lock; the result does not depend on it
    for (int64_t row : {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 2500})
      if (DADELOBS(w->fid, row) != 0) return 14;
    std::FILE *f = std::fopen(mark.c_str(), "w");
    if (f == nullptr) return 15;
    std::fclose(f);
    vnunlock(w);
    if (vnixfinish(u, 1) != 0) return 16;
    return vornclose(w) == 0 ? 0 : 17;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  std::vector<int64_t> seen;
  for (;;) {
    ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
    if (seen.empty()) {
      EXPECT_TRUE(std::filesystem::exists(mark)) << "the read did not wait for the change";
    }
    if (n == 0) break;
    seen.insert(seen.end(), nums, nums + n);
  }
  EXPECT_EQ(joined(pid), 0);
  close(ready[0]);
  close(ready[1]);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 1011);
  EXPECT_EQ(seen.size(), 1989u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 2500), 0);
  const uint8_t *one = nullptr;
  EXPECT_EQ(vnptrange(r, 2500, &one), -1);
  vnwhclose(r);
  EXPECT_EQ(vornclose(m), 0);
  // Closed: the member is free for an exclusive lock again; an open without the flag locks nothing.
  EXPECT_EQ(joined(child(*dir_, [](da_lib_t *l) { return exclusive(l, "LCK"); })), 0);
  ASSERT_EQ(vornopenenc(lib_, "LCK", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  EXPECT_EQ(m->lock, nullptr);
  EXPECT_EQ(joined(child(*dir_, [](da_lib_t *l) { return exclusive(l, "LCK"); })), 0);
  EXPECT_EQ(vornclose(m), 0);
}

// Members in one encoding read in another: character columns transcoded on every read path, the rest of a
// column blank-filled; a column too long in the open's encoding fails the read unless the open says
// TRUNCWARN, which counts the losses and logs them at the close.
TEST_F(Bridge, CharacterColumnsAreTranscodedForTheOpensEncoding) {
  constexpr int32_t kUtf8 = 20, kLatin1 = 29;
  // Row 4 (and every fourth row) holds eight accented letters: sixteen bytes in UTF-8.
  const std::vector<std::string> svals = {"caf\xe9", "plain", "\xe0 la", "\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9"};
  g_svals = &svals;
  make("LAT", 400, kLatin1);
  g_svals = nullptr;
  auto S = [](const uint8_t *row) { return std::string(reinterpret_cast<const char *>(row) + 32, 8); };
  const std::string cafe = "caf\xc3\xa9   ", plain = "plain   ", ala = "\xc3\xa0 la   ";
  const std::string cut = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // Which opens transcode: none without an encoding or in the member's own, input and update opens in
  // another (the update open both ways).
  struct Open {
    const char *what;
    bool update;
    int32_t encoding;
    int32_t flags;  // the handle's transcoding flags
  } opens[] = {{"input, no encoding", false, 0, 0},
               {"input, the member's encoding", false, kLatin1, 0x4},
               {"input, UTF-8", false, kUtf8, 0x4 | 0x1},
               {"update, UTF-8", true, kUtf8, 0x4 | 0x1 | 0x2}};
  for (const Open &o : opens) {
    SCOPED_TRACE(o.what);
    vn_mem_t *m = nullptr;
    if (o.update)
      ASSERT_EQ(vornopen(lib_, "LAT", 3, "DATA    ", nullptr, o.encoding, nullptr, -1, 0, &m), 0);
    else
      ASSERT_EQ(vornopenenc(lib_, "LAT", 3, "DATA    ", 0, nullptr, o.encoding, nullptr, -1, 0, &m), 0);
    EXPECT_EQ(m->flags, o.flags);
    EXPECT_EQ(m->xcols, (o.flags & 0x1) ? std::vector<int32_t>{5} : std::vector<int32_t>{});
    EXPECT_EQ(vornclose(m), 0);
  }
  // Without TRUNCWARN: the first three rows come, the fourth fails the read once, and the read goes on.
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "LAT", 3, "DATA    ", 0, nullptr, kUtf8, nullptr, -1, 0, &m), 0);
  vn_rd_t *r = nullptr;
  ASSERT_EQ(vnwhopen(m, 100 * kRowLen, &r), 0);
  int32_t n = 0;
  const uint8_t *rows = nullptr;
  const int64_t *nums = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(n, 3);
  EXPECT_EQ(S(rows), cafe);
  EXPECT_EQ(S(rows + kRowLen), plain);
  EXPECT_EQ(S(rows + 2 * kRowLen), ala);
  EXPECT_EQ(vnreadv(r, &n, &rows, &nums), hs_rc(0x8000041b));
  EXPECT_EQ(n, 0);
  EXPECT_NE(log.find("QVNLS_ERROR(line 251): Member=LAT Var=S QVSTAT=0x803fe807\n"), std::string::npos) << log;
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(nums[0], 5);
  EXPECT_EQ(S(rows), cafe);
  const uint8_t *one = nullptr;
  EXPECT_EQ(vnptrange(r, 6, &one), 0);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(S(one), plain);
  EXPECT_EQ(vnptrange(r, 8, &one), hs_rc(0x8000041b));
  vnwhclose(r);
  // Key reads: rows 5 and 6 (k = 1), transcoded after their row numbers.
  vn_ix_t *x = nullptr;
  ASSERT_EQ(vnixopen(m, "K", 1, 0, &x), 0);
  const std::string k1 = key(x, 8, 1);
  const vn_key_t lo{k1.data(), IX_GE, static_cast<int32_t>(k1.size())}, hi{k1.data(), IX_LE, lo.len};
  vn_cur_t *c = nullptr;
  ASSERT_EQ(vncuropen(m, 10 * (kRowLen + 8), 0, 0, &c), 0);
  ASSERT_EQ(vnptset(c, x, &lo, &hi), 0);
  std::vector<uint8_t> buf(10 * (kRowLen + 8));
  ASSERT_EQ(vnptget(c, buf.data(), &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(S(buf.data() + 8), cafe);
  EXPECT_EQ(S(buf.data() + kRowLen + 16), plain);
  vnixfree(c);
  vnixclose(x);
  EXPECT_EQ(vornclose(m), 0);
  // With TRUNCWARN: every row comes, the long column cut at a character, and the close logs the count.
  ASSERT_EQ(vornopenenc(lib_, "LAT", 3, "DATA    ", 0, nullptr, kUtf8, nullptr, -1, 0x1, &m), 0);
  ASSERT_EQ(vnwhopen(m, 1000 * kRowLen, &r), 0);
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  ASSERT_EQ(n, 400);
  for (int32_t i = 0; i < n; i++) {
    const std::string want[4] = {cafe, plain, ala, cut};
    ASSERT_EQ(S(rows + static_cast<size_t>(i) * kRowLen), want[i % 4]) << i;
  }
  vnwhclose(r);
  EXPECT_EQ(m->intrunc, 100u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(vornclose(m), 0);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("QVNLS_ERROR(line 152): TRUNCWARN lost input data: Member=LAT TRUNC=100 times MAP=0 times\n"),
            std::string::npos)
      << log;
}

// A member that keeps change stamps: a deleted row's last three columns get the date-time of the delete, its
// row number and the byte 1, while its keys (of the row before the stamps) leave the indexes; a member
// without stamps keeps the deleted row's bytes.
TEST_F(Bridge, DeletesStampTheRowsOfMembersWithChangeStamps) {
  make("STP", 50);
  struct Case {
    const char *what;
    bool flag;     // the description's change-stamp flag
    bool columns;  // the last three columns are the stamp columns
    int64_t row;
  } cases[] = {{"no stamps", false, false, 20}, {"the flag without the columns", true, false, 30}, {"stamps", true, true, 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const bool stamps = c.flag && c.columns;
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopen(lib_, "STP", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &m), 0);
    const uint32_t saved = m->fid->hdr->flags;
    if (c.flag) m->fid->hdr->flags |= 0x10;
    // G, V and S of the open description stand for the date-time, row number and delete flag columns.
    da_namestr_t *v = m->fid->vars;
    const da_namestr_t kept[3] = {v[2], v[3], v[4]};
    if (c.columns) {
      v[2].name = "_BK0001_", v[3].name = "_BK0003_", v[4].name = "_BK0002_";
      v[2].namelen = v[3].namelen = v[4].namelen = 8;
      v[4].nlng = 1;
    }
    vn_upd_t *u = nullptr;
    ASSERT_EQ(vnixappend(m, &u), 0);
    EXPECT_EQ(u->stamps, stamps ? 1 : 0);
    const int64_t row = c.row;
    const double before = hsdatetime();
    ASSERT_EQ(vndelrow(u, row), 0);
    const double after = hsdatetime();
    ASSERT_EQ(vnixfinish(u, 0), 0);
    m->fid->hdr->flags = saved;
    std::copy(kept, kept + 3, v + 2);
    // The deleted row as stored.
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(m->fid, DA_IOF_ROWPOS | DA_IOF_RANDOM | DA_IOF_ALLROWS, &cb), 0);
    uint8_t buf[kRowLen];
    int64_t num = 0;
    da_iovec_t el;
    el.buf = buf;
    el.rownums = &num;
    el.pos = row;
    el.count = 1;
    ASSERT_EQ(DASETBUF(cb, &el, kRowLen), 0);
    ASSERT_EQ(DAREADV(cb, 1), 0);
    DAFREEIOCB(cb);
    ASSERT_EQ(num, row);
    uint8_t plain[kRowLen];
    make_row(plain, row);
    EXPECT_EQ(std::memcmp(buf, plain, 16), 0);  // ID and K stay
    if (stamps) {
      EXPECT_GE(col(buf, 16), before);
      EXPECT_LE(col(buf, 16), after);
      EXPECT_EQ(col(buf, 24), static_cast<double>(row));
      EXPECT_EQ(buf[32], 1);
    } else {
      EXPECT_EQ(std::memcmp(buf, plain, kRowLen), 0);
    }
    // The row's keys went: its original g is no longer in the index for it.
    vn_ix_t *x = nullptr;
    ASSERT_EQ(vnixopen(m, "G", 1, 0, &x), 0);
    const std::string k = key(x, 16, gof(row));
    const vn_key_t lo{k.data(), IX_GE, static_cast<int32_t>(k.size())}, hi{k.data(), IX_LE, lo.len};
    ix_file_t *ix = x->ix;
    ASSERT_EQ(ix->IXGSETPNT(ix, lo.key, lo.kind, lo.len, hi.key, hi.kind, hi.len, 0), 0);
    std::vector<int64_t> named(100);
    int32_t n = 100;
    ASSERT_GE(ix->IXGGETPNT(ix, nullptr, nullptr, named.data(), &n), 0);
    named.resize(static_cast<size_t>(std::max(n, 0)));
    EXPECT_EQ(std::count(named.begin(), named.end(), row), 0);
    vnixclose(x);
    EXPECT_EQ(vornclose(m), 0);
  }
}

// A member stored in compressed blocks is read in whole blocks whatever the caller's budget: each block is
// read once, a delivery holds at most the budget's rows, and the rows equal those of the table: from any
// position (also inside a block, and ahead within the buffered rows), around deleted rows, and after single
// rows read in between.
TEST_F(Bridge, CompressedMembersAreReadInWholeBlocks) {
  make("CMP", 5000, 20, true);
  // Rows 204 to 420 (the end of the first block, the second block whole and the start of the third) and
  // row 4000 deleted.
  std::vector<int64_t> gone;
  for (int64_t row = 204; row <= 420; row++) gone.push_back(row);
  gone.push_back(4000);
  {
    vn_mem_t *w = nullptr;
    ASSERT_EQ(vornopen(lib_, "CMP", 3, "DATA    ", nullptr, 0, nullptr, -1, 0, &w), 0);
    vn_upd_t *u = nullptr;
    ASSERT_EQ(vnixappend(w, &u), 0);
    for (int64_t row : gone) ASSERT_EQ(vndelrow(u, row), 0);
    ASSERT_EQ(vnixfinish(u, 0), 0);
    EXPECT_EQ(vornclose(w), 0);
  }
  auto live = [&](int64_t from) {
    std::vector<int64_t> out;
    for (int64_t row = from; row <= 5000; row++)
      if (std::find(gone.begin(), gone.end(), row) == gone.end()) out.push_back(row);
    return out;
  };
  vn_mem_t *m = nullptr;
  ASSERT_EQ(vornopenenc(lib_, "CMP", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  const int64_t per = m->fid->hdr->rowsperblock;
  ASSERT_GT(per, 10);
  struct Case {
    int32_t budget;  // rows
    int64_t from;    // 0: no seek
  } cases[] = {{3, 0}, {3, 150}, {3, 300}, {500, 0}, {500, 3 * 204 + 5}, {1000, 4999}, {7, 5000}, {7, 5001}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.budget) + " rows from " + std::to_string(c.from));
    vn_rd_t *r = nullptr;
    ASSERT_EQ(vnwhopen(m, int64_t{c.budget} * kRowLen, &r), 0);
    EXPECT_EQ(r->mode, 0x4);
    EXPECT_EQ(r->bufrows % per, 0);
    if (c.from > 0) {
      ASSERT_EQ(vnseek(r, c.from), 0);
    }
    std::vector<int64_t> seen;
    for (;;) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
      if (n == 0) break;
      ASSERT_LE(n, c.budget);
      for (int32_t i = 0; i < n; i++) ASSERT_EQ(col(rows + static_cast<size_t>(i) * kRowLen, 0), nums[i]);
      seen.insert(seen.end(), nums, nums + n);
    }
    EXPECT_EQ(seen, live(std::max<int64_t>(c.from, 1)));
    // Each block is read once (and a block whose wanted rows were all deleted once more from them).
    const int64_t first = (std::max<int64_t>(c.from, 1) - 1) / per, blocks = (5000 + per - 1) / per - first;
    EXPECT_LE(r->reads, blocks + 2);
    vnwhclose(r);
  }
  // Seeks ahead within the buffered rows and back, and a single row read in between.
  vn_rd_t *r = nullptr;
  ASSERT_EQ(vnwhopen(m, 10 * kRowLen, &r), 0);
  int32_t n = 0;
  const uint8_t *rows = nullptr;
  const int64_t *nums = nullptr;
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(nums[0], 1);
  ASSERT_EQ(vnseek(r, 100), 0);
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  EXPECT_EQ(nums[0], 100);
  EXPECT_EQ(r->reads, 1);
  ASSERT_EQ(vnseek(r, 50), 0);
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  EXPECT_EQ(nums[0], 50);
  EXPECT_EQ(col(rows, 0), 50.0);
  const uint8_t *one = nullptr;
  ASSERT_EQ(vnptrange(r, 3000, &one), 0);
  EXPECT_EQ(col(one, 0), 3000.0);
  EXPECT_EQ(vnptrange(r, 300, &one), -1);
  ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
  ASSERT_EQ(n, 10);
  EXPECT_EQ(nums[0], 60);
  EXPECT_EQ(col(rows + 9 * kRowLen, 0), 69.0);
  vnwhclose(r);
  // A budget of exactly one block, and a member stored in plain rows, read as they come.
  ASSERT_EQ(vnwhopen(m, m->fid->hdr->blocklen, &r), 0);
  EXPECT_EQ(r->mode, 0);
  vnwhclose(r);
  EXPECT_EQ(vornclose(m), 0);
  ASSERT_EQ(vornopenenc(lib_, "BIG", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), 0);
  ASSERT_EQ(vnwhopen(m, 3 * kRowLen, &r), 0);
  EXPECT_EQ(r->mode, 0);
  vnwhclose(r);
  EXPECT_EQ(vornclose(m), 0);
}

TEST_F(Bridge, LibrariesAreCountedAndMissingMembersRefused) {
  const uint32_t next = vnassignnext();
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(vnassign(dir_->c_str(), &a), 0);
  ASSERT_EQ(vnassign(dir_->c_str(), &b), 0);
  char n1[9], n2[9];
  std::snprintf(n1, sizeof n1, "DADA%4.4X", next & 0xFFFF);
  std::snprintf(n2, sizeof n2, "DADA%4.4X", (next + 1) & 0xFFFF);
  EXPECT_EQ(std::string(static_cast<da_lib_t *>(a)->name, 8), n1);
  EXPECT_EQ(std::string(static_cast<da_lib_t *>(b)->name, 8), n2);
  vn_mem_t *m = nullptr;
  EXPECT_EQ(vornopenenc(lib_, "NOSUCH", 6, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m), VN_RC_FAILED);
  EXPECT_EQ(m, nullptr);
}

TEST_F(Bridge, ScratchStream) {
  vn_stream_t *s = nullptr;
  ASSERT_EQ(vnstopen(&s), 0);
  EXPECT_EQ(vnstwrite(s, "0123456789", 10), 10);
  EXPECT_EQ(vnstseek(s, 3, 0), 3);
  char b[16] = {};
  EXPECT_EQ(vnstread(s, b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "3456");
  EXPECT_EQ(vnstseek(s, -2, 1), 5);
  EXPECT_EQ(vnstseek(s, 0, 2), 10);
  EXPECT_EQ(vnstread(s, b, 4), 0);
  EXPECT_EQ(vnstseek(s, 0, 3), -1);
  EXPECT_EQ(vnstseek(s, -11, 2), -1);
  // Positions past the 64-bit range from any base are refused and leave the offset where it was.
  EXPECT_EQ(vnstseek(s, 4, 0), 4);
  EXPECT_EQ(vnstseek(s, INT64_MAX, 0), -1);
  EXPECT_EQ(vnstseek(s, INT64_MAX, 1), -1);
  EXPECT_EQ(vnstseek(s, INT64_MAX, 2), -1);
  EXPECT_EQ(vnsttell(s), 4);
  EXPECT_EQ(vnstread(s, b, 2), 2);
  EXPECT_EQ(std::string(b, 2), "45");
  // A read the file fails is -1, not the end of the file, and leaves the offset; the next read goes on.
  {
    static hs_localops_t saved;
    saved = hslocalops;
    hslocalops.pread = [](int, void *, uint32_t, int64_t) -> int64_t {
      errno = EIO;
      return -1;
    };
    const int64_t failed = vnstread(s, b, 4);
    hslocalops = saved;
    EXPECT_EQ(failed, -1);
  }
  EXPECT_EQ(vnsttell(s), 6);
  EXPECT_EQ(vnstread(s, b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "6789");
  EXPECT_EQ(vnstclose(s, 0, 0), 0);
}

}  // namespace
