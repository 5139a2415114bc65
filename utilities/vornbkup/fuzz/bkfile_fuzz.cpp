// Fuzz target of the backup file readers: any bytes as a backup file must be read to the end or refused with a
// status, never read past a buffer nor allocate what a spoiled count says.
#include <cstdio>
#include <vector>

#include "bkfile.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  bk_file_t f;
  f.mem = &bytes;
  bk_hdr_t h;
  if (ReadHDR(&f, &h, "", "fuzz") != 0) return 0;
  int64_t pos = h.firstent;
  for (int32_t t = 0; t < h.ntables && t < 64; t++) {
    bk_section_t s;
    if (bkreadsect(&f, pos, &s) != 0) return 0;
    bk_rowreader_t r;
    if (bkrowsopen(&r, &f, &s) != 0) return 0;
    for (;;) {
      const uint8_t *d;
      int64_t n;
      if (bkrowsnext(&r, &d, &n) != 0) return 0;
      if (n == 0) break;
      if (n > s.ent.rowsperblk) fuzz::fail("more rows than a block holds");
    }
    pos = s.ent.next;
  }
  return 0;
}
