// COPY TABLE against domains served by a supervisor and its data server on 127.0.0.1: a table of 300,000
// rows with two indexes copied into a library of three data directories (rows, sums and index answers equal
// the source's, the indexes are there), WITHOUT INDEXES, STARTOBS and ENDOBS with a last row inside a read
// vector, the checks (a self-copy through two librefs of one directory, a missing part, a bad ORDER BY
// item, an index of 201 columns), a copy onto a held table that leaves it, the sorted copy, and LOAD.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hpdeentry.h"
#include "hslocalops.h"
#include "pllib.h"
#include "sqlparse.h"
#include "sqlrowlines.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqpcptb.h"
#include "sqpsort.h"
#include "sqpstmts.h"
#include "sqtnode.h"
#include "xhlib.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"

namespace {

constexpr int32_t kRows = 300000;
constexpr int32_t kGapRows = 20000;

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

class SqlCopyReal : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // The loader the data server installs; linked here through its entry.
    ASSERT_NE(reinterpret_cast<void *>(&plinit), nullptr);
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(cols[2], "S", DA_VT_CHAR, 16, 8, 3);
    std::vector<std::string> rows;
    rows.reserve(kRows);
    for (int i = 1; i <= kRows; ++i) {
      char s[9];
      std::snprintf(s, sizeof s, "s%07d", static_cast<int>((int64_t{i} * 7919) % kRows));
      rows.push_back(num8(i) + num8(i % 97) + std::string(s, 8));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows, "alice", 64));
    // A table whose records hold its columns in another order than their numbers: a copy lays them out in
    // column order, so that each row moves column by column.
    std::vector<da_namestr_t> gap(3);
    dasample::column(gap[0], "K", DA_VT_NUM, 16, 8, 1);
    dasample::column(gap[1], "S", DA_VT_CHAR, 0, 8, 2);
    dasample::column(gap[2], "G", DA_VT_NUM, 8, 8, 3);
    std::vector<std::string> grows;
    for (int i = 1; i <= kGapRows; ++i) {
      char s[9];
      std::snprintf(s, sizeof s, "g%07d", (i * 31) % kGapRows);
      grows.push_back(std::string(s, 8) + num8(i % 13) + num8(i));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "GAP", gap, grows, "alice", 64));
    for (const char *d : {"/d4/a", "/d4/b", "/d4/c"}) std::filesystem::create_directories(*dir_ + d);
  }
  static hs_rc_t assigndom(const char *libref, const char *dom, const std::string &more = "") {
    const std::string opts =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' " + more;
    std::string d = dom;
    return xhlassign(libref, "VORNENG ", d.data(), static_cast<int32_t>(d.size()), 0, opts.c_str());
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom("SRC     ", "dom2"), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
    if (!indexed_) {
      ASSERT_EQ(exec("create index k on src.t (k);"), 0) << said();
      ASSERT_EQ(exec("create index gs on src.t (g, s);"), 0) << said();
      indexed_ = true;
    }
    const std::string data = "DATAPATH=('" + *dir_ + "/d4/a' '" + *dir_ + "/d4/b' '" + *dir_ + "/d4/c')";
    ASSERT_EQ(assigndom("DST     ", "dom4", data), 0) << all() << pendingtext();
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    for (const char *l : {"SRC     ", "DST     "}) EXPECT_EQ(xhldasgn(l), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // Runs the COPY statement's handler on the parsed text: its answer, and the context's last status.
  hs_rc_t copy(const std::string &text, hs_rc_t *last, void (*edit)(sql_stmtctx_t *, sql_node_t *) = nullptr) {
    return run(text, last, sqpcopy, SQL_CPTB, edit);
  }
  hs_rc_t load(const std::string &text, hs_rc_t *last, void (*edit)(sql_stmtctx_t *, sql_node_t *) = nullptr) {
    return run(text, last, sqpload, SQL_LTBL, edit);
  }
  hs_rc_t run(const std::string &text, hs_rc_t *last, hs_rc_t (*handler)(sql_stmtctx_t *, hp_sqlsess_t *),
              int16_t code, void (*edit)(sql_stmtctx_t *, sql_node_t *) = nullptr) {
    sql_stmtctx_t *ctx = sqlsessctx(&sess);
    EXPECT_NE(ctx, nullptr);
    EXPECT_EQ(sqlctxinit(ctx), 0);
    ctx->opts = sess.mem->opts;
    if (undo_ >= 0) ctx->undopolicy = undo_;
    EXPECT_EQ(sqlctxpools(ctx), 0);
    ctx->live = 1;
    int32_t present = 0;
    hs_rc_t prc = 0;
    sem.lines.clear();
    sqlparsetxt(ctx, text.c_str(), &present, &prc, nullptr);
    EXPECT_EQ(prc, 0) << said();
    ctx->stmt = ctx->parsetree;
    EXPECT_NE(ctx->stmt, nullptr);
    EXPECT_EQ(ctx->stmt != nullptr ? ctx->stmt->code : 0, code);
    if (edit != nullptr && ctx->stmt != nullptr) edit(ctx, ctx->stmt);
    const hs_rc_t rc = ctx->stmt != nullptr ? handler(ctx, &sess) : -1;
    *last = ctx->lastrc;
    sqlstmtend(ctx);
    return rc;
  }
  // One query's rows as text lines.
  std::vector<std::string> rows(const std::string &text) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    hs_rc_t last = 0;
    out = sqlrowlines(c, c->selstep, n, numtext, &last);
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  xo_member_t *open(const char *libref, const char *table, uint32_t flags) {
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, libref, 8);
    std::memset(req.nb.name, ' ', sizeof req.nb.name);
    std::memcpy(req.nb.name, table, std::strlen(table));
    req.nb.namelen = static_cast<int16_t>(std::strlen(table));
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = flags;
    req.one = 1;
    xo_member_t *m = nullptr;
    return xoopen(&m, &req) == 0 ? m : nullptr;
  }
  // The names of a table's indexes, or "absent" when the table cannot be opened.
  std::vector<std::string> indexes(const char *libref, const char *table) {
    xo_openreq_t req{};
    std::memcpy(req.nb.libref, libref, 8);
    std::memset(req.nb.name, ' ', sizeof req.nb.name);
    std::memcpy(req.nb.name, table, std::strlen(table));
    req.nb.namelen = static_cast<int16_t>(std::strlen(table));
    std::memcpy(req.nb.type, "DATA    ", 8);
    req.flags = 1;
    req.one = 1;
    xo_member_t *m = nullptr;
    if (xoopen(&m, &req) != 0 || m == nullptr) return {"absent"};
    std::vector<std::string> out;
    xik_key_t *list = nullptr;
    if (xikobtn(m, &list) == 0)
      for (const xik_key_t *k = list; k != nullptr; k = k->next) out.emplace_back(k->name, static_cast<size_t>(k->namelen));
    EXPECT_EQ(xoclose(m, 0), 0);
    return out;
  }
  std::string summary(const std::string &table) {
    const std::vector<std::string> r =
        rows("select count(*), sum(k), sum(g * k), count(distinct s) from " + table + ";");
    return r.empty() ? std::string() : r[0];
  }

  SemParts sem;
  hp_sqlsess_t sess{};
  int32_t undo_ = -1;  // the statement's UNDO_POLICY when set
  static inline bool indexed_ = false;
};

