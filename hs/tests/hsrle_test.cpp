// Run-length codecs (escape codec for rows, control-byte codec for blocks) and the value helpers: exact
// encodings, expander results at the edges of the output, and malformed input.
#include <gtest/gtest.h>

#include <cstring>

#include "codec_blocks.h"
#include "hsbrev.h"
#include "hscodecconst.h"
#include "hsmisslet.h"
#include "hsrlc2.h"
#include "hsrle.h"

using codec_blocks::Bytes;

namespace {

Bytes rep(size_t n, uint8_t b) { return Bytes(n, b); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const auto &p : parts) r.insert(r.end(), p.begin(), p.end());
  return r;
}
Bytes str(const char *s) { return Bytes(s, s + std::strlen(s)); }

using Codec = int64_t (*)(int, void *, const void *, int64_t, int64_t);

// Compresses with ample room and checks that expansion gives the text back.
Bytes compress(Codec codec, const Bytes &text) {
  Bytes out(text.size() * 2 + 64);
  int64_t r = codec(0, out.data(), text.data(), out.size(), text.size());
  EXPECT_GE(r, 0);
  out.resize(r < 0 ? 0 : r);
  Bytes back(text.size());
  EXPECT_EQ(codec(1, back.data(), out.data(), back.size(), out.size()), static_cast<int64_t>(text.size()));
  EXPECT_EQ(back, text);
  return out;
}

struct Golden {
  const char *name;
  Bytes text;
  Bytes code;
};

}  // namespace

TEST(HsRle, GoldenEncodings) {
  const Golden cases[] = {
      {"empty", {}, {}},
      {"run of three then a literal", str("AAAB"), {0x19, 0xC2, 'A', 'B'}},
      {"two equal bytes stay literal", str("AA"), str("AA")},
      {"single escape byte", {0x19}, {0x19, 0x00}},
      {"three escape bytes", {0x19, 0x19, 0x19}, {0x19, 0xC2, 0x19}},
      {"two escape bytes", {0x19, 0x19}, {0x19, 0x00, 0x19, 0x00}},
      {"3 blanks", rep(3, ' '), {0x19, 0x03}},
      {"129 blanks", rep(129, ' '), {0x19, 0x81}},
      {"130 blanks", rep(130, ' '), {0x19, 0x81, ' '}},
      {"132 blanks", rep(132, ' '), {0x19, 0x81, 0x19, 0x03}},
      {"3 zeros", rep(3, 0), {0x19, 130}},
      {"66 zeros", rep(66, 0), {0x19, 193}},
      {"67 zeros", rep(67, 0), {0x19, 193, 0x00}},
      {"69 zeros", rep(69, 0), {0x19, 193, 0x19, 130}},
      {"63 other", rep(63, 'x'), {0x19, 254, 'x'}},
      {"64 other", rep(64, 'x'), {0x19, 254, 'x', 'x'}},
      {"66 other", rep(66, 'x'), {0x19, 254, 'x', 0x19, 194, 'x'}},
      {"mixed", cat({str("ab"), rep(5, ' '), {0x19}, rep(4, 0)}), {'a', 'b', 0x19, 5, 0x19, 0, 0x19, 131}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compress(hsrle, c.text), c.code);
  }
}

TEST(HsRle, CompressReportsShortOutput) {
  Bytes out(3);
  Bytes text = str("AAAB");
  EXPECT_EQ(hsrle(0, out.data(), text.data(), 3, 4), -4);
  EXPECT_EQ(hsrle(0, out.data(), text.data(), 0, 4), -4);
  Bytes esc = {'a', 0x19};
  EXPECT_EQ(hsrle(0, out.data(), esc.data(), 2, 2), -2);  // the escape needs two bytes
}

