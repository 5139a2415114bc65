// Record transfer plans through the test host's builder: golden instruction streams (every column left
// out, two adjacent character columns as one block copy, numeric columns converted around a copied one),
// the server format by platform, rows converted by the host's interpreter for formats 48, 144 and 80 in
// both directions, the 8-byte prefix, and failures that leave neither blocks nor builders behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hpxconn.h"
#include "hpxlib.h"
#include "hpxmember.h"
#include "hpxplan.h"
#include "mcnctx.h"
#include "zorhost.h"

namespace {

// The tail that each golden listing in these tests ends with. Listings are compared as exact text,
// so a changed closing instruction fails all of those tests together.
const char kEpilogue[] =
    "77 128 1024 s1 0 s7\n"
    "77 128 1024 s2 0 s7\n"
    "26 256 1024 s6 1 -\n"
    "62 256 0 s6 s5 s8\n"
    "70 16 2048 - 0 -\n";

// The fixture links member to library to connection by raw pointers, and the member's column and
// include arrays are the storage of the two vectors. A test changes what the planner sees by
// editing the fixture, with no copying step between.
struct HpxPlan : ::testing::Test {
  zorhost::Host host;
  hpxconn_t conn{};
  hpxlib_t lib{};
  hpxmember_t m{};
  std::vector<hpxcoldesc_t> cols;
  std::vector<int16_t> include;
  void SetUp() override {
    mcnctxset(host.ctx(), nullptr);
    // The default platform gives server format 144, so the golden listings below show 1 for the
    // host side and 144 for the server side.
    platform("NT      ");
    lib.conn = &conn;
    m.lib = &lib;
  }
  // The leak counts are checked after each test, so a test has to free its plans before it ends.
  // The context is unset last, while the host it came from still exists.
  void TearDown() override {
    EXPECT_EQ(host.liveblocks(), 0);
    EXPECT_EQ(host.livebuilders(), 0);
    mcnctxset(nullptr, nullptr);
  }
  // Exactly 8 bytes are read and no terminator is stored, so callers pass names padded with blanks
  // to 8.
  void platform(const char *p8) { std::memcpy(conn.platform, p8, 8); }
  // An inc of 0 leaves the column out of the plan while it keeps its place in the record. The
  // member's pointers are set again on each call because push_back may move a vector's storage.
  void col(uint8_t type, int32_t offset, int32_t length, int16_t inc = 1) {
    hpxcoldesc_t c{};
    c.type = type;
    c.offset = offset;
    c.length = length;
    cols.push_back(c);
    include.push_back(inc);
    m.cols = cols.data();
    m.ncols = static_cast<int32_t>(cols.size());
    m.include = include.data();
  }
  // The member's plan in a direction, its listing, and the plan freed.
  std::string plan(int32_t direction, bool prefix = false) {
    hpxplan_t *p = nullptr;
    hs_rc_t rc = prefix ? hpxcvtcols8(&m, direction, &p) : hpxcvtcols(&m, direction, &p);
    // The returned text can't equal a listing, so a failed plan shows its status in the
    // comparison's message.
    if (rc != 0 || p == nullptr) return "failed " + std::to_string(static_cast<uint32_t>(rc));
    // The listing is taken before hpxcvtfree, which releases the builder along with the plan.
    std::string l = host.listing(p->builder);
    hpxcvtfree(p);
    return l;
  }
};

TEST_F(HpxPlan, EveryColumnLeftOutGivesOnlyTheEpilogue) {
  col(HPX_COL_NUM, 0, 8, 0);
  col(HPX_COL_CHAR, 8, 4, 0);
  EXPECT_EQ(plan(HPX_TO_SERVER), kEpilogue);
}

TEST_F(HpxPlan, AdjacentCharacterColumnsBecomeOneBlock) {
  col(HPX_COL_CHAR, 0, 5);
  col(HPX_COL_CHAR, 5, 3);
  // A gap in the record starts a block of its own.
  col(HPX_COL_CHAR, 10, 2);
  // The first two columns cover 0 to 4 and 5 to 7, giving one copy of 5 + 3 = 8 bytes at 0. The
  // third starts at 10, not 8, so its 2 bytes are copied separately.
  EXPECT_EQ(plan(HPX_FROM_SERVER), std::string("76 16 3072 s1 0 8\n"
                                               "76 16 3072 s2 0 8\n"
                                               "79 128 0 - 0 -\n"
                                               "76 16 3072 s1 10 2\n"
                                               "76 16 3072 s2 10 2\n"
                                               "79 128 0 - 0 -\n") +
                                       kEpilogue);
}

TEST_F(HpxPlan, NumericColumnsAreConvertedOneByOne) {
  col(HPX_COL_NUM, 0, 8);
  col(HPX_COL_CHAR, 8, 4);
  col(HPX_COL_NUM, 12, 4);
  // The instructions don't follow column order: both numerics, at 0 and 12, are converted before
  // the character column at 8 is copied. The two opening lines appear once, however many numerics
  // follow.
  const std::string want = std::string("78 256 512 s6 0 -\n"
                                       "11 16 0 s8 0 -\n"
                                       "77 128 1024 s1 0 s3\n"
                                       "77 128 1024 s2 0 s4\n"
                                       "76 16 3072 s3 1 8\n"
                                       "76 16 3072 s4 144 8\n"
                                       "81 32 0 -\n"
                                       "77 128 1024 s1 12 s3\n"
                                       "77 128 1024 s2 12 s4\n"
                                       "76 16 3072 s3 1 4\n"
                                       "76 16 3072 s4 144 4\n"
                                       "81 32 0 -\n"
                                       "76 16 3072 s1 8 4\n"
                                       "76 16 3072 s2 8 4\n"
                                       "79 128 0 - 0 -\n") +
                           kEpilogue;
  EXPECT_EQ(plan(HPX_TO_SERVER), want);
}

TEST_F(HpxPlan, ServerFormatByPlatform) {
  // NTX must not be taken for NT, and ALPHAOSF and ALPHAVMS differ only after their fifth letter,
  // so matching on a prefix would fail here.
  const struct {
    const char *platform;
    int32_t format;
  } cases[] = {{"NT      ", 144}, {"LNX     ", 48}, {"SOL-x64 ", 48}, {"LIX     ", 48}, {"LAX     ", 48},
               {"ALPHAOSF", 48}, {"ALPHAVMS", 80}, {"HP-UX   ", 80}, {"NTX", 80}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.platform);
    // The name is padded here because NTX is shorter than the 8 bytes a platform field holds;
    // ALPHAOSF fills the field with no room for a terminator.
    char pf[8];
    std::memset(pf, ' ', 8);
    std::memcpy(pf, c.platform, std::strlen(c.platform));
    EXPECT_EQ(hpxsrvformat(pf), c.format);
  }
}

