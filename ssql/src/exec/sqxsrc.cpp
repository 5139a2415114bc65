// The table source operator: set-up, WHERE attach, row reads from the member or the WHERE cache, the
// declared-order check, and the keyed set-up and positioning of an index join's inner table.
#include "sqxsrc.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hsenc64.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlrow.h"
#include "sqlstream.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqltran.h"
#include "sqtnode.h"
#include "sqxinput.h"
#include "wheval.h"
#include "whnode.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "xowhere.h"
#include "xpline.h"
#include "xvcol.h"
#include "xvplan.h"

// The row identifier of a row request holds an engine's row note, whose head is the position record.
static_assert(sizeof(sql_stmtctx_t::rqrid) >= 48 && sizeof(sql_stmtctx_t::rqrid) >= sizeof(hpde_req_t),
              "a row request's identifier holds a whole row note");

namespace {

constexpr int32_t kMsgInobs = 481;
constexpr int32_t kMsgKind = 482;
constexpr int32_t kMsgWhere = 483;
constexpr int32_t kMsgAction = 484;
constexpr int32_t kMsgOrderAlias = 636;
constexpr int32_t kMsgOrder = 667;

constexpr hs_rc_t kEod = 65537;
constexpr hs_rc_t kStopRc = 0x1000D;
constexpr hs_rc_t kShortRead = hs_rc(0x8001000f);
constexpr int64_t kOptPlan = 0x20;

// One declared sort column: its place in the output record and its direction.
struct ordcol_t {
  int64_t offset;
  int32_t length;
  int32_t type;
  int32_t desc;
};

struct state_t {
  sql_opentab_t *tab;
  xo_member_t *member;
  int64_t rownumpos;
  int32_t eof;
  int32_t empty;
  int32_t wpending;
  int32_t corr;
  int32_t localwhere;  // the member takes no clause: the WHERE is evaluated on every row here
  int32_t kept;
  xv_getplan_t *plan;
  sql_rowlim_t inobs;
  // Declared order.
  char *prev;
  ordcol_t *ord;
  int32_t nord;
  int32_t first;
  int32_t uniq;  // a repeated key breaks the order
  // WHERE cache.
  vn_stream_t *cache;
  int32_t cacheready;
  char *staging;
  // Correlated index.
  void *index;
  char *keybuf;
  sql_node_t *outer;
  xkeycol_t keycol;
  xkeydef_t keydef;
  // The tree set on the member, and the node WHERE for evaluation here.
  wh_node_t *attached;
  wh_node_t *local;
  int64_t reads;
  const void *row;  // the row the last read delivered
  uint32_t mode;  // the access mode the source reopened its member in (0x100 or 0x400), 0 none
  // Row-request mode: the put plan from the request row, the column map and the saved-row copy.
  xv_putplan_t *putplan;
  struct rqcol_t {
    int32_t colnum, type, width;
    int64_t rqoff, outoff, recoff;
  } *map;
  int32_t nmap;
  char *saved;
  char *before;  // an updated row as it was, put back when the request row does not qualify
  int64_t savedlen;
};

// The member's open mode (input, update or utility) without the access-mode bits.
uint32_t basemode(const xo_member_t *m) { return m->openflags & 0xC00Bu; }

state_t *state(const sqx_step_t *step) { return step != nullptr ? static_cast<state_t *>(step->opstate) : nullptr; }
sqx_step_t *stepof(sql_node_t *node) { return static_cast<sqx_step_t *>(node->data); }

sql_opentab_t *tabof(const sql_node_t *node) {
  const sql_node_t *t = sqtchild(node, 1);
  return t != nullptr && t->code == SQL_TABL ? static_cast<sql_opentab_t *>(t->tabl.tabref) : nullptr;
}

bool planned(const sql_stmtctx_t *ctx, const char *word) {
  return (ctx->opts.optflags & kOptPlan) != 0 || sqltrace(ctx, word) != 0;
}

// The table's library and member names as NUL-terminated texts, and the alias (empty without one).
std::string libof(const sql_opentab_t *t) {
  std::string s(t->libref, 8);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
std::string nameof(const sql_opentab_t *t) { return std::string(t->name, static_cast<size_t>(std::max<int16_t>(t->namelen, 0))); }
std::string aliasof(const sql_opentab_t *t) { return std::string(t->alias, static_cast<size_t>(std::max<int16_t>(t->aliaslen, 0))); }

// The column descriptor of column n of the member, or null.
const xv_var_t *coldesc(xo_member_t *m, int32_t n) {
  void *d = nullptr;
  return xvname(m, n, &d) == 0 ? static_cast<const xv_var_t *>(d) : nullptr;
}

// The table column behind a symbol (through plain-column aliases), or null.
sql_sym_t *tablecol(sql_sym_t *sym) {
  sql_node_t *ref = nullptr;
  sql_sym_t *base = nullptr;
  if (sym == nullptr) return nullptr;
  if (sym->kind == SYM_ASGN && sqxsymbase(sym, &ref, &base) == 0) return nullptr;
  if (sym->kind != SYM_ASGN) base = sym;
  return base != nullptr && base->kind == SYM_VAR ? base : nullptr;
}

// The record length of the member's rows.
int64_t rowlength(xo_member_t *m) {
  if (m->reclen > 0) return m->reclen;
  int64_t len = 0;
  for (int32_t i = 1; i <= m->ncols; ++i)
    if (const xv_var_t *d = coldesc(m, i)) len = std::max<int64_t>(len, d->offset + d->length);
  return len;
}

// A constant false: a numeric literal 0 or missing.
bool constfalse(const sql_node_t *n) {
  return n != nullptr && n->code == SQL_LITN && (n->litn.value == 0 || hsismiss(n->litn.value));
}

// The current value of outer reference k: the enclosing sub-query's correlated column.
const sqx_colent_t *outercol(const sqx_step_t *step, const sql_node_t *n, const char **at) {
  const sqx_step_t *sq = step->subqstep;
  const int32_t k = n->subp.value;
  if (sq == nullptr || sq->workbuf == nullptr || k < 1 || k > sq->ncarcols) return nullptr;
  *at = sq->workbuf + sq->carcols[k - 1].offset;
  return &sq->carcols[k - 1];
}

wh_node_t *whnum(double v) {
  wh_node_t *w = nullptr;
  if (whnewnode(&w) != 0) return nullptr;
  w->kind = WH_LITN;
  w->vtype = -8;
  w->u.litn.value = v;
  std::memcpy(w->u.litn.key, &v, 8);
  hsdkey(w->u.litn.key, 8);
  return w;
}

wh_node_t *whtext(const char *p, int32_t len) {
  wh_node_t *w = nullptr;
  if (whnewnode(&w) != 0) return nullptr;
  w->kind = WH_LITC;
  w->vtype = static_cast<int16_t>(len);
  w->u.litc.len = len;
  if (len <= WH_INLINE) {
    w->u.litc.text = w->u.litc.buf;
  } else {
    w->u.litc.text = static_cast<char *>(hsmalloc(static_cast<size_t>(len)));
    if (w->u.litc.text == nullptr) {
      w->u.litc.len = 0;
      whfree(&w, nullptr, nullptr);
      return nullptr;
    }
  }
  if (len > 0) std::memcpy(w->u.litc.text, p, static_cast<size_t>(len));
  return w;
}

// A numeric value of 1 to 8 high-order bytes widened to a double.
double widen(const char *at, int32_t length) {
  double d = 0;
  std::memcpy(&d, at, static_cast<size_t>(std::clamp(length, 1, 8)));
  return d;
}

// Operators whose WHERE kind has the node's code and whose operands are copied in order.
bool plainop(int16_t c) {
  return (c >= SQL_LOR && c <= SQL_LNOT) || c == SQL_BETW || c == SQL_NBTW || c == SQL_LIKE || c == SQL_NLKE ||
         c == SQL_CONT || c == SQL_NCON || c == SQL_ISNL || c == SQL_NTNL || c == SQL_SDX || c == SQL_NSDX ||
         (c >= SQL_CEQ && c <= SQL_CGE) || (c >= SQL_CTEQ && c <= SQL_CTGE) || (c >= SQL_AADD && c <= SQL_APOS) ||
         c == SQL_CONC || c == SQL_MIN || c == SQL_MAX;
}

// The items of an IN list that is not all literals of one kind: ranges (a BETWEEN becomes an IN over one)
// and literals, copied as a set node of the same children.
bool listop(int16_t c) { return c == SQL_SET || (c >= SQL_RANB && c <= SQL_RANN); }

// A literal list of an IN as a value set (sorted, as the evaluator searches it), or null.
// The set of a value-array leaf (a hash join's in-set list: code 30 numbers, 31 texts with a separator byte
// after each), already in ascending order.
wh_node_t *wharray(const sql_node_t *leaf) {
  const bool num = leaf->code == 30;
  const int32_t n = num ? leaf->nums.count : leaf->texts.count;
  const int32_t width = num ? 8 : std::max(1, leaf->texts.width);
  if (n <= 0) return nullptr;
  auto *buf = static_cast<char *>(hsmalloc(static_cast<size_t>(n) * static_cast<size_t>(width) + 1));
  if (buf == nullptr) return nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const char *from = num ? reinterpret_cast<const char *>(leaf->nums.values + i)
                           : leaf->texts.texts + static_cast<size_t>(i) * static_cast<size_t>(leaf->texts.width + 1);
    std::memcpy(buf + static_cast<size_t>(i) * width, from, static_cast<size_t>(width));
  }
  wh_node_t *w = nullptr;
  if (whnewnode(&w) != 0) {
    hsfree(buf);
    return nullptr;
  }
  w->kind = num ? WH_SETN : WH_SETC;
  w->u.set.width = width;
  w->u.set.count = n;
  w->u.set.list = buf;
  return w;
}

wh_node_t *whset(const sql_node_t *list) {
  if (list == nullptr || sqtisleaf(list) || list->nkids <= 0) return nullptr;
  const sql_node_t *first = sqtchild(list, 0);
  if (first != nullptr && list->nkids == 1 && (first->code == 30 || first->code == 31)) return wharray(first);
  if (first == nullptr || (first->code != SQL_LITN && first->code != SQL_LITC)) return nullptr;
  const bool num = first->code == SQL_LITN;
  int32_t width = 8;
  for (int32_t i = 0; i < list->nkids; ++i) {
    const sql_node_t *k = sqtchild(list, i);
    if (k == nullptr || k->code != first->code) return nullptr;
    if (!num) width = std::max(width, k->litc.length);
  }
  if (!num) width = std::max(1, width);
  const int32_t n = list->nkids;
  auto *buf = static_cast<char *>(hsmalloc(static_cast<size_t>(n) * static_cast<size_t>(width) + 1));
  if (buf == nullptr) return nullptr;
  if (num) {
    auto *v = reinterpret_cast<double *>(buf);
    for (int32_t i = 0; i < n; ++i) v[i] = sqtchild(list, i)->litn.value;
    std::sort(v, v + n, [](double a, double b) {
      uint8_t ka[8], kb[8];
      std::memcpy(ka, &a, 8);
      std::memcpy(kb, &b, 8);
      hsdkey(ka, 8);
      hsdkey(kb, 8);
      return std::memcmp(ka, kb, 8) < 0;
    });
  } else {
    std::memset(buf, ' ', static_cast<size_t>(n) * static_cast<size_t>(width));
    for (int32_t i = 0; i < n; ++i) {
      const sql_node_t *k = sqtchild(list, i);
      if (k->litc.length > 0) std::memcpy(buf + static_cast<size_t>(i) * width, k->litc.text, static_cast<size_t>(k->litc.length));
    }
    std::string tmp(buf, static_cast<size_t>(n) * width);
    std::vector<std::string> items;
    for (int32_t i = 0; i < n; ++i) items.push_back(tmp.substr(static_cast<size_t>(i) * width, static_cast<size_t>(width)));
    std::sort(items.begin(), items.end());
    for (int32_t i = 0; i < n; ++i) std::memcpy(buf + static_cast<size_t>(i) * width, items[static_cast<size_t>(i)].data(), static_cast<size_t>(width));
  }
  wh_node_t *w = nullptr;
  if (whnewnode(&w) != 0) {
    hsfree(buf);
    return nullptr;
  }
  w->kind = num ? WH_SETN : WH_SETC;
  w->u.set.width = width;
  w->u.set.count = n;
  w->u.set.list = buf;
  return w;
}

// Turns every outer reference of a copied condition into a literal of the outer column's current value
// (character as text, numeric widened to 8 bytes). A reference without a value stays as it is (the copy
// to the engine's form then refuses it).
void outerconsts(const sqx_step_t *step, sql_node_t *n, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return;
  if (n->code == SQL_SUBP) {
    const char *at = nullptr;
    const sqx_colent_t *c = outercol(step, n, &at);
    if (c == nullptr) return;
    if (c->type == 2) {
      const int32_t len = std::max<int32_t>(c->length, 0);
      std::memset(&n->litc, 0, sizeof n->litc);
      n->code = SQL_LITC;
      n->vtype = static_cast<int16_t>(len);
      n->litc.length = len;
      if (len < SQT_LITCBUF) {
        std::memcpy(n->litc.buf, at, static_cast<size_t>(len));
        n->litc.text = n->litc.buf;
      } else {
        n->litc.text = const_cast<char *>(at);  // the copy lives only while the outer record holds the value
      }
    } else {
      const double v = widen(at, c->length);
      std::memset(&n->litn, 0, sizeof n->litn);
      n->code = SQL_LITN;
      n->vtype = -8;
      n->litn.value = v;
      std::memcpy(n->litn.key, &v, 8);
      hsdkey(n->litn.key, 8);
    }
    return;
  }
  if (sqtisleaf(n)) return;
  for (int32_t i = 0; i < n->nkids; ++i) outerconsts(step, sqtchild(n, i), depth + 1);
}

// Copies a condition of the source into a WHERE tree: columns of its table by name, number and place in the
// member's record, literals, and outer references as constants of their current values. Null when the
// condition holds something the table's engine cannot take (the caller then fails the attach).
wh_node_t *towh(const sqx_step_t *step, state_t *st, const sql_node_t *n, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return nullptr;
  switch (n->code) {
    case SQL_LITN:
      return whnum(n->litn.value);
    case SQL_LITC:
      return whtext(n->litc.text, n->litc.length);
    case SQL_SUBP: {
      const char *at = nullptr;
      const sqx_colent_t *c = outercol(step, n, &at);
      if (c == nullptr) return nullptr;
      return c->type == 2 ? whtext(at, c->length) : whnum(widen(at, c->length));
    }
    case SQL_SYM: {
      sql_sym_t *col = tablecol(static_cast<sql_sym_t *>(n->symb.sym));
      if (col == nullptr || col->var.tabref != st->tab) return nullptr;
      const xv_var_t *d = coldesc(st->member, col->ordinal);
      if (d == nullptr) return nullptr;
      wh_node_t *w = nullptr;
      if (whnewnode(&w) != 0) return nullptr;
      w->kind = WH_NAME;
      const bool num = d->flag[0] == 1;
      w->vtype = static_cast<int16_t>(num ? -d->length : d->length);
      const int32_t nl = std::clamp<int32_t>(col->namelen, 0, WH_NAMELEN);
      std::memcpy(w->u.name.name, col->name, static_cast<size_t>(nl));
      w->u.name.namelen = static_cast<int16_t>(nl);
      w->u.name.collen = static_cast<int16_t>(d->length);
      w->u.name.colnum = col->ordinal;
      w->u.name.offset = d->offset;
      return w;
    }
    case SQL_NAME: {
      // A value of a group result row ("#000016#"), or without a table a column of a row the caller lays
      // out (a parallel join's pair): its offset and length in the row, no column.
      if (n->name.object == nullptr && (n->name.name[0] == '#' || st->tab == nullptr)) {
        wh_node_t *w = nullptr;
        if (whnewnode(&w) != 0) return nullptr;
        w->kind = WH_NAME;
        w->vtype = n->vtype;
        const int32_t nl = std::clamp<int32_t>(n->name.namelen, 0, WH_NAMELEN);
        std::memcpy(w->u.name.name, n->name.name, static_cast<size_t>(nl));
        w->u.name.namelen = static_cast<int16_t>(nl);
        w->u.name.collen = n->name.collen;
        w->u.name.colnum = 0;
        w->u.name.offset = n->name.colval;
        return w;
      }
      // A column in the engine's form, as the WHERE pull-down leaves it: the table and the column number.
      if (n->name.object != st->tab) return nullptr;
      const xv_var_t *d = coldesc(st->member, n->name.seqno);
      if (d == nullptr) return nullptr;
      wh_node_t *w = nullptr;
      if (whnewnode(&w) != 0) return nullptr;
      w->kind = WH_NAME;
      const bool num = d->flag[0] == 1;
      w->vtype = static_cast<int16_t>(num ? -d->length : d->length);
      const int32_t nl = std::clamp<int32_t>(n->name.namelen, 0, WH_NAMELEN);
      std::memcpy(w->u.name.name, n->name.name, static_cast<size_t>(nl));
      w->u.name.namelen = static_cast<int16_t>(nl);
      w->u.name.collen = static_cast<int16_t>(d->length);
      w->u.name.colnum = n->name.seqno;
      w->u.name.offset = d->offset;
      return w;
    }
    default:
      break;
  }
  const bool inop = n->code == SQL_IN || n->code == SQL_NIN;
  if (!inop && !plainop(n->code) && !listop(n->code)) return nullptr;
  wh_node_t *w = nullptr;
  if (whnewnode(&w) != 0) return nullptr;
  w->kind = n->code;
  for (int32_t i = 0; i < n->nkids; ++i) {
    const sql_node_t *k = sqtchild(n, i);
    wh_node_t *wk = inop && i == 1 ? whset(k) : towh(step, st, k, depth + 1);
    if (wk == nullptr && inop && i == 1 && k != nullptr && listop(k->code)) wk = towh(step, st, k, depth + 1);
    if (wk == nullptr || whsetkid(w, i, wk) != 0) {
      if (wk != nullptr) whfree(&wk, nullptr, nullptr);
      whfree(&w, nullptr, nullptr);
      return nullptr;
    }
  }
  return w;
}

void freetree(wh_node_t **t) {
  if (*t != nullptr) whfree(t, nullptr, nullptr);
  *t = nullptr;
}

void closecache(state_t *st) {
  if (st->cache != nullptr) (void)sqlstclose(st->cache);
  st->cache = nullptr;
  st->cacheready = 0;
}

void setend(sqx_step_t *step, state_t *st) {
  st->eof = 1;
  step->eof = 1;
}

// Reads the member's next row through its read operation: 0 with a row, 65537 at the end, else the status.
hs_rc_t readrow(state_t *st) {
  void *row = nullptr;
  const hs_rc_t rc = xoread(st->member, &row);
  if (rc == 0) {
    ++st->reads;
    st->row = row;
  }
  return rc;
}

// The WHERE evaluated here on the member's current record (the node WHERE beside an index or a keyed
// lookup, else the attached tree of a member that takes no clause): 1 true, 0 false, negative the status.
int32_t localtrue(state_t *st, const void *row) {
  int truth = 0;
  const wh_ctx_t wctx{nullptr, nullptr};
  wh_node_t *tree = st->local != nullptr ? st->local : st->attached;
  if (tree == nullptr) return 1;
  if (row == nullptr) return WH_RC_BADTREE;
  const hs_rc_t rc = wheval(&wctx, tree, row, nullptr, 0, nullptr, &truth);
  if (rc < 0) return rc;
  return truth != 0 ? 1 : 0;
}

hs_rc_t makeplan(sqx_step_t *step, state_t *st, char *target) {
  hs_rc_t rc = xvgeti(st->member, step->noutcols, &st->plan);
  if (rc < 0) return -3;
  for (int32_t i = 0; i < step->noutcols; ++i) {
    const sqx_colent_t &c = step->outcols[i];
    auto *sym = static_cast<sql_sym_t *>(c.sym);
    const int16_t kind = sym != nullptr ? sym->kind : 0;
    if (kind == SYM_RID) {
      st->rownumpos = c.offset;
      continue;
    }
    if (kind == SYM_COUNT) continue;
    sql_sym_t *col = kind == SYM_VAR || kind == SYM_ASGN ? tablecol(sym) : nullptr;
    if (col == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgKind, static_cast<int32_t>(kind));
      return -1;
    }
    rc = xvgetd(st->plan, col->ordinal, c.offset, target, c.length);
    if (rc < 0) return -3;
  }
  return xvgete(st->plan) < 0 ? -3 : 0;
}

