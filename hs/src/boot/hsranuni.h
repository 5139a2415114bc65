// The uniform random generator every layer draws from: one multiplicative congruential step modulo 2^31 - 1
// with the system's one multiplier, whose two 16-bit halves are kept here for every program that uses it.
#pragma once

#include <cstdint>

// The halves of the generator's 31-bit multiplier M; the generator builds M from them at run time.
constexpr uint32_t HS_RANUNI_MHI = 0x17AC;  // the high 16 bits of M
constexpr uint32_t HS_RANUNI_MLO = 0xDA7E;  // the low 16 bits of M
constexpr uint32_t HS_RANUNI_MOD = 2147483647u;  // 2^31 - 1

// M, assembled from its halves.
uint32_t hsranunim(void);

// The next uniform number in (0, 1): *seed becomes (*seed x M) mod (2^31 - 1), computed exactly in 32-bit
// arithmetic, and the answer is the new seed / (2^31 - 1). A seed of 0 stays 0 (answer 0). The WHERE function
// RANUNI (qvranuni) steps with the same M.
double zranuni(int32_t *seed);
// The host layer's name for the same step.
inline double hsranuni(int32_t *seed) { return zranuni(seed); }
