// Row I/O throughput: appends and sequential reads of 100-byte rows through table cursors, for a table larger
// than 1 GB in each storage layout, beside dd writing and reading the same number of bytes on the same disk.
// Writes are timed up to their fsync; before each read the file's pages are dropped from the page cache, so
// reads come from the disk as dd's do. Plain and block tables are read again with every 7th row deleted
// (read-d: the live rows a skipping reader returns). Each layout also shows the bytes its files take (a compressed layout
// stores its blocks in less). The shared disk's speed changes from one second to the next, so every read is
// paired with dd reading the table's own data file (1 MiB blocks, cold too) right after it, and the ratio of
// the two is printed. The disk keeps a cache of its own under the page cache (a file's first read after it
// was written is slower than the next ones), so an untimed dd pass over the data file comes first: the
// cursor and dd then both read a file the disk has seen once. Every file is deleted at the end.
//   bench_rowio [directory] [rows]      (defaults: the current directory, 11000000 rows = 1.1 GB)
// A further layout is one more entry in `layouts`.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchtable.h"
#include "dariom.h"
#include "daviocb.h"

namespace {

using benchtable::request;

constexpr uint32_t kRowLen = 100;
constexpr int kElems = 8;              // elements per vector call
constexpr int32_t kRowsPerElem = 810;  // 81000 bytes each

struct Layout {
  const char *name;
  void (*set)(da_dshdr_t &h);
  const char *conv = nullptr;  // a compressor: the table is created compressed (variable-length blocks)
  bool deletes = false;        // also read again with every 7th row deleted (the reader skips them)
};

const Layout layouts[] = {
    {"plain rows", [](da_dshdr_t &h) {
       h.rowsperblock = 81;
       h.blocklen = 81 * kRowLen;
     }, nullptr, true},
    {"block 8192", [](da_dshdr_t &h) {
       h.rowsperblock = 81;
       h.blocklen = 8192;
       h.flags |= DA_HF_BLKLAYOUT;
     }, nullptr, true},
    {"vblock RLC2", [](da_dshdr_t &h) {
       h.rowsperblock = 81;
       h.blocklen = 81 * kRowLen;
       h.valF = 64;
     }, "VORNRLC2"},
};

// fsync (sync) or drop from the page cache every file in `dir` whose name starts with `prefix`. Dirty pages
// cannot be dropped (rows marked deleted dirty the pages of a plain table), so a drop writes them first.
void each_file(const std::string &dir, const std::string &prefix, bool sync) {
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().rfind(prefix, 0) != 0) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    fsync(fd);
    if (!sync) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// dd reading every file in `dir` whose name starts with `prefix`, from a cold page cache: seconds, or -1.
double dd_files(const std::string &dir, const std::string &prefix) {
  each_file(dir, prefix, false);
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename().string().rfind(prefix, 0) != 0) continue;
    std::string rd = "dd if='" + e.path().string() + "' of=/dev/null bs=1M status=none";
    if (std::system(rd.c_str()) != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The paired dd read of a layout's data file and the ratio of the cursor's speed to dd's.
void report_dd(const char *what, const std::string &dir, double secs) {
  const double dd = dd_files(dir, "rowio.dpf");
  if (dd > 0) std::printf("%-7s %-12s %12s dd same file %.2f s, cursor/dd %.2f\n", what, "", "", dd, dd / secs);
}

void report(const char *what, const char *layout, int64_t rows, double secs) {
  const double mb = static_cast<double>(rows) * kRowLen / 1e6;
  std::printf("%-7s %-12s %12.0f rows/s %9.1f MB/s  (%.2f s)\n", what, layout, rows / secs, mb / secs, secs);
}

int run_layout(da_lib_t *lib, const std::string &dir, const Layout &lay, int64_t rows) {
  da_openreq_t r = request("rowio", 1);
  if (lay.conv != nullptr) {
    r.options |= DA_OPT_COMPRESS;
    std::memcpy(r.conv, lay.conv, 8);
  }
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0) return 1;
  da_dshdr_t &h = fid->fcb->hdr;
  h.rowlen = h.rowlen2 = h.storedrowlen = kRowLen;
  h.dmrows = 65536;
  lay.set(h);
  fid->fcb->dirty |= DA_DIRTY_DSHDR;
  if (h.org == 3 && davbcreate(fid->fcb) != 0) return 1;  // the block directory of variable-length blocks
  dasetiocbops(fid);

  std::vector<std::vector<uint8_t>> bufs(kElems, std::vector<uint8_t>(size_t(kRowsPerElem) * kRowLen, 0x5a));
  std::vector<da_iovec_t> vec(kElems);
  for (int i = 0; i < kElems; ++i) vec[size_t(i)].buf = bufs[size_t(i)].data();
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, vec.data(), kRowsPerElem * kRowLen) != 0) return 1;
  double t0 = now();
  int64_t row = 1;
  while (row <= rows) {
    int n = 0;
    for (; n < kElems && row <= rows; ++n) {
      int32_t cnt = static_cast<int32_t>(std::min<int64_t>(kRowsPerElem, rows - row + 1));
      for (int32_t i = 0; i < cnt; ++i) dale_put64(bufs[size_t(n)].data() + size_t(i) * kRowLen, uint64_t(row + i));
      vec[size_t(n)].count = cnt;
      row += cnt;
    }
    if (DAWRITEV(cb, n) != 0 || cb->lastdone != n - 1) {
      std::fprintf(stderr, "append failed: %x\n", static_cast<unsigned>(cb->laststat));
      return 1;
    }
  }
  DAFREEIOCB(cb);
  each_file(dir, "rowio.dpf", true);
  report("append", lay.name, rows, now() - t0);
  if (darclos(fid) != 0) return 1;
  int64_t disk = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir + "/lib"))
    if (e.path().filename().string().rfind("rowio.", 0) == 0) disk += static_cast<int64_t>(e.file_size());
  std::printf("%-7s %-12s %12lld bytes on disk (%.1f%% of the rows)\n", "disk", lay.name, static_cast<long long>(disk),
              100.0 * static_cast<double>(disk) / (static_cast<double>(rows) * kRowLen));

  // Reads the whole table sequentially from a cold page cache: the rows read, or -1.
  auto read_table = [&](double *secs) -> int64_t {
    each_file(dir, "rowio.dpf", false);
    da_openreq_t rq = request("rowio", 0);
    if (daropen(lib, &rq, nullptr, &fid) != 0) return -1;
    constexpr int32_t kReadRows = 8 * kRowsPerElem;
    std::vector<std::vector<uint8_t>> rbufs(4, std::vector<uint8_t>(size_t(kReadRows) * kRowLen));
    std::vector<da_iovec_t> rvec(4);
    for (int i = 0; i < 4; ++i) rvec[size_t(i)].buf = rbufs[size_t(i)].data();
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, rvec.data(), kReadRows * kRowLen) != 0) return -1;
    const double t = now();
    int64_t got = 0, sum = 0;
    for (;;) {
      hs_rc_t rc = DAREADV(cb, 4);
      if (rc == DA_RC_ENDTAB) break;
      if (rc != 0) return -1;
      for (int e = 0; e <= cb->lastdone; ++e) {
        got += rvec[size_t(e)].count;
        sum += static_cast<int64_t>(dale_get64(rbufs[size_t(e)].data()));
      }
      if (cb->laststat == DA_RC_ENDTAB) break;
    }
    *secs = now() - t;
    DAFREEIOCB(cb);
    darclos(fid);
    return sum > 0 ? got : -1;
  };
  double secs = 0;
  dd_files(dir, "rowio.dpf");
  int64_t got = read_table(&secs);
  if (got != rows) {
    std::fprintf(stderr, "read %lld rows of %lld\n", static_cast<long long>(got), static_cast<long long>(rows));
    return 1;
  }
  report("read", lay.name, rows, secs);
  report_dd("read", dir, secs);
  if (lay.deletes) {
    r = request("rowio", 2);
    if (daropen(lib, &r, nullptr, &fid) != 0) return 1;
    for (int64_t n = 7; n <= rows; n += 7)
      if (DADELOBS(fid, n) != 0) return 1;
    if (darclos(fid) != 0) return 1;
    dd_files(dir, "rowio.dpf");
    got = read_table(&secs);
    if (got != rows - rows / 7) {
      std::fprintf(stderr, "read %lld live rows of %lld\n", static_cast<long long>(got), static_cast<long long>(rows - rows / 7));
      return 1;
    }
    report("read-d", lay.name, got, secs);
    report_dd("read-d", dir, secs);
  }
  for (const auto &e : std::filesystem::directory_iterator(dir + "/lib"))
    if (e.path().filename().string().rfind("rowio.", 0) == 0) std::filesystem::remove(e.path());
  return 0;
}

