// Sorters filled in place and read entry by entry: the edge list of batches, memory runs and run files, the
// sizes and choices that options steer, merged outputs of several sorters, a run file cut short under a merge
// (the failure reaches the reader), callback sorters, the SQL executor's sort set-up and Student's t.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dapub.h"
#include "hsglobal.h"
#include "hsmem.h"
#include "hsopt.h"
#include "optdef.h"
#include "testopts.h"
#include "srbatch.h"
#include "srsetup.h"
#include "zgetttb.h"
#include "zprobt2.h"

namespace fs = std::filesystem;

namespace {

using vorntest::Options;

// Entries: an 8-byte big-endian key and `pad` bytes carrying the entry's input position.
void put_entry(unsigned char *e, uint64_t key, uint32_t seq, int32_t width) {
  for (int b = 0; b < 8; ++b) e[b] = static_cast<unsigned char>(key >> (56 - 8 * b));
  std::memset(e + 8, 0, static_cast<size_t>(width - 8));
  if (width >= 12) std::memcpy(e + 8, &seq, 4);
}
uint64_t key_of(const unsigned char *e) {
  uint64_t k = 0;
  for (int b = 0; b < 8; ++b) k = k << 8 | e[b];
  return k;
}

class SrBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    dir = fs::temp_directory_path() / ("srbatch_" + std::to_string(getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    opts.text("WORKPATH", dir.string());
  }
  void TearDown() override { fs::remove_all(dir); }
  size_t files() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }

  // A sorter of `cap` entries of `width` bytes, keys of 8 bytes.
  sor_ctx_t *make(int32_t cap, int32_t width, int32_t mode, int32_t mergetype = SOR_MERGE_INLINE) {
    sor_req_t req;
    req.keylen = 8;
    req.datalen = width - 8;
    req.mode = mode;
    req.memsize = static_cast<uint64_t>(cap) * static_cast<uint64_t>(width);
    req.flags = SOR_F_EXACT | mergetype;
    srfileseq(&req);
    sor_ctx_t *s = nullptr;
    EXPECT_EQ(sorinit(&req, &s), 0);
    if (s != nullptr) {
      EXPECT_EQ(s->capacity, cap);
    }
    return s;
  }
  // Writes `keys` through srflushbin/sradd in pieces of at most `piece` entries.
  void fill(sor_ctx_t *s, const std::vector<uint64_t> &keys, int32_t piece) {
    size_t i = 0;
    while (i < keys.size()) {
      unsigned char *pos = nullptr;
      int32_t room = 0;
      ASSERT_EQ(srflushbin(s, &pos, &room, nullptr), 0);
      ASSERT_GT(room, 0);
      const int32_t n = static_cast<int32_t>(std::min<size_t>({static_cast<size_t>(room), static_cast<size_t>(piece), keys.size() - i}));
      for (int32_t k = 0; k < n; ++k) put_entry(pos + static_cast<size_t>(k) * s->entlen, keys[i + k], static_cast<uint32_t>(i + k), s->entlen);
      ASSERT_EQ(sradd(s, n), 0);
      i += static_cast<size_t>(n);
    }
  }
  static std::vector<uint64_t> drain(sor_ctx_t *s) {
    sr_out_t *o = nullptr;
    srgetcmp(s, &o, nullptr);
    std::vector<uint64_t> got;
    void *e = nullptr;
    int32_t len;
    while ((len = srnextrec(o, &e)) > 0) {
      EXPECT_EQ(len, s->entlen);
      got.push_back(key_of(static_cast<unsigned char *>(e)));
    }
    EXPECT_EQ(o->status, 0);
    return got;
  }

  Options opts;
  fs::path dir;
};

std::vector<uint64_t> random_keys(size_t n, uint32_t seed, uint64_t range) {
  std::mt19937_64 g(seed);
  std::vector<uint64_t> v(n);
  for (auto &k : v) k = g() % range;
  return v;
}

