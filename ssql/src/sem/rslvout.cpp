// Output lists of views and set operations: view columns named from the column name list, the select
// items' aliases or temporaries of letter V; set-operation columns (ASGN over a SWIT of the operator's text
// and the column's position, with copies of both sides' output entries) paired by position or by name.
#include "rslvout.h"

#include <cstring>

#include "sqlrslv.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtedit.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgViewCount = 258;
constexpr int32_t kMsgViewBefore = 270;
constexpr int32_t kMsgViewAfter = 271;
constexpr int32_t kMsgNoCommon = 283;
constexpr int32_t kMsgWidths = 284;
constexpr int32_t kMsgSetop = 285;
constexpr int32_t kMsgSetopBefore = 286;
constexpr int32_t kMsgSetopAfter = 289;


// A name: a SYM node's symbol name, a NAME or ANAM node's own.
struct name_t {
  // Borrowed from a node, a symbol or sqltmpname, with no copy made, so it must not outlive its
  // owner. The length goes with it and no terminator is relied on. Null means no name.
  const char *text = nullptr;
  int32_t len = 0;
  explicit operator bool() const { return text != nullptr; }
};
name_t nameof(const sql_node_t *n) {
  name_t r;
  if (n == nullptr) return r;
  if (n->code == SQL_SYM) {
    // A SYM node without a symbol leaves the name empty.
    if (const sql_sym_t *s = sqlsymof(n)) r = {s->name, s->namelen};
  } else if (n->code == SQL_NAME || n->code == SQL_ANAM) {
    r = {n->name.name, n->name.namelen};
  }
  return r;
}
// An output entry's name: also an ASGN's ANAM.
name_t entryname(const sql_node_t *n) {
  if (n != nullptr && n->code == SQL_ASGN) {
    const sql_node_t *a = sqtchild(n, 0);
    // An ASGN whose child 0 is not an ANAM counts as unnamed; its expression is not asked for a
    // name.
    return a != nullptr && a->code == SQL_ANAM ? nameof(a) : name_t{};
  }
  return nameof(n);
}
bool samename(const name_t &a, const name_t &b) {
  // Two unnamed entries do not match each other, and the bytes are compared as they are, so "Id"
  // and "ID" differ here.
  return a && b && a.len == b.len && std::memcmp(a.text, b.text, static_cast<size_t>(a.len)) == 0;
}

// A new ANAM of the name (a temporary of the letter when none is given), with the next name sequence number.
sql_node_t *anam(sql_stmtctx_t *ctx, const name_t &name, char letter) {
  sql_node_t *n = sqtnew(ctx, SQL_ANAM);
  name_t nm = name;
  if (!nm) nm = {sqltmpname(ctx, letter), SQL_TMPNAMELEN};
  // The length is held to 0 to 32 before the copy; a name of 40 characters keeps its first 32.
  const int32_t len = nm.len < 0 ? 0 : (nm.len > 32 ? 32 : nm.len);
  std::memcpy(n->name.name, nm.text, static_cast<size_t>(len));
  n->name.namelen = static_cast<int16_t>(len);
  n->name.seqno = sqlnameseq(ctx);
  return n;
}

bool missing(const sql_node_t *n) { return n == nullptr || n->code == SQL_NULL; }

// A renaming entry: an ASGN whose only child is an ANAM of the new name.
sql_node_t *renaming(sql_stmtctx_t *ctx, const name_t &name) {
  sql_node_t *a = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, a, 0, anam(ctx, name, 'V'));
  return a;
}

// An operand's select list: child 0 of the operand query (a set operation's output list).
sql_node_t *operandlist(const sql_node_t *setop, int32_t side) {
  // Child 1 of the set operation holds the operand queries: side 0 is the left one, side 1 the
  // right one.
  const sql_node_t *q = sqtchild(sqtchild(setop, 1), side);
  return q != nullptr ? sqtchild(q, 0) : nullptr;
}

int32_t countof(const sql_node_t *list) { return list != nullptr ? list->nkids : 0; }

