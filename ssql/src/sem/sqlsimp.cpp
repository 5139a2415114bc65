// Condition simplification: the AND and OR rules over pairs of conditions on one column (constants folded,
// contradictions and tautologies found, conditions merged into value ranges and value sets), and the value
// sets themselves: their order, membership and the insertion that merges ranges.
#include "sqltran.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "hsstr.h"
#include "hsutil.h"
#include "vvexit.h"
#include "xpprint.h"

namespace {

bool isliteral(const sql_node_t *n) { return n != nullptr && (n->code == SQL_LITN || n->code == SQL_LITC); }
bool isrange(const sql_node_t *n) { return n != nullptr && n->code >= SQL_RANB && n->code <= SQL_RANN; }
bool isset(const sql_node_t *n) { return n != nullptr && n->code == SQL_SET; }
bool iscomp(int32_t code) { return code >= SQL_CEQ && code <= SQL_CGE; }
bool isorder(int32_t code) { return code >= SQL_CLT && code <= SQL_CGE; }
bool lowinc(int32_t code) { return code == SQL_RANB || code == SQL_RANL; }
bool highinc(int32_t code) { return code == SQL_RANB || code == SQL_RANH; }
int16_t rangecode(bool lo, bool hi) { return lo ? (hi ? SQL_RANB : SQL_RANL) : (hi ? SQL_RANH : SQL_RANN); }

// The order of set items: 2 a < b, 4 equal, 8 a > b, 0 not comparable.
int order(const sql_node_t *a, const sql_node_t *b) { return sqllitcmp(a, b, 2, 0); }

// A constant operand and its truth.
bool isconst(const sql_node_t *n) { return isliteral(n); }
bool truth(const sql_node_t *n) {
  if (n->code == SQL_LITN) return n->litn.value != 0 && !hsismiss(n->litn.value);
  return !hsallchr(' ', n->litc.text, n->litc.length);
}

// Two operands constrain the same column: their children 0 are the same symbol or the same name.
bool samecolumn(const sql_node_t *a, const sql_node_t *b) {
  if (a->code <= SQT_LEAFMAX || b->code <= SQT_LEAFMAX) return false;
  const sql_node_t *x = sqtchild(a, 0), *y = sqtchild(b, 0);
  if (x == nullptr || y == nullptr || x->code != y->code) return false;
  if (x->code == SQL_SYM) return x->symb.sym == y->symb.sym;
  if (x->code == SQL_NAME)
    return x->name.namelen == y->name.namelen &&
           std::memcmp(x->name.name, y->name.name, static_cast<size_t>(x->name.namelen)) == 0;
  return false;
}

// The operands of an AND or OR node while its rules run: the node's slots are written back once at the end
// (or before the node becomes a constant), so that long operand lists cost no walk per slot.
struct Ops {
  sql_node_t *node;
  std::vector<sql_node_t *> v;
  sql_sethint_t hint;  // the set of operand A that literals are added to, one A at a time
};

// Removes operand j: its subtree goes back and its slot becomes null.
void removeat(sql_stmtctx_t *ctx, Ops &o, int32_t j) {
  sqtfreesub(ctx, o.v[static_cast<size_t>(j)]);
  o.v[static_cast<size_t>(j)] = nullptr;
}
// Operand j leaves with its child 0 only: child 1 has been taken over by another node.
void removekeeping1(sql_stmtctx_t *ctx, Ops &o, int32_t j) {
  sqtsetchild(ctx, o.v[static_cast<size_t>(j)], 1, nullptr);
  removeat(ctx, o, j);
}
// The node becomes a constant, its operands as they now stand going back.
void makeconst(sql_stmtctx_t *ctx, Ops &o, double value) {
  sqlputkids(ctx, o.node, o.v);
  sqlmakeconst(ctx, o.node, value);
}

// A new set holding the given items.
sql_node_t *newset(sql_stmtctx_t *ctx, sql_node_t *x, sql_node_t *y) {
  sql_node_t *set = sqtnew(ctx, SQL_SET);
  if (x != nullptr) sqtsetchild(ctx, set, -1, x);
  if (y != nullptr) sqtsetchild(ctx, set, -1, y);
  return set;
}
// A new range of the code over the two bounds, in a new set.
sql_node_t *rangeset(sql_stmtctx_t *ctx, int16_t code, sql_node_t *lo, sql_node_t *hi) {
  sql_node_t *r = sqtnew(ctx, code);
  sqtsetchild(ctx, r, 0, lo);
  sqtsetchild(ctx, r, 1, hi);
  return newset(ctx, r, nullptr);
}

// Moves the items of set `from` to the end of set `to`; `from` keeps no child.
void moveitems(sql_stmtctx_t *ctx, sql_node_t *to, sql_node_t *from) {
  std::vector<sql_node_t *> items, more;
  sqlkids(to, items);
  sqlkids(from, more);
  for (sql_node_t *it : more)
    if (it != nullptr) items.push_back(it);
  sqlputkids(ctx, to, items);
  sqlputkids(ctx, from, {});
}

// Drops the null children, the others keeping their order.
void closeup(sql_stmtctx_t *ctx, sql_node_t *node) {
  std::vector<sql_node_t *> items;
  sqlkids(node, items);
  items.erase(std::remove(items.begin(), items.end(), nullptr), items.end());
  sqlputkids(ctx, node, items);
}

// The implication masks: which outcomes of comparing a with b mean that a satisfies "column op b".
int satisfies(int32_t code) {
  switch (code) {
    case SQL_CEQ: return 4;
    case SQL_CNE: return 10;
    case SQL_CLT: return 2;
    case SQL_CLE: return 6;
    case SQL_CGT: return 8;
    default: return 12;  // SQL_CGE
  }
}

// The entries of the pairwise tables.
enum Act : int16_t { NOTHING, REMOVEB, REMOVEA, FALSE_, TRUE_, TAKECODE, TAKEB, RANGE, NOTIN };
struct Entry {
  Act act;
  int16_t code;  // the code A takes, or the range code
};

// AND, both comparisons of order, rows d and columns g CLT, CLE, CGT, CGE.
const Entry kAndEqual[4][4] = {
    {{REMOVEB, 0}, {REMOVEB, 0}, {FALSE_, 0}, {FALSE_, 0}},
    {{TAKECODE, SQL_CLT}, {REMOVEB, 0}, {FALSE_, 0}, {TAKECODE, SQL_CEQ}},
    {{FALSE_, 0}, {FALSE_, 0}, {REMOVEB, 0}, {REMOVEB, 0}},
    {{FALSE_, 0}, {TAKECODE, SQL_CEQ}, {TAKECODE, SQL_CGT}, {REMOVEB, 0}},
};
const Entry kAndLess[4][4] = {
    {{REMOVEB, 0}, {REMOVEB, 0}, {FALSE_, 0}, {FALSE_, 0}},
    {{REMOVEB, 0}, {REMOVEB, 0}, {FALSE_, 0}, {FALSE_, 0}},
    {{RANGE, SQL_RANN}, {RANGE, SQL_RANH}, {REMOVEA, 0}, {REMOVEA, 0}},
    {{RANGE, SQL_RANL}, {RANGE, SQL_RANB}, {REMOVEA, 0}, {REMOVEA, 0}},
};
// OR, both comparisons, rows d and columns g CEQ, CNE, CLT, CLE, CGT, CGE.
constexpr Entry T{TRUE_, 0}, N{NOTHING, 0};
constexpr Entry C(int16_t c) { return {TAKECODE, c}; }
constexpr Entry B(int16_t c) { return {TAKEB, c}; }
constexpr Entry X(int16_t c) { return {NOTIN, c}; }
const Entry kOrEqual[6][6] = {
    {N, T, C(SQL_CLE), C(SQL_CLE), C(SQL_CGE), C(SQL_CGE)},
    {T, C(SQL_CNE), C(SQL_CNE), T, C(SQL_CNE), T},
    {C(SQL_CLE), C(SQL_CNE), C(SQL_CLT), C(SQL_CLE), C(SQL_CNE), T},
    {C(SQL_CLE), T, C(SQL_CLE), C(SQL_CLE), T, T},
    {C(SQL_CGE), C(SQL_CNE), C(SQL_CNE), T, C(SQL_CGT), C(SQL_CGE)},
    {C(SQL_CGE), T, T, T, C(SQL_CGE), C(SQL_CGE)},
};
const Entry kOrLess[6][6] = {
    {N, B(SQL_CNE), B(SQL_CLT), B(SQL_CLE), N, N},
    {C(SQL_CNE), T, T, T, C(SQL_CNE), C(SQL_CNE)},
    {N, B(SQL_CNE), B(SQL_CLT), B(SQL_CLE), X(SQL_RANB), X(SQL_RANL)},
    {N, B(SQL_CNE), B(SQL_CLT), B(SQL_CLE), X(SQL_RANH), X(SQL_RANN)},
    {C(SQL_CGT), T, T, T, C(SQL_CGT), C(SQL_CGT)},
    {C(SQL_CGE), T, T, T, C(SQL_CGE), C(SQL_CGE)},
};

// What one pair of operands did to the scan for A.
enum Step { NEXTB, ENDA, STOP };

// B leaves (whole, or without its child 1, which another node has taken over) and the scan for A goes on.
Step dropb(sql_stmtctx_t *ctx, Ops &o, int32_t j, bool &removed) {
  removeat(ctx, o, j);
  removed = true;
  return NEXTB;
}
Step dropbkeeping1(sql_stmtctx_t *ctx, Ops &o, int32_t j, bool &removed) {
  removekeeping1(ctx, o, j);
  removed = true;
  return NEXTB;
}

Step andpair(sql_stmtctx_t *ctx, Ops &o, int32_t i, int32_t j, bool &removed) {
  sql_node_t *A = o.v[static_cast<size_t>(i)], *Bn = o.v[static_cast<size_t>(j)];
  sql_node_t *a = sqtchild(A, 1), *b = sqtchild(Bn, 1);
  const int32_t d = A->code, g = Bn->code;
  if (d == SQL_CEQ && isliteral(a) && g == SQL_IN && isset(b)) {
    if (!sqlinset(a, b)) {
      makeconst(ctx, o, 0);
      return STOP;
    }
    return dropb(ctx, o, j, removed);
  }
  if (d == SQL_NIN && g == SQL_NIN && isset(a) && isset(b)) {
    moveitems(ctx, a, b);
    return dropb(ctx, o, j, removed);
  }
  if (d == SQL_NIN && isset(a) && g == SQL_CNE && isliteral(b)) {
    if (sqlinset(b, a)) {
      removeat(ctx, o, j);
    } else {
      sqtsetchild(ctx, a, -1, b);
      removekeeping1(ctx, o, j);
    }
    removed = true;
    return NEXTB;
  }
  const int c = sqllitcmp(a, b, 2, 1);
  if (c == 0) return NEXTB;
  if (d == g && c == 4) {
    return dropb(ctx, o, j, removed);
  }
  if (d == SQL_CNE && g == SQL_CNE) {
    sqtsetchild(ctx, A, 1, newset(ctx, a, b));
    A->code = SQL_NIN;
    return dropbkeeping1(ctx, o, j, removed);
  }
  if (d == SQL_CEQ && iscomp(g)) {
    if ((c & satisfies(g)) == 0) {
      makeconst(ctx, o, 0);
      return STOP;
    }
    return dropb(ctx, o, j, removed);
  }
  if (isorder(d) && g == SQL_CNE) {
    const int mask = d == SQL_CLT || d == SQL_CLE ? 6 : 12;
    if ((c & mask) == 0) return NEXTB;
    if (c == 4 && d == SQL_CLE) A->code = SQL_CLT;
    if (c == 4 && d == SQL_CGE) A->code = SQL_CGT;
    return dropb(ctx, o, j, removed);
  }
  if (!isorder(d) || !isorder(g) || c == 8) return NEXTB;
  const Entry e = (c == 4 ? kAndEqual : kAndLess)[d - SQL_CLT][g - SQL_CLT];
  switch (e.act) {
    case FALSE_:
      makeconst(ctx, o, 0);
      return STOP;
    case TAKECODE:
      A->code = e.code;
      [[fallthrough]];
    case REMOVEB:
      return dropb(ctx, o, j, removed);
    case REMOVEA:
      o.v[static_cast<size_t>(j)] = nullptr;
      sqtfreesub(ctx, A);
      o.v[static_cast<size_t>(i)] = Bn;
      removed = true;
      return ENDA;
    case RANGE:
      sqtsetchild(ctx, A, 1, rangeset(ctx, e.code, a, b));
      A->code = SQL_IN;
      return dropbkeeping1(ctx, o, j, removed);
    default:
      return NEXTB;
  }
}

Step orpair(sql_stmtctx_t *ctx, Ops &o, int32_t i, int32_t j, bool &removed) {
  sql_node_t *A = o.v[static_cast<size_t>(i)], *Bn = o.v[static_cast<size_t>(j)];
  sql_node_t *a = sqtchild(A, 1), *b = sqtchild(Bn, 1);
  const int32_t d = A->code, g = Bn->code;
  if (d == SQL_IN && isset(a) && g == SQL_CEQ && isliteral(b)) {
    // Between these additions nothing else changes A's set.
    sqlsetadd(ctx, a, b, &o.hint);
    return dropb(ctx, o, j, removed);
  }
  if (d == SQL_IN && g == SQL_IN && isset(a) && isset(b)) {
    sql_node_t *set = sqtnew(ctx, SQL_SET);
    sql_sethint_t hint;
    std::vector<sql_node_t *> items;
    sqlkids(a, items);
    for (sql_node_t *it : items) sqlsetadd(ctx, set, it, &hint);
    sqlkids(b, items);
    for (sql_node_t *it : items) sqlsetadd(ctx, set, it, &hint);
    o.hint = sql_sethint_t{};
    sqtsetchild(ctx, A, 1, set);
    sqtfreesub(ctx, a);
    return dropb(ctx, o, j, removed);
  }
  if (d == SQL_CNE && isliteral(a) && (g == SQL_IN || g == SQL_NIN) && isset(b)) {
    const bool m = sqlinset(a, b) != 0;
    if (m == (g == SQL_IN)) {
      makeconst(ctx, o, 1);
      return STOP;
    }
    return dropb(ctx, o, j, removed);
  }
  const int c = sqllitcmp(a, b, 2, 1);
  if (c == 0) return NEXTB;
  if (d == g && c == 4) {
    return dropb(ctx, o, j, removed);
  }
  if (d == SQL_CNE && g == SQL_CNE) {
    makeconst(ctx, o, 1);
    return STOP;
  }
  if (d == SQL_CEQ && g == SQL_CEQ) {
    sqtsetchild(ctx, A, 1, newset(ctx, a, b));
    A->code = SQL_IN;
    return dropbkeeping1(ctx, o, j, removed);
  }
  if (d == SQL_CLT && g == SQL_CGT && c == 4) {
    A->code = SQL_CNE;
    return dropb(ctx, o, j, removed);
  }
  if (!iscomp(d) || !iscomp(g) || (c != 2 && c != 4)) return NEXTB;
  const Entry e = (c == 4 ? kOrEqual : kOrLess)[d - SQL_CEQ][g - SQL_CEQ];
  switch (e.act) {
    case TRUE_:
      makeconst(ctx, o, 1);
      return STOP;
    case TAKECODE:
      A->code = e.code;
      return dropb(ctx, o, j, removed);
    case TAKEB:
      // A takes B's condition: B's literal becomes A's, and B leaves with A's old one.
      A->code = e.code;
      sqtsetchild(ctx, A, 1, b);
      sqtsetchild(ctx, Bn, 1, a);
      return dropb(ctx, o, j, removed);
    case NOTIN:
      sqtsetchild(ctx, A, 1, rangeset(ctx, e.code, a, b));
      A->code = SQL_NIN;
      return dropbkeeping1(ctx, o, j, removed);
    default:
      return NEXTB;
  }
}

using pairrule_t = Step (*)(sql_stmtctx_t *, Ops &, int32_t, int32_t, bool &);

// The frame shared by the AND and OR rules; `absorbing` is the constant that decides the node (false for
// AND, true for OR).
int boolsimp(sql_node_t *node, sql_stmtctx_t *ctx, bool absorbing, pairrule_t pair) {
  Ops o{node, {}, {}};
  sqlkids(node, o.v);
  const int32_t n0 = static_cast<int32_t>(o.v.size());
  bool pred = false;
  int32_t n = 0;
  for (const sql_node_t *k : o.v) {
    if (k != nullptr && k->code >= SQL_BOLO && k->code <= SQL_BOHI) pred = true;
    if (k != nullptr) ++n;
  }
  bool removed = false;
  for (int32_t i = 0; i < n0; ++i) {
    sql_node_t *A = o.v[static_cast<size_t>(i)];
    if (A == nullptr) continue;
    if (isconst(A)) {
      if (truth(A) == absorbing) {
        makeconst(ctx, o, absorbing ? 1 : 0);
        return 1;
      }
      if (pred || n > 2) {
        removeat(ctx, o, i);
        --n;
        removed = true;
      }
      continue;
    }
    if (A->code <= SQT_LEAFMAX) continue;
    o.hint = sql_sethint_t{};
    for (int32_t j = 0; j < n0; ++j) {
      sql_node_t *Bn = o.v[static_cast<size_t>(j)];
      A = o.v[static_cast<size_t>(i)];
      if (j == i || Bn == nullptr || A == nullptr || !samecolumn(A, Bn)) continue;
      const Step s = pair(ctx, o, i, j, removed);
      if (s == STOP) return 1;
      if (s == ENDA) break;
    }
  }
  if (removed) {
    o.v.erase(std::remove(o.v.begin(), o.v.end(), nullptr), o.v.end());
    sqlputkids(ctx, node, o.v);
  }
  if (n0 == 1 && node->nkids == 1 && sqtchild(node, 0) != nullptr) {
    sqlreplnode(ctx, node, sqtchild(node, 0));
    return 1;
  }
  return removed ? 1 : 0;
}

// The key an item sorts by against another item: literals by value, ranges by their low bound; against a
// literal, a range sorts by its high bound.
bool itemless(const sql_node_t *x, const sql_node_t *y) {
  const bool rx = isrange(x), ry = isrange(y);
  if (rx && ry) return order(sqtchild(y, 0), sqtchild(x, 0)) == 8;
  if (!rx && !ry) return order(x, y) == 2;
  if (rx) return order(sqtchild(x, 1), y) == 2;  // range before a later literal
  return order(x, sqtchild(y, 1)) == 2;          // literal before a range whose high bound is above it
}

// The order of numeric literals as keys: missing values first, by their class, then numbers by value (the
// order of sqllitcmp).
struct NumKey {
  int cls;
  double value;
  sql_node_t *node;
};
NumKey numkey(sql_node_t *n) {
  const double v = n->litn.value;
  if (hsismiss(v)) return {hsmisstyp(v), 0, n};
  return {INT_MAX, v, n};
}
bool numless(const NumKey &a, const NumKey &b) { return a.cls != b.cls ? a.cls < b.cls : a.value < b.value; }

// 1 when every item is a literal or a range of one kind of value (numeric or character).
bool sortable(const std::vector<sql_node_t *> &items) {
  int16_t kind = 0;
  for (const sql_node_t *it : items) {
    const sql_node_t *v = isrange(it) ? sqtchild(it, 0) : it;
    const sql_node_t *w = isrange(it) ? sqtchild(it, 1) : it;
    if (!isliteral(v) || !isliteral(w) || v->code != w->code) return false;
    if (kind == 0) kind = v->code;
    if (v->code != kind) return false;
  }
  return true;
}

// The neighbour passes over a set whose items do not all compare (each pass bounded by the item count).
bool neighbourpasses(sql_stmtctx_t *ctx, std::vector<sql_node_t *> &items) {
  bool changed = false;
  for (size_t pass = 0; pass <= items.size(); ++pass) {
    bool any = false;
    for (size_t k = 0; k + 1 < items.size(); ++k) {
      sql_node_t *&x = items[k], *&y = items[k + 1];
      if (x == nullptr || y == nullptr) continue;
      if (isliteral(x) && isliteral(y)) {
        const int c = order(y, x);
        if (c == 4) {
          sqtfreesub(ctx, y);
          y = nullptr;
          any = true;
        } else if (c == 2) {
          std::swap(x, y);
          any = true;
        }
      } else if ((isrange(x) || isliteral(x)) && (isrange(y) || isliteral(y)) && itemless(y, x)) {
        std::swap(x, y);
        any = true;
      }
    }
    changed |= any;
    if (!any) break;
  }
  return changed;
}

}  // namespace

