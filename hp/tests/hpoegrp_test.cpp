// Group-by reads through the request methods on a connection block over a real loopback connection: the
// group-by set-up with its select-entry packets, the WHERE set, the delivery by DriveEval's workers on a real
// data-path socket and the merged groups read back by a client; the metascan and its note; the range pieces
// of a value-partitioned cluster; row unlock and sort information. A table of 60,000 rows over three data
// directories with a hybrid index on k and a B-tree index on g, made through index storage.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "../../wh/tests/whstore.h"
#include "../../wh/tests/whtree.h"
#include "dacdf.h"
#include "dafidops.h"
#include "dapub.h"
#include "hpaccess.h"
#include "hpchild.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hpmreq.h"
#include "hpoegrp.h"
#include "hpoeopn.h"
#include "hpoetest.h"
#include "hpswtest.h"
#include "hsopt.h"
#include "optdef.h"
#include "whgs.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
using hpoe::Open;
using whtest::col;
using whtest::num;
using whtest::op;

constexpr int64_t kRows = 60000;
constexpr int64_t kUnit = 1024;
constexpr int64_t kPartRows = 16384;
constexpr int64_t kQRows = 6000;
bool qdeleted(int64_t row) { return row % 5 == 0; }

int32_t ibe(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

bool ismiss(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return (b >> 48) == 0xFFFF;
}
double at(const std::string &row, size_t off) {
  double d;
  std::memcpy(&d, row.data() + off, 8);
  return d;
}
std::string srow(int64_t r) { return std::string(20, static_cast<char>('a' + static_cast<int>(r % 26))); }

struct Tables {
  datest::TmpDir tmp;
  std::string dir, datapath;
  bool ok = false;
  Tables() {
    dir = tmp.sub("lib");
    const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2"), d3 = tmp.sub("d3");
    datapath = "('" + d1 + "' '" + d2 + "' '" + d3 + "')";
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = datapath;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) < 0) return;
    ok = hpsw::make_table(lib, "P", kRows, kUnit, kPartRows * hpsw::kRowLen, true, 65536) == 0 &&
         hpsw::make_table(lib, "Q", kQRows, kUnit, kPartRows * hpsw::kRowLen, true, 65536) == 0 && deleterows(lib);
    (void)dafrlib(lib);
  }
  // Every fifth row of Q is deleted after its indexes were built: the index keys of those rows stay.
  static bool deleterows(da_lib_t *lib) {
    da_openreq_t r = hpsw::request("Q", 2);
    da_fid_t *f = nullptr;
    if (DAOPEN(lib, &r, nullptr, &f) != 0) return false;
    bool ok = true;
    for (int64_t row = 5; ok && row <= kQRows; row += 5) ok = DADELOBS(f, row) == 0;
    return DACLOSE(f) == 0 && ok;
  }
};
Tables *tables = nullptr;

// One select entry as the client sends it: keyword, first and second column, output offset and length,
// output type, and a format name.
struct Sel {
  Sel(std::string k, int32_t c1, int32_t c2, int32_t o, int32_t l = 8, int32_t t = 1)
      : kw(std::move(k)), col1(c1), col2(c2), off(o), len(l), type(t) {}
  std::string kw;
  int32_t col1 = 0, col2 = 0, off = 0, len = 8, type = 1;
  std::string fmt;
  int32_t width = 0;
  int32_t bodylen = 72;  // a wrong length makes a bad packet
  std::string packet() const {
    Body b;
    b.fixed(kw, 8).i32(static_cast<uint32_t>(col1)).i32(static_cast<uint32_t>(col2)).i32(static_cast<uint32_t>(off));
    b.i32(static_cast<uint32_t>(len)).i32(static_cast<uint32_t>(type)).fixed(fmt, 32);
    b.i32(static_cast<uint32_t>(fmt.size())).i32(static_cast<uint32_t>(width)).i32(0);
    std::string body = b.b;
    body.resize(static_cast<size_t>(bodylen), '\0');
    hp_methhdr_t h{YOEGRP, static_cast<int32_t>(12 + body.size()), {'M', 'E', 'T', 'H'}};
    return std::string(reinterpret_cast<const char *>(&h), 12) + body;
  }
};

// A group-by request: the select entries, the group columns, the order list (1-based select entries,
// negative descending) and a HAVING tree (stored form), the result record length and the request flags.
struct Grp {
  std::vector<Sel> sels;
  std::vector<int32_t> groups, order;
  std::vector<uint8_t> having;
  int32_t reclen = 0, ndeliver = -1;
  uint32_t flags = 0;
  int32_t nsel = -1;  // a count other than the entries sent
  int32_t ngroup = -1, norder = -1;  // counts other than the list entries sent
  std::string body(int32_t id) const {
    Body b;
    const int32_t n = nsel >= 0 ? nsel : static_cast<int32_t>(sels.size());
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(n)).i32(0);
    b.i32(static_cast<uint32_t>(ndeliver >= 0 ? ndeliver : n)).i32(static_cast<uint32_t>(reclen));
    b.i32(static_cast<uint32_t>(ngroup >= 0 ? ngroup : static_cast<int32_t>(groups.size())));
    b.i32(static_cast<uint32_t>(norder >= 0 ? norder : static_cast<int32_t>(order.size())));
    b.i32(flags | (having.empty() ? 0u : 0x8u));
    // Key column lists travel in the server's byte order.
    b.i32(static_cast<uint32_t>(4 * groups.size()));
    b.b.append(reinterpret_cast<const char *>(groups.data()), 4 * groups.size());
    b.i32(static_cast<uint32_t>(4 * order.size()));
    b.b.append(reinterpret_cast<const char *>(order.data()), 4 * order.size());
    b.i32(static_cast<uint32_t>(having.size()));
    b.b.append(reinterpret_cast<const char *>(having.data()), having.size());
    return b.b;
  }
};

std::vector<uint8_t> storedof(wh_node_t *t) {
  std::vector<uint8_t> s = whtest::stored(t);
  whfree(&t, nullptr, nullptr);
  return s;
}

class GroupByTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tables == nullptr) tables = new Tables;
  }
  // The tables' directory goes with the suite: every test process makes its own.
  static void TearDownTestSuite() {
    delete tables;
    tables = nullptr;
  }
  Conn c;
  int32_t dom = 0;
  void SetUp() override {
    ASSERT_TRUE(tables->ok);
    ASSERT_EQ(whgskeyinit(), 0);  // the server's start-up makes it
    c.c.gcb->maxwhthreads = 8;
    Assign a;
    a.path = tables->dir;
    a.datapath = tables->datapath;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  int32_t openin(const std::string &name, uint32_t flags = 0x1) {
    Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    const hpoe::Opened op = hpoe::open(c, o);
    const int rc = op.rc;
    const hpdom::Reply &r = op.reply;
    int32_t id = op.id;
    EXPECT_EQ(rc, HP_REQ_DONE);
    EXPECT_GT(id, 0) << std::hex << r.status();
    return id;
  }
  hp_yoehdl_t *handle(int32_t id) { return hpyoeget(c.c.gcb, id, "test", 0); }
  // YOEGRP with its packets; the reply.
  Reply grp(int32_t id, const Grp &g) {
    std::string all;
    for (const Sel &s : g.sels) all += s.packet();
    c.send(YOEGRP, g.body(id));
    hptest::writeall(c.c.peer, all.data(), all.size());
    EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    return c.reply();
  }
  int32_t wse(int32_t id, const std::string &tree) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    std::string body = b.b + tree;
    Body rest;
    rest.i32(0).i32(0);
    body += rest.b;
    EXPECT_EQ(c.call(YOEWSE, body), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 25) << std::hex << r.status();
    return r.kind() == 25 ? ibe(r.raw, 24) : -1;
  }
  // The group-by result of one delivery on a fresh data path: rows of `reclen` bytes, no row numbers.
  hpsw::Got deliver(int32_t id, int32_t reclen, hs_rc_t *term = nullptr) {
    hp_yoehdl_t *t = handle(id);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    t->datasock = sv[0];
    const hs_rc_t start = hpgetstart(t, 0, 0);
    EXPECT_EQ(start, 0) << std::hex << start;
    hpsw::Got got;
    if (start == 0) got = hpsw::readblocks(sv[1], reclen, true);
    ::close(sv[1]);
    const hs_rc_t rc = hpgetterm(t);
    if (term != nullptr) *term = rc;
    if (t->datasock == sv[0]) {
      ::close(sv[0]);
      t->datasock = -1;
    }
    return got;
  }
  std::string notes(int32_t id) {
    Body b;
    b.i32(static_cast<uint32_t>(id));
    EXPECT_EQ(c.call(YOESGS, b.b), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 92);
    const int32_t n = ibe(r.raw, 20);
    return n > 0 ? r.raw.substr(24, static_cast<size_t>(n)) : std::string();
  }
  void close(int32_t id) {
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
};

// A process option table with the given values, installed for the life of the object.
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
  void dbl(const char *name, double v) { EXPECT_EQ(hsoptput(tab_, name, &v, 8), 0) << name; }

 private:
  std::vector<uint64_t> block_;
  hs_opttab_t *tab_ = nullptr;
  hs_opttab_t *saved_ = nullptr;
};

struct Acc {
  int64_t n = 0;
  double sum = 0, minv = 0, maxid = 0;
};

}  // namespace

// Three group columns (numeric, character, numeric), COUNT, SUM, MIN, MAX and AVG, a HAVING condition on the
// sum and a WHERE the index answers: the delivered rows are exactly the reference groups that pass the
// condition, in group order, with their statistics.
TEST_F(GroupByTest, ThreeGroupColumnsWithHavingEqualTheReference) {
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  Grp g;
  g.sels = {{"", 2, 0, 0, 8},  {"", 5, 0, 8, 20, 2}, {"", 3, 0, 28, 8}, {"COUNT", 0, 0, 36},
            {"SUM", 4, 0, 44}, {"MIN", 4, 0, 52},   {"MAX", 1, 0, 60},  {"AVG", 4, 0, 68}};
  g.groups = {2, 5, 3};
  g.reclen = 76;
  constexpr double kHaving = 3000;
  g.having = storedof(op(WH_CGT, {col("SUMV", 44, -8), num(kHaving)}));
  Reply r = grp(id, g);
  ASSERT_EQ(r.kind(), 91) << std::hex << r.status();
  EXPECT_EQ(r.status(), 0);
  EXPECT_GE(ibe(r.raw, 20), 1);
  const int32_t outcome = wse(id, hpsw::Stored(WH_CLT, "K", 2, 8, 10).text());
  EXPECT_GE(outcome, 0);
  EXPECT_NE(handle(id)->wh_state & EVAL1, 0u);
  hpsw::Got got = deliver(id, g.reclen);
  EXPECT_TRUE(got.eod);
  EXPECT_FALSE(got.bad);
  std::map<std::tuple<double, std::string, double>, Acc> ref;
  for (int64_t row = 1; row <= kRows; ++row) {
    if (hpsw::kval(row) >= 10) continue;
    Acc &a = ref[{hpsw::kval(row), srow(row), static_cast<double>(hpsw::gval(row))}];
    const double v = row * 0.25;
    if (a.n == 0 || v < a.minv) a.minv = v;
    if (a.n == 0 || row > a.maxid) a.maxid = static_cast<double>(row);
    a.sum += v;
    ++a.n;
  }
  std::vector<std::string> want;
  for (auto &[k, a] : ref) {
    if (!(a.sum > kHaving)) continue;
    std::string w(76, '\0');
    const double kk = std::get<0>(k), gg = std::get<2>(k), n = static_cast<double>(a.n), avg = a.sum / n;
    std::memcpy(&w[0], &kk, 8);
    std::memcpy(&w[8], std::get<1>(k).data(), 20);
    std::memcpy(&w[28], &gg, 8);
    std::memcpy(&w[36], &n, 8);
    std::memcpy(&w[44], &a.sum, 8);
    std::memcpy(&w[52], &a.minv, 8);
    std::memcpy(&w[60], &a.maxid, 8);
    std::memcpy(&w[68], &avg, 8);
    want.push_back(w);
  }
  ASSERT_GT(want.size(), 10u);
  ASSERT_LT(want.size(), ref.size());  // the condition drops groups
  ASSERT_EQ(got.rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got.rows[i].second, want[i]) << "group " << i;
  EXPECT_EQ(notes(id), "");
  // The state was merged: a second delivery without a new group-by request is refused, not answered empty.
  hs_rc_t again = 0;
  hpsw::Got second = deliver(id, g.reclen, &again);
  EXPECT_EQ(static_cast<uint32_t>(again), 0x8000032cu);
  EXPECT_TRUE(second.rows.empty());
  ASSERT_EQ(grp(id, g).status(), 0);
  EXPECT_GE(wse(id, hpsw::Stored(WH_CLT, "K", 2, 8, 10).text()), 0);
  hs_rc_t third = -1;
  hpsw::Got again2 = deliver(id, g.reclen, &third);
  EXPECT_EQ(third, 0) << std::hex << third;
  EXPECT_TRUE(again2.eod);
  EXPECT_EQ(again2.rows.size(), want.size()) << handle(id)->grpctx->state->rowsseen << " rows seen, state "
                                             << std::hex << handle(id)->wh_state << " threads " << handle(id)->wh_threads;
  close(id);
}

