// The SQL text generator for rewritten statements: operators, special forms, names, literals, table sources
// and SELECT statements written back as SQL text. Every name must be an ordinary name and every character
// literal has its quotes doubled, so that the text the parser reads again is the statement it came from.
#include "sqltreetxt.h"

#include <algorithm>
#include <climits>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "sqlaggrn.h"
#include "sqllit.h"
#include "sqlsym.h"
#include "sqtnode.h"
#include "xfmt.h"
#include "xmkpool.h"
#include "xpprint.h"

const sqltxtop_t sqltreetxtop[] = {
    {".", SQL_TDOT, 0, 0},          {".", SQL_VDOT, 0, 0},          {", ", SQL_OBJ, 0, 0},
    {", ", SQL_FROM, 0, 0},         {", ", SQL_GRP, 0, 0},          {", ", SQL_ORDR, 0, 0},
    {" or ", SQL_LOR, 0, 1},        {" and ", SQL_LAND, 0, 1},      {" thru ", SQL_RANB, 0, 0},
    {" ^thru^ ", SQL_RANN, 0, 0},   {" thru^ ", SQL_RANL, 0, 0},    {" ^thru ", SQL_RANH, 0, 0},
    {"not ", SQL_LNOT, 2, 1},       {" is null", SQL_ISNL, 1, 1},   {" is not null", SQL_NTNL, 1, 1},
    {"exists", SQL_EXST, 2, 0},     {"not exists", SQL_NEXS, 2, 0}, {", ", SQL_SET, 0, 1},
    {" =* ", SQL_SDX, 0, 1},        {" not =* ", SQL_NSDX, 0, 1},   {" = ", SQL_CEQ, 0, 1},
    {" <> ", SQL_CNE, 0, 1},        {" <> ", SQL_CNE, 0, 1},        {" < ", SQL_CLT, 0, 1},
    {" <= ", SQL_CLE, 0, 1},        {" > ", SQL_CGT, 0, 1},         {" >= ", SQL_CGE, 0, 1},
    {" + ", SQL_AADD, 0, 1},        {" - ", SQL_ASUB, 0, 1},        {" * ", SQL_AMUL, 0, 1},
    {" / ", SQL_ADIV, 0, 1},        {" -", SQL_ANEG, 2, 0},         {" || ", SQL_CONC, 0, 1},
    {" asc", SQL_ASC, 1, 0},        {" desc", SQL_DESC, 1, 0},      {" then ", SQL_SPRD, 0, 0},
    {" then ", SQL_FCAT, 0, 0},     {"validate ", SQL_SVAL, 2, 0},  {" eqt ", SQL_CTEQ, 0, 1},
    {" net ", SQL_CTNE, 0, 1},      {" ltt ", SQL_CTLT, 0, 1},      {" let ", SQL_CTLE, 0, 1},
    {" gtt ", SQL_CTGT, 0, 1},      {" get ", SQL_CTGE, 0, 1},      {"", 29999, 3, 0},
};

