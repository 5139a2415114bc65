// The code generation driver: the state record, the prologue of the generated module, the function frame,
// the type pass that prepares each expression for emission, and the move blocks of the executor steps.
#include "sqlcg.h"

#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "cg_emit.h"
#include "hskpool.h"
#include "hsqvg.h"
#include "sqlsym.h"
#include "sqxcgbd.h"
#include "xpprint.h"

namespace {

constexpr hs_rc_t kRcGener = hs_rc(0x8001000f);
constexpr hs_rc_t kRcNoMem = hs_rc(0x80010003);

// Copies the value out byte by byte, so neither the alignment nor the declared type of the phase
// area matters. T must be the type that setphase stored at `off`, since the bytes carry no type.
template <typename T>
T getphase(const sql_node_t *n, int off) {
  T v;
  std::memcpy(&v, n->phase + off, sizeof v);
  return v;
}
template <typename T>
void setphase(sql_node_t *n, int off, T v) {
  std::memcpy(n->phase + off, &v, sizeof v);
}
// The ranges must not overlap: the 2-byte class fills bytes 6 and 7, the cell pointer bytes 8 to
// 15, the block pointer 16 to 23.
constexpr int kClass = 6, kCell = 8, kBlk = 16;

// Appends a line; the first failure is kept in *rc and later lines are dropped.
void line(qv_gen_t *gen, hs_rc_t *rc, const char *text) {
  if (*rc == 0) *rc = hsqvgemit(gen, text);
}
template <typename... A>
void linef(qv_gen_t *gen, hs_rc_t *rc, const char *format, A... args) {
  if (*rc == 0) *rc = hsqvgemitf(gen, format, args...);
}
void lines(qv_gen_t *gen, hs_rc_t *rc, std::initializer_list<const char *> texts) {
  for (const char *t : texts) line(gen, rc, t);
}

// Object addresses go into the generated text as hexadecimal literals, so the text is valid in
// this process only, and only while those objects stay where they are.
uintptr_t addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Null when the allocation fails, which cgopencase turns into a status.
int32_t *newcell(sql_stmtctx_t *ctx, int32_t value) {
  auto *cell = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t), SQL_ALLOC_NULLOK));
  if (cell != nullptr) *cell = value;
  return cell;
}

// ---- type pass ---------------------------------------------------------------------------------------------

int16_t valclass(const sql_node_t *n) { return n->vtype < 0 ? 2 : 1; }

// Puts a new node of `code` between `node` and its operand i. The parent's vtype becomes -8 as
// well, which a later valclass(node) reads as numeric. A class 4 wrapper keeps the operand's
// vtype. Null, with the tree unchanged, when no node could be made.
sql_node_t *wrap(sql_stmtctx_t *ctx, sql_node_t *node, int32_t i, int32_t code, int16_t cls) {
  sql_node_t *old = sqtchild(node, i);
  sql_node_t *w = sqtnew(ctx, code);
  if (w == nullptr) return nullptr;
  sqtsetchild(ctx, w, 0, old);
  w->vtype = cls == 2 ? -8 : old->vtype;
  sqlcgsetclass(w, cls);
  sqtsetchild(ctx, node, i, w);
  node->vtype = -8;
  return w;
}

// Walks the tree bottom up: visit classes the leaves, and after() classes a parent from the
// classes its operands already have. The first node that cannot be compiled clears `ok`, which
// ends the walk; wraps made until then stay in the tree.
struct typer {
  sql_stmtctx_t *ctx;
  sqxcg_state_t *state;
  bool ok = true;

