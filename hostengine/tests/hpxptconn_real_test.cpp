// The SQL pass-through driver's exchanges against a real supervisor and data server: the SQL connect on a
// libref's connection with the driver's connect text, an EXECUTE of a CREATE TABLE, a prepare of a query
// on it, the server's errors shown for an explicit and an implicit object, the disconnect, and a broken
// connection failing every later request with (611, 79).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hpdesql.h"
#include "hpxconn.h"
#include "hpxlibinfo.h"
#include "hpxopts.h"
#include "hpxptconn.h"
#include "hpxptstmt.h"
#include "hpxptvec.h"
#include "hpxsock.h"
#include "reallib.h"

namespace {

using reallib::RealLib;

class HpxPtReal : public RealLib {
 protected:
  void SetUp() override {
    RealLib::SetUp();
    if (HasFatalFailure()) return;
    assign("PTLIB");
  }
  // The text of an explicit CONNECT to the test's server.
  static std::string connect() {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' DBQ='dom2'";
  }
  // The connect text as the driver extends it.
  std::string conntext(hpxconopt_t *o) {
    char buf[2048] = {};
    std::strcpy(buf, connect().c_str());
    char locale[33];
    std::memset(locale, ' ', 32);
    EXPECT_EQ(hpxptconntext(buf, sizeof buf, o, lib_->lib->conn->platform, locale, 20, 0), 0);
    std::string t = buf;
    std::memset(buf, 0, sizeof buf);
    return t;
  }
  std::string lines() {
    const std::string t = side_->logtext();
    side_->clear();
    return t;
  }
};

TEST_F(HpxPtReal, ExplicitConnectExecutePrepareAndDisconnect) {
  hpxconopt_t *o = side_->options(serveropts());
  ASSERT_NE(o, nullptr);
  hpxptctx_t c{};
  c.lib = lib_->lib;
  std::string text = conntext(o);
  ASSERT_EQ(hpxptconnect(&c, text.c_str(), o), 0) << side_->logtext() << vs_->out();
  std::fill(text.begin(), text.end(), '\0');
  EXPECT_GT(c.sqlid, 0);
  side_->clear();

  hpxptlibs_t libs{};
  std::memcpy(libs.tag, "SIMP", 4);
  const std::string create = "create table ptone (a num, b char(8))";
  EXPECT_EQ(hpxptexe(&c, &libs, create.data(), static_cast<int32_t>(create.size()), create.data(),
                     static_cast<int32_t>(create.size())),
            0)
      << lines() << vs_->out();
  side_->clear();
  int32_t id = 0, count = -1;
  const std::string q = "select * from ptone";
  ASSERT_EQ(hpxptprep(&c, &libs, q.data(), static_cast<int32_t>(q.size()), 0, &id, &count), 0) << lines();
  EXPECT_GT(id, 0);
  EXPECT_EQ(count, 2);

  // A statement the server rejects: its text for an explicit object, then the driver's error line.
  side_->clear();
  const std::string bad = "select nosuch from ptone";
  EXPECT_EQ(hpxptprep(&c, &libs, bad.data(), static_cast<int32_t>(bad.size()), 0, &id, &count), HPX_RC_FAILED);
  std::string log = lines();
  EXPECT_NE(log.find("VORN Sql Passthru Error"), std::string::npos) << log;

  // The same for an implicitly opened object under VORNIPDB=YES: the server's errors as notes.
  libs.implicit = 1;
  side_->host.settings["VORNIPDB"] = "YES";
  EXPECT_EQ(hpxptprep(&c, &libs, bad.data(), static_cast<int32_t>(bad.size()), 0, &id, &count), HPX_RC_FAILED);
  log = lines();
  EXPECT_NE(log.find("%3zImplicit SQL: select nosuch from ptone\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("VORN_ERROR:"), std::string::npos) << log;
  EXPECT_TRUE(log.size() >= 23 && log.substr(log.size() - 23) == "VORN Sql Passthru Note\n") << log;
  EXPECT_EQ(libs.notes, 1);
  // Without VORNIPDB nothing is shown.
  side_->host.settings.erase("VORNIPDB");
  libs.notes = 0;
  EXPECT_EQ(hpxptprep(&c, &libs, bad.data(), static_cast<int32_t>(bad.size()), 0, &id, &count), HPX_RC_FAILED);
  EXPECT_EQ(lines(), "");

  EXPECT_EQ(hpxptdisc(&c), 0) << lines();
  EXPECT_EQ(c.sqlid, 0);
  EXPECT_EQ(c.broken, 0);
}

TEST_F(HpxPtReal, PasswordsWithQuotesAndNewpassReachTheServerWhole) {
  // The fixture's password sent through the connect text's PASSWD, with a quote-holding new-password
  // keyword's value left alone inside a quoted value: the server logs the user in.
  hpxconopt_t *o = side_->options(serveropts());
  ASSERT_NE(o, nullptr);
  hpxptctx_t c{};
  c.lib = lib_->lib;
  char buf[2048] = {};
  std::snprintf(buf, sizeof buf, "%s PROJDIR=\"it's newpass\"", connect().c_str());
  char locale[33];
  std::memset(locale, ' ', 32);
  ASSERT_EQ(hpxptconntext(buf, sizeof buf, o, lib_->lib->conn->platform, locale, 20, 0), 0);
  EXPECT_NE(std::string(buf).find("PROJDIR=\"it's newpass\""), std::string::npos) << buf;
  EXPECT_NE(std::string(buf).find("PASSWD='Alice123'"), std::string::npos);
  EXPECT_EQ(hpxptconnect(&c, buf, o), 0) << side_->logtext();
  std::memset(buf, 0, sizeof buf);
  for (const auto &l : side_->host.log()) EXPECT_EQ(l.find("Alice123"), std::string::npos) << l;
  EXPECT_EQ(hpxptdisc(&c), 0) << lines();
}

TEST_F(HpxPtReal, BrokenConnectionFailsEveryLaterRequest) {
  hpxconopt_t *o = side_->options(serveropts());
  ASSERT_NE(o, nullptr);
  hpxptctx_t c{};
  c.lib = lib_->lib;
  std::string text = conntext(o);
  ASSERT_EQ(hpxptconnect(&c, text.c_str(), o), 0) << side_->logtext();
  side_->clear();
  // The connection goes away under the driver: the next request finds it broken.
  ::shutdown(hpxsockfd(lib_->lib->sock), SHUT_RDWR);
  hpxptlibs_t libs{};
  const std::string q = "select * from ptone";
  int32_t id = 0, count = 0;
  EXPECT_EQ(hpxptprep(&c, &libs, q.data(), static_cast<int32_t>(q.size()), 0, &id, &count), HPX_RC_FAILED);
  EXPECT_EQ(c.broken, 1);
  EXPECT_NE(side_->msg(75), nullptr);
  for (int i = 0; i < 3; ++i) {
    side_->clear();
    const hs_rc_t rc = i == 2 ? hpxptdisc(&c)
                              : hpxptexe(&c, &libs, q.data(), static_cast<int32_t>(q.size()), q.data(),
                                         static_cast<int32_t>(q.size()));
    EXPECT_EQ(rc, HPX_RC_FAILED) << i;
    EXPECT_EQ(side_->msgs(), std::vector<int32_t>{79}) << i;
  }
}

}  // namespace

namespace {

using openfn = hs_rc_t (*)(hpx_ptobj_t *);
using execfn = hs_rc_t (*)(hpx_ptobj_t *, const char *, int32_t);
using implfn = hs_rc_t (*)(hpx_ptobj_t *, const char *, int32_t, hpxptres_t **, int32_t *);
using freefn = hs_rc_t (*)(hpxptres_t *);
using descfn = hs_rc_t (*)(hpxptres_t *, void *);
using libsfn = hs_rc_t (*)(hpx_ptobj_t *, hpxlibrec_t **, int32_t);

class HpxPtVec : public HpxPtReal {
 protected:
  void SetUp() override {
    HpxPtReal::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hpxptvec(&v_), 0);
    obj_.libctx = &side_->ctx;
    // The engine's descriptor where the driver finds it: in the host's list of engines.
    std::memcpy(side_->desc.name, "ZORVORN ", 8);
    side_->host.setanchor(15, &side_->desc);
  }
  void TearDown() override {
    if (obj_.libs != nullptr) (void)reinterpret_cast<openfn>(v_.slot[14])(&obj_);
    if (side_ != nullptr) side_->host.setanchor(15, nullptr);
    HpxPtReal::TearDown();
  }
  hpx_ptvec_t v_{};
  hpx_ptobj_t obj_{};
};

TEST_F(HpxPtVec, VectorSlotsAndFlag) {
  hpx_ptvec_t v{};
  void *mark = &v;
  v.slot[1] = v.slot[24] = mark;
  v.flags = 0x100;
  ASSERT_EQ(hpxptvec(&v), 0);
  EXPECT_EQ(v.flags, 0x102u);
  EXPECT_EQ(v.slot[1], mark);  // slots the driver does not fill stay as the host set them
  EXPECT_EQ(v.slot[24], mark);
  const struct {
    int slot;
    void *fn;
  } want[] = {{0, reinterpret_cast<void *>(hpxptopen)},  {14, reinterpret_cast<void *>(hpxptclose)},
              {16, reinterpret_cast<void *>(hpxptimpl)}, {17, reinterpret_cast<void *>(hpxptdesc)},
              {18, reinterpret_cast<void *>(hpxptfetch)}, {19, reinterpret_cast<void *>(hpxptfree)},
              {20, reinterpret_cast<void *>(hpxptexec)}, {23, reinterpret_cast<void *>(hpxpthelp)},
              {25, reinterpret_cast<void *>(hpxptlibs)}};
  for (const auto &w : want) EXPECT_EQ(v.slot[w.slot], w.fn) << w.slot;
  for (int s : {15, 21, 22}) EXPECT_EQ(reinterpret_cast<hs_rc_t (*)()>(v.slot[s])(), 0) << s;
}

TEST_F(HpxPtVec, ExplicitConnectExecutePrepareFreeAndClose) {
  std::string text = connect() + " PASSWORD='Alice123'";
  obj_.text = text.data();
  obj_.textlen = static_cast<int32_t>(text.size());
  ASSERT_EQ(reinterpret_cast<openfn>(v_.slot[0])(&obj_), 0) << lines() << vs_->out();
  EXPECT_EQ(std::string(obj_.code), "0");
  ASSERT_NE(obj_.libs, nullptr);
  auto *c = static_cast<hpxptctx_t *>(obj_.libs->context);
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->sqlid, 0);
  // The internal libref "VORN%-4d" is the host's while the connection lasts: in its registry under this
  // engine, with the connection's handle.
  const std::string internal(c->librec->libref, 8);
  EXPECT_EQ(internal.substr(0, 4), "VORN");
  char named[16];
  std::snprintf(named, sizeof named, "VORN%-4d", std::atoi(internal.c_str() + 4));
  EXPECT_EQ(internal, named);
  ASSERT_EQ(side_->host.librefs.count(internal), 1u);
  EXPECT_EQ(side_->host.librefs[internal].rec, c->librec);
  EXPECT_EQ(hpxlibfind(&side_->desc, internal.c_str(), &side_->ctx), c->lib);
  const zorhost::Message *m = side_->msg(281);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(obj_.libs->implicit, 0);
  const std::string log = lines();
  EXPECT_EQ(log.find("Alice123"), std::string::npos) << log;

  const std::string create = "create table pttwo (a num, b char(8), c num)";
  EXPECT_EQ(reinterpret_cast<execfn>(v_.slot[20])(&obj_, create.data(), static_cast<int32_t>(create.size())), 0)
      << lines();
  hpxptres_t *s = nullptr;
  int32_t count = -1;
  const std::string q = "select * from pttwo";
  ASSERT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, q.data(), static_cast<int32_t>(q.size()), &s, &count), 0)
      << lines();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_GT(s->id, 0);
  // The columns as the engine client's reader sees them.
  hpde_sqlcol_t cols[3] = {};
  ASSERT_EQ(reinterpret_cast<descfn>(v_.slot[17])(s, cols), 0) << lines();
  const struct {
    const char *name;
    int32_t type, length;
  } want[] = {{"a", 1, 8}, {"b", 2, 8}, {"c", 1, 8}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(cols[i].name, static_cast<size_t>(cols[i].namelen)), want[i].name) << i;
    EXPECT_EQ(cols[i].type, want[i].type) << i;
    EXPECT_EQ(cols[i].length, want[i].length) << i;
  }
  hpxptres_t none{};
  EXPECT_EQ(reinterpret_cast<descfn>(v_.slot[17])(&none, nullptr), 0);
  EXPECT_EQ(reinterpret_cast<freefn>(v_.slot[19])(s), 0) << lines();
  // VORNEINT=NO: the server's acknowledgement comes first, then the statement's own reply.
  side_->host.settings["VORNEINT"] = "no";
  side_->clear();
  const std::string drop = "drop table pttwo";
  EXPECT_EQ(reinterpret_cast<execfn>(v_.slot[20])(&obj_, drop.data(), static_cast<int32_t>(drop.size())), 0)
      << lines();
  side_->host.settings.erase("VORNEINT");
  ASSERT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, q.data(), static_cast<int32_t>(q.size()), &s, &count),
            HPX_RC_FAILED);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(reinterpret_cast<openfn>(v_.slot[14])(&obj_), 0) << lines();
  EXPECT_EQ(obj_.libs, nullptr);
  // The disconnect took the internal libref out of the host's registry.
  EXPECT_EQ(side_->host.librefs.count(internal), 0u);
  EXPECT_EQ(hpxlibref(&side_->desc, internal.c_str(), side_->ctx.lookup), nullptr);
}

