// hpgetstart: the start of an open table's row delivery. It chooses one delivery driver for what the handle
// carries (WHERE contexts, BY, group-by and index-point contexts, the table's kind), attaches the delivery
// control record, flushes the index changes the chosen strategy reads and starts the driver on its own
// thread. Also the end of a delivery (hpdlvend, hpdpclose) and the driver that only ends the stream.
#include "hpgetstart.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "dafidops.h"
#include "dariom.h"
#include "damdf.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetterm.h"
#include "hphdl.h"
#include "hpixh.h"
#include "hpsock.h"
#include "hpswby.h"
#include "hpswdrive.h"
#include "ixfile.h"
#include "ppsbyclu.h"
#include "ppsbyidx.h"
#include "hpswgrd.h"
#include "hpswipt.h"
#include "hpswshd.h"
#include "hpwhplan.h"
#include "hptktrans.h"
#include "hsmempool.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hssock.h"
#include "hsthread.h"
#include "hsutil.h"
#include "vvgcb.h"
#include "whnode.h"

void *hpswseq(void *handle);
void *hpswblk(void *handle);

namespace {

constexpr uint32_t kEvalAny = 0x8000000Fu;  // EVAL1..EVAL4 or the sign bit of the WHERE state
constexpr uint32_t kClusterFlag = 0x80;     // data set header: a cluster table

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

bool is_cluster(hp_yoehdl_t *t) {
  da_fid_t *f = fid_of(t);
  return f != nullptr && f->hdr != nullptr && (f->hdr->flags & kClusterFlag) != 0;
}

bool has_deleted(hp_yoehdl_t *t) {
  da_fid_t *f = fid_of(t);
  return f != nullptr && f->hdr != nullptr && f->hdr->deleted > 0;
}

int64_t row_count(hp_yoehdl_t *t) {
  da_fid_t *f = fid_of(t);
  return f != nullptr && f->hdr != nullptr ? f->hdr->rows : 0;
}

// The table carries a recorded sort order (its sort record names at least one key column).
bool sorted_table(hp_yoehdl_t *t) {
  da_fid_t *f = fid_of(t);
  return f != nullptr && f->sortinfo != nullptr;
}

bool on_hadoop(hp_yoehdl_t *t) { return t->lib != nullptr && t->lib->hfs != nullptr; }

// The WHERE thread count a strategy may use, from the client's EVAL thread setting.
void thread_rule(hp_yoehdl_t *t, int32_t setting, int32_t options) {
  if (setting == 0) {
    t->wh_threads = 1;
  } else if (setting == 1) {
    if (sorted_table(t)) {
      t->wh_threads = 1;
      t->state |= HP_OS_WARN36F;
    }
  } else if (setting == 2) {
    if (sorted_table(t) && (options & HP_GS_KEEPSORT) != 0) t->wh_threads = 1;
  }
}

// The connection's planning trace, when the open asked for it: notes about the chosen strategy.
void note(hp_yoehdl_t *t, const char *text) {
  if ((t->wh_options & 0x2) == 0 || t->gcb == nullptr || t->gcb->out == nullptr) return;
  std::fputs(text, t->gcb->out);
  std::fflush(t->gcb->out);
}

// Undoes a start that failed after the control record was attached (no thread exists yet).
hs_rc_t undo(hp_yoehdl_t *t, hs_rc_t rc) {
  (void)hpgetterm(t);
  t->dpflags &= ~(HP_DP_ACKEOD | HP_DP_LOCKROWS);
  return rc;
}

// Reads and discards what the client still sends, until it closes its end, HP_DRAIN_BYTES have come,
// HP_DRAIN_SECONDS have passed or the delivery is asked to stop: a client that never closes cannot hold the
// thread. The stop comes from the member's next request (a single-row append, an update, a delete) sent while
// the client still reads the rows it holds: the client closes its end only once it has read them, and its
// request waits for this thread. What the client has not yet read stays in its socket after the close.
void drain(const hp_yoehdl_t *t, int sock) {
  using clock = std::chrono::steady_clock;
  constexpr int kSliceMs = 20;  // how soon a stop is seen
  const auto deadline = clock::now() + std::chrono::seconds(HP_DRAIN_SECONDS);
  int64_t total = 0;
  unsigned char buf[64];
  bool spun = false;
  while (total < HP_DRAIN_BYTES) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return;
    pollfd p{sock, POLLIN, 0};
    // The client mostly closes at once after the end word: a brief watch saves the thread a sleep and a
    // wake-up, and the connection's next request waits for this thread.
    int n = spun ? 0 : hssockspin(&p, 1);
    spun = true;
    if (n == 0) {
      if (t->dlv_stop.load() != 0) n = ::poll(&p, 1, 0);
      else n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
      if (n == 0 && t->dlv_stop.load() == 0) continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int err = 0;
    const int64_t r = hssockrecv(sock, buf, sizeof buf, &err);
    if (r < 0 && err == EINTR) continue;
    if (r <= 0) return;
    total += r;
  }
}

// True when every member of the cluster records a sort order that starts with exactly the BY columns (signed
// column numbers; the count at 12 and the columns from 16 of the sort record, as the parallel sort reads it).
bool memberssorted(hp_yoehdl_t *t, const hp_byctx_t *c) {
  da_fid_t *f = fid_of(t);
  int32_t n = 0;
  if (DAINFO(f, 10, &n, nullptr) != 0 || n < 1) return false;
  for (int32_t i = 0; i < n; ++i) {
    uint8_t rec[88] = {};
    std::memcpy(rec, &i, 4);
    if (DAINFO(f, 5, rec, nullptr) != 0) return false;
    da_fid_t *m = nullptr;
    std::memcpy(&m, rec + 64, sizeof m);
    if (m == nullptr || m->sortinfo == nullptr) return false;
    int32_t count = 0;
    std::memcpy(&count, m->sortinfo + 12, 4);
    if (count < c->key_count || count > 22) return false;
    for (int32_t k = 0; k < c->key_count; ++k) {
      int32_t col = 0;
      std::memcpy(&col, m->sortinfo + 16 + 4 * k, 4);
      if (col != c->keys[k]) return false;
    }
  }
  return true;
}

// Whether a member-by-member delivery keeps enough workers busy: a member's demand is its delivery units under
// EVAL1, else its blocks unless no row of it qualifies; the largest demand (capped at the WHERE threads) must
// reach the threads all members together could use, less the penalty percentage.
bool orderpays(hp_yoehdl_t *t, int32_t penalty) {
  const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
  int64_t most = 0, sum = 0;
  if (wc != nullptr && t->wh_first_member >= 0) {
    for (int32_t i = t->wh_first_member; i <= t->wh_last_member && i < t->wh_members; ++i) {
      const hp_whctx_t &e = wc[i];
      const int64_t demand = (e.wh_status & 0x1) != 0                 ? e.unit_count
                             : (e.wh_status & WH_ALWAYS_FALSE) != 0 ? 0
                                                                    : e.block_info;
      most = std::max(most, demand);
      sum += demand;
    }
  }
  const int64_t threads = t->wh_threads;
  const int64_t m = std::min(threads, most), tt = std::min(threads, sum);
  return m >= tt * (100 - penalty) / 100;
}

// Makes the members of a cluster stored in BY order the sources of the delivery (hpswbcm).
void *(*memberstreams(hp_yoehdl_t *t, hp_byctx_t *c))(void *) {
  if (c->ix != nullptr) (void)ixclose(c->ix);
  c->ix = nullptr;
  c->ixdesc = nullptr;
  c->dlv_mode = HP_BY_SORT;
  c->byengine = 1;
  t->state |= HP_OS_WARN3A2;
  return hpswbcm;
}

// BY order without a WHERE strategy: an index that gives the order (hpswbix), else the parallel sort of
// DriveEval.
hs_rc_t byrule(hp_yoehdl_t *t, int32_t options, void *(**entry)(void *), uint32_t *mask) {
  auto *c = static_cast<hp_byctx_t *>(t->byctx);
  (void)hpfrbyc(t);  // what an earlier delivery left
  c->ix_oflags = (t->mmap_mode == -1 ? 0x4u : 0u) | ((t->openflags & 0x800) != 0 ? 0x10u : 0u);
  c->dlv_mode = HP_BY_SORT;
  // The member order of a cluster partitioned by the BY key.
  if (c->key_count > 0) {
    ppsbyclu_t *d = nullptr;
    if (const hs_rc_t rc = ppsbyclu(t->nls_enc, fid_of(t), c->key_count, c->keys, &d); rc != 0) return rc;
    if (d != nullptr) {
      int32_t parts = 0;
      const bool keep = (d->result & PPS_CLU_LASTROWS) == 0 &&
                        (d->matched >= c->key_count || (d->result & PPS_CLU_SINGLE) != 0 ||
                         (DAINFO(fid_of(t), 2, &parts, nullptr) == 0 && parts >= t->wh_threads));
      if (keep) {
        c->order = d;
      } else {
        d->free(d);
      }
    }
  }
  if (c->order != nullptr) {
    *entry = hpswpbv;
    *mask = 0;
    return 0;
  }
  if (c->key_count > 0 && c->keys[0] > 0 && (t->state & (HP_OS_NOINDEX | HP_OS_E48)) == 0 &&
      (options & HP_GS_NOBYINDEX) == 0) {
    ix_file_t *f = nullptr;
    int32_t matched = 0, width = 0, mode = 0;
    const da_icbpub_t *desc = nullptr;
    const hs_rc_t rc =
        ppsbyidx(t->nls_enc, fid_of(t), 1, c->ix_oflags, c->keys, c->key_count, &f, &matched, &width, &desc, &mode);
    if (rc < 0) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 8105);
      return rc;
    }
    if (mode == HP_BY_INDEX && f != nullptr) {
      c->ix = f;
      c->ixdesc = desc;
      c->ixmatch = matched;
      c->dlv_mode = HP_BY_INDEX;
    } else if (f != nullptr) {
      (void)ixclose(f);
    }
  }
  if (is_cluster(t) && memberssorted(t, c)) {
    *entry = memberstreams(t, c);
    *mask = 0;
  } else if (c->dlv_mode == HP_BY_INDEX) {
    *entry = hpswbix;
    *mask = 0x220;
  } else {
    *entry = DriveEval;
    *mask = 0;
  }
  return 0;
}

}  // namespace

