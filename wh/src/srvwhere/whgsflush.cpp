// whgsflush: writes a thread's group tree, in key order, as one bin of group records at the end of the
// thread's temporary spill file (made at the first flush in a work directory the slot's file number picks),
// and empties the tree.
#include <cstring>
#include <new>

#include "daio.h"
#include "datemp.h"
#include "hslog.h"
#include "hsmempool.h"
#include "whgs.h"

namespace {

constexpr hs_rc_t RC_NOMEM = hs_rc(0x80000608);

hs_rc_t put(whgs_slot_t *slot, const char *buf, int32_t len) {
  int64_t pos = slot->wpos;
  hs_rc_t rc = slot->spill->ops.write(slot->spill, buf, len, &pos);
  if (rc < 0) return rc;
  slot->wpos += len;
  return 0;
}

}  // namespace

hs_rc_t whgsflush(whgs_t *gs, whgs_slot_t *slot) {
  if (slot->spill == nullptr) {
    auto *req = new (std::nothrow) da_fdparm_t;
    if (req == nullptr) return RC_NOMEM;
    req->fmode = 0600;  // work directories may be shared: nobody else reads the groups
    da_fd_t *fd = nullptr;
    hs_rc_t rc = hstmpfile("vornpgb", req, static_cast<int32_t>(slot->fileno & 0x7FFFFFFF), &fd);
    if (rc < 0 || fd == nullptr) {
      delete req;
      return rc < 0 ? rc : RC_NOMEM;
    }
    slot->spill = fd;
    slot->spillreq = req;
    slot->wpos = fd->datastart;
  }
  auto *bin = static_cast<whgs_bin_t *>(hsmemcal(1, sizeof(whgs_bin_t)));
  if (bin == nullptr) {
    hslog("whgsflush: cannot allocate flush bin\n");
    return RC_NOMEM;
  }
  bin->owner = slot;
  bin->start = slot->wpos;
  bin->nrec = slot->ngroups;
  if (slot->lastbin != nullptr)
    slot->lastbin->next = bin;
  else
    slot->firstbin = bin;
  slot->lastbin = bin;
  const int32_t rec = whgsreclen(gs);
  int32_t fill = 0;
  hs_rc_t rc = 0;
  for (void *n = zavlwalk(slot->tree); n != nullptr && rc == 0; n = zavlnext(n)) {
    std::memcpy(slot->outbuf + static_cast<size_t>(fill) * rec, whgsrec(n), static_cast<size_t>(rec));
    if (++fill == slot->recsperbuf) {
      rc = put(slot, slot->outbuf, fill * rec);
      fill = 0;
    }
  }
  if (rc == 0 && fill > 0) rc = put(slot, slot->outbuf, fill * rec);
  if (rc != 0) return rc;
  ++slot->nbins;
  slot->written += static_cast<uint64_t>(slot->ngroups);
  slot->ngroups = 0;
  slot->tree = nullptr;
  if (slot->gcache != nullptr) std::memset(slot->gcache, 0, sizeof(void *) * slot->gcachesize);
  return 0;
}
