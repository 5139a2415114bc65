// Pass-through connections: engine modules loaded by DBMS name, one record a connection alias, the
// CONNECT, EXECUTE and DISCONNECT statements over them, and their end with the SQL session.
#include "sqpconn.h"

#include <cctype>
#include <cstring>

#include "sqlctx.h"
#include "sqppass.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xhlsess.h"
#include "xmkpool.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgLoad = 624;     // the engine module of the DBMS could not be loaded or set up
constexpr int32_t kMsgAlias = 625;    // the alias is connected already
constexpr int32_t kMsgNoConn = 634;   // no connection has the alias
constexpr int32_t kMsgQuery = 669;    // EXECUTE was given a query
constexpr int32_t kSlotFill = 109;    // the engine's pass-through fill
constexpr hs_rc_t kReported = hs_rc(0x8001000F);

using connect_fn = hs_rc_t (*)(sqp_conn_t *);
using term_fn = hs_rc_t (*)(sqp_module_t *);
using exec_fn = hs_rc_t (*)(sqp_conn_t *, const char *, int32_t);
using test_fn = int32_t (*)(const char *, int32_t);
using fill_fn = hs_rc_t (*)(sqp_module_t *, void *);

template <class F>
F op(hpde_fn_t f) {
  return reinterpret_cast<F>(f);
}

// A status is printed unless it was reported already; a negative one is an error.
void report(hs_rc_t rc, int32_t quiet = 0) {
  if (rc != 0 && quiet == 0 && (static_cast<uint32_t>(rc) & 0xFFFFFFu) != 0x1000Fu) xprcmsg(rc);
}
void mark(sql_stmtctx_t *ctx, hs_rc_t rc) {
  if (rc > 0) ctx->status |= SQL_ST_WARN;
  if (rc < 0) ctx->status |= SQL_ST_ERROR;
}

// The message goes to the log, and its text into the state's buffer for the caller to read back.
template <class... A>
void fail(sql_stmtctx_t *ctx, sqp_state_t *st, int32_t number, const A &...args) {
  ctx->status |= SQL_ST_ERROR;
  xpmsg(SQL_MSGGROUP, number, args...);
  const int32_t n = xpgmsg(st->msg, static_cast<int32_t>(sizeof st->msg - 1), SQL_MSGGROUP, number, args...);
  st->msg[n > 0 ? n : 0] = '\0';
  sqpsetrc(st, "-1", st->msg);
  st->msglen = n > 0 ? n : 0;
}

