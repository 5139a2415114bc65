// Stored views and materialized views from SQL text against a domain served by a supervisor and its data
// server on 127.0.0.1: CREATE VIEW writes the view file (its bytes read back through the byte-stream
// layer), queries expand views, a current materialized view is read from its "." table, and damaged or
// hand-made view files are read or refused cleanly.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqlvexp.h"
#include "sqlvrfmv.h"
#include "vvgcb.h"
#include "hsthread.h"
#include "xcfile.h"
#include "xikobtn.h"
#include "xomem.h"

namespace {

constexpr char kLib[9] = "VWLIB   ";

using bytes_t = std::vector<unsigned char>;

uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class SqlView : public RealServer {
 protected:
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 8, 2);
    std::vector<std::string> rows;
    for (int i = 1; i <= 6; ++i) {
      const double k = i;
      std::string s(8, ' ');
      s[0] = static_cast<char>('a' + (i - 1) % 3);
      rows.push_back(std::string(reinterpret_cast<const char *>(&k), 8) + s);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", cols, rows, "alice", 64));
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    sem.start();
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN;
    sess.mem->optsaved = 1;
  }
  void TearDown() override {
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  bool saw(const std::string &text) const { return said().find(text) != std::string::npos; }
  hs_rc_t exec(const std::string &text) {
    sem.lines.clear();
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  }
  // The first column's numbers of a query, in order; *rc its prepare status.
  std::vector<int> numbers(const std::string &text, hs_rc_t *rc = nullptr) {
    std::vector<int> out;
    sem.lines.clear();
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    const hs_rc_t r = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    if (rc != nullptr) *rc = r;
    if (r != 0 || c == nullptr) {
      if (c != nullptr) (void)sqlstmtclose(c);
      return out;
    }
    std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(c, cols.data()), 0);
    std::vector<std::vector<char>> bufs;
    for (sql_rescol_t &d : cols) {
      bufs.emplace_back(static_cast<size_t>(d.length > 8 ? d.length : 8));
      d.value = bufs.back().data();
    }
    while (sqlfetch(c, nullptr) == 0) {
      double v = 0;
      std::memcpy(&v, bufs[0].data(), 8);
      out.push_back(static_cast<int>(v));
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  static xo_nameblk_t id(const std::string &name, const char *type) {
    xo_nameblk_t nb{};
    std::memcpy(nb.libref, kLib, 8);
    std::memset(nb.name, ' ', 32);
    std::memcpy(nb.name, name.data(), name.size());
    nb.namelen = static_cast<int16_t>(name.size());
    std::memcpy(nb.type, type, 8);
    return nb;
  }
  // The bytes of a view file; empty when it cannot be opened.
  static bytes_t readfile(const std::string &name) {
    bytes_t out;
    xc_openreq_t req{};
    req.nb = id(name, "VIEW    ");
    req.flags = 0x1;
    xc_cursor_t *f = nullptr;
    if (sqlvopen(&f, &req) != 0 || f == nullptr) return out;
    unsigned char buf[8192];
    for (;;) {
      int32_t len = sizeof buf;
      const hs_rc_t rc = xcread(f, buf, &len);
      if (len > 0) out.insert(out.end(), buf, buf + len);
      if (rc != 0 || len == 0) break;
    }
    EXPECT_EQ(xcclose(f, 0), 0);
    return out;
  }
  static void writefile(const std::string &name, const bytes_t &data) {
    const xo_nameblk_t nb = id(name, "VIEW    ");
    xc_cursor_t *f = nullptr;
    ASSERT_EQ(xcfopen(&f, &nb, 0x2), 0) << pendingtext();
    if (!data.empty()) {
      ASSERT_EQ(xcwrite(f, data.data(), static_cast<int32_t>(data.size())), 0);
    }
    ASSERT_EQ(xcclose(f, 0), 0);
  }
  // Whether a table of the library can be opened.
  static bool table(const std::string &name) {
    xo_openreq_t req{};
    req.nb = id(name, "DATA    ");
    req.flags = 1;
    req.one = 1;
    xo_member_t *m = nullptr;
    if (xoopen(&m, &req) != 0 || m == nullptr) return false;
    EXPECT_EQ(xoclose(m, 0), 0);
    return true;
  }
  // The simple indexes of a table, upper-cased, in order.
  static std::vector<std::string> indexes(const std::string &name) {
    std::vector<std::string> out;
    xo_openreq_t req{};
    req.nb = id(name, "DATA    ");
    req.flags = 1;
    req.one = 1;
    xo_member_t *m = nullptr;
    if (xoopen(&m, &req) != 0 || m == nullptr) return out;
    xik_key_t *keys = nullptr;
    if (xikobtn(m, &keys) == 0) {
      for (const xik_key_t *k = keys; k != nullptr; k = k->next) {
        std::string n(k->name, static_cast<size_t>(k->namelen));
        for (char &c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(n);
      }
    }
    EXPECT_EQ(xoclose(m, 0), 0);
    return out;
  }
  SemParts sem;
  hp_sqlsess_t sess{};
};

// A plain view stores its query and expands into it: alone, with an alias, over a join, and inside another
// view; the file's name and library show in message 143.
TEST_F(SqlView, PlainJoinedAndNestedViewsExpand) {
  ASSERT_EQ(exec("create view vwlib.v as select k, s from vwlib.t where k > 3;"), 0) << said();
  EXPECT_TRUE(saw("View VWLIB.V has been defined")) << said();
  EXPECT_EQ(numbers("select k from vwlib.v order by k;"), (std::vector<int>{4, 5, 6})) << said();
  EXPECT_EQ(numbers("select x.k from vwlib.v x where x.s = 'a' order by 1;"), (std::vector<int>{4})) << said();

  ASSERT_EQ(exec("create view vwlib.j as select a.k, b.s from vwlib.t a, vwlib.t b where a.k = b.k + 1;"), 0)
      << said();
  EXPECT_EQ(numbers("select k from vwlib.j order by k;"), (std::vector<int>{2, 3, 4, 5, 6})) << said();
  ASSERT_EQ(exec("create view vwlib.n as select k from vwlib.j where k < 4;"), 0) << said();
  EXPECT_EQ(numbers("select k from vwlib.n order by k;"), (std::vector<int>{2, 3})) << said();
  EXPECT_EQ(numbers("select v.k from vwlib.v, vwlib.n where v.k = n.k + 2 order by 1;"),
            (std::vector<int>{4, 5})) << said();
  // A view without a library in its query reads its own library's tables.
  ASSERT_EQ(exec("create view vwlib.c (kk) as select k from vwlib.v;"), 0) << said();
  EXPECT_EQ(numbers("select kk from vwlib.c order by kk;"), (std::vector<int>{4, 5, 6})) << said();
}

// One view may be expanded eleven times in a statement; the twelfth fails the statement (0x8004006D).
TEST_F(SqlView, TwelveExpansionsOfOneViewFail) {
  ASSERT_EQ(exec("create view vwlib.one as select k from vwlib.t where k = 1;"), 0) << said();
  auto unions = [](int n) {
    std::string q = "select k from vwlib.one";
    for (int i = 1; i < n; ++i) q += " union all select k from vwlib.one";
    return q + ";";
  };
  EXPECT_EQ(numbers(unions(11)), std::vector<int>(11, 1)) << said();
  hs_rc_t rc = 0;
  EXPECT_TRUE(numbers(unions(12), &rc).empty());
  EXPECT_NE(rc, 0) << said();
}

// The file of a plain view: the header, the version record at 120 and the stored tree at 320 whose
// big-endian length covers the rest, beginning and ending with "0006" and a NUL.
TEST_F(SqlView, ViewFileBytes) {
  ASSERT_EQ(exec("create view vwlib.v as select k from vwlib.t;"), 0) << said();
  const bytes_t f = readfile("v");
  ASSERT_GT(f.size(), 330u);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "ZORESQL ");
  uint64_t flags = 1;
  std::memcpy(&flags, f.data() + 8, 8);
  EXPECT_EQ(flags, 0u);
  EXPECT_TRUE(std::all_of(f.begin() + 16, f.begin() + 120, [](unsigned char c) { return c == 0; }));
  EXPECT_EQ(std::string(f.begin() + 120, f.begin() + 124), "0003");
  EXPECT_NE(f[124], 0);  // the creation time, a base-16 floating value
  int64_t mvoff = -1;
  std::memcpy(&mvoff, f.data() + 136, 8);
  EXPECT_EQ(mvoff, 0);
  EXPECT_TRUE(std::all_of(f.begin() + 144, f.begin() + 320, [](unsigned char c) { return c == 0; }));
  const uint32_t n = be32(f.data() + 320);
  ASSERT_EQ(f.size(), 324u + n);
  EXPECT_EQ(std::memcmp(f.data() + 324, "0006", 5), 0);
  EXPECT_EQ(std::memcmp(f.data() + f.size() - 5, "0006", 5), 0);
}

// Hand-made files: a version record at 64 (older files) and a tree length in the other byte order read the
// same; damaged files and files whose lengths or counts exceed them fail the query cleanly.
TEST_F(SqlView, OlderAndDamagedFiles) {
  ASSERT_EQ(exec("create view vwlib.v as select k from vwlib.t where k < 3;"), 0) << said();
  const bytes_t f = readfile("v");
  ASSERT_GT(f.size(), 330u);
  bytes_t at64(f.size() - 56);
  std::copy(f.begin(), f.begin() + 64, at64.begin());
  std::copy(f.begin() + 120, f.end(), at64.begin() + 64);
  ASSERT_NO_FATAL_FAILURE(writefile("v64", at64));
  EXPECT_EQ(numbers("select k from vwlib.v64 order by k;"), (std::vector<int>{1, 2})) << said();
  bytes_t swapped = f;
  std::reverse(swapped.begin() + 320, swapped.begin() + 324);
  ASSERT_NO_FATAL_FAILURE(writefile("vsw", swapped));
  EXPECT_EQ(numbers("select k from vwlib.vsw order by k;"), (std::vector<int>{1, 2})) << said();

  struct bad_t {
    const char *name;
    bytes_t data;
  };
  std::vector<bad_t> bad;
  bad.push_back({"cut100", bytes_t(f.begin(), f.begin() + 100)});
  bad.push_back({"cut200", bytes_t(f.begin(), f.begin() + 200)});
  bad.push_back({"cut322", bytes_t(f.begin(), f.begin() + 322)});
  bad.push_back({"cutend", bytes_t(f.begin(), f.end() - 3)});
  bytes_t huge = f;
  huge[320] = 0x7f;
  huge[321] = huge[322] = huge[323] = 0xff;
  bad.push_back({"huge", huge});
  bytes_t noversion = f;
  noversion[120] = 'x';
  bad.push_back({"nover", noversion});
  // A materialized view whose record offset or table count points beyond the file.
  bytes_t mvoff = f;
  mvoff[8] = 0x10;
  const int64_t far = 1LL << 40;
  std::memcpy(mvoff.data() + 136, &far, 8);
  bad.push_back({"mvfar", mvoff});
  bytes_t mvcount = f;
  mvcount[8] = 0x10;
  const int64_t at = static_cast<int64_t>(f.size());
  std::memcpy(mvcount.data() + 136, &at, 8);
  bytes_t rec(5144 + 72, 0);
  const int32_t state = 1, count = 0x7fffffff;
  std::memcpy(rec.data() + 8, &state, 4);
  std::memcpy(rec.data() + 12, &count, 4);
  mvcount.insert(mvcount.end(), rec.begin(), rec.end());
  bad.push_back({"mvcount", mvcount});
  for (const bad_t &b : bad) {
    ASSERT_NO_FATAL_FAILURE(writefile(b.name, b.data));
    hs_rc_t rc = 0;
    EXPECT_TRUE(numbers(std::string("select k from vwlib.") + b.name + ";", &rc).empty()) << b.name;
    EXPECT_NE(rc, 0) << b.name << "\n" << said();
  }
  // A member of type VIEW that is no view file is taken as a table: there is none, so the query fails.
  ASSERT_NO_FATAL_FAILURE(writefile("notview", bytes_t(400, 'z')));
  hs_rc_t rc = 0;
  EXPECT_TRUE(numbers("select k from vwlib.notview;", &rc).empty());
  EXPECT_NE(rc, 0);
}

// CREATE VIEW warns about data set options on the view name (168) and keeps the view; NOEXEC makes no
// materialized view (144, no file, no table); a build statement too long for its record gives 144 and
// leaves nothing behind.
TEST_F(SqlView, OptionsNoexecAndOverlongBuild) {
  ASSERT_EQ(exec("create view vwlib.vo [label='x'] as select k from vwlib.t;"), 0) << said();
  EXPECT_TRUE(saw("(label='x') of view VWLIB.VO are not kept")) << said();
  EXPECT_EQ(numbers("select k from vwlib.vo where k = 2;"), (std::vector<int>{2})) << said();

  ASSERT_EQ(exec("reset noexec;"), 0) << said();
  EXPECT_NE(exec("create materialized view vwlib.nx as select k from vwlib.t;"), 0);
  EXPECT_TRUE(saw("The view has not been created")) << said();
  ASSERT_EQ(exec("reset exec;"), 0) << said();
  EXPECT_TRUE(readfile("nx").empty());
  EXPECT_FALSE(table(".nx"));

  const std::string longtext =
      "create materialized view vwlib.lg as select k from vwlib.t where s ne '" + std::string(4100, 'q') + "';";
  EXPECT_NE(exec(longtext), 0);
  EXPECT_TRUE(saw("The view has not been created")) << said();
  EXPECT_TRUE(readfile("lg").empty());
  EXPECT_FALSE(table(".lg"));
}

// A materialized view: its "." table is built with the query's rows, its record keeps the build statement
// as written (a mixed-case literal too), its source with the source's modification time; a query reads the
// table with the NOTE line. The sources' simple indexes that are columns of the table become its indexes.
TEST_F(SqlView, MaterializedViewBuildRecordAndRedirect) {
  ASSERT_EQ(exec("create index k on vwlib.t (k);"), 0) << said();
  ASSERT_EQ(exec("create index s on vwlib.t (s);"), 0) << said();
  const std::string text = "create materialized view vwlib.mv as select k, 'MixedCase' as lit from vwlib.t where k > 2;";
  ASSERT_EQ(exec(text), 0) << said();
  EXPECT_TRUE(saw("View VWLIB.MV has been defined")) << said();
  EXPECT_TRUE(table(".mv"));
  EXPECT_EQ(indexes(".mv"), (std::vector<std::string>{"K"}));

  const bytes_t f = readfile("mv");
  ASSERT_GT(f.size(), 330u);
  uint64_t flags = 0;
  std::memcpy(&flags, f.data() + 8, 8);
  EXPECT_EQ(flags, 0x10u);
  int64_t at = 0;
  std::memcpy(&at, f.data() + 136, 8);
  ASSERT_EQ(at, 324 + static_cast<int64_t>(be32(f.data() + 320)));
  ASSERT_EQ(f.size(), static_cast<size_t>(at) + 5144 + 72);
  sqlmvrec_t rec;
  std::memcpy(&rec, f.data() + at, sizeof rec);
  EXPECT_EQ(rec.length, 5144 + 72);
  EXPECT_EQ(rec.state, SQLMV_CURRENT | SQLMV_INDEXES);
  EXPECT_EQ(rec.ntab, 1);
  EXPECT_GT(rec.built, 2.0e9);
  EXPECT_EQ(std::string(rec.stmt), "create materialized table .MV as select k, 'MixedCase' as lit from vwlib.t where k > 2;");
  EXPECT_EQ(std::string(rec.name, static_cast<size_t>(rec.namelen)), ".MV");
  EXPECT_EQ(rec.nidx, 1);
  EXPECT_EQ(std::string(rec.idxname[0], static_cast<size_t>(rec.idxlen[0])), "K");
  sqlmvtab_t src;
  std::memcpy(&src, f.data() + at + 5144, sizeof src);
  EXPECT_EQ(std::string(src.libref, 8), "VWLIB   ");
  EXPECT_EQ(std::string(src.name, static_cast<size_t>(src.namelen)), "T");
  EXPECT_GT(src.modified, 2.0e9);
  EXPECT_LE(src.modified, rec.built);

  EXPECT_EQ(numbers("select k from vwlib.mv order by k;"), (std::vector<int>{3, 4, 5, 6})) << said();
  EXPECT_TRUE(saw("VORN_NOTE: Using Materialized View table (.MV).")) << said();
  EXPECT_EQ(numbers("select mv.k from vwlib.mv where mv.lit = 'MixedCase' and k < 5;"), (std::vector<int>{3, 4}))
      << said();
  // A plain view beside it in one statement reads no record of its own.
  ASSERT_EQ(exec("create view vwlib.pv as select k from vwlib.t where k = 3 or k = 1;"), 0) << said();
  EXPECT_EQ(numbers("select mv.k from vwlib.mv, vwlib.pv where mv.k = pv.k;"), (std::vector<int>{3})) << said();
}

// A materialized view over a join: its record lists both sources in the order resolution opened them, and
// the index list takes the simple indexes of both that are columns of the table, a repeated name once.
TEST_F(SqlView, MaterializedRecordOfTwoSourcesAndTheirIndexes) {
  ASSERT_EQ(exec("create table vwlib.u as select k, s from vwlib.t where k < 4;"), 0) << said();
  ASSERT_EQ(exec("create index k on vwlib.t (k);"), 0) << said();
  ASSERT_EQ(exec("create index s on vwlib.u (s);"), 0) << said();
  ASSERT_EQ(exec("create index k on vwlib.u (k);"), 0) << said();
  ASSERT_EQ(exec("create materialized view vwlib.m2 as select t.k, u.s from vwlib.t, vwlib.u where t.k = u.k;"), 0)
      << said();
  const bytes_t f = readfile("m2");
  int64_t at = 0;
  ASSERT_GT(f.size(), 330u);
  std::memcpy(&at, f.data() + 136, 8);
  ASSERT_EQ(f.size(), static_cast<size_t>(at) + 5144 + 2 * 72);
  sqlmvrec_t rec;
  std::memcpy(&rec, f.data() + at, sizeof rec);
  EXPECT_EQ(rec.length, 5144 + 2 * 72);
  EXPECT_EQ(rec.ntab, 2);
  EXPECT_EQ(rec.state, SQLMV_CURRENT | SQLMV_INDEXES);
  std::vector<std::string> names;
  for (int32_t i = 0; i < rec.nidx && i < SQLMV_MAXIDX; ++i)
    names.emplace_back(rec.idxname[i], static_cast<size_t>(rec.idxlen[i]));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"K", "S"}));
  std::vector<std::string> srcs;
  for (int i = 0; i < 2; ++i) {
    sqlmvtab_t e;
    std::memcpy(&e, f.data() + at + 5144 + 72 * i, sizeof e);
    EXPECT_EQ(std::string(e.libref, 8), "VWLIB   ");
    EXPECT_GT(e.modified, 2.0e9);
    srcs.emplace_back(e.name, static_cast<size_t>(e.namelen));
  }
  EXPECT_EQ(srcs, (std::vector<std::string>{"T", "U"}));
  std::vector<std::string> made = indexes(".M2");
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{"K", "S"}));
  EXPECT_EQ(numbers("select k from vwlib.m2 order by k;"), (std::vector<int>{1, 2, 3})) << said();
  EXPECT_TRUE(saw("(.M2)")) << said();
}

