// Predicate transfer across join comparisons: the deterministic-function table, the transfer table, the
// transferable-condition test, the producer of a join column, the rewrite of a copied condition, the
// transfer in both directions and the orientation of column-versus-constant comparisons below a join.
#include "pjdxfer.h"

#include <cstring>

#include "sqldfrpull.h"
#include "sqlsym.h"
#include "sqltfindc.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqltprint.h"
#include "whfntab.h"
#include "xfmt.h"
#include "xpprint.h"

namespace {

// Functions whose value depends on their arguments only, blank padded to 9 characters, in byte order of
// those padded forms so that bisection finds them (DIM10 sorts before DIM2).
const char kDet[][10] = {
    "ABS      ", "ARCOS    ", "ARSIN    ", "ATAN     ", "BETAINV  ", "BYTE     ", "CEIL     ", "CINV     ",
    "COLLATE  ", "COMPRESS ", "COS      ", "COSH     ", "CSS      ", "CV       ", "DATEJUL  ", "DATEPART ",
    "DAY      ", "DHMS     ", "DIGAMMA  ", "DIM      ", "DIM1     ", "DIM10    ", "DIM2     ", "DIM3     ",
    "DIM4     ", "DIM5     ", "DIM6     ", "DIM7     ", "DIM8     ", "DIM9     ", "ERF      ", "ERFC     ",
    "EXP      ", "FINV     ", "FIPNAME  ", "FIPNAMEL ", "FIPSTATE ", "FLOOR    ", "FUZZ     ", "GAMINV   ",
    "GAMMA    ", "HBOUND   ", "HBOUND1  ", "HBOUND10 ", "HBOUND2  ", "HBOUND3  ", "HBOUND4  ", "HBOUND5  ",
    "HBOUND6  ", "HBOUND7  ", "HBOUND8  ", "HBOUND9  ", "HMS      ", "HOUR     ", "INDEX    ", "INDEXC   ",
    "INPUT    ", "INT      ", "INTCK    ", "INTNX    ", "JULDATE  ", "KURTOSIS ", "LBOUND   ", "LBOUND1  ",
    "LBOUND10 ", "LBOUND2  ", "LBOUND3  ", "LBOUND4  ", "LBOUND5  ", "LBOUND6  ", "LBOUND7  ", "LBOUND8  ",
    "LBOUND9  ", "LEFT     ", "LENGTH   ", "LGAMMA   ", "LOG      ", "LOG10    ", "LOG2     ", "MAX      ",
    "MDY      ", "MEAN     ", "MIN      ", "MINUTE   ", "MOD      ", "MONTH    ", "N        ", "NMISS    ",
    "POISSON  ", "PROBBETA ", "PROBBNML ", "PROBCHI  ", "PROBF    ", "PROBGAM  ", "PROBHYPR ", "PROBIT   ",
    "PROBNEGB ", "PROBNORM ", "PROBT    ", "PUT      ", "QTR      ", "RANGE    ", "RANK     ", "REPEAT   ",
    "REVERSE  ", "RIGHT    ", "ROUND    ", "SCAN     ", "SECOND   ", "SIGN     ", "SIN      ", "SINH     ",
    "SKEWNESS ", "SQRT     ", "STD      ", "STDERR   ", "STFIPS   ", "STNAME   ", "STNAMEL  ", "SUBSTR   ",
    "SUM      ", "TAN      ", "TANH     ", "TIMEPART ", "TINV     ", "TRIM     ", "TRUNC    ", "UPCASE   ",
    "USS      ", "VAR      ", "VERIFY   ", "WEEKDAY  ", "YEAR     ", "YYQ      ", "ZIPFIPS  ", "ZIPNAME  ",
    "ZIPNAMEL ", "ZIPSTATE "
};
constexpr int32_t kNDet = static_cast<int32_t>(sizeof kDet / sizeof kDet[0]);
static_assert(kNDet == 138, "138 deterministic functions");

constexpr int32_t kChildIn = 1, kChildWhere = 2, kChildEarly = 5, kChildAsgn = 6;

bool isop(const sql_node_t *n, int16_t lo, int16_t hi) { return n != nullptr && n->code >= lo && n->code <= hi; }
bool is(const sql_node_t *n, int16_t code) { return n != nullptr && n->code == code; }

// The symbol of a column reference, or null.
const sql_sym_t *symof(const sql_node_t *n) {
  return n != nullptr && n->code == SQL_SYM ? sqlsymof(n) : nullptr;
}

// Whether the leaf is the column: the symbol by table bit, column number and kind, or a table source's name
// leaf of that table column.
bool samecol(const sql_node_t *leaf, const sql_sym_t *col) {
  if (leaf == nullptr || col == nullptr) return false;
  if (const sql_sym_t *s = symof(leaf))
    return s == col || (s->tabbit == col->tabbit && s->ordinal == col->ordinal && s->kind == col->kind);
  if (leaf->code == SQL_NAME && col->kind == SYM_VAR)
    return leaf->tabset == static_cast<int64_t>(col->tabbit) && leaf->name.seqno == col->ordinal;
  return false;
}

constexpr int32_t kMsgNoFunc = 70;  // the function is not known

// Whether a deterministic name is TRANSLATE, which counts only when the WHERE functions have it; a failed
// lookup is reported.
bool detcall(const char *name, int32_t len) {
  if (pjddetfn(name, len) == 0) return false;
  int32_t n = len;
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n != 9) return true;
  for (int32_t i = 0; i < 9; ++i)
    if ((name[i] & ~0x20) != "TRANSLATE"[i]) return true;
  wh_fninfo_t info{};
  XF_FMTCODE code = 0;
  if (xffind("TRANSLATE", 9, 'U', &info, &code) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoFunc, 9, "TRANSLATE");
    return false;
  }
  return true;
}

