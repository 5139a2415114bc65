// The commands of a data server's or the record-level proxy's console on a console record: a user's open
// tables ('(') and one of them (')'), the users of a table ('+'), the members of its library ('.'), the
// description of an open or of a member with the records that follow it (',' and '/'), the console's
// connections ('T'), the selection of a proxy connection ('b'), operator mode (64), proxy actions ('A'),
// cancelling and killing a connection ('V') and record locks ('U'). Bodies go plain; every field of a reply
// is read only from inside the reply.
#include <algorithm>
#include <cstring>

#include "hpdereq.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxoper.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hsbodyrd.h"
#include "mcnctx.h"

namespace {

using uchar = unsigned char;

uchar *ub(char *p) { return reinterpret_cast<uchar *>(p); }

void copy8(char *to, const char *from) {
  if (from != nullptr) {
    std::memcpy(to, from, 8);
  } else {
    std::memset(to, ' ', 8);
  }
}

hs_rc_t shortreply() {
  hstmsg(611, 75);
  return HPX_RC_FAILED;
}

hs_bodyrd_t reader(const hpxxchg_t &x) { return hs_bodyrd_t{reinterpret_cast<const uchar *>(x.body), x.bodylen}; }

void header(const hpxxchg_t &x, hpxrplyhdr_t *h) {
  h->kind = x.kind;
  h->total = x.total;
  std::memcpy(h->tag, "RPLY", 4);
  h->status = x.status;
  h->severity = x.severity;
}

// A text of a description record: its length and its place in the receive area (null when empty).
void text(hs_bodyrd_t &r, hpxcontext_t *t) {
  int32_t n = 0;
  const char *p = r.text(&n);
  t->len = n;
  t->text = n > 0 ? p : nullptr;
}

void bytes(hs_bodyrd_t &r, char *to, int64_t n) {
  const uchar *p = r.bytes(n);
  if (p != nullptr) std::memcpy(to, p, static_cast<size_t>(n));
}

// The path of an open-table record: at most 255 bytes kept, their number in the length byte.
void path(hs_bodyrd_t &r, hpxconopen_t *out) {
  int32_t n = 0;
  const char *p = r.text(&n);
  const int32_t k = std::min(n, 255);
  std::memset(out->path, 0, sizeof out->path);
  std::memcpy(out->path, p, static_cast<size_t>(k));
  out->pathlen = static_cast<uint8_t>(k);
}

// One command with one reply: the reply in *x.
template <typename Fill>
hs_rc_t command(hpxoper_t *op, hpxxchg_t *x, int32_t code, int64_t n, Fill fill) {
  hs_rc_t rc = 0;
  char *b = hpxopbegin(op, x, 0, n, &rc);
  if (b == nullptr) return rc;
  fill(b);
  return hpxxdo(x, code);
}

// A listing step of command `code`: on the first call the command (body of `n` bytes that `fill` writes)
// and its first record, else the next record of the open listing (1 when it is not open).
template <typename Fill>
hs_rc_t step(hpxoper_t *op, hpxxchg_t *x, int32_t code, int32_t first, int64_t n, Fill fill) {
  if (first == 0) return hpxopnext(op, x, 0, code);
  const hs_rc_t rc = command(op, x, code, n, fill);
  if (rc != 0) return rc;
  op->open = code;
  hpxopnote(op, x, code);
  return 0;
}

auto keybody(const char *key8) {
  return [key8](char *b) { copy8(b, key8); };
}

// The description request of ',' (44) or '/' (47): the first record through `first`, then one following
// record a call into `next`.
template <typename First>
hs_rc_t describe(hpxoper_t *op, int32_t code, const char *key8, const char *member32, hpxconfollow_t *next,
                 int32_t firstcall, First parse) {
  hpxxchg_t x;
  if (firstcall == 0) {
    // The following records the first one announced; none left: nothing is read.
    if (next == nullptr) return HPX_RC_FAILED;
    if (op == nullptr || op->open != code) return 0;
    hs_rc_t rc = hpxopnext(op, &x, 0, code);
    if (rc != 0) return rc;
    hs_bodyrd_t r = reader(x);
    std::memset(next, 0, sizeof *next);
    header(x, &next->hdr);
    bytes(r, next->name, 32);
    text(r, &next->t1);
    next->a = r.i32();
    text(r, &next->t2);
    next->b = r.i32();
    text(r, &next->t3);
    text(r, &next->t4);
    next->value = r.i64();
    next->c = r.i32();
    next->d = r.i32();
    text(r, &next->t5);
    return r.ok ? 0 : shortreply();
  }
  const int64_t n = code == '/' ? 44 : 40;
  hs_rc_t rc = command(op, &x, code, n, [&](char *b) {
    copy8(b, key8);
    std::memset(b + 8, ' ', 32);
    if (member32 != nullptr) std::memcpy(b + 8, member32, 32);
    if (code == '/') hpdeput32(ub(b + 40), 0);
  });
  if (rc != 0) return rc;
  hs_bodyrd_t r = reader(x);
  int32_t following = 0;
  if (!parse(x, r, &following)) return shortreply();
  if (following > 0) {
    op->open = code;
    op->left = following;
  }
  return 0;
}

}  // namespace

