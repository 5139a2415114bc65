// Rewrite statement groups and statements: their making, execution, sharing, error texts and destruction,
// the fix-ups that bind the rewritten tree's new nodes to the work tables, and the tree-building helpers.
#include "sqlrwe.h"

#include <cstdio>
#include <cstring>

#include "hslog.h"
#include "sqldisp.h"
#include "sqlexec.h"
#include "sqlprep.h"
#include "sqlqrw.h"
#include "sqlrslv.h"
#include "sqlsym.h"
#include "sqlvalue.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

// Logs and returns, so a caller has to handle the bad case itself: sqlrwestnew gives up with null,
// while sqlrwestfree carries on with the release.
void assertline(int line) { hslog("Assertion failed: %s line %d", __FILE__, line); }

// Links the item in at the end. An empty list is recognised by its null tail, so head and tail
// must be null together.
template <class T>
void append(T **head, T **tail, T *item) {
  item->next = nullptr;
  item->prev = *tail;
  if (*tail != nullptr)
    (*tail)->next = item;
  else
    *head = item;
  *tail = item;
}

// The item keeps its own next and prev, and its neighbours are joined around it. A null `tail` is
// accepted for a list that keeps no tail pointer.
template <class T>
void unlink(T **head, T **tail, T *item) {
  if (item->prev != nullptr)
    item->prev->next = item->next;
  else
    *head = item->next;
  if (item->next != nullptr)
    item->next->prev = item->prev;
  else if (tail != nullptr)
    *tail = item->prev;
}

// Length without trailing blanks and NULs, since names arrive either blank-padded or zero-filled:
// "AGE" in a field of 8 gives 3, and a field of blanks gives 0.
int32_t trimmed(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

// Siblings are followed in the loop and column fix-ups by recursion. The records go back to the
// statement pool, where sqlrwefixadd got them, not to the group pool; the tree nodes they point at
// are left alone.
void freefixups(sql_stmtctx_t *ctx, sqlrwe_fixup_t *f) {
  while (f != nullptr) {
    sqlrwe_fixup_t *next = f->next;
    freefixups(ctx, f->kids);
    xmkfree(ctx->stmtpool, f, -1);
    f = next;
  }
}

}  // namespace

// `size` may exceed the common record, so a method can put its own fields behind it, as ema_sg_t
// does. The zero fill is what makes the statement and fix-up lists start empty.
sqlrwe_sg_t *sqlrwesgnew(sqlrw_group_t *group, size_t size, int32_t kind) {
  if (size < sizeof(sqlrwe_sg_t)) {
    assertline(__LINE__);
    return nullptr;
  }
  auto *sg = static_cast<sqlrwe_sg_t *>(xmkalloc(group->pool, size, XMK_ZERO));
  if (sg == nullptr) return nullptr;
  // Default handlers; whoever makes the group may replace them, so later calls go through the
  // pointers.
  sg->destroy = sqlrwesgfree;
  sg->exec = sqlrwe_dofixups;
  sg->errtxt = sqlrwesgerrtxt;
  sg->group = group;
  sg->id = ++group->nsg;
  sg->kind = kind;
  append(&group->sghead, &group->sgtail, sg);
  return sg;
}

// `size` covers the record plus any text stored right behind it. The new statement is put last,
// and sqlrwe_dofixups runs the list in that order, so a statement must be made after those whose
// tables it reads.
sqlrwe_stmt_t *sqlrwestnew(sqlrwe_sg_t *sg, size_t size) {
  if (size < sizeof(sqlrwe_stmt_t)) {
    assertline(__LINE__);
    return nullptr;
  }
  auto *st = static_cast<sqlrwe_stmt_t *>(xmkalloc(sg->group->pool, size, XMK_ZERO));
  if (st == nullptr) return nullptr;
  st->destroy = sqlrwestfree;
  st->exec = sqlrwestexec;
  st->errtxt = sqlrwesterrtxt;
  st->sg = sg;
  st->number = ++sg->nstmts;
  // The statement counts as its own first user; sqlrwestref adds one for each statement that
  // shares its table.
  st->refs = 1;
  append(&sg->stmts, &sg->stmttail, st);
  return st;
}

