// Step numbering and column binding, the planner's last pass: one walk down and up the plan that numbers
// the steps in pre-order, links each to its parent step, binds the column references of each operator to
// its inputs' output columns and gives the expression nodes their run-time buffers.
#include "sqlpbind.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sqlsortspec.h"
#include "sqltprint.h"
#include "sqtwalk.h"
#include "xpprint.h"

namespace {

bool isoperator(int32_t code) { return code >= SQL_STLO && code <= SQL_STHI; }
bool issubquery(int32_t code) { return code == SQL_SUBC || code == SQL_SUBA; }

// The step of a plan node (operators and sub-queries only: other nodes use their data word otherwise).
sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || !(isoperator(n->code) || issubquery(n->code)) || n->data == nullptr) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (std::memcmp(s->steptag, "QxSt", 4) != 0 && std::memcmp(s->steptag, "FxSt", 4) != 0) return nullptr;
  return s;
}

// Steps whose subtree binds to their own column table: nothing below is bound against inputs.
bool ownsmap(int32_t code) {
  return code == SQL_EXTR || code == SQL_XPGB || code == SQL_XPJN || code == SQL_XSTJ;
}

int32_t tabno(const sql_sym_t *s) {
  if (s->kind == SYM_VAR && s->var.tabref != nullptr) return s->var.tabref->tabno;
  for (int32_t i = 0; i < 32; ++i)
    if (s->tabbit == (1 << i)) return i + 1;
  return 0;
}

void unbound(const sql_sym_t *s) {
  xpmsg(SQL_MSGGROUP, SQLP_MSG_UNBOUND, static_cast<int32_t>(s->namelen), s->name, tabno(s), s->ordinal);
}

void bindleaf(sql_node_t *leaf, const sqx_colent_t &loc) {
  leaf->symb.bound = 1;
  leaf->symb.input = loc.source;
  leaf->symb.offset = loc.offset;
  leaf->symb.loclen = loc.length;
  leaf->symb.loctype = loc.type;
}

const sqx_colent_t *findin(const sqx_colent_t *tab, int32_t n, const void *sym) {
  for (int32_t i = 0; tab != nullptr && i < n; ++i)
    if (tab[i].sym == sym) return &tab[i];
  return nullptr;
}

// The symbol a reference stands for: a star's source, and the column at the end of a chain of named
// expressions that are plain column references (cached in the first symbol of the chain).
sql_sym_t *resolve(sql_sym_t *s) {
  if (s->kind == SYM_STAR && s->star.src != nullptr) s = s->star.src;
  if (s->kind != SYM_ASGN) return s;
  if (s->tmp.column != nullptr) return s->tmp.column;
  sql_sym_t *t = s;
  for (int32_t guard = 0; t->kind == SYM_ASGN && guard < 1000; ++guard) {
    const sql_node_t *e = t->tmp.expr;
    if (e == nullptr || e->code != SQL_SYM || sqlsymof(e) == nullptr || sqlsymof(e) == t) break;
    t = sqlsymof(e);
  }
  if (t != s) s->tmp.column = t;
  return t;
}

// Binds one column reference leaf against a step's input; 0 or 1 (unbound, message given).
int32_t bindref(sql_stmtctx_t *ctx, sql_node_t *leaf, sqx_step_t *step) {
  auto *sym = static_cast<sql_sym_t *>(leaf->symb.sym);
  if (sym == nullptr || step == nullptr) return 0;
  sqx_colent_t loc{};
  const int32_t rc = sqlpbindcol(ctx, sym, sqtchild(step->stepnode, 1), step, &loc);
  if (rc == 0 && loc.sym != nullptr) bindleaf(leaf, loc);
  return rc;
}

