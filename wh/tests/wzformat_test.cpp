// Numeric formats and informats: the documented layouts as case tables, binary layouts round-tripping
// through their informats at every width, and a million random doubles through F, BEST, E and COMMA at every
// width with guard bytes around the field, F and BEST read back agreeing to the digits shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "wznum.h"
#include "xfmt.h"

namespace {

// Drives the numeric formats and informats from case tables, then with random values. Format rows
// go through run, which surrounds the field with guard bytes, and the informat tables through
// check_inf or a loop of their own. The round-trip test looks up codes by name with xffind and
// sends each value out and back through xffmt. The last test calls wzfmn and wzcomma directly and
// judges F and BEST by the error left after reading the text back with wzifmn.
const double kMiss = wzmissval('.');

std::string hex(const std::string &s) {
  static const char d[] = "0123456789ABCDEF";
  std::string r;
  // The unsigned type matters: a plain char above 7F may be negative and would index before the
  // digit table.
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
    r += ' ';
  }
  return r;
}

// Applies a format routine with guard bytes on both sides of the field.
std::string run(xf_numfmt_t f, double v, int32_t w, int32_t d, int *rc) {
  char buf[80];
  std::memset(buf, '#', sizeof buf);
  *rc = f(&v, w, d, buf + 8);
  EXPECT_EQ(std::string(buf, 8), std::string(8, '#')) << "written before the field";
  // Above width 32 wzfmn writes just 32 asterisks, so the guard is checked there. The returned
  // string still spans w, which is why the F40 row expects 32 asterisks followed by eight
  // untouched guard characters.
  EXPECT_EQ(buf[8 + (w > 32 && f == wzfmn ? 32 : w)], '#') << "written past the field";
  return std::string(buf + 8, w);
}

struct FmtCase {
  const char *what;
  xf_numfmt_t f;
  double v;
  int32_t w, d;
  const char *out;
  int rc;
};

void check(const FmtCase *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const FmtCase &c = cases[i];
    int rc = 0;
    std::string got = run(c.f, c.v, c.w, c.d, &rc);
    // Exactly w bytes are taken from the literal, so an expected text must be at least as long as
    // its width; a shorter one would be read past its end.
    std::string want(c.out, c.w);
    EXPECT_EQ(got, want) << c.what << " of " << c.v << " w=" << c.w << " d=" << c.d << " [" << hex(got) << "]";
    EXPECT_EQ(rc, c.rc) << c.what << " of " << c.v << " w=" << c.w << " d=" << c.d;
  }
}

