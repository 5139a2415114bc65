// The catalog file's layout, shared by every client that keeps catalogs on a data server: a 292-byte header
// and 712-byte directory slots in the writer's byte order, the field offsets of both, and the Shell sort and
// key comparisons that order a catalog's directory by type and name and by type and alias.
#pragma once

#include <cstdint>
#include <cstring>

constexpr int32_t HPDE_CATHDR = 292;   // header bytes
constexpr int32_t HPDE_CATSLOT = 712;  // slot bytes (704 in the older layout)
constexpr int32_t HPDE_CATGROW = 20;   // free slots a catalog gains at a time

// Header fields.
constexpr int32_t HPDE_CH_SLOTS = 0, HPDE_CH_NAMES = 4, HPDE_CH_CHANGES = 8, HPDE_CH_MARK = 12,
                  HPDE_CH_LABEL = 28, HPDE_CH_VALUE = 288;
// Slot fields: the entry under its name, then under its alias.
constexpr int32_t HPDE_CS_FLAG = 0, HPDE_CS_REFS = 4, HPDE_CS_TYPE = 8, HPDE_CS_NAME = 16, HPDE_CS_BLANK = 48,
                  HPDE_CS_DESCLEN = 56, HPDE_CS_DESC = 58, HPDE_CS_ATTR = 314, HPDE_CS_LONGEST = 332,
                  HPDE_CS_FLAGS = 336, HPDE_CS_USER = 340, HPDE_CS_WORD = 344, HPDE_CS_CREATED = 352,
                  HPDE_CS_MODIFIED = 360, HPDE_CS_ALIAS = 368, HPDE_CS_POS = 376, HPDE_CS_ADESCLEN = 380,
                  HPDE_CS_ADESC = 382, HPDE_CS_AATTR = 638, HPDE_CS_AFLAGS = 656, HPDE_CS_AUSER = 660,
                  HPDE_CS_AWORD = 664, HPDE_CS_AMODIFIED = 672, HPDE_CS_VALID = 680, HPDE_CS_WRITES = 684,
                  HPDE_CS_NAMELEN = 688, HPDE_CS_SIZE = 692;
constexpr int32_t HPDE_CATKEY = 40;    // type and name
constexpr int32_t HPDE_CATAKEY = 16;   // type and alias

inline int32_t hpdecatget(const char *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void hpdecatput(char *p, int32_t v) { std::memcpy(p, &v, 4); }

// A slot's alias is set when its first byte is neither a blank nor zero.
inline bool hpdecathasalias(const char *slot) {
  return slot[HPDE_CS_ALIAS] != ' ' && slot[HPDE_CS_ALIAS] != '\0';
}

// Unsigned byte order of two slots by their 40-byte key, or (alias order) by type, then alias.
inline int hpdecatcmp(const char *a, const char *b, bool byalias) {
  if (!byalias) return std::memcmp(a + HPDE_CS_TYPE, b + HPDE_CS_TYPE, HPDE_CATKEY);
  const int r = std::memcmp(a + HPDE_CS_TYPE, b + HPDE_CS_TYPE, 8);
  return r != 0 ? r : std::memcmp(a + HPDE_CS_ALIAS, b + HPDE_CS_ALIAS, 8);
}

// Shell sort of n slot copies: the gap halves from n/2; a slot moves down while the one a gap before it
// compares greater, so equal keys keep their order.
inline void hpdecatsort(char *a, int32_t n, bool byalias) {
  char tmp[HPDE_CATSLOT];
  for (int32_t gap = n / 2; gap > 0; gap /= 2)
    for (int32_t i = gap; i < n; i++)
      for (int32_t j = i - gap; j >= 0 && hpdecatcmp(a + static_cast<size_t>(j) * HPDE_CATSLOT,
                                                     a + static_cast<size_t>(j + gap) * HPDE_CATSLOT,
                                                     byalias) > 0;
           j -= gap) {
        char *x = a + static_cast<size_t>(j) * HPDE_CATSLOT, *y = a + static_cast<size_t>(j + gap) * HPDE_CATSLOT;
        std::memcpy(tmp, x, HPDE_CATSLOT);
        std::memcpy(x, y, HPDE_CATSLOT);
        std::memcpy(y, tmp, HPDE_CATSLOT);
      }
}

// Binary search of n sorted slot copies for a 40-byte key (type, name) or, by alias, a 16-byte key (type,
// alias): the slot, or null.
inline char *hpdecatsearch(char *a, int32_t n, const char *key, bool byalias) {
  int32_t lo = 0, hi = n - 1;
  while (lo <= hi) {
    const int32_t mid = (lo + hi) / 2;
    char *e = a + static_cast<size_t>(mid) * HPDE_CATSLOT;
    int r = std::memcmp(e + HPDE_CS_TYPE, key, byalias ? 8 : HPDE_CATKEY);
    if (r == 0 && byalias) r = std::memcmp(e + HPDE_CS_ALIAS, key + 8, 8);
    if (r == 0) return e;
    if (r < 0) lo = mid + 1;
    else hi = mid - 1;
  }
  return nullptr;
}
