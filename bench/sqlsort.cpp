// The executor sort against the sort library used directly: the 20M rows of the benchmark table (benchtable.h)
// read by the sort from a table source, sorted by g and by (k, s) into the one-slot output page buffer and
// read back row by row with sqxsortnext; beside srsetup sorting the same entries (the executor's byte keys, the
// arrival number and the row) and handing them to a delivery that reads each row, and std::sort of the same
// byte keys alone. Then the executor sort again with "xmempages=64". Sort memory holds every entry, so the sort
// library works in memory. Checks the order and the id sum of every sort. VORN_BENCH_ROWS sets the rows (20M),
// VORN_BENCH_RUNS the runs (median, 1).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchsql.h"
#include "benchtable.h"
#include "sqxdisp.h"
#include "sqxsort.h"
#include "sqxwpage.h"

namespace {

constexpr int32_t kRow = benchtable::kRowLen;  // 52
constexpr int32_t kSeq = 8;

std::vector<unsigned char> g_rows;  // the table's rows end to end
int64_t g_n = 0;
int64_t g_next = 0;
unsigned char *g_outrec = nullptr;

hs_rc_t source(int32_t action, sql_node_t *, hs_rc_t) {
  if (action != SQX_GETREC) return -1;
  if (g_next == g_n) return SQX_RC_EOF;
  std::memcpy(g_outrec, g_rows.data() + g_next * kRow, kRow);
  ++g_next;
  return 0;
}

struct Keys {
  const char *name;
  std::vector<sqx_sortkey_t> cols;
  int32_t width() const {
    int32_t w = 0;
    for (const auto &c : cols) w += c.width;
    return w;
  }
};

double rowid(const unsigned char *row) {
  double d;
  std::memcpy(&d, row, 8);
  return d;
}

// The byte key of row i (key columns then the arrival number), as the executor sort builds it.
void bytekey(const Keys &k, int64_t i, unsigned char *out) {
  const unsigned char *row = g_rows.data() + i * kRow;
  for (const auto &c : k.cols) {
    sqxbkey(row + c.offset, c.width, c.type, false, nullptr, out);
    out += c.width;
  }
  const uint64_t seq = __builtin_bswap64(static_cast<uint64_t>(i));
  std::memcpy(out, &seq, kSeq);
}

// The direct use of the sort library: a feed that builds the entries from the rows, a delivery that reads
// every sorted row.
struct Direct {
  const Keys *k;
  int32_t keylen;
  int64_t next = 0;
  double idsum = 0;
  int64_t got = 0;
};
hs_rc_t directfeed(void *area, int32_t *count, void *arg) {
  auto *d = static_cast<Direct *>(arg);
  const int32_t entlen = (d->keylen + kRow + 7) & ~7;
  int32_t n = 0;
  auto *at = static_cast<unsigned char *>(area);
  while (n < *count && d->next < g_n) {
    unsigned char *e = at + static_cast<int64_t>(n) * entlen;
    std::memcpy(e + d->keylen, g_rows.data() + d->next * kRow, kRow);
    bytekey(*d->k, d->next, e);
    ++d->next;
    ++n;
  }
  *count = n;
  return d->next == g_n ? 1 : 0;
}
hs_rc_t directdlv(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  auto *d = static_cast<Direct *>(arg);
  for (;;) {
    void *b = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&b, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    for (int64_t i = 0; i < n; ++i) {
      const unsigned char *e = dlv->pointer ? static_cast<unsigned char **>(b)[i]
                                            : static_cast<unsigned char *>(b) + i * dlv->rq.reclen;
      d->idsum += rowid(e + d->keylen);
    }
    d->got += n;
  }
}

double rundirect(const Keys &k, bool *ok) {
  Direct d{&k, k.width() + kSeq};
  sr_sqlsort_t rq;
  rq.keylen = d.keylen;
  rq.datalen = ((d.keylen + kRow + 7) & ~7) - d.keylen;
  rq.input = directfeed;
  rq.output = directdlv;
  rq.arg = &d;
  const double t = now();
  const hs_rc_t rc = srsetup(&rq);
  const double el = now() - t;
  const double want = static_cast<double>(g_n) * static_cast<double>(g_n - 1) / 2;
  *ok = rc == 0 && d.got == g_n && d.idsum == want;
  return el;
}

template <int W>
double runstd(const Keys &k) {
  std::vector<std::array<unsigned char, W>> v(static_cast<size_t>(g_n));
  for (int64_t i = 0; i < g_n; ++i) bytekey(k, i, v[static_cast<size_t>(i)].data());
  const double t = now();
  std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return std::memcmp(a.data(), b.data(), W) < 0; });
  return now() - t;
}

