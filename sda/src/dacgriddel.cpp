// Grid cluster delete, member removal with the compaction of the member table, listing and range
// information (see dacgriddel.h).
#include "dacgriddel.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dacdfgrid.h"
#include "dacgrid.h"
#include "dafidops.h"
#include "daiom.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hsenc64.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "xomem.h"

namespace {

constexpr hs_rc_t kNoEntry = hs_rc(0x80000216);
// Set in a slot's CS_MFLAGS by dacgridremovemem once the member is detached, and read by
// AdjustMemberSpace, which leaves out each slot that carries it. It is the only link between the
// two passes.
constexpr uint32_t kSlotRemoved = 0x4;
constexpr uint32_t kDeletable = 0x4000;  // CDFHEAD: a plain cluster deleted as a whole
constexpr uint64_t kMissing = 0xFFFFD10000000000ull;

// Caps the length at the 32 bytes of the name field, so that the "%.*s" log calls do not read past
// it; the result is int because that is the type a printf precision takes.
int len_of(const da_memname_t &n) { return static_cast<int>(std::min<uint16_t>(n.len, 32)); }

// The name a member is reached by: its member slot's, else its CDFHEAD slot's.
da_memname_t member_name(const da_cfcb_t *c, int32_t s) {
  const da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  if (m.name.len > 0) return m.name;
  return dacgridslotname(c, s);
}

// Builds the request shared by delete, removal and listing. The name is cut at 32 characters and
// the type is copied as eight blank-padded bytes without a terminator. valE gets the current time
// only if `timed` is set; the listing passes false.
da_openreq_t cluster_req(const da_memname_t *name, int mode, uint32_t options, bool timed) {
  da_openreq_t r;
  r.namelen = std::min<uint16_t>(name->len, 32);
  std::memcpy(r.name, name->name, r.namelen);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.mode = mode;
  r.options = DA_COPT_CLUSTER | options;
  if (timed) r.valE = hsdatetime();
  return r;
}

}  // namespace

// Opens a cluster whether or not the library has it open already. An existing block is first
// reopened for a request with a nonzero mode; with mode 0, as the listing uses, that step is
// skipped. A positive code from dacropen is turned into 0, so callers can treat a nonzero result
// as a failure.
hs_rc_t dacgridopenclu(da_lib_t *lib, da_openreq_t *r, da_fid_t **out) {
  da_cfcb_t *c = nullptr;
  hs_rc_t rc;
  if (dacfindfcb(lib, r, &c) == 0 && r->mode != 0 && (rc = dacgridreopen(c, r)) != 0) return rc;
  rc = dacropen(lib, r, out);
  return rc > 0 ? 0 : rc;
}

