// Merge of sorted runs: merged output against a stable sort of all runs, inline and threaded, with empty
// runs, ties, tiny and odd buffers, failing readers, the abort flag; and the order of hsdmin / hsdmax.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "hskeybld.h"
#include "hsopt.h"
#include "sormerge.h"

namespace {

// Threaded merges take their locks, conditions and producer thread from the host services.
class SortMerge : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hsgblinit(), 0); }
};

// One sorted run in memory, read record by record; it can be told to fail at a given record.
struct MemRun {
  std::vector<unsigned char> data;
  int32_t reclen = 0;
  size_t next = 0;
  long fail_at = -1;        // index of the record whose read fails
  int32_t fail_code = -1;   // what the reader returns then
  size_t records() const { return reclen ? data.size() / reclen : 0; }
};

int32_t read_mem(void *handle, void **record) {
  auto *r = static_cast<MemRun *>(handle);
  if (r->fail_at >= 0 && r->next == static_cast<size_t>(r->fail_at)) return r->fail_code;
  if (r->next >= r->records()) return 0;
  *record = r->data.data() + r->next * r->reclen;
  ++r->next;
  return r->reclen;
}

// A look into a run's records as a reader with a read buffer gives it: the records after the one read last up
// to the end of its window of kWindow records (the buffer's end), never the record whose read fails. Counts
// the records passed, so that a test can see the merge took stretches this way.
constexpr size_t kWindow = 37;
std::atomic<int64_t> g_passed{0};

int64_t look_mem(void *handle, const void **records) {
  auto *r = static_cast<MemRun *>(handle);
  size_t end = std::min(r->records(), (r->next + kWindow - 1) / kWindow * kWindow);
  if (r->fail_at >= 0) end = std::min(end, static_cast<size_t>(r->fail_at));
  *records = r->data.data() + r->next * static_cast<size_t>(r->reclen);
  return end > r->next ? static_cast<int64_t>(end - r->next) : 0;
}

void pass_mem(void *handle, int64_t n) {
  static_cast<MemRun *>(handle)->next += static_cast<size_t>(n);
  g_passed += n;
}

const sor_runspan_t kMemSpan{look_mem, pass_mem};

// Runs of random records: keys drawn from a small alphabet so that ties between runs are common; the data
// part names the run and the record's place in it, so that the order of ties is visible.
struct Runs {
  int32_t keylen, datalen;
  std::vector<MemRun> runs;
  std::vector<sor_run_t> nodes;
  sor_runlist_t list{};

  Runs(int count, int maxlen, int32_t keylen_, int32_t datalen_, uint32_t seed) : keylen(keylen_), datalen(datalen_) {
    std::mt19937 rng(seed);
    runs.resize(count);
    for (int r = 0; r < count; ++r) {
      int n = maxlen ? static_cast<int>(rng() % (maxlen + 1)) : 0;
      if (r % 7 == 3) n = 0;  // some runs are empty from the start
      std::vector<std::vector<unsigned char>> recs;
      for (int i = 0; i < n; ++i) {
        std::vector<unsigned char> rec(keylen + datalen);
        for (int b = 0; b < keylen; ++b) rec[b] = static_cast<unsigned char>("abc"[rng() % 3]);
        recs.push_back(rec);
      }
      std::sort(recs.begin(), recs.end(), [&](const auto &a, const auto &b) { return std::memcmp(a.data(), b.data(), keylen) < 0; });
      runs[r].reclen = keylen + datalen;
      for (int i = 0; i < n; ++i) {
        for (int b = keylen; b < keylen + datalen; ++b) {
          int byte = b - keylen - 1;  // the run number, then the record's place, low byte first
          recs[i][b] = static_cast<unsigned char>(b == keylen ? r : (byte < 4 ? i >> (8 * byte) : 0));
        }
        runs[r].data.insert(runs[r].data.end(), recs[i].begin(), recs[i].end());
      }
    }
    link();
  }

  void link() {
    nodes.assign(runs.size(), sor_run_t{});
    for (size_t r = 0; r < runs.size(); ++r) nodes[r] = sor_run_t{r + 1 < runs.size() ? &nodes[r + 1] : nullptr, &runs[r]};
    list = sor_runlist_t{static_cast<int32_t>(runs.size()), runs.empty() ? nullptr : &nodes[0]};
  }

  void rewind() {
    for (auto &r : runs) r.next = 0;
  }

