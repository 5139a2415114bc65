// Merge of sorted runs through a winner (tournament) tree, in a producer thread or inline in the caller's
// thread, and the system's ordering of numbers with missing values (hsdmin, hsdmax).
#include "sormerge.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hsthread.h"
#include "hsutil.h"

namespace {

// A leaf's current key and record; the key is null when the leaf is exhausted. `first` is the key's first
// eight bytes as a big-endian number (zero-padded when the key is shorter), all ones without a key: keys
// compared as bytes whose first numbers differ are ordered by them alone, without a look at the keys.
struct Node {
  const unsigned char *key = nullptr;
  const unsigned char *rec = nullptr;
  uint64_t first = ~uint64_t{0};
  void set(const unsigned char *k, const unsigned char *r, int32_t keylen) {
    key = k;
    rec = r;
    uint64_t x = 0;
    std::memcpy(&x, k, keylen >= 8 ? 8 : static_cast<size_t>(keylen));
    first = __builtin_bswap64(x);
  }
};

// A tree of losers over L leaves (L a power of two; leaves from the count on stay exhausted). Internal node i
// (1 .. L-1; children 2i and 2i + 1, leaf j under node (L + j) / 2) keeps the leaf that lost the match there,
// loser[0] the overall winner. Leaves order by key, then by leaf number, so the winner is the lowest leaf
// among equal keys (ties leave in run order), and an exhausted leaf loses to every other. After the winner
// is taken its leaf reads again and plays once at every level on the way up: one compare per level.
struct Tree {
  int32_t leaves;
  int32_t *loser;  // L entries
  Node *leaf;      // L entries
};

// The order of a fixed key builder (byte comparison), inlined into the tree walk: eight bytes at a time as
// big-endian words.
inline int bytes_cmp(const unsigned char *a, const unsigned char *b, size_t len) {
  for (; len >= 8; a += 8, b += 8, len -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; len > 0; ++a, ++b, --len)
    if (*a != *b) return *a < *b ? -1 : 1;
  return 0;
}

// Copies one record: records of 8 to 32 bytes as two overlapping moves of 8 or 16 bytes, without a library
// call per record.
inline void copyrec(unsigned char *to, const unsigned char *from, size_t len) {
  if (len >= 16 && len <= 32) {
    unsigned char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + len - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + len - 16, b, 16);
  } else if (len >= 8 && len < 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + len - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + len - 8, &b, 8);
  } else {
    std::memcpy(to, from, len);
  }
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
  std::atomic<int> size{0};  // blocks on the list; changed under the list's lock, read without it as a hint
  void push(Block *b) {
    b->next = nullptr;
    (head ? tail->next : head) = b;
    tail = b;
    size.fetch_add(1, std::memory_order_release);
  }
  Block *pop() {
    Block *b = head;
    if (b) {
      head = b->next;
      size.fetch_sub(1, std::memory_order_relaxed);
    }
    return b;
  }
};

// The producer and the caller hand the two blocks back and forth, one block of records at a time (a few tens
// of microseconds of work on either side). Before a side sleeps on its condition it watches the list for a
// while without the lock: a thread put to sleep and woken for every block spends more time in the wake-up
// than in the block's work when the other side is as fast as itself. The watch ends when the list holds a
// block, the status is set, or after kWatchNs; the lock and the condition then decide as always.
constexpr int64_t kWatchNs = 100000;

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
// A batch is large so that a reader is woken seldom, and has a batch's time to be scheduled on a busy machine.
constexpr size_t kBatchBytes = 1024 * 1024;

// A batch's count and end status are written once, when its fill ends, and the merge's position in it only by
// the merge: a feed, a group and each batch's records start on cache lines of their own, so that the reader
// filling one batch and the merge taking records from the other never write to the same line.
constexpr size_t kLine = 64;

struct Batch {
  unsigned char *recs;
  int64_t n;      // records in it
  int64_t next;   // the next record the merge takes
  hs_rc_t end;    // status after its records
};

struct alignas(kLine) Feed {
  Batch b[2];
  int cur;          // the batch the merge takes from; the other is being filled or ready
  bool ready;       // the other batch is filled (guarded by the group's lock)
  struct Group *g;
};

struct alignas(kLine) Group {
  struct sor_merge_t *m;
  Feed *feed;              // the group's batches
  int32_t first, count;    // its runs
  Tree tree;               // its tree, touched by its reader only once started
  bool taken;              // the group's winner went into a batch: its run must deliver its next record
  bool finished;           // the reader met the group's end or a failure (reader only)
  bool prime;              // the reader may prime its runs (guarded by lock)
  bool primed;             // the reader asked each of its runs for its first record (guarded by lock)
  hs_rc_t primerc;         // and the first failure it met doing so (guarded by lock)
  hs_holder_t lock, work, done;
  bool stop;               // the merge ends: the reader stops (guarded by lock)
  bool gone;               // the reader stopped (guarded by lock)
  bool mergewaiting, readerwaiting;
  int pending;             // 1 while the other batch waits for the reader (guarded by lock)
  hs_thread_t *thread;
};

}  // namespace

