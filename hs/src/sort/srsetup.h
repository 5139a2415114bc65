// One sort of the SQL executor through the sort work-file library: collating sequence, option words, the
// executor's buffers and callbacks around one sorrun.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "srfile.h"

struct xm_pool_t;
struct sr_sqlsort_t;

// Option switches of a request, set from its flag word.
constexpr uint32_t SRQ_OUTBUF = 0x2;    // an output buffer of `outsize` bytes (clears the row buffer switch)
constexpr uint32_t SRQ_ROWBUF = 0x10;   // a row buffer of `rowlen` bytes
constexpr uint32_t SRQ_DIAG = 0x200, SRQ_LIST = 0x100, SRQ_MESSAGE = 0x80;
constexpr uint32_t SRQ_SWITCHES = 0x400 | 0x8 | 0x2 | 0x10 | 0x200 | 0x100 | 0x80 | 0x4 | 0x20;

// The caller's start callback: 0, or 1 when it did the work itself (no buffers, no sort); else a failure.
using srq_startfn_t = hs_rc_t (*)(sr_sqlsort_t *rq, void *arg);
using srq_endfn_t = void (*)(sr_sqlsort_t *rq, void *arg);

struct sr_sqlsort_t {
  uint32_t flags = 0;          // request flag word
  char collate[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};  // collating sequence, blank-padded
  uint8_t *xlate1 = nullptr, *xlate2 = nullptr;  // its translation tables (256 bytes each), or null
  int32_t sortwkno = 0;        // option SORTWKNO
  char technique[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};  // option TECHNIQUE
  uint64_t memsize = 0;
  int32_t keylen = 0, datalen = 0;  // key bytes and bytes after the key of one entry
  // Where the key's last 8 bytes hold the entry's arrival number (big-endian, rising from entry to entry, so
  // that no two keys are equal), their offset; -1 none. The sort may then order the entries faster.
  int32_t seqoff = -1;
  int32_t rowlen = 0;          // row size (row buffer)
  int32_t outsize = 0;         // output buffer size
  xm_pool_t *pool = nullptr;   // work pool; null: the calling thread's
  srq_startfn_t start = nullptr;
  sor_feedfn_t input = nullptr;
  sor_dlvfn_t output = nullptr;
  srq_endfn_t end = nullptr;
  void *arg = nullptr;
  const int32_t *cancel = nullptr;
  // Set by srsetup.
  uint32_t switches = 0;
  unsigned char *outbuf = nullptr, *rowbuf = nullptr;
  hs_rc_t result = 0;
};

// Runs one sort of the request; the status is also kept in rq->result.
hs_rc_t srsetup(sr_sqlsort_t *rq);
