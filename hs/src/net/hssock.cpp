// Socket primitives (see hssock.h).
#include "hssock.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

constexpr int32_t kSpinDefault = 200;
constexpr int32_t kSpinMax = 1000000;
// Pause instructions between two looks: the look itself (a system call) is the larger part of a round.
constexpr int kPauses = 8;

// The budget of the process's watches.
std::atomic<int32_t> g_spinus{kSpinDefault};

}  // namespace

int32_t hssockspinus(void) { return g_spinus.load(std::memory_order_relaxed); }

void hssocksetspin(int32_t us) {
  g_spinus.store(us < 0 ? kSpinDefault : us > kSpinMax ? kSpinMax : us, std::memory_order_relaxed);
}

int hssockspin(pollfd *fds, nfds_t n) {
  const int32_t us = hssockspinus();
  if (us == 0 || n == 0) return 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  for (;;) {
    const int r = poll(fds, n, 0);
    if (r != 0) return r;
    if (std::chrono::steady_clock::now() >= until) return 0;
    for (int i = 0; i < kPauses; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // The processor is offered to other threads after every look: the thread that works on the reply is
    // often woken on this very processor (the waker's), and a watch that kept it would delay the reply.
    sched_yield();
  }
}

int hssockspin1(int sock) {
  pollfd p{sock, POLLIN, 0};
  return hssockspin(&p, 1);
}

int hssockclose(int sock) { return close(sock); }

int64_t hssockrecv(int sock, void *buffer, int64_t length, int *error) {
  ssize_t n = recv(sock, buffer, static_cast<size_t>(length), 0);
  if (error != nullptr) *error = n < 0 ? errno : 0;
  return n;
}

int64_t hssocksend(int sock, const void *buffer, int64_t length, int *error) {
  ssize_t n = send(sock, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (error != nullptr) *error = n < 0 ? errno : 0;
  return n;
}

int snetaccept(int listen_sock, sockaddr *address, socklen_t *length) {
  for (int tries = 0; tries < 200; ++tries) {
    int s = accept4(listen_sock, address, length, SOCK_CLOEXEC);
    if (s >= 0) return s;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
  return -1;
}

int snetsendall(int sock, const void *buffer, int64_t n) {
  const char *p = static_cast<const char *>(buffer);
  while (n > 0) {
    ssize_t r = send(sock, p, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EPIPE;
      return -1;
    }
    p += r;
    n -= r;
  }
  return 0;
}
