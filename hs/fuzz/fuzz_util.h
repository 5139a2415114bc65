// Shared by the decoder fuzz targets: the fuzzer's bytes split into an output capacity and a body, and an
// output buffer of exactly that capacity on the heap so that AddressSanitizer sees any write past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fuzz {

struct Input {
  int64_t capacity;
  const uint8_t *body;
  size_t size;
};

// The first two bytes give the capacity (0 to 65535); the rest is the code.
inline Input split(const uint8_t *data, size_t size) {
  if (size < 2) return {0, data, size};
  return {static_cast<int64_t>(data[0] | (data[1] << 8)), data + 2, size - 2};
}

inline std::unique_ptr<uint8_t[]> buffer(int64_t n) { return std::unique_ptr<uint8_t[]>(new uint8_t[n > 0 ? n : 1]); }

// The body as a text on the heap with nothing after it, so that reads past the end are seen too.
inline std::unique_ptr<uint8_t[]> copy(const uint8_t *p, size_t n) {
  auto b = buffer(static_cast<int64_t>(n));
  if (n > 0) std::memcpy(b.get(), p, n);
  return b;
}

[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

}  // namespace fuzz
