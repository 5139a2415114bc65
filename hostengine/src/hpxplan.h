// Record transfer plans: per member and direction, a program for the host's record-transfer builder (host
// service vector 346) that copies unchanged column ranges as blocks and converts numeric and character
// columns between the host's format (1) and the server's (48, 144 or 80 by platform).
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxmember_t;

// A plan: the builder, the eight parameter slots the compiled plan reads at run time (1 source record,
// 2 target record, 3 source cursor, 4 target cursor, 5 to 8 for the prologue and epilogue) with the
// builder's identifiers of them, and the copy items (int32 count, then per item source offset, source
// length, target offset, target length and kind).
struct hpxplan_t {
  void *builder;
  void *slot[8];
  void *id[8];
  int32_t *items;
  int32_t srcfmt, tgtfmt;
  const uint8_t *table;   // character conversion table, or none
  int32_t prologue;       // the prologue was emitted
  int32_t estimate;       // five per column, for the compile step
  int32_t capacity;       // items the list has room for
};

// One builder instruction as the host's builder reads it from its buffer. For 76 the last operand holds
// the item's length; for 81 the first holds the table; for 62 the immediate holds slot 5's identifier.
struct hpxbinstr_t {
  int32_t op, width, flags, pad;
  void *a;
  int64_t imm;
  void *b;
};
static_assert(sizeof(hpxbinstr_t) == 40, "a builder instruction is 40 bytes");

// The host's builder object: its instruction buffer and the flush that takes a full buffer.
struct hpxbuilder_t {
  hpxbinstr_t *buf;
  int32_t count, cap;
  int32_t (*flush)(hpxbuilder_t *builder);
};

constexpr int32_t HPX_FMT_HOST = 1, HPX_FMT_LITTLE = 48, HPX_FMT_NT = 144, HPX_FMT_OTHER = 80;
constexpr int32_t HPX_KIND_NUM = 32, HPX_KIND_CHAR = 128, HPX_KIND_NOMERGE = 0x100000;
constexpr int32_t HPX_TO_SERVER = 0, HPX_FROM_SERVER = 1;
constexpr hs_rc_t HPX_RC_BADCOL = hs_rc(0xFFFFFFFF);  // a column of neither type

// The server format of a platform name (8 characters, blank-padded).
int32_t hpxsrvformat(const char *platform8);
// A plan for `ncols` columns from format `src` to format `tgt` (table: character conversion, or none).
// 0, HPX_RC_NOMEM, or the builder's status (nothing is left).
hs_rc_t hpxplannew(hpxplan_t **out, int32_t ncols, int32_t src, int32_t tgt, const uint8_t *table);
// Adds a column (offsets and length from the descriptor, at `shift` bytes further in both records):
// recorded as a copy item, or emitted as a conversion. 0, HPX_RC_BADCOL, or the builder's status.
hs_rc_t hpxplancol(hpxplan_t *plan, const void *coldesc, int32_t shift = 0);
// Emits the merged copy items and the epilogue and compiles. 0; on failure the plan is released.
hs_rc_t hpxplanend(hpxplan_t *plan);
// Releases the builder, the items and the plan (null: nothing).
void hpxcvtfree(hpxplan_t *plan);
// The member's plan for a direction (HPX_TO_SERVER from format 1 to the server's, HPX_FROM_SERVER the
// reverse) over every included column; hpxcvtcols8 for records with an 8-byte prefix before the columns.
// 0 with *out, or the status (no plan).
hs_rc_t hpxcvtcols(hpxmember_t *member, int32_t direction, hpxplan_t **out);
hs_rc_t hpxcvtcols8(hpxmember_t *member, int32_t direction, hpxplan_t **out);
