// Query rewrite against a real data server: tables T(K, G, S) and U(K, V) with missing values in a domain
// served by a supervisor and its data server on 127.0.0.1, and a scratch directory as the work domain.
// IN and NOT IN over uncorrelated sub-queries are materialised into indexed work tables of a temporary
// library and the query is planned again on them; its rows equal those of the query without rewriting.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqllog.h"
#include "sqlprep.h"
#include "sqlqrw.h"
#include "sqlrowlines.h"
#include "sqlrwe.h"
#include "sqlrwi_ema1.h"
#include "sqlrwi_exsel.h"
#include "sqlrwi_insel.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqlsym.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxlkup.h"
#include "sqxstep.h"
#include "xikobtn.h"
#include "xpline.h"

namespace sqlqrwreal_test {

constexpr char kLib[9] = "QRWLIB  ";

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string char8(const std::string &s) {
  std::string o(8, ' ');
  std::memcpy(o.data(), s.data(), std::min<size_t>(8, s.size()));
  return o;
}
std::string numtext(double v) {
  if (hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// What the prepare wrapper left in the statement context: its status word and last status.
int32_t (*g_rwprep)(sql_stmtctx_t *, uint32_t) = nullptr;
int32_t g_status = 0;
hs_rc_t g_lastrc = 0;
int32_t seeprep(sql_stmtctx_t *ctx, uint32_t flags) {
  const int32_t st = g_rwprep(ctx, flags);
  g_status = st;
  g_lastrc = ctx->lastrc;
  return st;
}

int g_plans = 0;
// The keyed IN lookups (INX, NINX) in the tree of the last statement planned.
int g_lookups = 0;
// The keyed lookups of several values (INXM, NIXM) whose description is set up, and the index and key
// column count of the last one.
int g_mlookups = 0;
int g_mkeys = 0;
std::string g_mindex;
int lookups(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return 0;
  int k = n->code == SQL_INX || n->code == SQL_NINX ? 1 : 0;
  if (n->code == SQL_INXM || n->code == SQL_NIXM)
    for (int32_t i = 0; i < n->nkids; ++i) {
      const sql_node_t *l = sqtchild(n, i);
      const auto *d = l != nullptr && l->code == SQL_LKUP ? static_cast<const sqx_lkup_t *>(l->data) : nullptr;
      if (d == nullptr || d->keydef == nullptr || d->keyrec == nullptr) continue;
      ++g_mlookups;
      g_mkeys = d->keydef->ncols;
      g_mindex.assign(d->keyrec->name, static_cast<size_t>(d->keyrec->namelen));
      for (char &ch : g_mindex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
  for (int32_t i = 0; i < n->nkids; ++i) k += lookups(sqtchild(n, i));
  return k;
}
hs_rc_t (*g_plan)(sql_stmtctx_t *) = nullptr;
hs_rc_t countplan(sql_stmtctx_t *ctx) {
  ++g_plans;
  const hs_rc_t rc = g_plan(ctx);
  g_mlookups = 0;
  g_lookups = lookups(ctx->stmt);
  return rc;
}

class SqlQrwReal : public RealServer {
 public:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    // The work domains: a short name (TMPDOMAIN holds 32 characters) that leads into the scratch directory,
    // which the data servers are allowed to serve.
    char tmpl[] = "/tmp/qrwXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(rmdir(tmpl), 0);
    ASSERT_EQ(mkdir((*dir_ + "/qrw").c_str(), 0700), 0);
    ASSERT_EQ(symlink((*dir_ + "/qrw").c_str(), tmpl), 0);
    root_ = new std::string(tmpl);
    std::vector<da_namestr_t> t(3);
    dasample::column(t[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(t[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(t[2], "S", DA_VT_CHAR, 16, 8, 3);
    std::vector<std::string> rows;
    for (int k = 1; k <= kRows; ++k) {
      const double g = k % 7 == 0 ? hsmissval('.') : k % 50;
      rows.push_back(num8(k) + num8(g) + char8("s" + std::to_string(k % 9)));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "T", t, rows));
    std::vector<da_namestr_t> u(2);
    dasample::column(u[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(u[1], "V", DA_VT_NUM, 8, 8, 2);
    rows.clear();
    for (int k = 1; k <= 400; ++k) {
      const double v = k % 11 == 0 ? hsmissval('.') : (k * 7) % 40;
      rows.push_back(num8(k) + num8(v));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "U", u, rows));
    // The outer table O(K, A, B, S) and the inner table I(A, B, C, Y, S) of the correlated sub-queries:
    // missing values in the columns they are tied by, duplicates, and values of either side the other lacks.
    std::vector<da_namestr_t> o(4);
    dasample::column(o[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(o[1], "A", DA_VT_NUM, 8, 8, 2);
    dasample::column(o[2], "B", DA_VT_NUM, 16, 8, 3);
    dasample::column(o[3], "S", DA_VT_CHAR, 24, 8, 4);
    rows.clear();
    for (int k = 1; k <= 2000; ++k) {
      const double a = k % 13 == 0 ? hsmissval('.') : k % 300;
      const double b = k % 17 == 0 ? hsmissval('.') : k % 5;
      rows.push_back(num8(k) + num8(a) + num8(b) + char8(k % 19 == 0 ? "" : "s" + std::to_string(k % 40)));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "O", o, rows));
    std::vector<da_namestr_t> in(5);
    dasample::column(in[0], "A", DA_VT_NUM, 0, 8, 1);
    dasample::column(in[1], "B", DA_VT_NUM, 8, 8, 2);
    dasample::column(in[2], "C", DA_VT_NUM, 16, 8, 3);
    dasample::column(in[3], "Y", DA_VT_NUM, 24, 8, 4);
    dasample::column(in[4], "S", DA_VT_CHAR, 32, 8, 5);
    rows.clear();
    for (int k = 1; k <= 1000; ++k) {
      const double a = k % 11 == 0 ? hsmissval('.') : (k * 7) % 250 + 100;
      const double b = k % 23 == 0 ? hsmissval('.') : k % 4;
      const double y = k % 9 == 0 ? hsmissval('.') : k % 10;
      rows.push_back(num8(a) + num8(b) + num8(k % 3) + num8(y) + char8(k % 29 == 0 ? "" : "s" + std::to_string(k % 25)));
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "I", in, rows));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom2(kLib), 0) << all() << pendingtext();
    work_ = *root_ + "/w" + std::to_string(++serial_);
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    sem.start();
    saved_ = *sqlprepvec();
    g_plan = saved_.sqlplan;
    g_plans = 0;
    sqlprepvec()->sqlplan = countplan;
    g_rwprep = sqlstmtvec()->sqlrwprep;
    sqlstmtvec()->sqlrwprep = seeprep;
    sess.encnum = -1;
    ASSERT_EQ(sqlsessbeg(&sess), 0);
    sess.mem->opts = sem.ctx->opts;
    sess.mem->opts.optflags2 |= SQL_OPT2_NOCODEGEN | SQL_OPT2_QRWENABLE;
    sess.mem->optsaved = 1;
    engopts_ = "HOST='127.0.0.1' SERV='" + std::to_string(port_) + "' USER='alice' PASSWORD='Alice123'";
    sess.engine = "VORNENG ";
    sess.conntext = engopts_.c_str();
    sess.connlen = static_cast<int32_t>(engopts_.size());
    sqlresetget(sem.ctx, &sess.mem->resetvals);
  }
  void TearDown() override {
    sqlrwi_insel_failhook = nullptr;
    *sqlprepvec() = saved_;
    if (g_rwprep != nullptr) sqlstmtvec()->sqlrwprep = g_rwprep;
    if (sess.mem != nullptr) (void)sqlsessend(&sess);
    sem.stop();
    EXPECT_EQ(xhldasgn(kLib), 0);
    if (!work_.empty()) std::system(("rm -rf " + work_).c_str());
    RealServer::TearDown();
  }
  void tmpdomain(const std::string &v) {
    sess.mem->resetvals.tmpdomlen = static_cast<int32_t>(v.size());
    std::memset(sess.mem->resetvals.tmpdomain, 0, sizeof sess.mem->resetvals.tmpdomain);
    std::memcpy(sess.mem->resetvals.tmpdomain, v.data(), std::min<size_t>(v.size(), 32));
    sess.mem->resetsaved = 1;
  }
  void trace(bool on) {
    if (on)
      sess.mem->opts.optflags |= SQL_OPT_QRW;
    else
      sess.mem->opts.optflags &= ~SQL_OPT_QRW;
  }
  void rewrite(bool on) {
    if (on)
      sess.mem->opts.optflags2 |= SQL_OPT2_QRWENABLE;
    else
      sess.mem->opts.optflags2 &= ~SQL_OPT2_QRWENABLE;
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  std::vector<std::string> saidlines(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &l : sem.lines)
      if (l.find(prefix) != std::string::npos) out.push_back(l);
    return out;
  }
  // Prepares and fetches the query to its end: each row its values joined by '|', sorted; *ok false when
  // the prepare failed (*status its status word then).
  std::vector<std::string> rows(const std::string &query, bool *ok, int32_t *status = nullptr) {
    const std::string text = query + ";";
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    g_status = -1;
    g_lastrc = 0;
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    *ok = rc == 0 && c != nullptr && c->selstep != nullptr;
    if (status != nullptr) *status = g_status;
    lastrc_ = g_lastrc;
    if (!*ok) {
      if (c != nullptr) (void)sqlstmtclose(c);
      return out;
    }
    hs_rc_t f = 0;
    const std::vector<std::string> lines = sqlrowlines(c, c->selstep, n, numtext, &f);
    out.insert(out.end(), lines.begin(), lines.end());
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The query's rows without rewriting.
  std::vector<std::string> plain(const std::string &text) {
    rewrite(false);
    bool ok = false;
    std::vector<std::string> r = rows(text, &ok);
    EXPECT_TRUE(ok) << text << "\n" << said();
    rewrite(true);
    return r;
  }
  std::vector<std::string> workfiles() const {
    std::vector<std::string> out;
    DIR *d = opendir(work_.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    return out;
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    if (root_ != nullptr) (void)unlink(root_->c_str());
    delete root_;
    root_ = nullptr;
  }
  static constexpr int kRows = 1000000;
  static inline std::string *root_ = nullptr;
  static inline int serial_ = 0;
  SemParts sem;
  hs_rc_t lastrc_ = 0;
  hp_sqlsess_t sess{};
  sql_prepvec_t saved_{};
  std::string work_;
  std::string engopts_;
};

const char kIn[] = "select t.k, t.g from qrwlib.t t where t.g in (select v from qrwlib.u where k > 390)";

TEST_F(SqlQrwReal, WithoutTmpdomainNothingIsRewritten) {
  trace(true);
  const std::vector<std::string> want = plain(kIn);
  g_plans = 0;
  bool ok = false;
  EXPECT_EQ(rows(kIn, &ok), want);
  ASSERT_TRUE(ok) << said();
  EXPECT_EQ(g_plans, 1);
  EXPECT_EQ(saidlines("TMPDOMAIN not defined. No QRW checks performed.").size(), 1u) << said();
  EXPECT_TRUE(saidlines("Statement group from").empty()) << said();
}

TEST_F(SqlQrwReal, InSubqueryIsMaterialisedIntoAnIndexedWorkTable) {
  tmpdomain(work_);
  const std::vector<std::string> want = plain(kIn);
  ASSERT_FALSE(want.empty());
  trace(true);
  g_plans = 0;
  bool ok = false;
  EXPECT_EQ(rows(kIn, &ok), want) << said();
  ASSERT_TRUE(ok) << said();
  // The generated CREATE TABLE ... AS plans its own query; the rewritten query is planned once.
  EXPECT_EQ(g_plans, 2) << said();
  const std::vector<std::string> sg = saidlines("Statement group from SQLRWI_INSEL rewrite");
  EXPECT_EQ(sg.size(), 1u) << said();
  const std::vector<std::string> st = saidlines("+--[");
  ASSERT_EQ(st.size(), 2u) << said();
  EXPECT_NE(st[0].find("+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT DISTINCT "), std::string::npos)
      << st[0];
  EXPECT_NE(st[0].find(" ORDER BY 1;"), std::string::npos) << st[0];
  EXPECT_NE(st[1].find("+--[1.2]: CREATE INDEX v ON _WORK999._RWE00000001(v);"), std::string::npos) << st[1];
  EXPECT_EQ(saidlines("RWE STARTED AFTER SQLPREP").size(), 1u) << said();
  EXPECT_TRUE(workfiles().empty());
}

// NOT IN over the work table equals NOT IN over the sub-query with missing values on either side: the
// sub-query's values with and without a missing value, none at all, and outer rows with missing values.
TEST_F(SqlQrwReal, NotInGivesTheRowsOfTheUnrewrittenQuery) {
  tmpdomain(work_);
  const char *const subs[] = {
      "select v from qrwlib.u where k > 390",                   // a missing value among them
      "select v from qrwlib.u where k > 390 and v is not null",  // no missing value
      "select v from qrwlib.u where k > 5000",                  // no value at all
      "select v from qrwlib.u where v is null and k > 0",       // only missing values
  };
  for (const char *sub : subs) {
    const std::string q = std::string("select t.g, count(*) as n from qrwlib.t t where t.g not in (") + sub +
                          ") group by t.g";
    const std::vector<std::string> want = plain(q);
    ASSERT_FALSE(want.empty()) << q;
    trace(true);
    bool ok = false;
    EXPECT_EQ(rows(q, &ok), want) << q << "\n" << said();
    ASSERT_TRUE(ok) << said();
    EXPECT_EQ(saidlines("Statement group from SQLRWI_INSEL rewrite").size(), 1u) << q << "\n" << said();
    trace(false);
  }
  EXPECT_TRUE(workfiles().empty());
}

// Two qualifying sub-queries: the method is applied again to the rewritten tree and makes statement group 2.
TEST_F(SqlQrwReal, TwoInSubqueriesMakeTwoStatementGroups) {
  tmpdomain(work_);
  const std::string q = std::string(kIn) + " and t.k in (select k from qrwlib.u where v > 30)";
  const std::vector<std::string> want = plain(q);
  ASSERT_FALSE(want.empty());
  trace(true);
  bool ok = false;
  EXPECT_EQ(rows(q, &ok), want) << said();
  ASSERT_TRUE(ok) << said();
  EXPECT_EQ(saidlines("Statement group from SQLRWI_INSEL rewrite").size(), 2u) << said();
  const std::vector<std::string> st = saidlines("+--[");
  ASSERT_EQ(st.size(), 4u) << said();
  EXPECT_NE(st[2].find("+--[2.1]: CREATE TABLE _WORK999._RWE00000002 AS SELECT DISTINCT "), std::string::npos);
  EXPECT_NE(st[3].find("+--[2.2]: CREATE INDEX k ON _WORK999._RWE00000002(k);"), std::string::npos) << st[3];
  EXPECT_TRUE(workfiles().empty());
}

// The same sub-query text twice: one work table, the second group's statement a reference to the first.
TEST_F(SqlQrwReal, IdenticalSubqueryMakesOneWorkTable) {
  tmpdomain(work_);
  const std::string q = std::string(kIn) + " or t.k in (select v from qrwlib.u where k > 390)";
  const std::vector<std::string> want = plain(q);
  ASSERT_FALSE(want.empty());
  trace(true);
  bool ok = false;
  EXPECT_EQ(rows(q, &ok), want) << said();
  ASSERT_TRUE(ok) << said();
  const std::vector<std::string> st = saidlines("+--[");
  ASSERT_EQ(st.size(), 3u) << said();
  EXPECT_NE(st[2].find("+--[2.1]: Ref to statement [1.1]"), std::string::npos) << st[2];
  EXPECT_EQ(saidlines("Executing: CREATE TABLE").size(), 1u) << said();
}

// Without the trace the generated statements and their notes are cut out of the statement log again, back
// to what it held before they ran.
TEST_F(SqlQrwReal, StatementLogKeepsNoGeneratedTextWithoutTrace) {
  tmpdomain(work_);
  {
    const bool traced = false;
    sqllog_t *log = nullptr;
    ASSERT_EQ(sqllogopen(SQLLOG_MEMORY, &log), 0);
    log->attach(log);
    xpprintf("before the query");
    bool ok = false;
    const std::vector<std::string> got = rows(kIn, &ok);
    char *text = nullptr;
    const int32_t n = log->get(log, nullptr, 0, &text);
    const std::string held = text != nullptr && n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
    log->detach(log);
    log->close(log);
    ASSERT_TRUE(ok) << held;
    EXPECT_FALSE(got.empty());
    EXPECT_EQ(held.find("CREATE TABLE") != std::string::npos, traced) << held;
    EXPECT_EQ(held.find("Libref _WORK999") != std::string::npos, traced) << held;
    EXPECT_NE(held.find("before the query"), std::string::npos) << held;
    EXPECT_TRUE(workfiles().empty());
  }
}

TEST_F(SqlQrwReal, EmptyEngineOptionsFailTheStatement) {
  tmpdomain(work_);
  sess.connlen = 0;
  bool ok = false;
  int32_t status = 0;
  EXPECT_TRUE(rows(kIn, &ok, &status).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(lastrc_, hs_rc(0x8001000e));
  EXPECT_NE(status & SQL_ST_EXECFAIL, 0);
  EXPECT_EQ(saidlines("RWE WORK library assign failed").size(), 1u) << said();
}

// A work domain that the option text cannot carry is refused before anything is assigned; a missing
// directory fails the assignment, whose error line shows no password.
TEST_F(SqlQrwReal, UnusableWorkDomainFailsTheStatement) {
  for (const std::string &dom : {work_ + "/a\"b", work_ + "/a'b", work_ + "/a\nb", work_ + std::string(40, 'x')}) {
    tmpdomain(dom);
    bool ok = false;
    int32_t status = 0;
    EXPECT_TRUE(rows(kIn, &ok, &status).empty());
    EXPECT_FALSE(ok);
    EXPECT_EQ(lastrc_, hs_rc(0x8001000e)) << said();
    EXPECT_NE(status & SQL_ST_EXECFAIL, 0);
    EXPECT_TRUE(saidlines("LIBREF error").empty()) << said();
  }
  tmpdomain(*root_ + "/nosuch/dir");
  bool ok = false;
  int32_t status = 0;
  EXPECT_TRUE(rows(kIn, &ok, &status).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, SQL_ST_EXECFAIL) << said();
  EXPECT_NE(lastrc_, 0);
  EXPECT_EQ(saidlines("Error materializing RWE context").size(), 1u) << said();
  const std::vector<std::string> l = saidlines("LIBREF error: LIB=_WORK999 ENGOPTS=");
  ASSERT_EQ(l.size(), 1u) << said();
  EXPECT_EQ(l[0].find("Alice123"), std::string::npos) << l[0];
  EXPECT_NE(l[0].find("PASSWORD=XXX"), std::string::npos) << l[0];
}

// The rewrite group as the prepare left it: the table statement is changed to name its column W, so that
// the work table lacks the column the rewritten query reads.
hs_rc_t (*g_qrw)(sql_stmtctx_t *, void **) = nullptr;
hs_rc_t renamecol(sql_stmtctx_t *ctx, void **group) {
  const hs_rc_t rc = g_qrw(ctx, group);
  auto *g = static_cast<sqlrw_group_t *>(*group);
  if (rc == 0 && g != nullptr) {
    sqlrwe_stmt_t *st = g->sghead->stmts;
    std::string t(st->text, static_cast<size_t>(st->textlen));
    t.replace(t.find("U.v"), 3, "U.v as w");
    std::memcpy(st->text, t.c_str(), t.size() + 1);
    st->textlen = static_cast<int32_t>(t.size());
    sqlrwe_stmt_t *ix = st->next;
    std::string i = "CREATE INDEX w ON _WORK999._RWE00000001(w);";
    std::memcpy(ix->text, i.c_str(), i.size() + 1);
    ix->textlen = static_cast<int32_t>(i.size());
  }
  return rc;
}

TEST_F(SqlQrwReal, WorkTableMissingAColumnFailsTheFixups) {
  tmpdomain(work_);
  g_qrw = sqlprepvec()->sqlqrw;
  sqlprepvec()->sqlqrw = renamecol;
  bool ok = false;
  int32_t status = 0;
  EXPECT_TRUE(rows(kIn, &ok, &status).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, SQL_ST_EXECFAIL) << said();
  EXPECT_EQ(saidlines("xvfind failed for variable v on table _RWE00000001").size(), 1u) << said();
  EXPECT_EQ(saidlines("Node fixups failed for statement group").size(), 1u) << said();
  EXPECT_TRUE(workfiles().empty());
}

// The rewrite group as the prepare left it: the lookup's index statement is changed to index one of its two
// columns, so that the work table has no index the lookup could read.
hs_rc_t shortindex(sql_stmtctx_t *ctx, void **group) {
  const hs_rc_t rc = g_qrw(ctx, group);
  auto *g = static_cast<sqlrw_group_t *>(*group);
  if (rc == 0 && g != nullptr && g->sghead != nullptr && g->sghead->stmts != nullptr &&
      g->sghead->stmts->next != nullptr) {
    sqlrwe_stmt_t *ix = g->sghead->stmts->next;
    const std::string i = "CREATE INDEX a ON _WORK999._RWE00000001(a);";
    std::memcpy(ix->text, i.c_str(), i.size() + 1);
    ix->textlen = static_cast<int32_t>(i.size());
  }
  return rc;
}

TEST_F(SqlQrwReal, LookupWithoutAFittingIndexFailsTheStatement) {
  tmpdomain(work_);
  g_qrw = sqlprepvec()->sqlqrw;
  sqlprepvec()->sqlqrw = shortindex;
  bool ok = false;
  int32_t status = 0;
  EXPECT_TRUE(rows("select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.b = "
                   "o.b and i.y > 2)",
                   &ok, &status)
                  .empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(status, SQL_ST_EXECFAIL) << said();
  EXPECT_EQ(lastrc_, hs_rc(0x80010009)) << said();
  EXPECT_TRUE(workfiles().empty());
}

// A generation that fails after an earlier one changed the tree fails the statement: no rows come back.
TEST_F(SqlQrwReal, GenerationFailureAfterAChangeFailsTheStatement) {
  tmpdomain(work_);
  const std::string q = std::string(kIn) + " and t.k in (select k from qrwlib.u where v > 30)";
  sqlrwi_insel_failhook = [](int32_t sgid) { return sgid == 2 ? 1 : 0; };
  bool ok = false;
  int32_t status = 0;
  EXPECT_TRUE(rows(q, &ok, &status).empty());
  EXPECT_FALSE(ok);
  EXPECT_NE(status & SQL_ST_ERROR, 0);
  EXPECT_EQ(saidlines("SQLRWGREWRITE failed").size(), 1u) << said();
  EXPECT_EQ(saidlines("SQL rewrite fatal error").size(), 1u) << said();
  // The only generation failing after it changed the tree fails the statement too.
  sqlrwi_insel_failhook = [](int32_t) { return 1; };
  EXPECT_TRUE(rows(q, &ok, &status).empty());
  EXPECT_FALSE(ok);
  // So does one failing before it changed anything, once an earlier one changed the tree.
  sqlrwi_insel_failhook = [](int32_t sgid) { return sgid == 2 ? 2 : 0; };
  EXPECT_TRUE(rows(q, &ok, &status).empty());
  EXPECT_FALSE(ok);
  EXPECT_EQ(saidlines("SQL rewrite fatal error").size(), 1u) << said();
  // The first generation failing before it changed anything leaves the query unrewritten, and it runs.
  sqlrwi_insel_failhook = [](int32_t sgid) { return sgid == 1 ? 2 : 0; };
  const std::vector<std::string> got = rows(q, &ok, &status);
  EXPECT_TRUE(ok) << said();
  sqlrwi_insel_failhook = nullptr;
  EXPECT_EQ(got, plain(q));
}

// The query of INSERT ... SELECT is rewritten too: the rows inserted are those of the unrewritten query.
TEST_F(SqlQrwReal, InsertSelectQueryIsRewritten) {
  tmpdomain(work_);
  auto exec = [&](const std::string &t) {
    sem.lines.clear();
    const std::string text = t + ";";
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  };
  ASSERT_EQ(exec("create table qrwlib.dst as select k, g from qrwlib.t where k < 0"), 0) << said();
  trace(true);
  ASSERT_EQ(exec("insert into qrwlib.dst select k, g from qrwlib.t where g in (select v from qrwlib.u where k > 390)"),
            0)
      << said();
  EXPECT_EQ(saidlines("Statement group from SQLRWI_INSEL rewrite").size(), 1u) << said();
  trace(false);
  const std::vector<std::string> want = plain(kIn);
  bool ok = false;
  EXPECT_EQ(rows("select k, g from qrwlib.dst", &ok), want);
  EXPECT_TRUE(ok) << said();
  EXPECT_EQ(exec("drop table qrwlib.dst"), 0) << said();
  EXPECT_TRUE(workfiles().empty());
}

// The tree as if table U had been named with its read password.
char g_pw[3][8] = {{'S', 'E', 'C', 'R', 'E', 'T', ' ', ' '}, {' '}, {' '}};
void protect(sql_node_t *n) {
  if (n == nullptr) return;
  if (n->code == SQL_TABL) {
    if (n->tabl.name[0] == 'U') n->tabl.passwords = g_pw;
    return;
  }
  if (!sqtisleaf(n))
    for (int32_t i = 0; i < n->nkids; ++i) protect(sqtchild(n, i));
}
hs_rc_t protectu(sql_stmtctx_t *ctx, void **group) {
  protect(ctx->stmt);
  return g_qrw(ctx, group);
}

// A sub-query over a table read with a password is left alone (its text could carry the password only
// masked), and the query still runs.
TEST_F(SqlQrwReal, PasswordProtectedSubqueryTableIsNotRewritten) {
  tmpdomain(work_);
  const std::vector<std::string> want = plain(kIn);
  trace(true);
  g_qrw = sqlprepvec()->sqlqrw;
  sqlprepvec()->sqlqrw = protectu;
  bool ok = false;
  const std::vector<std::string> got = rows(kIn, &ok);
  ASSERT_TRUE(ok) << said();
  EXPECT_TRUE(saidlines("Statement group from").empty()) << said();
  EXPECT_EQ(got, want);
}

// The index a rewrite looks a column up by: of the indexes whose first key column is the column, the one of
// fewest key columns; the table's row count beside it.
TEST_F(SqlQrwReal, IndexFoundForAColumnIsTheNarrowestLeadingWithIt) {
  for (const char *st : {"create table qrwlib.x (a num, b num);", "insert into qrwlib.x values (1, 2) values (3, 4);",
                         "create index ab on qrwlib.x (a, b);", "create index ba on qrwlib.x (b, a);",
                         "create table qrwlib.y (a num, b num);", "insert into qrwlib.y values (5, 6);",
                         "create index ab on qrwlib.y (a, b);", "create index ba on qrwlib.y (b, a);",
                         "create index a on qrwlib.y (a);"})
    ASSERT_EQ(sqlexectxt2(&sess, st, static_cast<int64_t>(std::strlen(st))), 0) << st << "\n" << said();
  struct Case {
    const char *query, *column, *index;
    int64_t nobs;
  };
  const Case cases[] = {{"select a, b from qrwlib.x where a > 0;", "A", "AB", 2},
                        {"select a, b from qrwlib.x where b > 0;", "B", "BA", 2},
                        {"select a, b from qrwlib.y where a > 0;", "A", "A", 1}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.query);
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    ASSERT_EQ(sqlprepsel(&sess, k.query, static_cast<int64_t>(std::strlen(k.query)), &c, &n), 0) << said();
    const sql_node_t *col = nullptr;
    sqt_walk_t w{c, c->stmt, -SQT_PRE, 0};
    while (sql_node_t *x = sqtwalk(&w)) {
      const sql_sym_t *sy = x->code == SQL_SYM ? sqlsymof(x) : nullptr;
      if (col == nullptr && sy != nullptr && sy->kind == SYM_VAR && sy->namelen == 1 &&
          std::toupper(static_cast<unsigned char>(sy->name[0])) == k.column[0])
        col = x;
    }
    ASSERT_NE(col, nullptr);
    int64_t nobs = -1;
    xik_key_t *ix = nullptr;
    EXPECT_EQ(sqlrweidxfind(col, &nobs, &ix), 0);
    EXPECT_EQ(nobs, k.nobs);
    ASSERT_NE(ix, nullptr);
    std::string name(ix->name, static_cast<size_t>(ix->namelen));
    for (char &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(name, k.index);
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
}


// A correlated EXISTS or NOT EXISTS tied by one equality: the rows equal those of the unrewritten query (the
// sub-query run per outer row), with missing values and duplicates on either side and outer values the inner
// table lacks. Without a condition of its own the sub-query's table is read directly and no statement is
// made; with one, its distinct values go into an indexed work table. The tree after the rewrite holds the
// IN (NOT IN) and no EXISTS.
TEST_F(SqlQrwReal, CorrelatedExistsBecomesInOverTheInnerColumn) {
  tmpdomain(work_);
  std::strcpy(sess.mem->opts.traceopts, "qrw$");
  struct Case {
    const char *query;
    const char *pred;       // the node in the rewritten tree
    const char *table;      // the first generated statement's beginning, or null for none
    const char *index;
  };
  const Case cases[] = {
      {"select o.k, o.a from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a)", "IN", nullptr,
       nullptr},
      {"select o.k, o.a from qrwlib.o o where not exists (select * from qrwlib.i i where o.a = i.a)", "NIN", nullptr,
       nullptr},
      {"select o.k from qrwlib.o o where exists (select 1 from qrwlib.i i where i.a = o.a and i.y > 3)", "IN",
       "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT DISTINCT ",
       "+--[1.2]: CREATE INDEX a ON _WORK999._RWE00000001(a);"},
      {"select o.k from qrwlib.o o where not exists (select i.c from qrwlib.i i where i.y > 3 and i.a = o.a "
       "and i.c ne 1)",
       "NIN", "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT DISTINCT ",
       "+--[1.2]: CREATE INDEX a ON _WORK999._RWE00000001(a);"},
      {"select o.k, o.s from qrwlib.o o where not exists (select * from qrwlib.i i where i.s = o.s and i.y is null)",
       "NIN", "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT DISTINCT ",
       "+--[1.2]: CREATE INDEX s ON _WORK999._RWE00000001(s);"},
      {"select o.k, z.v from qrwlib.o o, qrwlib.u z where z.k = o.k and exists (select * from qrwlib.i i where "
       "i.b = o.b and i.c = 2)",
       "IN", "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT DISTINCT ",
       "+--[1.2]: CREATE INDEX b ON _WORK999._RWE00000001(b);"},
      // An in-line view merged into the query: its table is read directly by the grouping query.
      {"select v.a, v.n from (select a, count(*) as n from qrwlib.o group by a) v where exists (select * from "
       "qrwlib.i i where i.a = v.a)",
       "IN", nullptr, nullptr},
      // The condition of an outer join's query on its preserved table is on a table read directly.
      {"select o.k, z.v from qrwlib.o o left join qrwlib.u z on z.k = o.k where exists (select * from qrwlib.i i "
       "where i.a = o.a)",
       "IN", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<std::string> want = plain(c.query);
    ASSERT_FALSE(want.empty());
    trace(true);
    bool ok = false;
    EXPECT_EQ(rows(c.query, &ok), want) << said();
    ASSERT_TRUE(ok) << said();
    trace(false);
    EXPECT_EQ(saidlines("Statement group from SQLRWI_EXSEL rewrite").size(), 1u) << said();
    const std::vector<std::string> st = saidlines("+--");
    if (c.table == nullptr) {
      ASSERT_EQ(st.size(), 1u) << said();
      EXPECT_NE(st[0].find("+--<empty>"), std::string::npos) << st[0];
      EXPECT_TRUE(saidlines("Libref _WORK999").empty()) << said();
    } else {
      ASSERT_EQ(st.size(), 2u) << said();
      EXPECT_NE(st[0].find(c.table), std::string::npos) << st[0];
      EXPECT_NE(st[0].find(" ORDER BY 1;"), std::string::npos) << st[0];
      EXPECT_NE(st[1].find(c.index), std::string::npos) << st[1];
      // The plan reads the work table by its index: one keyed lookup per outer row.
      EXPECT_EQ(g_lookups, 1) << said();
    }
    // The tree printed after the rewrite.
    std::string tree;
    bool after = false;
    for (const std::string &l : sem.lines) {
      if (l.find("SQLTREE after SQLRWI_EXSEL rewrite") != std::string::npos) after = true;
      if (after) tree += l + "\n";
    }
    EXPECT_NE(tree.find(c.pred + std::string(8 - std::strlen(c.pred), '-')), std::string::npos) << tree;
    EXPECT_EQ(tree.find("EXST"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("NEXS"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("SUBP"), std::string::npos) << tree;
    EXPECT_TRUE(workfiles().empty());
  }
}

// The shapes the method leaves alone still give their rows: a correlation that is not an equality, an outer
// column of a table the enclosing query does not read directly, a
// sub-query with a sub-query of its own, a grouped sub-query.
TEST_F(SqlQrwReal, ExistsShapesThatAreNotRewrittenStayAsTheyAre) {
  tmpdomain(work_);
  const char *const queries[] = {
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a > o.a)",
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a + 1)",
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a or i.y = 3)",
      // One inner column tied to two outer ones, and one outer column tied to two inner ones.
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.a = o.b)",
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.b = o.b and i.c = "
      "o.b)",
      "select v.a from (select a from qrwlib.o union select b from qrwlib.o) v where exists (select * from "
      "qrwlib.i i where i.a = v.a)",
      "select o.k from qrwlib.o o where exists (select i.y * 2 as w from qrwlib.i i where i.a = o.a and "
      "calculated w > 6)",
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.y in (select v from "
      "qrwlib.u))",
      "select o.k from qrwlib.o o where exists (select i.a from qrwlib.i i where i.a = o.a group by i.a having "
      "count(*) > 3)",
  };
  for (const char *q : queries) {
    SCOPED_TRACE(q);
    const std::vector<std::string> want = plain(q);
    trace(true);
    bool ok = false;
    EXPECT_EQ(rows(q, &ok), want) << said();
    ASSERT_TRUE(ok) << said();
    trace(false);
    EXPECT_TRUE(saidlines("Statement group from SQLRWI_EXSEL rewrite").empty()) << said();
  }
}

// Several equalities become a keyed lookup of the outer columns (INXM, NIXM for NOT EXISTS): in the
// sub-query's own table when it has an index of exactly the inner columns (in either order, no statement
// made), else in a work table of the inner columns with the index "_LOOKUP_" (a longer index, or one
// with another column, does not qualify). The rows are those of the unrewritten query, with missing values
// and duplicates on both sides.
TEST_F(SqlQrwReal, ExistsWithSeveralEqualitiesBecomesAKeyedLookup) {
  for (const char *st : {"create table qrwlib.e1 as select * from qrwlib.i;", "create index ab on qrwlib.e1 (a, b);",
                         "create table qrwlib.e2 as select * from qrwlib.i;", "create index ba on qrwlib.e2 (b, a);",
                         "create table qrwlib.e3 as select * from qrwlib.i;", "create index bac on qrwlib.e3 (b, a, c);",
                         "create index acb on qrwlib.e3 (a, c, b);", "create index a on qrwlib.e3 (a);"})
    ASSERT_EQ(sqlexectxt2(&sess, st, static_cast<int64_t>(std::strlen(st))), 0) << st << "\n" << said();
  tmpdomain(work_);
  std::strcpy(sess.mem->opts.traceopts, "qrw$");
  struct Case {
    const char *query;
    const char *pred;   // the node in the rewritten tree
    const char *table;  // the first generated statement's beginning, or null for none
    const char *index;
    const char *own = nullptr;  // the table's own index looked up, or null for the work table's
  };
  const char *const work = "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT ";
  const Case cases[] = {
      {"select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.b = o.b)", "INXM",
       work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(a,b);"},
      {"select o.k, o.b from qrwlib.o o where not exists (select * from qrwlib.i i where o.b = i.b and i.a = o.a)",
       "NIXM", work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(b,a);"},
      {"select o.k from qrwlib.o o where exists (select 1 from qrwlib.i i where i.a = o.a and i.y > 3 and i.b = o.b)",
       "INXM", work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(a,b);"},
      {"select o.k, o.s from qrwlib.o o where not exists (select * from qrwlib.i i where i.s = o.s and i.b = o.b "
       "and i.y is not null)",
       "NIXM", work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(s,b);"},
      {"select o.k from qrwlib.o o where not exists (select * from qrwlib.i i where i.a = o.a and i.b = o.b and "
       "i.c = o.k)",
       "NIXM", work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(a,b,c);"},
      // The table's own index of exactly the inner columns, in the equalities' order or the other.
      {"select o.k from qrwlib.o o where exists (select * from qrwlib.e1 i where i.a = o.a and i.b = o.b)", "INXM",
       nullptr, nullptr, "AB"},
      {"select o.k from qrwlib.o o where not exists (select * from qrwlib.e1 i where i.b = o.b and i.a = o.a)",
       "NIXM", nullptr, nullptr, "AB"},
      {"select o.k, o.a from qrwlib.o o where exists (select * from qrwlib.e2 i where i.a = o.a and i.b = o.b)",
       "INXM", nullptr, nullptr, "BA"},
      {"select o.k from qrwlib.o o where not exists (select * from qrwlib.e2 i where i.a = o.a and o.b = i.b)",
       "NIXM", nullptr, nullptr, "BA"},
      // Only longer indexes, or one of another column set: a work table.
      {"select o.k from qrwlib.o o where exists (select * from qrwlib.e3 i where i.a = o.a and i.b = o.b)", "INXM",
       work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(a,b);"},
      // An own condition: a work table even where the table's index would fit.
      {"select o.k from qrwlib.o o where not exists (select * from qrwlib.e1 i where i.a = o.a and i.b = o.b and "
       "i.c ne 1)",
       "NIXM", work, "+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(a,b);"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<std::string> want = plain(c.query);
    ASSERT_FALSE(want.empty());
    trace(true);
    bool ok = false;
    EXPECT_EQ(rows(c.query, &ok), want) << said();
    ASSERT_TRUE(ok) << said();
    trace(false);
    EXPECT_EQ(saidlines("Statement group from SQLRWI_EXSEL rewrite").size(), 1u) << said();
    const std::vector<std::string> st = saidlines("+--");
    if (c.table == nullptr) {
      ASSERT_EQ(st.size(), 1u) << said();
      EXPECT_NE(st[0].find("+--<empty>"), std::string::npos) << st[0];
      EXPECT_TRUE(saidlines("Libref _WORK999").empty()) << said();
    } else {
      ASSERT_EQ(st.size(), 2u) << said();
      EXPECT_NE(st[0].find(c.table), std::string::npos) << st[0];
      EXPECT_EQ(st[0].find("DISTINCT"), std::string::npos) << st[0];
      EXPECT_NE(st[1].find(c.index), std::string::npos) << st[1];
    }
    std::string tree;
    bool after = false;
    for (const std::string &l : sem.lines) {
      if (l.find("SQLTREE after SQLRWI_EXSEL rewrite") != std::string::npos) after = true;
      if (after) tree += l + "\n";
    }
    EXPECT_NE(tree.find(c.pred + std::string(8 - std::strlen(c.pred), '-')), std::string::npos) << tree;
    EXPECT_NE(tree.find("LKUP"), std::string::npos) << tree;
    // The planned statement looks the values up in an index of exactly the equalities' columns.
    EXPECT_EQ(g_mlookups, 1);
    EXPECT_EQ(g_mkeys, static_cast<int>(std::count(c.query, c.query + std::strlen(c.query), '=')));
    EXPECT_EQ(g_mindex, c.own != nullptr ? c.own : "_LOOKUP_");
    EXPECT_EQ(tree.find("EXST"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("NEXS"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("SUBP"), std::string::npos) << tree;
    EXPECT_TRUE(workfiles().empty());
  }
  // With generated code the statements give the same rows.
  sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
  for (size_t i : {size_t{0}, size_t{1}, size_t{6}, size_t{7}}) {
    SCOPED_TRACE(cases[i].query);
    const std::vector<std::string> want = plain(cases[i].query);
    bool ok = false;
    EXPECT_EQ(rows(cases[i].query, &ok), want) << said();
    EXPECT_TRUE(ok) << said();
  }
}

// Keyed lookups in a join, over an outer join's preserved table, and two of the same inner columns and
// condition sharing one work table (the second group's statement a reference, no second index): the rows of
// the unrewritten query, with the interpreter and with generated code.
TEST_F(SqlQrwReal, KeyedLookupsInJoinsAndSharedWorkTables) {
  tmpdomain(work_);
  std::strcpy(sess.mem->opts.traceopts, "qrw$");
  const char *const queries[] = {
      "select o.k, z.v from qrwlib.o o, qrwlib.u z where z.k = o.k and exists (select * from qrwlib.i i where "
      "i.a = o.a and i.b = o.b)",
      "select o.k, z.v from qrwlib.o o left join qrwlib.u z on z.k = o.k where not exists (select * from qrwlib.i "
      "i where i.b = o.b and i.s = o.s)",
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.b = o.b and "
      "i.y > 3) or not exists (select * from qrwlib.i i where i.a = o.b and i.b = o.a and i.y > 3)",
  };
  for (const bool compiled : {false, true}) {
    if (compiled) sess.mem->opts.optflags2 &= ~SQL_OPT2_NOCODEGEN;
    for (const char *q : queries) {
      SCOPED_TRACE(std::string(q) + (compiled ? " compiled" : ""));
      const std::vector<std::string> want = plain(q);
      ASSERT_FALSE(want.empty());
      trace(true);
      bool ok = false;
      EXPECT_EQ(rows(q, &ok), want) << said();
      ASSERT_TRUE(ok) << said();
      trace(false);
      EXPECT_FALSE(saidlines("Statement group from SQLRWI_EXSEL rewrite").empty()) << said();
      EXPECT_FALSE(saidlines("INXM----").empty() && saidlines("NIXM----").empty()) << said();
      EXPECT_TRUE(workfiles().empty());
    }
    // The last query: two groups, one work table made and indexed once.
    EXPECT_EQ(saidlines("Statement group from SQLRWI_EXSEL rewrite").size(), 2u) << said();
    const std::vector<std::string> st = saidlines("+--[");
    ASSERT_EQ(st.size(), 3u) << said();
    EXPECT_NE(st[1].find("+--[1.2]: CREATE INDEX _LOOKUP_ ON _WORK999._RWE00000001(a,b);"), std::string::npos)
        << st[1];
    EXPECT_NE(st[2].find("+--[2.1]: Ref to statement [1.1]"), std::string::npos) << st[2];
    EXPECT_EQ(saidlines("Executing: CREATE TABLE").size(), 1u) << said();
    EXPECT_EQ(saidlines("Executing: CREATE INDEX").size(), 1u) << said();
  }
}

// The index a keyed lookup of several equalities reads has exactly as many key columns as there are
// equalities, its key columns being the inner columns in any order: a longer index whose leading columns are
// the inner ones would be read by a key shorter than its own, and is not taken.
TEST_F(SqlQrwReal, LookupIndexHasExactlyTheEqualitiesAsKeyColumns) {
  for (const char *st : {"create table qrwlib.x1 (a num, b num, c num, x num);",
                         "insert into qrwlib.x1 values (1, 2, 3, 4);", "create index bac on qrwlib.x1 (b, a, c);",
                         "create index ab on qrwlib.x1 (a, b);", "create index acb on qrwlib.x1 (a, c, b);",
                         "create index x on qrwlib.x1 (x);", "create table qrwlib.x2 (a num, b num, c num);",
                         "insert into qrwlib.x2 values (1, 2, 3);", "create index abc on qrwlib.x2 (a, b, c);",
                         "create index bac on qrwlib.x2 (b, a, c);", "create index acb on qrwlib.x2 (a, c, b);"})
    ASSERT_EQ(sqlexectxt2(&sess, st, static_cast<int64_t>(std::strlen(st))), 0) << st << "\n" << said();
  struct Case {
    const char *table;
    std::vector<int32_t> cols;  // column numbers of the equalities' inner columns
    const char *index;          // null: none qualifies
    std::vector<int32_t> pos;
  };
  const Case cases[] = {
      {"x1", {1, 2}, "AB", {0, 1}}, {"x1", {2, 1}, "AB", {1, 0}}, {"x1", {1, 2, 3}, "", {}},
      {"x1", {4}, "X", {0}},        {"x1", {1}, nullptr, {}},     {"x1", {3, 4}, nullptr, {}},
      {"x2", {1, 2}, nullptr, {}},  {"x2", {2, 1}, nullptr, {}},  {"x2", {3, 1, 2}, "", {}},
  };
  for (const Case &k : cases) {
    const std::string q = std::string("select a from qrwlib.") + k.table + " where a > 0;";
    SCOPED_TRACE(q + " " + std::to_string(k.cols.size()));
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    ASSERT_EQ(sqlprepsel(&sess, q.data(), static_cast<int64_t>(q.size()), &c, &n), 0) << said();
    const sql_tabref_t *ref = nullptr;
    sqt_walk_t w{c, c->stmt, -SQT_PRE, 0};
    while (sql_node_t *x = sqtwalk(&w))
      if (x->code == SQL_TABL && ref == nullptr) ref = static_cast<const sql_tabref_t *>(x->tabl.tabref);
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(ref->member, nullptr);
    xik_key_t *list = nullptr;
    ASSERT_EQ(xikobtn(ref->member, &list), 0);
    std::vector<int32_t> pos(k.cols.size(), -1);
    const xik_key_t *ix =
        sqlrweexsel_idxchoose(list, k.cols.data(), static_cast<int32_t>(k.cols.size()), pos.data());
    if (k.index == nullptr) {
      EXPECT_EQ(ix, nullptr) << std::string(ix != nullptr ? ix->name : "", ix != nullptr ? ix->namelen : 0);
    } else {
      ASSERT_NE(ix, nullptr);
      std::string name(ix->name, static_cast<size_t>(ix->namelen));
      for (char &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // An empty name: any of the indexes of as many key columns (their list order is the engine's).
      if (k.index[0] != '\0') {
        EXPECT_EQ(name, k.index);
      }
      if (!k.pos.empty()) {
        EXPECT_EQ(pos, k.pos);
      }
      ASSERT_EQ(ix->ncols, static_cast<int32_t>(k.cols.size()));
      for (size_t j = 0; j < k.cols.size(); ++j) EXPECT_EQ(ix->slot()[pos[j]].colnum, k.cols[j]) << j;
    }
    EXPECT_EQ(sqlstmtclose(c), 0);
  }
}


// Two EXISTS whose sub-queries keep the same values: one work table, the second group's table statement a
// reference to the first one's, and no second index; the rows are those of the unrewritten query.
TEST_F(SqlQrwReal, IdenticalExistsSubqueriesShareOneWorkTable) {
  tmpdomain(work_);
  const std::string q =
      "select o.k from qrwlib.o o where exists (select * from qrwlib.i i where i.a = o.a and i.y > 3) or not "
      "exists (select * from qrwlib.i i where i.a = o.b and i.y > 3)";
  const std::vector<std::string> want = plain(q);
  ASSERT_FALSE(want.empty());
  trace(true);
  bool ok = false;
  EXPECT_EQ(rows(q, &ok), want) << said();
  ASSERT_TRUE(ok) << said();
  EXPECT_EQ(saidlines("Statement group from SQLRWI_EXSEL rewrite").size(), 2u) << said();
  const std::vector<std::string> st = saidlines("+--[");
  ASSERT_EQ(st.size(), 3u) << said();
  EXPECT_NE(st[2].find("+--[2.1]: Ref to statement [1.1]"), std::string::npos) << st[2];
  EXPECT_EQ(saidlines("Executing: CREATE TABLE").size(), 1u) << said();
  EXPECT_TRUE(workfiles().empty());
}

// The query of INSERT ... SELECT is searched too: the rows inserted are those of the unrewritten query.
TEST_F(SqlQrwReal, InsertSelectWithExistsIsRewritten) {
  tmpdomain(work_);
  auto exec = [&](const std::string &t) {
    sem.lines.clear();
    const std::string text = t + ";";
    return sqlexectxt2(&sess, text.data(), static_cast<int64_t>(text.size()));
  };
  // One equality (NOT IN) and two (a keyed lookup).
  for (const std::string sel :
       {"select o.k, o.a from qrwlib.o o where not exists (select * from qrwlib.i i where i.a = o.a)",
        "select o.k, o.a from qrwlib.o o where not exists (select * from qrwlib.i i where i.a = o.a and i.b = o.b)"}) {
    SCOPED_TRACE(sel);
    ASSERT_EQ(exec("create table qrwlib.dst2 as select k, a from qrwlib.o where k < 0"), 0) << said();
    trace(true);
    ASSERT_EQ(exec("insert into qrwlib.dst2 " + sel), 0) << said();
    EXPECT_EQ(saidlines("Statement group from SQLRWI_EXSEL rewrite").size(), 1u) << said();
    trace(false);
    const std::vector<std::string> want = plain(sel);
    ASSERT_FALSE(want.empty());
    bool ok = false;
    EXPECT_EQ(rows("select k, a from qrwlib.dst2", &ok), want);
    EXPECT_TRUE(ok) << said();
    EXPECT_EQ(exec("drop table qrwlib.dst2"), 0) << said();
  }
}

// The row with the extreme value per group: the aggregate per group goes into a work table (its index made
// only when the table has none on the group column), the distinct selected values of the join into a second,
// which the predicate reads; the rows equal those of the unrewritten query, with missing values in the group
// column and in the compared one.
TEST_F(SqlQrwReal, PerGroupExtremeIsMaterialisedThroughTwoWorkTables) {
  tmpdomain(work_);
  for (const char *st : {"create table qrwlib.ix as select * from qrwlib.i;", "create index a on qrwlib.ix (a);"})
    ASSERT_EQ(sqlexectxt2(&sess, st, static_cast<int64_t>(std::strlen(st))), 0) << st << "\n" << said();
  struct Case {
    const char *query;
    const char *aggregate;  // the aggregate statement's beginning and end
    const char *groupby;
    bool aggindex;          // the aggregate table's index statement runs
  };
  const Case cases[] = {
      {"select o.k, o.a from qrwlib.o o where o.a in (select p.a from qrwlib.i p where p.y = (select max(q.y) from "
       "qrwlib.i q where q.a = p.a))",
       "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT q.a,", " GROUP BY q.a;", true},
      {"select o.k from qrwlib.o o where o.a in (select p.a from qrwlib.ix p where p.c = (select min(q.c) from "
       "qrwlib.ix q where q.a = p.a))",
       "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT q.a,", " GROUP BY q.a;", false},
      {"select o.k from qrwlib.o o where o.a in (select p.a from qrwlib.i p where p.y = (select max(q.c + 6) from "
       "qrwlib.i q where q.a = p.a))",
       "+--[1.1]: CREATE TABLE _WORK999._RWE00000001 AS SELECT q.a,", " GROUP BY q.a;", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.query);
    const std::vector<std::string> want = plain(c.query);
    ASSERT_FALSE(want.empty());
    trace(true);
    bool ok = false;
    EXPECT_EQ(rows(c.query, &ok), want) << said();
    ASSERT_TRUE(ok) << said();
    trace(false);
    EXPECT_EQ(saidlines("Statement group from SQLRWI_EMA1 rewrite").size(), 1u) << said();
    const std::vector<std::string> st = saidlines("+--[");
    ASSERT_EQ(st.size(), 4u) << said();
    EXPECT_NE(st[0].find(c.aggregate), std::string::npos) << st[0];
    EXPECT_NE(st[0].find(" AS _RWV1  from QRWLIB."), std::string::npos) << st[0];
    EXPECT_NE(st[0].find(c.groupby), std::string::npos) << st[0];
    EXPECT_NE(st[1].find("+--[1.2]: CREATE INDEX a ON _WORK999._RWE00000001(a);"), std::string::npos) << st[1];
    EXPECT_NE(st[2].find("+--[1.3]: CREATE TABLE _WORK999._RWE00000002 AS SELECT DISTINCT p.a FROM "), std::string::npos)
        << st[2];
    EXPECT_NE(st[2].find(" ORDER BY 1;"), std::string::npos) << st[2];
    EXPECT_NE(st[3].find("+--[1.4]: CREATE INDEX a ON _WORK999._RWE00000002(a);"), std::string::npos) << st[3];
    EXPECT_EQ(saidlines("Executing: CREATE INDEX a ON _WORK999._RWE00000001(a);").size(), c.aggindex ? 1u : 0u)
        << said();
    EXPECT_EQ(saidlines("Executing: CREATE INDEX a ON _WORK999._RWE00000002(a);").size(), 1u) << said();
    EXPECT_TRUE(workfiles().empty());
  }
  // The shapes that must not match: another table in the aggregate, a correlation on another column, a
  // sub-query below the aggregate, a condition ANDed beside the equality.
  const char *const alone[] = {
      "select o.k from qrwlib.o o where o.a in (select p.a from qrwlib.i p where p.y = (select max(q.b) from "
      "qrwlib.o q where q.a = p.a))",
      "select o.k from qrwlib.o o where o.a in (select p.a from qrwlib.i p where p.y = (select max(q.y) from "
      "qrwlib.i q where q.c = p.c))",
      "select o.k from qrwlib.o o where o.a in (select p.a from qrwlib.i p where p.y = (select max(q.y) from "
      "qrwlib.i q where q.a = p.a and q.b in (select k from qrwlib.u)))",
      "select o.k from qrwlib.o o where o.a in (select p.a from qrwlib.i p where p.y = (select max(q.y) from "
      "qrwlib.i q where q.a = p.a) and p.c = 1)",
  };
  for (const char *q : alone) {
    SCOPED_TRACE(q);
    const std::vector<std::string> want = plain(q);
    trace(true);
    bool ok = false;
    EXPECT_EQ(rows(q, &ok), want) << said();
    ASSERT_TRUE(ok) << said();
    trace(false);
    EXPECT_TRUE(saidlines("Statement group from SQLRWI_EMA1 rewrite").empty()) << said();
  }
}

// The aggregate text of the aggregate statement ends at the parenthesis that closes the aggregate call, blanks
// inside it or not; a text where none closes it is not split.
TEST(SqlRweEma, AggregateTextEndsAtItsClosingParenthesis) {
  struct Case {
    const char *text;
    int32_t end;
  };
  const Case cases[] = {{"max(t2.y)  from t t2", 9},   {"max(t2.y + 1)  from t t2", 13},
                        {"min((a + b) * 2) from t", 16}, {"max(t2.s || ')') from t", 16},
                        {"max(t2.y", 0},                  {"t2.y from t", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(sqlrweema_aggend(c.text, static_cast<int32_t>(std::strlen(c.text))), c.end) << c.text;
}

}  // namespace sqlqrwreal_test
