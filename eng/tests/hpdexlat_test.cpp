// Field justification and the big-endian integer helpers of the engine's row coding.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "hsbigend.h"
#include "hsxltab.h"
#include "zfield.h"
#include "hsutil.h"

namespace {

TEST(HpdeJustify, EachMode) {
  struct Case {
    const char *in;
    char mode;
    const char *out;
    int32_t length, offset;
  } cases[] = {
      {"ab   ", 'C', " ab  ", 2, 1},        {"  ab", 'c', " ab ", 2, 1},
      {"  a b   ", 'L', "a b     ", 3, 0},  {"  a b   ", 'l', "a b     ", 3, 0},
      {"  a b   ", 'R', "     a b", 3, 5},  {"  a b   ", 'r', "     a b", 3, 5},
      {"  a b   ", 'N', "  a b   ", 3, 2},  {"  a b   ", 'n', "  a b   ", 3, 2},
      {"  a b   ", 'Q', "  a b   ", 3, 2},  // another letter moves nothing
      {"        ", 'R', "        ", 0, 0},  {"", 'L', "", 0, 0},
      {"abcdef", 'C', "abcdef", 6, 0},
  };
  for (const auto &c : cases) {
    std::string f = c.in;
    int32_t len = -1, off = -1;
    hpdejustify(f.data(), static_cast<int32_t>(f.size()), c.mode, &len, &off);
    EXPECT_EQ(f, c.out) << '[' << c.in << "] " << c.mode;
    EXPECT_EQ(len, c.length) << '[' << c.in << "] " << c.mode;
    EXPECT_EQ(off, c.offset) << '[' << c.in << "] " << c.mode;
  }
  char z[] = " xy   ";
  int32_t len, off;
  hpdejustify(z, -1, 'R', &len, &off);  // NUL-terminated
  EXPECT_STREQ(z, "    xy");
  EXPECT_EQ(len, 2);
  EXPECT_EQ(off, 4);
}

TEST(DtIntegers, BigEndian) {
  const unsigned char b[] = {0xFF, 0xFE, 0x01, 0x80, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(dtibget(b, 1), -1);
  EXPECT_EQ(dtibget(b, 2), -2);
  EXPECT_EQ(dtibget(b + 2, 2), 0x0180);
  EXPECT_EQ(dtibget(b + 3, 1), -128);
  EXPECT_EQ(dtibget(b + 3, 5), static_cast<int64_t>(0xFFFFFF8000000001ull));
  EXPECT_EQ(dtibget(b, 8), static_cast<int64_t>(0xFFFE018000000001ull));
  EXPECT_EQ(dtpibget(b, 2), 0xFFFEu);
  EXPECT_EQ(dtpibget(b, 8), 0xFFFE018000000001ull);
  EXPECT_EQ(dtpibget(b + 3, 1), 0x80u);

  struct Put {
    int64_t v;
    int32_t n;
    std::string out;
  } puts[] = {
      {40000, 2, "\x7F\xFF"},     {-40000, 2, std::string("\x80\x00", 2)}, {-2, 2, "\xFF\xFE"},
      {40000, 4, std::string("\x00\x00\x9C\x40", 4)},  {40000, 3, std::string("\x00\x9C\x40", 3)},
      {-1, 8, std::string(8, '\xFF')}, {0x1234, 1, "\x34"},  // other widths keep the low-order bytes
  };
  for (const auto &p : puts) {
    unsigned char out[8];
    EXPECT_EQ(dtibput(p.v, out, p.n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), p.n), p.out) << p.v << "/" << p.n;
  }
  // Round trip of every width.
  for (int n = 1; n <= 8; n++) {
    int64_t v = n == 8 ? INT64_MIN : -(int64_t{1} << (8 * n - 1));
    unsigned char out[8];
    dtibput(v, out, n);
    EXPECT_EQ(dtibget(out, n), v) << n;
  }
}

// Base-16 doubles: values, signs, zero, and the stored missing-value characters.
TEST(HpdeXlat, Base16DoublesAndMissingCharacters) {
  struct {
    const char *bytes;
    double want;
  } cases[] = {
      {"\x41\x10\x00\x00\x00\x00\x00\x00", 1.0},   {"\xC1\x10\x00\x00\x00\x00\x00\x00", -1.0},
      {"\x42\x64\x00\x00\x00\x00\x00\x00", 100.0}, {"\x40\x80\x00\x00\x00\x00\x00\x00", 0.5},
      {"\x00\x00\x00\x00\x00\x00\x00\x00", 0.0},
  };
  for (auto &c : cases) EXPECT_EQ(dtrbget(c.bytes, 8), c.want) << c.want;
  for (char m : {'.', '_', 'A', 'Z'}) {
    unsigned char b[8] = {static_cast<unsigned char>(m), 0, 0, 0, 0, 0, 0, 0};
    double d = dtrbget(b, 8);
    EXPECT_TRUE(hsismiss(d)) << m;
    EXPECT_EQ(hsmisstyp(d), hsmisstyp(hsmissval(m))) << m;
  }
  uint64_t bits;
  unsigned char u[8] = {'_', 0, 0, 0, 0, 0, 0, 0};
  double d = dtrbget(u, 8);
  std::memcpy(&bits, &d, 8);
  EXPECT_EQ(bits >> 40, 0xFFFFD2u) << "the underscore's code byte";
}

TEST(HpdeXlat, OutboundTableIsTheIdentity) {
  unsigned char src[256], dst[256];
  for (int i = 0; i < 256; ++i) src[i] = static_cast<unsigned char>(i);
  std::memset(dst, 0, sizeof dst);
  dtxlto(src, 256, dst);
  EXPECT_EQ(std::memcmp(src, dst, 256), 0);
  dtxlto(src, 0, nullptr);
}

}  // namespace
