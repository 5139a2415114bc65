// Columns: golden bytes of the stored entry and of the minimum/maximum record, the row layout computed from
// the columns over a table of cases, and the column flags a definition normalises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "dastrpool.h"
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
    da_rowlayout_t want;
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
    da_rowlayout_t o;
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
    da_rowlayout_t o;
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
  da_rowlayout_t o;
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

// Numeric columns of every stored width over blocks of random rows: numbers (with both zeros), missing values
// of several classes, blocks of missing values only. The widening keeps exactly what a pairwise walk in the
// ordering of numbers keeps (missing values below every number, the lower class lower, the first of equal
// values), bit for bit.
TEST(DaVars, MinMaxOfNumbersEqualsThePairwiseWalk) {
  auto less = [](double a, double b) {
    const bool ma = hsismiss(a), mb = hsismiss(b);
    if (ma || mb) return ma && mb ? hsmisstyp(a) < hsmisstyp(b) : ma;
    return a < b;
  };
  auto bits = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return u;
  };
  std::mt19937_64 rng(20261230);
  const char kinds[] = {'.', '_', 'A', 'M', 'Z'};
  for (int32_t len = 3; len <= 8; ++len) {
    // 0 numbers only, 1 a few missing, 2 half missing, 3 missing only, 4 zeros of both signs only (equal
    // numbers of other bits: the first row's stays)
    for (int mix = 0; mix < 5; ++mix) {
      da_fcb_t f;
      da_namestr_t v[1] = {col(DA_VT_NUM, 4, len, 0, DA_VF_MINMAX)};
      uint8_t area[16] = {};
      v[0].min = area;
      v[0].max = area + 8;
      f.vars = v;
      f.mmcols = {0};
      constexpr int32_t kStride = 13;
      constexpr int kRows = 5000;
      std::vector<uint8_t> rows(static_cast<size_t>(kRows) * kStride, 0xEE);
      std::vector<double> stored;
      for (int r = 0; r < kRows; ++r) {
        double d;
        const uint64_t pick = rng() % 100;
        const bool miss = mix == 3 || (mix == 1 && pick < 3) || (mix == 2 && pick < 50);
        if (miss) d = hsmissval(kinds[rng() % 5]);
        else if (mix == 4 || pick % 7 == 0) d = (pick & 1) ? 0.0 : -0.0;
        else d = std::ldexp(static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000), static_cast<int>(rng() % 40) - 20);
        uint8_t b[8];
        dale_putdbl(b, d);
        std::memcpy(rows.data() + static_cast<size_t>(r) * kStride + 4, b + 8 - len, static_cast<size_t>(len));
        uint8_t w[8] = {};
        std::memcpy(w + 8 - len, b + 8 - len, static_cast<size_t>(len));
        stored.push_back(dale_getdbl(w));  // the value as the row holds it, cut to its high-order bytes
      }
      double lo = stored[0], hi = stored[0];
      for (size_t i = 1; i < stored.size(); ++i) {
        if (less(stored[i], lo)) lo = stored[i];
        else if (less(hi, stored[i])) hi = stored[i];
      }
      ASSERT_EQ(daminmax_rows(&f, rows.data(), kRows, kStride), 0);
      EXPECT_EQ(bits(dale_getdbl(v[0].min)), bits(lo)) << "width " << len << " mix " << mix;
      EXPECT_EQ(bits(dale_getdbl(v[0].max)), bits(hi)) << "width " << len << " mix " << mix;
    }
  }
}

