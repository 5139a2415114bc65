// Character formats and informats: plain and left-aligned copies, bits, hexadecimal and octal digits,
// quoting, packed hexadecimal, EBCDIC from card columns and the dotted-name check. Work areas are fixed
// buffers on the stack; inputs beyond their limits are not read.
#include "wzchar.h"

#include <cstdio>
#include <cstring>

#include "wznum.h"
#include "zbtext.h"
#include "znum.h"

namespace {

// Converts character fields between plain, bit, hexadecimal, octal, quoted, packed and card-column
// forms, from len input bytes to an output field of w bytes. The routines share no state and can
// be called in any order. Some build their result in a stack buffer, whose size sets how much
// input is read, and hand it to copy_pad, which cuts or blank-pads it to w; others write straight
// into out and blank the tail with fill. A null input counts as empty. A nonzero return reports
// refused input or a quoted text that does not fit.
void fill(char *out, int32_t n, char c) {
  if (n > 0) std::memset(out, c, static_cast<size_t>(n));
}

// Copies min(n, w) bytes and blanks the rest of the w positions.
void copy_pad(const char *src, int32_t n, int32_t w, char *out) {
  if (w <= 0) return;
  // A negative length counts as empty, so src may be null whenever n is 0 or less.
  if (n < 0) n = 0;
  int32_t m = n < w ? n : w;
  if (m > 0) std::memmove(out, src, static_cast<size_t>(m));
  fill(out + m, w - m, ' ');
}

// The result is 0 to 15 for a digit in either letter case and -1 otherwise; wzcihex tests for the
// negative value to refuse input.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int32_t wzcchar(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  copy_pad(in, in ? len : 0, w, out);
  return 0;
}

int32_t wzcleft(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  if (in == nullptr) len = 0;
  int32_t a = 0;
  while (a < len && in[a] == ' ') a++;
  // The right end b serves only the test for a lone "."; the copy below runs to len, so trailing
  // blanks are carried over as text.
  int32_t b = len;
  while (b > a && in[b - 1] == ' ') b--;
  // All blank, or a lone "." (the character missing value): blanks.
  if (a == len || (b - a == 1 && in[a] == '.')) {
    fill(out, w, ' ');
    return 0;
  }
  copy_pad(in + a, len - a, w, out);
  return 0;
}

int32_t wzcbits(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  char text[200];
  // 25 bytes of 8 digits fill the 200 positions of text exactly.
  int32_t n = in ? (len < 25 ? len : 25) : 0;
  // The highest bit comes first: 0x41 becomes 01000001, and w = 4 keeps 0100.
  for (int32_t i = 0; i < n; i++)
    for (int b = 0; b < 8; b++) text[8 * i + b] = (static_cast<unsigned char>(in[i]) >> (7 - b)) & 1 ? '1' : '0';
  copy_pad(text, n > 0 ? 8 * n : 0, w, out);
  return 0;
}

int32_t wzchex(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  wzhexfmt(in, in ? len : 0, w, 1, out);
  return 0;
}

int32_t wzcoctal(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  if (w <= 0) return 0;
  char text[201];
  int32_t n = in ? len : 0;
  if (n > 67) n = 67;
  // The extra byte covers a last group that w cuts: w = 4 reads 2 bytes, makes 6 digits and keeps
  // 4 of them.
  if (n > w / 3 + 1) n = w / 3 + 1;
  if (n < 0) n = 0;
  for (int32_t i = 0; i < n; i++) {
    unsigned b = static_cast<unsigned char>(in[i]);
    text[3 * i] = static_cast<char>('0' + (b >> 6));
    text[3 * i + 1] = static_cast<char>('0' + ((b >> 3) & 7));
    text[3 * i + 2] = static_cast<char>('0' + (b & 7));
  }
  copy_pad(text, 3 * n, w, out);
  return 0;
}

int32_t wzcquote(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  if (w <= 0) return 0;
  int32_t n = in ? zlentrim(in, len < 0 ? 0 : len) : 0;
  int32_t p = 0;
  out[p++] = '"';
  for (int32_t i = 0; i < n; i++) {
    // A quote inside the text is doubled and must fit as a pair, so ab"c needs w = 7: five
    // characters for the doubled text and two for the enclosing quotes.
    int32_t need = in[i] == '"' ? 2 : 1;
    if (p + need > w) {
      fill(out, w, ' ');
      return 1;
    }
    out[p++] = in[i];
    if (need == 2) out[p++] = '"';
  }
  // One position must be left for the closing quote; a text that does not fit gives a blank field
  // and 1, not a cut literal.
  if (p >= w) {
    fill(out, w, ' ');
    return 1;
  }
  out[p++] = '"';
  fill(out + p, w - p, ' ');
  return 0;
}

