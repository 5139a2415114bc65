// Local vector reads of the bridge: rows of a member read in buffers from a position that the read keeps,
// single rows by number, and the re-synchronisation of a read after a change of its member.
#include <algorithm>
#include <cstring>
#include <new>

#include "dacdf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "damdf.h"
#include "hslog.h"
#include "vnlocal.h"
#include "vnstream.h"

void vnrownums(const vn_mem_t *m, int64_t pos, int64_t *nums, int32_t n) {
  if (m->fid->hdr->deleted != 0) return;
  for (int32_t i = 0; i < n; ++i) nums[i] = pos + i;
}

hs_rc_t vnwhopen(vn_mem_t *m, int64_t bufsize, vn_rd_t **out) {
  *out = nullptr;
  if (m == nullptr || m->fid == nullptr) return HSTRACE(VN_RC_FAILED);
  auto *r = new (std::nothrow) vn_rd_t;
  if (r == nullptr) return VN_RC_NOMEM2;
  // A cluster of grid members opens its members (behind servers of their own) before its first read, unless
  // the open said not to.
  if (m->fid->cfcb != nullptr && (m->openflags & 0x4) == 0) {
    int32_t grid[2] = {0, 0}, count[2] = {0, 0};
    hs_rc_t rc = DAINFO(m->fid, 17, grid, nullptr);
    if (rc == 0 && grid[0] != 0 && (rc = DAINFO(m->fid, 10, count, nullptr)) == 0)
      rc = dacopengridmembers(m->fid, count[0]);
    if (rc != 0) {
      delete r;
      return rc;
    }
  }
  r->mem = m;
  const auto *h = m->fid->hdr;
  r->rowlen = static_cast<int32_t>(h->rowlen);
  r->maxrows = static_cast<int32_t>(std::clamp<int64_t>(bufsize / std::max(r->rowlen, 1), 1, 1 << 20));
  r->bufrows = r->maxrows;
  // Rows in compressed or enciphered blocks are read in whole blocks when the budget is not one block.
  if ((h->flags & 0x3) != 0 && h->rowsperblock > 0 && static_cast<int64_t>(h->blocklen) != bufsize) {
    r->mode = 0x4;
    r->blockrows = static_cast<int32_t>(std::min<uint32_t>(h->rowsperblock, 1 << 20));
    const int64_t blocks = (int64_t{r->maxrows} + r->blockrows - 1) / r->blockrows;
    r->bufrows = static_cast<int32_t>(std::min<int64_t>(blocks * r->blockrows, 1 << 22));
  }
  r->el = new (std::nothrow) da_iovec_t;
  try {
    r->rows.resize(static_cast<size_t>(r->bufrows) * static_cast<size_t>(r->rowlen));
    r->nums.resize(static_cast<size_t>(r->bufrows));
  } catch (...) {
    delete r->el;
    delete r;
    return VN_RC_NOMEM2;
  }
  hs_rc_t rc = r->el != nullptr ? DAGETIOCB(m->fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &r->cb) : VN_RC_NOMEM2;
  if (rc != 0) {
    delete r->el;
    delete r;
    return rc;
  }
  r->el->buf = r->rows.data();
  r->el->rownums = r->nums.data();
  *out = r;
  return 0;
}

void vnwhclose(vn_rd_t *r) {
  if (r == nullptr) return;
  if (r->cb != nullptr) DAFREEIOCB(r->cb);
  delete r->el;
  delete r;
}

hs_rc_t vnseek(vn_rd_t *r, int64_t row) {
  if (r == nullptr || row < 1) return HSTRACE(VN_RC_FAILED);
  r->pending = 0;
  // A block-aligned read keeps its buffered rows for a position ahead within them (their rows before it were
  // delivered or are passed over); any other position reads its block again.
  if (r->mode & 0x4) {
    if (r->bufn > 0 && row >= r->next && row <= r->nums[static_cast<size_t>(r->bufn) - 1]) {
      const int64_t *g = r->nums.data();
      r->bufat = static_cast<int32_t>(std::lower_bound(g + r->bufat, g + r->bufn, row) - g);
    } else {
      r->bufn = r->bufat = 0;
    }
  }
  r->next = row;
  return 0;
}