// The keep push: the engine delivers only the columns the node lists when they take at most 95 % of the row.
void keeppush(sql_stmtctx_t *ctx, sql_node_t *node, state_t *st) {
  const sql_node_t *list = sqtchild(node, 0);
  if (list == nullptr || sqtisleaf(list) || list->nkids <= 0) return;
  std::vector<int32_t> cols;
  int64_t width = 0;
  for (int32_t i = 0; i < list->nkids; ++i) {
    const sql_node_t *it = sqtchild(list, i);
    if (it == nullptr || it->code != SQL_SYM) return;
    auto *sym = static_cast<sql_sym_t *>(it->symb.sym);
    sql_sym_t *col = tablecol(sym);
    if (col == nullptr || col->var.tabref != st->tab) return;
    const xv_var_t *d = coldesc(st->member, col->ordinal);
    if (d == nullptr) return;
    if (std::find(cols.begin(), cols.end(), col->ordinal) != cols.end()) continue;
    cols.push_back(col->ordinal);
    width += d->length;
  }
  // At most 95 % of the row: 20 times the width against 19 times the row length, in whole numbers.
  if (width * 20 > rowlength(st->member) * 19) return;
  if (xoeng120(st->member, static_cast<int64_t>(cols.size()), cols.data()) != 0) return;
  st->kept = 1;
  if (planned(ctx, "keep$")) {
    const std::string name = nameof(st->tab);
    xpnote("%3zSQXSRC Keep pushed for src step for table %.*s", static_cast<int>(name.size()), name.c_str());
  }
}

