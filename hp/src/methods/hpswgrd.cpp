// The grid driver (see hpswgrd.h). The driver sizes its worker pool by the WHERE threads and the member count
// and joins the workers in index order; the first failure, other than the client closing the data path,
// becomes the delivery status, and only a clean end writes the end-of-data word.
#include "hpswgrd.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dafidops.h"
#include "daiocb.h"
#include "damdf.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpsock.h"
#include "hpswdrive.h"
#include "hpterm.h"
#include "hpwhplan.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"
#include "vvgcb.h"

namespace {

constexpr uint32_t kClusterFlag = 0x80;  // header flag: a cluster
constexpr int32_t kInfoGrid = 17, kInfoMember = 5, kInfoSlots = 10;

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }
bool stopped(const hp_yoehdl_t *t) { return t->dlv_stop.load(std::memory_order_acquire) != 0; }
int32_t namelen(const hp_yoehdl_t *t) { return t->namelen > 0 && t->namelen <= 32 ? t->namelen : 0; }

int32_t gridof(hp_yoehdl_t *t) {
  da_fid_t *f = fidof(t);
  if (f == nullptr || f->hdr == nullptr || (f->hdr->flags & kClusterFlag) == 0) return 0;
  int32_t g = 0;
  return DAINFO(f, kInfoGrid, &g, nullptr) == 0 && g != 0 ? 1 : 0;
}

int32_t membersof(hp_yoehdl_t *t) {
  int32_t w[2] = {0, 0};
  return DAINFO(fidof(t), kInfoSlots, w, nullptr) == 0 && w[0] > 0 ? w[0] : 0;
}

// The member's cluster rows, from its slot record (slot, member handle, first and last row).
int64_t rowsof(hp_yoehdl_t *t, int32_t i) {
  unsigned char rec[88] = {};
  std::memcpy(rec, &i, 4);
  if (DAINFO(fidof(t), kInfoMember, rec, nullptr) != 0) return 0;
  int64_t first = 0, last = 0;
  std::memcpy(&first, rec + 72, 8);
  std::memcpy(&last, rec + 80, 8);
  return last >= first ? last - first + 1 : 0;
}

// The grid read frame reads the member whose slot the cursor's last-completed field names.
hs_rc_t readof(hp_dlvthr_t *st, int32_t i, bool first) {
  da_iovec_t &el = *st->rdvec;
  el.pos = first ? 1 : -1;
  el.count = 0;
  st->cursor->lastdone = i;
  return DAREADV(st->cursor, 1);
}

// The table's read share for a whole member (only for tables opened with share handling).
hs_rc_t takeshare(hp_dlvthr_t *st) {
  da_fid_t *f = fidof(st->handle);
  if (!f->share_ok) return 0;
  if (hs_rc_t rc = DASETSHARE(f, DA_SHRREAD); rc != 0) {
    (void)DASETSHARE(f, DA_SHRCLEAR);
    return rc;
  }
  st->holds_share = 1;
  return 0;
}
void dropshare(hp_dlvthr_t *st) {
  if (st->holds_share == 0) return;
  (void)DASETSHARE(fidof(st->handle), DA_SHRCLEAR);
  st->holds_share = 0;
}

// Delivers member i: window after window until its row count is reached or it ends; every window once.
hs_rc_t member(hp_dlvthr_t *st, int32_t i) {
  hp_yoehdl_t *t = st->handle;
  const int64_t rows = hp_gridops.rows(t, i);
  const int32_t rowlen = static_cast<int32_t>(fidof(t)->hdr->rowlen > 0 ? fidof(t)->hdr->rowlen : 1);
  if (rows <= 0) return 0;
  if (hs_rc_t rc = takeshare(st); rc != 0) return rc;
  hs_rc_t rc = 0;
  int64_t done = 0;
  bool first = true;
  while (done < rows) {
    if (stopped(t)) {
      rc = HP_RC_DLVSTOP;
      break;
    }
    rc = hp_gridops.read(st, i, first);
    first = false;
    const bool end = rc == DA_RC_ENDTAB;
    if (rc != 0 && !end) break;
    rc = 0;
    // A window never reaches past the member's rows.
    const int32_t got = static_cast<int32_t>(std::min<int64_t>(std::max(st->rdvec->count, 0), rows - done));
    const int64_t *nums = st->rdvec->rownums;
    for (int32_t k = 0; k < got && rc == 0; ++k)
      rc = hpdlvappend(st, st->window.rows + static_cast<int64_t>(k) * rowlen, nums != nullptr ? nums[k] : done + k + 1);
    done += got;
    if (rc != 0 || end || got == 0) break;
  }
  dropshare(st);
  return rc;
}

