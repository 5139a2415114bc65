// Grid cluster records and the member steps the grid operations share (see dacdfgrid.h): the member check,
// slot registration, growing the member table, the open-block lookup and mode switch, the force, reset and
// physical-path steps, and the grid membership of a table set through the force codes 999 and -999.
#include "dacdfgrid.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dacgrid.h"
#include "dafidops.h"
#include "dapub.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "xhlib.h"
#include "xomem.h"

// ---- the log texts of the operations ---------------------------------------------------------------------
#define DAC_GRID_FORCE_TEXTS(op)                                                                 \
  "" op ": dacgridlibasgn failed on xoforce to replicated path %.*s\n",                          \
      "" op ": xoopen failed on xoforce to replicated path %.*s\n"

// The texts are matched to the fields of dac_gridtexts_t by position: L, O, F1, F2, R1, R2, G, I1,
// I2, P1, P2, then f2path. A null entry must stay in its place, or every later text moves to
// another step.
const dac_gridtexts_t dac_gridcreate_texts = {
    DAC_GRID_FORCE_TEXTS("dacgridcreate"), nullptr, nullptr, nullptr, nullptr,
    "dacgridcreate: dacgridlibasgn failed on replicated path %.*s\n", nullptr, nullptr, nullptr, nullptr, false};
const dac_gridtexts_t dac_gridload_texts = {
    DAC_GRID_FORCE_TEXTS("dacgridload"), nullptr, nullptr, nullptr, nullptr,
    "dacgridload: dacgridlibasgn failed on replicated path %.*s\n", nullptr, nullptr, nullptr, nullptr, false};
const dac_gridtexts_t dac_gridadd_texts = {
    DAC_GRID_FORCE_TEXTS("dacgridadd"),
    "dacgridadd: xoforce failed on member %.*s: rc=0x%X\n",
    "dacgridadd: xoforce failed on replicated member %.*s: rc=0x%X\n",
    nullptr,
    nullptr,
    "dacgridadd: dacgridlibasgn failed on replicated path %.*s\n",
    "dacgridadd: xhlinfo failed on member %.*s: rc=0x%X\n",
    "dacgridadd: xhlinfo failed on replicated member %.*s: rc=0x%X\n",
    "dacgridadd: dastrpalloc2 failed on member %.*s: Reason=%s\n",
    "dacgridadd: dastrpalloc2 failed on replicated member %.*s: Reason=%s\n",
    false};
// F2 takes a path here instead of a status, so f2path has to be true. The format and the flag must
// change together, because log_f2 picks its variadic arguments by the flag and not by reading the
// text.
const dac_gridtexts_t dac_gridappend_texts = {
    DAC_GRID_FORCE_TEXTS("dacgridappend"),
    "dacgridappend: xoforce failed on member %.*s: rc=%d\n",
    "dacgridappend: xoforce failed on replicated member %.*s, path %.*s\n",
    nullptr,
    nullptr,
    "dacgridappend: dacgridlibasgn failed on replicated path %.*s\n",
    "dacgridappend: xhlinfo failed on member %.*s: rc=0x%X\n",
    "dacgridappend: xhlinfo failed on replicated member %.*s: rc=0x%X\n",
    "dacgridappend: dastrpalloc2 failed on member %.*s: Reason=%s\n",
    "dacgridappend: dastrpalloc2 failed on replicated member %.*s: Reason=%s\n",
    true};
// An undo runs reset steps, so R1 and R2 are filled while the force and physical-path texts stay
// null.
const dac_gridtexts_t dac_gridundo_texts = {
    DAC_GRID_FORCE_TEXTS("dacgridundo"), nullptr, nullptr,
    "dacgridundo: xoforce failed trying to reset %.*s: rc=%d\n",
    "dacgridundo: xoforce failed trying to reset replicated member %.*s: rc=%d\n",
    nullptr, nullptr, nullptr, nullptr, nullptr, false};
const dac_gridtexts_t dac_gridremovemem_texts = {
    DAC_GRID_FORCE_TEXTS("dacgridremovemem"), nullptr, nullptr,
    "dacgridremovemem: xoforce failed trying to reset %.*s: rc=%d\n",
    "dacgridremovemem: xoforce failed trying to reset replicated member %.*s: rc=%d\n",
    nullptr, nullptr, nullptr, nullptr, nullptr, false};
#undef DAC_GRID_FORCE_TEXTS

