// Numeric representation translation: exact bytes of the hexadecimal and external forms, missing values in
// every form, range limits, and many random round trips.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "danumcvt.h"

namespace {

using Bytes = std::vector<unsigned char>;

double missing(unsigned kind) { return std::bit_cast<double>(0xFFFF000000000000ULL | (uint64_t{kind} << 40)); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

Bytes hexa(double d, int n = 8, hs_rc_t *rc = nullptr) {
  Bytes b(8, 0xEE);
  hs_rc_t r = qvzctdbl(d, b.data(), n);
  if (rc) *rc = r;
  b.resize(n);
  return b;
}

Bytes hexe(double d, int n = 8) {
  Bytes b(8, 0xEE);
  qvzcidbl(d, b.data(), n);
  b.resize(n);
  return b;
}

Bytes ext(double d, int n, int flags) {
  Bytes b(8, 0xEE);
  EXPECT_EQ(qvzcedbl(d, b.data(), n, flags), 0);
  b.resize(n);
  return b;
}

Bytes be(uint64_t v, int n = 8) {
  Bytes b(n);
  for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return b;
}

TEST(NumericTranslation, HexadecimalFormExactBytes) {
  struct Case {
    double value;
    uint64_t hex;
  } cases[] = {
      {1.0, 0x4110000000000000ULL},        {-0.5, 0xC080000000000000ULL},
      {16.0, 0x4210000000000000ULL},       {0.0625, 0x4010000000000000ULL},
      {2.0, 0x4120000000000000ULL},        {-100.0, 0xC264000000000000ULL},
      {0.1, 0x401999999999999AULL},        {0.0, 0},
  };
  for (const auto &c : cases) {
    hs_rc_t rc = -1;
    EXPECT_EQ(hexa(c.value, 8, &rc), be(c.hex)) << c.value;
    EXPECT_EQ(rc, 0) << c.value;
    EXPECT_EQ(hexe(c.value), be(c.hex)) << c.value;
    EXPECT_EQ(qvzrtdbl(be(c.hex).data(), 8), c.value) << c.value;
    EXPECT_EQ(qvzridbl(be(c.hex).data(), 8), c.value) << c.value;
  }
  // Negative zero is written as eight zero bytes.
  EXPECT_EQ(hexa(-0.0), be(0));
}

TEST(NumericTranslation, HexadecimalRangeLimits) {
  hs_rc_t rc = 0;
  EXPECT_EQ(hexa(1e300, 8, &rc), be(0x7FFFFFFFFFFFFFFFULL));
  EXPECT_EQ(rc, QVZ_RC_RANGE);
  EXPECT_EQ(hexa(-1e300, 8, &rc), be(0xFFFFFFFFFFFFFFFFULL));
  EXPECT_EQ(rc, QVZ_RC_RANGE);
  EXPECT_EQ(hexa(1e-300, 8, &rc), be(0x0010000000000000ULL));
  EXPECT_EQ(rc, QVZ_RC_RANGE);
  EXPECT_EQ(hexa(-1e-300, 8, &rc), be(0x8010000000000000ULL));
  EXPECT_EQ(rc, QVZ_RC_RANGE);
  EXPECT_EQ(hexa(INFINITY, 8, &rc), be(0x7FFFFFFFFFFFFFFFULL));
  EXPECT_EQ(rc, QVZ_RC_RANGE);
  EXPECT_EQ(hexa(std::bit_cast<double>(uint64_t{1}), 8, &rc), be(0x0010000000000000ULL));  // subnormal
  EXPECT_EQ(rc, QVZ_RC_RANGE);
  // The extremes that still fit: exponent fields 1274 and 763.
  double top = std::bit_cast<double>(0x4FAFFFFFFFFFFFFFULL);
  double low = std::bit_cast<double>(0x2FB0000000000000ULL);
  EXPECT_EQ(hexa(top, 8, &rc)[0], 0x7F);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qvzrtdbl(hexa(top).data(), 8), top);
  EXPECT_EQ(hexa(low, 8, &rc)[0], 0x00);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qvzrtdbl(hexa(low).data(), 8), low);
  // The largest and smallest hexadecimal numbers read back as finite doubles.
  EXPECT_EQ(qvzrtdbl(be(0x7FFFFFFFFFFFFFFFULL).data(), 8), std::bit_cast<double>(0x4FAFFFFFFFFFFFFFULL));
  EXPECT_EQ(qvzrtdbl(be(0x0010000000000000ULL).data(), 8), std::bit_cast<double>(0x2FB0000000000000ULL));
}

