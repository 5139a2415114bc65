// The connection block HPDGCB of one client connection, its method table and call record, and the process
// list of blocks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "hpwire.h"
#include "hsidt.h"
#include "hsthread.h"

struct HPDGCB;
struct hp_yhehdl_t;
struct hp_yoehdl_t;

// A select set: a count and socket handles (at most HP_FDSET_MAX kept).
constexpr int HP_FDSET_MAX = 256;
struct hp_fdset_t {
  int64_t count;
  int64_t fd[1];  // count entries follow
};

// The call record every method handler receives.
struct hp_methcall_t {
  HPDGCB *gcb;
  hp_methhdr_t *hdr;
  int32_t status;     // non-zero: the dispatcher sends a status reply
  int32_t status2;    // a second status whose text the reply adds
  char *text;         // a message text (hsmemget) sent instead of the status text; freed by hpsnerr
};

typedef void (*hp_methfn_t)(hp_methcall_t *call);
struct hp_methent_t {
  hp_methfn_t handler;  // null: an empty id
  int32_t flags;        // HP_METH_THREAD: run in the block's method thread
};
constexpr int32_t HP_METH_THREAD = 0x1;
constexpr int HP_NMETH = 124;

struct HPDGCB {
  HPDGCB *next, *prev;   // links in hpgcblist
  char tag[4];           // "HPGC"
  HPDGCB *owner;         // itself, or the owning block of a further connection
  int32_t asyncsock, asyncport;  // listen socket for further connections of async assigns (0 none)
  int32_t selwidth, setsize;     // the socket limit and the byte size of one select set
  char osuser[9];
  char token[28];
  char user[9];
  char group[9];
  char host[128];
  char label[100];       // prefixes the connection's log lines
  int32_t labellen;
  int32_t userclass;
  int32_t auditpipe, sqlauditpipe;
  int32_t halted;
  int32_t operreq;       // bit 0 halt, bit 1 resume
  int32_t resumecount, resumemeth;
  hs_thread_t *operthread;
  hp_fdset_t *opset1, *opset2;
  int32_t ctlsock;       // the supervisor's control connection
  int32_t opersock, operport;
  int32_t operbufsz[2];
  char *operbuf[2];
  hs_holder_t opermutex;
  void *operholder;      // thread id of the operator mutex's holder
  void *opmode;          // the operator session (hp_ocb_t) holding operator mode, or null
  int64_t clthrid;       // the client thread's id (set by the client thread under the list mutex)
  int32_t operpiperd, operpipewr;
  int32_t methflag;      // bit 0 while a method thread runs; threads share it through hpmethflag*
  hs_thread_t *clthread;
  hs_thread_t *meththread;
  hs_sema_t methsema;
  int32_t joining;
  sockaddr_in clientaddr;
  // The client socket's peer address (network order) once asked for, and 1 + the socket it belongs to (0 none
  // yet). Data paths are accepted by the client thread and by method threads: both are read and written
  // atomically, the address before the socket.
  uint32_t peerip;
  int32_t peersock;
  hp_fdset_t *master, *readset;
  int32_t sock;          // client socket, -1 when closed or absent
  int32_t chunk;         // largest piece hpsnsend sends at once
  int32_t rcvsize;
  char *rcvbuf;
  int32_t sndsize;
  char *sndbuf;
  hp_methent_t meth[HP_NMETH];
  hs_idtab_t *ids;
  int32_t libcount;
  int32_t tablecount;  // tables the connection has open (counted by the open, dropped by the close)
  hs_holder_t libmutex;
  hp_yhehdl_t *libs;
  int32_t dpcount, dpcap;
  hp_yoehdl_t **dptab;
  FILE *out;
  void *ufbuf;
  void *sqlconns;
  int32_t sqlcounter;
  void *opttab;
  // Server settings.
  int32_t seqiobufmin, raniobufmin, maxwhthreads, allowmmap, concurrency, maxobsbuf;
  int64_t indexsortsize, minpartsize;
  char sqlopts[1024];
  int32_t libaclinherit, minportno, maxportno, keepallow, whereaudit, allowmemlock, maxgennum,
      randomplacedpf, byrangepenalty, fixedone, transfersize, transferquantum, transferflags,
      mvrefreshtime, tracelvl;
  char *hadoopcfg, *hadoopjar, *hadoopuser, *hadooprealm, *hadoopkeytab;
  hs_holder_t intmutex;
  int32_t intsock;
  sockaddr_in intaddr;
  char *sqlstart;
  char thrlabel[32];
  char *ccdir;
  int32_t ccdirlen;
  int32_t async;
  // Set by the LIBNAME assign: the connection's WORKPATH option value and the client identifier.
  char workpath[1024];
  int32_t workpathlen;
  char clientid[8];
  // The index-build cancel word: index creation and the key sort of an index definition stop when it is set;
  // the definition resets it after its sort.
  std::atomic<int32_t> ixcancel;
  // The select-set area follows: operator sets 1 and 2, the master set and the read set.
};

// The process list of connection blocks.
struct hp_gcblist_t {
  hs_holder_t mutex;
  HPDGCB head;      // circular: head.next is the first block; only its links are used
  int32_t live;
  HPDGCB *first;    // the process's first connection block
  int32_t mode;     // HP_MODE_*
  int32_t exiting;  // set (under the mutex) once the process has begun to exit with its own status
};
constexpr int32_t HP_MODE_USER = 1;
constexpr int32_t HP_MODE_RLS = 2;
extern hp_gcblist_t hpgcblist;
// Makes the list's mutex and empty ring once; 0 or the lock's status.
hs_rc_t hpgcblistinit(void);

// The socket limit: the RLIMIT_NOFILE soft limit.
int32_t hpsocklimit(void);
// A zero-filled block with its select-set area; null without memory.
HPDGCB *hpgcbnew(void);
// Fills the method table, empties the lists, allocates the buffers and the handle-ID table.
hs_rc_t hpgcbinit(HPDGCB *gcb);
// A further block sharing the source's identity and settings, linked into hpgcblist.
hs_rc_t hpgcbdup(HPDGCB *source, HPDGCB *owner, HPDGCB **out);
// Links a block at the end of hpgcblist and counts it live (the list exists: hpgcblistinit).
void hpgcblink(HPDGCB *gcb);
// Frees a block made by hpgcbnew (its buffers, locks and handle-ID table when made). A block still in
// hpgcblist is unlinked first (and no longer counted live); each of its locks is taken and released once
// before it is destroyed, so a thread that found the block in the list before has let go of it.
void hpgcbfree(HPDGCB *gcb);

// The client thread's routine (ZorThread), installed by the client-thread module.
extern hs_thrfn_t hp_zorthread;
// Starts the block's client thread, detached, with a VVLCB of its own (flags 6): 0, or 0x8000035e after
// "ZOR thread create failed: errno=%d\n".
hs_rc_t hpthrstart(HPDGCB *gcb);

// The method-thread flag is set by the client thread and cleared by the method thread's reply while the
// client thread polls it: every access is atomic.
inline void hpmethflagset(HPDGCB *gcb) { __atomic_fetch_or(&gcb->methflag, 1, __ATOMIC_SEQ_CST); }
inline void hpmethflagclr(HPDGCB *gcb) { __atomic_fetch_and(&gcb->methflag, ~1, __ATOMIC_SEQ_CST); }
inline bool hpmethflagon(const HPDGCB *gcb) { return (__atomic_load_n(&gcb->methflag, __ATOMIC_SEQ_CST) & 1) != 0; }
