// WHERE set through the data server program as a real child process and its client over TCP: each clause's
// outcome (the server applies it all, every row, no row, the client filters) and the rows a delivery then
// sends, equal to a brute-force pass; a request without a clause dropping the plan, so that every row goes out
// again; the planning trace only for an open that asked for it; a value-partitioned cluster whose members are
// pruned by their stored ranges; and the stored-text table that only an update open may give its text.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dastrpset.h"
#include "hpchild.h"
#include "hpgetstart.h"
#include "hpswtest.h"
#include "hptrtest.h"
#include "hpwhtest.h"
#include "hpsock.h"
#include "hpwire.h"

namespace {

using hpchild::Served;
using hpdom::Body;
using hpdom::Reply;
using hpwh::storedof;

constexpr uint32_t kInput = 0x1, kUpdate = 0x4;

int32_t wire(uint32_t status) { return hpwirestat(static_cast<hs_rc_t>(status)); }

struct Answer {
  int32_t kind = 0, status = 0, outcome = -1;
  std::string trace;
};

struct Server : Served {
  explicit Server(const char *what, const std::function<void(const std::string &)> &prepare)
      : Served(what, -1, {{"MAXWHTHREADS", 4}}, prepare) {}
  // The next reply that is not a cluster's member record (those follow a cluster's open).
  Reply next() {
    Reply r;
    do r = reply();
    while (r.kind() == 103);
    return r;
  }
  // Opens a table with the open flags and WHERE options and connects its data path (the server acknowledges
  // it with one byte): the ID, 0 when the open failed.
  int32_t open(const std::string &name, uint32_t flags, int32_t whopts, int *dp) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.whopts = whopts;
    const Reply r = opened(o);
    if (r.kind() != 136) return 0;
    const size_t g = 24 + r.be(20);
    *dp = hptest::connect_to(static_cast<int>(r.be(g + 24)));
    EXPECT_GE(*dp, 0);
    EXPECT_EQ(hptest::readn(*dp, 1).size(), 1u) << c.out();
    return static_cast<int32_t>(r.be(g));
  }
  Answer wse(int32_t id, const std::string &tree) {
    call(YOEWSE, Body().i32(static_cast<uint32_t>(id)).text(tree).i32(0).i32(0).b);
    const Reply r = next();
    Answer a;
    a.kind = r.kind();
    a.status = r.status();
    if (a.kind == 25) {
      a.outcome = static_cast<int32_t>(r.be(24));
      const uint32_t T = r.be(28);
      EXPECT_EQ(r.length(), 32 + T);
      a.trace = r.raw.substr(32, T);
    }
    return a;
  }
  // Starts the delivery from the first row and reads it to the end-of-data word: the rows with their row
  // numbers (raw blocks, row-format word 1, carry the whole table in order), sorted.
  hpsw::Got deliver(int32_t id, int dp, int32_t rowlen) {
    call(YOEGST, Body().i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0).b);
    const Reply r = next();
    EXPECT_EQ(r.kind(), 120) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 120) return {};
    const bool raw = r.be(24) == 1;
    hpsw::Got g = hpsw::readblocks(dp, rowlen, raw);
    EXPECT_TRUE(g.eod);
    EXPECT_FALSE(g.bad);
    for (size_t i = 0; raw && i < g.rows.size(); ++i) g.rows[i].first = static_cast<int64_t>(i + 1);
    std::sort(g.rows.begin(), g.rows.end());
    return g;
  }
  // The client lets the data path go first (an ended delivery waits for that), then closes the table.
  void done(int32_t id, int dp) {
    ::close(dp);
    call(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(next().kind(), 8) << c.out();
  }
};

constexpr int kRows = 1000;

// The rows of the one-column table a brute-force pass selects, with their row numbers.
std::vector<std::pair<int64_t, std::string>> brute(bool (*match)(int64_t)) {
  std::vector<std::pair<int64_t, std::string>> v;
  for (int64_t r = 1; r <= kRows; ++r) {
    if (match != nullptr && !match(r)) continue;
    const double x = hpwh::xof(r);
    v.emplace_back(r, std::string(reinterpret_cast<const char *>(&x), 8));
  }
  return v;
}

}  // namespace

