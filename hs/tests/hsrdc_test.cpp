// Dictionary codecs: exact RDC and LZW encodings, the limits where they give up, and coding errors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec_blocks.h"
#include "hslzw.h"
#include "hsrdc.h"

using codec_blocks::Bytes;

namespace {

Bytes str(const char *s) { return Bytes(s, s + std::strlen(s)); }

// An RDC context with its work buffer, freed at the end of the test.
struct Rdc {
  hs_rdc_t ctx{};
  Rdc() { EXPECT_EQ(hsrdcalloc(&ctx), HS_OK); }
  ~Rdc() { hsrdcfree(&ctx); }

  // Returns the result; `code` holds the code when it is 0.
  int compress(const Bytes &text, Bytes *code) {
    code->assign(text.size(), 0);
    ctx.text = const_cast<uint8_t *>(text.data());
    ctx.textlen = static_cast<int64_t>(text.size());
    ctx.code = code->data();
    int r = hsrdc_compress(&ctx);
    if (r == 0) code->resize(ctx.codelen);
    return r;
  }
  int expand(const Bytes &code, int64_t capacity, Bytes *text) {
    text->assign(capacity, 0);
    ctx.code = const_cast<uint8_t *>(code.data());
    ctx.codelen = static_cast<int64_t>(code.size());
    ctx.text = text->data();
    ctx.textlen = capacity;
    int r = hsrdc_decompress(&ctx);
    if (r == 0) text->resize(ctx.textlen);
    return r;
  }
};

// An LZW context prepared for use, released at the end of the test.
struct Lzw {
  hs_lzw_t ctx{};
  Lzw() {
    ctx.operation = HSLZW_PREPARE;
    EXPECT_EQ(hslzw(&ctx, nullptr, -1), HS_OK);
  }
  ~Lzw() {
    ctx.operation = HSLZW_RELEASE;
    hslzw(&ctx, nullptr, -1);
  }
  hs_rc_t encode(const Bytes &text, Bytes *code) {
    code->assign(text.size(), 0);
    ctx.operation = HSLZW_ENCODE;
    ctx.in = text.data();
    ctx.out = code->data();
    ctx.length = static_cast<int64_t>(text.size());
    hs_rc_t rc = hslzw(&ctx, nullptr, -1);
    code->resize(ctx.result);
    return rc;
  }
  hs_rc_t decode(const Bytes &code, int64_t capacity, Bytes *text) {
    text->assign(capacity, 0);
    ctx.operation = HSLZW_DECODE;
    ctx.in = code.data();
    ctx.out = text->data();
    ctx.length = capacity;
    ctx.result = static_cast<int64_t>(code.size());
    hs_rc_t rc = hslzw(&ctx, nullptr, -1);
    if (rc == HS_OK) text->resize(ctx.length);
    return rc;
  }
};

// Packs codes of the given widths from bit 0 upward after a code size byte.
Bytes pack(uint8_t size, std::initializer_list<std::pair<unsigned, int>> codes) {
  Bytes b = {size};
  uint64_t acc = 0;
  int bits = 0;
  for (auto [code, width] : codes) {
    acc |= static_cast<uint64_t>(code) << bits;
    bits += width;
    while (bits >= 8) {
      b.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) b.push_back(static_cast<uint8_t>(acc));
  return b;
}

}  // namespace

TEST(HsRdc, GoldenEncodings) {
  struct Case {
    const char *name;
    Bytes text;
    Bytes code;
  } cases[] = {
      {"19 equal bytes: a control word and a long run", Bytes(19, 'A'), {0x80, 0x00, 0x10, 0x00, 'A'}},
      {"literals, a short copy and a short run",
       str("abcdabcdQQQQQQQQQQQQ"),
       {0x0C, 0x00, 'a', 'b', 'c', 'd', 0x41, 0x00, 0x09, 'Q'}},
      {"a second control word, a long copy and a long run", [] {
         Bytes t = str("ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP");
         t.insert(t.end(), 100, 'Z');
         return t;
       }(),
       [] {
         Bytes c = {0x00, 0x00};
         for (char ch = 'A'; ch <= 'P'; ++ch) c.push_back(static_cast<uint8_t>(ch));
         Bytes tail = {0xC0, 0x00, 0x2D, 0x00, 0x00, 0x11, 0x05, 'Z'};
         c.insert(c.end(), tail.begin(), tail.end());
         return c;
       }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rdc rdc;
    Bytes code, back;
    ASSERT_EQ(rdc.compress(c.text, &code), 0);
    EXPECT_EQ(code, c.code);
    ASSERT_EQ(rdc.expand(code, c.text.size(), &back), 0);
    EXPECT_EQ(back, c.text);
  }
}

TEST(HsRdc, StoresWhatDoesNotShrink) {
  Rdc rdc;
  Bytes code;
  Bytes short_text(18, 'A');
  EXPECT_EQ(rdc.compress(short_text, &code), 1);
  EXPECT_EQ(rdc.ctx.codelen, 18);
  EXPECT_EQ(rdc.compress(codec_blocks::random_bytes(2000, 7), &code), 1);
  EXPECT_EQ(rdc.ctx.codelen, 2000);
  // 100 distinct-ish bytes: the first group check finds the code within 48 bytes of the text.
  EXPECT_EQ(rdc.compress(codec_blocks::random_bytes(100, 8), &code), 1);
  Bytes empty;
  EXPECT_EQ(rdc.compress(empty, &code), 1);
  EXPECT_EQ(rdc.ctx.codelen, 0);
}

TEST(HsRdc, ExpansionLengthErrors) {
  Rdc rdc;
  Bytes code, back;
  ASSERT_EQ(rdc.compress(Bytes(19, 'A'), &code), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(rdc.expand(code, 18, &back), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("- INTERNAL CODING ERROR: hsrdc_decompress() GIVEN INSUFFICIENT RECORD LENGTH 18\n"),
            std::string::npos)
      << out;

  Bytes text = str("qqqqrrrrrrrrrrrrrrr");  // two short runs
  ASSERT_EQ(rdc.compress(text, &code), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(rdc.expand(code, 18, &back), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("- INTERNAL CODING ERROR: RDC GIVEN INSUFFICIENT RECORD LENGTH 18\n"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  rdc.ctx.codelen = -1;
  rdc.ctx.textlen = 5;
  EXPECT_EQ(hsrdc_decompress(&rdc.ctx), -1);
  rdc.ctx.textlen = -3;
  EXPECT_EQ(hsrdc_compress(&rdc.ctx), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INTERNAL CODING ERROR: ILLEGAL TEXT LENGTH -1 5 PASSED TO hsrdc_decompress()\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("INTERNAL CODING ERROR: ILLEGAL TEXT LENGTH -3 PASSED TO hsrdc_compress()\n"), std::string::npos)
      << out;

  Bytes none;
  EXPECT_EQ(rdc.expand(none, 10, &back), 0);
  EXPECT_TRUE(back.empty());
}

TEST(HsRdc, CorruptCodeIsRejected) {
  Rdc rdc;
  Bytes back;
  const Bytes cases[] = {
      {0x80},                          // half a control word
      {0x80, 0x00, 0x10, 0x00},        // long run without its byte
      {0x80, 0x00, 0x05},              // short run without its byte
      {0x40, 0x00, 'a', 0x30},         // short copy without its offset byte
      {0x80, 0x00, 0x30, 0x00},        // copy from before the start of the text
      {0x40, 0x00, 'a', 0x20, 0x00, 0x00},  // long copy reaching 3 back with 1 byte produced
  };
  for (const auto &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(rdc.expand(c, 1000, &back), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("INTERNAL CODING ERROR: hsrdc_decompress() GIVEN CORRUPT DATA AT OFFSET"), std::string::npos)
        << out;
  }
}

TEST(HsRdc, WorkBufferIsReusedAcrossRecords) {
  // Positions left in the table by an earlier record must not be followed into the next one.
  Rdc rdc;
  Bytes first = codec_blocks::low_entropy(5000, 1), second = codec_blocks::low_entropy(5000, 2);
  Bytes code1, code2, back;
  ASSERT_EQ(rdc.compress(first, &code1), 0);
  ASSERT_EQ(rdc.compress(second, &code2), 0);
  ASSERT_EQ(rdc.expand(code2, second.size(), &back), 0);
  EXPECT_EQ(back, second);
  // The same text at a position the table already knows.
  ASSERT_EQ(rdc.compress(second, &code2), 0);
  ASSERT_EQ(rdc.expand(code2, second.size(), &back), 0);
  EXPECT_EQ(back, second);
  hs_rdc_t bare{};
  bare.textlen = 100;
  Bytes t(100, 'x'), c(100);
  bare.text = t.data();
  bare.code = c.data();
  EXPECT_EQ(hsrdc_compress(&bare), -1);  // no work buffer
}

TEST(HsLzw, GoldenEncodings) {
  Lzw lzw;
  Bytes code, back;
  // "ABABABA": size 8, marker 256, A, B, 258, 260, end 257, nine bits each: 8 bytes, one more than the
  // input, so the encoder stops with 1029 after 7.
  const Bytes abab = {0x08, 0x00, 0x83, 0x08, 0x11, 0x48, 0x30, 0x20};
  EXPECT_EQ(lzw.encode(str("ABABABA"), &code), HSLZW_RC_NOFIT);
  EXPECT_EQ(code, Bytes(abab.begin(), abab.begin() + 7));
  ASSERT_EQ(lzw.decode(abab, 7, &back), HS_OK);
  EXPECT_EQ(back, str("ABABABA"));

  EXPECT_EQ(lzw.encode(str("A"), &code), HSLZW_RC_NOFIT);
  EXPECT_EQ(code, Bytes{0x08});
  EXPECT_EQ(lzw.encode(Bytes{}, &code), HS_OK);
  EXPECT_TRUE(code.empty());

  // Twelve equal bytes: A, 258 (AA), 259 (AAA), 260 (AAAA), 258, end.
  Bytes twelve(12, 'A');
  ASSERT_EQ(lzw.encode(twelve, &code), HS_OK);
  EXPECT_EQ(code, pack(8, {{256, 9}, {'A', 9}, {258, 9}, {259, 9}, {260, 9}, {258, 9}, {257, 9}}));
  ASSERT_EQ(lzw.decode(code, 12, &back), HS_OK);
  EXPECT_EQ(back, twelve);

  // A smaller code size: 7 gives 8-bit codes, marker 128, end 129, first dictionary code 130.
  ASSERT_EQ(lzw.decode(pack(7, {{128, 8}, {'A', 8}, {130, 8}, {129, 8}}), 10, &back), HS_OK);
  EXPECT_EQ(back, str("AAA"));
}

TEST(HsLzw, WidthGrowsAtEachMarker) {
  // Text that fills the dictionary: the encoder widens 9 -> 10 -> 11 -> 12 bits and then freezes.
  Lzw lzw;
  Bytes text = codec_blocks::low_entropy(200000, 11), code, back;
  ASSERT_EQ(lzw.encode(text, &code), HS_OK);
  EXPECT_LT(code.size(), text.size() * 3 / 4);
  ASSERT_EQ(lzw.decode(code, text.size(), &back), HS_OK);
  EXPECT_EQ(back, text);
  // Markers: a 9-bit marker after code 511 is made; a single-byte code follows it.
  Bytes two = pack(8, {{256, 9}, {'x', 9}, {256, 9}, {'y', 10}, {512, 10}, {257, 10}});
  ASSERT_EQ(lzw.decode(two, 10, &back), HS_OK);
  EXPECT_EQ(back, str("xyyy"));
}

TEST(HsLzw, InvalidCodeIsRejected) {
  Lzw lzw;
  Bytes back;
  struct Case {
    const char *name;
    Bytes code;
  } cases[] = {
      {"code size 9", {9, 0, 0, 0}},
      {"code size 1", {1, 0, 0, 0}},
      {"no marker first", pack(8, {{'A', 9}, {257, 9}})},
      {"end right after the marker", pack(8, {{256, 9}, {257, 9}})},
      {"dictionary code first", pack(8, {{256, 9}, {258, 9}, {257, 9}})},
      {"code beyond the dictionary", pack(8, {{256, 9}, {'A', 9}, {300, 9}, {257, 9}})},
      {"code skipped at a marker", pack(8, {{256, 9}, {'A', 9}, {256, 9}, {'B', 10}, {300, 10}, {257, 10}})},
      {"dictionary code after a marker", pack(8, {{256, 9}, {'A', 9}, {256, 9}, {258, 10}, {257, 10}})},
      {"no end code", pack(8, {{256, 9}, {'A', 9}, {'B', 9}})},
      {"marker at 12 bits",
       pack(8, {{256, 9}, {'A', 9}, {256, 9}, {'A', 10}, {256, 10}, {'A', 11}, {256, 11}, {'A', 12}, {256, 12},
                {'A', 13}, {257, 13}})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lzw.decode(c.code, 1000, &back), HS_RC_INVALID);
  }
  Bytes twelve = pack(8, {{256, 9}, {'A', 9}, {258, 9}, {259, 9}, {260, 9}, {258, 9}, {257, 9}});
  EXPECT_EQ(lzw.decode(twelve, 11, &back), HSLZW_RC_OUTFULL);
  EXPECT_EQ(lzw.decode(twelve, 0, &back), HSLZW_RC_OUTFULL);
  EXPECT_EQ(lzw.decode(Bytes{}, 0, &back), HS_OK);
}

// The plainest reading of the stream: codes bit by bit, each code's string spelled through its prefixes.
// The decoder must give the same status and, on success, the same bytes.
hs_rc_t reference_decode(const Bytes &in, int64_t cap, Bytes *out) {
  out->clear();
  if (in.empty()) return HS_OK;
  unsigned size = in[0];
  if (size < 2 || size > 8) return HS_RC_INVALID;
  size_t bit = 8;
  auto get = [&](int width, unsigned *code) {
    if (bit + static_cast<size_t>(width) > in.size() * 8) return false;
    *code = 0;
    for (int k = 0; k < width; ++k, ++bit) *code |= ((in[bit / 8] >> (bit % 8)) & 1u) << k;
    return true;
  };
  const unsigned marker = 1u << size, end = marker + 1;
  int width = static_cast<int>(size) + 1;
  std::vector<int> prefix(4096, -1);
  std::vector<uint8_t> ch(4096, 0);
  auto spell = [&](unsigned c) {
    Bytes s;
    while (c >= marker) {
      s.insert(s.begin(), ch[c]);
      c = static_cast<unsigned>(prefix[c]);
    }
    s.insert(s.begin(), static_cast<uint8_t>(c));
    return s;
  };
  unsigned code;
  if (!get(width, &code) || code != marker) return HS_RC_INVALID;
  if (!get(width, &code) || code >= marker) return HS_RC_INVALID;
  if (cap < 1) return HSLZW_RC_OUTFULL;
  out->push_back(static_cast<uint8_t>(code));
  unsigned prev = code, next = marker + 2;
  for (;;) {
    if (!get(width, &code)) return HS_RC_INVALID;
    if (code == end) return HS_OK;
    if (code == marker) {
      if (width == 12) return HS_RC_INVALID;
      next = 1u << width;
      ++width;
      if (!get(width, &code) || code >= marker) return HS_RC_INVALID;
      if (static_cast<int64_t>(out->size()) >= cap) return HSLZW_RC_OUTFULL;
      out->push_back(static_cast<uint8_t>(code));
      prev = code;
      continue;
    }
    Bytes s;
    if (code == next) {
      s = spell(prev);
      s.push_back(s[0]);
    } else if (code > next || (code >= marker && prefix[code] < 0)) {
      return HS_RC_INVALID;
    } else {
      s = spell(code);
    }
    if (static_cast<int64_t>(s.size()) > cap - static_cast<int64_t>(out->size())) return HSLZW_RC_OUTFULL;
    out->insert(out->end(), s.begin(), s.end());
    if (next < (1u << width)) {
      prefix[next] = static_cast<int>(prev);
      ch[next] = s[0];
      ++next;
    }
    prev = code;
  }
}

TEST(HsLzw, DecoderAgreesWithAPlainReadingOnDamagedStreams) {
  Lzw lzw;
  std::mt19937 rng(7);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    Bytes text = (round % 3 == 0) ? codec_blocks::low_entropy(3000 + rng() % 20000, round)
                                  : codec_blocks::rows(1000 + rng() % 9000, round), code, got, want;
    ASSERT_EQ(lzw.encode(text, &code), HS_OK);
    if (round % 4 != 0) {  // damage: flipped bits, a cut, or a changed code size
      int flips = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < flips; ++k) code[1 + rng() % (code.size() - 1)] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 4 == 0) code.resize(1 + rng() % (code.size() - 1));
      if (rng() % 8 == 0) code[0] = static_cast<uint8_t>(2 + rng() % 7);
    }
    // Capacities around the text's length, exact ones included.
    const int64_t n = static_cast<int64_t>(text.size());
    const int64_t caps[] = {n, n - 1 - static_cast<int64_t>(rng() % 40), n + 1 + static_cast<int64_t>(rng() % 40)};
    for (int64_t cap : caps) {
      if (cap < 0) continue;
      SCOPED_TRACE("round " + std::to_string(round) + " capacity " + std::to_string(cap));
      hs_rc_t want_rc = reference_decode(code, cap, &want);
      hs_rc_t got_rc = lzw.decode(code, cap, &got);
      ASSERT_EQ(got_rc, want_rc);
      if (want_rc == HS_OK) {
        ASSERT_EQ(got, want);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 800);
}

TEST(HsLzw, OperationsAndState) {
  hs_lzw_t ctx{};
  ctx.operation = HSLZW_ENCODE;
  EXPECT_EQ(hslzw(&ctx, nullptr, 77), HS_RC_INVALID);  // not prepared
  ctx.operation = 9;
  EXPECT_EQ(hslzw(&ctx, nullptr, 77), 77);
  ctx.operation = HSLZW_PREPARE;
  ASSERT_EQ(hslzw(&ctx, nullptr, 77), HS_OK);
  ASSERT_NE(ctx.state, nullptr);
  ctx.operation = HSLZW_RELEASE;
  EXPECT_EQ(hslzw(&ctx, nullptr, 77), HS_OK);
  EXPECT_EQ(ctx.state, nullptr);
  EXPECT_EQ(hslzw(&ctx, nullptr, 77), HS_OK);  // a second release does nothing
}
