// Keyed work tables against std::map: 2M distinct 16-byte keys, each with 8 bytes of data, stored with
// sqxdput and then every key looked up with sqxdget (its data checked), beside std::map inserts and lookups
// of the same keys in the same order in the same run. The keys come in a random order. Twice: with the
// temporary B-tree's page pool of its default size (the tree then lives mostly in its file) and with
// XCI_MAXMEMORY holding the whole tree. VORN_BENCH_ROWS sets the keys (2M), VORN_BENCH_RUNS the runs
// (median, 3).
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchsql.h"
#include "sqxdtab.h"

namespace {

using Key = std::array<unsigned char, 16>;

std::vector<Key> makekeys(int64_t n) {
  std::vector<Key> v(static_cast<size_t>(n));
  uint64_t s = 0x9e3779b97f4a7c15u;
  for (int64_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Distinct: the index in the second half, a random first half.
    const uint64_t a = s, b = static_cast<uint64_t>(i);
    std::memcpy(v[static_cast<size_t>(i)].data(), &a, 8);
    std::memcpy(v[static_cast<size_t>(i)].data() + 8, &b, 8);
  }
  return v;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t n = envnum("VORN_BENCH_ROWS", 2000000);
  const int64_t runs = std::max<int64_t>(1, envnum("VORN_BENCH_RUNS", 3));
  std::printf("sqlwork bench: %ld keys of 16 bytes; load average before: %s\n", static_cast<long>(n),
              loadavg().c_str());
  BenchSql sql("sqlwork");
  sql_stmtctx_t *ctx = sql.ctx;
  hs_opttab_t *tab = sql.tab;
  if (ctx == nullptr) return 1;

  const std::vector<Key> keys = makekeys(n);
  // Twice: with the temporary B-tree's page pool of the default size, and with XCI_MAXMEMORY large enough
  // for the whole tree (256 MB), so that what the file under the pool costs shows beside the tree itself.
  for (int32_t maxmem : {0, 268435456}) {
    if (maxmem != 0) hsoptput(tab, "XCI_MAXMEMORY", &maxmem, 4);
    std::vector<double> tput, tget, mput, mget;
    bool ok = true;
    for (int64_t r = 0; r < runs; ++r) {
      sqx_dtab_t *t = sqxdcre(ctx, 16, 8, 1);
      if (t == nullptr) return 1;
      double at = now();
      for (int64_t i = 0; i < n; ++i) {
        const uint64_t d = static_cast<uint64_t>(i);
        if (sqxdput(t, keys[static_cast<size_t>(i)].data(), &d) != 0) ok = false;
      }
      tput.push_back(now() - at);
      at = now();
      for (int64_t i = 0; i < n; ++i) {
        unsigned char *data = nullptr;
        uint64_t d = 0;
        if (sqxdget(t, keys[static_cast<size_t>(i)].data(), &data) != 0) ok = false;
        else std::memcpy(&d, data, 8);
        if (d != static_cast<uint64_t>(i)) ok = false;
      }
      tget.push_back(now() - at);
      sqxddel(t);

      std::map<Key, uint64_t> m;
      at = now();
      for (int64_t i = 0; i < n; ++i) m.emplace(keys[static_cast<size_t>(i)], static_cast<uint64_t>(i));
      mput.push_back(now() - at);
      at = now();
      uint64_t sum = 0;
      for (int64_t i = 0; i < n; ++i) sum += m.find(keys[static_cast<size_t>(i)])->second;
      mget.push_back(now() - at);
      if (sum != static_cast<uint64_t>(n) * static_cast<uint64_t>(n - 1) / 2) ok = false;
    }
    const double p = median(tput), g = median(tget), mp = median(mput), mg = median(mget);
    std::printf("XCI_MAXMEMORY %s:\n", maxmem == 0 ? "unset (the pool's default)" : "256 MB");
    std::printf("  sqxdput %.2f s, std::map insert %.2f s (%.2fx, target 3x)\n", p, mp, p / mp);
    std::printf("  sqxdget %.2f s, std::map find %.2f s (%.2fx, target 3x)\n", g, mg, g / mg);
    std::printf("  both together %.2fx%s\n", (p + g) / (mp + mg), ok ? "" : "  WRONG");
  }
  std::printf("sqlwork bench: load average after: %s\n", loadavg().c_str());
  return 0;
}
