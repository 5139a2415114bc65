// The cleanup program's residue rules for the directories of a domain: "$" work entries, leftover temporary
// domains, member lock files and lock member table files, and on request the ACL tables and the domain state
// file. Local entries are taken without following links and deleted relative to their open directory; a
// member lock file is deleted only when no process holds a range of it; entries of a Hadoop listing are
// deleted through the connection they were listed with.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clean.h"
#include "dafile.h"
#include "damember.h"
#include "dapub.h"
#include "hserrtxt.h"

namespace {

constexpr char kLockSuffix[] = ".vorn_lock9";
constexpr char kLmtSuffix[] = ".lmt.0.0.0.vorn9";

bool endswith(const char *name, int32_t len, const char *suffix) {
  const auto n = static_cast<int32_t>(std::strlen(suffix));
  return len >= n && std::memcmp(name + len - n, suffix, static_cast<size_t>(n)) == 0;
}

// The part of the name from its last "." is exactly ".vorn_lock9".
bool lockname(const char *name, int32_t len) {
  const char *dot = static_cast<const char *>(memrchr(name, '.', static_cast<size_t>(len)));
  return dot != nullptr && std::strcmp(dot, kLockSuffix) == 0;
}

void printok(const char *line, const char *path) {
  if (cln_opts.vdomain && line != nullptr) std::printf(line, path);
}

// Deletes a local member lock file unless a process holds one of its ranges. The file is opened without
// following a link (a link goes as a link, its target untouched), tested over its whole length, and while
// this process holds it whole and exclusively it is unlinked, provided the name still stands for it: a
// process that opened it meanwhile waits on its in-use range and then, finding the name gone, makes a new one.
void dellock(int dirfd, const char *name, const char *path, const char *line) {
  int fd = openat(dirfd, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool rw = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == EISDIR) {
      // A link, or a directory, bearing the name: no lock file; the link goes as an entry of its own.
      if (unlinkat(dirfd, name, 0) != 0) std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(errno)));
      else printok(line, path);
    } else {
      std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(err)));
    }
    return;
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
  if (!held && rw) {
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    held = fcntl(fd, F_OFD_SETLK, &fl) != 0;
  }
  if (held) {
    std::printf("Lock file %s in use, not deleted\n", path);
    close(fd);
    return;
  }
  struct stat mine, now;
  if (fstat(fd, &mine) != 0 || fstatat(dirfd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || mine.st_dev != now.st_dev ||
      mine.st_ino != now.st_ino) {
    close(fd);  // the name was taken by another file meanwhile: that one is not the file tested
    return;
  }
  if (unlinkat(dirfd, name, 0) != 0) std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(errno)));
  else printok(line, path);
  close(fd);
}

// Deletes one entry through the walk's file interface: relative to the open directory for a local walk (a
// lock file only when nobody holds it), through the connection for a Hadoop listing. True when it went.
bool delentry(int dirfd, const char *name, int32_t namelen, const char *path, const char *line) {
  if (scan_hadoop) {
    const hs_rc_t rc = dadelf(nullptr, path, cln_hconn);
    if (rc != 0) {
      std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(rc));
      return false;
    }
    printok(line, path);
    return true;
  }
  if (lockname(name, namelen)) {
    dellock(dirfd, name, path, line);
    struct stat st;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0;
  }
  if (unlinkat(dirfd, name, 0) != 0) {
    std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(clndelrc(errno)));
    return false;
  }
  printok(line, path);
  return true;
}

// Steps shared by both rules: a "$" entry (with tmp on) and a temporary domain. *done tells whether the "$"
// entry was dealt with for good: deleted, or a lock file whose test already spoke.
void common(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen, bool *done) {
  *done = false;
  if (cln_opts.tmp && name[0] == '$') {
    char path[256];
    if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, nullptr) <= 0) return;
    *done = delentry(dirfd, name, namelen, path, entry_isdir ? "Deleted tmp directory %s\n" : "Deleted tmp file %s\n") ||
            (!scan_hadoop && lockname(name, namelen));
    return;
  }
  // A temporary domain is taken apart locally only: a name in a Hadoop listing names no local directory.
  if (namelen == 22 && std::strncmp(name, "TEMP_", 5) == 0 && !scan_hadoop)
    CleanupTempDomain(dirfd, dir, dirlen, name, namelen, cln_opts.vdomain, "Deleted TEMP path %s\n");
}

