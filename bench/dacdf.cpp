// Sequential reads through the cursor of a cluster table beside a plain table of the same rows: a monthly
// cluster of 12 members holding N rows (N / 12 appended in each month) and a plain table of the same N rows,
// both read whole through one cursor in the same run, a few rounds each alternately (the best round of each
// is reported, with the cluster's rate as a share of the plain table's). The files are read from the page
// cache in both cases. Every file is deleted at the end.
//   bench_dacdf [directory] [rows]      (defaults: the current directory, 20000000 rows)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "dacdf.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "zdate.h"

namespace {

constexpr int32_t kRowLen = 16;
constexpr int32_t kRowsPerElem = 8192;
constexpr int kElems = 4;

da_openreq_t request(const char *name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  r.dmrows = 1 << 20;
  return r;
}

std::vector<da_namestr_t> columns() {
  std::vector<da_namestr_t> d(2);
  d[0].name = "ID";
  d[0].namelen = 2;
  d[0].type = DA_VT_NUM;
  d[0].nlng = d[0].nlng2 = 8;
  d[0].nvar0 = 1;
  d[1].name = "TAG";
  d[1].namelen = 3;
  d[1].type = DA_VT_CHAR;
  d[1].nlng = d[1].nlng2 = 8;
  d[1].npos = 8;
  d[1].nvar0 = 2;
  return d;
}

bool check(hs_rc_t rc, const char *what) {
  if (rc == 0) return true;
  std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(rc));
  return false;
}

// Appends rows first .. first + n - 1 through a cursor of an open handle.
bool append(da_fid_t *fid, int64_t first, int64_t n) {
  da_iocb_t *cb = nullptr;
  if (!check(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), "DAGETIOCB")) return false;
  std::vector<uint8_t> buf(static_cast<size_t>(kRowsPerElem) * kRowLen);
  da_iovec_t v;
  v.buf = buf.data();
  bool ok = check(DASETBUF(cb, &v, kRowsPerElem * kRowLen), "DASETBUF");
  for (int64_t done = 0; ok && done < n;) {
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(kRowsPerElem, n - done));
    for (int32_t i = 0; i < k; ++i) {
      const double id = static_cast<double>(first + done + i);
      std::memcpy(buf.data() + static_cast<size_t>(i) * kRowLen, &id, 8);
      std::memcpy(buf.data() + static_cast<size_t>(i) * kRowLen + 8, "rowtext.", 8);
    }
    v.count = k;
    v.pos = fid->hdr->rows + 1;
    ok = check(DAWRITEV(cb, 1), "DAWRITEV");
    done += k;
  }
  DAFREEIOCB(cb);
  return ok;
}

// Reads every row of an open handle; the rows read and a checksum of their ids.
int64_t read_all(da_fid_t *fid, double *sum) {
  da_iocb_t *cb = nullptr;
  if (!check(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), "DAGETIOCB")) return -1;
  std::vector<uint8_t> buf(static_cast<size_t>(kElems) * kRowsPerElem * kRowLen);
  da_iovec_t v[kElems];
  for (int e = 0; e < kElems; ++e) v[e].buf = buf.data() + static_cast<size_t>(e) * kRowsPerElem * kRowLen;
  int64_t rows = 0;
  double s = 0;
  if (check(DASETBUF(cb, v, kRowsPerElem * kRowLen), "DASETBUF")) {
    for (;;) {
      if (DAREADV(cb, kElems) != 0) break;
      for (int e = 0; e <= cb->lastdone; ++e) {
        rows += v[e].count;
        if (v[e].count > 0) {
          double id;
          std::memcpy(&id, static_cast<uint8_t *>(v[e].buf) + static_cast<size_t>(v[e].count - 1) * kRowLen, 8);
          s += id;
        }
      }
      if (cb->lastdone < kElems - 1) break;
    }
  }
  DAFREEIOCB(cb);
  *sum = s;
  return rows;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = argc > 1 ? argv[1] : ".";
  const int64_t total = argc > 2 ? std::atoll(argv[2]) : 20000000;
  const std::string dir = base + "/dacdf_bench." + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  if (dainit() != 0) return 1;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (!check(daoplib(&lp, &lib), "daoplib")) return 1;
  std::vector<da_namestr_t> cols = columns();
  bool ok = true;

  // The plain table.
  da_openreq_t r = request("PLAIN", 1);
  da_fid_t *fid = nullptr;
  ok = check(DAOPEN(lib, &r, nullptr, &fid), "create plain") && check(DADEFVARS(fid, 2, cols.data()), "columns") &&
       append(fid, 1, total);
  if (fid != nullptr) DACLOSE(fid);

  // The cluster: 12 months, N / 12 rows appended in each.
  r = request("CL", 1);
  r.options = DA_COPT_CLUSTER | DA_COPT_MONTHLY;
  r.nslots = 12;
  r.partdate = zmdy(1, 15, 2024);
  fid = nullptr;
  ok = ok && check(DAOPEN(lib, &r, nullptr, &fid), "create cluster") && check(DADEFVARS(fid, 2, cols.data()), "columns");
  if (fid != nullptr) DACLOSE(fid);
  int64_t next = 1;
  for (int k = 0; ok && k < 12; ++k) {
    da_openreq_t u = request("CL", 2);
    u.partdate = zmdy(1 + k, 15, 2024);
    const int64_t n = k < 11 ? total / 12 : total - next + 1;
    ok = check(DAOPEN(lib, &u, nullptr, &fid), "open cluster") && append(fid, next, n);
    next += n;
    if (fid != nullptr) DACLOSE(fid);
  }
  if (!ok) return 1;

  double best[2] = {0, 0};
  for (int round = 0; round < 3; ++round) {
    for (int which = 0; which < 2; ++which) {
      da_openreq_t q = request(which == 0 ? "PLAIN" : "CL", 0);
      if (!check(DAOPEN(lib, &q, nullptr, &fid), "open for reading")) return 1;
      double sum = 0;
      const double t0 = now();
      const int64_t rows = read_all(fid, &sum);
      const double secs = now() - t0;
      DACLOSE(fid);
      if (rows != total) {
        std::fprintf(stderr, "%s read %lld rows of %lld\n", which == 0 ? "plain" : "cluster",
                     static_cast<long long>(rows), static_cast<long long>(total));
        return 1;
      }
      best[which] = std::max(best[which], static_cast<double>(rows) / secs);
    }
  }
  std::printf("sequential read, %lld rows of %d bytes, elements of %d rows\n", static_cast<long long>(total), kRowLen,
              kRowsPerElem);
  std::printf("  plain table           %14.0f rows/s\n", best[0]);
  std::printf("  cluster, 12 members   %14.0f rows/s   (%.1f%% of the plain table)\n", best[1],
              100.0 * best[1] / best[0]);

  char type[8];
  std::memcpy(type, "DATA    ", 8);
  for (const char *n : {"PLAIN", "CL"}) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(n));
    std::memcpy(m.name, n, m.len);
    damdfdel(lib, &m, type, nullptr);
  }
  dafrlib(lib);
  std::filesystem::remove_all(dir);
  return 0;
}
