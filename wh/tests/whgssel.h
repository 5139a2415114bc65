// One group-by select entry for the tests: keyword, first column, output offset and length, output type
// (1 numeric, 2 character), multiplier column, format name and width.
#pragma once

#include <cstdint>
#include <cstring>

#include "whgs.h"

namespace whgstest {

inline whgs_sel_t sel(const char *kw, int32_t col1, int32_t off, int32_t len = 8, int type = 1, int32_t col2 = 0,
                      const char *fmt = nullptr, int16_t width = 0) {
  whgs_sel_t s{};
  std::memset(s.keyword, ' ', 8);
  std::memcpy(s.keyword, kw, std::strlen(kw));
  s.col1 = col1;
  s.col2 = col2;
  s.outoff = off;
  s.outlen = len;
  s.outtype = type;
  std::memset(s.fmtname, ' ', 32);
  if (fmt != nullptr) {
    s.fmtlen = static_cast<int16_t>(std::strlen(fmt));
    std::memcpy(s.fmtname, fmt, std::strlen(fmt));
  }
  s.fmtwidth = width;
  return s;
}

}  // namespace whgstest
