// Helpers of the record-level layer tests: the data-access layer and the lock manager started once per
// process (tracing into plmlib.log in a scratch directory of its own), scratch libraries, and threads
// started through the host layer so that each has an identity of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dapub.h"
#include "hsopt.h"
#include "hsthread.h"
#include "optdef.h"
#include "plmlib.h"

namespace rltest {

// The trace file of the process's lock manager.
inline std::string &tracefile() {
  static std::string path;
  return path;
}

// Starts the data-access layer and the lock manager with PLMTRACE set, from a scratch directory that
// holds the trace file.
inline void start() {
  ASSERT_EQ(dainit(), 0);
  static bool done = false;
  if (done) return;
  done = true;
  static std::vector<uint64_t> block(optblksz() / 8 + 1);
  auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  ASSERT_EQ(optlayout(tab), 0);
  ASSERT_EQ(optdefi(tab), 0);
  int32_t yes = 1;
  ASSERT_EQ(hsoptput(tab, "PLMTRACE", &yes, 4), 0);
  hs_opttab_t *saved = hsopttab();
  hsoptset(tab);
  char t[] = "plmtraceXXXXXX";
  ASSERT_NE(mkdtemp(t), nullptr);
  std::string dir = std::filesystem::absolute(t).string();
  std::string cwd = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(dir.c_str()), 0);
  hs_rc_t rc = plminit();
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  hsoptset(saved);
  ASSERT_EQ(rc, 0);
  tracefile() = dir + "/plmlib.log";
  // The scratch directory goes when the process ends (the lock manager may write its trace until then), not
  // when a forked child of it does.
  static struct Remover {
    std::string dir;
    pid_t owner = getpid();
    ~Remover() {
      std::error_code ec;
      if (getpid() == owner) std::filesystem::remove_all(dir, ec);
    }
  } remover{dir};
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A scratch directory removed at the end.
struct TmpDir {
  std::string path;
  TmpDir() {
    char t[] = "rltmpXXXXXX";
    char *d = mkdtemp(t);
    EXPECT_NE(d, nullptr);
    path = std::filesystem::absolute(d).string();
  }
  ~TmpDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A thread of the host layer (its own identity for hsthrid), joined by join() or the destructor.
struct Thread {
  hs_thread_t *thr = nullptr;
  std::function<void()> fn;
  explicit Thread(std::function<void()> f) : fn(std::move(f)) {
    EXPECT_EQ(hsthrcreate(nullptr, nullptr, run, this, 0, &thr), 0);
  }
  static void *run(void *self) {
    static_cast<Thread *>(self)->fn();
    return nullptr;
  }
  void join() {
    if (thr != nullptr) hsthrjoin(thr, &thr, nullptr);
  }
  ~Thread() { join(); }
};

}  // namespace rltest
