// Symbols: one record per resolved column, named expression, aggregate result, star, row identifier, row
// count, calculated item, DICTIONARY column and pass-through column of a statement, kept in the statement
// context's symbol tree, so that every reference to one thing shares one symbol; and the constructors that
// make a symbol, keep an equal one already present, and turn a tree node into the SYM node that points at it.
#pragma once

#include <cstdint>

#include "sqlntree.h"
#include "sqlrslv.h"
#include "sqtnode.h"
#include "xvcol.h"

// Symbol kinds (their letters in tree traces: "?VAGSRNFBE").
constexpr int16_t SYM_VAR = 1;    // a column of a table opened for the statement
constexpr int16_t SYM_ASGN = 2;   // a named expression: select-item alias, temporary of an expression
constexpr int16_t SYM_AGGR = 3;   // the result of an aggregate function
constexpr int16_t SYM_STAR = 4;   // a star or count argument
constexpr int16_t SYM_RID = 5;    // the row identifier of a table
constexpr int16_t SYM_COUNT = 6;  // a row count
constexpr int16_t SYM_CALC = 7;   // a calculated or constant item
constexpr int16_t SYM_DICT = 8;   // a column of a DICTIONARY table
constexpr int16_t SYM_PTCOL = 9;  // a column of a pass-through source

// Bits of a SYM leaf's reference word that the constructors set.
constexpr int32_t SQL_SYMREF_OUTER = 0x2;  // an outer (correlated) reference
constexpr int32_t SQL_SYMREF_TEMP = 0x4;   // a named temporary

// A format or informat descriptor, copied whole between records.
struct sql_fmtdesc_t {
  char name[32];    // blank padded
  int16_t spare;    // not interpreted here
  int16_t namelen;
  int16_t width;
  int16_t decimals;
};

// A DICTIONARY column entry, as symbols read it: the column's name, its signed type-length (negative for
// numeric), its column number, the message of group 5 holding its text "%format informat label", the mask
// of the DICTIONARY tables that have it (bit n-1 for table n; 0 ends the column table) and its flags (32
// for the date-time texts MOD_DATE and LOG_DATE).
struct sql_dictcol_t {
  const char *name;
  int16_t namelen;
  int32_t typelen;
  int32_t colno;
  int32_t msgno;
  int64_t tabmask;
  int32_t flags;
};

// A column of a pass-through source as the source's describe left it.
struct sql_ptcol_t {
  int32_t type;     // 1 numeric, 2 character
  int32_t length;
  int16_t namelen;
  char name[32];
  int16_t labellen;
  char label[256];
  sql_fmtdesc_t format;
  sql_fmtdesc_t informat;
  int32_t colno;
};
// A pass-through source: its name, table bit and described columns.
struct sql_ptsrc_t {
  char name[32];
  int16_t namelen;
  int32_t tabbit;
  int32_t ncols;
  sql_ptcol_t *cols;
};

struct sql_sym_t {
  sqlnt_node_t nt;        // the symbol tree's header
  char name[32];          // not terminated
  int16_t namelen;
  int32_t ordinal;        // column number (kinds 1, 8, 9), name sequence number (2), else sequence number
  int32_t tabbit;         // the bit of the table the value comes from, 0 when none
  uint32_t flags;         // zero when made; later phases set bits
  int16_t type;           // 1 numeric, 2 character, 0 the row identifier
  int16_t length;         // bytes (8 for numbers)
  int16_t kind;           // SYM_*
  sql_fmtdesc_t format;
  sql_fmtdesc_t informat;
  char *label;            // statement pool, or null
  int16_t labellen;
  union {
    struct {
      sql_tabref_t *tabref;
      xv_var_t *col;       // the member's column descriptor
    } var;                 // SYM_VAR, SYM_RID (tabref only)
    struct {
      int32_t reqlen;      // requested length, 0 none
      sql_node_t *expr;    // the named expression
      int32_t typelen;     // the expression's signed type-length
      sql_sym_t *column;   // the column a chain of plain column definitions ends in (the planner's cache)
    } tmp;                 // SYM_ASGN
    struct {
      sql_sym_t *src;
      int32_t code;        // aggregate code word
      int32_t parm2;       // the DISTINCT flag
    } agg;                 // SYM_AGGR
    struct {
      sql_sym_t *src;
      int32_t count;
    } star;                // SYM_STAR
    struct {
      void *src;
      char *valbuf;        // character items: the length twice (int16), then a pointer to the bytes after
      void *datum;
      int32_t code;
      void *argspec;       // a function's argument-type descriptor (sqlargspec), or null
    } calc;                // SYM_CALC
    struct {
      int32_t msgno;       // message of group 5 with the column's text
      int32_t tabno;       // table number of the DICTIONARY table reference
    } dict;                // SYM_DICT
    struct {
      sql_ptsrc_t *src;
      sql_ptcol_t *col;
    } pt;                  // SYM_PTCOL
  };
};

