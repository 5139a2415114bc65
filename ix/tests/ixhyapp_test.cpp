// Hybrid indexes built and appended to in passes on real tables: every key value's list read back through
// the list readers and compared with the rows of the table; the shapes a list takes as it grows (inline,
// a block, a full block and a new one); row lists, run-length and raw segments; unique indexes refusing
// duplicates; segment numbers past 27 bits; write failures injected at every write of a pass, with the
// header states they leave and resumed appends that complete the index; aborted passes; and child
// processes killed before every write and at random moments while they build and append.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <array>
#include <chrono>
#include <random>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "btmpool.h"
#include "btree.h"
#include "hslocalops.h"
#include "ixbehind.h"
#include "ixhyupd.h"
#include "ixrowset.h"
#include "ixupd_test.h"
#include "../../hs/tests/testopts.h"

namespace {

using ixupdtest::kRowLen;

const int32_t kAmount[1] = {3};
using Val = std::function<double(int64_t)>;
enum How { kAdd, kSorted };

// A hybrid index as stored: its header, and per key value the value in the key tree, the rows its list
// holds (in list order) and the number of blocks of its chain.
struct Stored {
  ix_hyhdr_t hdr{};
  std::map<std::string, ix_hyval_t> vals;
  std::map<std::string, std::vector<int64_t>> rows;
  std::map<std::string, int> blocks;
  std::map<std::string, std::vector<ix_slblk_t>> chains;     // block headers, newest first
  std::map<std::string, std::vector<int64_t>> offsets;       // where those blocks stand
  std::map<std::string, std::vector<ix_slent_t>> ents;       // the list's entries in ascending order
  hs_rc_t rc = 0;  // the first failure of a read (the lists read so far are kept)
  int64_t empty = 0;     // key values whose value is empty
  int64_t used = 0;      // bytes of blocks and segment data the values refer to
  int64_t size = 0;      // of the hybrid component
};

// A random workload of deletes and key moves against a model: the table's rows and key values, the share
// of sparse key values (a few rows each, so that segments come and go in their lists), how many flushes
// are let through (one in `thin`), and how often a flush is followed by a finish and a comparison.
struct Workload {
  const char *name;
  bool unique;
  int64_t segsize, rows, values, sparse, ops;
  int32_t thin, checkevery;
  int32_t minflushes;
};

class HyApp : public ixupdtest::IxTable {
 protected:
  static constexpr int32_t kBatch = 1024;
  int64_t sortbatch = kBatch;  // entries a sorted load hands to one IXADDSRT
  std::vector<int32_t> cols{kAmount[0]};  // the columns of the index pass() creates
  // When above 0: a sorted load is cancelled once a pass at the batch that holds its entry `cancelat` (counted
  // from the pass's first entry), and that batch is given again once the cancel flag is cleared.
  int64_t cancelat = 0;
  std::atomic<int32_t> cancel{0};
  // When set, rearranges a sorted load's entries (of rows `first` on) before they are handed over.
  std::function<void(hs_keybld_t *, int64_t first, std::vector<uint8_t> &)> reorder;
  // Builds the index "ix" both ways, by adds and by sorted loads, on tables `prefix`0 and `prefix`1 of
  // segment size S: one pass per entry of `passes` (its rows), each index checked against the model; the
  // bytes of both components of each ([how][0] the hybrid component, [how][1] the key tree).
  void both_ways(const std::string &prefix, int64_t S, const std::vector<int64_t> &passes, const Val &val,
                 uint32_t flags, std::vector<uint8_t> (&files)[2][2]);
  // Passes whose n-th write fails, for n = 1, 2, ... until a pass takes fewer writes (tables `prefix`0, 1, ...
  // of segment size 64): rows more..more+base of `val` (`base` of them indexed by a clean pass first, or an
  // empty index made first) added each way of the case; the pass reports the failure and leaves the index
  // resumable (state 1 or 2), damaged, or whole when the failed write came after the index was complete, and
  // a resumable one is resumed to the index an uninterrupted pass makes. `seen` counts the states met.
  struct FailCase {
    const char *name;
    int64_t base, more;
    std::vector<How> hows;
  };
  void failing_writes(const std::vector<FailCase> &cases, const Val &val, std::map<uint32_t, int> &seen,
                      const std::string &prefix);

  hs_keybld_t *keydesc(da_fid_t *fid) {
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(daqueryicb(fid, "ix", 2, &pub), 0);
    return pub != nullptr ? pub->keybld : nullptr;
  }
  // Sorted-load entries (key, big-endian row) of rows first..first+n-1, in key and row order.
  static std::vector<uint8_t> entries(hs_keybld_t *kd, int64_t first, int64_t n, const Val &val) {
    std::vector<uint8_t> rb = rows(first, n, val);
    const auto L = static_cast<size_t>(kd->reclen);
    std::vector<uint8_t> e(static_cast<size_t>(n) * L);
    for (int64_t i = 0; i < n; ++i) {
      int64_t idx = 0;
      int miss = 0;
      EXPECT_EQ(kd->build(kd, rb.data() + i * kRowLen, first + i, e.data() + i * L, &idx, &miss), 0);
    }
    std::vector<size_t> order(static_cast<size_t>(n));
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return std::memcmp(e.data() + a * L, e.data() + b * L, L) < 0; });
    std::vector<uint8_t> out(e.size());
    for (size_t i = 0; i < order.size(); ++i) std::memcpy(out.data() + i * L, e.data() + order[i] * L, L);
    return out;
  }
  // Adds rows first..first+n-1 of the table to an open handle: 0 or the first failure.
  hs_rc_t add(ix_upd_t *h, da_fid_t *fid, int64_t first, int64_t n, const Val &val, How how) {
    if (how == kAdd) {
      std::vector<uint8_t> all = rows(first, n, val);
      for (int64_t at = 0; at < n; at += kBatch) {
        int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, n - at));
        const hs_rc_t rc = h->IXADD(h, all.data() + at * kRowLen, first + at, &k);
        if (rc != 0) return rc;
      }
      return 0;
    }
    hs_keybld_t *kd = keydesc(fid);
    std::vector<uint8_t> e = entries(kd, first, n, val);
    if (reorder) reorder(kd, first, e);
    ix_addsrt_t p{h, 0, nullptr};
    for (int64_t at = 0; at < n; at += sortbatch) {
      const auto k = static_cast<int32_t>(std::min<int64_t>(sortbatch, n - at));
      if (cancelat > 0 && at <= cancelat && cancelat < at + k) {
        cancel.store(1);
        const hs_rc_t rc = h->IXADDSRT(&p, e.data() + at * kd->reclen, first + at, k);
        cancel.store(0);
        if (rc != IX_RC_CANCEL) {
          ADD_FAILURE() << "a cancelled batch answered " << rc;
          return rc != 0 ? rc : IX_RC_UNSUPP;
        }
      }
      const hs_rc_t rc = h->IXADDSRT(&p, e.data() + at * kd->reclen, first + at, k);
      if (rc != 0) return rc;
    }
    return 0;
  }
  // One pass: rows first..first+n-1 (already in the table) added to a new index (first == 1) or appended,
  // then finished.
  void pass(da_fid_t *fid, int64_t first, int64_t n, const Val &val, How how, uint32_t flags = 0x240) {
    ix_upd_t *h = nullptr;
    if (first == 1) {
      ASSERT_EQ(ixcreat(fid, &ix, flags, static_cast<int32_t>(cols.size()), cols.data(), nullptr,
                        cancelat > 0 ? &cancel : nullptr, kBatch, &h), 0);
    } else {
      ASSERT_EQ(ixappnd(fid, &ix, 0, cancelat > 0 ? &cancel : nullptr, kBatch, &h), 0);
    }
    ASSERT_EQ(add(h, fid, first, n, val, how), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, first + n - 1, &st), 0);
  }
  // Every key value of the rows 1..n and its rows in ascending order.
  std::map<std::string, std::vector<int64_t>> model(da_fid_t *fid, int64_t n, const Val &val) {
    std::map<std::string, std::vector<int64_t>> m;
    for (const auto &[k, r] : brute(keydesc(fid), n, val)) m[k].push_back(r);
    return m;
  }
  static hs_rc_t rows_of(da_ixh_t *f, const ix_hyshape_t &sh, const ix_slent_t &e, std::vector<int64_t> *out) {
    const int32_t kind = ixhykindof(e.word);
    const int64_t start = ixhysegof(e.word) * sh.segsize + 1;
    if (kind == IX_SEG_ONE) {
      out->push_back(static_cast<int64_t>(e.len));
      return 0;
    }
    std::vector<uint8_t> data(e.len);
    if (ixfread(f, data.data(), static_cast<int32_t>(e.len), static_cast<int64_t>(e.off)) != static_cast<int32_t>(e.len))
      return IX_RC_SHORT;
    std::vector<uint32_t> bm(static_cast<size_t>(sh.bmlen) / 4);
    if (ixhysegexp(bm.data(), sh.bmlen, kind, data.data(), static_cast<int64_t>(e.len), start, 0) != 0)
      return IX_RC_DAMAGED;
    for (int64_t o = 0; o < sh.segsize; ++o)
      if (bm[static_cast<size_t>(o / 32)] & (0x80000000u >> (o % 32))) out->push_back(start + o);
    return 0;
  }
  // Reads the index "ix" of the table back through its key tree and the list readers.
  Stored stored(da_fid_t *fid) {
    Stored s;
    da_ixh_t *hf = nullptr, *bf = nullptr;
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | 0x40, &hf), 0);
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | DA_IXO_HYB, &bf), 0);
    if (hf == nullptr || bf == nullptr) {
      s.rc = IX_RC_UNSUPP;
      return s;
    }
    if (ixfread(hf, &s.hdr, IX_HY_HDRLEN, 0) != IX_HY_HDRLEN) s.rc = IX_RC_SHORT;
    ix_prefix_t p = s.hdr.prefix;
    p.kind = IX_KIND_GLOBAL;
    bt_openinfo_t o;
    o.options = BT_O_SHARED;
    o.rowsper = static_cast<uint64_t>(INT64_MAX);
    bt_tree_t *t = nullptr;
    if (s.rc == 0 && (btopen(bf, 0, &o, &p, &t, 0) != 0 || btopen(bf, 0, &o, &p, &t, 1) != 0)) s.rc = IX_RC_BTOPEN;
    ix_hyshape_t sh;
    sh.segsize = s.hdr.prefix.segsize;
    sh.bmlen = ixsegbytes(sh.segsize);
    sh.listcap = ixhylistcap(sh.bmlen);
    sh.datastart = IX_HY_HDRLEN + s.hdr.prefix.keylen;
    sh.dataend = *hf->psize;
    s.size = *hf->psize;
    if (t != nullptr) {
      bt_dbt_t k, v;
      int32_t ex = 0;
      for (hs_rc_t rc = btseq(t, &k, &v, 3, &ex); rc == 0 && s.rc == 0; rc = btseq(t, &k, &v, 7, &ex)) {
        const std::string key(static_cast<char *>(k.data), k.size);
        ix_hyval_t val;
        if (v.size == 8) {
          int64_t r;
          std::memcpy(&r, v.data, 8);
          val = ixhyval1(r, sh.segsize);
        } else {
          std::memcpy(&val, v.data, sizeof val);
        }
        s.vals[key] = val;
        if (ixhyisempty(val)) {
          ++s.empty;
          continue;
        }
        ix_slent_t *ents = nullptr;
        int64_t n = 0;
        if ((s.rc = ixhyslrd(hf, &sh, &val, &n, &ents)) != 0) break;
        std::vector<int64_t> &rows = s.rows[key];
        s.ents[key].assign(ents, ents + n);
        for (int64_t i = 0; i < n && s.rc == 0; ++i) {
          s.rc = rows_of(hf, sh, ents[i], &rows);
          if (ixhykindof(ents[i].word) != IX_SEG_ONE) s.used += static_cast<int64_t>(ents[i].len);
        }
        delete[] ents;
        int blocks = 0;
        if (!(val.word & IX_HY_INLINE)) {
          ix_slblk_t b;
          for (int64_t at = static_cast<int64_t>(val.off); at != 0 && s.rc == 0; at = static_cast<int64_t>(b.link)) {
            s.rc = ixhyslblk(hf, &sh, at, &b, nullptr, nullptr);
            s.chains[key].push_back(b);
            s.offsets[key].push_back(at);
            s.used += 24 + 24 * static_cast<int64_t>(b.capacity);
            ++blocks;
          }
        }
        s.blocks[key] = blocks;
        // The list's first and last row as the end entries alone give them.
        std::vector<uint32_t> bm(static_cast<size_t>(sh.bmlen) / 4 + 1);
        std::vector<uint8_t> work(static_cast<size_t>(sh.bmlen));
        int64_t lo = 0, hi = 0;
        if (s.rc == 0 && (s.rc = ixhyslrows(hf, &sh, &val, bm.data(), work.data(), &lo, &hi)) == 0 && !rows.empty() &&
            (lo != rows.front() || hi != rows.back())) {
          ADD_FAILURE() << "first and last row " << lo << " " << hi << " of a list of " << rows.front() << ".."
                        << rows.back();
        }
        // An inline single row keeps the row itself where other values count their rows.
        const uint64_t count = (val.word & IX_HY_INLINE) && ixhykindof(val.word) == IX_SEG_ONE ? 1 : val.rows;
        if (s.rc == 0 && static_cast<uint64_t>(rows.size()) != count) {
          ADD_FAILURE() << "a value counts " << count << " rows, its list holds " << rows.size();
          s.rc = IX_RC_DAMAGED;
        }
      }
      btunpin(t->st);
      btclose(t, -1, nullptr, 1);
    }
    EXPECT_EQ(daclidx(bf, 2), 0);
    EXPECT_EQ(daclidx(hf, 2), 0);
    return s;
  }
  // The index holds exactly the model's rows, and its header counts as its lists say.
  void expect_model(da_fid_t *fid, int64_t n, const Val &val) {
    ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model(fid, n, val)));
    EXPECT_EQ(header(fid).nsegs, static_cast<uint32_t>((n - 1) / header(fid).prefix.segsize + 1));
  }
  // The index holds exactly these key values and rows, and its header counters are what its files say.
  void expect_lists(da_fid_t *fid, const std::map<std::string, std::vector<int64_t>> &m) {
    const Stored s = stored(fid);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.hdr.state, IX_HY_OK);
    EXPECT_EQ(s.hdr.prefix.state, IX_STATE_CLEAN);
    EXPECT_EQ(s.rows.size(), m.size());
    int64_t bad = 0, blockkeys = 0, blocks = 0;
    for (const auto &[k, rows] : m) {
      auto it = s.rows.find(k);
      if (it == s.rows.end() || it->second != rows) ++bad;
    }
    for (const auto &[k, b] : s.blocks) {
      blockkeys += b > 0;
      blocks += b;
    }
    EXPECT_EQ(bad, 0) << "key values whose rows differ from the table's";
    EXPECT_EQ(s.hdr.nvalues, m.size());
    EXPECT_EQ(static_cast<int64_t>(s.hdr.nempty), s.empty);
    // Every byte after the header and the checkpoint slot is referred to or counted unreferenced.
    EXPECT_EQ(static_cast<int64_t>(s.hdr.freebytes), s.size - IX_HY_HDRLEN - s.hdr.prefix.keylen - s.used);
    EXPECT_EQ(static_cast<int64_t>(s.hdr.nblkkeys), blockkeys);
    EXPECT_EQ(static_cast<int64_t>(s.hdr.nblocks), blocks);
  }
  ix_hyhdr_t header(da_fid_t *fid) {
    ix_hyhdr_t h{};
    da_ixh_t *f = nullptr;
    EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | 0x40, &f), 0);
    if (f == nullptr) return h;
    EXPECT_EQ(ixfread(f, &h, IX_HY_HDRLEN, 0), IX_HY_HDRLEN);
    EXPECT_EQ(daclidx(f, 2), 0);
    return h;
  }
  std::string key(da_fid_t *fid, double amount) { return key_of(keydesc(fid), amount, false); }
  void run_workload(const Workload &c, int t);
  // A reader opened on the index after the pass delivers exactly these key values and rows, in key and row
  // order.
  void expect_reader(da_fid_t *fid, const std::map<std::string, std::vector<int64_t>> &m) {
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &ix, 0, 1, nullptr, &f), 0);
    const auto K = static_cast<size_t>(header(fid).prefix.keylen);
    ASSERT_EQ(f->IXGSETPNT(f, nullptr, 0, 0, nullptr, 0, 0, 0), 0);
    constexpr int32_t kGet = 500;
    std::vector<int64_t> rows(kGet);
    std::vector<char> keys(kGet * K);
    auto want = m.begin();
    size_t at = 0, bad = 0, got = 0;
    for (;;) {
      int32_t n = kGet;
      ASSERT_EQ(f->IXGGETPNT(f, nullptr, keys.data(), rows.data(), &n), 0);
      if (n == 0) break;
      for (int32_t i = 0; i < n; ++i, ++got) {
        while (want != m.end() && at == want->second.size()) {
          ++want;
          at = 0;
        }
        if (want == m.end()) {
          ++bad;
          continue;
        }
        if (std::string(keys.data() + static_cast<size_t>(i) * K, K) != want->first.substr(0, K) ||
            rows[static_cast<size_t>(i)] != want->second[at])
          ++bad;
        ++at;
      }
    }
    size_t total = 0;
    for (const auto &[k, r] : m) total += r.size();
    EXPECT_EQ(got, total);
    EXPECT_EQ(bad, 0u) << "rows the reader delivers differ from the model's";
    EXPECT_EQ(ixclose(f), 0);
  }
  // A concurrent-access table: its index components are written through, and a flush makes what an open
  // update handle wrote visible to readers.
  da_fid_t *create_shared(const char *name, int64_t segsize) {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = datest::request(name, 1);
    r.org = 1;
    r.dmrows = segsize;
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid != nullptr) {
      EXPECT_EQ(dadefvars(fid, 3, v), 0);
    }
    return fid;
  }
};

