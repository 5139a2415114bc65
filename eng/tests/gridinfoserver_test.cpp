// The grid information of a member over the wire: a plain table of a real data server (the supervisor's
// child on 127.0.0.1) asked through the engine client's slot 125; the data server answers kind 133 with no
// members, and the client reads its six length words back.
#include "memtest.h"

#include "hpcve.h"

namespace {

void fillrow(int64_t r, uint8_t *row) {
  const double x = static_cast<double>(r);
  std::memcpy(row, &x, 8);
  std::memcpy(row + 8, "abcdef", 6);
}

class GridInfoServer : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    memtest::table(domdir(), "GI", {{"X", DA_VT_NUM, 8}, {"S", DA_VT_CHAR, 6}}, 5, fillrow);
  }
};

TEST_F(GridInfoServer, APlainTableHasNoMembers) {
  hpde_lib_t *lib = library("GINFO");
  ASSERT_NE(lib, nullptr) << all() << pendingtext();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "GINFO", "GI", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
  int32_t nn = -1, wn = -1;
  hpde_gridname_t *names = nullptr;
  int32_t *words = nullptr;
  char *first = nullptr, *second = nullptr;
  ASSERT_EQ(hpcgridinfo(m, &nn, &names, &wn, &words, &first, &second), 0) << all() << pendingtext();
  EXPECT_EQ(nn, 0);
  EXPECT_EQ(wn, 0);
  for (void *p : {static_cast<void *>(names), static_cast<void *>(words), static_cast<void *>(first),
                  static_cast<void *>(second)})
    if (p != nullptr) xmfree(XM_POOL_PROCESS, p, -1);
  EXPECT_EQ(close(m), 0) << pendingtext();
}

}  // namespace
