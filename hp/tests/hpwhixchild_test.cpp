// WHERE clauses through indexes that a real data server child defined (YIEDEF, as a client defines them):
// segmented B-trees, a B-tree over the whole table and a hybrid index, planned with and without the open's
// probing option, against the same clause on an open that plans without indexes and against a brute-force
// pass over the rows. Each delivery must send exactly the rows of the brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "../../wh/tests/whstore.h"
#include "daiocb.h"
#include "dariom.h"
#include "hpchild.h"
#include "hpgetstart.h"
#include "hpswtest.h"

namespace {

using hpdom::Body;
using hpdom::Reply;
using whtest::num;
using whtest::op;
using whtest::str;

constexpr int64_t kRows = 3000;
constexpr int64_t kUnit = 64;  // many segments
constexpr int32_t kRowLen = 24;
constexpr uint32_t kInput = 0x1, kExclusive = 0x8;

// Row r: N = r mod 37, M = r mod 101 (numeric), C = one of five words (8 characters).
const char *const kWords[] = {"A", "AB", "ABC", "B", "ZZ"};
double nof(int64_t r) { return static_cast<double>(r % 37); }
double mof(int64_t r) { return static_cast<double>(r % 101); }
std::string cof(int64_t r) {
  std::string c = kWords[(r / 3) % 5];
  c.resize(8, ' ');
  return c;
}
std::string rowof(int64_t r) {
  std::string s(kRowLen, ' ');
  const double n = nof(r), m = mof(r);
  std::memcpy(&s[0], &n, 8);
  std::memcpy(&s[8], &m, 8);
  std::memcpy(&s[16], cof(r).data(), 8);
  return s;
}

// Table `name` of the child's user with `rows` rows made by `make`, `unit` rows a segment.
void mktable(const std::string &dir, const char *name, int64_t rows = kRows, int64_t unit = kUnit,
             const std::function<std::string(int64_t)> &make = rowof) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = hpsw::request(name, 1, "JOHN    ");
  r.dmrows = unit;
  da_fid_t *f = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &f), 0);
  const char *names[] = {"N", "M", "C"};
  std::vector<da_namestr_t> v(3);
  for (int i = 0; i < 3; ++i) dataset::column(v[i], names[i], i == 2 ? DA_VT_CHAR : DA_VT_NUM, 8 * i, 8, i + 1);
  ASSERT_EQ(dadefvars(f, 3, v.data()), 0);
  std::string all;
  for (int64_t i = 1; i <= rows; ++i) all += make(i);
  da_iocb_t *cb = nullptr;
  da_iovec_t el;
  el.buf = all.data();
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
  el.count = static_cast<int32_t>(rows);
  el.pos = -1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(darclos(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

wh_node_t *col(int i) {
  static const char *const names[] = {"N", "M", "C"};
  wh_node_t *n = whtest::col(names[i], 8 * i, i == 2 ? 8 : -8);
  n->u.name.colnum = i + 1;
  return n;
}

struct Server : hpchild::Served {
  explicit Server(const char *what) : Served(what, -1, {{"MAXWHTHREADS", 4}}) {}
  Reply next() {
    Reply r;
    do r = reply();
    while (r.kind() == 103);
    return r;
  }
  // Opens the table and connects its data path: the ID, 0 when the open failed.
  int32_t open(const std::string &name, uint32_t flags, int32_t whopts, int32_t noindex, int *dp) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.whopts = whopts;
    o.noindex = noindex;
    o.bufsize = 65536;
    const Reply r = opened(o);
    if (r.kind() != 136) return 0;
    const size_t g = 24 + r.be(20);
    *dp = hptest::connect_to(static_cast<int>(r.be(g + 24)));
    EXPECT_GE(*dp, 0);
    EXPECT_EQ(hptest::readn(*dp, 1).size(), 1u) << c.out();
    return static_cast<int32_t>(r.be(g));
  }
  int32_t ixdef(int32_t id, const std::string &name, uint32_t flags, const std::vector<int32_t> &cols) {
    Body x;
    x.i32(static_cast<uint32_t>(id)).fixed(name, 32).i32(flags).i32(static_cast<uint32_t>(cols.size())).i32(1);
    for (int32_t k : cols) x.b.append(reinterpret_cast<const char *>(&k), 4);  // the server's byte order
    call(YIEDEF, x.b);
    return reply().status();
  }
  // The WHERE set: the reply kind and the outcome.
  std::pair<int32_t, int32_t> wse(int32_t id, const std::string &tree) {
    call(YOEWSE, Body().i32(static_cast<uint32_t>(id)).text(tree).i32(0).i32(0).b);
    const Reply r = next();
    return {r.kind(), r.kind() == 25 ? static_cast<int32_t>(r.be(24)) : -static_cast<int32_t>(r.status())};
  }
  // The delivery from the first row to the end-of-data word: (row number, row) pairs in row order (a raw
  // delivery carries the whole table in order).
  std::vector<std::pair<int64_t, std::string>> deliver(int32_t id, int dp) {
    call(YOEGST, Body().i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0).b);
    const Reply r = next();
    EXPECT_EQ(r.kind(), 120) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 120) return {};
    const bool raw = r.be(24) == 1;
    hpsw::Got g = hpsw::readblocks(dp, kRowLen, raw);
    EXPECT_TRUE(g.eod);
    EXPECT_FALSE(g.bad);
    for (size_t i = 0; raw && i < g.rows.size(); ++i) g.rows[i].first = static_cast<int64_t>(i + 1);
    std::sort(g.rows.begin(), g.rows.end());
    return g.rows;
  }
  // Replaces row `row` through an update open: the reply's status.
  int32_t update(int32_t id, int64_t row, const std::string &bytes) {
    Body x;
    x.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).i32(static_cast<uint32_t>(bytes.size()));
    x.b += bytes;
    x.i32(0);
    call(YOEUPD, x.b);
    return reply().status();
  }
  // Appends `rows` through the data path: the status of the append's status request.
  int32_t append(int32_t id, int dp, const std::vector<std::string> &rows) {
    const std::string b = Body().i32(static_cast<uint32_t>(id)).b;
    call(YOEAST, b);
    const Reply ar = reply();
    if (ar.kind() != 35) return ar.status() != 0 ? ar.status() : -1;
    const int32_t L = -static_cast<int32_t>(rows.size()) * kRowLen, commit = 0;
    std::string stream(reinterpret_cast<const char *>(&L), 4);
    stream.append(reinterpret_cast<const char *>(&commit), 4);
    for (const std::string &r : rows) stream += r;
    stream += std::string(8, '\0');
    hptest::writeall(dp, stream.data(), stream.size());
    call(YOESTS, b);
    return reply().status();
  }
  void done(int32_t id, int dp) {
    ::close(dp);
    call(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(next().kind(), 8) << c.out();
  }
};

