// Numeric representation translation between the host double and its stored and exchanged forms: shortened
// doubles, the base-16 floating form (ASCII or EBCDIC missing marks) and the external byte form.
#include "danumcvt.h"

#include <bit>
#include <cstring>

#include "hsutil.h"

namespace {

// ---- missing values -------------------------------------------------------------------------------------
// A missing value is a double whose top 16 bits are all ones; the byte below them (bits 40..47) is its kind:
// 0xD1 ".", 0xD2 "_", 0xBE - k for the letter "A" + k. The rest of the bits are zero. Here a missing value is
// handled by its index in the mark list " _.ABCDEFGHIJKLMNOPQRSTUVWXYZ": 1 "_", 2 ".", 3..28 "A".."Z".
constexpr int kMarkUnderscore = 1;
constexpr int kMarkDot = 2;
constexpr int kMarkA = 3;
constexpr int kMarkZ = 28;

constexpr uint64_t kMissingTop = 0xFFFF000000000000ULL;

inline bool is_missing(uint64_t bits) { return (bits & kMissingTop) == kMissingTop; }

// Host kind byte of a mark index (indexes outside the list count as "."): the complement of its character.
inline unsigned kind_of_mark(int mark) {
  if (mark == kMarkUnderscore) return 0xD2;
  if (mark >= kMarkA && mark <= kMarkZ) return 0xBE - (mark - kMarkA);
  return 0xD1;
}

// Mark index of a mark character as the host names it: "-" or "_" the special mark, letters of either case
// their letter, any other character ".".
inline int mark_of_letter(unsigned c) {
  if (c == '-' || c == '_') return kMarkUnderscore;
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  if (c >= 'A' && c <= 'Z') return kMarkA + static_cast<int>(c - 'A');
  return kMarkDot;
}

// Mark index of a missing value's kind byte. Any kind byte outside the list counts as "." (stricter than the
// host's class rule, which reads the kind 0xC0 as "_").
inline int mark_of_missing(uint64_t bits) {
  unsigned kind = static_cast<unsigned>(bits >> 40) & 0xFF;
  if (kind == 0xD2) return kMarkUnderscore;
  if (kind <= 0xBE && kind >= 0xBE - (kMarkZ - kMarkA)) return kMarkA + static_cast<int>(0xBE - kind);
  return kMarkDot;
}

// The host's missing double of a mark index.
inline double missing_of_mark(int mark) {
  if (mark == kMarkUnderscore) return hsmissval('_');
  if (mark >= kMarkA && mark <= kMarkZ) return hsmissval(static_cast<char>('A' + (mark - kMarkA)));
  return hsmissval('.');
}

// The mark characters of the ASCII hexadecimal form: "_", "." and "A".."Z" themselves.
inline unsigned ascii_of_mark(int mark) {
  if (mark == kMarkUnderscore) return '_';
  if (mark >= kMarkA && mark <= kMarkZ) return 'A' + (mark - kMarkA);
  return '.';
}

inline int mark_of_ascii(unsigned c) {
  if (c == '_') return kMarkUnderscore;
  if (c == '.') return kMarkDot;
  if (c >= 'A' && c <= 'Z') return kMarkA + static_cast<int>(c - 'A');
  return 0;
}

// The EBCDIC mark characters: 0x6D "_", 0x80 ".", letters in three runs 0xC1..0xC9, 0xD1..0xD9, 0xE2..0xE9.
inline unsigned ebcdic_of_mark(int mark) {
  if (mark == kMarkUnderscore) return 0x6D;
  if (mark >= kMarkA && mark <= kMarkZ) {
    int k = mark - kMarkA;
    if (k < 9) return 0xC1 + k;
    if (k < 18) return 0xD1 + (k - 9);
    return 0xE2 + (k - 18);
  }
  return 0x80;
}

inline int mark_of_ebcdic(unsigned c) {
  if (c == 0x6D) return kMarkUnderscore;
  if (c == 0x80) return kMarkDot;
  if (c >= 0xC1 && c <= 0xC9) return kMarkA + static_cast<int>(c - 0xC1);
  if (c >= 0xD1 && c <= 0xD9) return kMarkA + 9 + static_cast<int>(c - 0xD1);
  if (c >= 0xE2 && c <= 0xE9) return kMarkA + 18 + static_cast<int>(c - 0xE2);
  return 0;
}

// ---- byte helpers ---------------------------------------------------------------------------------------
// Field lengths beyond the 8 bytes of a double are never read or written past those 8 bytes.
inline int clamp_len(int n) { return n < 0 ? 0 : (n > 8 ? 8 : n); }

inline uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// Writes the n most significant bytes of v big-endian.
inline void put_be(uint64_t v, unsigned char *out, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
}

// Reads n bytes big-endian as the most significant bytes of a 64-bit value; the rest are zero.
inline uint64_t get_be(const unsigned char *in, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(in[i]) << (56 - 8 * i);
  return v;
}

// ---- the hexadecimal form -------------------------------------------------------------------------------
// 8 bytes big-endian: bit 63 sign, bits 56..62 the exponent e (power of 16, biased by 64), bits 0..55 the
// fraction f; value = +-0.f * 16^(e - 64).
constexpr uint64_t kHexSign = 0x8000000000000000ULL;
constexpr uint64_t kHexFraction = 0x00FFFFFFFFFFFFFFULL;
constexpr uint64_t kHexLargest = 0x7FFFFFFFFFFFFFFFULL;   // exponent 127, fraction all ones
constexpr uint64_t kHexSmallest = 0x0010000000000000ULL;  // exponent 0, fraction 0x10000000000000

// Double to the hexadecimal form; `mark_char` maps a missing value's mark index to its character.
hs_rc_t to_hex(double value, unsigned char *out, int n, unsigned (*mark_char)(int)) {
  n = clamp_len(n);
  uint64_t bits = bits_of(value);
  uint64_t hex;
  hs_rc_t rc = 0;
  if (is_missing(bits)) {
    hex = static_cast<uint64_t>(mark_char(mark_of_missing(bits))) << 56;
  } else if ((bits & ~kHexSign) == 0) {
    hex = 0;
  } else {
    uint64_t sign = bits & kHexSign;
    int g = static_cast<int>((bits >> 52) & 0x7FF);
    if (g > 1274) {  // too large (infinities and non-missing NaNs included)
      hex = sign | kHexLargest;
      rc = QVZ_RC_RANGE;
    } else if (g < 763) {  // too small (subnormals included)
      hex = sign | kHexSmallest;
      rc = QVZ_RC_RANGE;
    } else {
      // The power of two g - 1023 becomes a power of 16: shift the 53-bit fraction (with its leading 1) left
      // by (g - 1023) mod 4; the rest of the power goes into the exponent.
      int p = g - 1023;
      uint64_t m = (bits & 0x000FFFFFFFFFFFFFULL) | 0x0010000000000000ULL;
      m <<= (p & 3);
      uint64_t e = static_cast<uint64_t>((p >> 2) + 65);
      hex = sign | (e << 56) | m;
    }
  }
  put_be(hex, out, n);
  return rc;
}

// Hexadecimal form to double, once missing marks and zero fractions are settled: normalises a fraction whose
// first digit is 0, then places the leading 1 as the implicit bit of the double.
double hex_to_double(uint64_t hex) {
  uint64_t f = hex & kHexFraction;
  int e = static_cast<int>((hex >> 56) & 0x7F);
  while ((f & 0x00F0000000000000ULL) == 0) {
    f <<= 4;
    --e;
  }
  // The leading 1 of the first digit is at bit 52 + shift; shifting right by that puts it at bit 52.
  int shift = 3;
  while ((f & (1ULL << (52 + shift))) == 0) --shift;
  f >>= shift;
  uint64_t g = static_cast<uint64_t>(4 * e + shift + 763);
  uint64_t bits = (hex & kHexSign) | (g << 52) | (f & 0x000FFFFFFFFFFFFFULL);
  return std::bit_cast<double>(bits);
}

}  // namespace

