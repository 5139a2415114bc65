// The SQL parse entry under load: 100,000 small statements, each parsed by the entry (parser lock, scanner
// reset, lexer, a node per token from the statement pool), by 1 thread and by 8 threads each with its own
// statement context, beside a plain strlen scan of the same texts. The parse runs a flat list parser over
// the lexer's tokens (the SQL grammar is not part of this measurement), so the 8-thread figure shows what
// the one parser lock costs when many sessions parse at once. SQLPARSE_BENCH_N sets the statements,
// SQLPARSE_BENCH_RUNS the runs (median).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchkit.h"
#include "hsglobal.h"
#include "sqlctx.h"
#include "sqllex.h"
#include "sqlparse.h"
#include "sqlpnode.h"
#include "sqtnode.h"
#include "xmkpool.h"

namespace {

// Every token becomes a leaf of one list node; the list is the tree.
int listparse(void) {
  sql_node_t *list = SQLPmakenode(SQL_SLST);
  int t;
  while ((t = yylex()) != 0 && t != SQLTK_SEMICOLON) {
    sql_tokval_t v = sqllexval;
    SQLPsetnode(list, -1, t == SQLTK_NAME ? SQLPmakename(SQL_NAME, &v) : SQLPmakenode(SQL_LITN));
  }
  sqlpst.tree = list;
  return 0;
}

std::vector<std::string> texts(int64_t n) {
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++)
    v.push_back("SELECT a" + std::to_string(i % 97) + ", b, 'text " + std::to_string(i) +
                "' FROM t WHERE k = " + std::to_string(i) + " AND s <> 'x';");
  return v;
}

std::atomic<int64_t> g_sink{0};

// Parses statements [from, to) on the calling thread; its statement pools are renewed every 1000.
void parserange(const std::vector<std::string> &t, int64_t from, int64_t to) {
  sql_stmtctx_t *ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
  if (sqlctxinit(ctx) != 0 || sqlctxpools(ctx) != 0) std::abort();
  ctx->live = 1;
  int64_t kids = 0;
  for (int64_t i = from; i < to; i++) {
    sql_node_t *tree = nullptr;
    if (sqlparse(ctx, t[static_cast<size_t>(i)].c_str(), &tree, nullptr, nullptr, nullptr) != 0) std::abort();
    kids += tree->nkids;
    if ((i - from) % 1000 == 999) {
      sqlctxreset(ctx);
      if (sqlctxpools(ctx) != 0) std::abort();
    }
  }
  sqlctxreset(ctx);
  sqlctxterm(ctx);
  std::free(ctx);
  g_sink += kids;
}

double parserun(const std::vector<std::string> &t, int threads) {
  const int64_t n = static_cast<int64_t>(t.size());
  const double t0 = now();
  std::vector<std::thread> th;
  for (int k = 0; k < threads; k++) th.emplace_back(parserange, std::cref(t), n * k / threads, n * (k + 1) / threads);
  for (auto &x : th) x.join();
  return now() - t0;
}

double strlenrun(const std::vector<std::string> &t) {
  const double t0 = now();
  size_t total = 0;
  for (const auto &s : t) total += strlen(s.c_str());
  g_sink += static_cast<int64_t>(total);
  return now() - t0;
}

}  // namespace

int main() {
  if (hsgblinit() != 0 || xmkinit() == nullptr) {
    std::fprintf(stderr, "sqlparse_bench: the host layer did not start\n");
    return 1;
  }
  (void)sqlparseinit(nullptr);
  sqlparserset(listparse);
  const int64_t n = envnum("SQLPARSE_BENCH_N", 100000);
  const int runs = static_cast<int>(envnum("SQLPARSE_BENCH_RUNS", 5));
  const std::vector<std::string> t = texts(n);
  size_t bytes = 0;
  for (const auto &s : t) bytes += s.size();
  std::vector<double> t1, t8, ts;
  for (int r = 0; r < runs; r++) {
    t1.push_back(parserun(t, 1));
    t8.push_back(parserun(t, 8));
    ts.push_back(strlenrun(t));
  }
  const double a = median(t1), b = median(t8), s = median(ts);
  std::printf("load %s\n", loadavg().c_str());
  std::printf("%lld statements, %zu bytes, %d runs (median)\n", static_cast<long long>(n), bytes, runs);
  std::printf("parse 1 thread:   %.3f s (%.2f us a statement, %.1f MB/s)\n", a, a * 1e6 / static_cast<double>(n),
              static_cast<double>(bytes) / a / 1e6);
  std::printf("parse 8 threads:  %.3f s (%.2f us a statement; %.2f times the 1-thread time: the parser lock)\n", b,
              b * 1e6 / static_cast<double>(n), b / a);
  std::printf("strlen scan:      %.6f s (%.1f MB/s)\n", s, static_cast<double>(bytes) / s / 1e6);
  return g_sink.load() == 0 ? 1 : 0;
}
