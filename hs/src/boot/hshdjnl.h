// The kernel's in-memory journal of the Hadoop services and the set-up of the Hadoop and JNI extension.
#pragma once

#include "hsrc.h"

// Creates "HDFS in-memory Journal" (0x10000 bytes) when the kernel state has none: 0 made or present, 1 not.
int hshdjnlnew(void);
// Under the kernel's Hadoop lock: makes the journal when missing, loads "qvhdjn2" when not loaded and, when
// loaded now, hands it the journal, the configuration and its settings, draining the journal to the log
// after each call. 0 ready, 1 not ready.
int hshdjnlget(const char *configuration);

struct qv_ext_t;
// The Hadoop and JNI extension once hshdjnlget has loaded it, else null.
qv_ext_t *hshdjnext(void);
// Finds the process's Java compiler once, under the extension's lock: attaches the calling thread and asks
// the compiler provider, keeping its object as a global reference. True when the extension is loaded and the
// compiler is (or already was) found; false without the extension, a machine to attach to, or a compiler.
bool hshdjnjavac(void);
