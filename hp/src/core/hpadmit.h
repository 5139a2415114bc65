// The supervisor's word on record-level connections: the admission records it sends on the control
// connection "cs_base" after the hand-over, read by one thread of the process and kept for 60 seconds; the
// proxy admits a connection only when its init packet and peer address match a kept admission, once.
#pragma once

#include <cstdint>

#include "hsrc.h"

// One control record on "cs_base", 56 bytes in host order: kind, sequence, the IPv4 address (network
// order), then the init packet (admission), the token asked about at bytes 4 to 31 (query) or an int32 1/0
// (answer).
struct hp_ctlrec_t {
  int32_t kind;
  int32_t seq;
  uint8_t addr[4];
  uint8_t body[44];
};
static_assert(sizeof(hp_ctlrec_t) == 56);
constexpr int32_t HP_CTL_ADMIT = 1;
constexpr int32_t HP_CTL_QUERY = 2;
constexpr int32_t HP_CTL_ANSWER = 3;

// How long an admission is kept, and how long a connection waits for its admission to arrive.
constexpr int HP_ADMIT_KEEP_S = 60;
constexpr int HP_ADMIT_WAIT_MS = 1000;

// Starts the thread that reads control records from the socket until it ends: 0, or the thread status.
hs_rc_t hpadmstart(int ctlsock);
// Stores one admission (the reader does this for every admission record); the oldest goes when the store
// is full.
void hpadmput(const uint8_t packet[44], const uint8_t addr[4]);
// Takes the admission of an init packet (its first `length` bytes, 4 to 44) from a peer address, waiting
// up to HP_ADMIT_WAIT_MS for it: 1 when one under HP_ADMIT_KEEP_S old matched (it is used up), else 0. The
// packets match when their token bytes (4 to 31) and the operating-system user (to its NUL) are equal.
int hpadmtake(const uint8_t *packet, int32_t length, const uint8_t addr[4]);
// Asks the supervisor whether a token belongs to a logged-in client at an address, waiting up to `ms` for
// the answer: 1 yes, 0 no or no answer.
int hpadmquery(const char token[28], const uint8_t addr[4], int ms);