int sqlandsimp(sql_node_t *node, sql_stmtctx_t *ctx) { return boolsimp(node, ctx, false, andpair); }
int sqlorsimp(sql_node_t *node, sql_stmtctx_t *ctx) { return boolsimp(node, ctx, true, orpair); }

int sqlsetsort(sql_node_t *set, sql_stmtctx_t *ctx) {
  if (set->nkids < 2) return 0;
  std::vector<sql_node_t *> items;
  sqlkids(set, items);
  bool changed = false;
  if (std::find(items.begin(), items.end(), nullptr) == items.end() && sortable(items)) {
    // A stable sort gives the order the neighbour passes settle in; equal literals then lie side by side.
    if (std::all_of(items.begin(), items.end(), [](const sql_node_t *it) { return it->code == SQL_LITN; })) {
      // Numbers only: sorted by keys read once, not through the nodes at every comparison.
      std::vector<NumKey> keys(items.size());
      for (size_t k = 0; k < items.size(); ++k) keys[k] = numkey(items[k]);
      if (!std::is_sorted(keys.begin(), keys.end(), numless)) {
        std::stable_sort(keys.begin(), keys.end(), numless);
        changed = true;
      }
      for (size_t k = 0; k < keys.size(); ++k) items[k] = keys[k].node;
    } else if (!std::is_sorted(items.begin(), items.end(), itemless)) {
      std::stable_sort(items.begin(), items.end(), itemless);
      changed = true;
    }
    size_t prev = 0;  // the last item kept
    for (size_t k = 1; k < items.size(); ++k) {
      if (isliteral(items[prev]) && isliteral(items[k]) && order(items[prev], items[k]) == 4) {
        sqtfreesub(ctx, items[k]);
        items[k] = nullptr;
        changed = true;
      } else {
        prev = k;
      }
    }
  } else {
    changed = neighbourpasses(ctx, items);
  }
  if (!changed) return 0;
  items.erase(std::remove(items.begin(), items.end(), nullptr), items.end());
  sqlputkids(ctx, set, items);
  return 1;
}

