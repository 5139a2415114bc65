// The member handle of the engine: the host's open record, the handle an open builds (attributes, columns,
// indexes, buffers, transcoders, local read path) and the read and write state that the row operations keep.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hpdereq.h"
#include "hpdesock.h"
#include "hpdevec.h"
#include "hsrc.h"
#include "xomem.h"

struct dt_xlat_t;
struct vn_mem_t;
struct vn_cur_t;
struct vn_ix_t;
struct vn_rd_t;
struct vn_upd_t;

// Statuses of the member operations beside those of the request exchange.
constexpr hs_rc_t HPDE_RC_OPENNOLIB = hs_rc(0x80040013);  // the open record names no library handle
constexpr hs_rc_t HPDE_RC_MEMLOCKED = hs_rc(0x80040015); // member in (conflicting) use, row locked
constexpr hs_rc_t HPDE_RC_COLORDER = hs_rc(0x80040016);  // a column reply out of its place
constexpr hs_rc_t HPDE_RC_NOINFO = hs_rc(0x8001000B);    // an information code the member does not answer

// Methods of the member operations.
enum : int32_t {
  HPDE_M_OPENOLD = 8,    // the open of servers below protocol level 50
  HPDE_M_CLOSE = 12,
  HPDE_M_FORCE = 13,
  HPDE_M_STATUS = 14,
  HPDE_M_IXSTATUS = 19,
  HPDE_M_REOPEN = 25,
  HPDE_M_OPEN = 118,
};

// Open flag bits of the host, read as the host layer, the SQL layers and the data server read them: 0x1
// input; 0x2 output, a new member (created, or replacing the member of that name, whose rows are gone:
// XO_OF_NEW); 0x4008 update of an existing member (rows read, appended, updated and deleted in place:
// XO_OF_MODIFY); 0xC008 utility opens (index work). 0x100000 with 0x2 asks for the column definitions to be
// answered after the last.
constexpr uint32_t XO_OF_INPUT = 0x1, XO_OF_NEW = 0x2, XO_OF_PIPEDEF = 0x100000, XO_OF_MODIFY = 0x4008,
                   XO_OF_UTILITY = 0xC008, XO_OF_NOSORT = 0x400, XO_OF_8000 = 0x8000;

// Open mode word bits (sent with the open and kept in the handle). The base values 1, 2, 4 and 8 follow the
// open flags above and are the server's input, output, update and update-in-place opens.
constexpr uint32_t HPDE_MODE_INPUT = 0x1, HPDE_MODE_NEW = 0x2, HPDE_MODE_MODIFY = 0x4, HPDE_MODE_UTILITY = 0x8,
                   HPDE_MODE_NOSORT = 0x20, HPDE_MODE_RECLOCK = 0x200, HPDE_MODE_ISRTNO = 0x400,
                   HPDE_MODE_STAG = 0x800, HPDE_MODE_FSAV = 0x1000, HPDE_MODE_LIBA = 0x2000,
                   HPDE_MODE_USCO = 0x4000, HPDE_MODE_LOCK2 = 0x8000, HPDE_MODE_LOCKN = 0x10000,
                   HPDE_MODE_LOCK1 = 0x20000, HPDE_MODE_ALWAYS = 0x400000, HPDE_MODE_WCSTNO = 0x1000000,
                   HPDE_MODE_LIBB = 0x4000000;

