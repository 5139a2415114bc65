// Grid members: the libref registry (one libref per member path and thread, assigned through the engine on
// first need, marked in use while a member is open through it and reused by the same thread for the same
// path), the open, close, delete and flush of grid members, and the read frames of grid clusters.
#include "dacgrid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "dacdf.h"
#include "dapub.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hslog.h"
#include "hsthread.h"
#include "xhlib.h"
#include "xikobtn.h"
#include "xomem.h"

namespace {

constexpr char kEngine[] = "VORNENG ";
constexpr char kGridOpt[] = "GRIDLIB=YES";

bool same_libref(const da_gridlib_t *e, const char libref[8]) { return std::memcmp(e->libref, libref, 8) == 0; }

}  // namespace

hs_rc_t dacgridlibasgn(const char *path, int32_t length, char libref[8]) {
  if (da_gcb == nullptr) return HSTRACE(DA_RC_INTERNAL);
  // The path must be a text of `length` - 1 bytes with its terminator: an embedded NUL would make the
  // engine's path and the registry's differ.
  if (path == nullptr || length < 2 || path[length - 1] != '\0' ||
      std::memchr(path, '\0', static_cast<size_t>(length - 1)) != nullptr)
    return HSTRACE(DA_RC_CLBADREQ);
  // A path comes from a client: as option text it may only say where the member lies.
  const int kind = xhlgridpath(path, length - 1);
  if (kind == XH_PATH_REFUSED) return HSTRACE(DA_RC_CLBADREQ);
  auto *e = new (std::nothrow) da_gridlib_t;
  if (e == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  try {
    e->path.assign(path, static_cast<size_t>(length - 1));
    e->opttext = e->path + " " + kGridOpt;
  } catch (const std::bad_alloc &) {
    delete e;
    return HSTRACE(DA_RC_CLNOMEM);
  }
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  char text[16];
  std::snprintf(text, sizeof text, "G%.7d", da_gcb->gridword);
  std::memcpy(e->libref, text, 8);
  if (++da_gcb->gridword >= 10000000) da_gcb->gridword = 0;
  hs_rc_t rc = 0;
  if (kind == XH_PATH_LOCATION) {
    // The location options, then the login: a trusted one as the grid user (the server that holds the
    // member admits it only on the kernel's word for this process's account); no password exists to log.
    // Its USER comes last, and the engine keeps the last USER: a location's own user (the member close
    // names 'anonymous') never logs in trusted. Without a grid user the location's user is a login with no
    // password, which the member's server checks.
    std::string options;
    try {
      options = e->opttext;
      if (!da_gcb->griduser.empty()) {
        options += " TRUST=YES USER='";
        for (char ch : da_gcb->griduser) {
          if (ch == '\'') options += '\'';
          options += ch;
        }
        options += "'";
      }
    } catch (const std::bad_alloc &) {
      delete e;
      return HSTRACE(DA_RC_CLNOMEM);
    }
    rc = xhlassign(e->libref, kEngine, nullptr, 0, 0, options.c_str());
  } else {
    // A plain path travels as the assignment's data: no byte of it is read as an option.
    std::string data = e->path;
    rc = xhlassign(e->libref, kEngine, data.data(), length, 0, kGridOpt);
  }
  if (rc != 0) {
    delete e;
    return rc;
  }
  e->owner = hsthrid();
  e->inuse = 1;
  try {
    da_gcb->gridlibs.push_front(e);
  } catch (const std::bad_alloc &) {
    (void)xhldasgn(e->libref);
    delete e;
    return HSTRACE(DA_RC_CLNOMEM);
  }
  std::memcpy(libref, e->libref, 8);
  return 0;
}

void dacgriduser(const char *user) {
  if (da_gcb == nullptr) return;
  size_t n = user != nullptr ? strnlen(user, 8) : 0;
  while (n > 0 && user[n - 1] == ' ') n--;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  da_gcb->griduser.assign(user != nullptr ? user : "", n);
}

hs_rc_t dacgridlibfind(const char *path, int32_t length, char libref[8]) {
  if (da_gcb == nullptr || path == nullptr || length < 1) return HSTRACE(DA_RC_CLNOTFOUND);
  const size_t n = static_cast<size_t>(length - 1);
  void *self = hsthrid();
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) {
    auto *e = static_cast<da_gridlib_t *>(v);
    if (e->inuse != 0 || e->owner != self) continue;
    if (e->path.size() != n || std::memcmp(e->path.data(), path, n) != 0) continue;
    e->inuse = 1;
    std::memcpy(libref, e->libref, 8);
    return 0;
  }
  return DA_RC_CLNOTFOUND;
}