// The edge list of filling in place, as cases: capacity, width, mode, entries, pieces, and what must hold.
struct FillCase {
  const char *name;
  int32_t cap, width, mode;
  size_t n;
  int32_t piece;
  int files_after_fill;  // run files in the work path before srfinish
};
const FillCase kFill[] = {
    {"fewer than one buffer: memory only", 100, 16, SOR_MODE_MOVE, 37, 10, 0},
    {"one full move run stays in memory", 100, 16, SOR_MODE_MOVE, 100, 30, 0},
    {"one full pointer run goes to the file", 100, 28, SOR_MODE_POINTER, 100, 30, 1},
    {"pointer mode, short input: every pointer run goes to the file", 100, 28, SOR_MODE_POINTER, 41, 7, 1},
    {"many runs, move mode", 64, 16, SOR_MODE_MOVE, 5000, 17, 1},
    {"many runs, pointer mode", 64, 28, SOR_MODE_POINTER, 5000, 64, 1},
    {"nothing at all", 64, 16, SOR_MODE_MOVE, 0, 1, 0},
};

TEST_F(SrBatch, FillInPlaceEdgeCases) {
  for (const FillCase &c : kFill) {
    SCOPED_TRACE(c.name);
    sor_ctx_t *s = make(c.cap, c.width, c.mode);
    ASSERT_NE(s, nullptr);
    const std::vector<uint64_t> keys = random_keys(c.n, 7, 1000);
    fill(s, keys, c.piece);
    ASSERT_EQ(srendrun(s, 0), 0);
    EXPECT_EQ(files(), static_cast<size_t>(c.files_after_fill));
    EXPECT_EQ(srcount(s), static_cast<int64_t>(c.n));
    ASSERT_EQ(srfinish(s), 0);
    std::vector<uint64_t> want = keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(drain(s), want);
    void *e = nullptr;
    EXPECT_EQ(srnextrec(&s->out, &e), 0);  // stays at the end
    sorterm(s);
    EXPECT_EQ(files(), 0u);
  }
}

TEST_F(SrBatch, FirstMoveRunWrittenByTheNextFlush) {
  sor_ctx_t *s = make(50, 16, SOR_MODE_MOVE);
  fill(s, random_keys(50, 3, 100), 50);
  EXPECT_EQ(files(), 0u);
  unsigned char *pos = nullptr;
  int32_t room = 0;
  ASSERT_EQ(srflushbin(s, &pos, &room, nullptr), 0);
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(pos, s->area);
  EXPECT_EQ(room, 50);
  sorterm(s);
}

TEST_F(SrBatch, AddBeyondRoomFailsAndKeepsTheBatch) {
  sor_ctx_t *s = make(10, 16, SOR_MODE_MOVE);
  fill(s, {5, 4, 3}, 3);
  EXPECT_EQ(sradd(s, 8), SR_RC_OVERFLOW);
  unsigned char *pos = nullptr;
  int32_t room = 0;
  ASSERT_EQ(srflushbin(s, &pos, &room, nullptr), 0);
  EXPECT_EQ(room, 7);
  EXPECT_EQ(pos, s->area + 3 * 16);
  ASSERT_EQ(srfinish(s), 0);
  EXPECT_EQ(drain(s), (std::vector<uint64_t>{3, 4, 5}));
  sorterm(s);
}

TEST_F(SrBatch, EndRunWithSpillFreesTheArea) {
  sor_ctx_t *s = make(100, 16, SOR_MODE_MOVE);
  fill(s, {9, 1, 5}, 3);
  ASSERT_EQ(srendrun(s, 1), 0);
  EXPECT_EQ(s->area, nullptr);
  EXPECT_EQ(files(), 1u);
  ASSERT_EQ(srfinish(s), 0);  // a merge buffer is made for the run on file
  EXPECT_EQ(drain(s), (std::vector<uint64_t>{1, 5, 9}));
  sorterm(s);
}

