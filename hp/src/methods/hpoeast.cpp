// The append request (see hpoeast.h).
#include "hpoeast.h"

#include "dafidops.h"
#include "dariom.h"
#include "hpaddexit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hpoepla.h"
#include "hppsort.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hssock.h"
#include "hsthread.h"

namespace {
da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }
}  // namespace

void *(*hpastbody(hp_yoehdl_t *t))(void *) {
  const da_fid_t *f = fidof(t);
  // The record-level proxy and dynamic sharing keep every index in step during the append, block by block.
  if (hpgcblist.mode == HP_MODE_RLS) return AddExit;
  if (hpdynshare(t)) return AddExit;
  // The key sort after the append and the parallel loader build the keys of hybrid indexes and of B-trees
  // over the whole table only; a segmented B-tree would miss the appended rows. An index of another kind is
  // kept in step during the append: by every body when it is not unique, by the loader never.
  bool allbulk = true, plainbulk = true;
  for (const hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (hpsortable(h->ixflags)) continue;
    allbulk = false;
    if (!(h->ixflags & HP_IXD_UNIQUE)) plainbulk = false;
  }
  if (!plainbulk) return AddExit;
  if (t->append_mode == 2 && t->ixunique > 0) return AddExitSort;
  if ((t->openflags & HP_OE_NOBITMAPIX) != 0 || t->append_mode == 1 || (t->ixunique > 0 && (f->flags & 0x2) == 0) ||
      !allbulk)
    return t->indexes != nullptr && t->ixbitmap > t->ixunique ? AddExitSort : AddExit;
  return SetupPllib;
}

void hpoeast(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoeast", 76);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  if (t->state & HP_OS_DAMAGED) {
    call->status = HP_RC_ASTDAMAGED;
    call->status2 = t->msg_arg;
    return;
  }
  // Output, update and utility opens take appends; only an input open is refused. A new table takes its
  // rows in the open that created it.
  if (t->open_mode == 0) {
    call->status = HP_RC_ASTMODE;
    return;
  }
  (void)hpstopdp(t, 0);
  if (t->datasock < 0) {
    call->status = HP_RC_ASTNOPATH;
    return;
  }
  if (t->indexes == nullptr && fidof(t)->hdr->nidx > 0) {
    if (const hs_rc_t rc = hpopixs(t); rc != 0) {
      call->status = rc;
      return;
    }
  }
  if (t->xferrows <= 0) hpsetblk(t);
  void *(*body_fn)(void *) = hpastbody(t);
  t->dlv_entry = body_fn;
  t->dlv_stop.store(0);
  if (hsthrcreate(nullptr, nullptr, body_fn, t, 0, &t->dlv_thread) != 0) {
    t->dlv_thread = nullptr;
    hssockclose(t->datasock);
    t->datasock = -1;
    call->status = HP_RC_ASTTHREAD;
    return;
  }
  if (hs_rc_t rc = hpsndneed(call->gcb, 20); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = call->gcb->sndbuf;
  hprplyhdr(b, 35, 20, 0);
  hpsnsend(call->gcb, b, 20);
}
