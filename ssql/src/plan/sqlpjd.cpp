// The join graph pass: steps and estimates of every operator node, the join order of inner joins of many
// sources (the cheapest three-source paths of the equality graph first, then greedy pairing by predicate
// grade and size), the side order and flags of outer joins, and the early assignments of rebuilt joins.
#include "sqlpjd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "pjdgraph.h"
#include "pjdkeys.h"
#include "pjdsize.h"
#include "sqlplansup.h"
#include "sqltfindc.h"
#include "sqltprint.h"
#include "sqltran.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "xpline.h"
#include "sqxstep.h"

namespace {

pjd_stjplan_fn g_stjplan = nullptr;
const grf_ops_t *g_ops = nullptr;

constexpr int32_t kSources = 1;
constexpr int32_t kWhere = 2;
constexpr int32_t kPreds = 3;
constexpr int32_t kKind = 4;
constexpr int32_t kEarly = 5;
constexpr int64_t kNoStarJoin = 0x20000;  // option bit of NOSTARJOIN

sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (s == nullptr || std::memcmp(s->steptag, "QxSt", 4) != 0) return nullptr;
  return s;
}

bool isoperator(int32_t code) { return code >= SQL_STLO && code <= SQL_STHI; }
bool iscmp(const sql_node_t *n) { return n != nullptr && n->code >= SQL_CEQ && n->code <= SQL_CGE; }

bool pjdtrace(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PJD) != 0 || sqltrace(ctx, "pjd$") != 0;
}

double rowsof(const sql_node_t *n) {
  const sqx_step_t *s = stepof(n);
  return s != nullptr ? s->estrows : 0;
}
double bytesof(const sql_node_t *n) {
  const sqx_step_t *s = stepof(n);
  return s != nullptr ? s->estbytes : 0;
}
// Sum of the absolute item lengths of the select list; 1 without one.
double widthof(const sql_node_t *n) {
  const sql_node_t *list = sqtchild(n, 0);
  if (list == nullptr || sqtisleaf(list) || list->nkids == 0) return 1;
  double w = 0;
  for (int32_t k = 0; k < list->nkids; ++k)
    if (const sql_node_t *e = sqtchild(list, k)) w += std::abs(static_cast<int32_t>(e->vtype));
  return w;
}

int32_t nsources(const sql_node_t *join) {
  const sql_node_t *srcs = sqtchild(join, kSources);
  if (srcs == nullptr || sqtisleaf(srcs)) return 0;
  int32_t n = 0;
  for (int32_t k = 0; k < srcs->nkids; ++k)
    if (sqtchild(srcs, k) != nullptr) ++n;
  return n;
}

// The position of the one source whose table set holds every table of the mask; -1 for none or no tables.
int32_t srcof(int64_t mask, const sql_node_t *srcs) {
  if (mask == 0) return -1;
  return sqltfindc(mask, srcs);
}

// An AND slot with no member disappears, one with a single member is replaced by it.
void simplify(sql_stmtctx_t *ctx, sql_node_t *node, int32_t slot) {
  sql_node_t *w = sqtchild(node, slot);
  if (w == nullptr || w->code != SQL_LAND) return;
  sqtpack(ctx, w);
  if (w->nkids == 0) {
    sqtfree(ctx, &w);
    sqtsetchild(ctx, node, slot, nullptr);
  } else if (w->nkids == 1) {
    sql_node_t *only = sqtchild(w, 0);
    sqtsetchild(ctx, w, 0, nullptr);
    w->nkids = 0;
    sqtfree(ctx, &w);
    sqtsetchild(ctx, node, slot, only);
  }
}

void trim(sql_node_t *node) {
  while (node->nkids > 0 && sqtchild(node, node->nkids - 1) == nullptr) --node->nkids;
}

// The WHERE range of a join: its AND node's members, or the join's own slot 2 for a single condition.
void whererange(sql_node_t *join, sql_node_t **where, int32_t *first, int32_t *end) {
  sql_node_t *w = sqtchild(join, kWhere);
  if (w != nullptr && w->code == SQL_LAND) {
    *where = w;
    *first = 0;
    *end = w->nkids;
  } else {
    *where = join;
    *first = kWhere;
    *end = kWhere + 1;
  }
}

// Grade-9 conditions of the WHERE go to the join predicates, each conjunct of an AND separately.
void grade9down(sql_stmtctx_t *ctx, sql_node_t *join) {
  sql_node_t *srcs = sqtchild(join, kSources);
  sql_node_t *w = sqtchild(join, kWhere);
  if (w == nullptr) return;
  if (w->code == SQL_LAND) {
    for (int32_t k = 0; k < w->nkids; ++k)
      if (sqtchild(w, k) != nullptr && pjdgrade(ctx, sqtchild(w, k), srcs, join, nullptr) == 9)
        sqtandin(ctx, w, k, join, kPreds);
  } else if (pjdgrade(ctx, w, srcs, join, nullptr) == 9) {
    sqtandin(ctx, join, kWhere, join, kPreds);
  }
}