// A view name of 32 characters makes the table "." and its first 31 characters, and a reference is
// redirected there; a name of 31 characters keeps all of them.
TEST_F(SqlView, LongNamesRedirect) {
  const std::string n32 = "M2345678901234567890123456789012", n31 = n32.substr(0, 31);
  ASSERT_EQ(exec("create materialized view vwlib." + n32 + " as select k from vwlib.t where k < 3;"), 0) << said();
  EXPECT_TRUE(table("." + n31));
  EXPECT_EQ(numbers("select k from vwlib." + n32 + " order by k;"), (std::vector<int>{1, 2})) << said();
  EXPECT_TRUE(saw("(." + n31 + ").")) << said();
  ASSERT_EQ(exec("create materialized view vwlib.Q" + n31.substr(1, 30) + " as select k from vwlib.t where k < 2;"),
            0)
      << said();
  EXPECT_TRUE(table(".Q" + n31.substr(1, 30)));
  EXPECT_EQ(numbers("select k from vwlib.Q" + n31.substr(1, 30) + ";"), (std::vector<int>{1})) << said();
  EXPECT_TRUE(saw("(.Q" + n31.substr(1, 30) + ").")) << said();
}

// Refreshes through a session that names its library as a data server connection does: an engine and the
// library's assignment text, from which each refresh assigns the library in its own thread.
class SqlViewRefresh : public SqlView {
 protected:
  void SetUp() override {
    SqlView::SetUp();
    if (HasFatalFailure()) return;
    conn = "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
    sess.engine = "VORNENG ";
    sess.conntext = conn.c_str();
    sess.connlen = static_cast<int32_t>(conn.size());
  }
  void TearDown() override {
    waitrefresh();
    SqlView::TearDown();
  }
  static int32_t rebuilds() {
    int32_t running = 0, n = 0;
    sqlvrfstats(&running, &n);
    return n;
  }
  // Waits until no refresh thread runs (at most two minutes).
  static void waitrefresh() {
    for (int i = 0; i < 2400; ++i) {
      int32_t running = 0, n = 0;
      sqlvrfstats(&running, &n);
      if (running == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "a refresh did not end";
  }
  // The materialized-view record of a view file.
  static sqlmvrec_t record(const std::string &name, int64_t *at = nullptr) {
    sqlmvrec_t rec{};
    const bytes_t f = readfile(name);
    int64_t off = 0;
    if (f.size() >= 320) std::memcpy(&off, f.data() + 136, 8);
    if (off > 0 && static_cast<size_t>(off) + sizeof rec <= f.size()) std::memcpy(&rec, f.data() + off, sizeof rec);
    if (at != nullptr) *at = off;
    return rec;
  }
  // A change of the source one second after the build, whose times are whole seconds.
  void change(const std::string &values) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(exec("insert into vwlib.t (k, s) values " + values + ";"), 0) << said();
  }
  std::string conn;
};

// After a source changed, the next query runs on the view's definition (no NOTE line) and starts one
// refresh; afterwards the view is current with a later time, its index made again, and queries read the
// rebuilt table with the change.
TEST_F(SqlViewRefresh, SourceChangeRunsOnDefinitionThenRefreshes) {
  ASSERT_EQ(exec("create index k on vwlib.t (k);"), 0) << said();
  ASSERT_EQ(exec("create materialized view vwlib.mv as select k, s from vwlib.t where k > 4;"), 0) << said();
  const sqlmvrec_t before = record("mv");
  ASSERT_EQ(before.state, SQLMV_CURRENT | SQLMV_INDEXES);
  EXPECT_EQ(numbers("select k from vwlib.mv order by k;"), (std::vector<int>{5, 6})) << said();
  const int32_t r0 = rebuilds();
  ASSERT_NO_FATAL_FAILURE(change("(7, 'x')"));
  EXPECT_EQ(numbers("select k from vwlib.mv order by k;"), (std::vector<int>{5, 6, 7})) << said();
  EXPECT_FALSE(saw("Using Materialized View")) << said();
  waitrefresh();
  EXPECT_EQ(rebuilds(), r0 + 1);
  const sqlmvrec_t after = record("mv");
  EXPECT_EQ(after.state, SQLMV_CURRENT | SQLMV_INDEXES);
  EXPECT_GT(after.built, before.built);
  EXPECT_EQ(std::string(after.stmt), std::string(before.stmt));
  EXPECT_EQ(numbers("select k from vwlib.mv order by k;"), (std::vector<int>{5, 6, 7})) << said();
  EXPECT_TRUE(saw("Using Materialized View table (.MV)")) << said();
  EXPECT_EQ(indexes(".MV"), (std::vector<std::string>{"K"}));
}

// Eight readers on threads of their own (own sessions and connections) meet the changed source at once: every one gets the
// change, and exactly one rebuild runs. A refresh delay keeps the state at refreshing meanwhile, so later
// readers start no refresh either.
TEST_F(SqlViewRefresh, ConcurrentReadersStartOneRebuild) {
  sess.mvrefresh = 2;
  ASSERT_EQ(exec("create materialized view vwlib.mv as select k from vwlib.t;"), 0) << said();
  const int32_t r0 = rebuilds();
  ASSERT_NO_FATAL_FAILURE(change("(7, 'x') values (8, 'y')"));
  // Each reader runs on a thread with a library list of its own, where it assigns the library itself: a
  // connection of its own, as a client of the data server has.
  struct reader_t {
    const hp_sqlsess_t *main;
    size_t rows = 0;
  };
  auto body = [](void *p) -> void * {
    auto *r = static_cast<reader_t *>(p);
    if (assigndom2(kLib) != 0) return nullptr;
    hp_sqlsess_t s{};
    s.encnum = -1;
    if (sqlsessbeg(&s) == 0) {
      s.mem->opts = r->main->mem->opts;
      s.mem->optsaved = 1;
      s.engine = r->main->engine;
      s.conntext = r->main->conntext;
      s.connlen = r->main->connlen;
      s.mvrefresh = 2;
      const std::string q = "select k from vwlib.mv;";
      sql_stmtctx_t *c = nullptr;
      int32_t n = 0;
      if (sqlprepsel(&s, q.data(), static_cast<int64_t>(q.size()), &c, &n) == 0 && c != nullptr) {
        std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
        std::vector<char> buf(8);
        if (sqldescsel(c, cols.data()) == 0) {
          cols[0].value = buf.data();
          while (sqlfetch(c, nullptr) == 0) ++r->rows;
        }
        (void)sqlstmtclose(c);
      }
      (void)sqlsessend(&s);
    }
    (void)xhldasgn(kLib);
    return nullptr;
  };
  std::vector<reader_t> rs(8, reader_t{&sess});
  std::vector<hs_thread_t *> ts(8, nullptr);
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(vvcrthrd(nullptr, nullptr, body, &rs[static_cast<size_t>(i)], 0, &ts[static_cast<size_t>(i)],
                       VV_OWNPRINT | VV_OWNLIBLIST), 0);
  std::vector<size_t> got;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(hsthrjoin(ts[static_cast<size_t>(i)], nullptr, nullptr), 0);
    got.push_back(rs[static_cast<size_t>(i)].rows);
  }
  EXPECT_EQ(got, std::vector<size_t>(8, 8));
  // The refresh waits its delay: the state says refreshing, and a reader now starts nothing.
  EXPECT_EQ(record("mv").state & (SQLMV_CURRENT | SQLMV_REFRESHING), SQLMV_REFRESHING);
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 8u) << said();
  waitrefresh();
  EXPECT_EQ(rebuilds(), r0 + 1);
  EXPECT_EQ(record("mv").state, SQLMV_CURRENT);
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 8u) << said();
  EXPECT_TRUE(saw("Using Materialized View table (.MV)")) << said();
}

