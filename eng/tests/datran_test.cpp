// Row transcoders: the generated text, rows through the compiled routine and back, and refused columns.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "datran.h"
#include "hsglobal.h"

namespace {

// Checks the row transcoders at three levels: the C text they generate, the bytes their compiled
// move routine produces, and the status for bad column descriptions. The tests share one member
// layout, kCols and kRec, and build a transcoder per platform with direction 0 (native to peer) or
// 1 (peer to native). makerows supplies reproducible rows for the round trip. The fixture starts
// the host services once, before the first test of the suite.
class Transcoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(hsgblinit(), 0); }
};

// The generated text is compared as a whole, so the spacing and line breaks here count. Both
// directions share this opening.
const std::string kPrologue =
    "#define QVZDBPC 0x00000001\n"
    "#define QVZDBSWAP 0x00000002\n"
    "typedef char                *ptr;\n"
    "typedef int32_t              QVStatus;\n"
    "typedef void                *QVMemPtr;\n"
    "typedef long long            hs_long_t;\n"
    "typedef unsigned long long   hs_ulong_t;\n"
    "extern int        qvzrftrc( char *, int, double * );\n"
    "extern int        qvzcftrc( double, char *, int );\n"
    "extern QVStatus   qvzctdbl();\n"
    "extern QVStatus   qvzcidbl();\n"
    "extern QVStatus   qvzcedbl();\n"
    "extern double     qvzrtdbl();\n"
    "extern double     qvzridbl();\n"
    "extern double     qvzredbl();\n"
    "void qvgdamove( ptr basefrom, ptr baseto, hs_long_t obssize, hs_long_t numobs )\n"
    "{\n"
    "   QVStatus      rc               = -1;\n"
    "   double        tempDouble       = 0.0;\n"
    "   unsigned char localSource[ 8 ] = { 0 };\n"
    "   ptr           sourcePtr, destPtr;\n"
    "   hs_long_t curobs = 0;\n"
    "   for( ; curobs < numobs; curobs++ )\n"
    "   {\n";
// Both pointers advance by the row size passed at run time; the size is not a constant in the
// text.
const std::string kEpilogue =
    "      basefrom += obssize;\n"
    "      baseto   += obssize;\n"
    "   } /* for each observation */\n"
    "}\n";

// A member of 26-byte rows: number, text, shortened number, text, number.
const dt_col_t kCols[] = {{0, 8, 1}, {8, 4, 2}, {12, 4, 1}, {16, 2, 2}, {18, 8, 1}};
// The columns fill the row without a gap (0-8, 8-12, 12-16, 16-18, 18-26), which is why whole rows
// can be compared after a round trip.
constexpr int64_t kRec = 26;

// Shows the order of the generated steps: conversions of the numbers come first and the text
// copies follow, though the member mixes the two.
TEST_F(Transcoder, EmittedTextIsTheGeneratedRoutine) {
  dt_xlat_t *to = nullptr, *from = nullptr;
  ASSERT_EQ(hpdexlinit("HP-UX   ", kRec, kCols, 5, 0, &to, 0, nullptr), 0);
  EXPECT_EQ(std::string(dttext(to)), kPrologue +
                                         "      destPtr = baseto;\n"
                                         "      qvzrftrc( basefrom, 8, &tempDouble );\n"
                                         "      rc = qvzcedbl( tempDouble, destPtr, 8, 0 );\n"
                                         "      destPtr = baseto + 12;\n"
                                         "      qvzrftrc( basefrom + 12, 4, &tempDouble );\n"
                                         "      rc = qvzcedbl( tempDouble, destPtr, 4, 0 );\n"
                                         "      destPtr = baseto + 18;\n"
                                         "      qvzrftrc( basefrom + 18, 8, &tempDouble );\n"
                                         "      rc = qvzcedbl( tempDouble, destPtr, 8, 0 );\n"
                                         "      __builtin_memcpy( baseto + 8, basefrom + 8, 4 );\n"
                                         "      __builtin_memcpy( baseto + 16, basefrom + 16, 2 );\n" +
                                         kEpilogue);
  // Selects two of the five columns, given as 2 and 1. The text then holds steps for those two
  // alone, with the number still ahead of the text column. This direction copies the number to
  // localSource before converting it.
  ASSERT_EQ(hpdexlinit("NT      ", kRec, kCols, 5, 1, &from, 2, std::vector<int32_t>{2, 1}.data()), 0);
  EXPECT_EQ(std::string(dttext(from)), kPrologue +
                                           "      __builtin_memcpy( localSource, basefrom, 8 );\n"
                                           "      tempDouble = qvzredbl( &localSource, 8, 3 );\n"
                                           "      qvzcftrc( tempDouble, baseto, 8 );\n"
                                           "      __builtin_memcpy( baseto + 8, basefrom + 8, 4 );\n" +
                                           kEpilogue);
  dtfree(to);
  dtfree(from);
}

