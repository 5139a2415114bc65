// Overflow chains of a B-tree: byte strings too long for a page stored over chained overflow pages, read
// back into a caller's growing buffer, and returned to the free-page list. A reference is 8 bytes: the first
// page and the length. Every walk ends within the file's pages, so a looping chain is damage, not a hang.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

hs_rc_t btchainwr(bt_state_t *st, const bt_dbt_t *bytes, uint32_t *first) {
  const uint32_t P = st->pgsize - BT_PGHDR;
  const auto *src = static_cast<const uint8_t *>(bytes->data);
  uint32_t left = bytes->size;
  uint8_t *prev = nullptr;
  *first = 0;
  do {
    uint32_t pgno = 0;
    uint8_t *pg = btpgtake(st, &pgno);
    if (pg == nullptr) {
      if (prev != nullptr) btpgput(st, prev, 1);
      return HSTRACE(-1);
    }
    btpginit(pg, pgno, st->pgsize, BT_PK_OVERFLOW);
    bt_put16(pg, BT_PG_LOWER, 0);
    bt_put16(pg, BT_PG_UPPER, 0);
    const uint32_t n = std::min(left, P);
    std::memcpy(pg + BT_PGHDR, src, n);
    src += n;
    left -= n;
    if (prev != nullptr) {
      bt_put32(prev, BT_PG_NEXT, pgno);
      btpgput(st, prev, 1);
    } else {
      *first = pgno;
    }
    prev = pg;
  } while (left > 0);
  btpgput(st, prev, 1);
  return 0;
}

hs_rc_t btchainrd(bt_state_t *st, const uint8_t *ref, uint32_t *len, uint8_t **buf, uint32_t *size) {
  const uint32_t P = st->pgsize - BT_PGHDR;
  uint32_t pgno = bt_get32(ref, 0);
  const uint32_t total = bt_get32(ref, 4);
  // A chain longer than the file is damage.
  if (static_cast<uint64_t>(total) > static_cast<uint64_t>(btpagecount(st)) * P) return HSTRACE(-1);
  if (total > *size || *buf == nullptr) {
    auto *grown = static_cast<uint8_t *>(std::realloc(*buf, std::max<uint32_t>(total, 1)));
    if (grown == nullptr) return HSTRACE(-1);
    *buf = grown;
    *size = std::max<uint32_t>(total, 1);
  }
  uint32_t done = 0;
  while (done < total) {
    uint8_t *pg = btpgget(st, pgno, BT_CK_OVERFLOW);
    if (pg == nullptr) return HSTRACE(-1);
    const uint32_t n = std::min(total - done, P);
    std::memcpy(*buf + done, pg + BT_PGHDR, n);
    done += n;
    pgno = btnext(pg);
    btpgput(st, pg, 0);
  }
  *len = total;
  return 0;
}

hs_rc_t btchainfree(bt_state_t *st, const uint8_t *ref) {
  const uint32_t P = st->pgsize - BT_PGHDR;
  uint32_t pgno = bt_get32(ref, 0);
  uint32_t left = bt_get32(ref, 4);
  if (static_cast<uint64_t>(left) > static_cast<uint64_t>(btpagecount(st)) * P) return HSTRACE(-1);
  uint8_t *pg = btpgget(st, pgno, BT_CK_OVERFLOW);
  if (pg == nullptr) return HSTRACE(-1);
  if (bt_get32(pg, BT_PG_FLAGS) & BT_PF_KEEP) {
    btpgput(st, pg, 0);  // referenced from an internal page: it stays
    return 0;
  }
  for (;;) {
    const uint32_t nx = btnext(pg);
    btpgrelease(st, pg);
    if (left <= P) return 0;
    left -= P;
    pg = btpgget(st, nx, BT_CK_OVERFLOW);
    if (pg == nullptr) return HSTRACE(-1);
  }
}
