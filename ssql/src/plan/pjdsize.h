// The planner's size estimates: the eleven tunable estimate constants and their SQLMAGIC text, the guarded
// product of estimates, the selectivity of a condition and the rows, bytes and selectivity of a plan node.
#pragma once

#include <cstdint>

#include "sqlctx.h"

struct sql_node_t;
struct sqx_step_t;

// The estimate constants: their number, and the index of each.
constexpr int32_t PJD_NMAGIC = 11;
constexpr int32_t PJD_M_GROUPROWS = 0;  // rows of a grouped summary (and parallel steps) per input row
constexpr int32_t PJD_M_INRANGE = 1;    // IN against a value list that starts with a range
constexpr int32_t PJD_M_EQ = 2;         // an equality; 1 minus it for not equal
constexpr int32_t PJD_M_CONT = 3;       // CONTAINS
constexpr int32_t PJD_M_IN = 4;         // IN a value list or a sub-query, the index-set tests
constexpr int32_t PJD_M_NSCT = 5;       // rows of INTERSECT per row of the smaller input
constexpr int32_t PJD_M_RANGE = 6;      // <, <=, >, >=
constexpr int32_t PJD_M_DISTINCT = 7;   // distinct factor of UNION, EXCEPT, INTERSECT; UNIQ's selectivity
constexpr int32_t PJD_M_OTHER = 8;      // any other condition
constexpr int32_t PJD_M_SRCROWS = 9;    // rows of a table without row counts, of a pass-through source, of no input
constexpr int32_t PJD_M_SOBROWS = 10;   // rows of a DICTIONARY source
// Their defaults (the SQLMAGIC text MAGIC10,25,10,15,10,50,33,80,50,100000,10000, gives the same).
extern const double pjdmagicdflt[PJD_NMAGIC];
// The longest SQLMAGIC text read; characters after it are not looked at.
constexpr int32_t PJD_MAGICMAX = 200;

// The guarded product of two estimates: 0 when either is 0 or less, the largest double when their decimal
// logarithms add up to 308 or more (never infinity), else a x b.
double pjdmul(double a, double b);

// What pjdmagicparse found.
struct pjd_magicparse_t {
  int32_t found;     // 1 when the text holds "MAGIC"
  int32_t accepted;  // fields taken (0 to 11)
  int32_t bad;       // 1 when a field was present but refused: it and the fields after it keep their defaults
  int32_t badpos;    // that field's offset in the text
  int32_t badlen;    // and its length up to its comma or the end of the text
};
// Reads the constants from an SQLMAGIC text of `len` characters (-1: NUL-terminated; at most PJD_MAGICMAX
// are read): the values follow the first "MAGIC", each ended by a comma, and are taken in order while each
// is a blank-padded, optionally signed decimal integer within its range (0 to 100 for the nine percentages,
// which are divided by 100; 0 and above for the two row counts). The first field missing or refused and every
// field after it keep their defaults. Nothing is printed.
void pjdmagicparse(const char *text, int32_t len, double out[PJD_NMAGIC], pjd_magicparse_t *info);
// The constants of the statement's SQLMAGIC text: as pjdmagicparse, with a warning when a value is refused
// or the text names no MAGIC at all. The statement never fails over it.
void pjdmagic(sql_stmtctx_t *ctx, double out[PJD_NMAGIC]);

// The selectivity of a condition tree, 0 to 1 (1 for no condition), from the context's current constants
// (the defaults when none are current).
double pjdsel(sql_stmtctx_t *ctx, const sql_node_t *cond);
// Sets the estimated rows, bytes and selectivity of the node's step from its inputs' steps. A node code with
// no estimate of its own gives SQL message 192 and the rows of its input. Under the _PJD switch or the
// trace word "pjdsize$" SQL message 193 prints the figures.
void pjdsize(sql_stmtctx_t *ctx, sql_node_t *node, sqx_step_t *step);

// What the parallel group-by record of a parallel group-by or parallel join step tells the estimate: the
// number of GROUP BY columns, the result row length and the row count of the input's table (1 unless the
// input is a single-table parallel group-by).
struct pjd_pgbinfo_t {
  int32_t groupcols;
  int32_t rowlen;
  double tabrows;
};
// The room that builds parallel group-by fills this at start: from the record a step's input designates
// (its data pointer), the figures above; 0, or negative when it cannot tell.
using pjd_pgbinfo_fn = int32_t (*)(sql_stmtctx_t *ctx, void *record, pjd_pgbinfo_t *out);
void pjdsetpgbinfo(pjd_pgbinfo_fn fn);
