// Unique work directories: the name pattern, separators folded, names already taken skipped, and the
// statuses of a missing directory and of a plain file; the output stays empty on failure.
#include "datmpname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "datest.h"

namespace {

namespace fs = std::filesystem;

std::string pidhex() {
  char b[9];
  std::snprintf(b, sizeof b, "%8.8X", static_cast<unsigned>(getpid()));
  return b;
}

TEST(TmpName, PatternAndFailures) {
  datest::TmpDir tmp;
  const std::string base = tmp.sub("base");
  std::ofstream(tmp.path + "/file") << "x";
  struct Case {
    const char *what;
    std::string dir;
    const char *prefix;
    hs_rc_t want;
    std::string pattern;  // of the made path
  } cases[] = {
      {"plain", base, "LIB", 0, base + "/LIB_" + pidhex() + "_[0-9A-F]{8}"},
      {"default prefix", base, nullptr, 0, base + "/TEMP_" + pidhex() + "_[0-9A-F]{8}"},
      {"folded separators", tmp.path + "//base///", "X", 0, base + "/X_" + pidhex() + "_[0-9A-F]{8}"},
      {"long prefix cut", base, "ABCDEFGHIJKLMNOP", 0, base + "/ABCDEFGHIJKLM_" + pidhex() + "_[0-9A-F]{8}"},
      {"missing directory", tmp.path + "/none", "LIB", hs_rc(0x80000225), ""},
      {"a plain file", tmp.path + "/file", "LIB", hs_rc(0x80000225), ""},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    char out[DA_TMPNAME_MAX];
    std::memset(out, 'z', sizeof out);
    int32_t len = -1;
    const int32_t plen = k.prefix != nullptr ? static_cast<int32_t>(std::strlen(k.prefix)) : 0;
    EXPECT_EQ(datmpname(nullptr, k.dir.c_str(), -1, k.prefix, plen, out, &len, nullptr), k.want);
    if (k.want != 0) {
      EXPECT_EQ(out[0], '\0');
      EXPECT_EQ(len, 0);
      continue;
    }
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(out)));
    EXPECT_TRUE(std::regex_match(std::string(out), std::regex(k.pattern))) << out;
    EXPECT_TRUE(fs::is_directory(out));
  }
}

TEST(TmpName, TakenNamesSkipped) {
  datest::TmpDir tmp;
  const std::string base = tmp.sub("base");
  // The next few counters are taken already.
  const auto now = static_cast<uint32_t>(std::time(nullptr));
  std::set<std::string> taken;
  for (uint32_t c = now; c < now + 5; ++c) {
    char n[40];
    std::snprintf(n, sizeof n, "W_%s_%8.8X", pidhex().c_str(), c);
    fs::create_directory(base + "/" + n);
    taken.insert(base + "/" + n);
  }
  char out[DA_TMPNAME_MAX];
  int32_t len = 0;
  ASSERT_EQ(datmpname(nullptr, base.data(), static_cast<int32_t>(base.size()), "W", 1, out, &len, nullptr), 0);
  EXPECT_EQ(taken.count(out), 0u) << out;
  EXPECT_TRUE(fs::is_directory(out));
}

}  // namespace