struct Index {
  const char *name;
  uint32_t flags;  // request flags: 0x1 unique, 0x4 hybrid, 0x8 segmented B-tree, 0x10 B-tree over the table
  std::vector<int32_t> cols;
};

struct Clause {
  const char *what;
  std::function<wh_node_t *()> tree;
  bool (*match)(int64_t row);
};

// Every clause on a table with these indexes, planned with the WHERE options `whopts`, delivers the rows of
// the brute force, and so does the same clause on an open without index use.
void check(const char *what, const std::vector<Index> &indexes, int32_t whopts, const std::vector<Clause> &clauses) {
  SCOPED_TRACE(what);
  Server s(what);
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "T"));
  int dp = -1;
  const int32_t id = s.open("T", kExclusive, 0, 0, &dp);
  ASSERT_GT(id, 0);
  for (const Index &x : indexes) EXPECT_EQ(s.ixdef(id, x.name, x.flags, x.cols), 0) << x.name << " " << s.c.out();
  s.done(id, dp);
  for (const Clause &cl : clauses) {
    SCOPED_TRACE(cl.what);
    std::vector<std::pair<int64_t, std::string>> want;
    for (int64_t r = 1; r <= kRows; ++r)
      if (cl.match(r)) want.emplace_back(r, rowof(r));
    ASSERT_FALSE(want.empty());
    for (const int32_t noindex : {0, 1}) {
      SCOPED_TRACE(noindex != 0 ? "without index use" : "through the indexes");
      int d = -1;
      const int32_t t = s.open("T", kInput, whopts, noindex, &d);
      ASSERT_GT(t, 0);
      wh_node_t *tree = cl.tree();
      const std::vector<uint8_t> st = whtest::stored(tree);
      whfree(&tree, nullptr, nullptr);
      const std::pair<int32_t, int32_t> a = s.wse(t, std::string(st.begin(), st.end()));
      EXPECT_EQ(a.first, 25) << std::hex << -a.second << " " << s.c.out();
      EXPECT_EQ(a.second, 1) << "the server applies the whole clause";
      if (a.first == 25) {
        const auto got = s.deliver(t, d);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
      }
      s.done(t, d);
    }
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

const std::vector<Clause> &numeric() {
  static const std::vector<Clause> v = {
      {"N = 3", [] { return op(WH_CEQ, {col(0), num(3)}); }, [](int64_t r) { return nof(r) == 3; }},
      {"N > 30", [] { return op(WH_CGT, {col(0), num(30)}); }, [](int64_t r) { return nof(r) > 30; }},
      {"N in (2, 5)", [] { return op(WH_IN, {col(0), op(WH_SET, {num(2), num(5)})}); },
       [](int64_t r) { return nof(r) == 2 || nof(r) == 5; }},
      {"N = 3 and M < 50", [] { return op(WH_LAND, {op(WH_CEQ, {col(0), num(3)}), op(WH_CLT, {col(1), num(50)})}); },
       [](int64_t r) { return nof(r) == 3 && mof(r) < 50; }},
  };
  return v;
}

}  // namespace