TEST(WzFmn, FixedDecimalsBestFitAndE) {
  // As a decimals argument, 99 asks for best fit and -999 for E notation. Code 1 goes with a field
  // of asterisks, and 2 with a value that fits only after giving up requested decimals. F5.1 of
  // 999.96 rounds to 1000.0, six columns, so it is written as 1000 with code 2. BEST returns 0
  // even when it drops digits, as in 123E3 for 123456.
  const FmtCase cases[] = {
      {"F8.2", wzfmn, 3.14159, 8, 2, "    3.14", 0},
      {"F5.2", wzfmn, 12345.6, 5, 2, "12346", 2},
      {"F5.2", wzfmn, 1234567, 5, 2, "123E4", 2},
      {"F3", wzfmn, -1234, 3, 0, "***", 1},
      {"F7.2", wzfmn, 999.996, 7, 2, "1000.00", 0},
      {"F6.2", wzfmn, 999.996, 6, 2, "1000.0", 2},
      {"F5.1", wzfmn, 999.96, 5, 1, " 1000", 2},
      {"BEST12", wzfmn, 1.0 / 3, 12, 99, "0.3333333333", 0},
      {"BEST12", wzfmn, 3.5, 12, 99, "         3.5", 0},
      {"BEST12", wzfmn, 0.00001234, 12, 99, "  0.00001234", 0},
      {"BEST12", wzfmn, 0, 12, 99, "           0", 0},
      {"BEST12", wzfmn, 1e15, 12, 99, "        1E15", 0},
      {"BEST12", wzfmn, 1.5e-7, 12, 99, "      1.5E-7", 0},
      {"BEST5", wzfmn, 123456, 5, 99, "123E3", 0},
      {"E10", wzfmn, 123456, 10, -999, " 1.235E+05", 0},
      {"E10", wzfmn, -123456, 10, -999, "-1.235E+05", 0},
      {"E7", wzfmn, 123456, 7, -999, "1.2E+05", 0},
      {"E7", wzfmn, -123456, 7, -999, "-1.E+05", 2},
      {"E10", wzfmn, 1e100, 10, -999, " 1.00E+100", 2},
      {"BEST4", wzfmn, 123456, 4, 99, "12E4", 0},
      {"BEST3", wzfmn, 123456, 3, 99, "1E5", 0},
      {"BEST3", wzfmn, 1e10, 3, 99, "***", 1},
      {"BEST5", wzfmn, 1.5e-10, 5, 99, "2E-10", 0},
      {"BEST2", wzfmn, -0.5, 2, 99, "-1", 0},
      {"BEST6", wzfmn, 99999.99, 6, 99, "100000", 0},
      {"F8.2 missing", wzfmn, kMiss, 8, 2, "     .  ", 0},
      {"BEST8 .A", wzfmn, wzmissval('A'), 8, 99, "       A", 0},
      {"F1", wzfmn, -0.3, 1, 0, "0", 0},
      {"F1", wzfmn, -0.7, 1, 0, "*", 1},
      {"BEST2", wzfmn, 0.78, 2, 99, ".8", 0},
      {"BEST2", wzfmn, 0.02, 2, 99, " 0", 0},
      {"BEST3", wzfmn, -0.003, 3, 99, "  0", 0},
      {"F20.18", wzfmn, 0.1, 20, 18, "0.100000000000000000", 0},
      // Beyond the documented list: half up at the last decimal, exact integer digits of large values, the
      // 15-digit cap, whole numbers in wide fields and the D decimals.
      {"F6.2", wzfmn, 2.675, 6, 2, "  2.68", 0},
      {"F4.1", wzfmn, 1.25, 4, 1, " 1.3", 0},
      {"F32", wzfmn, 1e30, 32, 0, " 1000000000000000019884624838656", 0},
      {"F20.2", wzfmn, 123456789012.345678, 20, 2, "     123456789012.35", 0},
      {"F20.10", wzfmn, 123456789.123456789, 20, 10, "123456789.1234560000", 0},
      {"F20.4", wzfmn, -3e9, 20, 4, "    -3000000000.0000", 0},
      {"BEST20", wzfmn, 4294967296.0, 20, 99, "          4294967296", 0},
      {"BEST32", wzfmn, 1e-300, 32, 99, "                          1E-300", 0},
      {"F10 inf", wzfmn, INFINITY, 10, 0, "**********", 1},
      {"F40", wzfmn, 1, 40, 0, "********************************########", 1},
      {"D10 via 83", wzfmn, 12.3456, 10, 83, "  12.34560", 0},
  };
  check(cases, sizeof cases / sizeof cases[0]);
}

TEST(WzFmn, EditedFormats) {
  // Separators give way before decimals do: 1234567.891 with two decimals needs 12 columns with
  // commas, so at width 10 it is written without them and still returns 0. COMMA8.4 loses its
  // comma and one decimal, hence code 2. NEGPAREN and PERCENT keep a last column for the closing
  // parenthesis, so positive values end in a blank.
  const FmtCase cases[] = {
      {"COMMA8.4", wzcomma, 1234.5678, 8, 4, "1234.568", 2},
      {"COMMA10.2", wzcomma, 1234567.891, 10, 2, "1234567.89", 0},
      {"COMMA12.2", wzcomma, 1234567.891, 12, 2, "1,234,567.89", 0},
      {"COMMA12.2", wzcomma, -1234567.891, 13, 2, "-1,234,567.89", 0},
      {"COMMA6", wzcomma, 999, 6, 0, "   999", 0},
      {"COMMA6", wzcomma, 1000, 6, 0, " 1,000", 0},
      {"COMMAX12.2", wzcommax, 1234567.891, 12, 2, "1.234.567,89", 0},
      {"COMMAX6.1 missing", wzcommax, kMiss, 6, 1, "    . ", 0},
      {"DOLLAR10.2", wzdollar, 1234.5, 10, 2, " $1,234.50", 0},
      {"DOLLARX10.2", wzdollarx, 1234.5, 10, 2, " $1.234,50", 0},
      {"NEGPAREN10.2", wznegparen, -1234.5, 10, 2, "(1,234.50)", 0},
      {"NEGPAREN10.2", wznegparen, 1234.5, 10, 2, " 1,234.50 ", 0},
      {"PERCENT8.1", wzpercent, -0.125, 8, 1, "( 12.5%)", 0},
      {"PERCENT8.1", wzpercent, 0.125, 8, 1, "  12.5% ", 0},
      {"Z6.2", wzfmtz, -1.5, 6, 2, "-01.50", 0},
      {"Z6", wzfmtz, 42, 6, 0, "000042", 0},
      {"SSN", wzssn, 12345678, 11, 0, "012-34-5678", 0},
      {"SSN", wzssn, -1, 11, 0, "...-..-....", 0},
      {"SSN narrow", wzssn, 12345678, 5, 0, "*****", 1},
      {"D10", wzfmtd, 12.3456, 10, 3, "  12.34560", 0},
      {"D10", wzfmtd, 0.000123, 10, 3, " 0.0001230", 0},
      {"D10 missing", wzfmtd, wzmissval('B'), 10, 3, "         .", 0},
      {"FRACT10", wzfract, 0.333333, 10, 0, "       1/3", 0},
      {"FRACT10", wzfract, 3.5, 10, 0, "     3+1/2", 0},
      {"FRACT10", wzfract, -3.5, 10, 0, "    -3-1/2", 0},
      {"FRACT10", wzfract, 0.25, 10, 0, "       1/4", 0},
      {"FRACT10", wzfract, 3, 10, 0, "         3", 0},
      {"NUMX8.2", wznumx, 3.14159, 8, 2, "    3,14", 0},
      {"E via row", wzfmte, 123456, 10, 0, " 1.235E+05", 0},
      {"BEST via row", wzfmtbest, 3.5, 6, 2, "   3.5", 0},
  };
  check(cases, sizeof cases / sizeof cases[0]);
  // Outside COMMA's own range (width 1 to 32, decimals 0 to 31): 3, the field all asterisks.
  char out[40];
  double v = 1;
  EXPECT_EQ(wzcomma(&v, 33, 0, out), 3);
  // Unlike wzfmn, which stops at 32 asterisks, wzcomma fills the whole width given even when it
  // rejects it, so the caller's buffer must hold all 33 bytes.
  EXPECT_EQ(std::string(out, 33), std::string(33, '*'));
  EXPECT_EQ(wzcomma(&v, 8, 32, out), 3);
  EXPECT_EQ(std::string(out, 8), std::string(8, '*'));
}

