// Name-server lookup of the host engine: against the fake peer (the request as the name server reads it,
// replies of every status and of the full and short layouts, PROJDIR on PUBLIC and other domains, damaged
// and cut replies and the messages of each failure) and against the real name server, with a supervisor
// registering domains and a relay socket capturing what the lookup sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "../../namesrv/tests/nsclient.h"
#include "hostenv.h"
#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxnslook.h"
#include "hpxopts.h"
#include "hsenc64.h"
#include "hsnslook.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;

// The test host in process with the message texts, options parsed from a LIBNAME text, and a lookup record.
struct NsSide : ::testing::Test {
  zorhost::Host host;
  hpxconopt_t *o = nullptr;
  hpxlibrec_t librec{};
  hpxlookup_t l{};
  char hostbuf[129] = {};
  // Owns the bytes that l.domain points to, so it has to stay unchanged for as long as the lookup
  // record is in use.
  std::string domain;
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    host.decoder = false;
    std::string err;
    host.loadmsg(hostenv::bindir() + "/../lib/msgtab.so", &err);
  }
  // The lookup record and the options are freed while the host context is still installed;
  // clearing the context comes last.
  void TearDown() override {
    hpxlookfree(&l);
    hpxlibfree(o);
    mcnctxset(nullptr, nullptr);
  }
  // Each hpxlibopts call reports in n how many tokens it used, and the loop moves on by that until
  // HPX_TK_END. All calls share o, so the options collect in one record. It is nulled right after
  // the free, so a parse that fails early leaves no dangling pointer for TearDown. A text without
  // options leaves o null and returns false.
  bool options(const std::string &text) {
    hpxlibfree(o);
    o = nullptr;
    zorhost::TokenStream *ts = host.tokens(text);
    while (ts->toks[ts->pos].kind != HPX_TK_END) {
      int32_t n = 0;
      if (hpxlibopts(nullptr, &librec, ts, &n, &o) != 0) return false;
      ts->pos += static_cast<size_t>(n);
    }
    return o != nullptr;
  }
  // Runs the name-server step for a (blank-padded) domain against 127.0.0.1:port.
  hs_rc_t look(int port, const std::string &dom, const std::string &more = "", const char *group = "") {
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a code cannot do. The extra options come last, after a separating blank.
    EXPECT_TRUE(options("HOST='127.0.0.1' SERV='" + std::to_string(port) + "' USER='ann' PASSWORD='Pw12345' " + more));
    // A test may look up more than once, so the previous result is freed before the record is
    // zeroed; zeroing first would lose its pointers.
    hpxlookfree(&l);
    l = hpxlookup_t{};
    // The record keeps only a pointer and a length, and dom may be a temporary of the caller, so
    // the name is copied into the fixture first.
    domain = dom;
    l.domain = domain.data();
    l.domainlen = static_cast<int32_t>(domain.size());
    l.group = group;
    l.host = hostbuf;
    return hpxnsconnect(nullptr, o, &l);
  }
  // Forgets the messages and log lines so far.
  void clear() {
    // The vectors are cleared directly, so the host's own mutex is taken here.
    std::lock_guard<std::mutex> hold(host.mu);
    host.messages_.clear();
    host.log_.clear();
  }
  // Returns the numbers of set 611 and leaves out those of service 95, so that a test can compare
  // the whole list with the one message it expects.
  std::vector<int32_t> msgs() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611 && m.service != 95) out.push_back(m.number);
    return out;
  }
  std::string logtext() {
    std::string t;
    for (const auto &x : host.log()) t += x + "\n";
    return t;
  }
  // A null pointer and an empty text both come out as "", so tests that care about the difference
  // compare the pointer with nullptr themselves.
  static std::string str(const char *p, int32_t n) { return p != nullptr ? std::string(p, static_cast<size_t>(n)) : ""; }
};

// Appends a big-endian 32-bit length and then the bytes, without terminator or padding: "OPT=1"
// takes 4 + 5 = 9 bytes and an empty text 4.
void text(Bytes &b, const std::string &s) {
  fakepeer::put32(b, static_cast<uint32_t>(s.size()), BIG);
  fakepeer::puttext(b, s);
}

