// Every codec over the same mixed synthetic blocks: round trips, compression where the data allows it, and
// corrupt code (truncated, bit-flipped, random) that must give an error or a bounded result, never a read
// or write outside the buffers (the output buffers here are exactly the capacity, so the sanitizer build
// sees any overrun; a guard area catches it in the normal build).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "codec_blocks.h"
#include "hscodecconst.h"
#include "hslzw.h"
#include "hsrdc.h"
#include "hsrlc2.h"
#include "hsrle.h"

using codec_blocks::Block;
using codec_blocks::Bytes;

namespace {

// One codec behind a common face. compress gives false when the block is stored as it is.
struct Codec {
  std::string name;
  std::function<bool(const Bytes &text, Bytes *code)> compress;
  // Expands into exactly `capacity` bytes of `text`; returns the length produced or -1 for an error.
  std::function<int64_t(const Bytes &code, int64_t capacity, uint8_t *text)> expand;
};

std::vector<Codec> codecs(hs_rdc_t *rdc, hs_lzw_t *lzw) {
  std::vector<Codec> v;
  using RunLength = int64_t (*)(int, void *, const void *, int64_t, int64_t);
  const std::pair<const char *, RunLength> run_length[] = {{"hsrle", hsrle}, {"hsrlc2", hsrlc2}};
  for (auto [name, f] : run_length) {
    v.push_back({name,
                 [f](const Bytes &text, Bytes *code) {
                   // Callers compress into the input length; a result of 0 or less means "store".
                   code->assign(text.size(), 0);
                   int64_t r = f(0, code->data(), text.data(), code->size(), text.size());
                   if (r <= 0) return false;
                   code->resize(r);
                   return true;
                 },
                 [f](const Bytes &code, int64_t cap, uint8_t *text) {
                   int64_t r = f(1, text, code.data(), cap, code.size());
                   EXPECT_LE(r, cap);
                   return r < 0 ? -1 : r;
                 }});
  }
  v.push_back({"rdc",
               [rdc](const Bytes &text, Bytes *code) {
                 code->assign(text.size(), 0);
                 rdc->text = const_cast<uint8_t *>(text.data());
                 rdc->textlen = static_cast<int64_t>(text.size());
                 rdc->code = code->data();
                 int r = hsrdc_compress(rdc);
                 EXPECT_GE(r, 0);
                 if (r != 0) return false;
                 code->resize(rdc->codelen);
                 return true;
               },
               [rdc](const Bytes &code, int64_t cap, uint8_t *text) -> int64_t {
                 rdc->code = const_cast<uint8_t *>(code.data());
                 rdc->codelen = static_cast<int64_t>(code.size());
                 rdc->text = text;
                 rdc->textlen = cap;
                 if (hsrdc_decompress(rdc) != 0) return -1;
                 EXPECT_LE(rdc->textlen, cap);
                 return rdc->textlen;
               }});
  v.push_back({"lzw",
               [lzw](const Bytes &text, Bytes *code) {
                 code->assign(text.size(), 0);
                 lzw->operation = HSLZW_ENCODE;
                 lzw->in = text.data();
                 lzw->out = code->data();
                 lzw->length = static_cast<int64_t>(text.size());
                 hs_rc_t rc = hslzw(lzw, nullptr, -1);
                 EXPECT_TRUE(rc == HS_OK || rc == HSLZW_RC_NOFIT) << rc;
                 if (rc != HS_OK || text.empty()) return false;
                 code->resize(lzw->result);
                 return true;
               },
               [lzw](const Bytes &code, int64_t cap, uint8_t *text) -> int64_t {
                 lzw->operation = HSLZW_DECODE;
                 lzw->in = code.data();
                 lzw->out = text;
                 lzw->length = cap;
                 lzw->result = static_cast<int64_t>(code.size());
                 if (hslzw(lzw, nullptr, -1) != HS_OK) return -1;
                 EXPECT_LE(lzw->length, cap);
                 return lzw->length;
               }});
  return v;
}

class CodecTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsrdcalloc(&rdc_), HS_OK);
    lzw_.operation = HSLZW_PREPARE;
    ASSERT_EQ(hslzw(&lzw_, nullptr, -1), HS_OK);
    all_ = codecs(&rdc_, &lzw_);
  }
  void TearDown() override {
    hsrdcfree(&rdc_);
    lzw_.operation = HSLZW_RELEASE;
    hslzw(&lzw_, nullptr, -1);
  }

  // Expands into a heap buffer of exactly `cap` bytes followed by a guard area that must stay untouched.
  static int64_t guarded_expand(const Codec &c, const Bytes &code, int64_t cap, Bytes *text) {
    constexpr size_t guard = 64;
    auto *buf = new uint8_t[cap + guard];
    std::fill(buf + cap, buf + cap + guard, 0xA5);
    // The codec sees a pointer to exactly `cap` bytes; the sanitizer build checks every access, the guard
    // bytes catch writes past it in the normal build.
    int64_t r = c.expand(code, cap, buf);
    for (size_t i = 0; i < guard; ++i) EXPECT_EQ(buf[cap + i], 0xA5) << c.name << ": write past the output";
    if (r >= 0) text->assign(buf, buf + r);
    delete[] buf;
    return r;
  }

  hs_rdc_t rdc_{};
  hs_lzw_t lzw_{};
  std::vector<Codec> all_;
};

}  // namespace

