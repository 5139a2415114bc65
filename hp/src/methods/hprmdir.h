// Removing a directory tree (the directories of TEMP=YES libraries).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct HPDGCB;

constexpr hs_rc_t HP_RC_RMDIR = hs_rc(0x80000219);   // the tree could not be removed


// Removes the directory `path` (`len` bytes) with everything under it; a missing directory is 0. Symbolic
// links are removed, never followed. `hfs` is the library's Hadoop file system, or null for a local path.
hs_rc_t hprmdir(HPDGCB *gcb, const char *path, int32_t len, void *hfs);
