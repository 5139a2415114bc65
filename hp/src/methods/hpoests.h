// Status, force and load preparation of an open table: YOESTS ends delivery and reports its last status,
// YOEFOR forces the indexes and header to disk, YOELOA prepares loading rows.
#pragma once

#include "hpgcb.h"

// Method 14: ends delivery (closing the data path) and answers the last delivery status, its text and the
// row count.
void hpoests(hp_methcall_t *call);
// Method 13: forces the table and answers its row count; modes 999 and -999 set the grid membership mode.
void hpoefor(hp_methcall_t *call);
// Method 10: block geometry and the write transcoder; answers the rows per block and the row length.
void hpoeloa(hp_methcall_t *call);
