// WHERE set over a real loopback connection: a table of 1,000 rows opened for input, stored WHERE trees
// sent with YOEWSE, the outcome of each clause (the server applies it all, every row, no row, the client
// filters), the dropped plan of an empty clause, the trace only when the open asked for it, an empty table,
// and the stored-text table that only a WRITE open for output or update may change; the member table and
// the observation range spread over it.
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daiocb.h"
#include "dariom.h"
#include "dastrpset.h"
#include "hpaccess.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoetest.h"
#include "hpwhplan.h"
#include "../../wh/tests/whstore.h"

namespace {

using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;
using hpoe::Col;
using hpoe::Open;
using namespace whtest;

int32_t ibe(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

wh_node_t *x() {
  wh_node_t *n = col("X", 0, -8);
  n->u.name.colnum = 1;
  return n;
}
std::string storedof(wh_node_t *t) {
  Tree hold(t);
  std::vector<uint8_t> b = stored(t);
  return std::string(b.begin(), b.end());
}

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
    return out;
  }
  static int32_t idof(const Reply &r) { return r.kind() == 136 ? ibe(r.raw, 24 + hptest::be32(r.raw, 20)) : 0; }
  // A table of one numeric column X with `rows` rows (X = row % 10), through the open, its definition and
  // close, then table storage.
  void maketable(const std::string &name, int rows) {
    Open o;
    o.name = name;
    o.flags = 0x2;
    auto r = open(o);
    ASSERT_EQ(r[0].kind(), 136) << std::hex << r[0].status();
    const int32_t id = idof(r[0]);
    ASSERT_EQ(c.call(YVEDEF, hpoe::coldef(id, 8, 1, 1, Col{"X", 1, 8})), HP_REQ_DONE);
    ASSERT_EQ(c.reply().kind(), 137);
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    ASSERT_EQ(c.reply().status(), 0);
    if (rows == 0) return;
    Lib l(dir);
    da_fid_t *f = l.open(name.c_str(), 2);
    ASSERT_NE(f, nullptr);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::vector<double> v(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) v[static_cast<size_t>(i)] = (i + 1) % 10;
    da_iovec_t el;
    el.buf = v.data();
    ASSERT_EQ(DASETBUF(cb, &el, rows * 8), 0);
    el.count = rows;
    el.pos = -1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(f), 0);
  }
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
  struct Case {
    const char *what;
    std::function<wh_node_t *()> tree;
    int32_t outcome;
    bool contexts;  // the handle keeps its WHERE contexts
  } cases[] = {
      {"x = 5: the server applies it all", [] { return op(WH_CEQ, {x(), num(5)}); }, 1, true},
      {"the constant 1: every row", [] { return num(1); }, 2, true},
      {"1 = 2: no row", [] { return op(WH_CEQ, {num(1), num(2)}); }, 3, true},
      {"x = 5 and LIKE with an escape: the client filters too", [] {
         return op(WH_LAND, {op(WH_CEQ, {x(), num(5)}), op(WH_LIKE, {x(), str("a%"), str("\\")})});
       }, 0, true},
  };
  for (const Case &cs : cases) {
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