TEST(WzFmn, WordAndBinaryFormats) {
  // Integer layouts round halves away from zero, so -2.5 becomes -3, or FD. A value out of range
  // is stored as the nearest limit with code -3: 40000 in two bytes becomes 32767, low byte first.
  // Decimals scale before rounding, so 1.25 with d = 1 is stored as 13. RB2 keeps the two
  // high-order bytes of the double. WORDS text that does not fit is cut and ends in an asterisk.
  const FmtCase cases[] = {
      {"IB2", wzibfmt, 40000, 2, 0, "\xFF\x7F", -3},
      {"IB2", wzibfmt, -40000, 2, 0, "\x00\x80", -3},
      {"IB4", wzibfmt, -1, 4, 0, "\xFF\xFF\xFF\xFF", 0},
      {"IB1", wzibfmt, -2.5, 1, 0, "\xFD", 0},
      {"IB1", wzibfmt, -0.5, 1, 0, "\xFF", 0},
      {"IB1", wzibfmt, -0.4, 1, 0, "\x00", 0},
      {"IB2.1", wzibfmt, 1.25, 2, 1, "\x0D\x00", 0},
      {"IB2 missing", wzibfmt, kMiss, 2, 0, "\x00\x00", 0},
      {"PIB1", wzpibfmt, -5, 1, 0, "\xFF", 0},
      {"PIB1", wzpibfmt, 256, 1, 0, "\xFF", -3},
      {"PIB2", wzpibfmt, 258, 2, 0, "\x02\x01", 0},
      {"PD3", wzpdfmt, 12345, 3, 0, "\x00\x99\x99", -3},
      {"PD3", wzpdfmt, -1234, 3, 0, "\x80\x12\x34", 0},
      {"PD3 missing", wzpdfmt, kMiss, 3, 0, "\x80\x00\x00", 0},
      {"ZD4", wzzdfmt, -123, 4, 0, "012L", 0},
      {"ZD4", wzzdfmt, 120, 4, 0, "012{", 0},
      {"ZD4", wzzdfmt, -120, 4, 0, "012}", 0},
      {"ZD2", wzzdfmt, 123, 2, 0, "9I", -3},
      {"ZD3 missing", wzzdfmt, kMiss, 3, 0, "00}", 0},
      {"HEX8", wzhexnfmt, -1, 8, 0, "FFFFFFFF", 0},
      {"HEX16", wzhexnfmt, 1, 16, 0, "3FF0000000000000", 0},
      {"HEX4", wzhexnfmt, 255.9, 4, 0, "00FF", 0},
      {"BINARY8", wzbinfmt, 5, 8, 0, "00000101", 0},
      {"OCTAL6", wzoctfmt, -1, 6, 0, "777777", 0},
      {"OCTAL3", wzoctfmt, 8, 3, 0, "010", 0},
      {"RB8", wzrbfmt, 1, 8, 0, "\x00\x00\x00\x00\x00\x00\xF0\x3F", 0},
      {"RB2", wzrbfmt, 1, 2, 0, "\xF0\x3F", 0},
      {"WORDS20", wzwords, 1234, 20, 0, "one thousand two hu*", 0},
      {"WORDS60", wzwords, 1234.5, 60, 0, "one thousand two hundred thirty-four and fifty hundredths   ", 0},
      {"WORDS20", wzwords, 21000000, 20, 0, "twenty-one million  ", 0},
      {"WORDS32", wzwords, 0.25, 32, 0, "zero and twenty-five hundredths ", 0},
      {"WORDS16", wzwords, -1e9, 16, 0, "minus large_num*", 0},
      {"WORDS8", wzwords, kMiss, 8, 0, "missing ", 0},
      {"WORDF35", wzwordf, 123.45, 35, 0, "one hundred twenty-three and 45/100", 0},
      {"WORDF18", wzwordf, 7, 18, 0, "seven and 00/100  ", 0},
      {"WORDF8", wzwordf, kMiss, 8, 0, "missing ", 0},
  };
  for (const auto &c : cases) {
    int rc = 0;
    std::string got = run(c.f, c.v, c.w, c.d, &rc);
    // Both sides are compared as hexadecimal text so that a failure prints readable bytes. The
    // explicit length keeps expected fields whole when they contain zero bytes.
    EXPECT_EQ(hex(got), hex(std::string(c.out, c.w))) << c.what << " of " << c.v;
    EXPECT_EQ(rc, c.rc) << c.what << " of " << c.v;
  }
}

