// The benchmark table the storage benchmarks share: rows of 52 bytes (id, k with 1,000 values, g with 100,000
// values, v, each a double, then s, 20 characters), and the open request of a table by name.
#pragma once

#include <cstdint>
#include <cstring>

#include "daiom.h"

namespace benchtable {

// Column g of row r: spread over 100,000 values by a multiplicative hash.
inline uint64_t gval(int64_t r) { return (static_cast<uint64_t>(r) * 2654435761u) % 100000; }

// Writes row r (52 bytes) at p.
inline void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), k = static_cast<double>(r % 1000), g = static_cast<double>(gval(r)),
               v = static_cast<double>(r) * 0.25;
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &k, 8);
  std::memcpy(p + 16, &g, 8);
  std::memcpy(p + 24, &v, 8);
  std::memset(p + 32, 'a' + static_cast<int>(r % 26), 20);
}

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

}  // namespace benchtable
