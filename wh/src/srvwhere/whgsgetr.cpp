// whgsgetr: the accumulation of a WHERE thread's rows into its own tree of groups (whgsthrinit at the first
// call, a flush of the tree into the spill file whenever node memory runs out), with whgsminmax and
// whgsmulovf. Nothing is allocated per row and no lock is taken per row.
#include <cmath>
#include <cstring>

#include "hslog.h"
#include "daliom.h"
#include "hsmempool.h"
#include "hsnls.h"
#include "hsthread.h"
#include "hsutil.h"
#include "whgs.h"
#include "whsrvinit.h"

namespace {

constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000608), RC_BAD = hs_rc(0x80000603);
constexpr double DMAX = 1.7976931348623157e308;
constexpr double SQMAX = 1.3407807929943e154;

inline bool missing(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return (b >> 48) == 0xFFFF;
}

inline double widen(const unsigned char *p, int32_t len) {
  double v;
  if (len == 8) {
    std::memcpy(&v, p, 8);
    return v;
  }
  unsigned char b[8] = {};
  const int32_t n = len > 8 ? 8 : len < 0 ? 0 : len;
  std::memcpy(b + 8 - n, p, static_cast<size_t>(n));
  std::memcpy(&v, b, 8);
  return v;
}

bool blank(const hs_nlsenc_t *enc, const unsigned char *p, int32_t n) {
  if (enc != nullptr && enc->isblank != nullptr) return enc->isblank(enc, p, static_cast<size_t>(n)) != 0;
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

int collate(const hs_nlsenc_t *enc, const unsigned char *a, const unsigned char *b, int32_t n) {
  if (enc != nullptr && enc->sm != nullptr) return hscmppad(enc->sm, a, n, b, n);
  if (enc != nullptr && enc->bytecmp != nullptr) return enc->bytecmp(enc, a, b, static_cast<size_t>(n));
  return std::memcmp(a, b, static_cast<size_t>(n));
}

// The group cache entry of a key (its size a multiple of 4): a multiplicative hash of its 8-byte words.
inline uint32_t keyhash(const char *k, int32_t size, uint32_t entries) {
  uint64_t h = 0;
  int32_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, k + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  }
  if (i < size) {
    uint32_t w;
    std::memcpy(&w, k + i, 4);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  }
  return static_cast<uint32_t>(h >> 40) & (entries - 1);
}

inline bool samekey(const char *a, const char *b, int32_t size) {
  if (size == 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    return x == y;
  }
  return std::memcmp(a, b, static_cast<size_t>(size)) == 0;
}

// Sets the item's and the state's overflow marks (shared by all threads: only ever set) and the group's.
void overflow(whgs_t *gs, whgs_item_t *it, unsigned char *agg, double *acc) {
  __atomic_store_n(&it->ovfnoted, static_cast<uint8_t>(1), __ATOMIC_RELAXED);
  __atomic_fetch_or(&gs->flags, WHGS_F_OVF, __ATOMIC_RELAXED);
  agg[it->ovfoff] = 1;
  *acc = gs->missing;
}

// acc + y within the double range: false (acc unchanged) when the sum would leave it.
inline bool sumfits(double acc, double y) {
  return !((y >= 0 && DMAX - std::fabs(y) < acc) || (y < 0 && acc < std::fabs(y) - DMAX));
}

