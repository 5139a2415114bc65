// The state, FIPS and ZIP code tables: FIPS codes 1 to 95 with their names and two-letter postal codes, the
// two-letter codes in byte order with their FIPS codes, the ZIP code ranges of the states, and the lookups
// between them. Constant data; the lookups keep no state.
#pragma once

#include <cstdint>

// One FIPS code: its name (at most 20 characters) and two-letter code ("--" when it has none), NUL-filled.
struct zfipsent_t {
  char name[22];
  char code[4];
};
// A two-letter code and its FIPS code.
struct zstcode_t {
  char code[4];
  int32_t fips;
};
// The ZIP ranges in ascending order as three parallel arrays; gaps belong to no state.
struct zziptab_t {
  int64_t low[88];
  int64_t high[88];
  int32_t fips[88];
};

extern const zfipsent_t zfipstab[95];   // entry code - 1
extern const zstcode_t zstcodetab[74];  // ascending byte order
extern const zziptab_t zziptab;

// The name of a FIPS code 1 to 95, else " ".
const char *zfipname(int32_t code);
// The two-letter code of a FIPS code 1 to 95 (possibly "--"), else "  ".
const char *zfipstate(int32_t code);
// The FIPS code of two upper-case letters, or the missing value.
double zstfips(const char *two);
// The name of the FIPS code of two upper-case letters, or " ".
const char *zstnamec(const char *two);
// The FIPS code of the range holding five ZIP code bytes, or the missing value.
double zzipfips(const char *five);
// The name (zzipname) or two-letter code (zzipstate) of the range holding five ZIP code bytes; " " when a byte
// is not a digit or the number is below 401, "  " when no range holds it.
const char *zzipname(const char *five);
const char *zzipstate(const char *five);
