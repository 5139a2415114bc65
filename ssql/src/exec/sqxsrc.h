// The table source operator: reads the rows of one open table into its step's output record, with the
// source's WHERE handed to the table's engine (outer references as constants), answered through an index
// keyed by an outer value, or replayed from a cache of qualifying rows; the "keep" push of the needed
// columns, the INOBS limit, the declared-order check and the keyed positioning of an index join.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "sqlctx.h"
#include "sqxstep.h"
#include "xkeyset.h"

struct xo_member_t;
struct wh_node_t;

// Option bits of the statement's second option word that RESET NOKEEP and NOXSRCOPT set.
constexpr int64_t SQL_OPT2_NOKEEP = 0x200000;
constexpr int64_t SQL_OPT2_NOXSRCOPT = 0x10000;

// Actions of the table source besides the common ones.
constexpr int32_t SQX_ACT_KEYSETUP = 27;  // keyed set-up for an index join
constexpr int32_t SQX_ACT_KEYPOS = 28;    // keyed position at the key in the description's key buffer
constexpr int32_t SQX_ACT_INPRED = 1028;  // attach the WHERE again with the IN predicate of a hash join

// A blank-fill or truncation entry of a keyed set-up: a character value narrower than its index key is
// followed by `width` blanks at `addr`; a numeric value whose key is shorter than 8 bytes is cut (negative
// width).
struct sqx_keyfill_t {
  const void *addr;
  int32_t width;
};

// The keyed-lookup description an index join attaches to its inner table source (step field srclkup):
// the inner member and its index, and per key column its number, the value's address, width and type
// (1 numeric, 2 character). The join fills the key buffer (xkeyfill over the key-value set) before each
// keyed position; the set-up makes the set and the fill entries.
struct sqx_srclkup_t {
  xo_member_t *member;
  void *index;             // xik_key_t of the member's index list
  int32_t nkeys;
  const int32_t *colnums;
  const void *const *values;
  const int32_t *widths;
  const int32_t *types;
  char *keybuf;            // the index's key length
  // Made by the keyed set-up.
  xkeydef_t def;
  xkeycol_t *cols;
  xkeyset_t *keyset;
  sqx_keyfill_t *fills;
  int32_t nfills;
};

// The executor method of a table source node (slot 177).
hs_rc_t sqxsrc(int32_t action, sql_node_t *node, hs_rc_t last);

// Attaches the source's WHERE to its member: the node's WHERE, the correlated WHERE, the condition a join
// left for it and the IN predicate of a hash join, outer references replaced by their current values.
// A constant-false part attaches nothing and leaves the source empty. 0, or -1 (the status reported).
hs_rc_t sqxsrcwhere(sqx_step_t *step);
// The WHERE sqxsrcwhere attaches, built anew (the same parts and outer values) for another member of the
// source's table, whose record `member` lays out (null: the source's member): 0 with *tree (null: every row
// passes; the caller frees it), 1 when no row can pass, -1 when the tree cannot be made (the status reported).
int32_t sqxsrcwhbuild(sqx_step_t *step, xo_member_t *member, wh_node_t **tree);
// Sets a WHERE tree on the source's member (null: none) and keeps it as the member's resolved WHERE.
// 0, or -1 with a negative status as the statement's last return code and its message printed.
hs_rc_t sqxwhset(sqx_step_t *step, wh_node_t *tree);
// A condition without outer references in the engine's WHERE form: columns of the open table `tab` (null:
// none), literals, operators, and the "#nnnnnn#" values of a group result row (a NAME leaf without object:
// offset in colval, length in collen, signed type-length in vtype). Null when something cannot be copied.
wh_node_t *sqxwhcopy(sql_opentab_t *tab, const sql_node_t *cond);

// The WHERE tree of a table's condition over the member's record, as the table source makes it, for a
// reader of the table outside its source step (the star join's); null when the engine cannot take it.
wh_node_t *sqxsrcwhtree(const sqx_step_t *step, sql_opentab_t *tab, xo_member_t *member, const sql_node_t *where);
// Rows the source has read from its table (not from its cache) since init.
int64_t sqxsrcreads(const sqx_step_t *step);
// 1 when the source's cache of qualifying rows is ready, else 0.
int32_t sqxsrccached(const sqx_step_t *step);
// 1 when the source pushed its column list to the engine, else 0.
int32_t sqxsrckept(const sqx_step_t *step);
// 1 when the source answers its correlated WHERE through an index, else 0.
int32_t sqxsrccorrix(const sqx_step_t *step);
// 1 when the source reads a view member (member type "ZORDSV  "), else 0.
int32_t sqxsrcisview(const sqx_step_t *step);