struct sor_merge_t {
  // The tree (leaves and losers for L, the smallest power of two not below the run count), the runs' handles
  // and one key slot per run live in the same allocation, after this record. In threaded mode the tree
  // becomes a tree over the groups of runs.
  Tree tree;
  void **runs;
  unsigned char *slots;
  int32_t count;      // runs
  int32_t keylen;
  int32_t reclen;
  size_t slotlen;
  const hs_keybld_t *kb;  // the caller's key builder, or `fixed`
  hs_keybld_t fixed;      // the fixed builder made when the caller gives none
  bool bytes;             // the keys order as plain bytes over keylen (`fixed`, or a builder's byte order)
  sor_runread_t reader;
  const sor_runspan_t *span;  // the reader's look into its buffer, or null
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
  bool launched;                  // the blocks were handed to the producer (or its start failed)
  bool unused;                    // the producer started at the open is not needed: it ends (freelock)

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

// Watches `list` for a block (see kWatchNs); returns at once when it holds one or the status is set.
void watch(const sor_merge_t *m, const BlockList &list) {
  if (list.size.load(std::memory_order_acquire) > 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWatchNs);
  for (int i = 1;; ++i) {
    if (list.size.load(std::memory_order_acquire) > 0 || m->status.load(std::memory_order_relaxed) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) return;
  }
}

// True when leaf a goes before leaf b: a key before no key, a lower key, or an equal key of a lower leaf.
// `Bytes`: the keys compare as plain bytes over the key length (a builder of byte order).
template <bool Bytes>
inline bool beats(const sor_merge_t *m, const Node *leaf, int32_t a, int32_t b) {
  const unsigned char *ka = leaf[a].key, *kb = leaf[b].key;
  if (ka == nullptr) return kb == nullptr && a < b;
  if (kb == nullptr) return true;
  const int c = Bytes ? bytes_cmp(ka, kb, static_cast<size_t>(m->keylen)) : m->kb->compare(m->kb, ka, kb);
  return c < 0 || (c == 0 && a < b);
}

// Leaf w read its next record: it plays the losers on its way up; the last one standing is the winner.
// Keys compared as bytes are ordered by their first eight bytes where those differ (nearly always on keys
// that vary early), and the outcome picks the winner through masks: which leaf wins is data, a branch on it
// would be mispredicted at every other level.
template <bool Bytes>
inline void replay_up(const sor_merge_t *m, Tree &t, int32_t w) {
  if (Bytes) {
    uint64_t wfirst = t.leaf[w].first;
    for (int32_t i = (w + t.leaves) >> 1; i >= 1; i >>= 1) {
      const int32_t l = t.loser[i];
      const uint64_t lfirst = t.leaf[l].first;
      const bool lost = lfirst != wfirst ? lfirst < wfirst : beats<true>(m, t.leaf, l, w);
      const uint32_t pick = 0u - static_cast<uint32_t>(lost);  // all ones when l wins
      const uint32_t swap = (static_cast<uint32_t>(l) ^ static_cast<uint32_t>(w)) & pick;
      t.loser[i] = static_cast<int32_t>(static_cast<uint32_t>(l) ^ swap);
      w = static_cast<int32_t>(static_cast<uint32_t>(w) ^ swap);
      wfirst ^= (lfirst ^ wfirst) & (0 - static_cast<uint64_t>(lost));
    }
    t.loser[0] = w;
    return;
  }
  for (int32_t i = (w + t.leaves) >> 1; i >= 1; i >>= 1) {
    const int32_t l = t.loser[i];
    const bool lost = beats<Bytes>(m, t.leaf, l, w);
    t.loser[i] = lost ? w : l;
    w = lost ? l : w;
  }
  t.loser[0] = w;
}

// Plays the matches of the subtree under node i from scratch: its winner.
int32_t build_node(const sor_merge_t *m, Tree &t, int32_t i) {
  if (i >= t.leaves) return i - t.leaves;
  const int32_t a = build_node(m, t, 2 * i), b = build_node(m, t, 2 * i + 1);
  if (beats<false>(m, t.leaf, b, a)) {
    t.loser[i] = a;
    return b;
  }
  t.loser[i] = b;
  return a;
}

void build_tree(const sor_merge_t *m, Tree &t) { t.loser[0] = build_node(m, t, 1); }

// The best of the losers on the path of the winner w (every other leaf lost to one of them): while w's next
// keys go before it, w stays the winner and no loser moves. -1 in a tree of one leaf.
template <bool Bytes>
int32_t runner_up(const sor_merge_t *m, const Tree &t, int32_t w) {
  int32_t r = -1;
  for (int32_t i = (w + t.leaves) >> 1; i >= 1; i >>= 1) {
    const int32_t l = t.loser[i];
    if (r < 0 || beats<Bytes>(m, t.leaf, l, r)) r = l;
  }
  return r;
}

// When the merge looks for a stretch of one leaf's keys: after the same leaf won twice in a row, unless an
// earlier look put it off. A look that gained fewer than kStretchMin records puts off the next for a number of
// records, twice as many after each such look in a row (at most kStretchCool), so that interleaved keys, where
// the same leaf wins twice only by chance, seldom pay for a look; while a look is put off the merge counts
// down instead of asking whether the leaf won twice, a branch that keys interleaving at random would mispredict.
constexpr int32_t kStretchMin = 8;
constexpr int32_t kStretchCool = 16384;

struct StretchLook {
  int32_t cool = 0, backoff = 0;
  bool due(bool again) {
    if (cool != 0) {
      --cool;
      return false;
    }
    return again;
  }
  void gained(int64_t n) {
    if (n >= kStretchMin) {
      backoff = 0;
    } else {
      backoff = std::min(2 * backoff + kStretchMin, kStretchCool);
      cool = backoff;
    }
  }
};

hs_rc_t feed_leaf(sor_merge_t *m, int r, Node &leaf);
void *produce(void *arg);

// Asks run r for its next record into a leaf. 0, or the failure status (the leaf is then exhausted). The key
// is compared in the run's key slot, or (InPlace: a group's reader, which copies the record into a batch
// before it asks the run again) where the record lies.
template <bool InPlace = false>
hs_rc_t read_run(sor_merge_t *m, int r, Node &leaf) {
  void *rec = nullptr;
  int32_t len = m->reader(m->runs[r], &rec);
  if (len > 0) {
    if (len < m->reclen || rec == nullptr) {
      // A record shorter than the merge's records would be read past its end.
      leaf = Node{};
      return HSTRACE(HS_RC_INVALID);
    }
    const auto *record = static_cast<const unsigned char *>(rec);
    if (InPlace) {
      leaf.set(record, record, m->keylen);
    } else {
      unsigned char *slot = m->slots + static_cast<size_t>(r) * m->slotlen;
      copyrec(slot, record, static_cast<size_t>(m->keylen));
      leaf.set(slot, record, m->keylen);
    }
    return 0;
  }
  leaf = Node{};
  if (len == 0) return 0;
  return HSTRACE(len == -1 ? HS_RC_NOOBJECT : len);
}

// Asks leaf r of the merge's tree for its next record: a run's, or in threaded mode a group's from its batches
// (the batch's next record at once; a used-up batch through feed_leaf).
inline hs_rc_t read_leaf(sor_merge_t *m, int r) {
  Node &leaf = m->tree.leaf[r];
  if (m->feeds != nullptr) {
    Feed &f = m->feeds[r];
    Batch &b = f.b[f.cur];
    if (b.next < b.n) {
      const unsigned char *rec = b.recs + static_cast<size_t>(b.next++) * static_cast<size_t>(m->reclen);
      // The batch was written by the group's reader on another processor: ask for its lines ahead.
      __builtin_prefetch(rec + 512);
      leaf.set(rec, rec, m->keylen);
      return 0;
    }
    return feed_leaf(m, r, leaf);
  }
  return read_run(m, r, leaf);
}


// True when the record at `rec`, of leaf la, goes before the key of leaf lb (null when lb is exhausted): the
// order of beats, for a record that is not in a leaf.
template <bool Bytes>
inline bool rec_beats(const sor_merge_t *m, const unsigned char *rec, int32_t la, const Node &lb, int32_t b) {
  if (lb.key == nullptr) return true;
  if (Bytes) {
    Node n;
    n.set(rec, rec, m->keylen);
    if (n.first != lb.first) return n.first < lb.first;
  }
  const int c = Bytes ? bytes_cmp(rec, lb.key, static_cast<size_t>(m->keylen)) : m->kb->compare(m->kb, rec, lb.key);
  return c < 0 || (c == 0 && la < b);
}

// How many of the `avail` records at `recs`, of leaf w and in the merge's order, go before leaf r (w's
// runner-up: the best of the losers on w's path, every other leaf lost to one of them; -1 in a tree of one
// leaf). They are the merge's next winners one after another, a prefix, found by doubling steps and a
// halving search; taking them leaves every loser where it is.
template <bool Bytes>
int64_t beating_prefix(const sor_merge_t *m, const Tree &t, int32_t w, int32_t r, const unsigned char *recs,
                       int64_t avail) {
  if (r < 0) return avail;
  const Node &ru = t.leaf[r];
  if (ru.key == nullptr) return avail;
  const size_t reclen = static_cast<size_t>(m->reclen);
  auto wins = [&](int64_t j) { return rec_beats<Bytes>(m, recs + static_cast<size_t>(j) * reclen, w, ru, r); };
  if (!wins(0)) return 0;
  // wins(lo) holds; hi is past the prefix or avail.
  int64_t lo = 0, step = 1, hi = avail;
  while (lo + step < avail) {
    if (!wins(lo + step)) {
      hi = lo + step;
      break;
    }
    lo += step;
    step <<= 1;
  }
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (wins(mid))
      lo = mid;
    else
      hi = mid;
  }
  return lo + 1;
}

