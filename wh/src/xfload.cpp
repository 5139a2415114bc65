// User formats from the format library: the format server settings, the assignment of the format library,
// the conversion of stored records from the layouts L0 (either byte order), L1 and L2 into the memory form,
// and the load of one catalog entry into a pool of its own. Every length, count and label number read from
// an entry is checked before it is used; a damaged entry fails the load and leaves nothing behind.
#include "xfload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "hsmsgprt.h"
#include "hsopt.h"
#include "hsutil.h"
#include "xccat.h"
#include "xhlib.h"
#include "zbtext.h"

namespace {

// The calling thread's identity for the format server.
struct Ident {
  char user[9];
  char aclgrp[9];
  char domain[35];
};
thread_local Ident t_ident;

// A field of a stored record: offset and width in L0, L1 and L2, and its kind: 'r' raw bytes, 'h' a 16-bit
// integer, 'l' a 16-bit length that adds to the rest, 'i' an integer (widths 4 or 8), 'd' a double, 'R' the
// rest of the record.
struct Field {
  int16_t off[3];
  int16_t w[3];
  char kind;
};

#define F3(o0, w0, o1, w1, o2, w2, k) {{o0, o1, o2}, {w0, w1, w2}, k}
#define SAME(o, w, k) F3(o, w, o, w, o, w, k)

const Field kHeader[] = {
    SAME(0, 2, 'h'), SAME(2, 8, 'r'), F3(16, 8, 16, 8, 12, 8, 'd'), F3(24, 2, 24, 2, 20, 2, 'h'),
    F3(26, 2, 26, 2, 22, 2, 'h'), F3(28, 2, 28, 2, 24, 2, 'h'), F3(30, 2, 30, 2, 26, 2, 'h'),
    F3(32, 2, 32, 2, 28, 2, 'h'), F3(40, 8, 36, 4, 32, 4, 'i'), F3(48, 8, 40, 4, 36, 4, 'i'),
    F3(56, 8, 48, 8, 40, 8, 'd'), F3(64, 1, 56, 1, 48, 1, 'r'), F3(65, 1, 57, 1, 49, 1, 'r'),
    F3(66, 1, 58, 1, 50, 1, 'r'), F3(67, 1, 59, 1, 51, 1, 'r'), F3(68, 1, 60, 1, 52, 1, 'r'),
    F3(72, 8, 64, 4, 56, 4, 'i'), F3(80, 8, 68, 4, 60, 4, 'i'), F3(88, 8, 72, 4, 64, 4, 'i'),
    F3(96, 1, 80, 1, 68, 1, 'r'), F3(104, 8, 88, 4, 72, 4, 'i'), F3(112, 2, 92, 2, 76, 2, 'h'),
    F3(114, 2, 94, 2, 78, 2, 'h'), F3(116, 2, 96, 2, 80, 2, 'h'), F3(118, 1, 98, 1, 82, 1, 'r'),
    F3(119, 1, 99, 1, 83, 1, 'r'), F3(120, 1, 100, 1, 84, 1, 'r'), F3(121, 1, 101, 1, 85, 1, 'r'),
    F3(122, 1, 102, 1, 86, 1, 'r'), F3(128, 8, 104, 4, 88, 4, 'i'), F3(136, 2, 108, 2, 92, 2, 'h'),
    F3(138, 1, 110, 1, 94, 1, 'r'), F3(144, 8, 112, 8, 96, 4, 'i'),
};
const Field kLongName = F3(152, 32, 120, 32, 100, 32, 'r');
const int32_t kHdrShort[3] = {152, 120, 100};  // header lengths without the long name

const Field kNumRange[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), F3(8, 8, 8, 8, 4, 4, 'i'), F3(16, 8, 16, 8, 8, 8, 'r'),
                           F3(24, 8, 24, 8, 16, 8, 'r'), F3(32, 8, 32, 8, 24, 8, 'r'), F3(40, 8, 40, 8, 32, 8, 'r')};
const Field kNumValue[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), F3(8, 8, 8, 8, 4, 4, 'i'), F3(16, 8, 16, 8, 8, 8, 'r')};
const Field kChrValue[] = {SAME(0, 1, 'r'), SAME(2, 2, 'l'), F3(8, 8, 8, 8, 4, 4, 'i'), F3(16, 1, 16, 1, 8, 1, 'r'),
                           F3(17, 0, 17, 0, 9, 0, 'R')};
const Field kChrRange[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), SAME(2, 2, 'l'), SAME(4, 2, 'l'),
                           F3(8, 8, 8, 8, 8, 4, 'i'), F3(16, 0, 16, 0, 12, 0, 'R')};
const Field kText[] = {SAME(0, 1, 'r'), SAME(2, 2, 'l'), SAME(4, 0, 'R')};
const Field kPicture[] = {SAME(0, 1, 'r'), SAME(1, 2, 'r'), SAME(3, 1, 'r'), SAME(4, 2, 'l'), SAME(6, 2, 'h'),
                          SAME(8, 8, 'r'), SAME(16, 1, 'r'), SAME(17, 0, 'R')};
const Field kReference[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), SAME(2, 2, 'h'), SAME(4, 32, 'r')};
const Field kShortValue[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), F3(8, 8, 8, 8, 4, 4, 'i'),
                             F3(16, 16, 16, 16, 8, 16, 'r')};
const Field kShortRange[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), F3(8, 8, 8, 8, 4, 4, 'i'),
                             F3(16, 16, 16, 16, 8, 16, 'r'), F3(32, 16, 32, 16, 24, 16, 'r')};
