// The client thread's reading of one method request: the header, unknown and empty ids answered with their
// bodies drained, totals checked against the one request limit before any buffer grows.
#include "hpdbase.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hpbufget.h"
#include "hpsock.h"
#include "hslog.h"
#include "hsthread.h"
#include "hsmempool.h"

int hpdrain(HPDGCB *gcb, int64_t n) {
  char buf[HP_DRAIN_CHUNK];
  while (n > 0) {
    int64_t part = n > HP_DRAIN_CHUNK ? HP_DRAIN_CHUNK : n;
    if (hpsnrecv(gcb, buf, part) != part) return -1;
    n -= part;
  }
  return 0;
}

int hpreadreq(HPDGCB *gcb, hp_methhdr_t *hdr, hp_methcall_t *call) {
  if (hpsnrecv(gcb, hdr, sizeof *hdr) != static_cast<int64_t>(sizeof *hdr)) return HP_REQ_END;
  uint32_t id = static_cast<uint32_t>(hdr->id);
  uint32_t total = static_cast<uint32_t>(hdr->length);
  bool known = id < static_cast<uint32_t>(HP_NMETH);
  bool tagged = std::memcmp(hdr->tag, "METH", 4) == 0;
  *call = hp_methcall_t{gcb, hdr, 0, 0, nullptr};

  if (!known && !tagged) {
    // Nothing of the stream can be trusted after a header that is not one.
    hslog("DoMethod Fatal error: Invalid method header\n");
    call->hdr = nullptr;
    call->status = HP_RC_NOMETHOD;
    hpsnerr(call);
    return HP_REQ_END;
  }
  if (total < sizeof *hdr || total > static_cast<uint64_t>(HP_REQ_MAX)) {
    hslog("DoMethod Fatal error: Invalid request length %u for method id %d\n", total, hdr->id);
    return HP_REQ_END;
  }
  int64_t body = static_cast<int64_t>(total) - static_cast<int64_t>(sizeof *hdr);

  if (!known) {
    hslog("DoMethod Error: Unsupported method id %d\n", hdr->id);
    bool fatal = false;
    if (hpdrain(gcb, body) != 0) {
      hslog("DoMethod Fatal Error: Cannot recover from Unsupported MethodId\n");
      fatal = true;
    }
    call->hdr = nullptr;
    call->status = HP_RC_NOMETHOD;
    if (!fatal) {
      call->text = static_cast<char *>(hsmemget(256));
      if (call->text != nullptr) std::snprintf(call->text, 256, "Operation (%d) not supported on Server", hdr->id);
    }
    hpsnerr(call);
    return fatal ? HP_REQ_END : HP_REQ_DONE;
  }

  if (gcb->meth[id].handler == nullptr) {
    // The body is read and dropped, so the next header is read from where it begins.
    if (hpdrain(gcb, body) != 0) return HP_REQ_END;
    call->status = HP_RC_NOMETHOD;
    hpsnerr(call);
    return HP_REQ_DONE;
  }
  if (total > static_cast<uint32_t>(gcb->rcvsize) &&
      hpbufget(static_cast<int32_t>(total), &gcb->rcvbuf, &gcb->rcvsize) != 0) {
    hslog("Fatal error: Unable to grow LIBNAME receive buffer\n");
    return HP_REQ_END;
  }
  return HP_REQ_CALL;
}

void *hpmthread(void *argument) {
  auto *given = static_cast<hp_methcall_t *>(argument);
  hp_methhdr_t hdr = *given->hdr;
  hp_methcall_t call = *given;
  call.hdr = &hdr;
  HPDGCB *gcb = call.gcb;
  int64_t body = static_cast<int64_t>(static_cast<uint32_t>(hdr.length)) - static_cast<int64_t>(sizeof hdr);
  int64_t got = body > 0 ? hpsnrecv(gcb, gcb->rcvbuf, body) : 0;
  // From here the client thread selects again; `given` is no longer ours to read.
  hssemapost(&gcb->methsema);
  if (got != body) {
    call.status = hs_rc(0x80000344);
    hpsnerr(&call);
    return nullptr;
  }
  gcb->meth[hdr.id].handler(&call);
  if (call.status != 0) hpsnerr(&call);
  return nullptr;
}

int hpdispatch(HPDGCB *gcb) {
  hp_methhdr_t hdr;
  hp_methcall_t call;
  int rc = hpreadreq(gcb, &hdr, &call);
  if (rc != HP_REQ_CALL) return rc;
  if (gcb->meththread != nullptr) {
    gcb->joining = 1;
    hsthrjoin(gcb->meththread, &gcb->meththread, nullptr);
    gcb->meththread = nullptr;
    gcb->joining = 0;
  }
  const hp_methent_t &entry = gcb->meth[hdr.id];
  if (entry.flags & HP_METH_THREAD) {
    // The flag is set before the thread starts, so a reply of the method thread always clears it after.
    gcb->methflag |= 1;
    bool sema = hssemainit(&gcb->methsema, 0, 0, "hpmthread") == 0;
    if (!sema || hsthrcreate(nullptr, nullptr, hpmthread, &call, 0, &gcb->meththread) != 0) {
      if (sema) hssemadel(&gcb->methsema);
      gcb->methflag &= ~1;
      hslog("ZorThread: Method thread create failed: errno=%d\n", errno);
      hpsnerr(&call);
      return HP_REQ_END;
    }
    hssemawait(&gcb->methsema);
    hssemadel(&gcb->methsema);
    return HP_REQ_DONE;
  }
  entry.handler(&call);
  if (call.status != 0) hpsnerr(&call);
  return HP_REQ_DONE;
}
