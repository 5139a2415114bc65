// The SQL methods of the data server: connect, disconnect, prepare, describe, fetch, destroy, execute and
// block load, each run inline in the client thread; the fetch thread that streams a query's rows on a data
// path; and the watchdog that turns client activity during an execute into a cancel.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hpsql.h"
#include "hsrc.h"

constexpr hs_rc_t HP_RC_NOLOG = hs_rc(0x8000037f);     // the connection log could not be opened
constexpr hs_rc_t HP_RC_NOPIPE = hs_rc(0x8000035d);    // the interrupt pipe could not be made
constexpr hs_rc_t HP_RC_NOTHREAD = hs_rc(0x8000035e);  // a watchdog or fetch thread could not be started
constexpr hs_rc_t HP_RC_DPATH = hs_rc(0x80000333);     // the data path failed
constexpr hs_rc_t HP_RC_SQLNOMEM = hs_rc(0x80010003);  // memory for a buffer

// Reply kinds of the SQL methods.
constexpr int32_t HP_RK_SQCON = 79, HP_RK_SQDIS = 80, HP_RK_SQPRE = 81, HP_RK_SQDES = 82, HP_RK_SQFET = 83,
                  HP_RK_SQEXE = 85, HP_RK_SQCOL = 86, HP_RK_SQACK = 89, HP_RK_BLKOPEN = 130, HP_RK_BLKCOL = 131,
                  HP_RK_SQBLKL = 132;

void hpsqcon(hp_methcall_t *call);
void hpsqdis(hp_methcall_t *call);
void hpsqpre(hp_methcall_t *call);
void hpsqdes(hp_methcall_t *call);
void hpsqfet(hp_methcall_t *call);
void hpsqdst(hp_methcall_t *call);
void hpsqexe(hp_methcall_t *call);
void hpsqblkl(hp_methcall_t *call);

// Opens the data path of a block load for the session's current method 114 request: the kind 130 reply
// (and one kind 131 reply a column of the target table when bit 1 or 2 of the flags is set), then the
// client's data connection. `coltypes`/`collens` describe the target table's `ncols` columns. 0 with the
// data socket, or 0x8000032c.
hs_rc_t hpsqblkopen(hp_sqlsess_t *sess, int32_t ncols, const int32_t *coltypes, const int32_t *collens,
                    int32_t rowlen, int32_t rowsper, int *datasock);

// The statement watchdog: the interrupt pipe made (once a connection) and the watchdog started; 0,
// 0x8000035d or 0x8000035e.
hs_rc_t hpsqintr(hp_sqlconn_t *conn);
// Wakes and joins the watchdog. 0.
hs_rc_t hpsqintrend(hp_sqlconn_t *conn);
// The watchdog's routine (argument: the connection).
void *hpsqwatch(void *conn);
// The seconds a cancelled statement is given before the process ends (600; a test may shorten it).
int32_t hpsqhaltlimit(int32_t seconds);

// The fetch thread of a statement (argument: the statement), and its block sends.
void *hpsqthread(void *stmt);
hs_rc_t hpsqsendblk(hp_sqlstmt_t *stmt);
hs_rc_t hpsqendrows(hp_sqlstmt_t *stmt);
// Lays out a described statement's row: row length, rows per block, block size, the three buffers and each
// column's value pointer. 0 or 0x80010003.
hs_rc_t hpsqlayout(hp_sqlstmt_t *stmt);
// Points every column's value at its place in the block's next row (blkbuf + blkbytes).
void hpsqaim(hp_sqlstmt_t *stmt);
