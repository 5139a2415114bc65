// Operator requests. A request's 12-byte header goes out by itself in the server's byte order, its body in a
// second send: enciphered on the supervisor's operator port, plain on a console. Replies are read whole and
// mapped as the library requests map theirs; listings are cursors whose first call sends the request and
// whose every call reads one reply, severity 1 ending the ACL listings and the connection list. Every field
// of a reply is taken only from inside the reply.
#include "hpdeoper.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hpdeassign.h"
#include "hpdecat.h"
#include "hpdemem.h"
#include "hpdereq.h"
#include "hsenc64.h"
#include "hslog.h"
#include "xpprint.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put32(Bytes &b, int64_t v) {
  unsigned char w[4];
  hpdeput32(w, v);
  b.insert(b.end(), w, w + 4);
}
void put64(Bytes &b, int64_t v) {
  unsigned char w[8];
  hpdeput64(w, v);
  b.insert(b.end(), w, w + 8);
}
void raw(Bytes &b, const void *p, size_t n) {
  const auto *c = static_cast<const unsigned char *>(p);
  b.insert(b.end(), c, c + n);
}
// An 8-character name, blank-padded (a null name is all blanks).
void name8(Bytes &b, const char *name) {
  char f[8];
  std::memset(f, ' ', 8);
  if (name != nullptr) {
    for (int i = 0; i < 8 && name[i] != '\0'; i++) f[i] = name[i];
  }
  raw(b, f, 8);
}
// A 32-byte name field: the 8-character name and 24 zero bytes.
void field32(Bytes &b, const char *name) {
  name8(b, name);
  b.insert(b.end(), 24, 0);
}

const char *platformof(const hpde_ophdl_t *h) {
  return h->lib != nullptr && h->lib->server != nullptr ? h->lib->server->platform : "        ";
}
int32_t levelof(const hpde_ophdl_t *h) { return h->lib != nullptr ? h->lib->level : 0; }

// Message (2,79) as the pending message line.
hs_rc_t disconnected() {
  char line[256];
  const int32_t n = xpgmsg(line, 255, 2, 79);
  xpwrite(1, line, n > 0 ? n : 0);
  return HSTRACE(HPDE_RC_FAILED);
}

