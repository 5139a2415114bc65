// Hybrid indexes: the stored records byte for byte (header, values of every shape, blocks and their chain,
// run-length pairs), the checks that refuse damaged ones, creation on real tables (the header against a
// checked-in image, the key tree with its translation table), the pass object's records and segment nodes,
// the key tree's values put, found, overwritten and emptied while building and in an update open, range
// walks over empty values, the duplicate lookup, and the key values of enciphered tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "btmpool.h"
#include "btree.h"
#include "daqvcry.h"
#include "ixhyupd.h"
#include "ixrowset.h"
#include "ixtest.h"

namespace {

const int32_t kId[1] = {1};

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}

// Little-endian bytes of a list of (value, width) fields: the image a little-endian host writes.
std::vector<uint8_t> le(std::initializer_list<std::pair<uint64_t, int>> fields) {
  std::vector<uint8_t> v;
  for (const auto &[x, w] : fields)
    for (int i = 0; i < w; ++i) v.push_back(i < 8 ? static_cast<uint8_t>(x >> (8 * i)) : 0);
  return v;
}

ix_hyshape_t shape(int64_t S, int64_t datastart, int64_t dataend) {
  ix_hyshape_t s;
  s.segsize = S;
  s.bmlen = ixsegbytes(S);
  s.listcap = ixhylistcap(s.bmlen);
  s.datastart = datastart;
  s.dataend = dataend;
  return s;
}

std::string data_path(const char *name) {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/ix/tests/data/" + name;
}

// ---- formats -------------------------------------------------------------------------------------------

TEST(HybridFormat, RowListCapacityFollowsTheBitmapLength) {
  struct Case {
    int64_t S;
    int32_t B;
    uint32_t C;
  } cases[] = {{8192, 1024, 2}, {65536, 8192, 16}, {64, 8, 2}, {100, 16, 2}, {1 << 20, 131072, 256}};
  for (const Case &c : cases) {
    EXPECT_EQ(ixsegbytes(c.S), c.B) << c.S;
    EXPECT_EQ(ixhylistcap(c.B), c.C) << c.S;
    ix_prefix_t p;
    p.kind = IX_KIND_HYBRID;
    p.segsize = c.S;
    p.keylen = 8;
    ix_hyupd_t *u = nullptr;
    ASSERT_EQ(ixhyupdnew(&p, nullptr, nullptr, nullptr, &u, 1), 0);
    EXPECT_EQ(u->hdr.listcap, c.C);
    EXPECT_EQ(u->bmlen, c.B);
    ixhyupdfree(u);
  }
}

TEST(HybridFormat, ValuesOfEveryShapeByteForByte) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian images";
  const int64_t S = 64;
  const int64_t B = ixsegbytes(S);  // 8
  const ix_hyshape_t sh = shape(S, 544, 4096);
  struct Case {
    const char *name;
    ix_hyval_t v;
    std::vector<uint8_t> image;
    int32_t kind;
    int64_t seg;
    bool inl;
  } cases[] = {
      {"inline single row", ixhyval1(3 * S + 7, S), le({{0, 8}, {3 * S + 7, 8}, {0, 4}, {0x88000003u, 4}}),
       IX_SEG_ONE, 3, true},
      {"inline list", {1000, 2, 16, ixhyword(5, IX_SEG_LIST) | IX_HY_INLINE},
       le({{1000, 8}, {2, 8}, {16, 4}, {0x68000005u, 4}}), IX_SEG_LIST, 5, true},
      {"inline run-length", {2000, 40, 6, ixhyword(0, IX_SEG_RLE) | IX_HY_INLINE},
       le({{2000, 8}, {40, 8}, {6, 4}, {0x48000000u, 4}}), IX_SEG_RLE, 0, true},
      {"inline raw", {3000, 33, static_cast<uint32_t>(B), ixhyword(9, IX_SEG_RAW) | IX_HY_INLINE},
       le({{3000, 8}, {33, 8}, {8, 4}, {0x28000009u, 4}}), IX_SEG_RAW, 9, true},
      {"block list", {600, 70, 5, ixhyword(77, 0) | IX_HY_ROOM}, le({{600, 8}, {70, 8}, {5, 4}, {0x1000004du, 4}}), 0,
       77, false},
      {"empty", ixhyvalempty(), le({{0, 8}, {0, 8}, {0, 4}, {0xa0000000u, 4}}), IX_SEG_EMPTY, 0, false},
      {"segment 134217727", ixhyval1(IX_HY_MAXSEG * S + 1, S),
       le({{0, 8}, {static_cast<uint64_t>(IX_HY_MAXSEG * S + 1), 8}, {0, 4}, {0x8fffffffu, 4}}), IX_SEG_ONE,
       IX_HY_MAXSEG, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_of(&c.v, sizeof c.v), c.image);
    ix_hyval_t d;
    std::memcpy(&d, c.image.data(), sizeof d);
    EXPECT_EQ(ixhykindof(d.word), c.kind);
    EXPECT_EQ(ixhysegof(d.word), c.seg);
    EXPECT_EQ((d.word & IX_HY_INLINE) != 0, c.inl);
    ix_hyshape_t big = sh;
    big.dataend = 8192;
    EXPECT_EQ(ixhyvalchk(&d, &big), 0);
  }
  // A unique index's stored 0 is the empty value.
  const ix_hyval_t e = ixhyval1(0, S);
  EXPECT_TRUE(ixhyisempty(e));
}

TEST(HybridFormat, DamagedValuesAndEntriesAreRefused) {
  const int64_t S = 64;
  const ix_hyshape_t sh = shape(S, 544, 4096);
  struct Case {
    const char *name;
    ix_slent_t e;
    hs_rc_t rc;
  } ents[] = {
      {"raw", {ixhyword(2, IX_SEG_RAW), 0, 8, 544}, 0},
      {"raw of another length", {ixhyword(2, IX_SEG_RAW), 0, 9, 544}, IX_RC_DAMAGED},
      {"run-length of odd length", {ixhyword(2, IX_SEG_RLE), 0, 3, 544}, IX_RC_DAMAGED},
      {"run-length longer than a bitmap", {ixhyword(2, IX_SEG_RLE), 0, 10, 544}, IX_RC_DAMAGED},
      {"list", {ixhyword(2, IX_SEG_LIST), 0, 16, 600}, 0},
      {"list above the capacity", {ixhyword(2, IX_SEG_LIST), 0, 24, 600}, IX_RC_DAMAGED},
      {"list of one row", {ixhyword(2, IX_SEG_LIST), 0, 8, 600}, IX_RC_DAMAGED},
      {"data before the data area", {ixhyword(2, IX_SEG_LIST), 0, 16, 100}, IX_RC_DAMAGED},
      {"data past the end", {ixhyword(2, IX_SEG_LIST), 0, 16, 4088}, IX_RC_DAMAGED},
      {"offset near the largest value", {ixhyword(2, IX_SEG_LIST), 0, 16, ~0ull - 4}, IX_RC_DAMAGED},
      {"one row", {ixhyword(2, IX_SEG_ONE), 0, 2 * 64 + 64, 0}, 0},
      {"one row outside its segment", {ixhyword(2, IX_SEG_ONE), 0, 2 * 64, 0}, IX_RC_DAMAGED},
      {"one row with an offset", {ixhyword(2, IX_SEG_ONE), 0, 130, 544}, IX_RC_DAMAGED},
      {"kind 0", {ixhyword(2, IX_SEG_NEW), 0, 8, 544}, IX_RC_DAMAGED},
      {"kind 5", {ixhyword(2, IX_SEG_EMPTY), 0, 8, 544}, IX_RC_DAMAGED},
      {"kind 6", {ixhyword(2, 6), 0, 8, 544}, IX_RC_DAMAGED},
      {"reserved bits", {ixhyword(2, IX_SEG_RAW) | IX_HY_INLINE, 0, 8, 544}, IX_RC_DAMAGED},
      {"second word", {ixhyword(2, IX_SEG_RAW), 1, 8, 544}, IX_RC_DAMAGED},
  };
  for (const Case &c : ents) EXPECT_EQ(ixhyentchk(&c.e, &sh), c.rc) << c.name;
  struct VCase {
    const char *name;
    ix_hyval_t v;
    hs_rc_t rc;
  } vals[] = {
      {"inline list of 3 rows in 16 bytes", {600, 3, 16, ixhyword(1, IX_SEG_LIST) | IX_HY_INLINE}, IX_RC_DAMAGED},
      {"inline single row in another segment", {0, 5, 0, ixhyword(1, IX_SEG_ONE) | IX_HY_INLINE}, IX_RC_DAMAGED},
      {"inline raw outside the file", {4090, 30, 8, ixhyword(1, IX_SEG_RAW) | IX_HY_INLINE}, IX_RC_DAMAGED},
      {"inline kind 7", {600, 30, 8, ixhyword(1, 7) | IX_HY_INLINE}, IX_RC_DAMAGED},
      {"block outside the file", {4080, 30, 2, ixhyword(1, 0)}, IX_RC_DAMAGED},
      {"block list without entries", {600, 30, 0, ixhyword(1, 0)}, IX_RC_DAMAGED},
      {"block list", {600, 30, 2, ixhyword(1, 0)}, 0},
      // 3552 bytes of data area: 148 entry slots at most.
      {"block list of as many entries as the data area has slots", {600, 300, 148, ixhyword(1, 0)}, 0},
      {"block list of more entries than the data area has slots", {600, 300, 149, ixhyword(1, 0)}, IX_RC_DAMAGED},
      {"block list of 2^32 - 1 entries", {600, 300, 0xffffffffu, ixhyword(1, 0)}, IX_RC_DAMAGED},
      {"block list of S rows for each entry", {600, 2 * 64, 2, ixhyword(1, 0)}, 0},
      {"block list of more rows than its entries' segments hold", {600, 2 * 64 + 1, 2, ixhyword(1, 0)},
       IX_RC_DAMAGED},
      {"block list of 2^64 - 1 rows", {600, ~0ull, 2, ixhyword(1, 0)}, IX_RC_DAMAGED},
  };
  for (const VCase &c : vals) EXPECT_EQ(ixhyvalchk(&c.v, &sh), c.rc) << c.name;
}

