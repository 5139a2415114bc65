// Index definitions of cluster tables: one ICB record per index in the cluster's metadata file, chained in
// creation order from the directory, held in memory as index entries with the query record DAQUERYICB hands
// out, the per-column index lists and the key descriptor; define, drop, query, flush and free them.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "dacdf.h"
#include "dafidops.h"
#include "dafprim.h"
#include "daliom.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
constexpr const char *kSrc = "sda/src/dacdfidx";

void link_entry(da_cfcb_t *c, da_cidx_t *e) {
  e->prev = c->idxtail;
  e->next = nullptr;
  if (c->idxtail != nullptr) c->idxtail->next = e;
  else c->idxhead = e;
  c->idxtail = e;
}

void unlink_entry(da_cfcb_t *c, da_cidx_t *e) {
  if (e->prev != nullptr) e->prev->next = e->next;
  else c->idxhead = e->next;
  if (e->next != nullptr) e->next->prev = e->prev;
  else c->idxtail = e->prev;
  e->next = e->prev = nullptr;
}

void free_entry(da_cidx_t *e) {
  if (e->kbmade && e->kb.destroy != nullptr) e->kb.destroy(&e->kb);
  delete e;
}

int32_t ncols_of(const da_cfcb_t *c) { return static_cast<int32_t>(c->hdr.ncols); }

// Fills the entry's query record, key buffers and column pointers from its record; adds it to the lists of
// its key columns and raises the largest key length and column count. 0x80000216 for a column outside the
// cluster's columns.
hs_rc_t fill_entry(da_cfcb_t *c, da_cidx_t *e) {
  const uint8_t *r = e->rec.data();
  const int32_t n = static_cast<int32_t>(dale_get32(r + CI_NCOLS));
  e->colnums.resize(static_cast<size_t>(n));
  e->colptrs.resize(static_cast<size_t>(n));
  int64_t keylen = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t col = static_cast<int32_t>(dale_get32(r + CI_COLS + 4 * i));
    if (col < 1 || col > ncols_of(c) || c->vars == nullptr) return HSTRACE(DA_RC_INTERNAL);
    e->colnums[static_cast<size_t>(i)] = col;
    e->colptrs[static_cast<size_t>(i)] = &c->vars[col - 1];
    keylen += c->vars[col - 1].nlng;
  }
  // The key is its columns one after the other: a stored key length that differs was damaged, and would size
  // the key bounds.
  if (int64_t{static_cast<int32_t>(dale_get32(r + CI_KEYLEN))} != keylen) return HSTRACE(DA_RC_INTERNAL);
  da_icbpub_t &q = e->pub;
  q.name = e->name();
  q.namelen = e->namelen();
  q.kind = static_cast<int32_t>(dale_get32(r + CI_KIND));
  q.flags = dale_get32(r + CI_FLAGS);
  q.keylen = static_cast<int32_t>(dale_get32(r + CI_KEYLEN));
  q.ncols = n;
  q.cols = e->colptrs.data();
  q.colnums = e->colnums.data();
  e->low.assign(static_cast<size_t>(q.keylen), 0);
  e->high.assign(static_cast<size_t>(q.keylen), 0);
  q.low = e->low.data();
  q.high = e->high.data();
  c->maxkeylen = std::max(c->maxkeylen, q.keylen);
  c->maxkeycols = std::max(c->maxkeycols, n);
  if (c->colidx.size() < static_cast<size_t>(ncols_of(c))) c->colidx.resize(static_cast<size_t>(ncols_of(c)), nullptr);
  for (int32_t col : e->colnums) {
    da_colidx_t *&l = c->colidx[static_cast<size_t>(col - 1)];
    if (l == nullptr) l = new da_colidx_t;
    if (std::find(l->list.begin(), l->list.end(), &q) != l->list.end()) continue;
    l->list.push_back(&q);
    l->count = static_cast<int32_t>(l->list.size());
    l->capacity = l->count;
    if (n > 1) ++l->ncomposite;
  }
  return 0;
}

// Takes the entry's query record out of its columns' lists (a list that becomes empty goes).
void drop_from_lists(da_cfcb_t *c, da_cidx_t *e) {
  for (int32_t col : e->colnums) {
    if (static_cast<size_t>(col) > c->colidx.size()) continue;
    da_colidx_t *&l = c->colidx[static_cast<size_t>(col - 1)];
    if (l == nullptr) continue;
    auto it = std::find(l->list.begin(), l->list.end(), &e->pub);
    if (it == l->list.end()) continue;
    l->list.erase(it);
    l->count = static_cast<int32_t>(l->list.size());
    if (e->colnums.size() > 1 && l->ncomposite > 0) --l->ncomposite;
    if (l->list.empty()) {
      delete l;
      l = nullptr;
    }
  }
}

