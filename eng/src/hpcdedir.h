// Member directory listing: slots 13 to 15 open a listing of a library's members on the server, hand out
// one entry (name and type) per call from batches of up to 100, and close the listing.
#pragma once

#include <cstdint>

#include "hpdeentry.h"
#include "hsrc.h"

constexpr hs_rc_t HPDE_RC_DIROPEN = hs_rc(0x0004001A);  // the listing is open
constexpr hs_rc_t HPDE_RC_DIREND = hs_rc(0x00010001);   // no more entries
constexpr int32_t HPDE_DIRCAP = 100;                    // entries of one batch
constexpr int32_t HPDE_DIRENT = 40;                     // bytes of one entry: name (32) and type (8)

// The directory handle.
struct hpde_dir_t {
  hpde_lib_t *lib;
  int32_t id;        // the listing's id on the server
  int32_t capacity;  // HPDE_DIRCAP
  char *entries;     // capacity x 40 bytes
  char *next;        // the next entry to hand out; null when the batch is used up
  char *end;         // the end of the current batch
  int32_t last;      // the server marked the current batch as the last
};

// The host's library record as the listing reads it: its second 8-byte field is the library handle.
struct hpde_librec_t {
  void *first;
  hpde_lib_t *lib;
};

// Slot 13: HPDE_RC_DIROPEN with the handle in *out, or the request's failure.
hs_rc_t hpcdedop(void *unused, hpde_librec_t *librec, hpde_dir_t **out);
// Slot 14: 0 with the next entry's 32-byte name and 8-byte type; HPDE_RC_DIREND at the end. A batch whose
// length is not a whole number of entries or exceeds the buffer is refused (HPDE_RC_FAILED).
hs_rc_t hpcdedrd(hpde_dir_t *dir, char *name32, char *type8);
// Slot 15: 0 and the handle freed, or the request's failure (the handle kept).
hs_rc_t hpcdecls(hpde_dir_t *dir);