TEST(HsRle, ExpandResultsAtTheEndOfTheOutput) {
  Bytes code = {0x19, 5, 'x'};  // 5 blanks and one byte
  Bytes out(16, 0xEE);
  EXPECT_EQ(hsrle(1, out.data(), code.data(), 10, 3), 6);  // input ends first
  EXPECT_EQ(hsrle(1, out.data(), code.data(), 6, 3), 6);   // both end together
  EXPECT_EQ(hsrle(1, out.data(), code.data(), 5, 3), -(5 + 1));
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(hsrle(1, out.data(), code.data(), 4, 3), -(4 + 3));  // run cut: fills the output, counts as unread
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{' ', ' ', ' ', ' ', 0xEE}));
  EXPECT_EQ(hsrle(1, out.data(), code.data(), 0, 3), -(0 + 3));
  // The expander accepts counts the compressor never writes: 64 copies, 1 and 2 blanks.
  Bytes wide = {0x19, 255, 'q', 0x19, 1, 0x19, 2};
  Bytes big(70);
  ASSERT_EQ(hsrle(1, big.data(), wide.data(), big.size(), wide.size()), 67);
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 67), cat({rep(64, 'q'), rep(3, ' ')}));
}

TEST(HsRle, MalformedInput) {
  Bytes out(100);
  const Bytes cases[] = {{0x19}, {'a', 0x19}, {0x19, 200}, {'z', 0x19, 255}};
  for (const auto &c : cases) EXPECT_EQ(hsrle(1, out.data(), c.data(), out.size(), c.size()), HS_CODEC_MALFORMED);
  Bytes one = {1};
  EXPECT_EQ(hsrle(1, out.data(), one.data(), 10, -1), HS_CODEC_MALFORMED);
  EXPECT_EQ(hsrle(1, nullptr, one.data(), 10, 1), HS_CODEC_MALFORMED);
}

namespace {

// Byte-at-a-time forms of the escape codec, kept plain so the word-at-a-time code can be checked against them.
int64_t ref_compress(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
  auto put = [&](uint8_t b) { d[o++] = b; };
  while (i < n) {
    uint8_t b = s[i];
    if (i + 2 < n && s[i + 1] == b && s[i + 2] == b) {
      int64_t limit = b == 0x20 ? 129 : b == 0 ? 66 : 63, run = 3;
      while (run < limit && i + run < n && s[i + run] == b) ++run;
      int64_t size = b == 0x20 || b == 0 ? 2 : 3;
      if (o + size > cap) return -n;
      put(0x19);
      put(static_cast<uint8_t>(b == 0x20 ? run : b == 0 ? run + 127 : run + 191));
      if (size == 3) put(b);
      i += run;
    } else if (b == 0x19) {
      if (o + 2 > cap) return -n;
      put(0x19);
      put(0);
      ++i;
    } else {
      int64_t j = i + 1;
      while (j < n && s[j] != 0x19 && !(j + 2 < n && s[j + 1] == s[j] && s[j + 2] == s[j])) ++j;
      if (o + (j - i) > cap) return -n;
      while (i < j) put(s[i++]);
    }
  }
  return o;
}

int64_t ref_expand(uint8_t *d, const uint8_t *s, int64_t cap, int64_t n) {
  int64_t i = 0, o = 0;
  while (i < n) {
    if (o == cap) return -(cap + (n - i));
    if (s[i] != 0x19) {
      d[o++] = s[i++];
      continue;
    }
    if (i + 1 >= n) return HS_CODEC_MALFORMED;
    uint8_t c = s[i + 1];
    if (c >= 194 && i + 2 >= n) return HS_CODEC_MALFORMED;
    int64_t count = c == 0 ? 1 : c <= 129 ? c : c <= 193 ? c - 127 : c - 191;
    uint8_t value = c == 0 ? 0x19 : c <= 129 ? 0x20 : c <= 193 ? 0 : s[i + 2];
    for (int64_t k = 0; k < count; ++k) {
      if (o == cap) return -(cap + (n - i));
      d[o++] = value;
    }
    i += c >= 194 ? 3 : 2;
  }
  return o;
}

// Text with runs of every kind around the length limits, escape bytes alone and in runs, and short plain
// stretches, so items start at every offset within a word.
Bytes run_text(codec_blocks::Rng &r, size_t n) {
  static const uint8_t values[] = {0x20, 0x00, 0x19, 'A', 0xFF};
  Bytes b;
  while (b.size() < n) {
    switch (r.below(4)) {
      case 0: {
        static const uint32_t lens[] = {1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 62, 63, 64, 65, 66, 67, 128, 129, 130, 200};
        b.insert(b.end(), lens[r.below(20)], values[r.below(5)]);
        break;
      }
      case 1:
        b.push_back(0x19);
        break;
      default:
        for (uint32_t k = r.below(20); k > 0; --k) b.push_back(static_cast<uint8_t>(r.below(4) == 0 ? r.next() : 'a' + r.below(3)));
    }
  }
  b.resize(n);
  return b;
}

// Runs one direction of the codec and the reference into guarded buffers of the given capacity; the result,
// the output the result covers, and the bytes past the capacity must agree.
void check_same(int expand, const Bytes &in, int64_t cap) {
  constexpr size_t GUARD = 40;
  Bytes got(cap + GUARD, 0xA5), want(cap + GUARD, 0xA5);
  int64_t r = hsrle(expand, got.data(), in.data(), cap, in.size());
  int64_t w = expand ? ref_expand(want.data(), in.data(), cap, in.size())
                     : ref_compress(want.data(), in.data(), cap, in.size());
  ASSERT_EQ(r, w) << "expand " << expand << " capacity " << cap << " input " << in.size();
  int64_t covered = r >= 0 ? r : expand && r != HS_CODEC_MALFORMED ? cap : 0;
  ASSERT_TRUE(std::equal(got.begin(), got.begin() + covered, want.begin()))
      << "expand " << expand << " capacity " << cap << " input " << in.size();
  ASSERT_EQ(Bytes(got.begin() + cap, got.end()), Bytes(GUARD, 0xA5)) << "written past the capacity " << cap;
}

}  // namespace

