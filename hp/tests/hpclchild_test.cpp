// The cluster methods on the client connection of a real data server child: a cluster created of two
// tables, listed with the client's acknowledgement sent once the first reply has arrived, widened by the
// modify request and listed again with the new ranged column.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hpchild.h"

namespace {

using namespace hpchild;

std::string pad(const std::string &s, size_t n = 32) {
  std::string f = s.substr(0, n);
  f.resize(n, ' ');
  return f;
}

TEST(ClusterChild, CreateListAndModifyOnTheClientConnection) {
  std::string dir = ::testing::TempDir() + "clchild_domain_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  hpdom::mktable(dir, "P1", false, "JOHN");
  hpdom::mktable(dir, "P2", false, "JOHN");
  Level level;
  Child c(level, true);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  sendpkt(c.base, packet("JOHN    "));
  ASSERT_EQ(hptest::readn(c.clnt, 60).size(), 60u) << c.out();
  auto call = [&](int id, const std::string &body) {
    std::string s = meth(id, body);
    hptest::writeall(c.clnt, s.data(), s.size());
  };
  auto reply = [&] {
    hpdom::Reply r;
    r.raw = hptest::readn(c.clnt, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(c.clnt, static_cast<size_t>(r.length() - 20));
    return r;
  };
  hpdom::Assign a;
  a.path = dir;
  call(YHELAS, a.body());
  hpdom::Reply r = reply();
  ASSERT_EQ(r.kind(), 143) << c.out();
  const uint32_t dom = r.be(24 + r.be(20));
  hpdom::Body b;
  b.i32(dom).fixed("CL", 32).i32(4).i32(64).fixed("P1", 32).fixed("P2", 32).i32(0);
  call(YCRTCL, b.b);
  r = reply();
  ASSERT_EQ(r.kind(), 106) << std::hex << r.status() << " " << c.out();
  // Verbose list of a cluster without ranged columns: one reply, nothing to acknowledge.
  hpdom::Body l;
  l.i32(dom).fixed("CL", 32).i32(8);
  call(YLISTCL, l.b);
  r = reply();
  ASSERT_EQ(r.kind(), 115) << std::hex << r.status() << " " << c.out();
  EXPECT_EQ(r.be(52), 4u);
  EXPECT_EQ(r.raw.substr(64, 64), pad("P1") + pad("P2"));
  EXPECT_EQ(r.be(128), 0u);
  hpdom::Body m;
  m.i32(dom).fixed("CL", 32).i32(2).i32(32).fixed("x", 32);
  call(YMODCL, m.b);
  r = reply();
  ASSERT_EQ(r.kind(), 113) << std::hex << r.status() << " " << c.out();
  // Now one ranged column: the client acknowledges after the first reply, then reads the column reply.
  call(YLISTCL, l.b);
  r = reply();
  ASSERT_EQ(r.kind(), 115) << std::hex << r.status() << " " << c.out();
  EXPECT_EQ(r.be(52), 4u);
  ASSERT_EQ(r.be(128), 1u);
  const char ack = 0;
  hptest::writeall(c.clnt, &ack, 1);
  r = reply();
  ASSERT_EQ(r.kind(), 116) << c.out();
  EXPECT_EQ(r.raw.substr(20, 32), pad("X"));
  EXPECT_EQ(r.raw[52], 1);
  EXPECT_EQ(r.raw.substr(57, 16), pad(".", 8) + pad(".", 8));  // empty members: missing values
  close(c.clnt);
  c.clnt = -1;
  EXPECT_EQ(c.wait(), 0) << c.out();
  std::filesystem::remove_all(dir);
}

}  // namespace