  // The expected output: all runs in run order, stably sorted by key.
  std::vector<unsigned char> expected() const {
    int32_t reclen = keylen + datalen;
    std::vector<std::vector<unsigned char>> all;
    for (const auto &r : runs)
      for (size_t i = 0; i < r.records(); ++i) all.emplace_back(r.data.begin() + i * reclen, r.data.begin() + (i + 1) * reclen);
    std::stable_sort(all.begin(), all.end(), [&](const auto &a, const auto &b) { return std::memcmp(a.data(), b.data(), keylen) < 0; });
    std::vector<unsigned char> out;
    for (const auto &a : all) out.insert(out.end(), a.begin(), a.end());
    return out;
  }
};

struct Outcome {
  std::vector<unsigned char> bytes;
  hs_rc_t rc = 0;
  int reads = 0;
};

// Merges everything through a buffer of `capacity` records and collects the output.
Outcome merge_all(Runs &runs, uint32_t type, int64_t capacity, const hs_keybld_t *kb = nullptr,
                  const sor_runspan_t *span = nullptr) {
  runs.rewind();
  sor_mergeparm_t parm{kb, runs.keylen, runs.datalen, nullptr, type, span};
  sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
  EXPECT_NE(m, nullptr);
  Outcome o;
  if (m == nullptr) return o;
  int32_t reclen = runs.keylen + runs.datalen;
  std::vector<unsigned char> buffer(static_cast<size_t>(capacity) * reclen);
  sor_readreq_t req{reclen, capacity, buffer.data(), m};
  for (;;) {
    void *recs = nullptr;
    int64_t n = -1;
    o.rc = sor_read_run_file(&recs, &n, &req);
    ++o.reads;
    if (n > 0) {
      EXPECT_LE(n, capacity);
      auto *p = static_cast<unsigned char *>(recs);
      EXPECT_GE(p, buffer.data());
      EXPECT_LE(p + n * reclen, buffer.data() + buffer.size());
      o.bytes.insert(o.bytes.end(), p, p + n * reclen);
    }
    if (o.rc != 0 || n == 0) break;
  }
  sor_free(m);
  return o;
}

TEST_F(SortMerge, ManyRunsMergeLikeAStableSortInBothModes) {
  struct Case {
    int runs, maxlen;
    int32_t keylen, datalen;
    int64_t capacity;
  } cases[] = {
      {1, 50, 4, 4, 8},     {2, 50, 3, 5, 7},      {3, 40, 2, 5, 1},     {3, 40, 2, 5, 2},
      {5, 100, 1, 5, 3},    {8, 200, 6, 5, 64},    {64, 300, 8, 16, 1000}, {100, 60, 3, 5, 9},
      {257, 40, 2, 6, 4096}, {1000, 20, 4, 5, 333}, {16, 0, 4, 5, 10},      {0, 0, 4, 4, 10},
  };
  uint32_t seed = 1;
  for (const auto &c : cases) {
    SCOPED_TRACE("runs=" + std::to_string(c.runs) + " capacity=" + std::to_string(c.capacity));
    Runs runs(c.runs, c.maxlen, c.keylen, c.datalen, seed++);
    std::vector<unsigned char> want = runs.expected();
    Outcome inl = merge_all(runs, SOR_MERGE_INLINE, c.capacity);
    Outcome thr = merge_all(runs, SOR_MERGE_THREADED, c.capacity);
    Outcome spn = merge_all(runs, SOR_MERGE_THREADED, c.capacity, nullptr, &kMemSpan);
    Outcome ispn = merge_all(runs, SOR_MERGE_INLINE, c.capacity, nullptr, &kMemSpan);
    EXPECT_EQ(inl.rc, 0);
    EXPECT_EQ(thr.rc, 0);
    EXPECT_EQ(spn.rc, 0);
    EXPECT_EQ(ispn.rc, 0);
    EXPECT_TRUE(inl.bytes == want) << "inline output differs";
    EXPECT_TRUE(thr.bytes == want) << "threaded output differs";
    EXPECT_TRUE(spn.bytes == want) << "threaded output through the readers' buffers differs";
    EXPECT_TRUE(ispn.bytes == want) << "inline output through the readers' buffers differs";
  }
}

// Three runs with equal keys in runs 1 and 3: run 1's record comes first; an empty run never wins.
TEST_F(SortMerge, TiesGoToTheLowerRun) {
  Runs runs(0, 0, 1, 1, 0);
  runs.runs.resize(3);
  const unsigned char r0[] = {'k', 0, 'z', 0}, r2[] = {'a', 2, 'k', 2};
  runs.runs[0].data.assign(r0, r0 + 4);
  runs.runs[2].data.assign(r2, r2 + 4);
  for (auto &r : runs.runs) r.reclen = 2;
  runs.link();
  for (uint32_t type : {SOR_MERGE_INLINE, SOR_MERGE_THREADED}) {
    Outcome o = merge_all(runs, type, 3);
    const unsigned char want[] = {'a', 2, 'k', 0, 'k', 2, 'z', 0};
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.bytes, std::vector<unsigned char>(want, want + 8));
  }
}

