// Hybrid index readers beside writers on concurrent-access tables: eight worker threads of one read handle
// evaluate every segment while another handle of the process adds rows, and after each of its flushes
// every worker resynchronises its own key tree before it reads; a reader process that opens the index
// during another process's append pass gets the warning 1282, reads rows or a status, and after the pass
// sees every row.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ixhyrd.h"
#include "ixhyupd.h"
#include "ixupd_test.h"

namespace {

using ixupdtest::kRowLen;

constexpr int64_t S = 64, kBase = 3000, kBatch = 700;
constexpr int32_t W = 8, kRounds = 5;
double val(int64_t r) { return static_cast<double>((r * 37) % 23); }

std::vector<int64_t> rows_of_set(ix_rowset_t *s) {
  std::vector<int64_t> v;
  if (s == nullptr || !ixslrewind(s)) return v;
  int64_t buf[256];
  for (;;) {
    int32_t n = 256;
    const hs_rc_t rc = ixslnext(s, buf, &n);
    if (rc != 0 && rc != 1) return {-1};
    v.insert(v.end(), buf, buf + n);
    if (rc != 0 || n == 0) break;
  }
  return v;
}

class HyConc : public ixupdtest::IxTable {
 protected:
  void SetUp() override {
    IxTable::SetUp();
    alarm(600);  // a lock never released ends the test instead of hanging it
  }
  void TearDown() override {
    alarm(0);
    IxTable::TearDown();
  }
  static da_openreq_t req(int mode) {
    da_openreq_t r = datest::request("sh", mode);
    r.org = 1;
    return r;
  }
  // The concurrent-access table with kBase rows and a finished hybrid index on AMOUNT.
  void make_table() {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = req(1);
    r.dmrows = S;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, 3, v), 0);
    fill(fid, kBase, val);
    const int32_t amount[1] = {3};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, amount, nullptr, nullptr, 1024, &h), 0);
    std::vector<uint8_t> all = rows(1, kBase, val);
    int32_t k = static_cast<int32_t>(kBase);
    ASSERT_EQ(h->IXADD(h, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, kBase, &st), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
  const da_idxname_t ix = idxname("ix");
  // The writer process: opens the table for update, appends kBatch rows and adds their keys (the index's pass
  // is running), says so on `out`, waits for a byte on `in`, ends the pass and says so again.
  static int writer(const std::string &libdir, int in, int out) {
    da_libparm_t lp;
    lp.path = libdir;
    da_lib_t *l2 = nullptr;
    if (daoplib(&lp, &l2) != 0) return 1;
    da_openreq_t r = datest::request("sh", 4);
    r.org = 1;
    da_fid_t *w = nullptr;
    const hs_rc_t orc = daropen(l2, &r, nullptr, &w);
    if ((orc != 0 && orc != DA_RC_IDXCHECK) || w == nullptr) return 2;
    ix_upd_t *h = nullptr;
    const da_idxname_t name = idxname("ix");
    if (ixappnd(w, &name, 0, nullptr, 1024, &h) != 0) return 3;
    if (write_rows(w, kBatch, val) != 0) return 4;
    std::vector<uint8_t> more(static_cast<size_t>(kBatch) * kRowLen);
    for (int64_t i = 0; i < kBatch; ++i) ixupdtest::make_row(more.data() + i * kRowLen, kBase + 1 + i, val(kBase + 1 + i));
    int32_t k = static_cast<int32_t>(kBatch);
    if (h->IXADD(h, more.data(), kBase + 1, &k) != 0) return 5;
    char c = 0;
    if (write(out, "p", 1) != 1 || read(in, &c, 1) != 1) return 6;
    ix_stat_t st;
    if (h->IXFINISH(h, kBase + kBatch, &st) != 0) return 7;
    if (darclos(w) != 0) return 8;
    dafrlib(l2);
    return write(out, "e", 1) == 1 ? 0 : 9;
  }
};

