// Field helpers of the row coding shared by expression evaluation and the client engine (see zfield.h).
#include "zfield.h"

#include <cstring>

#include "danumcvt.h"
#include "zbtext.h"

void hpdejustify(char *field, int32_t width, char mode, int32_t *length, int32_t *offset) {
  if (field == nullptr) {
    *length = 0;
    *offset = 0;
    return;
  }
  if (width < 0) width = static_cast<int32_t>(std::strlen(field));
  int32_t len = zjustify(field, width, mode);
  if (len == 0) {
    *length = 0;
    *offset = 0;
    return;
  }
  switch (mode) {
    case 'L': case 'l': *offset = 0; break;
    case 'R': case 'r': *offset = width - len; break;
    case 'C': case 'c': *offset = (width - len) / 2; break;
    default:
      // 'N', and an unknown letter, which moves nothing either.
      *offset = zfirstne(field, width, ' ');
      len = zlentrim(field, width) - *offset;
      break;
  }
  *length = len;
}

double dtrbget(const void *bytes, int32_t len) {
  return qvzrtdbl(static_cast<const unsigned char *>(bytes), len);
}

void dtrbput(double value, void *out, int32_t n) {
  if (n < 1) return;
  if (n > 8) n = 8;
  // Out of range, the converter gives the nearest magnitude of the form with the value's sign.
  qvzctdbl(value, static_cast<unsigned char *>(out), n);
}
