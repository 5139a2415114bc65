// The WHERE planner and a plan's execution beside a full scan, on a table of 20 million rows (id, k with
// 1,000 values, g with 100,000 values, v double, s 20 characters) with hybrid indexes on k and g. For each
// WHERE (g = 4242, k = 7, k < 900) in the same run: whinit with costing plus the executor of wh/tests/whexec.h
// (segment list, pre-evaluated index conditions, WHERE threads, the residual tree row by row), and a full scan
// testing every row with wheval in as many threads; the rows of both are compared. whinit's own time is
// reported apart. Every figure is the median of the runs; the load average is printed before and after. The
// table's pages stay in the page cache throughout.
// The indexes are built in append passes of a million rows, which keeps the build's memory bounded.
// Each case is measured at every WHERE thread count given (the plan and the scan with the same count).
//   bench_whinit_bench [directory] [rows] [runs] [threads[,threads...]] [segment size] [rows per index pass]
//   (defaults: ., 20000000, 3, "4,1", 8192, 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "benchkit.h"
#include "benchtable.h"
#include "../wh/tests/whexec.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "danumcvt.h"
#include "dariom.h"
#include "hsenc64.h"
#include "hsnls.h"
#include "ixfile.h"
#include "vnwhere.h"
#include "whinit.h"
#include "whunpack.h"

namespace {

using benchtable::gval;
using benchtable::make_row;
using benchtable::request;

constexpr int32_t kRowLen = 52;  // id 0, k 8, g 16, v 24, s 32 (20 bytes)
constexpr int32_t kBatch = 8192;

// The stored form of "column op number" (column k at offset 8 or g at offset 16).
struct Stored {
  std::vector<uint8_t> b;
  void u8s(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
  }
  void i32(int32_t v) {
    const uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    u8s(x, 4);
  }
  void str(const std::string &s) {
    i32(static_cast<int32_t>(s.size()));
    u8s(s.data(), s.size());
  }
  Stored(int kind, const char *col, int colnum, int32_t offset, double value) {
    i32(0);
    u8s("0009", 5);
    u8s("********", 8);
    u8s("********", 8);
    i32(0);
    for (int i = 0; i < 16; ++i) b.push_back(0);
    i32(kind);
    i32(2);
    i32(-8);
    i32(WH_NAME);
    i32(0);
    i32(-8);
    str(col);
    str(col);
    i32(8);
    i32(offset);
    i32(colnum);
    i32(WH_LITN);
    i32(0);
    i32(-8);
    unsigned char ibm[8];
    qvzctdbl(value, ibm, 8);
    u8s(ibm, 8);
    u8s(&value, 8);
    i32(0);
    u8s("0009", 5);
  }
};

int make_table(da_lib_t *lib, int64_t segsize, da_fid_t **out) {
  da_namestr_t v[5];
  dataset::columns(v);
  da_openreq_t r = request("whb", 1);
  r.dmrows = segsize;
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
  *out = fid;
  return 0;
}

// Appends rows first .. last to the table.
int write_rows(da_fid_t *fid, int64_t first, int64_t last) {
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = buf.data();
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return 1;
  for (int64_t at = first; at <= last; at += kBatch) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
    for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
    el.count = n;
    el.pos = -1;
    if (DAWRITEV(cb, 1) != 0) return 1;
  }
  DAFREEIOCB(cb);
  return 0;
}

// Adds rows first .. last to the hybrid index on one column: created with the first rows, appended to after
// (a pass per chunk keeps the build's memory to the chunk's segments).
int index_rows(da_fid_t *fid, const char *name, int32_t col, int64_t first, int64_t last) {
  da_idxname_t ix;
  ix.len = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(ix.name, name, ix.len);
  ix_upd_t *h = nullptr;
  const hs_rc_t rc = first == 1 ? ixcreat(fid, &ix, IX_CR_HYBRID | IX_CR_MAIN, 1, &col, nullptr, nullptr, 64, &h)
                                : ixappnd(fid, &ix, 0, nullptr, 64, &h);
  if (rc != 0) return 1;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
  for (int64_t at = first; at <= last; at += kBatch) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, last - at + 1));
    for (int32_t i = 0; i < n; ++i) make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
    if (h->IXADD(h, buf.data(), at, &n) != 0) return 1;
  }
  ix_stat_t st;
  return h->IXFINISH(h, last, &st) != 0 ? 1 : 0;
}

// The key statistics of an index (lowest and highest key, rows, distinct keys), as the index layer stores them.
int keystat(da_fid_t *fid, const char *name, int64_t rows, double lo, double hi, int64_t distinct) {
  uint8_t lk[8], hk[8];
  std::memcpy(lk, &lo, 8);
  std::memcpy(hk, &hi, 8);
  hsdkey(lk, 8);
  hsdkey(hk, 8);
  da_keystatrec_t s;
  s.low = lk;
  s.high = hk;
  s.statA = rows;
  s.statB = distinct;
  return dasetkeystat(fid, name, static_cast<int>(std::strlen(name)), &s) != 0 ? 1 : 0;
}

