// The SQL call interface against the real supervisor and data server: kxqlfetch of a query's rows to their
// end, with coded blocks (select *, whose character column the server codes) and with plain blocks (the four
// numeric columns), and kxqlblockload of the same rows in 8 MiB buffers; each beside a loopback TCP copy of
// the same bytes in blocks of the same rows in the same run, and the load also beside the engine client's
// append slot of the same rows (bench_engappend's way). Every fetch is checked by its count and id sum, every
// load by a scan of the table through table storage. Figures are medians of the runs, with the client's
// processor time per row.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_kxql
//   (VORN_BENCH_ROWS rows, default 20000000; VORN_BENCH_RUNS runs, default 3; VORN_BENCH_LOADBUF bytes of a
//    load buffer, default 8 MiB)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../sqlcall/src/kxqltok.h"
#include "benchsrv.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

constexpr int32_t kLoadBuffer = 8 << 20;

std::string errtext() {
  char *m = nullptr;
  int32_t n = kxqlgmsg(&m);
  std::string t = n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  n = kxqlQVTSgmsg(&m);
  if (n > 0 && m != nullptr) t += " (server: " + std::string(m, static_cast<size_t>(n)) + ")";
  return t;
}

class KxqlBench : public benchsrv::Fixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(kxqlinit(), 0);
    ASSERT_EQ(kxqlconf(KXQL_KEEPSRVMSG), 0);
    benchsrv::Fixture::SetUp();
  }
  // The SQL connection, once the domain's table is written.
  void connect() {
    const std::string c =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
    ASSERT_EQ(kxqlconnect(c.c_str(), &t_), 0) << errtext();
  }
  void TearDown() override {
    if (t_ != nullptr) {
      EXPECT_EQ(kxqldisconnect(t_), 0);
    }
    EXPECT_EQ(kxqlterm(), 0);
    benchsrv::Fixture::TearDown();
  }
  void exec(const std::string &stmt) {
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    ASSERT_EQ(kxqlperform(t_, stmt.c_str(), -1, &actions, &s), 0) << stmt << ": " << errtext();
    ASSERT_EQ(s, nullptr);
  }
  // A query's rows to their end; the rows per block and the bytes of a row into *per and *size.
  Timed fetch(const char *query, int64_t *per, int64_t *size) {
    Timed r;
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    const double a = now(), c = cputime();
    if (kxqlperform(t_, query, -1, &actions, &s) != 0 || s == nullptr) {
      ADD_FAILURE() << query << ": " << errtext();
      return r;
    }
    void *buf = nullptr;
    int32_t len = 0, rc = 0;
    while ((rc = kxqlfetch(s, &buf, &len)) == 0) benchsrv::fold(r, static_cast<const unsigned char *>(buf));
    r.secs = now() - a;
    r.cpu = cputime() - c;
    EXPECT_EQ(rc, KXQL_ENDDATA) << errtext();
    const hpde_sqlxfer_t *f = s->stmt->fet;
    *size = f != nullptr ? f->rowlen : 0;
    *per = f != nullptr && f->rowlen > 0 ? f->blocksize / (f->rowlen + 4) : 0;
    EXPECT_EQ(kxqlfreestok(s), 0);
    return r;
  }
  // Rows 1 to `rows` block-loaded into a new table L in buffers of 8 MiB.
  Timed load(int64_t rows) {
    Timed r;
    exec("create table l as select * from b where id < 0");
    const int32_t per = static_cast<int32_t>(envnum("VORN_BENCH_LOADBUF", kLoadBuffer)) / kRowLen;
    std::vector<uint8_t> buf(static_cast<size_t>(per) * kRowLen);
    const double a = now(), c = cputime();
    for (int64_t at = 1; at <= rows; at += per) {
      const auto n = static_cast<int32_t>(std::min<int64_t>(per, rows - at + 1));
      for (int32_t i = 0; i < n; ++i) dataset::make_row(buf.data() + static_cast<size_t>(i) * kRowLen, at + i);
      if (kxqlblockload(t_, "blockload table l", -1, buf.data(), n * kRowLen) != 0) {
        ADD_FAILURE() << "block load at row " << at << ": " << errtext();
        return r;
      }
      int64_t vals[2] = {};
      (void)kxqlgetsvals(t_, vals);
      r.rows += vals[0];
    }
    r.secs = now() - a;
    r.cpu = cputime() - c;
    return r;
  }
  // The fixed cost of one BLOCKLOAD statement: `count` statements of one row each into a new table L, in
  // milliseconds a statement (median of the statements).
  double fixedcost(int count) {
    exec("create table l as select * from b where id < 0");
    std::vector<uint8_t> row(kRowLen);
    std::vector<double> each;
    for (int i = 0; i < count; ++i) {
      dataset::make_row(row.data(), i + 1);
      const double a = now();
      if (kxqlblockload(t_, "blockload table l", -1, row.data(), kRowLen) != 0) {
        ADD_FAILURE() << "one-row block load: " << errtext();
        break;
      }
      each.push_back((now() - a) * 1e3);
    }
    exec("drop table l");
    return each.empty() ? 0 : median(each);
  }
  kxqlcontok_t *t_ = nullptr;
};