// A caller's key builder with its own compare routine: runs sorted in descending key order merge descending;
// a fixed builder from hsiterinit gives the same output as no builder.
TEST_F(SortMerge, CallersKeyBuilder) {
  Runs asc(6, 50, 3, 2, 98);
  hs_keybld_t fixed;
  hsiterinit(&fixed, 3, 5);
  sor_mergeparm_t withfixed{&fixed, 0, 0, nullptr, SOR_MERGE_INLINE};
  sor_merge_t *fm = sor_merge_open(&withfixed, &asc.list, read_mem);
  ASSERT_NE(fm, nullptr);
  std::vector<unsigned char> fbuf(5 * 7), fout;
  sor_readreq_t freq{5, 7, fbuf.data(), fm};
  void *fp;
  int64_t fn;
  while (sor_read_run_file(&fp, &fn, &freq) == 0 && fn > 0) fout.insert(fout.end(), static_cast<unsigned char *>(fp), static_cast<unsigned char *>(fp) + fn * 5);
  sor_free(fm);
  EXPECT_TRUE(fout == asc.expected());

  Runs runs(6, 50, 3, 2, 99);
  for (auto &r : runs.runs) {  // reverse each run's records
    std::vector<unsigned char> rev;
    for (size_t i = r.records(); i-- > 0;) rev.insert(rev.end(), r.data.begin() + i * 5, r.data.begin() + (i + 1) * 5);
    r.data = rev;
  }
  hs_keybld_t kb;
  hsiterinit(&kb, 3, 5);
  kb.compare = [](const hs_keybld_t *b, const void *x, const void *y) { return std::memcmp(y, x, b->cmplen); };
  sor_mergeparm_t parm{&kb, 0, 0, nullptr, SOR_MERGE_INLINE};
  sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
  ASSERT_NE(m, nullptr);
  std::vector<unsigned char> buf(5 * 16), out;
  sor_readreq_t req{5, 16, buf.data(), m};
  void *p;
  int64_t n;
  while (sor_read_run_file(&p, &n, &req) == 0 && n > 0) out.insert(out.end(), static_cast<unsigned char *>(p), static_cast<unsigned char *>(p) + n * 5);
  sor_free(m);
  size_t total = 0;
  for (auto &r : runs.runs) total += r.records();
  ASSERT_EQ(out.size(), total * 5);
  for (size_t i = 1; i < total; ++i) EXPECT_GE(std::memcmp(&out[(i - 1) * 5], &out[i * 5], 3), 0) << i;
}

TEST_F(SortMerge, AbortFlagEndsTheNextRead) {
  for (uint32_t type : {SOR_MERGE_INLINE, SOR_MERGE_THREADED}) {
    Runs runs(10, 500, 4, 4, 5);
    int32_t stop = 0;
    sor_mergeparm_t parm{nullptr, 4, 4, &stop, type};
    sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
    ASSERT_NE(m, nullptr);
    std::vector<unsigned char> buf(8 * 20);
    sor_readreq_t req{8, 20, buf.data(), m};
    void *p;
    int64_t n;
    ASSERT_EQ(sor_read_run_file(&p, &n, &req), 0);
    EXPECT_GT(n, 0);
    __atomic_store_n(&stop, 1, __ATOMIC_RELAXED);
    EXPECT_EQ(sor_read_run_file(&p, &n, &req), SOR_RC_STOP);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(sor_read_run_file(&p, &n, &req), SOR_RC_STOP);
    sor_free(m);
  }
}

