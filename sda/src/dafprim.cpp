// The file primitives of table storage on POSIX: status mapping, retries of interrupted calls, and
// open-file-description byte-range locks, so that locks belong to one open file and hold between processes.
#include "dafprim.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "hslog.h"

namespace {
int sys_open(const char *path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); }
int sys_rename(const char *from, const char *to) { return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE); }
int sys_stat(const char *path, struct stat *st) { return ::stat(path, st); }
int sys_fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int sys_statvfs(const char *path, struct statvfs *st) { return ::statvfs(path, st); }
}  // namespace

dafp_ops_t dafp_ops = {sys_open, ::pread, ::pwrite, ::close, sys_stat, sys_fstat, ::unlink, ::ftruncate, sys_rename,
                       sys_statvfs};

void dafp_reset(void) {
  dafp_ops = {sys_open, ::pread, ::pwrite, ::close, sys_stat, sys_fstat, ::unlink, ::ftruncate, sys_rename,
              sys_statvfs};
}

hs_rc_t dafp_open(const char *path, uint32_t flags, mode_t mode, int *fd) {
  *fd = -1;
  int oflags;
  bool create = false;
  if (flags & DA_OPEN_READ) {
    oflags = O_RDONLY;
  } else if (flags & DA_OPEN_CREATE) {
    create = true;
    oflags = (flags & DA_OPEN_REPLACE) ? (O_RDWR | O_CREAT | O_TRUNC) : (O_RDWR | O_CREAT | O_EXCL);
  } else if (flags & DA_OPEN_UPDATE) {
    oflags = (flags & DA_OPEN_REPLACE) ? (O_RDWR | O_CREAT) : O_RDWR;
  } else {
    oflags = (flags & DA_OPEN_APPEND) ? (O_WRONLY | O_APPEND) : O_RDONLY;
  }
  int d;
  do {
    d = dafp_ops.open(path, oflags, mode);
  } while (d < 0 && (errno == EINTR || errno == EAGAIN));
  if (d < 0) {
    int e = errno;
    if (e == EACCES || e == EROFS || e == EPERM) return DA_RC_ACCESS;
    if (e == EEXIST || (create && e == 0)) return DA_RC_EXISTS;
    if (e == EMFILE || e == ENFILE) return DA_RC_TOOMANY;
    if (e == 0 || e == ENOENT) return DA_RC_NOTFOUND;
    if (e == ENOSPC) return DA_RC_NOSPACE;
    return DA_RC_IOERR;
  }
  if (flags & (DA_LOCK_SHARED | DA_LOCK_EXCL)) {
    hs_rc_t rc = dafp_lockr(d, flags & (DA_LOCK_SHARED | DA_LOCK_EXCL | DA_LOCK_WAIT), 0, 1);
    if (rc != 0) {
      dafp_ops.close(d);
      return rc;
    }
  }
  *fd = d;
  return 0;
}

int dafp_close(int fd) { return fd < 0 ? 0 : dafp_ops.close(fd); }