// The expression buffers, on the way up from an expression node.
void buffers(sql_stmtctx_t *ctx, sql_node_t *n, bool belowsrc) {
  switch (n->code) {
    case SQL_CONC: {
      auto *b = static_cast<sqlp_concbuf_t *>(sqlalloc(ctx, sizeof(sqlp_concbuf_t), 0));
      const int32_t len = std::abs(static_cast<int32_t>(n->vtype));
      b->cap = static_cast<int16_t>(len);
      b->len = static_cast<int16_t>(len);
      b->text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(len) + 1, 0));
      sqtsetx(n, b);
      break;
    }
    case SQL_LIKE:
    case SQL_NLKE: {
      auto *b = static_cast<sqlp_likebuf_t *>(sqlalloc(ctx, sizeof(sqlp_likebuf_t), 0));
      const sql_node_t *p = sqtchild(n, 1);
      if (p != nullptr && p->code == SQL_LITC) {
        b->text = p->litc.text;
        b->length = p->litc.length;
        b->isconst = 1;
      } else {
        const int32_t len = p != nullptr ? std::abs(static_cast<int32_t>(p->vtype)) : 0;
        b->text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(len > 0 ? len : 1), 0));
        b->length = len;
        b->cap = len;
      }
      sqtsetx(n, b);
      break;
    }
    case SQL_CASE:
      sqtsetx(n, sqlalloc(ctx, sizeof(sqlp_casebuf_t), 0));
      break;
    case SQL_FLST:
      if (!belowsrc) sqtsetx(n, sqlsortspec(ctx, n));
      break;
    default:
      break;
  }
}

// Per walk level: the step that numbering and parent links see as current, the step whose input the
// column references of the level are bound against, whether references are bound at all, and whether
// the level lies below a table source.
struct level_t {
  sqx_step_t *cur;
  sqx_step_t *bind;
  bool noref;
  bool belowsrc;
};

}  // namespace

int32_t sqlpbindcol(sql_stmtctx_t *ctx, sql_sym_t *sym, sql_node_t *input, sqx_step_t *step,
                    sqx_colent_t *location) {
  (void)ctx;
  sql_sym_t *s = resolve(sym);
  // A star without a source (the argument of COUNT(*)) is no column either.
  if (s->kind == SYM_COUNT || s->kind == SYM_CALC || (s->kind == SYM_STAR && s->star.src == nullptr)) return 0;
  const sqx_colent_t *e = nullptr;
  int16_t source = 0;
  // The column the name stands for first; then the name itself, for a named expression that an input
  // produces under its own name (a summary's aggregate result, which a set operation above reads).
  sql_sym_t *named = sym->kind == SYM_STAR && sym->star.src != nullptr ? sym->star.src : sym;
  for (int32_t pass = 0; pass < 2 && e == nullptr; ++pass) {
    sql_sym_t *want = pass == 0 ? s : named;
    if (pass == 1 && named == s) break;
    if (step != nullptr) e = findin(step->carcols, step->ncarcols, want);
    if (e == nullptr && input != nullptr) {
      if (stepof(input) != nullptr) {
        const sqx_step_t *in = stepof(input);
        e = findin(in->outcols, in->noutcols, want);
        source = 1;
      } else {
        for (int32_t i = 0; e == nullptr && i < input->nkids; ++i) {
          const sqx_step_t *in = stepof(sqtchild(input, i));
          if (in == nullptr) continue;
          e = findin(in->outcols, in->noutcols, want);
          source = static_cast<int16_t>(i + 1);
        }
      }
    }
    if (e == nullptr) source = 0;
  }
  if (e == nullptr) {
    unbound(s);
    return 1;
  }
  *location = *e;
  location->source = source;
  return 0;
}

int32_t sqlpbindmap(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *tree) {
  const sqx_step_t *step = stepof(node);
  if (step == nullptr || tree == nullptr) return 0;
  int32_t rc = 0;
  auto bind = [&](sql_node_t *leaf) {
    auto *sym = static_cast<sql_sym_t *>(leaf->symb.sym);
    if (sym == nullptr) return;
    const sqx_colent_t *e = findin(step->outcols, step->noutcols, sym);
    if (e == nullptr) e = findin(step->outcols, step->noutcols, resolve(sym));
    if (e == nullptr) {
      unbound(resolve(sym));
      rc = 1;
      return;
    }
    sqx_colent_t loc = *e;
    loc.source = 0;
    bindleaf(leaf, loc);
  };
  sqt_walk_t w{ctx, tree, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (n->code == SQL_SYM) {
      bind(n);
    } else if (issubquery(n->code) && n != tree) {
      // Only the arguments after the first: the sub-query itself binds against its own steps.
      for (int32_t i = 1; i < n->nkids; ++i) {
        sql_node_t *arg = sqtchild(n, i);
        if (arg == nullptr) continue;
        if (arg->code == SQL_SYM) {
          bind(arg);
        } else if (!sqtisleaf(arg)) {
          sqt_walk_t a{ctx, arg, -SQT_PRE, 0};
          while (sql_node_t *m = sqtwalk(&a))
            if (m->code == SQL_SYM) bind(m);
        }
      }
      sqtwskip(ctx);
    }
  }
  return rc;
}

