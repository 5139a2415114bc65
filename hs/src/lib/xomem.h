// The member interface: members of assigned libraries opened through their library's engine (xo), byte-stream
// cursors on members (xc), and deletion and existence checks of members (xd). An open member alternates between
// two operation sets: A, the engine's own row operations (rows flow straight from the engine), and B, this
// layer's wrappers (after end of data, a positioning, a pending request or a write).
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpdevec.h"
#include "hsmem.h"
#include "hsrc.h"
#include "xhlib.h"

// The first 80 bytes of every member request.
struct xo_nameblk_t {
  char libref[8];      // blank: the default library
  char reserved1[8];
  char libhandle[8];   // the engine's library handle, filled in before every engine call
  char reserved2[8];
  int16_t namelen;
  char name[32];       // blank padded
  char type[8];        // "DATA    ", "VIEW    " ...
  char reserved3[6];
};
static_assert(sizeof(xo_nameblk_t) == 80, "name block");

// An operation set: context is the engine member handle (set A) or the member handle (set B).
struct xo_opset_t {
  hs_rc_t (*read)(void *context, void **row);
  hs_rc_t (*point)(void *context, hpde_req_t *request, void **row);
  hs_rc_t (*setreq)(void *context, hpde_req_t *request);
  hs_rc_t (*write)(void *context, void **row);
  void *context;
  hs_rc_t (*readnext)(void *context, void **row, int64_t *rownum);  // set A: the engine's read-next operation
};
// Set A is the table of host slots an engine's open fills: slot 0 its read routine, slot 2 its reposition,
// slot 5 its read-next routine.
static_assert(offsetof(xo_opset_t, read) == 0 && offsetof(xo_opset_t, setreq) == 2 * sizeof(void *) &&
                  offsetof(xo_opset_t, readnext) == 5 * sizeof(void *),
              "the host slots of an engine are a member's set A");

struct xc_cursor_t;
struct wh_node_t;

// The engine's records an open request points at (opaque here).
struct hpde_dsopt_t;
struct hpde_setting_t;

// Open request (the caller fills it; zero elsewhere). Its head, up to the settings list, is the open record
// the storage engine reads and partly writes back (the engine declares the same layout and checks it at
// build time); the member interface's own fields follow it.
struct xo_openreq_t {
  xo_nameblk_t nb;     // libref, the engine's library handle (filled in by the call), name, type
  uint32_t flags;      // 0x1 input, 0x2 output (rows are appended), 0x8, 0x1000, 0x4000; 0x100, 0x400, 0x600
  char text8[8];       // the engine's first text: blanked when its first byte is NUL (blank: not sent)
  char text2[8];       // its second text: the same
  int32_t hostword;    // copied into the member's attribute block
  int32_t localopen;   // bit 0x8000: the engine's local bridge
  int64_t packsize;    // 0: none
  int32_t one;         // the request word: callers set 1
  struct {
    unsigned char word[4];
    unsigned char present;  // written by the engine's open
  } keys[3];
  char typeattr[8];    // the member type attribute (the open may rewrite it)
  int16_t labellen;
  char label[258];     // blanked when its first byte is NUL; the open may rewrite it
  uint16_t lockword;   // 0x8: record-level locking
  uint16_t lockkind;
  hpde_dsopt_t *dsopt;  // the data set options that option parsing made (the engine's open takes them over)
  void **hostslots;     // the host's operation slots the engine fills (null: none)
  void *createas;       // non-null: a create-as open
  const hpde_setting_t *settings;  // null: none
  // The member interface's own.
  xc_cursor_t *viewcursor;  // set by xoopen: the header cursor of a view
  xo_opset_t *opset;        // set by xoopen: the new member's engine operation set
  void *saved;              // set by xoopen: the library list's saved byte block
};
static_assert(offsetof(xo_openreq_t, flags) == 80 && offsetof(xo_openreq_t, one) == 120 &&
                  offsetof(xo_openreq_t, labellen) == 148 && offsetof(xo_openreq_t, dsopt) == 416 &&
                  offsetof(xo_openreq_t, settings) == 440,
              "the head of an open request is the engine's open record");

// Status flags of a member.
constexpr uint32_t XO_EOD = 0x8000;        // at end of data
constexpr uint32_t XO_OUTSTARTED = 0x200000;
constexpr uint32_t XO_DIRECT = 0x8;        // positioning goes straight to the engine
constexpr uint32_t XO_POINTOK = 0x80;      // positioning is allowed
constexpr uint32_t XO_FLAG40 = 0x40;       // cleared by every positioning and write
constexpr uint32_t XO_ALLEOD = 0x4000;     // second flag word: every read answers end of data
constexpr int32_t XO_ATTRSIZE = 624;

// A record that another layer hangs on an open member (index handles, cursors of that member).
struct xo_sub_t {
  xo_member_t *owner;
  xo_sub_t *next;
  xo_sub_t *prev;
  void *object;        // freed with the record (from the owner's pool, size in objsize)
  size_t objsize;
  void *entries;       // first list only: 208-byte entries
  int32_t count;
};