// Whether an operand tree is built only of literals, operators, calculated items and calls of
// deterministic functions.
bool constexpr_ok(const sql_node_t *n) {
  if (n == nullptr) return true;
  switch (n->code) {
    case SQL_LITN:
    case SQL_LITC:
    case SQL_FMT:  // the format argument of PUT and INPUT
      return true;
    case SQL_SYM: {
      const sql_sym_t *s = sqlsymof(n);
      return s != nullptr && s->kind == SYM_CALC && detcall(s->name, s->namelen);
    }
    case SQL_FUNC:
      return detcall(n->func.name, n->func.namelen);
    case SQL_FNAM:
      return detcall(n->name.name, n->name.namelen);
    case SQL_SUBC:
    case SQL_SUBA:
    case SQL_LKUP:
    case SQL_EXST:
    case SQL_NEXS:
    case SQL_SALL:
    case SQL_SANY:
      return false;
    default:
      break;
  }
  if (sqtisleaf(n)) return false;  // names of columns, sub-query leaves and every other leaf
  for (int32_t k = 0; k < n->nkids; ++k)
    if (!constexpr_ok(sqtchild(n, k))) return false;
  return true;
}

// Whether an assignment list (ASGN entries, name first) assigns the symbol.
bool assigns(const sql_node_t *list, const sql_sym_t *col) {
  if (list == nullptr || sqtisleaf(list)) return false;
  for (int32_t k = 0; k < list->nkids; ++k) {
    const sql_node_t *a = sqtchild(list, k);
    if (is(a, SQL_ASGN) && samecol(sqtchild(a, 0), col)) return true;
  }
  return false;
}

bool hascase(const sql_node_t *n) {
  if (n == nullptr) return false;
  if (n->code == SQL_CASE || n->code == SQL_WHEN) return true;
  if (sqtisleaf(n)) return false;
  for (int32_t k = 0; k < n->nkids; ++k)
    if (hascase(sqtchild(n, k))) return true;
  return false;
}

// Whether the condition refers to a named expression whose definition holds a CASE or WHEN.
bool casecol(const sql_node_t *n) {
  if (n == nullptr) return false;
  if (const sql_sym_t *s = symof(n)) return s->kind == SYM_ASGN && hascase(s->tmp.expr);
  if (sqtisleaf(n)) return false;
  for (int32_t k = 0; k < n->nkids; ++k)
    if (casecol(sqtchild(n, k))) return true;
  return false;
}

