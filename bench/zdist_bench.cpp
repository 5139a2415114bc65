// Per-call cost of the probability kernels under PROBT and PROBCHI in a WHERE clause: the non-central t
// through its integrator (typical and worst case) and its series, the non-central chi-square series at its
// term limit, with the C library's lgamma per call in the same run as the yardstick.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "zdistrib.h"
#include "zspecial.h"

namespace {

void BM_libc_lgamma(benchmark::State &state) {
  double x = 3.7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::lgamma(x));
    x = x < 100 ? x + 0.37 : 3.7;
  }
}
BENCHMARK(BM_libc_lgamma);

void BM_zlgamma(benchmark::State &state) {
  double x = 3.7;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zlgamma(x));
    x = x < 100 ? x + 0.37 : 3.7;
  }
}
BENCHMARK(BM_zlgamma);

// PROBT(t, df, nc) on its paths: arguments (t, df, nc) from the benchmark's range as thousandths.
void BM_zprobt(benchmark::State &state) {
  double t = state.range(0) / 1000.0, df = state.range(1) / 1000.0, nc = state.range(2) / 1000.0, P;
  int32_t st = 0;
  for (auto _ : state) {
    st = zprobt(t, df, nc, &P);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(P);
  }
  state.counters["status"] = st;
}
// The integrator: t < 0 with nc > 0, and nc above 20; the slow left tail of a small df.
BENCHMARK(BM_zprobt)->Args({-1000, 10000, 1000})->Args({25000, 10000, 25000})->Args({-3000, 500, 4000});
// The series: t > 0, nc up to 20.
BENCHMARK(BM_zprobt)->Args({1000, 10000, 1000})->Args({19000, 30000, 19900});

// The integrator's worst case: the non-central t integrand (kept above 1e-300, so no term vanishes) with a
// tolerance it never meets: each side runs to its 10,000 points and the refinements double the points until
// the count passes its bound of 32767 a side (about 80,000 integrand calls in all).
void BM_zquadlog_worst(benchmark::State &state) {
  znctctx_t c{1.4142135623730951 * -2.0 / std::sqrt(3.0), 1.5, 1.5, zlgamma(1.5)};
  int64_t calls = 0;
  struct Counted {
    znctctx_t *c;
    int64_t *calls;
  } ctx{&c, &calls};
  auto fn = [](double x, void *p, double *v) -> int32_t {
    auto *k = static_cast<Counted *>(p);
    ++*k->calls;
    int32_t st = zncttrm(x, k->c, v);
    *v = std::max(*v, 1e-300);
    return st;
  };
  for (auto _ : state) {
    zquad_t q;
    zquadinit(&q);
    q.mode = 2;
    q.a = 0.0;
    q.centre = 1.0;
    q.h0 = 0.035;  // 10,000 points a side stay within the double range (e^350)
    q.eps = 1e-300;
    q.maxref = 8;
    q.relonly = 1;
    q.ctx = &ctx;
    q.fn = fn;
    double v;
    benchmark::DoNotOptimize(zquadlog(&q, &v));
    benchmark::DoNotOptimize(q.nref);
  }
  state.counters["integrand_calls"] = benchmark::Counter(static_cast<double>(calls) / state.iterations());
}
BENCHMARK(BM_zquadlog_worst)->Unit(benchmark::kMillisecond);

// PROBCHI(x, df, nc): the central case is one incomplete gamma; a large non-centrality sums about a
// thousand Poisson-weighted terms outward from the mode.
void BM_zprobchi(benchmark::State &state) {
  double x = state.range(0), df = state.range(1), nc = state.range(2), P, Q;
  int32_t st = 0;
  for (auto _ : state) {
    st = zprobchi(x, df, nc, &P, &Q);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(P);
  }
  state.counters["status"] = st;
}
BENCHMARK(BM_zprobchi)->Args({12, 10, 0})->Args({30, 10, 20})->Args({5000, 10, 5000})->Args({60000, 10, 60000});

}  // namespace

BENCHMARK_MAIN();
