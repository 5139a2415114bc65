// Index control blocks: building them when a table opens and checking their component files, creating,
// dropping and replacing indexes, the per-column index lists, key statistics, and the index component
// handle with its buffered and direct reads and writes, size, flush, lock and close.
#include "daidx.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "daiom.h"
#include "daliom.h"
#include "dafprim.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "whixkeep.h"

namespace {

constexpr int kCompType[3] = {2, 3, 5};                 // dacompnm codes of IDX, AUX, HYB
constexpr uint32_t kCompFlag[3] = {DA_IXF_IDX, DA_IXF_AUX, DA_IXF_HYB};
constexpr int64_t kSizeField[3] = {24, 40, 128};       // offsets of the size fields in the record
constexpr uint32_t kRevBit[3] = {DA_ICBK_IDXREV, DA_ICBK_AUXREV, DA_ICBK_HYBREV};
constexpr uint32_t kMissBit[3] = {DA_ICBK_IDXMISS, DA_ICBK_AUXMISS, DA_ICBK_HYBMISS};
constexpr uint32_t kStateBit[3] = {DA_ICBK_IDXSTATE, DA_ICBK_AUXSTATE, DA_ICBK_HYBSTATE};
constexpr const char *kCompName[3] = {"IDX", "AUX", "HYB"};
constexpr const char *kDropMsg[3] = {"SEG", "AUX", "HYB"};
constexpr uint32_t kDropBits[3] = {0x58, 0x1a0, 0x200};
constexpr int64_t kUnit = 8192;
constexpr uint32_t kMaxIdxRec = 0x400000;  // longest index record accepted from disk

bool dynlock(const da_fcb_t *f) { return (f->options & DA_OPT_DYNLOCK) != 0; }
bool org1(const da_fcb_t *f) { return f->hdr.org == 1; }

bool present(const da_icb_t *icb, int c) {
  int64_t h = *icb->comp[c].hdroff;
  return c == DA_IXC_HYB ? h >= 1 : h != -1;
}

// Sizes in units of 8192 bytes, rounded up; a size read from a damaged record near the largest value does
// not overflow.
int64_t units(int64_t n) { return n > INT64_MAX - (kUnit - 1) ? INT64_MAX / kUnit + 1 : (n + kUnit - 1) / kUnit; }

// ---- column descriptors --------------------------------------------------------------------------------
// A key column: its descriptor and where it lies in the row.
struct keycol_t {
  da_namestr_t *desc = nullptr;
  int32_t nvar0 = 0, npos = 0, nlng = 0;
  int type = 0;
};

// The descriptor of column `colno` (1-based) of the table, or false when the table has none for it.
bool column_of(da_fcb_t *f, int32_t colno, keycol_t *out) {
  if (f->vars == nullptr || colno < 1 || static_cast<uint32_t>(colno) > f->hdr.ncols) return false;
  da_namestr_t *v = &f->vars[colno - 1];
  out->desc = v;
  out->nvar0 = v->nvar0;
  out->npos = v->npos;
  out->nlng = v->nlng;
  out->type = v->type;
  return true;
}

// ---- records -------------------------------------------------------------------------------------------

hs_rc_t write_rec(da_icb_t *icb) {
  std::vector<uint8_t> b = idxrec_encode(icb->rec);
  int64_t off = icb->recoff;
  hs_rc_t rc = damdfwr(icb->fcb->mdf, b.data(), static_cast<int32_t>(b.size()), &off);
  if (rc == 0) icb->recoff = off;
  return rc;
}

hs_rc_t write_stats(da_icb_t *icb) {
  std::vector<uint8_t> b = idxrec_encode(icb->rec);
  int64_t off = icb->recoff + DA_KEYSTAT_POS;
  return damdfwr(icb->fcb->mdf, b.data() + DA_KEYSTAT_POS, static_cast<int32_t>(32 + 2 * icb->rec.keylen), &off);
}

hs_rc_t write_size(da_icb_t *icb, const da_icbcomp_t &c) {
  uint8_t b[8];
  dale_put64(b, static_cast<uint64_t>(daixsize(c.size)));
  int64_t off = c.sizeoff;
  return damdfwr(icb->fcb->mdf, b, 8, &off);
}

hs_rc_t read_size(da_icb_t *icb, da_icbcomp_t &c) {
  uint8_t b[8];
  int32_t got = 0;
  da_fd_t *mdf = icb->fcb->mdf;
  hs_rc_t rc = mdf->ops.read(mdf, b, 8, c.sizeoff, &got);
  if (rc == 0 && got != 8) rc = HSTRACE(DA_RC_SHORTREAD);
  if (rc == 0) daixsetsize(c.size, static_cast<int64_t>(dale_get64(b)));
  return rc;
}

void set_pub(da_icb_t *icb) {
  da_idxrec_t &r = icb->rec;
  da_icbpub_t &p = icb->pub;
  p.name = r.name;
  p.namelen = r.namelen;
  p.keybld = &icb->kb;
  p.kind = static_cast<int32_t>(r.kind);
  p.flags = r.flags;
  p.keylen = static_cast<int32_t>(r.keylen);
  p.ncols = static_cast<int32_t>(r.cols.size());
  p.cols = icb->colptrs.data();
  p.colnums = r.cols.data();
  p.low = r.ks.low.data();
  p.high = r.ks.high.data();
  p.statA = r.statA;
  p.statB = r.ks.statB;
  p.statC = r.ks.statC;
  p.statD = r.statD;
  icb->stats = &r.ks;
  icb->keyrange.low = r.ks.low.data();
  icb->keyrange.high = r.ks.high.data();
}

void set_comps(da_icb_t *icb) {
  da_idxrec_t &r = icb->rec;
  int64_t *hdr[3] = {&r.idxhdr, &r.auxhdr, &r.hybhdr};
  int64_t *size[3] = {&r.idxsize, &r.auxsize, &r.hybsize};
  int32_t *state[3] = {&r.idxstate, &r.auxstate, &r.hybstate};
  for (int c = 0; c < 3; ++c) {
    icb->comp[c].hdroff = hdr[c];
    icb->comp[c].size = size[c];
    icb->comp[c].state = state[c];
    icb->comp[c].sizeoff = icb->recoff + kSizeField[c];
  }
}

// The key builder: the key columns at their row offsets, ascending, with the row id appended.
hs_rc_t make_keybld(da_icb_t *icb, const std::vector<keycol_t> &cols) {
  const uint32_t flags = (icb->rec.flags & 2) ? 21u : 5u;
  hs_rc_t rc = hsiocbinit(&icb->kb, nullptr, nullptr, nullptr, flags, static_cast<int32_t>(icb->fcb->hdr.rowlen2),
                          std::max<int32_t>(1, static_cast<int32_t>(cols.size())));
  if (rc != 0) return rc;
  icb->kbmade = true;
  for (const keycol_t &k : cols) {
    rc = icb->kb.addcol(&icb->kb, k.npos, k.nlng, k.type == 1 ? HS_KB_NUM : HS_KB_CHR, 0);
    if (rc != 0) return rc;
  }
  return icb->kb.finish(&icb->kb, 0);
}

void link_icb(da_fcb_t *f, da_icb_t *icb) {
  icb->prev = f->icbtail;
  icb->next = nullptr;
  if (f->icbtail != nullptr) f->icbtail->next = icb;
  else f->icbhead = icb;
  f->icbtail = icb;
}

void unlink_icb(da_fcb_t *f, da_icb_t *icb) {
  if (icb->prev != nullptr) icb->prev->next = icb->next;
  else f->icbhead = icb->next;
  if (icb->next != nullptr) icb->next->prev = icb->prev;
  else f->icbtail = icb->prev;
  icb->next = icb->prev = nullptr;
}

void add_colidx(da_fcb_t *f, da_icb_t *icb) {
  if (f->colidx.size() < f->hdr.ncols) f->colidx.resize(f->hdr.ncols, nullptr);
  const bool composite = icb->rec.cols.size() > 1;
  for (int32_t c : icb->rec.cols) {
    if (c < 1 || static_cast<size_t>(c) > f->colidx.size()) continue;
    da_colidx_t *&l = f->colidx[static_cast<size_t>(c - 1)];
    if (l == nullptr) l = new da_colidx_t;
    l->list.push_back(&icb->pub);
    l->count = static_cast<int32_t>(l->list.size());
    l->capacity = l->count;
    if (composite) ++l->ncomposite;
  }
}

void remove_colidx(da_fcb_t *f, da_icb_t *icb) {
  const bool composite = icb->rec.cols.size() > 1;
  for (int32_t c : icb->rec.cols) {
    if (c < 1 || static_cast<size_t>(c) > f->colidx.size()) continue;
    da_colidx_t *&l = f->colidx[static_cast<size_t>(c - 1)];
    if (l == nullptr) continue;
    auto it = std::find(l->list.begin(), l->list.end(), &icb->pub);
    if (it == l->list.end()) continue;
    l->list.erase(it);
    l->count = static_cast<int32_t>(l->list.size());
    l->capacity = l->count;
    if (composite && l->ncomposite > 0) --l->ncomposite;
    if (l->count == 0) {
      delete l;
      l = nullptr;
    }
  }
}

void raise_maxima(da_fcb_t *f, const da_icb_t *icb) {
  f->maxkeylen = std::max<int32_t>(f->maxkeylen, static_cast<int32_t>(icb->rec.keylen));
  f->maxkeycols = std::max<int32_t>(f->maxkeycols, static_cast<int32_t>(icb->rec.cols.size()));
}

void recompute_maxima(da_fcb_t *f) {
  f->maxkeylen = 0;
  f->maxkeycols = 0;
  for (da_icb_t *i = f->icbhead; i != nullptr; i = i->next) raise_maxima(f, i);
}

void set_name(da_idxname_t *n, const char *name, int len) {
  n->len = static_cast<uint16_t>(len);
  std::memset(n->name, 0, 32);
  std::memcpy(n->name, name, static_cast<size_t>(len));
}

void free_icb(da_icb_t *icb) {
  if (icb->kbmade) icb->kb.destroy(&icb->kb);
  icb->kbmade = false;
  delete icb;
}

da_pathl_t index_paths(const da_fcb_t *f) { return org1(f) ? da_pathl_t{f->lib->primary} : f->lib->index; }

hs_rc_t comp_name(const da_icb_t *icb, int c, const char *iname, int ilen, std::string *out) {
  const std::string &m = icb->fcb->lname;
  if (dacompnm(kCompType[c], m.data(), static_cast<int>(m.size()), iname, ilen, out) < 0) return HSTRACE(DA_RC_BADARG);
  return 0;
}

// Opens (or creates) component c of an index through the metadata file and keeps it in its descriptor.
// A create of a component makes its first partition file before the metadata file lists its block, and a
// drop takes the component out of the records before it deletes the files: either, ended in between, leaves
// a file under a name no block of the table lists (the index has no such component), which would refuse
// every later create of it. That file is removed.
bool drop_orphan(const da_fcb_t *f, const da_fdparm_t &p) {
  if (f->lib->hconn != nullptr) return false;
  std::string name;
  dafdname(&name, f->mdf->oflags & DAF_OLDFMT, p.name, f->mdf->revision, f->mdf->tag, 0);
  for (const da_path_t &path : p.paths) {
    const std::string full = dafp_pathcat(path.text, name);
    struct stat st;
    if (dafp_stat(full.c_str(), &st, nullptr) != DA_RC_EXISTS) continue;
    if (!S_ISREG(st.st_mode)) return false;
    hslog("daidx: Removing the partition %s that no block lists\n", full.c_str());
    return dafp_delete(full.c_str(), nullptr) == 0;
  }
  return false;
}

hs_rc_t open_comp(da_icb_t *icb, int c, bool create, bool update) {
  da_fcb_t *f = icb->fcb;
  da_icbcomp_t &d = icb->comp[c];
  da_fdparm_t p;
  hs_rc_t rc = comp_name(icb, c, icb->rec.name, icb->rec.namelen, &p.name);
  if (rc != 0) return rc;
  p.paths = index_paths(f);
  p.mdf = f->mdf;
  p.flags = (update ? DAF_RDWR : DAF_RDONLY) | (create ? DAF_CREATE : 0);
  if (create) {
    p.blkoff = -1;
    if (p.paths.size() > 1) {
      p.flags |= DAF_STARTPATH;
      p.startpath = dalibrand(f->lib, static_cast<int>(p.paths.size()));
    }
  } else {
    p.blkoff = *d.hdroff;
  }
  mdf_encparms enc;
  da_fd_t *fd = nullptr;
  rc = dafdopn(&p, &enc, &fd);
  if (rc == DA_RC_EXISTS && create && drop_orphan(f, p)) {
    p.blkoff = -1;
    rc = dafdopn(&p, &enc, &fd);
  }
  if (rc < 0) return rc;
  da_fdinfo_t info{};
  rc = fd->ops.info(fd, &info);
  if (rc != 0) {
    dafdclo(fd);
    if (create) f->mdf->ops.del(f->mdf, p.blkoff);
    return rc;
  }
  d.fd = fd;
  d.blocksize = info.blocksize > 0 ? info.blocksize : 8192;
  if (create) *d.hdroff = p.blkoff;
  return 0;
}

void close_comp(da_icbcomp_t &d) {
  if (d.fd != nullptr) dafdclo(d.fd);
  d.fd = nullptr;
  // Handles still open keep their mappings; a file opened later is not served by them.
  std::lock_guard<std::mutex> g(d.share->m);
  d.share->newest.reset();
}

// Drops the requested components of an index (the FCB mutex is held). Sets *gone when the control block
// was removed and freed.
void drop_comps(da_icb_t *icb, uint32_t flags, bool *gone) {
  da_fcb_t *f = icb->fcb;
  da_idxrec_t &r = icb->rec;
  *gone = false;
  const int order[3] = {DA_IXC_AUX, DA_IXC_IDX, DA_IXC_HYB};
  std::vector<std::pair<int, int64_t>> files;  // component, block offset
  for (int c : order) {
    if (!(flags & kCompFlag[c]) || !present(icb, c)) continue;
    da_icbcomp_t &d = icb->comp[c];
    close_comp(d);
    if (!(icb->check & kMissBit[c])) files.emplace_back(c, *d.hdroff);
    *d.hdroff = -1;
    daixsetsize(d.size, 0);
    *d.state = 0;
    r.flags &= ~kDropBits[c];
    icb->state |= DA_ICBS_REC;
    f->dirty |= DA_DIRTY_IDX;
  }
  if (r.flags & DA_IXF_CRYPT) r.flags &= ~DA_IXF_CRYPT;
  else if (r.flags & DA_IXF_STRONG) r.flags &= ~DA_IXF_STRONG;
  icb->pub.flags = r.flags;
  icb->state |= DA_ICBS_REC;
  f->dirty |= DA_DIRTY_IDX;
  bool whole = true;
  for (int c = 0; c < 3; ++c)
    if (present(icb, c)) whole = false;
  const bool head = icb->prev == nullptr && icb->recoff >= 0;

  if (whole) {
    // No component remains: the index goes.
    remove_colidx(f, icb);
    if (icb->kbmade) icb->kb.destroy(&icb->kb);
    icb->kbmade = false;
    if (icb->recoff >= 0) {
      if (icb->prev == nullptr) {
        f->dsfhead.slot[DA_SLOT_INDEX] = r.next;
        f->dirty |= DA_DIRTY_DSFHEAD;
      } else {
        icb->prev->rec.next = r.next;
        icb->prev->state |= DA_ICBS_REC;
      }
      f->mdf->ops.release(f->mdf, icb->recoff, idxrec_length(r.keylen, static_cast<uint32_t>(r.cols.size())));
      if (f->hdr.nidx > 0) --f->hdr.nidx;
      f->dirty |= DA_DIRTY_DSHDR;
    }
    for (auto it = f->idxnames.begin(); it != f->idxnames.end(); ++it) {
      if (daidxname_eq(it->name, it->len, r.name, r.namelen)) {
        f->idxnames.erase(it);
        break;
      }
    }
    unlink_icb(f, icb);
  }
  // The records leave the components (and the chain the index) before their files go: a dropper killed
  // in between leaves the table as after the drop, with files no block lists, which the next create of
  // the index or the table's delete removes. A chain that leaves its first record is written before the
  // count, so an open finds the shorter chain and takes it.
  if (!files.empty()) {
    if (whole && head) (void)dawrdir(f);
    (void)daflfcb(f);
  }
  for (const auto &[c, off] : files) {
    hs_rc_t rc = f->mdf->ops.del(f->mdf, off);
    if (rc < 0)
      hslog("Unexpected error deleting %s file: Member=%s Index=%.*s Reason=%s\n", kDropMsg[c], f->lname.c_str(),
            static_cast<int>(r.namelen), r.name, hserrtxt(rc));
  }
  if (!whole) return;
  recompute_maxima(f);
  free_icb(icb);
  *gone = true;
}

// ---- the component handle ------------------------------------------------------------------------------

hs_rc_t unsupp_rw(da_ixh_t *, void *, int32_t, int64_t, int32_t *) { return HSTRACE(DA_RC_UNSUPP); }
hs_rc_t unsupp_w(da_ixh_t *, const void *, int32_t, int64_t, int32_t *) { return HSTRACE(DA_RC_UNSUPP); }
hs_rc_t unsupp_size(da_ixh_t *, int64_t) { return HSTRACE(DA_RC_UNSUPP); }
// A handle without a flush says so untraced: the end of every pass asks each handle for its flush, and its
// callers take this answer as nothing to do.
hs_rc_t unsupp_flush(da_ixh_t *, int32_t) { return DA_RC_UNSUPP; }

// A grown logical size: written at once by handles without the deferred mark, else by the next flush.
hs_rc_t size_grew(da_ixh_t *h) {
  if (h->deferred) {
    h->icb->state |= DA_ICBS_SIZE;
    return 0;
  }
  return write_size(h->icb, *h->comp);
}

hs_rc_t write_block(da_ixh_t *h) {
  if (h->bufblk < 0 || !h->bufdirty) return 0;
  int64_t pos = h->bufblk * h->blocksize;
  hs_rc_t rc = h->fd->ops.write(h->fd, h->buf.data(), h->blocksize, &pos);
  h->icb->writes.fetch_add(1, std::memory_order_acq_rel);
  if (rc != 0) return rc;
  h->bufdirty = false;
  return 0;
}

hs_rc_t load_block(da_ixh_t *h, int64_t blk, bool fill_only) {
  if (h->bufblk == blk) return 0;
  hs_rc_t rc = write_block(h);
  if (rc != 0) return rc;
  h->bufblk = -1;
  std::fill(h->buf.begin(), h->buf.end(), 0);
  if (!fill_only) {
    const int64_t pos = blk * h->blocksize;
    if (pos < daixsize(h->fd->psize)) {
      int32_t got = 0;
      rc = h->fd->ops.read(h->fd, h->buf.data(), h->blocksize, pos, &got);
      if (rc != 0 && rc != DA_RC_EOF && rc != DA_RC_SHORTREAD) return rc;
    }
  }
  h->bufblk = blk;
  return 0;
}

// Maps the component anew when its logical size no longer matches the newest image (a mappable handle
// only). The file must hold what is mapped: the image covers the logical size or the partition's end,
// whichever is less, and a component that no longer has exactly one partition has no image.
void remap(da_ixh_t *h) {
  const int64_t logical = daixhsize(h);
  const da_ixmap_t *cur = h->image.load(std::memory_order_acquire);
  if (cur != nullptr && cur->len == logical) return;
  std::lock_guard<std::mutex> g(h->mapmtx);
  cur = h->image.load(std::memory_order_acquire);
  if (cur != nullptr && cur->len == logical) return;
  da_fdinfo_t info{};
  da_partinfo_t pi{};
  if (h->fd->ops.info(h->fd, &info) != 0 || info.nparts != 1 || h->fd->ops.partinfo(h->fd, 0, &pi) != 0) {
    h->image.store(nullptr, std::memory_order_release);
    return;
  }
  const int64_t len = std::min(logical, pi.end + 1);
  if (cur != nullptr && cur->len == len) return;  // the file holds no more than is mapped
  if (len < 1) {
    h->image.store(nullptr, std::memory_order_release);
    return;
  }
  // Another handle's mapping of the same length serves as well: the file is mapped shared, so every
  // mapping of it shows the same bytes.
  std::shared_ptr<const da_ixmap_t> m;
  {
    da_ixshare_t &s = *h->comp->share;
    std::lock_guard<std::mutex> sg(s.m);
    m = s.newest.lock();
    if (m == nullptr || m->len != len) {
      void *addr = nullptr;
      if (damapp(h->fd, 0, len, &addr) != 0) {
        h->image.store(nullptr, std::memory_order_release);
        return;
      }
      auto *raw = new (std::nothrow) da_ixmap_t{static_cast<const uint8_t *>(addr), len};
      if (raw == nullptr) {
        daunmapp(h->fd, addr, 0, len);
        h->image.store(nullptr, std::memory_order_release);
        return;
      }
      try {
        m = std::shared_ptr<const da_ixmap_t>(raw, [](const da_ixmap_t *x) {
          daunmapp(nullptr, const_cast<uint8_t *>(x->addr), 0, x->len);
          delete x;
        });
      } catch (const std::bad_alloc &) {  // the deleter has unmapped and freed it
        h->image.store(nullptr, std::memory_order_release);
        return;
      }
      s.newest = m;
    }
  }
  try {
    h->maps.push_back(m);
  } catch (const std::bad_alloc &) {
    h->image.store(nullptr, std::memory_order_release);
    return;
  }
  h->image.store(m.get(), std::memory_order_release);
}

void unmap_all(da_ixh_t *h) {
  std::lock_guard<std::mutex> g(h->mapmtx);
  h->image.store(nullptr, std::memory_order_release);
  h->maps.clear();  // the last holder of a mapping unmaps it
}

hs_rc_t read_direct(da_ixh_t *h, void *buf, int32_t len, int64_t off, int32_t *count) {
  *count = 0;
  if (h->mappable) remap(h);
  const int64_t size = daixhsize(h);
  if (len < 0 || off < 0) return HSTRACE(DA_RC_BADARG);
  if (off >= size) return DA_RC_IDXEOF;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(len, size - off));
  return h->fd->ops.read(h->fd, buf, n, off, count);
}

