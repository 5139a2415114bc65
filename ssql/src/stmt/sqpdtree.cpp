// The SQL text writer: a statement, query or expression tree written back as readable SQL text into the
// print lines, for DESCRIBE and the FEEDBACK listing. Query blocks are laid out in columns so that their
// keywords end in one column; the writer reads the tree and changes nothing it means.
#include "sqpdtree.h"

#include <cstring>

#include "sqlaggrn.h"
#include "sqlrslv.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xmkpool.h"
#include "xpprint.h"

// Columns are the text, the node code, the place and the parenthesis flag. Place 0 writes the text
// between children, 1 after each child, 2 before each child, and 3 marks the closing row. A flag
// of 1 makes the operator wrap itself in parentheses when nested and raises the nesting of its
// children. The row with code 29999 must stay last, because the search in oprow has no other
// bound.
const sqltxtop_t sqpdtxtop[] = {
    {".", SQL_TDOT, 0, 0},           {".", SQL_VDOT, 0, 0},         {", ", SQL_OBJ, 0, 0},
    {", ", SQL_FROM, 0, 0},          {", ", SQL_GRP, 0, 0},         {", ", SQL_ORDR, 0, 0},
    {" or ", SQL_LOR, 0, 1},         {" and ", SQL_LAND, 0, 1},     {" thru ", SQL_RANB, 0, 0},
    {" ^thru^ ", SQL_RANN, 0, 0},    {" thru^ ", SQL_RANL, 0, 0},   {" ^thru ", SQL_RANH, 0, 0},
    {"not ", SQL_LNOT, 2, 1},        {" is null", SQL_ISNL, 1, 1},  {" is not null", SQL_NTNL, 1, 1},
    {"exists", SQL_EXST, 2, 0},      {"not exists", SQL_NEXS, 2, 0}, {", ", SQL_SET, 0, 1},
    {"=*", SQL_SDX, 0, 1},           {" not =* ", SQL_NSDX, 0, 1},  {"=", SQL_CEQ, 0, 1},
    {" not = ", SQL_CNE, 0, 1},      {"<", SQL_CLT, 0, 1},          {"<=", SQL_CLE, 0, 1},
    {">", SQL_CGT, 0, 1},            {">=", SQL_CGE, 0, 1},         {"+", SQL_AADD, 0, 1},
    {"-", SQL_ASUB, 0, 1},           {"*", SQL_AMUL, 0, 1},         {"/", SQL_ADIV, 0, 1},
    {"<>", SQL_MAX, 0, 1},           {"><", SQL_MIN, 0, 1},         {"**", SQL_APOW, 0, 1},
    {"-", SQL_ANEG, 2, 0},           {"||", SQL_CONC, 0, 1},        {" asc", SQL_ASC, 1, 0},
    {" desc", SQL_DESC, 1, 0},       {" then ", SQL_SPRD, 0, 0},    {" then ", SQL_FCAT, 0, 0},
    {"validate ", SQL_SVAL, 2, 0},   {"            ", 29999, 3, 0},
};
// Adding or removing an operator means changing this count too.
static_assert(sizeof sqpdtxtop / sizeof sqpdtxtop[0] == 41, "40 operators and the sentinel");