// ---- lists growing over passes -------------------------------------------------------------------------

TEST_F(HyApp, AListGrowsInlineThenIntoBlocksOneBlockAPass) {
  // Segments of 64 rows: B = 8 bytes and row lists of at most C = 2 rows. Key value 1 is carried by the rows
  // below; every other row has a key value of its own.
  const int64_t S = 64;
  const std::vector<int64_t> ones = {1, 2, 3, 65, 70, 130, 200, 260, 261};
  auto val = [&](int64_t r) {
    return std::find(ones.begin(), ones.end(), r) != ones.end() ? 1.0 : 1000.0 + static_cast<double>(r);
  };
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  struct Step {
    int64_t last;     // the pass indexes rows up to this one
    bool inl;         // the value is inline
    int32_t kind;     // inline: the segment's kind
    uint32_t nent;    // blocks: entries of the list
    int blocks;
    bool room;
    int64_t top;      // the highest segment
  } steps[] = {
      {1, true, IX_SEG_ONE, 0, 0, false, 0},    // one row: the row in the value
      {2, true, IX_SEG_LIST, 0, 0, false, 0},   // two rows of segment 0: a row list
      {3, true, IX_SEG_RLE, 0, 0, false, 0},    // a third row: a bitmap, run-length coded in one pair
      {69, false, 0, 2, 1, false, 1},           // a second segment: a block of capacity 2
      {300, false, 0, 5, 2, false, 4},          // segment 1 continued, 2, 3 and 4: a new block of 3
  };
  int64_t done = 0;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.last);
    fill(fid, st.last - done, val);
    ASSERT_NO_FATAL_FAILURE(pass(fid, done + 1, st.last - done, val, kAdd));
    done = st.last;
    ASSERT_NO_FATAL_FAILURE(expect_model(fid, done, val));
    const Stored s = stored(fid);
    const ix_hyval_t v = s.vals.at(key(fid, 1.0));
    EXPECT_EQ((v.word & IX_HY_INLINE) != 0, st.inl);
    if (st.inl) {
      EXPECT_EQ(ixhykindof(v.word), st.kind);
    } else {
      EXPECT_EQ(v.nent, st.nent);
      EXPECT_EQ(s.blocks.at(key(fid, 1.0)), st.blocks);
    }
    EXPECT_EQ((v.word & IX_HY_ROOM) != 0, st.room);
    EXPECT_EQ(ixhysegof(v.word), st.top);
  }
  // The run-length segment continued in the fourth pass was written anew at the end of the file: its old
  // two bytes, the row list's 16 before them and the value's old data are counted as unreferenced.
  EXPECT_GT(header(fid).freebytes, 0.0);
  EXPECT_EQ(darclos(fid), 0);
}

// Handles without a flush of their own answer that they have none; a pass that ends cleanly asks every
// handle for its flush and so must not log that answer as a failure.
TEST_F(HyApp, PassesThatEndCleanlyLogNoTrace) {
  const auto val = [](int64_t r) { return static_cast<double>(r % 7); };
  da_fid_t *fid = create("t", 64);
  ASSERT_NE(fid, nullptr);
  fill(fid, 200, val);
  testing::internal::CaptureStdout();
  pass(fid, 1, 150, val, kAdd);
  pass(fid, 151, 50, val, kAdd);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("HS_TRACE"), std::string::npos) << out;
  ASSERT_NO_FATAL_FAILURE(expect_model(fid, 200, val));
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyApp, SegmentsTakeTheSmallestForm) {
  // Segments of 8192 rows: B = 1024, C = 2. Key value 1 has one row in segment 0, key 2 two rows, key 3
  // three scattered rows (run-length), key 4 every other 8 rows of segment 3 (raw: its bytes alternate, so
  // pairs would pass B).
  const int64_t S = 8192;
  auto val = [](int64_t r) -> double {
    if (r == 5) return 1;
    if (r == 10 || r == 8000) return 2;
    if (r == 8193 || r == 9000 || r == 16384) return 3;
    if (r > 3 * S && (r - 3 * S - 1) / 8 % 2 == 0) return 4;
    return 100;
  };
  const int64_t n = 4 * S;
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, n, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, n, val, kAdd));
  ASSERT_NO_FATAL_FAILURE(expect_model(fid, n, val));
  const Stored s = stored(fid);
  const struct {
    double amount;
    int32_t kind;
    uint32_t len;
  } cases[] = {{1, IX_SEG_ONE, 0}, {2, IX_SEG_LIST, 16}, {3, IX_SEG_RLE, 0}, {4, IX_SEG_RAW, 1024}};
  for (const auto &c : cases) {
    const ix_hyval_t v = s.vals.at(key(fid, c.amount));
    EXPECT_TRUE(v.word & IX_HY_INLINE) << c.amount;
    EXPECT_EQ(ixhykindof(v.word), c.kind) << c.amount;
    if (c.len != 0) {
      EXPECT_EQ(v.nent, c.len) << c.amount;
    }
  }
  EXPECT_EQ(darclos(fid), 0);
}

// 2 million rows appended in 10 passes, with few and with many key values, by row adds and sorted loads.
// Each case is a test of its own, so that the four large runs can go side by side.
struct TenPassCase {
  const char *name;
  int64_t distinct;
  How how;
};
void PrintTo(const TenPassCase &c, std::ostream *os) { *os << c.name; }
class HyAppTenPasses : public HyApp, public ::testing::WithParamInterface<TenPassCase> {};

TEST_P(HyAppTenPasses, TwoMillionRows) {
  const int64_t S = 8192, n = 2000000, per = n / 10;
  const int64_t D = GetParam().distinct;
  // Values spread over the rows so that lists span many segments and passes.
  auto val = [D](int64_t r) { return static_cast<double>((r * 7919) % D); };
  da_fid_t *fid = create("t0", S);
  ASSERT_NE(fid, nullptr);
  for (int64_t first = 1; first <= n; first += per) {
    fill(fid, per, val);
    ASSERT_NO_FATAL_FAILURE(pass(fid, first, per, val, GetParam().how));
  }
  ASSERT_NO_FATAL_FAILURE(expect_model(fid, n, val));
  // Each pass added at most one block to a list.
  int most = 0;
  for (const auto &[k, b] : stored(fid).blocks) most = std::max(most, b);
  EXPECT_LE(most, 10);
  EXPECT_EQ(darclos(fid), 0);
}

INSTANTIATE_TEST_SUITE_P(HyApp, HyAppTenPasses,
                         ::testing::Values(TenPassCase{"ThousandValuesByAdds", 1000, kAdd},
                                           TenPassCase{"ThousandValuesSorted", 1000, kSorted},
                                           TenPassCase{"MillionValuesByAdds", 1000000, kAdd},
                                           TenPassCase{"MillionValuesSorted", 1000000, kSorted}),
                         [](const ::testing::TestParamInfo<TenPassCase> &i) { return std::string(i.param.name); });

// A sorted load writes the very files that adds in row order write: key values of one row (the value holds
// the row inline), of several rows in one segment and across segments, key values of one row a pass that the
// index holds already, over three passes of which each ends on a new key value of one row.
// The bytes of one component of the index "ix" (0x40 the hybrid component, DA_IXO_HYB the key tree).
std::vector<uint8_t> component_bytes(da_fid_t *fid, uint32_t kind) {
  da_ixh_t *f = nullptr;
  EXPECT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | kind, &f), 0);
  std::vector<uint8_t> b;
  if (f == nullptr) return b;
  b.resize(static_cast<size_t>(*f->psize));
  EXPECT_EQ(ixfread(f, b.data(), static_cast<int32_t>(b.size()), 0), static_cast<int32_t>(b.size()));
  EXPECT_EQ(daclidx(f, 2), 0);
  return b;
}

