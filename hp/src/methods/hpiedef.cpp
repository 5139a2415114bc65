// Index define (see hpiedef.h). The request is checked whole before anything changes: its column list fits
// in the body, no column twice, no index of that name (whatever the case) or on the same columns in the same
// order, an index kind chosen. A build that fails after the index was created leaves no index: the update
// handle is abandoned and the index dropped.
#include "hpiedef.h"

#include <strings.h>

#include <cstring>

#include "daidx.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpixadd.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hppsort.h"
#include "hpscan.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfile.h"

namespace {

constexpr hs_rc_t kDamaged = hs_rc(0x80000345), kDupCol = hs_rc(0x80000335), kExists = hs_rc(0x80000336),
                  kNoKind = hs_rc(0x80000328);
// Request index flags.
constexpr uint32_t kUnique = 0x1, kHybrid = 0x4, kSegmented = 0x8, kGlobal = 0x10;

// The create flags of the request's index flags.
uint32_t createflags(uint32_t f) {
  uint32_t c = (f & kUnique) ? 0x241u : (f & kHybrid) ? 0x240u : (f & kSegmented) ? 0x50u : 0u;
  if (f & kGlobal) c |= 0x120;
  return c;
}

// An index of the table with that name (without regard to case), or with those columns in that order.
bool exists(hp_yoehdl_t *t, const char *name, int32_t namelen, int32_t n, const int32_t *cols) {
  auto *f = static_cast<da_fid_t *>(t->table);
  for (const da_idxname_t &e : hpixnames(t)) {
    if (e.len == namelen && strncasecmp(e.name, name, static_cast<size_t>(namelen)) == 0) return true;
    da_icbpub_t *d = nullptr;
    if (DAQUERYICB(f, e.name, e.len, &d) == 0 && d != nullptr && d->ncols == n &&
        std::memcmp(d->colnums, cols, sizeof(int32_t) * static_cast<size_t>(n)) == 0)
      return true;
  }
  return false;
}

void linktail(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  hp_ixhdl_t *last = t->indexes;
  while (last != nullptr && last->next != nullptr) last = last->next;
  h->next = nullptr;
  h->prev = last;
  if (last != nullptr) last->next = h;
  else t->indexes = h;
}

}  // namespace

hs_rc_t hpixbuild(hp_yoehdl_t *t, hp_ixhdl_t *h, bool sorted, const char *routine) {
  HPDGCB *gcb = t->gcb;
  auto *f = static_cast<da_fid_t *>(t->table);
  if (sorted) {
    hs_rc_t rc = hppxcre(t, h);
    gcb->ixcancel.store(0);
    if (rc == 0) rc = h->status;
    if (rc != 0) {
      h->status = rc;
      hpixerr(t, h, routine, "hppxcre");
    }
    return rc;
  }
  hp_scan_t *s = nullptr;
  hs_rc_t rc = hpscanopen(t, hpbufrows(t, gcb->seqiobufmin > 0 ? gcb->seqiobufmin : 0x10000), &s);
  if (rc != 0) {
    h->status = rc;
    hpixerr(t, h, routine, "hpgtdsc");
    return rc;
  }
  rc = s->run(s, hpixaddfn(f->hdr->deleted > 0, (h->ixflags & HP_IXD_UNIQUE) != 0), h, nullptr);
  hpscanclose(s);
  if (rc != 0) {
    h->status = rc;
    hpixerr(t, h, routine, "HPSCANDATA");
  }
  return rc;
}

void hpiedef(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  const int64_t len = static_cast<int64_t>(static_cast<uint32_t>(call->hdr->length)) - 12;
  if (len < 1) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_body_t body(gcb->rcvbuf, len);
  const int32_t id = body.i32();
  char name[32];
  body.fixed(name, 32);
  const uint32_t ixflags = static_cast<uint32_t>(body.i32());
  const int32_t n = body.i32();
  const int32_t haslist = body.i32();
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpiedef", 202);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  if (t->state & HP_OS_DAMAGED) {
    call->status = kDamaged;
    return;
  }
  // A column count without its list, or a list beyond the body received, is refused.
  if (body.bad || n < 0 || (n > 0 && haslist == 0) || int64_t{n} * 4 > body.len - body.pos) {
    call->status = HP_RC_NOBODY;
    return;
  }
  int32_t fixed[32];
  int32_t *cols = fixed;
  if (n > 32 && (cols = static_cast<int32_t *>(hsmemget(sizeof(int32_t) * static_cast<size_t>(n)))) == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  if (n > 0) std::memcpy(cols, body.bytes(int64_t{n} * 4), sizeof(int32_t) * static_cast<size_t>(n));
  const auto freecols = [&] {
    if (cols != fixed) hsmemfre(cols);
  };
  const int32_t namelen = hptrim(name, 32);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (cols[i] == cols[j]) {
        freecols();
        call->status = kDupCol;
        return;
      }
  if (exists(t, name, namelen, n, cols)) {
    freecols();
    call->status = kExists;
    return;
  }
  if (!(ixflags & (kSegmented | kGlobal | kHybrid))) {
    freecols();
    call->status = kNoKind;
    return;
  }
  const uint32_t cflags = createflags(ixflags);
  const bool sorted = hpsortable(cflags);
  auto *f = static_cast<da_fid_t *>(t->table);
  da_idxname_t ixname;
  ixname.len = static_cast<uint16_t>(namelen);
  std::memcpy(ixname.name, name, static_cast<size_t>(namelen));
  const int32_t threads = (cflags & IX_CR_HYBRID) && t->wh_threads_open > 0 ? t->wh_threads_open : 1;
  ix_upd_t *upd = nullptr;
  hs_rc_t rc = ixcreat(f, &ixname, cflags, n, cols, nullptr, &gcb->ixcancel, threads, &upd);
  freecols();
  if (rc != 0) {
    call->status = rc;
    return;
  }
  hp_ixhdl_t *h = nullptr;
  if ((rc = hpnewixh(t, name, namelen, &h)) != 0) {
    upd->IXABORT(upd);
    if (DADROPIDX(f, name, namelen, cflags) != 0)
      hslog("Unable to delete failed index: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, namelen, name,
            hserrtxt(rc));
    call->status = rc;
    return;
  }
  h->upd = upd;
  h->flags |= HP_IXH_DEFINING;  // the handle owns the update handle until the index is complete
  if (t->state & HP_OS_ASYNCIX) {
    linktail(t, h);
    h->flags |= HP_IXH_CREATED;
    ++t->ixcreated;
    if (sorted && (h->ixflags & HP_IXD_BITMAP)) ++t->ixbitmap;
  } else {
    rc = hpixbuild(t, h, sorted, "hpiedef");
    if (rc == 0) rc = hpixfinish(t, h, "hpiedef", false);
    if (rc != 0) {
      if (h->upd != nullptr) h->upd->IXABORT(h->upd);
      h->upd = nullptr;
      if (hs_rc_t d = DADROPIDX(f, name, namelen, cflags); d != 0)
        hslog("Unable to delete failed index: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, namelen,
              name, hserrtxt(d));
      hsmemfre(h);
      call->status = rc;
      return;
    }
    // The index is complete in the table; this open does not keep a handle for it.
    hsmemfre(h);
  }
  char r[24];
  hprplyhdr(r, 19, 24, 0);
  hpput32(r + 20, 0);
  hpsnsend(gcb, r, 24);
}