// ---- columns of real tables ----------------------------------------------------------------------------------
namespace {
// The caller's side of a column definition: descriptors with their own texts.
struct ColSet {
  std::vector<std::string> names, labels, formats, informats;
  std::vector<da_namestr_t> d;
  // 100 columns of every kind: numerics of 8 and 4 bytes, characters of 1 to 20, long names, labels,
  // formats and informats on some, minimum/maximum kept on every seventh.
  explicit ColSet(int n) {
    names.resize(n);
    labels.resize(n);
    formats.resize(n);
    informats.resize(n);
    d.resize(n);
    int32_t pos = 0;
    for (int i = 0; i < n; ++i) {
      char b[64];
      std::snprintf(b, sizeof b, "Col_%03d", i + 1);
      names[i] = b;
      if (i % 10 == 3) names[i] += std::string(300, static_cast<char>('a' + i % 26));
      if (i % 2 == 0) labels[i] = "Label of column " + std::to_string(i + 1);
      if (i % 4 == 0) formats[i] = i % 8 == 0 ? "BEST12" : "$CHAR";
      if (i % 5 == 0) informats[i] = "COMMA";
      da_namestr_t &v = d[i];
      v.type = i % 3 == 2 ? DA_VT_CHAR : DA_VT_NUM;
      v.nlng = v.type == DA_VT_CHAR ? 1 + i % 20 : (i % 6 == 1 ? 4 : 8);
      v.nlng2 = v.type == DA_VT_CHAR && i % 9 == 2 ? 2 * v.nlng : v.nlng;
      v.npos = pos;
      v.npos2 = pos + 1;
      v.nipos = i * 3;
      pos += v.nlng;
      v.nvar0 = i + 1;
      v.nprec = i % 11;
      v.flags = (i % 7 == 0 ? DA_VF_MINMAX : 0) | (i % 2 ? DA_VF_CMP800 : 0);
      v.nfl = static_cast<int16_t>(i % 13);
      v.nfd = static_cast<int16_t>(i % 3);
      v.nifl = static_cast<int16_t>(i % 17);
      v.nifd = static_cast<int16_t>(i % 2);
      v.nscale = static_cast<int16_t>(-i);
      v.ntattr = static_cast<int16_t>(i * 7);
      v.subtype = static_cast<uint8_t>(i);
      v.attr[0] = static_cast<uint8_t>(i + 1);
      v.attr[1] = static_cast<uint8_t>(i + 2);
      v.attr[2] = static_cast<uint8_t>(i + 3);
    }
    point();
  }
  void point() {
    for (size_t i = 0; i < d.size(); ++i) {
      auto set = [](const std::string &s, const char **p, int16_t *len) {
        *p = s.empty() ? nullptr : s.data();
        *len = static_cast<int16_t>(s.size());
      };
      set(names[i], &d[i].name, &d[i].namelen);
      set(labels[i], &d[i].label, &d[i].labellen);
      set(formats[i], &d[i].format, &d[i].formlen);
      set(informats[i], &d[i].informat, &d[i].iformlen);
    }
  }
};

std::string text(const char *p, int16_t len) { return p == nullptr || len <= 0 ? std::string() : std::string(p, static_cast<size_t>(len)); }

// The first difference between a table's descriptors and the definition, or "" when there is none.
std::string differs(const da_namestr_t *got, int32_t n, const ColSet &want) {
  if (got == nullptr || n != static_cast<int32_t>(want.d.size())) return "column count";
  for (int32_t i = 0; i < n; ++i) {
    const da_namestr_t &g = got[i], &w = want.d[static_cast<size_t>(i)];
    const std::string at = " of column " + std::to_string(i + 1);
    if (text(g.name, g.namelen) != want.names[static_cast<size_t>(i)]) return "name" + at;
    if (text(g.label, g.labellen) != want.labels[static_cast<size_t>(i)]) return "label" + at;
    if (text(g.format, g.formlen) != want.formats[static_cast<size_t>(i)]) return "format" + at;
    if (text(g.informat, g.iformlen) != want.informats[static_cast<size_t>(i)]) return "informat" + at;
    if (g.npos != w.npos || g.npos2 != w.npos2 || g.nipos != w.nipos || g.nvar0 != w.nvar0 || g.nlng != w.nlng ||
        g.nlng2 != w.nlng2 || g.nprec != w.nprec || (g.flags & ~DA_VF_MMSTORED) != w.flags || g.nfl != w.nfl ||
        g.nfd != w.nfd || g.nifl != w.nifl || g.nifd != w.nifd || g.nscale != w.nscale || g.ntattr != w.ntattr ||
        g.type != w.type || g.subtype != w.subtype || std::memcmp(g.attr, w.attr, 3) != 0)
      return "numeric fields" + at;
    if ((g.min != nullptr) != ((w.flags & DA_VF_MINMAX) != 0)) return "minimum/maximum area" + at;
  }
  return "";
}

class DaCols : public datest::LibTest {
 protected:
  static da_lib_t *openlib(const std::string &path) {
    da_libparm_t lp;
    lp.path = path;
    da_lib_t *l = nullptr;
    return daoplib(&lp, &l) == 0 ? l : nullptr;
  }
  // Creates `name` with the columns of `cs` and closes it.
  void create(const char *name, ColSet &cs, int64_t partsize = 0, uint32_t options = 0) {
    da_openreq_t r = datest::request(name, 1);
    r.partsize = partsize;
    r.options = options;
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    ASSERT_EQ(dadefvars(fid, static_cast<int32_t>(cs.d.size()), cs.d.data()), 0);
    EXPECT_EQ(fid->ncols, static_cast<int32_t>(cs.d.size()));
    EXPECT_EQ(differs(fid->vars, fid->ncols, cs), "");
    ASSERT_EQ(darclos(fid), 0);
  }
  da_fid_t *open(const char *name, int mode) {
    da_openreq_t r = datest::request(name, mode);
    da_fid_t *fid = nullptr;
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    return fid;
  }
};
}  // namespace