// The codec's wide and narrow steps, each held to the reference.
class HsRleSteps : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { before_ = hsrlewide(GetParam()); }
  void TearDown() override { hsrlewide(before_); }
  int before_ = 1;
};
INSTANTIATE_TEST_SUITE_P(WideAndNarrow, HsRleSteps, testing::Values(1, 0));

TEST_P(HsRleSteps, MatchesByteAtATimeCodecOnRandomInput) {
  codec_blocks::Rng r(29);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    size_t n = round < 100 ? r.below(40) : r.below(3000);
    Bytes text = run_text(r, n);
    Bytes code(2 * n + 16);
    int64_t m = ref_compress(code.data(), text.data(), code.size(), n);
    ASSERT_GE(m, 0);
    code.resize(m);
    // Compress at every capacity cut near the full length and a few far below it.
    for (int64_t cap = m + 20; cap >= 0 && cap >= m - 40; --cap) check_same(0, text, cap);
    for (int64_t cap : {int64_t{0}, m / 3, m / 2}) check_same(0, text, cap);
    // Expand the exact code at every capacity near the text length, and a few far below it.
    for (int64_t cap = static_cast<int64_t>(n) + 20; cap >= 0 && cap >= static_cast<int64_t>(n) - 150; --cap)
      check_same(1, code, cap);
    for (int64_t cap : {int64_t{0}, int64_t{1}, m / 2}) check_same(1, code, cap);
    // Code cut at every length near its end, many of them inside an escape.
    for (int64_t len = m; len >= 0 && len >= m - 12; --len) check_same(1, Bytes(code.begin(), code.begin() + len), n + 8);
    // Arbitrary code: the run text itself read as code holds counts of every kind and stray escapes.
    check_same(1, text, 4 * n + 64);
    check_same(1, text, n);
  }
}

// Runs whose length is near the item limits or a multiple of 64, starting at the start of the input or after
// plain bytes, with enough text after them that the codec takes its fastest path over them.
TEST_P(HsRleSteps, LongRunsAtEveryLimitMatchTheByteAtATimeCodec) {
  codec_blocks::Rng r(67);
  for (uint8_t value : {uint8_t{' '}, uint8_t{0}, uint8_t{'A'}, uint8_t{0x19}}) {
    for (size_t lead : {0, 1, 2, 31, 63, 64, 65}) {
      for (size_t len : {3, 60, 62, 63, 64, 65, 66, 67, 127, 128, 129, 130, 131, 192, 200}) {
        SCOPED_TRACE(testing::Message() << "value " << int{value} << " lead " << lead << " run " << len);
        Bytes text;
        for (size_t k = 0; k < lead; ++k) text.push_back(static_cast<uint8_t>('a' + k % 3));
        text.insert(text.end(), len, value);
        for (size_t k = 0; k < 400; ++k) text.push_back(static_cast<uint8_t>(r.below(4) == 0 ? r.next() : 'a' + r.below(3)));
        check_same(0, text, 2 * text.size() + 16);
        Bytes code(2 * text.size() + 16);
        int64_t m = ref_compress(code.data(), text.data(), code.size(), text.size());
        ASSERT_GE(m, 0);
        code.resize(m);
        check_same(1, code, text.size());
        check_same(1, code, text.size() + 300);
      }
    }
  }
}

