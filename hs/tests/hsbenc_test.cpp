// Block keystream cipher: it undoes itself, every input of the seed matters, its checks and messages, the
// dump, and a pinned keystream (stored tables depend on the cipher's constants never changing).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_blocks.h"
#include "hsbenc.h"

using codec_blocks::Bytes;

namespace {

hs_benc_t record(const Bytes &in, Bytes *out, int32_t mode = HS_ENC) {
  hs_benc_t r{};
  r.created = 1893456000.0;
  r.factor = 7;
  r.textlen = static_cast<int32_t>(in.size());
  r.in = in.data();
  out->assign(in.size(), 0);
  r.out = out->data();
  r.mode = mode;
  const uint8_t key[12] = {0x5A, 0x13, 0xC4, 0x7E, 0x01, 0x99, 0x20, 0xB3, 0x4F, 0x66, 0xD2, 0x08};
  std::memcpy(r.key, key, sizeof key);
  return r;
}

Bytes cipher(hs_benc_t r, const Bytes &in) {
  Bytes out(in.size());
  r.in = in.data();
  r.out = out.data();
  r.textlen = static_cast<int32_t>(in.size());
  EXPECT_EQ(hsbenc(&r), HS_OK);
  return out;
}

}  // namespace

TEST(HsBenc, TwiceGivesBackTheText) {
  for (uint32_t flags : {0u, HSBENC_VARIANT2}) {
    for (size_t n : {0, 1, 4, 5, 7, 8, 9, 15, 16, 17, 100, 1000, 4096, 65536 + 3}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " length " << n);
      Bytes text = codec_blocks::low_entropy(n, n), enc;
      text.reserve(1);  // distinct buffers also when empty
      hs_benc_t r = record(text, &enc);
      enc.reserve(1);
      r.out = enc.data();
      r.flags = flags;
      ASSERT_EQ(hsbenc(&r), HS_OK);
      if (n >= 4) {
        EXPECT_NE(enc, text);
      }
      // Second pass in place with mode HS_DEC.
      r.mode = HS_DEC;
      r.in = enc.data();
      r.out = enc.data();
      ASSERT_EQ(hsbenc(&r), HS_OK);
      EXPECT_EQ(enc, text);
    }
  }
}