// Ties each platform name to its class and to the last argument of the conversion call: class 128
// gives 3, 48 gives 2 and 80 gives 0. "SOL-x64 " and "SOL-x64Z" differ in the eighth character and
// land in different classes, so the blank padding is significant.
TEST_F(Transcoder, PeerClassGivesTheVariant) {
  struct Case {
    const char *platform;
    int32_t cls;
    const char *line;
  } cases[] = {
      {"NT      ", 128, "qvzredbl( &localSource, 8, 3 )"}, {"LIX     ", 48, "qvzredbl( &localSource, 8, 2 )"},
      {"SOL-x64 ", 48, "qvzredbl( &localSource, 8, 2 )"},  {"SOL-x64Z", 80, "qvzredbl( &localSource, 8, 0 )"},
      {"ALPHAOSF", 48, "qvzredbl( &localSource, 8, 2 )"},  {"LAX     ", 48, "qvzredbl( &localSource, 8, 2 )"},
      {"LNX     ", 80, "qvzredbl( &localSource, 8, 0 )"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dtpeerclass(c.platform), c.cls) << c.platform;
    dt_xlat_t *x = nullptr;
    // One column is enough here, since the expected line is the conversion of the 8-byte number at
    // offset 0.
    ASSERT_EQ(hpdexlinit(c.platform, kRec, kCols, 1, 1, &x, 0, nullptr), 0);
    EXPECT_NE(std::string(dttext(x)).find(c.line), std::string::npos) << c.platform;
    dtfree(x);
  }
}

// Rows of the member: random numbers (some missing, some integral), random texts.
std::vector<char> makerows(int64_t n) {
  std::vector<char> rows(static_cast<size_t>(n * kRec));
  // The fixed seed gives the same rows on each run. The draws follow the order of kCols, so
  // changing a column changes the data after it.
  std::mt19937_64 rng(99);
  for (int64_t r = 0; r < n; ++r) {
    char *row = rows.data() + r * kRec;
    for (const auto &c : kCols) {
      if (c.type == 2) {
        for (int64_t i = 0; i < c.length; ++i) row[c.offset + i] = static_cast<char>('a' + rng() % 26);
        continue;
      }
      double v;
      // About a quarter of the numbers are missing values, a quarter are integers from -1000000 to
      // 999999, and half are random bit patterns.
      switch (rng() % 4) {
        case 0: {  // a missing value: '.', '_' or a letter
          const uint8_t kinds[] = {0xD1, 0xD2, 0xBE, 0xA5};
          // The top 16 bits are all ones, which makes the value a NaN, and the kind sits in bits
          // 40 to 47. That byte is among the upper four, so it survives in the column shortened to
          // four bytes.
          uint64_t bits = 0xFFFF000000000000ULL | (static_cast<uint64_t>(kinds[rng() % 4]) << 40);
          v = std::bit_cast<double>(bits);
          break;
        }
        case 1: v = static_cast<double>(static_cast<int64_t>(rng() % 2000000) - 1000000); break;
        // The mask and the OR force the top hex digit to 3. The sign is then positive and the
        // exponent field lies between 0x300 and 0x3FF, so the values run from 2^-255 to just under
        // 2, without infinities, NaNs or subnormals.
        default: v = std::bit_cast<double>((rng() & 0x3FFFFFFFFFFFFFFFULL) | 0x3000000000000000ULL); break;
      }
      // On a little-endian host the most significant bytes come last: a column of 4 takes bytes 4
      // to 7, and one of 8 takes all of them.
      char full[8];
      std::memcpy(full, &v, 8);
      // A shortened column keeps the value's most significant bytes.
      std::memcpy(row + c.offset, full + (8 - c.length), static_cast<size_t>(c.length));
    }
  }
  return rows;
}

// Converts to the peer form and back with two separate transcoders. Comparing bytes, not doubles,
// also covers missing values, since a NaN does not compare equal to itself.
TEST_F(Transcoder, RowsTravelToEachPeerFormAndBackBitIdentical) {
  const int64_t n = 100000;
  std::vector<char> native = makerows(n);
  for (const char *platform : {"HP-UX   ", "NT      ", "LIX     "}) {
    dt_xlat_t *to = nullptr, *from = nullptr;
    ASSERT_EQ(hpdexlinit(platform, kRec, kCols, 5, 0, &to, 0, nullptr), 0) << platform;
    ASSERT_EQ(hpdexlinit(platform, kRec, kCols, 5, 1, &from, 0, nullptr), 0) << platform;
    // Both buffers start as zeros, so a column the routine skipped would show up as a difference
    // from the native rows.
    std::vector<char> peer(native.size(), 0), back(native.size(), 0);
    to->move(native.data(), peer.data(), kRec, n);
    from->move(peer.data(), back.data(), kRec, n);
    ASSERT_EQ(std::memcmp(back.data(), native.data(), native.size()), 0) << platform;
    // Texts cross unchanged; in the big-endian class a present number's bytes are reversed.
    EXPECT_EQ(std::memcmp(peer.data() + 8, native.data() + 8, 4), 0);
    for (int64_t r = 0; r < 50; ++r) {
      const unsigned char *nr = reinterpret_cast<const unsigned char *>(native.data() + r * kRec);
      const unsigned char *pr = reinterpret_cast<const unsigned char *>(peer.data() + r * kRec);
      // Bytes 7 and 6 hold the top 16 bits, which are all ones just for the missing values
      // makerows builds. Those are left out because the byte comparison below describes present
      // numbers.
      if (nr[7] == 0xFF && nr[6] == 0xFF) continue;  // missing
      for (int i = 0; i < 8; ++i) {
        // Class 80 holds the number reversed, so peer byte 0 equals native byte 7. The other
        // classes tried here keep the native order.
        EXPECT_EQ(pr[i], dtpeerclass(platform) == 80 ? nr[7 - i] : nr[i]) << platform << " row " << r;
      }
    }
    dtfree(to);
    dtfree(from);
  }
}

