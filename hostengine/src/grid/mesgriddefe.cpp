// The column definitions of a distributed member on its grid (the module's copies of the host's column
// descriptors) and the grid table's set-up: the set-up command, the distribution variables, the transfer
// buffers, the column records in UTF-16, the host's row binding and the start of the work stream.
#include "mesgriddefe.h"

#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "hpxdist.h"
#include "hpxmember.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgridload.h"

namespace {

using hostsync_fn = void (*)(void);
using hostlog_fn = int32_t (*)(const char *format, va_list ap);

// The host's row-binding service (host vector 203, slot 33): binds the rows of the host member record to
// `row` in `mode` (1 at the set-up, 3 at its end). At the set-up the host answers its mode; with mode 2 its
// layout record: the grid's and the client's row lengths and a zero-terminated list of 32-bit numbers.
struct rowlayout_t {
  int32_t gridlen, clientlen;
  const int32_t *numbers;
};
using rowbind_fn = int32_t (*)(void *rec, int32_t mode, void *row, int32_t *answer, const rowlayout_t **layout);
constexpr int32_t kMaxBindNumbers = 32768;

int32_t hostlog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int32_t r = hstcall<hostlog_fn>(30, 92)(format, ap);
  va_end(ap);
  return r;
}

constexpr hs_rc_t MG_RC_FAILED = hs_rc(0x80000000), MG_RC_NOMEM = hs_rc(0x80000803);
// The host member record: the row length, the column descriptor pointers, the flags, the column count.
constexpr size_t kRowLenAt = 64, kColPtrsAt = 112, kFlagsAt = 232, kNColsAt = 392;
constexpr hs_rc_t MG_RC_ROWLEN = hs_rc(0x803fc009);
constexpr size_t kColRec = 768;

