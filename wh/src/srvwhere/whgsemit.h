// Output of one finished group: the output row built from the group record, the derived and distinct
// statistics, and the HAVING condition; and the derived-statistic arithmetic with its overflow rules.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct whgs_t;
struct whgs_item_t;

// Builds the output row of the current group record `grp` (key in byte order) at `row` and evaluates the
// HAVING condition on it; *count grows by one when the row counts. Resets the distinct descriptors for the
// next group. 0, 0x80000603 for a statistic code outside the table, or the HAVING evaluation's failure.
hs_rc_t whgsemit(whgs_t *gs, const char *grp, char *row, int32_t *count);

// A derived statistic (AVG, CSS, STD, STDERR, VAR and their distinct forms) from count n, sum s and sum of
// squares q with the overflow marks of the sum and of the squares. A value that cannot be computed is the
// missing value, with the item's overflow-noted byte and state flag 0x1 set.
double whgsderive(whgs_t *gs, whgs_item_t *item, double n, double s, double q, int sumovf, int sqovf);

