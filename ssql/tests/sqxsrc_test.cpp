// The table source over real tables of a domain served by a supervisor and its data server on 127.0.0.1,
// opened through the member layer: the steps are made here as the planner makes them (the source node
// with its table leaf, column list and WHERE, the step's output columns and record). A WHERE handed to the
// engine with outer references as constants, INOBS, the keep push at 95 % and 96 % of the row, the declared
// order check, the WHERE cache of a source in a correlated sub-query (its table read once, its stream a
// 0600 file without a name, released at term and when the cache cannot be built), the correlated index,
// the IN predicate of action 1028 read from the first row again, and the keyed set-up and positioning.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlctxfix.h"
#include "sqlexec.h"
#include "sqlphase.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxsrc.h"
#include "sqxstep.h"
#include "whnode.h"
#include "winiowrap.h"
#include "xiindex.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

constexpr char kLib[9] = "SRCLIB  ";
constexpr int32_t kRows = 100;

// The descriptors of this process open on a file whose name is gone, with their targets.
std::vector<std::string> deletedfds() {
  WINcloseidle();  // a file's descriptor is closed by the file layer's closing thread
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string t = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && t.find("/vorn_") != std::string::npos) out.push_back(e.path().string() + " " + t);
  }
  return out;
}

class SrcServer : public RealServer {
 protected:
  // T(K, G, S): K = 1 .. 100, G = K mod 10, S = "s" and K in three digits (8 characters). W(A, B, C, D) of
  // 100 bytes: A a number, B 87 characters, C 1, D 4.
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(cols[2], "S", DA_VT_CHAR, 16, 8, 3);
    std::vector<std::string> rows;
    for (int i = 1; i <= kRows; ++i) {
      std::string r(24, ' ');
      const double k = i, g = i % 10;
      std::memcpy(r.data(), &k, 8);
      std::memcpy(r.data() + 8, &g, 8);
      char s[9];
      std::snprintf(s, sizeof s, "s%03d    ", i);
      std::memcpy(r.data() + 16, s, 8);
      rows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows, "alice", 1024));  // segments: indexes can be made
    std::vector<da_namestr_t> wc(4);
    dasample::column(wc[0], "A", DA_VT_NUM, 0, 8, 1);
    dasample::column(wc[1], "B", DA_VT_CHAR, 8, 87, 2);
    dasample::column(wc[2], "C", DA_VT_CHAR, 95, 1, 3);
    dasample::column(wc[3], "D", DA_VT_CHAR, 96, 4, 4);
    std::vector<std::string> wrows;
    for (int i = 1; i <= 3; ++i) {
      std::string r(100, 'x');
      const double a = i;
      std::memcpy(r.data(), &a, 8);
      wrows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "W", wc, wrows));
    std::vector<da_namestr_t> uc(2);
    dasample::column(uc[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(uc[1], "S", DA_VT_CHAR, 8, 8, 2);
    for (const char *name : {"U", "V", "X"}) {
      std::vector<std::string> urows;
      for (int i = 1; i <= 3; ++i) {
        std::string r(16, ' ');
        const double k = i;
        std::memcpy(r.data(), &k, 8);
        r[8] = static_cast<char>('a' + i - 1);
        urows.push_back(r);
      }
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", name, uc, urows, "alice", 1024));
    }
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sqlphaseinit();  // the dispatcher a request row is run through the plan with
    ctxfix.start();
    ctx = ctxfix.ctx;
    ctx->opts.inobs = -1;
    xpsinkget(&oldsink_, &olduser_);
    (void)xpsinkset([](void *user, int, const char *text, int32_t len) {
      static_cast<std::vector<std::string> *>(user)->emplace_back(text + 1, static_cast<size_t>(len - 1));
    }, &msgs);
  }
  void TearDown() override {
    (void)xpsinkset(oldsink_, olduser_);
    for (xo_member_t *m : members) EXPECT_EQ(xoclose(m, 0), 0);
    ctxfix.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }

  static std::string name32(const char *n) {
    std::string s(32, ' ');
    std::memcpy(s.data(), n, std::strlen(n));
    return s;
  }
  xo_member_t *openmember(const char *name, uint32_t flags, const char *lib = kLib) {
    xo_openreq_t req{};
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

  // A source over table `name` (opened to read): its table entry, node (column list in child 0, table leaf
  // in child 1) and step with an output record of the listed columns, in their order.
  struct Src {
    sql_opentab_t tab{};
    sql_node_t *node = nullptr;
    sqx_step_t *step = nullptr;
    std::vector<sqx_colent_t> cols;
    std::vector<char> rec;
  };
  Src *source(const char *name, const std::vector<int32_t> &colnums, const char *lib = kLib) {
    auto *s = new Src;
    srcs.emplace_back(s);
    xo_member_t *m = openmember(name, 0x1, lib);
    if (m == nullptr) return s;
    members.push_back(m);
    std::memcpy(s->tab.libref, lib, 8);
    std::memset(s->tab.name, ' ', 32);
    std::memcpy(s->tab.name, name, std::strlen(name));
    s->tab.namelen = static_cast<int16_t>(std::strlen(name));
    s->tab.member = m;
    s->tab.openmode = 1;
    // Each source its own table number, so that its column symbols are its own.
    s->tab.tabno = static_cast<int32_t>(srcs.size() - 1) % 32 + 1;
    s->tab.tabbit = 1 << (s->tab.tabno - 1);
    s->node = sqtnew(ctx, SQL_SRC);
    sql_node_t *list = sqtnew(ctx, SQL_OBJ);
    int64_t off = 0;
    for (int32_t n : colnums) {
      sql_node_t *leaf = colref(s, n);
      sqtsetchild(ctx, list, -1, leaf);
      const sql_sym_t *sym = sqlsymof(leaf);
      sqx_colent_t c{};
      c.sym = const_cast<sql_sym_t *>(sym);
      c.length = sym->length;
      c.type = sym->type;
      c.offset = off;
      c.offset2 = off;
      off += sym->length;
      s->cols.push_back(c);
    }
    sql_node_t *tabl = sqtnew(ctx, SQL_TABL);
    tabl->tabl.tabref = &s->tab;
    sqtsetchild(ctx, s->node, 0, list);
    sqtsetchild(ctx, s->node, 1, tabl);
    s->rec.assign(static_cast<size_t>(std::max<int64_t>(off, 8)), 0);
    s->step = sqxstepnew(ctx, s->node);
    s->step->method = sqxsrc;
    s->step->outcols = s->cols.data();
    s->step->noutcols = static_cast<int32_t>(s->cols.size());
    s->step->outrec = s->rec.data();
    s->step->reclen = off;
    return s;
  }
  // A SYM leaf of column n of the source's table.
  sql_node_t *colref(Src *s, int32_t n) {
    void *d = nullptr;
    EXPECT_EQ(xvname(s->tab.member, n, &d), 0);
    auto *col = static_cast<xv_var_t *>(d);
    sql_node_t *leaf = sqtnew(ctx, SQL_NAME);
    const int32_t typelen = col->flag[0] == 1 ? -col->length : col->length;
    sqlsymvar(ctx, leaf, col->name, col->namelen, n, &s->tab, typelen, col);
    return leaf;
  }
  sql_node_t *num(double v) {
    sql_node_t *n = sqtnew(ctx, SQL_LITN);
    n->litn.value = v;
    return n;
  }
  sql_node_t *str(const char *text) {
    sql_node_t *n = sqtnew(ctx, SQL_LITC);
    n->litc.length = static_cast<int32_t>(std::strlen(text));
    std::memcpy(n->litc.buf, text, static_cast<size_t>(n->litc.length));
    n->litc.text = n->litc.buf;
    n->vtype = static_cast<int16_t>(n->litc.length);
    return n;
  }
  sql_node_t *op(int16_t code, std::initializer_list<sql_node_t *> kids) {
    sql_node_t *n = sqtnew(ctx, code);
    for (sql_node_t *k : kids) sqtsetchild(ctx, n, -1, k);
    return n;
  }
  sql_node_t *outer(int16_t k) {
    sql_node_t *n = sqtnew(ctx, SQL_SUBP);
    n->subp.value = k;
    return n;
  }
  // An enclosing correlated sub-query step whose one correlated column (a number) is `value`.
  void correlate(Src *s, double value) {
    if (sq_ == nullptr) {
      sq_ = sqxstepnew(ctx, sqtnew(ctx, SQL_SUBQ));
      sqcol_ = sqx_colent_t{};
      sqcol_.length = 8;
      sqcol_.type = 1;
      sq_->carcols = &sqcol_;
      sq_->ncarcols = 1;
      sq_->workbuf = sqbuf_;
    }
    std::memcpy(sqbuf_, &value, 8);
    s->step->subqstep = sq_;
  }
  void setouter(double value) { std::memcpy(sqbuf_, &value, 8); }

  hs_rc_t act(Src *s, int32_t action) { return sqxsrc(action, s->node, 0); }
  // The first output column (a number) of every row getrec delivers until it answers something else,
  // which goes to *end.
  std::vector<double> readall(Src *s, hs_rc_t *end = nullptr) {
    std::vector<double> out;
    hs_rc_t rc;
    while ((rc = act(s, 3)) == 0) {
      double v;
      std::memcpy(&v, s->rec.data(), 8);
      out.push_back(v);
    }
    if (end != nullptr) *end = rc;
    return out;
  }
  static std::vector<double> seq(int from, int to, int step = 1) {
    std::vector<double> v;
    for (int i = from; i <= to; i += step) v.push_back(i);
    return v;
  }
  // Whether a line of the test is SQL message `number` with these arguments.
  template <class... A>
  bool sawmsg(int32_t number, const A &...args) const {
    char buf[512];
    const int32_t n = xpgmsg(buf, sizeof buf, SQL_MSGGROUP, number, args...);
    if (n <= 0) return false;
    std::string want(buf, static_cast<size_t>(n));
    while (!want.empty() && want.back() == ' ') want.pop_back();
    for (const std::string &l : msgs)
      if (l.find(want.substr(want.size() > 20 ? want.size() - 20 : 0)) != std::string::npos) return true;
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
  std::vector<xo_member_t *> members;
  std::vector<std::unique_ptr<Src>> srcs;
  std::vector<std::string> msgs;
  sqx_step_t *sq_ = nullptr;
  sqx_colent_t sqcol_{};
  char sqbuf_[8]{};
  xp_sink_t oldsink_ = nullptr;
  void *olduser_ = nullptr;
};

// The engine filters by the attached WHERE; AND, OR, NOT, IN and BETWEEN over the columns; a constant
// false attaches nothing and delivers no row; the row after the last answers 1 and the step's end flag.
TEST_F(SrcServer, WhereHandedToTheEngine) {
  const struct {
    const char *name;
    std::function<sql_node_t *(Src *)> where;
    std::vector<double> want;
  } cases[] = {
      {"none", [](Src *) { return nullptr; }, seq(1, kRows)},
      {"G = 3", [&](Src *s) { return op(SQL_CEQ, {colref(s, 2), num(3)}); }, seq(3, kRows, 10)},
      {"G = 3 and K > 50",
       [&](Src *s) { return op(SQL_LAND, {op(SQL_CEQ, {colref(s, 2), num(3)}), op(SQL_CGT, {colref(s, 1), num(50)})}); },
       seq(53, kRows, 10)},
      {"K < 3 or K > 98", [&](Src *s) { return op(SQL_LOR, {op(SQL_CLT, {colref(s, 1), num(3)}), op(SQL_CGT, {colref(s, 1), num(98)})}); },
       {1, 2, 99, 100}},
      {"not K > 2", [&](Src *s) { return op(SQL_LNOT, {op(SQL_CGT, {colref(s, 1), num(2)})}); }, {1, 2}},
      {"K between 10 and 12", [&](Src *s) { return op(SQL_BETW, {colref(s, 1), num(10), num(12)}); }, {10, 11, 12}},
      {"K in (7, 3, 70)", [&](Src *s) { return op(SQL_IN, {colref(s, 1), op(SQL_FLST, {num(7), num(3), num(70)})}); },
       {3, 7, 70}},
      {"constant false", [&](Src *) { return num(0); }, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Src *s = source("T", {1, 3});
    ASSERT_NE(s->step, nullptr);
    if (sql_node_t *w = c.where(s)) sqtsetchild(ctx, s->node, 2, w);
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said() << pendingtext();
    hs_rc_t end = 0;
    EXPECT_EQ(readall(s, &end), c.want) << said();
    EXPECT_EQ(end, 1);
    EXPECT_EQ(s->step->eof, 1);
    EXPECT_EQ(act(s, 3), 1);  // still at the end
    EXPECT_EQ(act(s, 4), 0);
    EXPECT_EQ(act(s, 5), 0);
  }
}

// The second output column is the character column S, moved byte for byte with the get plan.
TEST_F(SrcServer, OutputRecordHoldsTheListedColumns) {
  Src *s = source("T", {1, 3});
  sqtsetchild(ctx, s->node, 2, op(SQL_CEQ, {colref(s, 1), num(42)}));
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ASSERT_EQ(act(s, 3), 0) << said();
  double k;
  std::memcpy(&k, s->rec.data(), 8);
  EXPECT_EQ(k, 42);
  EXPECT_EQ(std::string(s->rec.data() + 8, 8), "s042    ");
  EXPECT_EQ(act(s, 3), 1);
}

// INOBS: 2 delivers exactly two rows and then message 481 once; 0 delivers none.
TEST_F(SrcServer, InobsLimitsTheRowsRead) {
  for (int64_t limit : {2, 0, 1}) {
    SCOPED_TRACE(limit);
    msgs.clear();
    ctx->opts.inobs = limit;
    ctx->status = 0;
    Src *s = source("T", {1});
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    hs_rc_t end = 0;
    EXPECT_EQ(readall(s, &end), seq(1, static_cast<int>(limit))) << said();
    EXPECT_EQ(end, 1);
    EXPECT_EQ(act(s, 3), 1);
    int n481 = 0;
    for (const std::string &l : msgs)
      if (l.find("INOBS=") != std::string::npos) ++n481;
    EXPECT_EQ(n481, 1) << said();
    EXPECT_NE(ctx->status & SQL_ST_WARN, 0);
  }
}

// The keep push: the listed columns of W take 95 bytes of its 100 (pushed) or 96 (not pushed); NOKEEP and
// the node's flag 0x20 forbid it. The rows read are the same either way.
TEST_F(SrcServer, KeepPushUpToNinetyFivePercent) {
  ctx->opts.optflags |= 0x20;  // _PLAN
  const struct {
    const char *name;
    std::vector<int32_t> cols;
    int64_t opt2;
    int16_t lflags;
    int32_t kept;
  } cases[] = {
      {"95 %", {1, 2}, 0, 0, 1},
      {"96 %", {1, 2, 3}, 0, 0, 0},
      {"95 %, NOKEEP", {1, 2}, SQL_OPT2_NOKEEP, 0, 0},
      {"95 %, node forbids", {1, 2}, 0, 0x20, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    msgs.clear();
    ctx->opts.optflags2 = SQL_OPTFLAGS2_DEFAULT | c.opt2;
    Src *s = source("W", c.cols);
    s->node->lflags = c.lflags;
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    EXPECT_EQ(sqxsrckept(s->step), c.kept);
    EXPECT_EQ(saw("SQXSRC Keep pushed for src step for table W"), c.kept == 1) << said();
    EXPECT_EQ(readall(s), seq(1, 3)) << said();
    double a;
    std::memcpy(&a, s->rec.data(), 8);
    EXPECT_EQ(std::string(s->rec.data() + 8, 87), std::string(87, 'x'));
  }
}

// A table declaring K descending delivers K ascending: 667 at the second row (636 with the alias), -3.
// Declared ascending, every row passes.
TEST_F(SrcServer, DeclaredOrderIsChecked) {
  const struct {
    const char *name;
    int32_t key;
    const char *alias;
    int32_t rows;
    int32_t msg;
  } cases[] = {
      {"ascending", 1, "", kRows, 0},
      {"descending", -1, "", 1, 667},
      {"descending, alias", -1, "TT", 1, 636},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    msgs.clear();
    Src *s = source("T", {1, 2});
    int32_t key = c.key;
    sql_sortinfo_t si{};
    si.nkeys = 1;
    si.keys = &key;
    s->tab.sortinfo = &si;
    s->tab.flags |= SQL_TREF_ORDERED | SQL_TREF_ORDKIND4;
    std::memcpy(s->tab.alias, c.alias, std::strlen(c.alias));
    s->tab.aliaslen = static_cast<int16_t>(std::strlen(c.alias));
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    hs_rc_t end = 0;
    EXPECT_EQ(static_cast<int32_t>(readall(s, &end).size()), c.rows);
    EXPECT_EQ(end, c.msg == 0 ? 1 : -3);
    if (c.msg == 667) {
      EXPECT_TRUE(sawmsg(667, "SRCLIB", "T")) << said();
    }
    if (c.msg == 636) {
      EXPECT_TRUE(sawmsg(636, "SRCLIB", "T", "TT")) << said();
    }
    EXPECT_EQ(act(s, 5), 0);
  }
}

// Keys that repeat: a step that promises distinct rows on a sort order whose keys are declared unique fails
// with 667 at the repeated key; without either promise equal keys are in order. A declared key the step does
// not deliver ends the keys that are checked (G alone is not ordered in a table sorted by K, G).
TEST_F(SrcServer, DeclaredUniqueKeysAndUndeliveredKeys) {
  const struct {
    const char *name;
    std::vector<int32_t> keys;
    unsigned char sortflags;
    int32_t ordflags;
    std::vector<int32_t> cols;
    bool where;  // K in (3, 13): two rows of G = 3
    int32_t rows;
    hs_rc_t end;
  } cases[] = {
      {"unique keys repeat", {2}, 0x80, 1, {1, 2}, true, 1, -3},
      {"the step promises nothing", {2}, 0x80, 0, {1, 2}, true, 2, 1},
      {"the keys are not declared unique", {2}, 0, 1, {1, 2}, true, 2, 1},
      {"unique keys that do not repeat", {1}, 0x80, 1, {1, 2}, false, kRows, 1},
      {"the first key is not delivered", {1, 2}, 0, 0, {2}, false, kRows, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    msgs.clear();
    Src *s = source("T", c.cols);
    std::vector<int32_t> keys = c.keys;
    sql_sortinfo_t si{};
    si.flags = c.sortflags;
    si.nkeys = static_cast<int32_t>(keys.size());
    si.keys = keys.data();
    s->tab.sortinfo = &si;
    s->tab.flags |= SQL_TREF_ORDERED | SQL_TREF_ORDKIND4;
    s->step->ordflags = c.ordflags;
    if (c.where) sqtsetchild(ctx, s->node, 2, op(SQL_IN, {colref(s, 1), op(SQL_FLST, {num(3), num(13)})}));
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    hs_rc_t end = 0;
    EXPECT_EQ(static_cast<int32_t>(readall(s, &end).size()), c.rows) << said();
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(sawmsg(667, "SRCLIB", "T"), c.end == -3) << said();
    EXPECT_EQ(act(s, 5), 0);
  }
}

// A filtered source inside a correlated sub-query is read from its table once: the qualifying rows go to
// the cache, and every reopen for the next outer row replays them from the start.
TEST_F(SrcServer, CorrelatedSourceReadsItsTableOnce) {
  Src *s = source("T", {1, 3});
  sqtsetchild(ctx, s->node, 2, op(SQL_CEQ, {colref(s, 2), num(3)}));
  correlate(s, 1);
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  EXPECT_EQ(sqxsrccached(s->step), 1) << said();
  const int64_t reads = sqxsrcreads(s->step);
  EXPECT_EQ(reads, 10);
  for (int outer = 1; outer <= 5; ++outer) {
    setouter(outer);
    if (outer > 1) {
      ASSERT_EQ(act(s, 9), 0) << said();
    }
    std::vector<double> got;
    hs_rc_t rc;
    while ((rc = act(s, 3)) == 0) {
      double k;
      std::memcpy(&k, s->rec.data(), 8);
      got.push_back(k);
      EXPECT_EQ(std::string(s->rec.data() + 8, 1), "s");
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(got, seq(3, kRows, 10));
  }
  EXPECT_EQ(sqxsrcreads(s->step), reads);  // no further read of the table
  EXPECT_EQ(act(s, 5), 0);
}

// The cache's stream is a file of mode 0600 whose name is gone from the start; term releases it.
TEST_F(SrcServer, CacheStreamIsPrivateAndReleased) {
  const std::vector<std::string> before = deletedfds();
  Src *s = source("T", {1});
  sqtsetchild(ctx, s->node, 2, op(SQL_CGT, {colref(s, 1), num(90)}));
  correlate(s, 1);
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ASSERT_EQ(sqxsrccached(s->step), 1);
  std::vector<std::string> now = deletedfds();
  ASSERT_EQ(now.size(), before.size() + 1) << testing::PrintToString(now);
  std::string mine;
  for (const std::string &f : now)
    if (std::find(before.begin(), before.end(), f) == before.end()) mine = f;
  EXPECT_NE(mine.find("(deleted)"), std::string::npos) << mine;
  const std::string fd = mine.substr(0, mine.find(' '));
  struct stat sb{};
  ASSERT_EQ(stat(fd.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(sb.st_nlink, 0u);
  EXPECT_EQ(readall(s), seq(91, kRows));
  EXPECT_EQ(act(s, 5), 0);
  EXPECT_EQ(deletedfds(), before);
}

// A cache that cannot be built (its WHERE names a column of another table) is dropped with its stream:
// the message, no file left, and the source goes on without a cache (its attach then fails the read).
TEST_F(SrcServer, CacheFailureReleasesTheStream) {
  const std::vector<std::string> before = deletedfds();
  Src *other = source("W", {1});
  Src *s = source("T", {1});
  sqtsetchild(ctx, s->node, 2, op(SQL_CEQ, {colref(other, 1), num(1)}));
  correlate(s, 1);
  ASSERT_EQ(act(s, 1), 0);
  EXPECT_EQ(act(s, 2), 0) << said();
  EXPECT_EQ(sqxsrccached(s->step), 0);
  EXPECT_TRUE(saw("Unable to cache WHERE clause on table T")) << said();
  EXPECT_EQ(deletedfds(), before);
  EXPECT_EQ(act(s, 3), -3);
  EXPECT_EQ(act(s, 5), 0);
}

// A correlated equality K = outer value: the index on K alone wins over the one on (K, G) and serves each
// outer value with its one row; NOXSRCOPT leaves the WHERE to the engine with the value as a constant.
TEST_F(SrcServer, CorrelatedIndexOrConstant) {
  {
    xo_member_t *m = openmember("T", 0xC008);
    ASSERT_NE(m, nullptr);
    const int32_t kg[2] = {1, 2}, k[1] = {1};
    void *ix = nullptr;
    ASSERT_EQ(xicreate(m, name32("KG").data(), 0, 2, kg, &ix), 0) << pendingtext();
    ASSERT_EQ(xicreate(m, name32("K").data(), 0, 1, k, &ix), 0) << pendingtext();
    ASSERT_EQ(xoclose(m, 0), 0);
  }
  ctx->opts.optflags |= 0x20;
  for (int64_t opt2 : {int64_t{0}, SQL_OPT2_NOXSRCOPT}) {
    SCOPED_TRACE(opt2);
    msgs.clear();
    ctx->opts.optflags2 = SQL_OPTFLAGS2_DEFAULT | opt2;
    Src *s = source("T", {1, 2});
    sqtsetchild(ctx, s->node, 3, op(SQL_CEQ, {colref(s, 1), outer(1)}));
    correlate(s, 7);
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    EXPECT_EQ(sqxsrccorrix(s->step), opt2 == 0 ? 1 : 0);
    EXPECT_EQ(saw("sqxsrc: CORRELATED INDEX ON TABLE=T"), opt2 == 0) << said();
    EXPECT_EQ(sqxsrccached(s->step), 0);
    for (double v : {7.0, 42.0, 1000.0}) {
      setouter(v);
      if (v != 7.0) {
        ASSERT_EQ(act(s, 9), 0) << said();
      }
      const std::vector<double> want = v <= kRows ? std::vector<double>{v} : std::vector<double>{};
      EXPECT_EQ(readall(s), want) << v << said() << pendingtext();
    }
    EXPECT_EQ(act(s, 5), 0);
  }
}

// Action 1028 after the probe row was read: the WHERE with the IN predicate is attached again and reading
// starts from the first row, so the probe row comes back once, with the rows the predicate keeps.
TEST_F(SrcServer, InPredicateReadsFromTheFirstRowAgain) {
  Src *s = source("T", {1});
  sqtsetchild(ctx, s->node, 2, op(SQL_CLE, {colref(s, 1), num(50)}));
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ASSERT_EQ(act(s, 3), 0);
  double probe;
  std::memcpy(&probe, s->rec.data(), 8);
  EXPECT_EQ(probe, 1);
  s->step->inpred = op(SQL_IN, {colref(s, 1), op(SQL_FLST, {num(1), num(30), num(60)})});
  EXPECT_EQ(act(s, SQX_ACT_INPRED), 0) << said();
  EXPECT_EQ(readall(s), (std::vector<double>{1, 30})) << said();
  EXPECT_EQ(act(s, 5), 0);
}

// The hash join's form of the IN list: one value-array leaf (code 30) of ascending numbers under SQL_SET.
TEST_F(SrcServer, InPredicateOfAValueArray) {
  Src *s = source("T", {1});
  sqtsetchild(ctx, s->node, 2, op(SQL_CLE, {colref(s, 1), num(50)}));
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ASSERT_EQ(act(s, 3), 0);
  sql_node_t *leaf = sqtnew(ctx, 30);
  static double values[] = {-0.0, 1, 30, 60};
  leaf->nums.count = 4;
  leaf->nums.values = values;
  s->step->inpred = op(SQL_IN, {colref(s, 1), op(SQL_SET, {leaf})});
  EXPECT_EQ(act(s, SQX_ACT_INPRED), 0) << said();
  EXPECT_EQ(readall(s), (std::vector<double>{1, 30})) << said();
  EXPECT_EQ(act(s, 5), 0);
}

// Keyed set-up and positioning for an index join: each key's rows and then end of data; a WHERE that is
// a constant false answers end of data to the set-up and every position. An unknown action gives 484.
TEST_F(SrcServer, KeyedPositionsOfAnIndexJoin) {
  {
    xo_member_t *m = openmember("T", 0xC008);
    ASSERT_NE(m, nullptr);
    const int32_t g[1] = {2};
    void *ix = nullptr;
    ASSERT_EQ(xicreate(m, name32("G").data(), 0, 1, g, &ix), 0) << pendingtext();
    ASSERT_EQ(xoclose(m, 0), 0);
  }
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    Src *s = source("T", {1, 2});
    if (empty) sqtsetchild(ctx, s->node, 2, num(0));
    xik_key_t *list = nullptr;
    ASSERT_EQ(xikobtn(s->tab.member, &list), 0);
    xik_key_t *ix = list;
    while (ix != nullptr && std::string(ix->name, 1) != "G") ix = ix->next;
    ASSERT_NE(ix, nullptr);
    double value = 0;
    const void *values[1] = {&value};
    const int32_t colnums[1] = {2}, widths[1] = {8}, types[1] = {1};
    std::vector<char> key(static_cast<size_t>(ix->keylen));
    sqx_srclkup_t lk{};
    lk.member = s->tab.member;
    lk.index = ix;
    lk.nkeys = 1;
    lk.colnums = colnums;
    lk.values = values;
    lk.widths = widths;
    lk.types = types;
    lk.keybuf = key.data();
    s->step->srclkup = &lk;
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, SQX_ACT_KEYSETUP), empty ? 1 : 0) << said() << pendingtext();
    for (double g : {4.0, 0.0, 11.0}) {
      value = g;
      if (!empty) {
        ASSERT_EQ(xkeyfill(lk.keyset, nullptr, key.data()), 0);
      }
      ASSERT_EQ(act(s, SQX_ACT_KEYPOS), empty ? 1 : 0) << said() << pendingtext();
      std::vector<double> got;
      hs_rc_t rc;
      while ((rc = act(s, 3)) == 0) {
        double v;
        std::memcpy(&v, s->rec.data() + 8, 8);
        got.push_back(v);
      }
      EXPECT_EQ(rc, 1);
      EXPECT_EQ(got, std::vector<double>(empty || g > 9 ? 0 : 10, g)) << g << said() << pendingtext();
    }
    msgs.clear();
    EXPECT_EQ(sqxsrc(77, s->node, 5), 5);
    EXPECT_TRUE(sawmsg(484, 77)) << said();
    EXPECT_EQ(act(s, 5), 0);
    EXPECT_EQ(s->step->srclkup, nullptr);
  }
}

// A member whose engine takes no clause (its WHERE operation answers 0x40002) delivers every row: the
// source filters them by the attached WHERE, read from the table and from a correlated source's cache.
TEST_F(SrcServer, UnfilteredMemberIsFilteredHere) {
  for (bool corr : {false, true}) {
    SCOPED_TRACE(corr);
    Src *s = source("T", {1});
    xo_member_t *m = s->tab.member;
    hpde_vector_t *real = m->vector;
    hpde_vector_t noclause = *real;
    noclause.slot[HPDE_WHERE] = reinterpret_cast<hpde_fn_t>(+[](void *, wh_node_t *) -> hs_rc_t { return hs_rc(0x40002); });
    m->vector = &noclause;
    sqtsetchild(ctx, s->node, 2, op(SQL_LAND, {op(SQL_CEQ, {colref(s, 2), num(4)}), op(SQL_CLT, {colref(s, 1), num(40)})}));
    if (corr) correlate(s, 1);
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    EXPECT_EQ(sqxsrccached(s->step), corr ? 1 : 0);
    hs_rc_t end = 0;
    EXPECT_EQ(readall(s, &end), (std::vector<double>{4, 14, 24, 34})) << said();
    EXPECT_EQ(end, 1);
    EXPECT_EQ(sqxsrcreads(s->step), kRows);  // every row came from the table
    if (corr) {
      ASSERT_EQ(act(s, 9), 0);
      EXPECT_EQ(readall(s), (std::vector<double>{4, 14, 24, 34}));
    }
    EXPECT_EQ(act(s, 5), 0);
    m->vector = real;
  }
}

// The parts of a source's WHERE are copied, their outer references made constants, and normalised as one
// tree before the member gets it: an OR chain on one column reaches the engine as one IN over a value set;
// a node WHERE and a correlated WHERE that contradict each other for the current outer value empty the
// source without a read, and for the next outer value they fold into one condition the rows are read by.
TEST_F(SrcServer, CopiedWhereIsNormalised) {
  {
    Src *s = source("T", {1});
    sqtsetchild(ctx, s->node, 2,
                op(SQL_LOR, {op(SQL_CEQ, {colref(s, 1), num(70)}), op(SQL_CEQ, {colref(s, 1), num(3)}),
                             op(SQL_CEQ, {colref(s, 1), num(7)})}));
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    EXPECT_EQ(readall(s), (std::vector<double>{3, 7, 70})) << said();
    const wh_node_t *w = s->tab.member->where;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->kind, SQL_IN);
    EXPECT_EQ(sqxsrcreads(s->step), 3);
    EXPECT_EQ(act(s, 5), 0);
  }
  // A member whose engine takes no clause reads every row unless the source knows it is empty.
  Src *s = source("T", {1});
  xo_member_t *m = s->tab.member;
  hpde_vector_t *real = m->vector;
  hpde_vector_t noclause = *real;
  noclause.slot[HPDE_WHERE] = reinterpret_cast<hpde_fn_t>(+[](void *, wh_node_t *) -> hs_rc_t { return hs_rc(0x40002); });
  m->vector = &noclause;
  sqtsetchild(ctx, s->node, 2, op(SQL_CGT, {colref(s, 1), num(50)}));
  sqtsetchild(ctx, s->node, 3, op(SQL_CLT, {colref(s, 1), outer(1)}));
  correlate(s, 40);
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  hs_rc_t end = 0;
  EXPECT_EQ(readall(s, &end), std::vector<double>{}) << said();
  EXPECT_EQ(end, 1);
  EXPECT_EQ(sqxsrcreads(s->step), 0);  // K > 50 and K < 40: nothing was read
  setouter(60);
  ASSERT_EQ(act(s, 9), 0) << said();
  EXPECT_EQ(readall(s, &end), seq(51, 59)) << said();
  EXPECT_EQ(end, 1);
  EXPECT_EQ(sqxsrcreads(s->step), kRows);
  EXPECT_EQ(act(s, 5), 0);
  m->vector = real;
}

// The same table through a library assigned with FASTOPT=YES, so that the clause goes over the wire to the
// data server: the server filters (only the qualifying rows are read), outer values travel as constants.
TEST_F(SrcServer, WhereGoesOverTheWire) {
  constexpr char kWire[9] = "SRCWIRE ";
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123' FASTOPT=YES";
  std::string dom = "dom2";
  ASSERT_EQ(xhlassign(kWire, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  {
    Src *s = source("T", {1, 3}, kWire);
    ASSERT_NE(s->step, nullptr);
    sqtsetchild(ctx, s->node, 2,
                op(SQL_LAND, {op(SQL_CEQ, {colref(s, 2), num(3)}), op(SQL_CGT, {colref(s, 1), num(50)})}));
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said() << pendingtext();
    EXPECT_EQ(readall(s), seq(53, kRows, 10)) << said();
    EXPECT_EQ(sqxsrcreads(s->step), 5);
    EXPECT_EQ(act(s, 5), 0);
  }
  {
    ctx->opts.optflags2 = SQL_OPTFLAGS2_DEFAULT | SQL_OPT2_NOXSRCOPT;
    Src *s = source("T", {1}, kWire);
    sqtsetchild(ctx, s->node, 3, op(SQL_CEQ, {colref(s, 1), outer(1)}));
    correlate(s, 12);
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said();
    for (double v : {12.0, 77.0}) {
      setouter(v);
      if (v != 12.0) {
        ASSERT_EQ(act(s, 9), 0) << said();
      }
      EXPECT_EQ(readall(s), std::vector<double>{v}) << said() << pendingtext();
    }
    EXPECT_EQ(sqxsrcreads(s->step), 2);
    EXPECT_EQ(act(s, 5), 0);
  }
  for (xo_member_t *m : members) EXPECT_EQ(xoclose(m, 0), 0);
  members.clear();
  EXPECT_EQ(xhldasgn(kWire), 0);
}

// The status the member's WHERE operation gave the last clause.
hpde_where_fn g_realwhere = nullptr;
hs_rc_t g_wherestatus = -1;
hs_rc_t loggedwhere(void *memh, wh_node_t *tree) {
  g_wherestatus = g_realwhere(memh, tree);
  return g_wherestatus;
}

// S LIKE '%5%' (19 of the 100 rows) is filtered where the clause goes: by the data server over the wire
// (FASTOPT=YES: the server's answer 1 or 2, only the 19 rows sent) and by the local bridge in process; in
// both the member answers 0, so the source never filters it row by row.
TEST_F(SrcServer, LikeIsFilteredWhereTheClauseGoes) {
  constexpr char kWire[9] = "SRCWIRE ";
  const std::string opts = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) +
                           "' USER='alice' PASSWORD='Alice123' FASTOPT=YES";
  std::string dom = "dom2";
  ASSERT_EQ(xhlassign(kWire, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str()), 0)
      << all() << pendingtext();
  std::vector<double> want;
  for (int i = 1; i <= kRows; ++i)
    if (std::to_string(i).find('5') != std::string::npos) want.push_back(i);
  ASSERT_EQ(want.size(), 19u);
  for (const char *lib : {kWire, kLib}) {
    SCOPED_TRACE(lib);
    Src *s = source("T", {1, 3}, lib);
    ASSERT_NE(s->step, nullptr);
    xo_member_t *m = s->tab.member;
    hpde_vector_t *real = m->vector;
    hpde_vector_t logged = *real;
    g_realwhere = hpde_slot<hpde_where_fn>(real, HPDE_WHERE);
    ASSERT_NE(g_realwhere, nullptr);
    logged.slot[HPDE_WHERE] = reinterpret_cast<hpde_fn_t>(&loggedwhere);
    m->vector = &logged;
    g_wherestatus = -1;
    sqtsetchild(ctx, s->node, 2, op(SQL_LIKE, {colref(s, 3), str("%5%")}));
    ASSERT_EQ(act(s, 1), 0);
    ASSERT_EQ(act(s, 2), 0) << said() << pendingtext();
    EXPECT_EQ(readall(s), want) << said();
    EXPECT_EQ(g_wherestatus, 0) << said();
    EXPECT_EQ(sqxsrcreads(s->step), 19);  // only the qualifying rows left the table layer
    EXPECT_EQ(act(s, 5), 0);
    m->vector = real;
  }
  for (xo_member_t *m : members) EXPECT_EQ(xoclose(m, 0), 0);
  members.clear();
  EXPECT_EQ(xhldasgn(kWire), 0);
}

// Row-request mode on U: the member reopened for update, the current row noted, updated from the request
// row, the next one deleted, a row added; the request row copied into the output record (25). The table then
// holds the changed rows.
TEST_F(SrcServer, RowRequestsChangeTheTable) {
  Src *s = source("U", {1, 2});
  ctx->stmt = s->node;
  std::vector<char> rq(16, ' ');
  ctx->rqrow = rq.data();
  auto request = [&](double k, const char *text) {
    std::memset(rq.data(), ' ', 16);
    std::memcpy(rq.data(), &k, 8);
    std::memcpy(rq.data() + 8, text, std::strlen(text));
  };
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ctx->rqmode = 2;
  ctx->rqstatus = -1;
  EXPECT_EQ(sqxsrc(14, s->node, 7), 7);
  EXPECT_GE(ctx->rqstatus, 0) << std::hex << ctx->rqstatus << said() << pendingtext();
  EXPECT_EQ(ctx->rqrecheck, 0);
  ASSERT_EQ(act(s, 3), 0) << said();
  ctx->rqstatus = -1;
  act(s, 16);
  EXPECT_EQ(ctx->rqstatus, 0) << said();
  request(10, "ten");
  act(s, 19);
  EXPECT_EQ(ctx->rqstatus, 0) << std::hex << ctx->rqstatus << said() << pendingtext();
  ASSERT_EQ(act(s, 3), 0) << said();
  act(s, 21);
  EXPECT_EQ(ctx->rqstatus, 0) << std::hex << ctx->rqstatus << said() << pendingtext();
  request(40, "forty");
  act(s, 20);
  EXPECT_EQ(ctx->rqstatus, 0) << std::hex << ctx->rqstatus << said() << pendingtext();
  request(7, "seven");
  act(s, 25);
  double k;
  std::memcpy(&k, s->rec.data(), 8);
  EXPECT_EQ(k, 7);
  EXPECT_EQ(std::string(s->rec.data() + 8, 8), "seven   ");
  EXPECT_EQ(act(s, 5), 0);
  ctx->rqmode = 0;
  for (xo_member_t *m : members) EXPECT_EQ(xoclose(m, 0), 0);
  members.clear();

  xo_member_t *m = openmember("U", 0x1);
  ASSERT_NE(m, nullptr);
  members.push_back(m);
  std::vector<std::string> rows;
  void *row = nullptr;
  while (xoread(m, &row) == 0) {
    double v;
    std::memcpy(&v, row, 8);
    rows.push_back(std::to_string(static_cast<int>(v)) + " " + std::string(static_cast<char *>(row) + 8, 8));
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::string>{"10 ten     ", "3 c       ", "40 forty   "}));
}

// With another step of the plan holding a WHERE, a request row is checked against the source's own WHERE
// (K < 100): an update to 500 does not qualify (0x8004006B) and leaves the row; one to 50 is made.
TEST_F(SrcServer, RowRequestsAreCheckedAgainstTheWhere) {
  Src *other = source("W", {1});
  sqtsetchild(ctx, other->node, 2, op(SQL_CGT, {colref(other, 1), num(0)}));
  Src *s = source("V", {1, 2});
  sqtsetchild(ctx, s->node, 2, op(SQL_CLT, {colref(s, 1), num(100)}));
  ctx->stmt = s->node;
  std::vector<char> rq(16, ' ');
  ctx->rqrow = rq.data();
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ctx->rqmode = 2;
  act(s, 14);
  EXPECT_GE(ctx->rqstatus, 0) << std::hex << ctx->rqstatus;
  EXPECT_EQ(ctx->rqrecheck, 1);
  ctx->rqpositioned = 1;
  ASSERT_EQ(act(s, 3), 0) << said();
  for (double k : {500.0, 50.0}) {
    std::memcpy(rq.data(), &k, 8);
    act(s, 19);
    EXPECT_EQ(ctx->rqstatus, k == 500 ? hs_rc(0x8004006B) : 0) << k << std::hex << " " << ctx->rqstatus;
  }
  EXPECT_EQ(act(s, 5), 0);
  ctx->rqmode = 0;
  for (xo_member_t *m : members) EXPECT_EQ(xoclose(m, 0), 0);
  members.clear();
  xo_member_t *m = openmember("V", 0x1);
  ASSERT_NE(m, nullptr);
  members.push_back(m);
  std::vector<double> ks;
  void *row = nullptr;
  while (xoread(m, &row) == 0) {
    double v;
    std::memcpy(&v, row, 8);
    ks.push_back(v);
  }
  std::sort(ks.begin(), ks.end());
  EXPECT_EQ(ks, (std::vector<double>{2, 3, 50}));
}

// A root above the source that drops rows whose K is over 60 and notes every K it is given.
struct DropOver60 {
  static inline sql_stmtctx_t *ctx = nullptr;
  static inline sql_node_t *input = nullptr;
  static inline const char *rec = nullptr;
  static inline std::vector<double> seen;
  static hs_rc_t method(int32_t action, sql_node_t *node, hs_rc_t last) {
    if (action == 3 || (action == -3 && last == 0)) {
      if (action == -3) {
        double k;
        std::memcpy(&k, rec, 8);
        seen.push_back(k);
        if (k <= 60) return 0;
      }
      sqlexecpush(ctx, node, -3);
      sqlexecpush(ctx, input, 3);
    }
    return last;
  }
};

// With a WHERE elsewhere in the plan, a request row that passes the source's own WHERE (K < 100) is run
// through the whole plan as the row the source supplies: the root is given the request's values, and a row
// it drops fails with 0x8004006B and changes nothing. Updates to 50 and adds of 20 are made; 70 and 80 are
// dropped by the root; 500 fails the source's WHERE and never reaches the root.
TEST_F(SrcServer, RowRequestsAreRunThroughThePlan) {
  Src *s = source("X", {1, 2});
  sqtsetchild(ctx, s->node, 2, op(SQL_CLT, {colref(s, 1), num(100)}));
  sql_node_t *root = sqtnew(ctx, SQL_FIL);
  sqtsetchild(ctx, root, 1, s->node);
  sqtsetchild(ctx, root, 2, op(SQL_CGT, {colref(s, 1), num(0)}));
  sqx_step_t *rs = sqxstepnew(ctx, root);
  rs->method = DropOver60::method;
  rs->outcols = s->cols.data();  // the request row: the root's output record
  rs->noutcols = static_cast<int32_t>(s->cols.size());
  DropOver60::ctx = ctx;
  DropOver60::input = s->node;
  DropOver60::rec = s->rec.data();
  DropOver60::seen.clear();
  ctx->stmt = root;
  std::vector<char> rq(16, ' ');
  ctx->rqrow = rq.data();
  ASSERT_EQ(act(s, 1), 0);
  ASSERT_EQ(act(s, 2), 0) << said();
  ctx->rqmode = 2;
  act(s, 14);
  EXPECT_GE(ctx->rqstatus, 0) << std::hex << ctx->rqstatus;
  EXPECT_EQ(ctx->rqrecheck, 1);
  ctx->rqpositioned = 1;
  ASSERT_EQ(act(s, 3), 0) << said();
  for (const auto &[action, k] : std::vector<std::pair<int32_t, double>>{{19, 500}, {19, 70}, {19, 50}, {20, 80}, {20, 20}}) {
    std::memcpy(rq.data(), &k, 8);
    act(s, action);
    EXPECT_EQ(ctx->rqstatus, k == 50 || k == 20 ? 0 : hs_rc(0x8004006B)) << action << " " << k << std::hex << " " << ctx->rqstatus;
    EXPECT_EQ(ctx->rqsupplied, 0);
    EXPECT_EQ(ctx->frames, nullptr);
  }
  EXPECT_EQ(DropOver60::seen, (std::vector<double>{70, 50, 80, 20}));
  EXPECT_EQ(act(s, 5), 0);
  ctx->rqmode = 0;
  for (xo_member_t *m : members) EXPECT_EQ(xoclose(m, 0), 0);
  members.clear();
  xo_member_t *m = openmember("X", 0x1);
  ASSERT_NE(m, nullptr);
  members.push_back(m);
  std::vector<double> ks;
  void *row = nullptr;
  while (xoread(m, &row) == 0) {
    double v;
    std::memcpy(&v, row, 8);
    ks.push_back(v);
  }
  std::sort(ks.begin(), ks.end());
  EXPECT_EQ(ks, (std::vector<double>{2, 3, 20, 50}));
}

}  // namespace
