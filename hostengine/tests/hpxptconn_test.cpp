// The SQL pass-through driver's set-up texts and statement helpers against the test host: the option scan,
// the connect text (passwords quoted with the quote they lack, new-password keywords rewritten only as
// option tokens, LOCKING, BYTESWAP and ODBC, the locale tail), passwords masked, the LIBREF statements whose
// ENGOPT value reads back as the libref's options, the macro-variable block as the engine client's settings
// reader sees it, the reply rule and the message lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "hpdeopt.h"
#include "hpxassign.h"
#include "hpxlib.h"
#include "hpxopts.h"
#include "hpxptconn.h"
#include "hpxptstmt.h"
#include "hpxptvec.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

struct HpxPtConn : ::testing::Test {
  zorhost::Host host;
  hpxconopt_t o{};
  char buf[1024] = {};
  char locale[33] = "en_US                           ";
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override { mcnctxset(nullptr, nullptr); }
  std::string logtext() {
    std::string t;
    for (const auto &l : host.log()) t += l + "\n";
    return t;
  }
  hs_rc_t conn(const char *text, const char *platform = "LNX     ") {
    std::memset(buf, 0, sizeof buf);
    std::strcpy(buf, text);
    return hpxptconntext(buf, static_cast<int32_t>(sizeof buf), &o, platform, locale, 20, 0);
  }
  // The value of option `key` of a text, as the scan finds it ("" when absent).
  static std::string value(const std::string &text, const std::string &key) {
    hpxptopt_t opts[64];
    const int32_t n = hpxptopts(text.data(), static_cast<int32_t>(text.size()), opts, 64);
    std::string v = "<none>";
    for (int32_t i = 0; i < n && i < 64; ++i) {
      if (std::string(text, static_cast<size_t>(opts[i].key), static_cast<size_t>(opts[i].keylen)) == key)
        v = text.substr(static_cast<size_t>(opts[i].val), static_cast<size_t>(opts[i].vallen));
    }
    return v;
  }
};

TEST_F(HpxPtConn, OptionScanFindsKeywordsOutsideQuotedValues) {
  const std::string t = "serv='5400' host = h1, dbq=\"it's passwd='no'\" user='a''b' X=Y=Z LAST=";
  EXPECT_EQ(value(t, "serv"), "'5400'");
  EXPECT_EQ(value(t, "host"), "h1");
  EXPECT_EQ(value(t, "dbq"), "\"it's passwd='no'\"");
  EXPECT_EQ(value(t, "passwd"), "<none>");  // inside a quoted value
  EXPECT_EQ(value(t, "user"), "'a''b'");    // a doubled quote stays in its string
  EXPECT_EQ(value(t, "X"), "Y");
  EXPECT_EQ(value(t, "Y"), "<none>");  // a value is never a keyword
  EXPECT_EQ(value(t, "LAST"), "");
  for (const char *k : {"PWD", "pwd", "PASSWORD", "passwd", "PW", "NEWPASSWORD", "newpasswd"})
    EXPECT_TRUE(hpxptsecret(k, static_cast<int32_t>(std::strlen(k)))) << k;
  for (const char *k : {"USER", "DBQ", "PROJDIR", "NEWP"})
    EXPECT_FALSE(hpxptsecret(k, static_cast<int32_t>(std::strlen(k)))) << k;
}

TEST_F(HpxPtConn, ConnectTextQuotesPasswordsAndRewritesOnlyOptionTokens) {
  struct Case {
    const char *pw, *newpw, *text;
    hs_rc_t rc;
    const char *pwvalue;  // the last PASSWD value of the result
  } cases[] = {
      {"Alice123", "", "serv='1' user='alice'", 0, "'Alice123'"},
      {"it's", "", "serv='1'", 0, "\"it's\""},
      {"say\"hi", "", "serv='1'", 0, "'say\"hi'"},
      {"both'\"", "", "serv='1'", HPX_RC_NOQUOTE, nullptr},
      {"Old1", "it'snew", "serv='1'", 0, "\"it'snew\""},
      // A password that holds "newpass" (and "byteswap") is a quoted value: left whole.
      {"xNEWPASSy byteswap=yes", "", "serv='1'", 0, "'xNEWPASSy byteswap=yes'"},
  };
  for (const auto &c : cases) {
    std::strcpy(o.password, c.pw);
    std::strcpy(o.newpassword, c.newpw);
    o.optword = HPX_O_BYTESWAP;
    ASSERT_EQ(conn(c.text), c.rc) << c.pw;
    if (c.rc != 0) continue;
    const std::string t = buf;
    EXPECT_EQ(value(t, "PASSWD"), c.pwvalue) << t;
    EXPECT_NE(t.find(" LOCALE='en_US                           ' ENCODING=20"), std::string::npos) << t;
  }
  EXPECT_EQ(logtext(), "");

  // The new-password keyword of the text is read as a password keyword; nothing inside values changes.
  std::strcpy(o.password, "");
  std::strcpy(o.newpassword, "");
  o.optword = 0;
  ASSERT_EQ(conn("user='u' NEWPASSWORD='has newpass' newpasswd=\"x\" dbq='NEWPASS'"), 0);
  EXPECT_EQ(std::string(buf).substr(0, 62), "user='u'    PASSWORD='has newpass'    PASSwd=\"x\" dbq='NEWPASS'");
}