hs_rc_t dacgridfreelib(const char libref[8]) {
  if (da_gcb == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) {
    auto *e = static_cast<da_gridlib_t *>(v);
    if (!same_libref(e, libref)) continue;
    e->inuse = 0;
    return 0;
  }
  return HSTRACE(DA_RC_CLNOTFOUND);
}

hs_rc_t dacgridlibdel(const char libref[8]) {
  if (da_gcb == nullptr) return HSTRACE(DA_RC_CLNOTFOUND);
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  auto &list = da_gcb->gridlibs;
  for (auto it = list.begin(); it != list.end(); ++it) {
    auto *e = static_cast<da_gridlib_t *>(*it);
    if (!same_libref(e, libref)) continue;
    hs_rc_t rc = xhldasgn(e->libref);
    list.erase(it);
    delete e;
    return rc;
  }
  return HSTRACE(DA_RC_CLNOTFOUND);
}

void dacgridlibterm(void) {
  if (da_gcb == nullptr) return;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) {
    auto *e = static_cast<da_gridlib_t *>(v);
    if (e->libref[0] != '\0') (void)xhldasgn(e->libref);
    delete e;
  }
  da_gcb->gridlibs.clear();
}

void dacgridlibdrop(void) {
  if (da_gcb == nullptr) return;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  for (void *v : da_gcb->gridlibs) delete static_cast<da_gridlib_t *>(v);
  da_gcb->gridlibs.clear();
}

int dacgridlibcount(void) {
  if (da_gcb == nullptr) return 0;
  std::lock_guard<std::mutex> guard(da_gcb->grid_lock);
  return static_cast<int>(da_gcb->gridlibs.size());
}

