// The library and file reference statements of an SQL connection: LIBREF (a libref assigned through an
// engine with the connection's defaults) and FILEREF (a file reference to a file of a library's directory,
// or its clearing).
#pragma once

#include <cstdint>

#include "sqldisp.h"

// LIBREF: assigns the statement's libref through its engine (else the connection's default engine) with the
// connection's default options and the statement's after them. 0 with the libref in `libref` (8
// characters), or the assign's status.
hs_rc_t sqplibr(sql_stmtctx_t *ctx, hp_sqlsess_t *sess, const char *engine, const char *conntext, int32_t connlen,
                char *libref);
// FILEREF: 0, or the status (printed as a message).
hs_rc_t sqpfilen(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
