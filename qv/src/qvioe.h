// Extension "qvioe": the kernel's file I/O service. Streams over local files (a position, reads and writes at
// it, properties), path tests, properties, renames that never replace, deletes, full path forms and directory
// objects. Paths are 16-bit characters (UTF-16) and use "/".
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

// Statuses of the file service.
constexpr qv_rc_t QVIO_E_NOTFOUND = static_cast<qv_rc_t>(0x80BFE801u);      // no such file
constexpr qv_rc_t QVIO_E_PATHNOTFOUND = static_cast<qv_rc_t>(0x80BFE802u);  // a directory of the path is missing
constexpr qv_rc_t QVIO_E_ACCESS = static_cast<qv_rc_t>(0x80BFE803u);
constexpr qv_rc_t QVIO_E_NOTEMPTY = static_cast<qv_rc_t>(0x80BFE807u);
constexpr qv_rc_t QVIO_E_NOSPACE = static_cast<qv_rc_t>(0x80BFE80Cu);
constexpr qv_rc_t QVIO_E_TOOBIG = static_cast<qv_rc_t>(0x80BFE80Du);
constexpr qv_rc_t QVIO_E_NAMELONG = static_cast<qv_rc_t>(0x80BFE812u);
constexpr qv_rc_t QVIO_E_EXISTS = static_cast<qv_rc_t>(0x80BFE81Eu);

// Open modes of a stream.
constexpr uint32_t QVIO_READ = 0x1;
constexpr uint32_t QVIO_WRITE = 0x2;
constexpr uint32_t QVIO_CREATE = 0x4;
constexpr uint32_t QVIO_TRUNC = 0x8;
constexpr uint32_t QVIO_EXCL = 0x10;

struct qv_iostream_t;
struct qv_iostream_ops {
  // Positions the stream: from the start (whence 0) or from the end (whence 2).
  qv_rc_t (*setpos)(qv_iostream_t *s, int64_t pos, int whence);
  qv_rc_t (*getpos)(qv_iostream_t *s, int64_t *pos);
  // Reads at the position and advances it; *got is short only at the end of the file.
  qv_rc_t (*read)(qv_iostream_t *s, void *buf, size_t count, size_t *got);
  // Writes all bytes at the position and advances it.
  qv_rc_t (*write)(qv_iostream_t *s, const void *buf, size_t count);
  // "FILESIZE" (bytes) or "OPENMODE" (the QVIO_* mode); QV_E_NOTFOUND for another name.
  qv_rc_t (*prop)(qv_iostream_t *s, const char *name, int64_t *value);
  qv_rc_t (*close)(qv_iostream_t *s);
};
struct qv_iostream_t {
  const qv_iostream_ops *ops;
};

struct qv_iodir_t;
struct qv_iodir_ops {
  // The next name ("." and ".." are skipped) into name (cap units with the terminator); *len is 0 at the end.
  qv_rc_t (*next)(qv_iodir_t *d, char16_t *name, size_t cap, size_t *len);
  qv_rc_t (*close)(qv_iodir_t *d);
};
struct qv_iodir_t {
  const qv_iodir_ops *ops;
};

struct qv_ioe_ops {
  uint32_t size;  // sizeof(qv_ioe_ops) of the kernel that made it
  qv_rc_t (*open)(qv_ext_t *ioe, const char16_t *path, uint32_t mode, qv_iostream_t **out);
  // 0 when the path exists, else its status.
  qv_rc_t (*test)(qv_ext_t *ioe, const char16_t *path);
  // "ISDIR" (0 or 1), "FILESIZE", "FREESPACE" (bytes the caller may use), "FILESYSID"; QV_E_NOTFOUND for
  // another name.
  qv_rc_t (*pathprop)(qv_ext_t *ioe, const char16_t *path, const char *name, int64_t *value);
  // Never replaces an existing target (QVIO_E_EXISTS).
  qv_rc_t (*rename)(qv_ext_t *ioe, const char16_t *from, const char16_t *to);
  // A file, or an empty directory.
  qv_rc_t (*remove)(qv_ext_t *ioe, const char16_t *path);
  // The full form of a path (made by text: the working directory in front of a relative path, "." and ".."
  // resolved); *len units without the terminator; QVIO_E_NAMELONG when cap is too small.
  qv_rc_t (*fullpath)(qv_ext_t *ioe, const char16_t *path, char16_t *out, size_t cap, size_t *len);
  qv_rc_t (*opendir)(qv_ext_t *ioe, const char16_t *path, const char *tag, qv_iodir_t **out);
};
