// srfiledel: one file removed through the host's local file vector, its failure as a status.
#include "srfiledel.h"

#include <cerrno>

#include "hsfile.h"
#include "hslog.h"

hs_rc_t srfiledel(const char *path) {
  if (path == nullptr || path[0] == '\0') return 0;
  if (hslocalops.unlink(path) == 0) return 0;
  return errno == ENOENT ? SR_RC_NOFILE : HSTRACE(SR_RC_DELFAIL);
}
