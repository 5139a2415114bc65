// The parallel join's index method: the key ranges of a parallel join index, taken one at a time by the
// workers, each range joined on its own; ranges that a table's own WHERE rules out are skipped.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hsrc.h"
#include "pjx.h"

struct sql_node_t;
struct sql_stmtctx_t;
struct sql_sym_t;
struct pllj_state_t;
struct pllj_worker_t;

// One key range of the index: key length and type (1 numeric), then for each table, in the join's order, its
// block (rows in the range, key values in the range, the most rows of one key, flags with 0x1 "stored in key
// order", first and last row) and its low and high key. The reader of the index file fills these.
using pllj_range_t = pjx_entry_t;

// The range WHERE template of one table: IN (key column, SET (RANB (low, high))), under an AND with the
// table's own WHERE when it has one.
struct pllj_rngtmpl_t {
  sql_node_t *root = nullptr;  // the AND, or the IN
  sql_node_t *in = nullptr, *name = nullptr, *set = nullptr, *range = nullptr, *low = nullptr, *high = nullptr;
};

// What the index method adds to the parallel join's state.
struct pllj_rng_t {
  std::mutex rangelock;  // taking a range and preparing both tables for it
  int32_t count = 0;     // ranges in the index
  int32_t order = 0;     // the index names the join's second table first
  pllj_range_t *ranges = nullptr;  // in the statement pool
  int32_t next = 0;      // the next range to take (under the range lock)
  int32_t keytype = 0;   // 1 numeric, 2 character
  int32_t keylen = 0;    // bytes of each key value in the index
  sql_sym_t *keysym[2] = {};  // the key column of each table
  const sql_node_t *where[2] = {};  // each table's own WHERE, or null
  pllj_rngtmpl_t tmpl[2];
  // Per range: the block whose keys bound it, whether its low key is in the range, and whether it is open
  // below or above (the first and last ranges of an outer join take every key beyond them).
  std::vector<int32_t> boundside;
  std::vector<uint8_t> lowin, openlow, openhigh;
  std::vector<int32_t> live;  // the ranges that take rows, in key order
  // Each table's rows of each range (row pointers into the gathered rows), filled by the driver.
  std::vector<std::vector<const char *>> rows[2];
  int32_t planned = 0;   // threads planned
};

// Test hook: the most worker threads the index method's driver may start (negative: no limit); a start
// beyond it fails as a failed thread creation.
extern std::atomic<int32_t> pllj_rngthrlimit;

// Chooses the method of an accepted join: the index method when the join has one key, both tables are in one
// library and their parallel join index is current (a stale or unusable index prints "Parallel Join Index is
// stale, needs rebuilding"); otherwise, and under PLLJMAGIC=200, the merge method.
void PllRngChoose(sql_stmtctx_t *ctx, sql_node_t *node, pllj_state_t *st);
// The index method's driver and worker thread routines.
void *PllRngDriver(void *node);
void *PllRngThread(void *worker);
// Whether the WHERE node can be true for the rows of the range of table t (key values between the table's
// low and high key of the range): *result 1 always true, 2 always false, 0 possibly true. 0, or a failure.
hs_rc_t PllRngTest(sql_stmtctx_t *ctx, const sql_sym_t *keysym, const sql_node_t *node, const pllj_range_t *range,
                   int32_t t, int32_t *result);
// Gives back the heap the index method's state holds (at the join step's term).
void PllRngFree(pllj_state_t *st);