// Sends a request: the header alone, then the body (enciphered on the supervisor's port).
hs_rc_t sendreq(hpde_ophdl_t *h, int32_t code, const Bytes &body) {
  hpde_conn_t *c = h != nullptr ? h->conn : nullptr;
  const auto n = static_cast<int64_t>(body.size());
  hs_rc_t rc = hpdereqbegin(c, std::max<int64_t>(n, hsenc64len(n)));
  if (rc != 0) return rc;
  const bool little = hpdelittle(platformof(h));
  auto *s = reinterpret_cast<unsigned char *>(c->sendbuf);
  const auto m = static_cast<uint32_t>(code), t = static_cast<uint32_t>(12 + n);
  for (int i = 0; i < 4; i++) {
    s[i] = static_cast<unsigned char>(little ? m >> (8 * i) : m >> (24 - 8 * i));
    s[4 + i] = static_cast<unsigned char>(little ? t >> (8 * i) : t >> (24 - 8 * i));
  }
  std::memcpy(s + 8, "METH", 4);
  c->sendcount = 12;
  if (hpdesocksend(c) != 0) {
    c->eos = 1;
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (n == 0) return 0;
  std::memcpy(c->sendbuf, body.data(), body.size());
  c->sendcount = n;
  rc = h->console ? hpdesocksend(c) : hpdesendenc(c);
  if (rc != 0) {
    c->eos = 1;
    return HSTRACE(HPDE_RC_FAILED);
  }
  return 0;
}

// Reads one reply: 0 with the body in the connection's receive buffer; a receive failure breaks the
// connection with message (2,75).
hs_rc_t recvreply(hpde_ophdl_t *h, hpde_rply_t *reply) {
  hpde_conn_t *c = h->conn;
  if (c == nullptr || c->eos != 0) return disconnected();
  hs_rc_t rc = hpdereqrecv(c, platformof(h), reply);
  if (rc != 0) {
    if (rc != HPDE_RC_NOMEM) xpmsg(2, 75);
    return rc;
  }
  return 0;
}

// The error mapping of a reply with the error bit; 0 for any other reply.
hs_rc_t errmap(hpde_ophdl_t *h, const hpde_rply_t &reply) {
  if ((reply.severity & 2) == 0) return 0;
  return hpdereqerr(h->conn, &reply, levelof(h));
}

// A request with one plain reply: 0, or the mapped failure.
hs_rc_t simple(hpde_ophdl_t *h, int32_t code, const Bytes &body, hpde_rply_t *reply) {
  hs_rc_t rc = sendreq(h, code, body);
  if (rc != 0) return rc;
  if ((rc = recvreply(h, reply)) != 0) return rc;
  return errmap(h, *reply);
}

// A cursor step: the request on the first call, then one reply. 1 at the end of a listing that has one.
hs_rc_t step(hpde_ophdl_t *h, int32_t code, const Bytes &body, int32_t first, bool hasend, hpde_rply_t *reply) {
  hs_rc_t rc = 0;
  if (first && (rc = sendreq(h, code, body)) != 0) return rc;
  if ((rc = recvreply(h, reply)) != 0) return rc;
  if (hasend && reply->severity == 1) return 1;
  return errmap(h, *reply);
}

// A bounded reader of the reply body.
struct Rd {
  const char *p;
  int64_t left;
  bool ok = true;
  explicit Rd(const hpde_conn_t *c) : p(c->recbuf), left(c->delivered) {}
  const char *bytes(int64_t n) {
    if (n < 0 || left < n) {
      ok = false;
      return p;
    }
    const char *r = p;
    p += n;
    left -= n;
    return r;
  }
  int32_t i32() {
    const char *b = bytes(4);
    return ok ? hpdeget32(b) : 0;
  }
};

hs_rc_t shortreply() {
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

// Name fields A and B of the ACL requests: A the name and B the qualifier when the qualifier begins with a
// blank, else the other way round.
void fieldA(Bytes &b, const char *name, const char *qualifier) {
  const bool blankq = qualifier == nullptr || qualifier[0] == ' ' || qualifier[0] == '\0';
  field32(b, blankq ? name : qualifier);
}
void fieldB(Bytes &b, const char *name, const char *qualifier) {
  const bool blankq = qualifier == nullptr || qualifier[0] == ' ' || qualifier[0] == '\0';
  field32(b, blankq ? qualifier : name);
}

// The four names of an ACL reply into a row: name, type and owner at 0, 32 and 40; the qualifier at q.
void rownames(const char *body, int64_t q, hpde_aclrow_t *out) {
  std::memcpy(out->name, body, 8);
  std::memcpy(out->type, body + 32, 8);
  std::memcpy(out->owner, body + 40, 8);
  std::memcpy(out->qualifier, body + q, 8);
}

hpde_ophdl_t *newhandle() { return static_cast<hpde_ophdl_t *>(hpdepalloc(sizeof(hpde_ophdl_t))); }

void freeconn(hpde_conn_t *c) {
  if (c == nullptr) return;
  hpdesockclose(c);
  hpdepfree(c->service);
  hpdepfree(c);
}

// A console connection for a handle whose library is set.
hs_rc_t opencons(hpde_ophdl_t *h, int32_t port) {
  const hpde_server_t *s = h->lib->server;
  unsigned char token[28] = {};
  if (s != nullptr) std::memcpy(token, s->token, 28);
  h->console = 1;
  return hpdeconsopen(h->libconn, port, token, &h->conn);
}

}  // namespace

hs_rc_t hpdeoperopen(hpde_anchor_t *anchor, const char *libref, hpde_ophdl_t **out, int32_t *swap) {
  if (anchor == nullptr || libref == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_ophdl_t *h = newhandle();
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  char ref[9] = {};
  std::memcpy(ref, libref, strnlen(libref, 8));
  hpde_lib_t *lib = hpdelibfind(anchor, ref);
  if (lib == nullptr || lib->server == nullptr) {
    hpdepfree(h);
    return HPDE_RC_NOLIB;
  }
  if (lib->conn == nullptr || lib->conn->eos != 0) {
    hpdepfree(h);
    return disconnected();
  }
  h->lib = lib;
  h->libconn = lib->conn;
  hpde_server_t *s = lib->server;
  hpde_operhs_t hs{};
  hs.platform8 = s->platform;
  hs.user = s->user;
  hs.aclspecial = s->aclspecial;
  hs.aclgroup = s->reqaclgrp;
  hs_rc_t rc = hpdeoperhs(lib->conn, s->operport, &hs);
  if (rc != 0) {
    hpdepfree(h);
    return rc;
  }
  h->conn = hs.conn;
  h->nonce = hs.nonce;
  h->hsword = hs.word;
  *out = h;
  if (swap != nullptr) {
    static const char *const same[] = {"NT      ", "LNX     ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF"};
    *swap = 1;
    for (const char *n : same)
      if (std::memcmp(s->platform, n, 8) == 0) *swap = 0;
  }
  return 0;
}

hs_rc_t hpdeoperclose(hpde_ophdl_t *h) {
  if (h == nullptr) return 0;
  freeconn(h->conn);
  hpdepfree(h);
  return 0;
}

hs_rc_t hpdeopercons(hpde_ophdl_t *parent, int32_t port, hpde_ophdl_t **out) {
  if (parent == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_ophdl_t *h = newhandle();
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (parent->libconn == nullptr || parent->libconn->eos != 0) {
    hpdepfree(h);
    xpmsg(2, 79);
    return HSTRACE(HPDE_RC_FAILED);
  }
  h->lib = parent->lib;
  h->libconn = parent->libconn;
  h->parent = parent;
  hs_rc_t rc = opencons(h, port);
  if (rc != 0) {
    hpdepfree(h);
    return rc;
  }
  *out = h;
  return 0;
}

hs_rc_t hpdeopercons2(hpde_lib_t **libp, hpde_ophdl_t **out) {
  if (libp == nullptr || *libp == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = *libp;
  if (!lib->consknown) return 1;
  hpde_ophdl_t *h = newhandle();
  if (h == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  h->lib = lib;
  h->libconn = lib->conn;
  hs_rc_t rc = opencons(h, lib->consport);
  if (rc != 0) {
    hpdepfree(h);
    return rc;
  }
  *out = h;
  return 0;
}

hs_rc_t hpcsousr(hpde_ophdl_t *h, char *user8, const char *name) {
  if (h == nullptr || h->lib == nullptr || user8 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_lib_t *lib = h->lib;
  if (user8[0] == ' ' && lib->server != nullptr) {
    // The login user of the library's server, blank-padded, also handed back.
    char f[8];
    std::memset(f, ' ', 8);
    const size_t n = strnlen(lib->server->user, 8);
    std::memcpy(f, lib->server->user, n);
    std::memcpy(user8, f, 8);
  }
  Bytes b;
  raw(b, user8, 8);
  const bool named = name != nullptr && name[0] != ' ' && name[0] != '\0';
  if (lib->level > 0 && named) {
    // The name blank-padded to 32 characters, so that its end is its first blank.
    char padded[32];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, name, strnlen(name, sizeof padded));
    int32_t n = 0;
    char *path = nullptr;
    hs_rc_t rc = hpdemkpath(lib->srvpath, lib->srvpathlen, padded, &n, &path);
    if (rc != 0) return rc;
    put32(b, n);
    raw(b, path, static_cast<size_t>(n));
    hpdepfree(path);
  } else {
    put32(b, lib->srvpathlen);
    raw(b, lib->srvpath, static_cast<size_t>(std::max(lib->srvpathlen, 0)));
  }
  hpde_rply_t reply{};
  return simple(h, ':', b, &reply);
}

hs_rc_t hpcsolstr(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, hpde_aclinfo_t **out,
                  int32_t first) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  if (first) {
    fieldA(b, name, qualifier);
    name8(b, type);
    fieldB(b, name, qualifier);
  }
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, '>', b, first, true, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const char *names = r.bytes(48);
  const int32_t general = r.i32();
  const int32_t n = r.i32();
  const char *entries = r.bytes(n);
  const int32_t group = r.i32();
  const char *gname = r.bytes(8);
  const char *qual = r.bytes(32);
  if (!r.ok || n % 12 != 0) return shortreply();
  auto *a = static_cast<hpde_aclinfo_t *>(hpdepalloc(sizeof(hpde_aclinfo_t)));
  char *copy = static_cast<char *>(hpdepalloc(static_cast<size_t>(n) + 1));
  if (a == nullptr || copy == nullptr) {
    hpdepfree(a);
    hpdepfree(copy);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  std::memcpy(a->name, names, 8);
  std::memcpy(a->type, names + 32, 8);
  std::memcpy(a->owner, names + 40, 8);
  std::memcpy(a->qualifier, qual, 8);
  a->general = general;
  if (n > 0) std::memcpy(copy, entries, static_cast<size_t>(n));
  a->entries = copy;
  a->nentries = n / 12;
  a->group = group;
  std::memcpy(a->groupname, gname, 8);
  *out = a;
  return 0;
}

hs_rc_t hpcsoacladd(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, int32_t general,
                    const char *model, int32_t group) {
  if (h == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  fieldA(b, name, qualifier);
  name8(b, type);
  name8(b, model);
  put32(b, general);
  put32(b, group);
  fieldB(b, name, qualifier);
  hpde_rply_t reply{};
  return simple(h, ';', b, &reply);
}

hs_rc_t hpcsolstl(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, int32_t general,
                  hpde_aclrow_t *out, int32_t first, int32_t group) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  if (first) {
    fieldA(b, name, qualifier);
    name8(b, type);
    put32(b, general);
    put32(b, group);
    fieldB(b, name, qualifier);
  }
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, '<', b, first, true, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const char *body = r.bytes(88);
  if (!r.ok) return shortreply();
  rownames(body, 56, out);
  out->general = hpdeget32(body + 48);
  out->group = hpdeget32(body + 52);
  return 0;
}

hs_rc_t hpcsolste(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, const char *user8,
                  int32_t flags, hpde_aclrow_t *out, int32_t first) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  if (first) {
    fieldA(b, name, qualifier);
    name8(b, type);
    name8(b, user8);
    put32(b, flags);
    fieldB(b, name, qualifier);
  }
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, '=', b, first, true, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const char *body = r.bytes(84);
  if (!r.ok) return shortreply();
  rownames(body, 52, out);
  out->general = hpdeget32(body + 48);
  return 0;
}

hs_rc_t hpcsolstq(hpde_ophdl_t *h, const char *name, const char *type, const char *qualifier, hpde_aclrow_t *out,
                  int32_t first) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  if (first) {
    fieldA(b, name, qualifier);
    name8(b, type);
    fieldB(b, name, qualifier);
  }
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, '?', b, first, true, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const char *body = r.bytes(80);
  if (!r.ok) return shortreply();
  rownames(body, 48, out);
  return 0;
}

hs_rc_t hpcsoconn(hpde_ophdl_t *h, char **text, int32_t *length) {
  if (h == nullptr || text == nullptr || length == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  put32(b, h->nonce);
  hs_rc_t rc = sendreq(h, '&', b);
  if (rc != 0) return rc;
  // The reply body is enciphered: ((total - 15) / 3) * 4 bytes give total - 20 plain bytes.
  hpde_conn_t *c = h->conn;
  if ((rc = hpdegrow(c, 20)) != 0) return rc;
  c->explen = 20;
  if (hpdesockrecv(c) != 0 || c->delivered != 20) {
    c->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  const bool little = hpdelittle(platformof(h));
  auto word = [&](int off) {
    const auto *p = reinterpret_cast<const unsigned char *>(c->recbuf + off);
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (little ? 8 * i : 24 - 8 * i);
    return static_cast<int32_t>(v);
  };
  hpde_rply_t reply{};
  reply.kind = word(0);
  reply.total = word(4);
  std::memcpy(reply.tag, c->recbuf + 8, 4);
  reply.status = word(12);
  reply.severity = word(16);
  if (reply.total < 20 || reply.total > HPDE_REPLYMAX) {
    c->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  const int64_t plain = reply.total - 20;
  const int64_t enc = plain > 0 ? (int64_t{reply.total} - 15) / 3 * 4 : 0;
  if (enc > 0) {
    if ((rc = hpdegrow(c, enc)) != 0) {
      c->eos = 1;  // the body stays unread: the next request would take it for its reply
      return rc;
    }
    c->explen = enc;
    if (hpdesockrecv(c) != 0 || c->delivered != enc) {
      c->eos = 1;
      xpmsg(2, 75);
      return HSTRACE(HPDE_RC_FAILED);
    }
    if (plain >= HS_ENC64_MAXPLAIN || hsdec64k(c->recbuf, static_cast<int>(enc), static_cast<int>(plain)) != 0)
      return 1;
  }
  c->delivered = plain;
  if ((rc = errmap(h, reply)) != 0) return rc;
  Rd r(c);
  const int32_t n = r.i32();
  const char *entries = r.bytes(n);
  if (!r.ok) return shortreply();
  char *copy = static_cast<char *>(hpdepalloc(static_cast<size_t>(n) + 1));
  if (copy == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (n > 0) std::memcpy(copy, entries, static_cast<size_t>(n));
  *text = copy;
  *length = n;
  return 0;
}

hs_rc_t hpcsosys(hpde_ophdl_t *h, const char *command, int32_t length, char **output, int32_t *outlen) {
  if (h == nullptr || length < 0 || (length > 0 && command == nullptr) || output == nullptr || outlen == nullptr)
    return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  put32(b, length);
  raw(b, command, static_cast<size_t>(length));
  hpde_rply_t reply{};
  hs_rc_t rc = simple(h, 'M', b, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const int32_t n = r.i32();
  const char *text = r.bytes(n);
  if (!r.ok) return shortreply();
  // The output stays in the receive buffer until the next request on the handle.
  *output = const_cast<char *>(text);
  *outlen = n;
  return 0;
}

hs_rc_t hpccon40(hpde_ophdl_t *h, hpde_conrow_t *out, int32_t first) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b(8, 0);
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, 40, b, first, false, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const int32_t count = r.i32(), ordinal = r.i32(), n = r.i32();
  const char *text = r.bytes(n);
  const char *raw1 = r.bytes(8);
  const int32_t value = r.i32();
  const char *raw2 = r.bytes(8);
  if (!r.ok) return shortreply();
  out->count = count;
  out->ordinal = ordinal;
  // A text longer than the length byte can tell is cut to 255 characters.
  const int32_t k = std::min(n, 255);
  out->textlen = static_cast<uint8_t>(k);
  std::memset(out->text, 0, sizeof out->text);
  std::memcpy(out->text, text, static_cast<size_t>(k));
  std::memcpy(out->raw1, raw1, 8);
  out->value = value;
  std::memcpy(out->raw2, raw2, 8);
  return 0;
}

hs_rc_t hpccon41(hpde_ophdl_t *h, hpde_conrow_t *out, const char *user8) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  name8(b, user8);
  hpde_rply_t reply{};
  hs_rc_t rc = simple(h, 41, b, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  r.i32();
  int32_t n1 = r.i32();
  const char *t1 = r.bytes(n1);
  for (int i = 0; i < 4; i++) {
    r.i32();
    r.bytes(r.i32());
  }
  const int32_t value = r.i32();
  const char *raw8 = r.bytes(8);
  const int32_t last = r.i32();
  if (!r.ok) return shortreply();
  (void)value;
  out->count = 1;
  out->ordinal = 1;
  const int32_t k = std::min(n1, 255);
  out->textlen = static_cast<uint8_t>(k);
  std::memset(out->text, 0, sizeof out->text);
  std::memcpy(out->text, t1, static_cast<size_t>(k));
  std::memcpy(out->raw1, raw8, 8);
  out->value = last;
  char f[8];
  std::memset(f, ' ', 8);
  if (user8 != nullptr) std::memcpy(f, user8, strnlen(user8, 8));
  std::memcpy(out->raw2, f, 8);
  return 0;
}

hs_rc_t hpccon43(hpde_ophdl_t *h, hpde_conmem_t *out, int32_t first, const char *user8) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  name8(b, user8);
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, 43, b, first, false, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const int32_t ordinal = r.i32(), count = r.i32();
  const char *member = r.bytes(32);
  const char *raw8 = r.bytes(8);
  const int32_t value = r.i32(), flags = r.i32();
  if (!r.ok) return shortreply();
  out->ordinal = ordinal;
  out->count = count;
  std::memcpy(out->raw, raw8, 8);
  std::memset(out->user, ' ', 8);
  if (user8 != nullptr) std::memcpy(out->user, user8, strnlen(user8, 8));
  std::memcpy(out->member, member, 8);
  out->value = value;
  out->flags = flags;
  return 0;
}

hs_rc_t hpcopermode(hpde_ophdl_t *h, int32_t mode) {
  Bytes b;
  put32(b, mode);
  hpde_rply_t reply{};
  return simple(h, 64, b, &reply);
}

hs_rc_t hpcopproxy(hpde_ophdl_t *h, int32_t action, const hpde_proxyrec_t *rec) {
  if (rec == nullptr) return HSTRACE(HPDE_RC_FAILED);
  const size_t n = std::strlen(rec->text) + 1;
  Bytes b;
  put32(b, action);
  put32(b, rec->second);
  put32(b, rec->first);
  put32(b, rec->third);
  put32(b, static_cast<int64_t>(n));
  raw(b, rec->text, n);
  hpde_rply_t reply{};
  return simple(h, 65, b, &reply);
}

namespace {

// The decoded reply header and as much of the body as fits into the caller's block.
void headerinto(const hpde_rply_t &reply, const hpde_conn_t *c, void *out, size_t size) {
  auto *o = static_cast<char *>(out);
  std::memset(o, 0, size);
  std::memcpy(o, &reply.kind, 4);
  std::memcpy(o + 4, &reply.total, 4);
  std::memcpy(o + 8, reply.tag, 4);
  std::memcpy(o + 12, &reply.status, 4);
  std::memcpy(o + 16, &reply.severity, 4);
  const size_t k = std::min<size_t>(static_cast<size_t>(c->delivered), size - 20);
  std::memcpy(o + 20, c->recbuf, k);
}

// The index count that ends the member record of a console listing: the last word of a data set record
// (kind 50) and the word before the thread state in an open-member record (kind 43); 0 for other replies.
// -1 when the count cannot be believed.
int32_t idxcount(const hpde_rply_t &reply, const hpde_conn_t *c) {
  int64_t at = reply.kind == 50 ? c->delivered - 4 : reply.kind == 43 ? c->delivered - 8 : -1;
  if (at < 0) return reply.kind == 50 || reply.kind == 43 ? -1 : 0;
  const int32_t n = hpdeget32(c->recbuf + at);
  return n >= 0 && n <= 32767 ? n : -1;
}

hs_rc_t memberreq(hpde_ophdl_t *h, int32_t code, void *out192, const char *user8, const char *member32, void *second,
                  int32_t first) {
  if (h == nullptr || out192 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  name8(b, user8);
  char m[32];
  std::memset(m, ' ', 32);
  if (member32 != nullptr) std::memcpy(m, member32, strnlen(member32, 32));
  raw(b, m, 32);
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, code, b, first, false, &reply);
  if (rc != 0) return rc;
  headerinto(reply, h->conn, out192, 192);
  // A member with indexes: one further reply per index follows its record. The first goes into the second
  // block; every one is read, so that the next request on the console meets its own reply.
  const int32_t n = idxcount(reply, h->conn);
  if (n < 0) return shortreply();
  for (int32_t i = 0; i < n; i++) {
    hpde_rply_t more{};
    if ((rc = recvreply(h, &more)) != 0) return rc;
    if ((rc = errmap(h, more)) != 0) return rc;
    if (i == 0 && second != nullptr) headerinto(more, h->conn, second, 192);
  }
  return 0;
}

}  // namespace

hs_rc_t hpccon44(hpde_ophdl_t *h, void *out192, const char *user8, const char *member32, void *out2, int32_t first) {
  return memberreq(h, 44, out192, user8, member32, out2, first);
}

hs_rc_t hpccon47(hpde_ophdl_t *h, void *out192, const char *user8, const char *member32, void *out2, int32_t first) {
  return memberreq(h, 47, out192, user8, member32, out2, first);
}

hs_rc_t hpccon46(hpde_ophdl_t *h, void *out72, int32_t first, const char *user8) {
  if (h == nullptr || out72 == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  name8(b, user8);
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, 46, b, first, false, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const int32_t a = r.i32(), c2 = r.i32();
  const char *raw40 = r.bytes(40);
  const int32_t last = r.i32();
  if (!r.ok) return shortreply();
  auto *o = static_cast<char *>(out72);
  headerinto(reply, h->conn, o, 20);
  std::memcpy(o + 20, &a, 4);
  std::memcpy(o + 24, &c2, 4);
  std::memcpy(o + 28, raw40, 40);
  std::memcpy(o + 68, &last, 4);
  return 0;
}

hs_rc_t hpccon84(hpde_ophdl_t *h, hpde_conuser_t *out, int32_t first) {
  if (h == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_rply_t reply{};
  hs_rc_t rc = step(h, 84, Bytes{}, first, true, &reply);
  if (rc != 0) return rc;
  Rd r(h->conn);
  const int32_t id = r.i32();
  const char *user = r.bytes(8);
  const char *raw8 = r.bytes(8);
  if (!r.ok) return shortreply();
  out->id = id;
  std::memcpy(out->user, user, 8);
  std::memcpy(out->raw, raw8, 8);
  return 0;
}

hs_rc_t hpcopkill(hpde_ophdl_t *h, int32_t id, int32_t mode) {
  Bytes b;
  put32(b, id);
  put32(b, mode == 1 ? 1 : 2);
  hpde_rply_t reply{};
  return simple(h, 86, b, &reply);
}

hs_rc_t hpcopunlock(hpde_ophdl_t *h, const char *member, int64_t value, int32_t mode) {
  if (h == nullptr || h->lib == nullptr || member == nullptr) return HSTRACE(HPDE_RC_FAILED);
  Bytes b;
  put32(b, h->lib->id);
  // The whole name (up to 32 characters), zero-filled, so that a long name names its own member.
  char m[32] = {};
  std::memcpy(m, member, strnlen(member, 32));
  raw(b, m, 32);
  put32(b, mode == 1 ? 1 : 2);
  put64(b, value);
  hpde_rply_t reply{};
  return simple(h, 85, b, &reply);
}
