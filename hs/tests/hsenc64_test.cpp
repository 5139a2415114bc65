// Protocol body transform: lengths, round trips of many lengths in every form, refusal of damaged and
// mismatched texts, and the modular arithmetic under it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "hsenc64.h"

namespace {

// Random bytes; never an empty vector's null data pointer (one spare byte is kept).
std::vector<uint8_t> randombytes(std::mt19937 &rng, int n) {
  std::vector<uint8_t> v(static_cast<size_t>(n) + 1);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(HsEnc64, MulModIsExact) {
  EXPECT_EQ(hsmulmod(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFBu), static_cast<uint32_t>((0xFFFFFFFFull * 0xFFFFFFFFull) % 0xFFFFFFFBull));
  EXPECT_EQ(hsmulmod(7, 6, 5), 2u);
  EXPECT_EQ(hsmulmod(7, 6, 0), 0u);
}

TEST(HsEnc64, TransformedLengths) {
  struct {
    int n;
    int len;
  } cases[] = {{0, 4}, {1, 8}, {2, 8}, {3, 8}, {4, 12}, {6, 12}, {7, 16}, {65535, 87384}};
  for (auto c : cases) EXPECT_EQ(hsenc64len(c.n), c.len) << c.n;
}

TEST(HsEnc64, BodyRoundTripsForManyLengths) {
  std::mt19937 rng(7);
  std::vector<int> lengths;
  for (int n = 0; n <= 70; ++n) lengths.push_back(n);
  for (int n : {255, 256, 1000, 4097, 65535}) lengths.push_back(n);
  for (int n : lengths) {
    std::vector<uint8_t> plain = randombytes(rng, n);
    const int len = static_cast<int>(hsenc64len(n));
    std::vector<uint8_t> buf(static_cast<size_t>(len) + 1, 0xAB);
    std::memcpy(buf.data(), plain.data(), static_cast<size_t>(n));
    ASSERT_EQ(hsenc64k(buf.data(), n, len), 0) << n;
    EXPECT_EQ(buf[len], 0xAB) << "wrote past the transformed length";
    if (n >= 3) {
      EXPECT_NE(0, std::memcmp(buf.data() + 4, plain.data(), 3)) << n;
    }
    ASSERT_EQ(hsdec64k(buf.data(), len, n), 0) << n;
    EXPECT_EQ(0, std::memcmp(buf.data(), plain.data(), static_cast<size_t>(n))) << n;
  }
}

TEST(HsEnc64, RowAndCallerKeyFormsRoundTrip) {
  std::mt19937 rng(11);
  for (int n : {0, 1, 2, 3, 4, 5, 17, 100, 999}) {
    std::vector<uint8_t> plain = randombytes(rng, n);
    std::vector<uint8_t> text(static_cast<size_t>(hsenc64len(n)));
    ASSERT_EQ(hsenc64(plain.data(), n, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    std::vector<uint8_t> back(static_cast<size_t>(n) + 1);
    ASSERT_EQ(hsdec64(back.data(), n, text.data(), static_cast<int>(text.size())), n);
    EXPECT_EQ(0, std::memcmp(back.data(), plain.data(), static_cast<size_t>(n)));

    // The same with a caller's words (a public modulus 65521 * 65519 and an inverse pair of exponents).
    const uint32_t mod = 0xFFE000FFu, e = 0x10001u, d = 0x57EDF941u;
    std::vector<uint8_t> t2(text.size());
    int len = 0;
    hsdec64s(&mod, &e, plain.data(), n, 0, t2.data(), static_cast<int>(t2.size()), &len);
    ASSERT_EQ(len, static_cast<int>(t2.size()));
    std::vector<uint8_t> p2(static_cast<size_t>(n) + 1);
    hsdec64s(&mod, &d, t2.data(), len, 1, p2.data(), n, &len);
    ASSERT_EQ(len, n);
    EXPECT_EQ(0, std::memcmp(p2.data(), plain.data(), static_cast<size_t>(n)));
  }
  // Capacities too small.
  uint8_t plain[10] = {}, text[20];
  EXPECT_EQ(hsenc64(plain, 10, text, 19), -1);
  ASSERT_EQ(hsenc64(plain, 10, text, 20), 20);
  uint8_t out[10];
  EXPECT_EQ(hsdec64(out, 9, text, 20), -1);
}

TEST(HsEnc64, DamagedOrMismatchedBodiesAreRefused) {
  std::mt19937 rng(3);
  const int n = 40;
  std::vector<uint8_t> plain = randombytes(rng, n);
  const int len = static_cast<int>(hsenc64len(n));
  std::vector<uint8_t> good(static_cast<size_t>(len));
  std::memcpy(good.data(), plain.data(), n);
  ASSERT_EQ(hsenc64k(good.data(), n, len), 0);

  // A wrong expected length on either side fails and leaves the buffer alone.
  std::vector<uint8_t> buf = good;
  EXPECT_EQ(hsdec64k(buf.data(), len, n - 1), 1);
  EXPECT_EQ(hsdec64k(buf.data(), len, n + 1), 1);  // text too short for it
  EXPECT_EQ(buf, good);
  std::vector<uint8_t> p = plain;
  p.resize(static_cast<size_t>(len));
  std::vector<uint8_t> before = p;
  EXPECT_EQ(hsenc64k(p.data(), n, len - 4), 1);
  EXPECT_EQ(hsenc64k(p.data(), n, len + 4), 1);
  EXPECT_EQ(p, before);
  // A text shorter than its announced length.
  buf = good;
  EXPECT_EQ(hsdec64k(buf.data(), len - 1, n), 1);

  // A flipped bit anywhere in the header or in a block that another block chains from is caught.
  for (int pos : {0, 1, 2, 3, 4, 5, 6, 7, 8, 13, 21, 30, 37}) {
    for (uint8_t bit : {0x01, 0x10, 0x80}) {
      buf = good;
      buf[static_cast<size_t>(pos)] ^= bit;
      std::vector<uint8_t> damaged = buf;
      EXPECT_EQ(hsdec64k(buf.data(), len, n), 1) << "byte " << pos << " bit " << int(bit);
      EXPECT_EQ(buf, damaged) << "a refused body stays as it was";
    }
  }
  buf = good;
  ASSERT_EQ(hsdec64k(buf.data(), len, n), 0);
}

TEST(HsEnc64, SwitchedOffTransformPassesBodiesThrough) {
  const uint32_t mod = 0x00FFFFFFu, e = 3;
  uint8_t in[5] = {1, 2, 3, 4, 5}, out[5];
  int len = 0;
  hsdec64s(&mod, &e, in, 5, 0, out, 5, &len);
  EXPECT_EQ(len, 5);
  EXPECT_EQ(0, std::memcmp(in, out, 5));
  hsdec64s(&mod, &e, in, 5, 1, out, 4, &len);
  EXPECT_EQ(len, -1);  // no room
}

}  // namespace
