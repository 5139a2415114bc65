// The option table: named options with kinds, limits and values in one pointer-free block that can live in
// shared memory and be read in place by every process that maps it; and the number syntax of option values.
#pragma once

#include <cstddef>
#include <cstdint>

// Flag bits of a descriptor.
constexpr uint32_t OPT_YESNO = 0x1;
constexpr uint32_t OPT_INTEGER = 0x2;
constexpr uint32_t OPT_DOUBLE = 0x4;
constexpr uint32_t OPT_CHAR = 0x8;
constexpr uint32_t OPT_KINDMASK = 0xF;
constexpr uint32_t OPT_BYPARM = 0x10000;     // value set from the parameter file
constexpr uint32_t OPT_DOC = 0x20000;        // documented: listed in the report even without a value
constexpr uint32_t OPT_BYSERVER = 0x40000;   // value set by the server (a default or a value it supplies)
constexpr uint32_t OPT_OBSOLETE = 0x80000;   // setting it only warns

// One 40-byte descriptor. value: YES/NO and integer int32 at [0] (integer maximum int32 at [4]); double float64;
// character uint32 offset of the value from the start of the table at [0], int32 current length at [4].
// limit: double float64 maximum; character int32 maximum length at [0].
struct hs_optdesc_t {
  char name[16];
  uint32_t flags;
  uint32_t reserved;
  unsigned char value[8];
  unsigned char limit[8];
};
static_assert(sizeof(hs_optdesc_t) == 40);

// The table header; the descriptors follow at offset 8, sorted by name, then the character values. `seq` is
// the change counter of the block: odd while a writer rewrites it, so that readers never see a torn value.
struct hs_opttab_t {
  int32_t count;
  uint32_t seq;
};
static_assert(sizeof(hs_opttab_t) == 8);

inline hs_optdesc_t *hsoptdesc(hs_opttab_t *tab, int i) {
  return reinterpret_cast<hs_optdesc_t *>(reinterpret_cast<char *>(tab) + 8) + i;
}
inline const hs_optdesc_t *hsoptdesc(const hs_opttab_t *tab, int i) {
  return reinterpret_cast<const hs_optdesc_t *>(reinterpret_cast<const char *>(tab) + 8) + i;
}

// Install and read the process option table.
int hsoptset(hs_opttab_t *table);
hs_opttab_t *hsopttab(void);

// Sets an option from `length` bytes at `value` with the set-by-server mark. 0 (also for an obsolete option,
// which only warns), -24 no table, -1 unknown name or a "NO" form of an option that is not YES/NO, -3 value
// out of range (or shorter than the option's value), -11 value longer than the option holds.
int hsoptput(hs_opttab_t *table, const char *name, const void *value, int32_t length);
// Reads an option's value: 4 bytes (8 for a double), or the bytes of a character value (no terminator; `out`
// must hold the option's maximum length) with their count in *out_length. 0, -24, -1, -2 no value.
int hsoptget(const hs_opttab_t *table, const char *name, void *out, int32_t *out_length);
// A YES/NO option's value: 1 or 0 (inverted for the "NO" form), -1 unknown or not YES/NO, -2 no value, -24.
int hsoptyes(const hs_opttab_t *table, const char *name);

// Finds a descriptor by name (exact, then once more without a leading "NO"/"no"): 0 with its index and
// whether the "NO" form matched, -1 when absent, -24 without a table.
int hsoptfind(const hs_opttab_t *table, const char *name, int *index, int *noform);
// The checks and store of hsoptput with the set-by mark `setby` (OPT_BYPARM or OPT_BYSERVER).
int hsoptstore(hs_opttab_t *table, const char *name, const void *value, int32_t length, uint32_t setby);
// Copies `size` bytes of a table that may be rewritten meanwhile into `target` (a consistent snapshot).
void hsoptcopy(hs_opttab_t *target, const hs_opttab_t *source, size_t size);
// Rewrites the live table `target` with the contents of `source` as one change that readers never see torn.
void hsoptpublish(hs_opttab_t *target, const hs_opttab_t *source, size_t size);

// Parses an option number into a signed 32-bit value: decimal digits with an optional K, M or G suffix, or
// "0x" and hexadecimal digits; a leading sign is skipped. 0, -6 bad syntax, -8 too long or too large.
int hsnumparse(const char *text, int32_t *out);