struct InfCase {
  const char *what;
  xf_numinf_t f;
  // A std::string rather than a pointer, because binary inputs contain zero bytes; those rows give
  // their length explicitly.
  std::string text;
  int32_t d;
  int32_t rc;
  double v;     // NAN: a missing value of kind `kind`
  char kind;
};

void check_inf(const InfCase *cases, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const InfCase &c = cases[i];
    // A recognisable start value: the row with 32 decimals expects code 1 and this 123 still in
    // place.
    double out = 123;
    EXPECT_EQ(c.f(c.text.data(), static_cast<int32_t>(c.text.size()), c.d, &out), c.rc) << c.what << " [" << c.text
                                                                                           << "]";
    if (std::isnan(c.v)) {
      double want = wzmissval(c.kind);
      // The kind is checked for failed reads too, so a rejected text must leave the ordinary
      // missing value behind.
      EXPECT_EQ(std::memcmp(&out, &want, 8), 0) << c.what << " [" << c.text << "] gave " << out;
    } else {
      EXPECT_EQ(out, c.v) << c.what << " [" << c.text << "]";
    }
  }
}

TEST(WzInformat, DecimalAndEditedReaders) {
  // The edited readers drop dollar signs and separators, and an opening parenthesis makes the
  // number negative, while a trailing minus does not: 1,234- reads as 1234. A field with nothing
  // left after stripping is missing with code 0, but a lone sign is an error. COMMAX swaps the
  // roles of point and comma. PERCENT divides by 100 only when the percent sign is present.
  const InfCase cases[] = {
      {"@F", wzifmn, ".", 0, 0, NAN, '.'},
      {"@F", wzifmn, "._", 0, 0, NAN, '-'},
      {"@F", wzifmn, ".x", 0, 0, NAN, 'X'},
      {"@F", wzifmn, "..", 0, 1, NAN, '.'},
      {"@F", wzifmn, "1 ", 0, 0, 1, 0},
      {"@F", wzifmn, " 1 2", 0, 1, NAN, '.'},
      {"@F", wzifmn, "+", 0, 1, NAN, '.'},
      {"@F", wzifmn, "1e5", 0, 0, 100000, 0},
      {"@F", wzifmn, "1d5", 0, 0, 100000, 0},
      {"@F", wzifmn, "  12.5", 0, 0, 12.5, 0},
      {"@F", wzifmn, "125", 2, 0, 1.25, 0},
      {"@F", wzifmn, "1.25", 2, 0, 1.25, 0},
      {"@F", wzifmn, "-1.5E3", 0, 0, -1500, 0},
      {"@F", wzifmn, "-1.5D3", 0, 0, -1500, 0},
      {"@F", wzifmn, " .a ", 0, 0, NAN, 'A'},
      {"@F", wzifmn, "12 3", 0, 1, NAN, '.'},
      {"@F", wzifmn, "1e", 0, 1, NAN, '.'},
      {"@F", wzifmn, "7", 1, 0, 0.7, 0},
      {"@F", wzifmn, "123456789012345678901234567890123", 0, 1, NAN, '.'},  // more than 32 characters
      {"@F", wzifmn, "1", 32, 1, 123, 0},                                   // decimals above 31: unchanged
      {"@COMMA", wzicomma, "$1,234.50", 0, 0, 1234.5, 0},
      {"@COMMA", wzicomma, "(1,234)", 0, 0, -1234, 0},
      {"@COMMA", wzicomma, "1,234-", 0, 0, 1234, 0},
      {"@COMMA", wzicomma, "((1", 0, 1, NAN, '.'},
      {"@COMMA", wzicomma, " $ , ", 0, 0, NAN, '.'},
      {"@COMMA", wzicomma, "-$12", 0, 0, -12, 0},
      {"@COMMAX", wzicommax, "1.234,5", 0, 0, 1234.5, 0},
      {"@COMMAX", wzicommax, "(1.234,5)", 0, 0, -1234.5, 0},
      {"@COMMAX", wzicommax, "1(2", 0, 1, NAN, '.'},
      {"@COMMAX", wzicommax, "-", 0, 1, NAN, '.'},
      {"@PERCENT", wzipercent, "12.5%", 0, 0, 0.125, 0},
      {"@PERCENT", wzipercent, "12.5", 0, 0, 12.5, 0},
  };
  check_inf(cases, sizeof cases / sizeof cases[0]);
}

