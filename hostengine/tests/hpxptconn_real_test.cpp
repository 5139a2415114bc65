// The SQL pass-through driver's exchanges against a real supervisor and data server: the SQL connect on a
// libref's connection with the driver's connect text, an EXECUTE of a CREATE TABLE, a prepare of a query
// on it, the server's errors shown for an explicit and an implicit object, the disconnect, and a broken
// connection failing every later request with (611, 79).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hpxconn.h"
#include "hpxopts.h"
#include "hpxptconn.h"
#include "hpxptstmt.h"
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
  hpxptctx_t c{lib_->lib, 0, 0};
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
  hpxptctx_t c{lib_->lib, 0, 0};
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
  hpxptctx_t c{lib_->lib, 0, 0};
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