// The host's open record. The first 80 bytes are the member descriptor of the host's member requests (the
// library handle stands where the host puts the engine's library handle); the engine reads the rest and
// writes the key words, the type attribute and the label back.
struct xo_openrec_t {
  char libref[8];
  char reserved1[8];
  hpde_lib_t *lib;       // the library handle of the assignment
  char reserved2[8];
  int16_t namelen;
  char name[32];         // blank-padded
  char type[8];          // "DATA    " ...
  char reserved3[6];
  uint32_t flags;        // XO_OF_* and the host's own bits
  char text1[8];         // sent when its first byte is neither blank nor NUL
  char text2[8];
  int32_t hostword;      // copied into the attribute block
  int32_t localopen;     // bit 0x8000 goes to the local bridge
  int64_t packsize;      // 0: none
  int32_t reqword;       // sent as 1 when above 0
  struct {
    unsigned char word[4];
    unsigned char present;  // 0xFF when the open set a non-zero key word
  } keys[3];
  char typeattr[8];      // the member type attribute
  int16_t labellen;
  char label[258];
  uint16_t lockword;     // 0x8: record-level locking
  uint16_t lockkind;     // 0x1, 0x2
  hpde_dsopt_t *dsopt;   // may be null
  void **hostslots;      // the host's operation slots: [0] read routine, [2] reposition routine
  void *createas;        // non-null selects open mode 8
  const hpde_setting_t *settings;  // may be null; ends at the first name beginning with a blank
};
static_assert(offsetof(xo_openrec_t, lib) == 16 && offsetof(xo_openrec_t, namelen) == 32 &&
                  offsetof(xo_openrec_t, flags) == 80,
              "the open record begins with the 80-byte member descriptor");
// The host's open request (the member interface's xo_openreq_t) is this record: every field at the offset
// this engine reads it from.
#define HPDE_SAME(a, b) (offsetof(xo_openrec_t, a) == offsetof(xo_openreq_t, b))
static_assert(HPDE_SAME(libref, nb.libref) && HPDE_SAME(lib, nb.libhandle) && HPDE_SAME(namelen, nb.namelen) &&
                  HPDE_SAME(name, nb.name) && HPDE_SAME(type, nb.type) && HPDE_SAME(flags, flags) &&
                  HPDE_SAME(text1, text8) && HPDE_SAME(text2, text2) && HPDE_SAME(hostword, hostword) &&
                  HPDE_SAME(localopen, localopen) && HPDE_SAME(packsize, packsize) && HPDE_SAME(reqword, one) &&
                  HPDE_SAME(keys, keys) && HPDE_SAME(typeattr, typeattr) && HPDE_SAME(labellen, labellen) &&
                  HPDE_SAME(label, label) && HPDE_SAME(lockword, lockword) && HPDE_SAME(lockkind, lockkind) &&
                  HPDE_SAME(dsopt, dsopt) && HPDE_SAME(hostslots, hostslots) && HPDE_SAME(createas, createas) &&
                  HPDE_SAME(settings, settings) && sizeof(xo_openrec_t) <= offsetof(xo_openreq_t, viewcursor),
              "the host's open request carries the engine's open record");
#undef HPDE_SAME

#pragma pack(push, 1)
// The attribute block (624 bytes, information code 1).
struct hpde_memattr_t {
  char libref[8];
  int16_t namelen;
  char name[32];
  char tag[8];           // "ZORVORN" and a NUL
  int32_t hostword;
  uint32_t flags;        // the open flags
  char rval[2][8];       // two 8-byte reply values
  int32_t ncols;
  int32_t const48;
  int32_t const1;
  char type[8];
  int16_t labellen;
  char label[254];
  int64_t reclen;
  int64_t nrows;
  int64_t ndeleted;
  int64_t attrflags;     // 0x2D, 0x8000 (reply flag 0x1), 0x40 (indexes)
  int64_t blksize;       // blocking factor x record length
  char compname[8];
  char rawval[8];
  int16_t word16;
  int32_t *list;         // the int32 list (the handle's)
  char yesno[8];         // "YES     " / "NO      "
  int32_t words[7];      // reply words for the information codes 73 to 77 and 80
  int64_t value;         // the reply's int64 value (its low word also in the handle)
  int32_t thirdword;     // the third-list word: a cluster's member count
  uint16_t lockword;     // the member's lock word and lock-kind word
  uint16_t lockkind;
  char reserved[156];
};
#pragma pack(pop)
static_assert(sizeof(hpde_memattr_t) == 624, "the attribute block is 624 bytes");
static_assert(offsetof(hpde_memattr_t, ncols) == 74 && offsetof(hpde_memattr_t, type) == 86 &&
                  offsetof(hpde_memattr_t, labellen) == 94 && offsetof(hpde_memattr_t, reclen) == 350 &&
                  offsetof(hpde_memattr_t, nrows) == 358 && offsetof(hpde_memattr_t, rval) == 58 &&
                  offsetof(hpde_memattr_t, attrflags) == 374 && offsetof(hpde_memattr_t, thirdword) == 460,
              "attribute offsets the host reads");

