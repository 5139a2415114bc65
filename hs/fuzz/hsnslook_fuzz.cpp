// Fuzz target of the name-server lookup codec: an arbitrary reply body read by every kind and status must
// stay inside the body (every text it gives lies within it), and a lookup body read back must write the
// same bytes again.
#include "fuzz_util.h"
#include "hsnslook.h"

namespace {

bool inside(const hs_nstext_t &t, const uint8_t *b, size_t n) {
  if (t.n == 0) return true;
  const auto *p = reinterpret_cast<const uint8_t *>(t.p);
  return t.n > 0 && p >= b && p + t.n <= b + n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  auto body = fuzz::copy(data, size);
  const auto n = static_cast<int32_t>(size);
  for (const int32_t kind : {142, HS_NSSHORT})
    for (const int32_t status : {0, 2, 3}) {
      hs_nsfound_t f;
      if (!hsnsfoundget(body.get(), n, kind, status, n + 20, &f)) continue;
      for (const hs_nstext_t *t : {&f.path, &f.node, &f.options, &f.roptions})
        if (!inside(*t, body.get(), size)) fuzz::fail("a reply text outside the body");
      for (const hs_nstext_t &t : f.hadooptext)
        if (!inside(t, body.get(), size)) fuzz::fail("a Hadoop text outside the body");
    }
  hs_nslook_t q;
  if (hsnslookget(body.get(), n, &q)) {
    const int64_t m = hsnslooksize(q);
    if (m > n) fuzz::fail("a lookup body larger than what it was read from");
    auto again = fuzz::buffer(m);
    if (hsnslookput(again.get(), q) != again.get() + m) fuzz::fail("lookup body size");
    if (std::memcmp(again.get(), body.get(), static_cast<size_t>(m)) != 0) fuzz::fail("lookup body bytes");
  }
  return 0;
}
