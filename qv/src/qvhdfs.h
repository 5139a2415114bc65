// The kernel's Hadoop file-system service: connections, streams and path operations, with the Hadoop file
// system's rules (write-once files, append-only output streams, one writer per file, no read-and-write
// streams). The stand-in keeps a connection's files in a local directory. Every slot answers a kernel status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

struct qv_hconn_t;
struct qv_hstream_t;

// Statuses of the service.
constexpr int32_t QVH_OK = 0;
constexpr int32_t QVH_RC_NOTFOUND = static_cast<int32_t>(0x86BFF80Du);  // path does not exist
constexpr int32_t QVH_RC_BADPATH = static_cast<int32_t>(0x86BFF805u);   // not an absolute, plain path
constexpr int32_t QVH_RC_FAILED = static_cast<int32_t>(0x86BFF801u);    // operating-system failure
constexpr int32_t QVH_RC_INUSE = static_cast<int32_t>(0x86BFF810u);     // another writer holds the file
constexpr int32_t QVH_RC_RDWR = static_cast<int32_t>(0x86BFF811u);      // read-and-write streams refused
constexpr int32_t QVH_RC_WRONGSTREAM = static_cast<int32_t>(0x86BFF812u);  // write on a read stream, or back
constexpr int32_t QVH_RC_ACCESS = static_cast<int32_t>(0x80BFE803u);
constexpr int32_t QVH_RC_NOTEMPTY = static_cast<int32_t>(0x80BFE807u);
constexpr int32_t QVH_RC_NOSPACE = static_cast<int32_t>(0x80BFE80Cu);   // the disk is full
constexpr int32_t QVH_RC_TOOBIG = static_cast<int32_t>(0x80BFE80Du);    // the file-size limit is reached
constexpr int32_t QVH_RC_NAMELONG = static_cast<int32_t>(0x80BFE812u);
constexpr int32_t QVH_RC_EXISTS = static_cast<int32_t>(0x80BFE81Eu);

// Open flags of the service (the run-time library's numbering): without QVH_O_WRITE a read stream.
constexpr int32_t QVH_O_WRITE = 0x1;    // write stream: creates the file (replacing it unless QVH_O_EXCL)
constexpr int32_t QVH_O_RDWR = 0x2;     // refused: the file system has no read-and-write streams
constexpr int32_t QVH_O_APPEND = 0x400; // with QVH_O_WRITE: append to an existing file
constexpr int32_t QVH_O_EXCL = 0x80;    // with QVH_O_WRITE: fail when the file exists

// A path's file information record. Times are milliseconds since 1970.
struct qv_hinfo_t {
  char kind;  // 'F' file, 'D' directory
  uint16_t perm;
  int64_t size;
  int64_t atime;
  int64_t mtime;
  uint32_t blocksize;
  uint16_t replication;
  char16_t *path;  // full path (listings only; null from info)
};

// The operation slots of a connection; every connection record begins with a pointer to them.
struct qv_hdfs_ops {
  int32_t (*open)(qv_hconn_t *conn, const char16_t *path, int32_t flags, int32_t bufsize, int16_t replication,
                  int64_t blocksize, qv_hstream_t **out);
  int32_t (*write)(qv_hstream_t *s, const void *buf, int32_t count);          // appends all or fails
  int32_t (*pread)(qv_hstream_t *s, int64_t offset, void *buf, int32_t count);  // bytes (0 at end), or -1
  int32_t (*seek)(qv_hstream_t *s, int64_t offset);                           // 0 or -1
  int32_t (*flush)(qv_hstream_t *s);
  int32_t (*close)(qv_hstream_t *s);
  int32_t (*info)(qv_hconn_t *conn, const char16_t *path, qv_hinfo_t *out);
  int32_t (*remove)(qv_hconn_t *conn, const char16_t *path, int32_t recursive);
  int32_t (*rename)(qv_hconn_t *conn, const char16_t *from, const char16_t *to, int32_t replace);
  int32_t (*mkdirs)(qv_hconn_t *conn, const char16_t *path);
  int32_t (*list)(qv_hconn_t *conn, const char16_t *path, qv_hinfo_t **out, int32_t *count);
  void (*freelist)(qv_hinfo_t *list, int32_t count);
  int32_t (*copyfromlocal)(qv_hconn_t *conn, const char *localpath, const char16_t *path);
  int32_t (*normalize)(qv_hconn_t *conn, const char16_t *path);
  void (*disconnect)(qv_hconn_t *conn);
};

struct qv_hconn_t {
  const qv_hdfs_ops *ops;
};

// The service, extension "qvhdfs" (the iface of its qv_ext_t): connects to a file system whose files live
// under the local directory root; the texts of the connection's failures go to the journal.
struct qv_hdfs_t {
  int32_t (*connect)(const char *root, qv_journal_t *journal, qv_hconn_t **out);
  // The file system a name stands for in the Hadoop configuration directory `config`: "DEFAULT" is the one
  // core-site.xml names as fs.defaultFS (a "file:" URI of a local directory here). Not found: QVH_RC_NOTFOUND.
  int32_t (*connectnamed)(const char *name, const char *config, qv_journal_t *journal, qv_hconn_t **out);
};
