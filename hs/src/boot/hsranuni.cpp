// The uniform random generator: a multiplicative congruential step modulo 2^31 - 1 in 32-bit arithmetic.
#include "hsranuni.h"

uint32_t hsranunim(void) {
  // Built from its halves at run time, as every user of the generator does.
  volatile uint32_t hi = HS_RANUNI_MHI, lo = HS_RANUNI_MLO;
  return (hi << 16) | lo;
}

double zranuni(int32_t *seed) {
  const uint32_t m = hsranunim();
  const uint32_t s = static_cast<uint32_t>(*seed) & 0x7FFFFFFFu;
  const uint32_t shi = s >> 16, slo = s & 0xFFFFu, mhi = m >> 16, mlo = m & 0xFFFFu;
  // s x m = hh 2^32 + (hl + lh) 2^16 + ll; split into the low 31 bits and the bits above 2^31, whose sum is
  // congruent to the product since 2^31 is 1 modulo 2^31 - 1.
  const uint32_t ll = slo * mlo, lh = slo * mhi, hl = shi * mlo, hh = shi * mhi;  // each below 2^32
  // The middle sum can reach 2^33: keep its carry apart.
  uint32_t mid = lh + hl;
  const uint32_t midcarry = mid < lh ? 1u : 0u;  // 2^32 x 2^16 = 2^48 = 2^17 x 2^31
  // low 32 bits and high 32 bits of the product
  uint32_t low = ll + (mid << 16);
  uint32_t high = hh + (mid >> 16) + (midcarry << 16) + (low < ll ? 1u : 0u);
  // product = high 2^32 + low = (high 2^1 + low >> 31) 2^31 + (low & 0x7FFFFFFF)
  uint32_t part_lo = low & 0x7FFFFFFFu;
  uint32_t part_hi = (high << 1) | (low >> 31);  // below 2^31 since the product is below 2^62
  uint32_t v = part_lo + part_hi;  // below 2^32
  if (v >= HS_RANUNI_MOD) v -= HS_RANUNI_MOD;
  *seed = static_cast<int32_t>(v);
  return static_cast<double>(v) / 2147483647.0;
}