void HyApp::both_ways(const std::string &prefix, int64_t S, const std::vector<int64_t> &passes, const Val &val,
                      uint32_t flags, std::vector<uint8_t> (&files)[2][2]) {
  for (const How how : {kAdd, kSorted}) {
    da_fid_t *fid = create((prefix + (how == kAdd ? "0" : "1")).c_str(), S);
    ASSERT_NE(fid, nullptr);
    int64_t first = 1;
    for (const int64_t n : passes) {
      fill(fid, n, val);
      ASSERT_NO_FATAL_FAILURE(pass(fid, first, n, val, how, flags));
      first += n;
    }
    ASSERT_NO_FATAL_FAILURE(expect_model(fid, first - 1, val));
    files[how][0] = component_bytes(fid, 0x40);
    files[how][1] = component_bytes(fid, DA_IXO_HYB);
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(HyApp, SortedLoadsWriteTheFilesOfAdds) {
  const int64_t S = 64, n = 3000, per = 1000;
  auto val = [](int64_t r) {
    if (r % per == 0) return 9000.0 + static_cast<double>(r);  // the last key value of every pass
    if (r % per == 500) return 8000.0;                           // one row a pass, stored after the first
    if (r % 7 == 0) return 1000.0 + static_cast<double>(r);     // a key value of its own
    return static_cast<double>(r % 50);
  };
  std::vector<uint8_t> files[2][2];
  for (const How how : {kAdd, kSorted}) {
    da_fid_t *fid = create(how == kAdd ? "t0" : "t1", S);
    ASSERT_NE(fid, nullptr);
    for (int64_t first = 1; first <= n; first += per) {
      fill(fid, per, val);
      ASSERT_NO_FATAL_FAILURE(pass(fid, first, per, val, how));
    }
    ASSERT_NO_FATAL_FAILURE(expect_model(fid, n, val));
    ASSERT_NO_FATAL_FAILURE(expect_reader(fid, model(fid, n, val)));
    files[how][0] = component_bytes(fid, 0x40);
    files[how][1] = component_bytes(fid, DA_IXO_HYB);
    EXPECT_EQ(darclos(fid), 0);
  }
  EXPECT_FALSE(files[kAdd][0].empty());
  EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
  EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
}

// A sorted load into an index whose key tree is empty finds its new key values absent without looking them
// up, over many splits of the tree's pages; a second pass into the then full tree looks them up again. Both
// give the files the same adds give, byte for byte.
TEST_F(HyApp, SortedLoadsIntoAnEmptyTreeWriteTheFilesOfAdds) {
  const int64_t S = 64, per = 20000;
  // The first pass: mostly a key value per row, every tenth row sharing its value with the row before it.
  // The second: values between those of the first, every fifth row one of the first's values.
  auto val = [](int64_t r) {
    if (r > per) return static_cast<double>(r - per) + (r % 5 == 0 ? -1.0 : 0.5);
    return static_cast<double>(r % 10 == 0 ? r - 1 : r);
  };
  std::vector<uint8_t> files[2][2];
  ASSERT_NO_FATAL_FAILURE(both_ways("t", S, {per, per}, val, 0x240, files));
  EXPECT_GT(files[kAdd][1].size(), 100000u) << "the key tree spans many pages";
  EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
  EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
}

// Sorted loads into an empty key tree over hundreds of leaf splits and three levels, for keys and values of
// several lengths (8-byte keys with 24-byte values, a unique index's 8-byte values, 12-byte keys of two
// columns whose order is not the rows' order, 20-byte keys of three columns), each followed by a second pass
// into the then full tree: every file is byte for byte what adds write. A sorted load of one-row key values
// begins each new last leaf from the parent it keeps, without a descent, until that parent is full; in
// 512-byte pages (14 entries a leaf for 8-byte keys, 10 for 20-byte ones) the tree grows to four and five
// levels, so that full parents, split roots and the internal levels' own right edges come again and again.
// Key values of two rows among them reach the last leaf one at a time (bthyappend), not in runs.
TEST_F(HyApp, SortedLoadsIntoAnEmptyTreeWriteTheFilesOfAddsOverLevels) {
  const int64_t S = 8192, second = 20000;
  const struct {
    const char *name;
    uint32_t flags;
    std::vector<int32_t> cols;
    uint32_t pgsize;  // of the key tree (8 KB by default)
    int64_t first;    // rows of the first pass
    int levels;       // of the key tree
    bool pairs;       // every third row of the first pass shares the value of the row before it
  } cases[] = {{"8-byte keys", 0x240, {3}, 8192, 200000, 3, false},
               {"unique", 0x241, {3}, 8192, 200000, 3, false},
               {"12-byte keys", 0x240, {2, 3}, 8192, 200000, 3, false},
               {"20-byte keys", 0x240, {1, 2, 3}, 8192, 200000, 3, false},
               {"8-byte keys in 512-byte pages", 0x240, {3}, 512, 60000, 4, false},
               {"unique in 512-byte pages", 0x241, {3}, 512, 60000, 4, false},
               {"20-byte keys in 512-byte pages", 0x240, {1, 2, 3}, 512, 60000, 5, false},
               {"unique 20-byte keys in 512-byte pages", 0x241, {1, 2, 3}, 512, 60000, 5, false},
               {"key values of one and two rows in 512-byte pages", 0x240, {3}, 512, 60000, 5, true}};
  // The levels of the key tree held in `b` (pages of P bytes): the descent from the root of its one subtree
  // along the first entries.
  auto levels = [](const std::vector<uint8_t> &b, uint32_t P) {
    if (b.size() < 2 * P) return 0;
    const auto *dir = b.data() + 296;
    uint32_t pg = bt_get32(dir, BT_DIRHDR), n = 1;
    for (; n < 20 && (pg + 1u) * P <= b.size(); ++n) {
      const uint8_t *p = b.data() + static_cast<size_t>(pg) * P;
      if (btkindof(p) != BT_PK_INTERNAL) return static_cast<int>(btkindof(p) == BT_PK_LEAF ? n : 0);
      pg = bt_get32(p, btslot(p, 0) + 4);
    }
    return 0;
  };
  int t = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t first = c.first;
    // Distinct values; the second pass's interleave with the first's and repeat some of them (not unique).
    const bool pairs = c.pairs;
    auto val = [first, pairs](int64_t r) {
      if (r > first) return static_cast<double>(r - first) + 0.5;
      return static_cast<double>(pairs && r % 3 == 0 ? r - 1 : r);
    };
    vorntest::Options opts;
    opts.num("BTREE_PAGESIZE", static_cast<int32_t>(c.pgsize));
    cols = c.cols;
    std::vector<uint8_t> files[2][2];
    ASSERT_NO_FATAL_FAILURE(both_ways("l" + std::to_string(t++), S, {first, second}, val, c.flags, files));
    // In 8 KB pages, more than the 371 (314 for 12-byte keys, 240 for 20-byte ones) separators an internal
    // page holds: the root above the leaves split, so the tree has three levels.
    EXPECT_EQ(levels(files[kSorted][1], c.pgsize), c.levels);
    EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
    EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
  }
  cols = {kAmount[0]};
}

// Key values whose rows each lie in a segment of their own (as those of a column whose values repeat far apart):
// a sorted load keeps such rows as one-row entries, not in nodes, until a row comes into an earlier row's
// segment. Key values kept so to their end, interrupted after many rows, of two rows, and lists a second pass
// extends: every file is byte for byte what adds write.
TEST_F(HyApp, SortedLoadsOfRowsInSegmentsOfTheirOwnWriteTheFilesOfAdds) {
  const int64_t S = 64, per = 6400;
  auto val = [](int64_t r) {
    const int64_t m = r % 100;
    if ((r >= 5000 && r <= 5003) || (r > per + 5000 && r <= per + 5002)) return 3000.0;  // into one segment
    if (m < 60) return static_cast<double>(m);          // one row in every 100: a segment each
    if (m < 80) return 1000.0 + static_cast<double>(r % 7);  // a few rows of a segment
    if (m == 90) return 3000.0;
    if (r == 95 || r == 195) return 4000.0;             // two rows, two segments
    return 10000.0 + static_cast<double>(r);            // a key value of one row
  };
  std::vector<uint8_t> files[2][2];
  ASSERT_NO_FATAL_FAILURE(both_ways("s", S, {per, per}, val, 0x240, files));
  EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
  EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
}

// Key values of hundreds of rows that lie one to a segment (as a column of 100,000 values over 20 million rows):
// a sorted load writes their one-row entries a run of entries at a time. Key values kept so to their end,
// one that meets a second row in a segment early and one late (the entries go to nodes then), their lists
// extended by a second pass, batches that end anywhere inside such runs, rows of a key value out of order
// (its second and third, or two in the middle), and a load cancelled inside a run and given the batch again:
// every file is byte for byte what adds in row order write.
TEST_F(HyApp, SortedLoadsOfKeyValuesOneToASegmentWriteTheFilesOfAdds) {
  const int64_t S = 64, per = 12800;
  auto val = [](int64_t r) {
    const int64_t m = r % 100;
    if (m < 40) return static_cast<double>(m);                             // 100 rows apart: one a segment
    if (m == 50 || (m == 51 && r % 1000 == 351)) return 600.0;             // a second row in a segment early
    if (m == 52 || r == 9053 || r == per + 9053) return 700.0;             // and late, in both passes
    return 10000.0 + static_cast<double>(r);                               // a key value of one row
  };
  // Swaps the entries of key value `v` that hold rows a and b (the first pass's).
  auto swap_rows = [&](hs_keybld_t *kd, std::vector<uint8_t> &e, double v, int64_t a, int64_t b) {
    const auto L = static_cast<size_t>(kd->reclen), K = L - 8;
    size_t ia = e.size(), ib = e.size();
    for (size_t i = 0; i < e.size(); i += L) {
      int64_t r = 0;
      for (size_t j = 0; j < 8; ++j) r = r << 8 | e[i + K + j];
      if (val(r) != v) continue;
      if (r == a) ia = i;
      if (r == b) ib = i;
    }
    ASSERT_TRUE(ia < e.size() && ib < e.size());
    std::swap_ranges(e.begin() + static_cast<ptrdiff_t>(ia), e.begin() + static_cast<ptrdiff_t>(ia + L),
                     e.begin() + static_cast<ptrdiff_t>(ib));
  };
  const struct {
    const char *name;
    int64_t batch;
    bool outoforder;
    int64_t cancelat;
  } cases[] = {{"one batch a pass", 2 * per, false, 0}, {"batches of 1,024", kBatch, false, 0},
               {"batches of 333", 333, false, 0},       {"batches of 7", 7, false, 0},
               {"batches of 1", 1, false, 0},            {"rows out of order", kBatch, true, 0},
               {"cancelled inside a run", 333, false, 5000}};
  int t = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sortbatch = c.batch;
    cancelat = c.cancelat;
    if (c.outoforder) {
      reorder = [&](hs_keybld_t *kd, int64_t first, std::vector<uint8_t> &e) {
        if (first != 1) return;
        swap_rows(kd, e, 7.0, 107, 207);     // the second and third rows of key value 7
        swap_rows(kd, e, 5.0, 1005, 1105);   // two rows in the middle of key value 5
      };
    }
    std::vector<uint8_t> files[2][2];
    ASSERT_NO_FATAL_FAILURE(both_ways("o" + std::to_string(t++), S, {per, per}, val, 0x240, files));
    EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
    EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
    reorder = nullptr;
  }
  sortbatch = kBatch;
  cancelat = 0;
}

// Key values with a few rows in each of many segments (as a column whose values repeat every thousand rows):
// a sorted load codes each node of a new key value as the rows pass its segment and hands its bitmap on to
// the next node. Run-length nodes of sparse key values (one of them also with rows at both edges of every
// segment), raw nodes of a dense one, row lists, a key value whose rows come back to a segment they passed
// (its node's bitmap comes back from the code), new key values of a second pass and old ones it extends:
// every file is byte for byte what adds write.
TEST_F(HyApp, SortedLoadsOfKeyValuesSpreadOverSegmentsWriteTheFilesOfAdds) {
  const int64_t S = 8192, per = 5 * S + 1000;
  auto val = [](int64_t r) {
    const int64_t o = (r - 1) % S;
    if (r % 10 == 1) return 5000.0;                          // dense: raw bitmaps
    if (o < 2 || o >= S - 2) return 6000.0;                  // the first and last rows of every segment
    if (r % 4000 == 3) return 7000.0;                        // two rows a segment: row lists
    if (r > per && r % 3 == 0) return 8000.0 + r % 500;      // new key values of the second pass
    return static_cast<double>(r % 1000);                    // a few rows in every segment: run-length
  };
  // Key value 7: its rows of segment 0 above row 4000 come after all its other rows of the pass.
  reorder = [&](hs_keybld_t *kd, int64_t first, std::vector<uint8_t> &e) {
    if (first != 1) return;
    const auto L = static_cast<size_t>(kd->reclen), K = L - 8;
    std::vector<uint8_t> late, rest;
    size_t at = e.size();  // where key value 7's entries begin
    for (size_t i = 0; i < e.size(); i += L) {
      int64_t r = 0;
      for (size_t b = 0; b < 8; ++b) r = r << 8 | e[i + K + b];
      if (val(r) != 7.0) continue;
      at = std::min(at, i);
      auto &to = r > 4000 && r <= S ? late : rest;
      to.insert(to.end(), e.begin() + static_cast<ptrdiff_t>(i), e.begin() + static_cast<ptrdiff_t>(i + L));
    }
    ASSERT_FALSE(late.empty());
    rest.insert(rest.end(), late.begin(), late.end());
    std::copy(rest.begin(), rest.end(), e.begin() + static_cast<ptrdiff_t>(at));
  };
  std::vector<uint8_t> files[2][2];
  ASSERT_NO_FATAL_FAILURE(both_ways("k", S, {per, per}, val, 0x240, files));
  reorder = nullptr;
  EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
  EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
}

