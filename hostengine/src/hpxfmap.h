// The function-name map: the functions the host engine hands on to the server, each with the server's name
// for it, in the host's layout (172 entries of 144 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxfment_t {
  char client[32];      // the host's name, upper case, NUL-padded
  int32_t clientlen;
  char server[52];      // the server's name, NUL-padded
  int32_t serverlen;
  int32_t res92;
  int64_t flags;        // 0x2: the aggregate form
  int32_t res104;
  int32_t index;        // the entry's own position, 0 to 171
  uint8_t res112[32];
};
static_assert(sizeof(hpxfment_t) == 144 && offsetof(hpxfment_t, flags) == 96 && offsetof(hpxfment_t, index) == 108,
              "a map entry is 144 bytes");

constexpr int32_t HPX_FMAPCOUNT = 172;
struct hpxfmap_t {
  hpxfment_t e[HPX_FMAPCOUNT];
};
static_assert(sizeof(hpxfmap_t) == 24768, "the map is 24768 bytes");

// Writes the 172 entries, entry i at position start + i (its index field i). 0.
hs_rc_t hpxfmapinit(int32_t start, hpxfmap_t *map);
