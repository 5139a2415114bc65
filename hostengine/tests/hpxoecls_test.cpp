// The member close against the fake peer: the wait for deferred indexes with a progress header and a failed
// index, the close request's fields, and the close statistics: compression gain, duplicate keys and the
// member that received the duplicates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "hpxdsopts.h"
#include "hpxmem.h"
#include "hpxoecls.h"
#include "hpxoeopn.h"
#include "mesgridc.h"
#include "mesgriddist.h"
#include "oereply.h"
#include "peerlib.h"

namespace {

using fakepeer::Bytes;
using fakepeer::LITTLE;
using oereply::fixed;
using oereply::i32;
using oereply::i64;

struct HpxOecls : peerlib::PeerLib {
  // An update-open handle of member LIB.CARS (ID 7) with two deferred indexes.
  hpxmem_t *handle() {
    auto *m = static_cast<hpxmem_t *>(mcnalloc(sizeof(hpxmem_t)));
    std::memset(m, 0, sizeof *m);
    m->lib = &lib;
    m->mid = 7;
    m->oflags = 4;
    m->rowlen = 16;
    m->nasyncidx = 2;
    std::memcpy(m->memid, "LIB     ", 8);
    const int16_t n = 4;
    std::memcpy(m->memid + offsetof(hpxmemreq_t, namelen), &n, 2);
    std::memset(m->memid + offsetof(hpxmemreq_t, name), ' ', 32);
    std::memcpy(m->memid + offsetof(hpxmemreq_t, name), "CARS", 4);
    std::memcpy(m->xstamp, "XSTAMP01", 8);
    std::memcpy(m->clsattr, "ATTR    ", 8);
    m->clslabellen = 5;
    std::memcpy(m->clslabel, "Cars!", 5);
    return m;
  }
  static Bytes idxrec(const std::string &name, int32_t last, const std::string &text) {
    Bytes b;
    fixed(b, name, 32);
    i32(b, last);
    oereply::text(b, text);
    return b;
  }
  static Bytes closereply(int64_t dups, const std::string &dupname, double gain) {
    Bytes b;
    oereply::text(b, "");
    i64(b, 0);
    i64(b, dups);
    fixed(b, dupname, 32);
    i64(b, 0);
    fixed(b, "KEYIDX", 32);
    uint64_t bits;
    std::memcpy(&bits, &gain, 8);
    i64(b, static_cast<int64_t>(bits));
    return b;
  }
};

TEST_F(HpxOecls, FailedDeferredIndexNaNGainAndDuplicatesMember) {
  peer.recvframe(LITTLE)
      .send(fakepeer::replyhdr(static_cast<uint32_t>(-1), 20, 0, 0, LITTLE))
      .send(fakepeer::reply(19, idxrec("IDXA", 0, ""), 0, 0, LITTLE))
      .send(fakepeer::reply(19, idxrec("IDXB", 1, "Duplicate key"), 0, 2, LITTLE))
      .recvframe(LITTLE)
      .send(fakepeer::reply(12, closereply(4, "DUPS", std::numeric_limits<double>::quiet_NaN()), 0, 0, LITTLE));
  connect();
  hpxmrec_t rec{};
  rec.mem = handle();
  EXPECT_EQ(hpxoecls(&rec, 1), HPX_RC_FAILED);
  EXPECT_EQ(rec.mem, nullptr);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), 16u);
  // The close: 50 bytes and the label, the close flag 1, the sort word, no keys, the attribute.
  const Bytes &c = got[1];
  ASSERT_EQ(c.size(), 55u);
  EXPECT_EQ(fakepeer::get32(c.data() + 12, fakepeer::BIG), 7u);
  EXPECT_EQ(fakepeer::get32(c.data() + 16, fakepeer::BIG), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()) + 20, 8), "XSTAMP01");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()) + 38, 8), "ATTR    ");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()) + 50, 5), "Cars!");
  const auto m = msgs();
  for (int32_t n : {80, 227, 134}) EXPECT_NE(std::find(m.begin(), m.end(), n), m.end()) << n;
  const auto ins = inserts();
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins.back().substr(0, 27), "VRN ASYNC operation failure");
  std::lock_guard<std::mutex> l(host.mu);
  EXPECT_EQ(host.settings["VORNUSDS"], "LIB.DUPS" + std::string(28, ' '));
}

TEST_F(HpxOecls, ZeroGainNoDuplicatesAndNoIndexWait) {
  peer.recvframe(LITTLE).send(fakepeer::reply(12, closereply(0, "", 0.0), 0, 0, LITTLE));
  connect();
  hpxmrec_t rec{};
  rec.mem = handle();
  rec.mem->nasyncidx = 0;
  EXPECT_EQ(hpxoecls(&rec, 0), 0);
  const auto m = msgs();
  EXPECT_EQ(std::find(m.begin(), m.end(), 227), m.end());
  EXPECT_EQ(std::find(m.begin(), m.end(), 134), m.end());
  EXPECT_EQ(requests().size(), 1u);
}