TEST_F(HpxPtConn, LockingByteswapOdbcAndDynamicLocking) {
  host.settings["VORNLOCK"] = "yes";
  ASSERT_EQ(conn("serv='1'"), 0);
  EXPECT_EQ(value(buf, "LOCKING"), "YES");
  ASSERT_EQ(conn("serv='1' locking=no"), 0);  // set by the options: kept
  EXPECT_EQ(value(buf, "LOCKING"), "<none>");
  EXPECT_EQ(value(buf, "locking"), "no");
  host.settings.erase("VORNLOCK");
  ASSERT_EQ(conn("serv='1'"), 0);
  EXPECT_EQ(value(buf, "LOCKING"), "<none>");

  // BYTESWAP withheld from the server wherever it stands, with its value.
  o.optword = HPX_O_BYTESWAP;
  ASSERT_EQ(conn("BYTESWAP=YES serv='1' dbq='BYTESWAP=YES'"), 0);
  EXPECT_EQ(std::string(buf).substr(0, 40), "             serv='1' dbq='BYTESWAP=YES'");
  // ODBC asks for a server on "NT": elsewhere the connect fails with the mismatch line.
  o.optword = HPX_O_ODBC;
  ASSERT_EQ(conn("serv='1' ODBC=YES", "NT      "), 0);
  EXPECT_EQ(value(buf, "ODBC"), "<none>");
  EXPECT_EQ(logtext(), "");
  EXPECT_EQ(conn("serv='1' ODBC=YES", "LNX     "), HPX_RC_FAILED);
  EXPECT_EQ(logtext(), "Architecture mismatch, connect failed\n");

  o.optword = 0;
  std::strcpy(buf, "serv='1'");
  ASSERT_EQ(hpxptconntext(buf, static_cast<int32_t>(sizeof buf), &o, "LNX     ", locale, 7, 1), 0);
  EXPECT_EQ(std::string(buf), "serv='1' LOCALE='en_US                           ' ENCODING=7 DYNLOCK=YES");
  // A text that does not fit fails.
  std::strcpy(buf, "serv='1'");
  EXPECT_EQ(hpxptconntext(buf, 20, &o, "LNX     ", locale, 7, 0), HPX_RC_FAILED);
}

TEST_F(HpxPtConn, MaskedCopiesShowNoPassword) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"user='alice' passwd='Alice123' host='h'", "user='alice' passwd='XXX' host='h'"},
      {"PASSWORD=\"it's\" PWD=plain NEWPASSWORD='n'", "PASSWORD=\"XXX\" PWD=XXX NEWPASSWORD='XXX'"},
      {"dbq='passwd=Visible' user='u'", "dbq='passwd=Visible' user='u'"},  // a value, not an option
      {"passwd='a''b' x=1", "passwd='XXX' x=1"},
      {"", ""},
  };
  for (const auto &c : cases) {
    char out[256];
    const int32_t n = hpxptmask(c.in, static_cast<int32_t>(std::strlen(c.in)), out, sizeof out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n > 0 ? n : 0)), c.out);
  }
  char small[8];
  EXPECT_EQ(hpxptmask("passwd='x' user='long'", 22, small, sizeof small), -1);
}

// The ENGOPT value of a LIBREF statement as the server's SQL lexer reads it: the text between the quotes
// with every doubled double quote made single.
std::string engopt(const std::string &stmt) {
  const size_t a = stmt.find("ENGOPT=\"");
  EXPECT_NE(a, std::string::npos);
  EXPECT_EQ(stmt.back(), '"');
  std::string inner = stmt.substr(a + 8, stmt.size() - a - 9), v;
  for (size_t i = 0; i < inner.size(); ++i) {
    v += inner[i];
    if (inner[i] == '"') {
      EXPECT_TRUE(i + 1 < inner.size() && inner[i + 1] == '"') << stmt;  // no lone quote ends it early
      ++i;
    }
  }
  return v;
}

