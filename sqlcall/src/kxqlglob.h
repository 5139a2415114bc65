// The SQL call interface library's process-wide state: kxqlglobal_t with its pass-through module record,
// global lock, flags word and connection ring; the thread keys, the thread-number counter and the trace
// file; the start of the host layer without the run-time kernel (hslibinit, kxqlhsinit).
#pragma once

#include <cstdint>
#include <cstdio>

#include "hpdesql.h"
#include "hsthread.h"
#include "kxql.h"

struct xh_engblk_t;

struct kxqlglobal_t {
  sqp_module_t module;  // "SQPMODUL", engine "VORNENG "
  hs_holder_t lock;     // the global lock
  uint32_t flags;       // KXQL_* bits
  kxqlcontok_t *head;   // the ring of open connections; a new one goes to the tail
  kxqlcontok_t *tail;
};

// The state (null before kxqlinit and after kxqlterm).
kxqlglobal_t *kxqlstate(void);
// The three thread keys: error messages, server messages and thread numbers (null when not made).
hs_holder_t kxqlerrkey(void);
hs_holder_t kxqlsrvkey(void);
hs_holder_t kxqltidkey(void);
// Gives the next thread number (the counter starts at 1), advanced under the global lock.
int32_t kxqlnexttid(void);
// The trace destination: null (no trace), standard output or the trace file.
FILE *kxqltracefile(void);

// The host services record without the kernel: 0, or 0x80000407 / 0x80000408 / the traceback lock's status.
hs_rc_t hslibinit(void);
// The library's reduced storage-engine entry; the library always passes version 5.
hs_rc_t kxqlhsinit(int32_t version, xh_engblk_t *block);

// The trace file name for the local time `when`, the process id and host (the date's ':' become '_'); with
// a directory it is "<dir>/<host>_<pid>_<date>.kxqltrace". Writes at most `cap` bytes, NUL included.
void kxqltracename(char *out, size_t cap, const char *dir, const char *host, int pid, long when);
// Opens the trace file for writing as a new file only (never through a link, never over a file already
// there), mode 0600: the stream, or null after writing "ERROR, cannot create trace file %s.\n" to stderr.
FILE *kxqltraceopen(const char *name);
