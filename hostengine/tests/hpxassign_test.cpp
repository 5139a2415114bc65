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

#include "../../eng/tests/fakepeer.h"
#include "../../eng/tests/realserver.h"
#include "../../namesrv/tests/nsclient.h"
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

// ---------------------------------------------------------------------------------------------------------
// Against the fake peer: a supervisor's login and a data server's greeting, then the library-assign request
// as the data server reads it and replies the test writes.

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

void lentext(Bytes &b, const std::string &s, fakepeer::order_t o = BIG) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), o);
  fakepeer::puttext(b, s);
}

// A login reply of kind 129 (grid host and service, no share words) and a greeting of a Linux server.
Bytes loginreply() {
  Bytes b;
  lentext(b, "hello");
  for (int i = 0; i < 5; ++i) fakepeer::put32(b, 0, BIG);
  lentext(b, "GRP1");
  fakepeer::put32(b, 0, BIG);
  lentext(b, std::string(28, 't'));
  lentext(b, "");
  lentext(b, "");
  return fakepeer::encreply(129, b, 0);
}
Bytes greeting() {
  Bytes g(60, 0);
  const std::string v = "5.2 ", plat = "LNX     ";
  std::copy(v.begin(), v.end(), g.begin());
  std::copy(plat.begin(), plat.end(), g.begin() + 8);
  auto at = [&](size_t off, int32_t x) {
    for (int i = 0; i < 4; ++i) g[off + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(x) >> (24 - 8 * i));
  };
  at(36, 3);
  at(40, 52);
  at(44, 4242);
  return g;
}

// The library-assign reply body of a successful assignment.
Bytes goodbody(const std::string &message) {
  Bytes b;
  lentext(b, message);
  fakepeer::put32(b, 7, BIG);  // library id
  lentext(b, "/srv/x/");
  lentext(b, "'/m'");
  lentext(b, "");
  lentext(b, "'/d1' '/d2'");
  double kb = 2048.0;
  uint64_t bits;
  std::memcpy(&bits, &kb, 8);
  fakepeer::put64(b, bits);
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 5190, BIG);  // port
  lentext(b, std::string(28, 'k'));
  fakepeer::put32(b, 0, BIG);  // no data port
  fakepeer::put32(b, 3, BIG);  // display identifier
  fakepeer::put32(b, 9, BIG);  // reply word
  lentext(b, "/acl");
  return b;
}

struct HpxAssignPeer : ::testing::Test {
  fakepeer::Peer peer;
  AssignSide side;
  // The peer's script up to the greeting, then the request and the reply.
  void script(const Bytes &reply) {
    peer.accept().nonce(0x01020304).recvenc().send(loginreply()).send(greeting()).recvframe(LITTLE).send(reply).recvall();
    peer.start();
  }
  hpxconopt_t *opts(const std::string &more = "") {
    return side.options("HOST='127.0.0.1' SERV='" + peer.service() + "' USER='ann' PASSWORD='Pw12345' " + more);
  }
  // Ends the peer's script: the connections the test made are closed.
  void finish() {
    for (hpxconn_t *c = side.desc.conns; c != nullptr; c = hpxconnnext(c)) hpxsockclose(c->sock);
    peer.join();
  }
};

