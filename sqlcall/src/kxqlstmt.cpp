// kxqlperform, kxqlfreestok, kxqltabinfo and kxqlcolinfo: statements of a connection. A query is prepared
// and described and yields a statement token with the caller's row layout; any other statement is executed
// at once. The server exchanges of one connection are serialised on its lock.
#include "kxqlstmt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kxqlcon.h"
#include "kxqlglob.h"
#include "kxqlmsg.h"
#include "kxqltok.h"

namespace {

// These three compare plain ASCII values instead of calling the ctype functions, so the result
// does not depend on the locale and negative char values are no special case.
bool white(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }
bool letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// True when n bytes at p equal the lower-case word w of length n, ignoring case.
bool same(const char *p, const char *w, int32_t n) {
  for (int32_t i = 0; i < n; i++)
    if (lower(p[i]) != w[i]) return false;
  return true;
}

// Must stay in lower case: the comparison in same() lowers the statement's letters only.
constexpr char kCatalog[] =
    "select '' as qual, libname as owner, memname as tname, name, length as datatype, type || '       ', length as "
    "prec,length, length as scale, length as radix, length as nullable, tbl.label, '' as cdef, length as sqltype, "
    "'' as dt_sub, length, npos, '' as notnull, tbl.format from dictionary.column";
// The match and the copy loop in kxqlcatrewrite both run over KXQL_CATLEN bytes of this array, so
// the two lengths have to agree.
static_assert(sizeof kCatalog - 1 == KXQL_CATLEN, "catalogue query");

using pre_fn = hs_rc_t (*)(sqp_conn_t *, const char *, int32_t, hpde_sqlstmt_t **, int32_t *);
using des_fn = hs_rc_t (*)(hpde_sqlstmt_t *, hpde_sqlcol_t *);
using dst_fn = hs_rc_t (*)(hpde_sqlstmt_t *);
using exe_fn = hs_rc_t (*)(sqp_conn_t *, const char *, int32_t);

// An exchange that brings no message leaves the thread's earlier one in place.
void keepsrv(const sqp_conn_t *c) {
  if (c->srvmsglen > 0 && c->srvmsg != nullptr) kxqlstore(kxqlsrvkey(), c->srvmsg, c->srvmsglen);
}

void keeperr(const sqp_conn_t *c) {
  if (c->msglen > 0 && c->msg != nullptr) kxqlstore(kxqlerrkey(), c->msg, c->msglen);
}

// The lines of one failure report, kept together under the global lock.
void traceerr(kxqlcontok_t *t, const char *head, bool firstline) {
  kxqlglobal_t *g = t->owner;
  hslock(&g->lock);
  kxqltracef(head, kxqltid());
  if (firstline) kxqlfirsterr(t->conn.msg, t->conn.msglen);
  kxqltraceflush();
  hsunlock(&g->lock);
}

}  // namespace

// The first word alone picks the kind, with leading non-letters skipped: "(select a from b)" is a
// query. The one-word test comes before the keywords, so a bare "select" is KXQL_K_ONEWORD.
kxqlkind_t kxqlclassify(const char *stmt, int32_t n, bool odbc, bool *toodbc) {
  *toodbc = false;
  int32_t i = 0;
  while (i < n && white(stmt[i])) i++;
  // Also taken for n = 0, before stmt is read, so a null stmt is allowed with that length.
  if (i == n) return KXQL_K_BLANK;
  int32_t end = i;
  while (end < n && !white(stmt[end])) end++;
  if (end == n) return KXQL_K_ONEWORD;
  while (i < end && !letter(stmt[i])) i++;
  // A first word without letters gives length 0, matches no keyword and ends as KXQL_K_EXECUTE.
  const int32_t len = end - i;
  if (len == 6 && same(stmt + i, "select", 6)) return KXQL_K_QUERY;
  if (len == 9 && same(stmt + i, "blockload", 9)) return KXQL_K_BLOCKLOAD;
  // In "reset sqlgrammar=odbc" the scan goes from the blank to "sqlgrammar", then over "=" to
  // "odbc", and sets *toodbc. The statement is still executed like others; the caller switches the
  // mode afterwards.
  if (!odbc && len == 5 && same(stmt + i, "reset", 5)) {
    int32_t p = end;
    while (p < n && !letter(stmt[p])) p++;
    if (n - p >= 10 && same(stmt + p, "sqlgrammar", 10)) {
      p += 10;
      while (p < n && !letter(stmt[p])) p++;
      if (n - p >= 4 && same(stmt + p, "odbc", 4)) *toodbc = true;
    }
  }
  return KXQL_K_EXECUTE;
}

