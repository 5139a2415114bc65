// Public interface of the run-time kernel (lib/qvmk.so): the root handle and the kernel objects, each a
// record whose first word points to its operation slots. The host layer (hs/) is the only user; it reaches
// the kernel through these slots and never links against the module.
//
// Every kernel object is handed out by the root (or by an extension) as a pointer to one of the public
// records below; the record's `ops` vector is filled once by the kernel. Extensions are objects the root
// hands out by name ("qvecradl", "qvioe", "qvepdl", "qvefnc", ...); an extension's own operation vector is
// reached through qv_ext_t::iface and its type is declared beside this header (see qv/README.md).
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

typedef int32_t qv_rc_t;

// Kernel statuses (group 0x3F). Some pass unchanged through the host layer.
constexpr qv_rc_t QV_OK = 0;
constexpr qv_rc_t QV_E_NOMEM = static_cast<qv_rc_t>(0x803FC002);     // no memory
constexpr qv_rc_t QV_E_NOTFOUND = static_cast<qv_rc_t>(0x803FC003);  // no such property, extension or value
constexpr qv_rc_t QV_E_TIMEOUT = static_cast<qv_rc_t>(0x803FC004);   // a wait's time-out passed
constexpr qv_rc_t QV_E_INVALID = static_cast<qv_rc_t>(0x803FC005);   // bad argument
constexpr qv_rc_t QV_E_INCOMPLETE = static_cast<qv_rc_t>(0x803FC006);  // input ends inside a character
constexpr qv_rc_t QV_E_UNSUPPORTED = static_cast<qv_rc_t>(0x803FC007);  // the object has no such operation
constexpr qv_rc_t QV_E_FAILED = static_cast<qv_rc_t>(0x803FC009);    // the operation failed
constexpr qv_rc_t QV_E_NONLS = static_cast<qv_rc_t>(0x803FC32B);     // the kernel has no language services
constexpr qv_rc_t QV_CRADLE_END = static_cast<qv_rc_t>(0x807FC3C0);  // cradle support ended normally

constexpr int QV_INFINITE = -1;  // time-out of a wait without limit

struct qv_kernel_t;
struct qv_task_t;
struct qv_lock_t;
struct qv_event_t;
struct qv_key_t;
struct qv_pool_t;
struct qv_journal_t;
struct qv_ext_t;

// Activation callback of a boot: called with the root when the kernel makes it the active one and with
// null when the root is released.
typedef int (*qv_setroot_fn)(qv_kernel_t *root);

// --- Locks: plain (exclusive only) or shared/exclusive. -------------------------------------------------
constexpr int QV_LOCK_PLAIN = 0;
constexpr int QV_LOCK_SHARED = 1;

struct qv_lock_ops {
  // exclusive 1 takes the lock exclusively, 0 shared (shared/exclusive locks only); wait 0 fails with
  // QV_E_TIMEOUT instead of waiting.
  qv_rc_t (*acquire)(qv_lock_t *lock, int exclusive, int wait);
  qv_rc_t (*release)(qv_lock_t *lock);
  qv_rc_t (*destroy)(qv_lock_t *lock);
};
struct qv_lock_t {
  const qv_lock_ops *ops;
};

// --- Events: set/reset signals that tasks wait on (qv_task_ops::evwait). --------------------------------
struct qv_event_ops {
  qv_rc_t (*set)(qv_event_t *ev);    // wakes the waiters; an auto-reset event wakes one and clears again
  qv_rc_t (*reset)(qv_event_t *ev);
  qv_rc_t (*destroy)(qv_event_t *ev);
};
struct qv_event_t {
  const qv_event_ops *ops;
};

// --- Thread-local keys. ----------------------------------------------------------------------------------
typedef void (*qv_keydtor_fn)(void *value);
struct qv_key_ops {
  qv_rc_t (*get)(qv_key_t *key, void **value_out);
  qv_rc_t (*set)(qv_key_t *key, void *value);
  qv_rc_t (*destroy)(qv_key_t *key);
};
struct qv_key_t {
  const qv_key_ops *ops;
};

