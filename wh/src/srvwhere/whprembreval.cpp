// whprembreval: a member of a value-partitioned cluster decided from its stored ranges (whmbrrange per node,
// whmbrcmp per bound), and the default member from the gaps between the other members' ranges.
#include "whprembreval.h"

#include <cstring>
#include <vector>

#include "dacpbv.h"
#include "dafidops.h"
#include "hslog.h"
#include "hsutil.h"
#include "whprepfn.h"
#include "zbtext.h"

namespace {

constexpr uint32_t kNone = WH_SEGNONE, kSome = WH_SEGSOME, kAll = WH_SEGALL;

bool missing(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xFFFF;
}

const da_pvcol_t *colsof(const void *p) { return static_cast<const da_pvcol_t *>(p); }
const da_pvrange_t *rangesof(const void *p) { return static_cast<const da_pvrange_t *>(p); }

bool lit(const wh_node_t *n) { return n != nullptr && (n->kind == WH_LITN || n->kind == WH_LITC); }

// The descriptor the comparison's column (or function of a column) names, and its range entry; null when the
// column is not a partition column or the form does not match the partition.
int32_t findcol(da_fid_t *table, wh_node_t *lhs, int32_t columns, const da_pvcol_t *cols) {
  wh_node_t *colref = lhs;
  wh_node_t *fn = nullptr;
  if (lhs->kind == WH_FLST) {
    if (whkidcount(lhs) != 2) return -1;
    fn = whgetkid(lhs, 0);
    colref = whgetkid(lhs, 1);
    if (fn == nullptr || fn->kind != WH_FUNC) return -1;
  }
  if (colref == nullptr || colref->kind != WH_NAME) return -1;
  for (int32_t c = 0; c < columns; ++c) {
    if (cols[c].colnum != colref->u.name.colnum) continue;
    if (fn == nullptr) return (cols[c].flags & 0x1) == 0 ? c : -1;
    if ((cols[c].flags & 0x1) == 0) return -1;
    if (fn->u.func.code == 0 && whprepfn(lhs, whtablefns(table), table) != 0) return -1;
    return static_cast<int32_t>(fn->u.func.code) == cols[c].fncode ? c : -1;
  }
  return -1;
}

// One comparison of the column with the literal against a range entry.
uint32_t compare(int kind, const da_pvcol_t &col, const da_pvrange_t &r, const wh_node_t *literal) {
  const void *lv;
  int32_t ll;
  if (col.type == 1) {
    if (literal->kind != WH_LITN) return kSome;
    lv = &literal->u.litn.value;
    ll = 8;
  } else {
    if (literal->kind != WH_LITC) return kSome;
    lv = literal->u.litc.text != nullptr ? literal->u.litc.text : literal->u.litc.buf;
    ll = literal->u.litc.len;
  }
  const bool nolow = (r.lowflags & DA_PV_NONE) != 0 || r.low == nullptr;
  const bool nohigh = (r.highflags & DA_PV_NONE) != 0 || r.high == nullptr;
  const int L = nolow ? -1 : whmbrcmp(nullptr, r.low, col.width, lv, ll, col.type);
  const int H = nohigh ? 1 : whmbrcmp(nullptr, r.high, col.width, lv, ll, col.type);
  const bool loincl = (r.lowflags & DA_PV_GE) != 0 || (r.lowflags & WH_PV_SINGLE) != 0;
  const bool loexcl = (r.lowflags & DA_PV_GT) != 0;
  const bool hiincl = (r.highflags & DA_PV_LE) != 0;
  const bool hiexcl = (r.highflags & DA_PV_LT) != 0;
  const bool single = (r.lowflags & WH_PV_SINGLE) != 0;
  switch (kind) {
    case WH_CEQ:
      if (L == 0 && single) return kAll;
      if ((L == -1 || (L == 0 && loincl)) && (H == 1 || (H == 0 && hiincl))) return kSome;
      return kNone;
    case WH_CLT:
      if (H == -1 || (H == 0 && hiexcl)) return kAll;
      if (L == -1) return kSome;
      return kNone;
    case WH_CLE:
      if (H == -1 || H == 0) return kAll;
      if (L == -1 || (L == 0 && loincl)) return kSome;
      return kNone;
    case WH_CGT:
      if (L == 1 || (L == 0 && loexcl)) return kAll;
      if (H == 1) return kSome;
      return kNone;
    case WH_CGE:
      if (L == 0 || L == 1) return kAll;
      if (H == 1 || (H == 0 && hiincl)) return kSome;
      return kNone;
    default:
      return kSome;
  }
}

hs_rc_t range(da_fid_t *table, wh_node_t *n, int32_t columns, const da_pvcol_t *cols, const da_pvrange_t *rng,
              uint32_t *out, int depth);

hs_rc_t cmpnode(da_fid_t *table, wh_node_t *n, int32_t columns, const da_pvcol_t *cols, const da_pvrange_t *rng,
                uint32_t *out) {
  wh_node_t *a = whgetkid(n, 0), *b = whgetkid(n, 1);
  if (a == nullptr || b == nullptr) return HSTRACE(WH_RC_BADTREE);
  *out = kSome;
  if (!lit(b) || (a->kind != WH_NAME && a->kind != WH_FLST)) return 0;
  const int32_t c = findcol(table, a, columns, cols);
  if (c < 0) return 0;
  *out = compare(n->kind, cols[c], rng[c], b);
  return 0;
}

hs_rc_t innode(da_fid_t *table, wh_node_t *n, int32_t columns, const da_pvcol_t *cols, const da_pvrange_t *rng,
               uint32_t *out) {
  *out = kSome;
  wh_node_t *a = whgetkid(n, 0), *set = whgetkid(n, 1);
  if (whkidcount(n) != 2 || a == nullptr || set == nullptr || a->kind != WH_NAME || set->kind != WH_SET) return 0;
  const int32_t c = findcol(table, a, columns, cols);
  if (c < 0) return 0;
  bool possible = false;
  const int32_t k = whkidcount(set);
  for (int32_t i = 0; i < k; ++i) {
    wh_node_t *e = whgetkid(set, i);
    if (e == nullptr) return HSTRACE(WH_RC_BADTREE);
    if (lit(e)) {
      const uint32_t r = compare(WH_CEQ, cols[c], rng[c], e);
      if (r == kAll) {
        *out = kAll;
        return 0;
      }
      if (r == kSome) possible = true;
      continue;
    }
    if (e->kind >= WH_RANB && e->kind <= WH_RANN && lit(whgetkid(e, 0)) && lit(whgetkid(e, 1))) {
      const bool loincl = e->kind == WH_RANB || e->kind == WH_RANL;
      const bool hiincl = e->kind == WH_RANB || e->kind == WH_RANH;
      const uint32_t lo = compare(loincl ? WH_CGE : WH_CGT, cols[c], rng[c], whgetkid(e, 0));
      if (lo == kNone) continue;
      const uint32_t hi = compare(hiincl ? WH_CLE : WH_CLT, cols[c], rng[c], whgetkid(e, 1));
      if (lo == kAll && hi == kAll) {
        *out = kAll;
        return 0;
      }
      if (hi == kNone) continue;
      possible = true;
      continue;
    }
    possible = true;
  }
  *out = possible ? kSome : kNone;
  return 0;
}

hs_rc_t range(da_fid_t *table, wh_node_t *n, int32_t columns, const da_pvcol_t *cols, const da_pvrange_t *rng,
              uint32_t *out, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  switch (n->kind) {
    case WH_LOR:
    case WH_LAND: {
      const bool isor = n->kind == WH_LOR;
      const int32_t k = whkidcount(n);
      bool some = false;
      for (int32_t i = 0; i < k; ++i) {
        uint32_t r = 0;
        hs_rc_t rc = range(table, whgetkid(n, i), columns, cols, rng, &r, depth + 1);
        if (rc != 0) return rc;
        if (isor && r == kAll) {
          *out = kAll;
          return 0;
        }
        if (!isor && r == kNone) {
          *out = kNone;
          return 0;
        }
        if (r == kSome) some = true;
      }
      *out = k == 0 && isor ? 0 : some ? kSome : isor ? kNone : kAll;
      return 0;
    }
    case WH_CNE:
    case WH_NIN: {
      const int16_t kind = n->kind;
      n->kind = kind == WH_CNE ? WH_CEQ : WH_IN;
      uint32_t r = 0;
      const hs_rc_t rc = kind == WH_CNE ? cmpnode(table, n, columns, cols, rng, &r) : innode(table, n, columns, cols, rng, &r);
      n->kind = kind;
      if (rc != 0) return rc;
      *out = r == kAll ? kNone : r == kNone ? kAll : r;
      return 0;
    }
    case WH_CEQ:
    case WH_CLT:
    case WH_CLE:
    case WH_CGT:
    case WH_CGE:
      return cmpnode(table, n, columns, cols, rng, out);
    case WH_IN:
      return innode(table, n, columns, cols, rng, out);
    default:
      *out = kSome;
      return 0;
  }
}

uint32_t status(uint32_t r) { return r == kNone ? WH_ALWAYS_FALSE : r == kAll ? WH_ALWAYS_TRUE : 0; }

// The default member: the gaps between the other members' ranges on the one partition column.
uint32_t defaultmember(const wh_rangekeys_t *h) {
  const da_pvcol_t *cols = colsof(h->cols);
  const da_pvrange_t *all = rangesof(h->ranges);
  const int32_t M = h->members;
  if (h->columns != 1 || M < 2) return 0;  // only the default member: potentially true
  std::vector<const da_pvrange_t *> e;
  try {
    e.reserve(static_cast<size_t>(M - 1));
  } catch (...) {
    return 0;
  }
  if (cols[0].flags & DA_PV_DESC) {
    for (int32_t m = M - 2; m >= 0; --m) e.push_back(&all[m]);
  } else {
    for (int32_t m = 0; m < M - 1; ++m) e.push_back(&all[m]);
  }
  if ((cols[0].flags & (DA_PV_ASC | DA_PV_DESC)) == 0) {
    auto nolow = [](const da_pvrange_t *r) { return (r->lowflags & DA_PV_NONE) != 0 || r->low == nullptr; };
    auto nohigh = [](const da_pvrange_t *r) { return (r->highflags & DA_PV_NONE) != 0 || r->high == nullptr; };
    for (bool swapped = true; swapped;) {
      swapped = false;
      for (size_t i = 0; i + 1 < e.size(); ++i) {
        const da_pvrange_t *x = e[i], *y = e[i + 1];
        bool swap;
        if (nohigh(x)) {
          swap = true;
        } else if (nolow(y)) {
          swap = false;
        } else {
          const int c = whmbrcmp(nullptr, x->high, cols[0].width, y->low, cols[0].type == 1 ? 8 : cols[0].width,
                                 cols[0].type);
          swap = c > 0 || (c == 0 && (x->highflags & DA_PV_LT) == 0 && (y->lowflags & DA_PV_GT) == 0);
        }
        if (swap) {
          e[i] = y;
          e[i + 1] = x;
          swapped = true;
        }
      }
    }
  }
  int nones = 0, alls = 0;
  auto gap = [&](const da_pvrange_t &g) -> bool {
    uint32_t r = 0;
    if (range(h->table, h->tree, 1, cols, &g, &r, 0) != 0 || r == kSome) return false;
    if (r == kNone) ++nones;
    if (r == kAll) ++alls;
    return !(nones > 0 && alls > 0);
  };
  auto incl_low = [](const da_pvrange_t *r) { return (r->lowflags & (DA_PV_GE | WH_PV_SINGLE)) != 0; };
  auto incl_high = [](const da_pvrange_t *r) {
    return (r->highflags & DA_PV_LE) != 0 || (r->lowflags & WH_PV_SINGLE) != 0;
  };
  auto highval = [](const da_pvrange_t *r) { return (r->lowflags & WH_PV_SINGLE) != 0 ? r->low : r->high; };
  auto hashigh = [&](const da_pvrange_t *r) {
    return (r->lowflags & WH_PV_SINGLE) != 0 || ((r->highflags & DA_PV_NONE) == 0 && r->high != nullptr);
  };
  const da_pvrange_t *first = e.front(), *last = e.back();
  if ((first->lowflags & DA_PV_NONE) == 0 && first->low != nullptr) {
    da_pvrange_t g;
    g.lowflags = DA_PV_NONE;
    g.high = first->low;
    g.highflags = incl_low(first) ? DA_PV_LT : DA_PV_LE;
    if (!gap(g)) return 0;
  }
  if ((cols[0].flags & DA_PV_CONTIG) == 0) {
    for (size_t k = 1; k < e.size(); ++k) {
      const da_pvrange_t *p = e[k - 1], *q = e[k];
      if (!hashigh(p) || (q->lowflags & DA_PV_NONE) != 0 || q->low == nullptr) continue;
      da_pvrange_t g;
      g.low = highval(p);
      g.lowflags = incl_high(p) ? DA_PV_GT : DA_PV_GE;
      g.high = q->low;
      g.highflags = incl_low(q) ? DA_PV_LT : DA_PV_LE;
      const bool bothincl = g.lowflags == DA_PV_GE && g.highflags == DA_PV_LE;
      const int c = whmbrcmp(nullptr, g.low, cols[0].width, g.high, cols[0].type == 1 ? 8 : cols[0].width,
                             cols[0].type);
      if (bothincl && c == 0) {
        // Both neighbours exclude the same value: the gap is that one value.
        g.lowflags = WH_PV_SINGLE | DA_PV_GE;
      } else if (c > 0 || (c == 0 && !bothincl)) {
        continue;  // no value lies between them
      }
      if (!gap(g)) return 0;
    }
  }
  if (hashigh(last)) {
    da_pvrange_t g;
    g.low = highval(last);
    g.lowflags = incl_high(last) ? DA_PV_GT : DA_PV_GE;
    g.highflags = DA_PV_NONE;
    if (!gap(g)) return 0;
  }
  return nones == 0 ? WH_ALWAYS_TRUE : WH_ALWAYS_FALSE;
}

}  // namespace