// A source without a step (a filter the pushdown put over a table source) gets one and its estimates.
void stepsources(sql_stmtctx_t *ctx, sql_node_t *join) {
  sql_node_t *srcs = sqtchild(join, kSources);
  for (int32_t k = 0; srcs != nullptr && !sqtisleaf(srcs) && k < srcs->nkids; ++k) {
    sql_node_t *s = sqtchild(srcs, k);
    if (s == nullptr || !isoperator(s->code) || stepof(s) != nullptr) continue;
    s->data = nullptr;
    sqx_step_t *st = sqxstepnew(ctx, s);
    // The copy below the filter took over the table source's step.
    if (sqx_step_t *in = stepof(sqtchild(s, 1)); in != nullptr) in->stepnode = sqtchild(s, 1);
    pjdsize(ctx, s, st);
  }
}

// The predicates of the list that are members of the WHERE range are cut out of it (not freed); they are
// returned in list order.
std::vector<sql_node_t *> takepreds(sql_stmtctx_t *ctx, sql_node_t *join, lst_cell_t *list) {
  std::vector<sql_node_t *> out;
  sql_node_t *where = nullptr;
  int32_t first = 0, end = 0;
  whererange(join, &where, &first, &end);
  for (lst_cell_t *c = list; c != nullptr; c = c->next) {
    for (int32_t k = first; k < end; ++k)
      if (sqtchild(where, k) != nullptr && sqtchild(where, k) == c->value) {
        out.push_back(static_cast<sql_node_t *>(c->value));
        sqtsetchild(ctx, where, k, nullptr);
        break;
      }
  }
  return out;
}


// Appends the predicates to the join predicates (slot 3) of the join: into its AND node, a single condition
// there first wrapped in one; an empty slot takes the only predicate as it is.
void putpreds(sql_stmtctx_t *ctx, const std::vector<sql_node_t *> &preds, sql_node_t *join) {
  if (preds.empty()) return;
  sql_node_t *p = sqtchild(join, kPreds);
  if (p == nullptr && preds.size() == 1) {
    sqtsetchild(ctx, join, kPreds, preds[0]);
    if (sqx_step_t *s = stepof(join)) pjdsize(ctx, join, s);
    return;
  }
  if (p == nullptr || p->code != SQL_LAND) {
    sql_node_t *a = sqtnew(ctx, SQL_LAND);
    a->vtype = -8;
    if (p != nullptr) {
      sqtsetchild(ctx, a, -1, p);
      a->tabset |= p->tabset;
    }
    sqtsetchild(ctx, join, kPreds, a);
    p = a;
  }
  for (sql_node_t *q : preds) {
    sqtsetchild(ctx, p, -1, q);
    p->tabset |= q->tabset;
  }
  // The join's estimates count its new predicates.
  if (sqx_step_t *s = stepof(join)) pjdsize(ctx, join, s);
}

// The predicate list of the edge between two component vertices; null when there is none.
lst_cell_t *edgepreds(const grf_ops_t *ops, const grf_graph_t *g, int32_t u, int32_t v) {
  grf_edge_t *e = nullptr;
  if (ops->get_edge(ops, g, u < v ? u : v, u < v ? v : u, &e) != 0 || e == nullptr) return nullptr;
  return static_cast<lst_cell_t *>(e->data);
}

double selof(sql_stmtctx_t *ctx, const lst_cell_t *list, int32_t *n) {
  double s = 1;
  int32_t k = 0;
  for (const lst_cell_t *c = list; c != nullptr; c = c->next, ++k)
    if (k < 64) s *= pjdsel(ctx, static_cast<const sql_node_t *>(c->value));
  *n = k;
  return s;
}

