// The scan object (see hpscan.h): buffers sized from the table's geometry and the connection's MAXOBSBUF,
// one-buffer reading in the caller's thread, two-buffer reading with a reader thread, and the kept-column
// transfer plan.
#include "hpscan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hslog.h"
#include "hsthread.h"
#include "xgtran.h"

void *(*hp_scan_alloc)(size_t bytes) = std::malloc;

namespace {

constexpr uint32_t kDecodeFlags = 0x1 | 0x2 | 0x100000;  // header flags whose rows cost work to read
constexpr uint32_t kNoObsOpen = 0x2000;                  // open flag: deleted rows are read too

da_fid_t *fid_of(const hp_scan_t *s) { return static_cast<da_fid_t *>(s->table->table); }

bool handle_stopped(const hp_yoehdl_t *t) {
  return t->dlv_stop.load(std::memory_order_acquire) != 0;
}

size_t align8(size_t n) { return (n + 7) / 8 * 8; }

// The bytes of one buffer: header, transfer element, rows (and the extra block bytes), observations.
size_t buffer_size(int32_t rowlen, int64_t rows, int32_t extra, bool obs) {
  size_t n = align8(sizeof(hp_scanbuf_t)) + align8(sizeof(da_iovec_t));
  n += align8(static_cast<size_t>(rowlen) * static_cast<size_t>(rows) + static_cast<size_t>(extra));
  if (obs) n += static_cast<size_t>(rows) * 8;
  return n;
}

// Reads the next block into the buffer under the table's read share: 0, 518 at the end, or a failure.
hs_rc_t read_block(hp_scan_t *s, hp_scanbuf_t *b) {
  da_fid_t *fid = fid_of(s);
  da_iovec_t &e = *b->vec;
  e.pos = -1;
  e.count = 0;
  if (e.rownums != nullptr) e.rownums[0] = 0;
  const int64_t next = s->cursor->currow;
  const bool share = fid->share_ok;
  if (share) DASETSHARE(fid, DA_SHRREAD);
  hs_rc_t rc = DAREADV(s->cursor, 1);
  if (share) DASETSHARE(fid, DA_SHRCLEAR);
  if (rc == 0 && e.count <= 0) rc = DA_RC_ENDTAB;
  if (rc != 0) {
    b->blk.count = 0;
    b->blk.first = -1;
    return rc;
  }
  b->blk.count = e.count;
  b->blk.obs = e.rownums != nullptr && e.rownums[0] != 0 ? e.rownums : nullptr;
  b->blk.first = b->blk.obs != nullptr ? b->blk.obs[0] : next;
  return 0;
}

// Cuts the block so that no row beyond the end observation is handed out.
void cut_block(hp_scanblk_t *blk, int64_t end) {
  if (blk->obs != nullptr) {
    while (blk->count > 0 && blk->obs[blk->count - 1] > end) --blk->count;
  } else if (blk->first + blk->count - 1 > end) {
    blk->count = static_cast<int32_t>(std::max<int64_t>(0, end - blk->first + 1));
  }
}

hs_rc_t bind(hp_scan_t *s, hp_scanbuf_t *b) { return DASETBUF(s->cursor, b->vec, s->bufbytes); }

// Positions the cursor at the start observation: 0, 1 when it lies beyond the end of the table, or a failure.
hs_rc_t position(hp_scan_t *s) {
  hs_rc_t rc = DASETLOC(s->cursor, s->start);
  if (rc == DA_RC_BADPOS) {
    if (fid_of(s)->hdr->rows >= s->start) hslog("Assertion failed: %s/%d", "hp/src/hpscan", 608);
    return 1;
  }
  return rc;
}

void push_full(hp_scan_t *s, hp_scanbuf_t *b) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> hold(s->fullmx);
    b->next = nullptr;
    was_empty = s->full == nullptr;
    if (s->fulltail != nullptr) s->fulltail->next = b;
    else s->full = b;
    s->fulltail = b;
  }
  if (was_empty) s->fullcv.notify_one();
}

void push_empty(hp_scan_t *s, hp_scanbuf_t *b) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> hold(s->emptymx);
    was_empty = s->empty == nullptr;
    b->next = s->empty;
    s->empty = b;
  }
  if (was_empty) s->emptycv.notify_one();
}

// Records the reader's first failure and wakes the caller (under the list's lock, so that a caller about to
// wait cannot miss it).
void set_readerr(hp_scan_t *s, hs_rc_t rc) {
  {
    std::lock_guard<std::mutex> hold(s->fullmx);
    int32_t none = 0;
    s->readerr.compare_exchange_strong(none, rc);
  }
  s->fullcv.notify_all();
}

