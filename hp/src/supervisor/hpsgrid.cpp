// The grid server connection: GS_CONNECT, sent plain, no reply read; the socket stays open for the libname
// registration's grid requests.
#include "hpsgrid.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hslog.h"
#include "hsserv.h"
#include "hssock.h"

// Resolves the grid node, connects to it over TCP and announces this host. hpsgrid stores the
// connected descriptor in gcb->grid_sock before it sends anything, so later code finds it there.
// Failures up to the connect close the socket first. A name that resolves to several addresses is
// tried at the first one only.
int hpsresolve(const char *node, in_addr *out) {
  if (node == nullptr) return -1;
  if (inet_pton(AF_INET, node, out) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(node, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

hs_rc_t hpsgrid(hps_gcb_t *gcb) {
  constexpr hs_rc_t fail = hs_rc(0x8000035d);
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    hslog("ERROR: Unable to acquire gridserver socket\n");
    return fail;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (hpsresolve(gcb->gridnode, &a.sin_addr) != 0) {
    hslog("ERROR: Unable to resolve -gridserver node %s\n", gcb->gridnode);
    close(s);
    return fail;
  }
  int port = gcb->gridport;
  // Port 0 means look the service up. getservbyname gives the port in network order, hence ntohs;
  // hsservport is asked only when that finds no entry.
  if (port == 0) {
    servent *se = getservbyname("vorngrid", "tcp");
    port = se != nullptr ? ntohs(static_cast<uint16_t>(se->s_port)) : hsservport("vorngrid");
    if (port <= 0) {
      hslog("ERROR: Unable to find vorngrid service\n");
      close(s);
      return fail;
    }
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    hslog("ERROR: Unable to acquire gridserver socket\n");
    close(s);
    return fail;
  }
  gcb->grid_sock = s;
  char host[101] = {};
  gethostname(host, 100);
  int32_t hl = static_cast<int32_t>(strnlen(host, 100));
  // The fixed fields take 24 bytes around the host name. For "node1" hl is 5: 29 bytes in all,
  // nsport at offset 21 and the closing zero at 25.
  std::vector<uint8_t> buf(static_cast<size_t>(24 + hl));
  hpsput32(buf.data(), HPS_GS_CONNECT);
  hpsput32(buf.data() + 4, 24 + hl);
  std::memcpy(buf.data() + 8, "METH", 4);
  hpsput32(buf.data() + 12, hl);
  std::memcpy(buf.data() + 16, host, static_cast<size_t>(hl));
  hpsput32(buf.data() + 16 + hl, gcb->nsport);
  hpsput32(buf.data() + 20 + hl, 0);
  if (snetsendall(s, buf.data(), 12) != 0) {
    hslog("Error on Grid Server Socket: errno=%d\n", errno);
    return fail;
  }
  // The head of 12 bytes has gone by now, so a failure here gets its own result, 1.
  if (snetsendall(s, buf.data() + 12, 12 + hl) != 0) return 1;
  return 0;
}