TEST_F(HpxPtConn, LibrefStatementsKeepPasswordsWholeAndPrintThemMasked) {
  hpxlib_t lib{};
  std::memcpy(lib.tag, "HPDL", 4);
  std::memcpy(lib.libref, "MYLIB   ", 8);
  std::memset(lib.domain, ' ', 32);
  std::memcpy(lib.domain, "DOM2", 4);
  char connstr[128] = "serv='5400' host='h' dbq='DOM2' user='alice' passwd=\"it's\"";
  lib.connstr = connstr;
  char out[600];
  hs_rc_t rc = 0;
  ASSERT_GT(hpxptlibref(out, sizeof out, &lib, HPX_PT_LRSHORT, false, &rc), 0);
  EXPECT_EQ(std::string(out), "LIBREF \\MYLIB    ENGOPT=\"dbq='DOM2                            '\"");
  ASSERT_GT(hpxptlibref(out, sizeof out, &lib, HPX_PT_LRFULL, false, &rc), 0);
  std::string v = engopt(out);
  EXPECT_EQ(value(v, "passwd"), "\"it's\"");
  EXPECT_EQ(value(v, "user"), "'alice'");
  ASSERT_GT(hpxptlibref(out, sizeof out, &lib, HPX_PT_LRFULL, true, &rc), 0);
  EXPECT_EQ(std::string(out).find("it's"), std::string::npos) << out;
  EXPECT_EQ(value(engopt(out), "passwd"), "\"XXX\"");

  // TEMPDIR quoted with the quote it lacks; one holding both is refused.
  char temp[32] = "/tmp/it's";
  lib.tempdir = temp;
  lib.tempdirlen = static_cast<int32_t>(std::strlen(temp));
  ASSERT_GT(hpxptlibref(out, sizeof out, &lib, HPX_PT_LRSHORT, false, &rc), 0);
  EXPECT_EQ(value(engopt(out), "TEMPDIR"), "\"/tmp/it's\"");
  std::strcpy(temp, "/tmp/\"it's\"");
  lib.tempdirlen = static_cast<int32_t>(std::strlen(temp));
  EXPECT_EQ(hpxptlibref(out, sizeof out, &lib, HPX_PT_LRFULL, false, &rc), -1);
  EXPECT_EQ(rc, HPX_RC_NOQUOTE);
  lib.tempdir = nullptr;
  lib.tempdirlen = 0;
  EXPECT_EQ(hpxptlibref(out, 40, &lib, HPX_PT_LRFULL, false, &rc), -1);
  EXPECT_EQ(rc, HPX_RC_FAILED);
}

int32_t be32(const unsigned char *p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                              static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

TEST_F(HpxPtConn, MacroBlockAsTheServerReadsIt) {
  host.settings["VORNCOMP"] = "yes";
  host.settings["VORNACWH"] = "3";
  host.settings["VORNNETP"] = "Force";
  host.settings["VORNTCNT"] = "no";
  host.settings["VORNSOBS"] = "12";  // a number for a three-state entry: 0
  host.settings["VORNISRT"] = "maybe";
  unsigned char b[HPX_MV_SIZE];
  std::memset(b, 0xEE, sizeof b);
  hpxmacvars(b);
  auto entry = [&](const char *name) -> const unsigned char * {
    for (int32_t i = 0; i < HPX_MV_COUNT; ++i)
      if (std::memcmp(b + 20 * i, name, 8) == 0) return b + 20 * i;
    ADD_FAILURE() << name;
    return b;
  };
  struct Want {
    const char *name;
    int32_t kind, value;
  } want[] = {
      {"VORNCOMP", 2, 1}, {"VORNACWH", 1, 3}, {"VORNNETP", 1, 4}, {"VORNTCNT", 1, 1}, {"VORNSOBS", 1, 0},
      {"VORNISRT", 2, 0}, {"VORNSIZE", 1 | HPX_MV_UNSET, 0}, {"VORNHPRD", 2 | HPX_MV_UNSET, 0},
  };
  for (const auto &w : want) {
    const unsigned char *e = entry(w.name);
    EXPECT_EQ(be32(e + 12), w.kind) << w.name;
    EXPECT_EQ(be32(e + 16), w.value) << w.name;
  }
  for (int32_t i = 0; i < HPX_MV_COUNT; ++i) {
    const unsigned char *e = b + 20 * i;
    EXPECT_EQ(std::memcmp(e + 8, "\x00\x20\x20\x00", 4), 0) << i;
  }
  EXPECT_EQ(std::memcmp(b + 600, "        ", 8), 0);
  EXPECT_EQ(std::memcmp(b, "VORNNETP", 8), 0);
  EXPECT_EQ(std::memcmp(b + 580, "VORNHPRD", 8), 0);

  // The server's settings reader: VORNCOMP is YES, VORNACWH 3, an unset VORNSIZE is not there at all.
  const auto *list = reinterpret_cast<const hpde_setting_t *>(b);
  char t[16];
  int32_t n = 0;
  ASSERT_EQ(hpdesrvopt(list, "VORNCOMP", t, sizeof t, &n), 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), "YES");
  ASSERT_EQ(hpdesrvopt(list, "VORNACWH", t, sizeof t, &n), 0);
  EXPECT_EQ(std::string(t, static_cast<size_t>(n)), "3");
  EXPECT_EQ(hpdesrvopt(list, "VORNSIZE", t, sizeof t, &n), 1);
  EXPECT_EQ(hpdesrvopt(list, "VORNWCST", t, sizeof t, &n), 1);  // unset: never read as NO
}

