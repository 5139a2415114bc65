// The engine's routine vector as its hosts see it: 152 slots of routine addresses, the slot numbers of the
// operations the host layer calls, their argument lists, and the request record of the row operations.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "optlex.h"

constexpr int HPDE_NSLOTS = 152;

// Slot numbers.
enum : int {
  HPDE_TERM = 0,          // hpdeterm
  HPDE_ASSIGN = 3,        // hpdeassign
  HPDE_DEASSIGN = 4,      // hpchelda
  HPDE_LIBOPT = 7,        // hpdelibopt
  HPDE_FREEBLK = 8,       // hpdefreeblk
  HPDE_MEMDEL = 11,       // hpcdedel
  HPDE_MEMEXIST = 16,     // hpcdexis
  HPDE_OPEN = 18,         // hpcoeopn
  HPDE_CLOSE = 19,        // hpcoecls
  HPDE_NCOLS = 25,        // hpdencols
  HPDE_COLINFO = 26,      // hpdecolinfo
  HPDE_APPEND = 34,       // hpcoeast
  HPDE_MEMINFO = 35,      // hpdememinfo
  HPDE_LOAD = 37,         // hpcoeloa
  HPDE_GETROW = 38,       // hpcoegtr
  HPDE_GETBYREQ = 39,     // hpcoeger
  HPDE_WRITE = 40,        // hpdewrite
  HPDE_OBSIO = 44,        // hpdeobsio
  HPDE_FORCE = 47,        // hpcoefor
  HPDE_WHERE = 48,        // hpcoewse
  HPDE_UFOPEN = 54,       // hpcceopn
  HPDE_UFCLOSE = 55,      // hpcceclo
  HPDE_UFREAD = 57,       // hpccered
  HPDE_IKOBTN = 65,       // the member's index key list
  HPDE_IKSTAT = 66,       // the key statistics of one index
  HPDE_CATOPEN = 71,      // hpdecatopen
  HPDE_CATCLOSE = 72,     // hpdecatclose
  HPDE_CATENTOPEN = 73,   // hpdecatentopen
  HPDE_CATENTCLOSE = 74,  // hpdecatentclose
  HPDE_CATRDREC = 75,     // hpdecatrdrec
  HPDE_READNEXT = 124,    // hpdereadnext
};

typedef void (*hpde_fn_t)(void);

// The routine vector: a null slot is not callable.
struct hpde_vector_t {
  hpde_fn_t slot[HPDE_NSLOTS];
};

// A row request: a letter byte ('n' next, 'd' rewind, 'p' and 'l' positions, '&' skip, '@' by key, 0 a
// request the engine built from a key) and, for '&' and '@', the count or key in the second 8-byte word.
struct hpde_req_t {
  char letter;
  char reserved[7];
  int64_t value;
};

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

// The routine in slot n of a vector, as the caller's argument list F (null when the slot is empty).
template <typename F>
inline F hpde_slot(const hpde_vector_t *vector, int n) {
  return vector != nullptr ? reinterpret_cast<F>(vector->slot[n]) : nullptr;
}

// Builds the request record of a key: letter byte 0, the key in the second word. Returns 0.
hs_rc_t hpdekeyreq(void *member, int64_t key, hpde_req_t *request);
