// The local bridge's key read beside a filtered full scan, on a table of the data set's layout (id, k, g, v,
// s) with a hybrid index on g: one g value read through vnptset/vnptget, and the same rows found by reading
// the whole table through vnreadv and testing g, in the same run. The rows of both are compared. Every
// figure is the median of the runs; the load average is printed before and after (the machine is shared).
//   bench_vnptget_bench [directory] [rows] [runs]   (defaults: ., 10000000, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../sda/tests/dataset.h"
#include "benchkit.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hskeybld.h"
#include "hsnls.h"
#include "ixfile.h"
#include "vnlib.h"
#include "vnlocal.h"

namespace {

constexpr int32_t kRowLen = 52;  // id 0, k 8, g 16, v 24, s 32 (20 characters)
constexpr int32_t kBatch = 8192;

// The multiplier ends in 35761, which shares no factor with 100000, so any 100,000 consecutive
// rows hold each value once while the product stays within 64 bits. Row 1 gets 35761, row 2 71522
// and row 3 7283; with 10,000,000 rows each value stands in 100 rows.
double gval(int64_t r) { return static_cast<double>((static_cast<uint64_t>(r) * 2654435761u) % 100000); }

// The bytes depend on the row number alone, which lets make_table generate the same rows a second
// time for the index instead of reading them back.
void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), k = static_cast<double>(r % 1000), g = gval(r),
               v = static_cast<double>(r) * 0.25;
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &k, 8);
  std::memcpy(p + 16, &g, 8);
  std::memcpy(p + 24, &v, 8);
  std::memset(p + 32, 'a' + static_cast<int>(r % 26), 20);
}

