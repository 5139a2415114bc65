// Temporary work files and utility files: scratch component files with unique names, created exclusively
// (an existing name or a link at the name is never opened), and member utility files with owner headers.
#include "datemp.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "dafprim.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsutil.h"

namespace {

void assert_fail(int line) { hslog("Assertion failed: %s/%d\n", "dapub", line); }

// Opens a new scratch file under names from `next` until one is free; a descriptor that does not come back
// empty is closed and the next name tried. Gives up after DA_TMP_TRIES names.
template <class NextName>
hs_rc_t open_unique(da_fdparm_t *req, NextName next, da_fd_t **out) {
  // Starts as the exists status, which is also what comes back, traced, when the names run out. On
  // success the name that worked stays in req->name, where daoputil picks it up.
  hs_rc_t rc = DA_RC_EXISTS;
  for (int i = 0; i < DA_TMP_TRIES; ++i) {
    req->name = next();
    mdf_encparms enc;
    da_fd_t *fd = nullptr;
    rc = dafdopn(req, &enc, &fd);
    if (rc == DA_RC_EXISTS) continue;
    if (rc < 0) return rc;
    // Only a descriptor with a known size equal to its data start counts as new. Without a size
    // pointer emptiness can't be shown, so that file is closed and the next name tried as well.
    if (fd->psize != nullptr && *fd->psize == fd->datastart) {
      *out = fd;
      return rc;
    }
    dafdclo(fd);
    rc = DA_RC_EXISTS;
  }
  return HSTRACE(rc);
}

// ---- utility file operations ----------------------------------------------------------------------------

// A utility file of member M named N is the component "m.n": under the names "mdf" and "cdf" it would be
// the metadata file of table M or the descriptor file of cluster M, under "lmt" the lock member table of the
// record-level proxy (whose member part "name_type" a member may carry). Such a name makes no utility file.
bool table_component(const char *name, int len) {
  // The length is tested first because the text is counted, not NUL-terminated. Case is folded, so
  // "MDF" and "Mdf" match too.
  if (len != 3) return false;
  char c[3];
  for (int i = 0; i < 3; ++i) c[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return std::memcmp(c, "mdf", 3) == 0 || std::memcmp(c, "cdf", 3) == 0 || std::memcmp(c, "lmt", 3) == 0;
}

int64_t logical_size(da_fd_t *fd) { return fd->psize != nullptr ? *fd->psize : 0; }

// Recomputes the body size from the file's current size less its data start and the utility
// header. A file shorter than that is logged and taken as an empty body, so bodysize is never
// negative.
void body_size(da_util_t *u) {
  int64_t n = logical_size(u->fd) - u->fd->datastart - DA_UTIL_HDRLEN;
  if (n < 0) {
    assert_fail(__LINE__);
    n = 0;
  }
  u->bodysize = n;
}

hs_rc_t write_at(da_fd_t *fd, const void *buf, int32_t len, int64_t pos) {
  int64_t p = pos;
  return fd->ops.write(fd, buf, len, &p);
}

// Ends the handle: the descriptor is closed and `u` freed on every path. A nonzero flagword on a
// handle opened for update or creation is first ORed into the stored header, so bits set earlier
// survive. A failed writeback is only logged, and the result is still 0.
hs_rc_t u_close(da_util_t *u, uint32_t flagword) {
  if ((u->oflags & (DAF_RDWR | DAF_CREATE)) != 0 && flagword != 0 && u->fd != nullptr) {
    // The flag word's place depends on the header kind: offset 24 when the low half of the first
    // word is 1, otherwise offset 8.
    int at = (dale_get32(u->header) & 0xffff) == 1 ? 24 : 8;
    dale_put32(u->header + at, dale_get32(u->header + at) | flagword);
    hs_rc_t rc = write_at(u->fd, u->header, DA_UTIL_HDRLEN, u->fd->datastart);
    if (rc < 0) hslog("Utility file header writeback failed on %s: Reason=%s\n", u->name.c_str(), hserrtxt(rc));
  }
  if (u->fd != nullptr) dafdclo(u->fd);
  delete u;
  return 0;
}

// True when a body offset (with `extra` bytes behind it) lies beyond the largest file offset: the file
// offset it gives, the header and the file's data start added, would not fit in 64 bits.
bool beyond(const da_util_t *u, int64_t body, int32_t extra = 0) {
  // Subtracting from the maximum keeps the test itself from overflowing, which adding to `body`
  // could do. Callers reject negative offsets and lengths beforehand.
  return body > std::numeric_limits<int64_t>::max() - DA_UTIL_HDRLEN - u->fd->datastart - extra;
}

hs_rc_t u_truncate(da_util_t *u, int64_t length) {
  if (length < 0 || beyond(u, length)) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = u->fd->ops.truncate(u->fd, u->fd->datastart + DA_UTIL_HDRLEN + length);
  // Recomputed after a failure too, so bodysize follows the file and not the requested length.
  body_size(u);
  return rc;
}

// `newname` is a 2-byte length followed by the text, copied out because it may be unaligned. The
// reserved names are refused before the component name is built, and u->name changes only once the
// rename succeeded.
hs_rc_t u_rename(da_util_t *u, const void *newname, const char *member8) {
  uint16_t len;
  std::memcpy(&len, newname, 2);
  const int mlen = dapadlen(member8);
  std::string base;
  if (mlen < 0 || table_component(static_cast<const char *>(newname) + 2, len) ||
      dacompnm(4, member8, mlen, static_cast<const char *>(newname) + 2, len, &base) < 0)
    return HSTRACE(DA_RC_INTERNAL);
  hs_rc_t rc = dafdren(u->fd, -1, base.data(), static_cast<int>(base.size()));
  if (rc == 0) u->name = base;
  return rc;
}

hs_rc_t u_read(da_util_t *u, void *buf, int32_t length, int64_t offset, int32_t *count) {
  if (offset < 0 || length < 0 || beyond(u, offset, length)) return HSTRACE(DA_RC_BADARG);
  return u->fd->ops.read(u->fd, buf, length, u->fd->datastart + DA_UTIL_HDRLEN + offset, count);
}

hs_rc_t u_write(da_util_t *u, const void *buf, int32_t length, int64_t offset) {
  if (offset < 0 || length < 0 || beyond(u, offset, length)) return HSTRACE(DA_RC_BADARG);
  hs_rc_t rc = write_at(u->fd, buf, length, u->fd->datastart + DA_UTIL_HDRLEN + offset);
  body_size(u);
  return rc;
}

hs_rc_t u_lockctl(da_util_t *u, uint32_t flags, void *arg) {
  int32_t *words = static_cast<int32_t *>(arg);
  int cmd;
  int32_t value;
  // The first matching bit wins, in the order 0x4, 0x2, 0x1, 0x10, 0x8. Flags 0x3 thus give
  // command 6 with value 60, and 0x18 gives command 6 with value 0.
  if (flags & 0x4) cmd = 8, value = 60;
  else if (flags & 0x2) cmd = 6, value = 60;
  else if (flags & 0x1) cmd = 7, value = 60;
  else if (flags & 0x10) cmd = 6, value = 0;
  else if (flags & 0x8) cmd = 7, value = 0;
  else return HSTRACE(DA_RC_BADARG);
  int32_t local[2] = {value, 0};
  // Command 8 is passed no argument block, so the caller's second word then becomes 0. The
  // caller's first word is never read.
  hs_rc_t rc = u->fd->ops.cntl(u->fd, cmd, cmd == 8 && value == 60 ? nullptr : local);
  if (words != nullptr) words[1] = local[1];
  return rc;
}

// The handle is gone afterwards even when the delete failed; the status returned is the delete's,
// and `u` must not be used again.
hs_rc_t u_del(da_util_t *u) {
  hs_rc_t rc = dafddel(u->fd, -1);
  dafdclo(u->fd);
  u->fd = nullptr;
  delete u;
  return rc;
}

hs_rc_t u_setflags(da_util_t *u, uint32_t flags, void *) {
  int32_t words[2] = {static_cast<int32_t>(flags & 0x33), 0};
  hs_rc_t rc = u->fd->ops.cntl(u->fd, 10, words);
  // Only the bits in 0x33 can change, and only after the control call succeeded. With oflags 0x105
  // and flags 0x12 the result is 0x104 | 0x12 = 0x116.
  if (rc == 0) u->oflags = (u->oflags & ~0x33u) | (flags & 0x33);
  return rc;
}

}  // namespace

hs_rc_t daoptemp(da_lib_t *lib, uint32_t flags, da_fd_t **out) {
  *out = nullptr;
  if (lib == nullptr || lib->work.empty()) return HSTRACE(DA_RC_NOTEMP);
  da_fdparm_t req;
  req.paths = lib->work;
  // Of the caller's flags only DAF_FIRSTPATH gets through.
  req.flags = DAF_CREATE | DAF_COMPONENT | DAF_DELCLOSE | (flags & DAF_FIRSTPATH);
  req.blkoff = -1;
  uint32_t t = static_cast<uint32_t>(time(nullptr));
  uint32_t pid = static_cast<uint32_t>(getpid());
  return open_unique(&req, [&]() {
    char buf[40];
    // Process id and time in seconds, the latter raised by one per try. Two calls within one
    // second start from the same name, and the second moves on through the retry in open_unique.
    // Process id 4660 gives "vorn_00001234." and eight more digits.
    std::snprintf(buf, sizeof buf, "vorn_%8.8X.%8.8X", pid, t++);
    return std::string(buf);
  }, out);
}

// Flags, block offset and paths of `req` are overwritten here; what the caller put in them is
// lost. Directories come from the WORKPATH option, or from hstmppath when that option is missing,
// empty or all blanks.
hs_rc_t hstmpfile(const char *prefix, da_fdparm_t *req, int32_t startpath, da_fd_t **out) {
  *out = nullptr;
  if (prefix == nullptr || req == nullptr) return HSTRACE(DA_RC_BADARG);
  req->flags = DAF_CREATE | DAF_COMPONENT | DAF_DELCLOSE;
  req->blkoff = -1;
  std::string dirs;
  if (const hs_opttab_t *t = hsopttab(); t != nullptr) {
    std::vector<char> buf(32768);  // beyond any option's maximum length
    int32_t n = 0;
    if (hsoptget(t, "WORKPATH", buf.data(), &n) == 0 && n > 0)
      dirs.assign(buf.data(), static_cast<size_t>(std::min<int32_t>(n, 32768)));
    while (!dirs.empty() && dirs.back() == ' ') dirs.pop_back();
  }
  if (dirs.empty()) {
    char buf[1025] = {};
    hstmppath(1024, buf);
    dirs = buf;
  }
  req->paths.clear();
  hs_rc_t rc = daparsepathl(static_cast<int>(dirs.size()), dirs.data(), false, &req->paths);
  if (rc < 0) return rc;
  if (req->paths.empty()) return HSTRACE(DA_RC_NOTEMP);
  if (req->paths.size() == 1) req->flags |= DAF_FIRSTPATH;
  if (startpath != 0) {
    // The remainder wraps the start into the path list: 5 with three paths starts at index 2. A
    // start of 0 leaves DAF_STARTPATH unset.
    req->startpath = startpath % static_cast<int32_t>(req->paths.size());
    req->flags |= DAF_STARTPATH;
  }
  uint32_t pid = static_cast<uint32_t>(getpid());
  return open_unique(req, [&]() {
    char buf[300];
    std::snprintf(buf, sizeof buf, "%s_%8.8X.%8.8X", prefix, pid, daseqno());
    return std::string(buf);
  }, out);
}

// `name` is both input and output: a 2-byte length, then text. With length 0 or a leading blank a
// name is generated and written back, so the buffer then needs room for 10 bytes. `owner` supplies
// the text for a new header and receives the stored text of an existing one.
hs_rc_t daoputil(da_lib_t *lib, void *name, const char *member8, da_owner_t *owner, uint32_t flags, da_util_t **out) {
  *out = nullptr;
  if (lib == nullptr || name == nullptr || member8 == nullptr || owner == nullptr) return HSTRACE(DA_RC_BADARG);
  da_util_t *u = new (std::nothrow) da_util_t;
  if (u == nullptr) return HSTRACE(DA_RC_NOMEM);
  const int mlen = dapadlen(member8);
  if (mlen < 0 || dachkname(member8, mlen) != 0) {
    delete u;
    return HSTRACE(DA_RC_INTERNAL);
  }
  da_fdparm_t req;
  // The primary path goes first, and the loop skips it in the list so that it isn't searched
  // twice.
  req.paths.push_back(lib->primary);
  for (const da_path_t &p : lib->fslist)
    if (p.text != lib->primary.text) req.paths.push_back(p);
  req.flags = flags | DAF_GAPFILL;
  req.blkoff = -1;
  uint16_t ulen;
  std::memcpy(&ulen, name, 2);
  char *utext = static_cast<char *>(name) + 2;
  hs_rc_t rc;
  if (ulen < 1 || utext[0] == ' ') {
    // A new utility file under a name of its own: "$" and seven hexadecimal digits.
    std::string uname;
    rc = open_unique(&req, [&]() {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%8.8x", daseqno());
      // The "$" replaces the highest digit: sequence number 0x1a2b prints as "00001a2b" and
      // becomes "$0001a2b".
      buf[0] = '$';
      uname = buf;
      std::string base;
      dacompnm(4, member8, mlen, buf, 8, &base);
      return base;
    }, &u->fd);
    if (rc >= 0) {
      std::memcpy(utext, uname.data(), 8);
      ulen = 8;
      std::memcpy(name, &ulen, 2);
    }
  } else {
    if (table_component(utext, ulen) || dacompnm(4, member8, mlen, utext, ulen, &req.name) < 0) {
      delete u;
      return HSTRACE(DA_RC_INTERNAL);
    }
    req.flags |= DAF_SHARENODE;
    mdf_encparms enc;
    rc = dafdopn(&req, &enc, &u->fd);
  }
  if (rc < 0) {
    delete u;
    return rc;
  }
  u->name = req.name;
  u->oflags = req.flags;
  u->ops = {u_close, u_truncate, u_rename, u_read, u_write, u_lockctl, u_del, u_setflags};
  da_fd_t *fd = u->fd;
  // Too short to hold a header means the file is new or empty. A handle that may write gives it
  // one now; a read-only open refuses it as a bad format.
  if (logical_size(fd) - fd->datastart < DA_UTIL_HDRLEN) {
    if ((flags & (DAF_RDWR | DAF_CREATE)) == 0) {
      dafdclo(fd);
      delete u;
      return HSTRACE(DA_RC_BADFMT);
    }
    dale_put32(u->header, DA_UTIL_KIND);
    dale_put32(u->header + 4, DA_UTIL_HDRLEN);
    dale_put32(u->header + 8, DA_UTIL_CREATOR);
    dale_put32(u->header + 12, 28);
    std::memcpy(u->header + 16, owner->text, 28);
    hs_rc_t w = write_at(fd, u->header, DA_UTIL_HDRLEN, fd->datastart);
    if (w < 0) {
      dafdclo(fd);
      delete u;
      return w;
    }
  } else {
    int32_t got = 0;
    hs_rc_t r = fd->ops.read(fd, u->header, DA_UTIL_HDRLEN, fd->datastart, &got);
    // An existing header must be read in full, have at most 0x500 in the upper half of its first
    // word and state a length of at least 16.
    if (r < 0 || got != DA_UTIL_HDRLEN || (dale_get32(u->header) >> 16) > 0x500 ||
        dale_get32(u->header + 4) < 16) {
      dafdclo(fd);
      delete u;
      return r < 0 ? r : HSTRACE(DA_RC_BADFMT);
    }
    if (dale_get32(u->header + 12) < 28) assert_fail(__LINE__);
    owner->textlen = 28;
    std::memcpy(owner->text, u->header + 16, 28);
  }
  body_size(u);
  *out = u;
  // This is the open's status, so a positive note from it still reaches the caller.
  return rc;
}