// A run that fails at its sixth record: the first block comes whole, the second carries the one record read
// before the failure and the status; the status then stays.
TEST_F(SortMerge, ReaderFailureSurfacesWithTheBlockThatNeedsTheRecord) {
  struct Case {
    int32_t code;
    hs_rc_t want;
  } cases[] = {{-1, hs_rc(0x80000408)}, {hs_rc(0x80000227), hs_rc(0x80000227)}};
  for (const auto &c : cases) {
    for (uint32_t type : {SOR_MERGE_INLINE, SOR_MERGE_THREADED}) {
      Runs runs(0, 0, 2, 2, 0);
      runs.runs.resize(1);
      runs.runs[0].reclen = 4;
      for (int i = 0; i < 10; ++i) runs.runs[0].data.insert(runs.runs[0].data.end(), {0, static_cast<unsigned char>(i), 0, 0});
      runs.runs[0].fail_at = 5;
      runs.runs[0].fail_code = c.code;
      runs.link();
      sor_mergeparm_t parm{nullptr, 2, 2, nullptr, type};
      sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
      ASSERT_NE(m, nullptr);
      std::vector<unsigned char> buf(4 * 8);
      sor_readreq_t req{4, 8, buf.data(), m};
      void *p;
      int64_t n;
      req.capacity = 8;
      // With a split buffer the producer fills blocks of 4; inline the caller asks for 4 at a time.
      if (type == SOR_MERGE_INLINE) req.capacity = 4;
      ASSERT_EQ(sor_read_run_file(&p, &n, &req), 0);
      ASSERT_EQ(n, 4);
      EXPECT_EQ(static_cast<unsigned char *>(p)[13], 3);
      EXPECT_EQ(sor_read_run_file(&p, &n, &req), c.want);
      ASSERT_EQ(n, 1);
      EXPECT_EQ(static_cast<unsigned char *>(p)[1], 4);
      EXPECT_EQ(sor_read_run_file(&p, &n, &req), c.want);
      EXPECT_EQ(n, 0);
      sor_free(m);
    }
  }
}

// Many runs (merged in groups by the threaded form): a run failing in its middle gives both forms the same
// records before the failure and the same status; a caller's compare routine orders both alike.
TEST_F(SortMerge, ThreadedAndInlineAgreeOnFailuresAndCallersCompareOverManyRuns) {
  struct Case {
    int runs, failrun;
    int32_t code;
    int64_t capacity;
  } cases[] = {
      {40, 0, -1, 7},    {40, 39, -1, 1000}, {64, 17, hs_rc(0x80000227), 64}, {64, 63, -1, 5},
      {100, 50, hs_rc(0x80000227), 4096}, {33, 16, -1, 2}, {17, 1, -1, 999},
  };
  uint32_t seed = 500;
  for (const auto &c : cases) {
    SCOPED_TRACE("runs=" + std::to_string(c.runs) + " failing run=" + std::to_string(c.failrun));
    Runs runs(c.runs, 300, 3, 5, seed++);
    MemRun &bad = runs.runs[static_cast<size_t>(c.failrun)];
    while (bad.records() < 3) {  // the failing run needs records before and after its failure
      bad.data.insert(bad.data.end(), runs.keylen + runs.datalen, 'c');
    }
    bad.fail_at = static_cast<long>(bad.records() / 2);
    bad.fail_code = c.code;
    const hs_rc_t want = c.code == -1 ? hs_rc(0x80000408) : c.code;
    Outcome inl = merge_all(runs, SOR_MERGE_INLINE, c.capacity);
    Outcome thr = merge_all(runs, SOR_MERGE_THREADED, c.capacity);
    EXPECT_EQ(inl.rc, want);
    EXPECT_EQ(thr.rc, want);
    EXPECT_FALSE(inl.bytes.empty());
    EXPECT_TRUE(inl.bytes == thr.bytes) << "inline " << inl.bytes.size() << " bytes, threaded " << thr.bytes.size();

    bad.fail_at = -1;
    hs_keybld_t kb;
    hsiterinit(&kb, runs.keylen, runs.keylen + runs.datalen);
    kb.compare = [](const hs_keybld_t *b, const void *x, const void *y) { return std::memcmp(x, y, b->cmplen); };
    Outcome kinl = merge_all(runs, SOR_MERGE_INLINE, c.capacity, &kb);
    Outcome kthr = merge_all(runs, SOR_MERGE_THREADED, c.capacity, &kb);
    EXPECT_EQ(kinl.rc, 0);
    EXPECT_EQ(kthr.rc, 0);
    EXPECT_TRUE(kinl.bytes == runs.expected());
    EXPECT_TRUE(kthr.bytes == runs.expected());
  }
}

