// Inside the kernel module only: the records behind the public objects, the extension table and the
// helpers the kernel's own files share. Nothing outside qv/src includes this header.
#pragma once

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvkernel.h"

struct qvroot;

// A kernel task: one per thread that the kernel started or adopted.
struct qvtask : qv_task_t {
  qvroot *root = nullptr;
  uint64_t tid = 0;
  qv_exc_fn handler = nullptr;
  void *hcontext = nullptr;
  sigjmp_buf *capture = nullptr;
  qv_rc_t excstat = 0;
  void *altstack = nullptr;
};

struct qvroot : qv_kernel_t {
  std::mutex propm;
  std::map<std::string, std::vector<unsigned char>, std::less<>> props;
  qv_pool_t *pool = nullptr;  // the root's own pool
  qvtask deftask;
  void *module = nullptr;     // module handle from the boot block, reported at release
  qv_setroot_fn setroot = nullptr;
  std::atomic<int64_t> memlimit{INT64_MAX};
  // The process's own argument vector (read from /proc/self/cmdline) and the "host.argv" record.
  std::string argtext;
  std::vector<char *> argv;
  struct {
    int64_t skip;
    int32_t count;
    char **argv;
  } argrec{};
};

// Extension table: each extension's file registers its maker once with QV_EXTENSION.
typedef qv_rc_t (*qv_extmake_fn)(qvroot *root, qv_pool_t *pool, qv_ext_t **out);
bool qvextreg(const char *name, qv_extmake_fn make);
#define QV_EXTENSION_CAT2(a, b) a##b
#define QV_EXTENSION_CAT(a, b) QV_EXTENSION_CAT2(a, b)
#define QV_EXTENSION(name, make) \
  static const bool QV_EXTENSION_CAT(qvext_registered_, __LINE__) = qvextreg((name), (make))

// A plain extension object: the common record with the given operation vector, freed by release. For an
// extension that keeps no state of its own.
qv_rc_t qvextplain(qvroot *root, const char *name, const void *iface, qv_ext_t **out);

// The server's table-services vector as "qveobjs" holds it (null before), for the drivers of "qvedcm".
void *const *qvtsmethods(int32_t *count);

// Tasks: the calling thread's task (null when none), binding a new task to the calling thread (with an
// alternate signal stack) and unbinding it again.
qvtask *qvcurtask();
qvtask *qvtaskbind(qvroot *root);
void qvtaskunbind(qvtask *task);
void qvtaskinit(qvtask *task, qvroot *root);

// Faults: installs the process's fault signal handlers once; the process-wide default exception hook.
void qvfaultinit();
void qvsetfaulthook(qv_exc_fn fn, void *context);
qv_rc_t qvstackwalk(const void *ucontext, qv_frame_fn fn, void *context);

// Object makers used by the root's slots.
qv_rc_t qvlockcr(const char *name, int kind, qv_lock_t **out);
qv_rc_t qveventcr(int manual_reset, int initially_set, qv_event_t **out);
qv_rc_t qvkeycr(qv_keydtor_fn destructor, qv_key_t **out);
qv_rc_t qvpoolcr(const char *name, size_t initial, size_t increment, unsigned flags, qv_pool_t **out);
qv_rc_t qvjournalcr(const char *name, size_t size, qv_journal_t **out);
qv_rc_t qvkevwait(int count, qv_event_t **events, int *index_out, int64_t timeout_ms);
extern const qv_task_ops qvtaskops;

// The "en_US" locale object of the language service (qvlocale.cpp).
struct qv_locale_t;
qv_rc_t qvnlslocale(qv_ext_t *nls, const char16_t *name, size_t len, qv_locale_t **out);

// The local directory that holds the files of a connection of the Hadoop file-system service ("/" for the
// root), for the Java job runner that works on the same files; empty for a connection of another kind.
struct qv_hconn_t;
std::string qvhdfsroot(const qv_hconn_t *conn);