TEST_F(HpxPtVec, ImplicitRefusalsBeforeAnyConnection) {
  // A libref of another engine is refused; nothing is kept.
  hpxlib_t other{};
  std::memcpy(other.tag, "XXXX", 4);
  hpxlibrec_t rec{};
  rec.lib = &other;
  hpxlibrec_t *list[] = {lib_, &rec};
  const int64_t live = side_->host.liveblocks();
  EXPECT_EQ(reinterpret_cast<libsfn>(v_.slot[25])(&obj_, list, 2), HPX_RC_PTNOTOURS);
  EXPECT_EQ(obj_.libs, nullptr);
  EXPECT_EQ(side_->host.liveblocks(), live);
  // A closed object is refused.
  obj_.flags = HPX_PTO_CLOSED;
  EXPECT_EQ(reinterpret_cast<libsfn>(v_.slot[25])(&obj_, list, 1), HPX_RC_FAILED);
  // A statement kind the host flags is refused unless DBIDIRECTEXEC is on.
  obj_.flags = HPX_PTO_CHECK;
  obj_.kind = 0x20;
  EXPECT_EQ(reinterpret_cast<libsfn>(v_.slot[25])(&obj_, list, 1), HPX_RC_PTKIND);
  obj_.kind = 0;
  ASSERT_EQ(reinterpret_cast<libsfn>(v_.slot[25])(&obj_, list, 1), 0);
  ASSERT_NE(obj_.libs, nullptr);
  EXPECT_EQ(obj_.libs->count, 1);
  EXPECT_EQ(obj_.libs->libs()[0], lib_->lib);
  // The libref was looked up at the name server: its connection string names the data server, the
  // hand-over text the name server, with the string's other words unchanged.
  const std::string cs = lib_->lib->connstr;
  const std::string data = "serv='" + std::to_string(port_) + "' host='127.0.0.1'";
  ASSERT_EQ(cs.substr(0, data.size()), data) << cs;
  EXPECT_EQ(std::string(obj_.text, static_cast<size_t>(obj_.textlen)),
            "serv='" + std::to_string(nsport()) + "' host='localhost'" + cs.substr(data.size()));
  // "create view" on an implicit object is refused before a connection is made.
  side_->clear();
  const std::string cv = "create view v as select * from pttwo";
  hpxptres_t *s = nullptr;
  int32_t count = 0;
  EXPECT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, cv.data(), static_cast<int32_t>(cv.size()), &s, &count),
            HPX_RC_FAILED);
  EXPECT_EQ(obj_.libs->context, nullptr);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{});
}

