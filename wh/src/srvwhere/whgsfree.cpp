// whgsfree: the release of a group-by state with everything it holds.
#include "whgsfree.h"

#include "daio.h"
#include "dariom.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "whgs.h"
#include "whnode.h"
#include "xmkpool.h"

// Releases each thread's slot first, then the shared pools, arrays, HAVING tree, comparator and
// meta list, and the state itself last, since every step reads through it. The lock is deleted
// without being taken, so no thread may still be in whgsgetr.
hs_rc_t whgsfree(whgs_t *gs) {
  if (gs == nullptr) return 0;
  for (int32_t i = 0; i < gs->nthreads; ++i) {
    whgs_slot_t &s = gs->slots[i];
    hsmemfre(s.aggscratch);
    hsmemfre(s.outbuf);
    hsmemfre(s.gcache);
    hsmemfre(s.rowops);
    // Closing the temporary file removes it.
    if (s.spill != nullptr && s.spill->ops.close != nullptr) (void)s.spill->ops.close(s.spill);
    // The request was passed to hstmpfile when the spill file was made, so it outlives the close.
    delete s.spillreq;
    for (whgs_bin_t *b = s.firstbin; b != nullptr;) {
      whgs_bin_t *n = b->next;
      hsmemfre(b);
      b = n;
    }
    s = whgs_slot_t{};
  }
  xmkpooldel(gs->pool);  // the slots' blocks with it
  if (gs->lock != nullptr) (void)hslockdel(&gs->lock);
  hsmemfre(gs->keyd);
  hsmemfre(gs->items);
  hsmemfre(gs->derived);
  hsmemfre(gs->curgrp);
  hsmemfre(gs->outscratch);
  hsmemfre(gs->notes);
  // A borrowed tree is left alone; otherwise gs->table, when set, must still be alive here because
  // its fnstate is passed along.
  if (gs->having != nullptr && !(gs->flags & WHGS_F_BORROWED))
    (void)whfree(&gs->having, nullptr, gs->table != nullptr ? &gs->table->fnstate : nullptr);
  hsmemfre(gs->dist);
  xmkpooldel(gs->distpool);
  if ((gs->flags & WHGS_F_CMP) && gs->outcmp.destroy != nullptr) (void)gs->outcmp.destroy(&gs->outcmp);
  for (whgs_meta_t *m = gs->metalist; m != nullptr;) {
    whgs_meta_t *n = m->next;
    hsmemfre(m->bufs[0]);
    hsmemfre(m->bufs[1]);
    hsmemfre(m->data);
    hsmemfre(m);
    m = n;
  }
  hsmemfre(gs);
  return 0;
}