uint64_t lowbits(int32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// x rounded half away from zero to a multiple of 100000.
double round100k(double x) {
  double q = x / 100000;
  q = q > 0 ? std::floor(q + 0.500000000001) : std::ceil(q - 0.500000000001);
  return q * 100000;
}

// The search state of one JOIN node.
struct search_t {
  sql_stmtctx_t *ctx;
  const grf_ops_t *ops;
  sql_node_t *join;
  std::vector<int64_t> masks;  // each source's table set by its first position
};

sql_node_t *sourceat(const search_t &st, const grf_graph_t *comp, int32_t v, int32_t *pos) {
  sql_node_t *srcs = sqtchild(st.join, kSources);
  const int32_t orig = comp->map != nullptr ? comp->map[v] : v;
  const int64_t mask = orig >= 0 && orig < static_cast<int32_t>(st.masks.size()) ? st.masks[orig] : 0;
  *pos = srcof(mask, srcs);
  return *pos >= 0 ? sqtchild(srcs, *pos) : nullptr;
}

int32_t posof(const sql_node_t *srcs, const sql_node_t *n) {
  for (int32_t k = 0; k < srcs->nkids; ++k)
    if (sqtchild(srcs, k) == n) return k;
  return -1;
}

// Joins the sources of vertices x and y (whole sources of the join); the new join, or null.
sql_node_t *pairvertices(search_t &st, const grf_graph_t *comp, int32_t x, int32_t y) {
  int32_t px = -1, py = -1;
  sourceat(st, comp, x, &px);
  sourceat(st, comp, y, &py);
  if (px < 0 || py < 0 || px == py) return nullptr;
  sql_node_t *where = nullptr;
  int32_t first = 0, end = 0;
  whererange(st.join, &where, &first, &end);
  sql_node_t *nj = nullptr;
  pjdpair(st.ctx, px < py ? px : py, px < py ? py : px, st.join, where, first, end, &nj);
  simplify(st.ctx, st.join, kWhere);
  return nj;
}

// Joins the triple: the first pair x-y, then the third z. Pass 3 builds only the pair. 1 when the join
// tree is finished.
int32_t jointriple(search_t &st, const grf_graph_t *comp, const pjd_triple_t &t, int32_t x, int32_t y,
                   int32_t z, bool pass3) {
  const grf_ops_t *ops = st.ops;
  std::vector<sql_node_t *> ac;
  if (ops->has_edge(ops, comp, t.a, t.c) != 0) ac = takepreds(st.ctx, st.join, edgepreds(ops, comp, t.a, t.c));
  const bool firstab = (x == t.a && y == t.b) || (x == t.b && y == t.a);
  std::vector<sql_node_t *> pairp = takepreds(st.ctx, st.join, firstab ? t.ab : t.bc);
  sql_node_t *nj = pairvertices(st, comp, x, y);
  if (nj == nullptr) {
    putpreds(st.ctx, pairp, st.join);
    putpreds(st.ctx, ac, st.join);
    return 0;
  }
  putpreds(st.ctx, pairp, nj);
  if (pass3) {
    putpreds(st.ctx, ac, st.join);
    return 0;
  }
  std::vector<sql_node_t *> other = takepreds(st.ctx, st.join, firstab ? t.bc : t.ab);
  if (nsources(st.join) < 3) {
    pjdgreedy(st.ctx, st.join);
    putpreds(st.ctx, other, st.join);
    putpreds(st.ctx, ac, st.join);
    return 1;
  }
  sql_node_t *srcs = sqtchild(st.join, kSources);
  int32_t pz = -1;
  sourceat(st, comp, z, &pz);
  const int32_t pn = posof(srcs, nj);
  if (pz < 0 || pn < 0 || pz == pn) {
    putpreds(st.ctx, other, st.join);
    putpreds(st.ctx, ac, st.join);
    return 0;
  }
  sql_node_t *where = nullptr;
  int32_t first = 0, end = 0;
  whererange(st.join, &where, &first, &end);
  sql_node_t *nj2 = nullptr;
  pjdpair(st.ctx, pz < pn ? pz : pn, pz < pn ? pn : pz, st.join, where, first, end, &nj2);
  simplify(st.ctx, st.join, kWhere);
  putpreds(st.ctx, other, nj2 != nullptr ? nj2 : st.join);
  putpreds(st.ctx, ac, nj2 != nullptr ? nj2 : st.join);
  return 0;
}

// The first pair of a triple: A, B when cost2 < cost3 (or equal, with fewer B-C than A-B predicates),
// else B, C.
void firstpair(const pjd_triple_t &t, int32_t *x, int32_t *y, int32_t *z) {
  if (t.cost2 < t.cost3 || (t.cost2 == t.cost3 && t.nbc < t.nab)) {
    *x = t.a, *y = t.b, *z = t.c;
  } else {
    *x = t.b, *y = t.c, *z = t.a;
  }
}

// The search of one component of more than two vertices. 1 when the join tree is finished.
int32_t searchcomp(search_t &st, grf_graph_t *comp) {
  sql_stmtctx_t *ctx = st.ctx;
  const grf_ops_t *ops = st.ops;
  const int32_t g = comp->n;
  std::vector<pjd_triple_t> triples;
  triples.reserve(static_cast<size_t>(g) * (g - 1) * (g - 2) / 2);
  std::vector<double> rows(static_cast<size_t>(g)), width(static_cast<size_t>(g));
  for (int32_t v = 0; v < g; ++v) {
    int32_t pos = -1;
    const sql_node_t *s = sourceat(st, comp, v, &pos);
    rows[v] = rowsof(s);
    width[v] = widthof(s);
  }
  for (int32_t a = 0; a < g; ++a) {
    for (lst_cell_t *cell = ops->next_edge(ops, comp, a, nullptr); cell != nullptr;
         cell = ops->next_edge(ops, comp, a, cell)) {
      const auto *eab = static_cast<const grf_edge_t *>(cell->value);
      const int32_t b = eab->target;
      lst_cell_t *ab = edgepreds(ops, comp, a, b);
      for (int32_t c = 0; c < g; ++c) {
        if (c == a || c == b || ops->has_edge(ops, comp, b, c) == 0) continue;
        lst_cell_t *bc = edgepreds(ops, comp, b, c);
        if (bc == nullptr) continue;
        bool seen = false;
        for (const pjd_triple_t &t : triples)
          if (t.b == b && ((t.a == a && t.c == c) || (t.a == c && t.c == a))) seen = true;
        if (seen) continue;
        pjd_triple_t t{};
        t.a = a, t.b = b, t.c = c;
        const double sab = selof(ctx, ab, &t.nab);
        const double sbc = selof(ctx, bc, &t.nbc);
        t.nbc2 = t.nbc;
        t.npreds = t.nab + t.nbc;
        t.ab = ab, t.bc = bc;
        t.abmask = lowbits(t.nab), t.bcmask = lowbits(t.nbc);
        const double jab = pjdmul(pjdmul(rows[b], sab), rows[a]);
        const double jbc = pjdmul(pjdmul(rows[c], sbc), rows[b]);
        const double c2 = pjdmul(jab, width[a] + width[b]);
        const double c3 = pjdmul(jbc, width[b] + width[c]);
        const double abc = pjdmul(pjdmul(rows[a] * sab * sbc, rows[b]), rows[c]);
        const double c1 = pjdmul(abc, width[a] + width[b] + width[c]);
        t.cost1 = round100k(c1), t.cost2 = round100k(c2), t.cost3 = round100k(c3);
        triples.push_back(t);
      }
    }
  }
  const size_t nt = triples.size();
  for (size_t i = 0; i + 1 < nt; ++i)
    for (size_t k = i + 1; k < nt; ++k) {
      const pjd_triple_t &ti = triples[i], &tk = triples[k];
      const double mi = ti.cost2 < ti.cost3 ? ti.cost2 : ti.cost3;
      const double mk = tk.cost2 < tk.cost3 ? tk.cost2 : tk.cost3;
      if (ti.cost1 > tk.cost1 || (ti.cost1 == tk.cost1 && (mi > mk || ti.npreds < tk.npreds)))
        std::swap(triples[i], triples[k]);
    }
  std::vector<char> taken(static_cast<size_t>(g), 0);
  for (int32_t pass = 1; pass <= 3; ++pass) {
    for (const pjd_triple_t &t : triples) {
      if (nsources(st.join) < 3) return 0;
      const bool ta = taken[t.a] != 0, tb = taken[t.b] != 0, tc = taken[t.c] != 0;
      if (ta && tb && tc) continue;
      int32_t x = -1, y = -1, z = -1;
      if (pass == 1) {
        if (ta || tb || tc) continue;
        firstpair(t, &x, &y, &z);
        taken[t.a] = taken[t.b] = taken[t.c] = 1;
      } else if (pass == 2) {
        if (ta && !tb && !tc) x = t.b, y = t.c, z = t.a;
        else if (!ta && !tb && tc) x = t.a, y = t.b, z = t.c;
        else if (!ta && tb && !tc) firstpair(t, &x, &y, &z);
        else continue;
        taken[x] = taken[y] = 1;
      } else {
        if (!ta) x = t.a, y = t.b, taken[t.a] = 1;
        else if (tb && !tc) x = t.c, y = t.b, taken[t.c] = 1;
        else if (!tb) firstpair(t, &x, &y, &z), taken[t.b] = 1;
        else continue;
      }
      if (jointriple(st, comp, t, x, y, z, pass == 3) != 0) return 1;
    }
  }
  return 0;
}

// The sources joined by an operand expression of two children over two different sources: their
// positions, or false.
bool exprsources(const sql_node_t *op, const sql_node_t *srcs, int32_t *p, int32_t *q) {
  if (op == nullptr || sqtisleaf(op) || op->nkids != 2) return false;
  const int32_t l = srcof(sqtchild(op, 0) != nullptr ? sqtchild(op, 0)->tabset : 0, srcs);
  const int32_t r = srcof(sqtchild(op, 1) != nullptr ? sqtchild(op, 1)->tabset : 0, srcs);
  if (l < 0 || r < 0 || l == r) return false;
  *p = l < r ? l : r;
  *q = l < r ? r : l;
  return true;
}

// Joins the two sources with the smallest byte estimates.
void pairsmallest(sql_stmtctx_t *ctx, sql_node_t *join) {
  sql_node_t *srcs = sqtchild(join, kSources);
  int32_t i0 = 0, i1 = 1;
  for (int32_t k = 2; k < srcs->nkids; ++k) {
    const double b = bytesof(sqtchild(srcs, k));
    const double b0 = bytesof(sqtchild(srcs, i0)), b1 = bytesof(sqtchild(srcs, i1));
    if (b < b0 || b < b1) {
      if (b0 > b1) i0 = k;
      else i1 = k;
    }
  }
  sql_node_t *where = nullptr;
  int32_t first = 0, end = 0;
  whererange(join, &where, &first, &end);
  pjdpair(ctx, i0 < i1 ? i0 : i1, i0 < i1 ? i1 : i0, join, where, first, end, nullptr);
}

// One early assignment's slot moves to the sub-join: its ERLY list and a copy of its target in the
// sub-join's select list.
void moveearly(sql_stmtctx_t *ctx, sql_node_t *erly, int32_t k, sql_node_t *sub) {
  sql_node_t *asgn = sqtchild(erly, k);
  sql_node_t *dst = sqtchild(sub, kEarly);
  if (dst == nullptr) {
    dst = sqtnew(ctx, SQL_ERLY);
    sqtsetchild(ctx, sub, kEarly, dst);
  }
  sqtsetchild(ctx, dst, -1, asgn);
  sqtsetchild(ctx, erly, k, nullptr);
  sql_node_t *list = sqtchild(sub, 0);
  if (list == nullptr) {
    list = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, sub, 0, list);
  }
  sqtsetchild(ctx, list, -1, sqtdup(ctx, sqtchild(asgn, 0)));
}

