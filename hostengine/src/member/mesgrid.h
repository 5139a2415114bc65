// The grid library's open hook: a member of a distributed library is opened on the grid too. This is the
// least the member open calls; the grid start and table open complete it.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxmemreq_t;

// The grid record of a distributed library: what the member open hands the grid of the library.
struct mesgridlib_t {
  const char *libref;       // 8 characters
  const char *domain;       // 32 characters
  const char *srvpath;
  int32_t srvpathlen;
  void *nodes;              // the library's grid node list and its count
  int32_t nnodes;
};

// The grid state of an open distributed table (made by the open, pool flags 6).
struct mesgridtab_t {
  uint8_t state[64];
};

constexpr hs_rc_t MESGRID_RC_NONE = hs_rc(0x8000022e);  // the grid cannot open the table

// Opens the member's table on the grid: 0 or a status.
hs_rc_t mesgridOpen(mesgridlib_t *gridlib, mesgridtab_t *tab, hpxlib_t *lib, hpxmemreq_t *req);
// Closes the member's table on the grid. The least form has no grid table to close: MESGRID_RC_NONE.
hs_rc_t mesgridClose(mesgridtab_t *tab);
