// A host reading members of a library on this machine, against the real supervisor and data server: the
// local path delivers the same bytes as the wire, whatever encoding and TRUNCWARN the library names.
#include "memtest.h"

#include "../../sda/tests/dacdf_test.h"
#include "hpcoegtr.h"
#include "hpdeopt.h"
#include "optlex.h"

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
    cluster();
  }
  // A monthly cluster GCL of alice with members in slots 1 to 3: member k holds k + 1 rows with ids
  // 100 k + 1, 100 k + 2, ...
  static void cluster() {
    da_libparm_t lp;
    lp.path = domdir();
    da_lib_t *lib = nullptr;
    ASSERT_GE(daoplib(&lp, &lib), 0);
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
    dactest::generations(lib, "GCL", tok.b);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  // Opens member `name` with data set options `dsopts`: the handle, or null with the status in *rc.
  hpde_mem_t *openwith(hpde_lib_t *lib, const char *libref, const char *name, const char *dsopts, hs_rc_t *rc) {
    xo_openrec_t r = memtest::openrec(lib, libref, name, XO_OF_INPUT);
    if (*dsopts != 0) {
      optlex_t *lex = optlexnew();
      optlexset(lex, dsopts);
      int32_t used = 0;
      *rc = hpdedsopt(anchor_, nullptr, lex, &used, &r.dsopt);
      optlexfree(lex);
      if (*rc != 0) return nullptr;
    }
    hpde_mem_t *m = open(lib, libref, name, XO_OF_INPUT, rc, &r);
    if (m == nullptr && r.dsopt != nullptr) hpdedsfree(r.dsopt);
    return m;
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

// A cluster opened by generation (relative, by number, or the member number) reads the generation's member
// on the local path as on the wire, and a cluster opened whole every member; a generation the cluster does
// not have fails on both alike.
TEST_F(LocalServer, AGenerationOfAClusterIsReadLocallyAsOnTheWire) {
  auto ids = [](double first, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(first + i);
    return v;
  };
  std::vector<double> whole = ids(101, 2), two = ids(201, 3), three = ids(301, 4);
  whole.insert(whole.end(), two.begin(), two.end());
  whole.insert(whole.end(), three.begin(), three.end());
  struct Case {
    const char *dsopts;
    std::vector<double> want;
  } cases[] = {{"NUMGEN=+0", ids(301, 4)}, {"NUMGEN=-1", ids(201, 3)}, {"NUMGEN=1", ids(101, 2)},
               {"MEMNUM=2", ids(201, 3)}, {"", whole}};
  int k = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dsopts);
    std::vector<double> got[2];
    for (int wire = 0; wire < 2; wire++) {
      const std::string libref = (wire ? "GW" : "GL") + std::to_string(k);
      hpde_lib_t *lib = library(libref.c_str(), wire ? "FASTOPT=YES" : "");
      ASSERT_NE(lib, nullptr) << all() << pendingtext();
      hs_rc_t rc = 0;
      hpde_mem_t *m = openwith(lib, libref.c_str(), "GCL", c.dsopts, &rc);
      ASSERT_NE(m, nullptr) << std::hex << rc << all() << pendingtext();
      EXPECT_EQ(m->locmem != nullptr, wire == 0);
      void *row = nullptr;
      while ((rc = hpcoegtr(m, &row)) == 0) got[wire].push_back(dactest::row_id(static_cast<const uint8_t *>(row)));
      EXPECT_EQ(rc, HPDE_RC_EOD) << std::hex << rc << pendingtext();
      EXPECT_EQ(close(m), 0) << pendingtext();
    }
    EXPECT_EQ(got[0], c.want);
    EXPECT_EQ(got[1], c.want);
    k++;
  }
  for (int wire = 0; wire < 2; wire++) {
    const std::string libref = wire ? "GWX" : "GLX";
    hpde_lib_t *lib = library(libref.c_str(), wire ? "FASTOPT=YES" : "");
    ASSERT_NE(lib, nullptr) << all() << pendingtext();
    hs_rc_t rc = 0;
    EXPECT_EQ(openwith(lib, libref.c_str(), "GCL", "NUMGEN=5", &rc), nullptr);
    EXPECT_NE(rc, 0);
    (void)pendingtext();
  }
}

}  // namespace
