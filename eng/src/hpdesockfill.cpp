// The receive fill step of the engine's socket layer, with the socket error numbering and the socket sets it
// uses: the one routine that every build of the client transport shares (the engine, and host modules that
// build it into themselves with hooks of their own). Nothing here prints or traces but through the hooks.
#include "hpdesock.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {

// The socket error numbering: errno values and their codes 10004..10071.
struct errmap_t {
  int err;
  int code;
};
const errmap_t kErrMap[] = {
    {EINTR, 10004},        {EBADF, 10009},          {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},       {EMFILE, 10024},         {EWOULDBLOCK, 10035},     {EINPROGRESS, 10036},
    {EALREADY, 10037},     {ENOTSOCK, 10038},       {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},   {ENOPROTOOPT, 10042},    {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},   {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},      {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},     {EPIPE, 10054},           {ENOBUFS, 10055},
    {EISCONN, 10056},      {ENOTCONN, 10057},       {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},   {ELOOP, 10062},           {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},   {ENOTEMPTY, 10066},       {EUSERS, 10068},
    {EDQUOT, 10069},       {ESTALE, 10070},         {EREMOTE, 10071},
};
const char *const kNames[] = {
    "WSAEINTR", nullptr, nullptr, nullptr, nullptr, "WSAEBADF", nullptr, nullptr, nullptr, "WSAEACCES",
    "WSAEFAULT", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "WSAEINVAL", nullptr,
    "WSAEMFILE", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    "WSAEWOULDBLOCK", "WSAEINPROGRESS", "WSAEALREADY", "WSAENOTSOCK", "WSAEDESTADDRREQ", "WSAEMSGSIZE",
    "WSAEPROTOTYPE", "WSAENOPROTOOPT", "WSAEPROTONOSUPPORT", "WSAESOCKTNOSUPPORT", "WSAEOPNOTSUPP",
    "WSAEPFNOSUPPORT", "WSAEAFNOSUPPORT", "WSAEADDRINUSE", "WSAEADDRNOTAVAIL", "WSAENETDOWN",
    "WSAENETUNREACH", "WSAENETRESET", "WSAECONNABORTED", "WSAECONNRESET", "WSAENOBUFS", "WSAEISCONN",
    "WSAENOTCONN", "WSAESHUTDOWN", "WSAETOOMANYREFS", "WSAETIMEDOUT", "WSAECONNREFUSED", "WSAELOOP",
    "WSAENAMETOOLONG", "WSAEHOSTDOWN", "WSAEHOSTUNREACH", "WSAENOTEMPTY", "WSAEPROCLIM", "WSAEUSERS",
    "WSAEDQUOT", "WSAESTALE", "WSAEREMOTE",
};
static_assert(sizeof kNames / sizeof kNames[0] == 68, "one entry per code 10004..10071");

struct errtexts_t {
  char text[68][40];
  errtexts_t() {
    for (int i = 0; i < 68; ++i) {
      if (kNames[i] != nullptr) {
        std::snprintf(text[i], sizeof text[i], "%d - %s", 10004 + i, kNames[i]);
      } else {
        std::snprintf(text[i], sizeof text[i], "%d", 10004 + i);
      }
    }
  }
};
const errtexts_t kErrTexts;

int32_t loadflag(const int32_t *p) { return p != nullptr ? __atomic_load_n(p, __ATOMIC_ACQUIRE) : 0; }

// The hooks of a connection that names none and of a process where no connection was opened by the engine:
// no notes, untraced failures, and a plain wait over the connection's set.
void silentnote(void *, int32_t, const char *) {}
void silenterr(void *, int) {}
hs_rc_t silenttrace(const char *, int, hs_rc_t code) { return code; }
hs_rc_t silentwait(void *, hpde_conn_t *c) {
  if (c->set.master == nullptr) return HPDE_RC_FAILED;
  pollfd fds[HPDE_SETMAX];
  const int32_t n = c->set.master->count < HPDE_SETMAX ? c->set.master->count : HPDE_SETMAX;
  for (int32_t i = 0; i < n; ++i) fds[i] = pollfd{static_cast<int>(c->set.master->fd[i]), POLLIN, 0};
  for (;;) {
    int r = poll(fds, static_cast<nfds_t>(n), -1);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return HPDE_RC_FAILED;
  }
}
const hpde_sockhooks_t kSilent = {nullptr, silentnote, silenterr, silenttrace, silentwait, nullptr, nullptr};
std::atomic<const hpde_sockhooks_t *> g_defhooks{nullptr};

const hpde_sockhooks_t *hooksof(const hpde_conn_t *c) {
  if (c->hooks != nullptr) return c->hooks;
  const hpde_sockhooks_t *d = g_defhooks.load(std::memory_order_acquire);
  return d != nullptr ? d : &kSilent;
}

