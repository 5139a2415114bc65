// Big-endian integers of 1 to 8 bytes, the byte-order conversion of the row coding that the expression
// library and the client engine share.
#pragma once

#include <cstdint>

// The n bytes (1 to 8) as a big-endian two's-complement integer, the sign from the first byte's top bit.
int64_t dtibget(const void *bytes, int32_t n);
// The n bytes (1 to 8) as a big-endian unsigned integer.
uint64_t dtpibget(const void *bytes, int32_t n);
// Writes the value as n big-endian bytes (1 to 8; its low-order bytes). With n = 2 the value is first
// clamped to -32768..32767. Returns 0.
int32_t dtibput(int64_t value, void *out, int32_t n);
