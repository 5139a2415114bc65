// The sorted COPY's writers (see sqpsort.h): the batch callback of the sort, the writer threads with their
// partition-bounded chunks, and the run of one sorted copy with its tear-down.
#include "sqpsort.h"

#include <algorithm>
#include <cstring>

#include "damdf.h"
#include "dariom.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "vnlocal.h"
#include "xpline.h"

namespace {

constexpr hs_rc_t kNoSort = hs_rc(0x8001000B);
constexpr hs_rc_t kKernel = hs_rc(0x80010005);

// The slot's block buffer and output stream, made at its first use.
hs_rc_t ready(sqp_sortcopy_t *s, sqp_sortthr_t *t) {
  if (t->cur != nullptr) return 0;
  t->rowsperblock = std::max(1, s->blockbytes / std::max(s->reclen, 1));
  t->block.assign(static_cast<size_t>(t->rowsperblock) * static_cast<size_t>(s->reclen), 0);
  return sqpcopyopen(s->tgt, static_cast<int32_t>(t->block.size()), t->block.data(), 0, &t->cur);
}

// Writes `count` rows (one every `stride` bytes) in blocks; `at` the first output row, or -1 to append.
hs_rc_t writerows(sqp_sortcopy_t *s, sqp_sortthr_t *t, const uint8_t *rows, int32_t stride, int64_t count,
                  int64_t at) {
  hs_rc_t rc = ready(s, t);
  while (rc == 0 && count > 0) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, t->rowsperblock));
    uint8_t *b = t->block.data();
    for (int32_t i = 0; i < n; ++i) std::memcpy(b + static_cast<size_t>(i) * s->reclen, rows + int64_t{i} * stride, static_cast<size_t>(s->reclen));
    t->cur->vec.pos = at;
    rc = sqpcopyflush(t->cur, n);
    rows += int64_t{n} * stride;
    count -= n;
    t->written += n;
    if (at > 0) at += n;
  }
  return rc;
}

}  // namespace

sqp_sortvec_t *sqpsortvec(void) {
  static sqp_sortvec_t v{};
  return &v;
}

int64_t sqpsortchunk(int64_t rpp, int64_t next, int64_t left) {
  if (rpp <= 0) return left;
  const int64_t end = (next + rpp - 1) / rpp * rpp;  // the last row of next's partition
  return std::min(left, end - next + 1);
}

void sqpsortout(sqp_sortthr_t *t) {
  sqp_sortcopy_t *s = t->owner;
  hs_rc_t rc = ready(s, t);
  std::unique_lock<std::mutex> g(s->lock);
  if (rc != 0 && s->firsterr == 0) s->firsterr = rc;
  for (;;) {
    if (s->firsterr != 0) break;
    if (s->left <= 0) {
      ++s->waiting;
      s->avail.wait(g);
      --s->waiting;
      continue;
    }
    const int64_t n = sqpsortchunk(s->rpp, s->nextrow, s->left);
    const int64_t at = s->nextrow;
    const uint8_t *rows = s->next;
    const int32_t stride = s->stride;
    s->nextrow += n;
    s->taken += n;
    s->left -= n;
    s->next += n * stride;
    ++s->writing;
    g.unlock();
    rc = writerows(s, t, rows, stride, n, at);
    g.lock();
    --s->writing;
    if (rc != 0 && s->firsterr == 0) s->firsterr = rc;
    if (s->firsterr == 0 && s->writing == 0 && s->left <= 0) s->done.notify_one();
  }
  // On an error (or the stop) every waiting thread and the producer wake.
  s->avail.notify_all();
  s->done.notify_one();
}

