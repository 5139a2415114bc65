// Tree normalisation: the driver sqltran with its keep-last handling, the canonicalisation pass, NOT pushed
// through to the predicates, flattening of AND and OR, and the single-node simplifications (long character
// literals against a column, IN lists of a character column, BETWEEN of two literals).
#include "sqltran.h"

#include <cstddef>
#include <cstring>
#include <vector>

#include "hsstr.h"
#include "hsutil.h"
#include "zbtext.h"

namespace {

bool isliteral(const sql_node_t *n) { return n != nullptr && (n->code == SQL_LITN || n->code == SQL_LITC); }

// The leaf part of a node (everything from the child count on) cleared.
void clearleaf(sql_node_t *n) {
  std::memset(reinterpret_cast<char *>(n) + offsetof(sql_node_t, nkids), 0,
              sizeof(sql_node_t) - offsetof(sql_node_t, nkids));
}

// The negated code of a predicate or comparison, 0 when it has none.
int16_t negated(int32_t code) {
  if ((code >= SQL_IN && code <= SQL_TNIN) || code == SQL_SDX || code == SQL_NSDX)
    return static_cast<int16_t>(((code - SQL_IN) % 2 == 0) ? code + 1 : code - 1);
  switch (code) {
    case SQL_CEQ: return SQL_CNE;
    case SQL_CNE: return SQL_CEQ;
    case SQL_CLT: return SQL_CGE;
    case SQL_CGE: return SQL_CLT;
    case SQL_CLE: return SQL_CGT;
    case SQL_CGT: return SQL_CLE;
    default: return 0;
  }
}

int16_t mirrored(int32_t code) {
  switch (code) {
    case SQL_CLT: return SQL_CGT;
    case SQL_CGT: return SQL_CLT;
    case SQL_CLE: return SQL_CGE;
    case SQL_CGE: return SQL_CLE;
    default: return static_cast<int16_t>(code);
  }
}

// The node becomes a copy of its only child (the child's node record released).
void becomechild0(sql_stmtctx_t *ctx, sql_node_t *node) { sqlreplnode(ctx, node, sqtchild(node, 0)); }

// Cuts a character literal to w bytes (its inline text keeps a closing NUL).
void cutlit(sql_node_t *lit, int32_t w) {
  lit->litc.length = w;
  if (lit->litc.text == lit->litc.buf) lit->litc.buf[w] = '\0';
}

// 1 when the literal is longer than w and its bytes past w are all blanks; 0 when it is not longer (or is
// exact); -1 when its excess holds something else.
int excess(const sql_node_t *lit, int32_t w) {
  if (lit->code != SQL_LITC || (lit->lflags & 0x1) != 0 || lit->litc.length <= w) return 0;
  return hsallchr(' ', lit->litc.text + w, lit->litc.length - w) ? 1 : -1;
}

// A comparison of a column name with a character literal longer than the column.
int longliteral(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *col = sqtchild(node, 0), *lit = sqtchild(node, 1);
  if (col == nullptr || lit == nullptr || col->code != SQL_NAME || col->name.collen <= 0) return 0;
  const int32_t w = col->name.collen;
  const int e = excess(lit, w);
  if (e == 0) return 0;
  if (e > 0) {
    cutlit(lit, w);
    return 1;
  }
  switch (node->code) {
    case SQL_CEQ: sqlmakeconst(ctx, node, 0); return 1;
    case SQL_CNE: sqlmakeconst(ctx, node, 1); return 1;
    case SQL_CLT: node->code = SQL_CLE; break;
    case SQL_CGE: node->code = SQL_CGT; break;
    default: break;
  }
  cutlit(lit, w);
  return 1;
}

// IN and NIN lists of a character column: literals no value of the column can equal are cut or dropped.
int inlist(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *col = sqtchild(node, 0), *set = sqtchild(node, 1);
  if (col == nullptr || set == nullptr || col->code != SQL_NAME || col->name.collen <= 0 || col->vtype <= 0 ||
      sqtisleaf(set) || set->nkids < 1)
    return 0;
  const int32_t w = col->name.collen;
  int changed = 0, removed = 0;
  for (int32_t i = set->nkids - 1; i >= 0; --i) {
    sql_node_t *item = sqtchild(set, i);
    if (item == nullptr) continue;
    if (item->code == SQL_LITC) {
      const int e = excess(item, w);
      if (e > 0) {
        cutlit(item, w);
        changed = 1;
      } else if (e < 0) {
        sqtfreesub(ctx, item);
        sqtsetchild(ctx, set, i, nullptr);
        changed = removed = 1;
      }
    } else if (item->code >= SQL_RANB && item->code <= SQL_RANN) {
      sql_node_t *lo = sqtchild(item, 0), *hi = sqtchild(item, 1);
      const bool loinc = item->code == SQL_RANB || item->code == SQL_RANL;
      const bool hiinc = item->code == SQL_RANB || item->code == SQL_RANH;
      bool newlo = loinc, newhi = hiinc;
      if (lo != nullptr && lo->code == SQL_LITC) {
        const int e = excess(lo, w);
        if (e > 0) cutlit(lo, w);
        else if (e < 0) newlo = false;
        changed |= e != 0;
      }
      if (hi != nullptr && hi->code == SQL_LITC) {
        const int e = excess(hi, w);
        if (e > 0) cutlit(hi, w);
        else if (e < 0) newhi = true;
        changed |= e != 0;
      }
      item->code = newlo ? (newhi ? SQL_RANB : SQL_RANL) : (newhi ? SQL_RANH : SQL_RANN);
    }
  }
  if (removed) sqtpack(ctx, set);
  if (set->nkids == 0) sqlmakeconst(ctx, node, node->code == SQL_IN ? 0 : 1);
  return changed;
}

// BETWEEN and NOT BETWEEN with two literal bounds.
int between(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *lo = sqtchild(node, 1), *hi = sqtchild(node, 2);
  if (lo == nullptr || hi == nullptr) return 0;
  const bool num = lo->code == SQL_LITN && hi->code == SQL_LITN && lo->litn.kind == hi->litn.kind;
  const bool chr = lo->code == SQL_LITC && hi->code == SQL_LITC;
  if (!num && !chr) return 0;
  const bool between = node->code == SQL_BETW;
  const int c = sqllitcmp(hi, lo, 2, 0);
  if (c == 4) {
    sqtfreesub(ctx, hi);
    sqtsetchild(ctx, node, 2, nullptr);
    node->nkids = 2;
    node->code = between ? SQL_CEQ : SQL_CNE;
    return 1;
  }
  sql_node_t *range = sqtnew(ctx, SQL_RANB);
  sqtsetchild(ctx, range, 0, c == 2 ? hi : lo);
  sqtsetchild(ctx, range, 1, c == 2 ? lo : hi);
  sql_node_t *set = sqtnew(ctx, SQL_SET);
  sqtsetchild(ctx, set, 0, range);
  sqtsetchild(ctx, node, 2, nullptr);
  node->nkids = 2;
  sqtsetchild(ctx, node, 1, set);
  node->code = between ? SQL_IN : SQL_NIN;
  return 1;
}

// The flattening pass. A node is flattened before its children, which gives the tree the post-order pass
// gives (a nested operand of the same code is dissolved within its parent's visit, its own operands appended
// in the same order), but a chain of n nested ORs costs n steps instead of n * n.
int flattenpass(sql_stmtctx_t *ctx, sql_node_t *node) {
  if (node == nullptr) return 0;
  int changed = sqlflatten(node, ctx);
  if (node->code > SQT_LEAFMAX) {
    std::vector<sql_node_t *> kids;
    sqlkids(node, kids);
    for (sql_node_t *k : kids) changed |= flattenpass(ctx, k);
  }
  return changed;
}

// The normalisation of one tree: the canonical pass, then the rewrites until a pass changes nothing.
void normalise(sql_stmtctx_t *ctx, sql_node_t *root) {
  (void)sqtpostapply(root, sqlcanon, ctx);
  for (;;) {
    int changed = sqtpostapply(root, sqlnotpush, ctx);
    changed |= flattenpass(ctx, root);
    changed |= sqtpostapply(root, sqlsimplify, ctx);
    if (!changed) break;
  }
}

}  // namespace

