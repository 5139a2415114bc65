// Record transfer plans: the exact routine text of each plan shape, the compiled routine's moves (merged
// copies, numeric narrowing and widening, blank fill, caller buffers, a block loop) and refused moves.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hsglobal.h"
#include "xgtran.h"

namespace {

// Fixture that owns one plan. A test calls start, adds moves with xgtrand and ends the plan with
// xgtrane before it runs the routine. TearDown frees whatever plan is left, also when an assertion
// ended the test early.
class XgTran : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(hsgblinit(), 0); }
  void TearDown() override { xmfreeobj(plan); }

  void start(int32_t ncols, int32_t options) {
    // The word starts as 7 so that the 0 checked below must have been written by xgtrani.
    int32_t word = 7;
    ASSERT_EQ(xgtrani(&plan, ncols, options, 1, 1, nullptr, &word), 0);
    EXPECT_EQ(word, 0);
  }
  // The text after the prologue, once the plan is ended.
  std::string body() {
    const std::string all = xgtext(plan);
    const size_t at = all.find(kLastPrologueLine);
    // If the prologue's last line is not found, the whole text is returned, so a failed comparison
    // shows all of it.
    return at == std::string::npos ? all : all.substr(at + kLastPrologueLine.size());
  }

  xg_plan_t *plan = nullptr;
  // This must stay equal to the last line of kPrologue, because body() cuts the text right after
  // it.
  static inline const std::string kLastPrologueLine = "   ptr           sourcePtr, destPtr;\n";
};

// The fixed text before the first move. Two tests compare it exactly, so a change to the
// declarations written by the generator has to be made here as well.
const std::string kPrologue =
    "#define QVZDBPC 0x00000001\n"
    "#define QVZDBSWAP 0x00000002\n"
    "typedef char                *ptr;\n"
    "typedef int32_t              QVStatus;\n"
    "typedef void                *QVMemPtr;\n"
    "typedef long long            hs_long_t;\n"
    "typedef unsigned long long   hs_ulong_t;\n"
    "extern int        qvzrftrc( char *, int, double * );\n"
    "extern QVStatus   qvzctdbl();\n"
    "extern QVStatus   qvzcidbl();\n"
    "extern QVStatus   qvzcedbl();\n"
    "extern double     qvzrtdbl();\n"
    "extern double     qvzridbl();\n"
    "extern double     qvzredbl();\n"
    "void qvgxgmove( ptr basefrom, ptr baseto, hs_long_t obssize, hs_long_t tobssize, hs_long_t numobs )\n"
    "{\n"
    "   QVStatus      rc               = -1;\n"
    "   double        tempDouble       = 0.0;\n"
    "   unsigned char localSource[ 8 ] = { 0 };\n"
    "   ptr           sourcePtr, destPtr;\n";

TEST_F(XgTran, AdjacentCharacterMovesBecomeOneCopy) {
  start(3, 0);
  // The arguments are the type (1 numeric, 2 character), then address, offset and length of the
  // source, then the same for the destination. A null address means the offset counts from the
  // record. The three moves join on both sides: sources 4, 14 and 19, destinations 0, 10 and 15,
  // together 18 bytes.
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 4, 10, nullptr, 0, 10), 0);
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 14, 5, nullptr, 10, 5), 0);
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 19, 3, nullptr, 15, 3), 0);
  ASSERT_EQ(xgtrane(plan), 0);
  EXPECT_EQ(xgtext(plan), kPrologue + "   __builtin_memcpy( baseto + 0, basefrom + 4, 18 );\n}\n");
  char src[32], dst[20];
  for (int i = 0; i < 32; ++i) src[i] = static_cast<char>('a' + i % 26);
  // The filler makes an overrun visible: bytes 18 and 19 must still be '#'.
  std::memset(dst, '#', sizeof dst);
  xgtranrun(plan, src, dst);
  EXPECT_EQ(std::string(dst, 20), std::string(src + 4, 18) + "##");
}