namespace {

// Appends n bytes formatted already. A piece that does not fit moves the text into a buffer of
// n + 2 x capacity - 1 bytes; when that cannot be had the generation fails (sticky), and nothing more is
// written.
void append(sqltxt_state_t *st, const char *s, int32_t n) {
  if (st->outrc != 0 || n <= 0) return;
  if (n > st->outfree) {
    const int64_t cap = static_cast<int64_t>(n) + 2 * static_cast<int64_t>(st->outcap) - 1;
    char *nb = cap < INT32_MAX ? static_cast<char *>(xmkalloc(st->pool, static_cast<size_t>(cap), 0)) : nullptr;
    if (nb == nullptr || nb == XMK_EMPTY) {
      st->outrc = SQLTXT_RC_FAIL;
      return;
    }
    if (st->outlen > 0) std::memcpy(nb, st->out, static_cast<size_t>(st->outlen));
    xmkfree(st->pool, st->out, st->outcap);
    st->out = nb;
    st->outcap = static_cast<int32_t>(cap);
    st->outfree = st->outcap - 1 - st->outlen;
  }
  std::memcpy(st->out + st->outlen, s, static_cast<size_t>(n));
  for (int32_t i = n; i > 0; --i)
    if (s[i - 1] == '\n') {
      st->linestart = st->outlen + i;
      break;
    }
  st->outlen += n;
  st->outfree -= n;
}

// Formats one short piece (a word, a quote mark, a number) with the print layer's formatter into the
// scratch buffer, then appends it.
template <class... A>
void putf(sqltxt_state_t *st, const char *fmt, A... args) {
  if (st->outrc != 0) return;
  append(st, st->scratch, xpfmt(st->scratch, st->scratchlen, fmt, args...));
}

// Appends n bytes of text as "%*s" pieces. The formatter's line holds a few hundred characters, so a long
// text goes in parts; a part that does not come back whole fails the generation.
void put(sqltxt_state_t *st, const char *s, int32_t n) {
  constexpr int32_t kPart = 128;
  for (int32_t i = 0; i < n && st->outrc == 0; i += kPart) {
    const int32_t m = std::min(kPart, n - i);
    const int32_t got = xpfmt(st->scratch, st->scratchlen, "%*s", m, s + i);
    if (got != m) {
      st->outrc = SQLTXT_RC_FAIL;
      return;
    }
    append(st, st->scratch, got);
  }
}
void put(sqltxt_state_t *st, const char *s) { put(st, s, static_cast<int32_t>(std::strlen(s))); }
hs_rc_t putsubp(sqltxt_state_t *st, const sql_node_t *leaf);
hs_rc_t sqltxtsubq(sqltxt_state_t *st, sql_node_t *sub);
hs_rc_t sqltxtquery(sqltxt_state_t *st, sql_node_t *q, sql_node_t *list, sql_node_t *order, int32_t distinct);
hs_rc_t sqltxtfrom(sqltxt_state_t *st, sql_node_t *src);
hs_rc_t sqltxtsetop(sqltxt_state_t *st, sql_node_t *s, sql_node_t *order);
hs_rc_t sqltxtsrc(sqltxt_state_t *st, sql_node_t *src);
bool execform(const sql_node_t *n);
void sqltxtunmark(sql_node_t *n);
void finddict(sqltxt_state_t *st, const sql_node_t *n);
void finddrv(sqltxt_state_t *st, sql_node_t *n);
int32_t derivedof(const sqltxt_state_t *st, const sql_node_t *n);
hs_rc_t putviewcol(sqltxt_state_t *st, const sql_node_t *leaf, const sql_sym_t *s, bool *done);

const sqltxtop_t *oprow(int32_t code) {
  const sqltxtop_t *r = sqltreetxtop;
  while (r->code != 29999 && r->code != code) ++r;
  return r;
}

int32_t trimlen(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

// An ordinary name: a letter or underscore, then letters, digits and underscores. Anything else could
// only be written as a name literal, which this generator never writes.
bool plainname(const char *s, int32_t n) {
  if (n <= 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
  }
  return true;
}

hs_rc_t putname(sqltxt_state_t *st, const char *s, int32_t n) {
  n = trimlen(s, n);
  if (!plainname(s, n)) return SQLTXT_RC_FAIL;
  put(st, s, n);
  return 0;
}

// A format's code, looked up on its first use in a generation. A format that cannot be found is named on
// the log and the literal cannot be written.
bool litfmt(int64_t *code, const char *name) {
  if (*code != -1) return true;
  if (xffind(name, static_cast<int32_t>(std::strlen(name)), 'F', nullptr, code) == 0) return true;
  *code = -1;
  xpprintf("%s", name);
  return false;
}

// The literal text of a date (kind 1), time (2) or date-time (3) value through its format, as the literal
// reader takes it back: a time of day from 13:00 on is written twelve hours earlier with "PM" (the reader
// takes an hour above 12 only so), and fractions of a second with the fewest decimals that read back as the
// value itself. A value whose text does not read back exactly cannot be written.
hs_rc_t putdtlit(sqltxt_state_t *st, double v, int32_t kind) {
  int64_t *code = kind == 1 ? &st->datefmt : kind == 2 ? &st->timefmt : &st->dtfmt;
  if (!litfmt(code, kind == 1 ? "DATE" : kind == 2 ? "TIME" : "DATETIME")) return SQLTXT_RC_FAIL;
  if (kind == 2 && (v < 0 || v >= 86400)) return SQLTXT_RC_FAIL;
  const double tod = kind == 1 ? 0 : kind == 2 ? v : v - std::floor(v / 86400.0) * 86400.0;
  const bool pm = kind != 1 && tod >= 46800;
  const double w = pm ? v - 43200 : v;
  // DATE9; TIME in 20 columns; DATETIME wide enough to keep its four-digit year with any decimals.
  const int32_t width = kind == 1 ? 9 : kind == 2 ? 20 : 40;
  const int32_t maxdec = kind == 1 ? 0 : 12;
  for (int32_t dec = 0; dec <= maxdec; ++dec) {
    char b[48];
    std::memset(b, ' ', sizeof b);
    const int frc = xffmt(nullptr, &w, 8, width, dec, b, 0, *code);
    if (frc != 0 && frc != 2) return SQLTXT_RC_FAIL;
    int32_t from = 0;
    while (from < width && b[from] == ' ') ++from;
    int32_t n = trimlen(b + from, width - from);
    if (n <= 0 || std::memchr(b + from, '*', static_cast<size_t>(n)) != nullptr) return SQLTXT_RC_FAIL;
    char text[48];
    std::memcpy(text, b + from, static_cast<size_t>(n));
    if (pm) {
      text[n++] = 'P';
      text[n++] = 'M';
    }
    double back = 0;
    if (sqldtlit(text, n, kind, &back) != 0 || back != v) continue;
    putf(st, "%'%*s%'%s", n, text, kind == 1 ? "D" : kind == 2 ? "T" : "DT");
    st->lastkind = 3;
    return 0;
  }
  return SQLTXT_RC_FAIL;
}

hs_rc_t putlitn(sqltxt_state_t *st, const sql_node_t *leaf) {
  const double v = leaf->litn.value;
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // A missing value has no plain literal form here.
  if ((bits >> 48) == 0xffff || !std::isfinite(v)) return SQLTXT_RC_FAIL;
  switch (leaf->litn.kind) {
    case 0: {
      // The shortest form that reads back as the same double.
      char b[40];
      for (int prec = 15; prec <= 17; ++prec) {
        std::snprintf(b, sizeof b, "%.*g", prec, v);
        if (std::strtod(b, nullptr) == v) break;
      }
      put(st, b);
      st->lastkind = 1;
      return 0;
    }
    case 1:
    case 2:
    case 3:
      return putdtlit(st, v, leaf->litn.kind);
    default:
      return SQLTXT_RC_LITKIND;
  }
}

// Whether any of the read, write and alter passwords is set (not blank).
bool anypassword(const char (*pw)[8]) {
  if (pw == nullptr) return false;
  for (int i = 0; i < 3; ++i)
    if (trimlen(pw[i], 8) > 0) return true;
  return false;
}

hs_rc_t putsrc(sqltxt_state_t *st, const sql_node_t *t) {
  const sql_tabref_t *r = static_cast<const sql_tabref_t *>(t->tabl.tabref);
  const char *lib = r != nullptr ? r->libref : t->tabl.libref;
  bool pwset = false;
  hs_rc_t rc;
  if (trimlen(lib, 8) > 0) {
    if ((rc = putname(st, lib, 8)) != 0) return rc;
    put(st, ".");
  }
  if (r != nullptr) {
    if ((rc = putname(st, r->name, r->namelen)) != 0) return rc;
    if (r->aliaslen > 0 && r->alias[0] != ' ') {
      put(st, " ");
      if ((rc = putname(st, r->alias, r->aliaslen)) != 0) return rc;
    }
    pwset = anypassword(r->passwords);
  } else {
    if ((rc = putname(st, t->tabl.name, t->tabl.namelen)) != 0) return rc;
    pwset = anypassword(t->tabl.passwords);
  }
  // Data-set options are free text that this generator cannot vouch for, and a table opened with a
  // password can only be written with the password blanked out: such a source cannot be written.
  const int32_t optlen = r != nullptr ? r->optlen : t->tabl.optlen;
  if (optlen > 0 || pwset) return SQLTXT_RC_FAIL;
  return 0;
}

hs_rc_t putdictcol(sqltxt_state_t *st, const sql_sym_t *s);

hs_rc_t putsym(sqltxt_state_t *st, const sql_node_t *leaf) {
  const sql_sym_t *s = static_cast<const sql_sym_t *>(leaf->symb.sym);
  if (s == nullptr) return SQLTXT_RC_FAIL;
  bool done = false;
  const hs_rc_t vrc = putviewcol(st, leaf, s, &done);
  if (done) return vrc;
  if (s->kind == SYM_AGGR) return sqltxtaggr(st, s);
  if (s->kind == SYM_ASGN && s->namelen >= 4 && strncasecmp(s->name, "#TEM", 4) == 0 && s->tmp.expr != nullptr)
    return sqltxtexpr(st, s->tmp.expr, 1);
  if (s->kind == SYM_ASGN && (leaf->symb.ref & 0x4) != 0 && s->tmp.expr != nullptr)
    return sqltxtexpr(st, s->tmp.expr, 1);
  if ((leaf->symb.ref & 0x40) != 0) {
    put(st, "calculated ");
    return putname(st, s->name, s->namelen);
  }
  // Within a select item another item's name does not read as that item: its expression is written.
  if (st->initem > 0 && s->kind == SYM_ASGN && s->tmp.expr != nullptr) {
    sql_node_t *e = s->tmp.expr;
    if (e->code == SQL_ASGN) e = sqtchild(e, 1);
    if (e == nullptr || e->code == SQL_SWIT) return SQLTXT_RC_FAIL;
    return sqltxtexpr(st, e, 1);
  }
  if (s->kind == SYM_VAR) {
    const bool outer = (leaf->symb.ref & SQL_SYMREF_OUTER) != 0;
    st->corr += outer ? 1 : 0;
    const hs_rc_t rc = sqltxtqname(st, s->name, s->namelen, s->var.tabref, 0);
    st->corr -= outer ? 1 : 0;
    return rc;
  }
  return putdictcol(st, s);
}

// A column by its name; a DICTIONARY column qualified by its table's alias, or by the table's name.
hs_rc_t putdictcol(sqltxt_state_t *st, const sql_sym_t *s) {
  if (s->kind == SYM_DICT && s->tabbit != 0) {
    // A DICTIONARY column: qualified by its table's alias, or by the table's name.
    const int32_t no = __builtin_ctz(static_cast<uint32_t>(s->tabbit));
    const sql_node_t *t = no < 32 ? st->dicttab[no] : nullptr;
    if (t != nullptr) {
      hs_rc_t rc;
      if (t->sobt.aliaslen > 0 && t->sobt.alias[0] != ' ') {
        rc = putname(st, t->sobt.alias, t->sobt.aliaslen);
      } else {
        rc = putname(st, t->sobt.name, t->sobt.namelen);
      }
      if (rc != 0) return rc;
      put(st, ".");
    }
    return putname(st, s->name, s->namelen);
  }
  return sqltxtqname(st, s->name, s->namelen, nullptr, 0);
}

// The children from `from` on, separated by `sep`.
hs_rc_t putlist(sqltxt_state_t *st, const sql_node_t *n, int32_t from, const char *sep, int32_t depth) {
  for (int32_t i = from; i < n->nkids; ++i) {
    if (i > from) put(st, sep);
    const hs_rc_t rc = sqltxtexpr(st, sqtchild(n, i), depth);
    if (rc != 0) return rc;
  }
  return 0;
}

// One item of an IN value set tested against A: a range by its bounds (a bound of "^" excluded), anything
// else by equality.
hs_rc_t putinitem(sqltxt_state_t *st, sql_node_t *a, sql_node_t *it, bool neg) {
  hs_rc_t rc;
  if (it == nullptr) return SQLTXT_RC_FAIL;
  if (it->code < SQL_RANB || it->code > SQL_RANN) {
    if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
    put(st, neg ? " <> " : " = ");
    return sqltxtexpr(st, it, 1);
  }
  sql_node_t *lo = sqtchild(it, 0);
  sql_node_t *hi = sqtchild(it, 1);
  if (lo == nullptr || hi == nullptr || it->nkids != 2) return SQLTXT_RC_FAIL;
  if (it->code == SQL_RANB) {
    if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
    put(st, neg ? " not between " : " between ");
    if ((rc = sqltxtexpr(st, lo, 1)) != 0) return rc;
    put(st, " and ");
    return sqltxtexpr(st, hi, 1);
  }
  // Both bounds of "^thru^" are excluded: BETWEEN would take them in.
  put(st, neg ? "not (" : "(");
  if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
  put(st, it->code == SQL_RANL ? " >= " : " > ");
  if ((rc = sqltxtexpr(st, lo, 1)) != 0) return rc;
  put(st, " and ");
  if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
  put(st, it->code == SQL_RANH ? " <= " : " < ");
  if ((rc = sqltxtexpr(st, hi, 1)) != 0) return rc;
  put(st, ")");
  return 0;
}

// An IN whose value set holds ranges: one range by its bounds, several items as their disjunction.
hs_rc_t putinrange(sqltxt_state_t *st, sql_node_t *a, sql_node_t *set, bool neg) {
  if (set->nkids == 1) return putinitem(st, a, sqtchild(set, 0), neg);
  put(st, neg ? "not (" : "(");
  for (int32_t i = 0; i < set->nkids; ++i) {
    if (i > 0) put(st, " or ");
    const hs_rc_t rc = putinitem(st, a, sqtchild(set, i), false);
    if (rc != 0) return rc;
  }
  put(st, ")");
  return 0;
}

hs_rc_t putselect(sqltxt_state_t *st, sql_node_t *sel, sql_node_t *order, int32_t distinct) {
  hs_rc_t rc;
  // A select reached other than as the statement itself (or an operand of its set operator) is a
  // sub-query and is parenthesised.
  const bool nested = st->level > 0 || st->top == 0;
  ++st->level;
  if (!nested)
    put(st, st->outlen == 0 ? " select " : "select ");
  else
    put(st, "( select ");
  if (sel->code == SQL_SELU || distinct) put(st, "distinct ");
  sql_node_t *list = sqtchild(sel, 0);
  if (list == nullptr || list->code == SQL_NULL || list->nkids <= 0)
    put(st, "*");
  else if ((rc = putlist(st, list, 0, ", ", 0)) != 0)
    return rc;
  sql_node_t *from = sqtchild(sel, 1);
  if (from == nullptr) return SQLTXT_RC_FAIL;
  put(st, " from ");
  if ((rc = sqltxtexpr(st, from, 0)) != 0) return rc;
  static const char *const words[] = {" where ", " group by ", " having ", " order by "};
  for (int32_t i = 2; i < 6 && i < sel->nkids; ++i) {
    sql_node_t *c = sqtchild(sel, i);
    if (c == nullptr || c->code == SQL_NULL) continue;
    put(st, words[i - 2]);
    if ((rc = sqltxtexpr(st, c, 0)) != 0) return rc;
  }
  if (sel->nkids > 6) return SQLTXT_RC_FAIL;
  if (order != nullptr && order->code != SQL_NULL) {
    put(st, " order by ");
    if ((rc = sqltxtexpr(st, order, 0)) != 0) return rc;
  }
  if (nested) put(st, " )");
  --st->level;
  return 0;
}

// ---- Queries of the prepared tree: table sources, filters, joins, outer joins, aggregations, unique and
// sort steps, set operators and sub-queries turned back into SELECT statements.

constexpr int16_t kWritten = 0x200;   // written once already (cleared on the whole tree at the end)
constexpr int16_t kNoWhere = 0x800;   // never collected into a WHERE clause

bool present(const sql_node_t *n) { return n != nullptr && n->code != SQL_NULL; }
bool isjoin(const sql_node_t *n) { return n != nullptr && (n->code == SQL_JOIN || n->code == SQL_OTRJ); }
bool issetop(const sql_node_t *n) { return n != nullptr && n->code >= SQL_UNIO && n->code <= SQL_OTRU; }
// The query operators carry their select list (an OBJ node) as first child; the parser's own forms do not.
bool execform(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n) || n->code == SQL_SLCT || n->code == SQL_SELU) return false;
  const sql_node_t *l = sqtchild(n, 0);
  if (n->code == SQL_SORT) {
    const sql_node_t *q = sqtchild(n, 1);
    if (q == nullptr || q->code == SQL_SLCT || q->code == SQL_SELU) return false;
  }
  return l != nullptr && l->code == SQL_OBJ;
}

