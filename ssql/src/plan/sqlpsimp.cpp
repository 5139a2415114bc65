// The plan simplifications before join planning: four local rewrites of the operator tree that save whole
// operators at run time (index lookups for IN sub-queries, sorts nobody sees, constant keys, FROM items that
// only multiply the rows).
#include "sqlpsimp.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "sqldfrpull.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxlkup.h"
#include "xikobtn.h"
#include "xkeyset.h"
#include "xomem.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

// Child slots of an operator node.
constexpr int32_t kSel = 0, kInput = 1, kCond = 2, kKeys = 3, kEarly = 5, kCalc = 6, kAttach = 10;
// The position record a keyed read fills.
constexpr size_t kNoteLen = 64;

bool isop(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= 165; }
bool inner(const sql_node_t *n) { return n != nullptr && !sqtisleaf(n); }
int32_t kids(const sql_node_t *n) { return inner(n) ? n->nkids : 0; }
bool empty(const sql_node_t *n, int32_t i) { return sqtchild(n, i) == nullptr; }

// Drops the trailing empty children.
void trim(sql_node_t *n) {
  while (n->nkids > 0 && sqtchild(n, n->nkids - 1) == nullptr) --n->nkids;
}

// Frees child i of the node and empties its slot.
void dropchild(sql_stmtctx_t *ctx, sql_node_t *n, int32_t i) {
  sql_node_t *c = sqtchild(n, i);
  if (c == nullptr) return;
  sqtsetchild(ctx, n, i, nullptr);
  sqtfreetree(ctx, &c);
}

// Frees a node whose children were all taken elsewhere or are to go with it.
void freenode(sql_stmtctx_t *ctx, sql_node_t *n) { sqtfreetree(ctx, &n); }

const sql_tabref_t *tabrefof(const sql_node_t *src) {
  const sql_node_t *t = sqtchild(src, kInput);
  return t != nullptr && t->code == SQL_TABL ? static_cast<const sql_tabref_t *>(t->tabl.tabref) : nullptr;
}

// The name of key column c of the index: its column entry, else the member's descriptor of its number.
bool keyname(const sql_tabref_t *ref, const xik_key_t *ix, int32_t c, const char **name, int32_t *len) {
  const xik_col_t &kc = ix->slot()[c];
  const hpde_col_t *col = kc.col;
  if (col == nullptr || col->name == nullptr) {
    void *d = nullptr;
    if (xvname(ref->member, kc.colnum, &d) != 0 || d == nullptr) return false;
    col = static_cast<const hpde_col_t *>(d);
  }
  if (col->name == nullptr) return false;
  *name = col->name;
  *len = col->namelen;
  return true;
}

