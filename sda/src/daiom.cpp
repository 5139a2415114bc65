// The file control block: create and open of a table's metadata and data files, the shared block of all the
// handles of one table in a process, mode changes, flush, write-back and release, revision update, re-read.
#include "daiom.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <random>

#include "daaclio.h"
#include "dafiocb.h"
#include "dafprim.h"
#include "daiocb.h"
#include "daliom.h"
#include "damember.h"
#include "damlock.h"
#include "dastrpool.h"
#include "daviocb.h"
#include "daqvcry.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {
constexpr hs_rc_t DA_RC_NOENC = hs_rc(0x80000258), DA_RC_NOENCNAME = hs_rc(0x80000259),
                  DA_RC_NOMODE2 = hs_rc(0x80000268), DA_RC_BADORG = hs_rc(0x80000235),
                  DA_RC_ORG1 = hs_rc(0x8000023F), DA_RC_NODPF = hs_rc(0x8000025E);

// The member name without its blank padding.
int trimmed_len(const char *name, int len) {
  while (len > 0 && name[len - 1] == ' ') --len;
  return len;
}

void set_names(da_fcb_t *f, const char *name, int len) {
  f->namelen = static_cast<uint16_t>(len);
  std::memset(f->name, ' ', 32);
  std::memcpy(f->name, name, static_cast<size_t>(len));
  f->lname.clear();
  for (int i = 0; i < trimmed_len(name, len); ++i)
    f->lname.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(name[i]))));
}

da_fcb_t *new_fcb(da_lib_t *lib, const da_openreq_t *req) {
  da_fcb_t *f = new (std::nothrow) da_fcb_t;
  if (f == nullptr) return nullptr;
  f->lib = lib;
  f->refcnt = 1;
  f->mode = req->mode;
  f->options = req->options;
  f->stor = req->stor;
  std::memset(f->encname, ' ', 32);
  lib->list2.push_front(f);
  return f;
}

da_pathl_t meta_paths(const da_lib_t *lib, int32_t org) { return org == 1 ? da_pathl_t{lib->primary} : lib->meta; }
da_pathl_t data_paths(const da_lib_t *lib, int32_t org) { return org == 1 ? da_pathl_t{lib->primary} : lib->data; }

// The data file of a data set on a Hadoop library lies in the data set's own data directory, made when
// missing. `what` is the log line of a failure.
hs_rc_t hadoop_data_paths(da_fcb_t *f, const char *what, da_pathl_t *out) {
  da_memname_t nm;
  nm.len = static_cast<uint16_t>(std::min<size_t>(f->lname.size(), sizeof nm.name));
  std::memcpy(nm.name, f->lname.data(), nm.len);
  da_path_t *dir = nullptr;
  hs_rc_t rc = dagdsdir(f->lib, &nm, &dir);
  if (rc != 0) {
    hslog(what, static_cast<int>(f->lname.size()), f->lname.c_str());
    return rc;
  }
  out->assign(1, *dir);
  delete dir;
  return 0;
}

hs_rc_t write_at(da_fcb_t *f, const void *buf, int32_t len, int64_t *off) { return damdfwr(f->mdf, buf, len, off); }

void take_up_stored(da_fcb_t *f);

// A writer that holds the table without a share mode: concurrent-access tables and dynamic-lock opens take up
// other processes' changes under their own locks.
bool takes_up(const da_fcb_t *f) {
  return f->mode >= 2 && f->hdr.org != 1 && !(f->options & DA_OPT_DYNLOCK) && f->mdf != nullptr && !f->detached;
}

hs_rc_t write_hdr(da_fcb_t *f) {
  if (takes_up(f)) take_up_stored(f);
  uint8_t b[DA_DSHDR_LEN];
  dshdr_encode(f->hdr, b);
  int64_t off = f->dsfhead.slot[DA_SLOT_DSHDR];
  const hs_rc_t rc = write_at(f, b, DA_DSHDR_LEN, &off);
  if (rc == 0) danotehdr(f);
  return rc;
}

hs_rc_t write_dsfhead(da_fcb_t *f) {
  if (takes_up(f)) take_up_stored(f);
  uint8_t b[DA_DSFHEAD_LEN];
  dsfhead_encode(f->dsfhead, b);
  int64_t off = f->diroff;
  const hs_rc_t rc = write_at(f, b, DA_DSFHEAD_LEN, &off);
  if (rc == 0) danotedir(f);
  return rc;
}

// Another process changes a table's counts, never the row geometry of a table whose rows have a layout.
bool same_geometry(const da_dshdr_t &o, const da_dshdr_t &h) {
  return o.rowlen == 0 || (h.rowlen == o.rowlen && h.rowlen2 == o.rowlen2 && h.storedrowlen == o.storedrowlen &&
                           h.blocklen == o.blocklen && h.rowsperblock == o.rowsperblock && h.padding == o.padding &&
                           h.org == o.org);
}

