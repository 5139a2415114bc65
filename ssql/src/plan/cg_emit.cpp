// Expression emission: the walk that writes one expression's case block into the generated function, the
// code-generation blocks and result areas of its nodes, the labels, operand access, and the jumping code of
// the logical and conversion nodes (OR, AND, NOT, EXISTS, the truth test of a value and the 0-or-1 value of
// a condition).
#include "cg_emit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hskpool.h"
#include "hsqvg.h"
#include "hssrvlib.h"
#include "sqlsym.h"
#include "sqtwalk.h"
#include "sqxlkup.h"
#include "sqxvcmp.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t kNoMem = hs_rc(0x80010003);
constexpr hs_rc_t kRcBadFunc = hs_rc(0x8001000b);

// The label family prefixes, by counter.
const char *const kFamily[] = {"SQL_CASE_label_",       "SQL_WHERE_label_", "SQL_ANDOR_label_",   "SQL_SUBQ_label_",
                               "SQL_EXIT_label_",       "SQL_EARLY_TRUE_label_", "SQL_DONE_label_", "SQL_LTON_label_",
                               "SQL_IN_label_",         "SQL_BETWEEN_label_", "SQL_CALL_FUNC_label_"};

hs_rc_t callsubq(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node);

// Asks the pool for cleared memory. Callers depend on that: they set just the fields they need and
// take a null label, a zero flag word or jump mode 0 as "not set", as the root block of a value
// expression does.
void *poolget(sqxcg_state_t *state, size_t size) {
  return hskpoolget(static_cast<hs_kpool_t *>(state->pool), size, HS_KPOOL_CLEAR);
}

// An allocation failure: its message, the status report, and the status.
hs_rc_t nomem(const char *text) {
  xpprintf("%s", text);
  xprcmsg(kNoMem);
  return kNoMem;
}

void line(sqxcg_state_t *state, const char *text) { hsqvgemit(state->generator, text); }
template <class... A>
void linef(sqxcg_state_t *state, const char *format, A... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  // The format goes through unchecked because the warnings are switched off around it, so each
  // caller must match its arguments by hand. That is why 64-bit offsets are cast to long for %ld.
  hsqvgemitf(state->generator, format, args...);
#pragma GCC diagnostic pop
}
// An address printed into the text.
void addrline(sqxcg_state_t *state, const char *head, const void *p) {
  // The address of a live object becomes a constant in the generated text. The text is therefore
  // good for this process alone, and whatever is passed here (a literal, a node block, a step
  // field) must stay where it is for as long as the generated function may run.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s0x%" PRIxPTR ";", head, reinterpret_cast<uintptr_t>(p));
  line(state, buf);
}
void place(sqxcg_state_t *state, const char *label) { linef(state, "               %s:", label); }

cg_node_block_t *blockof(const sql_node_t *node) { return static_cast<cg_node_block_t *>(sqlcgblk(node)); }

// Class 4 marks a condition. A condition leaves no value behind; its code jumps to a label or
// falls through, so value emitters must not take one as an operand.
bool logical(const sql_node_t *node) { return sqlcgclass(node) == 4; }
// Class 2 is a number and class 1 a text. For other classes the sign of vtype decides: negative is
// a number, and a positive vtype is used elsewhere as the length of a text.
bool numeric(const sql_node_t *node) {
  const int16_t c = sqlcgclass(node);
  if (c == 2) return true;
  if (c == 1) return false;
  return node->vtype < 0;
}
// Nodes of this kind get no code block from getblk and no code of their own in the walk. A SET
// counts as a leaf because the IN test reads its elements itself.
bool isleaf(const sql_node_t *node) { return node->code <= SQT_LEAFMAX || node->code == SQL_SET; }
// The kinds that getblk gives a resume record and a value cell, and that cg_emit does not walk
// into.
bool subqnode(int32_t code) { return code == SQL_SUBC || code == SQL_SUBA || code == SQL_LKUP; }

// The place of a column: the buffer-pointer cell, offset, length and type (1 numeric, 2 character) of a SYM
// or SUBP leaf; false when the leaf is not bound to a record the step reaches.
bool colplace(sqx_step_t *step, const sql_node_t *node, char **cells[8], char ***cell, int64_t *offset,
              int32_t *length, int32_t *type) {
  // The input number selects one of eight record cells; a symbol that is unbound, out of that
  // range or without a cell is refused. What comes back is the address of the record pointer and
  // not the record, so the generated code follows the pointer as rows change.
  if (node->code == SQL_SYM) {
    const int32_t in = node->symb.input;
    if (!node->symb.bound || in < 0 || in >= 8 || cells == nullptr || cells[in] == nullptr) return false;
    *cell = cells[in];
    *offset = node->symb.offset;
    *length = node->symb.loclen;
    int32_t t = node->symb.loctype;
    // A location type other than 1 or 2 falls back to the symbol's own type, where anything but 2
    // counts as a number.
    if (t != 1 && t != 2) t = node->symb.type == 2 ? 2 : 1;
    *type = t;
    return *length > 0;
  }
  if (node->code == SQL_SUBP) {
    // A correlated value: the enclosing sub-query's carried column of that number.
    sqx_step_t *sq = step != nullptr ? step->subqstep : nullptr;
    // The column number is 1-based: value 1 reads carcols[0], and a value above ncarcols is
    // refused. The cell is the sub-query step's workbuf field itself, so its content is read when
    // the code runs.
    const int32_t k = node->subp.value;
    if (sq == nullptr || k < 1 || k > sq->ncarcols || sq->carcols == nullptr) return false;
    const sqx_colent_t &c = sq->carcols[k - 1];
    *cell = &sq->workbuf;
    *offset = c.offset;
    *length = c.length;
    *type = c.type == 2 ? 2 : 1;
    return *length > 0;
  }
  return false;
}

// The labels a node owns, placed after its code: exit, false, true.
void placeowned(sqxcg_state_t *state, cg_node_block_t *b) {
  // A label is placed by the node whose flag says it owns it; a node that merely inherited a label
  // leaves it to the ancestor, since the same label may stand once in a function. All three come
  // after the node's own jumps, so a jump to one of them continues with whatever follows the node.
  if ((b->flags & CG_OWN_EXIT) != 0 && b->exitlab != nullptr) place(state, b->exitlab);
  if ((b->flags & CG_OWN_FALSE) != 0 && b->falselab != nullptr) place(state, b->falselab);
  if ((b->flags & CG_OWN_TRUE) != 0 && b->truelab != nullptr) place(state, b->truelab);
}

// The truth test of a value: a number holds when it is neither missing nor zero, a text when it is not all
// blanks.
hs_rc_t emitxtol(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  sql_node_t *op = sqtchild(node, 0);
  void *cell = nullptr;
  int64_t off = 0;
  int32_t len = 0;
  // The operand's place first: a character column's set-up code stands before the test's block.
  const hs_rc_t rc = address(state, step, op, cells, &cell, &off, &len);
  if (rc != 0) return rc;
  // The two jump modes work alike in all condition emitters. In mode 1 the code jumps to the true
  // label when the condition holds, and falling through means false. In mode 2 it jumps to the
  // false label when the condition fails, and falling through means true. Just the label of the
  // active mode can be relied on; the other may be null.
  const bool num = numeric(op);
  line(state, "               {");
  line(state, "                  ptr              *aobj;");
  if (num) {
    line(state, "                  ptr               robj;");
    line(state, "                  double            rDouble;");
  } else {
    line(state, "                  struct X_STRING  *robj;");
    line(state, "                  char              blank = ' ';");
  }
  addrline(state, "                  aobj  = ", cell);
  if (num) {
    line(state, "                  robj   = *aobj;");
    if (off != 0) linef(state, "                  robj   += %ld;", static_cast<long>(off));
    linef(state, "                  hsrftrc( robj, %d, &rDouble );", len);
    if (b->jumpmode == 2) {
      linef(state, "                  if( ZMISS( rDouble ) || ( rDouble == 0.0 ) ) goto %s;", b->falselab);
    } else {
      linef(state, "                  if( !ZMISS( rDouble ) && ( rDouble != 0.0 ) ) goto %s;", b->truelab);
    }
  } else {
    line(state, "                  robj  = ( struct X_STRING * ) *aobj;");
    if (b->jumpmode == 2) {
      linef(state, "                  if( vzAL( blank, robj->data, robj->curlen ) ) goto %s;", b->falselab);
    } else {
      linef(state, "                  if( !vzAL( blank, robj->data, robj->curlen ) ) goto %s;", b->truelab);
    }
  }
  line(state, "               }");
  return 0;
}

// The 0-or-1 value of a condition: 0 stored first, the condition jumps to the true label, where 1 is stored.
hs_rc_t emitlton(sqxcg_state_t *state, sql_node_t *node) {
  // The condition below runs in mode 1, so reaching this code by falling through means false.
  // Eight zero bytes are the number 0.0, and the jump to the bypass label skips the part that
  // stores 1.0. A true condition arrives at the true label instead.
  cg_node_block_t *b = blockof(node);
  line(state, "               {");
  line(state, "                  ptr   tobj;");
  addrline(state, "                  tobj = ", b->result);
  linef(state, "                  __builtin_memset( tobj, 0, %d );", 8);
  char *bypass = cglabel(state, CG_LBL_LTON);
  if (bypass == nullptr)
    return nomem("cg_emit(): SQL_LTON (postorder) -> Attempt to allocate space for QVG branch-around-true-case "
                 "label character string failed");
  linef(state, "                  goto %s;", bypass);
  place(state, b->truelab);
  line(state, "                  {");
  // A jump to the true label lands past the outer assignment of tobj, so this inner block declares
  // and sets a pointer of its own.
  line(state, "                     ptr      tobj;");
  line(state, "                     double   temp = 1.0;");
  addrline(state, "                     tobj = ", b->result);
  linef(state, "                     __builtin_memcpy( tobj, &temp, %d );", 8);
  line(state, "                  }");
  place(state, bypass);
  // The label's text has been written into the generated source by now, so its memory can go back
  // to the pool.
  hskpoolput(static_cast<hs_kpool_t *>(state->pool), bypass, -1);
  line(state, "               }");
  // The true label was placed in the middle of this code. Clearing the flags keeps placeowned from
  // placing it a second time after the node.
  b->flags &= ~(CG_OWN_TRUE | CG_OWN_FALSE | CG_OWN_EXIT);
  return 0;
}

// ---- value, comparison, CASE and COALESCE emitters --------------------------------------------------------

// Where an operand lives at run time.
struct opnd_t {
  // The address of a pointer, not of the value. Generated code loads the pointer, adds `off`, and
  // reads `len` bytes: a 4-byte number at offset 16 is loaded through the cell, moved on by 16 and
  // widened from 4 bytes to a double. For a text the pointer leads to an X_STRING and `off` is 0.
  void *cell = nullptr;
  int64_t off = 0;
  int32_t len = 0;
  bool num = true;
};

hs_rc_t operand(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8], opnd_t *o) {
  // The kind is taken from the node, the place from address(). address() can return 0 with a null
  // cell for a column it cannot reach; cgemittable refuses such expressions before any code is
  // written, so emitters do not test for it.
  o->num = numeric(node);
  return address(state, step, node, cells, &o->cell, &o->off, &o->len);
}

// A numeric operand into `var`, read through the pointer names `p` (cell) and `q` (value address).
void fetchnum(sqxcg_state_t *state, const opnd_t &o, const char *p, const char *q, const char *var) {
  char head[64];
  // The pointer name is padded to nine characters so that the generated assignments line up. The
  // value itself goes through hsrftrc, because a stored number may be shorter than 8 bytes; a zero
  // offset writes no addition.
  std::snprintf(head, sizeof head, "                  %-9s = ", p);
  addrline(state, head, o.cell);
  linef(state, "                  %-9s = *%s;", q, p);
  if (o.off != 0) linef(state, "                  %-9s += %ld;", q, static_cast<long>(o.off));
  linef(state, "                  hsrftrc( %s, %d, &%s );", q, o.len, var);
}
// A character operand: `q` the X_STRING read through the cell `p`.
void fetchchr(sqxcg_state_t *state, const opnd_t &o, const char *p, const char *q) {
  // No offset is added for a text. address() has already worked a column's offset into the data
  // pointer of its X_STRING.
  char head[64];
  std::snprintf(head, sizeof head, "                  %-9s = ", p);
  addrline(state, head, o.cell);
  linef(state, "                  %-9s = ( struct X_STRING * ) *%s;", q, p);
}
void jumpto(sqxcg_state_t *state, const char *label, const char *indent) {
  linef(state, "%s{", indent);
  linef(state, "%s   goto %s;", indent, label);
  linef(state, "%s}", indent);
}
// The jump target of a test in the block's mode, and whether the test is to be negated.
const char *target(const cg_node_block_t *b) { return b->jumpmode == 2 ? b->falselab : b->truelab; }

// Indexed by the distance of a node's code from the first code of its family, so the order here
// must follow the order of the comparison codes. Each entry of kRelNeg is the exact opposite of
// the one in kRelPos.
const char *const kRelPos[] = {"==", "!=", "<", "<=", ">", ">="};
const char *const kRelNeg[] = {"!=", "==", ">=", ">", "<=", "<"};

