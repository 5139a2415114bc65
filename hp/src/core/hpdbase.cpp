// The client thread: its select loop, the reading of one method request (unknown and empty ids answered
// with their bodies drained, totals checked against the one request limit before any buffer grows), the
// dispatch inline or in the method thread, the teardown of a block and the fatal-condition handler.
#include "hpdbase.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "dafidops.h"
#include "dariom.h"
#include "hpbufget.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hpsock.h"
#include "hpsql.h"
#include "hpterm.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hssock.h"
#include "hsthread.h"
#include "hsmempool.h"
#include "vvexit.h"
#include "vvgcb.h"

int32_t hp_idletimeout = 0;
int32_t hp_dplingeroff = 0;
int32_t hp_corefile = 0;
hs_holder_t hp_operkey = nullptr;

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

  if (hpresumechk(gcb, hdr->id) != 0) return HP_REQ_END;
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
    hpmethflagset(gcb);
    bool sema = hssemainit(&gcb->methsema, 0, 0, "hpmthread") == 0;
    if (!sema || hsthrcreate(nullptr, nullptr, hpmthread, &call, 0, &gcb->meththread) != 0) {
      if (sema) hssemadel(&gcb->methsema);
      hpmethflagclr(gcb);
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

namespace {

int32_t trimlen(const char *text, size_t max) {
  size_t n = strnlen(text, max);
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == 0)) --n;
  return static_cast<int32_t>(n);
}

// Whether some open table of some assigned library has row delivery in progress.
bool delivering(HPDGCB *gcb) {
  for (hp_yhehdl_t *l = gcb->libs; l != nullptr; l = l->next) {
    for (hp_yoehdl_t *t = l->tables; t != nullptr; t = t->next) {
      if (t->dlv_ctl != nullptr) return true;
    }
  }
  return false;
}

hp_yoehdl_t *dptable(HPDGCB *gcb, int sock) {
  for (int i = 0; i < gcb->dpcount; ++i) {
    if (gcb->dptab[i] != nullptr && gcb->dptab[i]->listensock == sock) return gcb->dptab[i];
  }
  return nullptr;
}

// Accepts the data connection of an open table whose listen socket is ready. The listen socket is bound on
// every interface, so only a connection from the client connection's own peer address is taken; any
// other is closed and the listen socket stays.
void dpaccept(HPDGCB *gcb, hp_yoehdl_t *t) {
  int listen_sock = t->listensock;
  hpstopdp(t, HP_SD_CLOSESOCK);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int s = snetaccept(listen_sock, reinterpret_cast<sockaddr *>(&peer), &len);
  if (s < 0) {
    hslog("accept() failed for YOE connection: errno=%d\n", errno);
    hpdpunreg(gcb, listen_sock);
    t->listensock = -1;
    return;
  }
  if (!hppeerok(gcb, &peer)) {
    hssockclose(s);
    return;
  }
  unsigned char ack = static_cast<unsigned char>(s & 0xFF);
  if (snetsendall(s, &ack, 1) != 0) {
    hslog("Acknowledge failed for YOE connection: errno=%d\n", errno);
    hssockclose(s);
    return;
  }
  t->datasock = s;
  if (hp_dplingeroff) {
    linger lg{1, 0};
    if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
      hslog("SO_LINGER error: Member=%.*s DPCON=%d: errno=%d\n", static_cast<int>(t->namelen), t->name, s, errno);
    }
  }
}

int readbyte(int fd) {
  char b;
  ssize_t r;
  do {
    r = read(fd, &b, 1);
  } while (r < 0 && errno == EINTR);
  return r == 1 ? 1 : 0;
}

}  // namespace

int hpoperrd(HPDGCB *gcb) {
  hslock(&gcb->opermutex);
  gcb->operholder = hsthrid();
  int ok = gcb->operpiperd >= 0 ? readbyte(gcb->operpiperd) : 0;
  if (ok) {
    if ((gcb->operreq & 1) && !gcb->halted) {
      gcb->halted = 1;
      hslog("Server thread halted by operator command\n");
    }
    if ((gcb->operreq & 2) && gcb->halted) {
      gcb->halted = 0;
      hslog("Server thread resumed by operator command\n");
    }
    gcb->operreq = 0;
  } else {
    hslog("read on oper pipe failed\n");
  }
  gcb->operholder = nullptr;
  hsunlock(&gcb->opermutex);
  return ok;
}

