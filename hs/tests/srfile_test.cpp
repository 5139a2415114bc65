// The sort work-file library on real work directories: sorts in move and pointer mode from one batch in
// memory and from many runs merged back (inline and with reader threads), transfer-size work file growth,
// cancel and feed failures, the memory halving on a refused allocation, and the work directory left empty
// after every sort.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "dapub.h"
#include "hsfile.h"
#include "hsopt.h"
#include "optdef.h"
#include "srfile.h"
#include "winiowrap.h"

namespace fs = std::filesystem;

namespace {

// A full process option table with the given values, installed for the life of the object.
class Options {
 public:
  Options() {
    block_.resize(optblksz());
    tab_ = reinterpret_cast<hs_opttab_t *>(block_.data());
    EXPECT_EQ(optlayout(tab_), 0);
    EXPECT_EQ(optdefi(tab_), 0);
    saved_ = hsopttab();
    hsoptset(tab_);
  }
  ~Options() { hsoptset(saved_); }
  void text(const char *name, const std::string &v) {
    EXPECT_EQ(hsoptput(tab_, name, v.data(), static_cast<int32_t>(v.size())), 0) << name;
  }
  void integer(const char *name, int32_t v) { EXPECT_EQ(hsoptput(tab_, name, &v, 4), 0) << name; }
  void dbl(const char *name, double v) { EXPECT_EQ(hsoptput(tab_, name, &v, 8), 0) << name; }
  void yes(const char *name, bool v) {
    int32_t y = v ? 1 : 0;
    EXPECT_EQ(hsoptput(tab_, name, &y, 4), 0) << name;
  }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

size_t files_in(const std::string &dir) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// Entries of `width` bytes: an 8-byte big-endian key (distinct: a permutation of 0..n-1 spread by an odd
// multiplier) and the entry's input number behind it.
std::vector<unsigned char> make_entries(int64_t n, int width, uint32_t seed) {
  std::vector<unsigned char> v(static_cast<size_t>(n * width));
  std::vector<uint64_t> keys(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) keys[static_cast<size_t>(i)] = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  std::shuffle(keys.begin(), keys.end(), std::mt19937(seed));
  for (int64_t i = 0; i < n; ++i) {
    unsigned char *e = &v[static_cast<size_t>(i * width)];
    uint64_t be = __builtin_bswap64(keys[static_cast<size_t>(i)]);
    std::memcpy(e, &be, 8);
    for (int b = 8; b < width; ++b) e[b] = static_cast<unsigned char>((i >> (8 * ((b - 8) % 8))) + b);
  }
  return v;
}

std::vector<unsigned char> std_sorted(const std::vector<unsigned char> &v, int width) {
  std::vector<std::vector<unsigned char>> e;
  for (size_t i = 0; i < v.size(); i += static_cast<size_t>(width)) e.emplace_back(v.begin() + i, v.begin() + i + width);
  std::sort(e.begin(), e.end(), [](const auto &a, const auto &b) { return std::memcmp(a.data(), b.data(), 8) < 0; });
  std::vector<unsigned char> out{};
  for (auto &x : e) out.insert(out.end(), x.begin(), x.end());
  return out;
}

// Feeds the entries in batches of at most the count offered; cancels or fails on a chosen call.
struct Feed {
  const std::vector<unsigned char> *src;
  int width;
  size_t at = 0;
  int calls = 0;
  int cancel_on = 0;       // sets *cancel on this call (1-based)
  int32_t *cancel = nullptr;
  int fail_on = 0;         // answers `fail_with` on this call
  hs_rc_t fail_with = 0;
  int32_t fail_count = 0;  // entries claimed with the failure
  bool end_with_last = false;  // answer 1 together with the last entries
};

hs_rc_t feed_fn(void *area, int32_t *count, void *arg) {
  Feed *f = static_cast<Feed *>(arg);
  ++f->calls;
  if (f->calls == f->cancel_on) *f->cancel = 1;
  if (f->calls == f->fail_on) {
    *count = f->fail_count;
    return f->fail_with;
  }
  const size_t left = (f->src->size() - f->at) / static_cast<size_t>(f->width);
  const size_t n = std::min<size_t>(left, static_cast<size_t>(*count));
  if (n > 0) std::memcpy(area, f->src->data() + f->at, n * static_cast<size_t>(f->width));
  f->at += n * static_cast<size_t>(f->width);
  *count = static_cast<int32_t>(n);
  if (f->end_with_last && f->at == f->src->size()) return 1;
  return n == 0 ? 1 : 0;
}

// The bytes of storage a file holds (its allocated blocks), -1 when it cannot be looked at.
int64_t held(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// The storage a file holds once it is at most `limit`, or after five seconds: a read-once file's storage goes
// back on a thread of its own, a moment after its readers passed it.
int64_t held_within(const std::string &path, int64_t limit) {
  int64_t h = held(path);
  for (int i = 0; i < 1000 && h > limit; ++i) {
    usleep(5000);
    h = held(path);
  }
  return h;
}

struct Sink {
  int width;
  bool pointer;
  std::string workdir;
  std::vector<unsigned char> out{};
  size_t files_seen = 0;
  int pulls = 0;
  hs_rc_t answer = 0;
  std::string watched{};    // a file whose storage is noted once nine tenths of `expected` bytes are out
  size_t expected = 0;
  int64_t want_at90 = 0;    // the storage it should be down to by then (waited for a while)
  int64_t held_at90 = -1;
};

hs_rc_t deliver(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  Sink *s = static_cast<Sink *>(arg);
  s->files_seen = files_in(s->workdir);
  for (;;) {
    void *batch = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&batch, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) break;
    ++s->pulls;
    for (int64_t i = 0; i < n; ++i) {
      const unsigned char *e = s->pointer ? static_cast<unsigned char *const *>(batch)[i]
                                          : static_cast<unsigned char *>(batch) + i * s->width;
      s->out.insert(s->out.end(), e, e + s->width);
    }
    if (!s->watched.empty() && s->held_at90 < 0 && s->out.size() >= s->expected / 10 * 9) s->held_at90 = held_within(s->watched, s->want_at90);
  }
  return s->answer;
}

class SorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dainit(), 0);
    work = (fs::temp_directory_path() / ("srfile_" + std::to_string(getpid()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name())).string();
    fs::remove_all(work);
    fs::create_directories(work);
    opts.text("WORKPATH", work);
  }
  void TearDown() override { fs::remove_all(work); }
  Options opts;
  std::string work;
};

