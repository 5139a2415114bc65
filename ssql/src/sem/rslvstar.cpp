// Scopes and name lookup: the scope walk over query levels with its stack of frames, star expansion of
// select lists, and the binding of column names to symbols from the innermost level outward (outer
// references flagged), with names left for the later phases or marked wrong.
#include <cctype>
#include <cstring>

#include "rslvout.h"
#include "sqlrslv.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtwalk.h"
#include "sqxdict.h"
#include "xmkpool.h"
#include "xomrow.h"
#include "xpprint.h"
#include "xvcol.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgStarNone = 249;
constexpr int32_t kMsgStarMany = 250;
constexpr int32_t kMsgNoQual = 251;
constexpr int32_t kMsgQualTwice = 252;
constexpr int32_t kMsgAmbiguous = 253;
constexpr int32_t kMsgStarArg = 255;
constexpr int32_t kMsgStarPlace = 256;
constexpr int32_t kMsgNoColumn = 259;
constexpr int32_t kMsgDeep = 261;
constexpr int32_t kMsgEnter = 272;
constexpr int32_t kMsgBadSource = 273;
constexpr int32_t kMsgLeave = 274;
constexpr int32_t kMsgStarSource = 278;
constexpr int32_t kMsgBadItem = 279;
constexpr int32_t kMsgBeforeLookup = 280;
constexpr int32_t kMsgAfterLookup = 281;
constexpr int32_t kMsgOutputTwice = 589;

bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
bool isview(const sql_node_t *n) { return n != nullptr && (n->code == SQL_VIEW || n->code == SQL_ILVW); }

struct name_t {
  // Borrowed from a node or symbol and not terminated; null means unnamed, which eqi does not
  // match with anything.
  const char *text = nullptr;
  int32_t len = 0;
};

// The output name of a select item or output entry: an ASGN's alias (or its expression without one), a
// SYM node's symbol name, another node's own name.
name_t outname(const sql_node_t *n) {
  if (n == nullptr) return {};
  if (n->code == SQL_ASGN) {
    const sql_node_t *a = sqtchild(n, 0);
    return a != nullptr && a->code != SQL_NULL ? outname(a) : outname(sqtchild(n, 1));
  }
  if (n->code == SQL_SYM) {
    const sql_sym_t *s = sqlsymof(n);
    return s != nullptr ? name_t{s->name, s->namelen} : name_t{};
  }
  // Leaves of the kinds listed here count as unnamed, so a search by name passes over them.
  if (sqtisleaf(n) && n->code != SQL_LITN && n->code != SQL_LITC && n->code != SQL_TABL && n->code != SQL_SOBT &&
      n->code != SQL_FUNC && n->code != SQL_EXTL)
    return {n->name.name, n->name.namelen};
  return {};
}
// The node that carries an entry's name (an ASGN's alias).
const sql_node_t *namecarrier(const sql_node_t *n) {
  if (n != nullptr && n->code == SQL_ASGN) {
    const sql_node_t *a = sqtchild(n, 0);
    return a != nullptr && a->code != SQL_NULL ? a : sqtchild(n, 1);
  }
  return n;
}
bool eqi(const char *a, int32_t alen, const char *b, int32_t blen) {
  return a != nullptr && b != nullptr && alen == blen && zbcmpi(a, alen, b, blen) == 0;
}

// The output list of a query or view: its child 0, or for a view without one its query's select list.
sql_node_t *outlist(const sql_node_t *q) {
  if (q == nullptr) return nullptr;
  sql_node_t *l = sqtchild(q, 0);
  // This matters while a view has not been left yet: its output list is made by rslv_view only
  // then.
  if (l == nullptr && isview(q)) {
    const sql_node_t *inner = sqtchild(q, 1);
    l = inner != nullptr ? sqtchild(inner, 0) : nullptr;
  }
  return l;
}

// The entries of a list named so, the first in *first.
int32_t countnamed(const sql_node_t *list, const char *name, int32_t len, sql_node_t **first) {
  // The count runs on past the first match so that callers can tell a unique name from an
  // ambiguous one. When nothing matches, *first is left as it was.
  int32_t n = 0;
  if (list == nullptr) return 0;
  for (int32_t i = 0; i < list->nkids; ++i) {
    sql_node_t *e = sqtchild(list, i);
    const name_t o = outname(e);
    if (!eqi(o.text, o.len, name, len)) continue;
    if (n++ == 0 && first != nullptr) *first = e;
  }
  return n;
}

// The matched entry's name node copied onto the name node, marked for an outer reference.
void bindto(sql_node_t *node, sql_node_t *entry, bool fromilvw, int outer) {
  // The flag is set on the source's own entry, before the copy is taken from it.
  if (fromilvw) entry->flags2 = static_cast<int16_t>(entry->flags2 | 0x400);
  sqtcopy1(namecarrier(entry), node);
  // A symbol records the outer reference in its ref field. Another leaf has no such mark and
  // carries it in the sign of its sequence number: 7 becomes -7.
  if (node->code == SQL_SYM)
    node->symb.ref = outer ? SQL_SYMREF_OUTER : 0;
  else if (outer && sqtisleaf(node))
    node->name.seqno = -node->name.seqno;
}

