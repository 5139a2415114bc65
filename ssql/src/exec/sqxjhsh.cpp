// The hash join: build, probe, spilled partitions, overflow loads with saved probe rows, and the in-set IN
// list pushed down into the probe-side table source.
#include "sqxjhsh.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "hsenc64.h"
#include "hsutil.h"
#include "sqlpjtech.h"
#include "sqlplansup.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxsrc.h"
#include "sqxwpage.h"
#include "sqxxbuf.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgMarker = 628;   // an unknown resume marker
constexpr int32_t kMsgAction = 630;   // an action the join does not know
constexpr int32_t kMsgSpillIo = 687;  // a spill, saved-row or overflow page failed
constexpr int32_t kMsgNoFit = 688;    // a row does not fit one work page

constexpr int32_t kCacheSize = 128;
constexpr int32_t kCacheChains = 97;
constexpr int32_t kInsetFloor = 1024;
constexpr int16_t kNumsLeaf = 30;
constexpr int16_t kTextsLeaf = 31;

// One key pair: where the key sits in the probe and the build record, and how it enters the key image.
struct keypair_t {
  void *psym;
  int64_t poff, boff;
  int32_t plen, blen;
  int16_t type;     // 1 numeric, 2 character
  int32_t width;    // bytes in the key image
  int32_t convert;  // numbers of different lengths: both as 8-byte doubles
};

struct cacheent_t {
  uint64_t hash;
  int64_t slot;
  int64_t step;
  uint64_t age;
  int32_t next;     // chain link, -1 the end
  int32_t used;
};

// One side of a spilled partition: its pages, the page being written and a read cursor.
struct spillset_t {
  sqx_xbuf_t *buf;
  unsigned char *page;  // page being written (count at 0, slots from 8)
  int64_t inpage;
  int64_t total;        // rows in closed pages
  // Reading: the page, its count and the next slot; rows taken so far.
  unsigned char *rpage;
  int64_t rcount, ridx, taken;
};

struct state_t {
  int32_t phase;
  char marker;
  int32_t finfrom;          // where the current candidate's finishing resumes
  char *probebuf, *buildbuf;
  int64_t probelen, buildlen;
  keypair_t *keys;
  int32_t nkeys;
  int32_t words;
  uint64_t *image;
  int32_t missflag;
  // Table.
  unsigned char *table, *entries;
  int64_t slotsize, tablebytes, slots, capacity;
  int32_t parts, inmem, spilled;
  // Candidates.
  char **match;
  int64_t mlen, mpos;
  uint64_t lasthash;
  int32_t lastvalid;
  const char *probe;        // the probe row the candidates belong to
  // Counters.
  int64_t inload, total;
  // Insertion cache.
  cacheent_t cache[kCacheSize];
  int32_t heads[kCacheChains];
  int32_t cacheused;
  uint64_t age;
  // Spilled partitions.
  int64_t bslot, brows;     // build partition page slot and rows per page
  int64_t pslot, prows;     // the same for probe rows
  spillset_t *bspill, *pspill;
  int32_t curpart;
  // Overflow loads and saved probe rows.
  int32_t multiload;
  sqx_xbuf_t *ovf;
  int64_t ovfusable;
  int32_t ovfpages;         // pages written to the overflow buffer
  int32_t loads;            // loads written
  int32_t reload;           // the load being probed again
  sqx_xbuf_t *saved;
  unsigned char *savpage;
  int64_t savinpage, savtotal, sslot, srows;
  unsigned char *srpage;
  int64_t srcount, sridx;
  int32_t firstpass;
  // In-set.
  int32_t inseton, insetlimit, insetkey, insetwidth, insettype, inset;
  std::set<std::string> *insetvals;
  int32_t eof;
  // Taken once at set-up for the per-row path: the inputs and expression children of the join node, whether
  // a probe row can be rejected before hashing, and a single 8-byte numeric key read straight into the hash.
  sql_node_t *pin, *early, *cond, *where, *assign;
  int32_t canreject;
  int32_t onenum;
  // The join condition is the one 8-byte key's equality alone: a candidate of the same hash has the same
  // value (-0 as 0, a missing value only the same kind), so the condition is not run again.
  int32_t keyonly;
};

sqx_step_t *stepof(sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }
state_t *stateof(sqx_step_t *s) { return static_cast<state_t *>(s->opstate); }
sql_node_t *probein(sql_node_t *node) { return sqtchild(sqtchild(node, 1), 0); }
sql_node_t *buildin(sql_node_t *node) { return sqtchild(sqtchild(node, 1), 1); }

const sqx_colent_t *findcol(const sqx_step_t *in, const void *sym) {
  for (int32_t i = 0; in != nullptr && sym != nullptr && i < in->noutcols; ++i)
    if (in->outcols[i].sym == sym) return &in->outcols[i];
  return nullptr;
}

double numval(const char *at, int32_t len) {
  double d = 0;
  if (len >= 8) {
    std::memcpy(&d, at, 8);
  } else {
    (void)hsnumexp(at, len, &d);
  }
  return d;
}

