// The operator console of the data server: the listener on the operator port, one session thread per
// operator connection with its admission, framing and status replies, the operator log line, the library
// walk over the process's connections, and the console's commands (control, debug dumps, listings).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hpgcb.h"
#include "hsrc.h"
#include "hsthread.h"

struct da_fd_t;
struct da_fid_t;

// One operator session (zero-filled at allocation, owned by its session thread).
struct hp_ocb_t {
  sockaddr_in peer;      // the operator's address as accept returned it
  char token[28];        // the token the operator sent, kept as received
  char user[9];          // operator user name from the token (the OPID of log lines)
  int32_t rights;        // the token's class byte AND 4: operator rights
  int32_t sock;          // the session's connection
  HPDGCB *owner;         // the connection block hpdoper was started with (only compared: see hpoptarget)
  hs_thread_t *thread;   // filled by the thread start
  int32_t bufsize;       // size of the communication buffer
  char *buf;             // receives each message and builds each reply
  char *pending;         // a text a command leaves for its status reply (hsmemget), or null
  int64_t selthrid;      // record-level proxy: client thread id of the selected connection
  HPDGCB *selgcb;        // record-level proxy: the selected connection, or null
  char seluser[8];       // record-level proxy: its user name
  int32_t msglen;        // total length of the message in the buffer (header included)
};

// The 12-byte message header (host byte order).
struct hp_operhdr_t {
  int32_t cmd;     // the command character's code
  int32_t length;  // total length including these 12 bytes
  char tag[4];     // not examined
};
static_assert(sizeof(hp_operhdr_t) == 12);

// The communication buffer's size at the start of a session; a message larger than the buffer is refused.
constexpr int32_t HP_OPBUF = 1024;

// Statuses of the console.
constexpr hs_rc_t HP_RC_OPNORIGHTS = hs_rc(0x8000034f);
constexpr hs_rc_t HP_RC_OPRLSONLY = hs_rc(0x8000037a);
constexpr hs_rc_t HP_RC_OPNOSEL = hs_rc(0x8000039f);
constexpr hs_rc_t HP_RC_OPSELGONE = hs_rc(0x800003a0);
constexpr hs_rc_t HP_RC_OPNOTHOLDER = hs_rc(0x80000352);
constexpr hs_rc_t HP_RC_OPOTHERHOLDER = hs_rc(0x8000035a);
constexpr hs_rc_t HP_RC_OPHALTEDREL = hs_rc(0x8000035c);
constexpr hs_rc_t HP_RC_OPHALTED = hs_rc(0x80000337);
constexpr hs_rc_t HP_RC_OPHALTPEND = hs_rc(0x80000338);
constexpr hs_rc_t HP_RC_OPNOTHALTED = hs_rc(0x80000351);
constexpr hs_rc_t HP_RC_OPRESPEND = hs_rc(0x8000035b);
constexpr hs_rc_t HP_RC_OPDBGRUN = hs_rc(0x8000032f);
constexpr hs_rc_t HP_RC_OPDBGNAME = hs_rc(0x80000330);
constexpr hs_rc_t HP_RC_OPDBGMISS = hs_rc(0x8000032e);
constexpr hs_rc_t HP_RC_OPDBGBAD = hs_rc(0x8000032d);
constexpr hs_rc_t HP_RC_OPSHUT = hs_rc(0x8000037c);
constexpr hs_rc_t HP_RC_OPNOMBR = hs_rc(0x80000310);
constexpr hs_rc_t HP_RC_OPNOREAD = hs_rc(0x8000031b);
constexpr hs_rc_t HP_RC_OPNOCTL = hs_rc(0x8000037d);
constexpr hs_rc_t HP_RC_OPSEND = hs_rc(0x80000358);
constexpr hs_rc_t HP_RC_OPNOLIB = hs_rc(0x80000357);

// The account whose local sockets are admitted as the supervisor's (the process's effective user at first
// use; settable so that a test can make its own sockets foreign; read and written atomically).
extern uid_t hp_opaccount;
// How long a session waits for the supervisor's word on a token, in milliseconds.
extern int32_t hp_opadmitms;