// The rows a new key value has in a segment go to their node at once when the batch holds them all and the
// entry after them: batches of every size, cutting a segment's rows anywhere (one entry a batch takes the
// row-by-row path throughout), give the files adds write, byte for byte. Sparse key values (run-length
// nodes), a dense one (raw bitmaps), two-row lists and rows at both edges of every segment.
TEST_F(HyApp, SortedLoadsInBatchesOfAnySizeWriteTheFilesOfAdds) {
  const int64_t S = 8192, per = 3 * S + 500;
  auto val = [](int64_t r) {
    const int64_t o = (r - 1) % S;
    if (r % 10 == 1) return 5000.0;
    if (o < 2 || o >= S - 2) return 6000.0;
    if (r % 4000 == 3) return 7000.0;
    return static_cast<double>(r % 600);
  };
  int t = 0;
  for (const int64_t batch : {int64_t{1}, int64_t{7}, int64_t{333}, int64_t{4096}, 2 * per}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    sortbatch = batch;
    std::vector<uint8_t> files[2][2];
    ASSERT_NO_FATAL_FAILURE(both_ways("b" + std::to_string(t++), S, {per, per}, val, 0x240, files));
    EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
    EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
  }
  sortbatch = kBatch;
}

// Key values whose rows repeat every d rows, each segment's rows of a new key value coded as the entries are
// read: several rows in a byte or a 32-bit word, runs of equal bytes longer than a pair holds, zeros between
// rows that take one pair, either or two, groups just above the row-list capacity, 12-byte keys, a segment
// size whose bitmap allows longer row lists, and a key value whose rows make a run of `run` equal bytes at the
// start of every segment and two bytes far on. Every file is byte for byte what adds write.
TEST_F(HyApp, SortedLoadsOfEvenlySpacedRowsWriteTheFilesOfAdds) {
  const struct {
    int64_t d, S;
    std::vector<int32_t> cols;
    int64_t run;
  } cases[] = {{3, 8192, {3}, 0},     {8, 8192, {3}, 0},    {9, 8192, {3}, 0},       {33, 8192, {3}, 0},
               {250, 8192, {3}, 0},   {2040, 8192, {3}, 0}, {2048, 8192, {3}, 0},    {2056, 8192, {3}, 0},
               {2300, 8192, {3}, 0},  {7, 8192, {3}, 255},  {7, 8192, {3}, 256},     {7, 8192, {3}, 257},
               {1000, 8192, {2, 3}, 0}, {1000, 65536, {3}, 0}};
  int t = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE("every " + std::to_string(c.d) + " rows, segments of " + std::to_string(c.S) + ", " +
                 std::to_string(c.cols.size()) + " columns, run " + std::to_string(c.run));
    cols = c.cols;
    // Two columns: the code column repeats every 1,000 rows and the amount is the same throughout.
    const int64_t d = c.d, S = c.S, run = c.run;
    const bool two = c.cols.size() == 2;
    auto val = [d, S, run, two](int64_t r) {
      if (two) return 0.0;
      if (run == 0) return static_cast<double>(r % d);
      // Key value 100: the last row of each of the segment's first `run` bytes, then rows 3001 and 5001.
      const int64_t o = (r - 1) % S;
      return (o % 8 == 7 && o < 8 * run) || o == 3000 || o == 5000 ? 100.0 : static_cast<double>(r % d);
    };
    std::vector<uint8_t> files[2][2];
    ASSERT_NO_FATAL_FAILURE(both_ways("e" + std::to_string(t++), S, {2 * S + 700, S + 300}, val, 0x240, files));
    EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
    EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
  }
  cols = {kAmount[0]};
}

// A sorted load whose cancel flag is set stops at its next batch with 0x8000051a, whichever way the batch's
// entries would have gone (distinct keys into the empty tree, or rows of one key value).
TEST_F(HyApp, ASortedLoadStopsWhenCancelled) {
  const int64_t S = 64, n = 4096;
  for (const bool distinct : {true, false}) {
    SCOPED_TRACE(distinct ? "distinct keys" : "one key value");
    auto val = [distinct](int64_t r) { return distinct ? static_cast<double>(r) : 5.0; };
    da_fid_t *fid = create(distinct ? "c0" : "c1", S);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, val);
    std::atomic<int32_t> cancel{0};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, &cancel, kBatch, &h), 0);
    hs_keybld_t *kd = keydesc(fid);
    std::vector<uint8_t> e = entries(kd, 1, n, val);
    ix_addsrt_t p{h, 0, nullptr};
    ASSERT_EQ(h->IXADDSRT(&p, e.data(), 1, kBatch), 0);
    cancel.store(1);
    EXPECT_EQ(h->IXADDSRT(&p, e.data() + kBatch * kd->reclen, 1 + kBatch, kBatch), IX_RC_CANCEL);
    EXPECT_EQ(h->IXABORT(h), 0);
    EXPECT_EQ(darclos(fid), 0);
  }
}

// Sorted loads into an index made empty (as the parallel loader's are) that do not end well: an aborted pass
// leaves the index damaged, a unique pass that meets a duplicate after thousands of key values is truncated
// back to the rows before it (every key value it wrote emptied) and the next pass, whose tree holds those
// keys, fills them again; a key out of order ends the known-absent shortcut and still lands in order.
TEST_F(HyApp, SortedLoadsIntoAnEmptyTreeThatFailAbortOrLeaveTheOrder) {
  const int64_t S = 64, n = 30000;
  auto val = [](int64_t r) { return static_cast<double>(r); };
  auto made_empty = [&](const char *name, uint32_t flags) -> da_fid_t * {
    da_fid_t *fid = create(name, S);
    ix_upd_t *h = nullptr;
    ix_stat_t st;
    if (fid == nullptr || ixcreat(fid, &ix, flags, 1, kAmount, nullptr, nullptr, kBatch, &h) != 0 ||
        h->IXFINISH(h, 0, &st) != 0)
      return nullptr;
    return fid;
  };
  {
    SCOPED_TRACE("aborted");
    da_fid_t *fid = made_empty("fa", 0x240);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, val);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    ASSERT_EQ(add(h, fid, 1, n, val, kSorted), 0);
    EXPECT_EQ(h->IXABORT(h), 0);
    EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_DAMAGED);
    EXPECT_EQ(darclos(fid), 0);
  }
  {
    SCOPED_TRACE("a duplicate, truncated");
    // Rows 7 and n share the key that sorts last: the pass has written the n - 2 others (hundreds of leaves)
    // when it fails.
    auto dup = [&](int64_t r) { return r == 7 || r == n ? val(n + 1) : val(r); };
    da_fid_t *fid = made_empty("fd", 0x241);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, dup);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    EXPECT_EQ(add(h, fid, 1, n, dup, kSorted), IX_RC_DUP);
    ASSERT_EQ(h->truncate(h, 0), 0);
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, 0, &st), 0);
    ASSERT_NO_FATAL_FAILURE(expect_lists(fid, {}));
    EXPECT_EQ(header(fid).nempty, static_cast<uint64_t>(n - 2));
    // The next pass finds the emptied key values in the tree and fills them; one more goes above them.
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    ASSERT_EQ(add(h, fid, 1, n, val, kSorted), 0);
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model(fid, n, val)));
    EXPECT_EQ(header(fid).nempty, 0u);
    EXPECT_EQ(darclos(fid), 0);
  }
  {
    SCOPED_TRACE("a key out of order");
    da_fid_t *fid = made_empty("fo", 0x240);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, val);
    hs_keybld_t *kd = keydesc(fid);
    std::vector<uint8_t> e = entries(kd, 1, n, val);
    const auto L = static_cast<size_t>(kd->reclen);
    // The entry of row 20000 comes right after row 101's: the next entries, rows 102 on, sort below it.
    std::vector<uint8_t> moved(e.begin() + 19999 * L, e.begin() + 20000 * L);
    e.erase(e.begin() + 19999 * L, e.begin() + 20000 * L);
    e.insert(e.begin() + 100 * L, moved.begin(), moved.end());
    std::swap_ranges(e.begin() + 100 * L, e.begin() + 101 * L, e.begin() + 101 * L);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    ix_addsrt_t p{h, 0, nullptr};
    for (int64_t at = 0; at < n; at += kBatch) {
      const auto k = static_cast<int32_t>(std::min<int64_t>(kBatch, n - at));
      ASSERT_EQ(h->IXADDSRT(&p, e.data() + at * L, 1 + at, k), 0);
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    ASSERT_NO_FATAL_FAILURE(expect_model(fid, n, val));
    ASSERT_NO_FATAL_FAILURE(expect_reader(fid, model(fid, n, val)));
    EXPECT_EQ(darclos(fid), 0);
  }
}

// An index that leaves missing keys out, made by a sorted load on a column whose values are all missing
// (every entry reaches the component without its key): the finish leaves a clean, empty index that opens.
TEST_F(HyApp, ASortedLoadOfOnlyMissingKeysMakesAnIndexThatOpens) {
  auto val = [](int64_t) { return ixupdtest::missing_value(); };
  for (int64_t n : {1, 300}) {
    SCOPED_TRACE(n);
    const std::string name = "om" + std::to_string(n);
    da_fid_t *fid = create(name.c_str(), 64);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, val);
    ASSERT_NO_FATAL_FAILURE(pass(fid, 1, n, val, kSorted, 0x242));
    ASSERT_NO_FATAL_FAILURE(expect_lists(fid, {}));
    ASSERT_NO_FATAL_FAILURE(expect_reader(fid, {}));
    EXPECT_EQ(darclos(fid), 0);
  }
}

// ---- refusals ------------------------------------------------------------------------------------------

TEST_F(HyApp, UniqueIndexesRefuseDuplicates) {
  const int64_t S = 64;
  auto val = [](int64_t r) { return static_cast<double>(r); };
  struct Case {
    const char *name;
    How how;
    bool stored;  // the duplicate's key value is stored by an earlier pass
  } cases[] = {{"adds within a pass", kAdd, false}, {"sorted within a pass", kSorted, false},
               {"adds against a stored key", kAdd, true}, {"sorted against a stored key", kSorted, true}};
  int t = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "u" + std::to_string(t++);
    da_fid_t *fid = create(name.c_str(), S);
    ASSERT_NE(fid, nullptr);
    // Row 150 repeats row 20's value (within the second pass), or row 120 repeats row 20's stored one.
    auto dup = [&](int64_t r) { return r == (c.stored ? 120 : 150) ? 20.0 : val(r); };
    ix_upd_t *h = nullptr;
    if (c.stored) {
      fill(fid, 100, dup);
      ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 100, dup, c.how, 0x241));
      fill(fid, 100, dup);
      ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
      EXPECT_EQ(add(h, fid, 101, 100, dup, c.how), IX_RC_DUP);
    } else {
      fill(fid, 200, dup);
      ASSERT_EQ(ixcreat(fid, &ix, 0x241, 1, kAmount, nullptr, nullptr, kBatch, &h), 0);
      EXPECT_EQ(add(h, fid, 1, 200, dup, c.how), IX_RC_DUP);
    }
    ix_stat_t st;
    EXPECT_NE(h->IXFINISH(h, 200, &st), 0);
    EXPECT_EQ(darclos(fid), 0);
  }
}

TEST_F(HyApp, SegmentNumbersPast27BitsAreRefused) {
  da_fid_t *fid = create("t", 64);
  ASSERT_NE(fid, nullptr);
  fill(fid, 10, [](int64_t r) { return static_cast<double>(r); });
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, nullptr, kBatch, &h), 0);
  ix_comp_t &m = h->ctx->main;
  const std::string k = key(fid, 5);
  // Segment 134217727 is the last one; its first row is taken, the next segment's refused.
  EXPECT_EQ(m.add(m.obj, k.data(), IX_HY_MAXSEG * 64 + 1, 0), 0);
  EXPECT_EQ(m.add(m.obj, k.data(), (IX_HY_MAXSEG + 1) * 64 + 1, 0), IX_RC_SEGNUM);
  // The pass stays failed: nothing is written, and the index is left as one whose pass wrote no key.
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, 10, &st), IX_RC_SEGNUM);
  const ix_hyhdr_t hd = header(fid);
  EXPECT_EQ(hd.state, IX_HY_NOKEYS);
  EXPECT_EQ(hd.prefix.state, IX_STATE_BUILD);
  EXPECT_EQ(darclos(fid), 0);
}