// The correlated index: the correlated WHERE is one equality of a column of this table with an outer
// reference, and an index whose first key column is that column serves it (one key column wins, else the
// fewest). 0 (with or without an index), -3 when the index list cannot be read.
hs_rc_t corrindex(sql_stmtctx_t *ctx, sqx_step_t *step, state_t *st, const sql_node_t *cw) {
  if (cw == nullptr || cw->code != SQL_CEQ || cw->nkids != 2) return 0;
  const sql_node_t *a = sqtchild(cw, 0), *b = sqtchild(cw, 1);
  if (a != nullptr && a->code == SQL_SUBP) std::swap(a, b);
  if (a == nullptr || b == nullptr || a->code != SQL_SYM || b->code != SQL_SUBP) return 0;
  sql_sym_t *col = tablecol(static_cast<sql_sym_t *>(a->symb.sym));
  if (col == nullptr || col->var.tabref != st->tab) return 0;
  xik_key_t *list = nullptr;
  if (xikobtn(st->member, &list) < 0) return -3;
  xik_key_t *best = nullptr;
  for (xik_key_t *k = list; k != nullptr; k = k->next) {
    if (k->ncols < 1 || k->slot()[0].colnum != col->ordinal) continue;
    if (best == nullptr || k->ncols < best->ncols) best = k;
    if (k->ncols == 1) break;
  }
  if (best == nullptr || xiuse(st->member, best) != 0) return 0;
  st->index = best;
  st->outer = const_cast<sql_node_t *>(b);
  st->keybuf = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(std::max<int64_t>(best->keylen, 1)), 0));
  st->keycol.col = reinterpret_cast<const xv_var_t *>(best->slot()[0].col);
  st->keycol.keyoff = static_cast<int32_t>(best->slot()[0].keyoff);
  st->keydef.ncols = 1;
  st->keydef.cols = &st->keycol;
  if (planned(ctx, "xsrc$")) {
    const std::string name = nameof(st->tab);
    xpnote("sqxsrc: CORRELATED INDEX ON TABLE=%.*s", static_cast<int>(name.size()), name.c_str());
  }
  (void)step;
  return 0;
}