void sqlkids(const sql_node_t *node, std::vector<sql_node_t *> &out) {
  out.clear();
  const sql_node_t *b = node;
  for (int32_t i = 0; i < node->nkids && b != nullptr; ++i) {
    if (i > 0 && i % SQT_SLOTS == 0) b = b->more;
    if (b == nullptr) break;
    out.push_back(b->kids[i % SQT_SLOTS]);
  }
}

void sqlputkids(sql_stmtctx_t *ctx, sql_node_t *node, const std::vector<sql_node_t *> &items) {
  void *extra = sqtgetx(node);
  sqtsetx(node, nullptr);
  const size_t m = items.size();
  sql_node_t *b = node;
  for (size_t i = 0; i < m; ++i) {
    if (i > 0 && i % SQT_SLOTS == 0) {
      if (b->more == nullptr) b->more = sqtnew(ctx, SQL_NULL);
      b = b->more;
    }
    b->kids[i % SQT_SLOTS] = items[i];
  }
  // The rest of the last block is cleared and the blocks after it go back.
  const size_t used = m == 0 ? 0 : (m - 1) % SQT_SLOTS + 1;
  for (size_t s = used; s < static_cast<size_t>(SQT_SLOTS); ++s) b->kids[s] = nullptr;
  sql_node_t *rest = b->more;
  b->more = nullptr;
  while (rest != nullptr) {
    sql_node_t *next = rest->more;
    sqtfree(ctx, &rest);
    rest = next;
  }
  node->nkids = static_cast<int32_t>(m);
  if (extra != nullptr) sqtsetx(node, extra);
}