// The additive terms of an operand with their signs (a subtraction's right operand flips the sign); the
// addition and subtraction nodes passed through are collected. False when a node is not numeric.
bool addterms(sql_node_t *n, int32_t sign, std::vector<std::pair<sql_node_t *, int32_t>> *terms,
              std::vector<sql_node_t *> *inner) {
  if (n == nullptr || n->vtype >= 0) return false;
  if (n->code == SQL_AADD || n->code == SQL_ASUB) {
    inner->push_back(n);
    return addterms(sqtchild(n, 0), sign, terms, inner) &&
           addterms(sqtchild(n, 1), n->code == SQL_ASUB ? -sign : sign, terms, inner);
  }
  terms->push_back({n, sign});
  return true;
}

// The sum of the terms with their signs: a positive term first when there is one, else a negation.
sql_node_t *sumof(sql_stmtctx_t *ctx, std::vector<std::pair<sql_node_t *, int32_t>> terms) {
  std::stable_partition(terms.begin(), terms.end(), [](const auto &t) { return t.second > 0; });
  sql_node_t *acc = terms[0].first;
  if (terms[0].second < 0) {
    sql_node_t *neg = sqtnew(ctx, SQL_ANEG);
    neg->vtype = acc->vtype;
    neg->tabset = acc->tabset;
    sqtsetchild(ctx, neg, 0, acc);
    acc = neg;
  }
  for (size_t i = 1; i < terms.size(); ++i) {
    sql_node_t *op = sqtnew(ctx, terms[i].second > 0 ? SQL_AADD : SQL_ASUB);
    op->vtype = acc->vtype;
    op->tabset = acc->tabset | terms[i].first->tabset;
    sqtsetchild(ctx, op, 0, acc);
    sqtsetchild(ctx, op, 1, terms[i].first);
    acc = op;
  }
  return acc;
}