TEST(HybridFormat, RunLengthPairsDecodeByteForByte) {
  struct Case {
    const char *name;
    int64_t S;
    std::vector<uint8_t> pairs;
    std::vector<uint8_t> bitmap;
  } cases[] = {
      // Only the last row of a 64-row segment: word 1's lowest bit, the first byte of that word in memory on
      // a little-endian host; nothing is stored after the last non-zero byte.
      {"last row alone", 64, {4, 0, 1, 1}, {0, 0, 0, 0, 1, 0, 0, 0}},
      {"300 equal bytes", 8192, {255, 0xa5, 45, 0xa5}, {}},
      {"leading zeros then a run", 64, {2, 0, 3, 0xff}, {0, 0, 0xff, 0xff, 0xff, 0, 0, 0}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t B = ixsegbytes(c.S);
    if (c.bitmap.empty()) {
      c.bitmap.assign(static_cast<size_t>(B), 0);
      std::fill(c.bitmap.begin(), c.bitmap.begin() + 300, 0xa5);
    }
    std::vector<uint8_t> bm(static_cast<size_t>(B), 0x5a);
    ASSERT_EQ(ixhysegexp(bm.data(), B, IX_SEG_RLE, c.pairs.data(), static_cast<int64_t>(c.pairs.size()), 1, 0), 0);
    EXPECT_EQ(bm, c.bitmap);
  }
}

// The plain run-length code of a bitmap: pairs of at most 255 equal bytes up to its last non-zero byte.
std::vector<uint8_t> plain_rle(const uint8_t *bm, size_t len) {
  size_t end = len;
  while (end > 0 && bm[end - 1] == 0) --end;
  std::vector<uint8_t> out;
  for (size_t p = 0; p < end;) {
    size_t q = p;
    while (q < end && bm[q] == bm[p]) ++q;
    for (size_t n = q - p; n > 0;) {
      const size_t c = std::min<size_t>(n, 255);
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(bm[p]);
      n -= c;
    }
    p = q;
  }
  return out;
}

TEST(HybridFormat, RunLengthCoderAgainstRawBitmaps) {
  const int64_t S = 8192;
  const int32_t B = ixsegbytes(S);
  const int64_t start = 5 * S + 1;
  struct Case {
    std::string name;
    std::vector<uint32_t> words;
  };
  std::vector<Case> cases;
  auto blank = [&] { return std::vector<uint32_t>(static_cast<size_t>(B / 4), 0); };
  srand(34);
  for (double density : {0.0005, 0.01, 0.1, 0.5, 0.9, 0.999}) {
    for (int round = 0; round < 4; ++round) {
      Case c{"density " + std::to_string(density) + " round " + std::to_string(round), blank()};
      for (int64_t r = 0; r < S; ++r)
        if (rand() < density * RAND_MAX) ixbitset(c.words.data(), start, start + r);
      if (std::all_of(c.words.begin(), c.words.end(), [](uint32_t w) { return w == 0; }))
        ixbitset(c.words.data(), start, start + S / 2);
      cases.push_back(std::move(c));
    }
  }
  {
    Case c{"the last row alone", blank()};
    ixbitset(c.words.data(), start, start + S - 1);
    cases.push_back(std::move(c));
    Case f{"the first row alone", blank()};
    ixbitset(f.words.data(), start, start);
    cases.push_back(std::move(f));
    Case r{"a run of 300 bytes between zero runs of 300 bytes", blank()};
    std::memset(reinterpret_cast<uint8_t *>(r.words.data()) + 301, 0xff, 300);
    cases.push_back(std::move(r));
    Case a{"alternating bytes", blank()};
    for (int32_t i = 0; i < B; ++i) reinterpret_cast<uint8_t *>(a.words.data())[i] = i % 2 ? 0x55 : 0xaa;
    cases.push_back(std::move(a));
    Case full{"every row", blank()};
    std::memset(full.words.data(), 0xff, static_cast<size_t>(B));
    cases.push_back(std::move(full));
  }
  // Runs of equal bytes as long as a pair holds, or a byte longer, then a byte far on.
  for (const int32_t n : {254, 255, 256, 511}) {
    Case c{"a run of " + std::to_string(n) + " bytes, then a byte far on", blank()};
    auto *b = reinterpret_cast<uint8_t *>(c.words.data());
    std::memset(b + 40, 0x01, static_cast<size_t>(n));
    b[40 + n + 100] = 0x80;
    cases.push_back(std::move(c));
  }
  // Rows spaced evenly, as those of a key value that repeats every d rows: several in a byte or a word, one a
  // byte in runs of equal bytes longer than a pair holds, and bytes far apart whose zeros between take one
  // pair (up to 255), either, or two.
  for (const int64_t d : {3, 8, 9, 31, 33, 250, 1000, 2040, 2048, 2056, 2300, 4100}) {
    for (const int64_t from : {int64_t{0}, int64_t{5}, d / 2}) {
      Case c{"every " + std::to_string(d) + " rows from " + std::to_string(from), blank()};
      for (int64_t o = from; o < S; o += d) ixbitset(c.words.data(), start, start + o);
      cases.push_back(std::move(c));
    }
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto *bm = reinterpret_cast<const uint8_t *>(c.words.data());
    const std::vector<uint8_t> want = plain_rle(bm, static_cast<size_t>(B));
    int64_t n = 0, lo = 0, hi = 0;
    ASSERT_EQ(ixbitcnt(c.words.data(), B, start, &n, &lo, &hi), 0);
    // The rows of the set bits, ascending: the coder working from rows alone must give the bitmap's code.
    std::vector<int64_t> rows;
    for (int64_t o = 0; o < S; ++o)
      if ((c.words[static_cast<size_t>(o / 32)] >> (31 - o % 32)) & 1) rows.push_back(start + o);
    ASSERT_EQ(static_cast<int64_t>(rows.size()), n);
    // Limits around the code's length, the bitmap length among them; the bytes past the limit stay as they were.
    for (int64_t limit : {int64_t(B), int64_t(want.size()), int64_t(want.size()) - 2}) {
      if (limit < 0 || limit > B) continue;
      for (bool known : {false, true}) {
        if (!known && limit != B) continue;  // unknown rows are found over the limit's bytes: B only
        std::vector<uint8_t> out(static_cast<size_t>(B) + 8, 0xee);
        int32_t status = 0;
        const int32_t len = ixhyrlenc(c.words.data(), out.data(), static_cast<int32_t>(limit), start,
                                      known ? lo : 0, known ? hi : 0, &status);
        EXPECT_TRUE(std::all_of(out.begin() + limit, out.end(), [](uint8_t b) { return b == 0xee; }));
        // Told which 8-byte words may hold set bits (exactly those, or those and every third zero word too),
        // the coder gives the same code, length and status; a negative count reads the whole bitmap.
        for (int listed : {0, 1, 2}) {
          std::vector<uint16_t> tw;
          for (int32_t w = 0; w < B / 8; ++w) {
            uint64_t v = 0;
            std::memcpy(&v, bm + w * 8, 8);
            if (v != 0 || (listed == 1 && w % 3 == 0)) tw.push_back(static_cast<uint16_t>(w));
          }
          std::vector<uint8_t> got(static_cast<size_t>(B) + 8, 0xee);
          int32_t st2 = 0;
          const int32_t len2 = ixhyrlencw(c.words.data(), got.data(), static_cast<int32_t>(limit), start,
                                          known ? lo : 0, known ? hi : 0, tw.data(),
                                          listed == 2 ? -1 : static_cast<int32_t>(tw.size()), &st2);
          EXPECT_EQ(st2, status) << "listed " << listed << " limit " << limit;
          EXPECT_EQ(len2, len) << "listed " << listed << " limit " << limit;
          if (status == 2) {
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + len, out.begin())) << "listed " << listed;
          }
          EXPECT_TRUE(std::all_of(got.begin() + limit, got.end(), [](uint8_t b) { return b == 0xee; }));
        }
        {
          std::vector<uint8_t> got(static_cast<size_t>(B) + 8, 0xee);
          int32_t st3 = 0;
          const int32_t len3 = ixhyrlrows(rows.data(), static_cast<int32_t>(rows.size()), got.data(),
                                          static_cast<int32_t>(limit), start, &st3);
          EXPECT_EQ(st3, status) << "from rows, limit " << limit;
          EXPECT_EQ(len3, len) << "from rows, limit " << limit;
          if (status == 2) {
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + len, out.begin())) << "from rows";
          }
          EXPECT_TRUE(std::all_of(got.begin() + limit, got.end(), [](uint8_t b) { return b == 0xee; }));
        }
        if (static_cast<int64_t>(want.size()) > limit) {
          EXPECT_EQ(status, 1) << "limit " << limit;
          EXPECT_EQ(len, 0);
          continue;
        }
        ASSERT_EQ(status, 2) << "limit " << limit;
        ASSERT_EQ(len, static_cast<int32_t>(want.size()));
        out.resize(static_cast<size_t>(len));
        EXPECT_EQ(out, want);
        // Expanded over garbage and over zeros, the code gives the bitmap back byte for byte.
        for (int zero : {0, 1}) {
          std::vector<uint8_t> back(static_cast<size_t>(B), zero ? 0 : 0x5a);
          ASSERT_EQ(ixhysegexp(back.data(), B, IX_SEG_RLE, out.data(), len, start, zero), 0);
          EXPECT_EQ(back, std::vector<uint8_t>(bm, bm + B)) << "zero " << zero;
        }
      }
    }
  }
  // Pairs running past the bitmap's end are refused: one pair too many, and a last pair one byte too long.
  std::vector<uint32_t> full(static_cast<size_t>(B / 4), 0xffffffffu);
  std::vector<uint8_t> code(static_cast<size_t>(B));
  int32_t status = 0;
  const int32_t len = ixhyrlenc(full.data(), code.data(), B, start, 0, 0, &status);
  ASSERT_EQ(status, 2);
  code.resize(static_cast<size_t>(len));
  std::vector<uint8_t> extra = code, longer = code;
  extra.insert(extra.end(), {1, 0xff});
  longer[longer.size() - 2] += 1;
  std::vector<uint8_t> back(static_cast<size_t>(B) + 4, 0);
  EXPECT_EQ(ixhysegexp(back.data(), B, IX_SEG_RLE, extra.data(), static_cast<int64_t>(extra.size()), start, 1), -1);
  EXPECT_EQ(ixhysegexp(back.data(), B, IX_SEG_RLE, longer.data(), static_cast<int64_t>(longer.size()), start, 0), -1);
  EXPECT_EQ(back[static_cast<size_t>(B)], 0) << "nothing stored past the bitmap";
}

