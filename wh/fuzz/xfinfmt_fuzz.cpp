// Fuzz target of the informats: random text, width and decimals through every informat row of the format
// table (and the bit-field and card-row readers with their own widths). Inputs and outputs lie on the heap
// at their exact sizes, so AddressSanitizer sees any read past the text or write past the field.
#include <cstring>

#include "fuzz_util.h"
#include "wznum.h"
#include "xfmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  // Byte 0 picks the row, bytes 1 and 2 the width (0 to 4095), byte 3 the decimals (-8 to 247); the rest is
  // the text.
  static int informats[XF_NFMT];
  static int count = 0;
  if (count == 0)
    for (int r = 0; r < XF_NFMT; r++)
      if (xf_fmttab[r].name[0] == '@' && xf_fmttab[r].routine != nullptr) informats[count++] = r + 1;
  const int row = informats[data[0] % count];
  const int32_t width = (data[1] | (data[2] << 8)) & 0xFFF;
  const int32_t decimals = static_cast<int32_t>(data[3]) - 8;
  const uint8_t *body = data + 4;
  const int32_t len = static_cast<int32_t>(size - 4);
  auto text = fuzz::copy(body, static_cast<size_t>(len));
  const char *in = reinterpret_cast<const char *>(text.get());
  const XF_FMTCODE code = XF_CODE_ROW + row;

  if (xfcatof(xf_fmttab[row - 1].name) == XF_CAT_NUMINF) {
    if (decimals < 0 && xf_fmttab[row - 1].routine == reinterpret_cast<xf_routine_t>(&wzifmn)) return 0;
    auto out = fuzz::buffer(8);
    std::memset(out.get(), 0, 8);
    int r = xffmt(nullptr, in, len, width, decimals, reinterpret_cast<char *>(out.get()), 0, code);
    auto out2 = fuzz::buffer(8);
    int r2 = xffmtcode(nullptr, in, len, decimals, code, reinterpret_cast<char *>(out2.get()));
    if (r2 != r) fuzz::fail("xffmtcode and xffmt disagree");
    if (r2 != 0) {
      double m = wzmissval('.');
      if (std::memcmp(out2.get(), &m, 8) != 0) fuzz::fail("a failed informat left no missing value");
    }
  } else {
    auto out = fuzz::buffer(width);
    int r = xffmt(nullptr, in, len, width, decimals, reinterpret_cast<char *>(out.get()), 0, code);
    if (r != 0 && r != 1 && r != WZ_BADHEX) fuzz::fail("character informat code");
  }

  // The readers that take a width of their own read only their input.
  double v;
  wzibits(in, len, width & 0x7F, decimals < 0 ? 0 : decimals, &v);
  wzirow(in, len, width % 13, decimals < 0 ? 0 : decimals, &v);
  wzipunch(in, len, decimals, &v);
  return 0;
}
