// WHERE set over a real loopback connection: a table of 1,000 rows opened for input, stored WHERE trees
// sent with YOEWSE, the outcome of each clause (the server applies it all, every row, no row, the client
// filters), the dropped plan of an empty clause, the trace only when the open asked for it, an empty table,
// and the stored-text table that only a WRITE open for output or update may change; the member table and
// the observation range spread over it.
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../sda/tests/dacdf_test.h"
#include "daiocb.h"
#include "dacrng.h"
#include "daidx.h"
#include "hpaudit.h"
#include "dariom.h"
#include "dastrpset.h"
#include "hpaccess.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoetest.h"
#include "hpwhplan.h"
#include "hpswtest.h"
#include "hpwhtest.h"
#include "hsmempool.h"
#include "whpkfree.h"
#include "whpkload.h"
#include "whprembreval.h"
#include "../../wh/tests/whstore.h"
#include "../../sda/tests/dacgrid_fix.h"
#include "stubroot.h"
#include "xomem.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
using hpoe::Col;
using hpoe::Open;
using namespace whtest;
using hpwh::idc;
using hpwh::storedof;
using hpwh::x;

int32_t ibe(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

struct Lib {
  da_lib_t *lib = nullptr;
  explicit Lib(const std::string &dir) {
    da_libparm_t lp;
    lp.path = dir;
    EXPECT_GE(daoplib(&lp, &lib), 0);
  }
  ~Lib() {
    if (lib != nullptr) (void)dafrlib(lib);
  }
  da_fid_t *open(const char *name, int mode) {
    da_openreq_t r = datest::request(name, mode);
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    return f;
  }
};

struct Answer {
  int32_t kind = 0, status = 0, outcome = -1;
  std::string trace;
};

class WhSetTest : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  Conn c;
  int32_t dom = 0;
  std::string dir;
  void SetUp() override {
    Assign a;
    dir = tmp.sub("dom");
    a.path = dir;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  std::vector<Reply> open(Open o) {
    if (o.dom == 0) o.dom = dom;
    c.send(YOEOPN, o.body());
    int rc = -99;
    std::thread server([&] { rc = hpdispatch(c.c.gcb); });
    std::vector<Reply> out;
    out.push_back(c.reply());
    if (out[0].kind() == 136) {
      char ack = 0;
      hptest::writeall(c.c.peer, &ack, 1);
      const std::string &r = out[0].raw;
      const size_t g = 24 + hptest::be32(r, 20);
      const int n = ibe(r, g + 28) + ibe(r, g + 32);
      for (int i = 0; i < n; ++i) out.push_back(c.reply());
    }
    server.join();
    EXPECT_EQ(rc, HP_REQ_DONE);
    // A cluster's member records follow: everything the finished open sent is waiting on the connection.
    for (;;) {
      pollfd pf{c.c.peer, POLLIN, 0};
      if (::poll(&pf, 1, 0) != 1 || (pf.revents & POLLIN) == 0) break;
      out.push_back(c.reply());
    }
    return out;
  }
  static int32_t idof(const Reply &r) { return r.kind() == 136 ? ibe(r.raw, 24 + hptest::be32(r.raw, 20)) : 0; }
  // A table of the connection's user with one numeric column X and `rows` rows (X = row % 10).
  void maketable(const std::string &name, int rows) { hpwh::mktable(dir, name, rows, "TESTER  "); }
  int32_t openin(const std::string &name, uint32_t flags = 0x1) {
    Open o;
    o.name = name;
    o.flags = flags;
    auto r = open(o);
    EXPECT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
    return idof(r[0]);
  }
  hp_yoehdl_t *handle(int32_t id) { return hpyoeget(c.c.gcb, id, "test", 0); }
  Answer wse(int32_t id, const std::string &tree, const std::string &names = "", int32_t options = 0) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    std::string body = b.b + tree;
    Body rest;
    rest.i32(static_cast<uint32_t>(names.size()));
    body += rest.b + names;
    Body opt;
    opt.i32(static_cast<uint32_t>(options));
    body += opt.b;
    EXPECT_EQ(c.call(YOEWSE, body), HP_REQ_DONE);
    Reply r = c.reply();
    Answer a;
    a.kind = r.kind();
    a.status = r.status();
    if (a.kind == 25) {
      a.outcome = ibe(r.raw, 24);
      const int32_t T = ibe(r.raw, 28);
      a.trace = r.raw.substr(32, static_cast<size_t>(T));
      EXPECT_EQ(r.length(), 32 + T);
    }
    return a;
  }
};

}  // namespace

