// The DICTIONARY tables from SQL text to rows against a supervisor and its data server on 127.0.0.1: two
// libraries (DICTA on domain DOM1, DICTB on DOM2) with known tables and indexes, read through MEMBERS,
// TABLES, VIEWS, COLUMNS, INDEXES, CLUSTERS and SYSINFO; the WHERE short-cuts on LIBNAME and MEMNAME counted
// by the member lists read and the members opened.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "../../ssql/tests/sqlsemfix.h"
#include "acstore.h"
#include "hpacl.h"
#include "dasample.h"
#include "hsopt.h"
#include "optdef.h"
#include "hpsqdict.h"
#include "hpwhtest.h"
#include "hptok.h"
#include "hsutil.h"
#include "sqlexec.h"
#include "sqlrowlines.h"
#include "sqlsvc.h"
#include "sqxsob.h"
#include "sqxstep.h"
#include "xiindex.h"
#include "xomem.h"

namespace {

constexpr char kLibA[9] = "DICTA   ";
constexpr char kLibB[9] = "DICTB   ";
constexpr char kLibC[9] = "DICTC   ";
constexpr char kLibD[9] = "DICTD   ";
// The creation and modification date-times of DOM6's table R1 (seconds since 1960).
constexpr double kCreated = 2000000000.0, kModified = 2000086400.5;

class SemParts : public SqlSemFix {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void stop() { TearDown(); }
  using SqlSemFix::ctx;
  using SqlSemFix::lines;
};

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string numtext(double v) {
  if (hsismiss(v)) return ".";
  char b[40];
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}
std::string pad(const std::string &s, size_t n) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

// Table `name` (one numeric column, one row) in the library directory `dir`, made with the creation
// date-time `created` and the header flag that makes writes reuse deleted rows' space, then opened for
// update with the modification date-time `modified`.
void mkstamped(const std::string &dir, const char *name, double created, double modified) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request(name, 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  std::memcpy(r.crdt, &created, 8);
  r.hdrwarn = 1;
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_GE(DAOPEN(lib, &r, nullptr, &f), 0);
  da_namestr_t v{};
  dasample::column(v, "X", DA_VT_NUM, 0, 8, 1);
  ASSERT_GE(DADEFVARS(f, 1, &v), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  da_openreq_t u = datest::request(name, 2);
  std::memcpy(u.moddt, &modified, 8);
  f = nullptr;
  ASSERT_GE(DAOPEN(lib, &u, nullptr, &f), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

class SqxSobReal : public RealServer {
 protected:
  // DOM1: A1(X num, Y char 4) of 3 rows, A2(Z num) of 1 row. DOM2: B1(K num, G num, S char 8) of 5 rows with
  // the simple index K and the composite index KG (K, G).
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> a1(2);
    dasample::column(a1[0], "X", DA_VT_NUM, 0, 8, 1);
    dasample::column(a1[1], "Y", DA_VT_CHAR, 8, 4, 2);
    std::vector<std::string> r1;
    for (int i = 1; i <= 3; ++i) r1.push_back(num8(i) + "y" + std::to_string(i) + "  ");
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d1", "A1", a1, r1));
    std::vector<da_namestr_t> a2(1);
    dasample::column(a2[0], "Z", DA_VT_NUM, 0, 8, 1);
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d1", "A2", a2, {num8(7)}));
    std::vector<da_namestr_t> b1(3);
    dasample::column(b1[0], "K", DA_VT_NUM, 0, 8, 1);
    dasample::column(b1[1], "G", DA_VT_NUM, 8, 8, 2);
    dasample::column(b1[2], "S", DA_VT_CHAR, 16, 8, 3);
    std::vector<std::string> r2;
    for (int i = 1; i <= 5; ++i) r2.push_back(num8(i) + num8(i % 2) + pad("s" + std::to_string(i), 8));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "B1", b1, r2, "alice", 1024));
    // DOM4's ACL store: ALICE's table T1 and its column C1, CAROL's SHARED (CONTROL for everyone) and
    // HIDDEN (READ only), made before the data server first assigns the domain.
    const std::string d4 = *dir_ + "/d4";
    std::filesystem::create_directories(d4);
    hp_usertok_t alice{}, carol{};
    ASSERT_EQ(hptokmkcls("ALICE   ", "STAFF   ", 0x10, &alice), 0);
    ASSERT_EQ(hptokmkcls("CAROL   ", "STAFF   ", 0x10, &carol), 0);
    char col[80] = {};
    acpkpro("T1", 2, "DATA    ", "C1", 2, col);
    struct Entry {
      const hp_usertok_t *who;
      int32_t cls;
      const char *key;
      int32_t word, gword;
    };
    for (const Entry &e : {Entry{&alice, 1, "DATA    T1", 0x1 | 0x2, 0x1}, Entry{&alice, 5, col, 0x1, 0},
                           Entry{&carol, 1, "DATA    SHARED", 0x40 | 0x1, 0x4},
                           Entry{&carol, 1, "DATA    HIDDEN", 0x1, 0}}) {
      hpac_hdl_t *h = nullptr;
      ASSERT_EQ(hpacopen(d4.c_str(), e.who, e.who, 0, &h), 0);
      ASSERT_EQ(hpacadd(h, e.cls, e.key, e.word, e.gword), 0) << e.key;
      hpacclose(h);
    }
    // DOM6 keeps its ACL store in a directory of its own, which its lookup names: there ALICE's R1 and
    // CAROL's OTHER; a decoy store in the domain's own directory must not be read.
    const std::string d6 = *dir_ + "/d6", a6 = *dir_ + "/acl6";
    std::filesystem::create_directories(d6);
    std::filesystem::create_directories(a6);
    ASSERT_NO_FATAL_FAILURE(mkstamped(d6, "R1", kCreated, kModified));
    ASSERT_NO_FATAL_FAILURE(hpwh::mkcluster(d6, "alice   "));
    for (const Entry &e : {Entry{&alice, 1, "DATA    R1", 0x1, 0x1}, Entry{&carol, 1, "DATA    OTHER", 0x1 | 0x4, 0}}) {
      hpac_hdl_t *h = nullptr;
      ASSERT_EQ(hpacopen(a6.c_str(), e.who, e.who, 0, &h), 0);
      ASSERT_EQ(hpacadd(h, e.cls, e.key, e.word, e.gword), 0) << e.key;
      hpacclose(h);
    }
    {
      hpac_hdl_t *h = nullptr;
      ASSERT_EQ(hpacopen(d6.c_str(), &alice, &alice, 0, &h), 0);
      ASSERT_EQ(hpacadd(h, 1, "DATA    DECOY", 0x1, 0), 0);
      hpacclose(h);
    }
    ns_->domain("DOM6", d6);
    ns_->aclpath("DOM6", a6);
  }
  static hs_rc_t assigndom(const char *libref, const char *domain) {
    const std::string opts =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123'";
    std::string dom = domain;
    return xhlassign(libref, "VORNENG ", dom.data(), static_cast<int32_t>(dom.size()), 0, opts.c_str());
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(assigndom(kLibA, "dom1"), 0) << all() << pendingtext();
    ASSERT_EQ(assigndom(kLibB, "dom2"), 0) << all() << pendingtext();
    if (!indexed_) {
      xo_openreq_t req{};
      std::memcpy(req.nb.libref, kLibB, 8);
      std::memset(req.nb.name, ' ', 32);
      std::memcpy(req.nb.name, "B1", 2);
      req.nb.namelen = 2;
      std::memcpy(req.nb.type, "DATA    ", 8);
      req.flags = 0xC008;
      req.one = 1;
      xo_member_t *m = nullptr;
      ASSERT_EQ(xoopen(&m, &req), 0) << all() << pendingtext();
      const int32_t kg[2] = {1, 2}, k[1] = {1};
      void *ix = nullptr;
      ASSERT_EQ(xicreate(m, pad("K", 32).data(), 0, 1, k, &ix), 0) << pendingtext();
      ASSERT_EQ(xicreate(m, pad("KG", 32).data(), 0, 2, kg, &ix), 0) << pendingtext();
      ASSERT_EQ(xoclose(m, 0), 0);
      indexed_ = true;
    }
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
    EXPECT_EQ(xhldasgn(kLibA), 0);
    EXPECT_EQ(xhldasgn(kLibB), 0);
    RealServer::TearDown();
  }
  std::string said() const {
    std::string s;
    for (const std::string &l : sem.lines) s += l + "\n";
    return s;
  }
  // Prepares and fetches the query to its end: each row its values joined by '|' (numbers as %.15g,
  // missing as ".", texts trailing-blank-trimmed).
  std::vector<std::string> rows(const std::string &text) {
    std::vector<std::string> out;
    sql_stmtctx_t *c = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    const hs_rc_t rc = sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &c, &n);
    EXPECT_EQ(rc, 0) << text << "\n" << said();
    if (rc != 0 || c == nullptr) return out;
    sqx_step_t *sel = c->selstep;
    EXPECT_NE(sel, nullptr);
    if (sel == nullptr) return out;
    hs_rc_t f = 0;
    const std::vector<std::string> lines = sqlrowlines(c, sel, n, numtext, &f);
    out.insert(out.end(), lines.begin(), lines.end());
    EXPECT_EQ(f, SQL_RC_EOD) << text << "\n" << said();
    EXPECT_EQ(sqlstmtclose(c), 0);
    return out;
  }
  // The rows of our two libraries only (other libraries of the process are left out by the WHERE).
  static constexpr const char *kOurs = " libname in ('DICTA', 'DICTB') ";
  SemParts sem;
  hp_sqlsess_t sess{};
  static bool indexed_;
};
bool SqxSobReal::indexed_ = false;

