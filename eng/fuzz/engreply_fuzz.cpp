// What the engine client receives from a data server: the fuzzer's bytes are a server's replies on a real
// request connection and the row blocks of a real data connection (both on 127.0.0.1, the server's side
// written whole and then shut for writing, so every read ends). A member is opened (the open reply and its
// column, index, third- and fourth-list replies), read as a stream to its end (the start reply, run-length
// coded or raw blocks, row numbers, transcoding for a server of another number form), repositioned and
// read again, and closed (the close reply). Every row handed out is read whole, so that a row pointer past
// a buffer is seen; every outcome must be a status, never a crash, a read or write out of bounds or a hang.
//
// Layout: byte 0 picks the server's platform (bits 0-1), synchronous reads (bit 2) and the protocol level
// (bit 3); bytes 1-2 are the data connection's byte count (little endian); byte 3 the number of script
// bytes that follow (0 to 15), each an operation before the stream is read to its end (reads, repositions,
// direct gets, kept columns, grid information, the row count or a load, a reopen, a force or a WHERE clause); then the data
// connection's bytes, then the request connection's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "hpcoegtr.h"
#include "hpcoemnt.h"
#include "hpcoewse.h"
#include "hpcve.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeobsio.h"
#include "hpdereq.h"
#include "hpdesock.h"
#include "hsenc64.h"
#include "hsmem.h"
#include "whnode.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

void discard(void *, int, const char *, int32_t) {}

// A listening socket on 127.0.0.1 (kept for the process) and its port as a service text.
struct Listener {
  int fd = -1;
  std::string service;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, 16);
    socklen_t n = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &n);
    service = std::to_string(ntohs(sa.sin_port));
  }
};

char g_host[16] = "127.0.0.1";

