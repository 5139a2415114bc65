// INSERT, UPDATE and DELETE on real tables of a domain served by a supervisor and its data servers on
// 127.0.0.1, opened through the member layer: the plan nodes and steps are made here as the planner makes
// them and run through the dispatcher. VALUES rows under the undo policies, INSERT INTO t SELECT * FROM t,
// an UPDATE gathered and replayed by row identity, OUTOBS on a DELETE, and a DELETE of a row that another
// session changed after it was read.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlctxfix.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxdisp.h"
#include "sqxins.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "sqxundochk.h"
#include "sqxwpage.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

constexpr char kLib[9] = "CHGLIB  ";
constexpr char kLock1[9] = "CHGRL1  ";
constexpr char kLock2[9] = "CHGRL2  ";

class ChgServer : public RealServer {
 protected:
  // Tables of K (a number) and S (8 characters), rows K = 1 .. n, S = "s" and K.
  static void maketable(const char *name, int n) {
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 8, 2);
    std::vector<std::string> rows;
    for (int i = 1; i <= n; ++i) {
      std::string r(16, ' ');
      const double k = i;
      std::memcpy(r.data(), &k, 8);
      r[8] = 's';
      r[9] = static_cast<char>('0' + i % 10);
      rows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", name, cols, rows, "alice", 1024));
  }
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    for (const char *t : {"VR", "VN", "VC", "VO", "IS", "UG", "DO", "DC"}) ASSERT_NO_FATAL_FAILURE(maketable(t, 5));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    ctxfix.start();
    ctx = ctxfix.ctx;
    ctx->opts.inobs = -1;
    ctx->opts.outobs = -1;
    ASSERT_EQ(sqxminit(ctx), 0);
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset([](void *user, int, const char *text, int32_t len) {
      static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(len - 1));
    }, &msgs);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    for (auto &t : tabs) {
      if (t->member != nullptr) {
        EXPECT_EQ(xoclose(t->member, 0), 0);
      }
    }
    for (xo_member_t *m : others) EXPECT_EQ(xoclose(m, 0), 0);
    ctxfix.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }

  // Assigns `libref` to domain DOM2 as alice with record-level locks allowed: each assign is a session of
  // its own, served by a data server of its own.
  static hs_rc_t assignlocking(const char *libref) {
    const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                             "' USER='alice' PASSWORD='Alice123' LOCKING=YES";
    std::string dom = "dom2";
    return xhlassign(libref, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str());
  }
  xo_member_t *openmember(const char *name, uint32_t flags, const char *lib = kLib, uint16_t lockword = 0) {
    xo_openreq_t req{};
    req.lockword = lockword;
    std::memcpy(req.nb.libref, lib, 8);
    std::memset(req.nb.name, ' ', 32);
    std::memcpy(req.nb.name, name, std::strlen(name));
    req.nb.namelen = static_cast<int16_t>(std::strlen(name));
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = flags;
    req.one = 1;
    xo_member_t *m = nullptr;
    EXPECT_EQ(xoopen(&m, &req), 0) << name << " " << all() << pendingtext();
    return m;
  }
  // A table entry of the statement on `name`, opened in `mode`, listed among the statement's tables.
  sql_opentab_t *table(const char *name, int32_t mode, const char *opts = nullptr, uint16_t lockword = 0) {
    auto t = std::make_unique<sql_opentab_t>();
    std::memcpy(t->libref, lib, 8);
    std::memset(t->name, ' ', 32);
    std::memcpy(t->name, name, std::strlen(name));
    t->namelen = static_cast<int16_t>(std::strlen(name));
    t->member = openmember(name, static_cast<uint32_t>(mode), lib, lockword);
    t->openmode = mode;
    t->tabno = static_cast<int32_t>(tabs.size()) + 1;
    t->tabbit = 1 << (t->tabno - 1);
    if (opts != nullptr) {
      optstore.emplace_back(opts);
      t->opttext = optstore.back().data();
      t->optlen = static_cast<int16_t>(optstore.back().size());
    }
    sql_opentab_t *p = t.get();
    if (!tabs.empty()) tabs.back()->next = p;
    else ctx->opentabs = p;
    tabs.push_back(std::move(t));
    return p;
  }
  sql_node_t *colref(sql_opentab_t *t, int32_t n) {
    void *d = nullptr;
    EXPECT_EQ(xvname(t->member, n, &d), 0);
    auto *col = static_cast<xv_var_t *>(d);
    sql_node_t *leaf = sqtnew(ctx, SQL_NAME);
    const int32_t typelen = col->flag[0] == 1 ? -col->length : col->length;
    sqlsymvar(ctx, leaf, col->name, col->namelen, n, t, typelen, col);
    return leaf;
  }
  // The row identity of table t (a symbol of kind 5).
  sql_node_t *ridref(sql_opentab_t *t) {
    sql_node_t *leaf = colref(t, 1);
    sql_sym_t *s = sqlsymof(leaf);
    s->kind = SYM_RID;
    s->type = 0;
    s->length = 8;
    s->ordinal = 0;
    return leaf;
  }
  sql_node_t *num(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    return n;
  }
  sql_node_t *text(const char *v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(v));
    std::memcpy(n->litc.buf, v, static_cast<size_t>(n->litc.length) + 1);
    n->litc.text = n->litc.buf;
    return n;
  }
  sql_node_t *list(int16_t code, std::initializer_list<sql_node_t *> kids) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  // A table source over t delivering the columns of `leaves`, in order.
  sql_node_t *source(sql_opentab_t *t, std::initializer_list<sql_node_t *> leaves) {
    sql_node_t *node = sqtnew(ctx, SQL_SRC);
    sql_node_t *cols = sqtnew(ctx, SQL_OBJ);
    auto *ents = static_cast<sqx_colent_t *>(sqlalloc(ctx, sizeof(sqx_colent_t) * leaves.size(), 0));
    int64_t off = 0;
    int32_t i = 0;
    for (sql_node_t *leaf : leaves) {
      sqtsetchild(ctx, cols, -1, leaf);
      sql_sym_t *sym = sqlsymof(leaf);
      sqx_colent_t &c = ents[i++];
      c = sqx_colent_t{};
      c.sym = sym;
      c.length = sym->length;
      c.type = sym->type;
      c.offset = c.offset2 = off;
      off += sym->length;
    }
    sql_node_t *tabl = sqtnew(ctx, SQL_TABL);
    tabl->tabl.tabref = t;
    sqtsetchild(ctx, node, 0, cols);
    sqtsetchild(ctx, node, 1, tabl);
    sqx_step_t *s = sqxstepnew(ctx, node);
    s->method = sqxsrc;
    s->outcols = ents;
    s->noutcols = i;
    s->reclen = off;
    return node;
  }
  sql_node_t *tabnode(sql_opentab_t *t) {
    sql_node_t *n = sqtnew(ctx, SQL_TABL);
    n->tabl.tabref = t;
    return n;
  }
  sql_node_t *stmt(int16_t code, hs_rc_t (*method)(int32_t, sql_node_t *, hs_rc_t),
                   std::initializer_list<sql_node_t *> kids) {
    sql_node_t *n = list(code, kids);
    sqx_step_t *s = sqxstepnew(ctx, n);
    s->method = method;
    ctx->stmt = n;
    return n;
  }
  // Runs the statement through the dispatcher: init, then close and term. The last answer of the run.
  hs_rc_t run(sql_node_t *n) {
    hs_rc_t last = 0;
    sqxpush(ctx, n, SQX_INIT);
    (void)xdisp(ctx, &last);
    hs_rc_t end = 0;
    sqxpush(ctx, n, SQX_TERM);
    (void)xdisp(ctx, &end);
    return last;
  }
  // The rows of table `name` as "K S", sorted, read through a new open.
  std::vector<std::string> contents(const char *name) {
    xo_member_t *m = openmember(name, 0x1, lib);
    std::vector<std::string> out;
    if (m == nullptr) return out;
    void *row = nullptr;
    while (xoread(m, &row) == 0) {
      double v;
      std::memcpy(&v, row, 8);
      out.push_back(std::to_string(static_cast<int>(v)) + " " +
                    std::string(static_cast<char *>(row) + 8, 8).substr(0, std::string(static_cast<char *>(row) + 8, 8).find_last_not_of(' ') + 1));
    }
    EXPECT_EQ(xoclose(m, 0), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> base(int n) {
    std::vector<std::string> v;
    for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i) + " s" + std::to_string(i % 10));
    std::sort(v.begin(), v.end());
    return v;
  }
  template <class... A>
  bool sawmsg(int32_t number, const A &...args) const {
    char buf[512];
    const int32_t n = xpgmsg(buf, sizeof buf, SQL_MSGGROUP, number, args...);
    if (n <= 0) return false;
    std::string want(buf, static_cast<size_t>(n));
    while (!want.empty() && want.back() == ' ') want.pop_back();
    for (const std::string &l : msgs)
      if (l.find(want) != std::string::npos) return true;
    return false;
  }
  bool saw(const std::string &part) const {
    for (const std::string &l : msgs)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : msgs) s += l + "\n";
    return s;
  }

  class Ctx : public SqlCtxFix {
   public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
    using SqlCtxFix::ctx;
  };
  Ctx ctxfix;
  sql_stmtctx_t *ctx = nullptr;
  std::vector<std::unique_ptr<sql_opentab_t>> tabs;
  std::vector<std::string> optstore;
  const char *lib = kLib;  // the library of the statement's tables
  std::vector<xo_member_t *> others;
  std::vector<std::string> msgs;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

