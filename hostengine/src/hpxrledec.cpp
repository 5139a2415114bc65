// The host engine's run-length codec: the host layer's escape codec, which both sides of the wire speak.
#include "hpxrledec.h"

#include "hsrle.h"

int64_t hpxrledec(int direction, void *output, const void *input, int64_t a, int64_t b) {
  return hsrle(direction, output, input, a, b);
}
