// The parallel join's index method: the method choice from the tables' parallel join index, the setup
// (threads, sort memory, the range WHERE templates), the driver that shares out the gathered rows by key
// range and starts the workers, the workers that take ranges one at a time (reading each table's rows of the
// range themselves when the join reads its tables directly) and merge-join each, and the test that skips
// ranges a table's own WHERE rules out.
#include "sqlplljrng.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "daiom.h"
#include "dariom.h"
#include "hslog.h"
#include "pllj.h"
#include "sqlplljut.h"
#include "sqlrow.h"
#include "sqlsym.h"
#include "sqpcopy.h"
#include "sqtnode.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "srbatch.h"
#include "vvgcb.h"
#include "whmmeval.h"
#include "whnode.h"
#include "zbtext.h"
#include "xhlib.h"
#include "xomem.h"
#include "xpprint.h"

std::atomic<int32_t> pllj_rngthrlimit{-1};

namespace {

constexpr const char *kFile = "ssql/src/sqlplljrng";
constexpr unsigned kThreadFlags = VV_OWNPRINT | VV_SHAREPOOL | VV_INHLIBLIST;
constexpr int16_t kSetMany = 383;         // a value set of more than 1000 key values
constexpr int64_t kMinSortMem = 33554432;  // 32 MB per table open
constexpr hs_rc_t kRcBadTree = hs_rc(0x80000603);
constexpr hs_rc_t kRcThread = hs_rc(0x80010005);

const pjx_block_t &blockof(const pllj_range_t &r, int32_t t) { return t == 0 ? r.side0 : r.side1; }
uint8_t *const *keysof(const pllj_range_t &r, int32_t t) { return t == 0 ? r.key0 : r.key1; }

pllj_state_t *stateof(sql_node_t *node) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  return static_cast<pllj_state_t *>(s->opstate);
}

// The table source under a join input (a sort and a filter looked through).
const sql_node_t *sourceof(const sql_node_t *in) {
  if (in != nullptr && in->code == SQL_SORT) in = sqtchild(in, 1);
  if (in != nullptr && in->code == SQL_FIL) in = sqtchild(in, 1);
  return in != nullptr && in->code == SQL_SRC ? in : nullptr;
}

// The table column a join operand names (assigned names followed), or null.
sql_sym_t *columnof(const sql_node_t *operand) {
  if (operand == nullptr || operand->code != SQL_SYM) return nullptr;
  sql_sym_t *s = sqlsymof(operand);
  for (int32_t guard = 0; s != nullptr && s->kind == SYM_ASGN && guard < 1000; ++guard) {
    const sql_node_t *e = s->tmp.expr;
    s = e != nullptr && e->code == SQL_SYM ? sqlsymof(e) : nullptr;
  }
  return s != nullptr && s->kind == SYM_VAR ? s : nullptr;
}

// The folder of the library's tables: its path text without a leading ":port", or "host:port", before it.
std::string folderof(const char *libref) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  if (xhlinfo(&info) != 0 || info.data == nullptr || info.datalen <= 0) return {};
  std::string p(static_cast<const char *>(info.data), static_cast<size_t>(info.datalen));
  while (!p.empty() && (p.back() == '\0' || p.back() == ' ')) p.pop_back();
  const size_t colon = p.find(':'), slash = p.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    size_t e = colon + 1;
    while (e < p.size() && p[e] >= '0' && p[e] <= '9') ++e;
    p.erase(0, e);
  }
  return p;
}

// The table's update stamp from its local member (property 67), or false when the table has none.
bool stampof(xo_member_t *member, pjx_table_t *out) {
  void *local = nullptr;
  if (member == nullptr || xoinfo(member, 67, &local) != 0 || local == nullptr) return false;
  const da_fid_t *fid = nullptr;
  if (sqpcopyinfo(static_cast<vn_mem_t *>(local), 8, &fid) != 0 || fid == nullptr || fid->hdr == nullptr) return false;
  out->updstamp = fid->hdr->valE;
  return true;
}

int keycmp(sql_stmtctx_t *ctx, const void *a, const void *b, int32_t lena, int32_t lenb, int32_t type) {
  return sqlcmpkey(ctx, a, b, lena, lenb, type == 1 ? 1 : 2);
}

