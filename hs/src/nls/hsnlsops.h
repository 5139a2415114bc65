// The host layer's face of the kernel's language service: its transcoders, pipelines and string-manipulation
// objects reached through these routines, so that no other folder calls the service's vectors itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvnls.h"

// The service's status when a conversion's output filled before its input ended (the input is cut at a
// character boundary): callers that convert a part at a time take it as success.
constexpr qv_rc_t HS_NLS_FULL = QV_E_NLSFULL;

// The service's operations; `nls` is the service of hsnlssess (hsnls.h), never null here.
// 1 when data of encoding `from` must be transcoded to be read in encoding `to`, else 0.
inline int32_t hsnlsneedxcode(qv_ext_t *nls, int32_t from, int32_t to) {
  return qvnlsops(nls)->needxcode(nls, from, to);
}
// A transcoder from one encoding to another in *out.
inline qv_rc_t hsnlsxcoder(qv_ext_t *nls, int32_t from, int32_t to, qv_nlsconv_t **out) {
  return qvnlsops(nls)->xcodercreate(nls, from, to, out);
}
// A pipeline between an encoding and kernel characters (tokernel non-zero: from the encoding's bytes to the
// kernel's 16-bit text; zero: back) in *out.
inline qv_rc_t hsnlspipe(qv_ext_t *nls, int32_t encoding, int tokernel, qv_nlsconv_t **out) {
  return qvnlsops(nls)->pipecreate(nls, encoding, tokernel ? QVNLS_TO_KERNEL : QVNLS_FROM_KERNEL, out);
}
// Destroys a pipeline or a transcoder.
inline qv_rc_t hsnlsconvfree(qv_ext_t *nls, qv_nlsconv_t *conv) { return qvnlsops(nls)->convdestroy(nls, conv); }
// A string-manipulation object of an encoding in *out.
inline qv_rc_t hsnlssmnew(qv_ext_t *nls, int32_t encoding, qv_nlssm_t **out) {
  return qvnlsops(nls)->smcreate(nls, encoding, out);
}

// A pipeline's or transcoder's conversion of whole characters of in[0..inlen) into out[0..outcap); *inused and
// *outlen receive the bytes consumed and written. 0, HS_NLS_FULL, or the status of the offending character.
inline qv_rc_t hsnlsconvert(qv_nlsconv_t *conv, const void *in, size_t inlen, void *out, size_t outcap,
                            size_t *inused, size_t *outlen) {
  return conv->ops->convert(conv, in, inlen, out, outcap, inused, outlen);
}

// A string-manipulation object's collation compare (the shorter text read as blank-padded): 0 when equal,
// else the 1-based position of the first difference, negative when the first text sorts lower.
inline int hsnlssmcmp(const qv_nlssm_t *sm, const void *a, int alen, const void *b, int blen, int flag) {
  return sm->ops->compare(sm, a, alen, b, blen, flag);
}
// Fills with the encoding's blanks.
inline void hsnlssmblank(const qv_nlssm_t *sm, void *buf, size_t len) { sm->ops->blankfill(sm, buf, len); }
// True when the object has LIKE (and, for hsnlssmhaspos, a substring search).
inline bool hsnlssmhaslike(const qv_nlssm_t *sm) { return sm->ops->like != nullptr; }
inline bool hsnlssmhaspos(const qv_nlssm_t *sm) { return sm->ops->strpos != nullptr; }
// LIKE on characters ('%' any run, '_' one character); *result 1 on a match, 0 on none. `literal` 1 when the
// pattern is a constant; `compiled` the caller's compiled-pattern slot.
inline qv_rc_t hsnlssmlike(const qv_nlssm_t *sm, const void *text, int32_t tlen, const void *pat, int32_t plen,
                           int32_t literal, void **compiled, uint8_t *result) {
  return sm->ops->like(sm, text, tlen, pat, plen, 0, literal, compiled, 0, 0, result);
}
// Position (in characters, 0-based) of the first occurrence of sub in text, or -1.
inline int32_t hsnlssmpos(const qv_nlssm_t *sm, const void *text, int32_t tlen, const void *sub, int32_t slen) {
  return sm->ops->strpos(sm, text, tlen, sub, slen, 0);
}
