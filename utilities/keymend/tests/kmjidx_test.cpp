// Parallel join index files made by the index utility from real tables with hybrid indexes: the ranges and
// the file's bytes, the name order, the statistics in either order, the dump, the listing among other files,
// the deletion, and the data server's own reader accepting the file while the tables are unchanged.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "km.h"
#include "kmtest.h"
#include "pjx.h"
#include "xmkpool.h"

namespace {

using kmtest::Result;

class KmJidx : public kmtest::KmTable {
 protected:
  // Table `name` of n rows with AMOUNT v(row) and hybrid index "ix<name>" on AMOUNT (col 3) or CODE (col 2).
  void make(const char *name, int64_t n, const Val &v, int32_t col = 3) {
    close();
    da_fid_t *f = create(name, 64);
    ASSERT_NE(f, nullptr);
    fill(f, n, v);
    const std::string ixn = std::string("x") + (col == 3 ? "a" : "c");
    const da_idxname_t nm = idxname(ixn.c_str());
    const int32_t cols[1] = {col};
    ix_upd_t *h = nullptr;
    ASSERT_EQ(ixcreat(f, &nm, 0x240, 1, cols, nullptr, nullptr, kBatch, &h), 0);
    std::vector<uint8_t> all = rows(1, n, v);
    for (int64_t at = 1; at <= n; at += kBatch) {
      int32_t k = static_cast<int32_t>(std::min<int64_t>(kBatch, n - at + 1));
      ASSERT_EQ(h->IXADD(h, all.data() + (at - 1) * ixupdtest::kRowLen, at, &k), 0);
    }
    ix_stat_t st;
    ASSERT_EQ(h->IXFINISH(h, n, &st), 0);
    ASSERT_EQ(darclos(f), 0);
  }
  std::string file(const std::string &base) { return dir + "/" + base + ".0.0.0.vorn9"; }
  static int32_t i32(const std::vector<uint8_t> &b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  }
  static int64_t i64(const std::vector<uint8_t> &b, size_t at) {
    int64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  static double dbl(const std::vector<uint8_t> &b, size_t at) {
    double v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
  }
  static std::vector<uint8_t> bytes(const std::string &path) {
    const std::string s = kmtest::slurp(path);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  double stamp(const char *name) {
    da_fid_t *f = open(name, 0);
    const double s = f != nullptr ? f->hdr->valE : -1;
    if (f != nullptr) {
      EXPECT_EQ(darclos(f), 0);
    }
    return s;
  }
  // The big table drives: 5,000 rows, AMOUNT r % 100 (50 rows a value); the small one 1,000 rows, AMOUNT
  // r % 50 * 2 (the even values 0..98, 20 rows each).
  void twotables() {
    make("small", 1000, [](int64_t r) { return static_cast<double>(r % 50 * 2); });
    make("big", 5000, [](int64_t r) { return static_cast<double>(r % 100); });
  }
};

TEST_F(KmJidx, RangesOfTheDrivingTableAndTheFilesBytes) {
  twotables();
  Result r = run({"-crejidx", "small,amount", "big,amount", "-joinparts", "4"});
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<uint8_t> b = bytes(file("big.jdxamount.small.jdxamount"));
  // The component's own block comes first; the join index starts where the reader finds it.
  ASSERT_GE(b.size(), 376u + 4 * (192 + 32));
  const size_t s = b.size() - (376 + 4 * (192 + 32));
  EXPECT_EQ(static_cast<uint32_t>(i32(b, s)), 0x01000002u);
  EXPECT_EQ(i32(b, s + 4), 1);   // complete
  EXPECT_EQ(i32(b, s + 8), 8);   // key length
  EXPECT_EQ(i32(b, s + 12), 1);  // numeric
  EXPECT_EQ(i32(b, s + 16), 4);  // ranges
  int16_t n = 0;
  std::memcpy(&n, b.data() + s + 24, 2);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + s + 26), 3), "big");  // side A drives
  std::memcpy(&n, b.data() + s + 72, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data() + s + 74), static_cast<size_t>(n)), "small");
  EXPECT_EQ(dbl(b, s + 64), stamp("big"));
  for (int i = 0; i < 4; i++) {
    const size_t e = s + 376 + static_cast<size_t>(i) * (192 + 32);
    SCOPED_TRACE(i);
    // Side A: 25 values of 50 rows each, not in row order; side B: the 13 or 12 even values among them.
    EXPECT_EQ(i32(b, e), 1250);
    EXPECT_EQ(i32(b, e + 4), 25);
    EXPECT_EQ(i32(b, e + 8), 50);
    EXPECT_EQ(i32(b, e + 12), 0);
    // A range's first value gives exact row bounds; once its values leave row order the bounds come from
    // the segments (64 rows) the rows lie in.
    EXPECT_EQ(i64(b, e + 16), i == 3 ? 65 : 1);
    EXPECT_EQ(i64(b, e + 24), i == 1 || i == 2 ? 4992 : 5000);
    EXPECT_EQ(i32(b, e + 32), i % 2 == 0 ? 260 : 240);
    EXPECT_EQ(i32(b, e + 36), i % 2 == 0 ? 13 : 12);
    EXPECT_EQ(i32(b, e + 40), 20);
    const size_t k = e + 192;
    uint64_t lo;
    std::memcpy(&lo, b.data() + k, 8);
    if (i == 0)
      EXPECT_EQ(lo, 0xFFFFD10000000000ull);
    else
      EXPECT_EQ(dbl(b, k), 25.0 * i - 1);  // the previous range's high key
    uint64_t hi;
    std::memcpy(&hi, b.data() + k + 8, 8);
    if (i == 3)
      EXPECT_EQ(hi, 0x7FEFFFFFFFFFFFFFull);
    else
      EXPECT_EQ(dbl(b, k + 8), 25.0 * i + 24);
    EXPECT_EQ(dbl(b, k + 16), 25.0 * i + (i % 2 == 0 ? 0 : 1));
    EXPECT_EQ(dbl(b, k + 24), 25.0 * i + (i % 2 == 0 ? 24 : 23));
  }

  // The data server's reader accepts it while both tables keep their stamps, and refuses another stamp.
  pjx_side_t sides[2] = {};
  pjx_table_t tabs[2] = {{stamp("small")}, {stamp("big")}};
  const char *names[2] = {"small", "big"};
  for (int i = 0; i < 2; i++) {
    sides[i].tlen = static_cast<int16_t>(std::strlen(names[i]));
    std::memcpy(sides[i].table, names[i], std::strlen(names[i]));
    sides[i].clen = 6;
    std::memcpy(sides[i].column, "amount", 6);
    sides[i].open = &tabs[i];
  }
  pjx_t *h = nullptr;
  ASSERT_EQ(pjxopen(sides, dir.data(), static_cast<int32_t>(dir.size()), &h), 0);
  void *pool = xmkpoolcr(8192, 8192, 0);
  pjx_join_t j{};
  j.side[0] = sides[0];
  j.side[1] = sides[1];
  EXPECT_EQ(pjxstat(h, pool, &j), 0);
  EXPECT_EQ(j.count, 4);
  EXPECT_EQ(j.side1first, 1);
  tabs[1].updstamp += 1;
  j.side[1] = sides[1];
  EXPECT_EQ(pjxstat(h, pool, &j), hs_rc(0x80000520));
  // Rows appended to the driving table by a writer that stamps it (as the server's opens do, with their
  // time): the file no longer describes it.
  {
    da_openreq_t rq = datest::request("big", 4);
    rq.valE = stamp("big") + 1000;
    da_fid_t *f = nullptr;
    ASSERT_EQ(daropen(lib, &rq, nullptr, &f), 0);
    fill(f, 10, [](int64_t r) { return static_cast<double>(r % 100); });
    ASSERT_EQ(darclos(f), 0);
  }
  tabs[1].updstamp = stamp("big");
  EXPECT_NE(tabs[1].updstamp, dbl(b, s + 64));
  j.side[1] = sides[1];
  EXPECT_EQ(pjxstat(h, pool, &j), hs_rc(0x80000520));
  pjxclose(h);
  xmkpooldel(pool);

  // The statistics name the tables in the order given.
  r = run({"-statjidx", "small,amount", "big,amount"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\nStat of Join Index small.jdxamount.big.jdxamount.0.0.0.vorn9: Nranges=4\n"
                       "-----------------------------------------------------------------------\n"
                       "+-Range 0\n"
                       "+----<small,amount>: sobs=1 eobs=1000  \n"
                       "+-------unique_keys=13, max_occurance=20\n"
                       "+-------obs=1000, joinobs=260, rangepct= 26.00\n"
                       "+----<big,amount>: sobs=1 eobs=5000  \n"
                       "+-------unique_keys=25, max_occurance=50\n"
                       "+-------obs=5000, joinobs=1250, rangepct= 25.00\n"
                       "+-Range 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nTable small, Column amount average range join row pct= 25."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nTable big, Column amount average range join row pct= 25."), std::string::npos) << r.out;
  r = run({"-statjidx", "big,amount", "small,amount"});
  EXPECT_NE(r.out.find("Stat of Join Index big.jdxamount.small.jdxamount.0.0.0.vorn9: Nranges=4\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("+-Range 3\n+----<big,amount>: sobs=65 eobs=5000  \n"), std::string::npos) << r.out;
  r = run({"-_gsdebug", "-dumpjidx", "small,amount", "big,amount"});
  EXPECT_NE(r.out.find("+----Full/Left/Right Join Range\n+-------min(24)\n+-------max(49)\n"
                       "+----Inner Join Range\n+-------min(26)\n+-------max(48)\n"),
            std::string::npos)
      << r.out;
}

TEST_F(KmJidx, FifteenRowsInTwoPartsAndTheNameOrder) {
  auto v = [](int64_t r) { return static_cast<double>(r); };
  make("Beta", 15, v);
  make("alpha", 15, v);
  Result r = run({"-crejidx", "Beta,AMOUNT", "alpha,AMOUNT", "-joinparts", "2"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(std::filesystem::exists(file("beta.jdxamount.alpha.jdxamount")));
  r = run({"-statjidx", "alpha,AMOUNT", "Beta,AMOUNT"});
  EXPECT_EQ(r.code, 0) << r.out;
  // h = 10: ten values, then the last five; the second table drives on a tie and is sorted.
  EXPECT_NE(r.out.find("Nranges=2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+----<alpha,AMOUNT>: sobs=1 eobs=10 (Sorted)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("+----<alpha,AMOUNT>: sobs=11 eobs=15 (Sorted)\n"), std::string::npos) << r.out;
}

TEST_F(KmJidx, IncompatibleColumnsListingAndDeletion) {
  auto v = [](int64_t r) { return static_cast<double>(r % 7); };
  make("t", 300, v, 2);
  make("u", 300, v);
  Result r = run({"-crejidx", "t,CODE", "u,AMOUNT", "-joinparts", "2"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("ERROR:  Indexes are not compatible for join index\n"), std::string::npos) << r.out;
  make("w", 300, v);
  r = run({"-crejidx", "w,AMOUNT", "u,AMOUNT", "-joinparts", "3"});
  ASSERT_EQ(r.code, 0) << r.out;
  // Among the tables' data, index and metadata files only the join index is listed.
  r = run({"-lstjidx", "-verbose"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("--------------------------------------------------------\n"
                       "u.jdxamount.w.jdxamount.0.0.0.vorn9\n"
                       "+---- Parallel Join Ranges: 3\n"
                       "+---- Table0: u                                Column: amount\n"
                       "+---- Table1: w                                Column: amount\n\n\n"),
            std::string::npos)
      << r.out;
  r = run({"-deljidx", "w,AMOUNT", "u,AMOUNT"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(std::filesystem::exists(file("u.jdxamount.w.jdxamount")));
  r = run({"-deljidx", "w,AMOUNT", "u,AMOUNT"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("Error Performing Index Utility. Processing aborted\n"), std::string::npos) << r.out;
}

}  // namespace