// --- Memory pools: every block belongs to its pool and goes when the pool is destroyed. -----------------
constexpr unsigned QV_POOL_ZERO = 0x04;  // zero-fill (flag of alloc and realloc; as a pool flag: every block)
struct qv_pool_ops {
  void *(*alloc)(qv_pool_t *pool, size_t size, unsigned flags);                  // null when memory runs out
  void *(*realloc)(qv_pool_t *pool, void *block, size_t size, unsigned flags);  // null: block unchanged
  qv_rc_t (*free)(qv_pool_t *pool, void *block);
  qv_rc_t (*setblock)(qv_pool_t *pool, size_t block_size);  // size of the chunks the pool grows by
  qv_rc_t (*destroy)(qv_pool_t *pool);
  qv_rc_t (*clear)(qv_pool_t *pool);  // frees every block; the pool stays usable
};
struct qv_pool_t {
  const qv_pool_ops *ops;
};

// --- Journal: an in-memory text log of 16-bit pieces, read out (and cleared) through a reader. ----------
struct qv_jreader_t {
  char tag[4];  // "nevo"
  // Called once per pending piece, oldest first; a non-zero result stops the reading.
  int (*piece)(qv_jreader_t *reader, const char16_t *text, size_t units);
  void *context;
};
struct qv_journal_ops {
  qv_rc_t (*write)(qv_journal_t *j, const char16_t *text, size_t units);
  qv_rc_t (*read)(qv_journal_t *j, qv_jreader_t *reader);  // hands out the pieces and clears the journal
  size_t (*pending)(qv_journal_t *j);                       // units waiting to be read
  qv_rc_t (*destroy)(qv_journal_t *j);
};
struct qv_journal_t {
  const qv_journal_ops *ops;
};

// --- Tasks: the kernel's view of a thread. --------------------------------------------------------------
// Exception kinds handed to a task's exception handler.
enum qv_exckind_t {
  QV_EXC_FLTOVF = 1, QV_EXC_FLTDIV = 2, QV_EXC_FLT = 3, QV_EXC_INTOVF = 4, QV_EXC_INTDIV = 5,
  QV_EXC_ACCESS = 6, QV_EXC_ILLEGAL = 7, QV_EXC_BREAK = 8, QV_EXC_TIMER = 9, QV_EXC_DOMAIN = 10,
  QV_EXC_FLTNAN = 11, QV_EXC_ABORT = 12
};
// Called on the faulting thread (inside the signal handler) with the exception kind, the signal number and
// the saved processor context. Return QV_EXC_UNWIND to have the kernel unwind to the task's capture point
// (qv_task_ops::setcapture); any other result ends the process.
constexpr int QV_EXC_UNWIND = 1;
typedef int (*qv_exc_fn)(void *context, int kind, int signo, const void *ucontext);

struct qv_task_ops {
  // Waits until one of `count` events is set; index_out receives its index. Time-out in milliseconds,
  // QV_INFINITE for none; QV_E_TIMEOUT when it passed.
  qv_rc_t (*evwait)(qv_task_t *task, int count, qv_event_t **events, int *index_out, int64_t timeout_ms);
  uint64_t (*id)(qv_task_t *task);  // the kernel id of the task's thread
  // Installs (fn non-null) or removes the task's exception handler.
  qv_rc_t (*sethandler)(qv_task_t *task, qv_exc_fn fn, void *context);
  // Arms (jb non-null) or disarms the capture point the kernel unwinds to on QV_EXC_UNWIND. The buffer is
  // filled by the caller with sigsetjmp(jb, 1) in the frame that stays alive while it is armed.
  qv_rc_t (*setcapture)(qv_task_t *task, sigjmp_buf *jb);
  // Status of the exception last captured on the task (0 when none).
  qv_rc_t (*excstat)(qv_task_t *task);
};
struct qv_task_t {
  const qv_task_ops *ops;
};

