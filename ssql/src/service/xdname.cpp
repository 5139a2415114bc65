// Member name lists (see xdname.h) over the library's directory listing.
#include "xdname.h"

#include <cctype>
#include <cstring>

#include "hslog.h"
#include "hsstr.h"
#include "xddir.h"
#include "xhlib.h"
#include "xmkpool.h"
#include "zheapsort.h"

namespace {

constexpr int32_t GROWTH = 20;
constexpr hs_rc_t END = hs_rc(0x00010001);

void upper8(const char *in, char *out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[i])));
}

bool sametype(const char *t, const char *word) { return std::memcmp(t, word, 8) == 0; }

bool samename(const xd_nameent_t &a, const xd_nameent_t &b) {
  return a.namelen == b.namelen && hsstrnicmp(a.name, b.name, a.namelen) == 0;
}

// The block: header, then room for `cap` entries.
xd_namehdr_t *grow(xd_namehdr_t *h, int32_t oldcap, int32_t cap) {
  const size_t size = sizeof(xd_namehdr_t) + static_cast<size_t>(cap) * sizeof(xd_nameent_t);
  if (h == nullptr) return static_cast<xd_namehdr_t *>(xmkalloc(XMK_POOL_THREAD, size, XMK_ZERO));
  const int64_t old = static_cast<int64_t>(sizeof(xd_namehdr_t) + static_cast<size_t>(oldcap) * sizeof(xd_nameent_t));
  auto *n = static_cast<xd_namehdr_t *>(xmkrealloc(XMK_POOL_THREAD, h, old, size, XMK_ZERO));
  return n;
}

xd_nameent_t *entries(xd_namehdr_t *h) { return reinterpret_cast<xd_nameent_t *>(h + 1); }

}  // namespace

hs_rc_t xdname(const char *libref, const char *selector, xd_nameent_t **list, int32_t *count) {
  *list = nullptr;
  *count = 0;
  char lib[8], sel[8];
  upper8(libref, lib);
  upper8(selector, sel);
  const bool all = sametype(sel, "ALL     "), data = sametype(sel, "DATA    ");
  xh_libinfo_t info{};
  std::memcpy(info.libref, lib, 8);
  if (const hs_rc_t rc = xhlinfo(&info); rc != 0) return rc;
  void *dir = nullptr;
  if (const hs_rc_t rc = xddopen(&info, &dir); rc < 0) return rc;
  xh_libent_t *e = info.entry;
  xd_namehdr_t *h = nullptr;
  int32_t cap = 0, n = 0;
  bool index_seen = false;
  hs_rc_t rc = 0;
  char name[32], type[8];
  for (;;) {
    rc = xddread(e, dir, name, type);
    if (rc != 0) break;
    if (!all && !(data && (sametype(type, "DATA    ") || sametype(type, "INDEX   "))) && !sametype(type, sel)) continue;
    if (n == cap) {
      xd_namehdr_t *g = grow(h, cap, cap + GROWTH);
      if (g == nullptr) {
        rc = HSTRACE(XD_RC_NOMEM);
        break;
      }
      h = g;
      cap += GROWTH;
    }
    xd_nameent_t &x = entries(h)[n++];
    std::memset(&x, 0, sizeof x);
    int len = 32;
    while (len > 0 && (name[len - 1] == ' ' || name[len - 1] == '\0')) --len;
    x.namelen = static_cast<int16_t>(len);
    std::memcpy(x.name, name, static_cast<size_t>(len));
    std::memcpy(x.type, type, 8);
    if (sametype(type, "INDEX   ")) index_seen = true;
  }
  if (rc < 0) {
    if (h != nullptr) xmkfree(nullptr, h, -1);
    (void)xddclose(e, dir);
    return rc;
  }
  const hs_rc_t last = (rc & 0xFFFFFF) == (END & 0xFFFFFF) ? 0 : rc;
  if (n == 0) {
    if (h != nullptr) xmkfree(nullptr, h, -1);
    (void)xddclose(e, dir);
    return last;
  }
  xd_nameent_t *v = entries(h);
  (void)zheapsort(v, sizeof(xd_nameent_t), n, static_cast<int32_t>(sizeof(xd_nameent_t)), 0, nullptr);
  // INDEX entries fold into the DATA member of the same name; a list of another type keeps its entries.
  if (index_seen && (all || data)) {
    int32_t w = 0;
    int32_t lastdata = -1;
    for (int32_t i = 0; i < n; ++i) {
      if (sametype(v[i].type, "INDEX   ")) {
        if (lastdata >= 0 && samename(v[lastdata], v[i])) v[lastdata].flag = 1;
        continue;
      }
      if (w != i) v[w] = v[i];
      if (sametype(v[w].type, "DATA    ")) lastdata = w;
      else if (lastdata >= 0 && !samename(v[lastdata], v[w])) lastdata = -1;
      ++w;
    }
    n = w;
  }
  std::memcpy(h->tag, "YDST", 4);
  std::memcpy(h->libref, lib, 8);
  h->lib = e;
  h->dir = dir;
  if (n == 0) {  // only INDEX entries
    xdnamefree(v);
    return last;
  }
  *list = v;
  *count = n;
  return last;
}

hs_rc_t xdnamefree(xd_nameent_t *first) {
  if (first == nullptr) return 0;
  auto *h = reinterpret_cast<xd_namehdr_t *>(first) - 1;
  (void)xddclose(h->lib, h->dir);
  xmkfree(nullptr, h, -1);
  return 0;
}