namespace {

constexpr hs_rc_t kBadReq = hs_rc(0x80000220);
constexpr hs_rc_t kMismatch = hs_rc(0x8000025a);
constexpr uint32_t kSlotPresent = 0x2;
// open_on passes one of these as the request flags. Force copies, count refreshes and reopens into
// mode 0 use the first; a reopen into another mode uses the second.
constexpr uint32_t kOpenRead = 0x401, kOpenUpdate = 0xc408;

int len_of(const std::string &s) { return static_cast<int>(s.size()); }
// Names are printed with %.*s because dacgridslotname copies no ending NUL. The cap of 32 keeps a
// larger stored length from reading past the name bytes.
int len_of(const da_memname_t &n) { return static_cast<int>(std::min<uint16_t>(n.len, 32)); }

// Operations without a text for a step pass null here, so the steps can call the log helpers
// without testing first.
void log_path(const char *fmt, const std::string &path) {
  if (fmt != nullptr) hslog(fmt, len_of(path), path.c_str());
}
void log_rc(const char *fmt, const da_memname_t &name, hs_rc_t rc) {
  if (fmt != nullptr) hslog(fmt, len_of(name), name.name, static_cast<int>(rc));
}
void log_reason(const char *fmt, const da_memname_t &name, hs_rc_t rc) {
  if (fmt != nullptr) hslog(fmt, len_of(name), name.name, hserrtxt(rc));
}
// F2: the member and the status, or (the append's text) the member and the path.
void log_f2(const dac_gridtexts_t *t, const da_memname_t &name, const std::string &path, hs_rc_t rc) {
  if (t->F2 == nullptr) return;
  // The two calls pass different argument types, so the choice has to follow the format: length
  // and path for the append's text, an int status for the others.
  if (t->f2path) hslog(t->F2, len_of(name), name.name, len_of(path), path.c_str());
  else hslog(t->F2, len_of(name), name.name, static_cast<int>(rc));
}

// A free grid library of this thread for the path, or a new one.
hs_rc_t lib_for(const std::string &path, char libref[8]) {
  // The grid library calls get the length with the ending NUL counted, so the path "/a" is passed
  // as 3.
  const int32_t n = static_cast<int32_t>(path.size() + 1);
  // A library found for this path is reused; a new one is assigned when the search answers
  // non-zero. Either way the caller releases it with dacgridfreelib when it is done.
  if (dacgridlibfind(path.c_str(), n, libref) == 0) return 0;
  return dacgridlibasgn(path.c_str(), n, libref);
}

hs_rc_t open_on(const char libref[8], const da_memname_t &name, uint32_t flags, xo_member_t **out) {
  xo_openreq_t req{};
  // The request starts zeroed, and the name block joins libref and member name. Callers can test
  // the result by status alone, as *out is null before the open.
  dacgridnameblk(&req.nb, libref, name);
  req.flags = flags;
  req.one = 1;
  *out = nullptr;
  return xoopen(out, &req);
}

// Forces one copy of the member on a path other than its own: through a grid library of the path, opened,
// forced, closed and the library released. *skipped when the library or the copy could not be had (logged).
hs_rc_t force_copy(const std::string &path, const da_memname_t &name, int32_t code, const dac_gridtexts_t *t,
                   bool *skipped) {
  *skipped = true;
  char libref[8];
  // A path that cannot be reached is logged and answered with 0, so walk treats it like a forced
  // copy and goes on to the next path.
  if (lib_for(path, libref) != 0) {
    log_path(t->L, path);
    return 0;
  }
  xo_member_t *copy = nullptr;
  // The library was taken just above, so this exit has to give it back as the normal one does.
  if (open_on(libref, name, kOpenRead, &copy) != 0) {
    log_path(t->O, path);
    (void)dacgridfreelib(libref);
    return 0;
  }
  *skipped = false;
  // The status of the force is kept across the close and the release, whose own results are
  // dropped. The caller therefore learns how the force went and not how the cleanup went.
  const hs_rc_t rc = xoforce(copy, code);
  (void)xoclose(copy, 0);
  (void)dacgridfreelib(libref);
  return rc;
}

// The walk of the force (999) and reset (-999) steps over a member's paths. The member's own path goes
// through its handle (when it has none, as a copy); every other path as a copy. The force ends at its first
// failure; the reset logs and goes on (with `stopown`, a failure on the own handle ends it too).
hs_rc_t walk(xo_member_t *own, const da_memname_t &name, const std::vector<std::string> &paths, int32_t ownidx,
             int32_t code, const dac_gridtexts_t *t, bool stopown) {
  // The code sets the failure policy too: 999 stops at the first failing path, -999 keeps going so
  // that one bad path does not leave the rest joined.
  const bool reset = code == DA_GRID_LEAVE;
  const bool single = paths.size() < 2;
  hs_rc_t first = 0;
  // The loop runs at least once. A member with fewer than two paths comes from dacgridforce and
  // dacgridunforce with an empty list, and its handle must still be forced.
  for (size_t i = 0; i < std::max<size_t>(paths.size(), 1); ++i) {
    // With fewer than two paths the one pass counts as the member's own, whatever ownidx holds.
    // With three paths and ownidx 1, pass 1 uses the handle and passes 0 and 2 use copies.
    const bool mine = single || static_cast<int32_t>(i) == ownidx;
    hs_rc_t rc = 0;
    if (mine && own != nullptr) {
      if ((rc = xoforce(own, code)) == 0) continue;
      if (!reset) {
        // A single member may have an empty list, so paths[i] is read only in the other branch,
        // where there are at least two entries.
        if (single) log_rc(t->F1, name, rc);
        else log_f2(t, name, paths[i], rc);
        return rc;
      }
      log_rc(t->R1, name, rc);
      if (stopown) return rc;
      // The first failure is remembered and later ones are only logged, so the status returned
      // belongs to the earliest path that failed.
      if (first == 0) first = rc;
      continue;
    }
    // Neither a handle nor a path is left to work on; this also keeps paths[i] below from reading
    // an empty list.
    if (paths.empty()) break;
    bool skipped = false;
    if ((rc = force_copy(paths[i], name, code, t, &skipped)) == 0) continue;
    if (!reset) {
      if (single) log_rc(t->F1, name, rc);
      else log_f2(t, name, paths[i], rc);
      return rc;
    }
    // The own path forced as a copy, for want of a handle, is still reported with the member's
    // text R1, and stopown applies to it as well.
    log_rc(mine ? t->R1 : t->R2, name, rc);
    if (mine && stopown) return rc;
    if (first == 0) first = rc;
  }
  return first;
}

// The path a grid library reports, less a leading ':' and the digits after it.
hs_rc_t phys_of(const char libref[8], std::string *out) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  hs_rc_t rc = xhlinfo(&info);
  if (rc != 0) return rc;
  const char *p = static_cast<const char *>(info.data);
  // The length is bounded by datalen in case the data has no NUL. A null pointer or a length of
  // zero or less gives an empty path with status 0.
  size_t n = p != nullptr && info.datalen > 0 ? strnlen(p, static_cast<size_t>(info.datalen)) : 0;
  size_t at = 0;
  // For example, ":12/data" becomes "/data", while "/data" stays as it is. A ':' with nothing but
  // digits after it leaves an empty string.
  if (n > 0 && p[0] == ':') {
    at = 1;
    while (at < n && p[at] >= '0' && p[at] <= '9') ++at;
  }
  out->assign(p + at, n - at);
  return 0;
}