// Two blocks of one list written into a real component file and read back along their chain.
class HybridFile : public ixtest::TableTest {
 protected:
  const da_idxname_t ix = idxname("ix");
  da_fid_t *fid = nullptr;
  ix_upd_t *h = nullptr;
  ix_hyupd_t *u = nullptr;

  void make(int64_t S, uint32_t flags = 0x240) {
    fid = create("t", S);
    ASSERT_NE(fid, nullptr);
    ASSERT_EQ(ixcreat(fid, &ix, flags, 1, kId, nullptr, nullptr, 100, &h), 0);
    u = static_cast<ix_hyupd_t *>(h->ctx->main.obj);
    ASSERT_NE(u, nullptr);
  }
  void TearDown() override {
    if (h != nullptr) {
      EXPECT_EQ(h->IXABORT(h), 0);
    }
    if (fid != nullptr) {
      EXPECT_EQ(darclos(fid), 0);
    }
    TableTest::TearDown();
  }
  std::vector<uint8_t> component(da_ixh_t *f, int64_t maxlen) {
    std::vector<uint8_t> v(static_cast<size_t>(maxlen));
    const int32_t n = ixfread(f, v.data(), static_cast<int32_t>(maxlen), 0);
    v.resize(static_cast<size_t>(std::max(n, 0)));
    return v;
  }
};

TEST_F(HybridFile, ABlockChainWrittenAndReadBack) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "fixtures are little-endian images";
  const int64_t S = 64;
  ASSERT_NO_FATAL_FAILURE(make(S));
  const int64_t K = u->hdr.prefix.keylen, start = IX_HY_HDRLEN + K;
  ASSERT_EQ(ixhysegend(u), start);
  // The oldest block: segments 0 (a list of two rows, its data right after the block) and 1 (one row); one
  // spare slot stays zero.
  const int64_t b1 = ixhysegend(u);
  std::vector<uint8_t> blk1 = le({{0, 8}, {3, 4}, {2, 4}, {0, 4}, {1, 4},
                                  {0x60000000u, 4}, {0, 4}, {16, 8}, {static_cast<uint64_t>(b1 + 96), 8},
                                  {0x80000001u, 4}, {0, 4}, {70, 8}, {0, 8},
                                  {0, 24}});
  ASSERT_EQ(blk1.size(), 96u);
  ASSERT_EQ(ixhysegwr(u, blk1.data(), 96), 0);
  const std::vector<uint8_t> rows1 = le({{3, 8}, {9, 8}});
  ASSERT_EQ(ixhysegwr(u, rows1.data(), 16), 0);
  // The newest block: segment 134217727 as a raw bitmap, linked to the oldest.
  const int64_t b2 = ixhysegend(u);
  std::vector<uint8_t> blk2 = le({{static_cast<uint64_t>(b1), 8}, {1, 4}, {1, 4}, {0x7ffffff, 4}, {0x7ffffff, 4},
                                  {0x27ffffffu, 4}, {0, 4}, {8, 8}, {static_cast<uint64_t>(b2 + 48), 8}});
  ASSERT_EQ(ixhysegwr(u, blk2.data(), 48), 0);
  const std::vector<uint8_t> raw = {0x80, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(ixhysegwr(u, raw.data(), 8), 0);

  const ix_hyshape_t sh = shape(S, start, ixhysegend(u));
  const std::vector<uint8_t> file = component(h->ctx->mainfile, 8192);
  ASSERT_EQ(static_cast<int64_t>(file.size()), ixhysegend(u));
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + b1, file.begin() + b1 + 96), blk1);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + b2, file.begin() + b2 + 48), blk2);
  // Newest to oldest: the segments in descending blocks, each block checked before its entries are used.
  std::vector<int64_t> segs;
  int64_t at = b2;
  for (int guard = 0; at != 0 && guard < 10; ++guard) {
    ix_slblk_t b;
    ASSERT_EQ(ixfread(h->ctx->mainfile, &b, 24, at), 24);
    ASSERT_LE(b.capacity, 16u);
    std::vector<ix_slent_t> e(b.capacity);
    ASSERT_EQ(ixfread(h->ctx->mainfile, e.data(), static_cast<int32_t>(24 * b.capacity), at + 24),
              static_cast<int32_t>(24 * b.capacity));
    ASSERT_EQ(ixhyblkchk(&b, e.data(), at, &sh), 0);
    for (uint32_t i = b.count; i-- > 0;) segs.push_back(ixhysegof(e[i].word));
    at = static_cast<int64_t>(b.link);
  }
  EXPECT_EQ(segs, (std::vector<int64_t>{IX_HY_MAXSEG, 1, 0}));

  // Damage in a block header or its entries.
  struct Case {
    const char *name;
    int64_t at;
    ix_slblk_t b;
    hs_rc_t rc;
  } cases[] = {
      {"a link to itself", b2, {static_cast<uint64_t>(b2), 1, 1, 0x7ffffff, 0x7ffffff}, IX_RC_DAMAGED},
      {"a link forward", b1, {static_cast<uint64_t>(b2), 3, 2, 0, 1}, IX_RC_DAMAGED},
      {"a count above the capacity", b1, {0, 3, 4, 0, 1}, IX_RC_DAMAGED},
      {"no entries", b1, {0, 3, 0, 0, 1}, IX_RC_DAMAGED},
      {"slots past the file", b2, {static_cast<uint64_t>(b1), 100, 1, 0x7ffffff, 0x7ffffff}, IX_RC_DAMAGED},
      {"first and last reversed", b1, {0, 3, 2, 1, 0}, IX_RC_DAMAGED},
  };
  for (const Case &c : cases) EXPECT_EQ(ixhyblkchk(&c.b, nullptr, c.at, &sh), c.rc) << c.name;
  ix_slblk_t good{0, 3, 2, 0, 1};
  ix_slent_t e[2];
  std::memcpy(e, blk1.data() + 24, sizeof e);
  std::swap(e[0], e[1]);
  EXPECT_EQ(ixhyblkchk(&good, e, b1, &sh), IX_RC_DAMAGED) << "entries out of order";
}