// Three VALUES rows of which the second cannot be filled (its value is no literal): under REQUIRED the
// first row is taken back and the table is as before; under NONE two rows stay, with message 734 and the
// failed-rows status; REQUIRED on a table whose options settle its control level fails with 661.
TEST_F(ChgServer, ValuesRowFailingUnderTheUndoPolicies) {
  const struct {
    const char *table;
    int32_t policy;
    const char *opts;
    hs_rc_t want;
    std::vector<std::string> added;
  } cases[] = {
      {"VR", SQL_UNDO_REQUIRED, nullptr, SQX_RC_FAIL, {}},
      {"VN", SQL_UNDO_NONE, nullptr, SQX_RC_INSFAILED, {"10 ten", "30 thirty"}},
      {"VC", SQL_UNDO_REQUIRED, "CNTLLEV=MEM", SQX_RC_FAIL, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.table);
    msgs.clear();
    ctx->status = 0;
    ctx->undopolicy = c.policy;
    sql_opentab_t *t = table(c.table, 0x4008, c.opts);
    ASSERT_NE(t->member, nullptr);
    sql_node_t *rows = list(SQL_IVAL, {list(SQL_IVAL, {num(10), text("ten")}),
                                       list(SQL_IVAL, {list(SQL_OBJ, {}), text("bad")}),
                                       list(SQL_IVAL, {num(30), text("thirty")})});
    sql_node_t *n = stmt(SQL_SINS, sqxins, {list(SQL_OBJ, {colref(t, 1), colref(t, 2)}), tabnode(t), rows});
    EXPECT_EQ(run(n), c.want) << said() << pendingtext();
    if (c.opts != nullptr) {
      EXPECT_TRUE(sawmsg(661)) << said();
    } else if (c.policy == SQL_UNDO_REQUIRED) {
      EXPECT_TRUE(sawmsg(380)) << said();
    } else {
      EXPECT_TRUE(sawmsg(734, static_cast<int64_t>(2), static_cast<int64_t>(1))) << said();
    }
    if (t->member != nullptr) {
      EXPECT_EQ(xoclose(t->member, 0), 0);
    }
    t->member = nullptr;
    std::vector<std::string> want = base(5);
    for (const std::string &a : c.added) want.push_back(a);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(contents(c.table), want) << said();
  }
}

