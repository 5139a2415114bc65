// DriveEval and its workers: the per-member plan of a delivery (hpswmplan), the pool of worker threads
// (hpswwork), and the hand-out of units of work under the handle's unit mutex (NextUnit), which also moves
// a worker's cursor, read buffer and WHERE tree to the member of its unit.
#include "hpswdrive.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hpsock.h"
#include "hpswby.h"
#include "hsopt.h"
#include "hphdl.h"
#include "hpterm.h"
#include "hpwhplan.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hsutil.h"
#include "ixrowset.h"
#include "vvgcb.h"
#include "wheval1.h"
#include "wheval3.h"
#include "whgetrowtree.h"
#include "whgs.h"
#include "whnode.h"

namespace {

constexpr uint32_t kPlacedFlags = 0x100003;  // header flags: rows kept in whole physical blocks
constexpr uint32_t kExtraBytes = 0x100000;   // header flag: buffers carry the table's extra block bytes
constexpr uint32_t kOpenAllRows = 0x2000;    // open flag: deleted rows are read too
constexpr uint32_t kCursorRows = DA_IOF_BUFFERED | DA_IOF_RANDOM | DA_IOF_ROWPOS;  // cursor mode 0x19
constexpr int32_t kUnitsPerWorker = 64;  // listed units of an EVAL1 segment list that make a worker worth its start
// A segment list of at most this many listed units is read by one worker, the driver itself: the further
// workers' wake-ups on a busy machine, and the driver's wait at their joins, cost more than their share.
constexpr int32_t kOneWorkerUnits = 200;

da_fid_t *fidof(const hp_whctx_t *m) { return static_cast<da_fid_t *>(m->member); }
bool stopped(const hp_yoehdl_t *t) { return t->dlv_stop.load(std::memory_order_acquire) != 0; }
int32_t cpus() { return static_cast<int32_t>(std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, INT32_MAX)); }

// The member's name for log lines (the open table's).
int32_t namelen(const hp_yoehdl_t *t) { return t->namelen > 0 && t->namelen <= 32 ? t->namelen : 0; }

// Rows of a data partition of the member (0 when it has no partition size).
int64_t partrows(const da_fid_t *f) { return f->hdr != nullptr ? dariorpp(*f->hdr) : 0; }

// Releases the state's reading tools of its member in work: cursor, read buffer, WHERE tree.
void dropmember(hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  if (st->cursor != nullptr) {
    (void)DAFREEIOCB(st->cursor);
    st->cursor = nullptr;
  }
  hsmemfre(st->rdbuf);
  st->rdbuf = nullptr;
  hsmemfre(st->rdvec);
  st->rdvec = nullptr;
  if (st->wtree != nullptr) {
    uint32_t word = 0;
    da_fid_t *f = st->member != nullptr ? fidof(st->member) : nullptr;
    (void)whtreerel(st->wtree, &word, f);
    st->wtree = nullptr;
    if ((word & 1) != 0 && t->wh_threads > 1) t->dlv_note.store(1);
  }
  st->member = nullptr;
}

