// A small WHERE executor for tests and benchmarks: runs a plan made by whinit by its strategy bits (EVAL1 per
// segment with WHERE threads and the segment list, EVAL3 and EVAL4 segment by segment in one thread, EVAL2
// row evaluation of the residual tree) and a plain full scan with wheval beside it. Rows come back as sorted
// row numbers. As the server's WHERE threads do, every thread calls the index operations with its own worker
// number and takes no lock around them: per-segment evaluation and pre-evaluated sets of different segments
// run at once, over the index handles the plan opened.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "daiocb.h"
#include "daliom.h"
#include "dariom.h"
#include "ixfile.h"
#include "ixhysegl.h"
#include "ixrowset.h"
#include "wheval.h"
#include "whnode.h"
#include "whplan.h"
#include "whprepfn.h"

namespace whexec {

// 1 when evaluating the tree writes into its nodes (function calls, concatenation, LIKE patterns), so that
// threads sharing it take turns.
inline bool writes(const wh_node_t *n) {
  if (n == nullptr) return false;
  if (n->kind == WH_FLST || n->kind == WH_CONC || n->kind == WH_LIKE || n->kind == WH_NLKE) return true;
  const int32_t k = whkidcount(n);
  for (int32_t i = 0; i < k; ++i) {
    if (writes(whgetkid(n, i))) return true;
  }
  return false;
}

// Prepares every function call of a tree built outside the planner.
inline hs_rc_t prepare(wh_node_t *n, da_fid_t *fid) {
  if (n == nullptr) return 0;
  const int32_t k = whkidcount(n);
  for (int32_t i = 0; i < k; ++i) {
    hs_rc_t rc = prepare(whgetkid(n, i), fid);
    if (rc != 0) return rc;
  }
  return n->kind == WH_FLST ? whprepfn(n, whtablefns(fid), fid) : 0;
}

// A reading cursor of one thread: batches of rows by position, with their row numbers. The buffers are
// sized by the largest read asked for, on first need and without clearing them: a thread that reads only
// the few rows an index names never pays for a batch buffer.
struct Reader {
  da_iocb_t *cb = nullptr;
  std::unique_ptr<uint8_t[]> buf;
  std::unique_ptr<int64_t[]> nums;
  da_iovec_t el;
  int32_t rowlen = 0, room = 0, cap = 0;
  Reader(da_fid_t *fid, int32_t rows) {
    rowlen = static_cast<int32_t>(fid->hdr->rowlen);
    room = rows;
    if (DAGETIOCB(fid, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb) != 0) std::abort();
  }
  ~Reader() {
    if (cb != nullptr) DAFREEIOCB(cb);
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;
  // Reads up to n (at most room) rows from row `first`; the count read.
  int32_t read(int64_t first, int32_t n) {
    if (n > cap) {
      buf.reset(new uint8_t[static_cast<size_t>(n) * static_cast<size_t>(rowlen)]);
      nums.reset(new int64_t[static_cast<size_t>(n)]);
      cap = n;
    }
    el.buf = buf.get();
    el.rownums = nums.get();
    el.pos = first;
    el.count = n;
    if (DASETBUF(cb, &el, n * rowlen) != 0) std::abort();
    const hs_rc_t rc = DAREADV(cb, 1);
    if (rc != 0 && rc != DA_RC_ENDTAB) {
      std::fprintf(stderr, "whexec: reading %d rows from row %lld: %x\n", n, static_cast<long long>(first),
                   static_cast<unsigned>(rc));
      std::abort();
    }
    return el.count > 0 ? el.count : 0;
  }
  const uint8_t *row(int32_t i) const { return buf.get() + static_cast<size_t>(i) * static_cast<size_t>(rowlen); }
};

inline int64_t segcount(const da_fid_t *fid) {
  const int64_t S = fid->hdr->dmrows, n = fid->hdr->rows;
  return n <= 0 ? 0 : (n + S - 1) / S;
}

// Evaluates tree on the rows a thread reads; under `turn` when the tree writes into its nodes.
struct RowTest {
  const wh_ctx_t *ctx;
  wh_node_t *tree;
  wh_fnstate_t *fs;
  std::mutex *turn;
  bool test(const uint8_t *row) const {
    if (tree == nullptr) return true;
    int truth = 0;
    hs_rc_t rc;
    if (turn != nullptr) {
      std::lock_guard<std::mutex> g(*turn);
      rc = wheval(ctx, tree, row, nullptr, 1, fs, &truth);
    } else {
      rc = wheval(ctx, tree, row, nullptr, 1, fs, &truth);
    }
    if (rc != 0) {
      std::fprintf(stderr, "whexec: row evaluation: %x\n", static_cast<unsigned>(rc));
      std::abort();
    }
    return truth != 0;
  }
};

// The WHERE threads: started on first need and kept for the process, as the server runs its WHERE threads as
// tasks of the kernel's thread pool. A run hands work(t) to workers 0 .. n-1: the calling thread is worker 0
// and the pool's threads 1 .. n-1 join while the run is open. The caller's work(0) returns only once every
// unit of the run has been taken, so it then closes the run and waits only for the workers that joined: a
// short run (a point lookup) ends when its work is done, not when every idle thread has been scheduled.
class Pool {
 public:
  static Pool &get() {
    static Pool p;
    return p;
  }
  void run(int32_t n, const std::function<void(int32_t)> &work) {
    std::lock_guard<std::mutex> one(busy_);  // one run at a time
    {
      std::lock_guard<std::mutex> g(m_);
      while (static_cast<int32_t>(ts_.size()) < n - 1) {
        const auto id = static_cast<int32_t>(ts_.size()) + 1;
        ts_.emplace_back([this, id] { loop(id); });
      }
      work_ = &work;
      n_ = n;
      open_ = true;
      ++gen_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> g(m_);
    open_ = false;
    done_.wait(g, [this] { return active_ == 0; });
    work_ = nullptr;
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto &t : ts_) t.join();
  }