// Puts a backslash before each "length" of the catalogue prefix, so "name, length as datatype"
// becomes "name, \length as datatype". The caller's letter case and everything after the prefix
// are kept. A statement that is just the prefix is not rewritten, and on false *out is untouched.
bool kxqlcatrewrite(const char *stmt, int32_t n, std::string *out) {
  if (n <= KXQL_CATLEN || !same(stmt, kCatalog, KXQL_CATLEN)) return false;
  out->clear();
  // The prefix holds "length" eight times, which accounts for the eight extra bytes.
  out->reserve(static_cast<size_t>(n) + 8);
  for (int32_t i = 0; i < KXQL_CATLEN; i++) {
    if (i + 6 <= KXQL_CATLEN && std::memcmp(kCatalog + i, "length", 6) == 0) out->push_back('\\');
    out->push_back(stmt[i]);
  }
  out->append(stmt + KXQL_CATLEN, static_cast<size_t>(n - KXQL_CATLEN));
  return true;
}

// With align, a type 1 column takes 8 bytes at a multiple of 8. Columns of 3 bytes, type 1 with
// length 4, and 5 bytes get offsets 0, 8 and 16 and a row of 21, rounded to 24; without align the
// offsets are 0, 3 and 7 and the row is 12.
void kxqllayout(const hpde_sqlcol_t *d, int32_t ncols, bool align, kxqlcol_t *cols, kxqltinfo_t *tinfo) {
  int32_t rowlen = 0;
  bool numeric = false;
  for (int32_t i = 0; i < ncols; i++) {
    kxqlcol_t &c = cols[i];
    c.type = d[i].type;
    c.size = d[i].length;
    if (align && d[i].type == 1) {
      c.size = 8;
      rowlen = (rowlen + 7) & ~7;
      numeric = true;
    }
    c.offset = rowlen;
    c.namelen = d[i].namelen;
    c.name = d[i].name;
    c.labellen = d[i].labellen;
    c.label = d[i].label;
    c.format = d[i].format;
    c.formatw = d[i].formatw;
    c.formatd = d[i].formatd;
    c.informat = d[i].informat;
    c.informatw = d[i].informatw;
    c.informatd = d[i].informatd;
    rowlen += c.size;
  }
  // Padding the end keeps type 1 columns aligned when rows are stored one after another. Rows
  // without such a column are not padded.
  if (align && numeric) rowlen = (rowlen + 7) & ~7;
  tinfo->rowlen = rowlen;
  tinfo->ncols = ncols;
}

