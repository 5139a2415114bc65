// Grid membership set over the wire: two data servers of the real supervisor (the logins of alice and of
// opadm, each served by a data server of its own) hold copies of one member table in two scratch domains;
// grid libraries of the engine (GRIDLIB=YES) open them and send the force codes 999 and -999 as YOEFOR
// requests, which each data server turns into the table's grid flag and reference count, read back here
// from the table's metadata file.
#include "memtest.h"

#include "dacdfgrid.h"
#include "hpcoegtr.h"
#include "damdf.h"
#include "hserrtxt.h"

namespace {

constexpr int64_t kRows = 300;

void fillrow(int64_t r, uint8_t *row) {
  const double x = static_cast<double>(r % 7), n = static_cast<double>(r);
  std::memcpy(row, &x, 8);
  std::memcpy(row + 8, &n, 8);
}

class GridJoinServer : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    // The second domain, DOM6, is opadm's.
    std::filesystem::create_directories(otherdir());
    ns_->domain("DOM6", otherdir());
    const std::vector<memtest::Col> cols = {{"X", DA_VT_NUM, 8}, {"N", DA_VT_NUM, 8}};
    memtest::table(domdir(), "M", cols, kRows, fillrow);
    memtest::table(otherdir(), "M", cols, kRows, fillrow, {}, "opadm");
    memtest::table(otherdir(), "P", cols, kRows, fillrow, {}, "opadm");
  }
  static std::string otherdir() { return *dir_ + "/d6"; }
  // A grid library of opadm's domain on its own data server.
  hpde_lib_t *otherlib(const char *libref) {
    hpde_conopt_t *o = options("USER='opadm' PASSWORD='Opadm123' GRIDLIB=YES FASTOPT=YES");
    opts_.push_back(o);
    if (assign(libref, "dom6", o) != 0) return nullptr;
    librefs_.push_back(libref);
    return hpdelibfind(anchor_, libref);
  }
  int64_t readcount(hpde_mem_t *m) {
    void *row = nullptr;
    int64_t n = 0;
    while (hpcoegtr(m, &row) == 0) ++n;
    return n;
  }
};

// 999, 999, -999, -999 on the copy of a member on the other data server: the flag after the first, the count
// 2, both cleared after the last; the copy on the first server, forced once, stays a member with count 1. The
// members are open for input: each server switches the metadata file to update access for the write and
// back, and the members read on.
TEST_F(GridJoinServer, JoinAndLeaveOnTwoServers) {
  hpde_lib_t *mine = library("GMINE", "GRIDLIB=YES FASTOPT=YES");
  ASSERT_NE(mine, nullptr) << all() << pendingtext();
  hpde_lib_t *other = otherlib("GOTHER");
  ASSERT_NE(other, nullptr) << all() << pendingtext();
  ASSERT_NE(mine->server, other->server);  // two logins, two data servers
  hs_rc_t rc = 0;
  hpde_mem_t *own = open(mine, "GMINE", "M", XO_OF_INPUT, &rc);
  ASSERT_NE(own, nullptr) << std::hex << rc << all() << pendingtext();
  hpde_mem_t *copy = open(other, "GOTHER", "M", XO_OF_INPUT, &rc);
  ASSERT_NE(copy, nullptr) << std::hex << rc << all() << pendingtext();
  ASSERT_EQ(hpcoefor(own, DA_GRID_JOIN), 0) << all() << pendingtext();
  struct Step {
    int32_t code;
    bool flag;
    uint32_t count;
  } steps[] = {{999, true, 1}, {999, true, 2}, {-999, true, 1}, {-999, false, 0}};
  for (const Step &s : steps) {
    SCOPED_TRACE(s.code);
    ASSERT_EQ(hpcoefor(copy, s.code), 0) << all() << pendingtext();
    EXPECT_EQ(copy->nrows, kRows);  // the reply carries the row count
    const da_dshdr_t h = datest::stored(otherdir(), "M");
    EXPECT_EQ((h.flags & DA_HF_GRIDMEM) != 0, s.flag);
    EXPECT_EQ(h.gridrefs, s.count);
  }
  const da_dshdr_t h = datest::stored(domdir(), "M");
  EXPECT_NE(h.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(h.gridrefs, 1u);
  EXPECT_EQ(readcount(copy), kRows) << pendingtext();
  EXPECT_EQ(readcount(own), kRows) << pendingtext();
  ASSERT_EQ(hpcoefor(own, DA_GRID_LEAVE), 0) << all() << pendingtext();
  EXPECT_EQ(datest::stored(domdir(), "M").gridrefs, 0u);
  EXPECT_EQ(close(copy), 0) << pendingtext();
  EXPECT_EQ(close(own), 0) << pendingtext();
}

// -999 on a table that is no grid member is refused with 0x80000216, whose text the reply carries and which
// the data server logs with the table's name; a plain force code (998) is a force, no membership.
TEST_F(GridJoinServer, LeavingWithoutMembershipAndAPlainCode) {
  hpde_lib_t *other = otherlib("GREF");
  ASSERT_NE(other, nullptr) << all() << pendingtext();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(other, "GREF", "P", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
  lines_.clear();
  EXPECT_NE(hpcoefor(m, DA_GRID_LEAVE), 0);
  const std::string reason = hserrtxt(hs_rc(0x80000216));
  const std::string said = all() + pendingtext();
  EXPECT_NE(said.find(reason.substr(0, std::min<size_t>(reason.size(), 40))), std::string::npos) << said;
  const std::string log = vs_->waitout("dasetgrid: mode -999 received when not grid member P", 30);
  EXPECT_NE(log.find("dasetgrid: mode -999 received when not grid member P"), std::string::npos);
  m->finish = 1;
  EXPECT_EQ(hpcoefor(m, 998), 0) << all() << pendingtext();
  m->finish = 0;
  const da_dshdr_t h = datest::stored(otherdir(), "P");
  EXPECT_EQ(h.flags & DA_HF_GRIDMEM, 0u);
  EXPECT_EQ(h.gridrefs, 0u);
  EXPECT_EQ(readcount(m), kRows) << pendingtext();
  EXPECT_EQ(close(m), 0) << pendingtext();
}

}  // namespace