hs_rc_t build_key(da_cfcb_t *c, da_cidx_t *e) {
  hs_rc_t rc = daiterlst(&e->kb, static_cast<int32_t>(c->hdr.rowlen2), nullptr, &e->pub);
  if (rc == 0) e->kbmade = true;
  return rc;
}

void remove_name(da_cfcb_t *c, const char *name, int len) {
  for (auto it = c->idxnames.begin(); it != c->idxnames.end(); ++it) {
    if (it->len == len && std::memcmp(it->name, name, static_cast<size_t>(len)) == 0) {
      c->idxnames.erase(it);
      return;
    }
  }
}

da_cfcb_t *cluster_of(da_fid_t *fid) { return fid != nullptr ? fid->cfcb : nullptr; }
}  // namespace

da_cidx_t *dacfindidx(da_cfcb_t *c, const char *name, int len) {
  for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next)
    if (e->namelen() == len && std::memcmp(e->name(), name, static_cast<size_t>(len)) == 0) return e;
  return nullptr;
}

hs_rc_t dacldidx(da_cfcb_t *c) {
  const uint32_t count = c->hdr.nidx;
  if (count == 0) return 0;
  if (!c->idxnames.empty() || !c->colidx.empty()) dacassert(kSrc, __LINE__);
  c->idxnames.clear();
  c->colidx.assign(static_cast<size_t>(ncols_of(c)), nullptr);
  int64_t off = c->dir.slot[DA_CS_ICB];
  // The header's count and the chain's offsets come from the file: more records than the file can hold, or a
  // record met twice (a chain that runs in a circle), were damaged, and would have the open read the same
  // records for as long as the count lasts.
  if (c->mdf->psize != nullptr && count > static_cast<uint64_t>(std::max<int64_t>(*c->mdf->psize, 0)) / DA_CDF_ICB_FIX)
    return HSTRACE(DA_RC_INTERNAL);
  std::unordered_set<int64_t> seen;
  for (uint32_t i = 0; i < count; ++i) {
    if (off == -1) return HSTRACE(DA_RC_INTERNAL);
    if (!seen.insert(off).second) return HSTRACE(DA_RC_INTERNAL);
    uint8_t pfx[8];
    int32_t got = 0;
    hs_rc_t rc = c->mdf->ops.read(c->mdf, pfx, 8, off, &got);
    if (rc < 0) return rc;
    // A record that ends with the file: the chain is shorter than the count (an open handed the end-of-file
    // status would report a warning and give no cluster).
    if (got < 8) return HSTRACE(DA_RC_INTERNAL);
    const uint32_t len = dale_get32(pfx + 4);
    if (len < static_cast<uint32_t>(DA_CDF_ICB_FIX) || len > 200 + 4 * 4096u) return HSTRACE(DA_RC_INTERNAL);
    auto *e = new (std::nothrow) da_cidx_t;
    if (e == nullptr) return HSTRACE(DA_RC_CLNOMEM);
    e->rec.assign(len, 0);
    rc = c->mdf->ops.read(c->mdf, e->rec.data(), static_cast<int32_t>(len), off, &got);
    if (rc < 0 || got < static_cast<int32_t>(len)) {
      delete e;
      return rc < 0 ? rc : HSTRACE(DA_RC_SHORTREAD);
    }
    const uint32_t n = dale_get32(e->rec.data() + CI_NCOLS);
    if (n > 4096 || len != 200 + 4 * n || dale_get16(e->rec.data() + CI_NAMELEN) > 32) {
      delete e;
      return HSTRACE(DA_RC_INTERNAL);
    }
    da_idxname_t nm;
    nm.len = e->namelen();
    std::memcpy(nm.name, e->name(), nm.len);
    c->idxnames.push_back(nm);
    e->cfcb = c;
    e->recoff = off;
    link_entry(c, e);
    if ((rc = fill_entry(c, e)) != 0) return rc;
    if ((rc = build_key(c, e)) != 0) return rc;
    off = static_cast<int64_t>(dale_get64(e->rec.data() + CI_NEXT));
  }
  return 0;
}

