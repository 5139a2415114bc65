// Fuzz target of the RDC expander: arbitrary code into an exact-size output must fail cleanly or produce
// at most the capacity; arbitrary text must come back unchanged through compress and expand (the work
// buffer is kept across inputs, as a table's context keeps it across records).
#include "fuzz_util.h"
#include "hsrdc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hs_rdc_t ctx = [] {
    hs_rdc_t c{};
    if (hsrdcalloc(&c) != 0) fuzz::fail("no work buffer");
    return c;
  }();
  fuzz::Input in = fuzz::split(data, size);
  auto code = fuzz::copy(in.body, in.size);
  auto out = fuzz::buffer(in.capacity);
  ctx.code = code.get();
  ctx.codelen = static_cast<int64_t>(in.size);
  ctx.text = out.get();
  ctx.textlen = in.capacity;
  if (hsrdc_decompress(&ctx) == 0 && ctx.textlen > in.capacity) fuzz::fail("expand result beyond the capacity");

  const int64_t n = static_cast<int64_t>(in.size);
  auto packed = fuzz::buffer(n);
  ctx.text = code.get();
  ctx.textlen = n;
  ctx.code = packed.get();
  int r = hsrdc_compress(&ctx);
  if (r == 0) {
    if (ctx.codelen > n) fuzz::fail("code longer than the text");
    auto back = fuzz::buffer(n);
    ctx.code = packed.get();
    ctx.text = back.get();
    ctx.textlen = n;
    if (hsrdc_decompress(&ctx) != 0 || ctx.textlen != n) fuzz::fail("round trip length");
    if (std::memcmp(back.get(), code.get(), n) != 0) fuzz::fail("round trip bytes");
  } else if (r != 1) {
    fuzz::fail("compress failed");
  }
  return 0;
}