 private:
  void loop(int32_t id) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      wake_.wait(g, [&] { return stop_ || gen_ != seen; });
      if (stop_) return;
      seen = gen_;
      if (!open_ || id >= n_) continue;  // the run is over or needs fewer workers
      ++active_;
      const std::function<void(int32_t)> *w = work_;
      g.unlock();
      (*w)(id);
      g.lock();
      if (--active_ == 0) done_.notify_all();
    }
  }
  std::mutex busy_, m_;
  std::condition_variable wake_, done_;
  std::vector<std::thread> ts_;
  const std::function<void(int32_t)> *work_ = nullptr;
  int32_t n_ = 0, active_ = 0;
  uint64_t gen_ = 0;
  bool open_ = false, stop_ = false;
};

// Runs fn(segment, thread) over the segments, shared by `threads` WHERE threads of the pool.
template <class F>
void oversegs(const std::vector<int64_t> &segs, int32_t threads, F &&fn) {
  std::atomic<size_t> next{0};
  auto work = [&](int32_t t) {
    for (size_t i = next++; i < segs.size(); i = next++) fn(segs[i], t);
  };
  if (threads <= 1) {
    work(0);
    return;
  }
  Pool::get().run(threads, work);
}

// A full scan: every row tested with wheval, `threads` threads over the segments.
inline std::vector<int64_t> scan(da_fid_t *fid, const wh_ctx_t *ctx, wh_node_t *tree, int32_t threads = 1) {
  const int64_t S = fid->hdr->dmrows;
  std::vector<int64_t> segs;
  for (int64_t k = 0; k < segcount(fid); ++k) segs.push_back(k);
  std::mutex turn, out;
  RowTest rt{ctx, tree, whtablefns(fid), writes(tree) && threads > 1 ? &turn : nullptr};
  std::vector<int64_t> rows;
  const int32_t batch = static_cast<int32_t>(std::min<int64_t>(S, 4096));
  std::vector<std::unique_ptr<Reader>> readers;
  for (int32_t t = 0; t < std::max(threads, 1); ++t) readers.emplace_back(new Reader(fid, batch));
  oversegs(segs, threads, [&](int64_t k, int32_t t) {
    Reader &r = *readers[static_cast<size_t>(t)];
    std::vector<int64_t> mine;
    const int64_t end = std::min((k + 1) * S, fid->hdr->rows);
    for (int64_t first = k * S + 1; first <= end;) {
      const int32_t want = static_cast<int32_t>(std::min<int64_t>(batch, end - first + 1));
      const int32_t n = r.read(first, want);
      if (n == 0) break;
      int64_t last = first;
      for (int32_t i = 0; i < n; ++i) {
        const int64_t row = r.nums[static_cast<size_t>(i)];
        if (row > end) break;
        last = row;
        if (rt.test(r.row(i))) mine.push_back(row);
      }
      first = std::max(first + want, last + 1);
    }
    std::lock_guard<std::mutex> g(out);
    rows.insert(rows.end(), mine.begin(), mine.end());
  });
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The plan's executor.
class Exec {
 public:
  Exec(da_fid_t *fid, wh_plan_t *plan, uint32_t flags, int32_t threads, wh_node_t *full = nullptr)
      : fid_(fid), plan_(plan), flags_(flags), threads_(std::max(threads, 1)), full_(full) {}

  std::vector<int64_t> run() {
    std::vector<int64_t> rows;
    if ((flags_ & WH_ALWAYS_FALSE) != 0) return rows;
    const int64_t S = fid_->hdr->dmrows, nseg = segcount(fid_);
    std::vector<int64_t> segs;
    const bool eval1 = (flags_ & EVAL1) != 0;
    if ((flags_ & WH_ALWAYS_TRUE) == 0 && eval1 && plan_->seglist != nullptr) {
      ix_rowset_t *l = plan_->seglist;
      ixslrewind(l);
      int64_t b[256];
      for (;;) {
        int32_t n = 256;
        const hs_rc_t rc = ixslnext(l, b, &n);
        for (int32_t i = 0; i < n; ++i) {
          if (b[i] - 1 < nseg) segs.push_back(b[i] - 1);
        }
        if (rc != 0 || n < 256) break;
      }
      ixslrewind(l);
    } else {
      for (int64_t k = 0; k < nseg; ++k) segs.push_back(k);
    }
    wh_node_t *idx = (flags_ & WH_ALWAYS_TRUE) == 0 && (flags_ & (EVAL1 | EVAL3 | EVAL4)) != 0 ? plan_->idxtree : nullptr;
    wh_node_t *resid = (flags_ & WH_ALWAYS_TRUE) == 0 ? plan_->root : nullptr;
    const bool again = (flags_ & (WH_SEGSOME | WH_SEGNONE)) != 0 && full_ != nullptr;
    // EVAL3 and EVAL4 walk their segments in one thread; segment lists and row evaluation use the threads.
    const int32_t threads = idx != nullptr && !eval1 ? 1 : threads_;
    std::mutex turn, turn2, out;
    RowTest rt{&plan_->ctx, resid, whtablefns(fid_), writes(resid) && threads > 1 ? &turn : nullptr};
    static const wh_ctx_t plain{nullptr, nullptr};
    RowTest ft{&plain, again ? full_ : nullptr, whtablefns(fid_), again && writes(full_) && threads > 1 ? &turn2 : nullptr};
    // Each thread opens its cursor when it gets its first segment.
    std::vector<std::unique_ptr<Reader>> readers(static_cast<size_t>(threads));
    const int32_t batch = static_cast<int32_t>(std::min<int64_t>(S, 4096));
    oversegs(segs, std::min<int32_t>(threads, static_cast<int32_t>(std::max<size_t>(segs.size(), 1))),
             [&](int64_t k, int32_t t) {
      std::unique_ptr<Reader> &rp = readers[static_cast<size_t>(t)];
      if (rp == nullptr) rp.reset(new Reader(fid_, batch));
      Reader &r = *rp;
      std::vector<int64_t> mine;
      const int64_t first = k * S + 1, end = std::min((k + 1) * S, fid_->hdr->rows);
      if (idx != nullptr) {
        ix_rowset_t *set = evalidx(idx, k, t);
        if (set->list.head != nullptr) {
          if (set->segsize < 0) set->segsize = S;
          const hs_rc_t drc = ixsldelbm(fid_, set);
          if (drc != 0) {
            std::fprintf(stderr, "whexec: deleted rows out of a set: %x\n", static_cast<unsigned>(drc));
            std::abort();
          }
        }
        std::vector<int64_t> cand;
        ixslrewind(set);
        int64_t b[512];
        for (;;) {
          int32_t n = 512;
          const hs_rc_t rc = ixslnext(set, b, &n);
          for (int32_t i = 0; i < n; ++i) {
            if (b[i] >= first && b[i] <= end) cand.push_back(b[i]);
          }
          if (rc != 0 || n < 512) break;
        }
        ixslfree(set);
        if (static_cast<int64_t>(cand.size()) * 16 < S) {
          for (int64_t row : cand) {
            if (r.read(row, 1) != 1 || r.nums[0] != row) {
              std::fprintf(stderr, "whexec: row %lld not read\n", static_cast<long long>(row));
              std::abort();
            }
            if (rt.test(r.row(0)) && ft.test(r.row(0))) mine.push_back(row);
          }
        } else {
          readrange(r, first, end, [&](int64_t row, const uint8_t *p) {
            if (std::binary_search(cand.begin(), cand.end(), row) && rt.test(p) && ft.test(p)) mine.push_back(row);
          });
        }
      } else {
        readrange(r, first, end, [&](int64_t row, const uint8_t *p) {
          if (rt.test(p) && ft.test(p)) mine.push_back(row);
        });
      }
      std::lock_guard<std::mutex> g(out);
      rows.insert(rows.end(), mine.begin(), mine.end());
    });
    std::sort(rows.begin(), rows.end());
    return rows;
  }

 private:
  template <class F>
  static void readrange(Reader &r, int64_t first, int64_t end, F &&fn) {
    while (first <= end) {
      const int32_t want = static_cast<int32_t>(std::min<int64_t>(r.room, end - first + 1));
      const int32_t n = r.read(first, want);
      if (n == 0) break;
      int64_t last = first;
      for (int32_t i = 0; i < n; ++i) {
        const int64_t row = r.nums[static_cast<size_t>(i)];
        if (row > end) return;
        last = row;
        fn(row, r.row(i));
      }
      first = std::max(first + want, last + 1);
    }
  }

  static ix_rowset_t *newset() {
    ix_rowset_t *s = nullptr;
    if (ixslnew(&s) != 0) std::abort();
    return s;
  }
  static void combine(ix_rowset_t *&acc, ix_rowset_t *s, int op) {
    if (acc == nullptr) {
      acc = s;
      return;
    }
    if (ixslbool(acc, s, acc, op) != 0) std::abort();
    ixslfree(s);
  }

  struct LeafArg {
    ix_file_t *f;
    ix_rowset_t *acc;
    int64_t start;
    int32_t worker;
  };
  static hs_rc_t perkey(void *arg, const wh_keyvisit_t *k) {
    auto *a = static_cast<LeafArg *>(arg);
    ix_rowset_t *s = newset();
    ix_range_t lo, hi;
    lo.set = s;
    lo.key = k->lo;
    lo.keylen = k->keylen;
    lo.start = a->start;
    hs_rc_t rc;
    if (k->nkeys == 1) {
      lo.kind = k->code;
      rc = a->f->initseg(a->f, &lo, a->worker, 0);
    } else {
      lo.kind = k->locode;
      hi.set = nullptr;
      hi.key = k->hi;
      hi.keylen = k->keylen;
      hi.kind = k->hicode;
      hi.start = a->start;
      rc = a->f->pnt(a->f, &lo, &hi, a->worker);
    }
    if (rc != 0) {
      std::fprintf(stderr, "whexec: index evaluation of segment row %lld: %x\n", static_cast<long long>(a->start),
                   static_cast<unsigned>(rc));
      std::abort();
    }
    combine(a->acc, s, IX_OR);
    return 0;
  }

  // The rows of segment k the INDEX subtree selects.
  ix_rowset_t *evalidx(wh_node_t *n, int64_t k, int32_t t) {
    const int64_t S = fid_->hdr->dmrows;
    if (n->kind == WH_LAND || n->kind == WH_LOR) {
      ix_rowset_t *acc = nullptr;
      for (int32_t i = 0; i < whkidcount(n); ++i) {
        wh_node_t *c = whgetkid(n, i);
        if (c == nullptr || c->plan->usable != 3) continue;
        combine(acc, evalidx(c, k, t), n->kind == WH_LAND ? IX_AND : IX_OR);
      }
      return acc != nullptr ? acc : newset();
    }
    wh_nodeplan_t *p = n->plan;
    ix_file_t *f = p->openidx;
    if (f == nullptr) std::abort();
    if (p->preevaluated) {
      ix_rowset_t *s = newset();
      ix_range_t r;
      r.set = s;
      r.start = k * S + 1;
      r.keylen = p->keylen;
      r.preeval = reinterpret_cast<void *>(static_cast<uintptr_t>(p->prehandle));
      const hs_rc_t rc = f->preevallist(f, &r);
      if (rc != 0) {
        std::fprintf(stderr, "whexec: pre-evaluated rows of segment %lld: %x\n", static_cast<long long>(k),
                     static_cast<unsigned>(rc));
        std::abort();
      }
      return s;
    }
    LeafArg a{f, nullptr, k * S + 1, t};
    const hs_rc_t vrc = whvisitkeys(n, t, perkey, &a);
    if (vrc != 0) {
      std::fprintf(stderr, "whexec: keys of segment %lld: %x\n", static_cast<long long>(k), static_cast<unsigned>(vrc));
      std::abort();
    }
    if (a.acc == nullptr) a.acc = newset();
    if (p->keyclass == 4 || p->keyclass == 5) {
      // NOT IN: the complement of the set's rows within the segment.
      if (a.acc->segsize < 0) a.acc->segsize = S;
      if (ixsegfind(&a.acc->list, k * S + 1) == nullptr) {
        ix_segnode_t *node = ixsegnew(k * S + 1);
        if (node == nullptr || ixsegalloc(S, node) == 0) std::abort();
        node->kind = IX_SEG_RAW;
        ixseglink(&a.acc->list, node);
      }
      if (ixslnot(a.acc, a.acc, IX_NOT, k, S, fid_->hdr->rows) != 0) std::abort();
    }
    return a.acc;
  }

  da_fid_t *fid_;
  wh_plan_t *plan_;
  uint32_t flags_;
  int32_t threads_;
  wh_node_t *full_;
};

}  // namespace whexec
