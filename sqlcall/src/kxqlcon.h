// The connection side of the SQL call interface shared by its exports: ending a connection with its
// statements (kxqldisconnect, and kxqlterm for each open one) and the switch of a connection to ODBC mode.
#pragma once

#include <cstdint>

#include "kxqltok.h"

// Frees the connection's statements, disconnects it and frees the token, with the disconnect trace lines:
// 0 or the engine's disconnect status.
int32_t kxqldropcon(kxqlcontok_t *t);
// Puts the connection into ODBC mode (once; counted for the end of the data-access layer).
void kxqlodbcon(kxqlcontok_t *t);