// One SELECT to write: select list, source, its own conditions, GROUP BY, HAVING, ORDER BY, DISTINCT.
struct selspec_t {
  sql_node_t *list = nullptr;
  sql_node_t *src = nullptr;
  sql_node_t *cond = nullptr;
  sql_node_t *cond2 = nullptr;
  sql_node_t *group = nullptr;
  sql_node_t *having = nullptr;
  sql_node_t *order = nullptr;
  int32_t distinct = 0;
};

using condlist_t = std::vector<sql_node_t *>;

void addcond(condlist_t *out, sql_node_t *c) {
  if (!present(c) || (c->flags2 & (kWritten | kNoWhere)) != 0) return;
  c->flags2 |= kWritten;
  out->push_back(c);
}

const sql_node_t *jtagof(const sql_node_t *j) {
  for (int32_t i = j->nkids - 1; i >= 2; --i) {
    const sql_node_t *c = sqtchild(j, i);
    if (c != nullptr && c->code == SQL_JTAG) return c;
  }
  return nullptr;
}

// The operands of an outer join in written order, its join kind (0 none) and which operands supply nulls
// (bit 0 the left one, bit 1 the right one).
struct otrj_t {
  sql_node_t *left;
  sql_node_t *right;
  int32_t kind;
  int32_t nullside;
};

bool otrjparts(const sql_node_t *j, otrj_t *o) {
  const sql_node_t *pair = sqtchild(j, 1);
  if (pair == nullptr || pair->code != SQL_FROM || pair->nkids != 2) return false;
  const sql_node_t *tag = jtagof(j);
  o->kind = tag != nullptr ? tag->jtag.kind % 10 : 0;
  o->left = sqtchild(pair, 0);
  o->right = sqtchild(pair, 1);
  if (o->left == nullptr || o->right == nullptr) return false;
  const int32_t i = tag != nullptr ? sqltxtmaskidx(tag->jtag.preserved, pair) : -1;
  if ((o->kind == 1 && i == 1) || (o->kind == 2 && i == 0)) std::swap(o->left, o->right);
  o->nullside = o->kind == 1 ? 2 : o->kind == 2 ? 1 : o->kind == 3 ? 3 : 0;
  return o->kind >= 1 && o->kind <= 3;
}

// The conditions of the FROM tree not written yet: those of table sources, filters and joins, and of the
// preserved side of an outer join (its other side's conditions belong to its ON clause).
void sqltxtwhere(const sqltxt_state_t *st, sql_node_t *n, condlist_t *out) {
  if (n == nullptr || sqtisleaf(n)) return;
  // A derived table's conditions are written inside it.
  if (derivedof(st, n) >= 0) return;
  switch (n->code) {
    case SQL_SRC:
    case SQL_SOB:
      addcond(out, sqtchild(n, 2));
      addcond(out, sqtchild(n, 3));
      return;
    case SQL_FIL:
      addcond(out, sqtchild(n, 2));
      sqltxtwhere(st, sqtchild(n, 1), out);
      return;
    case SQL_JOIN: {
      addcond(out, sqtchild(n, 2));
      addcond(out, sqtchild(n, 3));
      sql_node_t *l = sqtchild(n, 1);
      if (l != nullptr && l->code == SQL_FROM)
        for (int32_t i = 0; i < l->nkids; ++i) sqltxtwhere(st, sqtchild(l, i), out);
      return;
    }
    case SQL_OTRJ: {
      otrj_t o{};
      if (!otrjparts(n, &o)) return;
      if ((o.nullside & 1) == 0) sqltxtwhere(st, o.left, out);
      if ((o.nullside & 2) == 0) sqltxtwhere(st, o.right, out);
      return;
    }
    default:
      if (issetop(n)) addcond(out, sqtchild(n, 2));
      return;
  }
}

// The conditions joined by " and " (several are each parenthesised as operands of the AND).
hs_rc_t putconds(sqltxt_state_t *st, const condlist_t &conds) {
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) put(st, " and ");
    // Only an OR needs parentheses among the operands of an AND.
    const hs_rc_t rc = sqltxtexpr(st, conds[i], conds.size() > 1 && conds[i]->code == SQL_LOR ? 1 : 0);
    if (rc != 0) return rc;
  }
  return 0;
}

hs_rc_t sqltxtquery(sqltxt_state_t *st, sql_node_t *q, sql_node_t *list, sql_node_t *order, int32_t distinct);
hs_rc_t sqltxtfrom(sqltxt_state_t *st, sql_node_t *src);

