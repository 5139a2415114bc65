// Table close (YOECLS): stops row delivery left running, records sort information, type name and label,
// flushes the header, finishes the indexes being kept, reports the row count, unique-key rejects and the
// compression ratio, and frees the open-table handle. It always answers with its own reply.
#include <cstring>
#include <string>

#include "dafidops.h"
#include "daliom.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "hpfryoe.h"
#include "hpgetterm.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

constexpr int32_t kSortLen = 528, kMaxKeys = 128;
constexpr hs_rc_t HP_RC_HDRFLAG = hs_rc(0x800003a8);

void put_be64(char *p, uint64_t v) {
  hpput32(p, static_cast<uint32_t>(v >> 32));
  hpput32(p + 4, static_cast<uint32_t>(v));
}

void padded(char *out, const char *p, int32_t len, int32_t n) {
  std::memset(out, ' ', static_cast<size_t>(n));
  if (p != nullptr && len > 0) std::memcpy(out, p, static_cast<size_t>(std::min(len, n)));
}

// Whether the table holds sort information.
bool has_sort(const da_fid_t *fid) {
  if (fid->sortinfo != nullptr) return dale_get32(fid->sortinfo + 12) != 0;
  return fid->fcb != nullptr && dale_get32(fid->fcb->sort + 12) != 0;
}

}  // namespace