// The whole table with its two indexes into the library of three data directories: the same rows, the same
// answers by key, the same indexes; the data files lie in the data directories.
TEST_F(SqlCopyReal, CopyWithIndexesOverThreeDataDirectories) {
  hs_rc_t last = 0;
  ASSERT_EQ(copy("copy table dst.c1 from src.t;", &last), 0) << said() << std::hex << last;
  EXPECT_EQ(summary("dst.c1"), summary("src.t")) << said();
  EXPECT_EQ(summary("dst.c1").substr(0, 6), "300000");
  for (const char *w : {"k = 123457", "g = 5 and s = 's0000005'", "k between 299990 and 300010"}) {
    EXPECT_EQ(rows(std::string("select k, g, s from dst.c1 where ") + w + " order by k;"),
              rows(std::string("select k, g, s from src.t where ") + w + " order by k;"))
        << w;
  }
  std::vector<std::string> ix = indexes("DST     ", "C1");
  std::sort(ix.begin(), ix.end());
  EXPECT_EQ(ix, (std::vector<std::string>{"GS", "K"}));
  // The rows went to the data directories, not to the library's own.
  size_t files = 0;
  for (const char *d : {"/d4/a", "/d4/b", "/d4/c"})
    for (const auto &e : std::filesystem::directory_iterator(*dir_ + d)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_GT(files, 0u);
}

// WITHOUT INDEXES gives a table without indexes; STARTOBS and ENDOBS copy only rows 5 to 200003, although the
// last of them lies inside a read vector.
TEST_F(SqlCopyReal, WithoutIndexesAndARowWindow) {
  hs_rc_t last = 0;
  ASSERT_EQ(copy("copy table dst.c2 from src.t without indexes;", &last), 0) << said();
  EXPECT_TRUE(indexes("DST     ", "C2").empty());
  EXPECT_EQ(summary("dst.c2"), summary("src.t"));
  // The source's data set options, as a table reference with options carries them.
  ASSERT_EQ(copy("copy table dst.c3 from src.t;", &last,
                 [](sql_stmtctx_t *, sql_node_t *st) {
                   static char text[] = "STARTOBS=5 ENDOBS=200003";
                   sqtchild(st, 1)->tabl.opttext = text;
                   sqtchild(st, 1)->tabl.optlen = static_cast<int16_t>(sizeof text - 1);
                 }),
            0)
      << said();
  EXPECT_EQ(rows("select count(*), min(k), max(k) from dst.c3;"), (std::vector<std::string>{"199999|5|200003"}));
}

// The checks: a self-copy through a second libref of the same directory, a bad ORDER BY item; a source that
// is not there leaves no target.
TEST_F(SqlCopyReal, ChecksRefuseAndLeaveNoTarget) {
  hs_rc_t last = 0;
  ASSERT_EQ(assigndom("SRC2    ", "dom2"), 0) << all() << pendingtext();
  EXPECT_NE(copy("copy table src2.t from src.t;", &last), 0);
  EXPECT_EQ(last, hs_rc(0x80040070));
  EXPECT_EQ(xhldasgn("SRC2    "), 0);
  EXPECT_EQ(summary("src.t").substr(0, 6), "300000");
  EXPECT_NE(copy("copy table dst.c4 from src.nosuch;", &last), 0);
  EXPECT_EQ(indexes("DST     ", "C4"), (std::vector<std::string>{"absent"}));
  EXPECT_NE(copy("copy table dst.c5 from src.t order by nosuchcol;", &last), 0);
  EXPECT_EQ(indexes("DST     ", "C5"), (std::vector<std::string>{"absent"}));
}

// An index of 201 columns stops the copy and leaves no target.
TEST_F(SqlCopyReal, AnIndexOfTooManyColumnsLeavesNoTarget) {
  std::string cols, names;
  for (int i = 1; i <= 201; ++i) {
    cols += (i > 1 ? ", c" : "c") + std::to_string(i) + " num";
    names += (i > 1 ? ", c" : "c") + std::to_string(i);
  }
  ASSERT_EQ(exec("create table src.wide (" + cols + ");"), 0) << said();
  ASSERT_EQ(exec("insert into src.wide (c1) values (1);"), 0) << said();
  ASSERT_EQ(exec("create index all201 on src.wide (" + names + ");"), 0) << said();
  hs_rc_t last = 0;
  EXPECT_NE(copy("copy table dst.wide from src.wide;", &last), 0);
  EXPECT_EQ(last, hs_rc(0x8001000F));
  EXPECT_NE(said().find("vnqcopy maxvar0 limit exceeded"), std::string::npos) << said();
  EXPECT_EQ(indexes("DST     ", "WIDE"), (std::vector<std::string>{"absent"}));
}

// The engine's handle of an assigned library, whose Hadoop word the next test sets as a library on Hadoop
// would have it.
hpde_lib_t *englib(const char *libref) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  if (xhlinfo(&info) != 0 || info.entry == nullptr) return nullptr;
  hpde_lib_t *h = nullptr;
  std::memcpy(&h, info.entry->libref + 8, sizeof h);
  return h;
}

