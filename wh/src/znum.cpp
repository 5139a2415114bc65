// Numeric helpers shared by the functions, formats and kernels: missing values and the ordering of values,
// powers with a status, log(1 + x) and exp(x) - 1 near zero, powers of ten, selection of the k-th smallest
// value, byte helpers, the check of dotted names and the operating-system user name of the host layer.
#include "znum.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "zfield.h"
#include "hsglobal.h"
#include "hsmem.h"
#include "hsutil.h"
#include "qvutil.h"
#include "zbtext.h"

namespace {

// The ordinary missing value, 0xFFFFD10000000000.
double missing() {
  uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

inline double load_double(const void *p) {
  // The address may be any byte offset into a record, so the value is copied instead of read
  // through a double pointer, which would need alignment.
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// Doubles with missing values first, ordered among themselves by their class.
inline int32_t cmp_doubles(double a, double b) {
  // Missing values are NaNs, for which < and > are both false; without the class test first they
  // would compare equal to every number and spoil the ordering.
  int ca = hsmisstyp(a), cb = hsmisstyp(b);
  if (ca != 0) {
    if (cb == 0) return -1;
    return ca < cb ? -1 : ca > cb ? 1 : 0;
  }
  if (cb != 0) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int32_t zismiss(double x) { return hsismiss(x) ? 1 : 0; }

// A NaN differs from its own floor and gives 0, while an infinity gives 1.
int32_t zisint(double x) { return x == std::floor(x) ? 1 : 0; }

int32_t zvalcmp(const void *a, const void *b, int32_t length, int32_t offset) {
  // The length also selects the type: negative means doubles, zero means 32-bit integers, and a
  // positive length means that many bytes compared as unsigned. The offset applies to both sides.
  const auto *pa = static_cast<const unsigned char *>(a) + offset;
  const auto *pb = static_cast<const unsigned char *>(b) + offset;
  if (length < 0) return cmp_doubles(load_double(pa), load_double(pb));
  if (length == 0) {
    int32_t ia, ib;
    std::memcpy(&ia, pa, 4);
    std::memcpy(&ib, pb, 4);
    return ia < ib ? -1 : ia > ib ? 1 : 0;
  }
  int r = std::memcmp(pa, pb, static_cast<size_t>(length));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

double zpow(double x, double y, int32_t *status) {
  *status = 0;
  // A zero base is settled before the test for y == 0, so 0 to the power 0 takes the ZPOW_ZERONEG
  // path too.
  if (x == 0) {
    if (y > 0) return 0;
    *status = ZPOW_ZERONEG;
    return missing();
  }
  if (y == 1) return x;
  if (y == 0) return 1;
  bool negative = false;
  if (x < 0) {
    // Written as a negated condition so that a NaN exponent is refused as well. Whole exponents
    // from 2147483647 up are refused with the same status.
    if (!(std::fabs(y) < 2147483647.0 && y == std::floor(y))) {
      *status = ZPOW_NEGFRAC;
      return missing();
    }
    negative = std::fmod(y, 2.0) != 0;
  }
  double ax = std::fabs(x);
  // Must precede the logarithm: with ln 1 = 0 any huge y would pass the size test below, and its
  // conversion to a 64-bit integer could overflow.
  if (ax == 1) return negative ? -1 : 1;
  if (std::fabs(y) >= 1.3407807929943e154) {
    if ((ax > 1) != (y > 0)) return 0;
    *status = ZPOW_OVERFLOW;
    return missing();
  }
  // Estimates the natural logarithm of the result, pushed slightly away from zero, so that
  // overflow is reported before anything is computed. Results too small become 0 with a zero
  // status.
  double f = 1.0000000000000007 * y * std::log(ax);
  if (f >= 709.782712893384) {
    *status = ZPOW_OVERFLOW;
    return missing();
  }
  if (f <= -708.3964185) return 0;
  double r;
  if (y == std::floor(y) && std::fabs(f) < 72.0873067782343) {
    // |y| stays well below 2^63 here: |y ln|x|| < 72 with |x| != 1.
    auto e = static_cast<uint64_t>(std::fabs(y));
    // Squares and multiplies along the bits of the exponent: 3 to the 5th takes r = 3, squares to
    // 9 and 81, then r = 243. The sign and a negative exponent are applied afterwards.
    double sq = ax;
    r = 1;
    while (e != 0) {
      if (e & 1) r *= sq;
      e >>= 1;
      if (e != 0) sq *= sq;
    }
    if (y < 0) r = 1 / r;
  } else {
    r = std::pow(ax, y);
  }
  return negative ? -r : r;
}

double zpow10(int32_t n) {
  static const double small[8] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000};
  // Widened before negation, since -2147483648 has no positive 32-bit counterpart. For -19 the
  // remainder 3 gives 1000, the quotient 2 adds 1e16, and the reciprocal of 1e19 is returned.
  // Beyond 308 the product becomes infinite, so -309 gives 0.
  int64_t m = n < 0 ? -static_cast<int64_t>(n) : n;
  double r = small[m % 8];
  int64_t q = m / 8;
  double sq = 1e8;
  while (q != 0) {
    if (q & 1) r *= sq;
    q >>= 1;
    if (q != 0) sq *= sq;
  }
  return n < 0 ? 1 / r : r;
}

double zlog1p(double x) {
  if (std::fabs(x) > 0.03125) return std::log(1 + x);
  // Near zero, 1 + x drops the low digits of x: for 1e-20 it is exactly 1 and the logarithm would
  // be 0, while this series returns 1e-20.
  double t = x / (1 + x / 2), t2 = t * t;
  return t + t * t2 * (0.08333333333333427 - 0.0023812878804825234 * t2) / (1 - 0.178575454351365 * t2);
}

double zexpm1(double x) {
  // Close to zero the subtraction would cancel the leading digits, so the power series up to x^6 /
  // 720 is used there.
  if (std::fabs(x) > 0.01) return qvexp(x) - 1;
  return x * (1 + x * (1.0 / 2 + x * (1.0 / 6 + x * (1.0 / 24 + x * (1.0 / 120 + x * (1.0 / 720))))));
}

double zlogmag(double x) {
  int e;
  double m = std::frexp(x, &e);
  double r = (e + 1 - 1 / m) * 0.6931471805599453;
  return x < 1 ? r - 0.06 : r;
}

double zfrexp(double x, int32_t *exponent) {
  int e = 0;
  double m = std::frexp(x, &e);
  *exponent = e;
  return m;
}

int32_t zordinal(const double *values, int32_t n, int32_t k) {
  // Also refuses every k when n is zero or negative, before any memory is requested.
  if (k < 1 || k > n) return -1;
  // Positions are 32-bit, so that any n selects correctly.
  auto *pos =
      static_cast<int32_t *>(xmalloc(XM_POOL_THREAD, sizeof(int32_t) * static_cast<size_t>(n), XM_SIZEHDR));
  if (pos == nullptr) return -2;
  // Only positions are moved, so the caller's values stay untouched and the result is a zero-based
  // index: for 30, 10, 20 and k = 2 it is 2. Among equal values it need not be the first.
  for (int32_t i = 0; i < n; i++) pos[i] = i;
  int32_t lo = 0, hi = n - 1;
  while (lo < hi) {
    std::swap(pos[lo], pos[(lo + hi) / 2]);
    double pivot = values[pos[lo]];
    int32_t i = lo;
    for (int32_t j = lo + 1; j <= hi; j++)
      if (cmp_doubles(values[pos[j]], pivot) < 0) std::swap(pos[++i], pos[j]);
    std::swap(pos[lo], pos[i]);
    // When the pivot lands on k - 1 both conditions hold, lo passes hi and the loop ends.
    if (i >= k - 1) hi = i - 1;
    if (k - 1 >= i) lo = i + 1;
  }
  int32_t r = pos[k - 1];
  xmfree(XM_POOL_THREAD, pos, -1);
  return r;
}

int32_t zcollate(unsigned char *buffer, int32_t start, int32_t end, int32_t length) {
  // An explicit end overrides the length. Start 250 with length 10 would end at 259, is cut to 255
  // and gives 6 bytes.
  if (end == -1) end = length == -1 ? 255 : start + length - 1;
  if (end > 255) end = 255;
  for (int32_t c = start; c <= end; c++) *buffer++ = static_cast<unsigned char>(c);
  return end - start + 1;
}

int32_t zquote(const char *text, int32_t length, char *out, int32_t size) {
  if (text == nullptr) length = 0;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  if (size < 1) return -(size + 1 + length);
  int32_t room = size - 1, w = 0;
  out[w++] = '"';
  for (int32_t i = 0; i < length; i++) {
    int32_t need = text[i] == '"' ? 2 : 1;
    // The negative result estimates the size needed, counting the remaining characters once each:
    // abcd with size 3 stops after ab and gives -6. Part of the output has been written by then.
    if (room < need) return -(size + 1 + (length - i));
    if (need == 2) out[w++] = '"';
    out[w++] = text[i];
    room -= need;
  }
  if (room < 1) return -(size + 1);
  out[w++] = '"';
  return w;
}

void ztranslt(char *text, int32_t length, const char *to, const char *from, int32_t count) {
  if (text == nullptr) return;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  // Each byte is looked up once, so replacements do not chain: from "ab" to "ba" turns abc into
  // bac.
  unsigned char map[256];
  for (int c = 0; c < 256; c++) map[c] = static_cast<unsigned char>(c);
  for (int32_t j = count - 1; j >= 0; j--)  // backwards, so that the first matching j wins
    map[static_cast<unsigned char>(from[j])] = static_cast<unsigned char>(to[j]);
  for (int32_t i = 0; i < length; i++) text[i] = static_cast<char>(map[static_cast<unsigned char>(text[i])]);
}

void zrepch(char *text, int32_t length, int newch, int oldch) {
  if (text == nullptr) return;
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  // Both are narrowed to char first; where char is signed, a code above 127 passed as int would
  // otherwise match nothing.
  auto o = static_cast<char>(oldch), c = static_cast<char>(newch);
  for (int32_t i = 0; i < length; i++)
    if (text[i] == o) text[i] = c;
}

int64_t zskipch(const char *text, int64_t length, int ch) {
  auto c = static_cast<char>(ch);
  for (int64_t i = 0; i < length; i++)
    if (text[i] != c) return i;
  return -1;
}

int32_t zchkpart(char *text, int32_t length) {
  int32_t len = 0, off = 0;
  // Edits the caller's bytes: the part is moved to the left and upper-cased, so the tests below
  // can start at byte 0 and look for capitals only.
  hpdejustify(text, length, 'L', &len, &off);
  if (len == 0) return 1;
  if (len > 8) return 2;
  zupcase(text, len);
  auto c = static_cast<unsigned char>(text[0]);
  if (!(static_cast<unsigned>(c - 'A') < 26u || c == '_')) return 3;
  for (int32_t i = 1; i < len; i++) {
    c = static_cast<unsigned char>(text[i]);
    if (!(static_cast<unsigned>(c - 'A') < 26u || static_cast<unsigned>(c - '0') < 10u || c == '_')) return 4;
  }
  return 0;
}

int32_t zchkname(const char *text, int32_t length, int32_t *count, int32_t n, char *const *fields) {
  constexpr int32_t WORK = 40;  // four parts of 8 and three points fit with room to spare
  // A negative n only checks the name, and fields is then not touched.
  bool output = n > 0;
  int32_t allowed = n < 0 ? -n : n;
  auto blank = [&](int32_t from, int32_t to) {
    if (output)
      for (int32_t i = from; i < to; i++) std::memset(fields[i], ' ', 8);
  };
  *count = 0;
  int32_t len = text == nullptr ? 0 : zlentrim(text, length);
  // A name that does not fit the work field can never be valid: refused before anything is copied.
  if (len > WORK) {
    blank(0, allowed);
    return 99;
  }
  if (len == 0) {
    blank(0, allowed);
    return 0;
  }
  char work[WORK];
  std::memset(work, ' ', WORK);
  // Parts are checked in this copy because zchkpart changes its text, while the caller's name is
  // constant.
  std::memcpy(work, text, static_cast<size_t>(len));
  int32_t parts = 1;
  // Every point starts a part, even an empty one, so A..B counts as three.
  for (int32_t i = 0; i < len; i++) parts += work[i] == '.';
  *count = parts;
  // 99 exceeds the part codes 1 to 4, so it survives the loop, which otherwise keeps the highest
  // code. Parts beyond the allowed number are not checked.
  int32_t rc = parts > allowed ? 99 : 0;
  int32_t handled = parts < allowed ? parts : allowed;
  // Leading fields left blank, by the number of parts allowed and given: the parts stand right-aligned in
  // the fixed pattern of one to four fields.
  int32_t lead = 0;
  if (allowed == 2 || allowed == 3) lead = handled == 1 ? 1 : 0;
  // With four fields, A.B fills fields 2 and 3 and leaves 0 and 1 blank.
  if (allowed == 4) lead = handled <= 2 ? 2 : 0;
  blank(0, lead);
  int32_t start = 0;
  for (int32_t p = 0; p < handled; p++) {
    int32_t end = start;
    while (end < len && work[end] != '.') end++;
    int32_t code = zchkpart(work + start, end - start);
    if (code > rc) rc = code;
    if (output && lead + p < allowed) {
      if (code == 0)
        zbcopy(work + start, zlentrim(work + start, end - start), fields[lead + p], 8);
      else
        std::memset(fields[lead + p], ' ', 8);
    }
    start = end + 1;
  }
  // Blanks what follows the last part: with three fields a single name goes to field 1, and field
  // 2 is cleared here.
  blank(lead + handled < allowed ? lead + handled : allowed, allowed);
  return rc;
}

void hsgetosuser(const char **out) {
  // The result points into the global block and is not a copy, so it is good only as long as that
  // block. No block and an empty name both give null.
  hs_global_t *g = hsglobal();
  *out = g != nullptr && g->osuser[0] != '\0' ? g->osuser : nullptr;
}
