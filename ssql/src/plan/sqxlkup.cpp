// Keyed IN lookups: the key built in the lookup's own buffer, then one exact-key read of the lookup's index
// per test, or, once a lookup was tested often enough, a probe of the hash set of all the index's keys read
// once; a test allocates nothing.
#include "sqxlkup.h"

#include <strings.h>

#include <cstring>

#include "hsutil.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xpprint.h"

// The keys of a lookup's index in an open-addressing hash set: slot i holds the key's hash in its high half
// and its entry number + 1 in the low one (0 empty), so that most tests of an absent key compare no key;
// entry e's key is at keys + e * keylen.
struct sqx_lkset_t {
  int64_t tests;      // tests answered by reading the index
  int64_t threshold;  // the tests after which the set is made
  int32_t state;      // 0 reading the index, 1 the set is made, -1 the index is always read
  int32_t keylen;
  int64_t rows;       // the table's rows: room of the set
  int64_t count;      // keys in the set
  uint64_t mask;
  uint64_t *slots;
  unsigned char *keys;
};

namespace {

constexpr int32_t kExact = 'E';
constexpr hs_rc_t kEod = 65537;

// Stores one value into key column k (1-based): 0, 1 when the value cannot match (a text too long), or -1
// after a failing store.
int32_t store(const sqx_lkup_t *lk, int32_t k, int32_t type, const void *data, int32_t len) {
  const xkeycol_t &kc = lk->keydef->cols[k - 1];
  if (type == SQX_VNUM) {
    const hs_rc_t rc = xvstore(lk->keydef, k, data, 8, lk->keybuf);
    if (rc < 0) {
      sqlrcmsg(rc);
      return -1;
    }
    return 0;
  }
  const auto *t = static_cast<const char *>(data);
  const int32_t width = kc.col != nullptr ? kc.col->length : len;
  if (len > width) {
    for (int32_t i = width; i < len; ++i)
      if (t[i] != ' ') return 1;
    len = width;
  }
  if (len <= 0) {
    t = " ";
    len = 1;
  }
  const hs_rc_t rc = xvstore(lk->keydef, k, t, len, lk->keybuf);
  if (rc < 0) {
    sqlrcmsg(rc);
    return -1;
  }
  return 0;
}

int32_t probe(const sqx_lkup_t *lk) {
  hs_rc_t rc = xikeyset(lk->member, lk->index, lk->keybuf, kExact, lk->keybuf, kExact);
  if (rc < 0) {
    sqlrcmsg(rc);
    return 0;
  }
  rc = xiread(lk->member, lk->index, lk->keybuf, lk->note, nullptr);
  if (rc == kEod) return 0;
  if (rc < 0) {
    sqlrcmsg(rc);
    return 0;
  }
  return 1;
}

constexpr int64_t kSetMinTests = 64;
constexpr int64_t kSetMaxRows = int64_t{1} << 22;
constexpr int64_t kSetMaxBytes = int64_t{1} << 27;
constexpr int32_t kSetMaxKey = 256;

uint64_t hashkey(const unsigned char *k, int32_t n) {
  // Numeric key parts are encoded numbers whose low bytes are often all zero: every word is mixed whole.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(n);
  for (int32_t i = 0; i < n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, k + i, static_cast<size_t>(n - i < 8 ? n - i : 8));
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
  }
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// The slot of key k: its entry's, or the empty one where it would go; *tag gets the slot's hash half.
uint64_t *slotof(const sqx_lkset_t *ks, const unsigned char *k, uint64_t *tag) {
  const uint64_t h = hashkey(k, ks->keylen);
  *tag = h & 0xFFFFFFFF00000000ull;
  for (uint64_t i = h & ks->mask;; i = (i + 1) & ks->mask) {
    uint64_t *s = ks->slots + i;
    if (*s == 0) return s;
    if ((*s & 0xFFFFFFFF00000000ull) == *tag &&
        std::memcmp(ks->keys + static_cast<int64_t>((*s & 0xFFFFFFFFu) - 1) * ks->keylen, k,
                    static_cast<size_t>(ks->keylen)) == 0)
      return s;
  }
}

// Whether the statement writes to the lookup's table: then its keys may change while the lookup runs.
bool written(const sql_stmtctx_t *ctx, const sql_tabref_t *t) {
  for (const sql_tabref_t *o = ctx->opentabs; o != nullptr; o = o->next)
    if (o->openmode != 1 && std::memcmp(o->libref, t->libref, 8) == 0 && o->namelen == t->namelen &&
        strncasecmp(o->name, t->name, static_cast<size_t>(t->namelen)) == 0)
      return true;
  return false;
}

// The lookup's state at its first test: whether a set may be made, and after how many tests.
sqx_lkset_t *setstate(sql_stmtctx_t *ctx, const sqx_lkup_t *lk) {
  if (lk->keyset != nullptr || ctx == nullptr) return lk->keyset;
  auto *ks = static_cast<sqx_lkset_t *>(sqlalloc(ctx, sizeof(sqx_lkset_t), SQL_ALLOC_NULLOK));
  if (ks == nullptr) return nullptr;
  ks->state = -1;
  lk->keyset = ks;
  int64_t rows = -1;
  if (lk->table == nullptr || lk->keyrec == nullptr || lk->member == nullptr || lk->note == nullptr) return ks;
  const int64_t keylen = lk->keyrec->keylen;
  if (keylen < 1 || keylen > kSetMaxKey || written(ctx, lk->table)) return ks;
  if (xoinfo(lk->member, 2, &rows) != 0 || rows < 0 || rows > kSetMaxRows || rows * keylen > kSetMaxBytes)
    return ks;
  ks->keylen = static_cast<int32_t>(keylen);
  ks->rows = rows;
  ks->threshold = rows / 4 > kSetMinTests ? rows / 4 : kSetMinTests;
  ks->state = 0;
  return ks;
}

// Reads every key of the index into the set (state 1), or gives the set up (state -1) when the memory
// cannot be had, a read fails or the index holds more entries than the table had rows.
void makeset(sql_stmtctx_t *ctx, const sqx_lkup_t *lk, sqx_lkset_t *ks) {
  ks->state = -1;
  uint64_t cap = 16;
  while (cap < static_cast<uint64_t>(ks->rows) * 2 + 2) cap <<= 1;
  ks->slots = static_cast<uint64_t *>(sqlalloc(ctx, cap * sizeof(uint64_t), SQL_ALLOC_NULLOK));
  ks->keys = static_cast<unsigned char *>(
      sqlalloc(ctx, static_cast<size_t>((ks->rows > 0 ? ks->rows : 1) * ks->keylen), SQL_ALLOC_NULLOK));
  if (ks->slots == nullptr || ks->keys == nullptr) return;
  ks->mask = cap - 1;
  ks->count = 0;
  if (xikeyset(lk->member, lk->index, nullptr, kExact, nullptr, kExact) < 0) return;
  const auto *key = static_cast<const unsigned char *>(lk->keybuf);
  for (;;) {
    const hs_rc_t rc = xiread(lk->member, lk->index, lk->keybuf, lk->note, nullptr);
    if (rc == kEod) break;
    if (rc < 0) return;
    uint64_t tag = 0;
    uint64_t *s = slotof(ks, key, &tag);
    if (*s != 0) continue;
    if (ks->count >= ks->rows) return;
    std::memcpy(ks->keys + ks->count * ks->keylen, key, static_cast<size_t>(ks->keylen));
    *s = tag | static_cast<uint64_t>(++ks->count);
  }
  ks->state = 1;
}

// The test of the key in the lookup's buffer: through the set when there is one, else the index.
int32_t test(sql_stmtctx_t *ctx, const sqx_lkup_t *lk) {
  sqx_lkset_t *ks = setstate(ctx, lk);
  if (ks != nullptr && ks->state == 0 && ++ks->tests > ks->threshold) {
    // The reads of the set pass through the key buffer: the key under test is kept aside meanwhile.
    unsigned char held[kSetMaxKey];
    std::memcpy(held, lk->keybuf, static_cast<size_t>(ks->keylen));
    makeset(ctx, lk, ks);
    std::memcpy(lk->keybuf, held, static_cast<size_t>(ks->keylen));
  }
  if (ks != nullptr && ks->state == 1) {
    uint64_t tag = 0;
    return *slotof(ks, static_cast<const unsigned char *>(lk->keybuf), &tag) != 0;
  }
  return probe(lk);
}

const sqx_lkup_t *lookupof(const sql_node_t *node) {
  const auto *lk = node != nullptr ? static_cast<const sqx_lkup_t *>(node->data) : nullptr;
  if (lk == nullptr || lk->keydef == nullptr || lk->keybuf == nullptr) return nullptr;
  return lk;
}

// Stores the values into the key buffer: false when they cannot match any key.
bool storeall(const sqx_lkup_t *lk, const sqx_val_t *values) {
  for (int32_t k = 1; k <= lk->keydef->ncols; ++k) {
    const sqx_val_t &v = values[k - 1];
    const int32_t r = v.kind == SQX_VNUM ? store(lk, k, SQX_VNUM, &v.num, 8) : store(lk, k, SQX_VCHAR, v.text, v.c.len);
    if (r != 0) return false;
  }
  return true;
}

}  // namespace