// The ACL tables' files: names that begin with ".vnpro11" or ".vnres11", and the files of the tables as the
// table layer keeps them, whose member part (up to the first ".") is "_vnpro11" or "_vnres11".
bool aclname(const char *name, int32_t len) {
  if (len >= 8 && (std::memcmp(name, ".vnpro11", 8) == 0 || std::memcmp(name, ".vnres11", 8) == 0)) return true;
  return len > 8 && name[8] == '.' && (std::memcmp(name, "_vnpro11", 8) == 0 || std::memcmp(name, "_vnres11", 8) == 0);
}

}  // namespace

int CleanupDomainEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  bool done = false;
  common(dirfd, dir, dirlen, name, namelen, &done);
  return 0;
}

int CleanupPathnameEntry(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen) {
  if (namelen > 80) return 0;
  bool done = false;
  common(dirfd, dir, dirlen, name, namelen, &done);
  if (done) return 0;  // nothing is left for the other rules to act on
  char path[256];
  if (scan_hadoop && entry_isdir) {
    const bool vorn = name[0] != '$' && namelen > 5 && endswith(name, namelen, "_vorn");
    const bool lockdir = !vorn && namelen > 10 && endswith(name, namelen, "_vornlock9");
    if (vorn || lockdir) {
      if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, cln_hconn) <= 0) {
        std::printf("ERROR: Out of memory.\n");
        return 1;
      }
    }
    if (vorn) {
      da_dirscan_t *scan = nullptr;
      if (daopendir(nullptr, path, &scan, cln_hconn) != 0) {
        daclosedir(nullptr, scan);
        std::printf("ERROR: Unable to open Hadoop directory %s.\n", path);
        return 1;
      }
      char *entry = nullptr;
      int32_t elen = 0, isdir = 0;
      while (ReadHadoopDir(scan, cln_hconn, &entry, &elen, &isdir) == 0) {
        char inner[256];
        if (cln_opts.tmp && entry[0] == '$' &&
            dapathcat(nullptr, path, static_cast<int32_t>(std::strlen(path)), entry, elen, sizeof inner, inner,
                      cln_hconn) > 0) {
          const hs_rc_t rc = dadelf(nullptr, inner, cln_hconn);
          if (rc != 0) std::printf("Unable to delete file: %s Reason=%s\n", inner, hserrtxt(rc));
          else printok("Deleted tmp file %s\n", inner);
        }
        std::free(entry);
      }
      daclosedir(nullptr, scan);
    } else if (lockdir) {
      if (darmdir(nullptr, path, cln_hconn) != 0) {
        std::printf("ERROR: Unable to remove Hadoop directory %s.\n", path);
        return 1;
      }
    }
  }
  if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, nullptr) <= 0) return 0;
  const bool lock = lockname(name, namelen);
  if (cln_opts.acl && !scan_hadoop && !lock && aclname(name, namelen)) {
    delentry(dirfd, name, namelen, path, "Deleted ACL file %s\n");
    return 0;
  }
  if (cln_opts.lib11 && !scan_hadoop && std::strcmp(name, ".vornlib11") == 0) {
    delentry(dirfd, name, namelen, path, "Deleted domain state file %s\n");
    return 0;
  }
  if (lock) {
    delentry(dirfd, name, namelen, path, "Deleted residual lock file %s\n");
  } else if (const char *dot = static_cast<const char *>(std::memchr(name, '.', static_cast<size_t>(namelen)));
             dot != nullptr && std::strcmp(dot, kLmtSuffix) == 0) {
    delentry(dirfd, name, namelen, path, "Deleted residual LMT file %s\n");
  }
  return 0;
}