TEST_F(HpxPtConn, ReplyRuleAndMessageLines) {
  struct Case {
    int32_t level, kind, status, severity;
    const char *text;
    hs_rc_t rc;
    const char *log;
  } cases[] = {
      {3, 16, 2104, 2, "gone", HPX_RC_TAKEBACK, ""},
      {3, 16, 773, 2, "gone", HPX_RC_TAKEBACK, ""},
      {2, 16, 773, 2, "old server", HPX_RC_FAILED, "old server\n"},
      {3, 16, 2549, 3, "busy", HPX_RC_PTBUSY, ""},
      {3, 16, 100, 2, "VORN_ERROR: bad", HPX_RC_FAILED, "VORN_ERROR: bad\n"},
      {3, 16, 100, 2, "", HPX_RC_FAILED, "VORN Sql Passthru Error\n"},
      {3, 16, 0, 1, "a note", 0, ""},
      {3, 17, 100, 2, "not a status", 0, ""},
  };
  for (const auto &c : cases) {
    host.log();  // recorded lines stay; compare what this case adds
    const std::string before = logtext();
    const auto n = static_cast<int32_t>(std::strlen(c.text));
    EXPECT_EQ(hpxptanswer(c.level, c.kind, c.status, c.severity, c.text, n + 1), c.rc) << c.status;
    EXPECT_EQ(logtext().substr(before.size()), c.log) << c.status;
  }
  const std::string before = logtext();
  const char msg[] = "first\n\nthird";
  hpxptlines(msg, sizeof msg);
  EXPECT_EQ(logtext().substr(before.size()), "first\n\nthird\n");
}

TEST_F(HpxPtConn, ImplicitStatementsShowTheServersErrorsAsNotes) {
  for (const char *t : {"create view v as select 1", "CREATE VIEW v", "  Create\t view x", "create view"})
    EXPECT_TRUE(hpxptisview(t, static_cast<int32_t>(std::strlen(t)))) << t;
  for (const char *t : {"create table v", "create viewer", "select 'create view'", "createview v", ""})
    EXPECT_FALSE(hpxptisview(t, static_cast<int32_t>(std::strlen(t)))) << t;

  struct {
    hpxptlibs_t head;
    hpxlib_t *lib[1];
  } rec{};
  std::memcpy(rec.head.tag, "SIMP", 4);
  rec.head.count = 1;
  hpxptlibs_t *libs = &rec.head;
  EXPECT_EQ(static_cast<void *>(libs->libs()), static_cast<void *>(&rec.lib[0]));
  const char stmt[] = "select nosuch from t";
  const char msg[] = "VORN_ERROR: Column nosuch not found.\nVORN_ERROR: statement failed.";
  const auto sl = static_cast<int32_t>(sizeof stmt - 1), ml = static_cast<int32_t>(sizeof msg);
  struct Case {
    int32_t implicit;
    const char *ipdb;  // VORNIPDB (null: not set)
    int32_t status, severity;
    hs_rc_t rc;
    const char *log;
  } cases[] = {
      {1, "YES", -1, 2, HPX_RC_FAILED,
       "%3zImplicit SQL: select nosuch from t\nVORN_NOTE:  Column nosuch not found.\nVORN_NOTE:  statement "
       "failed.\nVORN Sql Passthru Note\n"},
      {1, nullptr, -1, 2, HPX_RC_FAILED, ""},
      {1, "no", -1, 2, HPX_RC_FAILED, ""},
      {1, nullptr, 0, 0, 0,
       "%3zImplicit SQL: select nosuch from t\nVORN_ERROR: Column nosuch not found.\nVORN_ERROR: statement failed.\n"},
      {0, "YES", -1, 2, HPX_RC_FAILED,
       "VORN_ERROR: Column nosuch not found.\nVORN_ERROR: statement failed.\nVORN Sql Passthru Error\n"},
      {0, nullptr, 0, 1, 0, "VORN_ERROR: Column nosuch not found.\nVORN_ERROR: statement failed.\n"},
  };
  for (const auto &c : cases) {
    rec.head.implicit = c.implicit;
    rec.head.notes = 0;
    if (c.ipdb != nullptr) host.settings["VORNIPDB"] = c.ipdb;
    else host.settings.erase("VORNIPDB");
    const std::string before = logtext();
    EXPECT_EQ(hpxptreport(libs, c.status, c.severity, stmt, sl, msg, ml), c.rc);
    EXPECT_EQ(logtext().substr(before.size()), c.log) << c.implicit << " " << (c.ipdb ? c.ipdb : "-");
    EXPECT_EQ(rec.head.notes, c.implicit != 0 && c.ipdb != nullptr && std::strcmp(c.ipdb, "YES") == 0 ? 1 : 0);
  }
}