namespace {

// Depth of the stack of open sub-calls. It sizes the allocation in sqpdtree and bounds the index
// in both SQL_SUBC and subparg, so the three stay in step through this constant.
constexpr int32_t kSubCalls = 16;

void stmt(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *order, int32_t distinct);

// Linear search that cannot return null: an unknown code ends on the sentinel row, whose place of
// 3 makes sqpdexpr hand the node to the statement writer.
const sqltxtop_t *oprow(int32_t code) {
  const sqltxtop_t *r = sqpdtxtop;
  while (r->code != 29999 && r->code != code) ++r;
  return r;
}

// Length without trailing blanks and NULs, for names kept in padded fields. A zero or negative n
// comes back unchanged, and text() then writes nothing.
int32_t trimlen(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

// Up to the first blank (or NUL) of at most n characters.
int32_t wordlen(const char *s, int32_t n) {
  int32_t i = 0;
  while (i < n && s[i] != ' ' && s[i] != '\0') ++i;
  return i;
}

// The length test comes before s is used, so a null pointer with length 0 is harmless here.
void text(const char *s, int32_t n) {
  if (n > 0) xpputs("%*s", n, s);
}
void text(const char *s) { text(s, static_cast<int32_t>(std::strlen(s))); }

// A new line with the write position at 1-based column c.
void newline(int32_t c) { xpputs("%n%*t", c); }

// A quoted text, each quote doubled.
void quoted(const char *s, int32_t n) {
  xpputs("%'");
  int32_t from = 0;
  // The loop runs one step past the text so that the end is handled like a quote and flushes the
  // last piece. For it's (n = 4) it writes "it" at i = 2, then two quotes, then "s" at i = 4.
  for (int32_t i = 0; i <= n; ++i) {
    if (i < n && s[i] != '\'') continue;
    text(s + from, i - from);
    if (i < n) xpputs("%'%'");
    from = i + 1;
  }
  xpputs("%'");
}

// Column where the select keyword of a block starts: 9 at depth 0, 18 at depth 1, 27 at depth 2.
// Callers take it before they raise dtdepth, since afterwards it would give the column of the next
// inner block.
int32_t base(const sql_stmtctx_t *ctx) { return 9 * ctx->dtdepth + 9; }

// The qualifier of a column of a table reference: its alias when that does not begin with a blank, else
// its member name; then ".".
void qualifier(const sql_tabref_t *tab) {
  // An unbound name gets no period either, so it is written bare.
  if (tab == nullptr) return;
  if (tab->aliaslen > 0 && tab->alias[0] != ' ') text(tab->alias, trimlen(tab->alias, tab->aliaslen));
  else text(tab->name, trimlen(tab->name, tab->namelen));
  text(".");
}

// The table reference a name leaf is bound to, when its object is one of the statement's tables.
const sql_tabref_t *boundtab(const sql_stmtctx_t *ctx, const void *object) {
  // The object is compared by address and not read through, so a pointer to some other kind of
  // object simply finds no match.
  if (object == nullptr) return nullptr;
  for (const sql_tabref_t *r = ctx->opentabs; r != nullptr; r = r->next)
    if (r == object) return r;
  return nullptr;
}

void attrs(const sql_sym_t *s);

}  // namespace

void sqpdexpr(sql_stmtctx_t *ctx, sql_node_t *node, int32_t nesting);

// Width 8 with 2 decimals gives NAME8.2, width 8 with 0 gives NAME8.0, and width 0 with 0 gives
// NAME. with the period kept. Negative decimals are left out. The context is not used, which is
// why attrs can pass null for it.
void sqpdfmt(sql_stmtctx_t *ctx, const char *name, int32_t namelen, int32_t width, int32_t decimals) {
  (void)ctx;
  text(name, trimlen(name, namelen));
  if (width > 0) xpputs("%d", width);
  text(".");
  if (decimals > 0 || (decimals == 0 && width > 0)) xpputs("%d", decimals);
}

namespace {

// A width alone is enough to count as a format, so a nameless one with width 8 and 2 decimals is
// written as 8.2.
bool hasfmt(const sql_fmtdesc_t &f) { return trimlen(f.name, f.namelen) > 0 || f.width > 0; }

// Writes the column modifiers of a symbol after its expression, in the order as, label, format,
// informat, length. Those that are not set are left out.
void attrs(const sql_sym_t *s) {
  // A name that begins with # is kept out of the text, so the column shows without an "as" part.
  if (s->namelen < 1 || s->name[0] != '#') {
    text(" as ");
    text(s->name, trimlen(s->name, s->namelen));
  }
  if (s->label != nullptr && s->labellen > 0) {
    text(" label=");
    quoted(s->label, s->labellen);
  }
  if (hasfmt(s->format)) {
    text(" format=");
    sqpdfmt(nullptr, s->format.name, s->format.namelen, s->format.width, s->format.decimals);
  }
  if (hasfmt(s->informat)) {
    text(" informat=");
    sqpdfmt(nullptr, s->informat.name, s->informat.namelen, s->informat.width, s->informat.decimals);
  }
  // The tmp part is read for SYM_ASGN symbols alone, here as in symexpr.
  if (s->kind == SYM_ASGN && s->tmp.reqlen > 0) xpputs(" length=%d", s->tmp.reqlen);
}

// The expression a named symbol stands for (an assignment's value), or null.
sql_node_t *symexpr(const sql_sym_t *s) {
  if (s == nullptr || s->kind != SYM_ASGN) return nullptr;
  sql_node_t *e = s->tmp.expr;
  // An assignment node holds its target in child 0 and its value in child 1, so the value is taken
  // out; otherwise the target name would be written a second time.
  if (e != nullptr && e->code == SQL_ASGN) e = sqtchild(e, 1);
  return e;
}

// Starts at nesting 0, so the outermost operator gets no parentheses. Clauses, list elements and
// arguments come through here, each beginning a new count.
void topexpr(sql_stmtctx_t *ctx, sql_node_t *n) { sqpdexpr(ctx, n, 0); }

void exprornull(sql_stmtctx_t *ctx, sql_node_t *e) {
  if (e == nullptr) text(" .null. ");
  else topexpr(ctx, e);
}

// Writes a symbol as an aggregate call, as the expression it stands for, or as a name. The order
// of the tests matters: aggregates come first, and bit 0x4 (write the expression) wins over bit
// 0x40 (write "calculated" and the name).
void symleaf(sql_stmtctx_t *ctx, const sql_node_t *leaf) {
  const sql_sym_t *s = sqlsymof(leaf);
  if (s == nullptr) {
    text(" .null. ");
    return;
  }
  if (s->kind == SYM_AGGR) {
    const char *nm = sqlaggrname(s->agg.code);
    if (nm != nullptr) text(nm, wordlen(nm, static_cast<int32_t>(std::strlen(nm))));
    text("(");
    if (s->agg.parm2 != 0) text("distinct ");
    const sql_sym_t *a = s->agg.src;
    // A missing source is treated like a star, as in COUNT(*).
    if (a == nullptr || a->kind == SYM_STAR) {
      text("*");
    } else if (a->namelen >= 4 && std::memcmp(a->name, "#TEM", 4) == 0) {
      exprornull(ctx, symexpr(a));
    } else if (a->kind == SYM_VAR) {
      qualifier(a->var.tabref);
      text(a->name, trimlen(a->name, a->namelen));
    } else {
      text(a->name, trimlen(a->name, a->namelen));
    }
    text(")");
    return;
  }
  if ((leaf->symb.ref & 0x4) != 0) {
    exprornull(ctx, symexpr(s));
    return;
  }
  if ((leaf->symb.ref & 0x40) != 0) text("calculated ");
  else if (s->kind == SYM_VAR) qualifier(s->var.tabref);
  text(s->name, trimlen(s->name, s->namelen));
}

void tableleaf(sql_stmtctx_t *ctx, const sql_node_t *leaf) {
  (void)ctx;
  const sql_tablleaf_t &t = leaf->tabl;
  // A bound table reference takes precedence over the names in the leaf, and only it can supply an
  // alias. Without one the libref is optional: a blank or empty libref drops its period as well.
  const auto *tab = static_cast<const sql_tabref_t *>(t.tabref);
  if (tab != nullptr) {
    text(tab->libref, wordlen(tab->libref, 8));
    text(".");
    text(tab->name, trimlen(tab->name, tab->namelen));
    if (tab->aliaslen > 0 && tab->alias[0] != ' ') {
      text(" ");
      text(tab->alias, trimlen(tab->alias, tab->aliaslen));
    }
  } else {
    if (t.libref[0] != ' ' && t.libref[0] != '\0') {
      text(t.libref, wordlen(t.libref, 8));
      text(".");
    }
    text(t.name, trimlen(t.name, t.namelen));
  }
  if (t.opttext != nullptr && t.optlen > 0) {
    text("(");
    text(t.opttext, t.optlen);
    // Passwords are never written: each one that is set shows as its word.
    static const char *const words[3] = {"READ", "WRITE", "ALTER"};
    // The words go inside the parentheses opened for the option text, so a leaf with passwords but
    // no option text shows none of them.
    if (t.passwords != nullptr)
      for (int i = 0; i < 3; ++i)
        if (t.passwords[i][0] != ' ' && t.passwords[i][0] != '\0') xpputs(" %s=XXX", words[i]);
    text(")");
  }
}

// The argument a SUBP leaf names: its child of the innermost open sub-call, one level further out for each
// argument that is itself a SUBP.
void subparg(sql_stmtctx_t *ctx, const sql_node_t *leaf) {
  // With two sub-calls open (dtsub = 1), a leaf with value 2 means child 2 of dtsubs[1]. If that
  // child is itself a SUBP with value 1, the search goes on to child 1 of dtsubs[0]. The level
  // falls on each pass, so the loop ends even when no real argument is found.
  int32_t lvl = ctx->dtsub;
  const sql_node_t *p = leaf;
  while (p != nullptr && p->code == SQL_SUBP) {
    if (lvl < 0 || lvl >= kSubCalls) {
      text("!!subcall, no lookup!!");
      return;
    }
    p = sqtchild(ctx->dtsubs[lvl], p->subp.value);
    --lvl;
  }
  if (p == nullptr) {
    text("!!subcall, no lookup!!");
    return;
  }
  sqpdleaf(ctx, const_cast<sql_node_t *>(p));
}

}  // namespace

void sqpdleaf(sql_stmtctx_t *ctx, sql_node_t *leaf) {
  switch (leaf->code) {
    // An empty leaf writes nothing, unlike a null pointer, which the expression writer shows as
    // .null.
    case SQL_NULL: return;
    case SQL_NAME:
      qualifier(boundtab(ctx, leaf->name.object));
      text(leaf->name.name, trimlen(leaf->name.name, leaf->name.namelen));
      return;
    case SQL_LITN: xpputs("%g", leaf->litn.value); return;
    case SQL_LITC:
    case SQL_LABL: quoted(leaf->litc.text, leaf->litc.length); return;
    case SQL_FNAM:
    case SQL_WNAM:
    case SQL_ANAM: text(leaf->name.name, trimlen(leaf->name.name, leaf->name.namelen)); return;
    case SQL_STAR: text("*"); return;
    case SQL_USER: text("USER"); return;
    case SQL_TABL: tableleaf(ctx, leaf); return;
    case SQL_SUBP: subparg(ctx, leaf); return;
    case SQL_SYM: symleaf(ctx, leaf); return;
    case SQL_FMT: sqpdfmt(ctx, leaf->fmt.name, leaf->fmt.namelen, leaf->fmt.width, leaf->fmt.decimals); return;
    case SQL_SOBT:
      text("DICTIONARY.");
      text(leaf->sobt.name, trimlen(leaf->sobt.name, leaf->sobt.namelen));
      return;
    case SQL_XNAM:
      text("calculated ");
      text(leaf->name.name, trimlen(leaf->name.name, leaf->name.namelen));
      return;
    default: text("??leaf??"); return;
  }
}

// Central recursion of the writer. Codes below 36 go to the leaf writer, codes in the operator
// table are written here, and the rest go to sqpdstmt, which comes back here through topexpr for
// its parts.
void sqpdexpr(sql_stmtctx_t *ctx, sql_node_t *node, int32_t nesting) {
  if (node == nullptr) {
    text(" .null. ");
    return;
  }
  if (node->code < 36) {
    sqpdleaf(ctx, node);
    return;
  }
  const sqltxtop_t *op = oprow(node->code);
  // This test precedes the hand-over to the statement writer, so a special node without children
  // also shows as .null. and sqpdstmt is not reached from here.
  if (node->nkids <= 0) {
    text(" .null. ");
    return;
  }
  if (op->place == 3) {
    // The nesting count is not passed on; the parts of a special form are mostly written from
    // nesting 0 again.
    stmt(ctx, node, nullptr, 0);
    return;
  }
  const bool paren = op->paren == 1 && nesting > 0;
  // Operators with the flag raise the count for their children: a sum over a product gives
  // a+(b*c), as the sum sits at nesting 0 and the product at 1. Commas, periods and the unary
  // minus have flag 0 and pass the count through unchanged.
  const int32_t inner = nesting + op->paren;
  if (paren) text("(");
  const int32_t n = node->nkids;
  if (op->place == 2) {
    for (int32_t i = 0; i < n; ++i) {
      text(op->text);
      sqpdexpr(ctx, sqtchild(node, i), inner);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      sqpdexpr(ctx, sqtchild(node, i), inner);
      // Between children the text is written for places 0 and 1; after the last child it is
      // written for place 1 alone. That is how one child with " is null" gives "x is null".
      if (i + 1 < n || op->place == 1) text(op->text);
    }
  }
  if (paren) text(")");
}

void sqpdlist(sql_stmtctx_t *ctx, sql_node_t *node, int32_t count) {
  if (node == nullptr) return;
  // A negative count means the whole list, and a count above the number of children is cut to it.
  const int32_t n = count < 0 || count > node->nkids ? node->nkids : count;
  for (int32_t i = 0; i < n; ++i) {
    if (i > 0) text(", ");
    topexpr(ctx, sqtchild(node, i));
  }
}

void sqpdsel(sql_stmtctx_t *ctx, sql_node_t *query) {
  sql_node_t *list = sqtchild(query, 0);
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->nkids; ++i) {
    if (i > 0) text(", ");
    sql_node_t *e = sqtchild(list, i);
    const sql_sym_t *s = e != nullptr && e->code == SQL_SYM ? sqlsymof(e) : nullptr;
    // Such a symbol would be written by symleaf as its bare expression. Here, in the select list,
    // its name, label and formats have to follow, so attrs is called as well.
    if (s != nullptr && s->kind == SYM_ASGN && (e->symb.ref & 0x4) != 0) {
      exprornull(ctx, symexpr(s));
      attrs(s);
    } else {
      topexpr(ctx, e);
    }
  }
}