// Opens the member's cursor and read buffer for the state and, when its rows are evaluated, the thread's
// WHERE tree. 0 or the failure.
hs_rc_t takemember(hp_dlvthr_t *st, hp_whctx_t *m) {
  da_fid_t *f = fidof(m);
  const da_dshdr_t &h = *f->hdr;
  const bool allrows = (m->cursormode & HP_CM_ALLROWS) != 0;
  // Memory-mapped reading, unless the client's library or the server's options turned it off: the rows of
  // an index's row ids, read one short run at a time, then cost no read call each.
  const uint32_t mapped = st->handle->mmap_mode != 0 ? DA_IOF_MAPREAD : 0;
  hs_rc_t rc = DAGETIOCB(f, kCursorRows | mapped | (allrows ? DA_IOF_ALLROWS : 0), &st->cursor);
  if (rc != 0) {
    st->cursor = nullptr;
    return rc;
  }
  const int32_t rowlen = static_cast<int32_t>(h.rowlen > 0 ? h.rowlen : 1);
  if (st->rows_per_rdbuf <= 0 || st->rdbuf_size <= 0) {
    // A state without read geometry reads one I/O buffer of the table at a time.
    st->rows_per_rdbuf = f->rowsperbuf > 0 ? f->rowsperbuf : 1;
    st->rdbuf_size = st->rows_per_rdbuf * rowlen;
  }
  const bool nums = !allrows && h.deleted > 0;
  const size_t numbytes = nums ? static_cast<size_t>(st->rows_per_rdbuf) * 8 : 0;
  const size_t extra = (h.flags & kExtraBytes) != 0 ? static_cast<size_t>(h.padding) : 0;
  st->rdbuf = static_cast<unsigned char *>(hsmemget(numbytes + static_cast<size_t>(st->rdbuf_size) + extra));
  st->rdvec = static_cast<da_iovec_t *>(hsmemcal(1, sizeof(da_iovec_t)));
  if (st->rdbuf == nullptr || st->rdvec == nullptr) return HP_RC_DLVNOMEM;
  st->window.rownums = nums ? reinterpret_cast<int64_t *>(st->rdbuf) : nullptr;
  st->window.rows = st->rdbuf + numbytes;
  st->window.first = -1;
  st->window.filled = 0;
  st->rdvec->buf = st->window.rows;
  st->rdvec->rownums = st->window.rownums;
  st->rdvec->pos = -1;
  st->rdvec->count = 0;
  if ((rc = DASETBUF(st->cursor, st->rdvec, st->rows_per_rdbuf * rowlen)) != 0) return rc;
  if (st->cursor->rowsperbuf != st->rows_per_rdbuf) hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 3019);
  st->member = m;
  if ((m->wh_status & EVAL2) != 0 && m->where_handle != nullptr) {
    rc = whgetrowtree(m->where_handle, &st->wtree, static_cast<uint32_t>(m->rowtreeflags), nullptr);
    if (rc != 0) {
      st->wtree = nullptr;
      return rc;
    }
  }
  return 0;
}

// The table's read share around index work of a batch (only for tables opened with share handling).
hs_rc_t share(da_fid_t *f) { return f->share_ok ? DASETSHARE(f, DA_SHRREAD) : 0; }
void unshare(da_fid_t *f) {
  if (f->share_ok) (void)DASETSHARE(f, DA_SHRCLEAR);
}

// The next row-id batch of an EVAL4 member's set, limited to its part of the observation range; 0 rows
// when the set is used up.
hs_rc_t nextids(hp_whctx_t *m, int64_t *ids, int32_t cap, int32_t *got) {
  *got = 0;
  while (*got == 0) {
    int32_t n = cap;
    const hs_rc_t rc = ixslnext(m->rowset, ids, &n);
    if (rc < 0) return rc;
    int32_t k = 0;
    bool past = false;
    for (int32_t i = 0; i < n; ++i) {
      if (ids[i] < m->first_obs) continue;
      if (ids[i] > m->last_obs) {
        past = true;
        break;
      }
      ids[k++] = ids[i];
    }
    *got = k;
    if (rc != 0 || n < cap || past) {
      if (past || k == 0) m->batchstate = HP_BS_DONE;
      break;
    }
  }
  return 0;
}

// Lists the units of a kind-1 member's segment list for its fixed hand-out: the list's entries (unit numbers
// plus 1) from the member's first unit on, up to the first entry past its last unit, appended to the
// handle's delivery unit list. 0 or 0x8000034c.
hs_rc_t listunits(hp_yoehdl_t *t, hp_whctx_t *m) {
  m->units_at = t->dlv_units_n;
  m->units_n = 0;
  m->units_next = 0;
  ixslrewind(m->seglist);
  int64_t e[256];
  for (bool more = true; more;) {
    int32_t n = 256;
    const hs_rc_t rc = ixslnext(m->seglist, e, &n);
    more = rc == 0 && n == 256;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t u = e[i] - 1;
      if (u < m->first_unit) continue;
      if (u > m->last_unit) {
        more = false;
        break;
      }
      if (t->dlv_units_n == t->dlv_units_cap) {
        const int32_t cap = t->dlv_units_cap > 0 ? t->dlv_units_cap * 2 : 256;
        auto *grown = static_cast<int32_t *>(hsmemrea(t->dlv_units, static_cast<size_t>(cap) * sizeof(int32_t)));
        if (grown == nullptr) return HP_RC_DLVNOMEM;
        t->dlv_units = grown;
        t->dlv_units_cap = cap;
      }
      t->dlv_units[t->dlv_units_n++] = static_cast<int32_t>(u);
      ++m->units_n;
    }
  }
  m->units_listed = 1;
  return 0;
}

