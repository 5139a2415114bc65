// The index match and record-level control of the planner's support routines on a real table of a real data
// server: the storage engine module loaded by the library interface reaches the supervisor and its data
// server on 127.0.0.1 (the fixture of realserver.h); the table's indexes are made through the member layer,
// and the reopened member's index list and key statistics are the server's.
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../sda/tests/datest.h"
#include "dafidops.h"
#include "daiocb.h"
#include "dariom.h"
#include "dasample.h"
#include "hptok.h"
#include "sqlctx.h"
#include "sqlplansup.h"
#include "sqlsym.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xomrow.h"

namespace {

constexpr int32_t kRows = 200;
constexpr int32_t kRow = 24;  // A, B and C, three numbers

class PlanSupServer : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    ASSERT_NE(xmkinit(), nullptr);
    ctx_ = static_cast<sql_stmtctx_t *>(std::calloc(1, sizeof(sql_stmtctx_t)));
    ASSERT_EQ(sqlctxinit(ctx_), 0);
    ASSERT_EQ(sqlctxpools(ctx_), 0);
    ctx_->live = 1;
  }
  void TearDown() override {
    if (ctx_ != nullptr) {
      sqlctxreset(ctx_);
      sqlctxterm(ctx_);
      std::free(ctx_);
    }
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  // Table `name` of alice: A the row number, B and C its remainders by 7 and 11.
  static void maketable(const char *name) {
    datest::init();
    da_libparm_t lp;
    lp.path = *dir_ + "/d2";
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 1024;  // the table's segment size, which an index needs
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    da_namestr_t v[3] = {};
    dasample::column(v[0], "A", DA_VT_NUM, 0, 8, 1);
    dasample::column(v[1], "B", DA_VT_NUM, 8, 8, 2);
    dasample::column(v[2], "C", DA_VT_NUM, 16, 8, 3);
    ASSERT_EQ(DADEFVARS(f, 3, v), 0);
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(kRows) * kRow);
    for (int32_t i = 0; i < kRows; ++i) {
      const double vals[3] = {static_cast<double>(i + 1), static_cast<double>((i + 1) % 7),
                              static_cast<double>((i + 1) % 11)};
      std::memcpy(buf.data() + static_cast<size_t>(i) * kRow, vals, sizeof vals);
    }
    da_iovec_t iv;
    iv.buf = buf.data();
    ASSERT_EQ(DASETBUF(cb, &iv, kRows * kRow), 0);
    iv.count = kRows;
    iv.pos = 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  static xo_member_t *open(const char *name, uint32_t flags, uint16_t lockword = 0) {
    xo_openreq_t req{};
    req.lockword = lockword;
    std::memcpy(req.nb.libref, kLib, 8);
    req.nb.namelen = static_cast<int16_t>(std::strlen(name));
    std::memset(req.nb.name, ' ', 32);
    std::memcpy(req.nb.name, name, std::strlen(name));
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = flags;
    req.one = 1;
    xo_member_t *m = nullptr;
    EXPECT_EQ(xoopen(&m, &req), 0) << name << " " << std::hex << flags;
    return m;
  }
  static std::string name32(const char *n) {
    std::string s(32, ' ');
    std::memcpy(s.data(), n, std::strlen(n));
    return s;
  }
  // A key list of the table's columns: a node whose child 0 holds one SYM leaf a column number.
  sql_node_t *keylist(const std::vector<int32_t> &cols) {
    sql_node_t *src = sqtnew(ctx_, SQL_SRC);
    sql_node_t *list = sqtnew(ctx_, SQL_OBJ);
    for (int32_t col : cols) {
      auto *sym = static_cast<sql_sym_t *>(sqlalloc(ctx_, sizeof(sql_sym_t), 0));
      sym->kind = SYM_VAR;
      sym->ordinal = col;
      sql_node_t *leaf = sqtnew(ctx_, SQL_SYM);
      leaf->symb.sym = sym;
      sqtsetchild(ctx_, list, -1, leaf);
    }
    sqtsetchild(ctx_, src, 0, list);
    return src;
  }

  static constexpr char kLib[9] = "PLANLIB ";
  sql_stmtctx_t *ctx_ = nullptr;
};