hs_rc_t pool_put(da_cfcb_t *c, bool grow, const void *text, size_t n, int32_t *handle) {
  *handle = -1;
  // Empty text takes no pool space; its handle stays -1 and the status is 0.
  if (n == 0) return 0;
  if (c->strpool == nullptr) return HSTRACE(DA_RC_INTERNAL);
  uint8_t *addr = nullptr;
  const int32_t len = static_cast<int32_t>(n);
  // A cluster that exists already goes through dastrpput, a new one through dastrpalloc. Both hand
  // back the handle to store in the record and the address the text is copied to.
  hs_rc_t rc = grow ? dastrpput(c->strpool, len, handle, &addr) : dastrpalloc(c->strpool, len, handle, &addr);
  if (rc != 0) return rc;
  std::memcpy(addr, text, n);
  return 0;
}

int64_t info64(xo_member_t *m, int32_t code) {
  int64_t v = 0;
  // A null handle or a failing query reads as 0 and no status comes back, so the callers record
  // the count as 0.
  return m != nullptr && xoinfo(m, code, &v) == 0 ? v : 0;
}

std::string cluster_name(const da_cfcb_t *c) { return std::string(c->name.name, std::min<uint16_t>(c->name.len, 32)); }

// Command 10 of the metadata file: 1 update access, 2 read access.
hs_rc_t set_access(da_fd_t *mdf, int32_t value) {
  if (mdf == nullptr || mdf->ops.cntl == nullptr) return HSTRACE(DA_RC_INTERNAL);
  // The command takes two words; the access value goes in the first and the second is 0.
  int32_t words[2] = {value, 0};
  return mdf->ops.cntl(mdf, 10, words);
}

// Reopens one member slot into `mode`: a local member through DAREOPEN with the member's name in the request;
// a grid member by closing its engine handle and opening it again on its libref with the mode's flags.
hs_rc_t reopen_slot(da_cfcb_t *c, int32_t s, const da_openreq_t *req, int32_t mode) {
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  if (m.fid != nullptr) {
    // A copy of the request is changed, since the roll-back in dacgridreopen passes the same
    // request with the block's old mode and needs the caller's request untouched.
    da_openreq_t r = *req;
    r.mode = mode;
    r.namelen = m.name.len;
    // The name field is blank-filled before the copy, so nothing of the cluster's own name is left
    // behind a shorter member name.
    std::memset(r.name, ' ', sizeof r.name);
    std::memcpy(r.name, m.name.name, std::min<size_t>(m.name.len, 32));
    return DAREOPEN(m.fid, &r);
  }
  uint8_t *e = dacgrident(c, s);
  // A zero first byte of the libref means that no grid library is recorded for the slot, so the
  // member cannot be opened again from its entry.
  if (e == nullptr || e[DA_GE_LIBREF] == 0) return HSTRACE(DA_RC_INTERNAL);
  char libref[8];
  std::memcpy(libref, e + DA_GE_LIBREF, 8);
  // The handle is closed before the new open, and both pointer and count are cleared at once. If
  // the open then fails, the slot is consistently closed and a second call, as in a roll-back,
  // just opens it.
  if (m.xmem != nullptr) {
    (void)xoclose(m.xmem, 0);
    m.xmem = nullptr;
    --c->nopen;
  }
  xo_member_t *x = nullptr;
  hs_rc_t rc = open_on(libref, m.name, mode == 0 ? kOpenRead : kOpenUpdate, &x);
  if (rc != 0) return rc;
  m.xmem = x;
  m.gridnext = 1;
  ++c->nopen;
  return 0;
}

}  // namespace

// ---- the shared member steps ---------------------------------------------------------------------------

hs_rc_t CheckGridMember(const da_gridmem_t *first, const da_gridmem_t *other) {
  if (first == nullptr || other == nullptr || first->mem == nullptr || other->mem == nullptr)
    return HSTRACE(DA_RC_BADARG);
  int32_t n1 = 0, n2 = 0;
  hs_rc_t rc = xoinfo(first->mem, 15, &n1);
  if (rc == 0) rc = xoinfo(other->mem, 15, &n2);
  if (rc != 0) return rc;
  if (n1 != n2) {
    hslog("CheckGridMember: nvars mismatch mem1=%.*s mem2=%.*s \n", len_of(first->name), first->name.name,
          len_of(other->name), other->name.name);
    return kMismatch;
  }
  int64_t l1 = 0, l2 = 0;
  // Row lengths are compared only after the column counts agree, so a pair that differs in both is
  // logged as an nvars mismatch.
  if ((rc = xoinfo(first->mem, 8, &l1)) != 0 || (rc = xoinfo(other->mem, 8, &l2)) != 0) return rc;
  if (l1 == l2) return 0;
  hslog("CheckGridMember: obslen mismatch mem1=%.*s mem2=%.*s \n", len_of(first->name), first->name.name,
        len_of(other->name), other->name.name);
  return kMismatch;
}

hs_rc_t AppendGridMember(da_cfcb_t *c, const da_gridmem_t *m, int32_t k) {
  if (c == nullptr || m == nullptr) return HSTRACE(DA_RC_BADARG);
  // Position -1 marks a free slot. The capacity is checked against both the record and the
  // in-memory table, since both are written below; callers make room with GrowMemberSpace first.
  if (k < 0 || k >= c->nslots() || static_cast<size_t>(k) >= c->mems.size() || c->slotpos(k) != -1)
    return HSTRACE(kBadReq);
  da_cmem_t &ms = c->mems[static_cast<size_t>(k)];
  ms.xmem = m->mem;
  ms.gridnext = 1;
  ms.name = m->name;
  ms.slot = k;
  // The position in memory counts from 1 while the one in the record counts from 0: slot 4 gets
  // pos 5 here and CS_POS 4 below.
  ms.pos = k + 1;
  uint8_t *slot = c->slot(k);
  dale_put16(slot + CS_NAMELEN, m->name.len);
  std::memset(slot + CS_NAME, ' ', 32);
  std::memcpy(slot + CS_NAME, m->name.name, std::min<size_t>(m->name.len, 32));
  dale_put32(slot + CS_POS, static_cast<uint32_t>(k));
  // The present bit is added with OR so that other flags in the slot survive.
  dale_put32(slot + CS_MFLAGS, dale_get32(slot + CS_MFLAGS) | kSlotPresent);
  c->sethigh(std::max(c->high(), k));
  // A member without a handle is still registered, but it does not count as open and cannot become
  // the block's first open member.
  if (m->mem != nullptr) {
    ++c->nopen;
    // This points into the mems vector itself, which is why GrowMemberSpace has to move it when
    // the vector is replaced.
    if (c->firstmem == nullptr) c->firstmem = &ms;
  }
  // Only the memory image of the record has changed; the status bit notes that the head is still
  // to be written.
  c->status |= DA_CD_HEAD;
  return 0;
}