// Whether a kind-1 member hands out its units by counters (takeunit): every one but a member whose segment
// list was not listed for the delivery, which is read entry by entry under the unit mutex.
bool counted(const hp_whctx_t *m) {
  return m->units_listed != 0 || (m->wh_status & WH_SEGLIST) == 0 || (m->wh_status & EVAL1) == 0 ||
         m->seglist == nullptr;
}

// The next unit of a kind-1 member, taken without the unit mutex: the next listed unit of a member with a
// segment list, else next_unit while it does not pass the last unit. false when the member is used up.
// The counters only move forward; a worker that finds a member used up leaves it to the unit mutex.
bool takeunit(const hp_yoehdl_t *t, hp_whctx_t *m, int32_t *unit) {
  if (m->units_listed != 0) {
    const int32_t i = std::atomic_ref<int32_t>(m->units_next).fetch_add(1, std::memory_order_relaxed);
    if (i >= m->units_n) return false;
    *unit = t->dlv_units[m->units_at + i];
    return true;
  }
  if (std::atomic_ref<int32_t>(m->next_unit).load(std::memory_order_relaxed) > m->last_unit) return false;
  const int32_t u = std::atomic_ref<int32_t>(m->next_unit).fetch_add(1, std::memory_order_relaxed);
  if (u > m->last_unit) return false;
  *unit = u;
  return true;
}

// Whether a worker started now could still find a unit: false only when every member left to hand out
// gives its units by counters and has given them all (a worker started then would end at once); kinds
// other than 1 count as having work.
bool unitsleft(hp_yoehdl_t *t) {
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  if (c == nullptr) return true;
  // A delivery of one member that gives its units by counters is answered from the counters alone: the unit
  // mutex may be held by a worker that is moving its cursor and read buffer to the member, and a driver
  // blocked on it sleeps until the workers already running have taken every unit.
  if (t->wh_first_member >= 0 && t->wh_first_member == t->wh_last_member) {
    hp_whctx_t &m = c[t->wh_first_member];
    if (m.member != nullptr && m.workkind == HP_WK_UNIT && counted(&m) &&
        ((m.wh_status & WH_ALWAYS_FALSE) == 0 || (m.wh_status & WH_ALWAYS_TRUE) != 0)) {
      if (m.units_listed != 0) return std::atomic_ref<int32_t>(m.units_next).load(std::memory_order_relaxed) < m.units_n;
      return std::atomic_ref<int32_t>(m.next_unit).load(std::memory_order_relaxed) <= m.last_unit;
    }
  }
  (void)hslock(&t->lock_b);
  bool left = false;
  for (int32_t i = t->dlv_next_member < 0 ? 0 : t->dlv_next_member; !left && i <= t->wh_last_member; ++i) {
    hp_whctx_t &m = c[i];
    if (m.member == nullptr || ((m.wh_status & WH_ALWAYS_FALSE) != 0 && (m.wh_status & WH_ALWAYS_TRUE) == 0)) continue;
    if (m.workkind != HP_WK_UNIT) {
      left = m.workkind != 0;
    } else if (!counted(&m)) {
      left = true;
    } else if (m.units_listed != 0) {
      left = std::atomic_ref<int32_t>(m.units_next).load(std::memory_order_relaxed) < m.units_n;
    } else {
      left = std::atomic_ref<int32_t>(m.next_unit).load(std::memory_order_relaxed) <= m.last_unit;
    }
  }
  (void)hsunlock(&t->lock_b);
  return left;
}

}  // namespace

