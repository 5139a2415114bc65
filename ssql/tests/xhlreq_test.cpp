// Library-level requests of the SQL member layer over the stub engine module (loaded from a scratch root):
// option texts walked token by token, the rejected token printed, the engine allow-list, member requests
// on a library and the refusals of requests on an unknown library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stubroot.h"
#include "xcfile.h"
#include "xddir.h"
#include "xhlreq.h"
#include "xhlsess.h"
#include "xomrow.h"

namespace {

using stubroot::Fixture;

bool has_line(const std::vector<std::string> &lines, const std::string &part) {
  for (const auto &l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class XhlReq : public Fixture {};

TEST_F(XhlReq, ConnectionOptionsStopAtASemicolon) {
  xh_conninfo_t ci{};
  // The stub has no connection copy: the options before ";" reach its parser, the rest never does.
  EXPECT_EQ(xhlconninfo("VORNENG ", "SERVER=h1 PORT ; BAD", &ci), hs_rc(0x8001000B));
  ASSERT_EQ(eng->nopts, 2);
  EXPECT_STREQ(eng->opts[0], "SERVER=H1");
  EXPECT_STREQ(eng->opts[1], "PORT");
  EXPECT_EQ(eng->freeblks, 1);  // the block the parser made is freed
}

TEST_F(XhlReq, ARejectedConnectionOptionIsPrintedAndEndsTheWalk) {
  xh_conninfo_t ci{};
  take();
  EXPECT_EQ(xhlconninfo("VORNENG ", "SERVER=h2 BAD LATER", &ci), hs_rc(0x80040066));
  EXPECT_EQ(eng->nopts, 1);
  std::vector<std::string> lines = take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "BAD");
  EXPECT_EQ(eng->freeblks, 1);
}

TEST_F(XhlReq, EnginesOutsideTheAllowListAreRefused) {
  xh_conninfo_t ci{};
  for (const char *name : {"../vorn ", "lib/vorn", "OTHERENG"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(xhlconninfo(name, "SERVER=h1", &ci), hs_rc(0x80010005));
    xh_engent_t *a = nullptr, *b = nullptr;
    EXPECT_EQ(xhlengine(name, &a, &b), hs_rc(0x80010005));
    EXPECT_EQ(a, nullptr);
  }
  xh_engent_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(xhlengine("VORNENG ", &a, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, nullptr);
}

TEST_F(XhlReq, RequestsOnALibrary) {
  ASSERT_EQ(xhlassign("REQLIB  ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, "REQLIB  ", 8);
  std::memset(req.nb.name, ' ', 32);
  std::memcpy(req.nb.name, "GONE", 4);
  std::memcpy(req.nb.type, "DATA    ", 8);
  // A member the engine does not have: its message status and the identification line.
  take();
  EXPECT_EQ(xdtrunc(&req, 0), hs_rc(0x80040011));
  EXPECT_FALSE(take().empty());
  EXPECT_EQ(std::memcmp(req.nb.libhandle, "LIBHNDL1", 8), 0);
  // The stub has no data set option parser, truncate, repair or cluster request.
  EXPECT_EQ(xhlopt(1, "COMPRESS=YES", &req), hs_rc(0x8001000B));
  EXPECT_EQ(xoopt(1, "; COMPRESS=YES", &req), 0);
  EXPECT_EQ(xhleng23(&req), hs_rc(0x8001000B));
  EXPECT_EQ(xhlclus("REQLIB  ", "C", "M", 1, nullptr), hs_rc(0x8001000B));
  // The session's assignments: the one made here is listed.
  xh_libent_t *cursor = nullptr;
  xh_libinfo_t info{};
  bool seen = false;
  while (xhlnext(&cursor, &info) == 0) seen = seen || std::memcmp(info.libref, "REQLIB  ", 8) == 0;
  EXPECT_TRUE(seen);
  EXPECT_EQ(xhlnext(&cursor, &info), 65537);
  EXPECT_EQ(xhldasgn("REQLIB  "), 0);
}

TEST_F(XhlReq, AViewOpenedForOutputBesideADataMemberIsRefused) {
  ASSERT_EQ(xhlassign("CFLIB   ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  for (int i = 0; i < 2; i++) {
    stub_member &m = eng->members[i];
    m.used = 1;
    std::memset(m.name, ' ', 32);
    std::memcpy(m.name, "PAGES", 5);
    std::memcpy(m.type, i == 0 ? "DATA    " : "VIEW    ", 8);
  }
  xo_nameblk_t id{};
  std::memcpy(id.libref, "CFLIB   ", 8);
  std::memset(id.name, ' ', 32);
  std::memcpy(id.name, "PAGES", 5);
  id.namelen = 5;
  std::memcpy(id.type, "VIEW    ", 8);
  xc_cursor_t *c = reinterpret_cast<xc_cursor_t *>(1);
  EXPECT_EQ(xcfopen(&c, &id, 0x2), hs_rc(0x80010005));
  EXPECT_EQ(c, reinterpret_cast<xc_cursor_t *>(1));  // left unwritten
  EXPECT_EQ(eng->cursors_open, 0);
  ASSERT_EQ(xcfopen(&c, &id, 0x1), 0);
  EXPECT_EQ(std::memcmp(c->tag, "CFID", 4), 0);
  EXPECT_EQ(c->flags, 0x401u);
  EXPECT_EQ(eng->cursors_open, 1);
  EXPECT_EQ(xcpoint(c, 0), hs_rc(0x8001000B));
  EXPECT_EQ(xcclose(c, 0), 0);
  EXPECT_EQ(eng->cursors_open, 0);
  std::memcpy(id.name, "NONE ", 5);
  c = nullptr;
  EXPECT_EQ(xcfopen(&c, &id, 0x1), hs_rc(0x80040011));
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(xhldasgn("CFLIB   "), 0);
}

TEST_F(XhlReq, SwapNeedsTheFirstLibraryAndTheEnginesPathAssign) {
  EXPECT_EQ(xhlswap("NOLIB   ", "SECOND  ", "/p", 0), hs_rc(0x80040040));
  ASSERT_EQ(xhlassign("FIRST   ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(xhlswap("FIRST   ", "SECOND  ", "/p", 0), hs_rc(0x8001000B));
  xh_libinfo_t info{};
  std::memcpy(info.libref, "SECOND  ", 8);
  EXPECT_EQ(xhlinfo(&info), hs_rc(0x80040040));  // nothing was listed
  std::memcpy(info.libref, "FIRST   ", 8);
  EXPECT_EQ(xhlinfo(&info), 0);  // and the first library is untouched
  EXPECT_EQ(xhldasgn("FIRST   "), 0);
}

TEST_F(XhlReq, EngineUsesCountUpAndDown) {
  xh_engent_t *a = nullptr, *b = nullptr;
  ASSERT_EQ(xhlengine("VORNENG ", &a, &b), 0);
  const int32_t uses = a->uses;
  ASSERT_EQ(xhlengine("VORNENG ", &a, &b), 0);
  EXPECT_EQ(a->uses, uses + 1);
  EXPECT_EQ(xhlengfree(a), 0);
  EXPECT_EQ(a->uses, uses);
  EXPECT_EQ(xhlengfree(nullptr), 0);
}

// A request naming a member of the library.
xo_openreq_t member_req(const char *libref, const char *name) {
  xo_openreq_t r{};
  std::memcpy(r.nb.libref, libref, 8);
  std::memset(r.nb.name, ' ', 32);
  std::memcpy(r.nb.name, name, std::strlen(name));
  r.nb.namelen = static_cast<int16_t>(std::strlen(name));
  std::memcpy(r.nb.type, "DATA    ", 8);
  return r;
}

TEST_F(XhlReq, TruncateRenameAndListMembers) {
  ASSERT_EQ(xhlassign("DIRLIB  ", "VORNENG ", nullptr, 0, 0, nullptr), 0);
  const char *names[] = {"OLD", "NEW", "KEEP"};
  for (int i = 0; i < 3; i++) {
    stub_member &m = eng->members[i];
    m.used = 1;
    std::memset(m.name, ' ', 32);
    std::memcpy(m.name, names[i], std::strlen(names[i]));
    std::memcpy(m.type, "DATA    ", 8);
    m.nrows = 10;
  }
  xo_openreq_t keep = member_req("DIRLIB  ", "KEEP");
  ASSERT_EQ(xdtrunc(&keep, 0), 0);
  EXPECT_EQ(eng->members[2].nrows, 0);
  // A rename onto a member that exists: the engine's message status and the identification line.
  xo_openreq_t oldm = member_req("DIRLIB  ", "OLD"), newm = member_req("DIRLIB  ", "NEW");
  take();
  EXPECT_EQ(xdrename(&newm, &oldm, 0), hs_rc(0x80040013));
  EXPECT_FALSE(take().empty());
  // The old member gone, the new one takes its name.
  eng->members[0].used = 0;
  ASSERT_EQ(xdmemop(&newm, &oldm, 0), 0);
  EXPECT_EQ(std::memcmp(eng->members[1].name, "OLD ", 4), 0);
  // The listing: every member, then the end.
  xh_libinfo_t info{};
  std::memcpy(info.libref, "DIRLIB  ", 8);
  ASSERT_EQ(xhlinfo(&info), 0);
  void *dir = nullptr;
  ASSERT_EQ(xddopen(&info, &dir), 0);
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> seen;
  char name[32], type[8];
  hs_rc_t rc;
  while ((rc = xddread(info.entry, dir, name, type)) == 0) seen.emplace_back(name, 32);
  EXPECT_EQ(rc, 65537);
  EXPECT_EQ(std::string(name, 32), std::string(32, ' '));
  EXPECT_EQ(xddclose(info.entry, dir), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(0, 4), "OLD ");
  EXPECT_EQ(seen[1].substr(0, 5), "KEEP ");
  EXPECT_EQ(xhldasgn("DIRLIB  "), 0);
}

TEST_F(XhlReq, ClusterRequestsOnAnUnknownLibraryAreReported) {
  take();
  EXPECT_EQ(xhlclus("NOLIB   ", "C", "M", 1, nullptr), hs_rc(0x80010005));
  EXPECT_TRUE(has_line(take(), "NOLIB"));
  EXPECT_EQ(xhldclus("NOLIB   ", "C", "M", "", 0, 1, nullptr), hs_rc(0x80010005));
  EXPECT_EQ(xhlclrep("NOLIB   ", "C", "A", "B", 0x10, nullptr), hs_rc(0x80010005));
}

}  // namespace
