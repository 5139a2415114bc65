// The release of the kernel's Hadoop extension object: a second release does nothing, and the next use of
// the service loads the object anew.
#include "hskextfree.h"

#include <gtest/gtest.h>

#include "fstest.h"
#include "hsfile.h"
#include "hsglobal.h"

namespace {

TEST(KernelExtension, ReleasedOnceAndLoadedAgain) {
  fstest::init_layers();
  ASSERT_NE(hshdfsservice(), nullptr);
  hs_thrkern_t *k = hsglobal()->thrkern;
  ASSERT_NE(k->hdfs, nullptr);
  hskextfree();
  EXPECT_EQ(k->hdfs, nullptr);
  hskextfree();  // nothing held: nothing done
  EXPECT_EQ(k->hdfs, nullptr);
  ASSERT_NE(hshdfsservice(), nullptr) << "the service is loaded again on its next use";
  EXPECT_NE(k->hdfs, nullptr);
}

}  // namespace
