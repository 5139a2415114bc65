// The hash join run by the dispatcher over two row feeds of the test, against a brute-force join: tables in
// memory, overflowing into several loads, spilling partitions to work pages, both at once; duplicate and
// skewed keys, -0 and 0, missing keys with and without the missing-key flag, character keys of different
// lengths, empty inputs, partitions with rows on one side only, the in-set IN list taken and not taken
// (the probe input starting over under it), and reopn.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hsutil.h"
#include "sqlpjtech.h"
#include "sqlplansup.h"
#include "sqxdisp.h"
#include "sqxjhsh.h"
#include "sqxworkfix.h"

namespace {

// A feed: rows of its step's record length, one a getrec; reopn starts again. Under an IN predicate
// (action 1028) it starts over too and delivers only the rows whose first column is in the list.
struct Feed {
  std::vector<std::string> rows;
  size_t next = 0;
  int64_t getrecs = 0;
  int32_t restarts = 0;
  bool filtered = false;
  bool none = false;
  size_t rowkeylen = 8;  // the key column's length in the feed's rows
  std::vector<double> in;
  std::vector<std::string> texts;  // a character list: the values at the list's width
};

bool inlist(const Feed *f, const char *row) {
  if (!f->filtered) return true;
  if (f->none) return false;
  if (!f->texts.empty()) {
    for (const std::string &t : f->texts) {
      std::string v(row, std::min(t.size(), f->rowkeylen));
      v.resize(t.size(), ' ');
      if (v == t && std::string(row + t.size(), f->rowkeylen > t.size() ? f->rowkeylen - t.size() : 0)
                            .find_first_not_of(' ') == std::string::npos)
        return true;
    }
    return false;
  }
  double d;
  std::memcpy(&d, row, 8);
  for (double v : f->in)
    if ((v == d && !hsismiss(v)) || std::memcmp(&v, &d, 8) == 0) return true;
  return false;
}

hs_rc_t feedm(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  auto *f = static_cast<Feed *>(s->lkup);
  if (action == SQX_REOPN) {
    f->next = 0;
    f->filtered = false;
  }
  if (action == 1028) {
    f->next = 0;
    ++f->restarts;
    f->filtered = true;
    f->in.clear();
    const sql_node_t *p = s->inpred;
    f->none = p == nullptr || p->code == SQL_LITN;
    if (!f->none) {
      const sql_node_t *leaf = sqtchild(sqtchild(p, 1), 0);
      if (leaf->code == 31) {
        f->texts.clear();
        for (int32_t i = 0; i < leaf->texts.count; ++i) {
          const char *t = leaf->texts.texts + static_cast<size_t>(i) * (leaf->texts.width + 1);
          EXPECT_EQ(t[leaf->texts.width], '\0');
          f->texts.emplace_back(t, static_cast<size_t>(leaf->texts.width));
        }
      } else {
        for (int32_t i = 0; i < leaf->nums.count; ++i) f->in.push_back(leaf->nums.values[i]);
      }
    }
    return last;
  }
  if (action != SQX_GETREC) return last;
  ++f->getrecs;
  while (f->next < f->rows.size()) {
    const std::string &r = f->rows[f->next++];
    if (!inlist(f, r.data())) continue;
    std::memcpy(s->outrec, r.data(), r.size());
    return SQX_RC_OK;
  }
  return SQX_RC_EOF;
}

struct Col {
  int16_t length;
  int16_t type;
};

// A pair of the join's output: the probe row's id and the build row's id.
using Pair = std::pair<int64_t, int64_t>;

class SqxJhsh : public SqxWorkFix {
 public:
  // A feed step of the columns (key first, id last as an 8-byte number), on its own symbols.
  sql_node_t *feed(Feed *f, const std::vector<Col> &cs, int16_t code, int64_t *syms) {
    sql_node_t *n = sqtnew(ctx, code);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = feedm;
    s->lkup = f;
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * (cs.size() + 1), 0));
    s->noutcols = static_cast<int32_t>(cs.size());
    int64_t at = 0;
    for (size_t i = 0; i < cs.size(); ++i) {
      sqx_colent_t &c = s->outcols[i];
      c.sym = &syms[i];
      c.length = cs[i].length;
      c.type = cs[i].type;
      c.offset = at;
      c.offset2 = at;
      at += cs[i].length;
    }
    s->reclen = at;
    return n;
  }
  // A hash join over the probe and build feeds, keyed on their first columns, with a layout of T slots,
  // the capacity, P partitions of which M in memory. Output: the probe id, then the build id.
  sql_node_t *join(sql_node_t *probe, sql_node_t *build, int64_t t, int64_t cap, int32_t p, int32_t m,
                   bool missflag, int32_t nkeys = 1) {
    sql_node_t *n = sqtnew(ctx, SQL_JOIN);
    sql_node_t *pair = sqtnew(ctx, SQL_FROM);
    sqtsetchild(ctx, pair, 0, probe);
    sqtsetchild(ctx, pair, 1, build);
    sqtsetchild(ctx, n, 1, pair);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = sqxjhsh;
    s->stepno = 3;
    if (missflag) s->flags |= 8;
    const sqx_step_t *ps = static_cast<sqx_step_t *>(probe->data), *bs = static_cast<sqx_step_t *>(build->data);
    s->outcols = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * 3, 0));
    s->noutcols = 2;
    s->outcols[0] = sqx_colent_t{&outsyms_[0], 0, 8, 1, 1, 0, ps->outcols[ps->noutcols - 1].offset};
    s->outcols[1] = sqx_colent_t{&outsyms_[1], 0, 8, 1, 2, 8, bs->outcols[bs->noutcols - 1].offset};
    s->reclen = 16;
    s->outrec = static_cast<char *>(sqlalloc(ctx, 16, 0));
    auto *ki = static_cast<sqlp_keyinfo_t *>(sqlalloc(ctx, sizeof(sqlp_keyinfo_t), 0));
    std::memset(ki, 0, sizeof(*ki));
    ki->left = static_cast<void **>(sqlalloc(ctx, sizeof(void *) * (nkeys + 1), 0));
    ki->right = static_cast<void **>(sqlalloc(ctx, sizeof(void *) * (nkeys + 1), 0));
    for (int32_t k = 0; k < nkeys; ++k) {
      ki->left[k] = ps->outcols[k].sym;
      ki->right[k] = bs->outcols[k].sym;
    }
    ki->count = nkeys;
    ki->cap = nkeys;
    s->keyinfo = ki;
    auto *lay = static_cast<sqlp_hashlay_t *>(sqlalloc(ctx, sizeof(sqlp_hashlay_t), 0));
    const int64_t b = (bs->reclen + 7) & ~int64_t{7};
    lay->slotsize = b;
    lay->entrysize = 16;
    lay->slots = t;
    lay->tablebytes = (b + 16) * t;
    lay->capacity = cap;
    lay->partitions = p;
    lay->inmemory = m;
    lay->spilled = p - m;
    lay->table = sqlalloc(ctx, static_cast<size_t>(lay->tablebytes), 0);
    std::memset(lay->table, 0, static_cast<size_t>(lay->tablebytes));
    lay->entries = static_cast<char *>(lay->table) + b * t;
    s->hashlay = lay;
    return n;
  }
  // Runs init and open, then getrec to the end (reopn and again `again` times): the pairs of each pass.
  std::vector<std::vector<Pair>> run(sql_node_t *top, int again = 0) {
    top_ = top;
    again_ = again;
    out_.clear();
    EXPECT_EQ(sqxminit(ctx), 0);
    const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
      auto *self = static_cast<SqxJhsh *>(arg);
      sqx_step_t *s = static_cast<sqx_step_t *>(self->top_->data);
      sqxpush(c, self->top_, SQX_OPEN);
      sqxpush(c, self->top_, SQX_INIT);
      hs_rc_t last = 0;
      EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
      for (int pass = 0; pass <= self->again_; ++pass) {
        if (pass > 0) {
          sqxpush(c, self->top_, SQX_REOPN);
          EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
        }
        std::vector<Pair> got;
        for (int64_t guard = 0; guard < 50000000; ++guard) {
          sqxpush(c, self->top_, SQX_GETREC);
          EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
          if (last != SQX_RC_OK) break;
          double a, b;
          std::memcpy(&a, s->outrec, 8);
          std::memcpy(&b, s->outrec + 8, 8);
          got.emplace_back(static_cast<int64_t>(a), static_cast<int64_t>(b));
        }
        self->last_ = last;
        self->out_.push_back(std::move(got));
      }
      sqxjhstat(s, &self->stat_);
      self->dsize_ = sqxmdsize(c);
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
  sqx_jhstat_t stat_{};
  int64_t dsize_ = -1;
  std::vector<std::vector<Pair>> out_;
  int64_t psyms_[4]{}, bsyms_[4]{}, outsyms_[2]{};  // stand-ins for column symbols
};

