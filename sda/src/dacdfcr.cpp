// Creation of cluster tables and their column definition: daccrfcb builds the control block from a create
// request, writes the cluster's metadata file and creates the first members; the DADEFVARS operation of a
// cluster handle stores the column descriptors once for the cluster and passes them to the members (create
// mode), or changes stored column definitions on every member and on the cluster (alter mode).
#include <algorithm>
#include <cstring>
#include <ctime>

#include "dacdf.h"
#include "dafidops.h"
#include "dafprim.h"
#include "daliom.h"
#include "dariom.h"
#include "dastrpool.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "zdate.h"

void (*daccrhook)(int step) = nullptr;

namespace {
constexpr const char *kSrc = "sda/src/dacdfcr";

int kind_of(const da_openreq_t *req) {
  if (req->options & DA_COPT_MONTHLY) return DA_CK_MONTH;
  if (req->options & DA_COPT_YEARLY) return DA_CK_YEAR;
  if (req->nparts != 0) return DA_CK_VALUE;
  if (req->options & DA_COPT_DYNAMIC) return DA_CK_DYNAMIC;
  return 0;
}

// The first day of the period `j` periods after the month/year of date d (kind 1 months, kind 2 years).
double period_start(int kind, double d, int32_t j) {
  int32_t m = 0, dd = 0, y = 0;
  zdatemdy(&m, &dd, &y, d);
  if (kind == DA_CK_MONTH) {
    const int64_t t = static_cast<int64_t>(y) * 12 + (m - 1) + j;
    const int32_t ny = static_cast<int32_t>(t >= 0 ? t / 12 : (t - 11) / 12);
    const int32_t nm = static_cast<int32_t>(t - static_cast<int64_t>(ny) * 12) + 1;
    return zmdy(nm, 1, ny);
  }
  return zmdy(1, 1, y + j);
}

// A date that can be split into month, day and year.
bool splits(double d) { return d == d && d > -138061 && d < 6589336; }

hs_rc_t strp_reloc(void *ctx, int64_t newoff) {
  auto *c = static_cast<da_cfcb_t *>(ctx);
  c->dir.slot[DA_CS_STRP] = newoff;
  uint8_t b[DA_CDF_DSHDR_LEN];
  dacencdir(c, b);
  int64_t off = c->dshdroff;
  return dacwrite(c, b, DA_CDF_DSHDR_LEN, &off);
}

hs_rc_t fail(da_cfcb_t *c, hs_rc_t rc) {
  c->refcnt = 0;
  FreeFCB(c, true);
  return rc;
}
}  // namespace

hs_rc_t dacstrpreloc(da_cfcb_t *c, int64_t newoff) { return strp_reloc(c, newoff); }

