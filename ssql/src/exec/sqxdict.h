// The DICTIONARY tables' name table and column table: which virtual tables of the DICTIONARY library exist
// and which columns each one has. Name resolution, DESCRIBE and the dictionary reader share them.
#pragma once

#include <cstdint>

#include "sqlsym.h"

// One DICTIONARY table: its 8-character blank-padded name, the name's length and its table bit (1 shifted
// left by its position minus 1). A table's code is its position from 1.
struct sqx_dicttab_t {
  char name[8];
  int32_t namelen;
  int32_t tabbit;
};

constexpr int32_t SQX_DICT_NTABLES = 18;
constexpr int32_t SQX_DICT_NCOLS = 74;  // and the end entry "__LAST__"

extern const sqx_dicttab_t sqxdicttab[SQX_DICT_NTABLES];
extern const sql_dictcol_t sqxdictcols[SQX_DICT_NCOLS + 1];

// The code (1 to 18) of the DICTIONARY table named so (letters compared without regard to case, the
// length compared too), or 0.
int32_t sqxdictfind(const char *name, int32_t len);
