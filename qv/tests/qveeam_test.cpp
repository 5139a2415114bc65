// The kernel's encryption service: ciphers by name, keys derived from material and salt, known answers of
// both ciphers and of their seals, that vectors, salts and keys each change the output, and that a sealed text
// changed anywhere (text, tag, nonce, associated data) or opened under another key is refused.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qveeam.h"
#include "qvkernel.h"
#include "qvtestboot.h"

namespace {

int setroot(qv_kernel_t *) { return 0; }

using bytes = std::vector<unsigned char>;

bytes unhex(const char *h) {
  bytes b;
  for (size_t i = 0; h[i] != 0 && h[i + 1] != 0; i += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return b;
}

class Eam : public ::testing::Test {
 protected:
  void SetUp() override {
    qvtestboot(&module_, &root_, setroot);
    if (HasFatalFailure()) return;
    ASSERT_EQ(root_->ops->extload(root_, "qveeam", 6, nullptr, &ext_), QV_OK);
    ops_ = static_cast<const qv_eam_ops *>(ext_->iface);
    ASSERT_EQ(ops_->size, sizeof(qv_eam_ops));
  }
  void TearDown() override {
    if (ext_ != nullptr) {
      EXPECT_EQ(ext_->ops->release(ext_), QV_OK);
    }
    void *module = nullptr;
    if (root_ != nullptr) {
      EXPECT_EQ(root_->ops->release(root_, setroot, &module), QV_OK);
    }
  }
  qv_cipher_t *make(const char *name, const std::string &material, const std::string &salt) {
    qv_cipher_t *c = nullptr;
    EXPECT_EQ(ops_->create(ext_, name, std::strlen(name), &c), QV_OK) << name;
    if (c == nullptr) return nullptr;
    EXPECT_EQ(c->ops->derive(c, material.data(), material.size(), salt.data(), salt.size()), QV_OK);
    return c;
  }
  static bytes run(qv_cipher_t *c, bool enc, const bytes &iv, const bytes &in) {
    bytes out(in.size() + 4, 0xEE);
    size_t outlen = out.size();
    auto fn = enc ? c->ops->encrypt : c->ops->decrypt;
    EXPECT_EQ(fn(c, iv.data(), in.data(), in.size(), out.data(), &outlen), QV_OK);
    EXPECT_EQ(outlen, in.size());
    EXPECT_EQ(out[in.size()], 0xEE) << "wrote past the output length";
    out.resize(outlen);
    return out;
  }
  void *module_ = nullptr;
  qv_kernel_t *root_ = nullptr;
  qv_ext_t *ext_ = nullptr;
  const qv_eam_ops *ops_ = nullptr;
};

const bytes iv0 = unhex("000102030405060708090a0b0c0d0e0f");
const std::string text = "sixteen byte blk+5more";

// Answers computed independently (PBKDF2-HMAC-SHA256 of "table key" with salt "saltsalt", 100000 rounds;
// then AES-256-CTR, and RC4 keyed by HMAC-SHA256 of the vector with its first 3072 bytes dropped): they fix
// the stored format.
TEST_F(Eam, KnownAnswersOfBothCiphers) {
  struct {
    const char *name;
    const char *answer;
  } cases[] = {{"AESNOPAD", "78c2598f3c0d7e58791f4968f1a352a14254d707d2d3"},
               {"RC4", "6092c5594109e5aee38b440661144e38c1ef41e0f267"}};
  for (const auto &k : cases) {
    qv_cipher_t *c = make(k.name, "table key", "saltsalt");
    ASSERT_NE(c, nullptr);
    bytes plain(text.begin(), text.end());
    bytes enc = run(c, true, iv0, plain);
    EXPECT_EQ(enc, unhex(k.answer)) << k.name;
    EXPECT_EQ(run(c, false, iv0, enc), plain) << k.name;
    EXPECT_EQ(c->ops->destroy(c), QV_OK);
  }
}

// Seals computed independently (the key as above; AES-256-GCM with the vector's first 12 bytes as nonce; RC4
// as above with the first 16 bytes of HMAC-SHA256, keyed by HMAC-SHA256 of "qveeam RC4 authentication key"
// under the key, of associated data, vector and ciphertext).
TEST_F(Eam, KnownAnswersOfBothSeals) {
  struct {
    const char *name;
    const char *text;
    const char *tag;
    const char *tagnoaad;
  } cases[] = {{"AESNOPAD", "525c7de04036e3798d2e5ebb65ff933c9496333275b5", "864de268ff805bbc0f1bf50cc0da146c", nullptr},
               {"RC4", "6092c5594109e5aee38b440661144e38c1ef41e0f267", "82f3ebb0bf9eeb4d86f21902a1f6fe62",
                "93cd90db108809ee750f835126f9c496"}};
  const bytes aad = {5, 0, 0, 0};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    qv_cipher_t *c = make(k.name, "table key", "saltsalt");
    ASSERT_NE(c, nullptr);
    bytes plain(text.begin(), text.end()), enc(plain.size() + 4, 0xEE), tag(QV_EAM_TAGLEN);
    size_t n = enc.size();
    ASSERT_EQ(c->ops->seal(c, iv0.data(), aad.data(), aad.size(), plain.data(), plain.size(), enc.data(), &n, tag.data()),
              QV_OK);
    ASSERT_EQ(n, plain.size());
    EXPECT_EQ(enc[n], 0xEE) << "wrote past the output length";
    enc.resize(n);
    EXPECT_EQ(enc, unhex(k.text));
    EXPECT_EQ(tag, unhex(k.tag));
    bytes back(plain.size());
    n = back.size();
    ASSERT_EQ(c->ops->unseal(c, iv0.data(), aad.data(), aad.size(), enc.data(), enc.size(), tag.data(), back.data(), &n),
              QV_OK);
    EXPECT_EQ(back, plain);
    if (k.tagnoaad != nullptr) {
      n = enc.size();
      ASSERT_EQ(c->ops->seal(c, iv0.data(), nullptr, 0, plain.data(), plain.size(), enc.data(), &n, tag.data()), QV_OK);
      EXPECT_EQ(tag, unhex(k.tagnoaad));
    }
    EXPECT_EQ(c->ops->destroy(c), QV_OK);
  }
}

// Every single-bit change of the sealed text, the tag, the nonce bytes of the vector or the associated data,
// and a text sealed under another key, fails the tag: QV_E_INVALID, and the output is not the text.
TEST_F(Eam, ChangedSealsAreRefused) {
  for (const char *name : {"AESNOPAD", "RC4"}) {
    SCOPED_TRACE(name);
    qv_cipher_t *c = make(name, "sealing key", "saltsalt");
    qv_cipher_t *other = make(name, "another key", "saltsalt");
    ASSERT_TRUE(c != nullptr && other != nullptr);
    bytes plain(40);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13 + 1);
    const bytes aad = {7, 0, 0, 0};
    bytes enc(plain.size()), tag(QV_EAM_TAGLEN);
    size_t n = enc.size();
    ASSERT_EQ(c->ops->seal(c, iv0.data(), aad.data(), aad.size(), plain.data(), plain.size(), enc.data(), &n, tag.data()),
              QV_OK);
    auto opens = [&](qv_cipher_t *k, const bytes &iv, const bytes &a, const bytes &e, const bytes &t) {
      bytes out(e.size(), 0);
      size_t m = out.size();
      qv_rc_t rc = k->ops->unseal(k, iv.data(), a.data(), a.size(), e.data(), e.size(), t.data(), out.data(), &m);
      if (rc == QV_OK) EXPECT_EQ(out, plain);
      else EXPECT_NE(out, plain) << "refused text handed out";
      return rc;
    };
    EXPECT_EQ(opens(c, iv0, aad, enc, tag), QV_OK);
    for (size_t bit = 0; bit < enc.size() * 8; ++bit) {
      bytes e = enc;
      e[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      EXPECT_EQ(opens(c, iv0, aad, e, tag), QV_E_INVALID) << "text bit " << bit;
    }
    for (size_t bit = 0; bit < tag.size() * 8; ++bit) {
      bytes t = tag;
      t[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
      EXPECT_EQ(opens(c, iv0, aad, enc, t), QV_E_INVALID) << "tag bit " << bit;
    }
    for (size_t i = 0; i < QV_EAM_NONCELEN; ++i) {
      bytes iv = iv0;
      iv[i] ^= 0x10;
      EXPECT_EQ(opens(c, iv, aad, enc, tag), QV_E_INVALID) << "vector byte " << i;
    }
    bytes a = aad;
    a[0] ^= 1;
    EXPECT_EQ(opens(c, iv0, a, enc, tag), QV_E_INVALID);
    EXPECT_EQ(opens(c, iv0, bytes{}, enc, tag), QV_E_INVALID);
    EXPECT_EQ(opens(other, iv0, aad, enc, tag), QV_E_INVALID);
    // A sealed text is the plain keystream text of `encrypt` only for RC4; AES-GCM starts its counter elsewhere.
    bytes plainct(plain.size());
    size_t m = plainct.size();
    ASSERT_EQ(c->ops->encrypt(c, iv0.data(), plain.data(), plain.size(), plainct.data(), &m), QV_OK);
    EXPECT_EQ(plainct == enc, std::strcmp(name, "RC4") == 0);
    for (qv_cipher_t *k : {c, other}) EXPECT_EQ(k->ops->destroy(k), QV_OK);
  }
}

TEST_F(Eam, RoundTripsEveryLengthAndInPlace) {
  for (const char *name : {"AESNOPAD", "RC4"}) {
    qv_cipher_t *c = make(name, std::string(64, 'k'), std::string(8, 's'));
    ASSERT_NE(c, nullptr);
    for (size_t len : {size_t{0}, size_t{1}, size_t{8}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}}) {
      bytes plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = static_cast<unsigned char>(i * 7);
      bytes enc = run(c, true, iv0, plain);
      if (len >= 8) {
        EXPECT_NE(enc, plain) << name << " " << len;
      }
      EXPECT_EQ(run(c, false, iv0, enc), plain) << name << " " << len;
      bytes buf = plain;  // the same buffer as input and output
      size_t outlen = buf.size();
      ASSERT_EQ(c->ops->encrypt(c, iv0.data(), buf.data(), buf.size(), buf.data(), &outlen), QV_OK);
      EXPECT_EQ(buf, enc) << name << " " << len;
      // Sealed in place and opened in place.
      unsigned char tag[QV_EAM_TAGLEN];
      buf = plain;
      outlen = buf.size();
      ASSERT_EQ(c->ops->seal(c, iv0.data(), nullptr, 0, buf.data(), buf.size(), buf.data(), &outlen, tag), QV_OK);
      outlen = buf.size();
      ASSERT_EQ(c->ops->unseal(c, iv0.data(), nullptr, 0, buf.data(), buf.size(), tag, buf.data(), &outlen), QV_OK);
      EXPECT_EQ(buf, plain) << name << " " << len;
    }
    EXPECT_EQ(c->ops->destroy(c), QV_OK);
  }
}

TEST_F(Eam, VectorSaltAndMaterialEachChangeTheOutput) {
  bytes plain(64, 0);
  bytes iv1 = iv0;
  iv1[15] ^= 1;
  for (const char *name : {"AESNOPAD", "RC4"}) {
    qv_cipher_t *a = make(name, "key one", "salt0001");
    qv_cipher_t *same = make(name, "key one", "salt0001");
    qv_cipher_t *salt = make(name, "key one", "salt0002");
    qv_cipher_t *key = make(name, "key two", "salt0001");
    ASSERT_TRUE(a && same && salt && key);
    bytes base = run(a, true, iv0, plain);
    EXPECT_EQ(run(same, true, iv0, plain), base) << name;
    EXPECT_NE(run(a, true, iv1, plain), base) << name;
    EXPECT_NE(run(salt, true, iv0, plain), base) << name;
    EXPECT_NE(run(key, true, iv0, plain), base) << name;
    for (qv_cipher_t *c : {a, same, salt, key}) EXPECT_EQ(c->ops->destroy(c), QV_OK);
  }
}

TEST_F(Eam, RefusesUnknownNamesAndBadArguments) {
  qv_cipher_t *c = nullptr;
  EXPECT_EQ(ops_->create(ext_, "aesnopad", 8, &c), QV_E_NOTFOUND);
  EXPECT_EQ(ops_->create(ext_, "AESNOPAD", 7, &c), QV_E_NOTFOUND);
  EXPECT_EQ(ops_->create(ext_, "RC2", 3, &c), QV_E_NOTFOUND);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(ops_->create(ext_, "AESNOPAD", 8, &c), QV_OK);
  unsigned char buf[32] = {};
  size_t outlen = sizeof buf;
  EXPECT_EQ(c->ops->encrypt(c, iv0.data(), buf, 16, buf, &outlen), QV_E_INVALID) << "no key yet";
  EXPECT_EQ(c->ops->derive(c, "k", 1, "short", 5), QV_E_INVALID);
  EXPECT_EQ(c->ops->derive(c, "", 0, "saltsalt", 8), QV_E_INVALID);
  ASSERT_EQ(c->ops->derive(c, "k", 1, "saltsalt", 8), QV_OK);
  outlen = 15;
  EXPECT_EQ(c->ops->encrypt(c, iv0.data(), buf, 16, buf, &outlen), QV_E_INVALID) << "output too short";
  EXPECT_EQ(c->ops->destroy(c), QV_OK);
}

// The page cipher keyed from another cipher under a label: a known answer computed independently (the key
// HMAC-SHA512 of "index page key" under the derived key of "table key" and "saltsalt"; AES-256-XTS with the
// tweak 5 as four little-endian bytes and twelve zeros), the way back, another label or tweak giving other
// bytes, both AES and RC4 sources, and the refusals.
TEST_F(Eam, XtsKeyedUnderALabel) {
  const bytes tweak = unhex("05000000000000000000000000000000");
  bytes plain(32);
  for (int i = 0; i < 32; ++i) plain[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
  plain.insert(plain.end(), text.begin(), text.end());
  static const char label[] = "index page key";
  for (const char *src : {"AESNOPAD", "RC4"}) {
    SCOPED_TRACE(src);
    qv_cipher_t *from = make(src, "table key", "saltsalt");
    ASSERT_NE(from, nullptr);
    qv_cipher_t *x = nullptr;
    ASSERT_EQ(ops_->subkey(ext_, from, "AESXTS", 6, label, sizeof label - 1, &x), QV_OK);
    bytes enc = run(x, true, tweak, plain);
    // Both sources derive the same key from the same material and salt.
    EXPECT_EQ(enc, unhex("1ead1c832f5a2bb0ed7c0fd8cd3f38504ffc53c2cedd70c4e9a2bbc734165dc7c89e9027505ec2ea0cf4a2e668a523109af1d9d274d8"));
    EXPECT_EQ(run(x, false, tweak, enc), plain);
    EXPECT_NE(run(x, true, unhex("06000000000000000000000000000000"), plain), enc);
    qv_cipher_t *y = nullptr;
    ASSERT_EQ(ops_->subkey(ext_, from, "AESXTS", 6, "another label", 13, &y), QV_OK);
    EXPECT_NE(run(y, true, tweak, plain), enc);
    // No seal, no derivation, no text shorter than a block, no cipher drawn from a page cipher.
    unsigned char buf[16] = {}, tag[QV_EAM_TAGLEN];
    size_t n = sizeof buf;
    EXPECT_EQ(x->ops->encrypt(x, tweak.data(), buf, 15, buf, &n), QV_E_INVALID);
    EXPECT_EQ(x->ops->seal(x, tweak.data(), nullptr, 0, buf, 16, buf, &n, tag), QV_E_UNSUPPORTED);
    EXPECT_EQ(x->ops->derive(x, "k", 1, "saltsalt", 8), QV_E_UNSUPPORTED);
    qv_cipher_t *z = nullptr;
    EXPECT_EQ(ops_->subkey(ext_, x, "AESXTS", 6, label, sizeof label - 1, &z), QV_E_INVALID);
    EXPECT_EQ(ops_->subkey(ext_, from, "AESXTS", 6, label, 0, &z), QV_E_INVALID);
    EXPECT_EQ(ops_->subkey(ext_, from, "AESNOPAD", 8, label, sizeof label - 1, &z), QV_E_NOTFOUND);
    EXPECT_EQ(z, nullptr);
    EXPECT_EQ(y->ops->destroy(y), QV_OK);
    EXPECT_EQ(x->ops->destroy(x), QV_OK);
    EXPECT_EQ(from->ops->destroy(from), QV_OK);
  }
  // A source without a key gives none.
  qv_cipher_t *bare = nullptr, *z = nullptr;
  ASSERT_EQ(ops_->create(ext_, "AESNOPAD", 8, &bare), QV_OK);
  EXPECT_EQ(ops_->subkey(ext_, bare, "AESXTS", 6, label, sizeof label - 1, &z), QV_E_INVALID);
  EXPECT_EQ(bare->ops->destroy(bare), QV_OK);
}

TEST_F(Eam, ThreadsShareOneKeyedCipher) {
  qv_cipher_t *c = make("RC4", "shared", "saltsalt");
  ASSERT_NE(c, nullptr);
  bytes plain(1000, 'x');
  bytes want = run(c, true, iv0, plain);
  std::vector<std::thread> threads;
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int ok = 1;
      for (int i = 0; i < 20; ++i) {
        bytes out(plain.size());
        size_t n = out.size();
        ok &= c->ops->encrypt(c, iv0.data(), plain.data(), plain.size(), out.data(), &n) == QV_OK && out == want;
      }
      good[t] = ok;
    });
  }
  for (auto &t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(good[t], 1) << t;
  EXPECT_EQ(c->ops->destroy(c), QV_OK);
}

}  // namespace

