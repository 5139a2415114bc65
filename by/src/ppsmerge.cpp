// ppspmerge: the parallel merge of in-memory sorted runs (see ppsmerge.h). Slices are cut by splitter entries
// sampled from the runs; within a run a slice starts at the first entry not below its splitter, so entries equal
// to a splitter all fall into the later slice and the merge of each slice keeps equal entries in run order.
// Threads claim slices in order; the caller's thread delivers slice after slice and merges an unclaimed slice
// itself rather than wait. Each slice is merged through a tree of losers whose leaves carry the first eight key
// bytes as a number, so keys compared as bytes are mostly ordered without looking at the entries.
#include "ppsmerge.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "hslog.h"
#include "hsthread.h"
#include "sormerge.h"

namespace {

constexpr int32_t kSlicesPerThread = 4;
constexpr int64_t kStopEvery = 65536;  // entries merged between two looks at the stop word

struct Leaf {
  const unsigned char *at;   // the current entry, null when the run's part is used up
  const unsigned char *end;
  uint64_t first;            // the first eight key bytes as a big-endian number; all ones when used up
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

struct Shared {
  const pps_pmerge_t *rq;
  bool bytes;
  int32_t cmplen;
  int32_t nslices;
  std::vector<int64_t> cut;     // (nslices + 1) x runs: slice s of run r is [cut[s][r], cut[s + 1][r])
  std::vector<int64_t> offset;  // nslices + 1: each slice's first entry in the output
  std::atomic<int32_t> next{0};  // the next slice to claim
  std::mutex lock;
  std::condition_variable cv;
  std::vector<hs_rc_t> done;     // per slice: 1 while not merged, else its status (guarded by lock)
  std::atomic<int32_t> quit{0};  // the caller stops the helpers

