// A fault hook for tests: a chosen call of a named operation (an index update operation, or a call point of
// a layer above that names itself) answers a chosen status instead of running. Armed from the program's
// environment (VORNIXFAULT, read at the first check, so a test arms a child process it starts) or by
// ixfaultarm; unarmed it costs one atomic load per call point.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_idxname_t;

// Operation names checked by the index update handle's operations: "IXADD", "IXADDRAN", "IXADDSRT",
// "IXUPDATE", "IXDELETE", "IXFLUSH", "IXDUPCHK", "IXFINISH", "IXDYNFLUSH". Layers above may check names of
// their own (the data server's row changes use "DAWRITEV" and "DADELOBS", its
// member deletes and renames "DADELETE" and "DARENAME" with the member's or the new name as the index name,
// its reopen of a table "DAOPEN" with the member's name, the statistics step of a dynamically shared append
// "IXDYNFINISH").
//
// A rule list is rules separated by ';', each OP[@INDEX]:N[,N...][=STATUS]: the N-th calls (counted from
// the arming, per rule) of OP, on the index INDEX only when given (names compare without regard to case),
// answer STATUS (decimal or 0x hexadecimal; default 0x80000520). Example: "IXUPDATE:3;IXUPDATE@C:1=1286".
// Arms the rules of `spec` in place of any armed ones; null or empty disarms. 0, or 0x80000520 for text
// that does not parse (nothing is armed then).
hs_rc_t ixfaultarm(const char *spec);
// Whether the call of `op` on index `name` (null: no index) is to fail now; when it is, *rc is the status.
// Every matching call is counted.
bool ixfaultchk(const char *op, const char *name, int32_t namelen, hs_rc_t *rc);
bool ixfaultchk(const char *op, const da_idxname_t *name, hs_rc_t *rc);
// Calls of `op` counted by the armed rules that name it (the first such rule), -1 when none names it.
int64_t ixfaultcalls(const char *op);