// ---- grid members --------------------------------------------------------------------------------------
// Fields of a CDFGRIDHEAD entry (64 bytes a slot from byte 48 of the record).
namespace {
constexpr int GE_PATHS = DA_GE_PATHS, GE_PATHLEN = DA_GE_PATHLEN, GE_LIBREF = DA_GE_LIBREF, GE_TEXT2 = DA_GE_PHYS,
              GE_NREP = DA_GE_NPATHS, GE_REPIDX = DA_GE_OWN;
constexpr hs_rc_t GRID_EOD = 65537;

hs_rc_t grid_paths(da_strpool_t *pool, const uint8_t *e, std::vector<std::string> *out) {
  return dacgridpaths(pool, e, out);
}
void name_block(xo_nameblk_t *nb, const char libref[8], const da_memname_t &name) { dacgridnameblk(nb, libref, name); }

// Opens one grid member through a libref of its path (or the first replica path that opens).
hs_rc_t open_one(da_cfcb_t *c, int32_t s, uint32_t flags, const char *who) {
  da_cmem_t &m = c->mems[static_cast<size_t>(s)];
  uint8_t *e = dacgrident(c, s);
  if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
  std::vector<std::string> paths;
  hs_rc_t rc = grid_paths(c->strpool, e, &paths);
  if (rc != 0) return rc;
  const bool replicated = static_cast<int32_t>(dale_get32(e + GE_NREP)) > 1;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string &path = paths[i];
    const int32_t plen = static_cast<int32_t>(path.size() + 1);
    char libref[8];
    bool found = dacgridlibfind(path.c_str(), plen, libref) == 0;
    if (!found && (rc = dacgridlibasgn(path.c_str(), plen, libref)) != 0) {
      if (!replicated) {
        hslog("%s: dacgridlibasgn failed dbq = %.*s: rc=%d\n", who, static_cast<int>(path.size()), path.c_str(),
              static_cast<int>(rc));
        return rc;
      }
      continue;
    }
    xo_openreq_t req{};
    name_block(&req.nb, libref, m.name);
    req.flags = flags;
    req.one = 1;
    xo_member_t *xm = nullptr;
    rc = xoopen(&xm, &req);
    if (rc != 0) {
      // A libref that could not open the member is not reused for it: a reused one is dropped, a new one
      // marked free.
      if (replicated && found) dacgridlibdel(libref);
      else dacgridfreelib(libref);
      if (!replicated) {
        hslog("%s: xoopen failed name = %.*s: rc=%d\n", who, static_cast<int>(m.name.len), m.name.name,
              static_cast<int>(rc));
        return rc;
      }
      continue;
    }
    if (replicated) dale_put32(e + GE_REPIDX, static_cast<uint32_t>(i));
    std::memcpy(e + GE_LIBREF, libref, 8);
    m.xmem = xm;
    m.gridnext = 1;
    if (c->firstmem == nullptr || c->firstmem->xmem == nullptr) c->firstmem = &m;
    ++c->nopen;
    return 0;
  }
  hslog("%s: xoopen failed replicated name = %.*s: rc=%d\n", who, static_cast<int>(m.name.len), m.name.name,
        static_cast<int>(rc));
  return rc != 0 ? rc : HSTRACE(DA_RC_INTERNAL);
}

int64_t info64(xo_member_t *xm, int32_t code) {
  int64_t v = 0;
  if (xoinfo(xm, code, &v) != 0) return 0;
  return v;
}
}  // namespace

bool dacgridsplit(const char *list, uint32_t len, int32_t n, std::vector<std::string> *out) {
  out->clear();
  if (list == nullptr || n < 1 || len < 2) return false;
  uint32_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (at >= len) return false;
    const void *nul = std::memchr(list + at, '\0', len - at);
    if (nul == nullptr) return false;
    const uint32_t k = static_cast<uint32_t>(static_cast<const char *>(nul) - (list + at));
    if (k == 0) return false;
    out->emplace_back(list + at, k);
    at += k + 1;
  }
  return at == len;
}

// The member's paths: one, or for a replicated member the path count of NUL-terminated paths packed one
// after the other, the entry's length counting every byte of them. The handle comes from disk: it is
// resolved through the pool's checked lookup for the whole length, which must end inside the pool page.
hs_rc_t dacgridpaths(da_strpool_t *pool, const uint8_t *e, std::vector<std::string> *out) {
  out->clear();
  if (pool == nullptr) return HSTRACE(DA_RC_INTERNAL);
  const int32_t h = static_cast<int32_t>(dale_get32(e + GE_PATHS));
  const int32_t len = static_cast<int32_t>(dale_get32(e + GE_PATHLEN));
  const int32_t nrep = std::max<int32_t>(1, static_cast<int32_t>(dale_get32(e + GE_NREP)));
  const int32_t room = pool->pagesize() - static_cast<int32_t>(static_cast<uint32_t>(h) & 0xfff);
  if (len < 2 || len > room) return HSTRACE(DA_RC_INTERNAL);
  uint8_t *p = nullptr;
  hs_rc_t rc = dastrpaddr(pool, h, len, &p);
  if (rc != 0) return rc;
  if (!dacgridsplit(reinterpret_cast<const char *>(p), static_cast<uint32_t>(len), nrep, out))
    return HSTRACE(DA_RC_INTERNAL);
  // The physical path list is kept with the path list; it must resolve too.
  const int32_t h2 = static_cast<int32_t>(dale_get32(e + GE_TEXT2));
  if (h2 != 0 && h2 != -1) {
    uint8_t *q = nullptr;
    if ((rc = dastrpaddr(pool, h2, 1, &q)) != 0) return rc;
  }
  return 0;
}