void sqpdattr(sql_stmtctx_t *ctx, sql_node_t *leaf) {
  (void)ctx;
  if (const sql_sym_t *s = sqlsymof(leaf)) attrs(s);
}

namespace {

// Clauses sit at fixed child positions, so an omitted one may be a null pointer or an SQL_NULL
// leaf. Both count as absent.
bool present(const sql_node_t *n) { return n != nullptr && n->code != SQL_NULL; }

// The from part of a query block: from, where, group by, having and order by, each with its keyword
// ending in column b + 5.
void frompart(sql_stmtctx_t *ctx, sql_node_t *q, sql_node_t *order, int32_t b) {
  // The start column is set by the length of the keyword. With b = 9, "from" starts at 11, "where"
  // at 10, "having" at 9 and "group by" at 7, and they end at 14 like "select" does.
  newline(b + 2);
  text("from ");
  topexpr(ctx, sqtchild(q, 1));
  if (sql_node_t *w = sqtchild(q, 2); present(w)) {
    newline(b + 1);
    text("where ");
    topexpr(ctx, w);
  }
  if (sql_node_t *g = sqtchild(q, 3); present(g)) {
    newline(b - 2);
    text("group by ");
    topexpr(ctx, g);
  }
  if (sql_node_t *h = sqtchild(q, 4); present(h)) {
    newline(b);
    text("having ");
    topexpr(ctx, h);
  }
  // The order list is not a child of the block. It comes down from the SQL_SORT node above it as a
  // parameter.
  if (present(order)) {
    newline(b - 2);
    text("order by ");
    topexpr(ctx, order);
  }
}

// Writes one select block. Its children are the select list, from, where, group by, having and the
// temporaries, in positions 0 to 5. The depth is raised while the parts are written, so a query
// inside any of them is indented by 9 more columns and put in parentheses.
void queryblock(sql_stmtctx_t *ctx, sql_node_t *q, sql_node_t *order, int32_t distinct) {
  const int32_t b = base(ctx);
  ++ctx->dtdepth;
  const bool nested = ctx->dtdepth > 1;
  if (nested) {
    char last = ' ';
    const int32_t len = xplinelen(&last);
    // A nested block starts on the current line if that line is short enough. With b = 18 the
    // parenthesis goes to column 16 and "select" to 18: a line of 10 characters is continued, one
    // of 20 is ended first.
    if (len > b - 2 || (len == b - 2 && last == ' ')) xpputs("%n");
    xpputs("%*t( select ", b - 2);
  } else {
    newline(b);
    text("select ");
  }
  if (distinct != 0) text("distinct ");
  sqpdsel(ctx, q);
  frompart(ctx, q, order, b);
  // Temporaries: the elements of the block's sixth child that are not plain columns or symbols.
  if (sql_node_t *tl = sqtchild(q, 5)) {
    bool any = false;
    for (int32_t i = 0; i < tl->nkids; ++i) {
      sql_node_t *e = sqtchild(tl, i);
      if (e == nullptr || e->code == SQL_SYM || e->code == SQL_NAME) continue;
      // The heading waits for the first element worth showing, and any also decides whether the
      // closing line is written, so the text comment is closed exactly when it was opened.
      if (!any) {
        newline(b + 2);
        text("/*-- temporary calculations --");
        any = true;
      }
      newline(b + 3);
      text("*-- ");
      topexpr(ctx, e);
    }
    if (any) {
      newline(b + 3);
      text("*----------------------------*/");
    }
  }
  if (nested) {
    newline(b - 2);
    text(")");
  }
  // Must match the increment above, or the blocks that follow would be indented and parenthesised
  // as if nested.
  --ctx->dtdepth;
}

const char *joinword(int32_t kind) {
  switch (kind) {
    case 0: return " join ";
    case 1: return " left join ";
    case 2: return " right join ";
    case 3: return " full join ";
    case 10: return " nomiss join ";
    case 11: return " left nomiss join ";
    case 12: return " right nomiss join ";
    case 13: return " full nomiss join ";
    default: return " ?? join ";
  }
}

void joinform(sql_stmtctx_t *ctx, sql_node_t *join) {
  // Child 1 holds the two sources, child 2 the on condition and child 3 the join type. A join-type
  // node given to a nested comma join below stays in the tree, and sqpdstmt then picks the join
  // form for that join because its child 3 is set.
  sql_node_t *srcs = sqtchild(join, 1);
  sql_node_t *left = sqtchild(srcs, 0);
  sql_node_t *right = sqtchild(srcs, 1);
  // A nested comma join is written in the join form too: it gets an inner join-type node.
  for (sql_node_t *s : {left, right})
    if (s != nullptr && s->code == SQL_JOIN && sqtchild(s, 3) == nullptr) sqtsetchild(ctx, s, 3, sqtnew(ctx, SQL_JTAG));
  topexpr(ctx, left);
  const sql_node_t *jt = sqtchild(join, 3);
  // Without a join-type node the join is written as a plain inner one.
  text(joinword(jt != nullptr && jt->code == SQL_JTAG ? jt->jtag.kind : 0));
  if (jt != nullptr && jt->code == SQL_JTAG && jt->jtag.attr != 0) {
    // The bits are independent: a value of 3 writes {first}{anti}.
    if (jt->jtag.attr & 1) text("{first}");
    if (jt->jtag.attr & 2) text("{anti}");
    if (jt->jtag.attr & 4) text("{only_one}");
    text(" ");
  }
  topexpr(ctx, right);
  if (sql_node_t *on = sqtchild(join, 2); present(on)) {
    text(" on ");
    topexpr(ctx, on);
  }
}

// A temporary node of `code` whose children are `first` followed by the children of `from`.
sql_node_t *graft(sql_stmtctx_t *ctx, int16_t code, sql_node_t *first, sql_node_t *from) {
  sql_node_t *t = sqtnew(ctx, code);
  sqtsetchild(ctx, t, 0, first);
  if (from != nullptr && !sqtisleaf(from))
    for (int32_t i = 0; i < from->nkids; ++i) sqtsetchild(ctx, t, -1, sqtchild(from, i));
  return t;
}

// Frees a temporary node alone: its children belong to the tree.
void dropgraft(sql_stmtctx_t *ctx, sql_node_t *t) {
  // The child slots are cleared while nkids and the chain of further blocks still describe them.
  // Only then are those blocks freed one by one, the next pointer being read before its block
  // goes. The node itself is freed last, with no children and no chain left.
  for (int32_t i = 0; i < t->nkids; ++i) sqtsetchild(ctx, t, i, nullptr);
  sql_node_t *more = t->more;
  while (more != nullptr) {
    sql_node_t *next = more->more;
    sqtfree(ctx, &more);
    more = next;
  }
  t->more = nullptr;
  t->nkids = 0;
  sqtfree(ctx, &t);
}

// Writes the pending "not" between the left operand and the operator word, giving "x not in". The
// flag is cleared on use so that the next predicate is not negated too.
void notword(sql_stmtctx_t *ctx) {
  if (ctx->dtnot != 0) {
    text(" not");
    ctx->dtnot = 0;
  }
}

// Arguments start at child 1. The caller has written the opening parenthesis; this function writes
// the closing one.
void args(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *a = sqtchild(node, 1);
  if (a != nullptr && a->code == SQL_FALL) {
    text("all ");
    topexpr(ctx, sqtchild(a, 0));
  } else if (a != nullptr && a->code == SQL_FDIS) {
    text("distinct ");
    topexpr(ctx, sqtchild(a, 0));
  } else if (a == nullptr && node->code == SQL_FLST) {
    const sql_node_t *fn = sqtchild(node, 0);
    // The comparison includes the blank after COUNT, so a longer name that merely starts with
    // those letters does not match. Only this function gets a star for an empty argument list.
    if (fn != nullptr && sqtisleaf(fn) && std::memcmp(fn->name.name, "COUNT ", 6) == 0) text("*");
  } else {
    for (int32_t i = 1; i < node->nkids; ++i) {
      if (i > 1) text(", ");
      topexpr(ctx, sqtchild(node, i));
    }
  }
  text(")");
}

// Child 0 of the statement holds the column list, the table and the source, in that order. The
// source is a query, or a list of rows that are either "set" assignments or "values" lists.
void insertstmt(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *ins = sqtchild(node, 0);
  const int32_t b = base(ctx);
  ++ctx->dtdepth;
  newline(b);
  text("insert");
  newline(b + 2);
  text("into ");
  topexpr(ctx, sqtchild(ins, 1));
  if (sql_node_t *cols = sqtchild(ins, 0); present(cols)) {
    text("(");
    sqpdlist(ctx, cols, -1);
    text(")");
  }
  sql_node_t *src = sqtchild(ins, 2);
  if (src != nullptr && (src->code == SQL_SUBC || (src->code >= 95 && src->code <= 165))) {
    // The depth is lowered before the query is written, not after, so that its select counts as
    // the outermost block: it starts in the same column as "insert" and gets no parentheses.
    --ctx->dtdepth;
    stmt(ctx, src->code == SQL_SUBC ? sqtchild(src, 0) : src, nullptr, 0);
    return;
  }
  if (src != nullptr && !sqtisleaf(src))
    for (int32_t i = 0; i < src->nkids; ++i) {
      sql_node_t *e = sqtchild(src, i);
      if (e == nullptr) continue;
      if (e->code == SQL_USET) {
        newline(b + 3);
        text("set ");
        for (int32_t k = 0; k < e->nkids; ++k) {
          sql_node_t *a = sqtchild(e, k);
          if (k > 0) text(", ");
          topexpr(ctx, sqtchild(a, 0));
          text(" = ");
          topexpr(ctx, sqtchild(a, 1));
        }
      } else {
        newline(b);
        text("values (");
        sqpdlist(ctx, e, -1);
        text(")");
      }
    }
  --ctx->dtdepth;
}

void stmt(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *order, int32_t distinct) { sqpdstmt(ctx, node, order, distinct); }

}  // namespace

