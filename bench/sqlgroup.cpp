// The executor's grouped summary and union on built steps over rows in memory (k with 1,000 values, g with
// 100,000 values, v a double): GROUP BY k and GROUP BY g with SUM(v) and COUNT(*) through the executor sort
// and sqxsumg, beside a hand-written std::sort plus one pass and a hand-written one-thread hash aggregate of
// the same rows; and UNION ALL of the two halves through sqxuall beside the executor sort of all the rows.
// Every figure is the median of the runs; the load average is printed before and after.
//   bench_sqlgroup [rows] [runs]      (defaults: 2000000, 3)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "benchkit.h"
#include "dapub.h"
#include "hsglobal.h"
#include "sqlaggrn.h"
#include "sqlctx.h"
#include "sqlphase.h"
#include "sqlsym.h"
#include "sqxacc.h"
#include "sqxdisp.h"
#include "sqxsetop.h"
#include "sqxsort.h"
#include "sqxsum.h"
#include "sqxuniq.h"
#include "sqxwpage.h"
#include "xmkpool.h"

namespace {

struct Row {
  double k, g, v;
};

struct Feed {
  const Row *rows;
  size_t n, next;
};

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_REOPN) f->next = 0;
  if (action != SQX_GETREC) return last;
  if (f->next >= f->n) return SQX_RC_EOF;
  std::memcpy(s->outrec, &f->rows[f->next++], sizeof(Row));
  return SQX_RC_OK;
}

sql_stmtctx_t *g_ctx;
sql_sym_t *g_cols[3];
int64_t g_count;

