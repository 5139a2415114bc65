// The write side of an open member: the load's preparation (slot 55), appends in place (slot 50) and by
// copy (slot 49), the update (slot 62), delete (slot 51) and record unlock (slot 61) of the current row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmrec_t;

constexpr int32_t HPX_M_LOAD = 10, HPX_M_APPEND = 35, HPX_M_DELETE = 34, HPX_M_UNLOCK = 82;

constexpr hs_rc_t HPX_RC_NOCUR = hs_rc(0x8041F80B);  // delete without a current row

// The host's write request (slots 49, 50, 61, 62): +0 the host member record, +16 out: the position answer,
// +32 out: the row number of the row just appended.
struct hpxwreq_t {
  hpxmrec_t *rec;
  uint8_t res8[8];
  uint8_t *pos;
  uint8_t res24[8];
  int64_t row;
};
static_assert(sizeof(void *) != 8 || (offsetof(hpxwreq_t, pos) == 16 && offsetof(hpxwreq_t, row) == 32),
              "write request layout");

// The row cell of the host member record (+32): the row to write, or where the host writes the next one.
char *hpxrowcell(const hpxmrec_t *rec);
void hpxsetcell(hpxmrec_t *rec, const void *p);

// Block buffers rowbuf and rowbuf2 for `rows` rows per block (at least one, a server answering 0 still gets
// every row) of rowlen + 8 bytes each, the old ones freed: 0, HPX_RC_NOMEM, or HPX_RC_FAILED past the limit.
hs_rc_t hpxoebufs(hpxmem_t *m, int64_t rows);

hs_rc_t hpxoeloa(hpxmrec_t *rec);
hs_rc_t hpxoeast(hpxwreq_t *req);
hs_rc_t hpxwrite(hpxwreq_t *req);
hs_rc_t hpxoeupd(hpxwreq_t *req);
hs_rc_t hpxoedel(hpxmrec_t *rec);
hs_rc_t hpxoeulk(hpxwreq_t *req);
