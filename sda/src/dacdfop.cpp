// Opening cluster tables: dacropen (the cluster branch of DAOPEN: create or open, with the handle whose
// operations are the cluster's), the cluster operation set that dacinitops installs at start-up, dacopfcb
// (the control block of an existing cluster read from its metadata file), the choice of the member slots to
// open (dacchoose, dacselmem with the roll-out of time-partitioned clusters) and OpenMembers.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "dacdf.h"
#include "dacgrid.h"
#include "dacix.h"
#include "dacrng.h"
#include "dafidops.h"
#include "dariom.h"
#include "dastrpool.h"
#include "daliom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "ixfile.h"
#include "zdate.h"

namespace {
constexpr const char *kSrc = "sda/src/dacdfop";
const mdf_encparms kNoKey{};

// The cluster's index front end: the index create, open and append of a cluster go to its index handles.
const da_ixdisp_t kIxDisp = {dacixcreat, dacixopen, dacixappnd};

// The key check of a cluster handle: an offered access text against the header's verifier.
hs_rc_t chkkey(da_fid_t *fid, const da_openreq_t *req, const mdf_encparms *) {
  const da_cfcb_t *c = fid->cfcb;
  if (c->failed()) return DA_RC_CLFAILED;
  if (!(c->hdr.flags & 0x4)) return 0;
  if (req == nullptr || req->acclen < 0 || req->acclen > 64) return HSTRACE(DA_RC_BADACCESS);
  uint8_t v[12];
  daaccverify(c->hdr.salt, req->access, req->acclen, v);
  return std::memcmp(v, c->hdr.access, 12) == 0 ? 0 : HSTRACE(DA_RC_BADACCESS);
}

hs_rc_t setvarflag(da_fid_t *fid, int32_t column, uint8_t flag) {
  if (fid->cfcb->failed()) return DA_RC_CLFAILED;
  if (column < 1 || column > fid->ncols) return HSTRACE(DA_RC_CLBADREQ);
  if (fid->colflags.empty()) fid->colflags.assign(static_cast<size_t>(fid->ncols) + 1, 0);
  fid->colflags[static_cast<size_t>(column)] = flag;
  fid->colflagsor |= flag;
  return 0;
}

const da_fidops_t kClusterOps = {
    dacclose,    dacreopen,    dacfidflush, daccheck,  dacdefvarsop, daciopen,   daccridx,  dacdropidx,
    nullptr,     nullptr,      dacidxinfo,  dacqueryicb, dacnokeystat, dacdelobs, dacdelbmopen, dactrunc,
    nullptr,     dacsetlayout, nullptr,     dacsetsort, dacskiprec,  dacinfo,    nullptr,   dacmemrow,
    chkkey,      dacdefranges, setvarflag};

da_cfcb_t *find_block(da_lib_t *lib, const da_openreq_t *req) {
  for (void *p : lib->list3) {
    auto *c = static_cast<da_cfcb_t *>(p);
    if (c->name.len == req->namelen && std::memcmp(c->name.name, req->name, req->namelen) == 0) return c;
  }
  return nullptr;
}

void set_lname(da_cfcb_t *c) {
  c->lname.clear();
  for (int i = 0; i < c->name.len; ++i)
    c->lname.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c->name.name[i]))));
}

// A copy of the request for a member: no cluster option, no member number, the member's name.
da_openreq_t member_req(const da_openreq_t *req, const da_memname_t &name) {
  da_openreq_t r = *req;
  r.options &= ~DA_COPT_CLUSTER;
  r.memnum = 0;
  r.plainopen = 0;
  r.namelen = name.len;
  std::memset(r.name, ' ', 32);
  std::memcpy(r.name, name.name, name.len);
  return r;
}

void fill_handle(da_fid_t *fid, da_cfcb_t *c) {
  fid->cfcb = c;
  fid->ops = &kClusterOps;
  fid->getiocb = daciopen;
  fid->delobs = dacdelobs;
  fid->delbmopen = dacdelbmopen;
  fid->hdr = &c->hdr;
  fid->vars = c->vars;
  fid->ncols = static_cast<int32_t>(c->hdr.ncols);
  fid->sortinfo = c->sort;
  fid->owner = c->owner.text;
  fid->ixdisp = &kIxDisp;
  fid->segvalue = c->hdr.dmrows;
  if (da_gcb == nullptr || !da_gcb->optspresent) fid->flags |= DA_FIDF_NOOPTS;
}

