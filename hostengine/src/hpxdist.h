// Distribution options of an open on a distributed library: the DIST* data set options parsed from the
// host's tokens into the open's record mesgridopts_t, the grid layer's message flags that DISTMSG sets, and
// the validation with defaults that the grid open runs before anything goes to the grid.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxdsopt_t;
struct mesgridecb_t;
struct mesgridtab_t;

// A distribution variable's name: not terminated; the column number is the data path's.
struct mesgridname_t {
  char name[32];
  int16_t len;
  int32_t col;
};

// Distribution type and append bits.
constexpr uint64_t MG_ROUNDROBIN = 1, MG_LINEAR = 2, MG_BYGROUP = 4;
constexpr uint64_t MG_REPLACE = 1, MG_ADD = 2, MG_COMPRESS = 4;

// The distribution options of one open, zero-filled from the grid pool.
struct mesgridopts_t {
  uint64_t reserved0;
  uint64_t reserved1;
  uint64_t disttype;
  uint64_t blocksize;
  uint32_t blockno;
  uint64_t nodeblocksize;  // a percentage until validation makes it bytes
  uint64_t obscount;
  int32_t seed;
  uint8_t seedunit;        // 1 per node, 2 per CPU
  int32_t nvars;
  mesgridname_t *vars;
  uint64_t append;
  char mapname[32];
  int16_t mapnamelen;
  int32_t repfactor;
  int32_t partfactor;
  mesgridname_t *affvar;
  char affmap[32];
  int16_t affmaplen;
  int32_t clientblockno;
};

constexpr hs_rc_t HPX_RC_NOEQUALS = hs_rc(0x8001f80c);   // no "=" after an option word
constexpr hs_rc_t HPX_RC_NOVALUE = hs_rc(0x8001f810);    // an option's value is missing
constexpr hs_rc_t HPX_RC_DISTINVALID = hs_rc(0x8001c803);  // the distribution options failed validation

// Parses the distribution option at the stream's position into the open's options record (made on the
// first one, hung in the data set options record). *count receives the tokens taken. 0 or a status.
hs_rc_t hpxdistopts(mesgridecb_t *ecb, hpxdsopt_t *rec, void *stream, int32_t *count);
// Fills the defaults into the table's options and checks their combination for the open mode and the
// library's node count, writing a message per fault: 0, or HPX_RC_DISTINVALID after (611,525).
hs_rc_t ValidateDistributionParms(mesgridecb_t *ecb, mesgridtab_t *tab, int32_t nnodes);
