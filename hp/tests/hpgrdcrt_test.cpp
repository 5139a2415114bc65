// The grid cluster create conversation over a real connection and dispatcher, with the member copies in real
// libraries behind the stub engine module (a path that is no directory answers as an unreachable server):
// the intermediate and final replies, members opened on the first path that answers, the refusals (a member
// without a reachable path, no path at all, a user without the library right), the slot capacity, the codec
// a compressing engine reports, and a member request larger than the first read whole.
#include "hpcltest.h"

#include <thread>

#include "../../sda/tests/dacgrid_fix.h"
#include "dacgrid.h"
#include "dacgriddel.h"
#include "hpcrtclgrd.h"
#include "hpsock.h"
#include "stubroot.h"
#include "dacgridcr.h"

namespace {

using namespace hpcl;

constexpr uint32_t kAddOp = 0x2;  // add to an existing grid cluster

// The column definitions of the member tables (ID, TAG).
hs_rc_t test_vars(xo_member_t *, dac_gridvars_t *out) {
  dactest::Cols c;
  for (da_namestr_t d : c.d) {
    out->texts.emplace_back(d.name, static_cast<size_t>(d.namelen));
    d.name = out->texts.back().c_str();
    out->defs.push_back(d);
  }
  return 0;
}

class GridCreateMethod : public ClusterMethods {
 protected:
  dactest::GridBridge bridge;
  stub_state *eng = nullptr;
  std::string nowhere;  // a path no server answers

  void SetUp() override {
    ClusterMethods::SetUp();
    if (HasFatalFailure()) return;
    setenv("VORNROOT", stubroot::root().c_str(), 1);
    xh_engent_t *e = nullptr;
    ASSERT_EQ(xhloadeng("VORNENG ", &e), 0);
    eng = stubroot::state("vorneng");
    ASSERT_NE(eng, nullptr);
    eng->gridops = &bridge.ops;
    bridge.setgrid = true;
    // The stub engine gives no column descriptors of its grid members: their columns are those of the
    // member tables, as the storage tests give them.
    dacgridvarsfn = test_vars;
    nowhere = tmp.path + "/nowhere";
  }
  void TearDown() override {
    dacgridlibterm();
    dacgridvarsfn = nullptr;
    if (eng != nullptr) eng->gridops = nullptr;
    ClusterMethods::TearDown();
  }
  // One member request of the conversation.
  std::string request(uint32_t ops, const std::string &cl, int32_t n, const std::string &member,
                      const std::vector<std::string> &paths, const std::string &label = "") {
    std::string block;
    for (const std::string &p : paths) block += p + std::string(1, '\0');
    Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i32(ops).fixed(cl, 32).i32(static_cast<uint32_t>(n)).fixed(member, 32);
    b.i32(static_cast<uint32_t>(paths.size())).i32(static_cast<uint32_t>(block.size()));
    b.b += block;
    b.fixed(label, 32);
    hp_methhdr_t h{YCRTCLGRD, static_cast<int32_t>(12 + b.b.size()), {'M', 'E', 'T', 'H'}};
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + b.b;
  }
  // Sends the requests from a writer thread while the server runs the conversation, then reads up to
  // `replies` replies: a status reply ends the conversation, and the requests it left unread are drained so
  // that the connection is clean for the next one.
  std::vector<Reply> converse(const std::vector<std::string> &reqs, size_t replies) {
    std::string all;
    for (const std::string &r : reqs) all += r;
    std::thread w([&] { hptest::writeall(c.c.peer, all.data(), all.size()); });
    EXPECT_EQ(hpdispatch(c.c.gcb), HP_REQ_DONE);
    std::vector<Reply> out;
    for (size_t i = 0; i < replies; ++i) {
      out.push_back(c.reply());
      if (out.back().kind() != 121 || out.back().status() != 0) break;
    }
    if (out.size() < replies) {
      // Unread member requests: the dispatcher would take them for new conversations; read them off here.
      size_t sent = 0;
      for (size_t i = 0; i < out.size(); ++i) sent += reqs[i].size();
      std::vector<char> sink(all.size() - sent);
      const int64_t got = hpsnrecvs(c.c.gcb->sock, sink.data(), static_cast<int64_t>(sink.size()));
      EXPECT_EQ(got, static_cast<int64_t>(sink.size()));
    }
    w.join();
    return out;
  }
  // The grid cluster's slot capacity and codec, read back through an input open.
  void cluster(const char *name, int32_t *slots, std::string *codec, uint32_t *flags) {
    da_openreq_t r = datest::request(name, 0);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &fid), 0);
    ASSERT_NE(fid->cfcb, nullptr);
    *slots = fid->cfcb->nslots();
    *codec = std::string(fid->hdr->conv, 8);
    *flags = fid->hdr->flags;
    EXPECT_EQ(DACLOSE(fid), 0);
  }
  // The member names of grid cluster `name` as the grid listing gives them.
  std::vector<std::string> gridmembers(const char *name) {
    da_memname_t m;
    m.len = static_cast<uint16_t>(std::strlen(name));
    std::memcpy(m.name, name, m.len);
    da_memname_t *names = nullptr;
    int32_t count = 0;
    da_fid_t *fid = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(dacgridlist(lib, &m, &names, &count, nullptr, nullptr, nullptr, nullptr, nullptr, &fid), 0);
    for (int32_t i = 0; i < count; ++i) out.emplace_back(names[i].name, names[i].len);
    hsfree(names);
    if (fid != nullptr) {
      EXPECT_EQ(dacgridclose(fid), 0);
    }
    return out;
  }
  int forced(int32_t code) const {
    int n = 0;
    for (const auto &f : bridge.forces) n += f.code == code;
    return n;
  }
};

