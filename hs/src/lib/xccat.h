// Catalog access: catalogs of assigned libraries opened through their library's engine, entries of a catalog
// opened by name and type, their records read, and entries and catalogs closed.
#pragma once

#include <cstdint>

#include "hsmem.h"
#include "hsrc.h"
#include "xhlib.h"

struct xc_catreq_t {
  char libref[8];  // blank: the default library
  int16_t namelen;
  char name[32];
  int32_t mode;    // to the engine unchanged
  int16_t option;  // to the engine unchanged
};

struct xc_entry_t;

struct xc_cat_t {
  xh_libent_t *lib;
  void *handle;       // the engine's catalog handle
  xc_entry_t *first;  // open entries, newest first
  xm_pool_t *pool;
};

struct xc_entreq_t {
  xc_cat_t *cat;
  int16_t namelen;
  char name[32];
  char type[8];     // blank padded; one of the entry types of the table
  int32_t first;    // the engine's entry open values (format readers pass 1024 and 1 for value16 and last)
  int16_t value16;
  int32_t last;
  char area[256];   // handed to the engine by address
};

struct xc_entry_t {
  xc_entry_t *next;
  xc_cat_t *cat;
  void *handle;  // the engine's entry handle
};

struct xc_readrec_t {
  void *buffer;    // in
  int64_t length;  // in: the buffer's room (0: not given); out: the record's length
  int16_t value;   // out
};

// The entry types catalogs hold: the format types the system reads.
constexpr int XC_NTYPES = 4;
extern const char xc_enttypes[XC_NTYPES][10];

hs_rc_t xcatopen(xc_catreq_t *request, xc_cat_t **out);
// 0x80000406 for a type that is not in the table (the engine is not called).
hs_rc_t xcentopen(xc_entreq_t *request, xc_entry_t **out);
hs_rc_t xcentread(xc_entry_t *entry, xc_readrec_t *record);
hs_rc_t xcentclose(xc_entry_t *entry, int32_t mode);
hs_rc_t xcatclose(xc_cat_t *cat, int32_t ignored);