hs_rc_t read_buffered(da_ixh_t *h, void *buf, int32_t len, int64_t off, int32_t *count) {
  *count = 0;
  const int64_t size = daixhsize(h);
  if (len < 0 || off < 0) return HSTRACE(DA_RC_BADARG);
  if (off >= size) return DA_RC_IDXEOF;
  const int64_t bs = h->blocksize;
  int64_t left = std::min<int64_t>(len, size - off), pos = off;
  auto *out = static_cast<uint8_t *>(buf);
  while (left > 0) {
    const int64_t blk = pos / bs, in = pos % bs;
    if (in == 0 && left >= bs && h->bufblk != blk) {
      // Whole blocks straight into the caller's buffer (the held block written first when it lies there).
      const int64_t nblk = std::min<int64_t>(left / bs, 0x7fffffff / bs);
      if (h->bufdirty && h->bufblk >= blk && h->bufblk < blk + nblk) {
        hs_rc_t rc = write_block(h);
        if (rc != 0) return rc;
      }
      int32_t got = 0;
      hs_rc_t rc = h->fd->ops.read(h->fd, out, static_cast<int32_t>(nblk * bs), pos, &got);
      if (rc != 0 && rc != DA_RC_EOF) return rc;
      if (got < nblk * bs) std::memset(out + got, 0, static_cast<size_t>(nblk * bs - got));
      out += nblk * bs;
      pos += nblk * bs;
      left -= nblk * bs;
      continue;
    }
    const int64_t piece = std::min<int64_t>(left, bs - in);
    {
      std::lock_guard<std::mutex> g(h->bufmtx);
      hs_rc_t rc = load_block(h, blk, false);
      if (rc != 0) return rc;
      std::memcpy(out, h->buf.data() + in, static_cast<size_t>(piece));
    }
    out += piece;
    pos += piece;
    left -= piece;
  }
  *count = static_cast<int32_t>(pos - off);
  return 0;
}