template <typename T>
T rget(const void *rec, size_t at) {
  T v;
  std::memcpy(&v, static_cast<const char *>(rec) + at, sizeof v);
  return v;
}
template <typename T>
void put(unsigned char *at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// A session text into a blank-filled UTF-16 field of `units` code units: the units written, or -1.
int64_t field16(mesgridecb_t *ecb, const char *s, int64_t n, unsigned char *to, int64_t units) {
  for (int64_t i = 0; i < units; ++i) put<char16_t>(to + 2 * i, u' ');
  if (s == nullptr || n <= 0) return 0;
  const int64_t w = mesgridconvert(ecb, ecb->encoding, MG_ENC_KERNEL, s, n, to, units * 2);
  return w < 0 ? -1 : w / 2;
}

// The host member record's column layout array: 12-byte entries of offset, length, 16 bits, type, 8 bits.
constexpr size_t kLayoutAt = 104, kLayoutEntry = 12;
// The host member record's three-word area.
constexpr size_t kEnvAt = 244;
constexpr hs_rc_t MG_RC_NOMEMJ = hs_rc(0x803fc002);

// A text of a column descriptor into a new block of the grid pool of the host's field size, blank-filled
// behind its length. Null stays null. False when the block cannot be had.
bool copytext(mesgridecb_t *ecb, char **field, int32_t len, size_t size) {
  if (*field == nullptr) return true;
  auto *b = static_cast<char *>(ecb->pool->ops->alloc(ecb->pool, size, 0));
  if (b == nullptr) {
    *field = nullptr;
    return false;
  }
  const size_t n = len < 0 ? 0 : static_cast<size_t>(len) < size ? static_cast<size_t>(len) : size;
  std::memcpy(b, *field, n);
  std::memset(b + n, ' ', size - n);
  *field = b;
  return true;
}

void freetexts(mesgridecb_t *ecb, hpxcol_t *c) {
  for (char *p : {c->name, c->label, c->fmtname, c->infname})
    if (p != nullptr) ecb->pool->ops->free(ecb->pool, p);
  c->name = c->label = c->fmtname = c->infname = nullptr;
}

hs_rc_t linkwait(mesgridlib_t *lib) { return lib->link->ops->wait(lib->link) != 0 ? MG_RC_FAILED : 0; }

// 2. The distribution variables among the columns: their column numbers, and the route's key columns.
hs_rc_t findvars(mesgridtab_t *tab) {
  mesgridecb_t *ecb = tab->lib->ecb;
  mesgridopts_t *o = tab->opts;
  const auto *cols = static_cast<const hpxcol_t *>(tab->cols);
  bool bad = false;
  auto find = [&](mesgridname_t &v) {
    for (int32_t c = 0; c < tab->ncols; ++c)
      if (cols[c].namelen == v.len && cols[c].name != nullptr &&
          std::memcmp(cols[c].name, v.name, static_cast<size_t>(v.len)) == 0) {
        v.col = c + 1;
        return true;
      }
    return false;
  };
  for (int32_t i = 0; i < o->nvars; ++i)
    if (!find(o->vars[i])) {
      hstmsg(611, 508, static_cast<int32_t>(o->vars[i].len), o->vars[i].name);
      bad = true;
    }
  if (o->affvar != nullptr && o->affmaplen > 0 && !find(*o->affvar)) {
    hstmsg(611, 569, static_cast<int32_t>(o->affvar->len), o->affvar->name);
    bad = true;
  }
  if (bad) {
    hstmsg(611, 525);
    return HPX_RC_DISTINVALID;
  }
  if ((o->disttype & MG_BYGROUP) != 0 && o->nvars > 0) {
    auto *keys = static_cast<mgwskey_t *>(
        ecb->pool->ops->alloc(ecb->pool, sizeof(mgwskey_t) * static_cast<size_t>(o->nvars), MG_POOL_ZERO));
    if (keys == nullptr) return MG_RC_NOMEM;
    for (int32_t i = 0; i < o->nvars; ++i) {
      const hpxcol_t &c = cols[o->vars[i].col - 1];
      keys[i] = mgwskey_t{c.offset, c.length};
    }
    tab->keyblock = keys;
    tab->ws.route.keys = keys;
    tab->ws.route.nkeys = o->nvars;
  }
  return 0;
}

// 3. The set-up command and the variables' column numbers.
hs_rc_t setupcmd(mesgridtab_t *tab) {
  mesgridlib_t *lib = tab->lib;
  mesgridopts_t *o = tab->opts;
  unsigned char p[MG_OPENSIZE] = {};
  put<int32_t>(p, tab->tableid);
  put<uint64_t>(p + 8, o->append);
  put<uint64_t>(p + 16, o->disttype);
  put<uint64_t>(p + 24, o->obscount);
  put<int32_t>(p + 32, o->nvars);
  if (o->seedunit == 2) {
    int32_t cpus = 0;
    std::memcpy(&cpus, lib->hostinfo + MG_HI_CPUS, 4);
    o->seed *= cpus != 0 ? cpus : 8;
  }
  put<int32_t>(p + 36, o->seed);
  put<uint64_t>(p + 40, o->nodeblocksize);
  put<uint64_t>(p + 48, o->blocksize);
  const int32_t ml = o->mapnamelen < 0 ? 0 : o->mapnamelen > 32 ? 32 : o->mapnamelen;
  put<int32_t>(p + 56, ml);
  std::memcpy(p + 60, o->mapname, static_cast<size_t>(ml));
  put<int32_t>(p + 92, o->repfactor);
  put<int32_t>(p + 96, o->partfactor);
  if (o->affvar != nullptr && o->affmaplen > 0) {
    const int32_t al = o->affmaplen > 32 ? 32 : o->affmaplen;
    put<int32_t>(p + 100, o->affvar->col);
    std::memcpy(p + 104, o->affmap, static_cast<size_t>(al));
    put<int32_t>(p + 136, al);
  }
  mggrid_t *g = lib->grid;
  if (mesgridSendCmd(g, MESGRID_CMD_SETUP, p, MG_OPENSIZE) != 0 || linkwait(lib) != 0) return MG_RC_FAILED;
  for (int32_t i = 0; i < o->nvars; ++i)
    if (g->ops->write(g, &o->vars[i].col, 4) != 0) return MG_RC_FAILED;
  if (g->ops->push(g) != 0 || linkwait(lib) != 0) return MG_RC_FAILED;
  return 0;
}

// 7. The column count and one 768-byte record per column.
hs_rc_t colscmd(mesgridtab_t *tab) {
  mesgridlib_t *lib = tab->lib;
  mesgridecb_t *ecb = lib->ecb;
  mggrid_t *g = lib->grid;
  unsigned char p[16] = {};
  put<int32_t>(p, tab->tableid);
  put<int32_t>(p + 4, tab->ncols);
  put<int64_t>(p + 8, tab->rowlen);
  if (mesgridSendCmd(g, MESGRID_CMD_COLS, p, 16) != 0) return MG_RC_FAILED;
  const auto *cols = static_cast<const hpxcol_t *>(tab->cols);
  unsigned char r[kColRec];
  for (int32_t i = 0; i < tab->ncols; ++i) {
    const hpxcol_t &c = cols[i];
    std::memset(r, 0, sizeof r);
    put<int32_t>(r, c.type);
    put<int32_t>(r + 8, c.length);
    put<int64_t>(r + 24, c.offset);
    int64_t u = field16(ecb, c.name, c.namelen > 32 ? 32 : c.namelen, r + 32, 32);
    if (u < 0) return hstmsg(611, 536), MG_RC_FAILED;
    put<int32_t>(r + 96, static_cast<int32_t>(u));
    if ((u = field16(ecb, c.fmtname, c.fmtlen > 32 ? 32 : c.fmtlen, r + 100, 32)) < 0)
      return hstmsg(611, 537), MG_RC_FAILED;
    put<int32_t>(r + 164, static_cast<int32_t>(u));
    put<int32_t>(r + 168, c.fmtw);
    put<int32_t>(r + 172, c.fmtd);
    if ((u = field16(ecb, c.infname, c.inflen > 32 ? 32 : c.inflen, r + 176, 32)) < 0)
      return hstmsg(611, 538), MG_RC_FAILED;
    put<int32_t>(r + 240, static_cast<int32_t>(u));
    if ((u = field16(ecb, c.label, c.labellen > 256 ? 256 : c.labellen, r + 252, 256)) < 0)
      return hstmsg(611, 539), MG_RC_FAILED;
    put<int32_t>(r + 764, static_cast<int32_t>(u));
    if (g->ops->write(g, r, sizeof r) != 0) return MG_RC_FAILED;
  }
  if (g->ops->push(g) != 0 || linkwait(lib) != 0) return MG_RC_FAILED;
  return 0;
}

}  // namespace