TEST_F(XgTran, UnequalLengthsKeepHighOrderBytesOrBlankFill) {
  start(4, 0);
  // A gap between the records' columns keeps the two equal moves apart.
  ASSERT_EQ(xgtrand(plan, 1, nullptr, 0, 8, nullptr, 0, 4), 0);    // numeric 8 -> 4
  // A widened number keeps its bytes at the high end: the 4 source bytes go to 8 to 11 and the low
  // half, 4 to 7, becomes zeros.
  ASSERT_EQ(xgtrand(plan, 1, nullptr, 8, 4, nullptr, 4, 8), 0);    // numeric 4 -> 8
  // Characters are kept from the left instead, so the 10 bytes go to 12 to 21 and the 5 left over,
  // from 22 on, are filled with blanks (32).
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 12, 10, nullptr, 12, 15), 0);  // character 10 -> 15
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 22, 2, nullptr, 40, 2), 0);
  ASSERT_EQ(xgtrane(plan), 0);
  EXPECT_EQ(body(),
            "   __builtin_memcpy( baseto + 0, basefrom + 0 + 4, 4 );\n"
            "   __builtin_memcpy( baseto + 8, basefrom + 8 + 0, 4 );\n"
            "   __builtin_memset( baseto + 4, 0, 4 );\n"
            "   __builtin_memcpy( baseto + 12, basefrom + 12 + 0, 10 );\n"
            "   __builtin_memset( baseto + 22, 32, 5 );\n"
            "   __builtin_memcpy( baseto + 40, basefrom + 22, 2 );\n"
            "}\n");
  unsigned char src[24], dst[42];
  const double d = -1234.5;
  std::memcpy(src, &d, 8);
  const unsigned char four[4] = {0x11, 0x22, 0x33, 0x44};
  std::memcpy(src + 8, four, 4);
  std::memcpy(src + 12, "ABCDEFGHIJxy", 12);
  std::memset(dst, 0xEE, sizeof dst);
  xgtranrun(plan, src, dst);
  EXPECT_EQ(std::memcmp(dst, src + 4, 4), 0);  // the last (high-order) 4 bytes of the double
  const unsigned char widened[8] = {0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::memcmp(dst + 4, widened, 8), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(dst) + 12, 15), "ABCDEFGHIJ     ");
  // Byte 27 is the first one after the blank-filled column, so it must keep its filler.
  EXPECT_EQ(dst[27], 0xEE);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(dst) + 40, 2), "xy");
  // A narrowed double read back: the high-order half of its bytes with zeros below is close to the value.
  unsigned char back[8] = {};
  std::memcpy(back + 4, dst, 4);
  double r;
  std::memcpy(&r, back, 8);
  // The high half of a double holds its sign, exponent and top 20 fraction bits. This value needs
  // 11 fraction bits, so little-endian narrowing loses nothing here; other values would be rounded
  // toward zero.
  EXPECT_NEAR(r, d, 0.01);
}