int hpresumechk(HPDGCB *gcb, int32_t id) {
  // The operator console sets the condition under the operator mutex: the unlocked first look is atomic.
  if (__atomic_load_n(&gcb->resumecount, __ATOMIC_ACQUIRE) <= 0 && __atomic_load_n(&gcb->resumemeth, __ATOMIC_ACQUIRE) < 0) {
    return 0;
  }
  hslock(&gcb->opermutex);
  if (gcb->resumemeth < 0 || gcb->resumemeth == id) --gcb->resumecount;
  if (gcb->resumecount <= 0) {
    gcb->resumecount = gcb->resumemeth = -1;
    // A block without an operator pipe of its own could never be resumed: it is not halted.
    if (gcb->operpiperd >= 0) {
      gcb->halted = 1;
      hslog("Proxy halted by RESUME condition match\n");
    }
    while (gcb->halted) {
      hsunlock(&gcb->opermutex);
      if (!readbyte(gcb->operpiperd)) {
        hslog("read on oper pipe failed: errno=%d\n", errno);
        return -1;
      }
      hslock(&gcb->opermutex);
      if (gcb->operreq & 2) {
        gcb->halted = 0;
        hslog("Proxy resumed by operator command\n");
      }
      gcb->operreq = 0;
    }
  }
  hsunlock(&gcb->opermutex);
  return 0;
}

void *ZorThread(void *argument) {
  auto *gcb = static_cast<HPDGCB *>(argument);
  // The operator console names a connection by its client thread's id. The connection's identifier
  // (hpconid) is its client thread's handle, the one the thread's own calls know themselves by: the proxy's
  // member locks name a holder by its thread, and a detached thread's creator is never told the handle, so
  // the thread records it here.
  hslock(&hpgcblist.mutex);
  gcb->clthrid = static_cast<int64_t>(syscall(SYS_gettid));
  gcb->clthread = static_cast<hs_thread_t *>(hsthrid());
  hsunlock(&hpgcblist.mutex);
  vvslcbdt(gcb->user, gcb->group, gcb->token);
  int32_t n = trimlen(gcb->thrlabel, sizeof gcb->thrlabel);
  if (n > 0) hsthrsetid(gcb->thrlabel, n);
  // A thread without a host-layer block of its own keeps the handler in the host layer's exit list.
  hs_rc_t rc = vvlcb() != nullptr ? vvexitpush(hpgcbexit, gcb) : hsaexit(hpgcbexit, gcb);
  if (rc != 0) {
    hslog("Unable to set GCB in exit handler: Reason=%s\n", hserrtxt(rc));
    hpgcbexit(gcb);
    return nullptr;
  }
  if (gcb->owner == gcb) hpsngreet(gcb);
  SocketFDSet(gcb->sock, gcb->master);
  if (hpgcblist.mode == HP_MODE_USER && gcb->owner == gcb && gcb->operpiperd >= 0) {
    SocketFDSet(gcb->operpiperd, gcb->master);
  }

  pollfd pf[HP_FDSET_MAX];
  int noprogress = 0;
  for (;;) {
    gcb->readset->count = gcb->master->count;
    std::memcpy(gcb->readset->fd, gcb->master->fd, static_cast<size_t>(gcb->master->count) * sizeof(int64_t));
    int timeout = -1;
    if (hpmethflagon(gcb)) {
      timeout = HP_KEEPALIVE * 1000;
    } else if (hp_idletimeout >= 1) {
      timeout = hp_idletimeout > INT32_MAX / 1000 ? INT32_MAX : hp_idletimeout * 1000;
    }
    auto count = static_cast<int>(gcb->readset->count);
    for (int i = 0; i < count; ++i) pf[i] = pollfd{static_cast<int>(gcb->readset->fd[i]), POLLIN, 0};
    // The next request of a client mostly follows the last reply within tens of microseconds: the sockets
    // are watched briefly before the thread sleeps in poll.
    int ready = hssockspin(pf, static_cast<nfds_t>(count));
    if (ready == 0) ready = poll(pf, static_cast<nfds_t>(count), timeout);
    if (ready < 0) {
      if (errno == EINTR) {
        noprogress = 0;
        continue;
      }
      hslog("select error: errno=%d\n", errno);
      hpterm(nullptr);
    }
    if (ready == 0) {
      if (hpmethflagon(gcb)) {
        hpsnkeep(gcb);
        noprogress = 0;
        continue;
      }
      if (delivering(gcb)) continue;
      hslog("User %s disconnected after idle for %d seconds.\n", gcb->user, hp_idletimeout);
      hpterm(nullptr);
    }

    int handled = 0;
    bool client = false, oper = false;
    for (int i = 0; i < count; ++i) {
      if (pf[i].revents == 0) continue;
      if (pf[i].fd == gcb->sock) {
        client = true;
      } else if (pf[i].fd == gcb->operpiperd) {
        oper = true;
      } else if (hp_yoehdl_t *t = dptable(gcb, pf[i].fd); t != nullptr) {
        dpaccept(gcb, t);
        ++handled;
      }
    }
    if (oper) {
      ++handled;
      // A broken pipe would be ready for ever: it leaves the set.
      if (!hpoperrd(gcb)) SocketFDClr(gcb->operpiperd, gcb->master);
      if (gcb->halted) {
        SocketFDClr(gcb->sock, gcb->master);
      } else {
        SocketFDSet(gcb->sock, gcb->master);
      }
    }
    if (client) {
      ++handled;  // while halted the request waits in the socket
      if (!gcb->halted && hpdispatch(gcb) == HP_REQ_END) hpterm(nullptr);
    }
    if (ready > handled) {
      hslog("ZorThread: nready=%d not handled in select loop\n", ready - handled);
      if (noprogress > 0) {
        hslog("ZorThread: Infinite select loop detected. %s @ %d\n", "hp/src/hpdbase", __LINE__);
        hpterm(nullptr);
      }
      ++noprogress;
    } else {
      noprogress = 0;
    }
  }
}

