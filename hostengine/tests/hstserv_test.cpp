// The host call stubs of the member requests against the test host: each reaches its (vector, slot) with
// the vector's in-call flag raised, and passes its arguments and result through unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hostenv.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

// The stubs take no context argument, so the fixture installs the test host's context before each
// test and removes it afterwards. A test has to free each host block it takes, because TearDown
// expects none left.
struct HstServ : ::testing::Test {
  zorhost::Host host;
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  void TearDown() override {
    EXPECT_EQ(host.liveblocks(), 0);
    mcnctxset(nullptr, nullptr);
  }
};

TEST_F(HstServ, EachStubReachesItsSlotWithTheFlagRaised) {
  char buf[64];
  int32_t n = 0;
  int32_t v32 = 0;
  int64_t v64 = 0;
  double d = 0;
  int16_t kind = 0;
  void *e = nullptr;
  // The calls run in table order and share the captured variables. The three catalog rows must
  // stay in sequence: the open fills e, and the read and the close then use it.
  const struct {
    int32_t vector, slot;
    std::function<void()> call;
  } cases[] = {
      {30, 0, [] { hstprint("%s line", "print"); }},
      {30, 79, [&] { hstbfmt(buf, sizeof buf, "%d-%s", 7, "x"); }},
      {0, 0, [&] { hstnum32("42", 2, &n, &v32); }},
      {0, 338, [&] { hstnum64("-9000000000", 11, &n, &v64); }},
      {0, 331, [&] { std::strcpy(buf, "abc"); hstupcase(buf, 3); }},
      {155, 0, [&] { d = hstnow(); }},
      {2, 0, [&] { hstdateval(buf, 16); }},
      {30, 41, [&] { hstsysopt("SORTSEQ", buf, 8, &n); }},
      {30, 180, [] { hstkeychk("k"); }},
      {30, 27, [] { hstinformat("MMDDYY", 6, 6); }},
      {30, 6, [&] { hstinput(nullptr, "x", 1, &d); }},
      {30, 181, [&] { d = hstgendate(0); }},
      {39, 0, [&] { hstcatopen("X", 1, "TRANTAB ", &e); }},
      {39, 113, [&] { hstcatread(e, buf, 8, &kind); }},
      {39, 111, [&] { hstcatclose(e); }},
  };
  // The key joins the library, a dot and the member name padded with blanks to eight characters,
  // matching the "TRANTAB " that the open passes.
  host.catalog["X.TRANTAB "] = {{1, "abc"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.vector) + "," + std::to_string(c.slot));
    c.call();
    const auto calls = host.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().vector, c.vector);
    EXPECT_EQ(calls.back().slot, c.slot);
    // Exactly one flag may be up during the call, so a stub that raised a second vector's flag
    // would fail here too.
    EXPECT_EQ(calls.back().raised, std::vector<int32_t>{c.vector});
  }
  EXPECT_EQ(host.log().front(), "print line");
  EXPECT_EQ(host.catopens, 0);
}

TEST_F(HstServ, ValuesPassThrough) {
  int32_t used = 0, v32 = 0;
  int64_t v64 = 0;
  EXPECT_EQ(hstnum32(" 42 ", 4, &used, &v32), 0);
  EXPECT_EQ(v32, 42);
  EXPECT_NE(hstnum32("4000000000", 10, &used, &v32), 0);  // beyond 32 bits
  EXPECT_NE(hstnum32("12ab", 4, &used, &v32), 0);
  EXPECT_EQ(hstnum64("4000000000", 10, &used, &v64), 0);
  EXPECT_EQ(v64, 4000000000);
  char b[8];
  // Returns the length stored, not the 17 characters the full text needs: seven characters and the
  // zero byte fill the 8 bytes.
  EXPECT_EQ(hstbfmt(b, sizeof b, "%s", "longer than eight"), 7);
  EXPECT_STREQ(b, "longer ");
  host.now = 123.5;
  EXPECT_EQ(hstnow(), 123.5);
  void *p = hstrealloc(nullptr, 10);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789", 10);
  p = hstrealloc(p, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
  mcnfree(p);
}

}  // namespace