void sqtfreesub(sql_stmtctx_t *ctx, sql_node_t *node) {
  if (node != nullptr) sqtfreetree(ctx, &node);
}

void sqlreplnode(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *repl) {
  sqtcopy1(repl, node);
  sqtfree(ctx, &repl);
}

void sqlmakeconst(sql_stmtctx_t *ctx, sql_node_t *node, double value) {
  if (!sqtisleaf(node)) {
    // The old content moves to a scratch node, so that its subtree goes back while the node stays.
    sql_node_t *old = sqtnew(ctx, SQL_NULL);
    sqtcopy1(node, old);
    sqtfreesub(ctx, old);
  }
  clearleaf(node);
  node->code = SQL_LITN;
  node->vtype = -8;
  node->litn.value = value;
  node->litn.kind = 0;
}

int sqllitcmp(const sql_node_t *a, const sql_node_t *b, int mode, int kindcheck) {
  if (a == nullptr || b == nullptr) return 0;
  int r;
  if (a->code == SQL_LITN && b->code == SQL_LITN) {
    if (kindcheck && a->litn.kind != b->litn.kind) return 0;
    if (mode == 0) return 1;
    const double x = a->litn.value, y = b->litn.value;
    const bool mx = hsismiss(x), my = hsismiss(y);
    if (mx && my) {
      const int tx = hsmisstyp(x), ty = hsmisstyp(y);
      r = tx < ty ? -1 : tx > ty ? 1 : 0;
    } else if (mx) {
      r = -1;
    } else if (my) {
      return 8;
    } else {
      r = x < y ? -1 : x > y ? 1 : 0;
    }
  } else if (a->code == SQL_LITC && b->code == SQL_LITC) {
    if (mode == 0) return 1;
    r = zbcmp(a->litc.text, a->litc.length, b->litc.text, b->litc.length);
  } else {
    return 0;
  }
  if (r < 0) return 2;
  if (r == 0) return 4;
  return mode == 2 ? 8 : 0;
}

