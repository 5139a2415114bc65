// Join graph construction and predicate closure: pull-up of the sources' comparisons, removal of repeats,
// the closure of the column relations, derived comparisons and graph edges, contradictions as an
// always-false condition, and the predicate transfer over the join's column comparisons.
#include "pjdgraph.h"

#include <cstring>
#include <vector>

#include "pjdhascol.h"
#include "pjdxfer.h"
#include "sqlsym.h"
#include "sqltfindc.h"
#include "sqtedit.h"
#include "sqtnode.h"

namespace {

constexpr int32_t kIn = 1, kWhere = 2, kKeys = 3;

bool iscmp(const sql_node_t *n) { return n != nullptr && n->code >= SQL_CEQ && n->code <= SQL_CGE; }
bool isop(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }

const sql_sym_t *symof(const sql_node_t *n) {
  return n != nullptr && n->code == SQL_SYM ? sqlsymof(n) : nullptr;
}

bool samecol(const sql_node_t *a, const sql_node_t *b) {
  const sql_sym_t *s = symof(a), *t = symof(b);
  return s != nullptr && t != nullptr &&
         (s == t || (s->tabbit == t->tabbit && s->ordinal == t->ordinal && s->kind == t->kind));
}

// The position of the join source that holds the column reference, or -1.
int32_t posof(const sql_node_t *col, const sql_node_t *from) {
  if (col == nullptr || col->code != SQL_SYM) return -1;
  int64_t mask = col->tabset;
  if (mask == 0)
    if (const sql_sym_t *s = sqlsymof(col)) mask = static_cast<int64_t>(s->tabbit);
  return mask != 0 ? sqltfindc(mask, from) : -1;
}

// The WHERE slot of the node as an AND node (a single condition is put under one); null when empty.
sql_node_t *asand(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *w = sqtchild(node, kWhere);
  if (w == nullptr) return nullptr;
  if (w->code == SQL_LAND) return w;
  sql_node_t *a = sqtnew(ctx, SQL_LAND);
  a->tabset = w->tabset;
  sqtsetchild(ctx, a, 0, w);
  sqtsetchild(ctx, node, kWhere, a);
  return a;
}

// Packs the AND node in the slot: an empty one disappears, one with a single member is replaced by it.
void simplify(sql_stmtctx_t *ctx, sql_node_t *node, int32_t slot) {
  sql_node_t *w = sqtchild(node, slot);
  if (w == nullptr || w->code != SQL_LAND) return;
  sqtpack(ctx, w);
  if (w->nkids == 0) {
    sqtfree(ctx, &w);
    node->kids[slot] = nullptr;
  } else if (w->nkids == 1) {
    sql_node_t *only = sqtchild(w, 0);
    w->kids[0] = nullptr;
    w->nkids = 0;
    sqtfree(ctx, &w);
    node->kids[slot] = only;
  }
}

// Trims the node's trailing empty children.
void trim(sql_node_t *node) {
  while (node->nkids > 0 && node->nkids <= SQT_SLOTS && node->kids[node->nkids - 1] == nullptr) --node->nkids;
}

// For a table source's name leaf of a table column, a copy of the column reference its select list holds.
sql_node_t *unname(sql_stmtctx_t *ctx, const sql_node_t *op, const sql_node_t *src) {
  if (op->code == SQL_SYM) return sqtdup(ctx, op);
  if (op->code != SQL_NAME) return nullptr;
  sql_node_t *got = nullptr;
  const sql_node_t *list = sqtchild(src, 0);
  for (int32_t k = 0; list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k) {
    const sql_node_t *it = sqtchild(list, k);
    if (it != nullptr && it->code == SQL_ASGN) it = sqtchild(it, 0);
    const sql_sym_t *s = symof(it);
    if (s == nullptr) continue;
    if (s->kind == SYM_VAR && static_cast<int64_t>(s->tabbit) == op->tabset && s->ordinal == op->name.seqno)
      got = sqtdup(ctx, it);
    else if (s->namelen == op->name.namelen && std::memcmp(s->name, op->name.name, s->namelen) == 0 &&
             s->kind != SYM_VAR)
      got = sqtdup(ctx, it);
    if (got != nullptr) break;
  }
  // The copy stands for the column of the source: its table set is the column's table.
  if (got != nullptr && got->tabset == 0)
    if (const sql_sym_t *s = symof(got)) got->tabset = static_cast<int64_t>(s->tabbit);
  return got;
}

// Copies the comparisons (direct or AND members) of one condition slot of a source to the join's WHERE.
void pullslot(sql_stmtctx_t *ctx, const sql_node_t *cond, const sql_node_t *src, sql_node_t *where,
              std::vector<sql_node_t *> *pulled) {
  if (cond == nullptr) return;
  if (cond->code == SQL_LAND) {
    for (int32_t k = 0; k < cond->nkids; ++k) pullslot(ctx, sqtchild(cond, k), src, where, pulled);
    return;
  }
  if (!iscmp(cond) || cond->nkids != 2) return;
  const sql_node_t *l = sqtchild(cond, 0), *r = sqtchild(cond, 1);
  if (l == nullptr || r == nullptr) return;
  if ((l->code != SQL_SYM && l->code != SQL_NAME) || (r->code != SQL_SYM && r->code != SQL_NAME)) return;
  sql_node_t *nl = unname(ctx, l, src), *nr = unname(ctx, r, src);
  if (nl == nullptr || nr == nullptr) {
    if (nl != nullptr) sqtfreetree(ctx, &nl);
    if (nr != nullptr) sqtfreetree(ctx, &nr);
    return;
  }
  sql_node_t *c = sqtnew(ctx, cond->code);
  c->tabset = nl->tabset | nr->tabset;
  c->vtype = cond->vtype;
  sqtsetchild(ctx, c, 0, nl);
  sqtsetchild(ctx, c, 1, nr);
  sqtsetchild(ctx, where, -1, c);
  pulled->push_back(c);
}

// The depth of the operator node below the root (the root 0), or -1 when it is not there.
int32_t opdepth(const sql_node_t *n, const sql_node_t *target, int32_t d) {
  if (n == nullptr || sqtisleaf(n) || d > 10000) return -1;
  if (n == target) return d;
  if (n->code == SQL_FROM) {
    for (int32_t k = 0; k < n->nkids; ++k) {
      const int32_t r = opdepth(sqtchild(n, k), target, d);
      if (r >= 0) return r;
    }
    return -1;
  }
  if (!isop(n)) return -1;
  for (int32_t slot : {kIn, kKeys}) {
    const sql_node_t *c = sqtchild(n, slot);
    if (c == nullptr || sqtisleaf(c) || !(isop(c) || c->code == SQL_FROM)) continue;
    const int32_t r = opdepth(c, target, d + 1);
    if (r >= 0) return r;
  }
  return -1;
}

sql_node_t *falselit(sql_stmtctx_t *ctx) {
  sql_node_t *n = sqtnew(ctx, SQL_LITN);
  const uint64_t bits = PJD_FALSEBITS;
  std::memcpy(&n->litn.value, &bits, sizeof bits);
  n->vtype = -8;
  n->flags2 = PJD_NF_DERIVED;
  return n;
}

// A copy of the always-false literal into the WHERE of every operator below the node, not below operators
// that already carry one.
void spreadfalse(sql_stmtctx_t *ctx, sql_node_t *n, const sql_node_t *lit, int32_t depth) {
  if (n == nullptr || sqtisleaf(n) || depth > 10000) return;
  if (n->code == SQL_FROM) {
    for (int32_t k = 0; k < n->nkids; ++k) spreadfalse(ctx, sqtchild(n, k), lit, depth + 1);
    return;
  }
  if (!isop(n)) return;
  if (depth > 0) sqtandin(ctx, sqtdup(ctx, lit), -1, n, kWhere);
  if ((n->flags2 & PJD_NF_FALSE) != 0 && depth > 0) return;
  for (int32_t slot : {kIn, kKeys}) {
    sql_node_t *c = sqtchild(n, slot);
    if (c != nullptr && !sqtisleaf(c) && (isop(c) || c->code == SQL_FROM)) spreadfalse(ctx, c, lit, depth + 1);
  }
}

int16_t codeof(int32_t rel) {
  switch (rel) {
    case PJD_R_NE: return SQL_CNE;
    case PJD_R_LT: return SQL_CLT;
    case PJD_R_LE: return SQL_CLE;
    case PJD_R_GT: return SQL_CGT;
    case PJD_R_GE: return SQL_CGE;
    default: return SQL_CEQ;
  }
}

// The closure step: what relation r of (l, k) and relation s of (k, m) give for (l, m).
int32_t compose(int32_t r, int32_t s) {
  int32_t out = 0;
  if (r & PJD_R_EQ) out |= s & 0x3F;
  if ((r & PJD_R_NE) && (s & PJD_R_EQ)) out |= PJD_R_NE;
  if ((r & PJD_R_LT) && (s & (PJD_R_EQ | PJD_R_LT | PJD_R_LE))) out |= PJD_R_LT;
  if (r & PJD_R_LE) {
    if (s & (PJD_R_EQ | PJD_R_LE)) out |= PJD_R_LE;
    if (s & PJD_R_LT) out |= PJD_R_LT;
  }
  if ((r & PJD_R_GT) && (s & (PJD_R_EQ | PJD_R_GT | PJD_R_GE))) out |= PJD_R_GT;
  if (r & PJD_R_GE) {
    if (s & (PJD_R_EQ | PJD_R_GE)) out |= PJD_R_GE;
    if (s & PJD_R_GT) out |= PJD_R_GT;
  }
  return out;
}

bool contradicts(int32_t c) {
  return ((c & PJD_R_EQ) && (c & (PJD_R_NE | PJD_R_LT | PJD_R_GT))) ||
         ((c & PJD_R_LT) && (c & (PJD_R_GT | PJD_R_GE))) || ((c & PJD_R_LE) && (c & PJD_R_GT));
}

void freelist(sql_stmtctx_t *ctx, const grf_ops_t *ops, void **data) {
  auto **list = reinterpret_cast<lst_cell_t **>(data);
  if (*list != nullptr) ops->lst->destroy(ctx, list, nullptr);
}

// Column list index of the column reference, added when new. The list keeps a copy of its own: the
// comparison it came from may be removed before the derivations read it.
int32_t colno(sql_stmtctx_t *ctx, std::vector<pjd_col_t> *cols, sql_node_t *col, int32_t pos) {
  for (const pjd_col_t &c : *cols)
    if (samecol(c.col, col)) return c.no;
  const int32_t no = static_cast<int32_t>(cols->size());
  cols->push_back(pjd_col_t{sqtdup(ctx, col), no, pos});
  return no;
}

// Releases the column list's copies; -1 for the caller's failure return.
int32_t freecols(sql_stmtctx_t *ctx, std::vector<pjd_col_t> *cols) {
  for (pjd_col_t &c : *cols) sqtfreetree(ctx, &c.col);
  cols->clear();
  return -1;
}

}  // namespace

