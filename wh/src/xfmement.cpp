// A catalog entry served from memory (see xfmement.h): a routine vector whose only slot reads the next
// record of a byte string, behind a catalog and an entry of the catalog layer's own layout.
#include "xfmement.h"

#include <cstring>

#include "hsengvec.h"
#include "xccat.h"
#include "xhlib.h"

namespace {

struct Cursor {
  const unsigned char *p;
  size_t left;
};

// The handle that xfmemload puts in the entry has to arrive here as the cursor. Bytes 05 00
// announce a 5-byte record, after which the cursor has moved on by 7. A single leftover byte, or a
// length beyond the bytes left, ends the reading with 65537.
hs_rc_t next_record(void *entry, void *buffer, int32_t *length, int16_t *value) {
  auto *c = static_cast<Cursor *>(entry);
  *value = 0;
  if (c->left < 2) return 65537;
  const size_t n = c->p[0] | static_cast<size_t>(c->p[1]) << 8;
  if (n > c->left - 2) return 65537;
  // A caller's length of zero or less sets no limit. A refused record leaves the cursor where it
  // was.
  if (*length > 0 && n > static_cast<size_t>(*length)) return static_cast<hs_rc_t>(0x80040012);
  std::memcpy(buffer, c->p + 2, n);
  *length = static_cast<int32_t>(n);
  c->p += 2 + n;
  c->left -= 2 + n;
  return 0;
}

}  // namespace

hs_rc_t xfmemload(const unsigned char *bytes, size_t size, int kind, xf_ufmt_t **out) {
  *out = nullptr;
  hpde_vector_t vec{};
  vec.slot[HPDE_CATRDREC] = reinterpret_cast<hpde_fn_t>(&next_record);
  xh_libent_t lib{};
  lib.vector = &vec;
  xc_cat_t cat{};
  cat.lib = &lib;
  Cursor cur{bytes, size};
  xc_entry_t entry{};
  entry.cat = &cat;
  entry.handle = &cur;
  xm_pool_t *pool = xmpoolcr(8192, 4096, 64);
  if (pool == nullptr) return XF_RC_NOMEM;
  xf_loadreq_t req{};
  req.pool = -2;
  hs_rc_t rc = xfreadentry(&entry, pool, kind, &req);
  auto *f = rc == 0 ? static_cast<xf_ufmt_t *>(xmalloc(pool, sizeof(xf_ufmt_t), XM_ZERO)) : nullptr;
  if (f == nullptr) {
    // A failed read may already hold cache slots for its references.
    for (int32_t i = 0; i < req.nrefs; i++) xfrefdrop(req.refslots[i]);
    xmpooldel(pool);
    return rc != 0 ? rc : XF_RC_NOMEM;
  }
  std::memset(f, 0, sizeof *f);
  f->direction = kind == 'I' ? -3 : 3;
  f->hdr = req.hdr;
  f->ranges = req.ranges;
  f->nranges = req.nranges;
  f->nfurther = req.nfurther;
  f->pool = pool;
  f->nrefs = req.nrefs;
  f->refslots = req.refslots;
  f->bounds = req.bounds;
  *out = f;
  return 0;
}

void xfmemfree(xf_ufmt_t *f) {
  if (f == nullptr) return;
  // Deleting the pool does not give slot holds back, so they go first. The record itself lies in
  // the pool and is gone after xmpooldel.
  for (int32_t i = 0; i < f->nrefs; i++) xfrefdrop(f->refslots[i]);
  xmpooldel(f->pool);
}
