// Libref clearing and internal library handles: the library-deassign request (method 1) on the libref's
// socket, the release of what the handle holds and of a connection nobody needs, and the internal
// libraries that the catalog layer assigns over a libref's connection.
#include "hpxhelda.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxassign.h"
#include "hpxcat.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxlogin.h"
#include "hpxsock.h"
#include "hsbodyrd.h"
#include "mcnctx.h"
#include "mesgridc.h"

namespace {

// The deassign exchange of a library id on a socket: 0 with the answer handled into *answer, or 1 when the
// request or its reply could not travel (the socket and its twin are then broken).
int32_t deassign(hpxsock_t *s, const hpxconn_t *c, int32_t libid, int32_t level, hs_rc_t *answer) {
  *answer = 0;
  if (!hpxgrowframe(s, 16)) {
    *answer = HPX_RC_NOMEM;
    return 0;
  }
  hpdeput32(reinterpret_cast<unsigned char *>(s->frame) + 12, libid);
  int32_t kind = 0, status = 0, severity = 0, blen = 0;
  if (hpxlibxchg(s, c != nullptr ? c->platform : "        ", HPX_LIBDEASSIGN, 16, &kind, &status, &severity, &blen) != 0) {
    hpxbreak(s);
    return 1;
  }
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(s->outbuf), blen};
  int32_t mlen = 0;
  const char *msg = r.text(&mlen);
  *answer = hpxsrvanswer(level, status, severity, msg, r.ok ? mlen : 0);
  return 0;
}

// The handle's socket is broken (or has none).
bool broken(const hpxlib_t *h) { return h->sock == nullptr || h->sock->broken != 0; }

}  // namespace

hs_rc_t hpxhelda(hpxdesc_t *desc, hpxlibrec_t *librec, void *hostarg) {
  hpxlib_t *h = librec != nullptr ? librec->lib : nullptr;
  // 1. Nothing assigned.
  if (h == nullptr) return 0;
  hpxconn_t *c = h->conn;
  // 2. A copy of another libref's handle: no request; the original forgets the copy.
  if (h->copymark != 0) {
    const auto *ctx = static_cast<const hpxlibctx_t *>(hostarg);
    auto *orig = static_cast<hpxlib_t *>(hpxlibref(desc, h->copyof, ctx != nullptr ? ctx->lookup : nullptr));
    if (orig != nullptr && orig != h && std::memcmp(orig->tag, "HPDL", 4) == 0) std::memset(orig->otherlib, ' ', 8);
    h->copymark = 0;
    librec->lib = nullptr;
    if (c != nullptr && --c->uses <= 0 && c->idlefree != 0) hpxconndrop(desc, c, h->user);
    // The copy shares the original's sockets: only its own texts go.
    h->sock = nullptr;
    h->conn = nullptr;
    if (orig != h) hpxlibdrop(h);
    return 0;
  }
  // 3. The catalogs still open on the libref, and one use of the connection less.
  while (h->catalogs != nullptr) {
    auto *cat = static_cast<hpxcat_t *>(h->catalogs);
    h->catalogs = cat->next;
    hpxcatclose(cat, -1);
  }
  // A distributed library's grid stops with it.
  if (h->gridlib != nullptr) {
    mesgridCloseLib(static_cast<mesgridlib_t *>(h->gridlib));
    mesgridlibfree(static_cast<mesgridlib_t *>(h->gridlib));
    h->gridlib = nullptr;
  }
  if (c != nullptr && c->uses > 0) c->uses--;
  // 4. The deassign, unless the connection broke: a broken connection is never written to.
  hs_rc_t result = 0;
  bool answered = false;
  if (!broken(h)) answered = deassign(h->sock, c, h->libid, h->level, &result) == 0;
  // 5. A connection made with DISCONNECT=YES that nobody uses any more is closed.
  if (answered && result == 0 && c != nullptr && c->uses == 0 && c->idlefree != 0) {
    // The handle's own data socket goes first, while the connection record still tells it apart.
    if (h->sock != c->sock) hpxsockrelease(h->sock);
    h->sock = nullptr;
    hpxconndrop(desc, c, h->user);
    h->conn = nullptr;
  }
  // 6 and 7. The handle's own data socket, its texts, grid list, attribute copy and connection string.
  librec->lib = nullptr;
  hpxlibdrop(h);
  return result;
}

