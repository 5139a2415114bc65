// Row evaluation speed: wheval over in-memory rows (id, k with 1,000 values, g with 100,000 values, v double,
// s char 20) for k = 7, a five-term AND and g IN 100 values, row by row and by slices of 256 rows (whevalsel,
// as the delivery workers evaluate their read windows), beside a hand-written loop of the same predicates over
// the same rows in the same run; then 8 threads, each with its own copy of the tree, against one. The rows
// are evaluated where they lie (WHBENCH_ROWS, default 20,000,000) and, for k = 7, also as a delivery worker
// sees them: copied a 64 KiB window at a time into one reused buffer and evaluated there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wheval.h"

namespace {

constexpr int kId = 0, kK = 8, kG = 16, kV = 24, kS = 32, kStride = 52;

wh_node_t *mk(int kind) {
  wh_node_t *n = nullptr;
  if (whnewnode(&n) != 0) std::abort();
  n->kind = static_cast<int16_t>(kind);
  return n;
}
wh_node_t *num(double v) {
  wh_node_t *n = mk(WH_LITN);
  n->vtype = -8;
  n->u.litn.value = v;
  return n;
}
wh_node_t *col(int64_t off, int vtype) {
  wh_node_t *n = mk(WH_NAME);
  n->vtype = static_cast<int16_t>(vtype);
  n->u.name.offset = off;
  return n;
}
wh_node_t *str(const char *s) {
  wh_node_t *n = mk(WH_LITC);
  n->u.litc.len = static_cast<int32_t>(std::strlen(s));
  std::memcpy(n->u.litc.buf, s, static_cast<size_t>(n->u.litc.len));
  n->u.litc.text = n->u.litc.buf;
  return n;
}
wh_node_t *op(int kind, std::initializer_list<wh_node_t *> kids) {
  wh_node_t *n = mk(kind);
  int i = 0;
  for (wh_node_t *k : kids) whsetkid(n, i++, k);
  return n;
}

std::vector<double> invalues() {
  std::vector<double> v;
  for (int i = 0; i < 100; ++i) v.push_back(i * 997.0);
  return v;
}

// The three predicates as trees.
wh_node_t *tree(int which) {
  switch (which) {
    case 0:
      return op(WH_CEQ, {col(kK, -8), num(7)});
    case 1:
      return op(WH_LAND, {op(WH_CGE, {col(kK, -8), num(100)}), op(WH_CLT, {col(kK, -8), num(900)}),
                          op(WH_CGT, {col(kG, -8), num(1000)}), op(WH_CLT, {col(kV, -8), num(0.9)}),
                          op(WH_CNE, {col(kS, 20), str("zzz")})});
    default: {
      std::vector<double> v = invalues();
      wh_node_t *list = mk(WH_SETN);
      list->u.set.width = 8;
      list->u.set.count = 100;
      auto *d = static_cast<double *>(std::malloc(100 * sizeof(double)));
      std::copy(v.begin(), v.end(), d);
      list->u.set.list = d;
      return op(WH_IN, {col(kG, -8), op(WH_SET, {list})});
    }
  }
}

inline double rd(const uint8_t *r, int off) {
  double d;
  std::memcpy(&d, r + off, 8);
  return d;
}

// The same predicates written by hand.
int64_t handloop(int which, const uint8_t *rows, int64_t n) {
  int64_t hits = 0;
  static const std::vector<double> in = invalues();
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t *r = rows + i * kStride;
    bool t;
    switch (which) {
      case 0:
        t = rd(r, kK) == 7;
        break;
      case 1: {
        double k = rd(r, kK);
        t = k >= 100 && k < 900 && rd(r, kG) > 1000 && rd(r, kV) < 0.9 && std::memcmp(r + kS, "zzz                 ", 20) != 0;
        break;
      }
      default:
        t = std::binary_search(in.begin(), in.end(), rd(r, kG));
        break;
    }
    hits += t;
  }
  return hits;
}

int64_t evalloop(wh_node_t *t, const uint8_t *rows, int64_t n) {
  int64_t hits = 0;
  for (int64_t i = 0; i < n; ++i) {
    int truth = 0;
    if (wheval(nullptr, t, rows + i * kStride, nullptr, 1, nullptr, &truth) != 0) std::abort();
    hits += truth;
  }
  return hits;
}

// The same by slices of 256 rows.
int64_t selloop(wh_node_t *t, const uint8_t *rows, int64_t n) {
  int64_t hits = 0;
  int32_t sel[256];
  for (int64_t i = 0; i < n; i += 256) {
    int32_t m = 0;
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(256, n - i));
    if (whevalsel(nullptr, t, rows + i * kStride, kStride, k, 1, nullptr, sel, &m) != 0) std::abort();
    hits += m;
  }
  return hits;
}

double seconds(const std::function<void()> &f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

}  // namespace

