// Operator port sessions (the operator protocol is not built yet: an accepted connection is closed).
#include "hpsoper.h"

#include <unistd.h>

void hpsoacc(hps_gcb_t *, int sock, const sockaddr_in *) {
  if (sock >= 0) close(sock);
}
