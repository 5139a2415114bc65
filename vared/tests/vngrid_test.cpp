// Local reads of a grid cluster: its members live in libraries of their own, reached through the engine (here
// the host layer's stub engine, which passes its member calls to tables of real libraries under each
// member's path). A vector read opens the members first and reads the cluster's rows in slot order; an open
// that says not to open cluster members leaves them closed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../sda/tests/dacgrid_fix.h"
#include "stubroot.h"
#include "vnlib.h"
#include "vnlocal.h"

using namespace dactest;

namespace {

class Grid : public stubroot::Fixture {
 protected:
  void SetUp() override {
    stubroot::Fixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dainit(), 0);
    dir = tmp.sub("lib");
    void *l = nullptr;
    ASSERT_EQ(vnassign(dir.c_str(), &l), 0);
    lib = static_cast<da_lib_t *>(l);
    eng->gridops = &members.ops;
  }
  void TearDown() override {
    eng->gridops = nullptr;
    stubroot::Fixture::TearDown();
  }
  datest::TmpDir tmp;
  std::string dir;
  da_lib_t *lib = nullptr;
  GridBridge members;
};

TEST_F(Grid, AReadOpensTheMembersUnlessTheOpenSaysNot) {
  const std::string d1 = tmp.sub("d1"), d2 = tmp.sub("d2");
  grid_table(d1, "M1", 1, 5);
  grid_table(d2, "M2", 6, 7);
  ASSERT_NO_FATAL_FAILURE(grid_cluster(lib, {{"M1", {d1}}, {"M2", {d2}}}));
  for (const int32_t flags : {0, 0x4}) {
    SCOPED_TRACE(flags);
    vn_mem_t *m = nullptr;
    ASSERT_EQ(vornopenenc(lib, "G", 1, "DATA    ", 0, nullptr, 0, nullptr, -1, flags, &m), 0);
    ASSERT_NE(m->fid->cfcb, nullptr);
    EXPECT_EQ(m->fid->cfcb->nopen, 0);
    vn_rd_t *r = nullptr;
    ASSERT_EQ(vnwhopen(m, 4 * kRowLen, &r), 0);
    if (flags == 0x4) {
      EXPECT_EQ(m->fid->cfcb->nopen, 0);
      vnwhclose(r);
      EXPECT_EQ(vornclose(m), 0);
      continue;
    }
    EXPECT_EQ(m->fid->cfcb->nopen, 2);
    EXPECT_EQ(m->fid->hdr->rows, 12);
    std::vector<double> ids;
    for (;;) {
      int32_t n = 0;
      const uint8_t *rows = nullptr;
      const int64_t *nums = nullptr;
      ASSERT_EQ(vnreadv(r, &n, &rows, &nums), 0);
      if (n == 0) break;
      for (int32_t i = 0; i < n; i++) ids.push_back(row_id(rows + static_cast<size_t>(i) * kRowLen));
    }
    std::vector<double> want;
    for (double id = 1; id <= 12; id++) want.push_back(id);
    EXPECT_EQ(ids, want);
    vnwhclose(r);
    EXPECT_EQ(vornclose(m), 0);
  }
}

}  // namespace
