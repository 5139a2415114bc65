// The supervisor's requests on an operator session: the ACL user and library (':'), the ACL listing ('>'),
// addition (';'), changes ('<', '='), deletion ('?'), the connection list ('&'), a command on the server
// node ('M'), a server log line ('y'), the refresh of the libname or parameter file ('Z') and the
// password-database conversation ('Y'). Each body goes out scrambled behind a plain header; every field of
// a reply is read only from inside the reply. The password command's bytes are wiped from the send area
// once sent.
#include <cstddef>
#include <cstring>

#include "hpdereq.h"
#include "hpxcat.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxoper.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hsbodyrd.h"
#include "mcnctx.h"
#include "mcutil.h"

namespace {

using uchar = unsigned char;

constexpr char kBlanks[33] = "                                ";

uchar *ub(char *p) { return reinterpret_cast<uchar *>(p); }

// A name field as the caller gave it, or blanks for none.
const char *field(const char *p) { return p != nullptr ? p : kBlanks; }
bool blank(const char *p) { return p == nullptr || p[0] == ' ' || p[0] == '\0'; }

// The two 32-byte names of an ACL request at p1 and p2: a second name that is given goes first.
void aclnames(char *p1, char *p2, const char *name1, const char *name2) {
  const bool second = !blank(name2);
  std::memcpy(p1, second ? name2 : field(name1), 32);
  std::memcpy(p2, second ? field(name1) : kBlanks, 32);
}

// A reply whose fields do not fit its body: (611, 75).
hs_rc_t shortreply() {
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

hs_bodyrd_t reader(const hpxxchg_t &x) { return hs_bodyrd_t{reinterpret_cast<const uchar *>(x.body), x.bodylen}; }

constexpr int32_t kSecure = HPX_XF_SECURE;

// A listing step of method `m`: on the first call the request (the body `fill` writes into `n` bytes),
// else the next reply. 1 at the end of the listing, else 0 with the record in *x, or a failure.
template <typename Fill>
hs_rc_t aclstep(hpxoper_t *op, hpxxchg_t *x, int32_t m, int32_t first, int64_t n, Fill fill) {
  hs_rc_t rc = 0;
  if (first != 0) {
    char *b = hpxopbegin(op, x, kSecure, n, &rc);
    if (b == nullptr) return rc;
    fill(b);
    if ((rc = hpxxdo(x, m)) != 0) return rc;
    op->open = m;
    hpxopnote(op, x, m);
  } else if ((rc = hpxopnext(op, x, kSecure, m)) != 0) {
    return rc;
  }
  return x->severity == 1 ? 1 : 0;
}

// A request with one text in its reply ({length, text}): the text left in the receive area.
hs_rc_t textreply(const hpxxchg_t &x, const char **text, int32_t *len) {
  hs_bodyrd_t r = reader(x);
  int32_t n = 0;
  const char *t = r.text(&n);
  if (!r.ok) return shortreply();
  *text = n > 0 ? t : nullptr;
  *len = n;
  return 0;
}

// A request whose body is {length, text}: the reply in *x.
hs_rc_t textreq(hpxoper_t *op, hpxxchg_t *x, int32_t m, const char *text, int32_t len) {
  if (len < 0 || (len > 0 && text == nullptr)) return HPX_RC_FAILED;
  hs_rc_t rc = 0;
  char *b = hpxopbegin(op, x, kSecure, 4 + int64_t{len}, &rc);
  if (b == nullptr) return rc;
  hpdeput32(ub(b), len);
  if (len > 0) std::memcpy(b + 4, text, static_cast<size_t>(len));
  return hpxxdo(x, m);
}

}  // namespace

hs_rc_t hpxsousr(hpxoper_t *op, char *user8, const char *qual32) {
  if (op == nullptr || op->lib == nullptr || user8 == nullptr) return HPX_RC_FAILED;
  hpxlib_t *lib = op->lib;
  if (user8[0] == ' ') {
    // The library's own login user when it has one, else the connection's, blank-padded to 8.
    const char *u = lib->shared != 0 || lib->conn == nullptr ? lib->user : lib->conn->user;
    std::memset(user8, ' ', 8);
    std::memcpy(user8, u, strnlen(u, 8));
  }
  const char *path = lib->srvpath != nullptr ? lib->srvpath : "";
  int32_t plen = lib->srvpath != nullptr ? lib->srvpathlen : 0;
  char *made = nullptr;
  if (lib->level > 0 && !blank(qual32)) {
    // The path with the qualifier below it, its zero byte counted.
    hpxcatpath(path, plen, qual32, &plen, &made);
    if (made == nullptr) return HPX_RC_NOMEM;
    path = made;
  }
  hpxxchg_t x;
  hs_rc_t rc = 0;
  char *b = hpxopbegin(op, &x, kSecure, 12 + int64_t{plen}, &rc);
  if (b != nullptr) {
    std::memcpy(b, user8, 8);
    hpdeput32(ub(b + 8), plen);
    if (plen > 0) std::memcpy(b + 12, path, static_cast<size_t>(plen));
    rc = hpxxdo(&x, ':');
    if (rc == 0 && x.bodylen < 4) rc = shortreply();
  }
  mcnfree(made);
  return rc;
}

hs_rc_t hpxsolstr(hpxoper_t *op, const char *name1, const char *type8, const char *name2, hpxacllst_t **out,
                  int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = aclstep(op, &x, '>', first, 72, [&](char *b) {
    aclnames(b, b + 40, name1, name2);
    std::memcpy(b + 32, field(type8), 8);
  });
  if (rc != 0) return rc;
  hs_bodyrd_t r = reader(x);
  const uchar *names = r.bytes(48);
  const int32_t rights = r.i32();
  const int32_t n = r.i32();
  const uchar *entries = r.bytes(n);
  const int32_t grights = r.i32();
  const uchar *group = r.bytes(8);
  const uchar *second = r.bytes(32);
  if (!r.ok || n % 12 != 0) return shortreply();
  mcnpool_t *pool = mcnctx()->pool2;
  auto *a = static_cast<hpxacllst_t *>(mcalloc(pool, sizeof(hpxacllst_t), 0x2006));
  auto *e = static_cast<char *>(mcalloc(pool, static_cast<size_t>(n > 0 ? n : 1), 0x2004));
  if (a == nullptr || e == nullptr) {
    if (a != nullptr) mcfree(pool, a);
    if (e != nullptr) mcfree(pool, e);
    return HPX_RC_NOMEM;
  }
  std::memcpy(a->name, names, 32);
  std::memcpy(a->type, names + 32, 8);
  std::memcpy(a->owner, names + 40, 8);
  std::memcpy(a->name2, second, 32);
  a->rights = rights;
  if (n > 0) std::memcpy(e, entries, static_cast<size_t>(n));
  a->entries = e;
  a->nentries = n / 12;
  a->grights = grights;
  std::memcpy(a->group, group, 8);
  *out = a;
  return 0;
}

hs_rc_t hpxsoacladd(hpxoper_t *op, const char *name1, const char *type8, const char *name2, int32_t rights,
                    const char *model8, int32_t grights) {
  hpxxchg_t x;
  hs_rc_t rc = 0;
  char *b = hpxopbegin(op, &x, kSecure, 88, &rc);
  if (b == nullptr) return rc;
  aclnames(b, b + 56, name1, name2);
  std::memcpy(b + 32, field(type8), 8);
  std::memcpy(b + 40, field(model8), 8);
  hpdeput32(ub(b + 48), rights);
  hpdeput32(ub(b + 52), grights);
  return hpxxdo(&x, ';');
}

hs_rc_t hpxsolstl(hpxoper_t *op, const char *name1, const char *type8, const char *name2, int32_t rights,
                  hpxaclrow_t *out, int32_t first, int32_t grights) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = aclstep(op, &x, '<', first, 80, [&](char *b) {
    aclnames(b, b + 48, name1, name2);
    std::memcpy(b + 32, field(type8), 8);
    hpdeput32(ub(b + 40), rights);
    hpdeput32(ub(b + 44), grights);
  });
  if (rc != 0) return rc;
  if (x.bodylen < 88) return shortreply();
  std::memcpy(out->name, x.body, 48);
  std::memcpy(out->name2, x.body + 56, 32);
  out->rights = hpdeget32(x.body + 48);
  out->word2 = hpdeget32(x.body + 52);
  return 0;
}

