// Tests of the table-services bridge's connection: the connection text with the connection's library and
// the session's LIBNAME libraries as catalogs (and the dialect-2 wrap), a connect that finds no driver and
// carries the driver manager's diagnostic in the journal, the driver manager's dispatch rules, diagnostic
// levels and the reply text buffer.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "hptsconn.h"
#include "hptsmeth.h"
#include "hptsstmt.h"
#include "hptstest.h"
#include "hsglobal.h"
#include "hskernel.h"
#include "hpstest.h"
#include "hstsops.h"
#include "stubroot.h"
#include "xhlib.h"

namespace {

std::string narrow(const char16_t *t, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(t[i]);
  return s;
}

using hptstest::drain;

class TsConn : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hpqvtsinit(), 0);
    for (const char *l : {"X0000001", "A       ", "B       "}) {
      xhldasgn(l);
      ASSERT_EQ(xhlassign(l, "VORNENG ", nullptr, 0, 0, nullptr), 0) << l;
    }
  }
  void TearDown() override {
    if (hpqvtsstate()->edcm != nullptr) hstsallow(hpqvtsstate()->edcm, "TSSQL", nullptr);  // lib/ again
    for (const char *l : {"X0000001", "A       ", "B       "}) xhldasgn(l);
    stubroot::Fixture::TearDown();
  }
  static constexpr char libs[2][8] = {{'A', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, {'B', ' ', ' ', ' ', ' ', ' ', ' ', ' '}};
  hp_tsconn_t conn(int32_t dialect) {
    hp_tsconn_t c{};
    std::strcpy(c.libref, "X0000001");
    c.libnames = libs;
    c.nlibnames = 2;
    c.dialect = dialect;
    c.encoding = 28;
    return c;
  }
};

const char kText[] =
    "(DRIVER=TSSQL; CONOPTS=((DRIVER=VRNE;COMPAT=VORN;CATALOG=X0000001;SCHEMA=(NAME=X0000001))"
    ";(DRIVER=VRNE;COMPAT=VORN;CATALOG=A;SCHEMA=(NAME=A))"
    ";(DRIVER=VRNE;COMPAT=VORN;CATALOG=B;SCHEMA=(NAME=B))))";

TEST_F(TsConn, ConnectionTextNamesEveryLibraryAsACatalog) {
  hs_kext_t *sx = hpqvtsstate()->string;
  qv_strb_t *sb = nullptr;
  ASSERT_EQ(hptsconntext("X0000001", libs, 2, 1, &sb), 0);
  size_t n = 0;
  const char16_t *t = hstsstrtext(sx, sb, &n);
  EXPECT_EQ(narrow(t, n), kText);
  hstsstrfree(sx, sb);
  // Dialect 2: the whole text wrapped for its driver.
  ASSERT_EQ(hptsconntext("X0000001", libs, 2, 2, &sb), 0);
  t = hstsstrtext(sx, sb, &n);
  EXPECT_EQ(narrow(t, n), std::string("(DRIVER=WQ5;CONOPTS=") + kText + ")");
  hstsstrfree(sx, sb);
  // No LIBNAME: the connection's library alone.
  ASSERT_EQ(hptsconntext("X0000001", nullptr, 0, 1, &sb), 0);
  t = hstsstrtext(sx, sb, &n);
  EXPECT_EQ(narrow(t, n),
            "(DRIVER=TSSQL; CONOPTS=((DRIVER=VRNE;COMPAT=VORN;CATALOG=X0000001;SCHEMA=(NAME=X0000001))))");
  hstsstrfree(sx, sb);
}