void hpdpclose(hp_yoehdl_t *t) {
  const hs_rc_t st = t->last_status.load();
  if (t->datasock < 0) return;
  // An acknowledged stream is in step at every block: one stopped (by the client's stop byte, or by the stop
  // flag when its next request came while workers still ran) leaves nothing unread on either side, and keeps
  // its connection for the next stream as one that ended does.
  const bool acked = (t->dpflags & HP_DP_ACKEOD) != 0;
  if (acked && st == HP_RC_DLVSTOP) return;
  if (st < 0) {
    hssockclose(t->datasock);
    t->datasock = -1;
    return;
  }
  if ((t->dpflags & HP_DP_ACKEOD) != 0) return;
  if (st == 0) drain(t, t->datasock);
  hssockclose(t->datasock);
  t->datasock = -1;
}

void hpdlvend(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  const hs_rc_t st = t->last_status.load();
  if (st < 0 && st != HP_RC_DPCLOSED && st != HP_RC_DLVSTOP)
    hslog("Error terminated request(%d): Member=%.*s Msg=%s\n", 606, static_cast<int>(t->namelen), t->name,
          hserrtxt(st));
  (void)hpfrrbuf(t);
  (void)hpfrbyc(t);
  if (t->wh_made_here != 0) {
    (void)hpfrwhc(t);
    t->wh_made_here = 0;
  }
  if (t->dlv_ctl != nullptr && t->dlv_ctl->end != nullptr) t->dlv_ctl->end(t);
}

