// Cluster index retrievals beside a plain table's: the same rows (id, g with 1,000 values spread over the
// rows, a 16-byte text) written once into a plain table and once into a monthly cluster of 12 members, each
// with a hybrid index on g built through its own handle. In the same run: a key range of about a million
// rows (g from 0 to a bound) fetched with IXGSETPNT/IXGGETPNT in batches of 8192, on the plain table and on
// the cluster (every member's retrieval merged in key order, cluster rows out); and equalities (g = v for 300
// values, lower and upper bound the same key), which the cluster delivers member after member. Rows per
// second are medians of the runs; the machine's load average is printed before and after.
//   bench_dacix_bench [directory] [rows per member] [runs]   (defaults: ., 250000, 7)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchtable.h"
#include "dacdf.h"
#include "dacix.h"
#include "dafidops.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hskeybld.h"
#include "ixfile.h"
#include "zdate.h"

namespace {

using benchtable::request;

constexpr int32_t kRowLen = 32;  // id 0, g 8, text 16
constexpr int32_t kBatch = 8192;
constexpr int kMembers = 12;
const int32_t kG[1] = {2};

double gval(int64_t r) { return static_cast<double>((static_cast<uint64_t>(r) * 2654435761u) % 1000); }

void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), g = gval(r);
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &g, 8);
  std::memset(p + 16, 'a' + static_cast<int>(r % 26), 16);
}

struct Cols {
  da_namestr_t v[3];
  Cols() {
    static const char *names[3] = {"ID", "G", "S"};
    const uint8_t types[3] = {DA_VT_NUM, DA_VT_NUM, DA_VT_CHAR};
    const int32_t pos[3] = {0, 8, 16}, len[3] = {8, 8, 16};
    for (int i = 0; i < 3; ++i) {
      dataset::column(v[i], names[i], types[i], pos[i], len[i], i + 1);
    }
  }
};

// Writes rows [first, first + n) of `data` through a cursor of an open handle.
int write_rows(da_fid_t *fid, const std::vector<uint8_t> &data, int64_t first, int64_t n) {
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = const_cast<uint8_t *>(data.data());
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, kBatch * kRowLen) != 0) return 1;
  for (int64_t at = 0; at < n; at += kBatch) {
    el.buf = const_cast<uint8_t *>(data.data()) + (first + at) * kRowLen;
    el.count = static_cast<int32_t>(std::min<int64_t>(kBatch, n - at));
    el.pos = fid->hdr->rows + 1;
    if (DAWRITEV(cb, 1) != 0) return 1;
  }
  return DAFREEIOCB(cb) != 0 ? 1 : 0;
}

// Builds index g through a handle's ixcreat: every row added in batches, then finished.
int build_index(da_fid_t *fid, const std::vector<uint8_t> &data, int64_t rows, const da_idxname_t &name) {
  ix_upd_t *h = nullptr;
  if (ixcreat(fid, &name, 0x240, 1, kG, nullptr, nullptr, kBatch, &h) != 0) return 1;
  for (int64_t at = 0; at < rows; at += kBatch) {
    int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
    if (h->IXADD(h, data.data() + at * kRowLen, at + 1, &k) != 0) return 1;
  }
  ix_stat_t st;
  return h->IXFINISH(h, rows, &st) != 0 ? 1 : 0;
}

std::string key_of(const hs_keybld_t *kd, double g) {
  uint8_t r[kRowLen] = {};
  std::memcpy(r + 8, &g, 8);
  std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
  int64_t idx = 0;
  int miss = 0;
  kd->build(kd, r, 1, k.data(), &idx, &miss);
  return std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum));
}