hs_rc_t sqltxtsrc(sqltxt_state_t *st, sql_node_t *src) {
  sql_node_t *t = sqtchild(src, 1);
  if (t == nullptr || (t->code != SQL_TABL && t->code != SQL_SOBT)) return SQLTXT_RC_FAIL;
  src->flags2 |= kWritten;
  return sqltxtleaf(st, t);
}

// An operand of an outer join: a join on its right is parenthesised so that the ON conditions stay with it.
hs_rc_t otrjoperand(sqltxt_state_t *st, sql_node_t *n, bool right) {
  const bool nest = right && isjoin(n);
  if (nest) put(st, "(");
  const hs_rc_t rc = sqltxtfrom(st, n);
  if (rc == 0 && nest) put(st, ")");
  return rc;
}

hs_rc_t sqltxtotrj(sqltxt_state_t *st, sql_node_t *j) {
  otrj_t o{};
  if (!otrjparts(j, &o)) return SQLTXT_RC_FAIL;
  static const char *const words[] = {"", " left join ", " right join ", " full join "};
  hs_rc_t rc;
  j->flags2 |= kWritten;
  if ((rc = otrjoperand(st, o.left, false)) != 0) return rc;
  put(st, words[o.kind]);
  if ((rc = otrjoperand(st, o.right, true)) != 0) return rc;
  condlist_t on;
  addcond(&on, sqtchild(j, 2));
  addcond(&on, sqtchild(j, 3));
  // The conditions of the side that supplies nulls filter it before the join: in the ON clause of a left
  // or right join they keep that meaning. Under a full join they would not, so such a join is not written.
  const size_t own = on.size();
  if (o.nullside & 1) sqltxtwhere(st, o.left, &on);
  if (o.nullside & 2) sqltxtwhere(st, o.right, &on);
  if (o.kind == 3 && on.size() != own) return SQLTXT_RC_FAIL;
  put(st, " on ");
  if (on.empty()) {
    put(st, "1 = 1");
    return 0;
  }
  return putconds(st, on);
}

// A source in FROM: table sources by name, filters by their source (their conditions go to WHERE), joins
// as lists of their sources, outer joins with their ON clause.
hs_rc_t sqltxtfrom(sqltxt_state_t *st, sql_node_t *src) {
  if (src == nullptr || sqtisleaf(src)) return SQLTXT_RC_FAIL;
  const int32_t d = derivedof(st, src);
  if (d >= 0) {
    // A separate in-line view: its own query in parentheses, then its alias. Inside it, its columns are
    // written as they are; outside, as alias.name.
    const uint32_t open = st->openderived;
    st->openderived |= 1u << d;
    hs_rc_t rc;
    if (issetop(src)) {
      // A set operation reads as one query in the parentheses: its operands as plain selects.
      const int32_t level = st->level;
      put(st, "(");
      st->level = 0;
      rc = sqltxtsetop(st, src, nullptr);
      st->level = level;
      put(st, ")");
    } else {
      rc = sqltxtquery(st, src, nullptr, nullptr, 0);
    }
    st->openderived = open;
    if (rc != 0) return rc;
    if (st->derived[d].aliaslen > 0) {
      put(st, " as ");
      return putname(st, st->derived[d].alias, st->derived[d].aliaslen);
    }
    return 0;
  }
  switch (src->code) {
    case SQL_SRC:
    case SQL_SOB:
      return sqltxtsrc(st, src);
    case SQL_FIL:
      src->flags2 |= kWritten;
      return sqltxtfrom(st, sqtchild(src, 1));
    case SQL_JOIN: {
      sql_node_t *l = sqtchild(src, 1);
      if (l == nullptr || l->code != SQL_FROM || l->nkids < 1) return SQLTXT_RC_FAIL;
      src->flags2 |= kWritten;
      for (int32_t i = 0; i < l->nkids; ++i) {
        if (i > 0) put(st, ", ");
        const hs_rc_t rc = sqltxtfrom(st, sqtchild(l, i));
        if (rc != 0) return rc;
      }
      return 0;
    }
    case SQL_OTRJ:
      return sqltxtotrj(st, src);
    default:
      return SQLTXT_RC_FAIL;
  }
}

// A select item: a named calculated item as its expression and " as " its name (a "#" name without it,
// a pass-through of a set operator's column by its name); anything else as it is.
hs_rc_t selitem(sqltxt_state_t *st, sql_node_t *item) {
  if (item == nullptr) return SQLTXT_RC_FAIL;
  if (item->code == SQL_SYM) {
    const sql_sym_t *s = static_cast<const sql_sym_t *>(item->symb.sym);
    bool done = false;
    const hs_rc_t vrc = s != nullptr ? putviewcol(st, item, s, &done) : 0;
    if (done) return vrc;
    if (s != nullptr && s->kind == SYM_ASGN) {
      sql_node_t *e = s->tmp.expr;
      if (e != nullptr && e->code == SQL_ASGN) e = sqtchild(e, 1);
      if (e == nullptr || e->code == SQL_SWIT) return sqltxtqname(st, s->name, s->namelen, nullptr, 0);
      ++st->initem;
      hs_rc_t rc = sqltxtexpr(st, e, 0);
      --st->initem;
      if (rc != 0 || (s->namelen > 0 && s->name[0] == '#')) return rc;
      put(st, " as ");
      return putname(st, s->name, s->namelen);
    }
  }
  return sqltxtexpr(st, item, 0);
}

hs_rc_t sqltxtselect(sqltxt_state_t *st, const selspec_t &q) {
  hs_rc_t rc;
  ++st->level;
  if (st->level == 1) {
    put(st, st->outlen == 0 ? " select " : "select ");
  } else {
    // A nested select starts a line of its own when the current line is already longer than its
    // indentation, each level indented by the width of "( select " more than the one it is nested in.
    if (st->outlen - st->linestart > 9 * (st->level - 1) + 7) {
      put(st, "\n");
      for (int32_t i = 2; i < st->level; ++i) put(st, "         ");
    }
    put(st, "( select ");
  }
  if (q.distinct) put(st, "distinct ");
  if (!present(q.list) || sqtisleaf(q.list) || q.list->nkids <= 0) {
    put(st, "*");
  } else {
    for (int32_t i = 0; i < q.list->nkids; ++i) {
      if (i > 0) put(st, ", ");
      if ((rc = selitem(st, sqtchild(q.list, i))) != 0) return rc;
    }
  }
  put(st, " from ");
  if ((rc = sqltxtfrom(st, q.src)) != 0) return rc;
  condlist_t conds;
  if (q.src->code != SQL_OTRJ) {
    addcond(&conds, q.cond);
    addcond(&conds, q.cond2);
  }
  sqltxtwhere(st, q.src, &conds);
  if (!conds.empty()) {
    put(st, " where ");
    if ((rc = putconds(st, conds)) != 0) return rc;
  }
  const char *const words[] = {" group by ", " having ", " order by "};
  sql_node_t *const parts[] = {q.group, q.having, q.order};
  for (int32_t i = 0; i < 3; ++i) {
    if (!present(parts[i])) continue;
    put(st, words[i]);
    if ((rc = sqltxtexpr(st, parts[i], 0)) != 0) return rc;
  }
  if (st->level > 1) put(st, " )");
  --st->level;
  return 0;
}

hs_rc_t sqltxtsetop(sqltxt_state_t *st, sql_node_t *s, sql_node_t *order) {
  static const char *const words[] = {"union", "union", "except", "except", "intersect", "intersect", "outer union"};
  sql_node_t *ops = sqtchild(s, 1);
  if (ops == nullptr || ops->code != SQL_FROM || ops->nkids < 2) return SQLTXT_RC_FAIL;
  sql_node_t *corr = sqtchild(s, 3);
  if (present(corr) && corr->code != SQL_BYNM) return SQLTXT_RC_FAIL;
  const bool all = s->code == SQL_UALL || s->code == SQL_XALL || s->code == SQL_NALL;
  const bool nested = st->level > 0;
  s->flags2 |= kWritten;
  if (nested) put(st, "(");
  for (int32_t i = 0; i < ops->nkids; ++i) {
    if (i > 0) {
      put(st, " ");
      put(st, words[s->code - SQL_UNIO]);
      put(st, " ");
      if (all) put(st, "all ");
      if (present(corr)) put(st, "corresponding ");
    }
    sql_node_t *op = sqtchild(ops, i);
    // A set operation as an operand keeps its own parentheses.
    const bool wrap = !nested && issetop(op);
    if (wrap) put(st, "(");
    const int32_t level = st->level;
    if (wrap) st->level = 1;
    const hs_rc_t rc = sqltxtquery(st, op, nullptr, nullptr, 0);
    st->level = level;
    if (rc != 0) return rc;
    if (wrap) put(st, ")");
  }
  if (nested) put(st, ")");
  if (present(order)) {
    if (nested) return SQLTXT_RC_FAIL;
    put(st, " order by ");
    return sqltxtexpr(st, order, 0);
  }
  return 0;
}