TEST_F(Transcoder, NumberedRowsKeepTheirNumber) {
  dt_xlat_t *from = nullptr;
  // This set-up expects an 8-byte row number ahead of the record, so rows are 26 + 8 = 34 bytes
  // long and each column sits 8 bytes further on.
  ASSERT_EQ(hpdexlinit2("HP-UX   ", kRec, kCols, 5, 1, &from, 0, nullptr), 0);
  EXPECT_NE(std::string(dttext(from)).find("__builtin_memcpy( baseto + 0, basefrom + 0, 8 );"), std::string::npos);
  EXPECT_NE(std::string(dttext(from)).find("qvzredbl( &localSource, 4, 0 )"), std::string::npos);
  std::vector<unsigned char> in(kRec + 8), out(kRec + 8, 0);
  // Eight different bytes, A0 to A7, so that a reversed or shifted row number would be noticed. It
  // has to arrive unchanged even though the peer's numbers are reversed.
  for (size_t i = 0; i < 8; ++i) in[i] = static_cast<unsigned char>(0xA0 + i);
  const double v = 2.5;
  unsigned char be[8];
  // Builds the big-endian form of 2.5, which is 40 04 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) be[i] = reinterpret_cast<const unsigned char *>(&v)[7 - i];
  std::memcpy(in.data() + 8, be, 8);
  // The row size passed here includes the row number; the plain record length would be too short.
  from->move(reinterpret_cast<char *>(in.data()), reinterpret_cast<char *>(out.data()), kRec + 8, 1);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), 8), 0);
  double got;
  std::memcpy(&got, out.data() + 8, 8);
  EXPECT_EQ(got, 2.5);
  dtfree(from);
}

// Probes both sides of each limit: 18 + 8 = 26 just fits the record, while 19 + 8 = 27 does not. A
// number of 9 bytes, a length of 0 and a type of 3 are refused too. The offset INT64_MAX - 2 with
// length 4 would overflow a plain sum of the two, and it must still be refused.
TEST_F(Transcoder, ColumnsOutsideTheRecordOrOfBadTypeAreRefused) {
  struct Case {
    dt_col_t col;
    int32_t rc;
  } cases[] = {
      {{0, 8, 1}, 0},   {{18, 8, 1}, 0},  {{19, 8, 1}, -1},  {{-1, 4, 2}, -1}, {{0, 9, 1}, -1},
      {{0, 0, 2}, -1},  {{0, 3, 3}, -1},  {{24, 2, 2}, 0},   {{25, 2, 2}, -1}, {{0, 26, 2}, 0},
      {{0, 1, 1}, 0},   {{INT64_MAX - 2, 4, 2}, -1},
  };
  for (const auto &c : cases) {
    dt_xlat_t *x = nullptr;
    // Each case gets its own transcoder, so an earlier column cannot influence the result.
    ASSERT_EQ(datrani(&x, 1, kRec, 80, 1, nullptr), 0);
    int32_t rc = datranc(x, &c.col);
    EXPECT_EQ(rc, c.rc) << c.col.offset << "+" << c.col.length << " type " << c.col.type;
    if (rc == 0) {
      EXPECT_EQ(datranf(x), 0);
      dtfree(x);
    }
  }
  // Through the member set-up: a column number outside the member fails and leaves nothing.
  dt_xlat_t *x = reinterpret_cast<dt_xlat_t *>(1);
  // The member has five columns, so 6 is out of range. x starts as a non-null value to prove that
  // the failed call resets it.
  EXPECT_NE(hpdexlinit("NT      ", kRec, kCols, 5, 1, &x, 1, std::vector<int32_t>{6}.data()), 0);
  EXPECT_EQ(x, nullptr);
  // Codes that are not one native and one peer code.
  EXPECT_EQ(datrani(&x, 1, kRec, 80, 128, nullptr), DT_RC_FAILED);
}

}  // namespace
