// The engine's routine vector as its hosts see it: the vector itself, its slot numbers and the request record
// of the row operations are the host layer's (hsengvec.h); here are the slots' argument lists and the
// engine's key request.
#pragma once

#include <cstdint>

#include "hsengvec.h"
#include "hsrc.h"
#include "optlex.h"

// Argument lists of the slots, in slot order. Handles of the engine are opaque here.
typedef hs_rc_t (*hpde_assign_fn)(void *anchor, char *libref, const char *engine, void **data, int32_t *length,
                                  void *server, int32_t *word, void **caps, int64_t *value1, int32_t *libflags,
                                  int64_t *value2, int32_t *value3);
typedef hs_rc_t (*hpde_deassign_fn)(void *anchor, const char *libref);
typedef hs_rc_t (*hpde_libopt_fn)(void *anchor, const char *libref, optlex_t *lexer, int32_t *used, void **server);
typedef hs_rc_t (*hpde_freeblk_fn)(void *block);
typedef hs_rc_t (*hpde_memdel_fn)(void *anchor, void *nameblock, int32_t mode);
typedef hs_rc_t (*hpde_memexist_fn)(void *anchor, void *nameblock, int32_t mode, void *library);
typedef hs_rc_t (*hpde_open_fn)(void *anchor, void **member, void *request, void *library);
typedef hs_rc_t (*hpde_close_fn)(void *member, int32_t mode);
typedef hs_rc_t (*hpde_ncols_fn)(void *member, int32_t *count);
typedef hs_rc_t (*hpde_colinfo_fn)(void *member, void *descriptors, void **pointers);
typedef hs_rc_t (*hpde_append_fn)(void *member, void **row);
typedef hs_rc_t (*hpde_meminfo_fn)(void *member, int32_t code, void *value);
typedef hs_rc_t (*hpde_load_fn)(void *member, void **row);
typedef hs_rc_t (*hpde_getrow_fn)(void *member, void **row);
typedef hs_rc_t (*hpde_getbyreq_fn)(void *member, hpde_req_t *request, void **row);
typedef hs_rc_t (*hpde_write_fn)(void *member, void *row);
typedef hs_rc_t (*hpde_obsio_fn)(void *member, hpde_req_t *request);
typedef hs_rc_t (*hpde_force_fn)(void *member, int32_t code);
struct wh_node_t;
typedef hs_rc_t (*hpde_where_fn)(void *member, const wh_node_t *where);
typedef hs_rc_t (*hpde_ufopen_fn)(void *anchor, void **cursor, void *request);
typedef hs_rc_t (*hpde_ufclose_fn)(void *cursor, int32_t mode);
typedef hs_rc_t (*hpde_ufread_fn)(void *cursor, void *buffer, int64_t *length);
typedef hs_rc_t (*hpde_catopen_fn)(void *anchor, const char *libref, const char *name32, int32_t mode,
                                   int16_t option, void **catalog);
typedef hs_rc_t (*hpde_catclose_fn)(void *catalog, int32_t mode);
typedef hs_rc_t (*hpde_catentopen_fn)(void *catalog, const char *type_and_name, int16_t value16, int32_t last,
                                      void *area, int32_t first, void **entry);
typedef hs_rc_t (*hpde_catentclose_fn)(void *entry, int32_t mode);
typedef hs_rc_t (*hpde_catrdrec_fn)(void *entry, void *buffer, int32_t *length, int16_t *value16);
typedef hs_rc_t (*hpde_readnext_fn)(void *member, void **row, int64_t *rownum);
struct xik_key_t;
struct xik_stat_t;
typedef hs_rc_t (*hpde_ikobtn_fn)(void *member, xik_key_t **list);
// The key statistics take the index of the member's list alone: each index knows its member.
typedef hs_rc_t (*hpde_ikstat_fn)(const xik_key_t *key, xik_stat_t *stats);

// Builds the request record of a key: letter byte 0, the key in the second word. Returns 0.
hs_rc_t hpdekeyreq(void *member, int64_t key, hpde_req_t *request);
