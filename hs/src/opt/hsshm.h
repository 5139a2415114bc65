// Named shared memory blocks: a process creates up to 19 blocks (identifiers 1 to 19) that other processes of
// the same user map by identifier. Blocks are POSIX shared memory, created exclusively with mode 0600 under a
// name that holds the creating process id, so two servers on one host never meet.
#pragma once

#include <sys/types.h>
#include <cstddef>

constexpr int HS_SHM_RDONLY = 0x400;  // hsshmat: map read-only

// Creates a block of `size` bytes (zero-filled). Only kind 1 is accepted; the block is always private to the
// user of the process, whatever `permissions` says. Answers the identifier (1 to 19) or -1.
int hsshmget(int kind, size_t size, int permissions);
// Maps a block by identifier: one this process created, else one created by the owner process (see
// hsshmowner). `address` must be null. Answers the mapped address or null (also when the block is not
// private to this process's user).
void *hsshmat(int identifier, void *address, int flags);
// Releases a block this process created: its name is removed and its slot freed; mappings stay valid until
// unmapped. kind must be 1 (else -1); answers 0.
int hsshmdt(int identifier, int kind);
// Sets the process whose blocks hsshmat maps when the identifier is not one of this process's own blocks
// (0, the default, means the parent process).
void hsshmowner(pid_t pid);
// Size of a mapped block (0 when the identifier names no block this process can see).
size_t hsshmsize(int identifier);
