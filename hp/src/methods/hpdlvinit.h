// Delivery thread state: what one delivering thread (a driver or a WHERE worker) owns: its read cursor and
// read buffer, the send area that collects rows until a block is full, and the routine that sends a full
// block. Prepared by hpdlvinit, released by its thread-exit routine hpdlvexit; rows enter through
// hpdlvappend, the step every row emitter shares.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_trn_t;
struct hp_whctx_t;
struct hp_dlvslot_t;
struct hp_scan_t;
struct da_iocb_t;
struct da_iovec_t;
struct xg_plan_t;
struct wh_node_t;

// State flags (hp_dlvthr_t::flags).
constexpr uint32_t HP_DT_CURSOR = 0x1;     // open a read cursor of its own and a read buffer
constexpr uint32_t HP_DT_RANDOM = 0x4;     // random-access reading: read buffer sized by RANIOBUFMIN
constexpr uint32_t HP_DT_WORKER = 0x10;    // worker of a multi-thread driver: takes the send mutex per block;
                                           // its exit does not end the delivery
constexpr uint32_t HP_DT_DELROWS = 0x20;   // cursor mode 0x99 instead of 0x19
constexpr uint32_t HP_DT_ROWNUM = 0x40;    // every row is preceded by its 8-byte row number
constexpr uint32_t HP_DT_SORT = 0x80;      // rows go to the thread's sorter, not to the socket
constexpr uint32_t HP_DT_COMP = 0x100;     // compression area present
constexpr uint32_t HP_DT_NOEXIT = 0x200;   // no thread-exit routine is registered
constexpr uint32_t HP_DT_SOCKET = 0x400;   // the send routine writes on the socket
constexpr uint32_t HP_DT_CURNUMS = 0x1000; // the cursor returns row numbers (cursor mode bit 0x2000)
constexpr uint32_t HP_DT_GRPOUT = 0x2000;  // the sender of merged group-by results (transfer blocks of result records)
constexpr uint32_t HP_DT_EODNEXT = 0x4000; // the next block is the state's last and the end-of-data word follows it at
                                           // once: the block is handed to the socket with MSG_MORE, so that the
                                           // word's send takes both to the client in one segment and one wake-up
constexpr uint32_t HP_DT_PREPARED = 0x80000000u;  // cleared by the normal end of the thread

struct hp_dlvthr_t;
using hp_dlvsend_t = hs_rc_t (*)(hp_dlvthr_t *st);

// The cursor window: where the cursor puts the rows and row numbers of its next read.
struct hp_dlvwin_t {
  unsigned char *rows;
  int64_t *rownums;
  int64_t first;     // first row number (-1 before the first read)
  int32_t filled;
};

// One delivering thread's state (hsmemcal, zeroed).
struct hp_dlvthr_t {
  uint32_t flags;
  hp_yoehdl_t *handle;
  void *owner;                  // hsthrid of the creating thread: written into dlv_send_owner under lock_a
  hp_trn_t *trn;                // the handle's read transcoder, null when none
  int64_t *rownums;             // rows-per-send entries; also the row-id batch buffer of index strategies
  unsigned char *send;          // rows-per-send times stride
  unsigned char *comp;          // send size bytes with compression: length word, then the compressed bytes
  int32_t rows_per_send, send_size, stride, rows_pending, bytes_pending;
  int32_t rdbuf_size, rows_per_rdbuf;
  da_iocb_t *cursor;
  unsigned char *rdbuf;         // row-number array (when the cursor returns them), then the row area
  da_iovec_t *rdvec;            // the transfer element attaching the read buffer to the cursor
  hp_dlvwin_t window;
  hp_whctx_t *member;           // member whose unit is being worked
  int32_t unit, block, batch;
  wh_node_t *wtree;             // the thread's own copy of the member's WHERE tree
  hp_dlvsend_t sendfn;          // writes the pending block (or passes it on)
  hp_dlvsend_t endfn;           // optional, run once after the last row
  void *sorter;                 // the thread's sorter with flag HP_DT_SORT
  int32_t holds_share;          // 1 while the state holds the table's read share
  hp_dlvslot_t *slot;           // the worker's slot, null for drivers
  int32_t worker;
  xg_plan_t *keepplan;          // moves only the kept columns, null when none
  hp_scan_t *scan;
  unsigned char *reply;         // reply buffer of index-point deliveries, grown on demand
  int32_t reply_cap;
  int32_t ipt_sent;             // index-point portion: a block went out
  hs_rc_t deferred;             // transcoding failure noted by the raw block sender
  // Hidden columns among the kept ones: byte ranges of the delivered row overwritten before a block goes out.
  struct hp_maskrng_t *fills;
  int32_t nfills;
  // The reader of rows read again once their record lock is granted (LockBuffer), made on first use.
  struct hp_rdpair_t *relock;
};

// Prepares a state for the calling thread (flags HP_DT_*). On failure the state may be partly built; it is
// released by its exit routine (or by hpdlvexit when HP_DT_NOEXIT was given and the caller calls it).
hs_rc_t hpdlvinit(hp_yoehdl_t *t, uint32_t flags, hp_dlvthr_t **out);
// The thread-exit routine of a state: a state still marked prepared stops the whole delivery; frees
// everything; the state of a single-stream sender ends the delivery (end-of-delivery routine).
void hpdlvexit(void *state);
// Row append: puts one row (the table's row of `member`'s table, member-local number `rownum`) into the send
// area, transcoded and cut to the kept columns; a full area is sent. 0 or the status that stops the emitter.
hs_rc_t hpdlvappend(hp_dlvthr_t *st, const void *row, int64_t rownum);
// Sends what is pending (0 when nothing is).
hs_rc_t hpdlvflush(hp_dlvthr_t *st);

// The socket send routines (hpdlvsend).
hs_rc_t SendCompressed(hp_dlvthr_t *st);
hs_rc_t SendUncompressed(hp_dlvthr_t *st);
// Checks every pending row before a block is sent with record-level locks: rows locked by another owner keep
// their row number negated; a row whose lock this open now holds is read again (the lock may have waited for
// another connection, which changed or deleted it meanwhile) and goes out as it stands, or is dropped with
// its lock let go when it is gone or no longer meets the member's WHERE clause; other deleted rows are
// dropped. No lock is waited for while the read share is held. 0 or the failure.
hs_rc_t LockBuffer(hp_dlvthr_t *st);
// The raw block sender of whole-table scans: n rows without row numbers.
hs_rc_t hpswsblk(hp_dlvthr_t *st, unsigned char *rows, int32_t n);