hs_rc_t daccrfcb(da_lib_t *lib, da_openreq_t *req, da_cfcb_t **out) {
  *out = nullptr;
  if (!(req->options & DA_COPT_DYNAMIC) && req->partdate == 0 && req->nparts == 0) return HSTRACE(DA_RC_CLNODATE);
  if (req->nparts > 0 && req->nparts == req->nslots) {
    ++req->nparts;
    ++req->nslots;
  }
  const int kind = kind_of(req);
  if (kind == 0) return HSTRACE(DA_RC_INTERNAL);
  if (kind == DA_CK_VALUE && req->nslots < 0) return HSTRACE(DA_RC_CLBADREQ);
  if (req->nslots == 0 || req->nslots > 100000 || req->namelen > 32) return HSTRACE(DA_RC_CLBADREQ);
  const bool named = req->namelen > 0 && req->name[0] != ' ';
  if (named) {
    // The name becomes file names: of the metadata file, and with "#nnn" of the members.
    da_memname_t nm;
    nm.len = req->namelen;
    std::memcpy(nm.name, req->name, nm.len);
    da_memname_t probe;
    if (dacchkname(nm) != 0 || (kind != DA_CK_DYNAMIC && dacmemname(nm, 999, &probe) != 0))
      return HSTRACE(DA_RC_INTERNAL);
  }
  if (req->encnum == 0) return HSTRACE(DA_RC_CLNOENC);
  if (req->encname[0] == 0) return HSTRACE(DA_RC_CLNOENCNAME);
  if (req->acclen < 0 || req->acclen > 64) return HSTRACE(DA_RC_CLBADREQ);

  auto *c = new (std::nothrow) da_cfcb_t;
  if (c == nullptr) return HSTRACE(DA_RC_CLNOMEM);
  c->refcnt = 1;
  c->mode = req->mode;
  c->options = req->options;
  c->lib = lib;
  c->relmem = -1;
  lib->list3.push_front(c);
  std::memset(c->encname, ' ', 32);

  // DSHDR.
  c->dir.ctime = static_cast<uint32_t>(time(nullptr));
  c->dir.constant = 7;
  c->dir.cflag = req->plainopen == 1 ? 0 : 1;
  c->dir.reserved = 1;

  // XOEHEAD.
  da_dshdr_t &h = c->hdr;
  h.labellen = std::min<uint16_t>(req->labellen, 256);
  std::memcpy(h.label, req->label, h.labellen);
  h.valA = req->valA;
  h.valB = req->valB;
  std::memcpy(h.memtype, req->memtype, 8);
  std::memcpy(h.crdt, req->crdt, 8);
  std::memcpy(h.moddt, req->crdt, 8);
  h.valD = req->valD;
  h.valE = req->valE;
  h.valG = req->valG;
  h.valH = req->valH;
  std::memcpy(h.valI, req->valI, 32);
  h.dmrows = req->dmrows;
  h.partsize = req->partsize;
  h.blocklen = req->bufsize > 0 ? static_cast<uint32_t>(req->bufsize) : 8192;
  uint32_t fl = 0x80 | 0x60;
  if (req->options & 0x2000) {
    fl |= 0x1;
    std::memcpy(c->blockvals, req->blockvals, sizeof c->blockvals);
  }
  if ((req->options & 0x8000) && req->acclen > 0) {
    // Only a verifier of the access text is kept; the text itself stays in memory for the members.
    daaccverify(h.salt, req->access, req->acclen, h.access);
    fl |= 0x4;
  }
  if (req->options & 0x4000) fl |= 0x2;
  else if (req->options & 0x800) fl |= 0x100000;
  if (req->options & 0x10000) fl |= 0x10;
  if (req->options & 0x20000000) fl |= 0x800;
  if (req->options & 0x10000000) fl |= 0x2000;
  h.flags = fl;
  if (fl & 0x103) std::memcpy(h.conv, req->conv, 8);
  c->acclen = req->acclen;
  std::memcpy(c->access, req->access, static_cast<size_t>(req->acclen));
  std::memcpy(c->strongkey, req->strongkey, 64);
  if (req->options & 0x800) std::memcpy(c->blockvals, req->blockvals, sizeof c->blockvals);

  // Encoding.
  h.encnum = static_cast<uint32_t>(req->encnum);
  std::memcpy(h.encname, req->encname, 32);
  if (da_gcb != nullptr && da_gcb->optspresent) {
    c->encnum = h.encnum;
    std::memcpy(c->encname, h.encname, 32);
  }

  // SORT and OWNER.
  std::memset(c->sort, ' ', 8);
  std::memcpy(c->owner.text, req->owner, 28);

  // CDFHEAD.
  int32_t nslots = req->nslots;
  uint32_t hflags = static_cast<uint32_t>(kind);
  if (nslots < 0) {
    nslots = 100;
    hflags |= DA_CF_DEFSLOTS;
  }
  if (req->options & DA_COPT_FLAG10) hflags |= DA_CF_FLAG10;
  if (req->options & DA_COPT_GRID) hflags |= DA_CF_GRID;
  double base;
  if (req->partdate != 0) {
    if (kind == DA_CK_VALUE || kind == DA_CK_DYNAMIC) {
      dacassert(kSrc, __LINE__);
      return fail(c, HSTRACE(DA_RC_INTERNAL));
    }
    if (!splits(req->partdate)) return fail(c, HSTRACE(DA_RC_CLBADREQ));
    base = period_start(kind, req->partdate, 0);
  } else {
    base = ztoday();
  }
  c->head = dacnewhead(nslots, hflags, base);
  c->mems.assign(static_cast<size_t>(nslots), da_cmem_t{});
  if (kind == DA_CK_VALUE) {
    const size_t len = DA_CDF_PBV_FIX + static_cast<size_t>(nslots) * DA_CDF_PBV_ENT;
    c->pbv.assign(len, 0);
    dacputword(c->pbv.data(), DA_CDF_WORD1, static_cast<uint32_t>(len));
    dale_put32(c->pbv.data() + 12, DA_CDF_PBV_FIX);
  }
  const double today = ztoday();
  for (int32_t j = 0; j < nslots; ++j) {
    uint8_t *s = c->slot(j);
    const double d = (kind == DA_CK_MONTH || kind == DA_CK_YEAR) ? period_start(kind, base, j) : today;
    dale_putdbl(s + CS_DATE, d);
    dale_putdbl(s + CS_STAMP, req->valE);
    da_cmem_t &m = c->mems[static_cast<size_t>(j)];
    m.slot = j;
    m.pos = 0;
    if (kind == DA_CK_VALUE) m.pbv = j;
  }

  // The metadata file, under the given name or a generated one.
  da_fdparm_t p;
  p.paths = lib->meta;
  p.flags = DAF_CREATE | DAF_FIRSTPATH | DAF_RDWR | DAF_SHARENODE;
  hs_rc_t rc = 0;
  for (int tries = 0;; ++tries) {
    if (!named) {
      const std::string n = dauniqname(6);
      std::memset(req->name, ' ', 32);
      std::memcpy(req->name, n.data(), n.size());
      req->namelen = static_cast<uint16_t>(n.size());
    }
    c->name = da_memname_t{};
    c->name.len = req->namelen;
    std::memcpy(c->name.name, req->name, c->name.len);
    c->lname.clear();
    for (int i = 0; i < c->name.len; ++i)
      c->lname.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c->name.name[i]))));
    if (dacompnm(6, c->lname.data(), static_cast<int>(c->lname.size()), nullptr, 0, &p.name) < 0)
      return fail(c, HSTRACE(DA_RC_INTERNAL));
    mdf_encparms enc;
    rc = dafdopn(&p, &enc, &c->mdf);
    if (!named) dauniqnext();
    if (rc == DA_RC_EXISTS && !named && tries < 1000) continue;
    break;
  }
  if (rc < 0) {
    // The name is not this create's: nothing of it may be deleted.
    c->name = da_memname_t{};
    return fail(c, rc);
  }

  // The records, each appended; the directory first.
  uint8_t b[DA_CDF_XOE_LEN];
  dacencdir(c, b);
  int64_t off = -1;
  if ((rc = dacwrite(c, b, DA_CDF_DSHDR_LEN, &off)) != 0) return fail(c, rc);
  c->dshdroff = off;
  if (daccrhook != nullptr) daccrhook(1);
  auto append = [&](const uint8_t *rec, int32_t len, int slot) {
    int64_t o = -1;
    hs_rc_t r = dacwrite(c, rec, len, &o);
    if (r == 0) c->dir.slot[slot] = o;
    return r;
  };
  if ((rc = append(c->head.data(), static_cast<int32_t>(c->head.size()), DA_CS_HEAD)) != 0) return fail(c, rc);
  dacencxoe(c, b);
  if ((rc = append(b, DA_CDF_XOE_LEN, DA_CS_XOE)) != 0) return fail(c, rc);
  dacencsort(c, b);
  if ((rc = append(b, DA_CDF_SORT_LEN, DA_CS_SORT)) != 0) return fail(c, rc);
  dacencowner(c, b);
  if ((rc = append(b, DA_CDF_OWNER_LEN, DA_CS_OWNER)) != 0) return fail(c, rc);
  if (!c->pbv.empty() && (rc = append(c->pbv.data(), static_cast<int32_t>(c->pbv.size()), DA_CS_PBV)) != 0)
    return fail(c, rc);
  if (hflags & DA_CF_GRID) {
    // The grid entries of the members, filled when members are added.
    const size_t len = DA_CDF_GRID_FIX + static_cast<size_t>(nslots) * DA_CDF_SLOT_LEN;
    c->grid.assign(len, 0);
    dacputword(c->grid.data(), DA_CDF_WORD1, static_cast<uint32_t>(len));
    if ((rc = append(c->grid.data(), static_cast<int32_t>(len), DA_CS_GRID)) != 0) return fail(c, rc);
  }
  if (req->plainopen != 1) c->dir.cflag &= ~1u;
  dacencdir(c, b);
  off = c->dshdroff;
  if ((rc = dacwrite(c, b, DA_CDF_DSHDR_LEN, &off)) != 0) return fail(c, rc);

  // The first members (a grid cluster's members are added through the engine later).
  c->newslot = 0;
  if (hflags & DA_CF_GRID) {
    c->newslot = -1;
  } else if (kind == DA_CK_VALUE) {
    for (int32_t k = 0; k < req->nslots && k < nslots; ++k)
      if ((rc = CreateNewMem(c, k, k + 1)) != 0) return fail(c, rc);
  } else if (kind == DA_CK_MONTH || kind == DA_CK_YEAR) {
    if ((rc = CreateNewMem(c, 0, 1)) != 0) return fail(c, rc);
  }
  c->firstmem = &c->mems[0];
  *out = c;
  return 0;
}