// The two-operand tests of comparisons, CASE matches and IN elements: the declarations of one test block,
// the fetch of both operands (numbers widened into rDouble and tDouble, texts as robj and tobj with their
// lengths), and the jump to `label` when "left `op` right" holds: numbers by qvg_compare_double, texts
// blank-padded by zstrcom when their lengths differ, else by memcmp.
void pairdecl(sqxcg_state_t *state, bool num) {
  // The names declared here are the ones pairfetch and pairjump write into their code, so the
  // three must change together. One declaration serves a whole block; an IN list repeats the fetch
  // and the jump many times below a single pairdecl.
  if (num) {
    line(state, "                  ptr     *aobj,       *bobj;");
    line(state, "                  ptr      robj,        tobj;");
    line(state, "                  double   rDouble,   tDouble;");
  } else {
    line(state, "                  int               alen,        blen;");
    line(state, "                  ptr              *aobj,       *bobj;");
    line(state, "                  struct X_STRING  *robj,       *tobj;");
  }
}
void pairfetch(sqxcg_state_t *state, const opnd_t &a, const opnd_t &c) {
  // The first operand decides how both are read, so a caller must bring two operands of the same
  // kind.
  if (a.num) {
    fetchnum(state, a, "aobj", "robj", "rDouble");
    fetchnum(state, c, "bobj", "tobj", "tDouble");
    return;
  }
  fetchchr(state, a, "aobj", "robj");
  fetchchr(state, c, "bobj", "tobj");
  line(state, "                  alen      = robj->curlen;");
  line(state, "                  blen      = tobj->curlen;");
}
void pairjump(sqxcg_state_t *state, bool num, const char *op, const char *label) {
  if (num) {
    linef(state, "                  if( qvg_compare_double( rDouble, tDouble ) %s 0 )", op);
    jumpto(state, label, "                  ");
    return;
  }
  // Both branches carry the jump. With unequal lengths the shorter text has to be treated as
  // blank-padded, so 'ab' and 'ab  ' compare equal; with equal lengths a plain byte comparison
  // gives the same answer.
  line(state, "                  if( alen != blen )");
  line(state, "                  {");
  linef(state, "                     if( zstrcom( robj->data, alen, tobj->data, blen ) %s 0 )", op);
  jumpto(state, label, "                     ");
  line(state, "                  }");
  line(state, "                  else");
  line(state, "                  {");
  linef(state, "                     if( memcmp( robj->data, tobj->data, alen ) %s 0 )", op);
  jumpto(state, label, "                     ");
  line(state, "                  }");
}
// The order of two texts robj and tobj into `c` (below, equal or above 0), for BETWEEN and MIN/MAX.
void chrorder(sqxcg_state_t *state) {
  // Writes into `c`, which the surrounding block must have declared along with alen, blen, robj
  // and tobj.
  line(state, "                  if( alen != blen )");
  line(state, "                  {");
  line(state, "                     c = zstrcom( robj->data, alen, tobj->data, blen );");
  line(state, "                  }");
  line(state, "                  else");
  line(state, "                  {");
  line(state, "                     c = memcmp( robj->data, tobj->data, alen );");
  line(state, "                  }");
}

// Comparisons, plain and truncated: the operator of the node in jump mode 1, its negation in mode 2.
hs_rc_t emitcompare(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // The truncated comparisons start at SQL_CTEQ, above the plain ones, and follow the same order,
  // so one index serves both families. The third code of either gives k = 2, which writes "<" in
  // mode 1 and ">=" in mode 2.
  const bool trunc = node->code >= SQL_CTEQ;
  const int32_t k = node->code - (trunc ? SQL_CTEQ : SQL_CEQ);
  const char *op = b->jumpmode == 2 ? kRelNeg[k] : kRelPos[k];
  opnd_t a, c;
  hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &a);
  if (rc == 0) rc = operand(state, step, sqtchild(node, 1), cells, &c);
  if (rc != 0) return rc;
  line(state, "               {");
  pairdecl(state, a.num);
  pairfetch(state, a, c);
  if (trunc && !a.num) {
    // Cutting both lengths to the shorter one makes them equal, so pairjump's code takes the byte
    // comparison: 'abc' against 'ab' compares two bytes and finds them equal. When either text is
    // empty nothing is cut, and the blank-padded comparison decides. Numbers are compared as in
    // the plain operators.
    line(state, "                  if( alen != 0 && blen != 0 )");
    line(state, "                  {");
    line(state, "                     alen = blen = alen < blen ? alen : blen;");
    line(state, "                  }");
  }
  pairjump(state, a.num, op, target(b));
  line(state, "               }");
  return 0;
}

// BETWEEN with its bounds ordered first; the outside test jumps.
hs_rc_t emitbetween(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // The negated form swaps labels and mode and then uses the same code. Asked to jump to T when
  // the value is not between, it becomes mode 2 with T as its false label, and the outside test
  // jumps to T. The swap must come before any label of the block is read.
  if (node->code == SQL_NBTW) cgswaplabels(b);
  opnd_t v, lo, hi;
  hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &v);
  if (rc == 0) rc = operand(state, step, sqtchild(node, 1), cells, &lo);
  if (rc == 0) rc = operand(state, step, sqtchild(node, 2), cells, &hi);
  if (rc != 0) return rc;
  const char *outside = b->falselab;
  char *own = nullptr;
  // In mode 1 an outside value has to fall through, and the false label may be null, for instance
  // under an OR. A label at the end of this block takes the outside jump, and an inside value goes
  // on to the true label. In mode 2 the outside test jumps straight to the false label and an
  // inside value falls through.
  if (b->jumpmode == 1) {
    own = cglabel(state, CG_LBL_BETWEEN);
    if (own == nullptr) return nomem("cg_emit(): Attempt to allocate space for QVG BETW label character string failed");
    outside = own;
  }
  line(state, "               {");
  if (v.num) {
    line(state, "                  ptr     *aobj,       *bobj;");
    line(state, "                  ptr      robj,        tobj;");
    line(state, "                  double   rDouble,   tDouble,   lDouble,   hDouble;");
    fetchnum(state, lo, "aobj", "robj", "rDouble");
    fetchnum(state, hi, "bobj", "tobj", "tDouble");
    // Bounds may come in either order: BETWEEN 10 AND 1 sets the low value to 1 and the high value
    // to 10. Both bounds are saved in lDouble and hDouble before the tested value is fetched,
    // because that fetch uses rDouble again.
    line(state, "                  if( qvg_compare_double( rDouble, tDouble ) < 0 )");
    line(state, "                  {");
    line(state, "                     lDouble = rDouble;");
    line(state, "                     hDouble = tDouble;");
    line(state, "                  }");
    line(state, "                  else");
    line(state, "                  {");
    line(state, "                     lDouble = tDouble;");
    line(state, "                     hDouble = rDouble;");
    line(state, "                  }");
    fetchnum(state, v, "aobj", "robj", "rDouble");
    line(state, "                  if( qvg_compare_double( rDouble, lDouble ) < 0 || qvg_compare_double( rDouble, hDouble ) > 0 )");
    jumpto(state, outside, "                  ");
  } else {
    line(state, "                  int               alen,   blen,   minlen,   maxlen,   c;");
    line(state, "                  ptr              *aobj,  *bobj;");
    line(state, "                  struct X_STRING  *robj,  *tobj,  *lobj,  *hobj;");
    fetchchr(state, lo, "aobj", "robj");
    fetchchr(state, hi, "bobj", "tobj");
    line(state, "                  alen      = robj->curlen;");
    line(state, "                  blen      = tobj->curlen;");
    chrorder(state);
    // The ordered bounds are kept as descriptor pointers, with their lengths in minlen and maxlen.
    // robj and alen are then free to take the tested value.
    line(state, "                  if( c < 0 )");
    line(state, "                  {");
    line(state, "                     lobj = robj;");
    line(state, "                     hobj = tobj;");
    line(state, "                  }");
    line(state, "                  else");
    line(state, "                  {");
    line(state, "                     lobj = tobj;");
    line(state, "                     hobj = robj;");
    line(state, "                  }");
    line(state, "                  minlen    = lobj->curlen;");
    line(state, "                  maxlen    = hobj->curlen;");
    fetchchr(state, v, "aobj", "robj");
    line(state, "                  alen      = robj->curlen;");
    line(state, "                  if( zstrcom( robj->data, alen, lobj->data, minlen ) < 0 || zstrcom( robj->data, alen, hobj->data, maxlen ) > 0 )");
    jumpto(state, outside, "                  ");
  }
  if (own != nullptr) {
    linef(state, "                  goto %s;", b->truelab);
    linef(state, "                  %s:", own);
    line(state, "                  ;");
  }
  line(state, "               }");
  return 0;
}

// The `dsfrc` test block of the text tests: jump when the test gave 1 (mode 1) or 0 (mode 2).
void dsfrctest(sqxcg_state_t *state, const cg_node_block_t *b) {
  // dsfrc belongs to the generated function and not to a block, so it carries the answer from the
  // block that made the call into this one. The test must follow that block directly, before other
  // code sets dsfrc again.
  line(state, "               {");
  line(state, b->jumpmode == 1 ? "                  if( dsfrc )" : "                  if( !dsfrc )");
  jumpto(state, target(b), "                  ");
  line(state, "               }");
}

// CONTAINS and sounds-like through their bound routines.
hs_rc_t emittextfn(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // Swapping here lets one call serve both forms: the routine reports whether the text matches,
  // and the swapped mode turns that into the negated jump.
  if (node->code == SQL_NCON || node->code == SQL_NSDX) cgswaplabels(b);
  opnd_t a, c;
  hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &a);
  if (rc == 0) rc = operand(state, step, sqtchild(node, 1), cells, &c);
  if (rc != 0) return rc;
  const bool cont = node->code == SQL_CONT || node->code == SQL_NCON;
  line(state, "               {");
  line(state, "                  ptr  *p1,  *p2;");
  line(state, "                  ptr   t1,   t2;");
  addrline(state, "                  p1  = ", a.cell);
  addrline(state, "                  p2  = ", c.cell);
  // The routines get the X_STRING descriptors, so no lengths are passed. emitted() lets this node
  // through with two text operands and nothing else.
  line(state, "                  t1  = *p1;");
  line(state, "                  t2  = *p2;");
  linef(state, "                  dsfrc = %s( t1, t2 );", cont ? "contains" : "soundslik");
  line(state, "               }");
  dsfrctest(state, b);
  return 0;
}

hs_rc_t emitisnull(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // As for the other negated tests, the labels are swapped and the positive test is written.
  if (node->code == SQL_NTNL) cgswaplabels(b);
  opnd_t a;
  const hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &a);
  if (rc != 0) return rc;
  // A number is null when it is a missing value; the answer goes through dsfrc and the common test
  // block. A text is null when it is all blanks, and that test carries its own jump.
  if (a.num) {
    line(state, "               {");
    line(state, "                  ptr     *aobj;");
    line(state, "                  ptr      robj;");
    line(state, "                  double   rDouble;");
    fetchnum(state, a, "aobj", "robj", "rDouble");
    line(state, "                  dsfrc = 0;");
    line(state, "                  if( ZMISS( rDouble ) )");
    line(state, "                  {");
    line(state, "                     dsfrc = 1;");
    line(state, "                  }");
    line(state, "               }");
    dsfrctest(state, b);
    return 0;
  }
  line(state, "               {");
  line(state, "                  ptr              *aobj;");
  line(state, "                  struct X_STRING  *robj;");
  line(state, "                  char              blank = ' ';");
  fetchchr(state, a, "aobj", "robj");
  line(state, b->jumpmode == 1 ? "                  if( vzAL( blank, robj->data, robj->curlen ) )"
                               : "                  if( !vzAL( blank, robj->data, robj->curlen ) )");
  jumpto(state, target(b), "                  ");
  line(state, "               }");
  return 0;
}

// + - * / over two or more operands, each step guarded: an arithmetic exception returns to the saved
// context and the result is the missing value.
hs_rc_t emitarith(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // Indexed from SQL_AADD, so the four arithmetic codes must stay in this order.
  static const char kOp[] = {'+', '-', '*', '/'};
  const char op = kOp[node->code - SQL_AADD];
  std::vector<opnd_t> ops(static_cast<size_t>(node->nkids));
  for (int32_t i = 0; i < node->nkids; ++i) {
    const hs_rc_t rc = operand(state, step, sqtchild(node, i), cells, &ops[static_cast<size_t>(i)]);
    if (rc != 0) return rc;
  }
  line(state, "               {");
  line(state, "                  double     aDouble = 0.0;");
  line(state, "                  double     bDouble = 0.0;");
  line(state, "                  double     rDouble = 0.0;");
  line(state, "                  ptr       *aobj,     *bobj;");
  line(state, "                  ptr        robj,      tobj;");
  addrline(state, "                  tobj  = ", b->result);
  // Works from left to right, with the running value kept in the result area between steps. For 10
  // - 3 - 2 the first step stores 7; the second reads 7 back, subtracts 2 and stores 5. Operand 0
  // is therefore fetched in the first step alone.
  for (size_t i = 1; i < ops.size(); ++i) {
    if (i == 1) {
      fetchnum(state, ops[0], "aobj", "robj", "aDouble");
    } else {
      linef(state, "                  __builtin_memcpy( &aDouble, tobj, %d );", 8);
    }
    fetchnum(state, ops[i], "bobj", "robj", "bDouble");
    // The context is saved before each operation. The call gives QV_OK when it has just saved; an
    // arithmetic exception comes back to the same place with another result, and the step then
    // yields a missing value. The save has to stand directly around the operation, otherwise an
    // exception would return to an older step.
    line(state, "                  if( qvtSaveContext( qvgThreadHandle, qvgContextBuffer ) != QV_OK )");
    line(state, "                  {");
    line(state, "                     rDouble = MACMISSING;");
    line(state, "                  }");
    line(state, "                  else");
    line(state, "                  {");
    linef(state, "                     rDouble = aDouble %c bDouble;", op);
    line(state, "                  }");
    // A missing operand or an invalid operation (0/0) gives the standard missing value.
    line(state, "                  if( rDouble != rDouble )");
    // The test of a value against itself is true for a NaN, and missing values are stored as NaNs.
    // Once one step gives a missing value the later steps compute with it and end up here again,
    // so the whole expression becomes missing.
    line(state, "                  {");
    line(state, "                     rDouble = MACMISSING;");
    line(state, "                  }");
    linef(state, "                  __builtin_memcpy( tobj, &rDouble, %d );", 8);
  }
  line(state, "               }");
  return 0;
}

hs_rc_t emitneg(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  opnd_t a;
  const hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &a);
  if (rc != 0) return rc;
  line(state, "               {");
  line(state, "                  ptr     *aobj;");
  line(state, "                  ptr      robj,      tobj;");
  line(state, "                  double   rDouble;");
  // The result pointer is set before the operand is fetched; fetchnum uses just aobj and robj
  // here, so tobj stays good for the final copy.
  addrline(state, "                  tobj      = ", b->result);
  fetchnum(state, a, "aobj", "robj", "rDouble");
  // A missing operand gives the standard missing value (negating would flip a bit of its code).
  line(state, "                  if( ZMISS( rDouble ) )");
  line(state, "                  {");
  line(state, "                     rDouble   = MACMISSING;");
  line(state, "                  }");
  line(state, "                  else");
  line(state, "                  {");
  line(state, "                     rDouble   = -rDouble;");
  line(state, "                  }");
  linef(state, "                  __builtin_memcpy( tobj, &rDouble, %d );", 8);
  line(state, "               }");
  return 0;
}