// The row's key image and its hash.
uint64_t hashrow(state_t *st, const char *row, bool probe) {
  if (st->onenum) {
    // One 8-byte number on both sides: the key image is the value itself, -0 as 0.
    double d;
    std::memcpy(&d, row + (probe ? st->keys[0].poff : st->keys[0].boff), 8);
    if (!hsismiss(d) && d == 0) d = 0.0;
    uint64_t h;
    std::memcpy(&h, &d, 8);
    return h;
  }
  auto *img = reinterpret_cast<unsigned char *>(st->image);
  std::memset(img, 0, static_cast<size_t>(st->words) * 8);
  int64_t at = 0;
  for (int32_t k = 0; k < st->nkeys; ++k) {
    const keypair_t &kp = st->keys[k];
    const char *v = row + (probe ? kp.poff : kp.boff);
    const int32_t len = probe ? kp.plen : kp.blen;
    if (kp.type == 1) {
      double d = numval(v, len);
      if (!hsismiss(d) && d == 0) d = 0.0;  // -0 and 0 hash alike
      if (kp.width == 8) {
        std::memcpy(img + at, &d, 8);
      } else {
        (void)hsnumtrunc(d, img + at, kp.width);
      }
    } else {
      std::memcpy(img + at, v, static_cast<size_t>(kp.width));
    }
    at += kp.width;
  }
  uint64_t h = 0;
  for (int32_t w = 0; w < st->words; ++w) h ^= st->image[w];
  return h;
}

// Whether a probe row can have no partner: a character key longer than the build column with more than
// blanks beyond it, or (with the missing-key flag) a missing numeric key.
bool rejected(const state_t *st, const char *row) {
  if (!st->canreject) return false;
  for (int32_t k = 0; k < st->nkeys; ++k) {
    const keypair_t &kp = st->keys[k];
    if (kp.type == 2 && kp.plen > kp.blen) {
      for (int32_t i = kp.blen; i < kp.plen; ++i)
        if (row[kp.poff + i] != ' ') return true;
    } else if (kp.type == 1 && st->missflag && hsismiss(numval(row + kp.poff, kp.plen))) {
      return true;
    }
  }
  return false;
}

int64_t probestep(const state_t *st, uint64_t h) {
  const uint64_t t = static_cast<uint64_t>(st->slots);
  const int64_t s = static_cast<int64_t>((h / t) % t);
  return s == 0 ? 1 : s;
}
bool occupied(const state_t *st, int64_t slot) { return st->entries[slot * 16 + 8] != 0; }

void clearcache(state_t *st) {
  for (int32_t &h : st->heads) h = -1;
  for (cacheent_t &e : st->cache) e = cacheent_t{0, 0, 0, 0, -1, 0};
  st->cacheused = 0;
}

void cleartable(state_t *st) {
  std::memset(st->table, 0, static_cast<size_t>(st->tablebytes));
  st->inload = 0;
  st->lastvalid = 0;
  clearcache(st);
}

void unlink(state_t *st, int32_t e) {
  const auto chain = static_cast<int32_t>(st->cache[e].hash % kCacheChains);
  for (int32_t *p = &st->heads[chain]; *p >= 0; p = &st->cache[*p].next)
    if (*p == e) {
      *p = st->cache[e].next;
      return;
    }
}

// Puts a build row with its hash into the table (there is room: the caller checked the capacity).
void insert(state_t *st, const char *row, uint64_t h) {
  const auto t = st->slots;
  const auto chain = static_cast<int32_t>(h % kCacheChains);
  int32_t e = st->heads[chain];
  while (e >= 0 && st->cache[e].hash != h) e = st->cache[e].next;
  int64_t pos;
  if (e >= 0) {
    pos = (st->cache[e].slot + st->cache[e].step) % t;
  } else {
    if (st->cacheused < kCacheSize) {
      e = st->cacheused++;
    } else {
      e = 0;
      for (int32_t i = 1; i < kCacheSize; ++i)
        if (st->cache[i].age < st->cache[e].age) e = i;
      unlink(st, e);
    }
    st->cache[e].hash = h;
    st->cache[e].step = probestep(st, h);
    st->cache[e].next = st->heads[chain];
    st->cache[e].used = 1;
    st->heads[chain] = e;
    pos = static_cast<int64_t>(h % static_cast<uint64_t>(t));
  }
  st->cache[e].age = ++st->age;
  const int64_t step = st->cache[e].step;
  while (occupied(st, pos)) pos = (pos + step) % t;
  st->cache[e].slot = pos;
  std::memcpy(st->table + pos * st->slotsize, row, static_cast<size_t>(st->buildlen));
  std::memcpy(st->entries + pos * 16, &h, 8);
  st->entries[pos * 16 + 8] = 1;
  ++st->inload;
  ++st->total;
}

// Collects the addresses of the rows stored with the hash: the number of candidates.
int64_t lookup(state_t *st, uint64_t h) {
  if (st->lastvalid && st->lasthash == h) {
    st->mpos = 0;
    return st->mlen;
  }
  // The same start and step as probestep and insert, with one division for both, and the walk kept in
  // range by subtraction (start and step are below t).
  const auto t = static_cast<uint64_t>(st->slots);
  const uint64_t q = h / t;
  const auto start = static_cast<int64_t>(h - q * t);
  int64_t step = static_cast<int64_t>(q % t);
  if (step == 0) step = 1;
  const int64_t ts = st->slots;
  const int64_t stop = start >= step ? start - step : start - step + ts;
  const unsigned char *ent = st->entries;
  int64_t n = 0;
  for (int64_t pos = start;;) {
    const unsigned char *e = ent + pos * 16;
    if (e[8] == 0) break;
    uint64_t eh;
    std::memcpy(&eh, e, 8);
    if (eh == h && n < st->capacity) st->match[n++] = reinterpret_cast<char *>(st->table + pos * st->slotsize);
    if (pos == stop) break;
    pos += step;
    if (pos >= ts) pos -= ts;
  }
  st->mlen = n;
  st->mpos = 0;
  st->lasthash = h;
  st->lastvalid = 1;
  return st->mlen;
}