// Builds the WHERE cache: every qualifying row moved into the staging record and appended to a byte
// stream, which is then rewound. Any failure drops the cache and the source reads its table.
void buildcache(sql_stmtctx_t *ctx, sqx_step_t *step, state_t *st) {
  hs_rc_t rc = sqlstopen(&st->cache);
  const int64_t len = step->reclen;
  if (rc == 0 && (st->staging = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(std::max<int64_t>(len, 1)), SQL_ALLOC_NULLOK))) == nullptr)
    rc = hs_rc(0x80010003);
  xv_getplan_t *plan = nullptr;
  if (rc == 0 && sqxsrcwhere(step) != 0) rc = ctx->lastrc < 0 ? ctx->lastrc : hs_rc(0x80000603);
  if (rc == 0) st->wpending = 0;
  // The staging plan: the same moves as the get plan, into the staging record.
  if (rc == 0 && !st->empty) {
    xv_getplan_t *keep = st->plan;
    st->plan = nullptr;
    const hs_rc_t prc = makeplan(step, st, st->staging);
    plan = st->plan;
    st->plan = keep;
    if (prc != 0) rc = hs_rc(0x80000603);
  }
  while (rc == 0 && !st->empty) {
    const hs_rc_t r = readrow(st);
    if (r == kEod) break;
    if (r != 0) {
      rc = r < 0 ? r : hs_rc(0x80000603);
      break;
    }
    if (st->localwhere) {
      const int32_t t = localtrue(st, st->row);
      if (t < 0) {
        rc = t;
        break;
      }
      if (t == 0) continue;
    }
    std::memset(st->staging, 0, static_cast<size_t>(len));
    (void)xgmove(plan, st->staging);
    if (sqlstwrite(st->cache, st->staging, len) != len) rc = kShortRead;
  }
  if (rc == 0 && sqlstrewind(st->cache) != 0) rc = kShortRead;
  if (rc == 0) {
    st->cacheready = 1;
    return;
  }
  closecache(st);
  const std::string name = nameof(st->tab);
  xpnote("%1zUnable to cache WHERE clause on table %.*s", static_cast<int>(name.size()), name.c_str());
  (void)sqlrcmsg(rc < 0 ? rc : hs_rc(0x80000603));
  // The table is read again from its start, with the WHERE attached anew.
  (void)xoseek2(st->member);
  st->wpending = 1;
  st->eof = 0;
  st->empty = 0;
}

hs_rc_t doinit(sql_stmtctx_t *ctx, sqx_step_t *step) {
  sqxsteptrace(step);
  auto *st = static_cast<state_t *>(sqlalloc(ctx, sizeof(state_t), 0));
  st->rownumpos = -1;
  step->opstate = st;
  return 0;
}

hs_rc_t doopen(sql_stmtctx_t *ctx, sql_node_t *node, sqx_step_t *step, hs_rc_t last) {
  state_t *st = state(step);
  st->tab = tabof(node);
  st->member = st->tab != nullptr ? st->tab->member : nullptr;
  if (st->member == nullptr) return -3;
  st->rownumpos = -1;
  const sqx_step_t *sq = step->subqstep;
  const bool incorr = sq != nullptr && sq->ncarcols > 0;
  if ((st->tab->openmode & 0x500) == 0 && incorr && (st->member->openflags & 0x100) == 0 && st->mode != 0x100) {
    if (xoreopen(st->member, basemode(st->member) | 0x100) != 0) return -3;
    st->mode = 0x100;
  }
  // Declared sort order.
  const sql_sortinfo_t *si = st->tab->sortinfo;
  if ((st->tab->flags & SQL_TREF_ORDKIND4) != 0 && si != nullptr && si->nkeys > 0 && st->ord == nullptr) {
    st->prev = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(std::max<int64_t>(step->reclen, 1)), 0));
    st->ord = static_cast<ordcol_t *>(sqlalloc(ctx, sizeof(ordcol_t) * static_cast<size_t>(si->nkeys), 0));
    // The keys are checked up to the first one the step does not deliver: a later key alone is ordered
    // only within equal values of that one.
    for (int32_t k = 0; k < si->nkeys; ++k) {
      const int32_t cn = si->keys[k] < 0 ? -si->keys[k] : si->keys[k];
      const int32_t had = st->nord;
      for (int32_t i = 0; i < step->noutcols; ++i) {
        sql_sym_t *col = tablecol(static_cast<sql_sym_t *>(step->outcols[i].sym));
        if (col == nullptr || col->ordinal != cn) continue;
        st->ord[st->nord++] = {step->outcols[i].offset, step->outcols[i].length, step->outcols[i].type, si->keys[k] < 0};
        break;
      }
      if (st->nord == had) break;
    }
    // The step promises distinct rows on the table's keys (the planner took them from a sort order whose
    // keys are declared unique, all of them delivered): a repeated key is out of order too.
    st->uniq = (step->ordflags & 1) != 0 && (si->flags & 0x80) != 0 && st->nord == si->nkeys ? 1 : 0;
  }
  st->first = 1;
  const sql_node_t *nw = sqtchild(node, 2);
  const sql_node_t *cw = sqtchild(node, 3);
  if (nw != nullptr) st->wpending = 1;
  if (cw != nullptr) {
    st->corr = 1;
    st->wpending = 1;
    if ((ctx->opts.optflags2 & SQL_OPT2_NOXSRCOPT) == 0 && step->srclkup == nullptr && st->index == nullptr &&
        corrindex(ctx, step, st, cw) != 0)
      return -3;
  }
  st->eof = 0;
  step->eof = 0;
  const bool nokeep = (node->lflags & 0x20) != 0 ||
                      (st->wpending && (st->index != nullptr || step->srclkup != nullptr)) ||
                      (ctx->opts.optflags2 & SQL_OPT2_NOKEEP) != 0;
  if (!nokeep) keeppush(ctx, node, st);
  if (st->plan == nullptr) {
    const hs_rc_t rc = makeplan(step, st, step->outrec);
    if (rc != 0) return rc;
  }
  // The node WHERE evaluated here: served neither by the engine (a correlated index or a keyed lookup).
  if (nw != nullptr && (st->index != nullptr || step->srclkup != nullptr) && st->local == nullptr) {
    st->local = towh(step, st, nw, 0);
    if (st->local == nullptr) return -1;
  }
  if (nw != nullptr && cw == nullptr && step->srclkup == nullptr && incorr && st->cache == nullptr)
    buildcache(ctx, step, st);
  return last;
}