// A normalised operand item: its output node and name.
struct item_t {
  sql_node_t *out = nullptr;
  name_t name;
};
// Gives an operand column a name that the set operation can refer to. Literals and expressions are
// wrapped in an ASGN with a temporary name, an ASGN without a name gets one, and other leaves stay
// as they are. The change is made in the operand's own list, so a second call for the same
// position finds the name made by the first; byname relies on that when it visits right columns
// repeatedly. An index past the end gives an empty item.
item_t normalise(sql_stmtctx_t *ctx, sql_node_t *list, int32_t i) {
  item_t r;
  sql_node_t *item = i < countof(list) ? sqtchild(list, i) : nullptr;
  if (item == nullptr) return r;
  if (item->code == SQL_LITN || item->code == SQL_LITC || (item->code > SQT_LEAFMAX && item->code != SQL_ASGN)) {
    sql_node_t *a = sqtnew(ctx, SQL_ASGN);
    sqtsetchild(ctx, a, 0, anam(ctx, name_t{}, 'A'));
    sqtsetchild(ctx, a, 1, item);
    sqtsetchild(ctx, list, i, a);
    item = a;
  } else if (item->code == SQL_ASGN && missing(sqtchild(item, 0))) {
    sqtsetchild(ctx, item, 0, anam(ctx, name_t{}, 'A'));
  }
  // The name node stands for the column, not the expression behind it, so the set operation's
  // column refers to the operand's output instead of computing it again.
  r.out = item->code == SQL_ASGN ? sqtchild(item, 0) : item;
  r.name = nameof(r.out);
  return r;
}

// A set-operation column: ASGN of an ANAM with the name and a SWIT of the operator's text and the position
// over copies of the two sides' entries (a missing side a missing child).
sql_node_t *setcolumn(sql_stmtctx_t *ctx, const name_t &name, const char *optext, int32_t pos,
                      const sql_node_t *left, const sql_node_t *right) {
  sql_node_t *a = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, a, 0, anam(ctx, name, 'A'));
  sql_node_t *sw = sqtnew(ctx, SQL_SWIT);
  auto *rec = static_cast<sql_switrec_t *>(sqlalloc(ctx, sizeof(sql_switrec_t), 0));
  rec->optext = optext;
  rec->pos = pos;
  sw->data = rec;
  // The sides' nodes still belong to the operand lists, so the SWIT gets copies.
  sqtsetchild(ctx, sw, 0, sqtdup(ctx, left));
  sqtsetchild(ctx, sw, 1, sqtdup(ctx, right));
  sqtsetchild(ctx, a, 1, sw);
  return a;
}

// Takes the CORRESPONDING marker away: true when there was one.
bool takemarker(sql_stmtctx_t *ctx, sql_node_t *setop) {
  // Removing the marker is part of the test: a second call for the same operation answers false.
  // Each path through rslv_setop therefore asks once at most.
  sql_node_t *m = sqtchild(setop, 3);
  if (missing(m)) return false;
  sqtfree(ctx, &m);
  sqtsetchild(ctx, setop, 3, nullptr);
  return true;
}

void bypos(sql_stmtctx_t *ctx, sql_node_t *out, sql_node_t *lsel, sql_node_t *rsel, const char *optext) {
  // The longer side sets the column count. With 3 columns on the left and 2 on the right, three
  // are made; the third has no right entry and sets uneven, which gives the warning after the
  // loop.
  const int32_t nl = countof(lsel), nr = countof(rsel), m = nl > nr ? nl : nr;
  bool uneven = false;
  for (int32_t i = 0; i < m; ++i) {
    const item_t l = normalise(ctx, lsel, i), r = normalise(ctx, rsel, i);
    if (l.out == nullptr || r.out == nullptr) uneven = true;
    name_t name;
    // The left name wins unless it begins with "#"; then the right name is taken if there is one,
    // else the left one stays. With no name on either side setcolumn makes a temporary.
    if (l.name && (l.name.len == 0 || l.name.text[0] != '#'))
      name = l.name;
    else if (r.name)
      name = r.name;
    else
      name = l.name;
    sqtsetchild(ctx, out, -1, setcolumn(ctx, name, optext, i, l.out, r.out));
  }
  if (uneven) {
    xpmsg(SQL_MSGGROUP, kMsgWidths, optext);
    ctx->status |= SQL_ST_WARN;
  }
}