// --- Extensions: objects handed out by name. ------------------------------------------------------------
struct qv_ext_ops {
  qv_rc_t (*release)(qv_ext_t *ext);
};
struct qv_ext_t {
  const qv_ext_ops *ops;
  const char *name;   // the name it was loaded by
  const void *iface;  // the extension's own operation vector (type declared with the extension)
  qv_kernel_t *root;  // the root that handed it out
};

// --- Stack walk. ----------------------------------------------------------------------------------------
// Receives one frame's text; a non-zero result stops the walk.
typedef int (*qv_frame_fn)(void *context, const char *text, size_t length);

// --- Numbered services (qv_kernel_ops::service). --------------------------------------------------------
constexpr int QV_SVC_LOOKUP = 15;   // qv_lookup_args: look a name up in the kernel's option settings
constexpr int QV_SVC_THREND = 17;   // int32_t *: end the calling kernel thread with the code
constexpr int QV_SVC_EXCSTAT = 33;  // int32_t *: receives the status of the exception just captured
struct qv_lookup_args {
  const char16_t *name;
  size_t length;
  char16_t *out;
  size_t *inout_length;  // capacity in, units stored out
  int mode;              // 0, 1 or 2
};

// --- The root. ------------------------------------------------------------------------------------------
struct qv_kernel_ops {
  uint32_t version;  // QV_KERNEL_VERSION

  // Properties: named byte values. getprop copies at most *inout_len bytes and stores the value's full
  // size; QV_E_NOTFOUND when the property does not exist.
  qv_rc_t (*getprop)(qv_kernel_t *root, const char *name, size_t namelen, void *out, size_t *inout_len);
  qv_rc_t (*setprop)(qv_kernel_t *root, const char *name, size_t namelen, const void *value, size_t len);
  qv_rc_t (*delprop)(qv_kernel_t *root, const char *name, size_t namelen);

  // Extensions by name (QV_E_NOTFOUND for an unknown name); `pool` is where the extension keeps its state
  // (null: the root's own pool). Release with ext->ops->release.
  qv_rc_t (*extload)(qv_kernel_t *root, const char *name, size_t namelen, qv_pool_t *pool, qv_ext_t **out);

  // Objects.
  qv_rc_t (*lockcr)(qv_kernel_t *root, const char *name, int kind, qv_lock_t **out);
  qv_rc_t (*eventcr)(qv_kernel_t *root, int manual_reset, int initially_set, qv_event_t **out);
  qv_rc_t (*keycr)(qv_kernel_t *root, qv_keydtor_fn destructor, qv_key_t **out);
  qv_rc_t (*poolcr)(qv_kernel_t *root, const char *name, size_t initial, size_t increment, unsigned flags,
                    qv_pool_t **out);
  qv_rc_t (*journalcr)(qv_kernel_t *root, const char *name, size_t size, qv_pool_t *pool, qv_journal_t **out);
  qv_pool_t *(*rootpool)(qv_kernel_t *root);

  // Tasks: the calling thread's task (null when the thread was not started by the kernel), and the root's
  // default task, which stands in for threads that have none.
  qv_task_t *(*curtask)(qv_kernel_t *root);
  qv_task_t *(*deftask)(qv_kernel_t *root);

  // Numbered services (QV_SVC_*); `args` points to the service's argument.
  qv_rc_t (*service)(qv_kernel_t *root, int number, void *args);

  // Faults: the handler for threads whose task has none (or that have no task).
  qv_rc_t (*setfaulthook)(qv_kernel_t *root, qv_exc_fn fn, void *context);
  // Walks the calling thread's stack (ucontext null) or the stack saved in a signal's context and hands
  // each frame's text to fn, innermost first, skipping the kernel's own frames.
  qv_rc_t (*stackwalk)(qv_kernel_t *root, const void *ucontext, qv_frame_fn fn, void *context);

