// The grid layer of the engine: the engine-wide grid control block and its set-up, the grid record of a
// distributed library, its nodes and the grid state of an open table, the collectors of the client settings
// sent to the grid, the command framing, the stop of a library's grid and the release of the grid objects.
// The grid layer reaches the run-time kernel only through a grid kernel root (hsgridk.h) and the operation
// vectors of the objects the root hands out by name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"
#include "hsgridk.h"

struct hpxdesc_t;
struct hpxlib_t;
struct hpxmemreq_t;
struct mesgridopts_t;
struct mesgriddist_t;

// The kernel objects the grid layer uses are those of the grid kernel root (hsgridk.h).

// The grid kernel root: the one set with mesgridkernset, else the one the host's extension manager hands
// out under the name "qvgrid" (the module has no kernel of its own), or null: every extension then fails to
// load. mesgridkernset(null) goes back to asking the host.
mgroot_t *mesgridkernel(void);
void mesgridkernset(mgroot_t *root);

// ---- The grid layer's records.

// The message flags (engine-wide, set by DISTMSG).
constexpr uint64_t MG_INFORM = 0x1, MG_TRACE = 0x2, MG_DATATRACE = 0x4, MG_DEBUG = 0x8, MG_TIMER = 0x10,
                   MG_QVEQU = 0x20, MG_QVEQU_TERSE = 0x40, MG_QVEQU_SUM = 0x80, MG_WSTRACE = 0x100;

constexpr size_t MG_LOCALEINFO = 168;  // the host's locale details; the encoding name leads them

// The grid control block: one per engine, the descriptor's work area.
struct mesgridecb_t {
  uint64_t state;             // bit 1: the kernel objects exist
  mgext_t *mpiclient;         // qvvrnmpiclient (first grid start)
  mgext_t *perf;              // qvperf
  mgext_t *equ;               // qvequ
  mgext_t *cl;                // qvmescl
  mgjournal_t *journal;       // "mesgrid"
  mgjournal_t *stdoutjournal; // "mesgrid_stdout"
  mgpool_t *pool;             // "mesgrid"
  // The option part (GetVRNESystemOptions).
  int64_t minpartsize, vrneindexsortsize, vrnesortsize, vrnemaxthreads;
  int32_t vrnedebuglen;
  char vrnedebug[1024];
  // The environment part (GetClientEnvironment).
  uint64_t msgflags;
  int32_t encoding;
  char work[1024];
  int32_t localeid;
  char localeinfo[MG_LOCALEINFO];
  const char16_t *qvlocale;
  int64_t qvlocalelen;
  mgtimer_t timer;            // the engine-wide elapsed time's start mark
};
static_assert(offsetof(mesgridecb_t, minpartsize) == 64 && offsetof(mesgridecb_t, msgflags) == 1128,
              "grid control block layout");
static_assert(sizeof(mesgridecb_t) == 2376, "the grid control block is the engine's work area");

// The part of the control block GetClientEnvironment fills (from msgflags on) and the one
// GetVRNESystemOptions fills (from minpartsize on).
struct mesgridenv_t {
  uint64_t msgflags;
  int32_t encoding;
  char work[1024];
  int32_t localeid;
  char localeinfo[MG_LOCALEINFO];
  const char16_t *qvlocale;
  int64_t qvlocalelen;
};
struct mesgridsysopt_t {
  int64_t minpartsize, vrneindexsortsize, vrnesortsize, vrnemaxthreads;
  int32_t vrnedebuglen;
  char vrnedebug[1024];
};
inline mesgridenv_t *mesgridenv(mesgridecb_t *e) { return reinterpret_cast<mesgridenv_t *>(&e->msgflags); }
inline mesgridsysopt_t *mesgridsysopt(mesgridecb_t *e) {
  return reinterpret_cast<mesgridsysopt_t *>(&e->minpartsize);
}

// One node of a distributed library.
struct mesgridnode_t {
  int32_t hostlen;
  int32_t shortlen;       // up to the first "." of the host name (the whole name without one)
  char *host;
  int32_t port;
  int32_t domainlen;
  char *domain;           // the domain path
  int32_t nodepathlen;
  char *nodepath;
  char *text1;
  int32_t text1len;
  char *text2;
  int32_t text2len;
};

constexpr size_t MG_HOSTINFO = 928;

// The grid record of one distributed library.
struct mesgridlib_t {
  mesgridecb_t *ecb;
  const char *libref;
  int32_t libreflen;
  const char *domain;
  int32_t domainlen;
  const char *path;
  int32_t pathlen;
  const char *text1;
  int32_t text1len;
  const char *text2;
  int32_t text2len;
  uint8_t started;
  int32_t nnodes;
  int32_t nnodesdigits;
  mesgridnode_t **nodes;
  unsigned char hostinfo[MG_HOSTINFO];
  mgnls_t *gridenc, *gridenc2, *sessenc;
  mgnls_t *fromgrid, *togrid;
  char16_t *machines;
  mggrid_t *grid;
  mglink_t *link;
  mesgridlib_t *chain;  // the next record linked to a control block (mesgridlibjoin)
};

// The grid state of one open table (the work-stream fields are the data path's).
struct mesgridtab_t {
  mesgridlib_t *lib;
  int64_t rowlen;
  int32_t openmode;
  int32_t tableid;
  void *cols;
  int32_t ncols;
  int64_t rowbase, rowbase2;
  int64_t bufsize, used2, used;
  void *wsbufs, *wscur;
  int32_t namelen;
  char name[32];
  mesgridopts_t *opts;
  void *srccols;
  int32_t nsrccols;
  int32_t nbufs;
  mgtimer_t timer, handmark, handcum;
  mgwsstate_t ws;   // the work stream: buffer pointers, the current buffer, the queues
  void *bufblock;   // the one block the transfer buffers share
  void *keyblock;   // the route's key columns, when the set-up made them
  // The number of the row at `used` in the current buffer (used / rowlen + rowbase) as the last flush left it,
  // with the three values it was made from: the flush takes it from here instead of dividing for every row.
  int64_t nextused, nextbase, nextlen, nextrow;
};


