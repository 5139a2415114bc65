// Expression emission: the walk that writes one expression's case block into the generated function, the
// code-generation blocks and result areas of its nodes, the labels, operand access, and the jumping code of
// the logical and conversion nodes (OR, AND, NOT, EXISTS, the truth test of a value and the 0-or-1 value of
// a condition).
#include "cg_emit.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "hskpool.h"
#include "hsqvg.h"
#include "sqtwalk.h"
#include "xpprint.h"

namespace {

constexpr hs_rc_t kNoMem = hs_rc(0x80010003);

// The label family prefixes, by counter.
const char *const kFamily[] = {"SQL_CASE_label_",       "SQL_WHERE_label_", "SQL_ANDOR_label_",   "SQL_SUBQ_label_",
                               "SQL_EXIT_label_",       "SQL_EARLY_TRUE_label_", "SQL_DONE_label_", "SQL_LTON_label_",
                               "SQL_IN_label_",         "SQL_BETWEEN_label_", "SQL_CALL_FUNC_label_"};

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
  hsqvgemitf(state->generator, format, args...);
#pragma GCC diagnostic pop
}
// An address printed into the text.
void addrline(sqxcg_state_t *state, const char *head, const void *p) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s0x%" PRIxPTR ";", head, reinterpret_cast<uintptr_t>(p));
  line(state, buf);
}
void place(sqxcg_state_t *state, const char *label) { linef(state, "               %s:", label); }

cg_node_block_t *blockof(const sql_node_t *node) { return static_cast<cg_node_block_t *>(sqlcgblk(node)); }

bool logical(const sql_node_t *node) { return sqlcgclass(node) == 4; }
bool numeric(const sql_node_t *node) {
  const int16_t c = sqlcgclass(node);
  if (c == 2) return true;
  if (c == 1) return false;
  return node->vtype < 0;
}
bool isleaf(const sql_node_t *node) { return node->code <= SQT_LEAFMAX || node->code == SQL_SET; }
bool subqnode(int32_t code) { return code == SQL_SUBC || code == SQL_SUBA || code == SQL_LKUP; }

// The place of a column: the buffer-pointer cell, offset, length and type (1 numeric, 2 character) of a SYM
// or SUBP leaf; false when the leaf is not bound to a record the step reaches.
bool colplace(sqx_step_t *step, const sql_node_t *node, char **cells[8], char ***cell, int64_t *offset,
              int32_t *length, int32_t *type) {
  if (node->code == SQL_SYM) {
    const int32_t in = node->symb.input;
    if (!node->symb.bound || in < 0 || in >= 8 || cells == nullptr || cells[in] == nullptr) return false;
    *cell = cells[in];
    *offset = node->symb.offset;
    *length = node->symb.loclen;
    int32_t t = node->symb.loctype;
    if (t != 1 && t != 2) t = node->symb.type == 2 ? 2 : 1;
    *type = t;
    return *length > 0;
  }
  if (node->code == SQL_SUBP) {
    // A correlated value: the enclosing sub-query's carried column of that number.
    sqx_step_t *sq = step != nullptr ? step->subqstep : nullptr;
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
  line(state, "                     ptr      tobj;");
  line(state, "                     double   temp = 1.0;");
  addrline(state, "                     tobj = ", b->result);
  linef(state, "                     __builtin_memcpy( tobj, &temp, %d );", 8);
  line(state, "                  }");
  place(state, bypass);
  hskpoolput(static_cast<hs_kpool_t *>(state->pool), bypass, -1);
  line(state, "               }");
  b->flags &= ~(CG_OWN_TRUE | CG_OWN_FALSE | CG_OWN_EXIT);
  return 0;
}

// The set-up of a node before its children.
hs_rc_t before(sqxcg_state_t *state, sql_node_t *node) {
  cg_node_block_t *b = blockof(node);
  if (logical(node) && b->parent != nullptr) {
    b->truelab = b->parent->truelab;
    b->falselab = b->parent->falselab;
    b->jumpmode = b->parent->jumpmode;
  }
  switch (node->code) {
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
    case SQL_NEXS:
      cgswaplabels(b);
      break;
    case SQL_LTON:
      b->truelab = cglabel(state, CG_LBL_LTON);
      if (b->truelab == nullptr)
        return nomem("cg_emit(): SQL_LTON (preorder) -> Attempt to allocate space for QVG true label character "
                     "string failed");
      b->flags |= CG_OWN_TRUE;
      b->jumpmode = 1;
      break;
    default:
      break;
  }
  return 0;
}

// The code of a node after its children.
hs_rc_t after(sqxcg_state_t *state, sqx_step_t *step, sql_node_t *node, char **cells[8]) {
  cg_node_block_t *b = blockof(node);
  hs_rc_t rc = 0;
  switch (node->code) {
    case SQL_LOR:
      // Every operand was false.
      if (b->parent != nullptr && b->parent->jumpmode == 2) linef(state, "               goto %s;", b->parent->falselab);
      break;
    case SQL_LAND:
      // Every operand was true.
      if (b->parent != nullptr && b->parent->jumpmode == 1) linef(state, "               goto %s;", b->parent->truelab);
      break;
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
    default:
      break;
  }
  if (rc != 0) return rc;
  placeowned(state, b);
  return 0;
}

// Whether a node kind is written by the emitters (its operands checked separately).
bool emitted(sqx_step_t *step, sql_node_t *node, char **cells[8]) {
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
    default:
      // Sub-query calls, comparisons, arithmetic, CASE, function calls and the rest are left to the
      // interpreter until their emitters exist.
      return false;
  }
}

}  // namespace