TEST_F(HybridFile, ListReadersFollowTheChainAndRefuseDamage) {
  const int64_t S = 64;
  ASSERT_NO_FATAL_FAILURE(make(S));
  const int32_t B = ixsegbytes(S);
  auto one = [&](int64_t seg) { return ix_slent_t{ixhyword(seg, IX_SEG_ONE), 0, uint64_t(seg * S + 1 + seg % S), 0}; };
  auto put_block = [&](uint64_t link, uint32_t cap, const std::vector<ix_slent_t> &ents) {
    const int64_t at = ixhysegend(u);
    ix_slblk_t b{link, cap, static_cast<uint32_t>(ents.size()), ents.front().word & IX_HY_SEGMASK,
                 ents.back().word & IX_HY_SEGMASK};
    std::vector<ix_slent_t> slots(cap, ix_slent_t{});
    std::copy(ents.begin(), ents.end(), slots.begin());
    EXPECT_EQ(ixhysegwr(u, &b, sizeof b), 0);
    EXPECT_EQ(ixhysegwr(u, slots.data(), static_cast<int64_t>(24 * cap)), 0);
    return at;
  };
  // The oldest block: segments 0 to 9 without 5, two spare slots. The newest: 10 to 14, segment 12 a raw
  // bitmap stored after it.
  std::vector<ix_slent_t> older, newer;
  for (int s : {0, 1, 2, 3, 4, 6, 7, 8, 9}) older.push_back(one(s));
  const int64_t b1 = put_block(0, 11, older);
  for (int64_t s = 10; s <= 14; ++s) newer.push_back(one(s));
  const int64_t b2 = ixhysegend(u);
  newer[2] = ix_slent_t{ixhyword(12, IX_SEG_RAW), 0, uint64_t(B), uint64_t(b2 + 24 + 5 * 24)};
  ASSERT_EQ(put_block(static_cast<uint64_t>(b1), 5, newer), b2);
  const std::vector<uint8_t> raw(static_cast<size_t>(B), 0x81);
  ASSERT_EQ(ixhysegwr(u, raw.data(), B), 0);
  // A block that claims segment 13 again, linked to the newest: an overlapping chain.
  const int64_t b3 = put_block(static_cast<uint64_t>(b2), 1, {one(13)});
  const ix_hyshape_t sh = shape(S, IX_HY_HDRLEN + u->hdr.prefix.keylen, ixhysegend(u));
  da_ixh_t *f = h->ctx->mainfile;

  std::vector<ix_slent_t> all = older;
  all.insert(all.end(), newer.begin(), newer.end());
  const ix_hyval_t v{static_cast<uint64_t>(b2), 14, 14, ixhyword(14, 0)};
  int64_t n = 0;
  ix_slent_t *got = nullptr;
  ASSERT_EQ(ixhyslrd(f, &sh, &v, &n, &got), 0);
  ASSERT_EQ(n, 14);
  EXPECT_EQ(bytes_of(got, 24 * 14), bytes_of(all.data(), 24 * 14));
  delete[] got;
  std::vector<ix_slent_t> into(15);
  EXPECT_EQ(ixhyslrdinto(f, &sh, &v, 13, into.data(), &n), IX_RC_NOMEM);
  ASSERT_EQ(ixhyslrdinto(f, &sh, &v, 14, into.data(), &n), 0);
  EXPECT_EQ(bytes_of(into.data(), 24 * 14), bytes_of(all.data(), 24 * 14));

  int64_t lo = -1, hi = -1;
  ASSERT_EQ(ixhyslrange(f, &sh, &v, &lo, &hi), 0);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 14);
  ix_slblk_t hdr;
  int64_t eo = 0, bo = 0;
  EXPECT_EQ(ixhyslblk(f, &sh, 0, &hdr, &eo, &bo), -1);
  ASSERT_EQ(ixhyslblk(f, &sh, b2, &hdr, &eo, &bo), 0);
  EXPECT_EQ(hdr.link, static_cast<uint64_t>(b1));
  EXPECT_EQ(eo, b2 + 24);
  EXPECT_EQ(bo, b2);

  // One segment at a time, in both blocks and between and beyond them.
  for (int64_t seg : {int64_t{0}, int64_t{4}, int64_t{5}, int64_t{9}, int64_t{10}, int64_t{12}, int64_t{14},
                      int64_t{15}, int64_t{1000}, IX_HY_MAXSEG}) {
    ix_slent_t e{};
    const auto it = std::find_if(all.begin(), all.end(), [&](const ix_slent_t &x) { return ixhysegof(x.word) == seg; });
    if (it == all.end()) {
      EXPECT_EQ(ixhyslfind(f, &sh, &v, seg, &e), -1) << seg;
    } else {
      ASSERT_EQ(ixhyslfind(f, &sh, &v, seg, &e), 0) << seg;
      EXPECT_EQ(bytes_of(&e, 24), bytes_of(&*it, 24)) << seg;
    }
  }
  ix_segnode_t node;
  ixhyslent(S, &newer[2], &node);
  EXPECT_EQ(node.start, 12 * S + 1);
  EXPECT_EQ(node.kind, IX_SEG_RAW);
  EXPECT_EQ(node.offset, b2 + 144);
  EXPECT_EQ(node.length, B);
  EXPECT_EQ(node.bitmap, nullptr);
  ixhyslent(S, &older[0], &node);
  EXPECT_EQ(node.kind, IX_SEG_ONE);
  EXPECT_EQ(node.length, 1);
  EXPECT_EQ(node.offset, 0);

  // An inline value and an empty one.
  const ix_hyval_t in = ixhyval1(200, S);
  ASSERT_EQ(ixhyslrd(f, &sh, &in, &n, &got), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(got[0].word, ixhyword(3, IX_SEG_ONE));
  EXPECT_EQ(got[0].len, 200u);
  delete[] got;
  ix_slent_t e{};
  EXPECT_EQ(ixhyslfind(f, &sh, &in, 3, &e), 0);
  EXPECT_EQ(ixhyslfind(f, &sh, &in, 2, &e), -1);
  ASSERT_EQ(ixhyslrange(f, &sh, &in, &lo, &hi), 0);
  EXPECT_EQ(lo, 3);
  EXPECT_EQ(hi, 3);
  const ix_hyval_t empty = ixhyvalempty();
  ASSERT_EQ(ixhyslrd(f, &sh, &empty, &n, &got), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, nullptr);

  // Damaged values: the readers refuse them and never place an entry outside the caller's array.
  struct Case {
    const char *name;
    ix_hyval_t v;
  } cases[] = {
      {"one entry more than the chain holds", {static_cast<uint64_t>(b2), 15, 15, ixhyword(14, 0)}},
      {"fewer entries than the chain holds", {static_cast<uint64_t>(b2), 13, 13, ixhyword(14, 0)}},
      {"a newest block inside another block", {static_cast<uint64_t>(b1 + 24), 14, 14, ixhyword(14, 0)}},
      {"a newest block past the file", {static_cast<uint64_t>(sh.dataend), 14, 14, ixhyword(14, 0)}},
      {"a chain whose blocks overlap", {static_cast<uint64_t>(b3), 15, 15, ixhyword(13, 0)}},
  };
  for (const Case &c : cases) {
    std::vector<ix_slent_t> arr(c.v.nent + 1, ix_slent_t{0xdead, 0, 0, 0});
    EXPECT_EQ(ixhyslrdinto(f, &sh, &c.v, c.v.nent, arr.data(), &n), IX_RC_DAMAGED) << c.name;
    EXPECT_EQ(arr.back().word, 0xdeadu) << c.name;
    EXPECT_EQ(ixhyslrd(f, &sh, &c.v, &n, &got), IX_RC_DAMAGED) << c.name;
    EXPECT_EQ(got, nullptr) << c.name;
  }
  const ix_hyval_t overlap{static_cast<uint64_t>(b3), 15, 15, ixhyword(13, 0)};
  EXPECT_EQ(ixhyslrange(f, &sh, &overlap, &lo, &hi), IX_RC_DAMAGED);
}

// ---- creation ------------------------------------------------------------------------------------------