void dacgridnameblk(xo_nameblk_t *nb, const char libref[8], const da_memname_t &name) {
  std::memset(nb, 0, sizeof *nb);
  std::memcpy(nb->libref, libref, 8);
  nb->namelen = static_cast<int16_t>(name.len);
  std::memset(nb->name, ' ', 32);
  std::memcpy(nb->name, name.name, std::min<size_t>(name.len, 32));
  std::memset(nb->type, ' ', 8);
}

uint8_t *dacgrident(da_cfcb_t *c, int32_t s) {
  const size_t at = DA_CDF_GRID_FIX + static_cast<size_t>(s) * DA_CDF_SLOT_LEN;
  if (s < 0 || at + DA_CDF_SLOT_LEN > c->grid.size()) return nullptr;
  return c->grid.data() + at;
}

hs_rc_t OpenGridMembers(da_cfcb_t *c, const da_openreq_t *req, int32_t first, int32_t last) {
  c->nopen = 0;
  c->firstmem = nullptr;
  const int32_t n = c->nslots();
  if (c->mems.size() != static_cast<size_t>(n)) c->mems.assign(static_cast<size_t>(n), da_cmem_t{});
  const bool one = (req->options & DA_COPT_DYNAMIC) != 0;
  const uint32_t flags = one ? 0x401 : 0xc408;
  for (int32_t s = 0; s < n; ++s) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    m = da_cmem_t{};
    m.slot = s;
    m.pos = s + 1;
    if (c->slotpos(s) == -1 || s < first || s > last) continue;
    hs_rc_t rc = dacslotname(c, s, &m.name);
    if (rc != 0) return rc;
    uint8_t *e = dacgrident(c, s);
    std::vector<std::string> paths;
    if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
    if ((rc = grid_paths(c->strpool, e, &paths)) != 0) return rc;
    if (req->mode == 4 && (!one || s == 0)) {
      if ((rc = open_one(c, s, flags, "OpenGridMembers")) != 0) return rc;
    }
  }
  return 0;
}

hs_rc_t dacgridxmem(da_fid_t *fid, int32_t i, xo_member_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_CLBADREQ);
  *out = nullptr;
  if (fid == nullptr || fid->cfcb == nullptr || !(fid->cfcb->hflags() & DA_CF_GRID)) return HSTRACE(DA_RC_CLBADREQ);
  da_cfcb_t *c = fid->cfcb;
  if (i < 0 || static_cast<size_t>(i) >= c->mems.size()) return HSTRACE(DA_RC_CLBADREQ);
  *out = c->mems[static_cast<size_t>(i)].xmem;
  return 0;
}

hs_rc_t dacopengridmembers(da_fid_t *fid, int32_t count) {
  if (fid == nullptr || fid->cfcb == nullptr) return HSTRACE(DA_RC_BADARG);
  da_cfcb_t *c = fid->cfcb;
  if (!(c->hflags() & DA_CF_GRID)) return HSTRACE(DA_RC_UNSUPP);
  if (c->nopen > 0) return 0;
  da_lib_t *lib = fid->lib;
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);  // taken once more by a thread holding it
  lib->state |= DA_LS_GRID;
  const uint32_t flags = c->mode == 4 ? 0xc408 : 0x401;
  count = std::min<int32_t>(count, static_cast<int32_t>(c->mems.size()));
  int64_t rows = 0, deleted = 0;
  hs_rc_t result = 0;
  for (int32_t s = 0; s < count; ++s) {
    da_cmem_t &m = c->mems[static_cast<size_t>(s)];
    if (c->slotpos(s) == -1 || m.name.len == 0) continue;
    uint8_t *e = dacgrident(c, s);
    if (e == nullptr) return HSTRACE(DA_RC_INTERNAL);
    dale_put32(e + GE_REPIDX, 0);
    if ((result = open_one(c, s, flags, "dacopengridmembers")) != 0) break;
    const int64_t n = info64(m.xmem, 78);
    m.first = rows + 1;
    m.last = rows + n;
    rows += n;
    deleted += info64(m.xmem, 79);
  }
  // The cluster's rows are those of its open members, numbered in slot order.
  c->hdr.rows = rows;
  c->hdr.deleted = deleted;
  return result;
}

