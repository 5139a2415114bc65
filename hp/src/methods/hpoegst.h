// Sequential row delivery methods of an open table: the BY order (YOEORD), the start of delivery on the
// data path (YOEGST) and its stop (YOEGTR).
#pragma once

#include "hpgcb.h"

// Method 22: sets the BY order (the table's BY context) from the request's key column numbers.
void hpoeord(hp_methcall_t *call);
// Method 17: starts delivery for the request's observation range; answers with the row-format word and the
// planning trace when the open asked for one.
void hpoegst(hp_methcall_t *call);
// Method 16: stops delivery and waits for its thread; no reply.
void hpoegtr(hp_methcall_t *call);
