// ppspmerge: the parallel merge of sorted runs (see ppsmerge.h). Slices are cut by splitter entries sampled
// from the runs; within a run a slice starts at the first entry not below its splitter, so entries equal to a
// splitter all fall into the later slice and the merge of each slice keeps equal entries in run order. The
// output area is used as two halves: the slices are packed into rounds that fit a half, and the slices of a
// round may be merged once the round two before it has been delivered. Threads claim slices in order; the
// caller's thread delivers slice after slice and merges an unclaimed slice itself rather than wait. Each slice
// is merged through a tree of losers whose leaves carry the first eight key bytes as a number, so that keys
// compared as bytes are mostly ordered without looking at the entries. File runs are read in place with
// positioned reads (every thread its own buffers), never through the run's own reader.
#include "ppsmerge.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <vector>

#include "hserrtxt.h"
#include "hslog.h"
#include "hsthread.h"
#include "sormerge.h"
#include "srfile.h"

namespace {

constexpr int32_t kSlicesPerThread = 4;
constexpr int64_t kMinSlice = 1024;      // entries: smaller slices cost more in planning than they give
constexpr int64_t kStopEvery = 65536;    // entries merged between two looks at the stop word
constexpr int32_t kReadBytes = 32768;    // a file run's read buffer in a slice merge (as a run reader's)
constexpr int32_t kMaxSlices = 65536;

struct Leaf {
  const unsigned char *at;  // the current entry, null when the run's part is used up
  const unsigned char *end;
  uint64_t first;           // the first eight key bytes as a big-endian number; all ones when used up
  int64_t left;             // file run: entries of the part not read yet
  int64_t next;             // file run: data offset of the next of them
  unsigned char *buf;       // file run: the read buffer
};

inline uint64_t prefix(const unsigned char *p, int32_t cmplen) {
  uint64_t x = 0;
  std::memcpy(&x, p, cmplen >= 8 ? 8 : static_cast<size_t>(cmplen));
  return __builtin_bswap64(x);
}

inline int bytes_cmp(const unsigned char *a, const unsigned char *b, int32_t len) {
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

// Reads `len` bytes of a work file's data at `off`.
hs_rc_t read_file(sor_bin_t *bin, int64_t off, void *buf, int32_t len) {
  int32_t got = 0;
  hs_rc_t rc = bin->fd->ops.read(bin->fd, buf, len, bin->fd->datastart + off, &got);
  if (rc == 0 && got != len) rc = HSTRACE(SOR_RC_FILE);
  if (rc != 0) {
    hslog("ppssort: Bin read failed %s: Reason=%s\n", bin->req.name.c_str(), hserrtxt(rc));
    return rc < 0 ? rc : SOR_RC_FILE;
  }
  return 0;
}

struct Slice {
  int64_t size = 0;
  int64_t pos = 0;   // its first entry in the output area
  int32_t round = 0;
};

struct Shared {
  const pps_pmerge_t *rq;
  bool bytes;
  int32_t cmplen;
  int32_t nslices;
  std::vector<int64_t> cut;  // (nslices + 1) x sources: slice s of run r is [cut[s][r], cut[s + 1][r])
  std::vector<Slice> slices;
  std::atomic<int32_t> next{0};  // the next slice to claim
  std::mutex lock;
  std::condition_variable cv;
  std::vector<hs_rc_t> done;     // per slice: 1 while not merged, else its status (guarded by lock)
  int32_t delivered = 0;         // rounds handed to the caller (guarded by lock)
  std::atomic<int32_t> quit{0};  // the caller ends the merge

  int compare(const unsigned char *a, const unsigned char *b) const {
    return bytes ? bytes_cmp(a, b, cmplen) : rq->kd->compare(rq->kd, a, b);
  }
  bool stopped() const {
    return quit.load(std::memory_order_relaxed) != 0 ||
           (rq->stop != nullptr && rq->stop->load(std::memory_order_relaxed) != 0);
  }
  int64_t cutat(int32_t s, int32_t r) const { return cut[static_cast<size_t>(s) * rq->nsources + r]; }
};

// Entry i of run r: in place, or read into `buf`. Null on a read failure (*rc set).
const unsigned char *entry(const Shared &sh, int32_t r, int64_t i, unsigned char *buf, hs_rc_t *rc) {
  const pps_source_t &s = sh.rq->sources[r];
  const size_t w = static_cast<size_t>(sh.rq->entlen);
  if (s.mem != nullptr) return s.mem + static_cast<size_t>(i) * w;
  *rc = read_file(s.bin, s.start + i * static_cast<int64_t>(w), buf, sh.rq->entlen);
  return *rc == 0 ? buf : nullptr;
}

// The first position of run r, from `lo` on, whose entry is not below `key`.
hs_rc_t lower_bound(const Shared &sh, int32_t r, int64_t lo, const unsigned char *key, unsigned char *buf,
                    int64_t *out) {
  int64_t hi = sh.rq->sources[r].count;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    hs_rc_t rc = 0;
    const unsigned char *e = entry(sh, r, mid, buf, &rc);
    if (e == nullptr) return rc;
    if (sh.compare(e, key) < 0) lo = mid + 1;
    else hi = mid;
  }
  *out = lo;
  return 0;
}

// True when leaf a goes before leaf b: an entry before none, a lower entry, or an equal one of a lower run.
template <bool Bytes>
inline bool beats(const Shared &sh, const Leaf *leaf, int32_t a, int32_t b) {
  const Leaf &x = leaf[a], &y = leaf[b];
  if (x.at == nullptr) return y.at == nullptr && a < b;
  if (y.at == nullptr) return true;
  if (x.first != y.first) return x.first < y.first;
  const int c = Bytes ? bytes_cmp(x.at, y.at, sh.cmplen) : sh.rq->kd->compare(sh.rq->kd, x.at, y.at);
  return c < 0 || (c == 0 && a < b);
}

template <int W>
inline void copy_entry(unsigned char *to, const unsigned char *from, size_t len) {
  if constexpr (W > 0) {
    std::memcpy(to, from, W);
  } else {
    std::memcpy(to, from, len);
  }
}

// Merges slice s into its place in the output area. 0, 1025 or a read failure.
template <bool Bytes, int W>
hs_rc_t merge_slice(Shared &sh, int32_t s) {
  const pps_pmerge_t &rq = *sh.rq;
  const int32_t R = rq.nsources;
  const size_t w = static_cast<size_t>(rq.entlen);
  const int64_t bufents = std::max<int64_t>(1, kReadBytes / rq.entlen);
  int32_t L = 1;
  while (L < R) L <<= 1;
  std::vector<Leaf> leaf(static_cast<size_t>(L));
  std::vector<int32_t> loser(static_cast<size_t>(L));
  std::vector<int32_t> win(static_cast<size_t>(2 * L));
  int32_t files = 0;
  for (int32_t r = 0; r < R; ++r) files += rq.sources[r].mem == nullptr ? 1 : 0;
  std::vector<unsigned char> bufs(static_cast<size_t>(files) * static_cast<size_t>(bufents) * w);
  int32_t fileno = 0;
  for (int32_t r = 0; r < L; ++r) {
    Leaf &f = leaf[static_cast<size_t>(r)];
    f = Leaf{nullptr, nullptr, ~uint64_t{0}, 0, 0, nullptr};
    if (r >= R) continue;
    const pps_source_t &src = rq.sources[r];
    const int64_t lo = sh.cutat(s, r), hi = sh.cutat(s + 1, r);
    if (src.mem == nullptr) f.buf = bufs.data() + static_cast<size_t>(fileno++) * static_cast<size_t>(bufents) * w;
    if (lo >= hi) continue;
    if (src.mem != nullptr) {
      f.at = src.mem + static_cast<size_t>(lo) * w;
      f.end = src.mem + static_cast<size_t>(hi) * w;
    } else {
      const int64_t n = std::min(hi - lo, bufents);
      f.next = src.start + lo * static_cast<int64_t>(w);
      hs_rc_t rc = read_file(src.bin, f.next, f.buf, static_cast<int32_t>(static_cast<size_t>(n) * w));
      if (rc != 0) return rc;
      f.at = f.buf;
      f.end = f.buf + static_cast<size_t>(n) * w;
      f.left = hi - lo - n;
      f.next += n * static_cast<int64_t>(w);
    }
    f.first = prefix(f.at, sh.cmplen);
  }
  // Build: the winner of every subtree from the leaves up, losers kept at the inner nodes.
  for (int32_t r = 0; r < L; ++r) win[static_cast<size_t>(L + r)] = r;
  for (int32_t i = L - 1; i >= 1; --i) {
    const int32_t a = win[static_cast<size_t>(2 * i)], b = win[static_cast<size_t>(2 * i + 1)];
    const bool bwins = beats<Bytes>(sh, leaf.data(), b, a);
    win[static_cast<size_t>(i)] = bwins ? b : a;
    loser[static_cast<size_t>(i)] = bwins ? a : b;
  }
  int32_t top = L > 1 ? win[1] : 0;
  const Slice &sl = sh.slices[static_cast<size_t>(s)];
  unsigned char *out = rq.out + static_cast<size_t>(sl.pos) * w;
  for (int64_t k = 0; k < sl.size; ++k) {
    if ((k & (kStopEvery - 1)) == 0 && k > 0 && sh.stopped()) return SOR_RC_STOP;
    Leaf &f = leaf[static_cast<size_t>(top)];
    copy_entry<W>(out, f.at, w);
    out += w;
    f.at += w;
    if (f.at != f.end) {
      f.first = prefix(f.at, sh.cmplen);
    } else if (f.left == 0) {
      f.at = nullptr;
      f.first = ~uint64_t{0};
    } else {
      const int64_t n = std::min(f.left, bufents);
      const pps_source_t &src = rq.sources[top];
      hs_rc_t rc = read_file(src.bin, f.next, f.buf, static_cast<int32_t>(static_cast<size_t>(n) * w));
      if (rc != 0) return rc;
      f.at = f.buf;
      f.end = f.buf + static_cast<size_t>(n) * w;
      f.left -= n;
      f.next += n * static_cast<int64_t>(w);
      f.first = prefix(f.at, sh.cmplen);
    }
    // Replay: the taken leaf plays the losers on its way up.
    int32_t cur = top;
    for (int32_t i = (cur + L) >> 1; i >= 1; i >>= 1) {
      const int32_t l = loser[static_cast<size_t>(i)];
      if (beats<Bytes>(sh, leaf.data(), l, cur)) {
        loser[static_cast<size_t>(i)] = cur;
        cur = l;
      }
    }
    top = cur;
  }
  return 0;
}

hs_rc_t merge_one(Shared &sh, int32_t s) {
  const bool b = sh.bytes;
  switch (sh.rq->entlen) {
    case 16: return b ? merge_slice<true, 16>(sh, s) : merge_slice<false, 16>(sh, s);
    case 20: return b ? merge_slice<true, 20>(sh, s) : merge_slice<false, 20>(sh, s);
    case 24: return b ? merge_slice<true, 24>(sh, s) : merge_slice<false, 24>(sh, s);
    case 32: return b ? merge_slice<true, 32>(sh, s) : merge_slice<false, 32>(sh, s);
    default: return b ? merge_slice<true, 0>(sh, s) : merge_slice<false, 0>(sh, s);
  }
}

void finish(Shared &sh, int32_t s, hs_rc_t rc) {
  std::lock_guard<std::mutex> hold(sh.lock);
  sh.done[static_cast<size_t>(s)] = rc;
  sh.cv.notify_all();
}

void *helper(void *arg) {
  Shared &sh = *static_cast<Shared *>(arg);
  for (;;) {
    const int32_t s = sh.next.fetch_add(1);
    if (s >= sh.nslices) break;
    bool go = false;
    {
      // The slice's half of the area is free once the round two before it has been delivered.
      std::unique_lock<std::mutex> hold(sh.lock);
      const int32_t need = sh.slices[static_cast<size_t>(s)].round - 1;
      sh.cv.wait(hold, [&] { return sh.quit.load() != 0 || sh.delivered >= need; });
      go = sh.quit.load() == 0;
    }
    finish(sh, s, go && !sh.stopped() ? merge_one(sh, s) : SOR_RC_STOP);
  }
  return nullptr;
}

// Cuts the runs into slices and packs them into rounds of half the area: 0, 1 when a slice would not fit
// half the area, or a read failure.
hs_rc_t plan(Shared &sh, int64_t total, int32_t threads) {
  const pps_pmerge_t &rq = *sh.rq;
  const int32_t R = rq.nsources;
  const size_t w = static_cast<size_t>(rq.entlen);
  const int64_t half = rq.room / 2;
  if (half < 4 * kMinSlice) return 1;
  const int64_t parts = static_cast<int64_t>(threads) * kSlicesPerThread;
  const int64_t want = std::max<int64_t>(kMinSlice, std::min<int64_t>((total + parts - 1) / parts, half / 4));
  const int32_t S = static_cast<int32_t>(std::clamp<int64_t>((total + want - 1) / want, 1, kMaxSlices));
  sh.nslices = S;
  sh.cut.assign(static_cast<size_t>(S + 1) * R, 0);
  for (int32_t r = 0; r < R; ++r) sh.cut[static_cast<size_t>(S) * R + r] = rq.sources[r].count;
  std::vector<unsigned char> probe(w);
  if (S > 1) {
    // Samples: about sixteen per slice, spread over the runs by their sizes.
    std::vector<unsigned char> sample;
    for (int32_t r = 0; r < R; ++r) {
      const int64_t n = rq.sources[r].count;
      if (n == 0) continue;
      const int64_t k = std::clamp<int64_t>((16 * static_cast<int64_t>(S) * n + total - 1) / total, 1, n);
      for (int64_t j = 0; j < k; ++j) {
        hs_rc_t rc = 0;
        const unsigned char *e = entry(sh, r, (n * (j + 1)) / (k + 1), probe.data(), &rc);
        if (e == nullptr) return rc;
        sample.insert(sample.end(), e, e + w);
      }
    }
    const size_t ns = sample.size() / w;
    std::vector<size_t> order(ns);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return sh.compare(&sample[a * w], &sample[b * w]) < 0; });
    for (int32_t s = 1; s < S; ++s) {
      const unsigned char *key = &sample[order[ns * static_cast<size_t>(s) / static_cast<size_t>(S)] * w];
      for (int32_t r = 0; r < R; ++r) {
        int64_t at = 0;
        hs_rc_t rc = lower_bound(sh, r, sh.cutat(s - 1, r), key, probe.data(), &at);
        if (rc != 0) return rc;
        sh.cut[static_cast<size_t>(s) * R + r] = at;
      }
    }
  }
  sh.slices.assign(static_cast<size_t>(S), Slice{});
  int32_t round = 0;
  int64_t fill = 0;
  for (int32_t s = 0; s < S; ++s) {
    Slice &sl = sh.slices[static_cast<size_t>(s)];
    for (int32_t r = 0; r < R; ++r) sl.size += sh.cutat(s + 1, r) - sh.cutat(s, r);
    if (sl.size > half) return 1;
    if (fill + sl.size > half) {
      ++round;
      fill = 0;
    }
    sl.round = round;
    sl.pos = (round % 2) * half + fill;
    fill += sl.size;
  }
  sh.done.assign(static_cast<size_t>(S), 1);
  return 0;
}

}  // namespace

