// The step-loop join, the merge join and the index join run by the dispatcher over row feeds of the test, each compared as
// a row multiset with a brute-force join computed here: inner, inner-kept and full step-loop joins with
// duplicate, missing and -0/0 keys over an outer input of many work pages (spilled to the dump file under a
// small page allowance) and an inner input of several pages, empty sides, no matching pair, a WHERE-rejected
// pair, the missing-key flag; index joins with kept outer rows of 0, 1 and 3 matches, skipped missing keys,
// an empty inner table, a rejecting join condition and reopn.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsutil.h"
#include "sqlrow.h"
#include "sqxdisp.h"
#include "sqxjm.h"
#include "sqxjndx.h"
#include "sqxjsl.h"
#include "sqxuniq.h"
#include "sqxworkfix.h"
#include "xkeyset.h"

namespace {

using Row = std::vector<double>;
using Rows = std::vector<Row>;

// A feed: the rows of its step's column count, one a getrec; reopn starts again.
struct Feed {
  Rows rows;
  size_t next = 0;
  int64_t getrecs = 0;
};

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_REOPN) f->next = 0;
  if (action != SQX_GETREC) return last;
  ++f->getrecs;
  if (f->next >= f->rows.size()) return SQX_RC_EOF;
  const Row &r = f->rows[f->next++];
  for (int32_t i = 0; i < s->noutcols; ++i) std::memcpy(s->outrec + s->outcols[i].offset, &r[i], 8);
  return SQX_RC_OK;
}

// An inner table source that answers keyed access as the table source does: 27 makes the key-value set
// over the join's value table (end of data for an empty table), 28 positions at the key buffer, getrec
// gives the rows of that key and then end of data; a getrec before any position reads nothing.
struct Keyed {
  Rows rows;
  hpde_col_t col{};
  xkeycol_t kc{};
  xkeydef_t def{};
  sqx_srclkup_t lk{};
  char keybuf[8]{};
  char cur[8]{};
  size_t next = 0;
  bool positioned = false;
  int n27 = 0, n28 = 0;
  int64_t delivered = 0;
};

hs_rc_t keyedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *k = static_cast<Keyed *>(s->lkup);
  auto *lk = static_cast<sqx_srclkup_t *>(s->srclkup);
  switch (action) {
    case 27: {
      ++k->n27;
      if (k->rows.empty()) return SQX_RC_EOF;
      if (lk == nullptr || lk->values == nullptr) return SQX_RC_FAIL;
      xkeyfree(lk->keyset);
      lk->keyset = nullptr;
      if (xkeyinit(s, &k->def, &lk->keyset) != 0 || xkeyadd(lk->keyset, 1, 0, lk->values[0], 8) != 0 ||
          xkeyend(lk->keyset) != 0)
        return SQX_RC_FAIL;
      return 0;
    }
    case 28:
      ++k->n28;
      std::memcpy(k->cur, lk->keybuf, 8);
      k->next = 0;
      k->positioned = true;
      return 0;
    case SQX_GETREC:
      if (!k->positioned) return SQX_RC_EOF;
      for (; k->next < k->rows.size(); ++k->next) {
        const Row &r = k->rows[k->next];
        char key[8];
        if (xvstore(&k->def, 1, &r[0], 8, key) != 0) return SQX_RC_FAIL;
        if (std::memcmp(key, k->cur, 8) != 0) continue;
        for (int32_t i = 0; i < s->noutcols; ++i) std::memcpy(s->outrec + s->outcols[i].offset, &r[i], 8);
        ++k->next;
        ++k->delivered;
        return SQX_RC_OK;
      }
      return SQX_RC_EOF;
    case SQX_TERM:
      xkeyfree(lk != nullptr ? lk->keyset : nullptr);
      if (lk != nullptr) lk->keyset = nullptr;
      return last;
    default:
      return last;
  }
}

std::string bytes(const Row &r) { return std::string(reinterpret_cast<const char *>(r.data()), r.size() * 8); }

Rows sorted(Rows r) {
  std::sort(r.begin(), r.end(), [](const Row &a, const Row &b) { return bytes(a) < bytes(b); });
  return r;
}