int sqtpostapply(sql_node_t *node, sql_rule_t rule, sql_stmtctx_t *ctx) {
  if (node == nullptr) return 0;
  int changed = 0;
  if (node->code > SQT_LEAFMAX) {
    // The children by block: a rule changes only its own node's subtree, never its parent's slots.
    const sql_node_t *b = node;
    for (int32_t i = 0; i < node->nkids && b != nullptr; ++i) {
      if (i > 0 && i % SQT_SLOTS == 0) b = b->more;
      if (b == nullptr) break;
      changed |= sqtpostapply(b->kids[i % SQT_SLOTS], rule, ctx);
    }
  }
  return changed | rule(node, ctx);
}

int sqlcanon(sql_node_t *node, sql_stmtctx_t *ctx) {
  const int32_t code = node->code;
  if (code >= SQL_CEQ && code <= SQL_CGE) {
    sql_node_t *c0 = sqtchild(node, 0), *c1 = sqtchild(node, 1);
    if (c0 != nullptr && c1 != nullptr && (isliteral(c0) || c0->code > SQT_LEAFMAX) &&
        (c1->code == SQL_NAME || c1->code == SQL_ANAM || c1->code == SQL_SYM)) {
      sqtsetchild(ctx, node, 0, c1);
      sqtsetchild(ctx, node, 1, c0);
      node->code = mirrored(code);
    }
  } else if (code == SQL_INOT) {
    // No negation for the predicates without an entry: the NOT stays where it is.
    sql_node_t *p = sqtchild(node, 1);
    if (p != nullptr && !sqtisleaf(p) && negated(p->code) != 0) {
      node->code = negated(p->code);
      sqtsetchild(ctx, node, 1, sqtchild(p, 0));
      sqtfree(ctx, &p);
    }
  } else if (code == SQL_ANEG) {
    sql_node_t *op = sqtchild(node, 0);
    if (op != nullptr && op->code == SQL_LITN) {
      // A missing value stays missing.
      if (!hsismiss(op->litn.value)) op->litn.value = 0 - op->litn.value;
      sqlreplnode(ctx, node, op);
    } else if (op != nullptr && op->code == SQL_ANEG && sqtchild(op, 0) != nullptr) {
      sql_node_t *inner = sqtchild(op, 0);
      sqlreplnode(ctx, node, inner);
      sqtfree(ctx, &op);
    }
  } else if (code == SQL_APOS) {
    if (sqtchild(node, 0) != nullptr) becomechild0(ctx, node);
  } else if (code == SQL_DREF) {
    const int16_t kind = node->dref.kind, len = node->dref.length;
    const void *addr = node->dref.addr;
    if (kind == 1) {
      double v = 0;
      if (hsnumexp(addr, len, &v) != 0) return 0;
      clearleaf(node);
      node->code = SQL_LITN;
      node->vtype = static_cast<int16_t>(-len);
      node->litn.value = v;
    } else if (kind == 2) {
      clearleaf(node);
      node->code = SQL_LITC;
      node->vtype = len;
      node->litc.length = len;
      if (len >= 0 && len <= SQT_LITCBUF) {
        std::memcpy(node->litc.buf, addr, static_cast<size_t>(len));
        node->litc.text = node->litc.buf;
      } else {
        node->litc.text = static_cast<char *>(const_cast<void *>(addr));
      }
    }
  }
  return 0;
}

