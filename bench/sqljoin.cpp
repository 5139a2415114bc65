// The hash join through SQL text and the real supervisor's data server: the benchmark table B (20M rows by
// default) of domain DOM1 joined on k with a table T of 1,000 rows (k 0 to 999, each once), `select count(*),
// sum(b.v) ... where b.k = t.k` under RESET JTECH_PREF=hash, beside the reference of the same run: the row-access
// scan of the 20M rows (`select k, v from joinlib.b`, the path the join reads its rows by, fetched to the end)
// plus a hand-written one-thread hash probe of the same rows in memory (T's keys in an open-addressing table,
// each row's k looked up and its v summed). The in-process read of B through a row cursor is printed beside.
// Checks the count and the sum against the rows in memory and that the plan holds a hash join step.
// Every figure is the median of the runs; the load average is printed before and after.
//   VORN_BENCH_ROWS (default 20000000), VORN_BENCH_RUNS (default 3)
// A second case joins VORN_BENCH_JROWS (default 10M) outer rows with a tenth as many inner rows on 8-byte keys
// (every inner key once; the outer keys uniform, then Zipf-skewed) under JTECH_PREF=hash at BUFFERSIZE 64 KB and
// 1 MB (the steps are printed: a build input too large for the hash pages stays a merge join), giving rows/s and
// the dump file's bytes beside the same hand-written probe; then a merge join of 100 x 100 rows a key.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "benchkit.h"
#include "benchsrv.h"
#include "dapub.h"
#include "dasample.h"
#include "sqlctx.h"
#include "sqlops.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "sqxstep.h"
#include "sqxwpage.h"
#include "xhlib.h"