using Rows = std::vector<std::string>;

TEST_F(SqxSobReal, MembersListsEachLibrarysMembers) {
  EXPECT_EQ(rows(std::string("select libname, memname, memtype, engine from dictionary.members where") + kOurs + ";"),
            (Rows{"DICTA|A1|DATA|VORNENG", "DICTA|A2|DATA|VORNENG", "DICTB|B1|DATA|VORNENG"}))
      << said();
}

// Every column of MEMBERS: INDEX "yes" for the member with indexes, PATH the library's place on its server.
TEST_F(SqxSobReal, MembersStarHasIndexAndPath) {
  const Rows r = rows(std::string("select * from dictionary.members where") + kOurs + ";");
  ASSERT_EQ(r.size(), 3u) << said();
  const std::string a = "|" + *dir_ + "/d1/", b = "|" + *dir_ + "/d2/";
  EXPECT_EQ(r[0].substr(0, 22), "DICTA|A1|DATA|VORNENG|");
  EXPECT_EQ(r[0].substr(22, 3), "no|");
  EXPECT_EQ(r[1].substr(0, 25), "DICTA|A2|DATA|VORNENG|no|");
  EXPECT_EQ(r[2].substr(0, 26), "DICTB|B1|DATA|VORNENG|yes|");
  EXPECT_NE(r[0].find("127.0.0.1:"), std::string::npos) << r[0];
  EXPECT_EQ(r[0].substr(r[0].size() - (a.size() - 1)), a.substr(1)) << r[0];
  EXPECT_EQ(r[2].substr(r[2].size() - (b.size() - 1)), b.substr(1)) << r[2];
}

