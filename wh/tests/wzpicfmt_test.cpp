// Picture layout: fill and significance, selectors 1 to 9, prefixes, multipliers and rounding, pictures
// longer than the field, no-edit pictures, missing and huge values, and guard bytes around the field.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wznum.h"
#include "wzpicfmt.h"

namespace {

// A picture label record as loading leaves it.
std::vector<unsigned char> picture(const char *pic, char fill, const char *prefix = "  ", double mult = 0,
                                   bool noedit = false) {
  std::vector<unsigned char> r(WZ_PIC_TEXT + std::strlen(pic));
  r[0] = 8;
  r[1] = static_cast<unsigned char>(prefix[0]);
  r[2] = static_cast<unsigned char>(prefix[1]);
  r[3] = static_cast<unsigned char>(fill);
  auto len = static_cast<int16_t>(std::strlen(pic));
  int16_t digits = 0;
  for (const char *p = pic; *p; p++) digits += (*p >= '0' && *p <= '9');
  std::memcpy(&r[4], &len, 2);
  std::memcpy(&r[6], &digits, 2);
  std::memcpy(&r[8], &mult, 8);
  r[16] = noedit ? 1 : 0;
  std::memcpy(&r[WZ_PIC_TEXT], pic, std::strlen(pic));
  return r;
}

TEST(WzPicFmt, Layouts) {
  struct Case {
    const char *pic;
    char fill;
    const char *prefix;
    double mult;
    bool noedit;
    double v;
    int32_t w;
    int round;
    const char *want;
  } cases[] = {
      {"000,009", '*', "  ", 0, false, 12, 10, 0, "  ******12"},
      {"0000", '*', "  ", 0, false, 0, 6, 0, " *****"},   // all zero under selectors "0": fill only
      {"0000", ' ', "$ ", 0, false, 0, 6, 0, "      "},   // blank fill and a prefix: no prefix
      {"099", ' ', "  ", 0, false, 5, 3, 0, " 05"},
      {"009", ' ', "  ", 0, false, 5, 3, 0, "  5"},
      {"009", ' ', "  ", 0, false, 2.9999999, 3, 0, "  3"},  // the 1e-7 before the floor
      {"009", ' ', "  ", 0, false, 2.6, 3, 0, "  2"},        // truncated
      {"009", ' ', "  ", 0, false, 2.6, 3, 1, "  3"},        // rounded half up
      {"009", ' ', "  ", 0, false, -7, 3, 0, "  7"},         // the sign is not shown
      {"0,000,009", ' ', "  ", 0, false, 1234567, 6, 0, "34,567"},
      {"ABC", '*', "  ", 0, true, 1, 8, 0, "    *ABC"},
      {"ABC", '*', "  ", 0, false, 1, 8, 0, "    *ABC"},  // no selectors: as it stands
      {"000,009.99", ' ', "$ ", 100, false, 1234.5, 12, 0, "   $1,234.50"},
      {"000,009.99", ' ', "$ ", 0, false, 1234.5, 12, 0, "      $12.34"},
      {"0009", ' ', "$ ", 0, false, 0, 6, 0, "    $0"},
      {"0000", ' ', "  ", 0, false, 0, 6, 0, "      "},
      {"0009", ' ', "US", 0, false, 42, 8, 0, "    US42"},  // two prefix characters
      {"0009", '*', "$ ", 0, false, 0, 8, 0, "   ***$0"},  // the prefix replaces a fill character
      {"009", ' ', "  ", 0, false, 5e17, 20, 0, "  500000000000000000"},
  };
  for (const auto &c : cases) {
    auto rec = picture(c.pic, c.fill, c.prefix, c.mult, c.noedit);
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    wzpicfmt(&c.v, c.w, buf + 8, rec.data(), c.round);
    EXPECT_EQ(std::string(buf + 8, static_cast<size_t>(c.w)), c.want) << c.pic << " of " << c.v;
    EXPECT_EQ(std::string(buf, 8), "########") << c.pic;
    EXPECT_EQ(buf[8 + c.w], '#') << c.pic;
  }
  double m = wzmissval('C');
  auto rec = picture("009", ' ');
  char out[5];
  wzpicfmt(&m, 5, out, rec.data(), 0);
  EXPECT_EQ(std::string(out, 5), "    C");
}

}  // namespace
