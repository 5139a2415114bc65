// The kernel's encryption service: ciphers by name, keys derived from material and salt, known answers of
// both ciphers, and that vectors, salts and keys each change the output.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qveeam.h"
#include "qvkernel.h"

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
    const char *dir = std::getenv("QVPATH");
    ASSERT_NE(dir, nullptr);
    module_ = dlopen((std::string(dir) + "/qvmk.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto boot = reinterpret_cast<qv_boot6_fn>(dlsym(module_, "qvBoot6"));
    ASSERT_NE(boot, nullptr);
    qv_bootblock_t block{};
    block.module = module_;
    char text[256] = "";
    size_t len = sizeof text;
    root_ = boot(0, nullptr, text, &len, &block, setroot, nullptr, nullptr);
    ASSERT_NE(root_, nullptr) << text;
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
