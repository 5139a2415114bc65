// Fuzz target of the host engine's row-block codec: arbitrary code decoded into an exact-size output must
// give a bounded result and write nothing past it; arbitrary bytes must come back unchanged through encode
// and decode, and encoding into the input's own size must stay inside it.
#include "fuzz_util.h"
#include "hpxrledec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  auto code = fuzz::copy(in.body, in.size);
  auto out = fuzz::buffer(in.capacity);
  const int64_t r = hpxrledec(1, out.get(), code.get(), in.capacity, static_cast<int64_t>(in.size));
  if (r > in.capacity) fuzz::fail("decode result beyond the output size");

  const int64_t n = static_cast<int64_t>(in.size), room = 2 * n + 16;
  auto packed = fuzz::buffer(room);
  const int64_t m = hpxrledec(0, packed.get(), code.get(), room, n);
  if (m < 0 || m > room) fuzz::fail("encode failed with ample room");
  auto back = fuzz::buffer(n);
  if (hpxrledec(1, back.get(), packed.get(), n, m) != n) fuzz::fail("round trip length");
  if (n > 0 && std::memcmp(back.get(), code.get(), static_cast<size_t>(n)) != 0) fuzz::fail("round trip bytes");
  auto tight = fuzz::buffer(n);
  if (hpxrledec(0, tight.get(), code.get(), n, n) > n) fuzz::fail("encode result beyond the capacity");
  return 0;
}
