// Helpers of the file-layer tests: a scratch directory per test, file contents, child processes that report
// through their exit code, and a pipe to step a child and its parent in turn.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hsfile.h"
#include "hsglobal.h"
#include "winiowrap.h"

namespace fstest {

// Starts the file layers once per test program.
inline void init_layers() {
  static bool done = [] {
    hsgblinit();
    WINinit();
    hsfileinit(0);
    return true;
  }();
  (void)done;
}

// A fresh directory under the test's working directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "fsXXXXXX";
    char *d = mkdtemp(tmpl);
    char cwd[4096];
    path_ = std::string(getcwd(cwd, sizeof cwd)) + "/" + (d != nullptr ? d : "fsfail");
  }
  ~ScratchDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string &path, const std::string &data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(fd);
}

inline std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

inline bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Runs body in a child process; returns its exit code (or 128 + signal).
// The number of descriptors this process has open.
inline int open_fds() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
    n--;  // the directory's own descriptor
  }
  return n;
}

inline int in_child(const std::function<int()> &body) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Two one-way pipes between a parent and its child: each side sends a byte and waits for the other's.
struct Baton {
  int to_child[2];
  int to_parent[2];
  Baton() {
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) std::abort();
  }
  ~Baton() {
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
  }
  static bool send(int fd) { return write(fd, "x", 1) == 1; }
  static bool recv(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
  }
};

inline std::u16string u16(const std::string &s) {
  char16_t buf[4096];
  int32_t n = hsu8to16(s.c_str(), static_cast<int32_t>(s.size()), buf, 4096);
  return n < 0 ? std::u16string() : std::u16string(buf, static_cast<size_t>(n));
}

}  // namespace fstest
