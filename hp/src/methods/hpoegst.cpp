// The sequential delivery methods of an open table (see hpoegst.h). All three stop the table's delivery
// threads before they change the handle, so that a BY context or an observation range never changes under
// a running delivery.
#include "hpoegst.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dacdf.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hpaccess.h"
#include "hpfryoe.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpwhplan.h"
#include "hpwire.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hssrvlib.h"

namespace {

constexpr hs_rc_t kDamaged = hs_rc(0x80000345);   // the table or an index is damaged
constexpr hs_rc_t kNoRead = hs_rc(0x8000031e);    // the open holds no READ
constexpr hs_rc_t kNoDpath = hs_rc(0x80000348);   // no data-path connection
constexpr hs_rc_t kLockNeedsAck = hs_rc(0x80000376);  // record-level locking without acknowledgements
constexpr hs_rc_t kNothing = 773;                 // a table without rows to deliver
constexpr uint32_t kStoredText = 0x40000;         // header flag: the table keeps a stored WHERE text

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

}  // namespace

void hpoeord(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoeord", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  const int32_t n = body.i32();
  const int32_t L = body.i32();
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // 1. The key list in the server's byte order, on a 4-byte boundary of the receive buffer.
  const char *keys = body.p + body.pos;
  if ((reinterpret_cast<uintptr_t>(keys) & 3) != 0) {
    hslog("Assertion failed: %s/%d", "hp/src/hpoeord", __LINE__);
    call->status = HP_RC_BADID;
    return;
  }
  // 2. No delivery, no index point context, no old order.
  (void)hpstopdp(t, 0);
  (void)hpfrixc(t);
  (void)hpclsbyc(t);
  // The list must hold exactly the n keys the request names, each a column of the table.
  da_fid_t *fid = fid_of(t);
  if (n < 0 || n > (body.len - body.pos) / 4 || static_cast<int64_t>(L) != 4 * static_cast<int64_t>(n)) {
    call->status = HP_RC_BADID;
    return;
  }
  // 3. The context: head, keys, slots.
  auto *c = static_cast<hp_byctx_t *>(hsmemcal(1, sizeof(hp_byctx_t) + 8 * static_cast<size_t>(n)));
  if (c == nullptr) {
    call->status = HP_RC_NOMEMH;
    return;
  }
  c->key_count = n;
  c->keys = reinterpret_cast<int32_t *>(c + 1);
  c->key_aux = c->keys + n;
  for (int32_t i = 0; i < n; ++i) {
    int32_t k;
    std::memcpy(&k, keys + 4 * i, 4);
    const int64_t col = k < 0 ? -int64_t{k} : k;  // INT32_MIN has no positive int32
    if (col < 1 || col > fid->ncols) {
      hsmemfre(c);
      call->status = HP_RC_BADID;
      return;
    }
    c->keys[i] = k;
    c->key_bytes += fid->vars[col - 1].nlng;
  }
  const bool keepnum = (fid->flags & 1) == 0;  // the row number is the last key unless the open said otherwise
  const int32_t rowlen = t->dlvlen > 0 ? t->dlvlen : static_cast<int32_t>(fid->hdr->rowlen);
  c->sort_key_len = keepnum ? c->key_bytes + 8 : c->key_bytes;
  c->sort_entry_len = keepnum ? rowlen : rowlen + 8;
  c->sort_method = t->quick_sort != 0 ? 57 : 0;
  t->byctx = c;
  // 5.
  (void)hprplymsg(call->gcb, 24, 0, false, nullptr, 0);
}

void hpoegst(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(gcb, body.i32(), "hp/src/hpoegst", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  const int32_t L = body.i32();
  if (!body.bad && L > 0) (void)body.bytes(L);
  const int64_t first = body.i64();
  const int32_t options = body.i32();
  const int64_t last = body.i64();
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  // 1. Damaged tables and opens without READ.
  if ((t->state & HP_OS_DAMAGED) != 0) {
    call->status = kDamaged;
    return;
  }
  if ((t->acl_rights & HP_AM_READ) == 0) {
    call->status = kNoRead;
    return;
  }
  // 2. No running delivery; a data path; acknowledgements with record-level locks.
  (void)hpstopdp(t, 0);
  if (t->datasock < 0) {
    call->status = kNoDpath;
    return;
  }
  if ((t->openflags & HP_OE_RECLOCK) != 0 && t->ixreadctx == nullptr && (options & HP_GS_ACK) == 0) {
    call->status = kLockNeedsAck;
    return;
  }
  // 3. A table without a row length has nothing to deliver.
  da_fid_t *fid = fid_of(t);
  if (fid->hdr->rowlen == 0) {
    call->status = kNothing;
    return;
  }
  // 4. A table with a stored WHERE text is planned even without a clause of the client.
  bool planned = false;
  if ((fid->hdr->flags & kStoredText) != 0 && t->wherectx == nullptr) {
    if (hs_rc_t rc = hpwhplan(t, nullptr, 0, nullptr, 0); rc < 0) {
      call->status = rc;
      return;
    }
    planned = true;
    if (t->wh_state == WH_ALWAYS_FALSE) t->wh_threads = 1;
  }
  // 5. A cluster with members on other servers, delivered without a WHERE context: its members opened.
  if (fid->cfcb != nullptr && t->wherectx == nullptr) {
    int32_t grid = 0, members = 0;
    hs_rc_t rc = DAINFO(fid, 17, &grid, nullptr);
    if (rc == 0 && grid != 0 && (rc = DAINFO(fid, 10, &members, nullptr)) == 0) rc = dacopengridmembers(fid, members);
    if (rc != 0) {
      call->status = rc;
      return;
    }
  }
  // 6. The observation range.
  if (first >= 1 && first > t->obs_first) t->obs_first = first;
  if (last > 0) t->obs_last = last;
  // 7. A fresh trace file for this request's notes.
  const bool trace = (t->wh_options & 0x2) != 0;
  if (trace && !planned) {
    if (gcb->out != nullptr) std::fclose(gcb->out);
    gcb->out = std::tmpfile();
  }
  // 8. The start.
  const hs_rc_t rc = hpgetstart(t, first == -1 ? HP_GS_MODE2 : 0, options);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  // 9. The reply: row format and the trace.
  char *text = nullptr;
  int64_t tlen = 0;
  if (trace && gcb->out != nullptr) {
    std::fflush(gcb->out);
    if (hsfslurp(fileno(gcb->out), &text, &tlen) != 0) {
      text = nullptr;
      tlen = 0;
    }
  }
  const int32_t T = tlen > 1 ? static_cast<int32_t>(tlen - 1) : 0;
  char *extra = static_cast<char *>(hsmemget(static_cast<size_t>(8 + T)));
  if (extra == nullptr) {
    hsmemfre(text);
    call->status = HP_RC_NOMEMH;
    return;
  }
  const int32_t fmt = (t->state & HP_OS_ROWSRAW) != 0 ? 1 : (t->state & HP_OS_ROWSMODE2) != 0 ? -1 : 0;
  hpput32(extra, static_cast<uint32_t>(fmt));
  hpput32(extra + 4, static_cast<uint32_t>(T));
  if (T > 0) std::memcpy(extra + 8, text, static_cast<size_t>(T));
  hsmemfre(text);
  (void)hprplymsg(gcb, 120, rc, false, extra, 8 + T);
  hsmemfre(extra);
}

void hpoegtr(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc < 0) {
    call->status = rc;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, body.i32(), "hp/src/hpoegtr", __LINE__);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  (void)hpstopdp(t, HP_SD_RAISE);
}
