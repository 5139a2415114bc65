// The host engine's run-length codec of row blocks (escape byte 0x19), both directions.
#pragma once

#include <cstdint>

// direction != 0 decodes: a is the output size expected, b the input length; the result is a when the input
// gave exactly a bytes, 0 to a-1 when it ran out after that many, negative when it holds more than a bytes
// of output or ends inside an escape. direction 0 encodes: a is the output capacity, b the input length; the
// bytes written, or -b when the output is too small. Never writes past a bytes of output.
int64_t hpxrledec(int direction, void *output, const void *input, int64_t a, int64_t b);