// Before a writer without a share mode writes its header or directory back: the counts another process
// stored since this block last read or wrote them are taken up where this block did not change them itself.
// Two processes holding one table this way (one deleting rows, the other appending, each through a table
// handle of its own) would otherwise write back their own headers over each other's, losing the appended rows,
// or the deleted-row count beside a delete map that marks the rows (a later open takes the count from the
// bits again, but the processes holding the table go on with the wrong one). Rows appended by both, or
// deletes made by both, cannot be joined: the block's own counts are written and the conflict is logged.
void take_up_stored(da_fcb_t *f) {
  uint8_t b[DA_DSHDR_LEN];
  da_dsfhead_t d;
  da_dshdr_t h;
  hs_rc_t rc = damdfrd(f->mdf, b, DA_DSFHEAD_LEN, f->diroff);
  if (rc == 0) rc = dsfhead_decode(b, DA_DSFHEAD_LEN, &d);
  if (rc == 0) rc = damdfrdhdr(f->mdf, b, d.slot[DA_SLOT_DSHDR]);
  if (rc == 0) rc = dshdr_decode(b, DA_DSHDR_LEN, &h);
  // What cannot be read, or was stored with another layout, is not taken up: the write goes on as it was.
  if (rc != 0 || !same_geometry(f->hdr, h) || h.rows < 0 || h.deleted < 0) return;
  const auto was = f->stored;
  const bool rows_moved = h.rows != was.rows;
  const bool dels_moved = h.deleted != was.deleted || d.slot[DA_SLOT_DELMAP] != was.dmoff;
  if (!rows_moved && !dels_moved) return;
  const bool own_rows = f->hdr.rows != was.rows;
  const bool own_dels = f->hdr.deleted != was.deleted || f->dsfhead.slot[DA_SLOT_DELMAP] != was.dmoff;
  if (rows_moved && own_rows) {
    hslog("daflfcb: %s: another process changed the row count from %lld to %lld, this one to %lld\n",
          f->lname.c_str(), static_cast<long long>(was.rows), static_cast<long long>(h.rows),
          static_cast<long long>(f->hdr.rows));
  } else if (rows_moved) {
    // Index readers of other threads read the row count without a lock: stored whole.
    std::atomic_ref<int64_t>(f->hdr.rows).store(h.rows, std::memory_order_release);
    f->stored.rows = h.rows;
  }
  // The delete map is replaced only where no cursor of this process can be reading it: after the last
  // handle let go, or under the row-I/O lock held exclusively (appends and deletes write the header so).
  if (!dels_moved || !(f->refcnt <= 0 || daioholds(f))) return;
  if (own_dels) {
    hslog("daflfcb: %s: another process changed the deleted rows from %lld to %lld, this one to %lld\n",
          f->lname.c_str(), static_cast<long long>(was.deleted), static_cast<long long>(h.deleted),
          static_cast<long long>(f->hdr.deleted));
    return;
  }
  // The other's delete map becomes this block's, with its counts, once it loads whole: a map the other
  // process is still writing does not (its counts and bits disagree), and this block's stays.
  const int64_t olddel = f->hdr.deleted, olddmrows = f->hdr.dmrows, oldslot = f->dsfhead.slot[DA_SLOT_DELMAP];
  const uint32_t oldreuse = f->hdr.reuse;
  f->hdr.deleted = h.deleted;
  f->hdr.reuse = h.reuse;
  f->hdr.dmrows = h.dmrows;
  f->dsfhead.slot[DA_SLOT_DELMAP] = d.slot[DA_SLOT_DELMAP];
  da_dmap_t *fresh = nullptr;
  if (d.slot[DA_SLOT_DELMAP] >= 0) {
    // Its pages may lie past the end of the metadata file as this process knew it: the file's block is
    // read again first, which takes the sizes of its partitions as they are now.
    int32_t w[2] = {0, 0};
    rc = f->mdf->ops.cntl(f->mdf, 9, w);
    if (rc == 0) rc = dadmload(&f->dmhost, &fresh, DA_DMCOUNT_REFUSE);
  }
  if (rc != 0) {
    f->hdr.deleted = olddel;
    f->hdr.reuse = oldreuse;
    f->hdr.dmrows = olddmrows;
    f->dsfhead.slot[DA_SLOT_DELMAP] = oldslot;
    return;
  }
  dadmfree(&f->dmap);
  f->dmap = fresh;
  f->stored.deleted = h.deleted;
  f->stored.reuse = h.reuse;
  f->stored.dmrows = h.dmrows;
  f->stored.dmoff = d.slot[DA_SLOT_DELMAP];
}

hs_rc_t write_owner(da_fcb_t *f) {
  uint8_t b[DA_OWNER_LEN];
  owner_encode(f->owner, b);
  int64_t off = f->dsfhead.slot[DA_SLOT_OWNER];
  return write_at(f, b, DA_OWNER_LEN, &off);
}

// Appends a record and keeps its offset in `slot`.
hs_rc_t append(da_fcb_t *f, const uint8_t *b, int32_t len, int slot) {
  int64_t off = -1;
  hs_rc_t rc = write_at(f, b, len, &off);
  if (rc == 0) f->dsfhead.slot[slot] = off;
  return rc;
}

// Lets go of the block lock an organisation-1 open holds over its reads.
void open_unlock(da_fcb_t *f) {
  if (!f->openlock) return;
  f->openlock = false;
  f->mdf->ops.cntl(f->mdf, DA_ACL_UNLOCK, nullptr);
}

// Releases a block that never became usable: no write-back of its records.
hs_rc_t fail(da_fcb_t *f, hs_rc_t rc) {
  open_unlock(f);
  f->refcnt = 1;
  dafrfcb(f, DA_FR_DISCARD);
  return rc;
}

void fill_header(da_fcb_t *f, const da_openreq_t *req) {
  da_dshdr_t &h = f->hdr;
  h.dmrows = req->dmrows;
  h.valA = req->valA;
  h.valB = req->valB;
  std::memcpy(h.conv, req->conv, 8);
  h.org = static_cast<uint32_t>(req->org);
  std::memcpy(h.memtype, req->memtype, 8);
  std::memcpy(h.crdt, req->crdt, 8);
  std::memcpy(h.moddt, req->crdt, 8);
  h.valD = req->valD;
  h.valE = req->valE;
  std::memcpy(h.encname, req->encname, 32);
  h.encnum = static_cast<uint32_t>(req->encnum);
  if (req->valF > 0) h.valF = req->valF;
  h.valG = req->valG;
  h.valH = req->valH;
  std::memcpy(h.valI, req->valI, 32);
  h.labellen = std::min<uint16_t>(req->labellen, 256);
  std::memcpy(h.label, req->label, h.labellen);
  uint32_t fl = 0x60;
  if (req->options & DA_OPT_SORT) fl |= 0x10;
  if (req->options & 0x100000) fl |= 0x100;
  if (req->options & 0x800000) fl |= 0x200;
  if (req->options & 0x20000000) fl |= 0x800;
  if (req->hdrwarn == 1) fl |= DA_HF_HDRWARN;
  if (req->valJ > 0) {
    fl |= 0x1000;
    h.valJ = req->valJ;
    h.valK = req->valK;
  }
  // The access text is never stored: the header keeps a salted verifier that can check a text offered
  // later and is of no use as a key.
  if ((req->options & DA_OPT_STOREACC) && req->acclen >= 1) {
    std::random_device rd;
    for (uint8_t &b : h.salt) b = static_cast<uint8_t>(rd());
    daaccverify(h.salt, req->access, std::min(req->acclen, 64), h.access);
    fl |= DA_HF_ACCESS;
  }
  h.flags = fl;
}

void keep_key(da_fcb_t *f, const da_openreq_t *req) {
  f->keylen = std::clamp(req->acclen, 0, 64);
  std::memcpy(f->key, req->access, static_cast<size_t>(f->keylen));
}

// Looks up the converter a create asks for (compression, encryption or strong encryption): the header's
// flags and normalised converter name, the organisation its capabilities choose, and the checks that it can
// do what is asked.
hs_rc_t find_converter(da_fcb_t *f, const da_openreq_t *req) {
  f->xc = new (std::nothrow) da_fcbxc_t;
  if (f->xc == nullptr) return HSTRACE(DA_RC_NOMEM);
  da_dshdr_t &h = f->hdr;
  const bool compress = (req->options & DA_OPT_COMPRESS) != 0;
  const bool cipher = (req->options & (DA_OPT_ENCRYPT | DA_OPT_STRONG)) != 0;
  if (compress) h.flags |= DA_HF_COMPRESS;
  if (req->options & DA_OPT_ENCRYPT) h.flags |= DA_HF_ENCRYPT;
  if (req->options & DA_OPT_STRONG) h.flags |= DA_HF_STRONG;
  daxcname(compress ? DA_XC_COMPRESS : DA_XC_ENCRYPT, req->conv, h.conv);
  hs_rc_t rc = daxcfind(h.conv, &f->xc->xc);
  if (rc != 0) return rc;
  f->xc->caps = f->xc->xc->initstate;
  h.org = (f->xc->caps & DA_XC_CAPFIXED) ? 4 : 3;
  if (compress && !(f->xc->caps & DA_XC_CAPCOMPRESS)) return HSTRACE(DA_RC_NOCOMPRESS);
  if (cipher && !(f->xc->caps & DA_XC_CAPENCRYPT)) return HSTRACE(DA_RC_NOCIPHER);
  if (compress || (req->options & DA_OPT_STRONG)) std::memcpy(f->xc->blockvals, req->blockvals, sizeof req->blockvals);
  return 0;
}

