// The kernel's Hadoop and JNI extension "qvhdjn2". The JNI services answer as a machine would that is present
// or absent as the stand-in's controls say; the Java compiler is present exactly when a JDK's `javac` is found
// (JAVA_HOME/bin, else along PATH). The Java tools run as child processes: the compiler and the jar tool on a
// job's sources, and the job runner of lib/vornhadoop.jar (one JVM per job) over the files of the Hadoop
// file-system stand-in; their output goes into the journal. A job run without a jar in its settings leaves
// the result file the controls name (or none). The host layer hands it the journal, the configuration and
// the settings list at start.
#pragma once

#include <cstdint>

#include "qvhdfs.h"
#include "qvkernel.h"

struct qv_hdjnbridge_t;
struct qv_hdjnbridge_ops {
  // Takes the journal and one setting (the 20th of the extension's list). 0.
  qv_rc_t (*start)(qv_hdjnbridge_t *bridge, qv_journal_t *journal, void *setting);
};
struct qv_hdjnbridge_t {
  const qv_hdjnbridge_ops *ops;
};

// A Java object reference, and the JNI environment of an attached thread with the two operations of its
// function table the host layer uses.
using qv_jobject_t = void *;
struct qv_jenv_t;
struct qv_jnifns_t {
  qv_jobject_t (*NewGlobalRef)(qv_jenv_t *env, qv_jobject_t obj);
  void (*DeleteLocalRef)(qv_jenv_t *env, qv_jobject_t obj);
};
struct qv_jenv_t {
  const qv_jnifns_t *functions;
};

// What the stand-in does in place of a Java virtual machine and a cluster (set by tests):
//   jvm       threads can be attached (else attach answers none)
//   compiler  the static call of the compiler provider returns an object when `javac` is found (0: never)
//   jobstatus the job run's status (0: success)
//   jobresult a local file whose bytes the job run writes to the job's result path (null or empty: the job
//             leaves no result)
struct qv_hdjnctl_t {
  int32_t jvm;
  int32_t compiler;
  qv_rc_t jobstatus;
  const char *jobresult;
};

// Counters of the stand-in, for checks.
struct qv_hdjnstat_t {
  int32_t attaches;     // threads attached
  int32_t staticcalls;  // static-method calls made
  int32_t globalrefs;   // global references live
  int32_t jobs;         // job runs
};

constexpr int QV_HDJN_SETTINGS = 21;
struct qv_hdjn_ops {
  // Takes the journal, the configuration text and the 21-entry settings list. 0.
  qv_rc_t (*start)(qv_ext_t *ext, qv_journal_t *journal, const char *config, void *const *settings);
  // The extension's second object.
  qv_hdjnbridge_t *(*bridge)(qv_ext_t *ext);

  // JNI services. The extension's lock (held while the compiler cell is read and filled).
  void (*lock)(qv_ext_t *ext);
  void (*unlock)(qv_ext_t *ext);
  // Attaches the calling thread to the Java virtual machine: its environment, or null without one.
  qv_jenv_t *(*attach)(qv_ext_t *ext);
  // Calls a static method by class, method name and signature: the status, the result object (a local
  // reference, or null) and whether an exception is pending.
  qv_rc_t (*callstatic)(qv_ext_t *ext, qv_jenv_t *env, const char *cls, const char *method, const char *sig,
                        qv_jobject_t *result, int32_t *exception);
  // The cell that keeps the process's Java compiler object once found (a global reference, or null).
  qv_jobject_t (*compiler)(qv_ext_t *ext);
  void (*setcompiler)(qv_ext_t *ext, qv_jobject_t obj);

  // Hadoop job services ("qvhdjn2javaMap", the result-path check, "qvhdjn2hdfsPread", the work-directory
  // removal). The job runs with the configuration and job-settings strings, both arrays ended by an empty
  // string, over the file system of conn; it writes its output to the result path. 0 on success.
  qv_rc_t (*javamap)(qv_ext_t *ext, qv_hconn_t *conn, const char *const *config, const char *const *settings,
                     const char16_t *result);
  // -1 when the job left no result at the path, 0 when a result file is there, else a kernel status.
  int32_t (*resultcheck)(qv_ext_t *ext, qv_hconn_t *conn, const char16_t *path);
  // Reads count bytes at offset of an open Hadoop read stream: the bytes read (0 at the end), or -1.
  int32_t (*pread)(qv_ext_t *ext, qv_hconn_t *conn, qv_hstream_t *stream, int64_t offset, void *buf,
                   int32_t count);
  // Removes a work directory with everything in it; 0 also when it is not there.
  qv_rc_t (*rmworkdir)(qv_ext_t *ext, qv_hconn_t *conn, const char16_t *path);

  // The stand-in's controls and counters (tests).
  void (*control)(qv_ext_t *ext, const qv_hdjnctl_t *ctl);
  void (*stats)(qv_ext_t *ext, qv_hdjnstat_t *out);

  // The class path of the Java side: "qvhdjn1haddpaths" registers the extension's own entries (the Java
  // layer lib/vornhadoop.jar beside the kernel module, or the entries of VORN_HADOOP_CLASSPATH, a ":" list
  // that points at a real Hadoop installation's jars); "qvhdjn1haddpath" adds one path. An entry already
  // there is not added twice. 0, or QV_E_NOTFOUND when the layer jar is not there.
  qv_rc_t (*haddpaths)(qv_ext_t *ext, void *unused);
  qv_rc_t (*haddpath)(qv_ext_t *ext, const char *path);
  // "qvhdjn2javaComp": compiles the sources (an array ended by an empty string) with `javac` against the
  // class path into the directory: "--release" the Java version (at least 8; "1.6" and the like become 8,
  // null is 8), then the words of the compile argument (split at blanks, each one argument; null none).
  // 0, QV_E_NOTFOUND without `javac`, QV_E_FAILED when the compiler fails.
  qv_rc_t (*javacomp)(qv_ext_t *ext, const char *const *sources, const char *dir, const char *release,
                      const char *compilearg);
  // "qvhdjn2javaJar": writes the jar at `jar` holding exactly the listed class files of the directory (an
  // array of bare names ended by an empty string; no manifest). 0, QV_E_NOTFOUND, QV_E_FAILED.
  qv_rc_t (*javajar)(qv_ext_t *ext, const char *dir, const char *jar, const char *const *classes);
};

inline const qv_hdjn_ops *qvhdjnops(const qv_ext_t *ext) { return static_cast<const qv_hdjn_ops *>(ext->iface); }