TEST_F(KxqlBench, FetchAndBlockLoadBesideALoopbackCopy) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const int runs = static_cast<int>(envnum("VORN_BENCH_RUNS", 3));
  const std::string dir = *dir_ + "/d2";
  header(rows, runs);
  ASSERT_NO_FATAL_FAILURE(benchsrv::maketable(dir, rows));
  ASSERT_NO_FATAL_FAILURE(connect());
  datest::init();
  hpde_lib_t *plain = library("PLAIN", "DOM2", "FASTOPT=YES NETCOMP=NO");
  ASSERT_NE(plain, nullptr) << all() << pendingtext();
  std::vector<double> fc, fcc, cc, ccc, fp, fpc, cp, cpc, bl, blc, cl, clc, ap, apc;
  int64_t cper = 0, csize = 0, pper = 0, psize = 0;
  const int64_t lper = 262144 / kRowLen;  // the server's rows per block of a load (its loader buffers are larger)
  int32_t factor = 0;
  for (int i = 0; i < runs; ++i) {
    Timed f = fetch("select * from b", &cper, &csize);
    ASSERT_EQ(f.rows, rows);
    ASSERT_EQ(f.sum, benchsrv::idsum(rows));
    fc.push_back(f.secs);
    fcc.push_back(f.cpu);
    Timed copy = benchsrv::tcpcopy(rows, cper, csize);
    ASSERT_EQ(copy.rows, rows);
    cc.push_back(copy.secs);
    ccc.push_back(copy.cpu);
    f = fetch("select id, k, g, v from b", &pper, &psize);
    ASSERT_EQ(f.rows, rows);
    ASSERT_EQ(f.sum, benchsrv::idsum(rows));
    fp.push_back(f.secs);
    fpc.push_back(f.cpu);
    copy = benchsrv::tcpcopy(rows, pper, psize);
    ASSERT_EQ(copy.rows, rows);
    cp.push_back(copy.secs);
    cpc.push_back(copy.cpu);
    const Timed l = load(rows);
    ASSERT_EQ(l.rows, rows);
    const Timed check = benchsrv::scan(dir, "L");
    ASSERT_EQ(check.rows, rows);
    ASSERT_EQ(check.sum, benchsrv::idsum(rows));
    ASSERT_NO_FATAL_FAILURE(exec("drop table l"));
    bl.push_back(l.secs);
    blc.push_back(l.cpu);
    copy = benchsrv::tcpcopy(rows, lper, kRowLen);
    ASSERT_EQ(copy.rows, rows);
    cl.push_back(copy.secs);
    clc.push_back(copy.cpu);
    const Timed e = append(plain, "EA", rows, &factor);
    ASSERT_EQ(e.rows, rows);
    const Timed echeck = benchsrv::scan(dir, "EA");
    ASSERT_EQ(echeck.rows, rows);
    ASSERT_EQ(echeck.sum, benchsrv::idsum(rows));
    benchsrv::droptable(dir, "EA");
    ap.push_back(e.secs);
    apc.push_back(e.cpu);
    std::printf("run %d: fetch coded %.3f s, plain %.3f s; block load %.3f s, engine append %.3f s (load %s)\n", i + 1,
                fc.back(), fp.back(), bl.back(), ap.back(), loadavg().c_str());
  }
  std::printf("\n");
  line("kxqlfetch select *, coded blocks", rows, fc, fcc);
  line("loopback copy of the same blocks", rows, cc, ccc);
  line("kxqlfetch four numbers, plain blocks", rows, fp, fpc);
  line("loopback copy of the same blocks", rows, cp, cpc);
  line("kxqlblockload, 8 MiB buffers", rows, bl, blc);
  line("loopback copy of the same blocks", rows, cl, clc);
  line("engine append slot, plain blocks", rows, ap, apc);
  std::printf("\nfetch blocks of %lld rows of %lld bytes (coded), %lld of %lld (plain); load blocks of %lld rows\n",
              static_cast<long long>(cper), static_cast<long long>(csize), static_cast<long long>(pper),
              static_cast<long long>(psize), static_cast<long long>(lper));
  std::printf("coded fetch / copy: %.2fx (target 3x or less)\n", median(fc) / median(cc));
  std::printf("plain fetch / copy: %.2fx (target 2x or less)\n", median(fp) / median(cp));
  std::printf("block load / copy: %.2fx (target 1.5x or less)\n", median(bl) / median(cl));
  std::printf("block load / engine append: %.2fx (target 1x or less)\n", median(bl) / median(ap));
  // The floor of the block load: its statements' fixed cost against the cost of its rows.
  const double fixed = fixedcost(50);
  const int64_t lbuf = envnum("VORN_BENCH_LOADBUF", kLoadBuffer) / kRowLen;
  const int64_t statements = (rows + lbuf - 1) / lbuf;
  const double allfixed = fixed * 1e-3 * static_cast<double>(statements);
  std::printf("block load floor: one statement's fixed cost %.2f ms (median of 50 one-row loads); %lld statements: "
              "%.3f s fixed, %.3f s for the rows (%.1f ns a row); the rows alone / engine append: %.2fx\n",
              fixed, static_cast<long long>(statements), allfixed, median(bl) - allfixed,
              (median(bl) - allfixed) * 1e9 / static_cast<double>(rows), (median(bl) - allfixed) / median(ap));
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
