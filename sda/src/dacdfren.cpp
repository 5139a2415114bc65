// Cluster tables as library members, and the remaining slots of a cluster handle: rename and delete of a
// closed cluster straight from its metadata file (dacdfren, dacdfdel), the summary the listing and the member
// query show (dacqryhdr), truncate (refused), DASETSORTINFO, the layout slot, slot 20 and the information
// operation.
#include <algorithm>
#include <cstring>

#include "dacdf.h"
#include "dastrpool.h"
#include "dafidops.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
constexpr const char *kSrc = "sda/src/dacdfren";

// Copies at most 32 characters whatever length the name claims. The cast to unsigned char matters
// because tolower is undefined for negative values, which a plain char above 127 may have.
std::string lower(const da_memname_t &n) {
  std::string s;
  for (int i = 0; i < n.len && i < 32; ++i) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(n.name[i]))));
  return s;
}

// Builds the metadata file's name from the lowercased cluster name and opens it for update, since
// the callers rename or delete through the descriptor. On success the caller owns *fd and must
// close it with dafdclo; on failure *fd is null.
hs_rc_t open_mdf(da_lib_t *lib, const da_memname_t &name, da_fd_t **fd) {
  *fd = nullptr;
  if (dacchkname(name) != 0) return HSTRACE(DA_RC_INTERNAL);
  const std::string ln = lower(name);
  da_fdparm_t p;
  if (dacompnm(6, ln.data(), static_cast<int>(ln.size()), nullptr, 0, &p.name) < 0) return HSTRACE(DA_RC_INTERNAL);
  p.paths = lib->meta;
  p.flags = DAF_RDWR;
  hs_rc_t rc = dafdopn(&p, nullptr, fd);
  if (rc < 0) *fd = nullptr;
  // Only a negative result is a failure here. A positive one is folded to 0, so callers can test
  // for anything other than 0.
  return rc < 0 ? rc : 0;
}

// The directory record and CDFHEAD of an open metadata file.
hs_rc_t read_dir(da_fd_t *fd, da_dsfhead_t *dir) {
  uint8_t b[DA_CDF_DSHDR_LEN];
  hs_rc_t rc = damdfrd(fd, b, DA_CDF_DSHDR_LEN, fd->datastart);
  if (rc == 0) rc = dsfhead_decode(b, DA_CDF_DSHDR_LEN, dir);
  // The level is checked before a caller uses the slot offsets, so a file of a higher level than
  // DA_LEVEL is refused instead of being read by this layout.
  if (rc == 0 && dir->pfx.level > DA_LEVEL) rc = HSTRACE(DA_RC_BADFMT);
  return rc;
}

// Loads the member list and proves that it holds the fixed part plus every slot it claims.
// headview_t indexes the bytes without checks of its own, so it must be built only on a list that
// passed here.
hs_rc_t read_head(da_fd_t *fd, const da_dsfhead_t &dir, std::vector<uint8_t> *head) {
  if (dir.slot[DA_CS_HEAD] < 0) return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc = dacrdvar(fd, dir.slot[DA_CS_HEAD], head);
  if (rc != 0) return rc;
  if (head->size() < static_cast<size_t>(DA_CDF_HEAD_FIX)) return HSTRACE(DA_RC_INTERNAL);
  const uint32_t n = dale_get32(head->data() + CH_NSLOTS);
  // The count is compared unsigned, so one that would be negative as int32_t is refused too. The
  // cap comes first and keeps the size product small.
  if (n > 1000000 || head->size() < DA_CDF_HEAD_FIX + static_cast<size_t>(n) * DA_CDF_SLOT_LEN)
    return HSTRACE(DA_RC_INTERNAL);
  return 0;
}

// A view of a member list read from a file, for the slot names.
struct headview_t {
  da_memname_t name;
  // Held by reference: the vector must outlive the view and must not be resized while slot
  // pointers are in use.
  const std::vector<uint8_t> &head;
  int kind() const { return static_cast<int>(dale_get32(head.data() + CH_FLAGS) & DA_CF_KINDMASK); }
  int32_t nslots() const { return static_cast<int32_t>(dale_get32(head.data() + CH_NSLOTS)); }
  const uint8_t *slot(int32_t i) const { return head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN; }
  // A position of -1 marks an empty slot, whose other fields must not be used.
  bool used(int32_t i) const { return static_cast<int32_t>(dale_get32(slot(i) + CS_POS)) != -1; }
  // A dynamic cluster stores each member's name in its slot; for the other kinds the name is
  // derived from the cluster name and the member number. The stored length comes from disk, so it
  // is cut to 32 before the copy and the result is checked as a name.
  hs_rc_t memname(int32_t i, da_memname_t *out) const {
    if (kind() == DA_CK_DYNAMIC) {
      *out = da_memname_t{};
      out->len = std::min<uint16_t>(dale_get16(slot(i) + CS_NAMELEN), 32);
      std::memcpy(out->name, slot(i) + CS_NAME, out->len);
      return dacchkname(*out);
    }
    return dacmemname(name, static_cast<int32_t>(dale_get32(slot(i) + CS_MEMNUM)), out);
  }
};

