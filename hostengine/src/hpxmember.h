// The member handle of an open member as the data-path set-ups and the record transfer plans read it: its
// data port and socket, block size, transcoding mark, the four transfer plans and the column descriptors.
// The member open fills it.
#pragma once

#include <cstddef>
#include <cstdint>

struct hpxlib_t;
struct hpxplan_t;
struct hpxsock_t;

// A column descriptor (192 bytes): its record offset, length and type (1 numeric, 2 character).
struct hpxcoldesc_t {
  char name[32];
  int32_t offset;
  int32_t length;
  uint8_t type;
  uint8_t res41[151];
};
static_assert(sizeof(hpxcoldesc_t) == 192, "a column descriptor is 192 bytes");
static_assert(offsetof(hpxcoldesc_t, offset) == 32 && offsetof(hpxcoldesc_t, type) == 40, "column layout");

constexpr uint8_t HPX_COL_NUM = 1, HPX_COL_CHAR = 2;

// The four record transfer plans: read and write direction, each without and with the 8-byte prefix.
enum { HPX_PLAN_READ, HPX_PLAN_READ8, HPX_PLAN_WRITE, HPX_PLAN_WRITE8 };

struct hpxmember_t {
  hpxlib_t *lib;
  int32_t dataport;       // the data port the open reply named
  hpxsock_t *datasock;    // the member's data socket
  char porttext[16];      // the port of the fetch socket, as text
  int32_t bufsize;        // the member's block buffer size
  int32_t flag2;          // a length the open stores; non-zero: the data socket is already connected
  int32_t transcode;      // rows need conversion between the host's format and the server's
  hpxplan_t *plans[4];
  int32_t ncols;
  hpxcoldesc_t *cols;
  int16_t *include;       // one flag per column (0: left out), or null for all
};