namespace {

// A failure is logged and not returned, so one copy that cannot be deleted does not stop the
// deletion of the others.
void del_member(const char libref[8], const da_memname_t &name) {
  xo_nameblk_t nb;
  dacgridnameblk(&nb, libref, name);
  std::memcpy(nb.type, "DATA    ", 8);
  if (hs_rc_t rc = xddel(&nb, 0); rc != 0)
    hslog("dacgriddel: xddel failed trying to delete %.*s: rc=%d\n", len_of(name), name.name, static_cast<int>(rc));
}

// Step 4 of the delete: member s of a grid cluster closed and deleted on every path of its list.
void delete_grid_member(da_cfcb_t *c, int32_t s) {
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  // Taken by value before anything is closed, since the deletes and log lines below still need the
  // name afterwards.
  const da_memname_t name = member_name(c, s);
  uint8_t *e = dacgrident(c, s);
  std::vector<std::string> paths;
  // The path list is the only record of where the copies are, so without it this member is skipped
  // and the caller goes on with the next one.
  if (e == nullptr || dacgridpaths(c->strpool, e, &paths) != 0) {
    hslog("dacgriddel: xoclose failed prior to delete %.*s: rc=%d\n", len_of(name), name.name,
          static_cast<int>(kNoEntry));
    return;
  }
  // Index in the path list of the path the member was opened through. With three paths and own =
  // 1, paths 0 and 2 are handled through short-lived libraries and path 1 through the open
  // member's own. A list with a single path counts as own whatever the index says.
  const uint32_t own = dale_get32(e + DA_GE_OWN);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i == own || paths.size() < 2) {
      char libref[8];
      std::memcpy(libref, e + DA_GE_LIBREF, 8);
      // The open handle has to go before the table under it is deleted. The slot is cleared and
      // nopen lowered even when the close fails, so the counter keeps matching the handles left in
      // the slots.
      if (m.xmem != nullptr) {
        if (hs_rc_t rc = xoclose(m.xmem, 0); rc != 0)
          hslog("dacgriddel: xoclose failed prior to delete %.*s: rc=%d\n", len_of(name), name.name,
                static_cast<int>(rc));
        m.xmem = nullptr;
        --c->nopen;
      }
      if (libref[0] != 0) {
        if (dacgridfreelib(libref) != 0) hslog("dacgriddel: dacgridfreelib failed libref=%.8s\n", libref);
        std::memset(e + DA_GE_LIBREF, 0, 8);
        del_member(libref, name);
      } else if (char l[8]; dacgridlibget(paths[i], l) == 0) {
        // No library kept for the own path (the member was not open through one): one of the path's.
        del_member(l, name);
        (void)dacgridfreelib(l);
      } else {
        hslog("dacgriddel: dacgridlibasgn failed path=%.*s\n", static_cast<int>(paths[i].size()), paths[i].c_str());
      }
      continue;
    }
    char libref[8];
    // Another path's copy is reached through a library assigned just for this delete and released
    // right after it. A path that cannot be assigned is logged and passed over, and the remaining
    // paths are still tried.
    if (dacgridlibget(paths[i], libref) != 0) {
      hslog("dacgriddel: dacgridlibasgn failed path=%.*s\n", static_cast<int>(paths[i].size()), paths[i].c_str());
      continue;
    }
    del_member(libref, name);
    (void)dacgridfreelib(libref);
  }
}

}  // namespace

