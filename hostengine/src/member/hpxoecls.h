// Slot 27, the member close: a distributed output member finished on the grid, deferred indexes waited
// for, buffered rows forced, the handle's buffers freed, the close request with the sort word, keys,
// attribute and label, and the server's close statistics (compression gain, duplicate keys).
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmem_t;
struct hpxmrec_t;
struct mesgriddist_t;
struct mesgridnode_t;

constexpr int32_t HPX_M_IDXSTATUS = 19;

// Slot 27: closes the member of the host member record (close mode: its bit value 1 travels as the close
// flag). The handle is released whatever the server answers and the record no longer holds it. 0; 4 after
// duplicate keys were reported; 0x80000803; 0x80000805 (reason reported); 0x80403809; 0x8041f831.
hs_rc_t hpxoecls(hpxmrec_t *rec, int32_t mode);

// The location text of a grid member for the grid cluster create, into `out` (at most `cap` bytes with its
// zero byte): "dbq=<q>domain<q> host=<q>host<q> serv='port' user='anonymous'", each text value quoted with the
// quote character it lacks, so that a quote in a path or host name cannot end its value. The length without
// the zero byte; -1 when a value holds both quote characters or the text does not fit.
int32_t hpxgridloc(char *out, int32_t cap, const mesgridnode_t *node);
// Registers each member of a distributed output member's grid distribution as a member of the grid
// cluster named by the member (the host member record `rec` holds the handle `m`). A member that cannot be
// registered is logged with its iteration and location and does not stop the others.
void hpxoeclsgrid(hpxmrec_t *rec, const hpxmem_t *m, const mesgriddist_t *dist);