hs_rc_t hpswmplan(hp_yoehdl_t *t, hp_whctx_t *m, int32_t *demand, int32_t *falsecount) {
  *demand = 0;
  da_fid_t *f = fidof(m);
  if (f == nullptr || f->hdr == nullptr) return 0;
  const int32_t threads = t->wh_threads > 0 ? t->wh_threads : 1;
  m->workkind = 0;
  m->unitdriver = nullptr;
  m->rowemitter = nullptr;
  m->cursormode = 0;
  m->nextblock = 0;
  m->batchstate = HP_BS_NEW;
  m->next_unit = m->first_unit;
  m->units_listed = 0;
  m->units_at = m->units_n = m->units_next = 0;
  m->rowtreeflags = HP_RTF_COPY;
  const uint32_t s0 = m->wh_status;
  // The record-level proxy evaluates the index part on the rows too.
  if (hpgcblist.mode == HP_MODE_RLS && m->where_handle != nullptr) {
    m->wh_status |= EVAL2;
    m->rowtreeflags |= HP_RTF_INDEX;
  }
  const uint32_t s = m->wh_status;
  const int64_t unit = f->hdr->dmrows > 0 ? f->hdr->dmrows : 1;
  const int64_t part = partrows(f);
  const bool byctx = t->byctx != nullptr;
  auto min = [](int32_t a, int32_t b) { return a < b ? a : b; };
  if ((s & EVAL1) != 0 && m->where_handle != nullptr) {
    // The indexes' pre-evaluations give each unit's rows once: gathered again when an earlier delivery of
    // the same plan took any.
    if (hs_rc_t rc = share(f); rc != 0) {
      unshare(f);
      return rc;
    }
    const hs_rc_t rc = wheval1start(m->where_handle);
    unshare(f);
    if (rc != 0) return rc;
    m->cursormode = 0x32;
    m->rowemitter = reinterpret_cast<void *>(&hpswsetrows);
    if ((s & WH_SEGLIST) != 0 || part <= 0 || part % unit != 0 || (f->hdr->flags & kPlacedFlags) != 0 ||
        m->block_info == 1) {
      m->workkind = HP_WK_UNIT;
      m->unitdriver = reinterpret_cast<void *>(&hpswu1set);
      *demand = min(threads, m->unit_count);
      if ((s & WH_SEGLIST) != 0 && m->seglist != nullptr) {
        // The segment list is fixed for the delivery: its units are listed once, and the member asks for a
        // worker per kUnitsPerWorker listed units at most. A listed unit of an index that names few rows
        // costs microseconds (its set and a read of its rows), a worker's start and wake-up tens of them:
        // a few hundred one-row units are done sooner by a few workers than by one per processor, and up to
        // kOneWorkerUnits of them by the driver alone.
        if (hs_rc_t rc = listunits(t, m); rc != 0) return rc;
        *demand = min(*demand, m->units_n <= kOneWorkerUnits ? min(m->units_n, 1)
                                                             : (m->units_n + kUnitsPerWorker - 1) / kUnitsPerWorker);
      }
    } else {
      m->workkind = HP_WK_BLOCK;
      m->unitdriver = reinterpret_cast<void *>(&hpswb1set);
      *demand = min(m->block_info, threads);
    }
  } else if ((s & (EVAL3 | EVAL4)) != 0 && m->where_handle != nullptr) {
    m->cursormode = 0x34;
    m->workkind = (s & EVAL3) != 0 ? HP_WK_EVAL3 : HP_WK_EVAL4;
    m->unitdriver = reinterpret_cast<void *>(&hpswidbatch);
    m->rowemitter = reinterpret_cast<void *>(&hpswidrows);
    *demand = min(threads, 2);
    if (m->workkind == HP_WK_EVAL4) {
      if (m->rowset == nullptr) {
        m->batchstate = HP_BS_DONE;  // an empty set: no row qualifies
      } else {
        // The set was evaluated when the clause was planned; rows deleted since are taken out of it, so that
        // a later delivery of the same plan never sends a row that is gone.
        auto *f = static_cast<da_fid_t *>(m->member);
        if (f != nullptr && f->hdr != nullptr && f->hdr->deleted > 0 && ixslany(m->rowset)) {
          if (m->rowset->segsize < 0) m->rowset->segsize = f->hdr->dmrows;
          hs_rc_t rc = share(f);
          if (rc == 0) rc = whsegdel(f, m->rowset);
          unshare(f);
          if (rc != 0) return rc;
        }
        ixslrewind(m->rowset);
      }
    }
  } else if ((s & WH_ALWAYS_FALSE) != 0 && (s & WH_ALWAYS_TRUE) == 0) {
    ++*falsecount;
    return 0;
  } else {
    // The delivery's own contexts, row evaluation, every row; and a member with none of the strategy
    // bits, which is read in full and evaluated row by row with its index part, so that no row of it is
    // lost.
    if ((s & (EVAL2 | WH_ALWAYS_TRUE)) == 0 && t->wh_made_here == 0 && m->where_handle != nullptr) {
      m->wh_status |= EVAL2;
      m->rowtreeflags |= HP_RTF_INDEX;
    }
    const bool eval = (m->wh_status & EVAL2) != 0 && (m->wh_status & WH_ALWAYS_TRUE) == 0 &&
                      m->where_handle != nullptr;
    if (!eval) m->wh_status &= ~EVAL2;
    m->cursormode = (t->openflags & kOpenAllRows) != 0 ? 0x32 : 0x12;
    if (part <= 0 || m->block_info <= 1) {
      m->workkind = HP_WK_UNIT;
      m->unitdriver = reinterpret_cast<void *>(&hpswuscan);
      *demand = min(threads, m->unit_count);
    } else {
      m->workkind = HP_WK_BLOCK;
      m->unitdriver = reinterpret_cast<void *>(&hpswbscan);
      *demand = min(m->block_info, threads);
    }
    m->rowemitter = eval ? reinterpret_cast<void *>(&hpswevrows) : reinterpret_cast<void *>(&hpswcprows);
  }
  (void)s0;
  if (byctx) m->cursormode |= HP_CM_SORT;
  if (*demand < 0) *demand = 0;
  return 0;
}

