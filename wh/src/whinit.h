// The WHERE planner: a request's stored WHERE becomes a plan for one open table — rebuilt, bound, decided at
// once when it can be, split into the INDEX tree and the residual tree, pruned of what this layer cannot
// evaluate, given its strategy, its opened indexes and key work areas, and for EVAL1 its segment list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "whnode.h"
#include "whstrat.h"

// A stored WHERE: its bytes and their number.
struct wh_stored_t {
  const void *bytes;
  size_t len;
};

// Request bits of whinit.
constexpr uint32_t WH_REQ_NOINDEX = 0x1, WH_REQ_TEXT = 0x10;
// Set by the server's planner: the finished plan passes the Hadoop pushdown gate (whsrvgate) before whinit
// reports it.
constexpr uint32_t WH_REQ_SERVER = 0x40000000;

// Plans the WHERE for table (arguments in order: the WHERE's encoding object, or null for the table's
// encoding; the caller's stored WHERE or null; the open table; the request word; the caller's WHERE thread
// count, which may be lowered; the result word; a trace stream or null; the excluded indexes; the unpacking
// context: the connection block (HPDGCB) whose session's special names replace "@VORNUSR", "@VORNGRP" and
// "@VORNSPEC" constants of both stored WHEREs, or null; the caller's key-probe descriptor or null; the plan pointer, holding the caller's
// previous plan on entry, which is released). Returns 0 with the plan at *planp and its flags in *result, 1
// when an earlier key-probe decision of the same probe descriptor ends planning (no plan), or an error:
// 0x80000601 bad arguments or no WHERE at all, 0x80000602 / 0x80000609 binding, 0x80000603 an inconsistent
// tree, and those of the stored-tree reader, the index opens and the partition query. On any error and on 1
// *result is 0 and *planp null.
hs_rc_t whinit(hs_nlsenc_t *whenc, const wh_stored_t *where, da_fid_t *table, uint32_t request, int32_t *threads,
               uint32_t *result, FILE *trace, int32_t nexcl, const wh_exclidx_t *excl, void *unpackctx,
               wh_probe_t *probe, wh_plan_t **planp);

// Splits the part of *root that indexes answer (by its usability) into *idx; *root keeps the rest (null when
// nothing is left). 0x80000603 for a usability the split does not know.
hs_rc_t whsplit(wh_node_t **root, wh_node_t **idx);

// Removes from *root what this layer cannot evaluate (unprepared or unpreparable function calls, LIKE with
// an escape character, and every operator above them but an AND); *pruned gets 1 when anything went.
// Column references are bound again by number. Statuses of the binding.
hs_rc_t whprune(wh_plan_t *plan, wh_node_t **root, int *pruned);