TEST_F(WhSetTest, OutcomesOfClauses) {
  maketable("T", 1000);
  const int32_t id = openin("T");
  ASSERT_GT(id, 0);
  for (const hpwh::Outcome &cs : hpwh::outcomes()) {
    const Answer a = wse(id, storedof(cs.tree()));
    ASSERT_EQ(a.kind, 25) << cs.what << std::hex << " status " << a.status;
    EXPECT_EQ(a.outcome, cs.outcome) << cs.what << std::hex << " state " << handle(id)->wh_state;
    EXPECT_EQ(a.trace, "") << cs.what;  // the open asked for no trace
    EXPECT_EQ(handle(id)->wherectx != nullptr, cs.contexts) << cs.what;
    EXPECT_EQ(handle(id)->wh_members, 1) << cs.what;
  }
  // An empty clause drops the plan and answers 0.
  const Answer none = wse(id, "");
  ASSERT_EQ(none.kind, 25);
  EXPECT_EQ(none.outcome, 0);
  EXPECT_EQ(handle(id)->wherectx, nullptr);
  EXPECT_EQ(handle(id)->wh_state, 0u);
  // A damaged tree is a status reply and leaves no contexts.
  std::string cut = storedof(op(WH_CEQ, {x(), num(5)}));
  cut.resize(cut.size() - 3);
  const Answer bad = wse(id, cut);
  EXPECT_NE(bad.kind, 25);
  EXPECT_EQ(static_cast<uint32_t>(bad.status), 0x80000604u);
  EXPECT_EQ(handle(id)->wherectx, nullptr);
  // An unknown handle.
  const Answer noid = wse(id + 100, storedof(op(WH_CEQ, {x(), num(5)})));
  EXPECT_EQ(static_cast<uint32_t>(noid.status), static_cast<uint32_t>(HP_RC_BADID));
}

TEST_F(WhSetTest, TraceOnlyWhenTheOpenAskedForIt) {
  maketable("T", 100);
  const int32_t id = openin("T");
  ASSERT_GT(id, 0);
  Answer a = wse(id, storedof(op(WH_CEQ, {x(), num(5)})));
  EXPECT_EQ(a.trace, "");
  handle(id)->wh_options |= 0x2;
  a = wse(id, storedof(op(WH_CEQ, {x(), num(5)})));
  ASSERT_EQ(a.kind, 25);
  EXPECT_NE(a.trace.find("whinit returns:"), std::string::npos) << a.trace;
  EXPECT_EQ(a.trace.back(), '\n');
  // No trace for an empty clause, even when asked.
  a = wse(id, "");
  EXPECT_EQ(a.trace, "");
}

TEST_F(WhSetTest, AnEmptyTableIsAlwaysFalse) {
  maketable("E", 0);
  const int32_t id = openin("E");
  ASSERT_GT(id, 0);
  const Answer a = wse(id, storedof(op(WH_CEQ, {x(), num(5)})));
  ASSERT_EQ(a.kind, 25);
  EXPECT_EQ(a.outcome, 3);
}