void size_buffer(da_fid_t *fid, const da_dshdr_t &h, da_openreq_t *req) {
  const int64_t L = h.rowlen, B = h.blocklen, R = h.rowsperblock;
  if (req->bufsize == 0) {
    fid->rowsperbuf = static_cast<int32_t>(R);
    fid->bufbytes = static_cast<int32_t>(B);
    req->bufsize = static_cast<int32_t>(B);
    return;
  }
  if (L < 1) {
    req->bufsize = 0;
    return;
  }
  int64_t rows = (h.flags & DA_HF_BLOCKS) ? std::max<int64_t>(B > 0 ? req->bufsize / B : 1, 1) * R
                                          : std::max<int64_t>(req->bufsize / L, 1);
  fid->rowsperbuf = static_cast<int32_t>(rows);
  fid->bufbytes = static_cast<int32_t>(rows * L);
  req->bufsize = fid->bufbytes;
}

void return_header(const da_cfcb_t *c, da_openreq_t *req) {
  const da_dshdr_t &h = c->hdr;
  std::memcpy(req->memtype, h.memtype, 8);
  req->valA = h.valA;
  req->valB = h.valB;
  req->dmrows = h.dmrows;
  std::memcpy(req->conv, h.conv, 8);
  std::memcpy(req->crdt, h.crdt, 8);
  req->labellen = h.labellen;
  std::memcpy(req->label, h.label, 256);
  req->valG = h.valG;
  req->valH = h.valH;
  req->level[0] = static_cast<int16_t>(c->dir.pfx.level >> 8);
  req->level[1] = static_cast<int16_t>(c->dir.pfx.level & 0xff);
}

// Switches the open mode of a shared block: the metadata file's access and every open member, rolled
// back when a member refuses.
hs_rc_t switch_mode(da_cfcb_t *c, const da_openreq_t *req) {
  int32_t v = req->mode == 0 ? 2 : 1;
  if (c->mdf->ops.cntl != nullptr) c->mdf->ops.cntl(c->mdf, 10, &v);
  hs_rc_t failure = 0;
  for (da_cmem_t &m : c->mems) {
    if (m.fid == nullptr) continue;
    da_openreq_t r = member_req(req, m.name);
    if ((failure = DAREOPEN(m.fid, &r)) != 0) break;
  }
  if (failure == 0) {
    c->mode = req->mode;
    c->options = req->options;
    return 0;
  }
  bool rollback_failed = false;
  for (da_cmem_t &m : c->mems) {
    if (m.fid == nullptr) continue;
    da_openreq_t r = member_req(req, m.name);
    r.mode = c->mode;
    if (DAREOPEN(m.fid, &r) != 0) rollback_failed = true;
  }
  v = c->mode == 0 ? 2 : 1;
  if (c->mdf->ops.cntl != nullptr && c->mdf->ops.cntl(c->mdf, 10, &v) != 0) rollback_failed = true;
  if (rollback_failed) {
    c->status |= DA_CD_FAILED;
    return DA_RC_CLFAILED;
  }
  return failure;
}

// Merges the members' key statistics into each cluster index's query record.
void merge_stats(da_cfcb_t *c) {
  for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) {
    da_icbpub_t &q = e->pub;
    q.statA = q.statB = q.statC = 0;
    q.statD = 0;
    bool first = true, bounds = true;
    for (da_cmem_t &m : c->mems) {
      if (m.fid == nullptr) continue;
      da_icbpub_t *mq = nullptr;
      if (DAQUERYICB(m.fid, e->name(), e->namelen(), &mq) != 0 || mq == nullptr) continue;
      if (mq->keylen != q.keylen || mq->low == nullptr || mq->high == nullptr) {
        dacassert(kSrc, __LINE__);
        bounds = false;
      } else if (first) {
        std::memcpy(e->low.data(), mq->low, static_cast<size_t>(q.keylen));
        std::memcpy(e->high.data(), mq->high, static_cast<size_t>(q.keylen));
      } else {
        if (std::memcmp(mq->low, e->low.data(), static_cast<size_t>(q.keylen)) < 0)
          std::memcpy(e->low.data(), mq->low, static_cast<size_t>(q.keylen));
        if (std::memcmp(mq->high, e->high.data(), static_cast<size_t>(q.keylen)) > 0)
          std::memcpy(e->high.data(), mq->high, static_cast<size_t>(q.keylen));
      }
      q.statA += mq->statA;
      q.statB = (mq->flags & 1) ? q.statB + mq->statB : std::max(q.statB, mq->statB);
      q.statC += mq->statC;
      if (q.statD == 0) q.statD = mq->statD;
      // A cluster that dropped the unique attribute (header flag 0x400) keeps its members' unique indexes.
      const uint32_t ign = 0x1800u | ((c->hflags() & 0x400) ? 0x1u : 0u);
      if (!first && (mq->flags & ~ign) != (q.flags & ~ign)) dacassert(kSrc, __LINE__);
      first = false;
    }
    if (!bounds) {
      // A member whose key width differs cannot be compared: the bounds become the widest there are, which
      // every key lies between, rather than bounds that would leave keys out.
      std::fill(e->low.begin(), e->low.end(), 0x00);
      std::fill(e->high.begin(), e->high.end(), 0xff);
    }
  }
}

