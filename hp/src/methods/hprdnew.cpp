// hprdnew: the row reader pair of an open table, sized for one transfer block of its delivered rows.
#include "hprdnew.h"

#include <cstring>

#include "dariom.h"
#include "daiocb.h"
#include "dafidops.h"
#include "hpaccess.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpobs.h"
#include "hpscan.h"
#include "hptktrans.h"
#include "hsmempool.h"
#include "xgtran.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

}  // namespace

hs_rc_t hprdnew(hp_yoehdl_t *t, int32_t rows, int32_t flags, hp_rdpair_t **out) {
  *out = nullptr;
  if (rows < 1) rows = 1;
  da_fid_t *f = fid_of(t);
  // The read transcoder, when the open asks for one.
  if ((t->trnmode & HP_TRN_READ) != 0 && t->trnrd == nullptr) {
    if (const hs_rc_t rc = hptrnrdinit(t, &t->trnrd); rc < 0) return rc;
  }
  const int32_t rowlen = static_cast<int32_t>(f->hdr->rowlen);
  const int32_t dlv = t->nkeep > 0 && t->keep != nullptr && t->dlvlen > 0 ? t->dlvlen : rowlen;
  const int32_t entry = (flags & HP_RP_NOOBS) != 0 ? dlv : dlv + 8;
  const int64_t area = static_cast<int64_t>(rows) * entry;
  if (area > 0x3FFFFFFF) return HP_RC_RDNOMEM;
  const size_t head = (sizeof(hp_rdpair_t) + 7) & ~size_t{7};
  size_t total = head + static_cast<size_t>(area);
  size_t zoff = 0;
  if (t->net_codec != 0) {
    zoff = (total + 7) & ~size_t{7};
    total = zoff + static_cast<size_t>(area) + 4;
  }
  auto *p = static_cast<hp_rdpair_t *>(hsmemcal(1, total));
  if (p == nullptr) return HP_RC_RDNOMEM;
  auto *base = reinterpret_cast<unsigned char *>(p);
  p->yoe = t;
  p->rows = base + head;
  p->zbuf = zoff != 0 ? base + zoff : nullptr;
  p->flags = flags;
  p->buf_bytes = static_cast<int32_t>(area);
  p->entry_bytes = entry;
  p->rows_max = rows;
  // Rows of one read: a block's worth, fewer when that would pass the connection's read size limit, which
  // counts the rows as stored (organisations 1 and 2 store a longer form). The reader's buffer holds them
  // as its cursor hands them back, in the row length.
  int32_t stored = static_cast<int32_t>(f->hdr->storedrowlen != 0 && (f->hdr->org == 1 || f->hdr->org == 2)
                                            ? f->hdr->storedrowlen
                                            : f->hdr->rowlen);
  if (stored < 1) stored = 1;
  p->stored_len = rowlen > 0 ? rowlen : 1;
  p->read_rows = rows;
  const int64_t limit = t->gcb != nullptr ? t->gcb->maxobsbuf : 0;
  if (limit > 0 && static_cast<int64_t>(rows) * stored > limit)
    p->read_rows = static_cast<int32_t>((limit + stored - 1) / stored);
  if (p->read_rows < 1) p->read_rows = 1;
  p->read_bytes = p->read_rows * stored;
  // The record reader and the gather.
  p->reader = static_cast<hp_reader_t *>(hsmemcal(1, sizeof(hp_reader_t)));
  if (p->reader == nullptr) {
    hprdfree(p);
    return HP_RC_RDNOMEM;
  }
  if (const hs_rc_t rc = hprdopen(t, 1, p->read_rows, p->reader); rc != 0) {
    hsmemfre(p->reader);
    p->reader = nullptr;
    hprdfree(p);
    return rc;
  }
  if (t->nkeep > 0 && t->keep != nullptr) {
    if (const hs_rc_t rc = hpkeepplan(t, &p->gather); rc != 0) {
      hprdfree(p);
      return rc;
    }
  }
  *out = p;
  return 0;
}

hs_rc_t hprdread(hp_rdpair_t *p, int64_t pos, int32_t *got, const int64_t **nums) {
  *got = 0;
  *nums = nullptr;
  hp_yoehdl_t *t = p->yoe;
  da_fid_t *f = fid_of(t);
  da_iovec_t *el = p->reader->vec;
  el->pos = pos;
  el->count = -1;
  if (el->rownums != nullptr) el->rownums[0] = 0;
  // The read share brackets the read only, so that a record-level wrapper holds the table no longer.
  if (f->share_ok) {
    if (const hs_rc_t rc = DASETSHARE(f, DA_SHRREAD); rc != 0) {
      (void)DASETSHARE(f, DA_SHRCLEAR);
      return rc;
    }
  }
  hs_rc_t rc = DAREADV(p->reader->iocb, 1);
  if (f->share_ok) (void)DASETSHARE(f, DA_SHRCLEAR);
  if (rc == 0 && el->count <= 0) rc = DA_RC_ENDTAB;
  if (rc != 0) return rc;
  *got = el->count;
  if (el->rownums != nullptr && el->rownums[0] != 0) *nums = el->rownums;
  return 0;
}

unsigned char *hprdrow(hp_rdpair_t *p, int32_t i) {
  return static_cast<unsigned char *>(p->reader->vec->buf) + static_cast<size_t>(i) * p->stored_len;
}

hs_rc_t hprdxlate(hp_rdpair_t *p, unsigned char *row) {
  hp_yoehdl_t *t = p->yoe;
  if (t->trnrd == nullptr) return 0;
  int32_t done = 0;
  const hs_rc_t rc = hptrnrdtab(t->trnrd, row, 1, HP_TRS_NOFLAG, &done);
  return rc < 0 ? rc : 0;
}

void hprdput(hp_rdpair_t *p, unsigned char *row, unsigned char *dst) {
  hp_yoehdl_t *t = p->yoe;
  // Hidden columns first, at their places in the table's row: a kept column then carries the fill to its
  // kept offset.
  if (t->nmasked > 0) (void)hpcolfill(t, row, 0, 0, 1);
  if (p->gather != nullptr) xgtranrun(p->gather, row, dst);
  else std::memcpy(dst, row, static_cast<size_t>(hprddlvlen(p)));
}

int32_t hprddlvlen(const hp_rdpair_t *p) {
  return (p->flags & HP_RP_NOOBS) != 0 ? p->entry_bytes : p->entry_bytes - 8;
}
