// hprmdir: a directory tree removed without following links, locally or on the library's Hadoop file system.
#include "hprmdir.h"

#include <filesystem>
#include <string>

#include "hsfile.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hshdfsops.h"

hs_rc_t hprmdir(HPDGCB *, const char *path, int32_t len, void *hfs) {
  if (path == nullptr || len <= 0) return 0;
  if (hfs != nullptr) {
    // The file system removes the tree itself; its paths hold no links to follow.
    auto *fs = static_cast<qv_hconn_t *>(hfs);
    char16_t wide[1025];
    if (hsu8to16(path, len, wide, 1025) < 0) return HSTRACE(HP_RC_RMDIR);
    const int32_t rc = hshdfsremove(fs, wide, 1);
    if (rc == QVH_OK) return 0;
    hskmsgdrain(rc == QVH_RC_NOTFOUND ? 0 : 1);
    return rc == QVH_RC_NOTFOUND ? 0 : HSTRACE(HP_RC_RMDIR);
  }
  std::error_code ec;
  // remove_all removes a symbolic link itself and never descends through one.
  std::filesystem::remove_all(std::filesystem::path(std::string(path, static_cast<size_t>(len))), ec);
  return ec ? HSTRACE(HP_RC_RMDIR) : 0;
}