// Whether a WHERE has a transferable conjunct on the column.
bool holds(const sql_node_t *where, const sql_node_t *col) {
  if (where == nullptr) return false;
  if (where->code == SQL_LAND) {
    for (int32_t k = 0; k < where->nkids; ++k)
      if (pjdxferok(sqtchild(where, k), col)) return true;
    return false;
  }
  return pjdxferok(where, col);
}

bool sameleaf(const sql_node_t *a, const sql_node_t *b) {
  if (a == nullptr || b == nullptr || a->code != b->code) return false;
  if (a->code == SQL_LITN) return std::memcmp(&a->litn.value, &b->litn.value, sizeof(double)) == 0;
  if (a->code == SQL_LITC)
    return a->litc.length == b->litc.length && std::memcmp(a->litc.text, b->litc.text, a->litc.length) == 0;
  return false;
}

// Whether the WHERE already holds a condition equal to `c`: the same operator on the same column (or the
// same name) with equal literals as its other operands.
bool present(const sql_node_t *where, const sql_node_t *c, const sql_sym_t *col) {
  if (where == nullptr) return false;
  if (where->code == SQL_LAND && c->code != SQL_LAND) {
    for (int32_t k = 0; k < where->nkids; ++k)
      if (present(sqtchild(where, k), c, col)) return true;
    return false;
  }
  if (where->code != c->code) return false;
  if (sqtisleaf(c)) return samecol(where, col) || (c->code == SQL_NAME && where->code == SQL_NAME &&
                                                 where->name.namelen == c->name.namelen &&
                                                 std::memcmp(where->name.name, c->name.name, c->name.namelen) == 0);
  if (where->nkids != c->nkids || c->nkids < 1) return false;
  const sql_node_t *wl = sqtchild(where, 0), *cl = sqtchild(c, 0);
  const bool namesame = is(wl, SQL_NAME) && is(cl, SQL_NAME) && wl->name.namelen == cl->name.namelen &&
                        std::memcmp(wl->name.name, cl->name.name, cl->name.namelen) == 0;
  if (!samecol(wl, col) && !namesame) return false;
  for (int32_t k = 1; k < c->nkids; ++k)
    if (!sameleaf(sqtchild(where, k), sqtchild(c, k))) return false;
  return true;
}

// Whether a condition holds a function call in the table source's form (FUNC) or in the symbol form.
void forms(const sql_node_t *n, bool *func, bool *calc) {
  if (n == nullptr) return;
  if (n->code == SQL_FUNC) *func = true;
  if (const sql_sym_t *s = symof(n))
    if (s->kind == SYM_CALC) *calc = true;
  if (sqtisleaf(n)) return;
  for (int32_t k = 0; k < n->nkids; ++k) forms(sqtchild(n, k), func, calc);
}

// Whether a condition holds anything a table source's engine does not evaluate: calls and calculated items,
// CASE and the other forms the WHERE pull-down keeps out of table sources.
bool engineok(const sql_node_t *n) {
  if (n == nullptr) return true;
  switch (n->code) {
    case SQL_CMPS:
    case SQL_CASE:
    case SQL_USET:
    case SQL_IVAL:
    case SQL_SUBC:
    case SQL_SWIT:
    case SQL_FCOA:
    case SQL_FTRN:
    case SQL_FLST:
    case SQL_FUNC:
      return false;
    default:
      break;
  }
  if (isop(n, SQL_STLO, SQL_STHI)) return false;
  if (const sql_sym_t *s = symof(n))
    if (s->kind != SYM_VAR) return false;
  if (sqtisleaf(n)) return true;
  for (int32_t k = 0; k < n->nkids; ++k)
    if (!engineok(sqtchild(n, k))) return false;
  return true;
}

