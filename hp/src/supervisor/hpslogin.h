// The login thread of an accepted client connection and the constants of the login wire format.
#pragma once

#include "hpsgcb.h"

constexpr int32_t HPS_LOGIN_BACKUP = -1;      // login method of the backup program
constexpr int32_t HPS_LOGIN_TRUSTED = -2;     // login method of a local client whose account vouches for it
constexpr int32_t HPS_REPLY_LOGIN = 144;      // reply type of the login reply
constexpr int32_t HPS_REPLY_PWCHANGE = 49;    // reply type of the password-change reply
constexpr int32_t HPS_LOGIN_BODYMAX = 16384;  // the largest plain request body a login may announce

// The login thread's routine on an accepted client's block: the handshake, then a data server started for
// the client (the block is returned, now in the child list) or the connection released (null returned,
// the block freed).
void *init_conn(void *conn);
// The kernel's socket table names the owner of the peer's socket on an accepted connection: true when it is
// the supervisor's own account or (when `claimed` is given) the account named by the claim: its whole name
// or its name cut to 8, in any letter case (a longer claim that only begins with the account's first 8
// characters is not it). A remote peer, or a table that cannot be read, is false.
bool hpspeerok(int sock, const char *claimed);
// Whether the password database lists the group (8 characters, blank-padded, any letter case) among the
// groups of the user (8 characters, blank-padded); false without a database or a row. Takes the control
// block's lock.
bool hpsingroup(hps_gcb_t *gcb, const char user[8], const char group[8]);
// Whether the password database holds a row of the user (its first 8 characters, any letter case); false
// without a database. Takes the control block's lock. A trusted login is only ever one of these users.
bool hpsknown(hps_gcb_t *gcb, const char *user);
// Whether the guest identity ("anonymous" with no row of its own) may log in: only when the parameter file
// turns GUESTLOGIN on.
bool hpsguestok(hps_gcb_t *gcb);
