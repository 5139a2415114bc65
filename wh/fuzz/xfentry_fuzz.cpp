// Fuzz target of the format library's entry reader: arbitrary records (each a 16-bit length and its bytes)
// read as one catalog entry, then the loaded format, when the reader takes it, applied to a few values and
// texts. Every record lies on the heap at its exact size, so AddressSanitizer sees any read past one.
#include <cstring>

#include "fuzz_util.h"
#include "vvgcb.h"
#include "xfload.h"
#include "xfmement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const int started = vvinit();
  (void)started;
  if (size < 1) return 0;
  const int kind = (data[0] & 1) ? 'I' : 'F';
  auto body = fuzz::copy(data + 1, size - 1);
  xf_ufmt_t *f = nullptr;
  if (xfmemload(body.get(), size - 1, kind, &f) != 0) return 0;
  const double values[] = {0, -1, 3.5, 1e300, -1e-300};
  for (double v : values) {
    auto out = fuzz::buffer(24);
    xfuserfmt(nullptr, &v, 8, 24, 0, reinterpret_cast<char *>(out.get()), f, 3);
  }
  const char *texts[] = {"", "A", "12", "zzzzzzzzzzzzzzzzzzzz"};
  for (const char *t : texts) {
    auto in = fuzz::copy(reinterpret_cast<const uint8_t *>(t), std::strlen(t));
    auto out = fuzz::buffer(24);
    xfuserfmt(nullptr, in.get(), static_cast<int32_t>(std::strlen(t)), 24, 0, reinterpret_cast<char *>(out.get()), f, 3);
  }
  xfmemfree(f);
  return 0;
}