TEST_F(HpxPtVec, ImplicitHandOverRunsStatementsAndShowsErrorsAsNotes) {
  // A libref whose connection string is its PASSTHRU text: the supervisor's name server, the domain, alice.
  // The option names in lower case, as the engine writes its own connection strings.
  const std::string pt = " PASSTHRU=\"host='127.0.0.1' serv='" + std::to_string(nsport()) +
                         "' dbq='DOM2' user='alice' passwd='Alice123'\"";
  hpxconopt_t *o = side_->options(serveropts() + pt);
  ASSERT_NE(o, nullptr);
  hpxlibrec_t *ptlib = side_->libref("PTIMPL");
  ASSERT_EQ(side_->assign(ptlib, "dom2", o).rc, 0) << lines() << vs_->out();
  ASSERT_NE(ptlib->lib, nullptr);
  EXPECT_EQ(ptlib->lib->ptgiven, 1);
  hpxlibrec_t *list[] = {ptlib};
  ASSERT_EQ(reinterpret_cast<libsfn>(v_.slot[25])(&obj_, list, 1), 0) << lines();
  EXPECT_EQ(obj_.libs->context, nullptr);
  // The first statement opens the connection on the libref's own text, its librefs on the server's session.
  const std::string create = "create table ptimp (a num, b char(8))";
  ASSERT_EQ(reinterpret_cast<execfn>(v_.slot[20])(&obj_, create.data(), static_cast<int32_t>(create.size())), 0)
      << lines() << vs_->out();
  ASSERT_NE(obj_.libs->context, nullptr);
  EXPECT_EQ(obj_.libs->implicit, 1);
  EXPECT_GT(static_cast<hpxptctx_t *>(obj_.libs->context)->sqlid, 0);
  std::string log = lines();
  EXPECT_EQ(log.find("Alice123"), std::string::npos) << log;
  hpxptres_t *s = nullptr;
  int32_t count = -1;
  const std::string q = "select * from ptimp";
  ASSERT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, q.data(), static_cast<int32_t>(q.size()), &s, &count), 0)
      << lines();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(reinterpret_cast<freefn>(v_.slot[19])(s), 0) << lines();
  // VORNIPDB=YES and a statement the server rejects: the statement, the server's errors as notes, and the
  // driver's note line last.
  side_->host.settings["VORNIPDB"] = "YES";
  side_->clear();
  const std::string bad = "select nosuch from ptimp";
  s = nullptr;
  EXPECT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, bad.data(), static_cast<int32_t>(bad.size()), &s, &count),
            HPX_RC_FAILED);
  EXPECT_EQ(s, nullptr);
  log = lines();
  EXPECT_NE(log.find("Implicit SQL: select nosuch from ptimp\n"), std::string::npos) << log;
  EXPECT_NE(log.find("VORN_NOTE: "), std::string::npos) << log;
  EXPECT_EQ(log.find("VORN_ERROR:"), std::string::npos) << log;
  EXPECT_TRUE(log.size() >= 23 && log.substr(log.size() - 23) == "VORN Sql Passthru Note\n") << log;
  side_->host.settings.erase("VORNIPDB");
  // "create view" stays refused on the open implicit connection, with nothing sent.
  const std::string cv = "create view v as select * from ptimp";
  EXPECT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, cv.data(), static_cast<int32_t>(cv.size()), &s, &count),
            HPX_RC_FAILED);
  EXPECT_EQ(s, nullptr);
  // The connection still serves statements after both refusals.
  const std::string drop = "drop table ptimp";
  EXPECT_EQ(reinterpret_cast<execfn>(v_.slot[20])(&obj_, drop.data(), static_cast<int32_t>(drop.size())), 0)
      << lines();
  EXPECT_EQ(reinterpret_cast<openfn>(v_.slot[14])(&obj_), 0) << lines();
  EXPECT_EQ(obj_.libs, nullptr);
}