int whmbrcmp(const qv_nlssm_t *sm, const void *value, int32_t width, const void *literal, int32_t litlen,
             int32_t type) {
  if (type == 1) {
    uint8_t b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const int32_t w = width < 1 ? 8 : width > 8 ? 8 : width;
    std::memcpy(b + 8 - w, value, static_cast<size_t>(w));
    double a, l;
    std::memcpy(&a, b, 8);
    std::memcpy(&l, literal, 8);
    const bool ma = missing(a), ml = missing(l);
    if (ma || ml) return ma && ml ? 0 : ma ? -1 : 1;
    return a < l ? -1 : a > l ? 1 : 0;
  }
  const int c = sm != nullptr ? hscmppad(sm, value, width, literal, litlen)
                              : zbcmp(static_cast<const char *>(value), width, static_cast<const char *>(literal),
                                      litlen);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

hs_rc_t whmbrrange(da_fid_t *table, wh_node_t *node, int32_t columns, const void *cols, const void *ranges,
                   uint32_t *result) {
  if (result == nullptr || cols == nullptr || ranges == nullptr) return HSTRACE(WH_RC_BADTREE);
  return range(table, node, columns, colsof(cols), rangesof(ranges), result, 0);
}

hs_rc_t whprembreval(const wh_rangekeys_t *holder, FILE *trace, int32_t member, uint32_t *result) {
  if (holder == nullptr) return 0;
  if (holder->cols == nullptr || holder->ranges == nullptr || member < 0 || result == nullptr) {
    return HSTRACE(WH_RC_BADARGS);
  }
  const int32_t M = holder->members, C = holder->columns;
  uint32_t out = 0;
  if (member < M - 1) {
    uint32_t r = 0;
    const hs_rc_t rc = whmbrrange(holder->table, holder->tree, C, holder->cols,
                                  rangesof(holder->ranges) + static_cast<size_t>(member) * static_cast<size_t>(C), &r);
    if (rc != 0) return rc;
    out = status(r);
  } else {
    out = defaultmember(holder);
  }
  *result = out;
  if (trace != nullptr) {
    union {
      int32_t m;
      const char *text;
    } rec;
    rec.text = nullptr;
    rec.m = member;
    if (holder->table == nullptr || DAINFO(holder->table, 11, &rec, nullptr) != 0) return 0;
    std::fprintf(trace, "\nwhprembreval of range: %s\n", rec.text != nullptr ? rec.text : "Default Range");
    std::fprintf(trace, "whprembreval returns: %s\n",
                 out == WH_ALWAYS_FALSE ? "WH_ALWAYS_FALSE" : out == WH_ALWAYS_TRUE ? "WH_ALWAYS_TRUE"
                                                                                    : "WH_POTENTIAL_TRUE");
    std::fflush(trace);
  }
  return 0;
}
