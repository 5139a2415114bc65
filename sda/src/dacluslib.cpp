// Member validation of dynamic clusters: a candidate table is compared with the cluster's reference member
// (physical layout, header attributes, columns, indexes and the stored constraint) in a fixed order, and the
// first difference is logged, named in the candidate's in-memory reject reason and refused.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "dacdf.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsmem.h"
#include "whpktext.h"

namespace {
constexpr const char *kSrc = "sda/src/dacluslib";

// Logs the reject of check `num` and names it in the candidate's header (memory only, never marked dirty).
hs_rc_t reject(const da_cluent_t *r, da_cluent_t *a, int num, const char *name) {
  hslog("CLUREJECT:(%d) %s CHECK FAILED: Ref=%.*s App=%.*s\n", num, name, static_cast<int>(r->req.namelen),
        r->req.name, static_cast<int>(a->req.namelen), a->req.name);
  char *reason = a->fid->hdr->reject;
  // Clearing the whole field first removes the tail of a longer reason left by an earlier check.
  std::memset(reason, 0, sizeof a->fid->hdr->reject);
  // A name that fills the field leaves no terminating zero, so a reader has to bound the text by
  // the field size.
  std::memcpy(reason, name, std::min(std::strlen(name), sizeof a->fid->hdr->reject));
  return HSTRACE(DA_RC_CLNOTMEM);
}

// Texts equal without regard to letter case, over their whole (equal) length.
bool same_text(const char *x, const char *y, int len) {
  // Empty texts are equal even if one pointer is null; past this point a null matches only another
  // null.
  if (len <= 0) return true;
  if (x == nullptr || y == nullptr) return x == y;
  for (int i = 0; i < len; ++i)
    if (std::toupper(static_cast<unsigned char>(x[i])) != std::toupper(static_cast<unsigned char>(y[i]))) return false;
  return true;
}

// The stored constraint of an open table rendered as WHERE text; null when it cannot be or renders to nothing.
char *constraint_text(da_fid_t *fid) {
  // The returned text belongs to the caller, who releases it with hsfree.
  if (fid->fcb == nullptr || fid->fcb->stext.empty()) return nullptr;
  const wh_stored_t tree{fid->fcb->stext.data(), fid->fcb->stext.size()};
  char *out = nullptr;
  // The output may be set although the call failed or gave an empty text, so it is released here
  // before null is returned.
  if (whpktext(&tree, &out) != 0 || out == nullptr || out[0] == 0) {
    hsfree(out);
    return nullptr;
  }
  return out;
}

// One comparison of a 4-byte header field: num and name go to the log through reject, and off
// counts from the start of the record body, not from its prefix.
struct Check32 {
  int num;
  const char *name;
  int off;
};
struct CheckBytes {
  int num;
  const char *name;
  int off, len;
};

uint32_t get32(const uint8_t *body, int off) { return dale_get32(body + off); }
}  // namespace

// Compares the columns pairwise by position, so the same columns in another order are refused.
// daclucheck has already compared the column counts; a difference here is therefore an internal
// error and not a reject.
hs_rc_t daclucheckvars(da_cluent_t *r, da_cluent_t *a) {
  const da_dshdr_t &rh = *r->fid->hdr, &ah = *a->fid->hdr;
  if (rh.ncols != ah.ncols) {
    dacassert(kSrc, 273);
    return HSTRACE(DA_RC_INTERNAL);
  }
  const int32_t n = static_cast<int32_t>(rh.ncols);
  if (n == 0) return 0;
  // The header count drives the loop below, so both column arrays must exist and hold at least
  // that many entries.
  if (r->fid->vars == nullptr || a->fid->vars == nullptr || r->fid->ncols < n || a->fid->ncols < n) {
    dacassert(kSrc, 273);
    return HSTRACE(DA_RC_INTERNAL);
  }
  for (int32_t i = 0; i < n; ++i) {
    const da_namestr_t &x = r->fid->vars[i], &y = a->fid->vars[i];
    struct Text {
      int lnum, tnum;
      const char *name;
      int16_t xl, yl;
      const char *xt, *yt;
    };
    // Every text has two check numbers, the first for a difference in length and the second for a
    // difference in content.
    const Text texts[] = {
        {285, 291, "NAMESTR:NAME", x.namelen, y.namelen, x.name, y.name},
        {294, 300, "NAMESTR:LABEL", x.labellen, y.labellen, x.label, y.label},
        {303, 309, "NAMESTR:NFORM", x.formlen, y.formlen, x.format, y.format},
        {312, 318, "NAMESTR:NIFORM", x.iformlen, y.iformlen, x.informat, y.informat},
    };
    for (const Text &t : texts) {
      // The lengths are compared first because same_text reads the same number of bytes from both
      // sides.
      if (t.xl != t.yl) return reject(r, a, t.lnum, t.name);
      if (!same_text(t.xt, t.yt, t.xl)) return reject(r, a, t.tnum, t.name);
    }
    struct Field {
      int num;
      const char *name;
      int64_t xv, yv;
    };
    // The values are widened to 64 bits so that one loop can compare fields of different types. Of
    // the column flags only the bits in 0x1800 count; columns that differ in other flag bits still
    // match.
    const Field fields[] = {
        {321, "NAMESTR:NPOS", x.npos, y.npos},
        {324, "NAMESTR:NPOS2", x.npos2, y.npos2},
        {327, "NAMESTR:NIPOS", x.nipos, y.nipos},
        {330, "NAMESTR:NVAR0", x.nvar0, y.nvar0},
        {333, "NAMESTR:NLNG", x.nlng, y.nlng},
        {341, "NAMESTR:NPREC", x.nprec, y.nprec},
        {346, "NAMESTR:FLAGS", x.flags & 0x1800u, y.flags & 0x1800u},
        {349, "NAMESTR:NFL", x.nfl, y.nfl},
        {352, "NAMESTR:NFD", x.nfd, y.nfd},
        {355, "NAMESTR:NIFL", x.nifl, y.nifl},
        {358, "NAMESTR:NIFD", x.nifd, y.nifd},
        {361, "NAMESTR:NSCALE", x.nscale, y.nscale},
        {364, "NAMESTR:NTATTR", x.ntattr, y.ntattr},
        {367, "NAMESTR:TYPE", x.type, y.type},
        {370, "NAMESTR:SUBTYPE", x.subtype, y.subtype},
    };
    for (const Field &f : fields)
      if (f.xv != f.yv) return reject(r, a, f.num, f.name);
  }
  return 0;
}

