// Row evaluation of WHERE trees: the value and truth of a tree for one row, comparisons under the missing-value
// order and the encoding's collation, IN searches, LIKE, CONTAINS, sounds-like, arithmetic and concatenation.
#pragma once

#include <cstdint>

#include "whnode.h"

// Evaluates node for the row. value (may be null) receives the result shaped as a literal (WH_LITN or
// WH_LITC); *truth gets 0 or 1 on success. A null node is true with the value 1. Statuses: those of nested
// evaluations and function calls; 0x80000603 for an inconsistent tree (a missing operand, operands of
// different types, a column reference without a row, a tree deeper than WH_MAXDEPTH, a concatenation longer
// than its 32768-byte buffer); 0x80000608 no memory; 0x80000420 the kernel's LIKE failed.
hs_rc_t wheval(const wh_ctx_t *ctx, wh_node_t *node, const void *row, wh_node_t *value, int ordered,
               wh_fnstate_t *fs, int *truth);

// The truth of node for each of n rows that lie stride bytes apart from rows, as wheval gives it row by row:
// the 0-based positions of the true rows go to sel (room for n) in ascending order and their count to *nsel.
// A comparison of a double column with a numeric literal is settled in one loop over the rows. When a row's
// evaluation fails, its status comes back and sel holds the true rows before it.
hs_rc_t whevalsel(const wh_ctx_t *ctx, wh_node_t *node, const void *rows, int64_t stride, int32_t n, int ordered,
                  wh_fnstate_t *fs, int32_t *sel, int32_t *nsel);

// Orders two values shaped as literals: 1 less, 2 equal, 4 greater. Numeric when a is a WH_LITN (missing
// values first, by class; an infinity orders as a number), else character (both cut to the shorter when
// truncate is 1).
int whcmpop(const wh_ctx_t *ctx, const wh_node_t *a, const wh_node_t *b, int truncate);

// 1 when the two texts sound alike (first four bytes of their Soundex codes, texts cut to 204 bytes).
int whsoundslike(const char *a, int32_t alen, const char *b, int32_t blen);

// IN searches of an operand value (shaped as a literal) over a value set.
hs_rc_t whinnum(const wh_ctx_t *ctx, const wh_node_t *operand, wh_node_t *set, const void *row, int ordered,
                wh_fnstate_t *fs, int *found);
hs_rc_t whinchar(const wh_ctx_t *ctx, const wh_node_t *operand, wh_node_t *set, const void *row, int ordered,
                 wh_fnstate_t *fs, int *found);
hs_rc_t whintrunc(const wh_ctx_t *ctx, const wh_node_t *operand, wh_node_t *set, const void *row, int ordered,
                  wh_fnstate_t *fs, int *found);

// The value of the power chain of a WH_APOW node from child start on (grouped from the right).
hs_rc_t whevalpow(const wh_ctx_t *ctx, wh_node_t *node, const void *row, int32_t start, int ordered,
                  wh_fnstate_t *fs, double *out);

// Widens a truncated numeric column of width bytes (1 to 8) to a double.
void whgetshort(const void *bytes, int32_t width, double *out);

// 0-based position of the first occurrence of pat in text, or -1 (negative lengths: NUL-terminated). An empty
// or absent pattern is found at 0; an empty or absent text finds nothing else.
int32_t whstrpos(const char *text, int32_t tlen, const char *pat, int32_t plen);

// The function-call evaluation of a WH_FLST node prepared by whprepfn: the value of the call and its truth.
// 0x80000603 for an unprepared call or a kernel call that names no cache slot of the calling thread;
// 0x80000608 no memory; statuses of the argument evaluations.
hs_rc_t whfneval(const wh_ctx_t *ctx, wh_node_t *node, const void *row, wh_node_t *value, int ordered,
                 wh_fnstate_t *fs, int *truth);
