// Local vector reads of the bridge: rows of a member read in buffers from a position that the read keeps,
// single rows by number, and the re-synchronisation of a read after a change of its member.
#include <algorithm>
#include <cstring>
#include <new>

#include "daiocb.h"
#include "dariom.h"
#include "damdf.h"
#include "hslog.h"
#include "vnlocal.h"
#include "vnstream.h"

hs_rc_t vnwhopen(vn_mem_t *m, int64_t bufsize, vn_rd_t **out) {
  *out = nullptr;
  if (m == nullptr || m->fid == nullptr) return HSTRACE(VN_RC_FAILED);
  auto *r = new (std::nothrow) vn_rd_t;
  if (r == nullptr) return VN_RC_NOMEM2;
  r->mem = m;
  r->rowlen = static_cast<int32_t>(m->fid->hdr->rowlen);
  r->maxrows = static_cast<int32_t>(std::clamp<int64_t>(bufsize / std::max(r->rowlen, 1), 1, 1 << 20));
  r->el = new (std::nothrow) da_iovec_t;
  try {
    r->rows.resize(static_cast<size_t>(r->maxrows) * static_cast<size_t>(r->rowlen));
    r->nums.resize(static_cast<size_t>(r->maxrows));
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
  r->next = row;
  return 0;
}

hs_rc_t vnreadv(vn_rd_t *r, int32_t *count, const uint8_t **rows, const int64_t **nums) {
  *count = 0;
  if (r == nullptr) return HSTRACE(VN_RC_FAILED);
  if (r->pending != 0) {
    const hs_rc_t p = r->pending;
    r->pending = 0;
    return p;
  }
  r->el->pos = r->next;
  r->el->count = r->maxrows;
  hs_rc_t rc = DASETBUF(r->cb, r->el, r->maxrows * r->rowlen);
  if (rc == 0) {
    vn_lockhold_t hold(r->mem, 1);
    rc = hold.rc != 0 ? hold.rc : DAREADV(r->cb, 1);
  }
  if (rc != 0) r->el->count = 0;
  // The end of the table, or a position past it: no more rows.
  if (rc == DA_RC_ENDTAB || rc == DA_RC_BADPOS) rc = 0;
  if (rc != 0) return rc;
  int32_t n = std::max(r->el->count, 0);
  if (n > 0) r->next = r->nums[static_cast<size_t>(n) - 1] + 1;
  if (n > 0 && (r->mem->flags & 0x1)) {
    // A row that cannot be transcoded ends the delivery: the rows before it come now, its failure on the
    // next call, and the read goes on after it.
    int32_t done = 0;
    rc = vnnlsxlat(r->mem, r->rows.data(), n, r->rowlen, &done);
    if (rc != 0) {
      if (done == 0) {
        r->next = r->nums[0] + 1;
        return rc;
      }
      r->pending = rc;
      r->next = r->nums[static_cast<size_t>(done)] + 1;
      n = done;
    }
  }
  *count = n;
  *rows = r->rows.data();
  *nums = r->nums.data();
  return 0;
}

hs_rc_t vnptrange(vn_rd_t *r, int64_t row, const uint8_t **out) {
  *out = nullptr;
  if (r == nullptr || row < 1) return -1;
  r->el->pos = row;
  r->el->count = 1;
  hs_rc_t rc = DASETBUF(r->cb, r->el, r->rowlen);
  if (rc == 0) {
    vn_lockhold_t hold(r->mem, 1);
    rc = hold.rc != 0 ? hold.rc : DAREADV(r->cb, 1);
  }
  if (rc != 0 || r->el->count < 1 || r->nums[0] != row) return -1;
  int32_t done = 0;
  if ((rc = vnnlsxlat(r->mem, r->rows.data(), 1, r->rowlen, &done)) != 0) return rc;
  *out = r->rows.data();
  return 0;
}

hs_rc_t vnwhsync(vn_rd_t *r) {
  // The read holds no rows between calls: its next call reads from its position, and so sees the change.
  if (r != nullptr) r->pending = 0;
  return 0;
}