// The order check of one row: 0, or -3 after message 667 (636 with the alias) for a row out of order, or
// for a repeated key where the step promises distinct keys.
hs_rc_t ordercheck(sql_stmtctx_t *ctx, sqx_step_t *step, state_t *st) {
  if (st->ord == nullptr) return 0;
  if (!st->first) {
    for (int32_t k = 0; k < st->nord; ++k) {
      const ordcol_t &o = st->ord[k];
      int c = sqlcmpkey(ctx, step->outrec + o.offset, st->prev + o.offset, o.length, o.length, o.type == 2 ? 2 : 1);
      if (o.desc) c = -c;
      if (c > 0) break;
      if (c < 0 || (st->uniq && k == st->nord - 1)) {
        const std::string lib = libof(st->tab), name = nameof(st->tab), alias = aliasof(st->tab);
        if (!alias.empty())
          xpmsg(SQL_MSGGROUP, kMsgOrderAlias, lib.c_str(), name.c_str(), alias.c_str());
        else
          xpmsg(SQL_MSGGROUP, kMsgOrder, lib.c_str(), name.c_str());
        return -3;
      }
    }
  }
  st->first = 0;
  std::memcpy(st->prev, step->outrec, static_cast<size_t>(step->reclen));
  return 0;
}

// Counts one read against INOBS as the dispatcher counts LOOPS: true when the limit is reached.
bool inobslimit(sql_stmtctx_t *ctx, state_t *st) {
  sql_rowlim_t &c = st->inobs;
  if (c.count < c.limit) {
    ++c.count;
    return false;
  }
  ++c.count;
  return sqlrowlimit(ctx, "INOBS", ctx->opts.inobs, &c) != 0;
}

// Copies a value of the request's map: character columns byte for byte, numbers of 8 bytes as they are,
// shorter ones widened to 8 bytes.
void mapcopy(char *to, const char *from, int32_t type, int32_t width) {
  if (type == 2 || width >= 8) {
    std::memcpy(to, from, static_cast<size_t>(type == 2 ? width : 8));
    return;
  }
  const double d = widen(from, width);
  std::memcpy(to, &d, 8);
}

hs_rc_t dogetrec(sql_stmtctx_t *ctx, sqx_step_t *step, hs_rc_t last) {
  state_t *st = state(step);
  if (ctx->rqmode == 2) {
    if (ctx->rqsupplied) {
      if (ctx->rqstatus != kEod) {
        ctx->rqstatus = kEod;
        return 1;
      }
      ctx->rqstatus = 0;
      if (st->saved != nullptr)
        for (int32_t i = 0; i < st->nmap; ++i)
          if (st->map[i].outoff >= 0)
            mapcopy(step->outrec + st->map[i].outoff, st->saved + st->map[i].recoff, st->map[i].type, st->map[i].width);
      return 0;
    }
    if (ctx->lastrc < 0 || ctx->lastrc == kStopRc) return 1;
  }
  if (ctx->opts.inobs >= 0 && inobslimit(ctx, st)) {
    {
      const std::string lib = libof(st->tab), name = nameof(st->tab), alias = aliasof(st->tab);
      if (!step->eof)
        xpmsg(SQL_MSGGROUP, kMsgInobs, static_cast<int64_t>(ctx->opts.inobs), lib.c_str(), name.c_str(), alias.c_str());
      setend(step, st);
      return 1;
    }
  }
  if (st->wpending) {
    if (step->srclkup != nullptr) {
      // An index join's keyed lookup: the WHERE is tested here on every row read at the key, and
      // attaching it to the member would read the whole table in its place.
    } else if (st->index == nullptr) {
      if (sqxsrcwhere(step) != 0) return -3;
    } else {
      const char *at = nullptr;
      const sqx_colent_t *c = outercol(step, st->outer, &at);
      if (c == nullptr) return -3;
      double d = 0;
      const void *val = at;
      int32_t vlen = c->length;
      if (c->type != 2) {
        d = widen(at, c->length);
        val = &d;
        vlen = 8;
      }
      if (xvstore(&st->keydef, 1, val, vlen, st->keybuf) != 0) return -3;
      if (xikeyset(st->member, st->index, st->keybuf, 'E', st->keybuf, 'E') < 0) return -3;
    }
    st->wpending = 0;
  }
  if (st->eof) {
    step->eof = 1;
    return 1;
  }
  for (;;) {
    if (st->cacheready) {
      const int64_t got = sqlstread(st->cache, step->outrec, step->reclen);
      if (got == 0) {
        setend(step, st);
        return 1;
      }
      if (got != step->reclen) {
        (void)sqlrcmsg(kShortRead);
        return -3;
      }
      break;
    }
    if (ctx->rqmode == 2 && ctx->rqrecheck && !ctx->rqpositioned) {
      hpde_req_t pos{};
      std::memcpy(&pos, ctx->rqrid, sizeof pos);
      if (ctx->rqseek != 0) pos.letter = ctx->rqseek;
      (void)xoseek(st->member, &pos);
    }
    ctx->rqpositioned = 0;
    const hs_rc_t rc = readrow(st);
    (void)xoseteof(st->member, rc, nullptr, nullptr);
    if (rc == kEod) {
      setend(step, st);
      return 1;
    }
    if (rc == kStopRc) {
      ctx->lastrc = rc;
      return last;
    }
    if (rc < 0) {
      if (ctx->rqmode != 2) (void)sqlrcmsg(rc);
      return -3;
    }
    if (st->local != nullptr || st->localwhere) {
      const int32_t t = localtrue(st, st->row);
      if (t == WH_RC_NOMEM) return -4;
      if (t < 0) return -1;
      if (t == 0) continue;
    }
    std::memset(step->outrec, 0, static_cast<size_t>(step->reclen));
    if (st->plan == nullptr || xgmove(st->plan, step->outrec) != 0) return -3;
    break;
  }
  const hs_rc_t oc = ordercheck(ctx, step, st);
  if (oc != 0) return oc;
  if (ctx->rqmode == 2 && ctx->rqrecheck && st->saved != nullptr && !st->cacheready && st->member->row != nullptr)
    std::memcpy(st->saved, st->member->row, static_cast<size_t>(st->savedlen));
  if (st->rownumpos >= 0) {
    // The member writes its whole row note (48 bytes); the column takes its head.
    unsigned char note[48] = {};
    if (xoeng43(st->member, note) != 0) return -3;
    std::memcpy(step->outrec + st->rownumpos, note, 8);
  }
  return 0;
}

