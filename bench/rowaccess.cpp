// Row access end to end over TCP: the engine client loads the data set (id, k = id % 1000, g = id % 100000,
// v double, s 20 characters; 52-byte rows) into the real supervisor's data server through the append slot
// (FASTOPT=YES keeps the local bridge out), defines the index on g, and runs two queries many times: k = 7
// (no index serves it: the server filters every row) and g = 4242 (the index serves it). A query is what a
// host does: the WHERE clause set on the open member, the stream read to its end, its row count and id sum
// checked against a brute-force filter of the table read in process. Beside them, in the same run: a full
// in-process scan of the same table through table storage, std::sort of the 20M keys of g beside the index
// definition, and the same queries through the local bridge (a library assigned without FASTOPT).
// Figures: the load's wall time, the index definition's, and per query the median and worst wall times with
// the median of its parts (the clause's request and reply, the first row, the rest of the stream) and the
// processor time a query costs the client and the data server, and a bare loopback ping-pong's round trip.
//   VORN_TEST_BIN=build/bin QVPATH=build/lib MSGPATH=build/msg build/bin/bench_rowaccess
//   (VORN_BENCH_ROWS rows, default 20000000; VORN_BENCH_GREPS and VORN_BENCH_KREPS repetitions of g = 4242
//    and k = 7, default 200 and 30; VORN_BENCH_PARM the supervisor's parameter text, e.g. "MAXWHTHREADS=16",
//    the data server's settings for the run)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../wh/tests/whtree.h"
#include "benchsrv.h"
#include "hpcie.h"
#include "hpcoewse.h"

namespace {

using benchsrv::kRowLen;
using benchsrv::Timed;

// One query: WHERE column = value, what brute force finds for it and the repetitions it gets.
struct Query {
  const char *text;
  const char *column;
  int32_t colnum;  // 1-based; the column lies at 8 * (colnum - 1)
  double value;
  int reps;
  int64_t rows = 0;
  uint64_t sum = 0;
};

// The wall times of a query's repetitions: the whole, the clause's request and reply, the first row's read
// and the rest of the stream; the processor time of the calling thread and of the data server over all of
// them.
struct Times {
  std::vector<double> all, clause, first, rest;
  double cpu = 0, servercpu = 0;
};

double worst(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

class RowAccess : public benchsrv::Fixture {
 protected:
  static void SetUpTestSuite() {
    parmtext_ = std::getenv("VORN_BENCH_PARM");
    benchsrv::Fixture::SetUpTestSuite();
  }
  // Query q on member m, repeated: each sets the clause and reads the stream to its end. The member keeps
  // the clause between repetitions, as a host's next query finds it.
  Times run(hpde_mem_t *m, const Query &q) {
    Times t;
    wh_node_t *x = whtest::col(q.column, 8 * (q.colnum - 1), -8);
    x->u.name.colnum = q.colnum;
    whtest::Tree tree(whtest::op(WH_CEQ, {x, whtest::num(q.value)}));
    const double cpu = cputime(), server = servercpu();
    for (int i = 0; i < q.reps; ++i) {
      Timed r;
      void *row = nullptr;
      const double a = now();
      const hs_rc_t set = hpcoewse(m, tree.root);
      const double b = now();
      hs_rc_t rc = set == 0 ? hpcoegtr(m, &row) : set;
      const double c = now();
      while (rc == 0) {
        benchsrv::fold(r, static_cast<const unsigned char *>(row));
        rc = hpcoegtr(m, &row);
      }
      const double d = now();
      EXPECT_EQ(set, 0) << q.text << " " << all() << pendingtext();
      EXPECT_EQ(rc, HPDE_RC_EOD) << q.text << " " << all() << pendingtext();
      EXPECT_EQ(r.rows, q.rows) << q.text;
      EXPECT_EQ(r.sum, q.sum) << q.text;
      if (r.rows != q.rows || r.sum != q.sum) break;
      t.all.push_back(d - a);
      t.clause.push_back(b - a);
      t.first.push_back(c - b);
      t.rest.push_back(d - c);
    }
    t.cpu = cputime() - cpu;
    t.servercpu = servercpu() - server;
    hpcoewse(m, nullptr);  // the member without a clause again
    return t;
  }
  static void report(const char *way, const Query &q, const Times &t) {
    const double n = t.all.empty() ? 1 : static_cast<double>(t.all.size());
    std::printf("%-16s %-9s %5d queries of %6lld rows: median %9.1f us, worst %9.1f us  (clause %7.1f, first row "
                "%7.1f, rest %8.1f us; CPU a query: client %6.1f us, server %7.1f us)\n",
                way, q.text, static_cast<int>(t.all.size()), static_cast<long long>(q.rows), median(t.all) * 1e6,
                worst(t.all) * 1e6, median(t.clause) * 1e6, median(t.first) * 1e6, median(t.rest) * 1e6,
                t.cpu / n * 1e6, t.servercpu / n * 1e6);
  }
};

TEST_F(RowAccess, LoadIndexAndQueriesOverTheWire) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 20000000);
  const std::string dir = *dir_ + "/d1";
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  std::printf("%lld rows of %d bytes, %ld processors\n", static_cast<long long>(rows), kRowLen, cpus);
  std::printf("data server settings: %s (MAXWHTHREADS by default 8 x processors = %ld)\n",
              parmtext_ != nullptr && *parmtext_ != '\0' ? parmtext_ : "none", 8 * cpus);
  std::printf("load average before: %s\n\n", loadavg().c_str());
  datest::init();
  hpde_lib_t *net = library("NET", "DOM1", "FASTOPT=YES");
  hpde_lib_t *local = library("LOCAL", "DOM1", "");
  ASSERT_NE(net, nullptr) << all() << pendingtext();
  ASSERT_NE(local, nullptr) << all() << pendingtext();

