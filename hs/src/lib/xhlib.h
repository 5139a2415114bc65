// Library assignment and engine loading: the process's list of loaded engine modules (loaded by their
// 8-character engine name and handed the loader's host state), and per control block the list of library
// assignments (libref, engine, option string) that members and catalogs are reached through.
#pragma once

#include <cstdint>

#include "hpdevec.h"
#include "hsmem.h"
#include "hsrc.h"
#include "hsthread.h"

struct xh_libent_t;
struct xo_member_t;
struct xc_cursor_t;

// The library-list control block: VGCB slot 2, or a thread's own in its VVLCB. Its lock guards the
// assignment list and every assignment's member and cursor lists (threads without their own VVLCB share it).
struct xh_gcb_t {
  char tag[4];         // "XHGC"
  hs_holder_t lock;
  xh_libent_t *first;  // newest first
  xm_pool_t *pool;     // holds this block, the assignments and their copies
  char deflib[8];      // the default libref: a blank libref in a request means this one
  void *saved;         // byte block kept for the SQL layers
  int32_t savedlen;
};

// One loaded engine module; entries live for the life of the process.
struct xh_engent_t {
  xh_engent_t *next;
  xh_engent_t *prev;
  char tag[4];     // "XHET"
  char name[8];    // upper case, blank padded
  int32_t uses;    // 1 when loaded, plus one for every later request
  void *anchor;
  hpde_vector_t *vector;
  void *caps;      // capability record: bytes of flags
  void *module;    // dlopen handle
};

// One library assignment.
struct xh_libent_t {
  xh_libent_t *next;
  char engine[8];
  void *anchor;
  char libref[16];  // the libref (8), then the engine's library handle (8) that its assign writes behind it
  hpde_vector_t *vector;
  void *data;       // copy of the byte block the engine's assign returned
  int32_t datalen;
  xo_member_t *members;  // open members, newest first
  xh_engent_t *engent;
  int32_t deflt;    // 1: made for the default libref
  void *caps;
  char *options;    // the caller's option string; decides reuse
  int64_t value1;
  int64_t value2;
  int32_t value3;
  int32_t uses;
  int32_t libflags;  // bit 0x1000: a grid library
  // Kept by this layer.
  xh_gcb_t *gcb;          // the list the entry is on
  xc_cursor_t *cursors;   // open cursors, newest first
  int32_t pins;           // open members, cursors and catalogs through this assignment
  int32_t retired;        // removed while pinned: deassigned when the last pin goes
};

// The engine load block handed to an engine's entry with version 12.
struct xh_engblk_t {
  void *vector;        // set by the engine
  void *caps;          // set by the engine
  void *anchor;        // set by the engine
  int32_t *result;     // the engine stores 0 or its status there
  void *vgcb;
  void *opttab;
  void *dagcb;
  void *dafiles;
  void *hsglobal;
  void *catalog;
  void *sigrec;
  void *winiowrap;
};

// The record xhlinfo fills.
struct xh_libinfo_t {
  char libref[8];    // in and out (blanks for an assignment made for the default libref)
  char engine[8];
  void *data;
  void *caps;
  int32_t datalen;
  int64_t libflags;
  xh_libent_t *entry;
  char blanks[8];
  void *user[2];     // left to the caller
  void *saved;
  char *options;
  int64_t value1;
  int64_t value2;
};

// Engine entry: (block version, block).
typedef hs_rc_t (*xh_engentry_fn)(int32_t version, xh_engblk_t *block);

constexpr uint32_t XH_SHARE = 0x100;  // xhlassign: a reusable, counted assignment

// Creates the engine-list lock once. 0, or the lock's status.
hs_rc_t xhgblinit(void);
// A new, empty library list in a pool of its own; null when memory runs out.
xh_gcb_t *xhinit(void);
// Destroys a library list's pool and with it the list.
void xhmemfree(xh_gcb_t *gcb);
// The calling thread's library list (its VVLCB's, else the process's); starts the portable layer if needed.
xh_gcb_t *xhgcb(void);

// Finds or loads the engine named by an 8-character blank-padded name. Only "VORNENG " and "VORNDSV "
// are loaded, as <lib>/<name>.so with <lib> $VORNROOT/lib, else the kernel module's folder. 0, 0x80010005
// (message line written), the entry's status, or 0x80010003.
hs_rc_t xhloadeng(const char *name, xh_engent_t **out);
// Assigns a libref through an engine (see README). data/length: the byte block for the engine's assign.
hs_rc_t xhlassign(const char *libref, const char *engine, void *data, int32_t length, uint32_t flags,
                  const char *options);
// Removes one use of an assignment. 0x80040040 for an unknown libref.
hs_rc_t xhldasgn(const char *libref);
// Where an engine option text leads: its host, service and node (domain) names, each NUL-ended with its
// length (empty when the text names none).
struct xh_conndesc_t {
  char host[129];
  int32_t hostlen;
  char service[129];
  int32_t servlen;
  char node[129];
  int32_t nodelen;
};
// Lets the engine named (8 characters, "VORNENG ") parse the option text (`len` bytes) as library options
// and fills the description from them. 0; 0x80010003 when the text does not parse, or for an engine that
// has no option parser; the engine's load status.
hs_rc_t xhllist(const char *engine, const char *text, int32_t len, xh_conndesc_t *out);
// What a grid member path is. A location text is a text of options that name only where the member lies:
// HOST, SERV or SERVICE, SERVER and DBQ or SCHEMA, each as keyword "=" value (SERVER: host "." service),
// and the login it names, USER (never a password, a trust or any other login option).
// A path whose first token is no keyword followed by "=" is a plain path (no byte of it is an option).
constexpr int XH_PATH_PLAIN = 0;
constexpr int XH_PATH_LOCATION = 1;
constexpr int XH_PATH_REFUSED = -1;  // options, but not only the location ones (or a ";" or a broken option)
int xhlgridpath(const char *text, int32_t len);
// Looks a libref up and fills the record. 0x80040040 for an unknown libref.
hs_rc_t xhlinfo(xh_libinfo_t *info);
// Fills the record from one library entry of the list of `g` (the caller holds the list lock).
void xhlfillinfo(const xh_gcb_t *g, const xh_libent_t *e, xh_libinfo_t *info);
// xhlinfo that also pins the assignment for an open member, cursor or catalog: it stays until xhlunpin,
// even when it is deassigned meanwhile.
hs_rc_t xhlpin(xh_libinfo_t *info);
hs_rc_t xhlunpin(xh_libent_t *entry);
// Releases one use of a loaded engine entry; at no use left the entry is unlinked and freed (the module
// stays loaded). 0.
hs_rc_t xhlengfree(xh_engent_t *entry);
// Assigns `second` as a new library over the engine connection of the assigned library `first` (engine
// operation 119 with the path text and the integer). The new entry goes to the head of the list, so it
// shadows an earlier assignment of `second`; nothing of `first` is released. 0x80040040 for an unknown
// `first`; the engine's status (its message printed); 0x80010003.
hs_rc_t xhlswap(const char *first, const char *second, const char *path, int32_t value);