TEST_F(DaCols, HundredColumnsReopenedHereAndInAnotherProcess) {
  ColSet cs(100);
  create("wide", cs);
  da_fid_t *fid = open("wide", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(differs(fid->vars, fid->ncols, cs), "");
  // The header carries what the columns give: 100 columns, the row length, one 8192-byte block's rows.
  int64_t sum = 0;
  for (auto &v : cs.d) sum += v.nlng;
  EXPECT_EQ(fid->hdr->ncols, 100u);
  EXPECT_EQ(fid->hdr->rowlen, static_cast<uint32_t>(sum));
  EXPECT_EQ(fid->hdr->rowlen2, static_cast<uint32_t>(sum));
  EXPECT_EQ(fid->hdr->rowsperblock, static_cast<uint32_t>(8192 / sum));
  EXPECT_EQ(fid->hdr->flags & (DA_HF_MINMAX | DA_HF_CHARCOL), DA_HF_MINMAX | DA_HF_CHARCOL);
  // Every stored handle is the one the creator stored (compared with a second, separate read).
  da_namestr_t *again = nullptr;
  const int64_t *slot = fid->fcb->dsfhead.slot;
  ASSERT_EQ(dagetvars(fid->fcb->strpool, slot[DA_SLOT_COLS], 100, slot[DA_SLOT_MINMAX], &again), 0);
  for (int i = 0; i < 100; ++i) {
    uint8_t a[DA_VAR_LEN], b[DA_VAR_LEN];
    davarenc(fid->vars[i], a);
    davarenc(again[i], b);
    EXPECT_EQ(std::memcmp(a, b, DA_VAR_LEN), 0) << i;
    EXPECT_EQ(fid->vars[i].hmm, again[i].hmm);
  }
  delete[] again;
  ASSERT_EQ(darclos(fid), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    da_lib_t *l = openlib(dir);
    if (l == nullptr) _exit(1);
    da_openreq_t r = datest::request("wide", 0);
    da_fid_t *h = nullptr;
    if (daropen(l, &r, nullptr, &h) != 0) _exit(2);
    if (!differs(h->vars, h->ncols, cs).empty()) _exit(3);
    if (darclos(h) != 0 || dafrlib(l) != 0) _exit(4);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(DaCols, DefinitionRulesAndLayoutOfATable) {
  ColSet cs(3);
  da_openreq_t r = datest::request("t", 1);
  r.partsize = 1000;
  r.options = 0x800000;  // row alignment (header flag 0x200)
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  EXPECT_EQ(dadefvars(fid, 0, cs.d.data()), DA_RC_BADARG);
  cs.d[1].namelen = 0;  // every column has a name
  EXPECT_EQ(dadefvars(fid, 3, cs.d.data()), DA_RC_BADARG);
  cs.point();
  ASSERT_EQ(dadefvars(fid, 3, cs.d.data()), 0);
  EXPECT_EQ(dadefvars(fid, 3, cs.d.data()), DA_RC_BADARG);  // columns are defined once
  // 8 + 4 + 3 = 15 bytes, aligned to the 8-byte numeric at offset 0.
  const da_dshdr_t &h = *fid->hdr;
  EXPECT_EQ(h.rowlen, 16u);
  EXPECT_EQ(h.storedrowlen, 16u);
  EXPECT_EQ(h.rowsperblock, 512u);
  EXPECT_EQ(h.blocklen, 8192u);
  EXPECT_EQ(h.rowsperpart, 32);  // 1000 / 16 = 62 rows fit, rounded down to 32
  EXPECT_EQ(h.partsize, 512);
  EXPECT_EQ(fid->bufbytes, 8192);
  ASSERT_EQ(darclos(fid), 0);
  fid = open("t", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->hdr->rowlen, 16u);
  EXPECT_EQ(fid->hdr->partsize, 512);
  EXPECT_EQ(differs(fid->vars, fid->ncols, cs), "");
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaCols, NamesLabelsAndFormatsChangedAndReadBack) {
  ColSet cs(12);
  create("t", cs);
  da_fid_t *fid = open("t", 4);
  ASSERT_NE(fid, nullptr);
  // New texts for four columns: a case-only rename, a longer name, a label removed and one added, a format
  // that changes length, widths and the attribute byte at 70; everything else asked for is ignored.
  ColSet want = cs;
  std::vector<da_namestr_t> ch;
  auto change = [&](int col) {
    da_namestr_t v = want.d[static_cast<size_t>(col - 1)];
    return v;
  };
  want.names[0] = "COL_001";                       // case only: the stored text stays
  want.names[1] = "A much longer name for column two";
  want.labels[2] = "";                             // had a label
  want.labels[3] = "Now labelled";                 // had none
  want.formats[4] = "DOLLAR20";                    // had "$CHAR"
  want.point();
  for (int c : {1, 2, 3, 4, 5}) ch.push_back(change(c));
  ch[4].nfl = 20;
  ch[4].nfd = 2;
  ch[4].attr[0] = 0xee;
  ch[4].nlng = 999;  // not changeable
  ch[4].npos = 77;
  ASSERT_EQ(dadefvars(fid, static_cast<int32_t>(ch.size()), ch.data()), 0);  // open mode 4: a change
  want.names[0] = cs.names[0];
  want.d[4].nfl = 20;
  want.d[4].nfd = 2;
  want.d[4].attr[0] = 0xee;
  want.point();
  EXPECT_EQ(differs(fid->vars, fid->ncols, want), "");  // this handle sees the change at once
  da_namestr_t bad = want.d[0];
  bad.nvar0 = 13;
  EXPECT_EQ(damodvars(fid, 1, &bad), DA_RC_BADARG);
  ASSERT_EQ(darclos(fid), 0);

  fid = open("t", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(differs(fid->vars, fid->ncols, want), "");
  EXPECT_EQ(dadefvars(fid, 1, ch.data()), DA_RC_UNSUPP);  // a read handle changes nothing
  ASSERT_EQ(darclos(fid), 0);

  // Repeated changes reuse the room freed in the pool instead of growing it without end.
  fid = open("t", 4);
  ASSERT_NE(fid, nullptr);
  const int32_t pages = fid->fcb->strpool->npages();
  for (int round = 0; round < 40; ++round) {
    want.labels[5] = "Label take " + std::to_string(round) + std::string(static_cast<size_t>(round % 7) * 20, 'x');
    want.point();
    da_namestr_t v = want.d[5];
    ASSERT_EQ(damodvars(fid, 1, &v), 0);
  }
  EXPECT_LE(fid->fcb->strpool->npages(), pages + 1);
  EXPECT_EQ(differs(fid->vars, fid->ncols, want), "");
  ASSERT_EQ(darclos(fid), 0);
  fid = open("t", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(differs(fid->vars, fid->ncols, want), "");
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaCols, MinimumAndMaximumKept) {
  // Columns: a numeric of 8 and a character of 4 kept with their minimum and maximum, a numeric of 4 not kept.
  ColSet cs(3);
  cs.d[0].flags = DA_VF_MINMAX;
  cs.d[1].flags = 0;
  cs.d[1].nlng = 4;
  cs.d[2].nlng = 4;
  cs.d[2].flags = DA_VF_MINMAX;
  cs.d[1].npos = 8;
  cs.d[2].npos = 12;
  // columns 2 and 3 are a numeric of 4 and a character of 4
  create("mm", cs);
  auto rows = [](std::initializer_list<std::pair<double, const char *>> rs) {
    std::vector<uint8_t> all;
    for (auto &r : rs) {
      uint8_t b[16] = {};
      dale_putdbl(b, r.first);
      std::memcpy(b + 12, r.second, 4);
      all.insert(all.end(), b, b + 16);
    }
    return all;
  };
  da_fid_t *fid = open("mm", 2);
  ASSERT_NE(fid, nullptr);
  da_fcb_t *f = fid->fcb;
  ASSERT_EQ(f->hdr.rowlen, 16u);
  ASSERT_NE(f->minmax, nullptr);  // what cursors call for every element they write
  auto b = rows({{5, "bbbb"}, {-2, "aaaa"}, {9, "cccc"}});
  da_iovec_t el;
  el.buf = b.data();
  el.count = 3;
  ASSERT_EQ(f->minmax(f, &el), 0);
  ASSERT_EQ(darclos(fid), 0);

  fid = open("mm", 0);
  ASSERT_NE(fid, nullptr);
  const da_namestr_t *v = fid->vars;
  EXPECT_TRUE(v[0].flags & DA_VF_MMSTORED);
  EXPECT_TRUE(v[2].flags & DA_VF_MMSTORED);
  EXPECT_EQ(v[1].min, nullptr);
  EXPECT_EQ(dale_getdbl(v[0].min), -2);
  EXPECT_EQ(dale_getdbl(v[0].max), 9);
  EXPECT_EQ(std::memcmp(v[2].min, "aaaa", 4), 0);
  EXPECT_EQ(std::memcmp(v[2].max, "cccc", 4), 0);
  ASSERT_EQ(darclos(fid), 0);

  // A later writer widens them; values inside never narrow them; a discarding release writes nothing.
  fid = open("mm", 2);
  ASSERT_NE(fid, nullptr);
  f = fid->fcb;
  b = rows({{0, "bbbb"}, {20, "a   "}});
  el.buf = b.data();
  el.count = 2;
  ASSERT_EQ(f->minmax(f, &el), 0);
  ASSERT_EQ(daflush(fid, 0), 0);
  b = rows({{-100, "zzzz"}});
  el.count = 1;
  el.buf = b.data();
  ASSERT_EQ(f->minmax(f, &el), 0);
  f->refcnt++;  // keep the block past the handle's close to release it without write-back
  ASSERT_EQ(darclos(fid), 0);
  ASSERT_EQ(dafrfcb(f, DA_FR_DISCARD), 0);
  fid = open("mm", 0);
  ASSERT_NE(fid, nullptr);
  v = fid->vars;
  EXPECT_EQ(dale_getdbl(v[0].min), -2);
  EXPECT_EQ(dale_getdbl(v[0].max), 20);
  EXPECT_EQ(std::memcmp(v[2].min, "a   ", 4), 0);
  EXPECT_EQ(std::memcmp(v[2].max, "cccc", 4), 0);
  ASSERT_EQ(darclos(fid), 0);
}

TEST_F(DaCols, DamagedHandlesAreRefused) {
  ColSet cs(4);
  create("bad", cs);
  // Column 3's stored label handle points at a page the pool does not have.
  da_fid_t *fid = open("bad", 2);
  ASSERT_NE(fid, nullptr);
  const int64_t coloff = fid->fcb->dsfhead.slot[DA_SLOT_COLS];
  da_fd_t *mdf = fid->fcb->mdf;
  uint8_t e[DA_VAR_LEN];
  davarenc(fid->vars[2], e);
  dale_put32(e + 36, 50u << 12);
  int64_t off = coloff + 2 * DA_VAR_LEN;
  ASSERT_EQ(damdfwr(mdf, e, DA_VAR_LEN, &off), 0);
  ASSERT_EQ(darclos(fid), 0);
  da_openreq_t r = datest::request("bad", 0);
  EXPECT_EQ(daropen(lib, &r, nullptr, &fid), DA_RC_INTERNAL);
  EXPECT_TRUE(lib->list2.empty());
  EXPECT_TRUE(lib->tables.empty());

  // A header that counts far more columns than the file holds is refused before room is made for them.
  create("count", cs);
  fid = open("count", 2);
  ASSERT_NE(fid, nullptr);
  fid->fcb->hdr.ncols = 5000000;
  fid->fcb->dirty |= DA_DIRTY_DSHDR;
  ASSERT_EQ(darclos(fid), 0);
  r = datest::request("count", 0);
  EXPECT_EQ(daropen(lib, &r, nullptr, &fid), DA_RC_SHORTREAD);
  EXPECT_TRUE(lib->list2.empty());
}

// Column entries that cannot be valid (written into the metadata file by the test itself) make the open
// fail with 0x80000216 instead of opening and failing later on an index or a write.
TEST_F(DaCols, ColumnEntriesThatCannotBeValidRefuseTheOpen) {
  struct Damage {
    const char *what;
    int at;         // byte offset in column 2's entry
    uint32_t value; // 32-bit value (type: one byte)
  };
  // Column 2 of ColSet(4) is 4 bytes at position 8 of a 23-byte row.
  const Damage cases[] = {
      {"type 0", 68, 0},
      {"type 9", 68, 9},
      {"column number 0", 12, 0},
      {"column number beyond the count", 12, 5},
      {"negative position", 0, 0xFFFFFFF0u},
      {"position beyond the row", 0, 200},
      {"length beyond the row", 16, 100},
      {"negative length", 16, 0xFFFFFFFFu},
      {"numeric longer than 8", 16, 12},
  };
  int k = 0;
  for (const Damage &d : cases) {
    SCOPED_TRACE(d.what);
    ColSet cs(4);
    const std::string name = "dmg" + std::to_string(k++);
    create(name.c_str(), cs);
    da_fid_t *fid = open(name.c_str(), 0);
    ASSERT_NE(fid, nullptr);
    const int64_t off = fid->fcb->dsfhead.slot[DA_SLOT_COLS] + DA_VAR_LEN + d.at;
    ASSERT_EQ(darclos(fid), 0);
    std::string mdf;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(name + ".mdf", 0) == 0) mdf = e.path().string();
    ASSERT_FALSE(mdf.empty());
    {
      std::vector<uint8_t> b = datest::file_bytes(mdf);
      ASSERT_LT(static_cast<size_t>(off) + 4, b.size());
      if (d.at == 68) b[static_cast<size_t>(off)] = static_cast<uint8_t>(d.value);
      else dale_put32(&b[static_cast<size_t>(off)], d.value);
      FILE *fp = fopen(mdf.c_str(), "r+b");
      ASSERT_NE(fp, nullptr);
      ASSERT_EQ(fwrite(b.data(), 1, b.size(), fp), b.size());
      fclose(fp);
    }
    for (int mode : {0, 2}) {
      da_openreq_t r = datest::request(name.c_str(), mode);
      EXPECT_EQ(daropen(lib, &r, nullptr, &fid), DA_RC_INTERNAL) << "mode " << mode;
    }
    EXPECT_TRUE(lib->list2.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
}

// A character column that keeps its minimum and maximum has an area of twice its length: a length read from
// disk too large for that (up to the largest 32-bit value) refuses the open like any length beyond the row.
TEST_F(DaCols, CharacterLengthsTooLargeForTheirAreaRefuseTheOpen) {
  int k = 0;
  for (uint32_t len : {0x7FFFFFFFu, 0x40000000u, 0x80000000u}) {
    SCOPED_TRACE(len);
    ColSet cs(15);  // column 15: 15 characters, minimum and maximum kept
    ASSERT_EQ(cs.d[14].type, DA_VT_CHAR);
    ASSERT_NE(cs.d[14].flags & DA_VF_MINMAX, 0u);
    const std::string name = "mmlen" + std::to_string(k++);
    create(name.c_str(), cs);
    da_fid_t *fid = open(name.c_str(), 0);
    ASSERT_NE(fid, nullptr);
    ASSERT_NE(fid->fcb->vars[14].min, nullptr);
    const int64_t off = fid->fcb->dsfhead.slot[DA_SLOT_COLS] + 14 * DA_VAR_LEN + 16;
    ASSERT_EQ(darclos(fid), 0);
    std::string mdf;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind(name + ".mdf", 0) == 0) mdf = e.path().string();
    ASSERT_FALSE(mdf.empty());
    std::vector<uint8_t> b = datest::file_bytes(mdf);
    ASSERT_EQ(dale_get32(&b[static_cast<size_t>(off)]), 15u);
    dale_put32(&b[static_cast<size_t>(off)], len);
    FILE *fp = fopen(mdf.c_str(), "r+b");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(b.data(), 1, b.size(), fp), b.size());
    fclose(fp);
    da_openreq_t r = datest::request(name.c_str(), 0);
    EXPECT_EQ(daropen(lib, &r, nullptr, &fid), DA_RC_INTERNAL);
    EXPECT_TRUE(lib->list2.empty());
    EXPECT_TRUE(lib->tables.empty());
  }
}

// Column definitions a table could not hold are refused before anything is stored: a type other than
// numeric or character, a numeric longer than 8 bytes, a column number outside 1..count, a position
// outside the row, a negative length, and a negative text length.
TEST_F(DaCols, DefinitionsThatCannotBeValidAreRefused) {
  struct Bad {
    const char *what;
    void (*spoil)(da_namestr_t &);
  };
  const Bad cases[] = {
      {"type 0", [](da_namestr_t &v) { v.type = 0; }},
      {"type 7", [](da_namestr_t &v) { v.type = 7; }},
      {"numeric of 9 bytes", [](da_namestr_t &v) { v.type = DA_VT_NUM; v.nlng = v.nlng2 = 9; }},
      {"column number 0", [](da_namestr_t &v) { v.nvar0 = 0; }},
      {"column number beyond the count", [](da_namestr_t &v) { v.nvar0 = 4; }},
      {"negative position", [](da_namestr_t &v) { v.npos = -1; }},
      {"position beyond the row", [](da_namestr_t &v) { v.npos = 20; }},
      {"negative length", [](da_namestr_t &v) { v.nlng = -4; }},
      {"negative label length", [](da_namestr_t &v) { v.labellen = -1; }},
      {"negative format length", [](da_namestr_t &v) { v.formlen = -2; }},
      {"negative informat length", [](da_namestr_t &v) { v.iformlen = -3; }},
  };
  int k = 0;
  for (const Bad &b : cases) {
    SCOPED_TRACE(b.what);
    ColSet cs(3);
    b.spoil(cs.d[1]);
    const std::string name = "bad" + std::to_string(k++);
    da_openreq_t r = datest::request(name.c_str(), 1);
    da_fid_t *fid = nullptr;
    ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
    EXPECT_EQ(dadefvars(fid, 3, cs.d.data()), DA_RC_BADARG);
    EXPECT_EQ(fid->fcb->hdr.ncols, 0u);
    EXPECT_EQ(fid->fcb->dsfhead.slot[DA_SLOT_COLS], -1);
    // The same handle still takes a valid definition.
    ColSet good(3);
    EXPECT_EQ(dadefvars(fid, 3, good.d.data()), 0);
    ASSERT_EQ(darclos(fid), 0);
  }
}

TEST_F(DaCols, StoredTextLoadedFromItsPieces) {
  ColSet cs(2);
  create("st", cs);
  // Writes a stored text of `n` pieces of `len` bytes into the table's pool and its descriptor at slot 12.
  auto store = [&](uint32_t form, int pieces, int32_t len, std::string *whole, bool damage = false) {
    da_fid_t *fid = open("st", 2);
    ASSERT_NE(fid, nullptr);
    da_fcb_t *f = fid->fcb;
    da_stextdesc_t d;
    d.form = form;
    d.npieces = static_cast<uint32_t>(pieces);
    whole->clear();
    for (int i = 0; i < pieces; ++i) {
      int32_t h = -1;
      uint8_t *a = nullptr;
      ASSERT_EQ(dastrpput(f->strpool, len, &h, &a), 0);
      for (int32_t k = 0; k < len; ++k) a[k] = static_cast<uint8_t>('a' + (i + k) % 26);
      if (form == 2 || i == 0) whole->append(reinterpret_cast<const char *>(a), static_cast<size_t>(len));
      if (i == 0) {
        d.ref0 = static_cast<uint32_t>(h);
        d.len0 = static_cast<uint32_t>(len);
      } else {
        d.ref[i - 1] = static_cast<uint32_t>(h);
        d.len[i - 1] = static_cast<uint32_t>(len);
      }
    }
    if (damage) d.ref[0] = 0x7ff000;
    ASSERT_EQ(dapointvars(f), 0);
    d.reclen = DA_STXT_MAX;
    uint8_t b[DA_STXT_MAX];
    stext_encode(d, b);
    int64_t off = -1;
    ASSERT_EQ(damdfwr(f->mdf, b, DA_STXT_MAX, &off), 0);
    f->dsfhead.slot[DA_SLOT_STEXT] = off;
    f->dirty |= DA_DIRTY_DSFHEAD;
    ASSERT_EQ(darclos(fid), 0);
  };
  struct Case {
    uint32_t form;
    int pieces;
    int32_t len;
  } cases[] = {{1, 1, 300}, {2, 3, 1000}, {2, 5, 3000}, {1, 3, 100}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pieces) + " pieces of " + std::to_string(c.len));
    std::string whole;
    store(c.form, c.pieces, c.len, &whole);
    da_fid_t *fid = open("st", 0);
    ASSERT_NE(fid, nullptr);
    EXPECT_TRUE(fid->hdr->flags & DA_HF_STEXT);
    EXPECT_EQ(fid->fcb->stext, whole);
    EXPECT_EQ(differs(fid->vars, fid->ncols, cs), "");
    ASSERT_EQ(darclos(fid), 0);
    // An update open loads it only when asked to (option 0x20).
    fid = open("st", 2);
    ASSERT_NE(fid, nullptr);
    EXPECT_TRUE(fid->fcb->stext.empty());
    EXPECT_FALSE(fid->hdr->flags & DA_HF_STEXT);
    ASSERT_EQ(darclos(fid), 0);
  }
  std::string whole;
  store(2, 2, 10, &whole, true);
  da_openreq_t r = datest::request("st", 0);
  da_fid_t *fid = nullptr;
  EXPECT_EQ(daropen(lib, &r, nullptr, &fid), DA_RC_INTERNAL);
  EXPECT_TRUE(lib->list2.empty());
}

TEST_F(DaCols, LayoutLeavesColumnsOut) {
  ColSet cs(5);
  create("lay", cs);
  da_fid_t *a = open("lay", 0), *b = open("lay", 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(dasetlayout(a, 0, nullptr), 0);  // layout 0: nothing
  EXPECT_EQ(a->layout, nullptr);
  const int32_t out[] = {4, 2};
  ASSERT_EQ(dasetlayout(a, 2, out), 0);
  ASSERT_EQ(a->ncols, 3);
  const int keep[] = {1, 3, 5};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text(a->vars[i].name, a->vars[i].namelen), cs.names[static_cast<size_t>(keep[i] - 1)]);
    EXPECT_EQ(a->vars[i].nvar0, i + 1);
    EXPECT_EQ(a->vars[i].npos, cs.d[static_cast<size_t>(keep[i] - 1)].npos);
  }
  EXPECT_EQ(dasetlayout(a, 2, out), DA_RC_BADARG);  // one layout per handle
  EXPECT_EQ(differs(b->vars, b->ncols, cs), "");    // other handles keep every column
  const int32_t twice[] = {1, 1};
  EXPECT_EQ(dasetlayout(b, 2, twice), DA_RC_BADARG);
  EXPECT_EQ(b->layout, nullptr);
  ASSERT_EQ(darclos(a), 0);
  ASSERT_EQ(darclos(b), 0);
}

// The edge case of a partitioned table: a character column of 4 kept with its minimum and maximum gets an
// 8-byte area; one append of the rows b, a and c through a cursor stores a and c and sets 0x2000 in the
// column's stored entry.
TEST_F(DaCols, RowsWrittenThroughACursorWidenTheStoredValues) {
  ColSet cs(2);
  cs.d[0].type = DA_VT_CHAR;
  cs.d[0].nlng = cs.d[0].nlng2 = 4;
  cs.d[0].flags = DA_VF_MINMAX;
  cs.d[1].npos = 4;
  cs.d[1].nlng = cs.d[1].nlng2 = 8;
  cs.d[1].type = DA_VT_NUM;
  cs.d[1].flags = 0;
  create("part", cs, 4096);
  da_fid_t *fid = open("part", 2);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->hdr->rowsperpart, 320);  // 4096 / 12 = 341 rows, down to a multiple of 32
  EXPECT_EQ(damm_size(fid->vars[0]), 8);
  EXPECT_EQ(fid->vars[0].max - fid->vars[0].min, 4);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
  std::vector<uint8_t> rows(3 * 12, 0);
  std::memcpy(rows.data(), "bbbb", 4);
  std::memcpy(rows.data() + 12, "aaaa", 4);
  std::memcpy(rows.data() + 24, "cccc", 4);
  da_iovec_t el;
  el.buf = rows.data();
  el.count = 3;
  ASSERT_EQ(DASETBUF(cb, &el, 3 * 12), 0);
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  const int64_t coloff = fid->fcb->dsfhead.slot[DA_SLOT_COLS];
  ASSERT_EQ(darclos(fid), 0);

  fid = open("part", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(fid->hdr->rows, 3);
  EXPECT_EQ(std::memcmp(fid->vars[0].min, "aaaa", 4), 0);
  EXPECT_EQ(std::memcmp(fid->vars[0].max, "cccc", 4), 0);
  uint8_t e[DA_VAR_LEN];
  int32_t got = 0;
  ASSERT_EQ(fid->fcb->mdf->ops.read(fid->fcb->mdf, e, DA_VAR_LEN, coloff, &got), 0);
  EXPECT_EQ(dale_get32(e + 28) & (DA_VF_MINMAX | DA_VF_MMSTORED), DA_VF_MINMAX | DA_VF_MMSTORED);
  ASSERT_EQ(darclos(fid), 0);
}

// An index named after a column follows the column's new name; an index named otherwise keeps its name.
TEST_F(DaCols, RenamedColumnTakesItsIndexAlong) {
  ColSet cs(3);
  cs.names[0] = "Price";
  cs.point();
  create("ix", cs);
  da_fid_t *fid = open("ix", 4);
  ASSERT_NE(fid, nullptr);
  const int32_t c1[] = {1}, c2[] = {2};
  ASSERT_EQ(dacridx(fid, "Price", 5, DA_IXF_IDX, 1, c1), 0);
  ASSERT_EQ(dacridx(fid, "Other", 5, DA_IXF_IDX, 1, c2), 0);
  ColSet want = cs;
  want.names[0] = "Cost";
  want.names[1] = "Renamed2";
  want.point();
  da_namestr_t ch[2] = {want.d[0], want.d[1]};
  ASSERT_EQ(damodvars(fid, 2, ch), 0);
  EXPECT_NE(dafndicb(fid->fcb, "Cost", 4), nullptr);
  EXPECT_EQ(dafndicb(fid->fcb, "Price", 5), nullptr);
  EXPECT_NE(dafndicb(fid->fcb, "Other", 5), nullptr);
  ASSERT_EQ(darclos(fid), 0);
  bool found = false;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    EXPECT_EQ(n.find("idxprice"), std::string::npos) << n;
    if (n.find("ix.idxcost") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
  fid = open("ix", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(differs(fid->vars, fid->ncols, want), "");
  EXPECT_NE(dafndicb(fid->fcb, "Cost", 4), nullptr);
  ASSERT_EQ(darclos(fid), 0);
}

// The table's flush writes what its flags name: 1 the header, 8 OWNER.
TEST_F(DaCols, FlushWritesWhatItsFlagsName) {
  ColSet cs(2);
  create("fl", cs);
  da_fid_t *w = open("fl", 2);
  ASSERT_NE(w, nullptr);
  w->fcb->owner.text[0] = 'Q';
  w->fcb->hdr.valG = 4321;
  ASSERT_EQ(daflush(w, 0), 0);  // nothing named: nothing written
  da_fcb_t *f = nullptr;
  da_lib_t *other = openlib(dir);  // a second library reads the file, not this process's block
  ASSERT_NE(other, nullptr);
  da_openreq_t r = datest::request("fl", 0);
  ASSERT_EQ(daopfcb(other, &r, nullptr, &f), 0);
  EXPECT_NE(f->owner.text[0], 'Q');
  EXPECT_NE(f->hdr.valG, 4321);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  ASSERT_EQ(daflush(w, 1 | 8), 0);
  ASSERT_EQ(daopfcb(other, &r, nullptr, &f), 0);
  EXPECT_EQ(f->owner.text[0], 'Q');
  EXPECT_EQ(f->hdr.valG, 4321);
  ASSERT_EQ(dafrfcb(f, DA_FR_WRITE), 0);
  EXPECT_EQ(dafrlib(other), 0);
  ASSERT_EQ(darclos(w), 0);
}

// Two writers of one table (here two libraries of one process, each with its own file control block): the
// second takes over what the first stored when it re-reads the changed metadata, so its flush writes the
// union and the first writer's minimum is not lost.
TEST_F(DaCols, AReReadMergesWhatAnotherWriterStored) {
  ColSet cs(2);
  cs.d[0].flags = DA_VF_MINMAX;  // numeric of 8 at 0
  cs.d[1].flags = 0;
  create("two", cs);
  da_lib_t *lib2 = openlib(dir);
  ASSERT_NE(lib2, nullptr);
  da_fid_t *a = open("two", 2);
  da_openreq_t r = datest::request("two", 2);
  da_fid_t *b = nullptr;
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(daropen(lib2, &r, nullptr, &b), 0);
  ASSERT_NE(a->fcb, b->fcb);
  auto widen = [](da_fid_t *fid, std::initializer_list<double> vals) {
    std::vector<uint8_t> rows;
    for (double d : vals) {
      uint8_t row[12] = {};
      dale_putdbl(row, d);
      rows.insert(rows.end(), row, row + 12);
    }
    da_iovec_t el;
    el.buf = rows.data();
    el.count = static_cast<int32_t>(vals.size());
    return fid->fcb->minmax(fid->fcb, &el);
  };
  ASSERT_EQ(widen(a, {5, 7}), 0);
  ASSERT_EQ(daflush(a, 0), 0);
  ASSERT_EQ(widen(b, {20}), 0);
  ASSERT_EQ(darfmdf(b->fcb), 0);
  EXPECT_EQ(dale_getdbl(b->vars[0].min), 5);
  EXPECT_EQ(dale_getdbl(b->vars[0].max), 20);
  ASSERT_EQ(daflush(b, 0), 0);
  ASSERT_EQ(darclos(b), 0);
  ASSERT_EQ(darclos(a), 0);  // nothing new here: the file keeps the union
  EXPECT_EQ(dafrlib(lib2), 0);
  da_fid_t *c = open("two", 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dale_getdbl(c->vars[0].min), 5);
  EXPECT_EQ(dale_getdbl(c->vars[0].max), 20);
  ASSERT_EQ(darclos(c), 0);
}