// The key a table's converter takes: the 64-byte strong-encryption key for strong encryption, the access
// text for encryption. The header's access-text field holds only a verifier, so it is never a key.
void converter_key(const da_dshdr_t &h, const uint8_t *strongkey, const char *access, int32_t acclen,
                   da_xcreq_t *xr) {
  if (h.flags & DA_HF_STRONG) {
    xr->key = strongkey;
    xr->keylen = 64;
  } else if (h.flags & DA_HF_ENCRYPT) {
    xr->key = reinterpret_cast<const uint8_t *>(access);
    xr->keylen = acclen;
  }
}

// Opens the converter's instance for this block (mode DA_XCM_*); a create fills the record.
hs_rc_t open_converter(da_fcb_t *f, const da_openreq_t *req, uint32_t mode) {
  if (req->acclen < 0 || req->acclen > 64) return HSTRACE(DA_RC_BADARG);
  da_xcreq_t xr;
  converter_key(f->hdr, req->strongkey, req->access, req->acclen, &xr);
  xr.rec = f->xc->rec;
  xr.type = f->xc->blockvals[0];
  da_xcargs_t a;
  a.arg[0] = &xr;
  a.arg[7] = reinterpret_cast<void *>(static_cast<uintptr_t>(mode));
  hs_rc_t rc = daxcopen(a, f->hdr.conv, &f->xc->inst);
  if (rc == 0 && xr.recstate > 0) f->xc->recstate = 1;
  return rc;
}

hs_rc_t write_xchead(da_fcb_t *f) {
  uint8_t b[DA_XCHEAD_LEN];
  body_encode(f->xc->rec, sizeof f->xc->rec, b);
  int64_t off = f->dsfhead.slot[DA_SLOT_XCHEAD];
  if (off < 0) {
    hs_rc_t rc = write_at(f, b, DA_XCHEAD_LEN, &off);
    if (rc == 0) f->dsfhead.slot[DA_SLOT_XCHEAD] = off;
    return rc;
  }
  return write_at(f, b, DA_XCHEAD_LEN, &off);
}

// The partition files of a table whose writers start a new partition every rows-per-partition rows
// (plain rows and enciphered rows with a partition size): a partition begins at every multiple of those rows
// that the files or the row count reach, and only the last partition may be empty. A directory that filled
// may have added partitions between them, which keep the rows where they are. A partition file cut short
// moves every later row to a wrong offset, so it is damage, not a count to correct.
hs_rc_t check_parts(da_fcb_t *f, int64_t L) {
  const da_dshdr_t &h = f->hdr;
  const int64_t rpp = dariorpp(h);
  const da_node_t *n = f->dpf->node;
  if (rpp <= 0 || n == nullptr || n->parts.size() < 2) return 0;
  if (rpp > INT64_MAX / L) {
    hslog("daopfcb: Rows per partition of %s cannot be: %lld\n", f->lname.c_str(), static_cast<long long>(rpp));
    return HSTRACE(DA_RC_INTERNAL);
  }
  const int64_t B = rpp * L, size = *f->dpf->psize;
  const int64_t reach = std::max(size, h.rows > INT64_MAX / L ? INT64_MAX : h.rows * L);
  const int64_t need = reach > 0 ? (reach - 1) / B : 0;  // boundaries inside what the files or the count reach
  int64_t found = 0;
  bool empty = false;
  const size_t last = n->parts.size() - 1;
  for (size_t i = 0; i <= last; ++i) {
    const da_part_t &p = n->parts[i];
    // An empty partition that the next one starts at the same row (a writer that moved on to a new file
    // before writing any row into it) holds nothing and shifts no row.
    if (i < last && p.end < p.start && n->parts[i + 1].start == p.start) continue;
    if (i < last && p.end < p.start) empty = true;
    if (i > 0 && p.start > 0 && p.start < reach && p.start % B == 0) ++found;
  }
  if (!empty && found == need) return 0;
  hslog("daopfcb: Data partitions of %s do not hold the rows of their partitions: Partitions=%d Bytes=%lld "
        "Rows=%lld RowsPerPartition=%lld\n", f->lname.c_str(), static_cast<int>(n->parts.size()),
        static_cast<long long>(size), static_cast<long long>(h.rows), static_cast<long long>(rpp));
  return HSTRACE(DA_RC_INTERNAL);
}

// A writer that ended without writing its header (killed during an append) leaves a row count that differs
// from the rows its data file holds. Plain rows: the count becomes the whole rows the file holds (a partial
// row at the end is not counted and is written over by the next append). Block layout: a count beyond the
// whole blocks present is cut back to them. Enciphered rows and concurrent access write their header after
// the rows, so a count beyond the rows there is a file cut at its end: it is lowered. With a partition
// size, the correction is for the last partition only: a partition cut short before it refuses the open.
// Only the image changes; an update open writes it back.
hs_rc_t count_rows_there(da_fcb_t *f, int32_t mode) {
  da_dshdr_t &h = f->hdr;
  if (h.org > 2 || (h.flags & DA_HF_BLOCKS) || h.rowlen == 0 || f->dpf == nullptr || f->dpf->psize == nullptr) return 0;
  const bool rows1 = h.org == 1 || h.org == 2;
  const int64_t size = *f->dpf->psize, L = rows1 ? h.storedrowlen : h.rowlen;
  if (L <= 0) return 0;
  int64_t there;
  if (h.flags & 0x1000) {
    if (h.org != 0 || h.blocklen == 0 || h.rowsperblock == 0) return 0;
    const int64_t blocks = size / h.blocklen;
    there = blocks * h.rowsperblock + std::min<int64_t>(h.rowsperblock, (size % h.blocklen) / L);
    if (h.rows <= there) return 0;
  } else {
    if (h.org != 1 && (h.partsize > 0))
      if (hs_rc_t rc = check_parts(f, L); rc != 0) return rc;
    there = size / L;
    if (rows1 && h.rows <= there) return 0;
  }
  if (there == h.rows) return 0;
  hslog("daopfcb: Row count of %s is %lld, its data file holds %lld rows\n", f->lname.c_str(),
        static_cast<long long>(h.rows), static_cast<long long>(there));
  h.rows = there;
  if (mode != 0) f->dirty |= DA_DIRTY_DSHDR;
  return 0;
}

