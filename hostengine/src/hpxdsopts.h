// Data set options: the options of one use of a table, handed to the engine as host tokens one option at a
// time (slot 31, hpxdsopts) and parsed into the record hpxdsopt_t of the host's member request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct mesgridopts_t;

// A name of a name list (BITINDEX, WHERENOINDEX, MINMAXVARLIST, NOSEGINDEX): blank-padded; newest first.
struct hpxdsname_t {
  hpxdsname_t *next;
  char name[32];
};
static_assert(sizeof(hpxdsname_t) == 40, "a name node is 40 bytes");

// A RANGE text: unquoted and terminated, from the second pool; oldest first.
struct hpxdsrange_t {
  hpxdsrange_t *next;
  char *text;
  int32_t len;
};
static_assert(sizeof(hpxdsrange_t) == 24, "a range node is 24 bytes");

// The data set options record of one member request.
struct hpxdsopt_t {
  int32_t netpacksize;
  int32_t ioblocksize;
  int32_t segsize;
  int32_t buffercache;
  uint32_t optword;        // HPX_DS_* switches
  hpxdsname_t *bitindex;
  hpxdsname_t *nosegindex; // names of at most 8 characters
  int32_t memmap;          // -1 YES (default), 0 NO
  char *acllist;
  int32_t acllen;
  int32_t noindex;
  int32_t bynoequals;
  int64_t startobs;        // -1: none
  int64_t endobs;          // -1: none
  int32_t align;
  hpxdsname_t *wherenoindex;
  int32_t wherenoindexcount;
  int64_t partsize;        // megabytes; -1: none
  int32_t threadnum;
  int32_t generation;      // NUMGEN and MEMNUM; -1000: none
  int32_t maxgen;
  hpxdsrange_t *rangehead, *rangetail;
  int32_t rangecount;
  uint8_t res156[4];
  mesgridopts_t *distopts; // the distribution options of an open on a distributed library (hpxdistopts)
  uint8_t res168[64];
  int64_t sortsize;
  hpxdsname_t *minmax;
  int32_t minmaxcount;
  int32_t accelwhere;      // 2 YES, 1 NO, 4 FORCE; 0 unless ACCELWHERE was the request's last option
  int32_t parallelread;    // 2 YES, 1 NO
};
static_assert(sizeof(hpxdsopt_t) == 264, "the data set options record is 264 bytes");
static_assert(offsetof(hpxdsopt_t, rangecount) == 152 && offsetof(hpxdsopt_t, distopts) == 160 &&
                  offsetof(hpxdsopt_t, sortsize) == 232,
              "data set options layout");

// Option word bits.
constexpr uint32_t HPX_DS_ASYNCINDEX = 0x1, HPX_DS_QUICKSORT = 0x2, HPX_DS_UNIXDOMAIN = 0x4,
                   HPX_DS_ACLREAD = 0x8, HPX_DS_ACLWRITE = 0x10, HPX_DS_ACLALTER = 0x20, HPX_DS_NOACLREAD = 0x40,
                   HPX_DS_NOACLWRITE = 0x80, HPX_DS_NOACLALTER = 0x100, HPX_DS_NOACLCONTROL = 0x200,
                   HPX_DS_ACLCONTROL = 0x400, HPX_DS_VERBOSE = 0x800, HPX_DS_BYSORT = 0x1000,
                   HPX_DS_LINEARRANK = 0x2000, HPX_DS_SYNCADD = 0x4000, HPX_DS_UNIQUESAVE = 0x8000,
                   HPX_DS_NOMISS = 0x10000, HPX_DS_CNTLREC = 0x20000, HPX_DS_CNTLMEM = 0x40000,
                   HPX_DS_UNIQUEREP = 0x80000, HPX_DS_GENYEAR = 0x100000, HPX_DS_DYNLOCK = 0x200000;
constexpr int32_t HPX_DS_NOGEN = -1000, HPX_DS_LASTMEMBER = 0x7FFFFFFF;

