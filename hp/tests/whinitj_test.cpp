// The Hadoop pushdown gate on real tables: what it records of a clause (literals, comparisons with their
// length classes and widths, value sets once), the clauses it refuses, the table and open settings that close
// it (each with its trace line), the forced mode, the compiler of the kernel's Hadoop extension present or
// absent, and the server planner's EVAL6 plan of a table on a Hadoop file system.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hpdstest.h"
#include "hpswtest.h"
#include "hsfile.h"
#include "hshdfsops.h"
#include "hsglobal.h"
#include "hshdjnl.h"
#include "hsopt.h"
#include "hsutil.h"
#include "optdef.h"
#include "hsmempool.h"
#include "hshdjnops.h"
#include "vnwhere.h"
#include "whinitj.h"
#include "whinitsrv.h"

namespace {

// A trace stream read back as text.
struct Trace {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  ~Trace() {
    if (f != nullptr) std::fclose(f);
    std::free(buf);
  }
  std::string text() {
    std::fflush(f);
    return std::string(buf, len);
  }
};

// Tree pieces: a column (numeric of `width` bytes, or character), literals, operators.
struct Trees {
  std::vector<wh_node_t *> roots;
  ~Trees() {
    for (wh_node_t *r : roots) (void)whfree(&r, nullptr, nullptr);
  }
  static wh_node_t *node(int kind) {
    wh_node_t *n = nullptr;
    EXPECT_EQ(whnewnode(&n), 0);
    n->kind = static_cast<int16_t>(kind);
    return n;
  }
  static wh_node_t *col(bool numeric, int width) {
    wh_node_t *n = node(WH_NAME);
    n->vtype = static_cast<int16_t>(numeric ? -width : width);
    n->u.name.collen = static_cast<int16_t>(width);
    return n;
  }
  static wh_node_t *num(double v) {
    wh_node_t *n = node(WH_LITN);
    n->vtype = -8;
    n->u.litn.value = v;
    return n;
  }
  static wh_node_t *missing() {
    wh_node_t *n = node(WH_LITN);
    n->vtype = -8;
    const uint64_t bits = 0xFFFF2E0000000000ull;  // the plain missing value
    std::memcpy(&n->u.litn.value, &bits, 8);
    return n;
  }
  static wh_node_t *chr(const std::string &s) {
    wh_node_t *n = node(WH_LITC);
    n->vtype = static_cast<int16_t>(s.size());
    std::memcpy(n->u.litc.buf, s.data(), s.size());
    n->u.litc.len = static_cast<int32_t>(s.size());
    return n;
  }
  static wh_node_t *op(int kind, std::vector<wh_node_t *> kids) {
    wh_node_t *n = node(kind);
    for (size_t i = 0; i < kids.size(); ++i) EXPECT_EQ(whsetkid(n, static_cast<int32_t>(i), kids[i]), 0);
    return n;
  }
  wh_node_t *root(wh_node_t *n) {
    roots.push_back(n);
    return n;
  }
};

class Gate : public hpds::Lib {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hsfileinit(0), 0);
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
    ext = hshdjnext();
    ASSERT_NE(ext, nullptr);
    compiler(true);
    // "R": 3 numeric and character columns, 100 rows in one partition of 1 MiB; "BIG" fills two
    // partitions.
    ASSERT_EQ(hpsw::make_table(lib, "R", 100, 16, 1 << 20, false), 0);
    ASSERT_EQ(hpsw::make_table(lib, "BIG", 1000, 16, 8192, false), 0);
  }
  void TearDown() override {
    compiler(false);
    // The acceleration blocks go before the handles that hold them.
    for (hp_yoehdl_t *t : blocks) {
      hpfrhdacc(static_cast<hp_hdacc_t *>(t->hadoop));
      t->hadoop = nullptr;
    }
    blocks.clear();
    hpds::Lib::TearDown();
  }
  void compiler(bool on) {
    qv_hdjnctl_t c{on ? 1 : 0, on ? 1 : 0, 0, nullptr};
    hshdjncontrol(ext, &c);
  }
  // An open of `name` with an acceleration block of `mode`.
  hp_yoehdl_t *opened(const char *name, uint32_t mode) {
    hp_yoehdl_t *t = handle(name, 0);
    if (t == nullptr) return nullptr;
    auto *b = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
    b->mode = mode;
    t->hadoop = b;
    t->obs_first = 1;
    static_cast<da_fid_t *>(t->table)->ownerhdl = t;
    blocks.push_back(t);
    return t;
  }
  // Runs the gate; the work path it left (empty: none) and the trace.
  std::string gate(hp_yoehdl_t *t, wh_node_t *tree, std::string *trace = nullptr) {
    Trace tr;
    char *slot = nullptr;
    hs_fsctx_t ctx = {nullptr, nullptr};
    whinitj(&ctx, tree, tr.f, &slot, static_cast<da_fid_t *>(t->table), 1);
    if (trace != nullptr) *trace = tr.text();
    std::string path = slot != nullptr ? slot : "";
    std::free(slot);
    return path;
  }
  hp_hdacc_t *acc(hp_yoehdl_t *t) { return static_cast<hp_hdacc_t *>(t->hadoop); }
  qv_ext_t *ext = nullptr;
  std::vector<hp_yoehdl_t *> blocks;
  Trees trees;
};

