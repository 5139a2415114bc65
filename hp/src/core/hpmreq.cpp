// Request bodies and replies of the request methods (see hpmreq.h).
#include "hpmreq.h"

#include <cstdio>

#include "hpbufget.h"
#include "hphdl.h"
#include "hpsock.h"
#include "hpsql.h"
#include "hserrtxt.h"
#include "hsidt.h"
#include "hslog.h"

int32_t hp_body_t::i32() {
  const char *b = bytes(4);
  return b != nullptr ? static_cast<int32_t>(hpget32(b)) : 0;
}

int64_t hp_body_t::i64() {
  const char *b = bytes(8);
  if (b == nullptr) return 0;
  return static_cast<int64_t>((uint64_t{hpget32(b)} << 32) | hpget32(b + 4));
}

const char *hp_body_t::text(int32_t *n) {
  int32_t k = i32();
  if (bad || k <= 0) {
    *n = 0;
    return nullptr;
  }
  const char *b = bytes(k);
  if (bad) {
    *n = 0;
    return nullptr;
  }
  *n = k;
  return b;
}

hs_rc_t hpgetbody(hp_methcall_t *call, int64_t min, hp_body_t *body) {
  HPDGCB *gcb = call->gcb;
  const int64_t n = static_cast<int64_t>(call->hdr->length) - 12;
  if (n < 1) return HP_RC_NOBODY;
  if (n > gcb->rcvsize) return HP_RC_NOBODY;  // the reader sizes the buffer for every body it accepts
  if (hpsnrecv(gcb, gcb->rcvbuf, n) != n) return HP_RC_SOCKET;
  *body = hp_body_t(gcb->rcvbuf, n);
  if (n < min) return HP_RC_NOBODY;
  return 0;
}

hs_rc_t hpsndneed(HPDGCB *gcb, int32_t n) {
  if (gcb->sndbuf != nullptr && gcb->sndsize >= n) return 0;
  return hpbufget(n, &gcb->sndbuf, &gcb->sndsize);
}

void hprplyhdr(char *buf, int32_t kind, int32_t length, hs_rc_t status) {
  hp_rplyhdr_t h;
  h.kind = kind;
  h.length = length;
  std::memcpy(h.tag, "RPLY", 4);
  h.status = hpwirestat(status);
  h.severity = hpseverity(status);
  std::memcpy(buf, &h, sizeof h);
}

hs_rc_t hprplymsg(HPDGCB *gcb, int32_t kind, hs_rc_t status, bool withmsg, const void *extra, int32_t extralen) {
  const char *msg = withmsg ? hserrtxt(status) : nullptr;
  const int32_t m = msg != nullptr ? static_cast<int32_t>(std::strlen(msg)) + 1 : 0;
  const int32_t total = 24 + m + extralen;
  if (hs_rc_t rc = hpsndneed(gcb, total); rc != 0) return rc;
  char *b = gcb->sndbuf;
  hprplyhdr(b, kind, total, status);
  hpput32(b + 20, static_cast<uint32_t>(m));
  if (m > 0) std::memcpy(b + 24, msg, static_cast<size_t>(m));
  if (extralen > 0) std::memcpy(b + 24 + m, extra, static_cast<size_t>(extralen));
  hpsnsend(gcb, b, total);
  return 0;
}

hs_rc_t hprplybare(HPDGCB *gcb, int32_t kind, hs_rc_t status) {
  if (hs_rc_t rc = hpsndneed(gcb, 20); rc != 0) return rc;
  hprplyhdr(gcb->sndbuf, kind, 20, status);
  hpsnsend(gcb, gcb->sndbuf, 20);
  return 0;
}

void *hpidget(HPDGCB *gcb, int32_t id, uint32_t tag, const char *file, int line) {
  void *h = id > 0 && gcb->ids != nullptr ? hsidtget(gcb->ids, id) : nullptr;
  uint32_t have = 0;
  if (h != nullptr) {
    switch (tag) {
      case HP_TAG_YHE: have = static_cast<hp_yhehdl_t *>(h)->tag; break;
      case HP_TAG_YCE: have = static_cast<hp_ycehdl_t *>(h)->tag; break;
      case HP_TAG_YDE: have = static_cast<hp_ydehdl_t *>(h)->tag; break;
      case HP_TAG_SQC:
      case HP_TAG_SQS:
        // SQL records are known by their place on the block's lists, so that no other handle is read as
        // one; only the client thread changes those lists.
        for (auto *e = static_cast<hp_sqlenv_t *>(gcb->sqlconns); e != nullptr && have == 0; e = e->next)
          for (hp_sqlconn_t *c = e->conns; c != nullptr && have == 0; c = c->next) {
            if (tag == HP_TAG_SQC && c == h) have = c->tag;
            for (hp_sqlstmt_t *st = c->stmts; tag == HP_TAG_SQS && st != nullptr && have == 0; st = st->next)
              if (st == h) have = st->tag;
          }
        break;
      case HP_TAG_YOE:
        // An open table is known by its place on a domain's list, so that the ID of a smaller handle is
        // never read as a table.
        if (gcb->libmutex != nullptr) hslock(&gcb->libmutex);
        for (hp_yhehdl_t *l = gcb->libs; l != nullptr && have == 0; l = l->next) {
          if (l->tablock != nullptr) hslock(&l->tablock);
          for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next)
            if (t == h) have = t->tag;
          if (l->tablock != nullptr) hsunlock(&l->tablock);
        }
        if (gcb->libmutex != nullptr) hsunlock(&gcb->libmutex);
        break;
      default: break;
    }
  }
  if (h == nullptr || have != tag) {
    hslog("BUGCHECK:(%s/%d) INVALID ID: GCB=0x%lx ID=%d\n", file, line,
          static_cast<unsigned long>(reinterpret_cast<uintptr_t>(gcb)), id);
    return nullptr;
  }
  return h;
}

hp_yhehdl_t *hpyheget(HPDGCB *gcb, int32_t id, const char *file, int line) {
  return static_cast<hp_yhehdl_t *>(hpidget(gcb, id, HP_TAG_YHE, file, line));
}

hp_usertok_t hpgcbuser(const HPDGCB *gcb) {
  hp_usertok_t u;
  std::memcpy(u.b, gcb->token, sizeof u.b);
  return u;
}

int32_t hptrim(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

int32_t hppathlen(const char *s, int32_t n) {
  if (s == nullptr) return 0;
  const void *z = std::memchr(s, '\0', static_cast<size_t>(n));
  return z != nullptr ? static_cast<int32_t>(static_cast<const char *>(z) - s) : n;
}
