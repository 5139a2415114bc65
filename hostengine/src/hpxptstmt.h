// What the SQL pass-through driver adds to the statement exchanges: the block of the host's option macro
// variables sent with every prepare and execute (hpxmacvars), the reply rule that turns a server reply into
// the host's status (and tells the host to take a statement back), and the server's message text written to
// the host log line by line.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxlib_t;
struct hpxsock_t;

constexpr int32_t HPX_MV_COUNT = 31;            // entries, the last with a blank name
constexpr int32_t HPX_MV_SIZE = 20 * HPX_MV_COUNT;  // 620 bytes
constexpr int32_t HPX_MV_UNSET = 0x8;  // added to the kind of a variable the host does not have: the server skips it

constexpr hs_rc_t HPX_RC_TAKEBACK = hs_rc(0x80403809);  // the host runs the statement itself
constexpr hs_rc_t HPX_RC_PTBUSY = hs_rc(0x8041F831);

// Fills the 620-byte block: per entry the 8-character name, the bytes 00 20 20 00, the kind (1 a number the
// server reads as its decimal text, 2 a yes-flag it reads as YES for a value other than 0, else NO;
// HPX_MV_UNSET added when the variable is not set) and the value, both big-endian. A kind-1 entry is 2 for
// YES, 1 for NO, 4 for FORCE (any case), else 0; VORNACWH instead takes its number when it is at least 1. A
// kind-2 entry is 1 for YES, else 0.
void hpxmacvars(unsigned char block[HPX_MV_SIZE]);

// The reply rule, given a reply's kind, status and severity and its text: a reply of kind 16 with severity
// bit 2 is an error: status 2104 (or 773 above protocol level 2) gives HPX_RC_TAKEBACK and 2549
// HPX_RC_PTBUSY, both with nothing written; any other status writes the text (or "VORN Sql Passthru Error"
// when it is empty) to the host log and gives HPX_RC_FAILED. Any other reply gives 0 and writes nothing.
hs_rc_t hpxptanswer(int32_t level, int32_t kind, int32_t status, int32_t severity, const char *text, int32_t n);

// Writes a server message to the host log, one line per line-feed-separated piece and a blank line for an
// empty piece; a final NUL that the server counts is not written.
void hpxptlines(const char *text, int32_t n);

// The driver's librefs record (tag "SIMP"): the librefs that take part (their library handles follow the
// record, 8 bytes each), whether the object was opened implicitly (by the host's SQL planner) and whether
// the server's errors are shown as notes.
struct hpxptlibs_t {
  char tag[4];
  int32_t count;
  int32_t implicit;
  int32_t notes;
  void *context;  // the connection context
  char *text;     // the connection text hpxptlibs made (the driver's), and its length
  int32_t textlen;
  int32_t res36;
  hpxlib_t **libs() { return reinterpret_cast<hpxlib_t **>(this + 1); }
};
static_assert(sizeof(hpxptlibs_t) == 40, "the librefs record's head is 40 bytes");

// True for a statement that an implicitly opened object refuses before it connects: one that begins with
// the words CREATE VIEW (any case; blanks before and between them do not hide them).
bool hpxptisview(const char *text, int32_t n);

// What the host sees of a prepare's or an execute's final reply (status, severity, message): for an
// implicitly opened object a negative status is shown only under the host's VORNIPDB=YES, which marks the
// object's errors as notes, every "VORN_ERROR:" of the message reading "VORN_NOTE: ", as the line
// "%3zImplicit SQL: <statement>" and the message lines; a status of 0 or more shows the same line and the
// message; an explicit object shows the message. `shown` is the statement as it may be printed (a LIBREF
// statement's masked form). Severity bit 2 then writes "VORN Sql Passthru Error" (explicit) or "VORN Sql
// Passthru Note" (implicit, errors as notes) and gives HPX_RC_FAILED; otherwise 0.
hs_rc_t hpxptreport(hpxptlibs_t *libs, int32_t status, int32_t severity, const char *shown, int32_t shownlen,
                    const char *msg, int32_t msglen);

// The connection context of a pass-through object: the internal libref's library handle (whose connection
// and socket carry the SQL methods), the server's SQL connection id, and whether the connection broke.
struct hpxptctx_t {
  hpxlib_t *lib;
  int32_t sqlid;
  int32_t broken;
  struct hpxdesc_t *desc;        // the engine descriptor of ZORVORN
  struct hpxconopt_t *options;   // the connection text's options (the driver's, freed at close)
  struct hpxlibrec_t *librec;    // the internal libref (null: the caller's library handle)
  int32_t inhost;                // 1: the host assigned the internal libref and keeps it in its registry
};