// A refresh delay holds the state at refreshing for at least that long before the table is rebuilt.
TEST_F(SqlViewRefresh, DelayHoldsTheStateAtRefreshing) {
  sess.mvrefresh = 3;
  ASSERT_EQ(exec("create materialized view vwlib.mv as select k from vwlib.t;"), 0) << said();
  ASSERT_NO_FATAL_FAILURE(change("(7, 'x')"));
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 7u) << said();
  // First the refresh takes the view (current to refreshing), then it waits its delay.
  auto until = [](int32_t bit) {
    for (int i = 0; i < 1200; ++i) {
      if ((record("mv").state & bit) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(until(SQLMV_REFRESHING));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 7u) << said();
  EXPECT_FALSE(saw("Using Materialized View")) << said();
  ASSERT_TRUE(until(SQLMV_CURRENT));
  const auto held = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(held, std::chrono::milliseconds(2500));
  waitrefresh();
  EXPECT_EQ(record("mv").state, SQLMV_CURRENT);
}

// Index names of the record that fail: a name that is no column of the table fails its statement, a name
// that is no plain name is never put into a statement; either stops the index step, and the view still
// becomes current. Every table stays intact.
TEST_F(SqlViewRefresh, FailingAndHostileIndexNames) {
  ASSERT_EQ(exec("create index k on vwlib.t (k);"), 0) << said();
  ASSERT_EQ(exec("create materialized view vwlib.mv as select k, s from vwlib.t;"), 0) << said();
  ASSERT_EQ(exec("create materialized view vwlib.mw as select k, s from vwlib.t;"), 0) << said();
  auto edit = [&](const std::string &view, const std::vector<std::string> &names) {
    bytes_t f = readfile(view);
    int64_t at = 0;
    std::memcpy(&at, f.data() + 136, 8);
    ASSERT_GT(at, 0);
    sqlmvrec_t rec;
    std::memcpy(&rec, f.data() + at, sizeof rec);
    rec.nidx = static_cast<int32_t>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      rec.idxlen[i] = static_cast<int32_t>(names[i].size());
      std::memset(rec.idxname[i], ' ', 32);
      std::memcpy(rec.idxname[i], names[i].data(), names[i].size());
    }
    std::memcpy(f.data() + at, &rec, sizeof rec);
    ASSERT_NO_FATAL_FAILURE(writefile(view, f));
  };
  ASSERT_NO_FATAL_FAILURE(edit("mv", {"NOSUCH", "K"}));
  ASSERT_NO_FATAL_FAILURE(edit("mw", {"x); drop table t;(", "K"}));
  ASSERT_NO_FATAL_FAILURE(change("(7, 'x')"));
  const int32_t r0 = rebuilds();
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 7u) << said();
  waitrefresh();
  EXPECT_EQ(numbers("select k from vwlib.mw;").size(), 7u) << said();
  waitrefresh();
  EXPECT_EQ(rebuilds(), r0 + 2);
  EXPECT_EQ(record("mv").state & SQLMV_CURRENT, SQLMV_CURRENT);
  EXPECT_EQ(record("mw").state & SQLMV_CURRENT, SQLMV_CURRENT);
  EXPECT_TRUE(indexes(".MV").empty());
  EXPECT_TRUE(indexes(".MW").empty());
  EXPECT_TRUE(table("T"));
  EXPECT_EQ(numbers("select k from vwlib.t order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << said();
  EXPECT_EQ(numbers("select k from vwlib.mw order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << said();
  EXPECT_TRUE(saw("Using Materialized View table (.MW)")) << said();
}

// A build statement in the record that is not the rebuild of the view's own table is never run: the refresh
// fails, the view stays refreshing and queries keep using its definition; the source is intact.
TEST_F(SqlViewRefresh, ForeignBuildStatementIsNotRun) {
  ASSERT_EQ(exec("create materialized view vwlib.mv as select k from vwlib.t;"), 0) << said();
  ASSERT_EQ(exec("create materialized view vwlib.mw as select k from vwlib.t;"), 0) << said();
  auto edit = [&](const std::string &view, const std::string &stmt) {
    bytes_t f = readfile(view);
    int64_t at = 0;
    std::memcpy(&at, f.data() + 136, 8);
    ASSERT_GT(at, 0);
    sqlmvrec_t rec;
    std::memcpy(&rec, f.data() + at, sizeof rec);
    std::memset(rec.stmt, 0, sizeof rec.stmt);
    std::memcpy(rec.stmt, stmt.data(), stmt.size());
    std::memcpy(f.data() + at, &rec, sizeof rec);
    ASSERT_NO_FATAL_FAILURE(writefile(view, f));
  };
  ASSERT_NO_FATAL_FAILURE(edit("mv", "drop table vwlib.t;"));
  ASSERT_NO_FATAL_FAILURE(edit("mw", "create materialized table .MW as select k from vwlib.t; drop table vwlib.t;"));
  ASSERT_NO_FATAL_FAILURE(change("(7, 'x')"));
  const int32_t r0 = rebuilds();
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 7u) << said();
  waitrefresh();
  EXPECT_EQ(numbers("select k from vwlib.mw;").size(), 7u) << said();
  waitrefresh();
  EXPECT_EQ(rebuilds(), r0 + 2);
  EXPECT_EQ(record("mv").state, SQLMV_REFRESHING);
  EXPECT_EQ(record("mw").state, SQLMV_REFRESHING);
  EXPECT_EQ(numbers("select k from vwlib.t order by k;"), (std::vector<int>{1, 2, 3, 4, 5, 6, 7})) << said();
  EXPECT_EQ(numbers("select k from vwlib.mv;").size(), 7u) << said();
  EXPECT_FALSE(saw("Using Materialized View")) << said();
}

// A materialized view with a column list: its table's columns bear the view's names, through a build
// statement that names them by an in-line view, and a refresh keeps them.
TEST_F(SqlViewRefresh, ColumnListNamesTheTableColumns) {
  ASSERT_EQ(exec("create materialized view vwlib.mc (kk, ss) as select k, s from vwlib.t where k < 3;"), 0)
      << said();
  EXPECT_EQ(std::string(record("mc").stmt),
            "create materialized table .MC as select * from (select k, s from vwlib.t where k < 3) MC (kk, ss);");
  EXPECT_EQ(numbers("select kk from vwlib.mc order by kk;"), (std::vector<int>{1, 2})) << said();
  EXPECT_TRUE(saw("(.MC)")) << said();
  ASSERT_NO_FATAL_FAILURE(change("(0, 'z')"));
  EXPECT_EQ(numbers("select kk from vwlib.mc order by kk;"), (std::vector<int>{0, 1, 2})) << said();
  EXPECT_FALSE(saw("Using Materialized View")) << said();
  waitrefresh();
  EXPECT_EQ(record("mc").state, SQLMV_CURRENT);
  EXPECT_EQ(numbers("select kk from vwlib.mc where ss = 'z';"), (std::vector<int>{0})) << said();
  EXPECT_TRUE(saw("(.MC)")) << said();
}

}  // namespace

// DESCRIBE VIEW writes each view's stored query as SQL text, goes on after a view that cannot be read, and
// describes a current materialized view by its definition.
TEST_F(SqlView, DescribeViewWritesTheStoredQuery) {
  ASSERT_EQ(exec("create view vwlib.v as select k, s from vwlib.t where k > 3 and s = 'a';"), 0) << said();
  // The view that is not there fails the statement; the next view is still described.
  EXPECT_NE(exec("describe view vwlib.nosuch, vwlib.v;"), 0);
  EXPECT_TRUE(saw("The view VWLIB.V is defined so:\n\n"
                  "        select k, s\n"
                  "          from VWLIB.T\n"
                  "         where (k>3) and (s='a');\n"))
      << said();
  ASSERT_EQ(exec("create materialized view vwlib.m as select k from vwlib.t where k < 3;"), 0) << said();
  EXPECT_EQ(numbers("select k from vwlib.m order by k;"), (std::vector<int>{1, 2})) << said();
  ASSERT_EQ(exec("describe view vwlib.m;"), 0) << said();
  EXPECT_TRUE(saw("The view VWLIB.M is defined so:")) << said();
  EXPECT_TRUE(saw("where k<3;")) << said();
}
