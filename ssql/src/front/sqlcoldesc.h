// Column descriptors of a query's result: what a select item shows its client (name, label, formats, type
// and length), taken whole from the table column it is, or gathered along the chain of symbols it is
// defined from.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqxstep.h"
#include "xvcol.h"

// A symbol as the column description reads it; the symbol room fills it (sql_phasevec_t::symsrc).
struct sql_symsrc_t {
  const char *name;          // not terminated
  int16_t namelen;
  int16_t type;              // 1 numeric, 2 character
  int16_t length;
  const xv_var_t *column;    // the table column the symbol is, or null
  const char *fmt;           // format name (32, blank padded), or null when it has none
  int16_t fmtw, fmtd;
  const char *infmt;         // informat name (32, blank padded), or null
  int16_t infmtw, infmtd;
  const char *label;         // null when it has none
  int16_t labellen;
  const void *next;          // the symbol this one is defined from, or null
};

// A filled descriptor: var.name points at `name` (or at the table's name slot when copied whole), var.label
// at the label of its source, whole (up to 32K: the reader cuts it to its own room).
struct sql_coldesc_t {
  xv_var_t var;
  char name[32];
};

// Fills the descriptor of a select item (a step's column entry). 0, or SQL_RC_NOTSUP when the symbol room
// has not filled its reader.
hs_rc_t sqlcoldesc(const sqx_colent_t *item, sql_coldesc_t *out);