sql_sym_t *mksym(int16_t kind) {
  auto *s = static_cast<sql_sym_t *>(sqlalloc(g_ctx, sizeof(sql_sym_t), 0));
  s->kind = kind;
  s->type = 1;
  s->length = 8;
  return s;
}
sql_node_t *leaf(sql_sym_t *s) {
  sql_node_t *n = sqtnew(g_ctx, SQL_SYM);
  sqlsymnode(g_ctx, n, s);
  return n;
}
void table(sqx_step_t *s, int32_t n, int16_t source) {
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(g_ctx, sizeof(sqx_colent_t) * (n + 1), 0));
  s->noutcols = n;
  for (int32_t i = 0; i < n; ++i) {
    sqx_colent_t &c = s->outcols[i];
    c.sym = g_cols[i];
    c.length = 8;
    c.type = 1;
    c.offset = c.offset2 = 8 * i;
    c.source = source;
  }
  s->reclen = 8 * n;
}
sql_node_t *feed(Feed *f) {
  sql_node_t *n = sqtnew(g_ctx, SQL_SRC);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = feedm;
  s->lkup = f;
  table(s, 3, 0);
  return n;
}
sql_node_t *sortof(sql_node_t *input, int32_t key) {
  sql_node_t *n = sqtnew(g_ctx, SQL_SORT);
  sqtsetchild(g_ctx, n, 1, input);
  sql_node_t *list = sqtnew(g_ctx, SQL_OBJ);
  sql_node_t *asc = sqtnew(g_ctx, SQL_ASC);
  sqtsetchild(g_ctx, asc, 0, leaf(g_cols[key]));
  sqtsetchild(g_ctx, list, -1, asc);
  sqtsetchild(g_ctx, n, 3, list);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = sqxsort;
  table(s, 3, 1);
  return n;
}
int32_t codeword(int32_t code) {
  for (int32_t i = 0; i < SQL_NAGGRNAMES; ++i)
    if (sqlaggrnames[i].code == code) return (i << 8) | code;
  return code;
}
// GROUP BY key: key, SUM(v), COUNT(*) over a sort of the feed.
sql_node_t *groupby(Feed *f, int32_t key) {
  sql_node_t *in = sortof(feed(f), key);
  sql_node_t *n = sqtnew(g_ctx, SQL_AGGR);
  sqtsetchild(g_ctx, n, 1, in);
  sql_node_t *g = sqtnew(g_ctx, SQL_OBJ);
  sqtsetchild(g_ctx, g, -1, leaf(g_cols[key]));
  sqtsetchild(g_ctx, n, 3, g);
  sql_node_t *list = sqtnew(g_ctx, SQL_TLST), *args = sqtnew(g_ctx, SQL_SLST);
  sql_sym_t *res[2];
  const int32_t codes[2] = {SQX_AGG_SUM, SQX_AGG_COUNTROWS};
  for (int i = 0; i < 2; ++i) {
    res[i] = mksym(SYM_AGGR);
    res[i]->agg.code = codeword(codes[i]);
    res[i]->agg.src = i == 0 ? g_cols[2] : nullptr;
    sql_sym_t *st = mksym(SYM_STAR);
    st->star.src = res[i]->agg.src;
    st->star.count = sqlaggrbits(codes[i]);
    sqtsetchild(g_ctx, args, -1, leaf(st));
    sql_node_t *e = leaf(res[i]);
    e->symb.attr1 = static_cast<int16_t>(i);
    sqtsetchild(g_ctx, list, -1, e);
  }
  sqtsetchild(g_ctx, n, 7, list);
  sqtsetchild(g_ctx, n, 8, args);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = sqxsumg;
  s->ncarcols = 2;
  s->carcols = static_cast<sqx_colent_t *>(sqlalloc(g_ctx, sizeof(sqx_colent_t) * 3, 0));
  s->noutcols = 3;
  s->outcols = static_cast<sqx_colent_t *>(sqlalloc(g_ctx, sizeof(sqx_colent_t) * 4, 0));
  for (int i = 0; i < 2; ++i) {
    s->carcols[i] = sqx_colent_t{res[i], 0, 8, 1, 0, 8 * i, 8 * i};
    s->outcols[i + 1] = sqx_colent_t{res[i], 0, 8, 1, 0, 8 * (i + 1), 8 * i};
  }
  s->outcols[0] = sqx_colent_t{g_cols[key], 0, 8, 1, 1, 0, 8 * key};
  s->workbuf = static_cast<char *>(sqlalloc(g_ctx, 16, 0));
  s->reclen = 24;
  s->outrec = static_cast<char *>(sqlalloc(g_ctx, 24, 0));
  return n;
}
sql_node_t *unionall(Feed *a, Feed *b) {
  sql_node_t *n = sqtnew(g_ctx, SQL_UALL);
  sql_node_t *pair = sqtnew(g_ctx, SQL_FROM);
  sqtsetchild(g_ctx, pair, 0, feed(a));
  sqtsetchild(g_ctx, pair, 1, feed(b));
  sqtsetchild(g_ctx, n, 1, pair);
  sqx_step_t *s = sqxstepnew(g_ctx, n);
  s->method = sqxuall;
  table(s, 3, 1);
  s->outrec = static_cast<char *>(sqlalloc(g_ctx, 24, 0));
  return n;
}
sql_node_t *sortall(Feed *f) {
  sql_node_t *n = sortof(feed(f), 1);
  static_cast<sqx_step_t *>(n->data)->outrec = static_cast<char *>(sqlalloc(g_ctx, 24, 0));
  return n;
}

sql_node_t *g_top;
// Runs the node to its end: the rows it gave.
int64_t drain(sql_node_t *top) {
  g_top = top;
  g_count = 0;
  if (sqxminit(g_ctx) != 0) return -1;
  sqlstmtrun(g_ctx, [](sql_stmtctx_t *c, void *) {
    sqxpush(c, g_top, SQX_OPEN);
    sqxpush(c, g_top, SQX_INIT);
    hs_rc_t last = 0;
    xdisp(c, &last);
    for (;;) {
      sqxpush(c, g_top, SQX_GETREC);
      if (xdisp(c, &last) != SQX_DISP_EMPTY || last != SQX_RC_OK) break;
      ++g_count;
    }
    sqxpush(c, g_top, SQX_TERM);
    sqxpush(c, g_top, SQX_CLOSE);
    xdisp(c, nullptr);
  }, nullptr);
  sqxmterm(g_ctx, 0);
  return g_count;
}

}  // namespace

