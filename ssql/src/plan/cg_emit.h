// Expression emission: the case block of one compiled expression of a step, written by one walk over its
// tree. Every inner node gets a code-generation block and a result area in the generation pool; conditions
// are written as jumping code (a logical node jumps to a true or a false label, or falls through), and every
// operand is read through the address cell that `address` gives it.
#pragma once

#include <cstdint>

#include "sqlcg.h"
#include "whfntab.h"

// The code-generation block of one inner node of a compiled expression (generation pool).
struct cg_node_block_t {
  sql_node_t *node;
  cg_node_block_t *parent;  // the parent node's block; the root block made by cg_emit for the root
  void *result;             // the result area (double, or X_STRING); SUBC, SUBA, LKUP: the value cell
  int32_t jumpmode;         // 1: jump to the true label when it holds; 2: jump to the false label when it fails
  int32_t flags;            // CG_OWN_* bits, CG_UNDER_CMP, CG_UNDER_EXISTS
  char *truelab;
  char *falselab;
  char *exitlab;            // the target of an empty sub-query under a comparison
  char *earlytrue;          // SWIT, FCOA
  char *done;               // SWIT, CASE
  struct {
    void *ptr;
    int32_t len;
    int64_t offset;
  } sel;                    // the value selector of a CASE or COALESCE
  struct {
    void *cell;
    int32_t len;
    int64_t offset;
  } caseop;                 // the operand of a CASE with one
};

// Flag bits of a block: the labels the node places after its code, and where a sub-query node stands.
constexpr int32_t CG_OWN_TRUE = 1;
constexpr int32_t CG_OWN_FALSE = 2;
constexpr int32_t CG_OWN_EXIT = 4;
constexpr int32_t CG_UNDER_CMP = 32;     // a sub-query or lookup under a comparison (codes 260 to 275)
constexpr int32_t CG_UNDER_EXISTS = 64;  // one under EXISTS or NOT EXISTS

// The resume record of a SUBC, SUBA or LKUP node (statement pool), attached as the node's extra pointer.
struct cg_resume_t {
  int32_t thread;           // thread number of the case block calling the sub-query
  int32_t resume;           // resume point where that block goes on
  cg_node_block_t *block;
  void *values;             // value cells: an 8-byte value (a double, or an X_STRING's head), then its type
  int32_t nvalues;
  int32_t norows;           // non-zero when the sub-query produced no row
  int32_t pending;
};
// A value cell of a resume record: a double, or the X_STRING of a character value, then the type.
struct cg_valcell_t {
  union {
    double num;
    X_STRING text;
  };
  int32_t type;             // 1 numeric, 2 character
};

// The run-time block of one compiled function call (generation pool): what the run-time functions of generated
// code need of the call (its node, name symbol, format leaf, kind and result), the call record and argument
// slots of a library function, and the flag that the call's first problem was reported.
struct cg_fncall_t {
  const sql_node_t *node;
  const struct sql_sym_t *sym;
  const sql_node_t *fmt;
  int32_t kind;             // 1, 2 library function; 4, 8 PUT; 16, 32 INPUT
  int32_t chres;            // a character result
  int32_t cap;              // its capacity
  uint8_t reported;
  wh_callrec_t rec;
  void *context[2];
  wh_argslot_t *slots;
};

// Writes the case block of the expression `root` of `step` (slot number `slot`; `cells` the addresses of the
// step's eight buffer-pointer cells). An expression holding a node kind that is not emitted is refused:
// nothing is written, the root keeps no thread cell and the interpreter evaluates it. 0 (written or
// refused) or 0x80010003 when the generation pool is exhausted.
hs_rc_t cg_emit(sqx_step_t *step, sql_node_t *root, sqxcg_state_t *state, char **cells[8], int32_t slot);
// Makes the block and the result area of `node` (nothing for a null node, a leaf or SQL_SET): 0 or
// 0x80010003.
hs_rc_t getblk(sql_stmtctx_t *ctx, sqxcg_state_t *state, sql_node_t *node, sql_node_t *parent,
               cg_node_block_t *parentblk);
// Where the value of operand `node` lives at run time: the address cell (*cell holds the value's address, for
// a character value the address of its X_STRING), the offset to add and the length; writes the code that
// points a character column's X_STRING at the current row. 0 or 0x80010003.
hs_rc_t address(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8], void **cell,
                int64_t *offset, int32_t *length);
// Exchanges the true and false labels and turns jump mode 1 into 2 and 2 into 1.
void cgswaplabels(cg_node_block_t *blk);
// A new label of a family ("SQL_WHERE_label_" ...) numbered by the family's counter (generation pool), or null.
char *cglabel(sqxcg_state_t *state, int32_t family);
// 1 when every node of the expression is one the emitters write (the expression is then compiled).
int32_t cgemittable(sqx_step_t *step, sql_node_t *root, char **cells[8], int32_t slot);
