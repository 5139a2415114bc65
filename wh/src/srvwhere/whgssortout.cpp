// whgssortout: sorted group-by output rows handed to the deliver routine; a failing read of the sort is
// returned, never taken for the end of the rows.
#include "whgssortout.h"

#include <cstring>

#include "hsmempool.h"
#include "whgs.h"
#include "whgsmerge.h"

hs_rc_t whgssortout(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  auto *gs = static_cast<whgs_t *>(arg);
  const auto deliver = gs->deliver;
  const hs_keybld_t &kb = gs->outcmp;
  const int32_t rowoff = kb.rowoff >= 0 ? kb.rowoff : 0, outlen = static_cast<int32_t>(gs->outlen);
  const int32_t entlen = kb.reclen;
  // Entries whose rows follow one another at key + row length go out in place; others (pointer mode, or
  // records with end padding) through a staging block of rows.
  const bool inplace = !dlv->pointer && entlen == rowoff + outlen;
  char *stage = nullptr;
  int32_t stagecap = 0;
  if (!inplace) {
    stagecap = outlen > 0 && 65536 / outlen > 0 ? 65536 / outlen : 1;
    stage = static_cast<char *>(hsmemget(static_cast<size_t>(stagecap) * (outlen > 0 ? outlen : 1)));
    if (stage == nullptr) return hs_rc(0x80000608);
  }
  hs_rc_t rc = 0;
  for (;;) {
    void *entries = nullptr;
    int64_t n = 0;
    if ((rc = pull(&entries, &n, dlv)) != 0) break;
    if (n <= 0) break;
    if (inplace) {
      const int32_t layout[2] = {rowoff, outlen};
      for (int64_t at = 0; at < n && rc == 0;) {
        const int32_t k = static_cast<int32_t>(n - at > 1 << 30 ? 1 << 30 : n - at);
        rc = deliver(static_cast<char *>(entries) + at * entlen, k, layout, gs->deliverarg);
        at += k;
      }
    } else {
      const int32_t layout[2] = {0, outlen};
      int32_t held = 0;
      for (int64_t i = 0; i < n && rc == 0; ++i) {
        const char *e = dlv->pointer ? static_cast<char *const *>(entries)[i] : static_cast<char *>(entries) + i * entlen;
        std::memcpy(stage + static_cast<size_t>(held) * outlen, e + rowoff, static_cast<size_t>(outlen));
        if (++held == stagecap) {
          rc = deliver(stage, held, layout, gs->deliverarg);
          held = 0;
        }
      }
      if (rc == 0 && held > 0) rc = deliver(stage, held, layout, gs->deliverarg);
    }
    if (rc != 0) break;
  }
  // A read failure the pull only recorded cuts the rows: it is the result.
  if (rc == 0 && dlv->status != 0) rc = dlv->status;
  hsmemfre(stage);
  return rc;
}