// The row geometry of a table with columns is what its columns give (the column layer made it from them):
// a header whose row length, stored row length or block length differs was damaged, and reading with it
// would cut every row at the wrong place.
hs_rc_t check_layout(da_fcb_t *f) {
  const da_dshdr_t &h = f->hdr;
  if (h.ncols == 0 || f->vars == nullptr) return 0;
  da_layin_t in;
  in.hflags = h.flags;
  in.org = h.org;
  in.reqblock = static_cast<int32_t>(std::min<uint32_t>(h.blocklen, INT32_MAX));
  in.valJ = h.valJ;
  in.dmrows = h.dmrows;
  da_rowlayout_t lay;
  if (dacalclayout(f->vars, static_cast<int32_t>(h.ncols), in, &lay) == 0 && lay.rowlen == h.rowlen &&
      lay.storedrowlen == h.storedrowlen && int64_t{h.blocklen} == int64_t{h.rowlen} * h.rowsperblock)
    return 0;
  hslog("daopfcb: Row layout of %s differs from its columns: Rowlen=%u Storedlen=%u Blocklen=%u Rows/block=%u\n",
        f->lname.c_str(), h.rowlen, h.storedrowlen, h.blocklen, h.rowsperblock);
  return HSTRACE(DA_RC_INTERNAL);
}

hs_rc_t open_mdf(da_fcb_t *f, const da_openreq_t *req, const std::string &comp, bool create) {
  da_fdparm_t p;
  p.name = comp;
  p.paths = meta_paths(f->lib, req->org);
  p.hconn = f->lib->hconn;
  p.flags = (create ? DAF_CREATE | DAF_FIRSTPATH : 0) | (req->mode != 0 ? DAF_RDWR : DAF_RDONLY) |
            ((req->options & DA_OPT_OLDFMT) ? DAF_OLDFMT : 0) | (req->org != 1 ? DAF_SHARENODE : 0);
  mdf_encparms enc;
  return dafdopn(&p, create ? &enc : nullptr, &f->mdf);
}
}  // namespace

hs_rc_t dawrhdr(da_fcb_t *fcb) { return write_hdr(fcb); }

hs_rc_t dawrdir(da_fcb_t *fcb) {
  const hs_rc_t rc = write_dsfhead(fcb);
  if (rc == 0) fcb->dirty &= ~DA_DIRTY_DSFHEAD;
  return rc;
}

void danotehdr(da_fcb_t *fcb) {
  fcb->stored.rows = fcb->hdr.rows;
  fcb->stored.deleted = fcb->hdr.deleted;
  fcb->stored.dmrows = fcb->hdr.dmrows;
  fcb->stored.reuse = fcb->hdr.reuse;
}

void danotedir(da_fcb_t *fcb) { fcb->stored.dmoff = fcb->dsfhead.slot[DA_SLOT_DELMAP]; }

int64_t daxcblklen(const da_fcb_t *fcb) {
  if (fcb->xc == nullptr) return 0;
  const int64_t extra = fcb->xc->inst != nullptr ? fcb->xc->inst->overhead : 0;
  return static_cast<int64_t>(fcb->hdr.blocklen) + fcb->hdr.padding + extra;
}

hs_rc_t daxcprove(const da_fcb_t *fcb, const uint8_t *key, int32_t keylen, uint32_t mode) {
  if (fcb->xc == nullptr) return 0;
  if (keylen < 0 || keylen > 64) return HSTRACE(DA_RC_BADARG);
  da_xcreq_t xr;
  xr.key = key;
  xr.keylen = keylen;
  // Only a create writes the record: a proof reads it.
  xr.rec = const_cast<uint8_t *>(fcb->xc->rec);
  da_xcargs_t a;
  a.arg[0] = &xr;
  a.arg[7] = reinterpret_cast<void *>(static_cast<uintptr_t>(mode & ~DA_XCM_CREATE));
  da_xcinst_t *inst = nullptr;
  hs_rc_t rc = daxcopen(a, fcb->hdr.conv, &inst);
  daxcclose(inst);
  return rc;
}

hs_rc_t dachkacc(const da_fcb_t *fcb, const char *text, int32_t len, bool use_stored) {
  if (len < 0 || len > 64) return HSTRACE(DA_RC_BADACCESS);
  if (use_stored && (fcb->hdr.flags & DA_HF_ACCESS)) {
    uint8_t v[12];
    daaccverify(fcb->hdr.salt, text, len, v);
    return std::memcmp(v, fcb->hdr.access, 12) == 0 ? 0 : HSTRACE(DA_RC_BADACCESS);
  }
  if (len != fcb->keylen || std::memcmp(text, fcb->key, static_cast<size_t>(len)) != 0) return HSTRACE(DA_RC_BADACCESS);
  return 0;
}

