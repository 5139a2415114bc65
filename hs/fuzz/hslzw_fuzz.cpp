// Fuzz target of the LZW decoder: arbitrary code into an exact-size output must fail cleanly or produce at
// most the capacity; arbitrary text must come back unchanged through encode and decode.
#include "fuzz_util.h"
#include "hslzw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static hs_lzw_t ctx = [] {
    hs_lzw_t c{};
    c.operation = HSLZW_PREPARE;
    if (hslzw(&c, nullptr, -1) != 0) fuzz::fail("no state");
    return c;
  }();
  fuzz::Input in = fuzz::split(data, size);
  auto code = fuzz::copy(in.body, in.size);
  auto out = fuzz::buffer(in.capacity);
  ctx.operation = HSLZW_DECODE;
  ctx.in = code.get();
  ctx.result = static_cast<int64_t>(in.size);
  ctx.out = out.get();
  ctx.length = in.capacity;
  if (hslzw(&ctx, nullptr, -1) == 0 && ctx.length > in.capacity) fuzz::fail("decode result beyond the capacity");

  const int64_t n = static_cast<int64_t>(in.size);
  auto packed = fuzz::buffer(n);
  ctx.operation = HSLZW_ENCODE;
  ctx.in = code.get();
  ctx.out = packed.get();
  ctx.length = n;
  hs_rc_t rc = hslzw(&ctx, nullptr, -1);
  if (rc == 0 && n > 0) {
    const int64_t m = ctx.result;
    if (m > n) fuzz::fail("code longer than the text");
    auto back = fuzz::buffer(n);
    ctx.operation = HSLZW_DECODE;
    ctx.in = packed.get();
    ctx.result = m;
    ctx.out = back.get();
    ctx.length = n;
    if (hslzw(&ctx, nullptr, -1) != 0 || ctx.length != n) fuzz::fail("round trip length");
    if (std::memcmp(back.get(), code.get(), n) != 0) fuzz::fail("round trip bytes");
  } else if (rc != 0 && rc != HSLZW_RC_NOFIT) {
    fuzz::fail("encode failed");
  }
  return 0;
}
