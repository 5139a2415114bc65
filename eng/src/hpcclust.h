// Cluster requests: dynamic clusters (create, add a member, undo, delete), grid clusters (create, undo,
// delete) and the replacement of one cluster member by another, each one request on the library's request
// connection whose outcome is reported as a message line.
#pragma once

#include <cstdint>

#include "hpcdedir.h"
#include "hpdeopt.h"
#include "hsrc.h"

// Operation bits of slot 123.
constexpr int32_t HPDE_CL_CREATE = 1, HPDE_CL_ADD = 2, HPDE_CL_UNDO = 4, HPDE_CL_DELETE = 8;
// Bit that slot 127 requires.
constexpr int32_t HPDE_CL_REPLACE = 0x10;

// Slot 123: the dynamic cluster operation named by the first of the bits create, add, delete, undo that is
// set. `options` (create only; may be null) gives the maximum slots and option bits and is freed. 0 after
// the success message, HPDE_RC_FAILED after a message (or, with no bit set, without one), HPDE_RC_NOMEM.
hs_rc_t hpcclust(hpde_librec_t *rec, const char *cluster32, const char *member32, int32_t ops,
                 hpde_dsopt_t *options);
// Slot 126: grid cluster create (bit 1: creation mode 1, bit 2: mode 2) with the list text of `listlen`
// bytes, delete (8) or undo (4). The option record is freed when given.
hs_rc_t hpcclgrd(hpde_librec_t *rec, const char *cluster32, const char *member32, const char *list,
                 int32_t listlen, int32_t ops, hpde_dsopt_t *options, void *unused);
// Slot 127: replaces member `oldname` of the cluster by `newname` (names up to their first blank, at most
// 32 characters); `bits` must hold 0x10.
hs_rc_t hpcrepcl(hpde_librec_t *rec, const char *cluster32, const char *oldname, const char *newname,
                 int32_t bits);