hs_rc_t ixh_read(da_ixh_t *h, void *buf, int32_t len, int64_t off, int32_t *count) {
  const bool direct = h->buf.empty();
  return direct ? read_direct(h, buf, len, off, count) : read_buffered(h, buf, len, off, count);
}

hs_rc_t write_direct(da_ixh_t *h, const void *buf, int32_t len, int64_t off, int32_t *count) {
  *count = 0;
  if (len < 0 || off < 0) return HSTRACE(DA_RC_BADARG);
  da_fd_t *fd = h->fd;
  // Extend the file block by block up to the position.
  if (off > *fd->psize) {
    std::vector<uint8_t> zero(static_cast<size_t>(h->blocksize), 0);
    while (*fd->psize < off) {
      int64_t at = *fd->psize;
      int32_t n = static_cast<int32_t>(std::min<int64_t>(h->blocksize - at % h->blocksize, off - at));
      hs_rc_t rc = fd->ops.write(fd, zero.data(), n, &at);
      h->icb->writes.fetch_add(1, std::memory_order_acq_rel);
      if (rc != 0) return rc;
    }
  }
  int64_t at = off;
  hs_rc_t rc = fd->ops.write(fd, buf, len, &at);
  h->icb->writes.fetch_add(1, std::memory_order_acq_rel);
  if (rc != 0) return rc;
  *count = len;
  h->pos = off + len;
  h->lowchg = std::min(h->lowchg, off);
  if (off + len > daixhsize(h)) {
    daixsetsize(h->psize, off + len);
    return size_grew(h);
  }
  return 0;
}