void addcand(sql_stmtctx_t *ctx, rslv_cand_t **list, sql_node_t *item, const char *name, int32_t len) {
  auto *c = static_cast<rslv_cand_t *>(sqlalloc(ctx, sizeof(rslv_cand_t), 0));
  c->item = item;
  c->name = name;
  c->namelen = len;
  // Each candidate goes to the front, so the list runs from the last matching FROM item back to
  // the first.
  c->next = *list;
  *list = c;
}

// The name and alias a FROM item offers.
void offer(sql_stmtctx_t *ctx, const char *qual, int32_t qlen, sql_node_t *item, const char *name, int32_t nlen,
           const char *alias, int32_t alen, int32_t pass, rslv_cand_t **list) {
  // The passes rank the ways a qualifier can match: alias first, then the name of an item without
  // alias, then the name of an item with one. For "sales AS s" pass 1 offers s, pass 2 nothing and
  // pass 3 sales; plain "sales" is offered in pass 2 alone. An alias that begins with a blank
  // counts as none.
  const bool aliased = alen >= 1 && alias != nullptr && alias[0] != ' ';
  const char *o = nullptr;
  int32_t olen = 0;
  if (pass == 1 && aliased) o = alias, olen = alen;
  if (pass == 2 && !aliased) o = name, olen = nlen;
  if (pass == 3 && aliased) o = name, olen = nlen;
  // Without a qualifier the item is a candidate whatever the pass, even with no name to offer.
  if (qual == nullptr) {
    addcand(ctx, list, item, o, olen);
    return;
  }
  if (o != nullptr && eqi(o, olen, qual, qlen)) addcand(ctx, list, item, o, olen);
}

// The first column of a resolved pass-through source named `name` (equal ignoring case), or null. Its
// columns are the symbols its resolution made as the children of the source's child 0.
sql_ptcol_t *ptcol(sql_node_t *extr, const char *name, int32_t len) {
  const sql_node_t *obj = sqtchild(extr, 0);
  const sql_node_t *first = obj != nullptr ? sqtchild(obj, 0) : nullptr;
  // Each link down to the source record is checked here. A source that delivered no column symbols
  // answers null, and look_from_level can follow the same path unchecked after a hit.
  if (first == nullptr || first->code != SQL_SYM || sqlsymof(first) == nullptr) return nullptr;
  const sql_sym_t *s = sqlsymof(first);
  if (s->kind != SYM_PTCOL || s->pt.src == nullptr) return nullptr;
  sql_ptsrc_t *src = s->pt.src;
  for (int32_t i = 0; i < src->ncols; ++i)
    if (eqi(src->cols[i].name, src->cols[i].namelen, name, len)) return &src->cols[i];
  return nullptr;
}

// A DICTIONARY table left unresolved (number 0) has no columns.
const sql_dictcol_t *dictcol(const char *name, int32_t len, int32_t dictno) {
  if (dictno < 1 || dictno > SQX_DICT_NTABLES) return nullptr;
  // Tables are numbered from 1 and the mask's bits from 0: table 3 has the bit 1 << 2 = 4. The
  // range test above keeps the shift count from going negative.
  const int64_t bit = int64_t{1} << (dictno - 1);
  // An entry with an empty mask ends the array.
  for (const sql_dictcol_t *e = sqxdictcols; e->tabmask != 0; ++e)
    if ((e->tabmask & bit) != 0 && eqi(e->name, e->namelen, name, len)) return e;
  return nullptr;
}

void newitem(sql_stmtctx_t *ctx, sql_node_t *obj, sql_node_t *n) { sqtsetchild(ctx, obj, -1, n); }

void tablecols(sql_stmtctx_t *ctx, sql_node_t *tabl, sql_node_t *obj) {
  auto *ref = static_cast<sql_tabref_t *>(tabl->tabl.tabref);
  // A table without an open member adds no columns.
  if (ref == nullptr || ref->member == nullptr) return;
  int32_t n = 0;
  if (sqlrcmsg(xonvar(ref->member, &n)) != 0) return;
  for (int32_t i = 1; i <= n; ++i) {
    void *d = nullptr;
    // A failing read ends the expansion; the columns added up to then stay in the list.
    if (sqlrcmsg(xvname(ref->member, i, &d)) != 0 || d == nullptr) return;
    auto *v = static_cast<xv_var_t *>(d);
    sql_node_t *node = sqtnew(ctx, SQL_NAME);
    // The sign carries the variable's type: with flag[0] equal to 1 a length of 8 is passed as -8,
    // else as 8. look_from_level uses the same rule, so a column gets the same type through a star
    // as by name.
    const int32_t typelen = v->flag[0] == 1 ? -v->length : v->length;
    sqlsymvar(ctx, node, v->name, v->namelen, i, ref, typelen, v);
    newitem(ctx, obj, node);
  }
}

