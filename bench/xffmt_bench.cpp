// Formats 10 million values with F12.2 and BEST12 beside snprintf("%12.2f") and snprintf("%12g"), and reads
// the F12.2 texts back with the @F informat beside strtod, all in the same run. A plain program: it prints
// the nanoseconds per value of each and the ratio to the C library.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "wznum.h"
#include "xfmt.h"

namespace {

constexpr int kValues = 10000000;

template <class F>
double time_ns(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kValues;
}

}  // namespace

int main() {
  // Values as a table holds them: prices, measures and counts of up to seven integer digits.
  std::mt19937_64 rng(12);
  std::vector<double> values(kValues);
  for (auto &v : values) {
    double m = std::uniform_real_distribution<double>(0, 1)(rng) * std::pow(10.0, static_cast<int>(rng() % 8));
    v = (rng() & 3) == 0 ? std::floor(m) : m;
    if (rng() & 1) v = -v;
  }
  std::vector<char> texts(static_cast<size_t>(kValues) * 12);
  XF_FMTCODE f = 0, best = 0, inf = 0;
  xffind("F", 1, 'F', nullptr, &f);
  xffind("BEST", 4, 'F', nullptr, &best);
  xffind("F", 1, 'I', nullptr, &inf);
  unsigned long sink = 0;
  char buf[40];

  double f_ns = time_ns([&] {
    for (int i = 0; i < kValues; i++) xffmt(nullptr, &values[i], 8, 12, 2, &texts[i * 12ul], 0, f);
  });
  double pf_ns = time_ns([&] {
    for (int i = 0; i < kValues; i++) sink += static_cast<unsigned>(std::snprintf(buf, sizeof buf, "%12.2f", values[i]));
  });
  double best_ns = time_ns([&] {
    for (int i = 0; i < kValues; i++) sink += static_cast<unsigned>(xffmt(nullptr, &values[i], 8, 12, 0, buf, 0, best)) + buf[11];
  });
  double pg_ns = time_ns([&] {
    for (int i = 0; i < kValues; i++) sink += static_cast<unsigned>(std::snprintf(buf, sizeof buf, "%12g", values[i]));
  });
  double back = 0;
  double inf_ns = time_ns([&] {
    for (int i = 0; i < kValues; i++) {
      xffmt(nullptr, &texts[i * 12ul], 12, 12, 0, reinterpret_cast<char *>(&back), 0, inf);
      sink += static_cast<unsigned long>(back);
    }
  });
  double strtod_ns = time_ns([&] {
    for (int i = 0; i < kValues; i++) {
      std::memcpy(buf, &texts[i * 12ul], 12);
      buf[12] = 0;
      sink += static_cast<unsigned long>(std::strtod(buf, nullptr));
    }
  });
  std::printf("values: %d (sink %lu)\n", kValues, sink & 1);
  std::printf("F12.2   %7.1f ns  snprintf %%12.2f %7.1f ns  ratio %.2f\n", f_ns, pf_ns, f_ns / pf_ns);
  std::printf("BEST12  %7.1f ns  snprintf %%12g   %7.1f ns  ratio %.2f\n", best_ns, pg_ns, best_ns / pg_ns);
  std::printf("@F12    %7.1f ns  strtod          %7.1f ns  ratio %.2f\n", inf_ns, strtod_ns, inf_ns / strtod_ns);
  return 0;
}
