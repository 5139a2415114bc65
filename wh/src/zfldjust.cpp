// Justification of a blank-padded field (see zfield.h): kept apart from the base-16 doubles so that the host
// engine module, which carries no table storage, builds it in.
#include "zfield.h"

#include <cstring>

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
