// The supervisor's connection to the grid server.
#pragma once

#include "hpsgcb.h"

constexpr int32_t HPS_GS_CONNECT = 110;

// Connects to the grid server and sends GS_CONNECT: 0 when both parts went, 1 when the body could not be
// sent, 0x80000407 without memory, 0x8000035d for every other failure. The socket stays in the block.
hs_rc_t hpsgrid(hps_gcb_t *gcb);
// Resolves a node: a dotted address as it is, else the first IPv4 address of the name. 0 or -1.
int hpsresolve(const char *node, in_addr *out);
