// Index point (see hpiepnt.h). The request's lengths are checked against the body received and the index's
// key length before anything is copied; the outcome of the range start goes to the client in the reply, which
// also says whether a delivery was running and whether the range is empty.
#include "hpiepnt.h"

#include <cctype>
#include <cstring>

#include "daidx.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwhplan.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "ixfile.h"

namespace {

constexpr uint32_t kRangeKinds = 0x228;   // description bits of indexes that serve key ranges
constexpr uint32_t kStoredClause = 0x40000;  // table header flag: the table has a stored clause
constexpr uint32_t kDelivered = HP_OS_IXPOINTED;
constexpr uint32_t kPointSetup = 0x10;    // state: the WHERE set-up runs for an index point

// The reply: kind 29, the status, the delivery flag and the empty-range flag.
void reply(HPDGCB *gcb, hs_rc_t status, int32_t delivered, int32_t empty) {
  char r[28];
  hprplyhdr(r, 29, 28, status);
  hpput32(r + 20, static_cast<uint32_t>(delivered));
  hpput32(r + 24, static_cast<uint32_t>(empty));
  hpsnsend(gcb, r, 28);
}

// Reads one bound of the body: its length, the key (left in the body) and the operator character.
bool bound(hp_body_t &b, int32_t *len, const char **key, int32_t *op) {
  *len = b.i32();
  if (b.bad || *len < 0 || *len > b.len - b.pos) return false;
  *key = *len > 0 ? b.bytes(*len) : nullptr;
  *op = b.i32();
  return !b.bad;
}

}  // namespace

hs_rc_t hpixcopen(hp_yoehdl_t *t, const char *name, int32_t namelen, hp_ixctx_t **out) {
  *out = nullptr;
  auto *f = static_cast<da_fid_t *>(t->table);
  da_icbpub_t *d = nullptr;
  hs_rc_t rc = DAQUERYICB(f, name, namelen, &d);
  if (rc != 0) return rc;
  if (d == nullptr || (d->flags & kRangeKinds) == 0) {
    rc = HP_RC_IXPNTBAD;
    hslog("Bad YIEPNT request: Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, namelen,
          name, hserrtxt(rc));
    return rc;
  }
  da_idxname_t n;
  n.len = static_cast<uint16_t>(namelen);
  std::memcpy(n.name, name, static_cast<size_t>(namelen));
  ix_file_t *ix = nullptr;
  rc = ixopen(f, &n, (d->flags & 0x20) != 0 ? IX_OPEN_GLOBAL : 0, 1, t->nls_enc, &ix);
  if (rc == 1282) rc = 0;  // an index not finished cleanly still reads
  if (rc != 0) {
    if (ix != nullptr) (void)ixclose(ix);
    return rc;
  }
  const int32_t cap = d->keylen > 0 ? d->keylen : 0;
  auto *c = static_cast<hp_ixctx_t *>(hsmemcal(1, sizeof(hp_ixctx_t) + 2 * static_cast<size_t>(cap)));
  if (c == nullptr) {
    (void)ixclose(ix);
    return HP_RC_NOMEMH;
  }
  c->ix = ix;
  c->namelen = static_cast<int16_t>(namelen);
  std::memcpy(c->name, name, static_cast<size_t>(namelen));
  c->desc = d;
  c->keycap = cap;
  c->lokey = reinterpret_cast<uint8_t *>(c + 1);
  c->hikey = c->lokey + cap;
  *out = c;
  return 0;
}

hs_rc_t hpixcset(hp_ixctx_t *c, const void *lokey, int32_t lolen, int32_t loop, const void *hikey, int32_t hilen,
                 int32_t hiop) {
  if (lolen < 0 || hilen < 0 || lolen > c->keycap || hilen > c->keycap) {
    c->status = HP_RC_IXPNTBAD;
    return c->status;
  }
  c->lokind = std::toupper(loop & 0xff) == 'G' ? 2 : 3;
  c->hikind = std::toupper(hiop & 0xff) == 'L' ? 4 : 5;
  c->lolen = lolen;
  c->hilen = hilen;
  if (lolen > 0) std::memcpy(c->lokey, lokey, static_cast<size_t>(lolen));
  if (hilen > 0) std::memcpy(c->hikey, hikey, static_cast<size_t>(hilen));
  c->status = c->ix->IXGSETPNT(c->ix, lolen > 0 ? c->lokey : nullptr, c->lokind, lolen, hilen > 0 ? c->hikey : nullptr,
                               c->hikind, hilen, 0);
  return c->status;
}

void hpiepnt(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char name[32];
  body.fixed(name, 32);
  hp_yoehdl_t *t = hpyoeget(gcb, id, "hp/src/hpiepnt", 78);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  const int32_t namelen = hptrim(name, 32);
  // 1. No delivery runs past this point; the contexts an index point replaces go.
  (void)hpstopdp(t, 0);
  (void)hpclsbyc(t);
  (void)hpfrwhc(t);
  (void)hpfrgrp(t);
  (void)hpfrixc(t);
  const int32_t delivered = (t->state & kDelivered) != 0 ? 1 : 0;
  t->state &= ~kDelivered;
  auto *f = static_cast<da_fid_t *>(t->table);
  hs_rc_t rc = 0;
  // 2. The keys this open added reach the index first.
  if (t->indexes != nullptr) rc = hpflix1(t, name, namelen);
  // 3. The index, when it can serve key ranges, and its context.
  hp_ixctx_t *c = nullptr;
  if (rc == 0) rc = hpixcopen(t, name, namelen, &c);
  // The bounds: every length inside the body, no key longer than the index key.
  int32_t lolen = 0, hilen = 0, loop = 0, hiop = 0;
  const char *lokey = nullptr, *hikey = nullptr;
  if (rc == 0 && (!bound(body, &lolen, &lokey, &loop) || !bound(body, &hilen, &hikey, &hiop) ||
                  lolen > c->keycap || hilen > c->keycap)) {
    rc = HP_RC_IXPNTBAD;
    hslog("Bad YIEPNT request: Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, namelen,
          name, hserrtxt(rc));
  }
  // 4. A table with a stored clause gets its WHERE contexts without a clause.
  if (rc == 0 && f->hdr != nullptr && (f->hdr->flags & kStoredClause) != 0 && t->wherectx == nullptr) {
    const uint32_t had = t->state & kPointSetup;
    t->state |= kPointSetup;
    rc = hpwhplan(t, nullptr, 0, nullptr, 0);
    t->state = (t->state & ~kPointSetup) | had;
  }
  // 5. The context on the handle, and the range.
  int32_t empty = 1;
  if (rc == 0) {
    t->ixreadctx = c;
    rc = hpixcset(c, lokey, lolen, loop, hikey, hilen, hiop);
    if (rc == 0 && c->status == 0) empty = 0;
  } else if (c != nullptr) {
    (void)ixclose(c->ix);
    hsmemfre(c);
  }
  // 6. The reply carries the outcome; the method itself succeeds.
  reply(gcb, rc, delivered, empty);
  call->status = 0;
}