// A failed lookup counts as absent, so cleanup code that asks first does not report a missing
// member as a failed delete.
bool member_exists(da_lib_t *lib, const da_memname_t &n) {
  int kind = -1;
  return damemkind(lib, &n, &kind) == 0 && kind == 0;
}
}  // namespace

// Everything that can refuse the rename outright is tested before the first member is touched.
// After that, members go first and the metadata file last; a failed member is counted and the loop
// goes on, and members already renamed are not renamed back.
hs_rc_t dacdfren(da_lib_t *lib, const da_memname_t *oldname, const da_memname_t *newname) {
  if (lib == nullptr || oldname == nullptr || newname == nullptr) return HSTRACE(DA_RC_BADARG);
  da_memname_t probe;
  if (dacchkname(*newname) != 0 || dacchkname(*oldname) != 0) return HSTRACE(DA_RC_INTERNAL);
  int kind = -1;
  // Success of this lookup means the new name is taken. Only "not found" lets the rename go on;
  // other errors are passed to the caller, because they leave open whether the name is free.
  hs_rc_t rc = damemkind(lib, newname, &kind);
  if (rc == 0) return HSTRACE(DA_RC_CLEXISTS);
  if (rc != DA_RC_CLNOTFOUND) return rc;
  da_fd_t *fd = nullptr;
  if ((rc = open_mdf(lib, *oldname, &fd)) != 0) return rc;
  da_dsfhead_t dir;
  std::vector<uint8_t> head;
  if ((rc = read_dir(fd, &dir)) != 0 || (rc = read_head(fd, dir, &head)) != 0) {
    dafdclo(fd);
    return rc;
  }
  headview_t v{*oldname, head};
  int failures = 0;
  // Names of dynamic members are stored in the slots and do not follow from the cluster name, so
  // the renaming scheme below cannot serve them.
  if (v.kind() == DA_CK_DYNAMIC) {
    dafdclo(fd);
    return HSTRACE(DA_RC_UNSUPP);
  }
  // Trial run with member number 999: a new name that cannot carry such a number is refused while
  // nothing has been renamed yet.
  if (dacmemname(*newname, 999, &probe) != 0) {
    dafdclo(fd);
    return HSTRACE(DA_RC_INTERNAL);
  }
  // For a grid cluster only the metadata file is renamed; the loop over local members is skipped.
  if (!(dale_get32(head.data() + CH_FLAGS) & DA_CF_GRID)) {
    for (int32_t i = 0; i < v.nslots(); ++i) {
      if (!v.used(i)) continue;
      da_memname_t from, to;
      // The member number stays the same and only the cluster part changes: the slot with number 3
      // goes from member 3 of the old name to member 3 of the new one. The slots themselves
      // therefore need no rewriting.
      const int32_t num = static_cast<int32_t>(dale_get32(v.slot(i) + CS_MEMNUM));
      if (dacmemname(*oldname, num, &from) != 0 || dacmemname(*newname, num, &to) != 0) {
        ++failures;
        continue;
      }
      if ((rc = darendsf(lib, &from, &to, nullptr)) != 0) {
        hslog("dacdfren: Error renaming member=%.*s to %.*s: Reason=%s\n", static_cast<int>(from.len), from.name,
              static_cast<int>(to.len), to.name, hserrtxt(rc));
        ++failures;
      }
    }
  }
  std::string comp;
  const std::string ln = lower(*newname);
  // Same component type and lowercasing as in open_mdf, so that a later open under the new name
  // finds the file.
  if (dacompnm(6, ln.data(), static_cast<int>(ln.size()), nullptr, 0, &comp) < 0) {
    ++failures;
    rc = HSTRACE(DA_RC_INTERNAL);
  } else if ((rc = fd->ops.rename(fd, -1, comp.data(), static_cast<int>(comp.size()))) != 0) {
    ++failures;
  }
  dafdclo(fd);
  // Without failures rc is the result of the metadata rename, which is 0. With failures the single
  // causes are only in the log, and the caller gets one summary code.
  return failures > 0 ? HSTRACE(DA_RC_RENFAIL) : rc;
}