int32_t pjdrelbit(int16_t code) {
  switch (code) {
    case SQL_CEQ: return PJD_R_EQ;
    case SQL_CNE: return PJD_R_NE;
    case SQL_CLT: return PJD_R_LT;
    case SQL_CLE: return PJD_R_LE;
    case SQL_CGT: return PJD_R_GT;
    case SQL_CGE: return PJD_R_GE;
    default: return 0;
  }
}

int32_t pjdrelbitrev(int16_t code) { return pjdrelbit(pjdmirror(code)); }

void pjdgraphfree(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph) {
  if (graph != nullptr && *graph != nullptr) ops->destroy(ctx, ops, graph, freelist);
}

void pjdorient(sql_stmtctx_t *ctx, sql_node_t *cmp, int64_t mask) {
  (void)ctx;
  if (!iscmp(cmp) || cmp->nkids != 2) return;
  sql_node_t *l = sqtchild(cmp, 0), *r = sqtchild(cmp, 1);
  if (l == nullptr || r == nullptr || (l->tabset & mask) == mask) return;
  cmp->kids[0] = r;
  cmp->kids[1] = l;
  cmp->code = pjdmirror(cmp->code);
}

int32_t pjdaddedge(sql_stmtctx_t *ctx, const grf_ops_t *ops, int32_t a, int32_t b, grf_graph_t *graph,
                   sql_node_t *pred) {
  if (graph == nullptr || a == b) return -1;
  const int32_t lo = a < b ? a : b, hi = a < b ? b : a;
  grf_edge_t *e = nullptr;
  if (ops->get_edge(ops, graph, lo, hi, &e) != 0 || e == nullptr) {
    e = nullptr;
    if (ops->add_edge(ctx, ops, graph, lo, hi, 1, &e) != 0 || e == nullptr) return -1;
  }
  auto **list = reinterpret_cast<lst_cell_t **>(&e->data);
  return ops->lst->push_back(ctx, list, pred);
}

