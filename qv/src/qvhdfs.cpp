// The Hadoop file-system service of the kernel stand-in: a file system kept in a local directory that holds
// the Hadoop file system's rules. Files are written once through append-only output streams, one writer per
// file (a lease: an open-file-description lock past any data, so it holds between processes and ends with
// the writer), read through separate read streams; paths are absolute and cannot leave the root.
#include "qvhdfs.h"

#include "qvmkint.h"
#include "qvutf.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kBlockSize = 0x8000000;  // block size reported for files
// The last byte a signed 64-bit offset can reach is INT64_MAX - 1, so a one-byte lock here does
// not overlap file content, and locking past the end does not make the file longer.
constexpr off_t kLeaseByte = INT64_MAX - 1;  // the writer's lease: a lock on one byte past any data

struct conn_t {
  // Must stay the first member: callers hold a pointer to this part, and the functions below cast
  // it back to conn_t.
  qv_hconn_t base;
  std::string root;      // local directory without a trailing "/"
  // Borrowed, not owned: h_disconnect deletes the record without releasing the journal, so the
  // journal has to outlive the connection.
  qv_journal_t *journal;  // receives the texts of failures (may be null)
};

// One open stream. It owns fd until h_close, but only borrows conn, which note() follows to find
// the journal; a connection must therefore outlive its streams.
struct stream_t {
  int fd;
  bool writer;
  conn_t *conn;
};

// Writes the text of a failure into the connection's journal and hands the status back.
int32_t note(const conn_t *c, int32_t rc, const char *op, const std::string &path, int err) {
  // With no connection or no journal the failure passes silently and only the status reaches the
  // caller. An err of 0 marks a refusal by this service's own rules rather than by the system,
  // giving a text such as "HDFS open /a: refused". Handing rc back lets callers report and return
  // in one statement.
  if (c != nullptr && c->journal != nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "%s", err != 0 ? std::strerror(err) : "refused");
    std::u16string t = qvutf16(std::string("HDFS ") + op + " " + path + ": " + text);
    c->journal->ops->write(c->journal, t.data(), t.size());
  }
  return rc;
}
int32_t note(qv_hconn_t *c, int32_t rc, const char *op, const std::string &path, int err) {
  return note(reinterpret_cast<const conn_t *>(c), rc, op, path, err);
}
int32_t note(const stream_t *s, int32_t rc, const char *op, const std::string &path, int err) {
  return note(s != nullptr ? s->conn : nullptr, rc, op, path, err);
}

// Maps an errno to a service status. ENOTDIR counts as not found because "/a/b" cannot exist when
// "/a" is a plain file. Values not listed fall to the general failure, so a new case is needed
// only where callers must tell it apart.
int32_t status_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return QVH_RC_NOTFOUND;
    case EEXIST: return QVH_RC_EXISTS;
    case ENOTEMPTY: return QVH_RC_NOTEMPTY;
    case EACCES:
    case EPERM:
    case EROFS: return QVH_RC_ACCESS;
    case ENOSPC:
    case EDQUOT: return QVH_RC_NOSPACE;
    case EFBIG: return QVH_RC_TOOBIG;
    case ENAMETOOLONG: return QVH_RC_NAMELONG;
    default: return QVH_RC_FAILED;
  }
}

// The file system's path in its normal form ("/" alone, or "/a/b"), or false when the path is not absolute
// or names "." or "..": no path can reach outside the connection's root.
bool normal_path(const char16_t *path, std::string &out) {
  std::string p;
  if (path == nullptr || !qvutf8(path, p) || p.empty() || p[0] != '/') return false;
  out.clear();
  size_t i = 0;
  // Splits at each "/" and joins the non-empty parts again, so "//a//b/" comes out as "/a/b". A
  // path of slashes alone leaves out empty and becomes "/" after the loop. Only whole parts are
  // compared with the dot names, so "/a..b" is accepted.
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (part == "." || part == "..") return false;
    if (!part.empty()) out += "/" + part;
    i = j + 1;
  }
  if (out.empty()) out = "/";
  return true;
}

// Gives both forms of a path: fspath for messages and listings, local for system calls. With root
// "/data", "/" becomes "/data" and "/a" becomes "/data/a". It returns false for a null connection
// as well as for a bad path.
bool local_path(qv_hconn_t *c, const char16_t *path, std::string &fspath, std::string &local) {
  if (c == nullptr || !normal_path(path, fspath)) return false;
  local = reinterpret_cast<conn_t *>(c)->root + (fspath == "/" ? "" : fspath);
  return true;
}

