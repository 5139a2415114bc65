// Operator connection listings: '&' lists the client connections (asking each shared per-user data server's
// console for the connections it serves), 'c' reports the record-level proxy.
#pragma once

#include "hpsoper.h"

// One 16-byte connection entry on the wire: user name (blank-padded), big-endian process id and console port.
struct hpso_connent_t {
  char user[8];
  uint8_t pid[4];
  uint8_t port[4];
};
static_assert(sizeof(hpso_connent_t) == 16);

constexpr int32_t HPSO_CONNREPLY = 47;
constexpr int32_t HPSO_RECLREPLY = 112;

hs_rc_t hpsoconn(hps_ocb_t *ocb, const hps_operreq_t *req);
hs_rc_t hpsorecl(hps_ocb_t *ocb, const hps_operreq_t *req);
// The entries one console gives for the operator's token (its 'T' conversation), within `seconds`: 0 with the
// entries appended; 1 when the console could not be reached or stopped answering (nothing appended);
// 0x80010005 when it reported an error; 0x8000034c without memory.
hs_rc_t hpsoconsole(int port, const hp_usertok_t *token, int32_t pid, int seconds, void *entries);