// A reply of the SQL service: its header fields; the body is in the socket's output buffer.
struct hpxptreply_t {
  int32_t kind, status, severity, bodylen;
};

// Sends the request whose body (bodylen bytes) the caller wrote at the frame's offset 12, under a header of
// method id, total length and a 0 word in the server's byte order; `scrambled`: the header goes alone and
// the body follows scrambled by the login-body transform (the frame is wiped after). Then reads the reply.
// A connection already broken writes (611, 79); one that breaks now is marked broken and writes (611, 75);
// both give HPX_RC_FAILED. 0 otherwise.
hs_rc_t hpxptxchg(hpxptctx_t *c, int32_t method, int32_t bodylen, bool scrambled, hpxptreply_t *r);
// The frame of a request of `bodylen` bytes: its body at offset 12, or null when memory runs out.
unsigned char *hpxptframe(hpxptctx_t *c, int32_t bodylen);

// Reads one reply of the SQL service (header in the server's byte order, body bounded) into the socket's
// output buffer; a failure marks the connection broken after (611, 75): HPX_RC_FAILED.
hs_rc_t hpxptrecv(hpxptctx_t *c, hpxptreply_t *r);

// A describe (method 73) of a prepared statement: the reply rule and its message lines, then one reply a
// column read into cols[0..ncols) by the engine client's column reader. A statement id of 0 gives 0 at once.
hs_rc_t hpxptdescribe(hpxptctx_t *c, int32_t id, int32_t ncols, struct hpde_sqlcol_t *cols);

// A prepare (method 72) of a statement text with the macro-variable block: the reply rule, then what
// hpxptreport shows. 0 with the server's statement id and count; a status otherwise.
hs_rc_t hpxptprep(hpxptctx_t *c, hpxptlibs_t *libs, const char *text, int32_t n, int32_t odbc, int32_t *stmtid,
                  int32_t *count);
// An execute (method 76) with the macro-variable block and the interrupt flag (0 when the host's VORNEINT is
// NO: an interim reply then comes first, shown as message lines unless it is an error). `shown` is the
// statement as it may be printed. 0 or a status.
hs_rc_t hpxptexe(hpxptctx_t *c, hpxptlibs_t *libs, const char *text, int32_t n, const char *shown,
                 int32_t shownlen);

constexpr hs_rc_t HPX_RC_NOROWS = 2049;  // fetch: no more rows

// The fetch state of a statement: its data path, the block buffers and the rows of the current block.
struct hpxptfet_t;
// The first fetch (method 74) of a statement: the reply rule and its message lines, the buffers the
// server's row length and rows per block size (the described columns must lie inside the row), the
// byte-order transcoding and the data path on the port the server named. 0 with *out; HPX_RC_NOROWS when
// the statement gives no rows; a status otherwise.
hs_rc_t hpxptfetstart(hpxptctx_t *c, int32_t id, int32_t ncols, const struct hpde_sqlcol_t *cols,
                      hpxptfet_t **out);
// The next row to the columns' destinations (a block read and expanded by the engine client's block reader
// when the current one is used up): 0; HPX_RC_NOROWS at the end of the rows; HPX_RC_FAILED after
// "Compression failure" for a block that does not expand into whole rows, after (611, 75) when the data
// path failed, and for every later fetch.
hs_rc_t hpxptfetrow(hpxptfet_t *f, int32_t ncols, const struct hpde_sqlcol_t *cols);
// The fetch state over a data path already acknowledged (owned from then on) for rows of rowlen bytes in
// blocks of perblock rows; `little`: the server's block lengths are little-endian; `form`: its rows' form
// as the engine client's transcoder table names it (0 the local form; 48 foreign missing-value codes; 80
// big-endian values with foreign codes): numeric columns are byte-reversed for 80, and a special missing
// value's code (228 to 255) becomes the local one (165 to 190, 209, 210) for both. Null when memory runs
// out (the path is then the caller's).
hpxptfet_t *hpxptfetnew(hpxsock_t *sock, int32_t rowlen, int32_t perblock, bool little, int32_t form);
// Closes the data path and frees the buffers (null: nothing).
void hpxptfetfree(hpxptfet_t *f);
