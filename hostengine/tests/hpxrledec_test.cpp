// The row-block run-length codec: the code table's edge cases both ways, and a random round trip.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hpxrledec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode(const Bytes &in) {
  Bytes out(in.size() * 2 + 16);
  int64_t n = hpxrledec(0, out.data(), in.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(in.size()));
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return out;
}

TEST(HpxRle, CodeTable) {
  struct Case {
    Bytes plain, code;
  } cases[] = {
      {Bytes(66, 0), {0x19, 0xC1}},
      {Bytes(67, 0), {0x19, 0xC1, 0x00}},
      {Bytes(129, ' '), {0x19, 0x81}},
      {Bytes(130, ' '), {0x19, 0x81, ' '}},
      {Bytes(63, 'A'), {0x19, 0xFE, 0x41}},
      {{0x19}, {0x19, 0x00}},
      {{'B', 'B'}, {'B', 'B'}},
      {Bytes(3, 0x19), {0x19, 0xC2, 0x19}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encode(c.plain), c.code) << c.plain.size();
    Bytes back(c.plain.size());
    EXPECT_EQ(hpxrledec(1, back.data(), c.code.data(), static_cast<int64_t>(back.size()),
                        static_cast<int64_t>(c.code.size())),
              static_cast<int64_t>(c.plain.size()));
    EXPECT_EQ(back, c.plain);
  }
  // 0x19 0xFF 0x41 gives 64 "A".
  const Bytes code{0x19, 0xFF, 0x41};
  Bytes out(64);
  EXPECT_EQ(hpxrledec(1, out.data(), code.data(), 64, 3), 64);
  EXPECT_EQ(out, Bytes(64, 'A'));
}

TEST(HpxRle, DecodeNeverWritesPastTheOutput) {
  // A run longer than the output wanted: negative, the output filled with the run's byte and no more.
  const Bytes code{'x', 0x19, 0xFF, 0x41, 'y'};
  Bytes out(12, 0xEE);
  int64_t r = hpxrledec(1, out.data(), code.data(), 10, static_cast<int64_t>(code.size()));
  EXPECT_LT(r, 0);
  EXPECT_EQ(out[0], 'x');
  for (int i = 1; i < 10; ++i) EXPECT_EQ(out[i], 'A');
  EXPECT_EQ(out[10], 0xEE);
  // Input that ran out early: the bytes produced.
  Bytes o2(8);
  EXPECT_EQ(hpxrledec(1, o2.data(), code.data(), 8, 1), 1);
  // Encode into too little room: minus the input length.
  Bytes big(100, 'q'), small(1);
  for (int i = 0; i < 100; ++i) big[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hpxrledec(0, small.data(), big.data(), 1, 100), -100);
}

TEST(HpxRle, RandomRoundTrip) {
  std::mt19937 rng(20261230);
  for (int round = 0; round < 300; ++round) {
    Bytes plain(rng() % 4000);
    // Runs of zeros, blanks, the escape byte and other bytes mixed with noise.
    for (size_t i = 0; i < plain.size();) {
      const uint8_t pick[] = {0, ' ', 0x19, static_cast<uint8_t>(rng())};
      uint8_t b = pick[rng() % 4];
      size_t run = rng() % 3 == 0 ? rng() % 200 : 1;
      for (size_t k = 0; k < run && i < plain.size(); ++k) plain[i++] = rng() % 5 == 0 ? static_cast<uint8_t>(rng()) : b;
    }
    Bytes code = encode(plain);
    Bytes back(plain.size());
    ASSERT_EQ(hpxrledec(1, back.data(), code.data(), static_cast<int64_t>(back.size()), static_cast<int64_t>(code.size())),
              static_cast<int64_t>(plain.size()));
    ASSERT_EQ(back, plain) << round;
  }
}

}  // namespace