// Table name and alias come from one counter of the rewrite group, so two statement groups cannot
// pick the same name. With the counter at 0 the result is "_RWE00000001" (length 12), alias "_1"
// and serial 1.
void sqlrwename(sqlrw_group_t *group, sqlrwe_stmt_t *st) {
  const int32_t n = ++group->namectr;
  char b[40];
  st->namelen = static_cast<int16_t>(std::snprintf(b, sizeof b, "_RWE%8.8d", n));
  // Only the counted characters are copied, without a NUL, so readers must use namelen and
  // aliaslen.
  std::memcpy(st->name, b, static_cast<size_t>(st->namelen));
  st->aliaslen = static_cast<int16_t>(std::snprintf(b, sizeof b, "_%d", n));
  std::memcpy(st->alias, b, static_cast<size_t>(st->aliaslen));
  st->serial = n;
}

// Column names have a counter of their own: the first is "_RWV1", length 5. `name` must have room
// for 32 characters and gets no NUL.
void sqlrwevname(sqlrw_group_t *group, char *name, int16_t *length) {
  const int32_t m = ++group->vnamectr;
  char b[40];
  const int l = std::snprintf(b, sizeof b, "_RWV%d", m);
  *length = static_cast<int16_t>(l > 32 ? 32 : l);
  std::memcpy(name, b, static_cast<size_t>(*length));
}

// Steps over the leading SELECT so that the caller sees the first select item: "  SELECT  MAX(x)"
// of length 16 becomes "MAX(x)" of length 6. On -1 the caller's text and length are unchanged.
int32_t sqlrweselskip(const char **text, int32_t *length) {
  const char *t = *text;
  int32_t n = *length;
  while (n > 0 && *t == ' ') ++t, --n;
  if (n == 0 || n < 6 || sqlnameq(t, 6, "select", 6) == 0) return -1;
  t += 6;
  n -= 6;
  while (n > 0 && *t == ' ') ++t, --n;
  *text = t;
  *length = n;
  return 0;
}

// Makes a table node for a work table that need not exist yet: nothing is opened here, and
// fixtable does that after the statements have run. `libref` must supply 8 characters, and the
// name and alias must fit their fields.
sql_node_t *sqlrwetabl(sqlrw_group_t *group, const char *libref, const char *name, int32_t namelen,
                       const char *alias, int32_t aliaslen) {
  sql_stmtctx_t *ctx = group->ctx;
  auto *ref = static_cast<sql_tabref_t *>(sqlpoolget(ctx, ctx->stmtpool, sizeof(sql_tabref_t)));
  if (ref == nullptr) return nullptr;
  std::memset(static_cast<void *>(ref), 0, sizeof *ref);
  sql_node_t *n = sqtnew(ctx, SQL_TABL);
  std::memcpy(n->tabl.libref, libref, 8);
  std::memset(n->tabl.name, ' ', sizeof n->tabl.name);
  std::memcpy(n->tabl.name, name, static_cast<size_t>(namelen));
  n->tabl.namelen = static_cast<int16_t>(namelen);
  n->tabl.tabref = ref;
  // The name is held twice, in the node and in the table reference. fixtable opens by the
  // reference, so a change of name has to reach both.
  std::memcpy(ref->libref, libref, 8);
  std::memset(ref->name, ' ', sizeof ref->name);
  std::memcpy(ref->name, name, static_cast<size_t>(namelen));
  ref->namelen = static_cast<int16_t>(namelen);
  if (aliaslen > 0) {
    std::memset(ref->alias, ' ', sizeof ref->alias);
    std::memcpy(ref->alias, alias, static_cast<size_t>(aliaslen));
    ref->aliaslen = static_cast<int16_t>(aliaslen);
  }
  ref->maxobs = ref->nobs = -1;
  return n;
}

