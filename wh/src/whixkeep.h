// Index read handles a table object keeps for the WHERE plans made on it. A plan's index leaves borrow a
// kept handle instead of opening the index anew, and give it back when the plan goes, so that a client that
// sets, drops and sets clauses on one open table does not open and close the index files (and the worker
// handles beside them) for every clause. A kept handle serves only while the index is as it was when the
// handle opened (daidxstamp: no write through this process since); indexes of tables whose index files other
// processes write are opened for every plan. The handles stay open until the table object closes (darclos)
// or an index of the table object is dropped or renamed through it.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct da_idxname_t;
struct hs_nlsenc_t;
struct ix_file_t;
struct wh_ixkeep_t;

// Makes the table object keep the index handles its plans open (once; later calls do nothing). 0 or
// 0x80000608 without memory.
hs_rc_t whixkeepon(da_fid_t *table);

// A handle of index `name` opened with ixopen `mode`, at least `workers` workers and translation context
// `enc` for one plan: a kept handle that no other plan holds (*kept true), else ixopen's own (*kept false:
// the caller owns it). A kept handle with too few workers, or opened before the index last changed, is
// opened again. The ixopen status (negative: no handle).
hs_rc_t whixkeeptake(da_fid_t *table, const da_idxname_t *name, uint32_t mode, int32_t workers, hs_nlsenc_t *enc,
                     ix_file_t **out, bool *kept);

// A plan is done with kept handle f: it stays open for the next plan of its table object.
void whixkeepgive(ix_file_t *f);

// Closes the kept handles of index `name` that no plan holds (null: of every index), before the index is
// dropped or renamed.
void whixkeepidle(da_fid_t *table, const char *name, int32_t namelen);

// Closes every kept handle and frees the keeper (table close; a handle a plan still holds is closed all the
// same, as the table's close closes every component handle).
void whixkeepfree(da_fid_t *table);

// The number of handles the table object keeps (the tests').
int32_t whixkeepcount(const da_fid_t *table);
