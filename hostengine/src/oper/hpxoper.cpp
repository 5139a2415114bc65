// Operator records: a session on the supervisor's operator port (slot 192) and console records on a data
// server's console (slot 200) or the record-level proxy's (slot 213, with the proxy's port asked of the
// supervisor by slot 230), their close (slots 193 and 201), the grid-domain flag (slot 219), and what every
// request on a record shares: the exchange on the record's own connection and the listing left open there,
// which is read out to its end marker before the next request goes out, so that no request ever takes a
// stale record of an earlier listing for its reply.
#include "hpxoper.h"

#include <cstring>

#include "hpdereq.h"
#include "hsbodyrd.h"
#include "hpxconn.h"
#include "hpxdsock.h"
#include "hpxlib.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "mcnctx.h"

namespace {

constexpr int32_t kRecl = 'c';

void xinit(hpxxchg_t *x, hpxoper_t *op, int32_t flags) {
  hpxxinit(x, op->lib, flags);
  x->sock = op->opsock;
}

// The library's data-server connection is lost: (611, 79).
bool srvgone(const hpxsock_t *s) { return s != nullptr && s->broken != 0; }

// Reads out the listing left open on the record, every reply to its end marker; error replies end it
// without being reported (they answer the listing nobody reads any more). 0, or the transport failure.
hs_rc_t drain(hpxoper_t *op) {
  while (op->open != 0) {
    hpxxchg_t x;
    xinit(&x, op, HPX_XF_OWNERR);
    const hs_rc_t rc = hpxxrecv(&x);
    if (rc != 0) {
      op->open = 0;
      return rc;
    }
    hpxopnote(op, &x, op->open);
  }
  return 0;
}

// A console record beside `lib`, connected to the console at `port`. 0 with *out, else the status (the
// record freed).
hs_rc_t console(hpxlib_t *lib, hpxsock_t *srvsock, int32_t port, hpxoper_t *parent, hpxoper_t **out) {
  auto *op = static_cast<hpxoper_t *>(mcnalloc(sizeof(hpxoper_t)));
  if (op == nullptr) return HPX_RC_NOMEM;
  op->lib = lib;
  op->srvsock = srvsock;
  op->parent = parent;
  hpxconsess_t cs{lib, nullptr};
  const hs_rc_t rc = hpxopersock(&cs, port);
  if (rc != 0) {
    mcnfree(op);
    return rc;
  }
  op->opsock = cs.sock;
  *out = op;
  return 0;
}

}  // namespace

char *hpxopbegin(hpxoper_t *op, hpxxchg_t *x, int32_t flags, int64_t bodylen, hs_rc_t *rc) {
  if (op == nullptr || op->lib == nullptr || op->opsock == nullptr) {
    *rc = HPX_RC_FAILED;
    return nullptr;
  }
  if (op->opsock->broken != 0) {
    *rc = hpxxgone();
    return nullptr;
  }
  if ((*rc = drain(op)) != 0) return nullptr;
  xinit(x, op, flags);
  return hpxxbody(x, bodylen, rc);
}

hs_rc_t hpxopnext(hpxoper_t *op, hpxxchg_t *x, int32_t flags, int32_t kind) {
  if (op == nullptr || op->lib == nullptr || op->opsock == nullptr) return HPX_RC_FAILED;
  if (op->opsock->broken != 0) return hpxxgone();
  if (op->open != kind) return 1;
  xinit(x, op, flags);
  const hs_rc_t rc = hpxxrecv(x);
  if (rc != 0) {
    op->open = 0;
    return rc;
  }
  hpxopnote(op, x, kind);
  return 0;
}