// Takes one of three ways: an unfinished file goes alone, a grid cluster has its members deleted
// through the engine, and other clusters have theirs deleted from the library. Failed member
// deletes are counted, not fatal, and the metadata file goes last because its records name the
// members.
hs_rc_t dacdfdel(da_lib_t *lib, const da_memname_t *name) {
  if (lib == nullptr || name == nullptr) return HSTRACE(DA_RC_BADARG);
  da_fd_t *fd = nullptr;
  hs_rc_t rc = open_mdf(lib, *name, &fd);
  // "Not found" is left out because there is no file to clean up; it goes back to the caller as it
  // is.
  if (rc < 0 && rc != DA_RC_NOTFOUND) {
    // A creator that ended before or while it wrote the file's own block: that file is all there is.
    std::string comp;
    const std::string ln = lower(*name);
    if (dacompnm(6, ln.data(), static_cast<int>(ln.size()), nullptr, 0, &comp) >= 0 && dadelunwritten(lib, comp) == 0)
      return 0;
  }
  if (rc != 0) return rc;
  int failures = 0;
  da_dsfhead_t dir;
  std::vector<uint8_t> head;
  // The result is not returned at once: a read that fails on a file too short for its directory
  // record is one of the signs of an unfinished cluster tested next.
  rc = read_dir(fd, &dir);
  // A creator that ended before its records were complete leaves a file with the creating bit set, or with
  // no record at all: it holds nothing that could be lost, and no member was made yet (members are made after
  // the bit is cleared), so the file alone goes.
  const bool unfinished = (rc == 0 && (dir.cflag & 1)) ||
                          (rc != 0 && fd->psize != nullptr && *fd->psize <= fd->datastart + DA_CDF_DSHDR_LEN);
  if (!unfinished) {
    if (rc == 0) rc = read_head(fd, dir, &head);
    if (rc != 0) {
      dafdclo(fd);
      return HSTRACE(DA_RC_DELFAIL);
    }
    if (dale_get32(head.data() + CH_FLAGS) & DA_CF_GRID) {
      // Grid members are deleted through the engine on every replica path; without the grid entries or the
      // string pool nothing is deleted.
      headview_t v{*name, head};
      std::vector<uint8_t> grid;
      da_strpool_t *pool = nullptr;
      if (dir.slot[DA_CS_STRP] >= 0) {
        // Grid entries and string pool are both loaded before the first delete, so a failure here
        // leaves members and metadata file in place.
        if (dir.slot[DA_CS_GRID] < 0 || dacrdvar(fd, dir.slot[DA_CS_GRID], &grid) != 0 ||
            dastrpopen(fd, dir.slot[DA_CS_STRP], nullptr, nullptr, &pool) != 0) {
          dafdclo(fd);
          return HSTRACE(DA_RC_DELFAIL);
        }
        for (int32_t i = 0; i < v.nslots(); ++i) {
          if (!v.used(i)) continue;
          da_memname_t mn;
          // Entry i of the grid record belongs to slot i of the member list. With 48 fixed bytes
          // and 64 per entry, slot 2 covers bytes 176 to 239, so the record must have at least 240
          // bytes. The two records are read separately, hence the check against the grid record's
          // own size.
          const size_t at = DA_CDF_GRID_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN;
          if (v.memname(i, &mn) != 0 || at + DA_CDF_SLOT_LEN > grid.size()) {
            ++failures;
            continue;
          }
          if ((rc = DeleteGridMember(grid.data() + at, DA_CDF_SLOT_LEN, pool, mn)) != 0) {
            hslog("DeleteGridMember: Error deleting member=%.*s: rc=%d\n", static_cast<int>(mn.len), mn.name,
                  static_cast<int>(rc));
            ++failures;
          }
        }
        pool->flags = 0;  // read only here: nothing of it is written back
        // The pool was opened on fd, so it is released before that file is deleted and closed.
        dafrstrp(pool);
      }
      if (fd->ops.del(fd, -1) != 0) ++failures;
      dafdclo(fd);
      return failures > 0 ? HSTRACE(DA_RC_DELFAIL) : 0;
    }
    headview_t v{*name, head};
    for (int32_t i = 0; i < v.nslots(); ++i) {
      if (!v.used(i)) continue;
      da_memname_t mn;
      if (v.memname(i, &mn) != 0) {
        ++failures;
        continue;
      }
      if ((rc = dadeldir(lib, &mn, nullptr)) != 0) {
        hslog("dacdfdel: Error deleting member=%.*s: Reason=%s\n", static_cast<int>(mn.len), mn.name, hserrtxt(rc));
        ++failures;
      }
    }
    // A member whose creation was cut short (made, but not yet entered in a slot) bears the next number.
    if (v.kind() != DA_CK_DYNAMIC) {
      da_memname_t mn;
      // If the slots hold numbers 1 to 4 and the next number is 5, member 5 is looked up and
      // deleted if it exists. A next number already found in a used slot was handled by the loop
      // above and is skipped, so one member is not counted as failed twice.
      const int32_t next = static_cast<int32_t>(dale_get32(head.data() + CH_NEXTMEM));
      bool listed = false;
      for (int32_t i = 0; i < v.nslots(); ++i)
        listed |= v.used(i) && static_cast<int32_t>(dale_get32(v.slot(i) + CS_MEMNUM)) == next;
      if (!listed && dacmemname(*name, next, &mn) == 0 && member_exists(lib, mn) && dadeldir(lib, &mn, nullptr) != 0)
        ++failures;
    } else {
      // Dynamic members have no derivable next number. Instead the one name that dacglobname forms
      // from the cluster name is tried, and deleted if such a member exists.
      da_memname_t gn;
      if (dacglobname(*name, &gn) == 0 && member_exists(lib, gn) && (rc = dadeldir(lib, &gn, nullptr)) != 0) {
        hslog("dacdfdel: Error deleting member=%.*s: Reason=%s\n", static_cast<int>(gn.len), gn.name, hserrtxt(rc));
        ++failures;
      }
    }
  }
  // Unfinished clusters arrive here directly, with no member touched.
  if (fd->ops.del(fd, -1) != 0) ++failures;
  dafdclo(fd);
  return failures > 0 ? HSTRACE(DA_RC_DELFAIL) : 0;
}

