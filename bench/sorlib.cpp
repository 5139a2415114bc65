// The sort work-file library against std::sort: in-memory sorts of 20M 16-byte entries (move mode, the whole
// library and the kernel alone) and of 20M 40-byte entries (pointer mode kernel), each beside std::sort of the
// same entries; then a spilled sort of 100M 16-byte entries with SORTSIZE=256M beside the in-memory sort of the
// same entries plus dd writing and reading the same number of bytes in the work directory. A plain program:
// `bench_sorlib [scale [kernels]]` divides every entry count by scale (default 1); with "kernels" only the
// in-memory sorts run. Prints the load average before and after.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "benchkit.h"
#include "dapub.h"
#include "hsopt.h"
#include "optdef.h"
#include "sorheap.h"
#include "srfile.h"

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

template <int W>
struct Ent {
  unsigned char b[W];
};
template <int W>
bool key_less(const Ent<W> &a, const Ent<W> &b) {
  uint64_t x, y;
  std::memcpy(&x, a.b, 8);
  std::memcpy(&y, b.b, 8);
  return __builtin_bswap64(x) < __builtin_bswap64(y);
}

template <int W>
std::vector<Ent<W>> make(int64_t n, uint64_t seed) {
  std::vector<Ent<W>> v(static_cast<size_t>(n));
  Rng r{seed};
  for (auto &e : v) {
    for (int i = 0; i < W; i += 8) {
      uint64_t x = r.next();
      std::memcpy(e.b + i, &x, std::min(8, W - i));
    }
  }
  return v;
}

template <int W>
bool ordered(const Ent<W> *p, int64_t n) {
  for (int64_t i = 1; i < n; ++i)
    if (key_less(p[i], p[i - 1])) return false;
  return true;
}

// The feed of the spilled sort: entries drawn from a generator, never stored.
struct GenFeed {
  Rng r;
  int64_t left;
};
hs_rc_t gen_feed(void *area, int32_t *count, void *arg) {
  GenFeed *g = static_cast<GenFeed *>(arg);
  const int64_t n = std::min<int64_t>(*count, g->left);
  uint64_t *p = static_cast<uint64_t *>(area);
  for (int64_t i = 0; i < 2 * n; ++i) p[i] = g->r.next();
  g->left -= n;
  *count = static_cast<int32_t>(n);
  return n == 0 ? 1 : 0;
}
// The feed of an in-memory sort: copies entries from a vector.
struct VecFeed {
  const unsigned char *p;
  int64_t left;
  int width;
};
hs_rc_t vec_feed(void *area, int32_t *count, void *arg) {
  VecFeed *f = static_cast<VecFeed *>(arg);
  const int64_t n = std::min<int64_t>(*count, f->left);
  std::memcpy(area, f->p, static_cast<size_t>(n * f->width));
  f->p += n * f->width;
  f->left -= n;
  *count = static_cast<int32_t>(n);
  return n == 0 ? 1 : 0;
}
// Delivery that checks the order and counts the entries.
struct Check {
  int64_t count = 0;
  uint64_t last = 0;
  bool ok = true;
};
hs_rc_t check_dlv(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  Check *c = static_cast<Check *>(arg);
  for (;;) {
    void *b = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&b, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    const unsigned char *p = static_cast<const unsigned char *>(b);
    for (int64_t i = 0; i < n; ++i) {
      uint64_t k;
      std::memcpy(&k, p + i * 16, 8);
      k = __builtin_bswap64(k);
      if (k < c->last) c->ok = false;
      c->last = k;
    }
    c->count += n;
  }
}

