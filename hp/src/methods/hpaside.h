// Names under which a member waits aside while a new member takes its name: "$" and seven hexadecimal
// digits that no member of the library has.
#pragma once

#include <cstdint>

#include "hsrc.h"

// Names tried before the search gives up with 0x8000021c (every one of them exists).
constexpr int32_t HP_ASIDE_TRIES = 1000;

// The first free aside name for a member of type `type`: for the counter values 0, 1, 2, ... the value
// dauniq gives is printed as eight lower-case hexadecimal digits whose first is replaced by "$", and the first
// name the library's existence query (hp_daops.exists) does not find is written to out (8 characters, not
// terminated). 0; the query's status when it answers other than found or not found; 0x8000021c after
// HP_ASIDE_TRIES names that all exist.
hs_rc_t hpasidenm(void *lib, const char type[8], char out[8]);