// One power step under a saved context: an overflow in the power routine returns here and gives the missing
// value instead of resuming at a context saved for some other operation.
void guardedpow(sqxcg_state_t *state) {
  // Expects rDouble, tDouble and the result pointer r from the block that emitpow opened. The
  // power routine writes through r itself, so the failing branch has to store into the same place.
  line(state, "                  if( qvtSaveContext( qvgThreadHandle, qvgContextBuffer ) != QV_OK )");
  line(state, "                  {");
  line(state, "                     *r = MACMISSING;");
  line(state, "                  }");
  line(state, "                  else");
  line(state, "                  {");
  line(state, "                     pow_xyr( rDouble, tDouble, r );");
  line(state, "                  }");
}

// Power, right-associative: a ** b ** c is a ** (b ** c).
hs_rc_t emitpow(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  const int32_t n = node->nkids;
  std::vector<opnd_t> ops(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    const hs_rc_t rc = operand(state, step, sqtchild(node, i), cells, &ops[static_cast<size_t>(i)]);
    if (rc != 0) return rc;
  }
  line(state, "               {");
  line(state, "                  ptr     *aobj,     *bobj;");
  line(state, "                  ptr      robj,      tobj;");
  line(state, "                  double   rDouble,   tDouble,  *r;");
  addrline(state, "                  r         = ", b->result);
  // Starts with the last two operands and walks back to the first, using the result area as the
  // right operand each time. For 2 ** 3 ** 2 the first step gives 3 ** 2 = 9 and the next 2 ** 9 =
  // 512. At least two operands are required, since n - 2 is used as an index; emitted() checks
  // that.
  fetchnum(state, ops[static_cast<size_t>(n - 2)], "aobj", "robj", "rDouble");
  fetchnum(state, ops[static_cast<size_t>(n - 1)], "bobj", "tobj", "tDouble");
  guardedpow(state);
  for (int32_t i = n - 3; i >= 0; --i) {
    fetchnum(state, ops[static_cast<size_t>(i)], "aobj", "robj", "rDouble");
    line(state, "                  tDouble   = *r;");
    guardedpow(state);
  }
  line(state, "               }");
  return 0;
}

// The smaller or larger of two values. The test is strict, so when both compare equal the second
// operand is taken; for texts that can matter, as 'a' and 'a ' are equal but differ in length.
hs_rc_t emitminmax(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  const char op = node->code == SQL_MIN ? '<' : '>';
  opnd_t a, c;
  hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &a);
  if (rc == 0) rc = operand(state, step, sqtchild(node, 1), cells, &c);
  if (rc != 0) return rc;
  line(state, "               {");
  if (numeric(node)) {
    line(state, "                  ptr     *aobj,     *bobj;");
    line(state, "                  ptr      robj,      tobj,      vobj;");
    line(state, "                  int      rlen,      tlen;");
    line(state, "                  double   rDouble,   tDouble;");
    addrline(state, "                  vobj    = ", b->result);
    linef(state, "                  rlen      = %d;", a.len);
    linef(state, "                  tlen      = %d;", c.len);
    fetchnum(state, a, "aobj", "robj", "rDouble");
    fetchnum(state, c, "bobj", "tobj", "tDouble");
    linef(state, "                  if( qvg_compare_double( rDouble, tDouble ) %c 0 )", op);
    line(state, "                  {");
    linef(state, "                     __builtin_memcpy( vobj, &rDouble, %d );", 8);
    line(state, "                  }");
    line(state, "                  else");
    line(state, "                  {");
    linef(state, "                     __builtin_memcpy( vobj, &tDouble, %d );", 8);
    line(state, "                  }");
  } else {
    line(state, "                  int               alen,      blen,      c;");
    line(state, "                  ptr              *aobj,     *bobj,      vobj;");
    line(state, "                  struct X_STRING  *robj,     *tobj;");
    addrline(state, "                  vobj      = ", b->result);
    fetchchr(state, a, "aobj", "robj");
    fetchchr(state, c, "bobj", "tobj");
    line(state, "                  alen      = robj->curlen;");
    line(state, "                  blen      = tobj->curlen;");
    chrorder(state);
    linef(state, "                  if( c %c 0 )", op);
    line(state, "                  {");
    // The copy takes the 16-byte descriptor and not the characters. The result then shares the
    // operand's text and is good for as long as that text stays unchanged.
    linef(state, "                     __builtin_memcpy( vobj, robj, %d );", 16);
    line(state, "                  }");
    line(state, "                  else");
    line(state, "                  {");
    linef(state, "                     __builtin_memcpy( vobj, tobj, %d );", 16);
    line(state, "                  }");
  }
  line(state, "               }");
  return 0;
}

// Joins the operands in the result's own character buffer, unlike MIN and MAX, which share an
// operand's text. The first operand is copied to the start and sets the length; each later one is
// copied at the current end. 'ab' and 'cde' take curlen from 2 to 5, and maxlen is set to the same
// 5 at the end.
hs_rc_t emitconc(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  std::vector<opnd_t> ops(static_cast<size_t>(node->nkids));
  for (int32_t i = 0; i < node->nkids; ++i) {
    const hs_rc_t rc = operand(state, step, sqtchild(node, i), cells, &ops[static_cast<size_t>(i)]);
    if (rc != 0) return rc;
  }
  line(state, "               {");
  line(state, "                  ptr              *aobj,    *bobj;");
  line(state, "                  struct X_STRING  *robj,    *tobj;");
  addrline(state, "                  tobj          = ", b->result);
  addrline(state, "                  aobj          = ", ops[0].cell);
  line(state, "                  robj          = ( struct X_STRING * ) *aobj;");
  line(state, "                  __builtin_memcpy( tobj->data, robj->data, robj->curlen );");
  line(state, "                  tobj->curlen  = robj->curlen;");
  line(state, "                  tobj->maxlen  = tobj->curlen;");
  for (size_t i = 1; i < ops.size(); ++i) {
    addrline(state, "                  bobj          = ", ops[i].cell);
    line(state, "                  robj          = ( struct X_STRING * ) *bobj;");
    line(state, "                  __builtin_memcpy( tobj->data + tobj->curlen, robj->data, robj->curlen );");
    line(state, "                  tobj->curlen += robj->curlen;");
  }
  line(state, "                  tobj->maxlen  = tobj->curlen;");
  line(state, "               }");
  return 0;
}

// The value selector of a CASE or COALESCE pointed at an operand.
void selectorset(sqxcg_state_t *state, cg_node_block_t *sel, const opnd_t &o) {
  // The selector is three words inside the CASE or COALESCE block: pointer, length and offset.
  // Generated code fills them in when it runs, so a branch can be chosen without copying its
  // value; selectorcopy moves the value later, at the one place where the branches meet. The
  // pointer is loaded from the operand's cell, so it refers to the current record.
  line(state, "               {");
  line(state, "                  ptr        *aobj,      *robj;");
  line(state, "                  int        *p1len;");
  line(state, "                  hs_long_t  *p1offset;");
  addrline(state, "                  aobj     = ", o.cell);
  addrline(state, "                  robj     = ", &sel->sel.ptr);
  addrline(state, "                  p1len    = ", &sel->sel.len);
  addrline(state, "                  p1offset = ", &sel->sel.offset);
  line(state, "                  *robj     = *aobj;");
  linef(state, "                  *p1len    = %d;", o.len);
  linef(state, "                  *p1offset = %ld;", static_cast<long>(o.off));
  line(state, "               }");
}

// The selected value copied into the node's result.
void selectorcopy(sqxcg_state_t *state, cg_node_block_t *b, bool num) {
  line(state, "               {");
  line(state, "                  ptr        *robj,       tobj;");
  line(state, "                  int        *p1len;");
  line(state, "                  hs_long_t  *p1offset;");
  if (num) line(state, "                  double     tDouble;");
  addrline(state, "                  tobj     = ", b->result);
  addrline(state, "                  robj     = ", &b->sel.ptr);
  addrline(state, "                  p1len    = ", &b->sel.len);
  addrline(state, "                  p1offset = ", &b->sel.offset);
  // A number is widened to 8 bytes on its way, since the chosen branch may be a short column. The
  // offset is added to the selector's pointer word itself, so that word has to be set again before
  // another copy; each path to this code sets it first. For a text the 16-byte descriptor is
  // copied and the offset is not used.
  if (num) {
    line(state, "                  if( *p1offset )");
    line(state, "                  {");
    line(state, "                    *robj += *p1offset;");
    line(state, "                  }");
    line(state, "                  hsrftrc( *robj, *p1len, &tDouble);");
    line(state, "                  __builtin_memcpy( tobj, &tDouble, 8 );");
  } else {
    linef(state, "                  __builtin_memcpy( tobj, *robj, %d );", 16);
  }
  line(state, "               }");
}

// The CASE block a WHEN belongs to, or null when the WHEN does not stand directly under a CASE.
cg_node_block_t *caseof(const cg_node_block_t *when) {
  return when->parent != nullptr && when->parent->node != nullptr && when->parent->node->code == SQL_CASE
             ? when->parent
             : nullptr;
}

// After the value of a WHEN of a CASE with an operand: jump to the CASE label when the two differ.
hs_rc_t emitcasematch(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *when, char **cells[8]) {
  cg_node_block_t *w = blockof(when);
  // Reached from between() when the CASE has an operand and the WHEN a value to match, so neither
  // child is null here. The operand is child 0 of the CASE. A difference jumps to the label that
  // after() places behind this WHEN, where the next one starts; equal values fall into the code of
  // its result.
  cg_node_block_t *c = caseof(w);
  opnd_t a, v;
  hs_rc_t rc = operand(state, step, sqtchild(c->node, 0), cells, &a);
  if (rc == 0) rc = operand(state, step, sqtchild(when, 0), cells, &v);
  if (rc != 0) return rc;
  line(state, "               {");
  pairdecl(state, a.num);
  pairfetch(state, a, v);
  pairjump(state, a.num, "!=", w->falselab);
  line(state, "               }");
  return 0;
}

// An ELSE is stored as a last WHEN with no condition, that is with a null child 0. Child 0 of the
// CASE is the place of its operand, so a CASE needs more than one child to have an ELSE.
bool haselse(const sql_node_t *cas) {
  const sql_node_t *last = cas->nkids > 1 ? sqtchild(cas, cas->nkids - 1) : nullptr;
  return last != nullptr && last->code == SQL_WHEN && sqtchild(last, 0) == nullptr;
}

// A CASE without ELSE where no WHEN matched: the missing value, or a text of one blank.
hs_rc_t emitcasedefault(sqxcg_state_t *state, cg_node_block_t *b, bool num) {
  // This code stands behind the last WHEN, just after the label that a failing WHEN jumps to, so
  // it runs when none matched. It fills the selector like a matched branch would, and selectorcopy
  // then needs no special case.
  line(state, "               {");
  line(state, "                  ptr        *robj;");
  line(state, "                  int        *p1len;");
  line(state, "                  hs_long_t  *p1offset;");
  addrline(state, "                  robj     = ", &b->sel.ptr);
  addrline(state, "                  p1len    = ", &b->sel.len);
  addrline(state, "                  p1offset = ", &b->sel.offset);
  if (num) {
    // The missing value is put into a variable of the generated code and the selector pointed at
    // it, with the full length of 8 and offset 0.
    line(state, "                  qvgDefMissValue.d = MACMISSING;");
    line(state, "                  *robj             = &qvgDefMissValue.d;");
    linef(state, "                  *p1len            = %d;", 8);
  } else {
    // A one-blank X_STRING of its own: the selector leads to a text descriptor, never to the 8-byte union.
    auto *x = static_cast<X_STRING *>(poolget(state, sizeof(X_STRING) + 2));
    // Descriptor and character come in one allocation, made while the code is generated; the
    // running code just stores its address.
    if (x == nullptr)
      return nomem("cg_emit(): SQL_CASE (preorder) -> Attempt to allocate space for first true operand pointer failed");
    char *blank = reinterpret_cast<char *>(x + 1);
    blank[0] = ' ';
    x->maxlen = 1;
    x->curlen = 1;
    x->data = blank;
    line(state, "                  qvgDefMissValue.c = ' ';");
    addrline(state, "                  *robj             = ", x);
    line(state, "                  *p1len            = 1;");
  }
  line(state, "                  *p1offset         = 0;");
  line(state, "               }");
  return 0;
}

// COALESCE after operand i (not the last): the selector at it, and a jump out when it is not missing.
hs_rc_t emitfcoatest(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, int32_t i, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  opnd_t o;
  const hs_rc_t rc = operand(state, step, sqtchild(node, i), cells, &o);
  // Each operand but the last goes through here. The selector is set first and the value tested
  // afterwards, so the jump to the early-true label finds the selector at the operand that ended
  // the search. For three operands the tests stand behind the first and the second; the third is
  // taken without a test, whatever its value.
  if (rc != 0) return rc;
  line(state, "               {");
  line(state, "                  ptr        *aobj,      *robj;");
  line(state, "                  int        *p1len;");
  line(state, "                  hs_long_t  *p1offset;");
  if (o.num) {
    line(state, "                  ptr         tobj;");
    line(state, "                  double      tDouble;");
  } else {
    line(state, "                  struct X_STRING  *tobj;");
    line(state, "                  char        blank = ' ';");
  }
  addrline(state, "                  aobj     = ", o.cell);
  addrline(state, "                  robj     = ", &b->sel.ptr);
  addrline(state, "                  p1len    = ", &b->sel.len);
  addrline(state, "                  p1offset = ", &b->sel.offset);
  line(state, "                 *robj     = *aobj;");
  linef(state, "                 *p1offset = %ld;", static_cast<long>(o.off));
  if (o.num) {
    line(state, "                  tobj     = *aobj;");
    if (o.off != 0) linef(state, "                  tobj    += %ld;", static_cast<long>(o.off));
    linef(state, "                 *p1len    = %d;", o.len);
    linef(state, "                  hsrftrc( tobj, %d, &tDouble );", o.len);
    line(state, "                  if( !ZMISS( tDouble ) )");
  } else {
    line(state, "                  tobj     = ( struct X_STRING * ) *aobj;");
    line(state, "                 *p1len    = tobj->curlen;");
    // A text of nothing but blanks counts as missing here, as it does in the null test.
    line(state, "                  if( !vzAL( blank, tobj->data, *p1len ) )");
  }
  jumpto(state, b->earlytrue, "                  ");
  line(state, "               }");
  return 0;
}