// A grid cluster's index statistics, gathered from its members through their engines. The index record keeps
// no statistics of its own, so an index whose members cannot all answer is left without statistics (zero
// counters and keys) rather than failing the open.
void grid_stats(da_cfcb_t *c) {
  for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) {
    da_icbpub_t &q = e->pub;
    da_gridstatreq_t r;
    r.low = e->low.data();
    r.high = e->high.data();
    r.name = e->name();
    r.namelen = e->namelen();
    r.keylen = q.keylen;
    r.flags = q.flags;
    if (dacgridstats(c, &r) != 0) r = da_gridstatreq_t{};
    q.statA = r.statA;
    q.statB = r.statB;
    q.statC = r.statC;
    q.statD = r.statD;
  }
}

// Rules of a read open (and of kind 5 reads) for one member by number: relative or absolute.
hs_rc_t one_member(da_cfcb_t *c, da_openreq_t *req, bool refuse_relative, int32_t *first, int32_t *last) {
  const int32_t n = c->nslots(), hi = c->high();
  if (req->options & DA_COPT_RELMEM) {
    if (c->nopen > 0 || refuse_relative) return HSTRACE(DA_RC_CLMEMNUM);
    const int64_t s = static_cast<int64_t>(hi) + req->memnum;
    if (s < 0 || s >= n) return HSTRACE(DA_RC_CLMEMNUM);
    if (c->slotpos(static_cast<int32_t>(s)) == -1) return HSTRACE(DA_RC_CLNOTFOUND);
    *first = *last = static_cast<int32_t>(s);
  } else if (req->options & DA_COPT_ABSMEM) {
    if (c->nopen > 0 || req->memnum <= 0) return HSTRACE(DA_RC_CLMEMNUM);
    int32_t num = req->memnum;
    if (num > n) {
      if (num != 0x7FFFFFFF || hi + 1 >= n) return HSTRACE(DA_RC_CLMEMNUM);
      num = hi + 2;
      req->memnum = num;
      *first = *last = num - 1;
      if ((req->options & DA_COPT_ONEMEM) != 0) c->relmem = *first;
      return 0;
    }
    if (c->slotpos(num - 1) == -1) return HSTRACE(DA_RC_CLNOTFOUND);
    *first = *last = num - 1;
  } else {
    *first = 0;
    *last = n - 1;
    return 0;
  }
  c->relmem = *first;
  return 0;
}
}  // namespace

hs_rc_t dacinitops(da_gcb_t *gcb) {
  gcb->clusterops = &kClusterOps;
  return 0;
}