TEST_F(SqxSobReal, TablesGiveTheMemberInformation) {
  EXPECT_EQ(rows(std::string("select libname, memname, typemem, nobs, obslen, nvar, delobs, indxtype from "
                             "dictionary.tables where") + kOurs + ";"),
            (Rows{"DICTA|A1|DATA|3|12|2|0|", "DICTA|A2|DATA|1|8|1|0|", "DICTB|B1|DATA|5|24|3|0|BOTH"}))
      << said();
}

TEST_F(SqxSobReal, AlignRaisesTheRecordLength) {
  sess.mem->opts.optflags2 |= 0x10000000;
  EXPECT_EQ(rows(std::string("select memname, obslen from dictionary.tables where") + kOurs + ";"),
            (Rows{"A1|16", "A2|8", "B1|24"}))
      << said();
  EXPECT_EQ(rows("select name, npos from dictionary.columns where libname = 'DICTA' and memname = 'A1';"),
            (Rows{"X|0", "Y|8"}))
      << said();
}

TEST_F(SqxSobReal, ColumnsOfTables) {
  EXPECT_EQ(rows(std::string("select libname, memname, name, type, npos, varnum, idxusage from "
                             "dictionary.columns where") + kOurs + ";"),
            (Rows{"DICTA|A1|X|num|0|1|", "DICTA|A1|Y|char|8|2|", "DICTA|A2|Z|num|0|1|",
                  "DICTB|B1|K|num|0|1|BOTH", "DICTB|B1|G|num|8|2|COMPOSITE", "DICTB|B1|S|char|16|3|"}))
      << said();
}

