// Member delete and directory read against the fake peer: request 6 byte for byte in the server's header
// order (host order for "NT" and "SOL-x64", reversed for another platform), a CATALOG member's request 67
// with both catalog paths, the status mapping as a table, the broken connection and the open catalog that
// send nothing, the directory read block by block, and the reply bounds that break the connection.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../../eng/tests/fakepeer.h"
#include "hostenv.h"
#include "hpdereq.h"
#include "hpxcat.h"
#include "hpxconn.h"
#include "hpxdedir.h"
#include "hpxdsock.h"
#include "hpxdsopts.h"
#include "hpxlib.h"
#include "hpxsock.h"
#include "mcnctx.h"
#include "peerlib.h"
#include "zorhost.h"

namespace {

using fakepeer::BIG;
using fakepeer::Bytes;
using fakepeer::LITTLE;

// A reply: header in the given order, then the body.
Bytes reply(uint32_t kind, uint32_t status, uint32_t severity, const Bytes &body, fakepeer::order_t o) {
  Bytes b = fakepeer::replyhdr(kind, static_cast<uint32_t>(20 + body.size()), status, severity, o);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes text(const std::string &t) {
  Bytes b;
  fakepeer::put32(b, static_cast<uint32_t>(t.size()), BIG);
  fakepeer::puttext(b, t);
  return b;
}
// A directory block: no text, then the entries (name blank-padded to 32, then 8 value bytes).
Bytes entries(const std::vector<std::string> &names, int first = 0) {
  Bytes b;
  fakepeer::put32(b, 0, BIG);
  fakepeer::put32(b, static_cast<uint32_t>(40 * names.size()), BIG);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string n = names[i];
    n.resize(32, ' ');
    fakepeer::puttext(b, n);
    fakepeer::put64(b, static_cast<uint64_t>(first + static_cast<int>(i)));
  }
  return b;
}

// The member request fixture's host, connection and library handle, as a library of server level 3 that is
// not shared, with a member request on it.
struct Dir : peerlib::PeerLib {
  hpxmemreq_t req{};
  void SetUp() override {
    PeerLib::SetUp();
    lib.libid = 0x11223344;
    lib.level = 3;
    lib.shared = 0;
    req.lib = &lib;
    member("CARS", "DATA    ");
  }
  void member(const std::string &name, const char *type8) {
    req.namelen = static_cast<int16_t>(name.size());
    std::memset(req.name, ' ', 32);
    std::memcpy(req.name, name.data(), name.size());
    std::memcpy(req.type, type8, 8);
  }
  // The requests the peer received after the nonce.
  std::vector<Bytes> requests() {
    auto got = peer.received();
    got.erase(got.begin());  // the nonce
    if (!got.empty() && got.back().empty()) got.pop_back();
    return got;
  }
  // Closes the handle's data socket and ends the peer's script: the requests it received.
  std::vector<Bytes> sent() {
    hpxsockrelease(lib.sock);
    lib.sock = conn->sock;
    peer.join();
    return requests();
  }
  std::string logtext() {
    std::string t;
    for (const auto &x : host.log()) t += x + "\n";
    return t;
  }
  // The request 6 that names the member of `req`, header in order o.
  Bytes delreq(fakepeer::order_t o) {
    Bytes b;
    fakepeer::put32(b, 6, o);
    fakepeer::put32(b, 56, o);
    fakepeer::puttext(b, "METH");
    fakepeer::put32(b, 0x11223344, BIG);
    b.insert(b.end(), req.name, req.name + 32);
    b.insert(b.end(), req.type, req.type + 8);
    return b;
  }
};

using HpxDedel = Dir;

TEST_F(HpxDedel, DataMemberSendsOnlyTheDelete) {
  peer.recvframe(LITTLE).send(reply(6, 0, 0, text(""), LITTLE));
  connect();
  EXPECT_EQ(hpxdedel(nullptr, &req), 0) << logtext();
  const auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], delreq(LITTLE));
}

TEST_F(HpxDedel, ReplyStagedByAFramedReceiveIsRead) {
  // The delete's reply came in one write with an earlier reply: the framed receive of that one staged both.
  Bytes both = reply(16, 0, 0, text("first"), LITTLE);
  const Bytes del = reply(6, 0, 0, text(""), LITTLE);
  both.insert(both.end(), del.begin(), del.end());
  peer.send(both).recvframe(LITTLE).hangup();
  connect();
  lib.sock->mode = HPX_RM_COUNTED;
  lib.sock->explen = 29;
  ASSERT_EQ(hpxrecvto(lib.sock), 0);
  ASSERT_EQ(lib.sock->fill.left, static_cast<int64_t>(del.size()));
  EXPECT_EQ(hpxdedel(nullptr, &req), 0) << logtext();
  EXPECT_EQ(lib.sock->fill.left, 0);
  EXPECT_EQ(lib.sock->broken, 0);
  const auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], delreq(LITTLE));
}

