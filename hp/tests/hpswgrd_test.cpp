// The grid driver over a stand-in: a grid table cannot be made in this process (its members live behind the
// storage engine under paths of their own), so a plain table of the benchmark layout plays one, cut into
// members of different sizes by the driver's grid operations. Through the method dispatcher, hpgetstart, the
// worker threads and a loopback data-path client: with more members than workers, as many, and fewer, every
// member is delivered exactly once, every row with its own number; and a grid table asked for rows from row
// 5 is refused before any thread starts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpdomtest.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoetest.h"
#include "hpswgrd.h"
#include "hpswtest.h"

namespace {

// The stand-in's members: consecutive row slices of different sizes.
std::vector<int64_t> g_first, g_size;

int32_t isgrid(hp_yoehdl_t *) { return 1; }
int32_t members(hp_yoehdl_t *) { return static_cast<int32_t>(g_first.size()); }
int64_t rows(hp_yoehdl_t *, int32_t i) { return g_size[static_cast<size_t>(i)]; }
// Reads the member's next window at the state's next row (kept in its window's first row number); the last
// window comes with the end of the member.
hs_rc_t readwin(hp_dlvthr_t *st, int32_t i, bool first) {
  const int64_t lo = g_first[static_cast<size_t>(i)], hi = lo + g_size[static_cast<size_t>(i)] - 1;
  const int64_t pos = first ? lo : st->window.first;
  da_iovec_t &el = *st->rdvec;
  el.count = 0;
  if (pos > hi) return DA_RC_ENDTAB;
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(st->rows_per_rdbuf, hi - pos + 1));
  el.pos = pos;
  el.count = n;
  if (hs_rc_t rc = DASETBUF(st->cursor, &el, n * hpsw::kRowLen); rc != 0) return rc;
  if (hs_rc_t rc = DAREADV(st->cursor, 1); rc != 0) return rc;
  if (el.rownums != nullptr)
    for (int32_t k = 0; k < el.count; ++k) el.rownums[k] = pos + k;
  st->window.first = pos + el.count;
  return st->window.first > hi ? DA_RC_ENDTAB : 0;
}

struct StandIn {
  hp_gridops_t saved = hp_gridops;
  StandIn() { hp_gridops = hp_gridops_t{isgrid, members, rows, readwin}; }
  ~StandIn() { hp_gridops = saved; }
};

bool loopback(int *srv, int *cli) {
  int port = 0;
  const int l = hptest::listener("127.0.0.1", &port);
  if (l < 0) return false;
  *cli = hptest::connect_to(port);
  *srv = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(l);
  return *cli >= 0 && *srv >= 0;
}

class Hpswgrd : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  hpdom::Conn c;
  int32_t dom = 0;
  int64_t total = 0;
  void SetUp() override {
    const std::string dir = tmp.sub("lib");
    // Seven members, 1,000 rows and more each, so that every member takes several read windows.
    int64_t at = 1;
    for (int i = 0; i < 7; ++i) {
      g_first.push_back(at);
      g_size.push_back(1000 + 377 * i);
      at += g_size.back();
    }
    total = at - 1;
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    ASSERT_EQ(hpsw::make_table(lib, "B", total, 1024, 0, false), 0);
    ASSERT_EQ(dafrlib(lib), 0);
    hpdom::Assign a;
    a.path = dir;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  void TearDown() override {
    g_first.clear();
    g_size.clear();
  }
  int32_t open() {
    hpoe::Open o;
    o.dom = dom;
    o.name = "B";
    o.bufsize = 4096;
    const hpoe::Opened op = hpoe::open(c, o);
    EXPECT_EQ(op.rc, HP_REQ_DONE);
    return op.id;
  }
  void wse(int32_t id, const std::string &tree) {
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    hpdom::Body rest;
    rest.i32(0).i32(0);
    ASSERT_EQ(c.call(YOEWSE, b.b + tree + rest.b), HP_REQ_DONE);
    ASSERT_EQ(c.reply().kind(), 25);
  }
  void close(int32_t id) {
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
};

}  // namespace

TEST_F(Hpswgrd, EveryMemberOnceWhateverTheWorkerCount) {
  StandIn standin;
  const hpsw::Stored all(WH_CGE, "ID", 1, 0, 0);
  for (int32_t workers : {3, 7, 12, 1}) {
    const int32_t id = open();
    ASSERT_GT(id, 0);
    wse(id, all.text());
    hp_yoehdl_t *t = hpyoeget(c.c.gcb, id, "test", 0);
    ASSERT_NE(t->wherectx, nullptr);
    t->wh_threads = workers;
    int srv = -1, cli = -1;
    ASSERT_TRUE(loopback(&srv, &cli));
    t->datasock = srv;
    ASSERT_EQ(hpgetstart(t, 0, 0), 0) << workers;
    const hpsw::Got g = hpsw::readblocks(cli, hpsw::kRowLen, false, -1, true);
    ::close(cli);
    EXPECT_TRUE(g.eod) << workers;
    EXPECT_FALSE(g.bad) << workers;
    EXPECT_EQ(hpgetterm(t), 0) << workers;
    std::map<int64_t, int> seen;
    for (const auto &[num, row] : g.rows) {
      ++seen[num];
      ASSERT_EQ(row, hpsw::row_of(num)) << workers << " row " << num;
    }
    EXPECT_EQ(static_cast<int64_t>(g.rows.size()), total) << workers << " workers: rows delivered";
    EXPECT_EQ(static_cast<int64_t>(seen.size()), total) << workers << " workers: distinct rows";
    if (t->datasock == srv) {
      ::close(srv);
      t->datasock = -1;
    }
    close(id);
  }
}

TEST_F(Hpswgrd, RowsFromRowFiveAreRefused) {
  StandIn standin;
  const int32_t id = open();
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = hpyoeget(c.c.gcb, id, "test", 0);
  int srv = -1, cli = -1;
  ASSERT_TRUE(loopback(&srv, &cli));
  t->datasock = srv;
  t->obs_first = 5;
  EXPECT_EQ(static_cast<uint32_t>(hpgetstart(t, 0, 0)), 0x80000220u);
  EXPECT_EQ(t->dlv_thread, nullptr);
  EXPECT_EQ(t->dlv_ctl, nullptr);
  ::close(cli);
  close(id);
}