// SWIT: the value of child `i` stored into the result.
hs_rc_t emitswitstore(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, int32_t i, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  opnd_t o;
  const hs_rc_t rc = operand(state, step, sqtchild(node, i), cells, &o);
  if (rc != 0) return rc;
  // Written twice for a SWIT, once behind each child, and both copies store into the same result
  // area. A text is stored as its 16-byte descriptor.
  line(state, "               {");
  line(state, "                  ptr  *aobj,   robj,   tobj;");
  if (o.num) {
    line(state, "                  int      rlen;");
    line(state, "                  double   rDouble;");
  }
  addrline(state, "                  tobj      = ", b->result);
  addrline(state, "                  aobj      = ", o.cell);
  line(state, "                  robj      = *aobj;");
  if (o.num) {
    linef(state, "                  rlen      = %d;", o.len);
    if (o.off != 0) linef(state, "                  robj     += %ld;", static_cast<long>(o.off));
    linef(state, "                  hsrftrc( robj, %d, &rDouble );", o.len);
    linef(state, "                  __builtin_memcpy( tobj, &rDouble, %d );", 8);
  } else {
    linef(state, "                  __builtin_memcpy( tobj, robj, %d );", 16);
  }
  line(state, "               }");
  return 0;
}

// LIKE through the bound matcher; the LIKE node itself is handed over, its run-time buffer keeps the compiled
// pattern.
hs_rc_t emitlike(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // Labels are swapped before the call, so the matcher's answer is used the same way for both
  // forms.
  if (node->code == SQL_NLKE) cgswaplabels(b);
  opnd_t a, c;
  hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &a);
  if (rc == 0) rc = operand(state, step, sqtchild(node, 1), cells, &c);
  if (rc != 0) return rc;
  line(state, "               {");
  line(state, "                  ptr   t;");
  line(state, "                  ptr         *p2,  *p3;");
  line(state, "                  ptr          t2,   t3;");
  // This hands the matcher the address of the tree node, so the node must live as long as the
  // generated function does.
  addrline(state, "                  t   = ", node);
  addrline(state, "                  p2  = ", a.cell);
  addrline(state, "                  p3  = ", c.cell);
  line(state, "                  t2  = *p2;");
  if (a.off != 0) linef(state, "                  t2 += %ld;", static_cast<long>(a.off));
  line(state, "                  t3  = *p3;");
  if (c.off != 0) linef(state, "                  t3 += %ld;", static_cast<long>(c.off));
  line(state, "                  dsfrc = likepat( t, t2, t3 );");
  line(state, "               }");
  dsfrctest(state, b);
  return 0;
}

// Where a select item's target column lives: the cell of the step's record that holds it (read when the code
// runs, since the executor may give the step its record only then) and the column; false when the step
// has no such column.
bool asgntarget(sqx_step_t *step, const sql_node_t *item, char ***cell, const sqx_colent_t **col) {
  // Columns are matched by symbol address and not by name. The output columns are searched first
  // and the carried ones second, so a symbol in both tables resolves to the output record;
  // carriedcopy then finds the other place. A column of length 0 counts as not found.
  const sql_node_t *target = sqtchild(item, 0);
  if (step == nullptr || target == nullptr || target->code != SQL_SYM) return false;
  const void *sym = target->symb.sym;
  if (sym == nullptr) return false;
  for (int32_t i = 0; i < step->noutcols; ++i)
    if (step->outcols[i].sym == sym) {
      *cell = &step->outrec;
      *col = &step->outcols[i];
      return (*col)->length > 0;
    }
  for (int32_t i = 0; i < step->ncarcols; ++i)
    if (step->carcols[i].sym == sym) {
      *cell = &step->workbuf;
      *col = &step->carcols[i];
      return (*col)->length > 0;
    }
  return false;
}

// One select item: the value written into the step's record at its column. A number shorter than 8 bytes
// keeps the high-order bytes of its widened value; a text is cut to the column or padded with blanks.
void emitstore(sqxcg_state_t *state, const opnd_t &v, char **rec, const sqx_colent_t *col);

// The carried copy of a select item's target that is also an output column: the step's own expressions
// read the named expression there (its work buffer, input slot 0), so both places get the value.
bool carriedcopy(sqx_step_t *step, const sql_node_t *item, const sqx_colent_t *primary, const sqx_colent_t **col) {
  const sql_node_t *target = sqtchild(item, 0);
  if (step == nullptr || target == nullptr || target->code != SQL_SYM || target->symb.sym == nullptr) return false;
  // The column already found is left out of the search, so the same place is not written twice.
  for (int32_t i = 0; i < step->ncarcols; ++i)
    if (step->carcols[i].sym == target->symb.sym && &step->carcols[i] != primary) {
      *col = &step->carcols[i];
      return (*col)->length > 0;
    }
  return false;
}

hs_rc_t emitasgn(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  char **rec = nullptr;
  const sqx_colent_t *col = nullptr;
  // An item without a target column writes no code and is not an error. In the walk this does not
  // come up, since emitted() has already asked for the target.
  if (!asgntarget(step, node, &rec, &col)) return 0;
  opnd_t v;
  const hs_rc_t rc = operand(state, step, sqtchild(node, 1), cells, &v);
  if (rc != 0) return rc;
  const sqx_colent_t *carried = nullptr;
  // Two stores may be written for one item: the copy in the work buffer first, then the output
  // record. The value's place is worked out once and used by both.
  if (rec == &step->outrec && carriedcopy(step, node, col, &carried)) {
    emitstore(state, v, &step->workbuf, carried);
  }
  emitstore(state, v, rec, col);
  return 0;
}

// The store of an item's value at the column of the record in the cell.
void emitstore(sqxcg_state_t *state, const opnd_t &v, char **rec, const sqx_colent_t *col) {
  const int32_t len = col->length;
  line(state, "               {");
  line(state, "                  ptr              *aobj;");
  line(state, "                  ptr              *recp;");
  line(state, "                  ptr               qvgDest;");
  if (v.num) {
    line(state, "                  ptr               qvgSource;");
    line(state, "                  double            rDouble;");
  } else {
    line(state, "                  int               symlen,   n;");
    line(state, "                  ptr               bufPtr;");
    line(state, "                  struct X_STRING  *robj;");
  }
  addrline(state, "                  recp       = ", rec);
  // The record pointer is tested at run time, and a step without a record stores nothing.
  line(state, "                  if( *recp )");
  line(state, "                  {");
  linef(state, "                  qvgDest    = *recp + %ld;", static_cast<long>(col->offset));
  addrline(state, "                  aobj       = ", v.cell);
  if (v.num) {
    // A value that already has the stored length is copied as it is. Otherwise it is widened to a
    // double and its last n bytes are taken: for a 4-byte column the copy starts at byte 4 of the
    // 8. Those are the high-order bytes where the low byte comes first in memory, so this offset
    // depends on the byte order.
    const int32_t n = len < 8 ? len : 8;
    line(state, "                  qvgSource  = *aobj;");
    if (v.off != 0) linef(state, "                  qvgSource += %ld;", static_cast<long>(v.off));
    if (v.len == n) {
      linef(state, "                  __builtin_memcpy( qvgDest, qvgSource, %d );", n);
    } else {
      linef(state, "                  hsrftrc( qvgSource, %d, &rDouble );", v.len);
      linef(state, "                  __builtin_memcpy( qvgDest, ( ( char * ) &rDouble ) + %d, %d );", 8 - n, n);
    }
  } else {
    line(state, "                  robj      = ( struct X_STRING * ) ( *aobj );");
    linef(state, "                  symlen    = %d;", len);
    // For a 5-byte column, 'abc' copies three bytes and then sets two blanks. A text longer than
    // the column loses its end without a message.
    line(state, "                  n         = robj->curlen < symlen ? robj->curlen : symlen;");
    line(state, "                  if( n > 0 )");
    line(state, "                  {");
    line(state, "                     __builtin_memcpy( qvgDest, robj->data, n );");
    line(state, "                  }");
    line(state, "                  if( n < symlen )");
    line(state, "                  {");
    line(state, "                     bufPtr = qvgDest + n;");
    line(state, "                     __builtin_memset( bufPtr, 0x20, symlen - n );");
    line(state, "                  }");
  }
  line(state, "                  }");
  line(state, "               }");
}

// The elements of a constant IN list in ascending order of their value (a range by its low bound): numbers
// as the generated test orders them, texts blank-padded; equal elements keep their order.
std::vector<sql_node_t *> inorder(sql_node_t *list) {
  std::vector<sql_node_t *> v;
  if (list == nullptr) return v;
  // A list that is not a SET is one element. Null children are dropped, so the result can be
  // shorter than nkids.
  if (list->code != SQL_SET) {
    v.push_back(list);
    return v;
  }
  for (int32_t i = 0; i < list->nkids; ++i)
    if (sqtchild(list, i) != nullptr) v.push_back(sqtchild(list, i));
  // A range is ordered by its low bound, which is its child 0.
  auto key = [](const sql_node_t *e) { return e->code >= SQL_RANB && e->code <= SQL_RANN ? sqtchild(e, 0) : e; };
  std::stable_sort(v.begin(), v.end(), [&](const sql_node_t *x, const sql_node_t *y) {
    const sql_node_t *a = key(x), *b = key(y);
    // The kind of the left element decides how both are compared. That works because inemitted()
    // lets a list through just when its elements are literals of one kind.
    if (a->code == SQL_LITN) return sqxdcmp(a->litn.value, b->litn.value) == SQX_LT;
    return zstrcom(a->litc.text, a->litc.length, b->litc.text, b->litc.length) < 0;
  });
  return v;
}

// IN and NOT IN over a constant list (elements in ascending order: a value below an element cannot equal a
// later one) or over a sub-query's answer.
hs_rc_t emitin(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // NOT IN swaps the labels first, so the rest of this method writes a plain IN test.
  if (node->code == SQL_NIN) cgswaplabels(b);
  sql_node_t *list = sqtchild(node, 1);
  if (list != nullptr && (list->code == SQL_SUBC || list->code == SQL_SUBA)) {
    // Without a false label in mode 1, one is made here and marked as owned, to be placed behind
    // the test. callsubq then finds a label in the parent block and does not make another.
    if (b->falselab == nullptr && b->jumpmode == 1) {
      b->falselab = cglabel(state, CG_LBL_IN);
      if (b->falselab == nullptr) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "emitPostorderIN(): Attempt to allocate space for QVG %s FALSE branch label character string failed",
                      sqlcodename(state->context, node->code));
        return nomem(text);
      }
      b->flags |= CG_OWN_FALSE;
    }
    // The tested value into the sub-query's value cell, the call, then its answer: a number, true when
    // neither missing nor 0.
    auto *r = static_cast<cg_resume_t *>(sqtgetx(list));
    // The same cell serves both ways: the tested value goes in before the call, and the
    // sub-query's answer is read from it afterwards. The value must therefore be stored before
    // callsubq writes the call.
    auto *cellv = static_cast<cg_valcell_t *>(r->values);
    opnd_t v, o;
    hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &v);
    if (rc == 0) rc = operand(state, step, list, cells, &o);
    if (rc != 0) return rc;
    line(state, "               {");
    line(state, "                  ptr   valtype,   valuNorC;");
    line(state, "                  ptr  *aobj,      robj;");
    addrline(state, "                  valuNorC   = ", cellv);
    addrline(state, "                  valtype    = ", &cellv->type);
    addrline(state, "                  aobj       = ", v.cell);
    line(state, "                  robj       = *aobj;");
    if (v.num) {
      if (v.off != 0) linef(state, "                  robj      += %ld;", static_cast<long>(v.off));
      linef(state, "                  hsrftrc( robj, %d, valuNorC );", v.len);
      line(state, "                 *( int * ) valtype = NUMERIC;");
    } else {
      linef(state, "                  __builtin_memcpy( valuNorC, robj, %d );", 16);
      line(state, "                  *( int * ) valtype = CHARACTER;");
    }
    line(state, "               }");
    // The call ends the current case of the generated function, so the block above is closed
    // before it and a new one opened after it. Local variables do not survive the return; the
    // answer is fetched again through its fixed address.
    rc = callsubq(state, step, list);
    if (rc != 0) return rc;
    line(state, "               {");
    line(state, "                  ptr     *aobj,     *bobj;");
    line(state, "                  ptr      robj,      tobj;");
    line(state, "                  int      alen,      blen,   rlen;");
    line(state, "                  double   rDouble;");
    fetchnum(state, o, "aobj", "robj", "rDouble");
    if (b->jumpmode == 1) {
      line(state, "                  if( !ZMISS( rDouble ) && ( rDouble != 0.0 ) )");
    } else {
      line(state, "                  if( ZMISS( rDouble ) || ( rDouble == 0.0 ) )");
    }
    jumpto(state, target(b), "                  ");
    line(state, "               }");
    return 0;
  }
  const std::vector<sql_node_t *> elems = inorder(list);
  const char *name = sqlcodename(state->context, node->code);
  char *earlytrue = b->truelab, *earlyfalse = b->falselab, *own = nullptr;
  char text[160];
  // One of the two outcomes has to fall through, and the new label at the end of the test stands
  // for it: false in mode 1, true in mode 2. The other outcome uses the label of the node. Both
  // can then be jumped to from the middle of the list.
  if (b->jumpmode == 1) {
    own = earlyfalse = cglabel(state, CG_LBL_IN);
    std::snprintf(text, sizeof text,
                  "emitPostorderIN(): Attempt to allocate space for QVG %s early-false branch label character string failed",
                  name);
  } else {
    own = earlytrue = cglabel(state, CG_LBL_IN);
    std::snprintf(text, sizeof text,
                  "emitPostorderIN(): Attempt to allocate space for QVG %s early-true branch label character string failed",
                  name);
  }
  if (own == nullptr) return nomem(text);
  // Every operand's place first: a character column's set-up code stands before the test's block.
  opnd_t v;
  // The place of the tested value is worked out once, but the fetches are written again for each
  // element or bound, since address() returns a place and not a loaded value.
  hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &v);
  std::vector<opnd_t> lo(elems.size()), hi(elems.size());
  for (size_t i = 0; rc == 0 && i < elems.size(); ++i) {
    sql_node_t *e = elems[i];
    const bool range = e->code >= SQL_RANB && e->code <= SQL_RANN;
    rc = operand(state, step, range ? sqtchild(e, 0) : e, cells, &lo[i]);
    if (rc == 0 && range) rc = operand(state, step, sqtchild(e, 1), cells, &hi[i]);
  }
  if (rc != 0) return rc;
  line(state, "               {");
  pairdecl(state, v.num);
  for (size_t i = 0; i < elems.size(); ++i) {
    const int32_t code = elems[i]->code;
    if (code >= SQL_RANB && code <= SQL_RANN) {
      // The range code says which ends belong to the range: RANB both, RANL the low one, RANH the
      // high one, RANN neither. An end that belongs is tested with "<" on the low side and "<=" on
      // the high side; an end that does not belong uses the opposite pair. A value beyond the high
      // bound goes on to the next element.
      const bool loinc = code == SQL_RANB || code == SQL_RANL;
      const bool hiinc = code == SQL_RANB || code == SQL_RANH;
      pairfetch(state, v, lo[i]);
      pairjump(state, v.num, loinc ? "<" : "<=", earlyfalse);
      pairfetch(state, v, hi[i]);
      pairjump(state, v.num, hiinc ? "<=" : "<", earlytrue);
      continue;
    }
    // For the list 3, 7 in mode 1, the value 1 fails the first equality, is below 3 and leaves at
    // once as false. The value 5 passes both elements without a jump and reaches the end. After
    // the last element a "<" test would change nothing, so none is written.
    pairfetch(state, v, lo[i]);
    pairjump(state, v.num, "==", earlytrue);
    if (i + 1 < elems.size()) pairjump(state, v.num, "<", earlyfalse);
  }
  // Running off the end of the list means no element matched. In mode 2 that needs a jump to the
  // false label, because the own label that follows stands for true.
  if (b->jumpmode == 2) linef(state, "                  goto %s;", b->falselab);
  line(state, "               }");
  place(state, own);
  return 0;
}

