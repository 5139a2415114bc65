// Small routines that the WHERE pull-down, the planner and the parallel-join chooser use on prepared trees:
// the argument-type descriptor of a function call, record-level control of a table, the statement's engine
// name, unlinking an executor step, the side order of joins and join keys, and the match of a key list
// against a table's indexes.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqlrslv.h"
#include "sqtnode.h"

// One argument's entry of a function call's descriptor (16 bytes): 1 numeric, 2 character, and the value
// buffer that the WHERE pull-down hangs there for the generated code.
struct sql_argslot_t {
  unsigned char kind;
  unsigned char spare[7];
  void *value;
};
static_assert(sizeof(sql_argslot_t) == 16, "an argument entry is 16 bytes");

// The argument-type descriptor of a function call: one statement-pool block of 48 bytes a child of the call
// node. Byte 0 holds 1, bytes 40..47 the argument count, and argument i (1 .. count) has its entry at
// 48 + 16 * (i - 1).
constexpr int32_t SQL_ARGSPEC_UNIT = 48;
struct sql_argspec_t {
  unsigned char head;  // 1
  unsigned char spare[39];
  int64_t nargs;
  sql_argslot_t *arg(int32_t i) {
    return reinterpret_cast<sql_argslot_t *>(reinterpret_cast<char *>(this) + SQL_ARGSPEC_UNIT + 16 * (i - 1));
  }
  const sql_argslot_t *arg(int32_t i) const {
    return reinterpret_cast<const sql_argslot_t *>(reinterpret_cast<const char *>(this) + SQL_ARGSPEC_UNIT +
                                                   16 * (i - 1));
  }
};
static_assert(sizeof(sql_argspec_t) == SQL_ARGSPEC_UNIT, "the descriptor's head is 48 bytes");

// The key description of a join step, as far as these routines use it: the two sides' key slot arrays (per
// key, the slot of the condition's left and right operand), the key conditions, the capacity and count of
// keys, the two side values (1 and 2 when made) and the index join state of an index join.
struct sqlp_keyinfo_t {
  void **left;
  void **right;
  sql_node_t **conds;
  int32_t cap;
  int32_t count;
  int32_t side1;
  int32_t side2;
  void *ijstate;
};

// Builds the argument-type descriptor of a function call (SQL_FLST: child 0 the function's SYM leaf,
// children 1.. the arguments) and stores it in the function symbol's `calc.argspec` (a kind 7 symbol).
// Returns the descriptor. Out of memory aborts the statement.
sql_argspec_t *sqlargspec(sql_stmtctx_t *ctx, sql_node_t *call);

// 1 when record-level control is in effect for the table (switched on here when the table's options leave
// it open), else 0; every failure of a member call answers 0.
int32_t sqlcntllev(sql_stmtctx_t *ctx, sql_tabref_t *ref);

// The statement's engine name, eight blanks when its first byte is NUL or a blank (a NUL-padded name blank
// padded): written to `out` (8 bytes) and returned as the 64-bit value of those bytes.
uint64_t sqlengname(const sql_stmtctx_t *ctx, char *out);

// Removes the node's executor step (its `data`) from the context's step list, its first occurrence;
// nothing when the step is not on the list.
void sqxstepunlink(sql_stmtctx_t *ctx, sql_node_t *node);

// Exchanges the two sides of a join: the key description's side slots and side values, children 0 and 1 of
// the join's inputs node (child 1), and the operands of every join key (child 3: one equality, or a node
// whose children are the equalities) whose first operand is not on the new first side.
void sqljswap(sql_stmtctx_t *ctx, sqlp_keyinfo_t *keys, sql_node_t *join);

// Exchanges children 0 and 1 of a two-operand node when the table set of child 0 is not within the mask.
void sqljorder(sql_stmtctx_t *ctx, sql_node_t *node, int32_t mask);

// 1 when some index of the table, marked for key matches (flag 2 or 8) and not excluded (flag 4), with key
// statistics that show distinct values, has exactly the columns of the key list (child 0 of the node,
// SYM leaves of the table's columns) in any order; else 0. A failing statistics call is reported as a
// message and that index passed over.
int32_t sqlidxmatch(const sql_node_t *node, const sql_tabref_t *ref);
