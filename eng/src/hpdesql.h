// SQL pass-through through the engine: slot 109 hands a host the seven routines (connect, disconnect,
// prepare, describe, fetch, free statement, execute) by filling the operation slots of its pass-through
// module record; they run SQL statements on a data server over an engine library's request connection and
// fetch rows in blocks on a data connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "datran.h"
#include "hpdeentry.h"
#include "hpdeopt.h"
#include "hpdesqlblk.h"
#include "hpdesock.h"
#include "hpdevec.h"
#include "hsrc.h"

constexpr hs_rc_t HPDE_RC_LAYOUT = hs_rc(0x8001000B);  // a row layout the engine cannot deliver

// Bits of the caller flags word of a pass-through connection.
constexpr uint32_t HPDE_SQ_ALTLAYOUT = 0x1;  // the other row layout of fetched rows
constexpr uint32_t HPDE_SQ_KEEPTEXT = 0x08;  // copy the server's SQL error text and keep it
constexpr uint32_t HPDE_SQ_COPYTEXT = 0x20;  // copy the server's SQL error text
constexpr uint32_t HPDE_SQ_BIGLOAD = 0x2;    // rows given to block load are big-endian
constexpr uint32_t HPDE_SQ_WIDEN = 0x10;     // numeric columns are delivered widened to 8 bytes
constexpr uint32_t HPDE_SQ_KEEPMSG = 0x1000;  // keep each reply's message and status (and print nothing)
// Bit of the engine flags word: the library was assigned with dynamic locking.
constexpr uint32_t HPDE_SQ_DYNLOCK = 0x800000;

// The run of operation slots of a module record that the engine fills, in this order.
struct hpde_sqlvec_t {
  hpde_fn_t connect, disconnect, terminate, prepare, describe, fetch, freestmt, execute;
  hpde_fn_t blockload;  // filled by builds that offer bulk loading; the data server never calls it
  hpde_fn_t notquery, isquery;  // the host's query tests, stored before the fill; the engine may replace them
};

struct sqp_conn_t;
struct hpde_sqlstate_t;
struct hpde_sqlconv_t;

// The host's pass-through module record: one loaded engine per DBMS name (192 bytes).
struct sqp_module_t {
  char tag[8];             // "SQPMODUL"
  char name[8];            // DBMS name, blank padded (compared as 8 bytes)
  void *handle;            // host: the loaded engine, as the handle to unlink
  void *entry;             // host: the loaded engine, as the entry whose routine vector is used
  sqp_module_t *next, *prev;
  sqp_conn_t *conns;       // host: the module's connections (doubly linked)
  hpde_sqlvec_t ops;
  uint64_t flags;          // SQP_MOD_NOSHARE
  const hpde_sqlconv_t *conv;  // engine: the module's own row converters (null: transfer plans)
  char reserved[32];
};
// Connections of the module are never shared by an implicit connection request.
constexpr uint64_t SQP_MOD_NOSHARE = 0x1;
static_assert(sizeof(sqp_module_t) == 192, "pass-through module record");
static_assert(offsetof(sqp_module_t, ops) == 56 && offsetof(sqp_module_t, flags) == 144, "module layout");