// A keyed IN test of one value: the value into the lookup's value cell with its type, then the lookup.
hs_rc_t emitinx(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  // The negated form swaps labels here and then shares the code below.
  if (node->code == SQL_NINX) cgswaplabels(b);
  sql_node_t *lk = sqtchild(node, 1);
  auto *r = static_cast<cg_resume_t *>(sqtgetx(lk));
  // The value cell was made by getblk for the lookup node. The tested value is written there
  // together with a type word, because the lookup routine takes one pointer for numbers and texts
  // alike.
  auto *cellv = static_cast<cg_valcell_t *>(r->values);
  opnd_t v;
  const hs_rc_t rc = operand(state, step, sqtchild(node, 0), cells, &v);
  if (rc != 0) return rc;
  line(state, "               {");
  line(state, "                  ptr   valtype,   valuNorC;");
  line(state, "                  ptr  *aobj,      robj;");
  addrline(state, "                  valuNorC   = ", cellv);
  addrline(state, "                  valtype    = ", &cellv->type);
  addrline(state, "                  aobj       = ", v.cell);
  line(state, "                  robj       = *aobj;");
  if (v.num) {
    if (v.off != 0) linef(state, "                  robj      += %ld;", static_cast<long>(v.off));
    // Widens the number straight into the value cell, without a local variable between.
    linef(state, "                  hsrftrc( robj, %d, valuNorC );", v.len);
    line(state, "                 *( int * ) valtype = NUMERIC;");
  } else {
    linef(state, "                  __builtin_memcpy( valuNorC, robj, %d );", 16);
    line(state, "                  *( int * ) valtype = CHARACTER;");
  }
  line(state, "               }");
  line(state, "               {");
  line(state, "                  ptr   val,   t,   valn;");
  addrline(state, "                  t    = ", lk);
  addrline(state, "                  val  = ", cellv);
  // The address of the count is passed and not its value, so the routine works on the field in the
  // resume record when the code runs.
  addrline(state, "                  valn = ", &r->nvalues);
  line(state, "                  dsfrc = sqxlkup( gcb, val, valn, t );");
  line(state, "               }");
  dsfrctest(state, b);
  return 0;
}

// A keyed IN test of several values: the lookup routine takes them from the current records itself.
hs_rc_t emitinxm(sqxcg_state_t *state, sql_node_t *node) {
  cg_node_block_t *b = blockof(node);
  if (node->code == SQL_NIXM) cgswaplabels(b);
  // The lookup is searched among all children, as the tested values stand there too. With no LKUP
  // child the node itself would be passed; emitted() asks for one with a column table first.
  sql_node_t *lk = node;
  for (int32_t i = 0; i < node->nkids; ++i)
    if (sqtchild(node, i) != nullptr && sqtchild(node, i)->code == SQL_LKUP) lk = sqtchild(node, i);
  line(state, "               {");
  line(state, "                  ptr   u,   t;");
  // No column table of its own: the lookup reads the value places its description holds.
  line(state, "                  u   = 0;");
  addrline(state, "                  t   = ", lk);
  line(state, "                  dsfrc = sqxlkupm( gcb, u, t );");
  line(state, "               }");
  dsfrctest(state, b);
  return 0;
}

// The function call of an FLST node: its name symbol (child 0), kind (1 numeric and 2 character library
// function, 4 and 8 PUT of a number and a text, 16 and 32 INPUT into a number and a text) and code.
const sql_sym_t *fnsym(const sql_node_t *node) {
  // A call counts as known when child 0 is a symbol and that symbol is of the calculated kind. All
  // other shapes give null, and fnkind then returns 0, which fnemitted refuses.
  const sql_node_t *name = sqtchild(node, 0);
  const sql_sym_t *s = name != nullptr && name->code == SQL_SYM ? static_cast<const sql_sym_t *>(name->symb.sym) : nullptr;
  return s != nullptr && s->kind == SYM_CALC ? s : nullptr;
}
int32_t fnkind(const sql_node_t *node) {
  const sql_sym_t *s = fnsym(node);
  // The kind is a small number kept in a pointer field, so it is converted back and not followed
  // as a pointer.
  return s != nullptr ? static_cast<int32_t>(reinterpret_cast<intptr_t>(s->calc.datum)) : 0;
}
// The arguments of a call: its children from 1 on without the format leaf; the format leaf.
std::vector<sql_node_t *> fnargs(sql_node_t *node, sql_node_t **fmt) {
  std::vector<sql_node_t *> v;
  if (fmt != nullptr) *fmt = nullptr;
  // Starts at 1 because child 0 is the function's name. Null children and format leaves are left
  // out, so an argument's position in the result can differ from its child number. When there are
  // several format leaves the first one is reported.
  for (int32_t i = 1; i < node->nkids; ++i) {
    sql_node_t *k = sqtchild(node, i);
    if (k == nullptr) continue;
    if (k->code == SQL_FMT) {
      if (fmt != nullptr && *fmt == nullptr) *fmt = k;
      continue;
    }
    v.push_back(k);
  }
  return v;
}

// A call of a WHERE library function, a PUT or an INPUT. A library function's problem (a non-zero status,
// or an arithmetic exception inside it) goes through func_rc: reported once per call node, a missing or
// empty result; a failing function ends the expression with -3.
hs_rc_t callfunc(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  const sql_sym_t *sym = fnsym(node);
  const int32_t kind = fnkind(node);
  sql_node_t *fmt = nullptr;
  const std::vector<sql_node_t *> args = fnargs(node, &fmt);
  std::vector<opnd_t> ops(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const hs_rc_t rc = operand(state, step, args[i], cells, &ops[i]);
    if (rc != 0) return rc;
  }
  // The call block ties together what the run-time helpers need: symbol, node, format, result kind
  // and capacity. It is filled now, and the generated code passes its address.
  auto *f = static_cast<cg_fncall_t *>(poolget(state, sizeof(cg_fncall_t)));
  if (f == nullptr) return nomem("callfunc(): Attempt to allocate space for QVG callfunc() call block failed");
  f->sym = sym;
  f->node = node;
  f->fmt = fmt;
  // A positive vtype means a text result and is also its capacity; a number gets a capacity of 0.
  f->chres = node->vtype > 0 ? 1 : 0;
  f->cap = node->vtype > 0 ? node->vtype : 0;
  f->kind = kind;
  // The conversions take exactly one value, which fnemitted has checked, so ops[0] exists. They
  // differ in what is passed: kind 4 widens the number and passes a double, kind 16 and 32 pass
  // the text descriptor, and kind 8 gets no separate format argument, though the call block holds
  // the format.
  if (kind == 4 || kind == 8 || kind == 16 || kind == 32) {
    const opnd_t &a = ops[0];
    line(state, "               {");
    if (kind == 4) {
      line(state, "                  ptr      t,    t1,   fnc,   fmt,   blkres;");
      line(state, "                  ptr     *p1;");
      line(state, "                  double   data;");
    } else if (kind == 8) {
      line(state, "                  ptr   t,    t1,   fnc,   blkres;");
      line(state, "                  ptr  *p1;");
    } else {
      line(state, "                  ptr   t,    fnc,   fmt,   blkres;");
      line(state, "                  ptr  *p1;");
      line(state, "                  ptr   t1;");
    }
    addrline(state, "                  t      = ", node);
    addrline(state, "                  fnc    = ", f);
    if (kind != 8) addrline(state, "                  fmt    = ", fmt);
    addrline(state, "                  blkres = ", b->result);
    addrline(state, "                  p1  = ", a.cell);
    line(state, "                  t1  = *p1;");
    if (kind == 4) {
      if (a.off != 0) linef(state, "                  t1 += %ld;", static_cast<long>(a.off));
      linef(state, "                  hsrftrc( t1, %d, &data );", a.len);
      line(state, "                  dsfrc = putnum( gcb, t, fnc, fmt, data, blkres );");
    } else if (kind == 8) {
      line(state, "                  dsfrc = outputchar( gcb, t, fnc, t1, blkres );");
    } else if (kind == 16) {
      if (a.off != 0) linef(state, "                  t1 += %ld;", static_cast<long>(a.off));
      line(state, "                  dsfrc = inputnum( gcb, t, fnc, fmt, t1, blkres );");
    } else {
      line(state, "                  dsfrc = inputchar( gcb, t, fnc, fmt, t1, blkres );");
    }
    line(state, "               }");
    return 0;
  }
  // A library function: its routine now, from its code.
  void *routine = nullptr;
  const int64_t code = sym != nullptr ? sym->calc.code : 0;
  // The routine is looked up while the code is generated, and its address is written into the text
  // as a constant. An unknown code is reported here and ends the generation of the expression with
  // kRcBadFunc, before any part of the call is written.
  if (hsfuncaddr(code, &routine) != 0 || routine == nullptr) {
    xpprintf("callfunc(): xftype == %s -> invalid u.func.code (%ld); aborting...\n", kind == 1 ? "FTYP_FNC_N" : "FTYP_FNC_C",
             static_cast<long>(code));
    xprcmsg(kRcBadFunc);
    return kRcBadFunc;
  }
  // The low 16 bits of the code are a 1-based row of the function table: code 0x20005 gives row 5,
  // which is wh_fntab[4]. Rows outside the table count as taking their arguments through the
  // record.
  const int32_t fnrow = static_cast<int32_t>(code & 0xFFFF);
  const bool byvalue = fnrow >= 1 && fnrow <= WH_NFUNC && (wh_fntab[fnrow - 1].flags & WHF_BYVALUE) != 0;
  // At least one element, because the generated code declares an array of this size and a call
  // without arguments would otherwise declare an empty one.
  const size_t n = args.size() > 0 ? args.size() : 1;
  f->slots = static_cast<wh_argslot_t *>(poolget(state, sizeof(wh_argslot_t) * n));
  if (f->slots == nullptr) return nomem("callfunc(): Attempt to allocate space for QVG callfunc() call block failed");
  // The kinds of the arguments are fixed, so they are filled in now. The slot values are set by
  // the generated code before each call.
  for (size_t i = 0; i < args.size(); ++i) f->slots[i].kind = ops[i].num ? WH_ARGNUM : WH_ARGCHAR;
  f->rec.kind = 1;
  f->rec.context = f->context;
  f->rec.mode = 1;
  f->rec.count = static_cast<int64_t>(args.size());
  f->rec.slots = f->slots;
  // Two labels steer the call: one for a failed status or an exception, one for the way past the
  // error handling when the status is 0.
  char *errlab = cglabel(state, CG_LBL_CALL_FUNC);
  if (errlab == nullptr)
    return nomem("callfunc(): Attempt to allocate space for QVG callfunc() error label character string failed");
  char *oklab = cglabel(state, CG_LBL_CALL_FUNC);
  if (oklab == nullptr)
    return nomem("callfunc(): Attempt to allocate space for QVG callfunc() return code ok label character string failed");
  line(state, "               {");
  line(state, "                  ptr               t,      fnc,    fmt,    blkres;");
  line(state, "                  ptr              *aobj,  *parm;");
  line(state, "                  ptr               nobj,   pobj;");
  line(state, "                  u_igfptr          fptr;");
  linef(state, "                  double            data[ %d ];", static_cast<int>(n));
  line(state, "                  struct X_STRING  *cobj;");
  // The flag is raised before the call and lowered on both ways out, at the break after a failure
  // and at the end of the block. A new way out of this block has to lower it too.
  line(state, "                  dsflag = 1;");
  addrline(state, "                  fptr   = ", routine);
  addrline(state, "                  blkres = ", b->result);
  addrline(state, "                  pobj   = ", &f->rec);
  if (f->chres) {
    // The handler writes the text's length; an empty text until it does.
    line(state, "                  cobj   = ( struct X_STRING * ) blkres;");
    linef(state, "                  cobj->maxlen = %d;", f->cap);
    line(state, "                  cobj->curlen = 0;");
  }
  // An exception inside the function comes back at the save call with a result other than QV_OK.
  // It is turned into status 2 and sent to the error label, so it is handled like a status that
  // the function returned itself.
  auto guarded = [&](const char *call) {
    line(state, "                  if( qvtSaveContext( qvgThreadHandle, qvgContextBuffer ) != QV_OK )");
    line(state, "                  {");
    line(state, "                     dsfrc  = 2;");
    linef(state, "                     goto %s;", errlab);
    line(state, "                  }");
    line(state, "                  else");
    line(state, "                  {");
    linef(state, "                     %s", call);
    line(state, "                  }");
  };
  // Such a function gets the double itself as its first argument. fnemitted has made sure that
  // there is exactly one argument and that it is a number.
  if (byvalue) {
    addrline(state, "                  aobj   = ", ops[0].cell);
    line(state, "                  nobj   = *aobj;");
    if (ops[0].off != 0) linef(state, "                  nobj  += %ld;", static_cast<long>(ops[0].off));
    linef(state, "                  hsrftrc( nobj, %d, &data );", ops[0].len);
    guarded("dsfrc  = fptr( data[ 0 ], blkres );");
  } else {
    for (size_t i = 0; i < args.size(); ++i) {
      addrline(state, "                  aobj   = ", ops[i].cell);
      if (ops[i].num) {
        line(state, "                  nobj   = *aobj;");
        if (ops[i].off != 0) linef(state, "                  nobj  += %ld;", static_cast<long>(ops[i].off));
        // The slot is made to point at an element of the local array, so it is good during this
        // call and has to be set again for the next one. Each argument has its own element,
        // because all of them must stay readable at the same time.
        addrline(state, "                  parm   = ", &f->slots[i].value);
        linef(state, "                  hsrftrc( nobj, %d, &( data[ %d ] ) );", ops[i].len, static_cast<int>(i));
        linef(state, "                 *parm   = ( char * ) &(data[ %d ] );", static_cast<int>(i));
      } else {
        line(state, "                  cobj   = ( struct X_STRING * ) *aobj;");
        addrline(state, "                  parm   = ", &f->slots[i].value);
        // A text needs no copy: the slot takes the descriptor's address as it is.
        line(state, "                 *parm   = cobj;");
      }
    }
    guarded("dsfrc = fptr( pobj, blkres );");
  }
  line(state, "                  if( dsfrc == 0 )");
  line(state, "                  {");
  linef(state, "                     goto %s;", oklab);
  line(state, "                  }");
  // Reached by falling through with a non-zero status or by the jump after an exception. func_rc
  // decides how it goes on: below 0 sets rc to -3 and breaks out of the case, any other answer
  // continues behind the OK label with the result that is there.
  linef(state, "                  %s:", errlab);
  addrline(state, "                  fnc    = ", f);
  line(state, "                  dsfrc  = func_rc( dsfrc, fnc, blkres, pobj );");
  line(state, "                  if( dsfrc < 0 )");
  line(state, "                  {");
  line(state, "                     dsflag = 0;");
  line(state, "                     rc     = -3;");
  line(state, "                     break;");
  line(state, "                  }");
  linef(state, "                  %s:", oklab);
  if (f->chres) {
    line(state, "                  cobj   = ( struct X_STRING * ) blkres;");
    // The length that came back is forced into 0 to the capacity before other code uses it. With a
    // capacity of 8, a length of 12 becomes 8 and a length of -1 becomes 0.
    linef(state, "                  if( cobj->curlen < 0 || cobj->curlen > %d )", f->cap);
    line(state, "                  {");
    linef(state, "                     cobj->curlen = cobj->curlen < 0 ? 0 : %d;", f->cap);
    line(state, "                  }");
  }
  line(state, "                  dsflag = 0;");
  line(state, "               }");
  return 0;
}

