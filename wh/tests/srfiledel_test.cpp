// srfiledel's (path, length) form against real files: removal, a missing file, arguments it refuses, and a
// length that names only a prefix of the text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "dapub.h"
#include "hsglobal.h"
#include "srfiledel.h"

namespace fs = std::filesystem;

namespace {

class SrFileDel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data-access start-up fills the kernel file services, as in the server.
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(dainit(), 0);
    dir = fs::temp_directory_path() / ("srfiledel_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string make(const char *name) {
    const std::string p = (dir / name).string();
    if (FILE *f = std::fopen(p.c_str(), "w")) {
      std::fputs("x", f);
      std::fclose(f);
    }
    return p;
  }
  fs::path dir;
};

TEST_F(SrFileDel, PathAndLength) {
  const std::string a = make("a.tmp");
  ASSERT_TRUE(fs::exists(a));
  EXPECT_EQ(srfiledel(a.c_str(), static_cast<int32_t>(a.size())), 0);
  EXPECT_FALSE(fs::exists(a));
  // Gone now: the kernel finds no such file.
  EXPECT_EQ(srfiledel(a.c_str(), static_cast<int32_t>(a.size())), SR_RC_DELNONE);
  // Only the length counts: "b.tmpXYZ" with the length of "b.tmp" removes b.tmp.
  const std::string b = make("b.tmp");
  const std::string longer = b + "XYZ";
  EXPECT_EQ(srfiledel(longer.c_str(), static_cast<int32_t>(b.size())), 0);
  EXPECT_FALSE(fs::exists(b));
}

TEST_F(SrFileDel, RefusedArguments) {
  const std::string c = make("c.tmp");
  const std::string toolong(600, 'x');
  const std::string badutf8 = (dir / "bad\xff.tmp").string();
  struct Case {
    const char *what;
    const char *path;
    int32_t len;
    hs_rc_t want;
  } cases[] = {
      {"null path", nullptr, 5, -1},
      {"length 0", c.c_str(), 0, -1},
      {"negative length", c.c_str(), -1, -1},
      {"over 512 units", toolong.c_str(), static_cast<int32_t>(toolong.size()), SR_RC_DELPATH},
      {"not UTF-8", badutf8.c_str(), static_cast<int32_t>(badutf8.size()), SR_RC_DELPATH},
  };
  for (const Case &k : cases) EXPECT_EQ(srfiledel(k.path, k.len), k.want) << k.what;
  EXPECT_TRUE(fs::exists(c));  // none of them touched a file
}

}  // namespace
