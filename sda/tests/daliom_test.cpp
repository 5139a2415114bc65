// Columns: golden bytes of the stored entry and of the minimum/maximum record, the row layout computed from
// the columns over a table of cases, and the column flags a definition normalises.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daliom.h"
#include "datest.h"
#include "hsutil.h"

namespace {
std::vector<uint8_t> hex(const std::string &s) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') { ++i; continue; }
    v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return v;
}

da_namestr_t col(uint8_t type, int32_t npos, int32_t nlng, int32_t nlng2 = 0, uint32_t flags = 0) {
  da_namestr_t v;
  v.type = type;
  v.npos = npos;
  v.nlng = nlng;
  v.nlng2 = nlng2 != 0 ? nlng2 : nlng;
  v.flags = flags;
  return v;
}
}  // namespace

TEST(DaVars, StoredEntryGoldenBytes) {
  da_namestr_t v;
  v.npos = 8;
  v.npos2 = 0x10;
  v.nipos = 0x20;
  v.nvar0 = 2;
  v.nlng = 5;
  v.nlng2 = 10;
  v.flags = 0x1800;
  v.hname = 0x1010;
  v.hform = 0x20;
  v.namelen = 4;
  v.formlen = 6;
  v.nfl = 12;
  v.nfd = 2;
  v.nifl = 3;
  v.nifd = 1;
  v.nscale = -1;
  v.ntattr = 0x0102;
  v.type = 2;
  v.subtype = 7;
  v.attr[0] = 0xa1;
  v.attr[1] = 0xa2;
  v.attr[2] = 0xa3;
  v.name = "junk";  // pointers never reach the entry
  uint8_t b[DA_VAR_LEN];
  std::memset(b, 0x5a, sizeof b);
  davarenc(v, b);
  const auto want = hex(
      "08000000 10000000 20000000 02000000 05000000 0a000000 00000000 00180000"
      "10100000 ffffffff 20000000 ffffffff"
      "0400 0000 0600 0000 0c00 0200 0300 0100 ffff 0201"
      "02 07 a1 a2 a3 000000");
  ASSERT_EQ(want.size(), static_cast<size_t>(DA_VAR_LEN));
  EXPECT_EQ(std::vector<uint8_t>(b, b + DA_VAR_LEN), want);

  da_namestr_t r;
  davardec(b, &r);
  uint8_t again[DA_VAR_LEN];
  davarenc(r, again);
  EXPECT_EQ(std::memcmp(again, b, DA_VAR_LEN), 0);
  EXPECT_EQ(r.name, nullptr);
  EXPECT_EQ(r.min, nullptr);
  EXPECT_EQ(r.hmm, -1);
  EXPECT_EQ(r.nscale, -1);
  EXPECT_EQ(r.hlabel, -1);
}

TEST(DaVars, MinMaxRecordGoldenBytesAndChecks) {
  da_namestr_t v[3] = {col(DA_VT_NUM, 0, 8, 0, DA_VF_MINMAX), col(DA_VT_CHAR, 8, 4), col(DA_VT_CHAR, 12, 3, 0, DA_VF_MINMAX)};
  v[0].hmm = 0x2010;
  v[2].hmm = 0x0040;
  const auto rec = damm_encode(v, 3);
  const auto want = hex(
      "0100 0005 2c000000"
      "01000000 10200000 1000 0000"
      "01000000 ffffffff 0000 0000"
      "01000000 40000000 0600 0000");
  EXPECT_EQ(rec, want);

  std::vector<int32_t> h, s;
  ASSERT_EQ(damm_decode(rec.data(), rec.size(), 3, &h, &s), 0);
  EXPECT_EQ(h, (std::vector<int32_t>{0x2010, -1, 0x40}));
  EXPECT_EQ(s, (std::vector<int32_t>{16, 0, 6}));
  // A record written for another column count, or cut short, is refused.
  EXPECT_EQ(damm_decode(rec.data(), rec.size(), 4, &h, &s), DA_RC_SHORTREAD);
  EXPECT_EQ(damm_decode(rec.data(), rec.size(), 2, &h, &s), DA_RC_BADFMT);
  EXPECT_EQ(damm_decode(rec.data(), 20, 3, &h, &s), DA_RC_SHORTREAD);
}

TEST(DaVars, DefinitionNormalisesColumnFlags) {
  da_namestr_t v[4] = {col(DA_VT_NUM, 0, 8, 0, DA_VF_MINMAX | DA_VF_MMSTORED), col(DA_VT_CHAR, 8, 4, 0, DA_VF_CMP800),
                       col(3, 12, 2, 0, DA_VF_MINMAX | DA_VF_MMSTORED), col(DA_VT_CHAR, 14, 2)};
  EXPECT_EQ(davarflags(v, 4), DA_HF_MINMAX | DA_HF_CHARCOL);
  EXPECT_EQ(v[0].flags, DA_VF_MINMAX);   // a definition never claims stored values
  EXPECT_EQ(v[2].flags, 0u);             // only numeric and character columns keep them
  da_namestr_t w[1] = {col(DA_VT_CHAR, 0, 4, 0, DA_VF_CMP800)};
  EXPECT_EQ(davarflags(w, 1), 0u);
}

