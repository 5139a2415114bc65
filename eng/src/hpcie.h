// Index requests of an open member: define, drop and list its indexes on the server (YIEDEF, YIEDRO,
// YIEOBT), attach one to the member's reads, point it at a key range on the server (YIEPNT) or through the
// local bridge, and read the next row with its key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"
#include "xikobtn.h"

struct hpde_mem_t;
struct hpde_col_t;
struct hpde_index_t;
struct vn_key_t;

constexpr hs_rc_t HPDE_RC_DUPCOL = hs_rc(0x8004000E);     // a column twice in the key list (or no such column)
constexpr hs_rc_t HPDE_RC_IXNAME = hs_rc(0x8004001F);     // an index of that name, or on that one column, exists
constexpr hs_rc_t HPDE_RC_IXCOLS = hs_rc(0x80040020);     // a composite index on the same columns exists
constexpr hs_rc_t HPDE_RC_NOINDEXES = hs_rc(0x00040021);  // the member has no indexes
constexpr hs_rc_t HPDE_RC_IXPOINT = hs_rc(0x80040024);    // the index could not be pointed at its keys
constexpr hs_rc_t HPDE_RC_IXCOLNAME = hs_rc(0x80040029);  // a composite index named like a column

// Key-range operator that includes its bound; any other value excludes it.
constexpr int32_t HPDE_IXINCL = 69;

// An index handle is the member interface's index record (xikobtn.h): the host reads the list slot 65 hands
// out and passes the same handles back to slots 64, 66 and 67 to 69. Allocated zeroed from the process pool
// with one key column entry behind it per key column; linked into the member's list, newest first.
using hpde_ixslot_t = xik_col_t;
struct hpde_index_t : xik_key_t {
  hpde_index_t *nextix() const { return static_cast<hpde_index_t *>(next); }
};
static_assert(sizeof(hpde_index_t) == sizeof(xik_key_t), "an index handle is the member interface's record");

// Slot 63: defines an index on n columns (1-based numbers). *out as the failures leave it (see the .cpp).
hs_rc_t hpciedef(hpde_mem_t *m, const char *name32, int32_t flags, int32_t n, const int32_t *cols,
                 hpde_index_t **out);
// Slot 64: drops an index.
hs_rc_t hpciedro(hpde_mem_t *m, hpde_index_t *ix);
// Slot 65: the member's index handles, asked of the server once.
hs_rc_t hpcieobt(hpde_mem_t *m, hpde_index_t **first);

// Slot 67: attaches an index to the member's reads and points it at all its keys (the local index through
// the bridge when the member is open in process), or with a null handle detaches every index. The stream,
// a WHERE clause and an order are cleared first. 0, the WHERE request's failure, 0x80010005 after "Error
// from vnixopen-%s", or 0x80040024 when the point fails.
hs_rc_t hpdeixopen(hpde_mem_t *m, hpde_index_t *ix);
// Slot 68: points the index's member at a key range: low and high key (null: that end open), each key
// length bytes in the form hpdeixkey builds; HPDE_IXINCL includes a bound, any other operator excludes it.
// The local path and the server's path read the same rows. 0 or a failure after a message.
hs_rc_t hpdeixpnt(hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop);

// What slot 66 hands out for one index (32 bytes): the lowest and the highest key the open reply gave
// (key length bytes each, kept while the member is open; null when the reply gave none that long), the
// count of distinct key values the reply gave, 4 bytes left as they were, and 1 when the index is not a
// global one (descriptor flag 0x10 clear), else 0.
struct hpde_ixfind_t {
  const void *low;
  const void *high;
  int64_t distinct;
  char kept[4];
  int32_t local;
};
static_assert(sizeof(hpde_ixfind_t) == 32, "the record of slot 66 is four 8-byte words");
// The host reads it as the member interface's statistics record.
static_assert(offsetof(hpde_ixfind_t, low) == offsetof(xik_stat_t, low) &&
                  offsetof(hpde_ixfind_t, high) == offsetof(xik_stat_t, high) &&
                  offsetof(hpde_ixfind_t, distinct) == offsetof(xik_stat_t, distinct) &&
                  offsetof(hpde_ixfind_t, kept) == offsetof(xik_stat_t, kept) &&
                  offsetof(hpde_ixfind_t, local) == offsetof(xik_stat_t, local) &&
                  sizeof(hpde_ixfind_t) == sizeof(xik_stat_t),
              "slot 66 hands the host its statistics record");
// Slot 66: the member's index descriptor whose 32-byte name equals the handle's, into *out. 0, or
// 0x80010005 without a message when the member has no descriptor of that name.
hs_rc_t hpdeixfind(const hpde_index_t *ix, hpde_ixfind_t *out);

// Slot 69: reads the next row through the member's read routine (the host's read slot) and builds its key
// into `key` (key length bytes); the 48-byte row note gets kind 0 and the row number. The read's status.
hs_rc_t hpdeixnext(hpde_index_t *ix, void *key, void *note, void *arg);
// The key of a row for an index: each key column's bytes in key order, numeric ones order-preserving.
void hpdeixkey(const hpde_index_t *ix, const void *row, void *key);
// The bounds of a key range as the local bridge takes them: each key (null: that end open) with the index's
// key length, and the comparison kinds 3 (from the key on) or 2 (after it), 5 (up to the key) or 4 (before
// it); HPDE_IXINCL includes a bound, any other operator excludes it.
void hpdeixbounds(const hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop,
                  vn_key_t *lo, vn_key_t *hi);
// True when no key can lie in the range: both keys given and the low one above the high one, or equal with
// a bound excluded. Index storage does not read such a range as empty, so it is never asked.
bool hpdeixempty(const hpde_index_t *ix, const void *lokey, int32_t loop, const void *hikey, int32_t hiop);
// The operators of a key range as YIEPNT carries them: HPDE_IXINCL for an included bound, 'G' (after) and
// 'L' (before) for excluded ones, which the server reads as exclusive whatever else the host passed.
int32_t hpdeixwireop(int32_t op, bool low);
// Frees every index handle of the member (at close).
void hpdeixfreeall(hpde_mem_t *m);
