// The grid cluster methods over a real connection and dispatcher: member removal and delete (the name block
// checked against its length and the 32-character limit, a cluster not deletable as a whole refused), undo
// of a name that is no table and of a cluster that is no grid, the range information of a plain table and of
// a cluster member by member, and the refusal to a user without the right on the cluster.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dafidops.h"
#include "daiocb.h"
#include "daliom.h"
#include "acstore.h"
#include "hpaccess.h"
#include "hpcltest.h"
#include "hpmreq.h"
#include "hpmemq.h"
#include "hpoetest.h"
#include "hsmem.h"
#include "../../sda/tests/dacgrid_fix.h"
#include "xhlib.h"

namespace {

using hpcl::pad;
using hpdom::Assign;
using hpdom::Body;
using hpdom::Conn;
using hpdom::Reply;

int32_t be(const std::string &s, size_t at) { return static_cast<int32_t>(hptest::be32(s, at)); }

// The cluster methods' fixture; the tables of these tests have both columns ranged.
class GridMethods : public hpcl::ClusterMethods {
 protected:
  void table(const char *name, const hpcl::rows_t &rows) { ClusterMethods::table(name, rows, true); }
  // Dynamic cluster CL of T1, T2 and T3 through the create method.
  void cluster() {
    table("T1", {{1, "kiwi"}, {7, "apple"}});
    table("T2", {{30, "fig"}});
    table("T3", {{5, "plum"}, {-2, "date"}, {9, "lime"}});
    Body b;
    const std::string list = pad("T1") + pad("T2") + pad("T3");
    b.i32(static_cast<uint32_t>(id)).fixed("CL", 32).i32(10).i32(static_cast<uint32_t>(list.size()));
    b.b += list;
    b.i32(0);
    ASSERT_EQ(c.call(YCRTCL, b.b), HP_REQ_DONE);
    ASSERT_EQ(c.reply().status(), 0);
  }
  Reply del(Conn &on, int32_t dom, const std::string &cl, int32_t n, const std::string &names) {
    Body b;
    b.i32(static_cast<uint32_t>(dom)).fixed(cl, 32).i32(static_cast<uint32_t>(n)).i32(static_cast<uint32_t>(names.size()));
    b.b += names;
    EXPECT_EQ(on.call(YDELCLGRD, b.b), HP_REQ_DONE);
    return on.reply();
  }
  // The first reply of a grid listing on `on` (the member replies follow it).
  static Reply listing(Conn &on, int32_t dom, const std::string &cl) {
    Body b;
    b.i32(static_cast<uint32_t>(dom)).fixed(cl, 32);
    on.send(YLISTCLGRD, b.b);
    EXPECT_EQ(hpdispatch(on.c.gcb), HP_REQ_DONE);
    return on.reply();
  }
  Reply undo(const std::string &cl) {
    Body b;
    b.i32(static_cast<uint32_t>(id)).fixed(cl, 32);
    EXPECT_EQ(c.call(YUNDOCLGRD, b.b), HP_REQ_DONE);
    return c.reply();
  }
  std::vector<std::string> listed(const char *cl) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(cl));
    std::memcpy(m.name, cl, m.len);
    da_memname_t *names = nullptr;
    int32_t count = 0, cap = 0;
    uint32_t flags = 0;
    std::vector<std::string> out;
    EXPECT_EQ(daclist(lib, &m, &names, &count, &cap, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    for (int32_t i = 0; i < count; ++i) out.emplace_back(names[i].name, names[i].len);
    hsfree(names);
    return out;
  }
  Reply gridinfo(int32_t table) {
    Body b;
    b.i32(static_cast<uint32_t>(table)).i32(0);
    EXPECT_EQ(c.call(YGRIDINFO, b.b), HP_REQ_DONE);
    return c.reply();
  }
};

TEST_F(GridMethods, RemovalAndDeleteOfACluster) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  // The name block: each name NUL-ended inside its length, at most 32 characters.
  EXPECT_EQ(del(c, id, "CL", 1, "T1X").status(), static_cast<int32_t>(0x80000344));
  EXPECT_EQ(del(c, id, "CL", 1, std::string(33, 'T') + std::string(1, '\0')).status(), static_cast<int32_t>(0x80000344));
  EXPECT_EQ(del(c, id, "CL", 2, std::string("T1") + '\0').status(), static_cast<int32_t>(0x80000344));
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));
  // A name given twice is refused before anything changes.
  EXPECT_EQ(del(c, id, "CL", 2, std::string("T2") + '\0' + "t2" + '\0').status(), static_cast<int32_t>(0x80000011));
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));
  testing::internal::CaptureStdout();
  const Reply r = del(c, id, "CL", 1, std::string("T1") + '\0');
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("AUDIT: "), std::string::npos) << log;
  EXPECT_EQ(r.kind(), 125);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T2", "T3"}));
  EXPECT_TRUE(exists("T1"));
  // N = 0: a cluster that is not deletable as a whole stays.
  EXPECT_EQ(del(c, id, "CL", 0, "").status(), static_cast<int32_t>(0x8000022e));
  EXPECT_TRUE(exists("CL"));
  EXPECT_EQ(del(c, id, "NONE", 0, "").status(), static_cast<int32_t>(0x800003aa));
}

