// The process lock manager: record locks of the record-level proxy between the open tables of all its
// connections. A table's owner slots live in 16 KB pages (2048 records each) of its lock member table file,
// found through a hash of segment numbers; segment nodes serialise the threads working on one segment and
// let waiters sleep until it changes.
#include "plmlib.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "dafprim.h"
#include "daio.h"
#include "dapub.h"
#include "hslog.h"
#include "hsmempool.h"
#include "hsopt.h"

namespace {

// The state shared by all tables, allocated zeroed by plminit and published through g_plm only
// when complete. Where locks nest, listlock comes first. seglock may then enclose freelock but is
// dropped before a node's own lock is taken. Under a node's lock come tablock and, inside that,
// iolock. waitlock is taken last and held over nothing but list work. A new path that nests them
// the other way round can deadlock.
struct plm_global_t {
  hs_holder_t listlock;      // the table-list lock
  plm_table_t *tables;       // circular through `head`
  hs_holder_t freelock;      // the free segment nodes
  plm_segnode_t *freenodes;
  hs_holder_t pagekey;       // the calling thread's page buffer
  FILE *trace;
  hs_holder_t waitlock;      // the wait graph
  plm_handle_t *waiting;
};

plm_global_t *g_plm = nullptr;

// Only logs: the caller carries on after a failed assertion.
void assert_line(int line) { hslog("Assertion failed: %s/%d\n", "plmlib", line); }

// Folds ASCII letters only. Member names are compared this way because table_file lowercases them,
// so names differing only in case lead to the same file.
int ci_equal(const char *a, const char *b, int n) {
  for (int i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return 0;
  }
  return 1;
}

// Hands the calling thread its own page buffer, allocated on first use and kept under the thread
// key. The contents do not survive the thread's next lock or unlock call, as ModifyLockOwner
// overwrites them. Null means no memory, and then nothing stays allocated.
uint8_t *pagebuf() {
  void *v = nullptr;
  if (hskeyget(g_plm->pagekey, &v) == 0 && v != nullptr) return static_cast<uint8_t *>(v);
  v = hsmemget(PLM_PAGESIZE);
  if (v == nullptr) return nullptr;
  if (hskeyset(g_plm->pagekey, v) != 0) {
    hsmemfre(v);
    return nullptr;
  }
  return static_cast<uint8_t *>(v);
}

// Adds the eight bytes of the segment number, multiplies by 8 and squares. The sum is at most
// 2040, so the square stays below 2^32. Byte order does not count: segments 1 and 256 both sum to
// 1, give 64 and share a chain, which is why find_hte compares the full number.
uint32_t bucket_of(int64_t seg) {
  uint64_t s = static_cast<uint64_t>(seg);
  uint32_t sum = 0;
  for (int i = 0; i < 8; ++i) sum += static_cast<uint32_t>((s >> (8 * i)) & 0xff);
  uint32_t h = 8 * sum;
  return (h * h) % PLM_BUCKETS;
}

// The caller holds tablock, at least for reading, since chains change under its write lock. Null
// means that no record of the segment has an owner.
plm_hte_t *find_hte(plm_table_t *t, int64_t seg) {
  for (plm_hte_t *e = t->buckets[bucket_of(seg)]; e != nullptr; e = e->next)
    if (e->seg == seg) return e;
  return nullptr;
}

// Needs tablock for writing. The entry's seg must still be the one it was linked under, or the
// wrong chain is searched and the entry stays linked.
void unlink_hte(plm_table_t *t, plm_hte_t *e) {
  plm_hte_t **p = &t->buckets[bucket_of(e->seg)];
  while (*p != nullptr && *p != e) p = &(*p)->next;
  if (*p == e) *p = e->next;
  e->next = nullptr;
}

// Needs tablock for writing and e->seg already set. Appends at the tail without looking for a
// duplicate, so the caller must have found no entry for the segment.
void link_hte(plm_table_t *t, plm_hte_t *e) {
  plm_hte_t **p = &t->buckets[bucket_of(e->seg)];
  while (*p != nullptr) p = &(*p)->next;
  e->next = nullptr;
  *p = e;
}

// File transfers of a table, one at a time on its descriptor.
hs_rc_t file_read(plm_table_t *t, int64_t pos, void *buf, int32_t len) {
  hslock(&t->iolock);
  int32_t got = 0;
  hs_rc_t rc = t->fd->ops.read(t->fd, buf, len, pos, &got);
  hsunlock(&t->iolock);
  // A read that succeeds but brings fewer bytes than asked becomes an error, so callers never work
  // on a partly filled buffer.
  if (rc == 0 && got != len) rc = DA_RC_SHORTREAD;
  return rc;
}

// The position is passed both ways: ModifyLockOwner gives -1 for a new page and afterwards keeps
// the value it finds there as the page's place.
hs_rc_t file_write(plm_table_t *t, int64_t *pos, const void *buf, int32_t len) {
  hslock(&t->iolock);
  hs_rc_t rc = t->fd->ops.write(t->fd, buf, len, pos);
  hsunlock(&t->iolock);
  return rc;
}

void trace(const char *what, const plm_table_t *t, int64_t rec, const plm_handle_t *h) {
  if (g_plm->trace == nullptr) return;
  std::fprintf(g_plm->trace, "%s: Res=%.*s  Obs=%" PRId64 " Conuser=%.8s Conid=%d\n", what,
               static_cast<int>(t->namelen), t->name, rec, h->ob.user, h->ob.connid);
}

// ---- segment nodes -------------------------------------------------------------------------------------

void release_node(plm_handle_t *h) {
  plm_segnode_t *n = h->node;
  if (n == nullptr) return;
  plm_table_t *t = h->table;
  // Wakes all sleepers, because the node stands for a whole segment and they may want different
  // records. They can run once the lock below is released, and then try their own record again.
  if (n->waiters > 0) hscondops(&n->cond)->broadcast(static_cast<hs_cond_t *>(n->cond));
  if (n->holder != hsthrid()) assert_line(__LINE__);
  n->holder = nullptr;
  hsunlock(&n->lock);
  h->node = nullptr;
  // The count drops only after the node's lock is released. It includes threads sleeping on the
  // node or queued for its lock, so the node cannot be recycled under them.
  hslock(&t->seglock);
  if (--n->refcnt == 0) {
    if (n->prev != nullptr) n->prev->next = n->next;
    else t->segs = n->next;
    if (n->next != nullptr) n->next->prev = n->prev;
    // The node goes to a free list shared by all tables with its mutex and condition intact;
    // take_segment reuses both without creating them again.
    hslock(&g_plm->freelock);
    n->prev = nullptr;
    n->next = g_plm->freenodes;
    g_plm->freenodes = n;
    hsunlock(&g_plm->freelock);
  }
  hsunlock(&t->seglock);
}

// Makes the handle the holder of the node of `record`'s segment (keeping it when it already is).
hs_rc_t take_segment(plm_handle_t *h, int64_t record) {
  // Records count from 1: with 2048 to a segment, record 2048 gives 2047 / 2048 = 0 and record
  // 2049 gives segment 1.
  int64_t seg = (record - 1) / PLM_SEGSIZE;
  // The usual case after a wait in plmlock: the node was kept through the sleep, so its lock is
  // held again already.
  if (h->node != nullptr && h->node->seg == seg) return 0;
  // A handle holds one node at a time. Giving up the old one before locking the next keeps two
  // handles from blocking each other on a pair of segments.
  release_node(h);
  plm_table_t *t = h->table;
  hslock(&t->seglock);
  plm_segnode_t *n = t->segs;
  while (n != nullptr && n->seg != seg) n = n->next;
  if (n != nullptr) {
    // Counted under seglock before blocking on the node's lock below; otherwise the present holder
    // could drop the last count and recycle the node in between.
    ++n->refcnt;
  } else {
    hslock(&g_plm->freelock);
    n = g_plm->freenodes;
    if (n != nullptr) g_plm->freenodes = n->next;
    hsunlock(&g_plm->freelock);
    if (n == nullptr) {
      n = static_cast<plm_segnode_t *>(hsmemcal(1, sizeof(plm_segnode_t)));
      if (n == nullptr) {
        hsunlock(&t->seglock);
        return HSTRACE(HS_RC_NOMEM);
      }
      if (hsmutexinit(&n->lock, nullptr, "plm_segnode") != 0) {
        hsmemfre(n);
        hsunlock(&t->seglock);
        return HSTRACE(HS_RC_NOMEM);
      }
      if (hscondcr(&n->cond, nullptr, "plm_segcond") != 0) {
        hslockdel(&n->lock);
        hsmemfre(n);
        hsunlock(&t->seglock);
        return HSTRACE(PLM_RC_CONDFAIL);
      }
    }
    n->refcnt = 1;
    n->waiters = 0;
    n->seg = seg;
    n->holder = nullptr;
    n->prev = nullptr;
    n->next = t->segs;
    if (t->segs != nullptr) t->segs->prev = n;
    t->segs = n;
  }
  // Released before the node's lock is awaited. Holding it would stop the node's holder in
  // release_node, which needs seglock, and would hold up work on other segments.
  hsunlock(&t->seglock);
  hslock(&n->lock);
  n->holder = hsthrid();
  h->node = n;
  return 0;
}

// ---- the handle's list of locked records ---------------------------------------------------------------

hs_rc_t list_append(plm_handle_t *h, int64_t rec) {
  if (h->nrec == h->caprec) {
    // Grows in steps of ten: an empty list gets room for 10, a full one of 10 gets room for 20.
    int32_t cap = (h->nrec / 10 + 1) * 10;
    auto *grown = static_cast<int64_t *>(hsmemrea(h->recs, static_cast<size_t>(cap) * sizeof(int64_t)));
    // The old array and its capacity stay valid when growing fails.
    if (grown == nullptr) return HSTRACE(HS_RC_NOMEM);
    h->recs = grown;
    h->caprec = cap;
  }
  h->recs[h->nrec++] = rec;
  return 0;
}

// Removes the first occurrence of each of the records first .. first + n - 1, keeping the order of the rest.
void list_remove(plm_handle_t *h, int64_t first, int32_t n) {
  if (n <= 0 || h->nrec == 0) return;
  // One mark bit for each record of the range. With 5, 6, 5 in the list, removing 5 and 6 drops
  // the first two entries and keeps the second 5, whose bit is already set.
  auto *seen = static_cast<uint8_t *>(hsmemcal(static_cast<size_t>(n + 7) / 8, 1));
  int32_t out = 0;
  for (int32_t i = 0; i < h->nrec; ++i) {
    int64_t r = h->recs[i];
    // The first test keeps the difference from going negative, so k can index the marks directly.
    if (r >= first && r - first < n) {
      int64_t k = r - first;
      if (seen == nullptr) {
        // Without memory for the marks: drop every occurrence (no record is released twice by this).
        continue;
      }
      if ((seen[k >> 3] & (1u << (k & 7))) == 0) {
        seen[k >> 3] = static_cast<uint8_t>(seen[k >> 3] | (1u << (k & 7)));
        continue;
      }
    }
    h->recs[out++] = r;
  }
  h->nrec = out;
  hsmemfre(seen);
}

// ---- the wait graph ------------------------------------------------------------------------------------

// Whether two handles belong to one connection (a handle without a connection only to itself).
bool same_conn(const plm_handle_t *a, const plm_handle_t *b) {
  return a == b || (a->ob.conn != nullptr && a->ob.conn == b->ob.conn);
}

// The handle through which the connection of `x` waits (x itself when it waits), or null; under the graph's
// lock.
plm_handle_t *waiter_of(plm_handle_t *x) {
  if (x->waitfor != nullptr) return x;
  if (x->ob.conn == nullptr) return nullptr;
  for (plm_handle_t *w = g_plm->waiting; w != nullptr; w = w->wnext)
    if (w->ob.conn == x->ob.conn && w->waitfor != nullptr) return w;
  return nullptr;
}

// Registers that `h` is about to wait for `holder`, unless that would close a cycle of waiting connections:
// the holder is of h's own connection, or its connection waits, directly or through others, for h's.
bool wait_begin(plm_handle_t *h, plm_handle_t *holder) {
  // Check and insertion share one hold of the lock. Two handles about to wait for each other could
  // otherwise both find no cycle.
  hslock(&g_plm->waitlock);
  // Follows the chain holder by holder. If A waits for B and B now wants to wait for A, the walk
  // starts at A, goes through A's waitfor to B, and meets B's own connection: refused. A chain
  // that reaches a connection not waiting ends with null.
  for (plm_handle_t *p = holder; p != nullptr;) {
    if (same_conn(p, h)) {
      hsunlock(&g_plm->waitlock);
      return false;
    }
    plm_handle_t *w = waiter_of(p);
    p = w != nullptr ? w->waitfor : nullptr;
  }
  // Stored atomically: a watcher outside the graph's lock may look whether the handle waits.
  __atomic_store_n(&h->waitfor, holder, __ATOMIC_RELEASE);
  h->wprev = nullptr;
  h->wnext = g_plm->waiting;
  if (g_plm->waiting != nullptr) g_plm->waiting->wprev = h;
  g_plm->waiting = h;
  hsunlock(&g_plm->waitlock);
  return true;
}

// Called by the waiter itself after waking, whatever the reason. It must follow a successful
// wait_begin, since it unlinks the handle without looking for it in the list.
void wait_end(plm_handle_t *h) {
  hslock(&g_plm->waitlock);
  if (h->wprev != nullptr) h->wprev->wnext = h->wnext;
  else g_plm->waiting = h->wnext;
  if (h->wnext != nullptr) h->wnext->wprev = h->wprev;
  h->wnext = h->wprev = nullptr;
  __atomic_store_n(&h->waitfor, nullptr, __ATOMIC_RELEASE);
  hsunlock(&g_plm->waitlock);
}

// A closing handle is no longer waited for: the waiters re-check their record when they wake.
void wait_forget(plm_handle_t *h) {
  hslock(&g_plm->waitlock);
  // Clears only the edge. The waiter stays on the list until its own wait_end, which unlinks it.
  for (plm_handle_t *w = g_plm->waiting; w != nullptr; w = w->wnext)
    if (w->waitfor == h) __atomic_store_n(&w->waitfor, nullptr, __ATOMIC_RELEASE);
  hsunlock(&g_plm->waitlock);
}

// ---- tables --------------------------------------------------------------------------------------------

void table_free(plm_table_t *t) {
  for (plm_hte_t *&b : t->buckets) {
    while (b != nullptr) {
      plm_hte_t *e = b;
      b = e->next;
      hsmemfre(e);
    }
  }
  while (t->freehte != nullptr) {
    plm_hte_t *e = t->freehte;
    t->freehte = e->next;
    hsmemfre(e);
  }
  if (t->fd != nullptr) t->fd->ops.close(t->fd);
  hsmemfre(t->libpath);
  if (t->segs != nullptr) assert_line(__LINE__);
  hslockdel(&t->seglock);
  hslockdel(&t->iolock);
  hsrwdestroy(&t->tablock);
  hsmemfre(t);
}

// The type becomes part of a file name, so path separators, dots and control characters are
// refused. Blanks pass as padding. The unsigned cast lets bytes from 0x80 up pass; as signed
// characters they would fall below 0x20.
bool type_ok(const char *type) {
  for (int i = 0; i < 8; ++i) {
    char c = type[i];
    if (c == ' ') continue;
    if (c == '/' || c == '\\' || c == '.' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// Opens the table's lock member table file and writes its header at the start of its data: the file is
// only ever read back by this process while the table lives, so what an earlier table left is dropped.
hs_rc_t table_file(plm_table_t *t) {
  if (dachkname(t->name, t->namelen) != 0 || !type_ok(t->type)) return HSTRACE(PLM_RC_BADARG);
  std::string base;
  // Builds name, underscore, type and extension in lower case, with the type's padding cut off:
  // CLASS of type DATA becomes class_data.lmt.
  for (int i = 0; i < t->namelen; ++i) {
    char c = t->name[i];
    base += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  base += '_';
  int tl = 8;
  while (tl > 0 && (t->type[tl - 1] == ' ' || t->type[tl - 1] == '\0')) --tl;
  for (int i = 0; i < tl; ++i) {
    char c = t->type[i];
    base += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  base += ".lmt";
  da_fdparm_t req;
  req.name = base;
  // Without metadata paths, the file goes to the library's primary path.
  req.paths = t->lib->meta.empty() ? da_pathl_t{t->lib->primary} : t->lib->meta;
  req.blkoff = -1;
  std::string found;
  hs_rc_t rc = dalocmem(&req, &found);
  mdf_encparms enc;
  // A missing file is created in the first path; an existing one is opened for update and emptied
  // below.
  if (rc == DA_RC_NOTFOUND) {
    req.flags = DAF_CREATE | DAF_RDWR | DAF_COMPONENT | DAF_FIRSTPATH;
    rc = dafdopn(&req, &enc, &t->fd);
  } else if (rc == DA_RC_EXISTS) {
    req.flags = DAF_RDWR | DAF_COMPONENT;
    rc = dafdopn(&req, &enc, &t->fd);
  }
  if (rc < 0) {
    t->fd = nullptr;
    return rc;
  }
  // From here on the descriptor is open, and a failure leaves closing it to plmopen's call of
  // table_free.
  rc = t->fd->ops.truncate(t->fd, t->fd->datastart);
  if (rc < 0) return rc;
  // Three 32-bit words: page size, records per segment and number of buckets, as plmopen put them
  // in t->hdr. Lock pages follow as segments first need them.
  uint8_t hdr[12];
  for (int i = 0; i < 3; ++i) dale_put32(hdr + 4 * i, static_cast<uint32_t>(t->hdr[i]));
  int64_t pos = t->fd->datastart;
  rc = t->fd->ops.write(t->fd, hdr, 12, &pos);
  if (rc < 0) return rc;
  t->hdrpos = pos;
  return 0;
}

}  // namespace

bool plmtracing(void) { return g_plm != nullptr && g_plm->trace != nullptr; }

// Given to the thread key as the clean-up of a page buffer, so it has to match the allocator
// pagebuf uses.
void plmpagefree(void *buffer) { hsmemfre(buffer); }

// Sets up the shared state once and returns 0 on later calls. Since g_plm is set only after all
// steps have succeeded, a call after a failed setup tries again.
hs_rc_t plminit(void) {
  static std::atomic<bool> made{false};
  // The acquire load pairs with the release store at the end: a thread that sees true also sees
  // the finished state without taking the lock.
  if (made.load(std::memory_order_acquire)) return 0;
  // The language runs this initialiser once, even with several first callers. If it yields no
  // lock, later calls fail too, as it is not run again.
  static hs_holder_t once = [] {
    hs_holder_t l = nullptr;
    hsmutexinit(&l, nullptr, "plm_init");
    return l;
  }();
  if (once == nullptr) return HSTRACE(HS_RC_NOMEM);
  hslock(&once);
  hs_rc_t rc = 0;
  if (g_plm == nullptr) {
    auto *g = static_cast<plm_global_t *>(hsmemcal(1, sizeof(plm_global_t)));
    if (g == nullptr || hsmutexinit(&g->listlock, nullptr, "plm_tablist") != 0 ||
        hsmutexinit(&g->freelock, nullptr, "plm_freenodes") != 0 ||
        hsmutexinit(&g->waitlock, nullptr, "plm_waitgraph") != 0 || hskeycreate(&g->pagekey, plmpagefree) != 0) {
      if (g != nullptr) {
        hslockdel(&g->listlock);
        hslockdel(&g->freelock);
        hslockdel(&g->waitlock);
        hsmemfre(g);
      }
      rc = HSTRACE(HS_RC_NOMEM);
    } else {
      const hs_opttab_t *opts = hsopttab();
      // Tracing is chosen here for the life of the process. When it is asked for and the log
      // cannot be opened, the whole setup fails with PLM_RC_NOTRACE.
      if (opts != nullptr && hsoptyes(opts, "PLMTRACE") == 1) {
        g->trace = std::fopen("plmlib.log", "w");
        if (g->trace == nullptr) {
          int err = errno;
          hslog("VORN_ERROR: Unable to open plmlib.log file: errno=%d\n", err);
          hskeydel(&g->pagekey);
          hslockdel(&g->listlock);
          hslockdel(&g->freelock);
          hslockdel(&g->waitlock);
          hsmemfre(g);
          hsunlock(&once);
          return PLM_RC_NOTRACE;
        }
      }
      g_plm = g;
      made.store(true, std::memory_order_release);
    }
  }
  hsunlock(&once);
  return rc;
}

// Gives a new handle on the table, sharing the one already open for the same library path, member
// and type, or building it. On failure *out stays null and nothing is kept.
hs_rc_t plmopen(const plm_openblk_t *ob, plm_handle_t **out) {
  *out = nullptr;
  if (g_plm == nullptr) return HSTRACE(HS_RC_NOOBJECT);
  if (ob == nullptr || ob->lib == nullptr || ob->namelen > 32) return HSTRACE(PLM_RC_BADARG);
  auto *h = static_cast<plm_handle_t *>(hsmemcal(1, sizeof(plm_handle_t)));
  if (h == nullptr) return HSTRACE(HS_RC_NOMEM);
  h->ob = *ob;
  // Held until the table is linked, file work included, so that two first openers cannot both
  // build the table and truncate each other's file.
  hslock(&g_plm->listlock);
  // Connections of the proxy each assign their own library object: the table is found by the library's
  // path, so that the records of a member are locked against every connection that opens it.
  const std::string &path = ob->lib->primary.text;
  plm_table_t *t = g_plm->tables;
  while (t != nullptr && !(t->libpath != nullptr && path == t->libpath && t->namelen == ob->namelen &&
                           ci_equal(t->name, ob->name, ob->namelen) && std::memcmp(t->type, ob->type, 8) == 0))
    t = t->next;
  if (t != nullptr) {
    ++t->refcnt;
    h->table = t;
    hsunlock(&g_plm->listlock);
    *out = h;
    return 0;
  }
  // The caller wants only a table that is already open; this is an expected answer and so is
  // returned untraced.
  if (ob->flags & PLM_MUSTEXIST) {
    hsunlock(&g_plm->listlock);
    hsmemfre(h);
    return PLM_RC_NOTOPEN;
  }
  t = static_cast<plm_table_t *>(hsmemcal(1, sizeof(plm_table_t)));
  if (t == nullptr) {
    hsunlock(&g_plm->listlock);
    hsmemfre(h);
    return HSTRACE(HS_RC_NOMEM);
  }
  t->namelen = ob->namelen;
  std::memcpy(t->name, ob->name, ob->namelen);
  std::memcpy(t->type, ob->type, 8);
  t->refcnt = 1;
  t->lib = ob->lib;
  t->libpath = static_cast<char *>(hsmemget(path.size() + 1));
  if (t->libpath != nullptr) std::memcpy(t->libpath, path.c_str(), path.size() + 1);
  t->hdrpos = -1;
  t->hdr[0] = PLM_PAGESIZE;
  t->hdr[1] = PLM_SEGSIZE;
  t->hdr[2] = PLM_BUCKETS;
  hs_rc_t rc = 0;
  if (t->libpath == nullptr || hsmutexinit(&t->seglock, nullptr, "plm_seglist") != 0 ||
      hsmutexinit(&t->iolock, nullptr, "plm_io") != 0 || hsrwinit(&t->tablock, 0, nullptr) != 0)
    rc = HSTRACE(HS_RC_NOMEM);
  if (rc == 0) rc = table_file(t);
  // The table is not on the list yet, so freeing it needs no unlinking.
  if (rc < 0) {
    table_free(t);
    hsunlock(&g_plm->listlock);
    hsmemfre(h);
    return rc;
  }
  // Linked at the end of the list.
  plm_table_t **p = &g_plm->tables;
  plm_table_t *last = nullptr;
  while (*p != nullptr) {
    last = *p;
    p = &(*p)->next;
  }
  t->prev = last;
  *p = t;
  h->table = t;
  hsunlock(&g_plm->listlock);
  *out = h;
  return 0;
}

// Sets or clears the owner slots of records rq->cur to rq->last, advancing cur and done. The
// caller must hold the segment's node, and last must not pass the segment's end. A conflict is no
// error: the result is 0, rq->holder is set, and cur stays on the taken record. Records before it
// are already locked and written.
hs_rc_t ModifyLockOwner(plm_table_t *t, plm_req_t *rq, uint8_t *buf) {
  hs_rc_t rc = 0;
  // Reading is enough while a page is changed, because the segment's node keeps other writers off
  // that page. The write lock is for the hash chains and the free entries.
  hsrwrdlock(&t->tablock);
  const bool locking = rq->kind == 0;
  while (rq->cur <= rq->last) {
    const int64_t seg = (rq->cur - 1) / PLM_SEGSIZE;
    plm_hte_t *e = find_hte(t, seg);
    if (e != nullptr) {
      rc = file_read(t, e->pos, buf, PLM_PAGESIZE);
      if (rc < 0) break;
    } else if (!locking) {
      // No entry means no owner in this segment: the records count as released, so unlocking what
      // was never locked succeeds.
      ++rq->cur;
      ++rq->done;
      continue;
    } else {
      // The read lock is given up before the write lock is taken. In the gap no other thread can
      // add an entry for this segment, as that takes the node held here.
      hsrwunlock(&t->tablock);
      hsrwwrlock(&t->tablock);
      std::memset(buf, 0, PLM_PAGESIZE);
      // A free entry brings its page's place in the file along, so the file grows only when none
      // is left.
      e = t->freehte;
      if (e != nullptr) {
        t->freehte = e->next;
      } else {
        e = static_cast<plm_hte_t *>(hsmemcal(1, sizeof(plm_hte_t)));
        if (e == nullptr) {
          rc = HSTRACE(HS_RC_NOMEM);
        } else {
          int64_t pos = -1;
          rc = file_write(t, &pos, buf, PLM_PAGESIZE);
          if (rc < 0) {
            hsmemfre(e);
            e = nullptr;
          } else {
            e->pos = pos;
          }
        }
      }
      if (e != nullptr) {
        e->count = 0;
        e->seg = seg;
        link_hte(t, e);
      }
      // Back to reading before the error is looked at, so that the single unlock at the end fits
      // each way out of the loop.
      hsrwunlock(&t->tablock);
      hsrwrdlock(&t->tablock);
      if (rc < 0) break;
    }
    bool changed = false, stop = false;
    const int64_t segend = (seg + 1) * PLM_SEGSIZE;
    while (rq->cur <= rq->last && rq->cur <= segend) {
      // A slot is 8 bytes: record 2050 is at (2049 % 2048) * 8 = byte 8 of segment 1's page.
      uint8_t *slotp = buf + ((rq->cur - 1) % PLM_SEGSIZE) * 8;
      uintptr_t slot;
      std::memcpy(&slot, slotp, sizeof slot);
      if (locking) {
        // Zero marks a free record; otherwise the slot holds the owning handle's address,
        // meaningful only within this process. A slot already holding this owner falls through
        // both tests: it counts as done, and e->count does not change.
        if (slot == 0) {
          uintptr_t mine = reinterpret_cast<uintptr_t>(rq->owner);
          std::memcpy(slotp, &mine, sizeof mine);
          ++e->count;
          changed = true;
          trace("LOCKED", t, rq->cur, rq->by);
        } else if (slot != reinterpret_cast<uintptr_t>(rq->owner)) {
          rq->holder = reinterpret_cast<plm_handle_t *>(slot);
          // Copied while the node is held: the holder must take this node to clear its slot, and
          // after that it may be freed.
          rq->holderword = rq->holder->ob.userword;
          trace("CONFLICT", t, rq->cur, rq->by);
          stop = true;
          break;
        }
      } else if (slot != 0 && (rq->owner == PLM_ANYOWNER || slot == reinterpret_cast<uintptr_t>(rq->owner))) {
        std::memset(slotp, 0, 8);
        --e->count;
        changed = true;
        trace("UNLOCKED", t, rq->cur, rq->by);
      }
      ++rq->cur;
      ++rq->done;
    }
    const int32_t count = e->count;  // once on the free list the entry may be another segment's
    // An entry stays in the hash only while its page has an owner. The last release moves it, with
    // its place in the file, to the free list.
    if (count < 1) {
      hsrwunlock(&t->tablock);
      hsrwwrlock(&t->tablock);
      unlink_hte(t, e);
      e->next = t->freehte;
      t->freehte = e;
      hsrwunlock(&t->tablock);
      hsrwrdlock(&t->tablock);
      if (count < 0) {
        hslog("ModifyLockOwner: HTE count went negative\n");
        rc = PLM_RC_INTERNAL;
        break;
      }
    } else if (changed) {
      int64_t pos = e->pos;
      rc = file_write(t, &pos, buf, PLM_PAGESIZE);
      if (rc < 0) break;
    }
    if (stop) break;
  }
  if (g_plm->trace != nullptr) std::fflush(g_plm->trace);
  hsrwunlock(&t->tablock);
  return rc;
}

// Releases a run of records, one segment at a time. Records the handle does not own are passed
// over without error. Waiters wake as each segment's node is given up.
hs_rc_t plmunlock(plm_handle_t *h, int64_t first, int32_t count) {
  if (h == nullptr) return HSTRACE(PLM_RC_BADARG);
  uint8_t *buf = pagebuf();
  if (buf == nullptr) return HSTRACE(HS_RC_NOMEM);
  plm_table_t *t = h->table;
  if (t->state & 1) return PLM_RC_MARKED;
  if (count == 0) return 0;
  if (first < 1 || count < 0) return HSTRACE(PLM_RC_BADARG);
  plm_req_t rq{};
  rq.kind = 1;
  // A handle opened with the user word -1 releases records whoever owns them.
  rq.owner = h->ob.userword == -1 ? PLM_ANYOWNER : h;
  rq.by = h;
  rq.cur = first;
  rq.asked = count;
  hs_rc_t rc = 0;
  while (rc == 0 && rq.done < rq.asked) {
    rc = take_segment(h, rq.cur);
    if (rc != 0) break;
    // Cuts the run at the segment's end: 100 records from 2000 go as 2000 to 2048 (49), then 2049
    // to 2099 (51).
    rq.last = std::min(first + count - 1, (h->node->seg + 1) * PLM_SEGSIZE);
    rc = ModifyLockOwner(t, &rq, buf);
  }
  release_node(h);
  if (rq.done != rq.asked) {
    hslog("plmunlock: Unable to unlock range: Res=%.*s recno=%" PRId64 " numrec=%d numdone=%d\n",
          static_cast<int>(t->namelen), t->name, first, count, rq.done);
    if (rc == 0) rc = PLM_RC_INTERNAL;
  }
  // Only what was really processed leaves the list, so after a failure the rest is still there for
  // plmclose.
  list_remove(h, first, rq.done);
  return rc;
}

// Locks the whole run or, on failure, gives back what it took. The handle's flags decide what a
// conflict does: wait, skip the record, or fail. The answer carries the record reached and the
// user word of the last holder met.
hs_rc_t plmlock(plm_handle_t *h, int64_t first, int32_t count, plm_answer_t *answer) {
  if (h == nullptr || answer == nullptr) return HSTRACE(PLM_RC_BADARG);
  plm_table_t *t = h->table;
  answer->record = first;
  answer->holder = 0;
  // Set when an earlier rollback failed. From then on the table refuses both locking and
  // unlocking.
  if (t->state & 1) return PLM_RC_MARKED;
  uint8_t *buf = pagebuf();
  if (buf == nullptr) return HSTRACE(HS_RC_NOMEM);
  if (h->ob.flags & PLM_CONTWAIT) {
    hslog("PLM_CONTWAIT not supported yet on Linux\n");
    return PLM_RC_CONTWAIT;
  }
  if (first < 1 || count < 0) return HSTRACE(PLM_RC_BADARG);
  if (count == 0) return 0;
  plm_req_t rq{};
  rq.kind = 0;
  rq.owner = h;
  rq.by = h;
  rq.cur = first;
  rq.asked = count;
  int32_t skipped = 0;
  bool held = false;  // a conflict named a holder (the last one is answered)
  int64_t heldword = 0;
  const int64_t lastrec = first + count - 1;
  hs_rc_t rc = 0;
  for (;;) {
    rc = take_segment(h, rq.cur);
    if (rc != 0) break;
    plm_segnode_t *node = h->node;
    const int64_t segend = (node->seg + 1) * PLM_SEGSIZE;
    rq.last = std::min(lastrec, segend);
    rq.holder = nullptr;
    const int64_t before = rq.cur;
    rc = ModifyLockOwner(t, &rq, buf);
    // Everything passed goes on the list, records the handle already owned included, so a record
    // can be listed twice.
    for (int64_t r = before; r < rq.cur; ++r) {
      hs_rc_t a = list_append(h, r);
      if (a != 0) {
        rc = a;
        break;
      }
    }
    if (rq.holder != nullptr) {
      held = true;
      heldword = rq.holderword;
    }
    if (rc != 0) break;
    if (rq.done == rq.asked) break;
    if (rq.holder == nullptr) continue;  // the run reached the segment's end
    if (h->ob.flags & PLM_WAIT) {
      // A wait that would close a cycle of waiting handles would never end: it fails as a conflict does.
      if (!wait_begin(h, rq.holder)) {
        rc = PLM_RC_CONFLICT;
        break;
      }
      // release_node broadcasts only when this count is above zero. It changes under the node's
      // lock alone.
      ++node->waiters;
      // The sleep gives up the node's lock, so the holder mark is cleared before it and set again
      // once the lock is back.
      node->holder = nullptr;
      hs_rc_t w = hscondwait(&node->cond, &node->lock);
      node->holder = hsthrid();
      --node->waiters;
      wait_end(h);
      if (w != 0) {
        rc = PLM_RC_CONDFAIL;
        break;
      }
      // Goes round with cur still on the contested record. It may have been taken again meanwhile,
      // which leads to another wait. Records locked earlier in the run stay locked during the
      // sleep.
      continue;
    }
    if (h->ob.flags & PLM_SKIP) {
      // Steps over taken records until one is free, then returns to locking. For 10 to 14 with 11
      // and 12 taken: 10 is locked, 11 and 12 are skipped, 13 and 14 are locked, and the result is
      // PLM_SKIPPED. Skipped records count as done but are not listed.
      while (rq.cur <= rq.last) {
        uintptr_t slot = 0;
        hsrwrdlock(&t->tablock);
        plm_hte_t *e = find_hte(t, (rq.cur - 1) / PLM_SEGSIZE);
        hs_rc_t r = 0;
        // Reads the single slot from the file; ModifyLockOwner has already written its changes to
        // the page.
        if (e != nullptr) r = file_read(t, e->pos + ((rq.cur - 1) % PLM_SEGSIZE) * 8, &slot, 8);
        hsrwunlock(&t->tablock);
        if (r < 0) {
          rc = r;
          break;
        }
        if (slot == 0) break;
        ++skipped;
        ++rq.done;
        ++rq.cur;
      }
      if (rc != 0) break;
      if (rq.done == rq.asked) break;
      continue;
    }
    // Flag 8, or a handle without a policy: the conflict fails at once.
    rc = PLM_RC_CONFLICT;
    break;
  }
  // Given up before the rollback, which starts again at the first record and takes the nodes it
  // needs itself.
  release_node(h);
  if (rq.done > 0 && rq.done < rq.asked) {
    if (plmunlock(h, first, rq.done) != 0) {
      hslog("plmlock: Unable to restore partial lock range: Res=%.*s recno=%" PRId64 " nlocked=%d\n",
            static_cast<int>(t->namelen), t->name, first, rq.done);
      // Some slots may still name this handle though the call failed, so the table is marked
      // unusable.
      t->state |= 1;
    }
  }
  // On a conflict this is the contested record; after a full run it is one past the last. The
  // holder's word is also given when the lock succeeded after waiting or skipping.
  answer->record = rq.cur;
  answer->holder = held ? heldword : 0;
  if (rc != 0) return rc;
  return skipped > 0 ? PLM_SKIPPED : 0;
}

// Joins neighbouring records into runs: 3, 4, 5, 9 becomes one call for 3 to 5 and one for 9. An
// unsorted or repeated number just starts a new run. Stops at the first failure, with earlier runs
// already released.
hs_rc_t plmunlockv(plm_handle_t *h, const int64_t *records, int32_t n) {
  if (h == nullptr) return HSTRACE(PLM_RC_BADARG);
  int32_t i = 0;
  while (i < n) {
    int32_t j = i;
    while (j + 1 < n && records[j + 1] == records[j] + 1) ++j;
    hs_rc_t rc = plmunlock(h, records[i], static_cast<int32_t>(records[j] - records[i] + 1));
    if (rc != 0) return rc;
    i = j + 1;
  }
  return 0;
}

// Frees the handle whatever the result, so the caller must not use it again even after an error.
hs_rc_t plmclose(plm_handle_t *h) {
  if (h == nullptr) return HSTRACE(PLM_RC_BADARG);
  // Bit 0 says that plmgbllock already took the list lock for this handle. The unlock at the end
  // serves both cases.
  if (!(h->bits & 1)) hslock(&g_plm->listlock);
  plm_table_t *t = h->table;
  hs_rc_t rc = 0;
  wait_forget(h);
  // The last handle takes the table with it, so its slots need no clearing: the next opening
  // truncates the file. While other handles remain, this one's slots must be cleared first,
  // because they hold its address.
  if (--t->refcnt == 0) {
    if (t->prev != nullptr) t->prev->next = t->next;
    else g_plm->tables = t->next;
    if (t->next != nullptr) t->next->prev = t->prev;
    table_free(t);
  } else if (h->nrec > 0) {
    // The list changes as runs are released: walk a copy.
    auto *copy = static_cast<int64_t *>(hsmemget(static_cast<size_t>(h->nrec) * sizeof(int64_t)));
    if (copy == nullptr) {
      rc = HSTRACE(HS_RC_NOMEM);
    } else {
      int32_t n = h->nrec;
      std::memcpy(copy, h->recs, static_cast<size_t>(n) * sizeof(int64_t));
      rc = plmunlockv(h, copy, n);
      hsmemfre(copy);
    }
  }
  h->bits &= ~1u;
  hsunlock(&g_plm->listlock);
  hsmemfre(h->recs);
  hsmemfre(h);
  return rc;
}

// Reads one slot without taking the segment's node, so it does not wait for a thread working
// there. The word stays 0 when the record is free, and also when its holder's own word is 0.
hs_rc_t plmquery(plm_handle_t *h, int64_t record, int64_t *userword) {
  *userword = 0;
  if (h == nullptr || record < 1) return HSTRACE(PLM_RC_BADARG);
  plm_table_t *t = h->table;
  // The holder found may be closing: the table-list lock keeps it until its word is read.
  const bool take = !(h->bits & 1);
  if (take) hslock(&g_plm->listlock);
  hsrwrdlock(&t->tablock);
  uintptr_t slot = 0;
  hs_rc_t rc = 0;
  plm_hte_t *e = find_hte(t, (record - 1) / PLM_SEGSIZE);
  // Fetches just the record's 8 bytes: for record 2050 that is byte 8 of the page.
  if (e != nullptr) rc = file_read(t, e->pos + ((record - 1) % PLM_SEGSIZE) * 8, &slot, 8);
  hsrwunlock(&t->tablock);
  if (rc == 0 && slot != 0) *userword = reinterpret_cast<plm_handle_t *>(slot)->ob.userword;
  if (take) hsunlock(&g_plm->listlock);
  return rc;
}

// Holds the table list across several calls on one handle. Bit 0 records the hold, so a repeated
// take or release does nothing, and plmquery and plmclose know not to lock again. While it is
// held, other threads cannot open or close tables.
void plmgbllock(plm_handle_t *h, int take) {
  if (h == nullptr || g_plm == nullptr) return;
  if (take) {
    if (!(h->bits & 1)) {
      hslock(&g_plm->listlock);
      h->bits |= 1;
    }
  } else if (h->bits & 1) {
    // Cleared while the lock is still held, as the bit must not claim a lock that another thread
    // may already own.
    h->bits &= ~1u;
    hsunlock(&g_plm->listlock);
  }
}