// An equality whose operands mix two sources through additions and subtractions is rewritten so that
// each side reads one source: the terms of the first source stay left, the others (and the constants)
// move right with their signs flipped. True when rewritten.
bool moveterms(sql_stmtctx_t *ctx, sql_node_t *pred, const sql_node_t *sources) {
  std::vector<std::pair<sql_node_t *, int32_t>> terms;
  std::vector<sql_node_t *> inner;
  if (!addterms(sqtchild(pred, 0), 1, &terms, &inner) || !addterms(sqtchild(pred, 1), -1, &terms, &inner) ||
      inner.empty())
    return false;
  int32_t x = -1, y = -1;
  for (const auto &[t, sign] : terms) {
    (void)sign;
    if (t->tabset == 0) continue;
    const int32_t at = srcof(t->tabset, sources);
    if (at < 0) return false;
    if (x < 0 || at == x) x = at;
    else if (y < 0 || at == y) y = at;
    else return false;
  }
  if (x < 0 || y < 0) return false;
  std::vector<std::pair<sql_node_t *, int32_t>> left, right;
  for (const auto &[t, sign] : terms) {
    if (t->tabset != 0 && srcof(t->tabset, sources) == x) left.push_back({t, sign});
    else right.push_back({t, -sign});
  }
  // The passed-through nodes give up their operands and go.
  for (sql_node_t *n : inner) {
    sqtsetchild(ctx, n, 0, nullptr);
    sqtsetchild(ctx, n, 1, nullptr);
  }
  sqtsetchild(ctx, pred, 0, nullptr);
  sqtsetchild(ctx, pred, 1, nullptr);
  for (sql_node_t *n : inner) sqtfree(ctx, &n);
  sqtsetchild(ctx, pred, 0, sumof(ctx, left));
  sqtsetchild(ctx, pred, 1, sumof(ctx, right));
  return true;
}

}  // namespace

void pjdsetstjplan(pjd_stjplan_fn fn) { g_stjplan = fn; }
void pjdsetgraphops(const grf_ops_t *ops) { g_ops = ops; }

int32_t pjdgrade(sql_stmtctx_t *ctx, const sql_node_t *pred, const sql_node_t *sources, const sql_node_t *join,
                 double *cost) {
  int32_t grade = 5;
  const sql_node_t *l = iscmp(pred) ? sqtchild(pred, 0) : nullptr;
  const sql_node_t *r = iscmp(pred) ? sqtchild(pred, 1) : nullptr;
  if (l != nullptr && r != nullptr) {
    const int32_t ls = srcof(l->tabset, sources);
    const int32_t rs = srcof(r->tabset, sources);
    const bool share = (l->tabset & r->tabset) != 0;
    if (pred->code == SQL_CEQ && ls >= 0 && rs >= 0 && ls != rs) {
      grade = 9;
    } else if (pred->code == SQL_CEQ && (ls < 0 || rs < 0) &&
               moveterms(ctx, const_cast<sql_node_t *>(pred), sources)) {
      // The terms moved across the equality: each side reads one source now.
      grade = 9;
    } else {
      grade = share ? 5 : 7;
    }
  }
  if (cost != nullptr) {
    // The rows of the sources the predicate reads, times the join's row width.
    double c = 1;
    bool any = false;
    for (int32_t k = 0; pred != nullptr && sources != nullptr && !sqtisleaf(sources) && k < sources->nkids; ++k) {
      const sql_node_t *s = sqtchild(sources, k);
      if (s == nullptr || (s->tabset & pred->tabset) == 0) continue;
      c = pjdmul(c, rowsof(s));
      any = true;
    }
    c = any ? pjdmul(c, widthof(join)) : 0;
    *cost = std::ceil(c * (grade == 9 ? 0.1 : 0.9));
  }
  return grade;
}

