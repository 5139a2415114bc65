// Program boot over the run-time kernel: the program entry qvbmain, the kernel search and boot, cradle
// support, and the shims through which the host layer reaches numbered kernel services.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"
#include "qvkernel.h"

// The program's own main routine, which every program booted through qvbmain supplies: called once on a
// kernel task with the program's arguments from "host.argv" (program name first).
int pgmmain(int argc, char **argv);

// Boot options record handed to cradle support (112 bytes, zero-filled before use).
struct qvb_bootopts_t {
  int32_t argc;             // 0: words before the first "--" (program name included); 1 without "--"
  char **argv;              // 8: copy of those word pointers, "--" included
  int64_t opt4, opt7, opt1;  // 16, 24, 32: the option words 4, 7 and 1
  void *settings;           // 40: a settings block of 48 zero bytes
  int32_t zero48;           // 48
  int32_t flags52;          // 52: 0x20000000
  int32_t one56;            // 56: 1
  const char16_t *logopt;   // 64: "vornlogfile"
  const char16_t *appname;  // 72: "App.vorn"
  char reserved[32];        // 80..111
};
static_assert(sizeof(qvb_bootopts_t) == 112, "boot options record is 112 bytes");

// A table of "-set" names and the environment variables they set.
struct qvb_setname_t {
  const char *name;
  const char *var;
};

// Program entry: boots the kernel and runs pgmmain through cradle support. 0 when the program ran, 1 to 4
// for a boot failure, 0x803FC009 when argv is null.
int qvbmain(int argc, char **argv);
// Program callback handed to cradle support, and the routine it runs on the program's task.
int qvbcallbk(qv_ext_t *cradle, void *a, void *b, void *c);
int qvbpgmcb(void *unused);

// Completes QVPATH from its value and the program's directory.
void qvbpathenv(void);
// Boots the kernel and runs cradle support; 0 to 4, the failure text in errtext (capacity *errlen in,
// length out) and the cradle's status in *status_out.
int qvbcradle(const qvb_bootopts_t *opts, qv_cradlecb_fn callback, char *errtext, size_t *errlen, void *reserved,
              qv_rc_t *status_out);
// Adds the install root (VORNROOT) to QVPATH: 0, 0x803FC002 or 0x803FC009.
hs_rc_t qvbroot(void);
// Boots a kernel: the root, or null with the text in errtext.
qv_kernel_t *qvBoot(int argc, char **argv, char *errtext, size_t *errlen);
// Chooses and loads the kernel module into the boot block; true on success.
bool qvbpath(int argc, char **argv, qv_bootblock_t *block);
// Tries each directory of a ";"-separated list; true when the module is loaded and its entry found.
bool qvbload(void *helper, const char *dirlist, qv_bootblock_t *block);
// Applies "-set NAME VALUE" (names from table) and "-rtrace VALUE".
void qvbsetopt(int argc, char **argv, const qvb_setname_t *table, size_t count);
// Activation callback of a boot; releases a booted kernel and unloads its module.
int qvbsetroot(qv_kernel_t *root);
void qvbrelease(qv_kernel_t *root);
// Writes a boot or fatal text: flag 1 standard error, flag 2 the event log (syslog and standard error),
// flag 4 a message box (standard error here). Returns 0.
hs_rc_t qvbconsole(const char *text, size_t length, int flags);
// Sets each listed environment variable that is present to the empty text (list ends with null).
void qvbclearenv(const char *const *list);

// The active kernel root (null before a boot activated one).
qv_kernel_t *qvbgetroot(void);

// Kernel service shims (statuses are the kernel's own).
int64_t qvmemlimit(int64_t limit);
qv_rc_t qvlookup(const char16_t *name, size_t length, char16_t *out, size_t *inout_length, int flags);
qv_rc_t qvexcstat(void);
[[noreturn]] void qvthrend(int32_t code);
int qvbevent(const char *source, int type, int category, uint32_t id, const void *sid, int count, size_t size,
             const char **strings, const void *data, int narrow);
bool qvcas(int64_t *word, int64_t expected, int64_t value);