bool sameci(const char *a, int32_t alen, const char *b, int32_t blen) {
  if (alen != blen) return false;
  for (int32_t i = 0; i < alen; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A name leaf's text and length (the leaf is blank padded).
int32_t leafname(const sql_node_t *n, const char **text) {
  if (n == nullptr || n->code != SQL_NAME) {
    *text = "";
    return 0;
  }
  *text = n->name.name;
  return n->name.namelen;
}

// The DBMS name as the module key: at most 8 characters, blank padded.
void key8(char out[8], const char *name, int32_t len) {
  std::memset(out, ' ', 8);
  std::memcpy(out, name, static_cast<size_t>(len < 8 ? (len < 0 ? 0 : len) : 8));
}

void freemodule(sqp_module_t *m) {
  std::memset(static_cast<void *>(m), 0, sizeof *m);
  xmkfree(XMK_POOL_SUPV, m, sizeof *m);
}

void freeconn(sqp_conn_t *c) {
  if (c->conntext != nullptr) xmkfree(XMK_POOL_SUPV, const_cast<char *>(c->conntext), c->connlen + 1);
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  xmkfree(XMK_POOL_SUPV, c, sizeof *c);
}

// Finds the module of the DBMS name or loads it: the module, or null after message 624 (*rc the status).
sqp_module_t *module(sql_stmtctx_t *ctx, sqp_state_t *st, const char *dbms, int32_t dbmslen, hs_rc_t *rc) {
  *rc = 0;
  char key[8];
  key8(key, dbms, dbmslen);
  for (sqp_module_t *m = st->modules; m != nullptr; m = m->next)
    if (std::memcmp(m->name, key, 8) == 0) return m;
  auto *m = static_cast<sqp_module_t *>(sqpalloc(st, sizeof(sqp_module_t)));
  std::memcpy(m->tag, "SQPMODUL", 8);
  std::memcpy(m->name, key, 8);
  // The name chooses a shared library: only a plain name of letters, digits and '_' goes to the loader,
  // whose own list of allowed engines decides the rest; a name with a path or anything else is refused.
  bool plain = dbmslen > 0 && dbmslen <= 8;
  for (int32_t i = 0; plain && i < dbmslen; ++i)
    plain = std::isalnum(static_cast<unsigned char>(dbms[i])) != 0 || dbms[i] == '_';
  xh_engent_t *ent = nullptr, *handle = nullptr;
  hs_rc_t s = plain ? xhlengine(key, &ent, &handle) : hs_rc(0x80010005);
  bool ok = s >= 0 && ent != nullptr && handle != nullptr && ent->vector != nullptr &&
            ent->vector->slot[kSlotFill] != nullptr;
  if (ok) {
    m->handle = handle;
    m->entry = ent;
    m->ops.isquery = reinterpret_cast<hpde_fn_t>(sqpisqry);
    m->ops.notquery = reinterpret_cast<hpde_fn_t>(sqpnoqry);
    s = op<fill_fn>(ent->vector->slot[kSlotFill])(m, ent);
    ok = s >= 0 && m->ops.connect != nullptr;
  }
  if (ok) {
    m->next = st->modules;
    if (st->modules != nullptr) st->modules->prev = m;
    st->modules = m;
    return m;
  }
  report(s);
  if (handle != nullptr) (void)xhlengfree(handle);
  freemodule(m);
  fail(ctx, st, kMsgLoad, dbmslen, dbms);
  *rc = kReported;
  return nullptr;
}

// A new connection of the module, linked at the head of its list: the record, or null (status bit 2 set)
// when the engine's connect failed.
sqp_conn_t *newconn(sql_stmtctx_t *ctx, sqp_state_t *st, sqp_module_t *m, const char *dbms, int32_t dbmslen,
                    const char *alias, int32_t aliaslen, const char *options, int32_t optlen) {
  auto *c = static_cast<sqp_conn_t *>(sqpalloc(st, sizeof(sqp_conn_t)));
  std::memcpy(c->tag, "SQPCONN!", 8);
  c->module = m;
  c->dbmslen = static_cast<int16_t>(dbmslen < 32 ? dbmslen : 32);
  std::memcpy(c->dbms, dbms, static_cast<size_t>(c->dbmslen));
  c->aliaslen = static_cast<int16_t>(aliaslen < 32 ? aliaslen : 32);
  std::memcpy(c->alias, alias, static_cast<size_t>(c->aliaslen));
  if (optlen > 0 && options != nullptr) {
    auto *t = static_cast<char *>(sqpalloc(st, static_cast<size_t>(optlen) + 1));
    std::memcpy(t, options, static_cast<size_t>(optlen));
    t[optlen] = '\0';
    c->conntext = t;
    c->connlen = optlen;
  }
  c->codelen = c->msglen = 0;
  const hs_rc_t rc = op<connect_fn>(m->ops.connect)(c);
  report(rc);
  mark(ctx, rc);
  if (rc < 0) {
    freeconn(c);
    return nullptr;
  }
  c->next = m->conns;
  if (m->conns != nullptr) m->conns->prev = c;
  m->conns = c;
  return c;
}

void unlinkconn(sqp_conn_t *c) {
  sqp_module_t *m = c->module;
  if (c->prev != nullptr) c->prev->next = c->next;
  else if (m != nullptr && m->conns == c) m->conns = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  c->next = c->prev = nullptr;
}

// Terminates, unlinks and unloads a module that has no connection left.
void endmodule(sql_stmtctx_t *ctx, sqp_state_t *st, sqp_module_t *m, int32_t quiet) {
  if (m->ops.terminate != nullptr) {
    const hs_rc_t rc = op<term_fn>(m->ops.terminate)(m);
    report(rc, quiet);
    if (ctx != nullptr) mark(ctx, rc);
  }
  if (m->prev != nullptr) m->prev->next = m->next;
  else if (st->modules == m) st->modules = m->next;
  if (m->next != nullptr) m->next->prev = m->prev;
  (void)xhlengfree(static_cast<xh_engent_t *>(m->handle));
  freemodule(m);
}

void trace(sql_stmtctx_t *ctx, const char *what) {
  if ((ctx->opts.optflags & 0x2000) == 0 && sqltrace(ctx, "sqp$") == 0) return;
  xpprintf("NOTE: %s this one.", what);
  // The tree print masks the password values of the connect options.
  (void)sqltprint(ctx, ctx->stmt);
}

}  // namespace

sqp_conn_t *sqpcfind(sqp_state_t *st, const char *alias, int32_t aliaslen) {
  if (st == nullptr) return nullptr;
  for (sqp_module_t *m = st->modules; m != nullptr; m = m->next)
    for (sqp_conn_t *c = m->conns; c != nullptr; c = c->next)
      if (sameci(c->alias, c->aliaslen, alias, aliaslen)) return c;
  return nullptr;
}

int32_t sqpisqry(const char *text, int32_t length) {
  int32_t i = 0;
  while (i < length && std::isalpha(static_cast<unsigned char>(text[i])) == 0) ++i;
  char w[7];
  for (int32_t k = 0; k < 7; ++k) w[k] = i + k < length ? text[i + k] : ' ';
  for (int32_t k = 0; k < 6; ++k) w[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[k])));
  return std::memcmp(w, "SELECT", 6) == 0 && std::isalpha(static_cast<unsigned char>(w[6])) == 0 ? 1 : 0;
}

