// The operator port's ACL requests. ':' opens the connection's ACL handle on a library for an acting user;
// the others work through that handle: '>' lists, '<' changes, '=' adds or changes profile entries of, and
// '?' deletes the resource ACLs the handle may see (each a scan answered record by record, then a status
// reply), and ';' adds a resource ACL or one modelled on another resource. Every field is read only inside
// the body received; a body shorter than its layout, and an add or profile entry that names no single
// resource or user, is answered with 0x80000406 and changes nothing.
#include "hpsoacl.h"

#include <cstdlib>
#include <cstring>

#include "hpacl.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hssock.h"

namespace {

constexpr int kKeyMax = 160;  // room for any request key (a column key is 8 + 32 + 1 + 32 bytes and a NUL)

int32_t bodylen(const hps_operreq_t *req) { return req->length - 12; }
const uint8_t *body(const hps_ocb_t *ocb) { return reinterpret_cast<const uint8_t *>(ocb->buf); }

void put32h(uint8_t *p, int32_t v) { std::memcpy(p, &v, 4); }

// The 20-byte reply header in host order.
void header(uint8_t *p, int32_t kind, int32_t total, hs_rc_t status) {
  int32_t severity = 0;
  if (status != 0) severity = (static_cast<uint32_t>(status) & 0x20000000u) != 0 ? 4 : 1;
  put32h(p, kind);
  put32h(p + 4, total);
  std::memcpy(p + 8, "RPLY", 4);
  put32h(p + 12, status);
  put32h(p + 16, severity);
}

// The request's resource: its class, key and wildcard flags (key length 0: every resource of the class).
struct Resource {
  int32_t cls = 0;
  char key[kKeyMax] = {};
  int32_t keylen = 0;
  int32_t wild = 0;
};

// The checks every request on a handle makes, on a body of at least `need` bytes whose resource name, member
// type and second name lie at 0, 32 and `name2`: 0 with the resource, else the status to answer.
hs_rc_t resource(const hps_ocb_t *ocb, const hps_operreq_t *req, int32_t need, int32_t name2, Resource *r) {
  if (bodylen(req) < need) return HS_RC_INVALID;
  if (ocb->acl == nullptr) return HPSO_RC_NOHANDLE;
  const char *b = ocb->buf;
  const bool column = std::memcmp(b + name2, "        ", 8) != 0;
  const bool data = std::memcmp(b + 32, "DATA    ", 8) == 0;
  if (column && !data) return HPSO_RC_NOTDATA;
  r->cls = column ? AC_KIND_COLUMN : (data ? AC_KIND_TABLE : AC_KIND_MEMBER);
  r->keylen = hpacmkkey(r->cls, b, b + 32, b + name2, r->key, &r->wild);
  return 0;
}

// What a scanning request's callbacks share.
struct Scan {
  hps_ocb_t *ocb = nullptr;
  Resource res;
  int stop = 0;         // the record just passed is the last one the request wants
  int32_t count = 0;    // records matched
  int32_t word = 0, gword = 0;
  char user[9] = {};    // '=': the profile's user
  char *rowkey = nullptr;  // the current record's key, NUL-terminated (the store's width)
  uint8_t *out = nullptr;  // '>': the reply being built
  size_t outcap = 0;
};

// Matches a record against the request (counting it), copies its key and sets the stop flag: false when the
// record is not one the request names.
bool take(Scan *s, hpac_hdl_t *h, const uint8_t *row, bool anystops) {
  const char *stored = reinterpret_cast<const char *>(row + AC_RS_RESID);
  if (s->res.keylen > 0 && hpacmatch(s->res.cls, s->res.wild, s->res.key, s->res.keylen, stored) == 0) return false;
  if (anystops || (s->res.keylen > 0 && s->res.wild == 0)) s->stop = 1;
  ++s->count;
  std::memcpy(s->rowkey, stored, static_cast<size_t>(h->store->w));
  s->rowkey[h->store->w] = '\0';
  return true;
}

// The universal bit a change must carry for a record with the possible-profile-entry flag.
int32_t univ(const uint8_t *row) { return (row[AC_RS_PRIVMASK] & AC_UNIV) != 0 ? 65536 : 0; }

// Writes the record's resource name and member type at p, its owner at p + 40; the second name goes to q.
void names(const Scan *s, const uint8_t *row, uint8_t *p, uint8_t *q) {
  char name[32], type[8], name2[32];
  hpacunkey(s->res.cls, s->rowkey, name, type, name2);
  std::memcpy(p, name, 32);
  std::memcpy(p + 32, type, 8);
  std::memcpy(p + 40, row + AC_RS_OWNER, 8);
  std::memcpy(q, name2, 32);
}

hs_rc_t after(const Scan *s) { return s->stop != 0 ? HPSO_RC_ENDLIST : 0; }

// Whether a name field holds no name: only blanks and zero bytes, the padding clients use.
bool noname(const char *field, int width) {
  for (int i = 0; i < width; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return true;
}

// '>': one kind-70 record with the resource's profile list.
hs_rc_t hpsolstrcb(void *data, hpac_hdl_t *h, const uint8_t *row, const hp_usertok_t *owner) {
  auto *s = static_cast<Scan *>(data);
  if (!take(s, h, row, false)) return 0;
  uint8_t *list = nullptr;
  int32_t n = 0;
  if (acprget(h->store, &h->usertok, owner, static_cast<uint8_t>(s->res.cls), s->rowkey, &list) == 0 &&
      list != nullptr) {
    std::memcpy(&n, list, 4);
    if (n < 0) n = 0;
  }
  const size_t total = 120 + 12 * static_cast<size_t>(n);
  if (total > s->outcap) {
    auto *grown = static_cast<uint8_t *>(std::realloc(s->out, total));
    if (grown == nullptr) {
      std::free(list);
      return HPAC_RC_NOMEM;
    }
    s->out = grown;
    s->outcap = total;
  }
  uint8_t *p = s->out;
  header(p, HPSO_LSTRREPLY, static_cast<int32_t>(total), 0);
  uint8_t *tail = p + 20 + 56 + 12 * static_cast<size_t>(n);
  names(s, row, p + 20, tail + 12);
  hpsput32(p + 68, hpacwire(row[AC_RS_PRIVMASK]));
  hpsput32(p + 72, 12 * n);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t *e = list + 8 + 9 * static_cast<size_t>(i);
    uint8_t *o = p + 76 + 12 * static_cast<size_t>(i);
    std::memset(o, ' ', 8);
    std::memcpy(o, e, strnlen(reinterpret_cast<const char *>(e), 8));
    put32h(o + 8, hpacwire(e[8]));  // the profile words go in host order
  }
  std::free(list);
  hpsput32(tail, hpacwire(row[AC_RS_GROUPPRV]));
  std::memcpy(tail + 4, row + AC_RS_GROUP, 8);
  if (snetsendall(s->ocb->sock, p, static_cast<int64_t>(total)) != 0) return HPSO_RC_LSTRSEND;
  return after(s);
}

// Sends a per-record change reply: 0 or the request's send status.
hs_rc_t sendchange(const Scan *s, const uint8_t *reply, int32_t total) {
  return snetsendall(s->ocb->sock, reply, total) == 0 ? 0 : HPSO_RC_CHGSEND;
}

// '<': the resource ACL's words changed when the request gives any; a kind-68 record.
hs_rc_t hpsolstlcb(void *data, hpac_hdl_t *h, const uint8_t *row, const hp_usertok_t *owner) {
  auto *s = static_cast<Scan *>(data);
  if (!take(s, h, row, false)) return 0;
  const uint8_t priv = row[AC_RS_PRIVMASK];
  hs_rc_t st = 0;
  if (s->word != 0 || s->gword != 0) {
    const int32_t u = univ(row);
    st = acrsapd(h->store, &h->usertok, owner, static_cast<uint8_t>(s->res.cls), s->rowkey, s->word | u,
                 s->gword | u);
    if (st < 0) return st;
  }
  uint8_t r[108];
  header(r, HPSO_LSTLREPLY, 108, st);
  names(s, row, r + 20, r + 76);
  hpsput32(r + 68, hpacwire(priv));
  hpsput32(r + 72, 0);
  if (hs_rc_t rc = sendchange(s, r, 108); rc != 0) return rc;
  return after(s);
}

// '=': the user's profile ACL added or changed; a kind-69 record.
hs_rc_t hpsolstecb(void *data, hpac_hdl_t *h, const uint8_t *row, const hp_usertok_t *owner) {
  auto *s = static_cast<Scan *>(data);
  if (!take(s, h, row, true)) return 0;
  const uint8_t priv = row[AC_RS_PRIVMASK];
  const hs_rc_t st = acprapd(h->store, &h->usertok, owner, static_cast<uint8_t>(s->res.cls), s->rowkey, s->user,
                             s->word | univ(row));
  if (st < 0) return st;
  uint8_t r[104];
  header(r, HPSO_LSTEREPLY, 104, st);
  names(s, row, r + 20, r + 72);
  hpsput32(r + 68, hpacwire(priv));
  if (hs_rc_t rc = sendchange(s, r, 104); rc != 0) return rc;
  return after(s);
}

// '?': the resource ACL deleted; a kind-72 record.
hs_rc_t hpsolstqcb(void *data, hpac_hdl_t *h, const uint8_t *row, const hp_usertok_t *owner) {
  auto *s = static_cast<Scan *>(data);
  if (!take(s, h, row, false)) return 0;
  const hs_rc_t st = acrsdel(h->store, &h->usertok, owner, static_cast<uint8_t>(s->res.cls), s->rowkey, univ(row));
  if (st < 0) return st;
  uint8_t r[100];
  header(r, HPSO_LSTQREPLY, 100, st);
  names(s, row, r + 20, r + 68);
  if (hs_rc_t rc = sendchange(s, r, 100); rc != 0) return rc;
  return after(s);
}

// Runs a scanning request over the handle and ends it with its status reply: a failure of the scan (a
// callback's included), else 0x8000034b when nothing matched, else 773.
hs_rc_t scan(hps_ocb_t *ocb, Scan *s, hpac_scanfn_t fn) {
  s->ocb = ocb;
  hpac_hdl_t *h = ocb->acl;
  s->rowkey = static_cast<char *>(std::malloc(static_cast<size_t>(h->store->w) + 1));
  if (s->rowkey == nullptr) return hpsoerr(ocb, HPAC_RC_NOMEM);
  int32_t n = 0;
  const hs_rc_t rc = hpacscan(h, s->res.cls, HPAC_SCAN_RESTART | HPAC_SCAN_EXCL, fn, s, &n);
  std::free(s->rowkey);
  std::free(s->out);
  s->rowkey = nullptr;
  s->out = nullptr;
  hs_rc_t status = HPSO_RC_ENDLIST;
  if (rc < 0) {
    hpacerr(h, "hpacscan failure", rc);
    status = rc;
  } else if (s->count == 0) {
    status = HPSO_RC_NOMATCH;
  }
  return hpsoerr(ocb, status);
}

}  // namespace

