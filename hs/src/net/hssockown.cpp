// The owner of the far end of a local TCP connection, from the kernel's socket table (NETLINK_SOCK_DIAG,
// inet_diag): one exact lookup by the connection's four address parts, its answer checked against them.
#include "hssockown.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

struct Req {
  nlmsghdr nh;
  inet_diag_req_v2 r;
};

// The answer names exactly the socket asked for (the kernel's lookup may fall back to a listening socket).
bool same(const inet_diag_msg *m, const sockaddr_in *peer, const sockaddr_in *local) {
  return m->idiag_family == AF_INET && m->id.idiag_src[0] == peer->sin_addr.s_addr &&
         m->id.idiag_sport == peer->sin_port && m->id.idiag_dst[0] == local->sin_addr.s_addr &&
         m->id.idiag_dport == local->sin_port;
}

}  // namespace

int hssockowner(const sockaddr_in *peer, const sockaddr_in *local, uid_t *uid) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return errno;
  Req q{};
  q.nh.nlmsg_len = sizeof q;
  q.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.nh.nlmsg_flags = NLM_F_REQUEST;
  q.nh.nlmsg_seq = 1;
  q.r.sdiag_family = AF_INET;
  q.r.sdiag_protocol = IPPROTO_TCP;
  q.r.idiag_states = ~0u;
  q.r.id.idiag_src[0] = peer->sin_addr.s_addr;
  q.r.id.idiag_sport = peer->sin_port;
  q.r.id.idiag_dst[0] = local->sin_addr.s_addr;
  q.r.id.idiag_dport = local->sin_port;
  q.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  q.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl k{};
  k.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr *>(&k), sizeof k);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    close(fd);
    return e;
  }
  alignas(nlmsghdr) char buf[8192];
  int rc = ENOENT;
  for (bool done = false; !done;) {
    do {
      n = recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      rc = n < 0 ? errno : ENOENT;
      break;
    }
    // The messages of one datagram, each whole inside what was received.
    const auto got = static_cast<size_t>(n);
    for (size_t off = 0; off + sizeof(nlmsghdr) <= got;) {
      auto *h = reinterpret_cast<nlmsghdr *>(buf + off);
      if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - off) break;
      off += NLMSG_ALIGN(h->nlmsg_len);
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto *e = static_cast<nlmsgerr *>(NLMSG_DATA(h));
        rc = e->error == 0 || e->error == -ENOENT ? ENOENT : -e->error;
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      auto *m = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
      // Only a socket that a process still holds has an owner: once its last holder closed it, the end
      // lingers as a mini socket (time-wait, or an orphan waiting for its peer's close) that the table
      // shows without an inode and, for the mini socket, with uid 0, which would vouch for root.
      if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *m) && same(m, peer, local) && m->idiag_inode != 0) {
        *uid = m->idiag_uid;
        rc = 0;
      }
      // An exact lookup answers with one message and no end marker.
      done = true;
    }
  }
  close(fd);
  return rc;
}

int hssockpeeruid(int sock, uid_t *uid) {
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &pl) != 0) return errno;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &ll) != 0) return errno;
  if (peer.sin_family != AF_INET || local.sin_family != AF_INET) return EAFNOSUPPORT;
  return hssockowner(&peer, &local, uid);
}