TEST(HsRlc2, GoldenEncodings) {
  const Golden cases[] = {
      {"empty", {}, {}},
      {"single byte", str("A"), {0x80, 'A'}},
      {"two bytes", str("AB"), {0x81, 'A', 'B'}},
      {"17 zeros", rep(17, 0), {0xFF}},
      {"18 zeros", rep(18, 0), {0x70, 0x01}},
      {"20 zeros", rep(20, 0), {0x70, 0x03}},
      {"1040 zeros", rep(1040, 0), {0x73, 0xFF}},
      {"1041 zeros", rep(1041, 0), {0x73, 0xFF, 0x80, 0x00}},
      {"1042 zeros", rep(1042, 0), {0x73, 0xFF, 0xF0}},
      {"5 blanks", rep(5, ' '), {0xE3}},
      {"40 blanks", rep(40, ' '), {0x60, 23}},
      {"5 bytes 0x40", rep(5, 0x40), {0xD3}},
      {"40 bytes 0x40", rep(40, 0x40), {0x50, 23}},
      {"last two bytes never start a run", rep(2, 0), {0x81, 0, 0}},
      {"two zeros then a byte", cat({rep(2, 0), str("X")}), {0xF0, 0x80, 'X'}},
      {"two blanks inside", str("x  y"), {0x80, 'x', 0xE0, 0x80, 'y'}},
      {"two other bytes are no run", str("xAAy"), {0x83, 'x', 'A', 'A', 'y'}},
      {"3 other", str("AAA"), {0xC0, 'A'}},
      {"18 other", rep(18, 'A'), {0xCF, 'A'}},
      {"19 other", rep(19, 'A'), {0x40, 0x01, 'A'}},
      {"1041 other", rep(1041, 'A'), {0x43, 0xFF, 'A'}},
      {"1042 other", rep(1042, 'A'), {0x43, 0xFF, 'A', 0x80, 'A'}},
      {"1043 other", rep(1043, 'A'), {0x43, 0xFF, 'A', 0x81, 'A', 'A'}},
      {"1044 other", rep(1044, 'A'), {0x43, 0xFF, 'A', 0xC0, 'A'}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compress(hsrlc2, c.text), c.code);
  }
}

TEST(HsRlc2, LiteralGroups) {
  Bytes r = codec_blocks::random_bytes(40000, 5);
  // Random bytes with no three equal in a row and no two equal special bytes in a row.
  for (size_t i = 2; i < r.size(); ++i)
    if ((r[i] == r[i - 1] && (r[i] == r[i - 2] || r[i] == 0 || r[i] == 0x20 || r[i] == 0x40))) r[i] ^= 1;
  for (size_t n : {64, 65, 16447, 16448, 16447 + 65, 2 * 16447 + 1}) {
    SCOPED_TRACE(n);
    Bytes text(r.begin(), r.begin() + n);
    Bytes code = compress(hsrlc2, text);
    Bytes want;
    size_t left = n, at = 0;
    while (left > 0) {
      size_t k = std::min<size_t>(left, 16447);
      if (k >= 65) {
        want.push_back(static_cast<uint8_t>((k - 64) >> 8));
        want.push_back(static_cast<uint8_t>(k - 64));
      } else {
        want.push_back(static_cast<uint8_t>(0x80 | (k - 1)));
      }
      want.insert(want.end(), text.begin() + at, text.begin() + at + k);
      at += k;
      left -= k;
    }
    EXPECT_EQ(code, want);
  }
}

