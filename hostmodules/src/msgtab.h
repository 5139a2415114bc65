// The message table of set 611, the set in which the host modules issue their messages, and msgget, the
// entry through which the host's message service fetches a text by set and number.
#pragma once

#include <array>
#include <cstdint>

constexpr int32_t MSGSET_VORN = 611;
constexpr int32_t MSGSETS = 612;  // sets 0 .. 611

// One message: set, number, a zero word and the NUL-terminated text.
struct msgent_t {
  int16_t set;
  int16_t number;
  int32_t zero;
  const char *text;
};

// The table, ascending by set and number, closed by an all-zero entry; per set the index of its first entry
// (-1 when it has none) and the number of its entries.
extern const msgent_t msgtab[];
extern const std::array<int32_t, MSGSETS> msgfirst;
extern const std::array<int32_t, MSGSETS> msgcount;

// 0 with *text the text of (set, number) (the module's own, never freed); -1 with *text null when there is no
// such message. *exists (when exists is not null) says whether the set has messages.
int32_t msgget(int32_t set, int32_t number, const char **text, int32_t *exists);