// An aggregation: its source, GROUP BY (fourth child) and HAVING (third child).
hs_rc_t sqltxtaggsel(sqltxt_state_t *st, sql_node_t *a, sql_node_t *list, sql_node_t *order, int32_t distinct) {
  selspec_t q;
  q.list = list != nullptr ? list : sqtchild(a, 0);
  q.src = sqtchild(a, 1);
  if (q.src == nullptr || q.src->code == SQL_AGGR) return SQLTXT_RC_FAIL;
  q.group = sqtchild(a, 3);
  q.having = sqtchild(a, 2);
  q.order = order;
  q.distinct = distinct;
  a->flags2 |= kWritten;
  if (present(q.having)) q.having->flags2 |= kWritten;
  return sqltxtselect(st, q);
}

// A query operator written as a SELECT: a sort gives its ORDER BY list to the query below it.
hs_rc_t sqltxtquery(sqltxt_state_t *st, sql_node_t *q, sql_node_t *list, sql_node_t *order, int32_t distinct) {
  if (q == nullptr || sqtisleaf(q)) return SQLTXT_RC_FAIL;
  if (q->code == SQL_SORT) {
    if (present(order)) return SQLTXT_RC_FAIL;
    q->flags2 |= kWritten;
    return sqltxtquery(st, sqtchild(q, 1), list != nullptr ? list : sqtchild(q, 0), sqtchild(q, 3), distinct);
  }
  if (issetop(q)) return sqltxtsetop(st, q, order);
  if (q->code == SQL_AGGR) return sqltxtaggsel(st, q, list, order, distinct);
  selspec_t s;
  s.list = list != nullptr ? list : sqtchild(q, 0);
  s.order = order;
  s.distinct = distinct;
  switch (q->code) {
    case SQL_UNIQ: {
      sql_node_t *in = sqtchild(q, 1);
      q->flags2 |= kWritten;
      if (in != nullptr && in->code == SQL_AGGR) return sqltxtaggsel(st, in, s.list, order, 1);
      s.src = in;
      s.cond = sqtchild(q, 2);
      s.distinct = 1;
      break;
    }
    case SQL_SRC:
    case SQL_SOB:
    case SQL_FIL:
    case SQL_JOIN:
    case SQL_OTRJ:
      s.src = q;
      s.cond = sqtchild(q, 2);
      if (q->code == SQL_JOIN) s.cond2 = sqtchild(q, 3);
      break;
    default:
      return SQLTXT_RC_FAIL;
  }
  if (s.src == nullptr) return SQLTXT_RC_FAIL;
  return sqltxtselect(st, s);
}

// A sub-query: pushed on the sub-query stack so that its parameters (SUBP leaves) name its arguments.
hs_rc_t sqltxtsubq(sqltxt_state_t *st, sql_node_t *sub) {
  if (st->sublevel + 1 >= 15) return SQLTXT_RC_FAIL;
  sql_node_t *q = sqtchild(sub, 0);
  st->substack[++st->sublevel] = sub;
  sub->flags2 |= kWritten;
  const hs_rc_t rc = sqltxtquery(st, q, nullptr, nullptr, 0);
  --st->sublevel;
  return rc;
}

// A parameter of the innermost sub-query: its argument, following parameters outwards one level at a time.
hs_rc_t putsubp(sqltxt_state_t *st, const sql_node_t *leaf) {
  int32_t lvl = st->sublevel;
  const sql_node_t *p = leaf;
  while (p != nullptr && p->code == SQL_SUBP) {
    if (lvl < 0) return SQLTXT_RC_FAIL;
    const sql_node_t *sub = st->substack[lvl];
    if (p->subp.value < 1 || p->subp.value >= sub->nkids) return SQLTXT_RC_FAIL;
    p = sqtchild(sub, p->subp.value);
    --lvl;
  }
  if (p == nullptr) return SQLTXT_RC_FAIL;
  const int32_t keep = st->sublevel;
  st->sublevel = lvl;
  ++st->corr;
  const hs_rc_t rc = sqltxtexpr(st, const_cast<sql_node_t *>(p), 1);
  --st->corr;
  st->sublevel = keep;
  return rc;
}

// The DICTIONARY tables of the tree by table number, for the qualifiers of their columns.
void finddict(sqltxt_state_t *st, const sql_node_t *n) {
  if (n == nullptr) return;
  if (n->code == SQL_SOBT) {
    if (n->sobt.tabno >= 1 && n->sobt.tabno <= 32) st->dicttab[n->sobt.tabno - 1] = n;
    return;
  }
  if (sqtisleaf(n)) return;
  for (int32_t i = 0; i < n->nkids; ++i) finddict(st, sqtchild(n, i));
}

// The separate in-line views of the tree: a query that stays a source of a join or an outer join (an
// aggregation, a unique or sort step, a set operation, reached through filters) and that comes from an
// in-line view. Its alias is that of the view's entry of the statement's in-line view list (the entry of
// that node, else the first whose table set holds the view's).
void adddrv(sqltxt_state_t *st, sql_node_t *c) {
  bool view = false;
  while (c != nullptr && c->code == SQL_FIL) {
    view = view || (c->flags2 & 0x400) != 0;
    c = sqtchild(c, 1);
  }
  if (c == nullptr || sqtisleaf(c) || st->nderived >= 32) return;
  view = view || (c->flags2 & 0x400) != 0;
  if (!view || !(c->code == SQL_AGGR || c->code == SQL_UNIQ || c->code == SQL_SORT || issetop(c))) return;
  const sql_ilvwent_t *found = nullptr;
  for (auto *e = static_cast<const sql_ilvwent_t *>(st->ctx != nullptr ? st->ctx->ilvws : nullptr); e != nullptr;
       e = e->next) {
    if (e->node == c) {
      found = e;
      break;
    }
    if (found == nullptr && (e->tabset & c->tabset) == c->tabset) found = e;
  }
  sqltxt_state_t::derived_t &d = st->derived[st->nderived++];
  d.node = c;
  d.list = sqtchild(c, 0);
  d.alias = found != nullptr && found->aliased ? found->alias : nullptr;
  d.aliaslen = d.alias != nullptr ? trimlen(found->alias, found->aliaslen) : 0;
}

void finddrv(sqltxt_state_t *st, sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return;
  if (n->code == SQL_JOIN || n->code == SQL_OTRJ) {
    sql_node_t *l = sqtchild(n, 1);
    if (l != nullptr && l->code == SQL_FROM)
      for (int32_t i = 0; i < l->nkids; ++i) adddrv(st, sqtchild(l, i));
  }
  for (int32_t i = 0; i < n->nkids; ++i) finddrv(st, sqtchild(n, i));
}

int32_t derivedof(const sqltxt_state_t *st, const sql_node_t *n) {
  for (int32_t i = 0; i < st->nderived; ++i)
    if (st->derived[i].node == n) return i;
  return -1;
}

// A reference outside a derived table to a column it hands out (a symbol of its select list, of its
// tables): written as alias.name (the name alone for a view without alias). Among the derived tables not
// being written that hold it, the widest is the one the reference can see.
hs_rc_t putviewcol(sqltxt_state_t *st, const sql_node_t *leaf, const sql_sym_t *s, bool *done) {
  *done = false;
  const int64_t mask = leaf->tabset != 0 ? leaf->tabset : s->tabbit;
  if (mask == 0 || st->nderived == 0) return 0;
  int32_t best = -1;
  for (int32_t i = 0; i < st->nderived; ++i) {
    const sqltxt_state_t::derived_t &d = st->derived[i];
    if ((st->openderived & (1u << i)) != 0 || (mask & ~d.node->tabset) != 0 || d.list == nullptr ||
        sqtisleaf(d.list))
      continue;
    bool listed = false;
    for (int32_t k = 0; k < d.list->nkids && !listed; ++k) {
      const sql_node_t *it = sqtchild(d.list, k);
      listed = it != nullptr && it->code == SQL_SYM && it->symb.sym == s;
    }
    if (!listed) continue;
    if (best < 0 || __builtin_popcountll(static_cast<uint64_t>(d.node->tabset)) >
                        __builtin_popcountll(static_cast<uint64_t>(st->derived[best].node->tabset)))
      best = i;
  }
  if (best < 0) return 0;
  *done = true;
  hs_rc_t rc;
  if (st->derived[best].aliaslen > 0) {
    if ((rc = putname(st, st->derived[best].alias, st->derived[best].aliaslen)) != 0) return rc;
    put(st, ".");
  }
  if ((rc = putname(st, s->name, s->namelen)) != 0) return rc;
  st->lastkind = 2;
  return 0;
}