// A row of an 8-byte numeric key and an id.
std::string numrow(double key, int64_t id) {
  std::string r(16, '\0');
  const auto d = static_cast<double>(id);
  std::memcpy(r.data(), &key, 8);
  std::memcpy(r.data() + 8, &d, 8);
  return r;
}

// A row of a character key of `len` bytes (blank padded) and an id.
std::string charrow(const std::string &key, int32_t len, int64_t id) {
  std::string r(static_cast<size_t>(len), ' ');
  std::memcpy(r.data(), key.data(), std::min<size_t>(key.size(), static_cast<size_t>(len)));
  const auto d = static_cast<double>(id);
  r.append(reinterpret_cast<const char *>(&d), 8);
  return r;
}

// Keys equal as the join sees them: numbers by value with -0 equal to 0, missing values of the same kind
// equal unless the missing-key flag is on; texts blank padded.
bool numequal(double a, double b, bool missflag) {
  if (hsismiss(a) || hsismiss(b)) return !missflag && std::memcmp(&a, &b, 8) == 0;
  return a == b;
}

std::vector<Pair> brute(const Feed &probe, const Feed &build, bool missflag) {
  std::vector<Pair> out;
  for (size_t i = 0; i < probe.rows.size(); ++i) {
    double pk, pid;
    std::memcpy(&pk, probe.rows[i].data(), 8);
    std::memcpy(&pid, probe.rows[i].data() + 8, 8);
    for (const std::string &b : build.rows) {
      double bk, bid;
      std::memcpy(&bk, b.data(), 8);
      std::memcpy(&bid, b.data() + 8, 8);
      if (numequal(pk, bk, missflag)) out.emplace_back(static_cast<int64_t>(pid), static_cast<int64_t>(bid));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Pair> sorted(std::vector<Pair> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keys of a skewed distribution: a few hot values, many rare ones, some -0, 0 and missing values.
double skewkey(std::mt19937_64 &rng, int32_t range) {
  const uint64_t r = rng() % 100;
  if (r < 3) return -0.0;
  if (r < 6) return 0.0;
  if (r < 8) return hsmissval('.');
  if (r < 9) return hsmissval('A');
  if (r < 40) return static_cast<double>(1 + rng() % 5);  // hot keys: long duplicate runs
  return static_cast<double>(1 + rng() % static_cast<uint64_t>(range));
}

struct Layout {
  const char *name;
  int64_t t, cap;
  int32_t p, m;
};

TEST_F(SqxJhsh, EveryLayoutGivesTheBruteForcePairs) {
  const Layout layouts[] = {
      {"in memory", 40009, 28406, 1, 1},
      {"multi-load", 101, 71, 1, 1},
      {"spilled partitions", 4001, 2840, 5, 2},
      {"spilled and multi-load", 211, 149, 3, 2},
  };
  for (bool missflag : {false, true}) {
    for (const Layout &l : layouts) {
      SCOPED_TRACE(std::string(l.name) + (missflag ? " missing-key flag" : ""));
      ctx->buffersize = 1;  // the smallest page: 32767 bytes
      std::mt19937_64 rng(42);
      Feed probe, build;
      for (int64_t i = 0; i < 3000; ++i) probe.rows.push_back(numrow(skewkey(rng, 900), i));
      for (int64_t i = 0; i < 2500; ++i) build.rows.push_back(numrow(skewkey(rng, 900), i));
      sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                             feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), l.t, l.cap, l.p, l.m, missflag);
      const auto got = run(top);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(last_, SQX_RC_EOF);
      const auto want = brute(probe, build, missflag);
      EXPECT_GT(want.size(), 100000u);
      EXPECT_TRUE(sorted(got[0]) == want) << got[0].size() << " pairs, want " << want.size();
      if (l.cap < 2500 && l.p == 1) {
        EXPECT_GT(stat_.loads, 10);
        EXPECT_GT(stat_.saved, 0);
      }
      if (l.p > l.m) {
        EXPECT_GT(stat_.spilledbuild, 0);
        EXPECT_GT(stat_.spilledprobe, 0);
      }
      // The overflow loads and spill pages went through the dump file.
      if (l.cap < 2500) {
        EXPECT_GT(dsize_, 0);
      }
      EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    }
  }
}

TEST_F(SqxJhsh, FourMemoryPagesSpillAndOverflowThroughTheDump) {
  // One spilled partition and an overflowing table under "xmempages=4": the two spill sets, the saved
  // probe rows and the overflow loads hold one memory page each and move every other page to the dump.
  std::strcpy(ctx->opts.traceopts, "xmempages=4");
  ctx->buffersize = 1;
  std::mt19937_64 rng(5);
  Feed probe, build;
  for (int64_t i = 0; i < 5000; ++i) probe.rows.push_back(numrow(skewkey(rng, 3000), i));
  for (int64_t i = 0; i < 4000; ++i) build.rows.push_back(numrow(skewkey(rng, 3000), i));
  sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 1009, 716, 3, 2, false);
  const auto got = run(top);
  EXPECT_TRUE(sorted(got[0]) == brute(probe, build, false)) << got[0].size();
  EXPECT_GT(stat_.loads, 1);
  EXPECT_GT(stat_.spilledbuild, 0);
  EXPECT_GT(dsize_, 0);
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxJhsh, SpilledPartitionsOverSeveralPagesAndChunks) {
  // 30000 build rows into 5 partitions, 4 of them spilled, each larger than a page and than the table:
  // the spilled partitions are joined chunk by chunk with their probe rows read again for each.
  ctx->buffersize = 1;  // the smallest page: 32767 bytes
  Feed probe, build;
  for (int64_t i = 0; i < 6000; ++i) probe.rows.push_back(numrow(static_cast<double>(i % 3000), i));
  for (int64_t i = 0; i < 30000; ++i) build.rows.push_back(numrow(static_cast<double>(i % 4000), i));
  sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 4001, 2840, 5, 1, false);
  const auto got = run(top);
  EXPECT_TRUE(sorted(got[0]) == brute(probe, build, false)) << got[0].size();
  EXPECT_GT(stat_.spilledbuild, 20000);
  EXPECT_GT(dsize_, 0);  // partition pages left memory
}