// A row of a double at 0, "abcd" at 8, a 4-byte truncated numeric at 12, and a left-out column at 16.
std::vector<char> row() {
  std::vector<char> r(20);
  const double d = 1.5;
  std::memcpy(r.data(), &d, 8);
  std::memcpy(r.data() + 8, "abcd", 4);
  // Four different bytes, so a reversal that is missing or misplaced can't go unnoticed.
  const char t[4] = {1, 2, 3, 4};
  std::memcpy(r.data() + 12, t, 4);
  std::memcpy(r.data() + 16, "XXXX", 4);
  return r;
}

TEST_F(HpxPlan, RowsConvertedByTheHostsInterpreter) {
  col(HPX_COL_NUM, 0, 8);
  col(HPX_COL_CHAR, 8, 4);
  col(HPX_COL_NUM, 12, 4);
  col(HPX_COL_CHAR, 16, 4, 0);
  const struct {
    const char *platform;
    bool reversed;  // the server's numerics are the host's bytes reversed
  } cases[] = {{"LNX     ", false}, {"NT      ", false}, {"HP-UX   ", true}};
  for (const auto &c : cases) {
    for (int32_t dir : {HPX_TO_SERVER, HPX_FROM_SERVER}) {
      SCOPED_TRACE(std::string(c.platform) + (dir == HPX_TO_SERVER ? " to server" : " from server"));
      platform(c.platform);
      // The target starts as 0xEE throughout, and want keeps that value in bytes 16 to 19. A plan
      // that touched the left-out column would write XXXX there and fail.
      std::vector<char> src = row(), tgt(20, '\xEE'), want(20, '\xEE');
      std::memcpy(want.data(), src.data(), 16);
      if (c.reversed) {
        // Reversal is its own inverse, so one expected row serves both directions. In the second
        // loop byte 12 comes from 15 and byte 15 from 12, turning 1 2 3 4 into 4 3 2 1; the
        // characters at 8 to 11 stay in order.
        for (int k = 0; k < 8; ++k) want[static_cast<size_t>(k)] = src[static_cast<size_t>(7 - k)];
        for (int k = 0; k < 4; ++k) want[static_cast<size_t>(12 + k)] = src[static_cast<size_t>(15 - k)];
      }
      hpxplan_t *p = nullptr;
      ASSERT_EQ(hpxcvtcols(&m, dir, &p), 0);
      EXPECT_EQ(p->srcfmt, dir == HPX_TO_SERVER ? 1 : hpxsrvformat(c.platform));
      // This is the full row, 8 + 4 + 4 + 4, and not just the 16 bytes that are moved.
      EXPECT_EQ(p->estimate, 20);
      // Slot 0 is the source and slot 1 the target; both must be set before the plan runs.
      p->slot[0] = src.data();
      p->slot[1] = tgt.data();
      ASSERT_TRUE(host.runplan(p->builder)) << host.listing(p->builder);
      EXPECT_EQ(tgt, want);
      // Converted back, the row is the one we started from (the left-out column aside).
      hpxplan_t *back = nullptr;
      ASSERT_EQ(hpxcvtcols(&m, dir == HPX_TO_SERVER ? HPX_FROM_SERVER : HPX_TO_SERVER, &back), 0);
      std::vector<char> again(20, '\xEE');
      back->slot[0] = tgt.data();
      back->slot[1] = again.data();
      ASSERT_TRUE(host.runplan(back->builder));
      EXPECT_EQ(std::memcmp(again.data(), src.data(), 16), 0);
      hpxcvtfree(back);
      hpxcvtfree(p);
    }
  }
}

