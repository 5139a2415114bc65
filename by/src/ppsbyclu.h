// BY order from cluster member order: for a value-partitioned cluster whose members each hold a range of the
// member key, the order in which reading member after member gives the rows in BY order of that key, as a
// member-order descriptor with its own "next member" iterator and free function.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct da_pvcol_t;
struct da_pvrange_t;
struct hs_nlsenc_t;
struct qv_nlssm_t;

constexpr hs_rc_t PPS_RC_CLUNOMEM = hs_rc(0x80000102);  // the member-order descriptor could not be allocated

// Result flags.
constexpr int32_t PPS_CLU_SINGLE = 0x1;    // every ordered member holds a single value of every matched column
constexpr int32_t PPS_CLU_LASTROWS = 0x2;  // the last member holds rows and has no place in the order
// Iterator flags.
constexpr int32_t PPS_CLU_LASTFIRST = 0x1;  // the last member is given first
constexpr int32_t PPS_CLU_LASTAFTER = 0x2;  // the last member is given after the ordered members

// One ordered member: its number, the matched columns on which it holds a single value, and flag bit 0 when
// that is every matched column (its rows need no sort).
struct ppsbyclu_item_t {
  int32_t member;
  int32_t single;
  int32_t flags;
};
static_assert(sizeof(ppsbyclu_item_t) == 12, "member order item");

struct ppsbyclu_t;
// Gives the next member to read and its word (the item flags; 0 for the last member); -1 ends. Always 0.
using ppsbyclu_next_t = hs_rc_t (*)(ppsbyclu_t *d, int32_t *member, int32_t *word);
using ppsbyclu_free_t = void (*)(ppsbyclu_t *d);

// The member-order descriptor: one allocation (header, items, bound tables, matched column pointers).
struct ppsbyclu_t {
  ppsbyclu_next_t next;
  ppsbyclu_free_t free;
  int32_t matched;                // L: leading BY columns that are member key columns
  int32_t result;                 // PPS_CLU_*
  const da_pvcol_t *keycols;      // the cluster's member key columns (query 8)
  const da_pvrange_t *ranges;     // its range table, member-major (query 9)
  ppsbyclu_item_t *items;         // members - 1 ordered members
  unsigned char *scratch;         // one bound entry
  unsigned char *lows, *highs;    // members - 1 bound entries each
  int32_t members;                // M, the last member included
  int32_t nkeycols;
  int32_t pos;                    // iterator position
  int32_t width, stride;          // matched key bytes; bound entry bytes (key + member number)
  int32_t iter;                   // PPS_CLU_LASTFIRST / PPS_CLU_LASTAFTER
  int32_t descending;
  const qv_nlssm_t *coll;         // the comparison of character bounds (null: bytes)
  hs_nlsenc_t *enc;               // the encoding the comparison belongs to, given back by the free function
  const da_pvcol_t **cols;        // the matched columns' descriptors, in BY order
  const int32_t *colidx;          // and their indexes among the member key columns
};

// Works out the member order of a kind 5 cluster for the BY columns (1-based, negative descending): 0 with a
// descriptor, 0 with null when no member order applies (not such a cluster, no leading member key column,
// mixed directions, a character key under another encoding, overlapping ranges), the status of a failing
// cluster query, or 0x80000102.
hs_rc_t ppsbyclu(hs_nlsenc_t *enc, da_fid_t *table, int32_t ncols, const int32_t *cols, ppsbyclu_t **out);
hs_rc_t ppsbyclunext(ppsbyclu_t *d, int32_t *member, int32_t *word);
