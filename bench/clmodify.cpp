// The dynamic cluster modify request (YMODCL) on 8 members of the benchmark table (52-byte rows): one new
// ranged column filled by member readers with MAXWHTHREADS 8 and with 1, beside table storage's own
// sequential read of the same members in one thread (a row cursor with a buffer of MAXOBSBUF bytes, no
// ranges kept). Each figure is the median of the runs, after one warm read of every member; the load average
// is printed before and after.
//   bench_clmodify [directory] [rows per member] [runs]      (defaults: ., 2500000, 3)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "../hp/tests/hpdomtest.h"
#include "../hp/tests/hpswtest.h"
#include "hpmeth.h"

namespace {

constexpr int kMembers = 8;
constexpr int32_t kObsBuf = 1048576;

std::string pad(const std::string &s, size_t n = 32) {
  std::string f = s.substr(0, n);
  f.resize(n, ' ');
  return f;
}

// Reads every member from end to end in this thread (opened for input, or for update as the member readers
// open them); the rows read, or -1.
int64_t plain_read(da_lib_t *lib, int mode = 0) {
  std::vector<uint8_t> buf(static_cast<size_t>(kObsBuf));
  int64_t rows = 0;
  for (int m = 0; m < kMembers; ++m) {
    const std::string name = "M" + std::to_string(m);
    da_openreq_t r = hpsw::request(name.c_str(), mode);
    da_fid_t *fid = nullptr;
    if (daropen(lib, &r, nullptr, &fid) != 0) return -1;
    da_iocb_t *cb = nullptr;
    da_iovec_t el;
    el.buf = buf.data();
    el.pos = 1;
    const int32_t bytes = kObsBuf / hpsw::kRowLen * hpsw::kRowLen;
    if (DAGETIOCB(fid, 21, &cb) != 0 || DASETBUF(cb, &el, bytes) != 0) return -1;
    hs_rc_t rc;
    while ((rc = DAREADV(cb, 1)) == 0) rows += el.count;
    DAFREEIOCB(cb);
    if (darclos(fid) != 0 || rc < 0) return -1;
  }
  return rows;
}

// One modify request naming `column`; its seconds, or -1.
double modify(hpdom::Conn &c, int32_t dom, const char *column, int32_t threads) {
  c.c.gcb->maxwhthreads = threads;
  c.c.gcb->maxobsbuf = kObsBuf;
  hpdom::Body b;
  b.i32(static_cast<uint32_t>(dom)).fixed("CL", 32).i32(2).i32(32).fixed(column, 32);
  const double a = now();
  if (c.call(YMODCL, b.b) != HP_REQ_DONE) return -1;
  const hpdom::Reply r = c.reply();
  const double secs = now() - a;
  if (r.kind() != 113) {
    std::fprintf(stderr, "modify %s: status %#x\n", column, static_cast<unsigned>(r.status()));
    return -1;
  }
  return secs;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/clmodifybench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 2500000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::filesystem::remove_all(base);
  const std::string dir = base + "/lib";
  std::filesystem::create_directories(dir);
  hpdom::Conn c;
  datest::init();
  std::printf("%d members of %lld rows of %d bytes, %d runs (medians), %u processors\n", kMembers,
              static_cast<long long>(rows), hpsw::kRowLen, runs,
              std::max(1u, static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN))));
  std::printf("load average before: %s\n", loadavg().c_str());
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) return 1;
  std::string members;
  for (int m = 0; m < kMembers; ++m) {
    const std::string name = "M" + std::to_string(m);
    if (hpsw::make_table(lib, name.c_str(), rows, 8192, 0, false) != 0) return 1;
    members += pad(name);
  }
  const int64_t all = rows * kMembers;
  if (plain_read(lib) != all) return 1;  // warm
  std::vector<double> plain, plainupd;
  for (int i = 0; i < runs; ++i) {
    double a = now();
    if (plain_read(lib) != all) return 1;
    plain.push_back(now() - a);
    a = now();
    if (plain_read(lib, 4) != all) return 1;
    plainupd.push_back(now() - a);
  }
  hpdom::Assign as;
  as.path = dir;
  const int32_t dom = c.assign(as);
  if (dom <= 0) return 1;
  hpdom::Body b;
  b.i32(static_cast<uint32_t>(dom)).fixed("CL", 32).i32(kMembers).i32(static_cast<uint32_t>(members.size()));
  b.b += members;
  b.i32(1);
  if (c.call(YCRTCL, b.b) != HP_REQ_DONE || c.reply().kind() != 106) return 1;
  // Each modify ranges a column not ranged before; the widths alternate so both see the same cache state.
  const char *cols[] = {"ID", "K", "G", "V", "S"};
  std::vector<double> eight, one;
  int next = 0;
  for (int i = 0; i < runs; ++i) {
    if (next + 2 > 5) break;
    const double e = modify(c, dom, cols[next++], 8), o = modify(c, dom, cols[next++], 1);
    if (e < 0 || o < 0) return 1;
    eight.push_back(e);
    one.push_back(o);
  }
  const double p = median(plain), pu = median(plainupd), e = median(eight), o = median(one);
  std::printf("%-44s %8.3f s  %6.1f M rows/s\n", "table storage sequential read, 1 thread", p, all / p / 1e6);
  std::printf("%-44s %8.3f s  %6.1f M rows/s\n", "the same on update opens, 1 thread", pu, all / pu / 1e6);
  std::printf("%-44s %8.3f s  %6.1f M rows/s\n", "YMODCL, MAXWHTHREADS 8", e, all / e / 1e6);
  std::printf("%-44s %8.3f s  %6.1f M rows/s\n", "YMODCL, MAXWHTHREADS 1", o, all / o / 1e6);
  std::printf("8 threads vs 1: %.2fx faster; 1 thread vs plain read: %.2fx the time (vs update opens: %.2fx)\n", o / e,
              o / p, o / pu);
  std::printf("load average after: %s\n", loadavg().c_str());
  (void)dafrlib(lib);
  std::filesystem::remove_all(base);
  return 0;
}