TEST_F(GridMethods, UndoOfNoTableAndOfAClusterThatIsNoGrid) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  EXPECT_EQ(undo("NOPE").status(), static_cast<int32_t>(0x8000037c));
  testing::internal::CaptureStdout();
  EXPECT_EQ(undo("CL").status(), static_cast<int32_t>(0x80000220));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("AUDIT: "), std::string::npos) << log;
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));
}

TEST_F(GridMethods, ChangesRefusedToAUserWithoutTheRight) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  Conn other("OTHER");
  Assign a;
  a.path = dom;
  const int32_t oid = other.assign(a);
  ASSERT_GT(oid, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(del(other, oid, "CL", 0, "").status(), static_cast<int32_t>(0x8000039e));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("AUDIT: "), std::string::npos) << log;
  EXPECT_EQ(del(other, oid, "CL", 1, std::string("T1") + '\0').status(), static_cast<int32_t>(0x8000039e));
  Body b;
  b.i32(static_cast<uint32_t>(oid)).fixed("CL", 32);
  ASSERT_EQ(other.call(YUNDOCLGRD, b.b), HP_REQ_DONE);
  EXPECT_EQ(other.reply().status(), static_cast<int32_t>(0x8000039e));
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));
}

// Rights from the library's ACL store, not from ownership: a user whose profile on the cluster grants READ
// lists it (a dynamic cluster: its members without locations) and is refused its removal and undo
// (0x8000039e, not audited); a user whose profile grants CONTROL removes a member, audited.
TEST_F(GridMethods, RightsFromACLStoreRecords) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  hp_yhehdl_t *h = hpyheget(c.c.gcb, id, __FILE__, __LINE__);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h->acl, nullptr);
  acl_handle *acl = static_cast<acl_handle *>(h->acl);
  hp_usertok_t owner;
  std::memcpy(owner.b, c.c.gcb->token, 28);
  char k[80];
  acpkres("CL", 2, "DATA    ", k);
  ASSERT_EQ(acrsapd(acl, &owner, &owner, 1, k, 0, 0), 0);  // no universal rights
  ASSERT_EQ(acprapd(acl, &owner, &owner, 1, k, "OTHER   ", HP_AL_READ), 0);
  Conn other("OTHER");
  Assign a;
  a.path = dom;
  const int32_t oid = other.assign(a);
  ASSERT_GT(oid, 0);
  const Reply lr = listing(other, oid, "CL");
  ASSERT_EQ(lr.kind(), 123) << std::hex << lr.status();
  EXPECT_EQ(be(lr.raw, 52), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(other.reply().kind(), 124);
  testing::internal::CaptureStdout();
  EXPECT_EQ(del(other, oid, "CL", 1, std::string("T1") + '\0').status(), static_cast<int32_t>(0x8000039e));
  Body u;
  u.i32(static_cast<uint32_t>(oid)).fixed("CL", 32);
  ASSERT_EQ(other.call(YUNDOCLGRD, u.b), HP_REQ_DONE);
  EXPECT_EQ(other.reply().status(), static_cast<int32_t>(0x8000039e));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log.find("AUDIT: "), std::string::npos) << log;
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T1", "T2", "T3"}));

  // A user whose profile grants CONTROL.
  ASSERT_EQ(acprapd(acl, &owner, &owner, 1, k, "THIRD   ", HP_AL_READ | HP_AL_CONTROL), 0);
  Conn third("THIRD");
  const int32_t tid = third.assign(a);
  ASSERT_GT(tid, 0);
  testing::internal::CaptureStdout();
  const Reply d = del(third, tid, "CL", 1, std::string("T1") + '\0');
  log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(d.kind(), 125) << std::hex << d.status() << log;
  EXPECT_NE(log.find("User=THIRD"), std::string::npos) << log;
  EXPECT_NE(log.find("Res=CL.DATA"), std::string::npos) << log;
  EXPECT_EQ(listed("CL"), (std::vector<std::string>{"T2", "T3"}));
}