int main(int argc, char **argv) {
  const size_t nrows = argc > 1 ? static_cast<size_t>(std::atoll(argv[1])) : 2000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("load before: %s\n", loadavg().c_str());
  if (hsgblinit() != 0 || xmkinit() == nullptr || dainit() != 0) return 1;
  sqlphaseinit();
  char tmpl[] = "/tmp/vornsqlgroupXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  setenv("TMPDIR", tmpl, 1);
  std::vector<Row> rows(nrows);
  std::mt19937_64 rnd(7);
  for (Row &r : rows) {
    r.k = static_cast<double>(rnd() % 1000);
    r.g = static_cast<double>(rnd() % 100000);
    r.v = static_cast<double>(rnd() % 1000000) / 100;
  }
  for (int key : {0, 1}) {
    std::vector<double> ex, hand, hash;
    int64_t groups = 0;
    for (int r = 0; r < runs; ++r) {
      g_ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
      std::memcpy(g_ctx->tag, "ESPT  ", 6);
      if (sqlctxinit(g_ctx) != 0 || sqlctxpools(g_ctx) != 0) return 1;
      g_ctx->live = 1;
      for (int i = 0; i < 3; ++i) g_cols[i] = mksym(SYM_VAR);
      Feed f{rows.data(), rows.size(), 0};
      sql_node_t *top = groupby(&f, key);
      double t = now();
      groups = drain(top);
      ex.push_back(now() - t);
      sqlctxreset(g_ctx);
      sqlctxterm(g_ctx);
      std::free(g_ctx);
      // std::sort plus one pass.
      std::vector<Row> copy = rows;
      t = now();
      std::sort(copy.begin(), copy.end(), [key](const Row &a, const Row &b) {
        return key == 0 ? a.k < b.k : a.g < b.g;
      });
      int64_t n = 0;
      double sum = 0, cur = -1;
      std::vector<std::pair<double, double>> out;
      for (const Row &x : copy) {
        const double kv = key == 0 ? x.k : x.g;
        if (kv != cur && n > 0) {
          out.emplace_back(cur, sum);
          sum = 0;
        }
        cur = kv;
        sum += x.v;
        ++n;
      }
      out.emplace_back(cur, sum);
      hand.push_back(now() - t);
      // One-thread hash aggregate.
      t = now();
      std::unordered_map<double, std::pair<double, int64_t>> h;
      h.reserve(key == 0 ? 2048 : 200000);
      for (const Row &x : rows) {
        auto &e = h[key == 0 ? x.k : x.g];
        e.first += x.v;
        ++e.second;
      }
      hash.push_back(now() - t);
      if (static_cast<int64_t>(out.size()) != groups || h.size() != out.size())
        std::printf("group counts differ: %lld %zu %zu\n", static_cast<long long>(groups), out.size(), h.size());
    }
    std::printf("GROUP BY %s (%lld groups, %zu rows): executor %.3f s, std::sort + pass %.3f s (%.2fx), hash %.3f s\n",
                key == 0 ? "k" : "g", static_cast<long long>(groups), nrows, median(ex), median(hand),
                median(ex) / median(hand), median(hash));
  }
  {
    std::vector<double> un, so;
    for (int r = 0; r < runs; ++r) {
      g_ctx = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
      std::memcpy(g_ctx->tag, "ESPT  ", 6);
      if (sqlctxinit(g_ctx) != 0 || sqlctxpools(g_ctx) != 0) return 1;
      g_ctx->live = 1;
      for (int i = 0; i < 3; ++i) g_cols[i] = mksym(SYM_VAR);
      Feed a{rows.data(), rows.size() / 2, 0}, b{rows.data() + rows.size() / 2, rows.size() - rows.size() / 2, 0};
      double t = now();
      const int64_t nu = drain(unionall(&a, &b));
      un.push_back(now() - t);
      Feed all{rows.data(), rows.size(), 0};
      t = now();
      const int64_t ns = drain(sortall(&all));
      so.push_back(now() - t);
      if (nu != static_cast<int64_t>(nrows) || ns != static_cast<int64_t>(nrows))
        std::printf("row counts differ: %lld %lld\n", static_cast<long long>(nu), static_cast<long long>(ns));
      sqlctxreset(g_ctx);
      sqlctxterm(g_ctx);
      std::free(g_ctx);
    }
    std::printf("UNION ALL of two halves %.3f s, executor sort of all rows %.3f s (%.2fx)\n", median(un), median(so),
                median(un) / median(so));
  }
  std::printf("load after: %s\n", loadavg().c_str());
  return 0;
}