TEST_F(SqxSobReal, IndexesSimpleAndComposite) {
  EXPECT_EQ(rows(std::string("select libname, memname, name, idxusage, indxname, indxpos, nomiss, unique1 from "
                             "dictionary.indexes where") + kOurs + ";"),
            (Rows{"DICTB|B1|K|COMPOSITE|KG|1||", "DICTB|B1|G|COMPOSITE|KG|2||", "DICTB|B1|K|SIMPLE|K|.||"}))
      << said();
}

// LIBNAME = 'X' lists only X; LIBNAME IN (...) lists the assigned ones of the set (the prepared set comes
// sorted); MEMNAME IN (...) opens only those members; NE walks all but one; an OR uses no short-cut and still
// filters.
TEST_F(SqxSobReal, WhereShortCutsNarrowTheWalk) {
  struct Case {
    std::string where;
    Rows want;
    int64_t lists;  // -1: not counted (the walk covers every library of the process)
    int64_t opens;
  };
  const std::vector<Case> cases = {
      {"libname = 'DICTB'", {"DICTB|B1|5"}, 1, 1},
      {"libname in ('NOSUCH', 'DICTB', 'DICTA')", {"DICTA|A1|3", "DICTA|A2|1", "DICTB|B1|5"}, 2, 3},
      {"libname = 'DICTA' and memname in ('A2')", {"DICTA|A2|1"}, 1, 1},
      {"libname = 'DICTA' and memname ne 'A1'", {"DICTA|A2|1"}, 1, 1},
      {"libname = 'DICTA' and memname ne 'a1'", {"DICTA|A1|3", "DICTA|A2|1"}, 1, 2},
      {"libname in ('DICTA', 'DICTB') and libname ne 'dictb'", {"DICTA|A1|3", "DICTA|A2|1", "DICTB|B1|5"}, 2, 3},
      {"libname ne 'DICTB' and memname in ('A1', 'B1')", {"DICTA|A1|3"}, -1, 1},
      {"(libname = 'DICTA' or nobs = 5) and libname in ('DICTA', 'DICTB')", {"DICTA|A1|3", "DICTA|A2|1", "DICTB|B1|5"}, 2, 3},
      // Other conditions on the name columns alone decide before a member is opened.
      {"libname in ('DICTA', 'DICTB') and memname like 'A%'", {"DICTA|A1|3", "DICTA|A2|1"}, 2, 2},
      {"libname in ('DICTA', 'DICTB') and memtype = 'VIEW'", {}, 2, 0},
      {"libname in ('DICTA', 'DICTB') and (memname = 'B1' or libname = 'DICTA' and memname = 'A2')",
       {"DICTA|A2|1", "DICTB|B1|5"}, 2, 2},
      {"libname in ('DICTA', 'DICTB') and (memname = 'B1' or nobs = 3)", {"DICTA|A1|3", "DICTB|B1|5"}, 2, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.where);
    const sqxsob_counts_t before = sqxsob_counts();
    EXPECT_EQ(rows("select libname, memname, nobs from dictionary.tables where " + c.where + ";"), c.want) << said();
    const sqxsob_counts_t after = sqxsob_counts();
    if (c.lists >= 0) {
      EXPECT_EQ(after.lists - before.lists, c.lists);
    }
    EXPECT_EQ(after.opens - before.opens, c.opens);
  }
}

TEST_F(SqxSobReal, NameColumnsAloneOpenNoMember) {
  const sqxsob_counts_t before = sqxsob_counts();
  EXPECT_EQ(rows(std::string("select libname, memname, memtype from dictionary.tables where") + kOurs + ";"),
            (Rows{"DICTA|A1|DATA", "DICTA|A2|DATA", "DICTB|B1|DATA"}))
      << said();
  EXPECT_EQ(sqxsob_counts().opens - before.opens, 0);
}

TEST_F(SqxSobReal, SysinfoHasOneRow) {
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  int major = 0, minor = 0;
  std::sscanf(u.release, "%d.%d", &major, &minor);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string os = std::string(u.sysname) + " " + std::to_string(major) + "." + std::to_string(minor);
  EXPECT_EQ(rows("select sys_os, sys_name, sys_vorn from dictionary.sysinfo;"),
            (Rows{os + "|" + std::string(host).substr(0, 32) + "|VORN 5.2"}))
      << said();
}

