// The handle-ID table of a connection block: small positive IDs naming the client's handles on the wire,
// freed IDs handed out again lowest first, pages of 1024 entries so that a lookup is two indexings.
#pragma once

#include <cstdint>

#include "hsrc.h"

constexpr int32_t HS_IDT_PAGE = 1024;

struct hs_idtpage_t {
  int32_t used;  // entries in use
  void *entry[HS_IDT_PAGE];
};

struct hs_idtab_t {
  int32_t pagecap;       // entries allocated in the page array; grows by 10
  int32_t pages;         // pages in use
  int32_t inuse;         // IDs in use
  int32_t idcap;         // pages x 1024
  int32_t nextfree;      // the lowest free ID known, -1 when none is known
  hs_idtpage_t **page;   // the page array
};

// A zero-filled table with no pages: 0 or 0x80000407.
hs_rc_t hsidtnew(hs_idtab_t **table);
// Stores a non-null pointer under the lowest free ID: 0 or 0x80000407.
hs_rc_t hsidtadd(hs_idtab_t *table, void *pointer, int32_t *id);
// The pointer of an ID, null for a free or impossible ID.
void *hsidtget(const hs_idtab_t *table, int32_t id);
// Frees an ID (an impossible or free ID changes nothing). Always 0.
hs_rc_t hsidtdel(hs_idtab_t *table, int32_t id);
// Frees every page, the page array and the table; null is ignored. The handles are the caller's.
void hsidtfree(hs_idtab_t *table);