hs_rc_t dacdefvarsop(da_fid_t *fid, int32_t n, const da_namestr_t *descs) {
  da_cfcb_t *c = fid->cfcb;
  if (fid->mode == 0 || fid->mode == 2) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (c->failed()) return DA_RC_CLFAILED;
  if (fid->mode == 1) return dacdefvars(fid, n, descs);
  if (fid->mode != 4) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_UNSUPP);
  }
  if (c->kind() == DA_CK_DYNAMIC) return HSTRACE(DA_RC_UNSUPP);
  if (n < 1 || descs == nullptr) return HSTRACE(DA_RC_CLBADREQ);
  hs_rc_t rc = 0;
  for (da_cmem_t &m : c->mems) {
    if (m.fid == nullptr) continue;
    if ((rc = DADEFVARS(m.fid, n, descs)) != 0) {
      uint8_t *s = c->slot(m.slot);
      dale_put32(s + CS_MFLAGS, dale_get32(s + CS_MFLAGS) | 1);
      c->status |= DA_CD_HEAD;
      break;
    }
  }
  if (rc == 0 && c->strpool != nullptr && c->vars != nullptr) {
    for (int32_t i = 0; i < n; ++i) {
      if ((rc = dawrvar(c->strpool, c->dir.slot[DA_CS_COLS], c->vars, static_cast<int32_t>(c->hdr.ncols), descs[i])) !=
          0) {
        c->sethflags(c->hflags() | DA_CF_INCOMPLETE);
        c->status |= DA_CD_HEAD;
        break;
      }
    }
  }
  if (dacflush(c) != 0) {
    c->status |= DA_CD_FAILED;
    return DA_RC_CLFAILED;
  }
  return rc;
}

