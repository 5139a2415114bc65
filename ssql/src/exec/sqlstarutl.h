// Utilities of the star join: lookups, result rows, reporting, and the rewrite of chained comparisons
// shared with the statement normalisation.
#pragma once

#include "sqlctx.h"

struct sql_node_t;

// Rewrites a comparison node with more than two children in place: a op1 b, c2 ... ck (each chained node
// holding its own right operand as child 0) becomes the AND node (a op1 b) AND (b op2 c) ... with each
// middle operand deep-copied into the comparison after it. A node of two children or fewer stays.
void sqlbinop(sql_stmtctx_t *ctx, sql_node_t *node);

struct stj_state_t;
struct wh_node_t;

// Prints "STARJOIN: Error generated in <module> at line <line>" and, under trace, the status message;
// returns the status unchanged.
hs_rc_t stj_error(sql_stmtctx_t *ctx, hs_rc_t rc, const char *module, int32_t line);
// The message sink of the star join's worker threads (owner: the state): forwards a line to the statement
// thread's sink under the state lock.
void stj_msgsink(void *owner, int code, const char *text, int32_t length);
// Builds one result row from the current fact row and the dimensions' current rows into the output
// buffer, handing a full buffer over first. 0, or the queue's status (1025 an orderly stop).
hs_rc_t stj_emit(stj_state_t *st);
// Completes the current fact row with the rows of the dimension at `depth` and the depths after it,
// emitting each complete row. 0 also when nothing matched.
hs_rc_t stj_lookup(stj_state_t *st, int32_t depth);
// Fills the lookup map from `start` to the last depth: each depth's dimension and the fact row's entry of
// its join key. 0, or 0x80040070 for a key the fact row does not carry.
hs_rc_t stj_lmap(stj_state_t *st, int32_t start);
// Closes every dimension (mode 1), then the fact member and its get plan.
void stj_closeall(stj_state_t *st);
// The trace line of the lookup order.
void stj_traceorder(const stj_state_t *st);
// Prints the key range of the next fact probe to standard output: "PROBE: MINKEY=(" the low key's columns
// ") MAXKEY=(" the high key's ")", numbers turned back from their key form, texts as they stand.
void stj_traceprobe(const stj_state_t *st);
// 1 when the record passes the WHERE tree (none: every record does), 0 when not, negative a failure.
int32_t stj_whtrue(wh_node_t *tree, const void *rec);
