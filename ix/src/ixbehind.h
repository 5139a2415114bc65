// The writer of a large sorted load: one thread per update object that takes the load's big writes (the key
// tree pool's grouped writes, the list stage) off the thread that builds the index, one write at a time, so
// that the builder fills its next buffer while the last one is copied into the page cache. The writer is the
// only user of the component files while a write is in flight: every other use waits for it first
// (ixbhidle), and each owner of a write takes its outcome back itself (ixbhtake) before it reuses the
// write's buffer or relies on the bytes being in the file.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_ixh_t;
struct ix_behind_t;

// The owners of writes: the key tree's page pool and the list stage of the update object.
constexpr int IX_BH_POOL = 0, IX_BH_STAGE = 1;

// A write handed over: `len` bytes from `data` at `off` of `file`. With `pages` (n pointers of `pgsize`
// bytes each, null for a page already in `data`) the writer first gathers those pages into their places in
// `data` (len is then n × pgsize); they must not change until the outcome is taken.
struct ix_bhjob_t {
  da_ixh_t *file = nullptr;
  uint8_t *data = nullptr;
  int32_t len = 0;
  int64_t off = 0;
  const uint8_t *const *pages = nullptr;
  uint32_t npages = 0, pgsize = 0;
};

// Starts a writer: null when its thread or memory could not be had (the caller then writes itself).
ix_behind_t *ixbhnew();
// Waits for the write in flight (of either owner), then hands `job` to the writer; the caller keeps the
// job's buffers until it takes the outcome.
void ixbhput(ix_behind_t *w, int owner, const ix_bhjob_t &job);
// Waits until no write is in flight. A null writer has none.
void ixbhidle(ix_behind_t *w);
// Waits until no write is in flight and takes the outcome of the owner's last write not taken yet: 0 written
// whole, -1 failed, 1 none handed over.
int ixbhtake(ix_behind_t *w, int owner);
// Waits for the write in flight, ends the thread and frees the writer (null accepted). Outcomes not taken
// are dropped: their owners take them before (a pool or stage that still holds a write is given back
// first).
void ixbhfree(ix_behind_t *w);
// Sorted loads start their writer once their files hold this many bytes (tests lower it to reach the
// writer with small loads).
int64_t ixbhfrom();
void ixbhsetfrom(int64_t bytes);
// Writes handed to writers in the process so far (tests see that a load wrote behind).
int64_t ixbhwrites();
