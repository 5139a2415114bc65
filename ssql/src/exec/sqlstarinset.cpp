// The IN-SET star-join method: the join keys of the phase-1 dimensions become IN-sets on the fact table's
// join columns, and dimensions that fit the memory limit are loaded into in-memory lookup tables (a hash
// tree for character keys, a sorted array for numeric ones); the fact rows passing the IN-sets are then
// completed by lookups in memory, through the dimensions' primary indexes, or not at all.
#include <algorithm>
#include <cstring>
#include <vector>

#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hsutil.h"
#include "sqlstarutl.h"
#include "sqlsym.h"
#include "sqxxstj.h"
#include "whnode.h"
#include "xomem.h"
#include "xomrow.h"
#include "xowhere.h"
#include "xpline.h"
#include "xvplan.h"
#include "zavl.h"
#include "zbtext.h"

namespace {

// Runs the star join by turning dimension join keys into sorted value lists and then reading the
// fact table once against them. stj_inset drives the steps: it waits for the dimension readers'
// row counts, orders the dimensions, lets memplan reserve tables from a shared byte budget, and
// has phase1 fill those tables and build the IN nodes that are ANDed into one condition. The
// choices travel in the dimension flags, so memplan has to run before phase1, and phase1 before
// the dimensions are split by lookup need. Passing fact rows go to stj_lookup or straight to
// stj_emit, and one common exit releases the condition and tables.
constexpr const char *kMod = "sqlstarinset";
constexpr int64_t kNode = 24;  // the tree node before each row of a hash entry

bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(ctx, "stj$") != 0;
}

bool cancelled(const stj_state_t *st) {
  return st->stop != 0 || st->ctx->cancel.load(std::memory_order_acquire) != 0;
}

// A cancelled statement and a raised stop flag return the same code; the message is printed only
// for the cancelled statement.
hs_rc_t interrupted(const stj_state_t *st) {
  if (st->ctx->cancel.load(std::memory_order_acquire) != 0) xpprintf("%1zSTARINSET(%d): Execution interrupted", __LINE__);
  return STJ_RC_STOP;
}

struct hashkey_t {
  int32_t len;
};

// Compares raw bytes over the length passed through arg, trailing blanks included. This works only
// when both keys have the same width, which memplan checks before it chooses a hash table.
int hashcmp(const void *a, const void *b, void *arg) {
  return std::memcmp(a, b, static_cast<size_t>(static_cast<const hashkey_t *>(arg)->len));
}

const char *dname(const stj_dim_t *d) { return d->tabref->name; }
int dlen(const stj_dim_t *d) { return static_cast<int>(d->tabref->namelen); }

// The memory limit of the in-memory tables: STARSIZE, else SORTSIZE, else 0x7fffffff bytes.
double memlimit() {
  // An option that cannot be read, or whose value is zero or negative, falls through to the next
  // name. With STARSIZE 0 and SORTSIZE 1000000 the limit is 1000000.
  const hs_opttab_t *t = hsopttab();
  for (const char *name : {"STARSIZE", "SORTSIZE"}) {
    double v = 0;
    int32_t n = 0;
    if (t != nullptr && hsoptget(t, name, &v, &n) == 0 && v > 0) return v;
  }
  return static_cast<double>(0x7fffffff);
}

// Key order of numbers as the IN-set's search expects it (the order-preserving key form).
bool numless(double a, double b) {
  uint8_t ka[8], kb[8];
  std::memcpy(ka, &a, 8);
  std::memcpy(kb, &b, 8);
  hsdkey(ka, 8);
  hsdkey(kb, 8);
  return std::memcmp(ka, kb, 8) < 0;
}

// Numbers in lookup order: a missing value below every number (as stj_lookup searches).
bool lookupless(double a, double b) {
  // Two missing values are neither less nor greater than each other, so the duplicate checks in
  // phase1 count them as a repeated key.
  const bool ma = hsismiss(a), mb = hsismiss(b);
  if (ma || mb) return ma && !mb;
  return a < b;
}

// Copies the bytes instead of dereferencing a double pointer, because a column's offset in a
// packed row need not be aligned.
double numat(const char *p) {
  double d;
  std::memcpy(&d, p, 8);
  return d;
}