// Threaded mode, after the winner w (a group) was taken: how many of the records that follow in its batch,
// at most `avail`, are the merge's next winners one after another. Keys of groups whose batches hold long
// stretches of consecutive keys (keys that arrived in order) are copied a stretch at a time instead of
// through a replay per record.
template <bool Bytes>
int64_t winning_prefix(const sor_merge_t *m, const Tree &t, int32_t w, const unsigned char *recs, int64_t avail) {
  return beating_prefix<Bytes>(m, t, w, runner_up<Bytes>(m, t, w), recs, avail);
}

// Run `run` (leaf w of the tree) goes on winning against runner-up ru (a group's reader keeping it, or a
// merge over the runs themselves after w won twice in a row): the records in the run's read buffer after the
// winner just taken that go before ru as well go over to `out` in one copy, at most `room`, and the reader
// passes them. How many went (told to `look` when the buffer held any); the leaf still holds the winner taken,
// and the run's next read gives the record after them.
template <bool Bytes>
__attribute__((noinline)) int64_t take_buffered(sor_merge_t *m, const Tree &t, int32_t run, int32_t w, int32_t ru,
                                                unsigned char *out, int64_t room, StretchLook *look = nullptr) {
  const void *at = nullptr;
  const int64_t avail = std::min(m->span->look(m->runs[run], &at), room);
  if (avail <= 0 || at == nullptr) return 0;
  const auto *from = static_cast<const unsigned char *>(at);
  const int64_t s = beating_prefix<Bytes>(m, t, w, ru, from, avail);
  if (look != nullptr) look->gained(s);
  if (s == 0) return 0;
  std::memcpy(out, from, static_cast<size_t>(s) * static_cast<size_t>(m->reclen));
  m->span->pass(m->runs[run], s);
  return s;
}