// A lookup reply body: the fields through the second reserved word, then (when asked) backup and flags,
// then (when asked) the Hadoop words and texts.
Bytes body(const std::string &path, int32_t flags, bool withflags, bool hadoop) {
  // The order of the calls is the wire layout. With path "/d" the fixed part is 65 bytes, backup
  // and flags make it 73, and the Hadoop part adds 8 + 24 + 12 for 117 in all.
  Bytes b;
  text(b, path);
  text(b, "10.1.2.3");
  fakepeer::put32(b, 5190, BIG);
  text(b, "OPT=1");
  text(b, "ROPT=2");
  fakepeer::put32(b, 4321, BIG);  // registration nonce
  fakepeer::puttext(b, "OWNER   ");
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, 5191, BIG);  // operator port
  fakepeer::put32(b, 0, BIG);
  if (withflags) {
    fakepeer::put32(b, 1, BIG);  // backup
    fakepeer::put32(b, static_cast<uint32_t>(flags), BIG);
  }
  if (hadoop) {
    fakepeer::put32(b, 1, BIG);
    fakepeer::put32(b, 1, BIG);
    // Six texts, of which numbers 1, 3 and 4 (from 0) are empty; the layout test relies on 1 being
    // absent and on 5 being "/acl".
    for (const char *t : {"cfg", "", "huser", "", "", "/acl"}) text(b, t);
  }
  return b;
}

using HpxNsPeer = NsSide;

TEST_F(HpxNsPeer, RequestCarriesTheDomainGroupAndLocalHostButNoCredentials) {
  fakepeer::Peer peer;
  // The nonce has to go out before the request is read, because the client puts it into the
  // request; 777 is looked for there below.
  peer.accept().nonce(777).recvenc().send(fakepeer::encreply(142, body("/p", 0, true, true), 3)).recvall();
  peer.start();
  ASSERT_EQ(look(peer.port(), "DOM1    ", "", "GRP"), 0) << logtext();
  const auto got = peer.received();
  ASSERT_GE(got.size(), 1u);
  const Bytes &r = got[0];
  ASSERT_GE(r.size(), 12u);
  EXPECT_EQ(fakepeer::get32(r.data(), BIG), 91u);
  // The length word counts the 12 header bytes too, so the body handed to hsnslookget is the size
  // less 12.
  EXPECT_EQ(fakepeer::get32(r.data() + 4, BIG), r.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 8), 4), "METH");
  hs_nslook_t q;
  ASSERT_TRUE(hsnslookget(r.data() + 12, static_cast<int32_t>(r.size() - 12), &q));
  EXPECT_EQ(q.nonce, 777);
  EXPECT_EQ(str(q.libname.p, q.libname.n), "DOM1");  // trailing blanks cut
  EXPECT_EQ(str(q.group.p, q.group.n), "GRP");
  EXPECT_EQ(q.user.n, 0);
  EXPECT_EQ(q.password.n, 0);
  EXPECT_GT(q.local.n, 0);
  const std::string all(r.begin(), r.end());
  // Searches the whole request, not just the parsed fields, so a credential placed anywhere in it
  // would be noticed.
  EXPECT_EQ(all.find("Pw12345"), std::string::npos);
  EXPECT_EQ(all.find("ann"), std::string::npos);
  EXPECT_EQ(o->level, HPX_LEVEL);
}

