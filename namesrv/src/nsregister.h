// The supervisor's dialogues: the registration on its connection thread (NS_REGISTER, then its libname
// series, then the connection handed to the main loop) and the refresh that the main loop reads when a
// registered connection turns readable.
#pragma once

#include "nsconn.h"

// Handles an NS_REGISTER whose body of n bytes is decoded in the connection's buffer. On return the record's
// socket is -1 when the connection was handed to the main loop (or closed here), else the caller closes it.
void nsrvregister(nsrv_conn_t *c, int32_t sock, int32_t nonce, int32_t n);
// The refresh of server s, whose 12 header bytes are in the main loop's shared buffer; the change lock is
// held and stays held on return (the server may have been removed and freed). Lookups find the server's
// old entries until the refresh is complete, then the new ones; a refresh that fails removes the server.
void nsrvrefresh(nsrv_gcb_t *g, nsrv_server_t *s);
