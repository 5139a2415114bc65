// Merge of sorted runs: a caller that has written several sorted record streams (runs) merges them through
// a winner tree into one sorted stream, which it receives block by block in a buffer of its own. The merge
// runs inline in the caller's thread or in a producer thread that fills one half of the caller's buffer
// while the caller consumes the other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hskeybld.h"
#include "hsrc.h"

// Status of a merge stopped by the caller's abort flag or by sor_free (a note: the top bit is clear).
constexpr hs_rc_t SOR_RC_STOP = 1025;

// Merge types: the low 4 bits of the merge flags.
constexpr uint32_t SOR_MERGE_TYPEMASK = 0xF;
constexpr uint32_t SOR_MERGE_UNCHOSEN = 0;  // the option MTMERGE decides
constexpr uint32_t SOR_MERGE_THREADED = 1;
constexpr uint32_t SOR_MERGE_INLINE = 2;

// A run reader's read buffer, seen by a threaded merge that takes a stretch of one run's records at once (keys
// that arrived in order): `look` gives the records that follow the one the reader handed out last for `run`
// and already lie in its buffer, without a read (*records: the first; the count, 0 when none); `pass` hands
// out the first n of them (at most the count of the look before, with no read between) as n reads would. The
// merge calls both from the thread that reads the run, as it calls the reader.
struct sor_runspan_t {
  int64_t (*look)(void *run, const void **records);
  void (*pass)(void *run, int64_t n);
};

// The caller's description of a merge. Records compare by the key builder's compare routine over its
// compared key length (the first bytes of each record) and are its record length long.
struct sor_mergeparm_t {
  const hs_keybld_t *keybld;  // the records' key builder, kept by the caller until sor_free; or null: a fixed
                              // builder (hsiterinit) for keys of `keylen` bytes compared as bytes
  int32_t keylen;             // used when `keybld` is null
  int32_t datalen;            // bytes after the key when `keybld` is null (record length = keylen + datalen)
  const int32_t *abort;       // the caller's abort flag (non-zero stops the merge), or null
  uint32_t flags;             // low 4 bits: merge type; sor_merge_open stores the chosen type back
  const sor_runspan_t *span = nullptr;  // the run reader's look into its buffer (kept until sor_free), or null
};

// The caller's runs, in run order.
struct sor_run_t {
  sor_run_t *next;
  void *run;  // the caller's run handle, handed to the run reader
};
struct sor_runlist_t {
  int32_t count;
  sor_run_t *first;
};

// Delivers the next record of a run: sets *record to it and returns its length (at least the merge's record
// length), 0 at the end of the run, -1 on failure, or a negative status. The record must stay in place until
// the reader is called again for the same run. A threaded merge reads its runs ahead in reader threads: the
// reader may be called for different runs at once (from different threads), never for one run at once, and
// never again for a run after its end or failure.
typedef int32_t (*sor_runread_t)(void *run, void **record);

struct sor_merge_t;

// One read of merged records into the caller's buffer of `capacity` records of `reclen` bytes. In threaded
// mode the buffer given at the first read is used for the whole merge and must stay valid until sor_free.
struct sor_readreq_t {
  int32_t reclen;
  int64_t capacity;
  void *buffer;
  sor_merge_t *merge;
};

// Opens a merge: builds the tree and reads the first record of every run. Null on bad arguments, missing
// memory or a run reader failure.
sor_merge_t *sor_merge_open(sor_mergeparm_t *parm, const sor_runlist_t *runs, sor_runread_t reader);

// Hands back the next block of merged records: *records points into the caller's buffer and *count says how
// many; a count of 0 with status 0 means the merge is exhausted. A capacity of 0 gives 0 and no records, a
// null buffer gives 1. Failures: a run reader's -1 as 0x80000408, its other statuses unchanged, SOR_RC_STOP
// once the abort flag is set; the records placed before a failure come with it.
hs_rc_t sor_read_run_file(void **records, int64_t *count, const sor_readreq_t *req);

// Ends a merge (stopping its producer thread) and frees it; null is accepted.
void sor_free(sor_merge_t *merge);

// The smaller / larger of two numbers in the system's order, in which a missing value sorts before every
// number; the second when they compare equal.
double hsdmin(double a, double b);
double hsdmax(double a, double b);
