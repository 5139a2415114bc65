// The library's row-form converter: its operations on values and missing-value codes, the choice of a
// statement's converters against the engine's transcoder table, and the packing of aligned rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hpdeconv.h"
#include "kxql.h"

namespace {

using Bytes = std::vector<unsigned char>;

class Conv : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KXQLTRACE");
    ASSERT_EQ(kxqlinit(), 0);
  }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
};

// A local double's 8 bytes, given from the high-order end.
Bytes localvalue(Bytes highfirst) {
  highfirst.resize(8, 0);
  return Bytes(highfirst.rbegin(), highfirst.rend());
}

// Runs a one-column converter over `rows` rows.
Bytes run1(int32_t from, int32_t to, int32_t kind, const Bytes &in, int32_t rows = 1) {
  hpde_conv_t *cv = nullptr;
  EXPECT_EQ(hpdeconvnew(&cv, 1, from, to), 0);
  if (cv == nullptr) return {};
  const int32_t len = static_cast<int32_t>(in.size()) / rows;
  EXPECT_EQ(hpdeconvcol(cv, kind, 0, len), 0);
  EXPECT_EQ(hpdeconvend(cv), 0);
  Bytes out(in.size(), 0xEE);
  cv->src = reinterpret_cast<const char *>(in.data());
  cv->dst = reinterpret_cast<char *>(out.data());
  cv->rows = rows;
  cv->rowlen = len;
  EXPECT_EQ(hpdeconvrun(cv), 0);
  hpdeconvfree(cv);
  return out;
}

TEST(ConvNew, RefusalsAndNothingToConvert) {
  struct Case {
    int32_t ncols, from, to, rc;
  } cases[] = {
      {0, 1, 80, -1},  {-3, 1, 80, -1},  {2, 1, 1, -1},   {2, 48, 80, -1}, {2, 128, 80, -1},
      {2, 128, 1, -2}, {2, 1, 128, -2},  {2, 1, 80, 0},   {2, 48, 1, 0},   {2, 1, 48, 0},
  };
  // Refusals allocate nothing, so no started library is needed for them; the successes are freed below.
  ASSERT_EQ(kxqlinit(), 0);
  for (const auto &c : cases) {
    hpde_conv_t *cv = reinterpret_cast<hpde_conv_t *>(0x1);
    EXPECT_EQ(hpdeconvnew(&cv, c.ncols, c.from, c.to), c.rc) << c.ncols << " " << c.from << " " << c.to;
    if (c.rc != 0) {
      EXPECT_EQ(cv, nullptr);
      continue;
    }
    ASSERT_NE(cv, nullptr);
    hpdeconvfree(cv);
  }
  EXPECT_EQ(kxqlterm(), 0);
}

TEST_F(Conv, FormsDecideSwapMarkerAndDirection) {
  struct Case {
    int32_t from, to, swap, marker, dir;
  } cases[] = {{1, 80, 1, 1, 0}, {1, 48, 0, 2, 0}, {80, 1, 1, 2, 1}, {48, 1, 0, 2, 1}};
  for (const auto &c : cases) {
    hpde_conv_t *cv = nullptr;
    ASSERT_EQ(hpdeconvnew(&cv, 2, c.from, c.to), 0);
    EXPECT_EQ(cv->swap, c.swap) << c.from << ">" << c.to;
    EXPECT_EQ(cv->marker, c.marker) << c.from << ">" << c.to;
    EXPECT_EQ(cv->dir, c.dir) << c.from << ">" << c.to;
    EXPECT_EQ(cv->from == 128 || cv->to == 128, true);
    // Marker and code positions of a numeric column of 8 bytes.
    ASSERT_EQ(hpdeconvcol(cv, 1, 0, 8), 0);
    EXPECT_EQ(cv->cols[0].markpos, c.marker == 1 ? 0 : 6);
    EXPECT_EQ(cv->cols[0].codepos, c.marker == 1 ? 2 : 5);
    EXPECT_EQ(hpdeconvcol(cv, 3, 8, 4), -1);   // no such kind
    ASSERT_EQ(hpdeconvcol(cv, 2, 8, 4), 0);
    EXPECT_EQ(hpdeconvcol(cv, 2, 12, 4), -2);  // every column added
    EXPECT_EQ(hpdeconvend(cv), 0);
    hpdeconvfree(cv);
  }
  // Finished early: the converter is refused and freed.
  hpde_conv_t *cv = nullptr;
  ASSERT_EQ(hpdeconvnew(&cv, 2, 1, 80), 0);
  ASSERT_EQ(hpdeconvcol(cv, 1, 0, 8), 0);
  EXPECT_EQ(hpdeconvend(cv), -1);
  // Character columns only: a plain copy.
  ASSERT_EQ(hpdeconvnew(&cv, 1, 1, 80), 0);
  ASSERT_EQ(hpdeconvcol(cv, 2, 0, 7), 0);
  ASSERT_EQ(hpdeconvend(cv), 0);
  EXPECT_EQ(cv->swap, 0);
  EXPECT_EQ(cv->marker, 0);
  hpdeconvfree(cv);
}