// ---- pass states ---------------------------------------------------------------------------------------

TEST_F(HyApp, PassStatesAndResumeRefusals) {
  const int64_t S = 64;
  auto val = [](int64_t r) { return static_cast<double>(r % 7); };
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, 100, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 100, val, kAdd));
  ix_upd_t *h = nullptr;
  // A resume of an index that was not interrupted.
  EXPECT_EQ(ixappnd(fid, &ix, IX_AP_RESUME, nullptr, kBatch, &h), IX_RC_UNSUPP);
  // A pass that adds nothing on a table that did not grow ends clean.
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 100, &st), 0);
  EXPECT_EQ(header(fid).prefix.state, IX_STATE_CLEAN);
  ASSERT_NO_FATAL_FAILURE(expect_model(fid, 100, val));
  // An aborted pass leaves the index damaged: appends are refused.
  fill(fid, 50, val);
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ASSERT_EQ(add(h, fid, 101, 50, val, kAdd), 0);
  EXPECT_EQ(h->IXABORT(h), 0);
  EXPECT_EQ(header(fid).state, IX_HY_DAMAGED);
  EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_DAMAGED);
  EXPECT_EQ(ixappnd(fid, &ix, IX_AP_RESUME, nullptr, kBatch, &h), IX_RC_DAMAGED);
  EXPECT_EQ(darclos(fid), 0);
}

void HyApp::failing_writes(const std::vector<FailCase> &cases, const Val &val, std::map<uint32_t, int> &seen,
                           const std::string &prefix) {
  const int64_t S = 64;
  int t = 0;
  for (const FailCase &c : cases)
  for (How how : c.hows) {
    const int64_t base = c.base, more = c.more;
    bool ended = false;
    for (int64_t nth = 1; !ended; ++nth) {
      SCOPED_TRACE(nth);
      SCOPED_TRACE(how == kAdd ? "adds" : "sorted");
      SCOPED_TRACE(c.name);
      const std::string name = prefix + std::to_string(t++);
      da_fid_t *fid = create(name.c_str(), S);
      ASSERT_NE(fid, nullptr);
      if (base > 0) {
        fill(fid, base, val);
        ASSERT_NO_FATAL_FAILURE(pass(fid, 1, base, val, how));
      } else {
        ix_upd_t *h = nullptr;
        ix_stat_t st;
        ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, nullptr, kBatch, &h), 0);
        ASSERT_EQ(h->IXFINISH(h, 0, &st), 0);
      }
      fill(fid, more, val);
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
      hsfailwrites(nth);
      hs_rc_t rc = add(h, fid, base + 1, more, val, how);
      ix_stat_t st;
      const hs_rc_t frc = rc == 0 ? h->IXFINISH(h, base + more, &st) : h->IXABORT(h);
      const bool hit = hsfaultcount() >= nth;
      hsfaultwrites(0);
      if (!hit) {
        // The whole pass took fewer writes: it ran to its end.
        ASSERT_EQ(frc, 0);
        ended = true;
      }
      const ix_hyhdr_t hd = header(fid);
      if (rc != 0) {
        EXPECT_EQ(hd.state, IX_HY_DAMAGED) << "an aborted pass";
        ++seen[IX_HY_DAMAGED];
      } else if (frc == 0) {
        ++seen[IX_HY_OK];
        ASSERT_NO_FATAL_FAILURE(expect_model(fid, base + more, val));
      } else {
        ++seen[hd.state];
        if (hd.state == IX_HY_OK && hd.prefix.state == IX_STATE_CLEAN) {
          // The write that failed came after the index was complete (the table's own records at the close).
          ASSERT_NO_FATAL_FAILURE(expect_model(fid, base + more, val));
        } else if (hd.state == IX_HY_OK) {
          // The end of the pass did not reach the header: it still says a pass runs, which asks for a
          // rebuild.
          ASSERT_EQ(hd.prefix.state, IX_STATE_BUILD);
          EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_UNFINISHED);
          EXPECT_EQ(h->IXABORT(h), 0);
        } else if (hd.state == IX_HY_DAMAGED) {
          EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_DAMAGED);
        } else {
          EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_INCOMPLETE);
          rc = ixappnd(fid, &ix, IX_AP_RESUME, nullptr, kBatch, &h);
          ASSERT_TRUE(rc == 0 || rc == IX_RC_UNFINISHED) << rc;
          ASSERT_EQ(add(h, fid, base + 1, more, val, how), 0);
          ASSERT_EQ(h->IXFINISH(h, base + more, &st), 0);
          ASSERT_NO_FATAL_FAILURE(expect_model(fid, base + more, val));
        }
      }
      EXPECT_EQ(darclos(fid), 0);
      ASSERT_LT(nth, 2000) << "the pass never ends";
    }
  }
}

// A write of an append pass fails (every write in turn): the pass reports it and leaves the index resumable
// (state 1 or 2, or damaged when the key tree could not be written); an append without the resume flag is
// refused, one with it adds the same rows again and ends with the index an uninterrupted pass makes. Also a
// sorted load into an index that holds no key, whose lists and values are held back until more than a
// megabyte of lists is gathered (or the pass ends): a failed write of them takes the pass back to the first
// key value held back.
TEST_F(HyApp, AFailedWriteLeavesAResumableIndex) {
  auto val = [](int64_t r) { return static_cast<double>((r * 31) % 53); };
  std::map<uint32_t, int> seen;
  ASSERT_NO_FATAL_FAILURE(failing_writes(
      {{"appended", 600, 400, {kAdd, kSorted}}, {"into an empty index", 0, 60000, {kSorted}}}, val, seen, "f"));
  EXPECT_GT(seen[IX_HY_RESUMABLE], 0);
  EXPECT_GT(seen[IX_HY_NOKEYS], 0);
  EXPECT_GT(seen[IX_HY_DAMAGED], 0);
}

// Sorted loads start their writer at once (not only once their files hold megabytes) for the tests below; the
// limit is put back when the test ends.
struct BehindFromZero {
  int64_t was = ixbhfrom();
  BehindFromZero() { ixbhsetfrom(0); }
  ~BehindFromZero() { ixbhsetfrom(was); }
};

// The same failures with the sorted load into the empty index writing behind: the key tree's grouped writes
// and the full stages go to the writer, so that the failed write is often one in flight, found by the next
// call that waits for it. The pass still reports it, and the index is left resumable (a failed stage takes
// the pass back to the first key value that waited for it), damaged, or whole; never reported complete
// when a write did not reach the file.
TEST_F(HyApp, AFailedWriteBehindLeavesAResumableIndex) {
  BehindFromZero from;
  // Rows of each key value one in every 53, most in a segment of their own: about 16 bytes of lists a row,
  // several stages of a megabyte.
  auto val = [](int64_t r) { return static_cast<double>((r * 31) % 53); };
  std::map<uint32_t, int> seen;
  const int64_t before = ixbhwrites();
  ASSERT_NO_FATAL_FAILURE(failing_writes({{"into an empty index", 0, 240000, {kSorted}}}, val, seen, "w"));
  EXPECT_GT(ixbhwrites(), before) << "nothing went behind";
  EXPECT_GT(seen[IX_HY_RESUMABLE], 0);
  EXPECT_GT(seen[IX_HY_DAMAGED], 0);
}

// Sorted loads into an empty tree that write behind leave the files adds write, byte for byte: distinct keys
// over hundreds of leaves (the key tree's runs written behind, inner pages among them), a unique index, and
// key values whose rows lie in segments of their own (their lists in stages of a megabyte behind), each
// followed by a pass into the then full tree, which writes inline.
TEST_F(HyApp, SortedLoadsWritingBehindWriteTheFilesOfAdds) {
  BehindFromZero from;
  const struct {
    const char *name;
    int64_t S, first, second;
    uint32_t flags;
    Val val;
  } cases[] = {
      {"distinct keys", 8192, 200000, 20000, 0x240,
       [](int64_t r) { return r <= 200000 ? static_cast<double>(r) : static_cast<double>(r - 200000) + 0.5; }},
      {"unique", 8192, 200000, 20000, 0x241,
       [](int64_t r) { return r <= 200000 ? static_cast<double>(r) : static_cast<double>(r - 200000) + 0.5; }},
      {"rows in segments of their own", 64, 300000, 3000, 0x240,
       [](int64_t r) { return static_cast<double>(r % 1000); }},
  };
  int t = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = ixbhwrites();
    std::vector<uint8_t> files[2][2];
    ASSERT_NO_FATAL_FAILURE(both_ways("wb" + std::to_string(t++), c.S, {c.first, c.second}, c.val, c.flags, files));
    EXPECT_GT(ixbhwrites(), before + 2) << "nothing went behind";
    EXPECT_TRUE(files[kAdd][0] == files[kSorted][0]) << "the hybrid components differ";
    EXPECT_TRUE(files[kAdd][1] == files[kSorted][1]) << "the key trees differ";
  }
}

// ---- update passes -------------------------------------------------------------------------------------

void HyApp::run_workload(const Workload &c, int t) {
  SCOPED_TRACE(c.name);
  std::mt19937_64 rnd(42 + t);
  // The model: each row's AMOUNT, or none once its row is deleted from the index.
  std::vector<double> amount(1, 0.0);
  std::vector<bool> gone(1, true);
  // Values no row had yet (the unique index's appends, and its moves above those).
  const double fresh = c.rows < 100000 ? 1e6 : 1e9;
  auto first_val = [&](int64_t r) {
    if (c.unique) return static_cast<double>(r);
    if (c.sparse > 0 && r % 2 == 0) return 1000.0 + static_cast<double>((r * 7919) % c.sparse);
    return static_cast<double>((r * 7919) % c.values);
  };
  const std::string name = "m" + std::to_string(t++);
  da_fid_t *fid = create(name.c_str(), c.segsize);
  ASSERT_NE(fid, nullptr);
  fill(fid, c.rows, first_val);
  for (int64_t r = 1; r <= c.rows; ++r) {
    amount.push_back(first_val(r));
    gone.push_back(false);
  }
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, c.rows, first_val, kAdd, c.unique ? 0x241 : 0x240));
  hs_keybld_t *kd = keydesc(fid);
  auto model_now = [&]() {
    std::map<std::string, std::vector<int64_t>> m;
    for (size_t r = 1; r < amount.size(); ++r)
      if (!gone[r]) m[key_of(kd, amount[r], false)].push_back(static_cast<int64_t>(r));
    return m;
  };
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  uint8_t o[kRowLen], n[kRowLen];
  int flushes = 0;
  for (int64_t op = 0; op < c.ops; ++op) {
    const auto r = static_cast<int64_t>(1 + rnd() % (amount.size() - 1));
    const uint64_t what = rnd() % 100;
    if (what < 2) {
      // A flush ends the pass; every `checkevery`-th time the handle is finished, the index compared with
      // the model and opened again.
      if (c.thin > 1 && rnd() % static_cast<uint64_t>(c.thin) != 0) continue;
      ASSERT_EQ(h->IXFLUSH(h, 0x8), 0) << op;
      if (++flushes % c.checkevery == 0) {
        ix_stat_t st;
        ASSERT_EQ(h->IXFINISH(h, static_cast<int64_t>(amount.size()) - 1, &st), 0);
        ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model_now()));
        ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
      }
      continue;
    }
    if (what < 4) {
      // An append: new rows written to the table and added (the update pass ends first).
      const int64_t more = 1 + static_cast<int64_t>(rnd() % 200), first = static_cast<int64_t>(amount.size());
      auto v = [&](int64_t x) { return c.unique ? fresh + static_cast<double>(x) : first_val(x); };
      ASSERT_EQ(write_rows(fid, more, v), 0);
      for (int64_t x = first; x < first + more; ++x) {
        amount.push_back(v(x));
        gone.push_back(false);
      }
      ASSERT_EQ(add(h, fid, first, more, v, kAdd), 0);
      continue;
    }
    if (gone[static_cast<size_t>(r)]) continue;
    ixupdtest::make_row(o, r, amount[static_cast<size_t>(r)]);
    if (what < 40) {
      ASSERT_EQ(h->IXDELETE(h, o, r), 0) << op;
      gone[static_cast<size_t>(r)] = true;
      continue;
    }
    // A move: mostly into a few hot key values (several moves into one key value, moves in and out of
    // one key value in the same pass, key values emptied and refilled).
    double to;
    if (c.unique) {
      to = 2 * fresh + static_cast<double>(op);
    } else {
      to = static_cast<double>(rnd() % 4 == 0 ? rnd() % 3 : rnd() % c.values);
      if (c.sparse > 0 && rnd() % 2 == 0) to = 1000.0 + static_cast<double>(rnd() % c.sparse);
    }
    if (to == amount[static_cast<size_t>(r)]) continue;
    ixupdtest::make_row(n, r, to);
    ASSERT_EQ(h->IXUPDATE(h, o, n, r), 0) << op;
    amount[static_cast<size_t>(r)] = to;
  }
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, static_cast<int64_t>(amount.size()) - 1, &st), 0);
  ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model_now()));
  ASSERT_NO_FATAL_FAILURE(expect_reader(fid, model_now()));
  EXPECT_GE(flushes, c.minflushes);
  // Rewritten lists left bytes behind (a unique index stores no segment data).
  if (!c.unique) {
    EXPECT_GT(header(fid).freebytes, 0.0);
  }
  EXPECT_EQ(darclos(fid), 0);
}