int32_t spillfail(void) {
  xpmsg(SQL_MSGGROUP, kMsgSpillIo);
  return SQX_RC_FAIL;
}

// Appends a row with its hash to one side of a spilled partition.
int32_t spill(sqx_step_t *s, state_t *st, spillset_t *set, const char *row, bool build, uint64_t h) {
  const int64_t len = build ? st->buildlen : st->probelen;
  const int64_t slot = build ? st->bslot : st->pslot;
  const int64_t rows = build ? st->brows : st->prows;
  if (set->buf == nullptr) {
    int64_t usable = 0;
    set->buf = sqxbnew(s, 1, &usable);
    set->page = sqxbstart(set->buf, 1);
    set->inpage = 0;
  } else if (set->inpage == rows) {
    set->total += set->inpage;
    set->page = sqxbnext(set->buf);
    if (set->page == nullptr) return spillfail();
    set->inpage = 0;
  }
  unsigned char *at = set->page + 8 + set->inpage * slot;
  std::memcpy(at, &h, 8);
  std::memcpy(at + 8, row, static_cast<size_t>(len));
  ++set->inpage;
  std::memcpy(set->page, &set->inpage, 8);
  sqxbwrt(set->buf);
  return 0;
}

// Closes the page being written: its rows join the total.
void closespill(spillset_t *set) {
  if (set->buf == nullptr) return;
  set->total += set->inpage;
  set->inpage = 0;
}

// The next row of a spill set from its read cursor (null at the end); *h its stored hash.
const char *readspill(const state_t *st, spillset_t *set, bool build, uint64_t *h, bool *fail) {
  while (set->rpage == nullptr || set->ridx >= set->rcount) {
    if (set->taken >= set->total) return nullptr;
    set->rpage = set->rpage == nullptr ? sqxbfirst(set->buf) : sqxbnextr(set->buf);
    if (set->rpage == nullptr) {
      *fail = true;
      return nullptr;
    }
    std::memcpy(&set->rcount, set->rpage, 8);
    set->ridx = 0;
  }
  const unsigned char *at = set->rpage + 8 + set->ridx * (build ? st->bslot : st->pslot);
  ++set->ridx;
  ++set->taken;
  std::memcpy(h, at, 8);
  return reinterpret_cast<const char *>(at + 8);
}

void rewindspill(spillset_t *set) {
  set->rpage = nullptr;
  set->rcount = set->ridx = 0;
  set->taken = 0;
}

// Saves a probe row of the first pass of a multi-load join.
int32_t saverow(sqx_step_t *s, state_t *st, const char *row, uint64_t h) {
  if (st->saved == nullptr) {
    int64_t usable = 0;
    st->saved = sqxbnew(s, 1, &usable);
    st->savpage = sqxbstart(st->saved, 1);
    st->savinpage = 0;
  } else if (st->savpage == nullptr) {
    st->savpage = sqxbstart(st->saved, 1);
    st->savinpage = 0;
  } else if (st->savinpage == st->srows) {
    st->savpage = sqxbnext(st->saved);
    if (st->savpage == nullptr) return spillfail();
    st->savinpage = 0;
  }
  unsigned char *at = st->savpage + 16 + st->savinpage * st->sslot;
  const int64_t step = probestep(st, h);
  std::memcpy(at, &h, 8);
  std::memcpy(at + 8, &step, 8);
  std::memcpy(at + 16, row, static_cast<size_t>(st->probelen));
  ++st->savinpage;
  ++st->savtotal;
  std::memcpy(st->savpage, &st->savinpage, 8);
  sqxbwrt(st->saved);
  return 0;
}

// Writes the table block as the next load of the overflow pages.
int32_t writeload(sqx_step_t *s, state_t *st) {
  if (st->ovf == nullptr) {
    st->ovf = sqxbnew(s, 1, &st->ovfusable);
    st->ovfpages = 0;
  }
  int64_t done = 0;
  while (done < st->tablebytes) {
    unsigned char *pg = st->ovfpages == 0 ? sqxbstart(st->ovf, 1) : sqxbnext(st->ovf);
    if (pg == nullptr) return spillfail();
    const int64_t n = std::min(st->ovfusable, st->tablebytes - done);
    std::memcpy(pg, st->table + done, static_cast<size_t>(n));
    sqxbwrt(st->ovf);
    ++st->ovfpages;
    done += n;
  }
  ++st->loads;
  return 0;
}

// Reads load k of the overflow pages into the table block.
int32_t readload(state_t *st, int32_t k) {
  const int64_t per = (st->tablebytes + st->ovfusable - 1) / st->ovfusable;
  int64_t done = 0;
  for (int64_t p = 0; done < st->tablebytes; ++p) {
    unsigned char *pg = sqxbseek(st->ovf, static_cast<int32_t>(k * per + p + 1));
    if (pg == nullptr) return spillfail();
    const int64_t n = std::min(st->ovfusable, st->tablebytes - done);
    std::memcpy(st->table + done, pg, static_cast<size_t>(n));
    done += n;
  }
  st->lastvalid = 0;
  return 0;
}

// The next saved probe row (null at the end).
const char *readsaved(state_t *st, uint64_t *h, bool *fail) {
  while (st->srpage == nullptr || st->sridx >= st->srcount) {
    st->srpage = st->srpage == nullptr ? sqxbfirst(st->saved) : sqxbnextr(st->saved);
    if (st->srpage == nullptr) {
      // Past the last written page: the end (a first page that cannot be read is a failure).
      if (st->srcount < 0) *fail = true;
      return nullptr;
    }
    std::memcpy(&st->srcount, st->srpage, 8);
    st->sridx = 0;
  }
  const unsigned char *at = st->srpage + 16 + st->sridx * st->sslot;
  ++st->sridx;
  std::memcpy(h, at, 8);
  return reinterpret_cast<const char *>(at + 16);
}