// Returns 0, or -4 for bad arguments or a refused statement, -2 for no memory, -5, -6 and -7 for a
// failed execute, prepare or describe. Only a query yields a token, with *actions_p set to 3; an
// executed statement leaves both outputs cleared.
extern "C" int32_t kxqlperform(kxqlcontok_t *contok_p, const char *stmt, int32_t stmtlen, int32_t *actions_p,
                               kxqlstmttok_t **stmttok_pp) {
  // Cleared before the argument check, so an error return never leaves an old token in the
  // caller's variable.
  if (actions_p != nullptr) *actions_p = 0;
  if (stmttok_pp != nullptr) *stmttok_pp = nullptr;
  if (contok_p == nullptr || actions_p == nullptr || stmttok_pp == nullptr || (stmt == nullptr && stmtlen != 0))
    return -4;
  kxqlcontok_t *t = contok_p;
  sqp_conn_t *c = &t->conn;
  kxqlglobal_t *g = t->owner;
  const int32_t n = stmt == nullptr ? 0 : stmtlen < 0 ? static_cast<int32_t>(std::strlen(stmt)) : stmtlen;
  if (c->flags & KXQL_TRACE) {
    kxqltraceperform(t, stmt, n);
    kxqltraceflush();
  }
  bool toodbc = false;
  const kxqlkind_t kind = kxqlclassify(stmt, n, (c->flags & KXQL_ODBC) != 0, &toodbc);
  // These kinds are refused without taking the lock or calling the engine.
  if (kind == KXQL_K_BLANK || kind == KXQL_K_ONEWORD || kind == KXQL_K_BLOCKLOAD) {
    if (kind == KXQL_K_ONEWORD && (c->flags & KXQL_ODBC)) {
      std::string text = "VORN ERROR: Statement '";
      text.append(stmt, static_cast<size_t>(n));
      text += "' is not valid or is used out of proper order";
      kxqlstore(kxqlerrkey(), text.data(), static_cast<int32_t>(text.size()));
    }
    // Comes after the ODBC text and replaces it when both flags are set. This text carries the
    // "VORN_ERROR:" marker that kxqlgmsg looks for in capture mode.
    if ((c->flags & KXQL_CAPTURE) && n != 0) {
      // The first call only measures: %.*s stops at a NUL inside the statement, so the result can
      // be shorter than n suggests.
      const int need = std::snprintf(nullptr, 0, "VORN_ERROR: Bad Statement %.*s", static_cast<int>(n), stmt);
      std::string text(static_cast<size_t>(need) + 1, '\0');
      std::snprintf(text.data(), text.size(), "VORN_ERROR: Bad Statement %.*s", static_cast<int>(n), stmt);
      kxqlstore(kxqlerrkey(), text.data(), need);
    }
    if (c->flags & KXQL_TRACE) {
      kxqltracef("(tid %4d) kxqlperform error return: rc=%d\n", kxqltid(), -4);
      kxqltraceflush();
    }
    return -4;
  }

  int32_t rc = 0;
  kxqlstmttok_t *s = nullptr;
  // Held until the messages are copied, since the connection has one set of message fields that
  // another thread's exchange could overwrite.
  hslock(&t->lock);
  if (kind == KXQL_K_EXECUTE) {
    hs_rc_t st = reinterpret_cast<exe_fn>(g->module.ops.execute)(c, stmt, n);
    // The mode changes only after the engine has accepted the statement.
    if (st == 0 && toodbc) kxqlodbcon(t);
    keepsrv(c);
    if (st != 0) {
      keeperr(c);
      if (c->flags & KXQL_TRACE) traceerr(t, "(tid %4d) kxqlperform: EXECUTE Error\n", true);
      rc = -5;
    }
  } else {
    s = static_cast<kxqlstmttok_t *>(std::calloc(1, sizeof(kxqlstmttok_t)));
    if (s == nullptr) {
      hsunlock(&t->lock);
      return -2;
    }
    std::memcpy(s->tag, "_STM", 4);
    s->con = t;
    // Linked before the prepare, so that each later failure can be undone by kxqlfreestok, which
    // unlinks the token.
    s->prev = t->stail;
    if (t->stail != nullptr) t->stail->next = s; else t->shead = s;
    t->stail = s;
    std::string sent;
    const char *text = stmt;
    int32_t len = n;
    if ((c->flags & KXQL_ODBC) && kxqlcatrewrite(stmt, n, &sent)) {
      text = sent.data();
      len = static_cast<int32_t>(sent.size());
    }
    int32_t ncols = 0;
    hs_rc_t st = reinterpret_cast<pre_fn>(g->module.ops.prepare)(c, text, len, &s->stmt, &ncols);
    keepsrv(c);
    if (st != 0) {
      keeperr(c);
      if (c->flags & KXQL_TRACE) traceerr(t, "(tid %4d) kxqlperform: PREPARE Error\n", true);
      rc = -6;
    } else if (ncols < 0 ||
               (s->desc = static_cast<char *>(std::calloc(
                    1, static_cast<size_t>(ncols) * (sizeof(hpde_sqlcol_t) + sizeof(kxqlcol_t)) + 1))) == nullptr) {
      rc = -2;
    } else {
      hpde_sqlcol_t *d = kxqldescs(s);
      // One block holds ncols engine descriptions followed by ncols layout columns, so freeing
      // desc releases both. The extra byte in its size keeps the request above zero for a
      // statement with no columns.
      s->cols = reinterpret_cast<kxqlcol_t *>(s->desc + static_cast<size_t>(ncols) * sizeof(hpde_sqlcol_t));
      st = reinterpret_cast<des_fn>(g->module.ops.describe)(s->stmt, d);
      if (st != 0) {
        keeperr(c);
        if (c->flags & KXQL_TRACE) traceerr(t, "(tid=%d) kxqlperform: DESCRIBE Error\n", false);
        rc = -7;
      } else {
        // Alignment is read from the global flags, so a kxqlconf call affects queries performed
        // after it, while existing tokens keep their layout.
        kxqllayout(d, ncols, (g->flags & KXQL_ALIGN) != 0, s->cols, &s->tinfo);
      }
    }
  }
  // Has to be released before the cleanup below, because kxqlfreestok takes the same lock.
  hsunlock(&t->lock);
  if (rc != 0) {
    if (s != nullptr) {
      // Tracing is switched off around the cleanup so that the log shows no kxqlfreestok call the
      // caller did not make.
      const uint32_t trace = c->flags & KXQL_TRACE;
      c->flags &= ~KXQL_TRACE;
      kxqlfreestok(s);
      c->flags |= trace;
    }
    if (c->flags & KXQL_TRACE) {
      kxqltracef("(tid %4d) kxqlperform error return: rc=%d\n", kxqltid(), static_cast<int>(rc));
      kxqltraceflush();
    }
    return rc;
  }
  if (s != nullptr) {
    *actions_p = 0x3;
    *stmttok_pp = s;
  }
  if (c->flags & KXQL_TRACE) {
    kxqltracef("(tid %4d) kxqlperform return: *stmttok_pp=%p *actions_p=%d rc=%d\n", kxqltid(),
               static_cast<void *>(s), static_cast<int>(*actions_p), 0);
    kxqltraceflush();
  }
  return 0;
}