int32_t sqpnoqry(const char *text, int32_t length) { return sqpisqry(text, length) != 0 ? 0 : 1; }

hs_rc_t sqpconn(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  trace(ctx, "CONNECT");
  sqp_state_t *st = sqppsinit(ctx);
  const sql_node_t *root = ctx->stmt;
  const char *dbms = nullptr, *alias = nullptr;
  const int32_t dbmslen = leafname(sqtchild(root, 0), &dbms);
  int32_t aliaslen = leafname(sqtchild(root, 1), &alias);
  if (aliaslen == 0) {
    alias = dbms;
    aliaslen = dbmslen;
  }
  const sql_node_t *o = sqtchild(root, 2);
  const char *options = o != nullptr && o->code == SQL_EXTQ ? o->extq.text : nullptr;
  const int32_t optlen = options != nullptr ? o->extq.length : 0;
  if (sqpcfind(st, alias, aliaslen) != nullptr) {
    fail(ctx, st, kMsgAlias, dbmslen, dbms, aliaslen, alias);
    return 0;
  }
  hs_rc_t rc = 0;
  sqp_module_t *m = module(ctx, st, dbms, dbmslen, &rc);
  if (m == nullptr) return 0;
  (void)newconn(ctx, st, m, dbms, dbmslen, alias, aliaslen, options, optlen);
  return 0;
}