TEST_F(Conv, ValuesAndMissingValueCodes) {
  struct Case {
    const char *what;
    int32_t from, to, kind;
    Bytes in, out;
  } cases[] = {
      {"local to big-endian: the code of .A becomes foreign", 1, 80, 1, localvalue({0xFF, 0xFF, 0xA5}),
       {0xFF, 0xFF, 0xE4, 0, 0, 0, 0, 0}},
      {"big-endian to local: the foreign code 255 becomes 210", 80, 1, 1, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0},
       localvalue({0xFF, 0xFF, 210})},
      {"big-endian to local: 228 becomes 165 and 254 becomes 209", 80, 1, 1,
       {0xFF, 0xFF, 228, 0, 0, 0, 0, 0, 0xFF, 0xFF, 254, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 165, 0xFF, 0xFF, 0, 0, 0, 0, 0, 209, 0xFF, 0xFF}},
      {"local to big-endian: 190 and 210 become 253 and 255", 1, 80, 1,
       {0, 0, 0, 0, 0, 190, 0xFF, 0xFF, 0, 0, 0, 0, 0, 210, 0xFF, 0xFF},
       {0xFF, 0xFF, 253, 0, 0, 0, 0, 0, 0xFF, 0xFF, 255, 0, 0, 0, 0, 0}},
      {"a code of 200 passes to big-endian unchanged", 1, 80, 1, localvalue({0xFF, 0xFF, 200}),
       {0xFF, 0xFF, 200, 0, 0, 0, 0, 0}},
      {"a code of 200 passes to local unchanged", 80, 1, 1, {0xFF, 0xFF, 200, 0, 0, 0, 0, 0},
       localvalue({0xFF, 0xFF, 200})},
      {"an ordinary number is only reversed", 1, 80, 1, localvalue({0x40, 0x09, 0x21, 0xFB, 1, 2, 3, 4}),
       {0x40, 0x09, 0x21, 0xFB, 1, 2, 3, 4}},
      {"one marker byte is not a missing value", 1, 80, 1, localvalue({0xFF, 0x7F, 0xA5}),
       {0xFF, 0x7F, 0xA5, 0, 0, 0, 0, 0}},
      {"48 to local swaps nothing and changes only the code", 48, 1, 1, {1, 2, 3, 4, 5, 228, 0xFF, 0xFF},
       {1, 2, 3, 4, 5, 165, 0xFF, 0xFF}},
      {"local to 48 swaps nothing", 1, 48, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a 3-byte numeric to big-endian", 1, 80, 1, {0xA5, 0xFF, 0xFF}, {0xFF, 0xFF, 0xE4}},
      {"a 3-byte numeric from big-endian", 80, 1, 1, {0xFF, 0xFF, 0xFF}, {210, 0xFF, 0xFF}},
      {"a character column of 7 bytes is never reversed", 1, 80, 2, {'a', 'b', 'c', 'd', 'e', 0xFF, 0xFF},
       {'a', 'b', 'c', 'd', 'e', 0xFF, 0xFF}},
  };
  for (const auto &c : cases) {
    const int32_t rows = c.in.size() == 16 ? 2 : 1;
    EXPECT_EQ(run1(c.from, c.to, c.kind, c.in, rows), c.out) << c.what;
  }
}