TEST_F(HybridFile, CreationWritesTheHeaderAndAZeroCheckpointSlot) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  const int64_t K = u->hdr.prefix.keylen;
  ASSERT_EQ(K, 8);
  const std::vector<uint8_t> file = component(h->ctx->mainfile, 4096);
  ASSERT_EQ(static_cast<int64_t>(file.size()), IX_HY_HDRLEN + K);
  if constexpr (std::endian::native == std::endian::little) {
    const std::vector<uint8_t> image = datest::file_bytes(data_path("hyhdr8192.bin"));
    ASSERT_EQ(image.size(), static_cast<size_t>(IX_HY_HDRLEN));
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + IX_HY_HDRLEN), image);
  }
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + IX_HY_HDRLEN, file.end()), std::vector<uint8_t>(8, 0));
  ix_hyhdr_t hd;
  std::memcpy(&hd, file.data(), sizeof hd);
  ix_prefix_t p = hd.prefix;
  EXPECT_EQ(ixhyhdrchk(&hd, &p), 0);
  // The key tree: 24-byte values, unique keys, the identity translation table in its user page.
  bt_state_t *st = u->tree->st;
  EXPECT_EQ(st->vallen, 24u);
  EXPECT_TRUE(st->flags & BT_F_UNIQUE);
  const uint32_t P = st->pgsize;
  ASSERT_EQ(btclose(u->tree, -1, nullptr, 1), 0);
  u->tree = nullptr;
  // Page 1 is the user page: the 256-byte table at byte 22 after its length word.
  std::vector<uint8_t> pg(P);
  ASSERT_EQ(ixfread(u->btfile, pg.data(), static_cast<int32_t>(P), P), static_cast<int32_t>(P));
  EXPECT_EQ(bt_get32(pg.data(), BT_PG_FLAGS) & BT_PF_USER, BT_PF_USER);
  EXPECT_EQ(bt_get16(pg.data(), 20), 256);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(pg[22 + static_cast<size_t>(i)], i);
  // A header that does not agree with its prefix is refused.
  struct Case {
    const char *name;
    void (*spoil)(ix_hyhdr_t *);
    hs_rc_t rc;
  } cases[] = {
      {"version", [](ix_hyhdr_t *x) { x->version = 2; }, IX_RC_MAGIC},
      {"magic", [](ix_hyhdr_t *x) { x->prefix.magic = 1001; }, IX_RC_MAGIC},
      {"state", [](ix_hyhdr_t *x) { x->state = 4; }, IX_RC_DAMAGED},
      {"capacity", [](ix_hyhdr_t *x) { x->listcap = 64; }, IX_RC_DAMAGED},
      {"segment size", [](ix_hyhdr_t *x) { x->prefix.segsize = 100; }, IX_RC_DAMAGED},
  };
  for (const Case &c : cases) {
    ix_hyhdr_t x = hd;
    c.spoil(&x);
    EXPECT_EQ(ixhyhdrchk(&x, &p), c.rc) << c.name;
  }
}

TEST_F(HybridFile, AUniqueIndexKeepsRowsAndNodesWithoutBitmaps) {
  ASSERT_NO_FATAL_FAILURE(make(8192, 0x241));
  EXPECT_EQ(u->hdr.unique, 1);
  EXPECT_EQ(u->tree->st->vallen, 8u);
  const std::vector<uint8_t> file = component(h->ctx->mainfile, 4096);
  ASSERT_GE(file.size(), 49u);
  EXPECT_EQ(file[48], 1);
  ix_hykey_t *k = nullptr;
  ASSERT_EQ(ixhykeynew(u, "ABCDEFGH", &k), 0);
  ix_hyseg_t *s = ixhysegnew(u, k, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bitmap, nullptr);
  // A unique index's values are the rows, turned into the 24-byte form on reading.
  k->val = ixhyval1(8192 * 7 + 1, 8192);
  ASSERT_EQ(ixhyvalput(u, k), 0);
  ix_hyval_t v;
  ASSERT_EQ(ixhyvalget(u, "ABCDEFGH", 0, &v, nullptr), 0);
  EXPECT_EQ(bytes_of(&v, 24), bytes_of(&k->val, 24));
  ixhykeyclr(u, k, 0);
  std::free(k);
}

// ---- the pass object -----------------------------------------------------------------------------------

TEST_F(HybridFile, SegmentNodesStayInOrderAndAreReusedCleared) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  const uint32_t C = u->hdr.listcap;
  const size_t B = static_cast<size_t>(u->bmlen);
  ix_hykey_t *k = nullptr;
  ASSERT_EQ(ixhykeynew(u, "KEYVALUE", &k), 0);
  EXPECT_EQ(std::memcmp(k->key, "KEYVALUE", 8), 0);
  for (int64_t seg : {5, 3, 9, 4}) ASSERT_NE(ixhysegnew(u, k, seg), nullptr);
  std::vector<int64_t> order;
  for (ix_hyseg_t *s = k->first; s != nullptr; s = s->next) order.push_back(ixhysegof(s->ent.word));
  EXPECT_EQ(order, (std::vector<int64_t>{3, 4, 5, 9}));
  EXPECT_EQ(ixhysegof(k->last->ent.word), 9);
  EXPECT_EQ(k->nsegs, 4);
  // A fresh node: kind 0, no rows, lowest row the largest value, every row slot -1, no bitmap until it
  // needs one.
  ix_hyseg_t *n = k->first;
  EXPECT_EQ(ixhykindof(n->ent.word), IX_SEG_NEW);
  EXPECT_EQ(n->low, INT64_MAX);
  for (uint32_t i = 0; i < C; ++i) EXPECT_EQ(n->rows[i], -1);
  EXPECT_EQ(n->bitmap, nullptr);
  // Segment 3 held more rows than its list holds (its bitmap was used), segment 4 at most C (the bitmap
  // was never touched: a mark left in it stays).
  ix_hyseg_t *full = k->first, *few = full->next;
  ASSERT_EQ(ixhysegbitmap(u, full), 0);
  ASSERT_EQ(ixhysegbitmap(u, few), 0);
  EXPECT_EQ(std::count(full->bitmap, full->bitmap + 2 * B, 0), static_cast<long>(2 * B));
  full->nrows = C + 1;
  // Written here behind the node's back: its set bits and the coder's output may lie anywhere.
  std::memset(full->bitmap, 0xff, 2 * B);
  full->ntw = -1;
  full->workdirty = static_cast<int32_t>(B);
  few->nrows = C;
  few->bitmap[0] = 0x11;
  few->rows[0] = 77;
  ixhykeyclr(u, k, 1);
  EXPECT_EQ(k->first, nullptr);
  EXPECT_EQ(std::memcmp(k->key, "KEYVALUE", 8), 0) << "the key stays";
  // The free list hands back the nodes in list order.
  ix_hyseg_t *a = ixhysegnew(u, k, 1);
  ASSERT_EQ(a, full);
  EXPECT_EQ(std::count(a->bitmap, a->bitmap + 2 * B, 0), static_cast<long>(2 * B));
  ix_hyseg_t *b = ixhysegnew(u, k, 2);
  ASSERT_EQ(b, few);
  EXPECT_EQ(b->bitmap[0], 0x11);
  EXPECT_EQ(b->rows[0], -1);
  EXPECT_EQ(b->nrows, 0);
  ixhykeyclr(u, k, 0);
  std::free(k);
}

// Rows added to nodes (in and out of order, few words and more words than a node lists) are coded as a
// scan of the whole bitmap codes them, and a reused node comes back with bitmap and work area clear.
TEST_F(HybridFile, NodesCodeAndClearTheWordsTheirRowsSet) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  const int64_t S = 8192;
  const size_t B = static_cast<size_t>(u->bmlen);
  struct Case {
    const char *name;
    std::vector<int64_t> rows;  // offsets within the segment, in the order added
  };
  std::vector<Case> cases = {
      {"every 1000th row", {}}, {"every 1000th row, descending", {}}, {"one word", {64, 65, 70, 127}},
      {"more words than a node lists", {}}, {"the first, a middle and the last row", {0, 4000, S - 1}}};
  for (int64_t r = 7; r < S; r += 1000) cases[0].rows.push_back(r);
  cases[1].rows.assign(cases[0].rows.rbegin(), cases[0].rows.rend());
  for (int64_t r = 3; r < S; r += 97) cases[3].rows.push_back(r);
  for (int round = 0; round < 2; ++round) {
    ix_hykey_t *k = nullptr;
    ASSERT_EQ(ixhykeynew(u, "KEYVALUE", &k), 0);
    std::vector<ix_hyseg_t *> nodes;
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      const int64_t g = static_cast<int64_t>(i) + 2, start = g * S + 1;
      ix_hyseg_t *s = ixhysegnew(u, k, g);
      ASSERT_NE(s, nullptr);
      if (round > 0 && s->bitmap != nullptr) {
        EXPECT_EQ(std::count(s->bitmap, s->bitmap + 2 * B, 0), static_cast<long>(2 * B)) << "reused clear";
      }
      for (int64_t r : cases[i].rows) ASSERT_EQ(ixhysegadd(u, s, start + r, g), 0);
      ASSERT_NE(s->bitmap, nullptr);
      std::vector<uint8_t> want(B);
      int32_t status = 0;
      const int32_t n = ixhyrlenc(reinterpret_cast<const uint32_t *>(s->bitmap), want.data(),
                                  static_cast<int32_t>(B), start, 0, 0, &status);
      ASSERT_EQ(ixhycpr(u, k, s, 0), 0);
      if (status == 2) {
        ASSERT_EQ(ixhykindof(s->ent.word), IX_SEG_RLE);
        ASSERT_EQ(s->ent.len, static_cast<uint64_t>(n));
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + n, s->out));
      } else {
        EXPECT_EQ(ixhykindof(s->ent.word), IX_SEG_RAW);
      }
      nodes.push_back(s);
    }
    ixhykeyclr(u, k, 1);
    std::free(k);
  }
}