struct PlatformCase {
  const char *platform;
  fakepeer::order_t order;
};
void PrintTo(const PlatformCase &c, std::ostream *os) { *os << c.platform; }
class HpxDedelOrder : public Dir, public ::testing::WithParamInterface<PlatformCase> {};

TEST_P(HpxDedelOrder, HeaderInTheServersOrder) {
  std::memcpy(conn->platform, GetParam().platform, 8);
  const auto o = GetParam().order;
  peer.recvframe(o).send(reply(6, 2104, 2, text(""), o));
  connect();
  // The reply header is read in the same order: its status and severity come through.
  EXPECT_EQ(hpxdedel(nullptr, &req), HPX_RC_INUSE) << logtext();
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
  peer.join();
  const auto got = requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], delreq(o));
}

INSTANTIATE_TEST_SUITE_P(Platforms, HpxDedelOrder,
                         ::testing::Values(PlatformCase{"NT      ", LITTLE}, PlatformCase{"SOL-x64 ", LITTLE},
                                           PlatformCase{"LNX     ", LITTLE}, PlatformCase{"HP-UX   ", BIG},
                                           PlatformCase{"RS6000  ", BIG}),
                         [](const ::testing::TestParamInfo<PlatformCase> &i) {
                           std::string n;
                           for (const char *c = i.param.platform; *c != '\0'; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c)) != 0) n += *c;
                           return n;
                         });

TEST_F(HpxDedel, CatalogMemberRemovesItsFilesBelowBothPaths) {
  member("MYCAT", "CATALOG ");
  static char p1[] = "/srv/lib/", p2[] = "/srv/two";
  lib.srvpath = p1;
  lib.srvpathlen = 9;
  lib.srvpath2 = p2;
  lib.srvpath2len = 8;
  peer.recvframe(LITTLE).send(reply(6, 0, 0, text(""), LITTLE));
  peer.recvframe(LITTLE).send(reply(67, 99, 2, text("ignored"), LITTLE));
  connect();
  EXPECT_EQ(hpxdedel(nullptr, &req), 0) << logtext();
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
  peer.join();
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], delreq(LITTLE));
  Bytes want;
  const std::string c1("/srv/lib/.MYCAT\0", 16), c2("/srv/two/.MYCAT\0", 16);
  fakepeer::put32(want, 67, LITTLE);
  fakepeer::put32(want, static_cast<uint32_t>(24 + c1.size() + c2.size()), LITTLE);
  fakepeer::puttext(want, "METH");
  fakepeer::put32(want, static_cast<uint32_t>(c1.size()), BIG);
  fakepeer::puttext(want, c1);
  fakepeer::put32(want, 0x11223344, BIG);
  fakepeer::put32(want, static_cast<uint32_t>(c2.size()), BIG);
  fakepeer::puttext(want, c2);
  EXPECT_EQ(got[1], want);
  EXPECT_TRUE(host.log().empty()) << logtext();
}

