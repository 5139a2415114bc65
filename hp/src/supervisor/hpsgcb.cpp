// The supervisor's process-wide values, its control-block lock, socket and clock helpers, and the making and
// freeing of its per-connection blocks.
#include "hpsgcb.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "hsenc64.h"
#include "hssock.h"

// Shared state of the supervisor process and the primitives its other parts build on. A ZORCONN
// starts with its sockets at -1 and may gain a loopback control socket; hpsconnfree closes
// whichever descriptors are set, so a partly set-up block can be freed too. It does not touch the
// child list, so a linked block must be unlinked first.
hps_gcb_t *hps_gcb = nullptr;
std::atomic<int> hps_shutting{0};
int hps_verbose = 0;
int hps_debug = 0;
char hps_myaddr[51] = {};
int hps_lowlevel = -1;
hs_holder_t hps_key_clean = nullptr;
hs_holder_t hps_key_conn = nullptr;
hs_holder_t hps_key_buf = nullptr;

void hpslock(hps_gcb_t *gcb) {
  hslock(&gcb->lock);
  gcb->lock_owner.store(hsthrid());
}

void hpsunlock(hps_gcb_t *gcb) {
  // Cleared while the lock is still held: after hsunlock another thread may already have stored
  // its own id, which this would wipe out.
  gcb->lock_owner.store(nullptr);
  hsunlock(&gcb->lock);
}

int hpsrecv(int sock, void *buffer, int n) {
  char *p = static_cast<char *>(buffer);
  int left = n;
  while (left > 0) {
    ssize_t r = recv(sock, p, static_cast<size_t>(left), 0);
    if (r < 0 && errno == EINTR) continue;
    // A closed peer (0) and a real error both end the loop, so the caller sees only the shortfall:
    // 56 wanted and 20 received returns 36.
    if (r <= 0) break;
    p += r;
    left -= static_cast<int>(r);
  }
  return left;
}

int hpssndenc(int sock, void *buffer, int n) {
  // Room for n + 3 bytes in whole groups of three: n = 56 gives 61 / 3 = 20 groups, 80 bytes.
  int enclen = ((n + 5) / 3) * 4;
  int rc = hsenc64k(buffer, n, enclen);
  if (rc != 0) return rc;
  return snetsendall(sock, buffer, enclen) == 0 ? 0 : 1;
}

int32_t hpstime(void) { return static_cast<int32_t>(std::time(nullptr)); }

void hpsput32(uint8_t *p, int32_t v) {
  uint32_t u = htonl(static_cast<uint32_t>(v));
  std::memcpy(p, &u, 4);
}

int32_t hpsget32(const uint8_t *p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return static_cast<int32_t>(ntohl(u));
}

ZORCONN *hpsconnnew(hps_gcb_t *gcb, const char tag[4]) {
  auto *c = new (std::nothrow) ZORCONN;
  if (c == nullptr) return nullptr;
  std::memcpy(c->tag, tag, 4);
  c->gcb = gcb;
  return c;
}

int hpsctllisten(ZORCONN *conn, int *step) {
  *step = 1;
  conn->ctl_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (conn->ctl_listen < 0) return errno;
  // Only this host's loopback interface: no remote peer can race the child for the connection.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  *step = 2;
  // sin_port is still zero, so the system picks the port and getsockname has to read it back.
  if (bind(conn->ctl_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return errno;
  socklen_t len = sizeof conn->ctl_addr;
  *step = 3;
  if (getsockname(conn->ctl_listen, reinterpret_cast<sockaddr *>(&conn->ctl_addr), &len) != 0) return errno;
  *step = 0;
  return 0;
}

void hpsconnfree(ZORCONN *conn) {
  if (conn == nullptr) return;
  for (int *s : {&conn->client_sock, &conn->ctl_listen, &conn->ctl}) {
    if (*s >= 0) close(*s);
    *s = -1;
  }
  if (conn->proc != nullptr) hsprocfree(conn->proc);
  delete conn;
}