  int compare(const unsigned char *a, const unsigned char *b) const {
    return bytes ? bytes_cmp(a, b, cmplen) : rq->kd->compare(rq->kd, a, b);
  }
  bool stopped() const {
    return quit.load(std::memory_order_relaxed) != 0 ||
           (rq->stop != nullptr && rq->stop->load(std::memory_order_relaxed) != 0);
  }
};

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

// Merges slice s into its place in the output. 0 or 1025.
template <bool Bytes, int W>
hs_rc_t merge_slice(Shared &sh, int32_t s) {
  const pps_pmerge_t &rq = *sh.rq;
  const int32_t R = rq.runs;
  const size_t w = static_cast<size_t>(rq.entlen);
  int32_t L = 1;
  while (L < R) L <<= 1;
  Leaf leafbuf[64];
  int32_t loserbuf[64];
  std::vector<Leaf> leafvec;
  std::vector<int32_t> loservec;
  Leaf *leaf = leafbuf;
  int32_t *loser = loserbuf;
  if (L > 64) {
    leafvec.resize(static_cast<size_t>(L));
    loservec.resize(static_cast<size_t>(L));
    leaf = leafvec.data();
    loser = loservec.data();
  }
  for (int32_t r = 0; r < L; ++r) {
    Leaf &f = leaf[r];
    f = Leaf{nullptr, nullptr, ~uint64_t{0}};
    if (r >= R) continue;
    const int64_t lo = sh.cut[static_cast<size_t>(s) * R + r], hi = sh.cut[static_cast<size_t>(s + 1) * R + r];
    if (lo >= hi) continue;
    f.at = rq.base[r] + static_cast<size_t>(lo) * w;
    f.end = rq.base[r] + static_cast<size_t>(hi) * w;
    f.first = prefix(f.at, sh.cmplen);
  }
  // Build: the winner of every subtree from the leaves up, losers kept at the inner nodes.
  std::vector<int32_t> win(static_cast<size_t>(2 * L));
  for (int32_t r = 0; r < L; ++r) win[static_cast<size_t>(L + r)] = r;
  for (int32_t i = L - 1; i >= 1; --i) {
    const int32_t a = win[static_cast<size_t>(2 * i)], b = win[static_cast<size_t>(2 * i + 1)];
    if (beats<Bytes>(sh, leaf, b, a)) {
      win[static_cast<size_t>(i)] = b;
      loser[i] = a;
    } else {
      win[static_cast<size_t>(i)] = a;
      loser[i] = b;
    }
  }
  int32_t top = L > 1 ? win[1] : 0;
  unsigned char *out = rq.out + static_cast<size_t>(sh.offset[static_cast<size_t>(s)]) * w;
  const int64_t total = sh.offset[static_cast<size_t>(s) + 1] - sh.offset[static_cast<size_t>(s)];
  for (int64_t done = 0; done < total; ++done) {
    if ((done & (kStopEvery - 1)) == 0 && done > 0 && sh.stopped()) return SOR_RC_STOP;
    Leaf &f = leaf[top];
    copy_entry<W>(out, f.at, w);
    out += w;
    f.at += w;
    if (f.at == f.end) {
      f.at = nullptr;
      f.first = ~uint64_t{0};
    } else {
      f.first = prefix(f.at, sh.cmplen);
    }
    // Replay: the taken leaf plays the losers on its way up.
    int32_t cur = top;
    for (int32_t i = (cur + L) >> 1; i >= 1; i >>= 1) {
      const int32_t l = loser[i];
      if (beats<Bytes>(sh, leaf, l, cur)) {
        loser[i] = cur;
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
    finish(sh, s, sh.stopped() ? SOR_RC_STOP : merge_one(sh, s));
  }
  return nullptr;
}

// The first run position whose entry is not below `key`.
int64_t lower_bound(const Shared &sh, int32_t r, const unsigned char *key) {
  const pps_pmerge_t &rq = *sh.rq;
  int64_t lo = 0, hi = rq.count[r];
  const size_t w = static_cast<size_t>(rq.entlen);
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (sh.compare(rq.base[r] + static_cast<size_t>(mid) * w, key) < 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

}  // namespace

hs_rc_t ppspmerge(const pps_pmerge_t *rq) {
  Shared sh;
  sh.rq = rq;
  sh.bytes = hskbbytecmp(rq->kd) != 0;
  sh.cmplen = rq->kd->cmplen;
  const int32_t R = rq->runs;
  const int32_t T = std::max(1, rq->threads);
  int64_t total = 0;
  for (int32_t r = 0; r < R; ++r) total += rq->count[r];
  // Splitters: evenly spaced entries of every run, ordered, taken at even ranks.
  int32_t S = T == 1 ? 1 : T * kSlicesPerThread;
  if (total < static_cast<int64_t>(S) * 4096) S = static_cast<int32_t>(std::max<int64_t>(1, total / 4096));
  std::vector<const unsigned char *> sample;
  const int32_t per = 16 * S;
  for (int32_t r = 0; r < R && S > 1; ++r) {
    const int64_t n = rq->count[r];
    for (int32_t k = 1; k <= per && n > 0; ++k)
      sample.push_back(rq->base[r] + static_cast<size_t>((n * k) / (per + 1)) * static_cast<size_t>(rq->entlen));
  }
  std::sort(sample.begin(), sample.end(),
            [&](const unsigned char *a, const unsigned char *b) { return sh.compare(a, b) < 0; });
  sh.nslices = S;
  sh.cut.assign(static_cast<size_t>(S + 1) * R, 0);
  for (int32_t r = 0; r < R; ++r) sh.cut[static_cast<size_t>(S) * R + r] = rq->count[r];
  for (int32_t s = 1; s < S; ++s) {
    const unsigned char *key = sample[sample.size() * static_cast<size_t>(s) / static_cast<size_t>(S)];
    for (int32_t r = 0; r < R; ++r) {
      int64_t at = lower_bound(sh, r, key);
      // Cuts never go back: equal splitters give empty slices.
      at = std::max(at, sh.cut[static_cast<size_t>(s - 1) * R + r]);
      sh.cut[static_cast<size_t>(s) * R + r] = at;
    }
  }
  sh.offset.assign(static_cast<size_t>(S) + 1, 0);
  for (int32_t s = 0; s <= S; ++s)
    for (int32_t r = 0; r < R; ++r) sh.offset[static_cast<size_t>(s)] += sh.cut[static_cast<size_t>(s) * R + r];
  sh.done.assign(static_cast<size_t>(S), 1);

  // Helpers: every thread but the caller's.
  std::vector<hs_thread_t *> helpers;
  for (int32_t t = 1; t < T && t < S; ++t) {
    hs_thread_t *th = nullptr;
    if (hsthrcreate(nullptr, nullptr, helper, &sh, 0, &th) != 0 || th == nullptr) {
      hslog("ppssort: thread create failed: errno=%d\n", errno);
      break;
    }
    helpers.push_back(th);
  }
  hs_rc_t rc = 0;
  for (int32_t s = 0; s < S && rc == 0; ++s) {
    hs_rc_t st = 1;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(sh.lock);
        st = sh.done[static_cast<size_t>(s)];
        if (st != 1) break;
        // Slice s is being merged by a helper when it was claimed already: wait for it.
        if (sh.next.load() > s) {
          sh.cv.wait(hold, [&] { return sh.done[static_cast<size_t>(s)] != 1; });
          st = sh.done[static_cast<size_t>(s)];
          break;
        }
      }
      int32_t c = sh.next.load();
      if (c <= s && sh.next.compare_exchange_strong(c, c + 1))
        finish(sh, c, sh.stopped() ? SOR_RC_STOP : merge_one(sh, c));
    }
    if (st != 0) {
      rc = st;
      break;
    }
    const int64_t n = sh.offset[static_cast<size_t>(s) + 1] - sh.offset[static_cast<size_t>(s)];
    const size_t at = static_cast<size_t>(sh.offset[static_cast<size_t>(s)]) * static_cast<size_t>(rq->entlen);
    if (n > 0) rc = rq->deliver(rq->arg, rq->out + at, n);
  }
  sh.quit.store(1);
  for (hs_thread_t *th : helpers) hsthrjoin(th, &th, nullptr);
  return rc;
}