hs_rc_t hpxsolste(hpxoper_t *op, const char *name1, const char *type8, const char *name2, const char *user8,
                  int32_t rights, hpxaclrow_t *out, int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = aclstep(op, &x, '=', first, 84, [&](char *b) {
    aclnames(b, b + 52, name1, name2);
    std::memcpy(b + 32, field(type8), 8);
    std::memcpy(b + 40, field(user8), 8);
    hpdeput32(ub(b + 48), rights);
  });
  if (rc != 0) return rc;
  if (x.bodylen < 84) return shortreply();
  std::memcpy(out->name, x.body, 48);
  std::memcpy(out->name2, x.body + 52, 32);
  out->rights = hpdeget32(x.body + 48);
  return 0;
}

hs_rc_t hpxsolstq(hpxoper_t *op, const char *name1, const char *type8, const char *name2, hpxaclrow_t *out,
                  int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = aclstep(op, &x, '?', first, 72, [&](char *b) {
    aclnames(b, b + 40, name1, name2);
    std::memcpy(b + 32, field(type8), 8);
  });
  if (rc != 0) return rc;
  if (x.bodylen < 80) return shortreply();
  std::memcpy(out->name, x.body, 80);
  return 0;
}

hs_rc_t hpxsoconn(hpxoper_t *op, char **list, int32_t *length) {
  if (op == nullptr || list == nullptr || length == nullptr) return HPX_RC_FAILED;
  *list = nullptr;
  *length = 0;
  hpxxchg_t x;
  hs_rc_t rc = 0;
  char *b = hpxopbegin(op, &x, kSecure | HPX_XF_SECREPLY, 4, &rc);
  if (b == nullptr) return rc;
  hpdeput32(ub(b), op->nonce);
  if ((rc = hpxxdo(&x, '&')) != 0) return rc;
  hs_bodyrd_t r = reader(x);
  const int32_t n = r.i32();
  const uchar *entries = r.bytes(n);
  if (!r.ok) return shortreply();
  if (n == 0) return 0;
  auto *copy = static_cast<char *>(mcalloc(mcnctx()->pool2, static_cast<size_t>(n), 0x2004));
  if (copy == nullptr) return HPX_RC_NOMEM;
  std::memcpy(copy, entries, static_cast<size_t>(n));
  *list = copy;
  *length = n;
  return 0;
}