hs_rc_t write_buffered(da_ixh_t *h, const void *buf, int32_t len, int64_t off, int32_t *count) {
  *count = 0;
  if (len < 0 || off < 0) return HSTRACE(DA_RC_BADARG);
  if (off > daixhsize(h)) return HSTRACE(DA_RC_NOTINFILE);
  const int64_t bs = h->blocksize;
  const auto *in = static_cast<const uint8_t *>(buf);
  int64_t pos = off, left = len;
  while (left > 0) {
    const int64_t blk = pos / bs, within = pos % bs;
    if (within == 0 && left >= bs) {
      if (h->bufblk == blk) {
        h->bufblk = -1;
        h->bufdirty = false;
      }
      int64_t at = pos;
      if (at > *h->fd->psize) {
        // The file ends before the block: the buffered block lies there and goes first.
        hs_rc_t rc = write_block(h);
        if (rc != 0) return rc;
      }
      hs_rc_t rc = h->fd->ops.write(h->fd, in, static_cast<int32_t>(bs), &at);
      h->icb->writes.fetch_add(1, std::memory_order_acq_rel);
      if (rc != 0) return rc;
      in += bs;
      pos += bs;
      left -= bs;
      continue;
    }
    hs_rc_t rc = load_block(h, blk, blk * bs >= *h->fd->psize);
    if (rc != 0) return rc;
    const int64_t piece = std::min<int64_t>(left, bs - within);
    std::memcpy(h->buf.data() + within, in, static_cast<size_t>(piece));
    h->bufdirty = true;
    in += piece;
    pos += piece;
    left -= piece;
  }
  *count = len;
  h->pos = pos;
  h->lowchg = std::min(h->lowchg, off);
  if (pos > daixhsize(h)) {
    daixsetsize(h->psize, pos);
    return size_grew(h);
  }
  return 0;
}

hs_rc_t record_failure(da_ixh_t *h, hs_rc_t rc) {
  if (rc < 0 && h->fid != nullptr) h->fid->ixerror = rc;
  return rc;
}

hs_rc_t ixh_write(da_ixh_t *h, const void *buf, int32_t len, int64_t off, int32_t *count) {
  hs_rc_t rc = h->buf.empty() ? write_direct(h, buf, len, off, count) : write_buffered(h, buf, len, off, count);
  return record_failure(h, rc);
}

hs_rc_t ixh_read_rec(da_ixh_t *h, void *buf, int32_t len, int64_t off, int32_t *count) {
  return record_failure(h, ixh_read(h, buf, len, off, count));
}

hs_rc_t ixh_setsize(da_ixh_t *h, int64_t size) {
  if (size < 0) return HSTRACE(DA_RC_BADARG);
  const int64_t bs = h->blocksize;
  const int64_t boundary = (size + bs - 1) / bs * bs;
  if (boundary < *h->fd->psize) {
    hs_rc_t rc = h->fd->ops.truncate(h->fd, boundary);
    if (rc != 0) return rc;
  }
  daixsetsize(h->psize, size);
  h->icb->writes.fetch_add(1, std::memory_order_acq_rel);
  hs_rc_t rc = write_size(h->icb, *h->comp);
  if (rc != 0) return rc;
  h->lowchg = std::min(h->lowchg, size);
  h->pos = std::min(h->pos, size);
  if (h->bufblk >= 0 && h->bufblk * bs >= size) {
    h->bufblk = -1;
    h->bufdirty = false;
  }
  return 0;
}

// Runs the change callbacks of the handles of a component other than `self` (null: of every handle), in
// this thread; the last non-zero status, else 0.
hs_rc_t run_callbacks(da_icb_t *icb, const da_icbcomp_t *comp, const da_ixh_t *self) {
  hs_rc_t last = 0;
  std::lock_guard<std::mutex> g(icb->hmtx);
  for (da_ixh_t *o : comp->handles) {
    if (o == self) continue;
    for (da_ixchg_t cb : o->chgcb) {
      if (cb == nullptr) continue;
      hs_rc_t rc = cb(o);
      if (rc != 0) last = rc;
    }
  }
  return last;
}

// The flush: writes the held block and the size field, flushes the other handles of the same table handle
// on the component, then tells every other handle of the component (of any table handle) through its change
// callbacks. A flush that another handle's flush asked for (value below 0) tells nobody.
hs_rc_t ixh_flush(da_ixh_t *h, int32_t value) {
  hs_rc_t rc = write_block(h);
  if (rc != 0) return rc;
  if (h->icb->state & DA_ICBS_SIZE) {
    if ((rc = write_size(h->icb, *h->comp)) != 0) return rc;
    h->icb->state &= ~DA_ICBS_SIZE;
  }
  if (value >= 0 && h->fid != nullptr) {
    std::vector<da_ixh_t *> others;
    {
      std::lock_guard<std::mutex> g(h->fid->m1);
      others = h->fid->ixlist;
    }
    for (da_ixh_t *o : others) {
      if (o == h || o->comp != h->comp || o->ops.flush == unsupp_flush) continue;
      hs_rc_t r2 = o->ops.flush(o, -1);
      if (r2 != 0) rc = r2;
    }
    hs_rc_t r3 = run_callbacks(h->icb, h->comp, h);
    if (r3 != 0) rc = r3;
  }
  return rc;
}

void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "sda/src/daidx", line); }

// Tells the other handles of the table handle on the same component to take the size field again.
void tell_refresh(da_ixh_t *h) {
  if (h->fid == nullptr) return;
  std::lock_guard<std::mutex> g(h->fid->m1);
  for (da_ixh_t *o : h->fid->ixlist)
    if (o != h && o->comp == h->comp) o->refresh = true;
}

hs_rc_t ixh_lock(da_ixh_t *h, int mode, void *, int32_t wait) {
  da_icb_t *icb = h->icb;
  if (mode == h->lockstate) return 0;
  if (mode != 2 && h->lockstate != 2) {
    assert_line(__LINE__);
    return HSTRACE(DA_RC_BADARG);
  }
  int32_t words[2] = {wait, 0};
  if (mode == 0) {
    icb->o1rw->lock_shared();
    hs_rc_t rc = 0;
    {
      std::lock_guard<std::mutex> g(*icb->o1mtx);
      if (icb->o1shared++ == 0) {
        rc = h->fd->ops.cntl(h->fd, 7, words);
        if (rc != 0) {
          --icb->o1shared;
        } else {
          icb->o1answer = words[1];
        }
      } else {
        words[1] = icb->o1answer;
      }
    }
    if (rc != 0) {
      assert_line(__LINE__);
      icb->o1rw->unlock_shared();
      return rc;
    }
    h->lockstate = 0;
  } else if (mode == 1) {
    icb->o1rw->lock();
    hs_rc_t rc = h->fd->ops.cntl(h->fd, 6, words);
    if (rc != 0) {
      icb->o1rw->unlock();
      assert_line(__LINE__);
      return rc;
    }
    h->lockstate = 1;
  } else if (mode == 2) {
    if (h->lockstate == 0) {
      {
        std::lock_guard<std::mutex> g(*icb->o1mtx);
        if (--icb->o1shared == 0) {
          icb->o1answer = 0;
          h->fd->ops.cntl(h->fd, 8, nullptr);
        }
      }
      icb->o1rw->unlock_shared();
    } else {
      h->fd->ops.cntl(h->fd, 8, nullptr);
      icb->o1rw->unlock();
    }
    h->lockstate = 2;
    return 0;
  } else {
    return HSTRACE(DA_RC_BADARG);
  }
  if (words[1] & 1) {
    hs_rc_t rc = read_size(icb, *h->comp);
    if (rc != 0) {
      h->fd->ops.cntl(h->fd, 8, nullptr);
      if (h->lockstate == 0) {
        std::lock_guard<std::mutex> g(*icb->o1mtx);
        --icb->o1shared;
      }
      if (h->lockstate == 0) icb->o1rw->unlock_shared();
      else icb->o1rw->unlock();
      h->lockstate = 2;
      return rc;
    }
    tell_refresh(h);
    return DA_RC_IDXCHANGED;
  }
  return 0;
}

