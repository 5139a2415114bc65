// Executor step records: the record through which the action-stack executor runs a plan node's operator
// method, hung off the node and listed in the statement context, with its constructors and trace.
#pragma once

#include <cstdint>

#include "sqlrow.h"
#include "sqtnode.h"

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
  // The planner's estimates of the node (pjdsize): rows and bytes as whole numbers, the selectivity 0..1.
  double estrows;
  double estbytes;
  double estsel;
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