hs_rc_t dacdefvars(da_fid_t *fid, int32_t n, const da_namestr_t *descs) {
  da_cfcb_t *c = fid->cfcb;
  if (c->firstmem == nullptr) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_INTERNAL);
  }
  if (c->hdr.ncols > 0 || c->vars != nullptr) return HSTRACE(DA_RC_CLBADREQ);
  if (n < 1 || descs == nullptr) return HSTRACE(DA_RC_CLBADREQ);
  hs_rc_t rc;
  if (c->strpool == nullptr) {
    if ((rc = dastrpnew(c->mdf, strp_reloc, c, &c->strpool)) != 0) return rc;
    c->dir.slot[DA_CS_STRP] = c->strpool->hdroff;
    c->status |= DA_CD_DSHDR;
  }
  if (c->dir.slot[DA_CS_COLS] != -1) dacassert(kSrc, __LINE__);
  // The row layout the members get from the same definitions (a plain table of organisation 0).
  std::vector<da_namestr_t> tmp(descs, descs + n);
  da_layin_t in;
  in.hflags = davarflags(tmp.data(), n);
  in.reqblock = static_cast<int32_t>(c->hdr.blocklen);
  in.dmrows = c->hdr.dmrows;
  in.partsize = c->hdr.partsize;
  da_rowlayout_t lay;
  if ((rc = dacalclayout(tmp.data(), n, in, &lay)) != 0) return rc;
  da_namestr_t *vars = nullptr;
  int64_t sum = 0, coloff = -1;
  uint32_t tflags = 0;
  if ((rc = dasetvars(c->strpool, descs, n, &vars, &sum, &coloff, &tflags)) != 0) return rc;
  c->vars = vars;
  c->dir.slot[DA_CS_COLS] = coloff;
  c->status |= DA_CD_DSHDR;
  c->hdr.flags |= tflags;
  const uint32_t L = lay.rowlen;
  if (sum == 0 || L == 0) return HSTRACE(DA_RC_CLBADREQ);
  const da_cmem_t *last = nullptr;
  for (da_cmem_t &m : c->mems) {
    if (m.fid == nullptr) continue;
    if (c->kind() != DA_CK_VALUE && c->kind() != DA_CK_DYNAMIC && m.slot != 0) continue;
    // A dynamic cluster is made of tables that have their columns: they are described, not redefined.
    if (c->kind() != DA_CK_DYNAMIC && (rc = DADEFVARS(m.fid, n, descs)) < 0) return rc;
    last = &m;
  }
  da_dshdr_t &h = c->hdr;
  if (last != nullptr && last->fid->hdr->rowlen != L) {
    dacassert(kSrc, __LINE__);
    return HSTRACE(DA_RC_INTERNAL);
  }
  h.ncols = static_cast<uint32_t>(n);
  h.rowlen = h.rowlen2 = h.storedrowlen = L;
  if (last == nullptr) {
    // No member to copy from: the blocks are sized from the cluster's own block size.
    const uint32_t rpb = std::max<uint32_t>(1, h.blocklen / L);
    h.rowsperblock = rpb;
    h.blocklen = rpb * L;
    if (h.partsize > 0) {
      const int64_t rows = h.partsize / L;
      h.rowsperpart = (h.flags & 0x3) ? static_cast<int64_t>(rpb) * ((rows / rpb) + ((rows % rpb) != 0 ? 1 : 0))
                                      : rows;
    }
  } else {
    const da_dshdr_t &mh = *last->fid->hdr;
    h.blocklen = mh.blocklen;
    h.rowsperblock = mh.rowsperblock;
    h.partsize = mh.partsize;
    h.rowsperpart = mh.rowsperpart;
    h.dmrows = mh.dmrows;
  }
  c->status |= DA_CD_XOE;
  if ((rc = dacflush(c)) != 0) return rc;
  fid->bufbytes = static_cast<int32_t>(h.blocklen);
  fid->rowsperbuf = static_cast<int32_t>(h.rowsperblock);
  fid->vars = c->vars;
  fid->ncols = n;
  return 0;
}