// Flag of a table's file control block: the table was closed by force while still being written (an
// unfinished output kept at a connection's end), its header written with the rows it had then.
constexpr uint32_t kFcbForced = 0x8;

int hpgcbclean(HPDGCB *gcb) {
  if (gcb->sqlconns != nullptr) hpfrcons(gcb);
  std::fflush(stdout);
  while (hp_yhehdl_t *l = gcb->libs) {
    while (hp_yoehdl_t *t = l->tables) {
      // The physical name: a scratch name the table is written under, else the member's own.
      const bool scratch = t->physname != nullptr && t->physlen > 0;
      const int physlen = scratch ? t->physlen : t->namelen;
      const char *phys = scratch ? t->physname : t->name;
      std::printf("%s - Member open in exit handler: %.*s(%.*s)\n", gcb->label, static_cast<int>(t->namelen), t->name,
                  physlen, phys);
      if (t->datasock >= 0) shutdown(t->datasock, SHUT_RDWR);
      if (t->listensock >= 0) shutdown(t->listensock, SHUT_RDWR);
      uint32_t flags = 0;
      if (t->openflags & HP_OE_OUTPUT) {
        if (t->openflags & HP_OE_FORCESAVE) {
          std::printf("%s -- Closing incomplete output %.*s due to FORCESAVE\n", gcb->label, physlen, phys);
          // The rows written so far stay: the table is marked as closed by force and its header written.
          if (auto *fid = static_cast<da_fid_t *>(t->table); fid != nullptr) {
            if (fid->fcb != nullptr) fid->fcb->flags |= kFcbForced;
            if (hs_rc_t rc = DAFLUSH(fid, 1); rc < 0)
              std::printf("%s -- %s operation failed: Reason=%s\n", gcb->label, "Force", hserrtxt(rc));
          }
        } else {
          std::printf("%s -- Deleting incomplete output %.*s\n", gcb->label, physlen, phys);
          flags = HP_FR_DISCARD;
        }
      }
      hs_rc_t rc = hpfryoe(t, flags);
      if (rc != 0) {
        std::printf("%s -- %s operation failed: Reason=%s\n", gcb->label, flags ? "Delete" : "Close", hserrtxt(rc));
      }
      if (l->tables == t) break;  // a table the release could not unlink is not released twice
    }
    while (hp_ycehdl_t *f = l->files) {
      uint32_t discard = f->flags & HP_CE_DISCARD;
      hs_rc_t rc = hpfryce(f, discard);
      if (rc < 0) {
        std::printf("%s -- %s operation failed: Reason=%s\n", gcb->label, discard ? "Delete" : "Close", hserrtxt(rc));
      }
      if (l->files == f) break;
    }
    hs_rc_t rc = hpfryhe(l);
    if (rc != 0) hslog("Error freeing YHE handle: Reason=%s\n", hserrtxt(rc));
    if (gcb->libs == l) break;
  }
  std::fflush(stdout);
  if (gcb->asyncsock > 0) {
    hssockclose(gcb->asyncsock);
    gcb->asyncsock = -1;
  }
  // The shutdown at exit walks the list and shuts each block's socket down under the list lock: the word is
  // cleared under it too, so that walk never reaches a socket number already closed and perhaps reused.
  int sock = -1;
  if (hpgcblist.mutex != nullptr) hslock(&hpgcblist.mutex);
  std::swap(sock, gcb->sock);
  if (hpgcblist.mutex != nullptr) hsunlock(&hpgcblist.mutex);
  if (sock >= 0) hssockclose(sock);
  return 0;
}