hs_rc_t dacselmem(da_cfcb_t *c, const da_openreq_t *req, int32_t *first, int32_t *last) {
  const int kind = c->kind();
  const int32_t n = c->nslots(), hi = c->high();
  int64_t target;
  if (req->options & DA_COPT_RELMEM) {
    const int64_t t = static_cast<int64_t>(hi) + req->memnum;
    if (req->memnum >= n || t < 0) return HSTRACE(DA_RC_CLMEMNUM);
    if (t <= hi && c->slotpos(static_cast<int32_t>(t)) != -1) {
      *first = *last = static_cast<int32_t>(t);
      c->newslot = static_cast<int32_t>(t);
      return 0;
    }
    target = t;
  } else if (req->options & DA_COPT_ABSMEM) {
    if (req->memnum < 1 || req->memnum > n) return HSTRACE(DA_RC_CLMEMNUM);
    if (c->slotpos(req->memnum - 1) == -1 && req->mode != 2) return HSTRACE(DA_RC_CLNOTFOUND);
    *first = *last = req->memnum - 1;
    c->newslot = req->memnum - 1;
    return 0;
  } else {
    const double D = req->partdate;
    if (!(D > 0)) {
      *first = 0;
      *last = hi;
      c->newslot = hi;
      return 0;
    }
    if (kind != DA_CK_MONTH && kind != DA_CK_YEAR) {
      dacassert(kSrc, __LINE__);
      return HSTRACE(DA_RC_INTERNAL);
    }
    const double B = dale_getdbl(c->head.data() + CH_BASE);
    if (!(D < 6589336) || !(B > -138061 && B < 6589336)) return HSTRACE(DA_RC_CLBADREQ);
    if (D < B) return HSTRACE(DA_RC_CLEARLY);
    int32_t mb, db, yb, md, dd, yd;
    zdatemdy(&mb, &db, &yb, B);
    zdatemdy(&md, &dd, &yd, D);
    target = kind == DA_CK_MONTH ? static_cast<int64_t>(yd - yb) * 12 + md - mb : static_cast<int64_t>(yd - yb);
    if (target <= hi) {
      *first = 0;
      *last = hi;
      c->newslot = hi;
      return 0;
    }
  }
  // A new period beyond the highest used slot: nothing is opened; the new-row slot is made.
  *first = 0;
  *last = -1;
  if (target < n) {
    c->newslot = static_cast<int32_t>(target);
    return 0;
  }
  const int32_t R = static_cast<int32_t>(std::min<int64_t>(n, target - n + 1));
  for (int32_t i = 0; i < R; ++i) c->rollout.push_back(c->slotpos(i) == -1 ? -1 : c->slotmem(i));
  if (R < n) {
    std::memmove(c->slot(0), c->slot(R), static_cast<size_t>(n - R) * DA_CDF_SLOT_LEN);
    dale_putdbl(c->head.data() + CH_BASE, dale_getdbl(c->slot(0) + CS_DATE));
  } else {
    double base;
    if (kind == DA_CK_MONTH || kind == DA_CK_YEAR) {
      int32_t m, d, y;
      zdatemdy(&m, &d, &y, req->partdate);
      if (kind == DA_CK_MONTH) {
        const int64_t t = static_cast<int64_t>(y) * 12 + (m - 1) - (n - 1);
        const int32_t ny = static_cast<int32_t>(t >= 0 ? t / 12 : (t - 11) / 12);
        base = zmdy(static_cast<int32_t>(t - static_cast<int64_t>(ny) * 12) + 1, 1, ny);
      } else {
        base = zmdy(1, 1, y - (n - 1));
      }
    } else {
      base = ztoday();
    }
    dale_putdbl(c->head.data() + CH_BASE, base);
  }
  const double base = dale_getdbl(c->head.data() + CH_BASE);
  int32_t mb, db, yb;
  zdatemdy(&mb, &db, &yb, base);
  if ((kind == DA_CK_MONTH && db != 1) || (kind == DA_CK_YEAR && (db != 1 || mb != 1))) dacassert(kSrc, __LINE__);
  // Slots that moved down keep their members; the members' entries follow them.
  int32_t hiuse = -1;
  for (int32_t i = 0; i < n - R; ++i) {
    if (c->slotpos(i) != -1) hiuse = i;
  }
  for (int32_t i = n - R; i < n; ++i) {
    uint8_t *s = c->slot(i);
    std::memset(s, 0, DA_CDF_SLOT_LEN);
    dale_put32(s + CS_POS, static_cast<uint32_t>(-1));
    double d;
    if (kind == DA_CK_MONTH) {
      const int64_t t = static_cast<int64_t>(yb) * 12 + (mb - 1) + i;
      const int32_t ny = static_cast<int32_t>(t / 12);
      d = zmdy(static_cast<int32_t>(t - static_cast<int64_t>(ny) * 12) + 1, 1, ny);
    } else if (kind == DA_CK_YEAR) {
      d = zmdy(1, 1, yb + i);
    } else {
      d = ztoday();
    }
    dale_putdbl(s + CS_DATE, d);
  }
  c->sethigh(hiuse);
  c->newslot = n - 1;
  c->status |= DA_CD_HEAD;
  return 0;
}