// The general update of one item by one row (every code, every column form, missing-poison mode): 0 or
// 0x80000603; *poisoned when the row poisons its group.
hs_rc_t update(whgs_t *gs, whgs_item_t *it, const unsigned char *row, unsigned char *agg, bool first, bool poison,
               bool *poisoned) {
  const hs_nlsenc_t *enc = gs->enc;
  const int32_t code = it->code;
  const da_namestr_t *col = it->col;
  if (code == WHGS_PLAIN && it->fmtkey == nullptr) {
    const int32_t room = (it->sel.outtype & 0xFF) != 2 && it->sel.outlen < 8 ? 8 : it->sel.outlen;
    const int32_t n = col->nlng < room ? col->nlng : room;
    std::memcpy(agg + it->valoff, row + col->npos, static_cast<size_t>(n));
    return 0;
  }
  const bool num = col != nullptr && col->type != 2;
  const unsigned char *xp = col != nullptr ? row + col->npos : nullptr;
  const double x = num ? widen(xp, col->nlng) : 0;
  const bool xmiss = num && missing(x);
  auto *acc = reinterpret_cast<double *>(agg + it->valoff);
  switch (code) {
    case WHGS_PLAIN:
    case WHGS_MIN:
    case WHGS_MAX:
      if (poison && xmiss) {
        *poisoned = true;
        break;
      }
      whgsminmax(gs, it, xp, col->nlng, agg + it->valoff, first);
      break;
    case WHGS_COUNT:
    case WHGS_N:
      if (first) *acc = 0;
      if (col == nullptr) {
        *acc += 1;
      } else if (num) {
        if (!xmiss)
          *acc += 1;
        else if (poison)
          *poisoned = true;
      } else if (!blank(enc, xp, col->nlng)) {
        *acc += 1;
      }
      break;
    case WHGS_NMISS:
      if (first) *acc = 0;
      if (num) {
        if (xmiss) {
          if (poison)
            *poisoned = true;
          else
            *acc += 1;
        }
      } else if (blank(enc, xp, col->nlng)) {
        *acc += 1;
      }
      break;
    case WHGS_SUM:
    case WHGS_UWSUM:
    case WHGS_USS: {
      if (poison && xmiss) {
        *poisoned = true;
        break;
      }
      if (agg[it->ovfoff] != 0) break;
      double w = 1.0;
      if (it->mulcol != nullptr) {
        w = widen(row + it->mulcol->npos, it->mulcol->nlng);
        if (missing(w)) w = 0;
      }
      if (xmiss) {
        if (first || missing(*acc)) *acc = gs->missing;
        break;
      }
      double y = x;
      if (w != 1.0) {
        if (whgsmulovf(x, w)) {
          overflow(gs, it, agg, acc);
          break;
        }
        y = x * w;
      }
      if (code == WHGS_USS) {
        if (std::fabs(y) > SQMAX) {
          overflow(gs, it, agg, acc);
          break;
        }
        y = y * y;
      }
      if (first || missing(*acc)) {
        *acc = y;
        break;
      }
      if (!sumfits(*acc, y)) {
        overflow(gs, it, agg, acc);
        break;
      }
      *acc += y;
      break;
    }
    default:
      return RC_BAD;
  }
  return 0;
}

// The per-row updates of the state's items: every item that rows change, in item order, each with the kind
// of update it takes outside missing-poison mode. 0 or 0x80000608.
hs_rc_t mkrowops(whgs_t *gs, whgs_slot_t *slot) {
  if (slot->rowops != nullptr) return 0;
  slot->rowops = static_cast<whgs_rowop_t *>(hsmemcal(static_cast<size_t>(gs->nitems > 0 ? gs->nitems : 1),
                                                      sizeof(whgs_rowop_t)));
  if (slot->rowops == nullptr) return RC_NOMEM;
  int32_t n = 0;
  for (int32_t i = 0; i < gs->nitems; ++i) {
    whgs_item_t *it = &gs->items[i];
    const int32_t code = it->code;
    if (it->derived || it->keyval != nullptr || code >= WHGS_COUNTD) continue;
    if (code == WHGS_PLAIN && it->col == nullptr) continue;
    whgs_rowop_t &op = slot->rowops[n++];
    op.item = it;
    op.kind = WHGS_OP_ITEM;
    op.valoff = it->valoff;
    op.ovfoff = it->ovfoff;
    const da_namestr_t *col = it->col;
    const bool num8 = col != nullptr && col->type != 2 && col->nlng == 8;
    if (num8) op.src = col->npos;
    if ((code == WHGS_COUNT || code == WHGS_N) && col == nullptr) op.kind = WHGS_OP_COUNT1;
    else if ((code == WHGS_COUNT || code == WHGS_N) && num8) op.kind = WHGS_OP_COUNT8;
    else if ((code == WHGS_SUM || code == WHGS_UWSUM) && num8 && it->mulcol == nullptr) op.kind = WHGS_OP_SUM8;
    else if ((code == WHGS_MIN || code == WHGS_MAX) && num8 && (it->sel.outtype & 0xFF) != 2)
      op.kind = code == WHGS_MIN ? WHGS_OP_MIN8 : WHGS_OP_MAX8;
  }
  slot->nrowops = n;
  return 0;
}

// The key of a group whose key is one 8-byte numeric segment, as the tree holds it: the order-preserving
// form of the value (sign bit set on non-negative values and negative zero, every other value complemented),
// complemented again when descending, with its two 4-byte words of big-endian bytes reversed; read as one
// native word that is the order-preserving number with its halves swapped.
inline uint64_t numkey8(const unsigned char *p, bool desc) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr uint64_t SIGN = uint64_t{1} << 63;
  v = (v & SIGN) == 0 || v == SIGN ? v | SIGN : ~v;
  if (desc) v = ~v;
  return (v << 32) | (v >> 32);
}

}  // namespace

bool whgsmulovf(double a, double b) {
  if (a == 0 || b == 0) return false;
  const double l = std::log(std::fabs(a)) + std::log(std::fabs(b));
  return l < -709.782712893384 || l > 709.782712893384;
}