hs_rc_t dacrfcb(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *acc, da_fcb_t **out) {
  (void)acc;
  *out = nullptr;
  da_fcb_t *f = new_fcb(lib, req);
  if (f == nullptr) return HSTRACE(DA_RC_NOMEM);
  f->dsfhead.ctime = static_cast<uint32_t>(time(nullptr));
  f->dsfhead.cflag = req->org == 1 ? 0 : 1;
  fill_header(f, req);
  if (req->encnum == 0) {
    if (req->org != 1) return fail(f, HSTRACE(DA_RC_NOENC));
    f->hdr.encnum = 28;
  }
  if (req->encname[0] == 0) {
    if (req->org != 1) return fail(f, HSTRACE(DA_RC_NOENCNAME));
    std::memset(f->hdr.encname, ' ', 32);
  }
  if (da_gcb != nullptr && da_gcb->optspresent) {
    f->encnum = f->hdr.encnum;
    std::memcpy(f->encname, f->hdr.encname, 32);
  }
  std::memset(f->hdrblk, ' ', 8);
  std::memcpy(f->owner.text, req->owner, 28);
  if (req->options & (DA_OPT_COMPRESS | DA_OPT_ENCRYPT | DA_OPT_STRONG)) {
    if (hs_rc_t rc = find_converter(f, req); rc != 0) return fail(f, rc);
  }
  keep_key(f, req);
  if (req->org != 1) f->hdr.partsize = req->partsize;

  // Name and create the metadata file; an unnamed member takes a new unique name until one is free.
  const bool unnamed = req->namelen == 0 || req->name[0] == ' ';
  hs_rc_t rc;
  std::string comp;
  for (int tries = 0;; ++tries) {
    if (unnamed) {
      std::string n = dauniqname(0);
      std::memset(req->name, ' ', 32);
      std::memcpy(req->name, n.data(), n.size());
      req->namelen = static_cast<uint16_t>(n.size());
    }
    set_names(f, req->name, std::min<int>(req->namelen, 32));
    if (dacompnm(0, f->lname.data(), static_cast<int>(f->lname.size()), nullptr, 0, &comp) < 0)
      return fail(f, HSTRACE(DA_RC_INTERNAL));
    rc = open_mdf(f, req, comp, true);
    if (unnamed) dauniqnext();
    if (rc == DA_RC_EXISTS && unnamed && tries < 1000) continue;
    break;
  }
  if (rc < 0) return fail(f, rc);

  uint8_t b[DA_XCHEAD_LEN];
  int64_t off = -1;
  dsfhead_encode(f->dsfhead, b);
  if ((rc = write_at(f, b, DA_DSFHEAD_LEN, &off)) != 0) return fail(f, rc);
  f->diroff = off;
  dshdr_encode(f->hdr, b);
  if ((rc = append(f, b, DA_DSHDR_LEN, DA_SLOT_DSHDR)) != 0) return fail(f, rc);
  danotehdr(f);
  danotedir(f);
  body_encode(f->hdrblk, sizeof f->hdrblk, b);
  if ((rc = append(f, b, DA_HDRBLK_LEN, DA_SLOT_HDRBLK)) != 0) return fail(f, rc);
  owner_encode(f->owner, b);
  if ((rc = append(f, b, DA_OWNER_LEN, DA_SLOT_OWNER)) != 0) return fail(f, rc);
  body_encode(f->sort, sizeof f->sort, b);
  if ((rc = append(f, b, DA_SORT_LEN, DA_SLOT_SORT)) != 0) return fail(f, rc);

  // The converter's instance in create mode: a cipher makes the table's salt and key verifier, which its
  // record keeps. The fixed-block and variable-block control blocks belong to their cursors.
  if (f->xc != nullptr) {
    if ((rc = open_converter(f, req, DA_XCM_CREATE)) != 0) {
      return fail(f, rc == DA_RC_WRONGKEY || rc == DA_RC_BADARG ? rc : HSTRACE(DA_RC_CONVOPEN));
    }
    if ((f->xc->caps & DA_XC_CAPRECORD) && (rc = write_xchead(f)) != 0) return fail(f, rc);
  }

  // The data file; its block lives in the metadata file.
  da_fdparm_t p;
  if (dacompnm(1, f->lname.data(), static_cast<int>(f->lname.size()), nullptr, 0, &p.name) < 0)
    return fail(f, HSTRACE(DA_RC_INTERNAL));
  if (lib->hconn != nullptr && req->org != 1) {
    if ((rc = hadoop_data_paths(f, "dacrfcb: Unable to access the data path for hdfs data set\n", &p.paths)) != 0)
      return fail(f, rc);
  } else {
    p.paths = data_paths(lib, req->org);
  }
  p.flags = DAF_CREATE | DAF_RDWR;
  p.mdf = f->mdf;
  p.value = req->dpfvalue;
  if ((req->options & DA_OPT_RANDPATH) && p.paths.size() > 1) {
    p.flags |= DAF_STARTPATH;
    p.startpath = dalibrand(lib, static_cast<int>(p.paths.size()));
  }
  mdf_encparms enc;
  if ((rc = dafdopn(&p, &enc, &f->dpf)) < 0) return fail(f, rc);
  f->dsfhead.slot[DA_SLOT_DPF] = p.blkoff;
  if (f->hdr.org == 4 && f->xc != nullptr && (rc = dafbcbxc(f, false)) != 0) return fail(f, rc);
  if ((rc = write_dsfhead(f)) != 0) return fail(f, rc);
  dadmbind(f, &f->dmhost);
  std::memcpy(f->fileid, req->fileid, 24);
  *out = f;
  return 0;
}

namespace {
hs_rc_t open_fcb(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *acc, da_fcb_t **out);
}  // namespace

hs_rc_t daopfcb(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *acc, da_fcb_t **out) {
  // A dynamic-lock open reads the metadata under the member's dynamic lock (exclusive for update opens),
  // so it never sees another process's change half made.
  da_lock_t *dyn = (req->options & DA_OPT_DYNLOCK) ? static_cast<da_lock_t *>(req->memlock) : nullptr;
  if (dyn != nullptr) {
    hs_rc_t rc = dalkdyn(dyn, req->mode != 0 ? 2 : 1);
    if (rc != 0) {
      *out = nullptr;
      return rc;
    }
  }
  hs_rc_t rc = open_fcb(lib, req, acc, out);
  if (dyn != nullptr) {
    hs_rc_t r2 = dalkdyn(dyn, 0);
    if (r2 != 0 && rc >= 0) {
      if (*out != nullptr) dafrfcb(*out, DA_FR_DISCARD);
      *out = nullptr;
      rc = r2;
    }
  }
  return rc;
}