bool same(const Rows &a, const Rows &b) {
  if (a.size() != b.size()) return false;
  const Rows x = sorted(a), y = sorted(b);
  for (size_t i = 0; i < x.size(); ++i)
    if (bytes(x[i]) != bytes(y[i])) return false;
  return true;
}

// Key equality as the join compares: -0 equals 0, a missing value equals only the same kind of missing
// value, and never when missing values make comparisons unknown.
bool keyeq(double a, double b, bool unknown) {
  const bool ma = hsismiss(a), mb = hsismiss(b);
  if (ma || mb) return !unknown && ma && mb && std::memcmp(&a, &b, 8) == 0;
  return a == b;
}

// The brute-force join of rows (key, value) on the key: kind 0 inner, 1 inner rows kept, 2 both kept;
// `pass` rejects pairs as a WHERE does.
template <typename Pass>
Rows brute(const Rows &outer, const Rows &inner, int kind, bool unknown, Pass pass) {
  const double M = hsmissval('.');
  Rows out;
  std::vector<bool> om(outer.size()), im(inner.size());
  for (size_t o = 0; o < outer.size(); ++o)
    for (size_t i = 0; i < inner.size(); ++i)
      if (keyeq(outer[o][0], inner[i][0], unknown) && pass(outer[o], inner[i])) {
        out.push_back({outer[o][0], outer[o][1], inner[i][0], inner[i][1]});
        om[o] = im[i] = true;
      }
  if (kind >= 1)
    for (size_t i = 0; i < inner.size(); ++i)
      if (!im[i]) out.push_back({M, M, inner[i][0], inner[i][1]});
  if (kind == 2)
    for (size_t o = 0; o < outer.size(); ++o)
      if (!om[o]) out.push_back({outer[o][0], outer[o][1], M, M});
  return out;
}

std::string show(const Rows &rows) {
  std::string s;
  for (const auto &r : sorted(rows)) {
    s += "(";
    for (double d : r) s += (hsismiss(d) ? "M" : std::to_string(d)) + " ";
    s += ")";
  }
  return s.size() > 2000 ? s.substr(0, 2000) + "..." : s;
}

