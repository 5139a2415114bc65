// Key-value sets (see xkeyset.h).
#include "xkeyset.h"

#include <cstddef>
#include <cstring>

#include "hsenc64.h"
#include "hslog.h"
#include "hsstr.h"
#include "hsutil.h"
#include "xmkpool.h"

namespace {

int32_t collen(const xv_var_t *c) { return c->length; }
bool numeric(const xv_var_t *c) { return c->flag[0] == 1; }

// One key part: the value stored at its place with the column's length, converted when the lengths differ
// (characters blank padded or cut, numbers through a double), then numbers made order-preserving.
void storepart(unsigned char *at, int32_t len, bool num, const void *value, int32_t vallen) {
  if (vallen == len) {
    std::memcpy(at, value, static_cast<size_t>(len));
  } else if (!num) {
    hsstrncpy(static_cast<const char *>(value), vallen, reinterpret_cast<char *>(at), len);
  } else {
    double d = 0;
    (void)hsnumexp(value, vallen, &d);
    (void)hsnumtrunc(d, at, len);
  }
  if (num) hsdkey(at, len);
}

}  // namespace

hs_rc_t xkeyinit(void *owner, const xkeydef_t *def, xkeyset_t **out) {
  *out = nullptr;
  const int32_t n = def->ncols > 0 ? def->ncols : 1;
  const size_t size = offsetof(xkeyset_t, ent) + static_cast<size_t>(n) * sizeof(xkeyent_t);
  auto *s = static_cast<xkeyset_t *>(xmkalloc(XMK_POOL_THREAD, size, XMK_ZERO));
  if (s == nullptr) return HSTRACE(XK_RC_NOMEM);
  std::memcpy(s->tag, "YVKS", 4);
  s->def = def;
  s->owner = owner;
  *out = s;
  return 0;
}

hs_rc_t xkeyadd(xkeyset_t *set, int32_t k, int64_t rowoff, const void *data, int32_t vallen) {
  if (set->closed != 0) return HSTRACE(XK_RC_CLOSED);
  if (set->count >= set->def->ncols || k < 1 || k > set->def->ncols) return HSTRACE(XK_RC_FULL);
  if (rowoff != 0 && data != nullptr) return HSTRACE(XK_RC_BOTH);
  const xkeycol_t &kc = set->def->cols[k - 1];
  const bool num = numeric(kc.col);
  const int32_t len = collen(kc.col);
  if (vallen == 0) vallen = num ? 8 : len;
  // A number is a double or its high-order bytes: other lengths could not be widened.
  if (vallen < 1 || (num && (vallen > 8 || len < 1 || len > 8)) || vallen > INT16_MAX) return HSTRACE(XV_RC_BADARG);
  xkeyent_t &e = set->ent[set->count++];
  e.data = data;
  e.rowoff = rowoff;
  e.vallen = static_cast<int16_t>(vallen);
  e.keyoff = static_cast<int16_t>(kc.keyoff);
  e.collen = static_cast<int16_t>(len);
  e.kind = static_cast<int16_t>((num ? XK_KIND_NUM : XK_KIND_CHAR) | (vallen != len ? XK_KIND_CONVERT : 0));
  return 0;
}

hs_rc_t xkeyend(xkeyset_t *set) {
  set->closed = 1;
  return 0;
}

hs_rc_t xkeyfill(const xkeyset_t *set, const void *outer, void *key) {
  if (set->closed == 0) return HSTRACE(XK_RC_OPEN);
  auto *k = static_cast<unsigned char *>(key);
  for (int16_t i = 0; i < set->count; ++i) {
    const xkeyent_t &e = set->ent[i];
    const void *v = e.data != nullptr ? e.data : static_cast<const unsigned char *>(outer) + e.rowoff;
    const bool num = (e.kind & XK_KIND_NUM) != 0;
    storepart(k + e.keyoff, e.collen, num, v, (e.kind & XK_KIND_CONVERT) != 0 ? e.vallen : e.collen);
  }
  return 0;
}

hs_rc_t xvstore(const xkeydef_t *def, int32_t k, const void *value, int32_t vallen, void *key) {
  if (k < 1 || k > def->ncols) return HSTRACE(XK_RC_FULL);
  const xkeycol_t &kc = def->cols[k - 1];
  const bool num = numeric(kc.col);
  const int32_t len = collen(kc.col);
  if (vallen == 0) vallen = num ? 8 : len;
  if (vallen < 1 || (num && (vallen > 8 || len < 1 || len > 8))) return HSTRACE(XV_RC_BADARG);
  storepart(static_cast<unsigned char *>(key) + kc.keyoff, len, num, value, vallen);
  return 0;
}

void xkeyfree(xkeyset_t *set) {
  if (set != nullptr) xmkfree(nullptr, set, -1);
}
