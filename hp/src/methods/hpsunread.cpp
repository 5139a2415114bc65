// hpsunread: the next sort record of a member stream for the merge of hpswbcm. The member is read window by
// window through its own cursor; every row becomes a sort record (key, table-wide row number, delivered row)
// in one half of the stream's key area, checked against the key before it: a member that is not stored in
// BY order fails the delivery instead of giving rows out of order.
#include <cstring>

#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpsunfree.h"
#include "hpswby.h"
#include "hptktrans.h"
#include "hskeybld.h"
#include "xgtran.h"

namespace {

int32_t fail(hp_sunit_t *u, hs_rc_t rc) {
  u->status = rc;
  u->flags &= ~HP_SU_TRUE;
  return rc;
}

// Reads the next window of the member from row `next` under the table's read share. 0 with rows, 518 at
// the end of the member, or a failure.
hs_rc_t nextwindow(hp_sunit_t *u) {
  da_fid_t *f = u->member;
  const int64_t rowlen = f->hdr->rowlen > 0 ? static_cast<int64_t>(f->hdr->rowlen) : 1;
  int64_t want = u->rdbuf_rows;
  if (u->last_row - u->next + 1 < want) want = u->last_row - u->next + 1;
  if (want <= 0) return DA_RC_ENDTAB;
  da_iovec_t &el = *u->vec;
  if (el.rownums != nullptr) el.rownums[0] = 0;
  el.pos = u->next;
  el.count = static_cast<int32_t>(want);
  hs_rc_t rc = DASETBUF(u->cursor, &el, static_cast<int32_t>(want * rowlen));
  if (rc != 0) return rc;
  const bool share = f->share_ok && f->shheld == 0;
  if (share && (rc = DASETSHARE(f, DA_SHRREAD)) != 0) {
    (void)DASETSHARE(f, DA_SHRCLEAR);
    return rc;
  }
  rc = DAREADV(u->cursor, 1);
  if (share) (void)DASETSHARE(f, DA_SHRCLEAR);
  if (rc != 0) return rc;
  if (el.count <= 0) return DA_RC_ENDTAB;
  u->window.first = u->next;
  u->window.filled = el.count;
  u->window.rownums = el.rownums != nullptr && el.rownums[0] != 0 ? el.rownums : nullptr;
  u->rows_read = 0;
  u->bytes_read = 0;
  return 0;
}

}  // namespace

int32_t hpsunread(void *stream, void **record) {
  auto *u = static_cast<hp_sunit_t *>(stream);
  *record = nullptr;
  // 1. A stream without TRUE (or one that ended or failed) gives no record.
  if (u->status != 0) return u->status;
  if ((u->flags & HP_SU_TRUE) == 0) return 0;
  hp_yoehdl_t *t = u->handle;
  if (t->dlv_stop.load(std::memory_order_acquire) != 0) return fail(u, HP_RC_DLVSTOP);
  const auto *c = static_cast<hp_byctx_t *>(t->byctx);
  const hs_keybld_t *kb = c->entry;
  da_fid_t *f = u->member;
  const int32_t rowlen = static_cast<int32_t>(f->hdr->rowlen > 0 ? f->hdr->rowlen : 1);
  // 2. A used-up window: the next one.
  if (u->rows_read >= u->window.filled) {
    const hs_rc_t rc = nextwindow(u);
    if (rc == DA_RC_ENDTAB) {
      u->flags &= ~HP_SU_TRUE;
      return 0;
    }
    if (rc != 0) return fail(u, rc);
  }
  // 3. The row's number; beyond the stream's last row the stream ends.
  const int64_t rn = u->window.rownums != nullptr ? u->window.rownums[u->rows_read] : u->window.first + u->rows_read;
  if (rn > u->last_row) {
    u->flags &= ~HP_SU_TRUE;
    return 0;
  }
  u->next = rn + 1;
  // 4. The delivered row (kept columns, transcoded) and its sort record in the current half of the key area.
  const unsigned char *row = u->window.rows + u->bytes_read;
  if (u->keepplan != nullptr || t->trnrd != nullptr) {
    unsigned char *d = u->keys + 2 * static_cast<size_t>(kb->reclen);  // the scratch row after the two keys
    if (u->keepplan != nullptr) {
      xgtranrun(u->keepplan, row, d);
    } else {
      std::memcpy(d, row, static_cast<size_t>(rowlen));
    }
    if (t->trnrd != nullptr) {
      int32_t done = 0;
      if (const hs_rc_t rc = hptrnrd(t->trnrd, d, 1, HP_TRS_NOFLAG, &done); rc < 0) return fail(u, rc);
    }
    row = d;
  }
  unsigned char *rec = u->keys + static_cast<size_t>(u->key_slot) * static_cast<size_t>(kb->reclen);
  int64_t idx = 0;
  if (const hs_rc_t rc = kb->build(kb, row, u->base + rn, rec, &idx, nullptr); rc != 0) return fail(u, rc);
  // 5. The order check against the row before.
  if ((u->sort_flags & HP_SU_NOCHECK) == 0) {
    if (u->prev_key != nullptr && kb->compare(kb, u->prev_key, rec) > 0) return fail(u, HP_RC_BYORDER);
    u->prev_key = rec;
    u->key_slot ^= 1;
  }
  // 6. Counted.
  ++u->rows_read;
  u->bytes_read += rowlen;
  *record = rec;
  return kb->reclen;
}
