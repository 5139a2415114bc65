// The kernel's memory pools through the host layer: zero-filled pools and blocks, clear and reuse, size
// hints, destroy with blocks held; the session encoding; kernel extensions by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "hsglobal.h"
#include "hskernel.h"
#include "hskpool.h"
#include "hsnls.h"

namespace {

// Looks at each of the n bytes and answers true for a length of 0.
bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i] != 0) return false;
  return true;
}

// Each test begins by starting host services, and nothing ends them in between. When the tests
// share a process, hsgblinit must therefore also answer 0 when services already run.
class KPool : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(hsgblinit(), 0); }
};

TEST_F(KPool, ClearAttributeZeroFillsEveryBlockAndEveryGrowth) {
  hs_kpool_t *p = hskpoolcr(HS_KPOOL_CLEAR | HS_KPOOL_INITIAL, 4096, "zeroed");
  ASSERT_NE(p, nullptr);
  // The block is filled with 0xEE and given back each round, so a later round that receives the
  // same memory passes only if the pool clears it again.
  for (int round = 0; round < 4; round++) {
    auto *b = static_cast<unsigned char *>(hskpoolget(p, 300, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(all_zero(b, 300));
    std::memset(b, 0xEE, 300);
    // Growing from 300 to 5000 bytes passes the pool's 4096, so the block may move and the old
    // pointer must be replaced. The first 300 bytes are kept and the 4700 new ones must be zero.
    b = static_cast<unsigned char *>(hskpoolresize(p, b, 5000, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[299], 0xEE);
    EXPECT_TRUE(all_zero(b + 300, 4700));
    hskpoolput(p, b, -1);
  }
  hskpooldel(p);
}

TEST_F(KPool, PlainPoolsZeroOnlyWhenAsked) {
  hs_kpool_t *p = hskpoolcr(0, 0, "plain");
  ASSERT_NE(p, nullptr);
  auto *b = static_cast<unsigned char *>(hskpoolget(p, 64, HS_KPOOL_CLEAR));
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(all_zero(b, 64));
  std::memset(b, 1, 64);
  // The clear flag belongs to the call, not to the pool, so it is given again for the growth. It
  // covers only bytes 64 to 127 and leaves the old contents alone.
  b = static_cast<unsigned char *>(hskpoolresize(p, b, 128, HS_KPOOL_CLEAR));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b[63], 1);
  EXPECT_TRUE(all_zero(b + 64, 64));
  EXPECT_EQ(hskpoolhint(p, 65536), 0);
  EXPECT_EQ(hskpoolhint(p, 0), 0);
  hskpoolput(p, nullptr, 0);  // ignored
  hskpooldel(p);              // b goes with the pool (ASan finds it otherwise)
}

TEST_F(KPool, ClearReleasesAllBlocksAndThePoolStaysUsable) {
  hs_kpool_t *p = hskpoolcr(HS_KPOOL_CLEAR, 0, "cleared");
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 3; round++) {
    // 200 blocks of 16 to 215 bytes are taken and none is given back, so hskpoolclear alone has to
    // release them before the next round.
    for (int i = 0; i < 200; i++) ASSERT_NE(hskpoolget(p, 16 + i, 0), nullptr);
    EXPECT_EQ(hskpoolclear(p), 0);
  }
  void *b = hskpoolget(p, 10, 0);
  ASSERT_NE(b, nullptr);
  hskpoolput(p, b, 10);
  EXPECT_EQ(hskpoolclear(nullptr), hs_rc(0x80040002));
  EXPECT_EQ(hskpoolget(nullptr, 10, 0), nullptr);
  hskpooldel(nullptr);
  hskpooldel(p);
}

TEST_F(KPool, ExtensionsByName) {
  hs_kext_t *e = hskextload("qvnls");
  ASSERT_NE(e, nullptr);
  EXPECT_NE(hskextiface(e), nullptr);
  // Each successful load is paired with a release. The interface is read before it, while the
  // extension is still held.
  hskextrelease(e);
  EXPECT_EQ(hskextload("no such extension"), nullptr);
  EXPECT_EQ(hskextiface(nullptr), nullptr);
}

TEST_F(KPool, SessionEncodingFromTheKernelPropertyElse62) {
  ASSERT_EQ(hsnlsinit(), 0);
  hs_nlsenc_t *h = nullptr;
  // This must run before the property is set below, since the default is expected only while the
  // kernel has no usable value. Each handle is released before h is used for the next one.
  ASSERT_EQ(hsnlssenc(&h), 0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->encoding, HS_NLS_SESSDEFAULT);
  h->release(h);
  int32_t utf8 = 20;
  // The name is passed with its length, and the - 1 leaves out the terminating null.
  ASSERT_EQ(hskprop(HS_NLS_SESSPROP, sizeof HS_NLS_SESSPROP - 1, &utf8, sizeof utf8), QV_OK);
  ASSERT_EQ(hsnlssenc(&h), 0);
  EXPECT_EQ(h->encoding, 20);
  h->release(h);
  int32_t none = 0;  // not a number of an encoding: the default
  ASSERT_EQ(hskprop(HS_NLS_SESSPROP, sizeof HS_NLS_SESSPROP - 1, &none, sizeof none), QV_OK);
  ASSERT_EQ(hsnlssenc(&h), 0);
  EXPECT_EQ(h->encoding, HS_NLS_SESSDEFAULT);
  h->release(h);
  EXPECT_NE(hsnlssenc(nullptr), 0);
}

}  // namespace
