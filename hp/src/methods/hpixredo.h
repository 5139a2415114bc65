// An index left behind its table by a writer that died (parts never finished, or a record that covers
// fewer rows than the table holds), built again over the whole table before an append takes it up.
#pragma once

#include "hsrc.h"

struct hp_yoehdl_t;
struct da_idxname_t;

// Whether index `name` of the open table lags behind the table: the table is no cluster, no member shared
// through the record-level layer and no table of dynamic locking (whose other writers' rows the record trails
// while they append), and the index's record covers another row count than the table's or carries the mark
// of an index that needs repair, or `unfinished` says that one of its parts was found never finished.
bool hpixlags(hp_yoehdl_t *t, const da_idxname_t &name, bool unfinished);

// Drops the index and creates it again under its own name and definition with the keys of every row of the
// table, finished with fresh statistics; 0 or the failure, logged. A build that fails leaves no index rather
// than one with keys missing. An open that may not change indexes (other than a create or alter open) marks
// the index instead: its record carries 0x8000033b as its error status, which the planner, index reads and
// appends refuse until the index repair builds it again; the answer is then 0x8000033b.
hs_rc_t hpixredo(hp_yoehdl_t *t, const da_idxname_t &name);
