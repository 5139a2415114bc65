// Index status (see hpiests.h). The queue is loaded in one pass: the indexes the key sort can build by one
// parallel key sort, the others by one scan whose blocks go to every such index at once, one thread per
// index joined before the next block. Each queued index is then finished or dropped and reported in list
// order; dropped ones leave the open's index list. A finished one gives its update handle back with the
// finish, so it cannot stay in the list as it is: the appends and updates of the open add every row's keys
// through the handles of the list, and open the handles of all the table's indexes only when the list is
// empty. So when the open held no handles of its own beside the queue, the finished ones leave the list
// too (the next append or update opens them with the table's other indexes); otherwise each is opened for
// appending as those handles were, unique ones leading the list.
#include "hpiests.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "daidx.h"
#include "dafidops.h"
#include "damdf.h"
#include "dariom.h"
#include "hphdl.h"
#include "hpixadd.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpobs.h"
#include "hpoeopn.h"
#include "hppsort.h"
#include "hpsock.h"
#include "hpterm.h"
#include "hpwire.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "ixfile.h"

namespace {

constexpr hs_rc_t kNothing = hs_rc(0x80000347), kThread = hs_rc(0x8000033a), kLoadFailed = hs_rc(0x800003a5);
constexpr uint32_t kDropFlags = 0x260;

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

bool queued(const hp_ixhdl_t *h) { return (h->flags & HP_IXH_CREATED) != 0; }

// A queued index the scan loads (the key sort loads the others).
bool scanned(const hp_ixhdl_t *h) { return queued(h) && !hpsortable(h->ixflags); }

hs_rc_t run(hp_ixhdl_t *h, hp_scanfn_t fn) {
  hs_rc_t rc = fn(h, h->batchfirst, h->blk, 0);
  if (rc == 0 && h->status == -1) h->status = 0;
  return rc;
}

// Whether every queued index that the scan loads (or, without `scanpass`, that the key sort loads) holds a
// failure of its own.
bool ownfailures(const hp_yoehdl_t *t, bool scanpass) {
  bool any = false;
  for (const hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!queued(h) || scanned(h) != scanpass) continue;
    if (h->status == 0) return false;
    any = true;
  }
  return any;
}

// Abandons the handle's update handle when it still holds one and drops its index.
void drop(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  if (h->upd != nullptr) {
    h->upd->IXABORT(h->upd);
    h->upd = nullptr;
  }
  const hs_rc_t status = h->status;
  if ((h->status = DADROPIDX(fidof(t), h->name, h->namelen, kDropFlags)) != 0) hpixerr(t, h, "hpiests", "DADROPIDX");
  h->status = status;
}

// One reply record: the index's name and status, the last flag and the status text.
hs_rc_t record(HPDGCB *gcb, const char *name, int32_t namelen, hs_rc_t status, bool last) {
  const char *text = nullptr;
  int32_t m = 0;
  if (status != 0) {
    m = hpmsgfmt(&text, status, 0);
    m = text != nullptr ? static_cast<int32_t>(std::strlen(text)) + 1 : 0;
  }
  const int32_t total = 60 + m;
  if (hs_rc_t rc = hpsndneed(gcb, total); rc != 0) return rc;
  char *b = gcb->sndbuf;
  hprplyhdr(b, 20, total, status);
  if (name != nullptr) {
    std::memset(b + 20, ' ', 32);
    std::memcpy(b + 20, name, static_cast<size_t>(namelen));
  } else {
    std::memset(b + 20, 0, 32);
  }
  hpput32(b + 52, last ? 1u : 0u);
  hpput32(b + 56, static_cast<uint32_t>(m));
  if (m > 0) std::memcpy(b + 60, text, static_cast<size_t>(m));
  hpsnsend(gcb, b, total);
  return 0;
}

void unlink(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  if (h->prev != nullptr) h->prev->next = h->next;
  else t->indexes = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  h->next = h->prev = nullptr;
}

void unlinkfree(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  unlink(t, h);
  hsmemfre(h);
}

// A finished index's handle made one of the open's appending handles (as the open's own are made): false
// when its index cannot be opened for appending.
bool reopen(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  da_idxname_t n;
  n.len = static_cast<uint16_t>(h->namelen);
  std::memcpy(n.name, h->name, static_cast<size_t>(h->namelen));
  h->keys = 0;
  h->flags &= ~HP_IXH_PENDING;
  h->rows = fidof(t)->hdr->rows;
  const hs_rc_t rc = ixappnd(fidof(t), &n, 0, nullptr, 1, &h->upd);
  if (rc < 0) {
    h->upd = nullptr;
    h->status = rc;
    hpixerr(t, h, "hpiests", "ixappnd");
    h->status = 0;
    return false;
  }
  if (h->ixflags & HP_IXD_UNIQUE) {
    // Unique indexes lead the list, so that appends probe them first.
    unlink(t, h);
    h->next = t->indexes;
    if (t->indexes != nullptr) t->indexes->prev = h;
    t->indexes = h;
    ++t->ixunique;
  }
  return true;
}

}  // namespace

