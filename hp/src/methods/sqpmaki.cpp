// The index build of a sorted COPY: the keys of every index of the filled target taken in one pass by one
// parallel sort (a key list an index) and appended to each index in key order by the sort's output
// threads; then each index finished with its statistics, and an index whose build failed dropped.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "damdf.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfile.h"
#include "ppsort.h"
#include "pllib.h"

namespace {

constexpr hs_rc_t kNotSup = hs_rc(0x8001000B);
constexpr hs_rc_t kShort = 515;  // fewer or more keys than the table has rows
constexpr int32_t kListFlags = PPS_K_DELIVER | PPS_K_NOROW2 | PPS_K_MOVE;

// One index's slot: its name and description, its appender, the rows indexed and its status.
struct makislot_t {
  const char *member = nullptr;
  int32_t memlen = 0;
  da_idxname_t name;
  da_icbpub_t *desc = nullptr;
  ix_upd_t *upd = nullptr;
  std::atomic<int64_t> indexed{0};
  hs_rc_t status = 0;
};

// The index sort's output: a batch of sorted key entries appended to the slot's index. A failure is kept
// in the slot and stops that list only.
hs_rc_t sqpmakiadd(pps_parms_t *, pps_keylist_t *list, const unsigned char *recs, int64_t n, int32_t) {
  auto *s = static_cast<makislot_t *>(list->data);
  if (s->status != 0) return 0;
  const int32_t tno = static_cast<int32_t>(list - list->owner->lists);
  ix_addsrt_t p;
  p.h = s->upd;
  p.unique = (s->desc->flags & IX_CR_UNIQUE) ? 1 : 0;
  p.keydesc = list->kd;
  while (n > 0) {
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX / 2));
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | recs[list->rowidoff + i];
    const int64_t first = static_cast<int64_t>(u);
    if (const hs_rc_t rc = s->upd->IXADDSRT(&p, recs, first, k); rc < 0) {
      hslog("IXADDSRT failed: Member=%.*s Index=%.*s Reason=%s\n", s->memlen, s->member, static_cast<int>(s->name.len),
            s->name.name, hserrtxt(rc));
      hslog("PARAMETERS: OBS=%8lld NREC=%d TNO=%d\n", static_cast<long long>(first), k, tno);
      s->status = rc;
      return 0;
    }
    s->indexed += k;
    recs += static_cast<size_t>(k) * static_cast<size_t>(list->entlen);
    n -= k;
  }
  return 0;
}

// The appender finished with the table's rows and the key statistics stored: 0, 515 or the failure.
hs_rc_t finish(da_fid_t *fid, makislot_t *s, int64_t rows) {
  ix_upd_t *h = s->upd;
  s->upd = nullptr;
  const size_t K = static_cast<size_t>(std::max(s->desc->keylen, 0)) + 1;
  std::vector<uint8_t> lo(K, 0), hi(K, 0);
  ix_stat_t st;
  st.bt.low = lo.data();
  st.bt.high = hi.data();
  hs_rc_t rc = h->IXFINISH(h, rows, &st);
  if (rc < 0) {
    hslog("sqpmaki: IXFINISH failed: Member=%.*s Index=%.*s Reason=%s\n", s->memlen, s->member,
          static_cast<int>(s->name.len), s->name.name, hserrtxt(rc));
    return rc;
  }
  da_keystatrec_t ks;
  ks.low = lo.data();
  ks.high = hi.data();
  ks.statA = st.bt.rows;
  ks.statB = st.bt.entries;
  if ((rc = DASETKEYSTAT(fid, s->name.name, s->name.len, &ks)) != 0) {
    hslog("sqpmaki: DASETKEYSTAT failed: Member=%.*s Index=%.*s Reason=%s\n", s->memlen, s->member,
          static_cast<int>(s->name.len), s->name.name, hserrtxt(rc));
    return rc;
  }
  return s->indexed.load() != rows ? kShort : 0;
}

}  // namespace