void dictcols(sql_stmtctx_t *ctx, sql_node_t *sobt, sql_node_t *obj) {
  if (sobt->sobt.dictno < 1 || sobt->sobt.dictno > SQX_DICT_NTABLES) return;
  const int64_t bit = int64_t{1} << (sobt->sobt.dictno - 1);
  for (const sql_dictcol_t *e = sqxdictcols; e->tabmask != 0; ++e) {
    if ((e->tabmask & bit) == 0) continue;
    sql_node_t *node = sqtnew(ctx, SQL_NAME);
    sqlsymdict(ctx, node, e, static_cast<int32_t>(sobt->tabset), sobt->sobt.tabno, 0);
    newitem(ctx, obj, node);
  }
}

// A qualified star: the sources matching the qualifier in the first pass that finds any.
void qualstar(sql_stmtctx_t *ctx, const rslv_frame_t &f, sql_node_t *item, sql_node_t *obj) {
  const sql_node_t *q = sqtchild(item, 0);
  rslv_cand_t *list = nullptr;
  // The passes stop at the first that finds a source, so an alias hides a table name spelled the
  // same.
  for (int32_t pass = 1; pass <= 3 && list == nullptr; ++pass)
    rslv_qualmatch(ctx, q->name.name, q->name.namelen, f.from, f.first, f.end, pass, &list);
  if (list == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgStarNone, static_cast<int32_t>(q->name.namelen), q->name.name,
          static_cast<int32_t>(q->name.namelen), q->name.name);
    // The unmatched star is handed over to the new list as it is, so the item must not be freed on
    // this path.
    newitem(ctx, obj, item);
    return;
  }
  if (list->next != nullptr)
    xpmsg(SQL_MSGGROUP, kMsgStarMany, static_cast<int32_t>(q->name.namelen), q->name.name,
          static_cast<int32_t>(q->name.namelen), q->name.name);
  // When several sources match, the message is given and the columns of all of them are still
  // added.
  for (rslv_cand_t *c = list; c != nullptr; c = c->next) rslv_star_src(ctx, c->item, obj);
  rslv_candfree(ctx, list);
  // The qualifier q lies inside this tree and is needed for the search and the messages, so the
  // tree is freed last.
  sqtfreetree(ctx, &item);
}

bool isstar(const sql_node_t *n) {
  // Both forms count: a bare STAR, and a VDOT whose second child is a STAR.
  if (n == nullptr) return false;
  if (n->code == SQL_STAR) return true;
  const sql_node_t *c = n->code == SQL_VDOT ? sqtchild(n, 1) : nullptr;
  return c != nullptr && c->code == SQL_STAR;
}

void expandstars(rslv_scope_t *s, sql_node_t *query) {
  sql_stmtctx_t *ctx = s->ctx;
  sql_node_t *list = sqtchild(query, 0);
  if (list == nullptr) return;
  bool any = false;
  // A list without stars is left alone, with its nodes in place; the rebuild below is for lists
  // that need it.
  for (int32_t i = 0; i < list->nkids && !any; ++i) any = isstar(sqtchild(list, i));
  if (!any) return;
  // The query's own frame must still be on top here, since qualified stars are matched against its
  // sources. leave therefore calls this before it drops the frame.
  const rslv_frame_t &f = s->frames[s->top];
  sql_node_t *obj = sqtnew(ctx, SQL_OBJ);
  for (int32_t i = 0; i < list->nkids; ++i) {
    sql_node_t *item = sqtchild(list, i);
    // Each item is taken out of the old list first, as it then moves to the new one or is freed;
    // it must not hang in both.
    sqtsetchild(ctx, list, i, nullptr);
    if (item == nullptr) continue;
    if (item->code == SQL_STAR) {
      rslv_star_src(ctx, sqtchild(query, 1), obj);
      sqtfree(ctx, &item);
    } else if (isstar(item)) {
      qualstar(ctx, f, item, obj);
    } else {
      newitem(ctx, obj, item);
    }
  }
  sqtfree(ctx, &list);
  sqtsetchild(ctx, query, 0, obj);
  if (sqlrslvdetails(ctx)) {
    xpprintf("rslv_step_star: tree after stars expanded.");
    sqltprint(ctx, query);
  }
}

