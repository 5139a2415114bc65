// Query rewrite against a real data server: tables T(K, G, S) and U(K, V) with missing values in a domain
// served by a supervisor and its data server on 127.0.0.1, and a scratch directory as the work domain.
// IN and NOT IN over uncorrelated sub-queries are materialised into indexed work tables of a temporary
// library and the query is planned again on them; its rows equal those of the query without rewriting.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "sqlrwi_insel.h"
#include "sqlsemparts.h"
#include "sqlsvc.h"
#include "sqxstep.h"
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

int g_plans = 0;
hs_rc_t (*g_plan)(sql_stmtctx_t *) = nullptr;
hs_rc_t countplan(sql_stmtctx_t *ctx) {
  ++g_plans;
  return g_plan(ctx);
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
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    *ok = rc == 0 && c != nullptr && c->selstep != nullptr;
    if (status != nullptr) *status = c != nullptr ? c->status : -1;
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
  static constexpr int kRows = 20000;
  static inline std::string *root_ = nullptr;
  static inline int serial_ = 0;
  SemParts sem;
  hp_sqlsess_t sess{};
  sql_prepvec_t saved_{};
  std::string work_;
  std::string engopts_;
};

const char kIn[] = "select t.k, t.g from qrwlib.t t where t.g in (select v from qrwlib.u where k > 200)";
const char kNotIn[] = "select t.k, t.g from qrwlib.t t where t.g not in (select v from qrwlib.u where k > 200)";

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

TEST_F(SqlQrwReal, NotInGivesTheRowsOfTheUnrewrittenQuery) {
  tmpdomain(work_);
  const std::vector<std::string> want = plain(kNotIn);
  ASSERT_FALSE(want.empty());
  trace(true);
  bool ok = false;
  EXPECT_EQ(rows(kNotIn, &ok), want) << said();
  ASSERT_TRUE(ok) << said();
}

}  // namespace sqlqrwreal_test
