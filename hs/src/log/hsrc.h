// Status codes of the host layer: every operation of the system answers with a 32-bit hs_rc_t.
// 0 is success; a set top bit (a negative value) is an error 0x80GGHHLL naming message HH*200+LL of
// message group GG; a positive value is a note or warning that leaves the operation successful.
#pragma once

#include <cstdint>

typedef int32_t hs_rc_t;

// Builds a status code from its unsigned hexadecimal spelling.
constexpr hs_rc_t hs_rc(uint32_t v) { return static_cast<hs_rc_t>(v); }

constexpr bool hs_failed(hs_rc_t rc) { return rc < 0; }

// Message group and number of a status code (group (code >> 16) & 0xFF, number HH*200 + LL).
constexpr int hs_rc_group(hs_rc_t rc) { return (static_cast<uint32_t>(rc) >> 16) & 0xFF; }
constexpr int hs_rc_msgno(hs_rc_t rc) {
  return static_cast<int>(((static_cast<uint32_t>(rc) >> 8) & 0xFF) * 200 + (static_cast<uint32_t>(rc) & 0xFF));
}

constexpr hs_rc_t HS_OK = 0;
constexpr hs_rc_t HS_RC_INVALID = hs_rc(0x80000406);   // invalid argument or data
constexpr hs_rc_t HS_RC_NOMEM = hs_rc(0x80000407);     // no memory
constexpr hs_rc_t HS_RC_NOOBJECT = hs_rc(0x80000408);  // a kernel lock, event, key or thread is missing
constexpr hs_rc_t HS_RC_EOD = hs_rc(0x00010001);       // end of data (65537)
constexpr hs_rc_t HS_RC_WNOMEM = hs_rc(0x80010003);    // out of memory (group 1, message 3)

// Statuses handed through from the run-time kernel (group 0x3F: no message text).
constexpr hs_rc_t QV_RC_NOMEM = hs_rc(0x803FC002);
constexpr hs_rc_t QV_RC_FAILED = hs_rc(0x803FC009);