// Output ordered by a statistic goes through the sort; with a sort memory of 64 KB the sort spills runs. The
// groups of g (about 45,000) come out by descending count, then every group once with its count.
TEST_F(GroupByTest, OrderByStatisticSortsThroughSpilledRuns) {
  Options o;
  o.dbl("SORTSIZE", 65536);
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  Grp g;
  g.sels = {{"", 3, 0, 0, 8}, {"COUNT", 0, 0, 8}, {"SUM", 4, 0, 16}};
  g.groups = {3};
  g.order = {-2};
  g.reclen = 24;
  Reply r = grp(id, g);
  ASSERT_EQ(r.status(), 0) << std::hex << r.status();
  hs_rc_t term = -1;
  hpsw::Got got = deliver(id, g.reclen, &term);
  EXPECT_EQ(term, 0) << std::hex << term;
  EXPECT_TRUE(got.eod);
  std::map<double, std::pair<double, double>> ref;
  for (int64_t row = 1; row <= kRows; ++row) {
    auto &e = ref[static_cast<double>(hpsw::gval(row))];
    e.first += 1;
    e.second += row * 0.25;
  }
  ASSERT_EQ(got.rows.size(), ref.size());
  double prev = 1e300;
  std::set<double> seen;
  for (auto &[n, rowbytes] : got.rows) {
    const double key = at(rowbytes, 0), cnt = at(rowbytes, 8), sum = at(rowbytes, 16);
    EXPECT_LE(cnt, prev);
    prev = cnt;
    ASSERT_TRUE(ref.count(key)) << key;
    EXPECT_EQ(cnt, ref[key].first) << key;
    EXPECT_EQ(sum, ref[key].second) << key;
    EXPECT_TRUE(seen.insert(key).second) << key;
  }
  close(id);
}

// No group columns and no qualifying row: exactly one row, COUNT, NMISS and COUNTD 0, other statistics
// missing, character entries blank. With a HAVING condition that row is not delivered.
TEST_F(GroupByTest, EmptyInputRowAndHavingDroppingIt) {
  struct Case {
    const char *what;
    bool having;
    size_t rows;
  };
  for (const Case &cs : {Case{"without HAVING", false, 1}, Case{"with HAVING", true, 0}}) {
    SCOPED_TRACE(cs.what);
    for (int32_t threads : {1, 8}) {
      SCOPED_TRACE(threads);
      const int32_t id = openin("P");
      ASSERT_GT(id, 0);
      Grp g;
      g.sels = {{"COUNT", 0, 0, 0}, {"SUM", 4, 0, 8}, {"MIN", 5, 0, 16, 20, 2}, {"NMISS", 4, 0, 36},
                {"COUNTD", 2, 0, 44}, {"AVG", 4, 0, 52}};
      g.reclen = 60;
      if (cs.having) g.having = storedof(op(WH_CGE, {col("CNT", 0, -8), num(0)}));
      ASSERT_EQ(grp(id, g).status(), 0);
      wse(id, hpsw::Stored(WH_CLT, "K", 2, 8, -5).text());
      handle(id)->wh_threads = threads;
      hs_rc_t term = -1;
      hpsw::Got got = deliver(id, g.reclen, &term);
      EXPECT_EQ(term, 0) << std::hex << term;
      EXPECT_TRUE(got.eod);
      ASSERT_EQ(got.rows.size(), cs.rows);
      if (cs.rows == 1) {
        const std::string &w = got.rows[0].second;
        EXPECT_EQ(at(w, 0), 0.0);
        EXPECT_TRUE(ismiss(at(w, 8)));
        EXPECT_EQ(w.substr(16, 20), std::string(20, ' '));
        EXPECT_EQ(at(w, 36), 0.0);
        EXPECT_EQ(at(w, 44), 0.0);
        EXPECT_TRUE(ismiss(at(w, 52)));
      }
      close(id);
    }
  }
}

// COUNT of all rows, COUNT, MIN, MAX, SUM and AVG of the indexed column k without WHERE come from the index
// statistics (the note says so) and equal the rows' answer; with a WHERE on k that its index answers as one
// key range the statistics of that range are probed (the note again), and the answer is that of the
// qualifying rows.
TEST_F(GroupByTest, MetascanAnswersWholeTableStatisticsLikeTheRows) {
  auto request = [](uint32_t flags) {
    Grp g;
    g.sels = {{"COUNT", 0, 0, 0}, {"COUNT", 2, 0, 8}, {"MIN", 2, 0, 16},
              {"MAX", 2, 0, 24},  {"SUM", 2, 0, 32},  {"AVG", 2, 0, 40}};
    g.reclen = 48;
    g.flags = flags;
    return g;
  };
  auto reference = [](int64_t klimit) {
    double n = 0, mn = 1e300, mx = -1e300, sum = 0;
    for (int64_t row = 1; row <= kRows; ++row) {
      const double k = hpsw::kval(row);
      if (k >= klimit) continue;
      n += 1;
      mn = std::min(mn, k);
      mx = std::max(mx, k);
      sum += k;
    }
    std::string w(48, '\0');
    const double avg = sum / n;
    for (auto [off, v] : {std::pair{0, n}, {8, n}, {16, mn}, {24, mx}, {32, sum}, {40, avg}})
      std::memcpy(&w[static_cast<size_t>(off)], &v, 8);
    return w;
  };
  struct Case {
    const char *what;
    uint32_t flags;
    bool where;
    bool note;
  };
  const Case cases[] = {
      {"metascan, no WHERE", 0x20, false, true},
      {"rows, no WHERE", 0, false, false},
      {"metascan asked, indexed WHERE: key probing", 0x20, true, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin("P");
    ASSERT_GT(id, 0);
    ASSERT_EQ(grp(id, request(cs.flags)).status(), 0);
    if (cs.where) wse(id, hpsw::Stored(WH_CLT, "K", 2, 8, 10).text());
    hs_rc_t term = -1;
    hpsw::Got got = deliver(id, 48, &term);
    EXPECT_EQ(term, 0) << std::hex << term;
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0].second, reference(cs.where ? 10 : 1000000));
    const std::string text = notes(id);
    EXPECT_EQ(text.find("VORN_NOTE: Metascan used to resolve this query.") != std::string::npos, cs.note) << text;
    if (cs.note) {
      EXPECT_EQ(text.back(), '\0');
    }
    close(id);
  }
}

