// hpoeupd (method 33), UpdateIndexes and ReplaceRow: one row replaced or appended with every index of the
// table kept in step. Keys change index by index before the row is written; when an index or the row write
// fails, exactly the indexes this call changed get their old keys back, and an undo that fails marks the
// open damaged so that no later change builds on wrong keys.
#include "hpoeupd.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dabuf.h"
#include "daidx.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daiom.h"
#include "daliom.h"
#include "dariom.h"
#include "hpauniq.h"
#include "hpbkcols.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hplmt.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hptktrans.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

constexpr hs_rc_t kRowGone = hs_rc(0x8000023B);

bool has_indexes(hp_yoehdl_t *t) {
  da_fid_t *f = fid_of(t);
  return f->hdr != nullptr && f->hdr->nidx > 0;
}

bool same_cols(const uint8_t *a, const uint8_t *b, int32_t off, int32_t len) {
  return len <= 0 || std::memcmp(a + off, b + off, static_cast<size_t>(len)) == 0;
}

// Whether any key column of the index differs between the two rows (an index whose description cannot be
// read counts as changed: the index layer decides then).
bool key_changed(hp_yoehdl_t *t, const hp_ixhdl_t *h, const uint8_t *a, const uint8_t *b) {
  da_icbpub_t *d = nullptr;
  if (DAQUERYICB(fid_of(t), h->name, h->namelen, &d) != 0 || d == nullptr || d->cols == nullptr) return true;
  for (int32_t i = 0; i < d->ncols; ++i) {
    const da_namestr_t *c = d->cols[i];
    if (c == nullptr || !same_cols(a, b, c->npos, c->nlng)) return true;
  }
  return false;
}

// The sort-order columns of the table: the first difference between the rows marks the open as having
// changed its stored order.
void note_sort(hp_yoehdl_t *t, const uint8_t *oldrow, const uint8_t *newrow) {
  da_fid_t *f = fid_of(t);
  if ((t->state & HP_OS_CHANGED) || f->sortinfo == nullptr) return;
  int32_t n = 0;
  std::memcpy(&n, f->sortinfo + 12, 4);
  if (n < 1 || n > 22) return;
  for (int32_t i = 0; i < n; ++i) {
    int32_t c = 0;
    std::memcpy(&c, f->sortinfo + 16 + 4 * i, 4);
    c = c < 0 ? -c : c;
    if (c < 1 || c > f->ncols) continue;
    const da_namestr_t &v = f->vars[c - 1];
    if (!same_cols(oldrow, newrow, v.npos, v.nlng)) {
      t->state |= HP_OS_CHANGED;
      return;
    }
  }
}

bool has_sort(hp_yoehdl_t *t) {
  da_fid_t *f = fid_of(t);
  if (f->sortinfo == nullptr) return false;
  int32_t n = 0;
  std::memcpy(&n, f->sortinfo + 12, 4);
  return n > 0;
}

void undo_failed(hp_yoehdl_t *t, const hp_ixhdl_t *h, int64_t row, hs_rc_t rc) {
  hslog("hpoeupd: IXUPDATE undo failed: Member=%.*s Index=%.*s Obs=%lld Reason=%s\n", static_cast<int>(t->namelen),
        t->name, static_cast<int>(h->namelen), h->name, static_cast<long long>(row), hserrtxt(rc));
}

// Gives the old keys back to the handles marked in `changed`, in list order. A failing undo leaves its index
// with the new key: the open is marked damaged with the undo's status, so later changes are refused.
void undo(hp_yoehdl_t *t, const std::vector<hp_ixhdl_t *> &changed, const uint8_t *oldrow, const uint8_t *newrow,
          int64_t row) {
  for (hp_ixhdl_t *h : changed) {
    const hs_rc_t rc = h->upd->IXUPDATE(h->upd, newrow, oldrow, row);
    if (rc < 0) {
      undo_failed(t, h, row, rc);
      if (!(t->state & HP_OS_DAMAGED)) {
        t->state |= HP_OS_DAMAGED;
        t->msg_arg = rc;
      }
    }
  }
}