struct RunCase {
  const char *name;
  int width;
  int64_t n;
  uint64_t memsize;  // 0: SORTSIZE
  int32_t mode;
  int mtmerge;       // -1 unset, 0 NO, 1 YES
  bool expect_file;
  bool end_with_last;
};

TEST_F(SorFile, SortsLikeStdSortInMemoryAndThroughRuns) {
  opts.dbl("SORTSIZE", 64.0 * 1024 * 1024);
  const RunCase cases[] = {
      {"move, one batch", 16, 1000, 0, 0, -1, false, false},
      {"move, one batch ended with its entries", 16, 1000, 0, 0, -1, false, true},
      {"move, one full batch", 16, 1000, 16000, 0, -1, true, false},
      {"pointer (30-byte entries), one batch", 30, 1000, 0, 0, -1, true, false},
      {"move, runs, inline merge", 16, 20000, 16 * 1500, 0, 0, true, false},
      {"move, runs, threaded merge", 16, 20000, 16 * 1500, 0, 1, true, false},
      {"move, 40 runs of 24 bytes ended with the last", 24, 40000, 24 * 1000, 1, 1, true, true},
      {"pointer, runs, inline merge", 40, 10000, 40 * 999, 0, 0, true, false},
      {"pointer, runs, threaded merge", 40, 10000, 40 * 999, 2, 1, true, false},
      {"move of 30-byte entries", 30, 5000, 30 * 700, 1, 1, true, false},
      {"empty input", 16, 0, 0, 0, -1, false, false},
  };
  for (const RunCase &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.mtmerge >= 0) opts.yes("MTMERGE", c.mtmerge == 1);
    std::vector<unsigned char> in = make_entries(c.n, c.width, static_cast<uint32_t>(c.n));
    sor_req_t req;
    req.keylen = 8;
    req.datalen = c.width - 8;
    req.memsize = c.memsize;
    req.mode = c.mode;
    Feed f{&in, c.width};
    f.end_with_last = c.end_with_last;
    const bool pointer = c.mode == SOR_MODE_POINTER || (c.mode == 0 && (c.width > 24 || c.width % 4 != 0));
    Sink s{c.width, pointer, work};
    ASSERT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, nullptr), 0);
    EXPECT_EQ(s.out, std_sorted(in, c.width));
    EXPECT_EQ(s.files_seen != 0, c.expect_file);
    EXPECT_EQ(files_in(work), 0u);
  }
}