hs_rc_t CloseGridMembers(da_cfcb_t *c) {
  if (c->high() == -1 && c->mode != 0) return DA_RC_GRIDEMPTY;
  if (c->nopen == 0) return 0;
  hs_rc_t result = 0;
  for (size_t s = 0; s < c->mems.size() && c->nopen > 0; ++s) {
    da_cmem_t &m = c->mems[s];
    if (m.xmem == nullptr) continue;
    hs_rc_t rc = xoclose(m.xmem, 0);
    if (rc != 0) {
      hslog("CloseGridMembers: xoclose failed member = %.*s, rc=%d\n", static_cast<int>(m.name.len), m.name.name,
            static_cast<int>(rc));
      result = rc;
    }
    m.xmem = nullptr;
    if (uint8_t *e = dacgrident(c, static_cast<int32_t>(s)); e != nullptr && e[GE_LIBREF] != 0) {
      char libref[8];
      std::memcpy(libref, e + GE_LIBREF, 8);
      if ((rc = dacgridfreelib(libref)) != 0) {
        hslog("CloseGridMembers: dacgridfreelib failed libref=%.8s\n", libref);
        result = rc;
      }
      std::memset(e + GE_LIBREF, 0, 8);
    }
    --c->nopen;
  }
  c->firstmem = nullptr;
  return result;
}

hs_rc_t DeleteGridMember(const uint8_t *entry, int32_t entrylen, da_strpool_t *pool, const da_memname_t &name) {
  if (entry == nullptr || entrylen < DA_CDF_SLOT_LEN) return HSTRACE(DA_RC_INTERNAL);
  std::vector<std::string> paths;
  hs_rc_t rc = grid_paths(pool, entry, &paths);
  if (rc != 0) return rc;
  hs_rc_t result = 0;
  for (const std::string &path : paths) {
    const int32_t plen = static_cast<int32_t>(path.size() + 1);
    char libref[8];
    if (dacgridlibfind(path.c_str(), plen, libref) != 0 && (rc = dacgridlibasgn(path.c_str(), plen, libref)) != 0) {
      hslog("DeleteGridMember: dacgridlibasgn failed trying to delete %.*s\n", static_cast<int>(name.len), name.name);
      result = rc;
      continue;
    }
    xo_nameblk_t nb;
    name_block(&nb, libref, name);
    std::memcpy(nb.type, "DATA    ", 8);
    result = xddel(&nb, 0);
    if (result != 0)
      hslog("DeleteGridMember: xddel failed trying to delete %.*s: rc=%d\n", static_cast<int>(name.len), name.name,
            static_cast<int>(result));
    dacgridfreelib(libref);
  }
  return result;
}

hs_rc_t dacgridflushmem(da_cmem_t *m) {
  if (m == nullptr || m->xmem == nullptr) return 0;
  return xoforce(m->xmem, 0);
}