// Thread entry of the listener: its argument is the connection block holding the operator listen socket
// (opersock) and the select sets; it never returns and ends the process after five failures in a row.
void *hpdoper(void *gcb);
// Thread entry of one session; its argument is the session's hp_ocb_t.
void *Operthread(void *ocb);
// Destructor of the operator key: drops the session's operator mode (resuming a halted server first),
// closes the connection and frees the block.
void hpopclean(void *ocb);
// One operator log line "OPID=<user>: <text>"; the text is cut at 1023 characters.
void hpopreply(hp_ocb_t *ocb, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Sends a status reply (the pending message's text, else the status text): 0, or -1 when it could not be
// sent whole (the session must end).
int hpopser(hp_ocb_t *ocb, hs_rc_t status);
// Whether the session's token is taken: from a local socket of this server's account, as the token of a
// client this process serves from that client's address, or on the supervisor's word. 1 admitted, 0 not.
int hpopadmit(hp_ocb_t *ocb);

// Library walk: the callback runs under the connection-list mutex and the connection's library-list mutex.
typedef hs_rc_t (*hp_opwalkfn_t)(hp_ocb_t *ocb, HPDGCB *gcb, hp_yhehdl_t *lib, void *data);
hs_rc_t hpopwalk(hp_ocb_t *ocb, const char libref[8], hp_opwalkfn_t fn, void *data);

// Helpers the command modules share.
// Grows the communication buffer to at least n bytes: 0 or the status of hpbufget.
hs_rc_t hpopbuf(hp_ocb_t *ocb, int32_t n);
// Body bytes of the message in the buffer (total length minus 12).
inline int32_t hpopbodylen(const hp_ocb_t *ocb) { return ocb->msglen - 12; }
inline const char *hpopbody(const hp_ocb_t *ocb) { return ocb->buf + 12; }
// Builds a bare 20-byte reply header at p.
void hpophdr(char *p, int32_t kind, int32_t length, int32_t status, int32_t severity);
// Sends n bytes of the buffer: 0, or 0x80000358.
hs_rc_t hpopsend(hp_ocb_t *ocb, const void *p, int32_t n);
// Whether this is the record-level proxy.
bool hpopisrls(void);
// The selected connection of the record-level proxy (caller holds the connection-list mutex), or null.
HPDGCB *hpopselected(hp_ocb_t *ocb);
// The target of a command that acts on one connection (caller holds the connection-list mutex): the
// selected connection on the record-level proxy, else the session's owning connection while it is still the
// process's first block in the list; null when that connection is gone (a per-user server's first block is
// freed when its client ends, while the process may still serve its other connections or be exiting).
HPDGCB *hpoptarget(hp_ocb_t *ocb);
// Runs `fn` on the target under the connection-list mutex, so that the block cannot be freed under it;
// 0x800003a0 without running it when the target is gone. `fn` may take the target's operator mutex or
// library-list mutex, never the connection-list mutex.
typedef hs_rc_t (*hp_optargetfn_t)(hp_ocb_t *ocb, HPDGCB *target, void *data);
hs_rc_t hpopontarget(hp_ocb_t *ocb, hp_optargetfn_t fn, void *data);
// Takes the connection's operator mutex unless this thread holds it: true when taken here.
bool hpoplockop(HPDGCB *gcb);
void hpopunlockop(HPDGCB *gcb, bool taken);
// Writes the one wake-up byte on the connection's operator pipe.
void hpopwake(HPDGCB *gcb);
// Dotted form of the session's peer address.
const char *hpopip(const hp_ocb_t *ocb, char *buf, size_t size);

// Control commands.
hs_rc_t hpopsetul(hp_ocb_t *ocb);  // 'b'
hs_rc_t hpopmode(hp_ocb_t *ocb);   // '@'
hs_rc_t hpopproxy(hp_ocb_t *ocb);  // 'A'
hs_rc_t hpopusers(hp_ocb_t *ocb);  // 'T'
hs_rc_t hpopunlock(hp_ocb_t *ocb); // 'U'
hs_rc_t hpopkill(hp_ocb_t *ocb);   // 'V'
// Resumes the owning connection with a condition (count, method id; -1 and -1: none). The caller holds the
// connection-list mutex (the owner is looked up there: 0x800003a0 when it is gone).
hs_rc_t hpopresume(hp_ocb_t *ocb, int32_t count, int32_t method);

// Debug commands of a halted per-user server on its owning connection `target` (found by hpoptarget, the
// caller holding the connection-list mutex): the command word (lower-cased) and the rest of the text.
hs_rc_t hpopdebug(hp_ocb_t *ocb, HPDGCB *target, const char *text, int32_t length);

// Listings of assigned libraries and open tables.
hs_rc_t hpopuserlibs(hp_ocb_t *ocb);  // '('
hs_rc_t hpoplib(hp_ocb_t *ocb);       // ')'
hs_rc_t hpopopnall(hp_ocb_t *ocb);    // '*'
hs_rc_t hpopopnlib(hp_ocb_t *ocb);    // '+'
hs_rc_t hpopopn(hp_ocb_t *ocb);       // ','
hs_rc_t hpopmem(hp_ocb_t *ocb);       // '.'
hs_rc_t hpopds(hp_ocb_t *ocb);        // '/'
// Their walk callbacks: the open table named by the request, the library's tables, one stored table.
hs_rc_t hpopopninfo(hp_ocb_t *ocb, HPDGCB *gcb, hp_yhehdl_t *lib, void *data);
hs_rc_t hpopmemlist(hp_ocb_t *ocb, HPDGCB *gcb, hp_yhehdl_t *lib, void *data);
hs_rc_t hpopdsinfo(hp_ocb_t *ocb, HPDGCB *gcb, hp_yhehdl_t *lib, void *data);
// The text of one component from its header block: the paths of its partition files joined by ':' and
// ended by a NUL, and their size in kilobytes rounded up (files whose status cannot be read count 0).
hs_rc_t hpoppathtxt(const da_fd_t *fd, const std::vector<uint8_t> &block, std::string *text, int32_t *kb);
// Appends the index records (kind 44) of an open table, in the order of its index list, to a listing's
// records.
hs_rc_t hpopidxlist(da_fid_t *fid, void *records);
// The access summary of a set of access bits (read 1, write 2, alter 4, control 8, extra 0x40).
int32_t hpopaccsum(int32_t bits);
