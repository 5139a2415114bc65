// The index utility's operations on real tables with hybrid indexes made through table and index storage:
// statistics with the distribution and the reorganisation advice, value counts against the rows, dumps with
// their consistency checks on a damaged index file, and the run statistics file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "km.h"
#include "kmtest.h"

namespace {

using kmtest::Result;

// Row 1 alone holds 7; rows 2-6 hold 8 (one segment, several rows); every third row from 66 holds 9 (a list
// of segments, made by two passes: two blocks); rows 10 and 70 hold 10 (a list of two single rows); the
// others hold r % 5 + 100.
double dumpval(int64_t r) {
  if (r == 1) return 7;
  if (r <= 6) return 8;
  if (r == 10 || r == 70) return 10;
  if (r >= 65 && r % 3 == 0) return 9;
  return static_cast<double>(r % 5 + 100);
}

class KmOps : public kmtest::KmTable {
 protected:
  void dumptable() {
    table(64, 300, dumpval);
    pass("ix", 3, 1, 150, dumpval);
    pass("ix", 3, 151, 300, dumpval);
  }
  static std::string obs(const char *prefix, int64_t from, int64_t to, int64_t step) {
    std::string s;
    for (int64_t r = from; r <= to; r += step) s += std::string(prefix) + "obs# " + std::to_string(r) + "\n";
    return s;
  }
  // The rows of AMOUNT value v among rows 1..n.
  static int64_t rowsof(const Val &f, int64_t n, double v) {
    int64_t c = 0;
    for (int64_t r = 1; r <= n; r++) c += f(r) == v;
    return c;
  }
};

TEST_F(KmOps, DumpShowsEachLayoutWithItsRows) {
  dumptable();
  const Result r = run({"-_gsdebug", "-dump", "ix", "-dsn", "t", "-obsno", "-value", "7,8,9,10,55"});
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string want =
      "\nDump for Index ix\n\n"
      "+-- Index has 1 components: \n"
      "+---- AMOUNT var_len=8 rec_pos=12 type=Numeric\n"
      "---------------------------------------------------\n"
      "\nValue (7.000000 )\n"
      "+--n_segs=1 n_obs=1 (value has NO seglist)\n"
      "+----seg_no      0: bm_off=0, bm_size=0, bm_type=Single Bit\n"
      "                    n_set=1, first_obs=1, last_obs=1\n"
      "+------obs# 1\n"
      "\n"
      "\nValue (8.000000 )\n"
      "+--n_segs=1 n_obs=5 (value has NO seglist)\n"
      "+----seg_no      0: bm_off=544, bm_size=4, bm_type=Compressed\n"
      "                    n_set=5, first_obs=2, last_obs=6\n" +
      obs("+------", 2, 6, 1) +
      "\n"
      "\nValue (9.000000 )\n"
      "+--n_segs=4 n_obs=79 spare_segl=0 (value HAS seglist)\n"
      "+----Segchunk off=1324:     n_segs=2, max_segs=2, low_seg=3, high_seg=4\n"
      "+------seg_no      3: bm_off=1396, bm_size=8, bm_type=Not Compressed\n"
      "                    n_set=21, first_obs=195, last_obs=255\n" +
      obs("+--------", 195, 255, 3) +
      "+------seg_no      4: bm_off=1404, bm_size=8, bm_type=Not Compressed\n"
      "                    n_set=15, first_obs=258, last_obs=300\n" +
      obs("+--------", 258, 300, 3) +
      "+----Segchunk off=548:     n_segs=2, max_segs=2, low_seg=1, high_seg=2\n"
      "+------seg_no      1: bm_off=620, bm_size=8, bm_type=Not Compressed\n"
      "                    n_set=21, first_obs=66, last_obs=126\n" +
      obs("+--------", 66, 126, 3) +
      "+------seg_no      2: bm_off=1316, bm_size=8, bm_type=Not Compressed\n"
      "                    n_set=22, first_obs=129, last_obs=192\n" +
      obs("+--------", 129, 192, 3) +
      "\n"
      "\nValue (10.000000 )\n"
      "+--n_segs=2 n_obs=2 spare_segl=0 (value HAS seglist)\n"
      "+----Segchunk off=636:     n_segs=2, max_segs=2, low_seg=0, high_seg=1\n"
      "+------seg_no      0: bm_off=0, bm_size=0, bm_type=Single Bit\n"
      "                    n_set=1, first_obs=10, last_obs=10\n"
      "+------seg_no      1: bm_off=0, bm_size=0, bm_type=Single Bit\n"
      "                    n_set=1, first_obs=70, last_obs=70\n"
      "\n"
      "\nThe specified value is NOT in the index\n"
      "\n"
      "Keymend completed successfully\n";
  EXPECT_EQ(r.out, want);
}

// A bitmap whose set rows differ from its value's count prints its consistency error and the dump goes on
// with the next value; so do a segment-list bitmap with a row too many.
TEST_F(KmOps, ADamagedBitmapPrintsItsConsistencyErrorAndTheDumpGoesOn) {
  dumptable();
  std::vector<uint8_t> list = component("ix", 0x40);
  ASSERT_GT(list.size(), 1404u);
  // Value 8's run-length pairs at 544: the non-zero byte of rows 2-6 gains row 1.
  bool changed = false;
  for (size_t i = 545; i < 548 && !changed; i += 2) {
    if (list[i] == 0) continue;
    list[i] |= 0x80;
    changed = true;
  }
  ASSERT_TRUE(changed);
  // Value 9's raw bitmap of segment 3 at 1396 gains a row (a bit of its first word that no row of 9 sets).
  list[1396] |= 0x80;
  rewrite("ix", 0x40, list);
  const Result r = run({"-_gsdebug", "-dump", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("                    n_set=6, first_obs=1, last_obs=6\n"
                       "CONSISTENCY ERROR: bitmap n_obs (6) NE btree n_obs (5)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("                    n_set=22, first_obs=195, last_obs=255\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("CONSISTENCY ERROR: n_obs from seglist bitmaps (80) NE expected n_obs (79)\n"
                       "\nValue (10.000000 )\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nValue (104.000000 )\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("n_segs from seglist"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("high_segno from seglist"), std::string::npos) << r.out;
}

// Counts of three values equal their rows, with the heading once; a value not in the index says so.
TEST_F(KmOps, CountsOfGivenValuesEqualTheirRows) {
  dumptable();
  const Result r = run({"-_gsdebug", "-count", "ix", "-dsn", "t", "-value", "9,101,7,55"});
  EXPECT_EQ(r.code, 0) << r.out;
  auto block = [](const char *v, int64_t nobs, int nsegs) {
    char b[256];
    std::snprintf(b, sizeof b, "\nValue (%s )\n+--n_obs    = %d\n+--n_segs   = %d\n+--pct_segs = %6.2f\n\n", v,
                  static_cast<int>(nobs), nsegs, nsegs * 100.0 / 5);
    return std::string(b);
  };
  const std::string want = "Count for Index ix\n---------------------------------------------------\n" +
                           block("9.000000", rowsof(dumpval, 300, 9), 4) +
                           block("101.000000", rowsof(dumpval, 300, 101), 5) + block("7.000000", 1, 1) +
                           "\nThe specified value is NOT in the index\n\nKeymend completed successfully\n";
  EXPECT_EQ(r.out, want);
}

// A character value shorter than the key counts every value that begins with it.
TEST_F(KmOps, AShortCharacterValueCountsEveryValueBeginningWithIt) {
  dumptable();
  pass("code", 2, 1, 300, dumpval);
  const Result r = run({"-_gsdebug", "-count", "code", "-dsn", "t", "-value", "C1"});
  EXPECT_EQ(r.code, 0) << r.out;
  // CODE is "C" and the row number modulo 1000 in three digits: C100 to C199, a row each.
  size_t n = 0;
  for (size_t at = r.out.find("\nValue (C1"); at != std::string::npos; at = r.out.find("\nValue (C1", at + 1)) n++;
  EXPECT_EQ(n, 100u) << r.out;
  EXPECT_NE(r.out.find("\nValue (C100 )\n+--n_obs    = 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nValue (C199 )\n"), std::string::npos);
  EXPECT_EQ(r.out.find("\nValue (C200 )\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Value (C099 )"), std::string::npos);
}

// 1,000 values over 1,000,000 rows, 1,000 consecutive rows each: with a segment size of 4096 some values lie
// in one segment (inline), the others in two (a segment list).
double bigval(int64_t r) { return static_cast<double>((r - 1) / 1000); }

TEST_F(KmOps, StatsWithTheDistributionBeforeAndAfterDeletes) {
  constexpr int64_t N = 1000000;
  table(4096, N, bigval);
  pass("ix", 3, 1, N, bigval);
  Result r = run({"-stats", "ix", "-dsn", "t", "-dist"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
      "Statistics for Index ix:\n"
      "---------------------------------------------------\n"
      "+--segment_size        = 4096\n"
      "+--n_segments_in_tbl   = 245\n"
      "+--n_values_in_index   = 1000\n"
      "+--n_vdeleted_values   = 0  \n"
      "+--percent_vdeleted    = 0.00  \n"
      "+--n_seglist_values    = 243\n"
      "+--n_seglist_chunks    = 243\n"
      "+--avg_chunks_per_list = 1.00  \n"
      "+--idx_file_bytes      = 29474\n"
      "+--idx_garbage_bytes   = 0  \n"
      "+--percent_idx_garbage = 0.00  \n"
      "\n"
      "Distribution Stats\n"
      "+--unique_values = 0\n"
      "+--non-unique_values = 1000\n"
      "+--Distribution Stats for Non Unique Values\n"
      "+----minimum segments for all values = 1\n"
      "+----maximum segments for all values = 2\n"
      "+----average segments of any value = 1\n"
      "+----average percentage of segments of any value = 0.51\n"
      "\n"
      "Keymend completed successfully\n");
  // 30 % of the rows go: every row of the values 0 to 299.
  remove("ix", N, bigval, [](int64_t row) { return row <= 300000; });
  r = run({"-stats", "ix", "-dsn", "t", "-dist"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out,
      "Statistics for Index ix:\n"
      "---------------------------------------------------\n"
      "+--segment_size        = 4096\n"
      "+--n_segments_in_tbl   = 245\n"
      "+--n_values_in_index   = 700\n"
      "+--n_vdeleted_values   = 300  \n"
      "+--percent_vdeleted    = 30.00  [reorg flag]\n"
      "+--n_seglist_values    = 170\n"
      "+--n_seglist_chunks    = 170\n"
      "+--avg_chunks_per_list = 1.00  \n"
      "+--idx_file_bytes      = 29474\n"
      "+--idx_garbage_bytes   = 8684  \n"
      "+--percent_idx_garbage = 29.46  \n"
      "\n"
      "Distribution Stats\n"
      "+--unique_values = 0\n"
      "+--non-unique_values = 700\n"
      "+--Distribution Stats for Non Unique Values\n"
      "+----minimum segments for all values = 1\n"
      "+----maximum segments for all values = 2\n"
      "+----average segments of any value = 1\n"
      "+----average percentage of segments of any value = 0.51\n"
      "\n"
      "Index ix should be reorganized(see keymend -reorg).\n"
      "\n"
      "\n"
      "Keymend completed successfully\n");
}

// The statistics of header counts at their edges: percentages without a division by zero, the truncated
// average of blocks per list, the flags' thresholds.
TEST_F(KmOps, StatsAtTheEdgesOfTheHeaderCounts) {
  struct Case {
    const char *name;
    uint64_t nvalues, nempty, nblkkeys, nblocks;
    std::vector<std::string> want, not_want;
  };
  const std::vector<Case> cases = {
      {"0 values, 5 deleted", 0, 5, 0, 0,
       {"+--n_values_in_index   = 0\n", "+--n_vdeleted_values   = 5  \n", "+--percent_vdeleted    = 100.00  \n",
        "+--avg_chunks_per_list = 0.00  \n"},
       {"reorg flag", "should be reorganized"}},
      {"5 blocks for 2 lists", 10, 0, 2, 5,
       {"+--n_seglist_values    = 2\n", "+--n_seglist_chunks    = 5\n", "+--avg_chunks_per_list = 2.00  \n"},
       {"reorg flag", "should be reorganized"}},
      {"1000 deleted", 3000, 1000, 0, 0,
       {"+--n_vdeleted_values   = 1000  [reorg flag]\n", "+--percent_vdeleted    = 25.00  [reorg flag]\n",
        "\nIndex ix should be reorganized(see keymend -reorg).\n\n"},
       {}},
      {"3 blocks a list over 1000 values", 1000, 0, 999, 2997,
       {"+--avg_chunks_per_list = 3.00  [reorg flag]\n"},
       {"should be reorganized"}},
  };
  dumptable();
  const std::vector<uint8_t> orig = component("ix", 0x40);
  for (const Case &c : cases) {
    std::vector<uint8_t> b = orig;
    std::memcpy(&b[72], &c.nvalues, 8);
    std::memcpy(&b[288], &c.nempty, 8);
    std::memcpy(&b[32], &c.nblkkeys, 8);
    std::memcpy(&b[40], &c.nblocks, 8);
    rewrite("ix", 0x40, b);
    const Result r = run({"-stats", "ix", "-dsn", "t"});
    EXPECT_EQ(r.code, 0) << c.name << r.out;
    for (const std::string &w : c.want) EXPECT_NE(r.out.find(w), std::string::npos) << c.name << ": " << w << r.out;
    for (const std::string &w : c.not_want) EXPECT_EQ(r.out.find(w), std::string::npos) << c.name << ": " << w << r.out;
  }
}

// An index without rows: zero counts, and with the distribution no block for non-unique values.
TEST_F(KmOps, StatsOfAnEmptyIndex) {
  table(64, 0, dumpval);
  pass("ix", 3, 1, 0, dumpval);
  const Result r = run({"-stats", "ix", "-dsn", "t", "-dist"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("+--n_values_in_index   = 0\n+--n_vdeleted_values   = 0  \n"
                       "+--percent_vdeleted    = 0.00  \n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nDistribution Stats\n+--unique_values = 0\n+--non-unique_values = 0\n\nKeymend"),
            std::string::npos)
      << r.out;
}

// An index left unfinished by its last pass opens with the possibly-damaged warning and is still processed.
TEST_F(KmOps, AnIndexThatMayBeDamagedIsStillProcessed) {
  dumptable();
  std::vector<uint8_t> b = component("ix", 0x40);
  const uint32_t running = 13;
  std::memcpy(&b[20], &running, 4);
  rewrite("ix", 0x40, b);
  const Result r = run({"-stats", "ix", "-dsn", "t"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Index t.ix possibly damaged\nStatistics for Index ix:\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Keymend completed successfully\n"), std::string::npos) << r.out;
}

// A value whose rows were all deleted is counted and dumped as deleted; statistics count it as deleted.
TEST_F(KmOps, DeletedValuesShowInCountsAndDumps) {
  dumptable();
  remove("ix", 300, dumpval, [](int64_t row) { return row == 1 || (row >= 2 && row <= 6); });
  Result r = run({"-_gsdebug", "-count", "ix", "-dsn", "t", "-value", "7,8"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "Count for Index ix\n---------------------------------------------------\n"
                   "\nValue (7.000000 )\n+--DELETED\n\n"
                   "\nValue (8.000000 )\n+--DELETED\n\n"
                   "Keymend completed successfully\n");
  r = run({"-_gsdebug", "-dump", "ix", "-dsn", "t", "-value", "8"});
  EXPECT_NE(r.out.find("\nValue (8.000000 )\n+--DELETED\n\nKeymend"), std::string::npos) << r.out;
  r = run({"-stats", "ix", "-dsn", "t", "-dist"});
  EXPECT_NE(r.out.find("+--n_values_in_index   = 7\n+--n_vdeleted_values   = 2  \n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+--unique_values = 0\n+--non-unique_values = 7\n"), std::string::npos) << r.out;
}

}  // namespace