TEST_F(GridMethods, RangeInformationOfATableAndOfACluster) {
  ASSERT_NO_FATAL_FAILURE(cluster());
  ASSERT_NO_FATAL_FAILURE(table("T9", {{5, "plum"}, {-2, "date"}, {9, "lime"}}));
  hpoe::Open o;
  o.dom = id;
  o.name = "T9";
  const hpoe::Opened t = hpoe::open(c, o);
  ASSERT_GT(t.id, 0) << std::hex << t.reply.status();
  Reply r = gridinfo(t.id);
  ASSERT_EQ(r.kind(), 133) << std::hex << r.status();
  // A plain table: no members, two kept columns, one value of each (8 + 10 bytes).
  EXPECT_EQ(be(r.raw, 20), 0);
  EXPECT_EQ(be(r.raw, 24), 0);
  EXPECT_EQ(be(r.raw, 28), 2);
  EXPECT_EQ(be(r.raw, 32), 8);
  int32_t cols[2];
  std::memcpy(cols, r.raw.data() + 36, 8);
  EXPECT_EQ(cols[0], 1);
  EXPECT_EQ(cols[1], 2);
  EXPECT_EQ(be(r.raw, 44), 18);
  EXPECT_EQ(r.raw.substr(48 + 8, 10), pad("date", 10));
  EXPECT_EQ(be(r.raw, 66), 18);
  EXPECT_EQ(r.raw.substr(70 + 8, 10), pad("plum", 10));
  EXPECT_EQ(r.length(), 44 + 8 + 36);
  EXPECT_EQ(r.raw.size(), static_cast<size_t>(44 + 8 + 36));

  // The cluster: three members, each member's values together.
  o.name = "CL";
  const hpoe::Opened cl = hpoe::open(c, o);
  ASSERT_GT(cl.id, 0) << cl.reply.kind() << " " << std::hex << cl.reply.status();
  // A cluster's member records follow its open: everything it sent is waiting on the connection.
  for (;;) {
    pollfd pf{c.c.peer, POLLIN, 0};
    if (::poll(&pf, 1, 0) != 1 || (pf.revents & POLLIN) == 0) break;
    (void)c.reply();
  }
  r = gridinfo(cl.id);
  ASSERT_EQ(r.kind(), 133) << std::hex << r.status();
  EXPECT_EQ(be(r.raw, 20), 3);
  EXPECT_EQ(be(r.raw, 24), 96);
  EXPECT_EQ(r.raw.substr(28, 96), pad("T1") + pad("T2") + pad("T3"));
  EXPECT_EQ(be(r.raw, 124), 2);
  const size_t lo = 124 + 8 + 8;
  EXPECT_EQ(be(r.raw, lo), 3 * 18);
  EXPECT_EQ(r.raw.substr(lo + 4 + 8, 10), pad("apple", 10));
  EXPECT_EQ(r.raw.substr(lo + 4 + 18 + 8, 10), pad("fig", 10));
  EXPECT_EQ(r.raw.substr(lo + 4 + 36 + 8, 10), pad("date", 10));
  EXPECT_EQ(r.raw.size(), static_cast<size_t>(44 + 96 + 8 + 2 * 54));
}

