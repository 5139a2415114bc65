// The cleanup program's phases outside the domains: server leftovers in the system temporary directory
// ("vornlog_" statement logs and "vorn<hex>.<hex>.<hex>" scratch files, plain files and links only) and
// ".vornlog" files of the log directory that are at least -logage days old.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "clean.h"
#include "dafile.h"
#include "hserrtxt.h"
#include "hsutil.h"

namespace {

// Reads one hexadecimal number (hex digits only, at least one) at *p.
bool hexnum(const char *&p, const char *end) {
  const char *start = p;
  while (p < end && std::isxdigit(static_cast<unsigned char>(*p))) ++p;
  return p > start;
}

// "vorn" followed at once by three hexadecimal numbers separated by dots; anything may follow.
bool scratchname(const char *name, int32_t len) {
  if (len < 4 || std::memcmp(name, "vorn", 4) != 0) return false;
  const char *p = name + 4, *end = name + len;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    if (!hexnum(p, end)) return false;
  }
  return true;
}

}  // namespace

void CleanupSysTmp(void) {
  char dir[256];
  const int n = hstmppath(sizeof dir, dir);
  if (n <= 0) return;
  WalkDirectory(dir, n, CleanupSysTmpEntry, 0);
}

int CleanupSysTmpEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  const bool match = (namelen >= 8 && std::memcmp(name, "vornlog_", 8) == 0) || scratchname(name, namelen);
  if (!match) return 0;
  char path[256];
  if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, nullptr) <= 0) return 0;
  // Only a plain file or a link (the link itself) goes; directories and other kinds stay.
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return 0;
  if (unlinkat(dirfd, name, 0) != 0) std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(errno)));
  else if (cln_opts.vwork) std::printf("Deleted tmp file %s\n", path);
  return 0;
}

int32_t clnlogage(int64_t now, int64_t mtime) {
  const time_t a = static_cast<time_t>(now), b = static_cast<time_t>(mtime);
  struct tm tn, tf;
  localtime_r(&a, &tn);
  localtime_r(&b, &tf);
  return (tn.tm_year * 366 + tn.tm_yday) - (tf.tm_year * 366 + tf.tm_yday);
}

void CleanupLogDir(void) {
  WalkDirectory(cln_opts.logdir, static_cast<int32_t>(std::strlen(cln_opts.logdir)), CleanupLogEntry, 0);
}

int CleanupLogEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  const char *dot = static_cast<const char *>(memrchr(name, '.', static_cast<size_t>(namelen)));
  if (dot == nullptr || name + namelen - dot != 8 || std::memcmp(dot, ".vornlog", 8) != 0) return 0;
  char path[256];
  if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, nullptr) <= 0) return 0;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    std::printf("Unable to access file %s: Reason=%s\n", path, hserrtxt(clnopenrc(errno)));
    return 0;
  }
  if (clnlogage(static_cast<int64_t>(std::time(nullptr)), static_cast<int64_t>(st.st_mtime)) < cln_opts.logage)
    return 0;
  if (unlinkat(dirfd, name, 0) != 0) std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(errno)));
  else if (cln_opts.vwork) std::printf("Deleted log file %s\n", path);
  return 0;
}
