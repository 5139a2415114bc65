// Fuzz target of the hsrle expander: arbitrary code into an exact-size output must give a bounded result;
// arbitrary text must come back unchanged through compress and expand.
#include "fuzz_util.h"
#include "hscodecconst.h"
#include "hsrle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in = fuzz::split(data, size);
  auto code = fuzz::copy(in.body, in.size);
  auto out = fuzz::buffer(in.capacity);
  int64_t r = hsrle(1, out.get(), code.get(), in.capacity, static_cast<int64_t>(in.size));
  if (r > in.capacity) fuzz::fail("expand result beyond the capacity");

  // Round trip of the body as text, with room for the worst case.
  const int64_t n = static_cast<int64_t>(in.size), room = 2 * n + 16;
  auto packed = fuzz::buffer(room);
  int64_t m = hsrle(0, packed.get(), code.get(), room, n);
  if (m < 0 || m > room) fuzz::fail("compress failed with ample room");
  auto back = fuzz::buffer(n);
  if (hsrle(1, back.get(), packed.get(), n, m) != n) fuzz::fail("round trip length");
  if (n > 0 && std::memcmp(back.get(), code.get(), n) != 0) fuzz::fail("round trip bytes");
  // Compressing into the input length must stay inside it.
  auto tight = fuzz::buffer(n);
  int64_t t = hsrle(0, tight.get(), code.get(), n, n);
  if (t > n) fuzz::fail("compress result beyond the capacity");
  return 0;
}