hs_rc_t hpxconopens(hpxoper_t *op, hpxconopen_t *out, const char *user8, int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = step(op, &x, '(', first, 8, keybody(user8));
  if (rc != 0) return rc;
  hs_bodyrd_t r = reader(x);
  out->count = r.i32();
  out->pos = r.i32();
  path(r, out);
  bytes(r, out->name, 8);
  out->access = r.i32();
  bytes(r, out->key, 8);
  return r.ok ? 0 : shortreply();
}

hs_rc_t hpxcontable(hpxoper_t *op, hpxconopen_t *out, const char *key8) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = command(op, &x, ')', 8, keybody(key8));
  if (rc != 0) return rc;
  hs_bodyrd_t r = reader(x);
  r.i32();
  path(r, out);
  int32_t n = 0;
  r.text(&n);
  for (int i = 0; i < 3; ++i) {
    r.i32();
    r.text(&n);
  }
  r.i32();
  bytes(r, out->name, 8);
  out->access = r.i32();
  if (!r.ok) return shortreply();
  out->count = 1;
  out->pos = 1;
  copy8(out->key, key8);
  return 0;
}

hs_rc_t hpxconusers(hpxoper_t *op, hpxconopener_t *out, int32_t first, const char *key8) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = step(op, &x, '+', first, 8, keybody(key8));
  if (rc != 0) return rc;
  if (x.bodylen < 56) return shortreply();
  out->count = hpdeget32(x.body);
  out->pos = hpdeget32(x.body + 4);
  std::memcpy(out->name, x.body + 8, 32);
  std::memcpy(out->field, x.body + 40, 8);
  out->w1 = hpdeget32(x.body + 48);
  out->w2 = hpdeget32(x.body + 52);
  copy8(out->key, key8);
  return 0;
}

hs_rc_t hpxconmembers(hpxoper_t *op, hpxconmember_t *out, int32_t first, const char *key8) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = step(op, &x, '.', first, 8, keybody(key8));
  if (rc != 0) return rc;
  std::memset(out, 0, sizeof *out);
  header(x, &out->hdr);
  // A status reply (an empty library) carries the header only.
  if (x.severity != 0) return 0;
  hs_bodyrd_t r = reader(x);
  out->v1 = r.i32();
  out->counter = r.i32();
  bytes(r, out->raw, 40);
  out->v2 = r.i32();
  return r.ok ? 0 : shortreply();
}

hs_rc_t hpxconopendesc(hpxoper_t *op, hpxconopndesc_t *out, const char *key8, const char *member32,
                       hpxconfollow_t *next, int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  return describe(op, ',', key8, member32, next, first, [out](const hpxxchg_t &x, hs_bodyrd_t &r, int32_t *n) {
    std::memset(out, 0, sizeof *out);
    header(x, &out->hdr);
    bytes(r, out->name, 32);
    out->rows = r.i64();
    for (int32_t &v : out->v) v = r.i32();
    bytes(r, out->raw8a, 8);
    bytes(r, out->raw40, 40);
    bytes(r, out->raw8b, 8);
    out->access = r.i32();
    text(r, &out->t1);
    out->v6 = r.i32();
    text(r, &out->t2);
    for (int32_t &v : out->w) v = r.i32();
    *n = out->w[1];
    return r.ok;
  });
}