// The host's pass-through connection record (704 bytes): the host's part up to `lastval`, then the
// engine's area. The host clears `codelen`, `msglen` and `lastval` before each use of the connection.
struct sqp_conn_t {
  char tag[8];  // "SQPCONN!"
  sqp_conn_t *next, *prev;
  sqp_module_t *module;
  int16_t dbmslen;
  char dbms[32];
  int16_t aliaslen;
  char alias[32];
  int32_t connlen;         // in: the connect options (a NUL-ended copy; null when the length is 0)
  const char *conntext;
  int32_t codelen;         // out: the status as decimal text, and the message (into the state)
  int32_t msglen;
  int64_t lastval;
  // The engine's area.
  hpde_sqlstate_t *state;  // set by connect, cleared by disconnect
  const char *code;
  const char *msg;
  int32_t srvmsglen;       // the server's message text (kept only on the caller's request)
  const char *srvmsg;
  const char *libpath;     // out of connect: the library's path
  int32_t libpathlen;
  uint32_t engflags;       // HPDE_SQ_DYNLOCK
  uint32_t flags;          // in: HPDE_SQ_* caller bits
  int64_t value1, value2;  // the two values of the last execute reply
  // Kept for the SQL call interface (caller bit HPDE_SQ_KEEPMSG): the server message's buffer, reused while
  // large enough and freed by hpdesqlfree, and the reply's status as "%ld" text.
  char *srvbuf;
  int32_t srvcap;
  int32_t dbqlen;          // out of connect: the domain name (a copy in dbqtext, not NUL-terminated)
  const char *dbq;
  char srvcode[24];
  char dbqtext[64];
  char engine[384];
};
static_assert(sizeof(sqp_conn_t) == 704, "pass-through connection record");
static_assert(offsetof(sqp_conn_t, dbms) == 34 && offsetof(sqp_conn_t, alias) == 68 &&
                  offsetof(sqp_conn_t, connlen) == 100 && offsetof(sqp_conn_t, codelen) == 112 &&
                  offsetof(sqp_conn_t, lastval) == 120 && offsetof(sqp_conn_t, state) == 128,
              "connection layout");

// The engine's SQL state of one connection.
struct hpde_sqlstate_t {
  int32_t codelen;
  int32_t msglen;
  char code[20];
  char msg[1025];
  hpde_conopt_t *options;  // parsed from the connect string
  hpde_anchor_t *anchor;
  int32_t encoding;        // the encoding record handed to the assign: the engine's default
  char locale[32];
  int32_t serverid;        // the server's SQL connection id
  hpde_lib_t *lib;         // null until the connect reply arrived
  char libref[8];          // the library's reference, "+%7d"
  hpde_conopt_t parsed;    // the options as parsed, before the assign changed any (lists and texts not owned)
};

// One column description: the caller's array, filled by describe.
struct hpde_sqlcol_t {
  int32_t type;  // 1 numeric, 2 character
  int32_t length;
  int16_t namelen;
  char name[32];
  int16_t ntextlen;
  char ntext[32];
  int16_t labellen;
  char label[256];
  char format[32];
  int16_t formatlen;
  int16_t formatw;
  int16_t formatd;
  char informat[32];
  int16_t informatlen;
  int16_t informatw;
  int16_t informatd;
  void *dest;  // set by the caller: fetch copies the column's bytes there
  int32_t symno;  // the host's symbol number of the column
  int32_t truncated;  // set by fetch when the value was cut to the column; the host clears it
  int32_t truncount;  // the host's count of fetched rows whose value was cut
  char reserved[28];
};
static_assert(sizeof(hpde_sqlcol_t) == 464, "pass-through column descriptor");

struct hpde_conv_t;

// The fetch state of a statement (freed with the statement).
struct hpde_sqlxfer_t {
  hpde_lib_t *lib;
  hpde_conn_t *conn;   // the request connection
  int32_t id;
  int32_t port;        // the data port the server named
  int32_t rowlen;      // the server's row length
  int32_t left;        // rows still unread in the current block
  int64_t rows;        // rows in the current block
  char *block;         // the block buffer (expanded blocks, converted rows)
  int32_t blocksize;   // (row length + 4) x rows per block
  char *xbuf;          // the second block buffer (conversion only)
  char *data;          // the current block's rows
  hpde_conv_t *cv1, *cv2;  // the library's row converters (either may be null)
  char *next;          // the next row
  int32_t swap;        // block-load chunk lengths are reversed
  int32_t convert;     // rows go through the converters
  int32_t bigrows;     // the delivered rows are big-endian (widening keeps the high-order bytes first)
  hpde_conn_t *dconn;  // the data connection; null before it is opened and once the rows ended
  dt_xlat_t *xl1, *xl2;  // the kernel's transfer plans, in place of the converters
};

