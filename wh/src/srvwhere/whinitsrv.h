// The server build of the WHERE planner and the small services around its plan: the segment list of an
// EVAL1 plan.
#pragma once

#include <cstdio>

#include "whinit.h"

struct HPDGCB;
struct whgs_t;

// Plans a WHERE for one table or cluster member as whinit does (same arguments in the same order), with the
// stored trees rebuilt by the server reader, which replaces the special names of the session of gcb (may be
// null: none). A finished plan's row tree is scanned for per-thread state here, once, before any worker
// thread can ask for it (whgetrowtree). A plan of a table on a Hadoop file system that still needs row
// evaluation and has no INDEX part is offered to the pushdown gate (whinitj) before whinit reports it: the
// gate may set its work path (EVAL6). Statuses those of whinit.
// `gs` is the group-by state of the table (or null). When its statistics come from an index, the planner is
// offered key probing (EVAL5) on the state's descriptor (whgsprobedesc): the clause is answered by the index
// statistics over its key range only when it is one key range of the statistics' own column on their own
// index and the member has no deleted rows, since otherwise the statistics of the keys an index selects are
// not those of the rows the clause selects; every other clause is planned as without a state. The decision
// is recorded in the state's flags (whgsprobenote).
hs_rc_t whinitsrv(hs_nlsenc_t *whenc, const wh_stored_t *where, da_fid_t *table, uint32_t request, int32_t *threads,
                  uint32_t *result, FILE *trace, int32_t nexcl, const wh_exclidx_t *excl, HPDGCB *gcb,
                  whgs_t *gs, wh_plan_t **planp);

// The pushdown step of the server planner, called by whinit for plans of whinitsrv once their outcome is
// known: a table of a library on a Hadoop file system, an outcome other than WH_SEGNONE and no INDEX tree
// go to the gate (a cluster member only gets its trace line); the candidate line follows when the gate set
// the work path.
void whsrvgate(wh_plan_t *plan, FILE *trace);

// Stores the plan's segment list (made for an EVAL1 plan with WH_SEGLIST; null otherwise) into *seglist.
// 0x80000601 when either argument is missing.
hs_rc_t whgetseglist(const wh_plan_t *plan, ix_rowset_t **seglist);