namespace {
hs_rc_t open_fcb(da_lib_t *lib, da_openreq_t *req, const mdf_encparms *acc, da_fcb_t **out) {
  (void)acc;
  *out = nullptr;
  da_fcb_t *f = new_fcb(lib, req);
  if (f == nullptr) return HSTRACE(DA_RC_NOMEM);
  set_names(f, req->name, std::min<int>(req->namelen, 32));
  std::string comp;
  if (dacompnm(0, f->lname.data(), static_cast<int>(f->lname.size()), nullptr, 0, &comp) < 0)
    return fail(f, HSTRACE(DA_RC_INTERNAL));
  hs_rc_t rc = open_mdf(f, req, comp, false);
  if (rc < 0) return fail(f, rc);
  hs_rc_t result = rc;
  // Other processes change a concurrent-access table under the metadata file's block lock, a record at a
  // time: the header, the delete map and the data file's block are read (and an update open's header
  // written) under that lock, so that they all come from one moment.
  if (req->org == 1) {
    int32_t w[2] = {0, 0};
    if ((rc = f->mdf->ops.cntl(f->mdf, req->mode != 0 ? DA_ACL_EXCL : DA_ACL_SHARED, w)) != 0) return fail(f, rc);
    f->openlock = true;
  }

  f->diroff = f->mdf->datastart;
  uint8_t b[DA_XCHEAD_LEN];
  if ((rc = damdfrd(f->mdf, b, DA_DSFHEAD_LEN, f->diroff)) != 0) return fail(f, rc);
  if ((rc = dsfhead_decode(b, DA_DSFHEAD_LEN, &f->dsfhead)) != 0) return fail(f, rc);
  if ((rc = damdfrdhdr(f->mdf, b, f->dsfhead.slot[DA_SLOT_DSHDR])) != 0) return fail(f, rc);
  if ((rc = dshdr_decode(b, DA_DSHDR_LEN, &f->hdr)) != 0) return fail(f, rc);
  danotehdr(f);
  danotedir(f);
  da_dshdr_t &h = f->hdr;
  if ((h.flags & DA_HF_NOMODE2) && req->mode == 2) return fail(f, HSTRACE(DA_RC_NOMODE2));
  if (h.org >= 5) return fail(f, HSTRACE(DA_RC_BADORG));
  // Blocks through a converter (compressed or enciphered) are stored in organisation 3 or 4 only. A header
  // that names another organisation beside the converter's flags was damaged: its cursor would hand out the
  // converted bytes as rows and write rows past the converter, an enciphered table's in the clear.
  if ((h.flags & DA_HF_BLOCKS) && h.org != 3 && h.org != 4) {
    hslog("daopfcb: %s has blocks through a converter in organisation %u\n", f->lname.c_str(), h.org);
    return fail(f, HSTRACE(DA_RC_INTERNAL));
  }
  if (da_gcb != nullptr && da_gcb->optspresent) {
    if (h.encnum == 0) h.encnum = 28;
    if (h.encname[0] == 0) std::memset(h.encname, ' ', 32);
    f->encnum = h.encnum;
    std::memcpy(f->encname, h.encname, 32);
  }
  if (h.org == 1 && req->org != 1) return fail(f, HSTRACE(DA_RC_ORG1));

  const int64_t *slot = f->dsfhead.slot;
  if (slot[DA_SLOT_HDRBLK] >= 0) {
    if ((rc = damdfrd(f->mdf, b, DA_HDRBLK_LEN, slot[DA_SLOT_HDRBLK])) != 0) return fail(f, rc);
    if ((rc = body_decode(b, DA_HDRBLK_LEN, sizeof f->hdrblk, f->hdrblk)) != 0) return fail(f, rc);
  }
  if (slot[DA_SLOT_OWNER] >= 0) {
    if ((rc = damdfrd(f->mdf, b, DA_OWNER_LEN, slot[DA_SLOT_OWNER])) != 0) return fail(f, rc);
    if ((rc = owner_decode(b, DA_OWNER_LEN, &f->owner)) != 0) return fail(f, rc);
  }
  if (req->mode != 0 && (req->options & (0x10 | DA_OPT_NOREV)) != (0x10 | DA_OPT_NOREV)) {
    static const uint8_t zero8[8] = {};
    if (std::memcmp(req->moddt, zero8, 8) != 0) std::memcpy(h.moddt, req->moddt, 8);
    if (req->valE != -1) h.valE = req->valE;
    if (req->valF >= 0) h.valF = req->valF;
    if (req->mode == 4 && req->dmrows > 0 && h.nidx == 0 && h.deleted == 0) h.dmrows = req->dmrows;
    if ((rc = write_hdr(f)) != 0) return fail(f, rc);
  }
  // Blocks with a converter: find it by the header's name, read its record and open its instance, which
  // proves the key of an encrypted table.
  if (h.flags & DA_HF_BLOCKS) {
    f->xc = new (std::nothrow) da_fcbxc_t;
    if (f->xc == nullptr) return fail(f, HSTRACE(DA_RC_NOMEM));
    if ((rc = daxcfind(h.conv, &f->xc->xc)) != 0) return fail(f, rc);
    f->xc->caps = f->xc->xc->initstate;
    if (slot[DA_SLOT_XCHEAD] >= 0) {
      if ((rc = damdfrd(f->mdf, b, DA_XCHEAD_LEN, slot[DA_SLOT_XCHEAD])) != 0) return fail(f, rc);
      if ((rc = body_decode(b, DA_XCHEAD_LEN, sizeof f->xc->rec, f->xc->rec)) != 0) return fail(f, rc);
    }
    uint32_t mode = req->mode != 0 ? DA_XCM_UPDATE : DA_XCM_READ;
    if ((rc = open_converter(f, req, mode)) != 0) {
      hslog("daopfcb: Converter open_hook failed on %s: Reason=%s\n", f->lname.c_str(), hserrtxt(rc));
      return fail(f, rc);
    }
  }
  dadmbind(f, &f->dmhost);
  // Organisation 1 reads its map under the lock the open holds, beside its other processes. A count the
  // map's bits corrected is written back by an open that writes, as a corrected row count is.
  const int64_t counted = h.deleted;
  if (slot[DA_SLOT_DELMAP] >= 0 &&
      (rc = h.org == 1 ? daacldmload(f) : dadmload(&f->dmhost, &f->dmap, DA_DMCOUNT_SETTLE)) != 0)
    return fail(f, rc);
  if (h.deleted != counted && req->mode != 0) f->dirty |= DA_DIRTY_DSHDR;
  // Rows are counted deleted only once the map that marks them is in the directory.
  if (h.deleted != 0 && slot[DA_SLOT_DELMAP] < 0) {
    hslog("daopfcb: %s counts %lld deleted rows and has no delete map\n", f->lname.c_str(),
          static_cast<long long>(h.deleted));
    return fail(f, HSTRACE(DA_RC_INTERNAL));
  }
  // No writer counts rows below zero: cursors would place the next rows before the data file's start.
  if (h.rows < 0) {
    hslog("daopfcb: Row count of %s is %lld\n", f->lname.c_str(), static_cast<long long>(h.rows));
    return fail(f, HSTRACE(DA_RC_INTERNAL));
  }
  keep_key(f, req);

  // The string pool and the columns (index control blocks need the columns).
  if ((rc = dardvars(f)) != 0) return fail(f, rc);
  if ((rc = check_layout(f)) != 0) return fail(f, rc);
  if (slot[DA_SLOT_DPF] < 1) return fail(f, HSTRACE(DA_RC_INTERNAL));
  da_fdparm_t p;
  if (lib->hconn != nullptr && req->org != 1) {
    if ((rc = hadoop_data_paths(f, "dacrfcb: Unable to access the data path for data set %.*s\n", &p.paths)) != 0)
      return fail(f, rc);
  } else {
    p.paths = data_paths(lib, req->org);
  }
  p.flags = req->mode != 0 ? DAF_RDWR : DAF_RDONLY;
  p.mdf = f->mdf;
  p.blkoff = slot[DA_SLOT_DPF];
  p.value = req->dpfvalue;
  rc = dafdopn(&p, nullptr, &f->dpf);
  if (rc == DA_RC_NOFCB) rc = HSTRACE(DA_RC_NODPF);
  if (rc < 0) return fail(f, rc);
  if (f->dpf->revision != f->mdf->revision) result = DA_RC_REVDIFF;
  if (h.nidx > 0 && (rc = daopicbs(f)) != 0) return fail(f, rc);
  if (h.org == 3 && (rc = davbload(f, f->xc != nullptr ? f->xc->inst : nullptr)) != 0) return fail(f, rc);
  if (h.org == 4 && f->xc != nullptr && (rc = dafbcbxc(f, true)) != 0) return fail(f, rc);
  if ((rc = count_rows_there(f, req->mode)) != 0) return fail(f, rc);

  if (slot[DA_SLOT_SORT] >= 0) {
    if ((rc = damdfrd(f->mdf, b, DA_SORT_LEN, slot[DA_SLOT_SORT])) != 0) return fail(f, rc);
    if ((rc = body_decode(b, DA_SORT_LEN, sizeof f->sort, f->sort)) != 0) return fail(f, rc);
  }
  h.flags &= ~DA_HF_STEXT;
  if (slot[DA_SLOT_STEXT] >= 0 && (req->mode == 0 || (req->options & DA_OPT_STEXT)) &&
      (rc = dardstext(f, slot[DA_SLOT_STEXT])) != 0)
    return fail(f, rc);
  if (h.nidx > 0) {
    if ((rc = dackicbs(f)) < 0) return fail(f, rc);
    if (rc > 0 && result == 0) result = rc;
  }
  std::memcpy(req->fileid, f->fileid, 24);
  open_unlock(f);
  *out = f;
  return result;
}

}  // namespace

hs_rc_t dafndfcb(da_lib_t *lib, const da_openreq_t *req, da_fcb_t **out) {
  const int len = std::min<int>(req->namelen, 32);
  for (void *v : lib->list2) {
    da_fcb_t *f = static_cast<da_fcb_t *>(v);
    if (f->namelen == len && std::memcmp(f->name, req->name, static_cast<size_t>(len)) == 0) {
      *out = f;
      return 0;
    }
  }
  *out = nullptr;
  return DA_RC_NOFCB;
}