// The stored table gives the byte at 28 eight bytes, overlapping the picture text at 29: it is one byte.
const Field kEdited[] = {SAME(0, 1, 'r'), SAME(1, 1, 'r'), SAME(2, 1, 'r'), SAME(3, 1, 'r'), SAME(4, 1, 'r'),
                         SAME(6, 2, 'h'), SAME(10, 2, 'l'), SAME(12, 2, 'h'), SAME(14, 2, 'h'), SAME(16, 2, 'h'),
                         SAME(18, 2, 'h'), SAME(20, 8, 'r'), SAME(28, 1, 'r'), SAME(29, 0, 'R')};

struct Layout {
  const Field *fields;
  int32_t n;
};

Layout layout_of(int32_t type) {
  switch (type) {
    case 0: return {kHeader, static_cast<int32_t>(std::size(kHeader))};
    case 1: return {kNumRange, static_cast<int32_t>(std::size(kNumRange))};
    case 2: return {kNumValue, static_cast<int32_t>(std::size(kNumValue))};
    case 3: return {kChrValue, static_cast<int32_t>(std::size(kChrValue))};
    case 4: return {kChrRange, static_cast<int32_t>(std::size(kChrRange))};
    case 6: return {kText, static_cast<int32_t>(std::size(kText))};
    case 8: return {kPicture, static_cast<int32_t>(std::size(kPicture))};
    case 9: return {kReference, static_cast<int32_t>(std::size(kReference))};
    case 10: return {kShortValue, static_cast<int32_t>(std::size(kShortValue))};
    case 11: return {kShortRange, static_cast<int32_t>(std::size(kShortRange))};
    case 12: return {kEdited, static_cast<int32_t>(std::size(kEdited))};
    default: return {nullptr, 0};
  }
}

void reverse(unsigned char *p, int32_t n) { std::reverse(p, p + n); }

int64_t get_int(const unsigned char *p, int32_t w, bool swap) {
  unsigned char b[8];
  std::memcpy(b, p, static_cast<size_t>(w));
  if (swap) reverse(b, w);
  if (w == 2) {
    int16_t v;
    std::memcpy(&v, b, 2);
    return v;
  }
  if (w == 4) {
    int32_t v;
    std::memcpy(&v, b, 4);
    return v;
  }
  int64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

hs_rc_t damaged() { return XF_RC_DAMAGED; }

// The fixed part of a record in layout L (up to the rest) and the offset of its rest (-1 without one).
void extent(const Layout &lay, int32_t L, int32_t *fixed, int32_t *restoff) {
  *fixed = 0;
  *restoff = -1;
  for (int32_t i = 0; i < lay.n; i++) {
    const Field &f = lay.fields[i];
    if (f.kind == 'R') {
      *restoff = f.off[L];
      *fixed = std::max(*fixed, static_cast<int32_t>(f.off[L]));
    } else {
      *fixed = std::max(*fixed, static_cast<int32_t>(f.off[L] + f.w[L]));
    }
  }
}

}  // namespace

void xfsetident(const char *user, const char *aclgrp, const char *domain) {
  auto put = [](char *dst, size_t cap, const char *src) {
    std::memset(dst, 0, cap);
    if (src != nullptr) std::strncpy(dst, src, cap - 1);
  };
  put(t_ident.user, sizeof t_ident.user, user);
  put(t_ident.aclgrp, sizeof t_ident.aclgrp, aclgrp);
  put(t_ident.domain, sizeof t_ident.domain, domain);
}

hs_rc_t xfsrvopt(xf_srvopt_t *out) {
  std::memset(out, 0, sizeof *out);
  out->user = t_ident.user[0] != '\0' ? t_ident.user : nullptr;
  out->aclgrp = t_ident.aclgrp[0] != '\0' ? t_ident.aclgrp : nullptr;
  const hs_opttab_t *t = hsopttab();
  if (t == nullptr) return XF_RC_OPTION;
  int32_t len = 0;
  if (hsoptget(t, "FMTNAMEPORT", &out->port, &len) != 0) return XF_RC_OPTION;
  char buf[1024];
  if (hsoptget(t, "FMTNAMENODE", buf, &len) != 0) return XF_RC_OPTION;
  std::memcpy(out->host, buf, static_cast<size_t>(std::clamp<int32_t>(len, 0, 32)));
  if (t_ident.domain[0] != '\0') {
    std::memcpy(out->domain, t_ident.domain, sizeof out->domain - 1);
  } else {
    if (hsoptget(t, "FMTDOMAIN", buf, &len) != 0) return XF_RC_OPTION;
    std::memcpy(out->domain, buf, static_cast<size_t>(std::clamp<int32_t>(len, 0, 34)));
  }
  int yes = hsoptyes(t, "FMTTRUST");
  out->trust = yes == 1 ? 1 : 0;
  return 0;
}

int16_t xfh16(const xf_ufhdr_t *h, int32_t off) {
  int16_t v;
  std::memcpy(&v, h->rec + off, 2);
  return v;
}
int64_t xfh64(const xf_ufhdr_t *h, int32_t off) {
  int64_t v;
  std::memcpy(&v, h->rec + off, 8);
  return v;
}
double xfhdbl(const xf_ufhdr_t *h, int32_t off) {
  double v;
  std::memcpy(&v, h->rec + off, 8);
  return v;
}