hs_rc_t GrowMemberSpace(da_cfcb_t *c, int32_t n, int32_t max) {
  if (c == nullptr || n < 0) return HSTRACE(DA_RC_BADARG);
  const int32_t old = c->nslots();
  // The slot that must exist has to lie below the maximum: capping the capacity at the maximum would leave
  // slot n missing, and every caller writes it next.
  if (max != 0 && n >= max) return HSTRACE(kBadReq);
  if (n < old) return 0;
  // With 100 slots, n = 100 gives 200 and n = 250 gives 300, so slot n is always inside. A maximum
  // of 120 then cuts 200 to 120, which still holds n because n is below the maximum.
  int32_t cap = old + 100 * ((n - old) / 100 + 1);
  if (max != 0 && cap > max) cap = max;
  const bool grid = (c->hflags() & DA_CF_GRID) != 0;
  std::vector<uint8_t> head, gridrec;
  std::vector<da_cmem_t> mems;
  // All the memory is taken before the block or the file is touched, so running out of it leaves
  // both as they were.
  try {
    head.assign(DA_CDF_HEAD_FIX + static_cast<size_t>(cap) * DA_CDF_SLOT_LEN, 0);
    mems.assign(static_cast<size_t>(cap), da_cmem_t{});
    if (grid) gridrec.assign(DA_CDF_GRID_FIX + static_cast<size_t>(cap) * DA_CDF_SLOT_LEN, 0);
  } catch (const std::bad_alloc &) {
    return HSTRACE(DA_RC_CLNOMEM);
  }
  std::memcpy(head.data(), c->head.data(), DA_CDF_HEAD_FIX);
  // The fixed part was copied with the old sizes in it, so the record length at offset 4 and the
  // slot count are set again for the larger record.
  dale_put32(head.data() + 4, static_cast<uint32_t>(head.size()));
  dale_put32(head.data() + CH_NSLOTS, static_cast<uint32_t>(cap));
  if (grid) {
    std::memcpy(gridrec.data(), c->grid.data(), std::min<size_t>(DA_CDF_GRID_FIX, c->grid.size()));
    dale_put32(gridrec.data() + 4, static_cast<uint32_t>(gridrec.size()));
  }
  // Slots up to the highest used one are carried over. Those above it are built as free slots,
  // whether they existed before or not.
  const int32_t high = std::min(c->high(), old - 1);
  for (int32_t i = 0; i < cap; ++i) {
    uint8_t *slot = head.data() + DA_CDF_HEAD_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN;
    da_cmem_t &m = mems[static_cast<size_t>(i)];
    if (i <= high) {
      m = c->mems[static_cast<size_t>(i)];
      std::memcpy(slot, c->slot(i), DA_CDF_SLOT_LEN);
      if (grid) {
        const uint8_t *e = dacgrident(c, i);
        if (e != nullptr) std::memcpy(gridrec.data() + DA_CDF_GRID_FIX + static_cast<size_t>(i) * DA_CDF_SLOT_LEN, e, DA_CDF_SLOT_LEN);
      }
    } else {
      // A free slot already has its numbers in memory, but CS_POS -1 in the record keeps it free
      // for AppendGridMember.
      m.slot = i;
      m.pos = i + 1;
      dale_put32(slot + CS_POS, static_cast<uint32_t>(-1));
    }
  }
  // The new records go to the file as new records; the directory that names them is rewritten last, so that
  // until it is written the old records stay in force.
  const int64_t oldhead = c->dir.slot[DA_CS_HEAD], oldgrid = c->dir.slot[DA_CS_GRID];
  int64_t hoff = -1, goff = -1;
  // The offset of -1 asks for a new record and comes back as the place it was given. The directory
  // further down is written at its known offset instead.
  hs_rc_t rc = dacwrite(c, head.data(), static_cast<int32_t>(head.size()), &hoff);
  if (rc == 0 && grid) rc = dacwrite(c, gridrec.data(), static_cast<int32_t>(gridrec.size()), &goff);
  if (rc == 0) {
    // dacencdir encodes the block's directory, so the new offsets must be in it before the call;
    // they are taken out again if a write fails.
    c->dir.slot[DA_CS_HEAD] = hoff;
    if (grid) c->dir.slot[DA_CS_GRID] = goff;
    uint8_t dir[DA_CDF_DSHDR_LEN];
    dacencdir(c, dir);
    int64_t doff = c->dshdroff;
    rc = dacwrite(c, dir, DA_CDF_DSHDR_LEN, &doff);
  }
  if (rc != 0) {
    c->dir.slot[DA_CS_HEAD] = oldhead;
    c->dir.slot[DA_CS_GRID] = oldgrid;
    return rc;
  }
  // The open-member pointer moves with the slots.
  const ptrdiff_t first = c->firstmem != nullptr && c->firstmem >= c->mems.data() &&
                                  c->firstmem < c->mems.data() + c->mems.size()
                              ? c->firstmem - c->mems.data()
                              : -1;
  // Memory is switched only after every write succeeded. Pointers into the old mems vector are
  // invalid from here on, so callers holding a da_cmem_t reference must fetch it again.
  c->head.swap(head);
  c->mems.swap(mems);
  if (grid) c->grid.swap(gridrec);
  if (first >= 0) c->firstmem = c->mems.data() + first;
  return 0;
}