// ---- grid read frames ----------------------------------------------------------------------------------
namespace {

bool grid_holds(const da_cmem_t &m, int64_t g) { return m.xmem != nullptr && m.first <= g && g <= m.last; }

// The member of cluster row g, searched as the local cursor does: the current one, upward from the next slot,
// or for a row below the current member from slot 0 (random) or downward (sequential).
int32_t grid_locate(dac_iocb_t *x, int64_t g) {
  da_cfcb_t *c = x->c;
  const int32_t n = static_cast<int32_t>(c->mems.size());
  if (x->cur != nullptr && grid_holds(*x->cur, g)) return x->curslot;
  int32_t from = 0, step = 1;
  if (x->cur != nullptr) {
    if (g > x->cur->last) from = x->curslot + 1;
    else if (!(x->flags & DA_IOF_RANDOM)) from = x->curslot - 1, step = -1;
  }
  for (int32_t s = from; s >= 0 && s < n; s += step)
    if (grid_holds(c->mems[static_cast<size_t>(s)], g)) return s;
  return -1;
}

// Reads rows of the current member from cluster row x->currow into the element, at most `wanted`. Sets *end
// when the member reported its end of data.
hs_rc_t grid_read_member(dac_iocb_t *x, da_iovec_t *el, int32_t wanted, int32_t *got, bool *end) {
  da_cmem_t *m = x->cur;
  const int32_t L = static_cast<int32_t>(x->c->hdr.rowlen);
  int64_t &next = m->gridnext;
  uint8_t *dst = static_cast<uint8_t *>(el->buf) + static_cast<size_t>(el->count) * static_cast<size_t>(L);
  *got = 0;
  *end = false;
  while (*got < wanted) {
    const int64_t memrow = x->currow - m->first + 1;
    void *row = nullptr;
    hs_rc_t rc;
    if (next != memrow && (m->xmem->status & (XO_DIRECT | XO_POINTOK))) {
      hpde_req_t req{};
      req.letter = '#';
      req.value = memrow;
      rc = xopoint(m->xmem, &req, &row);
    } else {
      // A member opened for reading in sequence only: rewind when the row lies behind, then read forward.
      if (next > memrow || next < 1) {
        if ((rc = xcrewind(m->xmem)) != 0) return rc;
        next = 1;
      }
      while ((rc = xoread(m->xmem, &row)) == 0 && next < memrow) ++next;
    }
    if (rc == GRID_EOD || rc == DA_RC_ENDTAB) {
      *end = true;
      next = 0;
      return 0;
    }
    if (rc != 0) return rc;
    if (row == nullptr) return HSTRACE(DA_RC_INTERNAL);
    next = memrow + 1;
    std::memcpy(dst, row, static_cast<size_t>(L));
    dst += L;
    if (el->rownums != nullptr) el->rownums[el->count + *got] = x->currow;
    ++*got;
    ++x->currow;
    if (x->currow > m->last) {
      *end = true;
      return 0;
    }
  }
  return 0;
}

void grid_finish(dac_iocb_t *x, int32_t started, int32_t n, hs_rc_t status) {
  for (int32_t k = started + 1; k < n; ++k) x->vec[k].count = -1;
  x->curblk = (x->currow - 1) / std::max(1, x->rowsperbuf);
  x->laststat = status;
}

}  // namespace