// The index updates of one replacement, in list order. `skip` leaves a handle alone. On a failure the
// handles changed so far are undone and the failure returned; *bits collects the kind bits of the changed
// handles, `changed` lists them.
template <typename Skip>
hs_rc_t update_keys(hp_yoehdl_t *t, const uint8_t *oldrow, const uint8_t *newrow, int64_t row, Skip skip,
                    std::vector<hp_ixhdl_t *> *changed, uint32_t *bits) {
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (h->upd == nullptr || skip(h)) continue;
    h->status = h->upd->IXUPDATE(h->upd, oldrow, newrow, row);
    if (h->status < 0) {
      const hs_rc_t rc = h->status;
      hpixerr(t, h, "UpdateIndexes", "IXUPDATE");
      undo(t, *changed, oldrow, newrow, row);
      return rc;
    }
    h->rows = std::max(h->rows, row);
    if (h->status == 0) {
      h->flags |= HP_IXH_PENDING;
      *bits |= h->ixflags & 0x60;
      changed->push_back(h);
    }
  }
  return 0;
}

// The row write of a replacement: the new image with its change-tracking columns; a failure undoes the
// index changes.
hs_rc_t write_row(hp_yoehdl_t *t, hp_reader_t *r, int64_t row, const uint8_t *oldrow, const uint8_t *newrow,
                  const std::vector<hp_ixhdl_t *> &changed) {
  da_fid_t *f = fid_of(t);
  const size_t L = static_cast<size_t>(f->hdr->rowlen);
  uint8_t *img = hprowimg(r);
  std::memcpy(img, newrow, L);
  if (hphasbkcols(f)) (void)hpaddcols(t, 0, row, img, 1);
  hs_rc_t rc = 0;
  if (!ixfaultchk("DAWRITEV", t->name, t->namelen, &rc)) rc = hprowwrite(t, r, row, 0);
  if (rc != 0) {
    hslog("hpoeupd: Observation update failed: Member=%.*s Obs=%lld\n", static_cast<int>(t->namelen), t->name,
          static_cast<long long>(row));
    std::memcpy(img, oldrow, L);
    undo(t, changed, oldrow, newrow, row);
    return rc;
  }
  return 0;
}

hs_rc_t take_share(da_fid_t *f) {
  if (!f->share_ok) return 0;
  const hs_rc_t rc = DASETSHARE(f, DA_SHRUPDATE);
  if (rc != 0) (void)DASETSHARE(f, DA_SHRCLEAR);
  return rc;
}
void drop_share(da_fid_t *f) {
  if (f->share_ok) (void)DASETSHARE(f, DA_SHRCLEAR);
}

hs_rc_t refused(void *ctx, hp_ixhdl_t *ix, const uint8_t *, int64_t) {
  return hpdupname(static_cast<hp_yoehdl_t *>(ctx), ix);
}

// Row -1: the row appended as the new last row through the unique-probing append.
hs_rc_t append_row(hp_yoehdl_t *t, const uint8_t *newrow, int32_t *count) {
  da_fid_t *f = fid_of(t);
  const size_t L = static_cast<size_t>(f->hdr->rowlen);
  std::vector<uint8_t> copy(newrow, newrow + L);  // hpauniq fills the change-tracking columns in place
  const int64_t at = f->hdr->rows + 1;
  hs_rc_t rc = hpauniq(t, t->reader->iocb, at, 1, copy.data(), refused, t);
  if (rc != 0) return rc;
  if (has_sort(t)) t->state |= HP_OS_CHANGED;
  if (t->lmt.plm != nullptr) {
    if ((rc = t->lmt.unlockset(t)) != 0) return rc;
    if ((rc = t->lmt.lock(t, at)) != 0) return rc;
    t->lmt.lastadded = at;
  }
  return hpflixs(t, 0x60, count);
}

// "osuser(user) connection ID n" of the connection whose lock the last query met (the skip fields of the
// lock member table), in memory the status reply frees; null without memory.
char *holdertext(hp_yoehdl_t *t) {
  auto word = [](const char *p) {
    int n = 8;
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
    return std::string(p, static_cast<size_t>(n));
  };
  const std::string line = word(t->lmt.skiposuser) + "(" + word(t->lmt.skipuser) + ") connection ID " +
                           std::to_string(static_cast<int32_t>(t->lmt.skipconn));
  auto *text = static_cast<char *>(hsmemget(line.size() + 1));
  if (text != nullptr) std::memcpy(text, line.c_str(), line.size() + 1);
  return text;
}

}  // namespace

uint8_t *hprowimg(hp_reader_t *r) { return static_cast<uint8_t *>(r->vec->buf); }

