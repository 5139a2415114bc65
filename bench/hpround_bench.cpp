// Request round trips on one connection: a client sends requests of an empty method id, one at a time, and
// reads each status reply, from a connection block served by its own client thread over loopback TCP;
// beside it, in the same run, a plain loopback TCP ping-pong of the same byte counts (12 bytes out, the
// reply's length back) between two threads with blocking sends and receives.
//   bench_hpround [round trips]      (default 200000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "benchkit.h"
#include "dapub.h"
#include "hpdbase.h"
#include "hpgcb.h"
#include "hsglobal.h"
#include "vvgcb.h"

namespace {

int listener(int *port) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(l, 4);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return l;
}
int connect_to(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}
bool readn(int s, void *p, size_t n) {
  auto *b = static_cast<char *>(p);
  while (n > 0) {
    ssize_t r = recv(s, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
bool sendn(int s, const void *p, size_t n) {
  auto *b = static_cast<const char *>(p);
  while (n > 0) {
    ssize_t r = send(s, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One reply: its length read from the header.
bool readreply(int s, char *buf, size_t cap, size_t *len) {
  if (!readn(s, buf, 20)) return false;
  int32_t total;
  std::memcpy(&total, buf + 4, 4);
  if (total < 20 || static_cast<size_t>(total) > cap) return false;
  *len = static_cast<size_t>(total);
  return readn(s, buf + 20, *len - 20);
}

}  // namespace

int main(int argc, char **argv) {
  long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
  if (hsgblinit() != 0 || dainit() != 0 || vvinit() != 0 || hpgcblistinit() != 0) return 1;

  // The server: a connection block served by its client thread.
  HPDGCB *tmpl = hpgcbnew();
  std::strcpy(tmpl->label, "bench");
  HPDGCB *gcb = nullptr;
  if (hpgcbdup(tmpl, nullptr, &gcb) != 0) return 1;
  hpgcbfree(tmpl);
  gcb->meth[8] = hp_methent_t{nullptr, 0};
  int port = 0;
  int l = listener(&port);
  int client = connect_to(port);
  gcb->sock = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  int one = 1;
  setsockopt(gcb->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  close(l);
  if (hpthrstart(gcb) != 0) return 1;
  char greeting[60], reply[4096];
  if (!readn(client, greeting, sizeof greeting)) return 1;
  hp_methhdr_t req{8, 12, {'M', 'E', 'T', 'H'}};
  size_t rlen = 0;
  for (int i = 0; i < 1000; ++i) {  // warm-up
    if (!sendn(client, &req, sizeof req) || !readreply(client, reply, sizeof reply, &rlen)) return 1;
  }
  double t0 = now();
  for (long i = 0; i < rounds; ++i) {
    if (!sendn(client, &req, sizeof req) || !readreply(client, reply, sizeof reply, &rlen)) return 1;
  }
  double server = now() - t0;
  close(client);

  // The plain ping-pong with the same byte counts.
  l = listener(&port);
  int a = connect_to(port);
  int b = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  close(l);
  std::thread echo([&] {
    char in[12];
    std::string out(rlen, 'r');
    while (readn(b, in, sizeof in) && sendn(b, out.data(), out.size())) {
    }
    close(b);
  });
  for (int i = 0; i < 1000; ++i) {
    if (!sendn(a, &req, sizeof req) || !readn(a, reply, rlen)) return 1;
  }
  t0 = now();
  for (long i = 0; i < rounds; ++i) {
    if (!sendn(a, &req, sizeof req) || !readn(a, reply, rlen)) return 1;
  }
  double plain = now() - t0;
  close(a);
  echo.join();

  double rs = static_cast<double>(rounds) / server, rp = static_cast<double>(rounds) / plain;
  std::printf("reply length %zu bytes, %ld round trips each\n", rlen, rounds);
  std::printf("server requests  %10.0f round trips/s  (%.2f s)\n", rs, server);
  std::printf("plain ping-pong  %10.0f round trips/s  (%.2f s)\n", rp, plain);
  std::printf("server / plain   %10.2f\n", rs / rp);
  return 0;
}
