// The record layout cache: builds the layout of a table that leaves some columns out (the kept column
// descriptors renumbered, the indexes whose key columns all remain, their key columns mapped to the new
// numbers) and keeps it, counted by reference, in the table's cache list.
#include "dalaycache.h"

#include <cstring>
#include <new>
#include <vector>

#include "daliom.h"
#include "dariom.h"
#include "hslog.h"

namespace {

constexpr hs_rc_t RC_BADARG = hs_rc(0x80000220);

// Rounds up to the alignment of a pointer, so the pieces of one allocation stay aligned.
size_t align8(size_t n) { return (n + 7) & ~size_t(7); }

// Frees what the layout owns and the layout itself (it is no longer, or not yet, in the list).
void destroy(da_layent_t *lay) {
  if (lay->flags & DA_LAYF_COLIDX) {
    da_colidx_t **lists = const_cast<da_colidx_t **>(lay->colidx);
    for (int32_t i = 0; lists != nullptr && i < lay->ncols; ++i) delete lists[i];
    for (int32_t i = 0; lay->recs != nullptr && i < lay->nidx; ++i) {
      if (lay->recs[i] == nullptr) continue;
      lay->recs[i]->~da_layidx_t();
      ::operator delete(lay->recs[i]);
    }
    ::operator delete(lists);
  }
  if (lay->flags & DA_LAYF_IDXLIST) delete[] lay->idxnames;
  for (int32_t i = 0; i < lay->ncols; ++i) lay->cols[i].~da_namestr_t();
  lay->~da_layent_t();
  ::operator delete(static_cast<void *>(lay));
}

// The per-index record of one kept index, its key columns found among the layout's descriptors by name.
hs_rc_t make_rec(da_layent_t *lay, const da_icbpub_t *pub, da_layidx_t **out) {
  *out = nullptr;
  const int32_t k = pub->ncols < 0 ? 0 : pub->ncols;
  void *mem = ::operator new(align8(sizeof(da_layidx_t)) + size_t(k) * (sizeof(da_namestr_t *) + sizeof(int32_t)),
                             std::nothrow);
  if (mem == nullptr) return HSTRACE(DA_RC_NOMEM);
  da_layidx_t *rec = new (mem) da_layidx_t;
  rec->pub = *pub;
  rec->keycols = reinterpret_cast<da_namestr_t **>(static_cast<uint8_t *>(mem) + align8(sizeof(da_layidx_t)));
  rec->keynums = reinterpret_cast<int32_t *>(rec->keycols + k);
  rec->pub.cols = rec->keycols;
  rec->pub.colnums = rec->keynums;
  *out = rec;
  for (int32_t j = 0; j < k; ++j) {
    const da_namestr_t *key = pub->cols != nullptr ? pub->cols[j] : nullptr;
    int32_t m = 0;
    while (key != nullptr && m < lay->ncols &&
           !(lay->cols[m].namelen == key->namelen &&
             std::memcmp(lay->cols[m].name, key->name, size_t(key->namelen < 0 ? 0 : key->namelen)) == 0))
      ++m;
    // A kept index whose key column is not among the kept columns: the table's lists do not fit its columns.
    if (key == nullptr || m == lay->ncols) return HSTRACE(DA_RC_INTERNAL);
    rec->keycols[j] = &lay->cols[m];
    rec->keynums[j] = m + 1;
  }
  return 0;
}

// Builds a new layout (reference count 1, not linked).
hs_rc_t build(da_fid_t *fid, int32_t n, const int32_t *out, da_layent_t **result) {
  *result = nullptr;
  da_fcb_t *f = fid->fcb;
  const int32_t ncols = int32_t(f->hdr.ncols);
  if (n > ncols || (n < ncols && f->vars == nullptr)) return HSTRACE(RC_BADARG);
  // Every number must name a column of the table, once: the kept columns are counted from them.
  std::vector<bool> isout(size_t(ncols) + 1, false);
  for (int32_t i = 0; i < n; ++i) {
    if (out[i] < 1 || out[i] > ncols || isout[size_t(out[i])]) return HSTRACE(RC_BADARG);
    isout[size_t(out[i])] = true;
  }
  const int32_t kept = ncols - n;
  const size_t head = align8(sizeof(da_layent_t)), descs = align8(size_t(kept) * sizeof(da_namestr_t));
  void *mem = ::operator new(head + descs + size_t(n) * sizeof(int32_t), std::nothrow);
  if (mem == nullptr) return HSTRACE(DA_RC_NOMEM);
  da_layent_t *lay = new (mem) da_layent_t;
  lay->fid = fid;
  lay->refs = 1;
  lay->nout = n;
  lay->cols = reinterpret_cast<da_namestr_t *>(static_cast<uint8_t *>(mem) + head);
  lay->out = reinterpret_cast<int32_t *>(static_cast<uint8_t *>(mem) + head + descs);
  if (n > 0) std::memcpy(lay->out, out, size_t(n) * sizeof(int32_t));
  if (kept == 0) {  // every column left out: no columns, no indexes
    *result = lay;
    return 0;
  }

  bool remap = false, remove = false;
  std::vector<int32_t> capacity(size_t(kept), 0);  // the table's list capacity of each kept column
  {
    std::lock_guard<std::mutex> g(f->mtx);
    auto list_of = [&](int32_t c) -> const da_colidx_t * {
      const da_colidx_t *l = size_t(c) <= f->colidx.size() ? f->colidx[size_t(c - 1)] : nullptr;
      return l != nullptr && l->count > 0 ? l : nullptr;
    };
    for (int32_t c = 1; c <= ncols; ++c) {
      const da_colidx_t *l = list_of(c);
      if (isout[size_t(c)]) {
        if (l != nullptr) remove = true;
        continue;
      }
      da_namestr_t *d = new (&lay->cols[lay->ncols]) da_namestr_t(f->vars[c - 1]);
      d->nvar0 = ++lay->ncols;
      if (l != nullptr) {
        capacity[size_t(lay->ncols - 1)] = l->capacity;
        if (lay->ncols != c) remap = true;
      }
    }
    const int32_t tabidx = int32_t(f->idxnames.size());
    if (remove) {
      // Copy the table's index list, blank the indexes on left-out columns, close the gaps.
      da_idxname_t *copy = new (std::nothrow) da_idxname_t[size_t(tabidx > 0 ? tabidx : 1)];
      if (copy == nullptr) {
        destroy(lay);
        return HSTRACE(DA_RC_NOMEM);
      }
      lay->flags |= DA_LAYF_IDXLIST;
      for (int32_t i = 0; i < tabidx; ++i) copy[i] = f->idxnames[size_t(i)];
      for (int32_t c = 1; c <= ncols; ++c) {
        const da_colidx_t *l = isout[size_t(c)] ? list_of(c) : nullptr;
        for (int32_t e = 0; l != nullptr && e < l->count && size_t(e) < l->list.size(); ++e) {
          const da_icbpub_t *p = l->list[size_t(e)];
          for (int32_t i = 0; i < tabidx; ++i)
            if (copy[i].len != 0 && daidxname_eq(copy[i].name, copy[i].len, p->name, p->namelen)) copy[i].len = 0;
        }
      }
      int32_t k = 0;
      for (int32_t i = 0; i < tabidx; ++i)
        if (copy[i].len != 0) copy[k++] = copy[i];
      lay->idxnames = copy;
      lay->nidx = k;
    } else {
      lay->idxnames = f->idxnames.data();
      lay->colidx = f->colidx.data();
      lay->nidx = tabidx;
    }
  }
  if (lay->nidx == 0) {
    lay->colidx = nullptr;
    *result = lay;
    return 0;
  }
  if (!remap) {
    if (remove) lay->colidx = nullptr;
    *result = lay;
    return 0;
  }

  // Remapping: the layout's own per-column lists and per-index records.
  void *arr = ::operator new(size_t(kept + lay->nidx) * sizeof(void *), std::nothrow);
  if (arr == nullptr) {
    destroy(lay);
    return HSTRACE(DA_RC_NOMEM);
  }
  std::memset(arr, 0, size_t(kept + lay->nidx) * sizeof(void *));
  da_colidx_t **lists = static_cast<da_colidx_t **>(arr);
  lay->recs = reinterpret_cast<da_layidx_t **>(lists + kept);
  lay->colidx = lists;
  lay->flags |= DA_LAYF_COLIDX;
  for (int32_t i = 0; i < lay->nidx; ++i) {
    da_icbpub_t *pub = nullptr;
    hs_rc_t rc = daqueryicb(fid, lay->idxnames[i].name, lay->idxnames[i].len, &pub);
    if (rc == 0 && pub == nullptr) rc = HSTRACE(DA_RC_INTERNAL);
    if (rc == 0) rc = make_rec(lay, pub, &lay->recs[i]);
    for (int32_t j = 0; rc == 0 && j < lay->recs[i]->pub.ncols; ++j) {
      const int32_t m = lay->recs[i]->keynums[j] - 1;
      if (lists[m] == nullptr) {
        lists[m] = new (std::nothrow) da_colidx_t;
        if (lists[m] == nullptr) {
          rc = HSTRACE(DA_RC_NOMEM);
          break;
        }
        lists[m]->capacity = capacity[size_t(m)] > 0 ? capacity[size_t(m)] : 1;
      }
      try {
        lists[m]->list.push_back(&lay->recs[i]->pub);
      } catch (const std::bad_alloc &) {
        rc = HSTRACE(DA_RC_NOMEM);
        break;
      }
      lists[m]->count = int32_t(lists[m]->list.size());
      if (lists[m]->count > lists[m]->capacity) lists[m]->capacity = lists[m]->count;
      if (lay->recs[i]->pub.ncols > 1) ++lists[m]->ncomposite;
    }
    if (rc != 0) {
      destroy(lay);
      return rc;
    }
  }
  *result = lay;
  return 0;
}

// The layout of (fid, n numbers) in the list, or null. The caller holds the cache's lock.
da_layent_t *find(da_laycache_t *cache, const da_fid_t *fid, int32_t n, const int32_t *cols) {
  for (da_laylink_t *l = cache->head.next; l != &cache->head; l = l->next) {
    da_layent_t *lay = static_cast<da_layent_t *>(l);
    if (lay->fid == fid && lay->nout == n && (n == 0 || std::memcmp(lay->out, cols, size_t(n) * sizeof(int32_t)) == 0))
      return lay;
  }
  return nullptr;
}

}  // namespace

