// Library assignment of worker threads: a thread of a parallel operator (star join, parallel join, the
// materialized-view refresh) assigns the libraries it needs in its own library list and releases them all
// before it ends.
#pragma once

#include <cstdint>

#include "sqlctx.h"

// Assigns the library `name` (8 characters, blank padded) in the calling thread's library list with the
// options text (null: none) and, when `path` is given (length above 0), a temporary folder added as
// TEMPDIR: a path beginning with ":" loses that character and the digits after it. Nothing is done (0) when
// the name is the thread's default library or already in its list. The engine is the one of the
// statement's connection. The assign's status; -4 when the option text cannot be made; 0x80040066 for a path
// that holds both quote characters, which no quoted option value can carry.
hs_rc_t sqxlibasgn(sql_stmtctx_t *ctx, const char *name, const char *options, const char *path, int32_t pathlen);
// Deassigns every library of the calling thread's library list (a blank name: the default library). The
// first non-zero status; a library that cannot be deassigned ends the walk.
hs_rc_t stj_libfree(sql_stmtctx_t *ctx);
// The options text sqxlibasgn hands to the assign (NUL-terminated, from the thread's kernel pool; free it
// with xmkfree), or null: *rc -4 when memory runs out, 0x80040066 for a path that cannot be quoted.
char *sqxlibopts(const char *options, const char *path, int32_t pathlen, hs_rc_t *rc);