// The listing of a grid cluster whose members have two locations each: the cluster reply, then one reply per
// member with its node, service and host names (each block two NUL-ended texts) and its physical paths.
TEST_F(GridMethods, ListingGivesEveryMembersLocations) {
  const std::string p1 = "HOST='h1' SERV='5190' DBQ='d1'", p2 = "SERVER=h2.5191 DBQ='d2'";
  const std::string phys = std::string("/srv/a") + '\0' + "/srv/b" + '\0';
  ASSERT_NO_FATAL_FAILURE(dactest::grid_cluster(
      lib, {{"M1", {p1, p2}}, {"M2", {p2, p1}}},
      [&](da_openreq_t *r) { std::memcpy(r->owner, c.c.gcb->token, 28); }, {phys, phys}));
  const Reply head = listing(c, id, "G");
  ASSERT_EQ(head.kind(), 123) << std::hex << head.status();
  EXPECT_EQ(head.length(), 72);
  EXPECT_EQ(head.raw.substr(20, 32), pad("G"));
  EXPECT_EQ(be(head.raw, 52), 2);
  const std::string z(1, '\0');
  // The engine's parser reads an unquoted SERVER host as a word in upper case.
  const struct {
    const char *name;
    std::string nodes, services, hosts;
  } want[] = {{"M1", "d1" + z + "d2" + z, "5190" + z + "5191" + z, "h1" + z + "H2" + z},
              {"M2", "d2" + z + "d1" + z, "5191" + z + "5190" + z, "H2" + z + "h1" + z}};
  for (const auto &w : want) {
    SCOPED_TRACE(w.name);
    const Reply r = c.reply();
    ASSERT_EQ(r.kind(), 124) << std::hex << r.status();
    EXPECT_EQ(r.raw.substr(20, 32), pad(w.name));
    EXPECT_EQ(be(r.raw, 52), 2);
    size_t at = 56;
    for (const std::string *blk : {&w.nodes, &w.services, &w.hosts, &phys}) {
      ASSERT_EQ(be(r.raw, at), static_cast<int32_t>(blk->size()));
      EXPECT_EQ(r.raw.substr(at + 4, blk->size()), *blk);
      at += 4 + blk->size();
    }
    EXPECT_EQ(r.raw.substr(at), std::string(8, '\0'));
    EXPECT_EQ(static_cast<size_t>(r.length()), r.raw.size());
  }
}

}  // namespace

namespace {

// The path resolver over the storage engine module: an option text's host, service and node names; a text
// the engine cannot parse 0x80010003.
TEST(GridPaths, ResolverReadsHostServiceAndNode) {
  Conn c;  // the host layer started as a connection starts it
  xh_conndesc_t d;
  const std::string t = "HOST='host1' SERV='7001' DBQ='dom'";
  ASSERT_EQ(xhllist("VORNENG ", t.data(), static_cast<int32_t>(t.size()), &d), 0);
  EXPECT_EQ(std::string(d.host, static_cast<size_t>(d.hostlen)), "host1");
  EXPECT_EQ(std::string(d.service, static_cast<size_t>(d.servlen)), "7001");
  EXPECT_EQ(std::string(d.node, static_cast<size_t>(d.nodelen)), "dom");
  const std::string bad = "HOST=";
  EXPECT_EQ(xhllist("VORNENG ", bad.data(), static_cast<int32_t>(bad.size()), &d), hs_rc(0x80010003));
  EXPECT_EQ(d.hostlen, 0);
}

}  // namespace
