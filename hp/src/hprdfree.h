// A record reader pair of an open table (a buffer with a record reader) and its release.
#pragma once

#include "hsrc.h"

struct hp_reader_t;

struct hp_rdpair_t {
  void *buf;              // process pool
  hp_reader_t *reader;    // process pool; closed with hprdclose
};

// Frees a reader pair: its buffer, its reader (closed, then freed) and the pair. Null accepted.
void hprdfree(hp_rdpair_t *pair);
