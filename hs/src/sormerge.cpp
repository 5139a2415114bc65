// Merge of sorted runs through a winner (tournament) tree, in a producer thread or inline in the caller's
// thread, and the system's ordering of numbers with missing values (hsdmin, hsdmax).
#include "sormerge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hsthread.h"
#include "hsutil.h"

namespace {

// One node of the tree. Node 1 holds the overall winner; the children of node i are 2i and 2i + 1; nodes
// 1 .. L-1 are internal, L .. L+count-1 the runs' leaves in run order, the rest empty leaves. A node's key is
// null when its subtree is exhausted.
struct Node {
  const unsigned char *key;
  const unsigned char *rec;
};

// The order of a fixed key builder (byte comparison), inlined into the tree walk: eight bytes at a time as
// big-endian words.
inline bool bytes_le(const unsigned char *a, const unsigned char *b, size_t len) {
  for (; len >= 8; a += 8, b += 8, len -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; len > 0; ++a, ++b, --len)
    if (*a != *b) return *a < *b;
  return true;
}

// One block of the caller's buffer in threaded mode (the buffer is split in two). A block is on the free list,
// being filled by the producer, on the ready list, or handed out to the caller.
struct Block {
  unsigned char *start;
  int64_t capacity;  // records
  int64_t filled;    // records
  hs_rc_t status;    // how its fill ended: 0, or the status that comes with its records
  Block *next;       // link of the free or ready list
};

struct BlockList {
  Block *head = nullptr, *tail = nullptr;
  void push(Block *b) {
    b->next = nullptr;
    (head ? tail->next : head) = b;
    tail = b;
  }
  Block *pop() {
    Block *b = head;
    if (b) head = b->next;
    return b;
  }
};

constexpr hs_rc_t SOR_RC_WAITFAILED = hs_rc(0x8000038A);

// Threaded mode merges the runs in two levels: a reader thread per group of runs merges its group's runs
// through a winner tree of its own into batches of copied records, and the producer's tree merges the groups'
// batch streams. A group has two batches: the producer takes records from one while the group's reader fills
// the other; a batch ends with the status its group met after its records (0: more follow, FEED_END: every
// run of the group ended, else a run's failure), which the producer meets when it needs the record after the
// batch's last, at the same record as an inline merge meets it.
constexpr hs_rc_t FEED_END = 1;
constexpr int kRunsPerReader = 16;
constexpr int kMaxReaders = 4;
constexpr size_t kBatchBytes = 64 * 1024;

struct Batch {
  unsigned char *recs;
  int64_t n;      // records in it
  int64_t next;   // the next record the merge takes
  hs_rc_t end;    // status after its records
};

struct Feed {
  Batch b[2];
  int cur;          // the batch the merge takes from; the other is being filled or ready
  bool ready;       // the other batch is filled (guarded by the group's lock)
  bool finished;    // the reader met the group's end or a failure (reader only)
  struct Group *g;
};

struct Group {
  struct sor_merge_t *m;
  Feed *feed;              // the group's batches
  int32_t first, count;    // its runs
  Node *nodes;             // its tree (2 * leaves nodes), touched by its reader only once started
  int32_t leaves;
  bool taken;              // the group's winner went into a batch: its run must deliver its next record
  hs_holder_t lock, work, done;
  bool stop;               // the merge ends: the reader stops (guarded by lock)
  bool gone;               // the reader stopped (guarded by lock)
  bool mergewaiting, readerwaiting;
  int pending;             // 1 while the other batch waits for the reader (guarded by lock)
  hs_thread_t *thread;
};

}  // namespace

struct sor_merge_t {
  // The tree (2L nodes; node 0 unused), the runs' handles and one key slot per run live in the same
  // allocation, after this record.
  Node *nodes;
  void **runs;
  unsigned char *slots;
  int32_t count;      // runs
  int32_t leaves;     // L, the smallest power of two not below the run count (at least 1)
  int32_t keylen;
  int32_t reclen;
  size_t slotlen;
  const hs_keybld_t *kb;  // the caller's key builder, or `fixed`
  hs_keybld_t fixed;      // the fixed builder made when the caller gives none
  sor_runread_t reader;
  const int32_t *abort;
  uint32_t type;
  bool started;       // the first read has happened
  bool split;         // the caller's buffer is split into two blocks filled by the producer thread
  bool pending;       // the winner was taken and its run must deliver its next record
  std::atomic<hs_rc_t> status;  // 0, SOR_RC_STOP or a failure status; once set it stays