TEST(WzInformat, BinaryPackedAndCardReaders) {
  // Sixteen hexadecimal digits are taken as the bits of a double, so 3FF0000000000000 reads as 1,
  // while shorter fields are unsigned integers. An embedded blank counts as a zero digit for
  // BINARY, making 1 1 read as 5, but is an error for OCTAL. For PUNCH, d names the card row to
  // test: 04 in the first byte is row 1, so d = 1 gives 1 and d = 4 gives 0.
  const InfCase cases[] = {
      {"@HEX", vzhxtoc, "0001", 0, 0, 1, 0},
      {"@HEX", vzhxtoc, "FF", 0, 0, 255, 0},
      {"@HEX8", vzhxtoc, "FFFFFFFF", 0, 0, 4294967295.0, 0},
      {"@HEX", vzhxtoc, "3FF0000000000000", 0, 0, 1, 0},
      {"@HEX", vzhxtoc, "ff", 1, 0, 25.5, 0},
      {"@HEX", vzhxtoc, "1G", 0, WZ_BADHEX, NAN, '.'},
      {"@HEX", vzhxtoc, " .b", 0, 0, NAN, 'B'},
      {"@OCTAL", wzioctal, "17", 0, 0, 15, 0},
      {"@OCTAL", wzioctal, "18", 0, 1, NAN, '.'},
      {"@OCTAL", wzioctal, "1 7", 0, 1, NAN, '.'},
      {"@BINARY", wzibinary, "101", 0, 0, 5, 0},
      {"@BINARY", wzibinary, "1 1", 0, 0, 5, 0},
      {"@BINARY", wzibinary, "102", 0, 1, NAN, '.'},
      {"@IB2", wziib, std::string("\xFF\xFF", 2), 0, 0, -1, 0},
      {"@PIB2", wzipib, std::string("\xFF\xFF", 2), 0, 0, 65535, 0},
      {"@IB9", wziib, std::string(9, '\0'), 0, 0, NAN, '.'},
      {"@PD3", wzipd, std::string("\x80\x12\x34", 3), 0, 0, -1234, 0},
      {"@PD3", wzipd, std::string("\x12\x3A\x00", 3), 0, 1, NAN, '.'},
      {"@PD17", wzipd, std::string(17, '\0'), 0, -2, NAN, '.'},
      {"@PD2.1", wzipd, std::string("\x01\x25", 2), 1, 0, 12.5, 0},
      {"@PK2", wzipk, std::string("\x12\x34", 2), 0, 0, 1234, 0},
      {"@PK2", wzipk, std::string("\xA0\x00", 2), 0, 1, NAN, '.'},
      {"@PUNCH.1", wzipunch, std::string("\x04\x00", 2), 1, 0, 1, 0},
      {"@PUNCH.4", wzipunch, std::string("\x04\x00", 2), 4, 0, 0, 0},
      {"@PUNCH.9", wzipunch, std::string("\x00\x01", 2), 9, 0, 1, 0},
      {"@PUNCH.9 half column", wzipunch, std::string("\x00", 1), 9, 1, NAN, '.'},
      {"@BITS", wzibitsinf, std::string("\xA5", 1), 0, 0, 1, 0},             // w = 1: one bit from bit 0
      {"@BITS", wzibitsinf, std::string("\x0F\xF0", 2), 3, 0, 1, 0},         // bits 3 and 4
      {"@BITS", wzibitsinf, std::string("\xFF", 1), 8, 1, NAN, '.'},         // bit 8 lies beyond one byte
      {"@ROW", wzirowinf, std::string("\x00\x00", 2), 3, 0, NAN, '.'},      // rows 2, 3, 4: none punched
  };
  check_inf(cases, sizeof cases / sizeof cases[0]);
}

