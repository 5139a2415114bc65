// Bytes of the name-server protocol: header and reply header, the body readers and writers, SERVER_INFO
// and the bounded exact-length receive.
#include "nsproto.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "hsbodyrd.h"

void nsput32(unsigned char *b, int32_t v) {
  // The value goes through memcpy, so b needs no alignment and may point anywhere in a message.
  const uint32_t u = htonl(static_cast<uint32_t>(v));
  std::memcpy(b, &u, 4);
}

int32_t nsget32(const unsigned char *b) {
  uint32_t u;
  std::memcpy(&u, b, 4);
  return static_cast<int32_t>(ntohl(u));
}

nshdr_t nshdrget(const unsigned char *b) {
  nshdr_t h;
  h.type = nsget32(b);
  h.total = nsget32(b + 4);
  // The four bytes are copied as received; comparing them with "METH" is left to the caller.
  std::memcpy(h.meth, b + 8, 4);
  return h;
}

void nshdrput(unsigned char *b, int32_t type, int32_t total) {
  nsput32(b, type);
  nsput32(b + 4, total);
  std::memcpy(b + 8, "METH", 4);
}

int32_t nsbodywire(int32_t total) {
  // A total of 10 is the first for which the formula gives a nonzero length: (10 - 7) / 3 = 1
  // group of 4 bytes. For 15 it is 8 / 3 = 2 groups, 8 bytes. The upper limit also keeps the
  // product far inside int32_t.
  if (total <= 9 || total > NS_MAXREQ) return -1;
  return ((total - 7) / 3) * 4;
}

void nsreplhdr(unsigned char *b, int32_t type, int32_t total, int32_t status, int32_t detail) {
  nsput32(b, type);
  nsput32(b + 4, total);
  std::memcpy(b + 8, "REPL", 4);
  nsput32(b + 12, status);
  nsput32(b + 16, detail);
}

namespace {

ns_text_t text(hs_bodyrd_t &r) {
  ns_text_t t;
  // No bytes are copied: the text points into the body, so it is usable only while that buffer
  // lives unchanged.
  t.p = r.text(&t.n);
  return t;
}

void putle(unsigned char *b, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  b[0] = static_cast<unsigned char>(u);
  b[1] = static_cast<unsigned char>(u >> 8);
  b[2] = static_cast<unsigned char>(u >> 16);
  b[3] = static_cast<unsigned char>(u >> 24);
}

}  // namespace

bool nsgetregister(const unsigned char *b, int32_t n, ns_register_t *o) {
  hs_bodyrd_t r{b, n};
  // The reads must stay in wire order, since each one continues where the previous ended. r.ok is
  // looked at once, at the end, so on false the output may be partly filled and must not be used.
  o->nonce = r.i32();
  o->node = text(r);
  o->count = r.i32();
  o->listenport = r.i32();
  o->operport = r.i32();
  o->loggerport = r.i32();
  o->flags = r.i32();
  o->clock = r.i32();
  o->cpu = text(r);
  o->reserved = text(r);
  o->platform = text(r);
  return r.ok;
}

bool nsgetlibrec(const unsigned char *b, int32_t n, ns_librec_t *o) {
  hs_bodyrd_t r{b, n};
  o->nonce = r.i32();
  o->libname = text(r);
  o->path = text(r);
  o->group = text(r);
  o->options = text(r);
  o->roptions = text(r);
  const unsigned char *owner = r.bytes(8);
  // When the eight bytes do not fit, o->owner keeps its previous content and r.ok reports the
  // failure.
  if (owner != nullptr) std::memcpy(o->owner, owner, 8);
  o->backup = r.i32();
  o->libflags = r.i32();
  o->hadoop = r.i32();
  o->kerberos = r.i32();
  for (ns_text_t &t : o->hadooptext) t = text(r);
  return r.ok;
}

void nsserverinfoput(unsigned char *b, const ns_serverinfo_t &s) {
  putle(b, s.id);
  putle(b + 4, s.listenport);
  putle(b + 8, s.operport);
  putle(b + 12, s.loggerport);
  putle(b + 16, s.access);
  // The whole 40-byte field is sent whatever nodelen says, which keeps the later offsets fixed: 20
  // + 40 = 60, and the last word ends at 68, NS_SERVERINFO.
  std::memcpy(b + 20, s.node, 40);
  putle(b + 60, s.nodelen);
  putle(b + 64, s.nonce);
}

int64_t nsnowms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int nsrvrecvall(int sock, void *buffer, int n, int64_t deadline_ms) {
  auto *p = static_cast<char *>(buffer);
  int got = 0;
  while (got < n) {
    // What has arrived is taken without a wait first; only an empty socket is waited on.
    const ssize_t now = recv(sock, p + got, static_cast<size_t>(n - got), MSG_DONTWAIT);
    if (now > 0) {
      got += static_cast<int>(now);
      continue;
    }
    // A result of 0 is the peer's orderly close and sets no errno, so it must be tested before
    // errno is read.
    if (now == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The deadline matters only when the socket is empty: bytes that have already arrived are
    // still taken after it has passed. With no deadline the poll is skipped and the plain recv
    // below does the waiting.
    if (deadline_ms != 0) {
      const int64_t left = deadline_ms - nsnowms();
      if (left <= 0) break;
      pollfd pf{sock, POLLIN, 0};
      const int r = poll(&pf, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
    }
    const ssize_t r = recv(sock, p + got, static_cast<size_t>(n - got), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<int>(r);
  }
  return got;
}