// Works on a metadata file the caller has opened and leaves it open. Null output pointers are
// skipped. Owner and ownerlen stay untouched when the file has no owner record, and bits are only
// added to *bits, so the caller must set starting values.
hs_rc_t dacqryhdr(da_fd_t *mdf, char *owner, int32_t *ownerlen, uint32_t *bits, int32_t *level) {
  da_dsfhead_t dir;
  uint8_t b[DA_CDF_DSHDR_LEN];
  hs_rc_t rc = damdfrd(mdf, b, DA_CDF_DSHDR_LEN, mdf->datastart);
  if (rc == 0) rc = dsfhead_decode(b, DA_CDF_DSHDR_LEN, &dir);
  if (rc != 0) return rc;
  if (dir.pfx.level > DA_LEVEL) return HSTRACE(DA_RC_BADFMT);
  // Set before the later reads, so the level may be filled in even when the call ends with an
  // error.
  if (level != nullptr) *level = dir.pfx.level;
  if (owner != nullptr && dir.slot[DA_CS_OWNER] >= 0) {
    uint8_t o[DA_CDF_OWNER_LEN];
    if ((rc = damdfrd(mdf, o, DA_CDF_OWNER_LEN, dir.slot[DA_CS_OWNER])) != 0) return rc;
    // The stored length comes from disk and is capped unsigned: a stored 40, or a negative value,
    // gives 28. The caller's buffer needs room for 28 bytes, and no terminator is added, so the
    // text ends only by *ownerlen.
    const int32_t len = static_cast<int32_t>(std::min<uint32_t>(dale_get32(o + 8), 28));
    std::memcpy(owner, o + 12, static_cast<size_t>(len));
    if (ownerlen != nullptr) *ownerlen = len;
  }
  if (bits != nullptr) {
    *bits |= 0x4;
    if (dir.slot[DA_CS_XOE] >= 0) {
      uint8_t x[DA_CDF_XOE_LEN];
      da_dshdr_t h;
      if ((rc = damdfrd(mdf, x, DA_CDF_XOE_LEN, dir.slot[DA_CS_XOE])) != 0) return rc;
      if ((rc = dshdr_decode(x, DA_CDF_XOE_LEN, &h)) != 0) return rc;
      if (h.nidx > 0) *bits |= 0x1;
      if (h.flags & 0x1000000) *bits |= 0x80;
    }
    if (dir.slot[DA_CS_HEAD] >= 0) {
      std::vector<uint8_t> head;
      if ((rc = read_head(mdf, dir, &head)) != 0) return rc;
      const uint32_t f = dale_get32(head.data() + CH_FLAGS);
      if ((f & DA_CF_KINDMASK) == DA_CK_DYNAMIC) *bits |= 0x10;
      if (f & DA_CF_GRID) *bits |= 0x40;
    }
  }
  return 0;
}