TEST(WzInformat, BitFieldsAndCardRows) {
  struct Case {
    std::string in;
    // Here w is the number of bits and d the first one, counted from the high-order bit of the
    // first byte. A5 is 1010 0101, so four bits from bit 4 give 5. A width of 0 reads one bit, and
    // a field running past the input returns 1.
    int32_t w, d;
    int32_t rc;
    double v;  // NAN: "."
  } bits[] = {
      {"\xA5", 8, 0, 0, 0xA5},   {"\xA5", 4, 4, 0, 0x5},  {"\xA5", 0, 0, 0, 1},        {"\xA5", 0, 1, 0, 0},
      {"\x0F\xF0", 8, 4, 0, 0xFF}, {"\xA5", 4, 5, 1, NAN}, {std::string(8, '\xFF'), 64, 0, 0, 18446744073709551615.0},
      {std::string(8, '\xFF'), 64, 1, 1, NAN},
  };
  for (const auto &c : bits) {
    double out = 0;
    EXPECT_EQ(wzibits(c.in.data(), static_cast<int32_t>(c.in.size()), c.w, c.d, &out), c.rc) << c.w << "." << c.d;
    if (std::isnan(c.v))
      EXPECT_TRUE(wzismiss(out));
    else
      EXPECT_EQ(out, c.v) << c.w << "." << c.d;
  }
  // Card columns: rows 12, 11, 0, 1, 2, 3 in the first byte, 4 to 9 in the second.
  struct Row {
    std::string in;
    // Here w is the starting row and d the number of rows scanned. The result is the one-based
    // place of the single punch within that run, not its row number: row 3 scanned from row 0
    // gives 4. More than one punch is an error, none is a missing value.
    int32_t w, d;
    int32_t rc;
    double v;
  } rows[] = {
      {std::string("\x01\x00", 2), 0, 10, 0, 4},           // row 3 alone, from row 0: 0, 1, 2, 3
      {std::string("\x20\x00", 2), 12, 3, 0, 1},           // row 12 first
      {std::string("\x00\x00", 2), 0, 10, 0, NAN},         // nothing punched
      {std::string("\x03\x00", 2), 0, 10, 1, NAN},         // rows 2 and 3
      {std::string("\x00\x00\x20\x00", 4), 9, 2, 0, 2},    // row 9, then row 12 of the next column
      {std::string("\x00\x00", 2), 9, 2, 1, NAN},          // the next column lies beyond the input
      {std::string("\x00\x04", 2), 7, 1, 0, 1},
  };
  for (const auto &c : rows) {
    double out = 0;
    EXPECT_EQ(wzirow(c.in.data(), static_cast<int32_t>(c.in.size()), c.w, c.d, &out), c.rc) << c.w << "." << c.d;
    if (std::isnan(c.v))
      EXPECT_TRUE(wzismiss(out));
    else
      EXPECT_EQ(out, c.v) << c.w << "." << c.d;
  }
}