hs_rc_t dacrmidx(da_cfcb_t *c, da_cidx_t *e, uint32_t flags) {
  uint32_t f = e->flags();
  if (flags & 0x20) f &= ~0x1a0u;
  if (flags & 0x40) f &= ~0x58u;
  if (flags & 0x200) f &= ~0x200u;
  if (f & 0x260) {
    // Components remain: the definition stays, with the flags of what is left.
    dale_put32(e->rec.data() + CI_FLAGS, f);
    e->pub.flags = f;
    e->dirty = 1;
    c->status |= DA_CD_ICB;
    return dacflush(c);
  }
  drop_from_lists(c, e);
  if (e->kbmade && e->kb.destroy != nullptr) e->kb.destroy(&e->kb);
  e->kbmade = false;
  e->pub.keybld = nullptr;
  const int64_t next = static_cast<int64_t>(dale_get64(e->rec.data() + CI_NEXT));
  if (e->recoff >= 0) {
    if (e->prev != nullptr) {
      dale_put64(e->prev->rec.data() + CI_NEXT, static_cast<uint64_t>(next));
      e->prev->dirty = 1;
      c->status |= DA_CD_ICB;
    } else {
      c->dir.slot[DA_CS_ICB] = next;
      c->status |= DA_CD_DSHDR;
    }
    if (c->mdf->ops.release != nullptr) c->mdf->ops.release(c->mdf, e->recoff, static_cast<int64_t>(e->rec.size()));
    remove_name(c, e->name(), e->namelen());
    if (c->hdr.nidx > 0) --c->hdr.nidx;
    c->status |= DA_CD_XOE;
  }
  const bool was_max = e->pub.keylen >= c->maxkeylen || e->pub.ncols >= c->maxkeycols;
  unlink_entry(c, e);
  delete e;
  if (was_max) {
    c->maxkeylen = c->maxkeycols = 0;
    for (da_cidx_t *x = c->idxhead; x != nullptr; x = x->next) {
      c->maxkeylen = std::max(c->maxkeylen, x->pub.keylen);
      c->maxkeycols = std::max(c->maxkeycols, x->pub.ncols);
    }
  }
  return dacflush(c);
}

hs_rc_t dacflicb(da_cfcb_t *c) {
  hs_rc_t result = 0;
  for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) {
    if (!e->dirty) continue;
    int64_t off = e->recoff;
    hs_rc_t rc = dacwrite(c, e->rec.data(), static_cast<int32_t>(e->rec.size()), &off);
    if (rc != 0) {
      hslog("dacflicb: Error flushing index metadata: Member=%.*s Index=%.*s Reason=%s\n", static_cast<int>(c->name.len),
            c->name.name, static_cast<int>(e->namelen()), e->name(), hserrtxt(rc));
      result = rc;
    }
    e->dirty = 0;
  }
  return result;
}

hs_rc_t dacfridx(da_cfcb_t *c) {
  while (da_cidx_t *e = c->idxhead) {
    unlink_entry(c, e);
    free_entry(e);
  }
  for (da_colidx_t *&l : c->colidx) {
    delete l;
    l = nullptr;
  }
  c->colidx.clear();
  return 0;
}

