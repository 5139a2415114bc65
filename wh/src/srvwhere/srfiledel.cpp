// srfiledel: one file removed through the host's local file vector, or (path, length form) through the
// kernel file services, its failure as a status.
#include "srfiledel.h"

#include <cerrno>

#include "hsfile.h"
#include "hslog.h"

hs_rc_t srfiledel(const char *path) {
  if (path == nullptr || path[0] == '\0') return 0;
  if (hslocalops.unlink(path) == 0) return 0;
  return errno == ENOENT ? SR_RC_NOFILE : HSTRACE(SR_RC_DELFAIL);
}

hs_rc_t srfiledel(const char *path, int32_t len) {
  if (path == nullptr || len <= 0) return -1;
  // The kernel's form of the path: at most 512 units and the terminator.
  char16_t wide[513];
  const int32_t n = hsu8to16(path, len, wide, 513);
  if (n < 0) return HSTRACE(SR_RC_DELPATH);
  wide[n] = 0;
  hs_fileops_t *ops = hsfileops();
  if (ops == nullptr || ops->query == nullptr) return HSTRACE(SR_RC_DELPATH);
  hs_qstat_t st{};
  const hs_rc_t q = ops->query(nullptr, wide, n, &st, nullptr);
  if (q == hs_rc(0x80BFE801) || q == hs_rc(0x80BFE816)) return SR_RC_DELNONE;
  if (hsfsremove(nullptr, wide, nullptr) != 0) return HSTRACE(SR_RC_DELPATH);
  return 0;
}
