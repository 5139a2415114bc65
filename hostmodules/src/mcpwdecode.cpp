// Decoding of an encoded password in place through the host's decoder extension (see mcpwdecode.h).
#include "mcpwdecode.h"

#include <cstring>

#include "mcnctx.h"

namespace {

// (0, 84) the host's decoder for a scheme: (scheme number, scheme name[8], version) → decoder or null.
using hstdecoder_fn = void *(*)(int32_t scheme, const char *name, int32_t version);

// Overwrites a secret so that the store is not optimised away.
void wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace

int32_t mcpwdecode(char *text, int32_t *length, int32_t capacity) {
  mcnctx_t *ctx = mcnctx();
  if (ctx == nullptr || ctx->extmgr == nullptr || ctx->extmgr->load == nullptr) return 0;
  static const char16_t kName[] = u"ZZORDEC";
  auto *ext = static_cast<mcndecext_t *>(ctx->extmgr->load(ctx->extmgr, kName, 7, ctx->pool));
  if (ext == nullptr) return 0;  // no decoder: the text stays as it is
  void *decoder = hstcall<hstdecoder_fn>(0, 84)(48328, "ZORJIRX ", 2);
  char *out = nullptr;
  int32_t outlen = 0;
  int32_t rc = ext->decode(ext, decoder, text, *length, &out, &outlen);
  if (rc == -1) rc = MC_RC_PWDECODE;
  if (rc == 0 && out != nullptr && outlen > 0) {
    // The decoded text replaces the input only when it fits the caller's area and the longest password.
    if (outlen <= capacity && outlen <= MC_PWMAX) {
      wipe(text, static_cast<size_t>(capacity));
      std::memcpy(text, out, static_cast<size_t>(outlen));
      *length = outlen;
    } else {
      rc = MC_RC_PWDECODE;
    }
  }
  if (out != nullptr) {
    if (outlen > 0) wipe(out, static_cast<size_t>(outlen));
    ext->freeresult(ext, out);
  }
  ext->release(ext, decoder);
  return rc;
}