// A statement record.
struct hpde_sqlstmt_t {
  sqp_conn_t *conn;
  hpde_sqlcol_t *cols;  // remembered by describe
  int32_t id;           // 0: the server kept no statement
  int32_t ncols;
  hpde_sqlxfer_t *fet;
};

// The row converters of a build that runs without the run-time kernel (the SQL call interface): a module
// record that names them has its statements' rows converted by them in place of the transfer plans.
struct hpde_sqlconv_t {
  // The converters of a statement for direction 1 (fetch) or 0 (load): the first out, the second on x.
  hs_rc_t (*select)(hpde_sqlxfer_t *x, int32_t dir, hpde_conv_t **first, const hpde_sqlstmt_t *s,
                    const sqp_conn_t *c);
  // Converts `rows` rows of `rowlen` bytes from src to dst.
  void (*run)(hpde_conv_t *cv, const char *src, char *dst, int64_t rows, int32_t rowlen);
  void (*release)(hpde_conv_t *cv);
  int32_t (*toform)(const hpde_conv_t *cv);  // the form the converter writes (80 big-endian)
};

// Slot 109: fills the operation slots of the module record (the engine entry is the host's and unused
// here). 0 or the first failure.
hs_rc_t hpdesqlvec(sqp_module_t *module, void *entry);

hs_rc_t hpcsqcon(sqp_conn_t *conn);
hs_rc_t hpcsqdis(sqp_conn_t *conn);
hs_rc_t hpcsqpre(sqp_conn_t *conn, const char *text, int32_t length, hpde_sqlstmt_t **stmt, int32_t *ncols);
hs_rc_t hpcsqdes(hpde_sqlstmt_t *stmt, hpde_sqlcol_t *cols);
hs_rc_t hpcsqfet(hpde_sqlstmt_t *stmt);
hs_rc_t hpcsqdst(hpde_sqlstmt_t *stmt);
hs_rc_t hpcsqexe(sqp_conn_t *conn, const char *text, int32_t length);
// Frees what a connection record keeps beyond its state (the kept server message's buffer).
void hpdesqlfree(sqp_conn_t *conn);

// For the block load of the SQL call interface, which drives its own replies of method 114:
// The connection's status texts from a status (its message text, up to 1024 bytes, and "%ld"; empty for 0).
void hpdeloadrc(sqp_conn_t *conn, hs_rc_t status);
// Prints a server message whose length counts its final NUL, one print line per new-line.
void hpdemsgprint(const char *text, int32_t length);
// Keeps a reply's message and status on a connection with caller bit HPDE_SQ_KEEPMSG (nothing otherwise).
void hpdesqlkeep(sqp_conn_t *conn, const char *text, int32_t length, int32_t status);
// Frees a transfer record: its data connection, buffers and converters.
void hpdexferfree(const sqp_conn_t *conn, hpde_sqlxfer_t *xfer);

// Who makes a connection: the restore utility, the backup (or another privileged) utility, anyone else.
enum : int32_t { HPDE_SQ_OTHER = 0, HPDE_SQ_UTIL = 1, HPDE_SQ_RESTORE = 2 };

// The connect string as it goes to the server, built in `work` (NUL-terminated, `cap` bytes in all): the
// trust switch of the utilities, else the session's encoding and locale; the new password added as the
// password, quoted with the quote character it lacks (both kinds: HPDE_RC_BADVALUE); the new-password
// keywords turned into password keywords and the BYTESWAP and ODBC options blanked, each found as an
// option keyword outside quoted values in any case. 0, HPDE_RC_BADVALUE, HPDE_RC_NOMEM, or HPDE_RC_FAILED
// when the text would not fit.
hs_rc_t hpdesqlstr(char *work, int32_t cap, const hpde_conopt_t *parsed, uint32_t flags, int32_t who,
                   const hpde_anchor_t *anchor);