// Deletes a cluster together with its members: the block is opened without a da_fid_t, the members
// are closed and deleted, then the metadata file goes and the block is freed. Member failures are
// only logged; the result comes from the metadata delete or, if that went well, from freeing the
// block.
hs_rc_t dacgriddel(da_lib_t *lib, const da_memname_t *name) {
  if (lib == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t q = cluster_req(name, 4, DA_COPT_FLAG10, true);
  da_cfcb_t *c = nullptr;
  // A cluster that has a block in this library is refused, because its members and metadata would
  // be deleted under whoever has it open.
  if (dacfindfcb(lib, &q, &c) == 0) return HSTRACE(DA_RC_CLEXISTS);
  hs_rc_t rc = dacopfcb(lib, &q, &c);
  if (rc < 0) return rc;
  if (c->hflags() & DA_CF_GRID) {
    lib->state |= DA_LS_GRID;
    // Copied before the loop because delete_grid_member lowers c->nopen as it goes. Tested against
    // the live counter, three open members would end the loop after two: seen = 2 and nopen = 1.
    const int32_t open = c->nopen;
    int32_t seen = 0;
    for (int32_t s = 0; s < static_cast<int32_t>(c->mems.size()) && seen < open; ++s) {
      if (c->mems[static_cast<size_t>(s)].xmem == nullptr) continue;
      ++seen;
      delete_grid_member(c, s);
    }
  } else {
    // A cluster that is not a grid goes on if either of the two marks is present. With neither,
    // the block just opened is freed again and no member has been touched.
    if (!(c->hflags() & kDeletable) && !(c->hdr.flags & DA_HF_GRIDMEM)) {
      c->refcnt = 0;
      (void)FreeFCB(c, false);
      return HSTRACE(DA_RC_UNSUPP);
    }
    for (int32_t s = 0; s < static_cast<int32_t>(c->mems.size()); ++s) {
      da_cmem_t &m = c->mems[static_cast<size_t>(s)];
      if (m.fid == nullptr) continue;
      // Copied while the member is still open; the table is deleted by this name after its handle
      // is gone.
      const da_memname_t mn = member_name(c, s);
      m.fid->flags |= DA_FIDF_CALLER;
      if ((rc = DACLOSE(m.fid)) < 0)
        hslog("dacgriddel: DACLOSE failed prior to delete %.*s: Reason=%s\n", len_of(mn), mn.name, hserrtxt(rc));
      // Cleared whether or not the close worked, so that no pointer to a closed table stays in the
      // slot when the block is freed below. The delete that follows is tried in both cases.
      m.fid = nullptr;
      --c->nopen;
      mdf_encparms opts;
      opts.flags = 0x40;
      if ((rc = damdfdel(lib, &mn, "DATA    ", &opts)) != 0)
        hslog("dacgriddel: damdfdel failed trying to delete %.*s: Reason=%s\n", len_of(mn), mn.name, hserrtxt(rc));
    }
  }
  // Done while the block still exists, since dacdelmdf takes it as its argument. The code is kept
  // apart from that of FreeFCB so that the earlier failure is the one returned.
  hs_rc_t result = dacdelmdf(c);
  // The block was opened without a da_fid_t, so this function ends its use itself: the count is
  // set to zero before the block is freed.
  c->refcnt = 0;
  rc = FreeFCB(c, false);
  return result < 0 ? result : (rc < 0 ? rc : 0);
}

// Closes the gaps left by slots marked kSlotRemoved. The new head, member table and grid record
// are built beside the old ones, written out, and only then swapped in, so a failure up to the
// write leaves the block in memory as it was. Kept members keep their order, and the number of
// slots does not change.
hs_rc_t AdjustMemberSpace(da_cfcb_t *c, int32_t n) {
  if (c == nullptr || c->head.size() < static_cast<size_t>(DA_CDF_HEAD_FIX)) return HSTRACE(DA_RC_BADARG);
  const int32_t cap = c->nslots(), high = c->high();
  const bool grid = (c->hflags() & DA_CF_GRID) != 0;
  std::vector<uint8_t> head(static_cast<size_t>(DA_CDF_HEAD_FIX) + static_cast<size_t>(cap) * DA_CDF_SLOT_LEN, 0);
  std::memcpy(head.data(), c->head.data(), DA_CDF_HEAD_FIX);
  std::vector<da_cmem_t> mems(static_cast<size_t>(cap));
  std::vector<uint8_t> gridrec;
  if (grid) {
    if (c->grid.size() < static_cast<size_t>(DA_CDF_GRID_FIX)) return HSTRACE(DA_RC_INTERNAL);
    gridrec.assign(static_cast<size_t>(DA_CDF_GRID_FIX) + static_cast<size_t>(cap) * DA_CDF_SLOT_LEN, 0);
    std::memcpy(gridrec.data(), c->grid.data(), DA_CDF_GRID_FIX);
  }
  // The kept members in their order, with their rows; the removed ones' path texts are given back below,
  // once the new records are written.
  int32_t j = 0, nopen = 0;
  int64_t rows = 0, deleted = 0;
  // firstmem points into c->mems, which is replaced at the end, so it is remembered as an index. A
  // null pointer, or one outside the table, becomes -1.
  const ptrdiff_t first = c->firstmem != nullptr && c->firstmem >= c->mems.data() &&
                                  c->firstmem < c->mems.data() + c->mems.size()
                              ? c->firstmem - c->mems.data()
                              : -1;
  ptrdiff_t newfirst = -1;
  std::vector<int32_t> removed;
  for (int32_t s = 0; s <= high && s < cap; ++s) {
    const uint8_t *old = c->slot(s);
    // j is not advanced for a removed slot, which is what moves the later ones down: with B
    // removed from A, B, C, A stays in slot 0 and C goes from 2 to 1.
    if (dale_get32(old + CS_MFLAGS) & kSlotRemoved) {
      removed.push_back(s);
      continue;
    }
    uint8_t *sl = head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(j) * DA_CDF_SLOT_LEN;
    std::memcpy(sl, old, DA_CDF_SLOT_LEN);
    // A slot in use stores its own index as its position and must get the new one. An empty slot
    // keeps the -1 it was copied with.
    if (c->slotpos(s) != -1) dale_put32(sl + CS_POS, static_cast<uint32_t>(j));
    da_cmem_t &m = mems[static_cast<size_t>(j)];
    m = c->mems[static_cast<size_t>(s)];
    m.slot = j;
    m.pos = j + 1;
    // The rows follow one another again: a moved member's range is recomputed from its row count.
    int64_t count = m.last - m.first + 1;
    // For a grid member the row count comes from its grid entry, not from the range in the member
    // table, and the deleted rows are summed from the same entry.
    if (grid) {
      const uint8_t *e = dacgrident(c, s);
      if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
      std::memcpy(gridrec.data() + DA_CDF_GRID_FIX + static_cast<size_t>(j) * DA_CDF_SLOT_LEN, e, DA_CDF_SLOT_LEN);
      count = static_cast<int64_t>(dale_get64(e + DA_GE_ROWS));
      deleted += static_cast<int64_t>(dale_get64(e + DA_GE_DEL));
    }
    // Example: A has rows 1-10, B 11-15 and C 16-35. With B removed, A stays 1-10, C's 20 rows
    // become 11-30, and the total is 30. A member without rows gets a last one below its first,
    // such as 31-30. A negative count is taken as 0 so that the total cannot go backwards.
    if (c->slotpos(s) != -1) {
      if (count < 0) count = 0;
      m.first = rows + 1;
      rows += count;
      m.last = rows;
    }
    // Counted afresh from the kept members, because dacgridremovemem clears the handles of the
    // removed ones without lowering nopen.
    if (m.fid != nullptr || m.xmem != nullptr) ++nopen;
    if (s == first) newfirst = j;
    ++j;
  }
  // The freed slots at the end need an explicit -1: the zero fill of the new record would read as
  // position 0 and make them look occupied.
  for (int32_t k = 0; k < cap; ++k) {
    if (k >= j) {
      uint8_t *sl = head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(k) * DA_CDF_SLOT_LEN;
      dale_put32(sl + CS_POS, static_cast<uint32_t>(-1));
      mems[static_cast<size_t>(k)].slot = k;
      mems[static_cast<size_t>(k)].pos = k + 1;
    }
  }
  // The highest slot in use: the last kept one that holds a member.
  int32_t newhigh = -1;
  // Searches down from the last copied slot, since kept slots may themselves be empty. If no slot
  // holds a member, the stored value is -1, and high() + 1 then gives a count of zero.
  for (int32_t k = j - 1; k >= 0 && newhigh < 0; --k)
    if (static_cast<int32_t>(dale_get32(head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(k) * DA_CDF_SLOT_LEN +
                                        CS_POS)) != -1)
      newhigh = k;
  dale_put32(head.data() + CH_HIGH, static_cast<uint32_t>(newhigh));
  (void)n;
  int64_t hoff = c->dir.slot[DA_CS_HEAD];
  hs_rc_t rc = dacwrite(c, head.data(), static_cast<int32_t>(head.size()), &hoff);
  if (rc == 0 && grid) {
    int64_t goff = c->dir.slot[DA_CS_GRID];
    rc = dacwrite(c, gridrec.data(), static_cast<int32_t>(gridrec.size()), &goff);
  }
  // Returning here, ahead of the swaps and of the string pool changes, is what keeps the block's
  // old tables and path texts in use after a failed write.
  if (rc != 0) return rc;
  if (grid) {
    // Must run before c->grid is swapped: the numbers in `removed` are old slot numbers, and
    // dacgrident has to find the old entries to learn which pool texts to free.
    for (int32_t s : removed) {
      const uint8_t *e = dacgrident(c, s);
      if (e == nullptr || c->strpool == nullptr) continue;
      const int32_t ph = static_cast<int32_t>(dale_get32(e + DA_GE_PATHS)),
                    pl = static_cast<int32_t>(dale_get32(e + DA_GE_PATHLEN)),
                    xh = static_cast<int32_t>(dale_get32(e + DA_GE_PHYS)),
                    xl = static_cast<int32_t>(dale_get32(e + DA_GE_PHYSLEN));
      if (pl > 0) (void)dastrpfree(c->strpool, ph, pl);
      if (xl > 0) (void)dastrpfree(c->strpool, xh, xl);
    }
    c->grid.swap(gridrec);
    c->hdr.rows = rows;
    c->hdr.deleted = deleted;
  } else {
    c->hdr.rows = rows;
  }
  c->head.swap(head);
  c->mems.swap(mems);
  c->nopen = nopen;
  // Has to follow the swap of the member tables, as the pointer must lead into the new one. If the
  // former first member was removed, the lowest slot with an open member takes its place.
  c->firstmem = newfirst >= 0 ? c->mems.data() + newfirst : nullptr;
  if (c->firstmem == nullptr)
    for (da_cmem_t &m : c->mems)
      if (m.fid != nullptr || m.xmem != nullptr) {
        c->firstmem = &m;
        break;
      }
  c->status |= DA_CD_XOE | DA_CD_HEAD;
  return 0;
}

// Works in two passes. First all names are matched to slots, so an unknown name is refused before
// any member is changed. Then each member is reset, closed and its slot marked. After that
// AdjustMemberSpace compacts the table once for all of them, and a grid cluster's index statistics
// are gathered again.
hs_rc_t dacgridremovemem(da_lib_t *lib, const da_memname_t *name, int32_t n, const da_memname_t *names) {
  if (lib == nullptr || name == nullptr || n < 1 || names == nullptr) return HSTRACE(DA_RC_BADARG);
  // A member named twice would be counted twice while only one slot goes: refused before anything changes.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = i + 1; k < n; ++k)
      if (dacgridsame(names[i], names[k])) return HSTRACE(DA_RC_GRIDDUPNAME);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t q = cluster_req(name, 4, 0x20010, true);
  da_fid_t *fid = nullptr;
  hs_rc_t rc = dacgridopenclu(lib, &q, &fid);
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  // Ends the open made above on each later error path and hands back the first error; the code of
  // this close is dropped.
  auto fail = [&](hs_rc_t r) {
    (void)dacclose(fid);
    return r;
  };
  const int32_t high = c->high();
  // The slot numbers found here stay valid through the second pass because slots are only marked
  // there; nothing moves before AdjustMemberSpace.
  std::vector<int32_t> slots(static_cast<size_t>(n), -1);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t s = 0; s <= high && slots[static_cast<size_t>(i)] < 0; ++s) {
      // An empty slot is passed over, so a name still stored in it cannot match.
      if (c->slotpos(s) == -1) continue;
      const da_memname_t sn = dacgridslotname(c, s);
      if (dacgridsame(sn, names[i])) slots[static_cast<size_t>(i)] = s;
    }
    if (slots[static_cast<size_t>(i)] < 0) return fail(HSTRACE(DA_RC_CLNOTFOUND));
  }
  // high is zero-based, so the slots in use number at most high + 1 and at least one member has to
  // stay. With three members high is 2: removing two is allowed, removing three is refused.
  if (n > high) return fail(HSTRACE(DA_RC_GRIDLASTMEM));
  const bool grid = (c->hflags() & DA_CF_GRID) != 0;
  for (int32_t s : slots) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    const da_memname_t mn = member_name(c, s);
    if (grid) {
      lib->state |= DA_LS_GRID;
      // The mark is taken back through the open handle, so a member that is not open cannot be
      // released from the cluster.
      if (m.xmem == nullptr) return fail(HSTRACE(kNoEntry));
      // Comes before the close because it needs the handle. A failed reset stops the removal, as
      // the table would still carry the cluster's mark; a failed close is only logged, since the
      // reset is already done.
      if ((rc = xoforce(m.xmem, DA_GRID_LEAVE)) != 0) {
        hslog("dacgridremovemem: xoforce failed trying to reset %.*s: rc=%d\n", len_of(mn), mn.name,
              static_cast<int>(rc));
        return fail(rc);
      }
      if ((rc = xoclose(m.xmem, 0)) != 0)
        hslog("dacgridremovemem: xoclose failed on member %.*s: rc=%d\n", len_of(mn), mn.name, static_cast<int>(rc));
      m.xmem = nullptr;
      // The library is given back after the member using it is closed. Its name is then cleared in
      // the entry, so that the block does not refer to a released library.
      if (uint8_t *e = dacgrident(c, s); e != nullptr && e[DA_GE_LIBREF] != 0) {
        char libref[8];
        std::memcpy(libref, e + DA_GE_LIBREF, 8);
        if (dacgridfreelib(libref) != 0) hslog("dacgridremovemem: dacgridfreelib failed libref=%.8s\n", libref);
        std::memset(e + DA_GE_LIBREF, 0, 8);
      }
      (void)dacgridresetcopies(c, s, &dac_gridremovemem_texts);
    } else {
      if (m.fid == nullptr) return fail(HSTRACE(kNoEntry));
      da_fid_t *t = m.fid;
      // The member's own header records that it has left the cluster. The change is made and
      // marked dirty before daflfcb, so that the flush writes it while the table is still open.
      t->hdr->flags = (t->hdr->flags & ~DA_HF_CLMEMBER) | DA_HF_CLREMOVED;
      t->fcb->dirty |= DA_DIRTY_DSHDR;
      t->fcb->flags &= ~0x20000u;
      rc = daflfcb(t->fcb);
      t->flags |= DA_FIDF_CALLER;
      // The table is closed even when the flush failed, and the flush error takes precedence: the
      // close code is used only if rc is still 0.
      if (hs_rc_t crc = DACLOSE(t); rc == 0 && crc < 0) rc = crc;
      m.fid = nullptr;
      if (rc != 0) {
        hslog("dacgridremovemem: DACLOSE failed on local cluster member %.*s: Reason=%s\n", len_of(mn), mn.name,
              hserrtxt(rc));
        return fail(rc);
      }
    }
    // Marked last, when the member has been reset and its handle cleared; from here on
    // AdjustMemberSpace will drop the slot.
    uint8_t *sl = c->slot(s);
    dale_put32(sl + CS_MFLAGS, dale_get32(sl + CS_MFLAGS) | kSlotRemoved);
  }
  if ((rc = AdjustMemberSpace(c, n)) != 0) {
    hslog("dacgridremovemem: AdjustMemberSpace failed on cluster %.*s: Reason=%s\n", len_of(c->name), c->name.name,
          hserrtxt(rc));
    return fail(rc);
  }
  // Runs after the compaction so that the statistics come from the remaining members only. The low
  // and high buffers belong to the index entry and are handed over directly, while the four
  // statistics are copied back. The dirty bit on the entry and DA_CD_ICB on the block mark the
  // change for writing.
  if (grid && c->idxhead != nullptr) {
    for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) {
      da_gridstatreq_t r;
      r.low = e->low.data();
      r.high = e->high.data();
      r.name = e->name();
      r.namelen = e->namelen();
      r.keylen = e->pub.keylen;
      r.flags = e->pub.flags;
      if ((rc = dacgridstats(c, &r)) != 0) return fail(rc);
      e->pub.statA = r.statA;
      e->pub.statB = r.statB;
      e->pub.statC = r.statC;
      e->pub.statD = r.statD;
      e->dirty |= 1;
    }
    c->status |= DA_CD_ICB;
  }
  // The code of the close is the result of the whole call, so a failure in ending the open reaches
  // the caller.
  return dacclose(fid);
}