int run_dd(const std::string &dir, int64_t rows) {
  const int64_t mib = (rows * kRowLen + (1 << 20) - 1) >> 20;
  const std::string f = dir + "/rowio_dd";
  std::string w = "dd if=/dev/zero of='" + f + "' bs=1M count=" + std::to_string(mib) + " conv=fsync status=none";
  double t0 = now();
  if (std::system(w.c_str()) != 0) return 1;
  report("dd write", "1 MiB", (mib << 20) / kRowLen, now() - t0);
  each_file(dir, "rowio_dd", false);
  std::string rd = "dd if='" + f + "' of=/dev/null bs=1M status=none";
  t0 = now();
  if (std::system(rd.c_str()) != 0) return 1;
  report("dd read", "1 MiB", (mib << 20) / kRowLen, now() - t0);
  std::filesystem::remove(f);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : ".").string() + "/rowio_bench";
  const int64_t rows = argc > 2 ? std::atoll(argv[2]) : 11000000;
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base + "/lib");
  if (dainit() != 0) return 1;
  da_libparm_t lp;
  lp.path = base + "/lib";
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) != 0) return 1;
  std::printf("%lld rows of %u bytes (%.2f GB) in %s\n", static_cast<long long>(rows), kRowLen,
              static_cast<double>(rows) * kRowLen / 1e9, base.c_str());
  int rc = 0;
  for (const Layout &l : layouts) rc |= run_layout(lib, base, l, rows);
  rc |= run_dd(base, rows);
  dafrlib(lib);
  std::filesystem::remove_all(base);
  return rc;
}