TEST_F(WhSetTest, StoredTextTablesChangeOnlyThroughAWriteOpen) {
  maketable("S", 10);
  {
    Lib l(dir);
    da_fid_t *f = l.open("S", 4);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(dastrpset(f, nullptr, 0), 0);  // the pending mark
    ASSERT_EQ(DACLOSE(f), 0);
  }
  const std::string tree = storedof(op(WH_CGT, {x(), num(2)}));
  // Opened for input: refused, nothing stored.
  const int32_t in = openin("S");
  ASSERT_GT(in, 0);
  Answer a = wse(in, tree);
  EXPECT_EQ(static_cast<uint32_t>(a.status), 0x80000321u);
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(in)), HP_REQ_DONE);
  (void)c.reply();
  {
    Lib l(dir);
    da_fid_t *f = l.open("S", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_NE(f->hdr->flags & DA_HF_STEXTPEND, 0u);  // still pending
    ASSERT_EQ(DACLOSE(f), 0);
  }
  // Opened for update: refused without WRITE, stored with it (the server applies it), and the mark goes.
  const int32_t up = openin("S", 0x4);
  ASSERT_GT(up, 0);
  hp_yoehdl_t *t = handle(up);
  ASSERT_NE(t->open_mode, 0);
  ASSERT_NE(t->acl_rights & HP_AM_WRITE, 0);
  t->acl_rights &= ~HP_AM_WRITE;
  EXPECT_EQ(static_cast<uint32_t>(wse(up, tree).status), 0x80000321u);
  t->acl_rights |= HP_AM_WRITE;
  a = wse(up, tree);
  ASSERT_EQ(a.kind, 25) << std::hex << a.status;
  EXPECT_EQ(a.outcome, 1);
  ASSERT_EQ(c.call(YOECLS, hpoe::closebody(up)), HP_REQ_DONE);
  (void)c.reply();
  Lib l(dir);
  da_fid_t *f = l.open("S", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->hdr->flags & DA_HF_STEXTPEND, 0u);
  EXPECT_NE(f->hdr->flags & 0x40000u, 0u);  // the table now keeps a stored text
  ASSERT_EQ(DACLOSE(f), 0);
}

namespace {

// The value-partitioned cluster V of the test user.
class WhClusterTest : public WhSetTest {
 protected:
  void makecluster() { hpwh::mkcluster(dir, "TESTER  "); }
};

}  // namespace

TEST_F(WhClusterTest, MembersPrunedByTheirRanges) {
  ASSERT_NO_FATAL_FAILURE(makecluster());
  const int32_t id = openin("V");
  ASSERT_GT(id, 0);
  for (const hpwh::Pruned &cs : hpwh::pruned()) {
    const Answer a = wse(id, storedof(cs.tree()));
    ASSERT_EQ(a.kind, 25) << cs.what << std::hex << " status " << a.status;
    EXPECT_EQ(a.outcome, cs.outcome) << cs.what << std::hex << " state " << handle(id)->wh_state;
    hp_yoehdl_t *t = handle(id);
    ASSERT_EQ(t->wh_members, 3) << cs.what;
    EXPECT_EQ(t->wh_false_members, cs.falsemembers) << cs.what;
    // The range keys of the cluster, loaded from the clause.
    ASSERT_NE(t->wh_rangekeys, nullptr) << cs.what;
    EXPECT_EQ(t->wh_rangekeys->members, 3) << cs.what;
    EXPECT_EQ(t->wh_rangekeys->columns, 1) << cs.what;
    // Every member object points back at the handle; the table object has the working unit size.
    auto *c = static_cast<hp_whctx_t *>(t->wherectx);
    for (int32_t i = 0; i < t->wh_members; ++i) {
      if (c[i].member != nullptr) {
        EXPECT_EQ(static_cast<da_fid_t *>(c[i].member)->ownerhdl, t) << i;
      }
    }
    EXPECT_EQ(static_cast<da_fid_t *>(t->table)->unitsize, 64) << cs.what;
  }
}

// Rows delivered from a cluster's members carry the cluster's row numbers: the rows ID 0..99 are the cluster's
// rows 1..100 (member 0), the rows ID 100..199 its rows 101..200 (member 1), whatever each member numbers
// them, with one worker and with several.
TEST_F(WhClusterTest, DeliveredRowsCarryTheClustersRowNumbers) {
  ASSERT_NO_FATAL_FAILURE(makecluster());
  struct Case {
    const char *what;
    std::function<wh_node_t *()> tree;
    int32_t threads;
    int64_t first, last;  // the IDs delivered
  } cases[] = {
      {"ID > 50 over both members, one worker", [] { return op(WH_CGT, {idc(), num(50)}); }, 1, 51, 199},
      {"ID > 50 over both members, four workers", [] { return op(WH_CGT, {idc(), num(50)}); }, 4, 51, 199},
      {"ID >= 150: member 1 alone", [] { return op(WH_CGE, {idc(), num(150)}); }, 2, 150, 199},
  };
  for (const Case &cs : cases) {
    SCOPED_TRACE(cs.what);
    const int32_t id = openin("V");
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->wh_threads = cs.threads;
    ASSERT_EQ(wse(id, storedof(cs.tree())).kind, 25);
    const int cl = hptest::connect_to(t->dataport);
    ASSERT_GE(cl, 0);
    const int sv = ::accept(t->listensock, nullptr, nullptr);
    ASSERT_GE(sv, 0);
    t->datasock = sv;
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
    ASSERT_EQ(c.call(YOEGST, b.b), HP_REQ_DONE);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 120) << std::hex << r.status();
    const hpsw::Got g = hpsw::readblocks(cl, dactest::kRowLen);
    ::close(cl);
    EXPECT_TRUE(g.eod);
    EXPECT_FALSE(g.bad);
    std::map<int64_t, double> got;  // row number -> ID
    for (const auto &[num, row] : g.rows) {
      double v = 0;
      std::memcpy(&v, row.data(), 8);
      EXPECT_TRUE(got.emplace(num, v).second) << "row number " << num << " delivered twice";
    }
    std::map<int64_t, double> want;
    for (int64_t i = cs.first; i <= cs.last; ++i) want[i + 1] = static_cast<double>(i);
    EXPECT_EQ(got, want);
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
}

