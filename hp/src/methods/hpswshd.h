// The pushed-down delivery: runs the prepared Hadoop job of the table's WHERE clause and delivers the rows
// of its result file.
#pragma once

#include "hsrc.h"

constexpr hs_rc_t HP_RC_PUSHFAIL = hs_rc(0x800003B2);   // a step of the Hadoop job or its result failed
constexpr hs_rc_t HP_RC_PUSHNOMEM = hs_rc(0x80000407);  // no chunk buffer
constexpr int32_t HP_SHD_CHUNK = 0x200000;              // the largest chunk read at once

// Driver thread (handle): the job run through the kernel's Hadoop extension, then the result file read in
// chunks of whole records (an 8-byte row number and the row) and delivered with row numbers; a job that left
// no result ends with the end-of-data word alone. The status goes to last_status.
void *hpswshd(void *handle);