TEST_F(HybridFile, PendingKeysAreKeptInKeyOrderAndReleased) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  std::vector<std::string> keys = {"KKKKKKK5", "KKKKKKK1", "KKKKKKK9", "KKKKKKK3"};
  for (const std::string &s : keys) {
    ix_hykey_t *k = nullptr;
    ASSERT_EQ(ixhykeynew(u, s.data(), &k), 0);
    ASSERT_NE(ixhysegnew(u, k, 1), nullptr);
    ASSERT_EQ(ixhykeyadd(u, k), k);
  }
  ix_hykey_t *dup = nullptr;
  ASSERT_EQ(ixhykeynew(u, "KKKKKKK3", &dup), 0);
  EXPECT_NE(ixhykeyadd(u, dup), dup) << "an equal key is found, not added";
  std::free(dup);
  ASSERT_NE(ixhykeyfind(u, "KKKKKKK9"), nullptr);
  EXPECT_EQ(ixhykeyfind(u, "KKKKKKK7"), nullptr);
  u->pending = 1;
  // The reset walks the tree in key order and frees every record with its nodes (the sanitizer build sees
  // a leak or a double free); the pass is idle afterwards.
  ixhyupdreset(u);
  EXPECT_EQ(u->keys, nullptr);
  EXPECT_EQ(u->pass, IX_HY_IDLE);
  EXPECT_EQ(u->pending, 0);
  u->pass = IX_HY_APPEND;
}

// ---- values in the key tree ----------------------------------------------------------------------------

std::string key_of(int i) {
  char b[9];
  std::snprintf(b, sizeof b, "K%07d", i);
  return std::string(b, 8);
}

ix_hyval_t val_of(int i) { return ix_hyval_t{static_cast<uint64_t>(1000 + i), static_cast<uint64_t>(i + 2), 2,
                                             ixhyword(i % 100, 0)}; }

class HybridTree : public HybridFile {
 protected:
  // Puts the keys in the given order through the pass's value put.
  void put_all(const std::vector<int> &order) {
    for (int i : order) {
      ix_hykey_t *k = nullptr;
      ASSERT_EQ(ixhykeynew(u, key_of(i).data(), &k), 0);
      k->val = val_of(i);
      ASSERT_EQ(ixhyvalput(u, k), 0) << i;
      std::free(k);
    }
  }
  // Every key and value of the tree in cursor order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> walk(bt_tree_t *t) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    bt_dbt_t k, v;
    int32_t ex = 0;
    for (hs_rc_t rc = btseq(t, &k, &v, 3, &ex); rc == 0; rc = btseq(t, &k, &v, 7, &ex))
      out.emplace_back(std::string(static_cast<char *>(k.data), k.size), bytes_of(v.data, v.size));
    btunpin(t->st);
    return out;
  }
  // Closes the building tree and opens it again for update (as an update pass does).
  void reopen_for_update() {
    ASSERT_EQ(btclose(u->tree, -1, nullptr, 1), 0);
    u->tree = nullptr;
    bt_openinfo_t o;
    o.options = BT_O_UPDATE;
    o.rowsper = static_cast<uint64_t>(INT64_MAX);
    o.dups = 0;
    ix_prefix_t p = u->hdr.prefix;
    p.kind = IX_KIND_GLOBAL;
    ASSERT_EQ(btopen(u->btfile, 0, &o, &p, &u->tree, 0), 0);
    ASSERT_EQ(btopen(u->btfile, 0, &o, &p, &u->tree, 1), 0);
    ASSERT_EQ(btloaddir(u->tree), 0);
    u->pass = IX_HY_UPDATE;
  }
};

TEST_F(HybridTree, ValuesPutWhileBuildingAreFoundAndKeepTheOrder) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  // Ascending keys over many leaves, then keys out of order (below the append page's last key, inside the
  // range already written, below every key): each takes the full search instead of the page's end.
  std::vector<int> order;
  for (int i = 0; i < 3000; i += 2) order.push_back(i);
  for (int i : {1, 2999, 1501, 3, -0, 777}) order.push_back(i == 0 ? 2997 : i);
  order.push_back(5000);
  order.push_back(4001);
  ASSERT_NO_FATAL_FAILURE(put_all(order));
  // A second put of present keys overwrites their values in place: the key count does not change.
  const int64_t nkeys = u->tree->st->nkeys;
  ix_hykey_t *k = nullptr;
  ASSERT_EQ(ixhykeynew(u, key_of(1501).data(), &k), 0);
  k->val = val_of(9999);
  ASSERT_EQ(ixhyvalput(u, k), 0);
  std::free(k);
  EXPECT_EQ(u->tree->st->nkeys, nkeys);
  std::map<std::string, std::vector<uint8_t>> model;
  for (int i : order) {
    const ix_hyval_t v = val_of(i);
    model[key_of(i)] = bytes_of(&v, 24);
  }
  const ix_hyval_t nv = val_of(9999);
  model[key_of(1501)] = bytes_of(&nv, 24);
  EXPECT_EQ(nkeys, static_cast<int64_t>(model.size()));
  const auto got = walk(u->tree);
  ASSERT_EQ(got.size(), model.size());
  auto it = model.begin();
  for (size_t i = 0; i < got.size(); ++i, ++it) {
    ASSERT_EQ(got[i].first, it->first) << "the tree's order at " << i;
    ASSERT_EQ(got[i].second, it->second) << it->first;
  }
  for (const auto &[key, val] : model) {
    ix_hyval_t v;
    ASSERT_EQ(ixhyvalget(u, key.data(), 0, &v, nullptr), 0) << key;
    ASSERT_EQ(bytes_of(&v, 24), val);
  }
  ix_hyval_t v;
  EXPECT_EQ(ixhyvalget(u, key_of(4).data() + 0, 1, &v, nullptr), 0);
  EXPECT_EQ(ixhyvalget(u, key_of(3001).data(), 0, &v, nullptr), 1);
}

TEST_F(HybridTree, UpdateOpenFindsKeysOnLaterLeavesAndOverwritesInPlace) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  std::vector<int> order;
  for (int i = 0; i < 2000; ++i) order.push_back(2 * i);
  ASSERT_NO_FATAL_FAILURE(put_all(order));
  ASSERT_NO_FATAL_FAILURE(reopen_for_update());
  bt_tree_t *t = u->tree;
  bt_state_t *st = t->st;
  EXPECT_EQ(st->nkeys, 2000);
  // The first lookup searches and keeps its leaf; a key further on that leaf is found by the probe, a key
  // on a later leaf releases it and is found by the full search, whose leaf becomes the append page.
  ix_hypos_t pos;
  ix_hyval_t v;
  ASSERT_EQ(ixhyvalget(u, key_of(10).data(), 1, &v, &pos), 0);
  const uint32_t first = st->apppgno;
  ASSERT_NE(first, 0u);
  ASSERT_EQ(ixhyvalget(u, key_of(12).data(), 1, &v, &pos), 0);
  EXPECT_EQ(st->apppgno, first);
  EXPECT_EQ(bytes_of(&v, 24), bytes_of(&(const ix_hyval_t &)val_of(12), 24));
  ASSERT_EQ(ixhyvalget(u, key_of(3000).data(), 1, &v, &pos), 0);
  EXPECT_NE(st->apppgno, first);
  EXPECT_EQ(v.off, 1000u + 3000u);
  // A key below the page's last used entry is searched for, not placed after it.
  ASSERT_EQ(ixhyvalget(u, key_of(20).data(), 1, &v, &pos), 0);
  EXPECT_EQ(v.off, 1020u);
  EXPECT_EQ(ixhyvalget(u, key_of(21).data(), 1, &v, &pos), 1);
  // In place through the pass's set: the key count stays.
  ix_hykey_t *k = nullptr;
  ASSERT_EQ(ixhykeynew(u, key_of(3000).data(), &k), 0);
  k->val = val_of(1);
  ASSERT_EQ(ixhyvalset(u, k), 0);
  EXPECT_EQ(st->nkeys, 2000);
  // A key the pass found new is inserted; a key said to be present but absent is an internal error.
  std::memcpy(k->key, key_of(3001).data(), 8);
  k->flags = IX_HK_NEW;
  k->val = val_of(3001);
  ASSERT_EQ(ixhyvalset(u, k), 0);
  EXPECT_EQ(st->nkeys, 2001);
  std::memcpy(k->key, key_of(3003).data(), 8);
  k->flags = 0;
  EXPECT_EQ(ixhyvalset(u, k), IX_RC_UNSUPP);
  // Emptied: found with the empty value, still counted as a key of the tree.
  std::memcpy(k->key, key_of(40).data(), 8);
  ASSERT_EQ(ixhyvalclr(u, k), 0);
  ASSERT_EQ(ixhyvalget(u, key_of(40).data(), 0, &v, nullptr), 0);
  EXPECT_TRUE(ixhyisempty(v));
  EXPECT_EQ(bytes_of(&v, 24), bytes_of(&(const ix_hyval_t &)ixhyvalempty(), 24));
  std::memcpy(k->key, key_of(41).data(), 8);
  EXPECT_EQ(ixhyvalclr(u, k), IX_RC_UNSUPP);
  std::free(k);
  ASSERT_EQ(ixhybtsync(u, 0), 0);
  // The synchronised header counts the keys, and the first subtree's run reaches the last page.
  std::vector<uint8_t> page0(BT_HDRFIXED);
  ASSERT_EQ(ixfread(u->btfile, page0.data(), BT_HDRFIXED, 0), BT_HDRFIXED);
  bt_hdr_t hdr;
  std::memcpy(&hdr, page0.data(), sizeof hdr);
  bt_dirent_t e0;
  std::memcpy(&e0, page0.data() + BT_HDRENTS, sizeof e0);
  EXPECT_EQ(hdr.nkeys, 2001u);
  ASSERT_GE(hdr.dir.count, 1u);
  EXPECT_GE(e0.root + e0.npages, st->lastpg + 1);
  const auto got = walk(t);
  ASSERT_EQ(got.size(), 2001u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(got[1000].first, key_of(2000));
}