hs_rc_t dactrunc(da_fid_t *fid, int64_t) {
  if (fid->mode != 0 && fid->cfcb->failed()) return DA_RC_CLFAILED;
  dacassert(kSrc, __LINE__);
  return HSTRACE(DA_RC_UNSUPP);
}

// Accepts sort information for the cluster only if every open member already carries the same. All
// comparisons come before the first change, so a mismatch leaves the cluster's sort information as
// it was.
hs_rc_t dacsetsort(da_fid_t *fid, const uint8_t *block, int32_t len) {
  da_cfcb_t *c = fid->cfcb;
  if (fid->mode == 0) return HSTRACE(DA_RC_UNSUPP);
  if (c->failed()) return DA_RC_CLFAILED;
  // The whole 528 bytes are copied further down, so a shorter block must not get past this point.
  if (block == nullptr || len < 528) return HSTRACE(DA_RC_CLBADREQ);
  const uint32_t keys = dale_get32(block + 12);
  for (int32_t i = 0; i < c->nopen && static_cast<size_t>(i) < c->mems.size(); ++i) {
    const da_cmem_t &m = c->mems[static_cast<size_t>(i)];
    if (m.fid == nullptr) return HSTRACE(DA_RC_CLMEMOPEN);
    // The member keeps 104 bytes of sort information: 22 key words at most.
    static const uint8_t none[104] = {};
    // A member without sort information is compared as all zeros, so it agrees only with a block
    // whose compared words, the key count included, are zero.
    const uint8_t *ms = m.fid->sortinfo != nullptr ? m.fid->sortinfo : none;
    // The key limit must be tested first: 16 + 4 * 22 is exactly 104, so a larger count would make
    // memcmp read past the member's sort information.
    if (keys > 22 || dale_get32(ms + 8) != dale_get32(block + 8) || dale_get32(ms + 12) != keys ||
        std::memcmp(ms + 16, block + 16, 4 * keys) != 0)
      return HSTRACE(DA_RC_CLSORT);
  }
  std::memcpy(c->sort, block, 528);
  uint8_t b[DA_CDF_SORT_LEN];
  dacencsort(c, b);
  int64_t off = c->dir.slot[DA_CS_SORT];
  return dacwrite(c, b, DA_CDF_SORT_LEN, &off);
}

hs_rc_t dacsetlayout(da_fid_t *fid, int32_t n, const int32_t *) {
  if (fid->cfcb->failed()) return DA_RC_CLFAILED;
  // Clearing a layout succeeds without doing anything, as none is kept.
  if (n == 0) return 0;
  if (fid->layout != nullptr) return HSTRACE(DA_RC_CLBADREQ);
  // Layouts of cluster handles are not kept by this layer.
  return HSTRACE(DA_RC_UNSUPP);
}

hs_rc_t dacskiprec(da_fid_t *fid, int64_t) {
  if (fid->mode == 0) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (fid->cfcb->failed()) return DA_RC_CLFAILED;
  return 523;
}

