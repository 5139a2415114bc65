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

// The limits on data servers of logins. Outcomes of hpsreserve, and the login reply statuses of a refusal.
constexpr int HPS_LIMIT_OK = 0, HPS_LIMIT_ALL = 1, HPS_LIMIT_USER = 2;
constexpr int32_t HPS_LOGIN_MAXSERVERS = 6;      // the server runs as many data servers as it allows
constexpr int32_t HPS_LOGIN_MAXUSERSERVERS = 7;  // the user runs as many as one user may
// The defaults that fit the machine: in all, half the physical memory at 32 MiB a data server (at least 16);
// for one user, four a processor (at least 16), never above the limit in all.
int32_t hpsdefmaxservers(void);
int32_t hpsdefmaxuser(int32_t maxservers);
// Sets the limits from MAXSERVERS and MAXUSERSERVERS of the LOW level (0 or unset: the defaults) and logs them.
void hpslimits(hps_gcb_t *gcb);
// Takes a place for a login's data server when the running and starting ones of all logins and of `user`
// (compared upper-cased, on its first 8 characters) are below the limits: HPS_LIMIT_OK with the place held
// by `conn`, else HPS_LIMIT_ALL or HPS_LIMIT_USER with *count the number that holds and *limit the limit.
// The place passes to the data server when its start links it (hpsspawn) and is given back by hpsunreserve
// otherwise. Takes the control-block lock.
int hpsreserve(hps_gcb_t *gcb, ZORCONN *conn, const char *user, int32_t *count, int32_t *limit);
// Gives back the place `conn` holds, if any. Takes the control-block lock.
void hpsunreserve(ZORCONN *conn);