int32_t sqlpbind(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt;
  if (root == nullptr) return 0;
  int32_t rc = 0;
  int32_t counter = 0;
  std::vector<level_t> lv;
  std::vector<sqx_step_t *> located;  // parents whose output columns are located already
  sqt_walk_t w{ctx, root, -(SQT_PRE | SQT_POST), 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    const int32_t depth = sqtwdepth(ctx);
    if (depth < 0) continue;
    if (w.kind == SQT_VPRE) {
      level_t l = depth > 0 && static_cast<size_t>(depth) <= lv.size() ? lv[static_cast<size_t>(depth) - 1]
                                                                       : level_t{nullptr, nullptr, false, false};
      // The arguments after the first of a sub-query are values of the enclosing query.
      sql_node_t *par = nullptr;
      int32_t idx = 0;
      sqtwparent(ctx, &par, &idx);
      if (par != nullptr && issubquery(par->code) && idx >= 1 && l.cur != nullptr && stepof(par) == l.cur) {
        // The nearest operator above: a quantified comparison's SUBA step lies between.
        sqx_step_t *b = l.cur->parent;
        while (b != nullptr && b->stepnode != nullptr && !isoperator(b->stepnode->code)) b = b->parent;
        l.bind = b;
      }
      // The join under a group-by over a parallel join binds against its own inputs.
      if (par != nullptr && par->code == SQL_XPJN && idx >= 2) l.noref = false;
      sqx_step_t *s = stepof(n);
      if (s != nullptr) {
        s->stepno = ++counter;
        s->parent = l.cur;
        l.cur = s;
        if (isoperator(n->code)) l.bind = s;
        if (isoperator(n->code) && !l.noref) {
          if (n->code == SQL_SRC) {
            l.noref = true;
            l.belowsrc = true;
          } else if (n->code == SQL_SOB) {
            rc |= sqlpbindmap(ctx, n, sqtchild(n, 2));
            l.noref = true;
          } else if (ownsmap(n->code)) {
            rc |= sqlpbindmap(ctx, n, n->code == SQL_XPJN ? sqtchild(n, 0) : n);
            l.noref = true;
          }
        } else if (n->code == SQL_SRC) {
          l.belowsrc = true;
        }
      }
      lv.resize(static_cast<size_t>(depth) + 1);
      lv[static_cast<size_t>(depth)] = l;
      // A leaf has this one visit: a column reference is bound here.
      if (n->code == SQL_SYM && !l.noref && l.bind != nullptr) rc |= bindref(ctx, n, l.bind);
      continue;
    }
    if (static_cast<size_t>(depth) >= lv.size()) continue;
    const level_t l = lv[static_cast<size_t>(depth)];
    sqx_step_t *s = stepof(n);
    if (s != nullptr && s == l.cur) {
      s->stepno2 = counter;
      sqx_step_t *p = s->parent;
      if (isoperator(n->code) && p != nullptr && p->stepnode != nullptr && isoperator(p->stepnode->code) &&
          !ownsmap(p->stepnode->code)) {
        bool done = false;
        for (const sqx_step_t *q : located) done = done || q == p;
        if (!done) {
          located.push_back(p);
          sql_node_t *input = sqtchild(p->stepnode, 1);
          for (int32_t i = 0; i < p->noutcols; ++i) {
            sqx_colent_t &e = p->outcols[i];
            if (e.sym == nullptr) continue;
            sqx_colent_t loc{};
            const int32_t r = sqlpbindcol(ctx, static_cast<sql_sym_t *>(e.sym), input, p, &loc);
            rc |= r;
            if (r == 0 && loc.sym != nullptr) {
              e.source = loc.source;
              e.offset2 = loc.offset;
            }
          }
        }
      }
      continue;
    }
    if (!sqtisleaf(n)) buffers(ctx, n, l.belowsrc);
  }
  return rc;
}

int32_t sqlpsvwrc(sql_stmtctx_t *ctx) {
  ctx->pendstat = SQLP_RC_VIEW;
  return 0;
}