// hshifree takes the block size, so hashsize and sortedsize must keep the allocated sizes until
// here. The key list is not freed here: d->keys is only a second pointer to the list held by the
// IN-set's value node.
void freetables(stj_state_t *st) {
  for (int32_t i = 0; i < st->n; ++i) {
    stj_dim_t *d = &st->dims[i];
    if (d->hashmem != nullptr) hshifree(d->hashmem, static_cast<size_t>(d->hashsize));
    if (d->sorted != nullptr) hshifree(d->sorted, static_cast<size_t>(d->sortedsize));
    d->hashmem = d->sorted = nullptr;
    d->hashroot = nullptr;
    d->hashsize = d->sortedsize = d->nsorted = 0;
    d->keys = nullptr;
    d->nkeys = 0;
  }
}

// The memory plan of one phase-1 dimension: its in-memory table, or XIKPNT lookups.
void memplan(stj_state_t *st, stj_dim_t *d, bool tr) {
  const sqx_colent_t &je = d->step->outcols[d->joinent];
  // A nonnegative vtype marks a character fact column. A dimension without a fact name node counts
  // as numeric here, and phase1 rejects it if it turns out to need an IN-set.
  const int16_t facttype = d->factname != nullptr && d->factname->vtype >= 0 ? 2 : 1;
  // An in-memory table holds one row per key, so a dimension whose keys may repeat stays with
  // index lookups, which can return several rows.
  if ((d->flags & STJ_UNIQUE) == 0) {
    if (tr) xpprintf("%3zDIM=%*s Contains DUPLICATE KEYS, use Phase2 XIKPNT Lookup", dlen(d), dname(d));
    return;
  }
  if ((d->flags & (STJ_NOLOOKUP | STJ_ONECOL)) != 0) {
    xpprintf("%3zDIM=%*s No PHASE2 LOOKUP Required", dlen(d), dname(d));
    return;
  }
  // The budget is shared by all dimensions and used up in phase-1 order. Since stj_inset sorts by
  // descending row count first, the dimensions with the most rows get the first claim on memory.
  const double avail = st->memlimit - static_cast<double>(st->memtaken);
  const double rows = static_cast<double>(std::max<int64_t>(d->nrows, 0));
  if (facttype == 2) {
    if (je.type != 2 || d->factname->u.name.collen != je.length) {
      if (tr) xpprintf("%3zDIM=%*s and Fact Table CHAR Join Cols have different lengths, use XIKPNT", dlen(d), dname(d));
      return;
    }
    // This is the 24-byte tree node plus the row, rounded up to 8 bytes, and it must equal the
    // entry size phase1 uses. For a row of 20 bytes, (20 + 31) / 8 * 8 gives 48, as does (20 + 24
    // + 7) / 8 * 8 there.
    const double msize = static_cast<double>((d->rowlen + 31) / 8 * 8) * rows;
    if (msize > avail) {
      if (tr) xpprintf("%3zDIM=%*s Required HASH msize=%.0f exceeds avail mem=%.0f, use XIKPNT", dlen(d), dname(d), msize, avail);
      return;
    }
    d->hashsize = static_cast<int64_t>(std::max(msize, 8.0));
    d->hashmem = static_cast<char *>(hshimalloc(static_cast<size_t>(d->hashsize)));
    if (d->hashmem == nullptr) {
      d->hashsize = 0;
      if (tr) xpprintf("%3zDIM=%*s FAILED msize=%.0f allocation for HASH Table, use XIKPNT", dlen(d), dname(d), msize);
      return;
    }
    d->flags |= STJ_HASH;
    st->memtaken += d->hashsize;
    if (tr) xpprintf("%3zDIM=%*s msize=%.0f allocated for Phase2 HASH LKUP", dlen(d), dname(d), msize);
    return;
  }
  // A numeric fact column joined to a dimension column of another type gets no table and is left
  // to index lookups.
  if (je.type != 1) return;
  // The sorted array holds bare rows without a node or padding, so 1000 rows of 20 bytes need
  // 20000 bytes.
  const double msize = static_cast<double>(d->rowlen) * rows;
  if (msize > avail) {
    if (tr) xpprintf("%3zDIM=%*s Required BSRCH msize=%.0f exceeds avail mem=%.0f, use XIKPNT", dlen(d), dname(d), msize, avail);
    return;
  }
  d->sortedsize = static_cast<int64_t>(std::max(msize, 8.0));
  d->sorted = static_cast<char *>(hshimalloc(static_cast<size_t>(d->sortedsize)));
  if (d->sorted == nullptr) {
    d->sortedsize = 0;
    if (tr) xpprintf("%3zDIM=%*s FAILED msize=%.0f allocation for Phase2 BSRCH Table, use XIKPNT", dlen(d), dname(d), msize);
    return;
  }
  d->flags |= STJ_BSEARCH;
  st->memtaken += d->sortedsize;
  if (tr) xpprintf("%3zDIM=%*s msize=%.0f allocated for Phase2 BSRCH Table", dlen(d), dname(d), msize);
}