TEST_F(HpxPtVec, ImplicitHandOverOfALibrefLookedUpAtTheNameServer) {
  // The fixture's libref was assigned by its domain through the name server, not by a PASSTHRU text: the
  // hand-over re-assigns it at that name server, so the statements run and the rows come back.
  ASSERT_EQ(lib_->lib->ptgiven, 0);
  hpxlibrec_t *list[] = {lib_};
  ASSERT_EQ(reinterpret_cast<libsfn>(v_.slot[25])(&obj_, list, 1), 0) << lines();
  const std::string create = "create table ptns (a num, b char(8), c num)";
  ASSERT_EQ(reinterpret_cast<execfn>(v_.slot[20])(&obj_, create.data(), static_cast<int32_t>(create.size())), 0)
      << lines() << vs_->out();
  auto *c = static_cast<hpxptctx_t *>(obj_.libs->context);
  ASSERT_NE(c, nullptr);
  EXPECT_GT(c->sqlid, 0);
  EXPECT_EQ(obj_.libs->implicit, 1);
  EXPECT_EQ(lines().find("Alice123"), std::string::npos);
  hpxptres_t *s = nullptr;
  int32_t count = -1;
  const std::string q = "select * from ptns";
  ASSERT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, q.data(), static_cast<int32_t>(q.size()), &s, &count), 0)
      << lines();
  EXPECT_EQ(count, 3);
  EXPECT_EQ(reinterpret_cast<freefn>(v_.slot[19])(s), 0) << lines();
  const std::string drop = "drop table ptns";
  EXPECT_EQ(reinterpret_cast<execfn>(v_.slot[20])(&obj_, drop.data(), static_cast<int32_t>(drop.size())), 0)
      << lines();
  EXPECT_EQ(reinterpret_cast<openfn>(v_.slot[14])(&obj_), 0) << lines();
  EXPECT_EQ(obj_.libs, nullptr);
  // The connection string itself still names the data server.
  EXPECT_EQ(std::string(lib_->lib->connstr).substr(0, 6 + std::to_string(port_).size() + 1),
            "serv='" + std::to_string(port_) + "'");
}

}  // namespace