// Lists the slots and leaves the cluster open in *out. The arrays are allocated with hscalloc and
// pass to the caller, but the path pointers in them lead into the cluster's string pool: they must
// not be freed and hold only as long as the cluster stays open. On failure the outputs stay null
// and the count 0.
hs_rc_t dacgridlist(da_lib_t *lib, const da_memname_t *name, da_memname_t **names, int32_t *count,
                    const char ***paths, uint32_t **pathlens, const char ***phys, uint32_t **physlens,
                    int32_t **npaths, da_fid_t **out) {
  if (out != nullptr) *out = nullptr;
  if (lib == nullptr || name == nullptr || names == nullptr || count == nullptr || out == nullptr)
    return HSTRACE(DA_RC_BADARG);
  *names = nullptr;
  *count = 0;
  if (paths != nullptr) *paths = nullptr;
  if (pathlens != nullptr) *pathlens = nullptr;
  if (phys != nullptr) *phys = nullptr;
  if (physlens != nullptr) *physlens = nullptr;
  if (npaths != nullptr) *npaths = nullptr;
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  da_openreq_t q = cluster_req(name, 0, 0, false);
  da_fid_t *fid = nullptr;
  hs_rc_t rc = dacgridopenclu(lib, &q, &fid);
  if (rc != 0) return rc;
  da_cfcb_t *c = fid->cfcb;
  // One element per slot up to the highest, empty ones included, so that an array index is also
  // the slot number.
  const int32_t m = c->high() + 1;
  const bool grid = (c->hflags() & DA_CF_GRID) != 0;
  // At least one element is requested, so that a null result means lack of memory even for a
  // cluster without members.
  const size_t cnt = static_cast<size_t>(std::max(m, 1));
  auto *nm = static_cast<da_memname_t *>(hscalloc(cnt, sizeof(da_memname_t)));
  const char **pa = nullptr, **xa = nullptr;
  uint32_t *pl = nullptr, *xl = nullptr;
  int32_t *np = nullptr;
  bool nomem = nm == nullptr;
  // The path arrays exist only for a grid cluster and only where the caller passed a place for
  // them. For another cluster those outputs stay null although the call succeeds.
  if (grid) {
    if (paths != nullptr) nomem |= (pa = static_cast<const char **>(hscalloc(cnt, sizeof(char *)))) == nullptr;
    if (pathlens != nullptr) nomem |= (pl = static_cast<uint32_t *>(hscalloc(cnt, sizeof(uint32_t)))) == nullptr;
    if (phys != nullptr) nomem |= (xa = static_cast<const char **>(hscalloc(cnt, sizeof(char *)))) == nullptr;
    if (physlens != nullptr) nomem |= (xl = static_cast<uint32_t *>(hscalloc(cnt, sizeof(uint32_t)))) == nullptr;
    if (npaths != nullptr) nomem |= (np = static_cast<int32_t *>(hscalloc(cnt, sizeof(int32_t)))) == nullptr;
  }
  auto release = [&] {
    hsfree(nm);
    hsfree(pa);
    hsfree(pl);
    hsfree(xa);
    hsfree(xl);
    hsfree(np);
  };
  if (nomem) {
    release();
    (void)dacclose(fid);
    return HSTRACE(DA_RC_CLNOMEM);
  }
  for (int32_t i = 0; i < m; ++i) {
    nm[i] = dacgridslotname(c, i);
    if (!grid) continue;
    const uint8_t *e = dacgrident(c, i);
    // The zeroed allocation supplies the defaults: a slot without an entry, or with a text that
    // cannot be found in the pool, reports a null pointer and length 0.
    if (e == nullptr) continue;
    const int32_t plen = static_cast<int32_t>(dale_get32(e + DA_GE_PATHLEN)),
                  xlen = static_cast<int32_t>(dale_get32(e + DA_GE_PHYSLEN));
    uint8_t *addr = nullptr;
    if (plen > 0 && c->strpool != nullptr &&
        dastrpaddr(c->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PATHS)), plen, &addr) == 0) {
      if (pa != nullptr) pa[i] = reinterpret_cast<const char *>(addr);
      if (pl != nullptr) pl[i] = static_cast<uint32_t>(plen);
    }
    addr = nullptr;
    if (xlen > 0 && c->strpool != nullptr &&
        dastrpaddr(c->strpool, static_cast<int32_t>(dale_get32(e + DA_GE_PHYS)), xlen, &addr) == 0) {
      if (xa != nullptr) xa[i] = reinterpret_cast<const char *>(addr);
      if (xl != nullptr) xl[i] = static_cast<uint32_t>(xlen);
    }
    if (np != nullptr) np[i] = static_cast<int32_t>(dale_get32(e + DA_GE_NPATHS));
  }
  *names = nm;
  *count = m;
  if (paths != nullptr) *paths = pa;
  if (pathlens != nullptr) *pathlens = pl;
  if (phys != nullptr) *phys = xa;
  if (physlens != nullptr) *physlens = xl;
  if (npaths != nullptr) *npaths = np;
  *out = fid;
  return 0;
}

