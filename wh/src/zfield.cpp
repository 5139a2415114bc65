// Field helpers of the row coding shared by expression evaluation and the client engine (see zfield.h).
#include "zfield.h"

#include <cstring>

#include "danumcvt.h"
#include "zbtext.h"

double dtrbget(const void *bytes, int32_t len) {
  return qvzrtdbl(static_cast<const unsigned char *>(bytes), len);
}

void dtrbput(double value, void *out, int32_t n) {
  if (n < 1) return;
  if (n > 8) n = 8;
  // Out of range, the converter gives the nearest magnitude of the form with the value's sign.
  qvzctdbl(value, static_cast<unsigned char *>(out), n);
}