// Several sorters merged through their outputs (the way the parallel sort merges its workers' sorters), with
// the inputs' own merges threaded and plain.
TEST_F(SrBatch, OutputsOfSeveralSortersMerge) {
  for (int32_t mt : {static_cast<int32_t>(SOR_MERGE_INLINE), static_cast<int32_t>(SOR_MERGE_THREADED)}) {
    std::vector<sor_ctx_t *> ss;
    std::vector<uint64_t> all;
    for (int w = 0; w < 4; ++w) {
      sor_ctx_t *s = make(200, 16, SOR_MODE_MOVE, mt);
      const std::vector<uint64_t> keys = random_keys(1500 + 100 * w, 11 + w, 5000);
      fill(s, keys, 64);
      ASSERT_EQ(srendrun(s, 0), 0);
      ASSERT_EQ(srfinish(s), 0);
      all.insert(all.end(), keys.begin(), keys.end());
      ss.push_back(s);
    }
    std::vector<sor_run_t> nodes(ss.size());
    for (size_t i = 0; i < ss.size(); ++i) {
      nodes[i].run = &ss[i]->out;
      nodes[i].next = i + 1 < ss.size() ? &nodes[i + 1] : nullptr;
    }
    sor_runlist_t list{static_cast<int32_t>(ss.size()), nodes.data()};
    sor_mergeparm_t parm{};
    parm.keylen = 8;
    parm.datalen = 8;
    parm.flags = static_cast<uint32_t>(mt);
    sor_merge_t *m = sor_merge_open(&parm, &list, srnextrec);
    ASSERT_NE(m, nullptr);
    std::vector<unsigned char> buf(16 * 333);
    sor_readreq_t rq{16, 333, buf.data(), m};
    std::vector<uint64_t> got;
    for (;;) {
      void *recs = nullptr;
      int64_t n = 0;
      ASSERT_EQ(sor_read_run_file(&recs, &n, &rq), 0);
      if (n == 0) break;
      for (int64_t i = 0; i < n; ++i) got.push_back(key_of(static_cast<unsigned char *>(recs) + i * 16));
    }
    sor_free(m);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
    for (sor_ctx_t *s : ss) sorterm(s);
  }
}

// A run file cut short while its runs are merged: the reader sees the end of the stream with the failure
// kept in the output record, and a merge over that output fails instead of ending early.
TEST_F(SrBatch, RunFileCutShortFailsTheOutput) {
  sor_ctx_t *s = make(4096, 16, SOR_MODE_MOVE);
  fill(s, random_keys(40000, 5, 1u << 30), 4096);
  ASSERT_EQ(srfinish(s), 0);
  ASSERT_EQ(files(), 1u);
  const fs::path run = fs::directory_iterator(dir)->path();
  sr_out_t *o = nullptr;
  srgetcmp(s, &o, nullptr);
  void *e = nullptr;
  ASSERT_GT(srnextrec(o, &e), 0);  // the merge has read the first part of every run
  fs::resize_file(run, 4096);
  int64_t n = 1;
  int32_t len;
  while ((len = srnextrec(o, &e)) > 0) ++n;
  EXPECT_LT(n, 40000);
  EXPECT_LT(len, 0);
  EXPECT_LT(o->status, 0);
  EXPECT_EQ(srnextrec(o, &e), 0);
  sorterm(s);
}