// The open's observation range bounds a group-by without WHERE as it bounds the rows: the statistics of the
// rows in the range, whatever the metascan flag; a range that holds no row (its first row past its last, or
// past the table) counts none, and a range reaching past the table, or with a first row below 1 or a last
// row of 0 or below, is the whole table.
TEST_F(GroupByTest, ObservationRangeBoundsTheStatistics) {
  struct Case {
    int64_t first, last;
  };
  const Case cases[] = {{1500, 0}, {1, 3000},     {1500, 3000}, {3000, 1500}, {1, kRows + 100},
                        {-5, 0},   {kRows + 5, 0}, {0, -3},      {kRows, kRows}};
  for (uint32_t flags : {0x20u, 0u})
    for (const Case &cs : cases) {
      SCOPED_TRACE(std::to_string(cs.first) + ".." + std::to_string(cs.last) + " flags " + std::to_string(flags));
      Open o;
      o.dom = dom;
      o.name = "P";
      o.flags = 0x1;
      o.first = cs.first;
      o.last = cs.last;
      const hpoe::Opened op = hpoe::open(c, o);
      ASSERT_EQ(op.rc, HP_REQ_DONE);
      ASSERT_GT(op.id, 0) << std::hex << op.reply.status();
      Grp g;
      g.sels = {{"COUNT", 0, 0, 0}, {"SUM", 2, 0, 8}};
      g.reclen = 16;
      g.flags = flags;
      ASSERT_EQ(grp(op.id, g).status(), 0);
      hs_rc_t term = -1;
      hpsw::Got got = deliver(op.id, g.reclen, &term);
      EXPECT_EQ(term, 0) << std::hex << term;
      const int64_t lo = std::max<int64_t>(cs.first, 1), hi = cs.last > 0 ? std::min(cs.last, kRows) : kRows;
      double n = 0, sum = 0;
      for (int64_t row = lo; row <= hi; ++row) {
        n += 1;
        sum += hpsw::kval(row);
      }
      if (n == 0 && got.rows.empty()) {
        close(op.id);
        continue;
      }
      ASSERT_EQ(got.rows.size(), 1u);
      EXPECT_EQ(at(got.rows[0].second, 0), n);
      if (n > 0) {
        EXPECT_EQ(at(got.rows[0].second, 8), sum);
      }
      close(op.id);
    }
}

// A refused set-up leaves the one before it whole: its result records keep their length and its transfer
// blocks their record count, whatever record length the refused request gave.
TEST_F(GroupByTest, ARefusedSetUpLeavesThePreviousOne) {
  Grp good;
  good.sels = {{"COUNT", 0, 0, 0}, {"SUM", 2, 0, 8}, {"MAX", 2, 0, 16}};
  good.reclen = 24;
  Grp bad;
  bad.sels = {{"COUNT", 0, 0, 0}, {"SUM", 999, 0, 8}};  // no column 999
  bad.reclen = 16;
  Grp huge = bad;
  huge.reclen = 1 << 30;
  for (const Grp *refused : {&bad, &huge}) {
    SCOPED_TRACE(refused->reclen);
    const int32_t id = openin("P");
    ASSERT_GT(id, 0);
    Reply r = grp(id, good);
    ASSERT_EQ(r.status(), 0);
    const int32_t perblock = ibe(r.raw, 20);
    EXPECT_NE(grp(id, *refused).status(), 0);
    hp_yoehdl_t *t = handle(id);
    ASSERT_NE(t->grpctx, nullptr);
    EXPECT_EQ(t->grpctx->reclen, 24);
    EXPECT_EQ(t->grpctx->recs_per_block, perblock);
    EXPECT_EQ(t->grpctx->block_bytes, 24 * perblock);
    hs_rc_t term = -1;
    hpsw::Got got = deliver(id, 24, &term);
    EXPECT_EQ(term, 0) << std::hex << term;
    double n = 0, sum = 0, mx = -1e300;
    for (int64_t row = 1; row <= kRows; ++row) {
      n += 1;
      sum += hpsw::kval(row);
      mx = std::max(mx, hpsw::kval(row));
    }
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(at(got.rows[0].second, 0), n);
    EXPECT_EQ(at(got.rows[0].second, 8), sum);
    EXPECT_EQ(at(got.rows[0].second, 16), mx);
    close(id);
  }
}

