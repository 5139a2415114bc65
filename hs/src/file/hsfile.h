// Host file services: the file record hs_hfile_t, the two twelve-slot file vectors (hslocalops for local
// files through the POSIX-style layer, hs_fileops_t for files on a Hadoop file system and kernel streams) and
// the path operations around them. Hadoop files are changed only through copies and appends, so these
// services hide the file system's write-once rules from the storage code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"
#include "qvhdfs.h"
#include "winiowrap.h"

struct hs_global_t;

// The file-service context of every call: the host global record and the kernel journal that receives the
// kernel's error texts for calls made with it.
struct hs_fsctx_t {
  hs_global_t *global;
  void *journal;
};

// Kinds of Hadoop files, from their names.
constexpr uint32_t HS_KIND_LOCK = 0;   // a member lock file (".vorn_lock9")
constexpr uint32_t HS_KIND_MDF = 1;    // metadata file
constexpr uint32_t HS_KIND_DPF = 2;    // data partition file
constexpr uint32_t HS_KIND_INDEX = 3;  // index file

// Requested-flags bit of a Hadoop index file staged in a local scratch file.
constexpr uint32_t HS_HF_STAGED = 0x40000000;

// The file record of the file layers, allocated by the caller (zeroed) and filled by Myopen. Open flags use
// the run-time library's O_* numbering.
struct hs_hfile_t {
  void *kstream;          // kernel stream (qv_iostream_t) of a local file held by the file service "qvioe"
  qv_hstream_t *wstream;  // Hadoop write stream
  qv_hstream_t *rstream;  // Hadoop read stream
  qv_hconn_t *conn;       // Hadoop connection; null for local files
  char16_t *path;         // owned copy
  char16_t *stagepath;    // owned: the local scratch file of a staged index file
  uint32_t bufsize;
  uint16_t replication;
  uint32_t blocksize;     // 0: unknown
  int64_t size;
  uint32_t flags;         // as requested (HS_HF_STAGED while staged)
  uint32_t eflags;        // effective: read-and-write becomes write when truncating, else read
  uint32_t kind;
  int32_t fd;             // WINIOWRAP descriptor of a local file or of the scratch file; 0 when none
};

// The result of Myquery.
struct hs_qstat_t {
  uint16_t mode;  // permission bits, 0x4000 for a directory
  int64_t size;   // 0 for a directory
  int64_t atime;
  int64_t mtime;
  int64_t reserved;
  uint32_t blksize;
  uint32_t blocks;  // size in 512-byte units, rounded up
};

// The result of hsfsinfo.
struct hs_fsinfo_t {
  uint64_t bsize;
  uint64_t frsize;
  uint64_t blocks;
  uint64_t bavail;
  uint32_t fsid;
  uint32_t reserved;
  uint32_t namemax;  // always 260
};

// A directory scan (allocated zeroed by the caller).
struct hs_dirscan_t {
  void *kdir;           // local scan: a directory object (qv_iodir_t) of the file service
  qv_hconn_t *conn;
  qv_hinfo_t *list;     // Hadoop listing
  int32_t pos;
  int32_t count;
  char16_t name[261];
};

// hsfsize result: mode and size of an open kernel stream.
struct hs_fsize_t {
  uint16_t mode;
  int64_t size;
};

// The local file-primitive vector (the POSIX-style layer), in the one slot order of both vectors.
struct hs_localops_t {
  int (*open)(const char *path, int flags, int mode);
  int64_t (*pread)(int fd, void *buf, uint32_t count, int64_t offset);
  int64_t (*pwrite)(int fd, const void *buf, uint32_t count, int64_t offset);
  int (*close)(int fd);
  int64_t (*lseek)(int fd, int64_t offset, int whence);
  int (*stat)(const char *path, hs_stat_t *st);
  int (*fstat)(int fd, hs_stat_t *st);
  int (*unlink)(const char *path);
  int (*fcntl)(int fd, int cmd, hs_flock_t *lock);
  int (*rename)(const char *from, const char *to);
  int (*statvfs)(const char *path, hs_statvfs_t *vfs);
  char *(*fullpath)(const char *name, char *buf256);
};

// The host file services vector for Hadoop files and kernel streams.
struct hs_fileops_t {
  hs_rc_t (*open)(hs_fsctx_t *ctx, const char16_t *path, uint32_t flags, int mode, hs_hfile_t *h, qv_hconn_t *conn);
  int64_t (*pread)(hs_fsctx_t *ctx, hs_hfile_t *h, void *buf, uint32_t count, int64_t offset);
  int64_t (*pwrite)(hs_fsctx_t *ctx, hs_hfile_t *h, const void *buf, uint32_t count, int64_t offset);
  hs_rc_t (*close)(hs_fsctx_t *ctx, hs_hfile_t *h);
  int64_t (*seek)(hs_fsctx_t *ctx, hs_hfile_t *h, int64_t offset, int whence);
  hs_rc_t (*query)(hs_fsctx_t *ctx, const char16_t *path, int32_t length, hs_qstat_t *st, qv_hconn_t *conn);
  hs_rc_t (*fsize)(hs_fsctx_t *ctx, hs_hfile_t *h, hs_fsize_t *out);
  hs_rc_t (*del)(hs_fsctx_t *ctx, const char16_t *path, qv_hconn_t *conn);
  hs_rc_t (*flush)(hs_fsctx_t *ctx, hs_hfile_t *h);
  hs_rc_t (*rename)(hs_fsctx_t *ctx, const char16_t *from, const char16_t *to, qv_hconn_t *conn);
  hs_rc_t (*fsinfo)(hs_fsctx_t *ctx, const char16_t *path, hs_fsinfo_t *out, qv_hconn_t *conn);
  hs_rc_t (*fullpath)(hs_fsctx_t *ctx, const char16_t *path, char16_t *buf261);
};

