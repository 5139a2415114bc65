// Index information (see hpieobt.h): the count reply, then per index of the table's index name table its
// name, flags and key column numbers (in the server's byte order).
#include "hpieobt.h"

#include <cstring>

#include "daidx.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hslog.h"

namespace {

// The reply's index flags from the description's flag word and kind, and 0x20 from the top bit of the mark
// word that the table's open check leaves on the index's control block: the index needs attention (a part
// missing, of another revision or in a bad state, or fewer rows than the table), as the repair judges it.
uint32_t replyflags(const da_fid_t *f, const da_idxname_t &e, const da_icbpub_t *d) {
  uint32_t r = 0;
  const da_icb_t *icb = f->fcb != nullptr ? dafndicb(f->fcb, e.name, e.len) : nullptr;
  if (icb != nullptr && (icb->check & DA_ICBK_ATTN) != 0) r |= 0x20;
  if (d->flags & 0x1) r |= 0x1;
  if (d->flags & 0x2) r |= 0x2;
  if (d->flags & 0x208) r |= 0x4;
  if (d->flags & 0x40) r |= 0x8;
  if (d->flags & 0x20) r |= 0x10;
  r |= d->kind == 1 ? 0x40 : 0x80;
  return r;
}

}  // namespace

void hpieobt(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpieobt", 81);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  auto *f = static_cast<da_fid_t *>(t->table);
  const std::vector<da_idxname_t> names = hpixnames(t);
  // The count reply.
  if (hs_rc_t rc = hpsndneed(gcb, 28); rc != 0) {
    call->status = rc;
    return;
  }
  hprplyhdr(gcb->sndbuf, 21, 28, 0);
  hpput32(gcb->sndbuf + 20, 0);
  hpput32(gcb->sndbuf + 24, static_cast<uint32_t>(names.size()));
  hpsnsend(gcb, gcb->sndbuf, 28);
  // One reply per index; a description that cannot be read ends the method after the replies sent.
  for (const da_idxname_t &e : names) {
    da_icbpub_t *d = nullptr;
    hs_rc_t rc = DAQUERYICB(f, e.name, e.len, &d);
    if (rc == 0 && d == nullptr) rc = HP_RC_BADID;
    if (rc != 0) {
      call->status = rc;
      return;
    }
    const int32_t n = d->ncols > 0 ? d->ncols : 0;
    const int32_t total = 64 + 4 * n;
    if ((rc = hpsndneed(gcb, total)) != 0) {
      call->status = rc;
      return;
    }
    char *r = gcb->sndbuf;
    hprplyhdr(r, 22, total, 0);
    std::memset(r + 20, ' ', 32);
    std::memcpy(r + 20, e.name, e.len < 32 ? e.len : 32);
    hpput32(r + 52, replyflags(f, e, d));
    hpput32(r + 56, static_cast<uint32_t>(n));
    hpput32(r + 60, static_cast<uint32_t>(4 * n));
    if (n > 0 && d->colnums != nullptr) std::memcpy(r + 64, d->colnums, 4 * static_cast<size_t>(n));
    hpsnsend(gcb, r, total);
  }
  call->status = 0;
}
