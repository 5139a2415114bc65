// The supervisor's control block, its per-connection block, the control records it exchanges with its data
// servers, and the small socket and clock helpers that every part of the supervisor shares.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "hsels.h"
#include "hsopt.h"
#include "hsrc.h"
#include "hsthread.h"
#include "hpadmit.h"
#include "hpwire.h"

struct pw_db_t;
struct ZORCONN;

constexpr int HPS_LEVELS = 4;  // LOW, MED, HIGH, LOCKING

// The supervisor control block: one per process (hps_gcb), allocated at start.
struct hps_gcb_t {
  char tag[4];  // "SGCB"
  int listen_sock = -1;
  int oper_sock = -1;
  int32_t listen_port = 0;
  int32_t oper_port = 0;
  ZORCONN *children = nullptr;  // the child list (the record-level proxy included)
  int32_t nchildren = 0;
  const char *libnamefile = nullptr;
  const char *parmfile = nullptr;
  const char *acldir = nullptr;
  int64_t logger_pid = 0;
  int32_t nsport = 0;
  const char *nsnode = nullptr;
  int32_t gridport = 0;
  const char *gridnode = nullptr;
  int32_t gridmode = 0;
  int32_t noacl = 0;
  pw_db_t *pwdb = nullptr;
  void *libnames = nullptr;
  int ns_sock = -1;
  int grid_sock = -1;
  int32_t nonce = 0;  // the name server's nonce, echoed by logins
  hs_holder_t lock = nullptr;
  int32_t logger_port = 0;
  void *main_thread = nullptr;
  int32_t regB = 0;  // the fourth int32 of the registration reply
  int32_t regA = 0;  // the first
  std::atomic<void *> lock_owner{nullptr};  // thread holding `lock`, null when free
  int32_t pw_readonly = 0;
  const char *logtime = "";
  const char *logfile = "";
  const char *auditfile = "";
  int audit_pipe[2] = {-1, -1};
  int64_t audit_pid = 0;
  const char *audittime = "";
  const char *sqlauditfile = "";
  int sqlaudit_pipe[2] = {-1, -1};
  int64_t sqlaudit_pid = 0;
  hs_holder_t cmdlock = nullptr;  // serialises the operator port's command requests
  int32_t rl_port = 0;            // the record-level proxy's port
  hs_opttab_t *low = nullptr;
  void *ldap = nullptr;
  int32_t tracelvl = 0;
  int levels[HPS_LEVELS] = {-1, -1, -1, -1};
  hs_opttab_t *leveltab[HPS_LEVELS] = {};
  std::string logdir;
  qv_proc_t *logger_proc = nullptr;
  qv_proc_t *audit_proc = nullptr;
  qv_proc_t *sqlaudit_proc = nullptr;
  int32_t seltime = 10;
  int sigfd = -1;  // the shutdown signals, read by the select loop
  void *tickets = nullptr;          // the Kerberos ticket list (hps_ticket_t), only under tktlock
  hs_holder_t tktlock = nullptr;    // the ticket lock, made by the first refresh that needs it
  int32_t tktthread = 0;            // 1 once the renewal thread runs
  int32_t login_silence = 60;       // seconds a client may stay silent during its login before it is closed
  // The most data servers of logins (the record-level proxy not counted) in all and of one user, and the
  // logins admitted under them whose data server is still starting (under `lock`; see hpsreserve).
  int32_t maxservers = 0;
  int32_t maxuserservers = 0;
  int32_t starting = 0;
  std::map<std::string, int32_t> startinguser;
};

// One client login, started data server or the record-level proxy.
struct ZORCONN {
  char tag[4];  // "SCON" client login, "RECL" the record-level proxy
  hps_gcb_t *gcb = nullptr;
  int32_t level = -1;  // option-level handle given to the data server
  ZORCONN *next = nullptr;
  int client_sock = -1;
  sockaddr_in client_addr{};
  int64_t pid = 0;
  int ctl_listen = -1;  // control listen socket, bound to 127.0.0.1
  sockaddr_in ctl_addr{};
  int ctl = -1;  // the supervisor's end of the control connection
  int32_t console_port = 0;
  char user[129] = {};
  char node[283] = {};
  char osuser[9] = {};
  qv_proc_t *proc = nullptr;
  int32_t shared_proxy = 0;
  int32_t level_index = 0;   // index of the level (0 LOW .. 3 LOCKING)
  char token[28] = {};       // the user token of the init packet (per-user data servers)
  uint8_t rec[56] = {};      // a control record being received
  int32_t rechave = 0;
  char limuser[9] = {};      // the user its data server counts for (upper-cased, at most 8 characters)
  bool reserved = false;     // it holds a place among the data servers still starting
};

// Control records on a data server's control connection after its start: the supervisor's word on who a
// peer is, in the data server's one layout (hp_ctlrec_t, hpadmit.h).
using hps_ctlrec_t = hp_ctlrec_t;
constexpr int32_t HPS_CTL_ADMIT = HP_CTL_ADMIT;
constexpr int32_t HPS_CTL_QUERY = HP_CTL_QUERY;
constexpr int32_t HPS_CTL_ANSWER = HP_CTL_ANSWER;

// Process-wide values.
extern hps_gcb_t *hps_gcb;                 // the control block, null before it exists
extern std::atomic<int> hps_shutting;      // set by the shutdown; keeps the proxy from being restarted
extern int hps_verbose;                    // VORNLOGBADCONNECT
extern int hps_debug;                      // -debug
extern char hps_myaddr[51];                // the server's own IPv4 address text
extern int hps_lowlevel;                   // the LOW level handle
extern hs_holder_t hps_key_clean;          // a login thread's clean-up routine (the abort-routine key)
extern hs_holder_t hps_key_conn;           // a login thread's ZORCONN
extern hs_holder_t hps_key_buf;            // a login thread's receive buffer

// The control-block lock, with its holder recorded so that a dying thread's clean-up can release it.
void hpslock(hps_gcb_t *gcb);
void hpsunlock(hps_gcb_t *gcb);

// Receives exactly n bytes (interrupted receives repeated): 0, else the number of bytes still missing.
int hpsrecv(int sock, void *buffer, int n);
// Encodes n bytes in place into ((n+5)/3)*4 bytes (the buffer must hold them) and sends them all: 0, the
// encoder's status, or 1 when a send failed.
int hpssndenc(int sock, void *buffer, int n);
// The current calendar time in seconds.
int32_t hpstime(void);
// Big-endian integers in byte buffers.
void hpsput32(uint8_t *p, int32_t v);
int32_t hpsget32(const uint8_t *p);

// A fresh block with the tag, owner and sockets closed (-1); null without memory.
ZORCONN *hpsconnnew(hps_gcb_t *gcb, const char tag[4]);
// Creates the block's control listen socket on 127.0.0.1, a free port; 0 or the failing step's errno
// (*step: 1 socket, 2 bind, 3 getsockname).
int hpsctllisten(ZORCONN *conn, int *step);
// Closes the block's sockets and process object and frees it.
void hpsconnfree(ZORCONN *conn);
