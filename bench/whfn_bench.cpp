// Cost of calling WHERE functions through whfncall with a call record, as the row evaluator does, beside a
// direct call of the kernel that does the work with the same arguments: ROUND, SUBSTR, UPCASE, MDY and INTNX,
// 10 million calls each. The ratio of each pair is the overhead of the table dispatch and argument checks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "whfntab.h"
#include "xfmt.h"
#include "zbtext.h"
#include "zdate.h"
#include "zintvl.h"

namespace {

// Fixing the iteration count keeps the library from choosing its own, so both halves of a pair run
// the same number of calls.
constexpr int64_t kCalls = 10000000;

// Each benchmark calls this once before its timed loop, so the search by name is not part of the
// measured cost; only the call by number is.
int32_t code(const char *name) {
  int64_t c = 0;
  wh_fninfo_t info{};
  xffind(name, static_cast<int32_t>(std::strlen(name)), 'U', &info, &c);
  return static_cast<int32_t>(c);
}

// A call record over up to four argument slots; values are set by the benchmark.
struct Rec {
  double nums[4] = {};
  wh_text_t texts[4] = {};
  wh_argslot_t slots[4] = {};
  void *ctx[2] = {};
  wh_callrec_t rec{};
  // Takes one letter per argument, 'c' for text and any other letter for a number, and at most
  // four letters, since the arrays have four elements. A slot uses the array element at its own
  // position: "cnn" points slot 0 at texts[0] and slots 1 and 2 at nums[1] and nums[2], leaving
  // nums[0] unused. The pointers lead into this same object, so a copied Rec would still refer to
  // the arrays of the one it was copied from.
  Rec(const char *kinds) {
    int n = 0;
    for (const char *p = kinds; *p; p++, n++) {
      slots[n].kind = *p == 'c' ? WH_ARGCHAR : WH_ARGNUM;
      slots[n].value = *p == 'c' ? static_cast<void *>(&texts[n]) : static_cast<void *>(&nums[n]);
    }
    rec.kind = 1;
    rec.mode = 1;
    rec.context = ctx;
    rec.count = n;
    rec.slots = slots;
  }
};

// Borrows the characters without copying them, so s must outlive the record. The length is held in
// 16 bits, which limits s to 32767 characters.
void text(wh_text_t *t, const char *s) {
  t->data = const_cast<char *>(s);
  t->len = t->cap = static_cast<int16_t>(std::strlen(s));
}

void BM_Round_whfncall(benchmark::State &state) {
  Rec r("nn");
  r.nums[0] = 1234.5678;
  r.nums[1] = 0.01;
  int32_t c = code("ROUND");
  double out;
  for (auto _ : state) {
    whfncall(c, &r.rec, &out);
    benchmark::DoNotOptimize(out);
    // Makes the compiler assume that memory may have changed, so stores are not dropped or merged
    // across iterations.
    benchmark::ClobberMemory();
  }
}

void BM_Round_direct(benchmark::State &state) {
  double x = 1234.5678, unit = 0.01, out;
  for (auto _ : state) {
    // Hides the constant from the optimizer, which could otherwise work out the result once at
    // compile time.
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(unit);
    // With unit 0.01, d is floor(100.0001) = 100; the small addend covers a reciprocal that falls
    // just below a whole number. Then 1234.5678 * 100 plus a half is about 123457.28, whose floor
    // divided by 100 gives 1234.57.
    double d = std::floor(1.0 / unit + 0.0001);
    out = std::floor(0.500000000001 + x * d) / d;
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

const char kWords[] = "the quick brown fox jumps over the lazy dog";

void BM_Substr_whfncall(benchmark::State &state) {
  Rec r("cnn");
  text(&r.texts[0], kWords);
  r.nums[1] = 5;
  r.nums[2] = 15;
  char buf[64];
  // sizeof counts the terminating zero, so one is taken off: 43 characters, which fit in buf.
  wh_text_t out{static_cast<int16_t>(sizeof kWords - 1), 0, buf};
  int32_t c = code("SUBSTR");
  for (auto _ : state) {
    whfncall(c, &r.rec, &out);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}

void BM_Substr_direct(benchmark::State &state) {
  char buf[64];
  const char *s = kWords;
  int32_t pos = 5, n = 15;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(pos);
    benchmark::DoNotOptimize(n);
    // Positions count from 1, so 5 becomes offset 4 and the 15 bytes copied are "quick brown fox".
    // No terminating zero is written.
    std::memmove(buf, s + pos - 1, static_cast<size_t>(n));
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}

void BM_Upcase_whfncall(benchmark::State &state) {
  Rec r("c");
  text(&r.texts[0], kWords);
  char buf[64];
  wh_text_t out{static_cast<int16_t>(sizeof kWords - 1), 0, buf};
  int32_t c = code("UPCASE");
  for (auto _ : state) {
    whfncall(c, &r.rec, &out);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}

void BM_Upcase_direct(benchmark::State &state) {
  char buf[64];
  const char *s = kWords;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    // zupcase converts in place, so the text is copied afresh each time; otherwise every pass
    // after the first would get text already in upper case.
    std::memmove(buf, s, sizeof kWords - 1);
    zupcase(buf, sizeof kWords - 1);
    benchmark::DoNotOptimize(buf);
    benchmark::ClobberMemory();
  }
}

void BM_Mdy_whfncall(benchmark::State &state) {
  Rec r("nnn");
  r.nums[0] = 7;
  r.nums[1] = 14;
  r.nums[2] = 2026;
  int32_t c = code("MDY");
  double out;
  for (auto _ : state) {
    whfncall(c, &r.rec, &out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void BM_Mdy_direct(benchmark::State &state) {
  double m = 7, d = 14, y = 2026, out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m);
    out = zmdydate(m, d, y);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

void BM_Intnx_whfncall(benchmark::State &state) {
  // Text and numbers are mixed here, so the values go to texts[0], nums[1], nums[2] and texts[3].
  Rec r("cnnc");
  text(&r.texts[0], "MONTH");
  r.nums[1] = 24000;
  r.nums[2] = 3;
  text(&r.texts[3], "END");
  int32_t c = code("INTNX");
  double out;
  for (auto _ : state) {
    whfncall(c, &r.rec, &out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

// The interval name is an argument of every call: the direct form parses it too.
void BM_Intnx_direct(benchmark::State &state) {
  const char *name = "MONTH";
  double start = 24000, n = 3, out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name);
    zintvl_t iv;
    // The 5 is the length of "MONTH" and must change with the name.
    zintparse(name, 5, &iv);
    out = zintnxal(&iv, start, n, 'E');
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
}

}  // namespace

// Benchmarks run in order of registration by default, which puts the two results of each pair next
// to each other in the report.
BENCHMARK(BM_Round_whfncall)->Iterations(kCalls);
BENCHMARK(BM_Round_direct)->Iterations(kCalls);
BENCHMARK(BM_Substr_whfncall)->Iterations(kCalls);
BENCHMARK(BM_Substr_direct)->Iterations(kCalls);
BENCHMARK(BM_Upcase_whfncall)->Iterations(kCalls);
BENCHMARK(BM_Upcase_direct)->Iterations(kCalls);
BENCHMARK(BM_Mdy_whfncall)->Iterations(kCalls);
BENCHMARK(BM_Mdy_direct)->Iterations(kCalls);
BENCHMARK(BM_Intnx_whfncall)->Iterations(kCalls);
BENCHMARK(BM_Intnx_direct)->Iterations(kCalls);

BENCHMARK_MAIN();
