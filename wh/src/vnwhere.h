// The local bridge's WHERE binding: column references bound to an open table's columns, the column flags of
// character columns a WHERE reads, child lists packed after pruning, and the full release of a plan.
#pragma once

#include "whnode.h"

// Binds the WH_NAME nodes of the subtree to the plan's table: by name (case-insensitive, equal length; the
// column number is stored) or by the stored column number. Sets each name's column offset, length and vtype
// from the column (-length numeric, length character). 0x80000602 without a column list; 0x80000609 for an
// unknown column or a stored vtype of the other type; 0x80000603 for a missing child or a tree deeper than
// WH_MAXDEPTH.
hs_rc_t vnwhbind(wh_plan_t *plan, wh_node_t *node, int byname);
// Sets the column flag 1 on every character column the subtree names. 0 or the first failure.
hs_rc_t vnwhcols(wh_plan_t *plan, wh_node_t *node);
// Squeezes the empty child slots out of an operator node's child list and frees the continuation nodes no
// longer needed. 0x80000603 and nothing changed for a damaged list (a count below 0 or past the slots of its
// chain, a chain that loops); the binder and vnwhcols refuse such a list the same way.
hs_rc_t vnwhpack(wh_node_t *node, wh_fnstate_t *fs);
// Releases a plan entirely: planner caches, both trees, the text, the transcoder, the second evaluator, the
// plan record.
hs_rc_t vnwhfree(wh_plan_t *plan);