struct xo_member_t {
  xo_opset_t *cur;     // callers read rows through it
  void *row;           // the row the last read delivered
  hs_rc_t skipstatus;  // status of the last read made while skipping rows
  char tag[4];         // "OFID"
  xh_libent_t *lib;
  void *memh;          // the engine member handle
  xo_openreq_t *req;   // this handle's copy of the open request
  void *coldesc;       // 48 bytes a column
  void **colptr;
  int32_t ncols;
  xo_member_t *next;   // next open member of the library
  hpde_vector_t *vector;
  void *anchor;
  const unsigned char *caps;
  uint32_t status;
  int64_t counter;     // rows delivered since the last rewind
  int64_t start;       // 1 after open
  xo_nameblk_t nb;
  int32_t uservalue;   // xoinfo code 20; a failed first load's status
  uint32_t openflags;  // request flags with 0x400
  int64_t deferred;    // non-zero: a request is kept and sent with the next read
  unsigned char attr[XO_ATTRSIZE];
  int32_t reqkind;     // 'n', 'p' or 0
  char *rowbuf;
  uint32_t flags2;     // bit 0x4000: every read answers end of data at once
  hpde_req_t *pending; // pending keyed request, in the row buffer
  int32_t reclen;
  xo_opset_t setA;
  xo_opset_t setB;
  xo_sub_t *subs1;
  xo_sub_t *subs2;
  void *buffer;
  size_t bufsize;
  xm_pool_t *pool;
  xo_openreq_t reqcopy;
  size_t rowbufsize;
  // Kept by the SQL member layer.
  wh_node_t *where;    // the WHERE clause last handed to the member
  int64_t updates;     // rows updated through the member
  int64_t deletes;     // rows deleted through the member
  void *putplans;      // the member's put plans, newest first (their collected columns name a new member's)
  void *getplans;      // the member's get plans, newest first
  // Frees the get and put plans with the member (set by the layer that made them; xoclose calls it first):
  // a plan's compiled moves may name caller buffers that do not outlive the member.
  void (*planfree)(xo_member_t *member);
};

// Offsets in the engine's attribute block (information code 1).
constexpr int XO_ATTR_NCOLS = 74;    // 32-bit: xoinfo code 15
constexpr int XO_ATTR_TYPE = 86;     // 8 characters: code 46
constexpr int XO_ATTR_LABEL = 94;    // 16-bit length and text: code 12
constexpr int XO_ATTR_RECLEN = 350;  // 64-bit record length: the row length
constexpr int XO_ATTR_NROWS = 358;   // 64-bit: code 11
constexpr int XO_ATTR_CRDATE = 58;   // 8-byte creation date-time (seconds since 1960; all zero: not kept)
constexpr int XO_ATTR_MODATE = 66;   // 8-byte modification date-time, the same form
constexpr int XO_ATTR_FLAGS = 374;   // 64-bit attribute flags: 0x800 reuses deleted rows' space, 0x1000,
                                     // 0x2000, 0x4000 read, write, alter protected
constexpr int XO_ATTR_BUFSIZE = 382;  // 64-bit buffer size (blocking factor x record length), 0 the default
constexpr int XO_ATTR_COMPNAME = 390;  // 8 characters: the compression codec's name
constexpr int XO_ATTR_NMEMBERS = 460;  // 32-bit: the members of a cluster, 0 for a table that is none

// Byte-stream cursor on a member.
struct xc_openreq_t {
  xo_nameblk_t nb;
  uint32_t flags;
  char rest[76];  // the engine's; the cursor keeps the first 160 bytes of the request
};
static_assert(sizeof(xc_openreq_t) == 160, "cursor request");

struct xc_cursor_t {
  char tag[4];  // "CFID"
  xh_libent_t *lib;
  void *handle;  // the engine cursor handle
  xc_openreq_t *req;
  xc_cursor_t *next;  // next cursor of the library
  hpde_vector_t *vector;
  const unsigned char *caps;
  uint32_t flags;  // request flags with 0x400
  xc_openreq_t copy;
  xm_pool_t *pool;
};

hs_rc_t xoopen(xo_member_t **out, xo_openreq_t *request);
hs_rc_t xoclose(xo_member_t *member, int32_t mode);
hs_rc_t xoinfo(xo_member_t *member, int32_t code, void *value);
hs_rc_t xoforce(xo_member_t *member, int32_t code);
hs_rc_t xoseteof(xo_member_t *member, hs_rc_t status, void *ignored, void **row);
hs_rc_t xonext(xo_member_t *member, void **row, void *context);
// Set B.
hs_rc_t xoread(xo_member_t *member, void **row);
hs_rc_t xopoint(xo_member_t *member, hpde_req_t *request, void **row);
hs_rc_t xosetreq(xo_member_t *member, hpde_req_t *request);
hs_rc_t xowrite(xo_member_t *member, void **row);
hs_rc_t xcrewind(xo_member_t *member);
// Sub-handles (allocated by their owners from the member's pool, sizeof(xo_sub_t), and linked on list 1 or
// 2): unlinked and freed with their object and entries.
hs_rc_t xosubfree(xo_sub_t *sub);
hs_rc_t xvputt(xo_sub_t *sub);

hs_rc_t xddel(xo_nameblk_t *nb, int32_t mode);
hs_rc_t xdxst(xo_nameblk_t *nb);

hs_rc_t xcopen2(xc_cursor_t **out, xc_openreq_t *request);
hs_rc_t xcread(xc_cursor_t *cursor, void *buffer, int32_t *length);
hs_rc_t xcclose(xc_cursor_t *cursor, int32_t mode);