TEST_F(SqxJhsh, PartitionsWithRowsOnOneSideOnly) {
  // Build keys that all fall into partition 1 of 3 and probe keys that never do: the probe rows of the
  // spilled partitions are dropped at once, and nothing is produced.
  Feed probe, build;
  int64_t id = 0;
  for (int64_t k = 1; build.rows.size() < 500; ++k) {
    const double d = static_cast<double>(k);
    uint64_t h;
    std::memcpy(&h, &d, 8);
    if (h % 3 == 1) {
      build.rows.push_back(numrow(d, id++));
    } else if (h % 3 == 0 && probe.rows.size() < 500) {
      probe.rows.push_back(numrow(d, id++));
    }
  }
  sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 4001, 2840, 3, 1, false);
  const auto got = run(top);
  EXPECT_TRUE(got[0].empty());
  EXPECT_EQ(stat_.spilledbuild, 500);
  EXPECT_EQ(stat_.spilledprobe, 0);
}

// A numeric column of input `in` of the join step, bound for the interpreter.
sql_node_t *boundcol(sql_stmtctx_t *ctx, int16_t in, int64_t offset) {
  sql_node_t *n = sqtnew(ctx, SQL_SYM);
  n->vtype = -8;
  n->symb.length = 8;
  n->symb.type = 1;
  n->symb.bound = 1;
  n->symb.input = in;
  n->symb.loclen = 8;
  n->symb.loctype = 1;
  n->symb.offset = offset;
  return n;
}