TEST_F(CodecTest, MixedBlocksRoundTrip) {
  const auto blocks = codec_blocks::mixed_blocks();
  for (const auto &c : all_) {
    for (const Block &b : blocks) {
      SCOPED_TRACE(c.name + " " + b.name);
      Bytes code, back;
      if (!c.compress(b.data, &code)) continue;
      EXPECT_LE(code.size(), b.data.size());
      ASSERT_EQ(guarded_expand(c, code, b.data.size(), &back), static_cast<int64_t>(b.data.size()));
      EXPECT_EQ(back, b.data);
    }
  }
}

TEST_F(CodecTest, RepetitiveBlocksShrink) {
  const Bytes blocks[] = {Bytes(65536, 0), Bytes(65536, ' '), codec_blocks::rows(65536, 1),
                          codec_blocks::runs(65536, 2)};
  for (const auto &c : all_) {
    for (const Bytes &b : blocks) {
      Bytes code;
      ASSERT_TRUE(c.compress(b, &code)) << c.name;
      EXPECT_LT(code.size(), b.size() / 2) << c.name;
    }
  }
}

TEST_F(CodecTest, RandomBlocksAreStored) {
  Bytes r = codec_blocks::random_bytes(65536, 3);
  for (const auto &c : all_) {
    Bytes code;
    EXPECT_FALSE(c.compress(r, &code)) << c.name;
  }
}

TEST_F(CodecTest, EncodingsStayPut) {
  // The encodings of one fixed block; stored tables depend on them never changing.
  Bytes block = codec_blocks::rows(8192, 77);
  Bytes text = codec_blocks::low_entropy(8192, 78);
  block.insert(block.end(), text.begin(), text.end());
  const std::pair<const char *, uint64_t> want[] = {
      {"hsrle", 11206179694504105331ULL},
      {"hsrlc2", 4951384479582895852ULL},
      {"rdc", 2499583838640071485ULL},
      {"lzw", 3256647467663849315ULL}};
  for (size_t i = 0; i < all_.size(); ++i) {
    hsrdcfree(&rdc_);
    ASSERT_EQ(hsrdcalloc(&rdc_), HS_OK);  // a fresh table: RDC output depends on what the table holds
    Bytes code;
    ASSERT_TRUE(all_[i].compress(block, &code));
    EXPECT_EQ(all_[i].name, want[i].first);
    EXPECT_EQ(codec_blocks::fnv(code.data(), code.size()), want[i].second) << all_[i].name << " " << code.size();
  }
}

TEST_F(CodecTest, CorruptCodeGivesAnErrorOrABoundedResult) {
  codec_blocks::Rng rng(42);
  const Bytes sources[] = {codec_blocks::rows(3000, 5), codec_blocks::runs(3000, 6),
                           codec_blocks::low_entropy(3000, 7)};
  for (const auto &c : all_) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();  // coding errors are logged
    for (const Bytes &src : sources) {
      Bytes code, back;
      if (!c.compress(src, &code)) code = src;  // not compressible by this codec: mutate the text itself
      const int64_t cap = static_cast<int64_t>(src.size());
      // Every truncation.
      for (size_t n = 0; n < code.size(); ++n) guarded_expand(c, Bytes(code.begin(), code.begin() + n), cap, &back);
      // Flipped bits and overwritten bytes, also with a smaller output.
      for (int k = 0; k < 400; ++k) {
        Bytes bad = code;
        for (int j = 0, flips = 1 + rng.below(4); j < flips; ++j) {
          size_t at = rng.below(static_cast<uint32_t>(bad.size()));
          if (rng.below(2))
            bad[at] ^= static_cast<uint8_t>(1u << rng.below(8));
          else
            bad[at] = static_cast<uint8_t>(rng.next());
        }
        guarded_expand(c, bad, cap, &back);
        guarded_expand(c, bad, rng.below(static_cast<uint32_t>(cap)), &back);
      }
    }
    // Random garbage of every small length, and a few long ones.
    for (int k = 0; k < 2000; ++k) {
      Bytes junk = codec_blocks::random_bytes(k < 1000 ? k % 40 : 1 + rng.below(5000), 1000 + k);
      Bytes back;
      guarded_expand(c, junk, rng.below(9000), &back);
    }
    testing::internal::GetCapturedStdout();
  }
}
