// Data-access file primitives over the local vector (hslocalops) and the host file services (hs_fileops_t):
// flag and status translation, bounded retries of transient failures, path helpers and byte-range locks.
#include "dafile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hsglobal.h"
#include "hslog.h"

namespace {

// Transient failures (interrupted calls, a busy file) are retried this many times, a little apart.
constexpr int kRetries = 100;
// The pause is 10 ms, so a loop that uses up its 100 tries on a busy file gives up after about one
// second. Loops that retry interrupted calls alone go round without this pause.
void pause_briefly() { usleep(10 * 1000); }

// Several codes from the Hadoop side all mean that the path is not there; callers fold them into
// DA_RC_NOTFOUND. A new code of this kind belongs here, so that open, delete, rename, stat and
// opendir keep agreeing.
bool is_hnotfound(hs_rc_t rc) {
  return rc == hs_rc(0x80BFE801) || rc == hs_rc(0x80BFE802) || rc == hs_rc(0x80BFE813) ||
         rc == hs_rc(0x80BFE816) || rc == QVH_RC_NOTFOUND || rc == HS_RC_HNOTFOUND;
}
// Used both on the status of an open and on the result of a mkdirs call, so the two report a full
// file system alike.
bool is_hnospace(hs_rc_t rc) {
  return rc == hs_rc(0x80BFE80C) || rc == hs_rc(0x80BFE80D) || rc == hs_rc(0x80BFE811);
}

// A path in the kernel's 16-bit form, at most 256 units with the terminator.
struct wide_path {
  char16_t text[257];
  bool ok;
  // A null path leaves ok false without calling the converter, and text is then unset. Callers
  // must test ok before they use text.
  wide_path(const char *p, int32_t len = -1) { ok = p != nullptr && hsu8to16(p, len, text, 257) >= 0; }
};

// Turns errno into a status, so it must run straight after the failed set_lock, before another
// call can change errno. The mode asked for picks the code, not the mode the other holder has: a
// refused shared request gives DA_RC_SHLOCKED.
hs_rc_t lock_status(uint32_t flags) {
  if (errno == EAGAIN || errno == EACCES) return (flags & DA_LK_SHARED) != 0 ? DA_RC_SHLOCKED : DA_RC_EXLOCKED;
  if (errno == ENOLCK) return DA_RC_NOLOCKS;
  return DA_RC_LOCKFAIL;
}

// Shared wins when both bits are set. 0 means that neither bit is set; lock_range and datestr
// refuse that, while darelockr takes it in the old flags to mean that no old lock has to be kept.
int16_t lock_type(uint32_t flags) {
  if ((flags & DA_LK_SHARED) != 0) return HS_F_RDLCK;
  if ((flags & DA_LK_EXCL) != 0) return HS_F_WRLCK;
  return 0;
}

// Whence 0 makes start an offset from the beginning of the file, and by the fcntl rules a length
// of 0 reaches to the end of the file however far it grows. Unlocking has its own command, so wait
// has no effect there. On failure errno is left for the caller to translate.
int set_lock(int fd, int16_t type, bool wait, int64_t start, int64_t length) {
  hs_flock_t fl{};
  fl.l_type = type;
  fl.l_whence = 0;
  fl.l_start = start;
  fl.l_len = length;
  return hslocalops.fcntl(fd, type == HS_F_UNLCK ? HS_F_UNLOCK : wait ? HS_F_SETLKW : HS_F_SETLK, &fl);
}

// Flags without a lock mode are refused before fcntl is called. A lock that is not granted comes
// back as a plain status without a trace.
hs_rc_t lock_range(int fd, uint32_t flags, int64_t start, int64_t length) {
  int16_t type = lock_type(flags);
  if (type == 0) return HSTRACE(DA_RC_BADLOCK);
  if (set_lock(fd, type, (flags & DA_LK_WAIT) != 0, start, length) == 0) return HS_OK;
  return lock_status(flags);
}

hs_rc_t unlock_range(int fd, int64_t start, int64_t length) {
  return set_lock(fd, HS_F_UNLCK, false, start, length) == 0 ? HS_OK : HSTRACE(DA_RC_LOCKFAIL);
}

hs_fileops_t &hops() { return *hsfileops(); }

}  // namespace

