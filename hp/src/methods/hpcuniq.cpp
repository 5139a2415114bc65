// hpcuniq: the unique-key filter of appended batches, with the batch buffers of the unique index handles
// (hpuniqalloc, hpuniqfree). Each unique index keeps the keys of the rows kept so far in the batch in a
// threaded tree of fixed-size slots, so a row whose key an earlier row of the batch carries is refused even
// though the index does not hold the key yet; the slots are reused from batch to batch without allocation.
#include "hpcuniq.h"

#include <algorithm>
#include <cstring>

#include "dafidops.h"
#include "daiom.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hskeybld.h"
#include "hpauniq.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfile.h"
#include "zavl.h"
#include "zutadup.h"

namespace {

constexpr hs_rc_t kInconsistent = hs_rc(0x8000032C);

// The key descriptor of the index behind a handle, when the update handle carries one.
const hs_keybld_t *keydesc(const hp_ixhdl_t *h) {
  return h->upd != nullptr && h->upd->ctx != nullptr ? h->upd->ctx->keydesc : nullptr;
}

// Slot keys compare as bytes over the key length: the index's keys are order-preserving byte strings, and
// only the key (not the row number the probe built behind it) decides a duplicate.
int slotcmp(const void *a, const void *b, void *arg) {
  return std::memcmp(a, b, static_cast<size_t>(*static_cast<const int32_t *>(arg)));
}

bool unique(const hp_ixhdl_t *h) { return (h->ixflags & HP_IXD_UNIQUE) != 0; }

uint8_t *nextslot(hp_uniqbuf_t *b) {
  return b->slots + static_cast<int64_t>(b->capacity - b->freeslots) * b->slotsize;
}

// A rejected row: counted, the first rejecting index named once, and in append mode 1 saved in the rejects
// table (made on first use; a table that cannot be made leaves the row only counted).
void reject(hp_yoehdl_t *t, const hp_ixhdl_t *h, const uint8_t *row) {
  ++t->nrejected;
  if (t->lastixlen == 0) {
    t->lastixlen = static_cast<uint16_t>(std::clamp<int32_t>(h->namelen, 0, 32));
    std::memcpy(t->lastix, h->name, t->lastixlen);
  }
  if (t->append_mode != 1) return;
  if (t->dups == nullptr && zutadup(t, &t->dups) != 0) return;
  const hs_rc_t rc = hpdupadd(t->dups, row, h->name, h->namelen);
  if (rc != 0)
    hslog("hpcuniq: hpdupadd failed: Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
          static_cast<int>(h->namelen), h->name, hserrtxt(rc));
}

}  // namespace

hs_rc_t hpuniqalloc(hp_yoehdl_t *t, int32_t capacity) {
  if (capacity < 0) capacity = 0;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr && unique(h); h = h->next) {
    if (h->uniq != nullptr) {
      hsmemfre(h->uniq);
      h->uniq = nullptr;
    }
    const hs_keybld_t *kd = keydesc(h);
    const int32_t keylen = kd != nullptr ? kd->keysum : h->keylen;
    const int64_t slotsize = (static_cast<int64_t>(std::max(keylen, 0)) + 38) & ~int64_t{7};
    const size_t bytes = sizeof(hp_uniqbuf_t) + static_cast<size_t>(slotsize) * static_cast<size_t>(capacity);
    auto *b = static_cast<hp_uniqbuf_t *>(hsmemget(bytes));
    if (b == nullptr) {
      hpuniqfree(t);
      return HP_RC_IXNOMEM;
    }
    b->root = nullptr;
    b->slots = reinterpret_cast<uint8_t *>(b + 1);
    b->used = 0;
    b->slotsize = slotsize;
    b->capacity = capacity;
    b->freeslots = capacity;
    b->keylen = std::max(keylen, 0);
    h->uniq = b;
  }
  return 0;
}

void hpuniqfree(hp_yoehdl_t *t) {
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (h->uniq == nullptr) continue;
    hsmemfre(h->uniq);
    h->uniq = nullptr;
  }
}

hs_rc_t hpcuniq(hp_yoehdl_t *t, int64_t first, uint8_t *rows, int32_t *count) {
  const auto *fid = static_cast<const da_fid_t *>(t->table);
  const size_t L = static_cast<size_t>(fid->hdr->rowlen);
  hp_ixhdl_t *head = t->indexes;
  for (hp_ixhdl_t *h = head; h != nullptr && unique(h); h = h->next) {
    if (h->uniq == nullptr) return kInconsistent;
    h->uniq->freeslots = h->uniq->capacity;
    h->uniq->used = 0;
    h->uniq->root = nullptr;
  }
  const int32_t n = *count;
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t *row = rows + static_cast<size_t>(i) * L;
    const int64_t rownum = first + kept;
    hp_ixhdl_t *dup = nullptr;
    for (hp_ixhdl_t *h = head; h != nullptr && unique(h); h = h->next) {
      int64_t existing = 0;
      h->status = h->upd->dupcheck(h->upd, row, rownum, &existing);
      if (h->status == HP_RC_DUPKEY) {
        dup = h;  // the index holds the key already
        break;
      }
      if (h->status < 0) return h->status;
      hp_uniqbuf_t *b = h->uniq;
      const auto *key = static_cast<const uint8_t *>(h->upd->keybuf(h->upd));
      if (zavlfind(b->root, key, HP_UNIQ_NODE, slotcmp, &b->keylen) != nullptr) {
        h->status = HP_RC_DUPKEY;  // an earlier row of this batch carries the key
        dup = h;
        break;
      }
      if (b->freeslots <= 0) return kInconsistent;
      // Prepared, not yet inserted: a later unique index may still refuse the row, and then the next row
      // takes the slot again.
      std::memcpy(nextslot(b) + HP_UNIQ_NODE, key, static_cast<size_t>(b->keylen));
    }
    if (dup != nullptr) {
      reject(t, dup, row);
      continue;
    }
    for (hp_ixhdl_t *h = head; h != nullptr && unique(h); h = h->next) {
      hp_uniqbuf_t *b = h->uniq;
      uint8_t *slot = nextslot(b);
      if (zavlins(&b->root, slot, HP_UNIQ_NODE, slotcmp, &b->keylen) != slot) {
        if (b->freeslots > 0) hslog("Assertion failed: %s/%d\n", "hp/src/hpuniqe", 349);
        return kInconsistent;
      }
      --b->freeslots;
      b->used += b->slotsize;
    }
    if (kept != i) std::memmove(rows + static_cast<size_t>(kept) * L, row, L);
    ++kept;
  }
  *count = kept;
  return 0;
}