void hpoecls(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  uint32_t cflags = static_cast<uint32_t>(body.i32());
  char sraw[8];
  body.fixed(sraw, 8);
  const char *s16 = body.bytes(2);
  const uint16_t shalf = s16 != nullptr ? static_cast<uint16_t>((static_cast<uint8_t>(s16[0]) << 8) | static_cast<uint8_t>(s16[1])) : 0;
  const int32_t n = body.i32();
  const int32_t l1 = body.i32();
  hp_yoehdl_t *t = body.bad ? nullptr : hpyoeget(gcb, id, "hp/src/hpoecls", __LINE__);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  // The sort record holds 128 keys; the key list is empty or n words.
  if (n < 0 || n > kMaxKeys || (l1 != 0 && l1 != 4 * n)) {
    call->status = HP_RC_BADID;
    return;
  }
  const char *keys = body.bytes(l1);
  char name8[8];
  body.fixed(name8, 8);
  const int32_t l2 = body.i32();
  if (body.bad || l2 < 0 || l2 > 256) {
    call->status = body.bad ? HP_RC_NOBODY : HP_RC_BADID;
    return;
  }
  const char *label = body.bytes(l2);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hs_rc_t status = 0;
  // 2: row delivery still running.
  if (t->state & HP_OS_DELIVERING) {
    hslog("Assertion failed: %s/%d\n", "hp/src/hpoecls", __LINE__);
    t->state &= ~HP_OS_DELIVERING;
    if (hs_rc_t rc = hpgetterm(t); rc != 0)
      hslog("hpoecls: hpgetterm failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
    status = HP_RC_BADID;
  }
  // Row delivery stops before the table's share is taken for the header (steps 3 and 5): a delivery thread
  // still needs the read share (after a row lock it waited for, or to read on), and would wait for this
  // thread while this thread's teardown waits for it.
  if (t->dlv_ctl != nullptr || t->dlv_thread != nullptr) {
    if (const hs_rc_t rc = hpstopdp(t, HP_SD_RAISE); rc < 0 && rc != hs_rc(0x8000033e) && rc != hs_rc(0x80000391))
      hslog("hpoecls: Row delivery did not stop on %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name,
            hserrtxt(rc));
  }
  auto *fid = static_cast<da_fid_t *>(t->table);
  const bool input = t->open_mode == 0;
  if (fid != nullptr && !input) {
    // 3: sort information.
    uint8_t rec[kSortLen] = {};
    bool setit = false;
    if ((t->state & HP_OS_CHANGED) || n == 0) {
      setit = has_sort(fid);
    } else {
      std::memcpy(rec, sraw, 8);
      dale_put16(rec + 8, shalf);
      int32_t placed = 0;
      if (l1 != 0) {
        for (int32_t i = 0; i < n; ++i) dale_put32(rec + 16 + 4 * i, hpget32(keys + 4 * i));
        placed = n;
      } else {
        for (int32_t i = 0; i < fid->ncols && fid->vars != nullptr && placed < n; ++i) {
          const uint8_t sb = fid->vars[i].attr[0];
          const int32_t pos = sb & 0x7f;
          if (sb == 0 || pos < 1 || pos > n) continue;
          const int32_t col = (sb & 0x80) ? -fid->vars[i].nvar0 : fid->vars[i].nvar0;
          dale_put32(rec + 16 + 4 * (pos - 1), static_cast<uint32_t>(col));
          ++placed;
        }
      }
      dale_put32(rec + 12, static_cast<uint32_t>(placed));
      setit = true;
    }
    if (setit) {
      const hs_rc_t rc = DASETSORTINFO(fid, rec, kSortLen);
      if (rc != 0) status = rc;
      if (rc < 0)
        hslog("DASETSORTINFO failed: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
    }
    // The header: type name, label, damaged mark.
    da_dshdr_t *hd = fid->hdr;
    bool changed = false;
    if (hd->flags & 0x80000) {
      hd->flags &= ~0x80000u;
      changed = true;
      status = HP_RC_HDRFLAG;
    }
    if (name8[0] != '\0' && std::memcmp(hd->memtype, name8, 8) != 0) {
      std::memcpy(hd->memtype, name8, 8);
      changed = true;
    }
    if (l2 > 0 && (hd->labellen != l2 || std::memcmp(hd->label, label, static_cast<size_t>(l2)) != 0)) {
      hd->labellen = static_cast<uint16_t>(l2);
      std::memset(hd->label, 0, sizeof hd->label);
      std::memcpy(hd->label, label, static_cast<size_t>(l2));
      changed = true;
    }
    if ((t->openflags & HP_OE_FORCESAVE) && (cflags & 1)) {
      hd->flags |= 0x8;
      changed = true;
    }
    if (t->openflags & HP_OE_FORCESAVE) cflags = 0;
    if (changed || (hd->flags & 0x100003)) {
      hs_rc_t rc;
      if (fid->share_ok && (rc = DASETSHARE(fid, 2)) < 0)
        hslog("hpoecls: DASETSHARE failed on %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      if (hs_rc_t rc = DAFLUSH(fid, changed ? 1 : 0); rc != 0) {
        hslog("DAFORCE failed for header update: Member=%.*s Reason=%s\n", static_cast<int>(t->namelen), t->name,
              hserrtxt(rc));
        status = rc;
      }
    }
  }
  // 4: row count and unique-key rejects.
  int64_t rows = fid != nullptr ? fid->hdr->rows : 0;
  const bool abort = (cflags & 1) != 0;
  const int64_t rejects = !abort && t->nrejected > 0 ? t->nrejected : 0;
  // 5: dynamic locking with row update.
  if ((t->da_options & 0x40000000) && (t->openflags & HP_OE_UPDATE) && fid != nullptr && fid->share_ok) {
    if (hs_rc_t rc = DASETSHARE(fid, 2); rc < 0) {
      hslog("hpoecls: DASETSHARE failed on %.*s: Reason=%s\n", static_cast<int>(t->namelen), t->name, hserrtxt(rc));
      status = 778;
    }
  }
  // 6: the index handles finish.
  if (t->indexes != nullptr && !abort && hpfrixs(t, 0) != 0 && fid != nullptr && fid->fcb != nullptr) {
    for (const da_idxname_t &nm : fid->fcb->idxnames) {
      da_icbpub_t *q = nullptr;
      if (DAQUERYICB(fid, nm.name, nm.len, &q) != 0 || q == nullptr || (q->flags & 0x8) == 0) continue;
      if (q->statB >= 0 && q->statB < rows) rows = q->statB;
      if (status == 0) status = fid->ixerror == hs_rc(0x80000523) ? 779 : 778;
    }
  }
  // 7: compression ratio.
  double ratio = 0;
  if (fid != nullptr && (fid->hdr->flags & 0x1) && rows > 0 && fid->hdr->rowlen > 0) {
    double stored = 0;
    if (DAINFO(fid, 1, &stored, nullptr) == 0)
      ratio = (1.0 - stored / (static_cast<double>(fid->hdr->rowlen) * static_cast<double>(rows))) * 100.0;
  }
  // 8: warnings.
  if (status == 0) {
    if (t->state & HP_OS_WARN777) status = 777;
    else if (t->state & HP_OS_WARN36F) status = hs_rc(0x2000036f);
    else if (t->state & HP_OS_WARN3A2) status = hs_rc(0x200003a2);
    else if (t->pending[2]) status = 901;
    else if (t->warn_b != 0) status = t->warn_b;
    else if (t->warn_a != 0) status = t->warn_a;
  }
  char names[72];
  padded(names, t->uniq_name_a, rejects > 0 ? t->uniq_name_a_len : 0, 32);
  padded(names + 32, t->dupname, rejects > 0 ? t->dupnamelen : 0, 8);
  padded(names + 40, t->lastix, rejects > 0 ? t->lastixlen : 0, 32);
  // 9: the handle goes (the teardown takes the domain's mutex for the unlink itself).
  hpfrvdefs(t);
  if (hs_rc_t rc = hpfryoe(t, (cflags & 1) ? HP_FR_DISCARD : 0); rc < 0) status = rc;
  // 10: the reply.
  const char *msg = status != 0 ? hserrtxt(status) : nullptr;
  const int32_t ml = msg != nullptr ? static_cast<int32_t>(std::strlen(msg)) + 1 : 0;
  std::string r(static_cast<size_t>(20 + 4 + ml + 96), '\0');
  char *p = r.data();
  hprplyhdr(p, 8, static_cast<int32_t>(r.size()), status);
  hpput32(p + 20, static_cast<uint32_t>(ml));
  if (ml > 0) std::memcpy(p + 24, msg, static_cast<size_t>(ml));
  char *b = p + 24 + ml;
  put_be64(b, static_cast<uint64_t>(rows));
  put_be64(b + 8, static_cast<uint64_t>(rejects));
  std::memcpy(b + 16, names, 72);
  uint64_t bits;
  std::memcpy(&bits, &ratio, 8);
  put_be64(b + 88, bits);
  hpsnsend(gcb, p, static_cast<int64_t>(r.size()));
  call->status = 0;
}