TEST(HsBenc, ShortTextsUseTheTailAlone) {
  // Texts of 1 to 7 bytes are changed byte by byte; a longer text with the same first bytes begins with a
  // block, so its first bytes are transformed differently.
  Bytes seven = {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, out;
  hs_benc_t r = record(seven, &out);
  Bytes enc7 = cipher(r, seven);
  for (size_t n = 1; n <= 7; ++n) {
    Bytes prefix(seven.begin(), seven.begin() + n);
    Bytes enc = cipher(r, prefix);
    // Up to 4 bytes, and the first 4 of 5..7, come from the same table word as the 7-byte text.
    size_t same = n <= 4 ? n : 4;
    EXPECT_TRUE(std::equal(enc.begin(), enc.begin() + same, enc7.begin())) << n;
  }
}

TEST(HsBenc, EveryKeyByteAndTheDateTimeMatter) {
  Bytes text(16, 'T'), out;
  hs_benc_t base = record(text, &out);
  Bytes ref = cipher(base, text);
  for (int i = 0; i < 12; ++i) {
    hs_benc_t r = base;
    r.key[i] ^= 0x01;
    EXPECT_NE(cipher(r, text), ref) << "key byte " << i;
    r = base;
    r.key[i] ^= 0x80;
    EXPECT_NE(cipher(r, text), ref) << "key byte " << i;
  }
  hs_benc_t r = base;
  r.created += 1;
  EXPECT_NE(cipher(r, text), ref);
  r = base;
  r.factor += 2;
  EXPECT_NE(cipher(r, text), ref);
  r = base;
  r.flags = HSBENC_VARIANT2;
  EXPECT_NE(cipher(r, text), ref);
  r = base;
  r.created = -86400.5;  // before the epoch
  EXPECT_NE(cipher(r, text), ref);
}

TEST(HsBenc, PinnedKeystream) {
  // Enciphering zeros shows the keystream itself. These values fix the cipher's constants: if this test
  // fails, tables already stored would no longer decipher. (They were checked against a separate model of
  // the cipher written from the description in hscodecconst.h.)
  Bytes zeros(1000, 0), out;
  hs_benc_t r = record(zeros, &out);
  Bytes ks = cipher(r, zeros);
  EXPECT_EQ(Bytes(ks.begin(), ks.begin() + 16), (Bytes{0x6B, 0x3C, 0x88, 0x28, 0x53, 0x0F, 0x31, 0x18, 0x30, 0x8A,
                                                       0xDB, 0xFD, 0x6C, 0x70, 0xD7, 0xF0}));
  EXPECT_EQ(codec_blocks::fnv(ks.data(), ks.size()), 9515850630756034044ULL);
  r.flags = HSBENC_VARIANT2;
  ks = cipher(r, zeros);
  EXPECT_EQ(Bytes(ks.begin(), ks.begin() + 16), (Bytes{0x2D, 0x34, 0xAF, 0xEC, 0x71, 0x9F, 0xD7, 0x6B, 0x5A, 0x7C,
                                                       0x90, 0x26, 0x05, 0x70, 0xF2, 0x86}));
  EXPECT_EQ(codec_blocks::fnv(ks.data(), ks.size()), 14395376173167447532ULL);
}

TEST(HsBenc, ChecksAndMessages) {
  Bytes text(10, 'x'), out;
  struct Case {
    const char *name;
    void (*edit)(hs_benc_t *);
    const char *message;
  } cases[] = {
      {"date-time", [](hs_benc_t *r) { r->created = 4294967296.0; },
       "hsbenc: Creation date/time too big to encrypt/decrypt!"},
      {"mode", [](hs_benc_t *r) { r->mode = 2; }, "hsbenc: Mode must be HS_ENC or HS_DEC\n"},
      {"in place", [](hs_benc_t *r) { r->out = const_cast<void *>(r->in); }, "hsbenc: Cannot encrypt/decrypt in place\n"},
      {"zero key", [](hs_benc_t *r) { std::memset(r->key, 0, sizeof r->key); }, "hsbenc: Key buffer all null\n"},
      // Checked in this order: a bad date-time is reported before a zero key.
      {"date-time first", [](hs_benc_t *r) {
         r->created = 1e300;
         std::memset(r->key, 0, sizeof r->key);
       },
       "hsbenc: Creation date/time too big"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    hs_benc_t r = record(text, &out);
    c.edit(&r);
    testing::internal::CaptureStdout();
    EXPECT_EQ(hsbenc(&r), HS_RC_INVALID);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(std::string("- ") + c.message), std::string::npos) << log;
    EXPECT_EQ(out, Bytes(10, 0));  // nothing written
  }
  hs_benc_t r = record(text, &out);
  r.created = 4294967295.0;  // the largest accepted
  EXPECT_EQ(hsbenc(&r), HS_OK);
  r.textlen = -1;
  testing::internal::CaptureStdout();
  EXPECT_EQ(hsbenc(&r), HS_RC_INVALID);
  testing::internal::GetCapturedStdout();
}

TEST(HsBenc, Dump) {
  Bytes text(40, 'A'), out;
  text[39] = 0x01;
  hs_benc_t r = record(text, &out);
  r.flags = HSBENC_DUMP;
  testing::internal::CaptureStdout();
  ASSERT_EQ(hsbenc(&r), HS_OK);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("- hsbenc: on entry, mode=0 textlen=40\n"
                     "        0 /      0:  41414141 41414141 41414141 41414141 AAAAAAAAAAAAAAAA\n"
                     "                             - 1 lines the same -\n"
                     "       32 /     20:  41414141 41414101                   AAAAAAA.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("- hsbenc: on exit, mode=0 textlen=40\n"), std::string::npos) << log;
}