TEST(HsRlc2, CompressReportsShortOutput) {
  Bytes text = cat({rep(20, 0), codec_blocks::random_bytes(100, 3)});
  Bytes out(text.size());
  // The run item fits (2 bytes); the 100 literals (102 bytes) do not: 100 bytes unconsumed minus 103.
  EXPECT_EQ(hsrlc2(0, out.data(), text.data(), 103, 120), -3);
  EXPECT_EQ(hsrlc2(0, out.data(), text.data(), 104, 120), 104);
  Bytes r = codec_blocks::random_bytes(100, 4);
  EXPECT_EQ(hsrlc2(0, out.data(), r.data(), 100, 100), 0);
  // With a capacity below the input the result never looks like a length.
  EXPECT_EQ(hsrlc2(0, out.data(), r.data(), 10, 100), 0);
}

TEST(HsRlc2, ExpandResultsAtTheEndOfTheOutput) {
  Bytes code = {0x70, 0x03, 0x81, 'a', 'b'};  // 20 zeros, "ab"
  Bytes out(30, 0xEE);
  EXPECT_EQ(hsrlc2(1, out.data(), code.data(), 30, 5), 22);
  EXPECT_EQ(hsrlc2(1, out.data(), code.data(), 22, 5), 22);
  EXPECT_EQ(hsrlc2(1, out.data(), code.data(), 21, 5), -18);  // literal item does not fit: 3 unread - 21
  EXPECT_EQ(hsrlc2(1, out.data(), code.data(), 20, 5), -17);  // output full with 3 bytes unread
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(hsrlc2(1, out.data(), code.data(), 19, 5), -14);  // the run does not fit and is not written
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(hsrlc2(1, out.data(), code.data(), 1, 5), -1);    // never a non-negative result
  // The expander accepts lengths the compressor never writes.
  Bytes wide = {0x7F, 0xFF, 0x4F, 0xFF, 'q'};
  Bytes big(4112 + 4113);
  ASSERT_EQ(hsrlc2(1, big.data(), wide.data(), big.size(), wide.size()), 4112 + 4113);
  EXPECT_EQ(big, cat({rep(4112, 0), rep(4113, 'q')}));
}

TEST(HsRlc2, MalformedInput) {
  Bytes out(20000);
  const Bytes cases[] = {{0x70}, {0xC0}, {0x40, 0x01}, {0x85, 1, 2}, {0x00}, cat({{0x00, 0x00}, rep(63, 1)}),
                         {0x81, 'a', 'b', 0x3F}};
  for (const auto &c : cases) EXPECT_EQ(hsrlc2(1, out.data(), c.data(), out.size(), c.size()), HS_CODEC_MALFORMED);
  EXPECT_EQ(hsrlc2(1, out.data(), cases[0].data(), -1, 1), HS_CODEC_MALFORMED);
}

TEST(HsValue, ByteReversal) {
  for (size_t n : {0, 1, 2, 3, 8, 9}) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i + 1);
    Bytes want(b.rbegin(), b.rend());
    hsbrev(b.data(), n);
    EXPECT_EQ(b, want) << n;
  }
}

TEST(HsValue, MissingValueLetters) {
  auto bits = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  };
  EXPECT_EQ(bits(hsmisslet('.')), 0xFFFFD10000000000ULL);
  EXPECT_EQ(bits(hsmisslet('B')), 0xFFFFBD0000000000ULL);
  EXPECT_EQ(bits(hsmisslet('b')), bits(hsmisslet('B')));
  EXPECT_EQ(bits(hsmisslet('Z')), 0xFFFFA50000000000ULL);
  EXPECT_EQ(bits(hsmisslet('_')), 0xFFFFD20000000000ULL);
  EXPECT_EQ(bits(hsmisslet('-')), bits(hsmisslet('_')));
  for (int other : {int{'?'}, int{'0'}, int{' '}, 0, 0x80, int{'['}, int{'@'}}) EXPECT_EQ(bits(hsmisslet(other)), bits(hsmisslet('.'))) << other;
  // The top bytes of the value as it lies in memory on this little-endian platform.
  double b = hsmisslet('b');
  const auto *p = reinterpret_cast<const uint8_t *>(&b);
  EXPECT_EQ(p[7], 0xFF);
  EXPECT_EQ(p[6], 0xFF);
  EXPECT_EQ(p[5], 0xBD);
}
