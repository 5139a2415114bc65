// Picture layout of user formats: a value's digits laid into a template of digit selectors and literals.
#pragma once

#include <cstddef>
#include <cstdint>

// The picture label as the picture routine reads it (the loaded form of a user format's picture label; the
// picture text follows the fixed part directly, at offset 17).
struct wz_picture_t {
  unsigned char kind;  // the label kind
  char prefix1;        // first prefix character, blank for none
  char prefix2;        // second prefix character, blank for none
  char fill;           // fill character before the first significant digit
  int16_t length;      // picture characters
  int16_t digits;      // digit selectors in the picture (0: none; at most 16)
  double multiplier;   // the value is multiplied by it first; 0: none
  unsigned char noedit;  // non-zero: the picture is shown as it stands
  char text[1];        // the picture (length characters)
};
constexpr int32_t WZ_PIC_TEXT = 17;  // offset of the picture text
static_assert(offsetof(wz_picture_t, length) == 4 && offsetof(wz_picture_t, multiplier) == 8 &&
              offsetof(wz_picture_t, noedit) == 16 && offsetof(wz_picture_t, text) == WZ_PIC_TEXT);

// Writes w characters: value through the picture (round non-zero rounds the scaled value half up, zero
// truncates). The sign is not shown; a missing value prints its character; a scaled magnitude above 1e16 is
// written as a whole number. Reads at most `length` picture characters.
void wzpicfmt(const double *value, int32_t w, char *out, const unsigned char *picture, int32_t round);
