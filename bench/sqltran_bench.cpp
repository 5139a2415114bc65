// Condition normalisation of long value lists: WHERE x IN (50,000 shuffled literals) and the chain
// x = 1 OR x = 2 OR ... OR x = 5000 (nested as the grammar builds it), each through sqltran, beside std::sort
// of the same 50,000 doubles in the same run. SQLTRAN_BENCH_N sets the IN literals, SQLTRAN_BENCH_OR the OR
// terms, SQLTRAN_BENCH_RUNS the runs (median).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "benchkit.h"
#include "hsglobal.h"
#include "sqlctx.h"
#include "sqltran.h"
#include "sqtnode.h"
#include "xmkpool.h"

namespace {

// The name field is blank-filled to its 32 bytes before the letter goes in, so no stale bytes
// follow it. The vtype of -8 is the one number() gives its literals. A new node is made at each
// call, so the terms of orchain share no child.
sql_node_t *column(sql_stmtctx_t *ctx) {
  sql_node_t *n = sqtnew(ctx, SQL_NAME);
  std::memset(n->name.name, ' ', 32);
  n->name.name[0] = 'x';
  n->name.namelen = 1;
  n->vtype = -8;
  return n;
}
sql_node_t *number(sql_stmtctx_t *ctx, double v) {
  sql_node_t *n = sqtnew(ctx, SQL_LITN);
  n->vtype = -8;
  n->litn.value = v;
  return n;
}

// The literals go into the set in the order of `values`, so the shuffle made in main reaches
// sqltran. Child 0 is the column and child 1 the set, which main reads back after the call.
sql_node_t *inlist(sql_stmtctx_t *ctx, const std::vector<double> &values) {
  sql_node_t *set = sqtnew(ctx, SQL_SET);
  for (double v : values) sqtsetchild(ctx, set, -1, number(ctx, v));
  sql_node_t *in = sqtnew(ctx, SQL_IN);
  sqtsetchild(ctx, in, 0, column(ctx));
  sqtsetchild(ctx, in, 1, set);
  return in;
}

// Each round puts the tree so far on the left of a new OR: n = 3 gives ((x = 1 OR x = 2) OR x =
// 3). So n terms make n - 1 OR nodes, nested n - 1 deep on the left side. With n below 1 the
// result is null.
sql_node_t *orchain(sql_stmtctx_t *ctx, int64_t n) {
  sql_node_t *tree = nullptr;
  for (int64_t i = 1; i <= n; i++) {
    sql_node_t *eq = sqtnew(ctx, SQL_CEQ);
    sqtsetchild(ctx, eq, 0, column(ctx));
    sqtsetchild(ctx, eq, 1, number(ctx, static_cast<double>(i)));
    if (tree == nullptr) {
      tree = eq;
      continue;
    }
    sql_node_t *o = sqtnew(ctx, SQL_LOR);
    sqtsetchild(ctx, o, 0, tree);
    sqtsetchild(ctx, o, 1, eq);
    tree = o;
  }
  return tree;
}

int64_t g_sink = 0;

}  // namespace

int main() {
  if (hsgblinit() != 0 || xmkinit() == nullptr) {
    std::fprintf(stderr, "sqltran_bench: the host layer did not start\n");
    return 1;
  }
  const int64_t n = envnum("SQLTRAN_BENCH_N", 50000);
  const int64_t nor = envnum("SQLTRAN_BENCH_OR", 5000);
  const int runs = static_cast<int>(envnum("SQLTRAN_BENCH_RUNS", 5));
  std::vector<double> values(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; i++) values[static_cast<size_t>(i)] = static_cast<double>(i);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));

  sql_stmtctx_t *ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
  if (sqlctxinit(ctx) != 0 || sqlctxpools(ctx) != 0) return 1;
  ctx->live = 1;
  std::vector<double> tin, tor, tsort;
  for (int r = 0; r < runs; r++) {
    // Both trees are built before the clock starts, and anew in each run, because sqltran rewrites
    // the tree it is given.
    sql_node_t *in = inlist(ctx, values);
    double t0 = now();
    sqltran(ctx, in, 0, 0);
    tin.push_back(now() - t0);
    g_sink += sqtchild(in, 1)->nkids;

    sql_node_t *o = orchain(ctx, nor);
    t0 = now();
    sqltran(ctx, o, 0, 0);
    tor.push_back(now() - t0);
    // The rewrite happens in the root node itself: `o` came in as SQL_LOR and the same pointer
    // must now hold SQL_IN, with the set as its child 1.
    if (o->code != SQL_IN) {
      std::fprintf(stderr, "sqltran_bench: the OR chain did not become IN\n");
      return 1;
    }
    g_sink += sqtchild(o, 1)->nkids;

    // Sorting a copy keeps `values` shuffled for the next run; the copying stays outside the
    // timing.
    std::vector<double> copy = values;
    t0 = now();
    std::sort(copy.begin(), copy.end());
    tsort.push_back(now() - t0);
    // Adds 0, the smallest of the values 0 to n - 1, but makes the sorted result count as used.
    g_sink += static_cast<int64_t>(copy[0]);

    sqlctxreset(ctx);
    if (sqlctxpools(ctx) != 0) return 1;
  }
  sqlctxreset(ctx);
  sqlctxterm(ctx);
  std::free(ctx);
  const double a = median(tin), b = median(tor), s = median(tsort);
  std::printf("load %s\n", loadavg().c_str());
  std::printf("%d runs (median)\n", runs);
  std::printf("x IN (%lld shuffled literals): %.4f s (%.1f times std::sort)\n", static_cast<long long>(n), a, a / s);
  std::printf("x = 1 OR ... OR x = %lld:       %.4f s (%.1f times std::sort)\n", static_cast<long long>(nor), b,
              b / s);
  std::printf("std::sort of %lld doubles:      %.4f s\n", static_cast<long long>(n), s);
  return g_sink == 0 ? 1 : 0;
}