hs_rc_t hpxsosys(hpxoper_t *op, const char *cmd, int32_t cmdlen, const char **text, int32_t *textlen,
                 int32_t *status) {
  if (text == nullptr || textlen == nullptr || status == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = textreq(op, &x, 'M', cmd, cmdlen);
  if (rc != 0) return rc;
  if ((rc = textreply(x, text, textlen)) != 0) return rc;
  // The command's exit status travels in the header.
  *status = x.status;
  return 0;
}

hs_rc_t hpxsolog(hpxoper_t *op, const char *text, int32_t len, const char **out, int32_t *outlen) {
  if (out == nullptr || outlen == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = textreq(op, &x, 'y', text, len);
  return rc != 0 ? rc : textreply(x, out, outlen);
}

hs_rc_t hpxslref(hpxoper_t *op, int32_t what, const char **text, int32_t *textlen) {
  if (text == nullptr || textlen == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = 0;
  char *b = hpxopbegin(op, &x, kSecure, 8, &rc);
  if (b == nullptr) return rc;
  hpdeput32(ub(b), what == 1 ? 1 : 0);
  hpdeput32(ub(b + 4), what == 1 ? 0 : 1);
  if ((rc = hpxxdo(&x, 'Z')) != 0) return rc;
  return textreply(x, text, textlen);
}

namespace {

// Copies a text field of the reader into a field of `width` bytes (the length as received).
void pwtext(hs_bodyrd_t &r, int32_t *len, char *f, size_t width) {
  int32_t n = 0;
  const char *t = r.text(&n);
  *len = n;
  std::memcpy(f, t, n < static_cast<int32_t>(width) ? static_cast<size_t>(n) : width);
}

// A user entry into the record: -1 at the end record, 0 with the entry, or a failure. A record of the
// wide layout (kind 139) carries the groups as one text of 8-byte names, which fill texts 3 to 7.
hs_rc_t pwuser(hpxpwcmd_t *pw, const hpxxchg_t &x) {
  hs_bodyrd_t r = reader(x);
  if (r.i32() != 0) return r.ok ? -1 : shortreply();
  std::memset(&pw->t1len, 0, offsetof(hpxpwcmd_t, namelen) - offsetof(hpxpwcmd_t, t1len));
  pwtext(r, &pw->t1len, pw->t1, 8);
  pw->v1 = r.i32();
  pwtext(r, &pw->t2len, pw->t2, 32);
  if (x.kind == 139) {
    int32_t n = 0;
    const char *g = r.text(&n);
    for (int32_t i = 0; i < 5 && 8 * i < n; ++i) {
      const int32_t k = n - 8 * i < 8 ? n - 8 * i : 8;
      pw->t3[i].len = k;
      std::memcpy(pw->t3[i].text, g + 8 * i, static_cast<size_t>(k));
    }
  } else {
    for (hpxpwtext8_t &t : pw->t3) pwtext(r, &t.len, t.text, 8);
  }
  pw->v2 = r.i32();
  pwtext(r, &pw->t8len, pw->t8, 32);
  pwtext(r, &pw->t9len, pw->t9, 32);
  pw->v3 = r.i32();
  return r.ok ? 0 : shortreply();
}

// A name entry into the record: -1 at the end record, 0 with the entry, or a failure.
hs_rc_t pwname(hpxpwcmd_t *pw, const hpxxchg_t &x) {
  hs_bodyrd_t r = reader(x);
  if (r.i32() != 0) return r.ok ? -1 : shortreply();
  pw->namelen = 0;
  std::memset(pw->name, 0, sizeof pw->name);
  pw->zero = 0;
  pwtext(r, &pw->namelen, pw->name, 8);
  return r.ok ? 0 : shortreply();
}

// The next entry of the conversation's phase (1 user entries, 2 name entries).
hs_rc_t pwentry(hpxpwcmd_t *pw, int32_t phase) {
  hpxoper_t *op = pw->oper;
  pw->userflag = phase == 1 ? 1 : 0;
  pw->nameflag = phase == 2 ? 1 : 0;
  // Only the kind of entries the open conversation is at can be read.
  if (op->open == 'Y' && op->left != phase) return -1;
  hpxxchg_t x;
  const hs_rc_t rc = hpxopnext(op, &x, kSecure, 'Y');
  if (rc == 1) return -1;
  if (rc != 0) return rc;
  return phase == 1 ? pwuser(pw, x) : pwname(pw, x);
}

}  // namespace

hs_rc_t hpxsopwd(hpxpwcmd_t *pw, int32_t *phase) {
  if (pw == nullptr || phase == nullptr || pw->oper == nullptr) return HPX_RC_FAILED;
  hpxoper_t *op = pw->oper;
  if (op->opsock != nullptr && op->opsock->broken != 0) return hpxxgone();
  if (*phase == 1 || *phase == 2) return pwentry(pw, *phase);
  hpxxchg_t x;
  hs_rc_t rc = textreq(op, &x, 'Y', pw->cmd, pw->cmdlen);
  // The command (a password among its words) is not left in the send area.
  if (op->opsock != nullptr && op->opsock->frame != nullptr)
    hpxwipe(op->opsock->frame, static_cast<size_t>(op->opsock->framecap));
  if (rc != 0) return rc;
  hs_bodyrd_t r = reader(x);
  int32_t n = 0;
  const char *t = r.text(&n);
  const int32_t users = r.i32(), names = r.i32();
  if (!r.ok) return shortreply();
  const int32_t k = pw->reply == nullptr ? 0 : n < pw->replycap ? n : pw->replycap;
  if (k > 0) std::memcpy(pw->reply, t, static_cast<size_t>(k));
  pw->replylen = k;
  pw->userflag = 0;
  pw->nameflag = 0;
  if (users == 0 && names == 0) return 0;
  // The entries follow: the conversation stays open on the session until their end records.
  op->open = 'Y';
  op->left = users != 0 ? 1 : 2;
  op->pwnames = users != 0 && names != 0 ? 1 : 0;
  *phase = op->left;
  return pwentry(pw, *phase);
}
