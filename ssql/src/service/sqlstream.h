// Byte streams of the executor: a temporary file of mode 0600 whose name is gone from its directory from
// the start, written and read back at a moving offset (the cached rows of a table source).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct vn_stream_t;

// Opens a new stream. 0 with the stream in *out, else the status (nothing left behind).
hs_rc_t sqlstopen(vn_stream_t **out);
// Appends `length` bytes: `length`, or -1 on failure.
int64_t sqlstwrite(vn_stream_t *s, const void *buffer, int64_t length);
// Reads up to `length` bytes: the bytes read, 0 at the end, -1 on failure.
int64_t sqlstread(vn_stream_t *s, void *buffer, int64_t length);
// Back to the start: 0, or -1.
int64_t sqlstrewind(vn_stream_t *s);
// Closes and frees the stream (null accepted); its file is gone.
hs_rc_t sqlstclose(vn_stream_t *s);