  void visit(sql_node_t *n) {
    if (!ok) return;
    // An absent operand (a CASE without operand, the condition of ELSE) has nothing to type; the emitters
    // check their own operands.
    if (n == nullptr) return;
    switch (n->code) {
      case SQL_LITN: sqlcgsetclass(n, 2); return;
      case SQL_LITC: sqlcgsetclass(n, 1); return;
      case SQL_FMT: return;
      case SQL_SUBP:
      case SQL_SYM: sqlcgsetclass(n, valclass(n)); return;
      case SQL_SUBC:
        sqlcgsetclass(n, valclass(n));
        // From here on cgopencase gives each case it opens a resume switch. The flag is never
        // lowered here, even if this expression is rejected later in the walk. `state` may be null
        // when only the typing is wanted.
        if (state != nullptr) state->subqflag = 1;
        return;
      case SQL_SUBA:
        // A quantified (ANY/ALL) comparison over a sub-query stays with the interpreter: its generated
        // form does not yet re-run the comparison for each sub-query row and would keep rows it must drop.
        ok = false;
        return;
      default: break;
    }
    // The leaf kinds that can be compiled have returned above.
    if (sqtisleaf(n)) {
      ok = false;
      return;
    }
    // Below a keyed IN test nothing is typed or entered; a lookup keeps its children as they are.
    const bool enter = n->code != SQL_LKUP && n->code != SQL_INXM && n->code != SQL_NIXM;
    if (enter)
      for (int32_t i = 0; i < n->nkids && ok; ++i) visit(sqtchild(n, i));
    if (ok) after(n);
  }

  // 0 stands for an absent operand, which matches none of the class bits.
  int16_t cls(int32_t i, sql_node_t *n) {
    sql_node_t *k = sqtchild(n, i);
    return k != nullptr ? sqlcgclass(k) : 0;
  }