hs_rc_t hprowread(hp_yoehdl_t *t, hp_reader_t *r, int64_t row) {
  da_fid_t *f = fid_of(t);
  if (row < 1 || row > f->hdr->rows) return HP_RC_ROWRANGE;
  da_iovec_t *el = r->vec;
  el->pos = row;
  el->count = 1;
  hs_rc_t rc = DAREADV(r->iocb, 1);
  if (rc == 0 && el->count < 1) rc = kRowGone;
  // A reader that passes over deleted rows answers the next live one: the row asked for is gone.
  if (rc == 0 && el->rownums != nullptr && el->rownums[0] != row) rc = kRowGone;
  return rc;
}

hs_rc_t hprowwrite(hp_yoehdl_t *, hp_reader_t *r, int64_t row, uint32_t extra) {
  da_iocb_t *cb = r->iocb;
  // An exclusive open's cursor would append the image as a new last row and leave row `row` as it was.
  if (cb->mode != 2) return DA_RC_UNSUPP;
  da_iovec_t *el = r->vec;
  el->pos = row;
  el->count = 1;
  const uint32_t saved = cb->flags;
  cb->flags |= extra;
  const hs_rc_t rc = DAWRITEV(cb, 1);
  cb->flags = saved;
  return rc;
}

hs_rc_t hpchgready(hp_yoehdl_t *t) {
  if (t->reader == nullptr) {
    auto *r = static_cast<hp_reader_t *>(hsmemcal(1, sizeof(hp_reader_t)));
    if (r == nullptr) return HP_RC_IXNOMEM;
    // Row-number vectors: a read that meets a deleted row is told apart from the row asked for.
    if (hs_rc_t rc = hprdopen(t, 1, 1, r); rc != 0) {
      hsmemfre(r);
      return rc;
    }
    t->reader = r;
  }
  if (t->indexes == nullptr && has_indexes(t)) return hpopixs(t);
  return 0;
}

hs_rc_t UpdateIndexes(hp_yoehdl_t *t, int64_t row, const uint8_t *newrow, int32_t *count) {
  *count = 0;
  if (t->state & HP_OS_DAMAGED) return HP_RC_HDLDAMAGED;
  hs_rc_t rc = hpchgready(t);
  if (rc != 0) return rc;
  da_fid_t *f = fid_of(t);
  if ((rc = take_share(f)) != 0) return rc;
  struct Drop {
    da_fid_t *f;
    ~Drop() { drop_share(f); }
  } drop{f};
  if (row == -1) return append_row(t, newrow, count);
  if (t->lmt.plm != nullptr && t->lmt.query(t, row) == 0) return HP_RC_ROWUNLOCKED;
  hp_reader_t *r = t->reader;
  if ((rc = hprowread(t, r, row)) != 0) return rc;
  // The old image stays untouched in a copy until the new row is written.
  const size_t L = static_cast<size_t>(f->hdr->rowlen);
  std::vector<uint8_t> oldrow(hprowimg(r), hprowimg(r) + L);
  note_sort(t, oldrow.data(), newrow);
  bool any = false;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr && !any; h = h->next) any = key_changed(t, h, oldrow.data(), newrow);
  std::vector<hp_ixhdl_t *> changed;
  uint32_t bits = 0;
  if (any) {
    // Unique keys first, before any index changes: a key the index holds for another row refuses the row.
    for (hp_ixhdl_t *h = t->indexes; h != nullptr && (h->ixflags & HP_IXD_UNIQUE); h = h->next) {
      if (h->upd == nullptr) continue;
      int64_t holder = 0;
      h->status = h->upd->dupcheck(h->upd, newrow, row, &holder);
      if (h->status == HP_RC_DUPKEY && holder == row) h->status = 0;
      if (h->status < 0) {
        if (h->status == HP_RC_DUPKEY) (void)hpdupname(t, h);
        return h->status;
      }
    }
    if ((rc = update_keys(t, oldrow.data(), newrow, row, [](hp_ixhdl_t *) { return false; }, &changed, &bits)) != 0)
      return rc;
  }
  if ((rc = write_row(t, r, row, oldrow.data(), newrow, changed)) != 0) return rc;
  if (bits != 0) return hpflixs(t, bits, count);
  return 0;
}