hs_rc_t dachgfcb(da_fcb_t *fcb, da_openreq_t *req) {
  if (fcb->mode == req->mode || (fcb->refcnt > 1 && fcb->mode != 0)) return 0;
  int32_t words[2] = {req->mode != 0 ? 1 : 2, 0};
  hs_rc_t rc = fcb->mdf->ops.cntl(fcb->mdf, 10, words);
  if (rc == 0) {
    std::memcpy(req->fileid, fcb->fileid, 24);
    words[0] = req->mode != 0 ? 1 : 2;
    rc = fcb->dpf->ops.cntl(fcb->dpf, 10, words);
  }
  for (da_icb_t *icb = fcb->icbhead; icb != nullptr && rc == 0; icb = icb->next) {
    for (da_icbcomp_t &c : icb->comp) {
      if (c.fd == nullptr) continue;
      words[0] = req->mode != 0 ? 1 : 2;
      if ((rc = c.fd->ops.cntl(c.fd, 10, words)) != 0) break;
    }
  }
  if (rc == DA_RC_CLOSED) {
    // The files are locked elsewhere: every handle of this block is detached. The block leaves the library's
    // list at once, but it is freed only when the last handle has let go of it, since other threads may
    // still be inside an operation of their handle.
    fcb->detached = true;
    fcb->lib->list2.remove(fcb);
    return HSTRACE(DA_RC_CLOSED);
  }
  if (rc != 0) return rc;
  if (fcb->vbcb != nullptr && fcb->mode != 0 && (rc = davbflush(fcb)) != 0) return rc;
  if (req->mode == 0) {
    fcb->stext.clear();
    fcb->hdr.flags &= ~DA_HF_STEXT;
  }
  fcb->mode = req->mode;
  fcb->options = req->options;
  return 0;
}

hs_rc_t daflfcb(da_fcb_t *fcb) {
  if (fcb->mdf == nullptr) return 0;
  hs_rc_t last = 0, rc;
  if ((fcb->dirty & DA_DIRTY_IDX) && fcb->hdr.nidx > 0) {
    if ((rc = daflicbs(fcb)) == 0) fcb->dirty &= ~DA_DIRTY_IDX; else last = rc;
  }
  if ((rc = daflvars(fcb)) != 0) last = rc;
  if (fcb->strpool != nullptr && (rc = daflstrp(fcb->strpool)) != 0) last = rc;
  // Blocks held by the fixed-block control block reach the file before the header that counts their rows.
  if (fcb->fbcb != nullptr && fcb->mode != 0 && (rc = daflfbcb(fcb)) != 0) last = rc;
  if ((fcb->dirty & DA_DIRTY_OWNER) && fcb->dsfhead.slot[DA_SLOT_OWNER] >= 0) {
    if ((rc = write_owner(fcb)) == 0) fcb->dirty &= ~DA_DIRTY_OWNER; else last = rc;
  }
  if (fcb->dirty & DA_DIRTY_DSHDR) {
    if ((rc = write_hdr(fcb)) == 0) fcb->dirty &= ~DA_DIRTY_DSHDR; else last = rc;
  }
  if (fcb->dirty & DA_DIRTY_DSFHEAD) {
    if ((rc = write_dsfhead(fcb)) == 0) fcb->dirty &= ~DA_DIRTY_DSFHEAD; else last = rc;
  }
  return last;
}

hs_rc_t dauprev(da_fcb_t *fcb) {
  if (da_gcb == nullptr || !da_gcb->revnumupdate || (fcb->options & DA_OPT_DYNLOCK) || fcb->mdf == nullptr) return 0;
  hs_rc_t first = 0, rc;
  const int64_t dpf = fcb->dsfhead.slot[DA_SLOT_DPF];
  if (dpf >= 1 && (rc = dafdrev(fcb->mdf, dpf)) != 0) {
    hslog("dauprev: DAFDREVISE on DPF component failed: Member=%s Reason=%s\n", fcb->lname.c_str(), hserrtxt(rc));
    first = rc;
  }
  if ((rc = dafdrev(fcb->mdf, -1)) != 0) {
    hslog("dauprev: DAFDREVISE on MDF component failed: Member=%s Reason=%s\n", fcb->lname.c_str(), hserrtxt(rc));
    if (first == 0) first = rc;
  }
  return first;
}

hs_rc_t darfmdf(da_fcb_t *fcb) {
  uint8_t b[DA_DSHDR_LEN];
  hs_rc_t rc = damdfrd(fcb->mdf, b, DA_DSFHEAD_LEN, fcb->diroff);
  if (rc == 0) rc = dsfhead_decode(b, DA_DSFHEAD_LEN, &fcb->dsfhead);
  if (rc == 0) rc = damdfrdhdr(fcb->mdf, b, fcb->dsfhead.slot[DA_SLOT_DSHDR]);
  da_dshdr_t h;
  if (rc == 0) rc = dshdr_decode(b, DA_DSHDR_LEN, &h);
  // Another process adds rows and changes counts, never the row geometry of a table whose rows have a layout,
  // nor the columns once they are defined: cursors and column descriptors opened here are sized by them. A
  // header that says otherwise, or counts rows below zero, was damaged, and the one held stays.
  if (rc == 0) {
    const da_dshdr_t &o = fcb->hdr;
    if (!same_geometry(o, h) || (fcb->vars != nullptr && h.ncols != o.ncols) || h.rows < 0) {
      hslog("darfmdf: Row layout of %s changed: Rowlen=%u Blocklen=%u Columns=%u Rows=%lld\n", fcb->lname.c_str(),
            h.rowlen, h.blocklen, h.ncols, static_cast<long long>(h.rows));
      rc = HSTRACE(DA_RC_INTERNAL);
    }
  }
  if (rc == 0) {
    fcb->hdr = h;
    danotehdr(fcb);
    danotedir(fcb);
  }
  if (rc == 0) rc = darfvars(fcb);
  if (rc == 0 && fcb->vbcb != nullptr) rc = davbreload(fcb);
  if (rc == 0 && fcb->fbcb != nullptr) rc = dafbcbreset(fcb);
  // Another process may have deleted rows: the delete map is read again.
  if (rc == 0) {
    dadmfree(&fcb->dmap);
    dadmbind(fcb, &fcb->dmhost);
    if (fcb->dsfhead.slot[DA_SLOT_DELMAP] >= 0) rc = dadmload(&fcb->dmhost, &fcb->dmap, DA_DMCOUNT_SETTLE);
  }
  // Open indexes take their records again and their handles are told through their change callbacks.
  if (rc == 0) rc = darfidx(fcb);
  return rc;
}