void byname(sql_stmtctx_t *ctx, sql_node_t *out, sql_node_t *lsel, sql_node_t *rsel, const char *optext) {
  const int32_t nl = countof(lsel), nr = countof(rsel);
  // One flag per right column, set once it is paired. The extra byte keeps the request above zero
  // when the right list is empty.
  auto *paired = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(nr) + 1, 0));
  bool found = false;
  for (int32_t i = 0; i < nl; ++i) {
    const item_t l = normalise(ctx, lsel, i);
    if (!l.name) continue;
    for (int32_t j = 0; j < nr; ++j) {
      // A right column is used once. With a, a on the left and a, a on the right, the first pairs
      // with the first and the second with the second.
      if (paired[j]) continue;
      const item_t r = normalise(ctx, rsel, j);
      if (!samename(l.name, r.name)) continue;
      paired[j] = 1;
      // The position recorded is that of the left column, not of the output. Left a, b, c with
      // right c, a gives column a at position 0 and column c at position 2; b has no partner and
      // is dropped.
      sqtsetchild(ctx, out, -1, setcolumn(ctx, l.name, optext, i, l.out, r.out));
      found = true;
      break;
    }
  }
  if (!found) {
    xpmsg(SQL_MSGGROUP, kMsgNoCommon);
    ctx->status |= SQL_ST_ERROR;
  }
}

void outerunion(sql_stmtctx_t *ctx, sql_node_t *setop, sql_node_t *out, sql_node_t *lsel, sql_node_t *rsel,
                const char *optext) {
  // The output list first takes the left columns, then the right ones, so right column j sits at
  // nl + j. The merging below depends on this layout.
  const int32_t nl = countof(lsel), nr = countof(rsel);
  for (int32_t i = 0; i < nl; ++i) sqtsetchild(ctx, out, -1, sqtdup(ctx, normalise(ctx, lsel, i).out));
  for (int32_t j = 0; j < nr; ++j) sqtsetchild(ctx, out, -1, sqtdup(ctx, normalise(ctx, rsel, j).out));
  // Without the marker the columns of both sides stay separate, even where names are equal.
  if (!takemarker(ctx, setop)) return;
  for (int32_t i = 0; i < nl; ++i) {
    sql_node_t *e = sqtchild(out, i);
    const name_t name = entryname(e);
    if (!name) continue;
    sql_node_t *match = nullptr;
    // Merges equally named columns into the left one's place. For left a, b and right b, c the
    // list is a, b, b, c; entry 2 matches entry 1, which becomes the combined column, and the
    // result is a, b, c. Further right columns of the same name are freed.
    for (int32_t j = nl; j < nl + nr; ++j) {
      sql_node_t *r = sqtchild(out, j);
      if (!samename(name, entryname(r))) continue;
      if (match == nullptr)
        match = r;
      else
        sqtfreetree(ctx, &r);
      // The slot is emptied but kept, so that the index of each later right column still holds;
      // sqtpack closes the gaps after the loop.
      sqtsetchild(ctx, out, j, nullptr);
    }
    if (match == nullptr) continue;
    sql_node_t *col = setcolumn(ctx, name, optext, i, e, match);
    // Only now may the two entries go: setcolumn has copied them, and the name it was given may
    // point into e itself.
    sqtfreetree(ctx, &e);
    sqtfreetree(ctx, &match);
    sqtsetchild(ctx, out, i, col);
  }
  sqtpack(ctx, out);
}

}  // namespace