int sqlinset(const sql_node_t *lit, const sql_node_t *set) {
  if (lit == nullptr || set == nullptr) return 0;
  std::vector<sql_node_t *> items;
  sqlkids(set, items);
  for (const sql_node_t *it : items) {
    if (it == nullptr) continue;
    if (isliteral(it)) {
      if (order(lit, it) == 4) return 1;
    } else if (isrange(it)) {
      const int cl = order(lit, sqtchild(it, 0)), ch = order(lit, sqtchild(it, 1));
      const bool lowok = cl == 8 || (cl == 4 && lowinc(it->code));
      const bool highok = ch == 2 || (ch == 4 && highinc(it->code));
      if (lowok && highok) return 1;
    }
  }
  return 0;
}

namespace {

// The items of a set through its blocks, read and cleared by index without walking the chain.
struct Items {
  sql_node_t *set;
  std::vector<sql_node_t *> &blocks;
  sql_node_t *at(int32_t k) const {
    const size_t b = static_cast<size_t>(k / SQT_SLOTS);
    return b < blocks.size() ? blocks[b]->kids[k % SQT_SLOTS] : nullptr;
  }
  void clear(int32_t k) const {
    const size_t b = static_cast<size_t>(k / SQT_SLOTS);
    if (b < blocks.size()) blocks[b]->kids[k % SQT_SLOTS] = nullptr;
  }
  int32_t size() const { return set->nkids; }
  // Inserts at slot k, the walk starting at the block that holds it (or the last block).
  void insert(sql_stmtctx_t *ctx, int32_t k, sql_node_t *item) const {
    const size_t bk = std::min(static_cast<size_t>(k / SQT_SLOTS), blocks.size() - 1);
    sqtinsert(ctx, set, k, item, blocks[bk], static_cast<int32_t>(bk));
  }
};

// The blocks of the set's chain: as many as its children need, at least the node itself.
void fillblocks(const sql_node_t *set, std::vector<sql_node_t *> &blocks) {
  blocks.clear();
  const int32_t need = set->nkids > 0 ? (set->nkids - 1) / SQT_SLOTS + 1 : 1;
  sql_node_t *b = const_cast<sql_node_t *>(set);
  for (int32_t k = 0; k < need && b != nullptr; ++k, b = b->more) blocks.push_back(b);
}

// The value that decides whether the visit of a literal passes over an item: a literal's own value, a range's
// high bound.
const sql_node_t *topof(const sql_node_t *it) { return isrange(it) ? sqtchild(it, 1) : it; }

// The hint made to hold the set: its blocks, and whether every item is a literal or a range (low bound not
// above the high bound) of one value kind, the top values ascending.
void fillhint(sql_sethint_t &h, const sql_node_t *set) {
  h.set = set;
  h.count = set->nkids;
  fillblocks(set, h.blocks);
  h.kind = 0;
  h.ordered = static_cast<int32_t>(h.blocks.size()) * SQT_SLOTS >= set->nkids;
  Items items{const_cast<sql_node_t *>(set), h.blocks};
  const sql_node_t *prev = nullptr;
  for (int32_t k = 0; k < items.size() && h.ordered; ++k) {
    const sql_node_t *it = items.at(k);
    if (isrange(it)) {
      const sql_node_t *lo = sqtchild(it, 0), *hi = sqtchild(it, 1);
      if (!isliteral(lo) || !isliteral(hi) || lo->code != hi->code || order(lo, hi) == 8) h.ordered = false;
    } else if (!isliteral(it)) {
      h.ordered = false;
    }
    if (!h.ordered) break;
    const sql_node_t *t = topof(it);
    if (h.kind == 0) h.kind = t->code;
    if (t->code != h.kind || (prev != nullptr && order(prev, t) == 8)) h.ordered = false;
    prev = t;
  }
}

// Takes the range out of slot k, adds it again (so that it merges with its neighbour) and releases it.
void readd(sql_stmtctx_t *ctx, const Items &items, int32_t k, bool &holes) {
  holes = true;
  sql_node_t *p = items.at(k);
  items.clear(k);
  sqlsetadd(ctx, items.set, p);
  sqtfreesub(ctx, p);
}

// The index of the neighbouring non-null item (step -1 or +1), -1 when there is none.
int32_t neighbour(const Items &items, int32_t i, int32_t step) {
  for (int32_t k = i + step; k >= 0 && k < items.size(); k += step)
    if (items.at(k) != nullptr) return k;
  return -1;
}

// The literal's visit from item `from` on (the items before it are ones the visit passes over). 1 when a copy
// of v went into the set.
int addliteral(sql_stmtctx_t *ctx, const Items &items, int32_t from, const sql_node_t *v, bool &holes) {
  for (int32_t i = from; i < items.size(); ++i) {
    sql_node_t *it = items.at(i);
    if (it == nullptr) continue;
    if (isrange(it)) {
      const int cl = order(v, sqtchild(it, 0));
      if (cl == 2) {
        items.insert(ctx, i, sqtdup(ctx, v));
        return 1;
      }
      if (cl == 4) {
        if (!lowinc(it->code)) {
          it->code = rangecode(true, highinc(it->code));
          const int32_t p = neighbour(items, i, -1);
          if (p >= 0 && isrange(items.at(p))) readd(ctx, items, p, holes);
        }
        return 0;
      }
      const int ch = order(v, sqtchild(it, 1));
      if (cl == 8 && ch == 2) return 0;
      if (ch == 4) {
        if (!highinc(it->code)) {
          it->code = rangecode(lowinc(it->code), true);
          const int32_t q = neighbour(items, i, 1);
          if (q >= 0 && isrange(items.at(q))) readd(ctx, items, q, holes);
        }
        return 0;
      }
      continue;
    }
    const int c = order(v, it);
    if (c == 2) {
      items.insert(ctx, i, sqtdup(ctx, v));
      return 1;
    }
    if (c == 4) return 0;
  }
  items.insert(ctx, items.size(), sqtdup(ctx, v));
  return 1;
}

void addrange(sql_stmtctx_t *ctx, const Items &items, const sql_node_t *r, bool &holes) {
  sql_node_t *nr = sqtdup(ctx, r);
  int32_t stop = -1;
  for (int32_t i = 0; i < items.size() && stop < 0; ++i) {
    sql_node_t *it = items.at(i);
    if (it == nullptr) continue;
    sql_node_t *nlo = sqtchild(nr, 0), *nhi = sqtchild(nr, 1);
    if (isrange(it)) {
      sql_node_t *rlo = sqtchild(it, 0), *rhi = sqtchild(it, 1);
      const int a = order(nhi, rlo);
      if (a == 2 || (a == 4 && !lowinc(it->code) && !highinc(nr->code))) {
        stop = i;
        break;
      }
      const int b = order(rhi, nlo);
      if (b == 2 || (b == 4 && !highinc(it->code) && !lowinc(nr->code))) continue;
      if (a == 0 || b == 0) continue;  // bounds that do not compare
      // R merges into N: the lower low bound and the higher high bound, with their inclusion.
      bool li = lowinc(nr->code), hi = highinc(nr->code);
      const int cl = order(rlo, nlo);
      if (cl == 2) {
        sqtfreesub(ctx, nlo);
        sqtsetchild(ctx, nr, 0, sqtdup(ctx, rlo));
        li = lowinc(it->code);
      } else if (cl == 4) {
        li = li || lowinc(it->code);
      }
      const int chh = order(rhi, nhi);
      if (chh == 8) {
        sqtfreesub(ctx, nhi);
        sqtsetchild(ctx, nr, 1, sqtdup(ctx, rhi));
        hi = highinc(it->code);
      } else if (chh == 4) {
        hi = hi || highinc(it->code);
      }
      nr->code = rangecode(li, hi);
      holes = true;
      items.clear(i);
      sqtfreesub(ctx, it);
    } else {
      const int cl = order(it, nlo), ch = order(it, nhi);
      if ((cl == 8 || cl == 4) && (ch == 2 || ch == 4)) {
        nr->code = rangecode(lowinc(nr->code) || cl == 4, highinc(nr->code) || ch == 4);
        holes = true;
        items.clear(i);
        sqtfreesub(ctx, it);
      } else if (order(nhi, it) == 2) {
        stop = i;
      }
    }
  }
  items.insert(ctx, stop < 0 ? items.size() : stop, nr);
}

}  // namespace

