// Partition-by-value ranges: partition columns, member bounds and their order, from WHERE trees.
#include "dacpbv.h"

#include <cmath>
#include <cstring>
#include <new>

#include "daliom.h"
#include "dariom.h"
#include "dacdf.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsnlsops.h"
#include "whnode.h"
#include "whprepfn.h"
#include "whtotext.h"

namespace {

// The test relies on the order of the node kinds. WH_CNE is taken out because "all but one value"
// cannot be held as a single range with a low and a high bound.
bool is_cmp(int k) { return k >= WH_CEQ && k <= WH_CGE && k != WH_CNE; }
bool is_lit(const wh_node_t *n) { return n != nullptr && (n->kind == WH_LITN || n->kind == WH_LITC); }
// A literal, or a sign applied to exactly one literal.
bool is_bound(const wh_node_t *n) {
  if (is_lit(n)) return true;
  return n != nullptr && (n->kind == WH_ANEG || n->kind == WH_APOS) && whkidcount(n) == 1 && is_lit(whgetkid(n, 0));
}
// A comparison with exactly one literal child: the second bound of a chained condition.
bool is_chain(const wh_node_t *n) {
  // For 1 < x < 5, take_shape expects three children: the literal 1, the column x, and a further
  // comparison node that holds the 5. Signed literals count as literals here too.
  if (n == nullptr || n->kind < WH_CLT || n->kind > WH_CGE) return false;
  int lits = 0;
  for (int32_t i = 0; i < whkidcount(n); ++i) lits += is_bound(whgetkid(n, i)) ? 1 : 0;
  return lits == 1;
}

// Finds a column by name without regard to letter case. The lengths must agree, so a name that is
// only the start of a column name does not match; null means there is no such column.
const da_namestr_t *find_column(da_fid_t *t, const char *name, int len) {
  if (t == nullptr || t->vars == nullptr) return nullptr;
  for (int32_t i = 0; i < t->ncols; ++i) {
    const da_namestr_t &v = t->vars[i];
    if (v.namelen != len || v.name == nullptr) continue;
    bool same = true;
    for (int k = 0; k < len && same; ++k)
      same = std::tolower(static_cast<unsigned char>(v.name[k])) == std::tolower(static_cast<unsigned char>(name[k]));
    if (same) return &v;
  }
  return nullptr;
}

// The test looks at the bits because such a value is a NaN, for which ordinary comparisons do not
// hold.
bool missing(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xffff;
}

// The condition's shape: its column node, its bound node and the chained comparison (or null).
struct shape_t {
  const wh_node_t *col = nullptr;
  const wh_node_t *lit = nullptr;
  const wh_node_t *chain = nullptr;
  // True when the literal stands before the column, as in 5 < x; the operator must then be
  // reversed to read from the column's side.
  bool litfirst = false;
};

// Sorts the children of one comparison into column, bound and chain, and refuses a second one of a
// kind. The shape must be freshly initialised, and it only points into the tree, so the tree has
// to outlive it.
hs_rc_t take_shape(const wh_node_t *cond, shape_t *s) {
  if (cond == nullptr || !is_cmp(cond->kind)) return DA_RC_PVCLAUSE;
  for (int32_t i = 0; i < whkidcount(cond); ++i) {
    const wh_node_t *k = whgetkid(cond, i);
    if (k == nullptr) return DA_RC_PVCLAUSE;
    // A partition column is either a plain name or a function call; check_func deals with the
    // call.
    if (k->kind == WH_NAME || k->kind == WH_FLST) {
      if (s->col != nullptr) return DA_RC_PVCLAUSE;
      s->col = k;
    } else if (is_bound(k)) {
      if (s->lit != nullptr) return DA_RC_PVCLAUSE;
      s->lit = k;
      if (s->col == nullptr) s->litfirst = true;
    } else if (is_chain(k)) {
      // A chained comparison needs a first bound before it, and equality already fixes both sides,
      // so neither case leaves room for a second bound.
      if (s->chain != nullptr || s->lit == nullptr || cond->kind == WH_CEQ) return DA_RC_PVCLAUSE;
      s->chain = k;
    } else {
      return DA_RC_PVCLAUSE;
    }
  }
  if (s->col == nullptr || s->lit == nullptr) return DA_RC_PVCLAUSE;
  return 0;
}

// The reverse comparison (for "literal op column").
int flip(int k) {
  // 5 < x says the same as x > 5. Equality reads the same from both sides and falls through to the
  // default.
  switch (k) {
    case WH_CLT: return WH_CGT;
    case WH_CLE: return WH_CGE;
    case WH_CGT: return WH_CLT;
    case WH_CGE: return WH_CLE;
    default: return k;
  }
}

// Stores the literal of a bound node into the value buffer of the column.
hs_rc_t store(const da_pvcol_t &col, const wh_node_t *b, void *dst, const qv_nlssm_t *coll) {
  // A minus sign is applied to the number below, while a plus sign is just skipped.
  const bool neg = b->kind == WH_ANEG;
  const wh_node_t *lit = (b->kind == WH_ANEG || b->kind == WH_APOS) ? whgetkid(b, 0) : b;
  if (dst == nullptr) return DA_RC_PVARG;
  if (col.type == 1) {
    if (lit->kind != WH_LITN) return DA_RC_PVTYPE;
    double d = lit->u.litn.value;
    if (neg) d = -d;
    std::memcpy(dst, &d, 8);
    return 0;
  }
  // A text literal for a numeric column, a number for a character column and a minus sign before a
  // text are all type errors.
  if (lit->kind != WH_LITC || neg) return DA_RC_PVTYPE;
  // The literal's text is either behind the pointer or, when that is null, in the node's own
  // buffer.
  const char *text = lit->u.litc.text != nullptr ? lit->u.litc.text : lit->u.litc.buf;
  // Padded with the encoding's blank.
  if (coll != nullptr) hsnlssmblank(coll, dst, static_cast<size_t>(col.width));
  else std::memset(dst, ' ', static_cast<size_t>(col.width));
  // The text is laid over the blanks, so the padding has to come first. In a column of width 3,
  // "A" is stored with two blanks and "ABCDE" is cut to "ABC".
  std::memcpy(dst, text, static_cast<size_t>(std::min(lit->u.litc.len, col.width)));
  return 0;
}

// Enters one comparison, already read from the column's side, into a range: greater fills the low
// side, less the high side, and equality both.
hs_rc_t set_one(const da_pvcol_t &col, da_pvrange_t *r, int kind, const wh_node_t *b, const qv_nlssm_t *coll) {
  const bool lowside = kind == WH_CEQ || kind == WH_CGT || kind == WH_CGE;
  const bool highside = kind == WH_CEQ || kind == WH_CLT || kind == WH_CLE;
  // A side can be set only once. x > 1 and x > 3 is refused rather than reduced to the tighter
  // bound.
  if ((lowside && !(r->lowflags & DA_PV_NONE)) || (highside && !(r->highflags & DA_PV_NONE))) return DA_RC_PVCLAUSE;
  hs_rc_t rc;
  if (lowside && (rc = store(col, b, r->low, coll)) != 0) return rc;
  if (highside && (rc = store(col, b, r->high, coll)) != 0) return rc;
  switch (kind) {
    case WH_CEQ: r->lowflags = 0x18, r->highflags = 0xc; break;
    case WH_CLT: r->highflags = DA_PV_LT; break;
    case WH_CLE: r->highflags = DA_PV_LE; break;
    case WH_CGT: r->lowflags = DA_PV_GT; break;
    case WH_CGE: r->lowflags = DA_PV_GE; break;
    default: return DA_RC_PVCLAUSE;
  }
  return 0;
}

// While DA_PV_NONE is set the side is open and its value buffer holds nothing meaningful, so
// callers test this before comparing.
bool bounded_low(const da_pvrange_t &r) { return !(r.lowflags & DA_PV_NONE); }
bool bounded_high(const da_pvrange_t &r) { return !(r.highflags & DA_PV_NONE); }
bool low_excl(const da_pvrange_t &r) { return (r.lowflags & DA_PV_GT) != 0; }
bool high_excl(const da_pvrange_t &r) { return (r.highflags & DA_PV_LT) != 0; }

// a's high bound lies below b's low bound (or equals it with either side exclusive).
bool before(const da_pvcol_t &col, const da_pvrange_t &a, const da_pvrange_t &b, const qv_nlssm_t *coll) {
  // An open side reaches without limit, so the range cannot end before the other one starts.
  if (!bounded_high(a) || !bounded_low(b)) return false;
  const int c = dacpvcmp(col, a.high, b.low, coll);
  // x < 5 lies before x >= 5, since the shared bound 5 belongs only to the second. x <= 5 does
  // not, because both ranges hold 5.
  return c < 0 || (c == 0 && (high_excl(a) || low_excl(b)));
}

// The flags are compared first; once they agree, one test of a side answers for both ranges, and
// values are compared only on sides that have a bound.
bool same_range(const da_pvcol_t &col, const da_pvrange_t &a, const da_pvrange_t &b, const qv_nlssm_t *coll) {
  if (a.lowflags != b.lowflags || a.highflags != b.highflags) return false;
  if (bounded_low(a) && dacpvcmp(col, a.low, b.low, coll) != 0) return false;
  if (bounded_high(a) && dacpvcmp(col, a.high, b.high, coll) != 0) return false;
  return true;
}

// A WHERE function of the column: exactly the function name and the column. The call is prepared here (the
// name node becomes a prepared function node and the argument carries the column's type and length), so the
// tree given in is changed; its result class gives the partition value's type.
hs_rc_t check_func(da_fid_t *table, wh_node_t *call, da_pvcol_t *out) {
  // The first child is the function name and the second its argument, so a function with further
  // arguments is refused.
  wh_node_t *fn = whkidcount(call) == 2 ? whgetkid(call, 0) : nullptr;
  wh_node_t *arg = whkidcount(call) == 2 ? whgetkid(call, 1) : nullptr;
  if (fn == nullptr || arg == nullptr || arg->kind != WH_NAME) return DA_RC_PVFUNC;
  const da_namestr_t *v = find_column(table, arg->u.name.name, arg->u.name.namelen);
  if (v == nullptr) return DA_RC_PVCOLUMN;
  if (fn->kind != WH_FNAM && fn->kind != WH_FUNC) return DA_RC_PVCLAUSE;
  // Only the first pass over a tree converts the name node. dacpvcols and dacpvbounds both reach
  // this code, and a later pass finds WH_FUNC already in place.
  if (fn->kind == WH_FNAM) {
    // The name node's text is kept as the function node's name.
    char name[WH_NAMELEN];
    // Name and length are saved first, because the memset below wipes the part of the node that
    // holds them.
    const int16_t len = fn->u.name.namelen;
    std::memcpy(name, fn->u.name.name, sizeof name);
    std::memset(&fn->u, 0, sizeof fn->u);
    fn->kind = WH_FUNC;
    std::memcpy(fn->u.func.name, name, sizeof name);
    fn->u.func.namelen = len;
  }
  // The sign carries the type: a character column of length 12 gives 12, a numeric one of length 8
  // gives -8. This must be set before the call is prepared.
  arg->vtype = static_cast<int16_t>(v->type == DA_VT_CHAR ? v->nlng : -v->nlng);
  hs_rc_t rc = whprepfn(call, whtablefns(table), table);
  if (rc != 0) return rc;
  // The partition value takes its type from the function's result, not from the column: a
  // character result has the length of the prepared call, a numeric one is 8 bytes.
  if (fn->u.func.resclass == 2) {
    out->type = 2;
    out->width = call->vtype;
  } else if (fn->u.func.resclass == 1) {
    out->type = 1;
    out->width = 8;
  } else {
    return DA_RC_PVFUNC;
  }
  if (out->type == 2 && (out->width < 1 || out->width > 255)) return DA_RC_PVFUNC;
  // colnum names the argument column. The function code beside it is what tells this entry from
  // the plain column or from another function of it.
  out->colnum = v->nvar0;
  out->flags = 0x1;
  out->fncode = static_cast<int32_t>(fn->u.func.code);
  return 0;
}

}  // namespace