hs_rc_t doreopen(sqx_step_t *step, hs_rc_t last) {
  state_t *st = state(step);
  if (!st->corr) {
    st->eof = st->empty;
    step->eof = st->empty;
  } else {
    st->wpending = 1;
    st->eof = 0;
    step->eof = 0;
  }
  if (!st->cacheready) {
    if ((st->tab->openmode & 0x700) == 0) {
      if (xoreopen(st->member, basemode(st->member) | st->mode) != 0) return -3;
      st->wpending = 1;
      st->eof = 0;
      step->eof = 0;
    } else if (xoseek2(st->member) != 0) {
      return -3;
    }
  } else if (sqlstrewind(st->cache) != 0) {
    (void)sqlrcmsg(kShortRead);
    return -3;
  }
  if (st->ord != nullptr) st->first = 1;
  return last;
}

// Keyed set-up of an index join's inner source: the key-value set of the lookup description, the index
// attached, the get plan; a constant-false WHERE leaves the source empty (1).
hs_rc_t dokeysetup(sql_stmtctx_t *ctx, sql_node_t *node, sqx_step_t *step) {
  state_t *st = state(step);
  auto *lk = static_cast<sqx_srclkup_t *>(step->srclkup);
  st->tab = tabof(node);
  st->member = lk != nullptr ? lk->member : st->tab != nullptr ? st->tab->member : nullptr;
  if (lk == nullptr || st->member == nullptr || lk->index == nullptr) return -3;
  if (constfalse(sqtchild(node, 2))) {
    st->empty = 1;
    setend(step, st);
    return 1;
  }
  if (st->mode != 0x400) {
    if (xoreopen(st->member, basemode(st->member) | 0x400) != 0) return -3;
    st->mode = 0x400;
  }
  auto *ix = static_cast<xik_key_t *>(lk->index);
  if (lk->nkeys < 1 || lk->nkeys > ix->ncols) return -3;
  lk->cols = static_cast<xkeycol_t *>(sqlalloc(ctx, sizeof(xkeycol_t) * static_cast<size_t>(lk->nkeys), 0));
  lk->fills = static_cast<sqx_keyfill_t *>(sqlalloc(ctx, sizeof(sqx_keyfill_t) * static_cast<size_t>(lk->nkeys), 0));
  for (int32_t k = 0; k < lk->nkeys; ++k) {
    lk->cols[k].col = reinterpret_cast<const xv_var_t *>(ix->slot()[k].col);
    lk->cols[k].keyoff = static_cast<int32_t>(ix->slot()[k].keyoff);
  }
  lk->def.ncols = lk->nkeys;
  lk->def.cols = lk->cols;
  xkeyfree(lk->keyset);
  lk->keyset = nullptr;
  if (xkeyinit(step, &lk->def, &lk->keyset) != 0) return -3;
  lk->nfills = 0;
  for (int32_t k = 0; k < lk->nkeys; ++k) {
    const int32_t keylen = ix->slot()[k].length;
    const int32_t w = lk->widths[k];
    if (xkeyadd(lk->keyset, k + 1, 0, lk->values[k], std::min(w, keylen)) != 0) return -3;
    if (lk->types[k] == 2 && w < keylen)
      lk->fills[lk->nfills++] = {static_cast<const char *>(lk->values[k]) + w, keylen - w};
    else if (lk->types[k] != 2 && keylen < 8)
      lk->fills[lk->nfills++] = {lk->values[k], -keylen};
  }
  if (xkeyend(lk->keyset) != 0) return -3;
  if (xiuse(st->member, lk->index) != 0) return -3;
  st->eof = 0;
  step->eof = 0;
  if (st->plan == nullptr) {
    const hs_rc_t rc = makeplan(step, st, step->outrec);
    if (rc != 0) return rc;
  }
  const sql_node_t *nw = sqtchild(node, 2);
  if (nw != nullptr && st->local == nullptr) {
    st->local = towh(step, st, nw, 0);
    if (st->local == nullptr) return -1;
  }
  return 0;
}

hs_rc_t dokeypos(sqx_step_t *step) {
  state_t *st = state(step);
  auto *lk = static_cast<sqx_srclkup_t *>(step->srclkup);
  if (st->empty) {
    setend(step, st);
    return 1;
  }
  if (lk == nullptr || st->member == nullptr) return -3;
  if (xikeyset(st->member, lk->index, lk->keybuf, 'E', lk->keybuf, 'E') < 0) return -3;
  st->eof = 0;
  step->eof = 0;
  return 0;
}

constexpr hs_rc_t kNotQualified = hs_rc(0x8004006B);

// Whether another step of the statement has a WHERE of its own.
bool otherwhere(sql_stmtctx_t *ctx, const sqx_step_t *self) {
  for (const sqx_step_t *s = ctx->steps; s != nullptr; s = s->nextstep) {
    const sql_node_t *n = s->stepnode;
    if (s == self || n == nullptr) continue;
    if ((n->code == SQL_SRC || n->code == SQL_FIL) && sqtchild(n, 2) != nullptr) return true;
  }
  return false;
}

// Row-request open: the member reopened for update, the put plan from the request row (the root step's
// record) into the member's record, the column map, and the saved-row copy when rows are checked again.
hs_rc_t douopen(sql_stmtctx_t *ctx, sqx_step_t *step) {
  state_t *st = state(step);
  if (st->member == nullptr) {
    st->tab = tabof(step->stepnode);
    st->member = st->tab != nullptr ? st->tab->member : nullptr;
  }
  if (st->member == nullptr) {
    ctx->rqstatus = -3;
    return 0;
  }
  hs_rc_t rc = xoreopen(st->member, 0x4408);
  if (rc != 0) {
    ctx->rqstatus = rc;
    return 0;
  }
  ctx->rqrecheck = otherwhere(ctx, step) ? 1 : 0;
  const sqx_step_t *root = ctx->stmt != nullptr ? static_cast<const sqx_step_t *>(ctx->stmt->data) : nullptr;
  if (root == nullptr) root = step;
  st->map = static_cast<state_t::rqcol_t *>(sqlalloc(ctx, sizeof(state_t::rqcol_t) * static_cast<size_t>(std::max(root->noutcols, 1)), 0));
  st->nmap = 0;
  rc = xvputi(st->member, root->noutcols, &st->putplan);
  for (int32_t i = 0; rc >= 0 && i < root->noutcols; ++i) {
    const sqx_colent_t &c = root->outcols[i];
    sql_sym_t *col = tablecol(static_cast<sql_sym_t *>(c.sym));
    if (col == nullptr || col->var.tabref != st->tab) continue;
    bool seen = false;
    for (int32_t j = 0; j < st->nmap; ++j) seen = seen || st->map[j].colnum == col->ordinal;
    if (seen) continue;
    const xv_var_t *d = coldesc(st->member, col->ordinal);
    if (d == nullptr) continue;
    int64_t outoff = -1;
    for (int32_t j = 0; j < step->noutcols; ++j) {
      sql_sym_t *oc = tablecol(static_cast<sql_sym_t *>(step->outcols[j].sym));
      if (oc != nullptr && oc->ordinal == col->ordinal) outoff = step->outcols[j].offset;
    }
    st->map[st->nmap++] = {col->ordinal, d->flag[0], static_cast<int32_t>(d->length), c.offset, outoff, d->offset};
    rc = xvputd(st->putplan, d, c.offset, ctx->rqrow, c.length);
  }
  if (rc >= 0 && ctx->rqrecheck) {
    st->savedlen = rowlength(st->member);
    st->saved = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(std::max<int64_t>(st->savedlen, 1)), 0));
    st->before = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(std::max<int64_t>(st->savedlen, 1)), 0));
  }
  if (rc >= 0) rc = xvpute(st->putplan);
  ctx->rqstatus = rc;
  return 0;
}