// The symbol is provisional: it knows its name and table, but its column stays null until fixchild
// binds it to the opened table.
sql_node_t *sqlrwesym(sqlrw_group_t *group, const char *name, int32_t length, sql_node_t *tabl) {
  sql_stmtctx_t *ctx = group->ctx;
  auto *s = static_cast<sql_sym_t *>(sqlpoolget(ctx, ctx->stmtpool, sizeof(sql_sym_t)));
  if (s == nullptr) return nullptr;
  std::memset(static_cast<void *>(s), 0, sizeof *s);
  s->kind = SYM_VAR;
  std::memset(s->name, ' ', sizeof s->name);
  std::memcpy(s->name, name, static_cast<size_t>(length));
  s->namelen = static_cast<int16_t>(length);
  // Sharing the table node's reference lets the column see the member once fixtable has opened it.
  s->var.tabref = static_cast<sql_tabref_t *>(tabl->tabl.tabref);
  sql_node_t *n = sqtnew(ctx, SQL_SYM);
  n->symb.sym = s;
  return n;
}

// The unresolved counterpart of sqlrwesym: the column is named in the node itself, and fixchild
// later fills in its number, length and type.
sql_node_t *sqlrwecolname(sqlrw_group_t *group, const char *name, int32_t length, sql_node_t *tabl) {
  sql_node_t *n = sqtnew(group->ctx, SQL_NAME);
  std::memset(n->name.name, ' ', sizeof n->name.name);
  std::memcpy(n->name.name, name, static_cast<size_t>(length));
  n->name.namelen = static_cast<int16_t>(length);
  n->name.object = tabl->tabl.tabref;
  return n;
}

// Makes a second node on the same symbol, so both refer to one column. Anything but a table column
// is refused with null.
sql_node_t *sqlrwesymdup(sqlrw_group_t *group, sql_node_t *sym) {
  if (sym->code != SQL_SYM || sqlsymof(sym) == nullptr || sqlsymof(sym)->kind != SYM_VAR) {
    assertline(__LINE__);
    return nullptr;
  }
  sql_node_t *n = sqtnew(group->ctx, SQL_SYM);
  n->symb.sym = sym->symb.sym;
  return n;
}

// Finds the child by its address, not its content, and returns its position, or -1 when it is not
// a direct child. The old child is not freed here.
int32_t sqlrwechildrep(sql_stmtctx_t *ctx, sql_node_t *parent, sql_node_t *oldchild, sql_node_t *newchild) {
  for (int32_t i = 0; i < parent->nkids; ++i)
    if (sqtchild(parent, i) == oldchild) {
      sqtsetchild(ctx, parent, i, newchild);
      return i;
    }
  return -1;
}

// Has to run before the subtree is freed, because the open members are reached through its table
// nodes. The references are cleared but not released, so a symbol that still points at one finds a
// null member.
void sqlrwetblclose(sql_stmtctx_t *ctx, sql_node_t *tree) {
  if (tree == nullptr) return;
  if (tree->code == SQL_TABL) {
    auto *ref = static_cast<sql_tabref_t *>(tree->tabl.tabref);
    if (ref != nullptr) {
      if (ref->member != nullptr) sqlcloseone(ctx, ref);
      std::memset(static_cast<void *>(ref), 0, sizeof *ref);
    }
    return;
  }
  if (tree->code > SQT_LEAFMAX)
    for (int32_t i = 0; i < tree->nkids; ++i) sqlrwetblclose(ctx, sqtchild(tree, i));
}

