// Group-by inside the WHERE delivery threads: the send routine that hands a worker's pending rows to the
// group-by collector, and the receiver of merged group-by results that copies each output row into the
// send area and sends every full block.
#include <cstring>

#include "hpdlvinit.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswdrive.h"

hs_rc_t (*hp_swgrpadd)(void *gs, const void *rows, int32_t n, int32_t stride, int32_t worker) = nullptr;

hs_rc_t hpdlvgrp(hp_dlvthr_t *st) {
  if (hp_swgrpadd == nullptr) return HP_RC_NOTYET;
  hs_rc_t rc = 0;
  if (st->rows_pending > 0) rc = hp_swgrpadd(st->handle->grpctx, st->send, st->rows_pending, st->stride, st->worker);
  st->rows_pending = 0;
  st->bytes_pending = 0;
  return rc;
}

hs_rc_t hpswgbrows(const void *records, int32_t count, const int32_t geometry[2], hp_dlvthr_t *st) {
  const auto *p = static_cast<const unsigned char *>(records);
  const int32_t offset = geometry[0], len = geometry[1];
  const int32_t copy = st->stride < len ? st->stride : len;
  for (int32_t i = 0; i < count; ++i) {
    const unsigned char *rec = p + static_cast<int64_t>(i) * (offset + len);
    unsigned char *to = st->send + st->bytes_pending;
    std::memcpy(to, rec + offset, static_cast<size_t>(copy));
    if (copy < st->stride) std::memset(to + copy, 0, static_cast<size_t>(st->stride - copy));
    st->bytes_pending += st->stride;
    if (++st->rows_pending >= st->rows_per_send) {
      const hs_rc_t rc = st->sendfn(st);
      if (rc != 0) return rc;
    }
  }
  return 0;
}