  void after(sql_node_t *n) {
    const int32_t c = n->code;
    switch (c) {
      case SQL_EXST: case SQL_NEXS: case SQL_LIKE: case SQL_NLKE: case SQL_CONT: case SQL_NCON: case SQL_SDX:
      case SQL_NSDX:
        sqlcgsetclass(n, 4);
        return;
      case SQL_LOR: case SQL_LAND: case SQL_LNOT:
        // The operands must be truth values. In `a AND b > 3` with a numeric column a, a has class
        // 2 and is wrapped, while b > 3 already has class 4 and stays.
        for (int32_t i = 0; i < n->nkids; ++i)
          if ((cls(i, n) & 4) == 0) wrap(ctx, n, i, SQL_XTOL, 4);
        n->vtype = -8;
        sqlcgsetclass(n, 4);
        return;
      case SQL_IN: case SQL_NIN: case SQL_ISNL: case SQL_NTNL: case SQL_INX: case SQL_NINX: case SQL_INXM:
      case SQL_NIXM:
        if (n->nkids > 0 && cls(0, n) == 4) wrap(ctx, n, 0, SQL_LTON, 2);
        sqlcgsetclass(n, 4);
        return;
      case SQL_BETW: case SQL_NBTW:
        for (int32_t i = 0; i < n->nkids; ++i)
          if (cls(i, n) == 4) wrap(ctx, n, i, SQL_LTON, 2);
        n->vtype = -8;
        sqlcgsetclass(n, 4);
        return;
      case SQL_CONC: sqlcgsetclass(n, 1); return;
      case SQL_MIN: case SQL_MAX: case SQL_FLST:
        // A logical operand after the first becomes a number. That wrap also sets this node's
        // vtype to -8, so valclass has to run after it.
        cgwrapops(ctx, n, SQL_LTON, 2, 1);
        sqlcgsetclass(n, valclass(n));
        return;
      case SQL_SWIT: sqlcgsetclass(n, valclass(n)); return;
      // With an operand, the WHEN conditions are values compared with it, so logical ones become
      // numbers. Without one they are tests, so conditions that are not logical become truth
      // values. An ELSE has no condition and is passed over.
      case SQL_CASE: {
        sql_node_t *op = sqtchild(n, 0);
        if (op != nullptr && sqlcgclass(op) == 4) wrap(ctx, n, 0, SQL_LTON, 2);
        for (int32_t i = 1; i < n->nkids; ++i) {
          sql_node_t *w = sqtchild(n, i);
          if (w == nullptr || w->code != SQL_WHEN || w->nkids < 1 || sqtchild(w, 0) == nullptr) continue;
          const int16_t wc = cls(0, w);
          if (op != nullptr ? wc == 4 : (wc & 4) == 0)
            wrap(ctx, w, 0, op != nullptr ? SQL_LTON : SQL_XTOL, op != nullptr ? 2 : 4);
        }
        sql_node_t *first = sqtchild(n, 1);
        // The first branch decides the class of the whole CASE; its value is never logical here,
        // because the WHEN case has already turned such a value into a number.
        sqlcgsetclass(n, first != nullptr ? sqlcgclass(first) : valclass(n));
        return;
      }
      case SQL_WHEN: case SQL_ASGN:
        if (n->nkids > 1 && cls(1, n) == 4) wrap(ctx, n, 1, SQL_LTON, 2);
        // Read after the wrap, so a logical value counts as class 2.
        sqlcgsetclass(n, cls(1, n));
        return;
      case SQL_FCOA:
        // A numeric result needs every operand numeric: mode 0 converts those without bit 2 and
        // sets the node's class itself.
        if (n->vtype < 0)
          cgwrapops(ctx, n, SQL_LTON, 2, 0);
        else
          sqlcgsetclass(n, 1);
        return;
      // These nodes get no class of their own. Their children have been typed by now, except those
      // of a lookup, which visit does not enter.
      case SQL_RANB: case SQL_RANB + 1: case SQL_RANB + 2: case SQL_RANN: case SQL_SET: case SQL_ERLY:
      case SQL_OBJE: case SQL_LKUP:
        return;
      default: break;
    }
    // The range tests rely on the comparison codes being contiguous. In `(a = 1) = (b = 2)` both
    // sides have class 4, so both are turned into numbers before they are compared.
    if ((c >= SQL_CEQ && c <= SQL_CGE) || (c >= SQL_CTEQ && c <= SQL_CTGE)) {
      for (int32_t i = 0; i < n->nkids; ++i)
        if (cls(i, n) == 4) wrap(ctx, n, i, SQL_LTON, 2);
      n->vtype = -8;
      sqlcgsetclass(n, 4);
      return;
    }
    if (c >= SQL_AADD && c <= SQL_APOW) {
      // Any operand without the numeric bit is converted, so character operands are wrapped as
      // well as logical ones.
      for (int32_t i = 0; i < n->nkids; ++i)
        if ((cls(i, n) & 2) == 0) wrap(ctx, n, i, SQL_LTON, 2);
      n->vtype = -8;
      sqlcgsetclass(n, 2);
      return;
    }
    // A node code not handled above keeps the whole expression out of the generated code.
    ok = false;
  }
};

// ---- move blocks -------------------------------------------------------------------------------------------

struct run_t {
  int32_t buf = -1;
  int64_t src = 0, dst = 0, len = 0;
};

// Writes the pending copy, or nothing for an empty run, so callers may flush freely. The text
// holds the address of the inrecs slot and reads the slot when it runs, so it follows a buffer
// pointer that changes between records.
void writecopy(qv_gen_t *gen, hs_rc_t *rc, sqx_step_t *step, const run_t &r) {
  if (r.len <= 0) return;
  line(gen, rc, "               {");
  line(gen, rc, "                  ptr  *bufPtr, qvgDest, qvgSource;");
  linef(gen, rc, "                  bufPtr    = 0x%" PRIxPTR ";", addr(&step->inrecs[r.buf]));
  linef(gen, rc, "                  qvgSource = *bufPtr + %ld;", static_cast<long>(r.src));
  linef(gen, rc, "                  qvgDest   = targ    + %ld;", static_cast<long>(r.dst));
  linef(gen, rc, "                  __builtin_memcpy( qvgDest, qvgSource, %ld );", static_cast<long>(r.len));
  line(gen, rc, "               }");
}