bool push(rslv_scope_t *s, sql_node_t *q) {
  sql_stmtctx_t *ctx = s->ctx;
  if (sqlrslvdetails(ctx)) {
    xpmsg(SQL_MSGGROUP, kMsgEnter, sqlcodename(ctx, q->code));
    sqltprint(ctx, q);
  }
  // The stack index is raised before the test, so frame 0 stays unused when it starts at 0, and
  // the lookups stop at level 1. On overflow the index is not taken back: the caller gives up the
  // whole walk.
  if (++s->top >= RSLV_FRAMES) {
    if (!(ctx->status & SQL_ST_EXECFAIL)) xpmsg(SQL_MSGGROUP, kMsgDeep);
    ctx->status |= SQL_ST_EXECFAIL;
    return false;
  }
  rslv_frame_t &f = s->frames[s->top];
  f = rslv_frame_t{};
  f.step = q;
  f.code = q->code;
  sql_node_t *owner = q;
  if (q->code == SQL_SORT) {
    // A SORT has no sources of its own; names in it are looked up in those of the query it sorts.
    f.sorted = sqtchild(q, 1);
    owner = f.sorted;
  }
  sql_node_t *src = owner != nullptr ? sqtchild(owner, 1) : nullptr;
  // The frame describes its sources as the children first to end - 1 of one node. A FROM with
  // three items gives 0 and 3; a single source directly under the query gives 1 and 2 of the query
  // itself.
  if (src != nullptr && src->code == SQL_FROM) {
    f.from = src;
    f.first = 0;
    f.end = src->nkids;
  } else if (src != nullptr && (isquery(src) || src->code == SQL_TABL || src->code == SQL_SOBT || src->code == SQL_EXTL)) {
    f.from = owner;
    f.first = 1;
    f.end = 2;
  } else {
    xpmsg(SQL_MSGGROUP, kMsgBadSource);
    ctx->status |= SQL_ST_ERROR;
    f.from = owner;
    f.first = 0;
    // An end of -1 makes the range empty, so lookups at this level find no source and run no loop.
    f.end = -1;
  }
  if (sqltrace(ctx, "push_fs"))
    xpprintf("push_fs: top=%d ff=%p, step=%p, from=%p,%d,%d, code=%s", s->top, static_cast<void *>(&f),
             static_cast<void *>(q), static_cast<void *>(f.from), f.first, f.end, sqlcodename(ctx, q->code));
  return true;
}

// Finishes a query once the walk has been through its children. The order matters: views and set
// operations first get the output list that later lookups read, then stars become columns, then
// names are bound, and the frame goes last because all the lookups start from the top of the
// stack.
void leave(rslv_scope_t *s, sql_node_t *q) {
  sql_stmtctx_t *ctx = s->ctx;
  if (isview(q))
    rslv_view(ctx, q);
  else if (q->code >= SQL_SETL && q->code <= SQL_SETH)
    rslv_setop(ctx, q);
  if (sqlrslvdetails(ctx)) {
    xpprintf("rslv_step_star: tree before stars expanded in %8b.", sqlcodename(ctx, q->code));
    sqltprint(ctx, q);
  }
  sql_node_t *parent = nullptr;
  int32_t at = 0;
  sqtwparent(ctx, &parent, &at);
  // Directly below EXST and NEXS a star is left unexpanded.
  if (parent == nullptr || (parent->code != SQL_EXST && parent->code != SQL_NEXS)) expandstars(s, q);
  if (sqlrslvdetails(ctx)) {
    xpmsg(SQL_MSGGROUP, kMsgBeforeLookup);
    sqltprint(ctx, q);
  }
  if (sql_node_t *list = sqtchild(q, 0)) {
    for (int32_t i = 0; i < list->nkids; ++i) {
      sql_node_t *item = sqtchild(list, i);
      // A star still in the list is passed over, as look_from would report it as misplaced.
      if (item != nullptr && item->code != SQL_STAR) look_from(s, q, item, 0);
    }
  }
  // Child 1 holds the sources and is not searched for names. The child's index goes along as the
  // clause number, from which plainname decides whether output names may be used.
  for (int32_t i = 2; i < q->nkids; ++i)
    if (sql_node_t *c = sqtchild(q, i)) look_from(s, q, c, i);
  if (sqlrslvdetails(ctx)) {
    xpmsg(SQL_MSGGROUP, kMsgAfterLookup);
    sqltprint(ctx, q);
  }
  --s->top;
  if (sqlrslvdetails(ctx)) {
    xpmsg(SQL_MSGGROUP, kMsgLeave, sqlcodename(ctx, q->code));
    sqltprint(ctx, q);
  }
}