// Replaces every reference to the old column below `n` by a copy of the new one.
void replcol(sql_stmtctx_t *ctx, sql_node_t *n, const sql_sym_t *oldsym, const sql_node_t *newcol, bool tosrc) {
  if (n == nullptr || sqtisleaf(n)) return;
  for (int32_t k = 0; k < n->nkids; ++k) {
    sql_node_t *c = sqtchild(n, k);
    if (c == nullptr) continue;
    if (samecol(c, oldsym)) {
      sqtcopy1(newcol, c);
      c->data = newcol->data;
      const sql_sym_t *ns = symof(newcol);
      if (tosrc && ns != nullptr && ns->kind == SYM_VAR) sqldfrnameleaf(c, ns, newcol->vtype);
    } else {
      replcol(ctx, c, oldsym, newcol, tosrc);
    }
  }
}

// Whether the expression refers to a named expression that the list assigns.
bool usesasgn(const sql_node_t *n, const sql_node_t *list) {
  if (n == nullptr) return false;
  if (const sql_sym_t *s = symof(n)) return s->kind == SYM_ASGN && assigns(list, s);
  if (sqtisleaf(n)) return false;
  for (int32_t k = 0; k < n->nkids; ++k)
    if (usesasgn(sqtchild(n, k), list)) return true;
  return false;
}

// Moves the assignment of the named expression from the producer's source-level list (child 6) to its
// early list (child 5), which the producer evaluates before its WHERE. An assignment whose expression uses
// another one of the source-level list stays where it is (it would be computed before what it reads): false.
bool earlyasgn(sql_stmtctx_t *ctx, sql_node_t *prod, const sql_sym_t *col) {
  sql_node_t *list = sqtchild(prod, kChildAsgn);
  int32_t at = -1;
  for (int32_t k = 0; list != nullptr && k < list->nkids && at < 0; ++k) {
    const sql_node_t *a = sqtchild(list, k);
    if (is(a, SQL_ASGN) && samecol(sqtchild(a, 0), col)) at = k;
  }
  if (at < 0) return false;
  sql_node_t *a = sqtchild(list, at);
  if (usesasgn(sqtchild(a, 1), list)) return false;
  sql_node_t *early = sqtchild(prod, kChildEarly);
  if (early == nullptr) {
    early = sqtnew(ctx, SQL_ERLY);
    sqtsetchild(ctx, prod, kChildEarly, early);
  }
  sqtsetchild(ctx, early, -1, a);
  early->tabset |= a->tabset;
  sqtsetchild(ctx, list, at, nullptr);
  sqtpack(ctx, list);
  if (list->nkids == 0) {
    sqtfree(ctx, &list);
    prod->kids[kChildAsgn] = nullptr;
    while (prod->nkids > 0 && prod->nkids <= SQT_SLOTS && prod->kids[prod->nkids - 1] == nullptr) --prod->nkids;
  } else {
    list->tabset = 0;
    for (int32_t k = 0; k < list->nkids; ++k)
      if (const sql_node_t *m = sqtchild(list, k)) list->tabset |= m->tabset;
  }
  return true;
}

