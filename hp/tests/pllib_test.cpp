// The parallel loader on real tables and indexes of a library with three data directories, its run files in a
// WORKPATH directory: rows and keys in input order with the row numbers the writes give them, the bins' size
// rules, a write failure reaching the producer, a failed first merge pass cut back, abandoned loads, bad
// buffer hand-backs, and the range-checking loader routing rows into the members of a value-partitioned
// cluster serially and with several RangeChecker threads; cluster indexes built by the key sort member by
// member, and an index's global part fed by the range-checking loader.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../hs/tests/testopts.h"
#include "../../ix/tests/ixtest.h"
#include "../../sda/tests/dacdf_test.h"
#include "../../wh/tests/whstore.h"
#include "btree.h"
#include "dacix.h"
#include "dacrng.h"
#include "dafidops.h"
#include "daio.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpiedef.h"
#include "hpixadd.h"
#include "hpixh.h"
#include "hppsort.h"
#include "hsglobal.h"
#include "hsmempool.h"
#include "hskeybld.h"
#include "ixfile.h"
#include "pllib.h"
#include "srfile.h"
#include "winiowrap.h"

namespace {

// Rows: ID (numeric, the row's number in the input), G (numeric, a value with repeats), S (8 characters).
constexpr int32_t kRowLen = 24;
constexpr int64_t kSeg = 500;  // rows per segment of the test tables

double gval(int64_t r) { return static_cast<double>((r * 7919) % 613); }
void make_row(uint8_t *p, int64_t r) {
  const double id = static_cast<double>(r), g = gval(r);
  std::memcpy(p, &id, 8);
  std::memcpy(p + 8, &g, 8);
  char s[9];
  std::snprintf(s, sizeof s, "s%07lld", static_cast<long long>(r % 9973));
  std::memcpy(p + 16, s, 8);
}
std::vector<uint8_t> rows_of(int64_t first, int64_t n) {
  std::vector<uint8_t> b(static_cast<size_t>(n) * kRowLen);
  for (int64_t i = 0; i < n; ++i) make_row(b.data() + i * kRowLen, first + i);
  return b;
}

// The row count the ID and G indexes of a test table stored with their key statistics.
void indexes_count(da_fid_t *fid, int64_t rows) {
  for (const char *ix : {"ID", "G"}) {
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(DAQUERYICB(fid, ix, static_cast<int>(std::strlen(ix)), &q), 0);
    EXPECT_EQ(q->statA, rows) << ix;
  }
}

using Entry = std::pair<std::string, int64_t>;

class PlLib : public ixtest::TableTest {
 protected:
  void SetUp() override {
    datest::init();
    ASSERT_EQ(hsgblinit(), 0);
    dir = tmp.sub("lib");
    for (const char *d : {"d1", "d2", "d3"}) datadirs.push_back(tmp.sub(std::string("data/") + d));
    work = tmp.sub("work");
    opts.text("WORKPATH", work);
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = "(\"" + datadirs[0] + "\" \"" + datadirs[1] + "\" \"" + datadirs[2] + "\")";
    ASSERT_EQ(daoplib(&lp, &lib), 0);
  }
  static void columns(da_namestr_t (&v)[3]) {
    static const char *names[3] = {"ID", "G", "S"};
    const uint8_t types[3] = {DA_VT_NUM, DA_VT_NUM, DA_VT_CHAR};
    for (int i = 0; i < 3; ++i) {
      dataset::column(v[i], names[i], types[i], 8 * i, 8, i + 1);
    }
  }
  // A table with the given indexes ({name, flags, column}), each made empty and finished; reopened for update.
  struct Ix {
    const char *name;
    uint32_t flags;
    int32_t col;
  };
  da_fid_t *table(const char *name, const std::vector<Ix> &ixs) {
    da_namestr_t v[3];
    columns(v);
    da_openreq_t r = datest::request(name, 1);
    r.dmrows = kSeg;
    r.partsize = 64 * 1024;  // partitions spread over the data directories
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    EXPECT_EQ(dadefvars(fid, 3, v), 0);
    for (const Ix &x : ixs) {
      da_idxname_t n = idxname(x.name);
      ix_upd_t *h = nullptr;
      EXPECT_EQ(ixcreat(fid, &n, x.flags, 1, &x.col, nullptr, nullptr, 1024, &h), 0) << x.name;
      if (h == nullptr) continue;
      uint8_t lo[16] = {}, hi[16] = {};
      ix_stat_t st;
      st.bt.low = lo;
      st.bt.high = hi;
      EXPECT_EQ(h->IXFINISH(h, 0, &st), 0);
    }
    EXPECT_EQ(darclos(fid), 0);
    return open(name, 2);
  }
  // Loads rows first..first+n-1 through a loader in load mode, fed in pieces of `piece` rows (or through the
  // buffer hand-over when `putbuf`); returns the plstop status and the loader's statistics.
  hs_rc_t load(da_fid_t *fid, int64_t first, int64_t n, int32_t nbufs, int32_t workers, int32_t piece, bool putbuf,
               plstats_t *stats = nullptr, int32_t abandon = 0) {
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    hs_rc_t rc = plinit("T", 1, fid, nbufs, 0, workers, &stop, &l);
    EXPECT_EQ(rc, 0);
    if (l == nullptr) return rc;
    EXPECT_EQ(l->ops->start(l), 0);
    std::vector<uint8_t> all = rows_of(first, n);
    for (int64_t at = 0; at < n && rc == 0;) {
      if (putbuf) {
        void *buf = nullptr;
        int32_t bytes = 0;
        if ((rc = l->ops->getbuf(l, &buf, &bytes)) != 0) break;
        const int64_t k = std::min<int64_t>({n - at, bytes / kRowLen, piece});
        std::memcpy(buf, all.data() + at * kRowLen, static_cast<size_t>(k) * kRowLen);
        rc = l->ops->putbuf(l, static_cast<int32_t>(k * kRowLen));
        at += k;
      } else {
        const int64_t k = std::min<int64_t>(n - at, piece);
        rc = l->ops->add(l, all.data() + at * kRowLen, static_cast<int32_t>(k));
        at += k;
      }
    }
    EXPECT_EQ(rc, 0);
    hs_rc_t st = l->ops->stop(l);
    if (stats != nullptr) l->ops->info(l, stats);
    EXPECT_EQ(l->ops->term(l, abandon || st != 0), 0);
    return st;
  }
  // The (key, row) entries of global index `name`, read through its tree, sorted.
  std::vector<Entry> dump(da_fid_t *fid, const char *name) {
    std::vector<Entry> out;
    da_ixh_t *h = nullptr;
    EXPECT_EQ(daopidx(fid, name, static_cast<int>(std::strlen(name)), DA_IXO_RDONLY | DA_IXO_AUX, &h), 0);
    if (h == nullptr) return out;
    ix_prefix_t p;
    EXPECT_EQ(ixpfxread(h, &p), 0);
    bt_openinfo_t o;
    o.options = BT_O_SHARED;
    bt_tree_t *t = nullptr;
    EXPECT_EQ(btopen(h, 0, &o, &p, &t, 0), 0);
    EXPECT_EQ(btopen(h, 0, &o, &p, &t, 1), 0);
    if (t != nullptr) {
      EXPECT_EQ(btloaddir(t), 0);
      bt_dbt_t k, v;
      int32_t ex = 0;
      for (hs_rc_t rc = btseq(t, &k, &v, 3, &ex); rc == 0; rc = btseq(t, &k, &v, 7, &ex)) {
        // The value of a tree that keeps row suffixes (every index dumped here) is the row in big-endian
        // order, as the tree's readers take it.
        const auto *b = static_cast<const uint8_t *>(v.data);
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = (u << 8) | b[i];
        const auto r = static_cast<int64_t>(u);
        out.emplace_back(std::string(static_cast<char *>(k.data), k.size), r);
      }
      btclose(t, -1, nullptr, 1);
    }
    EXPECT_EQ(daclidx(h, 2), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  // What index `name` must hold for rows 1..n: each row's key with its row number.
  std::vector<Entry> brute(da_fid_t *fid, const char *name, int64_t n) {
    std::vector<Entry> v;
    da_icbpub_t *q = nullptr;
    EXPECT_EQ(DAQUERYICB(fid, name, static_cast<int>(std::strlen(name)), &q), 0);
    if (q == nullptr) return v;
    hs_keybld_t *kd = q->keybld;
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    uint8_t row[kRowLen];
    for (int64_t r = 1; r <= n; ++r) {
      make_row(row, r);
      int64_t at = 0;
      int miss = 0;
      EXPECT_EQ(kd->build(kd, row, r, k.data(), &at, &miss), 0);
      v.emplace_back(std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum)), r);
    }
    std::sort(v.begin(), v.end());
    return v;
  }
  // The rows of the table in row order, as their ID values (the first 8 bytes of each row).
  std::vector<double> values(da_fid_t *fid) {
    std::vector<double> out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return out;
    const int32_t L = static_cast<int32_t>(fid->hdr->rowlen);
    std::vector<uint8_t> buf(512 * static_cast<size_t>(L));
    da_iovec_t v;
    v.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &v, 512 * L), 0);
    v.pos = 1;
    for (;;) {
      if (DAREADV(cb, 1) != 0 || v.count <= 0) break;
      for (int i = 0; i < v.count; ++i) {
        double d;
        std::memcpy(&d, buf.data() + static_cast<size_t>(i) * L, 8);
        out.push_back(d);
      }
      v.pos = -1;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return out;
  }
  std::vector<int64_t> ids(da_fid_t *fid) {
    std::vector<int64_t> out;
    for (double d : values(fid)) out.push_back(static_cast<int64_t>(d));
    return out;
  }
  std::vector<std::string> datadirs;
  std::string work;
  vorntest::Options opts;
};

