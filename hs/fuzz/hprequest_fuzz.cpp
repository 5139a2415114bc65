// Method requests from a client: the fuzzer's bytes are a client's byte stream, written into one end of a
// socket pair whose other end is a connection block's client socket; requests are read and dispatched until
// the connection ends. Handlers read their bodies (inline and in the method thread), one of them an init
// packet with its own length; the replies are drained by a reader so that sends never block.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>

#include "dapub.h"
#include "hpdbase.h"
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
  return 0;
}
