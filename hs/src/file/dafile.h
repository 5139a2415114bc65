// Data-access file primitives: the table storage's everyday file work (open, truncate, delete, rename, stat,
// directory creation and scans, path-list search, path helpers, record reads and byte-range locks) on local
// files through hslocalops and on Hadoop files through hs_fileops_t, answering the system's status codes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "hsfile.h"
#include "hsrc.h"

// Data-access open flags.
constexpr uint32_t DA_O_UPDATE = 0x1;
constexpr uint32_t DA_O_READ = 0x2;
constexpr uint32_t DA_O_CREATE = 0x4;
constexpr uint32_t DA_O_APPEND = 0x8;
constexpr uint32_t DA_O_SHLOCK = 0x10;
constexpr uint32_t DA_O_EXLOCK = 0x20;
constexpr uint32_t DA_O_WAIT = 0x800;
constexpr uint32_t DA_O_REPLACE = 0x1000;
// Lock flags of the lock primitives.
constexpr uint32_t DA_LK_SHARED = 0x10;
constexpr uint32_t DA_LK_EXCL = 0x20;
constexpr uint32_t DA_LK_WAIT = 0x800;

// Statuses of the primitives.
constexpr hs_rc_t DA_RC_FOUND = hs_rc(0x8000021C);      // the file exists (a successful existence test)
constexpr hs_rc_t DA_RC_UNLOCKED = hs_rc(0x8000021D);   // a lock conversion failed and lost the old lock
constexpr hs_rc_t DA_RC_NOFILES = hs_rc(0x8000021F);    // too many open files
constexpr hs_rc_t DA_RC_BADLOCK = hs_rc(0x80000220);    // lock flags name no lock type
constexpr hs_rc_t DA_RC_LOCKFAIL = hs_rc(0x80000222);
constexpr hs_rc_t DA_RC_ACCESS = hs_rc(0x80000224);
constexpr hs_rc_t DA_RC_NOTFOUND = hs_rc(0x80000225);
constexpr hs_rc_t DA_RC_NOMEM = hs_rc(0x80000227);
constexpr hs_rc_t DA_RC_NOSPACE = hs_rc(0x80000229);
constexpr hs_rc_t DA_RC_SHLOCKED = hs_rc(0x80000230);   // a shared lock was refused
constexpr hs_rc_t DA_RC_SHORTREC = hs_rc(0x80000237);   // a record ended early
constexpr hs_rc_t DA_RC_EXLOCKED = hs_rc(0x8000023D);   // an exclusive lock was refused
constexpr hs_rc_t DA_RC_NOLOCKS = hs_rc(0x80000246);    // the system has no locks left
constexpr hs_rc_t DA_RC_DELACCESS = hs_rc(0x80000250);
constexpr hs_rc_t DA_RC_IOFAIL = hs_rc(0x80000252);
constexpr hs_rc_t DA_RC_RMBUSY = hs_rc(0x80000255);
constexpr hs_rc_t DA_RC_RMNOTEMPTY = hs_rc(0x80000256);
constexpr hs_rc_t DA_RC_RMFAIL = hs_rc(0x80000257);
constexpr hs_rc_t DA_RC_FSINFO = hs_rc(0x80000210);     // file-system information failed; name too long
constexpr hs_rc_t DA_RC_BADPATH = hs_rc(0x80000216);
constexpr hs_rc_t DA_RC_HDFSDIR = hs_rc(0x80000340);
constexpr hs_rc_t DA_RC_HNORM = hs_rc(0x800B0004);      // the Hadoop path is not valid
constexpr hs_rc_t DA_RC_HMKDIRS = hs_rc(0x800B0007);
constexpr hs_rc_t DA_RC_CREATED = hs_rc(0x20000204);    // the path was created (a note)
constexpr hs_rc_t DA_RC_ENDDIR = 518;                   // no further directory entry (a note)
constexpr int32_t DA_MAXREC = 0x4000000;                // the longest record dardrec accepts (64 MiB)

// A directory scan of daopendir: a Hadoop scan or a local one.
struct da_dirscan_t {
  hs_dirscan_t hscan;  // Hadoop
  win_dir_t *wscan;    // local
  bool hadoop;
};

// A record reader of dardrec: its first member reads count bytes into buf and tells how many came.
struct da_reader_t {
  hs_rc_t (*read)(da_reader_t *self, void *buf, int32_t count, void *arg, int32_t *got);
};