  // Threaded mode. The free-list lock and condition hand empty blocks to the producer; the ready-list lock
  // and condition hand filled blocks to the caller. After the first read only the producer touches the tree
  // and the runs; only the caller touches the block handed out to it.
  Block blocks[2];
  hs_holder_t freelock, freecond, readylock, readycond;
  BlockList freelist, readylist;  // guarded by their locks
  int freewaiting, readywaiting;  // threads waiting on each condition, guarded by its lock
  Block *handed;                  // the block handed out last
  hs_thread_t *producer;
  bool launched;                  // the producer was started (or its start failed)

  // Run readers of threaded mode (null when the merge reads its runs itself).
  Feed *feeds;
  Group *groups;
  int ngroups;
  void *feedmem;
};

namespace {

inline bool aborted(const sor_merge_t *m) {
  return m->abort != nullptr && __atomic_load_n(m->abort, __ATOMIC_RELAXED) != 0;
}

// Sets the merge's status unless one is set already.
void set_status(sor_merge_t *m, hs_rc_t rc) {
  hs_rc_t expected = 0;
  m->status.compare_exchange_strong(expected, rc);
}

// Winner choice at an internal node: the left child wins when it has a key and the right has none, or both
// have keys and the left compares lower or equal (ties go to the lower-numbered run).
// `Bytes`: the keys compare as plain bytes (the merge's own fixed builder).
template <bool Bytes>
inline void choose(const sor_merge_t *m, Node *n, int i) {
  const Node &l = n[2 * i];
  const Node &r = n[2 * i + 1];
  if (l.key != nullptr &&
      (r.key == nullptr ||
       (Bytes ? bytes_le(l.key, r.key, m->keylen) : m->kb->compare(m->kb, l.key, r.key) <= 0)))
    n[i] = l;
  else
    n[i] = r;
}

hs_rc_t feed_leaf(sor_merge_t *m, int r, Node &leaf);

// Asks run r for its next record into a leaf. 0, or the failure status (the leaf is then exhausted).
hs_rc_t read_run(sor_merge_t *m, int r, Node &leaf) {
  void *rec = nullptr;
  int32_t len = m->reader(m->runs[r], &rec);
  if (len > 0) {
    if (len < m->reclen || rec == nullptr) {
      // A record shorter than the merge's records would be read past its end.
      leaf.key = leaf.rec = nullptr;
      return HSTRACE(HS_RC_INVALID);
    }
    unsigned char *slot = m->slots + static_cast<size_t>(r) * m->slotlen;
    std::memcpy(slot, rec, m->keylen);
    leaf.key = slot;
    leaf.rec = static_cast<const unsigned char *>(rec);
    return 0;
  }
  leaf.key = leaf.rec = nullptr;
  if (len == 0) return 0;
  return HSTRACE(len == -1 ? HS_RC_NOOBJECT : len);
}

// Asks leaf i of the merge's tree for its next record: a run's, or in threaded mode a group's from its batches.
hs_rc_t read_leaf(sor_merge_t *m, int i) {
  int r = i - m->leaves;
  Node &leaf = m->nodes[i];
  if (m->feeds != nullptr) return feed_leaf(m, r, leaf);
  return read_run(m, r, leaf);
}

// Replay after the winner of a tree was taken: descend along the winner's path to its leaf, have `read` give
// that leaf its next record and choose again at every node on the way back up.
template <bool Bytes, typename Read>
hs_rc_t replay_tree(sor_merge_t *m, Node *n, int32_t leaves, Read read) {
  int i = 1;
  while (i < leaves) i = (n[2 * i].key == n[i].key) ? 2 * i : 2 * i + 1;
  hs_rc_t rc = read(i);
  for (i >>= 1; i >= 1; i >>= 1) choose<Bytes>(m, n, i);
  return rc;
}

// Fills a batch with the next merged records of a group (in the group's reader thread). As the producer's
// fill, the replay after the last record taken waits for the next batch.
template <bool Bytes>
void fill_batch(sor_merge_t *m, Group &g, Batch &b) {
  b.n = 0;
  b.next = 0;
  b.end = 0;
  const int64_t cap = static_cast<int64_t>(kBatchBytes / static_cast<size_t>(m->reclen)) + 1;
  const size_t reclen = static_cast<size_t>(m->reclen);
  unsigned char *out = b.recs;
  auto read = [m, &g](int i) { return read_run(m, g.first + (i - g.leaves), g.nodes[i]); };
  for (;;) {
    if (g.taken) {
      g.taken = false;
      hs_rc_t rc = replay_tree<Bytes>(m, g.nodes, g.leaves, read);
      if (rc != 0) {
        b.end = rc;
        break;
      }
    }
    const Node &top = g.nodes[1];
    if (top.key == nullptr) {
      b.end = FEED_END;
      break;
    }
    if (b.n == cap) break;
    std::memcpy(out, top.rec, reclen);
    out += reclen;
    ++b.n;
    g.taken = true;
  }
  if (b.end != 0) g.feed->finished = true;
}

// A reader thread: fills its group's free batch whenever the producer hands one back, until the merge ends.
void *read_runs(void *arg) {
  auto *g = static_cast<Group *>(arg);
  sor_merge_t *m = g->m;
  Feed &f = *g->feed;
  hslock(&g->lock);
  for (;;) {
    if (g->stop || aborted(m)) break;
    if (g->pending == 0 || f.ready || f.finished) {
      g->readerwaiting = true;
      hs_rc_t rc = hscondwait(&g->work, &g->lock);
      g->readerwaiting = false;
      if (rc != 0) {
        HSTRACE(SOR_RC_WAITFAILED);
        break;
      }
      continue;
    }
    Batch &b = f.b[f.cur ^ 1];
    hsunlock(&g->lock);
    if (m->kb == &m->fixed)
      fill_batch<true>(m, *g, b);
    else
      fill_batch<false>(m, *g, b);
    hslock(&g->lock);
    f.ready = true;
    g->pending = 0;
    if (g->mergewaiting) hscondsig(&g->done);
  }
  g->gone = true;
  if (g->mergewaiting) hscondsig(&g->done);
  hsunlock(&g->lock);
  return nullptr;
}

// The next record of group r from its batches (threaded mode): waits for the other batch when the current one
// is used up, and hands the used one back to the reader.
hs_rc_t feed_leaf(sor_merge_t *m, int r, Node &leaf) {
  Feed &f = m->feeds[r];
  Batch *b = &f.b[f.cur];
  if (b->next == b->n) {
    if (b->end != 0) {
      leaf.key = leaf.rec = nullptr;
      return b->end == FEED_END ? 0 : b->end;
    }
    Group *g = f.g;
    hslock(&g->lock);
    while (!f.ready && !g->gone) {
      g->mergewaiting = true;
      hs_rc_t rc = hscondwait(&g->done, &g->lock);
      g->mergewaiting = false;
      if (rc != 0) {
        hsunlock(&g->lock);
        leaf.key = leaf.rec = nullptr;
        return HSTRACE(SOR_RC_WAITFAILED);
      }
    }
    if (!f.ready) {  // the reader stopped: the merge is being ended or aborted
      hsunlock(&g->lock);
      leaf.key = leaf.rec = nullptr;
      return SOR_RC_STOP;
    }
    f.ready = false;
    f.cur ^= 1;
    if (f.b[f.cur].end == 0) {  // the group goes on: the used batch is the reader's to fill
      g->pending = 1;
      if (g->readerwaiting) hscondsig(&g->work);
    }
    hsunlock(&g->lock);
    b = &f.b[f.cur];
    if (b->next == b->n) {
      leaf.key = leaf.rec = nullptr;
      return b->end == FEED_END ? 0 : b->end;
    }
  }
  const unsigned char *rec = b->recs + static_cast<size_t>(b->next++) * m->reclen;
  leaf.key = leaf.rec = rec;
  return 0;
}

// Tells the reader threads to stop and wakes the merge where it waits for a batch.
void signal_readers(sor_merge_t *m) {
  for (int k = 0; k < m->ngroups; ++k) {
    Group &g = m->groups[k];
    hslock(&g.lock);
    g.stop = true;
    if (g.readerwaiting) hscondsig(&g.work);
    if (g.thread == nullptr) g.gone = true;
    if (g.mergewaiting) hscondsig(&g.done);
    hsunlock(&g.lock);
  }
}

// Ends the reader threads (the merge no longer waits for them) and their locks; the memory stays until the
// merge is freed (the records of the tree may lie in it).
void stop_readers(sor_merge_t *m) {
  signal_readers(m);
  for (int k = 0; k < m->ngroups; ++k)
    if (m->groups[k].thread != nullptr) hsthrjoin(m->groups[k].thread, &m->groups[k].thread, nullptr);
  for (int k = 0; k < m->ngroups; ++k) {
    Group &g = m->groups[k];
    hsconddestroy(&g.work);
    hsconddestroy(&g.done);
    hslockdel(&g.lock);
  }
  m->ngroups = 0;
}

// Computes the winners of the subtree under internal node i of a tree, bottom-up.
void build_tree(const sor_merge_t *m, Node *n, int32_t leaves, int i) {
  if (i >= leaves) return;
  build_tree(m, n, leaves, 2 * i);
  build_tree(m, n, leaves, 2 * i + 1);
  choose<false>(m, n, i);
}

void build(sor_merge_t *m, int i) { build_tree(m, m->nodes, m->leaves, i); }

inline int32_t pow2_above(int32_t count) {
  int32_t leaves = 1;
  while (leaves < count) leaves <<= 1;
  return leaves;
}

// Starts the reader threads (threaded mode, before the producer): each group's tree takes its runs' leaves as
// they are (their records stay where the run readers put them: a run is asked again only by its group's
// reader, after the record was copied into a batch), and the merge's tree becomes a tree over the groups,
// primed with each group's first record. The readers are held until every one of them started, so without
// memory or threads nothing was read ahead and the merge reads its runs itself.
void start_readers(sor_merge_t *m) {
  const int32_t count = m->count;
  if (count < 2) return;
  int ngroups = std::min(kMaxReaders, (count + kRunsPerReader - 1) / kRunsPerReader);
  if (ngroups < 1) ngroups = 1;
  const size_t reclen = static_cast<size_t>(m->reclen);
  const size_t batch = ((kBatchBytes / reclen + 1) * reclen + 15) & ~size_t{15};
  const int32_t maxleaves = pow2_above((count + ngroups - 1) / ngroups);
  const size_t head = (sizeof(Feed) * ngroups + sizeof(Group) * ngroups + 15) & ~size_t{15};
  const size_t nodes = (sizeof(Node) * 2 * static_cast<size_t>(maxleaves) * ngroups + 15) & ~size_t{15};
  const size_t total = head + nodes + 2 * batch * ngroups;
  auto *mem = static_cast<unsigned char *>(hsmalloc(total));
  if (mem == nullptr) return;
  auto *feeds = reinterpret_cast<Feed *>(mem);
  auto *groups = reinterpret_cast<Group *>(mem + sizeof(Feed) * ngroups);
  auto *treemem = reinterpret_cast<Node *>(mem + head);
  unsigned char *recs = mem + head + nodes;
  int made = 0;
  for (; made < ngroups; ++made) {
    Group &g = *new (&groups[made]) Group{};
    g.m = m;
    if (hsmutexinit(&g.lock, nullptr, "sor run readers") != 0 || hscondcr(&g.work, nullptr, "sor run readers") != 0 ||
        hscondcr(&g.done, nullptr, "sor run batches") != 0)
      break;
  }
  m->feedmem = mem;
  m->groups = groups;
  m->ngroups = made;
  if (made < ngroups) {
    ++m->ngroups;  // the group whose start failed releases what it made
    stop_readers(m);
    return;
  }
  m->feeds = nullptr;
  for (int k = 0; k < ngroups; ++k) {
    Group &g = groups[k];
    Feed &f = *new (&feeds[k]) Feed{};
    f.b[0].recs = recs + 2 * batch * k;
    f.b[1].recs = f.b[0].recs + batch;
    f.g = &g;
    g.feed = &f;
    g.first = static_cast<int32_t>(static_cast<int64_t>(count) * k / ngroups);
    g.count = static_cast<int32_t>(static_cast<int64_t>(count) * (k + 1) / ngroups) - g.first;
    g.leaves = pow2_above(g.count);
    g.nodes = treemem + 2 * static_cast<size_t>(maxleaves) * k;
    for (int i = 0; i < 2 * g.leaves; ++i) g.nodes[i] = Node{nullptr, nullptr};
    for (int32_t r = 0; r < g.count; ++r) g.nodes[g.leaves + r] = m->nodes[m->leaves + g.first + r];
    build_tree(m, g.nodes, g.leaves, 1);
  }
  for (int k = 0; k < ngroups; ++k) {
    if (hsthrcreate(nullptr, nullptr, read_runs, &groups[k], 0, &groups[k].thread) != 0) {
      // The readers started so far were held: nothing was read ahead, and the merge reads its runs itself.
      groups[k].thread = nullptr;
      stop_readers(m);
      return;
    }
  }
  for (int k = 0; k < ngroups; ++k) {
    Group &g = groups[k];
    hslock(&g.lock);
    g.pending = 1;
    if (g.readerwaiting) hscondsig(&g.work);
    hsunlock(&g.lock);
  }
  m->feeds = feeds;
  m->leaves = pow2_above(ngroups);
  for (int i = 0; i < 2 * m->leaves; ++i) m->nodes[i] = Node{nullptr, nullptr};
  for (int k = 0; k < ngroups; ++k) {
    // A group's first batch starts with its first record; a stop or a failed wait ends the merge.
    hs_rc_t rc = read_leaf(m, m->leaves + k);
    if (rc != 0) set_status(m, rc);
  }
  build(m, 1);
}

// Replay of the merge's tree after its winner was taken.
template <bool Bytes>
hs_rc_t replay(sor_merge_t *m) {
  return replay_tree<Bytes>(m, m->nodes, m->leaves, [m](int i) { return read_leaf(m, i); });
}

// Fills one block with the next merged records; stops when the block is full, the merge is exhausted, the
// status is set or the abort flag is raised. The replay after the last record taken is left for the next
// fill, so that a run's failure surfaces with the block that needed its record.
template <bool Bytes>
hs_rc_t fill_with(sor_merge_t *m, unsigned char *out, int64_t capacity, int64_t *filled) {
  int64_t k = 0;
  hs_rc_t rc = 0;
  for (;;) {
    rc = m->status.load(std::memory_order_relaxed);
    if (rc != 0) break;
    if (aborted(m)) {
      rc = SOR_RC_STOP;
      break;
    }
    if (m->pending) {
      m->pending = false;
      rc = replay<Bytes>(m);
      if (rc != 0) break;
    }
    const Node &top = m->nodes[1];
    if (top.key == nullptr || k == capacity) break;
    std::memcpy(out + static_cast<size_t>(k) * m->reclen, top.rec, m->reclen);
    ++k;
    m->pending = true;
  }
  *filled = k;
  return rc;
}

hs_rc_t fill(sor_merge_t *m, unsigned char *out, int64_t capacity, int64_t *filled) {
  return m->kb == &m->fixed ? fill_with<true>(m, out, capacity, filled) : fill_with<false>(m, out, capacity, filled);
}

// The producer thread: takes a free block (waiting while none is free), fills it, puts it on the ready list
// and wakes the caller, until the status stops it. After the merge is exhausted it hands back empty blocks.
void *produce(void *arg) {
  auto *m = static_cast<sor_merge_t *>(arg);
  hs_rc_t waitrc = 0;
  for (;;) {
    Block *b = nullptr;
    hslock(&m->freelock);
    while (m->status.load() == 0 && (b = m->freelist.pop()) == nullptr) {
      ++m->freewaiting;
      hs_rc_t rc = hscondwait(&m->freecond, &m->freelock);
      --m->freewaiting;
      if (rc != 0) {
        waitrc = HSTRACE(SOR_RC_WAITFAILED);
        break;
      }
    }
    hsunlock(&m->freelock);
    if (b == nullptr) break;

    b->status = fill(m, b->start, b->capacity, &b->filled);
    // The block goes on the ready list before its status becomes the merge's, so the caller receives the
    // records that came before a failure.
    hslock(&m->readylock);
    m->readylist.push(b);
    if (b->status != 0) set_status(m, b->status);
    if (m->readywaiting > 0) hscondsig(&m->readycond);
    hsunlock(&m->readylock);
    if (b->status != 0) break;
  }
  hslock(&m->readylock);
  if (waitrc != 0) set_status(m, waitrc);
  if (m->readywaiting > 0) hscondsig(&m->readycond);
  hsunlock(&m->readylock);
  return nullptr;
}

// A threaded read: the block handed out last goes back to the free list, then the caller waits for a filled
// block or a status.
hs_rc_t read_threaded(sor_merge_t *m, void **records, int64_t *count) {
  if (!m->launched) {
    m->launched = true;
    start_readers(m);
    m->freelist.push(&m->blocks[0]);
    m->freelist.push(&m->blocks[1]);
    if (hsthrcreate(nullptr, nullptr, produce, m, 0, &m->producer) != 0) {
      m->producer = nullptr;
      hslog("sor_read_run_file: thread create failed: errno=%d\n", errno);
      set_status(m, HS_RC_NOOBJECT);
      return HSTRACE(HS_RC_NOOBJECT);
    }
  }
  if (m->handed != nullptr) {
    hslock(&m->freelock);
    m->freelist.push(m->handed);
    m->handed = nullptr;
    if (m->freewaiting > 0) hscondsig(&m->freecond);
    hsunlock(&m->freelock);
  }
  Block *b = nullptr;
  hslock(&m->readylock);
  // A stop (the abort flag) ends the read at once; a failure comes after the blocks filled before it.
  while (m->status.load() != SOR_RC_STOP && (b = m->readylist.pop()) == nullptr && m->status.load() == 0) {
    ++m->readywaiting;
    hs_rc_t rc = hscondwait(&m->readycond, &m->readylock);
    --m->readywaiting;
    if (rc != 0) {
      set_status(m, HSTRACE(SOR_RC_WAITFAILED));
      break;
    }
  }
  hsunlock(&m->readylock);
  if (b == nullptr) return m->status.load();
  m->handed = b;
  *records = b->start;
  *count = b->filled;
  return b->status;
}

// The merge type when the caller leaves it open: the option MTMERGE, YES threaded, NO inline; without an
// option table, or when the option has no value, threaded.
uint32_t merge_type_option() {
  int32_t yes = 1, len = 0;
  if (hsoptget(hsopttab(), "MTMERGE", &yes, &len) != 0) return SOR_MERGE_THREADED;
  return yes == 0 ? SOR_MERGE_INLINE : SOR_MERGE_THREADED;
}

void release(sor_merge_t *m) {
  hsconddestroy(&m->freecond);
  hsconddestroy(&m->readycond);
  hslockdel(&m->freelock);
  hslockdel(&m->readylock);
  hsfree(m->feedmem);
  m->~sor_merge_t();
  hsfree(m);
}

}  // namespace