hs_rc_t hpxlibopen(hpxlib_t *lib, const char *name8, const char *path, int32_t pathlen, int32_t create,
                   hpxlib_t **out) {
  *out = nullptr;
  if (lib == nullptr || lib->conn == nullptr || lib->sock == nullptr) return HPX_RC_FAILED;
  // 1. The handle, on the libref's connection and socket.
  auto *h = static_cast<hpxlib_t *>(mcnalloc(sizeof(hpxlib_t)));
  if (h == nullptr) return HPX_RC_NOMEM;
  std::memcpy(h->tag, "HPDL", 4);
  std::memcpy(h->libref, name8, 8);
  std::memset(h->otherlib, ' ', 8);
  h->conn = lib->conn;
  h->sock = lib->sock;
  h->level = lib->level;
  h->internal = 1;
  h->conn->uses++;
  hpxconnhold(h);
  auto drop = [&](hs_rc_t rc) {
    h->conn->uses--;
    h->sock = nullptr;
    h->conn = nullptr;
    hpxlibdrop(h);
    return rc;
  };
  // 2. The request: the name, the path, the create word and the libref's Hadoop words and texts.
  hpxasgnreq_t q{};
  q.libref = name8;
  q.path = path;
  q.pathlen = pathlen;
  q.rcvbuf = h->sock->reqsize;
  q.create = create;
  q.hadoop = lib->hadoop;
  q.kerberos = lib->kerberos;
  for (int i = 0; i < 6; ++i) {
    q.htext[i] = lib->htext[i];
    q.hlen[i] = lib->hlen[i];
  }
  const int32_t total = hpxasgnput(h->sock, &q);
  if (total < 0) return drop(HPX_RC_NOMEM);
  // 3. The exchange.
  int32_t kind = 0, status = 0, severity = 0, blen = 0;
  const int32_t x = hpxlibxchg(h->sock, h->conn->platform, HPX_LIBASSIGN, total, &kind, &status, &severity, &blen);
  if (x != 0) {
    hpxbreak(h->sock);
    if (x == 2) hpxlogmsg(75);
    hpxlogmsg(158);
    return drop(HPX_RC_FAILED);
  }
  // 4. The answer; the library id from a successful one.
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(h->sock->outbuf), blen};
  int32_t mlen = 0;
  const char *msg = r.text(&mlen);
  if ((severity & 2) != 0) return drop(hpxsrvanswer(h->level, status, severity, msg, r.ok ? mlen : 0));
  char keep[1024];
  const int32_t mk = r.ok ? (mlen < 1023 ? mlen : 1023) : 0;
  std::memcpy(keep, msg, static_cast<size_t>(mk));
  const int32_t id = r.i32();
  if (!r.ok) {
    hpxbreak(h->sock);
    hpxlogmsg(75);
    hpxlogmsg(158);
    return drop(HPX_RC_FAILED);
  }
  h->libid = id;
  hpxsrvanswer(h->level, status, severity, keep, mk);
  *out = h;
  return 0;
}

hs_rc_t hpxhelda2(hpxlib_t *h) {
  if (h == nullptr) return 0;
  // 1. A broken connection: reported, the handle kept.
  if (broken(h)) {
    hpxlogmsg(79);
    return HPX_RC_FAILED;
  }
  // 2 and 3. The deassign and its answer; on success the handle goes and gives back its use.
  hs_rc_t answer = 0;
  if (deassign(h->sock, h->conn, h->libid, h->level, &answer) != 0) return HPX_RC_FAILED;
  if (answer != 0) return answer;
  if (h->conn != nullptr && h->conn->uses > 0) h->conn->uses--;
  h->sock = nullptr;
  h->conn = nullptr;
  hpxlibdrop(h);
  return 0;
}