class SqxJoin : public SqxWorkFix {
 protected:
  // A column reference to input `input` at `offset`.
  sql_node_t *ref(int16_t input, int64_t offset) {
    sql_node_t *x = sqtnew(ctx, SQL_SYM);
    x->symb.bound = 1;
    x->symb.input = input;
    x->symb.offset = offset;
    x->symb.loclen = 8;
    x->symb.loctype = 1;
    return x;
  }
  sql_node_t *cmp(int16_t code, sql_node_t *a, sql_node_t *b) {
    sql_node_t *c = sqtnew(ctx, code);
    sqtsetchild(ctx, c, 0, a);
    sqtsetchild(ctx, c, 1, b);
    return c;
  }
  sql_node_t *lit(double v) {
    sql_node_t *l = sqtnew(ctx, SQL_LITN);
    l->litn.value = v;
    return l;
  }
  // A feed step of two numeric columns in a record of `reclen` bytes (wide records make few rows a page).
  sql_node_t *feed(void *f, sqx_method_t m, int64_t reclen) {
    sql_node_t *n = sqtnew(ctx, SQL_SRC);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = m;
    s->lkup = f;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->noutcols = 2;
    for (int32_t i = 0; i < 2; ++i) {
      sqx_colent_t &c = s->outcols[i];
      c.sym = &syms_[i];
      c.length = 8;
      c.type = 1;
      c.offset = c.offset2 = 8 * i;
    }
    s->reclen = reclen;
    return n;
  }
  // A join of the method over the two inputs: output (outer key, outer value, inner key, inner value).
  sql_node_t *join(sqx_method_t m, sql_node_t *outer, sql_node_t *inner, int64_t flags) {
    sql_node_t *n = sqtnew(ctx, SQL_JOIN);
    sql_node_t *pair = sqtnew(ctx, SQL_FROM);
    sqtsetchild(ctx, pair, 0, outer);
    sqtsetchild(ctx, pair, 1, inner);
    sqtsetchild(ctx, n, 1, pair);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = m;
    s->flags = flags;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 4, 0));
    s->noutcols = 4;
    for (int32_t i = 0; i < 4; ++i) {
      sqx_colent_t &c = s->outcols[i];
      c.sym = &syms_[2 + i];
      c.length = 8;
      c.type = 1;
      c.offset = 8 * i;
      c.source = static_cast<int16_t>(i < 2 ? 1 : 2);
      c.offset2 = 8 * (i % 2);
    }
    s->reclen = 32;
    s->outrec = static_cast<char *>(sqlalloc(ctx, 32, 0));
    return n;
  }
  // Runs init and open, then getrec to the end (reopn and again `again` times): the rows seen.
  Rows run(sql_node_t *top, int again = 0) {
    top_ = top;
    again_ = again;
    out_.clear();
    EXPECT_EQ(sqxminit(ctx), 0);
    const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
      auto *self = static_cast<SqxJoin *>(arg);
      sqx_step_t *s = static_cast<sqx_step_t *>(self->top_->data);
      sqxpush(c, self->top_, SQX_OPEN);
      sqxpush(c, self->top_, SQX_INIT);
      hs_rc_t last = 0;
      EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
      self->last_ = last;
      for (int pass = 0; pass <= self->again_ && last >= 0; ++pass) {
        if (pass > 0) {
          sqxpush(c, self->top_, SQX_REOPN);
          EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
        }
        for (int guard = 0; guard < 4000000; ++guard) {
          sqxpush(c, self->top_, SQX_GETREC);
          xdisp(c, &last);
          if (last != SQX_RC_OK) break;
          Row r(4);
          std::memcpy(r.data(), s->outrec, 32);
          self->out_.push_back(r);
        }
        self->last_ = last;
      }
      sqxpush(c, self->top_, SQX_TERM);
      sqxpush(c, self->top_, SQX_CLOSE);
      xdisp(c, nullptr);
    }, this);
    EXPECT_EQ(ran, 0);
    sqxmterm(ctx, 0);
    return out_;
  }
  sql_node_t *top_ = nullptr;
  int again_ = 0;
  hs_rc_t last_ = 0;
  Rows out_;
  int64_t syms_[8]{};  // stand-ins for column symbols: only their addresses are compared
};

// Rows (key, value): keys from a skewed cycle with missing values of two kinds and -0 among them.
Rows keyed(int n, int mod, int seed) {
  Rows r;
  const double M = hsmissval('.'), A = hsmissval('A');
  for (int i = 0; i < n; ++i) {
    const int h = (i * 7919 + seed * 104729) % 997;
    double k = h < 500 ? h % 3 : h % mod;  // half of the rows on three keys
    if (h % 53 == 0) k = M;
    else if (h % 59 == 0) k = A;
    else if (k == 0 && h % 2 == 1) k = -0.0;
    r.push_back({k, static_cast<double>(i)});
  }
  return r;
}