// The host's member request record, which is also the host's open request of slot 30: the fields the engine
// reads and the key-exchange values the open writes back (the host owns the record).
struct hpxmemreq_t {
  char libref[8];
  void *hostobj;          // the host object whose scope the symbol service searches
  hpxlib_t *lib;          // the library handle of the libref, or null to have it looked up
  void *libctx;           // the host's libref context (a hpxlibctx_t) in which the libref is found
  int16_t namelen;
  char name[32];          // blank-padded
  char type[8];           // blank-padded
  uint8_t res74[6];
  uint32_t flags;         // bit 0 input, bit 1 output, and the open mode bits
  uint8_t res84[20];
  int32_t value104;       // copied into the member attributes
  uint8_t res108[12];
  uint32_t word120;       // bit 23: open flag 0x8000000
  uint8_t res124[8];
  char compress[8];       // COMPRESS= text
  char encrypt[8];        // ENCRYPT= text
  int32_t value148;
  uint8_t res152[8];
  int32_t value160;
  uint8_t res164[16];
  struct {
    int32_t flag;         // the key exchange: flag and value, three times
    int32_t value;
    uint8_t res[4];
  } kx[3];
  uint8_t res216[8];
  char stamp[8];          // the member's stamp: sent, and replaced by the server's
  int16_t labellen;
  char label[256];
  uint8_t res490[2];
  uint16_t mode1, mode2;  // the two 16-bit mode values
  uint8_t res496[8];
  hpxdsopt_t *dsopt;      // made by the first data set option
  uint8_t res512[8];
  void **hostrd;          // the host's read-routine record: word 0 the next read, word 2 a second routine
  int32_t mode8;          // selects open mode 8
  uint8_t res532[28];
  void *session;          // the host session handle the host's option services take
  uint8_t res568[194];
  char key[64];           // the encryption key
  uint8_t res826[6];
};
static_assert(offsetof(hpxmemreq_t, namelen) == 32 && offsetof(hpxmemreq_t, name) == 34, "member request layout");
static_assert(offsetof(hpxmemreq_t, type) == 66 && offsetof(hpxmemreq_t, flags) == 80, "member request layout");
static_assert(offsetof(hpxmemreq_t, session) == 560, "member request layout");
static_assert(offsetof(hpxmemreq_t, value104) == 104 && offsetof(hpxmemreq_t, word120) == 120, "member request layout");
static_assert(offsetof(hpxmemreq_t, compress) == 132 && offsetof(hpxmemreq_t, encrypt) == 140, "member request layout");
static_assert(offsetof(hpxmemreq_t, value148) == 148 && offsetof(hpxmemreq_t, value160) == 160, "member request layout");
static_assert(offsetof(hpxmemreq_t, kx) == 180 && sizeof(hpxmemreq_t::kx) == 36, "member request layout");
static_assert(offsetof(hpxmemreq_t, stamp) == 224 && offsetof(hpxmemreq_t, labellen) == 232 &&
                  offsetof(hpxmemreq_t, label) == 234,
              "member request layout");
static_assert(offsetof(hpxmemreq_t, mode1) == 492 && offsetof(hpxmemreq_t, mode2) == 494, "member request layout");
static_assert(offsetof(hpxmemreq_t, dsopt) == 504 && offsetof(hpxmemreq_t, hostrd) == 520 &&
                  offsetof(hpxmemreq_t, mode8) == 528,
              "member request layout");
static_assert(offsetof(hpxmemreq_t, key) == 762 && sizeof(hpxmemreq_t) == 832, "member request layout");

// Slot 31: parses the data set option at the stream's position into the member request's record (made by
// the first call). *count receives the tokens the option took. 0; HPX_RC_BADVALUE after the report;
// HPX_RC_UNKNOWN (count 0, the name marked); HPX_RC_NOMEM; a token read's failure. A null stream: 0.
hs_rc_t hpxdsopts(void *desc, void *unused, void *stream, int32_t *count, hpxmemreq_t *req);
// Frees a record with its lists and texts (null: nothing).
void hpxdsoptfree(hpxdsopt_t *rec);
