// The index handles of an open table: one per index, each with the index's update handle opened for
// append, so that every row the table receives reaches its indexes. Unique indexes lead the list so that
// appends probe them first; closing finishes every handle (or aborts it, and drops an index whose definition
// never completed) and never stops half-way.
#include "hpixh.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "daidx.h"
#include "daiom.h"
#include "dafidops.h"
#include "dariom.h"
#include "hpixadd.h"
#include "hpixredo.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "ixfile.h"

namespace {

da_fid_t *fidof(const hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

bool sameix(const hp_ixhdl_t *h, const char *name, int32_t len) {
  return h->namelen == len && strncasecmp(h->name, name, static_cast<size_t>(len)) == 0;
}

// The record and its two key buffers in one zeroed block.
hp_ixhdl_t *make(hp_yoehdl_t *t, const char *name, int32_t namelen, const da_icbpub_t *d) {
  const size_t keylen = d->keylen > 0 ? static_cast<size_t>(d->keylen) : 0;
  void *mem = hsmemcal(1, sizeof(hp_ixhdl_t) + 2 * keylen);
  if (mem == nullptr) return nullptr;
  auto *h = static_cast<hp_ixhdl_t *>(mem);
  h->namelen = static_cast<int16_t>(namelen);
  std::memcpy(h->name, name, static_cast<size_t>(namelen));
  h->keylen = d->keylen;
  h->ixflags = d->flags;
  h->t = t;
  h->rows = d->statA;
  h->key1 = reinterpret_cast<uint8_t *>(h + 1);
  h->key2 = h->key1 + keylen;
  // The key buffers receive the lowest and highest key from the finish, which only the components that keep
  // a key range fill (a hybrid part, a B-tree over the whole table); a segmented B-tree leaves them. They
  // start as the empty range (lowest above highest) that the index layer gives a range before its first key,
  // so that such an index stores no range instead of claiming that every key is zero, which the planner
  // would take to decide clauses without reading a row.
  std::memset(h->key1, 0xFF, keylen);
  return h;
}

void unlink(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  if (h->prev != nullptr) h->prev->next = h->next;
  else if (t->indexes == h) t->indexes = h->next;
  if (h->next != nullptr) h->next->prev = h->prev;
  h->next = h->prev = nullptr;
}

void pushfront(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  h->prev = nullptr;
  h->next = t->indexes;
  if (t->indexes != nullptr) t->indexes->prev = h;
  t->indexes = h;
}

void pushback(hp_yoehdl_t *t, hp_ixhdl_t *h) {
  hp_ixhdl_t *last = t->indexes;
  while (last != nullptr && last->next != nullptr) last = last->next;
  h->next = nullptr;
  h->prev = last;
  if (last != nullptr) last->next = h;
  else t->indexes = h;
}

void join(hp_ixhdl_t *h) {
  if (h->thread != nullptr) {
    hsthrjoin(h->thread, nullptr, nullptr);
    h->thread = nullptr;
  }
}

bool bitmapix(const hp_yoehdl_t *t, uint32_t ixflags) {
  return (ixflags & HP_IXD_BITMAP) != 0 && (t->openflags & HP_OE_NOBITMAPIX) == 0;
}

// The names of the table's indexes, in the order of its index list.
std::vector<da_idxname_t> ixnames(da_fid_t *f) {
  std::vector<da_idxname_t> out;
  if (!f->ownidx.empty()) {
    for (const da_fididx_t &e : f->ownidx) out.push_back(e.name);
    return out;
  }
  if (f->fcb == nullptr) return out;
  std::lock_guard<std::mutex> g(f->fcb->mtx);
  for (da_icb_t *i = f->fcb->icbhead; i != nullptr; i = i->next) {
    da_idxname_t n;
    n.len = i->rec.namelen;
    std::memcpy(n.name, i->rec.name, n.len);
    out.push_back(n);
  }
  return out;
}

}  // namespace

std::vector<da_idxname_t> hpixnames(hp_yoehdl_t *t) { return ixnames(fidof(t)); }

void hpixerr(hp_yoehdl_t *t, hp_ixhdl_t *h, const char *routine, const char *operation) {
  hslog("%s:%s failed: Member=%.*s Index=%.*s Reason=%s\n", routine, operation, t->namelen, t->name, h->namelen,
        h->name, hserrtxt(h->status));
}

hs_rc_t hpnewixh(hp_yoehdl_t *t, const char *name, int32_t namelen, hp_ixhdl_t **out) {
  *out = nullptr;
  if (namelen < 1 || namelen > 32) return HSTRACE(hs_rc(0x80000220));
  da_icbpub_t *d = nullptr;
  hs_rc_t rc = DAQUERYICB(fidof(t), name, namelen, &d);
  if (rc != 0) {
    hslog("Index handle create failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, namelen, name,
          hserrtxt(rc));
    return rc;
  }
  hp_ixhdl_t *h = make(t, name, namelen, d);
  if (h == nullptr) return HP_RC_IXNOMEM;
  *out = h;
  return 0;
}

hs_rc_t hpopixs(hp_yoehdl_t *t) {
  da_fid_t *f = fidof(t);
  t->ixunique = 0;
  t->ixbitmap = 0;
  hs_rc_t refused = 0;
  for (const da_idxname_t &n : ixnames(f)) {
    da_icbpub_t *d = nullptr;
    hs_rc_t rc = DAQUERYICB(f, n.name, n.len, &d);
    if (rc != 0) {
      hslog("Index handle create failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name,
            static_cast<int>(n.len), n.name, hserrtxt(rc));
      hpfrixs(t, 0);
      return rc;
    }
    // An index a killed writer left behind the table (its record covers other rows than the table holds,
    // or a part was never finished) is not taken up as it is: finished at the table's row count, it would
    // claim rows it never received. It is built again where the open may change indexes, else marked for
    // repair and left out of the appends; a unique one marked refuses the open (its probes would miss the
    // keys it lost), once every index of the table has been judged.
    ix_upd_t *upd = nullptr;
    const char *step = "ixappnd";
    if (hpixlags(t, n, false)) {
      rc = hpixredo(t, n);
      step = "rebuild";
    } else if ((rc = ixappnd(f, &n, 0, nullptr, 1, &upd)) == IX_RC_UNFINISHED && hpixlags(t, n, true)) {
      upd->IXABORT(upd);
      upd = nullptr;
      rc = hpixredo(t, n);
      step = "rebuild";
    }
    if (rc == HP_RC_IXINCOMP) {
      if (d->flags & HP_IXD_UNIQUE) {
        hslog("hpopixs:rebuild failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name,
              static_cast<int>(n.len), n.name, hserrtxt(rc));
        refused = rc;
      }
      continue;
    }
    if (rc == 0 && upd == nullptr) {
      // Built again: the new record describes it.
      if ((rc = DAQUERYICB(f, n.name, n.len, &d)) != 0) {
        hslog("Index handle create failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name,
              static_cast<int>(n.len), n.name, hserrtxt(rc));
        hpfrixs(t, 0);
        return rc;
      }
      rc = ixappnd(f, &n, 0, nullptr, 1, &upd);
      step = "ixappnd";
    }
    if (refused != 0 && rc >= 0) {
      upd->IXABORT(upd);  // the open is refused: the rest of the indexes are only judged
      continue;
    }
    hp_ixhdl_t *h = make(t, n.name, n.len, d);
    if (h == nullptr) {
      if (upd != nullptr && rc >= 0) upd->IXABORT(upd);
      hpfrixs(t, 0);
      return HP_RC_IXNOMEM;
    }
    if (h->ixflags & HP_IXD_UNIQUE) {
      pushfront(t, h);
      ++t->ixunique;
    } else {
      pushback(t, h);
    }
    if (bitmapix(t, h->ixflags)) ++t->ixbitmap;
    h->upd = rc < 0 ? nullptr : upd;
    if (rc < 0) {
      h->status = rc;
      hpixerr(t, h, "hpopixs", step);
      hpfrixs(t, 0);
      return rc;
    }
  }
  if (refused != 0) hpfrixs(t, 0);
  return refused;
}

hs_rc_t hpfrixs(hp_yoehdl_t *t, int abortall) {
  da_fid_t *f = fidof(t);
  hs_rc_t last = 0;
  while (hp_ixhdl_t *h = t->indexes) {
    join(h);
    if (h->upd != nullptr) {
      ix_upd_t *u = h->upd;
      h->upd = nullptr;  // finish and abort give the update handle back, failing or not
      if (abortall || (h->flags & HP_IXH_DEFINING)) {
        if ((h->status = u->IXABORT(u)) != 0) {
          hpixerr(t, h, "hpfrixs", "IXABORT");
          last = h->status;
        }
      } else {
        ix_stat_t st;
        st.bt.low = h->key1;
        st.bt.high = h->key2;
        const int64_t rows = f->hdr != nullptr ? f->hdr->rows : 0;
        if ((h->status = u->IXFINISH(u, rows, &st)) < 0) {
          hpixerr(t, h, "hpfrixs", "IXFINISH");
          last = h->status;
          t->tabstatus = h->status;
        } else {
          da_keystatrec_t ks;
          ks.low = h->key1;
          ks.high = h->key2;
          ks.statA = st.bt.rows;
          ks.statB = st.bt.entries;
          if ((h->status = DASETKEYSTAT(f, h->name, h->namelen, &ks)) != 0) {
            hpixerr(t, h, "hpfrixs", "DASETKEYSTAT");
            last = h->status;
          }
        }
      }
    }
    if (h->flags & HP_IXH_DEFINING) {
      if ((h->status = DADROPIDX(f, h->name, h->namelen, 608)) != 0) {
        hpixerr(t, h, "hpfrixs", "DADROPIDX");
        last = h->status;
      }
    }
    if (h->flags & HP_IXH_CREATED) --t->ixcreated;
    unlink(t, h);
    if (h->uniq != nullptr) hsmemfre(h->uniq);
    hsmemfre(h);
  }
  t->ixunique = 0;
  t->ixbitmap = 0;
  return last;
}

hs_rc_t hpdelixh(hp_yoehdl_t *t, const char *name, int32_t namelen) {
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!sameix(h, name, namelen)) continue;
    join(h);
    if (h->upd != nullptr) {
      h->upd->IXABORT(h->upd);
      h->upd = nullptr;
    }
    if (h->flags & HP_IXH_CREATED) --t->ixcreated;
    if (h->ixflags & HP_IXD_UNIQUE) --t->ixunique;
    if (bitmapix(t, h->ixflags)) --t->ixbitmap;
    unlink(t, h);
    if (h->uniq != nullptr) hsmemfre(h->uniq);
    hsmemfre(h);
    break;
  }
  return 0;
}