void hpgcbexit(void *argument) {
  auto *gcb = static_cast<HPDGCB *>(argument);
  if (gcb->meththread != nullptr) {
    // The connection is over: a method thread waiting on the client socket wakes up and ends.
    if (gcb->sock >= 0) shutdown(gcb->sock, SHUT_RDWR);
    gcb->joining = 1;
    hsthrjoin(gcb->meththread, &gcb->meththread, nullptr);
    gcb->meththread = nullptr;
    gcb->joining = 0;
  }
  hpgcbclean(gcb);
  hsmemfre(gcb->ufbuf);
  gcb->ufbuf = nullptr;
  for (char *&b : gcb->operbuf) {
    hsmemfre(b);
    b = nullptr;
  }
  if (gcb->out != nullptr) {
    std::fclose(gcb->out);
    gcb->out = nullptr;
  }
  for (char **t : {&gcb->hadoopcfg, &gcb->hadoopjar, &gcb->hadoopuser, &gcb->hadooprealm, &gcb->hadoopkeytab}) {
    hsmemfre(*t);
    *t = nullptr;
  }
  int32_t live = 1;
  bool linked = false, exiting = false;
  if (hpgcblist.mutex != nullptr) {
    // The links are read under the lock too: a neighbour leaving at the same time rewrites them.
    hslock(&hpgcblist.mutex);
    if (gcb->next != nullptr) {
      linked = true;
      gcb->prev->next = gcb->next;
      gcb->next->prev = gcb->prev;
      gcb->next = gcb->prev = nullptr;
      live = --hpgcblist.live;
      if (hpgcblist.first == gcb) hpgcblist.first = nullptr;
    }
    exiting = hpgcblist.exiting != 0;
    hsunlock(&hpgcblist.mutex);
  }
  hpgcbfree(gcb);
  if (linked && !exiting && hpgcblist.mode == HP_MODE_USER && live <= 0) {
    std::fflush(stdout);
    std::exit(0);
  }
}

int hpfatalsig(int signal, int code) {
  if (code >= 100) code -= 100;
  switch (code) {
    case 0:
    case 10:
      return 3;
    case 6:
      return 11;
    case 7:
      return 4;
    case 8:
      return 2;
    case 9:
      return 14;
    case 12:
      return 6;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 11:
      return 8;
    default:
      return signal;
  }
}

namespace {
std::atomic<long> g_startuptid{0};
}  // namespace

void hpfatalmain(void) { g_startuptid.store(static_cast<long>(syscall(SYS_gettid))); }

void hpfatal(const void *condition, int signal, int code) {
  bool trace = code < 100;
  int sig = hpfatalsig(signal, code);
  if (trace) hstraceback(condition, sig);
  void *session = nullptr;
  if (hp_operkey != nullptr && hskeyget(hp_operkey, &session) == 0 && session != nullptr) thr_exit(nullptr);
  if (hpgcblist.mode == HP_MODE_RLS) {
    if (g_startuptid.load() == static_cast<long>(syscall(SYS_gettid))) return;
    thr_exit(nullptr);
  }
  std::fflush(stdout);
  if (hp_corefile) std::abort();
  std::_Exit(1);
}
