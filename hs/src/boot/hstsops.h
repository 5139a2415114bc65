// The host layer's face of the kernel's table services (extensions "qvedcm", "qvstring", "qveobjs", and
// "qvfileio" for their trace journal): the driver manager's handles and their numbered methods, string
// builders of 16-bit text, the hand-over of the server's method vector and journals on a file store, so that
// no other folder calls the extensions' vectors itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hskpool.h"
#include "qvfileio.h"
#include "qvts.h"

// The extensions as hskextload hands them out.
inline const qv_ext_t *hstsext(const hs_kext_t *ext) { return reinterpret_cast<const qv_ext_t *>(ext); }

// A new environment handle of the driver manager `dm` ("qvedcm"); QV_TS_BADHDL when there is no manager.
inline qv_rc_t hstsenvnew(hs_kext_t *dm, qv_tshdl_t **out) {
  if (dm == nullptr) return QV_TS_BADHDL;
  auto *e = reinterpret_cast<qv_ext_t *>(dm);
  return qvedcmops(e)->envcreate(e, out);
}
// Calls method `method` of a handle of kind `kind` (QV_TS_ENV, QV_TS_CONN, QV_TS_STMT).
inline qv_rc_t hstscall(hs_kext_t *dm, qv_tshdl_t *h, int32_t kind, int32_t method, intptr_t a1 = 0,
                        intptr_t a2 = 0, intptr_t a3 = 0, intptr_t a4 = 0, intptr_t a5 = 0, intptr_t a6 = 0) {
  if (dm == nullptr) return QV_TS_BADHDL;
  return qvedcmops(hstsext(dm))->call(h, kind, method, a1, a2, a3, a4, a5, a6);
}

// Puts a driver name on the driver manager's allow-list, its module at `path` (null: lib/<name>.so).
inline qv_rc_t hstsallow(hs_kext_t *dm, const char *name, const char *path) {
  if (dm == nullptr) return QV_TS_BADHDL;
  auto *e = reinterpret_cast<qv_ext_t *>(dm);
  return qvedcmops(e)->allow(e, name, path);
}

// String builders of "qvstring" in a kernel pool (null: the kernel's own).
inline qv_rc_t hstsstrnew(hs_kext_t *sx, hs_kpool_t *pool, const char16_t *text, size_t units, qv_strb_t **out) {
  auto *e = reinterpret_cast<qv_ext_t *>(sx);
  return qvstringops(e)->create(e, reinterpret_cast<qv_pool_t *>(pool), text, units, out);
}
inline qv_rc_t hstsstrcat(hs_kext_t *sx, qv_strb_t *sb, const char16_t *text, size_t units) {
  return qvstringops(hstsext(sx))->append(sb, text, units);
}
inline qv_rc_t hstsstrcatsb(hs_kext_t *sx, qv_strb_t *sb, const qv_strb_t *other) {
  return qvstringops(hstsext(sx))->appendsb(sb, other);
}
inline const char16_t *hstsstrtext(hs_kext_t *sx, const qv_strb_t *sb, size_t *units) {
  return qvstringops(hstsext(sx))->text(sb, units);
}
inline qv_rc_t hstsstrfree(hs_kext_t *sx, qv_strb_t *sb) { return qvstringops(hstsext(sx))->release(sb); }

// Hands the server's method vector of `count` slots to the object extension ("qveobjs"); 0 when accepted.
inline qv_rc_t hstsobjsinit(hs_kext_t *objs, void *const *slots, int32_t count) {
  auto *e = reinterpret_cast<qv_ext_t *>(objs);
  return qveobjsops(e)->init(e, slots, count);
}
// The vector the object extension holds (null before the hand-over).
inline void *const *hstsobjsvec(hs_kext_t *objs, int32_t *count) {
  auto *e = reinterpret_cast<qv_ext_t *>(objs);
  return qveobjsops(e)->methods(e, count);
}

// A journal store on a file of the file extension `fio` ("qvfileio"): the file name in 16-bit text, the
// mode, the longest entry in characters and the flags (0).
inline qv_rc_t hststorecr(hs_kext_t *fio, const char *name, const char16_t *file, size_t units, int32_t mode,
                          int32_t maxunits, int32_t flags, qv_jstore_t **out) {
  auto *e = reinterpret_cast<qv_ext_t *>(fio);
  return qvfileioops(e)->storecr(e, name, file, units, mode, maxunits, flags, out);
}
// A journal on a store, and the store's close (after its journals are destroyed).
inline qv_rc_t hststorejrn(qv_jstore_t *store, const char *name, uint32_t flags, qv_journal_t **out) {
  return store->ops->journalcr(store, name, flags, out);
}
inline qv_rc_t hststoreclose(qv_jstore_t *store) { return store->ops->close(store); }