hs_rc_t xfrecconv(int32_t *state, const void *record, int32_t length, int32_t *type, void *out, int32_t cap,
                  int32_t *outlen) {
  const auto *in = static_cast<const unsigned char *>(record);
  auto *o = static_cast<unsigned char *>(out);
  *outlen = 0;
  *type = -1;
  if (in == nullptr || length < 1 || cap < 1) return damaged();
  if (*state == 0) {
    // The header decides the layout and byte order.
    int32_t L, noname = 0, swap = 0;
    switch (length) {
      case 184: L = 0; break;
      case 152:
        if (std::memcmp(in + 2, in + 120, 8) == 0) {
          L = 1;
        } else {
          L = 0;
          noname = 1;
        }
        break;
      case 120: L = 1; noname = 1; break;
      case 132: L = 2; break;
      case 100: L = 2; noname = 1; break;
      default: return damaged();
    }
    if (L == 0 && in[24] == 0) swap = 1;
    *state = static_cast<int32_t>(0x80000000u | static_cast<uint32_t>(L | (swap << 2) | (noname << 3)));
  }
  const int32_t L = *state & 3;
  const bool swap = (*state & 4) != 0;
  // The record type is its first byte (the header's 16-bit type 0 has a zero first byte in either order).
  const int32_t rtype = in[0];
  *type = rtype;
  Layout lay = layout_of(rtype);
  if (lay.fields == nullptr) {
    // Types 5, 7 and unknown ones are copied as they are.
    if (length > cap) return damaged();
    std::memcpy(o, in, static_cast<size_t>(length));
    *outlen = length;
    return 0;
  }
  int32_t fixed, restoff, fixed0, restoff0;
  extent(lay, L, &fixed, &restoff);
  extent(lay, 0, &fixed0, &restoff0);
  bool longname = false;
  if (rtype == 0) {
    fixed = kHdrShort[L];
    fixed0 = XF_HDRLEN;
    longname = length >= kLongName.off[L] + kLongName.w[L];
  }
  if (length < fixed) return damaged();
  // The lengths first: the rest is as long as their sum.
  int32_t rest = 0;
  for (int32_t i = 0; i < lay.n; i++) {
    const Field &f = lay.fields[i];
    if (f.kind != 'l') continue;
    int64_t v = get_int(in + f.off[L], 2, swap);
    if (v < 0) return damaged();
    rest += static_cast<int32_t>(v);
  }
  if (restoff >= 0 && length < restoff + rest) return damaged();
  int32_t total = restoff0 >= 0 ? restoff0 + rest : fixed0;
  // A range with flag 0x10 carries several labels: its label field holds their count, and the label
  // numbers follow the record, each as wide as the label field; they follow the memory form as 8-byte
  // numbers.
  int64_t nlist = 0;
  int32_t lw = 0, lsrc = 0;
  if ((rtype >= 1 && rtype <= 4) || rtype == 10 || rtype == 11) {
    const unsigned char fl = rtype == 3 ? in[kChrValue[3].off[L]] : in[1];
    if ((fl & 0x10) != 0) {
      const Field &lf = rtype == 3 ? kChrValue[2] : (rtype == 4 ? kChrRange[4] : kNumRange[2]);
      lw = lf.w[L];
      nlist = get_int(in + lf.off[L], lw, swap);
      lsrc = restoff >= 0 ? restoff + rest : fixed;
      if (nlist < 0 || nlist > (length - lsrc) / lw) return damaged();
      total += static_cast<int32_t>(nlist) * 8;
    }
  }
  if (total > cap) return damaged();
  std::memset(o, 0, static_cast<size_t>(total));
  for (int32_t i = 0; i < lay.n; i++) {
    const Field &f = lay.fields[i];
    const unsigned char *src = in + f.off[L];
    unsigned char *dst = o + f.off[0];
    switch (f.kind) {
      case 'r':
        std::memcpy(dst, src, static_cast<size_t>(f.w[L]));
        // An old missing-value mark in a key: 0, 0, a class code below 28, five bytes 0xFF.
        if (L == 0 && f.w[0] == 8 && src[0] == 0 && src[1] == 0 && src[2] < 28 &&
            std::all_of(src + 3, src + 8, [](unsigned char b) { return b == 0xFF; }))
          dst[2] = static_cast<unsigned char>(src[2] == 0 ? '-' : src[2] == 1 ? '.' : src[2] + 63);
        break;
      case 'h':
      case 'l': {
        auto v = static_cast<int16_t>(get_int(src, 2, swap));
        std::memcpy(dst, &v, 2);
        break;
      }
      case 'i': {
        int64_t v = get_int(src, f.w[L], swap);
        std::memcpy(dst, &v, 8);
        break;
      }
      case 'd': {
        unsigned char b[8];
        std::memcpy(b, src, 8);
        if (swap) reverse(b, 8);
        std::memcpy(dst, b, 8);
        break;
      }
      case 'R':
        std::memcpy(dst, src, static_cast<size_t>(rest));
        break;
      default: break;
    }
  }
  for (int64_t k = 0; k < nlist; k++) {
    const int64_t v = get_int(in + lsrc + k * lw, lw, swap);
    std::memcpy(o + total - (nlist - k) * 8, &v, 8);
  }
  if (rtype == 0 && longname) std::memcpy(o + kLongName.off[0], in + kLongName.off[L], 32);
  if (rtype == 0) {
    auto h = static_cast<int16_t>(0);
    std::memcpy(o, &h, 2);
  }
  *outlen = total;
  return 0;
}

