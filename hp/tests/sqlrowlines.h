// The rows of an opened query as lines of text, for the tests that compare a query's rows with rows they
// compute beside it: each row's columns joined by "|", character columns without their trailing blanks,
// numbers written by the test's own `num` (a missing value as the test shows it).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sqlsvc.h"
#include "sqxstep.h"

// Fetches every row of the query `c`, whose select-list step `sel` has `n` columns, into lines; the status
// that ended the fetch goes to *last.
inline std::vector<std::string> sqlrowlines(sql_stmtctx_t *c, const sqx_step_t *sel, int32_t n,
                                            std::string (*num)(double), hs_rc_t *last) {
  std::vector<std::string> out;
  std::vector<sql_rescol_t> cols(static_cast<size_t>(n));
  size_t width = 0;
  for (int32_t i = 0; i < n; ++i) {
    cols[i].type = sel->outcols[i].type;
    cols[i].length = sel->outcols[i].length;
    width += static_cast<size_t>(cols[i].length);
  }
  std::string row(width, '\0');
  size_t at = 0;
  for (sql_rescol_t &k : cols) {
    k.value = row.data() + at;
    at += static_cast<size_t>(k.length);
  }
  c->coldescs = cols.data();
  hs_rc_t f;
  while ((f = sqlfetch(c, nullptr)) == 0) {
    std::string line;
    for (int32_t i = 0; i < n; ++i) {
      if (i > 0) line += '|';
      const char *v = static_cast<const char *>(cols[i].value);
      if (cols[i].type == 2) {
        std::string t(v, static_cast<size_t>(cols[i].length));
        while (!t.empty() && t.back() == ' ') t.pop_back();
        line += t;
      } else {
        double d = 0;
        const int32_t len = std::min(cols[i].length, 8);
        std::memcpy(reinterpret_cast<char *>(&d) + (8 - len), v, static_cast<size_t>(len));
        line += num(d);
      }
    }
    out.push_back(line);
  }
  c->coldescs = nullptr;
  *last = f;
  return out;
}