hs_rc_t dacchoose(da_cfcb_t *c, da_openreq_t *req, int32_t *first, int32_t *last) {
  const int kind = c->kind();
  *first = 0;
  *last = c->nslots() - 1;
  hs_rc_t rc = 0;
  if (kind == DA_CK_VALUE) {
    if (req->mode == 0) rc = one_member(c, req, false, first, last);
    else if (req->mode == 2 && (req->options & DA_COPT_ONEMEM)) rc = HSTRACE(DA_RC_CLBADREQ);
    if (req->nparts == 0) req->nparts = c->nslots();
    return rc;
  }
  if (req->mode == 2) {
    // A grid cluster (dynamic or not) is updated through all its slots.
    if (c->hflags() & DA_CF_GRID) return 0;
    if (kind == DA_CK_DYNAMIC) return HSTRACE(DA_RC_UNSUPP);
    rc = dacselmem(c, req, first, last);
    if (rc == 0 && (req->options & DA_COPT_ONEMEM)) c->relmem = *first;
    return rc;
  }
  if (req->mode == 0) return one_member(c, req, kind == DA_CK_DYNAMIC, first, last);
  return 0;
}

hs_rc_t OpenMembers(da_cfcb_t *c, const da_openreq_t *req, int32_t first, int32_t last) {
  if (c->hflags() & DA_CF_GRID) return OpenGridMembers(c, req, first, last);
  c->nopen = 0;
  c->firstmem = nullptr;
  const bool dyn = (req->options & DA_COPT_DYNAMIC) != 0;
  if (!dyn) {
    c->savedrows = c->hdr.rows;
    c->saveddel = c->hdr.deleted;
    c->hdr.rows = c->hdr.deleted = 0;
  }
  c->sethflags(c->hflags() & ~DA_CF_SAVED);
  const char *text = nullptr, *textend = nullptr;
  if (c->kind() == DA_CK_VALUE && c->rng.size() > 12) {
    const uint32_t toff = dale_get32(c->rng.data() + 16);
    if (toff < c->rng.size()) {
      text = reinterpret_cast<const char *>(c->rng.data() + toff);
      textend = reinterpret_cast<const char *>(c->rng.data() + c->rng.size());
    }
  }
  for (int32_t i = 0; i < c->nslots(); ++i) {
    da_cmem_t &m = c->mems[static_cast<size_t>(i)];
    m = da_cmem_t{};
    m.slot = i;
    m.pos = c->slotpos(i) + 1;
    if (c->kind() == DA_CK_VALUE) {
      m.pbv = i;
      if (text != nullptr && i < c->nslots() - 1 && text < textend) {
        m.rngtext = text;
        const void *z = std::memchr(text, 0, static_cast<size_t>(textend - text));
        text = z != nullptr ? static_cast<const char *>(z) + 1 : textend;
      }
    }
    if (c->slotpos(i) == -1 || i < first || i > last) continue;
    if (dyn && i != 0) continue;
    hs_rc_t rc = dacslotname(c, i, &m.name);
    if (rc != 0) return rc;
    da_openreq_t r = member_req(req, m.name);
    rc = daropen(c->lib, &r, &kNoKey, &m.fid);
    if (rc < 0) {
      m.fid = nullptr;
      hslog("%s Member=%.*s Reason=%s\n", "Open Members: Cluster member open failed:", static_cast<int>(m.name.len),
            m.name.name, hserrtxt(rc));
      return rc == DA_RC_CLNOTFOUND ? HSTRACE(DA_RC_CLMEMGONE) : HSTRACE(DA_RC_CLMEMOPEN);
    }
    // Every member has the cluster's rows (its create makes them so): the cluster cursor moves member rows
    // by the cluster's row length, so a member, or a cluster header, of another length was damaged.
    if (m.fid->hdr->rowlen != c->hdr.rowlen) {
      hslog("%s Member=%.*s Rowlen=%u Cluster rowlen=%u\n", "Open Members: Cluster member row length differs:",
            static_cast<int>(m.name.len), m.name.name, m.fid->hdr->rowlen, c->hdr.rowlen);
      return HSTRACE(DA_RC_INTERNAL);
    }
    if (c->firstmem == nullptr) c->firstmem = &m;
    const int64_t rows = m.fid->hdr->rows;
    if (!dyn) {
      m.first = c->hdr.rows + 1;
      m.last = c->hdr.rows + rows;
      c->hdr.rows += rows;
      c->hdr.deleted += m.fid->hdr->deleted;
    } else {
      m.first = 1;
      m.last = rows;
    }
    ++c->nopen;
  }
  if (c->firstmem == nullptr && !c->mems.empty()) c->firstmem = &c->mems[0];
  return 0;
}

