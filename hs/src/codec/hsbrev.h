// Byte reversal of a value in place, for the row converters that change a value's byte order.
#pragma once

#include <cstdint>

// Reverses the order of `length` bytes at `buffer` (lengths 0 and 1, and negative lengths, change nothing).
void hsbrev(void *buffer, int64_t length);