hs_rc_t hpsousr(hps_ocb_t *ocb, const hps_operreq_t *req) {
  const int32_t blen = bodylen(req);
  if (blen < 12) return hpsoerr(ocb, HS_RC_INVALID);
  const int32_t plen = hpsget32(body(ocb) + 8);
  // The path must lie inside the body and hold no NUL of its own.
  if (plen < 1 || plen > blen - 12 || plen > HPSO_PATHMAX || std::memchr(ocb->buf + 12, 0, static_cast<size_t>(plen)))
    return hpsoerr(ocb, HS_RC_INVALID);
  if (ocb->acl != nullptr) {
    hpacclose(ocb->acl);
    ocb->acl = nullptr;
  }
  std::memset(ocb->actuser, ' ', 8);
  ocb->actuser[8] = '\0';
  std::memcpy(ocb->actuser, ocb->buf, strnlen(ocb->buf, 8));
  hs_rc_t rc = hptokmake(ocb->actuser, ocb->group, &ocb->acttoken);
  if (rc != 0) return hpsoerr(ocb, rc);
  // The reply echoes the path as received; it is built first, so the path copy is its tail.
  auto *r = static_cast<uint8_t *>(std::malloc(24 + static_cast<size_t>(plen) + 1));
  if (r == nullptr) return hpsoerr(ocb, HPAC_RC_NOMEM);
  header(r, HPSO_USRREPLY, 24 + plen, 0);
  hpsput32(r + 20, plen);
  std::memcpy(r + 24, ocb->buf + 12, static_cast<size_t>(plen));
  r[24 + plen] = 0;
  rc = hpacopen(reinterpret_cast<const char *>(r + 24), &ocb->token, &ocb->acttoken, ocb->special, &ocb->acl);
  if (rc != 0) {
    ocb->acl = nullptr;
    std::free(r);
    return hpsoerr(ocb, rc);
  }
  const bool sent = snetsendall(ocb->sock, r, 24 + plen) == 0;
  std::free(r);
  return sent ? 0 : hs_rc(0x80000359);
}

