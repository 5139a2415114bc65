// Uniquely named work directories (see datmpname.h).
#include "datmpname.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "dapub.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hshdfsops.h"

namespace {

constexpr hs_rc_t DA_RC_TMPHRETRY = hs_rc(0x80000254);  // creation failed too often on a Hadoop file system
constexpr hs_rc_t DA_RC_TMPHQUERY = hs_rc(0x800B0004);  // examining the Hadoop path failed
constexpr int kHadoopTries = 10;

// A Hadoop file system's make-directories succeeds on a directory that is there already, so a name is
// proved free by asking for it first; the process's own threads take turns, other processes differ in the
// process id of the name.
std::mutex g_hmake;

// The kernel's answer for a Hadoop path: 0 a directory, 1 missing, 2 something else there, <0 a failure.
int hquery(qv_hconn_t *hfs, const std::string &path, int32_t *status) {
  char16_t wide[DA_TMPNAME_MAX + 1];
  if (hsu8to16(path.c_str(), static_cast<int32_t>(path.size()), wide, DA_TMPNAME_MAX + 1) < 0) {
    *status = QVH_RC_NAMELONG;
    return -1;
  }
  qv_hinfo_t info{};
  *status = hshdfsinfo(hfs, wide, &info);
  if (*status == QVH_RC_NOTFOUND) return 1;
  if (*status != QVH_OK) return -1;
  return info.kind == 'D' ? 0 : 2;
}

hs_rc_t hmake(qv_hconn_t *hfs, const std::string &path, int32_t *status) {
  char16_t wide[DA_TMPNAME_MAX + 1];
  if (hsu8to16(path.c_str(), static_cast<int32_t>(path.size()), wide, DA_TMPNAME_MAX + 1) < 0) {
    *status = QVH_RC_NAMELONG;
    return -1;
  }
  *status = hshdfsmkdirs(hfs, wide);
  return *status == QVH_OK ? 0 : -1;
}

hs_rc_t hadoop_tmpname(const char *dir, size_t n, const char *prefix, int32_t prefixlen, char *out, int32_t *outlen,
                       qv_hconn_t *hfs) {
  // Hadoop paths use "/" only; runs of them become one and a trailing one goes.
  std::string path;
  for (size_t i = 0; i < n && dir[i] != '\0'; ++i) {
    const char c = dir[i] == '\\' ? '/' : dir[i];
    if (c == '/' && !path.empty() && path.back() == '/') continue;
    path.push_back(c);
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return HSTRACE(DA_RC_INTERNAL);
  int32_t st = 0;
  const int q = hquery(hfs, path, &st);
  if (q != 0) {
    hskmsgdrain(1);
    if (q == 1 || q == 2) return DA_RC_TMPNODIR;
    if (st == QVH_RC_ACCESS) return DA_RC_TMPACCESS;
    return HSTRACE(DA_RC_TMPHQUERY);
  }
  if (path.back() != '/') path.push_back('/');
  uint32_t counter = static_cast<uint32_t>(std::time(nullptr)) + 1;
  const uint32_t pid = static_cast<uint32_t>(getpid());
  int failures = 0;
  std::lock_guard<std::mutex> guard(g_hmake);
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "%.*s_%8.8X_%8.8X", static_cast<int>(prefixlen), prefix, pid, counter);
    const std::string full = path + name;
    if (full.size() + 1 > static_cast<size_t>(DA_TMPNAME_MAX)) return HSTRACE(DA_RC_TMPCREATE);
    const int there = hquery(hfs, full, &st);
    if (there == 0 || there == 2) {
      ++counter;  // taken
      continue;
    }
    if (there == 1 && hmake(hfs, full, &st) == 0) {
      std::memcpy(out, full.c_str(), full.size() + 1);
      *outlen = static_cast<int32_t>(full.size());
      return 0;
    }
    hskmsgdrain(1);
    if (++failures >= kHadoopTries) return HSTRACE(DA_RC_TMPHRETRY);
    switch (st) {
      case QVH_RC_ACCESS:
        return DA_RC_TMPACCESS;
      case QVH_RC_NOTEMPTY:
      case QVH_RC_EXISTS:
        ++counter;  // made by someone else meanwhile: the next name
        continue;
      case QVH_RC_NOSPACE:
      case QVH_RC_TOOBIG:
      case static_cast<int32_t>(0x80BFE811u):
        return DA_RC_TMPNOSPACE;
      default:
        if (there < 0) continue;  // the query itself failed: try again, counted
        return HSTRACE(DA_RC_TMPCREATE);
    }
  }
}

}  // namespace

hs_rc_t datmpname(void *, const char *dir, int32_t dirlen, const char *prefix, int32_t prefixlen, char *out,
                  int32_t *outlen, qv_hconn_t *hfs) {
  if (out != nullptr) out[0] = '\0';
  if (outlen != nullptr) *outlen = 0;
  if (out == nullptr || outlen == nullptr || dir == nullptr) return HSTRACE(DA_RC_INTERNAL);
  const size_t n = dirlen < 0 ? std::strlen(dir) : static_cast<size_t>(dirlen);
  if (prefix == nullptr || prefixlen <= 0) {
    prefix = "TEMP";
    prefixlen = 4;
  }
  // The name area holds 32 bytes: a prefix longer than 13 characters would not leave room for the two
  // eight-digit parts; it is refused rather than cut (a cut prefix would name another client's directories).
  if (prefixlen > DA_TMPPREFIX_MAX) return HSTRACE(DA_RC_TMPCREATE);
  // The prefix (a client's libref, for one) names the new directory itself: a "/" in it would put the
  // directory somewhere else than under `dir`.
  if (std::memchr(prefix, '/', strnlen(prefix, static_cast<size_t>(prefixlen))) != nullptr)
    return HSTRACE(DA_RC_TMPCREATE);
  if (hfs != nullptr) return hadoop_tmpname(dir, n, prefix, prefixlen, out, outlen, hfs);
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