// One column entry (208 bytes, column order). The reply's words after the label are the column's flags, its
// offset in the row, its length (16 bits) and its number; the type (1 numeric, 2 character) is flag[0].
struct hpde_col_t {
  int16_t aw[4];         // four 16-bit attribute words
  int64_t attr;          // the column flags
  int64_t offset;        // offset of the column in the row
  int32_t length;        // column length in bytes
  int16_t namelen;       // trailing blanks cut
  int16_t labellen;
  char desc[4][8];       // four 8-byte descriptors (raw)
  unsigned char raw[32]; // raw attribute values
  unsigned char flag[4]; // the reply bytes 40, 45, 42 and 46
  char *name;            // in the name table (32 bytes a column)
  char *label;           // in the label table (256 bytes a column)
  int32_t pos;           // 1-based position: chooses the name and label slots
  // Kept by the SQL member layer, which takes this entry as its column descriptor: the tag "NAME" of a
  // descriptor it cleared for a new column, and the display width it completes.
  char tag[4];
  int16_t dispwidth;
  char reserved[78];
};
static_assert(sizeof(hpde_col_t) == 208, "a column entry is 208 bytes");

// The unpacked open reply: its fields in host order, in reply order.
struct hpde_openrply_t {
  int32_t memid;
  int64_t nrows;
  int32_t reclen;
  int32_t attrword1;     // used when the compression name is blank
  int32_t blkfactor;
  int32_t word24;
  int32_t ncols;
  int32_t nidx;
  int32_t words5[5];
  char memtype[8];
  char raw2[2][8];
  int32_t labellen;
  int64_t attr2[2];      // two int64 attribute values
  int32_t t1len;
  char *t1;              // copy (NUL-terminated) or null
  int32_t srvtextlen;
  int64_t ndeleted;
  char rawval[8];
  int16_t word16;
  int32_t listcount;
  int32_t listbytes;
  int32_t uwords[3];
  char uraw[2][8];
  int32_t fourthcount;
  char attrword2[4];     // raw
  int32_t uword36;       // kept in the handle and the attribute block
  int32_t uwords40[2];
  char compname[8];
  int64_t yesno;
  int32_t uwords64[4];
  int32_t attrword3;     // used when the compression name is not blank
  int64_t u84;
  char u84raw[2][8];
  int32_t u84word;
  int64_t value;
  int32_t uwords120[3];
  int32_t keylen;
  unsigned char keys[40];
  int32_t u176;
  int32_t partial;       // 1: not every column is accessible
  int32_t thirdword;
  int32_t thirdcount;
  int32_t flags;         // 0x1 attribute flag 0x8000, 0x8 no local reads
  unsigned char u196[40];
  int32_t t3len;
  char *t3;
  int32_t vword;
  int32_t t4len;
  char *t4;
  int32_t wwords[5];
};
static_assert(sizeof(hpde_openrply_t) <= 512, "the unpacked reply fits its 512-byte record");

// One index descriptor (its texts behind it).
struct hpde_memidx_t {
  hpde_memidx_t *next;
  char name[32];         // as received
  int32_t textlen;
  char *text;
  int32_t text2len;
  char *text2;
  int32_t flags;         // 0x1 forces synchronous adds; 0x1 and 0x2 give the kind
  int32_t nkeys;         // key columns (the entries of the key column list)
  int32_t word;
  int32_t *keycols;      // one int32 per key column (the third text), in host order
  int64_t distinct;      // the reply's count of distinct key values
};

