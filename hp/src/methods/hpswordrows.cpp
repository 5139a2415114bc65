// hpswordrows: the rows of a batch of row ids in BY order (not ascending), read by runs whose span fits the
// read buffer, appended in the order of the ids and sent as one block.
#include <climits>
#include <cstring>

#include "daiocb.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpgetstart.h"
#include "hphdl.h"
#include "hpswby.h"
#include "hslog.h"

namespace {

constexpr uint32_t kNoIdReads = 0x40000;  // table flag: rows cannot be read by id

}  // namespace

hs_rc_t hpswordrows(const int64_t *ids, int32_t n, hp_dlvthr_t *st) {
  hp_yoehdl_t *t = st->handle;
  auto *f = static_cast<da_fid_t *>(t->table);
  if ((f->hdr->flags & kNoIdReads) != 0) return HP_RC_BYFLAG;
  const int64_t rowlen = f->hdr->rowlen > 0 ? static_cast<int64_t>(f->hdr->rowlen) : 1;
  const int64_t room = st->rows_per_rdbuf > 0 ? st->rows_per_rdbuf : 1;
  hs_rc_t rc = 0;
  int32_t i = 0;
  while (i < n) {
    if (t->dlv_stop.load(std::memory_order_acquire) != 0) return HP_RC_DLVSTOP;
    // The run: a smaller id widens its span to the left, a larger one to the right.
    int64_t lo = ids[i], hi = ids[i];
    int32_t j = i + 1;
    while (j < n) {
      const int64_t nlo = ids[j] < lo ? ids[j] : lo, nhi = ids[j] > hi ? ids[j] : hi;
      if (nhi - nlo + 1 > room) break;
      lo = nlo;
      hi = nhi;
      ++j;
    }
    const int64_t span = hi - lo + 1;
    if (span > INT_MAX || span < 1) {
      hslog("Assertion failed: %s/%d\n", "hp/src/hpswbgt", 425);
      return HP_RC_DLVBAD;
    }
    da_iovec_t &el = *st->rdvec;
    el.pos = lo;
    el.count = static_cast<int32_t>(span);
    if ((rc = DASETBUF(st->cursor, &el, static_cast<int32_t>(span * rowlen))) != 0) return rc;
    if ((rc = DAREADV(st->cursor, 1)) != 0) return rc;
    st->window.first = lo;
    st->window.filled = el.count;
    for (int32_t k = i; k < j; ++k) {
      const int64_t at = ids[k] - lo;
      if (at >= el.count) return HP_RC_DLVBAD;  // an id beyond the table's rows: the index is out of step
      if ((rc = hpdlvappend(st, st->window.rows + at * rowlen, ids[k])) != 0) return rc;
    }
    i = j;
  }
  return hpdlvflush(st);
}