// Segmented B-trees keep no key range (only a hybrid part or a B-tree over the table does), so the key
// statistics stored when the definition finishes must not claim one: a range of zero keys made the planner
// decide "N = 3" false and "N > 30" true for every row without reading one.
TEST(WhIndexChild, SegmentedBtreesDecideNoClauseFromKeyStatistics) {
  check("whixseg", {{"SN", 0x8, {1}}, {"SM", 0x8, {2}}}, 0, numeric());
}

// With the open's probing option the planner chooses the key-order strategies (EVAL3, EVAL4), which read an
// index in key order over the whole table: a segmented B-tree alone has none (its trees are per segment), so
// its clauses are evaluated segment by segment instead of failing the WHERE set with 0x80000605. A hybrid
// index still serves them in key order.
TEST(WhIndexChild, ProbingOverSegmentedBtreesAndAHybridIndex) {
  check("whixprobeseg", {{"SN", 0x8, {1}}, {"SM", 0x8, {2}}}, 0x1, numeric());
  check("whixprobehyb", {{"HN", 0x4, {1}}, {"HM", 0x4, {2}}}, 0x1, numeric());
}

// A B-tree over the whole table has no key B-tree component, which every index the planner uses must have:
// a clause on its column is evaluated on the rows instead of failing the WHERE set with 0x80000603.
TEST(WhIndexChild, ABtreeOverTheWholeTableIsNoCandidate) {
  const std::vector<Clause> clauses = {
      {"C = 'AB'", [] { return op(WH_CEQ, {col(2), str("AB")}); }, [](int64_t r) { return cof(r) == "AB      "; }},
      {"C > 'AB' and N < 10", [] { return op(WH_LAND, {op(WH_CGT, {col(2), str("AB")}), op(WH_CLT, {col(0), num(10)})}); },
       [](int64_t r) { return cof(r) > "AB      " && nof(r) < 10; }},
  };
  check("whixglobal", {{"GC", 0x10, {3}}, {"GN", 0x10, {1}}}, 0, clauses);
}