hs_rc_t hpsolstr(hps_ocb_t *ocb, const hps_operreq_t *req) {
  Scan s;
  if (hs_rc_t rc = resource(ocb, req, HPSO_LSTR_BODY, 40, &s.res); rc != 0) return hpsoerr(ocb, rc);
  return scan(ocb, &s, hpsolstrcb);
}

hs_rc_t hpsolstq(hps_ocb_t *ocb, const hps_operreq_t *req) {
  Scan s;
  if (hs_rc_t rc = resource(ocb, req, HPSO_LSTR_BODY, 40, &s.res); rc != 0) return hpsoerr(ocb, rc);
  return scan(ocb, &s, hpsolstqcb);
}

hs_rc_t hpsolstl(hps_ocb_t *ocb, const hps_operreq_t *req) {
  Scan s;
  if (hs_rc_t rc = resource(ocb, req, HPSO_LSTL_BODY, 48, &s.res); rc != 0) return hpsoerr(ocb, rc);
  s.word = hpsget32(body(ocb) + 40);
  s.gword = hpsget32(body(ocb) + 44);
  return scan(ocb, &s, hpsolstlcb);
}

hs_rc_t hpsolste(hps_ocb_t *ocb, const hps_operreq_t *req) {
  Scan s;
  if (hs_rc_t rc = resource(ocb, req, HPSO_LSTE_BODY, 52, &s.res); rc != 0) return hpsoerr(ocb, rc);
  s.word = hpsget32(body(ocb) + 48);
  if (s.word == 0) return hpsoerr(ocb, HPSO_RC_ENDLIST);
  // A profile entry names one user: a blank name would be taken as the group of every requester without one.
  if (noname(ocb->buf + 40, 8)) return hpsoerr(ocb, HS_RC_INVALID);
  std::memcpy(s.user, ocb->buf + 40, 8);
  return scan(ocb, &s, hpsolstecb);
}