// Whether the index's ranges fit the join: keys of the columns' type and length, each range's bounds in
// order and the ranges ascending, both for the outer joins' bounds (the driving table's, the file's first)
// and, over the ranges holding rows of both tables, for the inner joins' (the other table's).
bool fits(sql_stmtctx_t *ctx, const pjx_join_t &j, const sql_sym_t *const col[2]) {
  if (j.count <= 0 || j.entries == nullptr) return false;
  const int32_t keylen = j.entries[0].keylen, type = j.entries[0].word;
  if (type == 1 ? (keylen != 8 || col[0]->type != 1) : (type != 2 || col[0]->type != 2 || keylen != col[0]->length))
    return false;
  const int32_t drive = j.side1first != 0 ? 1 : 0;
  for (const int32_t t : {drive, 1 - drive}) {
    const uint8_t *prevhigh = nullptr;
    for (int32_t i = 0; i < j.count; ++i) {
      const pllj_range_t &r = j.entries[i];
      if (r.keylen != keylen || r.word != type) return false;
      if (t != drive && (r.side0.w[0] <= 0 || r.side1.w[0] <= 0)) continue;
      const uint8_t *const *k = keysof(r, t);
      if (keycmp(ctx, k[0], k[1], keylen, keylen, type) > 0) return false;
      if (prevhigh != nullptr) {
        const int c = keycmp(ctx, prevhigh, k[0], keylen, keylen, type);
        if (c > 0 || (c == 0 && t != drive)) return false;
      }
      prevhigh = k[1];
    }
  }
  return true;
}

// A leaf of the template with the key's type.
sql_node_t *tnode(sql_stmtctx_t *ctx, int16_t code, int16_t vtype, bool flagged, int16_t charflag) {
  sql_node_t *n = sqtnew(ctx, code);
  n->vtype = vtype;
  if (flagged) n->lflags = static_cast<int16_t>(0x2 | charflag);
  return n;
}

// Builds the range WHERE template of table t. 0, or 0x80010003 when a literal buffer cannot be had.
hs_rc_t mktemplate(pllj_state_t *st, pllj_rng_t *g, int32_t t) {
  sql_stmtctx_t *ctx = st->ctx;
  pllj_rngtmpl_t &m = g->tmpl[t];
  const bool num = g->keytype == 1;
  const auto vtype = static_cast<int16_t>(num ? -8 : g->keylen);
  const int16_t cf = num ? 0 : 0x1;
  const sql_sym_t *key = g->keysym[t];
  m.name = tnode(ctx, SQL_NAME, vtype, true, cf);
  m.name->name.object = key->var.tabref;
  std::memset(m.name->name.name, ' ', sizeof m.name->name.name);
  std::memcpy(m.name->name.name, key->name, static_cast<size_t>(std::clamp<int16_t>(key->namelen, 0, 32)));
  m.name->name.namelen = key->namelen;
  m.name->name.seqno = key->ordinal;
  m.name->name.collen = static_cast<int16_t>(st->tab[t].keys[0].length);
  m.name->name.colval = st->tab[t].keys[0].offset;
  for (sql_node_t **lit : {&m.low, &m.high}) {
    *lit = tnode(ctx, num ? SQL_LITN : SQL_LITC, vtype, false, 0);
    if (num) continue;
    sql_litcleaf_t &c = (*lit)->litc;
    if (g->keylen < SQT_LITCBUF) {
      c.text = c.buf;
    } else {
      c.text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(g->keylen) + 1, SQL_ALLOC_NULLOK));
      if (c.text == nullptr) return PLLJ_RC_NOMEM;
    }
  }
  m.range = tnode(ctx, SQL_RANB, vtype, false, 0);
  sqtsetchild(ctx, m.range, 0, m.low);
  sqtsetchild(ctx, m.range, 1, m.high);
  m.set = tnode(ctx, SQL_SET, vtype, false, 0);
  sqtsetchild(ctx, m.set, 0, m.range);
  m.in = tnode(ctx, SQL_IN, vtype, true, cf);
  sqtsetchild(ctx, m.in, 0, m.name);
  sqtsetchild(ctx, m.in, 1, m.set);
  m.root = m.in;
  if (g->where[t] != nullptr) {
    m.root = tnode(ctx, SQL_LAND, vtype, true, cf);
    sqtsetchild(ctx, m.root, 0, m.in);
  }
  return 0;
}