TEST_F(HybridTree, AnAppendOverAnExistingTreeLooksUpThenPutsAtTheKeptPlace) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  std::vector<int> order;
  for (int i = 0; i < 2000; ++i) order.push_back(2 * i);
  ASSERT_NO_FATAL_FAILURE(put_all(order));
  ASSERT_NO_FATAL_FAILURE(reopen_for_update());
  u->pass = IX_HY_APPEND;
  u->single = 1;
  // Key values in ascending order, one at a time: looked up (keeping the leaf), then stored at the place the
  // lookup kept: present ones in place, new ones inserted, splitting full leaves as they go.
  std::map<std::string, std::vector<uint8_t>> model;
  for (int i : order) {
    const ix_hyval_t v = val_of(i);
    model[key_of(i)] = bytes_of(&v, 24);
  }
  ix_hykey_t *k = nullptr;
  ASSERT_EQ(ixhykeynew(u, nullptr, &k), 0);
  for (int i = 1; i < 6000; i += (i % 3 == 0 ? 1 : 2)) {
    std::memcpy(k->key, key_of(i).data(), 8);
    ix_hyval_t old;
    const hs_rc_t rc = ixhyvalget(u, k->key, 1, &old, &k->pos);
    ASSERT_EQ(rc, model.count(key_of(i)) ? 0 : 1) << i;
    k->val = val_of(i + 7);
    ASSERT_EQ(ixhyvalput(u, k), 0) << i;
    model[key_of(i)] = bytes_of(&k->val, 24);
  }
  std::free(k);
  EXPECT_EQ(u->tree->st->nkeys, static_cast<int64_t>(model.size()));
  const auto got = walk(u->tree);
  ASSERT_EQ(got.size(), model.size());
  auto it = model.begin();
  for (size_t i = 0; i < got.size(); ++i, ++it) {
    ASSERT_EQ(got[i].first, it->first) << "the tree's order at " << i;
    ASSERT_EQ(got[i].second, it->second) << it->first;
  }
}

TEST_F(HybridTree, ClearingAtTheCursorWritesOnlyTheCursorsEntry) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  std::vector<int> order;
  for (int i = 0; i < 1000; ++i) order.push_back(i);
  ASSERT_NO_FATAL_FAILURE(put_all(order));
  ASSERT_NO_FATAL_FAILURE(reopen_for_update());
  bt_tree_t *t = u->tree;
  std::string five = key_of(5);
  bt_dbt_t k{five.data(), 8}, v;
  int32_t ex = 0;
  ASSERT_EQ(btseq(t, &k, &v, 1, &ex), 0);
  ASSERT_EQ(ixhyvalclrcur(u), 0);
  // The page held is another one than the cursor's (a lookup took a later leaf as its append page): the
  // clear is refused and nothing is written.
  k = bt_dbt_t{five.data(), 8};
  ASSERT_EQ(btseq(t, &k, &v, 1, &ex), 0);
  ix_hypos_t pos;
  ix_hyval_t hv;
  ASSERT_EQ(ixhyvalget(u, key_of(900).data(), 1, &hv, &pos), 0);
  EXPECT_EQ(ixhyvalclrcur(u), IX_RC_UNSUPP);
  btunpin(t->st);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(ixhyvalget(u, key_of(i).data(), 0, &hv, nullptr), 0);
    ASSERT_EQ(ixhyisempty(hv), i == 5) << i;
  }
}

// ---- ranges over the key tree --------------------------------------------------------------------------

TEST_F(HybridTree, RangesPassOverEmptyValues) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  // Keys 0..599; every key in 100..149 and every 7th key is empty.
  const int n = 600;
  auto empty = [](int i) { return (i >= 100 && i < 150) || i % 7 == 0; };
  std::vector<int> order;
  for (int i = 0; i < n; ++i) order.push_back(i);
  for (int i : order) {
    ix_hykey_t *k = nullptr;
    ASSERT_EQ(ixhykeynew(u, key_of(i).data(), &k), 0);
    k->val = empty(i) ? ixhyvalempty() : val_of(i);
    ASSERT_EQ(ixhyvalput(u, k), 0);
    std::free(k);
  }
  ASSERT_EQ(btclose(u->tree, -1, nullptr, 1), 0);
  u->tree = nullptr;
  // A reader's tree of worker 0.
  da_ixh_t *rf = nullptr;
  ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_HYB | DA_IXO_RDONLY, &rf), 0);
  ix_prefix_t p = u->hdr.prefix;
  p.kind = IX_KIND_GLOBAL;
  bt_openinfo_t o;
  o.options = BT_O_SHARED;
  bt_tree_t *t = nullptr;
  ASSERT_EQ(btopen(rf, 0, &o, &p, &t, 0), 0);
  ASSERT_EQ(btopen(rf, 0, &o, &p, &t, 1), 0);
  ix_hyrd_t rd;
  rd.hdr = u->hdr;
  rd.hdr.nempty = 1;
  rd.trees = &t;
  rd.workers = 1;
  uint8_t keybuf[8], hi[8];
  struct Case {
    const char *name;
    int lo;      // -1: no key
    int mode;    // the seek's mode
    int hikey;   // -1: open upward
    int hikind;
    int hilen;
    bool withempty;
    bool nempty;  // the header counts empty values
  } cases[] = {
      {"from an empty run up to 160", 95, IX_GE, 160, IX_LE, 8, false, true},
      {"below 160", 95, IX_GE, 160, IX_LT, 8, false, true},
      {"equal to a key with rows", 152, IX_GE, 152, IX_EQ, 8, false, true},
      {"equal to an empty key", 105, IX_GE, 105, IX_EQ, 8, false, true},
      {"strictly above a present key", 151, IX_GT, 170, IX_LE, 8, false, true},
      {"strictly above a key followed by empties", 99, IX_GT, 200, IX_LT, 8, false, true},
      {"first key open upward", -1, IX_GE, -1, 0, 0, false, true},
      {"empties delivered", 95, IX_GE, 160, IX_LE, 8, true, true},
      {"no empty values counted", 95, IX_GE, 110, IX_LE, 8, false, false},
      {"a prefix bound", 300, IX_GE, 31, IX_LE, 6, false, true},  // every key beginning with K00003
      {"past the last key", 700, IX_GE, -1, 0, 0, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ix_hyrng_t r;
    r.key = keybuf;
    r.withempty = c.withempty;
    rd.hdr.nempty = c.nempty ? 1 : 0;
    std::string hk;
    if (c.hikey >= 0) {
      hk = c.hilen == 8 ? key_of(c.hikey) : key_of(c.hikey * 10).substr(0, 6);
      std::memcpy(hi, hk.data(), hk.size());
      r.hikey = hi;
      r.hikind = c.hikind;
      r.hilen = c.hilen;
    }
    // The brute force: keys from the start in order, passing over empties when they are counted and not
    // delivered, within the bound.
    std::vector<std::string> want;
    const std::string lo = c.lo >= 0 ? key_of(c.lo) : std::string();
    for (int i = 0; i < n; ++i) {
      const std::string key = key_of(i);
      if (c.lo >= 0 && (key < lo || (c.mode == IX_GT && key == lo))) continue;
      if (empty(i) && c.nempty && !c.withempty) continue;
      if (c.hikey >= 0) {
        const int cmp = std::memcmp(key.data(), hk.data(), hk.size());
        const bool in = c.hikind == IX_EQ ? cmp == 0 : c.hikind == IX_LT ? cmp < 0 : cmp <= 0;
        if (!in) break;
      }
      want.push_back(key);
    }
    std::vector<std::string> got;
    int32_t exact = -1;
    hs_rc_t rc = ixhyseek(&rd, 0, &r, c.lo >= 0 ? lo.data() : nullptr, c.mode, &exact);
    while (rc == 0) {
      got.emplace_back(reinterpret_cast<char *>(keybuf), 8);
      const int i = std::stoi(got.back().substr(1));
      const ix_hyval_t v = empty(i) ? ixhyvalempty() : val_of(i);
      ASSERT_EQ(bytes_of(&r.val, 24), bytes_of(&v, 24)) << got.back();
      ASSERT_LE(got.size(), static_cast<size_t>(n));
      rc = ixhynext(&rd, 0, &r);
    }
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(r.positioned, 0);
    EXPECT_EQ(got, want);
    if (c.mode == IX_GT) {
      EXPECT_EQ(exact, 0);
    }
    if (c.lo == 152) {
      EXPECT_EQ(exact, 1);
    }
  }
  EXPECT_EQ(btclose(t, -1, nullptr, 1), 0);
  EXPECT_EQ(daclidx(rf, 0), 0);
}

