// Row-change target preparation on real members: table T of a domain served by a supervisor and its data
// server on 127.0.0.1, opened to read through the member layer and the storage engine. Its engine offers
// no undo of its own and reports its control flags, so under REQUIRED and OPTIONAL the target gets undo
// through record-level control and is reopened for update; under NONE only a statement that reads the
// table too reopens it; the reopened member still reads its rows.
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlctxfix.h"
#include "sqxundochk.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"

namespace {

constexpr char kLib[9] = "UNDOLIB ";

class UndoServer : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(1);
    dasample::column(cols[0], "x", DA_VT_NUM, 0, 8, 1);
    std::vector<std::string> rows;
    for (int i = 1; i <= 3; ++i) {
      const double v = i;
      rows.emplace_back(reinterpret_cast<const char *>(&v), 8);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    ctxfix.start();
    ctx = ctxfix.ctx;
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset([](void *user, int, const char *text, int32_t len) {
      static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(len - 1));
    }, &msgs);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    if (member != nullptr) {
      EXPECT_EQ(xoclose(member, 0), 0);
    }
    ctxfix.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  // T opened to read, as name resolution opens a FROM table, and its entry (a second one on the same
  // table when `twice`, as a statement that also reads its target has).
  void open(bool twice) {
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, kLib, 8);
    std::memset(req.nb.name, ' ', 32);
    req.nb.name[0] = 'T';
    req.nb.namelen = 1;
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = 1;
    req.one = 1;
    ASSERT_EQ(xoopen(&member, &req), 0) << all() << pendingtext();
    for (sql_opentab_t *t : {&t1, &t2}) {
      *t = sql_opentab_t{};
      std::memcpy(t->libref, kLib, 8);
      std::memset(t->name, ' ', 32);
      t->name[0] = 'T';
      t->namelen = 1;
      t->member = member;
      t->openmode = 1;
    }
    t1.next = twice ? &t2 : nullptr;
    ctx->opentabs = &t1;
  }
  // The first column of every row the member reads from its start.
  std::vector<double> rows() {
    std::vector<double> out;
    EXPECT_EQ(xoseek2(member), 0);
    void *row = nullptr;
    while (xoread(member, &row) == 0) {
      double v;
      std::memcpy(&v, row, 8);
      out.push_back(v);
    }
    return out;
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : msgs) s += l + "\n";
    return s;
  }

  // The statement context fixture, run inside this suite's tests.
  class Ctx : public SqlCtxFix {
   public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }
    using SqlCtxFix::ctx;
  };
  Ctx ctxfix;
  sql_stmtctx_t *ctx = nullptr;
  xo_member_t *member = nullptr;
  sql_opentab_t t1{}, t2{};
  std::vector<std::string> msgs;
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

TEST_F(UndoServer, PoliciesOnARealTarget) {
  const struct {
    const char *name;
    int32_t policy;
    bool twice;
    int32_t undo, notreopened, status;
  } cases[] = {
      {"required", SQL_UNDO_REQUIRED, false, SQX_UNDO_RECLEV, 0, 0},
      {"optional, read too", SQL_UNDO_OPTIONAL, true, SQX_UNDO_RECLEV, 0, 0},
      {"none", SQL_UNDO_NONE, false, SQX_UNDO_NO, 1, SQL_ST_WARN},
      {"none, read too", SQL_UNDO_NONE, true, SQX_UNDO_NO, 0, SQL_ST_WARN},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(open(c.twice));
    ctx->undopolicy = c.policy;
    ctx->status = 0;
    msgs.clear();
    int32_t undo = -1, notreopened = -1;
    EXPECT_EQ(sqxundochk(ctx, &t1, "INSERT", &undo, &notreopened), 0) << said() << pendingtext();
    EXPECT_EQ(undo, c.undo);
    EXPECT_EQ(notreopened, c.notreopened);
    EXPECT_EQ(t1.openmode, c.notreopened ? 1 : static_cast<int32_t>(SQX_REOPEN_UPDATE));
    EXPECT_EQ(ctx->status, c.status) << said();
    EXPECT_EQ(msgs.size(), c.undo == SQX_UNDO_NO ? 1u : 0u) << said();
    EXPECT_EQ(rows(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(xoclose(member, 0), 0) << pendingtext();
    member = nullptr;
  }
}

}  // namespace