TEST(NumericTranslation, ZeroFractionIsZeroWhateverTheExponent) {
  // First bytes that are no missing mark in either reader: a zero fraction gives +0 for any exponent and sign.
  for (uint64_t head : {0x00ULL, 0x01ULL, 0x40ULL, 0x7FULL, 0xC0ULL, 0xFFULL}) {
    Bytes b = be(head << 56);
    EXPECT_EQ(bits(qvzrtdbl(b.data(), 8)), 0u) << std::hex << head;
    EXPECT_EQ(bits(qvzridbl(b.data(), 8)), 0u) << std::hex << head;
  }
  // 0x80 with a zero fraction is negative zero in the ASCII reader, the "." mark in the EBCDIC one.
  EXPECT_EQ(bits(qvzrtdbl(be(0x8000000000000000ULL).data(), 8)), 0u);
  EXPECT_EQ(bits(qvzridbl(be(0x8000000000000000ULL).data(), 8)), bits(missing(0xD1)));
  // 0x42 is the mark "B" in ASCII, 0xC2 in EBCDIC.
  EXPECT_EQ(bits(qvzrtdbl(be(0x4200000000000000ULL).data(), 8)), bits(missing(0xBD)));
  EXPECT_EQ(bits(qvzridbl(be(0xC200000000000000ULL).data(), 8)), bits(missing(0xBD)));
}

TEST(NumericTranslation, UnnormalisedFractionsReadAsTheirNormalisedForm) {
  // 1.0 written with two leading zero digits: 0.001 * 16^3.
  Bytes raw = be(0x4300100000000000ULL);
  EXPECT_EQ(qvzrtdbl(raw.data(), 8), 1.0);
  EXPECT_EQ(qvzridbl(raw.data(), 8), 1.0);
  // Only the last digit set, exponent 0: 16^-64 * 16^-13.
  Bytes tiny = be(0x0000000000000001ULL);
  EXPECT_EQ(qvzrtdbl(tiny.data(), 8), std::ldexp(1.0, -4 * 78));
}

