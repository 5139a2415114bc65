// The Hadoop pushdown state of an open table (made by the Hadoop WHERE pushdown) and its release, and the
// release of the prepared job in the table's Hadoop acceleration block.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_hdacc_t;

constexpr int HP_HDP_NBUF = 20;

// Every block the state holds comes from hsmemget and is also listed in one or both allocation lists, so
// that a pushdown stopped half-way can still release what it made.
struct hp_hdpst_t {
  void *bufs[HP_HDP_NBUF];   // the state's buffers
  char *path;                // the generated file, removed with the state
  void **splits[2];          // two tables of per-split buffers
  int32_t nsplits[2];
  void **alloc[2];           // two allocation lists: pointers with their counts
  int32_t nalloc[2];
};

// Releases the table's pushdown state (nothing when it has none): each block leaves both allocation lists
// before it is freed, so nothing is freed twice; the generated file is removed; the prepared job of its
// acceleration block goes too (hpfrhdpjob). Always 0.
hs_rc_t hpfrhdp(hp_yoehdl_t *t);
// Releases the job part of an acceleration block and zeroes it (null accepted): an open result file is
// closed; the texts of every list are freed, the three texts the job settings share with the block (jar
// path, narrow working directory, narrow work directory) once; the local source directory is removed with
// what it holds when the preparation made it (a source directory the domain names stays). The gate's lists
// and the block itself stay. Also releases the job part of the table's block (hpfrhdp).
void hpfrhdpjob(hp_hdacc_t *block);