TEST_F(SqxJhsh, TheJoinConditionDecidesBetweenCandidatesOfOneHash) {
  // Two keys: (1,2) and (2,1) hash alike, and so do (3,3) and (0,0); the join condition on both keys
  // keeps only the equal pairs.
  Feed probe, build;
  const double pk[][2] = {{1, 2}, {2, 1}, {3, 3}, {5, 6}};
  const double bk[][2] = {{2, 1}, {1, 2}, {0, 0}, {1, 2}, {6, 5}};
  int64_t id = 0;
  auto row = [&](const double *k) {
    std::string r(24, '\0');
    const auto d = static_cast<double>(id++);
    std::memcpy(r.data(), &k[0], 8);
    std::memcpy(r.data() + 8, &k[1], 8);
    std::memcpy(r.data() + 16, &d, 8);
    return r;
  };
  for (const auto &k : pk) probe.rows.push_back(row(k));
  for (const auto &k : bk) build.rows.push_back(row(k));
  sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 1}, {8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false, 2);
  sql_node_t *cond = sqtnew(ctx, SQL_LAND);
  cond->vtype = -8;
  for (int64_t k = 0; k < 2; ++k) {
    sql_node_t *eq = sqtnew(ctx, SQL_CEQ);
    eq->vtype = -8;
    sqtsetchild(ctx, eq, 0, boundcol(ctx, 1, 8 * k));
    sqtsetchild(ctx, eq, 1, boundcol(ctx, 2, 8 * k));
    sqtsetchild(ctx, cond, static_cast<int32_t>(k), eq);
  }
  sqtsetchild(ctx, top, 3, cond);
  // Ids: probe 0..3, build 4..8.
  EXPECT_EQ(sorted(run(top)[0]), (std::vector<Pair>{{0, 5}, {0, 7}, {1, 4}}));
  EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
}

