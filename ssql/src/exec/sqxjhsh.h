// The hash join of the executor: the build input read into the planner's open-addressed table (double
// hashing), the probe input streamed through it, partitions that spill to work pages, table loads that
// overflow to work pages with the probe rows saved and probed again, and the IN list of a build side with
// few distinct keys pushed down into the probe-side table source.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// Own continuation actions of the hash join.
constexpr int32_t SQX_JH_NEXTPROBE = 36;   // a probe row (or the end) arrived from the probe input
constexpr int32_t SQX_JH_NEXTBUILD = 37;   // a build row (or the end) arrived from the build input
constexpr int32_t SQX_JH_FIRSTPROBE = 39;  // the first probe row (or the end) arrived
constexpr int32_t SQX_JH_INSET = 1030;     // the probe input took the IN predicate
constexpr int32_t SQX_JH_INSETROW = 1031;  // the probe input's first row under the IN predicate arrived

// The hash join (SQL_JOIN with the hash layout: child 1 the pair of probe input 0 and build input 1, child
// 2 the WHERE, 3 the join condition, 5 the early list, 6 the assignment list).
hs_rc_t sqxjhsh(int32_t action, sql_node_t *node, hs_rc_t last);

// Test views of a step's hash join state: the loads written to the overflow pages, the rows spilled to the
// build and probe sides of the spilled partitions, and whether the IN list was attached.
struct sqx_jhstat_t {
  int32_t loads;
  int64_t spilledbuild;
  int64_t spilledprobe;
  int64_t saved;
  int32_t inset;
  int64_t insetkeys;
};
void sqxjhstat(const sqx_step_t *step, sqx_jhstat_t *out);
