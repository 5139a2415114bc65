// Worker queues of the parallel operators: fixed-size row buffers handed between producer and consumer
// threads through a free list and a full list under one lock, with a close status that wakes every waiter
// and answers every later call; a closed queue can be reopened empty or re-read from its retained buffers.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "hsthread.h"

constexpr hs_rc_t PLLQ_RC_NOMEM = hs_rc(0x80010003);  // no memory, or the lock or a condition could not be made
constexpr hs_rc_t PLLQ_RC_OPEN = hs_rc(0x80010005);   // reset or clear of a queue still open
constexpr hs_rc_t PLLQ_EOD = 65537;                   // the close status of a pass that ended normally

// A row buffer; its data area of a x b bytes follows it.
struct pllq_buf_t {
  pllq_buf_t *link;   // next buffer in its list
  uint8_t *data;      // the data area
  int64_t readoff;    // bytes the consumer has read
  int32_t rowsread;   // rows the consumer has read
  int32_t rows;       // rows the producer put in
};

struct pllq_t {
  int32_t count;      // buffers, fixed at creation
  int32_t a, b;       // sizing factors: a x b data bytes a buffer
  int64_t total;      // bytes of the whole block
  int64_t stride;     // bytes a buffer with its header, a multiple of 8
  hs_holder_t lock;
  hs_holder_t fullcond;  // a full buffer may be there
  hs_holder_t freecond;  // a free buffer may be there
  pllq_buf_t *fullhead, *fulltail;
  pllq_buf_t *freehead, *freetail;
  int32_t bufsput;    // full buffers queued since creation
  int32_t rowsput;    // rows of those buffers
  int32_t consumers;  // threads waiting on the full condition
  int32_t producers;  // threads waiting on the free condition
  int32_t freewaits;  // times a producer had to wait
  int32_t fullwaits;  // times a consumer had to wait
  int32_t status;     // 0 open, else the close status
};

// The counters pllqstat copies, in this order.
struct pllq_stat_t {
  int32_t a, b, count, bufsput, rowsput, freewaits, fullwaits;
};

// Makes a queue of c buffers of a x b data bytes, all on the free list in address order. *out is set to null
// first; 0x80010003 when the memory, the lock or a condition cannot be had (no queue is made then).
hs_rc_t pllqnew(int32_t a, int32_t b, int32_t c, pllq_t **out);
// Waits for a free buffer: 0 with it (emptied), or the close status (*buf then not set).
hs_rc_t pllqfreeget(pllq_t *q, pllq_buf_t **buf);
// Queues a full buffer; returns the status (a closed queue does not take it).
hs_rc_t pllqput(pllq_t *q, pllq_buf_t *buf);
// Waits for a full buffer: 0 with it; else the status with *buf null. After a positive close the buffers
// already queued still come; after a negative one nothing more.
hs_rc_t pllqget(pllq_t *q, pllq_buf_t **buf);
// Gives a buffer back to the free list; returns the status (a closed queue does not take it).
hs_rc_t pllqfreeput(pllq_t *q, pllq_buf_t *buf);
// Closes an open queue with `status` (non-zero) and wakes every waiter; returns the unlock's result.
hs_rc_t pllqclose(pllq_t *q, hs_rc_t status);
// Reopens a closed queue with every buffer free and empty; 0x80010005 when it is open.
hs_rc_t pllqreset(pllq_t *q);
// Queues again, on a closed queue, every buffer that holds rows (the others go free); the status stays.
// 0x80010005 when it is open.
hs_rc_t pllqclear(pllq_t *q);
// Copies the counters without the lock (a snapshot).
void pllqstat(const pllq_t *q, pllq_stat_t *st);
// Destroys the conditions and the lock and frees the queue; null accepted. No thread may use it any more.
void pllqfree(pllq_t *q);