void whgsminmax(whgs_t *gs, whgs_item_t *item, const void *value, int32_t len, void *acc, int first) {
  const auto *v = static_cast<const unsigned char *>(value);
  auto *a = static_cast<unsigned char *>(acc);
  if ((item->sel.outtype & 0xFF) != 2) {
    const double x = widen(v, len);
    double cur;
    std::memcpy(&cur, a, 8);
    bool store = first != 0;
    if (!store && !missing(x))
      store = missing(cur) || (item->code == WHGS_MAX ? x > cur : x < cur);
    if (store) std::memcpy(a, &x, 8);
    return;
  }
  const int32_t room = item->sel.outlen;
  const int32_t n = len < room ? len : room;
  if (first) {
    std::memcpy(a, v, static_cast<size_t>(n));
    if (n < room) std::memset(a + n, ' ', static_cast<size_t>(room - n));
    return;
  }
  if (n <= 0 || blank(gs->enc, v, n)) return;
  bool store = blank(gs->enc, a, n);
  if (!store) {
    const int c = collate(gs->enc, v, a, n);
    store = item->code == WHGS_MAX ? c > 0 : c < 0;
  }
  if (store) std::memcpy(a, v, static_cast<size_t>(n));
}

hs_rc_t whgsthrinit(whgs_t *gs, whgs_slot_t *slot, int32_t thread) {
  slot->tree = nullptr;
  slot->spare = nullptr;
  slot->ngroups = 0;
  slot->idx = thread;
  if (slot->aggscratch == nullptr) {
    slot->aggscratch = static_cast<char *>(hsmemcal(1, static_cast<size_t>(gs->aggsize > 0 ? gs->aggsize : 1)));
    if (slot->aggscratch == nullptr) return RC_NOMEM;
  }
  if (slot->outbuf == nullptr) {
    slot->outbuf = static_cast<char *>(hsmemget(WHGS_OUTBUF));
    if (slot->outbuf == nullptr) {
      hslog("whgsthrinit: cannot allocate thread output buffer\n");
      return RC_NOMEM;
    }
  }
  slot->recsperbuf = WHGS_OUTBUF / whgsreclen(gs);
  // The group cache is an accelerator only: without memory for it every row descends the tree.
  if (slot->gcache == nullptr) {
    // The nodes the slot's tree can hold before it is flushed: its first block and its quota of pool blocks.
    const int64_t nodes = (65536 + static_cast<int64_t>(slot->quota) * gs->blocksize) / whgsnodelen(gs);
    uint32_t size = WHGS_GCACHE;
    while (size < WHGS_GCACHEMAX && static_cast<int64_t>(size) < 4 * nodes) size *= 2;
    slot->gcache = static_cast<void **>(hsmemcal(size, sizeof(void *)));
    slot->gcachesize = slot->gcache != nullptr ? size : 0;
  } else {
    std::memset(slot->gcache, 0, sizeof(void *) * slot->gcachesize);
  }
  slot->init = 1;
  return 0;
}