void sqltxtunmark(sql_node_t *n) {
  if (n == nullptr) return;
  n->flags2 &= static_cast<int16_t>(~kWritten);
  if (sqtisleaf(n)) return;
  for (int32_t i = 0; i < n->nkids; ++i) sqltxtunmark(sqtchild(n, i));
}

}  // namespace

hs_rc_t sqltxtaggr(sqltxt_state_t *st, const sql_sym_t *s) {
  // A counted column and an average are spelt COUNT and AVG (not the table's first spelling of the code).
  const int32_t fn = s->agg.code & 0xff;
  const char *name = sqlaggrname(fn == 1 ? 257 : fn == 3 ? 1283 : s->agg.code);
  if (name == nullptr) return SQLTXT_RC_FAIL;
  putf(st, "%8b(", name);
  if (s->agg.parm2 != 0) put(st, "distinct ");
  const sql_sym_t *a = s->agg.src;
  hs_rc_t rc = 0;
  bool done = false;
  if (a != nullptr && a->kind != SYM_STAR) {
    // The argument may be a column of a derived table.
    sql_node_t probe{};
    probe.code = SQL_SYM;
    rc = putviewcol(st, &probe, a, &done);
  }
  if (done) {
    if (rc != 0) return rc;
  } else if (a == nullptr || a->kind == SYM_STAR) {
    put(st, "*");
  } else if (a->kind == SYM_VAR) {
    rc = sqltxtqname(st, a->name, a->namelen, a->var.tabref, 0);
  } else if (a->kind == SYM_ASGN && a->tmp.expr != nullptr && a->namelen >= 1 && a->name[0] == '#') {
    sql_node_t *e = a->tmp.expr;
    if (e->code == SQL_ASGN) e = sqtchild(e, 1);
    rc = sqltxtexpr(st, e, 0);
  } else {
    rc = putdictcol(st, a);
  }
  if (rc != 0) return rc;
  put(st, ")");
  st->lastkind = 4;
  return 0;
}

int32_t sqltxtmaskidx(int64_t mask, const sql_node_t *node) {
  if (node == nullptr || sqtisleaf(node)) return -1;
  for (int32_t i = 0; i < node->nkids; ++i) {
    const sql_node_t *c = sqtchild(node, i);
    if (c != nullptr && (c->tabset & mask) == mask) return i;
  }
  return -1;
}

hs_rc_t sqltxtstr(sqltxt_state_t *st, const char *text, int32_t len) {
  if (len < 0) len = static_cast<int32_t>(std::strlen(text));
  // A line break or a NUL would end or change the literal as the lexer reads it.
  for (int32_t i = 0; i < len; ++i)
    if (text[i] == '\0' || text[i] == '\n' || text[i] == '\r') return SQLTXT_RC_FAIL;
  putf(st, "%'");
  // The runs between single quotes as they are, each quote doubled.
  int32_t from = 0;
  for (int32_t i = 0; i <= len; ++i) {
    if (i < len && text[i] != '\'') continue;
    put(st, text + from, i - from);
    if (i < len) put(st, "''");
    from = i + 1;
  }
  putf(st, "%'");
  st->lastkind = 2;
  return 0;
}

hs_rc_t sqltxtqname(sqltxt_state_t *st, const char *name, int32_t len, const sql_tabref_t *tab, int32_t nflags) {
  (void)nflags;
  hs_rc_t rc;
  if (tab != nullptr) {
    const bool aliased = tab->aliaslen >= 1 && tab->alias[0] != ' ';
    const char *q = aliased ? tab->alias : tab->name;
    const int32_t qlen = trimlen(q, aliased ? tab->aliaslen : tab->namelen);
    // A reference to a table of an enclosing query reads as a table of the sub-query when one of those
    // answers to the same qualifier (by its alias or its name): such a text names other rows.
    if (st->corr > 0 && st->ctx != nullptr)
      for (const sql_tabref_t *r = st->ctx->opentabs; r != nullptr; r = r->next) {
        if (r == tab) continue;
        if ((trimlen(r->name, r->namelen) == qlen && strncasecmp(r->name, q, static_cast<size_t>(qlen)) == 0) ||
            (r->aliaslen >= 1 && trimlen(r->alias, r->aliaslen) == qlen &&
             strncasecmp(r->alias, q, static_cast<size_t>(qlen)) == 0))
          return SQLTXT_RC_FAIL;
      }
    if ((rc = putname(st, q, qlen)) != 0) return rc;
    put(st, ".");
  } else if (st->flags & 0x1) {
    // Function-name mode: the name goes out as written, the map of other dialects being empty.
    st->flags &= ~0x1;
  }
  if ((rc = putname(st, name, len)) != 0) return rc;
  st->lastkind = 2;
  return 0;
}

hs_rc_t sqltxtleaf(sqltxt_state_t *st, sql_node_t *leaf) {
  switch (leaf->code) {
    case SQL_NULL:
      return 0;
    case SQL_NAME: {
      // A name pulled down into a table source names its table reference; any other resolved object
      // is not a table of this statement and cannot be written.
      const sql_tabref_t *tab = nullptr;
      if (leaf->name.object != nullptr) {
        for (const sql_tabref_t *r = st->ctx != nullptr ? st->ctx->opentabs : nullptr; r != nullptr; r = r->next)
          if (r == leaf->name.object) tab = r;
        if (tab == nullptr) return SQLTXT_RC_FAIL;
      }
      const hs_rc_t rc = sqltxtqname(st, leaf->name.name, leaf->name.namelen, tab, leaf->flags2);
      if (rc == 0 && (leaf->flags2 & 0x10)) put(st, " (+)");
      return rc;
    }
    case SQL_LITN:
      return putlitn(st, leaf);
    case SQL_LITC:
    case SQL_LABL:
      return sqltxtstr(st, leaf->litc.text, leaf->litc.length);
    case SQL_FNAM:
    case SQL_WNAM:
    case SQL_ANAM:
      return putname(st, leaf->name.name, leaf->name.namelen);
    case SQL_STAR:
      put(st, "*");
      return 0;
    case SQL_USER:
      put(st, "USER");
      return 0;
    case SQL_TABL:
      return putsrc(st, leaf);
    case SQL_SOBT: {
      put(st, "DICTIONARY.");
      char low[32];
      const int32_t n = std::min<int32_t>(trimlen(leaf->sobt.name, leaf->sobt.namelen), 32);
      for (int32_t i = 0; i < n; ++i) low[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(leaf->sobt.name[i])));
      hs_rc_t rc = putname(st, low, n);
      if (rc == 0 && leaf->sobt.aliaslen > 0 && leaf->sobt.alias[0] != ' ') {
        put(st, " ");
        rc = putname(st, leaf->sobt.alias, leaf->sobt.aliaslen);
      }
      return rc;
    }
    case SQL_SUBP:
      return putsubp(st, leaf);
    case SQL_SYM:
      return putsym(st, leaf);
    default:
      // A leaf this generator does not know: no text rather than text that reads differently.
      return SQLTXT_RC_FAIL;
  }
}