// Libraries that differ in lying on Hadoop are refused (0x800400A2, for COPY and for a LOAD from one table);
// a source whose engine type is Hadoop is refused (0x800400A5). Neither leaves a target.
TEST_F(SqlCopyReal, HadoopLibrariesAndEngineAreRefused) {
  hpde_lib_t *src = englib("SRC     "), *dst = englib("DST     ");
  ASSERT_NE(src, nullptr);
  ASSERT_NE(dst, nullptr);
  ASSERT_EQ(std::memcmp(src->tag, "HPDL", 4), 0);
  hs_rc_t last = 0;
  src->hadoopdom = 1;
  EXPECT_NE(copy("copy table dst.h1 from src.t;", &last), 0);
  EXPECT_EQ(last, hs_rc(0x800400A2));
  EXPECT_NE(load("load table dst.h2 as select k from src.t;", &last), 0);
  EXPECT_EQ(last, hs_rc(0x800400A2));
  dst->hadoopdom = 1;
  EXPECT_NE(copy("copy table dst.h3 from src.t;", &last), 0);
  EXPECT_EQ(last, hs_rc(0x800400A5));
  src->hadoopdom = 0;
  dst->hadoopdom = 0;
  for (const char *t : {"H1", "H2", "H3"}) EXPECT_EQ(indexes("DST     ", t), (std::vector<std::string>{"absent"})) << t;
}

