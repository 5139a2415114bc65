// Run statistics on real tables: the runs found over the values in key order, the kept runs under -maxruns,
// and the run statistics file's bytes: created with its header, its record rewritten in place at the offset
// the header names, and a file with a bad version or record offset left unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "km.h"
#include "kmtest.h"

namespace {

using kmtest::Result;

class KmRuns : public kmtest::KmTable {
 protected:
  std::string statsfile() const { return dir + "/.vornstats.tix"; }
  std::vector<uint8_t> bytes() const {
    const std::string s = kmtest::slurp(statsfile());
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void put(const std::vector<uint8_t> &b) const {
    FILE *f = std::fopen(statsfile().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    std::fclose(f);
  }
  static ix_runstats_t record(const std::vector<uint8_t> &b, size_t at) {
    ix_runstats_t r;
    std::memset(&r, 0, sizeof r);
    if (b.size() >= at + sizeof r) std::memcpy(&r, b.data() + at, sizeof r);
    return r;
  }
  // The record a run over these kept slots writes.
  static void expect_record(const ix_runstats_t &r, int32_t maxruns, int64_t totalobs,
                            const std::vector<std::pair<int64_t, int32_t>> &kept) {
    EXPECT_EQ(r.tag, 0x01000001u);
    EXPECT_EQ(r.size, 1712);
    EXPECT_EQ(r.maxruns, maxruns);
    EXPECT_EQ(r.nruns, static_cast<int32_t>(kept.size()));
    int64_t num = 0;
    int32_t mx = 0, mn = 0;
    for (const auto &k : kept) {
      num += k.second;
      mx = std::max(mx, k.second);
      mn = mn == 0 ? k.second : std::min(mn, k.second);
    }
    EXPECT_EQ(r.numobs, num);
    EXPECT_EQ(r.totalobs, totalobs);
    EXPECT_EQ(r.maxrun, mx);
    EXPECT_EQ(r.minrun, mn);
    EXPECT_EQ(r.runpercent, totalobs > 0 ? static_cast<int32_t>(num * 100 / totalobs) : 0);
    EXPECT_EQ(r.zero, 0);
    for (int i = 0; i < 104; i++) {
      const bool used = i < static_cast<int>(kept.size());
      EXPECT_EQ(r.slots[i].first, used ? kept[static_cast<size_t>(i)].first : 0) << i;
      EXPECT_EQ(r.slots[i].len, used ? kept[static_cast<size_t>(i)].second : i < maxruns ? -1 : 0) << i;
      EXPECT_EQ(r.slots[i].zero, 0);
    }
  }
};

// Values a (rows 1-5) and b (rows 6-8).
double ab(int64_t r) { return r <= 5 ? 1 : 2; }
// In key order: value 1 rows 4-6, value 2 rows 1-3, value 3 rows 7-10: runs (4, 3), (1, 3) and (7, 4).
double three(int64_t r) { return r <= 3 ? 2 : r <= 6 ? 1 : 3; }

TEST_F(KmRuns, TwoValuesInKeyOrderMakeOneRunAndTheFileHoldsIt) {
  table(64, 8, ab);
  pass("ix", 3, 1, 8, ab);
  Result r = run({"-runstats", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
            "\nCompute run statistics for Index ix\n"
            "saved firstob = 1, saved runlen = 8\n"
            "totalobs = 8, numobs = 8, maxrun = 8, minrun = 8, runpercent = 100\n"
            "Run statistics completed successfully for Index ix\n"
            "Keymend completed successfully\n");
  std::vector<uint8_t> b = bytes();
  ASSERT_EQ(b.size(), 168u + 1712u);
  int32_t v[2];
  int64_t w[20];
  std::memcpy(v, b.data(), 8);
  std::memcpy(w, b.data() + 8, 160);
  EXPECT_EQ(v[0], 256);
  EXPECT_EQ(v[1], 168);
  EXPECT_EQ(w[0], 168);
  for (int i = 1; i < 20; i++) EXPECT_EQ(w[i], -1) << i;
  expect_record(record(b, 168), 10, 8, {{1, 8}});
  EXPECT_EQ((std::filesystem::status(statsfile()).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
}

TEST_F(KmRuns, MaxrunsKeepsTheLongestRuns) {
  table(64, 10, three);
  pass("ix", 3, 1, 10, three);
  Result r = run({"-runstats", "ix", "-dsn", "t", "-maxruns", "1"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("saved firstob = 7, saved runlen = 4\n"
                       "totalobs = 10, numobs = 4, maxrun = 4, minrun = 4, runpercent = 40\n"),
            std::string::npos)
      << r.out;
  expect_record(record(bytes(), 168), 1, 10, {{7, 4}});
  // Two slots: (4, 3) and (1, 3) kept, then (7, 4) takes the first slot of the shortest length.
  r = run({"-runstats", "ix", "-dsn", "t", "-maxruns", "2"});
  EXPECT_EQ(r.code, 0) << r.out;
  expect_record(record(bytes(), 168), 2, 10, {{7, 4}, {1, 3}});
}

TEST_F(KmRuns, ALaterRunRewritesTheRecordWhereTheHeaderSays) {
  table(64, 10, three);
  pass("ix", 3, 1, 10, three);
  ASSERT_EQ(run({"-runstats", "ix", "-dsn", "t"}).code, 0);
  // The header names a record offset at the end of the file: the next run writes there, and the header and
  // the first record stay as they were.
  std::vector<uint8_t> b = bytes();
  ASSERT_EQ(b.size(), 1880u);
  const int64_t at = 1880;
  std::memcpy(b.data() + 8, &at, 8);
  put(b);
  const Result r = run({"-runstats", "ix", "-dsn", "t", "-maxruns", "1"});
  EXPECT_EQ(r.code, 0) << r.out;
  const std::vector<uint8_t> after = bytes();
  ASSERT_EQ(after.size(), 1880u + 1712u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), after.begin()));
  expect_record(record(after, 1880), 1, 10, {{7, 4}});
}

// A file whose header is not one this program wrote is reported and left unchanged: a bad version, and a
// record offset outside the file (which would write the record anywhere).
TEST_F(KmRuns, ABadHeaderLeavesTheFileUnchanged) {
  table(64, 8, ab);
  pass("ix", 3, 1, 8, ab);
  ASSERT_EQ(run({"-runstats", "ix", "-dsn", "t"}).code, 0);
  struct Case {
    size_t at;
    int64_t value;
    int width;
    const char *line;
  };
  const Case cases[] = {
      {0, 255, 4, "bad statshdr version = 255\n"},
      {8, 100, 8, "bad statshdr record offset = 100\n"},
      {8, 1 << 20, 8, "bad statshdr record offset = 1048576\n"},
  };
  const std::vector<uint8_t> good = bytes();
  for (const Case &c : cases) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + c.at, &c.value, static_cast<size_t>(c.width));
    put(b);
    const Result r = run({"-runstats", "ix", "-dsn", "t"});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Index Utility Failure.\n"), std::string::npos) << r.out;
    EXPECT_EQ(bytes(), b) << c.line;
  }
}

// An index without values: totalobs 0, no runs, runpercent 0.
TEST_F(KmRuns, AnIndexWithoutValuesWritesAnEmptyRecord) {
  table(64, 0, ab);
  pass("ix", 3, 1, 0, ab);
  const Result r = run({"-runstats", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("totalobs = 0, numobs = 0, maxrun = 0, minrun = 0, runpercent = 0\n"), std::string::npos)
      << r.out;
  expect_record(record(bytes(), 168), 10, 0, {});
}

}  // namespace