int32_t pjdderive(sql_stmtctx_t *ctx, const grf_ops_t *ops, pjd_col_t *cols, int32_t k, int32_t l,
                  int32_t relation, sql_node_t *join, grf_graph_t **graph) {
  const bool contra = relation == PJD_R_CONTRA;
  sql_node_t *from = sqtchild(join, kIn);
  pjd_col_t a = cols[k], b = cols[l];
  // Both columns must be available at the join.
  for (const pjd_col_t *c : {&a, &b})
    if (!pjdhascol(join, c->col) && !(c->pos >= 0 && pjdhascol(sqtchild(from, c->pos), c->col))) return 0;
  int16_t code = codeof(relation);
  if (a.pos > b.pos) {
    std::swap(a, b);
    code = pjdmirror(code);
  }
  sql_node_t *cmp = sqtnew(ctx, code);
  sqtsetchild(ctx, cmp, 0, sqtdup(ctx, a.col));
  sqtsetchild(ctx, cmp, 1, sqtdup(ctx, b.col));
  cmp->flags2 = PJD_NF_DERIVED;
  cmp->vtype = -8;
  cmp->tabset = a.col->tabset | b.col->tabset;
  if (a.pos == b.pos || contra) {
    sql_node_t *target = nullptr;
    const sql_sym_t *sa = symof(a.col), *sb = symof(b.col);
    auto tablecol = [](const sql_sym_t *s) {
      return s != nullptr && (s->kind == SYM_VAR || s->kind == SYM_ASGN || s->kind == SYM_DICT);
    };
    if (tablecol(sa) && tablecol(sb)) {
      sql_node_t *pa = pjdprod(ctx, static_cast<int64_t>(sa->tabbit), nullptr, join, a.col, 0, cmp);
      sql_node_t *pb = pjdprod(ctx, static_cast<int64_t>(sb->tabbit), nullptr, join, b.col, 0, cmp);
      if (pa != nullptr && pb != nullptr && pa != join && pb != join) {
        const int32_t da = opdepth(join, pa, 0), db = opdepth(join, pb, 0);
        target = da >= 0 && da < db ? pa : pb;
        // The target evaluates its WHERE before its source-level assignments: a named expression the
        // comparison reads is computed early there, or the comparison is not placed.
        if (!contra && (pjdearly(ctx, target, sa) != 0 || pjdearly(ctx, target, sb) != 0)) target = nullptr;
      }
    }
    if (contra) {
      sqtfreetree(ctx, &cmp);
      sql_node_t *lit = falselit(ctx);
      if (join->code != SQL_JOIN || (join->flags2 & PJD_NF_FALSE) != 0) {
        sqtfree(ctx, &lit);
        return 0;
      }
      spreadfalse(ctx, join, lit, 0);
      join->flags2 |= PJD_NF_FALSE;
      sqtandin(ctx, lit, -1, join, kWhere);
      return 0;
    }
    if (target == nullptr) {
      sqtfreetree(ctx, &cmp);
      return 0;
    }
    cmp->flags2 |= PJD_NF_PLACED;
    sql_node_t *copy = sqtdup(ctx, cmp);
    if (target->code == SQL_SRC) {
      // A table source reads its WHERE in the names of its columns.
      if (func_to_symF(ctx, cmp, a.col, 1, a.col) != 0 || func_to_symF(ctx, cmp, b.col, 1, b.col) != 0) {
        sqtfreetree(ctx, &cmp);
        sqtfreetree(ctx, &copy);
        return 0;
      }
      cmp->tabset = target->tabset;
    }
    sqtandin(ctx, cmp, -1, target, kWhere);
    sqtandin(ctx, copy, -1, join, kWhere);
    return 0;
  }
  if (code == SQL_CEQ && graph != nullptr && *graph != nullptr &&
      pjdaddedge(ctx, ops, a.pos, b.pos, *graph, cmp) != 0) {
    pjdgraphfree(ctx, ops, graph);
    sqtfreetree(ctx, &cmp);
    return -1;
  }
  sqtandin(ctx, cmp, -1, join, kWhere);
  return 0;
}