// A copy onto a table that another open holds fails and leaves that table as it was.
TEST_F(SqlCopyReal, ACopyOntoAHeldTableLeavesIt) {
  hs_rc_t last = 0;
  ASSERT_EQ(copy("copy table dst.held from src.t;", &last), 0) << said();
  xo_member_t *m = open("DST     ", "HELD", 0x4008);
  ASSERT_NE(m, nullptr);
  EXPECT_NE(copy("copy table dst.held from src.t;", &last), 0) << said();
  EXPECT_EQ(xoclose(m, 0), 0);
  EXPECT_EQ(summary("dst.held"), summary("src.t"));
}

// ORDER BY g DESC, k: the rows come out sorted into partitions of 1 MiB (one statistics line a writer), and
// the indexes built afterwards answer as the source's.
TEST_F(SqlCopyReal, SortedCopy) {
  hs_rc_t last = 0;
  ASSERT_EQ(copy("copy table dst.s1 from src.t order by g desc, k;", &last,
                 [](sql_stmtctx_t *c, sql_node_t *st) {
                   static char text[] = "PARTSIZE=1";
                   sqtchild(st, 0)->tabl.opttext = text;
                   sqtchild(st, 0)->tabl.optlen = static_cast<int16_t>(sizeof text - 1);
                   c->opts.optflags |= 0x100;
                 }),
            0)
      << said() << std::hex << last;
  size_t writers = 0;
  for (const std::string &l : sem.lines) writers += l.find("STORE THREAD STATS: THREAD NO=") != std::string::npos ? 1 : 0;
  EXPECT_GE(writers, 1u) << said();
  EXPECT_EQ(rows("select k, g, s from dst.s1;"), rows("select k, g, s from src.t order by g desc, k;"));
  std::vector<std::string> ix = indexes("DST     ", "S1");
  std::sort(ix.begin(), ix.end());
  EXPECT_EQ(ix, (std::vector<std::string>{"GS", "K"}));
  EXPECT_EQ(rows("select k, g, s from dst.s1 where k = 77777;"), rows("select k, g, s from src.t where k = 77777;"));
  // The keys went in after the rows, in key order by one sort: every answer by either index is the source's.
  for (const char *w : {"k = 123457", "g = 5 and s = 's0000005'", "k between 299990 and 300010", "g = 7"}) {
    EXPECT_EQ(rows(std::string("select k, g, s from dst.s1 where ") + w + " order by k;"),
              rows(std::string("select k, g, s from src.t where ") + w + " order by k;"))
        << w;
  }
  EXPECT_EQ(summary("dst.s1"), summary("src.t"));
  // The target keeps its sort order: G descending, then K.
  xo_member_t *m = open("DST     ", "S1", 1);
  ASSERT_NE(m, nullptr);
  struct {
    int64_t raw;
    int16_t word, zero;
    int32_t count;
    int32_t *list;
  } order{};
  ASSERT_EQ(xoinfo(m, 56, &order), 0);
  ASSERT_EQ(order.count, 2);
  ASSERT_NE(order.list, nullptr);
  EXPECT_EQ(order.list[0], -2);
  EXPECT_EQ(order.list[1], 1);
  EXPECT_EQ(xoclose(m, 0), 0);
}