hs_rc_t dacgridreadv(da_iocb_t *cb, int32_t n) {
  auto *x = static_cast<dac_iocb_t *>(cb);
  da_cfcb_t *c = x->c;
  x->lastdone = -1;
  if (c->failed()) return DA_RC_CLFAILED;
  x->nvec = n;
  if (n > 0 && x->vec == nullptr) return x->laststat = HSTRACE(DA_RC_CLBADREQ);  // no DASETBUF took
  hs_rc_t status = 0;
  int32_t started = -1;
  const int64_t total = c->hdr.rows;
  for (int32_t e = 0; e < n && status == 0; ++e) {
    da_iovec_t *el = &x->vec[e];
    started = e;
    el->count = 0;
    if (el->pos >= 0) {
      const int64_t row = (x->flags & DA_IOF_BLKPOS) ? el->pos * std::max(1, x->rowsperbuf) + 1 : el->pos;
      if (row < 1 || row > total + 1) {
        status = DA_RC_CLROW;
        break;
      }
      x->currow = row;
    }
    int32_t wanted = x->rowsperbuf;
    while (wanted > 0) {
      if (x->currow > total) {
        if (el->count == 0) status = DA_RC_ENDTAB;
        break;
      }
      const int32_t s = grid_locate(x, x->currow);
      if (s < 0) {
        status = DA_RC_CLROW;
        break;
      }
      x->curslot = s;
      x->cur = &c->mems[static_cast<size_t>(s)];
      da_cmem_t *m = x->cur;
      if (c->hdr.deleted > 0 && info64(m->xmem, 78) == info64(m->xmem, 79)) {
        x->currow = m->last + 1;
        continue;
      }
      int32_t got = 0;
      bool end = false;
      if ((status = grid_read_member(x, el, wanted, &got, &end)) != 0) break;
      el->count += got;
      wanted -= got;
      if (end) {
        if (got == 0 && x->currow <= m->last) {
          // The member ended before the rows it was counted with.
          if (el->count == 0) status = DA_RC_ENDTAB;
          x->currow = m->last + 1;
          break;
        }
        x->currow = m->last + 1;
      }
    }
    if (status == 0) x->lastdone = e;
  }
  grid_finish(x, started, n, status);
  return x->lastdone >= 0 ? 0 : status;
}

hs_rc_t dacgridreadmem(da_iocb_t *cb, int32_t n) {
  auto *x = static_cast<dac_iocb_t *>(cb);
  da_cfcb_t *c = x->c;
  const int32_t s = x->lastdone;  // the caller's choice of member
  x->lastdone = -1;
  if (c->failed()) return DA_RC_CLFAILED;
  x->nvec = n;
  if (n > 0 && x->vec == nullptr) return x->laststat = HSTRACE(DA_RC_CLBADREQ);  // no DASETBUF took
  if (s < 0 || static_cast<size_t>(s) >= c->mems.size() || c->mems[static_cast<size_t>(s)].xmem == nullptr)
    return HSTRACE(DA_RC_CLROW);
  da_cmem_t *m = &c->mems[static_cast<size_t>(s)];
  if (x->cur != m) {
    x->cur = m;
    x->curslot = s;
    x->currow = m->first;
  }
  hs_rc_t status = 0;
  int32_t started = -1;
  for (int32_t e = 0; e < n; ++e) {
    da_iovec_t *el = &x->vec[e];
    started = e;
    el->count = 0;
    status = 0;
    if (el->pos >= 0) x->currow = m->first;
    if (x->currow > m->last) {
      status = DA_RC_ENDTAB;
      break;
    }
    int32_t got = 0;
    bool end = false;
    if ((status = grid_read_member(x, el, x->rowsperbuf, &got, &end)) != 0) break;
    el->count = got;
    if (end) x->currow = m->last + 1;
    if (got == 0) {
      status = DA_RC_ENDTAB;
      break;
    }
    x->lastdone = e;
  }
  grid_finish(x, started, n, status);
  return status;
}

// ---- index statistics ----------------------------------------------------------------------------------
namespace {
void clear_stats(da_gridstatreq_t *r) {
  r->statA = r->statB = r->statC = 0;
  r->statD = r->statE = 0;
  if (r->keylen > 0) {
    if (r->low != nullptr) std::memset(r->low, 0, static_cast<size_t>(r->keylen));
    if (r->high != nullptr) std::memset(r->high, 0, static_cast<size_t>(r->keylen));
  }
}

// The member's index of the request's name: same length, same bytes.
const xik_key_t *find_key(const xik_key_t *list, const da_gridstatreq_t *r) {
  for (int guard = 0; list != nullptr && guard < 100000; list = list->next, ++guard)
    if (list->namelen == r->namelen && r->namelen <= 32 &&
        std::memcmp(list->name, r->name, static_cast<size_t>(r->namelen)) == 0)
      return list;
  return nullptr;
}
}  // namespace