namespace {

// CDFRNGVAL as read from disk: none at all (ranges never defined), or its 40 fixed bytes (prefix, value width,
// value and text offsets, the column descriptor callers read from byte 20) and the range texts, which follow
// one another from the text offset, each ended by a zero byte. The members' texts point at them and callers
// read each as a C string, so a record shorter than its fixed part or a text that runs to the record's end
// (the record's length or its text offset damaged) would be read past the record.
bool range_record_sound(const da_cfcb_t *c) {
  if (c->rng.empty()) return true;
  if (c->rng.size() < 40) return false;
  const size_t toff = dale_get32(c->rng.data() + 16);
  if (toff >= c->rng.size()) return true;  // no texts: the members have none
  const uint8_t *text = c->rng.data() + toff, *end = c->rng.data() + c->rng.size();
  for (int32_t i = 0; i < c->nslots() - 1 && text < end; ++i) {
    const void *z = std::memchr(text, 0, static_cast<size_t>(end - text));
    if (z == nullptr) return false;
    text = static_cast<const uint8_t *>(z) + 1;
  }
  return true;
}

}  // namespace

hs_rc_t dacopfcb(da_lib_t *lib, da_openreq_t *req, da_cfcb_t **out) {
  *out = nullptr;
  da_memname_t nm;
  nm.len = req->namelen;
  std::memcpy(nm.name, req->name, std::min<uint16_t>(nm.len, 32));
  if (dacchkname(nm) != 0) return HSTRACE(DA_RC_INTERNAL);
  auto *c = new (std::nothrow) da_cfcb_t;
  if (c == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  c->name = nm;
  set_lname(c);
  c->refcnt = 1;
  c->mode = req->mode;
  c->options = req->options;
  c->lib = lib;
  c->newslot = -1;
  c->relmem = -1;
  std::memset(c->encname, ' ', 32);
  lib->list3.push_front(c);
  c->acclen = std::clamp(req->acclen, 0, 64);
  std::memcpy(c->access, req->access, static_cast<size_t>(c->acclen));
  std::memcpy(c->strongkey, req->strongkey, 64);
  std::memcpy(c->blockvals, req->blockvals, sizeof c->blockvals);
  auto fail = [&](hs_rc_t rc) {
    c->refcnt = 0;
    FreeFCB(c, false);
    return rc;
  };
  da_fdparm_t p;
  if (dacompnm(6, c->lname.data(), static_cast<int>(c->lname.size()), nullptr, 0, &p.name) < 0)
    return fail(HSTRACE(DA_RC_INTERNAL));
  p.paths = lib->meta;
  p.flags = (req->mode == 0 ? DAF_RDONLY : DAF_RDWR) | DAF_SHARENODE;
  hs_rc_t rc = dafdopn(&p, nullptr, &c->mdf);
  if (rc < 0) {
    c->mdf = nullptr;
    return fail(rc);
  }
  uint8_t b[DA_CDF_XOE_LEN];
  c->dshdroff = c->mdf->datastart;
  if ((rc = damdfrd(c->mdf, b, DA_CDF_DSHDR_LEN, c->dshdroff)) != 0) return fail(rc);
  if ((rc = dsfhead_decode(b, DA_CDF_DSHDR_LEN, &c->dir)) != 0) return fail(rc);
  if (c->dir.pfx.level > DA_LEVEL) return fail(HSTRACE(DA_RC_BADFMT));
  // A creator that ended before its records were complete leaves the creating bit: nothing in the file
  // can be trusted.
  if (c->dir.cflag & 1) return fail(HSTRACE(DA_RC_INTERNAL));
  if ((rc = dacrdvar(c->mdf, c->dir.slot[DA_CS_HEAD], &c->head)) != 0) return fail(rc);
  if (c->head.size() < static_cast<size_t>(DA_CDF_HEAD_FIX)) return fail(HSTRACE(DA_RC_INTERNAL));
  const int32_t n = c->nslots();
  if (n < 1 || c->head.size() != DA_CDF_HEAD_FIX + static_cast<size_t>(n) * DA_CDF_SLOT_LEN ||
      dale_get32(c->head.data() + CH_ARROFF) != static_cast<uint32_t>(DA_CDF_HEAD_FIX) || c->high() < -1 ||
      c->high() >= n)
    return fail(HSTRACE(DA_RC_INTERNAL));
  const int kind = c->kind();
  if (kind != DA_CK_MONTH && kind != DA_CK_YEAR && kind != DA_CK_VALUE && kind != DA_CK_DYNAMIC)
    return fail(HSTRACE(DA_RC_INTERNAL));
  // A used slot's position is a slot of the cluster, an empty one's -1: any other was damaged.
  for (int32_t i = 0; i < n; ++i)
    if (c->slotpos(i) < -1 || c->slotpos(i) >= n) return fail(HSTRACE(DA_RC_INTERNAL));
  if (c->hflags() & DA_CF_GRID) {
    if (c->dir.slot[DA_CS_GRID] < 0) return fail(HSTRACE(DA_RC_INTERNAL));
    if ((rc = dacrdvar(c->mdf, c->dir.slot[DA_CS_GRID], &c->grid)) != 0) return fail(rc);
  }
  if (kind == DA_CK_VALUE) {
    if (c->dir.slot[DA_CS_PBV] >= 0 && (rc = dacrdvar(c->mdf, c->dir.slot[DA_CS_PBV], &c->pbv)) != 0) return fail(rc);
    if (c->pbv.size() < DA_CDF_PBV_FIX + static_cast<size_t>(n) * DA_CDF_PBV_ENT) return fail(HSTRACE(DA_RC_INTERNAL));
    // Ranges never defined: no range records.
    if (c->dir.slot[DA_CS_RNG] >= 0 && (rc = dacrdvar(c->mdf, c->dir.slot[DA_CS_RNG], &c->rng)) != 0) return fail(rc);
    if (!range_record_sound(c)) return fail(HSTRACE(DA_RC_INTERNAL));
    dacrngrefs(c);
  }
  if ((rc = damdfrd(c->mdf, b, DA_CDF_XOE_LEN, c->dir.slot[DA_CS_XOE])) != 0) return fail(rc);
  if ((rc = dshdr_decode(b, DA_CDF_XOE_LEN, &c->hdr)) != 0) return fail(rc);
  c->savedrows = static_cast<int64_t>(dale_get64(b + CX_SAVEDROWS));
  c->saveddel = static_cast<int64_t>(dale_get64(b + CX_SAVEDDEL));
  c->hdr.gridrefs = dale_get32(b + CX_GRIDREFS);
  std::memset(c->hdr.salt, 0, sizeof c->hdr.salt);
  if (da_gcb != nullptr && da_gcb->optspresent) {
    c->encnum = c->hdr.encnum;
    std::memcpy(c->encname, c->hdr.encname, 32);
    if (c->encname[0] == 0) std::memset(c->encname, ' ', 32);
  }
  if ((rc = damdfrd(c->mdf, b, DA_CDF_SORT_LEN, c->dir.slot[DA_CS_SORT])) != 0) return fail(rc);
  std::memcpy(c->sort, b + 8, 528);
  if ((rc = damdfrd(c->mdf, b, DA_CDF_OWNER_LEN, c->dir.slot[DA_CS_OWNER])) != 0) return fail(rc);
  std::memcpy(c->owner.text, b + 12, 28);
  if (c->hdr.ncols > 0) {
    if ((rc = dastrpopen(c->mdf, c->dir.slot[DA_CS_STRP], reinterpret_cast<da_strpreloc_t>(dacstrpreloc), c,
                         &c->strpool)) != 0)
      return fail(rc);
    if ((rc = dagetvars(c->strpool, c->dir.slot[DA_CS_COLS], static_cast<int32_t>(c->hdr.ncols), -1, &c->vars)) != 0)
      return fail(rc);
    // As for a table: a column entry that does not fit the cluster's rows was damaged (row tests, keys and the
    // callers' row views read each column's bytes where the entry places them).
    for (int32_t i = 0; i < static_cast<int32_t>(c->hdr.ncols); ++i)
      if (!davarfits(c->vars[i], static_cast<int32_t>(c->hdr.ncols), c->hdr.rowlen)) return fail(HSTRACE(DA_RC_INTERNAL));
  }
  if (c->hdr.nidx > 0 && (rc = dacldidx(c)) != 0) return fail(rc);
  int32_t first = 0, last = -1;
  if ((rc = dacchoose(c, req, &first, &last)) != 0) return fail(rc);
  c->mems.assign(static_cast<size_t>(n), da_cmem_t{});
  if ((rc = OpenMembers(c, req, first, last)) != 0) return fail(rc);
  if (!(c->hflags() & DA_CF_GRID)) merge_stats(c);
  else grid_stats(c);
  if (kind == DA_CK_DYNAMIC) {
    c->global = new (std::nothrow) da_cmem_t;
    if (c->global == nullptr) return fail(HSTRACE(DA_RC_CLNOMEM));
    if ((rc = dacglobname(c->name, &c->global->name)) != 0) return fail(rc);
    bool global = false;
    for (da_cidx_t *e = c->idxhead; e != nullptr; e = e->next) global |= (e->flags() & 0x800) != 0;
    if (global) {
      da_openreq_t r = member_req(req, c->global->name);
      if ((rc = daropen(lib, &r, &kNoKey, &c->global->fid)) < 0) {
        c->global->fid = nullptr;
        return fail(rc);
      }
    }
  }
  if (c->newslot != -1 && c->mems[static_cast<size_t>(c->newslot)].fid == nullptr) {
    if ((rc = CreateNewMem(c, c->newslot, c->rollout.empty() ? c->newslot + 1 : 0)) != 0) return fail(rc);
  }
  if ((req->options & DA_COPT_ONEMEM) && c->relmem >= 0) c->relmem = c->slotpos(c->relmem) >= 0 ? c->relmem : c->relmem;
  *out = c;
  return 0;
}

hs_rc_t dacropen(da_lib_t *lib, da_openreq_t *req, da_fid_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (lib == nullptr || req == nullptr) return HSTRACE(DA_RC_BADARG);
  if (req->plainopen == 1) return HSTRACE(DA_RC_CLBADREQ);
  if (req->mode < 0 || req->mode > 4 || req->namelen > 32) return HSTRACE(DA_RC_BADARG);
  auto *fid = new (std::nothrow) da_fid_t;
  if (fid == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  std::lock_guard<std::recursive_mutex> guard(lib->mutex);
  lib->tables.push_front(fid);
  fid->lib = lib;
  fid->mode = req->mode;
  fid->kept = req->kept;
  da_cfcb_t *c = nullptr;
  bool ref = false;  // this open holds a reference on `c`
  hs_rc_t rc = 0;
  if (req->mode == 1) {
    if (find_block(lib, req) != nullptr) {
      rc = HSTRACE(DA_RC_CLEXISTS);
    } else {
      if (req->bufsize == 0) req->bufsize = 8192;
      rc = daccrfcb(lib, req, &c);
      ref = rc == 0;
      fid->bufbytes = req->bufsize;
    }
  } else if ((c = find_block(lib, req)) != nullptr) {
    if (c->failed()) {
      rc = DA_RC_CLFAILED;
      c = nullptr;
    } else {
      ++c->refcnt;
      ref = true;
      if (c->nopen > 0) {
        if (req->options & DA_COPT_ONEMEM) rc = HSTRACE(DA_RC_CLMEMNUM);
        else if (c->nopen != c->high() + 1) rc = HSTRACE(DA_RC_CLMEMOPEN);
      }
      if (rc == 0 && c->mode != req->mode && !(c->refcnt > 1 && c->mode != 0)) rc = switch_mode(c, req);
      if (rc == 0) {
        c->acclen = std::clamp(req->acclen, 0, 64);
        std::memcpy(c->access, req->access, static_cast<size_t>(c->acclen));
      }
    }
  } else {
    rc = dacopfcb(lib, req, &c);
    ref = rc == 0;
    if (rc == 0 && req->mode == 2 && c->nopen == 1 && c->high() > 0) {
      c->sethflags(c->hflags() | DA_CF_SAVED);
      c->hdr.deleted = c->saveddel;
    }
  }
  if (rc == 0 && c->hdr.flags & 0x4) {
    // An access text, when the cluster keeps one, must be the right one.
    fid->cfcb = c;
    rc = chkkey(fid, req, nullptr);
  }
  if (rc != 0) {
    if (ref) {
      fill_handle(fid, c);
      dacclose(fid);
    } else {
      lib->tables.remove(fid);
      delete fid;
    }
    return rc;
  }
  fill_handle(fid, c);
  if (req->mode != 1) {
    return_header(c, req);
    size_buffer(fid, c->hdr, req);
  } else {
    req->level[0] = static_cast<int16_t>(c->dir.pfx.level >> 8);
    req->level[1] = static_cast<int16_t>(c->dir.pfx.level & 0xff);
  }
  if ((req->options & DA_COPT_RELMEM) && c->relmem >= 0) {
    req->options = (req->options & ~DA_COPT_RELMEM) | DA_COPT_ABSMEM;
    req->memnum = c->relmem + 1;
  }
  *out = fid;
  return 0;
}