TEST(DaVars, LayoutTable) {
  struct Case {
    const char *what;
    std::vector<da_namestr_t> cols;
    da_layin_t in;
    da_layout_t want;
  };
  const std::vector<da_namestr_t> c29 = {col(DA_VT_NUM, 0, 8), col(DA_VT_NUM, 8, 8), col(DA_VT_NUM, 16, 8), col(DA_VT_CHAR, 24, 5)};
  const std::vector<da_namestr_t> c10 = {col(DA_VT_NUM, 0, 8), col(DA_VT_CHAR, 8, 2)};
  const std::vector<da_namestr_t> c300 = {col(DA_VT_CHAR, 0, 292), col(DA_VT_NUM, 292, 8)};
  auto in = [](uint32_t fl, uint32_t org, int32_t block, int64_t part, int64_t dm = 0, int32_t j = 0) {
    da_layin_t x;
    x.hflags = fl;
    x.org = org;
    x.reqblock = block;
    x.partsize = part;
    x.dmrows = dm;
    x.valJ = j;
    return x;
  };
  auto out = [](uint32_t rl, uint32_t srl, uint32_t rpb, uint32_t bl, int32_t pad, int32_t rj, int64_t dm, int64_t rpp,
                int64_t ps) {
    da_layout_t o;
    o.rowlen = rl; o.storedrowlen = srl; o.rowsperblock = rpb; o.blocklen = bl; o.padding = pad; o.rowsperJ = rj;
    o.dmrows = dm; o.rowsperpart = rpp; o.partsize = ps;
    return o;
  };
  const std::vector<Case> cases = {
      {"sum of lengths", c29, in(0, 0, 8192, 0), out(29, 29, 282, 8178, 0, 0, 0, 0, 0)},
      {"aligned to the 8-byte numeric at 0", c29, in(DA_HF_ALIGN, 0, 8192, 0), out(32, 32, 256, 8192, 0, 0, 0, 0, 0)},
      {"aligned to a numeric of 3: none", {col(DA_VT_NUM, 0, 3), col(DA_VT_CHAR, 3, 2)}, in(DA_HF_ALIGN, 0, 100, 0),
       out(5, 5, 20, 100, 0, 0, 0, 0, 0)},
      {"wide characters twice", {col(DA_VT_CHAR, 0, 5, 10), col(DA_VT_NUM, 5, 8)}, in(DA_HF_ALIGN, 0, 100, 0),
       out(14, 14, 7, 98, 0, 0, 0, 0, 0)},
      {"wide characters four times", {col(DA_VT_NUM, 8, 8), col(DA_VT_CHAR, 0, 5, 20)}, in(DA_HF_ALIGN, 0, 100, 0),
       out(16, 16, 6, 96, 0, 0, 0, 0, 0)},
      {"block smaller than a row", c29, in(0, 0, 10, 0), out(29, 29, 1, 29, 0, 0, 0, 0, 0)},
      {"partition of 1000 bytes", c10, in(0, 0, 8192, 1000), out(10, 10, 819, 8190, 0, 0, 0, 96, 960)},
      {"partition smaller than 32 rows", c10, in(0, 0, 8192, 100), out(10, 10, 819, 8190, 0, 0, 0, 32, 320)},
      {"organisation 1 stores a third more", c10, in(0, 1, 8192, 1000), out(10, 20, 819, 8190, 0, 0, 0, 32, 640)},
      {"compressed blocks", c300, in(DA_HF_COMPRESS, 0, 8192, 100000, 1000),
       out(300, 300, 27, 8100, 0, 0, 864, 351, 105300)},
      {"few delete-map rows rise to one unit", c300, in(DA_HF_COMPRESS, 0, 8192, 0, 10), out(300, 300, 27, 8100, 0, 0, 864, 0, 0)},
      {"strong encryption pads blocks", c300, in(DA_HF_STRONG, 0, 8192, 100000, 2000),
       out(300, 300, 27, 8100, 12, 0, 1728, 351, 105456)},
      {"rows per J", c10, in(DA_HF_JVALS, 0, 8192, 1050, 0, 1000), out(10, 10, 819, 8190, 0, 100, 0, 100, 1000)},
      {"rows per J below one row", c10, in(DA_HF_JVALS, 0, 8192, 1050, 0, 5), out(10, 10, 819, 8190, 0, 0, 0, 105, 1050)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    da_layout_t o;
    ASSERT_EQ(dacalclayout(c.cols.data(), static_cast<int32_t>(c.cols.size()), c.in, &o), 0);
    EXPECT_EQ(o.rowlen, c.want.rowlen);
    EXPECT_EQ(o.storedrowlen, c.want.storedrowlen);
    EXPECT_EQ(o.rowsperblock, c.want.rowsperblock);
    EXPECT_EQ(o.blocklen, c.want.blocklen);
    EXPECT_EQ(o.padding, c.want.padding);
    EXPECT_EQ(o.rowsperJ, c.want.rowsperJ);
    EXPECT_EQ(o.dmrows, c.want.dmrows);
    EXPECT_EQ(o.rowsperpart, c.want.rowsperpart);
    EXPECT_EQ(o.partsize, c.want.partsize);
  }
  da_layout_t o;
  const std::vector<da_namestr_t> empty = {col(DA_VT_CHAR, 0, 0)};
  EXPECT_EQ(dacalclayout(empty.data(), 1, in(0, 0, 8192, 0), &o), DA_RC_BADARG);
  const std::vector<da_namestr_t> neg = {col(DA_VT_CHAR, 0, 8), col(DA_VT_CHAR, 8, -4)};
  EXPECT_EQ(dacalclayout(neg.data(), 2, in(0, 0, 8192, 0), &o), DA_RC_BADARG);
}

// The widening that row writers call: numbers (short ones widened from their high-order bytes, missing values
// below every number), characters in byte order, merged with what is stored and never narrowed.
TEST(DaVars, MinMaxWidensOnly) {
  da_fcb_t f;
  da_namestr_t v[3] = {col(DA_VT_NUM, 0, 8, 0, DA_VF_MINMAX), col(DA_VT_CHAR, 8, 4, 0, DA_VF_MINMAX), col(DA_VT_NUM, 12, 4, 0, DA_VF_MINMAX)};
  uint8_t areas[3][16] = {};
  for (int i = 0; i < 3; ++i) {
    v[i].min = areas[i];
    v[i].max = areas[i] + (v[i].type == DA_VT_NUM ? 8 : v[i].nlng);
  }
  f.vars = v;
  f.mmcols = {0, 1, 2};
  constexpr int32_t L = 16;
  auto row = [](double d, const char *s, double shortnum) {
    std::vector<uint8_t> r(L, 0);
    dale_putdbl(r.data(), d);
    std::memcpy(r.data() + 8, s, 4);
    uint8_t b[8];
    dale_putdbl(b, shortnum);
    std::memcpy(r.data() + 12, b + 4, 4);  // the 4 high-order bytes
    return r;
  };
  auto rows = [&](std::vector<std::vector<uint8_t>> rs) {
    std::vector<uint8_t> all;
    for (auto &r : rs) all.insert(all.end(), r.begin(), r.end());
    return all;
  };
  auto b = rows({row(5, "bbbb", 2.5), row(-3, "aaaa", 1024), row(7, "cccc", -1)});
  ASSERT_EQ(daminmax_rows(&f, b.data(), 3, L), 0);
  EXPECT_TRUE(f.dirty & DA_DIRTY_COLS);
  for (auto &c : v) EXPECT_TRUE(c.flags & DA_VF_MMSTORED);
  EXPECT_EQ(dale_getdbl(v[0].min), -3);
  EXPECT_EQ(dale_getdbl(v[0].max), 7);
  EXPECT_EQ(std::memcmp(v[1].min, "aaaa", 4), 0);
  EXPECT_EQ(std::memcmp(v[1].max, "cccc", 4), 0);
  EXPECT_EQ(dale_getdbl(v[2].min), -1);
  EXPECT_EQ(dale_getdbl(v[2].max), 1024);

  // Values inside the range change nothing; a missing value becomes the minimum.
  f.dirty = 0;
  b = rows({row(6, "abcd", 3)});
  ASSERT_EQ(daminmax_rows(&f, b.data(), 1, L), 0);
  EXPECT_EQ(f.dirty, 0u);
  b = rows({row(hsmissval('.'), "dddd", 9), row(hsmissval('A'), "dddd", 9), row(100, "a   ", 9)});
  ASSERT_EQ(daminmax_rows(&f, b.data(), 3, L), 0);
  EXPECT_TRUE(hsismiss(dale_getdbl(v[0].min)));
  EXPECT_EQ(hsmisstyp(dale_getdbl(v[0].min)), hsmisstyp(hsmissval('.')));
  EXPECT_EQ(dale_getdbl(v[0].max), 100);
  EXPECT_EQ(std::memcmp(v[1].min, "a   ", 4), 0);
  EXPECT_EQ(std::memcmp(v[1].max, "dddd", 4), 0);

  // A stride that does not hold the columns is refused; a table without such columns costs nothing.
  EXPECT_EQ(daminmax_rows(&f, b.data(), 1, 12), DA_RC_BADARG);
  // A cursor's element: its rows at the row length in memory.
  f.hdr.rowlen = L;
  b = rows({row(-50, "zzzz", 9)});
  da_iovec_t el;
  el.buf = b.data();
  el.count = 1;
  ASSERT_EQ(daminmax(&f, &el), 0);
  EXPECT_EQ(std::memcmp(v[1].max, "zzzz", 4), 0);
  EXPECT_EQ(dale_getdbl(v[0].max), 100);
  f.mmcols.clear();
  f.dirty = 0;
  b = rows({row(1e9, "~~~~", 9)});
  ASSERT_EQ(daminmax(&f, &el), 0);
  EXPECT_EQ(f.dirty, 0u);
  f.vars = nullptr;
}
