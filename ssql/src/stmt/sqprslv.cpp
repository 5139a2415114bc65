// Pass-through query sources: the leaf that carries a source's DBMS name, alias, connection and query, and
// its resolution into a pass-through table whose columns the engine module describes.
#include "sqprslv.h"

#include <cstdio>
#include <cstring>

#include "hpdesql.h"
#include "sqlexec.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqpconn.h"
#include "sqppass.h"
#include "sqtnode.h"
#include "sqxdisp.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgTooMany = 248;  // more than 16 pass-through sources (or 32 tables) in one statement
constexpr int32_t kMsgNoQuery = 670;
constexpr int32_t kMsgColList = 626;

using test_fn = int32_t (*)(const char *, int32_t);
using prep_fn = hs_rc_t (*)(sqp_conn_t *, const char *, int32_t, void **, int32_t *);
using desc_fn = hs_rc_t (*)(void *, hpde_sqlcol_t *, int32_t, int32_t);
using free_fn = hs_rc_t (*)(void *);

// Copies n bytes of the text and adds a terminating NUL. With n zero or negative the text is not
// read and the result is an empty string, so callers can pass a length of 0 for a part that is
// absent.
char *pooltext(sql_stmtctx_t *ctx, const char *text, int32_t n) {
  auto *t = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(n > 0 ? n : 0) + 1, 0));
  if (n > 0) std::memcpy(t, text, static_cast<size_t>(n));
  t[n > 0 ? n : 0] = '\0';
  return t;
}

// Bit 0x40 of optflags is the one RESET's _RSLV sets. The caller may add further bits in also, and
// the named trace word turns the output on as well.
bool traced(sql_stmtctx_t *ctx, const char *word, int64_t also = 0) {
  return (ctx->opts.optflags & (0x40 | also)) != 0 || sqltrace(ctx, word) != 0;
}

// Only the low 24 bits are compared, so a code whose low part is 0x01000F stays silent whatever
// its top byte holds. Zero prints nothing either.
void report(hs_rc_t rc) {
  if (rc != 0 && (static_cast<uint32_t>(rc) & 0xFFFFFFu) != 0x1000Fu) xprcmsg(rc);
}

// Failure travels through the status bits, since the return value is 0 here as on success. Callers
// pass rc 0 when there is no engine code left to print, for instance after stmsg has given the
// message.
hs_rc_t failexit(sql_stmtctx_t *ctx, hs_rc_t rc) {
  report(rc);
  ctx->status |= SQL_ST_STOPRSLV | SQL_ST_ERROR;
  return 0;
}

// A failure message of the source: logged, and its text kept in the pass-through state.
template <class... A>
void stmsg(sql_stmtctx_t *ctx, int32_t group, int32_t number, const A &...args) {
  // The message is produced twice from the same arguments, once for the log and once into st->msg.
  // One byte of that buffer is held back for the NUL, and a result of zero or less leaves the kept
  // text empty.
  sqp_state_t *st = sqppsinit(ctx);
  xpmsg(group, number, args...);
  const int32_t n = xpgmsg(st->msg, static_cast<int32_t>(sizeof st->msg - 1), group, number, args...);
  st->msg[n > 0 ? n : 0] = '\0';
  sqpsetrc(st, "-1", st->msg);
  st->msglen = n > 0 ? n : 0;
}

// The pass-through table's close at the statement's end: the engine frees its statement.
hs_rc_t ptclose(void *table) {
  auto *t = static_cast<sqp_table_t *>(table);
  if (t == nullptr || t->stmt == nullptr || t->module->ops.freestmt == nullptr) return 0;
  // The pointer is cleared before the engine is called, so a second close of the same table finds
  // null and returns 0 instead of freeing the statement twice.
  void *stmt = t->stmt;
  t->stmt = nullptr;
  return reinterpret_cast<free_fn>(t->module->ops.freestmt)(stmt);
}

// The name field is blank-padded and not terminated, so namelen tells where the name ends. A
// length outside 1 to 32 is dropped, not cut: 40 gives a blank name with namelen 0, while width
// and decimals are still stored.
void fmt(sql_fmtdesc_t *f, const char *name, int16_t len, int16_t width, int16_t decimals) {
  const int32_t n = len > 0 && len <= 32 ? len : 0;
  std::memset(f->name, ' ', sizeof f->name);
  std::memcpy(f->name, name, static_cast<size_t>(n));
  f->namelen = static_cast<int16_t>(n);
  f->width = width;
  f->decimals = decimals;
}

