// The kernel's "en_US" locale object: integers and doubles as kernel characters, decimal text to numbers,
// and kernel characters to the local code page (UTF-8).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qvmkint.h"
#include "qvnls.h"

namespace {

// Stores the full length before the capacity check, so a caller refused with QV_E_NLSFULL still
// learns how many units to provide. Nothing is written to out in that case, and no terminator is
// ever added. Widening byte by byte is enough because both callers pass ASCII text.
qv_rc_t put(const char *text, size_t n, char16_t *out, size_t cap, size_t *outlen) {
  if (outlen != nullptr) *outlen = n;
  if (n > cap || (n > 0 && out == nullptr)) return QV_E_NLSFULL;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  return 0;
}

qv_rc_t fmtint(qv_locale_t *, int64_t value, int32_t, int32_t, uint32_t options, char16_t *out, size_t cap,
               size_t *outlen) {
  char digits[32];
  // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, does not fit in
  // int64_t.
  uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(u));
  char text[48];
  size_t k = 0;
  if (value < 0) text[k++] = '-';
  for (int i = 0; i < n; ++i) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of 3:
    // 1234567 has n = 7, so commas fall at i = 1 and i = 4, giving 1,234,567.
    if (!(options & QVLOC_PLAIN) && i > 0 && (n - i) % 3 == 0) text[k++] = ',';
    text[k++] = digits[i];
  }
  return put(text, k, out, cap, outlen);
}

// The digits argument counts significant digits, not decimals, and is clamped to 1..17; 17 are
// enough to read any double back unchanged. With %g, 1234567.0 at 3 digits becomes 1.23e+06.
qv_rc_t fmtdbl(qv_locale_t *, double value, int32_t, int32_t digits, int32_t, char16_t *out, size_t cap,
               size_t *outlen) {
  if (digits < 1) digits = 1;
  if (digits > 17) digits = 17;
  char text[64];
  int n = std::snprintf(text, sizeof text, "%.*g", digits, value);
  if (n < 0) return QV_E_FAILED;
  return put(text, static_cast<size_t>(n), out, cap, outlen);
}

// Parsing stops at the first non-digit without an error, so a caller that needs the whole text
// consumed must compare *used with len: " -12x" gives -12 with *used = 4. On failure neither
// output is written.
qv_rc_t tonumber(const char16_t *text, size_t len, int64_t *value, size_t *used) {
  size_t i = 0;
  while (i < len && text[i] == u' ') ++i;
  bool neg = false;
  if (i < len && (text[i] == u'-' || text[i] == u'+')) neg = text[i++] == u'-';
  size_t start = i;
  uint64_t v = 0;
  // The negative range reaches one further, so -9223372036854775808 is accepted.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < len && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - u'0');
    // Tested before multiplying, so v never wraps. At v = 922337203685477580 a further 8 passes
    // for a negative number (limit 2^63) but is refused for a positive one.
    if (v > (limit - d) / 10) return QV_E_INVALID;
    v = v * 10 + d;
  }
  if (i == start) return QV_E_INVALID;
  *value = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  if (used != nullptr) *used = i;
  return 0;
}

qv_rc_t tocodepage(const char16_t *text, size_t len, char **out, size_t *outlen) {
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= len || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return QV_E_UNMAPPABLE;
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; ++i consumes the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return QV_E_UNMAPPABLE;
    }
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // The block comes from malloc and passes to the caller. *outlen excludes the terminating zero,
  // and counts zeros inside the text.
  auto *b = static_cast<char *>(std::malloc(s.size() + 1));
  if (b == nullptr) return QV_E_NOMEM;
  std::memcpy(b, s.c_str(), s.size() + 1);
  *out = b;
  if (outlen != nullptr) *outlen = s.size();
  return 0;
}

// The type behind out depends on which: int64_t for QVLOC_TONUMBER, char * for QVLOC_TOCODEPAGE.
// Likewise outlen receives units read or bytes produced.
qv_rc_t convert(qv_locale_t *, int32_t which, const char16_t *text, size_t len, void *out, size_t *outlen) {
  if (out == nullptr || (text == nullptr && len > 0)) return QV_E_INVALID;
  if (which == QVLOC_TONUMBER) return tonumber(text, len, static_cast<int64_t *>(out), outlen);
  if (which == QVLOC_TOCODEPAGE) return tocodepage(text, len, static_cast<char **>(out), outlen);
  return QV_E_INVALID;
}

const qv_locale_ops kLocaleOps = {fmtint, fmtdbl, convert};
qv_locale_t g_enus = {&kLocaleOps, u"en_US"};

}  // namespace

// Hands out the one static object, so callers share it and must not free it. The name must match
// exactly, case included.
qv_rc_t qvnlslocale(qv_ext_t *, const char16_t *name, size_t len, qv_locale_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  if (name == nullptr || len != 5 || std::memcmp(name, u"en_US", 5 * sizeof(char16_t)) != 0) return QV_E_NOTFOUND;
  *out = &g_enus;
  return 0;
}