TEST_F(GridCreateMethod, ThreeMembersTwoPathsEach) {
  const std::string d1 = tmp.sub("p1"), d2 = tmp.sub("p2"), d3 = tmp.sub("p3");
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d1, "M1", 1, 5));
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d2, "M2", 6, 7));
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d3, "M3", 13, 3));
  testing::internal::CaptureStdout();
  // M1's second path and M2's first path answer no server; M3 has a copy on both paths of its list.
  const std::string d3b = tmp.sub("p3b");
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d3b, "M3", 13, 3));
  std::vector<Reply> r = converse({request(0x20, "G", 3, "M1 ignored", {d1, nowhere}, "LABEL1"),
                                   request(0x20, "G", 3, "M2", {nowhere, d2}), request(0x20, "G", 3, "M3", {d3, d3b})},
                                  3);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.size(), 3u);
  for (const Reply &x : r) {
    EXPECT_EQ(x.kind(), 121) << std::hex << x.status() << log;
    EXPECT_EQ(x.length(), 24);
    EXPECT_EQ(x.status(), 0);
  }
  EXPECT_TRUE(exists("G")) << log;
  EXPECT_NE(log.find("hpcrtclgrd: validate_member xoopen failed on M1"), std::string::npos) << log;
  EXPECT_NE(log.find("hpcrtclgrd: validate_member xoopen failed on M2"), std::string::npos) << log;
  EXPECT_NE(log.find("Res=G.DATA"), std::string::npos) << log;
  EXPECT_NE(log.find("Access=(CREATE.OUTPUT) Perms=(CONTROL.CONTROL)"), std::string::npos) << log;
  // Every reachable copy joined the grid: M1 and M2 once, M3 on both paths.
  EXPECT_EQ(forced(999), 4) << log;
  int32_t slots = 0;
  std::string codec;
  uint32_t flags = 0;
  ASSERT_NO_FATAL_FAILURE(cluster("G", &slots, &codec, &flags));
  EXPECT_EQ(slots, 100);
  EXPECT_EQ(flags & 0x1u, 0u);  // no member compresses
  // The name is taken now.
  r = converse({request(0, "G", 1, "M1", {d1})}, 1);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000037cu);
}

// Members added to an existing grid cluster need CONTROL on it, are audited as an add, and join after the
// last member.
TEST_F(GridCreateMethod, AddToAnExistingGridCluster) {
  const std::string d1 = tmp.sub("p1"), d2 = tmp.sub("p2"), d3 = tmp.sub("p3");
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d1, "M1", 1, 5));
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d2, "M2", 6, 7));
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d3, "M3", 13, 3));
  ASSERT_EQ(converse({request(0, "G", 1, "M1", {d1})}, 1)[0].kind(), 121);
  // No such cluster to add to.
  std::vector<Reply> r = converse({request(kAddOp, "NOPE", 1, "M2", {d2})}, 1);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), static_cast<uint32_t>(hpwirestat(hs_rc(0x80000225))));
  as_user("INTRUDER");
  r = converse({request(kAddOp, "G", 1, "M2", {d2})}, 1);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000039eu);
  as_user("TESTER");
  EXPECT_EQ(gridmembers("G"), (std::vector<std::string>{"M1"}));
  testing::internal::CaptureStdout();
  r = converse({request(kAddOp, "G", 2, "M2", {nowhere, d2}), request(kAddOp, "G", 2, "M3", {d3})}, 2);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.size(), 2u);
  for (const Reply &x : r) EXPECT_EQ(x.kind(), 121) << std::hex << x.status() << log;
  EXPECT_NE(log.find("Res=G.DATA"), std::string::npos) << log;
  EXPECT_NE(log.find("Access=(ADDCL.UPDATE) Perms=(CONTROL.CONTROL)"), std::string::npos) << log;
  EXPECT_EQ(gridmembers("G"), (std::vector<std::string>{"M1", "M2", "M3"}));
  // Both added copies joined the grid (M1's join came with the create).
  EXPECT_EQ(forced(999), 3);
}

