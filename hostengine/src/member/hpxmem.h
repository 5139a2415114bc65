// The open member: the handle hpxmem_t that every member slot works on, its attributes record, the unpacked
// open reply, the index descriptors of the open reply, and the host's member record that holds the handle
// (its layout is the host's, so every field has its offset checked).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxmember.h"
#include "hpxrc.h"

struct hpxconn_t;
struct hpxdsopt_t;
struct hpxlib_t;
struct hpxmemreq_t;
struct hpxplan_t;
struct hpxsock_t;

// The host's member record (the second argument of slot 30 and the first of every member slot).
struct hpxmrec_t {
  uint8_t res0[64];
  int32_t rowlen;
  uint8_t res68[164];
  uint32_t flags;           // 0x1000000: the server's partitioning flag
  uint8_t res236[8];
  uint8_t date[16];         // the host's date value (2, 0)
  uint8_t res260;
  uint8_t release[2];       // the server's release number: its absolute value / 256, and its low byte
  uint8_t res263[57];
  struct hpxmem_t *mem;
  uint8_t res328[64];
  int32_t ncols;
  int32_t thirtytwo;        // 32
  int32_t fortyeight;       // 48
  int32_t genlimit, gencount;
  uint32_t stamp[2];        // the two halves of the member's stamp
  int16_t labellen;
  char label[256];
  uint8_t res678[10];
  int64_t *nobs;
  int64_t *deleted;
};
static_assert(offsetof(hpxmrec_t, rowlen) == 64 && offsetof(hpxmrec_t, flags) == 232, "member record layout");
static_assert(offsetof(hpxmrec_t, date) == 244 && offsetof(hpxmrec_t, release) == 261, "member record layout");
static_assert(offsetof(hpxmrec_t, mem) == 320 && offsetof(hpxmrec_t, ncols) == 392, "member record layout");
static_assert(offsetof(hpxmrec_t, thirtytwo) == 396 && offsetof(hpxmrec_t, fortyeight) == 400, "member record layout");
static_assert(offsetof(hpxmrec_t, genlimit) == 404 && offsetof(hpxmrec_t, gencount) == 408, "member record layout");
static_assert(offsetof(hpxmrec_t, stamp) == 412 && offsetof(hpxmrec_t, labellen) == 420 &&
                  offsetof(hpxmrec_t, label) == 422,
              "member record layout");
static_assert(offsetof(hpxmrec_t, nobs) == 688 && offsetof(hpxmrec_t, deleted) == 696 && sizeof(hpxmrec_t) == 704,
              "member record layout");

// The member attributes record (pool flags 6), made by the open, freed at close.
struct hpxmattr_t {
  char libref[8];
  int16_t namelen;
  char name[32];
  int32_t value104;         // the host open request's value at byte 104
  uint32_t hostflags;       // the host open flags word
  int32_t genlimit;         // R58
  char engine[8];           // "ZORVORN "
  int64_t value19, value20; // R19, R20
  int32_t ncols;            // R8
  int32_t fortyeight, one;  // 48, 1
  char stamp[8];            // R15
  int16_t labellen;
  char label[258];          // V2
  int32_t rowlen;           // R4
  int64_t nobs;             // R3
  int64_t deleted;          // R23
  char xstamp[8];
  uint8_t bylen[8];         // the 8 bytes of bylen, rlevel and nkeys
  int32_t *keycols;
  uint32_t flags;           // 0x2d, 0x40 with indexes, 0x400 compressed
  char compress[8];
  int32_t blockbytes;       // R6 x R4
  char encrypt[8];
};

// The open reply unpacked (host byte order); the variable parts point into the receive area during open.
struct hpxoinfo_t {
  uint8_t header[20];
  int32_t textlen;          // R1 and V1
  const char *text;
  int32_t mid;              // R2
  int64_t nobs;             // R3
  int32_t rowlen, r5, blkrows, dport, ncols, nidx;  // R4 to R9
  int32_t r10[5];
  char stamp[8], r16[8], r17[8];
  int32_t labellen;
  const char *label;
  int64_t r19, r20;
  int32_t v3len;
  const char *v3;
  int32_t dhostlen;
  const char *dhost;
  int64_t deleted;          // R23
  char xstamp[8];
  int16_t bylen;
  int32_t nkeys, keylistlen;
  const char *keylist;
  int32_t r28[3];
  char r31[8], r32[8];
  int32_t nxent;            // R33
  char r34[4];
  int32_t idxrows;          // R35
  int32_t r36, r37;
  char compname[8];         // R38
  int32_t encrypted;        // R39
  int32_t r40[6];
  int64_t r46;
  char r47[8], r48[8];
  int32_t r49;
  int64_t gencnt;           // R50
  int32_t r51[3];
  int32_t keyarealen;       // R54
  char keyarea[40];
  int32_t r56, partcols;    // R56, R57
  int32_t genlimit, gencount, flags;  // R58, R59, R60
  char r61[40];
  int32_t v6len;
  const char *v6;
  int32_t release;          // R63
  int32_t v7len;
  const char *v7;
  int32_t xcolcnt, r66, strong, cipher, r69;  // R65 to R69
};

