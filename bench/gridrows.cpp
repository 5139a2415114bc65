// Rows of a distributed table into the grid: 10M rows of 100 bytes written by the host thread into the
// transfer buffers and handed to the kernel's work stream, which routes them (ROUNDROBIN) to three node
// processes, with CLIENTBLOCKNO 2 and 4; and, in the same run, the same rows copied into the same buffers
// with no hand-over at all (the host thread's floor), and the same rows handed over a whole buffer at a time
// with no row written (the stream's floor). Reports the host thread's seconds and rows/s for each.
//   VORN_TEST_BIN=build-bench/bin QVPATH=build-bench/lib MSGPATH=build-bench/msg build-bench/bin/bench_gridrows
//   (VORN_BENCH_ROWS rows, default 10000000; VORN_BENCH_RUNS runs, default 3)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchkit.h"
#include "gridfix.h"
#include "hpxdist.h"
#include "hpxdsopts.h"
#include "hsglobal.h"
#include "mclocale.h"
#include "mesgridc.h"
#include "mesgriddist.h"
#include "mesgridload.h"

namespace {

constexpr int64_t kRowLen = 100;

int64_t envnum(const char *name, int64_t dflt) {
  const char *v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoll(v) : dflt;
}

struct GridRowsBench : GridHost {
  std::vector<std::string> hosts = {"n1", "n2", "n3"}, domains = {"/dom/0", "/dom/1", "/dom/2"},
                           paths = {"/node/n1", "/node/n2", "/node/n3"};
  std::vector<mesgridnode_t> nodes;
  std::vector<mesgridnode_t *> ptrs;
  mesgridlib_t lib{};
  hpxmemreq_t req{};
  hpxdsopt_t ds{};
  std::string dir;
  void SetUp() override {
    GridHost::SetUp();
    host.options = {{4291, "N"}, {4433, "/work"}, {4283, "1"}, {4373, "2"}, {4374, "3"}, {4375, "4"}, {4498, ""}};
    for (int32_t i = 0; i < MC_LOCALES; ++i)
      if (std::string(mcloctab[i].shortname, static_cast<size_t>(mcloctab[i].shortlen)) == "en_US") host.localeindex = i;
    host.encoding = 20;
    nodes.assign(3, mesgridnode_t{});
    for (size_t i = 0; i < 3; ++i) {
      nodes[i].host = hosts[i].data();
      nodes[i].hostlen = static_cast<int32_t>(hosts[i].size());
      nodes[i].port = 7000 + static_cast<int32_t>(i);
      nodes[i].domain = domains[i].data();
      nodes[i].domainlen = static_cast<int32_t>(domains[i].size());
      nodes[i].nodepath = paths[i].data();
      nodes[i].nodepathlen = static_cast<int32_t>(paths[i].size());
      ptrs.push_back(&nodes[i]);
    }
    lib.nodes = ptrs.data();
    lib.nnodes = 3;
    lib.libref = "GRIDLIB";
    lib.libreflen = 7;
    lib.path = "/data/lib";
    lib.pathlen = 9;
    req.namelen = 5;
    std::memcpy(req.name, "BENCH", 5);
    req.flags = 0x8;
    req.session = host.ctx()->session;
    req.dsopt = &ds;
    // The test host records every service call it serves; the host's message sync after each row is
    // answered at once here, so the figures are the grid path's and not the recorder's.
    host.ctx()->vectors[30][352] = +[] {};
    ASSERT_EQ(hsgblinit(), 0);
    host.gridroot = hsgridroot();
    ASSERT_NE(host.gridroot, nullptr);
    mesgridkernset(nullptr);
    char tmpl[] = "/tmp/gridbench.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("VORN_GRIDNODE", (hostenv::bindir() + "/../standin/gridnode").c_str(), 1);
    setenv("VORN_GRIDLOGS", "", 1);  // the nodes log to /dev/null and keep no row files
  }
  void TearDown() override {
    mesgridCloseLib(&lib);
    GridHost::TearDown();
    std::system(("rm -rf " + dir).c_str());
  }
  // Opens a table with `blocks` transfer buffers of 1 MiB.
  bool open(mesgridtab_t &tab, int32_t blocks) {
    ds = hpxdsopt_t{};
    ds.partsize = -1;
    ds.ioblocksize = 65536;
    ds.threadnum = 4;
    zorhost::TokenStream *ts = host.tokens("DISTBLOCKSIZE=1048576 CLIENTBLOCKNO=" + std::to_string(blocks));
    while (ts->pos < ts->toks.size() && ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      if (hpxdistopts(ecb, &ds, ts, &n) != 0) return false;
      ts->pos += static_cast<size_t>(n);
    }
    return mesgridOpen(&lib, &tab, ecb, &req) == 0 && mesgridbufs(&tab, kRowLen) == 0;
  }
};

// The host thread's part: each row written at the host's row pointer, then slot 50's flush.
void fill(unsigned char *row, int64_t i) {
  std::memcpy(row, &i, 8);
  std::memset(row + 8, 'r', kRowLen - 8);
}

TEST_F(GridRowsBench, HostThreadIntoTheGridAgainstAPlainCopy) {
  const int64_t rows = envnum("VORN_BENCH_ROWS", 10000000), runs = envnum("VORN_BENCH_RUNS", 3);
  std::printf("gridrows: %lld rows of %lld bytes, 3 nodes, 1 MiB buffers, load %s\n", static_cast<long long>(rows),
              static_cast<long long>(kRowLen), loadavg().c_str());
  for (int64_t run = 0; run < runs; ++run) {
    for (int32_t blocks : {2, 4}) {
      mesgridtab_t tab{};
      ASSERT_TRUE(open(tab, blocks)) << ::testing::PrintToString(numbers());
      // The floor: the same rows into the same buffers, one buffer after the other, nothing handed over.
      double t0 = now(), c0 = cputime();
      const int64_t per = tab.bufsize / kRowLen;
      int64_t b = 0, at = 0;
      for (int64_t i = 1; i <= rows; ++i) {
        fill(static_cast<unsigned char *>(tab.ws.bufs[b]) + at * kRowLen, i);
        if (++at == per) {
          at = 0;
          b = (b + 1) % tab.nbufs;
        }
      }
      const double copy = now() - t0, copycpu = cputime() - c0;
      ASSERT_EQ(mesgridwsstart(&tab), 0);
      alignas(8) unsigned char rec[704] = {}, wreq[40] = {};
      int64_t count = 0, *cp = &count;
      std::memcpy(rec + 688, &cp, sizeof cp);
      void *r = rec;
      std::memcpy(wreq, &r, sizeof r);
      ASSERT_EQ(mesgridLoad(&tab, rec), 0);
      t0 = now();
      c0 = cputime();
      // The status of every row is checked without a test-framework call a row, which would be the bench's
      // own cost in the host thread's figure.
      int64_t failed = 0;
      for (int64_t i = 1; i <= rows && failed == 0; ++i) {
        unsigned char *slot = nullptr;
        std::memcpy(&slot, rec + 32, sizeof slot);
        fill(slot, i);
        if (hpxgridflush(&tab, wreq) != 0) failed = i;
      }
      ASSERT_EQ(failed, 0) << "the row that failed";
      ASSERT_EQ(hpxgridswap(&tab), 0);
      const double host = now() - t0, hostcpu = cputime() - c0;
      ASSERT_EQ(mesgridwsend(&tab), 0);
      const double all = now() - t0;
      const int64_t sent = tab.ws.noderows[0] + tab.ws.noderows[1] + tab.ws.noderows[2];
      ASSERT_EQ(sent, rows);
      std::printf("gridrows: run %lld CLIENTBLOCKNO %d: copy %.3f s (cpu %.3f), host thread %.3f s (cpu %.3f, "
                  "%.2fx the copy), all rows sent %.3f s, %.0f rows/s, max queue depth %d\n",
                  static_cast<long long>(run), blocks, copy, copycpu, host, hostcpu, host / copy, all,
                  static_cast<double>(rows) / all, tab.ws.maxdepth);
      // The table closes on the nodes; its result is not needed here.
      mesgriddist_t d{};
      (void)chdir(dir.c_str());
      (void)mesgridClose(&tab, &d);
      hpxgridbuffree(&d);
      // The stream's floor: the same rows handed over a whole buffer at a time (the rows the copy left in the
      // buffers), with no row written by the host thread: the host thread waits for the stream whenever it
      // is faster than this.
      mesgridtab_t st{};
      ASSERT_TRUE(open(st, blocks));
      ASSERT_EQ(mesgridwsstart(&st), 0);
      t0 = now();
      c0 = cputime();
      for (int64_t left = rows; left > 0;) {
        const int64_t n = left < per ? left : per;
        st.used = st.used2 = n * kRowLen;
        ASSERT_EQ(hpxgridswap(&st), 0);
        left -= n;
      }
      const double stream = now() - t0, streamcpu = cputime() - c0;
      ASSERT_EQ(mesgridwsend(&st), 0);
      ASSERT_EQ(st.ws.noderows[0] + st.ws.noderows[1] + st.ws.noderows[2], rows);
      std::printf("gridrows: run %lld CLIENTBLOCKNO %d: the stream alone (whole buffers handed over) %.3f s (cpu "
                  "%.3f): the host thread %.2fx the stream\n",
                  static_cast<long long>(run), blocks, stream, streamcpu, host / stream);
      mesgriddist_t d2{};
      (void)mesgridClose(&st, &d2);
      hpxgridbuffree(&d2);
    }
  }
}

}  // namespace