// A source whose records hold its columns out of their order goes to a target laid out in column order, each
// row moved column by column into the new layout: unordered through the loader, and sorted through the writers.
TEST_F(SqlCopyReal, CopyIntoAnotherRecordLayout) {
  // The offset of column K in a table's records.
  const auto koff = [this](const char *libref, const char *table) {
    xo_member_t *m = open(libref, table, 1);
    int64_t at = -1;
    vn_mem_t *lm = nullptr;
    da_namestr_t *v = nullptr;
    if (m != nullptr && xoinfo(m, 67, &lm) == 0 && lm != nullptr && sqpcopycol(lm, 1, &v) == 0 && v != nullptr)
      at = v->npos;
    if (m != nullptr) {
      EXPECT_EQ(xoclose(m, 0), 0);
    }
    return at;
  };
  EXPECT_EQ(koff("SRC     ", "GAP"), 16);
  hs_rc_t last = 0;
  ASSERT_EQ(copy("copy table dst.g1 from src.gap;", &last), 0) << said() << std::hex << last;
  EXPECT_EQ(koff("DST     ", "G1"), 0);
  EXPECT_EQ(rows("select k, s, g from dst.g1;"), rows("select k, s, g from src.gap;"));
  EXPECT_EQ(rows("select count(*), sum(k), sum(g) from dst.g1;"), rows("select count(*), sum(k), sum(g) from src.gap;"));
  EXPECT_EQ(rows("select count(*) from dst.g1;").at(0).substr(0, 5), "20000");
  ASSERT_EQ(copy("copy table dst.g2 from src.gap order by g desc, k;", &last,
                 [](sql_stmtctx_t *, sql_node_t *st) {
                   static char text[] = "PARTSIZE=1";
                   sqtchild(st, 0)->tabl.opttext = text;
                   sqtchild(st, 0)->tabl.optlen = static_cast<int16_t>(sizeof text - 1);
                 }),
            0)
      << said() << std::hex << last;
  EXPECT_EQ(koff("DST     ", "G2"), 0);
  EXPECT_EQ(rows("select k, s, g from dst.g2;"), rows("select k, s, g from src.gap order by g desc, k;"));
}

// A sorted copy of a table with a unique index: the index is built after the rows and keeps answering, and
// still refuses a duplicate key.
TEST_F(SqlCopyReal, SortedCopyWithAUniqueIndex) {
  hs_rc_t last = 0;
  ASSERT_EQ(load("load table dst.q0 with unique index ks on (k, s) as select k, g, s from src.t where k <= 50000;",
                 &last),
            0)
      << said() << std::hex << last;
  ASSERT_EQ(copy("copy table dst.q1 from dst.q0 order by s desc;", &last), 0) << said() << std::hex << last;
  EXPECT_EQ(indexes("DST     ", "Q1"), (std::vector<std::string>{"KS"}));
  EXPECT_EQ(rows("select k, g, s from dst.q1;"), rows("select k, g, s from dst.q0 order by s desc;"));
  for (const char *w : {"k = 4321", "k between 49990 and 50010"}) {
    EXPECT_EQ(rows(std::string("select k, g, s from dst.q1 where ") + w + " order by k;"),
              rows(std::string("select k, g, s from src.t where ") + w + " and k <= 50000 order by k;"))
        << w;
  }
  // A row of a key the table holds is refused by the index.
  (void)exec("insert into dst.q1 select k, g, s from dst.q0 where k = 77;");
  EXPECT_NE(said().find("1 row failed"), std::string::npos) << said();
  EXPECT_EQ(rows("select count(*) from dst.q1;"), (std::vector<std::string>{"50000"}));
  // A row of a new key goes in.
  EXPECT_EQ(exec("insert into dst.q1 select k, g, s from src.t where k = 50001;"), 0) << said();
  EXPECT_EQ(rows("select count(*) from dst.q1;"), (std::vector<std::string>{"50001"}));
}

