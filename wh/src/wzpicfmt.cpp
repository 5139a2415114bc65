// Picture layout of user formats: the digits of a scaled whole number laid left to right into the digit
// selectors of a picture, literals shown once significance starts, fill characters before, an optional
// prefix of one or two characters before the first significant character.
#include "wzpicfmt.h"

#include <cmath>
#include <cstring>

#include "wznum.h"

void wzpicfmt(const double *value, int32_t w, char *out, const unsigned char *picture, int32_t round) {
  if (w <= 0) return;
  const char prefix1 = static_cast<char>(picture[1]), prefix2 = static_cast<char>(picture[2]);
  const char fill = static_cast<char>(picture[3]);
  int16_t length, digits;
  double mult;
  std::memcpy(&length, picture + 4, 2);
  std::memcpy(&digits, picture + 6, 2);
  std::memcpy(&mult, picture + 8, 8);
  const bool noedit = picture[16] != 0;
  const char *pic = reinterpret_cast<const char *>(picture + WZ_PIC_TEXT);
  const int32_t plen = length > 0 ? length : 0;
  if (digits > 16) digits = 16;

  std::memset(out, ' ', static_cast<size_t>(w));
  int32_t L;
  if (noedit || digits <= 0) {
    // The picture as it stands, right-aligned (its last w characters when longer).
    int32_t k = plen < w ? plen : w;
    std::memcpy(out + (w - k), pic + (plen - k), static_cast<size_t>(k));
    L = plen;
  } else {
    const double v = *value;
    if (wzismiss(v)) {
      wzfmn(value, w, 0, out);
      return;
    }
    double s = mult != 0 ? v * mult : v;
    double g = std::fabs(s) + 1e-7;
    double n = std::floor(g);
    if (round != 0 && g - n >= 0.5) n += 1;
    if (!(n <= 1e16)) {
      wzfmn(&g, w, 0, out);
      return;
    }
    // 16 digits with leading zeros; the last `digits` of them feed the selectors.
    char d16[16];
    auto iv = static_cast<uint64_t>(n);
    for (int i = 15; i >= 0; i--, iv /= 10) d16[i] = static_cast<char>('0' + iv % 10);
    int32_t next = 16 - digits;
    // The laid-out picture, written straight into its place in the window: index i of the picture is window
    // position off + i (negative positions fall off the left).
    const int32_t off = w - plen;
    bool sig = false;
    int32_t a = -1;  // picture index of the first significant character
    for (int32_t i = 0; i < plen; i++) {
      const char pc = pic[i];
      char c;
      if (pc >= '0' && pc <= '9') {
        const char dc = next < 16 ? d16[next++] : '0';
        if (!sig && (dc != '0' || pc != '0')) {
          sig = true;
          a = i;
        }
        c = sig ? dc : fill;
      } else {
        c = sig ? pc : fill;
      }
      if (off + i >= 0) out[off + i] = c;
    }
    // The visible length: first to last non-blank character of the window.
    int32_t first = 0, last = w - 1;
    while (first < w && out[first] == ' ') first++;
    while (last >= 0 && out[last] == ' ') last--;
    L = first <= last ? last - first + 1 : 0;
    if ((prefix1 != ' ' || prefix2 != ' ') && (sig || fill != ' ')) {
      int32_t p = off + (sig ? a : plen);
      auto put = [&](int32_t pos, char c) {
        if (pos < 0 || pos >= w) return;
        if (out[pos] == ' ') L++;
        out[pos] = c;
      };
      if (prefix2 != ' ') {
        put(p - 1, prefix2);
        if (prefix1 != ' ') put(p - 2, prefix1);
      } else {
        put(p - 1, prefix1);
      }
    }
  }
  const int32_t m = L > plen ? L : plen;
  if (w > m) {
    std::memset(out, ' ', static_cast<size_t>(w - m - 1));
    out[w - m - 1] = fill;
  }
}
