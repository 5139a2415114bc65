// The release of the kernel extension object (the Hadoop file-system service) the host services keep.
#pragma once

// When the kernel record holds the extension object: moves the kernel's pending messages into the log,
// releases the object and clears it, so the next use loads it anew. Does nothing otherwise.
void hskextfree(void);
