// The engine client's receive routines on their own, with buffers of every size: the fuzzer's bytes are
// what a server sent on one end of a socket pair (written whole, then the end shut for writing), read on
// the other end either as row blocks (length word, raw or run-length coded rows, the next length word read
// ahead) or as method replies (20-byte header, body, message block or error text). Every block or reply
// handed out must lie inside the buffer it was read into; every other outcome must be a status.
//
// Layout: byte 0 bit 0 picks replies over blocks, bit 1 the other byte order, bit 2 the read-ahead of
// blocks; bytes 1-2 the receive buffer's size and bytes 3-4 the expansion buffer's (little endian); the
// rest is the server's byte stream.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "fuzz_util.h"
#include "hpdeblk.h"
#include "hpdereq.h"
#include "hpdesock.h"
#include "hsmem.h"
#include "vvgcb.h"
#include "xpprint.h"

namespace {

void discard(void *, int, const char *, int32_t) {}

volatile uint64_t g_sink;

void readall(const unsigned char *p, int64_t n) {
  uint64_t s = 0;
  for (int64_t i = 0; i < n; ++i) s += p[i];
  g_sink = g_sink + s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ok = [] {
    if (vvinit() != 0) return false;
    xpsetsink(xpcurpcb(), discard, nullptr);
    return true;
  }();
  if (!ok || size < 5) return 0;
  const uint8_t flags = data[0];
  const int64_t recsize = data[1] | data[2] << 8, expsize = data[3] | data[4] << 8;
  data += 5;
  size -= 5;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  // The server's bytes go in from a thread, so that a stream longer than the socket's buffer still arrives.
  std::thread server([&] {
    size_t off = 0;
    while (off < size) {
      const ssize_t k = send(sv[1], data + off, size - off, MSG_NOSIGNAL);
      if (k <= 0) break;
      off += static_cast<size_t>(k);
    }
    shutdown(sv[1], SHUT_WR);
  });
  const char *platform = (flags & 2) != 0 ? "HP-UX   " : "LNX     ";
  int32_t intflag = 0;
  hpde_fdset_t master{}, working{};
  master.count = 1;
  master.fd[0] = sv[0];
  hpde_sockset_t set{static_cast<int32_t>(sizeof(hpde_fdset_t)), &master, &working};
  if ((flags & 1) == 0) {
    // Row blocks from a data connection.
    hpde_conn_t dc{};
    dc.sock = sv[0];
    dc.intflag = &intflag;
    dc.set = set;
    dc.recsize = recsize;
    auto in = fuzz::buffer(recsize);
    auto exp = fuzz::buffer(expsize);
    dc.recbuf = reinterpret_cast<char *>(in.get());
    dc.readahead = (flags & 4) != 0 ? 1 : 0;
    for (int i = 0; i < 256 && dc.eos == 0; ++i) {
      const unsigned char *rows = nullptr;
      int64_t bytes = -1;
      const int32_t why = hpderecvblk(&dc, (flags & 2) != 0 ? 1 : 0, exp.get(), expsize, 0, &rows, &bytes);
      if (why != 0) {
        if (rows != nullptr || bytes != 0) fuzz::fail("a failed block handed rows out");
        if (why != HPDE_BLK_EXPAND && dc.eos == 0) fuzz::fail("a failed receive left the connection usable");
        break;
      }
      const bool inraw = rows == in.get() && bytes <= recsize;
      const bool inexp = rows == exp.get() && bytes <= expsize;
      if (bytes < 0 || (bytes > 0 && !inraw && !inexp)) fuzz::fail("a block outside its buffer");
      if (dc.aheadlen < 0 || dc.aheadlen > 4) fuzz::fail("read ahead beyond a length word");
      readall(rows, bytes);
      if (bytes == 0) break;
    }
  } else {
    // Method replies on a request connection, with its staging buffer as the socket layer makes it.
    hpde_conn_t c{};
    c.sock = sv[0];
    c.intflag = &intflag;
    c.set = set;
    c.rcvmode = HPDE_RM_LENGTH;
    c.bufflags = 3;
    c.rstagesize = static_cast<int32_t>(recsize < 16 ? 16 : recsize);
    c.rstage = static_cast<char *>(xmalloc(XM_POOL_PROCESS, static_cast<size_t>(c.rstagesize), 0));
    c.recsize = recsize > 0 ? recsize : 1;
    c.recbuf = static_cast<char *>(xmalloc(XM_POOL_PROCESS, static_cast<size_t>(c.recsize), 0));
    c.sendbuf = static_cast<char *>(xmalloc(XM_POOL_PROCESS, static_cast<size_t>(c.recsize) + 1, 0));
    c.termlen = 1;
    for (int i = 0; i < 256 && c.eos == 0; ++i) {
      hpde_rply_t reply{};
      int32_t bodyfail = 0;
      if (hpdereqrecv(&c, platform, &reply, &bodyfail) != 0) {
        if (c.eos == 0) fuzz::fail("a failed reply left the connection usable");
        break;
      }
      if (c.delivered != reply.total - 20 || c.delivered > c.recsize) fuzz::fail("a body other than the reply's");
      readall(reinterpret_cast<const unsigned char *>(c.recbuf), c.delivered);
      if ((reply.severity & 2) != 0) {
        (void)hpdereqerr(&c, &reply, 52);
      } else {
        const int64_t off = hpdereqmsg(&c, &reply);
        if (off > c.delivered) fuzz::fail("fields past the reply's body");
      }
    }
    xmfree(XM_POOL_PROCESS, c.recbuf, -1);
    xmfree(XM_POOL_PROCESS, c.sendbuf, -1);
    xmfree(XM_POOL_PROCESS, c.rstage, -1);
  }
  close(sv[0]);
  server.join();
  close(sv[1]);
  return 0;
}