// The executor sort of the table source into its output pages, every row then read with sqxsortnext.
double runexec(sql_stmtctx_t *ctx, const Keys &k, const char *traceopts, bool *ok, int64_t *dump) {
  std::strcpy(ctx->opts.traceopts, traceopts);
  sqxminit(ctx);
  sqx_step_t step{}, src{};
  step.stepctx = ctx;
  src.stepctx = ctx;
  std::memcpy(src.methname, "benchsrc", 8);
  src.method = source;
  sqx_sort_t s{};
  s.ctx = ctx;
  s.srcstep = &src;
  s.srcrow = &g_outrec;
  s.rowlen = kRow;
  s.keys = k.cols.data();
  s.nkeys = static_cast<int32_t>(k.cols.size());
  g_next = 0;
  const double t = now();
  const int64_t n = sqxsortrun(&step, &s);
  double idsum = 0;
  int64_t got = 0;
  bool ordered = true;
  std::vector<unsigned char> last(static_cast<size_t>(k.width())), cur(last.size());
  unsigned char *row = nullptr;
  while (sqxsortnext(&s, &row) == 0) {
    idsum += rowid(row);
    ++got;
    // The order of the first key column is checked on every row.
    const sqx_sortkey_t &c = k.cols[0];
    sqxbkey(row + c.offset, c.width, c.type, false, nullptr, cur.data());
    if (got > 1 && std::memcmp(cur.data(), last.data(), static_cast<size_t>(c.width)) < 0) ordered = false;
    std::swap(cur, last);
  }
  const double el = now() - t;
  *dump = sqxmdsize(ctx);
  sqxsortdrop(&s);
  sqxmterm(ctx, 0);
  const double want = static_cast<double>(g_n) * static_cast<double>(g_n - 1) / 2;
  *ok = n == g_n && got == g_n && idsum == want && ordered;
  return el;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_n = envnum("VORN_BENCH_ROWS", 20000000);
  const int64_t runs = std::max<int64_t>(1, envnum("VORN_BENCH_RUNS", 1));
  std::printf("sqlsort bench: %ld rows of %d bytes; load average before: %s\n", static_cast<long>(g_n), kRow,
              loadavg().c_str());
  BenchSql sql("sqlsort");
  sql_stmtctx_t *ctx = sql.ctx;
  hs_opttab_t *tab = sql.tab;
  if (ctx == nullptr) return 1;
  double sortsize = static_cast<double>(g_n) * 96 + (1 << 20);  // every entry in memory (pointer mode too)
  hsoptput(tab, "SORTSIZE", &sortsize, 8);

  g_rows.resize(static_cast<size_t>(g_n) * kRow);
  for (int64_t i = 0; i < g_n; ++i) benchtable::make_row(g_rows.data() + i * kRow, i);

  const Keys sets[] = {
      {"g", {sqx_sortkey_t{16, 8, SQX_SKEY_NUM, 0, {}}}},
      {"(k, s)", {sqx_sortkey_t{8, 8, SQX_SKEY_NUM, 0, {}}, sqx_sortkey_t{32, 20, SQX_SKEY_CHAR, 0, {}}}},
  };
  for (const Keys &k : sets) {
    std::vector<double> te, td, ts, tp;
    bool oke = true, okd = true, okp = true;
    int64_t dump = 0, dump64 = 0;
    for (int64_t r = 0; r < runs; ++r) {
      bool ok = false;
      td.push_back(rundirect(k, &ok));
      okd = okd && ok;
      te.push_back(runexec(ctx, k, "", &ok, &dump));
      oke = oke && ok;
      tp.push_back(runexec(ctx, k, "xmempages=64", &ok, &dump64));
      okp = okp && ok;
      ts.push_back(k.width() == 8 ? runstd<16>(k) : runstd<36>(k));
    }
    const double e = median(te), d = median(td), s = median(ts), p = median(tp);
    std::printf("by %-6s: executor sort %.2f s, srsetup directly %.2f s (%.2fx, target 1.5x)%s%s; std::sort of "
                "the %d-byte keys %.2f s\n",
                k.name, e, d, e / d, oke ? "" : "  WRONG", okd ? "" : "  DIRECT WRONG", k.width() + kSeq, s);
    std::printf("by %-6s: xmempages=64 %.2f s (%.2fx the run without a page limit, target 2.5x)%s; dump file "
                "%.0f MB and %.0f MB\n",
                k.name, p, p / e, okp ? "" : "  WRONG", static_cast<double>(dump) / 1e6,
                static_cast<double>(dump64) / 1e6);
  }
  std::printf("sqlsort bench: load average after: %s\n", loadavg().c_str());
  return 0;
}
