// Small helpers beside the kernel shims (see qvutil.h).
#include "qvutil.h"

#include "hsranuni.h"

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr int month(const char *d) {
  const char *m = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int i = 0; i < 12; i++) {
    if (d[0] == m[3 * i] && d[1] == m[3 * i + 1] && d[2] == m[3 * i + 2]) return i;
  }
  return 0;
}

constexpr int digit(char c) { return c == ' ' ? 0 : c - '0'; }

constexpr int64_t days_from_civil(int64_t y, int m, int d) {  // m 1..12
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The compile time of this file, taken as the build time.
constexpr int64_t buildtime() {
  const char *d = __DATE__;  // "Mmm dd yyyy"
  const char *t = __TIME__;  // "hh:mm:ss"
  int64_t y = digit(d[7]) * 1000 + digit(d[8]) * 100 + digit(d[9]) * 10 + digit(d[10]);
  int day = digit(d[4]) * 10 + digit(d[5]);
  int64_t days = days_from_civil(y, month(d) + 1, day);
  return days * 86400 + (digit(t[0]) * 10 + digit(t[1])) * 3600 + (digit(t[3]) * 10 + digit(t[4])) * 60 +
         digit(t[6]) * 10 + digit(t[7]);
}

}  // namespace

int qvvercn1(modver_t *record) {
  // The texts of the build stamp are this build's own; readers rely on the build time and the two fields.
  static const char kHotfix[] = "ZOR_VERSION_HOTFIX_NUMBER=                                       ";
  static const char kImage[] = "VORNALIS_CLIENT                                                  ";
  static_assert(sizeof kHotfix == 66 && sizeof kImage == 66, "the two fields are 65 characters");
  static const char *const kTexts[16] = {"V.05.02M3P120318", "/build/vorn", "", nullptr, "vornclient", "vQk2",
                                         "vrnclient", "p7Zw", "", "version", "::", "", kHotfix, "m3Xa",
                                         kImage, "X64_LINUX"};
  static const modver_t ver = [] {
    modver_t v{};
    for (int i = 0; i < 16; i++) v.words[i] = reinterpret_cast<uint64_t>(kTexts[i]);
    v.words[3] = static_cast<uint64_t>(buildtime());
    return v;
  }();
  for (int i = 25; i >= 0; i--) record->words[i] = ver.words[i];
  return 0;
}

size_t qvstrlen(const char *text) { return text == nullptr ? 0 : std::strlen(text); }

size_t qvwcslen(const char16_t *text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != 0) n++;
  return n;
}

bool qvallchr(int ch, const void *buffer, size_t length) {
  auto *p = static_cast<const unsigned char *>(buffer);
  for (size_t i = 0; i < length; i++) {
    if (p[i] != static_cast<unsigned char>(ch)) return false;
  }
  return true;
}

int qvwcsncmp(const char16_t *a, const char16_t *b, size_t count) {
  for (size_t i = 0; i < count; i++) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    if (a[i] == 0) return 0;
  }
  return 0;
}

long qvwcsidx(const char16_t *text, size_t count, char16_t ch) {
  if (text == nullptr) return -1;
  for (size_t i = 0; i < count; i++) {
    if (text[i] == ch) return static_cast<long>(i);
  }
  return -1;
}

double qvexp(double x) {
  // A NaN passes every limit below: it comes back as it is, never reaching the scaling's integer exponent.
  if (std::isnan(x)) return x;
  if (x > 709.78271289339) {
    std::feraiseexcept(FE_OVERFLOW);
    return std::numeric_limits<double>::infinity();
  }
  if (x < -708.3964185) return 0.0;
  if (std::fabs(x) < 2.710505e-20) return 1.0;
  // Reduce by the nearest multiple of ln 2: e^x = 2^k * e^r with |r| <= ln2/2, e^r from its series. ln 2 is
  // split in a high part with trailing zero bits (k * hi is exact) and the rest, so r keeps its accuracy.
  const double ln2 = 0.6931471805599453094;
  const double ln2hi = 6.93147180369123816490e-01, ln2lo = 1.90821492927058770002e-10;
  double k = std::nearbyint(x / ln2);
  double r = (x - k * ln2hi) - k * ln2lo;
  double term = 1.0, sum = 1.0;
  for (int i = 1; i < 24; i++) {
    term *= r / i;
    sum += term;
  }
  return std::ldexp(sum, static_cast<int>(k));
}

double qvranuni(int32_t *seed) {
  const uint64_t m = 2147483647u;
  uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(*seed)) * static_cast<uint64_t>((HS_RANUNI_MHI << 16) | HS_RANUNI_MLO);
  uint64_t v = (p & m) + (p >> 31);
  if (v >= m) v -= m;
  *seed = static_cast<int32_t>(v);
  return static_cast<double>(v) / 2147483647.0;
}