// Adds the build row's in-set key value to the collector while the count stays within the limit.
void collect(state_t *st, const char *row) {
  if (!st->inseton || static_cast<int64_t>(st->insetvals->size()) > st->insetlimit) return;
  const keypair_t &kp = st->keys[st->insetkey];
  const char *v = row + kp.boff;
  if (kp.type == 1) {
    double d = numval(v, kp.blen);
    if (!hsismiss(d) && d == 0) d = 0.0;
    unsigned char key[8];
    std::memcpy(key, &d, 8);
    hsdkey(key, 8);
    st->insetvals->emplace(reinterpret_cast<const char *>(key), 8);
  } else {
    int32_t len = kp.blen;
    while (len > 0 && v[len - 1] == ' ') --len;
    if (len > st->insetwidth) return;
    std::string t(v, static_cast<size_t>(len));
    t.resize(static_cast<size_t>(st->insetwidth), ' ');
    st->insetvals->insert(t);
  }
}

// The IN predicate of the collected values for the probe input's key column.
sql_node_t *insetpred(sql_stmtctx_t *ctx, state_t *st) {
  const keypair_t &kp = st->keys[st->insetkey];
  const auto n = static_cast<int32_t>(st->insetvals->size());
  if (n == 0) {
    sql_node_t *lit = sqtnew(ctx, SQL_LITN);
    lit->vtype = -8;
    lit->litn.value = hsmissval('.');
    return lit;
  }
  sql_node_t *in = sqtnew(ctx, SQL_IN);
  in->vtype = -8;
  sql_node_t *name = sqtnew(ctx, SQL_SYM);
  name->symb.sym = kp.psym;
  name->symb.type = kp.type;
  name->symb.length = static_cast<int16_t>(kp.plen);
  name->vtype = static_cast<int16_t>(kp.type == 1 ? -kp.plen : kp.plen);
  sql_node_t *set = sqtnew(ctx, SQL_SET);
  sql_node_t *leaf = nullptr;
  if (kp.type == 1) {
    leaf = sqtnew(ctx, kNumsLeaf);
    auto *vals = static_cast<double *>(sqlalloc(ctx, static_cast<size_t>(n) * 8, 0));
    int32_t i = 0;
    for (const std::string &k : *st->insetvals) {
      unsigned char key[8];
      std::memcpy(key, k.data(), 8);
      (void)hsdkeyinv(key, 8);
      std::memcpy(&vals[i++], key, 8);
    }
    leaf->nums.count = n;
    leaf->nums.values = vals;
  } else {
    leaf = sqtnew(ctx, kTextsLeaf);
    const int32_t w = st->insetwidth;
    auto *texts = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(n) * static_cast<size_t>(w + 1), 0));
    int32_t i = 0;
    for (const std::string &k : *st->insetvals) {
      std::memcpy(texts + static_cast<size_t>(i) * (w + 1), k.data(), static_cast<size_t>(w));
      texts[static_cast<size_t>(i) * (w + 1) + w] = '\0';
      ++i;
    }
    leaf->texts.count = n;
    leaf->texts.width = w;
    leaf->texts.texts = texts;
  }
  sqtsetchild(ctx, set, 0, leaf);
  sqtsetchild(ctx, in, 0, name);
  sqtsetchild(ctx, in, 1, set);
  return in;
}

// Decides at set-up whether the in-set list may be used, and picks its key column.
void insetsetup(sqx_step_t *s, state_t *st, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  sql_node_t *p = probein(node);
  while (p != nullptr && p->code == SQL_FIL) p = sqtchild(p, 1);
  if (p != nullptr && p->code == SQL_SRC && sqxsrcisview(stepof(p)) != 0) return;
  if (probein(node) == nullptr || probein(node)->code != SQL_SRC) {
    if (why) xpprintf("%n**WHY_HASH(%2d)?: No inset optimization, outer src NOT a table\n", s->stepno);
    return;
  }
  if (s->parent != nullptr && s->parent->stepnode != nullptr && s->parent->stepnode->code == SQL_SUBC) {
    if (why) xpprintf("%n**WHY_HASH(%2d)?: No inset optimization, parent is correlated subq\n", s->stepno);
    return;
  }
  st->insetlimit = ctx->hashinset > kInsetFloor ? ctx->hashinset : kInsetFloor;
  int32_t best = -1;
  for (int32_t k = 0; k < st->nkeys; ++k)
    if (st->keys[k].type == 1 && (best < 0 || st->keys[k].blen > st->keys[best].blen)) best = k;
  if (best < 0)
    for (int32_t k = 0; k < st->nkeys; ++k)
      if (best < 0 || st->keys[k].blen > st->keys[best].blen) best = k;
  if (best < 0) return;
  st->insetkey = best;
  st->insettype = st->keys[best].type;
  st->insetwidth = st->insettype == 1 ? 8 : std::min(st->keys[best].plen, st->keys[best].blen);
  st->insetvals = new std::set<std::string>();
  st->inseton = 1;
}

void dropinset(state_t *st) {
  delete st->insetvals;
  st->insetvals = nullptr;
}

// The join node's inputs and expression children, read on every row.
void takenodes(state_t *st, sql_node_t *node) {
  st->pin = probein(node);
  st->early = sqtchild(node, 5);
  st->cond = sqtchild(node, 3);
  st->where = sqtchild(node, 2);
  st->assign = sqtchild(node, 6);
}