TEST_F(WhClusterTest, RangeKeysOfARealCluster) {
  ASSERT_NO_FATAL_FAILURE(makecluster());
  maketable("P", 10);
  Lib l(dir);
  da_fid_t *v = l.open("V", 0);
  ASSERT_NE(v, nullptr);
  const std::string tree = storedof(op(WH_CEQ, {idc(), num(5)}));
  wh_stored_t w{tree.data(), tree.size()};
  int32_t members = -1;
  wh_rangekeys_t *h = nullptr;
  ASSERT_EQ(whpkload(v, &w, &members, &h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(members, 3);
  EXPECT_EQ(h->members, 3);
  EXPECT_EQ(h->columns, 1);
  EXPECT_EQ(h->table, v);
  EXPECT_NE(h->cols, nullptr);
  EXPECT_NE(h->ranges, nullptr);
  ASSERT_NE(h->tree, nullptr);
  EXPECT_EQ(h->tree->kind, WH_CEQ);
  // Member 0 holds ID = 5, member 1 and the default member cannot.
  for (int32_t m = 0; m < 3; ++m) {
    uint32_t st = 0;
    ASSERT_EQ(whprembreval(h, nullptr, m, &st), 0) << m;
    EXPECT_EQ(st, m == 0 ? 0u : WH_ALWAYS_FALSE) << m;
  }
  EXPECT_EQ(whpkfree(h), 0);
  // A damaged tree fails and leaves no holder; a plain table has none.
  std::string cut = tree.substr(0, tree.size() - 3);
  wh_stored_t wc{cut.data(), cut.size()};
  h = reinterpret_cast<wh_rangekeys_t *>(1);
  EXPECT_EQ(static_cast<uint32_t>(whpkload(v, &wc, &members, &h)), 0x80000604u);
  ASSERT_EQ(DACLOSE(v), 0);
  da_fid_t *p = l.open("P", 0);
  ASSERT_NE(p, nullptr);
  h = reinterpret_cast<wh_rangekeys_t *>(1);
  EXPECT_EQ(whpkload(p, &w, &members, &h), 0);
  EXPECT_EQ(h, nullptr);
  ASSERT_EQ(DACLOSE(p), 0);
}

TEST_F(WhSetTest, TheTraceFileIsTheConnectionsAndEachRequestStartsANewOne) {
  maketable("T", 100);
  const int32_t id = openin("T", 0x1);
  ASSERT_GT(id, 0);
  handle(id)->wh_options |= 0x2;
  auto count = [](const std::string &s, const std::string &w) {
    size_t n = 0;
    for (size_t at = s.find(w); at != std::string::npos; at = s.find(w, at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    const Answer a = wse(id, storedof(op(WH_CEQ, {x(), num(round)})));
    ASSERT_EQ(a.kind, 25);
    EXPECT_EQ(count(a.trace, "whinit returns:"), 1u) << round << "\n" << a.trace;
    ASSERT_NE(c.c.gcb->out, nullptr);
    // The file stays with the connection: a later writer appends to it and the next request replaces it.
    std::fputs("note of the delivery\n", c.c.gcb->out);
  }
}

TEST_F(WhSetTest, AWhereAuditRecordPerPlannedMember) {
  maketable("T", 100);
  const int32_t id = openin("T");
  ASSERT_GT(id, 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HPDGCB *g = c.c.gcb;
  const int32_t keep = g->auditpipe;
  g->auditpipe = fds[1];
  g->whereaudit = 1;
  const Answer a = wse(id, storedof(op(WH_CEQ, {x(), num(7)})));
  ASSERT_EQ(a.kind, 25);
  EXPECT_EQ(a.outcome, 1);
  // A request without a clause plans nothing and writes no record.
  (void)wse(id, "");
  g->whereaudit = 0;
  g->auditpipe = keep;
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  size_t records = 0;
  for (size_t at = got.find("_AUD_"); at != std::string::npos; at = got.find("_AUD_", at + 1)) ++records;
  EXPECT_EQ(records, 1u) << got;
  EXPECT_NE(got.find(" WHERE "), std::string::npos) << got;
  EXPECT_NE(got.find("X=7"), std::string::npos) << got;
}

TEST_F(WhSetTest, TheGroupByContextIsMarkedOnlyWhilePlanning) {
  maketable("T", 100);
  const int32_t id = openin("T");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  t->grpctx = static_cast<hp_grpctx_t *>(hsmemcal(1, sizeof(hp_grpctx_t)));
  ASSERT_NE(t->grpctx, nullptr);
  t->grpctx->flags = 0x10;
  std::string cut = storedof(op(WH_CEQ, {x(), num(5)}));
  cut.resize(cut.size() - 3);
  struct Case {
    const char *what;
    std::string tree;
    int32_t kind;
  } cases[] = {
      {"a planned clause", storedof(op(WH_CEQ, {x(), num(5)})), 25},
      {"a damaged clause", cut, 0},
      {"no clause", "", 25},
  };
  for (const Case &cs : cases) {
    const Answer a = wse(id, cs.tree);
    if (cs.kind == 25) {
      EXPECT_EQ(a.kind, 25) << cs.what;
    } else {
      EXPECT_NE(a.kind, 25) << cs.what;
    }
    EXPECT_EQ(t->grpctx->flags, 0x10u) << cs.what;
  }
  EXPECT_EQ(hpfrgrp(t), 0);
  EXPECT_EQ(t->grpctx, nullptr);
}

TEST_F(WhSetTest, TheIndexListTheRetryAsksFor) {
  maketable("T", 100);
  Lib l(dir);
  da_fid_t *f = l.open("T", 4);
  ASSERT_NE(f, nullptr);
  const int32_t col1[1] = {1};
  struct Ix {
    const char *name;
    uint32_t comps;
    bool listed;  // kind bits 0x20 of the mask 0x60
  } ixs[] = {
      {"AUXONLY", DA_IXF_AUX, true},
      {"IDXONLY", DA_IXF_IDX, false},
      {"BOTH", DA_IXF_IDX | DA_IXF_AUX, false},
      {"AUXHYB", DA_IXF_AUX | DA_IXF_HYB, true},
      {"HYB", DA_IXF_HYB, false},
  };
  for (const Ix &x : ixs) {
    ASSERT_EQ(dacridx(f, x.name, static_cast<int>(std::strlen(x.name)), x.comps, 1, col1), 0) << x.name;
  }
  hp_whctx_t e{};
  // A name already on the list stays first.
  e.ix_names = static_cast<wh_exclidx_t *>(hsmemcal(1, sizeof(wh_exclidx_t)));
  e.ix_names[0].namelen = 4;
  std::memcpy(e.ix_names[0].name, "KEEP", 4);
  e.ix_name_count = 1;
  ASSERT_EQ(hpwhixlist(&e, f), 0);
  std::vector<std::string> got, want{"KEEP"};
  for (int32_t i = 0; i < e.ix_name_count; ++i) got.emplace_back(e.ix_names[i].name, e.ix_names[i].namelen);
  for (const Ix &x : ixs) {
    if (x.listed) want.emplace_back(x.name);
  }
  EXPECT_EQ(got, want);
  for (int32_t i = 0; i < e.ix_name_count; ++i) {
    for (int32_t b = e.ix_names[i].namelen; b < 32; ++b) EXPECT_EQ(e.ix_names[i].name[b], 0) << i;
  }
  hsmemfre(e.ix_names);
  // A handle whose own index list names an index the table does not have: the lookup fails and the list
  // goes.
  da_fididx_t ghost;
  ghost.name.len = 5;
  std::memcpy(ghost.name.name, "GHOST", 5);
  f->ownidx.push_back(ghost);
  e.ix_names = static_cast<wh_exclidx_t *>(hsmemcal(1, sizeof(wh_exclidx_t)));
  e.ix_name_count = 1;
  EXPECT_NE(hpwhixlist(&e, f), 0);
  EXPECT_EQ(e.ix_names, nullptr);
  EXPECT_EQ(e.ix_name_count, 0);
  f->ownidx.clear();
  ASSERT_EQ(DACLOSE(f), 0);
}

namespace {

// A grid cluster G of the test user whose members M1 (ID 1..5), M2 (6..12) and M3 (13..15) lie in libraries
// of their own, reached through the stub engine module: each member's "server" filters its rows by the
// clause it takes (a comparison of ID with a number) or answers the status the test gives it.
class WhGridTest : public WhSetTest {
 protected:
  dactest::GridBridge bridge;
  stub_state *eng = nullptr;
  void SetUp() override {
    WhSetTest::SetUp();
    if (HasFatalFailure()) return;
    setenv("VORNROOT", stubroot::root().c_str(), 1);
    xh_engent_t *e = nullptr;
    ASSERT_EQ(xhloadeng("VORNENG ", &e), 0);
    eng = stubroot::state("vorneng");
    ASSERT_NE(eng, nullptr);
    eng->gridops = &bridge.ops;
    const std::string d1 = tmp.sub("m1"), d2 = tmp.sub("m2"), d3 = tmp.sub("m3");
    ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d1, "M1", 1, 5));
    ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d2, "M2", 6, 7));
    ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d3, "M3", 13, 3));
    Lib l(dir);
    ASSERT_NO_FATAL_FAILURE(dactest::grid_cluster(l.lib, {{"M1", {d1}}, {"M2", {d2}}, {"M3", {d3}}},
                                                  [](da_openreq_t *r) { hpwh::ownedby(r, "TESTER  "); }));
  }
  void TearDown() override {
    // The cluster's members close with the connection's handles, before the routines behind them go.
    while (c.c.gcb->libs != nullptr) (void)hpfryhe(c.c.gcb->libs);
    if (eng != nullptr) eng->gridops = nullptr;
  }
  // The IDs member i of the open cluster delivers now, read through the member's own read frame.
  std::vector<double> memberrows(hp_yoehdl_t *t, int32_t i) {
    std::vector<double> ids;
    auto *fid = static_cast<da_fid_t *>(t->table);
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_GRIDMEM | DA_IOF_ROWPOS, &cb), 0);
    if (cb == nullptr) return ids;
    std::vector<uint8_t> buf(4 * dactest::kRowLen);
    std::vector<int64_t> nums(4);
    da_iovec_t v;
    v.buf = buf.data();
    v.rownums = nums.data();
    EXPECT_EQ(DASETBUF(cb, &v, 4 * dactest::kRowLen), 0);
    v.pos = 1;
    for (int guard = 0; guard < 100; ++guard) {
      cb->lastdone = i;
      const hs_rc_t rc = DAREADV(cb, 1);
      if (rc == DA_RC_ENDTAB) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0 || v.count <= 0) break;
      for (int k = 0; k < v.count; ++k) ids.push_back(dactest::row_id(buf.data() + k * dactest::kRowLen));
      v.pos = -1;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return ids;
  }
  static std::vector<double> seq(double a, double b) {
    std::vector<double> v;
    for (double x = a; x <= b; ++x) v.push_back(x);
    return v;
  }
};

}  // namespace