// Fills table t's template for range i (under the range lock): the bounds, the range and set codes, and the
// table's own WHERE beside the key range.
void settemplate(pllj_state_t *st, pllj_rng_t *g, int32_t t, int32_t i) {
  pllj_rngtmpl_t &m = g->tmpl[t];
  const pllj_range_t &r = g->ranges[i];
  const uint8_t *const *k = keysof(r, g->boundside[static_cast<size_t>(i)]);
  sql_node_t *lits[2] = {m.low, m.high};
  for (int32_t e = 0; e < 2; ++e) {
    if (g->keytype == 1) {
      std::memcpy(&lits[e]->litn.value, k[e], 8);
    } else {
      sql_litcleaf_t &c = lits[e]->litc;
      std::memcpy(c.text, k[e], static_cast<size_t>(g->keylen));
      c.text[g->keylen] = '\0';
      c.length = zlentrim(c.text, g->keylen);
    }
  }
  const bool inner = (st->flags.load() & PLLJ_INNER) != 0;
  m.range->code = i == 0 || inner ? SQL_RANB : SQL_RANH;
  m.set->code = blockof(r, t).w[1] < 1001 ? SQL_SET : kSetMany;
  if (m.root != m.in) sqtsetchild(st->ctx, m.root, 1, const_cast<sql_node_t *>(g->where[t]));
}