// A plan whose rows were evaluated when the clause was set (EVAL4, chosen with the probing option over two
// hybrid indexes) delivered again after rows it selected were deleted through another open: the deleted rows
// are not sent (they were, with their old contents).
TEST(WhIndexChild, APlanSetBeforeRowsAreDeletedSendsNoneOfThem) {
  Server s("whixdeleted");
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "T"));
  int dp = -1;
  int32_t id = s.open("T", kExclusive, 0, 0, &dp);
  ASSERT_GT(id, 0);
  EXPECT_EQ(s.ixdef(id, "HN", 0x4, {1}), 0) << s.c.out();
  EXPECT_EQ(s.ixdef(id, "HM", 0x4, {2}), 0) << s.c.out();
  s.done(id, dp);
  auto match = [](int64_t r) { return nof(r) == 3 && mof(r) < 50; };
  wh_node_t *tree = op(WH_LAND, {op(WH_CEQ, {col(0), num(3)}), op(WH_CLT, {col(1), num(50)})});
  const std::vector<uint8_t> st = whtest::stored(tree);
  whfree(&tree, nullptr, nullptr);
  const int32_t t = s.open("T", kInput, 0x1 | 0x2, 0, &dp);
  ASSERT_GT(t, 0);
  s.call(YOEWSE, Body().i32(static_cast<uint32_t>(t)).text(std::string(st.begin(), st.end())).i32(0).i32(0).b);
  const Reply w = s.next();
  ASSERT_EQ(w.kind(), 25) << std::hex << w.status() << " " << s.c.out();
  EXPECT_NE(w.raw.substr(32).find(" EVAL4"), std::string::npos) << w.raw.substr(32);
  std::vector<std::pair<int64_t, std::string>> want;
  for (int64_t r = 1; r <= kRows; ++r)
    if (match(r)) want.emplace_back(r, rowof(r));
  ASSERT_GT(want.size(), 4u);
  // Acknowledged blocks keep the data path open for the second delivery.
  auto deliver = [&] {
    s.call(YOEGST, Body().i32(static_cast<uint32_t>(t)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
    const Reply r = s.next();
    EXPECT_EQ(r.kind(), 120) << std::hex << r.status() << " " << s.c.out();
    hpsw::Got g = hpsw::readblocks(dp, kRowLen, false, 0);
    EXPECT_TRUE(g.eod);
    const char one = 1;
    hptest::writeall(dp, &one, 1);
    std::sort(g.rows.begin(), g.rows.end());
    return g.rows;
  };
  EXPECT_TRUE(deliver() == want);
  // Every other selected row is deleted through an update open of the same connection.
  int du = -1;
  const int32_t u = s.open("T", 0x4, 0, 0, &du);
  ASSERT_GT(u, 0);
  std::vector<std::pair<int64_t, std::string>> left;
  for (size_t i = 0; i < want.size(); ++i) {
    if (i % 2 == 1) {
      left.push_back(want[i]);
      continue;
    }
    s.call(YOEDEL, Body().i32(static_cast<uint32_t>(u)).i64(static_cast<uint64_t>(want[i].first)).b);
    EXPECT_EQ(s.reply().status(), 0) << s.c.out();
  }
  s.done(u, du);
  const auto again = deliver();
  EXPECT_EQ(again.size(), left.size());
  EXPECT_TRUE(again == left);
  s.done(t, dp);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// Under asynchronous index maintenance a definition only queues its index for the index status request:
// until that request loads it, the index's files hold no keys, and a clause on its column set on the same
// open is planned without it (it failed the WHERE set with 0x80000605); after the load it is used.
TEST(WhIndexChild, AnIndexQueuedForLoadingIsLeftOutOfThePlan) {
  Server s("whixqueued");
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "T"));
  hpoe::Open o;
  o.dom = s.dom;
  o.name = "T";
  o.flags = kExclusive | 0x4;
  o.asyncix = 1;
  o.whopts = 0x2;
  o.bufsize = 65536;
  const Reply r = s.opened(o);
  ASSERT_EQ(r.kind(), 136) << s.c.out();
  const size_t g = 24 + r.be(20);
  const int dp = hptest::connect_to(static_cast<int>(r.be(g + 24)));
  ASSERT_GE(dp, 0);
  ASSERT_EQ(hptest::readn(dp, 1).size(), 1u);
  const int32_t id = static_cast<int32_t>(r.be(g));
  ASSERT_EQ(s.ixdef(id, "HN", 0x4, {1}), 0) << s.c.out();
  wh_node_t *tree = op(WH_CEQ, {col(0), num(3)});
  const std::vector<uint8_t> st = whtest::stored(tree);
  whfree(&tree, nullptr, nullptr);
  std::vector<std::pair<int64_t, std::string>> want;
  for (int64_t k = 1; k <= kRows; ++k)
    if (nof(k) == 3) want.emplace_back(k, rowof(k));
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "loaded" : "queued");
    s.call(YOEWSE, Body().i32(static_cast<uint32_t>(id)).text(std::string(st.begin(), st.end())).i32(0).i32(0).b);
    const Reply w = s.next();
    ASSERT_EQ(w.kind(), 25) << std::hex << w.status() << " " << s.c.out();
    EXPECT_EQ(w.be(24), 1u);
    const std::string trace = w.raw.substr(32);
    EXPECT_EQ(trace.find("EVAL1") != std::string::npos, loaded) << trace;
    s.call(YOEGST, Body().i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
    EXPECT_EQ(s.next().kind(), 120) << s.c.out();
    hpsw::Got got = hpsw::readblocks(dp, kRowLen, false, 0);
    EXPECT_TRUE(got.eod);
    const char one = 1;
    hptest::writeall(dp, &one, 1);
    std::sort(got.rows.begin(), got.rows.end());
    EXPECT_TRUE(got.rows == want) << got.rows.size();
    if (!loaded) {
      // The load answers with one record per queued index, the last one marked.
      s.call(YIESTS, Body().i32(static_cast<uint32_t>(id)).b);
      const Reply q = s.reply();
      EXPECT_EQ(q.kind(), 20) << s.c.out();
      EXPECT_EQ(q.status(), 0) << s.c.out();
      ASSERT_GE(q.raw.size(), 60u);
      EXPECT_NE(q.be(52), 0u);
    }
  }
  s.done(id, dp);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// Update opens that each change M in one row of the first of two segments (4096 rows each) and append one