// Looks a name up level by level from the top (stopping at a view's frame): the count of the first level
// that has it.
int32_t levels(rslv_scope_t *s, const char *name, int32_t len, sql_node_t *node, bool groupby) {
  for (int32_t lev = s->top; lev >= 1; --lev) {
    const rslv_frame_t &f = s->frames[lev];
    if (sqltrace(s->ctx, "look_from"))
      xpprintf("look_from: ft=%d ff=%p, code=%s", lev, static_cast<const void *>(&f),
               sqlcodename(s->ctx, f.code));
    // A view's frame ends the search: a name inside the view must not bind to a column of the
    // query around it. In-line views do not end it.
    if (f.code == SQL_VIEW) break;
    int32_t found = 0;
    const bool outermost = lev == 1 || s->frames[lev - 1].code == SQL_VIEW;
    look_from_level(s->ctx, nullptr, 0, name, len, node, f.from, f.first, f.end, lev != s->top, &found, outermost);
    // For grouping, the level's select list is tried only after its sources, so a real column wins
    // over an alias of the same name.
    if (found == 0 && groupby) {
      sql_node_t *first = nullptr;
      found = countnamed(outlist(f.step), name, len, &first);
      if (found >= 1) bindto(node, first, false, lev != s->top);
    }
    // The innermost level that has the name decides, and hides equal names further out. More than
    // one match there is returned as the count, for the caller to judge.
    if (found > 0) return found;
  }
  return 0;
}

void wrongname(sql_stmtctx_t *ctx, sql_node_t *node, const char *name, int32_t len) {
  // With this code the node no longer counts as an open name, so look_from does not take it up
  // again.
  node->code = SQL_WNAM;
  xpmsg(SQL_MSGGROUP, kMsgAmbiguous, len, name);
  ctx->status |= SQL_ST_ERROR;
}

void plainname(rslv_scope_t *s, sql_node_t *query, sql_node_t *expr, sql_node_t *node, int32_t clause) {
  sql_stmtctx_t *ctx = s->ctx;
  char name[32];
  const int32_t len = node->name.namelen > 32 ? 32 : node->name.namelen;
  // The name is copied first because a successful lookup overwrites the node, and the messages
  // afterwards still need the text.
  std::memcpy(name, node->name.name, static_cast<size_t>(len));
  // Grouping items search sources and output names level by level. Finding nothing is no error
  // yet; the name goes on to the searches below.
  if (expr->code == SQL_GRP) {
    const int32_t n = levels(s, name, len, node, true);
    if (n == 1) return;
    if (n >= 2) {
      wrongname(ctx, node, name, len);
      return;
    }
  }
  // From clause 3 on, output names come before source columns. The select list (clause 0) and
  // clause 2 skip this and see only the sources.
  if (clause >= 3) {
    if (query->code == SQL_SORT) {
      const sql_node_t *sorted = sqtchild(query, 1);
      sql_node_t *first = nullptr;
      const int32_t n = countnamed(outlist(sorted), name, len, &first);
      // In a SORT a name that two output columns share gives a warning and binds to the first; in
      // the other branch the same case is an error.
      if (n > 1) {
        xpmsg(SQL_MSGGROUP, kMsgOutputTwice, len, name);
        ctx->status |= SQL_ST_WARN;
      }
      if (n >= 1) {
        bindto(node, first, false, 0);
        return;
      }
      // A sorted set operation delivers just its output columns, so an unknown name is left as an
      // ANAM and the operands' sources are not searched.
      if (sorted != nullptr && sorted->code >= SQL_SETL && sorted->code <= SQL_SETH) {
        node->code = SQL_ANAM;
        return;
      }
    } else {
      sql_node_t *first = nullptr;
      const int32_t n = countnamed(sqtchild(query, 0), name, len, &first);
      if (n > 1) {
        wrongname(ctx, node, name, len);
        return;
      }
      if (n == 1) {
        bindto(node, first, false, 0);
        return;
      }
    }
  }
  const int32_t n = levels(s, name, len, node, false);
  // An unknown plain name gets no message here; the node is turned into an ANAM and left at that.
  if (n == 0)
    node->code = SQL_ANAM;
  else if (n > 1)
    wrongname(ctx, node, name, len);
}

void qualname(rslv_scope_t *s, sql_node_t *vdot) {
  sql_stmtctx_t *ctx = s->ctx;
  // The two children are fetched and their texts copied before the search, since a match rewrites
  // the VDOT itself into the column's node. The kept pointers then serve to release the former
  // children.
  sql_node_t *q = sqtchild(vdot, 0), *c = sqtchild(vdot, 1);
  if (q == nullptr || c == nullptr) return;
  char qual[32], col[32];
  const int32_t ql = q->name.namelen > 32 ? 32 : q->name.namelen, cl = c->name.namelen > 32 ? 32 : c->name.namelen;
  std::memcpy(qual, q->name.name, static_cast<size_t>(ql));
  std::memcpy(col, c->name.name, static_cast<size_t>(cl));
  int32_t found = 0;
  for (int32_t lev = s->top; lev >= 1 && found == 0; --lev) {
    const rslv_frame_t &f = s->frames[lev];
    if (sqltrace(ctx, "look_from"))
      xpprintf("look_from: ft=%d ff=%p, code=%s", lev, static_cast<const void *>(&f), sqlcodename(ctx, f.code));
    if (f.code == SQL_VIEW) break;
    // The last level that will be searched is the one that may report an unknown qualifier. An
    // inner level that lacks it stays silent, as an outer one can still supply it.
    const bool outermost = lev == 1 || s->frames[lev - 1].code == SQL_VIEW;
    look_from_level(ctx, qual, ql, col, cl, vdot, f.from, f.first, f.end, lev != s->top, &found, outermost);
  }
  if (found == 0) {
    // Both parts are marked, so that look_from does not try this pair again on a later visit.
    q->code = SQL_WNAM;
    c->code = SQL_WNAM;
    return;
  }
  sqtfree(ctx, &q);
  sqtfree(ctx, &c);
  // Several matches at one level are an error, though the node has been bound by then and keeps
  // the last binding.
  if (found > 1) {
    xpmsg(SQL_MSGGROUP, kMsgQualTwice, ql, qual, cl, col);
    ctx->status |= SQL_ST_ERROR;
  }
}

