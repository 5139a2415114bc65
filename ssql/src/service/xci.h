// The temporary B-tree index of the SQL executor: a keyed work file of unique fixed-length keys, each with a
// fixed-length value, in a paged B-tree. The work file lives in the work path only while it is open: it is
// created exclusively, readable by its owner alone, and unlinked at once, so no file outlives the process.
#pragma once

#include <cstdint>
#include <string>

#include "btree.h"
#include "daidx.h"
#include "hskeybld.h"
#include "hsrc.h"

constexpr hs_rc_t XCI_RC_MORE = 0x10001;                // no (further) entry
constexpr hs_rc_t XCI_RC_NOHANDLE = hs_rc(0x8001000E);
constexpr hs_rc_t XCI_RC_BADARG = hs_rc(0x8001000B);
constexpr hs_rc_t XCI_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t XCI_RC_BTREE = hs_rc(0x80010005);
constexpr hs_rc_t XCI_RC_PRESENT = hs_rc(0x8004000E);   // the key is already in the index
constexpr hs_rc_t XCI_RC_NOTINFILE = hs_rc(0x8000020F); // a page read past the high-water mark
constexpr hs_rc_t XCI_RC_REFUSED = hs_rc(0x80000216);   // page i/o while the tree is being dropped

// xciopen's flags: bit 2 must be set, bit 4 clear.
constexpr uint32_t XCI_F_REQUIRED = 0x4, XCI_F_REFUSED = 0x10;

struct xci_t {
  da_ixh_t file;         // the B-tree's file: page read and write over the work file (first member)
  uint32_t flags = 0;    // xciopen's flags
  int fd = -1;           // the work file (already unlinked)
  std::string name;      // its name, for diagnostics
  int32_t vallen = 0, keylen = 0;
  uint8_t *keys = nullptr;  // three key buffers: the search key and two spares
  int32_t searchlen = 0;
  bool scanall = false, scankey = false, started = false;
  bt_openinfo_t opts;
  ix_prefix_t prefix;
  hs_keybld_t kb{};
  bt_tree_t *bt = nullptr;
  int64_t hwm = 0;       // one byte past the highest page byte written
};

// Opens a new temporary index: mode 2, key length, flags (XCI_F_REQUIRED set, XCI_F_REFUSED clear), value
// length. *pagesize (when given) gets the page size. 0; 0x8001000E no out handle; 0x8001000B bad mode or
// flags; 0x80010003 no memory; 0x80010005 the B-tree failed; a work-path or file status.
hs_rc_t xciopen(int32_t *pagesize, int32_t mode, int32_t keylen, uint32_t flags, int32_t vallen, xci_t **out);
// Drops the B-tree without writing it, closes the work file and frees the handle. 0; 0x8001000E no handle.
hs_rc_t xciclose(xci_t *h);
// Empties the index in place. 0, 0x8001000E or 0x80010005.
hs_rc_t xcitrnc(xci_t *h);
// Sets the next scan: no keys, every entry; a low key only, from the first entry at or after it; equal low
// and high keys of kind 'E', one exact lookup. Lengths must be equal and at most the key length. 0 or
// 0x8001000B.
hs_rc_t xcikey(xci_t *h, const void *lo, int32_t lolen, int32_t lokind, const void *hi, int32_t hilen,
               int32_t hikind);
// The next entry of the scan: its value into `value`, its key and the search length when asked. 0;
// 0x10001 none; 0x80010005; 0x8001000E.
hs_rc_t xcigetn(xci_t *h, void *key, int32_t *keylen, void *value);
// Inserts the key with its value. 0; 0x8004000E present (nothing changed); 0x80010003; 0x80010005.
hs_rc_t xciinsv(xci_t *h, const void *key, int32_t keylen, const void *value);