  // The load: rows 1 to `rows` through the append slot, to the close's reply.
  int32_t factor = 0;
  const Timed load = append(net, "T", rows, &factor);
  ASSERT_EQ(load.rows, rows);
  std::printf("load over the wire: %.3f s (%.0f rows/s, blocks of %d rows; load %s)\n", load.secs,
              static_cast<double>(rows) / load.secs, factor, loadavg().c_str());

  // The brute force, and the check of the load: the table read whole in process.
  Query queries[] = {{"g = 4242", "G", 3, 4242, static_cast<int>(envnum("VORN_BENCH_GREPS", 200))},
                     {"k = 7", "K", 2, 7, static_cast<int>(envnum("VORN_BENCH_KREPS", 30))}};
  std::vector<double> keys;
  keys.reserve(static_cast<size_t>(rows));
  const Timed table = benchsrv::scan(dir, "T", [&](const unsigned char *row) {
    double v[3];
    std::memcpy(v, row, sizeof v);
    keys.push_back(v[2]);
    for (Query &q : queries) {
      if (v[q.colnum - 1] == q.value) {
        q.rows++;
        q.sum += static_cast<uint64_t>(v[0]);
      }
    }
  });
  ASSERT_EQ(table.rows, rows);
  ASSERT_EQ(table.sum, benchsrv::idsum(rows));

  // The index on g, defined on an exclusive update open, beside a sort of its keys.
  hpde_mem_t *m = open(net, "T", XO_OF_UTILITY);
  ASSERT_NE(m, nullptr);
  std::string ixname = "G";
  ixname.resize(32, ' ');
  const int32_t gcol[1] = {3};
  hpde_index_t *ix = nullptr;
  double a = now();
  ASSERT_EQ(hpciedef(m, ixname.data(), 0, 1, gcol, &ix), 0) << all() << pendingtext();
  const double ixsecs = now() - a;
  ASSERT_EQ(hpcoecls(m, 0), 0) << pendingtext();
  a = now();
  std::sort(keys.begin(), keys.end());
  const double sortsecs = now() - a;
  std::printf("index on g: %.3f s; std::sort of the %zu keys: %.3f s (%.2fx)\n\n", ixsecs, keys.size(), sortsecs,
              ixsecs / sortsecs);
  keys = {};

  // The in-process full scans, the table in the page cache.
  std::vector<double> scans;
  for (int i = 0; i < 5; ++i) {
    const Timed s = benchsrv::scan(dir, "T");
    ASSERT_EQ(s.rows, rows);
    scans.push_back(s.secs);
  }
  std::printf("%-16s %-9s %5zu scans   of %8lld rows: median %9.1f us, worst %9.1f us\n", "in process", "all",
              scans.size(), static_cast<long long>(rows), median(scans) * 1e6, worst(scans) * 1e6);

  // The queries over the wire and through the local bridge.
  struct Way {
    const char *name;
    hpde_lib_t *lib;
    bool bridge;
  } ways[] = {{"over the wire", net, false}, {"local bridge", local, true}};
  Times wire[2];
  for (const Way &w : ways) {
    m = open(w.lib, "T", XO_OF_INPUT);
    ASSERT_NE(m, nullptr);
    for (size_t i = 0; i < 2; ++i) {
      const Times t = run(m, queries[i]);
      ASSERT_EQ(t.all.size(), static_cast<size_t>(queries[i].reps));
      report(w.name, queries[i], t);
      if (!w.bridge) wire[i] = t;
    }
    if (w.bridge) EXPECT_NE(m->locwh[0], nullptr) << "the local bridge must serve the reads";
    else EXPECT_EQ(m->locwh[0], nullptr) << "the reads must go over the wire";
    EXPECT_EQ(hpcoecls(m, 0), 0) << pendingtext();
    std::printf("(load %s)\n", loadavg().c_str());
  }

  // The floor of a request and its reply on this machine: a bare loopback ping-pong of the sizes of a
  // clause's request and reply (a query over the wire makes three such exchanges, a connect and a stream).
  const double ping = benchsrv::pingpong(2000, 131, 32);
  std::printf("bare loopback ping-pong (131-byte request, 32-byte reply): %.1f us a round trip; g = 4242 over the "
              "wire is %.1f round trips\n",
              ping * 1e6, median(wire[0].all) / ping);

  std::printf("\ntargets: load %.3f s (under 4.4 s: %s); g = 4242 over the wire %.1f us a query (170 us at most: "
              "%s); k = 7 over the wire %.2f ms (25.8 ms at most: %s)\n",
              load.secs, load.secs < 4.4 ? "met" : "NOT met", median(wire[0].all) * 1e6,
              median(wire[0].all) <= 170e-6 ? "met" : "NOT met", median(wire[1].all) * 1e3,
              median(wire[1].all) <= 25.8e-3 ? "met" : "NOT met");
  std::printf("load average after: %s\n", loadavg().c_str());
}

}  // namespace
