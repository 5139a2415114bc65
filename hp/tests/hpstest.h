// Helpers of the supervisor tests: scratch directories, files read with a bounded wait, and programs of
// this build (the supervisor and the stand-ins) started through the launch service with their output
// collected. Every wait has a time limit.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hsels.h"
#include "hsglobal.h"
#include "optdef.h"

namespace hpstest {

// An option table of its own with the defaults, set field by field.
struct Opts {
  std::vector<char> mem;
  hs_opttab_t *t;
  Opts() : mem(optblksz()), t(reinterpret_cast<hs_opttab_t *>(mem.data())) {
    EXPECT_EQ(optlayout(t), 0);
    EXPECT_EQ(optdefi(t), 0);
  }
  Opts &yes(const char *name) {
    EXPECT_EQ(optsetyn(t, name, 1), 0) << name;
    return *this;
  }
  Opts &text(const char *name, const std::string &v) {
    EXPECT_EQ(hsoptput(t, name, v.data(), static_cast<int32_t>(v.size())), 0) << name;
    return *this;
  }
  Opts &num(const char *name, int32_t v) {
    EXPECT_EQ(hsoptput(t, name, &v, 4), 0) << name;
    return *this;
  }
};

// What a call writes to standard output.
inline std::string captured(const std::function<void()> &fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

inline std::string bindir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return b != nullptr ? b : "bin";
}
inline std::string standindir() { return bindir() + "/../standin"; }

// A fresh scratch directory under the test's working directory, removed when the test process ends (not
// when a forked child of it does).
inline std::string scratch(const std::string &name) {
  static struct Made {
    pid_t owner = getpid();
    std::vector<std::string> dirs;
    ~Made() {
      if (getpid() != owner) return;
      std::error_code ec;
      for (const std::string &d : dirs) std::filesystem::remove_all(d, ec);
    }
  } made;
  std::string d = std::filesystem::absolute("hps_" + name + "_" + std::to_string(getpid())).string();
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  if (getpid() == made.owner && std::find(made.dirs.begin(), made.dirs.end(), d) == made.dirs.end())
    made.dirs.push_back(d);
  return d;
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits (at most `seconds`) until `get()` holds `needle`; the last text seen.
template <typename F>
std::string waitfor(F get, const std::string &needle, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string t;
  for (;;) {
    t = get();
    if (t.find(needle) != std::string::npos || std::chrono::steady_clock::now() > end) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
inline std::string waitfile(const std::string &path, const std::string &needle, int seconds = 60) {
  return waitfor([&] { return slurp(path); }, needle, seconds);
}

// The integer after `key` in the text (the first occurrence at or after `from`), -1 when absent.
inline long after(const std::string &text, const std::string &key, size_t from = 0) {
  size_t p = text.find(key, from);
  if (p == std::string::npos) return -1;
  return std::strtol(text.c_str() + p + key.size(), nullptr, 10);
}

inline bool gone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A program started through the launch service, its standard output and error collected by a thread. It
// leads a process group of its own, and stopping it ends the whole group: a child it left behind cannot
// keep the output open and the reader waiting.
class Proc {
 public:
  Proc(const std::string &path, const std::vector<std::string> &args, const std::vector<qv_elsenv_t> &env = {},
       const std::vector<qv_elshandle_t> &handles = {}) {
    std::vector<const char *> argv{path.c_str()};
    for (auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    qv_elslaunch_t r{path.c_str(), argv.data(), handles.data(), static_cast<int>(handles.size()), env.data(),
                     static_cast<int>(env.size()), QVELS_CAPTURE | QVELS_CAPERR | QVELS_GROUP};
    EXPECT_EQ(hslaunch(&r, &proc_), 0) << path;
    if (proc_ != nullptr) reader_ = std::thread([this] { read(); });
  }
  ~Proc() {
    if (proc_ != nullptr) hsprocstop(proc_);
    if (reader_.joinable()) reader_.join();
    hsprocfree(proc_);
  }
  // A program that never started has no process: its pid is one that names none, so that a signal sent to
  // it reaches nobody (never -1 or 0, which would reach every process or the test's own group).
  long pid() const {
    const int64_t p = hsprocpid(proc_);
    return p > 0 ? static_cast<long>(p) : static_cast<long>(std::numeric_limits<pid_t>::max());
  }
  std::string out() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
  }
  std::string waitout(const std::string &needle, int seconds = 60) {
    return waitfor([this] { return out(); }, needle, seconds);
  }
  // The exit status, -1 when it did not end in time. Once it has ended, waits (a few seconds at most: a
  // child the program left behind may hold the output open) for the reader to take the rest of its output,
  // so that out() after wait() holds everything the program wrote.
  int wait(int seconds = 60) {
    int status = -1;
    if (proc_ == nullptr || hsprocwait(proc_, seconds * 1000, &status) != 0) return -1;
    std::unique_lock<std::mutex> g(m_);
    eof_cv_.wait_for(g, std::chrono::seconds(5), [this] { return eof_; });
    return status;
  }

 private:
  void read() {
    char buf[4096];
    size_t got = 0;
    while (hsprocread(proc_, buf, sizeof buf, &got) == 0 && got > 0) {
      std::lock_guard<std::mutex> g(m_);
      out_.append(buf, got);
    }
    std::lock_guard<std::mutex> g(m_);
    eof_ = true;
    eof_cv_.notify_all();
  }
  qv_proc_t *proc_ = nullptr;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable eof_cv_;
  bool eof_ = false;
  std::string out_;
};

// The supervisor's start-up and shutdown pauses, shortened to nothing for the tests: a test waits on the log
// line, socket or exit it expects, never on a pause. `endpause` keeps the logger's time to write out the last
// lines for a test that reads them after the supervisor ended.
inline std::vector<qv_elsenv_t> quickpauses(bool endpause = false) {
  std::vector<qv_elsenv_t> v = {{"VORN_LOGGER_PAUSE", "0"}, {"VORN_AUDIT_PAUSE", "0"}};
  if (!endpause) v.push_back({"VORN_END_PAUSE", "0"});
  return v;
}

// PATH for the supervisor: the stand-ins first.
inline std::string pathenv() {
  const char *p = std::getenv("PATH");
  return standindir() + ":" + (p != nullptr ? p : "/usr/bin:/bin");
}

// A stand-in server started with a report file; its port from the report's first line.
struct Standin {
  std::string report;
  Proc proc;
  long port;
  Standin(const std::string &name, const std::string &dir, std::vector<std::string> extra = {})
      : report(dir + "/" + name + ".txt"), proc(standindir() + "/" + name, args(report, extra)),
        port(after(waitfile(report, " PORT ", 30), " PORT ")) {
    EXPECT_GT(port, 0) << name;
  }
  static std::vector<std::string> args(const std::string &report, std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"-report", report});
    return extra;
  }
};

}  // namespace hpstest
