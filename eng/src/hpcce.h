// Utility files: plain byte files of a library on the data server, read and written by byte position with
// one block held on each side (a read-ahead block and a write buffer), and local scratch streams for an
// open without a name. The catalogs keep their files through the same routines.
#pragma once

#include <cstdint>

#include "hpdeentry.h"
#include "hsrc.h"

struct vn_stream_t;

constexpr hs_rc_t HPDE_RC_NOLIB = hs_rc(0x80040013);     // no library of that libref
constexpr hs_rc_t HPDE_RC_MEMINUSE = hs_rc(0x80040015);  // a member in use, or in conflicting use
constexpr hs_rc_t HPDE_RC_SHORT = hs_rc(0x00040017);     // fewer bytes than asked for were read
constexpr hs_rc_t HPDE_RC_LOCALTRC = hs_rc(0x8001000B);  // a scratch stream cannot be truncated to a length

// The caller's open record (the host's cursor request): the 80-byte member descriptor, then the flags,
// results and options.
struct hpde_ceopen_t {
  char libref[8];  // blank-padded; finds the library when no handle is given
  char reserved1[8];
  hpde_lib_t *lib;  // the library handle, or null
  char reserved2[8];
  int16_t namelen;  // 0, or a name beginning with a blank: a local scratch stream
  char name[32];
  char type[8];  // member type, e.g. "CATALOG "
  char reserved3[6];
  int32_t flags;  // the host's open flags (access bits below)
  int32_t reserved4;
  int64_t result[3];  // cleared by the open
  int64_t option;     // bit value 8: mode bit 0x400; -1: explicit locking (mode bit 0x200)
  char owner[8];      // results: owner user and group names, blank-padded
  char group[8];
  char reserved5[24];
};
static_assert(sizeof(hpde_ceopen_t) == 160, "the host's cursor request");
constexpr int32_t HPDE_CEDESC = 80;  // the member descriptor: the record's first 80 bytes

// A utility-file handle (zeroed, process pool). Positions are doubles; they travel as int64.
struct hpde_ce_t {
  hpde_lib_t *lib;
  hpde_conn_t *conn;
  char desc[HPDE_CEDESC];
  int32_t fileid;
  int32_t blocksize;  // 0: a local scratch stream
  double end;         // the file's size as this client knows it
  int32_t mode;
  int32_t ncache;     // always 0
  char *rabuf;        // read-ahead block
  double raoff;
  int32_t racount;    // 0: empty
  int32_t eod;
  int32_t pending;
  double pos;
  int32_t posset;
  char *wbuf;         // write buffer
  int32_t wspace;     // bytes still free in it
  double pstart;      // file position of the first pending byte
  int32_t pcount;
  int32_t werror;
  int32_t locking;
  vn_stream_t *stream;
};

// The mode word of an open from the host's flags and option word; *locking receives 1 for explicit locking.
int32_t hpdecemode(int32_t flags, int64_t option, int32_t *locking);

// Slot 54: opens a remote file or a local scratch stream.
hs_rc_t hpcceopn(hpde_anchor_t *anchor, hpde_ce_t **out, hpde_ceopen_t *rec);
// Slot 55: sends pending bytes, closes (mode 1 deletes the file) and frees the handle.
hs_rc_t hpcceclo(hpde_ce_t *h, int32_t mode, int32_t word1, int32_t word2);
// Slot 56: reopens with other access bits.
hs_rc_t hpccerop(hpde_ce_t *h, int32_t flags);
// Slot 57: reads *count bytes at the position; *count receives the bytes delivered.
hs_rc_t hpccered(hpde_ce_t *h, void *buffer, int64_t *count);
// Slot 58: writes *count bytes at the position; a count of 0 truncates the file at the position.
hs_rc_t hpccewrt(hpde_ce_t *h, const void *buffer, int64_t *count);
// Slots 59 and 70: sets the position (-1: the end).
hs_rc_t hpdeceseek(hpde_ce_t *h, int64_t pos);
hs_rc_t hpdeceseekd(hpde_ce_t *h, double pos);
// Slots 60 and 32: the position.
hs_rc_t hpdecetell(hpde_ce_t *h, int64_t *pos);
hs_rc_t hpdecetelld(hpde_ce_t *h, double *pos);
// Slot 61: sends the pending bytes.
hs_rc_t hpcceflush(hpde_ce_t *h);
// Slot 5: truncates the file to a length.
hs_rc_t hpccetrc(hpde_ce_t *h, int64_t length);
// Slot 104: stores 0.
hs_rc_t hpdenoinfo(void *any, int64_t *out);
// Slot 115: locks (1) or unlocks (0) the file.
hs_rc_t hpccelok(hpde_ce_t *h, int32_t mode);
// Empties the read-ahead block (a catalog handed out again reads afresh).
void hpdececlr(hpde_ce_t *h);
