// A catalog entry served from memory: records handed to the format library's entry reader without an
// engine, for the fuzz target and the benchmark of user formats (and any caller holding an entry's bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsmem.h"
#include "hsrc.h"
#include "xfload.h"

// Reads an entry whose records lie one after another in `bytes`, each as a 16-bit little-endian length and
// its bytes, into a new pool (the cache lock held when references may load). 0 with the loaded format in
// *out (free it with xfmemfree), or the reader's status.
hs_rc_t xfmemload(const unsigned char *bytes, size_t size, int kind, xf_ufmt_t **out);
void xfmemfree(xf_ufmt_t *f);
