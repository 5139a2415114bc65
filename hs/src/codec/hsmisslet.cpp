// Missing numeric values by letter.
#include "hsmisslet.h"

#include <cstdint>
#include <cstring>

// Folds the letter to one code byte, then builds a NaN from its complement.
double hsmisslet(int letter) {
  int code;
  if (letter == '-' || letter == '_')
    code = '-';
  else if (letter >= 'A' && letter <= 'Z')
    code = letter;
  else if (letter >= 'a' && letter <= 'z')
    code = letter - 'a' + 'A';
  else
    code = '.';
  // For 'a', code is 0x41, its complement 0xBE, and bits 0xFFFFBE0000000000.
  uint64_t bits = (UINT64_C(0xFFFF) << 48) | (static_cast<uint64_t>(~code & 0xFF) << 40);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}
