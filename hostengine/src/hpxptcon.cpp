// Engine slot 15: the implicit pass-through connection text of a libref, braced for the host's SQL processor
// and handed over in UTF-16, its release, and the libref's domain name.
#include <iconv.h>

#include <cstdio>
#include <cstring>

#include "hpxlib.h"
#include "hpxrc.h"
#include "mcnctx.h"

constexpr hs_rc_t HPX_RC_NOPT = hs_rc(0x8000080b);

namespace {

// Braces the option values of s[0..n) into d (capacity cap): after each "=", a quote or blank that directly
// follows becomes "{" (a quote makes the value a quoted one), else "{" goes before the value's first byte. A
// quoted value ends at its closing quote, which becomes "}"; an unquoted one at the next blank (a "}" goes
// before it) or double quote (which becomes "}"); the first blank after a "}" becomes ";". The length, or -1
// when a value holds a "}" (no braced form would keep the host from ending the value there) or d is full.
int32_t brace(const char *s, int32_t n, char *d, int32_t cap) {
  int32_t o = 0;
  auto put = [&](char c) {
    if (o >= cap) return false;
    d[o++] = c;
    return true;
  };
  bool closed = false;
  for (int32_t i = 0; i < n;) {
    const char c = s[i];
    if (c == '=') {
      if (!put('=')) return -1;
      ++i;
      char q = 0;
      if (i < n && (s[i] == '\'' || s[i] == '"')) {
        q = s[i++];
      } else if (i < n && s[i] == ' ') {
        ++i;
      }
      if (!put('{')) return -1;
      while (i < n) {
        const char v = s[i];
        if (q != 0 ? v == q : (v == ' ' || v == '"')) break;
        if (v == '}') return -1;
        if (!put(v)) return -1;
        ++i;
      }
      if (!put('}')) return -1;
      if (i < n && s[i] != ' ') ++i;  // the closing quote became the brace; a blank stays, to become ";"
      closed = true;
      continue;
    }
    if (c == ' ' && closed) {
      if (!put(';')) return -1;
      closed = false;
      ++i;
      continue;
    }
    if (!put(c)) return -1;
    ++i;
  }
  return o;
}

// The UTF-16 form of s[0..n) into out (capacity bytes): the bytes written, or -1.
int32_t toutf16(const char *s, int32_t n, char *out, int32_t capacity) {
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  char *in = const_cast<char *>(s);
  size_t inleft = static_cast<size_t>(n), outleft = static_cast<size_t>(capacity);
  char *o = out;
  const size_t r = iconv(cd, &in, &inleft, &o, &outleft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inleft != 0) return -1;
  return static_cast<int32_t>(o - out);
}

hs_rc_t build(const hpxlib_t *lib, hpxpttext_t *rec) {
  const char *conn = lib->connstr != nullptr ? lib->connstr : "";
  const int32_t connlen = static_cast<int32_t>(std::strlen(conn));
  const bool temp = lib->tempdir != nullptr && lib->tempdirlen > 0;
  const int32_t b = connlen + (temp ? lib->tempdirlen : 0) + 192;
  auto *buf = static_cast<char *>(mcnalloc(static_cast<size_t>(b) * 3 + 4));
  auto *scratch = static_cast<char *>(mcnalloc(static_cast<size_t>(b) * 2));
  if (buf == nullptr || scratch == nullptr) {
    mcnfree(buf);
    mcnfree(scratch);
    return HPX_RC_NOMEM;
  }
  std::memset(buf, 0, static_cast<size_t>(b) * 3 + 4);
  char *u16 = buf + ((b + 1) & ~1);
  int32_t pre = std::snprintf(buf, static_cast<size_t>(b), "(DRIVER=VORN;CATALOG=%.8s;CONOPTS=(", lib->libref);
  int32_t all = pre;
  if (pre >= 0 && pre < b) {
    const int32_t k = temp ? std::snprintf(buf + pre, static_cast<size_t>(b - pre), "TEMPDIR='%.*s' %s ENCODING='%d' LOCALE='%.32s'))",
                                           lib->tempdirlen, lib->tempdir, conn, lib->encoding, lib->locale)
                           : std::snprintf(buf + pre, static_cast<size_t>(b - pre), "%s ENCODING='%d' LOCALE='%.32s'))", conn,
                                           lib->encoding, lib->locale);
    all = k < 0 ? -1 : pre + k;
  }
  hs_rc_t rc = 0;
  if (pre < 0 || all < 0 || all >= b) rc = HPX_RC_NOPT;
  int32_t blen = 0;
  if (rc == 0) {
    std::memcpy(scratch, buf, static_cast<size_t>(pre));
    const int32_t k = brace(buf + pre, all - pre, scratch + pre, 2 * b - pre);
    if (k < 0) rc = HPX_RC_NOPT;
    blen = pre + k;
  }
  int32_t ulen = 0;
  if (rc == 0 && (ulen = toutf16(scratch, blen, u16, 2 * b)) < 0) rc = HPX_RC_NOPT;
  // The texts carry the libref's connection options: the scratch copy is wiped before it goes back.
  std::memset(scratch, 0, static_cast<size_t>(b) * 2);
  mcnfree(scratch);
  if (rc != 0) {
    std::memset(buf, 0, static_cast<size_t>(b) * 3 + 4);
    mcnfree(buf);
    return rc;
  }
  std::memset(buf, 0, static_cast<size_t>((b + 1) & ~1));
  const int32_t plain = temp ? std::snprintf(buf, static_cast<size_t>(b), "TEMPDIR='%.*s' %s", lib->tempdirlen, lib->tempdir, conn)
                             : std::snprintf(buf, static_cast<size_t>(b), "%s", conn);
  rec->u16len = ulen / 2;
  rec->u16 = reinterpret_cast<char16_t *>(u16);
  rec->plainlen = plain < b ? plain : b - 1;
  rec->buf = buf;
  return 0;
}

}  // namespace

hs_rc_t hpxptconstr(void *, hpxlibrec_t *librec, int32_t request, hpxpttext_t *rec) {
  hpxlib_t *lib = librec != nullptr ? librec->lib : nullptr;
  if (lib == nullptr || rec == nullptr) return HPX_RC_NOPT;
  switch (request) {
    case HPX_PT_BUILD:
      if (lib->ptallowed == 0) return HPX_RC_NOPT;
      return build(lib, rec);
    case HPX_PT_FREE:
      if (rec->buf != nullptr) {
        mcnfree(rec->buf);
      }
      std::memset(rec, 0, sizeof *rec);
      return 0;
    case HPX_PT_DOMAIN: {
      int32_t n = 32;
      while (n > 0 && lib->domain[n - 1] == ' ') --n;
      auto *p = reinterpret_cast<char *>(rec);
      std::memcpy(p + 4, lib->domain, static_cast<size_t>(n));
      std::memcpy(p, &n, 4);
      return 0;
    }
    default:
      return HPX_RC_NOPT;
  }
}