// One retrieval: the rows delivered (negative on failure) and a sum of them that tells two retrievals apart.
int64_t retrieve(ix_file_t *f, const std::string &lo, const std::string &hi, std::vector<int64_t> &rows,
                 uint64_t *sum) {
  const auto K = static_cast<int32_t>(lo.size());
  if (f->IXGSETPNT(f, lo.data(), IX_GE, K, hi.data(), IX_LE, K, 0) != 0) return -1;
  int64_t total = 0;
  for (;;) {
    int32_t n = kBatch;
    if (f->IXGGETPNT(f, nullptr, nullptr, rows.data(), &n) != 0) return -1;
    for (int32_t i = 0; i < n; ++i) *sum += static_cast<uint64_t>(rows[static_cast<size_t>(i)]);
    total += n;
    if (n < kBatch) break;
  }
  return total;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/dacixbench";
  const int64_t per = argc > 2 ? std::atoll(argv[2]) : 250000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  const int64_t rows = per * kMembers;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/lib");
  if (dainit() != 0) return 1;
  da_lib_t *lib = nullptr;
  da_libparm_t lp;
  lp.path = base + "/lib";
  if (daoplib(&lp, &lib) != 0) return 1;
  std::printf("%lld rows of %d bytes: a plain table and a monthly cluster of %d members of %lld rows; %d runs "
              "(medians), %u processors\n",
              static_cast<long long>(rows), kRowLen, kMembers, static_cast<long long>(per), runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  std::vector<uint8_t> data(static_cast<size_t>(rows) * kRowLen);
  for (int64_t r = 0; r < rows; ++r) make_row(data.data() + r * kRowLen, r + 1);
  Cols cols;
  da_idxname_t name;
  name.len = 1;
  name.name[0] = 'g';

  // The plain table.
  da_fid_t *plain = nullptr;
  da_openreq_t r = request("plain", 1);
  r.dmrows = 8192;
  if (daropen(lib, &r, nullptr, &plain) != 0 || dadefvars(plain, 3, cols.v) != 0 ||
      write_rows(plain, data, 0, rows) != 0 || darclos(plain) != 0) {
    std::fprintf(stderr, "plain table not made\n");
    return 1;
  }
  r = request("plain", 4);
  if (daropen(lib, &r, nullptr, &plain) != 0 || build_index(plain, data, rows, name) != 0) {
    std::fprintf(stderr, "plain index not made\n");
    return 1;
  }

  // The cluster: one month's rows per member.
  auto month = [](int k) { return zmdy(1 + k % 12, 15, 2020 + k / 12); };
  da_fid_t *cl = nullptr;
  r = request("CL", 1);
  r.options = DA_COPT_CLUSTER | DA_COPT_MONTHLY;
  r.nslots = kMembers;
  r.partdate = month(0);
  r.dmrows = 8192;
  if (DAOPEN(lib, &r, nullptr, &cl) != 0 || DADEFVARS(cl, 3, cols.v) != 0 || DACLOSE(cl) != 0) {
    std::fprintf(stderr, "cluster not made\n");
    return 1;
  }
  for (int k = 0; k < kMembers; ++k) {
    r = request("CL", 2);
    r.partdate = month(k);
    if (DAOPEN(lib, &r, nullptr, &cl) != 0 || write_rows(cl, data, k * per, per) != 0 || DACLOSE(cl) != 0) {
      std::fprintf(stderr, "member %d not written\n", k + 1);
      return 1;
    }
  }
  r = request("CL", 4);
  if (DAOPEN(lib, &r, nullptr, &cl) != 0 || cl->cfcb->nopen != kMembers || cl->hdr->rows != rows ||
      build_index(cl, data, rows, name) != 0) {
    std::fprintf(stderr, "cluster index not made\n");
    return 1;
  }

  ix_file_t *pf = nullptr, *cf = nullptr;
  if (ixopen(plain, &name, 0, 1, nullptr, &pf) != 0 || ixopen(cl, &name, 0, 1, nullptr, &cf) != 0) {
    std::fprintf(stderr, "indexes not opened\n");
    return 1;
  }
  const hs_keybld_t *kd = pf->keydesc;
  const std::string lo = key_of(kd, 0), hi = key_of(kd, 416);  // about 41.7 per cent of the rows
  std::vector<std::string> eq;
  for (int v = 0; v < 300; ++v) eq.push_back(key_of(kd, static_cast<double>(v * 3 + 7)));
  std::vector<int64_t> buf(kBatch);
  std::vector<double> prange, crange, peq, ceq;
  int64_t rangerows = 0, eqrows = 0;
  for (int i = 0; i < runs; ++i) {
    for (int which = 0; which < 2; ++which) {
      ix_file_t *f = which == 0 ? pf : cf;
      uint64_t sum = 0;
      double t = now();
      const int64_t n = retrieve(f, lo, hi, buf, &sum);
      t = now() - t;
      if (n <= 0 || (rangerows != 0 && n != rangerows)) {
        std::fprintf(stderr, "range retrieval failed (%lld rows)\n", static_cast<long long>(n));
        return 1;
      }
      rangerows = n;
      (which == 0 ? prange : crange).push_back(static_cast<double>(n) / t);
      uint64_t esum = 0;
      int64_t en = 0;
      t = now();
      for (const std::string &k : eq) {
        const int64_t m = retrieve(f, k, k, buf, &esum);
        if (m < 0) {
          std::fprintf(stderr, "equality retrieval failed\n");
          return 1;
        }
        en += m;
      }
      t = now() - t;
      if (which == 1 && dacixretrieval(cf) != 0) {
        std::fprintf(stderr, "a retrieval state was left\n");
        return 1;
      }
      if (eqrows != 0 && en != eqrows) {
        std::fprintf(stderr, "equalities differ\n");
        return 1;
      }
      eqrows = en;
      (which == 0 ? peq : ceq).push_back(static_cast<double>(en) / t);
    }
  }
  const double pr = median(prange), cr = median(crange), pe = median(peq), ce = median(ceq);
  std::printf("key range (%lld rows):  plain %.2f M rows/s, cluster merged %.2f M rows/s: %.2f of the plain\n",
              static_cast<long long>(rangerows), pr / 1e6, cr / 1e6, cr / pr);
  std::printf("300 equalities (%lld rows): plain %.2f M rows/s, cluster member after member %.2f M rows/s: %.2f of "
              "the plain\n",
              static_cast<long long>(eqrows), pe / 1e6, ce / 1e6, ce / pe);
  std::printf("load average after: %s\n", loadavg().c_str());
  ixclose(pf);
  ixclose(cf);
  DACLOSE(cl);
  darclos(plain);
  dafrlib(lib);
  std::filesystem::remove_all(base);
  return 0;
}