hs_rc_t dacfindfcb(da_lib_t *lib, const da_openreq_t *req, da_cfcb_t **out) {
  // The result is cleared before any check, so the caller finds null in it on each failing return.
  if (out != nullptr) *out = nullptr;
  if (lib == nullptr || req == nullptr || out == nullptr) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  for (void *v : lib->list3) {
    auto *c = static_cast<da_cfcb_t *>(v);
    // This is an exact byte comparison, so letter case matters here, unlike in dacgridsame.
    if (c->name.len == req->namelen && std::memcmp(c->name.name, req->name, std::min<size_t>(req->namelen, 32)) == 0) {
      *out = c;
      return 0;
    }
  }
  return DA_RC_CLNOTFOUND;
}

hs_rc_t dacgridreopen(da_cfcb_t *c, const da_openreq_t *req) {
  if (c == nullptr || req == nullptr) return HSTRACE(DA_RC_BADARG);
  // A block whose roll-back failed has members in either mode: it is damaged until it is freed.
  if (c->failed()) return HSTRACE(DA_RC_INTERNAL);
  // A block shared by several opens may go from read to update but not back. With refcnt 2 and
  // mode 0 a request for update goes ahead; with refcnt 2 in an update mode a read request leaves
  // it alone.
  if (c->mode == req->mode || (c->refcnt > 1 && c->mode != 0)) return 0;
  std::lock_guard<std::recursive_mutex> guard(c->lib->mutex);
  // The metadata file's access changes before the members do; if it is refused, no member has been
  // touched and there is nothing to roll back.
  hs_rc_t rc = set_access(c->mdf, req->mode != 0 ? 1 : 2);
  if (rc != 0) return rc;
  const int32_t n = static_cast<int32_t>(c->mems.size());
  // Which members are open is noted up front, because reopen_slot clears the handle of a grid
  // member whose open fails. Asking the slot later would drop that member from the roll-back.
  std::vector<bool> open(static_cast<size_t>(n));
  for (int32_t s = 0; s < n; ++s) open[static_cast<size_t>(s)] = c->mems[static_cast<size_t>(s)].fid != nullptr ||
                                                                 c->mems[static_cast<size_t>(s)].xmem != nullptr;
  hs_rc_t failure = 0;
  for (int32_t s = 0; s < n && failure == 0; ++s)
    if (open[static_cast<size_t>(s)]) failure = reopen_slot(c, s, req, req->mode);
  if (failure == 0) {
    // The block takes the new mode only when every open member has it. Until then c->mode still
    // holds the old one, which the roll-back needs.
    c->mode = req->mode;
    c->options = req->options;
    return 0;
  }
  // Roll-back: every member that was open goes back to the block's old mode, then the file's access.
  hs_rc_t result = failure;
  for (int32_t s = 0; s < n; ++s) {
    if (!open[static_cast<size_t>(s)]) continue;
    // The roll-back covers members not yet reached as well as those switched, and goes on after a
    // failure so that as many as possible return to the old mode.
    if (reopen_slot(c, s, req, c->mode) != 0) {
      c->status |= DA_CD_FAILED;
      result = DA_RC_CLFAILED;
    }
  }
  if (set_access(c->mdf, c->mode != 0 ? 1 : 2) != 0) {
    c->status |= DA_CD_FAILED;
    return DA_RC_CLFAILED;
  }
  // The refusing member's status comes back only if the roll-back succeeded; the block is then
  // usable in its old mode.
  return result;
}

hs_rc_t dacgridforce(const da_gridmem_t *m, const dac_gridtexts_t *t) {
  if (m == nullptr || t == nullptr) return HSTRACE(DA_RC_BADARG);
  std::vector<std::string> paths;
  // The list is split only for two or more paths. With fewer it stays empty and walk works on the
  // handle alone, hence the demand for a handle two checks below.
  if (m->npaths >= 2 && !dacgridsplit(m->paths, m->pathlen, m->npaths, &paths)) return HSTRACE(DA_RC_INTERNAL);
  if (m->npaths >= 2 && (m->own < 0 || m->own >= m->npaths)) return HSTRACE(DA_RC_INTERNAL);
  if (m->npaths < 2 && m->mem == nullptr) return HSTRACE(DA_RC_BADARG);
  // The last argument has no effect for a join, since walk ends at the first failing force in any
  // case.
  return walk(m->mem, m->name, paths, m->own, DA_GRID_JOIN, t, false);
}