// Input that arrives in key order, wholly or in long ascending stretches: the merge, threaded or inline, takes
// the runs' stretches straight from their read buffers (which end inside stretches: 312 entries of 16 bytes)
// and still gives every entry once, in order; transfer blocks, which runs share, change nothing.
TEST_F(SorFile, InputInKeyOrderMergesThroughTheRunsReadBuffers) {
  opts.integer("BINBUFSIZE", 5000);
  struct Case {
    const char *name;
    int64_t n, stretch;  // keys ascend in stretches of `stretch` entries
    bool threaded, transfers;
  } cases[] = {
      {"keys in order, 27 runs, threaded", 40000, 40000, true, false},
      {"keys in order, 27 runs, inline", 40000, 40000, false, false},
      {"ascending stretches of 700, threaded", 40000, 700, true, false},
      {"ascending stretches of 700, inline", 40000, 700, false, false},
      {"ascending stretches of 5000, transfer blocks, threaded", 40000, 5000, true, true},
      {"ascending stretches of 5000, transfer blocks, inline", 40000, 5000, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    opts.yes("MTMERGE", c.threaded);
    if (c.transfers) {
      opts.integer("TRANSFERSIZE", 65536);
      opts.integer("TRANSFERQUANTUM", 4096);
    }
    std::vector<unsigned char> in(static_cast<size_t>(c.n) * 16);
    for (int64_t i = 0; i < c.n; ++i) {
      // Stretch s holds keys s, s + 64, s + 128, ...: stretches interleave, and within one the keys ascend.
      const uint64_t key = static_cast<uint64_t>(i / c.stretch) + 64 * static_cast<uint64_t>(i % c.stretch);
      const uint64_t be = __builtin_bswap64(key), data = static_cast<uint64_t>(i);
      std::memcpy(&in[static_cast<size_t>(i) * 16], &be, 8);
      std::memcpy(&in[static_cast<size_t>(i) * 16 + 8], &data, 8);
    }
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.memsize = 16 * 1500;
    req.mode = SOR_MODE_MOVE;
    Feed f{&in, 16};
    Sink s{16, false, work};
    ASSERT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, nullptr), 0);
    EXPECT_NE(s.files_seen, 0u);
    EXPECT_EQ(s.out, std_sorted(in, 16));
    EXPECT_EQ(files_in(work), 0u);
  }
}

TEST_F(SorFile, QuicksortAlgorithmAndOptionValues) {
  opts.dbl("SORTSIZE", 1e6);
  std::vector<unsigned char> in = make_entries(3000, 16, 4);
  for (int32_t alg : {0, 1, 57}) {
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.algorithm = alg;
    Feed f{&in, 16};
    Sink s{16, false, work};
    ASSERT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, nullptr), 0) << alg;
    EXPECT_EQ(s.out, std_sorted(in, 16));
  }
  sor_req_t req;
  req.keylen = 8;
  req.algorithm = 2;
  sor_ctx_t *ctx = nullptr;
  EXPECT_EQ(sorinit(&req, &ctx), hs_rc(0x80000409));
  EXPECT_EQ(ctx, nullptr);
}

TEST_F(SorFile, ModeAndCapacityChoices) {
  opts.dbl("SORTSIZE", 1e6);
  struct Case {
    int width;
    const char *sortmode;  // null: no value
    int32_t mode;
    sor_heapfn_t heap;     // move mode
  } cases[] = {
      {16, nullptr, SOR_MODE_MOVE, sorheap16}, {30, nullptr, SOR_MODE_POINTER, nullptr},
      {28, nullptr, SOR_MODE_POINTER, nullptr}, {30, "MOVE", SOR_MODE_MOVE, sorheap},
      {16, "POINTER", SOR_MODE_POINTER, nullptr}, {24, "other", SOR_MODE_MOVE, sorheap24},
      {8, nullptr, SOR_MODE_MOVE, sorheap8}, {12, nullptr, SOR_MODE_MOVE, sorheap12},
      {20, nullptr, SOR_MODE_MOVE, sorheap20},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " " << (c.sortmode ? c.sortmode : "-"));
    if (c.sortmode != nullptr) opts.text("SORTMODE", c.sortmode);
    sor_req_t req;
    req.keylen = 8;
    req.datalen = c.width - 8;
    sor_ctx_t *ctx = nullptr;
    ASSERT_EQ(sorinit(&req, &ctx), 0);
    EXPECT_EQ(ctx->mode, c.mode);
    if (c.mode == SOR_MODE_MOVE) {
      EXPECT_EQ(ctx->heapfn, c.heap);
      EXPECT_EQ(ctx->capacity, static_cast<int64_t>(ctx->areasize) / c.width);
    } else {
      EXPECT_EQ(ctx->capacity, static_cast<int64_t>(ctx->areasize - 8) / (c.width + 8));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx->ptrs) % 8, 0u);
      EXPECT_LE(reinterpret_cast<unsigned char *>(ctx->ptrs + ctx->capacity), ctx->area + ctx->areasize);
      EXPECT_GE(reinterpret_cast<unsigned char *>(ctx->ptrs), ctx->area + ctx->capacity * c.width);
    }
    EXPECT_EQ(ctx->areasize, 1000000u);
    sorterm(ctx);
    if (c.sortmode != nullptr) opts.text("SORTMODE", "");
  }
  // A short key sorts with the general heapsort; a pointer-mode size counts entries.
  sor_req_t req;
  req.keylen = 2;
  req.datalen = 14;
  sor_ctx_t *ctx = nullptr;
  ASSERT_EQ(sorinit(&req, &ctx), 0);
  EXPECT_EQ(ctx->heapfn, sorheap);
  sorterm(ctx);
  req.keylen = 8;
  req.datalen = 32;
  req.memsize = 4000;  // 100 entries of 40 bytes
  req.mode = SOR_MODE_POINTER;
  ASSERT_EQ(sorinit(&req, &ctx), 0);
  EXPECT_EQ(ctx->areasize, 48u * 100 + 8);
  EXPECT_EQ(ctx->capacity, 100);
  sorterm(ctx);
}