// An index descriptor of the open reply: one block, its head followed by the three parts.
struct hpxidxd_t {
  hpxidxd_t *next;
  char name[32];
  int32_t alen;
  const char *a;
  int32_t blen;
  const char *b;
  int32_t flags;            // I3
  int32_t value;            // low half of I2 (-1 for 0 under VORNCLJX with variable part 7)
  int32_t ncols;            // I4
  const char *c;
  int32_t clen;             // the length of part C
};

// A generation entry: G1, G3, G2, G4.
struct hpxgen_t {
  int64_t g1, g3;
  int32_t g2;
  int64_t g4;
};

// A fourth-stream node.
struct hpxxnode_t {
  hpxxnode_t *next;
  char x1[8];
  int32_t x2;
};

// An entry of the directories `idxdir` and `xdir`: an 8-byte key and the node.
struct hpxdirent_t {
  char key[8];
  void *node;
};

// A column whose entry carried the two extra texts, and its directory entry.
struct hpxxcol_t {
  int32_t xlen;
  char *x;
  int32_t ylen;
  char *y;
  uint8_t type;
};
struct hpxxcoldir_t {
  char name[32];            // upper case
  hpxxcol_t *ent;
};

using hpxrd_fn = hs_rc_t (*)(void *);

// The open-member handle (pool flags 6), made by the open and freed by the close. `xfer` is the part that
// the data-path set-ups and the transcoder sets read: the library, data port, data connection, block
// size, transcoding mark, the four transcoder sets (read, read with row numbers, write, write with row
// numbers) and the column descriptors.
struct hpxmem_t {
  hpxmember_t xfer;
  hpxlib_t *lib;
  hpxconn_t *conn;
  hpxmattr_t *mattr;
  hpxoinfo_t *oinfo;
  hpxidxd_t *idxdesc;
  char memid[80];
  int32_t griderr;
  hpxdsopt_t *dsopts;
  int32_t asyncmode, nasyncidx;
  char sortseq[8];
  void *where;
  uint32_t oflags;
  int32_t nidx, mid, colsize;
  char dportstr[10];
  int32_t rowlen, npend, compress;
  void **hostrd;
  void *idxlist;
  hpxrd_fn rd_fetch, rd_blk2a, rd_blk2b, rd_blka, rd_blkb, rd_point, rd_alt1, rd_alt2;
  int64_t (*decomp)(int, void *, const void *, int64_t, int64_t);
  int32_t streamend;
  int64_t nobs;
  char *rowbuf, *rowbuf2, *blkbase, *xbuf;
  int32_t swap;
  char *rowpos;
  int64_t blkrows;
  int64_t currow, rdcount;
  int32_t noobs, ixnone, ixmode, rdstarted, ixfirst, ixshort;
  void *ixrec;
  int32_t dhostlen;
  char *dhost;
  char *xscr;
  int64_t updrow;
  char xstamp[8];
  int16_t bylen, rlevel;
  int32_t nkeys;
  int32_t *keycols;
  int32_t appstarted;
  hpxxnode_t *xlist;
  int32_t verbose;
  uint8_t pendpos[48];      // the pending position: kind, row number (8), kind-6 value (36), direction (40)
  int32_t pospend, seqmode;
  int64_t startobs, startreq;
  int32_t bysort, ordered, idxrows, pendforce, forced, wherenone;
  int64_t obscount;
  int64_t *obsarr;
  int64_t obscap;           // entries obsarr has room for
  int64_t obsfirst;
  int32_t sadd, syncrd;
  int64_t endobs;
  int32_t stopsent;
  char *xscr2;
  hpxdirent_t *idxdir;
  hpxdirent_t *xdir;
  int32_t wflags, wdeb, nidxopt, gencnt;
  uint32_t lockwarn;
  int32_t hmode1;
  int64_t savedobs;
  int32_t defcols;
  uint8_t retpos[48];
  char *colnames;           // per column: name, format name, informat name (32 bytes each)
  char *collabels;          // per column: a 256-byte label
  int32_t genmax, gencount;
  hpxgen_t *genlist;
  void *rangelist;
  char *xinfo;
  int32_t xinfolen;
  void *idxtail;
  int32_t yinfolen;
  char *yinfo;
  hpxxcoldir_t *xcoldir;
  int32_t xcolcnt;
  hpxxcol_t *xcolent;
  void *gridtab;
  int32_t cljx;
  char clsattr[8];          // the attribute and label the close sends (the open's, until the host changes them)
  int16_t clslabellen;
  char clslabel[256];
  int32_t hostwhere;        // the member's WHERE request answered that the host filters the rows itself
  hpxrd_fn rdcell;          // the routine last put into the host's cell
  char pntnames[16];        // names A and B of the last positioned start's reply
  int32_t pntconn;          // and its connection number
  int16_t *keepmap;         // per column 1 when slot 45 keeps it (null: every column)
  void *gridlist;           // the grid cluster listing of the member, once asked for
};