// A write that fails stops the copy, sorted or not: the target is removed and no writer thread is left.
TEST_F(SqlCopyReal, AFailingWriteRemovesTheTarget) {
  auto threads = [] {
    size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const size_t before = threads();
  hs_rc_t last = 0;
  hsfailwrites(30);
  EXPECT_NE(copy("copy table dst.f1 from src.t order by g desc, k;", &last,
                 [](sql_stmtctx_t *, sql_node_t *st) {
                   static char text[] = "PARTSIZE=1";
                   sqtchild(st, 0)->tabl.opttext = text;
                   sqtchild(st, 0)->tabl.optlen = static_cast<int16_t>(sizeof text - 1);
                 }),
            0);
  hsfailwrites(0);
  EXPECT_EQ(indexes("DST     ", "F1"), (std::vector<std::string>{"absent"})) << said();
  EXPECT_EQ(threads(), before);
  hsfailwrites(30);
  EXPECT_NE(copy("copy table dst.f2 from src.t;", &last), 0);
  hsfailwrites(0);
  EXPECT_EQ(indexes("DST     ", "F2"), (std::vector<std::string>{"absent"})) << said();
}

// The chunk a writer takes ends with the partition of its first row.
TEST(SortChunk, EndsWithThePartitionOfItsFirstRow) {
  EXPECT_EQ(sqpsortchunk(1000, 1001, 5000), 1000);  // rows 1001 to 2000
  EXPECT_EQ(sqpsortchunk(1000, 1000, 5000), 1);
  EXPECT_EQ(sqpsortchunk(1000, 1500, 5000), 501);
  EXPECT_EQ(sqpsortchunk(1000, 1001, 10), 10);
  EXPECT_EQ(sqpsortchunk(1000, 1, 5000), 1000);
  EXPECT_EQ(sqpsortchunk(0, 7, 5000), 5000);
  EXPECT_EQ(sqpsortchunk(int64_t{1} << 31, (int64_t{1} << 31) + 1, int64_t{1} << 33), int64_t{1} << 31);
}

// LOAD from a query: all rows with two index definitions (one unique); OUTOBS=10 loads 10 rows; a select item
// the target refuses (a name collected already) is left out and the items after it are gathered.
TEST_F(SqlCopyReal, LoadFromAQuery) {
  hs_rc_t last = 0;
  ASSERT_EQ(load("load table dst.l1 with index k on (k), unique index ks on (k, s) as select k, g, s from src.t;",
                 &last),
            0)
      << said() << std::hex << last;
  EXPECT_EQ(summary("dst.l1"), summary("src.t")) << said();
  std::vector<std::string> ix = indexes("DST     ", "L1");
  std::sort(ix.begin(), ix.end());
  EXPECT_EQ(ix, (std::vector<std::string>{"K", "KS"}));
  EXPECT_EQ(rows("select k, g, s from dst.l1 where k = 4242;"), rows("select k, g, s from src.t where k = 4242;"));

  const int64_t keep = sess.mem->opts.outobs;
  sess.mem->opts.outobs = 10;
  ASSERT_EQ(load("load table dst.l2 as select k, s from src.t;", &last), 0) << said();
  sess.mem->opts.outobs = keep;
  EXPECT_EQ(rows("select count(*) from dst.l2;"), (std::vector<std::string>{"10"}));

  ASSERT_EQ(load("load table dst.l3 as select g, k as g, s from src.t where k <= 3;", &last), 0) << said();
  EXPECT_EQ(rows("select * from dst.l3 order by s;"),
            rows("select g, s from src.t where k <= 3 order by s;"));
}

// A LOAD whose query reads its target goes through a temporary table "_" and eight hexadecimal digits that
// replaces the target and is gone afterwards.
TEST_F(SqlCopyReal, LoadReadingItsTargetReplacesIt) {
  hs_rc_t last = 0;
  ASSERT_EQ(load("load table dst.r1 as select k, s from src.t where k <= 5000;", &last), 0) << said();
  ASSERT_EQ(load("load table dst.r1 as select k, s from dst.r1 where k > 4000;", &last), 0) << said();
  EXPECT_EQ(rows("select count(*), min(k), max(k) from dst.r1;"), (std::vector<std::string>{"1000|4001|5000"}));
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d4")) {
    const std::string n = e.path().filename().string();
    EXPECT_NE(n[0], '_') << n;
  }
}