// Inner, inner-kept and full joins over an outer input of 13 pages and more (slots of 1008 bytes: 32 rows
// a page) and an inner input of 4 pages; with xmempages=4 the outer pages go through the dump file.
TEST_F(SqxJoin, StepLoopJoinsEqualTheBruteForceJoin) {
  struct Case {
    const char *name;
    int nouter, ninner;
    const char *details;
  };
  const Case cases[] = {
      {"many pages", 420, 110, ""},
      {"spilled pages", 420, 110, "xmempages=4"},
      {"one page each", 20, 7, ""},
      {"empty outer", 0, 40, ""},
      {"empty inner", 40, 0, ""},
      {"both empty", 0, 0, ""},
      {"inner page exactly full", 33, 32, ""},
  };
  for (const Case &c : cases)
    for (int kind = 0; kind <= 2; ++kind) {
      std::strcpy(ctx->opts.traceopts, c.details);
      ctx->buffersize = 32000;
      Feed o{keyed(c.nouter, 40, 1)}, i{keyed(c.ninner, 60, 2)};
      sql_node_t *n = join(sqxjsl, feed(&o, feedm, 1000), feed(&i, feedm, 1000), kind);
      sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
      const Rows got = run(n);
      const Rows want = brute(o.rows, i.rows, kind, false, [](const Row &, const Row &) { return true; });
      EXPECT_TRUE(same(got, want)) << c.name << " kind " << kind << ": got " << got.size() << " want "
                                   << want.size();
      EXPECT_EQ(last_, SQX_RC_EOF) << c.name << " kind " << kind;
      // The inner input is read once; the outer input once.
      EXPECT_LE(i.getrecs, static_cast<int64_t>(c.ninner) + 1) << c.name;
      EXPECT_LE(o.getrecs, static_cast<int64_t>(c.nouter) + 1) << c.name;
      if (c.ninner == 0 && kind == 0) {
        EXPECT_EQ(o.getrecs, 0) << c.name;
      }
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
}

// A full join where no pair passes: every row of both inputs once, padded; the inner side over 3 pages.
TEST_F(SqxJoin, FullStepLoopWithoutAnyPairPadsEveryRow) {
  ctx->buffersize = 32000;
  Rows a, b;
  for (int k = 0; k < 50; ++k) a.push_back({static_cast<double>(k), 1});
  for (int k = 0; k < 100; ++k) b.push_back({static_cast<double>(1000 + k), 2});
  Feed o{a}, i{b};
  sql_node_t *n = join(sqxjsl, feed(&o, feedm, 1000), feed(&i, feedm, 1000), 2);
  sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
  const Rows got = run(n);
  EXPECT_EQ(got.size(), 150u);
  EXPECT_TRUE(same(got, brute(a, b, 2, false, [](const Row &, const Row &) { return true; })));
}

// Without a join condition every outer row meets every inner row exactly once, over several inner pages.
TEST_F(SqxJoin, CrossJoinPairsEveryRowOnce) {
  ctx->buffersize = 32000;
  Rows a, b;
  for (int k = 0; k < 45; ++k) a.push_back({1, static_cast<double>(k)});
  for (int k = 0; k < 100; ++k) b.push_back({1, static_cast<double>(k)});
  Feed o{a}, i{b};
  const Rows got = run(join(sqxjsl, feed(&o, feedm, 1000), feed(&i, feedm, 1000), 0));
  EXPECT_TRUE(same(got, brute(a, b, 0, false, [](const Row &, const Row &) { return true; })));
  EXPECT_EQ(got.size(), 4500u);
}

// A pair the WHERE rejects leaves both rows unmatched: in a full join both come out again padded. With
// the missing-key flag, missing keys pair with nothing.
TEST_F(SqxJoin, WhereRejectedPairsAndTheMissingKeyFlag) {
  const double M = hsmissval('.');
  const Rows a = {{1, 10}, {2, 20}, {M, 30}, {2, 21}}, b = {{1, 5}, {2, 200}, {M, 7}, {3, 1}};
  for (bool flag : {false, true})
    for (int kind = 0; kind <= 2; ++kind) {
      Feed o{a}, i{b};
      sql_node_t *n = join(sqxjsl, feed(&o, feedm, 16), feed(&i, feedm, 16), kind | (flag ? 8 : 0));
      sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
      // WHERE: inner value > 6 (the pair 1/5 is rejected).
      sqtsetchild(ctx, n, 2, cmp(SQL_CGT, ref(2, 8), lit(6)));
      const Rows got = run(n);
      const Rows want = brute(a, b, kind, flag, [](const Row &, const Row &r) { return r[1] > 6; });
      EXPECT_TRUE(same(got, want)) << "flag " << flag << " kind " << kind << ": " << show(got) << " want "
                                   << show(want);
    }
}

TEST_F(SqxJoin, StepLoopReopnRunsAgain) {
  ctx->buffersize = 32000;
  Feed o{keyed(100, 10, 3)}, i{keyed(70, 10, 4)};
  sql_node_t *n = join(sqxjsl, feed(&o, feedm, 1000), feed(&i, feedm, 1000), 2);
  sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
  Rows want = brute(o.rows, i.rows, 2, false, [](const Row &, const Row &) { return true; });
  const Rows once = want;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_TRUE(same(run(n, 1), want));
}

// Rows in the merge join's key order (as the sort delivers them: the join's own key comparison).
Rows bykey(sql_stmtctx_t *ctx, Rows r) {
  std::stable_sort(r.begin(), r.end(), [&](const Row &a, const Row &b) {
    return sqlcmpkey(ctx, &a[0], &b[0], 8, 8, 1) < 0;
  });
  return r;
}

// Merge joins of inputs in key order: groups over several outer and inner pages (half the rows on three
// keys), missing keys of two kinds and -0 meeting 0, spilled pages, empty sides, disjoint keys.
TEST_F(SqxJoin, MergeJoinsEqualTheBruteForceJoin) {
  struct Case {
    const char *name;
    Rows outer, inner;
    const char *details;
  };
  Rows disa, disb;
  for (int k = 0; k < 30; ++k) disa.push_back({static_cast<double>(2 * k), 1});
  for (int k = 0; k < 40; ++k) disb.push_back({static_cast<double>(2 * k + 1), 2});
  const Case cases[] = {
      {"groups over pages", keyed(420, 40, 1), keyed(300, 60, 2), ""},
      {"spilled pages", keyed(420, 40, 1), keyed(300, 60, 2), "xmempages=4"},
      {"small", keyed(20, 5, 3), keyed(15, 7, 4), ""},
      {"empty outer", {}, keyed(40, 9, 2), ""},
      {"empty inner", keyed(40, 9, 1), {}, ""},
      {"both empty", {}, {}, ""},
      {"disjoint keys", disa, disb, ""},
  };
  for (const Case &c : cases)
    for (int kind = 0; kind <= 2; ++kind) {
      std::strcpy(ctx->opts.traceopts, c.details);
      ctx->buffersize = 32000;
      Feed o{bykey(ctx, c.outer)}, i{bykey(ctx, c.inner)};
      sql_node_t *n = join(sqxjm, feed(&o, feedm, 1000), feed(&i, feedm, 1000), kind);
      sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
      const Rows got = run(n);
      const Rows want = brute(o.rows, i.rows, kind, false, [](const Row &, const Row &) { return true; });
      EXPECT_TRUE(same(got, want)) << c.name << " kind " << kind << ": got " << got.size() << " want "
                                   << want.size();
      EXPECT_EQ(last_, SQX_RC_EOF) << c.name << " kind " << kind;
      EXPECT_LE(i.getrecs, static_cast<int64_t>(c.inner.size()) + 1) << c.name;
      EXPECT_LE(o.getrecs, static_cast<int64_t>(c.outer.size()) + 1) << c.name;
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    }
}

// The sort method counting the getrecs that reach it through the action stack.
int64_t g_sortgetrecs = 0;
hs_rc_t countedsort(int32_t action, sql_node_t *node, hs_rc_t last) {
  if (action == SQX_GETREC) ++g_sortgetrecs;
  return sqxsort(action, node, last);
}

// Merge joins over sort steps of unsorted feeds: each sort is asked through the action stack once a pass
// (so that it sorts), later rows come straight from its result, through the sort's own WHERE (inner values
// below 200 only); every kind gives the brute-force rows (missing keys of two kinds and -0 among them), and
// again after reopn.
TEST_F(SqxJoin, MergeJoinReadsItsSortInputsDirectly) {
  auto sortof = [&](sql_node_t *input, sql_node_t *where) {
    sql_node_t *n = sqtnew(ctx, SQL_SORT);
    sqtsetchild(ctx, n, 1, input);
    if (where != nullptr) sqtsetchild(ctx, n, 2, where);
    sql_node_t *keys = sqtnew(ctx, SQL_FROM);
    sql_node_t *asc = sqtnew(ctx, SQL_ASC);
    sql_node_t *k = sqtnew(ctx, SQL_SYM);
    k->symb.sym = &syms_[0];
    sqtsetchild(ctx, asc, 0, k);
    sqtsetchild(ctx, keys, 0, asc);
    sqtsetchild(ctx, n, 3, keys);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = countedsort;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 2, 0));
    s->noutcols = 2;
    for (int32_t i = 0; i < 2; ++i) {
      sqx_colent_t &c = s->outcols[i];
      c.sym = &syms_[i];
      c.length = 8;
      c.type = 1;
      c.source = 1;
      c.offset = c.offset2 = 8 * i;
    }
    s->reclen = 16;
    return n;
  };
  for (const char *details : {"", "xmempages=4"})
    for (int kind = 0; kind <= 2; ++kind) {
      std::strcpy(ctx->opts.traceopts, details);
      ctx->buffersize = 32000;
      Feed o{keyed(420, 40, 1)}, i{keyed(300, 60, 2)};
      sql_node_t *n = join(sqxjm, sortof(feed(&o, feedm, 16), nullptr),
                           sortof(feed(&i, feedm, 16), cmp(SQL_CLT, ref(1, 8), lit(200))), kind);
      sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
      g_sortgetrecs = 0;
      const Rows got = run(n, 1);
      Rows inner;
      for (const Row &r : i.rows)
        if (r[1] < 200) inner.push_back(r);
      Rows want = brute(o.rows, inner, kind, false, [](const Row &, const Row &) { return true; });
      const Rows once = want;
      want.insert(want.end(), once.begin(), once.end());
      EXPECT_TRUE(same(got, want)) << details << " kind " << kind << ": got " << got.size() << " want "
                                   << want.size();
      EXPECT_EQ(last_, SQX_RC_EOF) << details << " kind " << kind;
      // One getrec a side and pass through the action stack (two passes).
      EXPECT_EQ(g_sortgetrecs, 4) << details << " kind " << kind;
      EXPECT_TRUE(lines.empty()) << details << ": " << (lines.empty() ? "" : lines[0]);
    }
}

