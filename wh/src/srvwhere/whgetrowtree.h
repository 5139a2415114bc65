// The tree one WHERE worker thread evaluates row by row: the plan's row tree, a private copy of it when it
// holds per-thread state (LIKE patterns, concatenation buffers, function calls), optionally joined with the
// INDEX tree; and its release.
#pragma once

#include <cstdint>

#include "whnode.h"

// Node flags of the row-tree scan and of the trees handed to worker threads.
constexpr int16_t WH_NF_SCANNED = 0x4000;   // the root was scanned for per-thread state
constexpr int16_t WH_NF_THRSTATE = 0x2000;  // the tree below holds per-thread state
constexpr int16_t WH_NF_OWNCOPY = 0x1000;   // a private copy owned by one worker thread
constexpr int16_t WH_NF_WRAPPER = 0x800;    // an AND made by whgetrowtree over the INDEX and the row tree

// Request flags of whgetrowtree.
constexpr uint32_t WH_RT_COPY = 0x2000, WH_RT_INDEX = 0x800;

// Marks the plan's row tree once, at planning and before any worker thread exists: WH_NF_SCANNED on its root,
// with WH_NF_THRSTATE when a node of kind LIKE, NOT LIKE, concatenation or function list lies in it.
void whscanrowtree(wh_plan_t *plan);
// 1 when the tree holds per-thread state (read only; the root's marks answer when present).
int whthrstate(const wh_node_t *root);

// The tree the calling worker thread evaluates: the row tree; with WH_RT_COPY a private copy (WH_NF_OWNCOPY)
// when the tree holds per-thread state; with WH_RT_INDEX the INDEX tree alone when there is no row tree, or
// a wrapper AND (WH_NF_WRAPPER) of the INDEX tree and the row tree. thread is the identity the copy's
// function-instance entries are claimed for (null: the calling thread). The plan is only read, so any
// number of threads may call at once. 0; 0x80000601 without plan or out; the copy's or the wrapper's
// allocation status (the thread then has no tree).
hs_rc_t whgetrowtree(wh_plan_t *plan, wh_node_t **out, uint32_t request, void *thread);
// Releases what whgetrowtree gave: a wrapper is freed (not the trees below it); a private copy is freed with
// its function-instance entries released. *outword (may be null) gets whfree's out word. 0 or whfree's status.
hs_rc_t whtreerel(wh_node_t *tree, uint32_t *outword, da_fid_t *table);
// A private copy of node for one worker thread: evaluation caches and index bindings cleared, texts copied,
// value lists shared (WH_NF_SHARED), each kernel function call bound to a function-instance entry of the
// table claimed for thread (a free one, for PRXMATCH one holding the call's pattern, or one this thread
// holds already) with an atomic claim, so that two threads never take one entry. pattern is the pattern
// literal of a PRXMATCH call (null otherwise). 0; 0x80000608 for a text; 0x80000407 for a call's result
// buffer; on failure *out is null.
hs_rc_t whthrcopy(const wh_node_t *node, wh_node_t **out, da_fid_t *table, void *thread, const wh_node_t *pattern);