// OUTOBS=2 on three VALUES rows: two rows and message 379; the count message names the table.
TEST_F(ChgServer, ValuesUnderOutobs) {
  ctx->undopolicy = SQL_UNDO_NONE;
  ctx->opts.outobs = 2;
  sql_opentab_t *t = table("VO", 0x4008);
  sql_node_t *rows = list(SQL_IVAL, {list(SQL_IVAL, {num(10), text("a")}), list(SQL_IVAL, {num(20), text("b")}),
                                     list(SQL_IVAL, {num(30), text("c")})});
  sql_node_t *n = stmt(SQL_SINS, sqxins, {list(SQL_OBJ, {colref(t, 1), colref(t, 2)}), tabnode(t), rows});
  EXPECT_EQ(run(n), 0) << said();
  sqxpush(ctx, n, SQX_CLOSE);
  hs_rc_t last = 0;
  (void)xdisp(ctx, &last);
  EXPECT_TRUE(sawmsg(379, static_cast<int64_t>(2))) << said();
  EXPECT_TRUE(sawmsg(598, static_cast<int64_t>(2), 6, "CHGLIB", 2, "VO")) << said();
  EXPECT_EQ(xoclose(t->member, 0), 0);
  t->member = nullptr;
  std::vector<std::string> want = base(5);
  want.insert(want.end(), {"10 a", "20 b"});
  std::sort(want.begin(), want.end());
  EXPECT_EQ(contents("VO"), want);
}