int32_t pjdgraph(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph, sql_node_t *join,
                 int32_t *eqflag) {
  *graph = nullptr;
  *eqflag = 0;
  sql_node_t *w0 = sqtchild(join, kWhere);
  sql_node_t *from = sqtchild(join, kIn);
  if (w0 == nullptr || from == nullptr || sqtisleaf(from)) return 0;
  // 1. The equality flag and the graph.
  if (w0->code == SQL_CEQ) *eqflag = 1;
  for (int32_t k = 0; w0->code == SQL_LAND && k < w0->nkids; ++k)
    if (const sql_node_t *c = sqtchild(w0, k); c != nullptr && c->code == SQL_CEQ) *eqflag = 1;
  const int32_t nsrc = from->code == SQL_FROM ? from->nkids : 1;
  if (*eqflag != 0 && ops->create(ctx, ops, graph, nsrc, GRF_UNDIRECTED) != 0) *graph = nullptr;
  // 2. Pull up the sources' comparisons.
  sql_node_t *where = asand(ctx, join);
  std::vector<sql_node_t *> pulled;
  for (int32_t s = 0; from->code == SQL_FROM && s < from->nkids; ++s) {
    const sql_node_t *src = sqtchild(from, s);
    if (src == nullptr) continue;
    switch (src->code) {
      case SQL_OTRU: case SQL_SRC: case SQL_FIL: case SQL_UNIQ: case SQL_SORT: case SQL_STJ: case SQL_REPS:
        pullslot(ctx, sqtchild(src, kWhere), src, where, &pulled);
        break;
      case SQL_JOIN:
        pullslot(ctx, sqtchild(src, kWhere), src, where, &pulled);
        pullslot(ctx, sqtchild(src, kKeys), src, where, &pulled);
        break;
      default:
        break;
    }
  }
  // 3. The columns of the column-to-column comparisons.
  std::vector<pjd_col_t> cols;
  struct Use {
    int32_t k;  // conjunct index
    int32_t i, j;
  };
  std::vector<Use> uses;
  for (int32_t k = 0; k < where->nkids; ++k) {
    sql_node_t *c = sqtchild(where, k);
    if (!iscmp(c) || c->nkids != 2) continue;
    sql_node_t *l = sqtchild(c, 0), *r = sqtchild(c, 1);
    const int32_t pl = posof(l, from), pr = posof(r, from);
    if (pl < 0 || pr < 0) continue;
    const int32_t i = colno(ctx, &cols, l, pl);
    const int32_t j = colno(ctx, &cols, r, pr);
    uses.push_back(Use{k, i, j});
  }
  const int32_t n = static_cast<int32_t>(cols.size());
  if (n >= 2) {
    // 4. The relation matrix; repeats of a known relation go.
    std::vector<int32_t> rel(static_cast<size_t>(n) * n, 0);
    auto at = [n](std::vector<int32_t> &m, int32_t r, int32_t c) -> int32_t & {
      return m[static_cast<size_t>(r) * n + c];
    };
    for (int32_t i = 0; i < n; ++i) at(rel, i, i) = PJD_R_EQ;
    bool removed = false;
    for (const Use &u : uses) {
      sql_node_t *c = sqtchild(where, u.k);
      const int32_t lr = pjdrelbit(c->code), rl = pjdrelbitrev(c->code);
      if ((at(rel, u.i, u.j) & lr) != 0) {
        for (sql_node_t *&p : pulled)
          if (p == c) p = nullptr;
        sqtfreetree(ctx, &c);
        where->kids[u.k] = nullptr;
        removed = true;
        continue;
      }
      if (c->code == SQL_CEQ && *graph != nullptr && cols[u.i].pos != cols[u.j].pos) {
        bool pull = false;
        for (const sql_node_t *p : pulled) pull = pull || p == c;
        if (!pull && pjdaddedge(ctx, ops, cols[u.i].pos, cols[u.j].pos, *graph, c) != 0) pjdgraphfree(ctx, ops, graph);
      }
      at(rel, u.i, u.j) |= lr;
      at(rel, u.j, u.i) |= rl;
    }
    (void)removed;
    // 5. The pulled-up copies leave the WHERE; their relations stay.
    for (sql_node_t *p : pulled) {
      if (p == nullptr) continue;
      for (int32_t k = 0; k < where->nkids; ++k)
        if (where->kids[k] == p) where->kids[k] = nullptr;
      sqtfreetree(ctx, &p);
    }
    pulled.clear();
    // 6. The closure, Warshall order.
    std::vector<int32_t> clo(rel);
    for (int32_t k = 0; k < n; ++k)
      for (int32_t l = 0; l < n; ++l)
        for (int32_t m = 0; m < n; ++m) at(clo, l, m) |= compose(at(clo, l, k), at(clo, k, m));
    // 7. Contradictions; the first matrix keeps what is new.
    for (int32_t l = 0; l < n; ++l)
      for (int32_t m = 0; m < n; ++m) {
        const int32_t c = at(clo, l, m);
        const int32_t mark = contradicts(c) ? PJD_R_CONTRA : 0;
        at(rel, l, m) = (c & ~at(rel, l, m) & 0x3F) | mark;
      }
    // 8. Derive.
    for (int32_t k = 0; k < n; ++k)
      for (int32_t l = k + 1; l < n; ++l) {
        const int32_t e = at(rel, k, l);
        if (e == 0) continue;
        if (e & PJD_R_CONTRA) {
          if (pjdderive(ctx, ops, cols.data(), k, l, PJD_R_CONTRA, join, graph) < 0) return freecols(ctx, &cols);
          continue;
        }
        for (int32_t bit = PJD_R_EQ; bit <= PJD_R_GE; bit <<= 1)
          if ((e & bit) != 0 && pjdderive(ctx, ops, cols.data(), k, l, bit, join, graph) < 0)
            return freecols(ctx, &cols);
      }
  }
  // 9. The column list goes.
  (void)freecols(ctx, &cols);
  for (sql_node_t *p : pulled) {
    if (p == nullptr) continue;
    for (int32_t k = 0; k < where->nkids; ++k)
      if (where->kids[k] == p) where->kids[k] = nullptr;
    sqtfreetree(ctx, &p);
  }
  // The derivations may have put the WHERE under a new AND node: read it again.
  simplify(ctx, join, kWhere);
  // Normalise the column-versus-constant comparisons below the join.
  pjdnorm(ctx, join);
  // 10. Orient each column comparison and transfer conditions across it.
  where = asand(ctx, join);
  for (int32_t k = 0; where != nullptr && k < where->nkids; ++k) {
    sql_node_t *c = sqtchild(where, k);
    if (!iscmp(c) || c->nkids != 2) continue;
    const int32_t pl = posof(sqtchild(c, 0), from), pr = posof(sqtchild(c, 1), from);
    if (pl < 0 || pr < 0 || pl == pr) continue;
    pjdorient(ctx, c, sqtchild(from, pl < pr ? pl : pr)->tabset);
    const int32_t lp = pl < pr ? pl : pr, rp = pl < pr ? pr : pl;
    (void)pjdxfer(ctx, from, lp, rp, c);
    (void)pjdxferrev(ctx, from, lp, rp, c);
  }
  // 11. The comparisons placed in sources leave the join's WHERE.
  for (int32_t k = 0; where != nullptr && k < where->nkids; ++k) {
    sql_node_t *c = sqtchild(where, k);
    if (c != nullptr && (c->flags2 & PJD_NF_PLACED) != 0) {
      sqtfreetree(ctx, &c);
      where->kids[k] = nullptr;
    }
  }
  simplify(ctx, join, kWhere);
  trim(join);
  return 0;
}