int main() {
  int64_t n = 20000000;
  if (const char *e = std::getenv("WHBENCH_ROWS")) n = std::atoll(e);
  std::vector<uint8_t> rows(static_cast<size_t>(n) * kStride);
  std::mt19937_64 rng(1);
  for (int64_t i = 0; i < n; ++i) {
    uint8_t *r = rows.data() + i * kStride;
    double id = static_cast<double>(i), k = static_cast<double>(rng() % 1000), g = static_cast<double>(rng() % 100000),
           v = static_cast<double>(rng() % 1000000) / 1e6;
    std::memcpy(r + kId, &id, 8);
    std::memcpy(r + kK, &k, 8);
    std::memcpy(r + kG, &g, 8);
    std::memcpy(r + kV, &v, 8);
    std::memset(r + kS, ' ', 20);
    std::snprintf(reinterpret_cast<char *>(r + kS), 20, "s%llu", static_cast<unsigned long long>(rng() % 50000));
    r[kS + std::strlen(reinterpret_cast<char *>(r + kS))] = ' ';
  }
  std::printf("where_bench: %lld rows of %d bytes, %u hardware threads\n", static_cast<long long>(n), kStride,
              std::thread::hardware_concurrency());
  const char *names[] = {"k = 7", "five-term AND", "g IN 100 values"};
  double one[3] = {};
  for (int w = 0; w < 3; ++w) {
    wh_node_t *t = tree(w);
    int64_t he = 0, hh = 0, hs = 0;
    // Best of three for each, alternating, so all see the same cache and load.
    double te = 1e30, th = 1e30, ts = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      te = std::min(te, seconds([&] { he = evalloop(t, rows.data(), n); }));
      ts = std::min(ts, seconds([&] { hs = selloop(t, rows.data(), n); }));
      th = std::min(th, seconds([&] { hh = handloop(w, rows.data(), n); }));
    }
    if (he != hh || hs != hh) {
      std::printf("where_bench: %s: wheval found %lld rows, by slices %lld, the loop %lld\n", names[w],
                  static_cast<long long>(he), static_cast<long long>(hs), static_cast<long long>(hh));
      return 1;
    }
    one[w] = te;
    std::printf("%-16s wheval %8.1f ms (%5.2f ns/row)  by slices %8.1f ms (%5.2f ns/row)  hand loop %8.1f ms  "
                "ratio %5.2f  rows %lld\n",
                names[w], te * 1e3, te * 1e9 / static_cast<double>(n), ts * 1e3, ts * 1e9 / static_cast<double>(n),
                th * 1e3, te / th, static_cast<long long>(he));
    whfree(&t, nullptr, nullptr);
  }
  // k = 7 as a delivery worker sees the rows: a window of 1,248 rows (the 64 KiB read buffer) copied into one
  // reused buffer, then evaluated there, row by row or by slices.
  {
    wh_node_t *t = tree(0);
    constexpr int64_t kWin = 1248;
    std::vector<uint8_t> win(static_cast<size_t>(kWin) * kStride);
    auto windows = [&](const std::function<int64_t(const uint8_t *, int64_t)> &f) {
      int64_t hits = 0;
      for (int64_t i = 0; i < n; i += kWin) {
        const int64_t k = std::min(kWin, n - i);
        std::memcpy(win.data(), rows.data() + i * kStride, static_cast<size_t>(k * kStride));
        hits += f(win.data(), k);
      }
      return hits;
    };
    int64_t hc = 0, he = 0, hs = 0;
    double tc = 1e30, te = 1e30, ts = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      tc = std::min(tc, seconds([&] { hc = windows([](const uint8_t *, int64_t) { return int64_t{0}; }); }));
      te = std::min(te, seconds([&] { he = windows([&](const uint8_t *r, int64_t k) { return evalloop(t, r, k); }); }));
      ts = std::min(ts, seconds([&] { hs = windows([&](const uint8_t *r, int64_t k) { return selloop(t, r, k); }); }));
    }
    if (he != hs || hc != 0) return 1;
    std::printf("k = 7, windows   copy alone %8.1f ms  + wheval %8.1f ms (%5.2f ns/row)  + by slices %8.1f ms (%5.2f "
                "ns/row)\n",
                tc * 1e3, (te - tc) * 1e3, (te - tc) * 1e9 / static_cast<double>(n), (ts - tc) * 1e3,
                (ts - tc) * 1e9 / static_cast<double>(n));
    whfree(&t, nullptr, nullptr);
  }
  // 8 threads, each with its own copy of the tree, over a slice of the rows each.
  for (int w = 0; w < 3; ++w) {
    const int nt = 8;
    std::vector<wh_node_t *> trees;
    for (int i = 0; i < nt; ++i) trees.push_back(tree(w));
    double best = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      best = std::min(best, seconds([&] {
        std::vector<std::thread> th;
        int64_t per = (n + nt - 1) / nt;
        for (int i = 0; i < nt; ++i) {
          th.emplace_back([&, i] {
            int64_t from = i * per, to = std::min(n, from + per);
            if (from < to) evalloop(trees[i], rows.data() + from * kStride, to - from);
          });
        }
        for (auto &x : th) x.join();
      }));
    }
    std::printf("%-16s 8 threads %8.1f ms  speed-up over one thread %5.2f\n", names[w], best * 1e3, one[w] / best);
    for (wh_node_t *t : trees) whfree(&t, nullptr, nullptr);
  }
  return 0;
}