TEST_F(HpxAssignPeer, RequestFieldsAndTheHandleFromTheReply) {
  script(fakepeer::reply(143, goodbody("Library is new"), 0, 4, LITTLE));
  side.host.localeindex = 0;
  side.host.encoding = 0x1234;
  hpxlibrec_t *r = side.libref("PEERLIB");
  const auto res = side.assign(r, "/data/x", opts("CREATE=YES WORKPATH=('/w')"));
  finish();
  ASSERT_EQ(res.rc, 0) << side.logtext();
  hpxlib_t *lib = r->lib;
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(lib->libid, 7);
  EXPECT_EQ(text(lib->srvpath, lib->srvpathlen), "/srv/x/");
  EXPECT_EQ(text(lib->meta, lib->metalen), "'/m'");
  EXPECT_EQ(lib->indexlen, 0);
  EXPECT_EQ(text(lib->data, lib->datalen), "'/d1' '/d2'");
  EXPECT_EQ(lib->freekb, 2048.0);
  EXPECT_EQ(lib->replyword, 9);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(lib->token), 28), std::string(28, 'k'));
  EXPECT_EQ(text(lib->htext[5], lib->hlen[5]), "/acl");
  EXPECT_EQ(res.path, "127.0.0.1:5190(3)/srv/x/");
  EXPECT_EQ(lib->encoding, 0x1234);
  EXPECT_EQ(std::string(lib->locale, 32).substr(0, 2), "AF");
  // The connect message of a server with a hot-fix level, then a note (severity without bit 0).
  EXPECT_EQ(side.msgs(), (std::vector<int32_t>{450, 78})) << side.logtext();
  EXPECT_EQ(side.msg(450)->args, (std::vector<std::string>{"ann", "GRP1", "LNX     ", "5.2 ", "3", "127.0.0.1"}));
  EXPECT_EQ(side.msg(78)->args, std::vector<std::string>{"Library is new"});

  // The request: header in the server's (little-endian) order, then the body in big-endian.
  const std::vector<Bytes> got = peer.received();
  ASSERT_GE(got.size(), 2u);
  const Bytes &q = got[1];
  ASSERT_GE(q.size(), 200u);
  EXPECT_EQ(fakepeer::get32(q.data(), LITTLE), 0u);
  EXPECT_EQ(fakepeer::get32(q.data() + 4, LITTLE), q.size());
  EXPECT_EQ(std::string(q.begin() + 8, q.begin() + 12), "METH");
  size_t at = 12;
  auto i32 = [&]() {
    const uint32_t v = fakepeer::get32(q.data() + at, BIG);
    at += 4;
    return static_cast<int32_t>(v);
  };
  auto fixed = [&](size_t n) {
    std::string t(q.begin() + static_cast<long>(at), q.begin() + static_cast<long>(at + n));
    at += n;
    return t;
  };
  auto counted = [&]() { return fixed(static_cast<size_t>(i32())); };
  EXPECT_EQ(fixed(8), "PEERLIB ");
  EXPECT_EQ(counted(), "/data/x");
  EXPECT_EQ(counted(), "");  // INDEXPATH
  EXPECT_EQ(counted(), "");  // DATAPATH
  EXPECT_EQ(counted(), "");  // METAPATH
  EXPECT_GT(i32(), 0);       // receive buffer size
  EXPECT_EQ(i32(), 1);       // CREATE
  EXPECT_EQ(i32(), 0);       // ACL bits
  EXPECT_EQ(counted(), "");  // ACL list
  EXPECT_EQ(i32(), 0);       // ACL resources
  EXPECT_EQ(fixed(8), std::string(8, '\0'));  // owner: no lookup
  EXPECT_EQ(i32(), 0);       // shared
  EXPECT_EQ(i32(), 1);       // backup
  EXPECT_EQ(fixed(8).size(), 8u);  // operating-system user
  EXPECT_EQ(i32(), 0x8);     // domain flags
  EXPECT_EQ(fixed(32), std::string(32, ' '));  // no domain: the path named a directory
  EXPECT_EQ(i32(), 0);       // format library
  EXPECT_EQ(i32(), 0x1234);  // encoding
  EXPECT_EQ(fixed(32).substr(0, 2), "AF");  // the locale table's name for the session's index
  EXPECT_EQ(counted(), "'/w'");  // WORKPATH
  EXPECT_EQ(counted(), std::string(28, 't'));  // the login's token
  EXPECT_EQ(i32(), 0);
  EXPECT_EQ(i32(), 0);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(counted(), "") << i;
  EXPECT_EQ(i32(), 0);  // registration nonce
  EXPECT_EQ(at, q.size());
}

TEST_F(HpxAssignPeer, ReplyLengthBeyondTheBoundBreaksTheConnection) {
  script(fakepeer::replyhdr(143, 0x7fffff00, 0, 0, LITTLE));
  hpxlibrec_t *r = side.libref("PEERLIB");
  const auto res = side.assign(r, "/data/x", opts());
  ASSERT_EQ(side.conns(), 1);
  EXPECT_EQ(side.desc.conns->sock->broken, 1);
  finish();
  EXPECT_EQ(res.rc, HPX_RC_FAILED);
  EXPECT_EQ(r->lib, nullptr);
  EXPECT_EQ(side.msgs(), (std::vector<int32_t>{450, 75, 158})) << side.logtext();
  // Connections stay in the list when an assignment fails; the next one retires the broken one.
}

