// Host services start-up and the process's host services records: hs_global_t with its thread kernel record
// hs_thrkern_t, made once by hsgblinit (libraries) or hsgblinitx(1) (programs booted through qvbmain).
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "hsthread.h"
#include "qvkernel.h"

struct xm_mgr_t;
struct hs_himem_t;
struct hs_fscache_t;
struct hs_fileops_t;
struct hs_nlsstate_t;

// The thread kernel record: the kernel objects every layer shares.
struct hs_thrkern_t {
  qv_kernel_t *root;          // kernel root handle
  qv_pool_t *defpool;         // "hsglobal pool"
  qv_ext_t *ioe;              // file I/O extension "qvioe"
  qv_ext_t *epdl;             // thread pooling extension "qvepdl"
  qv_thrpool_t *thrpool;      // the thread pool "QVVORNthrpdl"
  void *pipe_to_kernel;       // single-byte text (encoding 28) to kernel characters (language services)
  void *pipe_from_kernel;     // and back
  hs_holder_t thrhandle_key;  // a thread's value: its hs_thread_t
  hs_holder_t threrrno_key;   // a thread's error number
  qv_ext_t *efnc;             // functions extension "qvefnc"
  void *hdfs;                 // Hadoop file-system service (null without a Hadoop connection)
  qv_journal_t *journal;      // "HDFS in-memory Journal"
  hs_holder_t hdfslock;       // "hdfslock"
  void *codegen;              // code generator extension "qvgen" (hsqvginit; reached through hsqvg.h)
  void *launch;               // launch service handle
};

// The host services global record.
struct hs_global_t {
  hs_holder_t abort_key;   // no destructor
  hs_holder_t exit_key;    // a thread's exit-callback list; its destructor (hsexitrun) runs it
  hs_holder_t buffer_key;  // a per-thread buffer; its destructor frees it
  hs_thrkern_t *thrkern;
  uint32_t trace_flags;    // bit 0x40: thr_exit prints its trace line
  int32_t max_opens;       // from "host.max_opens" (file services)
  hs_fscache_t *fscache;   // file-state cache (file services)
  const hs_fileops_t *fileops;  // host file services vector (file services)
  xm_mgr_t *xmmgr;         // memory manager
  hs_holder_t tblock;      // traceback lock
  hs_himem_t *himem;       // high-memory state
  hs_nlsstate_t *nls;      // language services state
  void *xmkpools;          // the data server's pool set (xmkinit: xmk_poolset_t), null until made
  char osuser[256];        // operating-system user name, NUL-terminated; empty when unknown (hsgetosuser)
};

// The process's record, null until start-up succeeded.
hs_global_t *hsglobal(void);

// Starts host services once: 0, or the status of the failed step (see the start-up messages). A second
// call returns 0 at once; a failed start-up is reported again by the next call, which tries anew.
hs_rc_t hsgblinit(void);
// With flag 1 adopts the kernel that cradle support activated instead of booting one.
hs_rc_t hsgblinitx(int flag);
// Installs a host services record made without booting a kernel (the SQL call interface library's start:
// its thread kernel record holds the kernel objects it made in process, or none): from then on hsgblinit
// returns 0 at once and hsqvroot answers the record's root. 0, or -1 when host services run already.
int hsgbladopt(hs_global_t *record);
// Ends host services: language services, the record's keys, high memory (hsmemterm), the signal record
// (hssigterm), its traceback lock (hsglockfree) and the record, then the thread layer (hsthrterm). A second
// call does nothing; a later hsgblinit or hsgbladopt starts again. What a start-up made in its kernel (pool,
// extensions, journal, thread pool, pipelines) goes with its record, the kernel itself stays (a booted one for
// the next start); the objects of an adopted record's kernel wait for hskobjfree.
void hsgblterm(void);
// Destroys the global (traceback) lock of the host services record and clears it; hsgblterm's last step.
void hsglockfree(void);
// Releases the kernel objects the process holds: the Hadoop service object of the running host services,
// and, after hsgblterm of an adopted record, its kernel's pipelines, journal, extensions, pool and root.
void hskobjfree(void);

// The kernel root the host layer uses; starts host services on first use. Null when no kernel could be
// booted.
qv_kernel_t *hsqvroot(void);

// Moves the kernel journal's pending text out; with print non-zero it is written as one log line.
void hskmsgdrain(int print);
// Reads out a kernel journal and clears it (see hsgblinit.cpp). Returns 1 when the journal refused the
// reader, else 0; *text_inout receives the collected text (C heap; the caller frees it).
int hsjrnread(qv_journal_t *journal, void *reserved, char **text_inout, void (*writer)(void *, const char *, size_t),
              void *context, int flags);

// Creates the thread pool in a thread kernel record (hsthrpool for the process's own record).
hs_rc_t hsthrpoolx(hs_thrkern_t *thrkern);

// socket() with SOCK_CLOEXEC, asked again while it returns descriptor 0 (that descriptor stays taken, so that
// a socket never lands where standard input belongs). -1 with errno on failure.
int hssocket(int family, int type, int protocol);

// Code generator start-up (fills the code generator and launch service handles).
hs_rc_t hsqvginit(void);
