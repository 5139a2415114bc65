// Small services of the B-tree and index layer: the index layer's assertion line, the do-nothing operation
// and the header rewrite.
#include "btutil2.h"

#include "btmpool.h"
#include "btree.h"
#include "hslog.h"

int ixassert(const char *file, int line) {
  hslog("Assertion failed in file %s, line %d\n", file, line);
  return 0;
}

hs_rc_t ixnoop() { return 0; }

hs_rc_t btwrhdr(bt_state_t *st) {
  if (st == nullptr || st->hdr == nullptr || st->pool == nullptr) return HSTRACE(-1);
  bt_hdr_t *h = bthdr(st);
  h->magic = BT_MAGIC;
  h->version = BT_VERSION;
  h->subversion = BT_SUBVERSION;
  h->pgsize = st->pgsize;
  h->freehead = st->freehead;
  h->reserved = st->hdrrsv;
  h->flags = st->flags & BT_FILEFLAGS;
  h->rowsper = static_cast<uint64_t>(st->rowsper);
  h->nkeys = static_cast<uint64_t>(st->nkeys);
  h->vallen = st->vallen;
  if (btmpwrite(st->pool, st->hdr, 0) != 0) return HSTRACE(-1);
  return 0;
}
