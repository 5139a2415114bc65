// The connection listings of the operator port. '&' copies the client list under the control-block lock and
// releases it before it talks to any data server: each shared per-user server's console is asked for its
// connections with a time limit, so a hung data server delays only this listing, never the logins and other
// listings. 'c' reports the record-level proxy's process and console port.
#include "hpsoconn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "hpslog.h"
#include "hpsock.h"
#include "hsenc64.h"
#include "hssock.h"
#include "hsthread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::vector<hpso_connent_t>;

constexpr int32_t kUsersRequest = 84;  // the console's 'T'
constexpr int32_t kEndOfList = 773;
constexpr int32_t kConsoleBodyMax = 65536;

// A record of the client list as copied under the lock.
struct Copy {
  char user[8];
  int32_t pid;
  int32_t port;
  int32_t shared;
};

int msleft(Clock::time_point end) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return ms > 0 ? static_cast<int>(ms) : 0;
}

// Waits until the socket is ready for `events` before the deadline.
bool ready(int s, short events, Clock::time_point end) {
  for (;;) {
    pollfd p{s, events, 0};
    int r = poll(&p, 1, msleft(end));
    if (r < 0 && errno == EINTR) continue;
    return r == 1 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

bool sendall(int s, const void *b, size_t n, Clock::time_point end) {
  const char *p = static_cast<const char *>(b);
  while (n > 0) {
    if (!ready(s, POLLOUT, end)) return false;
    ssize_t r = send(s, p, n, MSG_NOSIGNAL);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool recvall(int s, void *b, size_t n, Clock::time_point end) {
  char *p = static_cast<char *>(b);
  while (n > 0) {
    if (!ready(s, POLLIN, end)) return false;
    ssize_t r = recv(s, p, n, 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A non-blocking connection to the console on this host, within the deadline; -1 when it cannot be made.
int connectconsole(int port, Clock::time_point end) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = hplocaladdr();  // where the data servers' consoles listen
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || !ready(s, POLLOUT, end) || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
        err != 0) {
      close(s);
      return -1;
    }
  }
  return s;
}

bool sameuser(const char a[8], const char b[8]) {
  for (int i = 0; i < 8; i++) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void entry(Entries &out, const char user[8], int32_t pid, int32_t port) {
  // The array grows by 50 entries at a time.
  if (out.size() == out.capacity()) out.reserve(out.capacity() + 50);
  hpso_connent_t e;
  std::memcpy(e.user, user, 8);
  hpsput32(e.pid, pid);
  hpsput32(e.port, port);
  out.push_back(e);
}

bool sendreply(hps_ocb_t *ocb, int32_t kind, const uint8_t *body, int n) {
  uint8_t hdr[20];
  const int32_t total = 20 + n, zero = 0;
  std::memcpy(hdr, &kind, 4);
  std::memcpy(hdr + 4, &total, 4);
  std::memcpy(hdr + 8, "RPLY", 4);
  std::memcpy(hdr + 12, &zero, 4);
  std::memcpy(hdr + 16, &zero, 4);
  if (snetsendall(ocb->sock, hdr, 20) != 0) return false;
  std::vector<uint8_t> b(static_cast<size_t>(hsenc64len(n)) + 8);
  std::memcpy(b.data(), body, static_cast<size_t>(n));
  return hpssndenc(ocb->sock, b.data(), n) == 0;
}

}  // namespace

hs_rc_t hpsoconsole(int port, const hp_usertok_t *token, int32_t pid, int seconds, void *out) {
  Entries &entries = *static_cast<Entries *>(out);
  const size_t before = entries.size();
  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  int s = connectconsole(port, end);
  if (s < 0) return 1;
  struct Closer {
    int s;
    ~Closer() { close(s); }
  } closer{s};
  char ack[3];
  if (!sendall(s, token->b, HP_TOKLEN, end) || !recvall(s, ack, 3, end)) return 1;
  uint8_t req[12];
  const int32_t code = kUsersRequest, len = 12;
  std::memcpy(req, &code, 4);
  std::memcpy(req + 4, &len, 4);
  std::memcpy(req + 8, "METH", 4);
  if (!sendall(s, req, 12, end)) return 1;
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t h[20];
    int32_t total = 0, status = 0, severity = 0;
    if (!recvall(s, h, 20, end)) {
      entries.resize(before);
      return 1;
    }
    std::memcpy(&total, h + 4, 4);
    std::memcpy(&status, h + 12, 4);
    std::memcpy(&severity, h + 16, 4);
    if (total < 20 || total - 20 > kConsoleBodyMax) {
      entries.resize(before);
      return 1;
    }
    body.resize(static_cast<size_t>(total - 20));
    if (!body.empty() && !recvall(s, body.data(), body.size(), end)) {
      entries.resize(before);
      return 1;
    }
    if (status == kEndOfList) return 0;
    if (severity != 0) {
      entries.resize(before);
      return hs_rc(0x80010005);
    }
    if (body.size() >= 12) {
      try {
        entry(entries, reinterpret_cast<const char *>(body.data() + 4), pid, port);
      } catch (const std::bad_alloc &) {
        return hs_rc(0x8000034c);
      }
    }
  }
}

hs_rc_t hpsoconn(hps_ocb_t *ocb, const hps_operreq_t *req) {
  if (hpsononce(ocb, req) != 0) return hs_rc(0x80000329);
  hps_gcb_t *gcb = ocb->gcb;
  Entries entries;
  std::vector<Copy> copies;
  try {
    entries.reserve(50);
    // Only copies are taken under the lock: the conversations with the consoles run after it is released.
    hpslock(gcb);
    for (ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
      if (std::memcmp(c->tag, "SCON", 4) != 0) continue;
      Copy k{};
      std::memset(k.user, ' ', 8);
      std::memcpy(k.user, c->user, strnlen(c->user, 8));
      k.pid = static_cast<int32_t>(c->pid);
      k.port = c->console_port;
      k.shared = c->shared_proxy;
      copies.push_back(k);
    }
    hpsunlock(gcb);
  } catch (const std::bad_alloc &) {
    if (gcb->lock_owner.load() == hsthrid()) hpsunlock(gcb);
    return hs_rc(0x8000034c);
  }
  hp_usertok_t token{};
  if (hptokmkgrp(ocb->user, ocb->group, ocb->special, &token) != 0) return hs_rc(0x8000000f);
  for (const Copy &k : copies) {
    if (k.shared == 0) {
      // Without ACL-special rights only the operator's own and the guest's connections are listed.
      if (ocb->special == 0 && !sameuser(k.user, "ANONYMOU") && !sameuser(k.user, ocb->user)) continue;
      try {
        entry(entries, k.user, k.pid, k.port);
      } catch (const std::bad_alloc &) {
        return hs_rc(0x8000034c);
      }
      continue;
    }
    // A shared server's console applies the rights its token carries; one that cannot be reached or does not
    // finish within the limit is skipped. VORN_CONSOLE_LIMIT may shorten the limit (the tests' hung consoles);
    // 0 keeps the usual one.
    static const int given = static_cast<int>(hpsenvnum("VORN_CONSOLE_LIMIT", HPSO_CONSOLE_LIMIT, 3600));
    static const int limit = given > 0 ? given : HPSO_CONSOLE_LIMIT;
    hs_rc_t rc = hpsoconsole(k.port, &token, k.pid, limit, &entries);
    if (rc < 0) return rc;
  }
  const int n = static_cast<int>(entries.size());
  std::vector<uint8_t> body(4 + 16 * static_cast<size_t>(n));
  hpsput32(body.data(), 16 * n);
  if (n > 0) std::memcpy(body.data() + 4, entries.data(), 16 * static_cast<size_t>(n));
  return sendreply(ocb, HPSO_CONNREPLY, body.data(), static_cast<int>(body.size())) ? 0 : hs_rc(0x80000359);
}

hs_rc_t hpsorecl(hps_ocb_t *ocb, const hps_operreq_t *req) {
  if (hpsononce(ocb, req) != 0) return hs_rc(0x80000329);
  hps_gcb_t *gcb = ocb->gcb;
  int32_t pid = 0, port = 0;
  hpslock(gcb);
  for (ZORCONN *c = gcb->children; c != nullptr; c = c->next) {
    if (std::memcmp(c->tag, "RECL", 4) == 0) {
      pid = static_cast<int32_t>(c->pid);
      port = c->console_port;
      break;
    }
  }
  hpsunlock(gcb);
  uint8_t body[12];
  hpsput32(body, pid);
  hpsput32(body + 4, port);
  hpsput32(body + 8, 0);
  return sendreply(ocb, HPSO_RECLREPLY, body, 12) ? 0 : hs_rc(0x80000359);
}
