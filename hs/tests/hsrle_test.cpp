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