TEST_F(HyConc, EightWorkersFollowAnotherHandlesFlushes) {
  make_table();
  if (HasFatalFailure()) return;
  da_openreq_t r = req(4);
  da_fid_t *fid = nullptr;
  const hs_rc_t orc = daropen(lib, &r, nullptr, &fid);
  ASSERT_TRUE(orc == 0 || orc == DA_RC_IDXCHECK) << orc;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, W, nullptr, &f), 0);
  auto *rd = static_cast<ix_hyrd_t *>(f->priv);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 1024, &h), 0);
  const std::string k10 = key_of(f->keydesc, 10, false);
  // The rows of a segment whose AMOUNT is at least 10, among the first `total` rows.
  auto want_of = [](int64_t s, int64_t total) {
    std::vector<int64_t> v;
    for (int64_t x = s * S + 1; x <= std::min(total, (s + 1) * S); ++x)
      if (val(x) >= 10) v.push_back(x);
    return v;
  };
  std::atomic<int64_t> total{kBase};
  std::atomic<int64_t> bad{0}, stale_seen{0}, evaluated{0};
  std::barrier sync(W + 1);
  std::vector<std::thread> th;
  for (int32_t w = 0; w < W; ++w) {
    th.emplace_back([&, w]() {
      for (int round = 0; round <= kRounds; ++round) {
        sync.arrive_and_wait();  // the writer flushed (or, in round 0, nothing yet)
        // This worker's tree was marked stale by the flush and is resynchronised by its first read.
        if (round > 0 && rd->stale[w].load() != 0) ++stale_seen;
        const int64_t n = total.load();
        const int64_t segs = (n + S - 1) / S;
        for (int64_t s = w; s < segs; s += W) {
          ix_rowset_t *set = nullptr;
          ixslnew(&set);
          ix_range_t q;
          q.set = set;
          q.key = k10.data();
          q.keylen = int32_t(k10.size());
          q.kind = IX_GE;
          q.start = s * S + 1;
          if (f->initseg(f, &q, w, 0) != 0 || rows_of_set(set) != want_of(s, n)) ++bad;
          ixslfree(set);
          ++evaluated;
        }
        if (round > 0 && rd->stale[w].load() != 0) ++bad;
        sync.arrive_and_wait();  // done with this round
      }
    });
  }
  for (int round = 0; round <= kRounds; ++round) {
    sync.arrive_and_wait();
    // While the workers evaluate, the other handle appends the next batch of rows and adds their keys.
    std::vector<uint8_t> more;
    int64_t first = total.load() + 1;
    if (round < kRounds) {
      ASSERT_EQ(write_rows(fid, kBatch, val), 0);
      more = rows(first, kBatch, val);
      int32_t k = static_cast<int32_t>(kBatch);
      ASSERT_EQ(h->IXADD(h, more.data(), first, &k), 0);
    }
    sync.arrive_and_wait();
    if (round == kRounds) break;
    // The pass ends and readers are told while the workers wait for their next round.
    ASSERT_EQ(h->IXFLUSH(h, 0x8), 0);
    total += kBatch;
  }
  for (auto &t : th) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(stale_seen.load(), int64_t(W) * kRounds) << "every worker saw each flush";
  EXPECT_GT(evaluated.load(), 0);
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, total.load(), &st), 0);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// The conditions the looping workers evaluate, one per segment in turn: a comparison through initseg, or
// two bounds through pnt.
struct LoopCond {
  int32_t kind;       // IX_* of the comparison, or -1 for the two bounds (lo, hi]
  double a, b;        // the value compared with; the bounds
  bool (*match)(double v, double a, double b);
};
const LoopCond kLoopConds[] = {
    {IX_GE, 10, 0, [](double v, double a, double) { return v >= a; }},
    {IX_EQ, 5, 0, [](double v, double a, double) { return v == a; }},
    {IX_LT, 7, 0, [](double v, double a, double) { return v < a; }},
    {IX_NE, 3, 0, [](double v, double a, double) { return v != a; }},
    {-1, 4, 17, [](double v, double a, double b) { return v > a && v <= b; }},
};

