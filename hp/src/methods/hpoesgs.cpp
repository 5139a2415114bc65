// Group-by notes, row unlock and sort information of an open table (see hpoesgs.h).
#include "hpoesgs.h"

#include <cstring>

#include "dafidops.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "whgsnotes.h"

namespace {

constexpr int32_t kSortLen = 528, kMaxKeys = 128;

// Whether the table holds sort information.
bool has_sort(const da_fid_t *fid) {
  if (fid->sortinfo != nullptr) return dale_get32(fid->sortinfo + 12) != 0;
  return fid->fcb != nullptr && dale_get32(fid->fcb->sort + 12) != 0;
}

}  // namespace

void hpoesgs(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc != 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoesgs", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  // No WHERE thread may still add to the notes.
  (void)hpstopdp(t, 0);
  const char *text = nullptr;
  int32_t len = 0;
  if (t->grpctx != nullptr && t->grpctx->state != nullptr) whgsnotes(t->grpctx->state, &text, &len);
  if (text == nullptr) len = 0;
  const int32_t total = 24 + len;
  if (hs_rc_t rc = hpsndneed(call->gcb, total); rc != 0) {
    call->status = rc;
    return;
  }
  char *b = call->gcb->sndbuf;
  hprplyhdr(b, 92, total, 0);
  hpput32(b + 20, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(b + 24, text, static_cast<size_t>(len));
  hpsnsend(call->gcb, b, total);
}

void hpoeulk(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 12, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  const int64_t obs = body.i64();
  hp_yoehdl_t *t = hpyoeget(call->gcb, id, "hp/src/hpoeulk", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  hs_rc_t rc = 0;
  if (t->lmt.plm != nullptr) {
    if ((t->state & HP_OS_SKIPLOCKED) != 0) {
      t->state &= ~HP_OS_SKIPLOCKED;
      rc = t->lmt.unlockset != nullptr ? t->lmt.unlockset(t) : lmtunlockset(t);
    } else {
      rc = t->lmt.unlock != nullptr ? t->lmt.unlock(t, obs) : lmtunlock(t, obs);
    }
    if (t->lk_last_row == obs) t->lk_last_row = 0;
  }
  if (rc < 0) {
    call->status = rc;
    return;
  }
  (void)hprplybare(call->gcb, 93, rc);
}

void hpoesort(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 22, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  char raw[8];
  body.fixed(raw, 8);
  const char *h = body.bytes(2);
  const uint16_t half = h != nullptr ? static_cast<uint16_t>((static_cast<uint8_t>(h[0]) << 8) | static_cast<uint8_t>(h[1])) : 0;
  const int32_t n = body.i32();
  const int32_t l = body.i32();
  // The record holds 128 keys; the key list is empty or n words, and lies inside the body.
  const char *keys = (l > 0 && n > 0 && n <= kMaxKeys && l == 4 * n) ? body.bytes(l) : nullptr;
  if (body.bad || (n > 0 && (n > kMaxKeys || (l != 0 && l != 4 * n))) || (n <= 0 && l != 0)) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, id, "hp/src/hpoesort", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  auto *fid = static_cast<da_fid_t *>(t->table);
  hs_rc_t rc = 0;
  uint8_t rec[kSortLen] = {};
  bool setit = false;
  if (n >= 1) {
    std::memcpy(rec, raw, 8);
    dale_put16(rec + 8, half);
    int32_t placed = 0;
    if (keys != nullptr) {
      for (int32_t i = 0; i < n; ++i) dale_put32(rec + 16 + 4 * i, hpget32(keys + 4 * i));
      placed = n;
    } else {
      // The keys from the columns' sort bytes: position in the low 7 bits, descending in the top bit.
      for (int32_t i = 0; i < fid->ncols && fid->vars != nullptr && placed < n; ++i) {
        const uint8_t sb = fid->vars[i].attr[0];
        const int32_t pos = sb & 0x7f;
        if (sb == 0 || pos < 1 || pos > n) continue;
        const int32_t col = (sb & 0x80) ? -fid->vars[i].nvar0 : fid->vars[i].nvar0;
        dale_put32(rec + 16 + 4 * (pos - 1), static_cast<uint32_t>(col));
        ++placed;
      }
      if (placed < n) hslog("Assertion failed: %s/%d\n", "hp/src/hpoesort", __LINE__);
    }
    dale_put32(rec + 12, static_cast<uint32_t>(placed));
    setit = true;
  } else if (n == 0) {
    setit = has_sort(fid);  // an all-zero record clears it
  }
  if (setit) {
    rc = DASETSORTINFO(fid, rec, kSortLen);
    if (rc < 0)
      hslog("DASETSORTINFO failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
  }
  (void)hprplybare(call->gcb, 99, rc);
}