hs_rc_t daopenf(hs_fsctx_t *ctx, const char *path, uint32_t flags, int mode, hs_hfile_t *file, qv_hconn_t *conn);
int datruncf(hs_fsctx_t *ctx, hs_hfile_t *file, int64_t length);
hs_rc_t dadelf(hs_fsctx_t *ctx, const char *path, qv_hconn_t *conn);
hs_rc_t darename(hs_fsctx_t *ctx, const char *from, const char *to, qv_hconn_t *conn);
// `st` is an hs_stat_t for local files, an hs_qstat_t for Hadoop files.
hs_rc_t dastatf(hs_fsctx_t *ctx, const char *path, int32_t length, void *st, qv_hconn_t *conn);
hs_rc_t dapathacc(hs_fsctx_t *ctx, const char *path, int32_t length, int create, uint32_t *mode, qv_hconn_t *conn);
// `out` is an hs_statvfs_t for local paths, an hs_fsinfo_t for Hadoop paths.
hs_rc_t dastatfs(hs_fsctx_t *ctx, const char *path, void *out, qv_hconn_t *conn);
hs_rc_t darmdir(hs_fsctx_t *ctx, const char *path, qv_hconn_t *conn);
// Opens a scan in *scan (made when null; a scan still open in it is closed first).
hs_rc_t daopendir(hs_fsctx_t *ctx, const char *path, da_dirscan_t **scan, qv_hconn_t *conn);
// The next name: local names point into the scan; Hadoop names are new 256-byte buffers the caller frees.
hs_rc_t dareaddir(hs_fsctx_t *ctx, da_dirscan_t *scan, char **name, int32_t *length);
hs_rc_t daclosedir(hs_fsctx_t *ctx, da_dirscan_t *scan);
// Searches the directories in order for name; see dasrchpth below for path-list records.
hs_rc_t dasrchpthv(hs_fsctx_t *ctx, int count, const std::string_view *dirs, const char *name, int32_t namelen,
                   int32_t bufsize, char *buf, int32_t *foundlen, int32_t *foundindex, qv_hconn_t *conn);
// Any path-list record with a `text` member (the directory).
template <class PathT>
hs_rc_t dasrchpth(hs_fsctx_t *ctx, int count, const PathT *list, const char *name, int32_t namelen, int32_t bufsize,
                  char *buf, int32_t *foundlen, int32_t *foundindex, qv_hconn_t *conn) {
  std::vector<std::string_view> dirs;
  for (int i = 0; i < count; ++i) dirs.emplace_back(list[i].text);
  return dasrchpthv(ctx, count, dirs.data(), name, namelen, bufsize, buf, foundlen, foundindex, conn);
}
// Rewrites a local path in place (runs of "/" become one, ending in one "/"); checks a Hadoop path.
hs_rc_t dapathnorm(hs_fsctx_t *ctx, char *path, int32_t *length, qv_hconn_t *conn);
int32_t dapathcat(hs_fsctx_t *ctx, const char *dir, int32_t dirlen, const char *name, int32_t namelen,
                  int32_t bufsize, char *buf, qv_hconn_t *conn);
// The path of a file beside `path`: its directory (through the last "/") followed by name, into buf of
// bufsize bytes (buf may be path itself). Returns the new length, or -1 when it does not fit.
int32_t dasibpath(hs_fsctx_t *ctx, const char *path, int32_t reserved, const char *name, int32_t namelen, char *buf,
                  int32_t bufsize, int hadoop);
// Reads one record: an 8-byte prefix whose second 32-bit word is the whole record's length L (8..DA_MAXREC),
// then the rest; *result gets L bytes (prefix included) from malloc, which the caller frees.
hs_rc_t dardrec(da_reader_t *reader, void *arg, void **result);

hs_rc_t dalockf(int fd, uint32_t flags);
hs_rc_t daunlockf(int fd);
hs_rc_t dalockr(int fd, uint32_t flags, int64_t start, int64_t length);
hs_rc_t daunlockr(int fd, int64_t start, int64_t length);
hs_rc_t darelockr(int fd, uint32_t oldflags, uint32_t newflags, int64_t start, int64_t length);
hs_rc_t datestr(int fd, uint32_t flags, int64_t start, int64_t length, int32_t *ownerpid);