// A 40-byte slot of the index and fourth-list tables: the first 8 bytes of the name or value, the record.
struct hpde_slot40_t {
  char head[8];
  char reserved[24];
  void *rec;
};
static_assert(sizeof(hpde_slot40_t) == 40, "a slot is 40 bytes");

// One entry of the third reply list (32 bytes).
struct hpde_third_t {
  int64_t a;
  int64_t b;
  int32_t c;
  int16_t w[4];
  char reserved[4];
};
static_assert(sizeof(hpde_third_t) == 32, "a third-list entry is 32 bytes");

// One record of the fourth reply list (24 bytes).
struct hpde_fourth_t {
  hpde_fourth_t *next;
  char value[8];
  int32_t word;
  int32_t reserved;
};
static_assert(sizeof(hpde_fourth_t) == 24, "a fourth-list record is 24 bytes");

// The 48-byte position record of the direct get and repositioning slots: kind byte at 0, row number (int64)
// at 8, skip value (int32) at 36, lock field (int32) at 40; the other bytes are not read.
struct hpde_posrec_t {
  unsigned char kind;
  unsigned char reserved1[7];
  int64_t row;
  unsigned char reserved2[20];
  int32_t skip;
  int32_t lock;
  unsigned char reserved3[4];
};
static_assert(sizeof(hpde_posrec_t) == 48, "a position record is 48 bytes");

// One entry of the optional ring of saved rows.
struct hpde_ring_t {
  hpde_ring_t *next;
  char *row;
  int32_t len;
  int32_t rownum;
};

// The read state of the row readers and positioning (zero after open).
struct hpde_rdstate_t {
  char *whnames;          // the member's WHERENOINDEX names sent with its WHERE requests, 32 bytes each
  int32_t whnamecount;
  struct hpde_index_t *ix;  // the index attached to the reads: repositionings send its point again
  int64_t *rownums;       // row numbers of the current block, one a row (reopen allocates it for output modes)
  int64_t rownum_count;
  int32_t spare;
  int32_t blkrows;        // rows of the current block not yet delivered
  int32_t eof;            // end of data: every read answers it until a reposition
  unsigned char *curblk;  // the current block
  unsigned char *rowptr;  // its next row
  int64_t currow;         // 1-based; 0 before the first row; negative after a block's lock conflict
  int64_t nread;          // rows delivered since the stream started
  int32_t nonum;          // 1 rows without numbers, -1 parallel read without numbers, 0 numbered rows
  int32_t ixread, ixempty, firstblk, shortblk;
  int32_t streamon;       // a stream is open on the data connection
  int64_t streaming;      // 1: started by a stream start, 0: by a point
  int32_t localix;        // the index point was set on the local path
  int32_t pointpend;      // the next read sends `point`
  hpde_posrec_t point;    // kind (a move kind 0 to 4, '#' or '&'), row, skip value, lock field
  int64_t startrow;       // the row the next stream starts from
  int32_t ordered;        // an order request is active
  int32_t whnone;         // the last WHERE request said no row qualifies
  void *where;            // a WHERE clause is set
  int64_t firstnum;       // first row number of the block while its numbers are consecutive, else 0
  int32_t forced, lreopen, lockwarn, stopsent;
  unsigned char *getbuf;  // one-row buffer of the direct get
  hpde_ring_t *rowring;
  int64_t lockedpos;      // the row the last direct get positioned on
  int64_t lastget;        // the row of the last direct get without a conflict, else 0
  int32_t rowflag;        // rows delivered since the stream started (1 at each block's first)
  int32_t lcount;         // rows of the current local vector
  const int64_t *lnums;   // their numbers (deleted rows present)
  hpde_fn_t reader;       // the routine of the host's read slot
  hpde_fn_t reader5;      // the routine of the host's read-next slot
  char holdera[8];        // the lock holder of the last point reply: name A, name B, connection id
  char holderb[8];
  int32_t holderid;
  const struct hpde_index_t *ixstream;  // the index of the last point on the server (its stream's index)
};