// *nobs is written only when the count could be read, so the caller sets a starting value, as
// sqlrwi_ema1_gen does with 0.
hs_rc_t sqlrweidxfind(const sql_node_t *sym, int64_t *nobs, xik_key_t **index) {
  *index = nullptr;
  const sql_sym_t *s = sym != nullptr && sym->code == SQL_SYM ? sqlsymof(sym) : nullptr;
  if (s == nullptr || s->kind != SYM_VAR || s->var.tabref == nullptr || s->var.col == nullptr) return 0;
  sql_tabref_t *ref = s->var.tabref;
  if (ref->member == nullptr) return 0;
  int64_t n = 0;
  if (xoinfo(ref->member, 2, &n) == 0) *nobs = n;
  auto *list = static_cast<xik_key_t *>(ref->keys);
  // Failure to get the index list is not an error here; it counts as having no index.
  if (list == nullptr && xikobtn(ref->member, &list) != 0) return 0;
  const int32_t colnum = s->var.col->pos;
  for (xik_key_t *ix = list; ix != nullptr; ix = ix->next) {
    if (ix->ncols < 1 || ix->slot()[0].colnum != colnum) continue;
    // For column A, indexes on (A,B,C) and (A,B) give the second. On equal counts the earlier one
    // stays, and a one-column index ends the search since nothing can be shorter.
    if (*index == nullptr || ix->ncols < (*index)->ncols) *index = ix;
    if (ix->ncols == 1) break;
  }
  return 0;
}

// Compares from the first SELECT on, because the part before it holds the generated table name:
// "CREATE TABLE L._RWE00000001 AS SELECT X" and the same with _RWE00000003 match.
sqlrwe_stmt_t *sqlrwestfind(sqlrw_group_t *group, sqlrwe_sg_t *sg, const char *text) {
  const char *from = std::strstr(text, "SELECT");
  if (from == nullptr) return nullptr;
  const size_t n = std::strlen(from);
  for (sqlrwe_sg_t *o = group->sghead; o != nullptr; o = o->next) {
    // Only the first statement of a group of the same kind is offered. One that itself reuses
    // another has a null text and is passed over, so a match is a statement with its own text.
    if (o == sg || o->kind != sg->kind || o->nstmts < 1 || o->stmts->text == nullptr) continue;
    const char *of = std::strstr(o->stmts->text, "SELECT");
    if (of != nullptr && std::strlen(of) == n && std::memcmp(of, from, n) == 0) return o->stmts;
  }
  return nullptr;
}

// Takes over the table name and alias of the earlier statement. With the text gone there is
// nothing to run, and sqlrwe_dofixups skips it. The count taken here is given back in
// sqlrwestfree.
void sqlrwestref(sqlrwe_stmt_t *st, sqlrwe_stmt_t *reused) {
  std::memcpy(st->name, reused->name, sizeof st->name);
  st->namelen = reused->namelen;
  std::memcpy(st->alias, reused->alias, sizeof st->alias);
  st->aliaslen = reused->aliaslen;
  st->reuses = reused;
  ++reused->refs;
  st->text = nullptr;
  st->textlen = 0;
}

void sqlrwestfreeall(sqlrwe_stmt_t *st) {
  while (st != nullptr) {
    // Read before destroy, which frees the record.
    sqlrwe_stmt_t *next = st->next;
    const hs_rc_t rc = st->destroy(st);
    if (rc != 0) {
      xpprintf("%1zSQLRWESTDESTROY failed: %s %d", __FILE__, __LINE__);
      xprcmsg(rc);
    }
    st = next;
  }
}

// The list has no tail pointer, so its end is searched for; fix-ups are later carried out in the
// order they were added. The same call serves the table list of a group and the column list of a
// table fix-up.
sqlrwe_fixup_t *sqlrwefixadd(sql_stmtctx_t *ctx, sqlrwe_fixup_t **list, sqlrwe_stmt_t *st, sql_node_t *node) {
  auto *f = static_cast<sqlrwe_fixup_t *>(sqlpoolget(ctx, ctx->stmtpool, sizeof(sqlrwe_fixup_t)));
  if (f == nullptr) return nullptr;
  std::memset(static_cast<void *>(f), 0, sizeof *f);
  f->stmt = st;
  f->node = node;
  sqlrwe_fixup_t *tail = *list;
  while (tail != nullptr && tail->next != nullptr) tail = tail->next;
  f->prev = tail;
  if (tail != nullptr)
    tail->next = f;
  else
    *list = f;
  return f;
}

