// The login thread of an accepted client: its clean-up keys, then the login handshake (not yet built: the
// connection is released, so the client sees it close).
#include "hpslogin.h"

#include "hpslog.h"

void *init_conn(void *conn) {
  hskeyset(hps_key_clean, reinterpret_cast<void *>(hpsthrclean));
  hskeyset(hps_key_conn, conn);
  hpsthrclean();
  return nullptr;
}
