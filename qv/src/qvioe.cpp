// Extension "qvioe", the kernel's file I/O service over POSIX files: streams with a position, path tests and
// properties, renames that never replace (renameat2 with RENAME_NOREPLACE), deletes, full path forms and
// directory objects.
#include "qvioe.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "qvmkint.h"
#include "qvutf.h"

namespace {

qv_rc_t status_of(int err) {
  switch (err) {
    case ENOENT: return QVIO_E_NOTFOUND;
    case ENOTDIR: return QVIO_E_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS: return QVIO_E_ACCESS;
    case ENOTEMPTY: return QVIO_E_NOTEMPTY;
    case ENOSPC:
    case EDQUOT: return QVIO_E_NOSPACE;
    case EFBIG: return QVIO_E_TOOBIG;
    case ENAMETOOLONG: return QVIO_E_NAMELONG;
    case EEXIST: return QVIO_E_EXISTS;
    case ENOMEM: return QV_E_NOMEM;
    default: return QV_E_FAILED;
  }
}

// A path in UTF-8; false for a null, empty or malformed one.
bool narrow(const char16_t *p, std::string &out) { return qvutf8(p, out) && !out.empty(); }

// UTF-8 to 16-bit units into out (cap with the terminator); false when it does not fit.
bool widen(const std::string &s, char16_t *out, size_t cap, size_t *len) {
  const std::u16string w = qvutf16(s);
  if (w.size() >= cap) return false;
  w.copy(out, w.size());
  out[w.size()] = 0;
  *len = w.size();
  return true;
}

// ---- streams ----

struct stream : qv_iostream_t {
  int fd;
  uint32_t mode;
  int64_t pos;
};

qv_rc_t s_setpos(qv_iostream_t *s, int64_t pos, int whence) {
  auto *st = static_cast<stream *>(s);
  int64_t base = 0;
  if (whence == 2) {
    struct stat sb;
    if (fstat(st->fd, &sb) != 0) return status_of(errno);
    base = sb.st_size;
  } else if (whence != 0) {
    return QV_E_INVALID;
  }
  if (base + pos < 0) return QV_E_INVALID;
  st->pos = base + pos;
  return QV_OK;
}

qv_rc_t s_getpos(qv_iostream_t *s, int64_t *pos) {
  if (pos == nullptr) return QV_E_INVALID;
  *pos = static_cast<stream *>(s)->pos;
  return QV_OK;
}

qv_rc_t s_read(qv_iostream_t *s, void *buf, size_t count, size_t *got) {
  auto *st = static_cast<stream *>(s);
  if ((st->mode & QVIO_READ) == 0) return QVIO_E_ACCESS;
  size_t done = 0;
  while (done < count) {
    ssize_t n = pread(st->fd, static_cast<char *>(buf) + done, count - done, st->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status_of(errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
    st->pos += n;
  }
  if (got != nullptr) *got = done;
  return QV_OK;
}

qv_rc_t s_write(qv_iostream_t *s, const void *buf, size_t count) {
  auto *st = static_cast<stream *>(s);
  if ((st->mode & QVIO_WRITE) == 0) return QVIO_E_ACCESS;
  size_t done = 0;
  while (done < count) {
    ssize_t n = pwrite(st->fd, static_cast<const char *>(buf) + done, count - done, st->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return status_of(errno);
    done += static_cast<size_t>(n);
    st->pos += n;
  }
  return QV_OK;
}

qv_rc_t s_prop(qv_iostream_t *s, const char *name, int64_t *value) {
  auto *st = static_cast<stream *>(s);
  if (name == nullptr || value == nullptr) return QV_E_INVALID;
  if (std::strcmp(name, "FILESIZE") == 0) {
    struct stat sb;
    if (fstat(st->fd, &sb) != 0) return status_of(errno);
    *value = sb.st_size;
    return QV_OK;
  }
  if (std::strcmp(name, "OPENMODE") == 0) {
    *value = st->mode;
    return QV_OK;
  }
  return QV_E_NOTFOUND;
}

qv_rc_t s_close(qv_iostream_t *s) {
  auto *st = static_cast<stream *>(s);
  int rc = close(st->fd);
  int err = errno;
  delete st;
  return rc == 0 || err == EINTR ? QV_OK : status_of(err);
}

const qv_iostream_ops streamops = {s_setpos, s_getpos, s_read, s_write, s_prop, s_close};

// ---- directories ----

struct dirobj : qv_iodir_t {
  DIR *dir;
};

qv_rc_t d_next(qv_iodir_t *d, char16_t *name, size_t cap, size_t *len) {
  auto *o = static_cast<dirobj *>(d);
  if (name == nullptr || len == nullptr || cap == 0) return QV_E_INVALID;
  for (;;) {
    errno = 0;
    struct dirent *de = readdir(o->dir);
    if (de == nullptr) {
      *len = 0;
      name[0] = 0;
      return errno == 0 ? QV_OK : status_of(errno);
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    if (!widen(de->d_name, name, cap, len)) return QVIO_E_NAMELONG;
    return QV_OK;
  }
}

qv_rc_t d_close(qv_iodir_t *d) {
  auto *o = static_cast<dirobj *>(d);
  int rc = closedir(o->dir);
  delete o;
  return rc == 0 ? QV_OK : QV_E_FAILED;
}

const qv_iodir_ops dirops = {d_next, d_close};

// ---- the service ----

qv_rc_t e_open(qv_ext_t *, const char16_t *path, uint32_t mode, qv_iostream_t **out) {
  std::string p;
  if (out == nullptr || !narrow(path, p)) return QV_E_INVALID;
  *out = nullptr;
  int flags = O_CLOEXEC;
  uint32_t rw = mode & (QVIO_READ | QVIO_WRITE);
  flags |= rw == (QVIO_READ | QVIO_WRITE) ? O_RDWR : rw == QVIO_WRITE ? O_WRONLY : O_RDONLY;
  if ((mode & QVIO_CREATE) != 0) flags |= O_CREAT;
  if ((mode & QVIO_TRUNC) != 0) flags |= O_TRUNC;
  if ((mode & QVIO_EXCL) != 0) flags |= O_EXCL;
  int fd;
  do {
    fd = open(p.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return status_of(errno);
  auto *s = new (std::nothrow) stream;
  if (s == nullptr) {
    close(fd);
    return QV_E_NOMEM;
  }
  s->ops = &streamops;
  s->fd = fd;
  s->mode = rw == 0 ? QVIO_READ : mode;
  s->pos = 0;
  *out = s;
  return QV_OK;
}

qv_rc_t e_test(qv_ext_t *, const char16_t *path) {
  std::string p;
  if (!narrow(path, p)) return QV_E_INVALID;
  struct stat sb;
  return stat(p.c_str(), &sb) == 0 ? QV_OK : status_of(errno);
}

qv_rc_t e_pathprop(qv_ext_t *, const char16_t *path, const char *name, int64_t *value) {
  std::string p;
  if (!narrow(path, p) || name == nullptr || value == nullptr) return QV_E_INVALID;
  if (std::strcmp(name, "ISDIR") == 0 || std::strcmp(name, "FILESIZE") == 0) {
    struct stat sb;
    if (stat(p.c_str(), &sb) != 0) return status_of(errno);
    *value = name[0] == 'I' ? (S_ISDIR(sb.st_mode) ? 1 : 0) : sb.st_size;
    return QV_OK;
  }
  if (std::strcmp(name, "FREESPACE") == 0 || std::strcmp(name, "FILESYSID") == 0) {
    struct statvfs sv;
    if (statvfs(p.c_str(), &sv) != 0) return status_of(errno);
    *value = name[1] == 'R' ? static_cast<int64_t>(sv.f_bavail * sv.f_frsize) : static_cast<int64_t>(sv.f_fsid);
    return QV_OK;
  }
  return QV_E_NOTFOUND;
}

qv_rc_t e_rename(qv_ext_t *, const char16_t *from, const char16_t *to) {
  std::string f, t;
  if (!narrow(from, f) || !narrow(to, t)) return QV_E_INVALID;
  if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) != 0) return status_of(errno);
  return QV_OK;
}

qv_rc_t e_remove(qv_ext_t *, const char16_t *path) {
  std::string p;
  if (!narrow(path, p)) return QV_E_INVALID;
  struct stat sb;
  if (lstat(p.c_str(), &sb) != 0) return status_of(errno);
  int rc = S_ISDIR(sb.st_mode) ? rmdir(p.c_str()) : unlink(p.c_str());
  if (rc != 0) return status_of(errno == EEXIST ? ENOTEMPTY : errno);
  return QV_OK;
}

qv_rc_t e_fullpath(qv_ext_t *, const char16_t *path, char16_t *out, size_t cap, size_t *len) {
  std::string in;
  if (!narrow(path, in) || out == nullptr || len == nullptr) return QV_E_INVALID;
  std::string full;
  if (in[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return status_of(errno);
    full = std::string(cwd) + "/";
  }
  full += in;
  std::vector<std::string> parts;
  for (size_t i = 0; i < full.size();) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string part = full.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string result;
  for (const auto &p : parts) result += "/" + p;
  if (result.empty()) result.push_back('/');
  return widen(result, out, cap, len) ? QV_OK : QVIO_E_NAMELONG;
}

qv_rc_t e_opendir(qv_ext_t *, const char16_t *path, const char *, qv_iodir_t **out) {
  std::string p;
  if (out == nullptr || !narrow(path, p)) return QV_E_INVALID;
  *out = nullptr;
  DIR *d = opendir(p.c_str());
  if (d == nullptr) return status_of(errno == ENOENT ? ENOTDIR : errno);
  auto *o = new (std::nothrow) dirobj;
  if (o == nullptr) {
    closedir(d);
    return QV_E_NOMEM;
  }
  o->ops = &dirops;
  o->dir = d;
  *out = o;
  return QV_OK;
}

const qv_ioe_ops ioeops = {sizeof(qv_ioe_ops), e_open, e_test, e_pathprop, e_rename, e_remove, e_fullpath, e_opendir};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvioe", &ioeops, out); }

}  // namespace

QV_EXTENSION("qvioe", make);