bool countname(const sql_node_t *fnam) {
  if (fnam == nullptr || fnam->name.namelen < 5) return false;
  // Five letters are compared, in either case, so a longer name that begins with COUNT passes as
  // well.
  return zbcmpi(fnam->name.name, 5, "COUNT", 5) == 0;
}

}  // namespace

void rslv_candfree(sql_stmtctx_t *ctx, rslv_cand_t *list) {
  while (list != nullptr) {
    // The successor is read before the record goes back to the pool. Only the records are freed;
    // the FROM items they point to belong to the tree.
    rslv_cand_t *next = list->next;
    xmkfree(ctx->stmtpool, list, static_cast<int64_t>(sizeof(rslv_cand_t)));
    list = next;
  }
}

void rslv_qualmatch(sql_stmtctx_t *ctx, const char *qual, int32_t qlen, sql_node_t *src, int32_t first,
                    int32_t end, int32_t pass, rslv_cand_t **list) {
  if (src == nullptr) return;
  for (int32_t i = first; i < end; ++i) {
    sql_node_t *item = sqtchild(src, i);
    if (item == nullptr) continue;
    switch (item->code) {
      case SQL_VIEW:
      case SQL_ILVW: {
        const auto *r = static_cast<const sql_ilvw_t *>(item->data);
        if (r != nullptr)
          offer(ctx, qual, qlen, item, r->name, r->namelen, r->alias, r->aliaslen, pass, list);
        else if (qual == nullptr)
          addcand(ctx, list, item, nullptr, 0);
        break;
      }
      case SQL_TABL: {
        const auto *r = static_cast<const sql_tabref_t *>(item->tabl.tabref);
        if (r != nullptr)
          offer(ctx, qual, qlen, item, r->name, r->namelen, r->alias, r->aliaslen, pass, list);
        else
          offer(ctx, qual, qlen, item, item->tabl.name, item->tabl.namelen, nullptr, 0, pass, list);
        break;
      }
      case SQL_SOBT:
        offer(ctx, qual, qlen, item, item->sobt.name, item->sobt.namelen, item->sobt.alias, item->sobt.aliaslen,
              pass, list);
        break;
      case SQL_EXTR:
        // A pass-through source is offered by its table name (its correlation name or "NO-NAME"), in the
        // first pass only.
        if (pass == 1) {
          const sql_node_t *leaf = sqtchild(item, 1);
          const bool named = leaf != nullptr && leaf->code == SQL_EXTL;
          // The table name is handed over in the place of the alias, which is what makes it match
          // in pass 1.
          offer(ctx, qual, qlen, item, nullptr, 0, named ? leaf->extl.tabname : nullptr,
                named ? leaf->extl.tabnamelen : 0, 1, list);
        }
        break;
      case SQL_JOIN:
      case SQL_OTRJ: {
        sql_node_t *ops = sqtchild(item, 1);
        // The operands of a join are offered as if they stood in the FROM list themselves, in the
        // same pass, so names reach through nested joins.
        if (ops != nullptr) rslv_qualmatch(ctx, qual, qlen, ops, 0, ops->nkids, pass, list);
        break;
      }
      case SQL_SORT: rslv_qualmatch(ctx, qual, qlen, item, 1, 2, pass, list); break;
      default:
        if (isquery(item)) {
          // A nested query has no name but joins the list even when a qualifier is given;
          // look_from_level then passes over it.
          addcand(ctx, list, item, nullptr, 0);
        } else {
          xpmsg(SQL_MSGGROUP, kMsgBadItem);
          ctx->status |= SQL_ST_ERROR;
          addcand(ctx, list, item, nullptr, 0);
        }
        break;
    }
  }
}

