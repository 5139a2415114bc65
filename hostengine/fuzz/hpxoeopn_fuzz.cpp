// Fuzz target of the member open's reply stream: the open reply and its column, index, generation and
// fourth-stream entries as a server could send them, on a socket pair, against the test host. Whatever
// arrives, the open must end with a status or a handle, and leave no block of the host's pool behind once
// the handle is freed. The first byte picks the server's platform and the open mode, and whether the rest
// is the raw byte stream or chunks ({severity, big-endian 16-bit length, body}) that the target frames as
// replies (kind 136 first, then 7) in the platform's byte order.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "hpxconn.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

void put32(std::vector<uint8_t> &b, uint32_t v, bool little) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(little ? v >> (8 * i) : v >> (24 - 8 * i)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  static const char *const kPlatforms[] = {"NT      ", "LIX     ", "HP-UX   ", "ALPHAOSF"};
  const char *platform = kPlatforms[data[0] & 3];
  const bool little = hpxxhostorder(platform);
  static const uint32_t kModes[] = {0x1, 0x2, 0x10000008, 0x1};
  std::vector<uint8_t> stream;
  if ((data[0] & 0x10) != 0) {
    stream.assign(data + 1, data + size);
  } else {
    size_t p = 1;
    for (int k = 0; p + 3 <= size; ++k) {
      const uint8_t sev = data[p];
      size_t n = static_cast<size_t>(data[p + 1] << 8 | data[p + 2]);
      p += 3;
      if (n > size - p) n = size - p;
      put32(stream, k == 0 ? 136 : 7, little);
      put32(stream, static_cast<uint32_t>(20 + n), little);
      stream.insert(stream.end(), {'R', 'P', 'L', 'Y'});
      put32(stream, 0, little);
      put32(stream, sev & 7, little);
      stream.insert(stream.end(), data + p, data + p + n);
      p += n;
    }
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  const int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (!stream.empty() && write(sv[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  {
    zorhost::Host host;
    mcnctxset(host.ctx(), nullptr);
    hpxconn_t *conn = static_cast<hpxconn_t *>(mcnalloc(sizeof(hpxconn_t)));
    std::memcpy(conn->platform, platform, 8);
    char h[] = "127.0.0.1";
    conn->sock = hpxsocknew(nullptr, nullptr, h, nullptr, HPX_MINBUF);
    conn->sock->sock = sv[0];
    hpxlib_t lib{};
    std::memcpy(lib.tag, "HPDL", 4);
    std::memcpy(lib.libref, "FUZZ    ", 8);
    lib.conn = conn;
    lib.sock = conn->sock;
    lib.level = (data[0] & 0x20) != 0 ? 49 : 52;
    lib.vornwhere = 1;
    hpxmemreq_t req{};
    std::memcpy(req.libref, "FUZZ    ", 8);
    req.lib = &lib;
    req.namelen = 4;
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, "CARS", 4);
    std::memcpy(req.type, "DATA    ", 8);
    std::memcpy(req.compress, "NO      ", 8);
    std::memset(req.encrypt, ' ', 8);
    req.flags = kModes[(data[0] >> 2) & 3];
    void *hostrd[4] = {};
    req.hostrd = hostrd;
    hpxmrec_t rec{};
    const hs_rc_t rc = hpxoeopn(nullptr, &rec, &req);
    if (rc == 0) {
      if (rec.mem == nullptr) fuzz::fail("an open without a handle");
      hpxmemfree(rec.mem);
    } else if (rec.mem != nullptr) {
      fuzz::fail("a failed open left its handle in the member record");
    }
    hpxdsoptfree(req.dsopt);
    hpxsockrelease(conn->sock);
    mcnfree(conn);
    if (host.liveblocks() != 0) fuzz::fail("the open left blocks of the host's pool behind");
    mcnctxset(nullptr, nullptr);
  }
  close(sv[1]);
  return 0;
}