hs_rc_t SetupSorted(void *user, const uint8_t *rows, int32_t stride, int64_t count) {
  auto *s = static_cast<sqp_sortcopy_t *>(user);
  if (!s->setup) {
    // As many writers as the partitions one batch spans, each writing whole chunks of one partition.
    int64_t n = s->rpp > 0 ? (count + s->rpp - 1) / s->rpp : 1;
    n = std::clamp<int64_t>(n, 1, std::max(1, s->maxthreads));
    s->slots.resize(static_cast<size_t>(n));
    for (size_t i = 0; i < s->slots.size(); ++i) {
      s->slots[i].owner = s;
      s->slots[i].no = static_cast<int32_t>(i);
    }
    s->setup = true;
    if (n > 1) {
      // The files are extended ahead, so that every writer writes at fixed positions.
      if (const hs_rc_t rc = sqpcopyext(s->tgt, s->rows); rc != 0) {
        s->firsterr = rc;
        return rc;
      }
      for (sqp_sortthr_t &t : s->slots) {
        try {
          t.thread = std::thread(sqpsortout, &t);
        } catch (...) {
          hslog("SetupSorted: thread create failed: errno=%d\n", 0);
          std::lock_guard<std::mutex> g(s->lock);
          s->firsterr = kKernel;
          return kKernel;
        }
      }
    }
  }
  s->handed += count;
  if (s->slots.size() > 1) {
    std::unique_lock<std::mutex> g(s->lock);
    if (s->firsterr != 0) return s->firsterr;
    s->next = rows;
    s->stride = stride;
    s->left = count;
    s->avail.notify_all();
    s->done.wait(g, [s] { return s->firsterr != 0 || (s->left <= 0 && s->writing == 0); });
    return s->firsterr;
  }
  // One writer: the batch appended here.
  const hs_rc_t rc = writerows(s, &s->slots[0], rows, stride, count, -1);
  if (rc != 0) {
    s->firsterr = rc;
    return rc;
  }
  s->nextrow += count;
  s->taken += count;
  return 0;
}

hs_rc_t sqpsortcopy(vn_mem_t *src, vn_mem_t *tgt, int64_t first, int64_t last, int32_t nkeys, const int32_t *keys,
                    std::atomic<int32_t> *stop, int32_t maxthreads, bool stats) {
  const sqp_sortvec_t *v = sqpsortvec();
  if (v->sort == nullptr) return kNoSort;
  sqp_sortcopy_t s;
  s.tgt = tgt;
  const da_dshdr_t &h = *tgt->fid->hdr;
  s.reclen = static_cast<int32_t>(h.rowlen);
  s.rpp = dariorpp(h);
  const int64_t srows = src->fid->hdr->rows;
  const int64_t lo = std::max<int64_t>(first, 1), hi = last > 0 ? std::min(last, srows) : srows;
  s.rows = std::max<int64_t>(hi - lo + 1, 0);
  s.maxthreads = maxthreads > 0 ? maxthreads : static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency()));
  const int32_t bs = h.blocklen > 0 ? static_cast<int32_t>(h.blocklen) : 65536;
  s.blockbytes = std::max(bs, 65536);
  hs_rc_t rc = v->sort(src->fid, stop, first, last, nkeys, keys, SetupSorted, &s);
  const hs_rc_t erc = sqpsortend(&s, stats);
  if (rc == 0) rc = erc;
  // Pre-extended files hold exactly the rows to copy: a sort that delivered fewer would leave rows unwritten.
  if (rc == 0 && s.slots.size() > 1 && s.taken != s.rows) rc = kKernel;
  return rc;
}

hs_rc_t sqpsortend(sqp_sortcopy_t *s, bool stats) {
  {
    std::lock_guard<std::mutex> g(s->lock);
    if (s->firsterr == 0) s->firsterr = -1;
    s->avail.notify_all();
  }
  for (sqp_sortthr_t &t : s->slots)
    if (t.thread.joinable()) t.thread.join();
  hs_rc_t rc = s->firsterr == -1 ? 0 : s->firsterr;
  for (sqp_sortthr_t &t : s->slots) {
    const hs_rc_t crc = sqpcopyclose(t.cur);
    t.cur = nullptr;
    if (rc == 0 && crc != 0) rc = crc;
    if (stats)
      xpnote("STORE THREAD STATS: THREAD NO=%d WORK FACTOR=%4.2f", t.no,
             s->taken > 0 ? static_cast<double>(t.written) / static_cast<double>(s->taken) : 0.0);
  }
  return rc;
}
