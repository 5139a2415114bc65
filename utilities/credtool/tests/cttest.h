// Helpers of the password manager's tests: credtool run as a child process on pipes (a script in, standard
// output and standard error out, with a bound on the wait) or on a pseudo-terminal, scratch directories, and
// direct reads and writes of the password table for what a test sets up or checks.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../sda/tests/datest.h"
#include "pwdb.h"

namespace cttest {

inline std::string bindir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return b != nullptr ? b : "bin";
}

// A fresh scratch directory under the test's working directory.
inline std::string scratch(const std::string &name) {
  std::string d = std::filesystem::absolute("ct_" + name + "_" + std::to_string(getpid())).string();
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

inline std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Result {
  std::string out, err;
  int status = -1;  // exit status, -1 when it did not end in time
  // Standard output from the first prompt on (the banner before it carries the build and the machine).
  std::string console() const {
    const size_t p = out.find("Enter command> ");
    return p == std::string::npos ? out : out.substr(p);
  }
};

inline void closeall(int keep) {
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != keep) close(fd);
}

// Runs a program with the arguments, the script on a pipe as standard input, at most `seconds`.
inline Result runprog(const std::string &path, const std::vector<std::string> &args, const std::string &script,
                      int seconds = 120, const std::vector<std::string> &env = {}) {
  int in[2], out[2], err[2];
  Result r;
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    closeall(-1);
    setenv("TZ", "UTC", 1);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  size_t sent = 0;
  if (script.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool outopen = true, erropen = true;
  while ((outopen || erropen) && std::chrono::steady_clock::now() < end) {
    pollfd p[3];
    int np = 0;
    if (outopen) p[np++] = {out[0], POLLIN, 0};
    if (erropen) p[np++] = {err[0], POLLIN, 0};
    if (in[1] >= 0) p[np++] = {in[1], POLLOUT, 0};
    if (poll(p, static_cast<nfds_t>(np), 200) <= 0) continue;
    for (int i = 0; i < np; ++i) {
      if (p[i].revents == 0) continue;
      if (p[i].fd == in[1]) {
        const ssize_t k = write(in[1], script.data() + sent, script.size() - sent);
        if (k > 0) sent += static_cast<size_t>(k);
        if (k <= 0 || sent == script.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[4096];
      const ssize_t k = read(p[i].fd, buf, sizeof buf);
      if (k <= 0) {
        if (p[i].fd == out[0]) outopen = false;
        else erropen = false;
        continue;
      }
      (p[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(k));
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  if (outopen || erropen) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return r;
  }
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Runs credtool with the arguments and the script.
inline Result run(const std::vector<std::string> &args, const std::string &script, int seconds = 120,
                  const std::vector<std::string> &env = {}) {
  return runprog(bindir() + "/credtool", args, script, seconds, env);
}

// credtool on a pseudo-terminal: keystrokes written, output read until a text shows, with a bound.
class Pty {
 public:
  explicit Pty(const std::vector<std::string> &args) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave = ptsname(master_);
    const std::string path = bindir() + "/credtool";
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int s = open(slave.c_str(), O_RDWR);
      if (s < 0) _exit(126);
      ioctl(s, TIOCSCTTY, 0);
      dup2(s, 0);
      dup2(s, 1);
      dup2(s, 2);
      closeall(-1);
      setenv("TZ", "UTC", 1);
      std::vector<char *> argv{const_cast<char *>(path.c_str())};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Pty() {
    if (pid_ > 0) {
      if (wait(30) < 0) {
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
      }
    }
    if (master_ >= 0) close(master_);
  }
  void type(const std::string &keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
  // Reads until the output since the last mark holds `needle` (the `count`-th time), at most `seconds`.
  bool waitfor(const std::string &needle, int count = 1, int seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      size_t at = mark_, seen = 0;
      while ((at = out_.find(needle, at)) != std::string::npos) {
        ++seen;
        at += needle.size();
      }
      if (static_cast<int>(seen) >= count) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char buf[4096];
        const ssize_t k = read(master_, buf, sizeof buf);
        if (k <= 0) return false;
        out_.append(buf, static_cast<size_t>(k));
      }
    }
  }
  void mark() { mark_ = out_.size(); }
  std::string since() const { return out_.substr(mark_); }
  const std::string &all() const { return out_; }
  // The exit status, -1 when it did not end in time (the output read meanwhile).
  int wait(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t k = read(master_, buf, sizeof buf);
        if (k > 0) out_.append(buf, static_cast<size_t>(k));
      }
    }
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  size_t mark_ = 0;
};

// The password table of a directory, opened in the test's own process (credtool has ended).
struct Table {
  pw_db_t *db = nullptr;
  explicit Table(const std::string &dir) {
    datest::init();
    EXPECT_EQ(pwopen(&db, dir.c_str(), AC_UPDATE), 0) << dir;
  }
  ~Table() {
    if (db != nullptr) pwclose(db);
  }
  bool get(const char *name, pw_rec_t *r) {
    pwsetname(db, name);
    if (pwfind(db) != 0 || db->lastrows == 0) return false;
    pwunpack(db, db->rbuf, r);
    return true;
  }
  void put(const pw_rec_t &r) {
    pwpack(db, &r, db->rbuf);
    ASSERT_EQ(pwupdate(db), 0);
  }
  std::string label() {
    char l[8];
    pwlabel(db, l);
    return std::string(l, 8);
  }
};

inline std::string field(const pw_rec_t &r, int off, int len) {
  return std::string(reinterpret_cast<const char *>(r.b + off), static_cast<size_t>(len));
}

}  // namespace cttest
