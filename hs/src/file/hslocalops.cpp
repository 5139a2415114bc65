// The write fault hook of the local file-primitive vector: an armed hook counts the writes that go through
// hslocalops.pwrite and kills the process just before the chosen one, or makes that one fail.
#include "hslocalops.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "hsfile.h"

namespace {

std::atomic<int64_t> g_left{0};
std::atomic<int64_t> g_count{0};
std::atomic<bool> g_fail{false};  // the chosen write fails instead of killing the process
int64_t (*g_real)(int, const void *, uint32_t, int64_t) = nullptr;

int64_t hooked(int fd, const void *buf, uint32_t n, int64_t off) {
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (g_left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    if (g_fail.load(std::memory_order_relaxed)) {
      errno = EIO;
      return -1;
    }
    kill(getpid(), SIGKILL);
    _exit(137);  // not reached: SIGKILL cannot be caught
  }
  return g_real(fd, buf, n, off);
}

}  // namespace

void hsfaultwrites(int64_t n) {
  g_fail = false;
  if (n <= 0) {
    if (g_real != nullptr) hslocalops.pwrite = g_real;
    g_real = nullptr;
    g_left = 0;
    return;
  }
  g_count = 0;
  g_left = n;
  if (g_real == nullptr) {
    g_real = hslocalops.pwrite;
    hslocalops.pwrite = hooked;
  }
}

int64_t hsfaultcount() { return g_count.load(std::memory_order_relaxed); }

void hsfailwrites(int64_t n) {
  hsfaultwrites(n);
  g_fail = n > 0;
}
