// The index utility's reorganisation beside a fresh build of the same index in the same run: a table of 5
// million rows (id, k, g with 100,000 values, v, s), a hybrid index on g built by IXADD in row order in
// append passes of about a million rows (several segment-list chunks per value), then 30 % of its rows
// deleted from it (every row whose id % 10 < 3); `km_reorg` rebuilds it from its live values, and a fresh
// build by IXADD of the same rows makes the index anew. Every figure is the median of the runs; the
// machine's load average is printed before and after. Target: the reorganisation within 1.5 times the
// fresh build.
//   bench_kmreorg [directory] [rows] [runs] [segment size]   (defaults: ., 5000000, 3, 8192)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchtable.h"
#include "dafidops.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "ixfile.h"
#include "km.h"

namespace {

constexpr int32_t kRowLen = 52;  // id 0, k 8, g 16, v 24, s 32 (20 bytes)
constexpr int32_t kBatch = 8192;
constexpr int64_t kPass = 128 * kBatch;  // rows of one hybrid append pass (about a million)
const int32_t kG[1] = {3};
using benchtable::make_row;
using benchtable::request;

struct Reorg {
  da_lib_t *lib = nullptr;
  da_fid_t *fid = nullptr;
  int64_t rows = 0;
  std::vector<uint8_t> data;

  int make_table(int64_t segsize) {
    da_namestr_t v[5];
    dataset::columns(v);
    da_openreq_t r = request("kmb", 1);
    r.dmrows = segsize;
    if (daropen(lib, &r, nullptr, &fid) != 0 || dadefvars(fid, 5, v) != 0) return 1;
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = data.data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return 1;
    for (int64_t at = 0; at < rows; at += kBatch) {
      el.buf = data.data() + at * kRowLen;
      el.count = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
      el.pos = -1;
      if (DAWRITEV(cb, 1) != 0) return 1;
    }
    DAFREEIOCB(cb);
    if (darclos(fid) != 0) return 1;
    r = request("kmb", 4);
    return daropen(lib, &r, nullptr, &fid) != 0 ? 1 : 0;
  }

  // Index "g" anew by IXADD of every row: seconds, or -1. With `passes` a pass ends every kPass rows.
  double build(bool passes) {
    const da_idxname_t g{1, {'g'}};
    dadropidx(fid, "g", 1, 0x260);
    const double t0 = now();
    ix_upd_t *u = nullptr;
    if (ixcreat(fid, &g, 0x240, 1, kG, nullptr, nullptr, kBatch, &u) != 0) return -1;
    for (int64_t at = 0; at < rows; at += kBatch) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
      if (u->IXADD(u, data.data() + at * kRowLen, at + 1, &n) != 0) return -1;
      if (passes && (at + kBatch) % kPass == 0 && at + kBatch < rows && u->IXFLUSH(u, 0x8) != 0) return -1;
    }
    ix_stat_t st;
    if (u->IXFINISH(u, rows, &st) != 0) return -1;
    return now() - t0;
  }

  // Deletes the rows whose id % 10 < 3 from index g: 0 or 1.
  int remove() {
    const da_idxname_t g{1, {'g'}};
    ix_upd_t *u = nullptr;
    if (ixappnd(fid, &g, 0, nullptr, kBatch, &u) != 0) return 1;
    for (int64_t r = 1; r <= rows; ++r)
      if (r % 10 < 3 && u->IXDELETE(u, data.data() + (r - 1) * kRowLen, r) != 0) return 1;
    ix_stat_t st;
    return u->IXFINISH(u, rows, &st) != 0 ? 1 : 0;
  }

  // The reorganisation of index g: seconds, or -1.
  double reorg() {
    const da_idxname_t g{1, {'g'}};
    ix_file_t *ix = nullptr;
    da_icbpub_t *icb = nullptr;
    if (ixopen(fid, &g, 0, 1, nullptr, &ix) != 0 || DAQUERYICB(fid, "g", 1, &icb) != 0) return -1;
    std::fflush(stdout);
    const double t0 = now();
    const hs_rc_t rc = km_reorg(fid, &ix, icb, 1);
    const double t = now() - t0;
    if (ix != nullptr) ixclose(ix);
    return rc == 0 ? t : -1;
  }
};

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/kmreorg";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 5000000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  const int64_t segsize = argc > 4 ? std::atoll(argv[4]) : 8192;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/lib");
  if (dainit() != 0) return 1;
  Reorg b;
  b.rows = rows;
  da_libparm_t lp;
  lp.path = base + "/lib";
  if (daoplib(&lp, &b.lib) != 0) return 1;
  std::printf("%lld rows of %d bytes, g with 100,000 values, segment size %lld, %d runs (medians), %u processors\n",
              static_cast<long long>(rows), kRowLen, static_cast<long long>(segsize), runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  b.data.resize(static_cast<size_t>(rows) * kRowLen);
  for (int64_t r = 0; r < rows; ++r) make_row(b.data.data() + r * kRowLen, r + 1);
  if (b.make_table(segsize) != 0) {
    std::fprintf(stderr, "table not made\n");
    return 1;
  }
  std::vector<double> fresh, reorg;
  for (int i = 0; i < runs; ++i) {
    if (b.build(true) < 0 || b.remove() != 0) {
      std::fprintf(stderr, "index not made\n");
      return 1;
    }
    const double r = b.reorg();
    const double f = b.build(false);
    if (r < 0 || f < 0) {
      std::fprintf(stderr, "reorganisation or build failed\n");
      return 1;
    }
    reorg.push_back(r);
    fresh.push_back(f);
  }
  const double mr = median(reorg), mf = median(fresh);
  std::printf("\nreorganisation of g after 30 %% deletes: %.3f s\n", mr);
  std::printf("fresh build of g (IXADD, row order):   %.3f s\n", mf);
  std::printf("reorganisation / fresh build: %.2f (target: at most 1.50)\n", mf > 0 ? mr / mf : 0.0);
  std::printf("load average after: %s\n", loadavg().c_str());
  DACLOSE(b.fid);
  dafrlib(b.lib);
  std::filesystem::remove_all(base);
  return 0;
}