hs_rc_t hpflix1(hp_yoehdl_t *t, const char *name, int32_t namelen) {
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!sameix(h, name, namelen)) continue;
    if (!(h->flags & HP_IXH_PENDING) || h->upd == nullptr) return 0;
    h->status = h->upd->IXFLUSH(h->upd, h->ixflags & HP_IXD_FLUSH);
    if (h->status < 0) {
      hslog("IXFLUSH failed: Member=%.*s Index=%.*s Reason=%s\n", t->namelen, t->name, h->namelen, h->name,
            hserrtxt(h->status));
      return h->status;
    }
    h->flags &= ~HP_IXH_PENDING;
    return 0;
  }
  return 0;
}

hs_rc_t hpflixs(hp_yoehdl_t *t, uint32_t mask, int32_t *count) {
  int32_t none = 0;
  if (count == nullptr) count = &none;  // callers that do not ask for the count pass null
  *count = 0;
  hs_rc_t result = 0;
  int flushed = 0;
  for (hp_ixhdl_t *h = t->indexes; h != nullptr; h = h->next) {
    if (!(h->flags & HP_IXH_PENDING)) continue;
    h->flags &= ~HP_IXH_PENDING;
    const uint32_t common = mask & h->ixflags;
    if (common == 0 || h->upd == nullptr) continue;
    ++flushed;
    h->status = h->upd->IXFLUSH(h->upd, common);
    if (h->status < 0) {
      hpixerr(t, h, "hpflixs", "IXFLUSH");
      h->flags |= HP_IXH_FLUSHERR;
      if (result == 0) result = h->status;
    } else if (h->status == 1286) {
      ++*count;
    }
  }
  if (flushed > 0) {
    hs_rc_t rc = DAFLUSH(fidof(t), 4);
    if (rc != 0 && result == 0) result = rc;
  }
  return result;
}

int32_t hpixcount(hp_yoehdl_t *t) {
  da_fid_t *f = fidof(t);
  int32_t n = 0;
  for (const da_idxname_t &name : ixnames(f)) {
    da_icbpub_t *d = nullptr;
    if (DAQUERYICB(f, name.name, name.len, &d) != 0 || d == nullptr || d->statD < 0) ++n;
  }
  return n;
}