hs_rc_t ixh_close(da_ixh_t *h, int mode) { return daclidx(h, mode); }

}  // namespace

bool daidxname_eq(const char *a, int alen, const char *b, int blen) {
  if (alen != blen) return false;
  for (int i = 0; i < alen; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

da_icb_t *dafndicb(da_fcb_t *fcb, const char *name, int len) {
  for (da_icb_t *i = fcb->icbhead; i != nullptr; i = i->next)
    if (daidxname_eq(i->rec.name, i->rec.namelen, name, len)) return i;
  return nullptr;
}

// ---- file-control-block operations ---------------------------------------------------------------------

hs_rc_t daidxrd(da_fd_t *mdf, int64_t off, da_idxrec_t *r) {
  if (off < 0) return HSTRACE(DA_RC_INTERNAL);
  uint8_t pfx[DA_PFX_LEN];
  int32_t got = 0;
  hs_rc_t rc = mdf->ops.read(mdf, pfx, DA_PFX_LEN, off, &got);
  if (rc == DA_RC_EOF || (rc == 0 && got != DA_PFX_LEN)) return HSTRACE(DA_RC_SHORTREAD);
  if (rc != 0) return rc;
  const uint32_t len = da_pfx_get(pfx).length;
  if (len < static_cast<uint32_t>(DA_IDXREC_FIXED) || len > kMaxIdxRec) return HSTRACE(DA_RC_BADFMT);
  std::vector<uint8_t> b(len);
  if ((rc = damdfrd(mdf, b.data(), static_cast<int32_t>(len), off)) != 0) return rc;
  return idxrec_decode(b.data(), len, r);
}

hs_rc_t daopicbs(da_fcb_t *f) {
  const uint32_t n = f->hdr.nidx;
  f->idxnames.clear();
  // The names grow with the records read: a damaged count ends at the chain's end (-1 link) instead of
  // sizing an allocation.
  if (f->colidx.size() < f->hdr.ncols) f->colidx.resize(f->hdr.ncols, nullptr);
  int64_t off = f->dsfhead.slot[DA_SLOT_INDEX];
  for (uint32_t i = 0; i < n; ++i) {
    if (off == -1 && i + 1 == n) {
      // The chain ends one record before the count: a drop of the first index that ended between writing
      // the directory and the header. The chain says which indexes there are; a chain shorter still is
      // damage.
      hslog("daopfcb: Index count of %s is %u, its chain holds %u records\n", f->lname.c_str(), n, i);
      f->hdr.nidx = i;
      if (f->mode != 0) f->dirty |= DA_DIRTY_DSHDR;
      break;
    }
    if (off < 0) return HSTRACE(DA_RC_INTERNAL);
    auto *icb = new (std::nothrow) da_icb_t;
    if (icb == nullptr) return HSTRACE(DA_RC_NOMEM);
    hs_rc_t rc = daidxrd(f->mdf, off, &icb->rec);
    if (rc != 0) {
      delete icb;
      return rc;
    }
    icb->fcb = f;
    icb->recoff = off;
    da_idxname_t nm;
    set_name(&nm, icb->rec.name, icb->rec.namelen);
    f->idxnames.push_back(nm);
    link_icb(f, icb);
    if (org1(f)) {
      icb->o1mtx = std::make_unique<std::mutex>();
      icb->o1rw = std::make_unique<std::shared_mutex>();
    }
    std::vector<keycol_t> cols;
    icb->colptrs.assign(icb->rec.cols.size(), nullptr);
    for (size_t k = 0; k < icb->rec.cols.size(); ++k) {
      const int32_t c = icb->rec.cols[k];
      keycol_t kc;
      if (c < 1 || static_cast<uint32_t>(c) > f->hdr.ncols || !column_of(f, c, &kc)) return HSTRACE(DA_RC_INTERNAL);
      icb->colptrs[k] = kc.desc;
      cols.push_back(kc);
    }
    set_pub(icb);
    raise_maxima(f, icb);
    add_colidx(f, icb);
    set_comps(icb);
    if ((rc = make_keybld(icb, cols)) != 0) return rc;
    off = icb->rec.next;
  }
  return 0;
}

hs_rc_t dackicbs(da_fcb_t *f) {
  int problems = 0;
  const bool dyn = dynlock(f);
  for (da_icb_t *icb = f->icbhead; icb != nullptr; icb = icb->next) {
    for (int c = 0; c < 3; ++c) {
      if (!present(icb, c)) continue;
      da_icbcomp_t &d = icb->comp[c];
      int64_t total = 0;
      hs_rc_t rc = f->mdf->ops.revchk(f->mdf, 1, *d.hdroff, &total);
      if (rc < 0) return rc;
      if (rc == DA_RC_REVDIFF) {
        icb->check |= kRevBit[c];
        ++problems;
      } else if (rc == DA_RC_PARTMISSING) {
        icb->check |= kMissBit[c];
        ++problems;
      }
      if (*d.state != 0) icb->check |= kStateBit[c];
      if (!(dyn && c != DA_IXC_AUX) && units(total) != units(daixsize(d.size))) {
        icb->check |= kStateBit[c];
        ++problems;
      }
    }
    const bool rows_differ = icb->rec.statA != f->hdr.rows;
    const bool bad = icb->rec.statD != 0 || rows_differ || (icb->check & ~DA_ICBK_ATTN) != 0;
    if (bad && (!dyn || !rows_differ)) icb->check |= DA_ICBK_ATTN;
  }
  return problems > 0 ? DA_RC_IDXCHECK : 0;
}

hs_rc_t daflicb(da_icb_t *icb) {
  if (icb->keyrange.flags & DA_KR_CHANGED) {
    icb->state |= DA_ICBS_STATS;
    icb->keyrange.flags &= ~DA_KR_CHANGED;
  }
  if (icb->state & DA_ICBS_REC) {
    if (write_rec(icb) != 0) return HSTRACE(DA_RC_WRITE);
    icb->state &= ~(DA_ICBS_REC | DA_ICBS_STATS);
  }
  if (icb->state & DA_ICBS_STATS) {
    if (write_stats(icb) != 0) return HSTRACE(DA_RC_WRITE);
    icb->state &= ~DA_ICBS_STATS;
  }
  return 0;
}

hs_rc_t daflicbs(da_fcb_t *f) {
  hs_rc_t last = 0;
  for (da_icb_t *icb = f->icbhead; icb != nullptr; icb = icb->next) {
    hs_rc_t rc = daflicb(icb);
    if (rc != 0) last = rc;
  }
  return last;
}

hs_rc_t daclicbf(da_icb_t *icb) {
  for (int c = 0; c < 3; ++c) {
    da_icbcomp_t &d = icb->comp[c];
    if (d.refs != 0)
      hslog("daclicb: Non-zero ICB reference count: Member=%s Index=%.*s\n", icb->fcb->lname.c_str(),
            static_cast<int>(icb->rec.namelen), icb->rec.name);
    close_comp(d);
  }
  return 0;
}

void daclicb(da_icb_t *icb) {
  daclicbf(icb);
  remove_colidx(icb->fcb, icb);
  free_icb(icb);
}

hs_rc_t dafricbs(da_fcb_t *f, bool close_files) {
  if (close_files)
    for (da_icb_t *icb = f->icbhead; icb != nullptr; icb = icb->next) daclicbf(icb);
  while (f->icbhead != nullptr) {
    da_icb_t *icb = f->icbhead;
    unlink_icb(f, icb);
    daclicb(icb);
  }
  for (da_colidx_t *&l : f->colidx) {
    delete l;
    l = nullptr;
  }
  f->colidx.clear();
  f->idxnames.clear();
  return 0;
}

// ---- table-handle operations ---------------------------------------------------------------------------

namespace {
bool can_change(const da_fid_t *fid) { return fid->mode == 1 || fid->mode == 4; }
bool usable(const da_fid_t *fid) { return fid != nullptr && fid->fcb != nullptr && !fid->fcb->detached; }

// Undo of a failed create after its record exists: close what it opened and drop what it asked for.
void undo_create(da_icb_t *icb, uint32_t flags) {
  da_fcb_t *f = icb->fcb;
  for (int c = 0; c < 3; ++c) {
    if (icb->comp[c].refs != 0)
      hslog("daclicb: Non-zero ICB reference count: Member=%s Index=%.*s\n", f->lname.c_str(),
            static_cast<int>(icb->rec.namelen), icb->rec.name);
    close_comp(icb->comp[c]);
  }
  bool gone = false;
  drop_comps(icb, flags, &gone);
}
}  // namespace

hs_rc_t dacridx(da_fid_t *fid, const char *name, int namelen, uint32_t flags, int32_t ncols, const int32_t *cols) {
  if (!usable(fid)) return DA_RC_CLOSED;
  if (!can_change(fid)) return HSTRACE(DA_RC_IDXMODE);
  // The name becomes part of file names: it must be a plain name.
  if (name == nullptr || dachkname(name, namelen) != 0) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = fid->fcb;
  std::lock_guard<std::mutex> g(f->mtx);
  da_icb_t *icb = dafndicb(f, name, namelen);
  if (icb != nullptr) {
    for (int c = 0; c < 3; ++c)
      if ((flags & kCompFlag[c]) && present(icb, c)) return HSTRACE(DA_RC_IDXEXISTS);
  } else {
    if (ncols < 1 || cols == nullptr) return HSTRACE(DA_RC_BADARG);
    std::vector<keycol_t> kcols;
    uint32_t keylen = 0;
    for (int32_t k = 0; k < ncols; ++k) {
      keycol_t kc;
      if (cols[k] < 1 || static_cast<uint32_t>(cols[k]) > f->hdr.ncols) return HSTRACE(DA_RC_BADARG);
      if (!column_of(f, cols[k], &kc) || kc.nvar0 != cols[k] || kc.nlng < 1) return HSTRACE(DA_RC_INTERNAL);
      keylen += static_cast<uint32_t>(kc.nlng);
      kcols.push_back(kc);
    }
    icb = new (std::nothrow) da_icb_t;
    if (icb == nullptr) return HSTRACE(DA_RC_NOMEM);
    icb->fcb = f;
    icb->state = DA_ICBS_NEW;
    da_idxrec_t &r = icb->rec;
    r.flags = flags;
    if (f->hdr.flags & DA_HF_ENCRYPT) r.flags |= DA_IXF_CRYPT;
    if (f->hdr.flags & DA_HF_STRONG) r.flags |= DA_IXF_STRONG;
    r.kind = ncols > 1 ? 18 : kcols[0].type == 1 ? 1 : 2;
    r.keylen = keylen;
    r.namelen = static_cast<uint16_t>(namelen);
    std::memcpy(r.name, name, static_cast<size_t>(namelen));
    r.ks.low.assign(keylen, 0);
    r.ks.high.assign(keylen, 0);
    r.cols.assign(cols, cols + ncols);
    for (const keycol_t &kc : kcols) icb->colptrs.push_back(kc.desc);
    if (org1(f)) {
      icb->o1mtx = std::make_unique<std::mutex>();
      icb->o1rw = std::make_unique<std::shared_mutex>();
    }
    set_comps(icb);
    hs_rc_t rc = write_rec(icb);
    if (rc != 0) {
      free_icb(icb);
      return rc;
    }
    link_icb(f, icb);
    set_pub(icb);
    raise_maxima(f, icb);
    add_colidx(f, icb);
    if (icb->prev == nullptr) {
      f->dsfhead.slot[DA_SLOT_INDEX] = icb->recoff;
      f->dirty |= DA_DIRTY_DSFHEAD;
    } else {
      icb->prev->rec.next = icb->recoff;
      icb->prev->state |= DA_ICBS_REC;
      f->dirty |= DA_DIRTY_IDX;
    }
    da_idxname_t nm;
    set_name(&nm, name, namelen);
    f->idxnames.push_back(nm);
    ++f->hdr.nidx;
    f->dirty |= DA_DIRTY_DSHDR;
    set_comps(icb);
    // The directory names a first record before the header counts it: an open that finds the count and
    // no chain refuses the table, one that finds the chain without the count reads no index.
    if ((icb->prev == nullptr && (rc = dawrdir(f)) != 0) || (rc = make_keybld(icb, kcols)) != 0) {
      undo_create(icb, DA_IXF_IDX | DA_IXF_AUX | DA_IXF_HYB);
      daflfcb(f);
      return rc;
    }
  }
  hs_rc_t rc = 0;
  uint32_t made = 0;
  for (int c = 0; c < 3 && rc == 0; ++c) {
    if (!(flags & kCompFlag[c])) continue;
    rc = open_comp(icb, c, true, true);
    if (rc != 0) break;
    made |= kCompFlag[c];
    icb->rec.flags |= kCompFlag[c];
    icb->pub.flags = icb->rec.flags;
    icb->state |= DA_ICBS_REC;
    f->dirty |= DA_DIRTY_IDX;
    if (c == DA_IXC_HYB && (f->dsfhead.pfx.level & 0xff) < 2) {
      f->dsfhead.pfx.variant = 3;
      f->dsfhead.pfx.level = DA_LEVEL;
      f->dirty |= DA_DIRTY_DSFHEAD;
    }
  }
  if (rc == 0) rc = daflfcb(f);
  if (rc != 0) {
    undo_create(icb, made | (flags & (DA_IXF_IDX | DA_IXF_AUX | DA_IXF_HYB)));
    daflfcb(f);
    return rc;
  }
  return 0;
}

hs_rc_t dadropidx(da_fid_t *fid, const char *name, int namelen, uint32_t flags) {
  if (!usable(fid)) return DA_RC_CLOSED;
  if (!can_change(fid)) return HSTRACE(DA_RC_IDXMODE);
  // Handles this object keeps for its WHERE plans do not hold the index against its own drop.
  whixkeepidle(fid, name, namelen);
  da_fcb_t *f = fid->fcb;
  std::lock_guard<std::mutex> g(f->mtx);
  da_icb_t *icb = dafndicb(f, name, namelen);
  if (icb == nullptr) return HSTRACE(DA_RC_NOIDX);
  for (int c = 0; c < 3; ++c)
    if ((flags & kCompFlag[c]) && icb->comp[c].refs != 0) return DA_RC_IDXINUSE;
  bool gone = false;
  drop_comps(icb, flags, &gone);
  return daflfcb(f);
}

namespace {
// Renames the files of component c of an index to the component name for index name `to`.
hs_rc_t rename_comp(da_icb_t *icb, int c, const char *to, int tolen) {
  std::string nm;
  hs_rc_t rc = comp_name(icb, c, to, tolen, &nm);
  if (rc != 0) return rc;
  da_fd_t *mdf = icb->fcb->mdf;
  return mdf->ops.rename(mdf, *icb->comp[c].hdroff, nm.data(), static_cast<int>(nm.size()));
}

// Renames the present components in `which` of an index from one index name to another; on a failure the
// components already renamed are renamed back, so the index stays whole under its first name.
hs_rc_t rename_comps(da_icb_t *icb, uint32_t which, const char *from, int fromlen, const char *to, int tolen) {
  uint32_t done = 0;
  for (int c = 0; c < 3; ++c) {
    if (!(which & kCompFlag[c]) || !present(icb, c)) continue;
    hs_rc_t rc = rename_comp(icb, c, to, tolen);
    if (rc != 0) {
      for (int b = 0; b < c; ++b) {
        if (!(done & kCompFlag[b])) continue;
        hs_rc_t r2 = rename_comp(icb, b, from, fromlen);
        if (r2 != 0)
          hslog("darenidx: Unable to rename %s component back: Member=%s Index=%.*s Reason=%s\n", kCompName[b],
                icb->fcb->lname.c_str(), fromlen, from, hserrtxt(r2));
      }
      return rc;
    }
    done |= kCompFlag[c];
  }
  return 0;
}
}  // namespace

hs_rc_t darenidx(da_fid_t *fid, const char *newname, int newlen, const char *oldname, int oldlen, uint32_t flags) {
  if (!usable(fid)) return DA_RC_CLOSED;
  if (!can_change(fid)) return HSTRACE(DA_RC_IDXMODE);
  if (newname == nullptr || dachkname(newname, newlen) != 0) return HSTRACE(DA_RC_BADARG);
  whixkeepidle(fid, oldname, oldlen);
  whixkeepidle(fid, newname, newlen);
  da_fcb_t *f = fid->fcb;
  std::lock_guard<std::mutex> g(f->mtx);
  da_icb_t *src = dafndicb(f, oldname, oldlen);
  if (src == nullptr) return HSTRACE(DA_RC_NOIDX);
  da_icb_t *dst = dafndicb(f, newname, newlen);
  if (dst != nullptr && dst != src) {
    const uint32_t req = flags & (DA_IXF_IDX | DA_IXF_AUX | DA_IXF_HYB);
    for (int c = 0; c < 3; ++c) {
      if ((req & kCompFlag[c]) && dst->comp[c].refs != 0) return DA_RC_IDXINUSE;
      // Files are renamed under the source's open component: its handles would keep stale names.
      if (src->comp[c].refs != 0) return DA_RC_IDXINUSE;
    }
    for (int c = 0; c < 3; ++c) {
      close_comp(dst->comp[c]);
      close_comp(src->comp[c]);
    }
    // The target's files first move aside under a scratch index name, then the source's files take the
    // target's names, and only then are the target's files deleted: a failure at any step before the
    // delete puts back what moved, so both indexes stay whole; after it the source is whole under its new name.
    char tmp[16];
    std::snprintf(tmp, sizeof tmp, "$%08x", static_cast<unsigned>(dauniq(daseqno())));
    const int tmplen = static_cast<int>(std::strlen(tmp));
    hs_rc_t rc = rename_comps(dst, req, newname, newlen, tmp, tmplen);
    if (rc != 0) return rc;
    rc = rename_comps(src, DA_IXF_IDX | DA_IXF_AUX | DA_IXF_HYB, oldname, oldlen, newname, newlen);
    if (rc != 0) {
      hs_rc_t r2 = rename_comps(dst, req, tmp, tmplen, newname, newlen);
      if (r2 != 0)
        hslog("darenidx: Unable to rename index back: Member=%s Index=%.*s Reason=%s\n", f->lname.c_str(), newlen,
              newname, hserrtxt(r2));
      return rc;
    }
    bool gone = false;
    drop_comps(dst, req, &gone);
    da_idxrec_t &r = src->rec;
    std::memset(r.name, 0, 32);
    std::memcpy(r.name, newname, static_cast<size_t>(newlen));
    r.namelen = static_cast<uint16_t>(newlen);
    src->pub.namelen = newlen;
    src->state |= DA_ICBS_REC;
    for (da_idxname_t &n : f->idxnames) {
      if (daidxname_eq(n.name, n.len, oldname, oldlen)) {
        set_name(&n, newname, newlen);
        break;
      }
    }
  }
  f->dirty |= DA_DIRTY_IDX;
  return daflfcb(f);
}

hs_rc_t daidxinfo(da_fid_t *fid, int32_t column, int32_t *count, da_icbpub_t *const **list) {
  if (!usable(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  if (column < 1 || static_cast<uint32_t>(column) > f->hdr.ncols) return HSTRACE(DA_RC_BADARG);
  std::lock_guard<std::mutex> g(f->mtx);
  *count = 0;
  *list = nullptr;
  if (static_cast<size_t>(column) <= f->colidx.size()) {
    const da_colidx_t *l = f->colidx[static_cast<size_t>(column - 1)];
    if (l != nullptr) {
      *count = l->count;
      *list = l->list.data();
    }
  }
  return 0;
}

hs_rc_t daqueryicb(da_fid_t *fid, const char *name, int namelen, da_icbpub_t **out) {
  *out = nullptr;
  if (!usable(fid)) return DA_RC_CLOSED;
  if (!fid->ownidx.empty()) {
    for (const da_fididx_t &e : fid->ownidx) {
      if (daidxname_eq(e.name.name, e.name.len, name, namelen)) {
        *out = e.pub;
        return 0;
      }
    }
    return DA_RC_NOIDX;
  }
  da_fcb_t *f = fid->fcb;
  std::lock_guard<std::mutex> g(f->mtx);
  da_icb_t *icb = dafndicb(f, name, namelen);
  if (icb == nullptr) return DA_RC_NOIDX;
  *out = &icb->pub;
  return 0;
}

hs_rc_t daidxstamp(da_fid_t *fid, const char *name, int namelen, da_idxstamp_t *out) {
  *out = da_idxstamp_t{};
  if (!usable(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  std::lock_guard<std::mutex> g(f->mtx);
  if (org1(f) || dynlock(f)) return 1;
  da_icb_t *icb = dafndicb(f, name, namelen);
  if (icb == nullptr) return DA_RC_NOIDX;
  out->icb = icb;
  out->writes = icb->writes.load(std::memory_order_acquire);
  for (const da_icbcomp_t &c : icb->comp) out->size += c.size != nullptr ? *c.size : 0;
  return 0;
}

hs_rc_t dasetkeystat(da_fid_t *fid, const char *name, int namelen, const da_keystatrec_t *s) {
  if (!usable(fid)) return DA_RC_CLOSED;
  if (s == nullptr) return HSTRACE(DA_RC_BADARG);
  da_fcb_t *f = fid->fcb;
  std::lock_guard<std::mutex> g(f->mtx);
  da_icb_t *icb = dafndicb(f, name, namelen);
  if (icb == nullptr) return HSTRACE(DA_RC_NOIDX);
  da_idxrec_t &r = icb->rec;
  if (s->low != nullptr) std::memcpy(r.ks.low.data(), s->low, r.keylen);
  if (s->high != nullptr) std::memcpy(r.ks.high.data(), s->high, r.keylen);
  r.statA = s->statA;
  r.ks.statB = s->statB;
  r.ks.statC = s->statC;
  r.statD = s->statD;
  set_pub(icb);
  hs_rc_t rc = write_rec(icb);
  if (rc == 0) icb->state &= ~(DA_ICBS_REC | DA_ICBS_STATS);
  return rc;
}

hs_rc_t daopidx(da_fid_t *fid, const char *name, int namelen, uint32_t flags, da_ixh_t **out) {
  *out = nullptr;
  if (!usable(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  const int c = (flags & DA_IXO_AUX) ? DA_IXC_AUX : (flags & DA_IXO_HYB) ? DA_IXC_HYB : DA_IXC_IDX;
  const bool dyn = dynlock(f);
  if (dyn) flags |= DA_IXO_DIRECT | 0x40 | 0x80;
  da_icb_t *icb;
  {
    std::lock_guard<std::mutex> g(f->mtx);
    icb = dafndicb(f, name, namelen);
  }
  if (icb == nullptr) return HSTRACE(DA_RC_NOIDX);
  auto *h = new (std::nothrow) da_ixh_t;
  if (h == nullptr) return HSTRACE(DA_RC_NOMEM);
  h->fid = fid;
  h->icb = icb;
  h->compno = c;
  h->comp = &icb->comp[c];
  h->oflags = flags;
  h->ncols = icb->pub.ncols;
  h->cols = icb->pub.cols;
  h->keybld = &icb->kb;
  h->ops = {unsupp_rw, unsupp_w, unsupp_size, ixh_close, nullptr, unsupp_flush};
  {
    std::lock_guard<std::mutex> g(fid->m1);
    fid->ixlist.push_back(h);
  }
  hs_rc_t rc = 0;
  const bool update = fid->mode != 0;
  {
    std::lock_guard<std::mutex> g(f->mtx);
    da_icbcomp_t &d = icb->comp[c];
    if (d.fd == nullptr) {
      if (!present(icb, c)) rc = HSTRACE(DA_RC_NOIDX);
      else rc = open_comp(icb, c, false, update);
    } else if (update && d.fd->access == 2) {
      int32_t words[2] = {1, 0};
      rc = d.fd->ops.cntl(d.fd, 10, words);
    }
    if (rc == 0) {
      ++d.refs;
      h->fd = d.fd;
      h->blocksize = d.blocksize;
      h->psize = d.size;
      h->sizeoff = d.sizeoff;
      if (!(flags & DA_IXO_RDONLY) && !dyn && update && *d.state != 1) {
        *d.state = 1;
        icb->state |= DA_ICBS_REC;
      }
      if (org1(f) || dyn) rc = read_size(icb, d);
    }
  }
  if (rc != 0) {
    h->fd = nullptr;
    daclidx(h, 0);
    return rc;
  }
  h->deferred = !(dyn && !(flags & DA_IXO_NOW));
  const int m = fid->mode;
  if (org1(f)) {
    h->ops.read = read_direct;
    if (m != 0) {
      h->ops.write = write_direct;
      h->ops.setsize = ixh_setsize;
      h->ops.flush = ixh_flush;
    }
    h->ops.lock = ixh_lock;
  } else if (m == 0) {
    h->ops.read = ixh_read_rec;
  } else if (m == 2) {
    const bool direct_r = (flags & (DA_IXO_DIRECT | DA_IXO_RDONLY)) != 0;
    h->ops.read = ixh_read_rec;
    if (!(flags & DA_IXO_RDONLY)) h->ops.write = ixh_write;
    h->ops.setsize = ixh_setsize;
    h->ops.flush = ixh_flush;
    if (!direct_r && !(flags & DA_IXO_DIRECT)) h->buf.assign(static_cast<size_t>(h->blocksize), 0);
  } else {
    h->ops.read = ixh_read_rec;
    h->ops.write = ixh_write;
    h->ops.setsize = ixh_setsize;
    if (!(flags & DA_IXO_DIRECT)) h->buf.assign(static_cast<size_t>(h->blocksize), 0);
  }
  if (update) {
    std::lock_guard<std::mutex> g(f->mtx);
    if (icb->state & (DA_ICBS_REC | DA_ICBS_STATS)) {
      if (daflicb(icb) != 0) rc = HSTRACE(DA_RC_WRITE);
    }
  }
  // Components of an encrypted table get the page converters' scratch and work buffers (pages are at most
  // 64 KiB); the B-tree over the component enciphers its pages with the table's cipher (fid->cipher).
  const bool enciphered = (icb->rec.flags & (DA_IXF_CRYPT | DA_IXF_STRONG)) != 0 || fid->cryptword != 0;
  if (rc == 0 && enciphered) {
    h->work.assign(65536, 0);
    h->scratch.assign(65536, 0);
  }
  if (rc != 0) {
    daclidx(h, 0);
    return rc;
  }
  h->keyrange = &icb->keyrange;
  h->nomiss = (icb->rec.flags & 2) != 0;
  // Read opens that read straight from the file may read from an image of it instead.
  const bool readopen = (flags & DA_IXO_RDONLY) != 0 || m == 0;
  h->mappable = readopen && h->buf.empty() && !enciphered && f->lib != nullptr && f->lib->hconn == nullptr;
  if (h->mappable) remap(h);
  {
    std::lock_guard<std::mutex> g(icb->hmtx);
    h->comp->handles.push_back(h);
  }
  *out = h;
  return 0;
}

hs_rc_t daclidx(da_ixh_t *h, int mode) {
  if (h == nullptr) return HSTRACE(DA_RC_BADARG);
  da_fid_t *fid = h->fid;
  da_icb_t *icb = h->icb;
  da_fcb_t *f = icb->fcb;
  hs_rc_t result = 0;
  const char *nm = f->lname.c_str();
  const int nl = static_cast<int>(icb->rec.namelen);
  if (h->comp != nullptr) {
    std::lock_guard<std::mutex> g(icb->hmtx);
    auto &l = h->comp->handles;
    l.erase(std::remove(l.begin(), l.end(), h), l.end());
  }
  if (h->lockstate != 2 && h->ops.lock != nullptr) ixh_lock(h, 2, nullptr, 0);
  if (h->fd != nullptr && !(h->oflags & (DA_IXO_RDONLY | DA_IXO_DIRECT)) && fid->mode != 0 && !org1(f)) {
    hs_rc_t rc = write_block(h);
    if (rc != 0) {
      hslog("daclidx(%d): DAFDWRITE failed: Member=%s Index=%.*s Reason=%s\n", mode, nm, nl, icb->rec.name,
            hserrtxt(rc));
      mode = 1;
      result = rc;
    }
    std::lock_guard<std::mutex> g(f->mtx);
    const int64_t bs = h->blocksize;
    const int64_t fblocks = (*h->fd->psize + bs - 1) / bs, lblocks = (daixhsize(h) + bs - 1) / bs;
    if (fblocks != lblocks) {
      hslog("daclidx(%d): Index size mismatch: Member=%s Index=%.*s Kind=%s ICB=%lld DAIO=%lld\n", mode, nm, nl,
            icb->rec.name, kCompName[h->compno], static_cast<long long>(daixhsize(h)),
            static_cast<long long>(*h->fd->psize));
      *h->comp->state = 1;
    } else if (mode != 2) {
      *h->comp->state = mode;
    }
    icb->state |= DA_ICBS_REC;
    if (daflicb(icb) != 0) {
      hslog("daclidx(%d): daflicb failed: Member=%s Index=%.*s Reason=%s\n", mode, nm, nl, icb->rec.name,
            hserrtxt(DA_RC_WRITE));
      result = HSTRACE(DA_RC_WRITE);
    } else {
      icb->state &= ~DA_ICBS_SIZE;
    }
  }
  if (h->fd != nullptr) {
    unmap_all(h);
    std::lock_guard<std::mutex> g(f->mtx);
    if (--h->comp->refs <= 0) {
      h->comp->refs = 0;
      close_comp(*h->comp);
    }
  }
  {
    std::lock_guard<std::mutex> g(fid->m1);
    fid->ixlist.erase(std::remove(fid->ixlist.begin(), fid->ixlist.end(), h), fid->ixlist.end());
  }
  delete h;
  return result;
}

namespace {
// Re-reads the parts of an index record that another process changes (the FCB mutex is held).
hs_rc_t reread_rec(da_fcb_t *f, da_icb_t *icb) {
  std::vector<uint8_t> b(idxrec_length(icb->rec.keylen, static_cast<uint32_t>(icb->rec.cols.size())));
  hs_rc_t rc = damdfrd(f->mdf, b.data(), static_cast<int32_t>(b.size()), icb->recoff);
  da_idxrec_t r;
  if (rc == 0) rc = idxrec_decode(b.data(), b.size(), &r);
  if (rc == 0 && (r.keylen != icb->rec.keylen || r.cols.size() != icb->rec.cols.size())) rc = HSTRACE(DA_RC_BADFMT);
  if (rc != 0) return rc;
  da_idxrec_t &m = icb->rec;
  m.next = r.next;
  m.idxhdr = r.idxhdr;
  m.idxsize = r.idxsize;
  m.statA = r.statA;
  m.statD = r.statD;
  m.idxstate = r.idxstate;
  m.hybstate = r.hybstate;
  m.hybhdr = r.hybhdr;
  m.hybsize = r.hybsize;
  m.ks.statB = r.ks.statB;
  m.ks.statC = r.ks.statC;
  std::memcpy(m.ks.low.data(), r.ks.low.data(), m.keylen);
  std::memcpy(m.ks.high.data(), r.ks.high.data(), m.keylen);
  set_pub(icb);
  return 0;
}

hs_rc_t sync_fib(da_fd_t *fd, const da_icb_t *icb) {
  int32_t words[2] = {0, 0};
  hs_rc_t rc = fd->ops.cntl(fd, 9, words);
  if (rc != 0) hslog("darfmdf: DA_FDSYNCFIB failed for idx=%.*s\n", static_cast<int>(icb->rec.namelen), icb->rec.name);
  return rc;
}
}  // namespace

hs_rc_t darficbs(da_fid_t *fid) {
  if (!usable(fid)) return DA_RC_CLOSED;
  da_fcb_t *f = fid->fcb;
  std::vector<da_ixh_t *> hs;
  {
    std::lock_guard<std::mutex> g(fid->m1);
    hs = fid->ixlist;
  }
  std::vector<da_icb_t *> done;
  for (da_ixh_t *h : hs) {
    da_icb_t *icb = h->icb;
    if (std::find(done.begin(), done.end(), icb) == done.end()) {
      done.push_back(icb);
      std::lock_guard<std::mutex> g(f->mtx);
      hs_rc_t rc = reread_rec(f, icb);
      if (rc != 0) return rc;
    }
    if (h->fd != nullptr) {
      hs_rc_t rc = sync_fib(h->fd, icb);
      if (rc != 0) return rc;
    }
    h->refresh = false;
    std::lock_guard<std::mutex> g(h->bufmtx);
    h->bufblk = -1;
    h->bufdirty = false;
  }
  return 0;
}

hs_rc_t darfidx(da_fcb_t *f) {
  hs_rc_t last = 0;
  // The indexes with an open component: none of them can be dropped while it stays open.
  std::vector<da_icb_t *> open;
  {
    std::lock_guard<std::mutex> g(f->mtx);
    for (da_icb_t *icb = f->icbhead; icb != nullptr; icb = icb->next) {
      bool any = false;
      for (const da_icbcomp_t &c : icb->comp) any = any || c.fd != nullptr;
      if (!any) continue;
      open.push_back(icb);
      hs_rc_t rc = reread_rec(f, icb);
      if (rc != 0) {
        last = rc;
        continue;
      }
      for (const da_icbcomp_t &c : icb->comp)
        if (c.fd != nullptr && (rc = sync_fib(c.fd, icb)) != 0) last = rc;
    }
  }
  for (da_icb_t *icb : open) {
    for (const da_icbcomp_t &c : icb->comp) {
      hs_rc_t rc = run_callbacks(icb, &c, nullptr);
      if (rc != 0) last = rc;
    }
  }
  return last;
}
