// Helpers of the system table store and password database tests: a forked child process that talks to the
// test one byte at a time, and a store handle over a library in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "../../sda/tests/datest.h"
#include "actbl.h"
#include "damlock.h"

namespace actest {

// A child process running `fn`; it drops the parent's lock records first, so that its table opens take
// locks of their own.
struct Child {
  pid_t pid = -1;
  int to_child = -1, from_child = -1;
  explicit Child(const std::function<int(Child &)> &fn) {
    int a[2], b[2];
    EXPECT_EQ(pipe(a), 0);
    EXPECT_EQ(pipe(b), 0);
    std::fflush(stdout);
    pid = fork();
    if (pid == 0) {
      for (void *p : da_gcb->locklist) {
        da_lock_t *r = static_cast<da_lock_t *>(p);
        if (r->fd >= 0) dafp_close(r->fd);
      }
      da_gcb->locklist.clear();
      close(a[1]);
      close(b[0]);
      to_child = a[0];
      from_child = b[1];
      _exit(fn(*this));
    }
    close(a[0]);
    close(b[1]);
    to_child = a[1];
    from_child = b[0];
  }
  void say(char c) { (void)!write(from_child, &c, 1); }
  char wait_parent() {
    char c = 0;
    return read(to_child, &c, 1) == 1 ? c : 0;
  }
  char hear() {
    char c = 0;
    return read(from_child, &c, 1) == 1 ? c : 0;
  }
  void tell(char c) { EXPECT_EQ(write(to_child, &c, 1), 1); }
  int join() {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    close(to_child);
    close(from_child);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
};

// Opens a library on `dir` (for a child process).
inline da_lib_t *openlib(const std::string &dir) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  return daoplib(&lp, &lib) == 0 ? lib : nullptr;
}

}  // namespace actest