// Phase 1 of one dimension: its rows into the key list of its IN-set and into its in-memory table. The IN
// node over the fact join column comes back in *in (null when no IN-set is needed).
hs_rc_t phase1(stj_state_t *st, stj_dim_t *d, wh_node_t **in) {
  *in = nullptr;
  const sqx_colent_t &je = d->step->outcols[d->joinent];
  const bool numeric = je.type == 1;
  // An IN-set is built when the dimension filters its rows, when no later lookup will check the
  // key, or when there is no in-memory table. An unfiltered dimension with a table skips it and
  // leaves matching to the lookup. The value is fixed here, before a duplicate key can clear the
  // flags it was computed from.
  const bool wantin = d->where != nullptr || (d->flags & STJ_NOLOOKUP) != 0 || (d->flags & (STJ_HASH | STJ_BSEARCH)) == 0;
  if (wantin && d->factname == nullptr) return stj_error(st->ctx, STJ_RC_TREE, kMod, __LINE__);
  const int32_t factlen = d->factname != nullptr ? d->factname->u.name.collen : 0;
  // A character element carries one extra zero byte after the key. The element width includes it,
  // while the comparisons below use elem - 1 bytes and so look at the key alone.
  const int64_t elem = numeric ? 8 : je.length + 1;
  std::vector<char> keys;
  if (wantin) {
    keys.reserve(static_cast<size_t>(elem * std::max<int64_t>(d->nrows, 1)));
    d->flags |= STJ_INSET;
  }
  int64_t n = 0;
  bool dups = false;  // a key repeats in a dimension taken as unique
  if ((wantin || (d->flags & (STJ_HASH | STJ_BSEARCH)) != 0) && d->nrows > 0) {
    // The reader has already delivered its row count, so the rows are read again from the start.
    hs_rc_t rc = d->rewind(d);
    if (rc != 0) return stj_error(st->ctx, rc, kMod, __LINE__);
    hashkey_t hk{je.length};
    const int64_t entry = (d->rowlen + kNode + 7) / 8 * 8;
    for (;;) {
      if (cancelled(st)) return interrupted(st);
      rc = d->next(d);
      if (rc == STJ_RC_EOD) break;
      if (rc < 0) return stj_error(st->ctx, rc, kMod, __LINE__);
      const char *key = d->cur + je.offset;
      if (wantin) {
        if (numeric) {
          // With a fact column of length 4 and a dimension key of length 6, "AB" padded with
          // blanks is kept (2 <= 4), but "ABCDE" is dropped (5 > 4). The list can therefore hold
          // fewer keys than the n rows read.
          keys.insert(keys.end(), key, key + 8);
        } else if (zlentrim(key, je.length) <= factlen) {
          // A longer key matches no value of the fact column: it stays out of the set.
          keys.insert(keys.end(), key, key + je.length);
          keys.push_back('\0');
        }
      }
      if ((d->flags & STJ_HASH) != 0) {
        // The block was sized from nrows. Reading more rows than that ends the join with an error
        // instead of writing past the block.
        if ((n + 1) * entry > d->hashsize) return stj_error(st->ctx, STJ_RC_TREE, kMod, __LINE__);
        char *e = d->hashmem + n * entry;
        std::memset(e, 0, static_cast<size_t>(kNode));
        std::memcpy(e + kNode, d->cur, static_cast<size_t>(d->rowlen));
        // A result other than the new entry is taken as a key already in the tree. From then on
        // rows are still copied but no longer inserted, because a table with repeated keys is
        // thrown away below.
        if (!dups && zavlins(&d->hashroot, e, static_cast<int32_t>(kNode + je.offset), hashcmp, &hk) != e) dups = true;
      } else if ((d->flags & STJ_BSEARCH) != 0) {
        if ((n + 1) * d->rowlen > d->sortedsize) return stj_error(st->ctx, STJ_RC_TREE, kMod, __LINE__);
        std::memcpy(d->sorted + n * d->rowlen, d->cur, static_cast<size_t>(d->rowlen));
      }
      ++n;
    }
  }
  if ((d->flags & STJ_BSEARCH) != 0 && n > 1) {
    // The binary search needs the rows in join-key order; a reader thread keeps the table's order.
    std::vector<int64_t> idx(static_cast<size_t>(n));
    // Row numbers are sorted instead of the rows, which are then moved once each from a temporary
    // copy. That copy briefly doubles the table's memory and is not counted in memtaken.
    for (int64_t i = 0; i < n; ++i) idx[static_cast<size_t>(i)] = i;
    const char *rows = d->sorted;
    const int64_t rl = d->rowlen, off = je.offset;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](int64_t a, int64_t b) { return lookupless(numat(rows + a * rl + off), numat(rows + b * rl + off)); });
    std::vector<char> copy(d->sorted, d->sorted + n * rl);
    for (int64_t i = 0; i < n; ++i)
      std::memcpy(d->sorted + i * rl, copy.data() + idx[static_cast<size_t>(i)] * rl, static_cast<size_t>(rl));
  }
  if ((d->flags & STJ_BSEARCH) != 0) {
    d->nsorted = n;
    // After the sort equal keys are neighbours, so comparing each row with the one before it finds
    // every repeat.
    for (int64_t i = 1; i < n && !dups; ++i) {
      const double a = numat(d->sorted + (i - 1) * d->rowlen + je.offset), b = numat(d->sorted + i * d->rowlen + je.offset);
      dups = !lookupless(a, b) && !lookupless(b, a);
    }
  }
  const bool tr = tracing(st->ctx);
  // Dimensions that need no lookup have no table whose filling would reveal a repeat, so the
  // collected keys are checked as well. The list is still in reading order here, hence the sort of
  // its indexes; in sorted order, a key that is not greater than its predecessor is equal to it.
  if (wantin && (d->flags & STJ_UNIQUE) != 0 && !dups) {
    const int64_t nk = static_cast<int64_t>(keys.size()) / elem;
    std::vector<int64_t> idx(static_cast<size_t>(nk));
    for (int64_t i = 0; i < nk; ++i) idx[static_cast<size_t>(i)] = i;
    const char *k = keys.data();
    const auto cmp = [&](int64_t a, int64_t b) {
      if (numeric) return lookupless(numat(k + a * elem), numat(k + b * elem));
      return std::memcmp(k + a * elem, k + b * elem, static_cast<size_t>(elem - 1)) < 0;
    };
    std::sort(idx.begin(), idx.end(), cmp);
    for (int64_t i = 1; i < nk && !dups; ++i)
      dups = !cmp(idx[static_cast<size_t>(i - 1)], idx[static_cast<size_t>(i)]);
  }
  if (dups && (d->flags & STJ_UNIQUE) != 0) {
    // Its index statistics called the keys unique, its rows say otherwise: every matching row is looked up
    // through the index.
    if (tr) xpprintf("%3zDIM=%*s Contains DUPLICATE KEYS, use Phase2 XIKPNT Lookup", dlen(d), dname(d));
    // The sizes are needed both for freeing and for the refund to memtaken, so they are zeroed
    // only afterwards. The refund does not help the other dimensions in this run, because memplan
    // has already handled all of them.
    if (d->hashmem != nullptr) hshifree(d->hashmem, static_cast<size_t>(d->hashsize));
    if (d->sorted != nullptr) hshifree(d->sorted, static_cast<size_t>(d->sortedsize));
    st->memtaken -= d->hashsize + d->sortedsize;
    d->hashmem = d->sorted = nullptr;
    d->hashroot = nullptr;
    d->hashsize = d->sortedsize = d->nsorted = 0;
    // Clearing STJ_NOLOOKUP matters as much as dropping the table: a fact row that matches two
    // dimension rows must yield two result rows, which membership in a set cannot provide. Without
    // STJ_UNIQUE, lookupname also reports the index lookup when STJ_ONECOL is still set.
    d->flags &= ~(STJ_UNIQUE | STJ_NOLOOKUP | STJ_HASH | STJ_BSEARCH);
  }
  if (!wantin) {
    if (tr) xpprintf("%3zPHASE1: DIM=%*s NO IN-SET WHERE for NON-FILTERED DIMENSION", dlen(d), dname(d));
    return 0;
  }
  // Keys of length 4 take 5 bytes each, so 15 collected bytes are 3 keys. Repeated keys of a
  // non-unique dimension stay in the list and are counted.
  const int64_t nkeys = static_cast<int64_t>(keys.size()) / elem;
  if (tr) xpprintf("%3zPHASE1: DIM=%*s ADD IN-SET WHERE of NKEYS = %d", dlen(d), dname(d), static_cast<int>(nkeys));
  // The value list, in the order the evaluator searches it.
  auto *list = static_cast<char *>(hsmalloc(static_cast<size_t>(std::max<int64_t>(nkeys * elem, 1))));
  if (list == nullptr) return stj_error(st->ctx, STJ_RC_NOMEM, kMod, __LINE__);
  // This order comes from the key bytes and is separate from lookupless, which treats all missing
  // values as equal. The IN-set search and the binary search of the rows each need their own
  // order.
  if (numeric) {
    std::vector<double> v(static_cast<size_t>(nkeys));
    if (nkeys > 0) std::memcpy(v.data(), keys.data(), static_cast<size_t>(nkeys * 8));
    std::sort(v.begin(), v.end(), numless);
    if (nkeys > 0) std::memcpy(list, v.data(), static_cast<size_t>(nkeys * 8));
  } else {
    std::vector<int64_t> idx(static_cast<size_t>(nkeys));
    for (int64_t i = 0; i < nkeys; ++i) idx[static_cast<size_t>(i)] = i;
    const char *k = keys.data();
    std::sort(idx.begin(), idx.end(), [&](int64_t a, int64_t b) {
      return std::memcmp(k + a * elem, k + b * elem, static_cast<size_t>(elem - 1)) < 0;
    });
    for (int64_t i = 0; i < nkeys; ++i)
      std::memcpy(list + i * elem, k + idx[static_cast<size_t>(i)] * elem, static_cast<size_t>(elem));
  }
  d->keys = list;
  d->nkeys = nkeys;
  wh_node_t *set = nullptr, *vals = nullptr, *name = nullptr, *node = nullptr;
  // Until the value node takes the list, it has to be freed by hand.
  if (whnewnode(&vals) != 0) {
    hsfree(list);
    return stj_error(st->ctx, STJ_RC_NOMEM, kMod, __LINE__);
  }
  vals->kind = numeric ? WH_SETN : WH_SETC;
  vals->u.set.width = static_cast<int32_t>(elem);
  vals->u.set.count = static_cast<int32_t>(nkeys);
  vals->u.set.list = list;
  // The finished tree is a WH_IN node with the fact column's name as child 0 and a WH_SET node as
  // child 1, whose only child holds the values.
  hs_rc_t rc = whnewnode(&set);
  if (rc == 0) {
    set->kind = WH_SET;
    rc = whsetkid(set, 0, vals);
  }
  if (rc != 0) {
    whfree(&vals, nullptr, nullptr);
    if (set != nullptr) whfree(&set, nullptr, nullptr);
    return stj_error(st->ctx, STJ_RC_NOMEM, kMod, __LINE__);
  }
  // The name node is a copy, so that freeing the condition after the join leaves the dimension's
  // own factname node in place.
  rc = whnewnode(&name);
  if (rc == 0) {
    name->kind = d->factname->kind;
    name->vtype = d->factname->vtype;
    name->u.name = d->factname->u.name;
    rc = whnewnode(&node);
  }
  if (rc == 0) {
    node->kind = WH_IN;
    rc = whsetkid(node, 0, name);
    // Once attached, a node belongs to its parent. Clearing the local pointer keeps the cleanup
    // below from freeing it a second time, while a node that was not attached is still freed
    // there.
    if (rc == 0) name = nullptr;
    if (rc == 0) rc = whsetkid(node, 1, set);
    if (rc == 0) set = nullptr;
  }
  if (name != nullptr) whfree(&name, nullptr, nullptr);
  if (set != nullptr) whfree(&set, nullptr, nullptr);
  if (rc != 0) {
    if (node != nullptr) whfree(&node, nullptr, nullptr);
    return stj_error(st->ctx, STJ_RC_NOMEM, kMod, __LINE__);
  }
  *in = node;
  return 0;
}

