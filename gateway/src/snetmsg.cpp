// The gateway's message framing: receiving headers and body parts with their padding, the request values,
// building and sending replies, the end of a connection after a failure, and the byte order of aligned
// records.
#include "snetmsg.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hslog.h"
#include "hssock.h"
#include "snetclnt.h"

uint32_t snetget32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t snetget16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void snetput32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
void snetput16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

int snethdrvalsoff(const snethdr_t *h) {
  const int k = snethdrkind(h);
  return (k == SNET_KIND_CINIT || k == SNET_KIND_CINITREPLY ? 80 : 64) + 8 * snethdrn(h);
}
int16_t snethdrval(const snethdr_t *h, int i) {
  return static_cast<int16_t>(snetget16(h->b + snethdrvalsoff(h) + 2 * i));
}
void snethdrsetval(snethdr_t *h, int i, int16_t v) {
  snetput16(h->b + snethdrvalsoff(h) + 2 * i, static_cast<uint16_t>(v));
}

int snetrecvall(int sock, void *buf, int64_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  int64_t got = 0;
  while (got < n) {
    int err = 0;
    const int64_t r = hssockrecv(sock, p + got, n - got, &err);
    if (r > 0) {
      got += r;
    } else if (r < 0 && err == EINTR) {
      continue;
    } else {
      return -1;
    }
  }
  return 0;
}

// Receives and drops n padding bytes (always below the alignment).
static int recvpad(int sock, int64_t n) {
  unsigned char pad[64];
  while (n > 0) {
    const int64_t k = n < static_cast<int64_t>(sizeof pad) ? n : static_cast<int64_t>(sizeof pad);
    if (snetrecvall(sock, pad, k) != 0) return -1;
    n -= k;
  }
  return 0;
}

int snetrecvhdr(int sock, snethdr_t *h, int a) {
  if (snetrecvall(sock, h->b, 64) != 0) return -1;
  const int n = snethdrn(h);
  const bool cinit = snethdrkind(h) == SNET_KIND_CINIT;
  // The header buffer holds 10 items; a client initialisation carries one (its values end at byte 120).
  if (n > (cinit ? 1 : SNET_MAXITEMS)) return -1;
  const int64_t rest = cinit ? 56 : 8 * n + 32;
  const int64_t pad = snetpad(96 + 8 * n, a);
  if (64 + rest + pad > SNET_HDRMAX) return -1;
  return snetrecvall(sock, h->b + 64, rest + pad);
}

int snetrecvbody(snetclnt_t *c, void *const *parts, const int32_t *lens, int count, const snethdr_t *h, int a) {
  int64_t r = 96 + 8 * snethdrn(h);
  for (int i = 0; i < count; i++) {
    if (lens[i] < 0) return -1;
    if (lens[i] > 0 && snetrecvall(c->sock, parts[i], lens[i]) != 0) return -1;
    r += lens[i];
    const int64_t pad = snetpad(r, a);
    if (recvpad(c->sock, pad) != 0) return -1;
    r += pad;
  }
  return 0;
}

void snetreqvals(const snethdr_t *h, int16_t vals[16]) {
  for (int i = 0; i < 16; i++) vals[i] = snethdrval(h, i);
}

int64_t snetreplysize(const snethdr_t *h, const int32_t *lens, int count, int a) {
  const int64_t hl = 48 + int64_t{snetget32(h->b + 4)};
  // Each part's length goes into an item's reply-length word, which must lie within the header.
  if (hl < 64 || hl > SNET_HDRMAX || count < 0 || 64 + 8 * int64_t{count} > hl) return -1;
  int64_t r = hl;
  for (int i = 0; i < count; i++) {
    if (lens[i] < 0) return -1;
    r += lens[i];
    r += snetpad(r, a);
  }
  return hl + snetpad(hl, a) + (r - hl);
}

int snetreply(snetclnt_t *c, const void *const *parts, const int32_t *lens, int count, snethdr_t *h, int a,
              void *buf) {
  const int64_t size = snetreplysize(h, lens, count, a);
  if (size < 0) return -1;
  const int64_t hl = 48 + int64_t{snetget32(h->b + 4)};
  for (int i = 0; i < count; i++) snetput32(h->b + 68 + 8 * i, static_cast<uint32_t>(lens[i]));
  const int64_t hpad = snetpad(hl, a);
  snetput32(h->b + 8, static_cast<uint32_t>(size - hl - hpad));
  auto *out = static_cast<unsigned char *>(buf);
  const bool own = out == nullptr;
  if (own && (out = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(size)))) == nullptr) {
    hslog("Unable to allocate memory: Tag=%s Line=%d\n", "REPLY", __LINE__);
    return -1;
  }
  std::memset(out, 0, static_cast<size_t>(size));
  std::memcpy(out, h->b, static_cast<size_t>(hl));
  int64_t at = hl + hpad, r = hl;
  for (int i = 0; i < count; i++) {
    if (lens[i] > 0) std::memcpy(out + at, parts[i], static_cast<size_t>(lens[i]));
    r += lens[i];
    const int64_t pad = snetpad(r, a);
    r += pad;
    at += lens[i] + pad;
  }
  const int rc = snetsendall(c->sock, out, size) == 0 ? 0 : -1;
  if (own) std::free(out);
  return rc;
}

void snetfail(snetclnt_t *c, const char *message, int count, const void *const *parts, const int32_t *lens,
              const snethdr_t *h, int a) {
  if (count > 0 && h != nullptr) {
    snethdr_t copy;
    std::memcpy(&copy, h, sizeof copy);
    if (snetreply(c, parts, lens, count, &copy, a, nullptr) != 0) {
      std::fputs("Client notification of error failed.\n", stdout);
    }
  }
  if (message != nullptr && message[0] != '\0') std::fputs(message, stdout);
  std::fflush(stdout);
  snetclntend(c, true);
}

void snetswap(const snetclnt_t *c, void *field, int width) {
  if (c->layout == 0 || c->byteorder != 0) return;
  auto *p = static_cast<unsigned char *>(field);
  for (int i = 0, j = width - 1; i < j; i++, j--) {
    const unsigned char t = p[i];
    p[i] = p[j];
    p[j] = t;
  }
}
