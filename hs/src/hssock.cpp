// Socket primitives (see hssock.h).
#include "hssock.h"

#include <unistd.h>

#include <cerrno>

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
