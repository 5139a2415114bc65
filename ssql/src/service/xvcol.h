// Column lookup and column description changes of the SQL layers on an open member: a column's descriptor by
// number, a column's number by name (over the member's column name table, or the columns collected by the
// put plans of a member being created), blank descriptors for new columns, the change of a column's label,
// formats and name letter case, and one value stored into a column of the row being built.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpdememb.h"
#include "hsrc.h"

struct xo_member_t;
struct xo_colent_t;

// A column descriptor is the engine's column entry (208 bytes): aw[0], aw[1] the format width and decimals,
// aw[2], aw[3] the informat's; desc the 32-character format name, raw the informat's; flag[0] the type (1
// numeric, 2 character) and flag[1..3] the flag bytes; name and label point at their texts; pos is the
// column number; tag and dispwidth are the SQL layer's.
using xv_var_t = hpde_col_t;
static_assert(sizeof(xv_var_t) == 208 && offsetof(xv_var_t, tag) == 124 && offsetof(xv_var_t, dispwidth) == 128,
              "the column descriptor's layout");
// The capacity of a descriptor's label buffer: the engine's label slot of each column.
constexpr int32_t XV_LABELCAP = 256;

constexpr hs_rc_t XV_RC_NOCOL = hs_rc(0x80040027);      // no column of that name or number
constexpr hs_rc_t XV_RC_OUTPUT = hs_rc(0x8004000D);     // xvfindn on a member opened for output
constexpr hs_rc_t XV_RC_MODE = hs_rc(0x80040028);       // the open mode does not allow the change
constexpr hs_rc_t XV_RC_NAMEUSED = hs_rc(0x80040029);   // another column has the new name
constexpr hs_rc_t XV_RC_COMPOSITE = hs_rc(0x8004002A);  // a composite index bears the new name
constexpr hs_rc_t XV_RC_BADARG = hs_rc(0x8001000B);     // xvputnull: a value length it cannot take

// The length xvputnull takes for a numeric value: the value is an 8-byte double.
constexpr int32_t XV_NUMVALUE = -8;

// The part of a put plan that column lookup reads: for a member being created, the columns the plan has
// collected (descriptors in collection order) and the record offset of the next one. Plans are listed in
// the member's put-plan list (xo_member_t::putplans), newest first.
struct xg_plan_t;
struct xv_putplan_t {
  xv_putplan_t *next;
  xo_member_t *member;
  xv_var_t *cols;
  int32_t capacity;
  int32_t count;
  int64_t nextoffset;
  // The moves (xvplan.h): the transfer plan until it is ended, then its compiled routine.
  xg_plan_t *plan;
  void (*move)(char *, char *, long long, long long, long long);
  int32_t word;
};

// Column n's descriptor (1 <= n <= the column count, a descriptor present). Otherwise "$n" blank padded to
// 32 characters and the member's identification are printed: 0x80040027.
hs_rc_t xvname(xo_member_t *member, int32_t n, void **descriptor);
// The 1-based number of the column of that name (letter case and trailing blanks ignored): for a member
// opened for output among the columns its put plans collected, else in the column name table. A descriptor
// without a name is completed (display width, column number). No such column: *number 0, the name blank
// padded to 32 characters and the identification printed, 0x80040027. No member: 0x80040027 without a
// message.
hs_rc_t xvfind(xo_member_t *member, const char *name, int32_t length, int32_t *number);
// As xvfind over the column name table, also giving the table entry; a column without a descriptor asks the
// engine for one (operation 27; its failure is returned with the number and entry). Refused for a member
// opened for output (0x8004000D). No such column: both outputs cleared, the message, 0x80040027.
hs_rc_t xvfindn(xo_member_t *member, const char *name, int32_t length, int32_t *number, xo_colent_t **entry);
// A blank descriptor: all zero, tag "NAME", blank format and informat names. 0.
hs_rc_t xvclear(xv_var_t *descriptor);
// Changes column n of a member opened as a utility (open bit 0x8000, else 0x80040028) to the new
// descriptor: label (cut to the label buffer's capacity), formats, informats and the last flag byte; a new
// name of the same length that differs in its bytes renames the column (0x80040029 when another column has
// that name, 0x8004002A when a composite index bears it; a simple index of the old name is renamed with it);
// then engine operation 33 with the descriptor, whose status is returned.
hs_rc_t xvupdate(xo_member_t *member, int32_t n, const xv_var_t *descriptor);
// Stores one value into column n of the row being built (the member's current record): `length` bytes of
// text, or an 8-byte double when `length` is XV_NUMVALUE. A numeric column takes a text as the number it
// reads as (a missing value when blank or not a number); a character column takes a number left aligned
// with the most digits that fit (asterisks when none does, blanks for a missing value); texts are blank
// padded or cut to the column. 0x8001000B for another negative length; xvname's refusal of the column;
// 0x8004002E when there is no row.
hs_rc_t xvputnull(xo_member_t *member, int32_t n, const void *value, int32_t length);
