// The members of a grid cluster with their locations, as the operator interface lists them.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxconn_t;

// One member of the cluster: its name, the number of its locations, the host and path texts.
struct hpxgrdent_t {
  char name[32];
  int32_t nloc;
  int32_t hostlen, pathlen;
  char *host, *path;
};

// A cluster listing: its entries, freed together with the listing by hpxgrdlstfree.
struct hpxgrdlst_t {
  int32_t count;
  hpxgrdent_t *ents;
};

// Who asks: the library, its connection and the member's server ID.
struct hpxgrdreq_t {
  hpxlib_t *lib;
  hpxconn_t *conn;
  int32_t mid;
};

// Lists the grid cluster of a member (name blank-padded to 32) into *out. The cluster requests of the
// operator interface are not built yet: MESGRID_RC_NONE with *out null.
hs_rc_t hpxlistclgrd(const hpxgrdreq_t *req, const char *name32, hpxgrdlst_t **out);
void hpxgrdlstfree(hpxgrdlst_t *l);