// Checks the candidate a against the reference r; both must be open. The result is 0 for a match,
// DA_RC_CLNOTMEM for a difference and another status when the comparison itself could not be made.
// The order of the checks decides which difference is reported, and the column and index checks
// rely on the counts having been compared before them.
hs_rc_t daclucheck(da_cluent_t *r, da_cluent_t *a) {
  if (r == nullptr || a == nullptr || r->fid == nullptr || a->fid == nullptr) return HSTRACE(DA_RC_INTERNAL);
  // The headers as they are stored: offsets are those of the record's body, after its 8-byte prefix.
  uint8_t rb[DA_DSHDR_LEN], ab[DA_DSHDR_LEN];
  // Encoding both headers lets the checks compare stored bytes at fixed offsets, independent of
  // how the structure is laid out in memory.
  dshdr_encode(*r->fid->hdr, rb);
  dshdr_encode(*a->fid->hdr, ab);
  const uint8_t *R = rb + DA_PFX_LEN, *A = ab + DA_PFX_LEN;
  static const Check32 first[] = {
      {155, "TABLE:ODSRECLEN", 40}, {158, "TABLE:IORECLEN", 44}, {161, "TABLE:OBSLEN", 48},
      {164, "TABLE:NVAR", 64},      {167, "TABLE:NINDEXES", 68}, {170, "TABLE:DSORG", 76},
      {173, "TABLE:SEMTYPE", 88},
  };
  for (const Check32 &c : first)
    if (get32(R, c.off) != get32(A, c.off)) return reject(r, a, c.num, c.name);
  if (std::memcmp(R + 92, A + 92, 8) != 0) return reject(r, a, 176, "TABLE:DSTYPE");
  if (get32(R, 168) != get32(A, 168)) return reject(r, a, 192, "TABLE:ENCODING_CEI");
  if (std::memcmp(R + 180, A + 180, 4) != 0) return reject(r, a, 195, "TABLE:LANG");
  if (get32(R, 184) != get32(A, 184)) return reject(r, a, 198, "TABLE:LTYPE");
  // Bits in this mask are removed from both sides and so never cause a reject. Flags 0x41 and 0x01
  // both become 0x01 and match; 0x01 and 0x02 stay different.
  constexpr uint32_t kMasked = 0x16D40;
  const uint32_t rf = get32(R, 188) & ~kMasked, af = get32(A, 188) & ~kMasked;
  if (rf != af) return reject(r, a, 205, "TABLE:FLAGS");
  // The masked flags are equal at this point, so testing the reference's copy answers for both
  // tables.
  if (rf & DA_HF_STEXT) {
    // Constraints are compared as rendered WHERE text, not as stored bytes, and with regard to
    // letter case. A constraint that cannot be rendered on either side counts as a difference.
    char *rt = constraint_text(r->fid);
    if (rt == nullptr) return reject(r, a, 221, "TABLE:CONSTRAINT");
    char *at = constraint_text(a->fid);
    // The result is taken before the texts are released, so that the rejects below leave nothing
    // allocated.
    const bool same = at != nullptr && std::strcmp(rt, at) == 0;
    hsfree(rt);
    hsfree(at);
    if (at == nullptr) return reject(r, a, 228, "TABLE:CONSTRAINT");
    if (!same) return reject(r, a, 236, "TABLE:CONSTRAINT");
  }
  if (std::memcmp(R + 224, A + 224, 12) != 0) return reject(r, a, 243, "TABLE:ZORPW");
  if (std::memcmp(R + 524, A + 524, 8) != 0) return reject(r, a, 246, "TABLE:DS_ROLE");
  hs_rc_t rc = daclucheckvars(r, a);
  if (rc != 0) return rc;

  // Indexes, matched by name without regard to case (in list order first, else anywhere in the list).
  const uint32_t nidx = get32(R, 68);
  // The index counts were already found equal in the first table of checks, so a difference here
  // is an internal error.
  if (nidx != get32(A, 68)) {
    dacassert(kSrc, 407);
    return HSTRACE(DA_RC_INTERNAL);
  }
  if (nidx > 0) {
    // The loops below index both name lists up to nidx, so the lists must be at least that long.
    if (r->fid->fcb == nullptr || a->fid->fcb == nullptr || r->fid->fcb->idxnames.size() < nidx ||
        a->fid->fcb->idxnames.size() < nidx) {
      dacassert(kSrc, 407);
      return HSTRACE(DA_RC_INTERNAL);
    }
    const std::vector<da_idxname_t> &rn = r->fid->fcb->idxnames, &an = a->fid->fcb->idxnames;
    auto same_name = [](const da_idxname_t &x, const da_idxname_t &y) {
      const int lx = std::min<int>(x.len, 32), ly = std::min<int>(y.len, 32);
      if (lx != ly) return false;
      for (int k = 0; k < lx; ++k)
        if (std::tolower(static_cast<unsigned char>(x.name[k])) != std::tolower(static_cast<unsigned char>(y.name[k])))
          return false;
      return true;
    };
    for (uint32_t i = 0; i < nidx; ++i) {
      // With reference indexes A, B and candidate indexes B, A, the first try fails for A and the
      // scan then finds it at position 1. Index order therefore does not matter.
      const da_idxname_t *match = same_name(rn[i], an[i]) ? &an[i] : nullptr;
      for (uint32_t k = 0; match == nullptr && k < nidx; ++k)
        if (same_name(rn[i], an[k])) match = &an[k];
      if (match == nullptr) return reject(r, a, 444, "INDEX:NAME");
      da_icbpub_t *ri = nullptr, *ai = nullptr;
      // A failed query is logged and returned with its own status. It does not go through reject,
      // so the candidate's reject reason is left alone.
      if ((rc = DAQUERYICB(r->fid, rn[i].name, rn[i].len, &ri)) != 0 || ri == nullptr) {
        if (rc == 0) rc = HSTRACE(DA_RC_INTERNAL);
        hslog("CLUSERROR: %s Member=%.*s: Reason=%s\n", "INDEX:QUERY", static_cast<int>(r->req.namelen), r->req.name,
              hserrtxt(rc));
        return rc;
      }
      if ((rc = DAQUERYICB(a->fid, match->name, match->len, &ai)) != 0 || ai == nullptr) {
        if (rc == 0) rc = HSTRACE(DA_RC_INTERNAL);
        hslog("CLUSERROR: %s Member=%.*s: Reason=%s\n", "INDEX:QUERY", static_cast<int>(a->req.namelen), a->req.name,
              hserrtxt(rc));
        return rc;
      }
      if (ri->flags != ai->flags) return reject(r, a, 468, "INDEX:KEYFLAGS");
      if (ri->keylen != ai->keylen) return reject(r, a, 471, "INDEX:LENGTH");
      if (ri->ncols != ai->ncols) return reject(r, a, 474, "INDEX:NVAR");
      // The key columns are compared in order: an index on columns 1, 2 does not match one on
      // columns 2, 1.
      for (int32_t k = 0; k < ri->ncols; ++k)
        if (ri->colnums == nullptr || ai->colnums == nullptr || ri->colnums[k] != ai->colnums[k])
          return reject(r, a, 478, "INDEX:NVAR0");
    }
  }
  // The last three checks apply only when the reference has the compression flag, which is read
  // from the unmasked header flags.
  if (!(get32(R, 188) & DA_HF_COMPRESS)) return 0;
  if (std::memcmp(R + 80, A + 80, 8) != 0) return reject(r, a, 507, "TABLE:DISKCOMP");
  if (get32(R, 52) != get32(A, 52)) return reject(r, a, 510, "TABLE:IOBLOCKSIZE");
  if (get32(R, 56) != get32(A, 56)) return reject(r, a, 513, "TABLE:IOBLOCKFACTOR");
  return 0;
}
