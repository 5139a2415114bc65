// Libref clearing (slot 7, hpxhelda: the library-deassign request, method 1, the handle freed and the
// connection closed when nobody needs it) and the internal libraries the catalog layer assigns on a
// libref's connection (hpxlibopen) and drops again (hpxhelda2).
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxdesc_t;
struct hpxlib_t;
struct hpxlibrec_t;

// Slot 7: clears the libref of `librec` (`hostarg` the host's libref context, hpxlibctx_t). The handle is
// freed whatever the server answers; the result is the server's answer, 0 when nothing could be sent (so
// also for a libref whose connection went at the engine's end: the handle alone is freed).
hs_rc_t hpxhelda(hpxdesc_t *desc, hpxlibrec_t *librec, void *hostarg);
// Assigns an internal library `name8` on `path` over the connection of `lib` (create word in the CREATE
// field) into *out. 0 or a status; *out stays null on failure.
hs_rc_t hpxlibopen(hpxlib_t *lib, const char *name8, const char *path, int32_t pathlen, int32_t create,
                   hpxlib_t **out);
// Drops an internal library: 0 (the handle freed) or a status (the handle kept). Null: 0.
hs_rc_t hpxhelda2(hpxlib_t *lib);