using T = Trees;

TEST_F(Gate, RecordsWhatTheJobNeedsOfTheClause) {
  hp_yoehdl_t *t = opened("R", HP_HDA_FORCED);
  ASSERT_NE(t, nullptr);
  // s = 'ab' and s = '' and v > 5 and v = . and (k in (1, 3 thru 5) or k in (1, 3 thru 5)) and s in ('x')
  wh_node_t *in1 = T::op(WH_IN, {T::col(true, 8), T::op(WH_SET, {T::num(1), T::op(WH_RANB, {T::num(3), T::num(5)})})});
  wh_node_t *in2 = T::op(WH_IN, {T::col(true, 8), T::op(WH_SET, {T::num(1), T::op(WH_RANB, {T::num(3), T::num(5)})})});
  wh_node_t *tree = trees.root(T::op(
      WH_LAND, {T::op(WH_CEQ, {T::col(false, 4), T::chr("ab")}), T::op(WH_CEQ, {T::col(false, 4), T::chr("")}),
                T::op(WH_CGT, {T::col(true, 8), T::num(5)}), T::op(WH_CEQ, {T::col(true, 4), T::missing()}),
                T::op(WH_LOR, {in1, in2}), T::op(WH_IN, {T::col(false, 20), T::op(WH_SET, {T::chr("x")})})}));
  std::string trace;
  EXPECT_FALSE(gate(t, tree, &trace).empty()) << trace;
  EXPECT_EQ(trace, "");
  hp_hdacc_t *b = acc(t);
  ASSERT_NE(b, nullptr);
  // Character comparisons: class 0 for the shorter literal, 3 for the empty one.
  ASSERT_EQ(b->ncmpc, 2);
  EXPECT_EQ(b->cmpc[0].kind, WH_CEQ);
  EXPECT_EQ(b->cmpc[0].lenclass, 0);
  EXPECT_EQ(b->cmpc[1].lenclass, 3);
  // Numeric comparisons {width, missing, kind} and the width bytes.
  ASSERT_EQ(b->ncmpn, 2);
  EXPECT_EQ(b->cmpn[0].width, 8);
  EXPECT_EQ(b->cmpn[0].missing, 0);
  EXPECT_EQ(b->cmpn[0].kind, WH_CGT);
  EXPECT_EQ(b->cmpn[1].width, 4);
  EXPECT_EQ(b->cmpn[1].missing, 1);
  EXPECT_EQ(b->numwidths[8], 1);
  EXPECT_EQ(b->numwidths[4], 1);
  EXPECT_EQ(b->numwidths[2], 0);
  // The repeated numeric set once; the character set in its own list.
  EXPECT_EQ(b->ninnum, 1);
  EXPECT_EQ(b->ninchar, 1);
  // Literals: "ab", "", the missing value's 8 bytes, "x"; each once.
  std::vector<std::string> lits;
  for (int32_t i = 0; i < b->nlit; ++i) lits.emplace_back(b->lits[i].bytes, static_cast<size_t>(b->lits[i].len));
  ASSERT_EQ(lits.size(), 4u);
  EXPECT_EQ(lits[0], "ab");
  EXPECT_EQ(lits[1], "");
  EXPECT_EQ(lits[2].size(), 8u);
  EXPECT_EQ(lits[3], "x");
}