// A count of all rows under a clause that an index applies whole is taken from the index's row ids, which the
// workers count without reading a row (and the metascan note says so); the count equals the rows the clause
// selects. Without the metascan flag the rows are read; with a sum of k besides the count the key range of
// the clause on k is probed instead (EVAL5).
TEST_F(GroupByTest, CountOfAnIndexedClauseIsTakenFromTheRowIds) {
  auto brute = [](int col, int kind, double v) {
    double n = 0;
    for (int64_t row = 1; row <= kRows; ++row) {
      const double x = col == 2 ? hpsw::kval(row) : static_cast<double>(hpsw::gval(row));
      if (kind == WH_CEQ ? x == v : x < v) n += 1;
    }
    return n;
  };
  struct Case {
    const char *what;
    int kind;
    const char *col;
    int colnum;
    double value;
    uint32_t flags;
    bool withsum;
    bool counted;
  };
  const Case cases[] = {
      {"K = 7 through its hybrid index", WH_CEQ, "K", 2, 7, 0x20, false, true},
      {"K < 10 through its hybrid index", WH_CLT, "K", 2, 10, 0x20, false, true},
      {"G = 4242 through its B-tree index", WH_CEQ, "G", 3, 4242, 0x20, false, true},
      {"no metascan asked", WH_CLT, "K", 2, 10, 0, false, false},
      {"a sum besides the count: key probing", WH_CLT, "K", 2, 10, 0x20, true, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin("P");
    ASSERT_GT(id, 0);
    Grp g;
    g.sels = {{"COUNT", 0, 0, 0}};
    if (cs.withsum) g.sels.push_back({"SUM", 2, 0, 8});
    g.reclen = cs.withsum ? 16 : 8;
    g.flags = cs.flags;
    ASSERT_EQ(grp(id, g).status(), 0);
    const int32_t col = cs.colnum;
    const int32_t off = col == 2 ? 8 : 16;
    ASSERT_GE(wse(id, hpsw::Stored(cs.kind, cs.col, col, off, cs.value).text()), 0);
    hp_yoehdl_t *t = handle(id);
    const uint32_t status = static_cast<hp_whctx_t *>(t->wherectx)[0].wh_status;
    EXPECT_NE(status & (cs.withsum ? EVAL5 : EVAL1 | EVAL3 | EVAL4), 0u) << std::hex << status;
    EXPECT_NE(status & WH_SEGALL, 0u) << std::hex << status;
    EXPECT_EQ(status & EVAL2, 0u) << std::hex << status;
    whgs_t *gs = t->grpctx->state;
    hs_rc_t term = -1;
    hpsw::Got got = deliver(id, g.reclen, &term);
    EXPECT_EQ(term, 0) << std::hex << term;
    ASSERT_EQ(got.rows.size(), 1u);
    double n = 0;
    std::memcpy(&n, got.rows[0].second.data(), 8);
    EXPECT_EQ(n, brute(col, cs.kind, cs.value));
    uint64_t read = 0;
    for (int32_t i = 0; i < gs->nthreads; ++i) read += gs->slots[i].rows;
    EXPECT_EQ(read == 0, cs.counted) << read << " rows read";
    EXPECT_EQ((gs->flags & WHGS_F_METADONE) != 0, cs.counted);
    const std::string text = notes(id);
    EXPECT_EQ(text.find("VORN_NOTE: Metascan used to resolve this query.") != std::string::npos, cs.counted);
    close(id);
  }
}

// Key probing of a clause for the statistics of k (every statistic the index statistics give, one record on
// k's hybrid index) against the row path of the same request: a clause that is one key range of k on its
// index, or several that share no key, is answered from the index statistics of those ranges (EVAL5 in the member's status, no row read, the
// state records the choice and the note says the metascan answered); every other clause is refused and read
// row by row (no note). Both answers are byte for byte the same, and their count of all rows is that of the
// qualifying rows. On Q, whose deleted rows keep their index keys, the rows are read.
TEST_F(GroupByTest, KeyProbingEqualsTheRowPath) {
  auto kcol = [] {
    wh_node_t *n = col("K", 8, -8);
    n->u.name.colnum = 2;
    return n;
  };
  auto gcol = [] {
    wh_node_t *n = col("G", 16, -8);
    n->u.name.colnum = 3;
    return n;
  };
  using Pred = std::function<bool(double k, double g)>;
  struct Case {
    const char *what;
    const char *table;
    std::function<wh_node_t *()> where;  // null: no clause
    Pred pred;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"k = 7", "P", [&] { return op(WH_CEQ, {kcol(), num(7)}); }, [](double k, double) { return k == 7; }, true},
      {"k < 10", "P", [&] { return op(WH_CLT, {kcol(), num(10)}); }, [](double k, double) { return k < 10; }, true},
      {"k >= 990", "P", [&] { return op(WH_CGE, {kcol(), num(990)}); }, [](double k, double) { return k >= 990; },
       true},
      {"k in (5)", "P", [&] { return op(WH_IN, {kcol(), op(WH_SET, {num(5)})}); },
       [](double k, double) { return k == 5; }, true},
      {"k in (3 thru 8)", "P", [&] { return op(WH_IN, {kcol(), op(WH_SET, {op(WH_RANB, {num(3), num(8)})})}); },
       [](double k, double) { return k >= 3 && k <= 8; }, true},
      {"k in (3, 5, 998)", "P", [&] { return op(WH_IN, {kcol(), op(WH_SET, {num(3), num(5), num(998)})}); },
       [](double k, double) { return k == 3 || k == 5 || k == 998; }, true},
      {"k in (3, 5, 3): a value twice", "P",
       [&] { return op(WH_IN, {kcol(), op(WH_SET, {num(3), num(5), num(3)})}); },
       [](double k, double) { return k == 3 || k == 5; }, false},
      {"k in (0, -0): one key twice", "P", [&] { return op(WH_IN, {kcol(), op(WH_SET, {num(0), num(-0.0)})}); },
       [](double k, double) { return k == 0; }, false},
      {"k in (3 thru 8, 5 thru 9): overlapping ranges", "P",
       [&] {
         return op(WH_IN, {kcol(), op(WH_SET, {op(WH_RANB, {num(3), num(8)}), op(WH_RANB, {num(5), num(9)})})});
       },
       [](double k, double) { return k >= 3 && k <= 9; }, false},
      {"k ne 7", "P", [&] { return op(WH_CNE, {kcol(), num(7)}); }, [](double k, double) { return k != 7; }, false},
      {"k < 10 and g < 30000: another column too", "P",
       [&] { return op(WH_LAND, {op(WH_CLT, {kcol(), num(10)}), op(WH_CLT, {gcol(), num(30000)})}); },
       [](double k, double g) { return k < 10 && g < 30000; }, false},
      {"g = 4242: a clause on another column", "P", [&] { return op(WH_CEQ, {gcol(), num(4242)}); },
       [](double, double g) { return g == 4242; }, false},
      {"k < 10 over deleted rows", "Q", [&] { return op(WH_CLT, {kcol(), num(10)}); },
       [](double k, double) { return k < 10; }, false},
      {"no clause over deleted rows", "Q", nullptr, [](double, double) { return true; }, false},
  };
  Grp g;
  g.sels = {{"COUNT", 0, 0, 0},  {"COUNT", 2, 0, 8},   {"NMISS", 2, 0, 16}, {"MIN", 2, 0, 24},  {"MAX", 2, 0, 32},
            {"SUM", 2, 0, 40},   {"AVG", 2, 0, 48},    {"USS", 2, 0, 56},   {"RANGE", 2, 0, 64}, {"STD", 2, 0, 72},
            {"COUNTD", 2, 0, 80}, {"SUMD", 2, 0, 88}, {"VAR", 2, 0, 96}};
  g.reclen = 104;
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const std::string tree = cs.where ? [&] {
      const std::vector<uint8_t> b = storedof(cs.where());
      return std::string(b.begin(), b.end());
    }() : std::string();
    const bool isq = std::strcmp(cs.table, "Q") == 0;
    double want = 0;
    for (int64_t row = 1; row <= (isq ? kQRows : kRows); ++row) {
      if (isq && qdeleted(row)) continue;
      if (cs.pred(hpsw::kval(row), static_cast<double>(hpsw::gval(row)))) want += 1;
    }
    std::string answer[2];
    for (int pass = 0; pass < 2; ++pass) {
      const bool meta = pass == 1;
      SCOPED_TRACE(meta ? "metascan asked" : "row path");
      const int32_t id = openin(cs.table);
      ASSERT_GT(id, 0);
      g.flags = meta ? 0x20 : 0;
      ASSERT_EQ(grp(id, g).status(), 0);
      if (!tree.empty()) {
        ASSERT_GE(wse(id, tree), 0);
      }
      hp_yoehdl_t *t = handle(id);
      whgs_t *gs = t->grpctx->state;
      const uint32_t status = tree.empty() ? 0 : static_cast<hp_whctx_t *>(t->wherectx)[0].wh_status;
      const bool probed = meta && cs.probed;
      EXPECT_EQ((status & EVAL5) != 0, probed) << std::hex << status;
      if (meta && !tree.empty()) {
        EXPECT_NE(gs->flags & WHGS_F_PROBED, 0u) << std::hex << gs->flags;
        EXPECT_EQ((gs->flags & WHGS_F_PROBE) != 0, cs.probed) << std::hex << gs->flags;
        EXPECT_EQ((gs->flags & WHGS_F_NOPROBE) != 0, !cs.probed) << std::hex << gs->flags;
      }
      hs_rc_t term = -1;
      hpsw::Got got = deliver(id, g.reclen, &term);
      EXPECT_EQ(term, 0) << std::hex << term;
      ASSERT_EQ(got.rows.size(), 1u);
      answer[pass] = got.rows[0].second;
      EXPECT_EQ(at(answer[pass], 0), want);
      uint64_t read = 0;
      for (int32_t i = 0; i < gs->nthreads; ++i) read += gs->slots[i].rows;
      EXPECT_EQ(read == 0, probed) << read << " rows read";
      const std::string text = notes(id);
      EXPECT_EQ(text.find("VORN_NOTE: Metascan used to resolve this query.") != std::string::npos, probed) << text;
      close(id);
    }
    ASSERT_EQ(answer[1].size(), answer[0].size());
    for (size_t off = 0; off < answer[0].size(); off += 8) {
      EXPECT_EQ(answer[1].substr(off, 8), answer[0].substr(off, 8)) << "entry at " << off;
    }
  }
}