extern hs_localops_t hslocalops;

// Statuses of these services.
constexpr hs_rc_t HS_RC_HNOTFOUND = hs_rc(0x80000225);   // the path does not exist
constexpr hs_rc_t HS_RC_HNOMEM = hs_rc(0x80000227);
constexpr hs_rc_t HS_RC_HOPEN = hs_rc(0x80000252);       // a Hadoop open or other file operation failed
constexpr hs_rc_t HS_RC_UNSUPPORTED = hs_rc(0x8000022E); // the slot does not apply to this kind of file
constexpr hs_rc_t HS_RC_HQUERY = hs_rc(0x800B0005);      // the Hadoop path information could not be had
constexpr hs_rc_t HS_RC_NULLHANDLE = hs_rc(0x800B0006);
constexpr hs_rc_t HS_RC_QUERYARGS = hs_rc(0x800B0009);
constexpr hs_rc_t HS_RC_NAMELONG = hs_rc(0x80BFE812);

// Fills both vectors (and points hs_global_t at the host file services vector); returns 0. The flag (an I/O
// trace request) is accepted and ignored: both vectors are always filled.
hs_rc_t hsfileinit(int flag);
// The process's host file services vector.
hs_fileops_t *hsfileops(void);

hs_rc_t Myopen(hs_fsctx_t *ctx, const char16_t *path, uint32_t flags, int mode, hs_hfile_t *h, qv_hconn_t *conn);
int64_t Mypread(hs_fsctx_t *ctx, hs_hfile_t *h, void *buf, uint32_t count, int64_t offset);
int64_t Mypwrite(hs_fsctx_t *ctx, hs_hfile_t *h, const void *buf, uint32_t count, int64_t offset);
hs_rc_t Myclose(hs_fsctx_t *ctx, hs_hfile_t *h);
int64_t Myseek(hs_fsctx_t *ctx, hs_hfile_t *h, int64_t offset, int whence);
hs_rc_t Myquery(hs_fsctx_t *ctx, const char16_t *path, int32_t length, hs_qstat_t *st, qv_hconn_t *conn);
hs_rc_t hsfsize(hs_fsctx_t *ctx, hs_hfile_t *h, hs_fsize_t *out);
hs_rc_t hsfsdelete(hs_fsctx_t *ctx, const char16_t *path, qv_hconn_t *conn);
hs_rc_t hsfsrename(hs_fsctx_t *ctx, const char16_t *from, const char16_t *to, qv_hconn_t *conn);
hs_rc_t hsfsinfo(hs_fsctx_t *ctx, const char16_t *path, hs_fsinfo_t *out, qv_hconn_t *conn);
hs_rc_t hsfullpath(hs_fsctx_t *ctx, const char16_t *path, char16_t *buf261);
hs_rc_t hsfsremove(hs_fsctx_t *ctx, const char16_t *path, qv_hconn_t *conn);
hs_rc_t hsopendir(hs_fsctx_t *ctx, const char16_t *path, hs_dirscan_t *scan, qv_hconn_t *conn);
int32_t hsdirnext(hs_fsctx_t *ctx, hs_dirscan_t *scan);
int32_t hsdirclose(hs_fsctx_t *ctx, hs_dirscan_t *scan);
int64_t hshostprop(hs_fsctx_t *ctx, int kind);
int32_t hserrhook(hs_fsctx_t *ctx, void *pool, int kind, hs_rc_t status);
// Stores the kernel property "host.max_opens" (0x7FFFFFFF when the kernel has none) in hs_global_t and
// returns it.
int32_t hsmaxopens(void);
// Moves the kernel journal's pending text (the Hadoop service's failures) into the log.
void hshdfsdrain(qv_hconn_t *conn);

// The kernel's Hadoop file-system service (extension "qvhdfs", kept in hs_thrkern_t), or null.
const qv_hdfs_t *hshdfsservice(void);
// Connects the process to the Hadoop file system whose files the stand-in keeps under the local directory
// root; failures are written to the "HDFS in-memory Journal".
hs_rc_t hshdfsconnect(const char *root, qv_hconn_t **conn);
// Connects to the file system `name` ("DEFAULT") of the Hadoop configuration directory `config`.
hs_rc_t hshdfsnamed(const char *name, const char *config, qv_hconn_t **conn);

// Kind of a Hadoop file from its name, or `kind` when the name does not decide it.
uint32_t hsfilekind(const char16_t *path, uint32_t kind);

// Text conversions for paths: UTF-8 to 16-bit units and back, with the terminator. Each returns the length in
// units or bytes without the terminator, or -1 when the text does not fit `cap` (terminator included) or is
// not valid.
int32_t hsu8to16(const char *in, int32_t len, char16_t *out, int32_t cap);
int32_t hsu16to8(const char16_t *in, char *out, int32_t cap);