// Reports the path as the caller gave it, because no normal form exists at this point. It accepts
// a null connection and a null path, since local_path refuses both and its callers come here next.
int32_t bad_path(qv_hconn_t *c, const char *op, const char16_t *path) {
  std::string p;
  if (path != nullptr) qvutf8(path, p);
  return note(c, QVH_RC_BADPATH, op, p, 0);
}

// Tries for the lease without waiting. The lock belongs to the open file description, so a second
// open of the same file conflicts even inside one process, and closing the stream's descriptor
// gives it up. The memset matters beyond tidiness: this lock command requires l_pid to be 0.
bool take_lease(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kLeaseByte;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Chooses one of four ways from the flags: 0 reads, 0x1 creates or replaces, 0x81 creates only a
// new file, 0x401 appends. The append and exclusive bits have no effect without the write bit. The
// buffer size, replication and block size arguments are ignored. On failure *out stays null.
int32_t h_open(qv_hconn_t *c, const char16_t *path, int32_t flags, int32_t, int16_t, int64_t,
               qv_hstream_t **out) {
  std::string fspath, local;
  if (out == nullptr) return QVH_RC_FAILED;
  *out = nullptr;
  if (!local_path(c, path, fspath, local) || fspath == "/") return bad_path(c, "open", path);
  if ((flags & QVH_O_RDWR) != 0) return note(c, QVH_RC_RDWR, "open", fspath, 0);

  int fd;
  bool writer = (flags & QVH_O_WRITE) != 0;
  if (!writer) {
    fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return note(c, status_of(errno), "open", fspath, errno);
    struct stat st;
    // Opening a directory read-only succeeds on Linux, so the type has to be checked afterwards; a
    // directory is answered as not found.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      return note(c, QVH_RC_NOTFOUND, "open", fspath, EISDIR);
    }
  } else if ((flags & QVH_O_APPEND) != 0) {
    // There is no O_CREAT here, so appending to a missing file fails as not found instead of
    // creating it.
    fd = open(local.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return note(c, status_of(errno), "append", fspath, errno);
    if (!take_lease(fd)) {
      close(fd);
      return note(c, QVH_RC_INUSE, "append", fspath, 0);
    }
  } else {
    // Create: the parent must exist; an existing file is replaced unless the caller asked for a new one.
    // The lease is taken before the old content goes, so a file with a writer is never cut short.
    int oflags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | ((flags & QVH_O_EXCL) != 0 ? O_EXCL : 0);
    fd = open(local.c_str(), oflags, 0644);
    if (fd < 0) return note(c, status_of(errno), "create", fspath, errno);
    if (!take_lease(fd)) {
      close(fd);
      return note(c, QVH_RC_INUSE, "create", fspath, 0);
    }
    if (ftruncate(fd, 0) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      close(fd);
      return note(c, status_of(err), "create", fspath, err);
    }
  }
  auto *s = new (std::nothrow) stream_t{fd, writer, reinterpret_cast<conn_t *>(c)};
  if (s == nullptr) {
    close(fd);
    return note(c, QVH_RC_FAILED, "open", fspath, ENOMEM);
  }
  *out = reinterpret_cast<qv_hstream_t *>(s);
  return QVH_OK;
}

// Writes the whole buffer or reports a failure. The system may take fewer bytes than asked, so the
// loop goes on from done until count is reached. After a failure, the bytes already written stay
// in the file. A count of 0 succeeds without a system call.
int32_t h_write(qv_hstream_t *hs, const void *buf, int32_t count) {
  auto *s = reinterpret_cast<stream_t *>(hs);
  if (s == nullptr || count < 0) return QVH_RC_FAILED;
  if (!s->writer) return note(s, QVH_RC_WRONGSTREAM, "write", "(read stream)", 0);
  auto *p = static_cast<const char *>(buf);
  int32_t done = 0;
  while (done < count) {
    ssize_t n = write(s->fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return note(s, status_of(errno), "write", "(stream)", errno);
    }
    done += static_cast<int32_t>(n);
  }
  return QVH_OK;
}

// Reads at an explicit offset and leaves the stream's position alone. It answers a byte count or
// -1 instead of a status, so the reason for a system failure is found only in the journal. One
// read is made, so the result may be less than count; 0 means the end of the file.
int32_t h_pread(qv_hstream_t *hs, int64_t offset, void *buf, int32_t count) {
  auto *s = reinterpret_cast<stream_t *>(hs);
  if (s == nullptr || count < 0 || offset < 0) return -1;
  if (s->writer) {
    note(s, QVH_RC_WRONGSTREAM, "read", "(write stream)", 0);
    return -1;
  }
  for (;;) {
    ssize_t n = pread(s->fd, buf, count, offset);
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) {
      note(s, status_of(errno), "read", "(stream)", errno);
      return -1;
    }
  }
}