// Fills a batch with the next merged records of a group (in the group's reader thread). As the producer's
// fill, the replay after the last record taken waits for the next batch.
// The count, the end and the taken mark are kept in locals and stored when the fill ends.
template <bool Bytes>
void fill_batch(sor_merge_t *m, Group &g, Batch &b) {
  const int64_t cap = static_cast<int64_t>(kBatchBytes / static_cast<size_t>(m->reclen)) + 1;
  const size_t reclen = static_cast<size_t>(m->reclen);
  unsigned char *const start = b.recs;
  unsigned char *out = start;
  const int32_t first = g.first;
  const bool span = m->span != nullptr;
  Tree t = g.tree;
  bool taken = g.taken;
  hs_rc_t end = 0;
  int64_t n = 0;
  // A run that wins twice in a row may hold a stretch of the next keys (keys that arrived in order): its
  // runner-up is then kept, and each next record of the run that goes before it is the winner again without
  // a replay, the losers staying where they are. -1: no runner-up kept (a replay moved the losers).
  int32_t ru = -1, last = -1;
  int64_t kept = 0;  // records that won against the kept runner-up
  StretchLook look;
  for (;;) {
    if (taken) {
      taken = false;
      const int32_t w = t.loser[0];
      hs_rc_t rc = read_run<true>(m, first + w, t.leaf[w]);
      if (ru >= 0 && rc == 0 && t.leaf[w].key != nullptr && beats<Bytes>(m, t.leaf, w, ru)) {
        ++kept;
      } else {
        replay_up<Bytes>(m, t, w);
        if (ru >= 0) look.gained(kept);
        ru = -1;
      }
      if (rc != 0) {
        end = rc;
        break;
      }
    }
    const int32_t w = t.loser[0];
    const Node &top = t.leaf[w];
    if (top.key == nullptr) {
      end = FEED_END;
      break;
    }
    if (n == cap) break;
    copyrec(out, top.rec, reclen);
    out += reclen;
    ++n;
    taken = true;
    if (ru < 0 && look.due(w == last)) {
      ru = runner_up<Bytes>(m, t, w);
      kept = 0;
    }
    if (ru >= 0 && span) {
      // The stretch goes on in the run's read buffer: as much of it as the buffer holds at once.
      const int64_t s = take_buffered<Bytes>(m, t, first + w, w, ru, out, cap - n);
      out += static_cast<size_t>(s) * reclen;
      n += s;
      kept += s;
    }
    last = w;
  }
  g.taken = taken;
  b.n = n;
  b.next = 0;
  b.end = end;
  if (end != 0) g.finished = true;
}

