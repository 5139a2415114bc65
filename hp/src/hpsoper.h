// The supervisor's operator port sessions.
#pragma once

#include <netinet/in.h>

#include "hpsgcb.h"

// Takes an accepted operator connection. Until the operator protocol is built the connection is closed.
void hpsoacc(hps_gcb_t *gcb, int sock, const sockaddr_in *peer);
