// Helpers of the table-storage tests: scratch directories, path lists, byte patterns, and a fault hook in the
// file-primitive vector that makes chosen directories run out of space.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "dafidops.h"
#include "dafprim.h"
#include "dataset.h"
#include "daio.h"
#include "daiom.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "hsfile.h"

namespace datest {

// A scratch directory removed with everything in it at the end of the test.
struct TmpDir {
  std::string path;  // absolute, without a trailing '/'
  TmpDir() {
    char t[] = "datmpXXXXXX";
    char *d = mkdtemp(t);
    EXPECT_NE(d, nullptr);
    path = std::filesystem::absolute(d).string();
  }
  ~TmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string sub(const std::string &name) const {
    std::string p = path + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }
};

inline da_pathl_t paths_of(const std::vector<std::string> &dirs) {
  da_pathl_t l;
  for (const std::string &d : dirs) EXPECT_EQ(dapathadd(d.data(), static_cast<int>(d.size()), &l), 0);
  return l;
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return v;
}

inline std::vector<uint8_t> file_bytes(const std::string &path) {
  std::vector<uint8_t> v;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return v;
  int c;
  while ((c = fgetc(f)) != EOF) v.push_back(static_cast<uint8_t>(c));
  fclose(f);
  return v;
}

// ---- the disk-full fault, in the host's local file vector: the files opened on the descriptors in
// `full_fds` hold at most `room` bytes, and directories under `full_dir` report no free space once
// `report_full` is set.
struct Fault {
  static inline std::string full_dir;
  static inline std::vector<int> full_fds;
  static inline int64_t room = 0;
  static inline bool report_full = false;
  static inline bool hard_fail = false;  // fail with -1/ENOSPC instead of writing what fits
  static inline hs_localops_t saved;
  static bool under(const std::string &p) { return !full_dir.empty() && p.compare(0, full_dir.size(), full_dir) == 0; }
  static bool full(int fd) { return std::find(full_fds.begin(), full_fds.end(), fd) != full_fds.end(); }
  static int64_t pwrite(int fd, const void *b, uint32_t n, int64_t off) {
    if (full(fd) && off + static_cast<int64_t>(n) > room) {
      if (hard_fail || off >= room) {
        errno = ENOSPC;
        return -1;
      }
      return saved.pwrite(fd, b, static_cast<uint32_t>(room - off), off);
    }
    return saved.pwrite(fd, b, n, off);
  }
  static int statvfs(const char *path, hs_statvfs_t *st) {
    int r = saved.statvfs(path, st);
    if (r == 0 && report_full && under(std::filesystem::absolute(path).string())) st->f_bavail = 0;
    return r;
  }
  Fault(const std::string &dir, const std::vector<int> &fds, int64_t bytes) {
    full_dir = dir;
    full_fds = fds;
    room = bytes;
    report_full = false;
    hard_fail = false;
    saved = hslocalops;
    hslocalops.pwrite = pwrite;
    hslocalops.statvfs = statvfs;
  }
  ~Fault() {
    hslocalops = saved;
    full_dir.clear();
    full_fds.clear();
  }
};

// Sets an environment variable for one test and puts back what the process had before (also when the test
// stops early), so that tests run in one process see the environment they started with.
struct EnvVar {
  std::string name, old;
  bool had = false;
  EnvVar(const char *n, const std::string &value) : name(n) {
    if (const char *v = getenv(n); v != nullptr) had = true, old = v;
    setenv(n, value.c_str(), 1);
  }
  ~EnvVar() {
    if (had)
      setenv(name.c_str(), old.c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  EnvVar(const EnvVar &) = delete;
  EnvVar &operator=(const EnvVar &) = delete;
};

// Opens the data-access layer once for the test process.
inline void init() { ASSERT_EQ(dainit(), 0); }

// A test with a library open on the scratch directory `dir`; the library is freed at the end unless the test
// freed it itself and set `lib` to null. Fixtures that do more in SetUp call LibTest::SetUp first and stop
// when it failed (HasFatalFailure).
class LibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init();
    dir = tmp.sub("lib");
    da_libparm_t lp;
    lp.path = dir;
    ASSERT_EQ(daoplib(&lp, &lib), 0);
  }
  void TearDown() override {
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
  }
  TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
};

// An open request for member `name` in `mode` with code page 20 and a blank encoding name; callers set the
// fields their tables differ in (organisation, options, encoding, ...).
using dataset::request;

// The data set header of table `name` in library directory `path` as its metadata file holds it (opened
// with the access text given, if any).
inline da_dshdr_t stored(const std::string &path, const char *name, const char *access = nullptr) {
  da_libparm_t lp;
  lp.path = path;
  da_lib_t *l = nullptr;
  da_dshdr_t h;
  EXPECT_EQ(daoplib(&lp, &l), 0);
  if (l == nullptr) return h;
  da_openreq_t r = request(name, 0);
  if (access != nullptr) {
    r.acclen = static_cast<int32_t>(std::strlen(access));
    std::memcpy(r.access, access, std::strlen(access));
  }
  da_fid_t *fid = nullptr;
  EXPECT_EQ(DAOPEN(l, &r, nullptr, &fid), 0);
  if (fid != nullptr) {
    uint8_t b[DA_DSHDR_LEN];
    EXPECT_EQ(damdfrd(fid->fcb->mdf, b, DA_DSHDR_LEN, fid->fcb->dsfhead.slot[DA_SLOT_DSHDR]), 0);
    EXPECT_EQ(dshdr_decode(b, DA_DSHDR_LEN, &h), 0);
    EXPECT_EQ(DACLOSE(fid), 0);
  }
  EXPECT_EQ(dafrlib(l), 0);
  return h;
}

}  // namespace datest