// Random deletes and key moves against a model, with flushes at random points and appends in between: each
// checked flush finishes the handle, and then each key value's rows are the model's and the header counts
// what the files hold.
TEST_F(HyApp, UpdatePassesAgainstAModel) {
  const Workload cases[] = {{"non-unique", false, 64, 20000, 61, 0, 12000, 1, 2, 6},
                            {"unique", true, 64, 5000, 0, 0, 3000, 1, 2, 6}};
  int t = 0;
  for (const Workload &c : cases) ASSERT_NO_FATAL_FAILURE(run_workload(c, t++));
}

// The same at full size: a million rows, a hundred thousand deletes and moves (dense key values and sparse
// ones whose segments come and go), on a non-unique and on a unique index.
TEST_F(HyApp, UpdatePassesAgainstAModelAtFullSize) {
  ASSERT_NO_FATAL_FAILURE(run_workload({"non-unique", false, 8192, 1000000, 97, 20000, 100000, 400, 1, 3}, 10));
}

TEST_F(HyApp, UniqueUpdatePassesAgainstAModelAtFullSize) {
  ASSERT_NO_FATAL_FAILURE(run_workload({"unique", true, 8192, 1000000, 0, 0, 100000, 1000, 1, 1}, 11));
}

TEST_F(HyApp, UpdateEdgeCases) {
  const int64_t S = 64;
  // Key value 1: rows 1, 2, 3 (a bitmap of segment 0) and 70 (segment 1); key value 2: row 5 alone.
  auto val = [](int64_t r) -> double {
    if (r == 1 || r == 2 || r == 3 || r == 70) return 1;
    if (r == 5) return 2;
    return 100 + static_cast<double>(r);
  };
  da_fid_t *fid = create("t", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, 200, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 200, val, kAdd));
  hs_keybld_t *kd = keydesc(fid);
  const std::string k1 = key_of(kd, 1, false), k2 = key_of(kd, 2, false), k3 = key_of(kd, 3, false);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ix_comp_t &m = h->ctx->main;
  // Deleting the only row of key value 2 empties it; moving row 3 out of key value 1 turns segment 0 back
  // into a row list; deleting row 70 collapses key value 1's list to an inline value.
  EXPECT_EQ(m.del(m.obj, k2.data(), 5), 0);
  EXPECT_EQ(m.update(m.obj, k1.data(), k3.data(), 3), 0);
  EXPECT_EQ(m.del(m.obj, k1.data(), 70), 0);
  // A row the key value does not hold is refused.
  EXPECT_EQ(m.del(m.obj, k1.data(), 150), IX_RC_UNSUPP);
  ix_stat_t st;
  EXPECT_EQ(h->IXFINISH(h, 200, &st), IX_RC_UNSUPP) << "a pass with a failed removal writes nothing";
  EXPECT_EQ(header(fid).state, IX_HY_DAMAGED);
  EXPECT_EQ(darclos(fid), 0);
  fid = create("t2", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, 200, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 200, val, kAdd));
  kd = keydesc(fid);  // the first table's key builder went with it
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ix_comp_t &m2 = h->ctx->main;
  EXPECT_EQ(m2.del(m2.obj, k2.data(), 5), 0);
  EXPECT_EQ(m2.update(m2.obj, k1.data(), k3.data(), 3), 0);
  EXPECT_EQ(m2.del(m2.obj, k1.data(), 70), 0);
  ASSERT_EQ(h->IXFINISH(h, 200, &st), 0);
  Stored s = stored(fid);
  ASSERT_EQ(s.rc, 0);
  EXPECT_TRUE(ixhyisempty(s.vals.at(k2)));
  const ix_hyval_t v1 = s.vals.at(k1);
  EXPECT_EQ(v1.word & IX_HY_INLINE, IX_HY_INLINE);
  EXPECT_EQ(ixhykindof(v1.word), IX_SEG_LIST);
  EXPECT_EQ(s.rows.at(k1), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(s.rows.at(k3), (std::vector<int64_t>{3}));
  // The emptied key value gets a row again; key value 1 gets rows in two more segments.
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ix_comp_t &m3 = h->ctx->main;
  EXPECT_EQ(m3.update(m3.obj, key_of(kd, val(101), false).data(), k2.data(), 101), 0);
  EXPECT_EQ(m3.update(m3.obj, key_of(kd, val(170), false).data(), k1.data(), 170), 0);
  EXPECT_EQ(m3.update(m3.obj, key_of(kd, val(130), false).data(), k1.data(), 130), 0);
  ASSERT_EQ(h->IXFINISH(h, 200, &st), 0);
  s = stored(fid);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(s.rows.at(k2), (std::vector<int64_t>{101}));
  EXPECT_EQ(s.rows.at(k1), (std::vector<int64_t>{1, 2, 130, 170}));
  // Key value 2 has rows again; the three key values the moved rows left are empty.
  EXPECT_EQ(s.hdr.nempty, 3u);
  EXPECT_EQ(s.empty, 3);
  // Truncation: refused on a non-unique index.
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  EXPECT_EQ(h->truncate(h, 100), IX_RC_UNSUPP);
  ASSERT_EQ(h->IXFINISH(h, 200, &st), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// A unique index's duplicate lookup during an update pass: a key value the pass took its row out of is free,
// one the pass moved a row into is held by that row, before the pass ends and after.
TEST_F(HyApp, UniqueLookupSeesTheRowsOfTheUpdatePass) {
  da_fid_t *fid = create("t", 64);
  ASSERT_NE(fid, nullptr);
  auto val = [](int64_t r) { return static_cast<double>(r); };
  fill(fid, 200, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 200, val, kAdd, 0x241));
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  uint8_t o[kRowLen], n[kRowLen];
  ixupdtest::make_row(o, 5, 5);
  ASSERT_EQ(h->IXDELETE(h, o, 5), 0);
  ixupdtest::make_row(o, 6, 6);
  ixupdtest::make_row(n, 6, 500);
  ASSERT_EQ(h->IXUPDATE(h, o, n, 6), 0);
  ixupdtest::make_row(o, 70, 70);
  ixupdtest::make_row(n, 70, 5);
  ASSERT_EQ(h->IXUPDATE(h, o, n, 70), 0);
  struct Case {
    double key;
    int64_t row;
    hs_rc_t rc;
    int64_t holder;
  };
  const Case cases[] = {
      {6, 150, 0, -1},    // its row moved away
      {5, 150, IX_RC_DUP, 70},  // its row deleted, another moved in
      {5, 70, 0, -1},     // the row that moved in
      {500, 150, IX_RC_DUP, 6},
      {500, 6, 0, -1},
      {7, 150, IX_RC_DUP, 7},  // untouched
      {7, 7, 0, -1},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.key) + " for row " + std::to_string(c.row) + (round ? " after" : " during"));
      ixupdtest::make_row(n, c.row, c.key);
      int64_t holder = -1;
      EXPECT_EQ(h->dupcheck(h, n, c.row, &holder), c.rc);
      EXPECT_EQ(holder, c.holder);
    }
    ASSERT_EQ(h->IXFLUSH(h, 0x8), 0);
  }
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 200, &st), 0);
  EXPECT_EQ(darclos(fid), 0);
}

// An index that leaves missing keys out, and key changes to and from a missing key: a row that had none
// takes its new key, and a row whose new key is missing is never stored under it (the change is refused and
// the index stays as it was), so the index ends whole and readable.
TEST_F(HyApp, KeyChangesThroughMissingKeysLeaveNoMissingKeyValue) {
  std::vector<double> amount = {0, 1, 2, ixupdtest::missing_value()};
  auto val = [&amount](int64_t r) { return amount[static_cast<size_t>(r)]; };
  da_fid_t *fid = create("nm", 64);
  ASSERT_NE(fid, nullptr);
  fill(fid, 3, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 3, val, kAdd, 0x242));
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  std::vector<uint8_t> before = rows(1, 1, val);
  amount[1] = ixupdtest::missing_value();
  std::vector<uint8_t> after = rows(1, 1, val);
  EXPECT_NE(h->IXUPDATE(h, before.data(), after.data(), 1), 0) << "row 1 stored under a missing key";
  amount[1] = 1;
  before = rows(3, 1, val);
  amount[3] = 5;
  after = rows(3, 1, val);
  ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), 3), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 3, &st), 0);
  const std::map<std::string, std::vector<int64_t>> m = {{key(fid, 1), {1}}, {key(fid, 2), {2}}, {key(fid, 5), {3}}};
  ASSERT_NO_FATAL_FAILURE(expect_lists(fid, m));
  ASSERT_NO_FATAL_FAILURE(expect_reader(fid, m));
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(HyApp, TruncationEmptiesTheKeyValuesAboveARow) {
  auto val = [](int64_t r) { return static_cast<double>(1000 - r); };
  da_fid_t *fid = create("t", 64);
  ASSERT_NE(fid, nullptr);
  fill(fid, 300, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 300, val, kAdd, 0x241));
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ASSERT_EQ(h->truncate(h, 120), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 300, &st), 0);
  std::map<std::string, std::vector<int64_t>> m;
  hs_keybld_t *kd = keydesc(fid);
  for (int64_t r = 1; r <= 120; ++r) m[key_of(kd, val(r), false)].push_back(r);
  ASSERT_NO_FATAL_FAILURE(expect_lists(fid, m));
  EXPECT_EQ(header(fid).nempty, 180u);
  EXPECT_EQ(darclos(fid), 0);
}

// Key moves and deletes of the same pass before a truncation: what they change waits in the pass, not in the
// key tree the truncation walks, and must not outlive it. A row above the cut moved to a new key value and
// one deleted go with the rest; rows below it keep their moves and deletes.
TEST_F(HyApp, TruncationAfterMovesAndDeletesOfThePass) {
  std::vector<double> amount(1, 0.0);
  for (int64_t r = 1; r <= 300; ++r) amount.push_back(static_cast<double>(1000 - r));
  auto val = [&amount](int64_t r) { return amount[static_cast<size_t>(r)]; };
  da_fid_t *fid = create("tm", 64);
  ASSERT_NE(fid, nullptr);
  fill(fid, 300, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 300, val, kAdd, 0x241));
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  std::vector<bool> gone(301, false);
  // Moves to new key values (above and below the cut) and deletes (above and below it).
  for (int64_t r : {200, 50}) {
    std::vector<uint8_t> before = rows(r, 1, val);
    amount[static_cast<size_t>(r)] = 5000.0 + static_cast<double>(r);
    std::vector<uint8_t> after = rows(r, 1, val);
    ASSERT_EQ(h->IXUPDATE(h, before.data(), after.data(), r), 0) << r;
  }
  for (int64_t r : {250, 60}) {
    std::vector<uint8_t> row = rows(r, 1, val);
    ASSERT_EQ(h->IXDELETE(h, row.data(), r), 0) << r;
    gone[static_cast<size_t>(r)] = true;
  }
  ASSERT_EQ(h->truncate(h, 120), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 300, &st), 0);
  std::map<std::string, std::vector<int64_t>> m;
  hs_keybld_t *kd = keydesc(fid);
  for (int64_t r = 1; r <= 120; ++r)
    if (!gone[static_cast<size_t>(r)]) m[key_of(kd, val(r), false)].push_back(r);
  ASSERT_NO_FATAL_FAILURE(expect_lists(fid, m));
  ASSERT_NO_FATAL_FAILURE(expect_reader(fid, m));
  EXPECT_EQ(darclos(fid), 0);
}

// A sorted append to a unique index meets a duplicate of a stored key after it has written key values of
// its own: the truncation back to the rows before the pass still runs (the pass's own failure is what it
// undoes) and leaves exactly the stored key values, the ones the failed pass wrote emptied.
TEST_F(HyApp, TruncationUndoesAFailedSortedPass) {
  auto val = [](int64_t r) { return static_cast<double>(1000 - r); };
  // Row 150 repeats row 5's key, which sorts after every other key of the pass.
  auto dup = [&](int64_t r) { return r == 150 ? val(5) : val(r); };
  da_fid_t *fid = create("tf", 64);
  ASSERT_NE(fid, nullptr);
  fill(fid, 100, dup);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 100, dup, kSorted, 0x241));
  fill(fid, 100, dup);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  EXPECT_EQ(add(h, fid, 101, 100, dup, kSorted), IX_RC_DUP);
  ASSERT_EQ(h->truncate(h, 100), 0);
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, 100, &st), 0);
  ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model(fid, 100, val)));
  EXPECT_EQ(header(fid).nvalues, 100u);
  EXPECT_EQ(darclos(fid), 0);
}

