// Literal values of the SQL grammar: the missing value a dot literal names, and the date, time and
// datetime literals converted to days since 1960-01-01 and seconds.
#pragma once

#include <cstdint>

// The missing value of the character after a dot (0 for a lone dot): "_" and the letters (any case) give
// the special missing values, every other character the ordinary one.
double sqlmissval(int c);

// Converts the text of a DATELIT (kind 1), TIMELIT (2) or DTLIT (3) literal. 0 and the value, or the
// result code of the first fault: 1 no text or no kind, 2 day not 1 to 31, 3 text ends early, 4 no month
// name, 5 no such date, 6 hour above 23, 7 no minutes, 8 minutes above 59, 9 seconds above 59, 10 an hour
// above 12 without PM.
int32_t sqldtlit(const char *text, int32_t len, int32_t kind, double *value);