// The symbol of a SYM leaf.
inline sql_sym_t *sqlsymof(const sql_node_t *node) { return static_cast<sql_sym_t *>(node->symb.sym); }

// Every constructor answers the symbol now in the tree: the new one, or an equal one already there (the new
// record then goes back to the statement pool). Those given a node turn it into a SYM node of the symbol.

// A column of an opened table: ordinal the column number (negative: an outer reference), typelen negative
// for numeric, formats from the column descriptor (null: blank).
sql_sym_t *sqlsymvar(sql_stmtctx_t *ctx, sql_node_t *node, const char *name, int32_t namelen, int32_t ordinal,
                     sql_tabref_t *tabref, int32_t typelen, xv_var_t *col);
// A named expression: named by the name node (ANAM; a name length of 0 takes its terminated text's length,
// stored back), numbered by the absolute value of its sequence number (negative: outer). A label of length 0
// is one blank of length 0; formats copied when given; a character expression takes the requested length.
sql_sym_t *sqlsymtmp(sql_stmtctx_t *ctx, sql_node_t *namenode, sql_node_t *expr, const char *label,
                     int32_t labellen, const sql_fmtdesc_t *format, const sql_fmtdesc_t *informat, int32_t reqlen);
// An aggregate result named by the next temporary name of letter G; the second parameter is dropped for MAX
// and MIN; the table bit is the source symbol's, else the one given.
sql_sym_t *sqlsymagg(sql_stmtctx_t *ctx, sql_node_t *node, int32_t code, int32_t parm2, sql_sym_t *src,
                     int32_t typelen, int32_t tabbit);
// A star or count argument: "*(VSTAR)", or the first 8 characters of the source symbol's name and its bit.
sql_sym_t *sqlsymstar(sql_stmtctx_t *ctx, sql_node_t *node, sql_sym_t *src, int32_t count);
// The row identifier "#RID_PTR" of a table.
sql_sym_t *sqlsymrid(sql_stmtctx_t *ctx, sql_node_t *node, sql_tabref_t *tabref);
// A row count "#COUNT  " (character, length 1); no node.
sql_sym_t *sqlsymcount(sql_stmtctx_t *ctx);
// A calculated item named by the name node, its bit from the node's table set; the three values kept.
sql_sym_t *sqlsymcalc(sql_stmtctx_t *ctx, sql_node_t *namenode, int32_t typelen, void *source, void *datum,
                      int32_t code);
// A DICTIONARY column: label, format and informat from its message text of group 5.
sql_sym_t *sqlsymdict(sql_stmtctx_t *ctx, sql_node_t *node, const sql_dictcol_t *entry, int32_t tabbit,
                      int32_t tabno, int outer);
// A column of a pass-through source.
sql_sym_t *sqlsymcol(sql_stmtctx_t *ctx, sql_node_t *node, sql_ptsrc_t *src, sql_ptcol_t *col, int outer);
// Turns the node into a SYM node of an existing symbol.
void sqlsymnode(sql_stmtctx_t *ctx, sql_node_t *node, sql_sym_t *sym);
// The symbol tree's order: kind, name (equal apart from trailing blanks), then the identity of the kind.
int32_t sqlsymcmp(const void *probe, const void *node, int32_t keylen, int32_t keyoff);
// The tree print's part of a SYM leaf (the phase vector's symprint).
void sqlsymprint(sql_stmtctx_t *ctx, const sql_node_t *leaf, int generic);
// The column description's view of a symbol: its name, type, length, formats and label, the table column it
// is, and the symbol it is defined from (a named expression's SYM value, an aggregate's or star's source).
void sqlsymsrc(const void *sym, struct sql_symsrc_t *out);
