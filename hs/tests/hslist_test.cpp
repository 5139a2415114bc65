// Counted lists, the identity test of translation tables, the uniform generator and the status message line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "hslist.h"
#include "hslog.h"
#include "hsmsgprt.h"
#include "hsranuni.h"
#include "hsutil.h"
#include "qvutil.h"

namespace {

TEST(HsList, PushPutsItemsFirstAndCountsThem) {
  hs_list_t *l = hslistnew();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->first, nullptr);
  EXPECT_EQ(l->count, 0);
  for (int i = 0; i < 3; ++i) {
    int *item = static_cast<int *>(std::malloc(sizeof(int)));
    *item = i;
    ASSERT_EQ(hslistpush(l, item), 0);
  }
  EXPECT_EQ(l->count, 3);
  int want = 2;
  for (hs_listnode_t *n = l->first; n != nullptr; n = n->next) EXPECT_EQ(*static_cast<int *>(n->item), want--);
  EXPECT_EQ(want, -1);
  ASSERT_EQ(hslistpush(l, nullptr), 0);  // an empty item is kept and skipped when freed
  hslistfree(l);  // nodes and items: the leak checker of the sanitizer build sees any left
  hslistfree(nullptr);
}

TEST(HsIsIdent, OnlyTheIdentityTableAnswersOne) {
  unsigned char t[256];
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(hsisident(t), 1);
  for (int i : {0, 1, 127, 200, 255}) {
    t[i] ^= 0x20;
    EXPECT_EQ(hsisident(t), 0) << i;
    t[i] ^= 0x20;
  }
}

TEST(HsRanUni, KnownValuesAndTheSharedMultiplier) {
  EXPECT_EQ(hsranunim(), 397204094u);
  EXPECT_EQ((HS_RANUNI_MHI << 16) | HS_RANUNI_MLO, 397204094u);
  int32_t seed = 1;
  EXPECT_DOUBLE_EQ(hsranuni(&seed), 397204094.0 / 2147483647.0);
  EXPECT_EQ(seed, 397204094);
  EXPECT_DOUBLE_EQ(hsranuni(&seed), 2083249653.0 / 2147483647.0);
  EXPECT_EQ(seed, 2083249653);
  EXPECT_DOUBLE_EQ(hsranuni(&seed), 858616159.0 / 2147483647.0);
  EXPECT_EQ(seed, 858616159);
}

TEST(HsRanUni, ZranuniFromSeedOneGivesTheMultiplier) {
  // zranuni and the WHERE function's generator (qvranuni) both answer M from seed 1 and store it.
  int32_t a = 1, b = 1;
  EXPECT_EQ(zranuni(&a), static_cast<double>(hsranunim()) / 2147483647.0);
  EXPECT_EQ(a, static_cast<int32_t>(hsranunim()));
  EXPECT_EQ(qvranuni(&b), static_cast<double>(hsranunim()) / 2147483647.0);
  EXPECT_EQ(b, a);
}

TEST(HsRanUni, ExactLikeWideArithmeticAndDeterministic) {
  // The 32-bit form against a 64-bit product, from seeds that exercise every partial-product carry; and the
  // kernel stand-in's generator, which shares the multiplier, walks the same sequence.
  for (int32_t start : {1, 2, 12345, 65535, 65536, 2147483646, 1073741824, 0x7FFF0001}) {
    int32_t a = start, b = start;
    uint64_t ref = static_cast<uint64_t>(start);
    for (int i = 0; i < 20000; ++i) {
      ref = ref * 397204094u % 2147483647u;
      double u = hsranuni(&a);
      ASSERT_EQ(static_cast<uint64_t>(a), ref) << start << " step " << i;
      ASSERT_GT(u, 0.0);
      ASSERT_LT(u, 1.0);
      ASSERT_EQ(u, qvranuni(&b));
    }
  }
}

// Runs `print` with standard output going to a file and answers what it wrote.
template <class F>
std::string captured(F print) {
  fflush(stdout);
  char path[] = "/tmp/hsmsgprtXXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  print();
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[512];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

TEST(HsMsgPrt, OneLineWithProcessProgramAndMessageText) {
  hssetpgm("MSGTEST");
  const std::string head = "(" + std::to_string(getpid()) + ") MSGTEST- ";
  std::string line = captured([] { hsmsgprt0(hs_rc(0x80000407)); });
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  size_t at = line.find(": " + head);
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GT(at, 0u);  // the date and time come first
  EXPECT_EQ(line.substr(at + 2 + head.size()), "Out of memory.\n");
  // With arguments the text is formatted; a text without conversions comes out the same.
  std::string line2 = captured([] { hsmsgprt(hs_rc(0x8000040c), 5, "unused"); });
  EXPECT_NE(line2.find(head + "The sort merge could not be opened.\n"), std::string::npos) << line2;
  hssetpgm("VORN");
}

}  // namespace
