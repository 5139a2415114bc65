// The cluster methods on the client connection of a real data server child: a cluster created of two
// tables, listed with the client's acknowledgement sent once the first reply has arrived, widened by the
// modify request and listed again with the new ranged column; and a cluster grown, shrunk, undone and
// deleted, with a table of another owner refused and the undo of a missing cluster answered with its warning.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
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

TEST(ClusterChild, AddRemoveUndoAndDeleteOnTheClientConnection) {
  std::string dir = ::testing::TempDir() + "clchild2_domain_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  for (const char *t : {"P1", "P2", "P3", "P4"}) hpdom::mktable(dir, t, false, "JOHN");
  hpdom::mktable(dir, "THEIRS", false, "OTHER");
  Level level;
  Child c(level, true);
  long oper = 0, rl = 0;
  ASSERT_TRUE(c.handover(&oper, &rl)) << c.out();
  sendpkt(c.base, packet("JOHN    "));
  ASSERT_EQ(hptest::readn(c.clnt, 60).size(), 60u) << c.out();
  auto call = [&](int id, const std::string &body) {
    std::string s = meth(id, body);
    hptest::writeall(c.clnt, s.data(), s.size());
    hpdom::Reply r;
    r.raw = hptest::readn(c.clnt, 20);
    if (r.raw.size() == 20 && r.length() > 20) r.raw += hptest::readn(c.clnt, static_cast<size_t>(r.length() - 20));
    return r;
  };
  hpdom::Assign a;
  a.path = dir;
  hpdom::Reply r = call(YHELAS, a.body());
  ASSERT_EQ(r.kind(), 143) << c.out();
  const uint32_t dom = r.be(24 + r.be(20));
  hpdom::Body b;
  b.i32(dom).fixed("CL", 32).i32(8).i32(64).fixed("P1", 32).fixed("P2", 32).i32(0x8);
  ASSERT_EQ(call(YCRTCL, b.b).kind(), 106) << c.out();
  // A table of another owner is refused; two of the user's own join.
  hpdom::Body add;
  add.i32(dom).fixed("CL", 32).i32(64).fixed("P3", 32).fixed("THEIRS", 32);
  EXPECT_EQ(static_cast<uint32_t>(call(YADDCL, add.b).status()), 0x8000039eu) << c.out();
  hpdom::Body add2;
  add2.i32(dom).fixed("CL", 32).i32(64).fixed("P3", 32).fixed("P4", 32);
  r = call(YADDCL, add2.b);
  ASSERT_EQ(r.kind(), 108) << std::hex << r.status() << " " << c.out();
  // P1 leaves from slot 0.
  hpdom::Body del;
  del.i32(dom).fixed("CL", 32).i32(1).i32(3);
  del.b += std::string("P1", 2) + '\0';
  r = call(YDELCL, del.b);
  ASSERT_EQ(r.kind(), 134) << std::hex << r.status() << " " << c.out();
  hpdom::Body l;
  l.i32(dom).fixed("CL", 32).i32(0);
  r = call(YLISTCL, l.b);
  ASSERT_EQ(r.kind(), 115) << c.out();
  EXPECT_EQ(r.raw.substr(64, r.be(60)), pad("P2") + pad("P3") + pad("P4"));
  // The whole cluster goes with its members' files; P1, removed before, stays.
  hpdom::Body all;
  all.i32(dom).fixed("CL", 32).i32(0).i32(0);
  ASSERT_EQ(call(YDELCL, all.b).kind(), 134) << c.out();
  const std::set<std::string> left = hpdom::names_in(dir);
  for (const char *t : {"cl.", "p2.", "p3.", "p4."})
    for (const std::string &f : left) EXPECT_NE(f.rfind(t, 0), 0u) << f;
  bool p1 = false;
  for (const std::string &f : left) p1 |= f.rfind("p1.", 0) == 0;
  EXPECT_TRUE(p1);
  // Undo of the cluster that is gone: kind 107 with the warning word and a text.
  hpdom::Body u;
  u.i32(dom).fixed("CL", 32);
  r = call(YUNDOCL, u.b);
  ASSERT_EQ(r.kind(), 107) << c.out();
  EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x200003A9u);
  ASSERT_GT(r.be(20), 1u);
  EXPECT_EQ(r.raw.size(), 24 + r.be(20));
  EXPECT_EQ(r.raw.back(), '\0');
  close(c.clnt);
  c.clnt = -1;
  EXPECT_EQ(c.wait(), 0) << c.out();
  std::filesystem::remove_all(dir);
}

}  // namespace
