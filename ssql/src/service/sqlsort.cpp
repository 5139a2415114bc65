// Row callbacks of the SQL sort: rows into the sort's buffer, sorted rows back to the executor.
#include "sqlsort.h"

#include <cstring>

hs_rc_t sqlsortin(void *area, int32_t *count, void *arg) {
  auto *rq = static_cast<sqlsort_rq_t *>(arg);
  const size_t stride = static_cast<size_t>(rq->keylen) + static_cast<size_t>(rq->datalen);
  auto *base = static_cast<unsigned char *>(area);
  hs_rc_t answer = 0;
  int32_t i = 0;
  for (; i < *count; ++i) {
    answer = rq->fill(rq->user, base + static_cast<size_t>(i) * stride);
    if (answer != 0) break;
  }
  if (answer < 0) {
    *count = 0;
    return answer;
  }
  *count = i;
  if (i > 0) return 0;
  return answer == 65537 ? 1 : answer;
}

hs_rc_t sqlsortout(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  auto *rq = static_cast<sqlsort_rq_t *>(arg);
  const size_t klen = static_cast<size_t>(rq->keylen);
  const size_t stride = klen + static_cast<size_t>(rq->datalen);
  bool first = true;
  for (;;) {
    void *rows = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&rows, &n, dlv);
    if (rc != 0 || n == 0) return rc;
    auto *p = static_cast<const unsigned char *>(rows);
    for (int64_t i = 0; i < n; ++i, p += stride) {
      if (rq->nodup) {
        // The very first row is always delivered; later ones only when their key differs from the last.
        if (!first && std::memcmp(p, rq->prevkey, klen) == 0) continue;
        first = false;
        std::memcpy(rq->prevkey, p, klen);
      }
      hs_rc_t t = rq->take(rq->user, p);
      if (t != 0) return t;
    }
  }
}