// The token is gone even when -9 reports that the engine failed to free its statement, so the
// caller must not pass it again.
extern "C" int32_t kxqlfreestok(kxqlstmttok_t *stmttok_p) {
  if (stmttok_p == nullptr) return -9;
  kxqlstmttok_t *s = stmttok_p;
  kxqlcontok_t *t = s->con;
  sqp_conn_t *c = &t->conn;
  if (c->flags & KXQL_TRACE) {
    kxqltracef("(tid %4d) kxqlfreestok: stmttok_p=%p\n", kxqltid(), static_cast<void *>(s));
    kxqltraceflush();
  }
  int32_t rc = 0;
  if (s->stmt != nullptr) {
    hslock(&t->lock);
    hs_rc_t st = reinterpret_cast<dst_fn>(t->owner->module.ops.freestmt)(s->stmt);
    s->stmt = nullptr;
    keepsrv(c);
    if (st != 0) {
      keeperr(c);
      rc = -9;
    }
    hsunlock(&t->lock);
  }
  // This is the library's own row buffer, or null if the caller supplied one. Row, column and
  // table pointers handed out for this token end with these frees.
  std::free(s->rowbuf);
  std::free(s->desc);
  // Neighbours may be added or removed by other threads, so the links change under the lock. A
  // missing neighbour means the token was first or last, and the connection's own pointer moves
  // instead.
  hslock(&t->lock);
  if (s->prev != nullptr) s->prev->next = s->next; else t->shead = s->next;
  if (s->next != nullptr) s->next->prev = s->prev; else t->stail = s->prev;
  hsunlock(&t->lock);
  std::free(s);
  // The flags belong to the connection, which outlives the token freed above.
  if (c->flags & KXQL_TRACE) {
    kxqltracef("(tid %4d) kxqlfreestok return: rc=%d\n", kxqltid(), static_cast<int>(rc));
    kxqltraceflush();
  }
  return rc;
}

// The result points into the token and is valid until kxqlfreestok.
extern "C" int32_t kxqltabinfo(kxqlstmttok_t *stmttok_p, kxqltinfo_t **tinfo_pp) {
  if (stmttok_p == nullptr || tinfo_pp == nullptr) return -1;
  const bool trace = (stmttok_p->con->conn.flags & KXQL_TRACE) != 0;
  if (trace) kxqltracef("(tid %4d) kxqltablinfo: stmttok_p=%p\n", kxqltid(), static_cast<void *>(stmttok_p));
  *tinfo_pp = &stmttok_p->tinfo;
  if (trace) {
    kxqltracef("(tid %4d) kxqltablinfo return: tinfo->ncols=%d, tinfo->rowlen=%d, rc=0\n", kxqltid(),
               static_cast<int>(stmttok_p->tinfo.ncols), static_cast<int>(stmttok_p->tinfo.rowlen));
    kxqltraceflush();
  }
  return 0;
}

// Hands out the token's own array of *ncols entries, not a copy; it lives as long as the token.
extern "C" int32_t kxqlcolinfo(kxqlstmttok_t *stmttok_p, int32_t *ncols, kxqlcol_t **cols_pp) {
  if (stmttok_p == nullptr || ncols == nullptr || cols_pp == nullptr) return -1;
  kxqlcontok_t *t = stmttok_p->con;
  const bool trace = (t->conn.flags & KXQL_TRACE) != 0;
  if (trace) {
    kxqltracef("(tid %4d) kxqlcolinfo: stmttok_p=%p\n", kxqltid(), static_cast<void *>(stmttok_p));
    kxqltraceflush();
  }
  *ncols = stmttok_p->tinfo.ncols;
  *cols_pp = stmttok_p->cols;
  if (trace) {
    // Fetched before locking, because drawing a new thread number takes the global lock itself.
    const int32_t tid = kxqltid();
    // Keeps the column lines of one call together in the trace.
    hslock(&t->owner->lock);
    kxqltracef("(tid %4d) kxqlcolinfo return: *ncols=%d, *cols_pp=%p, rc=0\n", tid, static_cast<int>(*ncols),
               static_cast<void *>(*cols_pp));
    for (int32_t i = 0; i < *ncols; i++) {
      const kxqlcol_t &col = stmttok_p->cols[i];
      kxqltracef("        +++column %.*s:  col->type=%d col->size=%d col->offset=%d\n", static_cast<int>(col.namelen),
                 col.name, static_cast<int>(col.type), static_cast<int>(col.size), static_cast<int>(col.offset));
    }
    kxqltraceflush();
    hsunlock(&t->owner->lock);
  }
  return 0;
}