void hpxopnote(hpxoper_t *op, const hpxxchg_t *x, int32_t kind) {
  if ((x->severity & 2) != 0) {
    op->open = 0;
    return;
  }
  const char *b = x->body;
  const int64_t n = x->bodylen;
  switch (kind) {
    case '(':
    case '+':
      // Each record carries the listing's count and its own position.
      op->open = n >= 8 && hpdeget32(b + 4) < hpdeget32(b) ? kind : 0;
      break;
    case '.':
      // A record whose counter is 0 ends it, as does a status reply (an empty library).
      op->open = x->severity == 0 && n >= 8 && hpdeget32(b + 4) != 0 ? kind : 0;
      break;
    case ',':
    case '/':
      // The following records the first one announced.
      if (--op->left <= 0) op->open = 0;
      break;
    case 'Y':
      // Entries end at a record whose end flag is set: the user entries, then the name entries.
      if (n < 4 || hpdeget32(b) != 0) {
        if (op->left == 1 && op->pwnames != 0) {
          op->left = 2;
        } else {
          op->open = 0;
        }
      }
      break;
    default:
      // The ACL listings and the connection list end at a reply of severity 1.
      op->open = x->severity == 1 ? 0 : kind;
      break;
  }
}

hs_rc_t hpxoperopen(void *, void *, hpxoper_t **out, int32_t *swap, hpxlib_t *lib) {
  if (out == nullptr) return HPX_RC_FAILED;
  *out = nullptr;
  auto *op = static_cast<hpxoper_t *>(mcnalloc(sizeof(hpxoper_t)));
  if (op == nullptr) return HPX_RC_NOMEM;
  if (lib == nullptr) {
    mcnfree(op);
    return HPX_RC_NOLIBH;
  }
  if (srvgone(lib->sock)) {
    mcnfree(op);
    return hpxxgone();
  }
  op->lib = lib;
  op->srvsock = lib->sock;
  hpxopsess_t sess{lib, nullptr, 0, 0};
  const hs_rc_t rc = hpxoperconnect(&sess, lib->conn != nullptr ? lib->conn->operport : 0);
  if (rc != 0) {
    mcnfree(op);
    return rc;
  }
  op->opsock = sess.sock;
  op->nonce = sess.nonce;
  op->initval = static_cast<uint32_t>(sess.session);
  *out = op;
  if (swap != nullptr) *swap = lib->conn != nullptr && hpxxhostorder(lib->conn->platform) ? 0 : 1;
  return 0;
}

hs_rc_t hpxoperclose(hpxoper_t *op) {
  if (op == nullptr) return 0;
  hpxsockrelease(op->opsock);
  mcnfree(op);
  return 0;
}

hs_rc_t hpxoperopen2(hpxoper_t *sess, int32_t port, hpxoper_t **out) {
  if (sess == nullptr || sess->lib == nullptr || out == nullptr) return HPX_RC_FAILED;
  *out = nullptr;
  if (srvgone(sess->srvsock)) return hpxxgone();
  return console(sess->lib, sess->srvsock, port, sess, out);
}

hs_rc_t hpxsorecl2(hpxoper_t *sess) {
  hpxxchg_t x;
  hs_rc_t rc = 0;
  char *b = hpxopbegin(sess, &x, HPX_XF_SECURE | HPX_XF_SECREPLY, 4, &rc);
  if (b == nullptr) return rc;
  hpdeput32(reinterpret_cast<unsigned char *>(b), sess->nonce);
  if ((rc = hpxxdo(&x, kRecl)) != 0) return rc;
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(x.body), x.bodylen};
  r.i32();
  const int32_t port = r.i32();
  if (!r.ok) {
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  sess->lib->reclport = port;
  return 0;
}

hs_rc_t hpxsorecl(hpxoper_t *sess, hpxoper_t **out) {
  if (sess == nullptr || sess->lib == nullptr || out == nullptr) return HPX_RC_FAILED;
  *out = nullptr;
  hpxlib_t *lib = sess->lib;
  // A libref of the record-level proxy holds the port from its assignment; any other asks the supervisor.
  if (lib->locking == 0 || lib->reclport <= 0) {
    const hs_rc_t rc = hpxsorecl2(sess);
    if (rc != 0) return rc;
  }
  return console(lib, lib->sock, lib->reclport, nullptr, out);
}

hs_rc_t hpxopflag(hpxlib_t *lib, int32_t *out) {
  if (lib == nullptr || out == nullptr) return HPX_RC_NOLIBH;
  *out = (lib->gridword & 0x1) != 0 ? 1 : 0;
  return 0;
}