void writefill(qv_gen_t *gen, hs_rc_t *rc, int64_t at, int byte, int64_t len) {
  line(gen, rc, "               {");
  line(gen, rc, "                  ptr   qvgDest;");
  linef(gen, rc, "                  qvgDest   = targ + %ld;", static_cast<long>(at));
  linef(gen, rc, "                  __builtin_memset( qvgDest, %d, %ld );", byte, static_cast<long>(len));
  line(gen, rc, "               }");
}

// A move entry: a column whose value comes from one of the step's inputs (bound to its buffer 1 to 7).
bool ismove(const sqx_colent_t &e) { return e.source >= 1 && e.source <= 7; }

bool hasmoves(const sqx_step_t *step) {
  for (int32_t i = 0; i < step->noutcols; ++i)
    if (ismove(step->outcols[i])) return true;
  return false;
}

// Whether the step's only move is the COUNT(*) placeholder.
bool countonly(const sqx_step_t *step) {
  if (step->noutcols != 1) return false;
  const auto *sym = static_cast<const sql_sym_t *>(step->outcols[0].sym);
  return sym != nullptr && sym->kind == 6;
}

// Goes through the output columns, joining adjacent copies and filling gaps. Take columns of 8
// bytes at 0 and 8, from bytes 16 and 24 of buffer 1, then 4 bytes at 20 from buffer 2. They give
// one 16-byte copy from 16 to 0, a 4-byte fill at 16, then a 4-byte copy to 20.
hs_rc_t moveblock(sql_stmtctx_t *ctx, sqxcg_state_t *st, sqx_step_t *step) {
  qv_gen_t *gen = st->generator;
  hs_rc_t rc = cgopencase(ctx, st, &step->cgmove);
  if (rc != 0) return rc;
  run_t run;
  int64_t covered = 0;
  for (int32_t i = 0; i < step->noutcols; ++i) {
    const sqx_colent_t &e = step->outcols[i];
    // A column whose value does not come from an input (computed by the step itself) is no move: its bytes
    // count as covered, so no fill overwrites them.
    if (!ismove(e)) {
      writecopy(gen, &rc, step, run);
      run = run_t{};
      // `covered` is the end of the output bytes accounted for so far and only grows. A computed
      // column must come before any move at a higher offset, or the gap fill of that move would
      // overwrite it.
      if (e.offset + e.length > covered) covered = e.offset + e.length;
      continue;
    }
    const int32_t buf = e.source;
    if (e.offset > covered) {
      writecopy(gen, &rc, step, run);
      run = run_t{};
      // The type of the column after the gap picks the fill byte: zero for type 1, a blank (32)
      // otherwise.
      writefill(gen, &rc, covered, e.type == 1 ? 0 : 32, e.offset - covered);
      covered = e.offset;
    }
    // A run grows only when the buffer is the same and the bytes follow on directly in both source
    // and target; otherwise one memcpy could not cover both columns.
    if (run.len > 0 && buf == run.buf && e.offset2 == run.src + run.len && e.offset == run.dst + run.len) {
      run.len += e.length;
    } else {
      writecopy(gen, &rc, step, run);
      run = run_t{buf, e.offset2, e.offset, e.length};
    }
    if (e.offset + e.length > covered) covered = e.offset + e.length;
  }
  writecopy(gen, &rc, step, run);
  // Closes what cgopencase opened: with the flag set, the block of resume case 0 and the resume
  // switch, then the thread case itself. The flag must not change in between, or the braces would
  // not match.
  if (st->subqflag != 0) lines(gen, &rc, {"            }", "            break;", "         }"});
  lines(gen, &rc, {"      }", "      break;"});
  return rc;
}

}  // namespace