// The record is both input and output, and its size depends on the code: codes 4, 5 and 11 read a
// number from its first four bytes, code 4 returns 16 bytes and code 5 returns 88. Pointers given
// out by codes 8, 9 and 11 lead into the cluster's own storage, so the caller must not free them
// or keep them beyond the cluster.
hs_rc_t dacinfo(da_fid_t *fid, int code, void *record, void *) {
  da_cfcb_t *c = fid->cfcb;
  if (c->failed()) return DA_RC_CLFAILED;
  if (record == nullptr) return HSTRACE(DA_RC_CLBADREQ);
  auto *w = static_cast<int32_t *>(record);
  auto *r = static_cast<int64_t *>(record);
  const bool value = c->kind() == DA_CK_VALUE;
  const int64_t rpp = c->hdr.rowsperpart;
  switch (code) {
    case 1: {
      double total = 0;
      for (const da_cmem_t &m : c->mems) {
        // Members that are not open, or whose size query fails, are left out, so the total covers
        // only what could be measured.
        if (m.fid == nullptr || m.fid->fcb == nullptr || m.fid->fcb->dpf == nullptr) continue;
        da_fdinfo_t info{};
        if (m.fid->fcb->dpf->ops.info(m.fid->fcb->dpf, &info) == 0) total += static_cast<double>(info.size);
      }
      std::memcpy(record, &total, 8);
      return 0;
    }
    case 2:
      // Rounds up: 10 rows at 4 per partition give 2 + 1 = 3. Adding the remainder test instead of
      // rows + rpp - 1 avoids overflow. Without a partition size, all rows form one partition, or
      // none if there are no rows.
      w[0] = rpp > 0 ? static_cast<int32_t>(c->hdr.rows / rpp + (c->hdr.rows % rpp != 0 ? 1 : 0))
                     : (c->hdr.rows > 0 ? 1 : 0);
      return 0;
    case 3: {
      da_fd_t *fd = nullptr;
      if (c->newslot >= 0 && static_cast<size_t>(c->newslot) < c->mems.size()) {
        const da_cmem_t &m = c->mems[static_cast<size_t>(c->newslot)];
        if (m.fid != nullptr && m.fid->fcb != nullptr) fd = m.fid->fcb->dpf;
      }
      *static_cast<da_fd_t **>(record) = fd;
      return 0;
    }
    case 4: {
      // A partition whose row numbers do not fit 64 bits has none to give.
      const int64_t n = w[0];
      int64_t first = 0, last = 0;
      if (__builtin_mul_overflow(n, rpp, &first) || __builtin_add_overflow(first, rpp, &last) ||
          __builtin_add_overflow(first, 1, &first))
        return HSTRACE(DA_RC_CLBADREQ);
      r[0] = first;
      r[1] = last;
      return 0;
    }
    case 5: {
      const int32_t i = w[0];
      if (i < 0 || i >= c->nslots() || static_cast<size_t>(i) >= c->mems.size()) {
        // Clears all 88 bytes, so a caller that ignores the error does not take old contents for a
        // slot.
        std::memset(record, 0, 64 + 24);
        return HSTRACE(DA_RC_CLBADREQ);
      }
      auto *o = static_cast<uint8_t *>(record);
      // The slot's bytes fill the first 64 bytes, followed by the member handle at 64 and its
      // first and last row at 72 and 80. The handle stays owned by the cluster and is null for a
      // member that is not open.
      std::memcpy(o, c->slot(i), DA_CDF_SLOT_LEN);
      const da_cmem_t &m = c->mems[static_cast<size_t>(i)];
      da_fid_t *mf = m.fid;
      std::memcpy(o + 64, &mf, sizeof mf);
      std::memcpy(o + 72, &m.first, 8);
      std::memcpy(o + 80, &m.last, 8);
      return 0;
    }
    // Turns the index into a number counted from 1, so that 0 can mean none: index 0 gives 1, and
    // -1 gives 0.
    case 6: w[0] = c->relmem >= 0 ? c->relmem + 1 : 0; return 0;
    case 7: w[0] = value && c->pbv.size() >= 4 + DA_PFX_LEN ? static_cast<int32_t>(dale_get32(c->pbv.data() + 8)) : 0; return 0;
    case 8: *static_cast<const uint8_t **>(record) = value && c->rng.size() > 20 ? c->rng.data() + 20 : nullptr; return 0;
    case 9: *static_cast<const uint8_t **>(record) = value && !c->pbv.empty() ? c->pbv.data() + DA_CDF_PBV_FIX : nullptr; return 0;
    // Value clusters report every slot; others report up to the highest slot in use, where a high
    // mark of -1 gives 0.
    case 10: w[0] = value ? c->nslots() : c->high() + 1; return 0;
    case 11: {
      const int32_t i = w[0];
      // For other kinds a null text is a successful answer, given before the slot number is
      // checked.
      if (!value) {
        *static_cast<const char **>(record) = nullptr;
        return 0;
      }
      if (i < 0 || i >= c->nslots() || static_cast<size_t>(i) >= c->mems.size()) return HSTRACE(DA_RC_CLBADREQ);
      *static_cast<const char **>(record) = c->mems[static_cast<size_t>(i)].rngtext;
      return 0;
    }
    case 12: w[0] = c->kind(); return 0;
    case 14: *static_cast<da_fd_t **>(record) = c->mdf; return 0;
    case 17: w[0] = (c->hflags() & DA_CF_GRID) ? 1 : 0; return 0;
    // Codes without a case, such as 13, 15 and 16, are refused with the record unchanged.
    default: return HSTRACE(DA_RC_CLBADREQ);
  }
}