extern "C" {

int qvzrftrc(const char *bytes, int n, double *out) {
  n = clamp_len(n);
  unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Host order is little-endian: the most significant bytes are the last ones.
  std::memcpy(b + (8 - n), bytes, n);
  std::memcpy(out, b, 8);
  return 0;
}

int qvzcftrc(double value, char *out, int n) {
  n = clamp_len(n);
  unsigned char b[8];
  std::memcpy(b, &value, 8);
  std::memcpy(out, b + (8 - n), n);
  return 0;
}

hs_rc_t qvzctdbl(double value, unsigned char *out, int n) { return to_hex(value, out, n, ascii_of_mark); }

hs_rc_t qvzcidbl(double value, unsigned char *out, int n) { return to_hex(value, out, n, ebcdic_of_mark); }

hs_rc_t qvzcedbl(double value, unsigned char *out, int n, int flags) {
  n = clamp_len(n);
  uint64_t bits = bits_of(value);
  uint64_t v = bits;
  if (is_missing(bits)) {
    int mark = mark_of_missing(bits);
    unsigned code = (flags & QVZ_EXT_HOSTMARK) ? kind_of_mark(mark) : static_cast<unsigned>(-mark) & 0xFF;
    v = kMissingTop | (static_cast<uint64_t>(code) << 40);
  }
  if (flags & QVZ_EXT_LITTLE) {
    for (int i = 0; i < n; ++i) out[n - 1 - i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  } else {
    put_be(v, out, n);
  }
  return 0;
}

double qvzrtdbl(const unsigned char *bytes, int n) {
  n = clamp_len(n);
  uint64_t hex = get_be(bytes, n);
  if ((hex & kHexFraction) == 0) {
    int mark = mark_of_ascii(static_cast<unsigned>(hex >> 56));
    if (mark != 0) return missing_of_mark(mark);
    // A zero fraction is zero whatever the exponent and the sign.
    return 0.0;
  }
  return hex_to_double(hex);
}

double qvzridbl(const unsigned char *bytes, int n) {
  n = clamp_len(n);
  uint64_t hex = get_be(bytes, n);
  if ((hex & kHexFraction) == 0) {
    int mark = mark_of_ebcdic(static_cast<unsigned>(hex >> 56));
    if (mark != 0) return missing_of_mark(mark);
    return 0.0;
  }
  // Fractions whose first digit is 0 are normalised here as in the ASCII reader.
  return hex_to_double(hex);
}

double qvzredbl(const unsigned char *bytes, int n, int flags) {
  n = clamp_len(n);
  if (n == 0) return 0.0;
  uint64_t v = 0;
  if (flags & QVZ_EXT_LITTLE) {
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(bytes[n - 1 - i]) << (56 - 8 * i);
  } else {
    v = get_be(bytes, n);
  }
  if (n >= 2 && is_missing(v)) {
    unsigned code = static_cast<unsigned>(v >> 40) & 0xFF;
    // With host marks the code byte is the complement of the mark character.
    if (flags & QVZ_EXT_HOSTMARK) return missing_of_mark(mark_of_letter(~code & 0xFF));
    int mark = static_cast<int>((0x100 - code) & 0xFF);
    return missing_of_mark(mark);  // indexes outside the list give "."
  }
  return std::bit_cast<double>(v);
}

}  // extern "C"
