// The concurrent-access storage of organisation 1: tables that several processes open and change at once.
// Every access runs under the process lock of the table and the byte-range lock of its metadata file, and
// picks up what other processes changed (row count, deleted rows, data file size) when the lock reports a
// change. Rows are kept in the stored-row form of dacrpio (an obfuscation, not encryption).
#pragma once

#include <cstdint>

#include "dacrpio.h"
#include "daiocb.h"
#include "hsrc.h"

struct da_fcb_t;
struct da_fid_t;

// The metadata file's lock commands.
constexpr int DA_ACL_EXCL = 6, DA_ACL_SHARED = 7, DA_ACL_UNLOCK = 8;

// Takes the process lock and the file lock (DA_ACL_EXCL or DA_ACL_SHARED) and refreshes the table from its
// files when another process changed them; on failure nothing is held. The calling thread's exit releases
// both when the thread ends holding them.
hs_rc_t daacllock(da_fcb_t *fcb, int cmd);
// Releases the file lock (an exclusive holder's release marks the file changed for the other processes)
// and the process lock.
void daaclunlock(da_fcb_t *fcb);

// The IOCB-open operation of organisation 1 and the table operations that the table open installs beside
// it: DADELOBS, the flush, the delete-bitmap reader.
hs_rc_t daaclopen(da_fid_t *fid, uint32_t flags, da_iocb_t **out);
hs_rc_t daacldelobs(da_fid_t *fid, int64_t row);
hs_rc_t daaclflush(da_fid_t *fid);
// The flush with flags that name records to write whatever their state: 0x1 the data set header, 0x2 the
// column layout, 0x4 the index records, 0x8 the owner record. The form without flags is the table's flush
// operation.
hs_rc_t daaclflush(da_fid_t *fid, uint32_t flags);
hs_rc_t daacldelbm(da_fid_t *fid, da_delbm_t **out);
// Loads the delete map of a table at open, under the metadata file's block lock the open holds.
hs_rc_t daacldmload(da_fcb_t *fcb);