hs_rc_t say_special(sqltxt_state_t *st, sql_node_t *node, sql_node_t *order, int32_t distinct) {
  if (node == nullptr || sqtisleaf(node)) return SQLTXT_RC_FAIL;
  (void)order;
  (void)distinct;
  hs_rc_t rc;
  sql_node_t *a = sqtchild(node, 0);
  sql_node_t *b = sqtchild(node, 1);
  sql_node_t *c = sqtchild(node, 2);
  const char *neg = "";
  if (node->code == SQL_SUBC) return sqltxtsubq(st, node);
  if (node->code == SQL_SSEL && execform(a)) {
    if (st->level > 0) return SQLTXT_RC_FAIL;
    return sqltxtquery(st, a, nullptr, nullptr, 0);
  }
  if (node->code == SQL_SINS) {
    // INSERT INTO the target table, then the query of the statement's first child as a SELECT.
    sql_node_t *tgt = a != nullptr && !sqtisleaf(a) ? sqtchild(a, 1) : nullptr;
    sql_node_t *q = a != nullptr && !sqtisleaf(a) ? sqtchild(a, 2) : nullptr;
    if (tgt == nullptr || q == nullptr || st->level > 0) return SQLTXT_RC_FAIL;
    put(st, "INSERT INTO ");
    if ((rc = tgt->code == SQL_TABL ? sqltxtleaf(st, tgt) : sqltxtsrc(st, tgt)) != 0) return rc;
    put(st, " ");
    if (q->code == SQL_SLCT || q->code == SQL_SELU) {
      // The query as the parser made it.
      st->top = 1;
      rc = say_special(st, q, nullptr, 0);
      st->top = 0;
      return rc;
    }
    return sqltxtquery(st, q->code == SQL_SUBC ? sqtchild(q, 0) : q, nullptr, nullptr, 0);
  }
  switch (node->code) {
    case SQL_ALIA:
      if ((rc = sqltxtexpr(st, a, 0)) != 0) return rc;
      put(st, " ");
      return sqltxtexpr(st, b, 0);
    case SQL_INOT: {
      // A NOT between an operand and its form: the form of B with A as its first operand, negated. B that
      // is negated already reads as the plain form (NOT of NOT LIKE is LIKE).
      if (a == nullptr || b == nullptr || sqtisleaf(b) || b->nkids + 1 > SQT_SLOTS) return SQLTXT_RC_FAIL;
      int16_t code = 0;
      switch (b->code) {
        case SQL_IN: code = SQL_NIN; break;
        case SQL_NIN: code = SQL_IN; break;
        case SQL_BETW: code = SQL_NBTW; break;
        case SQL_NBTW: code = SQL_BETW; break;
        case SQL_LIKE: code = SQL_NLKE; break;
        case SQL_NLKE: code = SQL_LIKE; break;
        case SQL_CONT: code = SQL_NCON; break;
        case SQL_NCON: code = SQL_CONT; break;
        default: return SQLTXT_RC_FAIL;
      }
      sql_node_t t{};
      t.code = code;
      t.tabset = node->tabset;
      t.nkids = b->nkids + 1;
      t.kids[0] = a;
      for (int32_t i = 0; i < b->nkids; ++i) t.kids[i + 1] = sqtchild(b, i);
      return say_special(st, &t, nullptr, 0);
    }
    case SQL_NIN:
      neg = " not";
      [[fallthrough]];
    case SQL_IN:
      if (b == nullptr) return SQLTXT_RC_FAIL;
      if (b->code == SQL_SET && b->nkids > 0) {
        bool ranges = false;
        for (int32_t i = 0; i < b->nkids; ++i) {
          const sql_node_t *f = sqtchild(b, i);
          if (f != nullptr && f->code >= SQL_RANB && f->code <= SQL_RANN) ranges = true;
        }
        if (ranges) return putinrange(st, a, b, *neg != '\0');
      }
      if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
      put(st, neg);
      put(st, " in ");
      if (b->code == SQL_SET) put(st, "(");
      if ((rc = (b->code == SQL_SET ? putlist(st, b, 0, ", ", 1) : sqltxtexpr(st, b, 1))) != 0) return rc;
      if (b->code == SQL_SET) put(st, ")");
      return 0;
    case SQL_NBTW:
      neg = " not";
      [[fallthrough]];
    case SQL_BETW:
      if (c == nullptr) return SQLTXT_RC_FAIL;
      if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
      put(st, neg);
      put(st, " between ");
      if ((rc = sqltxtexpr(st, b, 1)) != 0) return rc;
      put(st, " and ");
      return sqltxtexpr(st, c, 1);
    case SQL_NLKE:
      neg = " not";
      [[fallthrough]];
    case SQL_LIKE:
      if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
      put(st, neg);
      put(st, " like ");
      if ((rc = sqltxtexpr(st, b, 1)) != 0) return rc;
      if (c != nullptr) {
        put(st, " escape ");
        return sqltxtexpr(st, c, 1);
      }
      return 0;
    case SQL_NCON:
      neg = " not";
      [[fallthrough]];
    case SQL_CONT:
      if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
      put(st, neg);
      put(st, " contains ");
      return sqltxtexpr(st, b, 1);
    case SQL_CASE: {
      // The first child is the case operand (null without one); each further child a WHEN pair, the ELSE
      // value being a pair without condition.
      put(st, "case");
      if (a != nullptr && a->code != SQL_NULL) {
        put(st, " ");
        if ((rc = sqltxtexpr(st, a, 1)) != 0) return rc;
      }
      if (node->nkids < 2) return SQLTXT_RC_FAIL;
      for (int32_t i = 1; i < node->nkids; ++i) {
        sql_node_t *w = sqtchild(node, i);
        if (w == nullptr || w->code != SQL_WHEN || w->nkids != 2) return SQLTXT_RC_FAIL;
        sql_node_t *cond = sqtchild(w, 0);
        if (cond == nullptr || cond->code == SQL_NULL) {
          if (i + 1 != node->nkids) return SQLTXT_RC_FAIL;
          put(st, " else ");
        } else {
          put(st, " when ");
          if ((rc = sqltxtexpr(st, cond, 1)) != 0) return rc;
          put(st, " then ");
        }
        if ((rc = sqltxtexpr(st, sqtchild(w, 1), 1)) != 0) return rc;
      }
      put(st, " end");
      return 0;
    }
    case SQL_FLST: {
      if (a == nullptr || a->code != SQL_FNAM) return SQLTXT_RC_FAIL;
      st->flags |= 0x1;
      rc = sqltxtexpr(st, a, 0);
      st->flags &= ~0x1;
      if (rc != 0) return rc;
      put(st, "(");
      if (b != nullptr && (b->code == SQL_FALL || b->code == SQL_FDIS)) {
        put(st, b->code == SQL_FALL ? "all " : "distinct ");
        if ((rc = sqltxtexpr(st, sqtchild(b, 0), 0)) != 0) return rc;
      } else if (node->nkids <= 1) {
        if (trimlen(a->name.name, a->name.namelen) == 5 && strncasecmp(a->name.name, "COUNT", 5) == 0) put(st, "*");
      } else if ((rc = putlist(st, node, 1, ", ", 0)) != 0) {
        return rc;
      }
      put(st, ")");
      st->lastkind = 4;
      return 0;
    }
    case SQL_FCOA:
      put(st, "COALESCE(");
      if ((rc = putlist(st, node, 0, ", ", 0)) != 0) return rc;
      put(st, ")");
      return 0;
    case SQL_LTON:
    case SQL_XTOC:
    case SQL_XTOL:
      return sqltxtexpr(st, a, 1);
    case SQL_SALL:
    case SQL_SANY:
      put(st, node->code == SQL_SALL ? " all " : " any ");
      return sqltxtexpr(st, a, 1);
    case SQL_ASGN:
      if (node->nkids > 2) return SQLTXT_RC_FAIL;  // formats, labels and lengths are not written
      if ((rc = sqltxtexpr(st, b, 0)) != 0) return rc;
      if (a != nullptr && a->code == SQL_SYM) {
        const sql_sym_t *s = static_cast<const sql_sym_t *>(a->symb.sym);
        if (s != nullptr && s->namelen > 0 && s->name[0] != '#') {
          put(st, " as ");
          return putname(st, s->name, s->namelen);
        }
      } else if (a != nullptr && sqtisleaf(a) && a->code != SQL_NULL) {
        put(st, " as ");
        return sqltxtexpr(st, a, 0);
      }
      return 0;
    case SQL_SLCT:
    case SQL_SELU:
      return putselect(st, node, order, distinct);
    case SQL_SSEL:
      if (a == nullptr || st->level > 0) return SQLTXT_RC_FAIL;
      st->top = 1;
      rc = say_special(st, a, nullptr, 0);
      st->top = 0;
      return rc;
    case SQL_SORT: {
      // The query, then its ORDER BY list (fourth child).
      sql_node_t *ord = sqtchild(node, 3);
      if (b == nullptr || ord == nullptr || order != nullptr) return SQLTXT_RC_FAIL;
      if (b->code != SQL_SLCT && b->code != SQL_SELU) return SQLTXT_RC_FAIL;
      return say_special(st, b, ord, distinct);
    }
    case SQL_OTRJ: {
      // A null first child, the two operands (a FROM pair), the ON condition and the join tag.
      sql_node_t *j = sqtchild(node, 3);
      if ((a != nullptr && a->code != SQL_NULL) || b == nullptr || b->code != SQL_FROM || b->nkids != 2 ||
          c == nullptr || j == nullptr || j->code != SQL_JTAG || node->nkids != 4)
        return SQLTXT_RC_FAIL;
      const char *word = j->jtag.kind % 10 == 1   ? " left join "
                         : j->jtag.kind % 10 == 2 ? " right join "
                         : j->jtag.kind % 10 == 3 ? " full join "
                                                  : nullptr;
      if (word == nullptr) return SQLTXT_RC_FAIL;
      if ((rc = sqltxtexpr(st, sqtchild(b, 0), 0)) != 0) return rc;
      put(st, word);
      sql_node_t *r = sqtchild(b, 1);
      // A join on the right of another join is parenthesised so that the ON conditions stay with it.
      const bool nest = r != nullptr && (r->code == SQL_OTRJ || r->code == SQL_JOIN);
      if (nest) put(st, "(");
      if ((rc = sqltxtexpr(st, r, 0)) != 0) return rc;
      if (nest) put(st, ")");
      put(st, " on ");
      return sqltxtexpr(st, c, 0);
    }
    case SQL_ILVW: {
      // An in-line view: its query, then " as " and its name. A column-name list is not written.
      sql_node_t *nm = sqtchild(node, 3);
      if ((a != nullptr && a->code != SQL_NULL) || b == nullptr || (b->code != SQL_SLCT && b->code != SQL_SELU) ||
          (c != nullptr && c->code != SQL_NULL) || node->nkids > 4)
        return SQLTXT_RC_FAIL;
      const int32_t top = st->top;
      st->top = 0;
      rc = say_special(st, b, nullptr, 0);
      st->top = top;
      if (rc != 0) return rc;
      if (nm != nullptr && nm->code != SQL_NULL) {
        if (nm->code != SQL_WNAM) return SQLTXT_RC_FAIL;
        put(st, " as ");
        return putname(st, nm->name.name, nm->name.namelen);
      }
      return 0;
    }
    case SQL_JOIN: {
      // A FROM list (null, list), or an inner join with its ON condition (null, operand pair, condition).
      if ((a != nullptr && a->code != SQL_NULL) || b == nullptr || b->code != SQL_FROM || node->nkids > 3)
        return SQLTXT_RC_FAIL;
      if (node->nkids == 2) return sqltxtexpr(st, b, 0);
      if (b->nkids != 2 || c == nullptr) return SQLTXT_RC_FAIL;
      if ((rc = sqltxtexpr(st, sqtchild(b, 0), 0)) != 0) return rc;
      put(st, " inner join ");
      sql_node_t *r = sqtchild(b, 1);
      const bool nest = r != nullptr && (r->code == SQL_OTRJ || r->code == SQL_JOIN);
      if (nest) put(st, "(");
      if ((rc = sqltxtexpr(st, r, 0)) != 0) return rc;
      if (nest) put(st, ")");
      put(st, " on ");
      return sqltxtexpr(st, c, 0);
    }
    case SQL_UNIO:
    case SQL_UALL:
    case SQL_XCPT:
    case SQL_XALL:
    case SQL_NSCT:
    case SQL_NALL:
    case SQL_OTRU: {
      static const char *const words[] = {" union ",     " union all ",     " except ",     " except all ",
                                          " intersect ", " intersect all ", " outer union "};
      if ((a != nullptr && a->code != SQL_NULL) || b == nullptr || b->code != SQL_FROM || node->nkids != 2)
        return SQLTXT_RC_FAIL;
      const bool nested = st->level > 0;
      if (nested) put(st, "(");
      for (int32_t i = 0; i < b->nkids; ++i) {
        if (i > 0) put(st, words[node->code - SQL_UNIO]);
        sql_node_t *q = sqtchild(b, i);
        // An operand that is itself a set operation or a sorted query keeps its parentheses.
        // Within an enclosing select every operand is parenthesised, so the reader sees the set operator.
        const bool wrap = nested || (q != nullptr && q->code != SQL_SLCT && q->code != SQL_SELU);
        if (wrap) put(st, "(");
        // Each operand is written as a select of its own, without the parentheses of a sub-query.
        const int32_t level = st->level;
        const int32_t top = st->top;
        st->level = 0;
        st->top = 1;
        rc = say_special(st, q, nullptr, 0);
        st->level = level;
        st->top = top;
        if (rc != 0) return rc;
        if (wrap) put(st, ")");
      }
      if (nested) put(st, ")");
      return 0;
    }
    default:
      // A form this generator cannot write: fail rather than write a marker that the parser misreads.
      return SQLTXT_RC_FAIL;
  }
}