// The clause reaches each grid member through its engine member handle (the cluster's, since the member
// information hands no table object for a member on another server): every member that takes it filters
// its own rows, the server applies the whole clause, one WHERE thread per accepting member; each member
// remembers the clause the contexts keep, a new clause replaces it, and dropping the plan makes every
// member forget it before it is freed.
TEST_F(WhGridTest, MembersOnOtherServersTakeTheClause) {
  const int32_t id = openin("G");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  Answer a = wse(id, storedof(op(WH_CGT, {idc(), num(8)})));
  ASSERT_EQ(a.kind, 25) << std::hex << a.status;
  EXPECT_EQ(a.outcome, 1);
  EXPECT_EQ(t->wh_threads, 3);
  EXPECT_EQ(bridge.wheresgot, (std::vector<std::string>{"M1", "M2", "M3"}));
  ASSERT_EQ(t->wh_members, 3);
  auto *ctx = static_cast<hp_whctx_t *>(t->wherectx);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx[0].xtree, nullptr);
  EXPECT_EQ(ctx[0].xtree->kind, WH_CGT);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ctx[i].member, nullptr) << i;
    ASSERT_NE(ctx[i].xmember, nullptr) << i;
    xo_member_t *xm = nullptr;
    ASSERT_EQ(dacgridxmem(static_cast<da_fid_t *>(t->table), i, &xm), 0);
    EXPECT_EQ(xm, ctx[i].xmember) << i;
    EXPECT_EQ(xm->where, ctx[0].xtree) << i;
    EXPECT_EQ(ctx[i].wh_status, WH_SEGALL) << i;
  }
  EXPECT_EQ(memberrows(t, 0), std::vector<double>{});
  EXPECT_EQ(memberrows(t, 1), seq(9, 12));
  EXPECT_EQ(memberrows(t, 2), seq(13, 15));

  // A second clause: handed to every member again, the first one freed.
  bridge.wheresgot.clear();
  a = wse(id, storedof(op(WH_CLT, {idc(), num(7)})));
  ASSERT_EQ(a.kind, 25);
  EXPECT_EQ(a.outcome, 1);
  ctx = static_cast<hp_whctx_t *>(t->wherectx);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(ctx[0].xtree, nullptr);
  EXPECT_EQ(ctx[0].xtree->kind, WH_CLT);
  EXPECT_EQ(bridge.wheresgot.size(), 3u);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(ctx[i].xmember->where, ctx[0].xtree) << i;
  EXPECT_EQ(memberrows(t, 0), seq(1, 5));
  EXPECT_EQ(memberrows(t, 1), seq(6, 6));

  // No clause: the contexts go, and no member remembers the freed clause.
  std::vector<xo_member_t *> xms;
  for (int32_t i = 0; i < 3; ++i) xms.push_back(ctx[i].xmember);
  a = wse(id, "");
  ASSERT_EQ(a.kind, 25);
  EXPECT_EQ(t->wherectx, nullptr);
  for (xo_member_t *xm : xms) EXPECT_EQ(xm->where, nullptr);
}

