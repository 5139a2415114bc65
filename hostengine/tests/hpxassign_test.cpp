// LIBNAME assignment of the host engine against the real supervisor, its data servers and the real name
// server (the supervisor registers DOM1 to DOM5 there): a domain assigned through the lookup with every
// handle field the reply fills, the display path and the connect message; a second libref sharing the
// connection over a data socket of its own; a copy of another libref; the failures that come before
// anything is sent; a password holding a quote that logs in through its connection string.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "assignside.h"
#include "hostenv.h"
#include "hpxassign.h"
#include "hpxconn.h"
#include "hpxdesc.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxopts.h"
#include "hpxsock.h"
#include "mcnctx.h"
#include "pwdb.h"
#include "zorhost.h"

namespace {

using assigntest::AssignSide;
using assigntest::text;

class HpxAssign : public RealServer {
 protected:
  static void SetUpTestSuite() {
    realns_ = true;
    // A user whose password holds a single quote.
    prestart_ = [](const std::string &dir) {
      pw_db_t *db = nullptr;
      ASSERT_EQ(pwopen(&db, (dir + "/acl").c_str(), AC_UPDATE), 0);
      uint8_t v[PW_PWLEN];
      ASSERT_EQ(pwverifier("quinn", "Qu'nn123", v), 0);
      const std::string stamp = std::to_string(static_cast<int64_t>(std::time(nullptr)) - 100);
      ASSERT_EQ(pwadduser(db, "quinn", stamp.c_str(), v, "", 0x01, 86400, "staff", nullptr, 0, 0x7FFFFFFF,
                          stamp.c_str(), 0, nullptr, 3),
                0);
      ASSERT_EQ(pwclose(db), 0);
    };
    RealServer::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    RealServer::TearDownTestSuite();
    realns_ = false;
    prestart_ = nullptr;
  }
  void SetUp() override {
    RealServer::SetUp();
    side_ = new AssignSide;
  }
  void TearDown() override {
    delete side_;
    RealServer::TearDown();
  }
  // The options of a LIBNAME that finds its domain at the real name server.
  std::string server() const { return "SERVER=localhost." + std::to_string(nsport()) + " "; }
  AssignSide *side_ = nullptr;
};

TEST_F(HpxAssign, DomainThroughTheNameServerFillsTheHandle) {
  hpxconopt_t *o = side_->options(server() + "USER='alice' PASSWORD='Alice123'");
  ASSERT_NE(o, nullptr);
  hpxlibrec_t *r = side_->libref("MYLIB");
  const auto res = side_->assign(r, "dom1", o);
  ASSERT_EQ(res.rc, 0) << side_->logtext() << vs_->out();
  hpxlib_t *lib = r->lib;
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(std::string(lib->tag, 4), "HPDL");
  EXPECT_EQ(std::string(lib->libref, 8), "MYLIB   ");
  EXPECT_EQ(std::string(lib->domain, 32), std::string("DOM1") + std::string(28, ' '));
  EXPECT_EQ(text(lib->srvpath, lib->srvpathlen), *dir_ + "/d1/");
  EXPECT_GT(lib->freekb, 0.0);
  EXPECT_EQ(lib->tokenlen, 28);
  EXPECT_EQ(lib->hostobj, r);
  ASSERT_NE(lib->conn, nullptr);
  // Without SHARE the login's share default decides; a shared connection gives the libref a data socket.
  if (lib->conn->shared != 0) {
    EXPECT_NE(lib->sock, lib->conn->sock);
    EXPECT_EQ(lib->sock->twin, lib->conn->sock);
  } else {
    EXPECT_EQ(lib->sock, lib->conn->sock);
  }
  EXPECT_EQ(lib->conn->uses, 1);
  EXPECT_EQ(lib->level, 52);
  EXPECT_EQ(lib->domflags & 0x8, 0x8);
  // The display path: the server's host (the name server gave a dotted address, which has no canonical
  // name), the port the reply names, the server path; the host's path and flags follow it.
  const std::string disp = text(lib->display, lib->displaylen);
  EXPECT_EQ(disp.rfind("127.0.0.1:", 0), 0u) << disp;
  EXPECT_EQ(disp.substr(disp.size() - (*dir_ + "/d1/").size()), *dir_ + "/d1/") << disp;
  EXPECT_EQ(res.path, text(lib->display, lib->displaylen));
  EXPECT_EQ(res.flags & HPX_HF_REPLACED, HPX_HF_REPLACED);
  // The connect message names the user, the platform, the version and the server.
  std::vector<int32_t> m = side_->msgs();
  ASSERT_EQ(m.size(), 1u) << side_->logtext();
  const zorhost::Message *cm = side_->msg(m[0]);
  ASSERT_NE(cm, nullptr);
  EXPECT_TRUE(m[0] == 108 || m[0] == 450 || m[0] == 404 || m[0] == 335) << m[0];
  ASSERT_GE(cm->args.size(), 3u);
  EXPECT_EQ(cm->args.front(), "alice");
  EXPECT_EQ(cm->args.back(), "127.0.0.1");
  // The connection string: every value quoted; the password in it, and the ACL group the login chose.
  ASSERT_NE(lib->connstr, nullptr);
  EXPECT_EQ(std::string(lib->connstr), "serv='" + std::to_string(port_) + "' host='127.0.0.1' dbq='DOM1" +
                                           std::string(28, ' ') + "' user='alice' passwd='Alice123' ACLGRP='STAFF'");
  // The host finds the handle as this engine's; under another engine's identity it does not.
  EXPECT_EQ(hpxlibfind(&side_->desc, "MYLIB   ", &side_->ctx), lib);
  hpxlibctx_t other{side_->host.librefhandle(), &side_->ctx};
  EXPECT_EQ(hpxlibfind(&side_->desc, "MYLIB   ", &other), nullptr);
  EXPECT_EQ(hpxlibref(&side_->desc, "MYLIB   ", side_->host.librefhandle()), lib);
}

TEST_F(HpxAssign, SecondLibrefSharesTheConnectionOverItsOwnDataSocket) {
  const std::string text = server() + "USER='alice' PASSWORD='Alice123' SHARE=YES";
  hpxlibrec_t *r1 = side_->libref("ONE"), *r2 = side_->libref("TWO");
  ASSERT_EQ(side_->assign(r1, "DOM1", side_->options(text)).rc, 0) << side_->logtext() << vs_->out();
  ASSERT_EQ(side_->assign(r2, "DOM2", side_->options(text)).rc, 0) << side_->logtext() << vs_->out();
  ASSERT_NE(r1->lib, nullptr);
  ASSERT_NE(r2->lib, nullptr);
  EXPECT_EQ(side_->conns(), 1);
  EXPECT_EQ(r1->lib->conn, r2->lib->conn);
  EXPECT_EQ(r2->lib->conn->uses, 2);
  EXPECT_EQ(r2->lib->conn->shared, 1);
  // Each libref of the shared connection talks on a data socket of its own, broken with the main one.
  EXPECT_NE(r2->lib->sock, r2->lib->conn->sock);
  EXPECT_NE(r1->lib->sock, r2->lib->sock);
  EXPECT_EQ(r2->lib->sock->twin, r2->lib->conn->sock);
  // One connect message: the second libref logged in nowhere new.
  int32_t connects = 0;
  for (int32_t n : side_->msgs()) connects += n == 108 || n == 450 || n == 404 || n == 335;
  EXPECT_EQ(connects, 1) << side_->logtext();
}

TEST_F(HpxAssign, UnsharedSecondLibrefOfTheSameUserReusesTheConnection) {
  const std::string text = server() + "USER='alice' PASSWORD='Alice123' SHARE=NO";
  hpxlibrec_t *r1 = side_->libref("ONE"), *r2 = side_->libref("TWO");
  ASSERT_EQ(side_->assign(r1, "DOM1", side_->options(text)).rc, 0) << side_->logtext();
  ASSERT_EQ(side_->assign(r2, "DOM2", side_->options(text)).rc, 0) << side_->logtext();
  EXPECT_EQ(side_->conns(), 1);
  EXPECT_EQ(r2->lib->conn->uses, 2);
  EXPECT_EQ(r2->lib->sock, r2->lib->conn->sock);
  // Another user needs a connection of its own.
  hpxlibrec_t *r3 = side_->libref("THREE");
  ASSERT_EQ(side_->assign(r3, "DOM1", side_->options(server() + "USER='opadm' PASSWORD='Opadm123' SHARE=NO")).rc, 0)
      << side_->logtext();
  EXPECT_EQ(side_->conns(), 2);
  EXPECT_NE(r3->lib->conn, r1->lib->conn);
}

TEST_F(HpxAssign, CopyOfAnotherLibref) {
  hpxlibrec_t *r1 = side_->libref("ORIG"), *r2 = side_->libref("COPY"), *r3 = side_->libref("NONE");
  ASSERT_EQ(side_->assign(r1, "DOM1", side_->options(server() + "USER='alice' PASSWORD='Alice123'")).rc, 0)
      << side_->logtext();
  side_->clear();
  const auto res = side_->assign(r2, "ORIG", nullptr, HPX_HF_COPY);
  ASSERT_EQ(res.rc, 0);
  ASSERT_NE(r2->lib, nullptr);
  EXPECT_EQ(r2->lib->copymark, 1);
  EXPECT_EQ(r2->lib->conn, r1->lib->conn);
  EXPECT_EQ(r1->lib->conn->uses, 2);
  EXPECT_EQ(std::string(r1->lib->otherlib, 8), "COPY    ");
  EXPECT_EQ(res.path, text(r1->lib->display, r1->lib->displaylen));
  EXPECT_NE(r2->lib->display, r1->lib->display);
  EXPECT_EQ(res.flags & HPX_HF_REPLACED, HPX_HF_REPLACED);
  EXPECT_TRUE(side_->msgs().empty());
  // A copy of a libref that is not assigned.
  EXPECT_EQ(side_->assign(r3, "NOTTHERE", nullptr, HPX_HF_COPY).rc, HPX_RC_NOLIB);
  EXPECT_EQ(r3->lib, nullptr);
  // The copy's texts are its own: dropping it leaves the original whole.
  hpxlibdrop(r2->lib);
  r2->lib = nullptr;
  r1->lib->conn->uses--;
  EXPECT_EQ(text(r1->lib->srvpath, r1->lib->srvpathlen), *dir_ + "/d1/");
}


TEST_F(HpxAssign, FailuresBeforeAnythingIsSent) {
  struct Case {
    const char *what, *options, *path;
    hs_rc_t rc;
    std::vector<int32_t> msgs;
  };
  const std::vector<Case> cases = {
      {"ACL permission without resources", "USER='alice' PASSWORD='Alice123' ACLREAD=YES", "DOM1", HPX_RC_FAILED, {125}},
      {"concatenated domains", "USER='alice' PASSWORD='Alice123'", "(DOM1 DOM2)", HPX_RC_FAILED, {126}},
      {"no path and no domain", "USER='alice' PASSWORD='Alice123'", "", HPX_RC_NOPATH, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    side_->clear();
    hpxlibrec_t *r = side_->libref("BAD");
    EXPECT_EQ(side_->assign(r, c.path, side_->options(server() + c.options)).rc, c.rc);
    EXPECT_EQ(side_->msgs(), c.msgs) << side_->logtext();
    EXPECT_EQ(r->lib, nullptr);
    EXPECT_EQ(side_->conns(), 0);
  }
  // The texts of the messages.
  side_->clear();
  side_->assign(side_->libref("BAD"), "(A B)", side_->options(server() + "USER='alice'"));
  EXPECT_NE(side_->logtext().find("Concatenated LIBNAME domains are not supported by VRN."), std::string::npos)
      << side_->logtext() << ::testing::PrintToString(side_->msgs());
  side_->clear();
  side_->assign(side_->libref("BAD"), "DOM1", side_->options(server() + "USER='alice' ACLWRITE=NO"));
  EXPECT_NE(side_->logtext().find("ACL permission option(s) specified but no ACLRES present"), std::string::npos)
      << side_->logtext();
}

TEST_F(HpxAssign, DomainFromDbqAndUnknownDomain) {
  hpxlibrec_t *r = side_->libref("BYDBQ");
  ASSERT_EQ(side_->assign(r, "", side_->options(server() + "DBQ='dom2' USER='alice' PASSWORD='Alice123'")).rc, 0)
      << side_->logtext();
  EXPECT_EQ(text(r->lib->srvpath, r->lib->srvpathlen), *dir_ + "/d2/");
  side_->clear();
  hpxlibrec_t *n = side_->libref("NOPE");
  EXPECT_EQ(side_->assign(n, "NOSUCH", side_->options(server() + "USER='alice' PASSWORD='Alice123'")).rc,
            HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{460});
  EXPECT_EQ(n->lib, nullptr);
  EXPECT_EQ(side_->conns(), 1);
}

TEST_F(HpxAssign, HostAndServiceFromMacroVariables) {
  side_->host.settings["VORNHOST"] = "localhost";
  side_->host.settings["VORNSERV"] = std::to_string(nsport());
  hpxlibrec_t *r = side_->libref("MAC");
  ASSERT_EQ(side_->assign(r, "DOM1", side_->options("USER='alice' PASSWORD='Alice123'")).rc, 0) << side_->logtext();
  EXPECT_EQ(text(r->lib->srvpath, r->lib->srvpathlen), *dir_ + "/d1/");
  // Without any host: (611, 83).
  side_->host.settings.clear();
  side_->clear();
  EXPECT_EQ(side_->assign(side_->libref("NOHOST"), "DOM1", side_->options("USER='alice'")).rc, HPX_RC_FAILED);
  EXPECT_EQ(side_->msgs(), std::vector<int32_t>{83});
}

TEST_F(HpxAssign, PasswordHoldingAQuoteLogsInAndIsQuotedWhole) {
  hpxlibrec_t *r = side_->libref("QUOTE");
  ASSERT_EQ(side_->assign(r, "DOM1", side_->options(server() + "USER='quinn' PASSWORD=\"Qu'nn123\"")).rc, 0)
      << side_->logtext() << vs_->out();
  ASSERT_NE(r->lib->connstr, nullptr);
  const std::string cs = r->lib->connstr;
  EXPECT_NE(cs.find(" user='quinn' passwd=\"Qu'nn123\""), std::string::npos) << cs;
  // A value holding both quote characters cannot be kept whole in any quoting: refused, nothing kept.
  side_->clear();
  hpxlibrec_t *b = side_->libref("BOTH");
  hpxconopt_t *o = side_->options(server() + "USER='alice' PASSWORD='Alice123' PROJDIR='a''b\"c'");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(std::string(o->projdir, static_cast<size_t>(o->projdirlen)), "a'b\"c");
  EXPECT_EQ(side_->assign(b, "DOM1", o).rc, HPX_RC_NOQUOTE) << side_->logtext();
  EXPECT_EQ(b->lib, nullptr);
}

}  // namespace
