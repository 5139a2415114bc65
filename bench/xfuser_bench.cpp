// A user format of 10,000 sorted ranges applied to 10 million values (its search by halving over 8-byte
// order-preserving keys and the label copy), beside std::upper_bound over the same 8-byte keys and the same
// copy in the same run. Target: the user format within 2x of the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../wh/tests/xfent.h"
#include "vvgcb.h"
#include "xfload.h"
#include "xfmement.h"

namespace {

// With ranges 10 wide, this count puts the upper end of the value domain at 100000, and Setup
// draws its values from exactly that span, so a change here keeps values and ranges in step.
constexpr int kRanges = 10000;
constexpr int kValues = 10000000;

struct Setup {
  xf_ufmt_t *fmt = nullptr;
  std::vector<double> values;
  std::vector<uint64_t> keys;  // start keys of the ranges
  std::vector<std::string> labels;
  // Builds the same table twice: as a format entry serialized to bytes and loaded through
  // xfmemload, and as plain key and label vectors for the reference search. Both must describe the
  // same ranges in the same order, or the two benchmarks stop doing equal work.
  Setup() {
    vvinit();
    xfent::Entry e;
    e.h.name = "BIG";
    e.h.sorted = 2;
    e.h.mix = 2;
    for (int i = 0; i < kRanges; i++) {
      // Range i runs from i * 10 to i * 10 + 10, so neighbours share an endpoint: range 2 is 20 to
      // 30 and range 3 begins at 30.
      e.ranges.emplace_back(1, 0x08, i, i * 10.0, i * 10.0 + 10.0);
      e.labels.emplace_back(6, "L" + std::to_string(i));
      labels.push_back("L" + std::to_string(i));
      unsigned char k[8];
      xfent::key(k, i * 10.0);
      uint64_t v = 0;
      // Folds the key bytes with the first as the most significant, so comparing the integers
      // orders them as comparing the bytes would.
      for (unsigned char b : k) v = v << 8 | b;
      keys.push_back(v);
    }
    e.h.nlabels = kRanges;
    std::vector<unsigned char> bytes;
    for (const auto &r : xfent::Writer{0, false, true}.records(e)) {
      // Each record is preceded by its length in two bytes, low byte first: 300 is written as
      // 0x2C, 0x01.
      bytes.push_back(static_cast<unsigned char>(r.size()));
      bytes.push_back(static_cast<unsigned char>(r.size() >> 8));
      bytes.insert(bytes.end(), r.begin(), r.end());
    }
    xfmemload(bytes.data(), bytes.size(), 'F', &fmt);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(0, kRanges * 10.0);
    values.resize(kValues);
    for (auto &v : values) v = d(rng);
  }
};

// Built on the first call and shared afterwards. Both benchmarks call it before their timed loop,
// so the construction is not measured.
Setup &setup() {
  static Setup s;
  return s;
}

void BM_UserFormat10kRanges(benchmark::State &state) {
  Setup &s = setup();
  char out[8];
  for (auto _ : state) {
    for (double v : s.values) {
      xfuserfmt(nullptr, &v, 8, 8, 0, out, s.fmt, 3);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_UpperBoundSameKeys(benchmark::State &state) {
  Setup &s = setup();
  char out[8];
  for (auto _ : state) {
    for (double v : s.values) {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      // Maps the double's bits to an unsigned order: negatives are complemented, others get the
      // top bit set, so -1.0 sorts below 0.0 and 0.0 below 1.0.
      const uint64_t k = (b >> 63) != 0 ? ~b : b | 0x8000000000000000ull;
      auto it = std::upper_bound(s.keys.begin(), s.keys.end(), k);
      // upper_bound gives the first start key above the value, so the range holding it is one
      // earlier: 25.0 stops at index 3 (start 30) and takes label L2. Values start at 0, the first
      // start key, so the index does not drop below 0.
      const std::string &l = s.labels[static_cast<size_t>(it - s.keys.begin() - 1)];
      const size_t n = std::min<size_t>(l.size(), 8);
      std::memcpy(out, l.data(), n);
      std::memset(out + n, ' ', 8 - n);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

BENCHMARK(BM_UserFormat10kRanges)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UpperBoundSameKeys)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