// Two loads into one table (n rows, then k more) with several buffer counts, worker counts, piece sizes and
// both ways of feeding: the table holds the rows in input order, and the keys of every index carry the row
// numbers n + 1 to n + k the second load's rows were written at.
TEST_F(PlLib, KeysCarryTheRowNumbersOfTheRowsInInputOrder) {
  struct Case {
    const char *what;
    int32_t nbufs, workers, piece;
    bool putbuf;
    bool indexes;
  } cases[] = {
      {"no indexes, two buffers, odd pieces", 2, 1, 777, false, false},
      {"three indexes, three buffers, one worker", 3, 1, 1000, false, true},
      {"three indexes, four buffers, four workers, pieces larger than a buffer", 4, 4, 300000, false, true},
      {"three indexes, buffers handed over", 3, 2, 5000, true, true},
  };
  const int64_t n = 3210, k = 45678;
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "t" + std::to_string(no++);
    std::vector<Ix> ixs;
    if (c.indexes) ixs = {{"ID", 0x120, 1}, {"G", 0x120, 2}, {"S", 0x120, 3}};
    da_fid_t *fid = table(name.c_str(), ixs);
    ASSERT_NE(fid, nullptr);
    EXPECT_EQ(load(fid, 1, n, c.nbufs, c.workers, c.piece, c.putbuf), 0);
    EXPECT_EQ(fid->hdr->rows, n);
    EXPECT_EQ(load(fid, n + 1, k, c.nbufs, c.workers, c.piece, c.putbuf), 0);
    EXPECT_EQ(fid->hdr->rows, n + k);
    std::vector<int64_t> got = ids(fid);
    ASSERT_EQ(got.size(), static_cast<size_t>(n + k));
    for (int64_t r = 0; r < n + k; ++r)
      if (got[static_cast<size_t>(r)] != r + 1) FAIL() << "row " << r + 1 << " holds " << got[static_cast<size_t>(r)];
    for (const Ix &x : ixs) {
      SCOPED_TRACE(x.name);
      EXPECT_EQ(dump(fid, x.name), brute(fid, x.name, n + k));
      da_icbpub_t *q = nullptr;
      ASSERT_EQ(DAQUERYICB(fid, x.name, static_cast<int>(std::strlen(x.name)), &q), 0);
      EXPECT_EQ(q->statA, n + k);  // the statistics of the finish were stored
    }
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// The bins cover whole segments: APPMAXSEGBIN 1 gives one segment of keys per run; an index sort size below
// one segment's keys of all indexes still gives one segment; the defaults keep a load of fewer rows than a
// bin in memory until the merge writes the single run.
TEST_F(PlLib, RunsCoverWholeSegments) {
  struct Case {
    const char *what;
    int32_t segperbin;   // APPMAXSEGBIN, 0 absent
    double sortsize;     // INDEX_SORTSIZE, 0 default
    int32_t keysperbin;  // expected
  } cases[] = {
      {"APPMAXSEGBIN 1", 1, 0, static_cast<int32_t>(kSeg)},
      {"APPMAXSEGBIN 3", 3, 0, static_cast<int32_t>(3 * kSeg)},
      {"a sort size below one segment", 0, 1000, static_cast<int32_t>(kSeg)},
      {"defaults", 0, 0, static_cast<int32_t>(32 * kSeg)},
  };
  const int64_t k = 10 * kSeg + 123;
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vorntest::Options o;
    o.text("WORKPATH", work);
    if (c.segperbin > 0) o.num("APPMAXSEGBIN", c.segperbin);
    if (c.sortsize > 0) o.dbl("INDEX_SORTSIZE", c.sortsize);
    const std::string name = "r" + std::to_string(no++);
    da_fid_t *fid = table(name.c_str(), {{"ID", 0x120, 1}, {"G", 0x120, 2}});
    ASSERT_NE(fid, nullptr);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit("R", 1, fid, 3, 0, 3, &stop, &l), 0);
    pl_t *p = static_cast<pl_t *>(l);
    EXPECT_EQ(p->keysperbin, c.keysperbin);
    ASSERT_EQ(l->ops->start(l), 0);
    std::vector<uint8_t> all = rows_of(1, k);
    ASSERT_EQ(l->ops->add(l, all.data(), static_cast<int32_t>(k)), 0);
    ASSERT_EQ(l->ops->stop(l), 0);
    for (int32_t i = 0; i < p->nidx; ++i) {
      EXPECT_EQ(p->idx[i].nruns, (k + c.keysperbin - 1) / c.keysperbin) << p->idx[i].name;
      EXPECT_EQ(p->idx[i].merged, k);
    }
    ASSERT_EQ(l->ops->term(l, 0), 0);
    EXPECT_EQ(dump(fid, "ID"), brute(fid, "ID", k));
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// Run files that write slowly keep each index's saver saving the bin before while the sorter sorts the next one
// and the key task fills another: the key task goes on in the area a sort left free and waits for a sort,
// never for a save. With bins of one segment the sort is the introsort, which leaves the keys in the bin (the
// scratch area is idle again); with bins of ten segments G's keys take radix passes over the bits that
// differ, which may leave them in the scratch area (the full bin is idle again). Either way every run is saved
// sorted, in bin order, the indexes come out whole, and the index's four areas are still four distinct areas,
// the scratch area of the last bin's sort among them. The last bin, which the input's end leaves partly
// filled, is saved by the index's saver as well: each run file is written by one thread only.
// Each write of a run file holds whole runs' keys: the hook counts the writes whose keys are out of order.
struct SlowRuns {
  static inline std::atomic<int32_t> writes{0}, unsorted{0};
  static inline int32_t entlen = 0, cmplen = 0;
  static inline hs_rc_t (*real)(da_fd_t *, const void *, int32_t, int64_t *) = nullptr;
  static inline std::mutex lock;
  static inline std::map<const da_fd_t *, std::set<std::thread::id>> writers;
  static hs_rc_t write(da_fd_t *fd, const void *buf, int32_t len, int64_t *pos) {
    ++writes;
    {
      std::lock_guard<std::mutex> g(lock);
      writers[fd].insert(std::this_thread::get_id());
    }
    const auto *e = static_cast<const uint8_t *>(buf);
    for (int32_t at = entlen; at + entlen <= len; at += entlen)
      if (std::memcmp(e + at - entlen, e + at, static_cast<size_t>(cmplen)) >= 0) {
        ++unsorted;
        break;
      }
    usleep(3000);
    return real(fd, buf, len, pos);
  }
};

TEST_F(PlLib, BinsSortedWhileTheSorterSavesStillMakeWholeIndexes) {
  for (const int32_t segs : {1, 10}) {
    SCOPED_TRACE("segments per bin " + std::to_string(segs));
    vorntest::Options o;
    o.text("WORKPATH", work);
    o.num("APPMAXSEGBIN", segs);
    const std::string name = "slow" + std::to_string(segs);
    da_fid_t *fid = table(name.c_str(), {{"ID", 0x120, 1}, {"G", 0x120, 2}});
    ASSERT_NE(fid, nullptr);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit("S", 1, fid, 3, 0, 3, &stop, &l), 0);
    pl_t *p = static_cast<pl_t *>(l);
    ASSERT_EQ(p->keysperbin, segs * kSeg);
    std::vector<std::set<uint8_t *>> areas;
    ASSERT_EQ(std::string(p->idx[1].name, p->idx[1].namelen), "G");
    // The areas of an index: its bin, the idle ones and the scratch area when it is not among them.
    auto areas_of = [](const plidx_t &x) {
      std::set<uint8_t *> a{x.bin};
      a.insert(x.idle, x.idle + x.nidle);
      if (x.scratch != nullptr) a.insert(x.scratch);
      return a;
    };
    for (int32_t i = 0; i < p->nidx; ++i) {
      const plidx_t &x = p->idx[i];
      ASSERT_TRUE(x.twobins && x.scratchinbins) << x.name;
      EXPECT_EQ(x.scratch, nullptr) << x.name;
      areas.push_back(areas_of(x));
      ASSERT_EQ(areas.back().size(), 4u) << x.name;
    }
    SlowRuns::writes = 0;
    SlowRuns::unsorted = 0;
    SlowRuns::writers.clear();
    SlowRuns::real = p->idx[0].file->fd->ops.write;
    SlowRuns::entlen = p->idx[0].entlen;
    SlowRuns::cmplen = p->idx[0].keybytes;
    ASSERT_EQ(p->idx[1].entlen, SlowRuns::entlen);
    ASSERT_EQ(p->idx[1].keybytes, SlowRuns::cmplen);
    for (int32_t i = 0; i < p->nidx; ++i) p->idx[i].file->fd->ops.write = SlowRuns::write;
    const int64_t k = 40 * kSeg + 77, bins = (k + p->keysperbin - 1) / p->keysperbin;
    ASSERT_EQ(l->ops->start(l), 0);
    std::vector<uint8_t> all = rows_of(1, k);
    for (int64_t at = 0; at < k; at += 1000)
      ASSERT_EQ(l->ops->add(l, all.data() + at * (all.size() / static_cast<size_t>(k)),
                            static_cast<int32_t>(std::min<int64_t>(1000, k - at))), 0);
    ASSERT_EQ(l->ops->stop(l), 0);
    for (int32_t i = 0; i < p->nidx; ++i) {
      const plidx_t &x = p->idx[i];
      EXPECT_EQ(x.nruns, bins) << x.name;
      EXPECT_EQ(x.merged, k) << x.name;
      EXPECT_EQ(areas_of(x), areas[static_cast<size_t>(i)]) << x.name;
      EXPECT_EQ(x.nidle + (x.scratch != nullptr ? 1 : 0), 3) << x.name;
      EXPECT_NE(x.scratch, x.bin) << x.name;
    }
    EXPECT_GE(SlowRuns::writes.load(), 2 * bins);
    EXPECT_EQ(SlowRuns::unsorted.load(), 0);
    EXPECT_EQ(SlowRuns::writers.size(), static_cast<size_t>(p->nidx));
    for (const auto &[fd, threads] : SlowRuns::writers) EXPECT_EQ(threads.size(), 1u);
    ASSERT_EQ(l->ops->term(l, 0), 0);
    for (const char *ix : {"ID", "G"}) EXPECT_EQ(dump(fid, ix), brute(fid, ix, k)) << ix;
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// ---- a write failure ------------------------------------------------------------------------------------------
// The descriptors of the files under a directory.
std::vector<int> fds_under(const std::string &dir) {
  std::vector<int> out;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    char link[4096];
    const std::string p = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (std::strncmp(link, dir.c_str(), dir.size()) == 0) out.push_back(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// The data directories fill up after the first rows: the failing write of the DataSaver (no indexes) or of a
// worker's write task (indexes) reaches the producer's next call, and plstop returns it.
TEST_F(PlLib, WriteFailureReachesTheNextPladd) {
  for (bool indexes : {false, true}) {
    SCOPED_TRACE(indexes ? "indexes" : "no indexes");
    const std::string name = indexes ? "wi" : "wn";
    std::vector<Ix> ixs;
    if (indexes) ixs = {{"ID", 0x120, 1}};
    da_fid_t *fid = table(name.c_str(), ixs);
    ASSERT_NE(fid, nullptr);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit("W", 1, fid, 2, 0, 2, &stop, &l), 0);
    ASSERT_EQ(l->ops->start(l), 0);
    hs_rc_t rc = 0;
    {
      datest::Fault f(tmp.path + "/data", fds_under(tmp.path + "/data"), 0);
      datest::Fault::hard_fail = true;
      datest::Fault::report_full = true;
      std::vector<uint8_t> piece = rows_of(1, 4096);
      for (int i = 0; i < 100000 && rc == 0; ++i) rc = l->ops->add(l, piece.data(), 4096);
      EXPECT_LT(rc, 0);
      EXPECT_EQ(l->ops->add(l, piece.data(), 1), rc);  // every later call answers the same
      void *buf = nullptr;
      int32_t bytes = 0;
      EXPECT_EQ(l->ops->getbuf(l, &buf, &bytes), rc);
      EXPECT_EQ(l->ops->stop(l), rc);
    }
    EXPECT_EQ(l->ops->term(l, 1), 0);
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// A run file's write that fails as on a full disk.
hs_rc_t run_write_fails(da_fd_t *, const void *, int32_t, int64_t *) { return hs_rc(0x80000229); }

// The index's run file refuses every write once the load is running: a full bin's run cannot be saved,
// whether the bin is sorted beside the load (the default sort size holds a second bin per index) or in the
// key task (a sort size that holds one bin only). The failure reaches the producer while it still hands over
// rows, and plstop; nothing hangs, and the abandoned load leaves the indexes as they were.
TEST_F(PlLib, RunSaveFailureEndsTheLoad) {
  struct Case {
    const char *what;
    double sortsize;  // INDEX_SORTSIZE, 0 default
  } cases[] = {
      {"bins sorted beside the load", 0},
      {"bins sorted in the key task", 20000},
  };
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vorntest::Options o;
    o.text("WORKPATH", work);
    if (c.sortsize > 0) o.dbl("INDEX_SORTSIZE", c.sortsize);
    const std::string name = "rs" + std::to_string(no++);
    da_fid_t *fid = table(name.c_str(), {{"ID", 0x120, 1}, {"G", 0x120, 2}});
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(load(fid, 1, 1000, 3, 2, 1000, false), 0);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit("RS", 2, fid, 3, 0, 3, &stop, &l), 0);
    EXPECT_EQ(static_cast<pl_t *>(l)->idx[0].twobins, c.sortsize == 0);
    pl_t *p = static_cast<pl_t *>(l);
    for (int32_t i = 0; i < p->nidx; ++i) p->idx[i].file->fd->ops.write = run_write_fails;
    hs_rc_t rc = 0;
    {
      ASSERT_EQ(l->ops->start(l), 0);
      std::vector<uint8_t> piece = rows_of(1001, 4000);
      for (int i = 0; i < 1000 && rc == 0; ++i) rc = l->ops->add(l, piece.data(), 4000);
      // The producer hears of the failure long before its four million rows are handed over.
      EXPECT_LT(rc, 0);
      EXPECT_EQ(l->ops->stop(l), rc);
      EXPECT_EQ(l->ops->add(l, piece.data(), 1), rc);
    }
    EXPECT_EQ(l->ops->term(l, 1), 0);
    indexes_count(fid, 1000);
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// The caller's stop word, set before the first rows, after some or after all of them: the workers end at their
// next look (the producer's next hand-over wakes the ones asleep), a later add answers the stop, plstop answers
// it too, nothing hangs, and the abandoned load leaves the indexes as they were.
TEST_F(PlLib, StopWordEndsTheLoad) {
  const struct Case {
    const char *what;
    int64_t before;  // rows handed over before the stop word is set
  } cases[] = {{"before the first rows", 0}, {"after some rows", 20000}, {"after all rows", 100000}};
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vorntest::Options o;
    o.text("WORKPATH", work);
    const std::string name = "sw" + std::to_string(no++);
    da_fid_t *fid = table(name.c_str(), {{"ID", 0x120, 1}, {"G", 0x120, 2}});
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(load(fid, 1, 1000, 3, 2, 1000, false), 0);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit("SW", 2, fid, 3, 0, 3, &stop, &l), 0);
    ASSERT_EQ(l->ops->start(l), 0);
    const int64_t n = 100000;
    std::vector<uint8_t> all = rows_of(1001, n);
    hs_rc_t rc = 0;
    for (int64_t at = 0; at < n && rc == 0; at += 1000) {
      if (at == c.before) stop.store(1);
      rc = l->ops->add(l, all.data() + at * kRowLen, 1000);
    }
    if (c.before == n) stop.store(1);
    EXPECT_TRUE(rc == 0 || rc == PL_RC_STOPPED) << rc;
    EXPECT_EQ(l->ops->stop(l), PL_RC_STOPPED);
    EXPECT_EQ(l->ops->add(l, all.data(), 1), PL_RC_STOPPED);
    EXPECT_EQ(l->ops->term(l, 1), 0);
    indexes_count(fid, 1000);
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// ---- a failing first merge pass ---------------------------------------------------------------------------------
// Hooks on the caller's index handles: the calls of IXADDSRT and the truncation are counted and passed on.
struct Hooks {
  static inline ix_upd_t *real_first = nullptr, *real_second = nullptr;
  static inline int first_calls = 0, second_calls = 0, truncs = 0;
  static inline int64_t trunc_row = -1;
  static inline std::atomic<int32_t> *stop_after = nullptr;  // set once the first index's first call is done
  static hs_rc_t first_addsrt(ix_addsrt_t *p, const void *e, int64_t first, int32_t count) {
    ++first_calls;
    ix_addsrt_t q = *p;
    q.h = real_first;
    const hs_rc_t rc = real_first->IXADDSRT(&q, e, first, count);
    if (stop_after != nullptr) stop_after->store(1);
    return rc;
  }
  static hs_rc_t second_addsrt(ix_addsrt_t *p, const void *e, int64_t first, int32_t count) {
    ++second_calls;
    ix_addsrt_t q = *p;
    q.h = real_second;
    return real_second->IXADDSRT(&q, e, first, count);
  }
  static inline hs_rc_t trunc_rc = -1;
  static hs_rc_t truncate(ix_upd_t *, int64_t row) {
    ++truncs;
    trunc_row = row;
    return trunc_rc = real_first->truncate(real_first, row);
  }
};

// A started loader in append mode over the table's unique index U (the first merge pass; its IXADDSRT and
// truncation hooked) and index X (the second pass; its IXADDSRT hooked), named `nu` and `nx`, X first in the
// table's order: the passes, not the order, decide. The hooks' counts start at 0; the caller finishes or abandons hu and hx.
struct TwoPasses {
  ix_upd_t *hu = nullptr, *hx = nullptr;
  ix_upd_t wu{}, wx{};  // the handles the loader calls
  pl_loader_t *l = nullptr;
  void start(da_fid_t *fid, const char *member, std::atomic<int32_t> *stop, da_idxname_t nu, da_idxname_t nx) {
    ASSERT_EQ(ixappnd(fid, &nu, 0, stop, 1024, &hu), 0);
    ASSERT_EQ(ixappnd(fid, &nx, 0, stop, 1024, &hx), 0);
    da_icbpub_t *qu = nullptr, *qx = nullptr;
    ASSERT_EQ(DAQUERYICB(fid, "U", 1, &qu), 0);
    ASSERT_EQ(DAQUERYICB(fid, "X", 1, &qx), 0);
    ASSERT_EQ(qu->flags & 0x1, 0x1u);
    ASSERT_EQ(qx->flags & 0x1, 0u);
    wu = *hu;
    wx = *hx;
    Hooks::real_first = hu;
    Hooks::real_second = hx;
    Hooks::first_calls = Hooks::second_calls = Hooks::truncs = 0;
    Hooks::trunc_row = -1;
    wu.IXADDSRT = Hooks::first_addsrt;
    wu.truncate = Hooks::truncate;
    wx.IXADDSRT = Hooks::second_addsrt;
    pl_ixpair_t pairs[2] = {{&wx, qx}, {&wu, qu}};
    ASSERT_EQ(plinit2(member, 2, fid, pairs, 3, 0, 3, 1, stop, &l), 0);
    ASSERT_EQ(l->ops->start(l), 0);
  }
};

// A unique index (descriptor bit 0: the first merge pass) meets a duplicate of an earlier row's key: its
// IXADDSRT fails, the index is cut back to the table's starting row count (the truncation succeeds), the
// load fails with the duplicate's status, and the second pass does not run.
TEST_F(PlLib, FailingFirstPassIsCutBackAndEndsTheMerge) {
  const int64_t n = 2000, k = 9000;
  da_fid_t *fid = table("fp", {{"X", 0x120, 2}, {"U", 0x241, 1}});
  ASSERT_NE(fid, nullptr);
  vorntest::Options o;
  o.text("WORKPATH", work);
  o.num("APPMAXSEGBIN", 1);
  ASSERT_EQ(load(fid, 1, n, 3, 2, 1000, false), 0);
  std::atomic<int32_t> stop{0};
  TwoPasses t;
  ASSERT_NO_FATAL_FAILURE(t.start(fid, "FP", &stop, idxname("U"), idxname("X")));
  ix_upd_t *hu = t.hu, *hx = t.hx;
  pl_loader_t *l = t.l;
  std::vector<uint8_t> all = rows_of(n + 1, k);
  const double dup = 17;  // the key of row 17, once more in the middle of the load
  std::memcpy(all.data() + 5000 * kRowLen, &dup, 8);
  ASSERT_EQ(l->ops->add(l, all.data(), static_cast<int32_t>(k)), 0);
  EXPECT_EQ(l->ops->stop(l), PL_RC_DUPKEY);
  EXPECT_GE(Hooks::first_calls, 1);
  EXPECT_EQ(Hooks::truncs, 1);
  EXPECT_EQ(Hooks::trunc_row, n);
  EXPECT_EQ(Hooks::trunc_rc, 0);  // the duplicate that failed the pass does not stop its undoing
  EXPECT_EQ(Hooks::second_calls, 0);  // the second pass did not run
  EXPECT_EQ(l->ops->term(l, 1), 0);
  EXPECT_EQ(hu->IXABORT(hu), 0);
  EXPECT_EQ(hx->IXABORT(hx), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// The caller's stop word set between two blocks of the first pass's merge, each of which the index took:
// the merge ends with keys left, so the load fails with 1025 (not 0, which would leave the caller an index
// without the keys of rows the table holds), the unique index is cut back to the starting row count, and the
// second pass does not run.
TEST_F(PlLib, AStopBetweenMergeBlocksFailsTheLoad) {
  const int64_t n = 2000, k = 9000;
  da_fid_t *fid = table("sb", {{"X", 0x120, 2}, {"U", 0x241, 1}});
  ASSERT_NE(fid, nullptr);
  vorntest::Options o;
  o.text("WORKPATH", work);
  o.num("APPMAXSEGBIN", 1);
  ASSERT_EQ(load(fid, 1, n, 3, 2, 1000, false), 0);
  std::atomic<int32_t> stop{0};
  Hooks::stop_after = &stop;
  TwoPasses t;
  ASSERT_NO_FATAL_FAILURE(t.start(fid, "SB", &stop, idxname("U"), idxname("X")));
  ix_upd_t *hu = t.hu, *hx = t.hx;
  pl_loader_t *l = t.l;
  std::vector<uint8_t> all = rows_of(n + 1, k);
  ASSERT_EQ(l->ops->add(l, all.data(), static_cast<int32_t>(k)), 0);
  EXPECT_EQ(l->ops->stop(l), PL_RC_STOPPED);
  Hooks::stop_after = nullptr;
  EXPECT_EQ(Hooks::first_calls, 1);
  EXPECT_LT(static_cast<pl_t *>(l)->idx[1].merged, k);
  EXPECT_EQ(Hooks::truncs, 1);
  EXPECT_EQ(Hooks::trunc_row, n);
  EXPECT_EQ(Hooks::second_calls, 0);
  EXPECT_EQ(l->ops->term(l, 1), 0);
  EXPECT_EQ(hu->IXABORT(hu), 0);
  EXPECT_EQ(hx->IXABORT(hx), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

// The sort of an index's bins, hooked: the sort of the last bin (handed to the sorter at the end of the input)
// waits until every worker has ended and then sets the caller's stop word, so that the word comes after every
// worker ended and before the merge. A worker's end is its status, which it sets under the barrier lock as the
// last thing it does (the Scheduler's thread slots are its own, written without a lock).
struct LateStop {
  static inline sr_uniqfn_t real = nullptr;
  static inline pl_t *loader = nullptr;
  static inline std::atomic<int32_t> *stop = nullptr;
  static inline std::atomic<int32_t> calls{0};
  static inline int32_t last = 0;
  static bool workers_ended() {
    std::lock_guard<std::mutex> g(loader->blk);
    if (loader->status.load() != 0) return true;  // a failed load: its workers end without a status of their own
    if (!loader->startdone) return false;
    for (int32_t i = 0; i < loader->wstarted; ++i)
      if (loader->slots[i].status == 0) return false;
    return true;
  }
  static hs_rc_t sort(const hs_keybld_t *kd, void *first, int64_t n, const int32_t *stopw, void *scratch,
                      void **out) {
    if (++calls == last) {
      while (!workers_ended()) std::this_thread::yield();
      stop->store(1);
    }
    return real(kd, first, n, stopw, scratch, out);
  }
};

// The caller's stop word comes once every worker has ended, before the merge: the merge does not run, and the
// load fails with 1025 instead of ending as a whole one with no key of its rows in the index.
TEST_F(PlLib, AStopBeforeTheMergeFailsTheLoad) {
  da_fid_t *fid = table("sm", {{"ID", 0x120, 1}});
  ASSERT_NE(fid, nullptr);
  vorntest::Options o;
  o.text("WORKPATH", work);
  o.num("APPMAXSEGBIN", 1);
  std::atomic<int32_t> stop{0};
  pl_loader_t *l = nullptr;
  ASSERT_EQ(plinit("SM", 2, fid, 3, 0, 2, &stop, &l), 0);
  pl_t *p = static_cast<pl_t *>(l);
  plidx_t *x = &p->idx[0];
  ASSERT_TRUE(x->twobins);
  ASSERT_NE(x->uniqfn, nullptr);
  const int64_t k = 3 * static_cast<int64_t>(p->keysperbin) + 10;  // three full bins and a last one
  LateStop::real = x->uniqfn;
  LateStop::loader = p;
  LateStop::stop = &stop;
  LateStop::calls = 0;
  LateStop::last = 4;
  x->uniqfn = LateStop::sort;
  ASSERT_EQ(l->ops->start(l), 0);
  std::vector<uint8_t> all = rows_of(1, k);
  ASSERT_EQ(l->ops->add(l, all.data(), static_cast<int32_t>(k)), 0);
  EXPECT_EQ(l->ops->stop(l), PL_RC_STOPPED);
  EXPECT_EQ(LateStop::calls.load(), 4);
  EXPECT_EQ(x->merged, 0);
  EXPECT_EQ(fid->hdr->rows, k);
  EXPECT_EQ(l->ops->term(l, 1), 0);
  EXPECT_EQ(DACLOSE(fid), 0);
}

size_t files_in(const std::string &dir) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// ---- the run files ---------------------------------------------------------------------------------------------
// Hooks on the caller's handles of two indexes: IXADDSRT is passed on (its calls counted), after a chosen call
// it notes the storage the work directory's files hold, and on a chosen call it fails or sets the stop word.
struct MergeHooks {
  static inline ix_upd_t *real[2] = {}, wrap[2];
  static inline std::atomic<int32_t> calls[2];
  static inline int32_t note_on = 0, fail_on = 0, stop_on = 0;  // a call of index 0 (1-based), 0 never
  static inline std::atomic<int32_t> *stop = nullptr;
  static inline std::string workdir, watched;  // the run file noted: the one whose name starts so
  static inline int64_t noted_held = -1, noted_size = -1;
  static hs_rc_t addsrt(ix_addsrt_t *p, const void *e, int64_t first, int32_t count) {
    const int i = p->h == &wrap[0] ? 0 : 1;
    const int32_t c = ++calls[i];
    if (i == 0 && c == fail_on) return hs_rc(0x80000229);
    if (i == 0 && c == stop_on) stop->store(1);
    if (i == 0 && c == note_on) {
      // The storage goes back on a thread of its own, a moment after the merge read it: noted once it is down
      // to 65 % of the size, or after five seconds.
      for (int tries = 0; tries < 1000; ++tries) {
        noted_held = noted_size = 0;
        for (const auto &f : std::filesystem::directory_iterator(workdir)) {
          if (f.path().filename().string().rfind(watched, 0) != 0) continue;
          struct stat st {};
          if (::stat(f.path().c_str(), &st) != 0) continue;
          noted_held += static_cast<int64_t>(st.st_blocks) * 512;
          noted_size += static_cast<int64_t>(st.st_size);
        }
        if (noted_held <= noted_size * 65 / 100) break;
        usleep(5000);
      }
    }
    ix_addsrt_t q = *p;
    q.h = real[i];
    return real[i]->IXADDSRT(&q, e, first, count);
  }
  // A loader in append mode over the table's indexes `a` and `b` (IXADDSRT hooked); the caller's handles in
  // real[], which the caller finishes or abandons.
  static pl_loader_t *loader(da_fid_t *fid, const char *a, const char *b, const da_idxname_t (&n)[2],
                             std::atomic<int32_t> *stopword) {
    stop = stopword;
    calls[0] = calls[1] = 0;
    noted_held = noted_size = -1;
    pl_ixpair_t pairs[2];
    const char *names[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
      da_idxname_t name = n[i];
      real[i] = nullptr;
      EXPECT_EQ(ixappnd(fid, &name, 0, stopword, 1024, &real[i]), 0);
      if (real[i] == nullptr) return nullptr;
      da_icbpub_t *q = nullptr;
      EXPECT_EQ(DAQUERYICB(fid, names[i], static_cast<int>(std::strlen(names[i])), &q), 0);
      wrap[i] = *real[i];
      wrap[i].IXADDSRT = addsrt;
      pairs[i] = {&wrap[i], q};
    }
    pl_loader_t *l = nullptr;
    EXPECT_EQ(plinit2("RF", 2, fid, pairs, 3, 0, 3, 1, stopword, &l), 0);
    return l;
  }
};

// The merge reads each run once and gives back what it has read as it goes: ID's keys come in row order, so
// halfway through its merge the first half of its runs (256,000 bytes each, no whole number of pages) are read
// and their storage is free, while the run files keep their sizes. The indexes come out whole (a run's reader
// never touches its neighbours' bytes), and the run files are gone once plstop returns.
TEST_F(PlLib, TheMergeGivesBackTheRunsItHasRead) {
  const int64_t k = 24 * 32 * kSeg;  // 24 runs of 32 segments each
  da_fid_t *fid = table("gb", {{"ID", 0x120, 1}, {"G", 0x120, 2}});
  ASSERT_NE(fid, nullptr);
  MergeHooks::workdir = work;
  std::atomic<int32_t> stop{0};
  pl_loader_t *l = MergeHooks::loader(fid, "ID", "G", {idxname("ID"), idxname("G")}, &stop);
  ASSERT_NE(l, nullptr);
  pl_t *p = static_cast<pl_t *>(l);
  ASSERT_EQ(p->keysperbin, 32 * kSeg);
  ASSERT_EQ(std::string(p->idx[0].name, p->idx[0].namelen), "ID");
  MergeHooks::watched = p->idx[0].file->req.name;
  ASSERT_EQ(l->ops->start(l), 0);
  std::vector<uint8_t> all = rows_of(1, k);
  ASSERT_EQ(l->ops->add(l, all.data(), static_cast<int32_t>(k)), 0);
  // Blocks of at most a bin's keys: call 12 of 24 or more ends the first half of ID's keys.
  MergeHooks::note_on = static_cast<int32_t>(k / p->keysperbin / 2) + 1;
  ASSERT_EQ(l->ops->stop(l), 0);
  EXPECT_EQ(p->idx[0].nruns, 24);
  ASSERT_GE(MergeHooks::calls[0].load(), MergeHooks::note_on);
  // ID's run file (24 runs of 16-byte keys) at its full size, the storage of half of it given back.
  EXPECT_GE(MergeHooks::noted_size, k * 16);
  EXPECT_LE(MergeHooks::noted_held, MergeHooks::noted_size * 65 / 100);
  EXPECT_EQ(files_in(work), 0u);
  WINcloseidle();  // the run files' descriptors close on the file layer's thread
  EXPECT_TRUE(fds_under(work).empty());
  EXPECT_EQ(l->ops->term(l, 0), 0);
  for (ix_upd_t *h : MergeHooks::real) {
    uint8_t lo[16] = {}, hi[16] = {};
    ix_stat_t st;
    st.bt.low = lo;
    st.bt.high = hi;
    EXPECT_EQ(h->IXFINISH(h, k, &st), 0);
  }
  for (const char *ix : {"ID", "G"}) EXPECT_EQ(dump(fid, ix), brute(fid, ix, k)) << ix;
  EXPECT_EQ(DACLOSE(fid), 0);
}

// An index's merge that fails, or a stop word set while the merges run: both merges end, plstop answers the
// failure (or the stop), and every run file is closed and removed by then, the runs not yet read included.
TEST_F(PlLib, AFailedOrStoppedMergeEndsEveryRunFile) {
  const struct Case {
    const char *what;
    int32_t fail_on, stop_on;
    hs_rc_t answer;
  } cases[] = {{"IXADDSRT fails", 3, 0, hs_rc(0x80000229)}, {"stop word", 0, 3, 0}};  // 0: any failure
  const int64_t k = 12 * 32 * kSeg;
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    da_fid_t *fid = table(("fm" + std::to_string(no++)).c_str(), {{"ID", 0x120, 1}, {"G", 0x120, 2}});
    ASSERT_NE(fid, nullptr);
    MergeHooks::workdir = work;
    MergeHooks::watched = "";
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = MergeHooks::loader(fid, "G", "ID", {idxname("G"), idxname("ID")}, &stop);
    ASSERT_NE(l, nullptr);
    MergeHooks::note_on = 0;
    MergeHooks::fail_on = c.fail_on;
    MergeHooks::stop_on = c.stop_on;
    ASSERT_EQ(l->ops->start(l), 0);
    std::vector<uint8_t> all = rows_of(1, k);
    ASSERT_EQ(l->ops->add(l, all.data(), static_cast<int32_t>(k)), 0);
    EXPECT_EQ(files_in(work), 2u);
    // The stop word cancels the index appends (the index layer watches it too): plstop answers their failure.
    const hs_rc_t rc = l->ops->stop(l);
    if (c.answer != 0) EXPECT_EQ(rc, c.answer);
    else EXPECT_LT(rc, 0);
    EXPECT_LT(static_cast<pl_t *>(l)->idx[0].merged, k);
    EXPECT_EQ(files_in(work), 0u);
    WINcloseidle();
    EXPECT_TRUE(fds_under(work).empty());
    EXPECT_EQ(l->ops->term(l, 1), 0);
    for (ix_upd_t *h : MergeHooks::real) EXPECT_EQ(h->IXABORT(h), 0);
    MergeHooks::fail_on = MergeHooks::stop_on = 0;
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// plterm with the abandon flag finishes no index and stores no statistics; without it the indexes are
// finished with the table's new row count.
TEST_F(PlLib, AbandonFinishesNoIndex) {
  for (int32_t abandon : {1, 0}) {
    SCOPED_TRACE(abandon ? "abandoned" : "finished");
    const std::string name = abandon ? "ab" : "fi";
    da_fid_t *fid = table(name.c_str(), {{"ID", 0x120, 1}, {"G", 0x120, 2}});
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(load(fid, 1, 1000, 3, 2, 1000, false), 0);
    EXPECT_EQ(load(fid, 1001, 2500, 3, 2, 1000, false, nullptr, abandon), 0);
    for (const char *ix : {"ID", "G"}) {
      da_icbpub_t *q = nullptr;
      ASSERT_EQ(DAQUERYICB(fid, ix, static_cast<int>(std::strlen(ix)), &q), 0);
      EXPECT_EQ(q->statA, abandon ? 1000 : 3500) << ix;
    }
    if (!abandon) {
      EXPECT_EQ(dump(fid, "ID"), brute(fid, "ID", 3500));
    }
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// A B-tree over the whole table that already holds keys added row by row (IXADD) gets the loader's keys
// (IXADDSRT into a tree open for appending): read back through the index's reader every key carries its own
// row, those of the loaded rows as well as the earlier ones.
TEST_F(PlLib, LoadedKeysReadBackWithTheirRowsBesideAddedOnes) {
  const int64_t n = 700, k = 2300;
  da_fid_t *fid = table("ra", {{"ID", 0x120, 1}, {"G", 0x120, 2}});
  ASSERT_NE(fid, nullptr);
  {
    std::atomic<int32_t> stop{0};
    std::vector<ix_upd_t *> hs;
    for (const char *ix : {"ID", "G"}) {
      da_idxname_t nm = idxname(ix);
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixappnd(fid, &nm, 0, &stop, 1024, &h), 0);
      hs.push_back(h);
    }
    std::vector<uint8_t> rows = rows_of(1, n);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t v;
    v.buf = rows.data();
    ASSERT_EQ(DASETBUF(cb, &v, static_cast<int32_t>(rows.size())), 0);
    v.count = static_cast<int32_t>(n);
    v.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    for (ix_upd_t *h : hs) {
      int32_t count = static_cast<int32_t>(n);
      ASSERT_EQ(h->IXADD(h, rows.data(), 1, &count), 0);
      uint8_t lo[16] = {}, hi[16] = {};
      ix_stat_t st;
      st.bt.low = lo;
      st.bt.high = hi;
      ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    }
  }
  ASSERT_EQ(fid->hdr->rows, n);
  ASSERT_EQ(load(fid, n + 1, k, 3, 2, 999, false), 0);
  for (const char *ix : {"ID", "G"}) {
    SCOPED_TRACE(ix);
    std::vector<Entry> got;
    da_idxname_t nm = idxname(ix);
    ix_file_t *f = nullptr;
    ASSERT_EQ(ixopen(fid, &nm, IX_OPEN_GLOBAL, 1, nullptr, &f), 0);
    const int32_t K = f->keydesc->keysum;
    const std::string lo(static_cast<size_t>(K), '\0'), hi(static_cast<size_t>(K), '\xff');
    ASSERT_EQ(f->IXGSETPNT(f, lo.data(), IX_GE, K, hi.data(), IX_LE, K, 0), 0);
    std::vector<int64_t> rows(101);
    std::vector<char> keys(rows.size() * static_cast<size_t>(K));
    for (;;) {
      int32_t c = static_cast<int32_t>(rows.size());
      ASSERT_EQ(f->IXGGETPNT(f, nullptr, keys.data(), rows.data(), &c), 0);
      for (int32_t i = 0; i < c; ++i)
        got.emplace_back(std::string(keys.data() + static_cast<size_t>(i) * K, static_cast<size_t>(K)),
                         rows[static_cast<size_t>(i)]);
      if (c < static_cast<int32_t>(rows.size())) break;
    }
    EXPECT_EQ(ixclose(f), 0);
    // Keys in key order, equal keys in row order.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, brute(fid, ix, n + k));
  }
  EXPECT_EQ(DACLOSE(fid), 0);
}

// Bad hand-backs of the producer's buffer answer 0x80000406 and queue nothing.
TEST_F(PlLib, BadPutbufCountsAreRefused) {
  da_fid_t *fid = table("pb", {});
  ASSERT_NE(fid, nullptr);
  std::atomic<int32_t> stop{0};
  pl_loader_t *l = nullptr;
  ASSERT_EQ(plinit("PB", 2, fid, 2, 0, 1, &stop, &l), 0);
  ASSERT_EQ(l->ops->start(l), 0);
  // plstart took the first buffer: the hand-back without a buffer comes after one was handed back.
  void *buf = nullptr;
  int32_t bytes = 0;
  ASSERT_EQ(l->ops->getbuf(l, &buf, &bytes), 0);
  std::vector<uint8_t> r = rows_of(1, 3);
  std::memcpy(buf, r.data(), r.size());
  ASSERT_EQ(l->ops->putbuf(l, 3 * kRowLen), 0);
  plstats_t before;
  l->ops->info(l, &before);
  EXPECT_EQ(l->ops->putbuf(l, kRowLen), PL_RC_BADCALL);  // no buffer taken
  ASSERT_EQ(l->ops->getbuf(l, &buf, &bytes), 0);
  struct {
    const char *what;
    int32_t bytes;
  } bad[] = {{"a partial row", kRowLen + 5}, {"above the buffer", bytes + kRowLen}, {"negative", -kRowLen}};
  for (const auto &b : bad) EXPECT_EQ(l->ops->putbuf(l, b.bytes), PL_RC_BADCALL) << b.what;
  plstats_t after;
  l->ops->info(l, &after);
  EXPECT_EQ(after.queued, before.queued);
  ASSERT_EQ(l->ops->putbuf(l, 0), 0);  // an empty buffer is handed back whole
  EXPECT_EQ(l->ops->stop(l), 0);
  EXPECT_EQ(l->ops->term(l, 0), 0);
  EXPECT_EQ(ids(fid), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(DACLOSE(fid), 0);
}

// The producer mixes pladd with the buffer hand-over: the buffer plgetbuf gives follows the rows pladd left
// in the current buffer, so that none of them is overwritten, and a hand-back of more bytes than that room
// is refused instead of counting rows past the buffer's end. Without and with an index, the table holds
// every row in input order and the index every row's key.
TEST_F(PlLib, BufferHandOverAfterPladdKeepsTheAddedRows) {
  for (bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "an index" : "no index");
    std::vector<Ix> ixs;
    if (indexed) ixs = {{"ID", 0x120, 1}};
    da_fid_t *fid = table(indexed ? "mi" : "mn", ixs);
    ASSERT_NE(fid, nullptr);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit("MX", 2, fid, 3, 0, 2, &stop, &l), 0);
    ASSERT_EQ(l->ops->start(l), 0);
    const int32_t per = static_cast<pl_t *>(l)->rowsperbuf;
    const int64_t n = 3 * static_cast<int64_t>(per) + 10;
    std::vector<uint8_t> all = rows_of(1, n);
    int64_t at = 0;
    auto add = [&](int64_t k) {
      ASSERT_EQ(l->ops->add(l, all.data() + at * kRowLen, static_cast<int32_t>(k)), 0);
      at += k;
    };
    // Fills `k` rows of the buffer handed out (all the room it gives when k is -1).
    auto put = [&](int64_t k) {
      void *buf = nullptr;
      int32_t bytes = 0;
      ASSERT_EQ(l->ops->getbuf(l, &buf, &bytes), 0);
      if (k < 0) k = bytes / kRowLen;
      ASSERT_LE(k * kRowLen, bytes);
      std::memcpy(buf, all.data() + at * kRowLen, static_cast<size_t>(k) * kRowLen);
      EXPECT_EQ(l->ops->putbuf(l, bytes + kRowLen), PL_RC_BADCALL);  // more than the room left
      ASSERT_EQ(l->ops->putbuf(l, static_cast<int32_t>(k * kRowLen)), 0);
      at += k;
    };
    add(4);
    put(6);       // behind the four added rows
    add(per - 1);
    put(-1);      // the rest of a buffer pladd began
    add(3);
    put(-1);
    ASSERT_EQ(at, 2 * static_cast<int64_t>(per) + 10);
    add(n - at);
    ASSERT_EQ(l->ops->stop(l), 0);
    ASSERT_EQ(l->ops->term(l, 0), 0);
    std::vector<int64_t> want(static_cast<size_t>(n));
    for (int64_t r = 0; r < n; ++r) want[static_cast<size_t>(r)] = r + 1;
    EXPECT_EQ(ids(fid), want);
    if (indexed) {
      EXPECT_EQ(dump(fid, "ID"), brute(fid, "ID", n));
    }
    EXPECT_EQ(DACLOSE(fid), 0);
  }
}

// ---- the range-checking loader ------------------------------------------------------------------------------
wh_node_t *idcol() {
  wh_node_t *n = whtest::node(WH_NAME);
  n->u.name.namelen = 2;
  std::memcpy(n->u.name.name, "ID", 2);
  return n;
}

class PvLib : public PlLib {
 protected:
  // Value-partitioned cluster V: one member per [lo, hi) range and one for the rest; reopened for update.
  da_fid_t *cluster(const char *name, const std::vector<std::pair<double, double>> &ranges, bool reopen = true) {
    da_openreq_t r = dactest::create_req(name, 0, static_cast<int32_t>(ranges.size()), 0);
    r.nparts = static_cast<int32_t>(ranges.size());
    da_fid_t *fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    if (fid == nullptr) return nullptr;
    dactest::Cols c;
    EXPECT_EQ(DADEFVARS(fid, 2, c.d.data()), 0);
    std::vector<std::vector<uint8_t>> stored;
    for (const auto &rg : ranges) {
      wh_node_t *t = whtest::op(WH_LAND, {whtest::op(WH_CGE, {idcol(), whtest::num(rg.first)}),
                                          whtest::op(WH_CLT, {idcol(), whtest::num(rg.second)})});
      stored.push_back(whtest::stored(t));
      whfree(&t, nullptr, nullptr);
    }
    std::vector<const uint8_t *> ptrs;
    std::vector<int32_t> lens;
    for (auto &s : stored) {
      ptrs.push_back(s.data());
      lens.push_back(static_cast<int32_t>(s.size()));
    }
    da_rangedef_t def;
    def.count = static_cast<int32_t>(stored.size());
    def.clause = ptrs.data();
    def.len = lens.data();
    EXPECT_EQ(DADEFRANGES(fid, &def), 0);
    if (!reopen) return fid;
    EXPECT_EQ(DACLOSE(fid), 0);
    da_openreq_t o = datest::request(name, 2);
    fid = nullptr;
    EXPECT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
    return fid;
  }
  // Hands n rows whose ID values are (i * 37) mod `mod` to the loader in one call and stops it.
  static void feed(pl_loader_t *l, int n, int mod, std::vector<double> *input) {
    for (int i = 0; i < n; ++i) input->push_back(static_cast<double>((i * 37) % mod));
    std::vector<uint8_t> rows(input->size() * dactest::kRowLen);
    for (size_t i = 0; i < input->size(); ++i) dactest::row(rows.data() + i * dactest::kRowLen, (*input)[i], "f");
    ASSERT_EQ(l->ops->add(l, rows.data(), static_cast<int32_t>(input->size())), 0);
    ASSERT_EQ(l->ops->stop(l), 0);
  }
  // The cluster (closed again) with an empty finished hybrid index ID on its first column.
  void indexed_cluster(const char *name, const std::vector<std::pair<double, double>> &ranges) {
    da_fid_t *fid = cluster(name, ranges, false);
    ASSERT_NE(fid, nullptr);
    const int32_t kId[1] = {1};
    da_idxname_t nm = idxname("ID");
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(fid, &nm, 0x240, 1, kId, nullptr, nullptr, 64, &h), 0);
    ix_stat_t st0;
    ASSERT_EQ(h->IXFINISH(h, 0, &st0), 0);
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // The set-up record of an append to cluster `name` (two letters) with one index pair.
  static pl_parms_t appending(const char *name, da_fid_t *fid, pl_ixpair_t *pair, std::atomic<int32_t> *stop) {
    pl_parms_t pm;
    pm.member = name;
    pm.memlen = 2;
    pm.table = fid;
    pm.indexes = pair;
    pm.nindexes = 1;
    pm.nbufs = 3;
    pm.workers = 2;
    pm.ixthreads = 1;
    pm.stop = stop;
    return pm;
  }
  std::vector<double> member(const char *cl, int num) {
    std::vector<double> out;
    char name[40];
    std::snprintf(name, sizeof name, "%s#%03d", cl, num);
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *m = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &m), 0);
    if (m == nullptr) return out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(m, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(256 * dactest::kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &v, 256 * dactest::kRowLen), 0);
    v.pos = 1;
    for (;;) {
      if (DAREADV(cb, 1) != 0 || v.count <= 0) break;
      for (int i = 0; i < v.count; ++i) out.push_back(dactest::row_id(buf.data() + i * dactest::kRowLen));
      v.pos = -1;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    EXPECT_EQ(DACLOSE(m), 0);
    return out;
  }
};

// A 16-member cluster, 15 ranges and the last member for the rest, loaded with one and with four
// RangeCheckers, fed by pvadd and through the private buffer: every row is in exactly one member, each
// member holds its range's rows in input order, the rows of no range are in the last member, and the
// cluster's row count is the sum of the members'. With overlapping ranges a row still reaches one member,
// one whose range holds it (serially the first).
TEST_F(PvLib, RoutesEveryRowToExactlyOneMember) {
  struct Case {
    const char *what;
    int32_t testers;
    bool putbuf;
    bool overlap;
  } cases[] = {
      {"one RangeChecker", 1, false, false},
      {"four RangeCheckers", 4, false, false},
      {"four RangeCheckers, private buffer", 4, true, false},
      {"one RangeChecker, overlapping ranges", 1, false, true},
      {"four RangeCheckers, overlapping ranges", 4, false, true},
  };
  int no = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cl = "V" + std::to_string(no++);
    vorntest::Options o;
    o.text("WORKPATH", work);
    o.num("MAXRNGTHREADS", c.testers);
    std::vector<std::pair<double, double>> ranges;
    for (int i = 0; i < 15; ++i) ranges.emplace_back(i * 100.0, (i + 1) * 100.0);
    da_fid_t *fid = cluster(cl.c_str(), ranges);
    ASSERT_NE(fid, nullptr);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit2("V", 1, fid, nullptr, 3, 600, 2, 1, &stop, &l), 0);
    pv_t *v = static_cast<pv_t *>(l);
    ASSERT_EQ(v->nmem, 16);
    // The table layer refuses overlapping ranges; the loader is given them by widening every range in its
    // decoded range table, which its testers read.
    std::vector<double> highs(15);
    if (c.overlap) {
      for (int i = 0; i < 15; ++i) {
        ranges[static_cast<size_t>(i)].second = highs[static_cast<size_t>(i)] = i * 100.0 + 250;
        v->ranges[static_cast<size_t>(i)].high = &highs[static_cast<size_t>(i)];
      }
    }
    EXPECT_EQ(v->ntesters, c.testers);
    ASSERT_EQ(l->ops->start(l), 0);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> u(-300, 1900);
    std::vector<double> input(30000);
    for (double &d : input) d = u(rng);
    std::vector<uint8_t> rows(input.size() * dactest::kRowLen);
    for (size_t i = 0; i < input.size(); ++i) dactest::row(rows.data() + i * dactest::kRowLen, input[i], "r");
    for (size_t at = 0; at < input.size();) {
      if (c.putbuf) {
        void *buf = nullptr;
        int32_t bytes = 0;
        ASSERT_EQ(l->ops->getbuf(l, &buf, &bytes), 0);
        const size_t k = std::min<size_t>({input.size() - at, static_cast<size_t>(bytes / dactest::kRowLen), 777});
        std::memcpy(buf, rows.data() + at * dactest::kRowLen, k * dactest::kRowLen);
        ASSERT_EQ(l->ops->putbuf(l, static_cast<int32_t>(k * dactest::kRowLen)), 0);
        at += k;
      } else {
        const size_t k = std::min<size_t>(input.size() - at, 600);
        ASSERT_EQ(l->ops->add(l, rows.data() + at * dactest::kRowLen, static_cast<int32_t>(k)), 0);
        at += k;
      }
    }
    if (c.testers > 1) {
      EXPECT_GT(v->batches, 0);
    }
    ASSERT_EQ(l->ops->stop(l), 0);
    ASSERT_EQ(l->ops->term(l, 0), 0);
    EXPECT_EQ(fid->hdr->rows, static_cast<int64_t>(input.size()));
    ASSERT_EQ(DACLOSE(fid), 0);
    auto holds = [&](int m, double d) {
      return m == 15 || (d >= ranges[static_cast<size_t>(m)].first && d < ranges[static_cast<size_t>(m)].second);
    };
    std::map<double, int> left;  // every input value's count, taken off as members show it
    for (double d : input) ++left[d];
    int64_t total = 0;
    for (int m = 0; m < 16; ++m) {
      std::vector<double> got = member(cl.c_str(), m + 1);
      total += static_cast<int64_t>(got.size());
      if (!c.overlap || c.testers == 1) {
        // Without overlap (or serially) the member is the first whose range holds the row.
        std::vector<double> want;
        for (double d : input) {
          int first = 15;
          for (int j = 0; j < 15; ++j)
            if (holds(j, d)) {
              first = j;
              break;
            }
          if (first == m) want.push_back(d);
        }
        EXPECT_EQ(got, want) << "member " << m;
      }
      for (double d : got) {
        EXPECT_TRUE(holds(m, d)) << d << " in member " << m;
        if (m == 15) {
          bool none = true;
          for (int j = 0; j < 15; ++j) none = none && !holds(j, d);
          if (!c.overlap) {
            EXPECT_TRUE(none) << d;
          }
        }
        --left[d];
      }
    }
    EXPECT_EQ(total, static_cast<int64_t>(input.size()));
    for (const auto &e : left) EXPECT_EQ(e.second, 0) << "value " << e.first;
    // The cluster reopened counts the members' rows.
    da_openreq_t r = datest::request(cl.c_str(), 0);
    fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(fid->hdr->rows, static_cast<int64_t>(input.size()));
    ASSERT_EQ(DACLOSE(fid), 0);
  }
}

// Writes of two member loaders, hooked: the second member's write waits until the test lets it go, so that
// its tester comes to wait for a free buffer; the first member's write fails once that tester waits.
struct MemberWrites {
  static inline pl_t *waiting = nullptr;  // the second member's loader
  static inline hs_rc_t (*real)(da_iocb_t *, int32_t) = nullptr;
  static inline std::mutex lock;
  static inline std::condition_variable cond;
  static inline bool go = false;
  static bool producer_waits() {
    std::lock_guard<std::mutex> g(waiting->freelock);
    return waiting->pwaiting > 0;
  }
  static hs_rc_t fail(da_iocb_t *, int32_t) {
    while (!producer_waits()) std::this_thread::yield();
    return hs_rc(0x80000229);
  }
  static hs_rc_t held(da_iocb_t *cb, int32_t n) {
    std::unique_lock<std::mutex> g(lock);
    cond.wait(g, [] { return go; });
    g.unlock();
    return real(cb, n);
  }
  static void release() {
    std::lock_guard<std::mutex> g(lock);
    go = true;
    cond.notify_all();
  }
};

// One member's loader fails while another member's tester still works on the batch (it waits for a free
// buffer of its member's loader): pvadd answers the failure only once no tester is left in the batch, so
// that none reads the caller's rows or calls a member loader after the call, and pvterm ends every loader.
TEST_F(PvLib, AMemberFailureEndsTheBatchBeforePvaddAnswers) {
  da_fid_t *fid = cluster("PF", {{0, 100}, {100, 200}, {200, 300}});
  ASSERT_NE(fid, nullptr);
  vorntest::Options o;
  o.text("WORKPATH", work);
  o.num("MAXRNGTHREADS", 3);
  std::atomic<int32_t> stop{0};
  pl_loader_t *l = nullptr;
  ASSERT_EQ(plinit2("PF", 2, fid, nullptr, 2, 600, 1, 1, &stop, &l), 0);
  pv_t *v = static_cast<pv_t *>(l);
  ASSERT_EQ(v->ntesters, 3);
  pl_t *first = v->mem[0].loader, *second = v->mem[1].loader;
  // The second member gets one row more than its loader's two buffers hold; the first member rows for four
  // buffers, so that its tester takes a buffer again after the failed write (which ends the member's writer).
  const int32_t R = second->rowsperbuf, n = 2 * (2 * R + 1) + (2 * R - 1);
  ASSERT_EQ(first->rowsperbuf, R);
  MemberWrites::waiting = second;
  MemberWrites::real = second->cb->writev;
  MemberWrites::go = false;
  first->cb->writev = MemberWrites::fail;
  second->cb->writev = MemberWrites::held;
  ASSERT_EQ(l->ops->start(l), 0);
  std::vector<uint8_t> rows(static_cast<size_t>(n) * dactest::kRowLen);
  for (int32_t i = 0; i < n; ++i) {
    const double id = i % 2 != 0 && i < 2 * (2 * R + 1) ? 150 : 50;
    dactest::row(rows.data() + static_cast<size_t>(i) * dactest::kRowLen, id, "f");
  }
  hs_rc_t rc = 0;
  bool tester_left = true;
  std::thread producer([&] {
    rc = l->ops->add(l, rows.data(), n);
    tester_left = MemberWrites::producer_waits();
    MemberWrites::release();
  });
  producer.join();
  EXPECT_EQ(rc, hs_rc(0x80000229));
  EXPECT_FALSE(tester_left) << "pvadd answered while a tester still worked on its rows";
  EXPECT_EQ(l->ops->add(l, rows.data(), 1), rc);
  EXPECT_EQ(l->ops->term(l, 1), rc);
  ASSERT_EQ(DACLOSE(fid), 0);
}

// The private buffer's hand-back routes exactly the rows it names; bad counts answer 0x80000406.
TEST_F(PvLib, PutbufRoutesTheRowsItNames) {
  da_fid_t *fid = cluster("P", {{0, 10}, {10, 20}});
  ASSERT_NE(fid, nullptr);
  std::atomic<int32_t> stop{0};
  pl_loader_t *l = nullptr;
  ASSERT_EQ(plinit2("V", 1, fid, nullptr, 2, 0, 1, 1, &stop, &l), 0);
  ASSERT_EQ(l->ops->start(l), 0);
  EXPECT_EQ(l->ops->putbuf(l, dactest::kRowLen), PL_RC_BADCALL);  // no buffer yet
  void *buf = nullptr;
  int32_t bytes = 0;
  ASSERT_EQ(l->ops->getbuf(l, &buf, &bytes), 0);
  auto *b = static_cast<uint8_t *>(buf);
  const double vals[4] = {15, 3, 99, 7};
  for (int i = 0; i < 4; ++i) dactest::row(b + i * dactest::kRowLen, vals[i], "p");
  EXPECT_EQ(l->ops->putbuf(l, dactest::kRowLen + 1), PL_RC_BADCALL);
  EXPECT_EQ(l->ops->putbuf(l, bytes + dactest::kRowLen), PL_RC_BADCALL);
  ASSERT_EQ(l->ops->putbuf(l, 3 * dactest::kRowLen), 0);
  ASSERT_EQ(l->ops->stop(l), 0);
  ASSERT_EQ(l->ops->term(l, 0), 0);
  EXPECT_EQ(fid->hdr->rows, 3);
  ASSERT_EQ(DACLOSE(fid), 0);
  EXPECT_EQ(member("P", 1), (std::vector<double>{3}));
  EXPECT_EQ(member("P", 2), (std::vector<double>{15}));
  EXPECT_EQ(member("P", 3), (std::vector<double>{99}));
}

// A cluster with an index: every member loader builds the keys of its rows into its own member's index
// handle (the cluster index handle's member handles), with member row numbers, so that the caller's finish of
// the cluster index finds every member's index holding exactly that member's rows.
TEST_F(PvLib, MemberLoadersFillTheMembersIndexes) {
  ASSERT_NO_FATAL_FAILURE(indexed_cluster("CI", {{0, 100}, {100, 200}, {200, 300}}));
  da_idxname_t nm = idxname("ID");
  da_openreq_t o = datest::request("CI", 2);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  std::atomic<int32_t> stop{0};
  ix_upd_t *h = nullptr;
  ASSERT_EQ(ixappnd(fid, &nm, 0, &stop, 64, &h), 0);
  da_icbpub_t *q = nullptr;
  ASSERT_EQ(DAQUERYICB(fid, "ID", 2, &q), 0);
  pl_ixpair_t pair{h, q};
  pl_parms_t pm = appending("CI", fid, &pair, &stop);
  pl_loader_t *l = nullptr;
  ASSERT_EQ(plsetup(&pm, PL_MODE_APPEND, &l), 0);
  ASSERT_EQ(static_cast<pv_t *>(l)->nmem, 4);
  ASSERT_EQ(l->ops->start(l), 0);
  std::vector<double> input;
  ASSERT_NO_FATAL_FAILURE(feed(l, 5000, 450, &input));
  ASSERT_EQ(l->ops->term(l, 0), 0);
  ASSERT_EQ(fid->hdr->rows, static_cast<int64_t>(input.size()));
  uint8_t lo[16] = {}, hi[16] = {};
  ix_stat_t st;
  st.bt.low = lo;
  st.bt.high = hi;
  EXPECT_EQ(h->IXFINISH(h, fid->hdr->rows, &st), 0);  // each member's index reached its member's row count
  ASSERT_EQ(DACLOSE(fid), 0);
  std::vector<size_t> want(4, 0);
  for (double d : input) want[d < 100 ? 0 : d < 200 ? 1 : d < 300 ? 2 : 3] += 1;
  for (int m = 0; m < 4; ++m) EXPECT_EQ(member("CI", m + 1).size(), want[static_cast<size_t>(m)]) << m;
}

// In load mode the range-checking loader owns the cluster and the library it was opened through: pvterm
// finishes the cluster's index (with the abandon flag: abandons it), closes the cluster and releases that
// library, so that none of their files stays open; the cluster reopened holds every row, and the index's
// statistics are those of the finish (or, abandoned, still those of the empty index).
TEST_F(PvLib, LoadModeTermClosesTheClusterAndFreesItsLibrary) {
  for (int32_t abandon : {0, 1}) {
    SCOPED_TRACE(abandon ? "abandoned" : "finished");
    const std::string cl = abandon ? "LA" : "LF";
    ASSERT_NO_FATAL_FAILURE(indexed_cluster(cl.c_str(), {{0, 100}, {100, 200}}));
    const size_t before = fds_under(tmp.path).size();
    // A library of the loader's own, and the cluster opened for update through it.
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = "(\"" + datadirs[0] + "\" \"" + datadirs[1] + "\" \"" + datadirs[2] + "\")";
    da_lib_t *own = nullptr;
    ASSERT_EQ(daoplib(&lp, &own), 0);
    da_openreq_t o = datest::request(cl.c_str(), 2);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(own, &o, nullptr, &fid), 0);
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit(cl.c_str(), static_cast<int32_t>(cl.size()), fid, 3, 0, 2, &stop, &l), 0);
    ASSERT_EQ(static_cast<pv_t *>(l)->nmem, 3);
    ASSERT_EQ(l->ops->start(l), 0);
    std::vector<double> input;
    ASSERT_NO_FATAL_FAILURE(feed(l, 3000, 310, &input));
    EXPECT_GT(fds_under(tmp.path).size(), before);
    ASSERT_EQ(l->ops->term(l, abandon), 0);
    WINcloseidle();  // the index sort's run files close on the file layer's thread
    EXPECT_EQ(fds_under(tmp.path).size(), before);  // cluster, members and library all closed
    da_openreq_t r = datest::request(cl.c_str(), 0);
    fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(fid->hdr->rows, static_cast<int64_t>(input.size()));
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(DAQUERYICB(fid, "ID", 2, &q), 0);
    EXPECT_EQ(q->statA, abandon ? 0 : static_cast<int64_t>(input.size()));
    ASSERT_EQ(DACLOSE(fid), 0);
    if (abandon) continue;  // the members' abandoned indexes are left for the open check to report
    std::vector<size_t> want(3, 0);
    for (double d : input) want[d < 100 ? 0 : d < 200 ? 1 : 2] += 1;
    for (int m = 0; m < 3; ++m) EXPECT_EQ(member(cl.c_str(), m + 1).size(), want[static_cast<size_t>(m)]) << m;
  }
}


// Cluster indexes built by the key sort and fed by the range-checking loader, read back through each member's
// own index and through the cluster's handle.
class ClusterIx : public PvLib {
 protected:
  // Every (key, row) index `name` of table `t` delivers for ID values in [lo, hi], in delivery order.
  static std::vector<Entry> read(da_fid_t *t, const da_idxname_t &name, double lo, double hi) {
    std::vector<Entry> got;
    ix_file_t *f = nullptr;
    EXPECT_EQ(ixopen(t, &name, 0, 1, nullptr, &f), 0);
    if (f == nullptr) return got;
    const int32_t K = f->keydesc->keysum;
    const std::string l = key(f->keydesc, lo), h = key(f->keydesc, hi);
    EXPECT_EQ(f->IXGSETPNT(f, l.data(), IX_GE, K, h.data(), IX_LE, K, 0), 0);
    std::vector<int64_t> rows(97);
    std::vector<char> keys(rows.size() * static_cast<size_t>(K));
    for (;;) {
      int32_t n = static_cast<int32_t>(rows.size());
      EXPECT_EQ(f->IXGGETPNT(f, nullptr, keys.data(), rows.data(), &n), 0);
      for (int32_t i = 0; i < n; ++i)
        got.emplace_back(std::string(keys.data() + static_cast<size_t>(i) * K, static_cast<size_t>(K)),
                         rows[static_cast<size_t>(i)]);
      if (n < static_cast<int32_t>(rows.size())) break;
    }
    EXPECT_EQ(ixclose(f), 0);
    return got;
  }
  static std::string key(const hs_keybld_t *kd, double v) {
    uint8_t r[dactest::kRowLen];
    dactest::row(r, v, "k");
    std::vector<uint8_t> k(static_cast<size_t>(kd->reclen));
    int64_t at = 0;
    int miss = 0;
    EXPECT_EQ(kd->build(kd, r, 1, k.data(), &at, &miss), 0);
    return std::string(reinterpret_cast<char *>(k.data()), static_cast<size_t>(kd->keysum));
  }
  // What a filtered scan finds: the (key, row) of every row whose ID lies in [lo, hi], rows numbered from
  // `first` in the order given, sorted by key and row.
  static std::vector<Entry> scan(const hs_keybld_t *kd, const std::vector<double> &ids, int64_t first, double lo,
                                 double hi) {
    std::vector<Entry> v;
    for (size_t i = 0; i < ids.size(); ++i)
      if (ids[i] >= lo && ids[i] <= hi) v.emplace_back(key(kd, ids[i]), first + static_cast<int64_t>(i));
    std::sort(v.begin(), v.end());
    return v;
  }
  // The member table KS#00n opened for reading.
  da_fid_t *member_table(const char *cl, int num) {
    char name[40];
    std::snprintf(name, sizeof name, "%s#%03d", cl, num);
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *m = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &m), 0);
    return m;
  }
  // Checks that every member's index holds exactly its own rows' keys with member rows, and that key reads
  // through the cluster over [lo, hi] equal a filtered scan of the cluster's rows.
  void check(const char *cl, int nmem, const da_idxname_t &nm, double lo, double hi) {
    std::vector<double> all;
    for (int m = 1; m <= nmem; ++m) {
      SCOPED_TRACE("member " + std::to_string(m));
      const std::vector<double> ids = member(cl, m);
      all.insert(all.end(), ids.begin(), ids.end());
      da_fid_t *mt = member_table(cl, m);
      ASSERT_NE(mt, nullptr);
      da_icbpub_t *q = nullptr;
      ASSERT_EQ(DAQUERYICB(mt, nm.name, nm.len, &q), 0);
      EXPECT_EQ(read(mt, nm, -1e9, 1e9), scan(q->keybld, ids, 1, -1e9, 1e9));
      EXPECT_EQ(q->statA, static_cast<int64_t>(ids.size())) << "the member's key statistics";
      ASSERT_EQ(DACLOSE(mt), 0);
    }
    da_openreq_t r = datest::request(cl, 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(DAQUERYICB(fid, nm.name, nm.len, &q), 0);
    EXPECT_EQ(read(fid, nm, lo, hi), scan(q->keybld, all, 1, lo, hi)) << "key reads through the cluster";
    ASSERT_EQ(DACLOSE(fid), 0);
  }
  // Loads n rows whose ID values are (i * 37) mod `mod` into cluster `fid` without indexes.
  void fill(da_fid_t *fid, int n, int mod) {
    std::atomic<int32_t> stop{0};
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plinit2("C", 1, fid, nullptr, 3, 0, 1, 1, &stop, &l), 0);
    ASSERT_EQ(l->ops->start(l), 0);
    std::vector<double> input;
    ASSERT_NO_FATAL_FAILURE(feed(l, n, mod, &input));
    ASSERT_EQ(l->ops->term(l, 0), 0);
    ASSERT_EQ(fid->hdr->rows, n);
  }
};

// An index defined on a cluster of four members with rows in each, built by the key sort as the index define
// builds it (several sort threads, a sort memory that spills runs): each member's index holds exactly the keys
// of its own rows with member row numbers, and key ranges read through the cluster equal a filtered scan.
TEST_F(ClusterIx, KeySortBuildsEveryMembersIndex) {
  for (int32_t threads : {1, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " sort threads");
    const std::string cl = "KS" + std::to_string(threads);
    da_fid_t *fid = cluster(cl.c_str(), {{0, 100}, {100, 200}, {200, 300}});
    ASSERT_NE(fid, nullptr);
    ASSERT_NO_FATAL_FAILURE(fill(fid, 6000, 450));
    // Indexes are defined on a cluster open in mode 4, as the index define's open leaves it.
    ASSERT_EQ(DACLOSE(fid), 0);
    da_openreq_t o = datest::request(cl.c_str(), 4);
    fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
    HPDGCB gcb{};
    gcb.indexsortsize = 64 * 1024;
    auto *t = static_cast<hp_yoehdl_t *>(hsmemcal(1, sizeof(hp_yoehdl_t)));
    t->table = fid;
    t->gcb = &gcb;
    t->namelen = static_cast<int32_t>(cl.size());
    std::memcpy(t->name, cl.data(), cl.size());
    t->wh_threads_open = threads;
    const int32_t kId[1] = {1};
    da_idxname_t nm = idxname("ID");
    ix_upd_t *upd = nullptr;
    ASSERT_EQ(ixcreat(fid, &nm, 0x240, 1, kId, nullptr, &gcb.ixcancel, threads, &upd), 0);
    ASSERT_TRUE(hpsortable(0x240));
    hp_ixhdl_t *h = nullptr;
    ASSERT_EQ(hpnewixh(t, "ID", 2, &h), 0);
    h->upd = upd;
    h->flags |= HP_IXH_DEFINING;
    EXPECT_EQ(hpixbuild(t, h, true, "hpiedef"), 0);
    EXPECT_EQ(h->keys, 6000);
    EXPECT_EQ(hpixfinish(t, h, "hpiedef", false), 0);
    if (h->upd != nullptr) h->upd->IXABORT(h->upd);
    hsmemfre(h);
    hsmemfre(t);
    ASSERT_EQ(DACLOSE(fid), 0);
    check(cl.c_str(), 4, nm, 90, 260);
  }
}


// A value-partitioned cluster whose index has a global part (one index over every cluster row, in cluster
// rows, kept for cluster-wide uniqueness; a plain table with a unique index stands in for the global member,
// as dynamic clusters alone make one), loaded twice through the range-checking loader with distinct keys:
// the second load adds rows to every member, so the rows of every later member move. After each load key
// reads through the global part find every row of the cluster with its cluster row, equal to a filtered scan
// of the cluster, and every member's own index holds its own rows.
TEST_F(ClusterIx, RangeLoaderFeedsTheGlobalPart) {
  ASSERT_NO_FATAL_FAILURE(indexed_cluster("GV", {{0, 100}, {100, 200}, {200, 300}}));
  da_idxname_t nm = idxname("ID");
  da_memname_t cname, gname;
  cname.len = 2;
  std::memcpy(cname.name, "GV", 2);
  ASSERT_EQ(dacglobname(cname, &gname), 0);
  // The global member: the cluster's columns and an empty unique index of the same name, left open; the
  // cluster closes it with itself.
  da_openreq_t gr = datest::request(std::string(gname.name, gname.len).c_str(), 1);
  gr.dmrows = 64;
  da_fid_t *g = nullptr;
  ASSERT_EQ(DAOPEN(lib, &gr, nullptr, &g), 0);
  dactest::Cols cols;
  ASSERT_EQ(DADEFVARS(g, 2, cols.d.data()), 0);
  const int32_t kId[1] = {1};
  {
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(g, &nm, 0x241, 1, kId, nullptr, nullptr, 64, &h), 0);
    ix_stat_t st0;
    ASSERT_EQ(h->IXFINISH(h, 0, &st0), 0);
  }
  da_openreq_t o = datest::request("GV", 2);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &o, nullptr, &fid), 0);
  da_cfcb_t *c = fid->cfcb;
  da_cidx_t *e = dacfindidx(c, nm.name, nm.len);
  ASSERT_NE(e, nullptr);
  dale_put32(e->rec.data() + CI_FLAGS, e->flags() | 0x800);
  c->global = new da_cmem_t;
  c->global->fid = g;
  c->global->name = gname;
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE("load " + std::to_string(load + 1));
    std::atomic<int32_t> stop{0};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixappnd(fid, &nm, 0, &stop, 64, &h), 0);
    ASSERT_NE(dacixglobal(h), nullptr);
    da_icbpub_t *q = nullptr;
    ASSERT_EQ(DAQUERYICB(fid, "ID", 2, &q), 0);
    pl_ixpair_t pair{h, q};
    pl_parms_t pm = appending("GV", fid, &pair, &stop);
    pm.ixsortsize = 64 * 1024;  // the global part's sort spills runs
    pl_loader_t *l = nullptr;
    ASSERT_EQ(plsetup(&pm, PL_MODE_APPEND, &l), 0);
    ASSERT_EQ(l->ops->start(l), 0);
    // Distinct keys over both loads: (i * 37) mod 5003, the second load's a half above.
    const int n = load == 0 ? 5000 : 3000;
    std::vector<uint8_t> in(static_cast<size_t>(n) * dactest::kRowLen);
    for (int i = 0; i < n; ++i)
      dactest::row(in.data() + static_cast<size_t>(i) * dactest::kRowLen, (i * 37) % 5003 + 0.5 * load, "g");
    ASSERT_EQ(l->ops->add(l, in.data(), n), 0);
    ASSERT_EQ(l->ops->stop(l), 0);
    ASSERT_EQ(l->ops->term(l, 0), 0);
    uint8_t lo[16] = {}, hi[16] = {};
    ix_stat_t st;
    st.bt.low = lo;
    st.bt.high = hi;
    ASSERT_EQ(h->IXFINISH(h, fid->hdr->rows, &st), 0);
    EXPECT_EQ(fid->hdr->rows, load == 0 ? 5000 : 8000);
    // The cluster's rows in cluster order, and reads through the cluster (answered by the global part).
    const std::vector<double> rows = values(fid);
    ASSERT_EQ(static_cast<int64_t>(rows.size()), fid->hdr->rows);
    EXPECT_EQ(read(fid, nm, -1e9, 1e9), scan(q->keybld, rows, 1, -1e9, 1e9)) << "every row, global part";
    EXPECT_EQ(read(fid, nm, 90, 260), scan(q->keybld, rows, 1, 90, 260)) << "a key range, global part";
  }
  ASSERT_EQ(DACLOSE(fid), 0);
  ASSERT_NO_FATAL_FAILURE(check("GV", 4, nm, 90, 260));
}

}  // namespace
