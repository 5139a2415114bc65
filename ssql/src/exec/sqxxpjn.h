// Group-by over a parallel join: the executor method of a grouped query on a two-table join run by the
// parallel join, whose workers feed a group-by in their own threads (or only count pairs), the copy of a
// query expression onto the join's pair rows, and the finish routine that merges the workers' groups.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct sql_node_t;
struct pllj_state_t;

// The executor method of plan code 165 (actions 1 init, 2 open, 3 getrec, 4 close, 5 term).
hs_rc_t sqxxpjn(int32_t action, sql_node_t *node, hs_rc_t last);
// Copies an expression of the query onto the join's pair rows: every column becomes a NAME leaf holding its
// place in the pair. 0, or 0x8001000F for a column the join does not deliver.
hs_rc_t plljcopyexpr(pllj_state_t *st, const sql_node_t *expr, sql_node_t **out);
// The finish routine of the join's driver after every worker has ended: the merged groups (or the count of
// pairs) go to the group-by's output queue, which is then closed.
void PllGrpFinish(pllj_state_t *st);
// The row routine of the group-by's merge (arg: the parallel join state): `count` group rows into the output
// queue's buffers. 0 or the queue's status.
hs_rc_t PllGrpPutRows(const void *rows, int32_t count, const int32_t layout[2], void *arg);