// The delivery itself; the status it ends with.
hs_rc_t drive(hp_yoehdl_t *t) {
  hs_rc_t rc = 0;
  // 1. The WHERE contexts: made here for BY alone; a grid delivery without either is inconsistent.
  if (t->wherectx == nullptr) {
    if (t->byctx == nullptr) return HP_RC_DLVBAD;
    if ((rc = hpwhcinit(t)) != 0) return rc;
    t->wh_made_here = 1;
  }
  // Sorting member streams for BY is the BY drivers' work.
  if (t->byctx != nullptr || t->grpctx != nullptr) return HP_RC_NOTYET;
  // 2. Every member gets the whole range.
  if ((rc = hpwhcfull(t)) != 0) return rc;
  // 3. One unit of demand per member; the workers share the members.
  const int32_t n = hp_gridops.members(t);
  int32_t workers = std::min(std::max(t->wh_threads, 1), n);
  if (workers > 0) {
    if (t->dlv_slots_cap < workers) {
      hsmemfre(t->dlv_slots);
      t->dlv_slots = static_cast<hp_dlvslot_t *>(hsmemcal(static_cast<size_t>(workers), sizeof(hp_dlvslot_t)));
      t->dlv_slots_cap = t->dlv_slots != nullptr ? workers : 0;
      if (t->dlv_slots == nullptr) return HP_RC_DLVNOMEM;
    }
    t->dlv_workers = workers;
    t->dlv_next_member = 0;
    t->wh_members = std::max(t->wh_members, 0);
    hs_rc_t startrc = 0;
    int32_t started = 0;
    for (int32_t i = 0; i < workers; ++i) {
      hp_dlvslot_t *s = new (&t->dlv_slots[i]) hp_dlvslot_t{};
      s->handle = t;
      s->index = i;
      s->status.store(-1);
      if (vvcrthrd(nullptr, nullptr, hpswgwork, s, 0, &s->thread, 0x16) != 0 || s->thread == nullptr) {
        s->thread = nullptr;
        hpperror(t->gcb, "hpswgrd: thr_create failed");
        startrc = HP_RC_DLVTHR;
        t->dlv_stop.store(1);
        break;
      }
      ++started;
    }
    hs_rc_t first = 0;
    for (int32_t i = 0; i < started; ++i) {
      hp_dlvslot_t &s = t->dlv_slots[i];
      (void)hsthrjoin(s.thread, &s.thread, nullptr);
      const hs_rc_t ws = s.status.load();
      if (ws < 0 && ws != HP_RC_DPCLOSED && ws != HP_RC_DLVSTOP && ws != -1)
        hslog("hpswgrd: Member=%.*s Reason=%s\n", namelen(t), t->name, hserrtxt(ws));
      if (first == 0 && ws != 0 && ws != HP_RC_DPCLOSED) first = ws == -1 ? HP_RC_DLVSTOP : ws;
    }
    rc = startrc != 0 ? startrc : first;
  }
  // 4. The end-of-data word.
  if (rc == 0) rc = t->dlv_ctl != nullptr && t->dlv_ctl->eod != nullptr ? t->dlv_ctl->eod(t) : hpdpeod(t);
  return rc;
}

}  // namespace

hp_gridops_t hp_gridops = {gridof, membersof, rowsof, readof};

int32_t hpswgnext(hp_yoehdl_t *t) {
  (void)hslock(&t->lock_b);
  int32_t i = -1;
  if (!stopped(t) && t->dlv_next_member >= 0 && t->dlv_next_member < hp_gridops.members(t)) i = t->dlv_next_member++;
  (void)hsunlock(&t->lock_b);
  return i;
}

void *hpswgwork(void *arg) {
  auto *slot = static_cast<hp_dlvslot_t *>(arg);
  hp_yoehdl_t *t = slot->handle;
  // 1-4. The worker's state: its own grid cursor returning row numbers, a random-access read buffer.
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_CURSOR | HP_DT_RANDOM | HP_DT_WORKER | HP_DT_CURNUMS, &st);
  if (rc != 0) {
    slot->status.store(rc);
    if (st != nullptr) st->flags &= ~HP_DT_PREPARED;
    return nullptr;
  }
  if (st->cursor->rowsperbuf != st->rows_per_rdbuf) hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 2042);
  st->slot = slot;
  st->worker = slot->index;
  slot->status.store(0);
  // 5-7. Members from the shared counter until none is left.
  for (;;) {
    if (stopped(t)) {
      rc = HP_RC_DLVSTOP;
      break;
    }
    const int32_t i = hpswgnext(t);
    if (i < 0) {
      if (stopped(t)) rc = HP_RC_DLVSTOP;
      break;
    }
    if ((rc = member(st, i)) != 0) break;
  }
  if (rc == 0) rc = hpdlvflush(st);
  slot->status.store(rc);
  st->flags &= ~HP_DT_PREPARED;
  return nullptr;
}

void *hpswgrd(void *arg) {
  auto *t = static_cast<hp_yoehdl_t *>(arg);
  hs_rc_t rc = hsexitpush(hpdlvend, t);
  if (rc != 0) {
    t->last_status.store(rc);
    hpdlvend(t);
    return nullptr;
  }
  t->dlv_activity.fetch_or(HP_ACT_EVAL);
  rc = drive(t);
  t->last_status.store(rc);
  t->dlv_activity.fetch_and(~HP_ACT_EVAL);
  return nullptr;
}