// The whole plan asked for the request's row: the root's getrec runs in a dispatcher run of its own (the
// actions pending around this request kept aside), every source answering the supplied row once and then
// end of data. A row the plan drops ends in end of data (65537): 0x8004006B; a row the root delivers: 0.
hs_rc_t rootqualifies(sql_stmtctx_t *ctx, state_t *st) {
  if (ctx->stmt == nullptr || st->saved == nullptr || st->member->row == nullptr) return 0;
  std::memcpy(st->saved, st->member->row, static_cast<size_t>(st->savedlen));
  sqx_frame_t *pending = ctx->frames;
  ctx->frames = nullptr;
  const int32_t supplied = ctx->rqsupplied;
  ctx->rqsupplied = 1;
  ctx->rqstatus = kEod;
  const hs_rc_t rc = sqlexec(ctx, 0, 3);
  const hs_rc_t status = ctx->rqstatus;
  ctx->rqsupplied = supplied;
  while (ctx->frames != nullptr) {  // what a stopped run left is dropped
    sqx_frame_t *f = ctx->frames;
    ctx->frames = f->link;
    f->link = ctx->freeframes;
    ctx->freeframes = f;
  }
  ctx->frames = pending;
  if (rc < 0) return rc;
  return rc == 1 || status == kEod ? kNotQualified : 0;
}

// The request's row checked once it stands in the member's record: against this source's WHERE, then
// through the whole plan. 0, or 0x8004006B when it does not qualify.
hs_rc_t recheck(sql_stmtctx_t *ctx, sqx_step_t *step, state_t *st) {
  if (!ctx->rqrecheck) return 0;
  const sql_node_t *nw = sqtchild(step->stepnode, 2);
  if (nw != nullptr) {
    if (st->local == nullptr && (st->local = towh(step, st, nw, 0)) == nullptr) return WH_RC_BADTREE;
    const int32_t t = localtrue(st, st->member->row);
    if (t < 0) return t;
    if (t != 1) return kNotQualified;
  }
  return rootqualifies(ctx, st);
}

// The row requests 15 to 21: each status goes to the context's request status.
void dorequest(sql_stmtctx_t *ctx, sqx_step_t *step, int32_t action) {
  state_t *st = state(step);
  xo_member_t *m = st->member;
  hs_rc_t rc = 0;
  switch (action) {
    case 15: {
      hpde_req_t pos{};
      std::memcpy(&pos, ctx->rqrid, sizeof pos);
      pos.letter = ctx->rqseek == '#' ? 0 : ctx->rqseek;
      rc = xoseek(m, &pos);
      if (ctx->rqrecheck) {
        const char l = ctx->rqlock;
        ctx->rqlock = l == 'c' || l == 'd' || l == 'n' ? 'n' : l == 'l' || l == 'p' ? 'p' : 0;
        ctx->rqpositioned = 1;
      }
      break;
    }
    case 16:
      rc = xoeng43(m, ctx->rqrid);
      break;
    case 17:
      rc = xoeng46(m, ctx->rqrid, &ctx->rqrownum);
      break;
    case 18:
      rc = xoeng45(m, static_cast<int32_t>(ctx->rqrownum), ctx->rqrid);
      break;
    case 19: {
      if (m->row == nullptr) {
        rc = xoupdate(m, nullptr);
        break;
      }
      if (st->before != nullptr) std::memcpy(st->before, m->row, static_cast<size_t>(st->savedlen));
      rc = xgmove2(st->putplan, ctx->rqrow);
      if (rc == 0) rc = recheck(ctx, step, st);
      if (rc == 0) {
        rc = xoupdate(m, m->row);
      } else if (st->before != nullptr) {
        std::memcpy(m->row, st->before, static_cast<size_t>(st->savedlen));  // the row stays as it was
      }
      break;
    }
    case 20: {
      rc = xonullrow(m, nullptr);
      if (rc == 0) rc = xgmove2(st->putplan, ctx->rqrow);
      if (rc == 0) rc = recheck(ctx, step, st);
      void *row = m->row;
      if (rc == 0) rc = xowrite(m, &row);
      break;
    }
    case 21:
      rc = xodelete(m);
      break;
    default:
      break;
  }
  ctx->rqstatus = rc;
}

void forget(sqx_step_t *step, state_t *st) {
  auto *lk = static_cast<sqx_srclkup_t *>(step->srclkup);
  if (lk != nullptr) {
    xkeyfree(lk->keyset);
    lk->keyset = nullptr;
  }
  step->srclkup = nullptr;
  closecache(st);
}

}  // namespace

wh_node_t *sqxwhcopy(sql_opentab_t *tab, const sql_node_t *cond) {
  state_t st{};
  st.tab = tab;
  st.member = tab != nullptr ? tab->member : nullptr;
  return cond != nullptr ? towh(nullptr, &st, cond, 0) : nullptr;
}

hs_rc_t sqxwhset(sqx_step_t *step, wh_node_t *tree) {
  state_t *st = state(step);
  sql_stmtctx_t *ctx = step->stepctx;
  st->localwhere = 0;
  if (tree == nullptr) {
    freetree(&st->attached);
    return 0;
  }
  const hs_rc_t rc = xowhere(st->member, tree);
  if (rc < 0) {
    ctx->lastrc = rc;
    (void)sqlrcmsg(rc);
    whfree(&tree, nullptr, nullptr);
    st->member->where = st->attached;
    return -1;
  }
  // A member that takes no clause delivers its rows unfiltered: they are filtered here, so the columns
  // of the WHERE must come with them. A keep push is taken back (every column delivered, the get plan
  // made anew).
  if (xowhere_unfiltered(rc)) {
    st->localwhere = 1;
    if (st->kept) {
      std::vector<int32_t> all(static_cast<size_t>(std::max(st->member->ncols, 0)));
      for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i + 1);
      if (xoeng120(st->member, static_cast<int64_t>(all.size()), all.data()) != 0) {
        whfree(&tree, nullptr, nullptr);
        return -1;
      }
      st->kept = 0;
      st->plan = nullptr;
      if (makeplan(step, st, step->outrec) != 0) {
        whfree(&tree, nullptr, nullptr);
        return -1;
      }
    }
  }
  freetree(&st->attached);
  st->attached = tree;
  return 0;
}

