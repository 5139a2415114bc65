// Method requests from a client: the fuzzer's bytes are a client's byte stream, written into one end of a
// socket pair whose other end is a connection block's client socket; requests are read and dispatched until
// the connection ends. Handlers read their bodies (inline and in the method thread), one of them an init
// packet with its own length; the replies are drained by a reader so that sends never block. The same bytes
// then drive an operator console session: the token (the fuzzer's own 28 bytes, or a token the session
// admits when the first byte's low bit is set), the message framing and the bodies of every command, on a
// per-user server or the record-level proxy (second bit) whose connections hold a library and open tables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "dapub.h"
#include "hpdbase.h"
#include "hphdl.h"
#include "hpop.h"
#include "hptok.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hsglobal.h"
#include "vvgcb.h"

namespace {

// Reads the whole body in pieces.
void readbody(hp_methcall_t *call) {
  int64_t n = static_cast<int64_t>(static_cast<uint32_t>(call->hdr->length)) - 12;
  char buf[512];
  while (n > 0) {
    int64_t part = n > 512 ? 512 : n;
    if (hpsnrecv(call->gcb, buf, part) != part) return;
    n -= part;
  }
  call->status = buf[0] == 0 ? 0 : hs_rc(0x80000001);
}
// Reads an init packet: its length (4 to 44) and the rest; a bad length is a status.
void initpacket(hp_methcall_t *call) {
  hp_initpkt_t p{};
  int64_t body = static_cast<int64_t>(static_cast<uint32_t>(call->hdr->length)) - 12;
  if (body < 4 || hpsnrecv(call->gcb, &p.length, 4) != 4) {
    call->status = hs_rc(0x80000344);
    return;
  }
  body -= 4;
  if (p.length < 4 || p.length > 44 || p.length - 4 > body) {
    call->status = hs_rc(0x80000344);
    if (body > 0) hpdrain(call->gcb, body);
    return;
  }
  if (hpsnrecv(call->gcb, reinterpret_cast<char *>(&p) + 4, p.length - 4) != p.length - 4) return;
  body -= p.length - 4;
  if (body > 0) hpdrain(call->gcb, body);
}
// The method thread's handler: its body is already in the receive buffer.
void threaded(hp_methcall_t *call) {
  int64_t n = static_cast<int64_t>(static_cast<uint32_t>(call->hdr->length)) - 12;
  uint8_t sum = 0;
  for (int64_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(call->gcb->rcvbuf[i]));
  call->status = sum & 1 ? hs_rc(0x80000001) : 0;
}

bool started() {
  static bool ok = hsgblinit() == 0 && dainit() == 0 && vvinit() == 0;
  return ok;
}

// The process the operator sessions see: a first block and a further one of a client whose token is
// admitted from 127.0.0.1, holding one library with two open tables.
hp_usertok_t g_optok;
HPDGCB *operworld() {
  static HPDGCB *first = [] {
    if (hpgcblistinit() != 0 || hskeycreate(&hp_operkey, hpopclean) != 0) return static_cast<HPDGCB *>(nullptr);
    hp_opaccount = static_cast<uid_t>(-2);  // no socket here is the supervisor's
    hp_opadmitms = 0;
    HPDGCB *f = hpgcbnew();
    HPDGCB *c = hpgcbnew();
    if (f == nullptr || c == nullptr || hpgcbinit(f) != 0 || hpgcbinit(c) != 0) return static_cast<HPDGCB *>(nullptr);
    if (hptokmake("FUZZ    ", "STAFF   ", &g_optok) != 0) return static_cast<HPDGCB *>(nullptr);
    for (HPDGCB *g : {f, c}) {
      std::memcpy(g->tag, "HPGC", 4);
      g->owner = f;
      g->sock = g->operpiperd = g->operpipewr = -1;
      hsmutexinit(&g->opermutex, nullptr, "hpoper");  // hpgcbinit made the library mutex
      hpgcblink(g);
    }
    hpgcblist.first = f;
    std::memcpy(c->user, "FUZZ    ", 8);
    std::memcpy(c->token, g_optok.b, 28);
    c->clientaddr.sin_family = AF_INET;
    c->clientaddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c->clthrid = 7;
    auto *l = static_cast<hp_yhehdl_t *>(hsmemget(sizeof(hp_yhehdl_t)));
    std::memset(static_cast<void *>(l), 0, sizeof *l);
    std::memcpy(l->libref, "WORK    ", 8);
    l->gcb = c;
    hsmutexinit(&l->tablock, nullptr, "hptab");
    for (const char *name : {"ORDERS", "ITEMS"}) {
      auto *t = static_cast<hp_yoehdl_t *>(hsmemget(sizeof(hp_yoehdl_t)));
      std::memset(static_cast<void *>(t), 0, sizeof *t);
      t->namelen = static_cast<int32_t>(std::strlen(name));
      std::memset(t->name, ' ', 32);
      std::memcpy(t->name, name, static_cast<size_t>(t->namelen));
      t->gcb = c;
      t->lib = l;
      t->next = l->tables;
      l->tables = t;
    }
    c->libs = l;
    return f;
  }();
  return first;
}

// One operator session over a socket pair, run on a thread of its own so that the operator key's
// destructor frees the session at its end.
void opersession(const uint8_t *data, size_t size) {
  HPDGCB *first = operworld();
  if (first == nullptr || size == 0) return;
  hpgcblist.mode = (data[0] & 2) ? HP_MODE_RLS : HP_MODE_USER;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  auto *ocb = static_cast<hp_ocb_t *>(hsmemget(sizeof(hp_ocb_t)));
  if (ocb == nullptr) {
    close(sv[0]);
    close(sv[1]);
    return;
  }
  std::memset(ocb, 0, sizeof *ocb);
  ocb->peer.sin_family = AF_INET;
  ocb->peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ocb->sock = sv[0];
  ocb->owner = first;
  int client = sv[1];
  std::thread writer([&] {
    if (data[0] & 1) (void)!send(client, g_optok.b, 28, MSG_NOSIGNAL);
    size_t off = 1;
    while (off < size) {
      ssize_t r = send(client, data + off, size - off, MSG_NOSIGNAL);
      if (r <= 0) break;
      off += static_cast<size_t>(r);
    }
    shutdown(client, SHUT_WR);
    char buf[4096];
    while (recv(client, buf, sizeof buf, 0) > 0) {
    }
  });
  hs_thread_t *t = nullptr;
  if (hsthrcreate(nullptr, nullptr, Operthread, ocb, 0, &t) == 0) {
    hsthrjoin(t, &t, nullptr);
  } else {
    hpopclean(ocb);
  }
  shutdown(client, SHUT_RDWR);
  writer.join();
  close(client);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!started()) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  HPDGCB *gcb = hpgcbnew();
  if (gcb == nullptr || hpgcbinit(gcb) != 0) {
    hpgcbfree(gcb);
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  std::memcpy(gcb->tag, "HPGC", 4);
  gcb->owner = gcb;
  gcb->sock = sv[0];
  gcb->meth[3] = hp_methent_t{readbody, 0};
  gcb->meth[8] = hp_methent_t{nullptr, 0};
  gcb->meth[10] = hp_methent_t{initpacket, 0};
  gcb->meth[18] = hp_methent_t{threaded, HP_METH_THREAD};
  gcb->meth[19] = hp_methent_t{threaded, HP_METH_THREAD};
  int client = sv[1];
  std::thread writer([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t r = send(client, data + off, size - off, MSG_NOSIGNAL);
      if (r <= 0) break;
      off += static_cast<size_t>(r);
    }
    shutdown(client, SHUT_WR);
    char buf[4096];
    while (recv(client, buf, sizeof buf, 0) > 0) {
    }
  });
  while (hpdispatch(gcb) != HP_REQ_END) {
  }
  if (gcb->meththread != nullptr) hsthrjoin(gcb->meththread, &gcb->meththread, nullptr);
  shutdown(gcb->sock, SHUT_RDWR);
  writer.join();
  close(sv[0]);
  close(sv[1]);
  gcb->sock = -1;
  hpgcbfree(gcb);
  opersession(data, size);
  return 0;
}
