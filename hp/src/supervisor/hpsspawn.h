// Data server start and hand-over: a per-user data server for a logged-in client, the shared record-level
// proxy, and the supervisor's word to its data servers on their control connections.
#pragma once

#include "hpsgcb.h"

// Starts a per-user data server for the block (its control listen socket made): 0 with the block linked
// into the child list, or -1 after closing the block's sockets (the caller frees the block).
int hpsspawn(ZORCONN *conn, hp_initpkt_t *packet, int32_t flags, int32_t levelindex);
// Starts the record-level proxy for a "RECL" block; every failure ends the supervisor.
ZORCONN *hpsspawnrl(ZORCONN *conn);
// Reads what a child sent on its control connection, answering each complete query at once: 0 while the
// child lives, 1 when its control connection ended. The caller holds the control-block lock.
int hpsctlread(hps_gcb_t *gcb, ZORCONN *conn);
// Whether a token at an address belongs to a logged-in client ("SCON" child with the same 28 token bytes
// and client address): 1 or 0. The caller holds the control-block lock.
int hpstokchk(hps_gcb_t *gcb, const char token[28], const uint8_t addr[4]);
// Admits one record-level connection at the proxy: its init packet and the client's address. 0, or -1
// when there is no proxy or the record could not be sent. Takes the control-block lock.
int hpsadmit(hps_gcb_t *gcb, const hp_initpkt_t *packet, const uint8_t addr[4]);
