// Byte-stream (utility) files of the SQL layers, reached through their library's engine: open by member
// identification, position by byte offset, write, and the write lock. Reads and close are the member
// interface's cursor operations (xcread, xcclose).
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xomem.h"

// Opens the utility member of the 80-byte identification (library reference, name, type) with the mode.
// A "VIEW    " member opened for output while a DATA member of its name exists is refused after message
// 120 of group 4 (0x80010005). Any non-zero engine status is returned and *out left unwritten.
hs_rc_t xcfopen(xc_cursor_t **out, const xo_nameblk_t *id, uint32_t mode);
// Positions at a byte offset (engine operation 59): -2 the start, -1 the end.
hs_rc_t xcpoint(xc_cursor_t *file, int64_t position);
// Positions at a byte offset given as a double (operation 70), such as page number times page size.
hs_rc_t xcpointd(xc_cursor_t *file, double position);
// The file's size in bytes (operations 59 to the end and 60); the position is left at the end.
hs_rc_t xcsize(xc_cursor_t *file, int64_t *size);
// Writes length bytes (operation 58).
hs_rc_t xcwrite(xc_cursor_t *file, const void *data, int32_t length);
// The write lock (operation 115): 16 waits for it, 4 releases it.
hs_rc_t xclock(xc_cursor_t *file, int32_t code);
