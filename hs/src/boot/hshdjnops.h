// The host layer's face of the kernel's Hadoop and JNI extension ("qvhdjn2", loaded by hshdjnlget): the
// Java class path, the compiler and jar tool, the Hadoop job run, its result and the work directory, and the
// stand-in's controls and counters for tests. What the Java tools print goes into the server log.
#pragma once

#include <cstdint>

#include "hsfile.h"
#include "hsglobal.h"
#include "hshdjnl.h"
#include "qvhdjn.h"

// Runs the job with the configuration and job-settings strings (both arrays ended by an empty string) over
// the file system of conn, its output to the result path. 0 on success.
inline qv_rc_t hshdjnjavamap(qv_ext_t *ext, qv_hconn_t *conn, const char *const *config, const char *const *settings,
                             const char16_t *result) {
  const qv_rc_t rc = qvhdjnops(ext)->javamap(ext, conn, config, settings, result);
  hskmsgdrain(1);
  return rc;
}
// "qvhdjn1haddpaths": the extension's own class path entries (the Java layer's jar). 0 or a kernel status.
inline qv_rc_t hshdjnaddpaths(qv_ext_t *ext) {
  const qv_rc_t rc = qvhdjnops(ext)->haddpaths(ext, nullptr);
  hskmsgdrain(1);
  return rc;
}
// "qvhdjn1haddpath": one more class path entry.
inline qv_rc_t hshdjnaddpath(qv_ext_t *ext, const char *path) { return qvhdjnops(ext)->haddpath(ext, path); }
// "qvhdjn2javaComp": compiles the sources (ended by an empty string) into the directory.
inline qv_rc_t hshdjncomp(qv_ext_t *ext, const char *const *sources, const char *dir, const char *release,
                          const char *compilearg) {
  const qv_rc_t rc = qvhdjnops(ext)->javacomp(ext, sources, dir, release, compilearg);
  hskmsgdrain(1);
  return rc;
}
// "qvhdjn2javaJar": the jar of exactly the listed class files (ended by an empty string) of the directory.
inline qv_rc_t hshdjnjar(qv_ext_t *ext, const char *dir, const char *jar, const char *const *classes) {
  const qv_rc_t rc = qvhdjnops(ext)->javajar(ext, dir, jar, classes);
  hskmsgdrain(1);
  return rc;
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