TEST_F(SqxSobReal, PlainClustersAndViewsGiveNoRowsHere) {
  EXPECT_EQ(rows(std::string("select * from dictionary.clusters where") + kOurs + ";"), Rows{}) << said();
  EXPECT_EQ(rows(std::string("select * from dictionary.views where") + kOurs + ";"), Rows{}) << said();
}

// PWDB: an ordinary user sees exactly their own entry, a user of token class 4 every entry in user-name
// order; a time never set reads "never", a limit of the largest value "none".
TEST_F(SqxSobReal, PasswordEntriesByTokenClass) {
  hpsqdictinit();
  // A process option table naming the supervisor's password database, for the life of the test.
  std::vector<uint64_t> block((optblksz() + 7) / 8);
  auto *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  ASSERT_EQ(optlayout(tab), 0);
  ASSERT_EQ(optdefi(tab), 0);
  hs_opttab_t *saved = hsopttab();
  hsoptset(tab);
  struct Restore {
    hs_opttab_t *t;
    ~Restore() { hsoptset(t); }
  } restore{saved};
  // The running supervisor holds its password table for update, so the data server side reads a copy made
  // now (a held table would be retried, not read).
  const std::string acl = *dir_ + "/pwcopy";
  std::filesystem::remove_all(acl);
  std::filesystem::copy(*dir_ + "/acl", acl, std::filesystem::copy_options::recursive);
  ASSERT_EQ(hsoptput(tab, "PASSPATH", acl.data(), static_cast<int32_t>(acl.size())), 0);
  hp_usertok_t plain{}, special{};
  ASSERT_EQ(hptokmkcls("alice   ", "staff   ", 0x10, &plain), 0);
  ASSERT_EQ(hptokmkcls("opadm   ", "staff   ", 0x14, &special), 0);
  const std::string q = "select user, auth_lvl, defgrp, othgrps, expire, timeout, allowed, strikes from dictionary.pwdb;";
  sess.usertoken = &plain;
  EXPECT_EQ(rows(q), (Rows{"ALICE|1|STAFF|DEV|1|  none|3|0"})) << said();
  sess.usertoken = &special;
  EXPECT_EQ(rows(q), (Rows{"ALICE|1|STAFF|DEV|1|  none|3|0", "CAROL|1|STAFF||1|  none|3|0", "OPADM|5|STAFF||1|  none|3|0",
                           "ROOT|4|WHEEL||1|  none|0|0"}))
      << said();
  // Carol's password was never set; root never logged in.
  EXPECT_EQ(rows("select user, mod_date from dictionary.pwdb where user = 'CAROL';"),
            (Rows{"CAROL|         never"}))
      << said();
  const Rows dates = rows("select log_date from dictionary.pwdb where user = 'ROOT';");
  ASSERT_EQ(dates.size(), 1u) << said();
  EXPECT_EQ(dates[0], "         never") << said();
  const Rows alice = rows("select log_date from dictionary.pwdb where user = 'ALICE';");
  ASSERT_EQ(alice.size(), 1u) << said();
  EXPECT_EQ(alice[0].size(), 24u) << alice[0];
  sess.usertoken = nullptr;
  EXPECT_EQ(rows(q), Rows{}) << said();
}