hs_rc_t CleanupTempDomain(int dirfd, const char *dir, int32_t dirlen, const char *name, int32_t namelen, int32_t log,
                          const char *line) {
  char path[256];
  if (dapathcat(nullptr, dir, dirlen, name, namelen, sizeof path, path, nullptr) <= 0) return 0;
  struct stat st;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return clnopenrc(errno);
  if (S_ISLNK(st.st_mode)) {
    // A link named like a temporary domain goes as a link; what it points to is never opened.
    if (unlinkat(dirfd, name, 0) != 0) {
      const hs_rc_t rc = clndelrc(errno);
      std::printf("Unable to delete file: %s Reason=%s\n", path, hserrtxt(rc));
      return rc;
    }
    if (log) std::printf(line, path);
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return 0;

  da_libparm_t lp;
  std::memset(lp.name, 0, sizeof lp.name);
  lp.path = path;
  lp.flags = DA_LIBF_NOACC;
  da_lib_t *lib = nullptr;
  hs_rc_t rc = daoplib(&lp, &lib);
  if (rc < 0 || lib == nullptr) {
    std::printf("Unable to get lib handle: %s Reason=%s\n", path, hserrtxt(rc));
    return rc;
  }
  // The directory itself is opened without following a link, and every later step works inside it.
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (d == nullptr) {
    rc = clnopenrc(errno);
    if (fd >= 0) close(fd);
    std::printf("Unable to open tempdir: %s Reason=%s\n", path, hserrtxt(rc));
    dafrlib(lib);
    return rc;
  }
  const int tfd = ::dirfd(d);
  bool stopped = false;
  // First pass: the members, each deleted with all its component files through the data-access layer.
  while (const dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || e->d_name[0] == '.') continue;
    char split[256];
    if (std::strlen(e->d_name) >= sizeof split) continue;
    std::strcpy(split, e->d_name);
    char *parts[6];
    if (dasplitfn(split, parts, true) != 6) continue;
    if (parts[2][0] != '0' || parts[3][0] != '0' || parts[4][0] != '0') continue;
    const size_t mlen = std::strlen(parts[0]);
    if (mlen == 0 || mlen > 32) continue;
    // A file that went with a member deleted before it is no longer there to name a member.
    struct stat est;
    if (fstatat(tfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    da_memname_t member;
    member.len = static_cast<uint16_t>(mlen);
    for (size_t i = 0; i < mlen; ++i) member.name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[0][i])));
    char type[8];
    std::memset(type, ' ', sizeof type);
    if (std::strcmp(parts[1], "mdf") == 0) {
      std::memcpy(type, "DATA", 4);
    } else {
      for (size_t i = 0; i < 8 && parts[1][i] != '\0'; ++i)
        type[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][i])));
    }
    mdf_encparms none;
    rc = damdfdel(lib, &member, type, &none);
    if (rc < 0) {
      std::printf("Unable to delete member: %s Reason=%s\n", e->d_name, hserrtxt(rc));
      stopped = true;
      break;
    }
  }
  // Second pass: whatever is left (links go as links).
  if (!stopped) {
    rewinddir(d);
    while (const dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      struct stat est;
      if (fstatat(tfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (unlinkat(tfd, e->d_name, 0) != 0) {
        char inner[256];
        if (dapathcat(nullptr, path, static_cast<int32_t>(std::strlen(path)), e->d_name,
                      static_cast<int32_t>(std::strlen(e->d_name)), sizeof inner, inner, nullptr) > 0)
          std::printf("Unable to delete file: %s Reason=%s\n", inner, hserrtxt(clndelrc(errno)));
      }
    }
  }
  closedir(d);
  dafrlib(lib);
  if (unlinkat(dirfd, name, AT_REMOVEDIR) != 0) {
    rc = errno == ENOTEMPTY || errno == EEXIST ? DA_RC_RMNOTEMPTY : errno == EACCES || errno == EPERM ? DA_RC_ACCESS
                                                                                                     : DA_RC_RMFAIL;
    std::printf("Unable to remove tempdir: %s Reason=%s\n", path, hserrtxt(rc));
    return rc;
  }
  if (log) std::printf(line, path);
  return 0;
}