TEST_F(GridCreateMethod, MemberWithoutAReachablePathFailsTheRequest) {
  const std::string d1 = tmp.sub("p1");
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d1, "M1", 1, 5));
  const int before = dacgridlibcount();
  std::vector<Reply> r =
      converse({request(0, "G", 2, "M1", {d1}), request(0, "G", 2, "M2", {nowhere, nowhere + "2"})}, 2);
  EXPECT_EQ(r[0].kind(), 121);
  EXPECT_EQ(static_cast<uint32_t>(r[1].status()), 0x8000037cu);
  EXPECT_FALSE(exists("G"));
  EXPECT_EQ(forced(999), 0);
  // The libraries assigned for the request are gone again.
  EXPECT_EQ(dacgridlibcount(), before);
  // A member request with no path at all is refused the same way.
  r = converse({request(0, "G", 1, "M1", {})}, 1);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000037cu);
  EXPECT_FALSE(exists("G"));
  // No member at all.
  r = converse({request(0, "G", 0, "M1", {d1})}, 1);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000033du);
}

TEST_F(GridCreateMethod, RefusedToAUserWithoutTheLibraryRight) {
  // A domain with an owner: making a cluster in it needs CONTROL on its library resource.
  Assign a;
  a.path = dom;
  a.owner = "TESTER";
  a.libref = "OWNED";
  const int32_t owned = c.assign(a);
  ASSERT_GT(owned, 0);
  id = owned;
  const std::string d1 = tmp.sub("p1");
  ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d1, "M1", 1, 5));
  as_user("INTRUDER");
  std::vector<Reply> r = converse({request(0, "G", 1, "M1", {d1})}, 1);
  EXPECT_EQ(static_cast<uint32_t>(r[0].status()), 0x8000039eu);
  EXPECT_FALSE(exists("G"));
  EXPECT_EQ(bridge.forces.size(), 0u);
  as_user("TESTER");
  r = converse({request(0, "G", 1, "M1", {d1})}, 1);
  EXPECT_EQ(r[0].kind(), 121) << std::hex << r[0].status();
  EXPECT_TRUE(exists("G"));
}

TEST_F(GridCreateMethod, CapacityCodecAndALargeLaterRequest) {
  const std::string d = tmp.sub("p");
  std::vector<std::string> reqs;
  for (int i = 0; i < 150; ++i) {
    const std::string n = "M" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(dactest::grid_table(d, n.c_str(), i, 1));
  }
  bridge.compress["M0"] = "YES";
  // The second member's request carries a long path no server answers before its own: larger than the
  // connection's receive buffer, which the dispatcher sized for the first request (a path list must fit
  // one string-pool page of the cluster, so the list stays below 4 KiB).
  std::vector<std::string> many;
  many.push_back(nowhere + std::string(4000 - nowhere.size() - d.size(), 'x'));
  many.push_back(d);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 150; ++i)
    reqs.push_back(request(0, "G", 150, "M" + std::to_string(i), i == 1 ? many : std::vector<std::string>{d}));
  ASSERT_GT(reqs[1].size(), static_cast<size_t>(c.c.gcb->rcvsize) + 12);
  std::vector<Reply> r = converse(reqs, 150);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.size(), 150u);
  for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i].kind(), 121) << i << std::hex << " " << r[i].status();
  int32_t slots = 0;
  std::string codec;
  uint32_t flags = 0;
  ASSERT_NO_FATAL_FAILURE(cluster("G", &slots, &codec, &flags));
  EXPECT_EQ(slots, 200);
  EXPECT_EQ(codec, "VORNRLC2");
  EXPECT_NE(flags & 0x1u, 0u);
  EXPECT_NE(log.find("hpcrtclgrd: validate_member xoopen failed on M1"), std::string::npos);
}

}  // namespace
