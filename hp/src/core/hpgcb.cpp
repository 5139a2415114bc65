// Connection blocks: creation, filling, duplication for further connections, and the process list.
#include "hpgcb.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "hpdbase.h"
#include "hpmeth.h"
#include "hpterm.h"
#include "hslog.h"
#include "hsmempool.h"
#include "vvgcb.h"

// Builds connection blocks, keeps them in a circular process list and frees them. A block is
// allocated zero-filled, given its identity, filled by hpgcbinit and linked last; hpgcbdup runs
// this whole sequence from an existing block, and hpthrstart then gives a block its thread. The
// list mutex guards the links, the live count and the first pointer, so hpgcblistinit must have
// run before hpgcblink. hpgcbfree undoes the sequence and also accepts blocks that were only
// partly filled or never linked.
hp_gcblist_t hpgcblist;

namespace {

// Guards the creation of the list's own mutex, which cannot protect itself before it exists.
std::mutex g_listinit;

// One 8-byte count plus 256 handles of 8 bytes: 8 * 256 + 8 = 2056 bytes for each set.
size_t setbytes() { return 8 * static_cast<size_t>(HP_FDSET_MAX) + 8; }

}  // namespace

hs_rc_t hpgcblistinit(void) {
  std::lock_guard<std::mutex> lock(g_listinit);
  // A non-null mutex marks the list as made, so repeated calls leave a filled ring untouched.
  if (hpgcblist.mutex != nullptr) return 0;
  hpgcblist.head.next = hpgcblist.head.prev = &hpgcblist.head;
  hpgcblist.live = 0;
  return hsmutexinit(&hpgcblist.mutex, nullptr, "hpgcblist");
}

// A failed query, no limit, or a limit above INT32_MAX all give INT32_MAX, so the result fits
// selwidth.
int32_t hpsocklimit(void) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY || r.rlim_cur > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(r.rlim_cur);
}

HPDGCB *hpgcbnew(void) {
  // A set keeps at most 256 sockets whatever the socket limit, so it is allocated for 256.
  size_t set = setbytes();
  // The block and its four sets are one allocation, 4 * 2056 = 8224 bytes behind the structure, so
  // freeing the block frees the sets too.
  auto *gcb = static_cast<HPDGCB *>(hsmemcal(1, sizeof(HPDGCB) + 4 * set));
  if (gcb == nullptr) return nullptr;
  gcb->selwidth = hpsocklimit();
  gcb->setsize = static_cast<int32_t>(set);
  char *area = reinterpret_cast<char *>(gcb + 1);
  gcb->opset1 = reinterpret_cast<hp_fdset_t *>(area);
  gcb->opset2 = reinterpret_cast<hp_fdset_t *>(area + set);
  gcb->master = reinterpret_cast<hp_fdset_t *>(area + 2 * set);
  gcb->readset = reinterpret_cast<hp_fdset_t *>(area + 3 * set);
  // The zero fill is not enough here, because 0 is a valid descriptor.
  gcb->sock = -1;
  gcb->operpiperd = gcb->operpipewr = -1;  // no operator pipe
  gcb->resumecount = gcb->resumemeth = -1;  // no resume condition
  return gcb;
}

// On failure nothing is undone here: what was made stays in the block, and the caller must pass it
// to hpgcbfree, as hpgcbdup does.
hs_rc_t hpgcbinit(HPDGCB *gcb) {
  hpmethfill(gcb->meth);
  hsmutexinit(&gcb->libmutex, nullptr, "hplibs");
  gcb->libs = nullptr;
  gcb->sqlconns = nullptr;
  gcb->rcvbuf = static_cast<char *>(hsmemget(4096));
  gcb->sndbuf = static_cast<char *>(hsmemget(4096));
  gcb->rcvsize = 4096;
  if (gcb->rcvbuf == nullptr || gcb->sndbuf == nullptr) {
    errno = ENOMEM;
    hpperror(gcb, "ZOR comm buffer allocation failed");
    return hs_rc(0x8000034c);
  }
  gcb->sndsize = 4096;
  gcb->chunk = 4096;
  return hsidtnew(&gcb->ids);
}

// Libraries and SQL records are not released here, so they must be gone before the call.
void hpgcbfree(HPDGCB *gcb) {
  if (gcb == nullptr) return;
  // Nobody may reach the block once its locks go: it leaves the list first (an operator session finds a
  // connection only there, under the list's mutex), then each lock is taken and released once, so that a
  // thread that found the block before it left has let go of it.
  if (hpgcblist.mutex != nullptr) {
    // Looked for in the ring rather than trusted from its own links, which a caller that unlinked it may
    // have left behind.
    hslock(&hpgcblist.mutex);
    // A block that was never linked is simply not found, and the live count stays as it is.
    for (HPDGCB *g = hpgcblist.head.next; g != nullptr && g != &hpgcblist.head; g = g->next) {
      if (g != gcb) continue;
      gcb->prev->next = gcb->next;
      gcb->next->prev = gcb->prev;
      gcb->next = gcb->prev = nullptr;
      --hpgcblist.live;
      // Keeps the list from pointing at freed memory.
      if (hpgcblist.first == gcb) hpgcblist.first = nullptr;
      break;
    }
    hsunlock(&hpgcblist.mutex);
  }
  for (hs_holder_t *m : {&gcb->opermutex, &gcb->libmutex, &gcb->intmutex}) {
    // A lock is null when the block was given up before that lock was made.
    if (*m == nullptr) continue;
    hslock(m);
    hsunlock(m);
  }
  hsmemfre(gcb->rcvbuf);
  hsmemfre(gcb->sndbuf);
  hsmemfre(gcb->dptab);
  hsidtfree(gcb->ids);
  if (gcb->libmutex != nullptr) hslockdel(&gcb->libmutex);
  if (gcb->opermutex != nullptr) hslockdel(&gcb->opermutex);
  if (gcb->intmutex != nullptr) hslockdel(&gcb->intmutex);
  hsmemfre(gcb);
}