// Runs as a parallel load writes them: stretches of consecutive keys dealt to the runs, so that one run (and
// one group of runs) wins many records in a row. Some stretches repeat the keys of the one before in another
// run (ties at the stretch edges), and long keys share their first eight bytes so that the later bytes decide.
// Both forms give the stable sort, with the byte order and with a caller's compare routine, through buffers
// that cut stretches anywhere; a run failing in the middle of a stretch gives both the same records before
// the failure and the same status.
TEST_F(SortMerge, StretchesOfConsecutiveKeysMergeLikeAStableSort) {
  struct Case {
    int runs, stretch;
    int32_t keylen;
    int64_t capacity;
  } cases[] = {
      {40, 500, 8, 4096}, {64, 37, 8, 7},  {64, 1000, 12, 1000}, {17, 3, 8, 2},
      {33, 200, 12, 65},  {100, 64, 8, 333}, {5, 2000, 8, 64},
  };
  uint32_t seed = 900;
  for (const auto &c : cases) {
    SCOPED_TRACE("runs=" + std::to_string(c.runs) + " stretch=" + std::to_string(c.stretch) +
                 " keylen=" + std::to_string(c.keylen) + " capacity=" + std::to_string(c.capacity));
    std::mt19937 rng(seed++);
    const int32_t datalen = 4, reclen = c.keylen + datalen;
    Runs runs(0, 0, c.keylen, datalen, 0);
    runs.runs.resize(static_cast<size_t>(c.runs));
    for (auto &r : runs.runs) r.reclen = reclen;
    uint64_t key = 0;
    for (int piece = 0; piece < 12 * c.runs; ++piece) {
      const size_t r = rng() % static_cast<size_t>(c.runs);
      const int n = 1 + static_cast<int>(rng() % static_cast<uint32_t>(2 * c.stretch));
      if (piece > 0 && rng() % 4 == 0) key -= static_cast<uint64_t>(rng() % static_cast<uint32_t>(n + 1));
      for (int i = 0; i < n; ++i, ++key) {
        std::vector<unsigned char> rec(static_cast<size_t>(reclen), 0xA5);  // long keys: 4 equal bytes first
        for (int b = 0; b < 8; ++b) rec[static_cast<size_t>(c.keylen - 8 + b)] = static_cast<unsigned char>(key >> (56 - 8 * b));
        rec[static_cast<size_t>(c.keylen)] = static_cast<unsigned char>(r);
        runs.runs[r].data.insert(runs.runs[r].data.end(), rec.begin(), rec.end());
      }
    }
    for (auto &r : runs.runs) {  // a repeated stretch dealt to the run of the one before goes in its place
      std::vector<std::vector<unsigned char>> recs;
      for (size_t i = 0; i < r.records(); ++i) recs.emplace_back(r.data.begin() + i * reclen, r.data.begin() + (i + 1) * reclen);
      std::stable_sort(recs.begin(), recs.end(), [&](const auto &a, const auto &b) { return std::memcmp(a.data(), b.data(), c.keylen) < 0; });
      r.data.clear();
      for (uint32_t i = 0; i < recs.size(); ++i) {
        std::memcpy(&recs[i][static_cast<size_t>(c.keylen) + 1], &i, 3);
        r.data.insert(r.data.end(), recs[i].begin(), recs[i].end());
      }
    }
    runs.link();
    const std::vector<unsigned char> want = runs.expected();
    hs_keybld_t kb;
    hsiterinit(&kb, c.keylen, reclen);
    kb.compare = [](const hs_keybld_t *b, const void *x, const void *y) { return std::memcmp(x, y, b->cmplen); };
    for (const hs_keybld_t *builder : {static_cast<const hs_keybld_t *>(nullptr), static_cast<const hs_keybld_t *>(&kb)}) {
      Outcome inl = merge_all(runs, SOR_MERGE_INLINE, c.capacity, builder);
      Outcome thr = merge_all(runs, SOR_MERGE_THREADED, c.capacity, builder);
      for (uint32_t type : {SOR_MERGE_THREADED, SOR_MERGE_INLINE}) {
        SCOPED_TRACE(type == SOR_MERGE_INLINE ? "inline through the buffers" : "threaded through the buffers");
        const int64_t before = g_passed.load();
        Outcome spn = merge_all(runs, type, c.capacity, builder, &kMemSpan);
        EXPECT_EQ(spn.rc, 0);
        EXPECT_TRUE(spn.bytes == want) << "output through the readers' buffers differs";
        // Long stretches go over from the readers' buffers, not record by record.
        if (c.stretch >= 200) {
          EXPECT_GT(g_passed.load() - before, static_cast<int64_t>(want.size() / reclen / 4));
        }
      }
      EXPECT_EQ(inl.rc, 0);
      EXPECT_EQ(thr.rc, 0);
      EXPECT_TRUE(inl.bytes == want) << "inline output differs";
      EXPECT_TRUE(thr.bytes == want) << "threaded output differs";
    }
    MemRun &bad = runs.runs[rng() % static_cast<size_t>(c.runs)];
    if (bad.records() < 3) continue;
    bad.fail_at = static_cast<long>(bad.records() / 2);
    Outcome inl = merge_all(runs, SOR_MERGE_INLINE, c.capacity);
    Outcome thr = merge_all(runs, SOR_MERGE_THREADED, c.capacity);
    Outcome spn = merge_all(runs, SOR_MERGE_THREADED, c.capacity, nullptr, &kMemSpan);
    Outcome ispn = merge_all(runs, SOR_MERGE_INLINE, c.capacity, nullptr, &kMemSpan);
    EXPECT_EQ(inl.rc, hs_rc(0x80000408));
    EXPECT_EQ(thr.rc, hs_rc(0x80000408));
    EXPECT_EQ(spn.rc, hs_rc(0x80000408));
    EXPECT_EQ(ispn.rc, hs_rc(0x80000408));
    EXPECT_TRUE(inl.bytes == thr.bytes) << "inline " << inl.bytes.size() << " bytes, threaded " << thr.bytes.size();
    EXPECT_TRUE(inl.bytes == spn.bytes) << "inline " << inl.bytes.size() << " bytes, through the buffers "
                                        << spn.bytes.size();
    EXPECT_TRUE(inl.bytes == ispn.bytes) << "inline " << inl.bytes.size() << " bytes, inline through the buffers "
                                         << ispn.bytes.size();
  }
}