// The in-memory flags are tested first because they decide the lookup. STJ_ONECOL alone is not
// enough to skip it: the key must also still be unique.
const char *lookupname(const stj_dim_t *d) {
  if ((d->flags & STJ_HASH) != 0) return "HASH TABLE";
  if ((d->flags & STJ_BSEARCH) != 0) return "BINARY SEARCH";
  if ((d->flags & (STJ_UNIQUE | STJ_ONECOL)) == (STJ_UNIQUE | STJ_ONECOL)) return "NOT REQUIRED";
  return "XIKPNT";
}

}  // namespace

// Failures set rc and done instead of returning, so that each path reaches the cleanup at the end.
// A dimension without rows also sets done but leaves rc at 0, which gives an empty, successful
// result.
hs_rc_t stj_inset(stj_state_t *st) {
  sql_stmtctx_t *ctx = st->ctx;
  const bool tr = tracing(ctx);
  const int32_t F = st->nphase1;
  xo_member_t *fm = st->factmember;
  hslog("STARINSET: STARTED\n");
  st->probes = st->hits = st->produced = st->sorted = 0;
  st->memtaken = 0;
  // These flags are results of a run, so leftovers from an earlier run are cleared before new
  // choices are made.
  for (int32_t i = 0; i < st->n; ++i) st->dims[i].flags &= ~(STJ_HASH | STJ_BSEARCH | STJ_INSET | STJ_NOLOOKUP);
  hs_rc_t rc = 0;
  if (fm == nullptr || st->factplan == nullptr || F < 1) rc = stj_error(ctx, STJ_RC_TREE, kMod, __LINE__);
  // The loop's increment also runs after a start that failed, so that dimension is included in the
  // count given to stj_dimwait.
  int32_t started = 0;
  if (rc == 0) {
    hslog("STARINSET: STARTING DIMENSION THREADS: NPRECONDS=%d\n", F);
    for (int32_t i = 0; i < F && rc == 0; ++i, ++started) {
      stj_dim_t *d = st->phase1[i];
      d->stop = &st->stop;
      rc = d->start(d, 1);
    }
  }
  double product = 0;
  const hs_rc_t wrc = stj_dimwait(st, started, &product);
  if (rc == 0) rc = wrc;
  hslog("STARINSET: DIMENSION THREADS DONE\n");
  bool done = rc != 0;
  if (!done && ctx->cancel.load(std::memory_order_acquire) != 0) {
    xpprintf("%1zSTARINSET(%d): Execution interrupted", __LINE__);
    rc = STJ_RC_STOP;
    done = true;
  } else if (rc < 0) {
    xpprintf("%1zSTARINSET(%d): Dimension threads terminated with error", __LINE__);
    (void)sqlrcmsg(rc);
    done = true;
  } else if (!done) {
    // A dimension without a qualifying row: the join has no rows, the fact table is not read.
    done = product == 0;
  }
  wh_node_t *cond = nullptr;
  int32_t L = 0;
  bool local = true;
  if (!done) {
    // Order: descending rows read, the earlier of equal ones first.
    for (int32_t i = 0; i < F; ++i) {
      int32_t best = i;
      for (int32_t k = i + 1; k < F; ++k)
        if (st->phase1[k]->nrows > st->phase1[best]->nrows) best = k;
      // The four arrays phase1, factsyms, dimsyms and lmap are parallel. The first three are
      // swapped together here, and lmap is filled once the dimension's position is settled.
      std::swap(st->phase1[i], st->phase1[best]);
      std::swap(st->factsyms[i], st->factsyms[best]);
      std::swap(st->dimsyms[i], st->dimsyms[best]);
      stj_dim_t *d = st->phase1[i];
      d->order = i;
      if (d->joinent < 0) {
        rc = stj_error(ctx, STJ_RC_TREE, kMod, __LINE__);
        break;
      }
      st->lmap[i] = {d, &d->step->outcols[d->joinent]};
      // A unique dimension that supplies no output columns only filters fact rows. Membership in
      // its IN-set answers that completely, so it needs no lookup.
      if ((d->flags & STJ_UNIQUE) != 0 && d->noutcols == 0) d->flags |= STJ_NOLOOKUP;
      // A dimension selecting its join key alone takes the value from the fact row only when both columns
      // have the same length.
      const sqx_colent_t &je = d->step->outcols[d->joinent];
      if (je.type == 2 && (d->factname == nullptr || d->factname->u.name.collen != je.length)) d->flags &= ~STJ_ONECOL;
    }
    done = rc != 0;
  }
  if (!done) {
    // With this bit set no dimension gets a table flag, so phase1 builds an IN-set for every
    // phase-1 dimension.
    if ((ctx->starmagic & 0x20) != 0) {
      if (tr) xpprintf("%3zSTARJOIN IN-SET PHASE2 In-Memory Lookup Disabled, use XIKPNT");
    } else {
      st->memlimit = memlimit();
      if (tr) xpprintf("%3zIN-SET Phase2 In_Memory Lookup: mem_limit = %g", st->memlimit);
      // All tables are planned before the first one is filled, since phase1 reads the resulting
      // flags to decide whether an IN-set is needed.
      for (int32_t i = 0; i < F; ++i) memplan(st, st->phase1[i], tr);
    }
    // Phase 1: the IN-sets, ANDed when there are several.
    for (int32_t i = 0; i < F && rc == 0; ++i) {
      stj_dim_t *d = st->phase1[i];
      wh_node_t *in = nullptr;
      rc = phase1(st, d, &in);
      (void)d->close(d, 1);
      if (rc != 0 || in == nullptr) continue;
      // The first IN node stands alone, the second causes a WH_LAND node to be put above both, and
      // later ones are appended to it: a, then AND(a, b), then AND(a, b, c).
      if (cond == nullptr) {
        cond = in;
        continue;
      }
      if (cond->kind != WH_LAND) {
        wh_node_t *land = nullptr;
        if (whnewnode(&land) == 0) land->kind = WH_LAND;
        // When attaching fails, cond still points to the old condition, which is freed at the end
        // of the function; only the new nodes are released here.
        if (land == nullptr || whsetkid(land, 0, cond) != 0) {
          if (land != nullptr) whfree(&land, nullptr, nullptr);
          whfree(&in, nullptr, nullptr);
          rc = stj_error(ctx, STJ_RC_NOMEM, kMod, __LINE__);
          continue;
        }
        cond = land;
      }
      if (whsetkid(cond, whkidcount(cond), in) != 0) {
        whfree(&in, nullptr, nullptr);
        rc = stj_error(ctx, STJ_RC_NOMEM, kMod, __LINE__);
      }
    }
    done = rc != 0;
  }
  if (!done && cond != nullptr) {
    // The member's server filters by the IN-sets when it can (its indexes on the join columns); otherwise
    // the rows are filtered here.
    const hs_rc_t w = xowhere(fm, cond);
    // A nonzero status is not treated as a failure: the scan then evaluates the same condition on
    // each row itself.
    local = w != 0;
  }
  if (!done) {
    // Phase-2 set-up: keyed lookups of every dimension without an in-memory table.
    for (int32_t i = 0; i < st->n && rc == 0; ++i) {
      stj_dim_t *d = st->phase1[i];
      d->stop = &st->stop;
      // Dimensions with an in-memory table are started for phase 2 too; only those marked as
      // needing no lookup are skipped.
      if ((d->flags & STJ_NOLOOKUP) != 0) continue;
      rc = d->start(d, 2);
    }
    // Dimensions needing no lookup go to the front.
    int32_t lo = 0, hi = F - 1;
    // Partitions the first F dimensions from both ends, and swaps lmap too because it is already
    // filled. If only the second of A, B, C needs no lookup, hi steps back from C, A and B change
    // places, and the loop ends with B, A, C and lo = 1. Dimensions from F on keep their places.
    while (rc == 0 && lo <= hi) {
      if ((st->phase1[lo]->flags & STJ_NOLOOKUP) != 0) {
        ++lo;
      } else if ((st->phase1[hi]->flags & STJ_NOLOOKUP) == 0) {
        --hi;
      } else {
        std::swap(st->phase1[lo], st->phase1[hi]);
        std::swap(st->factsyms[lo], st->factsyms[hi]);
        std::swap(st->dimsyms[lo], st->dimsyms[hi]);
        std::swap(st->lmap[lo], st->lmap[hi]);
        st->phase1[lo]->order = lo;
        st->phase1[hi]->order = hi;
      }
    }
    // L is the number of leading dimensions without a lookup, and so the position where lookups
    // begin. When it equals st->n, rows are emitted without any lookup.
    L = lo;
    if (tr) xpprintf("%3zPHASE2 LOOKUPS: NCONDS=%d LMAPSTART=%d", st->n, L);
    if (rc == 0 && L < st->n) {
      rc = stj_lmap(st, L);
      for (int32_t i = L; rc == 0 && tr && i < st->n; ++i) {
        const stj_dim_t *d = st->phase1[i];
        xpprintf("%3zPHASE2 LMAP: I=%d DIM=%*s COL=%*s LOOKUP=%s", i, dlen(d), dname(d),
                 static_cast<int>(d->dimsym->namelen), d->dimsym->name, lookupname(d));
      }
    }
    done = rc != 0;
  }
  if (!done) {
    hslog("STARINSET: SETUP FACT JOIN FINISHED\n");
    stj_traceorder(st);
    rc = xoseek2(fm);
    if (rc != 0) rc = stj_error(ctx, rc, kMod, __LINE__);
    while (rc == 0) {
      if (cancelled(st)) {
        rc = interrupted(st);
        break;
      }
      void *rec = nullptr;
      const hs_rc_t r = xoread(fm, &rec);
      if (r == STJ_RC_EOD || r > 0) break;
      if (r < 0) {
        rc = stj_error(ctx, r, kMod, __LINE__);
        break;
      }
      // When the member already filters by the IN-sets, the row starts as accepted. The fact
      // table's own condition is then tested in both cases, and a negative result from either test
      // ends the scan as a failure.
      int32_t w = local ? stj_whtrue(cond, rec) : 1;
      if (w > 0) w = stj_whtrue(st->factwh, rec);
      if (w < 0) {
        rc = stj_error(ctx, w, kMod, __LINE__);
        break;
      }
      if (w == 0) continue;
      // Counts fact rows that passed both conditions, before the lookups, so it can differ from
      // the number of rows produced.
      ++st->hits;
      (void)xgmove(static_cast<xv_getplan_t *>(st->factplan), st->factrow);
      rc = L < st->n ? stj_lookup(st, L) : stj_emit(st);
    }
    // The last buffer is usually only partly filled and has to be handed over here, or its rows
    // would be lost. The pointer is cleared even when the queue refuses the buffer.
    if (rc == 0 && st->outbuf != nullptr && st->outbuf->rows > 0) {
      rc = pllqput(st->queue, st->outbuf);
      st->outbuf = nullptr;
    }
    if (tr)
      xpprintf("%3zFACT HITS=%ll; JOIN PRODUCED=%ll", static_cast<int64_t>(st->hits),
               static_cast<int64_t>(st->produced));
  }
  if (cond != nullptr) {
    // The member may still point to this condition from xowhere, so it is detached before the tree
    // is freed; otherwise the member would keep a dangling pointer.
    if (fm != nullptr && fm->where == cond) fm->where = nullptr;
    whfree(&cond, nullptr, nullptr);
  }
  stj_closeall(st);
  freetables(st);
  hslog("STARINSET: FINISHED\n");
  return rc;
}