// Returns the low and high values of the ranged columns for each member of a cluster that is not a
// grid. Both blocks hold one row of w bytes per slot, with the columns in the order of slot 0's
// table. With a numeric and a 5-character column w is 13, so three slots take 39 bytes and slot 2
// starts at byte 26. The arrays come from hscalloc and pass to the caller.
hs_rc_t dacgridinfo(da_fid_t *fid, int32_t *m, da_memname_t **names, int32_t *r, int32_t **cols, uint8_t **low,
                    int32_t *lowsize, uint8_t **high, int32_t *highsize) {
  if (fid == nullptr || fid->cfcb == nullptr || m == nullptr || names == nullptr || r == nullptr || cols == nullptr ||
      low == nullptr || lowsize == nullptr || high == nullptr || highsize == nullptr)
    return HSTRACE(DA_RC_BADARG);
  *m = *r = *lowsize = *highsize = 0;
  *names = nullptr;
  *cols = nullptr;
  *low = *high = nullptr;
  da_cfcb_t *c = fid->cfcb;
  // The layout is read from the table open in slot 0, so the call is refused without one. The
  // outputs were already set to null and zero above.
  if ((c->hflags() & DA_CF_GRID) || c->mems.empty() || c->mems[0].fid == nullptr) return HSTRACE(DA_RC_UNSUPP);
  // The ranged columns of the member in slot 0 and their widths: the layout of every member's values.
  const da_fid_t *first = c->mems[0].fid;
  int32_t nr = 0, w = 0;
  std::vector<const da_namestr_t *> ranged;
  for (int32_t i = 0; first->vars != nullptr && i < first->ncols; ++i)
    if (first->vars[i].flags & DA_VF_MINMAX) {
      ranged.push_back(&first->vars[i]);
      ++nr;
      // A numeric value takes 8 bytes here whatever its column length; a character value takes the
      // column's own length.
      w += first->vars[i].type == DA_VT_NUM ? 8 : first->vars[i].nlng;
    }
  const int32_t count = c->high() + 1;
  const size_t block = static_cast<size_t>(count) * static_cast<size_t>(w);
  auto *nm = static_cast<da_memname_t *>(hscalloc(static_cast<size_t>(std::max(count, 1)), sizeof(da_memname_t)));
  auto *cn = nr > 0 ? static_cast<int32_t *>(hscalloc(static_cast<size_t>(nr), sizeof(int32_t))) : nullptr;
  // With no ranged columns w and the block size are 0. One byte is still allocated, so the null
  // test below only catches lack of memory, and the sizes returned are 0.
  auto *lo = static_cast<uint8_t *>(hscalloc(std::max<size_t>(block, 1), 1));
  auto *hi = static_cast<uint8_t *>(hscalloc(std::max<size_t>(block, 1), 1));
  // cn is null by design when there are no ranged columns, so it counts as a failure only if nr is
  // above 0.
  if (nm == nullptr || (nr > 0 && cn == nullptr) || lo == nullptr || hi == nullptr) {
    hsfree(nm);
    hsfree(cn);
    hsfree(lo);
    hsfree(hi);
    return HSTRACE(DA_RC_CLNOMEM);
  }
  for (int32_t k = 0; k < nr; ++k) cn[k] = ranged[static_cast<size_t>(k)]->nvar0;
  uint8_t missing[8];
  std::memcpy(missing, &kMissing, 8);
  hsdkey(missing, 8);
  for (int32_t i = 0; i < count; ++i) {
    nm[i] = dacgridslotname(c, i);
    uint8_t *l = lo + static_cast<size_t>(i) * static_cast<size_t>(w), *h = hi + static_cast<size_t>(i) * static_cast<size_t>(w);
    // The member's own values (as one open table gives them) when it is open and lays them out alike; a
    // slot without an open member has none: missing values and zero bytes.
    da_fid_t *mf = c->mems[static_cast<size_t>(i)].fid;
    int32_t mr = 0, ms = 0, xs = 0;
    int32_t *mc = nullptr;
    uint8_t *mn = nullptr, *mx = nullptr;
    // A member's values are copied as one piece, so its column count, both block sizes and its
    // column numbers must equal those of slot 0. Any difference, or a failed call, sends the slot
    // to the branch with missing values.
    if (mf != nullptr && dagridinfo(mf, &mr, &mc, &mn, &ms, &mx, &xs) == 0 && mr == nr && ms == w && xs == w &&
        (nr == 0 || std::memcmp(mc, cn, static_cast<size_t>(nr) * sizeof(int32_t)) == 0)) {
      if (w > 0) {
        std::memcpy(l, mn, static_cast<size_t>(w));
        std::memcpy(h, mx, static_cast<size_t>(w));
      }
    } else {
      size_t at = 0;
      // Only numeric columns are written; character columns are stepped over and keep the zero
      // bytes of the allocation. With a numeric and a 5-character column, bytes 0-7 get the
      // missing value and bytes 8-12 stay zero.
      for (const da_namestr_t *v : ranged) {
        if (v->type == DA_VT_NUM) {
          std::memcpy(l + at, missing, 8);
          std::memcpy(h + at, missing, 8);
          at += 8;
        } else {
          at += static_cast<size_t>(v->nlng);
        }
      }
    }
    // The three arrays are handed out by dagridinfo anew for each member, so they are released on
    // each pass, also when the layout did not match and nothing was copied.
    hsfree(mc);
    hsfree(mn);
    hsfree(mx);
  }
  *m = count;
  *names = nm;
  *r = nr;
  *cols = cn;
  *low = lo;
  *high = hi;
  *lowsize = *highsize = static_cast<int32_t>(block);
  return 0;
}