TEST_F(Gate, RefusedClausesLeaveThePlanInTheServer) {
  struct Case {
    const char *what;
    wh_node_t *tree;
  };
  const Case cases[] = {
      {"between", T::op(WH_BETW, {T::col(true, 8), T::num(1), T::num(5)})},
      {"like", T::op(WH_LIKE, {T::col(false, 4), T::chr("a%")})},
      {"not over a column", T::op(WH_LNOT, {T::col(true, 8)})},
      {"arithmetic", T::op(WH_CGT, {T::op(WH_AADD, {T::col(true, 8), T::num(1)}), T::num(5)})},
      {"literal on the left", T::op(WH_CEQ, {T::num(5), T::col(true, 8)})},
      {"a column against a column", T::op(WH_CEQ, {T::col(true, 8), T::col(true, 8)})},
      {"a set with a column", T::op(WH_IN, {T::col(true, 8), T::op(WH_SET, {T::num(1), T::col(true, 8)})})},
      {"truncated comparison", T::op(WH_CTEQ, {T::col(false, 4), T::chr("a")})},
  };
  for (const Case &c : cases) {
    trees.root(c.tree);
    hp_yoehdl_t *t = opened("R", HP_HDA_FORCED);
    std::string trace;
    EXPECT_EQ(gate(t, c.tree, &trace), "") << c.what;
    EXPECT_EQ(trace, "whinitj: cannot do where pushdown; where clause too complex\n") << c.what;
  }
  // not (x > 5) is accepted; a bare column ends the check with nothing to push.
  hp_yoehdl_t *t = opened("R", HP_HDA_FORCED);
  EXPECT_NE(gate(t, trees.root(T::op(WH_LNOT, {T::op(WH_CGT, {T::col(true, 8), T::num(5)})}))), "");
  EXPECT_EQ(gate(t, trees.root(T::col(true, 8))), "");
}

