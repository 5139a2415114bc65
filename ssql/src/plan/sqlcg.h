// The code generation driver: the expressions and column moves of every executor step of a planned
// statement turned into the text of one generated C function, qvgProcessSQL, compiled at the first execute.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqtnode.h"
#include "sqxstep.h"

struct qv_gen_t;
struct qv_genmod_t;

// Label families of the generated code, each with its own counter in the state record.
enum sqxcg_label_t : int32_t {
  CG_LBL_CASE = 0,
  CG_LBL_WHERE,
  CG_LBL_ANDOR,
  CG_LBL_SUBQ,
  CG_LBL_EXIT,
  CG_LBL_EARLY_TRUE,
  CG_LBL_DONE,
  CG_LBL_LTON,
  CG_LBL_IN,
  CG_LBL_BETWEEN,
  CG_LBL_CALL_FUNC,
  CG_RESUME,  // the last resume point handed out inside the current case block
  CG_NCOUNTERS
};

// The exception context the generated code hands to its handler (24 bytes, declared to the text).
struct QVG_EXCEPTION_CONTEXT {
  int32_t code;
  void *context_buffer;
  void *gcb;  // the state record
};
static_assert(sizeof(QVG_EXCEPTION_CONTEXT) == 24, "exception context layout");

// The run-time form of a character value in generated code (16 bytes, declared to the text).
struct X_STRING {
  int16_t maxlen;
  int16_t curlen;
  char *data;
};
static_assert(sizeof(X_STRING) == 16, "X_STRING layout");

constexpr int32_t SQXCG_CTXBUF = 656;  // bytes of the jump context buffer

// The code-generation state of one statement (statement pool; the context points at it). The generated code
// reaches the named cells through external names bound to their addresses.
struct sqxcg_state_t {
  char tag[8];               // "SQXCGstr"
  sql_stmtctx_t *context;
  qv_gen_t *generator;
  qv_genmod_t *module;       // set by sqxcgbd
  int (*entry)(unsigned threadID, unsigned resumePoint);  // qvgProcessSQL, set by sqxcgbd
  int32_t subqflag;          // 1 when the statement holds a SUBC or SUBA node: every case has a resume switch
  int32_t counters[CG_NCOUNTERS];
  char *targ;                // target record of a move block, set before each call
  int32_t threads;           // the last thread number handed out (numbers start at 1)
  void *pool;                // "SQLCG QV Pool": label texts, node blocks, result areas, literal cells
  int32_t dsflag;
  int32_t dsfrc;
  void *qvgExceptionHandler;
  void *qvgThreadHandle;
  void *qvgContextBuffer;    // SQXCG_CTXBUF bytes from the pool
  QVG_EXCEPTION_CONTEXT qvgExceptionContext;
};

// The resume record of a sub-query call in generated code (attached as the extra pointer of each SUBC, SUBA
// and LKUP node): where the calling case block continues, and the values the sub-query delivered.
struct sqxcg_value_t {
  double value;   // a character value: an X_STRING's length words here, its text pointer in `text`
  char *text;
  int32_t type;   // 1 numeric, 2 character
};
struct sqxcg_resume_t {
  int32_t thread;
  int32_t resume;
  void *blk;
  sqxcg_value_t *values;
  int32_t nvalues;
  int32_t norows;
};

// What code generation keeps in an expression node's phase bytes (the interpreter owns the first six): the
// value class (1 character, 2 numeric, 4 logical), the thread number cell of a compiled expression root
// (null: not compiled), and the node's code-generation block.
int16_t sqlcgclass(const sql_node_t *node);
void sqlcgsetclass(sql_node_t *node, int16_t cls);
int32_t *sqlcgcell(const sql_node_t *node);
void sqlcgsetcell(sql_node_t *node, int32_t *cell);
void *sqlcgblk(const sql_node_t *node);
void sqlcgsetblk(sql_node_t *node, void *blk);

// Generates the statement's code: 0 or a status.
hs_rc_t sqlcg(sql_stmtctx_t *ctx);
// Declares the structures, writes the prologue and binds its external names: 0 or 0x80010003.
hs_rc_t emitQVGModuleDefs(sql_stmtctx_t *ctx, sqxcg_state_t *state);
// Hands out the next thread number in a new cell (*cell), writes the case head and, with the subquery flag,
// the head of the resume switch with its case 0. 0 or a status.
hs_rc_t cgopencase(sql_stmtctx_t *ctx, sqxcg_state_t *state, int32_t **cell);
// Wraps operands of `node` in new nodes of `code` and `cls` (mode 0: operands without a bit of `cls`, then the
// node gets `cls`; mode 1: operands from the second on of class 4; mode 2: every operand of class 4).
void cgwrapops(sql_stmtctx_t *ctx, sql_node_t *node, int32_t code, int16_t cls, int32_t mode);
// The type pass of one expression: sets the class of every node and wraps conversions; false when the
// expression holds a node that cannot be compiled.
bool cgtypepass(sql_stmtctx_t *ctx, sqxcg_state_t *state, sql_node_t *root);