// Writes an aggregation as the select it came from. A temporary SQL_SLCT node gathers the select
// list and grouping of the aggregation and the from and where of the block beneath it, and then
// goes through the normal block writer.
void sqpdaggr(sql_stmtctx_t *ctx, sql_node_t *aggr, sql_node_t *order, int32_t distinct) {
  sql_node_t *t = sqtnew(ctx, SQL_SLCT);
  sqtsetchild(ctx, t, 0, sqtchild(aggr, 0));
  sql_node_t *in = sqtchild(aggr, 1);
  if (in != nullptr && in->code == SQL_AGGR) {
    // An aggregation over another one takes the inner one as its from part, which then appears as
    // a nested block.
    sqtsetchild(ctx, t, 1, in);
  } else {
    sqtsetchild(ctx, t, 1, sqtchild(in, 1));
    sqtsetchild(ctx, t, 2, sqtchild(in, 2));
    // The aggregation holds its HAVING condition in child 2 and its GROUP BY list in child 3.
    sqtsetchild(ctx, t, 3, sqtchild(aggr, 3));
    sqtsetchild(ctx, t, 4, sqtchild(aggr, 2));
    if (in != nullptr) t->data = in->data;
  }
  sqpdstmt(ctx, t, order, distinct);
  dropgraft(ctx, t);
}