// Closes every connection waiting in `l`'s queue: one the client made and then gave up on (its open failed
// after the connect, or the client opened it by itself) stays queued until accepted, and a full queue would
// leave a later connect waiting.
void drain(Listener &l) {
  for (;;) {
    pollfd p{l.fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    const int fd = accept(l.fd, nullptr, nullptr);
    if (fd < 0) return;
    close(fd);
  }
}

// A connection of the engine to `l` with buffers of `size` (0: the layer's default), and the server's end
// holding `bytes`, shut for writing. Null when either side could not be made.
hpde_conn_t *connect(Listener &l, int64_t size, const uint8_t *bytes, size_t n, int *peer) {
  auto *c = static_cast<hpde_conn_t *>(xmalloc(XM_POOL_PROCESS, sizeof(hpde_conn_t), XM_ZERO));
  c->host = g_host;
  c->hostmax = sizeof g_host;
  // The service text is the connection's own, as the openers make it: freeing the connection frees it.
  c->service = static_cast<char *>(xmalloc(XM_POOL_PROCESS, 16, XM_ZERO));
  if (c->service == nullptr) {
    xmfree(XM_POOL_PROCESS, c, -1);
    return nullptr;
  }
  std::memcpy(c->service, l.service.data(), std::min<size_t>(l.service.size(), 15));
  c->bufflags = 3;
  c->rcvmode = HPDE_RM_LENGTH;
  c->recsize = size;
  if (size > 0) c->stagereq = static_cast<int32_t>(size > INT32_MAX ? INT32_MAX : size);
  if (hpdesockopen(c) != 0) {
    hpdeconnfree(c);
    drain(l);
    return nullptr;
  }
  *peer = accept(l.fd, nullptr, nullptr);
  if (*peer < 0) {
    hpdeconnfree(c);
    return nullptr;
  }
  size_t off = 0;
  while (off < n) {
    const ssize_t k = send(*peer, bytes + off, n - off, MSG_NOSIGNAL);
    if (k <= 0) break;
    off += static_cast<size_t>(k);
  }
  shutdown(*peer, SHUT_WR);
  return c;
}

uint32_t be32(const uint8_t *p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint32_t le32(const uint8_t *p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

// Whether the open reply at `p` asks for buffers a fuzzing run can afford: a block of at most 4 MiB and at
// most 256 columns and 64 indexes (the client itself accepts far more; such sizes only cost memory here).
bool affordable(const uint8_t *p, size_t n, bool little) {
  if (n < 20) return true;
  const uint32_t total = little ? le32(p + 4) : be32(p + 4);
  if (total < 20 || total > n) return true;
  p += 20;
  n = total - 20;
  if (n < 4) return true;
  const uint32_t msg = be32(p);
  if (msg > n - 4 || n - 4 - msg < 36) return true;
  const uint8_t *f = p + 4 + msg;
  const auto reclen = static_cast<int32_t>(be32(f + 12)), bf = static_cast<int32_t>(be32(f + 20));
  const auto ncols = static_cast<int32_t>(be32(f + 28)), nidx = static_cast<int32_t>(be32(f + 32));
  if (reclen > (1 << 20) || ncols > 256 || nidx > 64) return false;
  if (bf > 0 && reclen > 0 && (int64_t{reclen} + 8) * bf > (int64_t{1} << 22)) return false;
  return true;
}

// A port on 127.0.0.1 that refuses connections (bound, never listening): a further data connection the
// client opens by itself goes there rather than to a port some other program serves.
int32_t closedport() {
  static int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &n);
  return ntohs(sa.sin_port);
}

// The WHERE tree ID = 3, made once and kept (the member keeps a pointer to its clause).
const wh_node_t *where() {
  static wh_node_t *eq = [] {
    wh_node_t *e = nullptr, *name = nullptr, *lit = nullptr;
    if (whnewnode(&e) != 0 || whnewnode(&name) != 0 || whnewnode(&lit) != 0) return static_cast<wh_node_t *>(nullptr);
    e->kind = WH_CEQ;
    name->kind = WH_NAME;
    name->vtype = -8;
    std::memcpy(name->u.name.name, "ID", 2);
    name->u.name.namelen = 2;
    name->u.name.collen = 8;
    name->u.name.colnum = 1;
    name->u.name.offset = 0;
    lit->kind = WH_LITN;
    lit->vtype = -8;
    lit->u.litn.value = 3;
    std::memcpy(lit->u.litn.key, &lit->u.litn.value, 8);
    hsdkey(lit->u.litn.key, 8);
    if (whsetkid(e, 0, name) != 0 || whsetkid(e, 1, lit) != 0) return static_cast<wh_node_t *>(nullptr);
    return e;
  }();
  return eq;
}

const char *const kPlatforms[] = {"NT      ", "LNX     ", "SOL-x64 ", "HP-UX   "};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ok = [] {
    if (vvinit() != 0) return false;
    xpsetsink(xpcurpcb(), discard, nullptr);
    return true;
  }();
  static Listener reqside, dataside;
  static const int32_t refused = closedport();
  if (!ok || size < 4 || size > 65536) return 0;
  const uint8_t flags = data[0];
  size_t datalen = static_cast<size_t>(data[1] | data[2] << 8);
  const size_t nops = std::min<size_t>(data[3] & 15, size - 4);
  const uint8_t *ops = data + 4;
  data += 4 + nops;
  size -= 4 + nops;
  if (datalen > size) datalen = size;
  const uint8_t *dbytes = data, *rbytes = data + datalen;
  const size_t rlen = size - datalen;
  const char *platform = kPlatforms[flags & 3];
  if (!affordable(rbytes, rlen, hpdelittle(platform))) return 0;

  int reqpeer = -1, datapeer[4] = {-1, -1, -1, -1};
  int ndata = 0;
  hpde_conn_t *conn = connect(reqside, 0, rbytes, rlen, &reqpeer);
  if (conn == nullptr) return 0;
  hpde_server_t server{};
  std::memcpy(server.platform, platform, 8);
  server.level = (flags & 8) != 0 ? 12 : 52;
  server.uses = 1;
  hpde_lib_t lib{};
  lib.server = &server;
  lib.conn = conn;
  lib.id = 42;
  lib.level = server.level;
  lib.vornwhere = 1;
  lib.encoding = 20;
  xo_openrec_t rec{};
  std::memset(rec.libref, ' ', 8);
  std::memcpy(rec.libref, "LIB", 3);
  rec.lib = &lib;
  rec.namelen = 6;
  std::memset(rec.name, ' ', 32);
  std::memcpy(rec.name, "MEMBER", 6);
  std::memcpy(rec.type, "DATA    ", 8);
  rec.flags = XO_OF_INPUT;
  std::memset(rec.typeattr, ' ', 8);
  void *slots[8] = {};
  rec.hostslots = slots;

  hpde_mem_t *m = nullptr;
  if (hpcoeopn(nullptr, &m, &rec, nullptr) == 0 && m != nullptr) {
    m->syncread = (flags & 4) != 0 ? 1 : 0;
    m->dataport = refused;
    // The data connection the first read would open, made here to the fuzzer's own port; a request that
    // drops it (a load, a reposition that leaves a stream) gets a new one with the same bytes, a few times.
    auto attach = [&]() {
      if (m->data == nullptr && ndata < 4) m->data = connect(dataside, int64_t{m->blksize} + 4, dbytes, datalen, &datapeer[ndata++]);
    };
    attach();
    volatile uint64_t sink = 0;
    auto touch = [&](void *row, hs_rc_t rc) {
      const hs_rc_t base = rc & ~HPDE_RC_PRINTED;
      if (row == nullptr || (rc != 0 && base != HPDE_RC_LOCKWARN && base != HPDE_RC_MEMLOCKED)) return false;
      const auto *p = static_cast<const uint8_t *>(row);
      uint64_t s = 0;
      for (int32_t k = 0; k < m->reclen; ++k) s += p[k];
      sink = sink + s;
      return true;
    };
    auto readrows = [&](int limit) {
      for (int i = 0; i < limit; ++i) {
        void *row = nullptr;
        const hs_rc_t rc = hpcoegtr(m, &row);
        if (!touch(row, rc) && rc != 0) break;
      }
    };
    if (m->data != nullptr) {
      // The operations the script picks, each taking replies of its own; then the stream to its end.
      static const char kLetters[] = {0, 'n', 'p', '-', '+', '@', 'c', '#', '&', 'd'};
      for (size_t i = 0; i < nops; ++i) {
        attach();
        const uint8_t op = ops[i];
        const int64_t arg = (op >> 3) - 4;
        hpde_req_t req{};
        req.letter = kLetters[static_cast<size_t>(op >> 3) % sizeof kLetters];
        req.value = arg;
        void *row = nullptr;
        switch (op & 7) {
          case 0: readrows(1 << (op >> 5)); break;
          case 1: hpdeobsio(m, &req); break;
          case 2: touch(row, hpcoeger(m, &req, &row)); break;
          case 3: {
            if (m->ncols <= 0 || m->cols == nullptr) break;
            const int32_t count = std::min<int32_t>(m->ncols, 1 + (op >> 6));
            int32_t nums[4];
            hpde_col_t copies[4];
            hpde_col_t *host[64] = {};
            for (int32_t k = 0; k < count; ++k) nums[k] = count - k;
            for (int32_t k = 0; k < m->ncols && k < 64; ++k) host[k] = k < 4 ? &copies[k] : &m->cols[k];
            for (int32_t k = 0; k < 4 && k < m->ncols; ++k) copies[k] = m->cols[k];
            if (m->ncols <= 64) hpcvekeep(m, count, nums, host, nullptr);
            break;
          }
          case 4: {
            int32_t nn = 0, wn = 0;
            hpde_gridname_t *names = nullptr;
            int32_t *words = nullptr;
            char *first = nullptr, *second = nullptr;
            if (hpcgridinfo(m, &nn, &names, &wn, &words, &first, &second) == 0) {
              xmfree(XM_POOL_PROCESS, names, -1);
              xmfree(XM_POOL_PROCESS, words, -1);
              xmfree(XM_POOL_PROCESS, first, -1);
              xmfree(XM_POOL_PROCESS, second, -1);
            }
            break;
          }
          case 5: {
            int64_t count = 0;
            if ((op & 8) != 0) hpcoeloa(m, &row);  // the load: the server's block layout
            else hpdememinfo(m, 2, &count);
            break;
          }
          case 6: hpcoerop(m, (op & 8) != 0 ? XO_OF_MODIFY : XO_OF_INPUT); break;  // an update open keeps row numbers
          case 7:
            if ((op & 8) != 0 && where() != nullptr) hpcoewse(m, where());  // the answer says who filters
            else hpcoefor(m, 0);
            break;
        }
      }
      attach();
      readrows(2048);
    }
    hpcoecls(m, 0);
  }
  hpdeconnfree(conn);
  if (reqpeer >= 0) close(reqpeer);
  for (int fd : datapeer)
    if (fd >= 0) close(fd);
  drain(reqside);
  drain(dataside);
  return 0;
}