// Key and data lengths that make no entry (their sum past the 32-bit range included) are refused as invalid
// before anything is allocated.
TEST_F(SorFile, LengthsThatMakeNoEntryAreRefused) {
  const struct {
    int32_t keylen, datalen;
  } cases[] = {
      {INT32_MAX, 1}, {1, INT32_MAX}, {INT32_MAX, INT32_MAX}, {INT32_MIN, -1}, {-1, INT32_MIN},
      {0, 0},         {8, -8},        {-1, 16},               {16, -8},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.keylen << " + " << c.datalen);
    sor_req_t req;
    req.keylen = c.keylen;
    req.datalen = c.datalen;
    sor_ctx_t *ctx = nullptr;
    EXPECT_EQ(sorinit(&req, &ctx), hs_rc(0x80000406));
    EXPECT_EQ(ctx, nullptr);
  }
}

TEST_F(SorFile, TransferBlocksGrowTheWorkFileInWholeSteps) {
  opts.integer("TRANSFERSIZE", 65536);
  opts.integer("TRANSFERQUANTUM", 4096);
  opts.integer("BINBUFSIZE", 5000);
  std::vector<unsigned char> in = make_entries(30000, 16, 8);
  sor_req_t req;
  req.keylen = 8;
  req.datalen = 8;
  req.memsize = 16 * 7000;  // 112000 bytes a run: two transfer blocks each
  sor_ctx_t *ctx = nullptr;
  ASSERT_EQ(sorinit(&req, &ctx), 0);
  int64_t last = 0;
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min<size_t>(static_cast<size_t>(ctx->capacity), (in.size() - at) / 16);
    std::memcpy(ctx->area, in.data() + at, n * 16);
    at += n * 16;
    ASSERT_EQ(soradd(ctx, ctx->area, static_cast<int32_t>(n), nullptr), 0);
    ASSERT_EQ(sorspill(ctx), 0);
    ASSERT_NE(ctx->bin, nullptr);
    const int64_t size = *ctx->bin->fd->psize - ctx->bin->fd->datastart;
    EXPECT_EQ(size % 65536, 0) << size;
    EXPECT_GT(size, last);
    EXPECT_EQ(ctx->bin->lend, size);
    last = size;
  }
  EXPECT_EQ(ctx->runs->count, 5);  // 7000 entries a run
  EXPECT_EQ(last, (4 * 2 + 1) * 65536);  // four runs of two blocks, the last of 2000 entries in one
  Sink s{16, false, work};
  ASSERT_EQ(sorfinish(ctx, deliver, &s), 0);
  EXPECT_EQ(s.out, std_sorted(in, 16));
  // Only the owner may read the runs.
  for (auto &e : fs::directory_iterator(work))
    EXPECT_EQ(fs::status(e.path()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  EXPECT_EQ(files_in(work), 1u);
  sorterm(ctx);
  EXPECT_EQ(files_in(work), 0u);
}

// A run file whose runs are read once gives back what the merge has read while it reads: runs of a size that
// is no multiple of a page (their edges share pages with their neighbours) still merge to every entry, the
// file keeps its size, and by the end it holds hardly any storage; where the file cannot give storage back
// (here: local calls other than the file layer's own) the file stays whole and the merge is the same.
TEST_F(SorFile, ReadOnceRunsAreGivenBackAsTheMergeReadsThem) {
  opts.integer("BINBUFSIZE", 5000);
  const int64_t per_run = 100001, nruns = 5;  // 2,400,024 bytes a run: past one 2 MiB step of giving back
  std::vector<unsigned char> in = make_entries(per_run * nruns, 24, 12);
  struct Case {
    const char *name;
    bool threaded;
    bool punch;
  };
  for (const Case &c : {Case{"inline merge", false, true}, Case{"threaded merge", true, true},
                        Case{"no punch", true, false}}) {
    SCOPED_TRACE(c.name);
    opts.yes("MTMERGE", c.threaded);
    const hs_localops_t saved = hslocalops;
    if (!c.punch) hslocalops.pread = [](int fd, void *b, uint32_t n, int64_t off) { return WINpread(fd, b, n, off); };
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 16;
    req.mode = SOR_MODE_MOVE;
    req.memsize = 24 * per_run;
    sor_ctx_t *ctx = nullptr;
    ASSERT_EQ(sorinit(&req, &ctx), 0);
    ASSERT_EQ(ctx->capacity, per_run);
    for (int64_t r = 0; r < nruns; ++r) {
      std::memcpy(ctx->area, in.data() + r * per_run * 24, static_cast<size_t>(per_run) * 24);
      ASSERT_EQ(soradd(ctx, ctx->area, static_cast<int32_t>(per_run), nullptr), 0);
      ASSERT_EQ(sorspill(ctx), 0);
    }
    ASSERT_EQ(ctx->runs->count, nruns);
    ASSERT_EQ(files_in(work), 1u);
    Sink h{24, false, work};
    h.watched = fs::directory_iterator(work)->path().string();
    h.expected = in.size();
    const int64_t size = static_cast<int64_t>(fs::file_size(h.watched));
    const int64_t before = held(h.watched);
    EXPECT_GE(before, per_run * nruns * 24);
    h.want_at90 = c.punch ? before - nruns * 2 * 1000 * 1000 : -1;
    sor_bin_readonce(ctx->bin);
    ASSERT_EQ(sorfinish(ctx, deliver, &h), 0);
    EXPECT_EQ(h.out, std_sorted(in, 24));
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(h.watched)), size);
    if (c.punch) {
      // Nine tenths in, every run's reader is past its first 2 MiB.
      EXPECT_LE(h.held_at90, h.want_at90);
      EXPECT_LE(held_within(h.watched, 64 * 1024), 64 * 1024);  // the header and the pages runs share at their edges
    } else {
      EXPECT_EQ(held(h.watched), before);
    }
    // The file's giver-back reads the file vector until the sort ends: the vector goes back after it.
    sorterm(ctx);
    hslocalops = saved;
    EXPECT_EQ(files_in(work), 0u);
  }
}