// The rows of k < 10 are read and answer the statistics when key probing is not to be had: a member planned
// for key probing whose probe no longer answers at the delivery (the read was narrowed to an observation
// range since) is read whole with its index part evaluated on the rows; under the record-level proxy the
// clause is never planned for probing. The answer is that of the qualifying rows in the range, and no note.
TEST_F(GroupByTest, KeyProbingNotToBeHadReadsTheRows) {
  struct Case {
    const char *what;
    int64_t first;
    bool proxy;
  };
  for (const Case &cs : {Case{"observation range after planning", 1500, false}, Case{"record-level proxy", 1, true}}) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin("P");
    ASSERT_GT(id, 0);
    Grp g;
    g.sels = {{"COUNT", 0, 0, 0}, {"SUM", 2, 0, 8}, {"MAX", 2, 0, 16}};
    g.reclen = 24;
    g.flags = 0x20;
    ASSERT_EQ(grp(id, g).status(), 0);
    const int32_t saved = hpgcblist.mode;
    if (cs.proxy) hpgcblist.mode = HP_MODE_RLS;
    EXPECT_GE(wse(id, hpsw::Stored(WH_CLT, "K", 2, 8, 10).text()), 0);
    hp_yoehdl_t *t = handle(id);
    whgs_t *gs = t->grpctx->state;
    EXPECT_EQ((static_cast<hp_whctx_t *>(t->wherectx)[0].wh_status & EVAL5) != 0, !cs.proxy);
    EXPECT_EQ((gs->flags & WHGS_F_PROBE) != 0, !cs.proxy);
    t->obs_first = cs.first;
    hs_rc_t term = -1;
    hpsw::Got got = deliver(id, g.reclen, &term);
    hpgcblist.mode = saved;
    EXPECT_EQ(term, 0) << std::hex << term;
    ASSERT_EQ(got.rows.size(), 1u);
    double n = 0, sum = 0, mx = -1;
    for (int64_t row = cs.first; row <= kRows; ++row) {
      const double k = hpsw::kval(row);
      if (k >= 10) continue;
      n += 1;
      sum += k;
      mx = std::max(mx, k);
    }
    EXPECT_EQ(at(got.rows[0].second, 0), n);
    EXPECT_EQ(at(got.rows[0].second, 8), sum);
    EXPECT_EQ(at(got.rows[0].second, 16), mx);
    uint64_t read = 0;
    for (int32_t i = 0; i < gs->nthreads; ++i) read += gs->slots[i].rows;
    EXPECT_EQ(read, static_cast<uint64_t>(n));
    EXPECT_EQ(gs->flags & WHGS_F_METADONE, 0u);
    EXPECT_EQ(notes(id), "");
    close(id);
  }
}

