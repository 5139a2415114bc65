// The data set the tests and the benchmarks share: rows of 52 bytes (id, k with 1,000 values, g with 100,000
// values, v, each a double, then s, 20 characters), their column definitions, and the open request of a
// table by name. No test framework here, so the benchmarks include it too.
#pragma once

#include <cstdint>
#include <cstring>

#include "daliom.h"
#include "dasample.h"

namespace dataset {

// The rows and columns of the sample data set (kRowLen, gval, kval, make_row, column, columns).
using namespace dasample;

// The open request of table `name` in `mode`, encoding 20 with a blank encoding name.
inline da_openreq_t request(const char *name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  return r;
}

}  // namespace dataset