int32_t NextUnit(hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  // The next unit of the member in work, when it hands out units one by one: no mutex is needed, the state
  // stays with its member.
  if (hp_whctx_t *w = st->member; w != nullptr && w->workkind == HP_WK_UNIT && counted(w) && !stopped(t) &&
      takeunit(t, w, &st->unit))
    return 0;
  (void)hslock(&t->lock_b);
  hp_whctx_t *m = nullptr;
  for (;;) {
    const int32_t i = t->dlv_next_member;
    if (c == nullptr || i < 0 || i > t->wh_last_member || stopped(t)) {
      (void)hsunlock(&t->lock_b);
      return 1;
    }
    m = &c[i];
    bool got = false;
    if (m->member != nullptr && ((m->wh_status & WH_ALWAYS_FALSE) == 0 || (m->wh_status & WH_ALWAYS_TRUE) != 0)) {
      switch (m->workkind) {
        case HP_WK_UNIT:
          if (counted(m)) {
            got = takeunit(t, m, &st->unit);
          } else {
            for (;;) {
              int64_t e = 0;
              int32_t n = 1;
              const hs_rc_t rc = ixslnext(m->seglist, &e, &n);
              if (rc != 0 || n < 1) break;
              const int64_t u = e - 1;
              if (u < m->first_unit) continue;
              if (u > m->last_unit) break;
              st->unit = static_cast<int32_t>(u);
              got = true;
              break;
            }
          }
          break;
        case HP_WK_BLOCK:
          if (m->nextblock < m->block_info) {
            st->block = m->nextblock++;
            got = true;
          }
          break;
        case HP_WK_EVAL3:
        case HP_WK_EVAL4: {
          if (m->batchstate == HP_BS_DONE) break;
          da_fid_t *f = fidof(m);
          if (share(f) != 0) {
            unshare(f);
            (void)hsunlock(&t->lock_b);
            return 1;
          }
          int32_t n = st->rows_per_send > 0 ? st->rows_per_send : 1;
          hs_rc_t rc;
          if (m->workkind == HP_WK_EVAL3) {
            const int64_t range[2] = {m->first_obs, m->last_obs};
            rc = wheval3(m->where_handle, m->batchstate == HP_BS_NEW ? 1 : 0, st->rownums, range, &n);
          } else {
            rc = nextids(m, st->rownums, n, &n);
          }
          unshare(f);
          if (rc != 0) {
            // A failing index scan ends the delivery with its status rather than losing the member's rows.
            hslog("NextUnit: Fatal error in thread setup: Member=%.*s Error=%s\n", namelen(t), t->name,
                  hserrtxt(rc));
            if (st->slot != nullptr) st->slot->status.store(rc);
            m->batchstate = HP_BS_DONE;
            t->dlv_stop.store(1);
            (void)hsunlock(&t->lock_b);
            return 1;
          }
          if (n <= 0) {
            m->batchstate = HP_BS_DONE;
          } else {
            if (m->batchstate == HP_BS_NEW) m->batchstate = HP_BS_RUNNING;
            st->batch = n;
            got = true;
          }
          break;
        }
        default:
          break;
      }
    }
    if (got) break;
    ++t->dlv_next_member;  // the member is used up (or has nothing to hand out)
  }
  if (m != st->member) {
    dropmember(st);
    const hs_rc_t rc = takemember(st, m);
    if (rc != 0) {
      hslog("NextUnit: Fatal error in thread setup: Member=%.*s Error=%s\n", namelen(t), t->name, hserrtxt(rc));
      dropmember(st);
      t->dlv_stop.store(1);
      (void)hsunlock(&t->lock_b);
      return 1;
    }
  }
  (void)hsunlock(&t->lock_b);
  return 0;
}