// The record the grid link is made with, and the environment record it points to.
struct mesgridenvrec_t {
  uint64_t msgflags;
  int32_t encoding;
  const char16_t *locale;
  int64_t localeunits;
};
struct mesgridlinkcfg_t {
  int32_t zero;
  int32_t nnodes;
  int32_t nnodesdigits;
  mgjournal_t *journal;
  mgjournal_t *stdoutjournal;
  mggrid_t *grid;
  unsigned char *hostinfo;
  mesgridnode_t **nodes;
  const mesgridenvrec_t *env;
};

// Offsets of the grid host information.
constexpr size_t MG_HI_OSENC = 776, MG_HI_QVENC = 784, MG_HI_CHARBYTES = 788, MG_HI_LOCALELEN = 792,
                 MG_HI_LOCALE = 800, MG_HI_CPUS = 920;

// ---- The commands sent to the grid.
constexpr int32_t MESGRID_CMD_INIT = 0xC1001, MESGRID_CMD_STOP = 0xC1002, MESGRID_CMD_OPEN = 0xC1003,
                  MESGRID_CMD_SETUP = 0xC1004, MESGRID_CMD_COLS = 0xC1006, MESGRID_CMD_CLOSE = 0xC1008;
constexpr int32_t MG_INITSIZE = 1096, MG_OPENSIZE = 144, MG_NODEREC = 264, MG_PATHREC = 524;

// The command header: code, payload length and 8 zero bytes, in the client's byte order.
struct mesgridcmd_t {
  int32_t code;
  int32_t length;
  uint8_t zero[8];
};
static_assert(sizeof(mesgridcmd_t) == 16, "the command header is 16 bytes");

// Makes the control block's kernel objects once (the extensions qvperf, qvmescl and qvequ, the journals,
// the pool) and marks the engine timer. 0, the timer mark's status, or a failure status after its message.
hs_rc_t mesgridInit(mesgridecb_t *ecb, ...);
// The client settings sent to the grid: the message level, WORK, the session encoding and locale; and the
// host options MINPARTSIZE, VRNEINDEXSORTSIZE, VRNEMAXTHREADS, VRNESORTSIZE, VRNEDEBUG. 0 or the first
// failure status (each goes on after a failure).
hs_rc_t GetClientEnvironment(mesgridenv_t *env, void *session);
hs_rc_t GetVRNESystemOptions(mesgridsysopt_t *opt, uint64_t msgflags, void *session);
// The engine's grid control block (the work area of its descriptor in host anchor list 15), or null.
mesgridecb_t *mesgridecb(void);
// Refreshes the library's grid record from its handle before an open: the libref and the domain without
// trailing blanks, the library path, and the node entries, made once from the handle's grid member list.
// 0 or HPX_RC_NOMEM.
hs_rc_t mesgridlibset(mesgridlib_t *g, hpxlib_t *lib);
// Frees a library's grid record and its node entries (once mesgridCloseLib stopped its grid).
void mesgridlibfree(mesgridlib_t *g);
// Links the library's grid record to the control block (once; the open does it): the engine's end then
// stops the record's grid and clears what it made, so that no record keeps a grid handle, link, machine
// list or control block that the end frees. mesgridCloseLib and mesgridlibfree unlink it.
void mesgridlibjoin(mesgridlib_t *lib, mesgridecb_t *ecb);
// The open of a table on a distributed library's grid (input, output or update): the client settings,
// the options taken over from the open's data set options and validated, the grid start on the library's
// first open, then the table open on every node. 0 or a status after (611,515).
hs_rc_t mesgridOpen(mesgridlib_t *lib, mesgridtab_t *tab, mesgridecb_t *ecb, hpxmemreq_t *req);
// A grid write or close that the grid layer does not serve yet answers this status: the member's rows and
// the close of its table on the grid come with the grid's column and row transfer.
constexpr hs_rc_t MESGRID_RC_NONE = hs_rc(0x8000022e);
// Closes the member's table on the grid: the last buffer handed over, the work stream ended, the close
// command, the distribution information read (bounded), the result filled (the members to register, each
// with its node), the distribution map written, the table's buffers freed. 0 or 0x80000000.
hs_rc_t mesgridClose(mesgridtab_t *tab, mesgriddist_t *dist);
// Frames one command on the grid handle: the header, the payload when length > 0, a push.
hs_rc_t mesgridSendCmd(mggrid_t *grid, int32_t code, const void *payload, int32_t length);
// Converts n bytes between two encodings through a kernel transcoder made for the call: the bytes
// written, or -1.
int64_t mesgridconvert(mesgridecb_t *ecb, int32_t from, int32_t to, const void *src, int64_t n, void *dst,
                       int64_t cap);
// Stops the library's grid when it runs, frees the machine list and the NLS objects, and unlinks the record
// from its control block. 0.
hs_rc_t mesgridCloseLib(mesgridlib_t *lib, ...);
// Stops the grid of every library record still linked to the control block (mesgridCloseLib), then
// destroys the control block's extensions and pool (the journals stay).
void hpxgridterm(mesgridecb_t *ecb);

// A trace or timing line to the host's log (formatted here, at most 1024 bytes).
void mesgridlog(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The line when TRACE is on.
#define MESGRID_TRACE(ecb, ...)                                          \
  do {                                                                   \
    if (((ecb)->msgflags & MG_TRACE) != 0) mesgridlog(__VA_ARGS__);      \
  } while (0)