// A member whose server takes no clause (0x40002: its rows come unfiltered) is no accepting member: the
// client filters every row (outcome 0, the contexts dropped), the others' threads alone are counted.
TEST_F(WhGridTest, AMemberThatTakesNoClauseLeavesTheFilteringToTheClient) {
  bridge.wherestatus["M2"] = hs_rc(0x00040002);
  const int32_t id = openin("G");
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  const Answer a = wse(id, storedof(op(WH_CGT, {idc(), num(8)})));
  ASSERT_EQ(a.kind, 25) << std::hex << a.status;
  EXPECT_EQ(a.outcome, 0);
  EXPECT_EQ(t->wh_threads, 2);
  EXPECT_EQ(t->wherectx, nullptr);
  for (int32_t i = 0; i < 3; ++i) {
    xo_member_t *xm = nullptr;
    ASSERT_EQ(dacgridxmem(static_cast<da_fid_t *>(t->table), i, &xm), 0);
    ASSERT_NE(xm, nullptr);
    EXPECT_EQ(xm->where, nullptr) << i;
  }
  // The member that took none delivers every row; the client's filter does the rest.
  EXPECT_EQ(memberrows(t, 1), seq(6, 12));
  // A plain table has no grid members to hand out.
  maketable("P", 10);
  Lib l(dir);
  da_fid_t *p = l.open("P", 0);
  ASSERT_NE(p, nullptr);
  xo_member_t *xm = reinterpret_cast<xo_member_t *>(1);
  EXPECT_EQ(dacgridxmem(p, 0, &xm), DA_RC_CLBADREQ);
  EXPECT_EQ(xm, nullptr);
  ASSERT_EQ(DACLOSE(p), 0);
}
