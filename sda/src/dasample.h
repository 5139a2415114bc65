// The sample data set: rows of 52 bytes (ID, K with 1,000 values, G with 100,000 values, V, each a double,
// then S, 20 characters) and their column definitions. The example client's tables hold these rows, and the
// tests and benchmarks generate them through their data-set header.
#pragma once

#include <cstdint>
#include <cstring>

#include "daliom.h"

namespace dasample {

constexpr int32_t kRowLen = 52;  // ID 0, K 8, G 16, V 24, S 32 (20 bytes)

// Column G of row r: spread over 100,000 values by a multiplicative hash.
inline uint64_t gval(int64_t r) { return (static_cast<uint64_t>(r) * 2654435761u) % 100000; }
inline double kval(int64_t r) { return static_cast<double>(r % 1000); }

// Writes row r (52 bytes) at p.
inline void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), k = kval(r), g = static_cast<double>(gval(r)),
               v = static_cast<double>(r) * 0.25;
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &k, 8);
  std::memcpy(p + 16, &g, 8);
  std::memcpy(p + 24, &v, 8);
  std::memset(p + 32, 'a' + static_cast<int>(r % 26), 20);
}

// Column `no` (1-based) named `name` (a text that outlives the definition) of `type`, `len` bytes at `pos`.
inline void column(da_namestr_t &v, const char *name, uint8_t type, int32_t pos, int32_t len, int32_t no) {
  v.name = name;
  v.namelen = static_cast<int16_t>(std::strlen(name));
  v.type = type;
  v.npos = pos;
  v.nlng = v.nlng2 = len;
  v.nvar0 = no;
}

// The five columns ID, K, G, V (numbers) and S (20 characters) of the rows make_row writes.
inline void columns(da_namestr_t v[5]) {
  column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
  column(v[1], "K", DA_VT_NUM, 8, 8, 2);
  column(v[2], "G", DA_VT_NUM, 16, 8, 3);
  column(v[3], "V", DA_VT_NUM, 24, 8, 4);
  column(v[4], "S", DA_VT_CHAR, 32, 20, 5);
}

}  // namespace dasample