// The call of a sub-query: the generated function returns SQXSUBQ and is entered again at the next resume
// point once the sub-query delivered its value into the node's value cell.
hs_rc_t callsubq(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node) {
  cg_node_block_t *b = blockof(node);
  cg_node_block_t *p = b->parent;
  if (node->code == SQL_SUBC && p != nullptr && p->node != nullptr && p->jumpmode == 1 && p->falselab == nullptr) {
    p->falselab = cglabel(state, CG_LBL_SUBQ);
    if (p->falselab == nullptr)
      return nomem("emitPreorderSUBAC(): Attempt to allocate space for SQL_SUBC label character string failed");
    p->flags |= CG_OWN_FALSE;
  }
  auto *r = static_cast<cg_resume_t *>(sqtgetx(node));
  // Records the thread count of the moment with the resume record.
  r->thread = state->threads;
  line(state, "               {");
  line(state, "                  ptr   step, subq, val;");
  addrline(state, "                  step = ", step);
  addrline(state, "                  subq = ", node);
  addrline(state, "                  val  = ", r->values);
  line(state, "                  sq_prolog( step, subq, val );");
  line(state, "                  return( SQXSUBQ );");
  line(state, "               }");
  // The number is raised first and then used, so each call gets a case number of its own. The
  // return above leaves the function; the lines that follow close the current case and open the
  // next one, in which the rest of the expression is written. Labels in C belong to the whole
  // function, so jumps across the cases still work.
  r->resume = ++state->counters[CG_RESUME];
  line(state, "            }");
  line(state, "            break;");
  linef(state, "            case %d:", r->resume);
  line(state, "            {");
  // This variable is declared at the level of the new case and not in an inner block, because the
  // EXISTS code written later in after() uses it by the name norows.
  if ((b->flags & (CG_UNDER_EXISTS | CG_UNDER_CMP)) != 0) {
    line(state, "               ptr   norows;");
    addrline(state, "               norows = ", &r->norows);
  }
  if ((b->flags & CG_UNDER_CMP) != 0 && p != nullptr) {
    // A comparison with a sub-query that gave no rows is false. In mode 2 that means a jump to the
    // false label. In mode 1 false means falling through, so the jump goes to an exit label placed
    // right behind the comparison. The label is made once, even if both operands are sub-queries.
    const char *to = p->jumpmode == 2 ? p->falselab : nullptr;
    if (to == nullptr) {
      if (p->exitlab == nullptr) {
        p->exitlab = cglabel(state, CG_LBL_EXIT);
        if (p->exitlab == nullptr) return nomem("callsubq(): Attempt to allocate space for QVG exit label character string failed");
        p->flags |= CG_OWN_EXIT;
      }
      to = p->exitlab;
    }
    line(state, "               {");
    line(state, "                  if( *( int * ) norows != 0 )");
    jumpto(state, to, "                  ");
    line(state, "               }");
  }
  return 0;
}

// The set-up of a node before its children.
hs_rc_t before(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node) {
  cg_node_block_t *b = blockof(node);
  // A condition starts with its parent's labels and mode, and the cases below change them for the
  // node and so for its children. A node that leaves a value inherits nothing and begins with null
  // labels.
  if (logical(node) && b->parent != nullptr) {
    b->truelab = b->parent->truelab;
    b->falselab = b->parent->falselab;
    b->jumpmode = b->parent->jumpmode;
  }
  switch (node->code) {
    // An OR runs its operands in mode 1, so the first true one jumps out. Take (a OR b) AND c with
    // false label F: the AND has no true label, so the OR makes its own label L. A true a or b
    // jumps to L; if both fail, after() writes a jump to F and then places L, and c follows. The
    // false label is set to null because a false operand just falls into the next one.
    case SQL_LOR:
      b->jumpmode = 1;
      b->falselab = nullptr;
      if (b->truelab == nullptr) {
        b->truelab = cglabel(state, CG_LBL_ANDOR);
        if (b->truelab == nullptr)
          return nomem("cg_emit(): SQL_LOR (preorder) -> Attempt to allocate space for QVG true label character "
                       "string failed");
        b->flags |= CG_OWN_TRUE;
      }
      break;
    // The mirror image of OR: operands run in mode 2 and the first false one jumps out. A false
    // label from above is used as it is, otherwise one is made and placed behind the node, so that
    // a false AND inside an OR goes on with the next operand.
    case SQL_LAND:
      b->jumpmode = 2;
      b->truelab = nullptr;
      if (b->falselab == nullptr) {
        b->falselab = cglabel(state, CG_LBL_ANDOR);
        if (b->falselab == nullptr)
          return nomem("cg_emit(): SQL_LAND (preorder) -> Attempt to allocate space for QVG false label character "
                       "string failed");
        b->flags |= CG_OWN_FALSE;
      }
      break;
    case SQL_LNOT:
    // Both nodes do their negation by swapping alone. For NOT the children inherit the swapped
    // labels and no further code is written; for NOT EXISTS the shared test in after() uses them.
    case SQL_NEXS:
      cgswaplabels(b);
      break;
    case SQL_LTON:
      // The condition below a value node gets a fresh true label and mode 1, cut off from the
      // jumps outside.
      b->truelab = cglabel(state, CG_LBL_LTON);
      if (b->truelab == nullptr)
        return nomem("cg_emit(): SQL_LTON (preorder) -> Attempt to allocate space for QVG true label character "
                     "string failed");
      b->flags |= CG_OWN_TRUE;
      b->jumpmode = 1;
      break;
    case SQL_CASE:
      b->sel.ptr = poolget(state, 8);
      if (b->sel.ptr == nullptr)
        return nomem("cg_emit(): SQL_CASE (preorder) -> Attempt to allocate space for first true operand pointer failed");
      b->done = cglabel(state, CG_LBL_DONE);
      if (b->done == nullptr)
        return nomem("cg_emit(): SQL_CASE (preorder) -> Attempt to allocate space for QVG case done label character "
                     "string failed");
      // Mode 2 with both labels null: the false label is made by the first WHEN and changes from
      // one WHEN to the next.
      b->jumpmode = 2;
      b->truelab = nullptr;
      b->falselab = nullptr;
      break;
    case SQL_WHEN: {
      // A WHEN fails to the CASE's current label; each WHEN gets a new one.
      cg_node_block_t *c = caseof(b);
      if (c != nullptr && c->falselab == nullptr) {
        c->falselab = cglabel(state, CG_LBL_CASE);
        if (c->falselab == nullptr)
          return nomem("cg_emit(): Attempt to allocate space for QVG case label character string failed");
      }
      // The condition of a searched WHEN inherits this label and mode 2, so when it fails it jumps
      // behind the WHEN and when it holds it falls into the result. after() places the label and
      // sets it to null in the CASE block, which makes the next WHEN create a new one.
      b->falselab = c != nullptr ? c->falselab : nullptr;
      b->truelab = nullptr;
      b->jumpmode = 2;
      break;
    }
    // The switch word is the step's setcnt field, read each time the code runs. With 0 the code of
    // child 0 runs and then jumps to the done label; with any other value the jump goes to child
    // 1.
    case SQL_SWIT:
      // The step's switch word chooses child 1 when it is non-zero: child 0's code is jumped over.
      b->earlytrue = cglabel(state, CG_LBL_EARLY_TRUE);
      if (b->earlytrue == nullptr)
        return nomem("cg_emit(): SQL_SWIT (preorder) -> Attempt to allocate space for l1 label character string failed");
      b->done = cglabel(state, CG_LBL_DONE);
      if (b->done == nullptr)
        return nomem("cg_emit(): SQL_SWIT (preorder) -> Attempt to allocate space for l2 label character string failed");
      line(state, "               {");
      line(state, "                  int  *swit_src_p;");
      addrline(state, "                  swit_src_p = ", &step->setcnt);
      line(state, "                  if( *swit_src_p )");
      line(state, "                  {");
      linef(state, "                     goto %s;", b->earlytrue);
      line(state, "                  }");
      line(state, "               }");
      break;
    case SQL_FCOA:
      b->earlytrue = cglabel(state, CG_LBL_EARLY_TRUE);
      if (b->earlytrue == nullptr)
        return nomem("cg_emit(): SQL_FCOA (preorder) -> Attempt to allocate space for l1 label character string failed");
      b->sel.ptr = poolget(state, 8);
      if (b->sel.ptr == nullptr)
        return nomem("cg_emit(): SQL_FCOA (preorder) -> Attempt to allocate space for p1 pointer failed");
      break;
    default:
      break;
  }
  return 0;
}

// The code between two children of a node (`done` children finished).
hs_rc_t between(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, int32_t done, char **cells[8]) {
  // This applies to a CASE with an operand, where the value to match has just been computed. In a
  // searched CASE child 0 of the WHEN is a condition whose own code has already jumped, so nothing
  // is written here.
  if (node->code == SQL_WHEN && done == 1) {
    cg_node_block_t *c = caseof(blockof(node));
    if (c != nullptr && sqtchild(c->node, 0) != nullptr && sqtchild(node, 0) != nullptr)
      return emitcasematch(state, step, node, cells);
  }
  // The value of child 0 is stored and the code of child 1 skipped. The early-true label, the
  // target of the switch test in before(), is placed at the start of child 1.
  if (node->code == SQL_SWIT && done == 1) {
    cg_node_block_t *b = blockof(node);
    const hs_rc_t rc = emitswitstore(state, step, node, 0, cells);
    if (rc != 0) return rc;
    linef(state, "                  goto %s;", b->done);
    linef(state, "                  %s:", b->earlytrue);
    line(state, "                  ;");
    return 0;
  }
  // `done` counts finished children, so the one to test is done - 1. The last child gets no call
  // here; after() takes it over.
  if (node->code == SQL_FCOA && done >= 1 && done < node->nkids) return emitfcoatest(state, step, node, done - 1, cells);
  return 0;
}

