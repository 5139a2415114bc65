// Reading and setting host macro variables through the host's symbol service, in a scope opened on the
// current host environment.
#pragma once

#include <cstdint>

// Reads variable name[8] into buffer (capacity bytes): 0 with *length the bytes copied, min(value length,
// capacity); 1 when it is not set or cannot be read.
int32_t mcgetmacvar(const char *name, char *buffer, int32_t capacity, int32_t *length);
// Sets variable name[8] to value (length bytes; 65535 or more sets it to no value): the set's result;
// 0x80000803 without a host environment or scope, 1 when the symbol service cannot set.
int32_t mcsetmacvar(const char *name, const char *value, int32_t length);