namespace {

constexpr int32_t kBufCap = 2 * 65536 + 64;   // any record: its lengths are 16-bit
constexpr int64_t kMaxCount = 1 << 24;        // ranges, further ranges, labels of one entry

// A zeroed block of n bytes from the entry's pool; a block of none takes 8, so that every block is one the
// pool can give back (pfree frees it by the same size).
size_t pblock(size_t n) { return n == 0 ? 8 : n; }

void *palloc(xm_pool_t *pool, size_t n) {
  void *p = xmalloc(pool, pblock(n), XM_ZERO);
  if (p == nullptr || p == XM_EMPTY_BLOCK) return nullptr;
  std::memset(p, 0, pblock(n));
  return p;
}

void pfree(xm_pool_t *pool, void *p, size_t n) { xmfree(pool, p, static_cast<int64_t>(pblock(n))); }

int16_t rd16(const unsigned char *p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
int64_t rd64(const unsigned char *p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The size a range record of this kind needs in its memory form; -1 for a kind that is not a range.
int32_t range_size(const unsigned char *r, int32_t len) {
  switch (r[0]) {
    case 1: return 48;
    case 2: return 24;
    case 3: return len >= 4 ? 17 + rd16(r + 2) : -1;
    case 4: return len >= 6 ? 16 + rd16(r + 2) + rd16(r + 4) : -1;
    case 10: return 32;
    case 11: return 48;
    default: return -1;
  }
}

// The size a label record of this kind needs; -1 for a kind that is not a label.
int32_t label_size(const unsigned char *r, int32_t len) {
  switch (r[0]) {
    case 5: return 10;
    case 6: case 7: return len >= 4 ? 4 + rd16(r + 2) : -1;
    case 8: return len >= 6 ? 17 + rd16(r + 4) : -1;
    case 9: return 36;
    case 12: return len >= 12 ? 29 + rd16(r + 10) : -1;
    default: return -1;
  }
}

// The sort key of a range: its text and length (numeric keys are 8 bytes).
void sort_key(const unsigned char *r, const char **k, int32_t *n) {
  switch (r[0]) {
    case 1: *k = reinterpret_cast<const char *>(r + 24); *n = 8; break;
    case 2: *k = reinterpret_cast<const char *>(r + 16); *n = 8; break;
    case 3: *k = reinterpret_cast<const char *>(r + 17); *n = rd16(r + 2); break;
    case 4: *k = reinterpret_cast<const char *>(r + 16 + rd16(r + 2)); *n = rd16(r + 4); break;
    default: *k = reinterpret_cast<const char *>(r + 16); *n = 16; break;
  }
}

// Entries in the older form. A range record holds at 32 and 40 the start and end as doubles, at 48 the
// label number (from 0, negative for none), at 56 and 72 the start and end texts (16 characters each), at 88
// and 89 the character "1" when the start, respectively the end, is excluded. A label record holds at 32 an
// 8-byte value, at 40 an int16 text length (at most 40), at 44 the text, at 84 an int16, at 86 a code byte and
// at 87 the character "1" for the picture option. Numbers are in the writer's byte order.
constexpr int32_t kOldRange = 90;
constexpr int32_t kOldLabel = 88;
constexpr int32_t kOldText = 40;

int64_t old_int(const unsigned char *p, int32_t w, bool swap) {
  unsigned char b[8];
  std::memcpy(b, p, static_cast<size_t>(w));
  if (swap) std::reverse(b, b + w);
  if (w == 2) {
    int16_t v;
    std::memcpy(&v, b, 2);
    return v;
  }
  int64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

double old_dbl(const unsigned char *p, bool swap) {
  unsigned char b[8];
  std::memcpy(b, p, 8);
  if (swap) std::reverse(b, b + 8);
  double v;
  std::memcpy(&v, b, 8);
  return v;
}

// The order-preserving 8-byte key of a double, as the applying routines make it from a value.
void put_key(unsigned char *p, double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  b = (b >> 63) != 0 ? ~b : b | 0x8000000000000000ull;
  b = __builtin_bswap64(b);
  std::memcpy(p, &b, 8);
}

// A bound moved by d unless it is missing or would pass the largest double.
double widened(double v, double d) {
  if (hsismiss(v)) return v;
  const double w = v + d;
  return std::isfinite(w) ? w : v;
}

// One older range record as its memory form in out (room for 48 bytes); its length, or -1 when damaged.
// numeric: the record is a numeric range; first/last: its place among the ranges (LOW and HIGH apply there
// and are cleared in the header once used).
int32_t old_range(const unsigned char *in, int32_t len, bool swap, bool numeric, bool first, bool last,
                  xf_ufhdr_t *hdr, unsigned char *out) {
  if (len < kOldRange) return -1;
  std::memset(out, 0, 48);
  const int64_t label = old_int(in + 48, 8, swap);
  std::memcpy(out + 8, &label, 8);
  unsigned char flags = 0;
  if (in[88] == '1') flags |= 0x04;
  if (in[89] == '1') flags |= 0x08;
  if (numeric) {
    double lo = old_dbl(in + 32, swap), hi = old_dbl(in + 40, swap);
    if (first && hdr->rec[XFH_LOW] != 0 && !hsismiss(lo)) {
      lo = -1.7976931348623157e308;
      flags |= 0x01;
      hdr->rec[XFH_LOW] = 0;
    }
    if (last && hdr->rec[XFH_HIGH] != 0 && !hsismiss(hi)) {
      hi = 1.7976931348623157e308;
      flags |= 0x02;
      hdr->rec[XFH_HIGH] = 0;
    }
    const double fuzz = xfhdbl(hdr, XFH_FUZZ);
    unsigned char klo[8], khi[8];
    put_key(klo, lo);
    put_key(khi, hi);
    out[1] = flags;
    if (fuzz == 0 && std::memcmp(klo, khi, 8) == 0) {
      out[0] = 2;
      std::memcpy(out + 16, klo, 8);
      return 24;
    }
    out[0] = 1;
    std::memcpy(out + 16, klo, 8);
    std::memcpy(out + 24, khi, 8);
    put_key(out + 32, widened(lo, -fuzz));
    put_key(out + 40, widened(hi, fuzz));
    return 48;
  }
  if (first && hdr->rec[XFH_LOW] != 0) {
    flags |= 0x01;
    hdr->rec[XFH_LOW] = 0;
  }
  if (last && hdr->rec[XFH_HIGH] != 0) {
    flags |= 0x02;
    hdr->rec[XFH_HIGH] = 0;
  }
  out[1] = flags;
  std::memcpy(out + 16, in + 56, 16);
  if (std::memcmp(in + 56, in + 72, 16) == 0) {
    out[0] = 10;
    return 32;
  }
  out[0] = 11;
  std::memcpy(out + 32, in + 72, 16);
  return 48;
}

// One older label record as its memory form by the format's type: text labels (kind 6) for numeric and
// character formats, value labels for informats (kind 5 numeric, kind 7 character), pictures (kind 8) for
// type 2. The length, or -1 when damaged.
int32_t old_label(const unsigned char *in, int32_t len, bool swap, int16_t ftype, unsigned char *out) {
  if (len < kOldLabel) return -1;
  const int64_t n = old_int(in + 40, 2, swap);
  if (n < 0 || n > kOldText) return -1;
  const auto n16 = static_cast<int16_t>(n);
  switch (ftype) {
    case 20: {
      out[0] = 5;
      out[1] = in[86];
      const double v = old_dbl(in + 32, swap);
      std::memcpy(out + 2, &v, 8);
      return 10;
    }
    case 30:
      out[0] = 7;
      out[1] = in[86];
      std::memcpy(out + 2, &n16, 2);
      std::memcpy(out + 4, in + 44, static_cast<size_t>(n));
      return 4 + n16;
    case 2: {
      out[0] = 8;
      out[1] = ' ';
      out[2] = ' ';
      out[3] = in[86] != 0 ? in[86] : ' ';
      std::memcpy(out + 4, &n16, 2);
      const auto digits = static_cast<int16_t>(old_int(in + 84, 2, swap));
      std::memcpy(out + 6, &digits, 2);
      const double mult = old_dbl(in + 32, swap);
      std::memcpy(out + 8, &mult, 8);
      out[16] = in[87] == '1' ? 1 : 0;
      std::memcpy(out + 17, in + 44, static_cast<size_t>(n));
      return 17 + n16;
    }
    default:
      out[0] = 6;
      std::memcpy(out + 2, &n16, 2);
      std::memcpy(out + 4, in + 44, static_cast<size_t>(n));
      return 4 + n16;
  }
}

}  // namespace

namespace {

hs_rc_t read_entry(void *entry, xm_pool_t *pool, int kind, xf_loadreq_t *req);

}  // namespace

hs_rc_t xfreadentry(void *entry, xm_pool_t *pool, int kind, xf_loadreq_t *req) {
  req->nrefs = 0;
  req->refslots = nullptr;
  hs_rc_t rc = read_entry(entry, pool, kind, req);
  if (rc != 0) {
    // The formats that references of this one held are given back.
    for (int32_t i = 0; i < req->nrefs; i++) xfrefdrop(req->refslots[i]);
    req->nrefs = 0;
    req->refslots = nullptr;
  }
  return rc;
}

namespace {

hs_rc_t read_entry(void *entry, xm_pool_t *pool, int, xf_loadreq_t *req) {
  auto *e = static_cast<xc_entry_t *>(entry);
  auto *raw = static_cast<unsigned char *>(palloc(pool, kBufCap));
  auto *conv = static_cast<unsigned char *>(palloc(pool, kBufCap));
  auto *hdr = static_cast<xf_ufhdr_t *>(palloc(pool, sizeof(xf_ufhdr_t)));
  if (raw == nullptr || conv == nullptr || hdr == nullptr) return XF_RC_NOMEM;
  // One record into raw; its length, or a status. The engine is told the room and held to it.
  auto read = [&](hs_rc_t fail, int32_t *len) -> hs_rc_t {
    xc_readrec_t rec{raw, kBufCap, 0};
    if (xcentread(e, &rec) != 0) return fail;
    if (rec.length < 1 || rec.length > kBufCap) return XF_RC_DAMAGED;
    *len = static_cast<int32_t>(rec.length);
    return 0;
  };
  int32_t state = 0, len = 0, type = 0, olen = 0;
  hs_rc_t rc = read(XF_RC_READHDR, &len);
  if (rc != 0) return rc;
  if (len > XF_HDRLEN) return XF_RC_DAMAGED;
  if (xfrecconv(&state, raw, len, &type, hdr->rec, static_cast<int32_t>(sizeof hdr->rec), &olen) != 0 || type != 0)
    return XF_RC_DAMAGED;
  const int64_t nr = xfh64(hdr, XFH_NRANGES), nf = xfh64(hdr, XFH_NFURTHER), nl = xfh64(hdr, XFH_NLABELS);
  const int64_t other = xfh64(hdr, XFH_OTHER);
  if (nr < 0 || nr > kMaxCount || nf < 0 || nf > kMaxCount || nl < 0 || nl > kMaxCount || other < 0 || other > nl)
    return XF_RC_DAMAGED;
  const int16_t ftype = xfh16(hdr, XFH_TYPE);
  if (ftype != 1 && ftype != 2 && ftype != 11 && ftype != 20 && ftype != 30) return XF_RC_DAMAGED;
  const unsigned char lay = hdr->rec[XFH_LAYOUT];
  const bool older = !(lay == 3 || lay == 4 || lay == 6 || (lay & 0x80) != 0);
  const bool swap = (state & 4) != 0;
  std::memcpy(hdr->rec + XFH_POOL, &pool, sizeof pool);
  if (older) {
    auto flag = [](unsigned char b) { return static_cast<unsigned char>(b != 0 && b != '0' ? 1 : 0); };
    hdr->rec[XFH_UPCASE] = flag(hdr->rec[XFH_UPCASE]);
    hdr->rec[XFH_JUST] = flag(hdr->rec[XFH_JUST]);
    const int64_t rb = nr * 48;
    const int64_t lsize = ftype == 20 ? 49 : (ftype == 2 ? 57 : 45);
    const int64_t lb = nl * ((lsize + 7) & ~int64_t{7});
    std::memcpy(hdr->rec + XFH_RNGBYTES, &rb, 8);
    std::memcpy(hdr->rec + XFH_LBLBYTES, &lb, 8);
    hdr->rec[XFH_SORTED] = 1;
    if (hdr->rec[XFH_LOW] == '0') hdr->rec[XFH_LOW] = 0;
    if (hdr->rec[XFH_HIGH] == '0') hdr->rec[XFH_HIGH] = 0;
  } else if (xfh64(hdr, XFH_LBLBYTES) == -1) {
    int64_t b = nl * 230;
    std::memcpy(hdr->rec + XFH_LBLBYTES, &b, 8);
  }

  // Ranges and further ranges.
  const int64_t nall = nr + nf;
  auto **table = static_cast<unsigned char **>(palloc(pool, static_cast<size_t>(nall) * sizeof(void *)));
  if (table == nullptr) return XF_RC_NOMEM;
  int64_t singles = 0, spans = 0;
  for (int64_t i = 0; i < nall; i++) {
    if ((rc = read(XF_RC_READRNG, &len)) != 0) return rc;
    if (older) {
      // Numeric formats, and the ranges (not the further ranges) of informats that read numbers, hold
      // numeric ranges; all others character ranges.
      const bool numeric = ftype == 1 || ftype == 2 || (ftype == 20 && hdr->rec[XFH_NUMINPUT] != 0 && i < nr);
      olen = old_range(raw, len, swap, numeric, i == 0, i == nr - 1, hdr, conv);
      if (olen < 0) return XF_RC_DAMAGED;
    } else if (xfrecconv(&state, raw, len, &type, conv, kBufCap, &olen) != 0) {
      return XF_RC_DAMAGED;
    }
    int32_t need = range_size(conv, olen);
    if (need < 0 || olen < need) return XF_RC_DAMAGED;
    auto *r = static_cast<unsigned char *>(palloc(pool, static_cast<size_t>((need + 7) & ~7)));
    if (r == nullptr) return XF_RC_NOMEM;
    std::memcpy(r, conv, static_cast<size_t>(need));
    unsigned char &fl = r[0] == 3 ? r[16] : r[1];
    if ((fl & 0x10) != 0) {
      if (hdr->rec[XFH_MULTI] != 0) {
        // The label field becomes a list of its own: the count, then the label numbers (addresses once
        // the labels are read).
        const int64_t n = rd64(conv + 8);
        if (n < 1 || olen != need + n * 8) return XF_RC_DAMAGED;
        auto *list = static_cast<int64_t *>(palloc(pool, static_cast<size_t>(n + 1) * 8));
        if (list == nullptr) return XF_RC_NOMEM;
        list[0] = n;
        std::memcpy(list + 1, conv + need, static_cast<size_t>(n) * 8);
        std::memcpy(r + 8, &list, sizeof list);
      } else {
        // Without several labels allowed the field is one label number.
        fl = static_cast<unsigned char>(fl & ~0x10);
      }
    }
    if (r[0] == 10 && (lay < 4 || hdr->rec[XFH_MULTI] == 0)) r[1] &= 0x10;
    if (r[0] == 2 || r[0] == 10 || r[0] == 3)
      singles++;
    else
      spans++;
    table[i] = r;
  }
  if (older || (lay & 0x80) != 0) hdr->rec[XFH_MIX] = spans == 0 ? 1 : (singles == 0 ? 2 : 3);

  // Labels.
  auto **labels = static_cast<unsigned char **>(palloc(pool, static_cast<size_t>(nl) * sizeof(void *)));
  if (labels == nullptr) return XF_RC_NOMEM;
  for (int64_t i = 0; i < nl; i++) {
    if ((rc = read(XF_RC_DAMAGED, &len)) != 0) return rc;
    if (older) {
      olen = old_label(raw, len, swap, ftype, conv);
      if (olen < 0) return XF_RC_DAMAGED;
    } else if (xfrecconv(&state, raw, len, &type, conv, kBufCap, &olen) != 0) {
      return XF_RC_DAMAGED;
    }
    int32_t need = label_size(conv, olen);
    if (need < 0 || olen < need) return XF_RC_DAMAGED;
    unsigned char *l;
    if (conv[0] == 12) {
      // An edited picture label back in the picture form: fill, lengths, multiplier, option, picture, prefix.
      const int16_t total = rd16(conv + 10), pic = rd16(conv + 12), pre = rd16(conv + 8);
      if (pic < 0 || pre < 0 || pre > 2 || pic + pre > total) return XF_RC_DAMAGED;
      l = static_cast<unsigned char *>(palloc(pool, static_cast<size_t>(17 + pic + 8)));
      if (l == nullptr) return XF_RC_NOMEM;
      l[0] = 8;
      l[1] = pre >= 1 ? conv[29 + pic] : ' ';
      l[2] = pre >= 2 ? conv[29 + pic + 1] : ' ';
      l[3] = conv[2];
      std::memcpy(l + 4, &pic, 2);
      std::memcpy(l + 6, conv + 14, 2);
      std::memcpy(l + 8, conv + 20, 8);
      l[16] = conv[28];
      std::memcpy(l + 17, conv + 29, static_cast<size_t>(pic));
    } else {
      l = static_cast<unsigned char *>(palloc(pool, static_cast<size_t>(std::max(olen, 48) + 8)));
      if (l == nullptr) return XF_RC_NOMEM;
      std::memcpy(l, conv, static_cast<size_t>(olen));
    }
    if (l[0] == 9) {
      // A reference: resolved now, the referenced format held for as long as this one is loaded.
      char name[33];
      std::memcpy(name, l + 4, 32);
      name[32] = '\0';
      zupcase(name, 32);
      int32_t n = zlentrim(name, 32);
      const int rkind = (ftype == 20 || ftype == 30) ? 'I' : 'F';
      xf_fmtattr_t attr{};
      XF_FMTCODE code = 0;
      int32_t slot = -1;
      // A format's reference names a format, never an informat (whose name begins with "@" and which writes
      // an 8-byte value whatever the width); a character informat's names a character informat.
      const bool misnamed = rkind == 'F' ? name[0] == '@' : (ftype == 30 && name[0] != '$');
      if (n <= 0 || misnamed || xfreflookup(name, n, rkind, &attr, &code, &slot) != 0) {
        hsmsgprt(rkind == 'I' ? XF_MSG_INFMT : XF_MSG_FMT, name);
        return XF_RC_NOREF;
      }
      if (slot >= 0) {
        auto *rs = static_cast<int32_t *>(palloc(pool, static_cast<size_t>(req->nrefs + 1) * 4));
        if (rs == nullptr) {
          xfrefdrop(slot);
          return XF_RC_NOMEM;
        }
        if (req->nrefs > 0) std::memcpy(rs, req->refslots, static_cast<size_t>(req->nrefs) * 4);
        rs[req->nrefs++] = slot;
        req->refslots = rs;
      }
      const int16_t defd = attr.defd < 1 ? attr.mind : attr.defd;
      const int16_t defw = attr.defw < 1 ? attr.maxw : attr.defw;
      if (l[1] == 0xFF || l[1] < attr.mind || l[1] > attr.maxd) l[1] = static_cast<unsigned char>(defd);
      int16_t w = rd16(l + 2);
      if (w == -1)
        w = static_cast<int16_t>(-defw);
      else if (w < attr.minw || w > attr.maxw)
        w = defw;
      std::memcpy(l + 2, &w, 2);
      int64_t c = code;
      std::memcpy(l + 8, &c, 8);
    }
    labels[i] = l;
  }
  if (other > 0) std::memcpy(hdr->rec + XFH_OTHERLBL, &labels[other - 1], sizeof(void *));

  // Label numbers (from 0; negative: none) become addresses.
  for (int64_t i = 0; i < nall; i++) {
    if (xfhaslist(table[i])) {
      int64_t *list;
      std::memcpy(&list, table[i] + 8, sizeof list);
      for (int64_t j = 1; j <= list[0]; j++) {
        if (list[j] < 0 || list[j] >= nl) return XF_RC_DAMAGED;
        std::memcpy(&list[j], &labels[list[j]], sizeof(void *));
      }
      continue;
    }
    int64_t k = rd64(table[i] + 8);
    unsigned char *addr = nullptr;
    if (k >= 0) {
      if (k >= nl) return XF_RC_DAMAGED;
      addr = labels[k];
    }
    std::memcpy(table[i] + 8, &addr, sizeof addr);
  }
  // Numeric formats keep their ranges' bounds, flags and labels side by side, so that a search by halving
  // reads one array and touches a record only for its exclusions.
  req->bounds = nullptr;
  if (ftype == 1 || ftype == 2 || ftype == 20) {
    auto *bk = static_cast<uint64_t *>(palloc(pool, static_cast<size_t>(nr) * 32));
    if (bk == nullptr) return XF_RC_NOMEM;
    auto key = [](const unsigned char *p) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    };
    // Four arrays of nr words: lower keys, upper keys, label addresses, exclusions to test in the record.
    uint64_t *los = bk, *his = bk + nr, *lbl = bk + 2 * nr, *exc = bk + 3 * nr;
    for (int64_t i = 0; i < nr; i++) {
      const unsigned char *r = table[i];
      if (r[0] == 2) {
        los[i] = his[i] = key(r + 16);
      } else if (r[0] == 1) {
        los[i] = (r[1] & 0x01) ? 0x000FFFFFFFFFFFFFull : key(r + 32);
        his[i] = (r[1] & 0x02) ? 0xFFF0000000000000ull : key(r + 40);
      } else {
        los[i] = ~uint64_t{0};  // a character record never matches a number
        his[i] = 0;
      }
      const unsigned char *l = xflabel(table[i]);
      std::memcpy(&lbl[i], &l, 8);
      exc[i] = r[0] == 1 ? (r[1] & 0x0C) : 0;
    }
    req->bounds = bk;
  }
  if (ftype == 11 && hdr->rec[XFH_LONGVAL] == 0)
    for (int64_t i = 0; i < nall; i++)
      if (table[i][0] == 3 || table[i][0] == 4) hdr->rec[XFH_LONGVAL] = 1;
  if (hdr->rec[XFH_SORTED] == 2) {
    hdr->rec[XFH_SORTED] = 1;
    for (int64_t i = 1; i < nr; i++) {
      const char *a, *b;
      int32_t an, bn;
      sort_key(table[i - 1], &a, &an);
      sort_key(table[i], &b, &bn);
      if (zbcmp(b, bn, a, an) < 0) {
        hdr->rec[XFH_SORTED] = 0;
        break;
      }
    }
  }
  pfree(pool, labels, static_cast<size_t>(nl) * sizeof(void *));
  pfree(pool, raw, kBufCap);
  pfree(pool, conv, kBufCap);
  req->hdr = hdr;
  req->ranges = table;
  req->nranges = nr;
  req->nfurther = nf;
  return 0;
}

}  // namespace

hs_rc_t xfload(const char *name, int32_t len, xf_loadreq_t *req) {
  static const char kLib[9] = "1$$$FFFF";
  // The format library, assigned once for the life of the process.
  xh_libinfo_t info{};
  std::memcpy(info.libref, kLib, 8);
  hs_rc_t rc = xhlinfo(&info);
  if (rc == static_cast<hs_rc_t>(0x80040040)) {
    xf_srvopt_t o;
    if (xfsrvopt(&o) != 0) {
      std::printf("Unexpected VORN option error\n");
      std::fflush(stdout);
      return XF_RC_OPTION;
    }
    // Option values are quoted with a quote character they do not hold (the option lexer knows no escaped
    // quote), so no value can end its quotes early and add options of its own; a value holding both quote
    // characters is refused.
    std::string opts;
    bool bad = false;
    auto quoted = [&](const char *key, const char *v, size_t max) {
      std::string val(v, strnlen(v, max));
      const char q = val.find('\'') == std::string::npos ? '\'' : '"';
      if (val.find(q) != std::string::npos) bad = true;
      if (!opts.empty()) opts += ' ';
      opts += key;
      opts += '=';
      opts += q;
      opts += val;
      opts += q;
    };
    char port[16];
    std::snprintf(port, sizeof port, "%d", o.port);
    quoted("host", o.host, 32);
    quoted("serv", port, 15);
    if (o.trust) opts += " trust=yes";
    opts += " locking=yes";
    if (o.user != nullptr) quoted("user", o.user, 8);
    if (o.aclgrp != nullptr) quoted("aclgrp", o.aclgrp, 8);
    if (bad) {
      std::printf("Unexpected VORN option error\n");
      std::fflush(stdout);
      return XF_RC_OPTION;
    }
    int32_t dl = zlentrim(o.domain, static_cast<int32_t>(std::strlen(o.domain)));
    char domain[33] = {};
    std::memcpy(domain, o.domain, static_cast<size_t>(std::min(dl, 32)));
    rc = xhlassign(kLib, "VORNENG ", domain, static_cast<int32_t>(std::strlen(domain)), 0, opts.c_str());
    if (rc != 0) return rc;
  } else if (rc != 0) {
    return rc;
  }
  std::memcpy(req->libref, kLib, 8);
  std::memcpy(req->catalog, "FORMATS ", 8);
  req->hdr = nullptr;
  req->ranges = nullptr;
  xc_cat_t *cat = static_cast<xc_cat_t *>(req->cat);
  bool own_cat = false;
  if (cat == nullptr) {
    xc_catreq_t cr{};
    std::memcpy(cr.libref, kLib, 8);
    cr.namelen = 7;
    std::memcpy(cr.name, "FORMATS", 7);
    if ((rc = xcatopen(&cr, &cat)) != 0) return rc;
    own_cat = true;
  }
  // The entry type and name from the prefix.
  xc_entreq_t er{};
  er.cat = cat;
  const char *type = "FORMAT  ";
  int32_t skip = 0;
  int kind = 'F';
  // The header types an entry of that type holds (numeric formats: 1, or 2, which may be kept as 3).
  int16_t lowtype = 1, hightype = 3;
  if (len >= 2 && name[0] == '@' && name[1] == '$') {
    type = "INFMTC  ", skip = 2, kind = 'I', lowtype = hightype = 30;
  } else if (len >= 1 && name[0] == '@') {
    type = "INFMT   ", skip = 1, kind = 'I', lowtype = hightype = 20;
  } else if (len >= 1 && name[0] == '$') {
    type = "FORMATC ", skip = 1, lowtype = hightype = 11;
  }
  char ename[32];
  std::memset(ename, ' ', 32);
  const int32_t elen = std::clamp<int32_t>(len - skip, 0, 32);
  std::memcpy(ename, name + skip, static_cast<size_t>(elen));
  er.namelen = static_cast<int16_t>(zlentrim(ename, 32));
  std::memcpy(er.name, ename, 32);
  std::memcpy(er.type, type, 8);
  er.value16 = 1024;
  er.last = 1;
  xc_entry_t *entry = nullptr;
  rc = xcentopen(&er, &entry);
  if (rc != 0) {
    if (own_cat) xcatclose(cat, 0);
    const uint32_t low = static_cast<uint32_t>(rc) & 0xFFFFFF;
    if (low == 0x010043 || low == 0x010044) return rc;
    char shown[33] = {};
    std::memcpy(shown, ename, static_cast<size_t>(er.namelen));
    hsmsgprt(kind == 'I' ? XF_MSG_INFMT : XF_MSG_FMT, shown);
    return XF_RC_NOTFOUND;
  }
  xm_pool_t *pool = xmpoolcr(8192, 4096, 64);
  if (pool == nullptr) {
    xcentclose(entry, 0);
    if (own_cat) xcatclose(cat, 0);
    return XF_RC_NOMEM;
  }
  rc = xfreadentry(entry, pool, kind, req);
  // The header's type must be one the entry type holds: a format applied to a record of an informat (or the
  // reverse) would write the 8-byte value of a numeric informat into a format's field of any width.
  if (rc == 0) {
    const int16_t t = xfh16(req->hdr, XFH_TYPE);
    if (t < lowtype || t > hightype) {
      for (int32_t i = 0; i < req->nrefs; i++) xfrefdrop(req->refslots[i]);
      req->nrefs = 0;
      req->refslots = nullptr;
      rc = XF_RC_DAMAGED;
    }
  }
  xcentclose(entry, 0);
  if (own_cat) xcatclose(cat, 0);
  if (rc != 0) {
    xmpooldel(pool);
    return rc;
  }
  req->newpool = pool;
  return 0;
}