TEST_F(SorFile, SeveralWorkPathsAndThePathNumber) {
  const std::string a = work + "/a", b = work + "/b";
  fs::create_directories(a);
  fs::create_directories(b);
  opts.text("WORKPATH", "(\"" + a + "\" \"" + b + "\")");
  std::vector<unsigned char> in = make_entries(2000, 16, 3);
  for (int32_t pathno : {0, 1, 3}) {
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.memsize = 16 * 500;
    req.flags = SOR_F_PATH;
    req.pathno = pathno;
    Feed f{&in, 16};
    Sink s{16, false, pathno % 2 ? b : a};
    ASSERT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, nullptr), 0);
    EXPECT_EQ(s.out, std_sorted(in, 16));
    EXPECT_EQ(s.files_seen, 1u) << pathno;
    EXPECT_EQ(files_in(a) + files_in(b), 0u);
  }
}

TEST_F(SorFile, CancelAndFeedFailuresFreeEverything) {
  opts.yes("MTMERGE", true);
  std::vector<unsigned char> in = make_entries(5000, 16, 6);
  struct Case {
    const char *name;
    int cancel_on, fail_on;
    hs_rc_t fail_with;
    int32_t fail_count;
    hs_rc_t delivery;
    hs_rc_t want;
  } cases[] = {
      {"cancel before the second feed", 1, 0, 0, 0, 0, hs_rc(0x8000040d)},
      {"cancel before the fourth feed", 3, 0, 0, 0, 0, hs_rc(0x8000040d)},
      {"failing feed", 0, 3, hs_rc(0x80000232), 0, 0, hs_rc(0x80000232)},
      {"failing feed with entries", 0, 2, hs_rc(0x80000232), 10, 0, hs_rc(0x80000232)},
      {"unknown answer without entries", 0, 2, 7, 0, 0, hs_rc(0x80000419)},
      {"unknown answer with entries", 0, 2, 7, 10, 0, hs_rc(0x80000419)},
      {"more entries than offered", 0, 2, 0, 100000, 0, hs_rc(0x80000406)},
      {"a delivery that answers 1", 0, 0, 0, 0, 1, hs_rc(0x8000040d)},
      {"a delivery that fails", 0, 0, 0, 0, hs_rc(0x80000232), hs_rc(0x80000232)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int32_t cancel = 0;
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.memsize = 16 * 1000;
    Feed f{&in, 16};
    f.cancel_on = c.cancel_on;
    f.cancel = &cancel;
    f.fail_on = c.fail_on;
    f.fail_with = c.fail_with;
    f.fail_count = c.fail_count;
    Sink s{16, false, work};
    s.answer = c.delivery;
    EXPECT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, &cancel), c.want);
    if (c.cancel_on != 0) {
      EXPECT_EQ(f.calls, c.cancel_on);
    }
    EXPECT_EQ(files_in(work), 0u);
  }
  // A cancel flag set during the merge stops the delivery.
  int32_t cancel = 0;
  sor_req_t req;
  req.keylen = 8;
  req.datalen = 8;
  req.memsize = 16 * 1000;
  Feed f{&in, 16};
  struct Stop {
    int32_t *cancel;
  } stop{&cancel};
  auto stopper = [](sor_pull_t pull, sor_dlv_t *dlv, void *arg) -> hs_rc_t {
    __atomic_store_n(static_cast<Stop *>(arg)->cancel, 1, __ATOMIC_RELAXED);
    void *b;
    int64_t n;
    hs_rc_t rc;
    while ((rc = pull(&b, &n, dlv)) == 0 && n > 0) {
    }
    return rc;
  };
  EXPECT_EQ(sorrun(&req, feed_fn, &f, stopper, &stop, &cancel), hs_rc(0x8000040d));
  EXPECT_EQ(files_in(work), 0u);
}

