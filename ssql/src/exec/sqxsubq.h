// The sub-query methods: a sub-query run for the expression of another step, again only when its
// correlation values change, with a cache of earlier results, a lazily read IN table and the quantified
// comparison tested against the sub-query's rows one at a time.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"

// The sub-query node (SQL_SUBC, slot 178): child 0 the inner plan, children 1 and up the correlation
// values. Its planner record (sqlp_subq_t) gives the kind: 1 a value, 2 and 3 the quantified forms (rows
// handed out one at a time), 4 EXISTS, 5 IN. On sub_x the result is left in the step's output record: the
// row of a value sub-query (missing values when there is none), 1.0 or a missing value for EXISTS and IN;
// for the quantified forms the next row, or the end (step eof set).
hs_rc_t sqxsubq(int32_t action, sql_node_t *node, hs_rc_t last);
// The quantified comparison (SQL_SUBA, slot 179): child 2 the comparison whose child 1 is the sub-query.
// On sub_x it tests the comparison against the sub-query's rows and leaves 1.0 or 0 in its output record.
hs_rc_t sqxsuba(int32_t action, sql_node_t *node, hs_rc_t last);

// Runs of the sub-query's inner plan (a cache hit or an unchanged correlation is no run), and rows it read
// in all; -1 for a node that is no sub-query or whose method was never called.
int64_t sqxsubqruns(const sql_node_t *node);
int64_t sqxsubqreads(const sql_node_t *node);