void pjdjoinfin(sql_stmtctx_t *ctx, sql_node_t *join) {
  pjdjoinkeys(ctx, join);
  stepsources(ctx, join);
  grade9down(ctx, join);
  simplify(ctx, join, kWhere);
  simplify(ctx, join, kPreds);
  trim(join);
  if (sqx_step_t *s = stepof(join)) pjdsize(ctx, join, s);
}

void pjdpair(sql_stmtctx_t *ctx, int32_t p1, int32_t p2, sql_node_t *join, sql_node_t *where, int32_t first,
             int32_t end, sql_node_t **result) {
  if (result != nullptr) *result = nullptr;
  sql_node_t *srcs = sqtchild(join, kSources);
  sql_node_t *a = sqtchild(srcs, p1);
  sql_node_t *b = sqtchild(srcs, p2);
  if (a == nullptr || b == nullptr || p1 == p2) return;
  if (bytesof(a) > bytesof(b)) {
    sqtsetchild(ctx, srcs, p1, b);
    sqtsetchild(ctx, srcs, p2, a);
    std::swap(a, b);
  }
  const int64_t mask = a->tabset | b->tabset;
  if (pjdtrace(ctx)) xpmsg(SQL_MSGGROUP, PJD_MSG_PAIR, mask, p1, p2);
  sql_node_t *nj = sqtnew(ctx, SQL_JOIN);
  nj->tabset = mask;
  nj->vtype = join->vtype;
  nj->flags2 = static_cast<int16_t>(nj->flags2 | (join->flags2 & PJD_NF_FALSE));
  sqxstepnew(ctx, nj);
  sql_node_t *from = sqtnew(ctx, SQL_FROM);
  from->tabset = mask;
  sqtsetchild(ctx, from, 0, a);
  sqtsetchild(ctx, from, 1, b);
  sqtsetchild(ctx, nj, kSources, from);
  sqtsetchild(ctx, srcs, p2, nj);
  sqtsetchild(ctx, srcs, p1, nullptr);
  sqtpack(ctx, srcs);
  for (int32_t k = first; k < end; ++k) {
    const sql_node_t *c = sqtchild(where, k);
    if (c == nullptr || c->tabset == 0 || (c->tabset & ~mask) != 0) continue;
    const int32_t slot = pjdgrade(ctx, c, from, nj, nullptr) == 9 ? kPreds : kWhere;
    sqtandin(ctx, where, k, nj, slot);
  }
  sql_node_t *list = sqtnew(ctx, SQL_OBJ);
  for (const sql_node_t *s : {a, b}) {
    const sql_node_t *l = sqtchild(s, 0);
    for (int32_t k = 0; l != nullptr && !sqtisleaf(l) && k < l->nkids; ++k) {
      const sql_node_t *item = sqtchild(l, k);
      if (item == nullptr) continue;
      // An assignment is computed below: the join passes its result on.
      const sql_node_t *ref = item->code == SQL_ASGN ? sqtchild(item, 0) : item;
      if (ref != nullptr) sqtsetchild(ctx, list, -1, sqtdup(ctx, ref));
    }
    if (l != nullptr) list->tabset |= l->tabset;
  }
  sqtsetchild(ctx, nj, 0, list);
  pjdjoinfin(ctx, nj);
  if (result != nullptr) *result = nj;
}

void pjdgreedy(sql_stmtctx_t *ctx, sql_node_t *join) {
  sql_node_t *srcs = sqtchild(join, kSources);
  if (srcs == nullptr || sqtisleaf(srcs)) return;
  sqtpack(ctx, srcs);
  while (nsources(join) > 2) {
    const int32_t before = nsources(join);
    sql_node_t *where = nullptr;
    int32_t first = 0, end = 0;
    whererange(join, &where, &first, &end);
    sql_node_t *best = nullptr;
    int32_t bestg = -1;
    double bestc = 0;
    for (int32_t k = first; k < end; ++k) {
      sql_node_t *c = sqtchild(where, k);
      if (!iscmp(c)) continue;
      double cost = 0;
      const int32_t g = pjdgrade(ctx, c, srcs, join, &cost);
      if (g > bestg || (g == bestg && cost < bestc)) best = c, bestg = g, bestc = cost;
    }
    if (best == nullptr) {
      if (pjdtrace(ctx)) xpmsg(SQL_MSGGROUP, PJD_MSG_NOCMP);
      pairsmallest(ctx, join);
    } else {
      const int32_t ls = srcof(sqtchild(best, 0)->tabset, srcs);
      const int32_t rs = srcof(sqtchild(best, 1)->tabset, srcs);
      if (ls >= 0 && rs >= 0 && ls != rs) {
        pjdpair(ctx, ls < rs ? ls : rs, ls < rs ? rs : ls, join, where, first, end, nullptr);
      } else {
        if (pjdtrace(ctx)) xpmsg(SQL_MSGGROUP, PJD_MSG_EXPR);
        int32_t p = -1, q = -1, opi = -1;
        for (int32_t i = 0; i < 2 && opi < 0; ++i)
          if (exprsources(sqtchild(best, i), srcs, &p, &q)) opi = i;
        if (opi < 0) {
          pairsmallest(ctx, join);
        } else {
          pjdpair(ctx, p, q, join, where, first, end, nullptr);
          // The new join computes the operand as a temporary and the comparison reads it.
          pjdkeystep(ctx, best, opi, srcs);
        }
      }
    }
    simplify(ctx, join, kWhere);
    if (nsources(join) >= before) break;
  }
  if (nsources(join) == 2 && bytesof(sqtchild(srcs, 0)) > bytesof(sqtchild(srcs, 1))) {
    sql_node_t *a = sqtchild(srcs, 0);
    sqtsetchild(ctx, srcs, 0, sqtchild(srcs, 1));
    sqtsetchild(ctx, srcs, 1, a);
  }
  pjdjoinfin(ctx, join);
}