TEST_F(SortMerge, OpenFailsWhenARunCannotBePrimed) {
  Runs runs(4, 10, 2, 2, 3);
  runs.runs[2].fail_at = 0;
  sor_mergeparm_t parm{nullptr, 2, 2, nullptr, SOR_MERGE_INLINE};
  EXPECT_EQ(sor_merge_open(&parm, &runs.list, read_mem), nullptr);
  // Threaded, the runs of many groups are primed side by side: a failing run in any group, the first or the
  // last, fails the open; with none failing, the merge opened under a raised abort flag stops at its read.
  for (int failing : {-1, 0, 37, 69}) {
    SCOPED_TRACE(failing);
    Runs many(70, 10, 2, 2, 5);
    if (failing >= 0) many.runs[failing].fail_at = 0;
    int32_t abort = failing < 0 ? 1 : 0;
    sor_mergeparm_t threaded{nullptr, 2, 2, &abort, SOR_MERGE_THREADED};
    sor_merge_t *m = sor_merge_open(&threaded, &many.list, read_mem);
    if (failing >= 0) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    ASSERT_NE(m, nullptr);
    std::vector<unsigned char> buf(8 * 4);
    sor_readreq_t req{4, 8, buf.data(), m};
    void *recs = nullptr;
    int64_t n = -1;
    EXPECT_EQ(sor_read_run_file(&recs, &n, &req), SOR_RC_STOP);
    sor_free(m);
  }
  // Bad descriptions: no key, a run list shorter than its count.
  Runs ok(3, 10, 2, 2, 4);
  sor_mergeparm_t nokey{nullptr, 0, 2, nullptr, SOR_MERGE_INLINE};
  EXPECT_EQ(sor_merge_open(&nokey, &ok.list, read_mem), nullptr);
  ok.list.count = 5;
  EXPECT_EQ(sor_merge_open(&parm, &ok.list, read_mem), nullptr);
  // Counts far past the list (the tree for them would not even fit the 32-bit count) are refused as soon as
  // the list ends, before anything is sized by them; so are lengths whose sum leaves the 32-bit range.
  for (int32_t count : {(1 << 30) + 1, INT32_MAX}) {
    SCOPED_TRACE(count);
    ok.list.count = count;
    EXPECT_EQ(sor_merge_open(&parm, &ok.list, read_mem), nullptr);
  }
  ok.list.count = 3;
  for (int32_t datalen : {INT32_MAX, INT32_MAX - 1}) {
    SCOPED_TRACE(datalen);
    sor_mergeparm_t wide{nullptr, 2, datalen, nullptr, SOR_MERGE_INLINE};
    EXPECT_EQ(sor_merge_open(&wide, &ok.list, read_mem), nullptr);
  }
}

