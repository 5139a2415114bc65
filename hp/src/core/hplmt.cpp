// The lock member table of an open table: made at open when the table has a record-lock option, it holds a
// process lock manager handle on the member and the records this open table locked, so that every lock of
// a connection ends with its open tables.
#include "hplmt.h"

#include <cstring>

#include "hpgcb.h"
#include "hphdl.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "plmlib.h"
#include "rllwrap.h"

namespace {

// Copies the connection words of the open table that holds `record` (none: zeros). The table-list lock
// held through plmgbllock keeps that holder's handle, and so its open table, from closing meanwhile.
// True when an open table other than `t` holds the record.
bool note_holder(hp_yoehdl_t *t, int64_t record) {
  hp_lmt_t *m = &t->lmt;
  m->skiprec = record;
  m->skipconn = 0;
  std::memset(m->skiposuser, 0, 8);
  std::memset(m->skipuser, 0, 8);
  plmgbllock(m->plm, 1);
  int64_t word = 0;
  bool other = false;
  if (plmquery(m->plm, record, &word) == 0 && word != 0 && word != -1 &&
      word != static_cast<int64_t>(reinterpret_cast<uintptr_t>(t))) {
    other = true;
    auto *holder = reinterpret_cast<hp_yoehdl_t *>(word);
    HPDGCB *g = holder->gcb;
    if (g != nullptr) {
      m->skipconn = static_cast<int64_t>(reinterpret_cast<uintptr_t>(g->clthread));
      std::memcpy(m->skiposuser, g->osuser, 8);
      std::memcpy(m->skipuser, g->user, 8);
    }
  }
  plmgbllock(m->plm, 0);
  return other;
}

}  // namespace

hs_rc_t hpoplmt(hp_yoehdl_t *t) {
  hp_lmt_t *m = &t->lmt;
  m->cap = t->blkfactor + 1;
  m->count = 0;
  m->list = static_cast<int64_t *>(hsmemget(static_cast<size_t>(m->cap) * sizeof(int64_t)));
  if (m->list == nullptr) {
    m->cap = 0;
    return HP_RC_LMTNOMEM;
  }
  plm_openblk_t ob{};
  ob.lib = rlstorelib(t->lib != nullptr ? t->lib->lib : nullptr);
  ob.namelen = static_cast<uint16_t>(t->namelen);
  std::memcpy(ob.name, t->name, 32);
  std::memcpy(ob.type, t->memtype, 8);
  const uint32_t opt = t->openflags;
  if (opt & 0x30000)
    ob.flags = PLM_SKIP;
  else if (opt & 0x40000)
    ob.flags = PLM_CONTWAIT;
  else
    ob.flags = PLM_WAIT;
  ob.zero = 0;
  ob.userword = static_cast<int64_t>(reinterpret_cast<uintptr_t>(t));
  if (t->gcb != nullptr) {
    ob.connid = static_cast<int32_t>(reinterpret_cast<uintptr_t>(t->gcb->clthread));
    std::memcpy(ob.user, t->gcb->user, 8);
    ob.conn = t->gcb;
  }
  hs_rc_t rc = plmopen(&ob, &m->plm);
  if (rc != 0) {
    hsmemfre(m->list);
    m->list = nullptr;
    m->cap = 0;
    m->plm = nullptr;
    return rc;
  }
  if (hsmutexinit(&m->mutex, nullptr, "hp_lmt") != 0) {
    plmclose(m->plm);
    m->plm = nullptr;
    hsmemfre(m->list);
    m->list = nullptr;
    m->cap = 0;
    return HSTRACE(HS_RC_NOMEM);
  }
  m->lock = lmtlock;
  m->unlock = lmtunlock;
  m->unlockset = lmtunlockset;
  m->query = lmtquery;
  return 0;
}

hs_rc_t lmtlock(hp_yoehdl_t *t, int64_t record) {
  hp_lmt_t *m = &t->lmt;
  hslock(&m->mutex);
  hs_rc_t rc;
  if (m->count >= m->cap) {
    rc = HP_RC_LMTFULL;
  } else {
    plm_answer_t ans{};
    rc = plmlock(m->plm, record, 1, &ans);
    if (rc == 0) {
      m->list[m->count++] = record;
    } else if (rc == PLM_SKIPPED) {
      note_holder(t, record);
    } else if (rc < 0 && rc != PLM_RC_CONFLICT && rc != hs_rc(0x80000370)) {
      hslog("Unexpected lock error: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
    }
  }
  hsunlock(&m->mutex);
  return rc;
}

hs_rc_t lmtunlock(hp_yoehdl_t *t, int64_t record) {
  hp_lmt_t *m = &t->lmt;
  hslock(&m->mutex);
  int32_t i = 0;
  while (i < m->count && m->list[i] != record) ++i;
  hs_rc_t rc = 0;
  if (i == m->count) {
    rc = HP_RC_NOTLOCKED;
  } else {
    std::memmove(m->list + i, m->list + i + 1, static_cast<size_t>(m->count - i - 1) * sizeof(int64_t));
    --m->count;
    rc = plmunlock(m->plm, record, 1);
    if (rc != 0)
      hslog("Unlock failed: Member=%.*s Obs=%lld Reason=%s\n", t->namelen, t->name, static_cast<long long>(record),
            hserrtxt(rc));
  }
  hsunlock(&m->mutex);
  return rc;
}

namespace {
// The set unlock under the lock member table lock.
hs_rc_t unlock_set(hp_yoehdl_t *t) {
  hp_lmt_t *m = &t->lmt;
  if (m->count == 0) return 0;
  hs_rc_t rc = plmunlockv(m->plm, m->list, m->count);
  if (rc == 0) {
    m->count = 0;
    m->lastadded = 0;
  } else {
    hslog("Unable to unlock previous set: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
  }
  return rc;
}
}  // namespace

hs_rc_t lmtunlockset(hp_yoehdl_t *t) {
  hp_lmt_t *m = &t->lmt;
  hslock(&m->mutex);
  hs_rc_t rc = unlock_set(t);
  hsunlock(&m->mutex);
  return rc;
}

bool lmtheld(hp_yoehdl_t *t, int64_t record) {
  hp_lmt_t *m = &t->lmt;
  if (m->plm == nullptr) return false;
  hslock(&m->mutex);
  const bool other = note_holder(t, record);
  hsunlock(&m->mutex);
  return other;
}

int lmtquery(hp_yoehdl_t *t, int64_t record) {
  int64_t word = 0;
  if (plmquery(t->lmt.plm, record, &word) != 0) return 0;
  return word == static_cast<int64_t>(reinterpret_cast<uintptr_t>(t)) ? 1 : 0;
}

hs_rc_t hpcllmt(hp_yoehdl_t *t) {
  hp_lmt_t *m = &t->lmt;
  if (m->plm == nullptr) return 0;
  hslock(&m->mutex);
  hs_rc_t rc = unlock_set(t);
  if (rc != 0)
    hslog("hpcllmt: Failure to unlock on close: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
  hsmemfre(m->list);
  m->list = nullptr;
  m->cap = m->count = 0;
  rc = plmclose(m->plm);
  if (rc != 0) hslog("hpcllmt: Failure from plmclose: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(rc));
  m->plm = nullptr;
  hsunlock(&m->mutex);
  hslockdel(&m->mutex);
  return rc;
}