// ACLS: the records of a library's ACL store the connection may see (its own; every one for a token of
// class 4), read while the data server holds the store; a column entry has its column in NAME; a library
// without a store gives none.
TEST_F(SqxSobReal, AclEntriesOfALibrarysStore) {
  hpsqdictinit();
  ASSERT_EQ(assigndom(kLibC, "dom4"), 0) << all() << pendingtext();
  struct Drop {
    ~Drop() { EXPECT_EQ(xhldasgn(kLibC), 0); }
  } drop;
  hp_usertok_t plain{}, special{};
  ASSERT_EQ(hptokmkcls("ALICE   ", "STAFF   ", 0x10, &plain), 0);
  ASSERT_EQ(hptokmkcls("OPADM   ", "STAFF   ", 0x14, &special), 0);
  const std::string rw = "READ    = YES WRITE   = YES MODIFY  = NO  CONTROL = NO";
  const std::string r = "READ    = YES WRITE   = NO  MODIFY  = NO  CONTROL = NO";
  const std::string rc = "READ    = YES WRITE   = NO  MODIFY  = NO  CONTROL = YES";
  const std::string g0 = "READ    = NO WRITE   = NO MODIFY  = NO CONTROL = NO";
  const std::string gr = "READ    = YESWRITE   = NO MODIFY  = NO CONTROL = NO";
  const std::string gm = "READ    = NO WRITE   = NO MODIFY  = YESCONTROL = NO";
  const std::string q = "select * from dictionary.acls where libname in ('DICTA', 'DICTB', 'DICTC');";
  sess.usertoken = &plain;
  const Rows mine{"DICTC|T1|DATA||ALICE|STAFF|" + rw + "|" + gr, "DICTC|T1|DATA|C1|ALICE|STAFF|" + r + "|" + g0};
  EXPECT_EQ(rows(q), mine) << said();
  Rows every = mine;
  every.push_back("DICTC|SHARED|DATA||CAROL|STAFF|" + rc + "|" + gm);
  every.push_back("DICTC|HIDDEN|DATA||CAROL|STAFF|" + r + "|" + g0);
  sess.usertoken = &special;
  EXPECT_EQ(rows(q), every) << said();
  // The member set narrows the records read; the rights words are the step's own columns.
  EXPECT_EQ(rows("select memname, name from dictionary.acls where memname = 'T1';"), (Rows{"T1|", "T1|C1"}))
      << said();
  sess.usertoken = nullptr;
  EXPECT_EQ(rows(q), Rows{}) << said();
}

// A domain whose ACL store lies in a directory of its own (its lookup names it): ACLS reads that store, not
// one in the domain's directory.
TEST_F(SqxSobReal, AclEntriesOfAStoreApartFromTheDomain) {
  hpsqdictinit();
  ASSERT_EQ(assigndom(kLibD, "dom6"), 0) << all() << pendingtext();
  struct Drop {
    ~Drop() { EXPECT_EQ(xhldasgn(kLibD), 0); }
  } drop;
  hp_usertok_t plain{}, special{};
  ASSERT_EQ(hptokmkcls("ALICE   ", "STAFF   ", 0x10, &plain), 0);
  ASSERT_EQ(hptokmkcls("OPADM   ", "STAFF   ", 0x14, &special), 0);
  const std::string r = "READ    = YES WRITE   = NO  MODIFY  = NO  CONTROL = NO";
  const std::string rm = "READ    = YES WRITE   = NO  MODIFY  = YES CONTROL = NO";
  const std::string g0 = "READ    = NO WRITE   = NO MODIFY  = NO CONTROL = NO";
  const std::string gr = "READ    = YESWRITE   = NO MODIFY  = NO CONTROL = NO";
  const std::string q = "select * from dictionary.acls where libname = 'DICTD';";
  sess.usertoken = &plain;
  EXPECT_EQ(rows(q), (Rows{"DICTD|R1|DATA||ALICE|STAFF|" + r + "|" + gr})) << said();
  sess.usertoken = &special;
  EXPECT_EQ(rows(q), (Rows{"DICTD|R1|DATA||ALICE|STAFF|" + r + "|" + gr, "DICTD|OTHER|DATA||CAROL|STAFF|" + rm + "|" + g0}))
      << said();
  sess.usertoken = nullptr;
}

// CRDATE and MODATE from the table's header (missing when the header keeps none), PROTECT "---" for a table
// that opens without a password, REUSE after the header's reuse flag.
TEST_F(SqxSobReal, TablesGiveDatesProtectionAndReuse) {
  ASSERT_EQ(assigndom(kLibD, "dom6"), 0) << all() << pendingtext();
  struct Drop {
    ~Drop() { EXPECT_EQ(xhldasgn(kLibD), 0); }
  } drop;
  EXPECT_EQ(rows("select memname, crdate, modate, protect, reuse from dictionary.tables "
                 "where libname in ('DICTA', 'DICTD') and memname in ('A1', 'R1');"),
            (Rows{"A1|.|.|---|no", "R1|" + numtext(kCreated) + "|" + numtext(kModified) + "|---|yes"}))
      << said();
  // TYPEMEM: a cluster's, a table's type (the cluster's member tables are tables of their own).
  Rows types = rows("select memname, typemem from dictionary.tables where libname = 'DICTD';");
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (Rows{"R1|DATA", "V#001|DATA", "V#002|DATA", "V#003|DATA", "V|CLUSTER"})) << said();
}