// row, on a table with a segmented B-tree on M: the key change splits a full leaf, so the first segment's
// tree grows at the end of the index file, while the append goes back into the last tree's own run. The
// index must still name the whole file: the next open's change and append failed (0x80000518, 0x80000514),
// and so did the index's flush and finish. Clauses on M deliver the rows of the brute force after every
// round, with and without index use.
TEST(WhIndexChild, RoundsOfARowUpdateAndAnAppendKeepASegmentedBtreeWhole) {
  constexpr int64_t kMany = 5000, kSegment = 4096;
  Server s("whixupdapp");
  // M is the row number here: the trees' leaves are filled in key order.
  auto make = [](int64_t r) {
    std::string row = rowof(r);
    const double m = static_cast<double>(r);
    std::memcpy(&row[8], &m, 8);
    return row;
  };
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "T", kMany, kSegment, make));
  int dp = -1;
  const int32_t id = s.open("T", kExclusive, 0, 0, &dp);
  ASSERT_GT(id, 0);
  EXPECT_EQ(s.ixdef(id, "SM", 0x8, {2}), 0) << s.c.out();
  s.done(id, dp);
  std::vector<std::string> rows(1);
  for (int64_t r = 1; r <= kMany; ++r) rows.push_back(make(r));
  auto mof_row = [](const std::string &row) {
    double m;
    std::memcpy(&m, &row[8], 8);
    return m;
  };
  struct Cond {
    const char *what;
    int cmp;
    double v;
  };
  const Cond conds[] = {{"M = 1000.5", WH_CEQ, 1000.5}, {"M = 2200.5", WH_CEQ, 2200.5}, {"M < 20", WH_CLT, 20},
                        {"M > 4990", WH_CGT, 4990}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    int du = -1;
    const int32_t u = s.open("T", 0x4, 0, 0, &du);
    ASSERT_GT(u, 0) << s.c.out();
    const int64_t r = 10 + 1000 * round;
    const double m = 1000.5 + 600 * round;
    std::memcpy(&rows[static_cast<size_t>(r)][8], &m, 8);
    EXPECT_EQ(s.update(u, r, rows[static_cast<size_t>(r)]), 0) << s.c.out();
    rows.push_back(make(static_cast<int64_t>(rows.size())));
    EXPECT_EQ(s.append(u, du, {rows.back()}), 0) << s.c.out();
    s.done(u, du);
    for (const Cond &c : conds) {
      SCOPED_TRACE(c.what);
      std::vector<std::pair<int64_t, std::string>> want;
      for (size_t k = 1; k < rows.size(); ++k) {
        const double x = mof_row(rows[k]);
        if (c.cmp == WH_CEQ ? x == c.v : c.cmp == WH_CLT ? x < c.v : x > c.v)
          want.emplace_back(static_cast<int64_t>(k), rows[k]);
      }
      for (const int32_t noindex : {0, 1}) {
        SCOPED_TRACE(noindex != 0 ? "without index use" : "through the index");
        int d = -1;
        const int32_t t = s.open("T", kInput, 0, noindex, &d);
        ASSERT_GT(t, 0);
        wh_node_t *tree = op(c.cmp, {col(1), num(c.v)});
        const std::vector<uint8_t> st = whtest::stored(tree);
        whfree(&tree, nullptr, nullptr);
        const std::pair<int32_t, int32_t> a = s.wse(t, std::string(st.begin(), st.end()));
        EXPECT_EQ(a.first, 25) << std::hex << -a.second << " " << s.c.out();
        if (a.first == 25) {
          const auto got = s.deliver(t, d);
          EXPECT_EQ(got.size(), want.size());
          EXPECT_TRUE(got == want);
        }
        s.done(t, d);
      }
    }
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}