TEST_F(SorFile, AnUnusableWorkPathFailsTheSpill) {
  opts.text("WORKPATH", work + "/missing");
  std::vector<unsigned char> in = make_entries(3000, 16, 2);
  sor_req_t req;
  req.keylen = 8;
  req.datalen = 8;
  req.memsize = 16 * 1000;
  Feed f{&in, 16};
  Sink s{16, false, work};
  EXPECT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, nullptr), hs_rc(0x8000040b));
  EXPECT_EQ(files_in(work), 0u);
}

TEST_F(SorFile, RefusedMemoryIsHalvedUnlessTheSizeIsExact) {
  // In a child whose address space is limited to a little more than it uses, a terabyte area is refused and
  // halved until it fits; the exact flag refuses instead.
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    long vm_kb = 0;
    if (FILE *st = fopen("/proc/self/status", "r")) {
      char line[256];
      while (fgets(line, sizeof line, st))
        if (std::sscanf(line, "VmSize: %ld", &vm_kb) == 1) break;
      fclose(st);
    }
    const uint64_t room = 256ull << 20;
    struct rlimit rl;
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(vm_kb) * 1024 + room;
    if (vm_kb == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.memsize = 1ull << 40;
    sor_ctx_t *ctx = nullptr;
    if (sorinit(&req, &ctx) != 0) _exit(11);
    const uint64_t got = ctx->areasize;
    if (got > room || got < room / 8 || (req.memsize % got) != 0) {  // a power-of-two share of what was asked
      std::fprintf(stderr, "area of %llu bytes\n", static_cast<unsigned long long>(got));
      _exit(12);
    }
    if (ctx->capacity != static_cast<int64_t>(got / 16)) _exit(13);
    sorterm(ctx);
    req.flags = SOR_F_EXACT;
    if (sorinit(&req, &ctx) != hs_rc(0x80000407) || ctx != nullptr) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Entries of `width` bytes whose first `keylen` bytes come from a few values at the byte-order edges (many
// equal keys, ties across runs), the rest arbitrary.
std::vector<unsigned char> edge_entries(int64_t n, int width, int keylen, uint32_t seed) {
  static const unsigned char vals[] = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(static_cast<size_t>(n * width));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<int>(i % static_cast<size_t>(width)) < keylen ? vals[rng() % 6] : static_cast<unsigned char>(rng());
  return v;
}

// True when `out` holds the entries of `in`, each once, with keys that never fall under `kb`'s comparison;
// equal keys may come in any order.
::testing::AssertionResult same_entries_in_key_order(const std::vector<unsigned char> &in,
                                                     const std::vector<unsigned char> &out, const hs_keybld_t &kb) {
  const size_t w = static_cast<size_t>(kb.reclen);
  if (out.size() != in.size()) return ::testing::AssertionFailure() << out.size() / w << " entries, not " << in.size() / w;
  for (size_t i = w; i < out.size(); i += w)
    if (kb.compare(&kb, &out[i - w], &out[i]) > 0) return ::testing::AssertionFailure() << "key falls at entry " << i / w;
  std::vector<std::string> a, b;
  for (size_t i = 0; i < in.size(); i += w) {
    a.emplace_back(reinterpret_cast<const char *>(&in[i]), w);
    b.emplace_back(reinterpret_cast<const char *>(&out[i]), w);
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return ::testing::AssertionFailure() << "the entries differ";
  return ::testing::AssertionSuccess();
}

// A descending order of the first key byte, then the other key bytes rising: a comparison that is not the
// plain byte order (kernels and merge through the descriptor's routine).
int first_byte_down(const hs_keybld_t *kb, const void *a, const void *b) {
  const auto *x = static_cast<const unsigned char *>(a), *y = static_cast<const unsigned char *>(b);
  if (x[0] != y[0]) return x[0] > y[0] ? -1 : 1;
  const int d = std::memcmp(x + 1, y + 1, static_cast<size_t>(kb->cmplen - 1));
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Many equal keys at the byte-order edges, widths and key lengths of every kernel and of none, areas of one
// entry and around the input's size, read buffers of one entry, merge buffers of one or two entries, transfer
// blocks that entries straddle, feeds that give a few entries at a time: every sort gives back each entry once,
// in key order, and leaves the work directory empty.
TEST_F(SorFile, EqualKeysOddWidthsAndSmallBuffersSortEveryEntryOnce) {
  struct Case {
    const char *name;
    int width, keylen;
    int64_t n, cap;    // cap: entries of sort memory
    int32_t mode;
    bool threaded;
    int binbuf;        // BINBUFSIZE, 0 none
    double mergebuf;   // MERGEBUFSIZE, 0 none
    bool transfers;
    bool fncmp;        // the descriptor's own comparison
    int32_t feedmax;   // entries a feed gives at most, 0 all it may
  } cases[] = {
      {"1-byte entries, runs of one entry", 1, 1, 700, 1, 0, true, 0, 0, false, false, 0},
      {"3-byte entries, 2-byte keys, general heapsort", 3, 2, 5000, 333, 1, false, 7, 0, false, false, 0},
      {"8-byte entries, area of the input's size", 8, 8, 4096, 4096, 0, true, 0, 0, false, false, 0},
      {"8-byte entries, area one short of the input", 8, 8, 4097, 4096, 0, false, 0, 0, false, false, 0},
      {"12-byte entries, merge buffer of one entry", 12, 5, 9000, 1000, 1, true, 0, 12.5, false, false, 0},
      {"16-byte entries, transfer blocks, short feeds", 16, 9, 20000, 2999, 1, true, 100, 0, true, false, 37},
      {"20-byte entries, descriptor's comparison", 20, 20, 8000, 700, 1, true, 0, 0, false, true, 0},
      {"24-byte entries, runs of two entries", 24, 4, 3000, 2, 1, false, 1, 0, false, false, 0},
      {"13-byte entries in pointer mode, merge buffer of two", 13, 13, 6000, 450, 0, true, 0, 29, false, false, 0},
      {"33-byte entries, pointer mode, transfer blocks", 33, 17, 7000, 1000, 2, false, 5000, 0, true, false, 0},
      {"40-byte entries, pointer mode, descriptor's comparison", 40, 3, 5000, 64, 2, true, 40, 0, false, true, 11},
      {"25-byte entries moved, read buffer of one entry", 25, 25, 4000, 999, 1, true, 1, 0, false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    opts.yes("MTMERGE", c.threaded);
    opts.integer("BINBUFSIZE", c.binbuf);
    opts.dbl("MERGEBUFSIZE", c.mergebuf);
    opts.integer("TRANSFERSIZE", c.transfers ? 65536 : 0);
    opts.integer("TRANSFERQUANTUM", c.transfers ? 4096 : 0);
    const std::vector<unsigned char> in = edge_entries(c.n, c.width, c.keylen, static_cast<uint32_t>(c.n + c.width));
    hs_keybld_t kb;
    hsiterinit(&kb, c.keylen, c.width);
    if (c.fncmp) kb.compare = first_byte_down;
    sor_req_t req;
    req.keylen = c.keylen;
    req.datalen = c.width - c.keylen;
    req.keydesc = c.fncmp ? &kb : nullptr;
    req.mode = c.mode;
    const bool pointer = c.mode == SOR_MODE_POINTER || (c.mode == 0 && (c.width > 24 || c.width % 4 != 0));
    req.memsize = static_cast<uint64_t>(c.cap) * static_cast<uint64_t>(c.width);
    req.flags = SOR_F_EXACT;
    Feed f{&in, c.width};
    Sink s{c.width, pointer, work};
    if (c.feedmax > 0) {
      // A feed of at most feedmax entries a call: the area fills over several feeds.
      struct Short {
        Feed *f;
        int32_t most;
      } sh{&f, c.feedmax};
      auto short_feed = [](void *area, int32_t *count, void *arg) -> hs_rc_t {
        auto *x = static_cast<Short *>(arg);
        *count = std::min(*count, x->most);
        return feed_fn(area, count, x->f);
      };
      ASSERT_EQ(sorrun(&req, short_feed, &sh, deliver, &s, nullptr), 0);
    } else {
      ASSERT_EQ(sorrun(&req, feed_fn, &f, deliver, &s, nullptr), 0);
    }
    EXPECT_TRUE(same_entries_in_key_order(in, s.out, kb));
    EXPECT_EQ(files_in(work), 0u);
  }
}

// The file size limit of the process (RLIMIT_FSIZE) for the life of the object, with SIGXFSZ ignored, so that
// a write past it fails with EFBIG as a full device fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
    struct rlimit rl = old_;
    rl.rlim_cur = limit;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = nullptr;
};

// Runs that the file system refuses: with a file size limit below one run, the spill fails, the sort fails
// with 0x8000040b (never a shorter output given as whole) and leaves no work file, in both modes, with and
// without transfer blocks, for sorts fed in place as well; with a limit that holds a few runs, the work file goes
// on in further pieces and the sort gives every entry back.
TEST_F(SorFile, ARunTheFileSystemRefusesFailsTheSortAndLeavesNothing) {
  const std::vector<unsigned char> in = make_entries(60000, 24, 21);
  for (const bool transfers : {false, true}) {
    for (const int32_t mode : {SOR_MODE_MOVE, SOR_MODE_POINTER}) {
      SCOPED_TRACE(::testing::Message() << (transfers ? "transfer blocks, " : "") << "mode " << mode);
      opts.integer("TRANSFERSIZE", transfers ? 65536 : 0);
      opts.integer("TRANSFERQUANTUM", transfers ? 4096 : 0);
      for (const rlim_t limit : {rlim_t{50000}, rlim_t{1000000}}) {
        SCOPED_TRACE(::testing::Message() << "file size limit " << limit);
        const bool fits = limit > 24 * 7000 + 65536;  // a run (and its transfer padding) fits one piece
        sor_req_t req;
        req.keylen = 8;
        req.datalen = 16;
        req.mode = mode;
        req.memsize = 24 * 7000;
        req.flags = SOR_F_EXACT;
        Feed f{&in, 24};
        Sink s{24, mode == SOR_MODE_POINTER, work};
        hs_rc_t rc;
        {
          FileSizeLimit lim(limit);
          rc = sorrun(&req, feed_fn, &f, deliver, &s, nullptr);
        }
        if (fits) {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(s.out, std_sorted(in, 24));
        } else {
          EXPECT_EQ(rc, hs_rc(0x8000040b));
          EXPECT_TRUE(s.out.empty());
        }
        EXPECT_EQ(files_in(work), 0u);
      }
      // Filled in place: the batch that needs the refused write fails, and ending the sorter leaves nothing.
      sor_req_t req;
      req.keylen = 8;
      req.datalen = 16;
      req.mode = mode;
      req.memsize = 24 * 7000;
      req.flags = SOR_F_EXACT;
      sor_ctx_t *ctx = nullptr;
      ASSERT_EQ(sorinit(&req, &ctx), 0);
      hs_rc_t rc = 0;
      {
        FileSizeLimit lim(50000);
        for (size_t at = 0; rc == 0 && at < in.size();) {
          const size_t n = std::min<size_t>(static_cast<size_t>(ctx->capacity), (in.size() - at) / 24);
          std::memcpy(ctx->area, in.data() + at, n * 24);
          at += n * 24;
          rc = soradd(ctx, ctx->area, static_cast<int32_t>(n), nullptr);
          if (rc == 0) rc = sorspill(ctx);
        }
      }
      EXPECT_EQ(rc, hs_rc(0x8000040b));
      sorterm(ctx);
      EXPECT_EQ(files_in(work), 0u);
    }
  }
}

}  // namespace
