// The column definitions of a distributed member handed to its grid table, and the grid's table set-up
// that follows them.
#pragma once

#include "hpxrc.h"

#include <cstdint>

struct hpxcol_t;
struct hpxmrec_t;
struct mesgridecb_t;
struct mesgridtab_t;

// The module's copies of the host's column descriptors (one per column number) for the grid table, each
// with its name, label, format and informat names in blocks of the grid pool of their own; the host's
// descriptor pointer and column layout entry of each column then name the copy. 0, 0x80000803 (no
// memory for the descriptors) or 0x803fc002 (a text not copied: journal lines, that column cleared).
hs_rc_t mesgridDefe(mesgridtab_t *tab, hpxmrec_t *rec, mesgridtab_t *again);
// Frees n column descriptors of mesgridDefe with their texts.
void mesgridcolsfree(mesgridecb_t *ecb, hpxcol_t *cols, int32_t n);
// Sets the grid table up once its columns are defined: the set-up command with the distribution
// variables' column numbers, the transfer buffers, the column records, the host's row pointer on the first
// buffer, the work stream. 0 or a status.
hs_rc_t mesgridSetup(mesgridtab_t *tab, hpxmrec_t *rec);