TEST_F(TsConn, WithoutADriverTheConnectFailsWithTheManagersDiagnostic) {
  struct Case {
    int32_t dialect;
    const char *options;
    const char *message;
  };
  const Case cases[] = {{1, "", "[qvedcm] Driver not found: TSSQL"},
                        {2, "", "[qvedcm] Driver not found: WQ5"},
                        {1, "ROWS=10", "[qvedcm] Driver not found: TSSQL"}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.dialect);
    hp_tsconn_t c = conn(k.dialect);
    std::strcpy(c.options, k.options);
    EXPECT_EQ(hptsconn(&c), hs_rc(0x803FC003));
    EXPECT_EQ(c.env, nullptr);  // both handles freed and cleared
    EXPECT_EQ(c.conn, nullptr);
    ASSERT_NE(c.journal, nullptr);  // the journal stays with the diagnostic for the reply
    EXPECT_EQ(drain(c.journal), std::string(k.message) + "\n");  // one line, written once
    EXPECT_EQ(hptsdisc(&c), 0);
    EXPECT_EQ(c.journal, nullptr);
  }
}

TEST_F(TsConn, AFailedStartIsReturnedAndTheNextConnectStartsAgain) {
  hpqvtsreset();
  hpqvtsfailhook([](int step) { return step == 5 ? 1 : 0; });
  hp_tsconn_t c = conn(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(hptsconn(&c), hs_rc(0x803FC009));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Reason=Could not load QVEOBJS extension handle"),
            std::string::npos);
  EXPECT_EQ(c.journal, nullptr);
  EXPECT_EQ(c.env, nullptr);
  hpqvtsfailhook(nullptr);
  EXPECT_EQ(hptsconn(&c), hs_rc(0x803FC003));  // started now: the connect reaches the driver manager
  EXPECT_EQ(drain(c.journal), "[qvedcm] Driver not found: TSSQL\n");
  hptsdisc(&c);
}

TEST_F(TsConn, EveryLibraryMustBeAssigned) {
  hp_tsconn_t c = conn(1);
  ASSERT_EQ(xhldasgn("B       "), 0);
  EXPECT_EQ(hptsconn(&c), hs_rc(0x80040040));
  EXPECT_EQ(c.env, nullptr);
  EXPECT_EQ(c.conn, nullptr);
  EXPECT_EQ(drain(c.journal), "");
  hptsdisc(&c);
  std::strcpy(c.libref, "X0000009");
  c.nlibnames = 0;
  EXPECT_EQ(hptsconn(&c), hs_rc(0x80040040));
  hptsdisc(&c);
}

// The trace journal's file: "vornbase_<pid>_<%m%d%Y_%X with "_" for ":">_tracelog.jnl".
TEST(TsTrace, TheFileIsNamedByProcessAndLocalTime) {
  struct tm t {};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 30;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  char name[128];
  hptstracename(4711, &t, name, sizeof name);
  EXPECT_STREQ(name, "vornbase_4711_12302026_13_05_09_tracelog.jnl");
}

// The trace journal files in the current directory.
std::vector<std::string> tracefiles() {
  std::vector<std::string> out;
  const std::string lead = "vornbase_" + std::to_string(getpid()) + "_";
  for (const auto &e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().rfind(lead, 0) == 0) out.push_back(e.path().string());
  return out;
}

class TsTraceDir : public TsConn {
 protected:
  void SetUp() override {
    TsConn::SetUp();
    home_ = std::filesystem::current_path();
    dir_ = hpstest::scratch("tstrace");
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(home_);
    TsConn::TearDown();
  }
  std::filesystem::path home_;
  std::string dir_;
};

