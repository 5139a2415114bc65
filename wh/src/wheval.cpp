// Row evaluation of WHERE trees. Working values live in the call frames as (type, double, text, length);
// column and literal operands are read in place, so evaluation allocates nothing per row: only a
// concatenation buffer and a compiled literal LIKE pattern are made on first use and kept on their nodes.
#include "wheval.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "hsutil.h"
#include "hsnlsops.h"
#include "whlike.h"
#include "zbtext.h"

namespace {

// The capacity in bytes of a WH_CONC node's buffer. It is allocated whole on first use, and a join
// that would go past it ends with WH_RC_BADTREE rather than being cut.
constexpr int32_t kConcBuf = 32768;
// The top 16 bits are 0xFFFF, which is what ismiss tests. The pattern is also a NaN, so plain <, >
// and == are false against it; that is why ordering goes through numcmp.
constexpr uint64_t kMissBits = 0xFFFFD10000000000ull;

inline double missval() {
  double d;
  std::memcpy(&d, &kMissBits, 8);
  return d;
}

// The top 16 bits alone decide, so missing values of different classes pass alike. A NaN with
// other top bits, such as 0x7FF8, is not missing, and numcmp ranks it equal to a number.
inline bool ismiss(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xFFFFu;
}

// num says which members hold: d when true, p and len when false; the others may be uninitialised.
// The text is borrowed from the row, a literal node or a node's aux buffer, has a length instead
// of a terminator, and lasts until the row goes away or that node is evaluated again.
struct val_t {
  bool num;
  double d;
  const char *p;
  int32_t len;
};

// What one call needs at each level of the recursion, built once by makeev and passed down by
// const reference. sm and enc may both be null; txtcmp then falls back to zbcmp.
struct ev_t {
  const wh_ctx_t *ctx;
  const qv_nlssm_t *sm;
  const hs_nlsenc_t *enc;
  const uint8_t *row;
  // Lets inchar end a scan at a literal above the value, and is handed on to whfneval. innum does
  // not look at it: it expects its items in ascending order in either case.
  int ordered;
  wh_fnstate_t *fs;
};

// The string-manipulation object of the WHERE's encoding, asked of its getter when the entry holds none yet.
const qv_nlssm_t *smof(const wh_ctx_t *ctx) {
  // Null is a normal result, also when the getter fails. Text comparison then uses the encoding's
  // namecmp or zbcmp, and LIKE and CONTAINS use whlike and whstrpos.
  hs_nlsenc_t *enc = ctx != nullptr ? ctx->whenc : nullptr;
  if (enc == nullptr) return nullptr;
  if (enc->sm != nullptr) return enc->sm;
  qv_nlssm_t *sm = nullptr;
  if (enc->getsm != nullptr && enc->getsm(enc, &sm) != 0) sm = nullptr;
  return sm;
}

// The missing-value order: missing values first, by class; other values numerically, a NaN counting equal.
inline int numcmp(double a, double b) {
  // The results are single bits: 1 less, 2 equal, 4 greater. cmpmask gives the accepted bits for
  // an operator, so one AND turns the order into a truth.
  bool ma = ismiss(a), mb = ismiss(b);
  if (ma || mb) {
    if (!mb) return 1;
    if (!ma) return 4;
    int ca = hsmisstyp(a), cb = hsmisstyp(b);
    return ca < cb ? 1 : ca > cb ? 4 : 2;
  }
  return a < b ? 1 : a > b ? 4 : 2;
}

// Returns the same 1, 2 and 4 as numcmp. The comparer is picked by what the session's encoding
// offers, so lists searched with it must have been sorted under the same encoding.
inline int txtcmp(const qv_nlssm_t *sm, const hs_nlsenc_t *enc, const char *a, int32_t alen, const char *b,
                  int32_t blen, bool trunc) {
  // Cuts both texts to the shorter length: for 5 and 3 the first test makes alen 3, for 3 and 5
  // the second makes blen 3. "ABCDE" and "ABC" therefore compare as "ABC" with "ABC".
  if (trunc) {
    if (alen > blen) alen = blen;
    if (blen > alen) blen = alen;
  }
  int r;
  if (sm != nullptr) {
    r = hscmppad(sm, a, alen, b, blen);
  } else if (enc != nullptr && enc->namecmp != nullptr) {
    r = enc->namecmp(a, alen, b, blen);
  } else {
    r = zbcmp(a, alen, b, blen);
  }
  return r < 0 ? 1 : r > 0 ? 4 : 2;
}

// A text of length 0 counts as blank, so it is false as a condition and null for WH_ISNL. Just the
// space character is accepted; a tab or a zero byte makes the text non-blank.
inline bool allblank(const char *p, int32_t len) {
  for (int32_t i = 0; i < len; ++i) {
    if (p[i] != ' ') return false;
  }
  return true;
}

// A number is false when missing or zero, a text when blank. Thus -1 and "0" are both true.
inline int truthof(const val_t &v) {
  if (v.num) return !(ismiss(v.d) || v.d == 0.0);
  return !allblank(v.p, v.len);
}

inline void setnum(val_t *v, double d) {
  v->num = true;
  v->d = d;
}

// Looks at the type of a alone, so callers must first make sure that b has the same type;
// otherwise members that were not set would be read.
inline int cmpvals(const ev_t &ev, const val_t &a, const val_t &b, bool trunc) {
  return a.num ? numcmp(a.d, b.d) : txtcmp(ev.sm, ev.enc, a.p, a.len, b.p, b.len, trunc);
}

// Declared ahead because fetch and eval call each other. On status 0 both the value and the truth
// are set; on another status neither may be used.
hs_rc_t eval(const ev_t &ev, wh_node_t *node, val_t *v, int *truth, int depth);

// The value of an operand: columns and literals in place, anything else by a nested evaluation.
inline hs_rc_t fetch(const ev_t &ev, wh_node_t *node, val_t *v, int depth) {
  if (node == nullptr) return HSTRACE(WH_RC_BADTREE);
  switch (node->kind) {
    case WH_NAME: {
      // A tree without column references can be evaluated with a null row; the first column it
      // meets ends the evaluation here.
      if (ev.row == nullptr) return HSTRACE(WH_RC_BADTREE);
      const uint8_t *at = ev.row + node->u.name.offset;
      // The sign of vtype gives the type and its size the width: -8 is a full double, -3 a number
      // stored in 3 bytes and widened by whgetshort, 12 a text of 12 bytes.
      if (node->vtype < 0) {
        v->num = true;
        if (node->vtype == -8) {
          // Copied bytewise because a column's offset in the row need not be aligned for a double.
          std::memcpy(&v->d, at, 8);
        } else {
          if (node->vtype < -8) return HSTRACE(WH_RC_BADTREE);
          whgetshort(at, -node->vtype, &v->d);
        }
      } else {
        v->num = false;
        v->p = reinterpret_cast<const char *>(at);
        // The length is the full column width, so trailing blanks belong to the value.
        v->len = node->vtype;
      }
      return 0;
    }
    case WH_LITN:
      setnum(v, node->u.litn.value);
      return 0;
    case WH_LITC:
    case WH_LABL:
      v->num = false;
      // A null text pointer means that the characters sit in the node's own inline buffer.
      v->p = node->u.litc.text != nullptr ? node->u.litc.text : node->u.litc.buf;
      v->len = node->u.litc.len;
      return 0;
    default: {
      int t;
      // The operand's truth is dropped, as only its value matters here. A condition used as an
      // operand yields the number 0 or 1, and the raised depth lets eval stop a tree nested beyond
      // WH_MAXDEPTH.
      return eval(ev, node, v, &t, depth + 1);
    }
  }
}

// Refuses a number, so that callers can read p and len without testing the type again.
inline hs_rc_t fetchtext(const ev_t &ev, wh_node_t *node, val_t *v, int depth) {
  hs_rc_t rc = fetch(ev, node, v, depth);
  if (rc != 0) return rc;
  if (v->num) return HSTRACE(WH_RC_BADTREE);
  return 0;
}

// The counterpart for arithmetic: after status 0 the member d is set.
inline hs_rc_t fetchnum(const ev_t &ev, wh_node_t *node, val_t *v, int depth) {
  hs_rc_t rc = fetch(ev, node, v, depth);
  if (rc != 0) return rc;
  if (!v->num) return HSTRACE(WH_RC_BADTREE);
  return 0;
}

// A value-set item source: the children of a set node, or a single item.
struct items_t {
  wh_node_t *set;
  // A null set counts 0 items, so a membership test on it finds nothing; a node that is not a set
  // counts as one item, itself.
  int32_t count;
  bool single;
  // Counts slots rather than delivered items, so empty slots advance it too and it stays in step
  // with chain.
  int32_t i = 0;
  wh_node_t *chain;
  explicit items_t(wh_node_t *s)
      : set(s),
        count(s != nullptr && (s->kind == WH_SET || s->kind == WH_STNX) ? s->u.op.count : (s != nullptr ? 1 : 0)),
        single(s == nullptr || !(s->kind == WH_SET || s->kind == WH_STNX)),
        chain(s) {}
  // The next item (null children are skipped); false at the end.
  bool next(wh_node_t **out) {
    while (i < count) {
      if (single) {
        ++i;
        *out = set;
        return true;
      }
      // Slot i is kids[i % WH_KIDS] of the current chain node, so the walk moves to the next node
      // at each multiple of WH_KIDS. If the chain ends early, chain is left null and next must not
      // be called again.
      if (i > 0 && i % WH_KIDS == 0) {
        chain = chain->u.op.next;
        if (chain == nullptr) return false;
      }
      wh_node_t *k = chain->u.op.kids[i % WH_KIDS];
      ++i;
      if (k != nullptr) {
        *out = k;
        return true;
      }
    }
    return false;
  }
};

// Range item: 0 not found (stop), 1 passes to the next item, 2 found.
hs_rc_t inrange(const ev_t &ev, const val_t &a, wh_node_t *item, int depth, int *res) {
  // Result 0 means the value lies below the range, where a set in ascending order has nothing more
  // to offer. For the value 9, a WH_RANL item 5 to 9 gives 1, because its upper end is excluded,
  // while a WH_RANB item 5 to 9 gives 2.
  val_t lo, hi;
  hs_rc_t rc = fetch(ev, whgetkid(item, 0), &lo, depth);
  if (rc == 0) rc = fetch(ev, whgetkid(item, 1), &hi, depth);
  if (rc != 0) return rc;
  // cmpvals checks one side's type only, so both bounds have to match the value before it is
  // called.
  if (lo.num != a.num || hi.num != a.num) return HSTRACE(WH_RC_BADTREE);
  bool exlo = item->kind == WH_RANH || item->kind == WH_RANN;
  bool exhi = item->kind == WH_RANL || item->kind == WH_RANN;
  int cl = cmpvals(ev, a, lo, false);
  if (cl == 1 || (cl == 2 && exlo)) {
    *res = 0;
    return 0;
  }
  int ch = cmpvals(ev, a, hi, false);
  *res = (ch == 4 || (ch == 2 && exhi)) ? 1 : 2;
  return 0;
}

// Relies on items ascending in numcmp's order. For the value 5 and the items 3, 7, 12 it passes 3,
// then stops at 7 with *found 0 because nothing later can match.
hs_rc_t innum(const ev_t &ev, const val_t &a, wh_node_t *set, int depth, int *found) {
  *found = 0;
  items_t it(set);
  wh_node_t *item;
  while (it.next(&item)) {
    switch (item->kind) {
      case WH_LITN: {
        int c = numcmp(a.d, item->u.litn.value);
        if (c == 2) {
          *found = 1;
          return 0;
        }
        if (c == 1) return 0;
        break;
      }
      case WH_SETN: {
        int32_t n = item->u.set.count;
        auto *list = static_cast<const double *>(item->u.set.list);
        if (n <= 0 || list == nullptr) break;
        // Below the first entry the whole search ends, since later items are higher still. Above
        // the last entry the break leaves just the switch, and the scan goes on with the next
        // item.
        if (numcmp(a.d, list[0]) == 1) return 0;
        if (numcmp(a.d, list[n - 1]) == 4) break;
        if (!ismiss(a.d)) {
          // A number: the first item not below it (missing items lie below every number), found without
          // branches that depend on the values, so a long list costs no mispredicted jumps.
          const double *p = list;
          size_t len = static_cast<size_t>(n);
          // For the list 2, 5, 9, 12 and the value 9: half is 2 and p[1] is 5, below 9, so p moves
          // on by 2; then half is 1 and p[0] is 9, not below, so p stays. One entry is left, and
          // it is the match.
          while (len > 1) {
            const size_t half = len / 2;
            const double x = p[half - 1];
            p += (ismiss(x) || x < a.d) ? half : 0;
            len -= half;
          }
          // The loop leaves one entry unchecked, which may still lie below the value. After this
          // step p can stand at the list's end, so the next line tests the bound before it reads
          // *p.
          if (ismiss(*p) || *p < a.d) ++p;
          *found = p < list + n && !ismiss(*p) && *p == a.d ? 1 : 0;
          return 0;
        }
        // A missing value needs numcmp for each probe: missing values differ by class, which ==
        // and < on doubles cannot tell.
        int32_t lo = 0, hi = n - 1;
        while (lo <= hi) {
          int32_t mid = lo + (hi - lo) / 2;
          int c = numcmp(a.d, list[mid]);
          if (c == 2) {
            *found = 1;
            return 0;
          }
          if (c == 1) {
            hi = mid - 1;
          } else {
            lo = mid + 1;
          }
        }
        return 0;
      }
      case WH_RANB:
      case WH_RANL:
      case WH_RANH:
      case WH_RANN: {
        int r;
        hs_rc_t rc = inrange(ev, a, item, depth, &r);
        if (rc != 0) return rc;
        if (r == 0) return 0;
        if (r == 2) {
          *found = 1;
          return 0;
        }
        break;
      }
      // A text item in a numeric set is reported as a damaged tree, not as "not found", which
      // WH_NIN would turn into true.
      case WH_LITC:
      case WH_LABL:
      case WH_SETC:
        return HSTRACE(WH_RC_BADTREE);
      default:
        break;
    }
  }
  return 0;
}

hs_rc_t inchar(const ev_t &ev, const val_t &a, wh_node_t *set, int depth, int *found) {
  *found = 0;
  // Without a guaranteed order, a literal above the value does not end the scan. For the items
  // "B", "A" and the value "A", the scan must pass "B" to find the match.
  const bool canstop = ev.ordered != 0 && (set == nullptr || (set->flags & WH_NF_RAWITEM) == 0);
  items_t it(set);
  wh_node_t *item;
  while (it.next(&item)) {
    switch (item->kind) {
      case WH_LITC:
      case WH_LABL: {
        const char *p = item->u.litc.text != nullptr ? item->u.litc.text : item->u.litc.buf;
        int c = txtcmp(ev.sm, ev.enc, a.p, a.len, p, item->u.litc.len, false);
        if (c == 2) {
          *found = 1;
          return 0;
        }
        if (c == 1 && canstop) return 0;
        break;
      }
      case WH_SETC: {
        // The list is one block of n entries, w bytes apart. The text takes at most w - 1 bytes of
        // an entry, hence the check that w is at least 1.
        int32_t n = item->u.set.count, w = item->u.set.width;
        auto *list = static_cast<const char *>(item->u.set.list);
        if (n <= 0 || w < 1 || list == nullptr) break;
        // Yields an entry's address and its trimmed length. The index is widened to 64 bits before
        // the multiplication, so a long list of wide entries cannot overflow it.
        auto elem = [&](int32_t k, int32_t *len) {
          const char *e = list + static_cast<int64_t>(k) * w;
          *len = whtrimlen(e, w - 1);
          return e;
        };
        int32_t el;
        const char *e0 = elem(0, &el);
        if (txtcmp(ev.sm, ev.enc, a.p, a.len, e0, el, false) == 1) return 0;
        const char *en = elem(n - 1, &el);
        if (txtcmp(ev.sm, ev.enc, a.p, a.len, en, el, false) == 4) break;
        // The entries must ascend in txtcmp's order for this encoding; sorted in another way, the
        // halving could step past an entry that is present.
        int32_t lo = 0, hi = n - 1;
        while (lo <= hi) {
          int32_t mid = lo + (hi - lo) / 2;
          const char *em = elem(mid, &el);
          int c = txtcmp(ev.sm, ev.enc, a.p, a.len, em, el, false);
          if (c == 2) {
            *found = 1;
            return 0;
          }
          if (c == 1) {
            hi = mid - 1;
          } else {
            lo = mid + 1;
          }
        }
        return 0;
      }
      case WH_RANB:
      case WH_RANL:
      case WH_RANH:
      case WH_RANN: {
        int r;
        hs_rc_t rc = inrange(ev, a, item, depth, &r);
        if (rc != 0) return rc;
        if (r == 0) return 0;
        if (r == 2) {
          *found = 1;
          return 0;
        }
        break;
      }
      case WH_LITN:
      case WH_SETN:
        return HSTRACE(WH_RC_BADTREE);
      default:
        break;
    }
  }
  return 0;
}

// Membership under truncated comparison: the value "ABCDE" matches the item "ABC", and so does
// "AB". A value below an item ends the scan, so the literals have to ascend; an item other than
// WH_LITC ends it too, with *found 0.
hs_rc_t intrunc(const ev_t &ev, const val_t &a, wh_node_t *set, int *found) {
  *found = 0;
  items_t it(set);
  wh_node_t *item;
  while (it.next(&item)) {
    if (item->kind != WH_LITC) return 0;
    const char *p = item->u.litc.text != nullptr ? item->u.litc.text : item->u.litc.buf;
    int c = txtcmp(ev.sm, ev.enc, a.p, a.len, p, item->u.litc.len, true);
    if (c == 2) {
      *found = 1;
      return 0;
    }
    if (c == 1) return 0;
  }
  return 0;
}

// Works from the right: the children 2, 3, 2 give 3 to the power 2, which is 9, then 2 to the
// power 9, which is 512. start is the child taken as the base at this level.
hs_rc_t evalpow(const ev_t &ev, wh_node_t *node, int32_t start, double *out, int depth) {
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  int32_t n = whkidcount(node);
  if (start < 0 || start >= n) return HSTRACE(WH_RC_BADTREE);
  val_t x;
  hs_rc_t rc = fetchnum(ev, whgetkid(node, start), &x, depth);
  if (rc != 0) return rc;
  // The last operand is passed back unchanged, so a missing one keeps its class when it is the
  // only operand.
  if (start == n - 1) {
    *out = x.d;
    return 0;
  }
  // A missing base settles the result, and the operands to its right are not evaluated.
  if (ismiss(x.d)) {
    *out = missval();
    return 0;
  }
  double y;
  rc = evalpow(ev, node, start + 1, &y, depth + 1);
  if (rc != 0) return rc;
  if (ismiss(y)) {
    *out = missval();
    return 0;
  }
  int32_t cls = 0;
  double r = whpow(x.d, y, &cls);
  *out = cls != 0 || std::isnan(r) ? missval() : r;
  return 0;
}

// The table is indexed by the distance from the first kind of a group, so the six kinds in each
// group must stay consecutive and in the table's order, with the WH_CTEQ group numbered higher.
// Mask 3 accepts less or equal: numcmp(3, 7) is 1, and 1 & 3 is not 0.
inline int cmpmask(int kind) {
  static const int masks[6] = {2, 5, 1, 3, 4, 6};
  return masks[(kind >= WH_CTEQ ? kind - WH_CTEQ : kind - WH_CEQ)];
}

// A comparison node, used inline by AND and OR as well.
inline hs_rc_t evalcmp(const ev_t &ev, wh_node_t *node, int *truth, int depth) {
  if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
  val_t a, b;
  hs_rc_t rc = fetch(ev, node->u.op.kids[0], &a, depth);
  if (rc != 0) return rc;
  rc = fetch(ev, node->u.op.kids[1], &b, depth);
  if (rc != 0) return rc;
  // A number is not converted to compare it with a text; mixed operands are an error.
  if (a.num != b.num) return HSTRACE(WH_RC_BADTREE);
  int c = cmpvals(ev, a, b, node->kind >= WH_CTEQ);
  *truth = (c & cmpmask(node->kind)) != 0;
  return 0;
}

// The operand is fetched once and its type picks the numeric or the text search. An error returns
// before the result is negated, so WH_NIN cannot turn a failure into true.
inline hs_rc_t evalin(const ev_t &ev, wh_node_t *node, int *truth, int depth) {
  if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
  val_t a;
  hs_rc_t rc = fetch(ev, node->u.op.kids[0], &a, depth);
  if (rc != 0) return rc;
  int found = 0;
  rc = a.num ? innum(ev, a, node->u.op.kids[1], depth, &found) : inchar(ev, a, node->u.op.kids[1], depth, &found);
  if (rc != 0) return rc;
  *truth = node->kind == WH_IN ? found : !found;
  return 0;
}

hs_rc_t evalflst(const ev_t &ev, wh_node_t *node, val_t *v, int *truth) {
  wh_node_t res;
  // Zeroed so that the kind and the text pointer have defined values before whfneval fills the
  // node.
  std::memset(static_cast<void *>(&res), 0, sizeof res);
  hs_rc_t rc = whfneval(ev.ctx, node, ev.row, &res, ev.ordered, ev.fs, truth);
  if (rc != 0) return rc;
  if (res.kind == WH_LITC) {
    v->num = false;
    v->len = res.u.litc.len;
    v->p = res.u.litc.text;
    // The result node is a local of this call, so text in its buffer would be gone once v is used
    // by the caller.
    if (v->p == nullptr || v->p == res.u.litc.buf) {
      // A text kept in the result node's own buffer moves to the call node's buffer, made on first use.
      if (node->aux == nullptr) {
        node->aux = hsmalloc(WH_INLINE);
        if (node->aux == nullptr) return HSTRACE(WH_RC_NOMEM);
      }
      // Clamped to the size of both buffers, and v->len takes the clamped value, so a bad length
      // can neither overrun the copy nor reach the caller.
      int32_t n = v->len < 0 ? 0 : v->len > WH_INLINE ? WH_INLINE : v->len;
      std::memcpy(node->aux, res.u.litc.buf, static_cast<size_t>(n));
      v->p = static_cast<const char *>(node->aux);
      v->len = n;
    }
  } else {
    setnum(v, res.u.litn.value);
  }
  return 0;
}

// Evaluates one node to a value and a truth. Conditions set the value to 0 or 1, while values
// derive their truth with truthof, so either result can be used by the parent. Some nodes write
// their aux buffer, so one tree must not be evaluated by two threads at once.
hs_rc_t eval(const ev_t &ev, wh_node_t *node, val_t *v, int *truth, int depth) {
  // An absent tree is true, so a missing WHERE condition keeps the row.
  if (node == nullptr) {
    setnum(v, 1);
    *truth = 1;
    return 0;
  }
  if (depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  hs_rc_t rc = 0;
  switch (node->kind) {
    case WH_NAME:
    case WH_LITN:
    case WH_LITC:
    case WH_LABL:
      rc = fetch(ev, node, v, depth);
      if (rc != 0) return rc;
      *truth = truthof(*v);
      return 0;
    case WH_LOR:
    case WH_LAND: {
      const bool isor = node->kind == WH_LOR;
      int32_t n = node->u.op.count;
      wh_node_t *chain = node;
      // Starts from the result of an empty list: false for OR, true for AND.
      int t = isor ? 0 : 1;
      for (int32_t i = 0; i < n; ++i) {
        if (i > 0 && i % WH_KIDS == 0) {
          chain = chain->u.op.next;
          if (chain == nullptr) return HSTRACE(WH_RC_BADTREE);
        }
        wh_node_t *k = chain->u.op.kids[i % WH_KIDS];
        int kt;
        if (k != nullptr && ((k->kind >= WH_CEQ && k->kind <= WH_CGE) || (k->kind >= WH_CTEQ && k->kind <= WH_CTGE))) {
          // These direct calls skip eval, and with it its depth check, so the check is repeated
          // here.
          if (depth + 1 > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
          rc = evalcmp(ev, k, &kt, depth + 1);
        } else if (k != nullptr && (k->kind == WH_IN || k->kind == WH_NIN)) {
          if (depth + 1 > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
          rc = evalin(ev, k, &kt, depth + 1);
        } else {
          val_t kv;
          // An empty slot arrives as a null node and counts as true: it leaves an AND as it is and
          // settles an OR.
          rc = eval(ev, k, &kv, &kt, depth + 1);
        }
        if (rc != 0) return rc;
        // The first deciding child ends the walk. Later children are not evaluated, so an error in
        // one of them does not show for this row.
        if (isor ? kt != 0 : kt == 0) {
          t = isor ? 1 : 0;
          break;
        }
      }
      *truth = t;
      setnum(v, t);
      return 0;
    }
    case WH_LNOT: {
      val_t kv;
      int kt;
      rc = eval(ev, whgetkid(node, 0), &kv, &kt, depth + 1);
      if (rc != 0) return rc;
      *truth = !kt;
      setnum(v, *truth);
      return 0;
    }
    case WH_IN:
    case WH_NIN:
      rc = evalin(ev, node, truth, depth);
      if (rc != 0) return rc;
      setnum(v, *truth);
      return 0;
    case WH_BETW:
    case WH_NBTW: {
      if (node->u.op.count < 3) return HSTRACE(WH_RC_BADTREE);
      val_t x, lo, hi;
      rc = fetch(ev, whgetkid(node, 0), &x, depth);
      if (rc == 0) rc = fetch(ev, whgetkid(node, 1), &lo, depth);
      if (rc == 0) rc = fetch(ev, whgetkid(node, 2), &hi, depth);
      if (rc != 0) return rc;
      if (lo.num != x.num || hi.num != x.num) return HSTRACE(WH_RC_BADTREE);
      // The bounds may come in either order: for 9 and 3 they are swapped, and 5 lies within. Both
      // ends are included.
      if (cmpvals(ev, lo, hi, false) == 4) std::swap(lo, hi);
      bool within = cmpvals(ev, x, lo, false) != 1 && cmpvals(ev, x, hi, false) != 4;
      *truth = node->kind == WH_BETW ? within : !within;
      setnum(v, *truth);
      return 0;
    }
    case WH_LIKE:
    case WH_NLKE: {
      if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
      val_t t, p;
      rc = fetchtext(ev, node->u.op.kids[0], &t, depth);
      if (rc == 0) rc = fetchtext(ev, node->u.op.kids[1], &p, depth);
      if (rc != 0) return rc;
      // A literal pattern is the same for each row, so its compiled form is worth keeping on the
      // node. A pattern from a column or an expression can change with the row and is compiled for
      // one use.
      const bool literal = node->u.op.kids[1]->kind == WH_LITC;
      int32_t m = 0;
      if (ev.sm != nullptr && hsnlssmhaslike(ev.sm)) {
        uint8_t res = 0;
        // aux belongs to the string-manipulation object here, but holds a wh_likeel_t chain in the
        // branch below. A node must therefore stay with one of the two for as long as its aux is
        // kept.
        qv_rc_t q = hsnlssmlike(ev.sm, t.p, t.len, p.p, p.len, literal ? 1 : 0, literal ? &node->aux : nullptr, &res);
        if (q != 0) {
          hslog("wheval(%d): qvnlsStringLike failed: qvstat=0x%x\n", 1250, static_cast<unsigned>(q));
          return HSTRACE(WH_RC_LIKEFAIL);
        }
        m = res != 0;
      } else if (literal) {
        auto *chain = static_cast<wh_likeel_t *>(node->aux);
        rc = whlike(t.p, t.len, p.p, p.len, WH_LIKE_KEEP, &chain, &m);
        // Stored before the status is tested, so that what whlike has put into the chain stays
        // reachable from the node after a failure.
        node->aux = chain;
      } else {
        rc = whlike(t.p, t.len, p.p, p.len, WH_LIKE_ONCE, nullptr, &m);
      }
      if (rc != 0) return rc;
      *truth = node->kind == WH_LIKE ? m : !m;
      setnum(v, *truth);
      return 0;
    }
    case WH_CONT:
    case WH_NCON: {
      if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
      val_t t, s;
      rc = fetchtext(ev, node->u.op.kids[0], &t, depth);
      if (rc == 0) rc = fetchtext(ev, node->u.op.kids[1], &s, depth);
      if (rc != 0) return rc;
      // Either search gives a zero-based position, negative when there is none, so a match at the
      // very start is 0 and the test must be >= 0.
      int32_t pos = ev.sm != nullptr && hsnlssmhaspos(ev.sm)
                        ? hsnlssmpos(ev.sm, t.p, t.len, s.p, s.len)
                        : whstrpos(t.p, t.len, s.p, s.len);
      *truth = node->kind == WH_CONT ? pos >= 0 : pos < 0;
      setnum(v, *truth);
      return 0;
    }
    case WH_ISNL:
    case WH_NTNL: {
      val_t x;
      rc = fetch(ev, whgetkid(node, 0), &x, depth);
      if (rc != 0) return rc;
      // Unlike truthof, a number 0 is not null here; a blank text is.
      bool isnull = x.num ? ismiss(x.d) : allblank(x.p, x.len);
      *truth = node->kind == WH_ISNL ? isnull : !isnull;
      setnum(v, *truth);
      return 0;
    }
    case WH_TIN:
    case WH_TNIN: {
      if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
      val_t a;
      rc = fetchtext(ev, node->u.op.kids[0], &a, depth);
      if (rc != 0) return rc;
      int found = 0;
      rc = intrunc(ev, a, node->u.op.kids[1], &found);
      if (rc != 0) return rc;
      *truth = node->kind == WH_TIN ? found : !found;
      setnum(v, *truth);
      return 0;
    }
    case WH_SDX:
    case WH_NSDX: {
      if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
      val_t a, b;
      rc = fetchtext(ev, node->u.op.kids[0], &a, depth);
      if (rc == 0) rc = fetchtext(ev, node->u.op.kids[1], &b, depth);
      if (rc != 0) return rc;
      // Compares the sound codes of the two texts, not their characters.
      int s = whsoundslike(a.p, a.len, b.p, b.len);
      *truth = node->kind == WH_SDX ? s : !s;
      setnum(v, *truth);
      return 0;
    }
    case WH_CEQ:
    case WH_CNE:
    case WH_CLT:
    case WH_CLE:
    case WH_CGT:
    case WH_CGE:
    case WH_CTEQ:
    case WH_CTNE:
    case WH_CTLT:
    case WH_CTLE:
    case WH_CTGT:
    case WH_CTGE:
      rc = evalcmp(ev, node, truth, depth);
      if (rc != 0) return rc;
      setnum(v, *truth);
      return 0;
    case WH_AADD:
    case WH_ASUB:
    case WH_AMUL:
    case WH_ADIV: {
      if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
      val_t a, b;
      rc = fetchnum(ev, node->u.op.kids[0], &a, depth);
      if (rc == 0) rc = fetchnum(ev, node->u.op.kids[1], &b, depth);
      if (rc != 0) return rc;
      double r;
      // One missing operand makes the result missing. The result is the value of missval, whatever
      // class the operand had.
      if (ismiss(a.d) || ismiss(b.d)) {
        r = missval();
      } else {
        switch (node->kind) {
          case WH_AADD: r = a.d + b.d; break;
          case WH_ASUB: r = a.d - b.d; break;
          case WH_AMUL: r = a.d * b.d; break;
          // A zero divisor gives a missing value instead of an infinity or a failed row.
          default: r = b.d == 0.0 ? missval() : a.d / b.d; break;
        }
        // Infinity minus infinity, for example, is a NaN that ismiss does not recognise; left as
        // it is, numcmp would rank it equal to any number.
        if (std::isnan(r)) r = missval();
      }
      setnum(v, r);
      *truth = truthof(*v);
      return 0;
    }
    case WH_ANEG: {
      val_t a;
      rc = fetchnum(ev, whgetkid(node, 0), &a, depth);
      if (rc != 0) return rc;
      // Subtracting from 0.0 turns 0 into plain 0, where a unary minus would give negative zero.
      double r = ismiss(a.d) ? missval() : 0.0 - a.d;
      if (std::isnan(r)) r = missval();
      setnum(v, r);
      *truth = truthof(*v);
      return 0;
    }
    case WH_APOW: {
      double r;
      rc = evalpow(ev, node, 0, &r, depth);
      if (rc != 0) return rc;
      setnum(v, r);
      *truth = truthof(*v);
      return 0;
    }
    case WH_CONC: {
      // The buffer stays on the node and is overwritten at the next evaluation, so the joined text
      // must be used or copied before then.
      if (node->aux == nullptr) {
        node->aux = hsmalloc(kConcBuf);
        if (node->aux == nullptr) return HSTRACE(WH_RC_NOMEM);
      }
      char *buf = static_cast<char *>(node->aux);
      int32_t total = 0;
      int32_t n = node->u.op.count;
      for (int32_t i = 0; i < n; ++i) {
        val_t k;
        rc = fetchtext(ev, whgetkid(node, i), &k, depth);
        if (rc != 0) return rc;
        // Compares with the room left rather than adding the lengths, so a huge length cannot
        // overflow the sum. A join of exactly kConcBuf bytes still fits.
        if (k.len < 0 || k.len > kConcBuf - total) return HSTRACE(WH_RC_BADTREE);
        if (k.len > 0) std::memmove(buf + total, k.p, static_cast<size_t>(k.len));
        total += k.len;
      }
      v->num = false;
      v->p = buf;
      v->len = total;
      *truth = truthof(*v);
      return 0;
    }
    case WH_MIN:
    case WH_MAX: {
      if (node->u.op.count < 2) return HSTRACE(WH_RC_BADTREE);
      val_t a, b;
      rc = fetch(ev, node->u.op.kids[0], &a, depth);
      if (rc == 0) rc = fetch(ev, node->u.op.kids[1], &b, depth);
      if (rc != 0) return rc;
      if (a.num != b.num) return HSTRACE(WH_RC_BADTREE);
      int c = cmpvals(ev, a, b, false);
      // On a tie WH_MIN takes the second operand and WH_MAX the first, which matters for texts
      // that compare equal but differ in length. Missing numbers order lowest, so WH_MIN of a
      // missing value and 3 is the missing value.
      if (node->kind == WH_MIN) {
        *v = c == 1 ? a : b;
      } else {
        *v = c == 1 ? b : a;
      }
      *truth = truthof(*v);
      return 0;
    }
    case WH_FLST:
      return evalflst(ev, node, v, truth);
    default:
      // A kind without a case above is false with the value 0, not an error.
      setnum(v, 0);
      *truth = 0;
      return 0;
  }
}

ev_t makeev(const wh_ctx_t *ctx, const void *row, int ordered, wh_fnstate_t *fs) {
  ev_t ev;
  ev.ctx = ctx;
  ev.sm = smof(ctx);
  ev.enc = ctx != nullptr ? ctx->whenc : nullptr;
  ev.row = static_cast<const uint8_t *>(row);
  ev.ordered = ordered;
  ev.fs = fs;
  return ev;
}

// Without keeptext, or when the text exceeds WH_INLINE, the node merely points at the text, which
// must outlive it and must not be written through the pointer. memmove allows for a source inside
// the node's own buffer.
void tonode(const val_t &v, wh_node_t *value, bool keeptext) {
  if (value == nullptr) return;
  if (v.num) {
    value->kind = WH_LITN;
    value->u.litn.value = v.d;
    return;
  }
  value->kind = WH_LITC;
  value->u.litc.len = v.len;
  if (keeptext && v.len >= 0 && v.len <= WH_INLINE) {
    if (v.len > 0) std::memmove(value->u.litc.buf, v.p, static_cast<size_t>(v.len));
    value->u.litc.text = value->u.litc.buf;
  } else {
    value->u.litc.text = const_cast<char *>(v.p);
  }
}

// Anything but WH_LITN is read as a character literal, so callers must pass literal nodes. For
// null *v is untouched, which is why callers start from a zeroed value, an empty text.
bool fromnode(const wh_node_t *n, val_t *v) {
  if (n == nullptr) return false;
  if (n->kind == WH_LITN) {
    setnum(v, n->u.litn.value);
    return true;
  }
  v->num = false;
  v->p = n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf;
  v->len = n->u.litc.len;
  return true;
}

bool iscmp(const wh_node_t *node) {
  return node != nullptr &&
         ((node->kind >= WH_CEQ && node->kind <= WH_CGE) || (node->kind >= WH_CTEQ && node->kind <= WH_CTGE));
}

// The commonest row filter, a comparison of a double column with a numeric literal: its column node (the
// literal is the second child), or null for any other tree.
const wh_node_t *dblcmpcol(const wh_node_t *node) {
  // Just the 8-byte column on the left qualifies: shorter numbers need widening first, and a
  // literal on the left would reverse the order bits.
  if (!iscmp(node) || node->u.op.count < 2) return nullptr;
  const wh_node_t *a = node->u.op.kids[0], *b = node->u.op.kids[1];
  return a != nullptr && b != nullptr && a->kind == WH_NAME && a->vtype == -8 && b->kind == WH_LITN ? a : nullptr;
}

}  // namespace

hs_rc_t wheval(const wh_ctx_t *ctx, wh_node_t *node, const void *row, wh_node_t *value, int ordered,
               wh_fnstate_t *fs, int *truth) {
  // A comparison at the root whose value nobody asks for is the common row filter: straight to it. The
  // commonest of all, a double column against a numeric literal, is settled here with the same order.
  if (value == nullptr && truth != nullptr && iscmp(node)) {
    if (const wh_node_t *a = row != nullptr ? dblcmpcol(node) : nullptr; a != nullptr) {
      double x;
      std::memcpy(&x, static_cast<const uint8_t *>(row) + a->u.name.offset, 8);
      *truth = (numcmp(x, node->u.op.kids[1]->u.litn.value) & cmpmask(node->kind)) != 0;
      return 0;
    }
    // With a null row a column reference still comes here, and fetch reports it.
    return evalcmp(makeev(ctx, row, ordered, fs), node, truth, 0);
  }
  ev_t ev = makeev(ctx, row, ordered, fs);
  val_t v;
  int t = 0;
  hs_rc_t rc = eval(ev, node, &v, &t, 0);
  if (rc != 0) return rc;
  // The text of these nodes may be a child's or a call's, so it is copied into the result node
  // where it fits. Other texts are passed on by pointer.
  const bool keep = node != nullptr && (node->kind == WH_MIN || node->kind == WH_MAX || node->kind == WH_FLST);
  tonode(v, value, keep);
  if (truth != nullptr) *truth = t;
  return 0;
}

// Filters n rows lying stride bytes apart and writes the positions of the true ones to sel in
// ascending order; sel needs room for n entries. The column loop has to give the same answers as
// wheval row by row.
hs_rc_t whevalsel(const wh_ctx_t *ctx, wh_node_t *node, const void *rows, int64_t stride, int32_t n, int ordered,
                  wh_fnstate_t *fs, int32_t *sel, int32_t *nsel) {
  *nsel = 0;
  if (n <= 0) return 0;
  const auto *base = static_cast<const uint8_t *>(rows);
  int32_t m = 0;
  if (node == nullptr) {
    for (int32_t i = 0; i < n; ++i) sel[i] = i;
    *nsel = n;
    return 0;
  }
  // The double column against a literal: one loop over the rows' column without a call per row.
  if (const wh_node_t *a = base != nullptr ? dblcmpcol(node) : nullptr; a != nullptr) {
    const double lit = node->u.op.kids[1]->u.litn.value;
    const int mask = cmpmask(node->kind);
    const uint8_t *p = base + a->u.name.offset;
    // True just for a NaN. The flags in the block loop would all be 0 against such a literal, so
    // the order has to come from numcmp.
    if (lit != lit) {
      // A NaN literal (a missing value among them): the order row by row.
      for (int32_t i = 0; i < n; ++i, p += stride) {
        double x;
        std::memcpy(&x, p, 8);
        if ((numcmp(x, lit) & mask) != 0) sel[m++] = i;
      }
    } else {
      // numcmp against a number: less 1, greater 4, equal 2; a NaN is neither less, greater nor equal to it:
      // a missing value orders first (1), another NaN counts as equal (2).
      const uint64_t tlt = (mask & 1) != 0 ? 1 : 0, teq = (mask & 2) != 0 ? 1 : 0, tgt = (mask & 4) != 0 ? 1 : 0;
      // The truths of 64 rows at a time as bits, the NaNs beside them; then the positions of the true rows.
      for (int32_t at = 0; at < n; at += 64) {
        // The last block may be shorter: 100 rows are taken as 64 and then 36.
        const int32_t e = n - at < 64 ? n - at : 64;
        // Keeps the block's first row, because p moves on while the NaN rows are revisited below.
        const uint8_t *q = p;
        uint64_t word = 0, nans = 0;
        for (int32_t j = 0; j < e; ++j, p += stride) {
          double x;
          std::memcpy(&x, p, 8);
          const uint64_t lt = x < lit, gt = x > lit, eq = x == lit, nan = x != x;  // flags, not branches
          // Row j sets bit j. With mask 3 and the literal 10, the rows 7, 10, 12 give the bits 1,
          // 1, 0, so word is 3.
          word |= ((lt & tlt) | (gt & tgt) | (eq & teq)) << j;
          nans |= nan << j;
        }
        // A NaN row has left its bit at 0, so OR can add its truth here. nans & (nans - 1) clears
        // the lowest bit, so the loop runs once per NaN row.
        for (; nans != 0; nans &= nans - 1) {
          const int j = std::countr_zero(nans);
          double x;
          std::memcpy(&x, q + j * stride, 8);
          word |= (ismiss(x) ? tlt : teq) << j;
        }
        // Takes the set bits from the lowest up, which keeps the positions ascending: at 64 with
        // word 5 gives 64 and 66.
        for (; word != 0; word &= word - 1) sel[m++] = at + std::countr_zero(word);
      }
    }
    *nsel = m;
    return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    int truth = 0;
    const hs_rc_t rc = wheval(ctx, node, base != nullptr ? base + i * stride : nullptr, nullptr, ordered, fs, &truth);
    // The rows chosen before the failing one stay in sel and are counted in *nsel.
    if (rc != 0) {
      *nsel = m;
      return rc;
    }
    if (truth != 0) sel[m++] = i;
  }
  *nsel = m;
  return 0;
}

int whcmpop(const wh_ctx_t *ctx, const wh_node_t *a, const wh_node_t *b, int truncate) {
  // Gives 1, 2 or 4 like numcmp and txtcmp. Mixed types have a fixed order, text before number,
  // whichever side they are on.
  val_t x{}, y{};
  fromnode(a, &x);
  fromnode(b, &y);
  if (x.num) {
    if (!y.num) return 4;  // a text never equals a number; callers check the types before ordering
    return numcmp(x.d, y.d);
  }
  if (y.num) return 1;
  return txtcmp(smof(ctx), ctx != nullptr ? ctx->whenc : nullptr, x.p, x.len, y.p, y.len, truncate == 1);
}

int whsoundslike(const char *a, int32_t alen, const char *b, int32_t blen) {
  // The zeroed start makes a text that yields no code compare as four zero bytes, so two empty
  // texts sound alike. Input beyond 204 bytes is cut to the size of these buffers.
  char ca[204] = {0, 0, 0, 0};
  char cb[204] = {0, 0, 0, 0};
  int32_t la = alen > 204 ? 204 : alen;
  int32_t lb = blen > 204 ? 204 : blen;
  int32_t na = la, nb = lb;
  if (la > 0) whsoundex(la, &na, a, ca);
  if (lb > 0) whsoundex(lb, &nb, b, cb);
  return std::memcmp(ca, cb, 4) == 0 ? 1 : 0;
}

hs_rc_t whinnum(const wh_ctx_t *ctx, const wh_node_t *operand, wh_node_t *set, const void *row, int ordered,
                wh_fnstate_t *fs, int *found) {
  // The operand is an already computed literal node; the row is still needed because range bounds
  // in the set may be columns.
  if (found == nullptr || operand == nullptr) return HSTRACE(WH_RC_BADTREE);
  ev_t ev = makeev(ctx, row, ordered, fs);
  val_t a{};
  fromnode(operand, &a);
  if (!a.num) return HSTRACE(WH_RC_BADTREE);
  return innum(ev, a, set, 0, found);
}

hs_rc_t whinchar(const wh_ctx_t *ctx, const wh_node_t *operand, wh_node_t *set, const void *row, int ordered,
                 wh_fnstate_t *fs, int *found) {
  if (found == nullptr || operand == nullptr) return HSTRACE(WH_RC_BADTREE);
  ev_t ev = makeev(ctx, row, ordered, fs);
  val_t a{};
  fromnode(operand, &a);
  // inchar reads the value's text without checking its type, so a number must be stopped here.
  if (a.num) return HSTRACE(WH_RC_BADTREE);
  return inchar(ev, a, set, 0, found);
}

hs_rc_t whintrunc(const wh_ctx_t *ctx, const wh_node_t *operand, wh_node_t *set, const void *row, int ordered,
                  wh_fnstate_t *fs, int *found) {
  if (found == nullptr || operand == nullptr) return HSTRACE(WH_RC_BADTREE);
  ev_t ev = makeev(ctx, row, ordered, fs);
  val_t a{};
  fromnode(operand, &a);
  // As in whinchar, the type is settled before the search, since intrunc compares text only.
  if (a.num) return HSTRACE(WH_RC_BADTREE);
  return intrunc(ev, a, set, found);
}

hs_rc_t whevalpow(const wh_ctx_t *ctx, wh_node_t *node, const void *row, int32_t start, int ordered,
                  wh_fnstate_t *fs, double *out) {
  if (out == nullptr) return HSTRACE(WH_RC_BADTREE);
  // Children before start are left out, so a caller can ask for the right-hand part of a power
  // chain alone.
  ev_t ev = makeev(ctx, row, ordered, fs);
  return evalpow(ev, node, start, out, 0);
}

void whgetshort(const void *bytes, int32_t width, double *out) {
  // A failed conversion reads as 0.0, not as a missing value, and no status reaches the caller.
  if (hsnumexp(bytes, width, out) != 0) *out = 0.0;
}

int32_t whstrpos(const char *text, int32_t tlen, const char *pat, int32_t plen) {
  // A null or empty pattern is found at position 0, even in a null text, so the order of these
  // tests matters. A negative length stands for a NUL-terminated string.
  if (pat == nullptr) return 0;
  if (plen < 0) plen = static_cast<int32_t>(std::strlen(pat));
  if (plen == 0) return 0;
  if (text == nullptr) return -1;
  if (tlen < 0) tlen = static_cast<int32_t>(std::strlen(text));
  // The pattern must fit whole: "CA" in "ABCAB" is found at 2, and a pattern longer than the text
  // skips the loop. The first-byte test avoids most memcmp calls.
  for (int32_t i = 0; i + plen <= tlen; ++i) {
    if (text[i] == pat[0] && std::memcmp(text + i, pat, static_cast<size_t>(plen)) == 0) return i;
  }
  return -1;
}