hs_rc_t sqpmaki(const char *member, int32_t memlen, da_fid_t *fid, std::atomic<int32_t> *cancel) {
  const std::vector<da_idxname_t> *names =
      fid->fcb != nullptr ? &fid->fcb->idxnames : fid->cfcb != nullptr ? &fid->cfcb->idxnames : nullptr;
  const int32_t nidx = names != nullptr ? static_cast<int32_t>(names->size()) : 0;
  if (nidx == 0) return 0;
  std::unique_ptr<makislot_t[]> slots(new makislot_t[static_cast<size_t>(nidx)]);
  pps_parms_t pm;
  pm.table = fid;
  pm.stop = cancel;
  pm.callback = sqpmakiadd;
  // The sort's and the hybrid appenders' threads: MAXWHTHREADS, else the processors.
  const int32_t threads =
      ppsthreads() > 0 ? ppsthreads() : std::max(1, static_cast<int32_t>(std::thread::hardware_concurrency()));
  pm.threads = threads;
  pm.capacity = nidx;
  pm.first = 1;
  if (fid->cfcb != nullptr) pm.flags |= PPS_F_MEMBERS;
  pps_t *p = nullptr;
  hs_rc_t rc = ppscreate(&pm, &p);
  if (rc != 0) return rc;
  // The keys are read under a read share where the open takes share modes (an open of one user alone takes
  // none).
  const bool shares = fid->share_ok;
  if (shares) rc = dasetshare(fid, DA_SHRREAD);
  for (int32_t i = 0; rc == 0 && i < nidx; ++i) {
    makislot_t *s = &slots[static_cast<size_t>(i)];
    s->member = member;
    s->memlen = memlen;
    s->name = (*names)[static_cast<size_t>(i)];
    if ((rc = DAQUERYICB(fid, s->name.name, s->name.len, &s->desc)) != 0 || s->desc == nullptr) {
      if (rc == 0) rc = kNotSup;
      break;
    }
    const bool sortable = (s->desc->flags & IX_CR_HYBRID) != 0;
    if ((rc = ixappnd(fid, &s->name, 0, cancel, sortable ? threads : 1, &s->upd)) < 0) {
      s->upd = nullptr;
      hslog("sqpmaki: ixappnd failed: Member=%.*s Index=%.*s Reason=%s\n", memlen, member,
            static_cast<int>(s->name.len), s->name.name, hserrtxt(rc));
      break;
    }
    rc = 0;
    if (!sortable) {
      hslog("sqpmaki: Unsupported index type: Member=%.*s Index=%.*s\n", memlen, member,
            static_cast<int>(s->name.len), s->name.name);
      rc = kNotSup;
      break;
    }
    if ((rc = p->ops->addkey(p, kListFlags, s->desc->ncols, s->desc->colnums, s)) != 0) {
      hslog("sqpmaki: PPSADDKEY failed: Member=%.*s Index=%.*s Reason=%s\n", memlen, member,
            static_cast<int>(s->name.len), s->name.name, hserrtxt(rc));
      break;
    }
  }
  if (shares) (void)dasetshare(fid, DA_SHRCLEAR);
  const bool opened = rc == 0;
  if (opened) {
    rc = p->ops->sort(p);
    // A stopped sort answers 0: its keys are incomplete.
    if (rc == 0 && cancel != nullptr && cancel->load() != 0) rc = IX_RC_CANCEL;
    if (rc < 0) hslog("sqpmaki: PPSSORT failed: Member=%.*s Reason=%s\n", memlen, member, hserrtxt(rc));
    if (rc > 0) rc = 0;
  }
  const bool shared = shares && opened && rc == 0 && dasetshare(fid, DA_SHRUPDATE) == 0;
  const int64_t rows = fid->hdr->rows;
  hs_rc_t first = 0;
  for (int32_t i = 0; i < nidx; ++i) {
    makislot_t *s = &slots[static_cast<size_t>(i)];
    if (s->upd == nullptr) continue;
    if (s->status == 0 && !opened) s->status = rc;
    if (s->status == 0 && rc != 0) s->status = rc;
    if (s->status == 0) s->status = finish(fid, s, rows);
    if (s->status < 0) {
      if (s->upd != nullptr) (void)s->upd->IXABORT(s->upd);
      s->upd = nullptr;
      if (const hs_rc_t d = DADROPIDX(fid, s->name.name, s->name.len, s->desc->flags & 0x260); d != 0)
        hslog("sqpmaki: Unable to delete failed index: Member=%.*s Index=%.*s Reason=%s\n", memlen, member,
              static_cast<int>(s->name.len), s->name.name, hserrtxt(d));
    }
    if (first == 0) first = s->status;
  }
  if (shared) (void)dasetshare(fid, DA_SHRCLEAR);
  p->ops->free(p);
  return rc != 0 ? rc : first;
}
