// hprmdir: a local directory tree removed without following links.
#include "hprmdir.h"

#include <filesystem>
#include <string>

#include "hslog.h"

hs_rc_t hprmdir(HPDGCB *, const char *path, int32_t len, void *hfs) {
  if (hfs != nullptr) return HSTRACE(HP_RC_RMDIRHFS);
  if (path == nullptr || len <= 0) return 0;
  std::error_code ec;
  // remove_all removes a symbolic link itself and never descends through one.
  std::filesystem::remove_all(std::filesystem::path(std::string(path, static_cast<size_t>(len))), ec);
  return ec ? HSTRACE(HP_RC_RMDIR) : 0;
}
