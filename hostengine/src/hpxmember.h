// The member handle of an open member as the data-path set-ups and the record transfer plans read it: its
// data port and socket, block size, transcoding mark, the four transfer plans and the column descriptors.
// The member open fills it.
#pragma once

#include <cstddef>
#include <cstdint>

struct hpxlib_t;
struct hpxplan_t;
struct hpxsock_t;

// A column descriptor of an open member in the host's layout (192 bytes; the host reads the array of
// them): formats, position and length in the row, name and label lengths, type and flag bytes, the name,
// label, format and informat texts in the member's column areas, and the column number from 1. Bytes
// without a field are zero.
struct hpxcol_t {
  uint8_t res0[12];
  int16_t fmtw, fmtd;       // format width and decimals
  int16_t infw, infd;       // informat width and decimals
  uint8_t res20[8];
  int32_t value6;
  int32_t offset;           // position of the column in the row
  int32_t length;
  uint8_t res40[4];
  int16_t namelen;          // without trailing blanks
  int16_t labellen;
  uint8_t type;             // 1 numeric, 2 character
  uint8_t key;              // the key flag
  uint8_t flag2, flag6;
  uint8_t res52[20];
  char *name;               // the column's name area: name, format name, informat name (32 bytes each)
  char *label;              // its 256-byte label field, or null when the label is empty
  int32_t number;           // from 1
  uint8_t res92[8];
  int32_t value20, value21, value22, value23;
  uint8_t res116[4];
  char *fmtname;            // name area + 32, or null
  char *infname;            // name area + 64, or null
  int16_t fmtlen, inflen;   // without trailing blanks
  int16_t value24, value25;
  uint8_t value26;
  uint8_t res145[47];
};
static_assert(sizeof(hpxcol_t) == 192, "a column descriptor is 192 bytes");
static_assert(offsetof(hpxcol_t, fmtw) == 12 && offsetof(hpxcol_t, infd) == 18 && offsetof(hpxcol_t, value6) == 28,
              "column layout");
static_assert(offsetof(hpxcol_t, offset) == 32 && offsetof(hpxcol_t, length) == 36, "column layout");
static_assert(offsetof(hpxcol_t, namelen) == 44 && offsetof(hpxcol_t, labellen) == 46, "column layout");
static_assert(offsetof(hpxcol_t, type) == 48 && offsetof(hpxcol_t, key) == 49 && offsetof(hpxcol_t, flag6) == 51,
              "column layout");
static_assert(offsetof(hpxcol_t, name) == 72 && offsetof(hpxcol_t, label) == 80 && offsetof(hpxcol_t, number) == 88,
              "column layout");
static_assert(offsetof(hpxcol_t, value20) == 100 && offsetof(hpxcol_t, value23) == 112, "column layout");
static_assert(offsetof(hpxcol_t, fmtname) == 120 && offsetof(hpxcol_t, infname) == 128, "column layout");
static_assert(offsetof(hpxcol_t, fmtlen) == 136 && offsetof(hpxcol_t, inflen) == 138, "column layout");
static_assert(offsetof(hpxcol_t, value24) == 140 && offsetof(hpxcol_t, value25) == 142 &&
                  offsetof(hpxcol_t, value26) == 144,
              "column layout");
using hpxcoldesc_t = hpxcol_t;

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