// Every width of the binary layouts round-trips random in-range values through its informat.
TEST(WzInformat, BinaryLayoutsRoundTripAtEveryWidth) {
  // The fixed seed makes a failing run repeatable with the same library; the engine's sequence is
  // set by the standard, that of the real distribution is not.
  std::mt19937_64 rng(20261217);
  auto code = [](const char *name, int kind) {
    XF_FMTCODE c = 0;
    EXPECT_EQ(xffind(name, static_cast<int32_t>(std::strlen(name)), kind, nullptr, &c), 0) << name;
    return c;
  };
  struct Layout {
    const char *name;
    int32_t minw, maxw;
    bool sign;
    int bits_per_w;  // 8 bytes, 4 hexadecimal, 3 octal, 1 binary digits; 0 packed; -1 zoned; 99 floating
  } layouts[] = {
      {"IB", 1, 8, true, 8},      {"PIB", 1, 8, false, 8},      {"PD", 1, 16, true, 0},
      {"ZD", 1, 32, true, -1},    {"HEX", 1, 16, false, 4},     {"OCTAL", 1, 24, false, 3},
      {"BINARY", 1, 64, false, 1}, {"RB", 2, 8, true, 99},
  };
  for (const auto &L : layouts) {
    XF_FMTCODE fmt = code(L.name, 'F');
    // Zoned decimal has no informat of its own: its sign character is decoded here and the digits read
    // with @F; RB fields are read back as the stored numbers they are, widened by the dispatch.
    bool zoned = L.bits_per_w == -1, rb = L.bits_per_w == 99;
    XF_FMTCODE inf = zoned ? code("F", 'I') : rb ? fmt : code(L.name, 'I');
    for (int32_t w = L.minw; w <= L.maxw; w++) {
      for (int k = 0; k < 200; k++) {
        double v;
        if (rb || (L.bits_per_w == 4 && w == 16)) {
          // Whole doubles for HEX16; for RB values whose low-order bytes are zero.
          uint64_t b = rng();
          // Keeps the w high-order bytes, the ones an RB field stores: w = 2 shifts by 48 and
          // leaves the top 16 bits. Widths start at 2, so the shift stays below 64, where it would
          // be undefined.
          if (rb) b &= ~uint64_t{0} << (64 - 8 * w);
          std::memcpy(&v, &b, 8);
          // Random bits can form an infinity or a NaN, missing values included. These have no
          // plain equality to test, so the draw is skipped.
          if (!std::isfinite(v) || wzismiss(v)) continue;
        } else {
          // Packed fields give one byte to the sign, leaving 2w - 2 digits: four at w = 3, and
          // none at w = 1, where only zero is tried. Fifteen digits is the cap because each such
          // whole number is exact in a double.
          int digits = L.bits_per_w == 0 ? 2 * w - 2 : L.bits_per_w == -1 ? w : 0;
          if (digits > 15) digits = 15;
          double hi;
          if (L.bits_per_w > 0) {
            int bits = L.bits_per_w * w;
            if (L.sign) bits--;
            // Above 2^53 not every whole number has a double, so wider fields are tested only up
            // to 53 bits.
            if (bits > 53) bits = 53;
            hi = std::ldexp(1.0, bits) - 1;
          } else {
            hi = std::pow(10.0, digits) - 1;
          }
          v = std::floor(std::uniform_real_distribution<double>(0, 1)(rng) * (hi + 1));
          // Guards against the product rounding up to hi + 1, which would overflow the field.
          if (v > hi) v = hi;
          if (L.sign && (rng() & 1)) v = -v;
          // Two's complement reaches one further below zero than above. The range drawn so far is
          // symmetric, so about one signed binary draw in eight is replaced by the limit itself,
          // -32768 at w = 2.
          if (L.bits_per_w == 8 && L.sign && (rng() & 7) == 0) v = -std::ldexp(1.0, 8 * w - 1);  // the smallest
        }
        char field[80];
        std::memset(field, '#', sizeof field);
        int r = xffmt(nullptr, &v, 8, w, 0, field, 0, fmt);
        ASSERT_EQ(r, 0) << L.name << w << " of " << v;
        ASSERT_EQ(field[w], '#') << L.name << w;
        double back = 0;
        std::string text(field, w);
        if (zoned) {
          char last = text[w - 1];
          bool neg = last == '}' || (last >= 'J' && last <= 'R');
          text[w - 1] = last == '{' || last == '}' ? '0' : static_cast<char>('1' + (last - (neg ? 'J' : 'A')));
          ASSERT_EQ(xffmt(nullptr, text.data(), w, w, 0, reinterpret_cast<char *>(&back), 0, inf), 0) << text;
          if (neg) back = -back;
        } else if (rb) {
          char full[8];
          // The stored w bytes go in and a width of 8 comes out, so the short number is widened to
          // a full double before the comparison.
          ASSERT_EQ(xffmt(nullptr, text.data(), w, 8, 0, full, 0, inf), 0);
          std::memcpy(&back, full, 8);
        } else {
          ASSERT_EQ(xffmt(nullptr, text.data(), w, w, 0, reinterpret_cast<char *>(&back), 0, inf), 0)
              << L.name << w << " [" << hex(text) << "]";
        }
        // Equality is exact, with no tolerance. A negated zero still passes, since -0 and 0
        // compare equal.
        ASSERT_EQ(back, v) << L.name << w << " [" << hex(text) << "]";
      }
    }
  }
}

// Parses a field written by F or BEST and returns the unit of its last digit (0 when it is not a number).
double unit_of(const std::string &t) {
  // The unit is ten to the exponent less the number of decimals: 1.5E-7 has one decimal and
  // exponent -7, giving 1E-8, and 123E3 gives 1000.
  size_t e = t.find('E');
  std::string mant = e == std::string::npos ? t : t.substr(0, e);
  size_t pt = mant.find('.');
  int decimals = pt == std::string::npos ? 0 : static_cast<int>(mant.size() - pt - 1);
  int x = e == std::string::npos ? 0 : std::atoi(t.c_str() + e + 1);
  return std::pow(10.0, x - decimals);
}