TEST_F(SortMerge, RequestEdgeCases) {
  Runs runs(3, 10, 2, 2, 8);
  sor_mergeparm_t parm{nullptr, 2, 2, nullptr, SOR_MERGE_INLINE};
  sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
  ASSERT_NE(m, nullptr);
  unsigned char buf[64];
  void *p = buf;
  int64_t n = 5;
  sor_readreq_t zero{4, 0, buf, m};
  EXPECT_EQ(sor_read_run_file(&p, &n, &zero), 0);
  EXPECT_EQ(n, 0);
  sor_readreq_t nobuf{4, 4, nullptr, m};
  EXPECT_EQ(sor_read_run_file(&p, &n, &nobuf), 1);
  // A record length other than the merge's would overrun the caller's buffer.
  sor_readreq_t wide{8, 4, buf, m};
  EXPECT_EQ(sor_read_run_file(&p, &n, &wide), HS_RC_INVALID);
  sor_free(m);
  sor_free(nullptr);
}

// A reader that hands back records shorter than the merge's records is refused.
TEST_F(SortMerge, ShortRecordIsRefused) {
  Runs runs(2, 10, 2, 2, 8);
  runs.runs[1].reclen = 3;  // the reader reports 3-byte records
  runs.runs[1].data = {1, 1, 1};
  sor_mergeparm_t parm{nullptr, 2, 2, nullptr, SOR_MERGE_INLINE};
  EXPECT_EQ(sor_merge_open(&parm, &runs.list, read_mem), nullptr);
}

// A process option table holding only MTMERGE (YES/NO), installed for the life of the object.
class MtMergeOption {
 public:
  explicit MtMergeOption(int value) : block_(8 + sizeof(hs_optdesc_t), 0) {
    auto *tab = reinterpret_cast<hs_opttab_t *>(block_.data());
    tab->count = 1;
    hs_optdesc_t *d = hsoptdesc(tab, 0);
    std::strcpy(d->name, "MTMERGE");
    d->flags = OPT_YESNO;
    if (value >= 0) {
      EXPECT_EQ(hsoptput(tab, "MTMERGE", &value, 4), 0);
    }
    saved_ = hsopttab();
    hsoptset(tab);
  }
  ~MtMergeOption() { hsoptset(saved_); }

 private:
  std::vector<unsigned char> block_;
  hs_opttab_t *saved_;
};

TEST_F(SortMerge, MergeTypeChoice) {
  Runs runs(2, 5, 2, 2, 8);
  struct Case {
    uint32_t flags;
    int mtmerge;  // -2 no option table, -1 the option without a value, else its value
    uint32_t stored;
    bool undefined_logged;
  } cases[] = {
      {0x100 | SOR_MERGE_INLINE, 1, 0x100 | SOR_MERGE_INLINE, false},
      {SOR_MERGE_THREADED, 0, SOR_MERGE_THREADED, false},
      {0x100, -2, 0x100 | SOR_MERGE_THREADED, false},
      {0x100, -1, 0x100 | SOR_MERGE_THREADED, false},
      {0x100, 1, 0x100 | SOR_MERGE_THREADED, false},
      {0, 0, SOR_MERGE_INLINE, false},
      {0x7, 0, SOR_MERGE_THREADED, true},
  };
  for (const auto &c : cases) {
    std::unique_ptr<MtMergeOption> option;
    if (c.mtmerge >= -1) {
      option = std::make_unique<MtMergeOption>(c.mtmerge);
    } else {
      hsoptset(nullptr);
    }
    sor_mergeparm_t parm{nullptr, 2, 2, nullptr, c.flags};
    testing::internal::CaptureStdout();
    sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(parm.flags, c.stored) << c.flags << " " << c.mtmerge;
    EXPECT_EQ(out.find("MERGE TYPE UNDEFINED\n") != std::string::npos, c.undefined_logged) << out;
    sor_free(m);
    runs.rewind();
  }
}

// Freeing a merge stops its producer wherever it is: before the first read, between reads, after the end.
TEST_F(SortMerge, FreeStopsTheProducerAtAnyPoint) {
  for (int reads : {0, 1, 3, 1000}) {
    Runs runs(20, 300, 4, 4, 11);
    sor_mergeparm_t parm{nullptr, 4, 4, nullptr, SOR_MERGE_THREADED};
    sor_merge_t *m = sor_merge_open(&parm, &runs.list, read_mem);
    ASSERT_NE(m, nullptr);
    std::vector<unsigned char> buf(8 * 16);
    sor_readreq_t req{8, 16, buf.data(), m};
    void *p;
    int64_t n = 1;
    for (int i = 0; i < reads && n > 0; ++i) ASSERT_EQ(sor_read_run_file(&p, &n, &req), 0);
    sor_free(m);
  }
}