hs_rc_t whgsgetr(whgs_t *gs, int32_t thread, const void *rows, int64_t stride, int64_t count) {
  if (gs == nullptr || thread < 0 || thread >= gs->nthreads || count < 0 || (count > 0 && rows == nullptr))
    return RC_BAD;
  (void)hslock(&gs->lock);
  gs->rowsseen += static_cast<uint64_t>(count);
  (void)hsunlock(&gs->lock);
  whgs_slot_t *slot = &gs->slots[thread];
  const uint32_t fl = __atomic_load_n(&gs->flags, __ATOMIC_RELAXED);
  if (fl & WHGS_F_METADONE) {
    slot->init = 1;
    slot->counted += static_cast<double>(count);
    return 0;
  }
  if (!slot->init) {
    if (hs_rc_t rc = whgsthrinit(gs, slot, thread); rc != 0) return rc;
    if (whgskey == nullptr || hskeyset(whgskey, slot) != 0) return RC_BAD;
  }
  if (hs_rc_t rc = mkrowops(gs, slot); rc != 0) return rc;
  slot->rows += static_cast<uint64_t>(count);
  const bool poison = (fl & WHGS_F_POISON) != 0;
  const int32_t words = gs->keysize / 4;
  // A key of one 8-byte numeric segment (one numeric group column, no distinct statistics) is made in a
  // register, hashed and compared from there; any other key is built by whgsmkkey.
  const whgs_keyd_t *kd0 = gs->nkeyd == 1 ? &gs->keyd[0] : nullptr;
  const bool word8 = kd0 != nullptr && gs->keysize == 8 && kd0->type == 1 && kd0->len == 8 &&
                     (kd0->flags & (WHGS_KD_PLACE | WHGS_KD_FMT)) == 0;
  const bool desc = word8 && (kd0->flags & WHGS_KD_DESC) != 0;
  const int32_t keyrow = word8 ? kd0->rowoff : 0;
  const whgs_rowop_t *ops = slot->rowops;
  const int32_t nops = slot->nrowops;
  const auto *row = static_cast<const unsigned char *>(rows);
  for (int64_t r = 0; r < count; ++r, row += stride) {
    void *node = slot->spare;
    if (node == nullptr) node = whgsnodealloc(gs, slot);
    if (node == nullptr) {
      if (hs_rc_t rc = whgsflush(gs, slot); rc != 0) return rc;
      whgsnodereset(gs, slot);
      slot->ngroups = 0;
      node = whgsnodealloc(gs, slot);
      if (node == nullptr) {
        hslog("whgsgetr: cannot allocate zavltree entry\n");
        return RC_NOMEM;
      }
    }
    slot->spare = node;
    // The group of the key: the cached node when it holds this very key, else the tree's (inserting the
    // node when the key is new), which the cache then remembers.
    char *key = whgsrec(node);
    void **cached = nullptr;
    void *grp = nullptr;
    if (word8) {
      const uint64_t k = numkey8(row + keyrow, desc);
      std::memcpy(key, &k, 8);
      if (slot->gcache != nullptr) {
        cached = &slot->gcache[static_cast<uint32_t>((k * 0x9E3779B97F4A7C15ull) >> 40) & (slot->gcachesize - 1)];
        if (*cached != nullptr) {
          uint64_t c;
          std::memcpy(&c, whgsrec(*cached), 8);
          if (c == k) grp = *cached;
        }
      }
    } else {
      if (hs_rc_t rc = whgsmkkey(gs, 1, gs->keyd, gs->nkeyd, row, gs->keysize, key); rc != 0) return rc;
      if (slot->gcache != nullptr) {
        cached = &slot->gcache[keyhash(key, gs->keysize, slot->gcachesize)];
        if (*cached != nullptr && samekey(whgsrec(*cached), key, gs->keysize)) grp = *cached;
      }
    }
    if (grp == nullptr) {
      grp = zavlinsw(&slot->tree, node, WHGS_KEYOFF, words);
      if (cached != nullptr) *cached = grp;
    }
    bool first = false;
    auto *agg = reinterpret_cast<unsigned char *>(whgsrec(grp) + gs->keysize);
    if (grp == node) {
      slot->spare = nullptr;
      ++slot->ngroups;
      std::memset(agg, 0, static_cast<size_t>(gs->aggsize));
      first = true;
    }
    if (poison) {
      if (agg[gs->poisonoff] == 1) {
        agg[gs->poisonoff] = 2;
        first = true;
      }
      for (int32_t i = 0; i < nops; ++i) {
        whgs_item_t *it = ops[i].item;
        if (it->code == WHGS_PLAIN && !first) continue;
        bool poisoned = false;
        if (hs_rc_t rc = update(gs, it, row, agg, first, true, &poisoned); rc != 0) return rc;
        if (poisoned) {
          std::memset(agg, 0, static_cast<size_t>(gs->aggsize));
          agg[gs->poisonoff] = 1;
          ++slot->poisons;
          break;
        }
      }
      continue;
    }
    for (int32_t i = 0; i < nops; ++i) {
      const whgs_rowop_t &op = ops[i];
      auto *acc = reinterpret_cast<double *>(agg + op.valoff);
      double x;
      switch (op.kind) {
        case WHGS_OP_COUNT1:
          *acc = first ? 1 : *acc + 1;
          continue;
        case WHGS_OP_COUNT8:
          std::memcpy(&x, row + op.src, 8);
          if (first) *acc = 0;
          if (!missing(x)) *acc += 1;
          continue;
        case WHGS_OP_SUM8:
          if (agg[op.ovfoff] != 0) continue;
          std::memcpy(&x, row + op.src, 8);
          if (missing(x)) {
            if (first || missing(*acc)) *acc = gs->missing;
          } else if (first || missing(*acc)) {
            *acc = x;
          } else if (!sumfits(*acc, x)) {
            overflow(gs, op.item, agg, acc);
          } else {
            *acc += x;
          }
          continue;
        case WHGS_OP_MIN8:
        case WHGS_OP_MAX8:
          std::memcpy(&x, row + op.src, 8);
          if (first || (!missing(x) && (missing(*acc) || (op.kind == WHGS_OP_MAX8 ? x > *acc : x < *acc))))
            *acc = x;
          continue;
        default: {
          whgs_item_t *it = op.item;
          if (it->code == WHGS_PLAIN && !first) continue;
          bool poisoned = false;
          if (hs_rc_t rc = update(gs, it, row, agg, first, false, &poisoned); rc != 0) return rc;
          continue;
        }
      }
    }
  }
  return 0;
}