// Inserts before the head, which is the end of the ring. In an empty ring head->prev is the head
// itself, so the new block gets the head on both sides.
void hpgcblink(HPDGCB *gcb) {
  hslock(&hpgcblist.mutex);
  HPDGCB *head = &hpgcblist.head;
  gcb->next = head;
  gcb->prev = head->prev;
  head->prev->next = gcb;
  head->prev = gcb;
  ++hpgcblist.live;
  hsunlock(&hpgcblist.mutex);
}

// On failure *out stays null and the new block has already been freed. Pointers such as sqlstart,
// opttab and ccdir are shared with the source, not duplicated; hpgcbfree leaves them alone, so
// they must outlive both blocks.
hs_rc_t hpgcbdup(HPDGCB *src, HPDGCB *owner, HPDGCB **out) {
  *out = nullptr;
  HPDGCB *gcb = hpgcbnew();
  if (gcb == nullptr) return hs_rc(0x8000034c);
  // Without a given owner the new block owns itself.
  gcb->owner = owner != nullptr ? owner : gcb;
  gcb->sqlstart = src->sqlstart;
  std::memcpy(gcb->tag, "HPGC", 4);
  std::memcpy(gcb->label, src->label, sizeof gcb->label);
  gcb->labellen = src->labellen;
  std::memcpy(gcb->token, src->token, sizeof gcb->token);
  std::memcpy(gcb->user, src->user, sizeof gcb->user);
  std::memcpy(gcb->group, src->group, sizeof gcb->group);
  std::memcpy(gcb->host, src->host, sizeof gcb->host);
  gcb->auditpipe = src->auditpipe;
  gcb->sqlauditpipe = src->sqlauditpipe;
  gcb->userclass = src->userclass;
  // Made here because hpgcbinit creates only the library mutex.
  hsmutexinit(&gcb->opermutex, nullptr, "hpoper");
  gcb->halted = src->halted;
  gcb->operreq = src->operreq;
  gcb->resumecount = src->resumecount;
  gcb->resumemeth = src->resumemeth;
  gcb->operport = src->operport;
  gcb->clthread = src->clthread;
  hs_rc_t rc = hpgcbinit(gcb);
  if (rc != 0) {
    hpgcbfree(gcb);
    return rc;
  }
  gcb->opttab = src->opttab;
  gcb->seqiobufmin = src->seqiobufmin;
  gcb->raniobufmin = src->raniobufmin;
  gcb->maxwhthreads = src->maxwhthreads;
  gcb->allowmmap = src->allowmmap;
  gcb->concurrency = src->concurrency;
  gcb->maxobsbuf = src->maxobsbuf;
  gcb->indexsortsize = src->indexsortsize;
  gcb->minpartsize = src->minpartsize;
  std::memcpy(gcb->sqlopts, src->sqlopts, sizeof gcb->sqlopts);
  gcb->libaclinherit = src->libaclinherit;
  gcb->minportno = src->minportno;
  gcb->maxportno = src->maxportno;
  gcb->keepallow = src->keepallow;
  gcb->whereaudit = src->whereaudit;
  gcb->allowmemlock = src->allowmemlock;
  gcb->maxgennum = src->maxgennum;
  gcb->randomplacedpf = src->randomplacedpf;
  gcb->byrangepenalty = src->byrangepenalty;
  gcb->fixedone = src->fixedone;
  gcb->transfersize = src->transfersize;
  gcb->transferquantum = src->transferquantum;
  gcb->transferflags = src->transferflags;
  gcb->mvrefreshtime = src->mvrefreshtime;
  gcb->tracelvl = src->tracelvl;
  gcb->ccdir = src->ccdir;
  gcb->ccdirlen = src->ccdirlen;
  // Harmless when the list already exists, so every duplication can call it.
  hs_rc_t lrc = hpgcblistinit();
  if (lrc != 0) {
    hpgcbfree(gcb);
    return lrc;
  }
  // Linked last, so a thread walking the list finds only a completely filled block.
  hpgcblink(gcb);
  *out = gcb;
  return 0;
}

hs_thrfn_t hp_zorthread = ZorThread;

hs_rc_t hpthrstart(HPDGCB *gcb) {
  // Preset so that a missing thread routine takes the same failure path as a failed creation.
  hs_rc_t rc = HS_RC_NOOBJECT;
  if (hp_zorthread != nullptr)
    rc = vvcrthrd(nullptr, nullptr, hp_zorthread, gcb, HS_THR_DETACHED, &gcb->clthread, VV_OWNPRINT | VV_OWNLIBLIST);
  if (rc != 0) {
    hslog("ZOR thread create failed: errno=%d\n", errno);
    // The specific status is replaced by this one code. The block is neither unlinked nor freed,
    // so that stays with the caller.
    return hs_rc(0x8000035e);
  }
  return 0;
}
