// The WHERE clause of an open member (slot 66). Dropping it sends YOEWSE with an empty clause, no
// index names and no options; a clause record of the host has no packer in this module, so it is refused
// before anything is sent.
#include "hpxoewse.h"

#include "hpdereq.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxsock.h"
#include "hpxvec.h"
#include "hpxxchg.h"

hs_rc_t hpcoewse(hpxmrec_t *rec, void *clause) {
  hpxmem_t *m = rec->mem;
  if (clause != nullptr) {
    hpxnotsup();
    return HPX_RC_FAILED;
  }
  if (m->lib->sock == nullptr || m->lib->sock->broken != 0) return hpxxgone();
  hpxxchg_t x;
  hpxxinit(&x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(&x, 16, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  p = hpdeput32(p, 0);  // no clause
  p = hpdeput32(p, 0);  // no index names
  hpdeput32(p, 0);      // options: the data connection stays
  if ((rc = hpxxdo(&x, HPX_M_WHERE)) != 0) return rc;
  m->where = nullptr;
  m->hostwhere = 0;
  m->wherenone = 0;
  return 0;
}