int16_t sqlcgclass(const sql_node_t *node) { return getphase<int16_t>(node, kClass); }
void sqlcgsetclass(sql_node_t *node, int16_t cls) { setphase(node, kClass, cls); }
int32_t *sqlcgcell(const sql_node_t *node) { return getphase<int32_t *>(node, kCell); }
void sqlcgsetcell(sql_node_t *node, int32_t *cell) { setphase(node, kCell, cell); }
void *sqlcgblk(const sql_node_t *node) { return getphase<void *>(node, kBlk); }
void sqlcgsetblk(sql_node_t *node, void *blk) { setphase(node, kBlk, blk); }

void cgwrapops(sql_stmtctx_t *ctx, sql_node_t *node, int32_t code, int16_t cls, int32_t mode) {
  for (int32_t i = 0; i < node->nkids; ++i) {
    sql_node_t *k = sqtchild(node, i);
    if (k == nullptr) continue;
    const int16_t kc = sqlcgclass(k);
    // Operands must have been typed already. With cls 2, mode 0 wraps classes 1 and 4 and leaves 2
    // alone; mode 1 leaves operand 0 alone even when it is logical.
    const bool doit = mode == 0 ? (kc & cls) == 0 : mode == 1 ? i >= 1 && kc == 4 : kc == 4;
    if (doit) wrap(ctx, node, i, code, cls);
  }
  if (mode == 0) sqlcgsetclass(node, cls);
}

bool cgtypepass(sql_stmtctx_t *ctx, sqxcg_state_t *state, sql_node_t *root) {
  typer t{ctx, state};
  t.visit(root);
  return t.ok;
}

hs_rc_t cgopencase(sql_stmtctx_t *ctx, sqxcg_state_t *state, int32_t **cell) {
  // The number is counted only once its cell exists, so a failed allocation uses up no number. The
  // first case gets 1, which leaves thread 0 to the default branch.
  int32_t *c = newcell(ctx, state->threads + 1);
  if (c == nullptr) return kRcNoMem;
  ++state->threads;
  *cell = c;
  hs_rc_t rc = 0;
  qv_gen_t *gen = state->generator;
  linef(gen, &rc, "      case %d:", *c);
  line(gen, &rc, "      {");
  if (state->subqflag != 0) {
    // Resume numbers start over in each case, because each has its own switch; 0 is the first
    // entry and later points count up from it.
    state->counters[CG_RESUME] = 0;
    lines(gen, &rc, {"         switch( resumePoint )", "         {"});
    linef(gen, &rc, "            case %d:", 0);
    line(gen, &rc, "            {");
  }
  return rc;
}

