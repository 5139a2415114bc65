// Small services of the B-tree and index layer: the index layer's assertion line.
#pragma once

// Logs "Assertion failed in file <file>, line <line>" and lets the caller go on; always 0. The caller returns
// a status of its own where it has one.
int ixassert(const char *file, int line);
