// The file calls of table storage: open, positioned transfer, size, truncate, delete, rename, status,
// directory access, file-system information and byte-range locks, answering with the data-access status
// codes, over the host's data-access file primitives and its local file vector `hslocalops` (local files).
// Descriptors are those of the host's POSIX-style layer; a file on a Hadoop file system (opened with a
// connection) gets a descriptor of this layer's own, at or above DA_HFD_BASE, behind which its host file
// record (hs_hfile_t) lives, so that the storage code calls the same primitives for both kinds of file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "dafile.h"
#include "hsrc.h"

struct iovec;  // <sys/uio.h>

// Data-access open flags.
constexpr uint32_t DA_OPEN_UPDATE = DA_O_UPDATE;
constexpr uint32_t DA_OPEN_READ = DA_O_READ;
constexpr uint32_t DA_OPEN_CREATE = DA_O_CREATE;
constexpr uint32_t DA_OPEN_APPEND = DA_O_APPEND;
constexpr uint32_t DA_LOCK_SHARED = DA_LK_SHARED;
constexpr uint32_t DA_LOCK_EXCL = DA_LK_EXCL;
constexpr uint32_t DA_LOCK_WAIT = DA_LK_WAIT;
constexpr uint32_t DA_OPEN_REPLACE = DA_O_REPLACE;

// Status codes of the file primitives.
constexpr hs_rc_t DA_RC_EXISTS = hs_rc(0x8000021C);    // exists (the result of a successful existence test)
constexpr hs_rc_t DA_RC_TOOMANY = hs_rc(0x8000021F);
constexpr hs_rc_t DA_RC_IOERR = hs_rc(0x80000252);
constexpr hs_rc_t DA_RC_DELACC = hs_rc(0x80000250);
constexpr hs_rc_t DA_RC_FSQUERY = hs_rc(0x80000210);
constexpr hs_rc_t DA_RC_LOCK = hs_rc(0x80000222);
constexpr hs_rc_t DA_RC_LOCKSH = hs_rc(0x80000230);   // shared lock refused
constexpr hs_rc_t DA_RC_LOCKEX = hs_rc(0x8000023D);   // exclusive lock refused
constexpr hs_rc_t DA_RC_DEADLK = hs_rc(0x80000246);
constexpr hs_rc_t DA_RC_LOST = hs_rc(0x8000021D);
constexpr hs_rc_t DA_RC_BADARG = hs_rc(0x80000220);

// Descriptors of files on a Hadoop file system start here (above any descriptor the process can have).
constexpr int DA_HFD_BASE = 0x40000000;

// `conn` is the Hadoop file system the path lies on; null for a local path.
hs_rc_t dafp_open(const char *path, uint32_t flags, mode_t mode, int *fd, qv_hconn_t *conn = nullptr);
// True for a descriptor of a file on a Hadoop file system.
bool dafp_ishadoop(int fd);
// True for a descriptor of an index file on a Hadoop file system: its partitions end at 2 MiB, and a write
// that would pass that mark fails with EINVAL (the partition is full).
bool dafp_hpartmark(int fd);
int dafp_close(int fd);
// Puts the file descriptor `with` was opened on behind descriptor fd and closes `with`: fd stays a valid
// descriptor for the threads that may be reading or writing through it meanwhile. 0 when done; -1 when the
// descriptors cannot be switched in place (a Hadoop descriptor, a replaced local vector), both left open.
int dafp_replace(int fd, int with);
ssize_t dafp_pread(int fd, void *buf, size_t count, int64_t offset);
ssize_t dafp_pwrite(int fd, const void *buf, size_t count, int64_t offset);
// Positioned scatter read into iovcnt (1 to IOV_MAX) buffers in order, in one transfer: bytes read (short
// only at end of file) or -1.
ssize_t dafp_preadv(int fd, const struct iovec *iov, int iovcnt, int64_t offset);
int64_t dafp_size(int fd);  // -1 on failure
// A file opened for input is read mostly from start to end: the kernel is told so and reads further ahead.
void dafp_seqread(int fd);
// A work file's partition, removed before it is closed: the file layer reserves no storage ahead of its writes
// and leaves its last close, which frees its pages and storage, to a thread of its own.
void dafp_workfile(int fd);
// Read-only shared mapping of `length` bytes from `offset` (a multiple of the page size): the address, or
// null with errno. dafp_unmap releases exactly such a mapping (0 or -1).
void *dafp_map(int fd, size_t length, int64_t offset);
int dafp_unmap(void *addr, size_t length);
// 0 or -1. A Hadoop file cannot be cut short: nothing is done there and the result is 0.
int dafp_truncate(int fd, int64_t length);
// Gives the storage of `length` bytes from `offset` back to the file system, the file's size unchanged (the
// bytes read as zeros afterwards): 0, or -1 with errno (EOPNOTSUPP where the file system, or a Hadoop file,
// cannot).
int dafp_punch(int fd, int64_t offset, int64_t length);
hs_rc_t dafp_delete(const char *path, qv_hconn_t *conn = nullptr);
hs_rc_t dafp_rename(const char *from, const char *to, qv_hconn_t *conn = nullptr);
// DA_RC_EXISTS with the record filled when the path exists, else a status. For a Hadoop path only the
// mode (permission bits, S_IFDIR or S_IFREG) and the size are filled.
hs_rc_t dafp_stat(const char *path, struct stat *st, qv_hconn_t *conn = nullptr);
// The permission bits of a directory (0, or DA_RC_CREATED after making the missing levels when `create`).
hs_rc_t dafp_pathacc(const char *path, bool create, uint32_t *mode, qv_hconn_t *conn = nullptr);
// Free space in bytes (available blocks x fragment size) and the file-system identity of a path.
hs_rc_t dafp_statfs(const char *path, int64_t *freespace, uint64_t *fsid, qv_hconn_t *conn = nullptr);
// Rewrites a path: every run of '/' becomes one '/', and the path ends in exactly one '/'.
std::string dafp_pathnorm(const std::string &path);
// Joins a directory and a name with one '/' between them.
std::string dafp_pathcat(const std::string &dir, const std::string &name);

// Byte-range locks of open-file descriptions: `flags` holds DA_LOCK_SHARED or DA_LOCK_EXCL, plus
// DA_LOCK_WAIT to wait until granted. A Hadoop file has no byte-range locks: its processes are kept apart by
// the member lock files, so the three calls grant every request on its descriptors.
hs_rc_t dafp_lockr(int fd, uint32_t flags, int64_t start, int64_t length);
hs_rc_t dafp_unlockr(int fd, int64_t start, int64_t length);
// 0 when the range could be locked with `flags` now, else the refusal status; the holder's process id
// goes to `pid` when known (0 otherwise).
hs_rc_t dafp_testr(int fd, uint32_t flags, int64_t start, int64_t length, int *pid);

// The key builder over a column list: makes `kb` for the key columns of the query record `q` (each column's
// row offset, length and type, ascending), flags 21 when the record's flags have 0x2 (missing keys are not
// indexed) else 5, `rowbytes` row bytes appended and `enc` as both the rows' and the key's encoding; then
// records the builder in `q`. The first failing status; kb->destroy releases it.
struct hs_keybld_t;
struct hs_nlsenc_t;
struct da_icbpub_t;
hs_rc_t daiterlst(hs_keybld_t *kb, int32_t rowbytes, hs_nlsenc_t *enc, da_icbpub_t *q);
