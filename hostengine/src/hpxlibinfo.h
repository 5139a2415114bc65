// Library information and library handle lookup: the listing of an assigned libref's connection and paths
// (slot 131, hpxlibinfo, and slot 132, hpxlibinfofree) and the two lookups of a libref's handle through the
// host's libref registry (39, 96): hpxlibfind, which checks that the handle is this engine's, and hpxlibref.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxdesc_t;
struct hpxlib_t;
struct hpxlibrec_t;

// One item of the listing: label and value texts, not copied.
struct hpxlibitem_t {
  const char *label;
  int32_t labellen;
  const char *value;
  int32_t valuelen;
};
// The listing handed to the host (416 bytes): the item count at offset 20, the items from offset 32.
struct hpxlibinfo_t {
  uint8_t res0[20];
  int32_t count;
  uint8_t res24[8];
  hpxlibitem_t item[12];
};
static_assert(sizeof(hpxlibinfo_t) == 416, "the library listing is 416 bytes");
static_assert(offsetof(hpxlibinfo_t, count) == 20 && offsetof(hpxlibinfo_t, item) == 32, "listing layout");

constexpr int32_t HPX_LISTBUF = 500;  // the handle's scratch buffer of the listing

// Slot 131: the listing of the libref's handle into *out. 0 or HPX_RC_NOMEM (nothing through *out).
hs_rc_t hpxlibinfo(hpxdesc_t *desc, hpxlibrec_t *librec, hpxlibinfo_t **out);
// Slot 132: frees a listing (null: nothing); the scratch buffer stays with the handle. 0.
hs_rc_t hpxlibinfofree(hpxdesc_t *desc, hpxlibinfo_t *info);
// The handle of an 8-character libref when it is this engine's (tag "HPDL", the engine identity of the
// libref context `ctx`, a hpxlibctx_t); else null.
hpxlib_t *hpxlibfind(hpxdesc_t *desc, const char *libref8, void *ctx);
// The host's handle of an 8-character libref on a lookup handle, unchecked; null when none.
void *hpxlibref(hpxdesc_t *desc, const char *libref8, void *lookup);