// UNDO_POLICY=REQUIRED: an existing target is loaded through a temporary table; a LOAD that fails after the
// temporary table was made (an index on a column the query lacks) keeps the old target and leaves no
// temporary table.
TEST_F(SqlCopyReal, LoadUnderUndoRequiredKeepsTheOldTargetOnFailure) {
  hs_rc_t last = 0;
  ASSERT_EQ(load("load table dst.u1 as select k, s from src.t where k <= 100;", &last), 0) << said();
  undo_ = SQL_UNDO_REQUIRED;
  EXPECT_NE(load("load table dst.u1 with index nosuch on (nosuch) as select k, s from src.t;", &last), 0);
  EXPECT_EQ(rows("select count(*) from dst.u1;"), (std::vector<std::string>{"100"}));
  ASSERT_EQ(load("load table dst.u1 as select k, s from src.t where k <= 30;", &last), 0) << said();
  undo_ = -1;
  EXPECT_EQ(rows("select count(*) from dst.u1;"), (std::vector<std::string>{"30"}));
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d4")) {
    const std::string n = e.path().filename().string();
    EXPECT_NE(n[0], '_') << n;
  }
}

// Two LOADs into one library at once, each in its own SQL session on its own thread, both drawing temporary
// names (each reads its own target): both succeed with their own rows, and no temporary table is left.
TEST_F(SqlCopyReal, TwoConcurrentLoadsInOneLibrary) {
  hs_rc_t last = 0;
  ASSERT_EQ(load("load table dst.p1 as select k, s from src.t where k <= 3000;", &last), 0) << said();
  ASSERT_EQ(load("load table dst.p2 as select k, s from src.t where k <= 3000;", &last), 0) << said();
  struct one_t {
    hp_sqlsess_t sess{};
    sql_stmtctx_t *ctx = nullptr;
    hs_rc_t rc = -1;
  } two[2];
  // Each session reaches the library through its own libref, as two clients would: a libref's connection to
  // the server carries one request at a time.
  const std::string data = "DATAPATH=('" + *dir_ + "/d4/a' '" + *dir_ + "/d4/b' '" + *dir_ + "/d4/c')";
  ASSERT_EQ(assigndom("DSTA    ", "dom4", data), 0) << all() << pendingtext();
  ASSERT_EQ(assigndom("DSTB    ", "dom4", data), 0) << all() << pendingtext();
  const char *texts[2] = {"load table dsta.p1 as select k, s from dsta.p1 where k > 1000;",
                          "load table dstb.p2 as select k, s from dstb.p2 where k <= 2500;"};
  // Each statement parsed in its own session here; the two statements then run at once.
  for (int i = 0; i < 2; ++i) {
    one_t &o = two[i];
    o.sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&o.sess), 0);
    o.sess.mem->opts = sess.mem->opts;
    o.sess.mem->optsaved = 1;
    o.ctx = sqlsessctx(&o.sess);
    ASSERT_NE(o.ctx, nullptr);
    ASSERT_EQ(sqlctxinit(o.ctx), 0);
    o.ctx->opts = o.sess.mem->opts;
    ASSERT_EQ(sqlctxpools(o.ctx), 0);
    o.ctx->live = 1;
    int32_t present = 0;
    hs_rc_t prc = 0;
    sqlparsetxt(o.ctx, texts[i], &present, &prc, nullptr);
    ASSERT_EQ(prc, 0) << said();
    o.ctx->stmt = o.ctx->parsetree;
    ASSERT_NE(o.ctx->stmt, nullptr);
    ASSERT_EQ(o.ctx->stmt->code, SQL_LTBL);
  }
  // The message lines of both threads go to one list under a lock.
  struct sink_t {
    std::mutex m;
    std::vector<std::string> *lines;
  } sink{{}, &sem.lines};
  xp_sink_t oldsink = nullptr;
  void *olduser = nullptr;
  xpsinkget(&oldsink, &olduser);
  (void)xpsinkset(
      [](void *user, int, const char *text, int32_t len) {
        auto *k = static_cast<sink_t *>(user);
        std::lock_guard<std::mutex> g(k->m);
        k->lines->emplace_back(text + (len > 0 ? 1 : 0), static_cast<size_t>(len > 0 ? len - 1 : 0));
      },
      &sink);
  sem.lines.clear();
  {
    std::thread a([&] { two[0].rc = sqpload(two[0].ctx, &two[0].sess); });
    std::thread b([&] { two[1].rc = sqpload(two[1].ctx, &two[1].sess); });
    a.join();
    b.join();
  }
  (void)xpsinkset(oldsink, olduser);
  for (one_t &o : two) {
    sqlstmtend(o.ctx);
    EXPECT_EQ(sqlsessend(&o.sess), 0);
  }
  for (const char *l : {"DSTA    ", "DSTB    "}) EXPECT_EQ(xhldasgn(l), 0);
  EXPECT_EQ(two[0].rc, 0) << said();
  EXPECT_EQ(two[1].rc, 0) << said();
  EXPECT_EQ(rows("select count(*), min(k), max(k) from dst.p1;"), (std::vector<std::string>{"2000|1001|3000"}));
  EXPECT_EQ(rows("select count(*), min(k), max(k) from dst.p2;"), (std::vector<std::string>{"2500|1|2500"}));
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d4")) {
    const std::string n = e.path().filename().string();
    EXPECT_NE(n[0], '_') << n;
  }
}