hs_rc_t dafrfcb(da_fcb_t *fcb, uint32_t flags) {
  if (--fcb->refcnt > 0) return 0;
  hs_rc_t last = 0, rc;
  const char *nm = fcb->lname.c_str();
  // A detached block was torn down because its files are locked elsewhere: nothing of it is written.
  const bool writeback = (flags & DA_FR_WRITE) && !(flags & DA_FR_DISCARD) && !fcb->detached;
  if (fcb->vbcb != nullptr) {
    if (!writeback) davbdrop(fcb);
    else if ((rc = daflvbcb(fcb)) != 0) last = rc;
  }
  if (writeback && (fcb->dirty & (DA_DIRTY_DSFHEAD | DA_DIRTY_DSHDR | DA_DIRTY_COLS | DA_DIRTY_IDX | DA_DIRTY_OWNER))) {
    // A concurrent-access table is shared by processes that write its records under the metadata file's
    // lock (appends leave the column statistics to write here): the last flush takes that lock too, after
    // taking up what the others changed. A share-mode release already holds the block lock.
    const bool acl = fcb->hdr.org == 1 && fcb->mdf != nullptr && fcb->dpf != nullptr && !(flags & DA_FR_BLKLOCK);
    rc = acl ? daacllock(fcb, DA_ACL_EXCL) : 0;
    if (rc == 0) {
      rc = daflfcb(fcb);
      if (acl) daaclunlock(fcb);
    }
    if (rc != 0) {
      hslog("dafrfcb: FCB flush failed on %s: Reason=%s\n", nm, hserrtxt(rc));
      last = rc;
    }
  }
  // Component files go before the metadata file that holds their blocks (a discarding release closes them
  // too, writing nothing of the records).
  for (da_icb_t *icb = fcb->icbhead; icb != nullptr; icb = icb->next) daclicbf(icb);
  dafrvars(fcb);
  if (fcb->strpool != nullptr) {
    // The pool writes its changed pages back also on a discarding release.
    if ((rc = dafrstrp(fcb->strpool)) != 0) {
      hslog("dafrfcb: String pool free failed on %s: Reason=%s\n", nm, hserrtxt(rc));
      last = rc;
    }
    fcb->strpool = nullptr;
  }
  if (fcb->fbcb != nullptr && writeback && (rc = daflfbcbfree(fcb)) != 0) {
    hslog("dafrfcb: Free FBCB failed on %s: Reason=%s\n", nm, hserrtxt(rc));
    last = rc;
  }
  delete fcb->fbcb;  // a discarding release drops the buffered blocks unwritten
  fcb->fbcb = nullptr;
  // The converter, after the block control blocks have written their blocks through it.
  if (da_fcbxc_t *xc = fcb->xc) {
    daxcclose(xc->inst);
    xc->inst = nullptr;
    if (writeback && fcb->mode != 0 && (xc->caps & DA_XC_CAPRECORD) && xc->recstate > 0 && fcb->mdf != nullptr &&
        (rc = write_xchead(fcb)) != 0) {
      hslog("dafrfcb: XCHEAD write failed on %s: Reason=%s\n", nm, hserrtxt(rc));
      last = rc;
    }
    daxcfree(xc->xc);
    delete xc;
    fcb->xc = nullptr;
  }
  fcb->stext.clear();
  if (fcb->dmap != nullptr && (rc = dadmfree(&fcb->dmap)) != 0) {
    hslog("dafrfcb: Free delete map failed on %s: Reason=%s\n", nm, hserrtxt(rc));
    last = rc;
  }
  if (fcb->dpf != nullptr && (rc = dafdclo(fcb->dpf)) != 0) {
    hslog("dafrfcb: DPF DAFDCLOSE failed on %s: Reason=%s\n", nm, hserrtxt(rc));
    last = rc;
  }
  fcb->dpf = nullptr;
  if (fcb->mdf != nullptr) {
    bool blk_served = false;
    if (writeback && fcb->hdr.org != 1) {
      if (fcb->mode != 0 && (fcb->dsfhead.cflag & 1)) {
        fcb->dsfhead.cflag &= ~1u;
        uint8_t w[4];
        dale_put32(w, fcb->dsfhead.cflag);
        int64_t off = fcb->diroff + 16;
        if ((rc = damdfwr(fcb->mdf, w, 4, &off)) != 0) {
          hslog("dafrfcb: DSFHEAD writeback failed on %s: Reason=%s\n", nm, hserrtxt(rc));
          last = rc;
        }
      }
      if ((fcb->mode == 2 || fcb->mode == 4) && !(fcb->options & DA_OPT_NOREV)) {
        if (flags & DA_FR_BLKLOCK) {
          fcb->mdf->ops.cntl(fcb->mdf, 8, nullptr);
          blk_served = true;
        }
        if ((rc = dauprev(fcb)) != 0) {
          hslog("dafrfcb: Revision update failed on %s: Reason=%s\n", nm, hserrtxt(rc));
          last = rc;
        }
      }
    }
    if ((flags & DA_FR_BLKLOCK) && !blk_served) fcb->mdf->ops.cntl(fcb->mdf, 8, nullptr);
    if ((rc = dafdclo(fcb->mdf)) != 0) {
      hslog("dafrfcb: MDF DAFDCLOSE failed on %s: Reason=%s\n", nm, hserrtxt(rc));
      last = rc;
    }
    fcb->mdf = nullptr;
  }
  dafricbs(fcb, false);
  if (!fcb->detached) fcb->lib->list2.remove(fcb);
  explicit_bzero(fcb->key, sizeof fcb->key);
  delete fcb;
  return last;
}

hs_rc_t dardstext(da_fcb_t *fcb, int64_t off) {
  fcb->stext.clear();
  fcb->hdr.flags &= ~DA_HF_STEXT;
  // The descriptor has no record prefix: read up to its largest size and let the decoder check what it holds.
  uint8_t b[DA_STXT_MAX];
  int32_t got = 0;
  hs_rc_t rc = fcb->mdf->ops.read(fcb->mdf, b, DA_STXT_MAX, off, &got);
  if (rc < 0) return rc;
  da_stextdesc_t d;
  if ((rc = stext_decode(b, static_cast<size_t>(got), &d)) != 0) return rc;
  if (fcb->strpool == nullptr) return HSTRACE(DA_RC_INTERNAL);
  const uint32_t pieces = (d.form == 2) ? d.npieces : 1;
  // The text is always copied out of the pool: a joined text and a single piece alike belong to the block
  // and are freed with it, and no pointer into pool pages that may move is kept.
  std::string text;
  for (uint32_t i = 0; i < pieces; ++i) {
    const uint32_t ref = i == 0 ? d.ref0 : d.ref[i - 1], len = i == 0 ? d.len0 : d.len[i - 1];
    uint8_t *a = nullptr;
    if (len > static_cast<uint32_t>(DA_STRP_PAGESIZE) ||
        dastrpaddr(fcb->strpool, static_cast<int32_t>(ref), static_cast<int32_t>(len), &a) != 0) {
      hslog("Assertion failed: %s/%d\n", "sda/src/daiom", __LINE__);
      return HSTRACE(DA_RC_INTERNAL);
    }
    text.append(reinterpret_cast<const char *>(a), len);
  }
  fcb->stext = std::move(text);
  fcb->hdr.flags |= DA_HF_STEXT;
  return 0;
}
