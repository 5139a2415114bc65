// Grid members: members of a cluster reached through the storage engine client under paths of their own
// (each possibly replicated), through librefs that one process-wide registry hands out per path and thread.
// This header declares the registry and the grid member operations of the cluster layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hsrc.h"

struct da_cfcb_t;
struct da_cmem_t;
struct da_lib_t;
struct xo_member_t;
struct xo_nameblk_t;
struct da_strpool_t;
struct da_memname_t;

// One libref of the registry (da_gcb_t::gridlibs, newest first).
struct da_gridlib_t {
  char libref[8] = {};   // "G" and seven digits, no terminator
  std::string opttext;   // the member path, a blank and "GRIDLIB=YES"
  std::string path;      // the member path alone (lookups compare it whole)
  void *owner = nullptr; // the thread that assigned it
  int32_t inuse = 0;
};

// Fields of a CDFGRIDHEAD entry (64 bytes a slot from byte 48 of the record): the string-pool handle and byte
// length of the path list (every path NUL-ended, the length counting each NUL), the libref the member is
// open through, the handle and length of the physical path list, the member's rows (deleted ones included)
// and deleted rows, its path count and the index of its own path.
constexpr int DA_GE_PATHS = 0, DA_GE_PATHLEN = 4, DA_GE_LIBREF = 16, DA_GE_PHYS = 24, DA_GE_PHYSLEN = 28,
              DA_GE_ROWS = 40, DA_GE_DEL = 48, DA_GE_NPATHS = 56, DA_GE_OWN = 60;

// The library state bit that says grid members were opened through the library: its close empties the
// registry.
constexpr uint32_t DA_LS_GRID = 0x4;

// Assigns a new libref for a path (`length` counts the path's terminating NUL) to the engine "VORNENG ".
// A path that is a location text (xhlgridpath: HOST, SERV, SERVER, DBQ and USER options only) becomes the
// option text itself: the path, a blank and "GRIDLIB=YES", then the login of the grid user (dacgriduser) as a
// trusted login, whose USER replaces the location's; no domain goes as data, the engine takes DBQ. A plain path goes to the engine as the assignment's
// data with the option "GRIDLIB=YES" alone, never as option text. 0, 0x80000227, 0x80000220 for an empty or
// unterminated path or one whose options are not only location options, or the assignment's status.
hs_rc_t dacgridlibasgn(const char *path, int32_t length, char libref[8]);
// Sets the user that grid libraries assigned from here on log in as (at most 8 characters, blank padded or
// not; null or blank: none, and a library on another server then has no login to reach it with). The
// per-user data server sets its user: the members are reached with the rights of the user it serves.
void dacgriduser(const char *user);
// Finds a free libref of the calling thread for exactly this path and marks it in use; 0x80000225 when none.
hs_rc_t dacgridlibfind(const char *path, int32_t length, char libref[8]);
// Marks a libref no longer in use; 0x80000225 when no entry has it.
hs_rc_t dacgridfreelib(const char libref[8]);
// Deassigns a libref and drops its entry: the deassignment's status, 0x80000225 when no entry has it.
hs_rc_t dacgridlibdel(const char libref[8]);
// Deassigns and drops every entry of the registry.
void dacgridlibterm(void);
// Drops every entry without deassigning (the data-access termination).
void dacgridlibdrop(void);
// The number of entries (for the tests and diagnostics).
int dacgridlibcount(void);

// A statistics request of one cluster index: the caller's key buffers (keylen bytes each) and counters that
// receive the statistics, and the cluster's index descriptor.
struct da_gridstatreq_t {
  uint8_t *low = nullptr, *high = nullptr;
  int64_t statA = 0, statB = 0, statC = 0;  // statB: distinct key values over the members
  int32_t statD = 0, statE = 0;
  // The index descriptor: name, key length, flags (bit 0: the members' distinct counts add up), the stored
  // counters and the string-pool handle of the stored low key followed by the high key (0 when none).
  const char *name = nullptr;
  int32_t namelen = 0;
  int32_t keylen = 0;
  uint32_t flags = 0;
  int64_t storedA = 0, storedB = 0, storedC = 0;
  int32_t storedD = 0, storedE = 0;
  int32_t storedkeys = 0;
  // Out: a member has no index of this name (or one of another key length), so the members' statistics
  // cannot describe the cluster's index: the counters and keys were cleared.
  bool nostats = false;
};

// Splits a path list: `n` (at least 1) non-empty NUL-ended paths that fill exactly `len` bytes. False when the
// list does not hold that.
bool dacgridsplit(const char *list, uint32_t len, int32_t n, std::vector<std::string> *out);
// The paths of a CDFGRIDHEAD entry: its path list resolved through the pool's checked lookup (the handle and
// the lengths come from disk) and split; 0x80000216 when they do not hold.
hs_rc_t dacgridpaths(da_strpool_t *pool, const uint8_t *entry, std::vector<std::string> *out);
// The name block of a member on a grid libref (the member type left blank: "DATA    ").
void dacgridnameblk(xo_nameblk_t *nb, const char libref[8], const da_memname_t &name);

// Index key statistics of a cluster: with every member open, gathered from the members through their
// engines (xikobtn, xikstat): lowest low key, highest high key, distinct values summed or the largest;
// otherwise the stored ones. 0, the status of a failing engine call, or of the string pool.
hs_rc_t dacgridstats(da_cfcb_t *c, da_gridstatreq_t *req);