TEST_F(Gate, TableAndOpenSettingsCloseTheGate) {
  wh_node_t *tree = trees.root(T::op(WH_CGT, {T::col(true, 8), T::num(5)}));
  struct Case {
    const char *what;
    const char *table;
    uint32_t mode;
    void (*setup)(hp_yoehdl_t *t);
    const char *line;  // the trace line; null: pushed down
  };
  const Case cases[] = {
      {"off", "R", HP_HDA_OFF | HP_HDA_ON, nullptr, "whinitj: cannot do where pushdown; disabled by server parameter\n"},
      {"no mode", "R", 0, nullptr, "whinitj: cannot do where pushdown; disabled by server parameter\n"},
      {"first row", "R", HP_HDA_FORCED, [](hp_yoehdl_t *t) { t->obs_first = 2; },
       "whinitj: cannot do where pushdown; STARTOBS= or ENDOBS=\n"},
      {"last row", "R", HP_HDA_FORCED, [](hp_yoehdl_t *t) { t->obs_last = 50; },
       "whinitj: cannot do where pushdown; STARTOBS= or ENDOBS=\n"},
      {"encrypted", "R", HP_HDA_FORCED, [](hp_yoehdl_t *t) { static_cast<da_fid_t *>(t->table)->hdr->flags |= 0x100000; },
       "whinitj: cannot do where pushdown; table encrypted\n"},
      {"compressed", "R", HP_HDA_FORCED, [](hp_yoehdl_t *t) { static_cast<da_fid_t *>(t->table)->hdr->flags |= 0x1; },
       "whinitj: cannot do where pushdown; table compressed\n"},
      {"small, on", "R", HP_HDA_ON, nullptr, "whinitj: cannot do where pushdown; table too small\n"},
      {"small, forced", "R", HP_HDA_FORCED, nullptr, nullptr},
      {"two partitions", "BIG", HP_HDA_ON, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    hp_yoehdl_t *t = opened(c.table, c.mode);
    ASSERT_NE(t, nullptr);
    da_fid_t *f = static_cast<da_fid_t *>(t->table);
    const uint32_t flags = f->hdr->flags;
    if (c.setup != nullptr) c.setup(t);
    std::string trace;
    const std::string path = gate(t, tree, &trace);
    f->hdr->flags = flags;
    if (c.line == nullptr) {
      EXPECT_NE(path, "") << c.what << ": " << trace;
      EXPECT_EQ(trace, "") << c.what;
    } else {
      EXPECT_EQ(path, "") << c.what;
      EXPECT_EQ(trace, c.line) << c.what;
    }
  }
}

TEST_F(Gate, TooManyRunsOfDeletedRows) {
  // Every other row of 5000 deleted: 2500 live runs; then rows 1 .. 3000 deleted whole: one run left.
  create("D", {{"X", DA_VT_NUM, 8}}, 20, 1024);
  da_fid_t *w = open("D", 2);
  ASSERT_NE(w, nullptr);
  append(w, 5000, [](int64_t r, uint8_t *row) {
    const double d = static_cast<double>(r);
    std::memcpy(row, &d, 8);
  });
  for (int64_t r = 2; r <= 5000; r += 2) ASSERT_EQ(DADELOBS(w, r), 0);
  ASSERT_EQ(DACLOSE(w), 0);
  wh_node_t *tree = trees.root(T::op(WH_CGT, {T::col(true, 8), T::num(5)}));
  hp_yoehdl_t *t = opened("D", HP_HDA_FORCED);
  std::string trace;
  EXPECT_EQ(gate(t, tree, &trace), "");
  EXPECT_EQ(trace, "whinitj: cannot do where pushdown; too many deleted rows\n");
  EXPECT_GT(acc(t)->liveruns, WH_HD_MAXRUNS);
  w = open("D", 2);
  for (int64_t r = 1; r <= 3999; r += 2) ASSERT_EQ(DADELOBS(w, r), 0);
  ASSERT_EQ(DACLOSE(w), 0);
  t = opened("D", HP_HDA_FORCED);
  EXPECT_NE(gate(t, tree, &trace), "") << trace;
  EXPECT_EQ(acc(t)->liveruns, 500);  // rows 4001, 4003 .. 4999
}

TEST_F(Gate, CompilerIsLookedUpOnceAndItsAbsenceKeepsThePlan) {
  wh_node_t *tree = trees.root(T::op(WH_CGT, {T::col(true, 8), T::num(5)}));
  qv_hdjnctl_t off{1, 0, 0, nullptr};  // a machine without a compiler
  hshdjncontrol(ext, &off);
  hp_yoehdl_t *t = opened("R", HP_HDA_FORCED);
  std::string trace;
  EXPECT_EQ(gate(t, tree, &trace), "");
  EXPECT_EQ(trace, "whinitj: cannot do where pushdown; where clause too complex\n");
  qv_hdjnctl_t nojvm{0, 1, 0, nullptr};  // no machine to attach to
  hshdjncontrol(ext, &nojvm);
  EXPECT_EQ(gate(t, tree, &trace), "");
  // Present: found by one static call, kept for every later plan.
  compiler(true);
  qv_hdjnstat_t before{}, after{};
  hshdjnstats(ext, &before);
  EXPECT_NE(gate(t, tree), "");
  EXPECT_NE(gate(t, tree), "");
  hshdjnstats(ext, &after);
  EXPECT_EQ(after.staticcalls - before.staticcalls, 1);
  EXPECT_EQ(after.globalrefs - before.globalrefs, 1);
  EXPECT_NE(hshdjncompiler(ext), nullptr);
}

TEST_F(Gate, WorkPathIsTheFirstWorkPath) {
  wh_node_t *tree = trees.root(T::op(WH_CGT, {T::col(true, 8), T::num(5)}));
  hp_yoehdl_t *t = opened("R", HP_HDA_FORCED);
  const std::string a = tmp.path + "/wa", b = tmp.path + "/wb";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  const std::string value = "('" + a + "' '" + b + "')";
  // A process option table of the test's own with WORKPATH set.
  std::vector<uint64_t> mem(optblksz() / 8 + 1);
  auto *tab = reinterpret_cast<hs_opttab_t *>(mem.data());
  ASSERT_EQ(optlayout(tab), 0);
  ASSERT_EQ(optdefi(tab), 0);
  ASSERT_EQ(hsoptput(tab, "WORKPATH", value.c_str(), static_cast<int32_t>(value.size())), 0);
  hs_opttab_t *saved = hsopttab();
  hsoptset(tab);
  const std::string path = gate(t, tree);
  hsoptset(saved);
  EXPECT_EQ(path.rfind(a, 0), 0u) << path;
  // Without WORKPATH: the system's temporary directory.
  char tmpdir[512];
  const int n = hstmppath(static_cast<int>(sizeof tmpdir), tmpdir);
  ASSERT_GT(n, 0);
  EXPECT_EQ(gate(t, tree).rfind(std::string(tmpdir, static_cast<size_t>(n)).substr(0, 4), 0), 0u);
}

TEST_F(Gate, ServerPlannerMarksEval6OnAHadoopLibrary) {
  hp_yoehdl_t *t = opened("R", HP_HDA_FORCED);
  da_fid_t *f = static_cast<da_fid_t *>(t->table);
  const std::string tree = hpsw::Stored(WH_CGT, "V", 4, 24, 10.0).text();
  const wh_stored_t stored{tree.data(), tree.size()};
  struct Run {
    std::string trace;
    char *path = nullptr;
  };
  auto plan = [&](bool hadoop) {
    Run r;
    qv_hconn_t *conn = nullptr;
    if (hadoop) {
      EXPECT_EQ(hshdfsconnect(tmp.path.c_str(), &conn), HS_OK);
    }
    f->lib->hconn = conn;
    Trace tr;
    int32_t threads = 1;
    uint32_t result = 0;
    wh_plan_t *p = nullptr;
    EXPECT_EQ(whinitsrv(nullptr, &stored, f, WH_REQ_NOINDEX, &threads, &result, tr.f, 0, nullptr, nullptr, nullptr, &p), 0);
    r.trace = tr.text();
    if (p != nullptr && p->pushpath != nullptr) r.path = strdup(p->pushpath);
    if (p != nullptr) (void)vnwhfree(p);
    f->lib->hconn = nullptr;
    if (conn != nullptr) hshdfsdisconnect(conn);
    return r;
  };
  Run local = plan(false);
  EXPECT_EQ(local.path, nullptr);
  EXPECT_NE(local.trace.find(" EVAL2"), std::string::npos) << local.trace;
  Run hd = plan(true);
  EXPECT_NE(hd.path, nullptr);
  EXPECT_NE(hd.trace.find("WHERE processing Hadoop cluster optimization candidate\n"), std::string::npos) << hd.trace;
  EXPECT_NE(hd.trace.find(" EVAL6"), std::string::npos) << hd.trace;
  std::free(hd.path);
}

}  // namespace
