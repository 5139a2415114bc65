// The 0x19 run-length code of row blocks: the host layer's escape codec is exactly this code (escape 0x19,
// counts for blanks, zero bytes and repeats, the same limits), so the engine takes it as it is.
#include "hpdeuncomp.h"

#include "hsrle.h"

int64_t hpdeuncomp(int32_t direction, void *out, const void *in, int64_t out_size, int64_t in_length) {
  return hsrle(direction != 0 ? 1 : 0, out, in, out_size, in_length);
}