// Sets the caller's stop word (its first value stays) and wakes the reader the same way.
void set_stop(hp_scan_t *s, hs_rc_t rc) {
  {
    std::lock_guard<std::mutex> hold(s->emptymx);
    int32_t none = 0;
    s->stop.compare_exchange_strong(none, rc);
  }
  s->emptycv.notify_all();
}

}  // namespace

hs_rc_t hpscanopen(hp_yoehdl_t *t, int32_t rows, hp_scan_t **out) {
  *out = nullptr;
  da_fid_t *fid = static_cast<da_fid_t *>(t->table);
  if (fid == nullptr || fid->hdr == nullptr) return HSTRACE(HS_RC_INVALID);
  const da_dshdr_t &h = *fid->hdr;
  hp_scan_t *s = new (std::nothrow) hp_scan_t;
  if (s == nullptr) return HP_SCAN_RC_NOMEM;
  s->table = t;
  const bool allrows = (t->openflags & kNoObsOpen) != 0;
  hs_rc_t rc = DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_SEQ | DA_IOF_BUFFERED | (allrows ? DA_IOF_ALLROWS : 0),
                         &s->cursor);
  if (rc != 0) {
    s->cursor = nullptr;
    delete s;
    return rc;
  }
  const int32_t L = static_cast<int32_t>(std::max<uint32_t>(h.rowlen, 1));
  const bool deleted = h.deleted > 0;
  // Observation numbers come with every block the reader may skip rows in (deleted rows, variable blocks).
  s->obsarray = !allrows && (deleted || daiovariant(h) == DA_IOV_VBLOCK);
  const int32_t extra = (h.flags & 0x100000) ? h.padding : 0;
  int64_t r;
  int64_t lower;
  if (h.flags & DA_HF_BLKLAYOUT) {
    s->nbufs = 1;
    r = std::max<int64_t>(h.rowsperblock, 1);
    lower = r;
  } else {
    s->nbufs = (h.flags & kDecodeFlags) ? 2 : 1;
    const int64_t rpio = std::max<int64_t>(fid->rowsperbuf, 1);
    r = std::max<int64_t>(rows, rpio);
    const int64_t rowbytes = L + (deleted ? 8 : 0);
    int64_t budget = t->gcb != nullptr ? t->gcb->maxobsbuf : 0;
    if (budget <= 0) budget = 0x100000;
    const int64_t k = std::max<int64_t>(1, budget / (rowbytes * s->nbufs) / rpio);
    r = std::min(r, k * rpio);
    r = std::min(r, std::max<int64_t>(h.rows, 1));
    lower = std::min(rpio, r);
  }
  for (;;) {
    const size_t one = buffer_size(L, r, extra, s->obsarray);
    s->areasize = one * static_cast<size_t>(s->nbufs);
    s->area = static_cast<unsigned char *>(hp_scan_alloc(s->areasize));
    if (s->area != nullptr) break;
    if (r <= lower) {
      DAFREEIOCB(s->cursor);
      delete s;
      return HP_SCAN_RC_NOMEM;
    }
    r = std::max(lower, r / 2);
  }
  s->bufrows = static_cast<int32_t>(r);
  s->bufbytes = L * s->bufrows + extra;
  const size_t one = s->areasize / static_cast<size_t>(s->nbufs);
  for (int32_t i = 0; i < s->nbufs; ++i) {
    unsigned char *p = s->area + one * static_cast<size_t>(i);
    auto *b = new (p) hp_scanbuf_t{};
    b->vec = new (p + align8(sizeof(hp_scanbuf_t))) da_iovec_t;
    unsigned char *rowsp = p + align8(sizeof(hp_scanbuf_t)) + align8(sizeof(da_iovec_t));
    b->vec->buf = rowsp;
    b->vec->rownums = s->obsarray ? reinterpret_cast<int64_t *>(rowsp + align8(static_cast<size_t>(s->bufbytes))) : nullptr;
    b->blk.rows = rowsp;
    b->blk.first = -1;
    s->bufs[i] = b;
  }
  if (s->nbufs == 1) {
    s->run = hpscan1;
    if ((rc = bind(s, s->bufs[0])) != 0) {
      hpscanclose(s);
      return rc;
    }
  } else {
    s->run = hpscanmt;
    for (int32_t i = 0; i < s->nbufs; ++i) push_empty(s, s->bufs[i]);
  }
  s->start = 1;
  s->end = 0;
  *out = s;
  return 0;
}