TEST_F(SrBatch, SizesAndChoices) {
  // srmtsplit: threaded halves (the larger half), plain does not.
  struct Split { int32_t type; uint64_t bytes; int32_t w; int64_t want; };
  for (const Split &c : {Split{1, 16, 16, 1}, Split{1, 80, 16, 3}, Split{2, 80, 16, 5}, Split{1, 160, 16, 5}}) {
    EXPECT_EQ(srmtsplit(c.type, c.bytes, c.w), c.want) << c.type << " " << c.bytes;
  }
  opts.yes("MTMERGE", false);
  EXPECT_EQ(srmtsplit(0, 80, 16), 5);
  sor_req_t rq;
  rq.keylen = 8;
  rq.datalen = 8;
  EXPECT_EQ(srmemneed(&rq, 10), 160u);
  rq.flags = static_cast<int32_t>(SOR_MERGE_THREADED);
  EXPECT_EQ(srmemneed(&rq, 10), 320u);
  // SORTMODE: a word other than POINTER or MOVE falls back to the size rule.
  struct Mode { const char *opt; int32_t width; int32_t want; };
  for (const Mode &c : {Mode{"FAST", 16, SOR_MODE_MOVE}, Mode{"FAST", 26, SOR_MODE_POINTER},
                        Mode{"FAST", 28, SOR_MODE_POINTER}, Mode{"POINTER", 16, SOR_MODE_POINTER},
                        Mode{"MOVE", 40, SOR_MODE_MOVE}}) {
    opts.text("SORTMODE", c.opt);
    sor_req_t r;
    r.keylen = 8;
    r.datalen = c.width - 8;
    srsortmode(&r);
    EXPECT_EQ(r.mode, c.want) << c.opt << " " << c.width;
  }
  // Key and data lengths whose sum passes the 32-bit range: sizes and the mode come from their true sum (the
  // sorter then refuses such a request).
  {
    opts.text("SORTMODE", "FAST");
    sor_req_t r;
    r.keylen = INT32_MAX;
    r.datalen = 1;
    srsortmode(&r);
    EXPECT_EQ(r.mode, SOR_MODE_POINTER);
    EXPECT_EQ(srmemneed(&r, 2), uint64_t{1} << 32);
    sor_ctx_t *ctx = nullptr;
    EXPECT_EQ(sorinit(&r, &ctx), HS_RC_INVALID);
  }
  // srsortsize: SORTSIZE, else 16 MB.
  EXPECT_EQ(srsortsize(), 16777216u);
  opts.dbl("SORTSIZE", 65536.0 * 1024);
  EXPECT_EQ(srsortsize(), 67108864u);
  // srfileseq: a random start below 65535, then one up.
  sor_req_t q;
  srfileseq(&q);
  EXPECT_TRUE(q.flags & SOR_F_PATH);
  EXPECT_GE(q.pathno, 0);
  EXPECT_LT(q.pathno, 65535);
  const int32_t first = q.pathno;
  srfileseq(&q);
  EXPECT_EQ(q.pathno, first + 1);
  // srpickmove: fixed-width kernels only for keys above 3 bytes and widths 8..24; pointer mode its own.
  EXPECT_EQ(srpickmove(SOR_MODE_POINTER, 8, 16), srpickmove(SOR_MODE_POINTER, 2, 40));
  EXPECT_NE(srpickmove(SOR_MODE_MOVE, 8, 16), srpickmove(SOR_MODE_MOVE, 8, 12));
  EXPECT_EQ(srpickmove(SOR_MODE_MOVE, 3, 16), srpickmove(SOR_MODE_MOVE, 8, 28));
}

// Every batch routine srpickmove hands out orders like std::sort over the key.
TEST_F(SrBatch, PickedRoutinesSort) {
  for (int32_t width : {8, 12, 16, 20, 24, 28, 36}) {
    for (int32_t mode : {SOR_MODE_MOVE, SOR_MODE_POINTER}) {
      hs_keybld_t kd{};
      hsiterinit(&kd, 8, width);
      std::vector<unsigned char> v(static_cast<size_t>(width) * 500);
      const std::vector<uint64_t> keys = random_keys(500, static_cast<uint32_t>(width), 50);
      for (size_t i = 0; i < keys.size(); ++i) put_entry(&v[i * width], keys[i], static_cast<uint32_t>(i), width);
      std::vector<void *> ptrs(500);
      ASSERT_EQ(srpickmove(mode, 8, width)(&kd, v.data(), 500, ptrs.data(), nullptr), 0);
      std::vector<uint64_t> got, want = keys;
      for (size_t i = 0; i < 500; ++i)
        got.push_back(key_of(mode == SOR_MODE_POINTER ? static_cast<unsigned char *>(ptrs[i]) : &v[i * width]));
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << width << " " << mode;
    }
  }
}

struct Collected {
  std::vector<uint64_t> keys;
};
hs_rc_t collect(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  Collected *c = static_cast<Collected *>(arg);
  for (;;) {
    void *b = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&b, &n, dlv);
    if (rc != 0) return rc;
    if (n == 0) return 0;
    for (int64_t i = 0; i < n; ++i) {
      const unsigned char *e = dlv->pointer ? static_cast<unsigned char **>(b)[i]
                                            : static_cast<unsigned char *>(b) + i * dlv->rq.reclen;
      c->keys.push_back(key_of(e));
    }
  }
}