namespace {

// Reads `count` rows from `pos` into the read's buffer under the member's read lock: the rows read, 0 at the
// end of the table, or a failure.
hs_rc_t readat(vn_rd_t *r, int64_t pos, int32_t count, int32_t *got) {
  *got = 0;
  r->el->pos = pos;
  r->el->count = count;
  hs_rc_t rc = DASETBUF(r->cb, r->el, count * r->rowlen);
  if (rc == 0) {
    vn_lockhold_t hold(r->mem, 1);
    rc = hold.rc != 0 ? hold.rc : DAREADV(r->cb, 1);
  }
  r->reads++;
  if (rc != 0) r->el->count = 0;
  // The end of the table, or a position past it: no more rows.
  if (rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS) rc = 0;
  if (rc != 0) return rc;
  *got = std::max(r->el->count, 0);
  vnrownums(r->mem, pos, r->nums.data(), *got);
  return 0;
}

// Transcodes the `n` rows about to be delivered; a row that cannot be transcoded cuts the delivery to the rows
// before it and its failure waits for the next call (or is the result when no row comes before it). *skip
// gets the rows the read passes over: those delivered and the failing one.
hs_rc_t transcode(vn_rd_t *r, uint8_t *rows, int32_t *n, int32_t *skip) {
  *skip = *n;
  if (*n == 0 || (r->mem->flags & 0x1) == 0) return 0;
  int32_t done = 0;
  const hs_rc_t rc = vnnlsxlat(r->mem, rows, *n, r->rowlen, &done);
  if (rc == 0) return 0;
  *skip = done + 1;
  *n = done;
  if (done == 0) return rc;
  r->pending = rc;
  return 0;
}

hs_rc_t readblocks(vn_rd_t *r, int32_t *count, const uint8_t **rows, const int64_t **nums) {
  const int64_t *g = r->nums.data();
  for (int attempt = 0; r->bufat >= r->bufn; attempt++) {
    // The whole blocks from the one holding the wanted row; when that block holds no row at or after it (the
    // rest of it deleted), the rows from the wanted row on.
    const int64_t first = attempt == 0 ? (r->next - 1) / r->blockrows * r->blockrows + 1 : r->next;
    int32_t got = 0;
    const hs_rc_t rc = readat(r, first, r->bufrows, &got);
    r->bufn = got;
    r->bufat = 0;
    if (rc != 0) {
      r->bufn = 0;
      return rc;
    }
    if (got == 0) return 0;
    r->bufat = static_cast<int32_t>(std::lower_bound(g, g + got, r->next) - g);
    if (attempt > 0 && r->bufat >= r->bufn) return 0;
  }
  int32_t n = std::min(r->maxrows, r->bufn - r->bufat), skip = 0;
  uint8_t *at = r->rows.data() + static_cast<size_t>(r->bufat) * static_cast<size_t>(r->rowlen);
  const hs_rc_t rc = transcode(r, at, &n, &skip);
  r->bufat += skip;
  r->next = g[r->bufat - 1] + 1;
  if (rc != 0) return rc;
  *count = n;
  *rows = at;
  *nums = g + (r->bufat - skip);
  return 0;
}

}  // namespace

hs_rc_t vnreadv(vn_rd_t *r, int32_t *count, const uint8_t **rows, const int64_t **nums) {
  *count = 0;
  if (r == nullptr) return HSTRACE(VN_RC_FAILED);
  if (r->pending != 0) {
    const hs_rc_t p = r->pending;
    r->pending = 0;
    return p;
  }
  if (r->mode & 0x4) return readblocks(r, count, rows, nums);
  int32_t n = 0;
  hs_rc_t rc = readat(r, r->next, r->maxrows, &n);
  if (rc != 0 || n == 0) return rc;
  int32_t skip = 0;
  rc = transcode(r, r->rows.data(), &n, &skip);
  r->next = r->nums[static_cast<size_t>(skip) - 1] + 1;
  if (rc != 0) return rc;
  *count = n;
  *rows = r->rows.data();
  *nums = r->nums.data();
  return 0;
}

hs_rc_t vnptrange(vn_rd_t *r, int64_t row, const uint8_t **out) {
  *out = nullptr;
  if (r == nullptr || row < 1) return -1;
  // The single row goes where buffered blocks were: they are read again.
  r->bufn = r->bufat = 0;
  r->el->pos = row;
  r->el->count = 1;
  hs_rc_t rc = DASETBUF(r->cb, r->el, r->rowlen);
  if (rc == 0) {
    vn_lockhold_t hold(r->mem, 1);
    rc = hold.rc != 0 ? hold.rc : DAREADV(r->cb, 1);
  }
  if (rc == 0) vnrownums(r->mem, row, r->nums.data(), std::min(r->el->count, 1));
  if (rc != 0 || r->el->count < 1 || r->nums[0] != row) return -1;
  int32_t done = 0;
  if ((rc = vnnlsxlat(r->mem, r->rows.data(), 1, r->rowlen, &done)) != 0) return rc;
  *out = r->rows.data();
  return 0;
}

hs_rc_t vnwhsync(vn_rd_t *r) {
  // The read's buffered rows go: its next call reads from its position, and so sees the change.
  if (r != nullptr) {
    r->pending = 0;
    r->bufn = r->bufat = 0;
  }
  return 0;
}
