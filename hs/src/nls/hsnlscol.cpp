// Character columns transcoded in place over a kernel transcoding pipeline.
#include "hsnlscol.h"

#include <cstring>

#include "hsnls.h"
#include "qvnls.h"

// Whether every byte below 0x80 converts to itself, alone: then a column of such bytes is already in the
// target encoding. The pipeline converts whole characters, so a byte that is not a character by itself
// (a stateful or wide encoding) fails the probe.
bool hscolprobe(qv_nlsconv_t *pipe) {
  for (int c = 0; c < 0x80; ++c) {
    const uint8_t in = static_cast<uint8_t>(c);
    uint8_t out[8];
    size_t used = 0, len = 0;
    if (pipe->ops->convert(pipe, &in, 1, out, sizeof out, &used, &len) != 0 || used != 1 || len != 1 || out[0] != in)
      return false;
  }
  return true;
}

namespace {

// Bytes of the character that starts at p (one for byte encodings; a UTF-8 sequence's length).
size_t charlen(int32_t minbytes, int32_t maxbytes, const uint8_t *p, size_t left) {
  if (minbytes > 1) return static_cast<size_t>(minbytes) < left ? static_cast<size_t>(minbytes) : left;
  if (maxbytes <= 1) return 1;
  size_t n = 1;
  while (n < left && (p[n] & 0xC0) == 0x80) ++n;
  return n;
}

void blankfill(hs_nlsenc_t *e, uint8_t *p, size_t n) {
  if (n == 0) return;
  qv_nlssm_t *sm = nullptr;
  if (e->getsm != nullptr && e->getsm(e, &sm) == 0 && sm != nullptr) {
    sm->ops->blankfill(sm, p, n);
  } else {
    e->blankfill(e, p, n);
  }
}

}  // namespace

// Converts one column in place: src holds a copy of its bytes. Under `tolerate` an unmappable character is
// dropped (a '?' in its place when the target writes ASCII as itself) and the conversion goes on. The rest
// of the column is filled with the target's blanks. *status receives the kernel status of a failure.
hs_colloss_t hscolconv(const hs_colxlat_t *x, const uint8_t *src, uint8_t *col, size_t len, bool tolerate,
                       qv_rc_t *status) {
  size_t in = 0, out = 0;
  hs_colloss_t loss = hs_colloss_t::none;
  for (;;) {
    size_t used = 0, made = 0;
    qv_rc_t rc = x->pipe->ops->convert(x->pipe, src + in, len - in, col + out, len - out, &used, &made);
    in += used;
    out += made;
    if (rc == 0) break;
    if (rc == QV_E_NLSFULL) {
      // Only blanks left over are padding, not data: the column is whole.
      size_t k = in;
      if (x->src->minbytes == 1) {
        while (k < len && src[k] == ' ') ++k;
      }
      if (k < len) {
        *status = rc;
        loss = hs_colloss_t::trunc;
      }
      break;
    }
    // A column that ends inside a character (its last one cut by the column's end) holds a character that can
    // never be completed: no form in the target, as when a blank follows the cut bytes.
    if (rc == QV_E_UNMAPPABLE || rc == QV_E_INCOMPLETE) {
      *status = rc;
      loss = hs_colloss_t::map;
      if (!tolerate) return loss;
      in += charlen(x->src->minbytes, x->src->maxbytes, src + in, len - in);
      if (x->asciisame && out < len) col[out++] = '?';
      if (in >= len) break;
      continue;
    }
    *status = rc;
    return hs_colloss_t::other;
  }
  if (out < len) blankfill(x->dst, col + out, len - out);
  return loss;
}