TEST(WzFmn, MillionRandomDoublesStayInTheirFieldsAndReadBack) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<int> expo(-40, 40);
  std::uniform_real_distribution<double> mant(1, 10);
  long checked = 0;
  for (int i = 0; i < 1000000; i++) {
    double v = mant(rng) * std::pow(10.0, expo(rng));
    if (rng() & 1) v = -v;
    // About one value in sixteen is made whole; below one in size, this turns positives into 0 and
    // negatives into -1.
    if ((rng() & 15) == 0) v = std::floor(v);
    int32_t w = static_cast<int32_t>(1 + rng() % 32);
    int32_t d = static_cast<int32_t>(rng() % 33);
    int which = i & 3;
    char buf[48];
    std::memset(buf, '#', sizeof buf);
    // Eight guard bytes, at most 32 of field and eight more guards fill the 48-byte buffer
    // exactly, so a larger width needs a larger buffer.
    char *f = buf + 8;
    int rc;
    switch (which) {
      case 0: rc = wzfmn(&v, w, d, f); break;
      case 1: rc = wzfmn(&v, w, 99, f); break;
      // Below seven columns the turn goes to best fit instead of E notation.
      case 2: rc = w >= 7 ? wzfmn(&v, w, -999, f) : wzfmn(&v, w, 99, f); break;
      // COMMA rejects 32 decimals with code 3, which the check on rc below does not accept, so d
      // is held to 31.
      default: rc = wzcomma(&v, w, d > 31 ? 31 : d, f); break;
    }
    ASSERT_EQ(std::string(buf, 8), std::string(8, '#')) << v << " w=" << w << " d=" << d;
    ASSERT_EQ(std::string(f + w, 8), std::string(8, '#')) << v << " w=" << w << " d=" << d;
    std::string t(f, w);
    ASSERT_TRUE(rc == 0 || rc == 1 || rc == 2) << rc;
    if (rc == 1) {
      ASSERT_EQ(t, std::string(w, '*')) << v << " w=" << w;
      continue;
    }
    ASSERT_EQ(t.find('#'), std::string::npos);
    ASSERT_NE(t.back(), ' ') << "[" << t << "] right-aligned";
    // COMMA and E fields are checked only for bounds, code and alignment; the accuracy test below
    // covers F and BEST.
    if (which == 3 || which == 2) continue;
    double back = 0;
    // Zero decimals are passed whatever d was, because a field that lost its point would otherwise
    // be scaled: 12346 read with d = 2 would become 123.46.
    ASSERT_EQ(wzifmn(t.data(), w, 0, &back), 0) << "[" << t << "] of " << v;
    double unit = unit_of(t.substr(t.find_first_not_of(' ')));
    // The digits shown: within half a unit of the last one; a field that shows more digit positions than
    // are kept exact (15 from the first digit, a lone "0" counting; 14 in E notation) is cut there, so it
    // agrees within one unit of that position.
    // The rounding carries a guard (one part in 2^52 for fixed decimals, 1.8e-15 for a mantissa), worth a
    // few units of the 15th digit.
    const double guard = std::fabs(v) * (t.find('E') == std::string::npos ? 1e-15 : 4e-15);
    double tol = 0.5 * unit * (1 + 1e-9) + guard;
    {
      std::string s = t.substr(t.find_first_not_of(' '));
      size_t e = s.find('E');
      std::string m = s.substr(0, e);
      int x = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
      size_t pt = m.find('.');
      if (pt == std::string::npos) pt = m.size();
      // Finds the last digit position kept exact and widens the tolerance to one unit there. In
      // 123456789.1234560000 the fifteenth digit is the sixth decimal, so place is -6 and the
      // tolerance grows to about 1E-6. Fields with fewer digits never reach the limit and keep the
      // half-unit tolerance.
      int limit = e == std::string::npos ? 15 : 14, k = 0;
      for (size_t i = 0; i < m.size(); i++) {
        if (m[i] < '0' || m[i] > '9') continue;
        if (++k == limit) {
          int place = i < pt ? static_cast<int>(pt - i - 1) : -static_cast<int>(i - pt);
          tol = std::max(tol, std::pow(10.0, place + x) * (1 + 1e-9) + guard);
          break;
        }
      }
    }
    ASSERT_LE(std::fabs(back - v), tol) << "[" << t << "] of " << v << " w=" << w << " d=" << d;
    checked++;
  }
  // Half of the million turns are F or BEST, and those that end in asterisks are not counted. The
  // floor makes the test fail if so many fields overflow that little is really read back.
  EXPECT_GT(checked, 300000);
}

}  // namespace