// Refused on write streams, which can only append. An offset past the end is accepted, since lseek
// does not compare it with the file size.
int32_t h_seek(qv_hstream_t *hs, int64_t offset) {
  auto *s = reinterpret_cast<stream_t *>(hs);
  if (s == nullptr || s->writer || offset < 0) return -1;
  return lseek(s->fd, offset, SEEK_SET) < 0 ? -1 : 0;
}

// Forces written data to the disk. A read stream has nothing to flush and succeeds.
int32_t h_flush(qv_hstream_t *hs) {
  auto *s = reinterpret_cast<stream_t *>(hs);
  if (s == nullptr) return QVH_RC_FAILED;
  if (s->writer && fdatasync(s->fd) != 0) return note(s, status_of(errno), "flush", "(stream)", errno);
  return QVH_OK;
}

// Syncs before closing so that a late write failure still reaches the caller; the first failure
// decides the status. The record is freed on every path past the null check, so the stream must
// not be used or closed again even when this returns an error.
int32_t h_close(qv_hstream_t *hs) {
  auto *s = reinterpret_cast<stream_t *>(hs);
  if (s == nullptr) return QVH_RC_FAILED;
  int32_t rc = QVH_OK;
  if (s->writer && fdatasync(s->fd) != 0) rc = note(s, status_of(errno), "close", "(stream)", errno);
  // On Linux the descriptor is already released when close reports EINTR. That case is taken as
  // success, and a retry could close a descriptor another thread has just received.
  if (close(s->fd) != 0 && errno != EINTR && rc == QVH_OK) rc = note(s, status_of(errno), "close", "(stream)", errno);
  delete s;
  return rc;
}

// Converts a stat record. Directories report zero for size, block size and replication. Times are
// cut to milliseconds: 5 s and 250000000 ns give 5250. The path is left null for h_list to fill
// in.
void fill_info(const struct stat &st, qv_hinfo_t *out) {
  out->kind = S_ISDIR(st.st_mode) ? 'D' : 'F';
  out->perm = static_cast<uint16_t>(st.st_mode & 0777);
  out->size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
  out->atime = static_cast<int64_t>(st.st_atim.tv_sec) * 1000 + st.st_atim.tv_nsec / 1000000;
  out->mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out->blocksize = S_ISDIR(st.st_mode) ? 0 : kBlockSize;
  out->replication = S_ISDIR(st.st_mode) ? 0 : 3;
  out->path = nullptr;
}

int32_t h_info(qv_hconn_t *c, const char16_t *path, qv_hinfo_t *out) {
  std::string fspath, local;
  if (!local_path(c, path, fspath, local)) return bad_path(c, "info", path);
  if (out == nullptr) return QVH_RC_FAILED;
  struct stat st;
  if (stat(local.c_str(), &st) != 0) return note(c, status_of(errno), "info", fspath, errno);
  fill_info(st, out);
  return QVH_OK;
}

