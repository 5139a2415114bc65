// Helpers the stand-in programs of the supervisor tests share: report lines and a listen socket on
// 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace standin {

inline int g_report = -1;
inline std::mutex g_m;

// Opens the report file (append); without one, reports go to standard output.
inline void openreport(const char *path) {
  if (path != nullptr) g_report = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

// One line, written whole.
inline void report(const char *format, ...) {
  char line[4096];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
  line[n++] = '\n';
  std::lock_guard<std::mutex> g(g_m);
  (void)!write(g_report >= 0 ? g_report : 1, line, static_cast<size_t>(n));
}

// A listening socket on 127.0.0.1 at `port` (0: a free one); its port in *bound.
inline int listen4(int port, int *bound) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  *bound = ntohs(a.sin_port);
  return s;
}

// Reads exactly n bytes: true when all arrived.
inline bool readn(int s, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(s, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline int32_t be32(const unsigned char *p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return static_cast<int32_t>(ntohl(u));
}
inline void putbe32(unsigned char *p, int32_t v) {
  uint32_t u = htonl(static_cast<uint32_t>(v));
  std::memcpy(p, &u, 4);
}

}  // namespace standin