bool dacgridsame(const da_memname_t &a, const da_memname_t &b) {
  if (a.len != b.len) return false;
  // Letters are folded by hand, so the result does not depend on the locale; bytes outside a to z
  // must match exactly. "Sales" equals "SALES", but not "SALES1", whose length differs.
  for (uint16_t i = 0; i < a.len && i < 32; ++i) {
    char x = a.name[i], y = b.name[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Every pair is compared once, so the work grows with the square of n; zero or one member gives
// false.
bool dacgriddup(const da_gridmem_t *mems, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = i + 1; j < n; ++j)
      if (dacgridsame(mems[i].name, mems[j].name)) return true;
  return false;
}

da_memname_t dacgridslotname(const da_cfcb_t *c, int32_t s) {
  da_memname_t n;
  const uint8_t *sl = c->slot(s);
  // The length comes from the record and is capped at 32 so that the copy stays inside the name.
  // Only that many bytes are copied, so the result must be read by its length.
  n.len = std::min<uint16_t>(dale_get16(sl + CS_NAMELEN), 32);
  std::memcpy(n.name, sl + CS_NAME, n.len);
  return n;
}

hs_rc_t dacgridunforce(const da_gridmem_t *m, const dac_gridtexts_t *t) {
  if (m == nullptr || t == nullptr) return HSTRACE(DA_RC_BADARG);
  std::vector<std::string> paths;
  if (m->npaths >= 2 && !dacgridsplit(m->paths, m->pathlen, m->npaths, &paths)) return HSTRACE(DA_RC_INTERNAL);
  if (m->npaths >= 2 && (m->own < 0 || m->own >= m->npaths)) return HSTRACE(DA_RC_INTERNAL);
  if (m->npaths < 2 && m->mem == nullptr) return HSTRACE(DA_RC_BADARG);
  // The checks match those of dacgridforce, so a member that was accepted there is accepted here.
  // The walk also covers paths that the failed force never reached.
  return walk(m->mem, m->name, paths, m->own, DA_GRID_LEAVE, t, false);
}

hs_rc_t dacgridreset(da_cfcb_t *c, int32_t s, const dac_gridtexts_t *t, bool stopown) {
  if (c == nullptr || t == nullptr || s < 0 || static_cast<size_t>(s) >= c->mems.size()) return HSTRACE(DA_RC_BADARG);
  uint8_t *e = dacgrident(c, s);
  if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
  std::vector<std::string> paths;
  hs_rc_t rc = dacgridpaths(c->strpool, e, &paths);
  if (rc != 0) return rc;
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  da_memname_t name = m.name;
  // A slot may hold no name in memory yet; it is then read through dacslotname, because the copies
  // on other paths are opened by name.
  if (name.len == 0 && (rc = dacslotname(c, s, &name)) != 0) return rc;
  const int32_t own = static_cast<int32_t>(dale_get32(e + DA_GE_OWN));
  // The own index comes from the stored entry, so it is checked against the list actually read
  // before walk relies on it.
  if (own < 0 || static_cast<size_t>(own) >= paths.size()) return HSTRACE(DA_RC_INTERNAL);
  return walk(m.xmem, name, paths, own, DA_GRID_LEAVE, t, stopown);
}

hs_rc_t dacgridphys(da_cfcb_t *c, const da_gridmem_t *m, int32_t k, bool grow, const dac_gridtexts_t *t) {
  if (c == nullptr || m == nullptr || t == nullptr) return HSTRACE(DA_RC_BADARG);
  uint8_t *e = dacgrident(c, k);
  // The shortest list is one character and its NUL, hence the minimum of 2 bytes.
  if (e == nullptr || m->paths == nullptr || m->pathlen < 2) return HSTRACE(DA_RC_INTERNAL);
  std::vector<std::string> paths;
  if (!dacgridsplit(m->paths, m->pathlen, std::max(m->npaths, 1), &paths)) return HSTRACE(DA_RC_INTERNAL);
  const bool single = m->npaths < 2;
  // 1. The path list.
  int32_t h = -1;
  // The list is stored as it came, NULs included, so dacgridpaths can split it again later from
  // the handle, length and path count in the entry.
  hs_rc_t rc = pool_put(c, grow, m->paths, m->pathlen, &h);
  if (rc != 0) {
    log_reason(t->P1, m->name, rc);
    return rc;
  }
  dale_put32(e + DA_GE_PATHS, static_cast<uint32_t>(h));
  dale_put32(e + DA_GE_PATHLEN, m->pathlen);
  // 2 and 3. The physical paths: the own path through the member's libref (which the entry takes), every
  // other path through a grid library of its own, released again.
  std::string phys;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string one;
    if (single || static_cast<int32_t>(i) == m->own) {
      if ((rc = phys_of(m->libref, &one)) != 0) {
        log_rc(single ? t->I1 : t->I2, m->name, rc);
        return rc;
      }
      // The libref in the entry is what reopen_slot later opens the member on, so it must be that
      // of the own path and not of a copy.
      std::memcpy(e + DA_GE_LIBREF, m->libref, 8);
    } else {
      char libref[8];
      if (lib_for(paths[i], libref) != 0) {
        log_path(t->G, paths[i]);
        continue;
      }
      rc = phys_of(libref, &one);
      (void)dacgridfreelib(libref);
      if (rc != 0) {
        log_rc(t->I2, m->name, rc);
        return rc;
      }
    }
    // Every path gets its NUL even when it is empty. "/a" and "/bc" make 7 bytes, and that total
    // goes into DA_GE_PHYSLEN.
    phys.append(one);
    phys.push_back('\0');
  }
  if ((rc = pool_put(c, grow, phys.data(), phys.size(), &h)) != 0) {
    log_reason(single ? t->P1 : t->P2, m->name, rc);
    return rc;
  }
  dale_put32(e + DA_GE_PHYS, static_cast<uint32_t>(h));
  dale_put32(e + DA_GE_PHYSLEN, static_cast<uint32_t>(phys.size()));
  // 4. Counts, path count and own path.
  dale_put64(e + DA_GE_ROWS, static_cast<uint64_t>(info64(m->mem, 78)));
  dale_put64(e + DA_GE_DEL, static_cast<uint64_t>(info64(m->mem, 79)));
  // A request may give a path count of 0 for a single member; the entry then holds count 1 and own
  // index 0, which dacgridreset accepts as a valid pair.
  dale_put32(e + DA_GE_NPATHS, static_cast<uint32_t>(std::max(m->npaths, 1)));
  dale_put32(e + DA_GE_OWN, static_cast<uint32_t>(single ? 0 : m->own));
  c->status |= DA_CD_HEAD;
  return 0;
}

hs_rc_t dacgridresetcopies(da_cfcb_t *c, int32_t s, const dac_gridtexts_t *t) {
  if (c == nullptr || t == nullptr || s < 0 || static_cast<size_t>(s) >= c->mems.size()) return HSTRACE(DA_RC_BADARG);
  uint8_t *e = dacgrident(c, s);
  if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
  std::vector<std::string> paths;
  hs_rc_t rc = dacgridpaths(c->strpool, e, &paths);
  if (rc != 0) return rc;
  da_memname_t name = c->mems[static_cast<size_t>(s)].name;
  if (name.len == 0 && (rc = dacslotname(c, s, &name)) != 0) return rc;
  const int32_t own = static_cast<int32_t>(dale_get32(e + DA_GE_OWN));
  // With a single path there are no copies, so nothing is left to reset.
  if (paths.size() < 2) return 0;
  hs_rc_t first = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    // The own path is passed over even when the slot has no open handle, whereas dacgridreset
    // would force it as a copy.
    if (static_cast<int32_t>(i) == own) continue;
    bool skipped = false;
    if ((rc = force_copy(paths[i], name, DA_GRID_LEAVE, t, &skipped)) == 0) continue;
    log_rc(t->R2, name, rc);
    if (first == 0) first = rc;
  }
  return first;
}