TEST_F(SqxJhsh, ARowWiderThanAWorkPageFailsTheOpen) {
  Feed probe, build;
  build.rows.push_back(charrow("x", 32767, 1));
  probe.rows.push_back(charrow("x", 8, 0));
  sql_node_t *top = join(feed(&probe, {{8, 2}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{32767, 2}, {8, 1}}, SQL_SORT, bsyms_), 3, 2, 1, 1, false);
  ctx->buffersize = 1;  // the smallest page: 32767 bytes
  EXPECT_EQ(sqxminit(ctx), 0);
  top_ = top;
  const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
    auto *self = static_cast<SqxJhsh *>(arg);
    sqxpush(c, self->top_, SQX_OPEN);
    sqxpush(c, self->top_, SQX_INIT);
    hs_rc_t last = 0;
    EXPECT_EQ(xdisp(c, &last), SQX_DISP_STOPPED);
    EXPECT_EQ(last, SQX_RC_FAIL);
  }, this);
  EXPECT_EQ(ran, 0);
  sqxmterm(ctx, 0);
  EXPECT_TRUE(saw("needs 32784 bytes of a work page, but a page holds 32755")) << testing::PrintToString(lines);
}

TEST_F(SqxJhsh, UnknownMarkerAndActionAreReported) {
  Feed probe, build;
  probe.rows.push_back(numrow(1, 0));
  build.rows.push_back(numrow(1, 1));
  top_ = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
              feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
  EXPECT_EQ(sqxminit(ctx), 0);
  const hs_rc_t ran = sqlstmtrun(ctx, [](sql_stmtctx_t *c, void *arg) {
    auto *self = static_cast<SqxJhsh *>(arg);
    sqxpush(c, self->top_, SQX_OPEN);
    sqxpush(c, self->top_, SQX_INIT);
    hs_rc_t last = 0;
    EXPECT_EQ(xdisp(c, &last), SQX_DISP_EMPTY);
    EXPECT_EQ(sqxjhsh(SQX_SUBQR, self->top_, 0), SQX_RC_BUG);
    EXPECT_EQ(sqxjhsh(77, self->top_, 0), 0);
    sqxpush(c, self->top_, SQX_TERM);
    xdisp(c, nullptr);
  }, this);
  EXPECT_EQ(ran, 0);
  sqxmterm(ctx, 0);
  EXPECT_TRUE(saw("resumed at an unknown point (marker 0)")) << testing::PrintToString(lines);
  EXPECT_TRUE(saw("asked for action 77")) << testing::PrintToString(lines);
}

