// The pass-through statements' return-code clear and their process-pool allocation.
#include "sqppass.h"

#include "xmkpool.h"

void sqpsetrc(sqp_state_t *state, const char *, char *) {
  if (state != nullptr) state->msglen = 0;
}

void *sqpalloc(sqp_state_t *state, size_t size) {
  void *p = xmkalloc(XMK_POOL_SUPV, size, XMK_ZERO);
  if (p == nullptr) sqlnomem(state != nullptr ? state->owner : nullptr);
  return p;
}
