// Record transfer plans (see xgtran.h): a list of column moves, adjacent ones merged, applied per row.
#include "xgtran.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

hs_rc_t xgtrani(xg_plan_t **out, int32_t ncols, int32_t *word) {
  *out = nullptr;
  if (word != nullptr) *word = 0;
  xg_plan_t *p = new (std::nothrow) xg_plan_t;
  if (p == nullptr) return XG_RC_NOMEM;
  p->capacity = std::max(ncols, 1);
  p->moves = static_cast<xg_move_t *>(std::calloc(static_cast<size_t>(p->capacity), sizeof(xg_move_t)));
  if (p->moves == nullptr) {
    delete p;
    return XG_RC_NOMEM;
  }
  *out = p;
  return 0;
}

hs_rc_t xgtrand(xg_plan_t *plan, int32_t type, int64_t srcoff, int64_t srclen, int64_t tgtoff, int64_t tgtlen) {
  if (type != 1 && type != 2) {
    xgtranfree(plan);
    return XG_RC_BADTYPE;
  }
  const int32_t kind = type == 1 ? 32 : 128;
  if (plan->count > 0) {
    xg_move_t &m = plan->moves[plan->count - 1];
    // Same-length moves that continue each other in both records become one copy.
    if (m.srclen == m.tgtlen && srclen == tgtlen && m.srcoff + m.srclen == srcoff && m.tgtoff + m.tgtlen == tgtoff) {
      m.srclen += srclen;
      m.tgtlen += tgtlen;
      if (m.kind != kind) m.kind = 128;
      return 0;
    }
  }
  if (plan->count == plan->capacity) {
    const int64_t cap = plan->capacity * 2;
    void *mv = std::realloc(plan->moves, static_cast<size_t>(cap) * sizeof(xg_move_t));
    if (mv == nullptr) return XG_RC_NOMEM;
    plan->moves = static_cast<xg_move_t *>(mv);
    plan->capacity = cap;
  }
  plan->moves[plan->count++] = xg_move_t{srcoff, srclen, tgtoff, tgtlen, kind};
  return 0;
}

hs_rc_t xgtrane(xg_plan_t *plan) {
  plan->done = 1;
  return 0;
}

void xgtranrun(const xg_plan_t *plan, const void *src, void *dst) {
  const auto *s = static_cast<const unsigned char *>(src);
  auto *d = static_cast<unsigned char *>(dst);
  for (int64_t i = 0; i < plan->count; ++i) {
    const xg_move_t &m = plan->moves[i];
    const int64_t n = std::min(m.srclen, m.tgtlen);
    std::memcpy(d + m.tgtoff, s + m.srcoff, static_cast<size_t>(n));
    if (m.tgtlen > n) std::memset(d + m.tgtoff + n, m.kind == 128 ? ' ' : 0, static_cast<size_t>(m.tgtlen - n));
  }
}

void xgtranfree(xg_plan_t *plan) {
  if (plan == nullptr) return;
  std::free(plan->moves);
  delete plan;
}
