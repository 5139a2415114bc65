// A host reading members of a library on this machine, against the real supervisor and data server: the
// local path delivers the same bytes as the wire, whatever encoding and TRUNCWARN the library names.
#include "memtest.h"

#include "hpcoegtr.h"

namespace {

// S: a UTF-8 value for each row in turn (the table's encoding is UTF-8).
const char *const kValues[] = {"caf\xc3\xa9", "plain", "\xc3\xa0 la", "x\xe2\x82\xacy"};

void fillrow(int64_t r, uint8_t *row) {
  const double id = static_cast<double>(r);
  std::memcpy(row, &id, 8);
  std::memset(row + 8, ' ', 8);
  const char *v = kValues[(r - 1) % 4];
  std::memcpy(row + 8, v, std::strlen(v));
}

class LocalServer : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    MemServer::SetUpTestSuite();
    memtest::table(domdir(), "MIX", {{"ID", DA_VT_NUM, 8}, {"S", DA_VT_CHAR, 8}}, 3, fillrow);
    memtest::table(domdir(), "EUR", {{"ID", DA_VT_NUM, 8}, {"S", DA_VT_CHAR, 8}}, 8, fillrow);
  }
  // Every row of the member as the host gets it (S of each), and the final status.
  std::vector<std::string> readall(hpde_mem_t *m, hs_rc_t *last) {
    std::vector<std::string> out;
    void *row = nullptr;
    hs_rc_t rc;
    while ((rc = hpcoegtr(m, &row)) == 0) out.emplace_back(static_cast<const char *>(row) + 8, 8);
    *last = rc;
    return out;
  }
};

TEST_F(LocalServer, TheLocalPathDeliversTheBytesOfTheWire) {
  struct Case {
    const char *options, *member;
  } cases[] = {{"", "MIX"}, {"ENCODING=29", "MIX"}, {"ENCODING=29 TRUNCWARN=YES", "EUR"}};
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    std::vector<std::string> got[2];
    for (int wire = 0; wire < 2; wire++) {
      const std::string libref = (wire ? "W" : "L") + std::to_string(k);
      hpde_lib_t *lib = library(libref.c_str(), std::string(c.options) + (wire ? " FASTOPT=YES" : ""));
      ASSERT_NE(lib, nullptr) << all() << pendingtext();
      hs_rc_t rc = 0;
      hpde_mem_t *m = open(lib, libref.c_str(), c.member, XO_OF_INPUT, &rc);
      ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
      EXPECT_EQ(m->locmem != nullptr, wire == 0);
      hs_rc_t last = 0;
      got[wire] = readall(m, &last);
      EXPECT_EQ(last, HPDE_RC_EOD) << std::hex << last << pendingtext();
      EXPECT_EQ(close(m), 0) << pendingtext();
    }
    EXPECT_EQ(got[0].size(), std::string(c.member) == "MIX" ? 3u : 8u);
    EXPECT_EQ(got[0], got[1]);
    k++;
  }
}

}  // namespace
