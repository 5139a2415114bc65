// Row-number navigation of the single-row reads (see hpobsnav.h). A table without deleted rows is plain
// arithmetic; otherwise the deleted-row walks of hpobs step over rows marked deleted.
#include "hpobsnav.h"

#include "dariom.h"
#include "hphdl.h"
#include "hpobs.h"

namespace {

da_fid_t *fid_of(hp_yoehdl_t *t) { return static_cast<da_fid_t *>(t->table); }

// A walk's "no row" becomes the navigation note of its direction; other statuses pass.
hs_rc_t walked(hs_rc_t rc, hs_rc_t none) { return rc == HP_RC_NOROW ? none : rc; }

}  // namespace

hs_rc_t hpobsnav(hp_yoehdl_t *t, int64_t upper, int32_t mode, int64_t *row) {
  da_fid_t *f = fid_of(t);
  const int64_t first = t->obs_first > 1 ? t->obs_first : 1;
  const int64_t count = f->hdr->rows;
  const bool plain = f->hdr->deleted <= 0;
  // The walks look for present rows, and rows behind the data are none: a range that runs past the row
  // count is walked only up to it (its bitmaps and the blocks that have none would count them present).
  const int64_t top = upper < count ? upper : count;
  int64_t n = *row;
  if (mode < 0) {
    const int64_t k = -static_cast<int64_t>(mode);
    // The client's N may be any number: a target behind the range is known before N + k is formed.
    if (n > upper - k) return HP_NAV_ABOVE;
    int64_t at = n + k;
    if (!plain) {
      // The k-th present row behind n: the walk answers the position just behind it. Rows begin at 1, so
      // the walk from an N before the table starts at row 1.
      int64_t behind = 0;
      const hs_rc_t rc = hpobsskip(t, count, n < 0 ? 1 : n + 1, k, &behind);
      if (rc != 0) return walked(rc, HP_NAV_ABOVE);
      at = behind - 1;
    }
    if (at > upper) return HP_NAV_ABOVE;
    // A start before the range must not land on a row outside it either.
    if (at < first) return HP_NAV_BEFORE;
    *row = at;
    return 0;
  }
  switch (mode) {
    case HP_NAV_EXACT: {
      if (n < first) return HP_NAV_BEFORE;
      if (n > upper) return HP_NAV_ABOVE;
      if (!plain) {
        int32_t del = 0;
        if (const hs_rc_t rc = hpisdel(t, n, &del); rc != 0) return rc;
        if (del != 0) return HP_NAV_DELETED;
      }
      return 0;
    }
    case HP_NAV_LAST: {
      if (plain) {
        *row = upper;
        return 0;
      }
      int64_t at = 0;
      if (const hs_rc_t rc = hpobsprev(t, first, top, &at); rc != 0) return walked(rc, HP_NAV_BELOW);
      *row = at;
      return 0;
    }
    case HP_NAV_FIRST: {
      if (plain) {
        *row = first;
        return 0;
      }
      int64_t at = 0;
      if (const hs_rc_t rc = hpobsnext(t, top, first, &at); rc != 0) return walked(rc, HP_NAV_ABOVE);
      *row = at;
      return 0;
    }
    case HP_NAV_PREV: {
      // From behind the range (or the data) the previous row is the range's last; nothing lies before
      // the range's first row.
      if (n <= first) return HP_NAV_BELOW;
      if (n > upper) n = upper + 1;
      if (plain) {
        if (n - 1 < first) return HP_NAV_BELOW;
        *row = n - 1;
        return 0;
      }
      int64_t at = 0;
      if (const hs_rc_t rc = hpobsprev(t, first, n - 1 < top ? n - 1 : top, &at); rc != 0)
        return walked(rc, HP_NAV_BELOW);
      *row = at;
      return 0;
    }
    case HP_NAV_NEXT: {
      if (n >= upper) return HP_NAV_ABOVE;
      if (n + 1 < first) n = first - 1;
      if (plain) {
        if (n + 1 > upper) return HP_NAV_ABOVE;
        *row = n + 1;
        return 0;
      }
      int64_t at = 0;
      if (const hs_rc_t rc = hpobsnext(t, top, n + 1, &at); rc != 0) return walked(rc, HP_NAV_ABOVE);
      *row = at;
      return 0;
    }
    default:
      return 0;
  }
}