// Set-up after both inputs opened.
hs_rc_t setup(sqx_step_t *s, state_t *st, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  st->phase = 9;
  st->missflag = (s->flags & 8) != 0 ? 1 : 0;
  sqx_step_t *ps = stepof(probein(node)), *bs = stepof(buildin(node));
  const auto *lay = static_cast<const sqlp_hashlay_t *>(s->hashlay);
  const auto *ki = static_cast<const sqlp_keyinfo_t *>(s->keyinfo);
  if (ps == nullptr || bs == nullptr || lay == nullptr || ki == nullptr || lay->slots <= 0) return SQX_RC_BUG;
  st->probelen = ps->reclen > 0 ? ps->reclen : 1;
  st->buildlen = bs->reclen > 0 ? bs->reclen : 1;
  st->probebuf = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->probelen), 0));
  st->buildbuf = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->buildlen), 0));
  ps->outrec = st->probebuf;
  bs->outrec = st->buildbuf;
  s->inrecs[1] = st->probebuf;
  s->inrecs[2] = st->buildbuf;
  const int64_t usable = sqxhpgsz(ctx);
  st->bslot = (st->buildlen + 15) & ~int64_t{7};
  st->brows = (usable - 8) / st->bslot;
  st->pslot = (st->probelen + 15) & ~int64_t{7};
  st->prows = (usable - 8) / st->pslot;
  st->sslot = (st->probelen + 23) & ~int64_t{7};
  st->srows = (usable - 16) / st->sslot;
  if (st->brows < 1 || st->prows < 1 || st->srows < 1) {
    const int64_t slot = st->brows < 1 ? st->bslot : st->prows < 1 ? st->pslot : st->sslot;
    xpmsg(SQL_MSGGROUP, kMsgNoFit, slot, usable);
    return SQX_RC_FAIL;
  }
  st->table = static_cast<unsigned char *>(lay->table);
  st->entries = static_cast<unsigned char *>(lay->entries);
  st->slotsize = lay->slotsize;
  st->tablebytes = lay->tablebytes;
  st->slots = lay->slots;
  st->capacity = lay->capacity > 0 ? lay->capacity : 1;
  st->parts = lay->partitions > 0 ? lay->partitions : 1;
  st->inmem = lay->inmemory > 0 ? lay->inmemory : 1;
  st->spilled = lay->spilled > 0 ? lay->spilled : 0;
  if (st->inmem + st->spilled != st->parts) st->parts = st->inmem + st->spilled;
  if (st->buildlen > st->slotsize) return SQX_RC_BUG;
  st->match = static_cast<char **>(sqlalloc(ctx, sizeof(char *) * static_cast<size_t>(st->capacity), 0));
  if (st->spilled > 0) {
    st->bspill = static_cast<spillset_t *>(sqlalloc(ctx, sizeof(spillset_t) * static_cast<size_t>(st->spilled), 0));
    st->pspill = static_cast<spillset_t *>(sqlalloc(ctx, sizeof(spillset_t) * static_cast<size_t>(st->spilled), 0));
    std::memset(st->bspill, 0, sizeof(spillset_t) * static_cast<size_t>(st->spilled));
    std::memset(st->pspill, 0, sizeof(spillset_t) * static_cast<size_t>(st->spilled));
  }
  // The key pairs: the first operand of each key belongs to the probe input, else the pair is turned.
  st->keys = static_cast<keypair_t *>(sqlalloc(ctx, sizeof(keypair_t) * static_cast<size_t>(ki->count + 1), 0));
  st->nkeys = 0;
  int64_t width = 0;
  for (int32_t k = 0; k < ki->count; ++k) {
    const sqx_colent_t *pc = findcol(ps, ki->left[k]), *bc = findcol(bs, ki->right[k]);
    void *psym = ki->left[k];
    if (pc == nullptr || bc == nullptr) {
      pc = findcol(ps, ki->right[k]);
      bc = findcol(bs, ki->left[k]);
      psym = ki->right[k];
    }
    if (pc == nullptr || bc == nullptr) return SQX_RC_BUG;
    keypair_t &kp = st->keys[st->nkeys++];
    kp.psym = psym;
    kp.poff = pc->offset;
    kp.boff = bc->offset;
    kp.plen = pc->length;
    kp.blen = bc->length;
    kp.type = pc->type;
    kp.convert = kp.type == 1 && kp.plen != kp.blen ? 1 : 0;
    kp.width = kp.type == 2 ? std::min(kp.plen, kp.blen) : (kp.convert ? 8 : kp.plen);
    width += kp.width;
  }
  st->words = static_cast<int32_t>((width + 7) / 8);
  if (st->words < 1) st->words = 1;
  st->image = static_cast<uint64_t *>(sqlalloc(ctx, 8 * static_cast<size_t>(st->words), 0));
  st->canreject = 0;
  for (int32_t k = 0; k < st->nkeys; ++k) {
    const keypair_t &kp = st->keys[k];
    if ((kp.type == 2 && kp.plen > kp.blen) || (kp.type == 1 && st->missflag)) st->canreject = 1;
  }
  st->onenum = st->nkeys == 1 && st->keys[0].type == 1 && st->keys[0].plen == 8 && st->keys[0].blen == 8 ? 1 : 0;
  takenodes(st, node);
  {
    const sql_node_t *c = st->cond;
    if (c != nullptr && c->code == SQL_LAND && c->nkids == 1) c = sqtchild(c, 0);
    st->keyonly = st->onenum && ki->count == 1 && c != nullptr && c == ki->conds[0] && c->code == SQL_CEQ ? 1 : 0;
  }
  clearcache(st);
  insetsetup(s, st, node);
  st->phase = 2;
  return 0;
}