TEST_F(XgTran, BlockLoopMovesEveryRow) {
  start(2, XG_OPT_LOOP);
  // The columns trade places, so although the destinations touch (0 + 8 = 8), the sources do not
  // (8 + 8 = 16, not 0), and the moves stay two copies.
  ASSERT_EQ(xgtrand(plan, 1, nullptr, 8, 8, nullptr, 0, 8), 0);
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 0, 4, nullptr, 8, 4), 0);
  ASSERT_EQ(xgtrane(plan), 0);
  EXPECT_EQ(xgtext(plan), kPrologue +
                              "   hs_long_t curobs = 0;\n"
                              "   for( ; curobs < numobs; curobs++ )\n"
                              "   {\n"
                              "   __builtin_memcpy( baseto + 0, basefrom + 8, 8 );\n"
                              "   __builtin_memcpy( baseto + 8, basefrom + 0, 4 );\n"
                              "   basefrom += obssize;\n"
                              "   baseto   += tobssize;\n"
                              "   } /* for each observation */\n"
                              "}\n");
  constexpr int kRows = 1000;
  // The layout must agree with the offsets in the moves: code at 0 and v at 8. The tail makes the
  // input row 24 bytes, longer than the output row, so the two pointers advance by different
  // steps.
  struct In {
    char code[4];
    char pad[4];
    double v;
    char tail[8];
  };
  struct Out {
    double v;
    char code[4];
  };
  // The 12 bytes of data are padded to 16 for the double's alignment, and that padded size is the
  // step between output rows.
  static_assert(sizeof(Out) == 16);
  std::vector<In> in(kRows);
  // The extra row is a guard: it is filled with a pattern and must be unchanged after the block is
  // moved.
  std::vector<Out> out(kRows + 1);
  for (int i = 0; i < kRows; ++i) {
    std::snprintf(in[i].code, 4, "%03d", i % 1000);
    // The digits fill three bytes and snprintf ends them with a zero byte. Replacing that zero
    // gives the fourth byte a value whose move can be checked.
    in[i].code[3] = 'z';
    in[i].v = i * 1.5;
  }
  std::memset(&out[kRows], 0x5A, sizeof(Out));
  // Row sizes and row count are passed at run time and are not part of the plan, so one compiled
  // routine can serve blocks of different sizes.
  xgtranblock(plan, in.data(), out.data(), sizeof(In), sizeof(Out), kRows);
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(out[i].v, i * 1.5) << i;
    ASSERT_EQ(std::memcmp(out[i].code, in[i].code, 4), 0) << i;
  }
  const unsigned char *past = reinterpret_cast<const unsigned char *>(&out[kRows]);
  for (size_t b = 0; b < sizeof(Out); ++b) ASSERT_EQ(past[b], 0x5A);  // nothing past the block
}

TEST_F(XgTran, LoopWithoutMovesStillCompiles) {
  start(0, XG_OPT_LOOP);
  ASSERT_EQ(xgtrane(plan), 0);
  EXPECT_EQ(body(),
            "   hs_long_t curobs = 0;\n"
            "   for( ; curobs < numobs; curobs++ )\n"
            "   {\n"
            "   basefrom += obssize;\n"
            "   baseto   += tobssize;\n"
            "   } /* for each observation */\n"
            "}\n");
  char a[4] = {}, b[4] = {};
  // With no moves, the loop just advances its pointers; four steps of 1 end one past each array,
  // and nothing is read or written.
  xgtranblock(plan, a, b, 1, 1, 4);
}

// Caller buffers are written into the text as hexadecimal addresses that compile (not "0x0x...").
TEST_F(XgTran, AbsoluteAddressesCompile) {
  double value = 0;
  char name[12];
  unsigned char num4[4];
  start(3, 0);
  // The addresses of these buffers become constants in the routine, so the buffers must stay where
  // they are for as long as the plan is run.
  ASSERT_EQ(xgtrand(plan, 1, nullptr, 8, 8, &value, 0, 0 + 8), 0);  // record -> caller double
  ASSERT_EQ(xgtrand(plan, 2, nullptr, 16, 6, name, 2, 10), 0);      // record -> caller text, blank filled
  ASSERT_EQ(xgtrand(plan, 1, nullptr, 8, 8, num4, 0, 4), 0);         // record -> caller 4 bytes
  ASSERT_EQ(xgtrane(plan), 0);
  const std::string text = xgtext(plan);
  EXPECT_EQ(text.find("0x0x"), std::string::npos) << text;
  char want[160];
  std::snprintf(want, sizeof want, "   __builtin_memcpy( 0x%" PRIxPTR ", basefrom + 8, 8 );\n",
                reinterpret_cast<uintptr_t>(&value));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  // The offset of 2 is already added into the printed address. The 6 characters are followed by 10
  // - 6 = 4 blanks, starting at + 6.
  std::snprintf(want, sizeof want, "   __builtin_memset( 0x%" PRIxPTR " + 6, 32, 4 );\n",
                reinterpret_cast<uintptr_t>(name + 2));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  std::snprintf(want, sizeof want, "   __builtin_memcpy( 0x%" PRIxPTR ", basefrom + 8 + 4, 4 );\n",
                reinterpret_cast<uintptr_t>(num4));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  unsigned char rec[22] = {};
  const double d = 42.25;
  std::memcpy(rec + 8, &d, 8);
  std::memcpy(rec + 16, "Smith!", 6);
  std::memset(name, '#', sizeof name);
  // The target record may be null because each move in this plan has an absolute destination.
  xgtranrun(plan, rec, nullptr);
  EXPECT_EQ(value, 42.25);
  // The first two bytes lie before the offset and keep their filler. The buffer has no terminating
  // zero, so its length is given.
  EXPECT_EQ(std::string(name, 12), "##Smith!    ");
  EXPECT_EQ(std::memcmp(num4, rec + 12, 4), 0);
}