namespace {

// The state flags of a DriveEval worker.
uint32_t workflags(const hp_yoehdl_t *t) {
  uint32_t flags = HP_DT_WORKER | 0x2 | ((t->openflags & kOpenAllRows) != 0 ? HP_DT_DELROWS : 0);
  if (t->byctx != nullptr) flags |= HP_DT_SORT;
  return flags;
}

}  // namespace

void *hpswwork(void *arg) {
  auto *slot = static_cast<hp_dlvslot_t *>(arg);
  (void)hpswworker(slot, workflags(slot->handle));
  return nullptr;
}

hs_rc_t hpswslots(hp_yoehdl_t *t, int32_t workers) {
  if (t->dlv_slots_cap < workers) {
    hsmemfre(t->dlv_slots);
    t->dlv_slots = static_cast<hp_dlvslot_t *>(hsmemcal(static_cast<size_t>(workers), sizeof(hp_dlvslot_t)));
    t->dlv_slots_cap = t->dlv_slots != nullptr ? workers : 0;
    if (t->dlv_slots == nullptr) return HP_RC_DLVNOMEM;
  }
  t->dlv_workers = workers;
  for (int32_t i = 0; i < workers; ++i) new (&t->dlv_slots[i]) hp_dlvslot_t{};
  return 0;
}

hs_rc_t hpswrun(hp_yoehdl_t *t, int32_t workers, void *(*entry)(void *)) {
  // Start the workers in index order.
  hs_rc_t startrc = 0;
  int32_t started = 0;
  // Without sorters or group-by slots to fill, a worker is not started once the workers already running
  // have taken every unit (a worker woken late on a busy machine would only find none).
  const bool spare = t->byctx == nullptr && t->grpctx == nullptr;
  // Such a delivery's worker 0 runs on the driver's own thread once the others are started: the driver
  // would only wait for them, and a delivery of a few hundred one-row units then needs no thread to wake
  // before its first unit is read.
  const bool own = spare && entry == hpswwork;
  for (int32_t i = 0; i < workers; ++i) {
    if (i > 0 && spare && !unitsleft(t)) break;
    hp_dlvslot_t *s = &t->dlv_slots[i];
    s->handle = t;
    s->index = i;
    s->status.store(-1);
    ++started;
    if (own && i == 0) continue;
    // Workers leave no thread-local state behind: kept threads of earlier deliveries run them when they wait.
    // The starts do not wait for one another; a worker that could not set up its thread runs nothing and
    // leaves its status at -1, which its join reports as a stopped delivery.
    if (vvcrthrd(nullptr, nullptr, entry, s, HS_THR_KEPT, &s->thread, 0x16 | VV_NOWAIT) != 0 ||
        s->thread == nullptr) {
      --started;
      s->thread = nullptr;
      hpperror(t->gcb, "DriveEval: thr_create failed");
      startrc = HP_RC_DLVTHR;
      t->dlv_stop.store(1);  // the started workers stop at their next unit
      break;
    }
  }
  // Worker 0 on this thread: its state is released here, not at the thread's end. When it is the only worker
  // and its rows go straight to the socket (no group-by or BY merge sends anything after the workers), its
  // last block is followed at once by the end-of-data word the driver writes on the same socket.
  if (own && started > 0) {
    const bool eodnext = started == 1 && t->grpctx == nullptr && t->byctx == nullptr &&
                         (t->dlv_ctl == nullptr || t->dlv_ctl->eod == nullptr || t->dlv_ctl->eod == hpdpeod);
    (void)hpswworker(&t->dlv_slots[0], workflags(t) | HP_DT_NOEXIT | (eodnext ? HP_DT_EODNEXT : 0));
  }
  // Join them in index order.
  hs_rc_t first = 0;
  for (int32_t i = 0; i < started; ++i) {
    hp_dlvslot_t &s = t->dlv_slots[i];
    if (s.thread != nullptr) (void)hsthrjoin(s.thread, &s.thread, nullptr);
    const hs_rc_t ws = s.status.load();
    if (ws < 0 && ws != HP_RC_DPCLOSED && ws != HP_RC_DLVSTOP && ws != -1) {
      hslog("DriveEval: Member=%.*s Reason=%s\n", namelen(t), t->name, hserrtxt(ws));
    }
    if (first == 0 && ws != 0 && ws != HP_RC_DPCLOSED) first = ws == -1 ? HP_RC_DLVSTOP : ws;
  }
  return startrc != 0 ? startrc : first;
}