void sqpdset(sql_stmtctx_t *ctx, sql_node_t *node) {
  // The word is found by comparing codes in ascending order, so it depends on the numbering: the
  // union codes come first, then except, then intersect, with outer union as the rest.
  const char *word = node->code <= SQL_UALL ? "union" : node->code <= SQL_XALL ? "except"
                     : node->code <= SQL_NALL ? "intersect" : "outer union";
  const bool all = node->code == SQL_UALL || node->code == SQL_XALL || node->code == SQL_NALL;
  const bool paren = ctx->dtdepth > 0;
  if (paren) text("(");
  sql_node_t *ops = sqtchild(node, 1);
  const int32_t n = ops != nullptr && !sqtisleaf(ops) ? ops->nkids : 0;
  for (int32_t i = 0; i < n; ++i) {
    // The operator goes between operands only, so three operands give two operator lines. It
    // starts in the column where the select of an operand starts at this depth.
    if (i > 0) {
      newline(base(ctx));
      text(word);
      if (all) text(" all");
      if (sqtchild(node, 2) != nullptr) text(" corresponding");
    }
    topexpr(ctx, sqtchild(ops, i));
  }
  if (paren) text(")");
}

void sqpdview(sql_stmtctx_t *ctx, sql_node_t *node) {
  sqpdstmt(ctx, sqtchild(node, 1), nullptr, 0);
  // The alias comes from the record attached to the node, and is written only when the record says
  // there is one.
  const auto *rec = static_cast<const sql_ilvw_t *>(node->data);
  if (rec != nullptr && rec->aliased != 0) {
    text(" as ");
    text(rec->alias, trimlen(rec->alias, rec->aliaslen));
  }
}

