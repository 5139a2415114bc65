// Conversion of a key given in a caller's encoding into the table's encoding, for key bounds that must order
// as the index's own keys do: character columns transcoded (the transcoder made on first use and kept with
// the handle until ixclose), other columns copied, the rest of the key padded with blanks.
#include <algorithm>
#include <cstring>

#include "daiom.h"
#include "dariom.h"
#include "hskeybld.h"
#include "hsnls.h"
#include "ixhyrd.h"
#include "hsnlsops.h"

namespace {

// The transcoder from the caller's context to the table's encoding: 0, or 0x8000051e when it can't be made.
hs_rc_t transcoder(ix_file_t *f) {
  if (f->xcoder != nullptr) return 0;
  if (f->xlctx == nullptr || f->fid == nullptr || f->fid->fcb == nullptr) return IX_RC_NOMEM;
  qv_ext_t *nls = hsnlssess();
  if (nls == nullptr) return IX_RC_NOMEM;
  qv_nlsconv_t *x = nullptr;
  if (hsnlsxcoder(nls, f->xlctx->encoding, static_cast<int32_t>(f->fid->fcb->encnum), &x) != 0 ||
      x == nullptr)
    return IX_RC_NOMEM;
  f->xcnls = nls;
  f->xcoder = x;
  return 0;
}

void blanks(const hs_keybld_t *kd, uint8_t *p, size_t n) {
  if (n == 0) return;
  if (kd->sm != nullptr) {
    hsnlssmblank(kd->sm, p, n);
  } else if (kd->target != nullptr) {
    kd->target->blankfill(kd->target, p, n);
  } else {
    std::memset(p, ' ', n);
  }
}

}  // namespace

hs_rc_t ixkeyconv(ix_file_t *f, const void *key, int32_t len, void *out, int32_t *outlen) {
  if (f == nullptr || f->keydesc == nullptr || key == nullptr || out == nullptr || outlen == nullptr || len < 0)
    return IX_RC_UNSUPP;
  const hs_keybld_t *kd = f->keydesc;
  const int32_t K = kd->keysum;
  if (*outlen < K) return IX_RC_NOMEM;
  hs_rc_t rc = transcoder(f);
  if (rc != 0) return rc;
  auto *o = static_cast<uint8_t *>(out);
  const auto *in = static_cast<const uint8_t *>(key);
  blanks(kd, o, static_cast<size_t>(K));
  const hs_keycol_t *cols = kd->cols != nullptr ? kd->cols : &kd->inlinecol;
  const int32_t given = std::min(len, K);
  int32_t at = 0, end = 0;  // input and output position; end: the output a shorter key reaches
  for (int32_t i = 0; i < kd->ncols && at < given; ++i) {
    const hs_keycol_t &c = cols[i];
    const int32_t n = std::min(c.keylen, given - at);
    if (c.type == HS_KB_CHR) {
      size_t used = 0, written = 0;
      const qv_rc_t q = hsnlsconvert(f->xcoder, in + at, static_cast<size_t>(n), o + at,
                                                static_cast<size_t>(c.keylen), &used, &written);
      // A value longer than its field is cut at a character boundary; text without a form in the table's
      // encoding cannot bound its keys.
      if (q != 0 && q != HS_NLS_FULL) return IX_RC_UNSUPP;
      end = at + static_cast<int32_t>(written);
    } else {
      std::memcpy(o + at, in + at, static_cast<size_t>(n));
      end = at + n;
    }
    at += c.keylen;
  }
  // A whole key becomes a whole key; a shorter one stays as long as its converted bytes, so that it still
  // stands for every key that begins with it.
  *outlen = len >= K ? K : end;
  return 0;
}