// Local file writes of several whole 8192-byte pages fail (EIO) while installed; the rest go through.
struct FailMulti {
  static inline decltype(hslocalops.pwrite) orig = nullptr;
  static inline int failed = 0;
  static int64_t hook(int fd, const void *buf, uint32_t count, int64_t offset) {
    if (count > 8192 && count % 8192 == 0 && offset % 8192 == 0) {
      ++failed;
      errno = EIO;
      return -1;
    }
    return orig(fd, buf, count, offset);
  }
};

// The key tree of a sorted append writes runs of its pages in one write each: when such a write fails, the
// finish reports it and the index is left damaged (appends refused with 0x80000526), as when a write of one
// of its pages fails.
TEST_F(HyApp, AFailedGroupedWriteOfTheKeyTreeLeavesTheIndexDamaged) {
  auto val = [](int64_t r) { return static_cast<double>(r); };
  da_fid_t *fid = create("tg", 8192);
  ASSERT_NE(fid, nullptr);
  fill(fid, 10, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, 10, val, kSorted, 0x241));
  fill(fid, 20000, val);
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  ASSERT_EQ(add(h, fid, 11, 20000, val, kSorted), 0);
  FailMulti::orig = hslocalops.pwrite;
  hslocalops.pwrite = FailMulti::hook;
  ix_stat_t st;
  const hs_rc_t rc = h->IXFINISH(h, 20010, &st);
  hslocalops.pwrite = FailMulti::orig;
  EXPECT_GT(FailMulti::failed, 0) << "the key tree's pages went out one at a time";
  EXPECT_NE(rc, 0);
  EXPECT_EQ(header(fid).state, IX_HY_DAMAGED);
  EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_DAMAGED);
  EXPECT_EQ(darclos(fid), 0);
}

// A write of the key tree in flight fails (every grouped write fails while the hook is in place): the sorted
// load or its finish reports it, and the index is left damaged, never clean.
TEST_F(HyApp, AFailedKeyTreeWriteInFlightLeavesTheIndexDamaged) {
  BehindFromZero from;
  auto val = [](int64_t r) { return static_cast<double>(r); };
  da_fid_t *fid = create("tf", 8192);
  ASSERT_NE(fid, nullptr);
  ix_upd_t *h = nullptr;
  ix_stat_t st;
  ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, nullptr, kBatch, &h), 0);
  ASSERT_EQ(h->IXFINISH(h, 0, &st), 0);
  fill(fid, 100000, val);
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  FailMulti::failed = 0;
  FailMulti::orig = hslocalops.pwrite;
  hslocalops.pwrite = FailMulti::hook;
  const int64_t before = ixbhwrites();
  const hs_rc_t rc = add(h, fid, 1, 100000, val, kSorted);
  const hs_rc_t frc = rc == 0 ? h->IXFINISH(h, 100000, &st) : h->IXABORT(h);
  hslocalops.pwrite = FailMulti::orig;
  EXPECT_GT(ixbhwrites(), before) << "nothing went behind";
  EXPECT_GT(FailMulti::failed, 0);
  EXPECT_TRUE(rc != 0 || frc != 0) << "a load whose key tree was not written reported success";
  EXPECT_EQ(header(fid).state, IX_HY_DAMAGED);
  EXPECT_NE(header(fid).prefix.state, IX_STATE_CLEAN);
  EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_DAMAGED);
  EXPECT_EQ(darclos(fid), 0);
}

// A write of an update pass fails (every write in turn): the pass reports it and the index is left damaged
// (appends refused with 0x80000526), or the failed write came after the pass's end and the index is whole.
TEST_F(HyApp, AFailedWriteOfAnUpdatePassLeavesTheIndexDamaged) {
  const int64_t S = 64, n = 800;
  auto val = [](int64_t r) { return static_cast<double>((r * 31) % 23); };
  auto moved = [&](int64_t r) { return r % 5 == 0 ? 100.0 + static_cast<double>(r % 3) : val(r); };
  int seen_damaged = 0, seen_whole = 0;
  bool ended = false;
  for (int64_t nth = 1; !ended; ++nth) {
    SCOPED_TRACE(nth);
    const std::string name = "w" + std::to_string(nth);
    da_fid_t *fid = create(name.c_str(), S);
    ASSERT_NE(fid, nullptr);
    fill(fid, n, val);
    ASSERT_NO_FATAL_FAILURE(pass(fid, 1, n, val, kAdd));
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    hsfailwrites(nth);
    hs_rc_t rc = 0;
    uint8_t o[kRowLen], w[kRowLen];
    std::map<std::string, std::vector<int64_t>> m;
    hs_keybld_t *kd = keydesc(fid);
    for (int64_t r = 1; r <= n; ++r) {
      // Every 7th row deleted, every 5th moved to one of three key values.
      ixupdtest::make_row(o, r, val(r));
      ixupdtest::make_row(w, r, moved(r));
      if (r % 7 == 0) {
        if (rc == 0) rc = h->IXDELETE(h, o, r);
        continue;
      }
      m[key_of(kd, moved(r), false)].push_back(r);
      if (r % 5 == 0 && rc == 0) rc = h->IXUPDATE(h, o, w, r);
    }
    ix_stat_t st;
    const hs_rc_t frc = rc == 0 ? h->IXFINISH(h, n, &st) : h->IXABORT(h);
    const bool hit = hsfaultcount() >= nth;
    hsfaultwrites(0);
    if (!hit) {
      ASSERT_EQ(frc, 0);
      ended = true;
    }
    const ix_hyhdr_t hd = header(fid);
    if (rc == 0 && frc == 0) {
      ++seen_whole;
      ASSERT_NO_FATAL_FAILURE(expect_lists(fid, m));
    } else if (hd.state == IX_HY_OK && hd.prefix.state == IX_STATE_CLEAN) {
      ++seen_whole;  // the write that failed came after the index was complete
      ASSERT_NO_FATAL_FAILURE(expect_lists(fid, m));
    } else if (hd.state == IX_HY_OK) {
      ASSERT_EQ(hd.prefix.state, IX_STATE_BUILD) << "a failed pass reported as complete";
      EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_UNFINISHED);
      EXPECT_EQ(h->IXABORT(h), 0);
    } else {
      ++seen_damaged;
      EXPECT_EQ(hd.state, IX_HY_DAMAGED);
      EXPECT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), IX_RC_DAMAGED);
    }
    EXPECT_EQ(darclos(fid), 0);
    ASSERT_LT(nth, 2000) << "the pass never ends";
  }
  EXPECT_GT(seen_damaged, 0);
  EXPECT_GT(seen_whole, 0);
}

// On a concurrent-access table a flush makes each pass visible to readers while the handle stays open: the
// index read beside it holds the rows of the model after every flush.
TEST_F(HyApp, AFlushShowsEachPassToReaders) {
  const int64_t S = 64, n = 3000;
  auto val = [](int64_t r) { return static_cast<double>(r % 11); };
  da_fid_t *fid = create_shared("sh", S);
  ASSERT_NE(fid, nullptr);
  fill(fid, n, val);
  ASSERT_NO_FATAL_FAILURE(pass(fid, 1, n, val, kAdd));
  std::vector<double> amount(static_cast<size_t>(n) + 1);
  std::vector<bool> gone(static_cast<size_t>(n) + 1, false);
  for (int64_t r = 1; r <= n; ++r) amount[static_cast<size_t>(r)] = val(r);
  hs_keybld_t *kd = keydesc(fid);
  auto model_now = [&]() {
    std::map<std::string, std::vector<int64_t>> m;
    for (int64_t r = 1; r <= n; ++r)
      if (!gone[static_cast<size_t>(r)]) m[key_of(kd, amount[static_cast<size_t>(r)], false)].push_back(r);
    return m;
  };
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
  uint8_t o[kRowLen], w[kRowLen];
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int64_t r = 1 + round; r <= n; r += 9) {
      if (gone[static_cast<size_t>(r)]) continue;
      ixupdtest::make_row(o, r, amount[static_cast<size_t>(r)]);
      if (r % 2 == 0) {
        ASSERT_EQ(h->IXDELETE(h, o, r), 0);
        gone[static_cast<size_t>(r)] = true;
      } else {
        const double to = 20.0 + static_cast<double>((r + round) % 3);
        ixupdtest::make_row(w, r, to);
        ASSERT_EQ(h->IXUPDATE(h, o, w, r), 0);
        amount[static_cast<size_t>(r)] = to;
      }
    }
    ASSERT_EQ(h->IXFLUSH(h, 0x8), 0);
    ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model_now()));
  }
  ix_stat_t st;
  ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
  ASSERT_NO_FATAL_FAILURE(expect_lists(fid, model_now()));
  EXPECT_EQ(darclos(fid), 0);
}

// ---- stored lists changed in place --------------------------------------------------------------------