hs_rc_t ReplaceRow(hp_yoehdl_t *t, hp_reader_t *cursor, int64_t row, const uint8_t *newrow, bool loader) {
  if (cursor->vec == nullptr || cursor->iocb == nullptr || cursor->iocb->rowsperbuf != 1)
    hslog("Assertion failed: %s/%d\n", "hp/src/hpupdate", __LINE__);
  hs_rc_t rc = hprowread(t, cursor, row);
  if (rc != 0) return rc;
  da_fid_t *f = fid_of(t);
  const size_t L = static_cast<size_t>(f->hdr->rowlen);
  std::vector<uint8_t> oldrow(hprowimg(cursor), hprowimg(cursor) + L);
  for (hp_ixhdl_t *h = t->indexes; h != nullptr && (h->ixflags & HP_IXD_UNIQUE); h = h->next)
    if (key_changed(t, h, oldrow.data(), newrow)) {
      h->status = HP_RC_DUPKEY;
      (void)hpdupname(t, h);
      return HP_RC_DUPKEY;
    }
  note_sort(t, oldrow.data(), newrow);
  bool any = false;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr && !any; h = h->next) any = key_changed(t, h, oldrow.data(), newrow);
  std::vector<hp_ixhdl_t *> changed;
  uint32_t bits = 0;
  if (any) {
    // Through the parallel loader, an index whose loaded rows end before this row does not hold its key yet:
    // it is neither updated nor, after a failure, undone.
    auto skip = [loader, row](hp_ixhdl_t *h) { return loader && h->rows < row; };
    if ((rc = update_keys(t, oldrow.data(), newrow, row, skip, &changed, &bits)) != 0) return rc;
  }
  return write_row(t, cursor, row, oldrow.data(), newrow, changed);
}

void hpoeupd(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoeupd", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  const int64_t row = body.i64();
  const int32_t len = body.i32();
  if (body.bad || len < 0) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // An open whose indexes are in doubt (or that a failed reopen left without its table) changes nothing more.
  if (t->state & HP_OS_DAMAGED) {
    call->status = HP_RC_HDLDAMAGED;
    call->status2 = t->msg_arg;
    return;
  }
  da_fid_t *f = fid_of(t);
  if (len != static_cast<int32_t>(f->hdr->rowlen)) {
    call->status = HP_RC_ROWLEN;
    return;
  }
  const char *src = body.bytes(len);
  const int32_t wantnames = body.i32();
  if (body.bad || src == nullptr) {
    call->status = HP_RC_NOBODY;
    return;
  }
  std::vector<uint8_t> newrow(src, src + len);
  if (t->trnwr != nullptr) {
    int32_t done = 0;
    const hs_rc_t rc = hptrnwr(t->trnwr, newrow.data(), 1, &done);
    if (rc < 0) {
      t->last_status = rc;
      call->status = rc;
      return;
    }
  }
  int32_t count = 0;
  const hs_rc_t rc = UpdateIndexes(t, row, newrow.data(), &count);
  if (rc == HP_RC_ROWUNLOCKED && lmtheld(t, row)) {
    // Another connection holds the row: the refusal of a locked row (sent as 1513) names the holder.
    call->status = HP_RC_DUPKEY;
    call->text = holdertext(t);
    return;
  }
  if (rc < 0) {
    call->status = rc;
    call->status2 = rc == HP_RC_HDLDAMAGED ? t->msg_arg : 0;
    if (rc == HP_RC_DUPKEY) {
      int32_t n = std::clamp<int32_t>(t->lastixlen, 0, 32);
      while (n > 0 && t->lastix[n - 1] == ' ') --n;
      auto *text = static_cast<char *>(hsmemget(static_cast<size_t>(n) + 1));
      if (text != nullptr) {
        std::memcpy(text, t->lastix, static_cast<size_t>(n));
        text[n] = '\0';
        call->text = text;
      }
    }
    return;
  }
  // The names of the indexes whose flush answered 1286, 32 blank-padded bytes each, in list order.
  std::vector<char> names;
  if (wantnames != 0 && count > 0)
    for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
      if (h->status != 1286) continue;
      const size_t at = names.size();
      names.resize(at + 32, ' ');
      std::memcpy(names.data() + at, h->name, static_cast<size_t>(std::clamp<int32_t>(h->namelen, 0, 32)));
    }
  const auto n = static_cast<int32_t>(names.size());
  if (hs_rc_t s = hpsndneed(call->gcb, 24 + n); s != 0) {
    call->status = s;
    return;
  }
  char *b = call->gcb->sndbuf;
  hprplyhdr(b, 33, 24 + n, rc);
  hpput32(b + 20, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(b + 24, names.data(), static_cast<size_t>(n));
  hpsnsend(call->gcb, b, 24 + n);
}
