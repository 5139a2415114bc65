// kxqlconnect, kxqldisconnect, kxqlgetdbq and kxqlgetsvals: connection tokens in the global ring, made and
// ended through the engine's SQL operations of the module record, and the alignment request a new
// connection sends when the program asked for aligned rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dapub.h"
#include "kxqlcon.h"
#include "kxqlglob.h"
#include "kxqlmsg.h"
#include "xpprint.h"

namespace {

using con_fn = hs_rc_t (*)(sqp_conn_t *);

// Connections in ODBC mode: the process's data-access layer ends with the last of them, never under
// another connection that still uses it. Counted under the global lock.
int32_t g_odbcconns = 0;

void keepsrv(const sqp_conn_t *c) {
  if (c->srvmsglen > 0 && c->srvmsg != nullptr) kxqlstore(kxqlsrvkey(), c->srvmsg, c->srvmsglen);
}

void keeperr(const sqp_conn_t *c) {
  if (c->msglen > 0 && c->msg != nullptr) kxqlstore(kxqlerrkey(), c->msg, c->msglen);
}

// Out of the global ring (global lock held).
void unlink(kxqlglobal_t *g, kxqlcontok_t *t) {
  if (t->prev != nullptr) t->prev->next = t->next; else g->head = t->next;
  if (t->next != nullptr) t->next->prev = t->prev; else g->tail = t->prev;
  t->next = t->prev = nullptr;
}

// The engine's disconnect of a connected token, its texts kept (global lock held); an ODBC-mode
// connection that goes ends the data-access layer when it was the last one.
hs_rc_t enddisconnect(kxqlglobal_t *g, kxqlcontok_t *t) {
  sqp_conn_t *c = &t->conn;
  hs_rc_t rc = 0;
  if (c->state != nullptr) {
    rc = reinterpret_cast<con_fn>(g->module.ops.disconnect)(c);
    keepsrv(c);
    if (rc != 0) keeperr(c);
  }
  if (c->flags & KXQL_ODBC) {
    if (g_odbcconns > 0 && --g_odbcconns == 0) daterm();
  }
  return rc;
}

void freetoken(kxqlglobal_t *g, kxqlcontok_t *t) {
  hslockdel(&t->lock);
  unlink(g, t);
  hpdesqlfree(&t->conn);
  std::free(t);
}

}  // namespace

void kxqlodbcon(kxqlcontok_t *t) {
  kxqlglobal_t *g = t->owner;
  hslock(&g->lock);
  if ((t->conn.flags & KXQL_ODBC) == 0) {
    t->conn.flags |= KXQL_ODBC;
    g_odbcconns++;
  }
  hsunlock(&g->lock);
}

int32_t kxqldropcon(kxqlcontok_t *t) {
  const uint32_t flags = t->conn.flags;
  if (flags & KXQL_TRACE) {
    kxqltracef("(tid %4d) kxqldisconnect: contok_p=%p\n", kxqltid(), static_cast<void *>(t));
    kxqltraceflush();
  }
  while (t->shead != nullptr) kxqlfreestok(t->shead);
  kxqlglobal_t *g = t->owner;
  hslock(&g->lock);
  const hs_rc_t rc = enddisconnect(g, t);
  freetoken(g, t);
  hsunlock(&g->lock);
  if (flags & KXQL_TRACE) {
    kxqltracef("(tid %4d) kxqldisconnect return: rc=%d\n", kxqltid(), static_cast<int>(rc));
    kxqltraceflush();
  }
  return static_cast<int32_t>(rc);
}

extern "C" int32_t kxqlconnect(const char *constr, kxqlcontok_t **contok_pp) {
  kxqlglobal_t *g = kxqlstate();
  if (contok_pp == nullptr) return -3;
  *contok_pp = nullptr;
  if (g == nullptr || constr == nullptr) return -3;
  const bool trace = (g->flags & KXQL_TRACE) != 0;
  if (trace) {
    kxqltraceconnect(constr);
    kxqltraceflush();
  }
  int32_t result = 0;
  hslock(&g->lock);
  auto *t = static_cast<kxqlcontok_t *>(std::calloc(1, sizeof(kxqlcontok_t)));
  if (t == nullptr) {
    hsunlock(&g->lock);
    result = -2;
  } else {
    std::memcpy(t->tag, "_CON", 4);
    sqp_conn_t *c = &t->conn;
    std::memcpy(c->tag, "SQPCONN!", 8);
    c->module = &g->module;
    t->owner = g;
    t->prev = g->tail;
    if (g->tail != nullptr) g->tail->next = t; else g->head = t;
    g->tail = t;
    hsmutexinit(&t->lock, nullptr, "kxql connection");
    c->flags = g->flags;
    if (c->flags & KXQL_ODBC) g_odbcconns++;
    c->conntext = constr;
    c->connlen = static_cast<int32_t>(std::strlen(constr));
    hs_rc_t rc = reinterpret_cast<con_fn>(g->module.ops.connect)(c);
    keepsrv(c);
    if (rc != 0) {
      const char *line = nullptr;
      int32_t linelen = 0;
      if ((c->flags & KXQL_CAPTURE) && xpargnext(&line, &linelen) == 0 && linelen > 0) {
        kxqlstore(kxqlerrkey(), line, linelen);
      } else {
        line = nullptr;
      }
      if (trace) {
        kxqltracef("(tid %4d) kxqlconnect: CONNECT Error\n", kxqltid());
        if (line != nullptr) kxqltracef("        %.*s\n", static_cast<int>(linelen), line);
        kxqlfirsterr(c->msg, c->msglen);
        kxqltraceflush();
      }
      keeperr(c);
      // What the failed connect left (its state, a library still assigned) is disconnected and released.
      enddisconnect(g, t);
      freetoken(g, t);
      t = nullptr;
      result = -3;
    }
    hsunlock(&g->lock);
    *contok_pp = t;
  }
  if (t != nullptr && (g->flags & KXQL_ALIGN)) {
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    if (kxqlperform(t, "reset align", 11, &actions, &s) != 0)
      std::fputs("WARNING: Server does NOT support KXQL_ALIGN option\n", stderr);
    if (s != nullptr) kxqlfreestok(s);
  }
  if (trace) {
    kxqltracef("(tid %4d) kxqlconnect return: *contok_pp=%p, rc=%d\n", kxqltid(), static_cast<void *>(t),
               static_cast<int>(result));
    kxqltraceflush();
  }
  return result;
}

extern "C" int32_t kxqldisconnect(kxqlcontok_t *contok_p) {
  if (contok_p == nullptr) return -1;
  return kxqldropcon(contok_p);
}

extern "C" int32_t kxqlgetdbq(kxqlcontok_t *contok_p, const char **dbq_pp) {
  if (contok_p == nullptr || dbq_pp == nullptr) return -1;
  *dbq_pp = contok_p->conn.dbq;
  return contok_p->conn.dbqlen;
}

extern "C" int32_t kxqlgetsvals(kxqlcontok_t *contok_p, int64_t vals[2]) {
  if (contok_p == nullptr || vals == nullptr) return -1;
  vals[0] = contok_p->conn.value1;
  vals[1] = contok_p->conn.value2;
  return 2;
}