TEST_F(Conv, RowsOfMixedColumnsConvertColumnByColumn) {
  // numeric 8, character 3, numeric 4, over three rows, to big-endian and back.
  hpde_conv_t *to = nullptr, *back = nullptr;
  ASSERT_EQ(hpdeconvnew(&to, 3, 1, 80), 0);
  ASSERT_EQ(hpdeconvnew(&back, 3, 80, 1), 0);
  for (hpde_conv_t *cv : {to, back}) {
    ASSERT_EQ(hpdeconvcol(cv, 1, 0, 8), 0);
    ASSERT_EQ(hpdeconvcol(cv, 2, 8, 3), 0);
    ASSERT_EQ(hpdeconvcol(cv, 1, 11, 4), 0);
    ASSERT_EQ(hpdeconvend(cv), 0);
  }
  Bytes rows;
  for (int r = 0; r < 3; r++) {
    double x = 1.5 + r;
    unsigned char b[8];
    std::memcpy(b, &x, 8);
    rows.insert(rows.end(), b, b + 8);
    rows.insert(rows.end(), {'a', 'b', static_cast<unsigned char>('0' + r)});
    rows.insert(rows.end(), b + 4, b + 8);  // a 4-byte numeric keeps the high-order bytes
  }
  Bytes big(rows.size()), again(rows.size());
  to->src = reinterpret_cast<const char *>(rows.data());
  to->dst = reinterpret_cast<char *>(big.data());
  to->rows = 3;
  to->rowlen = 15;
  ASSERT_EQ(hpdeconvrun(to), 0);
  // The big-endian rows: each number's bytes reversed, the text as it was.
  for (int r = 0; r < 3; r++) {
    for (int i = 0; i < 8; i++) EXPECT_EQ(big[r * 15 + i], rows[r * 15 + 7 - i]);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&big[r * 15 + 8]), 3), std::string("ab") + char('0' + r));
    for (int i = 0; i < 4; i++) EXPECT_EQ(big[r * 15 + 11 + i], rows[r * 15 + 14 - i]);
  }
  back->src = reinterpret_cast<const char *>(big.data());
  back->dst = reinterpret_cast<char *>(again.data());
  back->rows = 3;
  back->rowlen = 15;
  ASSERT_EQ(hpdeconvrun(back), 0);
  EXPECT_EQ(again, rows);
  hpdeconvfree(to);
  hpdeconvfree(back);
}

// A statement and connection of the engine for the selection: columns numeric 8 and character 4.
struct Sel {
  hpde_server_t server{};
  hpde_lib_t lib{};
  hpde_conopt_t opts{};
  hpde_sqlstate_t state{};
  sqp_conn_t conn{};
  hpde_sqlcol_t cols[2] = {};
  hpde_sqlstmt_t stmt{};
  hpde_sqlxfer_t x{};
  Sel(const char *platform, uint32_t flags, bool odbc, int32_t ncols = 2) {
    std::memcpy(server.platform, platform, 8);
    lib.server = &server;
    opts.flags = odbc ? HPDE_CO_ODBC : 0;
    state.options = &opts;
    state.lib = &lib;
    conn.state = &state;
    conn.flags = flags;
    cols[0].type = 1;
    cols[0].length = 8;
    cols[1].type = 2;
    cols[1].length = 4;
    stmt.conn = &conn;
    stmt.cols = cols;
    stmt.ncols = ncols;
  }
};