// Runs the finishing steps of the current candidate from `from` (1 early list, 2 join condition, 3 WHERE,
// 4 assignment list; `rc` the answer of a resumed test): 0 built, 2 dropped, 3 sub-query, or negative.
int32_t finish(sqx_step_t *s, state_t *st, int32_t from, int32_t rc) {
  sql_stmtctx_t *ctx = s->stepctx;
  if (from <= 1) {
    const int32_t r = sqxcgobjv(s, st->early);
    if (r == 3) {
      st->marker = '1';
      return 3;
    }
    if (r < 0) return r;
  }
  for (int32_t t = 2; t <= 3; ++t) {
    if (from > t) continue;
    int32_t r = rc;
    if (from != t || rc < 0) {
      if (t == 2 && st->keyonly) {
        r = SQXOK;
      } else {
        ctx->cmpmode = st->missflag;
        r = sqxcgeval(s, t == 2 ? st->cond : st->where);
        ctx->cmpmode = 0;
      }
    }
    rc = -1;
    if (r == SQXSUBQ) {
      st->marker = t == 2 ? '2' : '3';
      return 3;
    }
    if (r == SQXFALSE) return 2;
    if (r < 0) return r;
  }
  const int32_t r = sqxcgobjv(s, st->assign);
  if (r == 3) {
    st->marker = '4';
    return 3;
  }
  if (r < 0) return r;
  return sqxcgmove(s, s->outrec) != 0 ? SQX_RC_BUG : 0;
}

// The next candidate of the match list that passes: 0 a row, 2 none left, 3 sub-query, or negative.
int32_t nextcand(sqx_step_t *s, state_t *st) {
  while (st->mpos < st->mlen) {
    s->inrecs[1] = const_cast<char *>(st->probe);
    s->inrecs[2] = st->match[st->mpos++];
    const int32_t r = finish(s, st, 1, -1);
    if (r != 2) return r;
  }
  return 2;
}

// An empty match list (the previous probe's list is gone with it).
int64_t nomatch(state_t *st) {
  st->mlen = st->mpos = 0;
  st->lastvalid = 0;
  return 0;
}

// Probes a probe row read from the probe input: candidates in the match list (0 none), or negative.
int64_t probeinput(sqx_step_t *s, state_t *st, const char *row) {
  st->probe = row;
  if (rejected(st, row)) return nomatch(st);
  const uint64_t h = hashrow(st, row, true);
  const auto part = st->parts == 1 ? 0 : static_cast<int32_t>(h % static_cast<uint64_t>(st->parts));
  if (part >= st->inmem) {
    spillset_t *b = &st->bspill[part - st->inmem];
    if (b->buf != nullptr && (b->total + b->inpage) > 0) {
      const int32_t r = spill(s, st, &st->pspill[part - st->inmem], row, false, h);
      if (r < 0) return r;
    }
    return nomatch(st);
  }
  if (st->inload == 0) return nomatch(st);
  if (st->multiload) {
    const int32_t r = saverow(s, st, row, h);
    if (r < 0) return r;
  }
  return lookup(st, h);
}

// Loads the next chunk of the current partition's build rows into the table: rows loaded, or negative.
int64_t loadchunk(state_t *st) {
  spillset_t *b = &st->bspill[st->curpart];
  cleartable(st);
  bool fail = false;
  while (st->inload < st->capacity) {
    uint64_t h = 0;
    const char *row = readspill(st, b, true, &h, &fail);
    if (row == nullptr) break;
    insert(st, row, h);
  }
  if (fail) return spillfail();
  rewindspill(&st->pspill[st->curpart]);
  return st->inload;
}

// Goes on after the last candidate of a row: 0 a row ready, 1 the end, 3 sub-query, 4 a probe row asked
// of the probe input, or negative.
int32_t advance(sqx_step_t *s, state_t *st, sql_node_t *node) {
  sql_stmtctx_t *ctx = s->stepctx;
  for (;;) {
    if (st->phase == 5 || st->phase == 6 || st->phase == 11) {
      const int32_t r = nextcand(s, st);
      if (r != 2) return r;
    }
    bool fail = false;
    switch (st->phase) {
      case 5:
      case 8:
        st->phase = 8;
        s->inrecs[1] = st->probebuf;
        sqxpush(ctx, node, -static_cast<int16_t>(SQX_JH_NEXTPROBE));
        sqxpush(ctx, st->pin, SQX_GETREC);
        return 4;
      case 6: {
        uint64_t h = 0;
        const char *row = readsaved(st, &h, &fail);
        if (fail) return spillfail();
        if (row != nullptr) {
          st->probe = row;
          (void)lookup(st, h);
          continue;
        }
        // Every saved row met this load: the next one, except the last, which stayed in memory.
        if (++st->reload < st->loads) {
          if (readload(st, st->reload) < 0) return SQX_RC_FAIL;
          st->srpage = nullptr;
          st->srcount = -1;
          continue;
        }
        st->phase = 10;
        st->curpart = -1;
        continue;
      }
      case 10: {
        int32_t p = st->curpart + 1;
        while (p < st->spilled && (st->bspill[p].total == 0 || st->pspill[p].total == 0)) ++p;
        if (p >= st->spilled) {
          st->eof = 1;
          s->eof = 1;
          return 1;
        }
        st->curpart = p;
        rewindspill(&st->bspill[p]);
        const int64_t r = loadchunk(st);
        if (r < 0) return static_cast<int32_t>(r);
        st->phase = 11;
        st->mlen = st->mpos = 0;
        continue;
      }
      case 11: {
        uint64_t h = 0;
        const char *row = readspill(st, &st->pspill[st->curpart], false, &h, &fail);
        if (fail) return spillfail();
        if (row != nullptr) {
          st->probe = row;
          (void)lookup(st, h);
          continue;
        }
        spillset_t *b = &st->bspill[st->curpart];
        if (b->taken < b->total) {
          const int64_t r = loadchunk(st);
          if (r < 0) return static_cast<int32_t>(r);
          continue;
        }
        st->phase = 10;
        continue;
      }
      default:
        return SQX_RC_BUG;
    }
  }
}

