// The engine's message pump over the host's window and event services, with an eventfd per node as the
// wake-up that the host's interrupt posts.
#include "hpxws.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "mcnctx.h"

namespace {

using wsobj_fn = void *(*)(int32_t count);
using mkwin_fn = void *(*)(void *wsobj, const int32_t *msgs, int32_t count, void (*handler)(void));
using rmwin_fn = void (*)(void *wsobj, void *window);
using post_fn = void (*)(void *event, int64_t *word);
using dispatch_fn = void (*)(void);

hpxwsnode_t *g_nodes = nullptr;
hpxwsnode_t *g_current = nullptr;
int32_t g_msgno = 0;
void *g_wsobj = nullptr;
void *g_defslot = nullptr;

void post(hpxwsnode_t *n, int i, int64_t *word) {
  hstcall<post_fn>(0, 167)(n->event[i], word);
  if (i == 1 && n->wakefd >= 0) {
    const uint64_t one = 1;
    (void)!write(n->wakefd, &one, sizeof one);
  }
}

// The part of [p, p + n) that stays within the 64 KB stretch of p, and within 32767 bytes.
int64_t within(const void *p, int64_t n) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  const int64_t edge = static_cast<int64_t>(0x10000 - (a & 0xFFFF));
  int64_t k = n < 32767 ? n : 32767;
  return k < edge ? k : edge;
}

// A send on a socket in blocking mode. The engine's sockets are made blocking and nothing here switches
// them, so the mode is not asked before every send (a system call a transfer): a socket found
// non-blocking by its send (nothing taken, EAGAIN) is switched to blocking and the send made again.
template <class Send>
ssize_t blocksend(int32_t sock, Send send_once) {
  ssize_t k = send_once();
  if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return k;
  const int fl = fcntl(sock, F_GETFL);
  if (fl < 0 || (fl & O_NONBLOCK) == 0 || fcntl(sock, F_SETFL, fl & ~O_NONBLOCK) != 0) return k;
  return send_once();
}

}  // namespace

int32_t hpxwsinit(void **attnslot, int32_t msgno, hpxwsnode_t **out) {
  g_wsobj = hstcall<wsobj_fn>(30, 161)(1);
  auto *n = static_cast<hpxwsnode_t *>(mcnalloc(sizeof(hpxwsnode_t)));
  if (n == nullptr) return 1;
  n->next = g_nodes;
  g_nodes = n;
  n->attnslot = attnslot != nullptr && *attnslot != nullptr ? attnslot : &g_defslot;
  n->timeout_ms = -1;
  g_msgno = msgno;
  n->nwin = hstcall<mkwin_fn>(1, 107)(g_wsobj, &g_msgno, 1, reinterpret_cast<void (*)(void)>(hpxwsnotify));
  static const int32_t timer = HPX_WMTIMER;
  n->twin = hstcall<mkwin_fn>(1, 107)(g_wsobj, &timer, 1, reinterpret_cast<void (*)(void)>(hpxwstimer));
  n->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  *out = n;
  return n->wakefd >= 0 ? 0 : -1;
}

void hpxwsfree(hpxwsnode_t *node) {
  if (node == nullptr) return;
  post(node, 0, nullptr);
  post(node, 1, nullptr);
  hstcall<dispatch_fn>(0, 211)();
  hstcall<rmwin_fn>(1, 108)(g_wsobj, node->nwin);
  hstcall<rmwin_fn>(1, 108)(g_wsobj, node->twin);
  if (node->wakefd >= 0) close(node->wakefd);
  std::memset(node->cleared, 0, sizeof node->cleared);
  for (hpxwsnode_t **p = &g_nodes; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      break;
    }
  }
  if (g_current == node) g_current = nullptr;
  mcnfree(node);
}

int32_t hpxwssocket(int32_t family, int32_t type, int32_t protocol, hpxwsnode_t *node) {
  const int s = socket(family, type | SOCK_CLOEXEC, protocol);
  if (s >= 0 && node != nullptr) {
    post(node, 1, nullptr);
    hstcall<dispatch_fn>(0, 211)();
  }
  return s;
}

void hpxwsclose(int32_t sock, hpxwsnode_t *) { close(sock); }

ssize_t hpxwssend(int32_t sock, const void *data, int64_t length, hpxwsnode_t *) {
  const int64_t n = length < 32767 ? length : 32767;
  const int64_t first = within(data, n);
  ssize_t a = blocksend(sock, [&] { return send(sock, data, static_cast<size_t>(first), MSG_NOSIGNAL); });
  if (a != first || first == n) return a;
  // The rest of the transfer past the stretch's end: the first part went, so a failure here still reports it
  // (the caller sends the rest again and meets the failure then).
  ssize_t b = blocksend(sock, [&] {
    return send(sock, static_cast<const char *>(data) + first, static_cast<size_t>(n - first), MSG_NOSIGNAL);
  });
  return b < 0 ? a : a + b;
}

ssize_t hpxwssendv(int32_t sock, const void *a, int64_t alen, const void *b, int64_t blen, hpxwsnode_t *) {
  iovec v[2];
  int nv = 0;
  int64_t total = 0;
  if (alen > 0) {
    const int64_t k = within(a, alen);
    v[nv++] = {const_cast<void *>(a), static_cast<size_t>(k)};
    total = k;
  }
  // The second part joins only when the first went whole and room is left within the transfer.
  if (blen > 0 && (alen <= 0 || total == alen) && total < 32767) {
    const int64_t k = within(b, blen < 32767 - total ? blen : 32767 - total);
    v[nv++] = {const_cast<void *>(b), static_cast<size_t>(k)};
    total += k;
  }
  if (nv == 0) return 0;
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = static_cast<size_t>(nv);
  return blocksend(sock, [&] { return sendmsg(sock, &m, MSG_NOSIGNAL); });
}

ssize_t hpxwsrecv(int32_t sock, void *buffer, int64_t size) {
  return recv(sock, buffer, static_cast<size_t>(within(buffer, size)), 0);
}

int32_t hpxwshook(void) { return 0; }

void hpxwsnotify(void *window, int32_t, int64_t *event) {
  hpxwsnode_t *n = nullptr;
  if (window == nullptr) {
    n = __atomic_load_n(&g_current, __ATOMIC_ACQUIRE);
  } else {
    for (n = g_nodes; n != nullptr && n->nwin != window; n = n->next) {
    }
  }
  if (n == nullptr) return;
  n->timeout_ms = -1;
  post(n, 1, event);
}

void *hpxwstimer(void *window) {
  hpxwsnode_t *n = g_nodes;
  while (n != nullptr && n->twin != window) n = n->next;
  if (n == nullptr) return window;
  n->timeout_ms = -1;
  n->timedout = 1;
  post(n, 1, nullptr);
  return nullptr;
}

void hpxwscurrent(hpxwsnode_t *node) { __atomic_store_n(&g_current, node, __ATOMIC_RELEASE); }

void hpxwsdrain(hpxwsnode_t *node) {
  uint64_t v;
  if (node != nullptr && node->wakefd >= 0) (void)!read(node->wakefd, &v, sizeof v);
}
