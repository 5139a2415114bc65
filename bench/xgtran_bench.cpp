// Compiled transfer plans: a plan of 16 columns (12 numbers, 4 texts, each landing apart from the others so
// no moves merge) moving 50M rows in blocks of 1000 through its compiled block loop, beside a hand-written
// memcpy loop over the same columns in the same run, and the time to build and compile one plan.
// XGTRAN_BENCH_ROWS sets the rows, XGTRAN_BENCH_RUNS the runs (median).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "benchkit.h"
#include "hsglobal.h"
#include "xgtran.h"

namespace {

constexpr int kCols = 16;
constexpr int64_t kBlock = 1000;
constexpr int64_t kSrcRow = 12 * 8 + 4 * 12;  // the caller's rows: the columns packed in order
constexpr int64_t kDstRow = kCols * 16;       // the record: a 16-byte slot a column, in another order
constexpr int kLen[kCols] = {8, 8, 8, 12, 8, 8, 8, 12, 8, 8, 8, 12, 8, 8, 8, 12};
constexpr int kSlot[kCols] = {5, 12, 0, 9, 14, 3, 7, 1, 10, 15, 2, 6, 13, 4, 11, 8};

struct layout_t {
  int64_t src[kCols];
  int64_t dst[kCols];
};

constexpr layout_t make_layout() {
  layout_t l{};
  int64_t at = 0;
  for (int i = 0; i < kCols; ++i) {
    l.src[i] = at;
    at += kLen[i];
    l.dst[i] = kSlot[i] * 16;
  }
  return l;
}
constexpr layout_t kLayout = make_layout();

xg_plan_t *build() {
  xg_plan_t *p = nullptr;
  int32_t word = 0;
  if (xgtrani(&p, kCols, XG_OPT_LOOP, 1, 1, nullptr, &word) != 0) return nullptr;
  for (int i = 0; i < kCols; ++i) {
    if (xgtrand(p, kLen[i] == 8 ? 1 : 2, nullptr, kLayout.src[i], kLen[i], nullptr, kLayout.dst[i], kLen[i]) != 0)
      return nullptr;
  }
  return xgtrane(p) == 0 ? p : nullptr;
}

// The hand-written loop: the same 16 copies a row, offsets and lengths known to the compiler (so each copy
// is inlined into plain moves), unrolled over the columns.
template <size_t... I>
inline void handrow(const unsigned char *src, unsigned char *dst, std::index_sequence<I...>) {
  (std::memcpy(dst + kLayout.dst[I], src + kLayout.src[I], kLen[I]), ...);
}

void handloop(const unsigned char *src, unsigned char *dst, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r, src += kSrcRow, dst += kDstRow) handrow(src, dst, std::make_index_sequence<kCols>{});
}

uint64_t checksum(const std::vector<unsigned char> &v) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
  return h;
}

}  // namespace

int main() {
  if (hsgblinit() != 0) {
    std::fprintf(stderr, "xgtran bench: host services did not start\n");
    return 1;
  }
  const int64_t rows = envnum("XGTRAN_BENCH_ROWS", 50000000);
  const int runs = static_cast<int>(envnum("XGTRAN_BENCH_RUNS", 3));
  std::vector<unsigned char> src(kBlock * kSrcRow), a(kBlock * kDstRow), b(kBlock * kDstRow);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + 7);

  // Build and compile time of one plan.
  constexpr int kBuilds = 50;
  const double c0 = now();
  for (int i = 0; i < kBuilds; ++i) xmfreeobj(build());
  const double perplan = (now() - c0) / kBuilds;

  xg_plan_t *plan = build();
  if (plan == nullptr) {
    std::fprintf(stderr, "xgtran bench: the plan did not compile\n");
    return 1;
  }
  xgtranblock(plan, src.data(), a.data(), kSrcRow, kDstRow, kBlock);
  handloop(src.data(), b.data(), kBlock);
  if (checksum(a) != checksum(b)) {
    std::fprintf(stderr, "xgtran bench: the plan and the hand loop disagree\n");
    return 1;
  }
  std::vector<double> tplan, thand;
  for (int r = 0; r < runs; ++r) {
    double t = now();
    for (int64_t done = 0; done < rows; done += kBlock) xgtranblock(plan, src.data(), a.data(), kSrcRow, kDstRow, kBlock);
    tplan.push_back(now() - t);
    t = now();
    for (int64_t done = 0; done < rows; done += kBlock) {
      handloop(src.data(), b.data(), kBlock);
      asm volatile("" : : "r"(b.data()) : "memory");  // keep every block's copies
    }
    thand.push_back(now() - t);
  }
  const double mp = median(tplan), mh = median(thand);
  std::printf("xgtran: %lld rows of %d columns in blocks of %lld, median of %d runs (load %s)\n",
              static_cast<long long>(rows), kCols, static_cast<long long>(kBlock), runs, loadavg().c_str());
  std::printf("  compiled plan  %8.3f s  %6.2f ns/row\n", mp, mp * 1e9 / static_cast<double>(rows));
  std::printf("  hand memcpy    %8.3f s  %6.2f ns/row\n", mh, mh * 1e9 / static_cast<double>(rows));
  std::printf("  ratio plan/hand %.2f\n", mp / mh);
  std::printf("  build and compile one plan: %.1f us\n", perplan * 1e6);
  xmfreeobj(plan);
  return 0;
}