namespace {

// The source's WHERE as one tree over the member's record: its parts under one AND (the node's WHERE, the
// correlated WHERE, the condition a join left for it and the IN predicate of a hash join), outer references
// as constants of their current values, normalised as a whole. 0 with *out (null: every row passes), 1 when
// no row can pass, -1 when the tree cannot be made (the status reported). `trace` prints the combined WHERE
// under the verbose trace; `member` (null: the source's) lays out the record the tree names columns of.
int32_t buildwhere(sqx_step_t *step, bool trace, xo_member_t *member, wh_node_t **out) {
  *out = nullptr;
  state_t alt = *state(step);
  if (member != nullptr) alt.member = member;
  state_t *st = &alt;
  sql_stmtctx_t *ctx = step->stepctx;
  sql_node_t *node = step->stepnode;
  const sql_node_t *parts[4] = {sqtchild(node, 2), sqtchild(node, 3), step->joinwhere, step->inpred};
  int32_t n = 0;
  for (const sql_node_t *p : parts) {
    if (p == nullptr) continue;
    if (constfalse(p)) return 1;
    ++n;
  }
  if (n == 0) return 0;
  // Conditions of different parts on one column fold together, and a contradiction leaves a constant false.
  sql_node_t *copy = n > 1 ? sqtnew(ctx, SQL_LAND) : nullptr;
  for (const sql_node_t *p : parts) {
    if (p == nullptr) continue;
    sql_node_t *c = sqtdup(ctx, p);
    outerconsts(step, c, 0);
    if (copy == nullptr) {
      copy = c;
    } else {
      sqtsetchild(ctx, copy, -1, c);
    }
  }
  if (trace && (ctx->opts.optflags & SQL_OPT_TRACE) != 0 && (ctx->opts.optflags & SQL_OPT_VERBOSE) != 0) {
    const std::string name = nameof(st->tab);
    xpmsg(SQL_MSGGROUP, kMsgWhere, name.c_str());
    (void)sqltprint(ctx, copy);
  }
  sqltran(ctx, copy, 0, 0);
  // A combined WHERE that is a constant: false empties the member, true filters nothing.
  if (copy->code == SQL_LITN) {
    const bool none = constfalse(copy);
    sqtfreetree(ctx, &copy);
    return none ? 1 : 0;
  }
  wh_node_t *tree = towh(step, st, copy, 0);
  sqtfreetree(ctx, &copy);
  if (tree == nullptr) {
    ctx->lastrc = WH_RC_BADTREE;
    (void)sqlrcmsg(WH_RC_BADTREE);
    return -1;
  }
  *out = tree;
  return 0;
}

}  // namespace

hs_rc_t sqxsrcwhere(sqx_step_t *step) {
  state_t *st = state(step);
  wh_node_t *tree = nullptr;
  const int32_t r = buildwhere(step, true, nullptr, &tree);
  if (r < 0) return -1;
  if (r == 1) {
    st->empty = 1;
    setend(step, st);
    return 0;
  }
  st->empty = 0;
  return sqxwhset(step, tree);
}

int32_t sqxsrcwhbuild(sqx_step_t *step, xo_member_t *member, wh_node_t **tree) {
  *tree = nullptr;
  return state(step) != nullptr ? buildwhere(step, false, member, tree) : -1;
}

hs_rc_t sqxsrc(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *step = stepof(node);
  sql_stmtctx_t *ctx = step->stepctx;
  state_t *st = state(step);
  if (st == nullptr && action != SQX_ACT_INIT) return -1;
  switch (action) {
    case SQX_ACT_INIT:
      return doinit(ctx, step);
    case 2:
      return doopen(ctx, node, step, last);
    case 3:
      return dogetrec(ctx, step, last);
    case 4:
      // The member stays open: the statement's table list owns it and closes it at the statement's end.
      closecache(st);
      st->plan = nullptr;
      freetree(&st->local);
      if (st->member != nullptr && st->member->where == st->attached) st->member->where = nullptr;
      freetree(&st->attached);
      st->member = nullptr;
      return last;
    case SQX_ACT_TERM:
      // The step lets go of the member it borrows from the statement's table list, which may close it right
      // after: a later end of the statement (a second TERM) then finds nothing to detach.
      forget(step, st);
      if (st->member != nullptr && st->member->where == st->attached) st->member->where = nullptr;
      freetree(&st->attached);
      freetree(&st->local);
      st->member = nullptr;
      return last;
    case 9:
      return doreopen(step, last);
    case 14:
      (void)douopen(ctx, step);
      return last;
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      if (st->member == nullptr) {
        ctx->rqstatus = -3;
        return last;
      }
      dorequest(ctx, step, action);
      return last;
    case 23:
      st->saved = nullptr;
      forget(step, st);
      return last;
    case 25:
      for (int32_t i = 0; ctx->rqrow != nullptr && i < st->nmap; ++i)
        if (st->map[i].outoff >= 0)
          mapcopy(step->outrec + st->map[i].outoff, ctx->rqrow + st->map[i].rqoff, st->map[i].type, st->map[i].width);
      return last;
    case 26:
      if (step->parent != nullptr && ctx->rqrow != nullptr && step->parent->outrec != nullptr)
        std::memcpy(ctx->rqrow, step->parent->outrec, static_cast<size_t>(step->parent->reclen));
      return last;
    case SQX_ACT_KEYSETUP:
      return dokeysetup(ctx, node, step);
    case SQX_ACT_KEYPOS:
      return dokeypos(step);
    case SQX_ACT_INPRED:
      // Attached again with the IN predicate, and read again from the first row: the row read before the
      // hash join's build is then neither lost nor delivered twice.
      if (st->cacheready) {
        closecache(st);
      }
      if (xoseek2(st->member) != 0) return -3;
      st->eof = 0;
      step->eof = 0;
      if (st->ord != nullptr) st->first = 1;
      return sqxsrcwhere(step) != 0 ? -3 : last;
    default:
      xpmsg(SQL_MSGGROUP, kMsgAction, action);
      return last;
  }
}

wh_node_t *sqxsrcwhtree(const sqx_step_t *step, sql_opentab_t *tab, xo_member_t *member, const sql_node_t *where) {
  state_t st{};
  st.tab = tab;
  st.member = member;
  return towh(step, &st, where, 0);
}

int64_t sqxsrcreads(const sqx_step_t *step) { return state(step) != nullptr ? state(step)->reads : 0; }
int32_t sqxsrccached(const sqx_step_t *step) { return state(step) != nullptr ? state(step)->cacheready : 0; }
int32_t sqxsrckept(const sqx_step_t *step) { return state(step) != nullptr ? state(step)->kept : 0; }
int32_t sqxsrcisview(const sqx_step_t *step) {
  char type[8] = {};
  const state_t *st = state(step);
  if (st == nullptr || st->member == nullptr || xoinfo(st->member, 46, type) != 0) return 0;
  return std::memcmp(type, "ZORDSV  ", 8) == 0 ? 1 : 0;
}
int32_t sqxsrccorrix(const sqx_step_t *step) { return state(step) != nullptr && state(step)->index != nullptr ? 1 : 0; }