// The code of a node after its children.
hs_rc_t after(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  hs_rc_t rc = 0;
  switch (node->code) {
    // Falling out of the last operand means false. Under a parent in mode 2 that needs a jump;
    // under one in mode 1 falling through already says false. An own true label is placed after
    // this jump, so true operands land behind it.
    case SQL_LOR:
      // Every operand was false.
      if (b->parent != nullptr && b->parent->jumpmode == 2) linef(state, "               goto %s;", b->parent->falselab);
      break;
    // Falling out of the last operand means true, which needs a jump when the parent is in mode 1.
    // Under a parent in mode 2 falling through already means true.
    case SQL_LAND:
      // Every operand was true.
      if (b->parent != nullptr && b->parent->jumpmode == 1) linef(state, "               goto %s;", b->parent->truelab);
      break;
    // Uses the variable norows that callsubq declared in the current case, so the sub-query's call
    // must have been written before. Zero means that rows were found. NOT EXISTS had its labels
    // swapped in before(), so one test serves both.
    case SQL_EXST:
    case SQL_NEXS:
      line(state, "               {");
      if (b->jumpmode == 1) {
        linef(state, "                  if( !( *( int * ) norows ) ) goto %s;", b->truelab);
      } else {
        linef(state, "                  if( ( *( int * ) norows ) ) goto %s;", b->falselab);
      }
      line(state, "               }");
      break;
    case SQL_XTOL:
      rc = emitxtol(state, step, node, cells);
      break;
    case SQL_LTON:
      rc = emitlton(state, node);
      break;
    case SQL_BETW:
    case SQL_NBTW:
      rc = emitbetween(state, step, node, cells);
      break;
    case SQL_CONT:
    case SQL_NCON:
    case SQL_SDX:
    case SQL_NSDX:
      rc = emittextfn(state, step, node, cells);
      break;
    case SQL_LIKE:
    case SQL_NLKE:
      rc = emitlike(state, step, node, cells);
      break;
    case SQL_ASGN:
      rc = emitasgn(state, step, node, cells);
      break;
    case SQL_IN:
    case SQL_NIN:
      rc = emitin(state, step, node, cells);
      break;
    case SQL_INX:
    case SQL_NINX:
      rc = emitinx(state, step, node, cells);
      break;
    case SQL_INXM:
    case SQL_NIXM:
      rc = emitinxm(state, node);
      break;
    case SQL_FLST:
      rc = callfunc(state, step, node, cells);
      break;
    case SQL_ISNL:
    case SQL_NTNL:
      rc = emitisnull(state, step, node, cells);
      break;
    case SQL_ANEG:
      rc = emitneg(state, step, node, cells);
      break;
    case SQL_APOW:
      rc = emitpow(state, step, node, cells);
      break;
    case SQL_MIN:
    case SQL_MAX:
      rc = emitminmax(state, step, node, cells);
      break;
    case SQL_CONC:
      rc = emitconc(state, step, node, cells);
      break;
    // The second store belongs to child 1. The done label behind it is where the path through
    // child 0 comes out, with its value already in the result.
    case SQL_SWIT:
      rc = emitswitstore(state, step, node, 1, cells);
      if (rc != 0) break;
      linef(state, "                  %s:", blockof(node)->done);
      line(state, "                  ;");
      break;
    case SQL_WHEN: {
      // The WHEN matched: the selector at its result, then out of the CASE; a failing WHEN goes on here.
      cg_node_block_t *c = caseof(b);
      if (c == nullptr) break;
      opnd_t o;
      rc = operand(state, step, sqtchild(node, 1), cells, &o);
      if (rc != 0) break;
      // The order matters: first the selector, then the jump to the end of the CASE, then the
      // label of the failing path. Placed earlier, the label would lead a failed WHEN into the
      // result of this one.
      selectorset(state, c, o);
      linef(state, "               goto %s;", c->done);
      if (c->falselab != nullptr) place(state, c->falselab);
      c->falselab = nullptr;
      break;
    }
    case SQL_CASE:
      // The default code is written before the done label, so matched branches jump over it. With
      // an ELSE it is not needed, as the ELSE sets the selector without a condition.
      if (!haselse(node)) rc = emitcasedefault(state, b, numeric(node));
      if (rc != 0) break;
      place(state, b->done);
      line(state, "               ;");
      selectorcopy(state, b, numeric(node));
      break;
    case SQL_FCOA: {
      opnd_t o;
      rc = operand(state, step, sqtchild(node, node->nkids - 1), cells, &o);
      if (rc != 0) break;
      line(state, " ");
      // The last operand is reached when all earlier ones were missing, and it is selected
      // untested. Earlier operands jump to the label behind it with their own selector, and one
      // copy serves them all.
      selectorset(state, b, o);
      place(state, b->earlytrue);
      line(state, "               ;");
      selectorcopy(state, b, o.num);
      break;
    }
    default:
      // Both comparison families and the four arithmetic codes are found by range. Any other kind
      // that arrives here, such as NOT, writes no code and just gets its owned labels placed.
      if ((node->code >= SQL_CEQ && node->code <= SQL_CGE) || (node->code >= SQL_CTEQ && node->code <= SQL_CTGE)) {
        rc = emitcompare(state, step, node, cells);
      } else if (node->code >= SQL_AADD && node->code <= SQL_ADIV) {
        rc = emitarith(state, step, node, cells);
      }
      break;
  }
  if (rc != 0) return rc;
  placeowned(state, b);
  return 0;
}

// Whether an IN test is written here: a value tested against a constant list of its own type (numbers,
// texts, ranges of literal bounds).
bool inemitted(const sql_node_t *node) {
  // Mirrors what emitin and inorder take for granted: literals of the tested value's kind, and
  // ranges with exactly two literal bounds. An empty SET is refused, and so is a sub-query without
  // a data record. A rule loosened here needs new code there.
  const sql_node_t *v = sqtchild(node, 0);
  const sql_node_t *list = sqtchild(node, 1);
  if (v == nullptr || list == nullptr || logical(v)) return false;
  const int16_t want = numeric(v) ? SQL_LITN : SQL_LITC;
  auto lit = [&](const sql_node_t *e) { return e != nullptr && e->code == want; };
  auto elem = [&](const sql_node_t *e) {
    if (e == nullptr) return false;
    if (e->code >= SQL_RANB && e->code <= SQL_RANN) return e->nkids == 2 && lit(sqtchild(e, 0)) && lit(sqtchild(e, 1));
    return lit(e);
  };
  if (list->code == SQL_SUBC || list->code == SQL_SUBA) return list->data != nullptr;
  if (list->code != SQL_SET) return elem(list);
  if (list->nkids < 1) return false;
  for (int32_t i = 0; i < list->nkids; ++i)
    if (!elem(sqtchild(list, i))) return false;
  return true;
}

// Whether a function call is written here: a library function the table knows (one numeric argument for
// one taking its argument by value), or a PUT or INPUT of one value with its format leaf; arguments that
// leave values, the result of the kind's type.
bool fnemitted(sql_node_t *node) {
  // Holds the conditions that callfunc relies on without testing them again, above all that the
  // conversions and the by-value functions have exactly one argument. The result kind must agree
  // with the function kind: 1 and 16 leave a number, 2, 4, 8 and 32 a text.
  const sql_sym_t *s = fnsym(node);
  if (s == nullptr) return false;
  const int32_t kind = fnkind(node);
  sql_node_t *fmt = nullptr;
  const std::vector<sql_node_t *> args = fnargs(node, &fmt);
  for (const sql_node_t *a : args)
    if (logical(a)) return false;
  const bool chres = node->vtype > 0;
  switch (kind) {
    case 1:
    case 2: {
      if (chres != (kind == 2)) return false;
      void *routine = nullptr;
      // An unknown code is reported when the call is written.
      if (hsfuncaddr(s->calc.code, &routine) != 0) return true;
      const int32_t row = static_cast<int32_t>(s->calc.code & 0xFFFF);
      if (row >= 1 && row <= WH_NFUNC && (wh_fntab[row - 1].flags & WHF_BYVALUE) != 0)
        return args.size() == 1 && numeric(args[0]);
      return true;
    }
    case 4:
      return fmt != nullptr && args.size() == 1 && numeric(args[0]) && chres;
    case 8:
      return fmt != nullptr && args.size() == 1 && !numeric(args[0]) && chres;
    case 16:
      return fmt != nullptr && args.size() == 1 && !numeric(args[0]) && !chres;
    case 32:
      return fmt != nullptr && args.size() == 1 && !numeric(args[0]) && chres;
    default:
      return false;
  }
}

// Whether every child is present and leaves a value (no condition where a value is read).
bool kidsvalues(const sql_node_t *node) {
  for (int32_t i = 0; i < node->nkids; ++i) {
    const sql_node_t *k = sqtchild(node, i);
    if (k == nullptr || logical(k)) return false;
  }
  return true;
}

// Whether a node kind is written by the emitters (its operands checked separately).
bool emitted(sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  // Each kind answers for itself and for what its emitter needs from its direct children.
  // cgemittable asks about the children in their own right, so AND, OR and NOT can be accepted
  // without looking further.
  switch (node->code) {
    case SQL_LITN:
    case SQL_LITC:
      return true;
    case SQL_SYM:
    case SQL_SUBP: {
      char **cell = nullptr;
      int64_t off = 0;
      int32_t len = 0, type = 0;
      return colplace(step, node, cells, &cell, &off, &len, &type);
    }
    case SQL_LOR:
    case SQL_LAND:
    case SQL_LNOT:
    case SQL_LTON:
      return true;
    case SQL_XTOL: {
      // The truth test reads a value: a leaf, or a node that leaves its value in a result area.
      const sql_node_t *op = sqtchild(node, 0);
      return node->nkids == 1 && op != nullptr && !logical(op);
    }
    case SQL_BETW:
    case SQL_NBTW:
      return node->nkids == 3 && kidsvalues(node);
    case SQL_CONT:
    case SQL_NCON:
    case SQL_SDX:
    case SQL_NSDX:
      return node->nkids == 2 && kidsvalues(node) && !numeric(sqtchild(node, 0)) && !numeric(sqtchild(node, 1));
    case SQL_ISNL:
    case SQL_NTNL:
    case SQL_ANEG:
      return node->nkids == 1 && kidsvalues(node);
    case SQL_APOW:
      return node->nkids >= 2 && kidsvalues(node);
    // Both operands must be of the node's own kind, because the emitter picks one set of
    // declarations for all three.
    case SQL_MIN:
    case SQL_MAX:
      return node->nkids == 2 && kidsvalues(node) && numeric(sqtchild(node, 0)) == numeric(node) &&
             numeric(sqtchild(node, 1)) == numeric(node);
    case SQL_CONC:
      return node->nkids >= 1 && kidsvalues(node) && !numeric(node);
    case SQL_FCOA:
      return node->nkids >= 1 && kidsvalues(node);
    case SQL_SWIT:
      return node->nkids == 2 && kidsvalues(node) && numeric(sqtchild(node, 0)) == numeric(node) &&
             numeric(sqtchild(node, 1)) == numeric(node);
    case SQL_CASE: {
      // Child 0 is the operand and may be null, so the check starts at 1. Each WHEN needs a result
      // of the CASE's own kind: the selector is copied by the kind of the CASE, whichever branch
      // was chosen.
      for (int32_t i = 1; i < node->nkids; ++i) {
        const sql_node_t *w = sqtchild(node, i);
        if (w == nullptr || w->code != SQL_WHEN || w->nkids != 2 || sqtchild(w, 1) == nullptr) return false;
        if (sqtchild(w, 0) == nullptr && i != node->nkids - 1) return false;  // ELSE stands last
        if (numeric(sqtchild(w, 1)) != numeric(node) || logical(sqtchild(w, 1))) return false;
      }
      return node->nkids >= 2;
    }
    // Accepted here because their parents check them: the CASE looks at its WHENs, the IN test at
    // its set and ranges.
    case SQL_WHEN:
    case SQL_OBJE:
    case SQL_RANB:
    case SQL_RANL:
    case SQL_RANH:
    case SQL_RANN:
    case SQL_SET:
      return true;
    case SQL_LIKE:
    case SQL_NLKE:
      return node->nkids == 2 && kidsvalues(node) && !numeric(sqtchild(node, 0)) && !numeric(sqtchild(node, 1));
    case SQL_ASGN: {
      char **rec = nullptr;
      const sqx_colent_t *col = nullptr;
      const sql_node_t *v = node->nkids == 2 ? sqtchild(node, 1) : nullptr;
      // The value must match the kind of the target column, where type 2 is a text. emitstore
      // picks its code by the value alone and does not convert between the two.
      return v != nullptr && !logical(v) && asgntarget(step, node, &rec, &col) && numeric(v) == (col->type != 2);
    }
    case SQL_IN:
    case SQL_NIN:
      return node->nkids == 2 && inemitted(node);
    case SQL_INX:
    case SQL_NINX: {
      const sql_node_t *v = node->nkids == 2 ? sqtchild(node, 0) : nullptr;
      const sql_node_t *lk = node->nkids == 2 ? sqtchild(node, 1) : nullptr;
      return v != nullptr && !logical(v) && lk != nullptr && lk->code == SQL_LKUP && lk->data != nullptr;
    }
    case SQL_INXM:
    case SQL_NIXM:
      // The generated lookup reads the values from the places its description names; a lookup without
      // them is left to the interpreter, which evaluates the operand list.
      for (int32_t i = 0; i < node->nkids; ++i) {
        const sql_node_t *lk = sqtchild(node, i);
        if (lk != nullptr && lk->code == SQL_LKUP && lk->data != nullptr)
          return static_cast<const sqx_lkup_t *>(lk->data)->cols != nullptr;
      }
      return false;
    case SQL_LKUP:
    case SQL_SUBC:
    case SQL_SUBA:
      return node->data != nullptr;
    case SQL_FLST:
      return fnemitted(node);
    default:
      // Comparisons of two values and arithmetic are written here; sub-query calls, function calls, IN lists
      // and the rest are left to the interpreter.
      if ((node->code >= SQL_CEQ && node->code <= SQL_CGE) || (node->code >= SQL_CTEQ && node->code <= SQL_CTGE))
        return node->nkids == 2 && kidsvalues(node) && numeric(sqtchild(node, 0)) == numeric(sqtchild(node, 1));
      // Fewer than two operands would leave the result unset, as the emitter writes one step for
      // each operand after the first.
      if (node->code >= SQL_AADD && node->code <= SQL_ADIV) return node->nkids >= 2 && kidsvalues(node);
      return false;
  }
}

}  // namespace

char *cglabel(sqxcg_state_t *state, int32_t family) {
  // An unknown family gives null, just as a failed allocation does, and callers report both as
  // lack of memory. kFamily must have one entry for each family up to CG_LBL_CALL_FUNC, in the
  // order of the constants.
  if (family < 0 || family > CG_LBL_CALL_FUNC) return nullptr;
  const char *prefix = kFamily[family];
  // The 20 extra bytes hold the number and the terminator; an int needs 11 characters at most. The
  // counter of the family moves on with each label, so names do not repeat within one state.
  const size_t size = std::strlen(prefix) + 20;
  auto *text = static_cast<char *>(poolget(state, size));
  if (text == nullptr) return nullptr;
  std::snprintf(text, size, "%s%d", prefix, state->counters[family]++);
  return text;
}