hs_rc_t sqlrwestexec(sqlrwe_stmt_t *st) {
  sqlrw_group_t *group = st->sg->group;
  sql_stmtctx_t *ctx = group->ctx;
  if (group->tracing) xpprintf("%3zExecuting: %.*s", static_cast<int>(st->textlen), st->text);
  // The nested statement is not rewritten itself.
  ctx->opts.optflags2 &= ~SQL_OPT2_QRWENABLE;
  // The row count is left in the statement for handlers that wrap this one, such as aggexec.
  // Positive results are turned into 0 below, and a negative one is kept in status for
  // sqlrwesterrtxt.
  const hs_rc_t rc = sqlexecimm(ctx, st->text, st->textlen, &st->rows);
  ctx->opts.optflags2 |= SQL_OPT2_QRWENABLE;
  if (rc < 0) st->status = rc;
  return rc < 0 ? rc : 0;
}

// The text is not freed by itself, since it lies behind the record. Statements that reuse this one
// must go first: a count other than 1 is logged, and the release continues.
hs_rc_t sqlrwestfree(sqlrwe_stmt_t *st) {
  sqlrwe_sg_t *sg = st->sg;
  if (st->reuses != nullptr) {
    --st->reuses->refs;
    st->reuses = nullptr;
  }
  if (st->refs != 1) assertline(__LINE__);
  --sg->nstmts;
  unlink(&sg->stmts, &sg->stmttail, st);
  if (st->errbuf != nullptr) xmkfree(sg->group->pool, st->errbuf, -1);
  xmkfree(sg->group->pool, st, -1);
  return 0;
}

// Brings each message to one line ending in a newline. Trailing NULs go first; text that already
// ends in a newline is kept as it is, otherwise trailing blanks are cut and a newline is added.
void sqlrweerrsink(void *user, int, const char *text, int32_t length) {
  auto *st = static_cast<sqlrwe_stmt_t *>(user);
  while (length > 0 && text[length - 1] == '\0') --length;
  const bool lf = length > 0 && text[length - 1] == '\n';
  if (!lf)
    while (length > 0 && text[length - 1] == ' ') --length;
  // Room for the text, the newline if one is added, and the closing NUL. "abc" in an empty buffer
  // needs 5 and allocates 1024; with 1000 of 1024 used, 50 more characters need 1052 and allocate
  // 2076.
  const int64_t need = st->errlen + length + (lf ? 0 : 1) + 1;
  if (need > st->errcap) {
    int64_t cap = need + st->errcap;
    if (cap < 1024) cap = 1024;
    void *pool = st->sg->group->pool;
    auto *b = static_cast<char *>(xmkalloc(pool, static_cast<size_t>(cap), XMK_ZERO));
    // Without memory this message is dropped, and what was collected before stays intact.
    if (b == nullptr) return;
    if (st->errlen > 0) std::memcpy(b, st->errbuf, static_cast<size_t>(st->errlen));
    if (st->errbuf != nullptr) xmkfree(pool, st->errbuf, -1);
    st->errbuf = b;
    st->errcap = cap;
  }
  std::memcpy(st->errbuf + st->errlen, text, static_cast<size_t>(length));
  st->errlen += length;
  if (!lf) st->errbuf[st->errlen++] = '\n';
  st->errbuf[st->errlen] = '\0';
}

