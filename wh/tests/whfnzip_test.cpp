// State, FIPS and ZIP code WHERE functions through whfncall: every FIPS and postal code round-trips, every
// ZIP range is found at both of its bounds and not just outside them, and bad arguments are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "whcall.h"
#include "zfips.h"

using namespace whtest;

namespace {

// The name functions return blank-filled text, so expected names need the same width. A string
// longer than n would be cut by resize.
std::string padded(const char *s, size_t n) {
  std::string t(s);
  t.resize(n, ' ');
  return t;
}

// Restores the leading zeros that to_string drops: 501 becomes "00501". The size test keeps the
// unsigned subtraction from wrapping when there are more than five digits.
std::string zip5(int64_t n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < 5 ? 5 - s.size() : 0, '0') + s;
}

TEST(WhFnZip, Cases) {
  // A fraction is dropped, so 6.9 means code 6. Code 3 has no state yet succeeds with INVALID
  // CODE, while 96 lies past the table and gives 256. Where a case ends in a length, the result is
  // cut to it with status 0.
  const CharCase text[] = {
      {"FIPNAME", {6}, padded("CALIFORNIA", 20)},
      {"FIPNAMEL", {6.9}, padded("California", 20)},
      {"FIPNAME", {3}, padded("INVALID CODE", 20)},
      {"FIPNAME", {0.0}, "", 256},
      {"FIPNAME", {96}, "", 256},
      {"FIPNAME", {M}, "", 1},
      {"FIPNAME", {6}, "CALIF", 0, -1, 5},
      {"FIPSTATE", {81}, "--"},
      {"FIPSTATE", {96}, "", 256},
      {"FIPSTATE", {6}, "C", 0, -1, 1},
      {"STNAME", {"gu"}, padded("GUAM", 20)},
      {"STNAME", {"XX"}, "", 256},
      {"STNAMEL", {"nc  "}, padded("North Carolina", 20)},
      {"ZIPSTATE", {"96940"}, "PW"},
      {"ZIPNAME", {"20545"}, padded("MARYLAND", 20)},
      {"ZIPNAMEL", {"99501"}, padded("Alaska", 20)},
      {"ZIPNAME", {"00400"}, "", 256},
      {"ZIPNAME", {"09950"}, "", 256},
      {"ZIPSTATE", {"2751"}, "", 256},
      {"ZIPSTATE", {"275134"}, "", 256},
  };
  for (const CharCase &c : text) check(c);
  // The "--" that FIPSTATE returns for an unassigned code is refused as input here. ZIP text must
  // be exactly five digits, so a blank in front does not stand in for a zero.
  const NumCase num[] = {
      {"STFIPS", {"nc"}, 37, 0},
      {"STFIPS", {"NC   "}, 37, 0},
      {"STFIPS", {"N"}, M, 256},
      {"STFIPS", {"NCX"}, M, 256},
      {"STFIPS", {"TT"}, 75, 0},
      {"STFIPS", {"AQ"}, 60, 0},
      {"STFIPS", {"--"}, M, 256},
      {"ZIPFIPS", {"27513"}, 37, 0},
      {"ZIPFIPS", {"00400"}, M, 256},
      {"ZIPFIPS", {"09950"}, M, 256},
      {"ZIPFIPS", {"2751"}, M, 256},
      {"ZIPFIPS", {"2751A"}, M, 256},
      {"ZIPFIPS", {" 2751"}, M, 256},
  };
  for (const NumCase &c : num) check(c);
}

TEST(WhFnZip, EveryCodeRoundTrips) {
  for (int code = 1; code <= 95; code++) {
    SCOPED_TRACE(code);
    std::string two = call("FIPSTATE", {code}).text;
    ASSERT_EQ(two.size(), 2u);
    std::string name = call("FIPNAMEL", {code}).text;
    EXPECT_EQ(name, padded(zfipstab[code - 1].name, 20));
    // Several codes can share this placeholder, so it has no way back to a number; the reverse
    // lookups apply to real postal codes, as in 6 to "CA" to 6.
    if (two == "--") continue;
    EXPECT_EQ(call("STFIPS", {two}).num, code);
    EXPECT_EQ(call("STNAMEL", {two}).text, name);
  }
  // Every two-letter code of the code table is found, in either case, with its FIPS code.
  for (const zstcode_t &e : zstcodetab) {
    SCOPED_TRACE(e.code);
    EXPECT_EQ(call("STFIPS", {e.code}).num, e.fips);
    // Adding 32 turns an ASCII capital into its small letter, which relies on the table holding
    // capitals.
    std::string lower = {static_cast<char>(e.code[0] + 32), static_cast<char>(e.code[1] + 32)};
    EXPECT_EQ(call("STFIPS", {lower}).num, e.fips);
  }
  // The loop above accepts whatever rows exist, so the count is what notices a row added or
  // dropped.
  EXPECT_EQ(sizeof zstcodetab / sizeof zstcodetab[0], 74u);
}

TEST(WhFnZip, EveryRangeBoundary) {
  for (int i = 0; i < 88; i++) {
    int64_t lo = zziptab.low[i], hi = zziptab.high[i];
    int32_t fips = zziptab.fips[i];
    SCOPED_TRACE(zip5(lo) + "-" + zip5(hi));
    for (int64_t z : {lo, hi, (lo + hi) / 2}) {
      EXPECT_EQ(call("ZIPFIPS", {zip5(z)}).num, fips) << z;
      // FIPS codes start at 1 and the table at 0, hence the subtraction.
      EXPECT_EQ(call("ZIPSTATE", {zip5(z)}).text, std::string(zfipstab[fips - 1].code));
    }
    // Just outside a range lies the next range or a gap.
    bool gapbelow = i == 0 || zziptab.high[i - 1] < lo - 1;
    // The end test comes first so that the neighbour is not read past the last range, index 87.
    // The ranges are taken in ascending order.
    bool gapabove = i == 87 || zziptab.low[i + 1] > hi + 1;
    if (gapbelow) {
      EXPECT_EQ(bits(call("ZIPFIPS", {zip5(lo - 1)}).num), bits(M)) << lo - 1;
    } else {
      // Without a gap, lo - 1 is the previous range's upper bound and must give that range's
      // state.
      EXPECT_EQ(call("ZIPFIPS", {zip5(lo - 1)}).num, zziptab.fips[i - 1]);
    }
    // An adjoining range above needs no check here, because the next pass tests the same border
    // from its lower side. After 99999 there is no five-digit code to try.
    if (gapabove && hi < 99999) {
      R r = call("ZIPNAME", {zip5(hi + 1)});
      EXPECT_EQ(r.status, 256) << hi + 1;
      EXPECT_EQ(r.text, "");
    }
  }
}

}  // namespace
