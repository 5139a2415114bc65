// The host layer's side of the kernel's launch service: loading it, starting programs with named inherited
// handles, their process objects (id, captured output, exit status, stop), the per-round service call of a
// server loop, and the lookup of the handles this process inherited by name (see qvels.h for the rule).
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "qvels.h"

// Loads the launch service unless it is loaded: 0, or the kernel's status.
hs_rc_t hselsload(void);
// 1 once the launch service is loaded.
int hselsloaded(void);
// Starts a program (loading the service first when needed): 0 with the process object, else a status.
hs_rc_t hslaunch(const qv_elslaunch_t *record, qv_proc_t **out);
// The process id (-1 for none).
int64_t hsprocpid(qv_proc_t *proc);
// Reads captured output: 0 with *got bytes (0 at its end), else a status.
hs_rc_t hsprocread(qv_proc_t *proc, void *buffer, size_t n, size_t *got);
// Waits at most timeout_ms (-1: without limit) for the process to end: 0 with its exit status.
hs_rc_t hsprocwait(qv_proc_t *proc, int64_t timeout_ms, int *status);
// Stops the process unless it ended, and reaps it.
hs_rc_t hsprocstop(qv_proc_t *proc);
// Frees the process object (null: nothing).
void hsprocfree(qv_proc_t *proc);
// The per-round service call of a server loop.
hs_rc_t hselsround(void);
// The descriptor this process inherited under the name, -1 when none.
int hsinhandle(const char *name);
// Copies everything read from the inherited descriptor in to out until in reaches its end (or fails):
// 0 then, 1 when a write to out fails. The logger and the audit filter are this loop.
int hsinhcopy(int in, int out);