sor_merge_t *sor_merge_open(sor_mergeparm_t *parm, const sor_runlist_t *runs, sor_runread_t reader) {
  if (parm == nullptr || runs == nullptr || reader == nullptr || runs->count < 0) {
    HSTRACE(HS_RC_INVALID);
    return nullptr;
  }
  const hs_keybld_t *kb = parm->keybld;
  int32_t keylen, reclen;
  if (kb != nullptr) {
    keylen = kb->cmplen;
    reclen = kb->reclen;
  } else {
    keylen = parm->keylen;
    reclen = parm->keylen + parm->datalen;
  }
  if (keylen <= 0 || reclen < keylen || (kb == nullptr && parm->datalen < 0) || (kb != nullptr && kb->compare == nullptr)) {
    HSTRACE(HS_RC_INVALID);
    return nullptr;
  }

  int32_t count = runs->count;
  int32_t leaves = 1;
  while (leaves < count) leaves <<= 1;
  size_t slotlen = (static_cast<size_t>(keylen) + 7) & ~size_t{7};
  size_t head = (sizeof(sor_merge_t) + 15) & ~size_t{15};
  size_t nodes = sizeof(Node) * 2 * static_cast<size_t>(leaves);
  size_t handles = sizeof(void *) * static_cast<size_t>(count);
  size_t total = head + nodes + handles + slotlen * static_cast<size_t>(count);
  void *block = hsmalloc(total);
  if (block == nullptr) {
    HSTRACE(HS_RC_NOMEM);
    return nullptr;
  }
  auto *m = new (block) sor_merge_t{};
  auto *base = static_cast<unsigned char *>(block);
  m->nodes = reinterpret_cast<Node *>(base + head);
  m->runs = reinterpret_cast<void **>(base + head + nodes);
  m->slots = base + head + nodes + handles;
  m->count = count;
  m->leaves = leaves;
  m->keylen = keylen;
  m->reclen = reclen;
  m->slotlen = slotlen;
  if (kb == nullptr) {
    hsiterinit(&m->fixed, keylen, reclen);
    kb = &m->fixed;
  }
  m->kb = kb;
  m->reader = reader;
  m->abort = parm->abort;
  for (int i = 0; i < 2 * leaves; ++i) m->nodes[i] = Node{nullptr, nullptr};

  uint32_t type = parm->flags & SOR_MERGE_TYPEMASK;
  if (type == SOR_MERGE_UNCHOSEN) type = merge_type_option();
  if (type != SOR_MERGE_THREADED && type != SOR_MERGE_INLINE) {
    hslog("MERGE TYPE UNDEFINED\n");
    type = SOR_MERGE_THREADED;
  }
  m->type = type;
  parm->flags = (parm->flags & ~SOR_MERGE_TYPEMASK) | type;
  if (type == SOR_MERGE_THREADED &&
      (hsmutexinit(&m->freelock, nullptr, "sor free blocks") != 0 ||
       hsmutexinit(&m->readylock, nullptr, "sor ready blocks") != 0 ||
       hscondcr(&m->freecond, nullptr, "sor free blocks") != 0 ||
       hscondcr(&m->readycond, nullptr, "sor ready blocks") != 0)) {
    HSTRACE(HS_RC_NOOBJECT);
    release(m);
    return nullptr;
  }

  // Prime every run with its first record.
  const sor_run_t *r = runs->first;
  for (int32_t k = 0; k < count; ++k, r = r->next) {
    if (r == nullptr) {  // the list is shorter than its count
      HSTRACE(HS_RC_INVALID);
      release(m);
      return nullptr;
    }
    m->runs[k] = r->run;
    if (read_leaf(m, leaves + k) != 0) {
      release(m);
      return nullptr;
    }
  }
  build(m, 1);
  return m;
}

