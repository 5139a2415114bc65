// Partition-by-value ranges: the WHERE clauses that define the members of a value-partitioned cluster turned
// into data (the partition columns, and each member's low and high bound per column), with the checks that
// the clauses are simple bounds and the members' ranges neither empty nor overlapping, and the ordering flags
// of the members' ranges.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct hs_nlsenc_t;
struct qv_nlssm_t;
struct wh_node_t;

constexpr hs_rc_t DA_RC_PVARG = hs_rc(0x80000601);     // a missing argument
constexpr hs_rc_t DA_RC_PVNOMEM = hs_rc(0x80000608);   // no memory
constexpr hs_rc_t DA_RC_PVCLAUSE = hs_rc(0x8000060C);  // an unsupported clause (OR, or a condition of another shape)
constexpr hs_rc_t DA_RC_PVCOLUMN = hs_rc(0x8000060D);  // a column not in the table
constexpr hs_rc_t DA_RC_PVFUNC = hs_rc(0x8000060E);    // an unsupported function form
constexpr hs_rc_t DA_RC_PVRANGE = hs_rc(0x8000060F);   // an empty range, or one overlapping another member's
constexpr hs_rc_t DA_RC_PVTYPE = hs_rc(0x80000610);    // a bound of the wrong type for the column

// Partition column descriptor (the CDFRNGVAL column layout, 20 bytes).
struct da_pvcol_t {
  int32_t colnum = 0;  // 1-based
  int32_t width = 0;   // the column's length for character values, 8 for numeric ones
  int32_t type = 0;    // 1 numeric, 2 character
  int32_t flags = 0;   // 0x1 a function of the column; 0x2 contiguous, 0x4 ascending, 0x8 descending
  int32_t fncode = 0;
};
static_assert(sizeof(da_pvcol_t) == 20, "partition column descriptor");

// Bound flags.
constexpr int32_t DA_PV_NONE = 0x01, DA_PV_LT = 0x02, DA_PV_LE = 0x04, DA_PV_GE = 0x10, DA_PV_GT = 0x20;
constexpr int32_t DA_PV_CONTIG = 0x2, DA_PV_ASC = 0x4, DA_PV_DESC = 0x8;

// One member's range on one partition column (the PBVHEAD entry layout, 40 bytes).
struct da_pvrange_t {
  int32_t member = 0;
  int32_t pad1 = 0;
  int32_t lowflags = DA_PV_NONE;
  int32_t pad2 = 0;
  void *low = nullptr;   // a double, or the column's width of blank-padded text
  int32_t highflags = DA_PV_NONE;
  int32_t pad3 = 0;
  void *high = nullptr;
};
static_assert(sizeof(void *) != 8 || sizeof(da_pvrange_t) == 40, "range entry");

// A member in range order.
struct da_pvnode_t {
  int32_t member = 0;
  bool shares = false;        // its leading columns' ranges equal another member's
  da_pvrange_t *ranges = nullptr;
  da_pvnode_t *next = nullptr;
};

// The range context (the caller makes it and points the entries' value references at its value buffers).
struct da_pvctx_t {
  da_fid_t *table = nullptr;
  int32_t ncols = 0;
  da_pvcol_t *cols = nullptr;
  da_pvrange_t *ranges = nullptr;  // ncols per member, member-major
  da_pvnode_t *list = nullptr;
  // The collation of character bounds: the table encoding's (taken on the first member range, given back by
  // dacpvfinish), or one the caller set; null compares bytes.
  const qv_nlssm_t *coll = nullptr;
  hs_nlsenc_t *enc = nullptr;
};

// The partition columns of a WHERE tree (a condition, or an AND of conditions). The caller frees *out with
// delete[].
hs_rc_t dacpvcols(da_fid_t *table, const wh_node_t *tree, int32_t *count, da_pvcol_t **out);
// Fills member `member`'s ranges (ctx->ranges + member * ncols) from its WHERE tree and places it in the
// ordered list; *text (when asked) receives the WHERE text (free with hsfree).
hs_rc_t dacpvrange(da_pvctx_t *ctx, const wh_node_t *tree, int32_t member, char **text);
// Sets the ordering flags on the first column's descriptor and frees the ordered list.
void dacpvfinish(da_pvctx_t *ctx);
// The workers: the descriptor of one condition's column, and the bounds one condition sets.
hs_rc_t dacpvcheck(da_fid_t *table, const wh_node_t *cond, da_pvcol_t *out);
hs_rc_t dacpvbounds(da_fid_t *table, const wh_node_t *cond, da_pvrange_t *ranges, int32_t n, const da_pvcol_t *cols,
                    const qv_nlssm_t *coll = nullptr);
// Orders two values of a partition column: -1, 0 or 1 (numeric: missing values lowest and equal to each other;
// character: through the collation, bytes when it is null).
int dacpvcmp(const da_pvcol_t &col, const void *a, const void *b, const qv_nlssm_t *coll = nullptr);
// The collation of the table's encoding: *enc the encoding handle to give back (release) when done, *coll its
// string-manipulation object. Both null (and 0 returned) when the process has no language services or the
// encoding orders its text by bytes; otherwise the status of the encoding lookup.
hs_rc_t dacpvcoll(da_fid_t *table, hs_nlsenc_t **enc, const qv_nlssm_t **coll);
