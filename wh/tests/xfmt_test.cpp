// The format table and its dispatch: lookup by name with defaults and keys, the codes, the excess width of
// numeric formats, informats through xffmtcode, unrecognised codes, and the calendar words of the format
// control block read from the real message files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "vvgcb.h"
#include "wznum.h"
#include "xfmt.h"

namespace {

struct Find {
  int rc;
  xf_fmtattr_t attr;
  XF_FMTCODE code;
};

Find find(const char *name, int32_t len, int kind) {
  Find f{};
  f.code = -7;
  f.rc = xffind(name, len, kind, &f.attr, &f.code);
  return f;
}

TEST(XfFind, NamesKeysAndDefaults) {
  struct Case {
    const char *name;
    int32_t len;
    int kind;
    int rc;
    int row;  // 0: code cleared
  } cases[] = {
      {"", 0, 'F', 0, 72},            // the default format F
      {"   ", 3, 'F', 0, 72},         // blank names too
      {"", 0, 'I', 0, 35},            // and the informat @F
      {nullptr, 0, 'I', 0, 35},
      {"            ", 12, 'F', 0, 72},  // a blank name longer than 9 characters
      {"DATE", 4, 'F', 0, 64},
      {"date", 4, 'F', 1, 0},         // names keep their case
      {"DATETIMEX", 9, 'I', 0, 30},   // "@" and the first 8 characters: @DATETIME
      {"DATE", 4, 'I', 0, 29},
      {"$CHAR", 5, 'F', 0, 3},
      {"$CHAR", 5, 'I', 0, 14},       // @$CHAR
      {"BEST", 4, 'F', 0, 59},
      {"ZD", 2, 'F', 0, 109},
      {"$", 1, 'F', 0, 1},
      {"@F", 2, 'F', 0, 35},          // an informat's own name finds it as a format name too
      {"BESTX", 5, 'F', 1, 0},
      {"COMMAXXXXX", 10, 'F', 1, 0},  // 10 characters: never in the built-in table
      {"WORDDATX  ", 10, 'F', 1, 0},
  };
  for (const auto &c : cases) {
    Find f = find(c.name, c.len, c.kind);
    EXPECT_EQ(f.rc, c.rc) << (c.name ? c.name : "(null)");
    if (c.row > 0) {
      EXPECT_EQ(f.code, XF_CODE_ROW + c.row) << c.name;
      EXPECT_EQ(std::memcmp(&f.attr, &xf_fmttab[c.row - 1].attr, sizeof f.attr), 0) << c.name;
    } else {
      EXPECT_EQ(f.code, 0) << c.name;
    }
  }
  // The attributes of a few rows, field by field.
  Find f = find("F", 1, 'F');
  EXPECT_EQ(f.attr.minw, 1);
  EXPECT_EQ(f.attr.maxw, 32);
  EXPECT_EQ(f.attr.maxd, 32);
  f = find("NUMX", 4, 'F');
  EXPECT_EQ(f.rc, 0);
  EXPECT_LE(f.attr.minw, f.attr.defw);  // a usable width range
  EXPECT_LE(f.attr.defw, f.attr.maxw);
  EXPECT_EQ(f.attr.maxw, 32);
  EXPECT_EQ(f.attr.maxd, 31);
  f = find("BITS", 4, 'I');
  EXPECT_EQ(f.code, XF_CODE_ROW + 25);
  EXPECT_EQ(f.attr.flags, 0x0288);
  EXPECT_EQ(f.attr.maxd, 64);
  // Null outputs are allowed.
  EXPECT_EQ(xffind("PD", 2, 'F', nullptr, nullptr), 0);
}

TEST(XfFind, EveryRowFindsItself) {
  for (int r = 0; r < XF_NFMT; r++) {
    const xf_fmtdef_t &row = xf_fmttab[r];
    EXPECT_EQ(row.name[9], 0) << r;
    EXPECT_NE(row.name[0], ' ') << r;
    // Every row finds itself: informats by the name after "@".
    bool inf = row.name[0] == '@';
    int len = 9;
    while (len > 0 && row.name[len - 1] == ' ') len--;
    Find f = inf ? find(row.name + 1, len - 1, 'I') : find(row.name, len, 'F');
    EXPECT_EQ(f.code, XF_CODE_ROW + r + 1) << row.name;
  }
  EXPECT_EQ(xfcatof("$HEX     "), XF_CAT_CHAR);
  EXPECT_EQ(xfcatof("@$HEX    "), XF_CAT_CHAR);
  EXPECT_EQ(xfcatof("@HEX     "), XF_CAT_NUMINF);
  EXPECT_EQ(xfcatof("HEX      "), XF_CAT_NUMFMT);
}

std::string put(XF_FMTCODE code, double v, int32_t w, int32_t d, int *rc = nullptr) {
  char out[64];
  std::memset(out, '#', sizeof out);
  int r = xffmt(nullptr, &v, 8, w, d, out, 0, code);
  if (rc) *rc = r;
  EXPECT_EQ(out[w], '#') << "written past the width";
  return std::string(out, w);
}

XF_FMTCODE code_of(const char *name, int kind = 'F') {
  XF_FMTCODE c = 0;
  EXPECT_EQ(xffind(name, static_cast<int32_t>(std::strlen(name)), kind, nullptr, &c), 0) << name;
  return c;
}

TEST(XfFmt, DispatchByCode) {
  int rc;
  EXPECT_EQ(put(1, 3.14159, 8, 2), "    3.14");
  EXPECT_EQ(put(99, 123456, 5, 0), "123E3");  // BEST whatever the decimals
  EXPECT_EQ(put(code_of("F"), 2.5, 6, 2), "  2.50");
  EXPECT_EQ(put(code_of("COMMA"), 1234567.891, 12, 2), "1,234,567.89");
  EXPECT_EQ(put(code_of("DOLLAR"), 1234.5, 10, 2), " $1,234.50");
  // Excess width beyond the row's maximum: before the value when the flags are non-zero (BEST), after it
  // when they are zero (F).
  EXPECT_EQ(put(code_of("BEST"), 1.5, 40, 0, &rc), std::string(8, ' ') + std::string(29, ' ') + "1.5");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(put(code_of("F"), 1.5, 40, 1), std::string(29, ' ') + "1.5" + std::string(8, ' '));
  // A stored number shorter than 8 bytes keeps the double's high-order bytes.
  double v = 2.0;
  unsigned char b[8];
  std::memcpy(b, &v, 8);
  char out[8];
  EXPECT_EQ(xffmt(nullptr, b + 4, 4, 4, 1, out, 0, code_of("F")), 0);
  EXPECT_EQ(std::string(out, 4), " 2.0");
  // Character formats copy bytes; informats read into a double.
  EXPECT_EQ(xffmt(nullptr, "ab", 2, 5, 0, out, 0, code_of("$CHAR")), 0);
  EXPECT_EQ(std::string(out, 5), "ab   ");
  EXPECT_EQ(xffmt(nullptr, "4142", 4, 2, 0, out, 0, code_of("$HEX", 'I')), 0);
  EXPECT_EQ(std::string(out, 2), "AB");
  double got = 0;
  EXPECT_EQ(xffmt(nullptr, " 12.5", 5, 5, 0, reinterpret_cast<char *>(&got), 0, code_of("F", 'I')), 0);
  EXPECT_EQ(got, 12.5);
  EXPECT_EQ(xffmt(nullptr, "0001", 4, 4, 0, reinterpret_cast<char *>(&got), 0, code_of("HEX", 'I')), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(xffmt(nullptr, "x", 1, 1, 0, reinterpret_cast<char *>(&got), 0, 4), 1);
  EXPECT_TRUE(wzismiss(got));
}

TEST(XfFmt, UnrecognisedCodesLeaveTheOutput) {
  struct Case {
    XF_FMTCODE code;
    const char *message;
  } cases[] = {
      {3, "xffmt(): Unrecognized fmtcat 3"},
      {0, "xffmt(): Unrecognized format code 0"},
      {6, "xffmt(): Unrecognized format code 6"},
      {XF_CODE_ROW, "xffmt(): Unrecognized format code 1073741824"},              // row 0
      {XF_CODE_ROW + 110, "xffmt(): Unrecognized format code 1073741934"},        // beyond the table
      {XF_CODE_ROW + 0xFFFF, "xffmt(): Unrecognized format code 1073807359"},
      {XF_CODE_USER + 1, "xffmt(): Unrecognized format code -1073545215"},        // no user format loaded
      {12345, "xffmt(): Unrecognized format code 12345"},
  };
  for (const auto &c : cases) {
    char out[8];
    std::memcpy(out, "untouch", 8);
    double v = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(xffmt(nullptr, &v, 8, 6, 2, out, 0, c.code), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(std::string(out, 8), std::string("untouch", 8));
    testing::internal::CaptureStdout();
    EXPECT_EQ(xffmtcode(nullptr, "12", 2, 0, c.code == 0 ? 3 : c.code, out), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(out, 8), std::string("untouch", 8));
  }
}

TEST(XfFmt, InformatsThroughFmtcode) {
  struct Case {
    XF_FMTCODE code;
    const char *text;
    int32_t d;
    int rc;
    double v;  // NAN: the missing value "."
  } cases[] = {
      {0, "12.5", 0, 0, 12.5},              // code 0 is the F informat
      {0, "abc", 0, 1, NAN},                // unreadable: "." and the routine's code
      {4, "125", 2, 0, 1.25},
      {code_of("COMMA", 'I'), "$1,234.50", 0, 0, 1234.5},
      {code_of("HEX", 'I'), "3FF0000000000000", 0, 0, 1.0},
      {code_of("HEX", 'I'), "0G", 0, WZ_BADHEX, NAN},
      {code_of("PD", 'I'), "\x80\x12\x34", 0, 0, -1234},
  };
  for (const auto &c : cases) {
    double out = 7;
    EXPECT_EQ(xffmtcode(nullptr, c.text, static_cast<int32_t>(std::strlen(c.text)), c.d, c.code,
                        reinterpret_cast<char *>(&out)),
              c.rc)
        << c.text;
    if (std::isnan(c.v)) {
      double m = wzmissval('.');
      EXPECT_EQ(std::memcmp(&out, &m, 8), 0) << c.text;
    } else {
      EXPECT_EQ(out, c.v) << c.text;
    }
  }
  // A format through xffmtcode writes its 8 bytes; a failure leaves the missing value instead.
  char out[8];
  double v = 42;
  EXPECT_EQ(xffmtcode(nullptr, &v, 8, 0, code_of("F"), out), 0);
  EXPECT_EQ(std::string(out, 8), "      42");
  EXPECT_EQ(xffmtcode(nullptr, &v, 8, 0, code_of("PIB"), out), 0);
  EXPECT_EQ(out[0], 42);
  v = 1e20;
  EXPECT_EQ(xffmtcode(nullptr, &v, 8, 0, code_of("IB"), out), -3);
  double m = wzmissval('.');
  EXPECT_EQ(std::memcmp(out, &m, 8), 0);
}

// Every row with a routine, for any width and decimals: a format writes exactly its width, an informat at
// most its output, and nothing is written past the field. Each case runs twice over two fillings of the
// field, so a byte equal to its filling both times was not written.
TEST(XfFmt, EveryRowStaysInsideItsField) {
  std::mt19937 rng(7);
  const char *texts[] = {"", " ", "12.5", "-1,234.5%", "FF", "777", "0101", "'it''s'", "\x80\x12\x34", ".A",
                         "1e400", "lib.mem", "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"};
  const double values[] = {0, -1, 3.14159, 1e300, -1e-300, 123456789.5, wzmissval('.'), wzmissval('Z'), NAN};
  for (int r = 0; r < XF_NFMT; r++) {
    const xf_fmtdef_t &row = xf_fmttab[r];
    if (row.routine == nullptr) continue;
    const int cat = xfcatof(row.name);
    const bool informat = row.name[0] == '@';
    for (int k = 0; k < 300; k++) {
      int32_t w = cat == XF_CAT_NUMFMT ? 1 + static_cast<int32_t>(rng() % 40) : 1 + static_cast<int32_t>(rng() % 300);
      int32_t d = static_cast<int32_t>(rng() % 44) - 3;
      if (informat && d < 0) d = 0;  // a negative d is a programming error the numeric reader reports
      const char *text = texts[rng() % (sizeof texts / sizeof texts[0])];
      double v = values[rng() % (sizeof values / sizeof values[0])];
      int32_t outlen = cat == XF_CAT_NUMINF ? 8 : w;
      char a[400], b[400];
      for (int pass = 0; pass < 2; pass++) {
        char *buf = pass == 0 ? a : b;
        std::memset(buf, pass == 0 ? 0x5A : 0xA5, sizeof a);
        const void *in = cat == XF_CAT_NUMFMT ? static_cast<const void *>(&v) : text;
        int32_t inlen = cat == XF_CAT_NUMFMT ? 8 : static_cast<int32_t>(std::strlen(text));
        testing::internal::CaptureStdout();
        xffmt(nullptr, in, inlen, w, d, buf + 16, 0, XF_CODE_ROW + r + 1);
        testing::internal::GetCapturedStdout();
      }
      for (int i = 0; i < 16; i++) ASSERT_TRUE(a[i] == 0x5A && b[i] == static_cast<char>(0xA5)) << row.name;
      for (int i = 16 + outlen; i < 400; i++)
        ASSERT_TRUE(a[i] == 0x5A && b[i] == static_cast<char>(0xA5)) << row.name << " w=" << w << " d=" << d;
      if (!informat) {
        for (int i = 16; i < 16 + w; i++)
          ASSERT_FALSE(a[i] == 0x5A && b[i] == static_cast<char>(0xA5))
              << row.name << " w=" << w << " d=" << d << " left position " << i - 16;
      }
    }
  }
}

TEST(XfInit, CalendarWordsFromTheMessageFile) {
  static xf_gcb_t *g = xfinit();  // lives for the process, as the format layer's record does
  ASSERT_NE(g, nullptr);
  const char *want[31] = {"January", "February", "March",   "April",    "May",     "June",      "July",
                          "August",  "September", "October", "November", "December", "JAN",      "FEB",
                          "MAR",     "APR",       "MAY",     "JUN",      "JUL",     "AUG",      "SEP",
                          "OCT",     "NOV",       "DEC",     "Sunday",   "Monday",  "Tuesday",  "Wednesday",
                          "Thursday", "Friday",   "Saturday"};
  for (int i = 0; i < 31; i++) {
    ASSERT_NE(g->calptr[i], nullptr) << i;
    int len = static_cast<unsigned char>(g->calptr[i][0]);
    EXPECT_EQ(std::string(g->calptr[i] + 1, len), want[i]);
    EXPECT_GE(g->calptr[i], g->calwords);
    EXPECT_LT(g->calptr[i] + len, g->calwords + sizeof g->calwords);
  }
  EXPECT_EQ(g->letters['Q'], 'Q');
  EXPECT_EQ(g->nonletters['Q'], 0);
  EXPECT_EQ(g->digits['3'], '3');
  EXPECT_EQ(g->alnum['_'], 0);
  EXPECT_EQ(g->tables[4], g->alnum);
  EXPECT_EQ(g->cache.count, 5);
  EXPECT_EQ(g->cache.holdslot, 10);
}

}  // namespace