// Refused requests leave the connection in step (every packet is read) and change nothing.
TEST_F(GroupByTest, RefusedRequests) {
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  Grp good;
  good.sels = {{"COUNT", 0, 0, 0}};
  good.reclen = 8;
  struct Case {
    const char *what;
    Grp g;
    uint32_t status;
    bool mask = false;
  };
  Grp shortpkt = good;
  shortpkt.sels = {{"COUNT", 0, 0, 0}, {"SUM", 4, 0, 8}};
  shortpkt.sels[1].bodylen = 71;
  shortpkt.reclen = 16;
  Grp toomany = good;
  toomany.nsel = 65537;
  toomany.sels.clear();
  Grp outside = good;
  outside.sels = {{"SUM", 4, 0, 4}};
  Grp nocol = good;
  nocol.sels = {{"SUM", 9, 0, 0}};
  Grp hidden = good;
  hidden.sels = {{"SUM", 4, 0, 0}};
  Grp hiddengroup = good;
  hiddengroup.sels = {{"", 4, 0, 0}, {"COUNT", 0, 0, 8}};
  hiddengroup.groups = {4};
  hiddengroup.reclen = 16;
  const Case cases[] = {
      {"a select-entry packet of 71 bytes", shortpkt, 0x80000344},
      {"more than 65536 select entries", toomany, 0x80000344},
      {"an entry beyond the result record", outside, 0x80000344},
      {"a column the table does not have", nocol, 0x80000344},
      {"a statistic of a column the column ACL hides", hidden, 0x8000031b, true},
      {"a group column the column ACL hides", hiddengroup, 0x8000031b, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    hp_maskrng_t m{24, 8};  // the bytes of v
    if (cs.mask) {
      t->masked = &m;
      t->nmasked = 1;
    }
    Reply r = grp(id, cs.g);
    t->masked = nullptr;
    t->nmasked = 0;
    EXPECT_EQ(static_cast<uint32_t>(r.status()), cs.status);
    EXPECT_TRUE(t->grpctx == nullptr || t->grpctx->state == nullptr);
    // The next request is read as a request.
    Reply ok = grp(id, good);
    EXPECT_EQ(ok.kind(), 91);
    EXPECT_EQ(ok.status(), 0);
    Grp off = good;
    off.sels.clear();
    EXPECT_EQ(grp(id, off).status(), 0);
    EXPECT_EQ(t->grpctx, nullptr);
  }
  close(id);
}

// A group or order count whose byte length wraps around 32 bits onto the list sent (2^30 + 1 entries in 4
// bytes) is refused before a list entry is read; the select packet the refusal leaves unread is read as a
// request of its own.
TEST_F(GroupByTest, CountsWhoseListLengthWrapsAreRefused) {
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  Grp groups;
  groups.sels = {{"", 2, 0, 0}, {"COUNT", 0, 0, 8}};
  groups.groups = {2};
  groups.reclen = 16;
  groups.ngroup = 0x40000001;
  Grp order = groups;
  order.ngroup = -1;
  order.order = {1};
  order.norder = 0x40000001;
  for (const Grp *g : {&groups, &order}) {
    Reply r = grp(id, *g);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000344u);
    EXPECT_TRUE(t->grpctx == nullptr || t->grpctx->state == nullptr);
    for (size_t i = 0; i < g->sels.size(); ++i) {
      EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
      EXPECT_EQ(c.reply().kind(), HP_RPLY_STATUS);
    }
  }
  Grp good = groups;
  good.ngroup = -1;
  Reply ok = grp(id, good);
  EXPECT_EQ(ok.kind(), 91);
  EXPECT_EQ(ok.status(), 0);
  close(id);
}

// A record longer than the transfer block gives one record per block; n = 0 removes the context.
TEST_F(GroupByTest, RecordsPerBlockAndRemoval) {
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  Grp big;
  big.sels = {{"COUNT", 0, 0, 0}};
  big.reclen = t->xferbytes + 100;
  Reply r = grp(id, big);
  ASSERT_EQ(r.status(), 0);
  EXPECT_EQ(ibe(r.raw, 20), 1);
  Grp small = big;
  small.reclen = 8;
  r = grp(id, small);
  EXPECT_EQ(ibe(r.raw, 20), t->xferbytes / 8);
  ASSERT_NE(t->grpctx, nullptr);
  EXPECT_EQ(t->grpctx->block_bytes, 8 * (t->xferbytes / 8));
  Grp off;
  r = grp(id, off);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(ibe(r.raw, 20), 0);
  EXPECT_EQ(t->grpctx, nullptr);
  EXPECT_EQ(notes(id), "");
  close(id);
}

namespace {

// A range piece request.
std::string piece(int32_t id, int32_t num, const std::vector<uint8_t> &bytes) {
  Body b;
  b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(num)).i32(static_cast<uint32_t>(bytes.size()));
  b.b.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return b.b;
}

wh_node_t *idc() {
  wh_node_t *n = col("ID", 0, -8);
  n->u.name.colnum = 1;
  return n;
}

}  // namespace

// The range pieces of a value-partitioned cluster of three ranged members: pieces in any order as long as the
// last-numbered one comes last; a piece sent twice discards everything received; a plain table has no pieces.
TEST_F(GroupByTest, RangePiecesOfAValuePartitionedCluster) {
  const int32_t id = openin("P");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  // A plain table: no piece number is in range.
  EXPECT_EQ(hprngcount(t), 0);
  ASSERT_EQ(c.call(YOERNGE, piece(id, 1, {1, 2, 3})), HP_REQ_DONE);
  EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x8000032cu);
  // The cluster is made in create mode through table storage and put under the open handle.
  datest::TmpDir tmp;
  da_libparm_t lp;
  lp.path = tmp.sub("cl");
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t req = dactest::create_req("V", 0, 3, 0);
  req.nparts = 3;
  da_fid_t *fid = nullptr;
  ASSERT_EQ(DAOPEN(lib, &req, nullptr, &fid), 0);
  dactest::Cols cols;
  ASSERT_EQ(DADEFVARS(fid, 2, cols.d.data()), 0);
  std::vector<std::vector<uint8_t>> p = {
      storedof(op(WH_CLT, {idc(), num(100)})),
      storedof(op(WH_LAND, {op(WH_CGE, {idc(), num(100)}), op(WH_CLT, {idc(), num(200)})})),
      storedof(op(WH_LAND, {op(WH_CGE, {idc(), num(200)}), op(WH_CLT, {idc(), num(300)})}))};
  void *own = t->table;
  t->table = fid;
  ASSERT_EQ(hprngcount(t), 3);
  struct Step {
    int32_t num;
    uint32_t status;
  };
  const std::vector<Step> steps = {
      {1, 0}, {1, 0x8000033d},           // sent twice: all discarded
      {2, 0}, {1, 0}, {3, 0},            // out of order, the last-numbered last: defined
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.num);
    ASSERT_EQ(c.call(YOERNGE, piece(id, s.num, p[static_cast<size_t>(s.num - 1)])), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(static_cast<uint32_t>(r.status()), s.status);
    if (s.status == 0) {
      EXPECT_EQ(r.kind(), 105);
      EXPECT_EQ(r.length(), 24);
    }
  }
  EXPECT_EQ(t->rngpieces, nullptr);
  int32_t ncols = 0;
  ASSERT_EQ(DAINFO(fid, 7, &ncols, nullptr), 0);
  EXPECT_EQ(ncols, 1);  // the partition column is known: the ranges are defined
  // A piece of length 0 and a number beyond the count.
  ASSERT_EQ(c.call(YOERNGE, piece(id, 1, {})), HP_REQ_DONE);
  EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x80000344u);
  ASSERT_EQ(c.call(YOERNGE, piece(id, 4, p[0])), HP_REQ_DONE);
  EXPECT_EQ(static_cast<uint32_t>(c.reply().status()), 0x8000032cu);
  t->table = own;
  EXPECT_EQ(DACLOSE(fid), 0);
  EXPECT_EQ(dafrlib(lib), 0);
  close(id);
}

