// The append context: one per append thread of an open table, owned by that thread. It holds the output
// cursor and its row vector, the receive and gather buffers, the index handles the append keeps in step and
// the index workers' hand-out state, and the routine that ends the append.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "daiocb.h"
#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_ixhdl_t;
struct hs_thread_t;
struct pl_loader_t;
struct pl_ixpair_t;
struct hp_addctx_t;

// Context flags.
constexpr uint32_t HP_AC_LOADER = 0x1;     // the parallel loader was started
constexpr uint32_t HP_AC_SORTSET = 0x2;    // set up for the body that sorts keys after the append
constexpr uint32_t HP_AC_EXITSET = 0x4;    // set up for the body that adds every key during the append
constexpr uint32_t HP_AC_IXINIT = 0x10;    // index maintenance initialised
constexpr uint32_t HP_AC_THREADED = 0x20;  // index workers run on threads of their own
constexpr uint32_t HP_AC_UNIQONLY = 0x40;  // only the unique indexes are kept in step
constexpr uint32_t HP_AC_FLUSHDUE = 0x80;  // an index flush is pending (replace mode)
constexpr uint32_t HP_AC_GATHER = 0x100;   // small blocks are gathered up to the table's I/O block

// One index worker: its context and its thread.
struct hp_addslot_t {
  hp_addctx_t *ctx = nullptr;
  hs_thread_t *thread = nullptr;
};

struct hp_addctx_t {
  // The end of the append (context, commit); cleared once it has run.
  hs_rc_t (*finish)(hp_addctx_t *c, int32_t commit) = nullptr;
  hp_yoehdl_t *t = nullptr;
  da_iocb_t *cursor = nullptr;
  // The row vector bound to the cursor: rows, count and first observation (-1 until set).
  da_iovec_t vec;
  int32_t rcvsize = 0;
  uint8_t *rcvbuf = nullptr;
  int32_t wrsize = 0;
  int32_t gathered = 0;
  uint8_t *gatherbuf = nullptr;
  int64_t batchfirst = 0;
  int64_t firstnew = 0;
  int64_t rowsbefore = 0;
  int64_t nextobs = 0;  // the parallel-load body: the observation the next fed row gets
  pl_loader_t *loader = nullptr;
  pl_ixpair_t *pairs = nullptr;
  uint32_t flags = 0;
  hs_rc_t deferred = 0;
  uint8_t *replrow = nullptr;
  hs_rc_t (*ixappend)(hp_addctx_t *c) = nullptr;
  int32_t nix = 0;
  hp_ixhdl_t **ix = nullptr;
  int32_t nworkers = 0, capworkers = 0;
  hp_addslot_t *slots = nullptr;
  // Guards the hand-out below and, for the workers, the handle's stop flag.
  std::mutex mtx;
  std::condition_variable work, done;
  int32_t nextix = 0;
  int32_t ixdone = 0;
  int32_t busy = 0;  // workers inside an index step
  hs_rc_t batcherr = 0;
  int32_t shrstate = 0;  // 2 while the dynamic lock is held for update
  int64_t segsize = 0;   // the index segment size in rows
};

// A zeroed context from the process pool, and its release (the object only; the parts are the finish
// routine's).
hp_addctx_t *hpaddnew();
void hpadddel(hp_addctx_t *c);