hs_rc_t daccridx(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols) {
  da_cfcb_t *c = cluster_of(fid);
  if (c == nullptr || name == nullptr || ncols < 1 || cols == nullptr || name->len < 1 || name->len > 32)
    return HSTRACE(DA_RC_BADARG);
  if (fid->mode != 1 && fid->mode != 4) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (c->failed()) return DA_RC_CLFAILED;
  if (dacfindidx(c, name->name, name->len) != nullptr) return HSTRACE(DA_RC_CLEXISTS);
  auto *e = new (std::nothrow) da_cidx_t;
  if (e == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  e->cfcb = c;
  link_entry(c, e);
  const uint32_t len = 200 + 4 * static_cast<uint32_t>(ncols);
  e->rec.assign(len, 0);
  uint8_t *r = e->rec.data();
  dacputword(r, DA_CDF_WORD1, len);
  dale_put64(r + CI_NEXT, static_cast<uint64_t>(-1));
  dale_put32(r + CI_FLAGS, flags);
  dale_put32(r + CI_NCOLS, static_cast<uint32_t>(ncols));
  dale_put32(r + CI_COLOFF, CI_COLS);
  dale_put16(r + CI_NAMELEN, name->len);
  std::memcpy(r + CI_NAME, name->name, name->len);
  if (c->colidx.size() < static_cast<size_t>(ncols_of(c))) c->colidx.resize(static_cast<size_t>(ncols_of(c)), nullptr);
  hs_rc_t rc = 0;
  int32_t keylen = 0;
  for (int32_t i = 0; i < ncols && rc == 0; ++i) {
    const int32_t col = cols[i];
    if (col < 1 || col > ncols_of(c) || c->vars == nullptr) rc = HSTRACE(DA_RC_CLBADREQ);
    else if (c->vars[col - 1].nvar0 != col) rc = HSTRACE(DA_RC_INTERNAL);
    else {
      keylen += c->vars[col - 1].nlng;
      dale_put32(r + CI_COLS + 4 * i, static_cast<uint32_t>(col));
    }
  }
  if (rc == 0) {
    const uint32_t kind = ncols > 1 ? 18 : (c->vars[cols[0] - 1].type == DA_VT_NUM ? 1 : 2);
    dale_put32(r + CI_KIND, kind);
    dale_put32(r + CI_KEYLEN, static_cast<uint32_t>(keylen));
    rc = fill_entry(c, e);
  }
  if (rc == 0) {
    int64_t off = -1;
    rc = dacwrite(c, e->rec.data(), static_cast<int32_t>(len), &off);
    if (rc == 0) {
      e->recoff = off;
      if (e->prev != nullptr) {
        dale_put64(e->prev->rec.data() + CI_NEXT, static_cast<uint64_t>(off));
        e->prev->dirty = 1;
        c->status |= DA_CD_ICB;
      } else {
        c->dir.slot[DA_CS_ICB] = off;
        c->status |= DA_CD_DSHDR;
        // The flush writes the index count (XOEHEAD) before the directory, so the first index's link goes to
        // the file now, before the index is counted: a writer that ends in between leaves a cluster that
        // opens (an index counted but not linked would make every open refuse the cluster).
        uint8_t b[DA_CDF_DSHDR_LEN];
        dacencdir(c, b);
        int64_t doff = c->dshdroff;
        if (dacwrite(c, b, DA_CDF_DSHDR_LEN, &doff) == 0) c->status &= ~DA_CD_DSHDR;
      }
      c->idxnames.push_back(*name);
      ++c->hdr.nidx;
      c->status |= DA_CD_XOE;
      rc = build_key(c, e);
    }
  }
  if (rc == 0) rc = dacflush(c);
  if (rc != 0) {
    dacrmidx(c, e, flags | 0x260);
    return rc;
  }
  return 0;
}

hs_rc_t dacdropidx(da_fid_t *fid, const char *name, int namelen, uint32_t flags) {
  da_cfcb_t *c = cluster_of(fid);
  if (c == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  if (fid->mode != 4) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (c->failed()) return DA_RC_CLFAILED;
  if (c->kind() == DA_CK_DYNAMIC) return HSTRACE(DA_RC_UNSUPP);
  da_cidx_t *e = dacfindidx(c, name, namelen);
  if (e == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  hs_rc_t last = 0;
  for (da_cmem_t &m : c->mems) {
    if (m.fid == nullptr) continue;
    hs_rc_t rc = DADROPIDX(m.fid, name, namelen, flags);
    // A member without the index (its build through the cluster never reached it, or was cut short before
    // it) has nothing to drop; counting it a failure would keep the definition for good.
    if (rc < 0 && rc != DA_RC_CLNOTFOUND) last = rc;
  }
  if (last != 0) return last;
  return dacrmidx(c, e, flags);
}

hs_rc_t dacidxinfo(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list) {
  da_cfcb_t *c = cluster_of(fid);
  if (c == nullptr || count == nullptr || list == nullptr) return HSTRACE(DA_RC_BADARG);
  *count = 0;
  *list = nullptr;
  if (c->failed()) return DA_RC_CLFAILED;
  if (column < 1 || column > ncols_of(c)) return HSTRACE(DA_RC_CLBADREQ);
  if (static_cast<size_t>(column) <= c->colidx.size()) {
    const da_colidx_t *l = c->colidx[static_cast<size_t>(column - 1)];
    if (l != nullptr) {
      *count = l->count;
      *list = l->list.data();
    }
  }
  return 0;
}

hs_rc_t dacqueryicb(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out) {
  da_cfcb_t *c = cluster_of(fid);
  if (c == nullptr || out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (c->failed()) return DA_RC_CLFAILED;
  if (!fid->ownidx.empty()) {
    for (const da_fididx_t &e : fid->ownidx) {
      if (e.name.len == namelen && std::memcmp(e.name.name, name, static_cast<size_t>(namelen)) == 0) {
        *out = e.pub;
        return 0;
      }
    }
    return DA_RC_CLNOTFOUND;
  }
  da_cidx_t *e = dacfindidx(c, name, namelen);
  if (e == nullptr) return DA_RC_CLNOTFOUND;
  *out = &e->pub;
  return 0;
}

hs_rc_t dacnokeystat(da_fid_t *fid, const char *, int, const da_keystatrec_t *) {
  da_cfcb_t *c = cluster_of(fid);
  if (c == nullptr) return HSTRACE(DA_RC_BADARG);
  if (fid->mode == 0) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  return c->failed() ? DA_RC_CLFAILED : 0;
}
