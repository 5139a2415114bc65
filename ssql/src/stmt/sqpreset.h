// The RESET statement: the option table of its words and the handler that applies them to the session's
// statement context.
#pragma once

#include <cstdint>

#include "sqldisp.h"

// One word of the option table (32 bytes): the action number (synonyms share it), the word, how many values
// it takes and of which kind (the node code the value must have: 2 number, 3 character).
struct sqp_optent_t {
  int64_t case_;
  const char *word;
  int32_t minvals;
  int32_t maxvals;
  int32_t valkind;
  int32_t reserved;
};
static_assert(sizeof(sqp_optent_t) == 32, "an option entry is 32 bytes");

// The option table: 118 entries, the sentinel "hehe" last.
constexpr int32_t SQP_NOPTS = 118;
extern const sqp_optent_t sqpopttab[SQP_NOPTS];

// The first entry whose word equals the given word in any case (the sentinel included), or null.
const sqp_optent_t *sqpoptfind(const char *word);

// Runs the RESET statement at ctx->stmt (or the parse tree): each option item in order. A failing option
// gives its message and leaves the ones before it applied; any failed option marks the statement failed
// (SQL_ST_ERROR). The unknown words of SQLGRAMMAR, DIALECT and JTECH_PREF only give their message. 0.
hs_rc_t sqpreset(sql_stmtctx_t *ctx, hp_sqlsess_t *sess);
