// hpbufget: the one way server code replaces a buffer by a larger one.
#include "hpbufget.h"

#include "hsmempool.h"

hs_rc_t hpbufget(int32_t size, char **buffer, int32_t *buffer_size) {
  hsmemfre(*buffer);
  *buffer = nullptr;
  *buffer_size = 0;
  if (size <= 0) return hs_rc(0x8000034c);
  *buffer = static_cast<char *>(hsmemget(static_cast<size_t>(size)));
  if (*buffer == nullptr) return hs_rc(0x8000034c);
  *buffer_size = size;
  return 0;
}