// Writes a pass-through query. The source is either a literal with the alias in child 0, or a leaf
// that carries alias, engine name and query text. The query text is written as it stands, without
// doubling quotes.
void sqpdconn(sql_stmtctx_t *ctx, sql_node_t *node, int32_t col) {
  sql_node_t *src = sqtchild(node, 1);
  if (src != nullptr && src->code == SQL_LITC) {
    text("connection to ");
    const sql_node_t *al = sqtchild(node, 0);
    if (al != nullptr && sqtisleaf(al) && al->code != SQL_LITC) text(al->name.name, wordlen(al->name.name, al->name.namelen));
    text(" ");
    newline(col);
    text("( ");
    text(src->litc.text, src->litc.length);
    text(" )");
  } else if (src != nullptr && src->code == SQL_EXTL) {
    const sql_extlleaf_t &x = src->extl;
    text("connection to ");
    if (x.alias != nullptr) text(x.alias, x.aliaslen);
    text(" ");
    if (x.dbmslen > 0 || x.optlen > 0) {
      newline(col);
      text("/* dbms=");
      if (x.dbmslen > 0 && x.dbms != nullptr) text(x.dbms, x.dbmslen);
      else text("???");
      text(" */ ");
    }
    newline(col);
    text("( ");
    if (x.query != nullptr) text(x.query, x.querylen);
    text(" )");
  }
  if (sql_node_t *corr = sqtchild(node, 3); present(corr)) {
    text(" as ");
    topexpr(ctx, corr);
    // The column list is written only behind a correlation name, since it belongs to that name.
    if (sql_node_t *cols = sqtchild(node, 4); present(cols)) {
      text("(");
      sqpdlist(ctx, cols, -1);
      text(")");
    }
  }
}

