// Character transcoding of local members: the member's character columns converted between its encoding and
// the encoding the engine works in, over the kernel's transcoding pipelines, one column at a time in place.
#include <algorithm>
#include <cstring>

#include "damdf.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsnls.h"
#include "hsnlscol.h"
#include "hsnlsops.h"
#include "vnlocal.h"
#include "vnstream.h"

namespace {

constexpr hs_rc_t VN_RC_XTRUNC = hs_rc(0x8000041b), VN_RC_XMAP = hs_rc(0x8000041d), VN_RC_XPIPE = hs_rc(0x80000411);
constexpr uint32_t kColKeep = 0x800;   // a character column with this flag is never transcoded

bool eligible(const da_namestr_t &v) { return v.type == DA_VT_CHAR && (v.flags & kColKeep) == 0; }

}  // namespace

hs_rc_t vnnlsinit(vn_mem_t *m) {
  if (m == nullptr || m->fid == nullptr || m->enc == nullptr || m->memenc == nullptr) return 0;
  if (hsnlscmpenc(m->enc, m->memenc) == 0) return 0;
  const da_fid_t *fid = m->fid;
  int32_t n = 0, longest = 0;
  for (int32_t i = 0; i < fid->ncols; i++) {
    if (!eligible(fid->vars[i])) continue;
    n++;
    longest = std::max<int32_t>(longest, fid->vars[i].nlng);
  }
  if (n == 0) return 0;
  qv_ext_t *nls = hsnlssess();
  const int32_t from = m->memenc->encoding, to = m->enc->encoding;
  if (nls == nullptr || hsnlsxcoder(nls, from, to, &m->inpipe) != 0 || m->inpipe == nullptr ||
      (m->lockkind == 2 && (hsnlsxcoder(nls, to, from, &m->outpipe) != 0 || m->outpipe == nullptr))) {
    hslog("vnnlsinit: TPCreate failed: Member=%.*s\n", m->namelen, m->name);
    vnnlsfree(m);
    return VN_RC_NOMEM;
  }
  try {
    m->xcols.reserve(static_cast<size_t>(n));
    m->xwork.assign(static_cast<size_t>(longest), 0);
  } catch (...) {
    hslog("vnnlsinit: malloc failed: Member=%.*s\n", m->namelen, m->name);
    vnnlsfree(m);
    return VN_RC_NOMEM;
  }
  for (int32_t i = 0; i < fid->ncols; i++)
    if (eligible(fid->vars[i])) m->xcols.push_back(i + 1);
  m->inascii = hscolprobe(m->inpipe);
  m->outascii = m->outpipe != nullptr && hscolprobe(m->outpipe);
  m->flags |= 0x1;
  if (m->outpipe != nullptr) m->flags |= 0x2;
  return 0;
}

void vnnlsfree(vn_mem_t *m) {
  if (m == nullptr) return;
  if (m->intrunc != 0 || m->inmap != 0)
    hslog("QVNLS_ERROR(line %d): TRUNCWARN lost input data: Member=%.*s TRUNC=%u times MAP=%u times\n", 152,
          m->namelen, m->name, m->intrunc, m->inmap);
  if (m->outtrunc != 0 || m->outmap != 0)
    hslog("QVNLS_ERROR(line %d): TRUNCWARN lost input data: Member=%.*s TRUNC=%u times MAP=%u times\n", 156,
          m->namelen, m->name, m->outtrunc, m->outmap);
  qv_ext_t *nls = hsnlssess();
  if (nls != nullptr) {
    if (m->inpipe != nullptr) hsnlsconvfree(nls, m->inpipe);
    if (m->outpipe != nullptr) hsnlsconvfree(nls, m->outpipe);
  }
  m->inpipe = m->outpipe = nullptr;
  m->xcols.clear();
  m->xwork.clear();
  m->intrunc = m->inmap = m->outtrunc = m->outmap = 0;
  m->flags &= ~0x3;
}

hs_rc_t vnnlsxlat(vn_mem_t *m, uint8_t *rows, int32_t count, int32_t stride, int32_t *done) {
  *done = 0;
  if (m == nullptr || (m->flags & 0x1) == 0) {
    *done = count;
    return 0;
  }
  const hs_colxlat_t x{m->inpipe, m->memenc, m->enc, m->inascii};
  const bool tolerate = (m->openflags & 0x1) != 0;
  const da_namestr_t *vars = m->fid->vars;
  uint8_t *work = m->xwork.data();
  uint8_t *row = rows;
  for (int32_t r = 0; r < count; r++, row += stride) {
    for (const int32_t c : m->xcols) {
      const da_namestr_t &v = vars[c - 1];
      uint8_t *col = row + v.npos;
      const auto len = static_cast<size_t>(v.nlng);
      if (x.asciisame && hscolascii(col, len)) continue;
      std::memcpy(work, col, len);
      qv_rc_t st = 0;
      const hs_colloss_t loss = hscolconv(&x, work, col, len, tolerate, &st);
      if (loss == hs_colloss_t::none) continue;
      if (loss == hs_colloss_t::other) {
        hslog("QVNLS_ERROR(lind %d): Unexpected TP failure: Member=%.*s Var=%.*s QVSTAT=0x%x\n", 241, m->namelen,
              m->name, v.namelen, v.name, static_cast<unsigned>(st));
        return VN_RC_XPIPE;
      }
      if (tolerate) {
        if (loss == hs_colloss_t::trunc) m->intrunc++;
        else m->inmap++;
        continue;
      }
      hslog("QVNLS_ERROR(line %d): Member=%.*s Var=%.*s QVSTAT=0x%x\n", 251, m->namelen, m->name, v.namelen,
            v.name, static_cast<unsigned>(st));
      return loss == hs_colloss_t::trunc ? VN_RC_XTRUNC : VN_RC_XMAP;
    }
    *done = r + 1;
  }
  return 0;
}