// 1. IN and NOT IN against a one-column sub-query over an indexed table become index lookups.
int32_t inlookup(sql_stmtctx_t *ctx, sql_node_t *in) {
  sql_node_t *subc = sqtchild(in, 1);
  if (subc == nullptr || subc->code != SQL_SUBC) return 0;
  // The sub-query's only input: a further operand is a value of the enclosing query (correlated).
  for (int32_t i = 1; i < kids(subc); ++i)
    if (sqtchild(subc, i) != nullptr) return 0;
  sql_node_t *src = sqtchild(subc, 0);
  if (src == nullptr || src->code != SQL_SRC || !empty(src, kCond) || !empty(src, kKeys)) return 0;
  const sql_tabref_t *ref = tabrefof(src);
  sql_node_t *sel = sqtchild(src, kSel);
  const int32_t nsel = kids(sel);
  if (ref == nullptr || ref->member == nullptr || nsel < 1 || nsel >= 2) return 0;
  // Every select item is a column of the table itself (a calculated item named like a column is not).
  for (int32_t i = 0; i < nsel; ++i) {
    const sql_node_t *it = sqtchild(sel, i);
    if (it == nullptr || it->code != SQL_SYM) return 0;
    const sql_sym_t *s = sqlsymof(it);
    if (s == nullptr || s->kind != SYM_VAR || s->var.tabref != ref || s->var.col == nullptr) return 0;
  }
  const xik_key_t *found = nullptr;
  std::vector<int32_t> pos;
  for (const auto *ix = static_cast<const xik_key_t *>(ref->keys); ix != nullptr; ix = ix->next) {
    if (ix->ncols != nsel) continue;
    pos.assign(static_cast<size_t>(ix->ncols), -1);
    bool all = true;
    for (int32_t c = 0; c < ix->ncols && all; ++c) {
      const char *kn = nullptr;
      int32_t kl = 0;
      all = keyname(ref, ix, c, &kn, &kl);
      for (int32_t i = 0; all && i < nsel && pos[static_cast<size_t>(c)] < 0; ++i) {
        const sql_sym_t *s = sqlsymof(sqtchild(sel, i));
        // Column names match whatever their letter case: the query's spelling against the member's.
        if (s->namelen == kl && strncasecmp(s->name, kn, static_cast<size_t>(kl)) == 0) pos[static_cast<size_t>(c)] = i;
      }
      if (pos[static_cast<size_t>(c)] < 0) all = false;
    }
    if (!all) continue;
    if ((ix->flags & SQLP_IDX_NOLOOKUP) != 0) {
      xpmsg(SQL_MSGGROUP, SQLP_MSG_IDXSKIP, static_cast<int32_t>(ix->namelen), static_cast<const char *>(ix->name));
      continue;
    }
    found = ix;
    break;
  }
  if (found == nullptr) return 0;
  void *attr25 = nullptr;
  const hs_rc_t rc = xoinfo(ref->member, 25, &attr25);
  if (rc < 0) {
    (void)sqlrcmsg(rc);
    return -1;
  }
  const int32_t n = found->ncols;
  auto *lk = static_cast<sqx_lkup_t *>(sqlalloc(ctx, sizeof(sqx_lkup_t), 0));
  auto *kcols = static_cast<xkeycol_t *>(sqlalloc(ctx, sizeof(xkeycol_t) * static_cast<size_t>(n), 0));
  auto *def = static_cast<xkeydef_t *>(sqlalloc(ctx, sizeof(xkeydef_t), 0));
  auto *positions = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * static_cast<size_t>(n), 0));
  for (int32_t c = 0; c < n; ++c) {
    positions[c] = pos[static_cast<size_t>(c)];
    kcols[c].col = sqlsymof(sqtchild(sel, positions[c]))->var.col;
    kcols[c].keyoff = static_cast<int32_t>(found->slot()[c].keyoff);
  }
  def->ncols = n;
  def->cols = kcols;
  lk->member = ref->member;
  lk->index = const_cast<xik_key_t *>(found);
  lk->keydef = def;
  lk->keybuf = sqlalloc(ctx, static_cast<size_t>(found->keylen > 0 ? found->keylen : 1), 0);
  lk->keyend = lk->keybuf;
  lk->note = sqlalloc(ctx, kNoteLen, 0);
  lk->table = ref;
  lk->attr25 = attr25;
  lk->keyrec = found;
  lk->positions = positions;
  // The source becomes the lookup in the sub-query's place; its select items name the columns.
  for (int32_t i = 0; i < nsel; ++i) {
    sql_node_t *it = sqtchild(sel, i);
    const sql_sym_t *s = sqlsymof(it);
    sqldfrnameleaf(it, s, it->vtype != 0 ? it->vtype : static_cast<int16_t>(s->type == 1 ? -s->length : s->length));
  }
  src->code = SQL_LKUP;
  src->data = lk;
  in->code = in->code == SQL_IN ? SQL_INX : SQL_NINX;
  sqtsetchild(ctx, subc, 0, nullptr);
  sqtsetchild(ctx, in, 1, src);
  freenode(ctx, subc);
  return 0;
}

// 2. Whether the order of a sort can be seen: the first ancestor, through query operators, that is a set
// operation, UNIQ, SORT, AGGR, a FROM list or a sub-query makes it irrelevant. `path` holds the ancestors,
// the root first.
bool unobserved(const std::vector<sql_node_t *> &path) {
  for (size_t i = path.size(); i-- > 0;) {
    const sql_node_t *a = path[i];
    const int16_t c = a->code;
    if ((c >= SQL_SETL && c <= SQL_SETH) || c == SQL_UNIQ || c == SQL_SORT || c == SQL_AGGR || c == SQL_FROM ||
        c == SQL_SUBC)
      return true;
    if (!isop(a)) return false;
  }
  return false;
}

bool litc(const sql_node_t *n) { return n != nullptr && n->code == SQL_LITC; }

// A column reference whose symbol is a named expression defined by a literal.
bool constref(const sql_node_t *n) {
  if (n == nullptr || n->code != SQL_SYM) return false;
  const sql_sym_t *s = sqlsymof(n);
  if (s == nullptr || s->kind != SYM_ASGN || s->tmp.expr == nullptr) return false;
  return s->tmp.expr->code == SQL_LITN || s->tmp.expr->code == SQL_LITC;
}