// Two unique indexes made through the layer, on (B, A) and on (A, B, C): reopened, the server's list and
// statistics (200 distinct keys each) let the key list (A, B) match the first in the other order, (C, A, B)
// the second, and no list of other columns or of another length match.
TEST_F(PlanSupServer, IndexMatchOverTheServersIndexes) {
  ASSERT_NO_FATAL_FAILURE(maketable("PS"));
  xo_member_t *m = open("PS", 0xC008);
  ASSERT_NE(m, nullptr) << all() << pendingtext();
  const int32_t ba[2] = {2, 1}, abc[3] = {1, 2, 3};
  void *ix = nullptr;
  ASSERT_EQ(xicreate(m, name32("BA").data(), 0x2, 2, ba, &ix), 0) << pendingtext();
  ASSERT_EQ(xicreate(m, name32("ABC").data(), 0x2, 3, abc, &ix), 0) << pendingtext();
  ASSERT_EQ(xoclose(m, 0), 0);

  m = open("PS", 0x1);
  ASSERT_NE(m, nullptr) << pendingtext();
  xik_key_t *list = nullptr;
  ASSERT_EQ(xikobtn(m, &list), 0) << pendingtext();
  int n = 0;
  for (const xik_key_t *k = list; k != nullptr; k = k->next) {
    ++n;
    EXPECT_NE(k->flags & XIK_UNIQUE, 0) << std::string(k->name, static_cast<size_t>(k->namelen));
    xik_stat_t st{};
    ASSERT_EQ(xikstat(m, k, &st), 0) << pendingtext();
    EXPECT_EQ(st.distinct, kRows);
  }
  ASSERT_EQ(n, 2);
  sql_tabref_t ref{};
  ref.member = m;
  ref.keys = list;
  ref.openmode = 1;
  struct Case {
    std::vector<int32_t> keys;
    int32_t want;
  } cases[] = {
      {{1, 2}, 1}, {{2, 1}, 1}, {{3, 1, 2}, 1}, {{1, 2, 3}, 1},
      {{1, 3}, 0}, {{1}, 0},    {{2}, 0},       {{1, 2, 3, 3}, 0},
  };
  for (const Case &k : cases) {
    std::string what;
    for (int32_t c : k.keys) what += std::to_string(c) + " ";
    EXPECT_EQ(sqlidxmatch(keylist(k.keys), &ref), k.want) << what;
  }

  // The storage engine reports its control word through information 26 (two 16-bit words); a member it
  // opened without record-level locking answers 2, so record-level control is switched on (word 8 and a
  // reopen), and the index list stays the one read above.
  int16_t w[4] = {};
  ASSERT_EQ(xoinfo(m, 26, w), 0);
  EXPECT_EQ(w[0], 2);
  EXPECT_EQ(sqlcntllev(ctx_, &ref), 1);
  ASSERT_EQ(xoinfo(m, 26, w), 0);
  EXPECT_EQ(w[0], 8);
  EXPECT_EQ(sqlidxmatch(keylist({1, 2}), &ref), 1);
  ASSERT_EQ(xoclose(m, 0), 0);
}

// Control levels on real members: one the engine opened with its record-level locking (control word 8)
// has record-level control whatever its options say; one opened without (word 2) keeps it off under an
// explicit CNTLLEV= option and is left as it is, and otherwise gets information 27 set to 8 and a reopen in
// the table's mode, after which information 26 answers 8 and so 1.
TEST_F(PlanSupServer, ControlLevelOfALockedMember) {
  ASSERT_NO_FATAL_FAILURE(maketable("PL"));
  struct Case {
    const char *options;
    uint16_t lockword;  // of the open
    int32_t want;
    int16_t after;  // information 26 afterwards
  } cases[] = {
      {"CNTLLEV=REC", 0x8, 1, 8},
      {nullptr, 0x8, 1, 8},
      {"CNTLLEV=REC", 0, 0, 2},
      {"CNTLLEV  =MEM", 0, 0, 2},
      {"LOCKING CNTLLEV = REC", 0, 0, 2},
      {"CNTLLEVX", 0, 1, 8},
      {nullptr, 0, 1, 8},
  };
  for (const Case &k : cases) {
    const std::string what = std::string(k.options != nullptr ? k.options : "(none)") + " " + std::to_string(k.lockword);
    xo_member_t *m = open("PL", 0x1, k.lockword);
    ASSERT_NE(m, nullptr) << pendingtext();
    int16_t w[4] = {};
    ASSERT_EQ(xoinfo(m, 26, w), 0);
    ASSERT_EQ(w[0], k.lockword != 0 ? 8 : 2) << what;
    std::string opts = k.options != nullptr ? k.options : "";
    sql_tabref_t ref{};
    ref.member = m;
    ref.openmode = 1;
    ref.opttext = k.options != nullptr ? opts.data() : nullptr;
    ref.optlen = static_cast<int16_t>(opts.size());
    EXPECT_EQ(sqlcntllev(ctx_, &ref), k.want) << what << "\n" << all() << pendingtext();
    std::memset(w, 0, sizeof w);
    ASSERT_EQ(xoinfo(m, 26, w), 0);
    EXPECT_EQ(w[0], k.after) << what;
    // The member still reads its rows after the reopen.
    void *row = nullptr;
    int32_t rows = 0;
    while (xoread(m, &row) == 0) ++rows;
    EXPECT_EQ(rows, kRows) << what;
    ASSERT_EQ(xoclose(m, 0), 0);
  }
}

}  // namespace
