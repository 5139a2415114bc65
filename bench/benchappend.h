// Table storage's own append of the benchmark rows, the reference the append and row-change benchmarks set
// their figures beside: one thread makes the rows and writes them in batches of 256 KiB through a row cursor.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "../hp/tests/hpswtest.h"
#include "benchkit.h"
#include "dafidops.h"

namespace benchappend {

// Appends rows 1 .. rows to the existing table `name`; the seconds taken, or -1 when a call fails.
inline double reference(da_lib_t *lib, const char *name, int64_t rows) {
  constexpr int32_t kBlockRows = 262144 / hpsw::kRowLen;
  da_openreq_t r = hpsw::request(name, 2);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0) return -1;
  std::vector<uint8_t> buf(static_cast<size_t>(kBlockRows) * hpsw::kRowLen);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = buf.data();
  const double a = now();
  if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0 || DASETBUF(cb, &el, static_cast<int32_t>(buf.size())) != 0) return -1;
  for (int64_t at = 1; at <= rows; at += kBlockRows) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBlockRows, rows - at + 1));
    for (int32_t i = 0; i < n; ++i) hpsw::make_row(buf.data() + static_cast<size_t>(i) * hpsw::kRowLen, at + i);
    el.count = n;
    el.pos = -1;
    if (DAWRITEV(cb, 1) != 0) return -1;
  }
  if (DAFREEIOCB(cb) != 0 || DAFLUSH(fid, 0) != 0) return -1;
  const double secs = now() - a;
  return darclos(fid) != 0 ? -1 : secs;
}

}  // namespace benchappend