// The tables without rows resolve and describe with their columns, and a query of them gives no rows.
TEST_F(SqxSobReal, TablesWithoutRowsDescribeTheirColumns) {
  struct Case {
    const char *table;
    std::vector<std::string> cols;
  };
  for (const Case &c : {Case{"catalogs", {"LIBNAME", "MEMNAME", "MEMTYPE", "OBJNAME", "OBJTYPE", "OBJDESC", "MODIFIED", "ALIAS"}},
                        Case{"extfiles", {"FILEREF", "XPATH", "XENGINE"}},
                        Case{"options", {"OPTNAME", "SETTING", "OPTDESC"}},
                        Case{"titles", {"TYPE", "NUMBER", "TEXT"}},
                        Case{"macros", {"SCOPE", "NAME", "OFFSET", "VALUE"}}}) {
    SCOPED_TRACE(c.table);
    const std::string text = std::string("select * from dictionary.") + c.table + ";";
    sql_stmtctx_t *ctx = nullptr;
    int32_t n = 0;
    sem.lines.clear();
    ASSERT_EQ(sqlprepsel(&sess, text.data(), static_cast<int64_t>(text.size()), &ctx, &n), 0) << said();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(n, static_cast<int32_t>(c.cols.size())) << said();
    std::vector<sql_rescol_t> d(static_cast<size_t>(n));
    EXPECT_EQ(sqldescsel(ctx, d.data()), 0) << said();
    std::vector<std::string> names;
    for (const sql_rescol_t &r : d) names.emplace_back(r.name, static_cast<size_t>(r.namelen));
    EXPECT_EQ(names, c.cols);
    EXPECT_EQ(sqlstmtclose(ctx), 0);
    EXPECT_EQ(rows(text), Rows{}) << said();
    EXPECT_EQ(rows(std::string("select count(*) from dictionary.") + c.table + ";"), Rows{"0"}) << said();
  }
}

// The directory of a library's ACL store from its path text: a local path, or a server path on this machine.
TEST(SqxSobAcl, StoreDirectoryFromThePathText) {
  char me[256] = {};
  ASSERT_EQ(gethostname(me, sizeof me - 1), 0);
  struct Case {
    std::string path, dir;
  };
  for (const Case &c : {Case{"/srv/d1/", "/srv/d1/"}, Case{"127.0.0.1:5000/srv/d1/", "/srv/d1/"},
                        Case{"LocalHost:1/x  ", "/x"}, Case{std::string(me) + ":77/y", "/y"},
                        Case{"far.example.org:5000/srv/d1", ""}, Case{"127.0.0.1/srv", ""},
                        Case{"127.0.0.1:/srv", ""}, Case{"127.0.0.1:12x/srv", ""}, Case{":5000/srv", ""},
                        Case{"relative/d1", ""}, Case{"", ""}}) {
    EXPECT_EQ(hpsqacldir(c.path.data(), static_cast<int32_t>(c.path.size())), c.dir) << c.path;
  }
}

// The four rights of an ACL byte: DEFACS with one blank between the parts, GRPACS without.
TEST(SqxSobAcl, RightsTextLayout) {
  char out[56];
  sqxsob_acstext(0x5, 1, out);
  EXPECT_EQ(std::string(out, 56), "READ    = YES WRITE   = NO  MODIFY  = YES CONTROL = NO  ");
  sqxsob_acstext(0xA, 0, out);
  EXPECT_EQ(std::string(out, 56), "READ    = NO WRITE   = YESMODIFY  = NO CONTROL = YES    ");
  sqxsob_acstext(0xF, 0, out);
  EXPECT_EQ(std::string(out, 56), "READ    = YESWRITE   = YESMODIFY  = YESCONTROL = YES    ");
}

// Only a member name that the lexer reads as one name goes into the describing statement.
TEST(SqxSobName, OnlyPlainNamesAreDescribed) {
  struct Case {
    const char *name;
    bool plain;
  };
  for (const Case &c : {Case{"V1", true}, Case{"_v", true}, Case{"a_b9", true}, Case{"1V", false},
                        Case{"V'X", false}, Case{"V;DROP", false}, Case{"V X", false}, Case{"V.X", false},
                        Case{"", false}, Case{"V-1", false}}) {
    EXPECT_EQ(sqxsob_plainname(c.name, static_cast<int32_t>(std::strlen(c.name))), c.plain) << c.name;
  }
}

}  // namespace