// INSERT INTO t SELECT * FROM t: the target is reopened for update and the source rows gathered first, so
// only the rows present before the statement are read and the table doubles exactly.
TEST_F(ChgServer, InsertSelectFromItselfDoubles) {
  ctx->undopolicy = SQL_UNDO_NONE;
  sql_opentab_t *target = table("IS", 0x4008);
  sql_opentab_t *from = table("IS", 0x1);
  sql_node_t *src = source(from, {colref(from, 1), colref(from, 2)});
  sql_node_t *n = stmt(SQL_SINS, sqxins, {list(SQL_OBJ, {colref(target, 1), colref(target, 2)}), tabnode(target), src});
  EXPECT_EQ(run(n), 0) << said() << pendingtext();
  EXPECT_EQ(ctx->rowcount, 5);
  EXPECT_TRUE(sawmsg(598, static_cast<int64_t>(5), 6, "CHGLIB", 2, "IS")) << said();
  for (auto &t : tabs) {
    if (t->member != nullptr) {
      EXPECT_EQ(xoclose(t->member, 0), 0);
    }
    t->member = nullptr;
  }
  std::vector<std::string> want = base(5);
  const std::vector<std::string> again = base(5);
  want.insert(want.end(), again.begin(), again.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(contents("IS"), want);
}

// UPDATE t SET s = 'u' under REQUIRED: the target is reopened (its control level switched), the source
// rows are gathered with their row identities and replayed at close: each row found again and rewritten.
TEST_F(ChgServer, UpdateGatheredAndReplayedByRowIdentity) {
  ctx->undopolicy = SQL_UNDO_REQUIRED;
  sql_opentab_t *t = table("UG", 0x1);
  sql_node_t *src = source(t, {ridref(t), colref(t, 2)});
  sql_node_t *n = stmt(SQL_SUPD, sqxupd, {src});
  sqx_step_t *in = static_cast<sqx_step_t *>(src->data);
  // Driven step by step: the new value of S replaces the one the source read before the row goes on.
  EXPECT_EQ(sqxupd(SQX_INIT, n, 0), 0);
  ctx->frames = nullptr;
  ASSERT_EQ(sqxsrc(SQX_INIT, src, 0), 0) << said();
  ASSERT_EQ(sqxsrc(SQX_OPEN, src, 0), 0) << said();
  ctx->frames = nullptr;
  ASSERT_EQ(sqxupd(-SQX_OPEN, n, 0), 0) << said() << pendingtext();
  ctx->frames = nullptr;
  int rows = 0;
  for (;;) {
    const hs_rc_t rc = sqxsrc(SQX_GETREC, src, 0);
    ctx->frames = nullptr;
    if (rc != 0) {
      EXPECT_EQ(rc, SQX_RC_EOF);
      EXPECT_EQ(sqxupd(-SQX_GETREC, n, rc), 0);
      break;
    }
    ++rows;
    std::string v = "u" + std::to_string(rows);
    v.resize(8, ' ');
    std::memcpy(in->outrec + 8, v.data(), 8);
    ASSERT_EQ(sqxupd(-SQX_GETREC, n, 0), 0) << said();
    ctx->frames = nullptr;
  }
  EXPECT_EQ(rows, 5);
  // Nothing is changed before the close replays the gathered rows.
  EXPECT_EQ(ctx->rowcount, 0);
  ctx->frames = nullptr;
  EXPECT_EQ(sqxupd(SQX_CLOSE, n, 0), 0) << said() << pendingtext();
  ctx->frames = nullptr;
  EXPECT_EQ(ctx->rowcount, 5) << said();
  EXPECT_TRUE(sawmsg(600, static_cast<int64_t>(5), 6, "CHGLIB", 2, "UG")) << said();
  (void)sqxsrc(SQX_CLOSE, src, 0);
  (void)sqxsrc(SQX_TERM, src, 0);
  (void)sqxupd(SQX_TERM, n, 0);
  ctx->frames = nullptr;
  EXPECT_EQ(xoclose(t->member, 0), 0);
  t->member = nullptr;
  std::vector<std::string> got = contents("UG");
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) want.push_back(std::to_string(i) + " u" + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// OUTOBS=2 on a DELETE of every row: two rows go, message 350, and the count message.
TEST_F(ChgServer, DeleteUnderOutobs) {
  ctx->opts.outobs = 2;
  sql_opentab_t *t = table("DO", 0x4008);
  sql_node_t *src = source(t, {ridref(t), colref(t, 1), colref(t, 2)});
  sql_node_t *n = stmt(SQL_SDEL, sqxdlt, {src});
  EXPECT_EQ(run(n), 0) << said() << pendingtext();
  EXPECT_TRUE(sawmsg(350, static_cast<int64_t>(2))) << said();
  EXPECT_TRUE(sawmsg(599, static_cast<int64_t>(2), 6, "CHGLIB", 2, "DO")) << said();
  EXPECT_EQ(xoclose(t->member, 0), 0);
  t->member = nullptr;
  EXPECT_EQ(contents("DO").size(), 3u);
}

// Two sessions on a table with record-level locks: the other session is refused the row the DELETE's
// source holds; a delivered row that differs from the member's current row is not deleted: the statement
// fails with "SQXDLT: record to be deleted is not current." and every row stays.
TEST_F(ChgServer, DeleteOfARowThatIsNotCurrent) {
  ASSERT_EQ(assignlocking(kLock1), 0) << all() << pendingtext();
  ASSERT_EQ(assignlocking(kLock2), 0) << all() << pendingtext();
  lib = kLock1;
  // Both sessions open the table with record-level locks, so that each may change it.
  sql_opentab_t *t = table("DC", 0x4008, nullptr, 0x8);
  ASSERT_NE(t->member, nullptr);
  sql_node_t *src = source(t, {ridref(t), colref(t, 1), colref(t, 2)});
  sql_node_t *n = stmt(SQL_SDEL, sqxdlt, {src});
  // The statement's steps driven one by one, so that the other session changes the row in between.
  EXPECT_EQ(sqxdlt(SQX_INIT, n, 0), 0);
  ctx->frames = nullptr;
  ASSERT_EQ(sqxsrc(SQX_INIT, src, 0), 0) << said();
  ASSERT_EQ(sqxsrc(SQX_OPEN, src, 0), 0) << said();
  ctx->frames = nullptr;
  ASSERT_EQ(sqxdlt(-SQX_OPEN, n, 0), 0) << said();
  ctx->frames = nullptr;
  ASSERT_EQ(sqxsrc(SQX_GETREC, src, 0), 0) << said();
  // The other session cannot change the row this one holds: the record lock refuses it.
  xo_member_t *o = openmember("DC", 0x4008, kLock2, 0x8);
  ASSERT_NE(o, nullptr);
  others.push_back(o);
  void *row = nullptr;
  EXPECT_NE(xoread(o, &row), 0);
  // A row that no longer is what the member holds (as after another session's change, which a table
  // without record locks allows) is compared byte for byte and refused.
  sqx_step_t *in = static_cast<sqx_step_t *>(src->data);
  std::memcpy(in->outrec + 16, "other   ", 8);
  EXPECT_EQ(sqxdlt(-SQX_GETREC, n, 0), SQX_RC_FAIL) << said();
  EXPECT_TRUE(saw("SQXDLT: record to be deleted is not current.")) << said();
  EXPECT_EQ(ctx->rowcount, 0);
  ctx->frames = nullptr;
  (void)sqxsrc(SQX_CLOSE, src, 0);
  (void)sqxsrc(SQX_TERM, src, 0);
  others.clear();
  EXPECT_EQ(xoclose(o, 0), 0);
  EXPECT_EQ(xoclose(t->member, 0), 0);
  t->member = nullptr;
  const std::vector<std::string> got = contents("DC");
  EXPECT_EQ(got.size(), 5u);
  EXPECT_EQ(got, base(5));
  EXPECT_EQ(xhldasgn(kLock1), 0);
  EXPECT_EQ(xhldasgn(kLock2), 0);
}

}  // namespace
