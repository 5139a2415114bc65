// The WHERE pull-down phase: conditions moved to the lowest operator that can apply them, table sources and
// filters made for every table reference, ORDER BY and GROUP BY positions resolved, select lists cut down,
// simple conditions handed to the table's engine and sorts over one table turned into ordered reads.
#pragma once

#include "sqlctx.h"

// Runs the phase over the statement of the context. Failures are SQL messages and the context's error bit.
void sqlsfr(sql_stmtctx_t *ctx);