// Builds the text in order: module definitions, the head of qvgProcessSQL, one case per compiled
// expression or move block, then the tail. Each case is reached through the thread number in its
// cell. When generation fails after the set-up, the state stays attached to the context, and the
// next preparation releases it.
hs_rc_t sqlcg(sql_stmtctx_t *ctx) {
  // A statement prepared again releases the module of its earlier preparation first.
  if (ctx->cgstate != nullptr) sqlcgfree(ctx);
  auto *st = static_cast<sqxcg_state_t *>(sqlalloc(ctx, sizeof(sqxcg_state_t), SQL_ALLOC_NULLOK));
  if (st == nullptr) return kRcNoMem;
  // The zeroed pointers let the failure path below tell which of the generator and the pool exist.
  std::memset(st, 0, sizeof *st);
  std::memcpy(st->tag, "SQXCGstr", 8);
  st->context = ctx;
  ctx->cgstate = st;
  hs_rc_t fail = 0;
  if (hsqvgnew(&st->generator) != 0 || st->generator == nullptr) {
    xpprintf("sqlcg(): Unable to create QV code generator instance.  Aborting with return code X_EGENER (%d)\n",
             static_cast<int>(kRcGener));
    fail = kRcGener;
  } else if ((st->pool = hskpoolcr(0, 0, "SQLCG QV Pool")) == nullptr) {
    xpprintf("sqlcg(): Attempt to create QV memory pool failed\n");
    fail = kRcNoMem;
  }
  if (fail != 0) {
    if (st->pool != nullptr) hskpooldel(static_cast<hs_kpool_t *>(st->pool));
    if (st->generator != nullptr) hsqvgfree(st->generator);
    xprcmsg(fail);
    // Detached, so that nobody finds a state whose generator and pool are gone.
    ctx->cgstate = nullptr;
    return fail;
  }
  hs_rc_t rc = emitQVGModuleDefs(ctx, st);
  if (rc != 0) return rc;
  qv_gen_t *gen = st->generator;
  lines(gen, &rc, {"int qvgProcessSQL( unsigned threadID, unsigned resumePoint )", "{", "   int   rc = SQXOK;",
                   "   qvgExceptionContext.code           = 0;"});
  linef(gen, &rc, "   qvgExceptionContext.gcb            = 0x%" PRIxPTR ";", addr(st));
  lines(gen, &rc,
        {"   qvgExceptionContext.context_buffer = qvgContextBuffer;",
         "   qvgThreadHandle                    = qvGetThreadHandle( qvKernelHandle );",
         "   qvgExceptionHandler                = qvtPushHandler(  qvgThreadHandle, sq_matherr, &qvgExceptionContext, NULL );",
         "   switch( threadID )", "   {"});
  if (rc != 0) return rc;
  // The option turns off the expressions only; move blocks are still generated.
  const bool nocg = (ctx->opts.optflags2 & SQL_OPT2_NOCODEGEN) != 0;
  for (sqx_step_t *step = ctx->steps; step != nullptr; step = step->nextstep) {
    sql_node_t *node = step->stepnode;
    if (node == nullptr || node->code == SQL_SRC || node->code == SQL_SUBC || node->code == SQL_SUBA) continue;
    if (!nocg && node->code != SQL_SINS) {
      for (int32_t slot : {2, 3, 5, 6}) {
        if ((slot == 2 || slot == 3) && (step->flags & 8) != 0) continue;
        if (slot == 3 && (node->code == SQL_UNIQ || node->code == SQL_AGGR || node->code == SQL_SORT ||
                          node->code == SQL_REPS))
          continue;
        sql_node_t *root = sqtchild(node, slot);
        if (root == nullptr) continue;
        // A rejected expression is left out on its own; the other expressions of the step are
        // still tried.
        if (!cgtypepass(ctx, st, root)) continue;
        // Children 2 and 3 are used as conditions and must give a truth value. A bare numeric
        // column as a condition has class 2, so a conversion node takes its place in the tree and
        // becomes the root that is emitted.
        if ((slot == 2 || slot == 3) && sqlcgclass(root) != 4) {
          sql_node_t *x = sqtnew(ctx, SQL_XTOL);
          sqtsetchild(ctx, x, 0, root);
          x->vtype = -8;
          sqlcgsetclass(x, 4);
          sqtsetchild(ctx, node, slot, x);
          root = x;
        }
        char **cells[8];
        // The addresses of the slots are passed, not the record pointers in them, which may change
        // from record to record.
        for (int32_t b = 0; b < 8; ++b) cells[b] = &step->inrecs[b];
        if ((rc = cg_emit(step, root, st, cells, slot)) != 0) return rc;
      }
    }
    if (hasmoves(step) && step->reclen > 0 && !countonly(step))
      if ((rc = moveblock(ctx, st, step)) != 0) return rc;
  }
  // An unknown thread number returns SQXBUG. A case has to leave by `break`: a return from inside
  // would skip the removal of the exception handler pushed at the top.
  lines(gen, &rc,
        {"      default:", "         rc = SQXBUG;", "         break;", "   }",
         "   qvtPopHandler( qvgThreadHandle, qvgExceptionHandler );", "   return( rc );", "}"});
  return rc;
}
