// The end of host services: hsgblterm twice, the start that follows it, and the refused high-memory record.
#include <gtest/gtest.h>

#include "hsglobal.h"
#include "hsmem.h"
#include "hsthread.h"

namespace {

TEST(HsGblTerm, ASecondEndDoesNothingAndServicesStartAgain) {
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_NE(hsglobal(), nullptr);
  hs_sigaction_t a{[](int) {}};
  ASSERT_EQ(hssigslot(10, &a, nullptr), 0);
  void *p = hshimalloc(4096);
  ASSERT_NE(p, nullptr);
  hshifree(p, 4096);
  hsgblterm();
  EXPECT_EQ(hsglobal(), nullptr);
  hsgblterm();  // nothing left to end
  EXPECT_EQ(hsglobal(), nullptr);
  // Started again, every layer that the end released works anew: the signal table is a new, empty one.
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_NE(hsglobal(), nullptr);
  EXPECT_EQ(hssighandler(10), nullptr);
  ASSERT_EQ(hssigslot(10, &a, nullptr), 0);
  EXPECT_EQ(hssighandler(10), a.handler);
  p = hshimalloc(8192);
  ASSERT_NE(p, nullptr);
  static_cast<char *>(p)[8191] = 1;
  hshifree(p, 8192);
  hsgblterm();
  hsgblterm();
  EXPECT_EQ(hsglobal(), nullptr);
}

TEST(HsGblTerm, HighMemoryEndsOnlyForItsOwnRecord) {
  hs_himem_t *own = hsmeminit();
  hsmemterm(own);
  hsmemterm(own);  // ended already
  EXPECT_EQ(hsmeminit(), own);
  void *p = hshimalloc(100);
  ASSERT_NE(p, nullptr);
  hshifree(p, 100);
  EXPECT_DEATH(hsmemterm(reinterpret_cast<hs_himem_t *>(&own)), "");
}

}  // namespace