int32_t sqxlkup(sql_stmtctx_t *, const sqx_val_t *values, int32_t, const sql_node_t *node) {
  const sqx_lkup_t *lk = lookupof(node);
  if (lk == nullptr || values == nullptr || !storeall(lk, values)) return 0;
  return probe(lk);
}

int32_t sqxlkupset(sql_stmtctx_t *ctx, const sqx_val_t *values, int32_t, const sql_node_t *node) {
  const sqx_lkup_t *lk = lookupof(node);
  if (lk == nullptr || values == nullptr || !storeall(lk, values)) return 0;
  return test(ctx, lk);
}

int32_t sqxlkupm(void *, const sqx_lkupcol_t *cols, const sql_node_t *node) {
  const sqx_lkup_t *lk = lookupof(node);
  if (lk == nullptr) return 0;
  if (cols == nullptr) cols = lk->cols;
  if (cols == nullptr || lk->ncols != lk->keydef->ncols) {
    const sql_stmtctx_t *ctx = lk->cols != nullptr && lk->cols[0].step != nullptr ? lk->cols[0].step->stepctx : nullptr;
    if (ctx != nullptr && sqltrace(ctx, "expr$") != 0) xpmsg(SQL_MSGGROUP, 366, lk->ncols, lk->keydef->ncols);
    return 0;
  }
  for (int32_t k = 1; k <= lk->keydef->ncols; ++k) {
    const sqx_lkupcol_t &c = cols[k - 1];
    if (c.step == nullptr || c.step->outrec == nullptr) return 0;
    const char *at = c.step->outrec + c.offset;
    int32_t r;
    if (c.type == SQX_VNUM) {
      double d = 0;
      if (c.length >= 8) {
        std::memcpy(&d, at, 8);
      } else if (hsnumexp(at, c.length, &d) != 0) {
        return 0;
      }
      r = store(lk, k, SQX_VNUM, &d, 8);
    } else {
      r = store(lk, k, SQX_VCHAR, at, c.length);
    }
    if (r != 0) return 0;
  }
  return probe(lk);
}