namespace {

using fetchfn = hs_rc_t (*)(hpxptres_t *);

constexpr int32_t kFetchRows = 100000;

std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }
std::string fetchrow(int32_t i) {
  std::string s(20, ' ');
  const std::string t = "r" + std::to_string(i);
  std::memcpy(s.data(), t.data(), t.size());
  return num8(i) + num8(i % 7) + num8(i % 3) + num8(i * 2.0) + s;
}

// A 100,000-row table PTROWS of domain DOM2 (four numeric columns and a 20-byte character column), read
// through the pass-through vector and through the engine client's own SQL exchanges.
class HpxPtFetch : public HpxPtVec {
 protected:
  static void SetUpTestSuite() {
    RealLib::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dataset::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dataset::column(cols[1], "K", DA_VT_NUM, 8, 8, 2);
    dataset::column(cols[2], "G", DA_VT_NUM, 16, 8, 3);
    dataset::column(cols[3], "V", DA_VT_NUM, 24, 8, 4);
    dataset::column(cols[4], "S", DA_VT_CHAR, 32, 20, 5);
    std::vector<std::string> rows;
    rows.reserve(kFetchRows);
    for (int32_t i = 0; i < kFetchRows; ++i) rows.push_back(fetchrow(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "PTROWS", cols, rows));
  }
  // Every row of query q as the columns' bytes one after another, with the column count seen.
  struct Rows {
    std::string bytes;
    int32_t ncols = 0, rows = 0;
    hs_rc_t end = 0;
  };
  Rows passthru(const std::string &q) {
    Rows out;
    hpxptres_t *s = nullptr;
    EXPECT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, q.data(), static_cast<int32_t>(q.size()), &s, &out.ncols),
              0)
        << lines();
    if (s == nullptr) return out;
    std::vector<hpde_sqlcol_t> cols(static_cast<size_t>(out.ncols));
    EXPECT_EQ(reinterpret_cast<descfn>(v_.slot[17])(s, cols.data()), 0) << lines();
    std::string row;
    place(cols, row);
    hs_rc_t rc;
    while ((rc = reinterpret_cast<fetchfn>(v_.slot[18])(s)) == 0) {
      out.bytes += row;
      out.rows++;
    }
    out.end = rc;
    EXPECT_EQ(std::string(obj_.code), std::to_string(rc));
    EXPECT_EQ(reinterpret_cast<freefn>(v_.slot[19])(s), 0) << lines();
    return out;
  }
  Rows engine(const std::string &q) {
    Rows out;
    const std::string cs = connect() + " PASSWORD='Alice123'";
    sqp_conn_t conn{};
    conn.conntext = cs.data();
    conn.connlen = static_cast<int32_t>(cs.size());
    EXPECT_EQ(hpcsqcon(&conn), 0) << pendingtext();
    if (conn.state == nullptr) return out;
    hpde_sqlstmt_t *s = nullptr;
    EXPECT_EQ(hpcsqpre(&conn, q.data(), static_cast<int32_t>(q.size()), &s, &out.ncols), 0) << pendingtext();
    if (s != nullptr) {
      std::vector<hpde_sqlcol_t> cols(static_cast<size_t>(out.ncols));
      EXPECT_EQ(hpcsqdes(s, cols.data()), 0) << pendingtext();
      std::string row;
      place(cols, row);
      hs_rc_t rc;
      while ((rc = hpcsqfet(s)) == 0) {
        out.bytes += row;
        out.rows++;
      }
      out.end = rc;
      EXPECT_EQ(hpcsqdst(s), 0) << pendingtext();
    }
    EXPECT_EQ(hpcsqdis(&conn), 0) << pendingtext();
    return out;
  }
  // The columns' destinations one after another in buf.
  static void place(std::vector<hpde_sqlcol_t> &cols, std::string &buf) {
    size_t n = 0;
    for (const auto &c : cols) n += static_cast<size_t>(c.length);
    buf.assign(n, '\0');
    size_t at = 0;
    for (auto &c : cols) {
      c.dest = buf.data() + at;
      at += static_cast<size_t>(c.length);
    }
  }
};

}  // namespace

