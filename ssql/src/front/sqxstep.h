// Executor step records: the record through which the action-stack executor runs a plan node's operator
// method, hung off the node and listed in the statement context, with its constructors and trace.
#pragma once

#include <cstdint>

#include "sqlrow.h"
#include "sqtnode.h"

struct lst_cell_t;

// An entry of a step's column table (32 bytes): the column's symbol and its three location words. The
// planner sets the table mark, length and type (1 numeric, 2 character), the offset of the column in the
// step's own record and a second offset equal to it; binding a step whose value comes from one of its
// inputs puts that input's number (1-based) and the value's offset in that input's record in place of the
// second offset.
struct sqx_colent_t {
  void *sym;              // sql_sym_t
  int16_t tabmark;
  int16_t length;
  int16_t type;
  int16_t source;         // 0, or the input that holds the value once bound
  int64_t offset;
  int64_t offset2;
};

struct sqx_step_t {
  char steptag[4];        // "QxSt", or "FxSt" in a parallel group-by plan
  char methname[8];       // the method's name ("sqxjpll..." a parallel join)
  sql_stmtctx_t *stepctx;
  const char *desc;       // description (printed by the step trace)
  sqx_keycol_t *keycols;
  int32_t nkeycols;
  int32_t stepno;
  int32_t stepno2;
  sql_node_t *stepnode;   // the plan node
  sqx_step_t *related;
  sqx_step_t *nextstep;   // next step of the context's list
  // The operator method: (action code, plan node, last result) -> the new result.
  hs_rc_t (*method)(int32_t action, sql_node_t *node, hs_rc_t last);
  void *opstate;          // the method's own record
  int32_t setcnt;         // operands less one, of a set operation
  int32_t jtraceno;       // join trace number, 0 none
  sqx_step_t *parent;     // the step of the enclosing operator, null at the top
  sqx_step_t *subqstep;   // the enclosing sub-query's step, null outside sub-queries
  int64_t flags;          // planner bits (8: missing values make comparisons unknown)
  int32_t statflags;      // 0x40 suspended for a sub-query
  int32_t eof;            // set when the step delivered no more rows
  // Column tables: the step's output columns (what its references are bound to) and the columns it carries
  // in its work buffer (searched first when the step locates a column for itself or its parent).
  sqx_colent_t *outcols;
  int32_t noutcols;
  int32_t ncarcols;
  sqx_colent_t *carcols;
  char *outrec;           // output record
  int64_t reclen;
  char *workbuf;          // carried columns
  char *inrecs[8];        // input records: slot 1 the first input, slot 2 the second; slot 0 the work buffer
  void *lkup;             // lookup description of a keyed IN test
  void *istate;           // the expression interpreter's walk state and its saved stack
  // The order the step's rows come out in, as the planner recorded it: flags (2 in the listed order, 1
  // distinct on it), the keys (list cells of sqlp_ordkey_t); for a grouped summary, a sort, XPGB and XPJN
  // also the order the step's input must deliver; and the engine name the order was recorded for.
  int32_t ordflags;
  int32_t nord;
  lst_cell_t *ord;
  int32_t ninord;
  lst_cell_t *inord;
  char engname[8];
  // The planner's estimates of the node (pjdsize): rows and bytes as whole numbers, the selectivity 0..1.
  double estrows;
  double estbytes;
  double estsel;
  // What a join above a table source hands it: the keyed-lookup description of an index join
  // (sqx_srclkup_t), a condition left for the source, and the IN predicate a hash join collected.
  void *srclkup;
  sql_node_t *joinwhere;
  sql_node_t *inpred;
  int32_t *cgmove;        // thread number cell of the step's generated move block, null when none
  // The sub-query call of generated code (sq_prolog): the value record, the pending flag, the sub-query node.
  void *cgsqval;
  int32_t cgsqpend;
  sql_node_t *cgsqnode;
  // A join's key description (sqlp_keyinfo_t) and a hash join's table layout (sqlp_hashlay_t).
  void *keyinfo;
  void *hashlay;
};

// A "QxSt" step for a plan node, first on the context's step list. Out of memory aborts the statement.
sqx_step_t *sqxstepnew(sql_stmtctx_t *ctx, sql_node_t *node);
// An "FxSt" step of a parallel group-by plan (not on the step list).
sqx_step_t *sqxfstepnew(sql_stmtctx_t *ctx, sql_node_t *node);
// A "QxSt" step of a star-join sub-plan (not on the step list).
sqx_step_t *sqxstepnew2(sql_stmtctx_t *ctx, sql_node_t *node);
// Sets the set-operation count of the node's step to n - 1.
void sqxsetcnt(sql_stmtctx_t *ctx, sql_node_t *node, int32_t n);
// Prints the step under the "_UTIL" switch or the trace words "$all$" or "util$".
void sqxsteptrace(const sqx_step_t *step);