hs_rc_t hpxconmemdesc(hpxoper_t *op, hpxconmemdesc_t *out, const char *key8, const char *member32,
                      hpxconfollow_t *next, int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  return describe(op, '/', key8, member32, next, first, [out](const hpxxchg_t &x, hs_bodyrd_t &r, int32_t *n) {
    std::memset(out, 0, sizeof *out);
    header(x, &out->hdr);
    bytes(r, out->name, 32);
    out->rows = r.i64();
    out->v1 = r.i32();
    bytes(r, out->raw56, 56);
    out->access = r.i32();
    text(r, &out->t1);
    out->v2 = r.i32();
    text(r, &out->t2);
    for (int32_t &v : out->w) v = r.i32();
    *n = out->w[1];
    return r.ok;
  });
}

hs_rc_t hpxconconns(hpxoper_t *op, hpxconconn_t *out, int32_t first) {
  if (out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = step(op, &x, 'T', first, 0, [](char *) {});
  if (rc != 0) return rc;
  if (x.severity == 1) return 1;
  hs_bodyrd_t r = reader(x);
  out->id = r.i32();
  bytes(r, out->user, 8);
  bytes(r, out->name2, 8);
  return r.ok ? 0 : shortreply();
}

hs_rc_t hpxconselect(hpxoper_t *op, const char *user, int32_t id) {
  const int32_t n = user != nullptr ? static_cast<int32_t>(strnlen(user, 8)) : 0;
  hpxxchg_t x;
  hs_rc_t rc = command(op, &x, 'b', 12 + int64_t{n}, [&](char *b) {
    hpdeput32(ub(b), op->lib->libid);
    hpdeput32(ub(b + 4), n);
    if (n > 0) std::memcpy(b + 8, user, static_cast<size_t>(n));
    hpdeput32(ub(b + 8 + n), id);
  });
  if (rc != 0) return rc;
  return x.severity == 1 ? 1 : 0;
}

hs_rc_t hpxopermode(hpxoper_t *op, int32_t value) {
  hpxxchg_t x;
  return command(op, &x, 64, 4, [value](char *b) { hpdeput32(ub(b), value); });
}

hs_rc_t hpxopproxy(hpxoper_t *op, int32_t action, const hpxproxyrec_t *target, int32_t state) {
  if (target == nullptr) return HPX_RC_FAILED;
  const auto n = static_cast<int32_t>(std::strlen(target->text)) + 1;
  hpxxchg_t x;
  hs_rc_t rc = command(op, &x, 'A', 20 + int64_t{n}, [&](char *b) {
    hpdeput32(ub(b), action);
    hpdeput32(ub(b + 4), target->second);
    hpdeput32(ub(b + 8), target->first);
    hpdeput32(ub(b + 12), target->third);
    hpdeput32(ub(b + 16), n);
    std::memcpy(b + 20, target->text, static_cast<size_t>(n));
  });
  if (rc != 0) return rc;
  // After a cancel or a shutdown the connection record keeps the caller's new proxy state.
  if ((action == 2 || action == 32) && op->lib->conn != nullptr) op->lib->conn->proxystate = state;
  return 0;
}

hs_rc_t hpxopkill(hpxoper_t *op, int32_t id, int32_t mode) {
  hpxxchg_t x;
  return command(op, &x, 'V', 8, [&](char *b) {
    hpdeput32(ub(b), id);
    hpdeput32(ub(b + 4), mode == 1 ? 1 : 2);
  });
}

hs_rc_t hpxopunlock(hpxoper_t *op, const char *member, int64_t row, int32_t mode, hpxconlock_t *out) {
  if (member == nullptr || out == nullptr) return HPX_RC_FAILED;
  hpxxchg_t x;
  hs_rc_t rc = command(op, &x, 'U', 48, [&](char *b) {
    hpdeput32(ub(b), op->lib->libid);
    // The whole name (up to 32 characters), zero-filled, so that a long name names its own member.
    std::memset(b + 4, 0, 32);
    std::memcpy(b + 4, member, strnlen(member, 32));
    hpdeput32(ub(b + 36), mode == 1 ? 1 : 2);
    hpdeput64(ub(b + 40), row);
  });
  if (rc != 0) return rc;
  hs_bodyrd_t r = reader(x);
  out->id = r.i32();
  bytes(r, out->name1, 8);
  bytes(r, out->name2, 8);
  return r.ok ? 0 : shortreply();
}
