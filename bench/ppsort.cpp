// The parallel sort object against one-thread std::sort: a table of 20M rows (id, k with 1,000 values, g with
// 100,000 values, v double, s char 20) sorted by g as one key list with 8 threads, in memory and with
// SORTSIZE 64 MB (spilled runs), beside std::sort of the same entries (key and big-endian row number, as the
// sort builds them) in the same run. A plain program: `bench_ppsort [scale]` divides the row count by scale
// (default 1). Prints the load average before and after: the machine may be shared.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "../sda/tests/dataset.h"
#include "benchkit.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "optdef.h"
#include "ppsort.h"

namespace {

// Xorshift generator: each call updates s and returns the new state, so equal seeds give equal
// tables. The seed must not be 0, because shifts and xors of 0 give 0 forever.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

constexpr int32_t kRowLen = 52;  // id 8, k 8, g 8, v 8, s 20

// One sort entry: bytes 0 to 7 hold the key, bytes 8 to 15 the row number, both big-endian, so
// byte order is sort order.
struct Ent {
  unsigned char b[16];
};
// Orders entries as memcmp over 16 bytes would, one word at a time. Equality needs no swap; on a
// little-endian machine the swap restores the numeric value for the less-than. Row numbers break
// ties between equal keys, so the result is fully determined although std::sort is not stable.
bool ent_less(const Ent &a, const Ent &b) {
  uint64_t x, y;
  std::memcpy(&x, a.b, 8);
  std::memcpy(&y, b.b, 8);
  if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  std::memcpy(&x, a.b + 8, 8);
  std::memcpy(&y, b.b + 8, 8);
  return __builtin_bswap64(x) < __builtin_bswap64(y);
}

// The delivery: counts the entries and checks their order.
struct Check {
  int64_t count = 0;
  Ent last{};
  bool ok = true;
};
// Entries lie entlen bytes apart and the first 16 bytes of each are compared. The last entry is
// kept in Check, so order is also checked across the boundary between two calls. Check is updated
// without a lock, so calls that share one must not overlap.
hs_rc_t check(pps_parms_t *, pps_keylist_t *kl, const unsigned char *e, int64_t n, int32_t) {
  Check *c = static_cast<Check *>(kl->data);
  for (int64_t i = 0; i < n; ++i) {
    Ent x;
    std::memcpy(x.b, e + i * kl->entlen, 16);
    if (c->count > 0 && ent_less(x, c->last)) c->ok = false;
    c->last = x;
    ++c->count;
  }
  return 0;
}

// Returns the seconds of the sort call alone, or -1 if the object can't be created, in which case
// ok and runs stay unset. A failed sort still returns its time; ok carries the failure.
double run_pps(da_fid_t *fid, uint64_t memory, int64_t n, bool *ok, int64_t *runs) {
  pps_parms_t pm;
  pm.table = fid;
  pm.callback = check;
  pm.memory = memory;
  pm.threads = 8;
  pm.capacity = 1;
  pps_t *p = nullptr;
  if (ppscreate(&pm, &p) != 0) return -1;
  Check c;
  const int32_t g = 3;
  // Column 3 is G, counting from 1. The address of c comes back to the callback as kl->data, so c
  // must live until the sort ends.
  p->ops->addkey(p, 0x50, 1, &g, &c);
  const double t = now();
  const hs_rc_t rc = p->ops->sort(p);
  const double el = now() - t;
  *runs = 0;
  // The run counts belong to the sort object, so they are summed over the workers before it is
  // freed.
  for (int32_t w = 0; w < p->lists[0].nworkers; ++w) *runs += p->lists[0].workers[w].sorter->runs->count;
  p->ops->free(p);
  *ok = rc == 0 && c.ok && c.count == n;
  return el;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
  const int64_t n = 20000000 / scale;
  std::printf("ppsort bench: load average before: %s (the machine may be shared)\n", loadavg().c_str());
  if (hsgblinit() != 0 || dainit() != 0) return 1;
  // Words of 8 bytes keep the option table aligned, and the extra one covers a remainder: 100
  // bytes would take 13 words. The vector owns the table and must outlive its use.
  std::vector<uint64_t> block(optblksz() / 8 + 1);
  hs_opttab_t *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  optlayout(tab);
  optdefi(tab);
  hsoptset(tab);
  const char *tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp ? tmp : "/tmp") + "/ppsort_bench_" + std::to_string(getpid());
  const std::string libdir = root + "/lib", work = root + "/work";
  std::filesystem::create_directories(libdir);
  std::filesystem::create_directories(work);
  hsoptput(tab, "WORKPATH", work.data(), static_cast<int32_t>(work.size()));
  da_libparm_t lp;
  lp.path = libdir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) != 0) return 1;

  // The table.
  double t = now();
  da_openreq_t r;
  r.namelen = 5;
  std::memcpy(r.name, "bench", 5);
  r.mode = 1;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  da_fid_t *fid = nullptr;
  if (daropen(lib, &r, nullptr, &fid) != 0) return 1;
  static const char *names[5] = {"ID", "K", "G", "V", "S"};
  da_namestr_t v[5];
  for (int i = 0; i < 5; ++i) {
    // Columns start at 0, 8, 16, 24 and 32, the offsets at which the fill loop below copies the
    // values.
    dataset::column(v[i], names[i], i == 4 ? DA_VT_CHAR : DA_VT_NUM, 8 * i, i == 4 ? 20 : 8, i + 1);
  }
  if (dadefvars(fid, 5, v) != 0) return 1;
  std::vector<double> gs(static_cast<size_t>(n));
  {
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0) return 1;
    const int32_t batch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    DASETBUF(cb, &el, batch * kRowLen);
    Rng rg{42};
    for (int64_t at = 0; at < n;) {
      // The last batch may be short: 10,000 rows go out as 4096, 4096 and 1808.
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(batch, n - at));
      for (int32_t i = 0; i < k; ++i) {
        uint8_t *b = &buf[static_cast<size_t>(i) * kRowLen];
        const double id = static_cast<double>(at + i + 1), kk = static_cast<double>(rg.next() % 1000),
                     g = static_cast<double>(rg.next() % 100000), vv = static_cast<double>(rg.next() % 1000000) / 7;
        gs[static_cast<size_t>(at + i)] = g;
        std::memcpy(b, &id, 8);
        std::memcpy(b + 8, &kk, 8);
        std::memcpy(b + 16, &g, 8);
        std::memcpy(b + 24, &vv, 8);
        std::memset(b + 32, 'a' + static_cast<int>(rg.next() % 26), 20);
      }
      el.count = k;
      el.pos = -1;
      if (DAWRITEV(cb, 1) != 0) return 1;
      at += k;
    }
    DAFREEIOCB(cb);
  }
  darclos(fid);
  r.mode = 0;
  if (daropen(lib, &r, nullptr, &fid) != 0) return 1;
  std::printf("table of %ld rows written in %.1f s\n", static_cast<long>(n), now() - t);

  // The reference: std::sort of the same entries in one thread.
  std::vector<Ent> ents(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &gs[static_cast<size_t>(i)], 8);
    // Positive doubles get the sign bit set, negative ones are inverted, so unsigned order equals
    // numeric order: 1.0 (0x3FF0...) becomes 0xBFF0..., -1.0 (0xBFF0...) becomes 0x400F..., which
    // sorts lower.
    bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;  // order-preserving key
    const uint64_t kbe = __builtin_bswap64(bits), rbe = __builtin_bswap64(static_cast<uint64_t>(i + 1));
    std::memcpy(ents[static_cast<size_t>(i)].b, &kbe, 8);
    std::memcpy(ents[static_cast<size_t>(i)].b + 8, &rbe, 8);
  }
  gs.clear();
  gs.shrink_to_fit();
  t = now();
  std::sort(ents.begin(), ents.end(), ent_less);
  const double t_std = now() - t;
  ents.clear();
  ents.shrink_to_fit();
  std::printf("std::sort, one thread, %ld entries of 16 bytes: %.2f s\n", static_cast<long>(n), t_std);

  bool ok = false;
  int64_t runs = 0;
  const double t_mem = run_pps(fid, 0, n, &ok, &runs);
  std::printf("ppsort, 8 threads, in memory (table read included): %.2f s = %.2fx std::sort (goal <= 0.33x), "
              "runs on file %ld%s\n",
              t_mem, t_mem / t_std, static_cast<long>(runs), ok ? "" : "  WRONG");
  // At scale 1 the entries take 320 MB, about five times this limit. From scale 5 on they take
  // 64,000,000 bytes or less, under the limit of 67,108,864.
  const double t_spill = run_pps(fid, 64ull << 20, n, &ok, &runs);
  std::printf("ppsort, 8 threads, SORTSIZE 64 MB: %.2f s = %.2fx std::sort (goal <= 1.5x), runs on file %ld%s\n",
              t_spill, t_spill / t_std, static_cast<long>(runs), ok ? "" : "  WRONG");
  darclos(fid);
  dafrlib(lib);
  std::filesystem::remove_all(root);
  std::printf("ppsort bench: load average after: %s\n", loadavg().c_str());
  return 0;
}
