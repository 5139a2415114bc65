// Member directory requests of the SQL layers (see xddir.h). A status whose low 24 bits are 0x40011 or
// 0x40013 means the engine has a message for the user: the member's identification is printed with it.
#include "xddir.h"

#include <cstring>

#include "hslog.h"
#include "xomrow.h"
#include "xpprint.h"

namespace {

uint32_t low24(hs_rc_t rc) { return static_cast<uint32_t>(rc) & 0xFFFFFF; }

void ident_line(const xo_nameblk_t *nb) { xpprintf("%Y", nb); }

// The library of a request, its handle stored into the request.
hs_rc_t library(xo_openreq_t *req, xh_libent_t **out) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, req->nb.libref, 8);
  hs_rc_t rc = xhlinfo(&info);
  if (rc != 0) return rc;
  *out = info.entry;
  std::memcpy(req->nb.libhandle, info.entry->libref + 8, 8);
  return 0;
}

// Does the member exist (operation 16); 0x40011 is printed with the identification.
hs_rc_t exists(xh_libent_t *e, xo_openreq_t *req, int32_t value) {
  auto f = hpde_slot<hpde_memexist_fn>(e->vector, HPDE_MEMEXIST);
  if (f == nullptr) return XO_RC_NOOP;
  hs_rc_t rc = f(e->anchor, req, value, e->libref + 8);
  if (low24(rc) == 0x40011) ident_line(&req->nb);
  return rc;
}

}  // namespace

hs_rc_t xdtrunc(xo_openreq_t *req, int32_t value) {
  xh_libent_t *e = nullptr;
  hs_rc_t rc = library(req, &e);
  if (rc != 0) return rc;
  rc = exists(e, req, value);
  if (low24(rc) == 0x40011) return rc;
  auto f = hpde_slot<hs_rc_t (*)(void *, const void *)>(e->vector, 121);
  if (f == nullptr) return XO_RC_NOOP;
  rc = f(e->anchor, req);
  if (low24(rc) == 0x40013) ident_line(&req->nb);
  return rc;
}

hs_rc_t xdrename(xo_openreq_t *req, const xo_openreq_t *newname, int32_t value) {
  xh_libent_t *e = nullptr;
  hs_rc_t rc = library(req, &e);
  if (rc != 0) return rc;
  rc = exists(e, req, value);
  if (low24(rc) == 0x40011) return rc;
  auto f = hpde_slot<hs_rc_t (*)(void *, const void *, const void *)>(e->vector, 12);
  if (f == nullptr) return XO_RC_NOOP;
  // The new name's request carries its library's handle too: the engine finds the library through it.
  xo_openreq_t to = *newname;
  xh_libent_t *e2 = nullptr;
  if ((rc = library(&to, &e2)) != 0) return rc;
  rc = f(e->anchor, req, &to);
  if (low24(rc) == 0x40013) ident_line(&req->nb);
  return rc;
}

hs_rc_t xdmemop(xo_openreq_t *newmember, const xo_openreq_t *oldmember, int32_t value) {
  xh_libent_t *e = nullptr;
  hs_rc_t rc = library(newmember, &e);
  if (rc != 0) return rc;
  auto f = hpde_slot<hs_rc_t (*)(void *, const void *, const void *)>(e->vector, 12);
  if (f == nullptr) return XO_RC_NOOP;
  (void)value;
  xo_openreq_t other = *oldmember;
  xh_libent_t *e2 = nullptr;
  if ((rc = library(&other, &e2)) != 0) return rc;
  rc = f(e->anchor, newmember, &other);
  if (low24(rc) == 0x40013) ident_line(&newmember->nb);
  return rc;
}

hs_rc_t xddopen(xh_libinfo_t *lib, void **dir) {
  *dir = nullptr;
  xh_libent_t *e = lib->entry;
  auto f = hpde_slot<hs_rc_t (*)(void *, void *, void **)>(e != nullptr ? e->vector : nullptr, 13);
  if (f == nullptr) return XO_RC_NOOP;
  hs_rc_t rc = f(e->anchor, e->libref, dir);
  if (rc < 0) *dir = nullptr;
  return rc;
}

hs_rc_t xddread(xh_libent_t *e, void *dir, char *name32, char *type8) {
  std::memset(name32, ' ', 32);
  std::memset(type8, ' ', 8);
  auto f = hpde_slot<hs_rc_t (*)(void *, char *, char *)>(e != nullptr ? e->vector : nullptr, 14);
  if (f == nullptr) return XO_RC_NOOP;
  char name[32], type[8];
  std::memset(name, ' ', 32);
  std::memset(type, ' ', 8);
  hs_rc_t rc = f(dir, name, type);
  if (rc == 0) {
    std::memcpy(name32, name, 32);
    std::memcpy(type8, type, 8);
  }
  return rc;
}

hs_rc_t xddclose(xh_libent_t *e, void *dir) {
  auto f = hpde_slot<hs_rc_t (*)(void *, int32_t)>(e != nullptr ? e->vector : nullptr, 15);
  return f != nullptr ? f(dir, 0) : XO_RC_NOOP;
}