int32_t analyze_graph(sql_stmtctx_t *ctx, const grf_ops_t *ops, grf_graph_t **graph, sql_node_t *join,
                      int32_t *done) {
  *done = 0;
  int32_t count = 0;
  lst_cell_t *comps = nullptr;
  if (ops->components(ctx, ops, *graph, &count, &comps) != 0) {
    pjdgraphfree(ctx, ops, graph);
    return -1;
  }
  search_t st{ctx, ops, join, {}};
  const sql_node_t *srcs = sqtchild(join, kSources);
  for (int32_t k = 0; k < srcs->nkids; ++k)
    st.masks.push_back(sqtchild(srcs, k) != nullptr ? sqtchild(srcs, k)->tabset : 0);
  for (lst_cell_t *c = comps; c != nullptr && *done == 0; c = c->next) {
    auto *comp = static_cast<grf_graph_t *>(c->value);
    if (comp == nullptr || comp->n <= 2) continue;
    if (searchcomp(st, comp) != 0) *done = 1;
  }
  ops->destroy_components(ctx, ops, &comps);
  pjdgraphfree(ctx, ops, graph);
  return 0;
}

void fix_early(sql_stmtctx_t *ctx, sql_node_t *join) {
  const bool trace = sqltrace(ctx, "fix_early$") != 0;
  if (trace) {
    xpprintf("before fix_early..");
    (void)sqltprint(ctx, join);
  }
  sql_node_t *srcs = sqtchild(join, kSources);
  sql_node_t *erly = sqtchild(join, kEarly);
  if (srcs == nullptr || sqtisleaf(srcs) || erly == nullptr || sqtisleaf(erly)) return;
  sql_node_t *left = sqtchild(srcs, 0), *right = sqtchild(srcs, 1);
  const int64_t lset = left != nullptr && left->code == SQL_JOIN ? left->tabset : 0;
  const int64_t rset = right != nullptr && right->code == SQL_JOIN ? right->tabset : 0;
  if (lset == 0 && rset == 0) return;
  bool moved = false;
  for (int32_t k = 0; k < erly->nkids; ++k) {
    sql_node_t *a = sqtchild(erly, k);
    if (a == nullptr) continue;
    if (a->code != SQL_ASGN) {
      xpprintf("sqlpjd: expecting ASGN.\n");
      ctx->status |= SQL_ST_EXECFAIL;
      continue;
    }
    const sql_node_t *target = sqtchild(a, 0);
    const int64_t t = target != nullptr ? target->tabset : 0;
    if (lset != 0 && (t & ~lset) == 0) moveearly(ctx, erly, k, left), moved = true;
    else if (rset != 0 && (t & ~rset) == 0) moveearly(ctx, erly, k, right), moved = true;
  }
  if (!moved) return;
  sqtpack(ctx, erly);
  if (erly->nkids == 0) {
    sqtfree(ctx, &erly);
    sqtsetchild(ctx, join, kEarly, nullptr);
    trim(join);
  }
  if (lset != 0 && sqtchild(left, kEarly) != nullptr) fix_early(ctx, left);
  if (rset != 0 && sqtchild(right, kEarly) != nullptr) fix_early(ctx, right);
  if (trace) {
    xpprintf("after fix_early..");
    (void)sqltprint(ctx, join);
  }
}