int sqlnotpush(sql_node_t *node, sql_stmtctx_t *ctx) {
  if (node->code != SQL_LNOT) return 0;
  sql_node_t *op = sqtchild(node, 0);
  if (op == nullptr) return 0;
  if (op->code == SQL_LOR || op->code == SQL_LAND) {
    // De Morgan: the operand node is left detached in the tree pool.
    node->code = op->code == SQL_LOR ? SQL_LAND : SQL_LOR;
    const int32_t n = op->nkids;
    for (int32_t i = 0; i < n; ++i) {
      sql_node_t *neg = sqtnew(ctx, SQL_LNOT);
      sqtsetchild(ctx, neg, 0, sqtchild(op, i));
      sqtsetchild(ctx, node, i, neg);
    }
    return 1;
  }
  if (op->code == SQL_LNOT) {
    sql_node_t *inner = sqtchild(op, 0);
    if (inner == nullptr || inner->code != SQL_LNOT) return 0;  // NOT NOT x makes a truth value of x
    sqtsetchild(ctx, node, 0, sqtchild(inner, 0));
    sqtfree(ctx, &op);
    sqtfree(ctx, &inner);
    return 1;
  }
  const int16_t neg = negated(op->code);
  if (neg == 0) return 0;
  // NOT (x op ALL q) is x not-op ANY q, and NOT (x op ANY q) is x not-op ALL q: the quantifier of a
  // sub-query operand turns with the comparison (before or after the sub-query pass wrapped it).
  for (int32_t i = 0; i < op->nkids; ++i) {
    sql_node_t *k = sqtchild(op, i);
    if (k != nullptr && k->code == SQL_SUBC) k = sqtchild(k, 0);
    if (k != nullptr && (k->code == SQL_SALL || k->code == SQL_SANY))
      k->code = k->code == SQL_SALL ? SQL_SANY : SQL_SALL;
  }
  sqlreplnode(ctx, node, op);
  node->code = neg;
  return 1;
}

int sqlflatten(sql_node_t *node, sql_stmtctx_t *ctx) {
  if (node->code != SQL_LOR && node->code != SQL_LAND) return 0;
  std::vector<sql_node_t *> kids, sub;
  sqlkids(node, kids);
  int changed = 0;
  for (size_t i = 0; i < kids.size();) {
    sql_node_t *ch = kids[i];
    if (ch == nullptr || ch->code != node->code) {
      ++i;
      continue;
    }
    sqlkids(ch, sub);
    kids[i] = sub.empty() ? nullptr : sub[0];
    for (size_t k = 1; k < sub.size(); ++k) kids.push_back(sub[k]);
    // The dissolved node goes back with its overflow blocks, its children now the node's.
    sqlputkids(ctx, ch, {});
    sqtfree(ctx, &ch);
    changed = 1;  // slot i is visited again: the moved child may be dissolved in turn
  }
  if (changed) sqlputkids(ctx, node, kids);
  return changed;
}

int sqlsimplify(sql_node_t *node, sql_stmtctx_t *ctx) {
  const int32_t code = node->code;
  if (code == SQL_LOR) return sqlorsimp(node, ctx);
  if (code == SQL_LAND) return sqlandsimp(node, ctx);
  if (code == SQL_SET) return sqlsetsort(node, ctx);
  if (code >= SQL_CEQ && code <= SQL_CGE) return longliteral(ctx, node);
  if (code == SQL_IN || code == SQL_NIN) return inlist(ctx, node);
  if (code == SQL_BETW || code == SQL_NBTW) return between(ctx, node);
  return 0;
}

void sqltran(sql_stmtctx_t *ctx, sql_node_t *root, int trace, int keeplast) {
  (void)trace;
  if (root == nullptr) return;
  if (!keeplast) {
    normalise(ctx, root);
    return;
  }
  if (root->code != SQL_LAND) return;
  if (root->nkids == 2) {
    if (sql_node_t *first = sqtchild(root, 0)) normalise(ctx, first);
    return;
  }
  const int32_t n = root->nkids;
  sql_node_t *last = sqtchild(root, n - 1);
  sqtsetchild(ctx, root, n - 1, nullptr);
  sqtpack(ctx, root);
  normalise(ctx, root);
  if (last == nullptr) return;
  if (root->code == SQL_LAND) {
    sqtsetchild(ctx, root, -1, last);
    return;
  }
  sql_node_t *copy = sqtnew(ctx, SQL_NULL);
  sqtcopy1(root, copy);
  std::memset(static_cast<void *>(root), 0, sizeof *root);
  root->code = SQL_LAND;
  sqtsetchild(ctx, root, 0, copy);
  sqtsetchild(ctx, root, 1, last);
}