// A reader thread: primes its group's runs, then fills its group's free batch whenever the producer hands one
// back, until the merge ends.
void *read_runs(void *arg) {
  auto *g = static_cast<Group *>(arg);
  sor_merge_t *m = g->m;
  Feed &f = *g->feed;
  hslock(&g->lock);
  for (;;) {
    if (g->stop) break;
    if (g->prime && !g->primed) {
      // The group's runs give their first records here, beside the other groups' readers (a part of the
      // open, which a raised abort flag does not stop); a failure fails the open, and the reader fills nothing.
      hsunlock(&g->lock);
      hs_rc_t rc = 0;
      for (int32_t j = 0; j < g->count; ++j) {
        rc = read_run<true>(m, g->first + j, g->tree.leaf[j]);
        if (rc != 0) break;
      }
      if (rc == 0) build_tree(m, g->tree);
      hslock(&g->lock);
      g->primed = true;
      g->primerc = rc;
      if (rc != 0) g->finished = true;
      if (g->mergewaiting) hscondsig(&g->done);
      continue;
    }
    if (g->primed && aborted(m)) break;
    if (g->pending == 0 || f.ready || g->finished) {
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
    if (m->bytes)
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
      leaf = Node{};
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
        leaf = Node{};
        return HSTRACE(SOR_RC_WAITFAILED);
      }
    }
    if (!f.ready) {  // the reader stopped: the merge is being ended or aborted
      hsunlock(&g->lock);
      leaf = Node{};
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
      leaf = Node{};
      return b->end == FEED_END ? 0 : b->end;
    }
  }
  const unsigned char *rec = b->recs + static_cast<size_t>(b->next++) * m->reclen;
  leaf.set(rec, rec, m->keylen);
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

inline int32_t pow2_above(int32_t count) {
  int32_t leaves = 1;
  while (leaves < count) leaves <<= 1;
  return leaves;
}

// The readers of a threaded merge could not all start and were stopped: the runs of the groups whose reader
// primed them keep their first records (lying where the runs put them; their keys go to the merge's slots),
// the others are primed here, in run order. 0, or the first failure met (which fails the open).
hs_rc_t adopt_primed(sor_merge_t *m, const Group *groups, int ngroups, bool *primed) {
  for (int k = 0; k < ngroups; ++k) {
    const Group &g = groups[k];
    if (g.primed && g.primerc != 0) return g.primerc;
    for (int32_t j = 0; j < g.count; ++j) {
      const int32_t r = g.first + j;
      Node &leaf = m->tree.leaf[r];
      if (!g.primed) {
        hs_rc_t rc = read_run(m, r, leaf);
        if (rc != 0) return rc;
      } else if (g.tree.leaf[j].key == nullptr) {
        leaf = Node{};
      } else {
        unsigned char *slot = m->slots + static_cast<size_t>(r) * m->slotlen;
        copyrec(slot, g.tree.leaf[j].rec, static_cast<size_t>(m->keylen));
        leaf.set(slot, g.tree.leaf[j].rec, m->keylen);
      }
    }
  }
  *primed = true;
  return 0;
}