  // Releases the root: calls setroot(null) and reports the module handle to unload (may be null).
  qv_rc_t (*release)(qv_kernel_t *root, qv_setroot_fn setroot, void **module_out);
};
struct qv_kernel_t {
  const qv_kernel_ops *ops;
};

constexpr uint32_t QV_KERNEL_VERSION = 6;

// Boot entry of the module, resolved by name ("qvBoot6"). Returns the new root (activated through
// setroot) or null with a text in errtext (capacity *errlen in, length out).
typedef qv_kernel_t *(*qv_boot6_fn)(int argc, char **argv, char *errtext, size_t *errlen, void *bootblock,
                                    qv_setroot_fn setroot, void *reserved1, void *reserved2);
// Boot block: filled by the boot code before it calls qvBoot6; the kernel keeps the module handle and
// reports it back at release.
struct qv_bootblock_t {
  qv_boot6_fn entry;
  void *module;
  const void *usage_table;
  int64_t helper_value;
  char *errtext;
  size_t errcap;
  char modname[4096];
};

// Optional entry "setinstallpath".
typedef void (*qv_setinstallpath_fn)(const char *setting);

// --- Extension "qvecradl": cradle support, runs the program on a kernel task. ---------------------------
struct qv_routine_t {
  int (*fn)(void *arg);
  void *arg;
};
// Callback handed to run: called once on the program's task.
typedef int (*qv_cradlecb_fn)(qv_ext_t *cradle, void *a, void *b, void *c);
struct qv_cradle_ops {
  // Runs the program: sets the property "QVCRADLE.HANDLE", makes the calling thread a kernel task and
  // calls `callback`. Returns QV_CRADLE_END when the callback returned 0; a program whose callback returns
  // another status ends the process with that status as its exit code.
  qv_rc_t (*run)(qv_ext_t *cradle, const void *bootopts, qv_cradlecb_fn callback, void *reserved,
                 const char *notice, char **argv);
  // Runs a routine on the cradle's task; its result goes to *status_out.
  qv_rc_t (*call)(qv_ext_t *cradle, const qv_routine_t *routine, int *status_out);
};

// --- Extension "qvepdl": thread pools. ------------------------------------------------------------------
struct qv_thrpool_t;
// Entry of a pool thread: runs on the new thread's task.
typedef void (*qv_poolentry_fn)(void *arg, qv_task_t *task);
struct qv_epdl_ops {
  qv_rc_t (*poolcr)(qv_ext_t *ext, const char *name, qv_thrpool_t **out);
  // Starts a new thread running entry(arg); QV_E_FAILED when the pool refuses the thread.
  qv_rc_t (*start)(qv_thrpool_t *pool, qv_poolentry_fn entry, void *arg);
  // Makes the pool refuse new threads (running ones go on, waiting ones end) and frees it once they are done.
  qv_rc_t (*pooldel)(qv_thrpool_t *pool);
  // As start, but on a thread of the pool that finished an earlier such start and waits for the next one
  // when there is one (a new thread otherwise). Each run has its own kernel task; what the thread keeps
  // outside it (thread_local variables, key values) carries over to the next run, so only entries that
  // leave nothing of the kind behind may use it. A thread waits QV_POOL_KEEPMS (or the milliseconds of
  // VORN_POOL_KEEPMS in the environment) for its next run, at most QV_POOL_KEEPMAX threads of a pool wait at
  // once; the others end after their run.
  qv_rc_t (*startkept)(qv_thrpool_t *pool, qv_poolentry_fn entry, void *arg);
};
constexpr int QV_POOL_KEEPMS = 5000;
constexpr int QV_POOL_KEEPMAX = 64;

// --- Extension "qvefnc": kernel functions (no work on Linux: the vector has only its size). -------------
struct qv_efnc_ops {
  uint32_t size;
};
