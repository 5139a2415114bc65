// The statement's work-page manager: the page size, in-memory pages under the "xmempages=" allowance, the
// dump file that pages leave memory to, and the bitmap of the dump pages in use.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxdisp.h"

struct da_fd_t;

// The work-page control of a statement (statement pool, made on first use).
struct sqxm_ctl_t {
  da_fd_t *dump;    // the dump file, null until the first page is written
  int64_t unit;     // 32767 or 65535 once the page size is fixed; 0 before
  int64_t units;    // units per page
  int64_t mapsize;  // bytes of the page bitmap (64 at first, doubled on growth); 0 none yet
  int64_t unlinked; // the dump's partition files whose names are already removed
  sqx_ptab_t dumpobj;  // the dump as a work object of the statement (a kind-4 work-file entry), so that a
                       // statement that ends before its term closes it at its close
};

// Starts the work pages of an execution: reads the in-memory allowance from "xmempages=" in DETAILS (no
// limit by default), makes the control record and a 64-byte bitmap when missing, and fixes the page size
// from BUFFERSIZE once per context (the page size then replaces BUFFERSIZE). 0.
hs_rc_t sqxminit(sql_stmtctx_t *ctx);
// Ends them: the dump file closed and forgotten, the bitmap forgotten (the second argument is not used). 0.
hs_rc_t sqxmterm(sql_stmtctx_t *ctx, hs_rc_t rc);
// The bytes of a page that go to and come from the dump: the page size less 4 (fixing the default page
// size first when none is fixed).
int64_t sqxmpsize(sql_stmtctx_t *ctx);
// The bytes of a page that hold rows after the page buffers' 8-byte page header: the page size less 12.
int64_t sqxhpgsz(sql_stmtctx_t *ctx);
// An in-memory page (the page size, 16 cleared bookkeeping bytes in front of it), or null when the allowance
// is used up or the statement pool has no memory left.
unsigned char *sqxmpget(sql_stmtctx_t *ctx);
// Returns an in-memory page to the statement pool and to the allowance. 0.
hs_rc_t sqxmpfree(sql_stmtctx_t *ctx, unsigned char *page);
// Reserves the lowest free dump page number (the bitmap doubles when full; out of memory aborts).
int64_t sqxmrsv(sql_stmtctx_t *ctx);
// 1 when dump page n is reserved, else 0; with `release` its reservation ends.
int sqxmrls(sql_stmtctx_t *ctx, int64_t n, int release);
// Writes the dump bytes of a page as dump page n (opening the dump file first when needed): 0, or -1 after
// a report.
int sqxmwrite(sql_stmtctx_t *ctx, const unsigned char *page, int64_t n);
// Reads dump page n, which must be reserved, into a page: 0, or -1 after a report.
int sqxmread(sql_stmtctx_t *ctx, unsigned char *page, int64_t n);
// Opens the statement's dump file: a temporary file "vornxdmp_..." in the first usable WORKPATH directory
// (else the temporary directory), created exclusively with mode 0600 and unlinked at once, so that no other
// user reads the rows in it and nothing is left when the process ends in any way. A failure is reported
// (message 602) and aborts the statement with 0x80000407.
void sqxmopn(sql_stmtctx_t *ctx);
// The bytes the dump file holds, or -1 when it is not open.
int64_t sqxmdsize(sql_stmtctx_t *ctx);
