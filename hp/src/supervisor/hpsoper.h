// The supervisor's operator port: one thread per accepted connection, its opening handshake and login, the
// framing of its requests, the table of request handlers and the status reply.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "hpsgcb.h"
#include "hptok.h"

struct hpac_hdl_t;

// One operator connection, owned by its thread and freed by `hpsoexit`.
struct hps_ocb_t {
  hps_gcb_t *gcb = nullptr;
  int sock = -1;
  sockaddr_in peer{};
  int32_t nonce = 0;  // the connection nonce (host order)
  int32_t bufsize = 0;
  char *buf = nullptr;  // the connection buffer (process pool; handlers replace it through hpbufget)
  char user[9] = {};    // blank-padded user name
  char group[9] = {};   // blank-padded group name
  hp_usertok_t token{};
  int32_t special = 0;  // ACL-special rights
  int32_t cmdlock = 0;  // holds the supervisor's command lock
  char actuser[9] = {};
  hp_usertok_t acttoken{};
  hpac_hdl_t *acl = nullptr;
  int32_t quiet = 0;  // the handshake failed: no disconnect line
};

// A request header as read (host order).
struct hps_operreq_t {
  int32_t code;
  int32_t length;  // 12 + plain body length
  char tag[4];
};

constexpr int32_t HPSO_INIT = 45;
constexpr int32_t HPSO_INITREPLY = 46;
constexpr int HPSO_BUFSIZE = 2736;
constexpr int HPSO_INITMAX = 4096;           // the largest encoded HPSO_INIT body
constexpr int32_t HPSO_BODYMAX = 1 << 20;    // the largest plain request body after the handshake
constexpr int HPSO_CONSOLE_LIMIT = 10;       // seconds a data server's console may take for one conversation
constexpr int HPSO_SEND_LIMIT = 30;          // seconds a reply may wait for an operator that takes none of it

// A request handler: the decoded body is in the connection buffer; 0 keeps the connection.
using hps_operfn_t = hs_rc_t (*)(hps_ocb_t *ocb, const hps_operreq_t *req);

// Takes an accepted operator connection: a block and a detached thread running `Oper`. 0, 0x8000034c without
// memory (the socket closed), 0x8000035e when the thread cannot start (the block cleaned up).
hs_rc_t hpsoacc(hps_gcb_t *gcb, int sock, const sockaddr_in *peer);
// The connection thread: nonce, handshake, login, the request loop; always ends through `hpsoexit`.
void *Oper(void *ocb);
// The end of a connection: the command lock released when held, the ACL handle closed, the socket closed,
// the buffer freed, the disconnect line (unless quiet) and the block freed.
void hpsoexit(hps_ocb_t *ocb);
// Sends the status reply of a status: 0, 0x8000034c when the buffer cannot grow, 0x80000359 when the send fails.
hs_rc_t hpsoerr(hps_ocb_t *ocb, hs_rc_t status);
// The handler of a request code, null for a code the table does not hold.
hps_operfn_t hpsohandler(int32_t code);
// Builds a status reply into `out` (room for 24 + the text and its NUL): its length.
int hpsostatus(hs_rc_t status, char *out, int capacity);
// The calling connection's nonce check of a request whose body begins with it: 0, else 0x80000329.
hs_rc_t hpsononce(const hps_ocb_t *ocb, const hps_operreq_t *req);