void sqlsetadd(sql_stmtctx_t *ctx, sql_node_t *set, const sql_node_t *item, sql_sethint_t *hint) {
  if (item == nullptr) return;
  if (!isliteral(item) && !isrange(item)) {
    xpprintf("FATAL WHERE CLAUSE ERROR: add to set code = %d", static_cast<int>(item->code));
    ctx->status |= SQL_ST_BUG;
    hsraise(SQL_RC_SETITEM);
  }
  sql_sethint_t local;
  sql_sethint_t &h = hint != nullptr ? *hint : local;
  if (hint == nullptr) fillblocks(set, h.blocks);
  else if (h.set != set || h.count != set->nkids) fillhint(h, set);
  const Items items{set, h.blocks};
  // Ranges merged or re-added leave emptied slots behind.
  bool holes = false;
  if (isrange(item)) {
    addrange(ctx, items, item, holes);
    h.set = nullptr;  // the next addition looks at the set afresh
  } else {
    // In an ordered set of the literal's kind, the visit passes over exactly the items whose top value lies
    // below the literal: a binary search finds the first it stops at.
    int32_t from = 0;
    const bool search = hint != nullptr && h.ordered && item->code == h.kind;
    if (search) {
      int32_t hi = items.size();
      while (from < hi) {
        const int32_t mid = from + (hi - from) / 2;
        if (order(item, topof(items.at(mid))) == 8) from = mid + 1;
        else hi = mid;
      }
    }
    const bool wasempty = set->nkids == 0;
    const int added = addliteral(ctx, items, from, item, holes);
    if (hint != nullptr && added != 0) {
      // A literal goes in before the first item whose top value is not below it, so the order holds when it is
      // of the set's kind.
      if (wasempty) {
        h.kind = item->code;
        h.ordered = true;
      } else if (item->code != h.kind) {
        h.ordered = false;
      }
      h.count = set->nkids;
      while (static_cast<int32_t>(h.blocks.size()) * SQT_SLOTS < set->nkids) h.blocks.push_back(h.blocks.back()->more);
    }
  }
  if (holes) {
    closeup(ctx, set);
    h.set = nullptr;
  }
}