hs_rc_t sor_read_run_file(void **records, int64_t *count, const sor_readreq_t *req) {
  if (records == nullptr || count == nullptr || req == nullptr) return HSTRACE(HS_RC_INVALID);
  *records = nullptr;
  *count = 0;
  if (req->capacity == 0) return 0;
  if (req->buffer == nullptr) return 1;
  sor_merge_t *m = req->merge;
  if (m == nullptr || req->capacity < 0 || req->reclen != m->reclen) return HSTRACE(HS_RC_INVALID);

  if (!m->started) {
    // Threaded mode splits the buffer into two blocks (capacity / 2 records and the rest); a buffer of one
    // record is filled as one block in the caller's thread.
    m->started = true;
    if (m->type == SOR_MERGE_THREADED && req->capacity >= 2) {
      auto *buf = static_cast<unsigned char *>(req->buffer);
      int64_t half = req->capacity / 2;
      m->blocks[0] = Block{buf, half, 0, 0, nullptr};
      m->blocks[1] = Block{buf + static_cast<size_t>(half) * m->reclen, req->capacity - half, 0, 0, nullptr};
      m->split = true;
    }
  }
  if (aborted(m)) set_status(m, SOR_RC_STOP);
  if (m->split) return read_threaded(m, records, count);
  *records = req->buffer;
  hs_rc_t rc = fill(m, static_cast<unsigned char *>(req->buffer), req->capacity, count);
  if (rc != 0) set_status(m, rc);
  return rc;
}

void sor_free(sor_merge_t *m) {
  if (m == nullptr) return;
  if (m->producer != nullptr) {
    hslock(&m->freelock);
    set_status(m, SOR_RC_STOP);
    if (m->freewaiting > 0) hscondsig(&m->freecond);
    hsunlock(&m->freelock);
    // A producer waiting for a run's batch is woken by its reader's stop.
    signal_readers(m);
    hsthrjoin(m->producer, &m->producer, nullptr);
  }
  stop_readers(m);
  release(m);
}

// ---- numbers in the system's order ------------------------------------------------------------------------
namespace {

// The system's order of numbers: a missing value (hsismiss: top 16 bits all ones) sorts before every number,
// and missing values order by their class (hsmisstyp): "._" first, then ".", then ".A" to ".Z". This is the
// one place where the merge's min and max decide it. True when a sorts before b.
inline bool num_before(double a, double b) {
  bool ma = hsismiss(a), mb = hsismiss(b);
  if (ma || mb) return ma && (!mb || hsmisstyp(a) < hsmisstyp(b));
  return a < b;
}

}  // namespace

double hsdmin(double a, double b) { return num_before(a, b) ? a : b; }

double hsdmax(double a, double b) { return num_before(b, a) ? a : b; }
