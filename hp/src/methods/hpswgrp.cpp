// Group-by inside the WHERE delivery threads: the send routine that hands a worker's pending rows to the
// group-by accumulation, the metascan decision taken before the members are planned, and the delivery of
// the merged groups (the receiver that copies each output row into the send area and sends every full
// block).
#include <cstring>

#include "dariom.h"
#include "damdf.h"
#include "hpdlvinit.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswdrive.h"
#include "whgs.h"
#include "whgsmerge.h"
#include "whmeta.h"
#include "whnode.h"

namespace {

whgs_t *stateof(const hp_yoehdl_t *t) { return t->grpctx != nullptr ? t->grpctx->state : nullptr; }

hs_rc_t receive(const void *records, int32_t count, const int32_t layout[2], void *arg) {
  return hpswgbrows(records, count, layout, static_cast<hp_dlvthr_t *>(arg));
}

}  // namespace

hs_rc_t hpdlvgrp(hp_dlvthr_t *st) {
  hs_rc_t rc = 0;
  whgs_t *gs = stateof(st->handle);
  if (gs == nullptr) return HP_RC_GRPBAD;
  if (st->rows_pending > 0) rc = whgsgetr(gs, st->worker, st->send, st->stride, st->rows_pending);
  st->rows_pending = 0;
  st->bytes_pending = 0;
  return rc;
}

int hpdlvgrpdirect(hp_dlvthr_t *st, const unsigned char *rows, int32_t stride, int32_t n, hs_rc_t *rc) {
  *rc = 0;
  if (st->sendfn != hpdlvgrp || st->trn != nullptr || st->keepplan != nullptr || st->stride != stride) return 0;
  whgs_t *gs = stateof(st->handle);
  if (gs == nullptr) return 0;
  if (st->rows_pending > 0) *rc = hpdlvgrp(st);
  if (*rc == 0 && n > 0) *rc = whgsgetr(gs, st->worker, rows, stride, n);
  return 1;
}

hs_rc_t hpswgbrows(const void *records, int32_t count, const int32_t geometry[2], hp_dlvthr_t *st) {
  const auto *p = static_cast<const unsigned char *>(records);
  const int32_t offset = geometry[0], len = geometry[1];
  const int32_t copy = st->stride < len ? st->stride : len;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char *rec = p + static_cast<int64_t>(i) * (offset + len);
    unsigned char *to = st->send + st->bytes_pending;
    std::memcpy(to, rec + offset, static_cast<size_t>(copy));
    if (copy < st->stride) std::memset(to + copy, 0, static_cast<size_t>(st->stride - copy));
    st->bytes_pending += st->stride;
    if (++st->rows_pending >= st->rows_per_send) {
      const hs_rc_t rc = st->sendfn(st);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

hs_rc_t hpswgbprobe(hp_yoehdl_t *t, int *answered) {
  *answered = 0;
  whgs_t *gs = stateof(t);
  if (gs == nullptr) return HP_RC_GRPBAD;
  auto *c = static_cast<hp_whctx_t *>(t->wherectx);
  if ((gs->flags & (WHGS_F_META40 | WHGS_F_META80)) == 0 || c == nullptr) return 0;
  // The stored statistics answer the request only when they answer every member of the delivery: a member
  // whose rows are read would otherwise only be counted. A member read whole is answered by the statistics;
  // one planned for key probing by the statistics of its key range; one under another index strategy only
  // for a count of all rows, which the workers take from its row ids (not under the record-level proxy,
  // which evaluates the index part on the rows too).
  bool any = false, indexed = false;
  for (int32_t i = t->wh_first_member; i >= 0 && i <= t->wh_last_member; ++i) {
    const hp_whctx_t &m = c[i];
    auto *f = static_cast<da_fid_t *>(m.member);
    if (f == nullptr || f->hdr == nullptr) continue;
    const uint32_t s = m.wh_status;
    if ((s & WH_ALWAYS_FALSE) != 0 && (s & WH_ALWAYS_TRUE) == 0) continue;
    if ((s & WH_ALWAYS_TRUE) == 0 && (s & EVAL5) != 0) {
      // Key probing answers the whole member's clause from the index statistics of its key range; a member
      // read in part (an observation range) or whose rows have been deleted since is read row by row.
      if (hpgcblist.mode == HP_MODE_RLS || m.where_handle == nullptr || !whgsprobed(gs, f, s) || m.first_obs > 1 ||
          m.last_obs < f->hdr->rows) {
        return 0;
      }
      any = true;
      continue;
    }
    if ((s & WH_ALWAYS_TRUE) == 0 && (s & (EVAL1 | EVAL3 | EVAL4)) != 0 && m.where_handle != nullptr) {
      if (hpgcblist.mode == HP_MODE_RLS || !whgscountidx(gs, f, s)) return 0;
      indexed = any = true;
      continue;
    }
    if (s != 0 && (s & WH_ALWAYS_TRUE) == 0) return 0;
    if ((s & EVAL2) != 0 || m.first_obs > 1 || m.last_obs < f->hdr->rows) return 0;
    any = true;
  }
  if (!any) return 0;
  for (int32_t i = t->wh_first_member; i >= 0 && i <= t->wh_last_member; ++i) {
    hp_whctx_t &m = c[i];
    auto *f = static_cast<da_fid_t *>(m.member);
    if (f == nullptr || f->hdr == nullptr) continue;
    if ((m.wh_status & WH_ALWAYS_FALSE) != 0 && (m.wh_status & WH_ALWAYS_TRUE) == 0) continue;
    int ok = 0;
    const hs_rc_t rc = whprobe(gs, m.where_handle, f, m.wh_status, &ok);
    if (rc != 0 || ok == 0) {
      whmetareset(gs);
      return rc;
    }
  }
  *answered = indexed ? 2 : 1;
  return 0;
}

void hpswgbcount(hp_whctx_t *m, int32_t *demand) {
  if ((m->wh_status & WH_ALWAYS_TRUE) != 0 || (m->wh_status & (EVAL1 | EVAL3 | EVAL4)) == 0 ||
      m->where_handle == nullptr) {
    // Counted by the probe: nothing to hand out.
    if ((m->wh_status & WH_ALWAYS_FALSE) == 0 || (m->wh_status & WH_ALWAYS_TRUE) != 0) {
      m->workkind = 0;
      m->unitdriver = nullptr;
      m->rowemitter = nullptr;
      *demand = 0;
    }
    return;
  }
  if (m->rowemitter == reinterpret_cast<void *>(&hpswsetrows)) m->rowemitter = reinterpret_cast<void *>(&hpswsetcnt);
  if (m->rowemitter == reinterpret_cast<void *>(&hpswidrows)) m->rowemitter = reinterpret_cast<void *>(&hpswidcnt);
}

hs_rc_t hpswgbdeliver(hp_yoehdl_t *t) {
  whgs_t *gs = stateof(t);
  if (gs == nullptr) return HP_RC_GRPBAD;
  hp_dlvthr_t *st = nullptr;
  hs_rc_t rc = hpdlvinit(t, HP_DT_NOEXIT | HP_DT_GRPOUT | HP_DT_WORKER, &st);
  if (rc == 0) rc = whgsmerge(gs, receive, st);
  if (rc == 0) rc = hpdlvflush(st);
  if (st != nullptr) {
    st->flags &= ~HP_DT_PREPARED;
    hpdlvexit(st);
  }
  return rc;
}