void look_from_level(sql_stmtctx_t *ctx, const char *qual, int32_t qlen, const char *name, int32_t nlen,
                     sql_node_t *node, sql_node_t *src, int32_t first, int32_t end, int outer, int32_t *found,
                     int outermost) {
  bool seen = false;
  // Counts the sources that have the column. Each hit binds the node anew and the search goes on,
  // because the caller must learn of a second match.
  int32_t count = 0;
  // Without a qualifier every item is a candidate in each pass: one pass decides.
  const int32_t passes = qual == nullptr ? 1 : 3;
  // The passes end when a column was bound, not when a qualifier matched. If an alias fits but its
  // source lacks the column, the table names of the later passes are still tried; qualstar stops
  // earlier.
  for (int32_t pass = 1; pass <= passes && count == 0; ++pass) {
    rslv_cand_t *list = nullptr;
    rslv_qualmatch(ctx, qual, qlen, src, first, end, pass, &list);
    for (rslv_cand_t *c = list; c != nullptr; c = c->next) {
      sql_node_t *item = c->item;
      if (item->code == SQL_TABL) {
        // The qualifier is known from here on, whether or not the column turns up; this chooses
        // between the two messages at the end.
        seen = true;
        auto *ref = static_cast<sql_tabref_t *>(item->tabl.tabref);
        if (ref == nullptr || ref->member == nullptr) continue;
        int32_t colno = 0;
        if (xvfind(ref->member, name, nlen, &colno) != 0) continue;
        void *d = nullptr;
        const hs_rc_t rc = xvname(ref->member, colno, &d);
        if (rc != 0 || d == nullptr) {
          (void)sqlrcchk(ctx, rc);
          continue;
        }
        auto *v = static_cast<xv_var_t *>(d);
        const int32_t typelen = v->flag[0] == 1 ? -v->length : v->length;
        // An outer reference shows in the sign of the column number: column 3 is passed as -3.
        sqlsymvar(ctx, node, name, nlen, outer ? -colno : colno, ref, typelen, v);
        ++count;
      } else if (item->code == SQL_EXTR) {
        seen = true;
        if (sql_ptcol_t *col = ptcol(item, name, nlen)) {
          // No checks are needed on this path: ptcol found a column, so the first child is a
          // symbol with a source.
          sql_node_t *first = sqtchild(sqtchild(item, 0), 0);
          (void)sqlsymcol(ctx, node, sqlsymof(first)->pt.src, col, outer);
          ++count;
        }
      } else if (item->code == SQL_SOBT) {
        seen = true;
        if (const sql_dictcol_t *e = dictcol(name, nlen, item->sobt.dictno)) {
          sqlsymdict(ctx, node, e, static_cast<int32_t>(item->tabset), item->sobt.tabno, outer);
          ++count;
        }
      } else {
        if (qual != nullptr && !eqi(c->name, c->namelen, qual, qlen)) continue;
        if (qual != nullptr) seen = true;
        sql_node_t *firstm = nullptr;
        const int32_t n = countnamed(outlist(item), name, nlen, &firstm);
        // Two equal names within one source give a warning and count as one match, bound to the
        // first. Equal names in two sources count twice and reach the caller as ambiguous.
        if (n > 1) {
          xpmsg(SQL_MSGGROUP, kMsgOutputTwice, nlen, name);
          ctx->status |= SQL_ST_WARN;
        }
        if (n >= 1) {
          bindto(node, firstm, item->code == SQL_ILVW, outer);
          ++count;
        }
      }
    }
    rslv_candfree(ctx, list);
  }
  // An unqualified name that is not found gets no message here, as an outer level may have it.
  // With a qualifier, a known source without the column is reported at once, an unknown qualifier
  // at the outermost level only.
  if (qual != nullptr && count == 0) {
    if (seen) {
      xpmsg(SQL_MSGGROUP, kMsgNoColumn, nlen, name, qlen, qual);
      ctx->status |= SQL_ST_ERROR;
    } else if (outermost) {
      xpmsg(SQL_MSGGROUP, kMsgNoQual, qlen, qual);
      ctx->status |= SQL_ST_ERROR;
    }
  }
  *found += count;
}

void rslv_star_src(sql_stmtctx_t *ctx, sql_node_t *src, sql_node_t *obj) {
  if (src == nullptr) return;
  if (src->code == SQL_TABL) {
    tablecols(ctx, src, obj);
  } else if (src->code == SQL_SOBT) {
    dictcols(ctx, src, obj);
  } else if (src->code == SQL_FROM) {
    // The sources are taken in FROM order, which sets the order of the columns a star stands for.
    for (int32_t i = 0; i < src->nkids; ++i) rslv_star_src(ctx, sqtchild(src, i), obj);
  } else if (isquery(src)) {
    const sql_node_t *list = sqtchild(src, 0);
    // A query node without an output list passes the star on to its own sources.
    if (list == nullptr) {
      rslv_star_src(ctx, sqtchild(src, 1), obj);
      return;
    }
    // Of each entry only the node with the name is copied: for an aliased expression the star
    // yields the alias, not a second copy of the expression.
    for (int32_t i = 0; i < list->nkids; ++i)
      if (const sql_node_t *e = namecarrier(sqtchild(list, i))) newitem(ctx, obj, sqtdup(ctx, e));
  } else {
    xpmsg(SQL_MSGGROUP, kMsgStarSource);
  }
}

