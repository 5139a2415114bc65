// The kernel's national-language service over glibc iconv: encoding information from the system's encoding
// table, pipelines to and from the kernel's 16-bit characters, transcoders and string-manipulation objects.
#include "qvnls.h"

#include <errno.h>
#include <iconv.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "hscetab.h"
#include "qvmkint.h"

namespace {

constexpr int32_t kKernelChars = -1;  // the encoding number that stands for kernel characters

const char *iconvname(int32_t enc) {
  if (enc == kKernelChars) return HS_CE_KERNEL;
  const hs_cetab_t *e = hscefind(enc);
  return e != nullptr ? e->iconv : nullptr;
}

bool singlebyte(int32_t enc) {
  const hs_cetab_t *e = hscefind(enc);
  return e != nullptr && e->kind == HS_CEKIND_SINGLE;
}

// A conversion object. A single-byte source converts through a 256-entry table made once from iconv, with no
// lock and no call per character; any other source goes through one iconv descriptor under a mutex (an iconv
// descriptor carries state and must not be used by two threads at once).
struct conv_t {
  qv_nlsconv_t pub;
  bool table;
  uint8_t seqlen[256];  // bytes of each byte's output; 0 when the byte has no form in the target
  uint8_t seq[256][4];
  size_t tablemax;      // the longest sequence
  iconv_t cd;
  pthread_mutex_t lock;
  size_t minin;         // fewest bytes of one source character
  size_t maxout;        // most bytes of one target character
};

qv_rc_t tableconvert(conv_t *c, const uint8_t *in, size_t inlen, uint8_t *out, size_t outcap, size_t *inused,
                     size_t *outlen) {
  size_t o = 0;
  size_t i = 0;
  qv_rc_t rc = 0;
  for (; i < inlen; ++i) {
    size_t n = c->seqlen[in[i]];
    if (n == 0) {
      rc = QV_E_UNMAPPABLE;
      break;
    }
    if (o + n > outcap) {
      rc = QV_E_NLSFULL;
      break;
    }
    if (n == 1) {
      out[o] = c->seq[in[i]][0];
    } else {
      std::memcpy(out + o, c->seq[in[i]], n);
    }
    o += n;
  }
  *inused = i;
  *outlen = o;
  return rc;
}

qv_rc_t iconvconvert(conv_t *c, const uint8_t *in, size_t inlen, uint8_t *out, size_t outcap, size_t *inused,
                     size_t *outlen) {
  char *ip = const_cast<char *>(reinterpret_cast<const char *>(in));
  char *op = reinterpret_cast<char *>(out);
  size_t ileft = inlen;
  size_t oleft = outcap;
  qv_rc_t rc = 0;
  pthread_mutex_lock(&c->lock);
  iconv(c->cd, nullptr, nullptr, nullptr, nullptr);
  if (iconv(c->cd, &ip, &ileft, &op, &oleft) == static_cast<size_t>(-1)) {
    if (errno == E2BIG) {
      rc = QV_E_NLSFULL;
    } else if (errno == EINVAL) {
      rc = QV_E_INCOMPLETE;
    } else {
      rc = QV_E_UNMAPPABLE;
    }
  }
  pthread_mutex_unlock(&c->lock);
  *inused = inlen - ileft;
  *outlen = outcap - oleft;
  return rc;
}

qv_rc_t convconvert(qv_nlsconv_t *pub, const void *in, size_t inlen, void *out, size_t outcap, size_t *inused,
                    size_t *outlen) {
  auto *c = reinterpret_cast<conv_t *>(pub);
  size_t dummy_in = 0;
  size_t dummy_out = 0;
  if (inused == nullptr) inused = &dummy_in;
  if (outlen == nullptr) outlen = &dummy_out;
  *inused = 0;
  *outlen = 0;
  if (inlen == 0) return 0;
  if (in == nullptr || out == nullptr) return QV_E_NLSFULL;
  const auto *ib = static_cast<const uint8_t *>(in);
  auto *ob = static_cast<uint8_t *>(out);
  return c->table ? tableconvert(c, ib, inlen, ob, outcap, inused, outlen)
                  : iconvconvert(c, ib, inlen, ob, outcap, inused, outlen);
}

size_t convmaxout(const qv_nlsconv_t *pub, size_t inlen) {
  auto *c = reinterpret_cast<const conv_t *>(pub);
  if (c->table) return inlen * c->tablemax;
  // UTF-8 characters of 1 to 3 bytes become one 16-bit unit, of 4 bytes two units: at most 2 bytes per input
  // byte. Kernel characters to UTF-8: one unit (2 bytes) gives at most 3 bytes.
  if (c->pub.to == kKernelChars && c->pub.from != kKernelChars) return inlen * 2;
  if (c->pub.from == kKernelChars && c->pub.to == 20) return (inlen + 1) / 2 * 3;
  return inlen / c->minin * c->maxout;
}

const qv_nlsconv_ops kConvOps = {convconvert, convmaxout};

void convfree(conv_t *c) {
  if (c == nullptr) return;
  if (!c->table) {
    iconv_close(c->cd);
    pthread_mutex_destroy(&c->lock);
  }
  delete c;
}

qv_rc_t convmake(int32_t from, int32_t to, qv_nlsconv_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  const char *fname = iconvname(from);
  const char *tname = iconvname(to);
  if (fname == nullptr || tname == nullptr) return QV_E_NOTFOUND;
  iconv_t cd = iconv_open(tname, fname);
  if (cd == reinterpret_cast<iconv_t>(-1)) return QV_E_FAILED;
  auto *c = new (std::nothrow) conv_t{};
  if (c == nullptr) {
    iconv_close(cd);
    return QV_E_NOMEM;
  }
  c->pub.ops = &kConvOps;
  c->pub.from = from;
  c->pub.to = to;
  c->minin = from == kKernelChars ? 2 : 1;
  c->maxout = to == kKernelChars ? 4 : hscefind(to)->maxbytes;
  if (singlebyte(from)) {
    // One iconv call per byte value, once: each byte's output sequence or its lack of one.
    c->table = true;
    for (int b = 0; b < 256; ++b) {
      char inb = static_cast<char>(b);
      char *ip = &inb;
      size_t ileft = 1;
      char *op = reinterpret_cast<char *>(c->seq[b]);
      size_t oleft = sizeof c->seq[b];
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
      size_t r = iconv(cd, &ip, &ileft, &op, &oleft);
      if (r == static_cast<size_t>(-1) || ileft != 0 || r != 0) {
        c->seqlen[b] = 0;  // no form in the target (iconv counts irreversible substitutions in r)
      } else {
        c->seqlen[b] = static_cast<uint8_t>(sizeof c->seq[b] - oleft);
        if (c->seqlen[b] > c->tablemax) c->tablemax = c->seqlen[b];
      }
    }
    iconv_close(cd);
    if (c->tablemax == 0) c->tablemax = 1;
  } else {
    c->table = false;
    c->cd = cd;
    pthread_mutex_init(&c->lock, nullptr);
  }
  *out = &c->pub;
  return 0;
}

// String-manipulation objects. Every encoding of the table writes its blank as the byte 0x20 and orders text
// by its bytes (UTF-8 byte order is code point order).
int smcompare(const qv_nlssm_t *, const void *a, int alen, const void *b, int blen, int) {
  const auto *x = static_cast<const uint8_t *>(a);
  const auto *y = static_cast<const uint8_t *>(b);
  if (alen < 0) alen = 0;
  if (blen < 0) blen = 0;
  int n = alen > blen ? alen : blen;
  for (int i = 0; i < n; ++i) {
    uint8_t cx = i < alen ? x[i] : ' ';
    uint8_t cy = i < blen ? y[i] : ' ';
    if (cx != cy) return cx < cy ? -(i + 1) : i + 1;
  }
  return 0;
}

void smblankfill(const qv_nlssm_t *, void *buf, size_t len) {
  if (len > 0) std::memset(buf, ' ', len);
}

void smfill(const qv_nlssm_t *, int which, void *buf, size_t len) {
  if (len > 0) std::memset(buf, which == 1 ? 0x00 : 0xFF, len);
}

int smisblank(const qv_nlssm_t *, const void *buf, size_t len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  for (size_t i = 0; i < len; ++i) {
    if (p[i] != ' ') return 0;
  }
  return 1;
}

// Bytes of the character that starts at t[i]: one, or in UTF-8 the lead byte and its continuation bytes.
inline int32_t charlen(bool utf8, const uint8_t *t, int32_t i, int32_t n) {
  if (!utf8) return 1;
  int32_t j = i + 1;
  while (j < n && (t[j] & 0xC0) == 0x80) ++j;
  return j - i;
}

bool blanksfrom(const uint8_t *t, int32_t i, int32_t n) {
  for (; i < n; ++i) {
    if (t[i] != ' ') return false;
  }
  return true;
}

// LIKE without any allocation: a left-to-right match that remembers the last '%' and, on a mismatch, lets it
// absorb one more character. The pattern's end accepts a rest of blanks.
qv_rc_t smlike(const qv_nlssm_t *sm, const void *text, int32_t tlen, const void *pat, int32_t plen, int32_t, int32_t,
               void **, int32_t, int32_t, uint8_t *result) {
  if (result == nullptr || tlen < 0 || plen < 0) return QV_E_INVALID;
  *result = 0;
  const bool utf8 = sm->encoding == 20;
  const auto *t = static_cast<const uint8_t *>(text);
  const auto *p = static_cast<const uint8_t *>(pat);
  int32_t ti = 0, pi = 0;
  int32_t starp = -1, start = 0;
  for (;;) {
    if (pi == plen && blanksfrom(t, ti, tlen)) {
      *result = 1;
      return 0;
    }
    bool step = false;
    if (pi < plen) {
      if (p[pi] == '%') {
        while (pi < plen && p[pi] == '%') ++pi;
        starp = pi;
        start = ti;
        continue;
      }
      if (ti < tlen) {
        if (p[pi] == '_') {
          ti += charlen(utf8, t, ti, tlen);
          ++pi;
          step = true;
        } else if (p[pi] == t[ti]) {
          ++ti;
          ++pi;
          step = true;
        }
      }
    }
    if (step) continue;
    if (starp < 0) return 0;
    if (starp == plen) {  // a final '%' takes whatever is left
      *result = 1;
      return 0;
    }
    if (start >= tlen) return 0;
    start += charlen(utf8, t, start, tlen);
    ti = start;
    pi = starp;
  }
}

int32_t smstrpos(const qv_nlssm_t *sm, const void *text, int32_t tlen, const void *sub, int32_t slen, int32_t) {
  if (sub == nullptr || slen <= 0) return 0;
  if (text == nullptr || tlen <= 0 || slen > tlen) return -1;
  const bool utf8 = sm->encoding == 20;
  const auto *t = static_cast<const uint8_t *>(text);
  int32_t chars = 0;
  for (int32_t i = 0; i + slen <= tlen; i += charlen(utf8, t, i, tlen), ++chars) {
    if (std::memcmp(t + i, sub, static_cast<size_t>(slen)) == 0) return chars;
  }
  return -1;
}

const qv_nlssm_ops kSmOps = {smcompare, smblankfill, smfill, smisblank, smlike, smstrpos};

// The service's slots.
qv_rc_t nlsinfo(qv_ext_t *, int32_t encoding, qv_nlsinfo_t *out) {
  const hs_cetab_t *e = hscefind(encoding);
  if (e == nullptr || out == nullptr) return QV_E_NOTFOUND;
  out->id = e->number;
  out->kind = e->kind;
  return 0;
}

qv_rc_t nlspipecreate(qv_ext_t *, int32_t encoding, int32_t direction, qv_nlsconv_t **out) {
  if (hscefind(encoding) == nullptr) {
    if (out != nullptr) *out = nullptr;
    return QV_E_NOTFOUND;
  }
  return direction == QVNLS_TO_KERNEL ? convmake(encoding, kKernelChars, out) : convmake(kKernelChars, encoding, out);
}

qv_rc_t nlssmcreate(qv_ext_t *, int32_t encoding, qv_nlssm_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  if (hscefind(encoding) == nullptr) return QV_E_NOTFOUND;
  auto *sm = new (std::nothrow) qv_nlssm_t{&kSmOps, encoding};
  if (sm == nullptr) return QV_E_NOMEM;
  *out = sm;
  return 0;
}

void nlssmdestroy(qv_ext_t *, qv_nlssm_t *sm) { delete sm; }

int32_t nlsneedxcode(qv_ext_t *, int32_t from, int32_t to) {
  if (from == to) return 0;
  const char *f = iconvname(from);
  const char *t = iconvname(to);
  if (f == nullptr || t == nullptr) return 0;
  return std::strcmp(f, t) == 0 ? 0 : 1;
}

qv_rc_t nlsxcodercreate(qv_ext_t *, int32_t from, int32_t to, qv_nlsconv_t **out) {
  if (hscefind(from) == nullptr || hscefind(to) == nullptr) {
    if (out != nullptr) *out = nullptr;
    return QV_E_NOTFOUND;
  }
  return convmake(from, to, out);
}

qv_rc_t nlsconvdestroy(qv_ext_t *, qv_nlsconv_t *conv) {
  if (conv == nullptr) return QV_E_INVALID;
  convfree(reinterpret_cast<conv_t *>(conv));
  return 0;
}

const qv_nls_ops kNlsOps = {nlsinfo, nlspipecreate, nlssmcreate, nlssmdestroy, nlsneedxcode, nlsxcodercreate,
                            nlsconvdestroy, qvnlslocale};

// The service keeps no state of its own: every object it makes carries what it needs.
qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvnls", &kNlsOps, out); }

}  // namespace

QV_EXTENSION("qvnls", make);
