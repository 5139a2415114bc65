// Fills the statement services' vector of later phases and the prepare pipeline's vector with the
// routines of the executor, the planner and the statement rooms. The SQL service calls it once at start,
// before any statement runs.
#pragma once

void sqlphaseinit(void);