// A null conn selects the local file system, otherwise the path is opened through the Hadoop
// services. The local branch stores the descriptor and leaves file->conn alone, so the caller must
// hand in a file whose conn is null: datruncf tells the two kinds apart by that field.
hs_rc_t daopenf(hs_fsctx_t *ctx, const char *path, uint32_t flags, int mode, hs_hfile_t *file, qv_hconn_t *conn) {
  if (path == nullptr || file == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (conn == nullptr) {
    // Read wins over create, create over update.
    int oflags;
    // Create without replace adds O_EXCL, so an existing file fails with EEXIST and comes back as
    // DA_RC_FOUND. Create with replace empties an existing file, while update with replace has no
    // O_TRUNC and keeps its contents.
    if ((flags & DA_O_READ) != 0) oflags = O_RDONLY;
    else if ((flags & DA_O_CREATE) != 0) oflags = (flags & DA_O_REPLACE) != 0 ? O_RDWR | O_CREAT | O_TRUNC : O_RDWR | O_CREAT | O_EXCL;
    else if ((flags & DA_O_UPDATE) != 0) oflags = (flags & DA_O_REPLACE) != 0 ? O_RDWR | O_CREAT : O_RDWR;
    else oflags = (flags & DA_O_APPEND) != 0 ? O_APPEND : O_RDONLY;
    int fd = -1;
    // EINTR and EAGAIN are tried again; any other error leaves the loop at once with errno still
    // telling why.
    for (int i = 0; i < kRetries; ++i) {
      fd = hslocalops.open(path, oflags, mode);
      if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
      pause_briefly();
    }
    if (fd < 0) {
      switch (errno) {
        case EACCES:
        case EROFS: return HSTRACE(DA_RC_ACCESS);
        case EEXIST: return HSTRACE(DA_RC_FOUND);
        case ENFILE:
        case EMFILE: return HSTRACE(DA_RC_NOFILES);
        // A failure that set no errno is read from what was asked: an open that could create is
        // taken to have met an existing file, any other to have found none.
        case 0: return HSTRACE((oflags & O_CREAT) != 0 ? DA_RC_FOUND : DA_RC_NOTFOUND);
        case ENOENT: return HSTRACE(DA_RC_NOTFOUND);
        case ENOSPC: return HSTRACE(DA_RC_NOSPACE);
        default: return HSTRACE(DA_RC_IOFAIL);
      }
    }
    // dalockf tests these bits as DA_LK_SHARED, DA_LK_EXCL and DA_LK_WAIT, so the DA_O_ lock bits
    // must keep the same values as their DA_LK_ counterparts.
    if ((flags & (DA_O_SHLOCK | DA_O_EXLOCK)) != 0) {
      hs_rc_t rc = dalockf(fd, flags & (DA_O_SHLOCK | DA_O_EXLOCK | DA_O_WAIT));
      if (rc != HS_OK) {
        // The descriptor has not been handed to the caller yet, so it must be closed here or it
        // would leak.
        hslocalops.close(fd);
        return rc;
      }
    }
    file->fd = fd;
    return HS_OK;
  }
  wide_path wide(path);
  if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
  // Hadoop: a create makes a new file (an existing one is refused) unless replace asks to overwrite it.
  uint32_t hflags;
  if ((flags & DA_O_READ) != 0) hflags = O_RDONLY;
  else if ((flags & DA_O_CREATE) != 0) hflags = (flags & DA_O_REPLACE) != 0 ? O_RDWR | O_TRUNC : O_RDWR | O_TRUNC | O_EXCL;
  else if ((flags & DA_O_UPDATE) != 0) hflags = (flags & DA_O_REPLACE) != 0 ? O_RDWR | O_TRUNC : O_RDWR;
  else hflags = (flags & DA_O_APPEND) != 0 ? O_WRONLY | O_APPEND : O_RDONLY;
  // The comparison also demands that read and create are absent, since both win over update.
  // Update with replace passes and queries the path; add the read bit and the masked value
  // differs, so hflags stays O_RDONLY.
  if ((flags & (DA_O_UPDATE | DA_O_REPLACE | DA_O_READ | DA_O_CREATE)) == (DA_O_UPDATE | DA_O_REPLACE)) {
    // Update with replace creates a missing file but keeps an existing one.
    hs_qstat_t st;
    if (hops().query(ctx, wide.text, static_cast<int32_t>(std::char_traits<char16_t>::length(wide.text)), &st,
                     conn) == HS_OK) {
      hflags = O_RDWR;
    }
  }
  hs_rc_t rc = hops().open(ctx, wide.text, hflags, mode, file, conn);
  if (rc == HS_OK) return HS_OK;
  if (is_hnotfound(rc)) return HSTRACE(DA_RC_NOTFOUND);
  if (rc == hs_rc(0x80BFE803)) return HSTRACE(DA_RC_ACCESS);
  if (rc == hs_rc(0x80BFE807)) return HSTRACE(DA_RC_HDFSDIR);
  if (is_hnospace(rc)) return HSTRACE(DA_RC_NOSPACE);
  if (rc == hs_rc(0x80BFE812)) return HSTRACE(DA_RC_FSINFO);
  if (rc == hs_rc(0x80BFE81E)) return HSTRACE(DA_RC_FOUND);
  // This status goes back untranslated, so the caller can tell a missing handle from an I/O
  // failure.
  if (rc == HS_RC_NULLHANDLE) return rc;
  return HSTRACE(DA_RC_IOFAIL);
}

// Returns 0 or -1, not a status, and leaves errno for the caller. For a Hadoop file it returns 0
// without changing the length, so 0 does not prove that the file was cut.
int datruncf(hs_fsctx_t *ctx, hs_hfile_t *file, int64_t length) {
  (void)ctx;
  if (file == nullptr) return -1;
  if (file->conn != nullptr) return 0;
  for (int i = 0; i < kRetries; ++i) {
    if (WINftruncate(file->fd, length) == 0) return 0;
    if (errno != EINTR) return -1;
  }
  return -1;
}

hs_rc_t dadelf(hs_fsctx_t *ctx, const char *path, qv_hconn_t *conn) {
  if (path == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (conn == nullptr) {
    // Besides interrupted calls, a file that is busy is waited for here, with a pause between the
    // tries. The Hadoop branch makes a single attempt.
    for (int i = 0; i < kRetries; ++i) {
      if (hslocalops.unlink(path) == 0) return HS_OK;
      if (errno != EINTR && errno != EBUSY) break;
      pause_briefly();
    }
    if (errno == EACCES || errno == EPERM) return HSTRACE(DA_RC_DELACCESS);
    if (errno == ENOENT) return HSTRACE(DA_RC_NOTFOUND);
    return HSTRACE(DA_RC_IOFAIL);
  }
  wide_path wide(path);
  if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
  hs_rc_t rc = hops().del(ctx, wide.text, conn);
  if (rc == HS_OK) return HS_OK;
  if (is_hnotfound(rc)) return HSTRACE(DA_RC_NOTFOUND);
  if (rc == hs_rc(0x80BFE803)) return HSTRACE(DA_RC_DELACCESS);
  return HSTRACE(DA_RC_IOFAIL);
}

hs_rc_t darename(hs_fsctx_t *ctx, const char *from, const char *to, qv_hconn_t *conn) {
  if (from == nullptr || to == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (conn == nullptr) {
    // A rename never replaces an existing file.
    if (hslocalops.rename(from, to) == 0) return HS_OK;
    // A denied rename shares its code with a denied delete, in both branches.
    if (errno == EACCES || errno == EPERM) return HSTRACE(DA_RC_DELACCESS);
    if (errno == ENOENT) return HSTRACE(DA_RC_NOTFOUND);
    return HSTRACE(DA_RC_IOFAIL);
  }
  wide_path wf(from), wt(to);
  if (!wf.ok || !wt.ok) return HSTRACE(DA_RC_FSINFO);
  hs_rc_t rc = hops().rename(ctx, wf.text, wt.text, conn);
  if (rc == HS_OK) return HS_OK;
  if (is_hnotfound(rc)) return HSTRACE(DA_RC_NOTFOUND);
  if (rc == hs_rc(0x80BFE803)) return HSTRACE(DA_RC_DELACCESS);
  return HSTRACE(DA_RC_IOFAIL);
}

// Success is DA_RC_FOUND, not HS_OK. The branch decides what st points to: an hs_stat_t for a
// local path, an hs_qstat_t for Hadoop, and the caller's buffer must fit the right one. A local
// call may pass a null st to test for existence, and a length of 0 or less for a terminated path;
// the Hadoop branch refuses both.
hs_rc_t dastatf(hs_fsctx_t *ctx, const char *path, int32_t length, void *st, qv_hconn_t *conn) {
  if (conn == nullptr) {
    if (path == nullptr) return HSTRACE(DA_RC_BADPATH);
    std::string p = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string(path);
    hs_stat_t sb;
    if (hslocalops.stat(p.c_str(), &sb) == 0) {
      if (st != nullptr) std::memcpy(st, &sb, sizeof sb);
      return DA_RC_FOUND;
    }
    // ENOTDIR means that a leading part of the path is a plain file, so nothing can exist below
    // it. Like ENOENT it is an ordinary answer and is not traced.
    if (errno == ENOENT || errno == ENOTDIR) return DA_RC_NOTFOUND;
    if (errno == EACCES) return HSTRACE(DA_RC_ACCESS);
    return HSTRACE(DA_RC_IOFAIL);
  }
  if (length <= 0 || path == nullptr || st == nullptr) return HSTRACE(DA_RC_BADPATH);
  wide_path wide(path, length);
  if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
  hs_qstat_t q;
  hs_rc_t rc = hops().query(ctx, wide.text, static_cast<int32_t>(std::char_traits<char16_t>::length(wide.text)), &q,
                            conn);
  if (rc == HS_OK) {
    std::memcpy(st, &q, sizeof q);
    return DA_RC_FOUND;
  }
  if (is_hnotfound(rc)) return DA_RC_NOTFOUND;
  if (rc == HS_RC_HQUERY || rc == HS_RC_QUERYARGS) return rc;
  if (rc == hs_rc(0x80BFE803)) return HSTRACE(DA_RC_ACCESS);
  return HSTRACE(DA_RC_IOFAIL);
}

// Gives HS_OK when the path exists, DA_RC_CREATED when it was made here and DA_RC_NOTFOUND when it
// is missing and create is 0. *mode gets the permission bits of the existing path, or of an
// ancestor when the path was made.
hs_rc_t dapathacc(hs_fsctx_t *ctx, const char *path, int32_t length, int create, uint32_t *mode, qv_hconn_t *conn) {
  if (path == nullptr || length <= 0) return HSTRACE(DA_RC_BADPATH);
  // Trailing slashes are dropped so that the search for a parent finds a real level: "/a/b//"
  // becomes "/a/b", while "/" stays as it is.
  std::string p(path, static_cast<size_t>(length));
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (conn == nullptr) {
    hs_stat_t sb;
    if (hslocalops.stat(p.c_str(), &sb) == 0) {
      if (mode != nullptr) *mode = sb.st_mode & 0x1FF;
      return HS_OK;
    }
    if (errno != ENOENT) return HSTRACE(errno == EACCES ? DA_RC_ACCESS : DA_RC_IOFAIL);
    if (!create) return DA_RC_NOTFOUND;
    // The nearest existing ancestor gives the mode; every missing level below it is made, top down.
    uint32_t m = 0x180;
    // missing holds the lengths of the prefixes to create, longest first. For "/a/b/c" with "/a"
    // present it starts as {6}, the stat of "/a/b" fails and adds 4, and the stat of "/a" succeeds
    // and ends the loop. Walking it backwards makes "/a/b" and then "/a/b/c".
    size_t cut = p.size();
    std::vector<size_t> missing{p.size()};
    for (;;) {
      // cut is never 0 here, because a slash at position 0 ends the loop, so cut - 1 cannot wrap
      // around.
      size_t slash = p.rfind('/', cut - 1);
      if (slash == std::string::npos || slash == 0) {
        // The prefix before a leading slash would be the empty string, so the root is asked for by
        // name. A relative path with no existing level keeps the default 0x180, which is octal
        // 600.
        if (slash == 0 && hslocalops.stat("/", &sb) == 0) m = sb.st_mode & 0x1FF;
        break;
      }
      cut = slash;
      if (hslocalops.stat(p.substr(0, cut).c_str(), &sb) == 0) {
        m = sb.st_mode & 0x1FF;
        break;
      }
      missing.push_back(cut);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      // EEXIST is accepted because another process may make the same level between the stat and
      // this call. When a later level fails, the ones already made stay.
      if (mkdir(p.substr(0, *it).c_str(), 0777) != 0 && errno != EEXIST) {
        if (errno == EACCES) return HSTRACE(DA_RC_ACCESS);
        if (errno == ENOSPC) return HSTRACE(DA_RC_NOSPACE);
        return HSTRACE(DA_RC_IOFAIL);
      }
    }
    // This is the ancestor's mode, not that of the new directories, which are made with 0777 less
    // the umask.
    if (mode != nullptr) *mode = m;
    return DA_RC_CREATED;
  }
  wide_path wide(p.c_str());
  if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
  int32_t wl = static_cast<int32_t>(std::char_traits<char16_t>::length(wide.text));
  hs_qstat_t q;
  hs_rc_t rc = hops().query(ctx, wide.text, wl, &q, conn);
  if (rc == HS_OK) {
    if (mode != nullptr) *mode = q.mode & 0x1FF;
    return HS_OK;
  }
  if (!is_hnotfound(rc)) return rc == hs_rc(0x80BFE803) ? HSTRACE(DA_RC_ACCESS) : HSTRACE(DA_RC_IOFAIL);
  if (!create) return DA_RC_NOTFOUND;
  // One mkdirs call stands in for the level by level work of the local branch. The immediate
  // parent is asked for its mode before that call; if it does not exist yet, the default stays.
  uint32_t m = 0x180;
  size_t slash = p.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    wide_path parent(p.c_str(), static_cast<int32_t>(slash));
    if (parent.ok && hops().query(ctx, parent.text, static_cast<int32_t>(slash), &q, conn) == HS_OK) m = q.mode & 0x1FF;
  }
  int32_t mrc = conn->ops->mkdirs(conn, wide.text);
  if (mrc == QVH_OK) {
    if (mode != nullptr) *mode = m;
    return DA_RC_CREATED;
  }
  // mkdirs is called directly on conn->ops and not through hops(), so a failure is drained from
  // the connection here, as dapathnorm does after normalize.
  hshdfsdrain(conn);
  if (mrc == QVH_RC_ACCESS) return HSTRACE(DA_RC_ACCESS);
  if (is_hnospace(mrc)) return HSTRACE(DA_RC_NOSPACE);
  if (mrc == QVH_RC_BADPATH) return HSTRACE(DA_RC_HNORM);
  if (mrc == -1) return HSTRACE(DA_RC_HMKDIRS);
  return HSTRACE(DA_RC_IOFAIL);
}

// The branch decides the type of out: hs_statvfs_t for a local path, hs_fsinfo_t for Hadoop. Apart
// from denied access, failures come back as DA_RC_FSINFO.
hs_rc_t dastatfs(hs_fsctx_t *ctx, const char *path, void *out, qv_hconn_t *conn) {
  if (path == nullptr || out == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (conn == nullptr) {
    for (int i = 0; i < kRetries; ++i) {
      if (hslocalops.statvfs(path, static_cast<hs_statvfs_t *>(out)) == 0) return HS_OK;
      if (errno != EINTR) break;
    }
    return HSTRACE(errno == EACCES ? DA_RC_ACCESS : DA_RC_FSINFO);
  }
  wide_path wide(path);
  if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
  hs_rc_t rc = hops().fsinfo(ctx, wide.text, static_cast<hs_fsinfo_t *>(out), conn);
  if (rc == HS_OK) return HS_OK;
  return HSTRACE(rc == hs_rc(0x80BFE803) ? DA_RC_ACCESS : DA_RC_FSINFO);
}

hs_rc_t darmdir(hs_fsctx_t *ctx, const char *path, qv_hconn_t *conn) {
  if (path == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (conn == nullptr) {
    if (rmdir(path) == 0) return HS_OK;
    if (errno == EACCES || errno == EPERM) return HSTRACE(DA_RC_ACCESS);
    if (errno == EBUSY) return HSTRACE(DA_RC_RMBUSY);
    // POSIX lets rmdir report a directory with entries by either of these errors.
    if (errno == EEXIST || errno == ENOTEMPTY) return HSTRACE(DA_RC_RMNOTEMPTY);
    return HSTRACE(DA_RC_RMFAIL);
  }
  wide_path wide(path);
  if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
  hs_rc_t rc = hsfsremove(ctx, wide.text, conn);
  if (rc == HS_OK) return HS_OK;
  if (rc == hs_rc(0x80BFE803)) return HSTRACE(DA_RC_ACCESS);
  if (rc == hs_rc(0x80BFE81E) || rc == hs_rc(0x80BFE807)) return HSTRACE(DA_RC_RMNOTEMPTY);
  return HSTRACE(DA_RC_RMFAIL);
}

// *scanp must be null or a scan from an earlier call, which is closed and used again. After a
// failed open the scan stays allocated, so the caller still has to pass it to daclosedir.
hs_rc_t daopendir(hs_fsctx_t *ctx, const char *path, da_dirscan_t **scanp, qv_hconn_t *conn) {
  if (path == nullptr || scanp == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (*scanp == nullptr) {
    *scanp = static_cast<da_dirscan_t *>(std::calloc(1, sizeof(da_dirscan_t)));
    if (*scanp == nullptr) return HSTRACE(conn != nullptr ? HS_RC_NOMEM : DA_RC_NOMEM);
  } else {
    da_dirscan_t *s = *scanp;
    if (s->hadoop) hsdirclose(ctx, &s->hscan);
    else if (s->wscan != nullptr) WINclosedir(s->wscan);
    // Clearing the scan drops the handles just closed, so that a failed open below cannot lead to
    // their being closed a second time.
    std::memset(s, 0, sizeof *s);
  }
  da_dirscan_t *s = *scanp;
  if (conn != nullptr) {
    wide_path wide(path);
    if (!wide.ok) return HSTRACE(DA_RC_FSINFO);
    s->hadoop = true;
    hs_rc_t rc = hsopendir(ctx, wide.text, &s->hscan, conn);
    if (rc == HS_OK) return HS_OK;
    // Undoing the mark leaves an empty scan: dareaddir answers DA_RC_ENDDIR for it and daclosedir
    // just frees it.
    s->hadoop = false;
    s->hscan.conn = nullptr;
    if (is_hnotfound(rc)) return HSTRACE(DA_RC_NOTFOUND);
    if (rc == hs_rc(0x80BFE803)) return HSTRACE(DA_RC_ACCESS);
    return HSTRACE(DA_RC_IOFAIL);
  }
  s->wscan = WINopendir(path);
  if (s->wscan != nullptr) return HS_OK;
  switch (errno) {
    case EACCES: return HSTRACE(DA_RC_ACCESS);
    case ENFILE:
    case EMFILE: return HSTRACE(DA_RC_NOFILES);
    case ENOENT:
    case ENOTDIR: return HSTRACE(DA_RC_NOTFOUND);
    default: return HSTRACE(DA_RC_IOFAIL);
  }
}

// Who owns *name depends on the kind of scan. A Hadoop name is allocated for each entry and the
// caller must free it; a local name belongs to the directory stream, must not be freed, and has to
// be copied if it is needed after the next read or the close.
hs_rc_t dareaddir(hs_fsctx_t *ctx, da_dirscan_t *scan, char **name, int32_t *length) {
  if (scan == nullptr || name == nullptr) return HSTRACE(DA_RC_BADPATH);
  if (scan->hadoop) {
    int32_t n = hsdirnext(ctx, &scan->hscan);
    if (n <= 0) return DA_RC_ENDDIR;
    char *out = static_cast<char *>(std::malloc(256));
    if (out == nullptr) return HSTRACE(DA_RC_NOMEM);
    int32_t len = hsu16to8(scan->hscan.name, out, 256);
    if (len < 0) {
      std::free(out);
      return HSTRACE(DA_RC_FSINFO);
    }
    *name = out;
    if (length != nullptr) *length = len;
    return HS_OK;
  }
  if (scan->wscan == nullptr) return DA_RC_ENDDIR;
  const char *n = WINreaddir(scan->wscan);
  if (n == nullptr) return DA_RC_ENDDIR;
  *name = const_cast<char *>(n);
  if (length != nullptr) *length = static_cast<int32_t>(std::strlen(n));
  return HS_OK;
}

// Frees the scan itself, so the caller must set its pointer to null before giving it to daopendir
// again.
hs_rc_t daclosedir(hs_fsctx_t *ctx, da_dirscan_t *scan) {
  if (scan == nullptr) return HS_OK;
  if (scan->hadoop) hsdirclose(ctx, &scan->hscan);
  else if (scan->wscan != nullptr) WINclosedir(scan->wscan);
  std::free(scan);
  return HS_OK;
}

// Tries the directories in order and stops at the first hit, with the full path left in buf. After
// DA_RC_NOTFOUND buf may still hold the last path tried.
hs_rc_t dasrchpthv(hs_fsctx_t *ctx, int count, const std::string_view *dirs, const char *name, int32_t namelen,
                   int32_t bufsize, char *buf, int32_t *foundlen, int32_t *foundindex, qv_hconn_t *conn) {
  if (count <= 0 || dirs == nullptr || name == nullptr || buf == nullptr || namelen < 0) return DA_RC_NOTFOUND;
  for (int i = 0; i < count; ++i) {
    std::string_view d = dirs[i];
    // The empty test comes first because back() on an empty view is undefined. An empty entry gets
    // a separator too, so it stands for the root: the name "x" becomes "/x".
    bool sep = d.empty() || d.back() != '/';
    int64_t joined = static_cast<int64_t>(d.size()) + (sep ? 1 : 0) + namelen;
    // With "/a" and "bc", joined is 2 + 1 + 2 = 5, and bufsize must be at least 7. A directory
    // that does not fit is passed over and the search goes on.
    if (joined + 2 > bufsize) continue;  // no room for the name with separator and terminator
    std::memcpy(buf, d.data(), d.size());
    size_t at = d.size();
    if (sep) buf[at++] = '/';
    std::memcpy(buf + at, name, static_cast<size_t>(namelen));
    buf[joined] = '\0';
    if (conn == nullptr) {
      hs_stat_t sb;
      if (hslocalops.stat(buf, &sb) == 0) {
        if (foundlen != nullptr) *foundlen = static_cast<int32_t>(joined);
        if (foundindex != nullptr) *foundindex = i;
        return DA_RC_FOUND;
      }
      // A missing local file moves on to the next directory, but any other error ends the search.
      // In the Hadoop branch every failed probe moves on.
      if (errno == ENOENT || errno == ENOTDIR) continue;
      if (errno == EACCES) return HSTRACE(DA_RC_ACCESS);
      return HSTRACE(DA_RC_IOFAIL);
    }
    wide_path wide(buf);
    hs_qstat_t q;
    if (wide.ok &&
        Myquery(ctx, wide.text, static_cast<int32_t>(std::char_traits<char16_t>::length(wide.text)), &q, conn) == HS_OK) {
      if (foundlen != nullptr) *foundlen = static_cast<int32_t>(joined);
      if (foundindex != nullptr) *foundindex = i;
      return DA_RC_FOUND;
    }
    hskmsgdrain(0);  // a failed probe is not reported
  }
  return DA_RC_NOTFOUND;
}

// The local branch rewrites path in place and updates *length. The Hadoop branch works on a wide
// copy and reports the status alone, leaving path and *length as given.
hs_rc_t dapathnorm(hs_fsctx_t *ctx, char *path, int32_t *length, qv_hconn_t *conn) {
  (void)ctx;
  if (path == nullptr || length == nullptr) return HSTRACE(DA_RC_BADPATH);
  int32_t len = *length < 0 ? static_cast<int32_t>(std::strlen(path)) : *length;
  if (conn != nullptr) {
    wide_path wide(path, len);
    int32_t rc = wide.ok ? conn->ops->normalize(conn, wide.text) : QVH_RC_BADPATH;
    if (rc == QVH_OK) return HS_OK;
    hshdfsdrain(conn);
    return HSTRACE(rc == -1 ? DA_RC_NOTFOUND : DA_RC_HNORM);
  }
  // Runs of "/" become one, and the path ends in exactly one "/". The result is never longer than the path
  // plus the one added "/", which the caller's buffer must allow for.
  int32_t o = 0;
  // o never passes i, so copying in place cannot overwrite bytes still to be read. "a//b" becomes
  // "a/b" and then "a/b/", length 4; an empty path becomes "/". With the terminator, the buffer
  // needs up to len + 2 bytes.
  for (int32_t i = 0; i < len; ++i) {
    if (path[i] == '/' && o > 0 && path[o - 1] == '/') continue;
    path[o++] = path[i];
  }
  if (o == 0 || path[o - 1] != '/') path[o++] = '/';
  path[o] = '\0';
  *length = o;
  return HS_OK;
}

// Returns the length of the joined path, or 0 when an argument is bad or the buffer too small.
int32_t dapathcat(hs_fsctx_t *ctx, const char *dir, int32_t dirlen, const char *name, int32_t namelen,
                  int32_t bufsize, char *buf, qv_hconn_t *conn) {
  (void)ctx;
  (void)conn;
  if (dir == nullptr || name == nullptr || buf == nullptr || dirlen < 0 || namelen < 0) return 0;
  // The 2 covers a separator and the terminator, and is asked for even when dir already ends in
  // "/". "/a" and "b" need 5 bytes and give "/a/b", length 4.
  if (static_cast<int64_t>(bufsize) < static_cast<int64_t>(dirlen) + namelen + 2) return 0;
  // dir may be buf itself, so a name can be appended in place. name must not overlap buf, as it is
  // copied with memcpy after this move.
  std::memmove(buf, dir, static_cast<size_t>(dirlen));
  int32_t at = dirlen;
  if (at == 0 || buf[at - 1] != '/') buf[at++] = '/';
  std::memcpy(buf + at, name, static_cast<size_t>(namelen));
  at += namelen;
  buf[at] = '\0';
  return at;
}

// Replaces the last component of path with name: "/x/y.dat" and "z" give "/x/z" and the result 4.
// Failure is -1 here, where dapathcat returns 0.
int32_t dasibpath(hs_fsctx_t *ctx, const char *path, int32_t reserved, const char *name, int32_t namelen, char *buf,
                  int32_t bufsize, int hadoop) {
  (void)ctx;
  (void)reserved;
  (void)hadoop;  // both kinds of path use "/"
  if (path == nullptr || name == nullptr || buf == nullptr || namelen < 0 || bufsize <= 0) return -1;
  const char *slash = std::strrchr(path, '/');
  // The slash is counted in, so no separator has to be added later. Without a slash the result is
  // the bare name.
  int32_t dirlen = slash == nullptr ? 0 : static_cast<int32_t>(slash - path + 1);
  if (static_cast<int64_t>(dirlen) + namelen + 1 > bufsize) return -1;
  if (buf != path) std::memmove(buf, path, static_cast<size_t>(dirlen));
  std::memmove(buf + dirlen, name, static_cast<size_t>(namelen));
  buf[dirlen + namelen] = '\0';
  return dirlen + namelen;
}

// Reads an 8-byte prefix, then the rest of the record. On success the caller owns *result and
// releases it with free; on failures after the argument check it is null.
hs_rc_t dardrec(da_reader_t *reader, void *arg, void **result) {
  if (reader == nullptr || reader->read == nullptr || result == nullptr) return HSTRACE(HS_RC_INVALID);
  *result = nullptr;
  unsigned char prefix[8];
  int32_t got = 0;
  hs_rc_t rc = reader->read(reader, prefix, 8, arg, &got);
  if (rc != HS_OK) return rc;
  if (got < 8) return HSTRACE(DA_RC_SHORTREC);
  uint32_t len;
  // The length sits in bytes 4 to 7 in the machine's own byte order and counts the prefix: 20
  // means 12 more bytes. memcpy avoids a misaligned read.
  std::memcpy(&len, prefix + 4, 4);
  // The length comes from disk: a record shorter than its prefix or longer than any record is damage.
  if (len < 8 || len > static_cast<uint32_t>(DA_MAXREC)) return HSTRACE(HS_RC_INVALID);
  auto *rec = static_cast<unsigned char *>(std::malloc(len));
  if (rec == nullptr) return HSTRACE(DA_RC_NOMEM);
  std::memcpy(rec, prefix, 8);
  // Without this reset the 8 bytes of the prefix would count towards the body. A record of length
  // 8 has no body, skips the second read and passes the check below as 0 < 0 is false.
  got = 0;
  if (len > 8) {
    rc = reader->read(reader, rec + 8, static_cast<int32_t>(len - 8), arg, &got);
    if (rc != HS_OK) {
      std::free(rec);
      return rc;
    }
  }
  if (static_cast<uint32_t>(got) < len - 8) {
    std::free(rec);
    return HSTRACE(DA_RC_SHORTREC);
  }
  *result = rec;
  return HS_OK;
}

// The file lock is a lock on byte 0 alone, so it also conflicts with a dalockr range that covers
// that byte.
hs_rc_t dalockf(int fd, uint32_t flags) { return lock_range(fd, flags, 0, 1); }

hs_rc_t daunlockf(int fd) { return unlock_range(fd, 0, 1); }

hs_rc_t dalockr(int fd, uint32_t flags, int64_t start, int64_t length) { return lock_range(fd, flags, start, length); }

hs_rc_t daunlockr(int fd, int64_t start, int64_t length) { return unlock_range(fd, start, length); }

// On HS_OK the new lock is held. DA_RC_UNLOCKED means that no lock is held on the range any more.
// A refusal code means that the old lock is held, either because it was never let go or because it
// was taken back.
hs_rc_t darelockr(int fd, uint32_t oldflags, uint32_t newflags, int64_t start, int64_t length) {
  int16_t oldtype = lock_type(oldflags), newtype = lock_type(newflags);
  if (newtype == 0) return HSTRACE(DA_RC_BADLOCK);
  // A lock held on this open of the file converts in place: when the new lock is refused the old one is still
  // held, with no moment in which the range is free.
  if (oldtype != 0) {
    // The first try does not wait even when waiting was asked for, so an uncontested conversion
    // leaves no gap.
    if (set_lock(fd, newtype, false, start, length) == 0) return HS_OK;
    if ((errno != EAGAIN && errno != EACCES) || (newflags & DA_LK_WAIT) == 0) return lock_status(newflags);
    // Waiting for the conversion: the old lock is let go first, so that two holders converting at once
    // cannot wait on each other forever.
    if (unlock_range(fd, start, length) != HS_OK) return HSTRACE(DA_RC_LOCKFAIL);
  } else if (oldflags != 0) {
    // Old flags that name no lock mode still cause an unlock first; old flags of 0 go straight to
    // the new lock.
    if (unlock_range(fd, start, length) != HS_OK) return HSTRACE(DA_RC_LOCKFAIL);
  }
  hs_rc_t rc = lock_range(fd, newflags, start, length);
  if (rc == HS_OK) return HS_OK;
  // The old lock is taken back without waiting. The range was free for a while, so even when this
  // succeeds another process may have changed the data under it.
  if (oldtype != 0 && set_lock(fd, oldtype, false, start, length) == 0) return rc;
  return HSTRACE(DA_RC_UNLOCKED);
}

hs_rc_t datestr(int fd, uint32_t flags, int64_t start, int64_t length, int32_t *ownerpid) {
  int16_t type = lock_type(flags);
  if (type == 0) return HSTRACE(DA_RC_BADLOCK);
  hs_flock_t fl{};
  fl.l_type = type;
  fl.l_start = start;
  fl.l_len = length;
  // F_GETLK asks whether the lock could be granted and takes none. When nothing stands in the way
  // it leaves l_pid as it was, which is 0 from the initialiser, so HS_OK with *ownerpid 0 means
  // the range is free for this mode.
  if (hslocalops.fcntl(fd, HS_F_GETLK, &fl) != 0) return DA_RC_IOFAIL;
  if (ownerpid != nullptr) *ownerpid = fl.l_pid;
  return HS_OK;
}
