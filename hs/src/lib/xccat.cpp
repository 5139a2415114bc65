// Catalog access (see xccat.h): each call goes to the catalog operations of the library's engine; the
// catalog handle keeps the library assigned until it is closed.
#include "xccat.h"

#include <algorithm>
#include <cstring>

#include "hslog.h"

// Opens catalogs and their entries through the engine of the library they belong to, looking up
// the engine's operation in the library's vector before calling it. xcatopen pins the assignment
// and xcatclose unpins it, so the vector stays reachable while a catalog is open. Open entries
// hang on a list in their catalog, which takes no lock here, so calls on one catalog must not
// overlap.
const char xc_enttypes[XC_NTYPES][10] = {
    {'F', 'O', 'R', 'M', 'A', 'T', ' ', ' ', 0, 0},
    {'F', 'O', 'R', 'M', 'A', 'T', 'C', ' ', 0, 0},
    {'I', 'N', 'F', 'M', 'T', ' ', ' ', ' ', 0, 0},
    {'I', 'N', 'F', 'M', 'T', 'C', ' ', ' ', 0, 0},
};

namespace {

xm_pool_t *thread_pool() {
  xm_pool_t *p = xmcurpool();
  return p != nullptr ? p : XM_POOL_THREAD;
}

hs_rc_t missing_slot() { return HSTRACE(hs_rc(0x80040007)); }

}  // namespace

hs_rc_t xcatopen(xc_catreq_t *req, xc_cat_t **out) {
  *out = nullptr;
  char name[33];
  std::memset(name, ' ', 32);
  name[32] = '\0';
  // A length of 40 becomes 32 and -1 becomes 0, which leaves the name all blanks.
  int n = std::clamp<int>(req->namelen, 0, 32);
  std::memcpy(name, req->name, static_cast<size_t>(n));
  xh_libinfo_t info{};
  std::memcpy(info.libref, req->libref, 8);
  // The pin comes first because the entry is used from here on; both failure exits below must give
  // it back.
  hs_rc_t rc = xhlpin(&info);
  if (rc != 0) return rc;
  xh_libent_t *e = info.entry;
  xm_pool_t *pool = thread_pool();
  auto *c = static_cast<xc_cat_t *>(xmalloc(pool, sizeof(xc_cat_t), XM_ZERO));
  if (c == nullptr) {
    xhlunpin(e);
    return HSTRACE(HS_RC_WNOMEM);
  }
  c->lib = e;
  // Entry blocks come from this pool too, and the closes free into it whichever pool is current by
  // then.
  c->pool = pool;
  auto open = hpde_slot<hpde_catopen_fn>(e->vector, HPDE_CATOPEN);
  rc = open != nullptr ? open(e->anchor, e->libref, name, req->mode, req->option, &c->handle) : missing_slot();
  if (rc != 0) {
    xmfree(pool, c, sizeof(xc_cat_t));
    xhlunpin(e);
    return rc;
  }
  *out = c;
  return 0;
}

hs_rc_t xcentopen(xc_entreq_t *req, xc_entry_t **out) {
  *out = nullptr;
  xc_cat_t *c = req->cat;
  // The type field, then the entry name, blank padded.
  char rec[40];
  std::memset(rec, ' ', sizeof rec);
  int n = std::clamp<int>(req->namelen, 0, 32);
  // Bytes 0 to 7 hold the type and 8 to 39 the name, so 32 characters fill the record exactly.
  std::memcpy(rec + 8, req->name, static_cast<size_t>(n));
  int found = -1;
  // All 8 bytes are compared, so the blank padding keeps FORMAT apart from FORMATC.
  for (int i = XC_NTYPES - 1; i >= 0 && found < 0; i--)
    if (std::memcmp(xc_enttypes[i], req->type, 8) == 0) found = i;
  if (found < 0) return HSTRACE(HS_RC_INVALID);
  std::memcpy(rec, xc_enttypes[found], 8);
  auto open = hpde_slot<hpde_catentopen_fn>(c->lib->vector, HPDE_CATENTOPEN);
  void *h = nullptr;
  hs_rc_t rc = open != nullptr ? open(c->handle, rec, req->value16, req->last, req->area, req->first, &h)
                               : missing_slot();
  if (rc != 0) return rc;
  auto *e = static_cast<xc_entry_t *>(xmalloc(c->pool, sizeof(xc_entry_t), XM_ZERO));
  if (e == nullptr) {
    // The engine's entry is already open at this point and would have no owner left to close it.
    auto close = hpde_slot<hpde_catentclose_fn>(c->lib->vector, HPDE_CATENTCLOSE);
    if (close != nullptr) close(h, 0);
    return HSTRACE(HS_RC_WNOMEM);
  }
  e->cat = c;
  e->handle = h;
  e->next = c->first;
  c->first = e;
  *out = e;
  return 0;
}

hs_rc_t xcentread(xc_entry_t *e, xc_readrec_t *rec) {
  auto read = hpde_slot<hpde_catrdrec_fn>(e->cat->lib->vector, HPDE_CATRDREC);
  // In: the buffer's room when the caller gives it (an engine that knows it stays within it); out: the length.
  int32_t length = rec->length > 0 && rec->length <= INT32_MAX ? static_cast<int32_t>(rec->length) : 0;
  int16_t value = 0;
  hs_rc_t rc = read != nullptr ? read(e->handle, rec->buffer, &length, &value) : missing_slot();
  // Written back on failure too; without a read operation the caller gets its own room back.
  rec->length = length;
  rec->value = value;
  return rc;
}

hs_rc_t xcentclose(xc_entry_t *e, int32_t mode) {
  xc_cat_t *c = e->cat;
  auto close = hpde_slot<hpde_catentclose_fn>(c->lib->vector, HPDE_CATENTCLOSE);
  if (close != nullptr) close(e->handle, mode);
  for (xc_entry_t **p = &c->first; *p != nullptr; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      break;
    }
  }
  xmfree(c->pool, e, sizeof(xc_entry_t));
  return 0;
}

hs_rc_t xcatclose(xc_cat_t *c, int32_t) {
  xh_libent_t *lib = c->lib;
  auto entclose = hpde_slot<hpde_catentclose_fn>(lib->vector, HPDE_CATENTCLOSE);
  while (c->first != nullptr) {
    xc_entry_t *e = c->first;
    if (entclose != nullptr) entclose(e->handle, 0);
    c->first = e->next;
    xmfree(c->pool, e, sizeof(xc_entry_t));
  }
  auto close = hpde_slot<hpde_catclose_fn>(lib->vector, HPDE_CATCLOSE);
  hs_rc_t rc = close != nullptr ? close(c->handle, 0) : missing_slot();
  xmfree(c->pool, c, sizeof(xc_cat_t));
  // Last, because a library retired meanwhile may be deassigned and freed by this call.
  xhlunpin(lib);
  return rc;
}