hs_rc_t ppspmerge(const pps_pmerge_t *rq, bool *unfit) {
  *unfit = false;
  Shared sh;
  sh.rq = rq;
  sh.bytes = hskbbytecmp(rq->kd) != 0;
  sh.cmplen = rq->kd->cmplen;
  const int32_t T = std::max(1, rq->threads);
  int64_t total = 0;
  for (int32_t r = 0; r < rq->nsources; ++r) total += rq->sources[r].count;
  if (total == 0) return 0;
  hs_rc_t rc = plan(sh, total, T);
  if (rc == 1) {
    *unfit = true;
    return 0;
  }
  if (rc != 0) return rc;
  const int32_t S = sh.nslices;

  std::vector<hs_thread_t *> helpers;
  for (int32_t t = 1; t < T && t < S; ++t) {
    hs_thread_t *th = nullptr;
    if (hsthrcreate(nullptr, nullptr, helper, &sh, 0, &th) != 0 || th == nullptr) {
      // The slices are merged by the threads that did start.
      hslog("ppssort: thread create failed: errno=%d\n", errno);
      break;
    }
    helpers.push_back(th);
  }
  for (int32_t s = 0; s < S && rc == 0; ++s) {
    hs_rc_t st = 1;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(sh.lock);
        st = sh.done[static_cast<size_t>(s)];
        if (st != 1) break;
        if (sh.next.load() > s) {
          // A helper has it: wait for it.
          sh.cv.wait(hold, [&] { return sh.done[static_cast<size_t>(s)] != 1; });
          st = sh.done[static_cast<size_t>(s)];
          break;
        }
      }
      // Unclaimed: merge the first unclaimed slice here (its round is at most this one's, its half free).
      int32_t c = sh.next.load();
      if (c <= s && sh.next.compare_exchange_strong(c, c + 1))
        finish(sh, c, sh.stopped() ? SOR_RC_STOP : merge_one(sh, c));
    }
    if (st != 0) {
      rc = st;
      break;
    }
    const Slice &sl = sh.slices[static_cast<size_t>(s)];
    const size_t at = static_cast<size_t>(sl.pos) * static_cast<size_t>(rq->entlen);
    if (sl.size > 0) rc = rq->deliver(rq->arg, rq->out + at, sl.size);
    if (s + 1 == S || sh.slices[static_cast<size_t>(s) + 1].round != sl.round) {
      std::lock_guard<std::mutex> hold(sh.lock);
      sh.delivered = sl.round + 1;
      sh.cv.notify_all();
    }
  }
  {
    std::lock_guard<std::mutex> hold(sh.lock);
    sh.quit.store(1);
    sh.cv.notify_all();
  }
  for (hs_thread_t *th : helpers) hsthrjoin(th, &th, nullptr);
  return rc;
}
