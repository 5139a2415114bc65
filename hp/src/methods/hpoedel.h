// Row delete with index maintenance: method 34 deletes one row of an open table and then takes its key out
// of every index.
#pragma once

#include "hpgcb.h"

// Method 34 (YOEDEL).
void hpoedel(hp_methcall_t *call);