TEST_F(Conv, SelectionAsATableOfCases) {
  struct Case {
    const char *platform;
    int32_t dir;
    uint32_t flags;
    bool odbc;
    hs_rc_t rc;
    int32_t n;                 // converters made
    int32_t f1, t1, f2, t2;    // their forms (local as 128)
  } cases[] = {
      // Fetch with the big-endian request.
      {"SOL-x64 ", 1, 0x1, false, 0, 2, 48, 128, 128, 80},
      {"LAX     ", 1, 0x1, false, 0, 2, 48, 128, 128, 80},
      {"NT      ", 1, 0x1, false, 0, 1, 128, 80, 0, 0},
      {"LIX     ", 1, 0x1, false, HPDE_RC_LAYOUT, 0, 0, 0, 0, 0},
      {"ALPHAOSF", 1, 0x1, false, 0, 1, 48, 128, 0, 0},
      {"LNX     ", 1, 0x1, false, 0, 1, 80, 128, 0, 0},
      // Fetch without it: the server's form to the local one.
      {"NT      ", 1, 0, false, 0, 0, 0, 0, 0, 0},
      {"LIX     ", 1, 0, false, 0, 1, 48, 128, 0, 0},
      {"SOL-x64 ", 1, 0, false, 0, 1, 48, 128, 0, 0},
      {"LNX     ", 1, 0, false, 0, 1, 80, 128, 0, 0},
      {"ALPHAVMS", 1, 0, false, 0, 1, 80, 128, 0, 0},
      // Load: the big-endian request is bit 0x2; the load runs the second before the first.
      {"SOL-x64 ", 0, 0x2, false, 0, 2, 128, 48, 80, 128},
      {"NT      ", 0, 0x2, false, 0, 1, 80, 128, 0, 0},
      {"NT      ", 0, 0x1, false, 0, 0, 0, 0, 0, 0},
      {"LIX     ", 0, 0x2, false, HPDE_RC_LAYOUT, 0, 0, 0, 0, 0},
      {"LNX     ", 0, 0, false, 0, 1, 128, 80, 0, 0},
      // ODBC=: nothing, with and without the request.
      {"SOL-x64 ", 1, 0x1, true, 0, 0, 0, 0, 0, 0},
      {"LNX     ", 1, 0, true, 0, 0, 0, 0, 0, 0},
      {"LIX     ", 1, 0x1, true, 0, 0, 0, 0, 0, 0},
      // A bad direction.
      {"NT      ", 2, 0, false, HPDE_RC_LAYOUT, 0, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    Sel s(c.platform, c.flags, c.odbc);
    hpde_conv_t *first = nullptr;
    const std::string what = std::string(c.platform) + " dir " + std::to_string(c.dir) + " flags " +
                             std::to_string(c.flags) + (c.odbc ? " odbc" : "");
    EXPECT_EQ(hpdeconvsel(&s.x, c.dir, &first, &s.stmt, &s.conn), c.rc) << what;
    EXPECT_EQ((first != nullptr) + (s.x.cv2 != nullptr), c.n) << what;
    if (c.n >= 1 && first != nullptr) {
      EXPECT_EQ(first->from, c.f1) << what;
      EXPECT_EQ(first->to, c.t1) << what;
      EXPECT_EQ(first->ncols, 2) << what;
      EXPECT_EQ(first->cols[1].offset, 8) << what;
    }
    if (c.n == 2 && s.x.cv2 != nullptr) {
      EXPECT_EQ(s.x.cv2->from, c.f2) << what;
      EXPECT_EQ(s.x.cv2->to, c.t2) << what;
    }
    hpdeconvfree(first);
    hpdeconvfree(s.x.cv2);
  }
  // A statement without columns needs no converter.
  Sel none("LNX     ", 0, false, 0);
  hpde_conv_t *first = nullptr;
  EXPECT_EQ(hpdeconvsel(&none.x, 1, &first, &none.stmt, &none.conn), 0);
  EXPECT_EQ(first, nullptr);
}

// The engine's transcoder table, the fetch's convert decision and the selection are one table: wherever
// the engine converts fetched rows without ODBC=, the library's converters have the same forms; where it
// does not, the rows either need no change or the selection's converters would not be run.
TEST_F(Conv, TheEngineTableAndTheSelectionAgree) {
  const char *platforms[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF", "LNX     ", "ALPHAVMS",
                             "HP-UX   "};
  for (const char *p : platforms) {
    for (int32_t alt = 0; alt <= 1; alt++) {
      int32_t ef[2] = {}, et[2] = {}, lf[2] = {}, lt[2] = {};
      const int32_t en = hpdesqlcodes(0, 0, alt, p, ef, et);
      const int32_t ln = hpdeconvforms(1, alt, p, lf, lt);
      const std::string what = std::string(p) + (alt ? " big-endian request" : "");
      if (en < 0) {
        EXPECT_EQ(ln, -1) << what;
        continue;
      }
      if (en == 0) continue;  // the convert flag is clear: the selection is not made
      ASSERT_EQ(ln, en) << what;
      for (int32_t k = 0; k < en; k++) {
        EXPECT_EQ(lf[k], ef[k]) << what << " " << k;
        EXPECT_EQ(lt[k], et[k]) << what << " " << k;
      }
    }
  }
}

TEST(ConvPack, AlignedRowsBecomePackedInPlace) {
  hpde_sqlcol_t cols[2] = {};
  cols[0].type = 1;
  cols[0].length = 3;
  cols[1].type = 2;
  cols[1].length = 2;
  struct Case {
    uint32_t flags;
    int32_t first;  // where the numeric's 3 bytes lie in its slot
  } cases[] = {{0, 5}, {0x2, 0}};
  for (const auto &c : cases) {
    Bytes buf(64, 0);
    for (int r = 0; r < 4; r++) {
      for (int i = 0; i < 8; i++) buf[r * 16 + i] = static_cast<unsigned char>(0x80 + r * 16 + i);
      buf[r * 16 + 8] = static_cast<unsigned char>('a' + r);
      buf[r * 16 + 9] = static_cast<unsigned char>('A' + r);
    }
    int32_t len = 64;
    hpdealignpack(cols, 2, c.flags, reinterpret_cast<char *>(buf.data()), &len);
    ASSERT_EQ(len, 20) << c.flags;
    for (int r = 0; r < 4; r++) {
      for (int i = 0; i < 3; i++)
        EXPECT_EQ(buf[r * 5 + i], 0x80 + r * 16 + c.first + i) << c.flags << " row " << r;
      EXPECT_EQ(buf[r * 5 + 3], 'a' + r);
      EXPECT_EQ(buf[r * 5 + 4], 'A' + r);
    }
  }
  // Numeric columns after a character column start at the next multiple of 8.
  hpde_sqlcol_t two[3] = {};
  two[0].type = 2;
  two[0].length = 3;
  two[1].type = 1;
  two[1].length = 8;
  two[2].type = 1;
  two[2].length = 4;
  Bytes buf(48, 0);
  for (int r = 0; r < 2; r++) {
    std::memcpy(&buf[r * 24], "xyz", 3);
    for (int i = 0; i < 8; i++) buf[r * 24 + 8 + i] = static_cast<unsigned char>(i + 1 + r * 50);
    for (int i = 0; i < 8; i++) buf[r * 24 + 16 + i] = static_cast<unsigned char>(i + 20 + r * 50);
  }
  int32_t len = 48;
  hpdealignpack(two, 3, 0, reinterpret_cast<char *>(buf.data()), &len);
  ASSERT_EQ(len, 30);
  for (int r = 0; r < 2; r++) {
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&buf[r * 15]), 3), "xyz");
    for (int i = 0; i < 8; i++) EXPECT_EQ(buf[r * 15 + 3 + i], i + 1 + r * 50);
    for (int i = 0; i < 4; i++) EXPECT_EQ(buf[r * 15 + 11 + i], i + 24 + r * 50);
  }
}

}  // namespace