// The transfer of the conditions on `from` (held below the source `fromsrc`) to the producer of `to`
// (below `tosrc`) for the comparison to g from.
int32_t transfer(sql_stmtctx_t *ctx, sql_node_t *sources, sql_node_t *tosrcnode, sql_node_t *fromsrc,
                 const sql_node_t *to, const sql_node_t *from, int16_t g) {
  const sql_sym_t *tosym = symof(to), *fromsym = symof(from);
  if (tosym == nullptr || fromsym == nullptr || tosrcnode == nullptr || fromsrc == nullptr) return 0;
  if (tosrcnode->code == SQL_EXTR) return 0;
  sql_node_t *holder = pjdprod(ctx, static_cast<int64_t>(fromsym->tabbit), sources, fromsrc, from, 1, nullptr);
  if (holder == nullptr) return 0;
  sql_node_t *where = sqtchild(holder, kChildWhere);
  if (where == nullptr) return 0;
  int32_t added = 0;
  const int32_t n = where->code == SQL_LAND ? where->nkids : 1;
  for (int32_t k = 0; k < n; ++k) {
    const sql_node_t *conj = where->code == SQL_LAND ? sqtchild(where, k) : where;
    if (!pjdxferok(conj, from)) continue;
    const int16_t code = sqtisleaf(conj) ? 0 : conj->code;
    const int16_t op = pjdxferop(code, g);
    if (op == 0 && code != 0) continue;
    if (code == 0 && g != SQL_CEQ) continue;
    sql_node_t *prod = pjdprod(ctx, static_cast<int64_t>(tosym->tabbit), sources, tosrcnode, to, 0, conj);
    // The producer is an operator below the join; a set operation standing as a join source has none.
    if (prod == nullptr || prod == sources || !isop(prod, SQL_STLO, SQL_STHI)) continue;
    // The DICTIONARY sources take no copy; a named expression the producer computes after its WHERE is
    // computed before it instead, when it can be.
    if (prod->code == SQL_SOB) continue;
    if (pjdearly(ctx, prod, tosym) != 0) continue;
    const bool tosrc = prod->code == SQL_SRC;
    if (tosrc && tosym->kind != SYM_VAR) continue;
    sql_node_t *copy = sqtdup(ctx, conj);
    if (code != 0) copy->code = op;
    copy->flags2 = static_cast<int16_t>(copy->flags2 | PJD_NF_NOXFER);
    if (func_to_symF(ctx, copy, to, tosrc ? 1 : 0, from) != 0) {
      sqtfreetree(ctx, &copy);
      continue;
    }
    if (present(sqtchild(prod, kChildWhere), copy, tosym)) {
      sqtfreetree(ctx, &copy);
      continue;
    }
    sqtandin(ctx, copy, -1, prod, kChildWhere);
    if (sql_node_t *w = sqtchild(prod, kChildWhere)) w->tabset |= static_cast<int64_t>(tosym->tabbit);
    ++added;
  }
  return added;
}

}  // namespace

int32_t pjddetcount(void) { return kNDet; }
const char *pjddetname(int32_t k) { return k >= 0 && k < kNDet ? kDet[k] : nullptr; }