// The write state of the row writers (zero after open).
struct hpde_wrstate_t {
  int32_t pending;        // rows waiting in the row-block buffer
  int32_t wstream;        // the server accepted the append stream: the final flush ends it
  hpde_conn_t *conn;      // the write data connection
  int32_t spare;
  int32_t wpending;       // rows wait in the row-block buffer
  char *rowptr;           // the place of the next row in the row-block buffer
  int32_t whmode;         // the next sequential read starts with the read-mode mark
};

// The member handle (zeroed, process pool): from a successful open until the close.
struct hpde_mem_t {
  hpde_lib_t *lib;
  hpde_conn_t *conn;           // the library's request connection
  int32_t memid;               // the member's id on the server
  hpde_memattr_t *attr;
  hpde_col_t *cols;
  hpde_openrply_t *rply;
  hpde_memidx_t *idxlist;      // newest first
  char openrec[80];            // the first 80 bytes of the open record
  hpde_dsopt_t *dsopt;         // taken over from the open record; freed at close
  int32_t asyncidx;
  uint32_t mode;               // the open mode word, as sent
  int32_t nidx;
  int32_t dataport;            // the reply word after the blocking factor: the port of the data connection
  int64_t coltabsize;
  int32_t reclen;
  int32_t comp;                // compressed transfer
  void **hostslots;
  // Installed routines (kernel function handles).
  hpde_fn_t rtgetrow;          // the read routine
  hpde_fn_t rtblk2[2];
  hpde_fn_t rtblk3[2];
  hpde_fn_t rtobsio;           // the reposition routine
  hpde_fn_t rtreader[2];
  hpde_fn_t rtuncomp;          // only when rows travel compressed
  hpde_fn_t rtreadnext, rtnextn, rtrdblk;
  hpde_fn_t rtdel[2];          // the deleted-row pair
  int64_t nrows;
  char *blkbuf;                // row-block buffer (not for input opens)
  char *blkbuf2;               // second block buffer
  char *xlbuf;                 // transcoding buffer
  int64_t xlbufsize;
  dt_xlat_t *xlfrom, *xlto;    // first record form
  dt_xlat_t *xlfrom2, *xlto2;  // rows preceded by their number
  int32_t conv1, conv2;        // row-conversion flags
  int32_t blksize;             // bytes
  int64_t blkfactor;           // rows a block
  hpde_conn_t *data;           // the data connection of the read path
  int32_t srvtextlen;
  char *srvtext;
  char *rowbuf[3];             // record length + 8 bytes each
  int64_t rawval;              // reply raw value
  int16_t word16;
  int32_t listcount;
  int32_t *list;               // host order
  hpde_fourth_t *fourth;
  hpde_slot40_t *fourthslots;
  int32_t verbose;
  // The local read path.
  vn_mem_t *locmem;
  vn_cur_t *loccur;
  vn_ix_t *locix;
  vn_rd_t *locwh[3];           // two block reads and the one-row read
  vn_cur_t *locixwh;           // the local index-with-WHERE handle
  char *locrow;                // one-row local buffer
  vn_upd_t *locupd;            // local index maintenance
  unsigned char keys[3][4];
  int64_t firstobs;
  int32_t sortflag;
  int32_t rword2;
  int32_t syncadd, syncread;
  int64_t lastobs;
  int32_t whflags, whdebug, noindex, rword3;
  const hpde_setting_t *settings;
  int32_t lockword, lockkind;
  int64_t keepfirst, keeplast; // kept for repositioning
  char *names;                 // 32 bytes a column
  char *labels;                // 256 bytes a column
  int32_t thirdword, nthird;
  hpde_third_t *third;
  int32_t nolocal;             // no local reads (reply flag 0x8)
  // Kept for the other member operations.
  int32_t ncols;
  hpde_slot40_t *idxslots;     // one per index ordinal
  int32_t level;               // the server's protocol level at open
  int32_t asyncpending;        // asynchronous index builds still to complete
  int32_t finish;              // the next flush ends the write stream
  int32_t reported;            // the WHERE note was given
  int32_t isnull;              // "_NULL_  " member
  int32_t localopen;           // the open record's local-open word
  // The close request's extras.
  int64_t clsraw;
  int16_t clsword;
  int32_t clscount;
  int32_t *clslist;
  int64_t clsraw2;
  int32_t clstextlen;
  char *clstext;
  hpde_rdstate_t rd;
  hpde_wrstate_t wr;
  // The index handles of the index requests, newest first (freed with the handle), and the change to the
  // open's index count that defines, drops and the server's listing made.
  struct hpde_index_t *ixlist;
  int32_t ixdelta;
  // The member maintenance requests: the order request's hint for the start request (its flag 0x4), and the
  // group-by: result record length, result columns, rows per result block, the host's items and the result
  // handle that the first result read makes.
  int32_t ordhint;
  int32_t grpreclen, grpncols, grpperblock;
  const struct hpde_grpitem_t *grpitems;
  hpde_mem_t *grpresult;
};