TEST(NumericTranslation, MissingValuesInEveryForm) {
  struct Mark {
    char name;
    unsigned kind, ascii, ebcdic, ext_index;
  } marks[] = {
      {'.', 0xD1, '.', 0x80, 0xFE}, {'_', 0xD2, '_', 0x6D, 0xFF}, {'A', 0xBE, 'A', 0xC1, 0xFD},
      {'I', 0xB6, 'I', 0xC9, 0xF5}, {'J', 0xB5, 'J', 0xD1, 0xF4}, {'R', 0xAD, 'R', 0xD9, 0xEC},
      {'S', 0xAC, 'S', 0xE2, 0xEB}, {'Z', 0xA5, 'Z', 0xE9, 0xE4},
  };
  for (const auto &m : marks) {
    SCOPED_TRACE(std::string(1, m.name));
    double d = missing(m.kind);
    EXPECT_EQ(hexa(d), be(uint64_t{m.ascii} << 56));
    EXPECT_EQ(hexe(d), be(uint64_t{m.ebcdic} << 56));
    EXPECT_EQ(bits(qvzrtdbl(hexa(d).data(), 8)), bits(d));
    EXPECT_EQ(bits(qvzridbl(hexe(d).data(), 8)), bits(d));
    Bytes host = ext(d, 8, QVZ_EXT_HOSTMARK);
    EXPECT_EQ(host, be(0xFFFF000000000000ULL | (uint64_t{m.kind} << 40)));
    Bytes index = ext(d, 8, 0);
    EXPECT_EQ(index, be(0xFFFF000000000000ULL | (uint64_t{m.ext_index} << 40)));
    for (int flags = 0; flags < 4; ++flags) {
      for (int n = 3; n <= 8; ++n) {
        Bytes e = ext(d, n, flags);
        EXPECT_EQ(bits(qvzredbl(e.data(), n, flags)), bits(d)) << flags << " " << n;
      }
    }
  }
  // Any other kind byte counts as ".".
  EXPECT_EQ(hexa(missing(0x12)), be(uint64_t{'.'} << 56));
  EXPECT_EQ(ext(missing(0x12), 8, 0), be(0xFFFFFE0000000000ULL));
  // Codes outside the mark list read back as ".".
  EXPECT_EQ(bits(qvzredbl(be(0xFFFF000000000000ULL).data(), 8, 0)), bits(missing(0xD1)));
  EXPECT_EQ(bits(qvzredbl(be(0xFFFF100000000000ULL).data(), 8, 0)), bits(missing(0xD1)));
  // With host marks the code is the complement of the mark letter: lower case as upper case.
  EXPECT_EQ(bits(qvzredbl(be(0xFFFF9D0000000000ULL).data(), 8, QVZ_EXT_HOSTMARK)), bits(missing(0xBD)));
}

TEST(NumericTranslation, ExternalFormBytesAndDirections) {
  EXPECT_EQ(ext(1.0, 4, 0), (Bytes{0x3F, 0xF0, 0x00, 0x00}));
  EXPECT_EQ(ext(1.0, 4, QVZ_EXT_LITTLE), (Bytes{0x00, 0x00, 0xF0, 0x3F}));
  EXPECT_EQ(qvzredbl(Bytes{0x3F, 0xF0, 0x00, 0x00}.data(), 4, 0), 1.0);
  EXPECT_EQ(qvzredbl(Bytes{0x00, 0x00, 0xF0, 0x3F}.data(), 4, QVZ_EXT_LITTLE), 1.0);
  EXPECT_EQ(ext(missing(0xBE), 4, QVZ_EXT_LITTLE), (Bytes{0x00, 0xFD, 0xFF, 0xFF}));
  EXPECT_EQ(ext(missing(0xBE), 3, QVZ_EXT_LITTLE | QVZ_EXT_HOSTMARK), (Bytes{0xBE, 0xFF, 0xFF}));
  // A shortened field keeps the top bytes only.
  EXPECT_EQ(qvzredbl(ext(M_PI, 5, 0).data(), 5, 0), std::bit_cast<double>(bits(M_PI) & 0xFFFFFFFFFF000000ULL));
  EXPECT_EQ(qvzredbl(nullptr, 0, 0), 0.0);
}

TEST(NumericTranslation, ShortenedHostDoubles) {
  char out[8];
  for (int n = 1; n <= 8; ++n) {
    std::memset(out, 0x5A, sizeof out);
    qvzcftrc(-M_PI, out, n);
    double back = -1;
    qvzrftrc(out, n, &back);
    uint64_t keep = n == 8 ? ~0ULL : ~((1ULL << (64 - 8 * n)) - 1);
    EXPECT_EQ(bits(back), bits(-M_PI) & keep) << n;
    for (int i = n; i < 8; ++i) EXPECT_EQ(out[i], 0x5A) << "wrote past the field, n=" << n;
  }
}