TEST_F(HpxAssignPeer, ErrorRepliesByStatus) {
  struct Case {
    uint32_t status;
    hs_rc_t rc;
    bool logged;
  };
  for (const Case &c : {Case{2104, HPX_RC_NOTFOUND, false}, Case{2549, HPX_RC_LIBBUSY, false}, Case{17, HPX_RC_FAILED, true}}) {
    SCOPED_TRACE(c.status);
    fakepeer::Peer p;
    Bytes body;
    lentext(body, "ERROR: Library not there.");
    p.accept().nonce(1).recvenc().send(loginreply()).send(greeting()).recvframe(LITTLE)
        .send(fakepeer::reply(143, body, c.status, 2, LITTLE)).recvall();
    p.start();
    side.clear();
    hpxlibrec_t *r = side.libref("ERRLIB");
    const auto res = side.assign(r, "/data/x", side.options("HOST='127.0.0.1' SERV='" + p.service() + "' USER='ann' PASSWORD='Pw12345'"));
    for (hpxconn_t *x = side.desc.conns; x != nullptr; x = hpxconnnext(x)) hpxsockclose(x->sock);
    p.join();
    EXPECT_EQ(res.rc, c.rc);
    EXPECT_EQ(r->lib, nullptr);
    EXPECT_EQ(side.logtext().find("ERROR: Library not there.") != std::string::npos, c.logged) << side.logtext();
  }
}

// The registered options of a domain: the real name server hands them out, the fake peer plays the
// supervisor and data server the registration names, and the request carries the merged path lists.
TEST_F(HpxAssignPeer, RegisteredOptionsGiveThePathListsTheUserLeftOpen) {
  nstest::Server ns;
  nstest::Supervisor sup(ns.port(), peer.port());
  nstest::Lib d{"MRG", "/data/mrg", "", "METAPATH=('/m1') BOGUS=1 PASSWORD='Sec9ret' DATAPATH=('/d1')", "DATAPATH=('/d9')"};
  ASSERT_EQ(sup.add(d), 0);
  ASSERT_TRUE(sup.finish());
  script(fakepeer::reply(143, goodbody(""), 0, 0, LITTLE));
  hpxlibrec_t *r = side.libref("MERGED");
  const auto res = side.assign(r, "mrg", side.options("HOST='127.0.0.1' SERV='" + std::to_string(ns.port()) +
                                                    "' USER='ann' PASSWORD='Pw12345' INDEXPATH=('/i1') DATAPATH=('/du')"));
  finish();
  ASSERT_EQ(res.rc, 0) << side.logtext();
  EXPECT_EQ(std::string(r->lib->domain, 3), "MRG");
  // The unknown registered option went to the log once, with the text it came in.
  int32_t seen = 0;
  for (const auto &l : side.host.log()) seen += l.find("BOGUS") != std::string::npos;
  EXPECT_EQ(seen, 1) << side.logtext();
  // A password's value in that text is not written.
  EXPECT_EQ(side.logtext().find("Sec9ret"), std::string::npos) << side.logtext();
  EXPECT_TRUE(side.host.ownstreams_.empty()) << "every stream the parse started is ended";
  const std::vector<Bytes> got = peer.received();
  ASSERT_GE(got.size(), 2u);
  const Bytes &q = got[1];
  size_t at = 20;
  auto counted = [&]() {
    const uint32_t n = fakepeer::get32(q.data() + at, BIG);
    std::string t(q.begin() + static_cast<long>(at + 4), q.begin() + static_cast<long>(at + 4 + n));
    at += 4 + n;
    return t;
  };
  EXPECT_EQ(counted(), "/data/mrg");
  const std::string index = counted(), data = counted(), meta = counted();
  EXPECT_NE(index.find("/i1"), std::string::npos) << index;  // the user's own
  EXPECT_NE(data.find("/d9"), std::string::npos) << data;    // ROPTIONS before the user's
  EXPECT_NE(meta.find("/m1"), std::string::npos) << meta;    // OPTIONS where the user gave none
  EXPECT_EQ(fakepeer::get32(q.data() + q.size() - 4, BIG), static_cast<uint32_t>(sup.nonce()));
}