TEST_F(SrBatch, CallbackSorters) {
  struct Case { const char *name; int32_t cap; std::vector<int32_t> batches; bool fault; };
  const Case cases[] = {
      {"full batches and a short last", 50, {50, 50, 50, 13}, false},
      {"one short batch", 50, {7}, false},
      {"no entries", 50, {}, false},
      {"a batch after a short one", 50, {10, 10}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.memsize = static_cast<uint64_t>(c.cap) * 16;
    req.flags = SOR_F_EXACT;
    Collected got;
    sor_ctx_t *s = nullptr;
    int32_t cap = 0;
    unsigned char *buf = nullptr;
    ASSERT_EQ(srcreate(&req, collect, &got, &s, &cap, &buf), 0);
    ASSERT_EQ(cap, c.cap);
    std::vector<uint64_t> want;
    uint64_t k = 1000;
    hs_rc_t rc = 0;
    for (int32_t n : c.batches) {
      for (int32_t i = 0; i < n; ++i) {
        put_entry(buf + i * 16, k, 0, 16);
        want.push_back(k);
        k = (k * 7919) % 10007;
      }
      if ((rc = srfeed(s, n, buf, nullptr)) != 0) break;
    }
    if (c.fault) {
      EXPECT_EQ(rc, SR_RC_OVERFLOW);
      EXPECT_EQ(srtermcb(s), 0);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(srfeed(s, cap + 1, buf, nullptr), SR_RC_OVERFLOW);
    int32_t ended = 0;
    ASSERT_EQ(srfeed(s, 0, buf, &ended), 0);
    EXPECT_EQ(ended, 1);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.keys, want);
    EXPECT_EQ(files(), 0u);
  }
}

// A callback sorter whose run file is cut short while the delivery reads it back: finishing fails, whether the
// delivery passes the failed pull on or ends quietly on it as if the entries had ended.
struct CutDelivery {
  fs::path dir;
  bool quiet = false;
  int64_t got = 0;
};
hs_rc_t cut_deliver(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  CutDelivery *c = static_cast<CutDelivery *>(arg);
  for (int pulls = 0;; ++pulls) {
    void *b = nullptr;
    int64_t n = 0;
    hs_rc_t rc = pull(&b, &n, dlv);
    if (rc != 0) return c->quiet ? 0 : rc;
    if (n == 0) return 0;
    c->got += n;
    if (pulls == 0)
      for (auto &f : fs::directory_iterator(c->dir)) fs::resize_file(f.path(), 4096);
  }
}

TEST_F(SrBatch, CallbackSorterRunFileCutFailsTheFinish) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "delivery ends quietly on the failed pull" : "delivery passes the failure on");
    opts.num("BINBUFSIZE", 4096);
    opts.yes("MTMERGE", false);  // runs read piece by piece as the merge needs them, none read ahead
    sor_req_t req;
    req.keylen = 8;
    req.datalen = 8;
    req.memsize = 1000 * 16;
    req.mergesize = 4096;
    req.flags = SOR_F_EXACT | static_cast<int32_t>(SOR_MERGE_INLINE);
    srfileseq(&req);
    CutDelivery cut;
    cut.dir = dir;
    cut.quiet = quiet;
    sor_ctx_t *s = nullptr;
    int32_t cap = 0;
    unsigned char *buf = nullptr;
    ASSERT_EQ(srcreate(&req, cut_deliver, &cut, &s, &cap, &buf), 0);
    const std::vector<uint64_t> keys = random_keys(40000, 17, 1u << 30);
    for (size_t at = 0; at < keys.size(); at += static_cast<size_t>(cap)) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(cap), keys.size() - at));
      for (int32_t i = 0; i < n; ++i) put_entry(buf + i * 16, keys[at + static_cast<size_t>(i)], 0, 16);
      ASSERT_EQ(srfeed(s, n, buf, nullptr), 0);
    }
    ASSERT_EQ(files(), 1u);
    int32_t ended = 0;
    EXPECT_LT(srfeed(s, 0, buf, &ended), 0);
    EXPECT_EQ(ended, 0);  // not ended: the caller ends it
    EXPECT_LT(cut.got, 40000);
    EXPECT_EQ(srtermcb(s), 0);
    EXPECT_EQ(files(), 0u);
  }
}

