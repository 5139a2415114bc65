// Byte-stream files of the SQL layers (see xcfile.h): each operation is one engine operation on the
// cursor that the member interface opened.
#include "xcfile.h"

#include <cstring>

#include "hslog.h"
#include "xomrow.h"

namespace {

// Fetches entry n of the cursor's engine vector as a function of type F, which must match that
// operation's real signature. A null cursor gives null, and callers answer a null entry with
// XO_RC_NOOP.
template <typename F>
F op(const xc_cursor_t *c, int n) {
  return c != nullptr ? hpde_slot<F>(c->vector, n) : nullptr;
}

constexpr hs_rc_t RC_NOFILE = hs_rc(0x8004000C);

}  // namespace

hs_rc_t xcfopen(xc_cursor_t **out, const xo_nameblk_t *id, uint32_t mode) {
  xc_openreq_t req{};
  req.nb = *id;
  req.flags = mode;
  xc_cursor_t *c = nullptr;
  hs_rc_t rc = xcopen2(&c, &req);
  if (rc != 0) {
    // A positive engine status is not an open cursor either.
    if (c != nullptr) xcclose(c, 0);
    return rc;
  }
  *out = c;
  return 0;
}

hs_rc_t xcpoint(xc_cursor_t *c, int64_t position) {
  if (c == nullptr) return HSTRACE(RC_NOFILE);
  auto f = op<hs_rc_t (*)(void *, int64_t)>(c, 59);
  if (f == nullptr) return XO_RC_NOOP;
  // Only -2 is translated, to offset 0; -1 and real offsets go to the engine as they are.
  return f(c->handle, position == -2 ? 0 : position);
}

hs_rc_t xcpointd(xc_cursor_t *c, double position) {
  if (c == nullptr) return HSTRACE(RC_NOFILE);
  auto f = op<hs_rc_t (*)(void *, double)>(c, 70);
  return f != nullptr ? f(c->handle, position) : XO_RC_NOOP;
}

hs_rc_t xcsize(xc_cursor_t *c, int64_t *size) {
  *size = 0;
  if (c == nullptr) return HSTRACE(RC_NOFILE);
  auto seek = op<hs_rc_t (*)(void *, int64_t)>(c, 59);
  auto tell = op<hs_rc_t (*)(void *, int64_t *)>(c, 60);
  // Both operations are checked before the seek, so the position does not move when the size could
  // not be read back.
  if (seek == nullptr || tell == nullptr) return XO_RC_NOOP;
  // If this seek fails, tell is not called and *size stays 0.
  const hs_rc_t rc = seek(c->handle, -1);
  return rc != 0 ? rc : tell(c->handle, size);
}

hs_rc_t xcwrite(xc_cursor_t *c, const void *data, int32_t length) {
  if (c == nullptr) return HSTRACE(RC_NOFILE);
  auto f = op<hs_rc_t (*)(void *, const void *, int64_t *)>(c, 58);
  if (f == nullptr) return XO_RC_NOOP;
  // The engine takes the length by address as 64 bits, so it gets a local copy; whatever it stores
  // there is not passed on to the caller.
  int64_t n = length;
  return f(c->handle, data, &n);
}

hs_rc_t xclock(xc_cursor_t *c, int32_t code) {
  if (c == nullptr) return HSTRACE(RC_NOFILE);
  auto f = op<hs_rc_t (*)(void *, int32_t)>(c, 115);
  return f != nullptr ? f(c->handle, code) : XO_RC_NOOP;
}
