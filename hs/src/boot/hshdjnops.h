// The host layer's face of the kernel's Hadoop and JNI extension ("qvhdjn2", loaded by hshdjnlget): the
// Hadoop job run, its result and the work directory, and the stand-in's controls and counters for tests.
#pragma once

#include <cstdint>

#include "hsfile.h"
#include "hshdjnl.h"
#include "qvhdjn.h"

// Runs the job with the configuration and job-settings strings (both arrays ended by an empty string) over
// the file system of conn, its output to the result path. 0 on success.
inline qv_rc_t hshdjnjavamap(qv_ext_t *ext, qv_hconn_t *conn, const char *const *config, const char *const *settings,
                             const char16_t *result) {
  return qvhdjnops(ext)->javamap(ext, conn, config, settings, result);
}
// -1 when the job left no result at the path, 0 when a result file is there, else a kernel status.
inline int32_t hshdjnresult(qv_ext_t *ext, qv_hconn_t *conn, const char16_t *path) {
  return qvhdjnops(ext)->resultcheck(ext, conn, path);
}
// Reads count bytes at offset of an open Hadoop read stream: the bytes read (0 at the end), or -1.
inline int32_t hshdjnpread(qv_ext_t *ext, qv_hconn_t *conn, qv_hstream_t *stream, int64_t offset, void *buf,
                           int32_t count) {
  return qvhdjnops(ext)->pread(ext, conn, stream, offset, buf, count);
}
// Removes a work directory with everything in it; 0 also when it is not there.
inline qv_rc_t hshdjnrmwork(qv_ext_t *ext, qv_hconn_t *conn, const char16_t *path) {
  return qvhdjnops(ext)->rmworkdir(ext, conn, path);
}
// The process's Java compiler object once found (a global reference), or null.
inline qv_jobject_t hshdjncompiler(qv_ext_t *ext) { return qvhdjnops(ext)->compiler(ext); }

// The stand-in's controls and counters (tests).
inline void hshdjncontrol(qv_ext_t *ext, const qv_hdjnctl_t *ctl) { qvhdjnops(ext)->control(ext, ctl); }
inline void hshdjnstats(qv_ext_t *ext, qv_hdjnstat_t *out) { qvhdjnops(ext)->stats(ext, out); }
