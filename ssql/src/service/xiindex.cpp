// Index requests of the SQL layers (see xiindex.h). The last index status is kept per thread: statements of
// several sessions run at once and one process word would hand one thread another's outcome.
#include "xiindex.h"

#include "hslog.h"
#include "xomem.h"
#include "xomrow.h"

namespace {

thread_local hs_rc_t t_laststat = 0;

template <typename F>
F op(const xo_member_t *m, int n) {
  return m != nullptr ? hpde_slot<F>(m->vector, n) : nullptr;
}

hs_rc_t absent(const xo_member_t *m) { return xisetstat(m == nullptr ? HSTRACE(hs_rc(0x8004000C)) : XO_RC_NOOP); }

}  // namespace

hs_rc_t xisetstat(hs_rc_t rc) { return t_laststat = rc; }

hs_rc_t xilaststat(void) { return t_laststat; }

hs_rc_t xiuse(xo_member_t *m, void *index) {
  auto f = op<hs_rc_t (*)(void *, void *)>(m, 67);
  if (f == nullptr) return absent(m);
  return xisetstat(f(m->memh, index));
}

hs_rc_t xikeyset(xo_member_t *m, void *index, const void *lokey, int32_t loop, const void *hikey, int32_t hiop) {
  auto f = op<hs_rc_t (*)(void *, const void *, int32_t, const void *, int32_t)>(m, 68);
  if (f == nullptr) return absent(m);
  return xisetstat(f(index, lokey, loop, hikey, hiop));
}

hs_rc_t xiread(xo_member_t *m, void *index, void *key, void *note, void *arg) {
  auto f = op<hs_rc_t (*)(void *, void *, void *, void *)>(m, 69);
  if (f == nullptr) return absent(m);
  return xisetstat(f(index, key, note, arg));
}

hs_rc_t xicreate(xo_member_t *m, const char *name32, int32_t flags, int32_t n, const int32_t *columns,
                 void **index) {
  auto f = op<hs_rc_t (*)(void *, const char *, int32_t, int32_t, const int32_t *, void **)>(m, 63);
  if (f == nullptr) return absent(m);
  return xisetstat(f(m->memh, name32, flags, n, columns, index));
}

hs_rc_t xidrop(xo_member_t *m, void *index) {
  auto f = op<hs_rc_t (*)(void *, void *)>(m, 64);
  if (f == nullptr) return absent(m);
  return xisetstat(f(m->memh, index));
}