// The SQL executor's sort: collating sequences, buffers, callbacks and the result word.
struct SqlFeed {
  std::vector<uint64_t> keys;
  size_t at = 0;
  int starts = 0, ends = 0;
  bool had_outbuf = false, had_rowbuf = false;
  sr_sqlsort_t *rq = nullptr;
  Collected out;
};
hs_rc_t sql_start(sr_sqlsort_t *, void *arg) {
  ++static_cast<SqlFeed *>(arg)->starts;
  return 0;
}
void sql_end(sr_sqlsort_t *rq, void *arg) {
  SqlFeed *f = static_cast<SqlFeed *>(arg);
  ++f->ends;
  (void)rq;
}
hs_rc_t sql_input(void *area, int32_t *count, void *arg) {
  SqlFeed *f = static_cast<SqlFeed *>(arg);
  int32_t n = 0;
  while (n < *count && f->at < f->keys.size()) {
    put_entry(static_cast<unsigned char *>(area) + n * 16, f->keys[f->at++], 0, 16);
    ++n;
  }
  *count = n;
  return f->at == f->keys.size() ? 1 : 0;
}
hs_rc_t sql_output(sor_pull_t pull, sor_dlv_t *dlv, void *arg) {
  SqlFeed *f = static_cast<SqlFeed *>(arg);
  f->had_outbuf = f->rq->outbuf != nullptr && f->rq->outbuf[0] == 0;
  f->had_rowbuf = f->rq->rowbuf != nullptr;
  return collect(pull, dlv, &static_cast<SqlFeed *>(arg)->out);
}

TEST_F(SrBatch, SqlSortSetup) {
  struct Case { const char *collate; uint32_t flags; hs_rc_t want; };
  const Case cases[] = {
      {"        ", 0, 0},
      {"ascii   ", SRQ_OUTBUF | SRQ_ROWBUF, 0},
      {"EBCDIC  ", 0, ZG_RC_NOSEQ},
      {"danish  ", SRQ_DIAG, ZG_RC_NOSEQ},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.collate);
    SqlFeed f;
    f.keys = random_keys(3000, 9, 100000);
    sr_sqlsort_t rq;
    std::memcpy(rq.collate, c.collate, 8);
    rq.flags = c.flags;
    rq.keylen = 8;
    rq.datalen = 8;
    rq.rowlen = 16;
    rq.outsize = 64;
    rq.memsize = 16 * 256;
    rq.start = sql_start;
    rq.input = sql_input;
    rq.output = sql_output;
    rq.end = sql_end;
    rq.arg = &f;
    f.rq = &rq;
    rq.pool = xmpoolcr(65536, 65536, 0);
    ASSERT_NE(rq.pool, nullptr);
    EXPECT_EQ(srsetup(&rq), c.want);
    xmpooldel(rq.pool);
    EXPECT_EQ(rq.result, c.want);
    EXPECT_EQ(rq.switches & (SRQ_OUTBUF | SRQ_ROWBUF), c.flags & (SRQ_OUTBUF | SRQ_ROWBUF));
    EXPECT_EQ(rq.outbuf, nullptr);  // freed before the end callback
    if (c.want != 0) {
      EXPECT_EQ(f.starts, 0);
      EXPECT_TRUE(f.out.keys.empty());
      continue;
    }
    EXPECT_EQ(f.starts, 1);
    EXPECT_EQ(f.ends, 1);
    EXPECT_EQ(f.had_outbuf, (c.flags & SRQ_OUTBUF) != 0);
    EXPECT_EQ(f.had_rowbuf, (c.flags & SRQ_ROWBUF) != 0);
    std::vector<uint64_t> want = f.keys;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(f.out.keys, want);
    EXPECT_EQ(std::memcmp(rq.collate, "        ", 8), 0);  // ASCII is no sequence
  }
}

TEST(ZProbT2, StudentT) {
  struct Case { double t, n, p; };
  // Two-sided tail probabilities of t with n degrees of freedom.
  for (const Case &c : {Case{0, 5, 1.0}, Case{2.228138852, 10, 0.05}, Case{1.0, 1, 0.5}, Case{2.0, 2, 0.1835034},
                        Case{12.7062047, 1, 0.05}}) {
    EXPECT_NEAR(zprobt2(c.t * c.t, c.n), c.p, 1e-6) << c.t << " " << c.n;
  }
  EXPECT_EQ(zprobt2(4.0, -3), -2);
}

}  // namespace
