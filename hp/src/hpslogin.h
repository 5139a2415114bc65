// The login thread of an accepted client connection.
#pragma once

#include "hpsgcb.h"

// The login thread's routine on an accepted client's block. Until the login handshake is built it only
// releases the connection: the client sees it close.
void *init_conn(void *conn);
