// The block load of the SQL call interface: the library's block-load operation of the module record
// (method 114 with its layout, column and final replies and the row stream), and its parts that tests check.
#pragma once

#include <cstdint>

#include "hpdesql.h"

// The block-load operation: 0; -1 when the buffer is not whole rows (nothing was sent, the server saw an
// empty stream); or a failure status with the connection's status texts set.
hs_rc_t hpcsqblkl(sqp_conn_t *conn, const char *text, int32_t length, char *rows, int32_t buflen);
using kxqlblkl_fn = hs_rc_t (*)(sqp_conn_t *, const char *, int32_t, char *, int32_t);

// The swap flag (chunk lengths reversed) and the convert flag (rows converted) of a load on the connection
// to a server of the 8-character platform name.
void kxqlloadflags(const sqp_conn_t *conn, const char *platform8, int32_t *swap, int32_t *convert);
// The caller's row length of the columns: with `align` each numeric column 8 bytes at a multiple of 8, and
// the row rounded to a multiple of 8 when it has a numeric column.
int32_t kxqlalignlen(const hpde_sqlcol_t *cols, int32_t ncols, bool align);