// Child 0 supplies the table and the where condition, child 1 the assignments. As in a query
// block, the keywords end in one column: with b = 9, "update" starts at 9, "set" at 12 and "where"
// at 10, each ending at 14.
void sqpdupd(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *u = sqtchild(node, 0);
  const int32_t b = base(ctx);
  ++ctx->dtdepth;
  newline(b);
  text("update ");
  topexpr(ctx, sqtchild(u, 1));
  newline(b + 3);
  text("set ");
  sql_node_t *list = sqtchild(node, 1);
  if (list != nullptr && !sqtisleaf(list))
    for (int32_t i = 1; i < list->nkids; ++i) {
      sql_node_t *e = sqtchild(list, i);
      if (i > 1) text(", ");
      const sql_sym_t *s = e != nullptr && e->code == SQL_SYM ? sqlsymof(e) : nullptr;
      if (s != nullptr) {
        text(s->name, trimlen(s->name, s->namelen));
        text(" = ");
        exprornull(ctx, symexpr(s));
      } else {
        topexpr(ctx, e);
      }
    }
  if (sql_node_t *w = sqtchild(u, 2); present(w)) {
    newline(b + 1);
    text("where ");
    topexpr(ctx, w);
  }
  --ctx->dtdepth;
}

// Writes the nodes that have no row in the operator table. The order list and the distinct flag
// are handed down through sort, aggregation and sub-call nodes until a select block writes them;
// the other forms ignore them.
void sqpdstmt(sql_stmtctx_t *ctx, sql_node_t *node, sql_node_t *order, int32_t distinct) {
  if (node == nullptr) {
    text(" .null. ");
    return;
  }
  sql_node_t *c0 = sqtchild(node, 0);
  sql_node_t *c1 = sqtchild(node, 1);
  switch (node->code) {
    case SQL_ALIA:
      topexpr(ctx, c0);
      text(" ");
      topexpr(ctx, c1);
      return;
    case SQL_VIEW:
    case SQL_ILVW:
    case SQL_DVEW: sqpdview(ctx, node); return;
    // The column is taken from the line as it stands before "connection to" is written, so the
    // query text is indented relative to where this source begins.
    case SQL_EXTR: sqpdconn(ctx, node, xplinelen(nullptr) + 4); return;
    case SQL_UNIO:
    case SQL_UALL:
    case SQL_XCPT:
    case SQL_XALL:
    case SQL_NSCT:
    case SQL_NALL:
    case SQL_OTRU: sqpdset(ctx, node); return;
    case SQL_JOIN:
      // A join without a join-type node is a plain list of tables separated by commas.
      if (sqtchild(node, 3) == nullptr) sqpdlist(ctx, c1, -1);
      else joinform(ctx, node);
      return;
    case SQL_OTRJ: joinform(ctx, node); return;
    case SQL_AGGR: sqpdaggr(ctx, node, order, distinct); return;
    // The sorted query is child 1 and the order list child 3. The list travels down as a parameter
    // because "order by" has to be written inside the layout of the block.
    case SQL_SORT: sqpdstmt(ctx, c1, sqtchild(node, 3), distinct); return;
    case SQL_SLCT: queryblock(ctx, node, order, distinct); return;
    case SQL_SELU:
      if (c1 != nullptr && c1->code == SQL_AGGR) sqpdaggr(ctx, c1, order, 1);
      else queryblock(ctx, node, order, 1);
      return;
    case SQL_SALL:
      text(" all");
      topexpr(ctx, c0);
      return;
    case SQL_SANY:
      text(" any");
      topexpr(ctx, c0);
      return;
    case SQL_INOT: {
      ctx->dtnot = 1;
      // The left operand is in child 0 and the predicate without it in child 1. For x and IN(list)
      // the graft builds IN(x, list), which the normal case below writes with the pending "not" as
      // "x not in list".
      sql_node_t *t = graft(ctx, c1 != nullptr ? c1->code : SQL_NULL, c0, c1);
      topexpr(ctx, t);
      dropgraft(ctx, t);
      return;
    }
    case SQL_NIN: ctx->dtnot = 1; [[fallthrough]];
    case SQL_IN:
      topexpr(ctx, c0);
      notword(ctx);
      text(" in ");
      // Nesting 1 puts parentheses around a flagged operator on the right side even though it
      // stands alone, as in x in (a+b).
      sqpdexpr(ctx, c1, 1);
      return;
    case SQL_NBTW: ctx->dtnot = 1; [[fallthrough]];
    case SQL_BETW:
      topexpr(ctx, c0);
      notword(ctx);
      text(" between ");
      topexpr(ctx, c1);
      text(" and ");
      topexpr(ctx, sqtchild(node, 2));
      return;
    case SQL_NLKE:
    case SQL_NCON: ctx->dtnot = 1; [[fallthrough]];
    case SQL_LIKE:
    case SQL_CONT:
      topexpr(ctx, c0);
      notword(ctx);
      text(node->code == SQL_LIKE || node->code == SQL_NLKE ? " like " : " contains ");
      topexpr(ctx, c1);
      return;
    case SQL_CASE: {
      text("case ");
      // Measured after "case ", so p - 2 lies two columns right of its first letter. If the line
      // is 20 long, "case" began in column 16 and the "when", "else" and "end" lines start in 18.
      const int32_t p = xplinelen(nullptr);
      if (present(c0)) topexpr(ctx, c0);
      for (int32_t i = 1; i < node->nkids; ++i) {
        sql_node_t *w = sqtchild(node, i);
        if (w == nullptr) continue;
        sql_node_t *cond = sqtchild(w, 0);
        newline(p - 2);
        // A branch without a condition is the else branch.
        if (present(cond)) {
          text("when ");
          topexpr(ctx, cond);
          text(" then ");
        } else {
          text("else ");
        }
        topexpr(ctx, sqtchild(w, 1));
      }
      newline(p - 2);
      text("end");
      return;
    }
    case SQL_FLST:
      topexpr(ctx, c0);
      text("(");
      args(ctx, node);
      return;
    case SQL_FCOA:
      text("COALESCE(");
      args(ctx, node);
      return;
    // These nodes leave no trace in the text; just their operand is written.
    case SQL_LTON:
    case SQL_XTOC:
    case SQL_XTOL:
    case SQL_SSEL:
    case SQL_SVW: topexpr(ctx, c0); return;
    case SQL_CMPS:
      text("<<");
      sqpdlist(ctx, node, -1);
      text(">>");
      return;
    // Children are the target, value, label, format, informat and length, in positions 0 to 5. The
    // value comes first in the text, with the rest as modifiers behind it.
    case SQL_ASGN: {
      topexpr(ctx, c1);
      if (c0 != nullptr && c0->code == SQL_SYM) {
        sqpdattr(ctx, c0);
      } else if (present(c0) && !(sqtisleaf(c0) && c0->name.namelen > 0 && c0->name.name[0] == '#')) {
        text(" as ");
        topexpr(ctx, c0);
      }
      if (node->nkids > 2) {
        text(" label=");
        topexpr(ctx, sqtchild(node, 2));
      }
      for (int32_t k = 3; k <= 4 && k < node->nkids; ++k) {
        text(k == 3 ? " format=" : " informat=");
        const sql_node_t *f = sqtchild(node, k);
        if (f != nullptr && f->code == SQL_FMT) sqpdfmt(ctx, f->fmt.name, f->fmt.namelen, f->fmt.width, f->fmt.decimals);
      }
      if (node->nkids >= 6) {
        text(" length=");
        topexpr(ctx, sqtchild(node, 5));
      }
      return;
    }
    case SQL_SUBC:
      // Opens a sub-call so that SUBP leaves inside it can find their arguments. The level is
      // counted even when the stack is full, so the decrement below is right on both paths; with
      // 16 slots, levels 0 to 15 are usable.
      ++ctx->dtsub;
      if (ctx->dtsub >= kSubCalls) {
        text("...subcall stack overflow...");
      } else {
        ctx->dtsubs[ctx->dtsub] = node;
        sqpdstmt(ctx, c0, order, distinct);
      }
      --ctx->dtsub;
      return;
    case SQL_COLN:
      topexpr(ctx, c1);
      text(" ");
      if (c0 != nullptr) sqpdleaf(ctx, c0);
      return;
    case SQL_COLL:
      xpputs("%nNote: Column Names are ");
      // The last child is the query and those before it are the column names, hence the count of
      // one less.
      sqpdlist(ctx, node, node->nkids - 1);
      text(".");
      topexpr(ctx, sqtchild(node, node->nkids - 1));
      return;
    case SQL_SUPD: sqpdupd(ctx, node); return;
    case SQL_SDEL: {
      const int32_t b = base(ctx);
      ++ctx->dtdepth;
      newline(b);
      text("delete");
      // Child 0 has the layout of a query block, so its from and where are written by the same
      // function and line up under "delete".
      frompart(ctx, c0, nullptr, b);
      --ctx->dtdepth;
      return;
    }
    case SQL_SINS: insertstmt(ctx, node); return;
    // An unknown code is shown by number in the text, and the rest of the tree is still written.
    default: xpputs("***say_special %d***", static_cast<int32_t>(node->code)); return;
  }
}

// Sets up the state the other writers share: no pending "not", no open sub-call (-1) and depth 0.
// The sub-call stack exists only for the length of this call, so a tree with SQL_SUBC nodes has to
// be written while it is allocated.
void sqpdtree(sql_stmtctx_t *ctx, sql_node_t *node) {
  ctx->dtnot = 0;
  ctx->dtsub = -1;
  ctx->dtdepth = 0;
  ctx->dtsubs = static_cast<sql_node_t **>(sqlalloc(ctx, kSubCalls * sizeof(sql_node_t *), 0));
  xpdest(-1);
  if ((ctx->opts.optflags & SQL_OPT_UTIL) != 0 || sqltrace(ctx, "desc$") != 0) {
    xpmsg(SQL_MSGGROUP, 111);
    (void)sqltprint(ctx, node);
  }
  if (node == nullptr) text(" .null. ");
  else topexpr(ctx, node);
  xpdest(0);
  // The size must be the one used for the allocation. The pointer is cleared afterwards so that
  // the context keeps no reference to freed memory.
  xmkfree(ctx->stmtpool, ctx->dtsubs, kSubCalls * sizeof(sql_node_t *));
  ctx->dtsubs = nullptr;
}