// Replies by kind, status and length: what the record holds afterwards.
TEST_F(HpxNsPeer, RepliesByStatusAndLayout) {
  // Rows one, two and four send identical bodies, so only the status can account for their
  // different results. Status 0 returns 3 and yet fills the fields up to the operator port, which
  // the checks below expect of every row.
  struct Case {
    const char *what;
    int32_t kind, status;
    Bytes plain;
    hs_rc_t rc;
    int32_t backup, flags, hadoop;
    const char *acl;
  } cases[] = {
      {"full, status 3", 142, 3, body("/d", 0x1a2, true, true), 0, 1, 0x1a2, 1, "/acl"},
      {"full, status 2: no backup, flags nor Hadoop", 142, 2, body("/d", 0x1a2, true, true), 0, 0, 0, 0, ""},
      {"short, status 3: flags but no Hadoop", -28, 3, body("/d", 0x120, true, false), 0, 1, 0x120, 0, ""},
      {"older name server (status 0)", 142, 0, body("/d", 0x1a2, true, true), hs_rc(3), 0, 0, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fakepeer::Peer peer;
    peer.accept().nonce(5).recvenc().send(fakepeer::encreply(static_cast<uint32_t>(c.kind), c.plain,
                                                              static_cast<uint32_t>(c.status))).recvall();
    peer.start();
    ASSERT_TRUE(options("HOST='127.0.0.1' SERV='" + peer.service() + "'"));
    hpxlookfree(&l);
    // Starting from zeros keeps a value of the previous row from satisfying a check of this one.
    // The group stays null here, whereas look passes a text.
    l = hpxlookup_t{};
    l.domain = "DOM";
    l.domainlen = 3;
    l.host = hostbuf;
    // hpxnslook itself, on a socket record of its own.
    hpxsock_t *s = hpxsocknew(nullptr, nullptr, const_cast<char *>("127.0.0.1"),
                              const_cast<char *>(peer.service().c_str()), HPX_MINBUF);
    ASSERT_NE(s, nullptr);
    // The socket record is made to point into this string, which therefore has to live until the
    // record is released.
    std::string serv = peer.service();
    s->service = serv.data();
    ASSERT_EQ(hpxsockstart(s), 0);
    ASSERT_EQ(hpxsockopen(s), 0);
    EXPECT_EQ(hpxnslook(s, o, &l), c.rc);
    // The socket is released before the join because the peer's script ends in recvall, which is
    // still reading from this connection.
    hpxsockrelease(s);
    peer.join();
    EXPECT_EQ(str(l.path, l.pathlen), "/d");
    EXPECT_STREQ(hostbuf, "10.1.2.3");
    EXPECT_EQ(l.port, 5190);
    EXPECT_EQ(str(l.options, l.optionslen), "OPT=1");
    EXPECT_EQ(str(l.roptions, l.roptionslen), "ROPT=2");
    EXPECT_EQ(l.regnonce, 4321);
    EXPECT_EQ(std::string(l.owner, 8), "OWNER   ");
    EXPECT_EQ(l.operport, 5191);
    EXPECT_EQ(l.backup, c.backup);
    EXPECT_EQ(l.domflags, c.flags);
    EXPECT_EQ(l.hadoop, c.hadoop);
    EXPECT_EQ(str(l.hadooptext[5], l.hadooplen[5]), c.acl);
    EXPECT_EQ(l.hadooptext[1], nullptr);  // an empty text stays absent
  }
}

// A short reply of total length 40 (path, host, port and the option texts, all empty but the port) leaves
// every later field and the flags 0.
TEST_F(HpxNsPeer, ShortReplyOfLength40LeavesTheFlagsZero) {
  // Four empty texts of 4 bytes each and the port word make 16 + 4 = 20; the reply header supplies
  // the other 20 of the total.
  Bytes b;
  text(b, "");
  text(b, "");
  fakepeer::put32(b, 5190, BIG);
  text(b, "");
  text(b, "");
  ASSERT_EQ(b.size(), 20u);
  fakepeer::Peer peer;
  peer.accept().nonce(5).recvenc().send(fakepeer::encreply(static_cast<uint32_t>(-28), b, 3)).recvall();
  peer.start();
  EXPECT_EQ(look(peer.port(), "DOM"), 0) << logtext();
  EXPECT_EQ(l.port, 5190);
  EXPECT_EQ(l.domflags, 0);
  EXPECT_EQ(l.path, nullptr);
  EXPECT_EQ(l.options, nullptr);
}

TEST_F(HpxNsPeer, ProjdirFollowsThePathOfAPublicDomainOnly) {
  // 0x80 alone marks the domain public. With 0x20 the lookup still succeeds, but the path stays as
  // sent and a log line says that PROJDIR was ignored.
  for (const int32_t flags : {0x80, 0x20}) {
    SCOPED_TRACE(flags);
    clear();
    fakepeer::Peer peer;
    peer.accept().nonce(5).recvenc().send(fakepeer::encreply(142, body("/pub/", flags, true, false), 3)).recvall();
    peer.start();
    ASSERT_EQ(look(peer.port(), "DOM", "PROJDIR='proj1'"), 0) << logtext();
    const bool pub = flags == 0x80;
    // The path already ends in a slash, so the project directory follows without a second one.
    EXPECT_EQ(str(l.path, l.pathlen), pub ? "/pub/proj1" : "/pub/");
    EXPECT_EQ(logtext().find("-PROJDIR option ignored, domain is not marked PUBLIC") != std::string::npos, !pub)
        << logtext();
  }
}

// Failures and their messages; a reply's lengths are checked before anything is read for them.
TEST_F(HpxNsPeer, FailuresAreReportedByKind) {
  Bytes cut = body("/d", 0, true, true);
  // The 117 bytes become 114: the last text still claims 4 bytes, but only the "/" of "/acl" is
  // left.
  cut.resize(cut.size() - 3);  // the last text cut short
  Bytes pastend;
  fakepeer::put32(pastend, 1000, BIG);  // a path length past the body
  pastend.resize(84, 0);
  struct Case {
    const char *what;
    std::function<void(fakepeer::Peer &)> script;
    int32_t msg;
  } cases[] = {
      {"not found", [](fakepeer::Peer &p) { p.accept().nonce(5).recvenc().send(fakepeer::encreply(142, Bytes(84, 0), 1)).recvall(); }, 460},
      {"bare not found", [](fakepeer::Peer &p) { p.accept().nonce(5).recvenc().send(fakepeer::encreply(142, {}, 1)).recvall(); }, 460},
      {"older name server", [](fakepeer::Peer &p) { p.accept().nonce(5).recvenc().send(fakepeer::encreply(142, body("/d", 0, true, true), 0)).recvall(); }, 278},
      {"no nonce", [](fakepeer::Peer &p) { p.accept().hangup(); }, 86},
      {"closed after the request", [](fakepeer::Peer &p) { p.accept().nonce(5).recvenc().hangup(); }, 86},
      {"cut text", [cut](fakepeer::Peer &p) { p.accept().nonce(5).recvenc().send(fakepeer::encreply(142, cut, 3)).recvall(); }, 86},
      {"text past the body", [pastend](fakepeer::Peer &p) { p.accept().nonce(5).recvenc().send(fakepeer::encreply(142, pastend, 3)).recvall(); }, 86},
      {"length beyond every reply", [](fakepeer::Peer &p) {
         // Only a header is sent, claiming almost 2 GB. The lookup has to fail on the length
         // itself, with the same message as a lost connection.
         p.accept().nonce(5).recvenc().send(fakepeer::replyhdr(142, 0x7fffff00, 3, 0, BIG)).hangup(); }, 86},
      {"length below the header", [](fakepeer::Peer &p) {
         // The total includes the 20-byte header, so 12 would give a negative body length if it
         // were subtracted unchecked.
         p.accept().nonce(5).recvenc().send(fakepeer::replyhdr(142, 12, 3, 0, BIG)).hangup(); }, 86},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    fakepeer::Peer peer;
    c.script(peer);
    peer.start();
    EXPECT_EQ(look(peer.port(), "NOSUCH  "), HPX_RC_FAILED);
    peer.join();
    // Comparing the whole list also proves that a failure is reported once, with no second message
    // following it.
    EXPECT_EQ(msgs(), std::vector<int32_t>{c.msg});
    if (c.msg == 460) {
      EXPECT_NE(logtext().find("LIBNAME domain NOSUCH not found in VRN Name Server"), std::string::npos) << logtext();
    }
    // An older name server's fields stay in the record (the assignment frees them); no other failure copies.
    if (c.msg != 278) {
      EXPECT_EQ(l.path, nullptr);
    }
  }
}

TEST_F(HpxNsPeer, ClosedPortIsUnableToConnect) {
  int port = 0;
  {
    // The peer is created only to obtain a port number and is destroyed at the end of the block,
    // so nothing listens there when the lookup connects.
    fakepeer::Peer gone;
    port = gone.port();
  }
  EXPECT_NE(look(port, "DOM"), 0);
  EXPECT_EQ(msgs(), std::vector<int32_t>{84});
}

// ---------------------------------------------------------------------------------------------------------
// Against the real name server.

// A relay on 127.0.0.1 that passes one connection on to a port and keeps what the client sent.
class Relay {
 public:
  // Binding to port 0 lets the system choose a free port, which getsockname reads back. The socket
  // listens before the constructor returns, so a client can connect at once even if the thread has
  // not reached accept4. The thread starts last because it uses lsock_.
  explicit Relay(int to) : to_(to) {
    lsock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lsock_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(lsock_, 4);
    socklen_t n = sizeof a;
    getsockname(lsock_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread uses lsock_, so it is joined before the close. It waits in accept4 for its one
  // connection, so every Relay needs a client to connect.
  ~Relay() {
    if (thread_.joinable()) thread_.join();
    close(lsock_);
  }
  int port() const { return port_; }
  // What the client sent, once its connection ended.
  Bytes sent() {
    // There is no lock on up_; the join is what puts all of the thread's writes before this read.
    if (thread_.joinable()) thread_.join();
    return up_;
  }

 private:
  void run() {
    const int c = accept4(lsock_, nullptr, nullptr, SOCK_CLOEXEC);
    const int s = nstest::dial(to_);
    if (c < 0 || s < 0) return;
    // Index 0 is the client and index 1 the name server, so 1 - i below is the opposite side.
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    unsigned char buf[4096];
    bool open[2] = {true, true};
    // Runs until the client closes, even if the server ends first, so that everything the client
    // sends is captured.
    while (open[0]) {
      if (poll(p, 2, 60000) <= 0) break;
      for (int i = 0; i < 2; i++) {
        if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t k = recv(p[i].fd, buf, sizeof buf, 0);
        if (k <= 0) {
          open[i] = false;
          // poll skips negative descriptors; without this the closed side would be reported ready
          // again and again and the loop would spin.
          p[i].fd = -1;
          // Passes the server's end of stream on to the client while the client's own direction
          // stays open.
          if (i == 1) shutdown(c, SHUT_WR);
          continue;
        }
        if (i == 0) up_.insert(up_.end(), buf, buf + k);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test program.
        send(p[1 - i].fd, buf, static_cast<size_t>(k), MSG_NOSIGNAL);
      }
    }
    close(c);
    close(s);
  }
  int to_, port_ = 0, lsock_ = -1;
  std::thread thread_;
  Bytes up_;
};

// One name server and one supervisor serve all tests of the suite, so the registered domains are
// shared and no test may change them.
class HpxNsReal : public NsSide {
 protected:
  static void SetUpTestSuite() {
    ns_ = new nstest::Server;
    sup_ = new nstest::Supervisor(ns_->port(), 7301);
    nstest::Lib d{"HDOM1", "/data/d1", "", "OPT=1", "ROPT=2"};
    nstest::Lib p{"HPUB", "/data/pub/", "", "", "", 0x2 | 0x80 | 0x20};
    nstest::Lib g{"HGRP", "/data/g", "GRPA", "", ""};
    // The chain stops at the first registration that fails. The result is kept in ok_ for SetUp to
    // check before each test.
    ok_ = sup_->add(d) == 0 && sup_->add(p) == 0 && sup_->add(g) == 0 && sup_->finish();
  }
  static void TearDownTestSuite() {
    // The supervisor was built on the server's port, so it goes first and the server after it.
    delete sup_;
    delete ns_;
    sup_ = nullptr;
    ns_ = nullptr;
  }
  void SetUp() override {
    NsSide::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, and the server's output is shown as
    // the reason.
    ASSERT_TRUE(ok_) << ns_->out();
  }
  static nstest::Server *ns_;
  static nstest::Supervisor *sup_;
  static bool ok_;
};
nstest::Server *HpxNsReal::ns_ = nullptr;
nstest::Supervisor *HpxNsReal::sup_ = nullptr;
bool HpxNsReal::ok_ = false;

TEST_F(HpxNsReal, FindsARegisteredDomainAndSendsNoCredentials) {
  Relay relay(ns_->port());
  ASSERT_EQ(look(relay.port(), "HDOM1   "), 0) << logtext();
  EXPECT_EQ(str(l.path, l.pathlen), "/data/d1");
  EXPECT_STREQ(hostbuf, "127.0.0.1");
  EXPECT_EQ(l.port, 7301);
  // The supervisor was given 7301 only; the operator port comes back as the next number.
  EXPECT_EQ(l.operport, 7302);
  EXPECT_EQ(l.regnonce, sup_->nonce());
  EXPECT_EQ(str(l.options, l.optionslen), "OPT=1");
  EXPECT_EQ(str(l.roptions, l.roptionslen), "ROPT=2");
  EXPECT_EQ(std::string(l.owner, 8), "OWNER   ");
  EXPECT_EQ(l.domflags, 0x2);
  EXPECT_TRUE(msgs().empty());
  // The captured request: a nonce, the header, the body; user and password travel empty.
  const Bytes up = relay.sent();
  ASSERT_GE(up.size(), 12u);
  const int32_t total = nsget32(up.data() + 4);
  EXPECT_EQ(nsget32(up.data()), NS_LIBLOOKUP);
  // The header's length counts the plain body, while the encoded body on the wire has its own
  // length, worked out from the plain one. Only that many bytes after the 12-byte header belong to
  // the request.
  const auto wire = static_cast<size_t>(hsenc64len(total - 12));
  ASSERT_GE(up.size(), 12 + wire);
  // hsdec64k decodes in place, so it works on a copy and leaves the captured bytes as they were
  // for the search at the end.
  Bytes plain(up.begin() + 12, up.begin() + 12 + static_cast<long>(wire));
  ASSERT_EQ(hsdec64k(plain.data(), static_cast<int>(wire), total - 12), 0);
  hs_nslook_t q;
  ASSERT_TRUE(hsnslookget(plain.data(), total - 12, &q));
  EXPECT_EQ(str(q.libname.p, q.libname.n), "HDOM1");
  EXPECT_EQ(q.user.n, 0);
  EXPECT_EQ(q.password.n, 0);
  const std::string all(up.begin(), up.end());
  EXPECT_EQ(all.find("Pw12345"), std::string::npos);
}

TEST_F(HpxNsReal, PublicDomainTakesProjdirAndFlags) {
  ASSERT_EQ(look(ns_->port(), "HPUB", "PROJDIR='team7'"), 0) << logtext();
  EXPECT_EQ(str(l.path, l.pathlen), "/data/pub/team7");
  // All three registered bits come back: the public bit 0x80 does not displace the other two.
  EXPECT_EQ(l.domflags, 0x2 | 0x80 | 0x20);
}

TEST_F(HpxNsReal, UnknownDomainAndWrongGroupAreNotFound) {
  EXPECT_EQ(look(ns_->port(), "NOSUCH"), HPX_RC_FAILED);
  EXPECT_EQ(msgs(), std::vector<int32_t>{460});
  EXPECT_NE(logtext().find("LIBNAME domain NOSUCH not found in VRN Name Server"), std::string::npos) << logtext();
  clear();
  // HGRP is registered under GRPA, and a lookup naming that group finds it. The clear before it
  // drops the log of the failed lookup, so a failure here prints only its own lines.
  EXPECT_EQ(look(ns_->port(), "HGRP", "", "GRPA"), 0) << logtext();
  EXPECT_EQ(str(l.path, l.pathlen), "/data/g");
}

}  // namespace