// Runs kept in a real file and read through a small window that the reader refills: a record's bytes are only
// valid until its run is read again, so the merge must take each record before it asks its run for the next.
struct FileRun {
  int fd;
  off_t begin;
  size_t records, next = 0, window_first = 0, window_count = 0;
  unsigned char window[4 * 6];
};

int32_t read_file_run(void *h, void **record) {
  auto *r = static_cast<FileRun *>(h);
  if (r->next == r->records) return 0;
  if (r->next >= r->window_first + r->window_count) {
    size_t want = std::min<size_t>(4, r->records - r->next);
    if (pread(r->fd, r->window, want * 6, r->begin + static_cast<off_t>(r->next * 6)) != static_cast<ssize_t>(want * 6)) return -1;
    r->window_first = r->next;
    r->window_count = want;
  }
  *record = r->window + (r->next - r->window_first) * 6;
  ++r->next;
  return 6;
}

TEST_F(SortMerge, RunsReadFromAFileThroughARefilledWindow) {
  Runs runs(9, 80, 3, 3, 21);
  char path[] = "/tmp/sormergeXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::vector<FileRun> files;
  off_t at = 0;
  for (const auto &r : runs.runs) {
    ASSERT_EQ(pwrite(fd, r.data.data(), r.data.size(), at), static_cast<ssize_t>(r.data.size()));
    files.push_back(FileRun{fd, at, r.records(), 0, 0, 0, {}});
    at += static_cast<off_t>(r.data.size());
  }
  std::vector<sor_run_t> nodes(files.size());
  for (size_t i = 0; i < files.size(); ++i) nodes[i] = sor_run_t{i + 1 < files.size() ? &nodes[i + 1] : nullptr, &files[i]};
  sor_runlist_t list{static_cast<int32_t>(files.size()), &nodes[0]};
  for (uint32_t type : {SOR_MERGE_INLINE, SOR_MERGE_THREADED}) {
    for (auto &f : files) f.next = f.window_first = f.window_count = 0;
    sor_mergeparm_t parm{nullptr, 3, 3, nullptr, type};
    sor_merge_t *m = sor_merge_open(&parm, &list, read_file_run);
    ASSERT_NE(m, nullptr);
    std::vector<unsigned char> buf(6 * 10), out;
    sor_readreq_t req{6, 10, buf.data(), m};
    void *p;
    int64_t n;
    while (sor_read_run_file(&p, &n, &req) == 0 && n > 0) out.insert(out.end(), static_cast<unsigned char *>(p), static_cast<unsigned char *>(p) + n * 6);
    sor_free(m);
    EXPECT_TRUE(out == runs.expected()) << type;
  }
  close(fd);
}

double missing(unsigned kind) { return std::bit_cast<double>(0xFFFF000000000000ULL | (uint64_t{kind} << 40)); }

TEST_F(SortMerge, MinAndMaxOrderMissingValuesBeforeNumbers) {
  const double under = missing(0xD2), dot = missing(0xD1), a = missing(0xBE), z = missing(0xA5);
  struct Case {
    double x, y, lo, hi;
  } cases[] = {
      {1.0, 2.0, 1.0, 2.0},       {2.0, 1.0, 1.0, 2.0},     {-5.0, 3.0, -5.0, 3.0},
      {dot, -1e300, dot, -1e300}, {-1e300, dot, dot, -1e300}, {dot, under, under, dot},
      {under, dot, under, dot},   {a, dot, dot, a},         {z, a, a, z},
      {a, 7.0, a, 7.0},           {7.0, z, z, 7.0},         {-INFINITY, dot, dot, -INFINITY},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(std::bit_cast<uint64_t>(hsdmin(c.x, c.y)), std::bit_cast<uint64_t>(c.lo)) << c.x << " " << c.y;
    EXPECT_EQ(std::bit_cast<uint64_t>(hsdmax(c.x, c.y)), std::bit_cast<uint64_t>(c.hi)) << c.x << " " << c.y;
  }
  // Equal values give the second: 0 and -0, and two missing values of one class with other low bits.
  EXPECT_TRUE(std::signbit(hsdmin(0.0, -0.0)));
  EXPECT_FALSE(std::signbit(hsdmax(-0.0, 0.0)));
  double dot2 = std::bit_cast<double>(std::bit_cast<uint64_t>(dot) | 1);
  EXPECT_EQ(std::bit_cast<uint64_t>(hsdmin(dot, dot2)), std::bit_cast<uint64_t>(dot2));
  EXPECT_EQ(std::bit_cast<uint64_t>(hsdmax(dot2, dot)), std::bit_cast<uint64_t>(dot));
}

}  // namespace