char *cglabel(sqxcg_state_t *state, int32_t family) {
  if (family < 0 || family > CG_LBL_CALL_FUNC) return nullptr;
  const char *prefix = kFamily[family];
  const size_t size = std::strlen(prefix) + 20;
  auto *text = static_cast<char *>(poolget(state, size));
  if (text == nullptr) return nullptr;
  std::snprintf(text, size, "%s%d", prefix, state->counters[family]++);
  return text;
}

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

int32_t cgemittable(sqx_step_t *step, sql_node_t *root, char **cells[8], int32_t slot) {
  if (root == nullptr || step == nullptr) return 0;
  // A value slot has no labels to jump to: its root must leave a value.
  if (slot != 2 && slot != 3 && logical(root)) return 0;
  if ((slot == 2 || slot == 3) && !logical(root)) return 0;
  sql_stmtctx_t *ctx = step->stepctx;
  int32_t ok = 1;
  sqt_walk_t w{ctx, root, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (!emitted(step, n, cells)) {
      ok = 0;
      sqtwpop(ctx);
      break;
    }
  }
  return ok;
}

hs_rc_t getblk(sql_stmtctx_t *ctx, sqxcg_state_t *state, sql_node_t *node, sql_node_t *parent,
               cg_node_block_t *parentblk) {
  (void)parent;
  if (node == nullptr || isleaf(node)) return 0;
  auto *b = static_cast<cg_node_block_t *>(poolget(state, sizeof(cg_node_block_t)));
  if (b == nullptr) return nomem("getblk(): Attempt to allocate space for new node block failed");
  b->node = node;
  b->parent = parentblk;
  if (subqnode(node->code)) {
    auto *r = static_cast<cg_resume_t *>(sqlalloc(ctx, sizeof(cg_resume_t), 0));
    auto *v = static_cast<cg_valcell_t *>(sqlalloc(ctx, sizeof(cg_valcell_t), 0));
    std::memset(r, 0, sizeof *r);
    std::memset(v, 0, sizeof *v);
    r->pending = 1;
    r->block = b;
    r->values = v;
    sqtsetx(node, r);
    sqlcgsetblk(node, b);
    if (node->code == SQL_LKUP) return 0;
    if (parent != nullptr && parent->code >= SQL_CLO && parent->code <= SQL_CTHI) b->flags |= CG_UNDER_CMP;
    if (parent != nullptr && (parent->code == SQL_EXST || parent->code == SQL_NEXS)) b->flags |= CG_UNDER_EXISTS;
    b->result = v;
    return 0;
  }
  sqlcgsetblk(node, b);
  if (node->code == SQL_WHEN || node->code == SQL_ASGN || logical(node)) return 0;
  if (numeric(node)) {
    b->result = poolget(state, 8);
    if (b->result == nullptr) return nomem("getblk(): Attempt to allocate space for numeric literal result data failed");
    return 0;
  }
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
  if (node == nullptr) return 0;
  switch (node->code) {
    case SQL_LITN: {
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
    rootblk->truelab = rootblk->falselab != nullptr ? cglabel(state, CG_LBL_WHERE) : nullptr;
    if (rootblk->truelab == nullptr)
      return nomem("cg_emit(): Attempt to allocate space for QVG case label character string failed");
    rootblk->jumpmode = 1;
  }
  rc = getblk(ctx, state, root, nullptr, rootblk);
  if (rc != 0) return rc;
  sqt_walk_t w{ctx, root, -(SQT_PRE | SQT_POST | SQT_BETWEEN), 0};
  sql_node_t *hold = nullptr;  // a keyed lookup of several values: nothing below it is visited
  while (sql_node_t *n = sqtwalk(&w)) {
    if (hold != nullptr) {
      if (n != hold || w.kind != SQT_VPOST) continue;
      hold = nullptr;
    } else if (n->code == SQL_SET) {
      sqtwskip(ctx);
      continue;
    }
    if (isleaf(n)) continue;
    if (w.kind == SQT_VPRE) {
      if (subqnode(n->code)) {
        // Sub-query calls and lookups are written by their own emitters; the walk does not enter them.
        sqtwskip(ctx);
        continue;
      }
      if (n->code == SQL_INXM || n->code == SQL_NIXM) hold = n;
      rc = before(state, n);
      for (int32_t i = 0; rc == 0 && i < n->nkids; ++i) rc = getblk(ctx, state, sqtchild(n, i), n, blockof(n));
    } else if (w.kind == SQT_VPOST) {
      rc = after(state, step, n, cells);
    }
    if (rc != 0) {
      sqtwpop(ctx);
      return rc;
    }
  }
  if (cond) {
    place(state, rootblk->falselab);
    line(state, "               rc = SQXFALSE;");
    line(state, "               break;");
    place(state, rootblk->truelab);
  }
  if (state->subqflag != 0) {
    line(state, "            }");
    line(state, "            break;");
    line(state, "         }");
  }
  line(state, "      }");
  line(state, "      break;");
  return 0;
}