hs_rc_t dacgridlibget(const std::string &path, char libref[8]) { return lib_for(path, libref); }

hs_rc_t dacgridopenon(const char libref[8], const da_memname_t &name, xo_member_t **out) {
  return open_on(libref, name, kOpenRead, out);
}

void dacgridrange(da_cfcb_t *c, int32_t k) {
  const uint8_t *e = dacgrident(c, k);
  if (e == nullptr || static_cast<size_t>(k) >= c->mems.size()) return;
  da_cmem_t &m = c->mems[static_cast<size_t>(k)];
  const int64_t rows = static_cast<int64_t>(dale_get64(e + DA_GE_ROWS));
  // With a total of 10 and a member of 5 rows, the range is 11 to 15 and the total becomes 15. A
  // member without rows gets 11 to 10, an empty range. Members must be added in slot order for the
  // ranges to follow the slots.
  m.first = c->hdr.rows + 1;
  c->hdr.rows += rows;
  m.last = c->hdr.rows;
  c->hdr.deleted += static_cast<int64_t>(dale_get64(e + DA_GE_DEL));
  c->status |= DA_CD_XOE;
}

// ---- grid membership -----------------------------------------------------------------------------------

hs_rc_t dasetgrid(da_fid_t *fid, int32_t mode) {
  if (fid == nullptr) return HSTRACE(DA_RC_BADARG);
  // Clusters are passed on before the code is checked, as RefreshGridCounts makes the same check
  // itself.
  if (fid->cfcb != nullptr) return RefreshGridCounts(fid, mode);
  if (mode != DA_GRID_JOIN && mode != DA_GRID_LEAVE) return HSTRACE(kBadReq);
  da_fcb_t *f = fid->fcb;
  if (f == nullptr || f->mdf == nullptr) return HSTRACE(DA_RC_BADARG);
  const std::string name(f->name, std::min<uint16_t>(f->namelen, 32));
  // A table opened for reading has its metadata file read-only: update access for the write only.
  const bool switched = f->mode == 0;
  hs_rc_t rc;
  // Nothing has been changed if this switch is refused. From here on no path may return before the
  // access is set back at the end, which is why the failures below only set rc.
  if (switched && (rc = set_access(f->mdf, 1)) != 0) return rc;
  // The membership is changed in the header as the file holds it: another process may have written rows
  // since this block read its header, and an older image written back would take them away. Only the flag
  // and the count change, in the file and in memory.
  da_dshdr_t h;
  uint8_t b[DA_DSHDR_LEN];
  const int64_t at = f->dsfhead.slot[DA_SLOT_DSHDR];
  if ((rc = damdfrd(f->mdf, b, DA_DSHDR_LEN, at)) != 0 || (rc = dshdr_decode(b, DA_DSHDR_LEN, &h)) != 0) {
    hslog("dasetgrid: dawrxoe failed on %s: Reason=%s\n", name.c_str(), hserrtxt(rc));
  } else if (mode == DA_GRID_JOIN && (h.flags & DA_HF_GRIDMEM) != 0 && h.gridrefs == 0) {
    hslog("dasetgrid: mode 999 received for existing grid member %s with refcount=0\n", name.c_str());
    rc = HSTRACE(DA_RC_INTERNAL);
  } else if (mode == DA_GRID_LEAVE && (h.flags & DA_HF_GRIDMEM) == 0) {
    hslog("dasetgrid: mode -999 received when not grid member %s\n", name.c_str());
    rc = HSTRACE(DA_RC_INTERNAL);
  } else {
    // The flag stays while any grid still refers to the table: two joins make the count 2, the
    // first leave makes it 1 and keeps the flag, the second makes it 0 and clears it.
    if (mode == DA_GRID_JOIN) {
      h.flags |= DA_HF_GRIDMEM;
      ++h.gridrefs;
    } else if (--h.gridrefs == 0) {
      h.flags &= ~DA_HF_GRIDMEM;
    }
    // The header is encoded into the buffer it was read from and goes back to the same offset.
    dshdr_encode(h, b);
    if ((rc = daobjcall(f->mdf, b, at)) != 0) {
      hslog("dasetgrid: dawrxoe failed on %s: Reason=%s\n", name.c_str(), hserrtxt(rc));
    }
    // Memory follows, so that the block's next header write keeps the membership.
    f->hdr.flags = (f->hdr.flags & ~DA_HF_GRIDMEM) | (h.flags & DA_HF_GRIDMEM);
    f->hdr.gridrefs = h.gridrefs;
  }
  // The result of switching back is dropped so that rc still tells how the membership change went.
  if (switched) (void)set_access(f->mdf, 2);
  return rc;
}

