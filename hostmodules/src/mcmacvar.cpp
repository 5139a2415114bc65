// Host macro variables read and set through the host's symbol service (see mcmacvar.h).
#include "mcmacvar.h"

#include <cstring>

#include "mcnctx.h"

int32_t mcgetmacvar(const char *name, char *buffer, int32_t capacity, int32_t *length) {
  mcnctx_t *ctx = mcnctx();
  if (ctx == nullptr || ctx->session == nullptr) return 1;
  auto *svc = static_cast<mcnlookup_t *>(ctx->lookup);
  if (svc == nullptr || svc->lookup == nullptr) return 1;
  void *scope = hstscanopen(ctx->session);
  if (scope == nullptr) return 1;
  char *value = nullptr;
  int32_t len = 0;
  int32_t rc = 1;
  if (svc->lookup(svc, scope, name, 8, &value, &len, 78, 0) == 0 && value != nullptr) {
    // Only what fits the caller's buffer is copied.
    const int32_t n = len < 0 ? 0 : len < capacity ? len : capacity < 0 ? 0 : capacity;
    if (n > 0) std::memcpy(buffer, value, static_cast<size_t>(n));
    if (length != nullptr) *length = n;
    rc = 0;
  }
  if (value != nullptr && svc->release != nullptr) svc->release(svc, value);
  hstscanclose(scope);
  return rc;
}

int32_t mcsetmacvar(const char *name, const char *value, int32_t length) {
  constexpr int32_t kNoEnv = static_cast<int32_t>(0x80000803);
  mcnctx_t *ctx = mcnctx();
  if (ctx == nullptr || ctx->session == nullptr) return kNoEnv;
  auto *svc = static_cast<mcnlookup_t *>(ctx->lookup);
  if (svc == nullptr || svc->set == nullptr) return 1;
  void *scope = hstscanopen(ctx->session);
  if (scope == nullptr) return kNoEnv;
  // A value of 65535 bytes or more is beyond the host's 16-bit lengths: the variable gets no value.
  if (length >= 65535 || length < 0) {
    value = nullptr;
    length = 0;
  }
  const int32_t rc = svc->set(svc, scope, name, 8, value, length, 71, 0);
  hstscanclose(scope);
  return rc;
}
