// Uniquely named work directories (see datmpname.h).
#include "datmpname.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dapub.h"
#include "hslog.h"

hs_rc_t datmpname(void *, const char *dir, int32_t dirlen, const char *prefix, int32_t prefixlen, char *out,
                  int32_t *outlen, qv_hconn_t *hfs) {
  if (out != nullptr) out[0] = '\0';
  if (outlen != nullptr) *outlen = 0;
  if (out == nullptr || outlen == nullptr || dir == nullptr) return HSTRACE(DA_RC_INTERNAL);
  if (hfs != nullptr) return HSTRACE(DA_RC_UNSUPP);
  const size_t n = dirlen < 0 ? std::strlen(dir) : static_cast<size_t>(dirlen);
  // Runs of separators become one, and the path ends in exactly one.
  std::string path;
  path.reserve(n + 1);
  for (size_t i = 0; i < n && dir[i] != '\0'; ++i) {
    const char c = dir[i] == '\\' ? '/' : dir[i];
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path.push_back(c);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return HSTRACE(DA_RC_TMPNODIR);
  struct stat st{};
  int r;
  do {
    r = ::stat(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return DA_RC_TMPNODIR;
    if (errno == EACCES || errno == EPERM) return DA_RC_TMPACCESS;
    return HSTRACE(DA_RC_TMPEXAMINE);
  }
  if (!S_ISDIR(st.st_mode)) return DA_RC_TMPNODIR;
  if (path.back() != '/') path.push_back('/');
  if (prefix == nullptr || prefixlen <= 0) {
    prefix = "TEMP";
    prefixlen = 4;
  }
  if (prefixlen > DA_TMPPREFIX_MAX) prefixlen = DA_TMPPREFIX_MAX;
  uint32_t counter = static_cast<uint32_t>(std::time(nullptr)) + 1;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "%.*s_%8.8X_%8.8X", static_cast<int>(prefixlen), prefix, pid, counter);
    const std::string full = path + name;
    if (full.size() + 1 > static_cast<size_t>(DA_TMPNAME_MAX)) return HSTRACE(DA_RC_TMPCREATE);
    if (::mkdir(full.c_str(), 0700) == 0) {
      std::memcpy(out, full.c_str(), full.size() + 1);
      *outlen = static_cast<int32_t>(full.size());
      return 0;
    }
    if (errno == EEXIST) {
      ++counter;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EACCES || errno == EPERM || errno == EROFS) return DA_RC_TMPACCESS;
    if (errno == ENOSPC || errno == EDQUOT) return DA_RC_TMPNOSPACE;
    return HSTRACE(DA_RC_TMPCREATE);
  }
}