int32_t wzcibits(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  char text[200];
  int32_t n = in ? (len < 200 ? len : 200) : 0;
  if (n < 0) n = 0;
  int32_t a = 0;
  while (a < n && in[a] == ' ') a++;
  int32_t b = n;
  while (b > a && in[b - 1] == ' ') b--;
  // Left-justified in 200 positions; everything after the non-blank part reads as "0".
  int32_t m = b - a;
  if (m > 0) std::memcpy(text, in + a, static_cast<size_t>(m));
  fill(text + m, 200 - m, '0');
  unsigned char bytes[25];
  for (int i = 0; i < 25; i++) {
    unsigned v = 0;
    for (int k = 0; k < 8; k++) {
      char c = text[8 * i + k];
      // Anything else, an embedded blank included, refuses the input before out is touched, even
      // when the bad character lies beyond the bytes that w would show. Input "1" is padded to
      // 10000000 and gives 0x80 in the first byte.
      if (c != '0' && c != '1') return 1;
      v = v << 1 | static_cast<unsigned>(c - '0');
    }
    bytes[i] = static_cast<unsigned char>(v);
  }
  copy_pad(reinterpret_cast<const char *>(bytes), 25, w, out);
  return 0;
}

int32_t wzcihex(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  if (in == nullptr || len < 0) len = 0;
  int32_t a = 0;
  while (a < len && in[a] == ' ') a++;
  int32_t b = len;
  while (b > a && in[b - 1] == ' ') b--;
  if (a == b) {
    fill(out, w, ' ');
    return 0;
  }
  if (b - a > 200) {
    std::printf("Zodavo Host (vzhxtoc):  wkstr too small.  Need %d\n", b - a);
    std::fflush(stdout);
    fill(out, w, ' ');
    return 0;
  }
  int32_t n = b - a;
  if (w < 0) w = 0;
  // Digits that would not fit in w bytes are dropped before the check below, so they cannot cause
  // WZ_BADHEX.
  if (n > 2 * w) n = 2 * w;
  // All digits are checked before the first write; out stays as it was on WZ_BADHEX, and the
  // second pass needs no test of its own.
  for (int32_t i = 0; i < n; i++)
    if (hexval(in[a + i]) < 0) return WZ_BADHEX;
  fill(out, w, ' ');
  for (int32_t i = 0; i < n; i += 2) {
    int hi = hexval(in[a + i]);
    // An odd last digit is the high half of its byte: 414 gives 0x41 0x40.
    int lo = i + 1 < n ? hexval(in[a + i + 1]) : 0;
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  return 0;
}

int32_t wzcioctal(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  fill(out, w, ' ');
  int32_t n = in ? (len < 201 ? len : 201) : 0;
  if (n < 0) n = 0;
  int32_t a = 0;
  while (a < n && in[a] == ' ') a++;
  int32_t b = n;
  while (b > a && in[b - 1] == ' ') b--;
  char dig[204];
  int32_t m = b - a;
  for (int32_t i = 0; i < m; i++) {
    char c = in[a + i];
    if (c < '0' || c > '7') return 1;
    dig[i] = c;
  }
  while (m % 3 != 0) dig[m++] = '0';
  // Short input was filled with zeros on the right to a full group, so "1" reads as 100 and gives
  // 64.
  int32_t groups = m / 3;
  if (groups > w) groups = w;
  for (int32_t g = 0; g < groups; g++) {
    int v = (dig[3 * g] - '0') * 64 + (dig[3 * g + 1] - '0') * 8 + (dig[3 * g + 2] - '0');
    // Three octal digits reach 511 but a byte ends at 255, so 400 is refused; bytes of earlier
    // groups are then already in out.
    if (v > 255) return 1;
    out[g] = static_cast<char>(v);
  }
  return 0;
}

int32_t wzciphex(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  static const char hex[] = "0123456789ABCDEF";
  char text[200];
  int32_t n = in ? (len < 100 ? len : 100) : 0;
  if (n < 0) n = 0;
  for (int32_t i = 0; i < n; i++) {
    unsigned b = static_cast<unsigned char>(in[i]);
    text[2 * i] = hex[b >> 4];
    text[2 * i + 1] = hex[b & 0xF];
  }
  // The low half of the last byte is left out: 0x12 0x3C gives 123.
  copy_pad(text, n > 0 ? 2 * n - 1 : 0, w, out);
  return 0;
}

int32_t wzciquote(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  if (in == nullptr || len <= 0 || (in[0] != '\'' && in[0] != '"')) {
    copy_pad(in, in ? len : 0, w, out);
    return 0;
  }
  // The opening character decides which quote closes the text; the other kind is copied as an
  // ordinary character.
  const char q = in[0];
  int32_t p = 0;
  for (int32_t i = 1; i < len && p < w; i++) {
    if (in[i] == q) {
      // A doubled quote stands for one, so 'it''s' gives it's. A single one ends the text and the
      // rest is ignored; without a closing quote the text runs to the end of the input.
      if (i + 1 < len && in[i + 1] == q) {
        out[p++] = q;
        i++;
        continue;
      }
      break;
    }
    out[p++] = in[i];
  }
  fill(out + p, w - p, ' ');
  return 0;
}

unsigned char wzcbebcdic(int32_t index) {
  // Per zone (rows 12, 11, 0 as the bits 4, 2, 1): the byte of no digit punch, the base of digits 1 to 9,
  // the byte of 8-1, the base of 8-2 .. 8-7, of 9-1 .. 9-7, the byte of 9-8, of 9-8-1, the base of
  // 9-8-2 .. 9-8-7 (the standard card code of the 256 EBCDIC bytes).
  struct Zone {
    unsigned char none, digit, e81, e8, e9, e98, e981, e98x;
  };
  static const Zone zones[8] = {
      {0x40, 0xF0, 0x79, 0x78, 0x30, 0x38, 0x39, 0x38},  // no zone
      {0xF0, 0xE0, 0x69, 0x68, 0x20, 0x28, 0x29, 0x28},  // 0
      {0x60, 0xD0, 0x59, 0x58, 0x10, 0x18, 0x19, 0x18},  // 11
      {0xD0, 0xA0, 0xA0, 0xA8, 0x60, 0x68, 0x20, 0xE8},  // 11-0
      {0x50, 0xC0, 0x49, 0x48, 0x00, 0x08, 0x09, 0x08},  // 12
      {0xC0, 0x80, 0x80, 0x88, 0x40, 0x48, 0x00, 0xC8},  // 12-0
      {0x6A, 0x90, 0x90, 0x98, 0x50, 0x58, 0x10, 0xD8},  // 12-11
      {0x70, 0xB0, 0xB0, 0xB8, 0x70, 0x78, 0x30, 0xF8},  // 12-11-0
  };
  // The mask keeps zone within 0 to 7, the bounds of the table.
  index &= 0xFF;
  int zone = index >> 5, r8 = (index >> 4) & 1, r9 = (index >> 3) & 1, d = index & 7;
  const Zone &z = zones[zone];
  if (!r8 && !r9) {
    if (d == 0) return z.none;
    // 0-1 and 11-0-9-1 swap the values the bases would give them: 0xE0 + 1 is 0xE1, and 0x60 + 1
    // is 0x61.
    if (zone == 1 && d == 1) return 0x61;  // 0-1
    // Row 12 with row 1 is index 129: zone 4, d = 1, and 0xC0 + 1 gives 0xC1.
    return static_cast<unsigned char>(z.digit + d);
  }
  if (r8 && !r9) {
    if (d == 0) return static_cast<unsigned char>(z.digit + 8);
    if (d == 1) return z.e81;
    // The base would give 0x6A, which belongs to 12-11 without a digit.
    if (zone == 1 && d == 2) return 0xE0;  // 0-8-2
    return static_cast<unsigned char>(z.e8 + d);
  }
  if (!r8 && r9) {
    if (d == 0) return static_cast<unsigned char>(z.digit + 9);
    if (zone == 3 && d == 1) return 0xE1;  // 11-0-9-1
    return static_cast<unsigned char>(z.e9 + d);
  }
  if (d == 0) return z.e98;
  if (d == 1) return z.e981;
  return static_cast<unsigned char>(z.e98x + d);
}

int32_t wzcicb(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  if (in == nullptr || len < 0) len = 0;
  int32_t p = 0;
  // Two input bytes hold one card column, six rows in the low bits of each; the two high bits are
  // ignored.
  for (int32_t i = 0; i < len && p < w; i += 2) {
    unsigned first = static_cast<unsigned char>(in[i]);
    unsigned second = i + 1 < len ? static_cast<unsigned char>(in[i + 1]) : 0;  // a half column
    // Rows 1 to 7: rows 1, 2, 3 in the first byte, 4 to 7 in the second.
    int digit = 0, count = 0;
    static const unsigned fm[3] = {0x04, 0x02, 0x01}, sm[4] = {0x20, 0x10, 0x08, 0x04};
    for (int r = 0; r < 3; r++)
      if (first & fm[r]) digit = r + 1, count++;
    for (int r = 0; r < 4; r++)
      if (second & sm[r]) digit = r + 4, count++;
    // The index has room for a single row among 1 to 7, so a column with two of them is refused.
    if (count > 1) return 1;
    // The first byte supplies rows 12, 11 and 0, the second rows 8 and 9. Bytes 0x24 0x00 punch
    // rows 12 and 1, giving 128 + 1 = 129.
    int index = ((first & 0x20) ? 128 : 0) + ((first & 0x10) ? 64 : 0) + ((first & 0x08) ? 32 : 0) +
                ((second & 0x02) ? 16 : 0) + ((second & 0x01) ? 8 : 0) + digit;
    out[p++] = static_cast<char>(wzcbebcdic(index));
  }
  // The padding is the byte that an unpunched column gives, not the ASCII blank.
  fill(out + p, w - p, static_cast<char>(0x40));
  return 0;
}

int32_t wzciname(const char *in, int32_t len, int32_t w, int32_t, char *out) {
  int32_t count = 0;
  // A refused name returns before out is written.
  if (zchkname(in ? in : "", in ? len : 0, &count, -4, nullptr) != 0) return 1;
  copy_pad(in, in ? len : 0, w, out);
  return 0;
}