void *hpldblk(void *ixh) {
  run(static_cast<hp_ixhdl_t *>(ixh), hpixaddblk);
  return nullptr;
}
void *hpldblku(void *ixh) {
  run(static_cast<hp_ixhdl_t *>(ixh), hpixaddblku);
  return nullptr;
}
void *hpldlst(void *ixh) {
  run(static_cast<hp_ixhdl_t *>(ixh), hpixaddlst);
  return nullptr;
}
void *hpldlstu(void *ixh) {
  run(static_cast<hp_ixhdl_t *>(ixh), hpixaddlstu);
  return nullptr;
}

hs_rc_t MtLoadIndexes(void *table, int64_t first, hp_scanblk_t *blk, int64_t) {
  auto *t = static_cast<hp_yoehdl_t *>(table);
  const bool deleted = fidof(t)->hdr->deleted > 0;
  hs_rc_t startrc = 0;
  int32_t eligible = 0;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!scanned(h) || h->status != 0) continue;
    ++eligible;
    h->batchfirst = first;
    h->status = -1;
    h->blk = blk;
    const bool unique = (h->ixflags & HP_IXD_UNIQUE) != 0;
    hs_thrfn_t body = deleted ? (unique ? hpldlstu : hpldlst) : (unique ? hpldblku : hpldblk);
    if (hsthrcreate(nullptr, nullptr, body, h, 0, &h->thread) != 0 || h->thread == nullptr) {
      h->thread = nullptr;
      h->status = 0;  // not started: nothing of this block reached it
      hpperror(t->gcb, "MtLoadIndexes thr_create failed");
      startrc = kThread;
      break;
    }
  }
  bool loaded = false;
  hs_rc_t last = 0;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    // Only the thread handle is read before the join: the load thread changes the rest of the record.
    if (h->thread == nullptr) continue;
    hsthrjoin(h->thread, &h->thread, nullptr);
    h->thread = nullptr;
    h->blk = nullptr;
    if (h->status != 0) {
      hslog("MtLoadIndexes failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, h->namelen, h->name,
            hserrtxt(h->status));
      last = h->status;
    } else {
      loaded = true;
    }
  }
  if (startrc != 0) return startrc;
  if (loaded || eligible == 0) return 0;
  return last;
}

void hpiests(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  const int64_t len = static_cast<int64_t>(static_cast<uint32_t>(call->hdr->length)) - 12;
  if (len < 4) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_body_t body(gcb->rcvbuf, len);
  hp_yoehdl_t *t = hpyoeget(gcb, body.i32(), "hp/src/hpiests", 314);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (hpyoegone(call, t)) return;
  if (t->ixcreated == 0) {
    if (hs_rc_t rc = record(gcb, nullptr, 0, kNothing, true); rc != 0) call->status = rc;
    return;
  }
  // The load: one key sort for the indexes it builds, one scan for the others.
  bool sort = false, scan = false, own = false;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!queued(h)) {
      own = true;
      continue;
    }
    h->status = 0;
    if (scanned(h)) scan = true;
    else sort = true;
  }
  // A pass that ended because every index it loads failed on its own (the key sort of a single index ends on
  // that index's duplicate key; the scan ends once no index is left to load) fails only those indexes: the
  // indexes of the other pass are loaded and finished as usual.
  hs_rc_t load = 0;
  if (sort) {
    load = hppxcre(t, nullptr);
    gcb->ixcancel.store(0);
    if (load != 0 && ownfailures(t, false)) load = 0;
  }
  if (load == 0 && scan) {
    hp_scan_t *s = nullptr;
    load = hpscanopen(t, hpbufrows(t, gcb->seqiobufmin > 0 ? gcb->seqiobufmin : 0x10000), &s);
    if (load == 0) {
      load = s->run(s, MtLoadIndexes, t, nullptr);
      if (load != 0 && ownfailures(t, true)) load = 0;
    }
    hpscanclose(s);
  }
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!queued(h)) continue;
    h->flags = (h->flags & ~(HP_IXH_CREATED | HP_IXH_DEFINING)) | HP_IXH_REPORT;
    --t->ixcreated;
    if (load == 0 && h->status == 0) {
      if (hpixfinish(t, h, "hpiests", true) != 0) drop(t, h);
    } else {
      if (h->status == 0) h->status = kLoadFailed;
      drop(t, h);
    }
  }
  if (load != 0) hslog("Error in parallel index load: Member=%.*s Reason=%s\n", t->namelen, t->name, hserrtxt(load));
  hs_rc_t sent = 0;
  std::vector<hp_ixhdl_t *> finished;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr;) {
    hp_ixhdl_t *next = h->next;
    if (h->flags & HP_IXH_REPORT) {
      h->flags &= ~HP_IXH_REPORT;
      if (sent == 0) sent = record(gcb, h->name, h->namelen, h->status, next == nullptr);
      if (h->status != 0) {
        // Its index is gone: the handle leaves the open.
        if (hpsortable(h->ixflags) && (h->ixflags & HP_IXD_BITMAP) && t->ixbitmap > 0) --t->ixbitmap;
        unlinkfree(t, h);
      } else {
        finished.push_back(h);
      }
    }
    h = next;
  }
  for (hp_ixhdl_t *h : finished) {
    if (own && reopen(t, h)) continue;
    if (hpsortable(h->ixflags) && (h->ixflags & HP_IXD_BITMAP) && t->ixbitmap > 0) --t->ixbitmap;
    unlinkfree(t, h);
  }
  if (sent != 0) call->status = sent;
}