TEST_F(HyConc, WorkersLoopingWhileAnotherHandleFlushes) {
  make_table();
  if (HasFatalFailure()) return;
  da_openreq_t r = req(4);
  da_fid_t *fid = nullptr;
  const hs_rc_t orc = daropen(lib, &r, nullptr, &fid);
  ASSERT_TRUE(orc == 0 || orc == DA_RC_IDXCHECK) << orc;
  ix_file_t *f = nullptr;
  ASSERT_EQ(ixopen(fid, &ix, 0, W, nullptr, &f), 0);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, 1024, &h), 0);
  constexpr int64_t kBig = 64 * S;  // each flush adds 64 segments of rows
  struct Keys {
    std::string a, b;
  };
  std::vector<Keys> keys;
  for (const LoopCond &c : kLoopConds) keys.push_back({key_of(f->keydesc, c.a, false), key_of(f->keydesc, c.b, false)});
  // The rows of segment s among the first `total` rows that satisfy condition c.
  auto want_of = [](const LoopCond &c, int64_t s, int64_t total) {
    std::vector<int64_t> v;
    for (int64_t x = s * S + 1; x <= std::min(total, (s + 1) * S); ++x)
      if (c.match(val(x), c.a, c.b)) v.push_back(x);
    return v;
  };
  // Rows flushed (every reader may rely on them once this says so); the workers' finished passes.
  std::atomic<int64_t> flushed{kBase};
  std::atomic<bool> stop{false};
  std::atomic<int64_t> passes[W];
  for (auto &p : passes) p.store(0);
  std::atomic<int64_t> bad{0}, evaluated{0};
  std::mutex failmtx;
  std::string firstfail;
  auto fail = [&](const std::string &what) {
    ++bad;
    std::lock_guard<std::mutex> g(failmtx);
    if (firstfail.empty()) firstfail = what;
  };
  std::vector<std::thread> th;
  for (int32_t w = 0; w < W; ++w) {
    th.emplace_back([&, w]() {
      int64_t turn = w;
      while (!stop.load()) {
        // Every segment of what is flushed and of the batch a flush may be writing.
        const int64_t segs = (flushed.load() + kBig + S - 1) / S;
        for (int64_t s = w; s < segs && !stop.load(); s += W, ++turn) {
          const LoopCond &c = kLoopConds[turn % std::size(kLoopConds)];
          const Keys &k = keys[turn % std::size(kLoopConds)];
          const int64_t lo = flushed.load();  // flushed before the evaluation began
          ix_rowset_t *set = nullptr;
          ixslnew(&set);
          ix_range_t q, q2;
          q.set = set;
          q.start = s * S + 1;
          hs_rc_t rc;
          if (c.kind >= 0) {
            q.key = k.a.data();
            q.keylen = int32_t(k.a.size());
            q.kind = c.kind;
            rc = f->initseg(f, &q, w, 0);
          } else {
            q.key = k.a.data();
            q.keylen = int32_t(k.a.size());
            q.kind = IX_GT;
            q2.key = k.b.data();
            q2.keylen = int32_t(k.b.size());
            q2.kind = IX_LE;
            rc = f->pnt(f, &q, &q2, w);
          }
          if (rc == IX_RC_NOSEG && s * S >= lo) {
            // A segment the flushed rows do not reach yet.
          } else if (rc != 0) {
            fail("segment " + std::to_string(s) + ": status " + std::to_string(rc));
          } else {
            // Every matching row flushed before the evaluation, nothing past the batch being flushed.
            const std::vector<int64_t> got = rows_of_set(set), need = want_of(c, s, lo);
            const std::vector<int64_t> may = want_of(c, s, lo + kBig);
            bool ok = std::includes(got.begin(), got.end(), need.begin(), need.end()) &&
                      std::includes(may.begin(), may.end(), got.begin(), got.end());
            // "Not equal" complements within the table's rows, which may hold the batch before the index does:
            // a row of that batch may come back whatever its value.
            if (c.kind == IX_NE)
              ok = std::includes(got.begin(), got.end(), need.begin(), need.end()) &&
                   std::all_of(got.begin(), got.end(), [&](int64_t x) {
                     return x > lo ? x <= lo + kBig : std::binary_search(need.begin(), need.end(), x);
                   });
            if (!ok)
              fail("segment " + std::to_string(s) + " condition " + std::to_string(turn % std::size(kLoopConds)) +
                   ": " + std::to_string(got.size()) + " rows, at least " + std::to_string(need.size()) +
                   ", at most " + std::to_string(may.size()));
          }
          ixslfree(set);
          ++evaluated;
        }
        ++passes[w];
      }
    });
  }
  bool wrote = true;
  for (int round = 0; round < kRounds && wrote; ++round) {
    // The other handle appends a batch of rows and adds their keys, then ends the pass while the workers read.
    const int64_t first = flushed.load() + 1;
    std::vector<uint8_t> more = rows(first, kBig, val);
    int32_t n = static_cast<int32_t>(kBig);
    wrote = write_rows(fid, kBig, val) == 0 && h->IXADD(h, more.data(), first, &n) == 0 && h->IXFLUSH(h, 0x8) == 0;
    EXPECT_TRUE(wrote) << "round " << round;
    flushed += kBig;
    // Every worker finishes two passes over its segments (one begun after the flush) before the next batch.
    int64_t seen[W];
    for (int32_t w = 0; w < W; ++w) seen[w] = passes[w].load();
    for (int32_t w = 0; w < W; ++w)
      while (passes[w].load() < seen[w] + 2) std::this_thread::yield();
  }
  stop.store(true);
  for (auto &t : th) t.join();
  EXPECT_EQ(bad.load(), 0) << firstfail;
  EXPECT_GT(evaluated.load(), 0);
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, flushed.load(), &st), 0);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyConc, AReaderProcessBesideAnAppendPass) {
  make_table();
  if (HasFatalFailure()) return;
  int toc[2], tow[2];
  ASSERT_EQ(pipe(toc), 0);
  ASSERT_EQ(pipe(tow), 0);
  const std::string libdir = dir;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(writer(libdir, tow[0], toc[1]));
  char c = 0;
  ASSERT_EQ(read(toc[0], &c, 1), 1) << "the writer stopped";
  ASSERT_EQ(c, 'p');
  // The reader process opens the index during the pass (in share mode): the warning, and rows or a status.
  da_openreq_t r = req(0);
  da_fid_t *fid = nullptr;
  hs_rc_t rc = daropen(lib, &r, nullptr, &fid);
  ASSERT_TRUE(rc == 0 || rc == DA_RC_IDXCHECK) << rc;
  ix_file_t *f = nullptr;
  rc = ixopen(fid, &ix, 0, 2, nullptr, &f);
  EXPECT_EQ(rc, IX_RC_UNFINISHED);
  if (f != nullptr) {
    int64_t rows[512];
    int64_t got = 0;
    if (f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
      for (int guard = 0; guard < 1000; ++guard) {
        int32_t n = 512;
        if (f->IXGGETPNT(f, nullptr, nullptr, rows, &n) != 0 || n == 0) break;
        for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(rows[i] >= 1 && rows[i] <= kBase + kBatch) << rows[i];
        got += n;
      }
    }
    EXPECT_LE(got, kBase + kBatch);
    EXPECT_EQ(ixclose(f), 0);
  }
  EXPECT_EQ(darclos(fid), 0);
  ASSERT_EQ(write(tow[1], "g", 1), 1);
  ASSERT_EQ(read(toc[0], &c, 1), 1) << "the writer stopped";
  EXPECT_EQ(c, 'e');
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // After the pass every row is there.
  fid = nullptr;
  rc = daropen(lib, &r, nullptr, &fid);
  ASSERT_TRUE(rc == 0 || rc == DA_RC_IDXCHECK) << rc;
  ASSERT_EQ(ixopen(fid, &ix, 0, 2, nullptr, &f), 0);
  ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
  std::vector<int64_t> all;
  int64_t rows[512];
  for (;;) {
    int32_t n = 512;
    ASSERT_EQ(f->IXGGETPNT(f, nullptr, nullptr, rows, &n), 0);
    if (n == 0) break;
    all.insert(all.end(), rows, rows + n);
  }
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want(static_cast<size_t>(kBase + kBatch));
  for (size_t i = 0; i < want.size(); ++i) want[i] = int64_t(i) + 1;
  EXPECT_EQ(all, want);
  EXPECT_EQ(ixclose(f), 0);
  EXPECT_EQ(darclos(fid), 0);
  for (int fd : {toc[0], toc[1], tow[0], tow[1]}) close(fd);
}

}  // namespace
