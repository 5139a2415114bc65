// Parallel group-by over one table: the check that a grouped query can be computed by the table layer in
// its WHERE threads, the group-by request built from it (statistics entries, group columns, order, WHERE
// and HAVING trees), the rewrite of the select items into columns of the group result, and the executor
// method that reads one finished group row per fetch.
#pragma once

#include <cstdint>

#include "hpcoemnt.h"
#include "hsrc.h"
#include "pjdsize.h"
#include "sqlctx.h"
#include "sqtnode.h"
#include "xvcol.h"

struct sql_sym_t;
struct sqx_step_t;

struct wh_node_t;

// One result statistic of the request (80 bytes, the engine client's own record): name, column number,
// offset and length in the result record, type, format; the symbol of the item at offset 72.
using pgb_stat_t = hpde_grpitem_t;

// The request header: seven words in the order the table layer reads them.
struct pgb_req_t {
  int32_t nstats;     // result statistics
  int32_t reclen;     // result record length
  int32_t nsel;       // select items
  int32_t selreclen;  // record length of the select part
  int32_t ngroup;     // GROUP BY columns
  int32_t norder;     // ORDER BY items
  int32_t flags;      // PGB_RQ_*
};
constexpr int32_t PGB_RQ_FMT = 0x2, PGB_RQ_WHERE = 0x4, PGB_RQ_HAVING = 0x8, PGB_RQ_DYN = 0x10,
                  PGB_RQ_SCAN = 0x20, PGB_RQ_OLAP = 0x100;

// Options of the statement (bits of optflags2).
constexpr int64_t PGB_OPT_GRPSEL = 0x200, PGB_OPT_FMT = 0x1000, PGB_OPT_DYN = 0x2000, PGB_OPT_SCAN = 0x40000,
                  PGB_OPT_OLAP = 0x8000000;

// Statuses: a query that must run in parallel and cannot; DISTINCT with OLAPGRPSEL and groups; no memory;
// internal inconsistency.
constexpr hs_rc_t PGB_RC_CANNOT = hs_rc(0x80040070);
constexpr hs_rc_t PGB_RC_OLAPDIST = hs_rc(0x800400A4);
constexpr hs_rc_t PGB_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t PGB_RC_BUG = hs_rc(0x8001000F);
constexpr hs_rc_t PGB_RC_BADARG = hs_rc(0x8001000E);

struct pgb_fmt_t {
  int16_t namelen;
  char name[32];
  int16_t width;
  int16_t decimals;
};

// One select item (text fields blank filled).
struct pgb_item_t {
  int16_t labellen;
  char label[256];
  int16_t argnamelen;
  char argname[32];   // "*" for COUNT(*)
  int16_t statlen;
  char stat[32];      // the statistic's name in the table layer
  int16_t asgnlen;
  char asgn[32];      // the name of a SYM_ASGN item
  int32_t statcode;   // 0 for a plain column
  sql_sym_t *sym;     // the resolved symbol
  xv_var_t *col;      // the column (or argument column), null for COUNT(*)
  pgb_fmt_t ownfmt;
  pgb_fmt_t colfmt;
  sql_sym_t *itemsym; // the item's own symbol
  sql_sym_t *argsym;  // the aggregate's argument column symbol
  int32_t distinct;
};

struct pgb_state_t {
  sql_stmtctx_t *ctx;
  int32_t plancode;     // 163 or 165
  sql_node_t *root;
  int32_t nitems;       // select items plus HAVING aggregates that are not select items
  pgb_req_t req;
  int32_t nsel;
  int32_t nasgn;
  pgb_item_t *items;
  pgb_stat_t *stats;
  sql_sym_t **groupsyms;
  int32_t *groupcols;
  int32_t *orderspec;
  xo_member_t *member;
  sql_opentab_t *tab;
  int32_t norder;       // output order
  int32_t *order;
  sql_node_t *aggr, *outlist, *ordr, *groupby, *having, *where, *havtree;
  void *xfer;           // the executor's move list
  sql_node_t *src, *tabl;
  hs_rc_t lastrc;
  sql_node_t *join, *from, *postwhere;
  void *pllj;
};

// 163 for a SORT or AGGR node over one table source, 165 over a join, else 0.
int32_t pgbsel_class(sql_stmtctx_t *ctx, sql_node_t *node);
// Status 0 with *state: accepted; 0 without: the node stays an ordinary summary; negative: the statement
// fails (0x80040070 under a formatted grouping or OLAPGRPSEL, 0x800400A4 DISTINCT under OLAPGRPSEL).
hs_rc_t pgbsel_check(sql_stmtctx_t *ctx, sql_node_t *node, int32_t flags, void **state);
// The same over a two-source join run as a parallel join (165): the join's step becomes an "FxSt" step
// holding the parallel join state, which the group-by state also keeps.
hs_rc_t pgbjoin_check(sql_stmtctx_t *ctx, sql_node_t *node, int32_t flags, void **state);
// Builds the request of an accepted join state (nothing is registered with a member); *ncols the select items.
hs_rc_t pgbjoin_prep(void *state, int32_t *ncols);
// Builds the request of an accepted state and registers it with the open member; *ncols the select items.
hs_rc_t pgbsel_prep(void *state, int32_t *ncols);
// Rewrites output item i into a column of the group result.
hs_rc_t pgbsel_mkcol(void *state, int32_t i, sql_node_t *item);
// Kind 1: *keys the request header (*nkeys 7); kind 2: the output order; kind 3: *nkeys the row count.
int32_t pgbsel_info(void *state, int32_t kind, const int32_t **keys, int32_t *nkeys);
void pgbsel_free(void *state);
// The executor's move list from a group row into the step's output record (statement pool; null when
// memory runs out), and one move through the state's list (st->xfer).
void *pgbsel_xfer(pgb_state_t *st, const sqx_step_t *step);
void pgbsel_move(const pgb_state_t *st, const char *from, char *to);
// The column statistic i of the request reads (a plain item's column, an aggregate's argument), null for
// COUNT(*); and the column a chain of named expressions names.
sql_sym_t *pgbsel_statcol(const pgb_state_t *st, int32_t i);
sql_sym_t *pgbsel_resolve(sql_sym_t *s);
// The join-order estimate's figures of a state (the data word of a step's EXTL input): GROUP BY columns,
// result row length and the table's row count. 0, or -1 without a state.
int32_t pgbsel_pjdinfo(sql_stmtctx_t *ctx, void *state, pjd_pgbinfo_t *out);
// The executor method of code 163.
hs_rc_t sqxxpgb(int32_t action, sql_node_t *node, hs_rc_t last);

// Tests of transferable expressions.
bool pgb_whereok(const sql_node_t *expr);
// The post-join WHERE of an outer join: allowed codes only, every symbol resolving.
bool pgb_otrjwhok(const sql_node_t *expr, const sql_node_t *from);
bool pgb_havingok(const sql_node_t *expr, const pgb_item_t *items, int32_t nsel, int32_t *nitems);
