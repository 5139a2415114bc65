// Extension "qvels": the kernel's launch service. Starts programs with posix_spawn, hands them named
// descriptors, adds environment variables, captures their output, reports process id and exit status, stops
// and reaps them; a child finds its inherited handles by name.
//
// Handle rule (the one rule of every program that passes or inherits handles): the child receives the named
// descriptors as 3, 4, ... in list order, named in the environment variable QV_HANDLES as "name=fd,...";
// every other descriptor above 2 is closed in the child.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

constexpr int QVELS_MAXHANDLES = 32;

// One inherited handle: the name the child looks it up by and the parent's descriptor.
struct qv_elshandle_t {
  const char *name;
  int fd;
};
// One environment addition (replaces a variable of the same name).
struct qv_elsenv_t {
  const char *name;
  const char *value;
};

// Launch flags.
constexpr uint32_t QVELS_CAPTURE = 0x1;  // the child's standard output goes to a pipe that `read` drains
constexpr uint32_t QVELS_CAPERR = 0x2;   // with QVELS_CAPTURE: standard error goes there too
// The child leads a process group of its own, and `stop` ends the whole group: what the child started and
// left behind (holding the captured output open, say) ends with it.
constexpr uint32_t QVELS_GROUP = 0x4;

// The launch record.
struct qv_elslaunch_t {
  const char *path;          // program path; a name without "/" is searched along PATH
  const char *const *argv;   // argument words, argv[0] first, null-terminated
  const qv_elshandle_t *handles;
  int nhandles;              // at most QVELS_MAXHANDLES
  const qv_elsenv_t *env;
  int nenv;
  uint32_t flags;
};

struct qv_proc_t;
struct qv_proc_ops {
  int64_t (*pid)(qv_proc_t *proc);
  // Reads up to n bytes of the captured output: *got 0 at its end; QV_E_UNSUPPORTED without capture.
  qv_rc_t (*read)(qv_proc_t *proc, void *buffer, size_t n, size_t *got);
  // Waits for the process to end (timeout_ms QV_INFINITE: without limit) and reaps it: *status is the exit
  // code, or 128 + the signal number for a process ended by a signal. QV_E_TIMEOUT when it is still running.
  qv_rc_t (*wait)(qv_proc_t *proc, int64_t timeout_ms, int *status);
  // Stops the process (SIGKILL) unless it has ended, and reaps it; with QVELS_GROUP every process left in its
  // group is killed as well, also when the child itself has ended.
  qv_rc_t (*stop)(qv_proc_t *proc, int how);
  // Frees the object; a process that is still running goes on (it is not reaped).
  qv_rc_t (*release)(qv_proc_t *proc);
};
struct qv_proc_t {
  const qv_proc_ops *ops;
};

struct qv_els_ops {
  // Starts the program; QV_E_INVALID for a bad record, QV_E_FAILED (errno kept) when the spawn fails.
  qv_rc_t (*launch)(qv_ext_t *els, const qv_elslaunch_t *record, qv_proc_t **out);
  // The per-round service call of a server loop: no work here.
  qv_rc_t (*round)(qv_ext_t *els);
  // The descriptor this process inherited under the name; QV_E_NOTFOUND when it has none by that name.
  qv_rc_t (*handle)(qv_ext_t *els, const char *name, int *fd);
};
