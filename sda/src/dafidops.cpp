// The named operations of open table handles: the plain table's set, the dispatch that sends each call to
// the handle's own set (0x8000022e where the set has none), and DAOPEN, which sends an open to the plain
// table layer or the cluster layer.
#include "dafidops.h"

#include <cstring>

#include "dacdf.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"

namespace {
// A plain handle has nothing examined here, so DACHECK on it succeeds whatever state the table is
// in.
hs_rc_t plain_check(da_fid_t *) { return 0; }
hs_rc_t plain_flush(da_fid_t *fid, uint32_t flags) { return daflush(fid, flags); }
// Splits the name record into the pointer and length that dacridx takes. The record is read before
// that call, so it must not be null.
hs_rc_t plain_creidx(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols) {
  return dacridx(fid, name->name, name->len, flags, ncols, cols);
}
hs_rc_t plain_setsort(da_fid_t *fid, const uint8_t *block, int32_t len) {
  // The plain table keeps 104 bytes of sort information; a longer block gives its first 104.
  if (block == nullptr || len < 104) return HSTRACE(DA_RC_BADARG);
  // The length is not passed on, so the test above is the one place here that judges it: 103 is
  // refused, while 104 and 200 both go through.
  return dasetsort(fid, block);
}
}  // namespace

// The initialiser is positional and must follow the field order of da_fidops_t. Slots of equal
// signature, such as close and check, could be swapped without a compile error.
const da_fidops_t daplainops = {
    darclos, dareopen, plain_flush, plain_check, dadefvars, DAGETIOCB, plain_creidx, dadropidx, darenidx,
    daopidx, daidxinfo, daqueryicb, dasetkeystat, DADELOBS, DAGETDELBM, datrunc, dasethdrblk, dasetlayout,
    dasetshare, plain_setsort, nullptr, dafidinfo, dapassthru, nullptr, dachkkey, nullptr, dasetvarflag};

// Reads the handle at once, so it must not be null; a null set in the handle means the plain one.
const da_fidops_t *dafidops(const da_fid_t *fid) { return fid->ops != nullptr ? fid->ops : &daplainops; }

// The tests run from the most to the least specific: organisation, plain-open word, create, and
// only then the kind of the existing member. Since *out is cleared first, a refusal made here
// leaves the caller a null handle.
hs_rc_t DAOPEN(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *key, da_fid_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (lib == nullptr || req == nullptr) return HSTRACE(DA_RC_BADARG);
  // Stands in for a null key, so daropen gets a valid pointer on each path; being static, it
  // outlives the call.
  static const mdf_encparms nokey{};
  if (key == nullptr) key = &nokey;
  // Organisation 1 (concurrent access) is always a plain table.
  if (req->org == 1) {
    // This changes the caller's own request, not a copy.
    req->valJ = req->valK = 0;
    return daropen(lib, req, key, out);
  }
  if (req->plainopen == 1) return daropen(lib, req, key, out);
  if (req->mode == 1) {
    // Any one of the bits 0x4000, 0x2000 and 0x0800 is enough, and the words are cleared before
    // either layer sees the request.
    if (req->options & 0x6800) req->valJ = req->valK = 0;
    if (req->options & DA_COPT_CLUSTER) return dacropen(lib, req, out);
    return daropen(lib, req, key, out);
  }
  da_memname_t name;
  // Only the lookup uses the shortened name: a length of 40 is looked up as 32 bytes, while the
  // open itself still gets the request as it came.
  name.len = req->namelen > 32 ? 32 : req->namelen;
  std::memcpy(name.name, req->name, name.len);
  int kind = 0;
  hs_rc_t rc = damemkind(lib, &name, &kind);
  if (rc != 0) return rc;
  if (kind == 0) return daropen(lib, req, key, out);
  if (kind == 6) {
    // The cluster's members are opened with the key material of this request.
    return dacropen(lib, req, out);
  }
  return HSTRACE(DA_RC_INTERNAL);
}