hs_rc_t sqltxtexpr(sqltxt_state_t *st, sql_node_t *node, int32_t depth) {
  if (node == nullptr) return SQLTXT_RC_FAIL;
  if (sqtisleaf(node)) return sqltxtleaf(st, node);
  const sqltxtop_t *row = oprow(node->code);
  if (node->nkids <= 0 && row->place != 3) return SQLTXT_RC_FAIL;
  const bool paren = row->paren == 2 || (row->paren == 1 && depth > 0);
  if (paren) put(st, "(");
  hs_rc_t rc = 0;
  const int32_t d = depth + row->paren;
  switch (row->place) {
    case 0:
    case 1:
      for (int32_t i = 0; i < node->nkids && rc == 0; ++i) {
        sql_node_t *c = sqtchild(node, i);
        if ((rc = sqltxtexpr(st, c, d)) != 0) break;
        if (i + 1 < node->nkids && row->place == 0 && (c->flags2 & 0x20) != 0)
          put(st, " *= ");
        else if (i + 1 < node->nkids && row->place == 0 && (c->flags2 & 0x40) != 0)
          put(st, " =* ");
        else if (i + 1 < node->nkids || row->place == 1)
          put(st, row->text);
      }
      break;
    case 2:
      // The operand of a prefix operator is always parenthesised when it is an operator itself: a negated
      // sum is not the sum of a negated term.
      for (int32_t i = 0; i < node->nkids && rc == 0; ++i) {
        put(st, row->text);
        rc = sqltxtexpr(st, sqtchild(node, i), d > 0 ? d : 1);
      }
      break;
    default:
      rc = say_special(st, node, nullptr, 0);
      break;
  }
  if (rc == 0 && paren) put(st, ")");
  return rc;
}

hs_rc_t sqltreetxt(sql_stmtctx_t *ctx, sql_node_t *tree, void *pool, int32_t flags, char **text, int32_t *len) {
  *text = nullptr;
  *len = 0;
  sqltxt_state_t st{};
  st.ctx = ctx;
  st.sublevel = -1;
  st.datefmt = -1;
  st.timefmt = -1;
  st.dtfmt = -1;
  st.pool = xmkpoolcr(8192, 4096, 0);
  if (st.pool == nullptr) return SQL_RC_NOMEM;
  st.out = static_cast<char *>(xmkalloc(st.pool, 257, 0));
  if (st.out == nullptr) {
    xmkpooldel(st.pool);
    return SQL_RC_NOMEM;
  }
  st.outcap = 257;
  st.outfree = 256;
  st.scratchlen = 0x7fff;
  st.scratch = static_cast<char *>(xmkalloc(st.pool, static_cast<size_t>(st.scratchlen), 0));
  if (st.scratch == nullptr || st.scratch == XMK_EMPTY) {
    xmkpooldel(st.pool);
    return SQL_RC_NOMEM;
  }
  finddict(&st, tree);
  finddrv(&st, tree);
  // Lines the generation writes (a format that cannot be found) go to the log; the caller's destination
  // comes back afterwards, even when the print layer's destination stack is full.
  const int32_t dest = xpdest(100);
  (void)xpdest(1);
  hs_rc_t rc = sqltxtexpr(&st, tree, 0);
  (void)xpdest(dest);
  sqltxtunmark(tree);
  if (rc == 0 && (flags & 0x1)) put(&st, ";");
  if (rc == 0) rc = st.outrc;
  char *p = nullptr;
  if (rc == 0) {
    p = static_cast<char *>(xmkalloc(pool, static_cast<size_t>(st.outlen) + 1, 0));
    if (p == nullptr || p == XMK_EMPTY) {
      rc = SQL_RC_NOMEM;
    } else {
      std::memcpy(p, st.out, static_cast<size_t>(st.outlen));
      p[st.outlen] = '\0';
      *text = p;
      *len = st.outlen;
    }
  }
  xmkpooldel(st.pool);
  return rc;
}
