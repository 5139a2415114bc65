// Character formats and informats: the documented layouts as a case table with guard bytes around every
// field, the EBCDIC card code as a whole, and informats that must stay inside their input.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "wzchar.h"
#include "xfmt.h"

namespace {

// Spells a byte string as two hex digits and a blank per byte, so "A@" becomes "41 40 ". A failed
// comparison then shows which byte differs even where the output holds NULs or EBCDIC codes.
std::string hex(const std::string &s) {
  static const char d[] = "0123456789ABCDEF";
  std::string r;
  // The loop variable has to be unsigned: a byte such as 0xC1 held in a signed char is negative,
  // and c >> 4 would index in front of the digit table.
  for (unsigned char c : s) {
    r += d[c >> 4];
    r += d[c & 15];
    r += ' ';
  }
  return r;
}

TEST(WzChar, FormatsAndInformats) {
  // w counts output bytes for informats as well as formats, and the input length comes from in:
  // @$HEX2 on "4142" reads four digits and writes two bytes. Strings with NUL bytes pass their
  // length explicitly, because a bare literal would end at the first NUL. A card column is two
  // bytes of six rows, 12 11 0 1 2 3 and then 4 to 9, from bit 0x20 down to 0x01, so 0x24 0x00 is
  // rows 12 and 1.
  struct Case {
    const char *what;
    xf_chrfmt_t f;
    std::string in;
    int32_t w;
    std::string out;
    int32_t rc;
  } cases[] = {
      {"$CHAR5", wzcchar, "ab", 5, "ab   ", 0},
      {"$CHAR2", wzcchar, "abcd", 2, "ab", 0},
      {"@$5", wzcleft, "  ab ", 5, "ab   ", 0},
      {"@$3", wzcleft, " . ", 3, "   ", 0},
      {"@$3", wzcleft, ".a", 3, ".a ", 0},
      {"@$3", wzcleft, "    ", 3, "   ", 0},
      {"$HEX4", wzchex, "AB", 4, "4142", 0},
      {"$HEX6", wzchex, "AB", 6, "4142  ", 0},
      {"$HEX3", wzchex, "AB", 3, "414", 0},
      {"$OCTAL6", wzcoctal, "A", 6, "101   ", 0},
      {"$OCTAL4", wzcoctal, "AB", 4, "1011", 0},
      {"$BINARY8", wzcbits, "A", 8, "01000001", 0},
      {"$BINARY10", wzcbits, "A", 10, "01000001  ", 0},
      {"$QUOTE6", wzcquote, "ab", 6, "\"ab\"  ", 0},
      {"$QUOTE4", wzcquote, "a\"", 4, "    ", 1},
      {"$QUOTE5", wzcquote, "a\"", 5, "\"a\"\"\"", 0},
      {"$QUOTE3", wzcquote, "   ", 3, "\"\" ", 0},
      {"$QUOTE1", wzcquote, "", 1, " ", 1},
      {"@$HEX2", wzcihex, "4142", 2, "AB", 0},
      {"@$HEX2", wzcihex, "414", 2, "A@", 0},
      {"@$HEX2", wzcihex, "41G2", 2, "##", static_cast<int32_t>(0x80040034u)},
      {"@$HEX4", wzcihex, " 4a ", 4, "J   ", 0},
      {"@$HEX3", wzcihex, "   ", 3, "   ", 0},
      {"@$OCTAL2", wzcioctal, "101102", 2, "AB", 0},
      {"@$OCTAL1", wzcioctal, "401", 1, " ", 1},
      {"@$OCTAL2", wzcioctal, "1 1", 2, "  ", 1},
      {"@$OCTAL3", wzcioctal, "1", 3, "\x40  ", 0},  // "1" completed to "100"
      {"@$QUOTE5", wzciquote, "'it''s'", 5, "it's ", 0},
      {"@$QUOTE5", wzciquote, "abc", 5, "abc  ", 0},
      {"@$QUOTE5", wzciquote, "\"ab", 5, "ab   ", 0},  // no closing quote
      {"@$QUOTE2", wzciquote, "'abcd'", 2, "ab", 0},
      {"@$BINARY2", wzcibits, "0100000101000010", 2, "AB", 0},
      {"@$BINARY3", wzcibits, "01000001", 3, std::string("A\0\0", 3), 0},
      {"@$BINARY2", wzcibits, "0100 001", 2, "##", 1},
      {"@$PHEX4", wzciphex, "\x12\x3C", 4, "123 ", 0},
      {"@$PHEX2", wzciphex, "\x12\x3C", 2, "12", 0},
      {"@$CB", wzcicb, std::string("\x24\x00", 2), 1, "\xC1", 0},    // rows 12 and 1
      {"@$CB", wzcicb, std::string("\x06\x00", 2), 1, "#", 1},       // rows 1 and 2
      {"@$CB", wzcicb, std::string("\x00\x00", 2), 2, "\x40\x40", 0},
      {"@$CB", wzcicb, std::string("\x04\x00\x0C\x00", 4), 3, "\xF1\x61\x40", 0},
      {"@$CB", wzcicb, std::string("\x02\x02\x02", 3), 2, "\x7A\xF2", 0},  // 8-2, then a half column with 2
      {"@$CB", wzcicb, std::string("\x38\x07", 2), 1, "\xFF", 0},    // rows 12, 11, 0, 7, 8, 9
      {"@$ZORNAME", wzciname, "lib.mem", 9, "lib.mem  ", 0},
      {"@$ZORNAME", wzciname, "1lib", 6, "######", 1},
      {"@$ZORNAME", wzciname, "a.b.c.d.e", 9, "#########", 1},
  };
  for (const auto &c : cases) {
    char buf[64];
    // The fill reaches the field as well as the guards: where a case expects "##", as for the bad
    // digit in "41G2", a routine that leaves the field alone meets it, while one that blanks it
    // fails.
    std::memset(buf, '#', sizeof buf);
    // The field starts 8 bytes in; a case wider than 48 would push the second guard past the
    // 64-byte buffer.
    int32_t rc = c.f(c.in.data(), static_cast<int32_t>(c.in.size()), c.w, 0, buf + 8);
    EXPECT_EQ(rc, c.rc) << c.what << " [" << c.in << "]";
    EXPECT_EQ(hex(std::string(buf + 8, c.w)), hex(c.out)) << c.what << " [" << c.in << "]";
    EXPECT_EQ(std::string(buf, 8), std::string(8, '#')) << c.what;
    EXPECT_EQ(std::string(buf + 8 + c.w, 8), std::string(8, '#')) << c.what;
  }
}

TEST(WzChar, HexTooLongForTheWorkString) {
  std::string in(201, 'A');
  // Left uninitialised, so the four blanks expected below must come from the call, which returns 0
  // even though it reports the input on stdout.
  char out[4];
  testing::internal::CaptureStdout();
  EXPECT_EQ(wzcihex(in.data(), 201, 4, 0, out), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Zodavo Host (vzhxtoc):  wkstr too small.  Need 201\n");
  EXPECT_EQ(std::string(out, 4), "    ");
}

TEST(WzChar, CardCodeCoversEveryByteOnce) {
  // A set drops duplicates, so a size of 256 proves that no two indices share a code.
  std::set<int> seen;
  for (int i = 0; i < 256; i++) seen.insert(wzcbebcdic(i));
  EXPECT_EQ(seen.size(), 256u);
  // The index packs the punches: 128 is row 12, 64 row 11, 32 row 0, 16 row 8, 8 row 9, and the
  // low three bits hold one number from 1 to 7, or 0 for none. Thus 12-8-3 is 128 + 16 + 3 = 147.
  // Rows 1 and 2 together have no index, and the @$CB case with both returns 1.
  struct Case {
    int index;
    int byte;
  } cases[] = {
      {0, 0x40},                 // no punch
      {1, 0xF1},                 // 1
      {128 + 1, 0xC1},           // 12-1 A
      {64 + 4, 0xD4},            // 11-4 M
      {32 + 2, 0xE2},            // 0-2 S
      {32 + 1, 0x61},            // 0-1 /
      {16 + 2, 0x7A},            // 8-2 :
      {16, 0xF8},                // 8
      {8, 0xF9},                 // 9
      {32, 0xF0},                // 0
      {128, 0x50},               // 12 &
      {64, 0x60},                // 11 -
      {128 + 32 + 1, 0x81},      // 12-0-1 a
      {128 + 64 + 1, 0x91},      // 12-11-1 j
      {64 + 32 + 2, 0xA2},       // 11-0-2 s
      {128 + 16 + 3, 0x4B},      // 12-8-3 .
      {32 + 16 + 2, 0xE0},       // 0-8-2
      {128 + 32 + 16 + 8 + 1, 0x00},  // 12-0-9-8-1
      {255, 0xFF},               // every row
  };
  for (const auto &c : cases) EXPECT_EQ(wzcbebcdic(c.index), c.byte) << c.index;
}

}  // namespace
