// The built-in block converters over the host layer's codecs: RLC2 ("VORNRLC2"), the escape-byte run-length
// codec ("VORNRLLC"), RDC ("VORNRDC ") and LZW ("VORNLZWC"); and the registration at start-up of these and
// of the ciphers ("VORNCRYP", "STRONGEN", ".VORNCR6", in daqvcry).
#include <mutex>
#include <new>

#include "daqvcry.h"
#include "daxcmgr.h"
#include "hslzw.h"
#include "hsrdc.h"
#include "hsrlc2.h"
#include "hsrle.h"

namespace {

// The compressors' shared initialisation: their kind.
int compress_init(int32_t *state, void **) {
  *state = DA_XC_KCOMPRESS;
  return 0;
}

// A compressor's output is never allowed to reach the input length: a block that does not get smaller is
// stored as it is (DA_XC_KEEP).
int rlc2_encode(void *, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  int64_t n = hsrlc2(0, out, in, inlen < *outlen ? inlen : *outlen, inlen);
  if (n <= 0) return DA_XC_KEEP;
  *outlen = n;
  return DA_XC_DONE;
}
int rlc2_decode(void *, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  int64_t n = hsrlc2(1, out, in, *outlen, inlen);
  if (n < 0) return DA_XC_FAIL;
  *outlen = n;
  return DA_XC_DONE;
}

int rle_encode(void *, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  int64_t n = hsrle(0, out, in, inlen < *outlen ? inlen : *outlen, inlen);
  if (n < 0) return DA_XC_KEEP;
  *outlen = n;
  return DA_XC_DONE;
}
int rle_decode(void *, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  int64_t n = hsrle(1, out, in, *outlen, inlen);
  if (n < 0) return DA_XC_FAIL;
  *outlen = n;
  return DA_XC_DONE;
}

// RDC: a work buffer per instance, used by one block at a time.
struct rdcstate {
  std::mutex lock;
  hs_rdc_t ctx{};
};
int rdc_open(const da_xcargs_t *, void *, void **state, da_xcinst_t *) {
  auto *s = new (std::nothrow) rdcstate;
  if (s == nullptr) return DA_XC_FAIL;
  if (hsrdcalloc(&s->ctx) != 0) {
    delete s;
    return DA_XC_FAIL;
  }
  *state = s;
  return 0;
}
void rdc_close(void *state) {
  auto *s = static_cast<rdcstate *>(state);
  if (s == nullptr) return;
  hsrdcfree(&s->ctx);
  delete s;
}
int rdc_encode(void *state, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  auto *s = static_cast<rdcstate *>(state);
  if (*outlen < inlen) return DA_XC_FAIL;  // the coder may write up to the text length
  std::lock_guard<std::mutex> guard(s->lock);
  s->ctx.text = const_cast<void *>(in);
  s->ctx.textlen = inlen;
  s->ctx.code = out;
  int rc = hsrdc_compress(&s->ctx);
  if (rc < 0) return DA_XC_FAIL;
  if (rc == 1 || s->ctx.codelen >= inlen) return DA_XC_KEEP;
  *outlen = s->ctx.codelen;
  return DA_XC_DONE;
}
int rdc_decode(void *state, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  auto *s = static_cast<rdcstate *>(state);
  std::lock_guard<std::mutex> guard(s->lock);
  s->ctx.code = const_cast<void *>(in);
  s->ctx.codelen = inlen;
  s->ctx.text = out;
  s->ctx.textlen = *outlen;
  if (hsrdc_decompress(&s->ctx) != 0) return DA_XC_FAIL;
  *outlen = s->ctx.textlen;
  return DA_XC_DONE;
}

// LZW: the coder's prepared tables per instance, used by one block at a time.
struct lzwstate {
  std::mutex lock;
  hs_lzw_t ctx{};
};
int lzw_open(const da_xcargs_t *, void *, void **state, da_xcinst_t *) {
  auto *s = new (std::nothrow) lzwstate;
  if (s == nullptr) return DA_XC_FAIL;
  s->ctx.operation = HSLZW_PREPARE;
  if (hslzw(&s->ctx, nullptr, 0) != 0) {
    delete s;
    return DA_XC_FAIL;
  }
  *state = s;
  return 0;
}
void lzw_close(void *state) {
  auto *s = static_cast<lzwstate *>(state);
  if (s == nullptr) return;
  if (s->ctx.state != nullptr) {
    s->ctx.operation = HSLZW_RELEASE;
    hslzw(&s->ctx, nullptr, 0);
  }
  delete s;
}
int lzw_encode(void *state, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  auto *s = static_cast<lzwstate *>(state);
  if (*outlen < inlen) return DA_XC_FAIL;  // the coder writes up to the input length
  std::lock_guard<std::mutex> guard(s->lock);
  s->ctx.operation = HSLZW_ENCODE;
  s->ctx.in = in;
  s->ctx.length = inlen;
  s->ctx.out = out;
  hs_rc_t rc = hslzw(&s->ctx, nullptr, DA_XC_FAIL);
  if (rc == HSLZW_RC_NOFIT) return DA_XC_KEEP;
  if (rc != 0) return DA_XC_FAIL;
  *outlen = s->ctx.result;
  return DA_XC_DONE;
}
int lzw_decode(void *state, int64_t, const void *in, int64_t inlen, void *out, int64_t *outlen) {
  auto *s = static_cast<lzwstate *>(state);
  std::lock_guard<std::mutex> guard(s->lock);
  s->ctx.operation = HSLZW_DECODE;
  s->ctx.in = in;
  s->ctx.result = inlen;
  s->ctx.out = out;
  s->ctx.length = *outlen;
  if (hslzw(&s->ctx, nullptr, DA_XC_FAIL) != 0) return DA_XC_FAIL;
  *outlen = s->ctx.length;
  return DA_XC_DONE;
}

const da_xcops_t rlc2ops = {compress_init, nullptr, nullptr, nullptr, nullptr, nullptr, rlc2_encode, rlc2_decode};
const da_xcops_t rleops = {compress_init, nullptr, nullptr, nullptr, nullptr, nullptr, rle_encode, rle_decode};
const da_xcops_t rdcops = {compress_init, nullptr, rdc_open, rdc_close, nullptr, nullptr, rdc_encode, rdc_decode};
const da_xcops_t lzwops = {compress_init, nullptr, lzw_open, lzw_close, nullptr, nullptr, lzw_encode, lzw_decode};

}  // namespace

hs_rc_t daxcreg(da_gcb_t *gcb) {
  // "VORNCRYP" and ".VORNCR6" share their operations: only the names differ.
  static const struct {
    const da_xcops_t *ops;
    const char *name;
  } builtins[] = {{&rlc2ops, "VORNRLC2"},   {&rleops, "VORNRLLC"},     {&rdcops, "VORNRDC "},
                  {&daxcryops, "VORNCRYP"}, {&daqvcryops, "STRONGEN"}, {&daxcryops, ".VORNCR6"},
                  {&lzwops, "VORNLZWC"}};
  for (const auto &b : builtins) {
    hs_rc_t rc = daxcappend(gcb, *b.ops, b.name);
    if (rc != 0) return rc;
  }
  return 0;
}
