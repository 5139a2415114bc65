// The statement side of the SQL call interface: how kxqlperform classifies a statement, the rewrite of the
// ODBC catalogue query, and the caller's row layout built from the column descriptions.
#pragma once

#include <cstdint>
#include <string>

#include "hpdesql.h"
#include "kxql.h"

// What a statement is: refused before it is sent (blank, one word, a block load), a query, or executed.
enum kxqlkind_t : int32_t { KXQL_K_BLANK, KXQL_K_ONEWORD, KXQL_K_BLOCKLOAD, KXQL_K_QUERY, KXQL_K_EXECUTE };

// Classifies n bytes of statement text; *toodbc tells that the statement, executed with success, switches a
// connection not yet in ODBC mode (`odbc` false) to it ("reset sqlgrammar ... odbc").
kxqlkind_t kxqlclassify(const char *stmt, int32_t n, bool odbc, bool *toodbc);

// The length of the catalogue query's fixed start.
constexpr int32_t KXQL_CATLEN = 295;
// The text an ODBC-mode query is sent as: the catalogue query, when the statement is longer than its fixed
// start and begins with it (ignoring case), gets each of its eight column references `length` written as
// `\length` (the rest of the statement unchanged); true when it was rewritten.
bool kxqlcatrewrite(const char *stmt, int32_t n, std::string *out);

// The caller's layout of a query's rows: each column's type, size and offset (numeric columns 8 bytes at
// offsets that are multiples of 8 with `align`), its texts pointing into the descriptions, and the row
// length and column count.
void kxqllayout(const hpde_sqlcol_t *descs, int32_t ncols, bool align, kxqlcol_t *cols, kxqltinfo_t *tinfo);