// Compares two stored partition values and returns -1, 0 or 1. Both buffers must hold the full
// column width, 8 bytes for a number.
int dacpvcmp(const da_pvcol_t &col, const void *a, const void *b, const qv_nlssm_t *coll) {
  if (col.type == 1) {
    double x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    const bool mx = missing(x), my = missing(y);
    // Missing values are equal to one another and below every number. They are handled before the
    // comparison of doubles, in which a NaN would come out equal to everything.
    if (mx || my) return mx == my ? 0 : (mx ? -1 : 1);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const int c = coll != nullptr ? hsnlssmcmp(coll, a, col.width, b, col.width, 0)
                                : std::memcmp(a, b, static_cast<size_t>(col.width));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Finds the collating object for the table's encoding. Success with both outputs null means that
// text is ordered by bytes; otherwise the caller has to release *enc when the comparisons are
// done.
hs_rc_t dacpvcoll(da_fid_t *table, hs_nlsenc_t **enc, const qv_nlssm_t **coll) {
  *enc = nullptr;
  *coll = nullptr;
  if (table == nullptr) return DA_RC_PVARG;
  if (hsnlssess() == nullptr) return 0;  // no language services: bytes
  int32_t num;
  const char *name;
  // The encoding comes from the table's own control block if it has one, else from that of the
  // cluster.
  if (table->fcb != nullptr) {
    num = table->fcb->encnum;
    name = table->fcb->encname;
  } else if (table->cfcb != nullptr) {
    num = static_cast<int32_t>(table->cfcb->encnum);
    name = table->cfcb->encname;
  } else {
    return DA_RC_PVARG;
  }
  hs_nlsenc_t *h = nullptr;
  hs_rc_t rc = hsnlsgetenc(num, name, -1, nullptr, &h);
  if (rc != 0) return rc;
  if (h->getsm == nullptr) {
    // An encoding without a string-manipulation object orders its text by bytes.
    h->release(h);
    return 0;
  }
  qv_nlssm_t *sm = nullptr;
  // The handle is given back on this path too, as the outputs are still null and the caller could
  // not release it.
  if ((rc = h->getsm(h, &sm)) != 0 || sm == nullptr) {
    h->release(h);
    return rc != 0 ? rc : HSTRACE(DA_RC_PVARG);
  }
  *enc = h;
  *coll = sm;
  return 0;
}

// Checks one condition and describes the column it restricts, without storing the bound. A
// condition of the wrong shape leaves *out untouched.
hs_rc_t dacpvcheck(da_fid_t *table, const wh_node_t *cond, da_pvcol_t *out) {
  shape_t s;
  hs_rc_t rc = take_shape(cond, &s);
  if (rc != 0) return rc;
  *out = da_pvcol_t{};
  // The cast is needed because preparing the function rewrites nodes below the call, although the
  // tree is passed as const.
  if (s.col->kind == WH_FLST) return check_func(table, const_cast<wh_node_t *>(s.col), out);
  const da_namestr_t *v = find_column(table, s.col->u.name.name, s.col->u.name.namelen);
  if (v == nullptr) return DA_RC_PVCOLUMN;
  out->colnum = v->nvar0;
  out->type = v->type == DA_VT_CHAR ? 2 : 1;
  out->width = out->type == 2 ? v->nlng : 8;
  return 0;
}

// Collects the distinct partition columns of one member's WHERE tree in order of first appearance:
// x >= 1 and x < 5 and y = 2 gives two entries. The caller releases the array with delete[].
hs_rc_t dacpvcols(da_fid_t *table, const wh_node_t *tree, int32_t *count, da_pvcol_t **out) {
  if (count == nullptr || out == nullptr || table == nullptr || tree == nullptr) return DA_RC_PVARG;
  *count = 0;
  *out = nullptr;
  // A member has one range per column, which alternatives joined by OR cannot be entered into.
  if (tree->kind == WH_LOR) return DA_RC_PVCLAUSE;
  const int32_t n = tree->kind == WH_LAND ? whkidcount(tree) : 1;
  // One entry per condition is the upper limit, as a condition adds at most one column.
  auto *cols = new (std::nothrow) da_pvcol_t[static_cast<size_t>(std::max(n, 1))];
  if (cols == nullptr) return DA_RC_PVNOMEM;
  int32_t have = 0;
  for (int32_t i = 0; i < n; ++i) {
    const wh_node_t *cond = tree->kind == WH_LAND ? whgetkid(tree, i) : tree;
    da_pvcol_t d;
    hs_rc_t rc = dacpvcheck(table, cond, &d);
    if (rc != 0) {
      delete[] cols;
      return rc;
    }
    bool listed = false;
    for (int32_t k = 0; k < have && !listed; ++k) {
      if (cols[k].colnum != d.colnum) continue;
      // A column may be used plainly or through one function, but not in both ways or through two
      // functions.
      if (cols[k].fncode != d.fncode) {
        delete[] cols;
        return DA_RC_PVCLAUSE;
      }
      listed = true;
    }
    if (!listed) cols[have++] = d;
  }
  *count = have;
  *out = cols;
  return 0;
}

// Enters the bounds of one condition into the range of its column. ranges and cols run in
// parallel, so the position found in cols also selects the range.
hs_rc_t dacpvbounds(da_fid_t *table, const wh_node_t *cond, da_pvrange_t *ranges, int32_t n, const da_pvcol_t *cols,
                    const qv_nlssm_t *coll) {
  da_pvcol_t d;
  hs_rc_t rc = dacpvcheck(table, cond, &d);
  if (rc != 0) return rc;
  int32_t i = 0;
  while (i < n && cols[i].colnum != d.colnum) ++i;
  if (i == n) return DA_RC_PVCOLUMN;
  if (cols[i].fncode != d.fncode) return DA_RC_PVFUNC;
  shape_t s;
  // The status needs no test, as dacpvcheck has just accepted the same shape.
  take_shape(cond, &s);
  const int kind = s.litfirst ? flip(cond->kind) : cond->kind;
  if ((rc = set_one(cols[i], &ranges[i], kind, s.lit, coll)) != 0) return rc;
  if (s.chain != nullptr) {
    // lit op column op lit: the chained comparison's literal bounds the other side.
    const wh_node_t *lit2 = nullptr;
    for (int32_t k = 0; k < whkidcount(s.chain); ++k)
      if (is_bound(whgetkid(s.chain, k))) lit2 = whgetkid(s.chain, k);
    // The chained operator is used as it stands. For 1 < x <= 5 the first comparison is reversed
    // to x > 1 and sets the low side, then <= 5 sets the high side. 1 < x > 5 would set the low
    // side twice and is refused.
    if ((rc = set_one(cols[i], &ranges[i], s.chain->kind, lit2, coll)) != 0) return rc;
  }
  return 0;
}

// Builds the ranges of one member and inserts it into the context's list, which is kept in value
// order. Ranges that overlap those of a listed member are refused. dacpvfinish later evaluates the
// list and releases it.
hs_rc_t dacpvrange(da_pvctx_t *ctx, const wh_node_t *tree, int32_t member, char **text) {
  if (ctx == nullptr || tree == nullptr || ctx->cols == nullptr || ctx->ranges == nullptr || ctx->ncols < 1)
    return DA_RC_PVARG;
  if (text != nullptr) *text = nullptr;
  // The collating object is fetched when the first character column needs it and then kept in the
  // context for further members.
  if (ctx->coll == nullptr && ctx->enc == nullptr) {
    bool character = false;
    for (int32_t i = 0; i < ctx->ncols; ++i) character |= ctx->cols[i].type == 2;
    if (character) {
      hs_rc_t rc = dacpvcoll(ctx->table, &ctx->enc, &ctx->coll);
      if (rc != 0) return rc;
    }
  }
  const qv_nlssm_t *coll = ctx->coll;
  const int32_t n = ctx->ncols;
  // The ranges form a table with one row per member: with three columns, member 2 starts at entry
  // 6. The array must have room for that row.
  da_pvrange_t *mine = ctx->ranges + static_cast<size_t>(member) * static_cast<size_t>(n);
  // All sides start open, which set_one requires before it accepts a bound.
  for (int32_t i = 0; i < n; ++i) {
    mine[i].member = member;
    mine[i].lowflags = DA_PV_NONE;
    mine[i].highflags = DA_PV_NONE;
  }
  if (tree->kind == WH_LOR) return DA_RC_PVCLAUSE;
  const int32_t k = tree->kind == WH_LAND ? whkidcount(tree) : 1;
  for (int32_t i = 0; i < k; ++i) {
    hs_rc_t rc = dacpvbounds(ctx->table, tree->kind == WH_LAND ? whgetkid(tree, i) : tree, mine, n, ctx->cols, coll);
    if (rc != 0) return rc;
  }
  // Each column's range must hold a value.
  for (int32_t i = 0; i < n; ++i) {
    // A range with an open side is taken to hold a value; only two bounds can contradict each
    // other. x >= 5 and x <= 5 holds just 5, whereas x > 5 and x <= 5 holds nothing.
    if (!bounded_low(mine[i]) || !bounded_high(mine[i])) continue;
    const int c = dacpvcmp(ctx->cols[i], mine[i].low, mine[i].high, coll);
    if (c > 0 || (c == 0 && (low_excl(mine[i]) || high_excl(mine[i])))) return DA_RC_PVRANGE;
  }
  auto *node = new (std::nothrow) da_pvnode_t;
  if (node == nullptr) return DA_RC_PVNOMEM;
  node->member = member;
  // The node only points into the context's range table, so that table must stay in place while
  // the list is in use.
  node->ranges = mine;
  // Walking with the address of the link lets the insertion below work the same way at the head,
  // in the middle and at the end.
  da_pvnode_t **at = &ctx->list;
  for (; *at != nullptr; at = &(*at)->next) {
    const da_pvnode_t *e = *at;
    bool goes_before = false, after = false;
    // Columns are compared from left to right, and the first one that separates the two members
    // decides their order.
    for (int32_t i = 0; i < n; ++i) {
      if (before(ctx->cols[i], mine[i], e->ranges[i], coll)) {
        goes_before = true;
        break;
      }
      if (before(ctx->cols[i], e->ranges[i], mine[i], coll)) {
        after = true;
        break;
      }
      // The ranges meet on this column: an overlap on the last one; identical ranges on an earlier one.
      if (i == n - 1 || !same_range(ctx->cols[i], mine[i], e->ranges[i], coll)) {
        delete node;
        return DA_RC_PVRANGE;
      }
      node->shares = true;
    }
    if (goes_before) break;
    (void)after;
  }
  node->next = *at;
  *at = node;
  if (text != nullptr) {
    const wh_node_t *root = tree;
    hs_rc_t rc = whtotext(&root, text);
    if (rc != 0) return rc;
  }
  return 0;
}

// Marks the first column with what the finished list shows, then releases the nodes and the
// encoding. The columns and ranges stay with the context.
void dacpvfinish(da_pvctx_t *ctx) {
  if (ctx == nullptr) return;
  bool asc = true, desc = true, contig = true;
  const da_pvnode_t *prev = nullptr, *last = nullptr;
  int open = 0;
  if (ctx->cols != nullptr && ctx->ncols > 0) {
    const da_pvcol_t &col = ctx->cols[0];
    for (const da_pvnode_t *p = ctx->list; p != nullptr; p = p->next) {
      if (last != nullptr) {
        // The list is in value order, so member numbers that rise or fall by exactly one along it
        // show that the members were given in ascending or descending order.
        asc &= p->member == last->member + 1;
        desc &= p->member == last->member - 1;
      }
      last = p;
      // A member marked as sharing repeats the first-column range of another one; counting it
      // again would look like a break between neighbours.
      if (!p->shares) {
        const da_pvrange_t &r = p->ranges[0];
        if (!bounded_low(r) || !bounded_high(r)) ++open;
        // One range with an open side is accepted; a second one clears contig whatever its
        // neighbours are.
        if (open > 1) contig = false;
        if (prev != nullptr) {
          const da_pvrange_t &q = prev->ranges[0];
          // Neighbours join when the low bound equals the previous high bound and at least one
          // side includes it. 1 <= x < 5 followed by 5 <= x < 9 joins; with 5 < x < 9 the value 5
          // would be left out.
          if (!bounded_low(r) || !bounded_high(q) || dacpvcmp(col, r.low, q.high, ctx->coll) != 0 ||
              (low_excl(r) && high_excl(q)))
            contig = false;
        }
        prev = p;
      }
    }
    // The three result bits are cleared first so that a repeated call leaves no old result; other
    // flags are kept.
    int32_t f = ctx->cols[0].flags & ~(DA_PV_CONTIG | DA_PV_ASC | DA_PV_DESC);
    // With fewer than two members both directions hold, and ascending wins.
    if (asc) f |= DA_PV_ASC;
    else if (desc) f |= DA_PV_DESC;
    if (contig) f |= DA_PV_CONTIG;
    ctx->cols[0].flags = f;
  }
  while (ctx->list != nullptr) {
    da_pvnode_t *p = ctx->list;
    ctx->list = p->next;
    delete p;
  }
  // coll was obtained from enc, so both are dropped together. Clearing enc keeps a second call
  // from releasing it again.
  if (ctx->enc != nullptr) {
    ctx->enc->release(ctx->enc);
    ctx->enc = nullptr;
    ctx->coll = nullptr;
  }
}