double run_dd(const std::string &cmd) {
  double t = now();
  if (std::system(cmd.c_str()) != 0) std::printf("  (command failed: %s)\n", cmd.c_str());
  return now() - t;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as soon as it is measured
  const int64_t scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
  const bool kernels_only = argc > 2 && std::strcmp(argv[2], "kernels") == 0;
  const int64_t n1 = 20000000 / scale, n2 = 100000000 / scale;
  std::printf("sorlib bench: load average before: %s\n", loadavg().c_str());
  if (dainit() != 0) return 1;
  std::vector<uint64_t> block(optblksz() / 8 + 1);
  hs_opttab_t *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  optlayout(tab);
  optdefi(tab);
  hsoptset(tab);
  const char *tmp = std::getenv("TMPDIR");
  const std::string work = std::string(tmp ? tmp : "/tmp") + "/sorlib_bench_" + std::to_string(getpid());
  std::filesystem::create_directories(work);
  hsoptput(tab, "WORKPATH", work.data(), static_cast<int32_t>(work.size()));

  // 1. Move mode, 16-byte entries with 8-byte keys.
  {
    auto src = make<16>(n1, 1);
    auto a = src;
    double t = now();
    std::sort(a.begin(), a.end(), key_less<16>);
    const double t_std = now() - t;
    auto b = src;
    hs_keybld_t kd;
    hsiterinit(&kd, 8, 16);
    t = now();
    sorheap16(&kd, b.data(), n1, nullptr);
    const double t_kernel = now() - t;
    bool ok = ordered(b.data(), n1);
    double sortsize = static_cast<double>(n1) * 16 + 4096;
    hsoptput(tab, "SORTSIZE", &sortsize, 8);
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.mode = SOR_MODE_MOVE;
    VecFeed f{reinterpret_cast<const unsigned char *>(src.data()), n1, 16};
    Check c;
    t = now();
    hs_rc_t rc = sorrun(&req, vec_feed, &f, check_dlv, &c, nullptr);
    const double t_lib = now() - t;
    ok = ok && rc == 0 && c.ok && c.count == n1;
    std::printf("move mode, %ld entries of 16 bytes: std::sort %.2f s, sorheap16 %.2f s (%.2fx), sorrun in memory "
                "%.2f s (%.2fx)%s\n",
                static_cast<long>(n1), t_std, t_kernel, t_kernel / t_std, t_lib, t_lib / t_std, ok ? "" : "  WRONG ORDER");
  }
  // 2. Pointer mode, 40-byte entries with 8-byte keys: the kernel orders addresses.
  {
    auto src = make<40>(n1, 2);
    auto a = src;
    double t = now();
    std::sort(a.begin(), a.end(), key_less<40>);
    const double t_std = now() - t;
    hs_keybld_t kd;
    hsiterinit(&kd, 8, 40);
    std::vector<void *> ptrs(static_cast<size_t>(n1));
    t = now();
    sorheapptr(&kd, src.data(), n1, ptrs.data(), nullptr);
    const double t_kernel = now() - t;
    bool ok = true;
    for (int64_t i = 1; i < n1 && ok; ++i)
      ok = !key_less(*static_cast<Ent<40> *>(ptrs[static_cast<size_t>(i)]), *static_cast<Ent<40> *>(ptrs[static_cast<size_t>(i - 1)]));
    std::printf("pointer mode, %ld entries of 40 bytes: std::sort of the entries %.2f s, sorheapptr %.2f s (%.2fx)%s\n",
                static_cast<long>(n1), t_std, t_kernel, t_kernel / t_std, ok ? "" : "  WRONG ORDER");
  }
  // 3. Spilled sort of n2 16-byte entries with SORTSIZE=256M, beside the in-memory sort of the same entries and
  //    dd writing and reading as many bytes in the work directory.
  if (!kernels_only) {
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.mode = SOR_MODE_MOVE;
    double sortsize = 256.0 * 1024 * 1024;
    hsoptput(tab, "SORTSIZE", &sortsize, 8);
    GenFeed g{{7}, n2};
    Check c;
    double t = now();
    hs_rc_t rc = sorrun(&req, gen_feed, &g, check_dlv, &c, nullptr);
    const double t_spill = now() - t;
    const bool ok1 = rc == 0 && c.ok && c.count == n2;

    sortsize = static_cast<double>(n2) * 16 + 4096;
    hsoptput(tab, "SORTSIZE", &sortsize, 8);
    GenFeed g2{{7}, n2};
    Check c2;
    t = now();
    rc = sorrun(&req, gen_feed, &g2, check_dlv, &c2, nullptr);
    const double t_mem = now() - t;
    const bool ok2 = rc == 0 && c2.ok && c2.count == n2;

    const long mb = static_cast<long>(n2 * 16 / (1024 * 1024));
    const std::string f = work + "/dd.bin";
    const double t_w = run_dd("dd if=/dev/zero of=" + f + " bs=1M count=" + std::to_string(mb) + " 2>/dev/null");
    const double t_r = run_dd("dd if=" + f + " of=/dev/null bs=1M 2>/dev/null");
    std::filesystem::remove(f);
    const double base = t_mem + t_w + t_r;
    std::printf("spilled, %ld entries of 16 bytes, SORTSIZE=256M: %.2f s; in-memory sort %.2f s + dd write %.2f s + "
                "dd read %.2f s = %.2f s (%.2fx)%s\n",
                static_cast<long>(n2), t_spill, t_mem, t_w, t_r, base, t_spill / base, ok1 && ok2 ? "" : "  WRONG ORDER");
  }
  std::filesystem::remove_all(work);
  std::printf("sorlib bench: load average after: %s\n", loadavg().c_str());
  return 0;
}
