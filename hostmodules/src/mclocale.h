// The locale table of the host modules: 136 locales by index, each with its short and long name, the short
// name in UTF-16 and its Windows locale identifier (0 where the locale has none).
#pragma once

#include <cstdint>

struct mclocent_t {
  int32_t index;
  char shortname[8];
  int32_t shortlen;
  char longname[32];
  int32_t longlen;
  char16_t wname[6];
  int64_t wlen;
  int64_t lcid;
};

constexpr int32_t MC_LOCALES = 136;
constexpr int32_t MC_RC_NOLOCALE = static_cast<int32_t>(0x803FC2BC);

extern const mclocent_t mcloctab[MC_LOCALES];

// Locale `index` (0 .. 135): 0 with *name its UTF-16 short name and *length that name's length; any other
// index MC_RC_NOLOCALE.
int32_t mclocale(int32_t index, const char16_t **name, int64_t *length);