// Negation without code: the two labels change places and the mode flips. Mode 1 with true label T
// and a null false label becomes mode 2 with false label T, so a failing test now jumps to T. A
// mode of 0 stays 0. A second call undoes the first, so a node must be swapped exactly once.
void cgswaplabels(cg_node_block_t *blk) {
  char *t = blk->truelab;
  blk->truelab = blk->falselab;
  blk->falselab = t;
  if (blk->jumpmode == 1) {
    blk->jumpmode = 2;
  } else if (blk->jumpmode == 2) {
    blk->jumpmode = 1;
  }
}

// Decides for the whole expression: one node without an emitter gives 0, and nothing of the
// expression is generated. Slots 2 and 3 hold conditions and need a root that jumps; all other
// slots need a root that leaves a value.
int32_t cgemittable(sqx_step_t *step, sql_node_t *root, char **cells[8], int32_t slot) {
  if (root == nullptr || step == nullptr) return 0;
  // A value slot has no labels to jump to: its root must leave a value.
  if (slot != 2 && slot != 3 && logical(root)) return 0;
  if ((slot == 2 || slot == 3) && !logical(root)) return 0;
  sql_stmtctx_t *ctx = step->stepctx;
  int32_t ok = 1;
  // Children read by their parent's own code, not as operands: the target column of a select item, the
  // name and format leaves of a call.
  std::vector<const sql_node_t *> exempt;
  sqt_walk_t w{ctx, root, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    // Without this a target column, which is written and not read, would be checked as an operand
    // and refused for not being bound to an input. The parent is visited before its children, so
    // its exempt leaves are on the list in time.
    if (std::find(exempt.begin(), exempt.end(), n) != exempt.end()) continue;
    if (n->code == SQL_ASGN || n->code == SQL_FLST) {
      exempt.push_back(sqtchild(n, 0));
      if (n->code == SQL_FLST)
        for (int32_t i = 1; i < n->nkids; ++i)
          if (sqtchild(n, i) != nullptr && sqtchild(n, i)->code == SQL_FMT) exempt.push_back(sqtchild(n, i));
    }
    const bool inner = subqnode(n->code) || n->code == SQL_INXM || n->code == SQL_NIXM;
    if (!emitted(step, n, cells)) {
      ok = 0;
      // The walk keeps its place in the statement context. Leaving before it has run out requires
      // taking it off there first.
      sqtwpop(ctx);
      break;
    }
    // What a lookup reads is not compiled.
    if (inner) sqtwskip(ctx);
  }
  return ok;
}

hs_rc_t getblk(sql_stmtctx_t *ctx, sqxcg_state_t *state, sql_node_t *node, sql_node_t *parent,
               cg_node_block_t *parentblk) {
  (void)parent;
  // Leaves and null children need no block, since address() finds their values without one. This
  // lets cg_emit call here for each child without a test.
  if (node == nullptr || isleaf(node)) return 0;
  auto *b = static_cast<cg_node_block_t *>(poolget(state, sizeof(cg_node_block_t)));
  if (b == nullptr) return nomem("getblk(): Attempt to allocate space for new node block failed");
  b->node = node;
  b->parent = parentblk;
  if (subqnode(node->code)) {
    // These two records come from the statement's memory and not from the code pool, and are
    // cleared here by hand. The resume record hangs on the tree node, where the emitters find it
    // again with sqtgetx.
    auto *r = static_cast<cg_resume_t *>(sqlalloc(ctx, sizeof(cg_resume_t), 0));
    auto *v = static_cast<cg_valcell_t *>(sqlalloc(ctx, sizeof(cg_valcell_t), 0));
    std::memset(r, 0, sizeof *r);
    std::memset(v, 0, sizeof *v);
    r->pending = 1;
    r->block = b;
    r->values = v;
    sqtsetx(node, r);
    sqlcgsetblk(node, b);
    // A lookup answers through dsfrc and not through a value cell, so it gets no result area.
    if (node->code == SQL_LKUP) return 0;
    // The parent decides what callsubq writes after the call: under a comparison a jump for an
    // answer without rows, under EXISTS just the variable that the test reads.
    if (parent != nullptr && parent->code >= SQL_CLO && parent->code <= SQL_CTHI) b->flags |= CG_UNDER_CMP;
    if (parent != nullptr && (parent->code == SQL_EXST || parent->code == SQL_NEXS)) b->flags |= CG_UNDER_EXISTS;
    b->result = v;
    return 0;
  }
  sqlcgsetblk(node, b);
  // These kinds leave no value of their own. A condition jumps, a WHEN passes its result on
  // through the selector of the CASE, and a select item writes into the step's record.
  if (node->code == SQL_WHEN || node->code == SQL_ASGN || node->code == SQL_OBJE || logical(node)) return 0;
  if (numeric(node)) {
    b->result = poolget(state, 8);
    if (b->result == nullptr) return nomem("getblk(): Attempt to allocate space for numeric literal result data failed");
    return 0;
  }
  // Descriptor and characters share one allocation, with data pointing just behind the descriptor.
  // A vtype below 1 still gets room for one character. Both lengths start at the full size, and
  // the emitters set the real one when they store a result.
  const int32_t len = node->vtype > 1 ? node->vtype : 1;
  auto *x = static_cast<X_STRING *>(poolget(state, sizeof(X_STRING) + static_cast<size_t>(len) + 1));
  if (x == nullptr) return nomem("getblk(): Attempt to allocate space for character literal result data failed");
  x->maxlen = static_cast<int16_t>(len);
  x->curlen = static_cast<int16_t>(len);
  x->data = reinterpret_cast<char *>(x + 1);
  b->result = x;
  return 0;
}

hs_rc_t address(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8], void **cell,
                int64_t *offset, int32_t *length) {
  *cell = nullptr;
  *offset = 0;
  *length = 0;
  // A missing operand gives a null cell, zero lengths and status 0, so callers must not take
  // status 0 as proof of a place.
  if (node == nullptr) return 0;
  switch (node->code) {
    case SQL_LITN: {
      // An extra pointer is allocated because generated code expects a cell that leads to the
      // value. It points into the tree node, so the literal is read from the node when the code
      // runs.
      auto *c = static_cast<double **>(poolget(state, sizeof(double *)));
      if (c == nullptr) return nomem("address(): Attempt to allocate space for numeric literal pointer failed");
      *c = &node->litn.value;
      *cell = c;
      *length = 8;
      return 0;
    }
    case SQL_LITC: {
      // The cell, then the literal's X_STRING, in one allocation.
      auto *c = static_cast<X_STRING **>(poolget(state, sizeof(X_STRING *) + sizeof(X_STRING)));
      if (c == nullptr) return nomem("address(): Attempt to allocate space for character literal pointer failed");
      // The descriptor stands right behind the cell that points to it. Its characters remain in
      // the literal's node and are not copied.
      auto *x = reinterpret_cast<X_STRING *>(c + 1);
      x->maxlen = static_cast<int16_t>(node->litc.length);
      x->curlen = static_cast<int16_t>(node->litc.length);
      x->data = node->litc.text;
      *c = x;
      *cell = c;
      *length = node->litc.length;
      return 0;
    }
    case SQL_SYM:
    case SQL_SUBP: {
      char **from = nullptr;
      int64_t off = 0;
      int32_t len = 0, type = 0;
      if (!colplace(step, node, cells, &from, &off, &len, &type)) return 0;
      // A number is read straight from the record, so the record's own cell is returned with the
      // column's offset, and no code is written.
      if (type == 1) {
        *cell = from;
        *offset = off;
        *length = len;
        return 0;
      }
      // A character column: an X_STRING of the column's length, pointed at the current row before use.
      auto *c = static_cast<X_STRING **>(poolget(state, sizeof(X_STRING *) + sizeof(X_STRING)));
      if (c == nullptr) {
        char text[128];
        std::snprintf(text, sizeof text, "address(): Attempt to allocate space for %s cdesc (X_STRING) pointer failed",
                      sqlcodename(state->context, node->code));
        return nomem(text);
      }
      auto *x = reinterpret_cast<X_STRING *>(c + 1);
      x->maxlen = static_cast<int16_t>(len);
      x->curlen = static_cast<int16_t>(len);
      *c = x;
      // This code runs before each use and points the descriptor at the column in the current
      // record. The offset is used up here and reported as 0, so later code must not add it again.
      // The length stays that of the column, trailing blanks included.
      line(state, "               {");
      line(state, "                  ptr  *cdescData,  *from;");
      addrline(state, "                  cdescData  = ", &x->data);
      addrline(state, "                  from       = ", from);
      line(state, "                 *cdescData  = *from;");
      if (off != 0) linef(state, "                 *cdescData  += %ld;", static_cast<long>(off));
      line(state, "               }");
      *cell = c;
      *length = len;
      return 0;
    }
    default:
      break;
  }
  // An inner node's value is in its result area, and the cell is the field of the block that
  // points there. The length of a sub-query's answer is given as 8; other nodes report 8 for a
  // number and vtype for a text.
  cg_node_block_t *b = blockof(node);
  if (b == nullptr) return 0;
  *cell = &b->result;
  if (subqnode(node->code)) {
    *length = 8;
  } else {
    *length = numeric(node) ? 8 : node->vtype;
  }
  return 0;
}

hs_rc_t cg_emit(sqx_step_t *step, sql_node_t *root, sqxcg_state_t *state, char **cells[8], int32_t slot) {
  if (step == nullptr || root == nullptr || state == nullptr) return 0;
  // Tested before anything is written. An expression that cannot be generated returns 0 like a
  // success, but opens no case and leaves the root without a cell.
  if (cgemittable(step, root, cells, slot) == 0) return 0;
  sql_stmtctx_t *ctx = state->context;
  int32_t *cell = nullptr;
  hs_rc_t rc = cgopencase(ctx, state, &cell);
  if (rc != 0) return rc;
  sqlcgsetcell(root, cell);
  auto *rootblk = static_cast<cg_node_block_t *>(poolget(state, sizeof(cg_node_block_t)));
  if (rootblk == nullptr) return nomem("cg_emit(): Attempt to allocate the root block in the SQL tree failed");
  const bool cond = slot == 2 || slot == 3;
  if (cond) {
    rootblk->falselab = cglabel(state, CG_LBL_WHERE);
    // The true label is attempted just when the false one succeeded, so the single test for null
    // below covers both.
    rootblk->truelab = rootblk->falselab != nullptr ? cglabel(state, CG_LBL_WHERE) : nullptr;
    if (rootblk->truelab == nullptr)
      return nomem("cg_emit(): Attempt to allocate space for QVG case label character string failed");
    // The whole condition starts in mode 1: it jumps to the true label when it holds and runs off
    // its end when it does not.
    rootblk->jumpmode = 1;
  }
  // The root's block must exist before the walk, which then makes the blocks of the children each
  // time it enters a node. A parent's block is therefore there when a child links to it.
  rc = getblk(ctx, state, root, nullptr, rootblk);
  if (rc != 0) return rc;
  sqt_walk_t w{ctx, root, -(SQT_PRE | SQT_POST | SQT_BETWEEN), 0};
  sql_node_t *hold = nullptr;  // a keyed lookup of several values: nothing below it is visited
  while (sql_node_t *n = sqtwalk(&w)) {
    if (hold != nullptr) {
      // While a lookup of several values is held, all visits below it are passed over until its
      // own visit on the way out, where its code is written.
      if (n != hold || w.kind != SQT_VPOST) continue;
      hold = nullptr;
    } else if (n->code == SQL_SET) {
      sqtwskip(ctx);
      continue;
    }
    if (isleaf(n)) continue;
    if (w.kind == SQT_VPRE) {
      if (subqnode(n->code)) {
        // Sub-query calls and lookups are written by their own emitters; the walk does not enter them. The
        // sub-query of an IN test is called by the test itself, after the tested value is stored.
        sqtwskip(ctx);
        // The block of the sub-query tells which node it stands under. For the IN kinds the call
        // has to wait until the tested value is in the cell, so it is left to emitin, which runs
        // on the way out of the IN node.
        const cg_node_block_t *nb = blockof(n);
        const sql_node_t *up = nb != nullptr && nb->parent != nullptr ? nb->parent->node : nullptr;
        const bool bytest = up != nullptr && (up->code == SQL_IN || up->code == SQL_NIN || up->code == SQL_INX ||
                                              up->code == SQL_NINX || up->code == SQL_INXM || up->code == SQL_NIXM);
        if (n->code != SQL_LKUP && !bytest) rc = callsubq(state, step, n);
        if (rc != 0) {
          sqtwpop(ctx);
          return rc;
        }
        continue;
      }
      if (n->code == SQL_INXM || n->code == SQL_NIXM) hold = n;
      rc = before(state, step, n);
      // before() comes first, then the blocks of the children. The children do not copy the labels
      // here but in their own before(), when the walk reaches them; by then a WHEN has its label
      // for this round.
      for (int32_t i = 0; rc == 0 && i < n->nkids; ++i) rc = getblk(ctx, state, sqtchild(n, i), n, blockof(n));
    } else if (w.kind == SQT_VPOST) {
      rc = after(state, step, n, cells);
    } else if (w.kind == SQT_VBETWEEN) {
      rc = between(state, step, n, w.index, cells);
    }
    if (rc != 0) {
      // As in cgemittable, a walk that is left early has to be taken off the context before
      // returning.
      sqtwpop(ctx);
      return rc;
    }
  }
  // Falling off the end of the condition means false, so rc is set to SQXFALSE and the case left.
  // A true condition jumps past these lines and leaves rc as it was. The false label comes first
  // because the failing path falls straight into it.
  if (cond) {
    place(state, rootblk->falselab);
    line(state, "               rc = SQXFALSE;");
    line(state, "               break;");
    place(state, rootblk->truelab);
  }
  // With the flag set, the expression stands in an inner switch over its resume points. These
  // lines close the last resume case and then that switch; the two lines after them close the
  // expression's own case.
  if (state->subqflag != 0) {
    line(state, "            }");
    line(state, "            break;");
    line(state, "         }");
  }
  line(state, "      }");
  line(state, "      break;");
  return 0;
}