// The bare derivation: known answers of PBKDF2-HMAC-SHA256 ("password", salt "saltsaltsalt", 1000 rounds)
// computed independently, a prefix of the longer output for a shorter length, and the refusals, which leave
// the output zeroed.
TEST_F(Eam, DerivationReturnsItsBytes) {
  const bytes want = unhex(
      "b1821e3e14f92171120cabe7a2e257b44e694c9e999db99e7f8bd589899cf547d45f585ef0b9f855d4870defae4c8254d5febecfeb1b"
      "993958e6c90e92fc5ae0");
  ASSERT_NE(ops_->kdf, nullptr);
  struct Case {
    size_t outlen;
  } cases[] = {{11}, {32}, {64}};
  for (const Case &c : cases) {
    bytes out(c.outlen + 1, 0xEE);
    ASSERT_EQ(ops_->kdf(ext_, "password", 8, "saltsaltsalt", 12, 1000, out.data(), c.outlen), QV_OK);
    EXPECT_EQ(out[c.outlen], 0xEE) << "wrote past the output";
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(c.outlen)),
              bytes(want.begin(), want.begin() + static_cast<long>(c.outlen)));
  }
  unsigned char out[16];
  struct Bad {
    const char *salt;
    size_t saltlen;
    uint32_t rounds;
    size_t outlen;
  } bad[] = {{"short", 5, 1000, 16}, {"saltsaltsalt", 12, 0, 16}, {"saltsaltsalt", 12, QV_EAM_KDF_MAXROUNDS + 1, 16},
             {"saltsaltsalt", 12, 1000, 0}};
  for (const Bad &b : bad) {
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(ops_->kdf(ext_, "password", 8, b.salt, b.saltlen, b.rounds, out, b.outlen), QV_E_INVALID);
    if (b.outlen > 0) {
      EXPECT_EQ(out[0], 0);
    }
  }
  EXPECT_EQ(ops_->kdf(ext_, "", 0, "saltsaltsalt", 12, 1000, out, 16), QV_E_INVALID);
}
