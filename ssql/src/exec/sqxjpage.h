// The row pages of the step-loop and merge joins: a side's page buffer with its slot layout (an 8-byte
// page header whose first 4 bytes count the rows, then slots of the row plus a matched byte when that
// side's unmatched rows are kept, rounded up to 8), its null row, and the finishing of a joined or padded
// row (early list, join condition, WHERE, assignment list, move) with its resume markers.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "sqxxbuf.h"

struct sqx_jside_t {
  sqx_xbuf_t *buf;
  unsigned char *page;  // user area of the current page
  int32_t pageno;       // current page (1-based)
  int32_t at;           // row of the current page
  int64_t rowlen;
  int64_t slot;
  int32_t perpage;
  int32_t keep;         // 1: the slots carry a matched byte after the row
  int32_t eof;
  char *nullrow;        // the side's row with every column missing (made when the other side is kept)
  char *rec;            // the input step's own record
  char *first;          // a copy of a row (the merge join's group's first row)
};

// The rows counted in a page, and slot k of a page.
inline int32_t &sqxjcount(unsigned char *page) { return *reinterpret_cast<int32_t *>(page); }
inline char *sqxjslot(const sqx_jside_t &sd, unsigned char *page, int32_t k) {
  return reinterpret_cast<char *>(page + 8 + sd.slot * k);
}

// Side set-up after the input is open: the page buffer (made once, `nslots` page slots), slot size, rows
// per page (none fitting: message (3, fitmsg) with `fitarg` when not null, -1), the input's record and
// the copy row, the first page started, and the null row when `null` (out of memory -4, -3 when a column
// cannot be set missing).
hs_rc_t sqxjsetup(sqx_step_t *step, sql_node_t *input, sqx_jside_t &sd, int32_t nslots, int32_t keep, bool null,
                  int32_t fitmsg, const char *fitarg);
// Appends the row in the side's record to its current page, its matched byte cleared.
void sqxjappend(sqx_jside_t &sd);

// Where a row's finishing resumes after a sub-query (markers '1' to '4') and its answers.
constexpr int32_t SQX_JFROM_EARLY = 1, SQX_JFROM_COND = 2, SQX_JFROM_WHERE = 3, SQX_JFROM_ASSIGN = 4;
constexpr int32_t SQX_JDONE = 0, SQX_JDROP = 2, SQX_JSUBQ = 3;

// Finishes the current pair from `from`: the early list (child 5), unless `padded` the join condition
// (child 3) and the WHERE (child 2), each with the statement's comparison word set from the step's
// missing-key flag (`rc` the resumed answer of the test `from` names), the assignment list (child 6) and
// the move into the output record. SQX_JDONE, SQX_JDROP, SQX_JSUBQ with *marker set, or a failure.
int32_t sqxjfinish(sqx_step_t *step, sql_node_t *node, char *marker, int32_t padded, int32_t from, int32_t rc);
// Resumes a finishing after a sub-query: from the marker (the condition's or WHERE's answer taken through
// sqxcgparm), as sqxjfinish; an unknown marker is reported with message (3, msg) and gives -1.
int32_t sqxjresume(sqx_step_t *step, sql_node_t *node, char *marker, int32_t padded, int32_t msg);