namespace {

// The outer join: NOMISS, the outer-join preparation, grade-9 conditions to the join predicates, the
// estimates, then its side order and flags.
void outerjoin(sql_stmtctx_t *ctx, sql_node_t *j, sqx_step_t *s) {
  sql_node_t *kind = sqtchild(j, kKind);
  const bool tag = kind != nullptr && kind->code == SQL_JTAG;
  if (tag && kind->jtag.kind >= 10) {
    kind->jtag.kind -= 10;
    s->flags |= PJD_SF_NOMISS;
  }
  pjdjoinkeys(ctx, j);
  grade9down(ctx, j);
  simplify(ctx, j, kWhere);
  simplify(ctx, j, kPreds);
  trim(j);
  pjdsize(ctx, j, s);
  if (!tag) return;
  if (kind->jtag.kind < 3) {
    // The leaf's mask names the side whose rows are all kept (the first table of a left join, the second
    // of a right join); the join methods keep the unmatched rows of their second input, so that side must
    // be second: when it is not, the inputs change places.
    sql_node_t *srcs = sqtchild(j, kSources);
    sql_node_t *second = sqtchild(srcs, 1);
    const int64_t pres = static_cast<int64_t>(kind->jtag.preserved);
    if (kind->jtag.kind != 0 && pres != 0 && second != nullptr && (second->tabset & pres) == 0) {
      sqtsetchild(ctx, srcs, 1, sqtchild(srcs, 0));
      sqtsetchild(ctx, srcs, 0, second);
    }
    s->flags |= PJD_SF_ONESIDED;
  } else {
    s->flags |= PJD_SF_FULL;
  }
}

// One inner JOIN node. -1 when the graph search failed.
int32_t innerjoin(sql_stmtctx_t *ctx, const grf_ops_t *ops, sql_node_t *j, sqx_step_t *s) {
  sql_node_t *kind = sqtchild(j, kKind);
  if (kind != nullptr && kind->code == SQL_JTAG && kind->jtag.kind >= 10) {
    kind->jtag.kind -= 10;
    s->flags |= PJD_SF_NOMISS;
  }
  grf_graph_t *graph = nullptr;
  int32_t eq = 0;
  if (pjdgraph(ctx, ops, &graph, j, &eq) < 0) {
    pjdgraphfree(ctx, ops, &graph);
    return -1;
  }
  // The closure and the transfers rewrote the join's WHERE and its sources' conditions: normalised again. A
  // join found contradictory reads nothing and keeps its always-false literal as it is.
  if ((j->flags2 & PJD_NF_FALSE) == 0) sqltran(ctx, j, 0, 0);
  int32_t done = 0;
  if (graph != nullptr) {
    if (nsources(j) >= 3 && eq != 0) {
      if (analyze_graph(ctx, ops, &graph, j, &done) < 0) {
        xpprintf("%nsqlpjd: analyze_graph() failed.");
        return -1;
      }
    } else {
      pjdgraphfree(ctx, ops, &graph);
    }
  }
  if (done == 0) pjdgreedy(ctx, j);
  if (sqtchild(j, kEarly) != nullptr) fix_early(ctx, j);
  return 0;
}

}  // namespace

int32_t sqlpjd(sqlp_plan_t *plan) {
  sql_stmtctx_t *ctx = plan->ctx;
  if (ctx == nullptr || ctx->stmt == nullptr) return 0;
  grf_ops_t std_ops{};
  lst_ops_t lst{};
  grfopsinit(&std_ops, &lst);
  const grf_ops_t *ops = g_ops != nullptr ? g_ops : &std_ops;
  double magic[PJD_NMAGIC];
  pjdmagic(ctx, magic);
  const double *saved = ctx->magic;
  ctx->magic = magic;
  struct restore_t {
    sql_stmtctx_t *c;
    const double *m;
    ~restore_t() { c->magic = m; }
  } restore{ctx, saved};
  // The star-join attempt of every inner join, outermost first.
  if ((ctx->opts.optflags2 & kNoStarJoin) == 0 && g_stjplan != nullptr) {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_PRE, 0};
    while (sql_node_t *n = sqtwalk(&w)) {
      if (n->code != SQL_JOIN) continue;
      int32_t skip = 0;
      const int32_t st = g_stjplan(ctx, n, &skip);
      if (st != 0) {
        (void)sqlrcmsg(st);
        ctx->status |= SQL_ST_EXECFAIL;
        sqtwpop(ctx);
        return -1;
      }
      if (skip != 0) sqtwskip(ctx);
    }
  }
  // The operator nodes in post-order, gathered first: the joins are rebuilt below them.
  std::vector<sql_node_t *> nodes;
  {
    sqt_walk_t w{ctx, ctx->stmt, -SQT_POST, 0};
    while (sql_node_t *n = sqtwalk(&w))
      if (isoperator(n->code) && n->code != SQL_XSTJ) nodes.push_back(n);
  }
  for (sql_node_t *n : nodes) {
    sqx_step_t *s = stepof(n);
    if (s == nullptr) {
      n->data = nullptr;
      s = sqxstepnew(ctx, n);
    }
    switch (n->code) {
      case SQL_REPS: {
        sql_node_t *srcs = sqtchild(n, 3);
        if (srcs == nullptr) {
          xpmsg(SQL_MSGGROUP, PJD_MSG_NOREPS);
          return -1;
        }
        auto mark = [](sql_node_t *src) {
          if (sqx_step_t *ss = stepof(src)) ss->flags |= PJD_SF_REPS;
        };
        if (srcs->code == SQL_FROM)
          for (int32_t k = 0; k < srcs->nkids; ++k) mark(sqtchild(srcs, k));
        else
          mark(srcs);
        pjdsize(ctx, n, s);
        break;
      }
      case SQL_OTRJ: outerjoin(ctx, n, s); break;
      case SQL_JOIN:
        if (innerjoin(ctx, ops, n, s) < 0) {
          ctx->status |= SQL_ST_EXECFAIL;
          return -1;
        }
        break;
      default: pjdsize(ctx, n, s); break;
    }
  }
  return 0;
}