int32_t sqpcget(sql_stmtctx_t *ctx, const char *dbms, int32_t dbmslen, const char *alias, int32_t aliaslen,
                const char *options, int32_t optionslen, sqp_conn_t **out) {
  *out = nullptr;
  sqp_state_t *st = sqppsinit(ctx);
  if (dbms == nullptr || dbmslen <= 0 || (dbmslen == 1 && (dbms[0] == ' ' || dbms[0] == '\0'))) {
    dbms = alias;
    dbmslen = aliaslen;
  }
  hs_rc_t rc = 0;
  sqp_module_t *m = module(ctx, st, dbms, dbmslen, &rc);
  if (m == nullptr) return 0;
  if ((m->flags & SQP_MOD_NOSHARE) == 0) {
    for (sqp_conn_t *c = m->conns; c != nullptr; c = c->next) {
      if (c->connlen != optionslen) continue;
      if (optionslen == 0 || std::memcmp(c->conntext, options, static_cast<size_t>(optionslen)) == 0) {
        *out = c;
        return 1;
      }
    }
  }
  sqp_conn_t *c = newconn(ctx, st, m, dbms, dbmslen, alias, aliaslen, options, optionslen);
  if (c == nullptr) return 0;
  *out = c;
  return 1;
}

hs_rc_t sqpexec(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  trace(ctx, "EXECUTE");
  sqp_state_t *st = sqppsinit(ctx);
  const sql_node_t *root = ctx->stmt;
  const sql_node_t *t = sqtchild(root, 0);
  const char *text = t != nullptr && t->code == SQL_EXTQ ? t->extq.text : "";
  const int32_t textlen = t != nullptr && t->code == SQL_EXTQ && t->extq.text != nullptr ? t->extq.length : 0;
  const char *alias = nullptr;
  const int32_t aliaslen = leafname(sqtchild(root, 1), &alias);
  sqp_conn_t *c = sqpcfind(st, alias, aliaslen);
  if (c == nullptr && sqpcget(ctx, alias, aliaslen, alias, aliaslen, nullptr, 0, &c) == 0) return 0;
  c->codelen = c->msglen = 0;
  c->lastval = 0;
  sqp_module_t *m = c->module;
  if (m->ops.isquery != nullptr && op<test_fn>(m->ops.isquery)(text, textlen) != 0) {
    fail(ctx, st, kMsgQuery);
    return 0;
  }
  if (m->ops.execute == nullptr) {
    fail(ctx, st, kMsgLoad, static_cast<int32_t>(c->dbmslen), c->dbms);
    return 0;
  }
  const hs_rc_t rc = op<exec_fn>(m->ops.execute)(c, text, textlen);
  report(rc);
  mark(ctx, rc);
  return 0;
}

hs_rc_t sqpdisc(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  trace(ctx, "DISCONNECT");
  sqp_state_t *st = sqppsinit(ctx);
  const char *alias = nullptr;
  const int32_t aliaslen = leafname(sqtchild(ctx->stmt, 0), &alias);
  sqp_conn_t *c = sqpcfind(st, alias, aliaslen);
  if (c == nullptr) {
    fail(ctx, st, kMsgNoConn, aliaslen, alias);
    return 0;
  }
  sqp_module_t *m = c->module;
  if (m->ops.disconnect != nullptr) {
    const hs_rc_t rc = op<connect_fn>(m->ops.disconnect)(c);
    report(rc);
    mark(ctx, rc);
  }
  unlinkconn(c);
  freeconn(c);
  if (m->conns == nullptr) endmodule(ctx, st, m, 0);
  return 0;
}

hs_rc_t sqpcfree(sqp_state_t *st, sqp_module_t *m, sqp_conn_t *c, int32_t quiet) {
  if (st == nullptr || m == nullptr) return 0;
  if (c != nullptr) {
    if (m->ops.disconnect != nullptr) report(op<connect_fn>(m->ops.disconnect)(c), quiet);
    unlinkconn(c);
    freeconn(c);
  }
  if (m->conns == nullptr) endmodule(nullptr, st, m, quiet);
  return 0;
}

void sqpcfreeall(sql_stmtctx_t *ctx) {
  auto *st = static_cast<sqp_state_t *>(ctx->ppstate);
  if (st == nullptr) return;
  while (st->modules != nullptr) (void)sqpcfree(st, st->modules, st->modules->conns, 1);
}