namespace {

// Step 3 of RefreshGridCounts: every member's row counts from its engine, into its grid entry and the sums;
// a member that was not open is opened for it on a grid library of its own path and closed again.
hs_rc_t refresh_counts(da_cfcb_t *c) {
  // A cluster without members has no counts to ask for; its totals become 0 and both records are
  // marked for writing.
  if (c->high() < 0) {
    c->hdr.rows = c->hdr.deleted = 0;
    c->status |= DA_CD_HEAD | DA_CD_XOE;
    return 0;
  }
  // The sums are kept apart until all members have been read, so an early return leaves the
  // cluster's totals as they were.
  int64_t rows = 0, deleted = 0;
  hs_rc_t rc = 0;
  for (int32_t s = 0; s <= c->high() && static_cast<size_t>(s) < c->mems.size(); ++s) {
    if (c->slotpos(s) == -1) continue;
    uint8_t *e = dacgrident(c, s);
    if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    da_memname_t name = m.name;
    if (name.len == 0 && (rc = dacslotname(c, s, &name)) != 0) return rc;
    // Remembered before the open, because afterwards m.xmem no longer tells whether this pass
    // opened the member or found it open.
    const bool opened = m.xmem == nullptr;
    if (opened) {
      // The registry compares whole paths: the member's own path, not its list, finds its library.
      std::vector<std::string> paths;
      if ((rc = dacgridpaths(c->strpool, e, &paths)) != 0) return rc;
      const uint32_t own = dale_get32(e + DA_GE_OWN);
      const std::string &path = paths[own < paths.size() ? own : 0];
      char libref[8];
      if ((rc = lib_for(path, libref)) != 0) {
        hslog("RefreshGridCounts: dacgridlibasgn failed dbq = %.*s: rc=%d\n", len_of(path), path.c_str(),
              static_cast<int>(rc));
        return rc;
      }
      // The libref is kept in the entry while the member is open; the release after the close
      // reads it from there.
      std::memcpy(e + DA_GE_LIBREF, libref, 8);
      xo_member_t *x = nullptr;
      if ((rc = open_on(libref, name, kOpenRead, &x)) != 0) {
        hslog("RefreshGridCounts: xoopen failed name = %.*s: rc=%d\n", len_of(name), name.name, static_cast<int>(rc));
        (void)dacgridfreelib(libref);
        // Clearing the libref keeps the entry from naming a library that has just been released;
        // reopen_slot tests for this zero.
        std::memset(e + DA_GE_LIBREF, 0, 8);
        return rc;
      }
      m.xmem = x;
      ++c->nopen;
    }
    const int64_t r = info64(m.xmem, 78), d = info64(m.xmem, 79);
    dale_put64(e + DA_GE_ROWS, static_cast<uint64_t>(r));
    dale_put64(e + DA_GE_DEL, static_cast<uint64_t>(d));
    rows += r;
    deleted += d;
    // A member that was open already (a reader of this cluster holds it) stays open; the one opened here
    // is closed and its library released.
    if (!opened) continue;
    // The status is held back until the handle, the open count and the library are cleaned up, so
    // a failing close leaves none of them behind.
    const hs_rc_t crc = xoclose(m.xmem, 0);
    m.xmem = nullptr;
    --c->nopen;
    char libref[8];
    std::memcpy(libref, e + DA_GE_LIBREF, 8);
    (void)dacgridfreelib(libref);
    std::memset(e + DA_GE_LIBREF, 0, 8);
    if (crc != 0) {
      hslog("RefreshGridCounts: xoclose failed member = %.*s, rc=%d\n", len_of(name), name.name,
            static_cast<int>(crc));
      if (s == c->high()) return crc;
    }
  }
  c->hdr.rows = rows;
  c->hdr.deleted = deleted;
  c->status |= DA_CD_HEAD | DA_CD_XOE;
  return 0;
}

}  // namespace

hs_rc_t RefreshGridCounts(da_fid_t *fid, int32_t mode) {
  if (fid == nullptr || fid->cfcb == nullptr) return HSTRACE(DA_RC_BADARG);
  if (mode != DA_GRID_JOIN && mode != DA_GRID_LEAVE) return HSTRACE(kBadReq);
  da_cfcb_t *c = fid->cfcb;
  if (c->failed()) return DA_RC_CLFAILED;
  const std::string name = cluster_name(c);
  const bool switched = c->mode == 0;
  hs_rc_t rc;
  // The metadata file is switched before anything is counted or changed, so a refusal here leaves
  // the block as it was.
  if (switched && (rc = set_access(c->mdf, 1)) != 0) return rc;
  // Each return after the switch goes through this, so that a cluster opened for reading gets its
  // read access back whatever the outcome.
  auto done = [&](hs_rc_t r) {
    if (switched) (void)set_access(c->mdf, 2);
    return r;
  };
  // Only a grid cluster that is itself joining a grid refreshes its counts; a leave, or a cluster
  // of local members, goes straight to the membership change.
  if (mode == DA_GRID_JOIN && (c->hflags() & DA_CF_GRID) != 0) {
    if ((rc = refresh_counts(c)) != 0) {
      hslog("dasetcdfgrid: RefreshGridCounts failed for grid cluster %s \n", name.c_str());
      return done(rc);
    }
    int64_t off = c->dir.slot[DA_CS_GRID];
    if (!c->grid.empty()) {
      // The grid record is written before the flag and the reference count change, so a failure
      // here does not join the cluster.
      if ((rc = dacwrite(c, c->grid.data(), static_cast<int32_t>(c->grid.size()), &off)) != 0) return done(rc);
      // dacwrite may place the record elsewhere. The directory in memory then takes the new offset
      // and is marked for writing.
      if (c->dir.slot[DA_CS_GRID] != off) {
        c->dir.slot[DA_CS_GRID] = off;
        c->status |= DA_CD_DSHDR;
      }
    }
    c->status &= ~DA_CD_HEAD;
  }
  da_dshdr_t &h = c->hdr;
  if (mode == DA_GRID_JOIN && (h.flags & DA_HF_GRIDMEM) != 0 && h.gridrefs == 0) {
    hslog("dasetcdfgrid: mode 999 received for local cluster already grid member %s with refcount=0\n", name.c_str());
    return done(HSTRACE(DA_RC_INTERNAL));
  }
  if (mode == DA_GRID_LEAVE && (h.flags & DA_HF_GRIDMEM) == 0) {
    hslog("dasetcdfgrid: mode -999 received for local cluster not grid member %s\n", name.c_str());
    return done(HSTRACE(DA_RC_INTERNAL));
  }
  if (mode == DA_GRID_JOIN) {
    h.flags |= DA_HF_GRIDMEM;
    ++h.gridrefs;
  } else if (--h.gridrefs == 0) {
    h.flags &= ~DA_HF_GRIDMEM;
  }
  uint8_t b[DA_CDF_XOE_LEN];
  // The record is encoded from the block's header, so the flag and the count have to be changed
  // before this call.
  dacencxoe(c, b);
  int64_t off = c->dir.slot[DA_CS_XOE];
  // The length written is the one the header gives for itself, capped at the size of the buffer.
  rc = dacwrite(c, b, static_cast<int32_t>(std::min<uint32_t>(h.pfx.length, DA_CDF_XOE_LEN)), &off);
  if (rc != 0) hslog("dasetcdfgrid: DAFDWRITE failed on %s: Reason=%s\n", name.c_str(), hserrtxt(rc));
  c->status &= ~DA_CD_XOE;
  return done(rc);
}