// A caller's source buffer into the record: the put-plan direction, with a numeric widened into the record.
TEST_F(XgTran, AbsoluteSourceIntoRecord) {
  const double amount = 7.75;
  const unsigned char half[4] = {1, 2, 3, 4};
  start(2, 0);
  ASSERT_EQ(xgtrand(plan, 1, &amount, 0, 8, nullptr, 0, 8), 0);
  // Widening 4 bytes into the 8 at offset 8 puts them at 12 to 15 and zeros at 8 to 11, which
  // explains the + 12 and + 8 in the expected text.
  ASSERT_EQ(xgtrand(plan, 1, half, 0, 4, nullptr, 8, 8), 0);
  ASSERT_EQ(xgtrane(plan), 0);
  const std::string text = xgtext(plan);
  char want[160];
  std::snprintf(want, sizeof want, "   __builtin_memcpy( baseto, 0x%" PRIxPTR " + 0, 8 );\n",
                reinterpret_cast<uintptr_t>(&amount));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  std::snprintf(want, sizeof want, "   __builtin_memcpy( baseto + 12, 0x%" PRIxPTR " + 0, 4 );\n",
                reinterpret_cast<uintptr_t>(half));
  EXPECT_NE(text.find(want), std::string::npos) << text;
  EXPECT_NE(text.find("   __builtin_memset( baseto + 8, 0, 4 );\n"), std::string::npos) << text;
  unsigned char rec[16];
  // Filled with 0xFF so that the zeros found later must have been written by the routine.
  std::memset(rec, 0xFF, sizeof rec);
  xgtranrun(plan, nullptr, rec);
  double got;
  std::memcpy(&got, rec, 8);
  EXPECT_EQ(got, 7.75);
  const unsigned char want2[8] = {0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(std::memcmp(rec + 8, want2, 8), 0);
}

// A move of another type frees the plan and says -1; more moves than the column count given still fit.
TEST_F(XgTran, BadTypeFreesAndTableGrows) {
  start(1, 0);
  EXPECT_EQ(xgtrand(plan, 3, nullptr, 0, 8, nullptr, 0, 8), XG_RC_BADTYPE);
  plan = nullptr;  // freed by the refusal (the sanitizer build sees a double free otherwise)
  start(1, 0);
  // Sources go up by 2 while destinations go down by 2, from 0 to 20 through 16 to 4. No two moves
  // touch, so none are merged and the count stays 9 in a plan started for 1.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(xgtrand(plan, 2, nullptr, 2 * i, 1, nullptr, 20 - 2 * i, 1), 0);
  EXPECT_EQ(xgmoves(plan)->count, 9);
  ASSERT_EQ(xgtrane(plan), 0);
  // The highest destination is 20, so the target needs 21 bytes.
  char src[20], dst[21] = {};
  for (int i = 0; i < 20; ++i) src[i] = static_cast<char>('A' + i);
  xgtranrun(plan, src, dst);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(dst[20 - 2 * i], src[2 * i]) << i;
}

}  // namespace
