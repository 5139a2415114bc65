// The row-changing methods of the executor: INSERT (VALUES, SET or query source), UPDATE and DELETE into
// one target table, with their undo of a failed statement, OUTOBS, counts and closing messages; and the
// gathering pages of fixed-size row slots they share.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "sqxxbuf.h"

// The status of an INSERT or UPDATE whose failed rows stayed failed (nothing could be undone).
constexpr hs_rc_t SQX_RC_INSFAILED = hs_rc(0x8004009C);
constexpr hs_rc_t SQX_RC_UPDFAILED = hs_rc(0x8004009D);

// Close code that makes a member take back the changes made since it was opened.
constexpr int32_t SQX_CLOSE_UNDO = 1024;

// Pages of fixed-size row slots: each page's first 8 bytes count its rows, the slots follow.
struct sqx_rowpg_t {
  sqx_xbuf_t *buf;
  int64_t slot;       // bytes of a slot
  int64_t perpage;    // slots a page
  unsigned char *page;  // the page being written, null before the first slot
  int32_t pages;      // pages written or being written
  int64_t rows;       // slots handed out
};

// Makes the pages (slot size at least 1); 0, or -3 when a slot does not fit in a page.
int32_t sqxrpinit(sqx_step_t *step, sqx_rowpg_t *p, int64_t slot);
// The next free slot (a full page is written and a new one started), or null on a page failure.
unsigned char *sqxrpadd(sqx_rowpg_t *p);
// Ends the writing: the last page marked written.
void sqxrpend(sqx_rowpg_t *p);
// Page n (1-based) for reading, its row count in *count; null on a failure.
unsigned char *sqxrppage(sqx_rowpg_t *p, int32_t n, int64_t *count);
// Drops the pages.
void sqxrpfree(sqx_rowpg_t *p);

// INSERT (slot 165): child 0 the column list, child 1 the target table node, child 2 the VALUES list
// (SQL_IVAL), the SET list (SQL_USET) or the source query.
hs_rc_t sqxins(int32_t action, sql_node_t *node, hs_rc_t last);
// UPDATE (slot 184): child 0 the source, a query whose first column is the target's row identity and whose
// other columns are the new values of the target columns they name.
hs_rc_t sqxupd(int32_t action, sql_node_t *node, hs_rc_t last);
// DELETE (slot 163): child 0 the source, a query whose first column is the target's row identity followed
// by the member's whole row in the member's layout.
hs_rc_t sqxdlt(int32_t action, sql_node_t *node, hs_rc_t last);

// Reports the outcome of a row change at its close (messages 595 to 600 and 525 to 527 naming the table,
// the composed note of failed rows when nothing was undone), then writes the log line. `kind` 1 INSERT,
// 2 UPDATE, 3 DELETE.
void sqxchgmsg(int32_t kind, const sql_opentab_t *tab, int64_t changed, int64_t tried, int64_t failed,
               int32_t undomode);