// Key value 1's list built in passes, then changed by one or more update passes: the rows of every key value
// are the table's, the header counts what the files hold, and key value 1's chain (capacity, count, first
// and last segment of each block, newest first) is the one the in-place changes give; the newest block (or
// the inline data) stays or moves as expected, and a segment's data stays where it was when it is not
// rewritten.
TEST_F(HyApp, StoredListsChangeInPlace) {
  constexpr int64_t S = 64, N = 640;  // row r lies in segment (r - 1) / 64; the row-list capacity is 2
  using Blk = std::array<uint32_t, 4>;
  enum Place { kAny, kSame, kMoved };
  // 'd' deletes the row, 'i' moves it into key value 1, 'o' moves it out of it, 'f' ends the update pass.
  struct Op {
    char what;
    int64_t row;
  };
  struct Case {
    const char *name;
    std::vector<int64_t> passes;  // the last row of each building pass
    std::vector<int64_t> rows;    // the rows of key value 1 (every other row has a key value of its own)
    std::vector<Op> ops;
    std::vector<Blk> chain;       // key value 1's blocks after, newest first; none: an inline or empty value
    int32_t kind;                 // the kind of that inline value, 5 for empty
    Place newest;                 // the newest block (or the inline data) against before
    int64_t keepseg;              // a segment whose data must not move (-1: none)
  };
  std::vector<int64_t> stairs;  // segment 0's bitmap bytes 80 c0 e0 .. ff: no run-length form fits
  for (int64_t j = 0; j < 8; ++j)
    for (int64_t t = 0; t <= j; ++t) stairs.push_back(1 + 8 * j + t);
  stairs.push_back(129);
  const Case cases[] = {
      {"an entry replaced inside its block", {N}, {1, 2, 3, 65, 129}, {{'d', 3}}, {{3, 3, 0, 2}}, 0, kSame, -1},
      {"a raw bitmap rewritten over its old data", {N}, stairs, {{'d', 64}}, {{2, 2, 0, 2}}, 0, kSame, 0},
      {"an entry removed from a block of three", {N}, {1, 65, 129}, {{'d', 65}}, {{3, 2, 0, 2}}, 0, kSame, -1},
      {"two entries removed: inline on the remaining data", {N}, {1, 2, 65, 129}, {{'d', 65}, {'d', 129}}, {},
       IX_SEG_LIST, kAny, 0},
      {"every entry removed: the value is empty", {N}, {1, 65, 129}, {{'d', 1}, {'o', 65}, {'d', 129}}, {},
       IX_SEG_EMPTY, kAny, -1},
      {"the newest block's only entry removed: the block unlinked", {128, N}, {1, 65, 321}, {{'d', 321}},
       {{2, 2, 0, 1}}, 0, kAny, -1},
      {"a full block passes its highest entry to the newer block's free slot", {192, N}, {1, 129, 321, 385},
       {{'d', 385}, {'f', 0}, {'i', 65}}, {{2, 2, 2, 5}, {2, 2, 0, 1}}, 0, kSame, 2},
      {"a full block and a full newer block: a one-slot block between them", {192, N}, {1, 129, 321, 385},
       {{'i', 65}}, {{2, 2, 5, 6}, {1, 1, 2, 2}, {2, 2, 0, 1}}, 0, kMoved, 2},
      {"a full newest block grows by one slot and moves", {N}, {1, 129}, {{'i', 65}}, {{3, 3, 0, 2}}, 0, kMoved, 0},
      {"a segment above a full newest block: a new newest block", {N}, {1, 129}, {{'i', 321}},
       {{1, 1, 5, 5}, {2, 2, 0, 2}}, 0, kMoved, 0},
      {"a segment below every block: a new oldest block", {N}, {193, 321}, {{'i', 1}}, {{2, 2, 3, 5}, {1, 1, 0, 0}}, 0,
       kMoved, 3},
      {"a free slot in the middle takes the segment in place", {N}, {1, 129, 257}, {{'d', 129}, {'f', 0}, {'i', 65}},
       {{3, 3, 0, 4}}, 0, kSame, 4},
      {"several moves into an inline key value in one pass", {N}, {1, 2}, {{'i', 200}, {'i', 330}, {'i', 460}},
       {{4, 4, 0, 7}}, 0, kAny, 0},
      {"moves out of and into one key value in one pass", {N}, {1, 65, 129}, {{'o', 65}, {'i', 260}},
       {{3, 3, 0, 4}}, 0, kSame, 2},
      {"a removal and an insertion in different blocks", {192, N}, {1, 129, 321, 385}, {{'o', 1}, {'i', 450}},
       {{1, 1, 7, 7}, {2, 2, 5, 6}, {2, 1, 2, 2}}, 0, kMoved, 5},
      {"rows moved into and out of a segment the list lacks", {N}, {1, 129}, {{'i', 70}, {'i', 71}, {'o', 70}, {'d', 71}},
       {{2, 2, 0, 2}}, 0, kSame, 2},
      {"a key value emptied, then refilled", {N}, {1}, {{'d', 1}, {'f', 0}, {'i', 100}}, {}, IX_SEG_ONE, kAny, -1},
  };
  int t = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> amount(N + 1);
    std::vector<bool> gone(N + 1, false);
    for (int64_t r = 1; r <= N; ++r) amount[static_cast<size_t>(r)] = 1000.0 + static_cast<double>(r);
    for (int64_t r : c.rows) amount[static_cast<size_t>(r)] = 1;
    auto val = [&](int64_t r) { return amount[static_cast<size_t>(r)]; };
    const std::string name = "l" + std::to_string(t++);
    da_fid_t *fid = create(name.c_str(), S);
    ASSERT_NE(fid, nullptr);
    fill(fid, N, val);
    int64_t first = 1;
    for (int64_t last : c.passes) {
      ASSERT_NO_FATAL_FAILURE(pass(fid, first, last - first + 1, val, kAdd));
      first = last + 1;
    }
    hs_keybld_t *kd = keydesc(fid);
    const std::string k1 = key_of(kd, 1, false);
    const Stored before = stored(fid);
    ASSERT_EQ(before.rc, 0);
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &ix, 0, nullptr, kBatch, &h), 0);
    uint8_t o[kRowLen], w[kRowLen];
    for (const Op &op : c.ops) {
      if (op.what == 'f') {
        ASSERT_EQ(h->IXFLUSH(h, 0x8), 0);
        continue;
      }
      const auto r = static_cast<size_t>(op.row);
      ixupdtest::make_row(o, op.row, amount[r]);
      if (op.what == 'd') {
        ASSERT_EQ(h->IXDELETE(h, o, op.row), 0);
        gone[r] = true;
        continue;
      }
      const double to = op.what == 'i' ? 1.0 : 5000.0 + static_cast<double>(op.row);
      ixupdtest::make_row(w, op.row, to);
      ASSERT_EQ(h->IXUPDATE(h, o, w, op.row), 0);
      amount[r] = to;
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, N, &st), 0);
    std::map<std::string, std::vector<int64_t>> m;
    for (int64_t r = 1; r <= N; ++r)
      if (!gone[static_cast<size_t>(r)]) m[key_of(kd, amount[static_cast<size_t>(r)], false)].push_back(r);
    ASSERT_NO_FATAL_FAILURE(expect_lists(fid, m));
    ASSERT_NO_FATAL_FAILURE(expect_reader(fid, m));
    Stored after = stored(fid);
    ASSERT_EQ(after.rc, 0);
    const ix_hyval_t v = after.vals.at(k1);
    std::vector<Blk> got;
    uint32_t entries = 0;
    for (const ix_slblk_t &b : after.chains[k1]) {
      got.push_back(Blk{b.capacity, b.count, b.first, b.last});
      entries += b.count;
    }
    EXPECT_EQ(got, c.chain);
    if (c.chain.empty()) {
      EXPECT_EQ(ixhykindof(v.word), c.kind);
      if (c.kind != IX_SEG_EMPTY) {
        EXPECT_TRUE(v.word & IX_HY_INLINE);
      }
    } else if (!got.empty()) {
      EXPECT_EQ(v.nent, entries);
      EXPECT_EQ(ixhysegof(v.word), static_cast<int64_t>(got[0][3]));
      EXPECT_EQ((v.word & IX_HY_ROOM) != 0, got[0][0] != got[0][1]);
    }
    auto place = [&](const Stored &s) {
      auto it = s.offsets.find(k1);
      return it != s.offsets.end() && !it->second.empty() ? it->second[0] : static_cast<int64_t>(s.vals.at(k1).off);
    };
    if (c.newest == kSame) {
      EXPECT_EQ(place(after), place(before));
    }
    if (c.newest == kMoved) {
      EXPECT_GT(place(after), place(before));
    }
    if (c.keepseg >= 0) {
      auto data_of = [&](const Stored &s) -> int64_t {
        auto it = s.ents.find(k1);
        if (it == s.ents.end()) return -1;
        for (const ix_slent_t &e : it->second)
          if (ixhysegof(e.word) == c.keepseg) return static_cast<int64_t>(e.off);
        return -1;
      };
      EXPECT_EQ(data_of(after), data_of(before));
      EXPECT_NE(data_of(after), -1);
    }
    EXPECT_EQ(darclos(fid), 0);
  }
}

// ---- processes killed during passes --------------------------------------------------------------------

class HyCrash : public HyApp {
 protected:
  static constexpr int64_t S = 64, kBase = 600, kMore = 400;
  static double val(int64_t r) { return static_cast<double>((r * 31) % 53); }
  enum Job { kBuild, kAppend, kUpdate };
  // Rows an update job moves to another key value, and where.
  static bool moved(int64_t r) { return r % 4 == 1; }
  static double moved_val(int64_t r) { return moved(r) ? 200.0 + static_cast<double>(r % 3) : val(r); }

  void SetUp() override {
    HyApp::SetUp();
    alarm(600);  // a hang ends the test instead of the run
  }
  void TearDown() override {
    alarm(0);
    HyApp::TearDown();
  }
  da_fid_t *reopen(const std::string &name, int mode) {
    da_openreq_t r = datest::request(name.c_str(), mode);
    da_fid_t *fid = nullptr;
    const hs_rc_t rc = daropen(lib, &r, nullptr, &fid);
    if (rc != 0 && rc != DA_RC_IDXCHECK) return nullptr;
    return fid;
  }
  // The table a job starts from: kBase rows, and for an append a hybrid index over them.
  void base(const std::string &name, Job job) {
    da_fid_t *fid = create(name.c_str(), S);
    ASSERT_NE(fid, nullptr);
    fill(fid, kBase, val);
    if (job != kBuild) {
      ASSERT_NO_FATAL_FAILURE(pass(fid, 1, kBase, val, kAdd));
    }
    ASSERT_EQ(darclos(fid), 0);
  }
  // The job of a child: the write fault hook (or a byte on `ready`) once the index's files are open; exit
  // status 0 when the job completed.
  [[noreturn]] void child(const std::string &name, Job job, int64_t faultat, How how, int ready = -1) {
    da_fid_t *fid = reopen(name, job == kUpdate ? 2 : 4);
    if (fid == nullptr) _exit(2);
    if (job == kAppend && write_rows(fid, kMore, val) != 0) _exit(3);
    if (job == kUpdate) how = kAdd;
    ix_upd_t *h = nullptr;
    if (job == kBuild) {
      if (ixcreat(fid, &ix, 0x240, 1, kAmount, nullptr, nullptr, kBatch, &h) != 0) _exit(4);
    } else if (ixappnd(fid, &ix, 0, nullptr, kBatch, &h) != 0) {
      _exit(4);
    }
    if (faultat > 0) hsfaultwrites(faultat);
    if (ready >= 0 && write(ready, "r", 1) != 1) _exit(9);
    const int64_t first = job == kBuild ? 1 : kBase + 1, n = job == kBuild ? kBase : kMore;
    if (job == kUpdate) {
      uint8_t o[kRowLen], w[kRowLen];
      for (int64_t r = 1; r <= kBase; ++r) {
        if (!moved(r)) continue;
        ixupdtest::make_row(o, r, val(r));
        ixupdtest::make_row(w, r, moved_val(r));
        if (h->IXUPDATE(h, o, w, r) != 0) _exit(6);
      }
    } else if (add(h, fid, first, n, val, how) != 0) {
      _exit(5);
    }
    ix_stat_t st;
    if (h->IXFINISH(h, first + n - 1, &st) != 0) _exit(7);
    _exit(darclos(fid) == 0 ? 0 : 8);
  }
  // After a death: the lists read back give rows or a status; an index whose header says it is whole holds
  // exactly the rows it covers; any other refuses a plain append or opens with the warning 1282.
  void check(const std::string &name, Job job, std::map<std::string, int> *seen) {
    da_fid_t *fid = reopen(name, 4);
    ASSERT_NE(fid, nullptr);
    da_icbpub_t *pub = nullptr;
    if (daqueryicb(fid, "ix", 2, &pub) != 0) {
      EXPECT_EQ(job, kBuild) << "only a creation may leave no index";
      ++(*seen)["no index"];
      EXPECT_EQ(darclos(fid), 0);
      return;
    }
    const Stored s = stored(fid);  // under the sanitizers too: never a read outside a buffer
    if (s.hdr.prefix.magic == IX_MAGIC && s.hdr.prefix.state == IX_STATE_CLEAN && s.hdr.state == IX_HY_OK) {
      ++(*seen)["whole"];
      if (job == kUpdate) {
        // Whole before the pass or after it: every row under its old key value, or every moved row under
        // its new one.
        hs_keybld_t *kd = keydesc(fid);
        std::map<std::string, std::vector<int64_t>> before, after;
        for (int64_t r = 1; r <= kBase; ++r) {
          before[key_of(kd, val(r), false)].push_back(r);
          after[key_of(kd, moved_val(r), false)].push_back(r);
        }
        EXPECT_TRUE(s.rows == before || s.rows == after) << "an update pass half written under a clean header (read status " << s.rc << ")";
      } else {
        const int64_t n = s.hdr.nsegs == (kBase + kMore - 1) / S + 1 ? kBase + kMore : kBase;
        ASSERT_NO_FATAL_FAILURE(expect_model(fid, n, val));
      }
    } else {
      ix_upd_t *h = nullptr;
      const hs_rc_t rc = ixappnd(fid, &ix, 0, nullptr, kBatch, &h);
      ++(*seen)[rc == IX_RC_UNFINISHED ? "1282" : "refused"];
      if (h != nullptr) {
        EXPECT_EQ(rc, IX_RC_UNFINISHED);
        EXPECT_EQ(h->IXABORT(h), 0);
      } else {
        EXPECT_NE(rc, 0);
      }
    }
    EXPECT_EQ(darclos(fid), 0);
  }
  void every_write(Job job, How how, const char *prefix) {
    std::map<std::string, int> seen;
    int64_t n = 1;
    for (int round = 0;; ++round) {
      const std::string name = prefix + std::to_string(round);
      ASSERT_NO_FATAL_FAILURE(base(name, job));
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) child(name, job, n, how);
      int st = 0;
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      const bool killed = WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
      ASSERT_TRUE(killed || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << "n " << n << " status " << st;
      SCOPED_TRACE(::testing::Message() << "died before write " << n);
      ASSERT_NO_FATAL_FAILURE(check(name, job, &seen));
      if (!killed) break;
      n += 1;
      ASSERT_LT(round, 2000);
    }
    EXPECT_GT(n, 10) << "the job writes more than a few times";
    EXPECT_GT(seen["1282"], 0) << "some deaths leave a pass that did not end";
    EXPECT_GT(seen["whole"], 0);
  }
  void random_kills(Job job, const char *prefix) {
    std::map<std::string, int> seen;
    std::mt19937_64 rnd(static_cast<uint64_t>(job) + 7);
    const std::string first = std::string(prefix) + "t";
    ASSERT_NO_FATAL_FAILURE(base(first, job));
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child(first, job, 0, kAdd);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_NO_FATAL_FAILURE(check(first, job, &seen));
    for (int round = 0; round < 12; ++round) {
      const std::string name = prefix + std::to_string(round);
      ASSERT_NO_FATAL_FAILURE(base(name, job));
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(p[0]);
        child(name, job, 0, round % 2 ? kSorted : kAdd, p[1]);
      }
      close(p[1]);
      char c = 0;
      const bool started = read(p[0], &c, 1) == 1;
      close(p[0]);
      if (started) usleep(static_cast<useconds_t>(rnd() % static_cast<uint64_t>(std::max<int64_t>(us, 1))));
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &st, 0), pid);
      ASSERT_NO_FATAL_FAILURE(check(name, job, &seen));
    }
  }
};

TEST_F(HyCrash, BuildDyingAtEveryWrite) { every_write(kBuild, kAdd, "b"); }
TEST_F(HyCrash, AppendDyingAtEveryWrite) { every_write(kAppend, kAdd, "a"); }
TEST_F(HyCrash, SortedAppendDyingAtEveryWrite) { every_write(kAppend, kSorted, "s"); }
TEST_F(HyCrash, KeyMovesDyingAtEveryWrite) { every_write(kUpdate, kAdd, "u"); }
TEST_F(HyCrash, KilledAtRandomMoments) {
  random_kills(kBuild, "rb");
  random_kills(kAppend, "ra");
  random_kills(kUpdate, "ru");
}

}  // namespace
