// Columns of an open member: their count and short descriptions from the handle (slots 25, 26), the
// definition of a new member's columns (31), the change of one column (33), the columns a member shall
// deliver (120) and its grid information (125).
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hpde_mem_t;
struct hpde_col_t;

// The 48-byte column description of slot 26. The length byte holds only the low 8 bits of the column
// length: the host reads the whole length through the column pointer handed out beside it.
struct hpde_coldesc_t {
  char name[32];
  int64_t offset;
  unsigned char type;
  unsigned char length;
  unsigned char keep[6];
};
static_assert(sizeof(hpde_coldesc_t) == 48, "a column description is 48 bytes");

// One entry of the grid name list: the name's length without trailing blanks and the name.
struct hpde_gridname_t {
  int16_t length;
  char name[32];
};
static_assert(sizeof(hpde_gridname_t) == 34, "a grid name entry is 34 bytes");

// Slot 25: the column count, into the host's int32 (the slot's argument list). 0.
hs_rc_t hpdencols(hpde_mem_t *mem, int32_t *count);
// Slot 26: one description and one column pointer per column. 0.
hs_rc_t hpdecolinfo(hpde_mem_t *mem, hpde_coldesc_t *descs, hpde_col_t **cols);
// Slot 31: defines the columns of a member opened for output; *reclen is the caller's record length and,
// when the server lays the row out itself, its record length on return.
hs_rc_t hpcvedef(hpde_mem_t *mem, hpde_col_t **cols, int64_t count, int32_t *reclen);
// Slot 33: sends one changed column.
hs_rc_t hpcvenmu(hpde_mem_t *mem, const hpde_col_t *col);
// Slot 120: the member delivers only the listed columns (1-based), in that order. 0, 1 when the server
// keeps the layout, or a failure.
hs_rc_t hpcvekeep(hpde_mem_t *mem, int64_t count, const int32_t *colnums, hpde_col_t **hostcols,
                  hpde_coldesc_t **hostdescs);
// Slot 125: the grid information. The lists are the caller's to free (process pool).
hs_rc_t hpcgridinfo(hpde_mem_t *mem, int32_t *namecount, hpde_gridname_t **names, int32_t *wordcount,
                    int32_t **words, char **first, char **second);

// The column record of YVEDEF and YVENMU for one column, built at `out` (room for 199 + label bytes):
// member id, record length, column count, ordinal, name, flag bytes, label and column words. The frame
// length it fills.
int64_t hpcvecolrec(unsigned char *frame, int32_t id, int32_t reclen, int32_t count, int32_t ordinal,
                    const hpde_col_t *col, int32_t minmax);