// The host's requests by code: the SQL literals of dates, times and datetimes as the server reads them
// (DATE9., TIME8. with its leading blank a zero, DATETIME20.), names with their character width, and the
// codes the driver does not serve.
TEST(HpxPtHelp, LiteralsNamesAndUnknownCodes) {
  const double nan = std::nan("");
  const struct {
    int32_t code;
    double value;
    const char *want;  // null: refused
  } lits[] = {
      {2, 0, "'01JAN1960'd"},           {2, -1, "'31DEC1959'd"},         {2, 59, "'29FEB1960'd"},
      {2, 60, "'01MAR1960'd"},          {2, 366, "'01JAN1961'd"},        {2, 14670, "'01MAR2000'd"},
      {2, 24471.75, "'31DEC2026'd"},    {2, -138061, "'01JAN1582'd"},    {2, -138062, nullptr},
      {2, 2936549, "'31DEC9999'd"},     {2, nan, nullptr},               {3, 0, "'00:00:00't"},
      {3, 32703, "'09:05:03't"},        {3, 86399.9, "'23:59:59't"},     {3, 99 * 3600 + 59 * 60 + 59, "'99:59:59't"},
      {3, -1, nullptr},                 {3, 100 * 3600, nullptr},        {4, 0, "'01JAN1960:00:00:00'dt"},
      {4, -1, "'31DEC1959:23:59:59'dt"}, {4, 60 * 86400 + 3661, "'01MAR1960:01:01:01'dt"},
      {4, nan, nullptr},
  };
  for (const auto &l : lits) {
    SCOPED_TRACE(std::to_string(l.code) + " " + std::to_string(l.value));
    hpx_pthelp_t b{};
    b.value = l.value;
    if (l.want == nullptr) {
      EXPECT_EQ(hpxpthelp(nullptr, l.code, &b), HPX_RC_FAILED);
      EXPECT_EQ(b.fieldlen, 0);
    } else {
      ASSERT_EQ(hpxpthelp(nullptr, l.code, &b), 0);
      EXPECT_EQ(std::string(b.field, static_cast<size_t>(b.fieldlen)), l.want);
    }
  }
  const std::string longname(40, 'n');
  const struct {
    int32_t code;
    std::string name;
    int32_t rc, width;  // width -1: left as it was
  } names[] = {
      {1, "region", 0, 32},  {7, longname, 0, 64},           {12, std::string(32, 'a'), 0, 32},
      {6, "region", 0, -1},  {1, std::string(65, 'x'), HPX_RC_FAILED, -1},
  };
  for (const auto &n : names) {
    SCOPED_TRACE(std::to_string(n.code) + " " + n.name);
    hpx_pthelp_t b{};
    b.width = -1;
    b.name = n.name.data();
    b.namelen = static_cast<int32_t>(n.name.size());
    EXPECT_EQ(hpxpthelp(nullptr, n.code, &b), n.rc);
    EXPECT_EQ(b.width, n.width);
    if (n.rc == 0) {
      EXPECT_EQ(std::string(b.field, static_cast<size_t>(b.fieldlen)), n.name);
    }
  }
  hpx_pthelp_t b{};
  for (int32_t code : {0, 5, 8, 9, 13, 99}) EXPECT_EQ(hpxpthelp(nullptr, code, &b), -1) << code;
  EXPECT_EQ(hpxpthelp(nullptr, 2, nullptr), HPX_RC_FAILED);
  EXPECT_EQ(hpxpthelp(nullptr, 11, &b), 0);  // no connection: nothing to disconnect
}

}  // namespace