// Starts the reader threads of a threaded merge when it opens: each primes its group's runs (the runs are
// split evenly into groups, each with a winner tree of its own) and goes on to fill its first batch, so the
// first records of all runs are read by the readers side by side. The readers are held until every one of
// them started (each primes as soon as it runs, so a reader's start overlaps the priming of those before it):
// without memory nothing was read, and the merge primes and reads its runs itself; without a thread the merge
// also reads its runs itself, taking over what the readers that did start primed (*primed: every run has its
// first record in the merge's tree). A run that cannot be primed fails the open as it does there. The merge's
// tree becomes a tree over the groups at the first read (join_readers). The producer thread is started while
// the runs are primed. 0 when the readers primed every run or did not start, else the failure.
hs_rc_t start_readers(sor_merge_t *m, bool *primed) {
  const int32_t count = m->count;
  if (count < 2) return 0;
  int ngroups = std::min(kMaxReaders, (count + kRunsPerReader - 1) / kRunsPerReader);
  if (ngroups < 1) ngroups = 1;
  const size_t reclen = static_cast<size_t>(m->reclen);
  const size_t batch = ((kBatchBytes / reclen + 1) * reclen + kLine - 1) & ~(kLine - 1);
  const int32_t maxleaves = pow2_above((count + ngroups - 1) / ngroups);
  const size_t head = sizeof(Feed) * ngroups + sizeof(Group) * ngroups;
  const size_t pertree =
      ((sizeof(Node) + sizeof(int32_t)) * static_cast<size_t>(maxleaves) + kLine - 1) & ~(kLine - 1);
  const size_t nodes = pertree * ngroups;
  const size_t total = head + nodes + 2 * batch * ngroups;
  auto *raw = static_cast<unsigned char *>(hsmalloc(total + kLine));
  if (raw == nullptr) return 0;
  // Everything from a line boundary (the allocation itself is kept for the free).
  unsigned char *mem = raw + ((kLine - reinterpret_cast<uintptr_t>(raw) % kLine) % kLine);
  auto *feeds = reinterpret_cast<Feed *>(mem);
  auto *groups = reinterpret_cast<Group *>(mem + sizeof(Feed) * ngroups);
  unsigned char *treemem = mem + head;
  unsigned char *recs = mem + head + nodes;
  int made = 0;
  for (; made < ngroups; ++made) {
    Group &g = *new (&groups[made]) Group{};
    g.m = m;
    if (hsmutexinit(&g.lock, nullptr, "sor run readers") != 0 || hscondcr(&g.work, nullptr, "sor run readers") != 0 ||
        hscondcr(&g.done, nullptr, "sor run batches") != 0)
      break;
  }
  m->feedmem = raw;
  m->groups = groups;
  m->ngroups = made;
  if (made < ngroups) {
    ++m->ngroups;  // the group whose start failed releases what it made
    stop_readers(m);
    return 0;
  }
  for (int k = 0; k < ngroups; ++k) {
    Group &g = groups[k];
    Feed &f = *new (&feeds[k]) Feed{};
    f.b[0].recs = recs + 2 * batch * k;
    f.b[1].recs = f.b[0].recs + batch;
    f.g = &g;
    g.feed = &f;
    g.first = static_cast<int32_t>(static_cast<int64_t>(count) * k / ngroups);
    g.count = static_cast<int32_t>(static_cast<int64_t>(count) * (k + 1) / ngroups) - g.first;
    g.tree.leaves = pow2_above(g.count);
    g.tree.leaf = reinterpret_cast<Node *>(treemem + pertree * k);
    g.tree.loser = reinterpret_cast<int32_t *>(treemem + pertree * k + sizeof(Node) * maxleaves);
    for (int32_t j = 0; j < g.tree.leaves; ++j) {
      g.tree.leaf[j] = Node{};
      g.tree.loser[j] = j;
    }
  }
  for (int k = 0; k < ngroups; ++k) {
    hslock(&groups[k].lock);
    groups[k].prime = true;
    hsunlock(&groups[k].lock);
    if (hsthrcreate(nullptr, nullptr, read_runs, &groups[k], 0, &groups[k].thread) != 0) {
      // The readers started so far primed their groups or stopped before they began (they fill nothing
      // before every reader started): the merge reads its runs itself from here.
      groups[k].thread = nullptr;
      stop_readers(m);
      return adopt_primed(m, groups, ngroups, primed);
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
  // The producer waits for the blocks of the first read; when it cannot start here, that read starts it.
  if (hsthrcreate(nullptr, nullptr, produce, m, 0, &m->producer) != 0) m->producer = nullptr;
  // Wait for every group's first records; the first failure in run order is the open's.
  hs_rc_t failed = 0;
  for (int k = 0; k < ngroups; ++k) {
    Group &g = groups[k];
    hslock(&g.lock);
    while (!g.primed && !g.gone) {
      g.mergewaiting = true;
      hs_rc_t rc = hscondwait(&g.done, &g.lock);
      g.mergewaiting = false;
      if (rc != 0) {
        g.primerc = HSTRACE(SOR_RC_WAITFAILED);
        break;
      }
    }
    hs_rc_t rc = g.primed ? g.primerc : g.primerc != 0 ? g.primerc : SOR_RC_STOP;
    hsunlock(&g.lock);
    if (rc != 0 && failed == 0) failed = rc;
  }
  return failed;
}

// The first threaded read: the merge's tree becomes a tree over the groups of runs, primed with each group's
// first record (waiting for its first batch); a stop or a failed wait ends the merge.
void join_readers(sor_merge_t *m) {
  if (m->feeds == nullptr) return;
  m->tree.leaves = pow2_above(m->ngroups);
  for (int32_t j = 0; j < m->tree.leaves; ++j) m->tree.leaf[j] = Node{};
  for (int k = 0; k < m->ngroups; ++k) {
    hs_rc_t rc = read_leaf(m, k);
    if (rc != 0) set_status(m, rc);
  }
  build_tree(m, m->tree);
}

// The group w won twice in a row (threaded mode): the records after the winner's in its batch that win as
// well go over to `out` in one copy, at most `room`; the winner's leaf then holds the last of them, as if they
// had been taken one by one. How many went. Kept out of the fill's loop, which keys that interleave seldom
// leave for it.
template <bool Bytes>
__attribute__((noinline)) int64_t take_stretch(sor_merge_t *m, Tree &t, int32_t w, unsigned char *out, int64_t room,
                                               StretchLook &look) {
  Batch &b = m->feeds[w].b[m->feeds[w].cur];
  const int64_t avail = std::min(b.n - b.next, room);
  if (avail <= 0) return 0;
  const size_t reclen = static_cast<size_t>(m->reclen);
  const unsigned char *from = b.recs + static_cast<size_t>(b.next) * reclen;
  const int64_t s = winning_prefix<Bytes>(m, t, w, from, avail);
  look.gained(s);
  if (s == 0) return 0;
  std::memcpy(out, from, static_cast<size_t>(s) * reclen);
  b.next += s;
  const unsigned char *lastrec = from + static_cast<size_t>(s - 1) * reclen;
  t.leaf[w].set(lastrec, lastrec, m->keylen);
  return s;
}

// Fills one block with the next merged records; stops when the block is full, the merge is exhausted, the
// status is set or the abort flag is raised. The replay after the last record taken is left for the next
// fill, so that a run's failure surfaces with the block that needed its record.
// The tree's arrays, the record length and the pending mark are kept in locals: the record copies go through
// byte pointers, after which the merge's own fields would be read again for every record.
template <bool Bytes>
hs_rc_t fill_with(sor_merge_t *m, unsigned char *out, int64_t capacity, int64_t *filled) {
  int64_t k = 0;
  hs_rc_t rc = 0;
  Tree t = m->tree;
  const size_t reclen = static_cast<size_t>(m->reclen);
  bool pending = m->pending;
  int64_t check = 0;
  int32_t last = -1;  // the group (or run) that won the record before
  Feed *const feeds = m->feeds;
  const bool span = m->span != nullptr;
  StretchLook look;
  for (;;) {
    // The status and the abort flag are looked at every 64 records (a stretch copied in one move counts as
    // a whole): a stop needs no sooner answer.
    if (k >= check) {
      check = (k | 63) + 1;
      rc = m->status.load(std::memory_order_relaxed);
      if (rc != 0) break;
      if (aborted(m)) {
        rc = SOR_RC_STOP;
        break;
      }
    }
    if (pending) {
      pending = false;
      const int32_t w = t.loser[0];
      rc = read_leaf(m, w);
      replay_up<Bytes>(m, t, w);
      if (rc != 0) break;
    }
    const Node &top = t.leaf[t.loser[0]];
    if (top.key == nullptr || k == capacity) break;
    copyrec(out, top.rec, reclen);
    out += reclen;
    ++k;
    pending = true;
    const int32_t w = t.loser[0];
    if ((feeds != nullptr || span) && look.due(w == last)) {
      // A tree over the runs themselves (inline, or threaded without readers) takes from the run's buffer.
      const int64_t s = feeds != nullptr
                            ? take_stretch<Bytes>(m, t, w, out, capacity - k, look)
                            : take_buffered<Bytes>(m, t, w, w, runner_up<Bytes>(m, t, w), out, capacity - k, &look);
      out += static_cast<size_t>(s) * reclen;
      k += s;
    }
    last = w;
  }
  m->pending = pending;
  *filled = k;
  return rc;
}

hs_rc_t fill(sor_merge_t *m, unsigned char *out, int64_t capacity, int64_t *filled) {
  return m->bytes ? fill_with<true>(m, out, capacity, filled) : fill_with<false>(m, out, capacity, filled);
}

// The producer thread: takes a free block (waiting while none is free), fills it, puts it on the ready list
// and wakes the caller, until the status stops it. After the merge is exhausted it hands back empty blocks.
void *produce(void *arg) {
  auto *m = static_cast<sor_merge_t *>(arg);
  hs_rc_t waitrc = 0;
  for (;;) {
    Block *b = nullptr;
    watch(m, m->freelist);
    hslock(&m->freelock);
    while (m->status.load() == 0 && !m->unused && (b = m->freelist.pop()) == nullptr) {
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
    hslock(&m->freelock);
    m->freelist.push(&m->blocks[0]);
    m->freelist.push(&m->blocks[1]);
    if (m->freewaiting > 0) hscondsig(&m->freecond);
    hsunlock(&m->freelock);
    if (m->producer == nullptr && hsthrcreate(nullptr, nullptr, produce, m, 0, &m->producer) != 0) {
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
  watch(m, m->readylist);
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
    // Summed in 64 bits: a key and data length whose sum leaves the 32-bit range make no record.
    const int64_t sum = static_cast<int64_t>(parm->keylen) + parm->datalen;
    keylen = parm->keylen;
    reclen = sum > INT32_MAX ? -1 : static_cast<int32_t>(sum);
  }
  if (keylen <= 0 || reclen < keylen || (kb == nullptr && parm->datalen < 0) || (kb != nullptr && kb->compare == nullptr)) {
    HSTRACE(HS_RC_INVALID);
    return nullptr;
  }

  int32_t count = runs->count;
  // The list must hold as many runs as its count says before anything is sized by the count: a count past
  // the list's end is refused where the list ends.
  {
    const sor_run_t *r = runs->first;
    for (int32_t k = 0; k < count; ++k, r = r->next) {
      if (r == nullptr) {
        HSTRACE(HS_RC_INVALID);
        return nullptr;
      }
    }
  }
  int32_t leaves = 1;
  while (leaves < count) leaves <<= 1;
  size_t slotlen = (static_cast<size_t>(keylen) + 7) & ~size_t{7};
  size_t head = (sizeof(sor_merge_t) + 15) & ~size_t{15};
  size_t nodes = (sizeof(Node) + sizeof(int32_t)) * static_cast<size_t>(leaves);
  nodes = (nodes + 7) & ~size_t{7};
  size_t handles = sizeof(void *) * static_cast<size_t>(count);
  size_t total = head + nodes + handles + slotlen * static_cast<size_t>(count);
  void *block = hsmalloc(total);
  if (block == nullptr) {
    HSTRACE(HS_RC_NOMEM);
    return nullptr;
  }
  auto *m = new (block) sor_merge_t{};
  auto *base = static_cast<unsigned char *>(block);
  m->tree.leaf = reinterpret_cast<Node *>(base + head);
  m->tree.loser = reinterpret_cast<int32_t *>(base + head + sizeof(Node) * static_cast<size_t>(leaves));
  m->runs = reinterpret_cast<void **>(base + head + nodes);
  m->slots = base + head + nodes + handles;
  m->count = count;
  m->tree.leaves = leaves;
  m->keylen = keylen;
  m->reclen = reclen;
  m->slotlen = slotlen;
  if (kb == nullptr) {
    hsiterinit(&m->fixed, keylen, reclen);
    kb = &m->fixed;
  }
  m->kb = kb;
  // A builder whose order is a byte comparison over its compared length (the key builders of indexes) is
  // merged through the inlined byte compare, as the fixed builder is.
  m->bytes = hskbbytecmp(kb) != 0;
  m->reader = reader;
  m->span = parm->span != nullptr && parm->span->look != nullptr && parm->span->pass != nullptr ? parm->span : nullptr;
  m->abort = parm->abort;
  for (int32_t j = 0; j < leaves; ++j) {
    m->tree.leaf[j] = Node{};
    m->tree.loser[j] = j;
  }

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

  const sor_run_t *r = runs->first;
  for (int32_t k = 0; k < count; ++k, r = r->next) m->runs[k] = r->run;
  // Threaded, the reader threads prime the runs side by side; otherwise (or when they cannot start) every
  // run is primed here with its first record.
  if (type == SOR_MERGE_THREADED) {
    bool primed = false;
    if (start_readers(m, &primed) != 0) {
      sor_free(m);
      return nullptr;
    }
    if (m->feeds != nullptr) return m;
    if (primed) {
      build_tree(m, m->tree);
      return m;
    }
  }
  for (int32_t k = 0; k < count; ++k) {
    if (read_leaf(m, k) != 0) {
      release(m);
      return nullptr;
    }
  }
  build_tree(m, m->tree);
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
    } else if (m->producer != nullptr) {
      // One block, filled here: the producer started at the open ends unused.
      hslock(&m->freelock);
      m->unused = true;
      if (m->freewaiting > 0) hscondsig(&m->freecond);
      hsunlock(&m->freelock);
      hsthrjoin(m->producer, &m->producer, nullptr);
    }
    join_readers(m);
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