void *hpsweod(void *handle) {
  auto *t = static_cast<hp_yoehdl_t *>(handle);
  hs_rc_t rc = t->dlv_ctl != nullptr && t->dlv_ctl->eod != nullptr ? t->dlv_ctl->eod(t) : hpdpeod(t);
  t->last_status.store(rc);
  t->dlv_activity.fetch_and(~HP_ACT_SEQ);
  return nullptr;
}

hs_rc_t hpgetstart(hp_yoehdl_t *t, int32_t mode, int32_t options) {
  // 1. A fresh control record.
  t->state &= ~(HP_OS_ROWSRAW | HP_OS_ROWSMODE2);
  t->last_status.store(0);
  // A BY order of no columns (what a client sends to clear its order) orders nothing, and a sort needs at
  // least one key column: the rows go as without an order.
  if (t->byctx != nullptr && static_cast<const hp_byctx_t *>(t->byctx)->key_count < 1) (void)hpclsbyc(t);
  auto *ctl = static_cast<hp_getctl_t *>(hsmemcal(1, sizeof(hp_getctl_t)));
  if (ctl == nullptr) return HP_RC_DLVNOMEM;
  t->dlv_ctl = ctl;
  ctl->mode = mode;
  hs_rc_t rc = 0;
  // 2. The read transcoder.
  if ((t->trnmode & HP_TRN_READ) != 0 && t->trnrd == nullptr) {
    if ((rc = hptrnrdinit(t, &t->trnrd)) < 0) return undo(t, rc);
  }
  // 3. A grid table.
  const bool grid = hp_gridops.isgrid(t) != 0;
  // 4. The driver and the index flush mask.
  void *(*entry)(void *) = nullptr;
  uint32_t mask = 0;
  const uint32_t ws = t->wh_state;
  // A group-by over no row still delivers its row of a query without group columns: DriveEval merges it.
  // No row qualifies: the end word alone, whatever the number of WHERE threads (with several, no later rule
  // takes the clause and the whole-table drivers would send every row). An index-point driver is kept where
  // threads were asked for, since the client's range requests wait for their answers.
  if (ws == WH_ALWAYS_FALSE && t->grpctx == nullptr && (t->wh_threads == 1 || t->ixreadctx == nullptr)) {
    entry = hpsweod;
  } else if (grid) {
    if (t->obs_first > 1) return undo(t, HP_RC_GRIDOBS);
    if ((t->wherectx != nullptr && t->wh_threads > 0) || t->byctx != nullptr) {
      if (t->obs_last > 0 && t->obs_last < row_count(t)) return undo(t, HP_RC_GRIDOBS);
      entry = hpswgrd;
    } else if ((t->openflags & 0x20) != 0 || has_deleted(t) || t->keep != nullptr) {
      entry = hpswseq;
    } else {
      entry = hpswblk;
      t->state |= HP_OS_ROWSRAW;
    }
  } else if (t->grpctx != nullptr) {
    // A group-by context whose WHERE clause is still being planned is inconsistent.
    if ((t->grpctx->flags & HP_GC_WHPLAN) != 0) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 7773);
      return undo(t, hs_rc(0x8000032c));
    }
    t->state |= HP_OS_ROWSRAW;
    entry = DriveEval;
    mask = 0x260;
  } else if (t->ixreadctx != nullptr) {
    entry = hpswipt;
    mask = 0x220;
    options = 0;  // index-point portions are never acknowledged
    t->state |= HP_OS_IXPOINTED;
  } else if (t->byctx != nullptr && (ws & kEvalAny) != 0) {
    // BY order of the rows WHERE selects: every worker sorts what it finds, the runs are merged.
    auto *c = static_cast<hp_byctx_t *>(t->byctx);
    (void)hpfrbyc(t);
    c->dlv_mode = HP_BY_SORT;
    entry = DriveEval;
    mask = 0x260;
    // A cluster partitioned by the BY key whose member order fits: member after member (hpswpbv).
    ppsbyclu_t *d = nullptr;
    if (c->key_count > 0 && (rc = ppsbyclu(t->nls_enc, fid_of(t), c->key_count, c->keys, &d)) != 0)
      return undo(t, rc);
    if (d != nullptr) {
      bool keep = (d->result & PPS_CLU_LASTROWS) == 0 &&
                        ((d->matched == c->key_count && (d->result & PPS_CLU_SINGLE) != 0) ||
                         t->wh_true_members + t->wh_false_members == t->wh_members);
      if (!keep && (d->result & PPS_CLU_LASTROWS) == 0 && t->gcb != nullptr && t->gcb->byrangepenalty >= 0) {
        // Otherwise the member order is worth it only when the busiest member alone can use nearly as many
        // workers as all members together; the penalty is the share of workers it may leave idle.
        if ((rc = hpwhcrange(t)) != 0) {
          d->free(d);
          return undo(t, rc);
        }
        keep = orderpays(t, t->gcb->byrangepenalty);
      }
      if (keep) {
        c->order = d;
        entry = hpswpbv;
      } else {
        d->free(d);
      }
    }
    // A cluster whose members are each always or never selected, at least one always, and each stored in
    // BY order: the selected members' streams are merged.
    if (c->order == nullptr && is_cluster(t) && t->wh_true_members > 0 && t->wh_true_members + t->wh_false_members == t->wh_members &&
        memberssorted(t, c)) {
      entry = memberstreams(t, c);
    }
    // A plan part that could run on the Hadoop cluster stays here: the BY order needs the rows.
    const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
    const wh_plan_t *plan = wc != nullptr && t->wh_members > 0 ? wc[0].where_handle : nullptr;
    if ((ws & 0x2) != 0 && on_hadoop(t) && plan != nullptr && plan->pushpath != nullptr)
      note(t, "Cannot do where pushed; Parallel BySort\n");
  } else if ((ws & kEvalAny) != 0 || ((ws & WH_ALWAYS_TRUE) != 0 && on_hadoop(t))) {
    entry = DriveEval;
    if ((ws & 0x1) != 0) {
      mask = 0x240;
      thread_rule(t, t->ev1_threads, options);
    } else if ((ws & 0xC) != 0) {
      mask = 0x228;
      thread_rule(t, t->ev1_threads, options);
    } else {
      // A plan the pushdown gate marked goes to the Hadoop job when the job can be prepared.
      const auto *wc = static_cast<const hp_whctx_t *>(t->wherectx);
      const wh_plan_t *plan = wc != nullptr && t->wh_members > 0 ? wc[0].where_handle : nullptr;
      if ((ws & 0x2) != 0 && on_hadoop(t) && plan != nullptr && plan->pushpath != nullptr) {
        if (hpgetstartj(nullptr, t) == 0) {
          note(t, "WHERE processing is optimized on the Hadoop cluster\n");
          entry = hpswshd;
        } else {
          note(t, "WHERE pushdown setup failure on the Hadoop cluster, see VRN Server Log\n");
          note(t, "WHERE processing reverts to ALL EVAL2\n");
        }
      }
      mask = 0;
      thread_rule(t, t->ev2_threads, options);
    }
  } else if (t->byctx != nullptr) {
    if ((rc = byrule(t, options, &entry, &mask)) != 0) return undo(t, rc);
  } else if ((mode & HP_GS_MODE2) != 0 && ((options & HP_GS_ACK) == 0 || t->lmt.plm == nullptr)) {
    // A parallel read: the workers' blocks interleave and their rows go without row numbers (the reply's
    // row-format word -1). Rows locked as they are delivered need their numbers: such a read stays serial.
    entry = DriveEval;
    t->state |= HP_OS_ROWSMODE2;
  } else if (t->obs_first > 1 || (t->openflags & 0x20) != 0 || has_deleted(t) || t->keep != nullptr ||
             hpgcblist.mode == HP_MODE_RLS) {
    entry = hpswseq;
  } else {
    entry = hpswblk;
    t->state |= HP_OS_ROWSRAW;
  }
  // 6. Pending index changes the strategy reads.
  if (mask != 0 && t->indexes != nullptr) {
    if ((rc = hpflixs(t, mask, nullptr)) != 0) return undo(t, rc);
  }
  // 7. Acknowledgements and row locks. The acknowledgement status starts clear: a stop the client answered
  // in the last stream is not this stream's (the workers of a parallel read never clear it themselves).
  t->dlv_ack_status.store(0);
  if ((options & HP_GS_ACK) != 0) {
    t->dpflags |= HP_DP_ACKEOD;
    if (t->lmt.plm != nullptr) t->dpflags |= HP_DP_LOCKROWS;
  } else {
    t->dpflags &= ~(HP_DP_ACKEOD | HP_DP_LOCKROWS);
  }
  // 8. The end routines.
  ctl->eod = hpdpeod;
  ctl->end = hpdpclose;
  // 9. The driver's thread, with the two mutexes of a delivery.
  if ((t->lock_a == nullptr && hsmutexinit(&t->lock_a, nullptr, "dlvsend") != 0) ||
      (t->lock_b == nullptr && hsmutexinit(&t->lock_b, nullptr, "dlvunit") != 0))
    return undo(t, HP_RC_DLVTHR);
  t->dlv_entry = entry;
  t->dlv_stop.store(0);
  if (entry == hpsweod) t->dlv_activity.fetch_or(HP_ACT_SEQ);
  // The drivers leave no thread-local state behind, so a kept thread of an earlier delivery may run this one.
  if (vvcrthrd(nullptr, nullptr, entry, t, HS_THR_KEPT, &t->dlv_thread, VV_OWNPRINT | VV_OWNLIBLIST | VV_SHAREPOOL) !=
      0) {
    t->dlv_thread = nullptr;
    t->dlv_activity.store(0);
    return undo(t, HP_RC_DLVTHR);
  }
  return 0;
}