// Deletes depth first, since rmdir needs an empty directory. lstat keeps a symbolic link from
// being followed: the link itself is removed, not its target. The first failure stops the walk
// with errno set for the caller, and entries deleted by then stay deleted.
int remove_tree(const std::string &local) {
  struct stat st;
  if (lstat(local.c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) return unlink(local.c_str());
  DIR *d = opendir(local.c_str());
  if (d == nullptr) return -1;
  while (struct dirent *de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    if (remove_tree(local + "/" + de->d_name) != 0) {
      // closedir may change errno, which h_remove still needs for its status.
      int err = errno;
      closedir(d);
      errno = err;
      return -1;
    }
  }
  closedir(d);
  return rmdir(local.c_str());
}

// Refuses "/" so that the connection's root directory cannot be deleted. A directory with entries
// needs recursive to be non-zero; for a file the flag makes no difference.
int32_t h_remove(qv_hconn_t *c, const char16_t *path, int32_t recursive) {
  std::string fspath, local;
  if (!local_path(c, path, fspath, local) || fspath == "/") return bad_path(c, "delete", path);
  struct stat st;
  if (lstat(local.c_str(), &st) != 0) return note(c, status_of(errno), "delete", fspath, errno);
  int rc;
  if (S_ISDIR(st.st_mode)) rc = recursive ? remove_tree(local) : rmdir(local.c_str());
  else rc = unlink(local.c_str());
  // POSIX lets rmdir report a non-empty directory as either EEXIST or ENOTEMPTY. Both must answer
  // "not empty"; unmapped, EEXIST would come out as "already exists".
  if (rc != 0) return note(c, status_of(errno == EEXIST ? ENOTEMPTY : errno), "delete", fspath, errno);
  return QVH_OK;
}

// Both paths are checked before anything moves, and neither may be the root. Without replace, the
// kernel tests for the target and renames in one step, so a target created at the same moment by
// another process is not overwritten and the answer is QVH_RC_EXISTS.
int32_t h_rename(qv_hconn_t *c, const char16_t *from, const char16_t *to, int32_t replace) {
  std::string f, lf, t, lt;
  if (!local_path(c, from, f, lf) || f == "/") return bad_path(c, "rename", from);
  if (!local_path(c, to, t, lt) || t == "/") return bad_path(c, "rename", to);
  // A rename never replaces an existing target unless asked to; a replacing rename is atomic.
  int rc = replace ? rename(lf.c_str(), lt.c_str())
                   : renameat2(AT_FDCWD, lf.c_str(), AT_FDCWD, lt.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return note(c, status_of(errno), "rename", f + " -> " + t, errno);
  return QVH_OK;
}

int32_t h_mkdirs(qv_hconn_t *c, const char16_t *path) {
  std::string fspath, local;
  if (!local_path(c, path, fspath, local)) return bad_path(c, "mkdirs", path);
  std::string root = reinterpret_cast<conn_t *>(c)->root;
  size_t pos = 1;
  // Creates one level per turn, parents first: for "/a/b" j is 2 and then 4, giving root + "/a"
  // and root + "/a/b". Levels made before a failure are kept.
  while (pos <= fspath.size()) {
    size_t j = fspath.find('/', pos);
    if (j == std::string::npos) j = fspath.size();
    std::string level = root + fspath.substr(0, j);
    // EEXIST is no failure yet, as the level may be an older directory or one just made by another
    // process. The stat that follows tells a directory from a file in the way.
    if (mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return note(c, status_of(errno), "mkdirs", fspath, errno);
    struct stat st;
    if (stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return note(c, QVH_RC_EXISTS, "mkdirs", fspath, EEXIST);
    pos = j + 1;
  }
  return QVH_OK;
}

// Releases what h_list returned, so count must be the one it gave: each path is a separate
// allocation. The null list of an empty directory is accepted.
void h_freelist(qv_hinfo_t *list, int32_t count) {
  if (list == nullptr) return;
  for (int32_t i = 0; i < count; ++i) std::free(list[i].path);
  std::free(list);
}

// Collects the entries in a vector first, because their number is unknown until the directory is
// read, then copies them to one malloc block that the caller frees through h_freelist. Entries
// come in directory order, unsorted. An empty directory succeeds with a null list and a count of
// 0.
int32_t h_list(qv_hconn_t *c, const char16_t *path, qv_hinfo_t **out, int32_t *count) {
  std::string fspath, local;
  if (!local_path(c, path, fspath, local)) return bad_path(c, "list", path);
  if (out == nullptr || count == nullptr) return QVH_RC_FAILED;
  *out = nullptr;
  *count = 0;
  DIR *d = opendir(local.c_str());
  if (d == nullptr) return note(c, status_of(errno), "list", fspath, errno);
  std::vector<qv_hinfo_t> items;
  int32_t rc = QVH_OK;
  while (struct dirent *de = readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st;
    if (stat((local + "/" + de->d_name).c_str(), &st) != 0) continue;  // vanished meanwhile
    qv_hinfo_t info;
    fill_info(st, &info);
    // The root adds no text of its own, so its entry "x" is listed as "/x" and not "//x".
    std::u16string full = qvutf16((fspath == "/" ? "" : fspath) + "/" + de->d_name);
    info.path = static_cast<char16_t *>(std::malloc((full.size() + 1) * sizeof(char16_t)));
    if (info.path == nullptr) {
      rc = note(c, QVH_RC_FAILED, "list", fspath, ENOMEM);
      break;
    }
    std::memcpy(info.path, full.c_str(), (full.size() + 1) * sizeof(char16_t));
    items.push_back(info);
  }
  closedir(d);
  if (rc == QVH_OK && !items.empty()) {
    *out = static_cast<qv_hinfo_t *>(std::malloc(items.size() * sizeof(qv_hinfo_t)));
    if (*out == nullptr) rc = note(c, QVH_RC_FAILED, "list", fspath, ENOMEM);
  }
  if (rc != QVH_OK) {
    // The vector does not own the path strings, so they are freed by hand when the listing is
    // given up.
    for (auto &i : items) std::free(i.path);
    return rc;
  }
  // The records are copied byte for byte, and the path pointers now belong to the caller's list;
  // they must not be freed here as well.
  if (!items.empty()) std::memcpy(*out, items.data(), items.size() * sizeof(qv_hinfo_t));
  *count = static_cast<int32_t>(items.size());
  return QVH_OK;
}

// Copies through the connection's own operation slots, so the path, lease and replace rules of
// open apply. The source is opened first, so a missing source leaves an existing target untouched.
int32_t h_copyfromlocal(qv_hconn_t *c, const char *localpath, const char16_t *path) {
  if (c == nullptr || localpath == nullptr) return QVH_RC_FAILED;
  int in = open(localpath, O_RDONLY | O_CLOEXEC);
  if (in < 0) return note(c, status_of(errno), "copyFromLocal", localpath, errno);
  qv_hstream_t *out = nullptr;
  int32_t rc = c->ops->open(c, path, QVH_O_WRITE, 0, 0, 0, &out);
  std::vector<char> buf(1 << 16);
  while (rc == QVH_OK) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = note(c, status_of(errno), "copyFromLocal", localpath, errno);
    // Ends the loop both at the end of the source, with rc still OK, and after a read error, with
    // rc already set.
    if (n <= 0) break;
    rc = c->ops->write(out, buf.data(), static_cast<int32_t>(n));
  }
  // The target is closed after a failed copy too, which frees the stream and its lease. The close
  // status counts only if nothing failed earlier, because its sync may be the first to notice a
  // full disk.
  if (out != nullptr) {
    int32_t crc = c->ops->close(out);
    if (rc == QVH_OK) rc = crc;
  }
  close(in);
  return rc;
}

// Checks only the form of the path; the file system is not consulted, so a path that does not
// exist passes.
int32_t h_normalize(qv_hconn_t *c, const char16_t *path) {
  std::string fspath;
  if (c == nullptr || !normal_path(path, fspath)) return bad_path(c, "normalize", path);
  return QVH_OK;
}

void h_disconnect(qv_hconn_t *c) { delete reinterpret_cast<conn_t *>(c); }

// Filled by position, so the order must match the members of qv_hdfs_ops. The table's address also
// identifies this service's connections in qvhdfsroot.
const qv_hdfs_ops kOps = {h_open,  h_write, h_pread,  h_seek,          h_flush,     h_close,
                          h_info,  h_remove, h_rename, h_mkdirs,        h_list,      h_freelist,
                          h_copyfromlocal, h_normalize, h_disconnect};

int32_t h_connect(const char *root, qv_journal_t *journal, qv_hconn_t **out) {
  if (out == nullptr) return QVH_RC_FAILED;
  *out = nullptr;
  struct stat st;
  // A temporary connection that carries only the journal, so note() can report failures before a
  // real one exists.
  conn_t failed{{&kOps}, std::string(), journal};
  if (root == nullptr || root[0] != '/') return note(&failed, QVH_RC_BADPATH, "connect", root ? root : "", 0);
  if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) return note(&failed, QVH_RC_NOTFOUND, "connect", root, errno);
  auto *c = new (std::nothrow) conn_t;
  if (c == nullptr) return QVH_RC_FAILED;
  c->base.ops = &kOps;
  c->journal = journal;
  // Trailing slashes are dropped because the paths joined to the root begin with one: "/data//" is
  // kept as "/data".
  c->root = root;
  while (c->root.size() > 1 && c->root.back() == '/') c->root.pop_back();
  // Stored empty so that root + "/a" gives "/a" and not "//a"; qvhdfsroot turns it back into "/".
  if (c->root == "/") c->root.clear();
  *out = &c->base;
  return QVH_OK;
}

// The value of one property of a Hadoop configuration file: the text of the <value> element that follows
// the <name> element holding `name`, blanks around it dropped; empty when there is none.
std::string conf_value(const std::string &xml, const std::string &name) {
  const std::string tag = "<name>" + name + "</name>";
  size_t at = 0;
  while ((at = xml.find("<name>", at)) != std::string::npos) {
    size_t end = xml.find("</name>", at);
    if (end == std::string::npos) return std::string();
    // 6 is the length of "<name>". Blanks are trimmed before comparing, so "<name> fs.defaultFS
    // </name>" matches too.
    std::string n = xml.substr(at + 6, end - at - 6);
    while (!n.empty() && std::isspace(static_cast<unsigned char>(n.front()))) n.erase(0, 1);
    while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.pop_back();
    // Moves past "</name>", 7 characters, so the next search makes progress and the value is
    // looked for only after its name.
    at = end + 7;
    if (n != name) continue;
    const size_t close = xml.find("</property>", at);
    const size_t v = xml.find("<value>", at);
    // A value beyond this property's end belongs to a later property, so the result is empty
    // instead of a neighbour's setting. The first matching name decides; later duplicates are not
    // looked at.
    if (v == std::string::npos || (close != std::string::npos && v > close)) return std::string();
    const size_t ve = xml.find("</value>", v);
    if (ve == std::string::npos) return std::string();
    std::string t = xml.substr(v + 7, ve - v - 7);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.erase(0, 1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
  }
  return std::string();
}

// A named file system of the configuration directory `config`. "DEFAULT" is the one its core-site.xml names
// as fs.defaultFS; this kernel keeps file systems in local directories, so the name must be a "file:" URI
// ("file:///dir" or "file:/dir").
int32_t h_connectnamed(const char *name, const char *config, qv_journal_t *journal, qv_hconn_t **out) {
  if (out == nullptr) return QVH_RC_FAILED;
  *out = nullptr;
  conn_t failed{{&kOps}, std::string(), journal};
  if (name == nullptr || std::strcmp(name, "DEFAULT") != 0)
    return note(&failed, QVH_RC_NOTFOUND, "connect", name != nullptr ? name : "", 0);
  if (config == nullptr || config[0] == '\0') return note(&failed, QVH_RC_NOTFOUND, "configuration", "", 0);
  std::string file(config);
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  file += "/core-site.xml";
  // Reading stops once the text holds 1 MiB (1u << 20), and anything after that is ignored.
  std::string xml;
  if (FILE *f = std::fopen(file.c_str(), "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && xml.size() < (1u << 20)) xml.append(buf, n);
    std::fclose(f);
  } else {
    return note(&failed, QVH_RC_NOTFOUND, "configuration", file, errno);
  }
  std::string uri = conf_value(xml, "fs.defaultFS");
  // The older Hadoop key for the same setting, tried when the newer one is absent or empty.
  if (uri.empty()) uri = conf_value(xml, "fs.default.name");
  std::string dir;
  if (uri.rfind("file:///", 0) == 0) dir = uri.substr(7);
  else if (uri.rfind("file:/", 0) == 0 && uri.rfind("file://", 0) != 0) dir = uri.substr(5);
  else return note(&failed, QVH_RC_BADPATH, "fs.defaultFS", uri, 0);
  return h_connect(dir.c_str(), journal, out);
}

const qv_hdfs_t kService = {h_connect, h_connectnamed};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvhdfs", &kService, out); }

}  // namespace

// The local directory behind a connection. The table address is compared first because the cast to
// conn_t is valid only for connections made here; others, and null, give an empty string.
std::string qvhdfsroot(const qv_hconn_t *conn) {
  if (conn == nullptr || conn->ops != &kOps) return std::string();
  const std::string &root = reinterpret_cast<const conn_t *>(conn)->root;
  return root.empty() ? std::string("/") : root;
}

QV_EXTENSION("qvhdfs", make);