// The range of the index a key of table t falls in (its template's bounds, the first and last ranges of an
// outer join open beyond them), or -1 when it falls in none that takes rows. *at is the place among the live
// ranges of the last row's range: rows in key order mostly fall in it, which two comparisons confirm (the key
// at most its high bound and above the one before); else a binary search over the high bounds finds it.
int32_t rangeof(pllj_state_t *st, const pllj_rng_t *g, int32_t t, const char *row, size_t *at) {
  const pllj_key_t &key = st->tab[t].keys[0];
  const char *k = row + key.offset;
  // Whether the key is at most the high bound of the live range at place p.
  const auto below = [&](size_t p) {
    const auto i = static_cast<size_t>(g->live[p]);
    return g->openhigh[i] != 0 ||
           keycmp(st->ctx, k, keysof(g->ranges[i], g->boundside[i])[1], key.length, g->keylen, g->keytype) <= 0;
  };
  size_t lo = *at;
  if (lo >= g->live.size() || !below(lo) || (lo > 0 && below(lo - 1))) {
    lo = 0;
    size_t hi = g->live.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (below(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    if (lo == g->live.size()) return -1;
    *at = lo;
  }
  const auto i = static_cast<size_t>(g->live[lo]);
  if (g->openlow[i] == 0) {
    const uint8_t *low = keysof(g->ranges[i], g->boundside[i])[0];
    const int c = keycmp(st->ctx, k, low, key.length, g->keylen, g->keytype);
    if (c < 0 || (c == 0 && g->lowin[i] == 0)) return -1;
  }
  return static_cast<int32_t>(i);
}

// Shares each table's gathered rows out to the ranges. 0 or 0x80010003.
hs_rc_t shareout(pllj_state_t *st, pllj_rng_t *g) {
  try {
    for (int32_t t = 0; t < 2; ++t) {
      g->rows[t].assign(static_cast<size_t>(g->count), {});
      const pllj_table_t &tb = st->tab[t];
      // The index knows each range's rows: room for them at once (no more than the table holds).
      for (int32_t i = 0; i < g->count; ++i)
        g->rows[t][static_cast<size_t>(i)].reserve(
            static_cast<size_t>(std::clamp<int64_t>(blockof(g->ranges[i], t).w[0], 0, tb.rowcount)));
      size_t at = 0;
      for (int64_t n = 0; n < tb.rowcount; ++n) {
        const char *row = tb.rows.data() + n * tb.rowlen;
        const int32_t i = rangeof(st, g, t, row, &at);
        if (i >= 0) g->rows[t][static_cast<size_t>(i)].push_back(row);
      }
    }
  } catch (const std::bad_alloc &) {
    return PLLJ_RC_NOMEM;
  }
  return 0;
}

void freerows(pllj_rng_t *g) {
  for (auto &v : g->rows) std::vector<std::vector<const char *>>().swap(v);
}

// Reads table t's rows of range i on the worker: the rows between the range's first and last row of the
// table, of which those whose key falls in the range are kept.
hs_rc_t readrange(pllj_worker_t *w, int32_t t, int32_t i) {
  pllj_state_t *st = w->st;
  const pllj_rng_t *g = st->rng;
  const pjx_block_t &b = blockof(g->ranges[i], t);
  std::vector<char> &own = w->own[t];
  std::vector<const char *> &v = w->picked[t];
  own.clear();
  v.clear();
  if (b.w[0] <= 0) return 0;
  const int64_t first = b.d[0] > 0 ? b.d[0] - 1 : 0, last = b.d[1] > 0 ? b.d[1] : -1;
  hs_rc_t rc = PllJoinReadTbl(st, t, first, last, own, w->thrno);
  if (rc == 0) rc = pllj_rowptrs(own, st->tab[t].rowlen, v);
  if (rc != 0) return rc;
  size_t at = 0, kept = 0;
  for (const char *row : v)
    if (rangeof(st, g, t, row, &at) == i) v[kept++] = row;
  v.resize(kept);
  return 0;
}

// Joins range i: each table's rows of the range in key order (put in order here unless they already are),
// then the merge loop.
hs_rc_t joinrange(pllj_worker_t *w, int32_t i) {
  pllj_state_t *st = w->st;
  pllj_rng_t *g = st->rng;
  for (int32_t t = 0; t < 2; ++t) {
    if (st->direct != 0) {
      const hs_rc_t rc = readrange(w, t, i);
      if (rc != 0) return rc;
    }
    std::vector<const char *> &v = st->direct != 0 ? w->picked[t] : g->rows[t][static_cast<size_t>(i)];
    pllj_sort(st, t, v);
    pllj_side_t &sd = w->side[t];
    sd.order = v.data();
    sd.first = sd.next = 0;
    sd.last = static_cast<int64_t>(v.size());
    sd.eod = 0;
    sd.held = sd.ingroup = sd.spilled = sd.lastrows = 0;
    sd.wpos = 0;
  }
  return PllJoinMerge(w);
}

// The worker's start hand-shake: counted as started, the driver woken.
void started(pllj_state_t *st, std::unique_lock<std::mutex> &start) {
  ++st->initcnt;
  st->startcond.notify_all();
  start.unlock();
}

}  // namespace

void PllRngChoose(sql_stmtctx_t *ctx, sql_node_t *node, pllj_state_t *st) {
  st->method = 2;
  st->setup = PllMrgInit;
  if ((ctx->plljmagic & 0xFFFF) == 200 || st->nkeys != 1) return;
  const sql_node_t *pair = sqtchild(node, 1);
  const sql_node_t *src[2] = {sourceof(sqtchild(pair, 0)), sourceof(sqtchild(pair, 1))};
  if (src[0] == nullptr || src[1] == nullptr) return;
  const sql_node_t *leaf[2] = {sqtchild(src[0], 1), sqtchild(src[1], 1)};
  if (leaf[0] == nullptr || leaf[1] == nullptr || leaf[0]->code != SQL_TABL || leaf[1]->code != SQL_TABL ||
      std::memcmp(leaf[0]->tabl.libref, leaf[1]->tabl.libref, 8) != 0)
    return;
  const sql_node_t *cond = sqtchild(node, 2);
  if (cond == nullptr || (cond->code != SQL_CEQ && cond->code != SQL_LAND)) cond = sqtchild(node, 3);
  if (cond != nullptr && cond->code == SQL_LAND) cond = sqtchild(cond, 0);
  if (cond == nullptr || cond->code != SQL_CEQ) return;
  sql_sym_t *col[2] = {columnof(sqtchild(cond, 0)), columnof(sqtchild(cond, 1))};
  auto *ref0 = static_cast<sql_tabref_t *>(leaf[0]->tabl.tabref);
  auto *ref1 = static_cast<sql_tabref_t *>(leaf[1]->tabl.tabref);
  if (col[0] == nullptr || col[1] == nullptr || ref0 == nullptr || ref1 == nullptr) return;
  if (col[0]->var.tabref == ref1) std::swap(col[0], col[1]);
  if (col[0]->var.tabref != ref0 || col[1]->var.tabref != ref1) return;
  // The index lies in the first table's library folder; each table's update stamp must match it.
  const std::string folder = folderof(leaf[0]->tabl.libref);
  if (folder.empty()) return;
  pjx_table_t stamp[2];
  pjx_join_t j{};
  const sql_tabref_t *ref[2] = {ref0, ref1};
  for (int32_t t = 0; t < 2; ++t) {
    pjx_side_t &s = j.side[t];
    s.tlen = std::clamp<int16_t>(ref[t]->namelen, 0, 32);
    std::memcpy(s.table, ref[t]->name, 32);
    s.clen = std::clamp<int16_t>(col[t]->namelen, 0, 32);
    std::memset(s.column, ' ', 32);
    std::memcpy(s.column, col[t]->name, static_cast<size_t>(s.clen));
    if (!stampof(ref[t]->member, &stamp[t])) return;
    s.open = &stamp[t];
  }
  pjx_t *h = nullptr;
  if (pjxopen(j.side, folder.data(), static_cast<int32_t>(folder.size()), &h) != 0) return;
  const hs_rc_t rc = pjxstat(h, ctx->stmtpool, &j);
  (void)pjxclose(h);
  if (rc != 0 || !fits(ctx, j, col)) {
    xpprintf("%2zParallel Join Index is stale, needs rebuilding");
    return;
  }
  void *mem = sqlalloc(ctx, sizeof(pllj_rng_t), SQL_ALLOC_NULLOK);
  if (mem == nullptr) return;
  auto *g = new (mem) pllj_rng_t();
  g->count = j.count;
  g->order = j.side1first != 0 ? 1 : 0;
  g->ranges = j.entries;
  g->keytype = j.entries[0].word;
  g->keylen = j.entries[0].keylen;
  for (int32_t t = 0; t < 2; ++t) {
    g->keysym[t] = col[t];
    g->where[t] = sqtchild(src[t], 2);
  }
  st->rng = g;
  st->method = 1;
  st->setup = PllRngInit;
}

hs_rc_t PllRngInit(pllj_state_t *st, int32_t threads) {
  pllj_rng_t *g = st->rng;
  if (g == nullptr || g->count <= 0) return PLLJ_RC_FAIL;
  st->threads = std::max(1, std::min(g->count, threads));
  g->planned = st->threads;
  st->sortmem = std::max<int64_t>(static_cast<int64_t>(srsortsize() / (2 * static_cast<uint64_t>(st->threads))),
                                  kMinSortMem);
  const bool inner = (st->flags.load() & PLLJ_INNER) != 0;
  const auto n = static_cast<size_t>(g->count);
  // An inner join is bounded by the keys of the table the file names second (the keys that can meet the
  // driving table's), an outer one by the driving table's, which cover the whole key domain.
  const int32_t bound = inner ? 1 - g->order : g->order;
  g->boundside.assign(n, bound);
  g->lowin.assign(n, inner ? 1 : 0);
  g->lowin[0] = 1;
  g->openlow.assign(n, 0);
  g->openhigh.assign(n, 0);
  if (!inner) {
    g->openlow[0] = 1;
    g->openhigh[n - 1] = 1;
  }
  g->live.clear();
  for (int32_t i = 0; i < g->count; ++i)
    if (!inner || (g->ranges[i].side0.w[0] > 0 && g->ranges[i].side1.w[0] > 0)) g->live.push_back(i);
  g->next = 0;
  for (int32_t t = 0; t < 2; ++t) {
    if (g->tmpl[t].root == nullptr) {
      const hs_rc_t rc = mktemplate(st, g, t);
      if (rc != 0) return rc;
    }
    st->tab[t].getrow = PllJoinGetRow;
    st->tab[t].putrow = PllJoinPutRow;
  }
  st->readorder[0] = 0;
  st->readorder[1] = 1;
  st->driver = PllRngDriver;
  return 0;
}

hs_rc_t PllRngTest(sql_stmtctx_t *ctx, const sql_sym_t *keysym, const sql_node_t *node, const pllj_range_t *range,
                   int32_t t, int32_t *result) {
  *result = 0;
  if (node == nullptr) return 0;
  if (node->code != SQL_LOR && node->code != SQL_LAND) {
    const bool in = node->code == SQL_IN;
    if (!in && (node->code < SQL_CEQ || node->code > SQL_CGE)) return 0;
    const sql_node_t *c = sqtchild(node, 0), *v = sqtchild(node, 1);
    if (c == nullptr || v == nullptr) return 0;
    const bool named = c->code == SQL_NAME ? c->name.seqno == keysym->ordinal && c->name.object == keysym->var.tabref
                                           : columnof(c) == keysym;
    if (!named) return 0;
    wh_node_t *val = sqxwhcopy(nullptr, v);
    if (val == nullptr) return 0;
    const uint8_t *const *k = keysof(*range, t);
    wh_ctx_t wc{};
    int32_t outcome = WH_POTENTIAL_TRUE;
    const hs_rc_t rc = whmmeval(&wc, in ? int32_t{WH_CEQ} : int32_t{node->code}, val, k[0], k[1],
                                range->word == 1 ? 8 : range->keylen, &outcome);
    whfree(&val, nullptr, nullptr);
    if (rc != 0) return rc;
    *result = outcome == WH_ALWAYS_TRUE ? 1 : outcome == WH_ALWAYS_FALSE ? 2 : 0;
    return 0;
  }
  const bool both = node->code == SQL_LAND;
  if (node->nkids <= 0) {
    *result = 1;
    return 0;
  }
  bool open = false;
  for (int32_t i = 0; i < node->nkids; ++i) {
    const sql_node_t *kid = sqtchild(node, i);
    if (kid == nullptr) return kRcBadTree;
    int32_t r = 0;
    const hs_rc_t rc = PllRngTest(ctx, keysym, kid, range, t, &r);
    if (rc != 0) return rc;
    if (both && r == 2) {
      *result = 2;
      return 0;
    }
    if (!both && r == 1) {
      *result = 1;
      return 0;
    }
    if (r == 0) open = true;
  }
  *result = open ? 0 : both ? 1 : 2;
  return 0;
}

void *PllRngThread(void *arg) {
  auto *w = static_cast<pllj_worker_t *>(arg);
  pllj_state_t *st = w->st;
  pllj_rng_t *g = st->rng;
  std::unique_lock<std::mutex> start(st->startlock);
  if (st->status.load() != 0) {
    started(st, start);
    return nullptr;
  }
  PllJoinMsgRelay(st);
  const bool inner = (st->flags.load() & PLLJ_INNER) != 0;
  hs_rc_t rc = 0;
  for (int32_t t = 0; t < 2 && rc == 0; ++t) {
    pllj_side_t &sd = w->side[t];
    sd.rowlen = st->tab[t].rowlen;
    sd.fd = -1;
    rc = PllJoinAllocBuf(st, &sd, t);
    if (rc != 0) PllJoinErr(st, rc, kFile, 236);
  }
  if (rc == 0 && (st->flags.load() & PLLJ_COUNT) == 0) {
    rc = pllqfreeget(st->outq, &w->out);
    if (rc != 0 && rc != PLLQ_EOD) PllJoinErr(st, rc, kFile, 255);
  }
  started(st, start);
  while (rc == 0 && st->status.load() == 0 && st->cancel.load() == 0) {
    std::unique_lock<std::mutex> hold(g->rangelock);
    if (g->next >= g->count) break;
    const int32_t i = g->next++;
    const pllj_range_t &r = g->ranges[i];
    const int32_t rows[2] = {r.side0.w[0], r.side1.w[0]};
    if (inner && (rows[0] <= 0 || rows[1] <= 0)) continue;
    // Ranges a table's own WHERE rules out.
    int32_t ruled = 0;
    for (int32_t t = 0; t < 2 && rc == 0; ++t) {
      if (rows[t] <= 0 || g->where[t] == nullptr) continue;
      int32_t res = 0;
      rc = PllRngTest(st->ctx, g->keysym[t], g->where[t], &r, t, &res);
      if (rc != 0) {
        PllJoinErr(st, rc, kFile, 325);
      } else if (res == 2) {
        ++ruled;
        if (inner) break;
      }
    }
    if (rc != 0) break;
    if (ruled == 2 || (inner && ruled > 0)) continue;
    for (int32_t t = 0; t < 2; ++t) settemplate(st, g, t, i);
    hold.unlock();
    rc = joinrange(w, i);
  }
  rc = PllJoinLastBuf(st, w, rc, kFile, 523);
  PllJoinThreadEnd(w);
  if (rc != 0) {
    if (st->status.load() == 0) xpprintf("%1zParallel Join Thread Unrecoverable Error");
    w->status = rc;
    pllj_fail(st, rc);
  }
  return nullptr;
}

void *PllRngDriver(void *arg) {
  auto *node = static_cast<sql_node_t *>(arg);
  pllj_state_t *st = stateof(node);
  pllj_rng_t *g = st->rng;
  PllJoinMsgRelay(st);
  // Tables the join reads itself are read range by range by the workers.
  const hs_rc_t shared = st->direct != 0 ? 0 : shareout(st, g);
  if (shared != 0) {
    PllJoinErr(st, shared, kFile, 160);
    pllj_fail(st, shared);
  }
  std::unique_lock<std::mutex> ranges(g->rangelock);
  std::unique_lock<std::mutex> start(st->startlock);
  st->initcnt = 0;
  int32_t made = 0;
  hs_rc_t rc = 0;
  for (int32_t i = 0; i < st->threads; ++i) {
    pllj_worker_t &w = st->workers[static_cast<size_t>(i)];
    w.st = st;
    w.thrno = i;
    w.pairs = 0;
    w.status = 0;
    w.fileno = (st->filebase + i) % 65535;
    w.side[0].fd = w.side[1].fd = -1;
    start.unlock();
    const int32_t limit = pllj_rngthrlimit.load();
    rc = limit >= 0 && i >= limit ? kRcThread
                                  : vvcrthrd(nullptr, nullptr, PllRngThread, &w, 0, &w.thread, kThreadFlags);
    start.lock();
    if (rc != 0) {
      w.thread = nullptr;
      PllJoinErr(st, rc, kFile, 204);
      break;
    }
    ++made;
    st->startcond.wait(start, [&] { return st->initcnt >= made; });
  }
  start.unlock();
  {
    std::lock_guard<std::mutex> hold(st->drvlock);
    st->drvsignalled = 1;
  }
  st->drvcond.notify_all();
  if (made == 0) {
    pllj_fail(st, PLLJ_RC_FAIL);
    ranges.unlock();
    xpprintf("%1zParallel Join: Unable to start any Join threads");
    PllJoinErr(st, PLLJ_RC_FAIL, kFile, 204);
    // The reader may already wait for rows: it must see the failure.
    freerows(g);
    (void)pllqclose(st->outq, st->status.load());
    return nullptr;
  }
  if (made < st->threads) {
    xpprintf("%2zParallel Join: Could only create %d of %d Join threads", made, g->planned);
    st->threads = made;
  }
  ranges.unlock();
  st->pairs = 0;
  for (int32_t i = 0; i < made; ++i) {
    pllj_worker_t &w = st->workers[static_cast<size_t>(i)];
    if (w.thread != nullptr) (void)hsthrjoin(w.thread, &w.thread, nullptr);
    if (st->status.load() == 0 && (st->flags.load() & PLLJ_COUNT) != 0) st->pairs += w.pairs;
  }
  freerows(g);
  st->finish(st);
  return nullptr;
}

void PllRngFree(pllj_state_t *st) {
  pllj_rng_t *g = st->rng;
  if (g == nullptr) return;
  freerows(g);
  std::vector<int32_t>().swap(g->boundside);
  std::vector<int32_t>().swap(g->live);
  for (std::vector<uint8_t> *v : {&g->lowin, &g->openlow, &g->openhigh}) std::vector<uint8_t>().swap(*v);
}
