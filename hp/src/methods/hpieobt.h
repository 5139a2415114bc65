// Index information (YIEOBT): the indexes of an open table with their kind flags and key columns, one reply
// per index after a reply with their count.
#pragma once

#include "hpgcb.h"

void hpieobt(hp_methcall_t *call);