void mesgridcolsfree(mesgridecb_t *ecb, hpxcol_t *cols, int32_t n) {
  if (cols == nullptr) return;
  for (int32_t i = 0; i < n; ++i) freetexts(ecb, &cols[i]);
  ecb->pool->ops->free(ecb->pool, cols);
}

hs_rc_t mesgridDefe(mesgridtab_t *tab, hpxmrec_t *rec, mesgridtab_t *) {
  mesgridecb_t *ecb = tab->lib->ecb;
  MESGRID_TRACE(ecb, "TRACE: mesgridDefe called.");
  // The source descriptors: those the caller handed in (the member's own, on a reopen), else the host's by
  // column number.
  const auto *given = static_cast<const hpxcol_t *>(tab->srccols);
  const auto n = given != nullptr ? tab->nsrccols : rget<int32_t>(rec, kNColsAt);
  auto **src = rget<hpxcol_t **>(rec, kColPtrsAt);
  auto *layout = rget<unsigned char *>(rec, kLayoutAt);
  hs_rc_t rc = 0;
  if (n < 0 || (n > 0 && given == nullptr && src == nullptr)) rc = MG_RC_FAILED;
  hpxcol_t *cols = nullptr;
  if (rc == 0) {
    cols = static_cast<hpxcol_t *>(ecb->pool->ops->alloc(ecb->pool, sizeof(hpxcol_t) * static_cast<size_t>(n > 0 ? n : 1), MG_POOL_ZERO));
    if (cols == nullptr) rc = MG_RC_NOMEM;
  }
  for (int32_t i = 0; rc == 0 && i < n; ++i) {
    const hpxcol_t *c = given != nullptr ? &given[i] : src[i];
    if (c == nullptr) continue;
    MESGRID_TRACE(ecb, "TRACE: mesgridDefd called for column %.*s", static_cast<int>(c->namelen), c->name);
    const int32_t at = c->number >= 1 && c->number <= n ? c->number - 1 : i;
    if (cols[at].name != nullptr || cols[at].label != nullptr || cols[at].fmtname != nullptr || cols[at].infname != nullptr)
      freetexts(ecb, &cols[at]);  // two descriptors of one column number: the later one holds
    hpxcol_t &d = cols[at];
    d = *c;
    // The module's own copies of the column's texts, so the descriptors outlive the host's.
    bool ok = copytext(ecb, &d.name, d.namelen, 32);
    ok = copytext(ecb, &d.label, d.labellen, 256) && ok;
    ok = copytext(ecb, &d.fmtname, d.fmtlen, 32) && ok;
    ok = copytext(ecb, &d.infname, d.inflen, 32) && ok;
    if (!ok) {
      freetexts(ecb, &d);
      std::memset(&d, 0, sizeof d);
      mesgridjline(ecb, 4, "ERROR: 0x%x", static_cast<unsigned>(MG_RC_NOMEMJ));
      mesgridjline(ecb, 4, "Failed to make a copy of a NAMESTR");
      rc = MG_RC_NOMEMJ;
    } else {
      // The host reads the column through the copy from now on: its descriptor pointer and layout entry.
      if (src != nullptr) src[at] = &d;
      if (layout != nullptr) {
        unsigned char *e = layout + kLayoutEntry * static_cast<size_t>(at);
        std::memcpy(e, &d.offset, 4);
        std::memcpy(e + 4, &d.length, 4);
        e[10] = d.type;
      }
    }
    MESGRID_TRACE(ecb, "TRACE: mesgridDefd returning rc=0x%x", static_cast<unsigned>(rc));
    hstcall<hostsync_fn>(30, 352)();
  }
  if (rc == 0) {
    mesgridcolsfree(ecb, static_cast<hpxcol_t *>(tab->cols), tab->ncols);
    tab->cols = cols;
    tab->ncols = n;
  } else if (cols != nullptr) {
    mesgridcolsfree(ecb, cols, n);
  }
  MESGRID_TRACE(ecb, "TRACE: mesgridDefe returning rc=0x%x", static_cast<unsigned>(rc));
  hstcall<hostsync_fn>(30, 352)();
  return rc;
}