hs_rc_t hpscan1(hp_scan_t *s, hp_scanfn_t fn, void *arg, void *) {
  hs_rc_t rc = position(s);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  hp_scanbuf_t *b = s->bufs[0];
  for (;;) {
    if (handle_stopped(s->table)) return HP_SCAN_RC_STOPPED;
    rc = read_block(s, b);
    if (rc == DA_RC_ENDTAB) return 0;
    if (rc != 0) return rc;
    if (s->end == 0) {
      if ((rc = fn(arg, b->blk.first, &b->blk, 0)) != 0) return rc;
      continue;
    }
    cut_block(&b->blk, s->end);
    if (b->blk.count == 0) return 0;
    if ((rc = fn(arg, b->blk.first, &b->blk, s->end)) != 0) return rc;
    if (s->end < s->cursor->currow) return 0;
  }
}

void *hpscanrd(void *arg) {
  hp_scan_t *s = static_cast<hp_scan_t *>(arg);
  for (;;) {
    if (handle_stopped(s->table)) {
      set_readerr(s, HP_SCAN_RC_STOPPED);
      return nullptr;
    }
    hp_scanbuf_t *b = nullptr;
    {
      std::unique_lock<std::mutex> hold(s->emptymx);
      while (s->empty == nullptr && s->stop.load() == 0) {
        ++s->readerwaits;
        s->emptycv.wait(hold);
      }
      if (s->stop.load() != 0) return nullptr;
      b = s->empty;
      s->empty = b->next;
    }
    hs_rc_t rc = bind(s, b);
    if (rc != 0) {
      set_readerr(s, rc);
      return nullptr;
    }
    if (s->end != 0 && s->end < s->cursor->currow) {
      b->blk.count = 0;
      b->blk.first = -1;
    } else {
      rc = read_block(s, b);
      if (rc != 0 && rc != DA_RC_ENDTAB) {
        set_readerr(s, rc);
        return nullptr;
      }
    }
    // Once on the full list the buffer is the caller's: whether it ends the data is read before.
    const bool last = b->blk.count == 0;
    push_full(s, b);
    if (last) return nullptr;  // the end of the data: the caller ends on this buffer
  }
}

hs_rc_t hpscanmt(hp_scan_t *s, hp_scanfn_t fn, void *arg, void *) {
  hs_rc_t rc = position(s);
  if (rc == 1) return 0;
  if (rc != 0) return rc;
  if (hsthrcreate(nullptr, nullptr, hpscanrd, s, 0, &s->reader) != 0 || s->reader == nullptr) {
    s->reader = nullptr;
    hslog("zutacmt: thr_create failed: errno=%d", errno);
    return HP_SCAN_RC_THREAD;
  }
  for (;;) {
    hp_scanbuf_t *b = nullptr;
    {
      std::unique_lock<std::mutex> hold(s->fullmx);
      while (s->full == nullptr && s->readerr.load() == 0) {
        ++s->callerwaits;
        s->fullcv.wait(hold);
      }
      if (s->full == nullptr) return s->readerr.load();
      b = s->full;
      s->full = b->next;
      if (s->full == nullptr) s->fulltail = nullptr;
    }
    if (b->blk.count == 0) return 0;
    if (s->end != 0) cut_block(&b->blk, s->end);
    rc = b->blk.count > 0 ? fn(arg, b->blk.first, &b->blk, s->end) : 0;
    if (rc != 0) {
      set_stop(s, rc);
      return rc;
    }
    push_empty(s, b);
  }
}

hs_rc_t hpscanclose(hp_scan_t *s) {
  if (s == nullptr) return 0;
  if (s->reader != nullptr) {
    set_stop(s, HP_SCAN_RC_STOPPED);
    hsthrjoin(s->reader, &s->reader, nullptr);
  }
  if (s->cursor != nullptr) DAFREEIOCB(s->cursor);
  std::free(s->area);
  delete s;
  return 0;
}

hs_rc_t hpkeepplan(hp_yoehdl_t *t, xg_plan_t **out) {
  *out = nullptr;
  if (t->nkeep <= 0 || t->keep == nullptr) return 0;
  da_fid_t *fid = static_cast<da_fid_t *>(t->table);
  xg_plan_t *plan = nullptr;
  int32_t word = 0;
  hs_rc_t rc = xgtrani(&plan, t->nkeep, 0, 1, 1, nullptr, &word);
  if (rc != 0) return rc;
  for (int32_t i = 0; i < t->nkeep; ++i) {
    const hp_keepcol_t &k = t->keep[i];
    if (k.colnum < 1 || k.colnum > fid->ncols) {
      xmfreeobj(plan);
      return HSTRACE(HS_RC_INVALID);
    }
    const da_namestr_t &v = fid->vars[k.colnum - 1];
    if ((rc = xgtrand(plan, k.type, nullptr, v.npos, k.length, nullptr, k.offset, k.length)) != 0) {
      if (rc != XG_RC_BADTYPE) xmfreeobj(plan);  // a bad type freed it
      return rc;
    }
  }
  if ((rc = xgtrane(plan)) != 0) return rc;  // a plan that did not compile is freed
  *out = plan;
  return 0;
}