hs_rc_t hpsoacladd(hps_ocb_t *ocb, const hps_operreq_t *req) {
  Resource r;
  if (hs_rc_t rc = resource(ocb, req, HPSO_ADD_BODY, 56, &r); rc != 0) return hpsoerr(ocb, rc);
  hpac_hdl_t *h = ocb->acl;
  if (ocb->special == 0 && hpacsameuser(&h->optok, &h->usertok) == 0) return hpsoerr(ocb, HPSO_RC_NOTSELF);
  const char *b = ocb->buf;
  // "_ALL_" (of the table or of its columns) and an empty name name no single resource to add.
  if (r.keylen <= 0 || r.wild != 0 || noname(b, 32) || (r.cls == AC_KIND_COLUMN && noname(b + 56, 32)))
    return hpsoerr(ocb, HS_RC_INVALID);
  hs_rc_t rc = 0;
  if (b[40] == ' ') {
    rc = hpacadd(h, r.cls, r.key, hpsget32(body(ocb) + 48), hpsget32(body(ocb) + 52));
    if (rc != 0) {
      hslog("ACL add failed: Resid=%s Reason=%s\n", r.key, hserrtxt(rc));
      return hpsoerr(ocb, rc);
    }
  } else {
    // The model's name is the 8 bytes at 40 (the privilege words follow it), blank-padded to 32.
    char model[32];
    std::memset(model, ' ', sizeof model);
    std::memcpy(model, b + 40, 8);
    Resource m;
    m.keylen = hpacmkkey(r.cls, model, b + 32, b + 56, m.key, &m.wild);
    if (m.keylen <= 0) return hpsoerr(ocb, HS_RC_INVALID);
    rc = hpacaddmodel(h, r.cls, r.key, m.key);
    if (rc != 0) {
      hslog("ACL model add failed: Resid=%s Reason=%s\n", r.key, hserrtxt(rc));
      return hpsoerr(ocb, rc);
    }
  }
  uint8_t reply[20];
  header(reply, HPSO_ADDREPLY, 20, 0);
  return snetsendall(ocb->sock, reply, 20) == 0 ? 0 : hs_rc(0x80000359);
}