// With TRACELVL the connect makes the trace journal on its file and sets it on the environment: the driver
// manager traces the calls of the environment and of the connection made under it (statements switch their
// trace off), never their arguments; the disconnect closes it. TRACELVL 0 makes no file.
TEST_F(TsTraceDir, TraceLevelWritesTheManagersTraceToTheJournalFile) {
  hp_tsconn_t c = conn(1);
  EXPECT_EQ(hptsconn(&c), hs_rc(0x803FC003));
  EXPECT_EQ(c.trace, nullptr);
  hptsdisc(&c);
  EXPECT_TRUE(tracefiles().empty());

  c = conn(1);
  c.tracelvl = 1;
  EXPECT_EQ(hptsconn(&c), hs_rc(0x803FC003));  // no driver: the trace shows the refused connect
  ASSERT_NE(c.trace, nullptr);
  ASSERT_NE(c.tracestore, nullptr);
  EXPECT_EQ(drain(c.journal), "[qvedcm] Driver not found: TSSQL\n");
  hptsdisc(&c);
  EXPECT_EQ(c.trace, nullptr);
  EXPECT_EQ(c.tracestore, nullptr);
  const std::vector<std::string> files = tracefiles();
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  const std::string t = text.str();
  for (const char *line : {"[qvedcm] environment method 0: 0x00000000\n", "[qvedcm] connection method 4: 0x00000000\n",
                           "[qvedcm] connection method 6: 0x803FC003\n", "[qvedcm] connection method 11: 0x00000000\n",
                           "[qvedcm] environment method 7: 0x00000000\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << t;
  EXPECT_EQ(t.find("X0000001"), std::string::npos) << t;  // no argument reaches the trace
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// A trace file that cannot be made (the current directory is gone) fails the connect with 0x803FC002 and
// leaves neither handles nor a trace journal.
TEST_F(TsTraceDir, ATraceFileThatCannotBeMadeFailsTheConnect) {
  std::filesystem::create_directory("gone");
  std::filesystem::current_path("gone");
  std::filesystem::remove(std::filesystem::current_path());
  hp_tsconn_t c = conn(1);
  c.tracelvl = 2;
  EXPECT_EQ(hptsconn(&c), hs_rc(0x803FC002));
  EXPECT_EQ(c.env, nullptr);
  EXPECT_EQ(c.conn, nullptr);
  EXPECT_EQ(c.trace, nullptr);
  EXPECT_EQ(c.tracestore, nullptr);
  hptsdisc(&c);
}

// Handles made by the test: a primary table with an empty entry that the fallback fills.
qv_rc_t answer7(void *ctx, qv_tshdl_t *, intptr_t a, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  *static_cast<intptr_t *>(ctx) = a;
  return 7;
}
qv_rc_t answer9(void *, qv_tshdl_t *, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) { return 9; }

TEST_F(TsConn, ManagerDispatchesByKindPrimaryAndFallback) {
  hs_kext_t *dm = hpqvtsstate()->edcm;
  intptr_t seen = 0;
  const qv_tsent_t primary[3] = {{answer9, nullptr}, {}, {}};
  const qv_tsent_t fallback[3] = {{}, {answer7, &seen}, {}};
  qv_tshdl_t h{QV_TS_STMT + QV_TS_DRVKIND, 3, primary, fallback, nullptr, nullptr, 0};
  EXPECT_EQ(hstscall(dm, &h, QV_TS_STMT, 0), 9);             // primary
  EXPECT_EQ(hstscall(dm, &h, QV_TS_STMT, 1, 42), 7);         // fallback, its context first
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(hstscall(dm, &h, QV_TS_STMT, 2), hs_rc(0x80FFF8B7));  // neither table
  EXPECT_EQ(hstscall(dm, &h, QV_TS_STMT, 3), hs_rc(0x80FFF8B7));  // past the tables
  EXPECT_EQ(hstscall(dm, &h, QV_TS_CONN, 0), hs_rc(0x80FFF803));  // wrong kind
  EXPECT_EQ(hstscall(dm, nullptr, QV_TS_STMT, 0), hs_rc(0x80FFF803));
  EXPECT_EQ(hstscall(nullptr, &h, QV_TS_STMT, 0), hs_rc(0x80FFF803));  // no manager
  // The diagnostics of a handle of another kind write nothing.
  hp_tsconn_t c = conn(1);
  ASSERT_EQ(hskjournalcr("j", 0x10000, nullptr, &c.journal), QV_OK);
  EXPECT_EQ(hptsenvdiag(HP_TS_STMT, &h, c.journal), 0);
  EXPECT_EQ(hptsstmdiag(HP_TS_STMT, nullptr, c.journal), 0);
  EXPECT_EQ(c.journal->ops->pending(c.journal), 0u);
  hptsdisc(&c);
}

TEST(TsDiag, LevelsBySqlstateClass) {
  EXPECT_EQ(hptsdiaglevel(u"02000"), 2);
  EXPECT_EQ(hptsdiaglevel(u"01004"), 3);
  EXPECT_EQ(hptsdiaglevel(u"IM002"), 4);
  EXPECT_EQ(hptsdiaglevel(u"00000"), 4);
}

TEST(TsBuf, TextsAreJoinedByLineBreaks) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_EQ(hpqvtsinit(), 0);
  hp_tsbuf_t b{};
  ASSERT_EQ(hptsbuf(&b, "a", 1), 0);
  EXPECT_EQ(b.length, 2);
  EXPECT_STREQ(b.text, "a");
  ASSERT_EQ(hptsbuf(&b, "b", 1), 0);
  EXPECT_EQ(b.length, 4);
  EXPECT_EQ(std::string(b.text, 4), std::string("a\nb\0", 4));
  ASSERT_EQ(hptsbuf(&b, "cde", 3), 0);
  EXPECT_EQ(b.length, 8);
  EXPECT_STREQ(b.text, "a\nb\ncde");
  EXPECT_EQ(hptsbuffree(&b), 0);
  EXPECT_EQ(b.text, nullptr);
  EXPECT_EQ(b.length, 0);
}

// Without a driver a requested dialect gives the driver manager's diagnostic in the reply, the connection
// stays in the server's own dialect and its next statement runs there; a failed statement tries no connect.
TEST_F(TsConn, WithoutADriverADialectGivesTheDiagnosticAndTheOwnDialectGoesOn) {
  hp_tsconn_t c = conn(0);
  int32_t reconnect = 1;
  EXPECT_EQ(hptsdialect(&c, 1, &reconnect, hs_rc(0x80000001), nullptr, 0), hs_rc(0x80000001));
  EXPECT_EQ(reconnect, 0);
  EXPECT_EQ(c.journal, nullptr);
  EXPECT_EQ(hptsdialect(&c, 1, &reconnect, 0, nullptr, 0), hs_rc(0x803FC003));
  EXPECT_EQ(c.active, 0);
  EXPECT_EQ(c.current, 0);
  const char log[] = "NOTE: The statement ran.";
  hp_tsbuf_t b{};
  ASSERT_EQ(hptsreply(&c, log, sizeof log - 1, &b), 0);
  EXPECT_STREQ(b.text, "[qvedcm] Driver not found: TSSQL\nNOTE: The statement ran.");
  EXPECT_EQ(c.journal, nullptr);  // read, the failed connect's journal is released
  hptsbuffree(&b);
  EXPECT_EQ(hptsroute(&c, "SELECT * FROM A.T1", 18), 0);  // the next statement is the server's
  ASSERT_EQ(hptsreply(&c, log, sizeof log - 1, &b), 0);
  EXPECT_STREQ(b.text, "NOTE: The statement ran.");
  hptsbuffree(&b);
  EXPECT_EQ(hptsdialect(&c, 0, &reconnect, 0, nullptr, 0), 0);
  EXPECT_EQ(c.current, 0);
}

#ifdef QV_TSDRV
// With the driver allowed: a dialect connects and routes every statement but RESET statements and texts of
// 6 characters or fewer to the table services; a reconnect request connects anew; another dialect
// disconnects and connects with its own connection text; dialect 0 disconnects and releases the journal.
TEST_F(TsConn, ADialectWithADriverRoutesStatementsUntilDialectZero) {
  hs_kext_t *dm = hpqvtsstate()->edcm;
  ASSERT_EQ(hstsallow(dm, "TSSQL", QV_TSDRV), 0);
  ASSERT_EQ(hstsallow(dm, "WQ5", QV_TSDRV), 0);
  void *m = dlopen(QV_TSDRV, RTLD_NOW | RTLD_NOLOAD);
  hp_tsconn_t c = conn(0);
  int32_t reconnect = 0;
  ASSERT_EQ(hptsdialect(&c, 1, &reconnect, 0, nullptr, 0), 0);
  EXPECT_EQ(c.active, 1);
  EXPECT_EQ(c.current, 1);
  if (m == nullptr) m = dlopen(QV_TSDRV, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(m, nullptr);
  auto last = reinterpret_cast<const char16_t *(*)(int *)>(dlsym(m, "tsdrvlast"));
  ASSERT_NE(last, nullptr);
  auto text = [&] {
    const char16_t *t = last(nullptr);
    return narrow(t, std::char_traits<char16_t>::length(t));
  };
  EXPECT_EQ(text(), kText);
  const struct {
    const char *sql;
    int32_t bridge;
  } routes[] = {{"SELECT * FROM A.T1", 1}, {"reset dialect=0;", 0}, {"RESET  DIALECT=2", 0}, {"SELECT", 0},
                {"SELECT ", 1},        {"RESETX=1", 1},       {"Reset", 0}};
  for (const auto &r : routes)
    EXPECT_EQ(hptsroute(&c, r.sql, static_cast<int32_t>(std::strlen(r.sql))), r.bridge) << r.sql;
  reconnect = 1;
  ASSERT_EQ(hptsdialect(&c, 1, &reconnect, 0, nullptr, 0), 0);
  EXPECT_EQ(reconnect, 0);
  EXPECT_EQ(c.active, 1);
  EXPECT_NE(c.conn, nullptr);
  ASSERT_EQ(hptsdialect(&c, 2, &reconnect, 0, nullptr, 0), 0);
  EXPECT_EQ(c.current, 2);
  EXPECT_EQ(text(), std::string("(DRIVER=WQ5;CONOPTS=") + kText + ")");
  ASSERT_EQ(hptsdialect(&c, 0, &reconnect, 0, nullptr, 0), 0);
  EXPECT_EQ(c.active, 0);
  EXPECT_EQ(c.current, 0);
  EXPECT_EQ(c.conn, nullptr);
  EXPECT_EQ(c.journal, nullptr);
  EXPECT_EQ(hptsroute(&c, "SELECT * FROM A.T1", 18), 0);
  hstsallow(dm, "WQ5", nullptr);
  dlclose(m);
}

// With a driver on the allow-list the connect loads it and hands it the exact connection text; a statement
// runs through it, its information diagnostic lands in the journal, and the driver sees the server's
// 45-slot vector. Withdrawn again, the driver's name is not found.
TEST_F(TsConn, AnAllowedDriverConnectsRunsAndReadsTheServersVector) {
  ASSERT_EQ(hstsallow(hpqvtsstate()->edcm, "TSSQL", QV_TSDRV), 0);
  hp_tsconn_t c = conn(1);
  ASSERT_EQ(hptsconn(&c), 0);
  ASSERT_NE(c.conn, nullptr);
  EXPECT_EQ(c.conn->kind, 32);
  void *m = dlopen(QV_TSDRV, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(m, nullptr);
  auto last = reinterpret_cast<const char16_t *(*)(int *)>(dlsym(m, "tsdrvlast"));
  ASSERT_NE(last, nullptr);
  const char16_t *t = last(nullptr);
  EXPECT_EQ(narrow(t, std::char_traits<char16_t>::length(t)), kText);
  const char sql[] = "SELECT * FROM A.T1";
  EXPECT_EQ(hptsexec(&c, nullptr, sql, static_cast<int32_t>(sizeof sql - 1)), 0);
  EXPECT_EQ(drain(c.journal), "[tsdrv] executed: SELECT * FROM A.T1 (45 slots)\n");
  EXPECT_EQ(hptsdisc(&c), 0);
  EXPECT_EQ(c.conn, nullptr);
  dlclose(m);

  ASSERT_EQ(hstsallow(hpqvtsstate()->edcm, "TSSQL", nullptr), 0);
  hp_tsconn_t d = conn(1);
  EXPECT_EQ(hptsconn(&d), hs_rc(0x803FC003));
  EXPECT_EQ(drain(d.journal), "[qvedcm] Driver not found: TSSQL\n");
  hptsdisc(&d);
}
#endif

}  // namespace