namespace {

TEST_F(HpxPtFetch, RowsThroughThePassThroughAreTheEngineClientsRows) {
  std::string text = connect() + " PASSWORD='Alice123'";
  obj_.text = text.data();
  obj_.textlen = static_cast<int32_t>(text.size());
  ASSERT_EQ(reinterpret_cast<openfn>(v_.slot[0])(&obj_), 0) << lines() << vs_->out();
  // With the character column the server codes its blocks; without it they come plain.
  for (const std::string q : {"select * from ptrows", "select id, k, v from ptrows"}) {
    SCOPED_TRACE(q);
    const Rows got = passthru(q);
    EXPECT_EQ(got.end, HPX_RC_NOROWS) << lines();
    EXPECT_EQ(got.rows, kFetchRows);
    const Rows want = engine(q);
    EXPECT_EQ(want.end, HPDE_EOF);
    EXPECT_EQ(want.rows, kFetchRows);
    EXPECT_EQ(got.ncols, want.ncols);
    EXPECT_TRUE(got.bytes == want.bytes) << "the pass-through's rows differ from the engine client's";
    if (got.ncols == 5) {
      int32_t bad = 0;
      for (int32_t i = 0; i < kFetchRows && static_cast<size_t>(i + 1) * 52 <= got.bytes.size(); ++i)
        if (got.bytes.compare(static_cast<size_t>(i) * 52, 52, fetchrow(i)) != 0) bad++;
      EXPECT_EQ(bad, 0) << "each row as it was written, in order";
    }
  }
  EXPECT_EQ(reinterpret_cast<openfn>(v_.slot[14])(&obj_), 0) << lines();
}

// The literals slot 23 writes are read by the server as the values they were made of.
TEST_F(HpxPtFetch, HelpLiteralsAreReadBackAsTheirValues) {
  using helpfn = int32_t (*)(hpx_ptobj_t *, int32_t, void *);
  std::string text = connect() + " PASSWORD='Alice123'";
  obj_.text = text.data();
  obj_.textlen = static_cast<int32_t>(text.size());
  ASSERT_EQ(reinterpret_cast<openfn>(v_.slot[0])(&obj_), 0) << lines() << vs_->out();
  const double values[] = {14670, 32703, 24471.0 * 86400 + 45296};  // 1 Mar 2000, 09:05:03, 31 Dec 2026 12:34:56
  std::string q = "select";
  for (int32_t code = 2; code <= 4; ++code) {
    hpx_pthelp_t b{};
    b.value = values[code - 2];
    ASSERT_EQ(reinterpret_cast<helpfn>(v_.slot[23])(&obj_, code, &b), 0);
    q += std::string(code == 2 ? " " : ", ") + std::string(b.field, static_cast<size_t>(b.fieldlen)) + " as c" +
         std::to_string(code);
  }
  q += " from ptrows where id = 0";
  const Rows got = passthru(q);
  EXPECT_EQ(got.end, HPX_RC_NOROWS) << lines();
  ASSERT_EQ(got.rows, 1) << q << lines();
  ASSERT_EQ(got.ncols, 3);
  ASSERT_EQ(got.bytes.size(), 24u);
  for (int i = 0; i < 3; ++i) {
    double v = 0;
    std::memcpy(&v, got.bytes.data() + 8 * i, 8);
    EXPECT_EQ(v, values[i]) << q;
  }
  EXPECT_EQ(reinterpret_cast<openfn>(v_.slot[14])(&obj_), 0) << lines();
}

TEST_F(HpxPtFetch, FetchEndsAndFailures) {
  std::string text = connect() + " PASSWORD='Alice123'";
  obj_.text = text.data();
  obj_.textlen = static_cast<int32_t>(text.size());
  ASSERT_EQ(reinterpret_cast<openfn>(v_.slot[0])(&obj_), 0) << lines();
  // A query without rows ends at once, and again on the next call.
  Rows none = passthru("select * from ptrows where id < 0");
  EXPECT_EQ(none.rows, 0);
  EXPECT_EQ(none.end, HPX_RC_NOROWS);
  // A statement with no server id (nothing prepared) has no rows.
  hpxptres_t empty{};
  empty.obj = &obj_;
  EXPECT_EQ(reinterpret_cast<fetchfn>(v_.slot[18])(&empty), HPX_RC_NOROWS);
  // The connection breaks between two fetches of a statement: the data path's rows already sent may still
  // come, but every operation after the break is refused with (611, 79).
  const std::string q = "select * from ptrows";
  hpxptres_t *s = nullptr;
  int32_t count = 0;
  ASSERT_EQ(reinterpret_cast<implfn>(v_.slot[16])(&obj_, q.data(), static_cast<int32_t>(q.size()), &s, &count), 0);
  std::vector<hpde_sqlcol_t> cols(static_cast<size_t>(count));
  ASSERT_EQ(reinterpret_cast<descfn>(v_.slot[17])(s, cols.data()), 0);
  std::string row;
  place(cols, row);
  ASSERT_EQ(reinterpret_cast<fetchfn>(v_.slot[18])(s), 0) << lines();
  EXPECT_EQ(row, fetchrow(0));
  static_cast<hpxptctx_t *>(obj_.libs->context)->broken = 1;
  side_->clear();
  EXPECT_EQ(reinterpret_cast<fetchfn>(v_.slot[18])(s), HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{79});
  EXPECT_EQ(std::string(obj_.code), std::to_string(static_cast<int32_t>(HPX_RC_FAILED)));
  // Freeing the statement closes its data path; the broken connection sends nothing.
  side_->clear();
  EXPECT_EQ(reinterpret_cast<freefn>(v_.slot[19])(s), HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{79});
}

}  // namespace

