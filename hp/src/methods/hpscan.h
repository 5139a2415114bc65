// The scan object: a whole table, or a range of its observations, read in large row blocks that a caller's
// block routine works on; for tables whose rows cost work to decode (compressed, enciphered, padded blocks) a
// reader thread fills the next buffer while the caller works on the current one. Also the record-transfer
// plan of an open table's kept columns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "hsrc.h"

struct da_iocb_t;
struct da_iovec_t;
struct hp_yoehdl_t;
struct hs_thread_t;
struct xg_plan_t;

constexpr hs_rc_t HP_SCAN_RC_NOMEM = hs_rc(0x8000034C);    // no memory for the scan or its smallest buffer
constexpr hs_rc_t HP_SCAN_RC_LOCK = hs_rc(0x8000038A);     // a lock, condition or wait failed
constexpr hs_rc_t HP_SCAN_RC_THREAD = hs_rc(0x8000035E);   // the reader thread could not start
constexpr hs_rc_t HP_SCAN_RC_STOPPED = hs_rc(0x8000033E);  // stopped through the open handle's stop flag

// The block a block routine receives: rows, their observation numbers (null when consecutive), the row count
// and the observation of the first row (-1 after the end of the data).
struct hp_scanblk_t {
  unsigned char *rows;
  int64_t *obs;
  int32_t count;
  int64_t first;
};

// One buffer: list link, the cursor's transfer element, the block; the rows (and the observations) follow.
struct hp_scanbuf_t {
  hp_scanbuf_t *next;
  da_iovec_t *vec;
  hp_scanblk_t blk;
};

// Block routine: 0 to go on, anything else ends the scan with it. `end` is the scan's end observation.
using hp_scanfn_t = hs_rc_t (*)(void *arg, int64_t first, hp_scanblk_t *blk, int64_t end);

struct hp_scan_t;
using hp_scanrun_t = hs_rc_t (*)(hp_scan_t *s, hp_scanfn_t fn, void *arg, void *extra);

struct hp_scan_t {
  int64_t start = 1;         // first observation to read
  int64_t end = 0;           // last observation to hand out; 0: to the end
  int32_t nbufs = 0;         // 1: read in the caller's thread; 2: reader thread
  int32_t bufbytes = 0;      // row bytes of one buffer
  int32_t bufrows = 0;
  hp_scanrun_t run = nullptr;
  hp_yoehdl_t *table = nullptr;
  da_iocb_t *cursor = nullptr;
  unsigned char *area = nullptr;  // all buffers
  size_t areasize = 0;
  hp_scanbuf_t *bufs[2] = {};
  bool obsarray = false;     // buffers carry observation numbers
  hs_thread_t *reader = nullptr;
  std::mutex fullmx, emptymx;
  std::condition_variable fullcv, emptycv;
  hp_scanbuf_t *full = nullptr, *fulltail = nullptr, *empty = nullptr;
  int32_t callerwaits = 0, readerwaits = 0;
  std::atomic<int32_t> readerr{0};  // first failure of the reader (or of a wait)
  std::atomic<int32_t> stop{0};     // set by the caller (its failure, or 0x8000033e at close)
};

// Opens a scan of the open table with at least `rows` rows per buffer where the budget allows. 0 or a status.
hs_rc_t hpscanopen(hp_yoehdl_t *t, int32_t rows, hp_scan_t **out);
// The run routines: 0 at the end of the table, or the first failure.
hs_rc_t hpscan1(hp_scan_t *s, hp_scanfn_t fn, void *arg, void *extra);
hs_rc_t hpscanmt(hp_scan_t *s, hp_scanfn_t fn, void *arg, void *extra);
// The reader thread of two-buffer mode.
void *hpscanrd(void *scan);
// Stops the reader if it runs and frees everything; null accepted; 0.
hs_rc_t hpscanclose(hp_scan_t *s);
// The record-transfer plan of the handle's kept columns: one move per kept column from its place in the
// table's row to its place in the delivered row. 0 (a null plan without kept columns) or the first failure.
hs_rc_t hpkeepplan(hp_yoehdl_t *t, xg_plan_t **out);

// The allocator of the buffer area (the C heap): replaceable so that a shortage can be shown.
extern void *(*hp_scan_alloc)(size_t bytes);