// Forms a whole function body: it needs a parameter named fid, declares a local and ends in a
// return. The ## drops the comma when an operation has no further arguments.
#define DA_DISPATCH(slot, ...)                      \
  if (fid == nullptr) return HSTRACE(DA_RC_BADARG); \
  const da_fidops_t *o = dafidops(fid);             \
  if (o->slot == nullptr) return DA_RC_UNSUPP;      \
  return o->slot(fid, ##__VA_ARGS__)

hs_rc_t DACLOSE(da_fid_t *fid) { DA_DISPATCH(close); }
hs_rc_t DAREOPEN(da_fid_t *fid, da_openreq_t *req) { DA_DISPATCH(reopen, req); }
hs_rc_t DAFLUSH(da_fid_t *fid, uint32_t flags) { DA_DISPATCH(flush, flags); }
hs_rc_t DACHECK(da_fid_t *fid) { DA_DISPATCH(check); }
hs_rc_t DADEFVARS(da_fid_t *fid, int32_t n, const da_namestr_t *descs) { DA_DISPATCH(defvars, n, descs); }
hs_rc_t DACREIDX(da_fid_t *fid, const da_idxname_t *name, uint32_t flags, int32_t ncols, const int32_t *cols) {
  DA_DISPATCH(creidx, name, flags, ncols, cols);
}
hs_rc_t DADROPIDX(da_fid_t *fid, const char *name, int namelen, uint32_t flags) {
  DA_DISPATCH(dropidx, name, namelen, flags);
}
hs_rc_t DARENIDX(da_fid_t *fid, const char *newname, int newlen, const char *oldname, int oldlen, uint32_t flags) {
  DA_DISPATCH(renidx, newname, newlen, oldname, oldlen, flags);
}
// Unlike DAOPEN, the dispatch does not clear *out: after a null handle or an empty slot it keeps
// its old value.
hs_rc_t DAOPENIDX(da_fid_t *fid, const char *name, int namelen, uint32_t flags, da_ixh_t **out) {
  DA_DISPATCH(openidx, name, namelen, flags, out);
}
hs_rc_t DAIDXINFO(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list) {
  DA_DISPATCH(idxinfo, column, count, list);
}
hs_rc_t DAQUERYICB(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out) {
  DA_DISPATCH(queryicb, name, namelen, out);
}
hs_rc_t DASETKEYSTAT(da_fid_t *fid, const char *name, int namelen, const da_keystatrec_t *stats) {
  DA_DISPATCH(setkeystat, name, namelen, stats);
}
hs_rc_t DATRUNC(da_fid_t *fid, int64_t rows) { DA_DISPATCH(trunc, rows); }
hs_rc_t DASETHDRBLK(da_fid_t *fid, const uint8_t *block) { DA_DISPATCH(sethdrblk, block); }
hs_rc_t DASETLAYOUT(da_fid_t *fid, int32_t n, const int32_t *cols) { DA_DISPATCH(setlayout, n, cols); }
hs_rc_t DASETSHARE(da_fid_t *fid, int mode) { DA_DISPATCH(share, mode); }
hs_rc_t DASETSORTINFO(da_fid_t *fid, const uint8_t *block, int32_t len) { DA_DISPATCH(setsort, block, len); }
// Plain tables leave this slot null, as they do defranges, so both calls answer DA_RC_UNSUPP on
// them.
hs_rc_t DASKIPREC(da_fid_t *fid, int64_t n) { DA_DISPATCH(skiprec, n); }
hs_rc_t DAINFO(da_fid_t *fid, int code, void *record, void *arg) { DA_DISPATCH(info, code, record, arg); }
hs_rc_t DACHKKEY(da_fid_t *fid, const da_openreq_t *req, const mdf_encparms *key) { DA_DISPATCH(chkkey, req, key); }
hs_rc_t DADEFRANGES(da_fid_t *fid, void *ranges) { DA_DISPATCH(defranges, ranges); }
hs_rc_t DASETVARFLAG(da_fid_t *fid, int32_t column, uint8_t flag) { DA_DISPATCH(setvarflag, column, flag); }

intptr_t DAPASSTHRU(da_fid_t *fid, intptr_t arg, intptr_t value) {
  // The result is a value and not a return code, so an empty slot hands back `value` instead of an
  // error. The handle must not be null here.
  const da_fidops_t *o = dafidops(fid);
  return o->passthru != nullptr ? o->passthru(fid, arg, value) : value;
}

// A handle kind without the translation keeps the row number as it is.
int64_t DAMEMROW(da_fid_t *fid, int32_t slot, int64_t row) {
  // Plain tables have no memrow: row 500 comes back as 500 whatever the slot.
  const da_fidops_t *o = dafidops(fid);
  return o->memrow != nullptr ? o->memrow(fid, slot, row) : row;
}