hs_rc_t hpswworker(hp_dlvslot_t *slot, uint32_t flags) {
  hp_yoehdl_t *t = slot->handle;
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, flags & ~HP_DT_EODNEXT, &st);
  // A worker on the driver's own thread (HP_DT_NOEXIT) releases its state before it returns; until then the
  // state's exit routine stands as for a worker of its own thread, should the thread end abnormally.
  const bool own = (flags & HP_DT_NOEXIT) != 0 && st != nullptr;
  const bool pushed = own && hsexitpush(hpdlvexit, st) == 0;
  auto release = [&] {
    if (!own) return;
    if (pushed) hsexitpop(hpdlvexit, st);
    st->flags &= ~HP_DT_PREPARED;
    hpdlvexit(st);
  };
  if (rc != 0) {
    slot->status.store(rc);
    release();
    return rc;
  }
  st->slot = slot;
  st->worker = slot->index;
  st->sorter = slot->sorter;
  slot->status.store(0);
  for (;;) {
    if (stopped(t)) {
      // A failure NextUnit recorded stays; otherwise the stop.
      int32_t none = 0;
      slot->status.compare_exchange_strong(none, HP_RC_DLVSTOP);
      rc = slot->status.load();
      break;
    }
    if (NextUnit(st) == 1) {
      rc = slot->status.load();
      if (rc == 0 && stopped(t)) {
        rc = HP_RC_DLVSTOP;
        slot->status.store(rc);
      }
      break;
    }
    rc = reinterpret_cast<hp_swunit_t>(st->member->unitdriver)(st);
    if (rc != 0) {
      slot->status.store(rc);
      break;
    }
  }
  if (rc == 0) {
    // The only worker writes the end-of-data word right behind its last block, before it releases its
    // reading tools: the block waits in the socket (MSG_MORE) for no more than that.
    const bool eodnext = (flags & HP_DT_EODNEXT) != 0 && st->endfn == nullptr && st->rows_pending > 0;
    if (eodnext) st->flags |= HP_DT_EODNEXT;
    if (st->rows_pending > 0) rc = hpdlvflush(st);
    st->flags &= ~HP_DT_EODNEXT;
    if (eodnext && rc == 0) {
      t->dlv_eodrc = t->dlv_ctl != nullptr && t->dlv_ctl->eod != nullptr ? t->dlv_ctl->eod(t) : hpdpeod(t);
      t->dlv_eodsent = 1;
    }
    if (rc == 0 && st->endfn != nullptr) rc = st->endfn(st);
    if (rc != 0) slot->status.store(rc);
  }
  dropmember(st);
  st->flags &= ~HP_DT_PREPARED;
  release();
  return rc;
}