namespace {

TEST_F(HpxPtFetch, HostScriptConnectExecuteConnectionToAndDisconnect) {
  const std::string script = "connect to vorn (" + connect() +
                             " PASSWORD='Alice123');\n"
                             "execute (create table ptscr (a num, b char(8))) by vorn;\n"
                             "select * from connection to vorn (select id, s from ptrows where id < 3);\n"
                             "execute (drop table ptscr) by vorn;\n"
                             "disconnect from vorn;\n";
  std::string out;
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, script, &out), 0) << lines();
  EXPECT_EQ(out, "0|r0\n1|r1\n2|r2\n");
  const std::string log = lines();
  EXPECT_EQ(log.find("Alice123"), std::string::npos) << log;
  // A statement the server rejects stops the script with the driver's status; the connection it made is
  // closed all the same (nothing is left allocated, as the fixture checks at its end).
  out.clear();
  const std::string bad = "connect to vorn (" + connect() +
                          " PASSWORD='Alice123');\n"
                          "select * from connection to vorn (select nosuch from ptrows);\n"
                          "select * from connection to vorn (select id from ptrows where id < 1);\n";
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, bad, &out), HPX_RC_FAILED);
  EXPECT_EQ(out, "");
  EXPECT_NE(lines().find("VORN Sql Passthru Error"), std::string::npos);
  // A statement the host's script does not know.
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, "connect vorn;", &out), -1);
}