// An inner join whose inner input ends first reads no further outer rows; a WHERE-rejected pair comes out
// padded on both sides of a full join; the missing-key flag keeps missing keys from pairing.
TEST_F(SqxJoin, MergeJoinEndsAndRejectedPairs) {
  Rows a, b;
  for (int k = 0; k < 100; ++k) a.push_back({static_cast<double>(k), 0});
  b = {{1, 1}, {2, 2}};
  Feed o{a}, i{b};
  sql_node_t *n = join(sqxjm, feed(&o, feedm, 16), feed(&i, feedm, 16), 0);
  sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
  EXPECT_EQ(run(n).size(), 2u);
  EXPECT_LE(o.getrecs, 4);
  const double M = hsmissval('.'), A = hsmissval('A');
  const Rows x = bykey(ctx, {{1, 10}, {2, 20}, {M, 30}, {2, 21}, {A, 1}, {-0.0, 3}});
  const Rows y = bykey(ctx, {{1, 5}, {2, 200}, {M, 7}, {3, 1}, {A, 9}, {0, 8}});
  for (bool flag : {false, true})
    for (int kind = 0; kind <= 2; ++kind) {
      Feed p{x}, q{y};
      sql_node_t *m = join(sqxjm, feed(&p, feedm, 16), feed(&q, feedm, 16), kind | (flag ? 8 : 0));
      sqtsetchild(ctx, m, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
      sqtsetchild(ctx, m, 2, cmp(SQL_CGT, ref(2, 8), lit(6)));
      const Rows got = run(m);
      const Rows want = brute(x, y, kind, flag, [](const Row &, const Row &r) { return r[1] > 6; });
      EXPECT_TRUE(same(got, want)) << "flag " << flag << " kind " << kind << ": " << show(got) << " want "
                                   << show(want);
    }
}

TEST_F(SqxJoin, MergeJoinReopnRunsAgain) {
  ctx->buffersize = 32000;
  Feed o{bykey(ctx, keyed(100, 10, 3))}, i{bykey(ctx, keyed(70, 10, 4))};
  sql_node_t *n = join(sqxjm, feed(&o, feedm, 1000), feed(&i, feedm, 1000), 2);
  sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
  Rows want = brute(o.rows, i.rows, 2, false, [](const Row &, const Row &) { return true; });
  const Rows once = want;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_TRUE(same(run(n, 1), want));
}

// Brute force by key groups for large inputs (pairs only where keys are equal).
Rows groupjoin(const Rows &outer, const Rows &inner, int kind) {
  const double M = hsmissval('.');
  Rows out;
  std::vector<bool> im(inner.size());
  std::vector<std::pair<double, size_t>> idx;
  for (size_t i = 0; i < inner.size(); ++i) idx.push_back({inner[i][0], i});
  std::sort(idx.begin(), idx.end());
  for (const Row &o : outer) {
    bool hit = false;
    auto it = std::lower_bound(idx.begin(), idx.end(), std::make_pair(o[0], size_t{0}));
    for (; it != idx.end() && it->first == o[0]; ++it) {
      out.push_back({o[0], o[1], inner[it->second][0], inner[it->second][1]});
      im[it->second] = true;
      hit = true;
    }
    if (!hit && kind == 2) out.push_back({o[0], o[1], M, M});
  }
  if (kind >= 1)
    for (size_t i = 0; i < inner.size(); ++i)
      if (!im[i]) out.push_back({M, M, inner[i][0], inner[i][1]});
  return out;
}

// 400,000 x 100,000 rows on skewed keys (one key holds 500 outer and 150 inner rows of 1000-byte records:
// a group over 16 outer pages, spilled under xmempages=4, and 5 inner pages), merged as inner and full
// joins; and a step-loop join of 3,000 x 1,000 rows over many pages of both sides.
TEST_F(SqxJoin, LargeSkewedJoinsEqualTheBruteForceJoin) {
  auto make = [](int n, int mod, int seed, int hot) {
    Rows r;
    for (int i = 0; i < n; ++i) {
      const int64_t h = (int64_t{i} * 2654435761LL + seed) % 1000003;
      r.push_back({i < hot ? 7.0 : static_cast<double>(h % mod), static_cast<double>(i)});
    }
    return r;
  };
  std::strcpy(ctx->opts.traceopts, "xmempages=4");
  for (int kind : {0, 2}) {
    ctx->buffersize = 32000;
    Feed o{bykey(ctx, make(400000, 300000, 1, 500))}, i{bykey(ctx, make(100000, 300000, 2, 150))};
    sql_node_t *n = join(sqxjm, feed(&o, feedm, 1000), feed(&i, feedm, 1000), kind);
    sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
    const Rows got = run(n);
    const Rows want = groupjoin(o.rows, i.rows, kind);
    EXPECT_GT(want.size(), 75000u);
    EXPECT_TRUE(same(got, want)) << "merge kind " << kind << ": got " << got.size() << " want " << want.size();
  }
  ctx->buffersize = 32000;
  Feed o{make(3000, 500, 3, 0)}, i{make(1000, 500, 4, 0)};
  sql_node_t *n = join(sqxjsl, feed(&o, feedm, 1000), feed(&i, feedm, 1000), 2);
  sqtsetchild(ctx, n, 3, cmp(SQL_CEQ, ref(1, 0), ref(2, 0)));
  const Rows got = run(n);
  EXPECT_TRUE(same(got, groupjoin(o.rows, i.rows, 2))) << "step loop: got " << got.size();
  EXPECT_EQ(i.getrecs, 1001);
}

class SqxJndx : public SqxJoin {
 protected:
  // An index join over a feed and a keyed inner source, keyed on the outer column 1 with a check that
  // skips missing outer keys.
  sql_node_t *ijoin(Feed *o, Keyed *k, int64_t flags) {
    k->col.flag[0] = 1;
    k->col.length = 8;
    k->kc = {reinterpret_cast<const xv_var_t *>(&k->col), 0};
    k->def = {1, &k->kc};
    k->lk.nkeys = 1;
    k->lk.keybuf = k->keybuf;
    sql_node_t *inner = feed(k, keyedm, 16);
    sql_node_t *n = join(sqxjndx, feed(o, feedm, 16), inner, flags);
    auto *lk = static_cast<sqx_jndxlk_t *>(sqlalloc(ctx, sizeof(sqx_jndxlk_t), 0));
    lk->src = &k->lk;
    lk->nkeys = 1;
    lk->outcols = cols_;
    lk->checks = checks_;
    static_cast<sqx_step_t *>(n->data)->lkup = lk;
    return n;
  }
  const int32_t cols_[1] = {1};
  const sqx_jndxchk_t checks_[2] = {{0, -8}, {0, 0}};
};

// Kept outer rows with 0, 1 and 3 matches, a missing key (never looked up) and -0 meeting 0; a join
// condition that rejects every match of one outer row pads it.
TEST_F(SqxJndx, KeptOuterRowsAndSkippedKeys) {
  const double M = hsmissval('.');
  const Rows a = {{1, 10}, {2, 20}, {M, 30}, {7, 40}, {-0.0, 50}, {4, 60}};
  const Rows b = {{2, 1}, {2, 2}, {2, 3}, {1, 4}, {0, 5}, {M, 6}, {4, 1}};
  for (int64_t flags : {0, 1, 9})
    for (bool cond : {false, true}) {
      Feed o{a};
      Keyed k;
      k.rows = b;
      sql_node_t *n = ijoin(&o, &k, flags);
      if (cond) sqtsetchild(ctx, n, 2, cmp(SQL_CGT, ref(2, 8), lit(1)));
      const Rows got = run(n);
      // Missing outer keys are never looked up: the brute force sees no partner for them.
      Rows want = brute(a, b, 0, true, [&](const Row &, const Row &r) { return !cond || r[1] > 1; });
      if ((flags & 1) != 0)
        for (const Row &r : a) {
          bool hit = false;
          for (const Row &x : b) hit = hit || (keyeq(r[0], x[0], true) && (!cond || x[1] > 1));
          if (!hit) want.push_back({r[0], r[1], M, M});
        }
      EXPECT_TRUE(same(got, want)) << "flags " << flags << " cond " << cond << ": " << show(got) << " want "
                                   << show(want);
      EXPECT_EQ(k.n28, 5) << "one keyed position per outer row with a key";
      EXPECT_EQ(k.n27, 1);
      EXPECT_EQ(last_, SQX_RC_EOF);
    }
}

// An empty inner table: without kept outer rows the outer input is never read; with them every outer row
// comes out padded, without any keyed position.
TEST_F(SqxJndx, EmptyInnerTable) {
  const double M = hsmissval('.');
  const Rows a = {{1, 10}, {2, 20}, {M, 30}};
  for (int64_t flags : {0, 1}) {
    Feed o{a};
    Keyed k;
    const Rows got = run(ijoin(&o, &k, flags));
    EXPECT_EQ(k.n28, 0);
    if (flags == 0) {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(o.getrecs, 0);
    } else {
      EXPECT_TRUE(same(got, {{1, 10, M, M}, {2, 20, M, M}, {M, 30, M, M}})) << show(got);
    }
  }
}

TEST_F(SqxJndx, ReopnReadsTheOuterInputAgain) {
  Feed o{{{1, 1}, {2, 2}}};
  Keyed k;
  k.rows = {{1, 7}, {1, 8}, {2, 9}};
  const Rows got = run(ijoin(&o, &k, 0), 1);
  const Rows once = {{1, 1, 1, 7}, {1, 1, 1, 8}, {2, 2, 2, 9}};
  Rows want = once;
  want.insert(want.end(), once.begin(), once.end());
  EXPECT_TRUE(same(got, want)) << show(got);
}

TEST_F(SqxJoin, UnknownActionsAreReported) {
  Feed o{}, i{};
  sql_node_t *n = join(sqxjsl, feed(&o, feedm, 16), feed(&i, feedm, 16), 0);
  run(n);
  lines.clear();
  EXPECT_EQ(sqxjsl(SQX_EARLY, n, 0), SQX_RC_BUG);
  EXPECT_EQ(sqxjsl(60, n, 0), SQX_RC_BUG);
  EXPECT_EQ(lines.size(), 2u);
  Feed p{};
  Keyed k;
  sql_node_t *m = join(sqxjndx, feed(&p, feedm, 16), feed(&k, keyedm, 16), 0);
  lines.clear();
  EXPECT_EQ(sqxjndx(SQX_EARLY, m, 0), SQX_RC_BUG);
  EXPECT_EQ(sqxjndx(28, m, 0), SQX_RC_BUG);
  EXPECT_EQ(lines.size(), 2u);
}

}  // namespace
