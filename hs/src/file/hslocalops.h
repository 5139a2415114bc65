// A write fault hook on the local file-primitive vector hslocalops, for crash tests: the process kills itself
// (SIGKILL) just before a chosen write reaches a file, so that a test sees exactly what the writes before it
// left on disk; or the chosen write fails (EIO) and the process goes on, so that a test sees how the writer
// handles it.
#pragma once

#include <cstdint>

// Arms the hook: the n-th local file write from now on does not happen; the process ends with SIGKILL
// instead. n <= 0 disarms it and gives the vector its own write back.
void hsfaultwrites(int64_t n);
// Arms the hook to fail: the n-th local file write from now on does not happen and reports EIO; the writes
// after it go through. n <= 0 disarms it as hsfaultwrites does.
void hsfailwrites(int64_t n);
// Writes counted since the hook was last armed (also while armed with a count not reached yet).
int64_t hsfaultcount();