TEST_F(HpxPtFetch, HostScriptImplicitHandOverShowsErrorsAsNotes) {
  // A libref of the host's registry whose connection string is its PASSTHRU text, in lower case.
  const std::string pt = " PASSTHRU=\"host='127.0.0.1' serv='" + std::to_string(nsport()) +
                         "' dbq='DOM2' user='alice' passwd='Alice123'\"";
  hpxconopt_t *o = side_->options(serveropts() + pt);
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(side_->assign(side_->libref("PTIMPL"), "dom2", o).rc, 0) << lines();
  std::string out;
  const std::string script = "implicit ptimpl (select id, s from ptrows where id < 2);\n"
                             "implicit ptimpl (create table ptscr2 (a num));\n"
                             "implicit ptimpl (drop table ptscr2);\n";
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, script, &out), 0) << lines();
  EXPECT_EQ(out, "0|r0\n1|r1\n");
  EXPECT_EQ(lines().find("Alice123"), std::string::npos);
  // VORNIPDB=YES and a statement the server rejects: the errors as notes, the driver's note line last.
  side_->host.settings["VORNIPDB"] = "YES";
  out.clear();
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, "implicit ptimpl (select nosuch from ptrows);", &out),
            HPX_RC_FAILED);
  std::string log = lines();
  EXPECT_NE(log.find("Implicit SQL: select nosuch from ptrows\n"), std::string::npos) << log;
  EXPECT_NE(log.find("VORN_NOTE: "), std::string::npos) << log;
  EXPECT_EQ(log.find("VORN_ERROR:"), std::string::npos) << log;
  EXPECT_TRUE(log.size() >= 23 && log.substr(log.size() - 23) == "VORN Sql Passthru Note\n") << log;
  side_->host.settings.erase("VORNIPDB");
  // "create view" on the implicit object, connected by the statements above, goes to the server, which
  // stores the view; a libref the registry lacks stops the script.
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, "implicit ptimpl (create view v as select * from ptrows);",
                                 &out),
            0)
      << lines();
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, "implicit nosuch (select 1);", &out), -1);
}

// The host's implicit hand-over of a registry libref assigned by its domain at the name server (no
// PASSTHRU text): the rows come back through the re-assignment at that name server.
TEST_F(HpxPtFetch, HostScriptImplicitHandOverOfALibrefLookedUpAtTheNameServer) {
  ASSERT_EQ(lib_->lib->ptgiven, 0);
  std::string out;
  EXPECT_EQ(side_->host.ptscript(&v_, &side_->ctx, "implicit ptlib (select id, s from ptrows where id < 3);", &out),
            0)
      << lines() << vs_->out();
  EXPECT_EQ(out, "0|r0\n1|r1\n2|r2\n");
  EXPECT_EQ(lines().find("Alice123"), std::string::npos);
}

}  // namespace

namespace {

// The script through the host driver with the loaded module: the module's own slot 145 and its vector.
TEST_F(HpxPtFetch, HostDriverRunsTheScriptThroughTheLoadedModule) {
  const std::string file = *dir_ + "/pt.sql";
  {
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "connect to vorn (%s PASSWORD='Alice123');\n", connect().c_str());
    std::fprintf(f, "select * from connection to vorn (select id, k, s from ptrows where id < 2);\n");
    std::fprintf(f, "disconnect from vorn;\n");
    std::fclose(f);
  }
  const std::string cmd = hostenv::driver() + " " + hostenv::module() + " -msg " + hostenv::bindir() +
                          "/../lib/msgtab.so -nodecoder -sql " + file + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int st = pclose(p);
  EXPECT_EQ(st, 0) << out;
  EXPECT_NE(out.find("0|0|r0\n1|1|r1\nlog: "), std::string::npos) << out;
  EXPECT_NE(out.find("script status 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Alice123"), std::string::npos) << out;
}

}  // namespace