// Row unlock without record-level locking answers 0; the sort information is left alone with n = 0 on a table
// without it, and records descending order on column 3 with one key -3.
TEST_F(GroupByTest, UnlockAndSortInformation) {
  datest::TmpDir tmp;
  const std::string dir = tmp.sub("sortlib");
  hpdom::mktable(dir, "Q");
  Assign a;
  a.libref = "SORTLIB";
  a.path = dir;
  const int32_t d2 = c.assign(a);
  ASSERT_GT(d2, 0);
  Open o;
  o.dom = d2;
  o.name = "Q";
  o.flags = 0x4;
  const hpoe::Opened op = hpoe::open(c, o);
  const int32_t id = op.id;
  ASSERT_GT(id, 0) << std::hex << op.reply.status();
  {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i64(5);
    ASSERT_EQ(c.call(YOEULK, b.b), HP_REQ_DONE);
    Reply u = c.reply();
    EXPECT_EQ(u.kind(), 93);
    EXPECT_EQ(u.length(), 20);
    EXPECT_EQ(u.status(), 0);
    EXPECT_EQ(u.severity(), 0);
  }
  auto sortreq = [&](int32_t n, const std::vector<int32_t> &keys) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed("", 8, '\0');
    b.b += std::string(2, '\0');
    b.i32(static_cast<uint32_t>(n)).i32(static_cast<uint32_t>(4 * keys.size()));
    for (int32_t k : keys) b.i32(static_cast<uint32_t>(k));
    EXPECT_EQ(c.call(YOESORT, b.b), HP_REQ_DONE);
    return c.reply();
  };
  auto *fid = static_cast<da_fid_t *>(handle(id)->table);
  Reply s0 = sortreq(0, {});
  EXPECT_EQ(s0.kind(), 99);
  EXPECT_EQ(s0.status(), 0);
  EXPECT_EQ(dale_get32(fid->fcb->sort + 12), 0u);
  Reply s1 = sortreq(1, {-3});
  EXPECT_EQ(s1.kind(), 99);
  EXPECT_EQ(s1.status(), 0) << std::hex << s1.status();
  EXPECT_EQ(dale_get32(fid->fcb->sort + 12), 1u);
  EXPECT_EQ(static_cast<int32_t>(dale_get32(fid->fcb->sort + 16)), -3);
  Reply s2 = sortreq(0, {});
  EXPECT_EQ(s2.status(), 0);
  EXPECT_EQ(dale_get32(fid->fcb->sort + 12), 0u);
  Reply bad = sortreq(2, {1});
  EXPECT_EQ(static_cast<uint32_t>(bad.status()), 0x80000344u);
  // Key counts whose list length wraps around 32 bits onto the list sent: 2^30 + k keys in 4k bytes.
  for (const auto &[n, keys] : std::vector<std::pair<int32_t, std::vector<int32_t>>>{{0x40000001, {1}},
                                                                                       {0x40000002, {1, 2}}}) {
    Reply wrap = sortreq(n, keys);
    EXPECT_EQ(static_cast<uint32_t>(wrap.status()), 0x80000344u) << n;
  }
  EXPECT_EQ(dale_get32(fid->fcb->sort + 12), 0u);
  close(id);
}

// The data server program as a child process registers the five methods: a group-by removed, the notes of a
// table without group-by, an unlock without record-level locking, the range pieces of a plain table and a
// sort request that leaves the information alone, each with its reply kind.
TEST(GroupByChild, MethodsAnsweredByTheProgram) {
  hpchild::Served s("grpchild");
  hpdom::mktable(s.dir, "T", false, "JOHN");
  Open o;
  o.dom = s.dom;
  o.name = "T";
  s.call(YOEOPN, o.body());
  hpdom::Reply opened = s.reply();
  ASSERT_EQ(opened.kind(), 136) << s.c.out();
  const char ack = 0;
  hptest::writeall(s.c.clnt, &ack, 1);
  const size_t g = 24 + opened.be(20);
  const int32_t id = static_cast<int32_t>(opened.be(g));
  for (uint32_t i = 0; i < opened.be(g + 28) + opened.be(g + 32); ++i) EXPECT_EQ(s.reply().kind(), 7);
  auto idbody = [&](std::initializer_list<uint32_t> words) {
    Body b;
    b.i32(static_cast<uint32_t>(id));
    for (uint32_t w : words) b.i32(w);
    return b.b;
  };
  struct Case {
    const char *what;
    int method;
    std::string body;
    int32_t kind;
    uint32_t status;
    int32_t length;
  };
  Body sortb;
  sortb.i32(static_cast<uint32_t>(id)).fixed("", 8, '\0');
  sortb.b += std::string(2, '\0');
  sortb.i32(static_cast<uint32_t>(-1)).i32(0);
  const Case cases[] = {
      {"group-by removed", YOEGRP, idbody({0, 0, 0, 8, 0, 0, 0, 0, 0, 0}), 91, 0, 24},
      {"notes without group-by", YOESGS, idbody({}), 92, 0, 24},
      {"unlock without record locks", YOEULK, idbody({0, 7}), 93, 0, 20},
      {"range piece of a plain table", YOERNGE, idbody({1, 1}) + "x", 0, 0x8000032c, -1},
      {"sort information left alone", YOESORT, sortb.b, 99, 0, 20},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    s.call(cs.method, cs.body);
    hpdom::Reply r = s.reply();
    if (cs.kind != 0) {
      EXPECT_EQ(r.kind(), cs.kind);
      EXPECT_EQ(r.length(), cs.length);
    }
    EXPECT_EQ(static_cast<uint32_t>(r.status()), cs.status) << s.c.out();
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}