namespace {

using benchsrv::Timed;

constexpr char kLib[9] = "JOINLIB ";

// The hand-written probe: T's keys in a power-of-two open-addressing table (the top bits of the key's bits
// times a constant pick the slot), each row of B probed once; the matches counted and their v summed.
struct Probe {
  std::vector<double> keys;
  std::vector<uint8_t> used;
  size_t mask = 0;
  int shift = 60;
  explicit Probe(const std::vector<double> &build) {
    size_t n = 16;
    while (n < build.size() * 2) {
      n <<= 1;
      --shift;
    }
    keys.assign(n, 0);
    used.assign(n, 0);
    mask = n - 1;
    for (double k : build) {
      size_t h = slot(k);
      while (used[h] != 0 && keys[h] != k) h = (h + 1) & mask;
      keys[h] = k;
      used[h] = 1;
    }
  }
  size_t slot(double k) const {
    uint64_t b;
    std::memcpy(&b, &k, 8);
    // The high bits of the product: a whole number's double has its low bits all zero.
    return static_cast<size_t>((b * 0x9E3779B97F4A7C15ull) >> shift);
  }
  bool has(double k) const {
    for (size_t h = slot(k); used[h] != 0; h = (h + 1) & mask)
      if (keys[h] == k) return true;
    return false;
  }
};

class SqlJoinBench : public benchsrv::Fixture {
 protected:
  // Prepares the query and fetches its rows, each row's leading numbers handed to `each`; the methods of the
  // plan's steps into *methods. The seconds taken, or a negative number on failure.
  double fetch(hp_sqlsess_t *sess, const std::string &text, const std::function<void(const double *)> &each,
               std::string *methods = nullptr, int64_t *dump = nullptr) {
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const double a = now();
    const hs_rc_t rc = sqlprepsel(sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (rc != 0 || c == nullptr || c->selstep == nullptr) {
      std::printf("prepare of %s: 0x%08x\n", text.c_str(), static_cast<unsigned>(rc));
      return -1;
    }
    if (methods != nullptr)
      for (const sqx_step_t *s = c->steps; s != nullptr; s = s->nextstep)
        *methods += std::string(s->methname, strnlen(s->methname, sizeof s->methname)) + " ";
    sqx_step_t *sel = c->selstep;
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    std::vector<double> nums(static_cast<size_t>(n) + 8);
    std::string text_(static_cast<size_t>(n) * 64 + 64, '\0');
    size_t at = 0;
    for (int32_t i = 0; i < n; ++i) {
      cols[i].type = sel->outcols[i].type;
      cols[i].length = sel->outcols[i].length;
      if (cols[i].type == 1) {
        cols[i].value = &nums[static_cast<size_t>(i)];
      } else {
        cols[i].value = text_.data() + at;
        at += static_cast<size_t>(cols[i].length);
      }
    }
    c->coldescs = cols.data();
    hs_rc_t f = 0;
    while ((f = sqlfetch(c, nullptr)) == 0)
      if (each) each(nums.data());
    c->coldescs = nullptr;
    if (dump != nullptr) *dump = sqxmdsize(c);
    (void)sqlstmtclose(c);
    const double secs = now() - a;
    if (f != SQL_RC_EOD) {
      std::printf("fetch of %s: 0x%08x %s\n", text.c_str(), static_cast<unsigned>(f), pendingtext().c_str());
      return -1;
    }
    return secs;
  }
};

bool near(double a, double b) { return std::fabs(a - b) <= 1e-9 * (std::fabs(a) + std::fabs(b) + 1); }

TEST_F(SqlJoinBench, HashJoinOfTwentyMillionRowsWithAThousand) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  benchsrv::maketable(dir, rows);
  {
    // T: the first 1,000 rows of the data set, whose k are 0 to 999, each once.
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    ASSERT_EQ(hpsw::make_table(lib, "T", 1000, 0, 0, false, 1000000, false, "alice   "), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  header(rows, runs);
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123'";
  std::string dom = "DOM1";
  ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  std::vector<double> tk;
  ASSERT_EQ(benchsrv::scan(dir, "T", [&](const unsigned char *row) {
              double k;
              std::memcpy(&k, row + 8, 8);
              tk.push_back(k);
            }).rows,
            1000);
  const Probe probe(tk);

  hp_sqlops_t ops{};
  ASSERT_EQ(sqlenvinit(&ops), 0);
  ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
  sqlphaseinit();
  hp_sqlsess_t sess{};
  sess.encnum = -1;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  {
    sql_stmtctx_t *t = sqlsessctx(&sess);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(sqlctxinit(t), 0);
    sess.mem->opts = t->opts;
    sess.mem->optsaved = 1;
    (void)sqlstmtclose(t);
  }
  const std::string reset = "reset jtech_pref=hash;";
  ASSERT_EQ(sqlexectxt2(&sess, reset.data(), static_cast<int64_t>(reset.size())), 0) << pendingtext();

  const std::string text = "select count(*), sum(b.v) from joinlib.b as b, joinlib.t as t where b.k = t.k;";
  const std::string scantext = "select k, v from joinlib.b;";
  // The floor of the join through SQL: the same summary of B's rows without the join.
  const std::string sumtext = "select count(*), sum(b.v) from joinlib.b as b;";
  std::vector<double> tsql, csql, ssql, tscan, tprobe, tref, tstore, tsum;
  std::string methods;
  for (int r = 0; r < runs; ++r) {
    // The reference: the row-access scan of B into memory, then the hand-written probe of its rows.
    std::vector<double> bk, bv;
    bk.reserve(static_cast<size_t>(rows));
    bv.reserve(static_cast<size_t>(rows));
    const Timed scan = benchsrv::scan(dir, "B", [&](const unsigned char *row) {
      double k, v;
      std::memcpy(&k, row + 8, 8);
      std::memcpy(&v, row + 24, 8);
      bk.push_back(k);
      bv.push_back(v);
    });
    ASSERT_EQ(scan.rows, rows);
    const double a = now();
    int64_t hits = 0;
    double sum = 0;
    for (size_t i = 0; i < bk.size(); ++i)
      if (probe.has(bk[i])) {
        ++hits;
        sum += bv[i];
      }
    tprobe.push_back(now() - a);
    tstore.push_back(scan.secs);
    int64_t scanned = 0;
    const double ss = fetch(&sess, scantext, [&](const double *) { ++scanned; });
    ASSERT_GE(ss, 0) << scantext;
    EXPECT_EQ(scanned, rows);
    tscan.push_back(ss);
    tref.push_back(ss + tprobe.back());
    double scount = -1;
    const double sums = fetch(&sess, sumtext, [&](const double *v) { scount = v[0]; });
    ASSERT_GE(sums, 0) << sumtext;
    EXPECT_EQ(static_cast<int64_t>(scount), rows);
    tsum.push_back(sums);
    // Through SQL.
    double count = -1, total = 0;
    methods.clear();
    const double c0 = cputime(), s0 = servercpu();
    const double secs = fetch(&sess, text, [&](const double *v) {
      count = v[0];
      total = v[1];
    }, &methods);
    ASSERT_GE(secs, 0) << text;
    tsql.push_back(secs);
    csql.push_back(cputime() - c0);
    ssql.push_back(servercpu() - s0);
    EXPECT_EQ(static_cast<int64_t>(count), hits);
    EXPECT_EQ(hits, rows);
    EXPECT_TRUE(near(total, sum)) << total << " " << sum;
    EXPECT_NE(methods.find("sqxjhsh"), std::string::npos) << methods;
  }
  const double ratio = median(tsql) / median(tref);
  std::printf("SQL hash join of %lld x 1000 rows (steps: %s): %.3f s, %.0f rows/s (CPU: this process %.3f s, data "
              "server %.3f s) | row-access scan %.3f s + hand-written probe %.3f s = %.3f s (%.2fx; target 1.5x: "
              "%s) | B read in process through a row cursor %.3f s | floor, the same summary of B without the "
              "join %.3f s (%.2fx of the reference)\n",
              static_cast<long long>(rows), methods.c_str(), median(tsql),
              static_cast<double>(rows) / median(tsql), median(csql), median(ssql), median(tscan), median(tprobe),
              median(tref), ratio, ratio <= 1.5 ? "met" : "NOT met", median(tstore), median(tsum),
              median(tsum) / median(tref));
  (void)sqlsessend(&sess);
  EXPECT_EQ(xhldasgn(kLib), 0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

// Writes table `name` (K, V: 8-byte numbers) of `rows` rows into the library directory `dir`, row i (from 0)
// holding key(i) and i.
void numtable(const std::string &dir, const char *name, int64_t rows, const std::function<double(int64_t)> &key) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = hpsw::request(name, 1, "alice   ");
  r.dmrows = 4096;
  da_namestr_t v[2];
  dasample::column(v[0], "K", DA_VT_NUM, 0, 8, 1);
  dasample::column(v[1], "V", DA_VT_NUM, 8, 8, 2);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dadefvars(fid, 2, v), 0);
  constexpr int32_t kBatch = 8192;
  std::vector<double> buf(static_cast<size_t>(kBatch) * 2);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = reinterpret_cast<uint8_t *>(buf.data());
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &el, kBatch * 16), 0);
  for (int64_t at = 0; at < rows; at += kBatch) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
    for (int32_t i = 0; i < n; ++i) {
      buf[2 * static_cast<size_t>(i)] = key(at + i);
      buf[2 * static_cast<size_t>(i) + 1] = static_cast<double>(at + i);
    }
    el.count = n;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
  }
  DAFREEIOCB(cb);
  ASSERT_EQ(darclos(fid), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// A fixed pseudo-random sequence (splitmix64).
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

TEST_F(SqlJoinBench, TenMillionByOneMillionUniformAndZipfAndMergeGroups) {
  const int64_t orows = envnum("VORN_BENCH_JROWS", 10000000);
  const int64_t irows = orows / 10;
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d1";
  // Zipf (s = 1) over the inner keys: key r + 1 drawn with weight 1 / (r + 1), through the cumulative weights.
  std::vector<double> cdf(static_cast<size_t>(irows));
  double acc = 0;
  for (int64_t r = 0; r < irows; ++r) cdf[static_cast<size_t>(r)] = acc += 1.0 / static_cast<double>(r + 1);
  auto uniform = [&](int64_t i) { return static_cast<double>(mix(static_cast<uint64_t>(i)) % static_cast<uint64_t>(irows)); };
  auto zipf = [&](int64_t i) {
    const double u = static_cast<double>(mix(static_cast<uint64_t>(i) ^ 0x5555) >> 11) / 9007199254740992.0 * acc;
    return static_cast<double>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
  };
  const double a0 = now();
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "I", irows, [](int64_t i) { return static_cast<double>(i); }));
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "OU", orows, uniform));
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "OZ", orows, zipf));
  // 100 rows a key on both sides of the merge join: 1,000 keys, 100,000 rows each, 10M pairs.
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "MA", 100000, [](int64_t i) { return static_cast<double>(i / 100); }));
  ASSERT_NO_FATAL_FAILURE(numtable(dir, "MB", 100000, [](int64_t i) { return static_cast<double>(i % 1000); }));
  std::printf("tables written in %.1f s; load average: %s\n", now() - a0, loadavg().c_str());
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123'";
  std::string dom = "DOM1";
  ASSERT_EQ(xhlassign(kLib, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  hp_sqlops_t ops{};
  ASSERT_EQ(sqlenvinit(&ops), 0);
  ASSERT_EQ(sqlgrammar("vorn", nullptr), 0);
  sqlphaseinit();
  hp_sqlsess_t sess{};
  sess.encnum = -1;
  ASSERT_EQ(sqlsessbeg(&sess), 0);
  {
    sql_stmtctx_t *t = sqlsessctx(&sess);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(sqlctxinit(t), 0);
    sess.mem->opts = t->opts;
    sess.mem->optsaved = 1;
    (void)sqlstmtclose(t);
  }
  std::vector<double> ik(static_cast<size_t>(irows));
  for (int64_t i = 0; i < irows; ++i) ik[static_cast<size_t>(i)] = static_cast<double>(i);
  const Probe probe(ik);
  for (const bool skewed : {false, true}) {
    // The hand-written probe of the same outer rows in memory.
    std::vector<double> ok(static_cast<size_t>(orows));
    for (int64_t i = 0; i < orows; ++i) ok[static_cast<size_t>(i)] = skewed ? zipf(i) : uniform(i);
    std::vector<double> tprobe;
    int64_t hits = 0;
    double want = 0;
    for (int r = 0; r < runs; ++r) {
      const double a = now();
      hits = 0;
      want = 0;
      for (size_t i = 0; i < ok.size(); ++i)
        if (probe.has(ok[i])) {
          ++hits;
          want += static_cast<double>(i);
        }
      tprobe.push_back(now() - a);
    }
    EXPECT_EQ(hits, orows);
    for (const int64_t bufsize : {int64_t{65535}, int64_t{1048576}}) {
      const std::string reset = "reset jtech_pref=hash buffersize=" + std::to_string(bufsize) + ";";
      ASSERT_EQ(sqlexectxt2(&sess, reset.data(), static_cast<int64_t>(reset.size())), 0) << pendingtext();
      const std::string text = std::string("select count(*), sum(o.v) from joinlib.") + (skewed ? "oz" : "ou") +
                               " as o, joinlib.i as i where o.k = i.k;";
      std::vector<double> tsql;
      int64_t dump = -1;
      std::string methods;
      for (int r = 0; r < runs; ++r) {
        double count = -1, total = 0;
        methods.clear();
        const double secs = fetch(&sess, text, [&](const double *v) {
          count = v[0];
          total = v[1];
        }, &methods, &dump);
        ASSERT_GE(secs, 0) << text;
        tsql.push_back(secs);
        EXPECT_EQ(static_cast<int64_t>(count), orows);
        EXPECT_TRUE(near(total, want)) << total << " " << want;
        // A build input too large for the hash pages at the smaller page size stays a merge join.
        EXPECT_TRUE(methods.find("sqxjhsh") != std::string::npos || methods.find("sqxjm") != std::string::npos)
            << methods;
      }
      std::printf("SQL join (JTECH_PREF=hash) of %lld x %lld rows, %s keys, BUFFERSIZE %lld (steps: %s): %.3f s, %.0f rows/s, "
                  "dump file %lld bytes | hand-written probe %.3f s, %.0f rows/s\n",
                  static_cast<long long>(orows), static_cast<long long>(irows), skewed ? "Zipf" : "uniform",
                  static_cast<long long>(bufsize), methods.c_str(), median(tsql),
                  static_cast<double>(orows) / median(tsql), static_cast<long long>(dump), median(tprobe),
                  static_cast<double>(orows) / median(tprobe));
    }
  }
  {
    const std::string reset = "reset jtech_pref=merge buffersize=0;";
    ASSERT_EQ(sqlexectxt2(&sess, reset.data(), static_cast<int64_t>(reset.size())), 0) << pendingtext();
    const std::string text = "select count(*) from joinlib.ma as a, joinlib.mb as b where a.k = b.k;";
    std::vector<double> tsql;
    std::string methods;
    int64_t dump = -1;
    for (int r = 0; r < runs; ++r) {
      double count = -1;
      methods.clear();
      const double secs = fetch(&sess, text, [&](const double *v) { count = v[0]; }, &methods, &dump);
      ASSERT_GE(secs, 0) << text;
      tsql.push_back(secs);
      EXPECT_EQ(static_cast<int64_t>(count), 10000000);
      EXPECT_NE(methods.find("sqxjm"), std::string::npos) << methods;
    }
    std::printf("SQL merge join of 100,000 x 100,000 rows, 100 x 100 rows a key (steps: %s): %.3f s, %.0f pairs/s, "
                "dump file %lld bytes\n",
                methods.c_str(), median(tsql), 1e7 / median(tsql), static_cast<long long>(dump));
  }
  (void)sqlsessend(&sess);
  EXPECT_EQ(xhldasgn(kLib), 0);
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