TEST_F(SqxJhsh, EmptyInputs) {
  {
    Feed probe, build;
    for (int64_t i = 0; i < 10; ++i) build.rows.push_back(numrow(1, i));
    sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                           feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
    EXPECT_TRUE(run(top)[0].empty());
    EXPECT_EQ(build.getrecs, 0);  // the build input is never read
    EXPECT_EQ(last_, SQX_RC_EOF);
  }
  {
    Feed probe, build;
    for (int64_t i = 0; i < 10; ++i) probe.rows.push_back(numrow(1, i));
    sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                           feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
    EXPECT_TRUE(run(top)[0].empty());
    EXPECT_EQ(probe.getrecs, 1);  // end of data right after the build
  }
}

TEST_F(SqxJhsh, ShortAndLongNumericKeysMeetAsDoubles) {
  // A 4-byte probe key against an 8-byte build key: both sides are compared as doubles.
  Feed probe, build;
  const double vals[] = {1.5, -0.0, 0.0, 1024.0, 3.0};
  int64_t id = 0;
  for (double v : vals) {
    std::string r(12, '\0');
    std::memcpy(r.data(), reinterpret_cast<const char *>(&v) + 4, 4);  // the 4 high-order bytes
    const auto d = static_cast<double>(id++);
    std::memcpy(r.data() + 4, &d, 8);
    probe.rows.push_back(r);
  }
  for (double v : {0.0, 1.5, 1024.0, 7.0}) build.rows.push_back(numrow(v, id++));
  sql_node_t *top = join(feed(&probe, {{4, 1}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
  const auto got = sorted(run(top)[0]);
  EXPECT_EQ(got, (std::vector<Pair>{{0, 6}, {1, 5}, {2, 5}, {3, 7}}));
}

TEST_F(SqxJhsh, LongerCharacterProbeKeysMatchOnlyWithBlankExcess) {
  Feed probe, build;
  probe.rows.push_back(charrow("abc", 12, 0));
  probe.rows.push_back(charrow("abcdefgh", 12, 1));
  probe.rows.push_back(charrow("abcdefghX", 12, 2));  // excess not blank: no candidate
  probe.rows.push_back(charrow("zzz", 12, 3));
  build.rows.push_back(charrow("abc", 8, 10));
  build.rows.push_back(charrow("abcdefgh", 8, 11));
  build.rows.push_back(charrow("abc", 8, 12));
  sql_node_t *top = join(feed(&probe, {{12, 2}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 2}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
  EXPECT_EQ(sorted(run(top)[0]), (std::vector<Pair>{{0, 10}, {0, 12}, {1, 11}}));
}

TEST_F(SqxJhsh, InsetListTakenUpToTheLimitAndTheProbeInputStartsOver) {
  struct Case {
    int32_t distinct;
    bool taken;
  };
  for (const Case c : {Case{500, true}, Case{2000, false}}) {
    SCOPED_TRACE(c.distinct);
    lines.clear();
    std::strcpy(ctx->opts.traceopts, "why_join$");
    ctx->hashinset = 10;  // raised to 1024
    Feed probe, build;
    for (int64_t i = 0; i < 6000; ++i) probe.rows.push_back(numrow(static_cast<double>(i % 4000), i));
    for (int64_t i = 0; i < 4000; ++i) build.rows.push_back(numrow(static_cast<double>(i % c.distinct), i));
    sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SRC, psyms_),
                           feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 8009, 5686, 1, 1, false);
    testing::internal::CaptureStdout();
    const auto got = run(top);
    const std::string text = testing::internal::GetCapturedStdout();
    std::string all = text;
    for (const std::string &l : lines) all += l + "\n";
    // The probe row read before the build is neither lost nor doubled.
    EXPECT_TRUE(sorted(got[0]) == brute(probe, build, false)) << got[0].size();
    EXPECT_EQ(stat_.inset, c.taken ? 1 : 0);
    EXPECT_EQ(probe.restarts, c.taken ? 1 : 0);
    if (c.taken) {
      EXPECT_NE(all.find("**WHY_HASH( 3)?: Inset optimization, hashkeys(500) le hashinsetsize(1024)"),
                std::string::npos)
          << all;
      EXPECT_EQ(probe.in.size(), 500u);
      EXPECT_TRUE(std::is_sorted(probe.in.begin(), probe.in.end()));
    } else {
      EXPECT_NE(all.find("**WHY_HASH( 3)?: No inset optimization, hashkeys exceeds hashinsetsize(1024)"),
                std::string::npos)
          << all;
    }
  }
}

TEST_F(SqxJhsh, CharacterInsetListKeepsOnlyValuesThatFitTheProbeColumn) {
  // Probe keys of 4 bytes, build keys of 8: the list's width is 4, and a build value longer than that is
  // left out (no probe value can equal it).
  std::strcpy(ctx->opts.traceopts, "why_join$");
  Feed probe, build;
  probe.rowkeylen = 4;
  probe.rows.push_back(charrow("ab", 4, 0));
  probe.rows.push_back(charrow("abcd", 4, 1));
  probe.rows.push_back(charrow("zz", 4, 2));
  probe.rows.push_back(charrow("ab", 4, 3));
  build.rows.push_back(charrow("ab", 8, 10));
  build.rows.push_back(charrow("abcdefg", 8, 11));
  build.rows.push_back(charrow("zz  ", 8, 12));
  sql_node_t *top = join(feed(&probe, {{4, 2}, {8, 1}}, SQL_SRC, psyms_),
                         feed(&build, {{8, 2}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
  testing::internal::CaptureStdout();
  const auto got = sorted(run(top)[0]);
  (void)testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, (std::vector<Pair>{{0, 10}, {2, 12}, {3, 10}}));
  EXPECT_EQ(probe.restarts, 1);
  EXPECT_EQ(probe.texts, (std::vector<std::string>{"ab  ", "zz  "}));
}

TEST_F(SqxJhsh, NoInsetForAProbeInputThatIsNoTable) {
  std::strcpy(ctx->opts.traceopts, "why_join$");
  Feed probe, build;
  for (int64_t i = 0; i < 20; ++i) probe.rows.push_back(numrow(static_cast<double>(i % 4), i));
  for (int64_t i = 0; i < 20; ++i) build.rows.push_back(numrow(static_cast<double>(i % 5), i));
  sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                         feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, false);
  testing::internal::CaptureStdout();
  const auto got = run(top);
  std::string all = testing::internal::GetCapturedStdout();
  for (const std::string &l : lines) all += l + "\n";
  EXPECT_NE(all.find("**WHY_HASH( 3)?: No inset optimization, outer src NOT a table"), std::string::npos) << all;
  EXPECT_TRUE(sorted(got[0]) == brute(probe, build, false));
  EXPECT_EQ(probe.restarts, 0);
}

TEST_F(SqxJhsh, MissingKeysUnderTheFlagMatchNothingThroughTheInset) {
  // Every key is missing and the missing-key flag is on: the probe input starts over under the list of
  // the one missing value, and its rows are all rejected.
  Feed probe, build;
  for (int64_t i = 0; i < 20; ++i) probe.rows.push_back(numrow(hsmissval('.'), i));
  for (int64_t i = 0; i < 20; ++i) build.rows.push_back(numrow(hsmissval('.'), i));
  sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SRC, psyms_),
                         feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), 101, 71, 1, 1, true);
  EXPECT_TRUE(run(top)[0].empty());
}

TEST_F(SqxJhsh, ReopnRunsTheJoinAgain) {
  for (const Layout &l : {Layout{"multi-load", 101, 71, 1, 1}, Layout{"spilled", 211, 149, 3, 2}}) {
    SCOPED_TRACE(l.name);
    std::mt19937_64 rng(7);
    Feed probe, build;
    for (int64_t i = 0; i < 800; ++i) probe.rows.push_back(numrow(skewkey(rng, 300), i));
    for (int64_t i = 0; i < 700; ++i) build.rows.push_back(numrow(skewkey(rng, 300), i));
    sql_node_t *top = join(feed(&probe, {{8, 1}, {8, 1}}, SQL_SORT, psyms_),
                           feed(&build, {{8, 1}, {8, 1}}, SQL_SORT, bsyms_), l.t, l.cap, l.p, l.m, false);
    const auto got = run(top, 2);
    ASSERT_EQ(got.size(), 3u);
    const auto want = brute(probe, build, false);
    for (const auto &pass : got) EXPECT_TRUE(sorted(pass) == want) << pass.size() << " want " << want.size();
  }
}

}  // namespace