int32_t trimmed(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

int32_t sqprsem(sql_stmtctx_t *ctx, sql_node_t *x) {
  if (traced(ctx, "rslv")) {
    xpprintf("NOTE: sqprsem called with this..");
    (void)sqltprint(ctx, x);
  }
  sql_node_t *q = sqtchild(x, 1);
  // An SQL_EXTL child marks a source that has already been rewritten. Going on would turn its
  // child 0 into an empty SQL_OBJ again.
  if (q != nullptr && q->code == SQL_EXTL) return 1;
  sql_node_t *leaf = sqtnew(ctx, SQL_EXTL);
  if (q != nullptr && q->code == SQL_LITC) {
    leaf->extl.query = pooltext(ctx, q->litc.text, q->litc.length);
    leaf->extl.querylen = q->litc.length;
  } else if (q != nullptr && q->code == SQL_EXTQ) {
    leaf->extl.query = q->extq.text;
    leaf->extl.querylen = q->extq.length;
  }
  if (q != nullptr) sqtfreetree(ctx, &q);
  sqtsetchild(ctx, x, 1, leaf);
  sql_node_t *name = sqtchild(x, 0);
  const int32_t namelen = name != nullptr && name->code == SQL_NAME ? name->name.namelen : 0;
  // The name must be copied before child 0 is turned into the SQL_OBJ node, because the memset
  // below wipes the node that holds it.
  char *text = pooltext(ctx, name != nullptr ? name->name.name : "", namelen);
  // One word serves as both DBMS name and alias until a connection is found. If the word is the
  // alias of an open connection, dbms is replaced by that connection's own DBMS name and alias
  // keeps the word.
  leaf->extl.dbms = leaf->extl.alias = text;
  leaf->extl.dbmslen = leaf->extl.aliaslen = static_cast<int16_t>(namelen);
  if (name == nullptr) {
    name = sqtnew(ctx, SQL_OBJ);
    sqtsetchild(ctx, x, 0, name);
  } else {
    std::memset(static_cast<void *>(name), 0, sizeof *name);
    name->code = SQL_OBJ;
  }
  if (sqp_conn_t *c = sqpcfind(static_cast<sqp_state_t *>(ctx->ppstate), text, namelen)) {
    leaf->extl.conn = c;
    leaf->extl.dbms = pooltext(ctx, c->dbms, c->dbmslen);
    leaf->extl.dbmslen = c->dbmslen;
    // The leaf borrows the connection's text here instead of copying it, unlike dbms above. The
    // cast only fits the field's type, so nothing should write through options.
    leaf->extl.options = const_cast<char *>(c->conntext);
    leaf->extl.optlen = c->connlen;
  }
  if (traced(ctx, "rsem")) {
    xpprintf("NOTE: sqprsem did this..");
    (void)sqltprint(ctx, x);
  }
  return 1;
}

hs_rc_t sqprslv(sql_stmtctx_t *ctx, sql_node_t *x) {
  if (traced(ctx, "rslv")) {
    xpprintf("NOTE: sqprslv() gets called with ...");
    (void)sqltprint(ctx, x);
  }
  sql_node_t *leaf = sqtchild(x, 1);
  sql_node_t *obj = sqtchild(x, 0);
  // The rewrite replaces child 1 and may create child 0, so both pointers are fetched again
  // afterwards.
  if (leaf == nullptr || leaf->code != SQL_EXTL) {
    (void)sqprsem(ctx, x);
    leaf = sqtchild(x, 1);
    obj = sqtchild(x, 0);
  }
  // 2. The table's name.
  sql_node_t *corr = sqtchild(x, 3);
  if (corr != nullptr && !(corr->code < 0) && sqtisleaf(corr) && corr->code != SQL_NULL) {
    // The name is cut to 8 characters first and trimmed second: CUSTOMERS becomes CUSTOMER, and an
    // alias padded with blanks loses them.
    const int32_t n = trimmed(corr->name.name, corr->name.namelen < 8 ? corr->name.namelen : 8);
    std::memcpy(leaf->extl.tabname, corr->name.name, static_cast<size_t>(n));
    leaf->extl.tabnamelen = static_cast<int16_t>(n);
    sqtfreetree(ctx, &corr);
    sqtsetchild(ctx, x, 3, nullptr);
  } else if (leaf->extl.tabnamelen == 0) {
    std::memcpy(leaf->extl.tabname, "NO-NAME", 7);
    leaf->extl.tabnamelen = 7;
  }
  // 3. At most 16 sources a statement; the message once.
  const int32_t seq = ctx->npsrc++;
  // seq runs from 0, so 0 to 15 are accepted and 16, the 17th source, is refused. SQL_ST_EXECFAIL
  // doubles as the sign that the message has been given, and the table limit below shares it.
  if (seq >= SQP_MAXSRC) {
    if ((ctx->status & SQL_ST_EXECFAIL) == 0) stmsg(ctx, SQL_MSGGROUP, kMsgTooMany);
    ctx->status |= SQL_ST_EXECFAIL;
    return failexit(ctx, 0);
  }
  // The source is also a table of the statement: its columns carry a table number of their own, so that the
  // planner tells them from those of the tables beside it (the bit handed to describe counts pass-through
  // sources only and would equal the first table's). At most 32 tables, as for members.
  if (ctx->tabcount >= 32) {
    if ((ctx->status & SQL_ST_EXECFAIL) == 0) stmsg(ctx, SQL_MSGGROUP, kMsgTooMany);
    ctx->status |= SQL_ST_EXECFAIL;
    return failexit(ctx, 0);
  }
  // The shift is unsigned because the 32nd table uses bit 31, the sign bit of the stored int32_t.
  // Code testing this mask should compare with zero for inequality, not for greater than zero.
  const int32_t stmtbit = static_cast<int32_t>(1u << ctx->tabcount++);
  // 4. The connection.
  sqp_conn_t *c = leaf->extl.conn;
  if (c == nullptr &&
      sqpcget(ctx, leaf->extl.dbms, leaf->extl.dbmslen, leaf->extl.alias, leaf->extl.aliaslen, leaf->extl.options,
              leaf->extl.optlen, &c) == 0)
    return failexit(ctx, 0);
  leaf->extl.conn = c;
  sqp_module_t *m = c->module;
  // 5. Only a query reads rows.
  c->codelen = c->msglen = 0;
  const char *text = leaf->extl.query != nullptr ? leaf->extl.query : "";
  const int32_t textlen = leaf->extl.query != nullptr ? leaf->extl.querylen : 0;
  // This test is optional for an engine module, whereas prepare and describe are required below.
  // The casts must match the signatures the module really has, as the compiler cannot check them.
  if (m->ops.notquery != nullptr && reinterpret_cast<test_fn>(m->ops.notquery)(text, textlen) != 0) {
    ctx->status |= SQL_ST_ERROR;
    stmsg(ctx, SQL_MSGGROUP, kMsgNoQuery);
    return failexit(ctx, 0);
  }
  if (m->ops.prepare == nullptr || m->ops.describe == nullptr) {
    stmsg(ctx, SQL_MSGGROUP, 624, static_cast<int32_t>(c->dbmslen), c->dbms);
    return failexit(ctx, 0);
  }
  // 6. Prepare.
  c->lastval = 0;
  void *stmt = nullptr;
  int32_t ncols = 0;
  hs_rc_t rc = reinterpret_cast<prep_fn>(m->ops.prepare)(c, text, textlen, &stmt, &ncols);
  // Negative codes end the resolution. Positive ones are reported and the work goes on, and
  // describe below follows the same rule.
  if (rc < 0) return failexit(ctx, rc);
  report(rc);
  if (ncols < 0) ncols = 0;
  // 7. The table and its described columns; the statement's end frees the engine's statement.
  sql_fileent_t *e = sqlfileent(ctx, nullptr);
  // One block holds the table header and, behind it, room for ncols column descriptions, so ncols
  // must be final before this point.
  auto *t = static_cast<sqp_table_t *>(
      sqlalloc(ctx, sizeof(sqp_table_t) + static_cast<size_t>(ncols) * sizeof(hpde_sqlcol_t), 0));
  std::memcpy(t->tag, "SQPTABLE", 8);
  t->module = m;
  t->conn = c;
  t->entry = e;
  t->stmt = stmt;
  // This bit counts pass-through sources only. If one ordinary table was counted before the first
  // source, tabbit is 1 while stmtbit is 2.
  t->tabbit = static_cast<int32_t>(1u << seq);
  t->ncols = ncols;
  // The closer is attached to the file entry before describe runs, so a failing describe still
  // leaves the engine's statement reachable for ptclose.
  auto *closer = static_cast<sqx_ptab_t *>(sqlalloc(ctx, sizeof(sqx_ptab_t), 0));
  closer->close = ptclose;
  closer->cursor = t;
  e->kind = SQL_FILE_WORK;
  e->handle = closer;
  leaf->extl.table = t;
  hpde_sqlcol_t *cols = sqptcols(t);
  rc = reinterpret_cast<desc_fn>(m->ops.describe)(stmt, cols, ncols, t->tabbit);
  if (rc < 0) return failexit(ctx, rc);
  report(rc);
  // 9. Column names: the list's names replace the described ones.
  sql_node_t *list = sqtchild(x, 4);
  const int32_t nlist = list != nullptr ? list->nkids : 0;
  // A wrong number of names only warns. With three columns and two names the third keeps its
  // described name, and surplus names are ignored.
  if (list != nullptr && nlist != ncols) {
    xpmsg(SQL_MSGGROUP, kMsgColList, static_cast<int32_t>(leaf->extl.tabnamelen), leaf->extl.tabname);
    ctx->status |= SQL_ST_WARN;
  }
  auto *src = static_cast<sql_ptsrc_t *>(sqlalloc(ctx, sizeof(sql_ptsrc_t), 0));
  std::memcpy(src->name, leaf->extl.tabname, static_cast<size_t>(leaf->extl.tabnamelen));
  src->namelen = leaf->extl.tabnamelen;
  src->tabbit = stmtbit;
  src->ncols = ncols;
  // At least one element is requested, so a query without columns does not ask for a block of size
  // zero.
  src->cols = static_cast<sql_ptcol_t *>(sqlalloc(ctx, static_cast<size_t>(ncols > 0 ? ncols : 1) * sizeof(sql_ptcol_t), 0));
  for (int32_t i = 0; i < ncols; ++i) {
    hpde_sqlcol_t &d = cols[i];
    const sql_node_t *item = i < nlist ? sqtchild(list, i) : nullptr;
    // The new name is written into the description itself, before the symbol's view is filled from
    // it, so both carry the same name.
    if (item != nullptr && sqtisleaf(item) && item->name.namelen > 0) {
      d.namelen = static_cast<int16_t>(item->name.namelen < 32 ? item->name.namelen : 32);
      std::memcpy(d.name, item->name.name, static_cast<size_t>(d.namelen));
    }
    d.symno = ++ctx->symcount;
    // The symbol layer's view of the column.
    sql_ptcol_t &pc = src->cols[i];
    pc.type = d.type;
    pc.length = d.length;
    pc.namelen = d.namelen < 32 ? d.namelen : 32;
    std::memcpy(pc.name, d.name, static_cast<size_t>(pc.namelen));
    pc.labellen = d.labellen < 256 ? d.labellen : 256;
    std::memcpy(pc.label, d.label, static_cast<size_t>(pc.labellen > 0 ? pc.labellen : 0));
    fmt(&pc.format, d.format, d.formatlen, d.formatw, d.formatd);
    fmt(&pc.informat, d.informat, d.informatlen, d.informatw, d.informatd);
    pc.colno = i + 1;
    sql_node_t *sym = sqtnew(ctx, SQL_SYM);
    (void)sqlsymcol(ctx, sym, src, &pc, 0);
    sqtsetchild(ctx, obj, i, sym);
  }
  // 10. The list has done its work.
  if (list != nullptr) {
    // The list can go only now, because the loop above reads the names from its nodes.
    sqtfreetree(ctx, &list);
    sqtsetchild(ctx, x, 4, nullptr);
  }
  sqtpack(ctx, x);
  if (traced(ctx, "rslv", 0x2000)) {
    char line[600];
    std::snprintf(line, sizeof line, "NOTE: sqprslv() has done this. stmt=%p", stmt);
    xpprintf("%s", line);
    (void)sqltprint(ctx, x);
    xpprintf(" ");
    for (int32_t i = 0; i < ncols; ++i) {
      const hpde_sqlcol_t &d = cols[i];
      // Names, texts and labels are printed by their counted lengths. A line over 599 characters
      // is cut by snprintf.
      std::snprintf(line, sizeof line, "NOTE: sqpname %p t=%d l=%d s=%.*s d=%.*s l=%.*s f=%.8s%d.%d if=%.8s%d.%d",
                    static_cast<const void *>(&d), d.type, d.length, static_cast<int>(d.namelen), d.name,
                    static_cast<int>(d.ntextlen), d.ntext, static_cast<int>(d.labellen), d.label, d.format, d.formatw,
                    d.formatd, d.informat, d.informatw, d.informatd);
      // The finished line is passed as an argument, not as the format, since a percent sign in a
      // column name or label would otherwise be read as a conversion.
      xpprintf("%s", line);
    }
  }
  return 0;
}
