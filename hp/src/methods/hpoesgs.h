// Three short methods on an open table: the notes of a group-by computed inside the WHERE threads (YOESGS),
// the release of a row lock (YOEULK) and the recording of the table's sort information (YOESORT).
#pragma once

#include "hpgcb.h"

// Method 81: ends row delivery and answers the group-by notes (overflow warnings, the metascan note) as a
// counted text; length 0 when the table has no group-by state.
void hpoesgs(hp_methcall_t *call);
// Method 82: releases the row lock of an observation (or the whole lock set after a read that skipped locked
// rows) of a table opened with record-level locking; status 0 without a lock member table.
void hpoeulk(hp_methcall_t *call);
// Method 88: records (n >= 1), clears (n = 0) or leaves (n < 0) the table's sort information, in the form
// the close records it; the reply carries the table layer's result.
void hpoesort(hp_methcall_t *call);
