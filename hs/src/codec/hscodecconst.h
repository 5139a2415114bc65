// Fixed constants of the codecs and of the block keystream cipher that their formats leave open.
// Stored tables depend on every value here: once data has been written with them they must never change.
#pragma once

#include <cstdint>

// Result of the run-length expanders (hsrle, hsrlc2) for malformed input: input that ends inside an item,
// a negative length, or a missing buffer. It lies below every other result, so callers that take a negative
// result as an error need no special case.
constexpr int64_t HS_CODEC_MALFORMED = INT64_MIN;

// Constants of the block keystream cipher (hsbenc).
namespace hsbenck {

// The generator: x' = x * multiplier mod 2^31 - 1. Flag bit 1 selects the second multiplier.
constexpr uint32_t MODULUS = 2147483647u;
constexpr uint32_t MULTIPLIER_1 = 16807u;
constexpr uint32_t MULTIPLIER_2 = 48271u;

// Key mixing value: the sum over these eight rows of (key[a] + key[b]) ^ key[c]. Key bytes 4 to 11 appear
// once each, so a change of any one of them changes the sum; bytes 0 to 3 also enter the seed directly.
constexpr uint8_t MIX[8][3] = {{4, 0, 1}, {5, 1, 2},  {6, 2, 3},  {7, 3, 0},
                               {8, 0, 2}, {9, 1, 3}, {10, 2, 0}, {11, 3, 1}};

// Warm-up: the generator runs (key[0] & WARM_MASK) steps, at least WARM_MIN, before the table is filled.
constexpr uint32_t WARM_MASK = 0x3F;
constexpr uint32_t WARM_MIN = 11;

// The table: TABLE_WORDS 32-bit words (TABLE_WORDS / 2 eight-byte pairs), one generator step each.
constexpr uint32_t TABLE_WORDS = 256;
constexpr uint32_t TABLE_PAIRS = TABLE_WORDS / 2;

// Walk over the pairs: both positions start at WALK_START + (state >> WALK_SHIFT); the upward one moves to
// higher pairs, the downward one to lower pairs; a group of blocks ends when the upward position reaches
// TABLE_PAIRS - 1 or the downward one reaches 0. The state's bits 0 .. BITS_PER_STATE - 1 choose the moves
// and are reused from bit 0 after BITS_PER_STATE blocks.
constexpr uint32_t WALK_START = 48;
constexpr uint32_t WALK_SHIFT = 26;
constexpr uint32_t BITS_PER_STATE = 24;

// Tail bytes use table word (blocks done * TAIL_STRIDE + TAIL_OFFSET) mod TABLE_WORDS.
constexpr uint32_t TAIL_STRIDE = 1;
constexpr uint32_t TAIL_OFFSET = 0;

}  // namespace hsbenck