namespace {

// The delivery itself; the status it ends with.
hs_rc_t drive(hp_yoehdl_t *t) {
  hs_rc_t rc = 0;
  // 2. The member table and the observation range spread over it.
  if (t->wherectx == nullptr) {
    if ((rc = hpwhcinit(t)) != 0) return rc;
    t->wh_made_here = 1;
  }
  if ((rc = hpwhcrange(t)) != 0) return rc;
  // Rows are sorted for BY unless a group-by takes them.
  auto *by = t->grpctx == nullptr ? static_cast<hp_byctx_t *>(t->byctx) : nullptr;
  // The group-by: its state, stored statistics that may answer every member, one thread in missing-poison
  // mode.
  whgs_t *gs = nullptr;
  int answered = 0;
  if (t->grpctx != nullptr) {
    // A state is merged once: a second delivery needs a new group-by request.
    if ((gs = t->grpctx->state) == nullptr || gs->deliver != nullptr) return HP_RC_GRPBAD;
    if ((rc = hpswgbprobe(t, &answered)) != 0) return rc;
    if (whgspoison(gs) == 1) t->wh_threads = 1;
  }
  // 3. Plan the members inside the range (none when the statistics answered them).
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  t->dlv_units_n = 0;
  t->dlv_eodsent = 0;
  t->dlv_eodrc = 0;
  t->dlv_firstout.store(0);
  int32_t sum = 0, planned = 0, falses = 0;
  bool scans = true;  // every planned member is read by a row scan
  bool shared = false;
  for (int32_t i = t->wh_first_member; answered != 1 && i >= 0 && i <= t->wh_last_member; ++i) {
    hp_whctx_t &m = c[i];
    if (m.member == nullptr) continue;
    ++planned;
    if (fidof(&m)->share_ok) shared = true;
    int32_t d = 0;
    if ((rc = hpswmplan(t, &m, &d, &falses)) != 0) return rc;
    if (d > 0 && m.unitdriver != reinterpret_cast<void *>(&hpswbscan) &&
        m.unitdriver != reinterpret_cast<void *>(&hpswuscan))
      scans = false;
    // A count answered from the members' indexes: their row ids are counted, not read.
    if (answered == 2) hpswgbcount(&m, &d);
    sum += d;
  }
  // 4, 5. The workers.
  int32_t workers = 0;
  if (planned > 0 && falses < planned && sum > 0) {
    workers = t->wh_threads > 0 ? t->wh_threads : 1;
    if (sum < workers) workers = sum;
    // A row scan is bound by the processors and the memory it reads, not by waits: scan workers beyond one a
    // processor (MAXWHTHREADS defaults to eight a processor) only take turns on them, each with its own
    // read buffer and block, and since every one of them then holds a sliver of the qualifying rows, no
    // block fills and leaves until the workers near the ends of their ranges.
    if (scans) workers = std::min(workers, cpus());
    // The share word of a table opened with share handling belongs to the handle, not to a thread.
    if (shared) workers = 1;
    // Sorting workers: at most MAXSORTTHREADS.
    int32_t maxsort = 0, len = 0;
    if (by != nullptr && hsoptget(hsopttab(), "MAXSORTTHREADS", &maxsort, &len) == 0 && maxsort > 0 &&
        workers > maxsort)
      workers = maxsort;
    // The group-by has one slot per thread it was set up for.
    if (gs != nullptr && workers > gs->nthreads) workers = gs->nthreads > 0 ? gs->nthreads : 1;
  }
  if (workers > 0) {
    if ((rc = hpswslots(t, workers)) != 0) return rc;
    // 6. With a BY context every worker sorts the rows it finds into its own sorter.
    if (by != nullptr && (rc = hpbysorters(t, by, t->dlv_slots, workers)) != 0) return rc;
    // 7, 8. The workers, from the first member.
    t->dlv_next_member = t->wh_first_member;
    rc = hpswrun(t, workers, hpswwork);
    // 9. The sorted runs of the workers, merged and sent.
    if (rc == 0 && by != nullptr) rc = hpswsmerge(t);
  }
  // 9. The merged groups, then the end-of-data word.
  if (rc == 0 && gs != nullptr) rc = hpswgbdeliver(t);
  if (rc == 0) {
    rc = t->dlv_eodsent != 0                                  ? t->dlv_eodrc
         : t->dlv_ctl != nullptr && t->dlv_ctl->eod != nullptr ? t->dlv_ctl->eod(t)
                                                               : hpdpeod(t);
  }
  return rc;
}

}  // namespace

void *DriveEval(void *arg) {
  auto *t = static_cast<hp_yoehdl_t *>(arg);
  // 1. The end of the delivery runs when this thread ends, however it ends.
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