int make_table(da_lib_t *lib, int64_t rows) {
  da_namestr_t v[5];
  dataset::columns(v);
  da_openreq_t r;
  r.namelen = 3;
  std::memcpy(r.name, "VNB", 3);
  r.mode = 1;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  r.dmrows = 8192;
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = buf.data();
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return 1;
  // Row numbers start at 1, and the last batch is cut to what is left: with 10,000,000 rows it
  // starts at 9,994,241 and holds 5,760. The element keeps pointing at the one buffer, which is
  // refilled for each write.
  for (int64_t at = 1; at <= rows; at += kBatch) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at + 1));
    for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
    el.count = n;
    el.pos = -1;
    if (DAWRITEV(cb, 1) != 0) return 1;
  }
  DAFREEIOCB(cb);
  // The index on g, built in passes of a million rows.
  da_idxname_t ix;
  ix.len = 1;
  std::memcpy(ix.name, "G", 1);
  const int64_t chunk = 1000000;
  for (int64_t first = 1; first <= rows; first += chunk) {
    const int64_t last = std::min(rows, first + chunk - 1);
    ix_upd_t *h = nullptr;
    // Columns are counted from 1 here: id, k, then g.
    int32_t col = 3;
    // Only the first pass creates the index; later ones append to it. Each pass gets its own
    // handle and ends with IXFINISH, which is told the last row number covered so far.
    const hs_rc_t rc = first == 1 ? ixcreat(fid, &ix, IX_CR_HYBRID | IX_CR_MAIN, 1, &col, nullptr, nullptr, 64, &h)
                                  : ixappnd(fid, &ix, 0, nullptr, 64, &h);
    if (rc != 0) return 1;
    for (int64_t at = first; at <= last; at += kBatch) {
      // Bounding by `last` keeps a batch from running into the next pass: a full pass of 1,000,000
      // rows is 122 batches of 8,192 and one of 576.
      int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
      for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
      if (h->IXADD(h, buf.data(), at, &n) != 0) return 1;
    }
    ix_stat_t st;
    if (h->IXFINISH(h, last, &st) != 0) return 1;
  }
  return darclos(fid) != 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/vnptbench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 10000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  // Whatever an earlier run left in this directory is deleted, so the table is made from nothing.
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  if (dainit() != 0) return 1;
  hsnlsinit();
  void *l = nullptr;
  if (vnassign(base.c_str(), &l) != 0) return 1;
  auto *lib = static_cast<da_lib_t *>(l);
  std::printf("%lld rows of %d bytes, hybrid index on g (100,000 values), %d runs (medians)\n",
              static_cast<long long>(rows), kRowLen, runs);
  std::printf("load average before: %s\n", loadavg().c_str());
  double t0 = now();
  if (make_table(lib, rows) != 0) {
    std::fprintf(stderr, "table not made\n");
    return 1;
  }
  std::printf("table written and indexed in %.1f s\n", now() - t0);
  vn_mem_t *m = nullptr;
  vn_ix_t *x = nullptr;
  if (vornopenenc(lib, "VNB", 3, "DATA    ", 0, nullptr, 0, nullptr, -1, 0, &m) != 0 ||
      vnixopen(m, "G", 1, 0, &x) != 0)
    return 1;
  const double target = 4242;
  uint8_t row[kRowLen] = {};
  // Only g is filled in, at its row offset of 16. The index's own key description then turns this
  // row image into a key, so the search key has the form the index stores.
  std::memcpy(row + 16, &target, 8);
  const hs_keybld_t *kd = x->ix->keydesc;
  std::vector<uint8_t> key(static_cast<size_t>(kd->reclen));
  int64_t idx = 0;
  int miss = 0;
  if (kd->build(kd, row, 1, key.data(), &idx, &miss) != 0) return 1;
  // Both bounds point at the same key bytes, and >= with <= on one key leaves just g = 4242. `key`
  // has to stay alive and unchanged for all the runs.
  const vn_key_t lo{key.data(), IX_GE, kd->keysum}, hi{key.data(), IX_LE, kd->keysum};
  std::vector<double> tkey, tscan;
  std::vector<int64_t> bykey, byscan;
  int bad = 0;
  for (int i = 0; i < runs; i++) {
    bykey.clear();
    byscan.clear();
    double a = now();
    vn_cur_t *c = nullptr;
    // Opening and positioning the cursor, allocating the output and freeing the cursor are all
    // part of the key read's time. The size asked for is 1,000 records of 60 bytes, a row with 8
    // bytes more.
    if (vncuropen(m, 1000 * (kRowLen + 8), 0, 0, &c) != 0 || vnptset(c, x, &lo, &hi) != 0) return 1;
    std::vector<uint8_t> out(static_cast<size_t>(c->capacity) * (kRowLen + 8));
    for (;;) {
      int32_t n = 0;
      const hs_rc_t rc = vnptget(c, out.data(), &n);
      // The end of the range arrives as a return code, not as an empty batch, so it is tested
      // before other nonzero codes are taken as failures.
      if (rc == VN_RC_RANGEEND) break;
      if (rc != 0) return 1;
      for (int32_t k = 0; k < n; k++) {
        int64_t r;
        // Each record starts with the 8-byte row number, the only part compared later.
        std::memcpy(&r, out.data() + static_cast<size_t>(k) * (kRowLen + 8), 8);
        bykey.push_back(r);
      }
    }
    vnixfree(c);
    tkey.push_back(now() - a);
    a = now();
    vn_rd_t *rd = nullptr;
    if (vnwhopen(m, 8192 * kRowLen, &rd) != 0) return 1;
    for (;;) {
      int32_t n = 0;
      const uint8_t *rowsp = nullptr;
      const int64_t *nums = nullptr;
      if (vnreadv(rd, &n, &rowsp, &nums) != 0) return 1;
      // The scan, unlike the key read, ends with a successful call that delivers no rows.
      if (n == 0) break;
      for (int32_t k = 0; k < n; k++) {
        double g;
        std::memcpy(&g, rowsp + static_cast<size_t>(k) * kRowLen + 16, 8);
        // The exact comparison of doubles holds because g is made from whole numbers below
        // 100,000.
        if (g == target) byscan.push_back(nums[k]);
      }
    }
    vnwhclose(rd);
    tscan.push_back(now() - a);
    // Only the key read's numbers are sorted; the scan's list is compared as it came, so the check
    // relies on the scan delivering rows in ascending order. This work falls outside both timings.
    std::sort(bykey.begin(), bykey.end());
    if (bykey != byscan) bad++;
  }
  const double mk = median(tkey), ms = median(tscan);
  std::printf("g = 4242: %zu rows; vnptget %.6f s, filtered vnreadv scan %.3f s, ratio %.0fx (target: at least 1000x)%s\n",
              bykey.size(), mk, ms, mk > 0 ? ms / mk : 0, bad != 0 ? "; ROWS DIFFER" : "");
  std::printf("load average after: %s\n", loadavg().c_str());
  vnixclose(x);
  vornclose(m);
  std::filesystem::remove_all(base);
  return bad != 0 ? 1 : 0;
}