// An index definition with a third child is refused before anything is made.
TEST_F(SqlCopyReal, LoadIndexDefinitionWithAThirdChild) {
  hs_rc_t last = 0;
  EXPECT_NE(load("load table dst.x1 with index k on (k) as select k from src.t;", &last,
                 [](sql_stmtctx_t *c, sql_node_t *st) {
                   sql_node_t *d = sqtchild(st, 2);
                   ASSERT_NE(d, nullptr);
                   sqtsetchild(c, d, 2, sqtdup(c, sqtchild(d, 0)));
                 }),
            0);
  EXPECT_EQ(last, hs_rc(0x80040070));
  EXPECT_EQ(indexes("DST     ", "X1"), (std::vector<std::string>{"absent"}));
}

// A label given to the target in its options is stored with the new table and read back as given, a quote
// included: the open request carries it in the label field, which the data server keeps as the table's label.
TEST_F(SqlCopyReal, ALabelOfTheTargetIsKeptExactly) {
  hs_rc_t last = 0;
  ASSERT_EQ(copy("copy table dst.lab from src.t without indexes;", &last,
                 [](sql_stmtctx_t *, sql_node_t *st) {
                   static char text[] = "LABEL=\"it's kept\"";
                   sqtchild(st, 0)->tabl.opttext = text;
                   sqtchild(st, 0)->tabl.optlen = static_cast<int16_t>(sizeof text - 1);
                 }),
            0)
      << said();
  xo_member_t *m = open("DST     ", "LAB", 1);
  ASSERT_NE(m, nullptr);
  char lab[258] = {};
  ASSERT_EQ(xoinfo(m, 12, lab), 0);
  int16_t n = 0;
  std::memcpy(&n, lab, 2);
  EXPECT_EQ(std::string(lab + 2, static_cast<size_t>(std::max<int16_t>(n, 0))), "it's kept");
  EXPECT_EQ(xoclose(m, 0), 0);
  EXPECT_EQ(summary("dst.lab"), summary("src.t"));
}

}  // namespace