hs_rc_t dacgridstats(da_cfcb_t *c, da_gridstatreq_t *r) {
  if (c == nullptr || r == nullptr || r->keylen < 0 || (r->keylen > 0 && (r->low == nullptr || r->high == nullptr)))
    return HSTRACE(DA_RC_BADARG);
  r->nostats = false;
  const size_t kl = static_cast<size_t>(r->keylen);
  if (c->nopen > c->high()) {
    clear_stats(r);
    std::vector<uint8_t> lo(kl), hi(kl);
    bool first = true;
    for (da_cmem_t &m : c->mems) {
      if (m.xmem == nullptr) continue;
      xik_key_t *list = nullptr;
      hs_rc_t rc = xikobtn(m.xmem, &list);
      if (rc != 0) {
        hslog("dacgridstats: xikobtn failed on %.*s\n", static_cast<int>(m.name.len), m.name.name);
        clear_stats(r);
        return rc;
      }
      const xik_key_t *k = find_key(list, r);
      if (k == nullptr || k->keylen != r->keylen) {
        // A member without the index: statistics of the other members alone would describe rows that are not
        // all the cluster's, and pruning trusts them; the index is left without statistics.
        hslog("dacgridstats: no keystr name match on %.*s, key=%.*s\n", static_cast<int>(m.name.len), m.name.name,
              static_cast<int>(r->namelen), r->name);
        clear_stats(r);
        r->nostats = true;
        return 0;
      }
      xik_stat_t st{lo.data(), hi.data(), 0, {}, 0};
      if ((rc = xikstat(m.xmem, k, &st)) != 0) {
        std::string keyname(k->name, static_cast<size_t>(k->namelen));
        hslog("dacgridstats: xikstat failed on %.*s, keyname=%s\n", static_cast<int>(m.name.len), m.name.name,
              keyname.c_str());
        clear_stats(r);
        return rc;
      }
      // The keys are read through the pointers: an engine may point them at its own copies. One without
      // them leaves the index without statistics, as a member without the index does.
      if (kl > 0 && (st.low == nullptr || st.high == nullptr)) {
        clear_stats(r);
        r->nostats = true;
        return 0;
      }
      if (kl > 0 && st.low != lo.data()) std::memcpy(lo.data(), st.low, kl);
      if (kl > 0 && st.high != hi.data()) std::memcpy(hi.data(), st.high, kl);
      if (first) {
        std::memcpy(r->low, lo.data(), kl);
        std::memcpy(r->high, hi.data(), kl);
        r->statB = st.distinct;
      } else {
        if (std::memcmp(lo.data(), r->low, kl) < 0) std::memcpy(r->low, lo.data(), kl);
        if (std::memcmp(hi.data(), r->high, kl) > 0) std::memcpy(r->high, hi.data(), kl);
        r->statB = (r->flags & 0x1) ? r->statB + st.distinct : std::max(r->statB, st.distinct);
      }
      first = false;
    }
    return 0;
  }
  // Not every member is open: the statistics stored with the index.
  r->statA = r->storedA;
  r->statB = r->storedB;
  r->statC = r->storedC;
  r->statD = r->storedD;
  r->statE = r->storedE;
  if (kl == 0) return 0;
  if (r->storedkeys == 0) {
    std::memset(r->low, 0, kl);
    std::memset(r->high, 0, kl);
    return 0;
  }
  // The handle comes from disk: the checked lookup makes sure both keys lie inside the pool.
  uint8_t *p = nullptr;
  hs_rc_t rc = c->strpool != nullptr ? dastrpaddr(c->strpool, r->storedkeys, 2 * r->keylen, &p)
                                     : HSTRACE(DA_RC_INTERNAL);
  if (rc != 0) {
    clear_stats(r);
    return rc;
  }
  std::memcpy(r->low, p, kl);
  std::memcpy(r->high, p + kl, kl);
  return 0;
}