TEST(NumericTranslation, HexadecimalFieldsShorterThanEightBytes) {
  Bytes four = hexa(1.0 / 3.0, 4);
  ASSERT_EQ(four.size(), 4u);
  EXPECT_EQ(four, be(0x4055555500000000ULL, 4));
  EXPECT_EQ(qvzrtdbl(four.data(), 4), qvzrtdbl(be(0x4055555500000000ULL).data(), 8));
  // Missing marks survive in a 2-byte field.
  EXPECT_EQ(bits(qvzrtdbl(hexa(missing(0xBE), 2).data(), 2)), bits(missing(0xBE)));
}

// Ten million random doubles through every form and back.
TEST(NumericTranslation, RandomRoundTrips) {
  std::mt19937_64 rng(20261216);
  long failures = 0;
  unsigned char hb[8], eb[8], xb[8];
  char sb[8];
  for (long i = 0; i < 10'000'000 && failures < 10; ++i) {
    uint64_t b = rng();
    if (i % 16 == 0) b = 0xFFFF000000000000ULL | (uint64_t{0xA5 + static_cast<unsigned>(rng() % 46)} << 40);
    double d = std::bit_cast<double>(b);
    bool miss = (b >> 48) == 0xFFFF;
    int g = static_cast<int>((b >> 52) & 0x7FF);

    // The hexadecimal form holds every double of its range exactly.
    hs_rc_t rc = qvzctdbl(d, hb, 8);
    hs_rc_t rc2 = qvzcidbl(d, eb, 8);
    double h = qvzrtdbl(hb, 8), e = qvzridbl(eb, 8);
    if (miss) {
      unsigned kind = (b >> 40) & 0xFF;
      bool listed = kind == 0xD1 || kind == 0xD2 || (kind >= 0xA5 && kind <= 0xBE);
      uint64_t want = listed ? (b & 0xFFFFFF0000000000ULL) : 0xFFFFD10000000000ULL;
      if (bits(h) != want || bits(e) != want || rc != 0 || rc2 != 0) ++failures;
    } else if ((b << 1) == 0) {
      if (bits(h) != 0 || bits(e) != 0 || rc != 0) ++failures;
    } else if (g >= 763 && g <= 1274) {
      if (bits(h) != b || bits(e) != b || rc != 0 || rc2 != 0) ++failures;
    } else if (rc != QVZ_RC_RANGE || rc2 != QVZ_RC_RANGE) {
      ++failures;
    }
    if (failures) {
      ADD_FAILURE() << "hexadecimal round trip of 0x" << std::hex << b << " gave 0x" << bits(h) << " / 0x" << bits(e);
      failures = 10;
      break;
    }

    // The external form and the shortened double are exact at 8 bytes for every number.
    int flags = static_cast<int>(i & 3);
    qvzcedbl(d, xb, 8, flags);
    double x = qvzredbl(xb, 8, flags);
    qvzcftrc(d, sb, 8);
    double s = 0;
    qvzrftrc(sb, 8, &s);
    if (!miss && (bits(x) != b || bits(s) != b)) {
      ADD_FAILURE() << "external round trip of 0x" << std::hex << b << " gave 0x" << bits(x);
      break;
    }
  }
}

// Random hexadecimal numbers whose dropped low bits are zero come back byte for byte.
TEST(NumericTranslation, RandomHexadecimalRoundTrips) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1'000'000; ++i) {
    uint64_t f = rng() & 0x00FFFFFFFFFFFFFFULL;
    f |= 0x0010000000000000ULL << (rng() & 3);  // normalised: first digit 1..15
    int lead = 63 - std::countl_zero(f);        // 52..55
    f &= ~((1ULL << (lead - 52)) - 1);          // bits a double cannot hold
    uint64_t hex = (rng() & 0xFF00000000000000ULL) | f;
    Bytes in = be(hex);
    double d = qvzrtdbl(in.data(), 8);
    hs_rc_t rc = -1;
    Bytes out = hexa(d, 8, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(out, in) << std::hex << hex;
  }
}

}  // namespace