void look_from(rslv_scope_t *s, sql_node_t *query, sql_node_t *expr, int32_t clause) {
  sql_stmtctx_t *ctx = s->ctx;
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (isquery(n)) {
      // Names inside a nested query are bound when that query itself is left, with its own frame
      // on the stack.
      sqtwskip(ctx);
      continue;
    }
    if (n->code == SQL_VDOT) {
      const sql_node_t *c = sqtchild(n, 1);
      if (c != nullptr && c->code != SQL_WNAM && c->code != SQL_STAR) {
        qualname(s, n);
        // The children of the VDOT have just been freed or marked, so the walk must not go down
        // into them.
        sqtwskip(ctx);
        continue;
      }
      if (c != nullptr && c->code == SQL_STAR) {
        sqtwskip(ctx);
        // A qualified star may stand only as a whole select item. Inside an expression, or in a
        // clause other than the select list, it is an error.
        if (n != expr || clause != 0) {
          xpmsg(SQL_MSGGROUP, kMsgStarPlace);
          ctx->status |= SQL_ST_ERROR;
        }
        continue;
      }
    } else if (n->code == SQL_NAME && n->name.object == nullptr) {
      // A NAME that already has an object was bound earlier and is left alone by the test above.
      plainname(s, query, expr, n, clause);
    } else if (n->code == SQL_STAR) {
      sql_node_t *parent = nullptr;
      int32_t at = 0;
      sqtwparent(ctx, &parent, &at);
      // With an FDIS between the star and the function, the function list is one level further up.
      if (parent != nullptr && parent->code == SQL_FDIS) {
        sql_node_t *up = nullptr;
        sqtwup(ctx, 2, &up, &at);
        parent = up;
      }
      if (parent != nullptr && parent->code == SQL_FLST) {
        // Child 0 of the function list is the function's name; a star argument is accepted for the
        // names countname lets through.
        if (!countname(sqtchild(parent, 0))) {
          xpmsg(SQL_MSGGROUP, kMsgStarArg);
          ctx->status |= SQL_ST_ERROR;
        }
      } else {
        xpmsg(SQL_MSGGROUP, kMsgStarPlace);
        ctx->status |= SQL_ST_ERROR;
      }
    }
  }
}

// Walks the tree from the scope's root and visits each query before and after its children: push
// on the way in, leave on the way out. Inner sources are thus finished, with their output lists in
// place, before the query that reads them looks up its names. Queries inside a select list are put
// off as scopes of their own.
void rslv_step_star(rslv_scope_t *s) {
  sql_stmtctx_t *ctx = s->ctx;
  bool inselect = false;
  sqt_walk_t w{ctx, s->root, -(SQT_PRE | SQT_POST), 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    const bool pre = w.kind == SQT_VPRE;
    if (isquery(n)) {
      if (pre) {
        // A query met inside a select list is not entered now. It gets a copy of the scope, frames
        // included, so that its names can still reach the levels open at this point, and is added
        // to the end of the chain.
        if (inselect && n != s->root) {
          auto *q = static_cast<rslv_scope_t *>(sqlalloc(ctx, sizeof(rslv_scope_t), 0));
          *q = *s;
          q->next = nullptr;
          q->root = n;
          rslv_scope_t *tail = s;
          while (tail->next != nullptr) tail = tail->next;
          tail->next = q;
          sqtwskip(ctx);
          continue;
        }
        if (!push(s, n)) {
          // The walk is abandoned midway on both error paths, so it has to be taken off the walk
          // stack before returning.
          sqtwpop(ctx);
          return;
        }
        // The new query starts outside its own select list; without the reset, queries among its
        // sources could be put off as well.
        inselect = false;
      } else {
        leave(s, n);
        if (ctx->status & SQL_ST_EXECFAIL) {
          sqtwpop(ctx);
          return;
        }
      }
      continue;
    }
    if (n->code == SQL_OBJ) {
      // True from entering an OBJ node until it is left.
      inselect = pre;
      continue;
    }
    if (!pre) continue;
    if (n->code == SQL_NULL) {
      sql_node_t *parent = nullptr;
      int32_t at = 0;
      sqtwparent(ctx, &parent, &at);
      // Placeholder nodes are removed, so that an absent clause is a null child. The slot is
      // emptied before the node is freed, and the walk is told of the change so that it does not
      // go on from the freed node. A node without a parent stays.
      if (parent != nullptr) {
        sqtsetchild(ctx, parent, at, nullptr);
        sqtfree(ctx, &n);
        sqtwreplace(ctx, nullptr);
      }
    } else if (n->code == SQL_LITN) {
      // Literals get their type here: -8 for a number, the positive length for a text, so the sign
      // tells the two apart.
      n->vtype = -8;
    } else if (n->code == SQL_LITC) {
      n->vtype = static_cast<int16_t>(n->litc.length);
    }
  }
}