// 4. Drops the character-literal keys of the list; `sortkeys`: a key's expression is its child 0. Answers
// whether the list is now to go as a whole: keys removed and none left, or none removed and every key a
// reference to a literal. With `keepone` the last key stays when every key would go.
bool constkeys(sql_stmtctx_t *ctx, sql_node_t *list, bool sortkeys, bool keepone) {
  if (!inner(list) || list->nkids == 0) return false;
  int32_t removed = 0, left = 0, consts = 0;
  const int32_t n = list->nkids;
  for (int32_t i = 0; i < n; ++i) {
    sql_node_t *k = sqtchild(list, i);
    if (k == nullptr) continue;
    const sql_node_t *e = sortkeys && inner(k) ? sqtchild(k, 0) : k;
    if (litc(e)) {
      if (keepone && removed + 1 == n) {
        ++left;
        break;  // the last key of a list that would empty stays
      }
      dropchild(ctx, list, i);
      ++removed;
    } else {
      ++left;
      if (constref(e)) ++consts;
    }
  }
  if (removed > 0) sqtpack(ctx, list);
  if (removed > 0) return left == 0;
  return left > 0 && consts == left;
}

// Takes a sort out of a source list position: its input when it has no WHERE (its step unlinked), else a
// filter over its input.
sql_node_t *sortsource(sql_stmtctx_t *ctx, sql_node_t *sort) {
  if (sort->code != SQL_SORT || sort->nkids != 4) return sort;
  if (empty(sort, kCond)) {
    sql_node_t *in = sqtchild(sort, kInput);
    if (in == nullptr) return sort;
    sqtsetchild(ctx, sort, kInput, nullptr);
    sort->data = nullptr;
    freenode(ctx, sort);
    return in;
  }
  sort->code = SQL_FIL;
  dropchild(ctx, sort, kKeys);
  trim(sort);
  return sort;
}

// Moves child `from` of one node into slot `to` of another.
void movechild(sql_stmtctx_t *ctx, sql_node_t *from, int32_t i, sql_node_t *to, int32_t j) {
  sql_node_t *c = sqtchild(from, i);
  if (c == nullptr) return;
  sqtsetchild(ctx, from, i, nullptr);
  sqtsetchild(ctx, to, j, c);
}

// 5. The sources of a FIL without conditions or a JOIN from which no column is needed move into a REPS
// node, which then stands in the node's place. -1 after message 181; 1 with *out the REPS node; 0 nothing.
int32_t repsources(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t **out) {
  const bool fil = node->code == SQL_FIL;
  sql_node_t *input = sqtchild(node, kInput);
  if (input == nullptr) return 0;
  const bool list = input->code == SQL_FROM;
  const int32_t nsrc = list ? input->nkids : 1;
  const bool conds = !empty(node, kCond) || !empty(node, kKeys);
  std::vector<int32_t> take;
  for (int32_t i = 0; i < nsrc; ++i) {
    sql_node_t *s = list ? sqtchild(input, i) : input;
    if (s == nullptr || !inner(s) || !isop(s)) continue;
    if (kids(sqtchild(s, kSel)) != 0) continue;
    if (s->code == SQL_SRC) {
      const sql_tabref_t *ref = tabrefof(s);
      if (ref == nullptr || ref->member == nullptr) {
        xpmsg(SQL_MSGGROUP, SQLP_MSG_NOTOPEN, i + 1);
        return -1;
      }
      if (fil && (ref->nobs < 1 || !empty(s, kCond) || !empty(s, kKeys))) continue;
    }
    take.push_back(i);
  }
  // A join whose every source would go keeps one, so that its conditions stay applied.
  if (!take.empty() && static_cast<int32_t>(take.size()) == nsrc && conds) take.pop_back();
  if (take.empty()) return 0;
  sql_node_t *reps = sqtnew(ctx, SQL_REPS);
  reps->tabset = node->tabset;
  reps->vtype = node->vtype;
  sql_node_t *from = sqtnew(ctx, SQL_FROM);
  sqtsetchild(ctx, reps, kKeys, from);
  for (int32_t i : take) {
    sql_node_t *s = list ? sqtchild(input, i) : input;
    if (list) sqtsetchild(ctx, input, i, nullptr);
    else sqtsetchild(ctx, node, kInput, nullptr);
    s = sortsource(ctx, s);
    from->tabset |= s->tabset;
    sqtsetchild(ctx, from, -1, s);
  }
  sqtsetchild(ctx, reps, kSel, sqtdup(ctx, sqtchild(node, kSel)));
  if (from->nkids == 1) {
    sql_node_t *only = sqtchild(from, 0);
    sqtsetchild(ctx, from, 0, nullptr);
    freenode(ctx, from);
    sqtsetchild(ctx, reps, kKeys, only);
  }
  const int32_t left = nsrc - static_cast<int32_t>(take.size());
  movechild(ctx, node, kAttach, reps, kAttach);
  if (list) sqtpack(ctx, input);
  if (left == 0) {
    movechild(ctx, node, kEarly, reps, kEarly);
    movechild(ctx, node, kCalc, reps, kCalc);
    freenode(ctx, node);
  } else if (node->code == SQL_JOIN && left == 1) {
    // A join of one source is no join.
    movechild(ctx, node, kEarly, reps, kEarly);
    movechild(ctx, node, kCalc, reps, kCalc);
    sql_node_t *only = sqtchild(input, 0);
    sqtsetchild(ctx, input, 0, nullptr);
    sqtsetchild(ctx, node, kInput, nullptr);
    freenode(ctx, input);
    if (!conds) {
      freenode(ctx, node);
      sqtsetchild(ctx, reps, kInput, only);
    } else {
      // A filter over the source, its join predicates added to its WHERE.
      sql_node_t *where = sqtchild(node, kCond);
      sql_node_t *keys = sqtchild(node, kKeys);
      sqtsetchild(ctx, node, kCond, nullptr);
      sqtsetchild(ctx, node, kKeys, nullptr);
      if (where != nullptr && keys != nullptr) {
        sql_node_t *both = sqtnew(ctx, SQL_LAND);
        both->vtype = where->vtype;
        both->tabset = where->tabset | keys->tabset;
        sqtsetchild(ctx, both, 0, where);
        sqtsetchild(ctx, both, 1, keys);
        where = both;
      } else if (where == nullptr) {
        where = keys;
      }
      node->code = SQL_FIL;
      sqtsetchild(ctx, node, kInput, only);
      sqtsetchild(ctx, node, kCond, where);
      trim(node);
      sqtsetchild(ctx, reps, kInput, node);
    }
  } else {
    sqtsetchild(ctx, reps, kInput, node);
  }
  trim(reps);
  *out = reps;
  return 1;
}