// Every clause answers its outcome with no trace (the open asked for none), and the delivery that follows
// sends exactly the rows of the brute force (for outcome 0 the client filters what it gets). A request
// without a clause answers 0 and drops the plan: every row goes out. A damaged tree is a status reply and
// leaves no plan behind.
TEST(WhSetChild, OutcomesDeliveriesAndTheDroppedPlan) {
  Server s("whchild", [](const std::string &d) { hpwh::mktable(d, "T", kRows, "JOHN    "); });
  for (const hpwh::Outcome &cs : hpwh::outcomes()) {
    SCOPED_TRACE(cs.what);
    int dp = -1;
    const int32_t id = s.open("T", kInput, 0, &dp);
    ASSERT_GT(id, 0);
    const Answer a = s.wse(id, storedof(cs.tree()));
    ASSERT_EQ(a.kind, 25) << std::hex << a.status << " " << s.c.out();
    EXPECT_EQ(a.outcome, cs.outcome);
    EXPECT_EQ(a.trace, "");
    if (cs.match != nullptr) {
      EXPECT_EQ(s.deliver(id, dp, 8).rows, brute(cs.match));
    }
    s.done(id, dp);
  }
  std::string cut = storedof(hpwh::outcomes()[0].tree());
  cut.resize(cut.size() - 3);
  struct After {
    const char *what;
    std::string tree;  // sent after "x = 5"
    int32_t kind, status, outcome;
  } afters[] = {
      {"no clause: the plan goes", "", 25, 0, 0},
      {"a damaged tree: refused, the plan goes", cut, 16, wire(0x80000604), -1},
  };
  for (const After &f : afters) {
    SCOPED_TRACE(f.what);
    int dp = -1;
    const int32_t id = s.open("T", kInput, 0, &dp);
    ASSERT_GT(id, 0);
    ASSERT_EQ(s.wse(id, storedof(hpwh::outcomes()[0].tree())).outcome, 1);
    const Answer a = s.wse(id, f.tree);
    EXPECT_EQ(a.kind, f.kind);
    EXPECT_EQ(a.status, f.status) << std::hex << a.status;
    EXPECT_EQ(a.outcome, f.outcome);
    EXPECT_EQ(a.trace, "");
    EXPECT_EQ(s.deliver(id, dp, 8).rows, brute(nullptr)) << "every row";
    s.done(id, dp);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// The planning trace comes back only when the open asked for it (WHERE option 0x2), whole lines of the
// planner; never for a request without a clause.
TEST(WhSetChild, TraceOnlyWhenTheOpenAskedForIt) {
  Server s("whchildtrace", [](const std::string &d) { hpwh::mktable(d, "T", 100, "JOHN    "); });
  const std::string x5 = storedof(hpwh::outcomes()[0].tree());
  struct Case {
    const char *what;
    int32_t whopts;
    std::string tree;
    bool traced;
  } cases[] = {
      {"an open without the trace option", 0, x5, false},
      {"an open with it", 0x2, x5, true},
      {"an open with it, no clause", 0x2, "", false},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    int dp = -1;
    const int32_t id = s.open("T", kInput, cs.whopts, &dp);
    ASSERT_GT(id, 0);
    const Answer a = s.wse(id, cs.tree);
    ASSERT_EQ(a.kind, 25) << std::hex << a.status << " " << s.c.out();
    if (cs.traced) {
      EXPECT_NE(a.trace.find("whinit returns:"), std::string::npos) << a.trace;
      ASSERT_FALSE(a.trace.empty());
      EXPECT_EQ(a.trace.back(), '\n');
    } else {
      EXPECT_EQ(a.trace, "");
    }
    s.done(id, dp);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A value-partitioned cluster: members whose stored ranges cannot hold the clause are pruned, a clause no
// member can hold answers 3, and the rows delivered carry the cluster's row numbers (ID i is row i + 1).
TEST(WhSetChild, ClusterMembersPrunedByTheirRanges) {
  Server s("whchildclu", [](const std::string &d) { hpwh::mkcluster(d, "JOHN    "); });
  for (const hpwh::Pruned &cs : hpwh::pruned()) {
    SCOPED_TRACE(cs.what);
    int dp = -1;
    const int32_t id = s.open("V", kInput, 0, &dp);
    ASSERT_GT(id, 0);
    const Answer a = s.wse(id, storedof(cs.tree()));
    ASSERT_EQ(a.kind, 25) << std::hex << a.status << " " << s.c.out();
    EXPECT_EQ(a.outcome, cs.outcome);
    std::vector<std::pair<int64_t, double>> got, want;
    for (const auto &[num, row] : s.deliver(id, dp, dactest::kRowLen).rows)
      got.emplace_back(num, dactest::row_id(reinterpret_cast<const uint8_t *>(row.data())));
    for (int i = 0; i < 200; ++i)
      if (cs.match(i)) want.emplace_back(i + 1, i);
    EXPECT_EQ(got, want);
    s.done(id, dp);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A table marked for a stored text keeps the client's tree as that text instead of planning it: an input
// open is refused with 0x80000321 and the mark stays; an update open (which holds WRITE) stores it, the server
// applying the clause, and the table keeps the text from then on.
TEST(WhSetChild, StoredTextNeedsAnUpdateOpen) {
  Server s("whchildstext", [](const std::string &d) {
    hpwh::mktable(d, "S", 10, "JOHN    ");
    hptr::Lib l(d);
    da_openreq_t r = hptr::request("S", 4);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(l.lib, &r, nullptr, &f), 0);
    ASSERT_EQ(dastrpset(f, nullptr, 0), 0);  // the mark
    ASSERT_EQ(DACLOSE(f), 0);
  });
  // The table's header flags, read in this process once the child let the table go.
  auto flags = [&] {
    hptr::Lib l(s.dir);
    da_openreq_t r = hptr::request("S", 0);
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(l.lib, &r, nullptr, &f), 0);
    const uint32_t v = f != nullptr ? f->hdr->flags : 0;
    if (f != nullptr) {
      EXPECT_EQ(DACLOSE(f), 0);
    }
    return v;
  };
  const std::string tree = storedof(whtest::op(WH_CGT, {hpwh::x(), whtest::num(2)}));
  struct Case {
    const char *what;
    uint32_t flags;
    int32_t kind, status, outcome;
    bool pending, stored;  // the mark and the stored text afterwards
  } cases[] = {
      {"an input open", kInput, 16, wire(0x80000321), -1, true, false},
      {"an update open", kUpdate, 25, 0, 1, false, true},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    int dp = -1;
    const int32_t id = s.open("S", cs.flags, 0, &dp);
    ASSERT_GT(id, 0);
    const Answer a = s.wse(id, tree);
    EXPECT_EQ(a.kind, cs.kind);
    EXPECT_EQ(a.status, cs.status) << std::hex << a.status << " " << s.c.out();
    EXPECT_EQ(a.outcome, cs.outcome);
    s.done(id, dp);
    const uint32_t f = flags();
    EXPECT_EQ((f & DA_HF_STEXTPEND) != 0, cs.pending) << std::hex << f;
    EXPECT_EQ((f & 0x40000u) != 0, cs.stored) << std::hex << f;
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// The same open table delivered again over one data path of a real server (acknowledged blocks keep it
// open): with the clause set once, a second and a third delivery send exactly the rows of the first, and so
// does one after the clause is set again; for hybrid indexes answering by units (a pre-evaluated range, and an equality whose segment list
// holds two units).
TEST(WhSetChild, RepeatedDeliveriesOfOneClause) {
  constexpr int64_t kTableRows = 200000;
  Server s("whchildagain", [](const std::string &d) {
    ASSERT_NO_FATAL_FAILURE(datest::init());
    hptr::Lib l(d);
    ASSERT_EQ(hpsw::make_table(l.lib, "H", kTableRows, 1024, 0, true, 65536, false, "JOHN    ", IX_CR_HYBRID), 0);
  });
  struct Case {
    const char *what;
    int kind;
    const char *col;
    double value;
    bool (*match)(int64_t);
  } cases[] = {
      {"k < 10 through the hybrid index", WH_CLT, "K", 10, [](int64_t r) { return hpsw::kval(r) < 10; }},
      {"g = 4242 through its segment list", WH_CEQ, "G", 4242, [](int64_t r) { return hpsw::gval(r) == 4242; }},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    std::vector<std::pair<int64_t, std::string>> want;
    for (int64_t r = 1; r <= kTableRows; ++r)
      if (cs.match(r)) want.emplace_back(r, hpsw::row_of(r));
    int dp = -1;
    const int32_t id = s.open("H", kInput, 0, &dp);
    ASSERT_GT(id, 0);
    const bool k = cs.col[0] == 'K';
    const hpsw::Stored st(cs.kind, cs.col, k ? 2 : 3, k ? 8 : 16, cs.value);
    const std::string tree = st.text();
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(round);
      if (round == 0 || round == 3) {
        const Answer a = s.wse(id, tree);
        ASSERT_EQ(a.kind, 25) << std::hex << a.status << " " << s.c.out();
        EXPECT_EQ(a.outcome, 1);
      }
      // Acknowledged blocks: the data path stays open for the next delivery.
      s.call(YOEGST, Body().i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(HP_GS_ACK).i64(0).b);
      const Reply r = s.next();
      ASSERT_EQ(r.kind(), 120) << std::hex << r.status() << " " << s.c.out();
      hpsw::Got g = hpsw::readblocks(dp, hpsw::kRowLen, false, 0);
      EXPECT_TRUE(g.eod);
      EXPECT_FALSE(g.bad);
      const char one = 1;  // an acknowledging client answers the end word with 1
      hptest::writeall(dp, &one, 1);
      std::sort(g.rows.begin(), g.rows.end());
      EXPECT_EQ(g.rows.size(), want.size());
      EXPECT_TRUE(g.rows == want);
    }
    s.done(id, dp);
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}