hs_rc_t mesgridSetup(mesgridtab_t *tab, hpxmrec_t *rec) {
  mesgridlib_t *lib = tab->lib;
  mesgridecb_t *ecb = lib->ecb;
  MESGRID_TRACE(ecb, "TRACE: mesgridSetup called.");
  hs_rc_t rc = tab->opts != nullptr && lib->grid != nullptr && lib->link != nullptr ? 0 : MG_RC_FAILED;
  // 1. The grid's environment record: its three words stand in the host record's three-word area while
  // the host binds its rows (step 8).
  int32_t envnodes = 0;
  uint32_t envwords[3] = {};
  if (rc == 0 && lib->grid->ops->env(lib->grid, &envnodes, envwords) != 0) rc = MG_RC_FAILED;
  if (rc == 0) rc = findvars(tab);
  if (rc == 0) rc = setupcmd(tab);
  if (rc == 0) {
    MESGRID_TRACE(ecb, "TRACE: Distribution block size is %llu", static_cast<unsigned long long>(tab->opts->blocksize));
    rc = mesgridbufs(tab, rget<int32_t>(rec, kRowLenAt));
  }
  if (rc == 0) {
    auto *cur = static_cast<char *>(tab->ws.bufs[0]);
    std::memcpy(reinterpret_cast<char *>(rec) + 32, &cur, sizeof cur);
    rc = colscmd(tab);
  }
  if (rc == 0) {
    // The host's flag: set up for the grid. Its rows are bound to buffer 0; a host that answers with a
    // layout sends its numbers (with their terminator) to the grid, else none follow (a count of 0).
    const uint32_t flags = rget<uint32_t>(rec, kFlagsAt) | 1u;
    std::memcpy(reinterpret_cast<char *>(rec) + kFlagsAt, &flags, sizeof flags);
    int32_t answer = 0, count = 0;
    const rowlayout_t *layout = nullptr;
    char *area = reinterpret_cast<char *>(rec) + kEnvAt;
    unsigned char keep[sizeof envwords];
    std::memcpy(keep, area, sizeof keep);
    std::memcpy(area, envwords, sizeof envwords);
    if (hstcall<rowbind_fn>(203, 33)(rec, 1, tab->ws.bufs[0], &answer, &layout) != 0) rc = MG_RC_FAILED;
    std::memcpy(area, keep, sizeof keep);
    if (rc == 0 && answer == 2) {
      if (layout == nullptr || layout->gridlen != layout->clientlen) {
        hostlog("obslen grid %d must == obslen client %d.", layout != nullptr ? layout->gridlen : 0,
                layout != nullptr ? layout->clientlen : 0);
        rc = MG_RC_ROWLEN;
      } else if (layout->numbers != nullptr) {
        while (count < kMaxBindNumbers && layout->numbers[count] != 0) ++count;
        rc = count < kMaxBindNumbers ? 0 : MG_RC_FAILED;
        ++count;
      }
    }
    mggrid_t *g = lib->grid;
    if (rc == 0 && g->ops->writenum(g, count, 4) != 0) rc = MG_RC_FAILED;
    if (rc == 0 && count > 0 &&
        (linkwait(lib) != 0 || g->ops->write(g, layout->numbers, int64_t{count} * 4) != 0 || g->ops->push(g) != 0))
      rc = MG_RC_FAILED;
    if (rc == 0 && ((count == 0 && g->ops->push(g) != 0) || linkwait(lib) != 0)) rc = MG_RC_FAILED;
  }
  if (rc == 0) rc = mesgridwsstart(tab);
  // The host's rows stay bound to the current buffer whatever happened.
  if (tab->ws.bufs != nullptr) {
    int32_t answer = 0;
    const rowlayout_t *layout = nullptr;
    if (hstcall<rowbind_fn>(203, 33)(rec, 3, tab->ws.bufs[tab->ws.cur], &answer, &layout) != 0 && rc == 0)
      rc = MG_RC_FAILED;
  }
  MESGRID_TRACE(ecb, "TRACE: mesgridSetup returning rc=0x%x", static_cast<unsigned>(rc));
  return rc;
}