// One frame of the walk: the node and the next child to visit.
struct Frame {
  sql_node_t *node;
  int32_t next;
};

}  // namespace

sql_node_t *sqlpunsort(sql_stmtctx_t *ctx, sql_node_t *parent, int32_t index, sql_node_t *sort) {
  sql_node_t *input = sqtchild(sort, kInput);
  if (parent != nullptr && parent->code == SQL_SSEL && input != nullptr) {
    const sql_node_t *ssel = sqtchild(sort, kSel), *isel = sqtchild(input, kSel);
    bool same = kids(ssel) == kids(isel);
    for (int32_t i = 0; same && i < kids(isel); ++i) {
      const sql_node_t *c = sqtchild(isel, i);
      bool found = false;
      for (int32_t j = 0; !found && c != nullptr && j < kids(ssel); ++j) {
        const sql_node_t *d = sqtchild(ssel, j);
        found = d != nullptr && d->code == c->code &&
                (c->code == SQL_SYM ? d->symb.sym == c->symb.sym : d == c);
      }
      same = found;
    }
    if (same) {
      sqtsetchild(ctx, sort, kInput, nullptr);
      sqtsetchild(ctx, parent, index, input);
      freenode(ctx, sort);
      return input;
    }
  }
  sort->code = SQL_FIL;
  dropchild(ctx, sort, kKeys);
  trim(sort);
  return sort;
}

int32_t sqlpsimp(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  sql_node_t *root = ctx->stmt;
  if (!inner(root)) return 0;
  std::vector<Frame> stack;
  std::vector<sql_node_t *> path;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    Frame &top = stack.back();
    if (top.next >= kids(top.node)) {
      stack.pop_back();
      continue;
    }
    sql_node_t *parent = top.node;
    const int32_t at = top.next++;
    sql_node_t *n = sqtchild(parent, at);
    if (!inner(n)) continue;
    bool descend = true;
    // A rewrite may put another node in this place: that node is looked at in turn.
    for (;;) {
      sql_node_t *was = n;
      const int16_t wascode = n->code;
      if (n->code == SQL_IN || n->code == SQL_NIN) {
        if (inlookup(ctx, n) != 0) return -1;
      } else if (n->code == SQL_SORT) {
        path.clear();
        for (const Frame &f : stack) path.push_back(f.node);
        if (unobserved(path)) {
          n = sqlpunsort(ctx, parent, at, n);
        } else if (constkeys(ctx, sqtchild(n, kKeys), true, false)) {
          n = sqlpunsort(ctx, parent, at, n);
        }
      } else if (n->code == SQL_AGGR) {
        // Without its keys a summary of no rows would give one row instead of none: a list of constants
        // keeps one key (still one group), so it never goes as a whole.
        (void)constkeys(ctx, sqtchild(n, kKeys), false, true);
      } else if ((n->code == SQL_FIL && empty(n, kCond) && empty(n, kKeys)) || n->code == SQL_JOIN) {
        sql_node_t *reps = nullptr;
        const int32_t r = repsources(ctx, n, &reps);
        if (r < 0) return -1;
        if (r > 0) {
          sqtsetchild(ctx, parent, at, reps);
          n = reps;
          descend = false;
          break;
        }
      }
      if (n == was && n->code == wascode) break;
      if (!inner(n)) {
        descend = false;
        break;
      }
    }
    if (descend) stack.push_back({n, 0});
  }
  return 0;
}