// Slot 18: opens a member of an assigned library. 0 and *out, or the failure (nothing left allocated).
// The handle's read routine, reposition routine and read-next routine are those of vector slots 38, 44 and
// 124; the host's operation slots 0 and 2 receive the first two.
// The fourth argument (the host's library handle) is not used: the open record names the library.
hs_rc_t hpcoeopn(void *anchor, hpde_mem_t **out, xo_openrec_t *rec, void *library);

// Frees every part of a member handle (local path, connections, option record, buffers, tables, lists,
// transcoders), leaving the handle itself; its pointers are left null.
void hpdememfree(hpde_mem_t *m);
// Makes the four row transcoders of a member from its column table (any present are freed first): 0, or the
// failure with none left.
hs_rc_t hpdexlmake(hpde_mem_t *m);
void hpdexlfree(hpde_mem_t *m);
// Opens the local read path of a member when the library reaches the table in process and the member allows
// it (a failed local open is silent: the member stays on the server path). 0, or HPDE_RC_NOMEM.
hs_rc_t hpdelocalopen(hpde_mem_t *m);
// Closes the local WHERE reads, cursors, index handles, index maintenance and member of the local path.
void hpdelocalclose(hpde_mem_t *m);
// The key text of a member (at most 40 characters): a longer key is refused with a message and
// HPDE_RC_FAILED.
hs_rc_t hpdeopenkey(const char *text, int32_t len, char key40[40], int32_t *keylen);

// Slot 20: reopens the member in the mode of new open flags. 0, or the failure (member statuses as the open).
hs_rc_t hpcoerop(hpde_mem_t *m, uint32_t flags);
// Slot 47: flushes the pending rows (codes other than 999 and -999), ends the write stream when the finish
// flag is set, and asks the server for the member's status. 0 or the failure; a block that could not be sent
// is a failure.
hs_rc_t hpcoefor(hpde_mem_t *m, int32_t code);
// Completes the pending asynchronous index builds of a member (one request, one reply per build).
hs_rc_t hpdeassert(hpde_lib_t *lib, hpde_mem_t *m);
// Closes the local read path and, when `reopen` is set, opens it again.
void hpdelocalrd(hpde_mem_t *m, int32_t reopen);
// Slot 19: closes the member (close code 1: the server and the local index maintenance discard) and frees the
// handle. The request goes out and its reply's messages are issued before anything is freed.
hs_rc_t hpcoecls(hpde_mem_t *m, int32_t code);
// Slot 35: the answer of an information code in the caller's buffer; HPDE_RC_NOINFO for an unknown code.
hs_rc_t hpdememinfo(hpde_mem_t *m, int32_t code, void *out);