ssize_t dafp_pread(int fd, void *buf, size_t count, int64_t offset) {
  ssize_t n;
  do {
    n = dafp_ops.pread(fd, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t dafp_pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  ssize_t n;
  do {
    n = dafp_ops.pwrite(fd, buf, count, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t dafp_size(int fd) {
  struct stat st;
  if (dafp_ops.fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int dafp_truncate(int fd, int64_t length) {
  int r;
  do {
    r = dafp_ops.ftruncate(fd, static_cast<off_t>(length));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

hs_rc_t dafp_delete(const char *path) {
  int r;
  do {
    r = dafp_ops.unlink(path);
  } while (r != 0 && (errno == EINTR || errno == EBUSY));
  if (r == 0) return 0;
  if (errno == EACCES || errno == EPERM) return DA_RC_DELACC;
  if (errno == ENOENT) return DA_RC_NOTFOUND;
  return DA_RC_IOERR;
}

hs_rc_t dafp_rename(const char *from, const char *to) {
  if (dafp_ops.rename(from, to) == 0) return 0;
  if (errno == EACCES || errno == EPERM) return DA_RC_DELACC;
  if (errno == ENOENT) return DA_RC_NOTFOUND;
  if (errno == EEXIST) return DA_RC_EXISTS;
  return DA_RC_IOERR;
}

hs_rc_t dafp_stat(const char *path, struct stat *st) {
  struct stat local;
  if (st == nullptr) st = &local;
  if (dafp_ops.stat(path, st) == 0) return DA_RC_EXISTS;
  if (errno == ENOENT || errno == ENOTDIR) return DA_RC_NOTFOUND;
  if (errno == EACCES) return DA_RC_ACCESS;
  return DA_RC_IOERR;
}

hs_rc_t dafp_pathacc(const char *path, bool create, uint32_t *mode) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  if (dafp_ops.stat(p.c_str(), &st) == 0) {
    *mode = st.st_mode & 0x1ff;
    return 0;
  }
  if (errno != ENOENT) return errno == EACCES ? DA_RC_ACCESS : DA_RC_IOERR;
  if (!create) return DA_RC_NOTFOUND;
  // Find the nearest existing ancestor, then make every missing level below it from the top down.
  uint32_t m = 0x180;
  std::vector<std::string> missing;
  std::string cur = p;
  while (true) {
    missing.push_back(cur);
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos) break;
    std::string parent = slash == 0 ? std::string("/") : cur.substr(0, slash);
    if (dafp_ops.stat(parent.c_str(), &st) == 0) {
      m = st.st_mode & 0x1ff;
      break;
    }
    if (parent == "/") break;
    cur = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) {
      if (errno == EACCES || errno == EPERM) return DA_RC_ACCESS;
      if (errno == ENOSPC) return DA_RC_NOSPACE;
      return DA_RC_IOERR;
    }
  }
  *mode = m;
  return DA_RC_CREATED;
}

hs_rc_t dafp_statfs(const char *path, int64_t *freespace, uint64_t *fsid) {
  struct statvfs st;
  int r;
  do {
    r = dafp_ops.statvfs(path, &st);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    *freespace = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    *fsid = st.f_fsid;
    return 0;
  }
  return errno == EACCES ? DA_RC_ACCESS : DA_RC_FSQUERY;
}

std::string dafp_pathnorm(const std::string &path) {
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  if (out.empty() || out.back() != '/') out.push_back('/');
  return out;
}

std::string dafp_pathcat(const std::string &dir, const std::string &name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

namespace {
hs_rc_t lock_fail(uint32_t flags) {
  if (errno == EAGAIN || errno == EACCES) return (flags & DA_LOCK_SHARED) ? DA_RC_LOCKSH : DA_RC_LOCKEX;
  if (errno == EDEADLK) return DA_RC_DEADLK;
  return DA_RC_LOCK;
}
}  // namespace

hs_rc_t dafp_lockr(int fd, uint32_t flags, int64_t start, int64_t length) {
  struct flock fl = {};
  if (flags & DA_LOCK_SHARED) {
    fl.l_type = F_RDLCK;
  } else if (flags & DA_LOCK_EXCL) {
    fl.l_type = F_WRLCK;
  } else {
    return HSTRACE(DA_RC_BADARG);
  }
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  int cmd = (flags & DA_LOCK_WAIT) ? F_OFD_SETLKW : F_OFD_SETLK;
  int r;
  do {
    r = ::fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : lock_fail(flags);
}

hs_rc_t dafp_unlockr(int fd, int64_t start, int64_t length) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : DA_RC_LOCK;
}

hs_rc_t dafp_testr(int fd, uint32_t flags, int64_t start, int64_t length, int *pid) {
  if (pid != nullptr) *pid = 0;
  struct flock fl = {};
  if (flags & DA_LOCK_SHARED) {
    fl.l_type = F_RDLCK;
  } else if (flags & DA_LOCK_EXCL) {
    fl.l_type = F_WRLCK;
  } else {
    return HSTRACE(DA_RC_BADARG);
  }
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return DA_RC_IOERR;
  if (fl.l_type == F_UNLCK) return 0;
  if (pid != nullptr && fl.l_pid > 0) *pid = fl.l_pid;
  return (flags & DA_LOCK_SHARED) ? DA_RC_LOCKSH : DA_RC_LOCKEX;
}