struct Case {
  const char *what;
  int kind;
  const char *col;
  int colnum;
  int32_t offset;
  double value;
  const char *target;
};

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/whbench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::vector<int32_t> counts;
  for (const char *p = argc > 4 ? argv[4] : "4,1"; *p != '\0';) {
    const int32_t n = std::atoi(p);
    if (n > 0) counts.push_back(n);
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  if (counts.empty()) counts.push_back(4);
  const int64_t segsize = argc > 5 ? std::atoll(argv[5]) : 8192;
  const int64_t chunk = argc > 6 ? std::atoll(argv[6]) : 1000000;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/lib");
  if (dainit() != 0 || hsnlsinit() != 0) return 1;
  da_lib_t *lib = nullptr;
  da_libparm_t lp;
  lp.path = base + "/lib";
  if (daoplib(&lp, &lib) != 0) return 1;
  std::printf("%lld rows of %d bytes, segment size %lld, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), kRowLen, static_cast<long long>(segsize), runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  da_fid_t *fid = nullptr;
  double t0 = now();
  if (make_table(lib, segsize, &fid) != 0) {
    std::fprintf(stderr, "table not made\n");
    return 1;
  }
  for (int64_t first = 1; first <= rows; first += chunk) {
    const int64_t last = std::min(rows, first + chunk - 1);
    if (write_rows(fid, first, last) != 0 || index_rows(fid, "K", 2, first, last) != 0 ||
        index_rows(fid, "G", 3, first, last) != 0) {
      std::fprintf(stderr, "rows %lld to %lld not written and indexed\n", static_cast<long long>(first),
                   static_cast<long long>(last));
      return 1;
    }
  }
  if (keystat(fid, "K", rows, 0, 999, 1000) != 0 || keystat(fid, "G", rows, 0, 99999, 100000) != 0) return 1;
  std::printf("table written and hybrid indexes on k and g built (in passes of %lld rows) in %.1f s\n\n",
              static_cast<long long>(chunk), now() - t0);
  const Case cases[] = {
      {"g = 4242", WH_CEQ, "G", 3, 16, 4242, "at least 100x faster"},
      {"k = 7", WH_CEQ, "K", 2, 8, 7, "at least 5x faster"},
      {"k < 900", WH_CLT, "K", 2, 8, 900, "at most 1.1x the scan"},
  };
  std::printf("%-10s %7s %10s %12s %12s %10s %8s  %s\n", "WHERE", "threads", "rows", "whinit (ms)", "plan+run (s)",
              "scan (s)", "ratio", "target");
  int bad = 0;
  for (const int32_t threads : counts)
  for (const Case &c : cases) {
    Stored st(c.kind, c.col, c.colnum, c.offset, c.value);
    wh_stored_t w{st.b.data(), st.b.size()};
    std::vector<double> tinit, trun, tscan;
    size_t nrows = 0;
    uint32_t flags = 0;
    for (int i = 0; i < runs; ++i) {
      // The plan and its execution.
      double a = now();
      int32_t t = threads;
      wh_plan_t *plan = nullptr;
      if (whinit(nullptr, &w, fid, 0x8, &t, &flags, nullptr, 0, nullptr, nullptr, nullptr, &plan) != 0) {
        std::fprintf(stderr, "whinit failed for %s\n", c.what);
        return 1;
      }
      const double b = now();
      whexec::Exec ex(fid, plan, flags, t);
      const std::vector<int64_t> got = ex.run();
      const double e = now();
      tinit.push_back(b - a);
      trun.push_back(e - a);
      // The full scan of the same WHERE with wheval.
      wh_node_t *tree = nullptr;
      if (whunpack(w.bytes, w.len, &tree, nullptr) != 0 || vnwhbind(plan, tree, 0) != 0) return 1;
      const wh_ctx_t ctx{nullptr, nullptr};
      a = now();
      const std::vector<int64_t> want = whexec::scan(fid, &ctx, tree, threads);
      tscan.push_back(now() - a);
      whfree(&tree, nullptr, nullptr);
      vnwhfree(plan);
      if (got != want) {
        std::fprintf(stderr, "%s: the plan gives %zu rows, the scan %zu\n", c.what, got.size(), want.size());
        ++bad;
      }
      nrows = want.size();
    }
    const double mi = median(tinit), mr = median(trun), ms = median(tscan);
    std::printf("%-10s %7d %10zu %12.3f %12.4f %10.3f %7.1fx  %s (flags %#x)\n", c.what, threads, nrows, mi * 1000,
                mr, ms, mr > 0 ? ms / mr : 0, c.target, flags);
    std::fflush(stdout);
  }
  std::printf("\nratio = scan time / (whinit + executor time); above 1 the plan is faster\n");
  std::printf("load average after: %s\n", loadavg().c_str());
  darclos(fid);
  dafrlib(lib);
  std::filesystem::remove_all(base);
  return bad != 0 ? 1 : 0;
}