hs_rc_t dalaycache(da_laycache_t *cache, da_fid_t *fid, int32_t n, const int32_t *cols, da_layent_t **out) {
  *out = nullptr;
  if (cache == nullptr || fid == nullptr || fid->fcb == nullptr || n < 0 || (n > 0 && cols == nullptr))
    return HSTRACE(RC_BADARG);
  {
    std::lock_guard<std::mutex> g(cache->mtx);
    if (da_layent_t *lay = find(cache, fid, n, cols)) {
      ++lay->refs;
      *out = lay;
      return 0;
    }
  }
  // Built outside the cache's lock: the index lookups take the file control block's lock.
  da_layent_t *lay = nullptr;
  hs_rc_t rc = build(fid, n, cols, &lay);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> g(cache->mtx);
  if (da_layent_t *other = find(cache, fid, n, cols)) {  // made meanwhile through the same handle
    destroy(lay);
    ++other->refs;
    *out = other;
    return 0;
  }
  lay->cache = cache;
  lay->prev = cache->head.prev;
  lay->next = &cache->head;
  cache->head.prev->next = lay;
  cache->head.prev = lay;
  *out = lay;
  return 0;
}

void dalayfree(da_layent_t *lay) {
  if (lay == nullptr) return;
  da_laycache_t *cache = lay->cache;
  {
    std::lock_guard<std::mutex> g(cache->mtx);
    if (--lay->refs > 0) return;
    lay->prev->next = lay->next;
    lay->next->prev = lay->prev;
  }
  destroy(lay);
}