TEST_F(HpxDedel, StatusMapping) {
  struct Case {
    const char *name;
    const char *platform;
    int32_t level;
    uint32_t status, severity;
    const char *servertext;
    hs_rc_t rc;
    const char *logline;  // the host log's line, or null for none
  };
  const Case cases[] = {
      {"in use", "NT      ", 3, 2104, 2, "", HPX_RC_INUSE, nullptr},
      {"773 from a newer server", "NT      ", 3, 773, 2, "", HPX_RC_INUSE, nullptr},
      {"773 from an older server", "NT      ", 2, 773, 2, "locked here", HPX_RC_FAILED, "locked here"},
      {"2549", "NT      ", 3, 2549, 2, "", HPX_RC_S2549, nullptr},
      {"other error", "NT      ", 3, 1234, 2, "no such member", HPX_RC_FAILED, "no such member"},
      {"warning", "NT      ", 3, 7, 1, "", HPX_RC_WARNED, nullptr},
      {"2548 on NT", "NT      ", 3, 2548, 2, "pid 17", HPX_RC_PROCESS, "process N/A"},
      {"2548 elsewhere", "HP-UX   ", 3, 2548, 2, "pid 17", HPX_RC_PROCESS, "process pid 17"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zorhost::Host &h = host;
    h.log_.clear();
    h.messages_.clear();
    hpxconn_t cn{};
    std::memcpy(cn.platform, c.platform, 8);
    std::memcpy(cn.host, "127.0.0.1", 10);
    cn.sock = hpxsocknew(nullptr, nullptr, cn.host, nullptr, HPX_MINBUF);
    hpxlib_t l{};
    std::memcpy(l.tag, "HPDL", 4);
    l.conn = &cn;
    l.sock = cn.sock;
    l.level = c.level;
    hpxmemreq_t r = req;
    r.lib = &l;
    const auto o = hpdelittle(c.platform) ? LITTLE : BIG;
    fakepeer::Peer p;
    p.accept().send(Bytes{1}).recv(4).recvframe(o).send(reply(6, c.status, c.severity, text(c.servertext), o));
    p.recvall();
    p.start();
    ASSERT_EQ(hpxdatasock(&l, 5, p.port()), 0);
    EXPECT_EQ(hpxdedel(nullptr, &r), c.rc);
    std::vector<std::string> want;
    if (c.logline != nullptr) want.emplace_back(c.logline);
    EXPECT_EQ(h.log(), want);
    hpxsockrelease(l.sock);
    p.join();
    hpxsockrelease(cn.sock);
  }
  connect();
}

TEST_F(HpxDedel, ConflictingUseNamesTheMember) {
  peer.recvframe(LITTLE).send(reply(6, 2550, 2, text(""), LITTLE));
  connect();
  EXPECT_EQ(hpxdedel(nullptr, &req), HPX_RC_CONFLICT);
  // A member notice: "MEMBER", the member request's first 80 bytes, the text of (611, 300).
  ASSERT_EQ(host.inserts_.size(), 3u);
  EXPECT_EQ(host.inserts_[0], "MEMBER");
  EXPECT_EQ(host.inserts_[1], std::string(reinterpret_cast<const char *>(&req), 80));
  EXPECT_EQ(host.inserts_[2], zorhost::Host::render(611, 300, {}));
  EXPECT_FALSE(host.inserts_[2].empty());
}

TEST_F(HpxDedel, NothingIsSentOnABrokenConnectionOrForAnOpenCatalog) {
  connect();
  // A catalog of the member open on the libref.
  member("MYCAT", "CATALOG ");
  hpxcat_t other{}, cat{};
  std::memset(other.name, ' ', 32);
  std::memcpy(other.name, "OTHER", 5);
  other.next = &cat;
  std::memcpy(cat.name, req.name, 32);
  lib.catalogs = &other;
  EXPECT_EQ(hpxdedel(nullptr, &req), HPX_RC_CATOPEN);
  // The connection broke before.
  lib.sock->broken = 1;
  EXPECT_EQ(hpxdedel(nullptr, &req), HPX_RC_FAILED);
  EXPECT_NE(logtext().find("Server has disconnected"), std::string::npos) << logtext();
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
  peer.join();
  EXPECT_TRUE(requests().empty());
}

using HpxDedrd = Dir;

// Reads every entry of the listing: the names and values, until the status that ended it.
struct Read {
  std::vector<std::string> names;
  std::vector<int64_t> values;
  hs_rc_t end = 0;
};
Read readall(hpxdir_t *d) {
  Read out;
  for (int i = 0; i < 10000; ++i) {
    char name[34] = {};
    char value[8];
    void *extra = &out;
    hs_rc_t rc = hpxdedrd(d, name, value, &extra);
    EXPECT_EQ(extra, nullptr);
    if (rc != 0) {
      out.end = rc;
      break;
    }
    int16_t n;
    std::memcpy(&n, name, 2);
    out.names.emplace_back(name + 2, static_cast<size_t>(n));
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | static_cast<uint8_t>(value[k]);
    out.values.push_back(static_cast<int64_t>(v));
  }
  return out;
}

struct Listing {
  hpxdir_t d{};
  char buf[40 * 3];
  explicit Listing(hpxlib_t *lib) {
    d.lib = lib;
    d.id = 9;
    d.capacity = 3;
    d.entries = buf;
  }
};

TEST_F(HpxDedrd, BlocksUntilTheLastOne) {
  peer.recvframe(LITTLE).send(reply(4, 0, 0, entries({"A", "BB", "C"}), LITTLE));
  peer.recvframe(LITTLE).send(reply(4, 0, 1, entries({"D", std::string(32, 'E')}, 3), LITTLE));
  connect();
  Listing l(&lib);
  const Read r = readall(&l.d);
  EXPECT_EQ(r.end, HPX_RC_BROKEN);
  EXPECT_EQ(r.names, (std::vector<std::string>{"A", "BB", "C", "D", std::string(32, 'E')}));
  EXPECT_EQ(r.values, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Exhausted stays exhausted, and asks the server nothing more.
  char name[34], value[8];
  EXPECT_EQ(hpxdedrd(&l.d, name, value, nullptr), HPX_RC_BROKEN);
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
  peer.join();
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  Bytes want;
  fakepeer::put32(want, 4, LITTLE);
  fakepeer::put32(want, 20, LITTLE);
  fakepeer::puttext(want, "METH");
  fakepeer::put32(want, 9, BIG);
  fakepeer::put32(want, 3, BIG);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

TEST_F(HpxDedrd, EmptyLastBlockEndsAtOnceAndServerErrorsMap) {
  peer.recvframe(LITTLE).send(reply(4, 0, 1, entries({}), LITTLE));
  connect();
  Listing l(&lib);
  char name[34], value[8];
  EXPECT_EQ(hpxdedrd(&l.d, name, value, nullptr), HPX_RC_BROKEN);
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
}

TEST_F(HpxDedrd, ServerErrorMaps) {
  peer.recvframe(LITTLE).send(reply(4, 2104, 2, text(""), LITTLE));
  connect();
  Listing l(&lib);
  char name[34], value[8];
  EXPECT_EQ(hpxdedrd(&l.d, name, value, nullptr), HPX_RC_INUSE);
  lib.sock->broken = 1;
  EXPECT_EQ(hpxdedrd(&l.d, name, value, nullptr), HPX_RC_FAILED);
  EXPECT_EQ(msgs(), std::vector<int32_t>{79});
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
}

TEST_F(HpxDedrd, RepliesOutOfBounds) {
  struct Case {
    const char *name;
    Bytes reply;
    hs_rc_t rc;
    bool broken;  // the connection is given up
  };
  Bytes big = fakepeer::replyhdr(4, (256u << 20) + 1, 0, 0, LITTLE);
  Bytes longer = entries({"A"});
  longer.push_back(0);
  Bytes shorter = entries({"A", "B"});
  shorter.resize(shorter.size() - 40);
  Bytes partial;
  fakepeer::put32(partial, 0, BIG);
  fakepeer::put32(partial, 39, BIG);
  partial.resize(partial.size() + 39, 'x');
  const Case cases[] = {
      {"reply above 256 MiB", big, HPX_RC_BROKEN, true},
      {"reply below its header", fakepeer::replyhdr(4, 19, 0, 0, LITTLE), HPX_RC_BROKEN, true},
      {"body longer than its entries", reply(4, 0, 0, longer, LITTLE), HPX_RC_BROKEN, true},
      {"entries past the body", reply(4, 0, 0, shorter, LITTLE), HPX_RC_BROKEN, true},
      {"text past the body", reply(4, 0, 0, Bytes{0, 0, 0, 9, 'a'}, LITTLE), HPX_RC_BROKEN, true},
      {"part of an entry", reply(4, 0, 0, partial, LITTLE), HPX_RC_FAILED, false},
      {"more entries than the buffer", reply(4, 0, 0, entries({"A", "B", "C", "D"}), LITTLE), HPX_RC_FAILED,
       false},
  };
  connect();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zorhost::Host &h = host;
    h.log_.clear();
    h.messages_.clear();
    hpxconn_t cn{};
    std::memcpy(cn.platform, "NT      ", 8);
    std::memcpy(cn.host, "127.0.0.1", 10);
    cn.sock = hpxsocknew(nullptr, nullptr, cn.host, nullptr, HPX_MINBUF);
    hpxlib_t lb{};
    lb.conn = &cn;
    lb.sock = cn.sock;
    lb.shared = 1;
    fakepeer::Peer p;
    p.accept().send(Bytes{1}).recv(4).recvframe(LITTLE).send(c.reply).recvall();
    p.start();
    ASSERT_EQ(hpxdatasock(&lb, 5, p.port()), 0);
    Listing l(&lb);
    char name[34], value[8];
    EXPECT_EQ(hpxdedrd(&l.d, name, value, nullptr), c.rc);
    EXPECT_EQ(lb.sock->broken != 0, c.broken);
    // The data socket breaks together with the connection's main socket.
    EXPECT_EQ(cn.sock->broken != 0, c.broken);
    EXPECT_EQ(l.d.next, nullptr);  // the listing keeps its state
    std::vector<int32_t> ms;
    for (const auto &m : h.messages())
      if (m.set == 611 && m.service != 95) ms.push_back(m.number);
    EXPECT_EQ(ms, std::vector<int32_t>{75});
    hpxsockrelease(lb.sock);
    p.join();
    hpxsockrelease(cn.sock);
  }
  hpxsockrelease(lib.sock);
  lib.sock = conn->sock;
}

}  // namespace
