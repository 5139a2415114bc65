// The sorted COPY: the source's rows sorted by the server's parallel sort and written to the target's data
// files in sorted order, by one writer or by a team of writer threads that each write whole chunks inside
// one target partition (the files pre-extended first, so that positioned writes need no further
// coordination).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "hsrc.h"
#include "sqpcopy.h"

struct da_fid_t;

// The parallel sort as the statements reach it, filled by the data server at start: sorts rows first to
// last (0: to the end) of the table by the signed 1-based column numbers (negative: descending) and hands
// every sorted batch to `out` (the user word, the first row, the stride between rows, the count); a non-zero
// answer of `out` stops the sort, which answers it.
using sqp_sortout_t = hs_rc_t (*)(void *user, const uint8_t *rows, int32_t stride, int64_t count);
struct sqp_sortvec_t {
  hs_rc_t (*sort)(da_fid_t *table, std::atomic<int32_t> *stop, int64_t first, int64_t last, int32_t nkeys,
                  const int32_t *keys, sqp_sortout_t out, void *user);
};
sqp_sortvec_t *sqpsortvec(void);

struct sqp_sortcopy_t;

// One writer thread's slot: its thread, number, block buffer, output stream and rows written.
struct sqp_sortthr_t {
  sqp_sortcopy_t *owner = nullptr;
  std::thread thread;
  int32_t no = 0;
  std::vector<uint8_t> block;
  sqp_copycur_t *cur = nullptr;
  int32_t rowsperblock = 0;
  int64_t written = 0;
};

// The sorted-copy state of one COPY statement.
struct sqp_sortcopy_t {
  vn_mem_t *tgt = nullptr;
  int32_t reclen = 0;
  int64_t rpp = 0;             // the target's rows per partition (0: one file)
  int64_t rows = 0;            // rows to copy (the files are pre-extended by them)
  int32_t maxthreads = 0;      // most writer threads (0: the processors)
  int32_t blockbytes = 65536;
  int64_t taken = 0, handed = 0;
  hs_rc_t firsterr = 0;        // -1: stop
  int32_t waiting = 0, writing = 0;
  std::mutex lock;
  std::condition_variable avail, done;
  const uint8_t *next = nullptr;  // the current batch: next row, stride, rows left
  int32_t stride = 0;
  int64_t left = 0;
  int64_t nextrow = 1;
  std::vector<sqp_sortthr_t> slots;
  bool setup = false;
};

// The sort's per-batch callback (user word: the state): writes the batch before it returns; the first
// error.
hs_rc_t SetupSorted(void *user, const uint8_t *rows, int32_t stride, int64_t count);
// The tear-down of the writers: waiting ones stop, every thread is joined and every stream closed (the
// statistics line of each when `stats`). The first failure of the writers or of the closes, or 0.
hs_rc_t sqpsortend(sqp_sortcopy_t *s, bool stats);
// A writer thread.
void sqpsortout(sqp_sortthr_t *slot);
// The size of the chunk a writer takes at output row `next` with `left` rows in the batch: up to the end of
// the partition holding the row (P rows a partition; 0: the whole rest).
int64_t sqpsortchunk(int64_t rpp, int64_t next, int64_t left);
// Runs the sorted copy of `src` rows first..last into `tgt` by the keys; the writers' statistics go to the
// log when `stats`. 0 or the first failure; no writer thread is left.
hs_rc_t sqpsortcopy(vn_mem_t *src, vn_mem_t *tgt, int64_t first, int64_t last, int32_t nkeys, const int32_t *keys,
                    std::atomic<int32_t> *stop, int32_t maxthreads, bool stats);
