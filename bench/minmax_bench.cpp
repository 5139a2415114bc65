// Widening of stored column minimum and maximum by row writers (daminmax): rows per second over elements of
// 1 and 1000 rows of 64 bytes, with three columns kept (two numerics of 8 and 4 bytes, a character of 16),
// and the cost of the call on a table that keeps none.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "daliom.h"

namespace {
constexpr int32_t kRowLen = 64;

struct Table {
  da_fcb_t f;
  da_namestr_t v[3];
  uint8_t areas[3][32] = {};
  explicit Table(bool kept) {
    v[0].type = DA_VT_NUM, v[0].npos = 0, v[0].nlng = 8;
    v[1].type = DA_VT_NUM, v[1].npos = 8, v[1].nlng = 4;
    v[2].type = DA_VT_CHAR, v[2].npos = 12, v[2].nlng = 16;
    for (int i = 0; i < 3; ++i) {
      v[i].flags = DA_VF_MINMAX;
      v[i].min = areas[i];
      v[i].max = areas[i] + (v[i].type == DA_VT_NUM ? 8 : v[i].nlng);
    }
    f.vars = v;
    f.hdr.rowlen = kRowLen;
    if (kept) {
      f.mmcols = {0, 1, 2};
      f.minmax = daminmax;
    }
  }
  ~Table() { f.vars = nullptr; }
};

std::vector<uint8_t> rows(int n) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * kRowLen);
  uint32_t x = 7;
  for (int r = 0; r < n; ++r) {
    uint8_t *p = b.data() + static_cast<size_t>(r) * kRowLen;
    x = x * 1103515245u + 12345u;
    const double d = static_cast<double>(x % 100000) - 50000;
    std::memcpy(p, &d, 8);
    std::memcpy(p + 8, reinterpret_cast<const uint8_t *>(&d) + 4, 4);
    for (int k = 0; k < 16; ++k) p[12 + k] = static_cast<uint8_t>('a' + (x >> (k % 24)) % 26);
  }
  return b;
}

void BM_Widen(benchmark::State &st) {
  const int n = static_cast<int>(st.range(0));
  Table t(st.range(1) != 0);
  std::vector<uint8_t> b = rows(n);
  da_iovec_t el;
  el.buf = b.data();
  el.count = n;
  for (auto _ : st) {
    if (t.f.minmax != nullptr) benchmark::DoNotOptimize(t.f.minmax(&t.f, &el));
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(st.iterations() * n);
}
BENCHMARK(BM_Widen)->Args({1, 1})->Args({1000, 1})->Args({1000, 0});
}  // namespace

BENCHMARK_MAIN();
