// The grid connection of the DISTMAP statement: the grid record `vrno_grid_t` that the statement makes and
// fills, the start of the grid (`vrnodist`), a command sent over it (`vrnogridcmd`) and its close
// (`vrnogridclose`). The grid is reached only through extensions the host's extension manager hands out by
// name: the grid kernel root "qvgrid" (NLS objects, journals), the grid client "qvvrnmpiclient" (its handle
// starts the grid-side program "qvstrmgrd" on the nodes and carries commands and replies) and "qvmescl"
// (the grid instance over that handle).
#pragma once

#include <cstdint>

#include "hsgridk.h"
#include "mcnctx.h"

struct hpxgrdlst_t;
struct hpxgrident_t;
struct vrno_inst_t;

// One entry of the grid information: the node name's length, the position of its first "." (the length
// when it has none) and the name.
struct vrno_gridinfo_t {
  int32_t namelen;
  int32_t dotpos;
  const char *name;
};

// The grid commands and the sizes of what goes with them.
constexpr int32_t VRNO_GCMD_INIT = 1, VRNO_GCMD_GETCAT = 2, VRNO_GCMD_TERM = 3;
constexpr int32_t VRNO_GCMD_AREA = 72, VRNO_GINIT_DATA = 32, VRNO_GHOSTINFO = 672, VRNO_GHI_ENCODING = 528;

// The grid record (240 bytes from the host allocator).
struct vrno_grid_t {
  mgext_t *client;            // the loaded qvvrnmpiclient extension
  mggrid_t *handle;           // the client handle it gave (reused when present)
  int32_t nnodes;             // the node count of the library's node list
  int32_t digits;             // decimal digits of the node count (at least 1)
  hpxgrdlst_t *nodes;         // slot 238: the node names and the library's shared path
  vrno_gridinfo_t *info;      // slot 239's nodes as grid information entries (one per node)
  mcnpool_t *alloc;           // the allocator the extensions are loaded with
  mcnextmgr_t *extmgr;        // the host's extension manager
  char16_t *names;            // the node names in UTF-16, one after another
  int64_t namesbytes;         // their buffer's length in bytes
  char16_t *path;             // the shared path in UTF-16
  int64_t pathunits;          // its length in characters
  mgnls_t *nls;               // the grid's NLS handle (its encoding)
  mgext_t *cl;                // the loaded qvmescl extension
  mglink_t *inst;             // the grid instance it made
  mgjournal_t *journal;       // the grid journal "vrngrid_stdout"
  mgroot_t *root;             // the grid kernel root
  int32_t initopt;            // the initialize option flag (DISTMAP's second option)
  int32_t encoding;           // the grid's encoding number (host information)
  unsigned char cmd[VRNO_GCMD_AREA];  // the command area of GETCATEGORY
  char rest[32];
};
static_assert(sizeof(vrno_grid_t) == 240, "the grid record is 240 bytes");

// The parameter block of the grid instance: the part every grid client reads first (a zero word, the node
// count and its digit count, the journals and the client handle), then the session locale, the allocator
// and the grid information.
struct vrno_gridparm_t {
  int32_t zero, nnodes, digits;
  mgjournal_t *journal, *stdoutjournal;
  mggrid_t *handle;
  const char16_t *locale;
  int64_t localelen;
  mcnpool_t *alloc;
  vrno_gridinfo_t *info;
};

// Starts the grid of a filled record: 0; -1 after an error reported with a message; 0x80000803 when host
// memory or the host environment is missing; 0x80000000 when the NLS handle cannot be made.
int32_t vrnodist(vrno_grid_t *grid);
// Sends a command (header, then `length` data bytes when at least 1) and flushes: 0 or the client's
// status after (611,437) with the command number.
int32_t vrnogridcmd(mggrid_t *handle, int32_t command, const void *data, int32_t length);
// Closes the instance's grid record: the terminate command, then everything released; the instance's grid
// pointer cleared. 0.
int32_t vrnogridclose(vrno_grid_t *grid, vrno_inst_t *inst);
// Frees a node listing of slot 238 (texts from the main pool, the record and its entries from the result
// pool).
void vrnogrdfree(hpxgrdlst_t *list);
// Text of the session encoding into UTF-16 through the grid root (cap in bytes): the units written, or -1.
int64_t vrnotou16(mgroot_t *root, const char *text, int32_t len, char16_t *out, int64_t capbytes);
// The session's encoding number (2, 2).
int32_t vrnosessenc(void);