// The message is produced by printing it into the statement's own buffer. The text returned
// belongs to the statement and ends with it.
hs_rc_t sqlrwesterrtxt(sqlrwe_stmt_t *st, const char **text, int32_t *length) {
  *text = nullptr;
  *length = 0;
  if (st->status == 0) return 0;
  xp_sink_t sink = nullptr;
  void *user = nullptr;
  // The previous sink is saved and put back after the two prints, so that later messages do not go
  // into this statement's buffer.
  xpsinkget(&sink, &user);
  (void)xpsinkset(sqlrweerrsink, st);
  xpprintf("%1zError from statement: %s", st->text != nullptr ? st->text : "");
  xprcmsg(st->status);
  (void)xpsinkset(sink, user);
  *text = st->errbuf;
  *length = static_cast<int32_t>(st->errlen);
  return 0;
}

hs_rc_t sqlrwesgerrtxt(sqlrwe_sg_t *sg, const char **text, int32_t *length) {
  *text = nullptr;
  *length = 0;
  // Set only when a statement failed to run; after a failed fix-up there is no text to give, and
  // the result is still 0.
  if (sg->failing == nullptr) return 0;
  return sg->failing->errtxt(sg->failing, text, length);
}

namespace {

// Binds a column node under a fixed-up table to the work table's column.
hs_rc_t fixchild(sqlrwe_fixup_t *f, sql_node_t *tabl, sqlrw_group_t *group) {
  sql_stmtctx_t *ctx = group->ctx;
  auto *ref = static_cast<sql_tabref_t *>(tabl->tabl.tabref);
  sql_node_t *n = f->node;
  const char *name = nullptr;
  int32_t namelen = 0;
  if (n->code == SQL_SYM) {
    const sql_sym_t *s = sqlsymof(n);
    name = s->name;
    namelen = trimmed(s->name, s->namelen);
  } else if (n->code == SQL_NAME) {
    n->name.object = ref;
    name = n->name.name;
    namelen = trimmed(n->name.name, n->name.namelen);
  } else {
    xpprintf("%1zUnknown type %d in sqlrwe_dofixups", static_cast<int>(n->code));
    return SQLRW_RC_FAIL;
  }
  int32_t colno = 0;
  // The lookup needs the opened member, so fixtable must have succeeded first.
  hs_rc_t rc = xvfind(ref->member, name, namelen, &colno);
  if (rc != 0) {
    xpprintf("%1zxvfind failed for variable %.*s on table %.*s", static_cast<int>(namelen), name,
             static_cast<int>(ref->namelen), ref->name);
    return rc;
  }
  void *d = nullptr;
  rc = xvname(ref->member, colno, &d);
  // A null description counts as a failure even with a zero status, because it is read right
  // below.
  if (rc != 0 || d == nullptr) {
    xpprintf("%1zxvname failed for variable %.*s on table %.*s", static_cast<int>(namelen), name,
             static_cast<int>(ref->namelen), ref->name);
    return rc != 0 ? rc : SQLRW_RC_FAIL;
  }
  auto *v = static_cast<xv_var_t *>(d);
  // The sign carries the type: a length of 20 is passed as -20 when the flag is 1, else as 20.
  const int32_t typelen = v->flag[0] == 1 ? -v->length : v->length;
  if (n->code == SQL_SYM) {
    // The symbol the rewrite made becomes a column symbol of the opened work table, entered like every
    // resolved column, so that planning finds it as it finds the others.
    (void)sqlsymvar(ctx, n, name, namelen, colno, ref, typelen, v);
    n->symb.ref |= 0x1;
  } else {
    // A name node has no symbol, so the binding is written into the node itself, with the table's
    // bit as its table set.
    n->name.colno = colno;
    n->name.seqno = colno;
    n->name.collen = static_cast<int16_t>(v->length);
    n->vtype = static_cast<int16_t>(typelen);
    n->tabset = ref->tabbit;
  }
  for (sqlrwe_fixup_t *k = f->kids; k != nullptr; k = k->next)
    if ((rc = fixchild(k, tabl, group)) != 0) return rc;
  return 0;
}

// A table fix-up without a statement names a table of the database itself, opened again.
hs_rc_t fixtable(sqlrwe_fixup_t *f, sqlrwe_sg_t *sg) {
  sqlrwe_stmt_t *st = f->stmt;
  sql_stmtctx_t *ctx = sg->group->ctx;
  sql_node_t *tabl = f->node;
  auto *ref = static_cast<sql_tabref_t *>(tabl->tabl.tabref);
  // The table was filled under the reused statement's name, so the node and its reference are
  // renamed to that before the open. Blank filling first keeps no tail of a longer old name.
  if (st != nullptr && st->reuses != nullptr) {
    const sqlrwe_stmt_t *o = st->reuses;
    std::memset(tabl->tabl.name, ' ', sizeof tabl->tabl.name);
    std::memcpy(tabl->tabl.name, o->name, static_cast<size_t>(o->namelen));
    tabl->tabl.namelen = o->namelen;
    std::memset(ref->name, ' ', sizeof ref->name);
    std::memcpy(ref->name, o->name, static_cast<size_t>(o->namelen));
    ref->namelen = o->namelen;
    if (o->aliaslen > 0) {
      std::memset(ref->alias, ' ', sizeof ref->alias);
      std::memcpy(ref->alias, o->alias, static_cast<size_t>(o->aliaslen));
      ref->aliaslen = o->aliaslen;
    }
  }
  (void)sqlrslvopen(ctx, ref, SQL_TABL);
  // The open's own result is not used; success is judged from the context's last status, its error
  // flags and whether a member is really there.
  if (ctx->lastrc != 0) return ctx->lastrc;
  if ((ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL | SQL_ST_STOPRSLV)) != 0 || ref->member == nullptr)
    return SQLRW_RC_FAIL;
  sqlrslvnobs(ctx, ref);
  tabl->tabset = ref->tabbit;
  for (sqlrwe_fixup_t *k = f->kids; k != nullptr; k = k->next) {
    const hs_rc_t rc = fixchild(k, tabl, sg->group);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// Runs in two passes, because a work table can be opened only after its statement has created it.
// The first failure ends the work, and later statements are not run.
hs_rc_t sqlrwe_dofixups(sqlrwe_sg_t *sg) {
  for (sqlrwe_stmt_t *st = sg->stmts; st != nullptr; st = st->next) {
    // Its table comes from a statement of another group, which must therefore have been executed
    // before this one.
    if (st->reuses != nullptr) continue;
    const hs_rc_t rc = st->exec(st);
    if (rc < 0) {
      xpprintf("%1zExecute failed for statement: %.*s", static_cast<int>(st->textlen), st->text);
      xprcmsg(rc);
      sg->failing = st;
      return rc;
    }
  }
  for (sqlrwe_fixup_t *f = sg->fixups; f != nullptr; f = f->next) {
    const hs_rc_t rc = fixtable(f, sg);
    if (rc != 0) {
      xpprintf("%1zNode fixups failed for statement group");
      xprcmsg(rc);
      return rc;
    }
  }
  return 0;
}

hs_rc_t sqlrwesgfree(sqlrwe_sg_t *sg) {
  sqlrw_group_t *group = sg->group;
  hs_rc_t result = 0;
  // Works from the last statement back. Each destroy unlinks its statement and so moves the tail;
  // a failed one might leave it in place, hence the break instead of another try.
  while (sg->stmttail != nullptr) {
    const hs_rc_t rc = sg->stmttail->destroy(sg->stmttail);
    if (rc != 0) {
      xpprintf("%1zSQLRWESTDESTROY failed: %s %d", __FILE__, __LINE__);
      xprcmsg(rc);
      result = rc;
      break;
    }
  }
  // Fix-ups are in the statement pool and would outlast the group record that leads to them, so
  // they are released before it.
  freefixups(group->ctx, sg->fixups);
  sg->fixups = nullptr;
  --group->nsg;
  unlink(&group->sghead, &group->sgtail, sg);
  xmkfree(group->pool, sg, -1);
  return result;
}
