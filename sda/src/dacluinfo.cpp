// The cluster information query: the member names of a cluster, gathered from its control block.
#include "dacluinfo.h"

#include <cstring>
#include <mutex>
#include <new>

#include "dafile.h"
#include "dafprim.h"
#include "dapub.h"
#include "hserrtxt.h"
#include "hslog.h"

hs_rc_t dacluinfo(da_lib_t *lib, const da_memname_t *name, std::vector<da_memname_t> *names) {
  if (lib == nullptr || name == nullptr || names == nullptr || name->len > 32) return HSTRACE(DA_RC_BADARG);
  names->clear();
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_cfcb_t *c = nullptr;
  for (void *p : lib->list3) {
    auto *b = static_cast<da_cfcb_t *>(p);
    if (b->name.len == name->len && std::memcmp(b->name.name, name->name, name->len) == 0) {
      c = b;
      break;
    }
  }
  hs_rc_t rc = 0;
  if (c != nullptr) {
    ++c->refcnt;  // an open control block is shared for the time of the query
  } else {
    da_openreq_t req;
    req.namelen = name->len;
    std::memcpy(req.name, name->name, name->len);
    std::memcpy(req.memtype, "DATA    ", 8);
    req.mode = 0;
    req.options = 0x10;
    if ((rc = dacopfcb(lib, &req, &c)) < 0) return rc;
  }
  // The highest slot comes from the file: it must name a slot the header holds.
  const int32_t high = c->high();
  if (high >= c->nslots() || c->head.size() < static_cast<size_t>(DA_CDF_HEAD_FIX) + static_cast<size_t>(high + 1) * DA_CDF_SLOT_LEN) {
    dacassert("sda/src/dacluinfo", __LINE__);
    rc = HSTRACE(DA_RC_INTERNAL);
  }
  if (rc == 0 && high >= 0) {
    try {
      names->resize(static_cast<size_t>(high) + 1);
    } catch (const std::bad_alloc &) {
      rc = HSTRACE(DA_RC_NOMEM);
    }
  }
  for (int32_t i = 0; rc == 0 && i <= high; ++i) {
    da_memname_t &n = (*names)[static_cast<size_t>(i)];
    if (c->slotpos(i) < 0 || c->slotmem(i) < 0) continue;  // a free slot: no name
    if ((rc = dacslotname(c, i, &n)) != 0) break;
  }
  if (rc != 0) names->clear();
  if (--c->refcnt <= 0) {
    c->refcnt = 0;
    hs_rc_t r2 = FreeFCB(c, false);
    if (r2 != 0) {
      hslog("dacluinfo: FreeFCB failed. Member=%.*s Reason=%s\n", static_cast<int>(name->len), name->name,
            hserrtxt(r2));
      if (rc == 0) rc = r2;
    }
  }
  return rc;
}
