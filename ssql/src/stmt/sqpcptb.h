// COPY TABLE: a table copied between libraries of this server at the level of its data files, with the
// source's physical attributes, columns and (unless WITHOUT INDEXES) indexes; the rows go through the
// parallel loader, which also builds the indexes.
#pragma once

#include <cstdint>
#include <string>

#include "sqldisp.h"

// What the target's option text is made of: the source's partition size in bytes, encoding number,
// compression name (8 characters or null), label, table type (8 characters or null) and the statement's own
// options for the target.
struct sqp_copyattr_t {
  int64_t partbytes = 0;
  int32_t encoding = 0;
  const char *compress = nullptr;
  const char *label = nullptr;
  int32_t labellen = 0;
  const char *type = nullptr;
  const char *own = nullptr;
  int32_t ownlen = 0;
};

// Whether the library of an 8-character libref (blank: the session's default) lies on Hadoop: 0 and the
// answer, or the status of the library lookup.
hs_rc_t sqphadoop(const char *libref8, bool *hadoop);

// The target's option text: PARTSIZE in whole megabytes (rounded up), ENCODING, COMPRESS when the name
// begins with a printable character, LABEL in the quotes it does not hold when not empty, TYPE when not blank, then
// the statement's own options.
std::string sqpcopyopts(const sqp_copyattr_t &a);
