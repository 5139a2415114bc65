// The statement of one table's backup: every row for a full backup, the rows changed since the cut-off for an
// incremental one.
#include <algorithm>
#include <cstdio>

#include "bk.h"

double bkcutoff(double lastbackup, double lastfull) {
  // An hour before the later of the two: rows changed in an hour the wall clock repeats when it goes back carry
  // stamps below the last backup and would otherwise never be taken (taken twice, a restore applies the
  // second as an update).
  return std::max(lastbackup, lastfull) - 3600.0;
}

void bkstmt(std::string *out, const char *name, int len, bool full, double cutoff) {
  char text[160];
  // 17 significant digits give the cut-off exactly: a rounded-up one would skip the rows changed within the
  // rounding.
  if (full)
    std::snprintf(text, sizeof text, "select * from \\%.*s", len, name);
  else
    std::snprintf(text, sizeof text, "select * from \\%.*s where _BK0001_ > %.17g", len, name, cutoff);
  out->assign(text);
}