// The answer of getrec's continuation: a pushed probe read gives the incoming code back.
hs_rc_t answer(int32_t r, hs_rc_t last) {
  if (r == 4) return last;
  if (r == 0) return SQX_RC_OK;
  if (r == 1) return SQX_RC_EOF;
  if (r == 3) return SQX_RC_SUBQ;
  return r;
}

// A probe row (or the end) came from the probe input.
hs_rc_t probearrived(sqx_step_t *s, state_t *st, sql_node_t *node, hs_rc_t last) {
  if (last < 0) return last;
  if (last == SQX_RC_EOF) {
    for (int32_t p = 0; p < st->spilled; ++p) closespill(&st->pspill[p]);
    st->lastvalid = 0;
    if (st->multiload && st->savtotal > 0 && st->loads > 0) {
      st->firstpass = 0;
      st->phase = 6;
      st->reload = 0;
      if (readload(st, 0) < 0) return SQX_RC_FAIL;
      st->srpage = nullptr;
      st->srcount = -1;
      st->mlen = st->mpos = 0;
    } else {
      st->phase = 10;
      st->curpart = -1;
    }
    return answer(advance(s, st, node), last);
  }
  const int64_t n = probeinput(s, st, st->probebuf);
  if (n < 0) return static_cast<hs_rc_t>(n);
  st->phase = 5;
  return answer(advance(s, st, node), last);
}

// The end of the build input: the in-set decision, then the probe row already read.
hs_rc_t buildend(sqx_step_t *s, state_t *st, sql_node_t *node, hs_rc_t last) {
  sql_stmtctx_t *ctx = s->stepctx;
  bool spilled = false;
  for (int32_t p = 0; p < st->spilled; ++p) {
    closespill(&st->bspill[p]);
    if (st->bspill[p].total > 0) spilled = true;
  }
  if (st->total == 0 && !spilled) {
    st->eof = 1;
    s->eof = 1;
    return SQX_RC_EOF;
  }
  st->firstpass = 1;
  if (st->inseton) {
    const bool why = sqltrace(ctx, "why_join$") != 0;
    const auto count = static_cast<int64_t>(st->insetvals->size());
    if (count <= st->insetlimit) {
      if (why)
        xpprintf("%n**WHY_HASH(%2d)?: Inset optimization, hashkeys(%d) le hashinsetsize(%d)%n", s->stepno,
                 static_cast<int32_t>(count), st->insetlimit);
      sqx_step_t *ps = stepof(probein(node));
      ps->inpred = insetpred(ctx, st);
      st->inset = 1;
      sqxpush(ctx, node, static_cast<int16_t>(SQX_JH_INSET));
      sqxpush(ctx, probein(node), 1028);
      return last;
    }
    if (why)
      xpprintf("%n**WHY_HASH(%2d)?: No inset optimization, hashkeys exceeds hashinsetsize(%d)%n", s->stepno,
               st->insetlimit);
  }
  return probearrived(s, st, node, SQX_RC_OK);
}

hs_rc_t buildarrived(sqx_step_t *s, state_t *st, sql_node_t *node, hs_rc_t last) {
  if (last < 0) return last;
  if (last == SQX_RC_EOF) return buildend(s, st, node, last);
  const char *row = st->buildbuf;
  const uint64_t h = hashrow(st, row, false);
  collect(st, row);
  const auto part = static_cast<int32_t>(h % static_cast<uint64_t>(st->parts));
  if (part >= st->inmem) {
    const int32_t r = spill(s, st, &st->bspill[part - st->inmem], row, true, h);
    if (r < 0) return r;
  } else {
    if (st->inload >= st->capacity) {
      if (writeload(s, st) < 0) return SQX_RC_FAIL;
      st->multiload = 1;
      cleartable(st);
    }
    insert(st, row, h);
  }
  sqxpush(s->stepctx, node, -static_cast<int16_t>(SQX_JH_NEXTBUILD));
  sqxpush(s->stepctx, buildin(node), SQX_GETREC);
  return last;
}

void freeall(state_t *st) {
  for (int32_t p = 0; p < st->spilled; ++p) {
    if (st->bspill != nullptr && st->bspill[p].buf != nullptr) sqxbfree(st->bspill[p].buf);
    if (st->pspill != nullptr && st->pspill[p].buf != nullptr) sqxbfree(st->pspill[p].buf);
    if (st->bspill != nullptr) st->bspill[p] = spillset_t{};
    if (st->pspill != nullptr) st->pspill[p] = spillset_t{};
  }
  if (st->saved != nullptr) sqxbfree(st->saved);
  if (st->ovf != nullptr) sqxbfree(st->ovf);
  st->saved = st->ovf = nullptr;
  dropinset(st);
}