// ---- the duplicate lookup and the statistics ------------------------------------------------------------

TEST_F(HybridTree, UniqueLookupAgainstStoredAndPendingKeys) {
  ASSERT_NO_FATAL_FAILURE(make(100, 0x241));
  ASSERT_NO_FATAL_FAILURE(put_all({}));
  auto store = [&](int i, int64_t row) {
    ix_hykey_t *k = nullptr;
    ASSERT_EQ(ixhykeynew(u, key_of(i).data(), &k), 0);
    k->val = ixhyval1(row, 100);
    ASSERT_EQ(ixhyvalput(u, k), 0);
    std::free(k);
  };
  store(1, 11);
  store(2, 0);  // emptied
  store(3, 250);
  // Pending: key 4 at row 40, key 5 at row 50 (the current record).
  ix_hykey_t *p4 = nullptr, *p5 = nullptr;
  ASSERT_EQ(ixhykeynew(u, key_of(4).data(), &p4), 0);
  p4->val = ixhyval1(40, 100);
  ASSERT_EQ(ixhykeyadd(u, p4), p4);
  ASSERT_EQ(ixhykeynew(u, key_of(5).data(), &p5), 0);
  p5->val = ixhyval1(50, 100);
  u->cur = p5;
  struct Case {
    const char *name;
    int key;
    int64_t row;
    hs_rc_t rc;
    int64_t existing;
  } cases[] = {
      {"stored, same row", 1, 11, 0, -1},
      {"stored, another row", 1, 12, IX_RC_DUP, 11},
      {"stored, no row given", 3, 0, IX_RC_DUP, 250},
      {"emptied", 2, 7, 0, -1},
      {"absent", 6, 7, 0, -1},
      {"pending, same row", 4, 40, 0, -1},
      {"pending, another row", 4, 41, IX_RC_DUP, 40},
      {"pending, no row given", 4, 0, IX_RC_DUP, 40},
      {"current record, another row", 5, 51, IX_RC_DUP, 50},
  };
  for (const Case &c : cases) {
    int64_t ex = -1;
    EXPECT_EQ(ixhyuniq(u, key_of(c.key).data(), c.row, &ex), c.rc) << c.name;
    EXPECT_EQ(ex, c.existing) << c.name;
  }
  // Through the component record, as the front end calls it.
  int64_t ex = -1;
  EXPECT_EQ(h->ctx->main.lookup(u, key_of(3).data(), 9, &ex), IX_RC_DUP);
  // Restart after a failed append: keys below the checkpoint were indexed before; only they pass unchecked.
  u->restart = 1;
  u->hdr.state = IX_HY_RESUMABLE;
  ASSERT_EQ(ixhyckput(u, key_of(2).data()), 0);
  ASSERT_EQ(ixhyckget(u), 0);
  EXPECT_EQ(ixhyuniq(u, key_of(1).data(), 12, &ex), 0);
  EXPECT_EQ(ixhyuniq(u, key_of(3).data(), 12, &ex), IX_RC_DUP);
  u->restart = 0;
  u->hdr.state = IX_HY_OK;
  // The statistics: the first and last key values with rows.
  u->hdr.nvalues = 3;
  uint8_t lo[8] = {}, hi[8] = {};
  bt_stat_t st;
  st.low = lo;
  st.high = hi;
  ASSERT_EQ(ixhystat(u, &st), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(lo), 8), key_of(1));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(hi), 8), key_of(3));
  u->hdr.nvalues = 0;
  std::memset(lo, 'x', 8);
  ASSERT_EQ(ixhystat(u, &st), 0);
  EXPECT_EQ(lo[0], 'x') << "no key values: the buffers are left alone";
}

// ---- creation refused, abort, enciphered tables --------------------------------------------------------

TEST_F(HybridFile, AbortOfACreationLeavesTheIndexDamaged) {
  ASSERT_NO_FATAL_FAILURE(make(8192));
  ASSERT_EQ(h->IXABORT(h), 0);
  h = nullptr;
  da_ixh_t *f = nullptr;
  ASSERT_EQ(daopidx(fid, "ix", 2, DA_IXO_RDONLY | 0x40, &f), 0);
  ix_hyhdr_t hd;
  ASSERT_EQ(ixfread(f, &hd, IX_HY_HDRLEN, 0), IX_HY_HDRLEN);
  EXPECT_EQ(hd.state, IX_HY_DAMAGED);
  EXPECT_EQ(daclidx(f, 0), 0);
}

TEST_F(HybridFile, NoKeyValueInTheClearOnAnEncipheredTable) {
  static const char access[] = "an index key of some length";
  uint8_t strongkey[64];
  for (int k = 0; k < 64; ++k) strongkey[k] = static_cast<uint8_t>(k * 11 + 5);
  da_openreq_t r = datest::request("enc", 1);
  std::memcpy(r.conv, "STRONGEN", 8);
  r.options = DA_OPT_STRONG;
  r.blockvals[0] = DA_CRY_AES;
  r.acclen = static_cast<int32_t>(sizeof access - 1);
  std::memcpy(r.access, access, sizeof access - 1);
  std::memcpy(r.strongkey, strongkey, 64);
  r.dmrows = 100;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  da_namestr_t v[1];
  v[0].name = "ID";
  v[0].namelen = 2;
  v[0].type = DA_VT_NUM;
  v[0].nlng = v[0].nlng2 = 8;
  v[0].nvar0 = 1;
  v[0].npos = 0;
  ASSERT_EQ(dadefvars(fid, 1, v), 0);
  ASSERT_NE(fid->cipher, nullptr);
  ASSERT_EQ(ixcreat(fid, &ix, 0x240, 1, kId, nullptr, nullptr, 100, &h), 0);
  u = static_cast<ix_hyupd_t *>(h->ctx->main.obj);
  ASSERT_TRUE(ixhycrypt(u));
  // Key values with a pattern no file holds by chance, many leaves of them, and a checkpoint key.
  std::vector<std::string> keys;
  for (int i = 0; i < 1500; ++i) {
    char b[9];
    std::snprintf(b, sizeof b, "Zq%06d", i);
    keys.emplace_back(b, 8);
  }
  for (const std::string &s : keys) {
    ix_hykey_t *k = nullptr;
    ASSERT_EQ(ixhykeynew(u, s.data(), &k), 0);
    k->val = val_of(7);
    ASSERT_EQ(ixhyvalput(u, k), 0);
    std::free(k);
  }
  ASSERT_EQ(ixhyckput(u, keys[700].data()), 0);
  ASSERT_EQ(ixhybtsync(u, 0), 0);
  ASSERT_EQ(btclose(u->tree, -1, nullptr, 1), 0);
  u->tree = nullptr;
  u->pass = IX_HY_IDLE;
  ASSERT_EQ(h->IXABORT(h), 0);
  h = nullptr;
  ASSERT_EQ(darclos(fid), 0);
  fid = nullptr;
  int seen = 0;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::vector<uint8_t> b = datest::file_bytes(e.path().string());
    const std::string s(b.begin(), b.end());
    ++seen;
    EXPECT_EQ(s.find("Zq000"), std::string::npos) << e.path();
    EXPECT_EQ(s.find("Zq0007"), std::string::npos) << e.path();
  }
  EXPECT_GE(seen, 3);
}

}  // namespace
