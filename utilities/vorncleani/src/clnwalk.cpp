// The cleanup program's directory walker: visits every entry of one directory but "." and ".." and hands it to
// an entry rule together with the open directory, so that rules look at and delete entries relative to it.
// Directories met inside a walk are opened without following links.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clean.h"
#include "dafile.h"
#include "hserrtxt.h"

int32_t scan_hadoop = 0;
int32_t entry_isdir = 0;
qv_hconn_t *cln_hconn = nullptr;

namespace {

bool dots(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the open directory fd to its end (or until the rule stops) and closes it.
void walkfd(int fd, const char *path, int32_t pathlen, cln_rule_t rule) {
  DIR *d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return;
  }
  const int dfd = dirfd(d);
  while (const dirent *e = readdir(d)) {
    entry_isdir = 0;
    if (dots(e->d_name)) continue;
    if (rule(dfd, path, pathlen, e->d_name, static_cast<int32_t>(std::strlen(e->d_name))) != 0) break;
  }
  closedir(d);
}

// A Hadoop directory, read through the run's connection, which also tells the rules whether an entry is a
// directory; the rules get no descriptor.
int walkhadoop(const std::string &dir, cln_rule_t rule) {
  if (cln_hconn == nullptr) {
    std::printf("Unable to access directory %s: Reason=%s\n", dir.c_str(), hserrtxt(DA_RC_BADLOCK));
    return -1;
  }
  da_dirscan_t *scan = nullptr;
  const hs_rc_t rc = daopendir(nullptr, dir.c_str(), &scan, cln_hconn);
  if (rc != 0) {
    std::printf("Unable to access directory %s: Reason=%s\n", dir.c_str(), hserrtxt(rc));
    daclosedir(nullptr, scan);
    return -1;
  }
  char *name = nullptr;
  int32_t len = 0;
  while (ReadHadoopDir(scan, cln_hconn, &name, &len, &entry_isdir) == 0) {
    const int stop = dots(name) ? 0 : rule(-1, dir.c_str(), static_cast<int32_t>(dir.size()), name, len);
    std::free(name);  // Hadoop names are the caller's
    if (stop != 0) break;
  }
  daclosedir(nullptr, scan);
  return 0;
}

}  // namespace

hs_rc_t clnopenrc(int err) {
  switch (err) {
    case EACCES: return DA_RC_ACCESS;
    case ENFILE:
    case EMFILE: return DA_RC_NOFILES;
    case ENOENT:
    case ENOTDIR: return DA_RC_NOTFOUND;
    default: return DA_RC_IOFAIL;
  }
}

hs_rc_t clndelrc(int err) {
  if (err == EACCES || err == EPERM) return DA_RC_DELACCESS;
  if (err == ENOENT) return DA_RC_NOTFOUND;
  return DA_RC_IOFAIL;
}

int WalkDirectory(const char *dir, int32_t dirlen, cln_rule_t rule, int hadoop) {
  scan_hadoop = hadoop;
  const std::string path(dir, static_cast<size_t>(dirlen));
  if (hadoop) return walkhadoop(path, rule);
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::printf("Unable to access directory %s: Reason=%s\n", path.c_str(), hserrtxt(clnopenrc(errno)));
    return -1;
  }
  walkfd(fd, dir, dirlen, rule);
  return 0;
}

int WalkSubdirectory(int parentfd, const char *path, int32_t pathlen, const char *name, cln_rule_t rule) {
  scan_hadoop = 0;
  const int fd = openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    std::printf("Unable to access directory %.*s: Reason=%s\n", static_cast<int>(pathlen), path,
                hserrtxt(clnopenrc(err == ELOOP ? EACCES : err)));
    return -1;
  }
  walkfd(fd, path, pathlen, rule);
  return 0;
}
