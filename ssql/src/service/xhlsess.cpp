// The session's library state for the SQL layers (see xhlsess.h), over the library list of the calling
// thread's control block: a worker thread with its own control block copy sees its own default and block.
#include "xhlsess.h"

#include <cstring>

#include "hslog.h"

namespace {

constexpr hs_rc_t RC_EOD = hs_rc(0x00010001);
// The cursor's end mark: after the last assignment.
xh_libent_t *const kEnd = reinterpret_cast<xh_libent_t *>(static_cast<intptr_t>(-1));

struct list_guard {
  xh_gcb_t *g;
  explicit list_guard(xh_gcb_t *gcb) : g(gcb) { hslock(&g->lock); }
  ~list_guard() { hsunlock(&g->lock); }
};

}  // namespace

xh_gcb_t *xhldefset(const char *libref) {
  xh_gcb_t *g = xhgcb();
  if (g != nullptr) std::memcpy(g->deflib, libref, 8);
  return g;
}

const char *xhldef(void) {
  xh_gcb_t *g = xhgcb();
  return g != nullptr ? g->deflib : "        ";
}

void *xhlbuf(int32_t *length) {
  xh_gcb_t *g = xhgcb();
  *length = g != nullptr ? g->savedlen : 0;
  return g != nullptr ? g->saved : nullptr;
}

void *xhlbufset(int32_t length, const void *data) {
  xh_gcb_t *g = xhgcb();
  if (g == nullptr) return nullptr;
  if (length <= 0) return g;
  if (g->saved == nullptr || g->savedlen != length) {
    if (g->saved != nullptr) xmfree(g->pool, g->saved, g->savedlen);
    g->saved = xmalloc(g->pool, static_cast<size_t>(length), 0);
    if (g->saved == nullptr) return nullptr;
    g->savedlen = length;
  }
  std::memcpy(g->saved, data, static_cast<size_t>(length));
  return g->saved;
}

hs_rc_t xhlnext(xh_libent_t **cursor, xh_libinfo_t *info) {
  xh_gcb_t *g = xhgcb();
  if (g == nullptr || *cursor == kEnd) return RC_EOD;
  xh_libent_t *e;
  {
    list_guard lock(g);
    e = *cursor == nullptr ? g->first : (*cursor)->next;
    while (e != nullptr && e->retired) e = e->next;
  }
  if (e == nullptr) {
    *cursor = kEnd;
    return RC_EOD;
  }
  std::memset(info, 0, sizeof *info);
  xhlfillinfo(g, e, info);
  *cursor = e;
  return 0;
}

hs_rc_t xhlengine(const char *name, xh_engent_t **out, xh_engent_t **out2) {
  xh_engent_t *e = nullptr;
  hs_rc_t rc = xhloadeng(name, &e);
  if (out != nullptr) *out = e;
  if (out2 != nullptr) *out2 = e;
  return rc;
}