// The location text of a grid member: each text value quoted with the quote character it lacks; a value
// holding both cannot be quoted whole and is refused.
TEST_F(HpxOecls, GridLocationQuotesEachValue) {
  struct Case {
    const char *domain, *host;
    int32_t port;
    const char *want;  // null: refused
  } const cases[] = {
      {"/data/n1", "node1", 5200, "dbq='/data/n1' host='node1' serv='5200' user='anonymous'"},
      {"/data/o'n", "node2", 1, "dbq=\"/data/o'n\" host='node2' serv='1' user='anonymous'"},
      {"/d", "a\"b", 7, "dbq='/d' host='a\"b' serv='7' user='anonymous'"},
      {"", "", 0, "dbq='' host='' serv='0' user='anonymous'"},
      {"/x' host='evil\"", "h", 9, nullptr},
      {"/d", "h'\"", 9, nullptr},
  };
  for (const Case &c : cases) {
    mesgridnode_t n{};
    n.domain = const_cast<char *>(c.domain);
    n.domainlen = static_cast<int32_t>(std::strlen(c.domain));
    n.host = const_cast<char *>(c.host);
    n.hostlen = static_cast<int32_t>(std::strlen(c.host));
    n.port = c.port;
    char out[500];
    const int32_t len = hpxgridloc(out, sizeof out, &n);
    if (c.want == nullptr) {
      EXPECT_EQ(len, -1) << c.domain << " " << c.host;
    } else {
      ASSERT_EQ(len, static_cast<int32_t>(std::strlen(c.want))) << c.want;
      EXPECT_EQ(std::string(out), c.want);
    }
  }
  // A text that does not fit its buffer is refused too.
  mesgridnode_t n{};
  n.domain = const_cast<char *>("/data/n1");
  n.domainlen = 8;
  char small[20];
  EXPECT_EQ(hpxgridloc(small, sizeof small, &n), -1);
}

// Each member of the grid's distribution is registered with its location, the member's handle ID and the
// flags of its open mode; a member the server refuses or whose location cannot be quoted (nothing sent) is
// logged and the others go on.
TEST_F(HpxOecls, GridMembersAreRegisteredOneByOne) {
  peer.recvframe(LITTLE)
      .send(fakepeer::reply(12, Bytes{0, 0, 0, 0}, 0, 0, LITTLE))
      .recvframe(LITTLE)
      .send(fakepeer::reply(12, fakepeer::msgblock(std::string("no room", 8)), 1234, 2, LITTLE));
  connect();
  char d1[] = "/data/n1", d2[] = "/data/o'n", d3[] = "/x'\"y", h[] = "node1";
  mesgridnode_t nodes[3]{};
  char *domains[3] = {d1, d2, d3};
  for (int i = 0; i < 3; ++i) {
    nodes[i].domain = domains[i];
    nodes[i].domainlen = static_cast<int32_t>(std::strlen(domains[i]));
    nodes[i].host = h;
    nodes[i].hostlen = 5;
    nodes[i].port = 5200 + i;
  }
  mesgriddistent_t ents[3]{};
  for (int i = 0; i < 3; ++i) {
    std::snprintf(ents[i].name, sizeof ents[i].name, "CARS_%d", i);
    ents[i].node = &nodes[i];
  }
  mesgriddist_t dist{3, ents, 4, "CARS"};
  hpxmrec_t rec{};
  rec.mem = handle();
  rec.mem->oflags = 2;
  hpxoeclsgrid(&rec, rec.mem, &dist);
  const std::string pad(26, ' ');
  // The refusal's text goes to the host as the insert of the failure, then the member is logged.
  const std::vector<std::string> want = {
      "no room",
      "ERROR: GRID CREATE LIBNAME at iteration 1 of total 3 member CARS_1" + pad +
          "  dbq=\"/data/o'n\" host='node1' serv='5201' user='anonymous'.",
      "ERROR: GRID CREATE LIBNAME at iteration 2 of total 3 member CARS_2" + pad + "  .",
  };
  EXPECT_EQ(host.log(), want);
  hpxmemfree(rec.mem);
  const auto got = requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string loc = "dbq='/data/n1' host='node1' serv='5200' user='anonymous'";
  const Bytes &c = got[0];
  ASSERT_EQ(c.size(), 132u + loc.size() + 1);
  EXPECT_EQ(fakepeer::get32(c.data(), LITTLE), 106u);
  EXPECT_EQ(fakepeer::get32(c.data() + 16, fakepeer::BIG), 7u);          // the member's handle ID
  EXPECT_EQ(fakepeer::get32(c.data() + 20, fakepeer::BIG), 4u | 0x20u);  // output open, a named table
  const auto *p = reinterpret_cast<const char *>(c.data());
  EXPECT_EQ(std::string(p + 24, 32), "CARS" + std::string(28, ' '));
  EXPECT_EQ(fakepeer::get32(c.data() + 56, fakepeer::BIG), 3u);
  EXPECT_EQ(std::string(p + 60, 32), "CARS_0" + pad);
  EXPECT_EQ(fakepeer::get32(c.data() + 92, fakepeer::BIG), 1u);
  EXPECT_EQ(fakepeer::get32(c.data() + 96, fakepeer::BIG), loc.size() + 1);
  EXPECT_EQ(std::string(p + 100, loc.size() + 1), loc + std::string(1, '\0'));
  EXPECT_EQ(std::string(p + 101 + loc.size(), 32), "CARS" + std::string(28, ' '));
}

// A distributed output member whose grid table was never opened: its grid record is freed, no member is
// registered, and the member is closed on the server as any other.
TEST_F(HpxOecls, DistributedOutputWithoutGridTable) {
  peer.recvframe(LITTLE).send(fakepeer::reply(12, closereply(0, "", 0.0), 0, 0, LITTLE));
  connect();
  lib.gridmark = 1;
  lib.gridlib = mcnalloc(sizeof(mesgridlib_t));
  std::memset(lib.gridlib, 0, sizeof(mesgridlib_t));
  hpxmrec_t rec{};
  rec.mem = handle();
  rec.mem->nasyncidx = 0;
  rec.mem->oflags = 2;
  rec.mem->gridtab = mcnalloc(sizeof(mesgridtab_t));
  std::memset(rec.mem->gridtab, 0, sizeof(mesgridtab_t));
  EXPECT_EQ(hpxoecls(&rec, 0), 0);
  EXPECT_EQ(rec.mem, nullptr);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_TRUE(host.log().empty());
}

}  // namespace