// Waits for bytes of `sock` and receives what is there (at most n) into buf: *got is the receive's result
// (errno set when it is below 0). Waits go in slices of at most 100 ms and test the interrupt word (cleared
// first) after each, as the engine's set wait does. A set of this socket alone waits inside the receive itself, so a
// reply costs one call rather than a poll and a receive: the socket gets a 100 ms receive timeout, once.
// A socket of a larger set (a listen socket beside it) waits in the hooks' set wait. Nonzero after message (2,37)
// or a failed wait. A connection whose hooks wait for a socket alone waits there, then receives what came.
int waitrecv(hpde_conn_t *c, const hpde_sockhooks_t *h, int32_t sock, char *buf, size_t n, ssize_t *got) {
  if (h->sockwait != nullptr) {
    if (h->sockwait(h->ctx, c, sock) != 0) return 1;
    *got = recv(sock, buf, n, MSG_DONTWAIT);
    return 0;
  }
  const hpde_fdset_t *m = c->set.master;
  if (m == nullptr || m->count != 1 || m->fd[0] != sock) {
    if (h->setwait(h->ctx, c) != 0) return 1;
    *got = recv(sock, buf, n, MSG_DONTWAIT);
    return 0;
  }
  if (c->slicedsock != sock + 1) {
    timeval slice{0, 100000};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
      if (h->setwait(h->ctx, c) != 0) return 1;
      *got = recv(sock, buf, n, MSG_DONTWAIT);
      return 0;
    }
    c->slicedsock = sock + 1;
  }
  if (c->intflag != nullptr) __atomic_store_n(c->intflag, 0, __ATOMIC_RELEASE);
  if (h->spin != nullptr) h->spin(sock);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(c->waitlimit_ms);
  for (;;) {
    const ssize_t k = recv(sock, buf, n, 0);
    if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      *got = k;
      return 0;
    }
    if (c->waitlimit_ms > 0 && std::chrono::steady_clock::now() >= limit) {
      errno = ETIMEDOUT;
      *got = -1;
      return 0;
    }
    if (loadflag(c->intflag) == 1) {
      h->note(h->ctx, 37, nullptr);
      return 1;
    }
  }
}

}  // namespace

void hpdesockdefhooks(const hpde_sockhooks_t *hooks) { g_defhooks.store(hooks, std::memory_order_release); }

void hpdedotted(char *field, const unsigned char *a) { std::snprintf(field, 128, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

const char *hpdesockerrtext(int err) {
  for (const auto &m : kErrMap) {
    if (m.err == err) return kErrTexts.text[m.code - 10004];
  }
  return nullptr;
}

const char *hpdesockcodetext(int32_t code) {
  return code >= 10004 && code <= 10071 ? kErrTexts.text[code - 10004] : nullptr;
}

int32_t hpdesockerrcode(int err) {
  for (const auto &m : kErrMap) {
    if (m.err == err) return m.code;
  }
  return err;
}

int32_t hpdesetadd(hpde_fdset_t *set, int32_t sock) {
  if (set == nullptr) return 0;
  for (int32_t i = 0; i < set->count; ++i) {
    if (set->fd[i] == sock) return 0;
  }
  if (set->count >= HPDE_SETMAX) return 0;
  set->fd[set->count++] = sock;
  return 1;
}

void hpdesetdel(hpde_fdset_t *set, int32_t sock) {
  if (set == nullptr) return;
  for (int32_t i = 0; i < set->count; ++i) {
    if (set->fd[i] == sock) {
      set->fd[i] = set->fd[--set->count];
      return;
    }
  }
}

hs_rc_t hpdesockfill(int32_t sock, int64_t keep, hpde_conn_t *c) {
  if (c->left > 0) return 0;
  const hpde_sockhooks_t *h = hooksof(c);
  if (c->acceptpending != 0) {
    hpdesetdel(c->set.master, c->datasock);
    close(c->datasock);
    c->datasock = 0;
    c->slicedsock = 0;
    hpdesetadd(c->set.master, c->sock);
    hs_rc_t rc = h->sockwait != nullptr ? (h->sockwait(h->ctx, c, c->sock) != 0 ? HPDE_RC_FAILED : 0)
                                         : h->setwait(h->ctx, c);
    if (rc != 0) return rc;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    int a;
    do {
      a = accept4(c->sock, reinterpret_cast<sockaddr *>(&from), &flen, SOCK_CLOEXEC);
    } while (a < 0 && errno == EINTR);
    if (a < 0) {
      h->sockerr(h->ctx, errno);
      return h->trace(__FILE__, __LINE__, HPDE_RC_FAILED);
    }
    hpdedotted(c->acceptaddr, reinterpret_cast<const unsigned char *>(&from.sin_addr));
    h->note(h->ctx, 8, c->acceptaddr);
    hpdesetdel(c->set.master, c->sock);
    c->datasock = a;
    hpdesetadd(c->set.master, a);
    c->acceptpending = 0;
    c->ndataconns--;
    sock = a;
  }
  const size_t room = static_cast<size_t>(c->rstagesize - keep);
  // A connection whose last refill found nothing (a reply to a request just sent) waits first rather than
  // reading in vain; one whose refill filled the whole stage (a stream) reads first again.
  ssize_t n;
  if (c->waitfirst != 0) {
    if (waitrecv(c, h, sock, c->rstage + keep, room, &n) != 0) return h->trace(__FILE__, __LINE__, HPDE_RC_FAILED);
  } else {
    n = recv(sock, c->rstage + keep, room, MSG_DONTWAIT);
  }
  while (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      h->sockerr(h->ctx, errno);
      return h->trace(__FILE__, __LINE__, HPDE_RC_FAILED);
    }
    if (errno != EINTR) {
      c->waitfirst = 1;
      if (waitrecv(c, h, sock, c->rstage + keep, room, &n) != 0) return h->trace(__FILE__, __LINE__, HPDE_RC_FAILED);
    } else {
      n = recv(sock, c->rstage + keep, room, MSG_DONTWAIT);
    }
  }
  if (n == static_cast<ssize_t>(room)) c->waitfirst = 0;
  if (n > 0) {
    c->readpos = 0;
    c->fillend = c->left = keep + n;
    c->totalbytes += n;
    return 0;
  }
  if (c->datasock != 0 && c->ndataconns > 0) {
    c->acceptpending = 1;
    return 1;
  }
  c->eos = 1;
  return HPDE_EOF;
}