TEST(HpxOptMerge, EachListFromRoptionsTheUserOrOptions) {
  zorhost::Host host;
  mcnctxset(host.ctx(), nullptr);
  auto list = [](const char *t) {
    auto *c = static_cast<char *>(mcnalloc(std::strlen(t) + 1));
    std::memcpy(c, t, std::strlen(t));
    return c;
  };
  auto rec = [&](const char *meta, const char *index, const char *data, const char *work) {
    auto *o = static_cast<hpxconopt_t *>(mcnalloc(sizeof(hpxconopt_t)));
    const char *v[4] = {meta, index, data, work};
    char **t[4] = {&o->meta, &o->index, &o->data, &o->work};
    int32_t *n[4] = {&o->metalen, &o->indexlen, &o->datalen, &o->worklen};
    for (int i = 0; i < 4; ++i)
      if (v[i] != nullptr) {
        *t[i] = list(v[i]);
        *n[i] = static_cast<int32_t>(std::strlen(v[i]));
      }
    return o;
  };
  hpxconopt_t *mine = rec(nullptr, "mi", "md", nullptr);
  hpxconopt_t *opts = rec("om", "oi", nullptr, nullptr);
  hpxconopt_t *ropts = rec(nullptr, nullptr, "rd", nullptr);
  hpxoptmerge(mine, opts, ropts);
  EXPECT_EQ(text(mine->meta, mine->metalen), "om");
  EXPECT_EQ(text(mine->index, mine->indexlen), "mi");
  EXPECT_EQ(text(mine->data, mine->datalen), "rd");
  EXPECT_EQ(mine->worklen, 0);
  hpxoptmerge(mine, nullptr, nullptr);
  EXPECT_EQ(text(mine->data, mine->datalen), "rd");
  hpxlibfree(mine);
  EXPECT_EQ(host.liveblocks(), 0);
  mcnctxset(nullptr, nullptr);
}

// A PUBLIC domain's path takes PROJDIR; a grid domain needs GRIDDOMAIN (or VORNGRID=YES) before any
// connection is made.
TEST_F(HpxAssignPeer, PublicDomainWithProjdirAndGridDomainWithoutGriddomain) {
  nstest::Server ns;
  nstest::Supervisor sup(ns.port(), peer.port());
  ASSERT_EQ(sup.add(nstest::Lib{"PUB", "/data/pub/", "", "", "", 0x2 | 0x80}), 0);
  ASSERT_EQ(sup.add(nstest::Lib{"GRD", "/data/grd", "", "", "", 0x2 | 0x100}), 0);
  ASSERT_TRUE(sup.finish());
  const std::string base = "HOST='127.0.0.1' SERV='" + std::to_string(ns.port()) + "' USER='ann' PASSWORD='Pw12345' ";
  hpxlibrec_t *g = side.libref("GRIDLIB");
  EXPECT_EQ(side.assign(g, "grd", side.options(base)).rc, HPX_RC_NOGRID);
  EXPECT_EQ(g->lib, nullptr);
  EXPECT_EQ(side.conns(), 0);
  script(fakepeer::reply(143, goodbody(""), 0, 0, LITTLE));
  hpxlibrec_t *r = side.libref("PUBLIB");
  const auto res = side.assign(r, "pub", side.options(base + "PROJDIR='team7'"));
  finish();
  ASSERT_EQ(res.rc, 0) << side.logtext();
  EXPECT_NE(std::string(r->lib->connstr).find(" PROJDIR='team7'"), std::string::npos) << r->lib->connstr;
  const std::vector<Bytes> got = peer.received();
  ASSERT_GE(got.size(), 2u);
  const Bytes &q = got[1];
  const uint32_t n = fakepeer::get32(q.data() + 20, BIG);
  EXPECT_EQ(std::string(q.begin() + 24, q.begin() + 24 + n), "/data/pub/team7");
}

}  // namespace
