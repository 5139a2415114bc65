// Small host services of the data server: signal-mask words, digits in a base, WHERE function addresses by
// code, the locked random draw, whole-file reads, message texts and the informat entry.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "hsmempool.h"
#include "hssrvlib.h"
#include "whfntab.h"

namespace {

TEST(HsSigMask, AddThenRemoveRestoresAndUnknownHowFails) {
  hs_sigset_t before{}, set{}, now{};
  hssigmask(0, nullptr, &before);
  set.words[0] = (1u << 2) | (1u << 15);
  set.words[1] = 1u << 11;  // signal 43
  set.words[2] = 1;         // beyond signal 43: never added
  ASSERT_EQ(hssigmask(1, &set, nullptr), 0);
  hssigmask(0, nullptr, &now);
  EXPECT_EQ(now.words[0], before.words[0] | (1u << 2) | (1u << 15));
  EXPECT_EQ(now.words[1], before.words[1] | (1u << 11));
  EXPECT_EQ(now.words[2], before.words[2]);
  ASSERT_EQ(hssigmask(2, &set, nullptr), 0);
  hssigmask(0, nullptr, &now);
  EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0);
  EXPECT_EQ(hssigmask(4, &set, nullptr), -1);
  hs_sigset_t all{{~0ull, ~0ull, ~0ull, ~0ull}};
  ASSERT_EQ(hssigmask(3, &all, &now), 0);
  EXPECT_EQ(std::memcmp(&now, &before, sizeof now), 0);  // previous words handed out first
  ASSERT_EQ(hssigmask(3, &before, nullptr), 0);
}

std::string narrow(const char16_t *s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += static_cast<char>(s[i]);
  return r;
}

TEST(HsFmtBase, Cases) {
  struct {
    uint64_t value;
    int base, upper, capacity;
    hs_rc_t rc;
    int length;
    const char *text;
  } cases[] = {
      {255, 16, 1, 10, 0, 2, "FF"},
      {255, 16, 0, 10, 0, 2, "ff"},
      {255, 99, 1, 10, 0, 2, "FF"},        // above 16: 16
      {255, 1, 1, 10, 0, 3, "255"},        // below 2: 10
      {255, 16, 1, 1, HS_RC_SMALLBUF, 2, ""},
      {0, 2, 1, 5, 0, 1, "0"},
      {~0ull, 2, 1, 64, 0, 64, nullptr},
      {5, 2, 1, 3, 0, 3, "101"},
  };
  for (auto &c : cases) {
    char16_t out[70];
    for (auto &ch : out) ch = u'#';
    int length = -1;
    EXPECT_EQ(hsfmtbase(c.value, c.base, c.upper, out, c.capacity, &length), c.rc) << c.value << " " << c.base;
    EXPECT_EQ(length, c.length);
    if (c.rc != 0) {
      EXPECT_EQ(out[0], u'#');  // nothing written
    } else if (c.text != nullptr) {
      EXPECT_EQ(narrow(out, length), c.text);
    } else {
      EXPECT_EQ(narrow(out, length), std::string(64, '1'));
    }
  }
}

TEST(HsFuncAddr, Codes) {
  void *r = nullptr;
  EXPECT_EQ(hsfuncaddr(WH_FNCODE(1), &r), 0);
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(hsfuncaddr(WH_FNCODE(160), &r), 0);
  for (int64_t bad : {int64_t{0}, int64_t{WH_FNCODE(0)}, int64_t{WH_FNCODE(161)}, int64_t{WH_FNCODE(0xFFFF)},
                      int64_t{0x40000001}, int64_t{0x10000005}}) {
    r = nullptr;
    EXPECT_EQ(hsfuncaddr(bad, &r), 1) << std::hex << bad;
    EXPECT_EQ(r, nullptr);
  }
}

TEST(HsRandBelow, RangeAndOne) {
  hsrandseed(12345);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(hsrandbelow(1), 0);
  int seen[7] = {};
  for (int i = 0; i < 7000; ++i) {
    int64_t v = hsrandbelow(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    ++seen[v];
  }
  for (int s : seen) EXPECT_GT(s, 700);  // every value comes up
}

TEST(HsFslurp, WholeFileAndEmptyFile) {
  char path[] = "slurpXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  char *buf = reinterpret_cast<char *>(1);
  int64_t len = -1;
  EXPECT_EQ(hsfslurp(fd, &buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  EXPECT_EQ(hsfslurp(fd, &buf, &len), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(len, 6);
  EXPECT_STREQ(buf, "hello");
  hsmemfre(buf);
  close(fd);
  EXPECT_EQ(hsfslurp(fd, &buf, &len), hs_rc(0x80000408));  // a closed descriptor
}

// A read that fails once the buffer is made (here: a descriptor open only for writing, whose size the seek
// still finds) hands out nothing: callers that meet the failure drop the pointer, so a buffer left in it
// would be lost to them, and it would hold no terminated text either.
TEST(HsFslurp, FailedReadHandsOutNoBuffer) {
  char path[] = "slurpXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  close(fd);
  fd = open(path, O_WRONLY | O_CLOEXEC);
  unlink(path);
  ASSERT_GE(fd, 0);
  char *buf = reinterpret_cast<char *>(1);
  int64_t len = -1;
  EXPECT_EQ(hsfslurp(fd, &buf, &len), hs_rc(0x80000408));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0);
  if (buf != nullptr && buf != reinterpret_cast<char *>(1)) hsmemfre(buf);
  close(fd);
}

TEST(XfFmti, CodeZeroBlanksTheOutput) {
  char out[9] = "xxxxxxxx";
  EXPECT_EQ(xffmti(nullptr, "12", 2, 0, out, 8), 1);
  EXPECT_STREQ(out, "        ");
}

TEST(HsMsgf, FillsTheTextsConversions) {
  char buf[256];
  int n = hsmsgf(buf, sizeof buf, hs_rc(0x80000407), nullptr, nullptr);
  EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
  EXPECT_GT(n, 0);
  char tiny[4];
  EXPECT_LE(hsmsgf(tiny, sizeof tiny, hs_rc(0x80000407), nullptr, nullptr), 3);
}

}  // namespace
