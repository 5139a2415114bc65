// The listings of grid clusters and grid nodes: slot 236 (the members of a grid cluster with their
// locations, also read by the member information request), slot 238 (the library's grid nodes as a
// listing) and slot 239 (the library's own node list).
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxconn_t;
struct hpxoper_t;

// One entry: a cluster member with its locations (each text one zero-terminated text a location, the
// primary table first), or a grid node (domain, port as text, host, path). A text pointer is set only
// when its length is not 0.
struct hpxgrdent_t {
  char name[32];
  int32_t nloc;
  int32_t domainlen;
  char *domain;
  int32_t servlen;
  char *serv;
  int32_t hostlen;
  char *host;
  int32_t pathlen;
  char *path;
  int32_t fifthlen;  // the fifth part's length (its bytes are not kept)
  int32_t final;
};

// A listing: the cluster name and the two cluster words (slot 236), the library's server path (slot 238),
// the entries. Freed with its entries and texts by hpxgrdlstfree.
struct hpxgrdlst_t {
  char name[32];
  int32_t count;
  int32_t word1, word2;
  char *path;
  int32_t pathlen;
  hpxgrdent_t *ents;
};

// Who asks: the library (the only field the slot reads; an operator session begins with it too), its
// connection and the member's server ID.
struct hpxgrdreq_t {
  hpxlib_t *lib;
  hpxconn_t *conn;
  int32_t mid;
};

// Slot 236: the grid cluster `name32` listed into *out (null on every failure). 0; HPX_RC_FAILED for a
// cluster without members (no message); the exchange's or the mapping's status.
hs_rc_t hpxlistclgrd(const hpxgrdreq_t *req, const char *name32, hpxgrdlst_t **out);
// Slot 238: the library's grid nodes into *out. 0; 1 when the library has none; HPX_RC_NOMEM.
hs_rc_t hpxoplistbuf(hpxoper_t *op, void *unused, hpxgrdlst_t **out);
// Slot 239: the library's own grid node list (it stays the library handle's).
hs_rc_t hpxopresult(hpxoper_t *op, void **out);
void hpxgrdlstfree(hpxgrdlst_t *l);