// Reopn: everything back to the state after set-up.
hs_rc_t reopen(sqx_step_t *s, state_t *st, sql_node_t *node) {
  st->phase = 9;
  st->multiload = 0;
  st->eof = 0;
  s->eof = 0;
  st->total = 0;
  cleartable(st);
  for (int32_t p = 0; p < st->spilled; ++p)
    for (spillset_t *set : {&st->bspill[p], &st->pspill[p]}) {
      if (set->buf != nullptr) set->page = sqxbstart(set->buf, 1);
      set->inpage = set->total = 0;
      rewindspill(set);
    }
  if (st->saved != nullptr) st->savpage = sqxbstart(st->saved, 1);
  st->savinpage = st->savtotal = 0;
  st->srpage = nullptr;
  st->ovfpages = 0;
  st->loads = 0;
  st->reload = 0;
  sqx_step_t *ps = stepof(probein(node)), *bs = stepof(buildin(node));
  ps->outrec = st->probebuf;
  bs->outrec = st->buildbuf;
  s->inrecs[1] = st->probebuf;
  s->inrecs[2] = st->buildbuf;
  takenodes(st, node);
  if (st->insetvals != nullptr) st->insetvals->clear();
  if (st->inset) {
    ps->inpred = nullptr;
    st->inset = 0;
  }
  sqxpush(s->stepctx, probein(node), SQX_REOPN);
  sqxpush(s->stepctx, buildin(node), SQX_REOPN);
  st->phase = 2;
  return 0;
}

}  // namespace

hs_rc_t sqxjhsh(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  state_t *st = stateof(s);
  switch (action) {
    case SQX_INIT:
      sqxsteptrace(s);
      // The build input's init runs first.
      sqxpush(ctx, probein(node), SQX_INIT);
      sqxpush(ctx, buildin(node), SQX_INIT);
      return last;
    case SQX_OPEN:
      if (st == nullptr) {
        st = static_cast<state_t *>(sqlalloc(ctx, sizeof(state_t), 0));
        std::memset(static_cast<void *>(st), 0, sizeof(state_t));
        s->opstate = st;
      }
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, probein(node), SQX_OPEN);
      sqxpush(ctx, buildin(node), SQX_OPEN);
      return last;
    case -SQX_OPEN: {
      if (last < 0) return last;
      const hs_rc_t r = setup(s, st, node);
      return r < 0 ? r : last;
    }
    case SQX_GETREC:
      if (st == nullptr) return SQX_RC_BUG;
      if (st->eof) return SQX_RC_EOF;
      switch (st->phase) {
        case 2:
          st->phase = 7;
          sqxpush(ctx, node, -static_cast<int16_t>(SQX_JH_FIRSTPROBE));
          sqxpush(ctx, probein(node), SQX_GETREC);
          return last;
        case 5:
        case 6:
        case 8:
        case 10:
        case 11:
          return answer(advance(s, st, node), last);
        case 9:
          return last;
        default:
          return SQX_RC_BUG;
      }
    case -SQX_JH_FIRSTPROBE:
      if (last < 0) return last;
      if (last == SQX_RC_EOF) {
        st->eof = 1;
        s->eof = 1;
        return SQX_RC_EOF;
      }
      st->phase = 7;
      sqxpush(ctx, node, -static_cast<int16_t>(SQX_JH_NEXTBUILD));
      sqxpush(ctx, buildin(node), SQX_GETREC);
      return last;
    case -SQX_JH_NEXTBUILD:
      return buildarrived(s, st, node, last);
    case SQX_JH_INSET:
      // The probe input starts over under the IN predicate: its first row again.
      if (last < 0) return last;
      sqxpush(ctx, node, SQX_JH_INSETROW);
      sqxpush(ctx, probein(node), SQX_GETREC);
      return last;
    case SQX_JH_INSETROW:
    case -SQX_JH_NEXTPROBE:
      return probearrived(s, st, node, last);
    case SQX_CLOSE:
      sqxpush(ctx, probein(node), SQX_CLOSE);
      sqxpush(ctx, buildin(node), SQX_CLOSE);
      return last;
    case SQX_TERM:
      if (st != nullptr) freeall(st);
      return last;
    case SQX_REOPN:
      if (st == nullptr) return SQX_RC_BUG;
      return reopen(s, st, node) < 0 ? SQX_RC_FAIL : last;
    case SQX_SUBQR: {
      const char m = st != nullptr ? st->marker : 0;
      int32_t r;
      if (m == '1') {
        r = finish(s, st, 1, -1);
      } else if (m == '2' || m == '3') {
        const int32_t rc = sqxcgparm(s);
        if (rc < 0) return rc;
        r = finish(s, st, m == '2' ? 2 : 3, rc);
      } else if (m == '4') {
        r = finish(s, st, 4, -1);
      } else {
        xpmsg(SQL_MSGGROUP, kMsgMarker, static_cast<int32_t>(m));
        return SQX_RC_BUG;
      }
      if (r == 2) return answer(advance(s, st, node), 0);
      return answer(r, 0);
    }
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}

void sqxjhstat(const sqx_step_t *step, sqx_jhstat_t *out) {
  *out = sqx_jhstat_t{};
  const auto *st = static_cast<const state_t *>(step->opstate);
  if (st == nullptr) return;
  out->loads = st->loads;
  for (int32_t p = 0; p < st->spilled; ++p) {
    out->spilledbuild += st->bspill[p].total + st->bspill[p].inpage;
    out->spilledprobe += st->pspill[p].total + st->pspill[p].inpage;
  }
  out->saved = st->savtotal;
  out->inset = st->inset;
  out->insetkeys = st->insetvals != nullptr ? static_cast<int64_t>(st->insetvals->size()) : 0;
}