TEST_F(HpxPlan, PrefixIsCopiedAheadOfTheShiftedColumns) {
  col(HPX_COL_CHAR, 0, 4);
  col(HPX_COL_NUM, 4, 8);
  const std::string listing = plan(HPX_FROM_SERVER, true);
  // Offsets move by 8 on both sides, so the numeric at 4 is converted at 12. The prefix and the
  // character column then touch, and go as one copy of 8 + 4 = 12 bytes.
  EXPECT_EQ(listing, std::string("78 256 512 s6 0 -\n"
                                 "11 16 0 s8 0 -\n"
                                 "77 128 1024 s1 12 s3\n"
                                 "77 128 1024 s2 12 s4\n"
                                 "76 16 3072 s3 144 8\n"
                                 "76 16 3072 s4 1 8\n"
                                 "81 32 0 -\n"
                                 "76 16 3072 s1 0 12\n"
                                 "76 16 3072 s2 0 12\n"
                                 "79 128 0 - 0 -\n") +
                         kEpilogue);
}

TEST_F(HpxPlan, HostFormatBothWaysCopiesEverything) {
  hpxplan_t *p = nullptr;
  // The plan is built by hand here: create it, add the columns in order, then end it. With format
  // 1 on both sides numerics need no conversion, so two adjacent ones merge into a 16-byte copy.
  ASSERT_EQ(hpxplannew(&p, 2, 1, 1, nullptr), 0);
  hpxcoldesc_t a{}, b{};
  a.type = HPX_COL_NUM;
  a.length = 8;
  b.type = HPX_COL_NUM;
  b.offset = 8;
  b.length = 8;
  ASSERT_EQ(hpxplancol(p, &a), 0);
  ASSERT_EQ(hpxplancol(p, &b), 0);
  ASSERT_EQ(hpxplanend(p), 0);
  EXPECT_EQ(host.listing(p->builder), std::string("76 16 3072 s1 0 16\n"
                                                  "76 16 3072 s2 0 16\n"
                                                  "79 128 0 - 0 -\n") +
                                          kEpilogue);
  hpxcvtfree(p);
}

TEST_F(HpxPlan, FailuresLeaveNothing) {
  // Enough converted columns to fill the builder's buffer more than once.
  for (int k = 0; k < 4; ++k) col(HPX_COL_NUM, 8 * k, 8);
  for (int32_t fail : {7, 4, 1, 5}) {
    SCOPED_TRACE(fail);
    host.builderfail = fail;
    // A non-null start value proves that the failing call itself clears the pointer; the address
    // is never used as a plan.
    hpxplan_t *p = reinterpret_cast<hpxplan_t *>(&host);
    EXPECT_EQ(hpxcvtcols(&m, HPX_TO_SERVER, &p), hs_rc(0x7E57));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(host.liveblocks(), 0);
    EXPECT_EQ(host.livebuilders(), 0);
  }
  host.builderfail = 0;
  // A column of neither type.
  cols[2].type = 3;
  hpxplan_t *p = nullptr;
  // The bad column is the third, so the failure comes after two good ones.
  EXPECT_EQ(hpxcvtcols(&m, HPX_TO_SERVER, &p), HPX_RC_BADCOL);
  EXPECT_EQ(p, nullptr);
  cols[2].type = HPX_COL_NUM;
  // Memory running out at each allocation in turn.
  for (int64_t n = 1; n <= 2; ++n) {
    // The failing allocation is given as an absolute count, so it is worked out afresh on each
    // pass: with 40 made so far, n = 1 fails the 41st.
    host.failalloc = host.allocs_ + n;
    EXPECT_EQ(hpxcvtcols(&m, HPX_TO_SERVER, &p), HPX_RC_NOMEM);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(host.liveblocks(), 0);
    EXPECT_EQ(host.livebuilders(), 0);
  }
  host.failalloc = 0;
}

}  // namespace