void rslv_view(sql_stmtctx_t *ctx, sql_node_t *view) {
  const bool tr = sqlrslvdetails(ctx);
  if (tr) sqlrslvtrace(ctx, kMsgViewBefore, view);
  sql_node_t *out = sqtchild(view, 0);
  if (missing(out)) {
    out = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, view, 0, out);
  }
  sql_node_t *q = sqtchild(view, 1);
  // A SORT has no select list of its own here; the list is that of the query it sorts.
  if (q != nullptr && q->code == SQL_SORT) q = sqtchild(q, 1);
  sql_node_t *sel = q != nullptr ? sqtchild(q, 0) : nullptr;
  const int32_t n = countof(sel);
  sql_node_t *names = sqtchild(view, 4);
  // A differing count does not stop the work: the loop below follows the number of select items,
  // not the number of names.
  if (names != nullptr && names->nkids != n) xpmsg(SQL_MSGGROUP, kMsgViewCount, names->nkids, n);
  for (int32_t i = 0; i < n; ++i) {
    const name_t c = names != nullptr ? nameof(sqtchild(names, i)) : name_t{};
    sql_node_t *item = sqtchild(sel, i);
    if (item == nullptr) continue;
    sql_node_t *entry;
    if (item->code == SQL_ASGN) {
      sql_node_t *alias = sqtchild(item, 0);
      if (missing(alias)) {
        // An unnamed assignment takes the name of its expression when that is a SYM, NAME or ANAM
        // node, else a temporary one. The alias is also put into the select item, so item and
        // output entry agree.
        alias = anam(ctx, nameof(sqtchild(item, 1)), 'V');
        sqtsetchild(ctx, item, 0, alias);
      }
      entry = c ? renaming(ctx, c) : sqtdup(ctx, alias);
    } else if (item->code == SQL_NAME) {
      if (c) {
        entry = renaming(ctx, c);
      } else {
        entry = sqtdup(ctx, item);
        // Only the copy becomes an ANAM, with a sequence number of its own. The select item stays
        // a NAME that still has to be bound to a column.
        entry->code = SQL_ANAM;
        entry->name.seqno = sqlnameseq(ctx);
      }
    } else if (item->code <= SQT_LEAFMAX) {
      entry = c ? renaming(ctx, c) : sqtdup(ctx, item);
    } else {
      // An expression needs a name in the select list before an output entry can refer to it. The
      // view's column name, if given, goes straight onto the expression, so no renaming entry is
      // needed.
      sql_node_t *a = sqtnew(ctx, SQL_ASGN);
      sql_node_t *nm = anam(ctx, c, 'V');
      sqtsetchild(ctx, a, 0, nm);
      sqtsetchild(ctx, a, 1, item);
      sqtsetchild(ctx, sel, i, a);
      entry = sqtdup(ctx, nm);
    }
    sqtsetchild(ctx, out, i, entry);
  }
  if (names != nullptr) {
    // The names used were copied into new ANAM nodes, so the list can go. Child 4 is emptied
    // before sqtpack runs over the view's children.
    sqtfree(ctx, &names);
    sqtsetchild(ctx, view, 4, nullptr);
  }
  sqtpack(ctx, view);
  if (tr) sqlrslvtrace(ctx, kMsgViewAfter, view);
}

void rslv_setop(sql_stmtctx_t *ctx, sql_node_t *setop) {
  const char *optext = sqlsetopname(setop->code);
  const bool tr = sqlrslvdetails(ctx);
  if (tr) {
    xpmsg(SQL_MSGGROUP, kMsgSetop, optext);
    sqlrslvtrace(ctx, kMsgSetopBefore, setop);
  }
  sql_node_t *old = sqtchild(setop, 0);
  // The column builders append to the list, so an earlier output list is dropped and a new one
  // started instead of being extended.
  if (old != nullptr) sqtfreetree(ctx, &old);
  sql_node_t *out = sqtnew(ctx, SQL_OBJ);
  sqtsetchild(ctx, setop, 0, out);
  sql_node_t *lsel = operandlist(setop, 0), *rsel = operandlist(setop, 1);
  // OUTER UNION is tested first because outerunion takes the marker itself, after it has copied
  // the columns of both sides. Were takemarker called before, outerunion would find no marker and
  // merge nothing.
  if (setop->code == SQL_OTRU)
    outerunion(ctx, setop, out, lsel, rsel, optext);
  else if (takemarker(ctx, setop))
    byname(ctx, out, lsel, rsel, optext);
  else
    bypos(ctx, out, lsel, rsel, optext);
  if (tr) sqlrslvtrace(ctx, kMsgSetopAfter, setop);
}
