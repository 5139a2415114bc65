// The routine vector of an engine module as the host layer and its callers see it: 152 slots of routine
// addresses, the slot numbers of the operations the host layer calls, the request record of the row
// operations, and the typed read of a slot. The slots' argument lists are the engine's (hpdevec.h).
#pragma once

#include <cstdint>

constexpr int HPDE_NSLOTS = 152;

// Slot numbers.
enum : int {
  HPDE_TERM = 0,          // hpdeterm
  HPDE_ASSIGN = 3,        // hpdeassign
  HPDE_DEASSIGN = 4,      // hpcheldahost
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

// The routine in slot n of a vector, as the caller's argument list F (null when the slot is empty).
template <typename F>
inline F hpde_slot(const hpde_vector_t *vector, int n) {
  return vector != nullptr ? reinterpret_cast<F>(vector->slot[n]) : nullptr;
}
