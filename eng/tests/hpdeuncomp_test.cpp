// The 0x19 run-length code of row blocks: the code's vectors, limits, round trips and damaged input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hpdeuncomp.h"
#include "hscodecconst.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes expand(const Bytes &in, int64_t cap, int64_t *rc) {
  Bytes out(static_cast<size_t>(cap) + 1, 0xEE);
  *rc = hpdeuncomp(1, out.data(), in.data(), cap, static_cast<int64_t>(in.size()));
  out.resize(*rc >= 0 ? static_cast<size_t>(*rc) : static_cast<size_t>(cap));
  return out;
}

Bytes compress(const Bytes &in, int64_t cap, int64_t *rc) {
  Bytes out(static_cast<size_t>(cap) + 1);
  *rc = hpdeuncomp(0, out.data(), in.data(), cap, static_cast<int64_t>(in.size()));
  out.resize(*rc >= 0 ? static_cast<size_t>(*rc) : 0);
  return out;
}

TEST(RunLength, ExpandVectors) {
  struct Case {
    Bytes in;
    Bytes want;
  } cases[] = {
      {{0x19, 0x00}, {0x19}},
      {{0x19, 0x03}, {' ', ' ', ' '}},
      {{0x19, 0x01, 'x', 0x19, 0x02}, {' ', 'x', ' ', ' '}},  // short blank runs are accepted
      {{0x19, 0x82}, {0, 0, 0}},
      {{0x19, 0xC2, 0x41}, {'A', 'A', 'A'}},
      {{'a', 0x19, 0xC1, 'b'}, Bytes{'a'}},  // 0xC1 = 193: 66 zero bytes (filled below)
      {{0x19, 0xFF, 'z'}, Bytes(64, 'z')},         // 64 repeats, which the compressor never writes
      {{0x19, 0x81}, Bytes(129, ' ')},
  };
  cases[5].want.insert(cases[5].want.end(), 66, 0);
  cases[5].want.push_back('b');
  for (const auto &c : cases) {
    int64_t rc;
    Bytes got = expand(c.in, 1000, &rc);
    EXPECT_EQ(rc, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(got, c.want);
  }
}

TEST(RunLength, CompressVectors) {
  struct Case {
    Bytes in;
    Bytes want;
  } cases[] = {
      {Bytes(200, ' '), {0x19, 0x81, 0x19, 0x47}},
      {{0x19, 0x19}, {0x19, 0x00, 0x19, 0x00}},
      {{0x19, 0x19, 0x19}, {0x19, 0xC2, 0x19}},
      {{'a', 'a', 'b', 'b', 'b'}, {'a', 'a', 0x19, 0xC2, 'b'}},
      {Bytes(70, 0), {0x19, 0xC1, 0, 0, 0, 0}},  // 66 zeros, then a run of 4 is cut to its code
      {Bytes(64, 'q'), {0x19, 0xFE, 'q'}},        // 63 in one code, then the 64th alone
  };
  cases[4].want = {0x19, 0xC1, 0x19, 0x83};
  cases[5].want = {0x19, 0xFE, 'q', 'q'};
  for (const auto &c : cases) {
    int64_t rc;
    Bytes got = compress(c.in, 1000, &rc);
    EXPECT_EQ(got, c.want) << c.in.size();
  }
}

TEST(RunLength, OutputLimits) {
  int64_t rc;
  // Compressing into too small an output gives minus the input length.
  Bytes in = {'a', 'b', 'c', 'd', 'e'};
  compress(in, 4, &rc);
  EXPECT_EQ(rc, -5);
  // Expanding: output and input ending together give the output size; the output filling first gives
  // -(out size + unread input), with the run that did not fit cut at the output's end.
  expand({'a', 'b'}, 2, &rc);
  EXPECT_EQ(rc, 2);
  Bytes got = expand({'a', 0x19, 0x05, 'b'}, 3, &rc);
  EXPECT_EQ(rc, -(3 + 3));
  EXPECT_EQ(got, (Bytes{'a', ' ', ' '}));
}

TEST(RunLength, InputEndingInsideAnEscapeIsRefused) {
  for (const Bytes &in : {Bytes{0x19}, Bytes{'a', 0x19}, Bytes{0x19, 0xC5}, Bytes{'x', 0x19, 0xFF}}) {
    int64_t rc;
    expand(in, 100, &rc);
    EXPECT_EQ(rc, HS_CODEC_MALFORMED);
  }
}

TEST(RunLength, RandomRoundTrips) {
  std::mt19937 rng(12345);
  const uint8_t alphabet[] = {' ', 0, 0x19, 'A', 'B', 0xFF};
  for (int trial = 0; trial < 2000; ++trial) {
    size_t n = rng() % 600;
    Bytes in(n);
    for (size_t i = 0; i < n;) {
      // Runs of random length of a byte drawn mostly from the interesting ones.
      uint8_t b = rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : alphabet[rng() % 6];
      size_t run = 1 + rng() % (rng() % 3 == 0 ? 150 : 4);
      for (size_t k = 0; k < run && i < n; ++k) in[i++] = b;
    }
    int64_t crc;
    Bytes packed = compress(in, static_cast<int64_t>(2 * n + 8), &crc);
    ASSERT_GE(crc, 0);
    int64_t erc;
    Bytes back = expand(packed, static_cast<int64_t>(n), &erc);
    ASSERT_EQ(erc, static_cast<int64_t>(n));
    ASSERT_EQ(back, in) << trial;
    // The compressor never writes a count of 255.
    for (size_t i = 0; i + 1 < packed.size(); ++i) {
      if (packed[i] == 0x19) {
        ASSERT_NE(packed[i + 1], 0xFF);
        i += packed[i + 1] >= 194 ? 2 : 1;
      }
    }
  }
}

}  // namespace