int pjddetfn(const char *name, int32_t len) {
  if (name == nullptr) return 0;
  while (len > 0 && name[len - 1] == ' ') --len;
  if (len <= 0 || len > 9) return 0;
  char key[10];
  std::memset(key, ' ', 9);
  key[9] = '\0';
  for (int32_t i = 0; i < len; ++i) {
    const char c = name[i];
    key[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (std::memcmp(key, "TRANSLATE", 9) == 0) return 1;
  int32_t lo = 0, hi = kNDet;
  while (lo < hi) {
    const int32_t mid = (lo + hi) / 2;
    if (std::memcmp(kDet[mid], key, 9) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo < kNDet && std::memcmp(kDet[lo], key, 9) == 0 ? 1 : 0;
}

int16_t pjdmirror(int16_t code) {
  switch (code) {
    case SQL_CLT: return SQL_CGT;
    case SQL_CGT: return SQL_CLT;
    case SQL_CLE: return SQL_CGE;
    case SQL_CGE: return SQL_CLE;
    default: return code;
  }
}

int16_t pjdxferop(int16_t conj, int16_t g) {
  if (g < SQL_CLO || g > SQL_CHI) return 0;
  switch (conj) {
    case SQL_CEQ: return g;
    case SQL_CNE: return g == SQL_CEQ ? SQL_CNE : 0;
    case SQL_CLT: return g == SQL_CEQ || g == SQL_CLT || g == SQL_CLE ? SQL_CLT : 0;
    case SQL_CLE: return g == SQL_CEQ || g == SQL_CLE ? SQL_CLE : g == SQL_CLT ? SQL_CLT : 0;
    case SQL_CGT: return g == SQL_CEQ || g == SQL_CGT || g == SQL_CGE ? SQL_CGT : 0;
    case SQL_CGE: return g == SQL_CEQ || g == SQL_CGE ? SQL_CGE : g == SQL_CGT ? SQL_CGT : 0;
    default: break;
  }
  if (conj == 0 || (conj >= SQL_ISLO && conj <= SQL_ISHI)) return g == SQL_CEQ ? (conj == 0 ? 0 : conj) : 0;
  return 0;
}

int pjdxferok(const sql_node_t *cond, const sql_node_t *col) {
  const sql_sym_t *s = symof(col);
  if (cond == nullptr || s == nullptr || (cond->flags2 & PJD_NF_NOXFER) != 0) return 0;
  if (sqtisleaf(cond)) return samecol(cond, s) ? 1 : 0;
  if (!isop(cond, SQL_CLO, SQL_CHI) && !isop(cond, SQL_ISLO, SQL_ISHI)) return 0;
  if (cond->nkids < 1 || !samecol(sqtchild(cond, 0), s)) return 0;
  for (int32_t k = 1; k < cond->nkids; ++k)
    if (!constexpr_ok(sqtchild(cond, k))) return 0;
  return 1;
}

sql_node_t *pjdprod(sql_stmtctx_t *ctx, int64_t mask, sql_node_t *parent, sql_node_t *node, const sql_node_t *col,
                    int32_t mode, const sql_node_t *cond) {
  const sql_sym_t *s = symof(col);
  if (s == nullptr || (s->kind != SYM_VAR && s->kind != SYM_ASGN && s->kind != SYM_DICT)) return nullptr;
  for (int32_t depth = 0; node != nullptr && depth < 10000; ++depth) {
    if (mode == 1 && holds(sqtchild(node, kChildWhere), col)) return node;
    sql_node_t *next = nullptr;
    switch (node->code) {
      case SQL_FIL:
      case SQL_UNIQ:
      case SQL_SORT:
      case SQL_STJ:
        if (s->kind == SYM_ASGN &&
            (assigns(sqtchild(node, kChildAsgn), s) || assigns(sqtchild(node, kChildEarly), s)))
          return mode == 1 ? nullptr : node;
        next = sqtchild(node, kChildIn);
        break;
      case SQL_NSCT:
      case SQL_NALL:
      case SQL_OTRU:
      case SQL_JOIN: {
        sql_node_t *list = sqtchild(node, kChildIn);
        const int32_t pos = sqltfindc(mask, list);
        next = pos >= 0 ? sqtchild(list, pos) : nullptr;
        break;
      }
      case SQL_REPS: {
        sql_node_t *in = sqtchild(node, kChildIn), *more = sqtchild(node, 3);
        const int64_t m = static_cast<int64_t>(static_cast<int32_t>(mask));
        if (in != nullptr && (in->tabset & m) == m) {
          next = in;
        } else if (more != nullptr && (more->tabset & m) == m && isop(more, SQL_STLO, SQL_STHI)) {
          next = more;
        } else {
          const int32_t pos = sqltfindc(mask, more);
          next = pos >= 0 ? sqtchild(more, pos) : nullptr;
        }
        break;
      }
      case SQL_UNIO:
      case SQL_UALL:
      case SQL_XCPT:
      case SQL_XALL:
        if (isop(parent, SQL_SETL, SQL_SETH)) return nullptr;
        return mode == 1 ? nullptr : parent;
      case SQL_EXTR:
      case SQL_AGGR:
        return mode == 1 ? nullptr : parent;
      case SQL_SRC:
      case SQL_SOB:
        if (mode == 1) return nullptr;
        return casecol(cond) ? parent : node;
      default:
        return mode == 1 ? nullptr : node;
    }
    if (next == nullptr) return mode == 1 ? nullptr : node;
    // Through a FROM list of a join the parent stays the operator above the list's entry.
    parent = node;
    node = next;
  }
  (void)ctx;
  return nullptr;
}

int32_t pjdearly(sql_stmtctx_t *ctx, sql_node_t *prod, const sql_sym_t *col) {
  if (prod == nullptr || col == nullptr || col->kind != SYM_ASGN) return 0;
  if (!assigns(sqtchild(prod, kChildAsgn), col)) return 0;
  return earlyasgn(ctx, prod, col) ? 0 : -1;
}

int32_t func_to_symF(sql_stmtctx_t *ctx, sql_node_t *cond, const sql_node_t *newcol, int32_t tosrc,
                     const sql_node_t *oldcol) {
  const sql_sym_t *oldsym = symof(oldcol);
  if (cond == nullptr || newcol == nullptr || oldsym == nullptr) return -1;
  bool func = false, calc = false;
  forms(cond, &func, &calc);
  // A function call keeps the form of the place it was written for; one that would have to change form is
  // not rewritten here, and the copy is dropped.
  if ((tosrc && calc) || (!tosrc && func)) return -1;
  // A table source's WHERE holds only what its engine evaluates.
  if (tosrc && !engineok(cond)) return -1;
  if (sqtisleaf(cond)) {
    if (!samecol(cond, oldsym)) return -1;
    const int16_t flags = cond->flags2;
    sqtcopy1(newcol, cond);
    cond->data = newcol->data;
    const sql_sym_t *ns = symof(newcol);
    if (tosrc && ns != nullptr && ns->kind == SYM_VAR) sqldfrnameleaf(cond, ns, newcol->vtype);
    cond->flags2 = flags;
  } else {
    replcol(ctx, cond, oldsym, newcol, tosrc != 0);
  }
  cond->tabset = newcol->tabset;
  if (const sql_sym_t *ns = symof(newcol)) cond->tabset = static_cast<int64_t>(static_cast<int32_t>(ns->tabbit));
  return 0;
}

int32_t pjdxfer(sql_stmtctx_t *ctx, sql_node_t *sources, int32_t lpos, int32_t rpos, const sql_node_t *cmp) {
  if (sources == nullptr || cmp == nullptr || !isop(cmp, SQL_CLO, SQL_CHI)) return 0;
  return transfer(ctx, sources, sqtchild(sources, lpos), sqtchild(sources, rpos), sqtchild(cmp, 0),
                  sqtchild(cmp, 1), cmp->code);
}

int32_t pjdxferrev(sql_stmtctx_t *ctx, sql_node_t *sources, int32_t lpos, int32_t rpos, const sql_node_t *cmp) {
  if (sources == nullptr || cmp == nullptr || !isop(cmp, SQL_CLO, SQL_CHI)) return 0;
  return transfer(ctx, sources, sqtchild(sources, rpos), sqtchild(sources, lpos), sqtchild(cmp, 1),
                  sqtchild(cmp, 0), pjdmirror(cmp->code));
}

namespace {

bool iscolumn(const sql_node_t *n) {
  if (n == nullptr) return false;
  if (n->code == SQL_NAME) return true;
  const sql_sym_t *s = symof(n);
  return s != nullptr && (s->kind == SYM_VAR || s->kind == SYM_ASGN || s->kind == SYM_DICT);
}

void normwhere(sql_node_t *w, int64_t mask) {
  if (w == nullptr) return;
  if (w->code == SQL_LAND) {
    for (int32_t k = 0; k < w->nkids; ++k) normwhere(sqtchild(w, k), mask);
    return;
  }
  if (!isop(w, SQL_CLO, SQL_CHI) || w->nkids != 2) return;
  sql_node_t *l = sqtchild(w, 0), *r = sqtchild(w, 1);
  (void)mask;
  if (iscolumn(l) && constexpr_ok(r)) return;
  if (iscolumn(r) && constexpr_ok(l)) {
    // The column goes to the left, the operator mirrored with it.
    w->kids[0] = r;
    w->kids[1] = l;
    w->code = pjdmirror(w->code);
  }
}

void normbelow(sql_node_t *n, int32_t depth) {
  if (n == nullptr || sqtisleaf(n) || depth > 1000) return;
  if (isop(n, SQL_STLO, SQL_STHI)) {
    normwhere(sqtchild(n, kChildWhere), n->tabset);
    normbelow(sqtchild(n, kChildIn), depth + 1);
    if (n->code == SQL_REPS) normbelow(sqtchild(n, 3), depth + 1);
  } else if (n->code == SQL_FROM) {
    for (int32_t k = 0; k < n->nkids; ++k) normbelow(sqtchild(n, k), depth + 1);
  }
}

}  // namespace

void pjdnorm(sql_stmtctx_t *ctx, sql_node_t *join) {
  (void)ctx;
  if (join == nullptr || sqtisleaf(join)) return;
  normbelow(sqtchild(join, kChildIn), 0);
}
