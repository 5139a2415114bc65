/* The grammar of the server's SQL: one statement followed by ";", built into a statement tree with the node
   makers of the parse entry. The statement layer gives every statement its root node code and pushes the
   statement kinds of the error context; queries, table references, conditions and value expressions are
   shared by all statements. Constructs the engine does not run are parsed to be refused with a message of
   their own, the marker at the offending word. The parser's stacks start with 150 entries and double, in
   process-wide memory kept between parses. */

%define api.prefix {sqlg}

%code top {
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "sqlctx.h"
#include "sqllex.h"
#include "sqllit.h"
#include "sqlparse.h"
#include "sqlpnode.h"
#include "sqtnode.h"

// The parser's own names are macros below; the lexer and the error report are reached through these.
static int lexnext(void) { return yylex(); }
static void errnext(const char *m) { yyerror(m); }
}

%code requires {
#include "sqltoken.h"
struct sql_node_t;

// The column attributes of a select item or a column definition: FORMAT, INFORMAT, LABEL and LENGTH.
struct sql_colattr_t {
  sql_node_t *format;
  sql_node_t *informat;
  sql_node_t *label;
  sql_node_t *length;
};
}

%union {
  sql_tokval_t tok;
  sql_node_t *node;
  int32_t num;
  sql_colattr_t attr;
}

%code {
// The stacks start with this many entries and double when full.
#define YYINITDEPTH 150
template <class S, class V, class N>
static void gramgrow(const char *msg, S **ss, N sbytes, V **vs, N vbytes, N *size);
#define yyoverflow(msg, ss, sb, vs, vb, size) gramgrow(msg, ss, sb, vs, vb, size)

static int sqlglex(void) {
  const int t = lexnext();
  sqlglval.tok = sqllexval;
  if (t == SQLTK_REALNUM) {
    // A number keeps the text as written: the format specifications and the leaf's written form read it.
    const int32_t n = sqllexleng < SQLTK_INLINE ? sqllexleng : SQLTK_INLINE;
    std::memset(sqlglval.tok.text, ' ', SQLTK_INLINE);
    std::memcpy(sqlglval.tok.text, sqllextext, static_cast<size_t>(n));
    sqlglval.tok.len = sqllexleng;
    sqlglval.tok.ptr = sqlglval.tok.text;
  }
  return t;
}
static void sqlgerror(const char *m) { errnext(m); }

namespace {

constexpr hs_rc_t RC_REFUSED = hs_rc(0x80030085);

const char *tokstr(const sql_tokval_t &v) { return v.len <= SQLTK_INLINE ? v.text : v.ptr; }

void upcase(sql_tokval_t *v) {
  char *p = v->len <= SQLTK_INLINE ? v->text : v->ptr;
  for (int32_t i = 0; i < v->len; i++) p[i] = static_cast<char>(toupper(static_cast<unsigned char>(p[i])));
}

sql_node_t *node2(int32_t code, sql_node_t *a, sql_node_t *b) {
  sql_node_t *n = SQLPmakenode(code);
  SQLPsetnode(n, 0, a);
  if (b != nullptr) SQLPsetnode(n, 1, b);
  return n;
}

// A list of code -1 holding its first item, the code set by the rule that owns it.
sql_node_t *list1(sql_node_t *item) {
  sql_node_t *n = SQLPmakenode(-1);
  SQLPsetnode(n, -1, item);
  return n;
}

sql_node_t *append(sql_node_t *list, sql_node_t *item) {
  SQLPsetnode(list, -1, item);
  return list;
}

// An operator node over both sides; a left side already of the code takes the right side as a further child.
sql_node_t *flat(int32_t code, sql_node_t *a, sql_node_t *b) {
  if (a->code == code) return append(a, b);
  return node2(code, a, b);
}

sql_node_t *litn(double v) {
  sql_node_t *n = SQLPmakenode(SQL_LITN);
  n->litn.value = v;
  return n;
}

sql_node_t *name(int32_t code, const sql_tokval_t &v) { return SQLPmakename(code, &v); }

sql_node_t *uname(int32_t code, sql_tokval_t v) {
  upcase(&v);
  return SQLPmakename(code, &v);
}

// A text leaf of a name's word as written (option words, values).
sql_node_t *wordlit(const sql_tokval_t &v) { return SQLPmakelit(SQL_LITC, &v); }

// The value of the raw text just read into slot 0: in the record up to 48 characters, else a pool copy.
sql_tokval_t rawval(void) {
  sql_tokval_t v;
  std::memset(&v, 0, sizeof v);
  v.len = sqlrawslot[0].len;
  if (v.len <= SQLTK_INLINE) {
    std::memcpy(v.text, sqlrawslot[0].text, static_cast<size_t>(v.len));
    v.ptr = v.text;
  } else {
    v.ptr = static_cast<char *>(sqlpalloc(v.len + 1, 0));
    std::memcpy(v.ptr, sqlrawslot[0].text, static_cast<size_t>(v.len) + 1);
  }
  return v;
}

// A table leaf: the library reference (8 characters, upper-cased, blank padded) and the table name (the
// first 32 characters, upper-cased).
sql_node_t *tabl(const char *lib, int32_t liblen, const char *tab, int32_t tablen) {
  sql_node_t *n = SQLPmakenode(SQL_TABL);
  std::memset(n->tabl.libref, ' ', sizeof n->tabl.libref);
  std::memset(n->tabl.name, ' ', sizeof n->tabl.name);
  if (liblen > 8) liblen = 8;
  for (int32_t i = 0; i < liblen; i++) n->tabl.libref[i] = static_cast<char>(toupper(static_cast<unsigned char>(lib[i])));
  if (tablen > 32) tablen = 32;
  for (int32_t i = 0; i < tablen; i++) n->tabl.name[i] = static_cast<char>(toupper(static_cast<unsigned char>(tab[i])));
  n->tabl.namelen = static_cast<int16_t>(tablen < 0 ? 0 : tablen);
  return n;
}

sql_node_t *tabl2(const sql_tokval_t &v) {
  const char *second = v.len2 <= SQLTK_INLINE ? v.text2 : v.ptr2;
  return tabl(tokstr(v), v.len, second, v.len2);
}

// A table name beginning with a dot: no library reference, the dotted name kept as written.
sql_node_t *dottabl(const sql_tokval_t &v) {
  sql_node_t *n = SQLPmakenode(SQL_TABL);
  std::memset(n->tabl.libref, ' ', sizeof n->tabl.libref);
  std::memset(n->tabl.name, ' ', sizeof n->tabl.name);
  const int32_t len = v.len < 32 ? v.len : 32;
  std::memcpy(n->tabl.name, tokstr(v), static_cast<size_t>(len));
  n->tabl.namelen = static_cast<int16_t>(len);
  return n;
}

// A dictionary member: one of the dictionary tables, compared over 8 blank-padded characters. The tables
// without rows are accepted too: they resolve and describe with their columns and give no rows (those whose
// names begin with a digit cannot be written as a two-part name).
sql_node_t *sobt(const sql_tokval_t &v) {
  static const char *const members[] = {"MEMBERS", "TABLES",  "VIEWS",    "CATALOGS", "0ACCESS", "COLUMNS",
                                        "0VIEWTAB", "0VIEWCOL", "EXTFILES", "INDEXES", "OPTIONS", "TITLES",
                                        "MACROS",  "TESBS",   "ACLS",     "PWDB",     "CLUSTERS", "SYSINFO"};
  char word[8];
  std::memset(word, ' ', sizeof word);
  const char *second = v.len2 <= SQLTK_INLINE ? v.text2 : v.ptr2;
  const int32_t n = v.len2 < 8 ? v.len2 : 8;
  if (n > 0) std::memcpy(word, second, static_cast<size_t>(n));
  bool known = false;
  for (const char *m : members) {
    char pad[8];
    std::memset(pad, ' ', sizeof pad);
    std::memcpy(pad, m, std::strlen(m));
    bool eq = true;
    for (int i = 0; i < 8 && eq; i++) eq = toupper(static_cast<unsigned char>(word[i])) == pad[i];
    known = known || eq;
  }
  if (!known) sqlperror(SQL_RC_SYNTAX, "invalid dictionary member");
  sql_node_t *leaf = SQLPmakenode(SQL_SOBT);
  std::memset(leaf->sobt.name, ' ', sizeof leaf->sobt.name);
  std::memcpy(leaf->sobt.name, word, sizeof word);
  int32_t len = 8;
  while (len > 0 && word[len - 1] == ' ') len--;
  leaf->sobt.namelen = static_cast<int16_t>(len);
  return leaf;
}

// Attaches a table option text to a table leaf: its length and a NUL-terminated statement-pool copy.
void tabopts(sql_node_t *t, const sql_tokval_t &v) {
  if (t->code != SQL_TABL) return;
  char *p = static_cast<char *>(sqlpalloc(v.len + 1, 1));
  if (p == nullptr) {
    sqlperror(SQL_RC_NOSPACE, v.len == 0 ? "table options 1-byte memory allocation failed"
                                         : "table options memory allocation failed");
  }
  std::memcpy(p, tokstr(v), static_cast<size_t>(v.len));
  p[v.len] = 0;
  t->tabl.optlen = static_cast<int16_t>(v.len);
  t->tabl.opttext = p;
}

// A format: its name, width and decimals from a text ending in "." or in the digits after a "." that is
// not its first character.
sql_node_t *fmtleaf(const char *s, int32_t len) {
  const char *bad = "invalid format specification";
  int32_t dot = len - 1;
  while (dot >= 0 && s[dot] != '.') dot--;
  if (dot < 0 || (dot == 0 && len > 1)) sqlperror(SQL_RC_SYNTAX, bad);
  long dec = 0;
  for (int32_t i = dot + 1; i < len; i++) {
    if (!isdigit(static_cast<unsigned char>(s[i]))) sqlperror(SQL_RC_SYNTAX, bad);
    dec = dec * 10 + (s[i] - '0');
    if (dec >= 32768) sqlperror(SQL_RC_SYNTAX, bad);
  }
  int32_t w = dot;
  while (w > 0 && isdigit(static_cast<unsigned char>(s[w - 1]))) w--;
  long width = 0;
  for (int32_t i = w; i < dot; i++) {
    width = width * 10 + (s[i] - '0');
    if (width >= 32768) sqlperror(SQL_RC_SYNTAX, bad);
  }
  if (w > 32) sqlperror(SQL_RC_SYNTAX, bad);
  sql_node_t *n = SQLPmakenode(SQL_FMT);
  std::memset(n->fmt.name, ' ', sizeof n->fmt.name);
  for (int32_t i = 0; i < w; i++) n->fmt.name[i] = static_cast<char>(toupper(static_cast<unsigned char>(s[i])));
  n->fmt.namelen = static_cast<int16_t>(w);
  n->fmt.width = static_cast<int16_t>(width);
  n->fmt.decimals = static_cast<int16_t>(dec);
  return n;
}

sql_node_t *fmtreal(const sql_tokval_t &v) {
  if (v.len > SQLTK_INLINE) sqlperror(SQL_RC_SYNTAX, "numeric format too long");
  return fmtleaf(v.text, v.len);
}

sql_node_t *realleaf(const sql_tokval_t &v) {
  sql_node_t *n = litn(v.num.d);
  std::memset(n->litn.written, ' ', sizeof n->litn.written);
  const int32_t k = v.len < 8 ? v.len : 8;
  std::memcpy(n->litn.written, v.text, static_cast<size_t>(k));
  return n;
}

sql_node_t *dtleaf(const sql_tokval_t &v, int32_t kind) {
  static const char *const bad[] = {"", "invalid DATE string", "invalid TIME string", "invalid DATETIME string"};
  double d = 0;
  if (sqldtlit(tokstr(v), v.len, kind, &d) != 0) sqlperror(SQL_RC_SYNTAX, bad[kind]);
  sql_node_t *n = litn(d);
  n->litn.kind = kind;
  return n;
}

sql_node_t *negate(sql_node_t *lit) {
  if (lit->code != SQL_LITN) sqlperror(SQL_RC_SYNTAX, "only NUMERIC constants may be negated");
  lit->litn.value = 0 - lit->litn.value;
  return lit;
}

// A select item: the value, or ASGN with its alias and attributes.
sql_node_t *selitem(sql_node_t *value, const sql_tokval_t *alias, const sql_colattr_t &a) {
  if (alias == nullptr && a.format == nullptr && a.informat == nullptr && a.label == nullptr &&
      a.length == nullptr)
    return value;
  sql_node_t *n = SQLPmakenode(SQL_ASGN);
  if (alias != nullptr) SQLPsetnode(n, 0, name(SQL_ANAM, *alias));
  SQLPsetnode(n, 1, value);
  if (a.label != nullptr) SQLPsetnode(n, 2, a.label);
  if (a.format != nullptr) SQLPsetnode(n, 3, a.format);
  if (a.length != nullptr) SQLPsetnode(n, 5, a.length);
  if (a.informat != nullptr) sqlperror(RC_REFUSED, "INFORMATs are not supported in select projections");
  return n;
}

// A set operation: the node with FROM (left, right) at 1 and BYNM at 3 with CORR.
sql_node_t *setop(int32_t code, sql_node_t *l, sql_node_t *r, int32_t corr) {
  sql_node_t *n = SQLPmakenode(code);
  SQLPsetnode(n, 1, node2(SQL_FROM, l, r));
  if (corr) SQLPsetnode(n, 3, SQLPmakenode(SQL_BYNM));
  return n;
}

sql_node_t *joinnode(int32_t code, sql_node_t *l, sql_node_t *r, sql_node_t *cond) {
  sql_node_t *n = SQLPmakenode(code);
  SQLPsetnode(n, 1, node2(SQL_FROM, l, r));
  SQLPsetnode(n, 2, cond);
  return n;
}

// Mirrors a comparison whose sides are stored in the reverse of the written order.
int32_t mirror(int32_t code) {
  switch (code) {
    case SQL_CLT: return SQL_CGT;
    case SQL_CGT: return SQL_CLT;
    case SQL_CLE: return SQL_CGE;
    case SQL_CGE: return SQL_CLE;
    default: return code;
  }
}

// Refuses a construct at the position of the word that named it (recorded when the word was read).
[[noreturn]] void refuseat(int32_t pos, const char *text) {
  if (sqllexst.errpos < 0) sqllexst.errpos = pos;
  sqlperror(RC_REFUSED, text);
}

// A row-change statement's SLCT: the column list, the table, the rest.
sql_node_t *rowslct(sql_node_t *cols, sql_node_t *table, sql_node_t *rest) {
  sql_node_t *n = SQLPmakenode(SQL_SLCT);
  SQLPsetnode(n, 0, cols);
  SQLPsetnode(n, 1, table);
  if (rest != nullptr) SQLPsetnode(n, 2, rest);
  return n;
}

sql_node_t *corrtab(sql_node_t *table, const sql_tokval_t *corr) {
  if (corr == nullptr) return table;
  return node2(SQL_ALIA, table, name(SQL_WNAM, *corr));
}

sql_node_t *withcode(int32_t code, sql_node_t *n) {
  n->code = static_cast<int16_t>(code);
  return n;
}

int32_t grantpos = -1;  // offset of the GRANT or REVOKE being parsed

}  // namespace
}

/* Tokens, with the lexer's numbers. */
%token TK_BADCHAR 257 TK_CROSS 259 TK_NATURAL 260 TK_INNER 261 TK_OUTER 262 TK_LEFT 263 TK_RIGHT 264
%token TK_FULL 265 TK_JOIN 266 TK_UNION 267 TK_EXCEPT 268 TK_INTERSECT 269 TK_OR 270 TK_AND 271 TK_NOT 272
%token TK_EQ 273 TK_GE 274 TK_GT 275 TK_LE 276 TK_LT 277 TK_NE 278 TK_CONCAT 279 TK_PLUS 280 TK_MINUS 281
%token TK_STAR 282 TK_SLASH 283 TK_POWER 284 TK_ADD 286 TK_ALL 287 TK_ALTER 288 TK_ANY 289 TK_APPEND 290
%token TK_AS 291 TK_ASC 292 TK_ASCFORMATTED 293 TK_ASYNC 294 TK_BEGIN 295 TK_BETWEEN 296 TK_BOTH 297
%token TK_BY 298 TK_CALCULATED 299 TK_CASCADE 300 TK_CASE 301 TK_CHAR 302 TK_CLASS 303 TK_CLEAR 304
%token TK_COLUMN 305 TK_COMMA 306 TK_CONNECT 307 TK_CONNECTION 308 TK_CONTAINS 309 TK_CONTENTS 310
%token TK_COPY 311 TK_CORR 312 TK_CREATE 313 TK_CLUSTER 314 TK_GRIDCLUSTER 315 TK_DATA 316 TK_DATE 317
%token TK_DEFAULT 318 TK_DELETE 319 TK_DESC 320 TK_DESFORMATTED 321 TK_DESCRIBE 322 TK_DIMENSION 323
%token TK_DISCONNECT 324 TK_DISPLAY 325 TK_DISTINCT 326 TK_DIST 327 TK_DISTRIBUTED 328 TK_DOUBLE 329
%token TK_DROP 330 TK_DSORDER 331 TK_DBQOPT 332 TK_ELSE 333 TK_END 334 TK_ENGNAME 335 TK_ENGOPT 336
%token TK_EXECUTE 337 TK_EXISTS 338 TK_FALSE 339 TK_FILEOPTS 340 TK_FILEREF 341 TK_FOR 342 TK_FORMAT 343
%token TK_FROM 344 TK_GRANT 345 TK_GROUP 346 TK_FORMATTED 347 TK_HAVING 348 TK_IN 349 TK_INDEXES 350
%token TK_INDEX 351 TK_INFORMAT 352 TK_INPUT 353 TK_INSERT 354 TK_INT 355 TK_INTO 356 TK_IS 357
%token TK_LABEL 358 TK_LEADING 359 TK_LENGTH 360 TK_LIB 361 TK_LIBREF 362 TK_LIKE 363 TK_LOAD 364
%token TK_LOWER 365 TK_BLOCKLOAD 366 TK_MATCH 367 TK_MATERIALIZED 368 TK_TESB 370 TK_MISSING 371
%token TK_MODIFY 372 TK_NOTIN 373 TK_NULL 374 TK_NUM 375 TK_ON 376 TK_OPERATION 377 TK_OPTION 378
%token TK_ORDER 379 TK_OUTPUT 380 TK_OVERLAPS 381 TK_PARTIAL 382 TK_PGM 383 TK_PRECISION 384
%token TK_PRIVILEGES 385 TK_PUBLIC 386 TK_REAL 387 TK_REDIRECT 388 TK_REFERENCES 389 TK_REMOVE 390
%token TK_REPLACE 391 TK_RESET 392 TK_RESTRICT 393 TK_REVOKE 394 TK_SELECT 395 TK_SEMICOLON 396 TK_SET 397
%token TK_SOME 398 TK_SOUNDSLIKE 399 TK_TABLE 401 TK_THEN 402 TK_TO 403 TK_TRAILING 404 TK_TRIM 405
%token TK_TRUE 406 TK_UNIQUE 407 TK_UNKNOWN 408 TK_UPDATE 410 TK_UPPER 411 TK_USING 412
%token TK_VALIDATE 413 TK_VALUES 414 TK_VAR 415 TK_VERBOSE 416 TK_VIEW 417 TK_WEIGHT 418 TK_WHEN 419
%token TK_WHERE 420 TK_WITH 421 TK_WITHOUT 422 TK_TRUNCATE 423 TK_UNDO 424 TK_HEXBITS 425
%token TK_LPAREN 431 TK_RPAREN 432 TK_LBRACKET 433 TK_RBRACKET 434
%token <tok> TK_INTEGER 409 TK_DATELIT 426 TK_TIMELIT 427 TK_DTLIT 428 TK_NAME 429 TK_DOTCHAR 435
%token <tok> TK_FMTNAME 436 TK_REALNUM 437 TK_STRING 438 TK_AMPTEXT 439 TK_DICTIONARY 440 TK_NAME2 441
%token <tok> TK_NAMESTAR 442 TK_DOTNAME 369

%type <node> statement query_statement query_expr set_expr select_core subquery select_list select_item
%type <node> item_value from_list table_ref joined_table join_spec connection_query table_name
%type <node> table_designator member_name dot_table_name where_opt group_opt having_opt group_list
%type <node> order_by order_item condition boolean_test boolean_primary predicate comparison row_value
%type <node> row_list in_values in_list signed_literal literal value_expr atom column_ref function_call
%type <node> arg_list argument case_expr searched_whens simple_whens searched_when simple_when else_opt
%type <node> format_spec column_name_list column_alias_list alias_cols_opt
%type <tok> alias table_options
%type <num> set_quant corr_opt all_opt comp_op outer_opt quantifier truth_value
%type <attr> column_attrs column_attr

%type <node> insert_statement insert_head insert_source values_rows value_row set_rows set_list
%type <node> set_assignment update_statement update_list update_assignment delete_statement
%type <node> create_statement create_table_body column_defs column_def data_type alter_statement
%type <node> alter_actions alter_action drop_statement table_name_list index_names index_name
%type <node> describe_statement truncate_statement validate_statement load_statement load_indexes
%type <node> load_index copy_statement copy_keys copy_key blockload_statement contents_statement
%type <node> cluster_statement dist_statement option_statement option_settings option_setting
%type <node> libref_statement fileref_statement async_statement connect_statement disconnect_statement
%type <node> execute_statement grant_statement revoke_statement index_target dpgm_statement
%type <node> redirects view_cols_opt tesb_statement tesb_decls tesb_decl class_vars class_var dimension_decl
%type <node> statistics statistic_list display_opt weight_opt
%type <tok> corr_name_opt connect_alias_opt
%type <num> class_order
%type <num> not_null_opt unique_opt without_opt verbose_opt asc_desc_opt

/* Precedence, loosest first. */
%left TK_UNION TK_EXCEPT TK_OUTER
%left TK_INTERSECT
%left TK_OR
%left TK_AND
%left TK_CONCAT
%left TK_PLUS TK_MINUS
%left TK_STAR TK_SLASH
%right TK_POWER
%precedence UNARY

/* The one remaining conflict: after "UNION (q UNION q" a ")" is shifted for the form whose parenthesised
   union is followed by a further UNION. */
%expect 1

%%

statement_text
  : %empty                        { sqlpst.present = 0; }
  | TK_SEMICOLON                  { YYACCEPT; }
  | statement TK_SEMICOLON        { sqlpst.tree = $1; YYACCEPT; }
  ;

statement
  : query_statement
  | insert_statement
  | update_statement
  | delete_statement
  | create_statement
  | alter_statement
  | drop_statement
  | describe_statement
  | truncate_statement
  | validate_statement
  | load_statement
  | copy_statement
  | blockload_statement
  | contents_statement
  | cluster_statement
  | dist_statement
  | option_statement
  | libref_statement
  | fileref_statement
  | async_statement
  | connect_statement
  | disconnect_statement
  | execute_statement
  | grant_statement
  | revoke_statement
  | dpgm_statement
  | tesb_statement
  | TK_TESB query_statement        { $$ = withcode(SQL_QTBS, $2); }
  ;

/* Queries. */

query_statement
  : query_expr                    { $$ = SQLPmakenode(SQL_SSEL); SQLPsetnode($$, 0, $1); }
  ;

query_expr
  : set_expr
  | set_expr order_by
      { $$ = SQLPmakenode(SQL_SORT); SQLPsetnode($$, 1, $1); SQLPsetnode($$, 3, $2); }
  ;

set_expr
  : select_core
  | set_expr TK_UNION corr_opt all_opt set_expr %prec TK_UNION
      { $$ = setop($4 ? SQL_UALL : SQL_UNIO, $1, $5, $3); }
  | set_expr TK_UNION corr_opt all_opt TK_LPAREN set_expr TK_RPAREN %prec TK_UNION
      { $$ = setop($4 ? SQL_UALL : SQL_UNIO, $1, $6, $3); }
  | TK_LPAREN set_expr TK_UNION corr_opt all_opt set_expr TK_RPAREN TK_UNION corr_opt all_opt set_expr %prec TK_UNION
      {
        sql_node_t *inner = setop($5 ? SQL_UALL : SQL_UNIO, $2, $6, $4);
        $$ = setop($10 ? SQL_UALL : SQL_UNIO, inner, $11, $9);
      }
  | set_expr TK_OUTER TK_UNION corr_opt set_expr %prec TK_UNION
      { $$ = setop(SQL_OTRU, $1, $5, $4); }
  | set_expr TK_EXCEPT corr_opt all_opt set_expr %prec TK_EXCEPT
      { $$ = setop($4 ? SQL_XALL : SQL_XCPT, $1, $5, $3); }
  | set_expr TK_INTERSECT corr_opt all_opt set_expr %prec TK_INTERSECT
      { $$ = setop($4 ? SQL_NALL : SQL_NSCT, $1, $5, $3); }
  ;

corr_opt
  : %empty                        { $$ = 0; }
  | TK_CORR                       { $$ = 1; }
  ;

all_opt
  : %empty                        { $$ = 0; }
  | TK_ALL                        { $$ = 1; }
  ;

subquery
  : TK_LPAREN set_expr TK_RPAREN                  { $$ = $2; }
  | TK_LPAREN set_expr order_by TK_RPAREN
      { $$ = SQLPmakenode(SQL_SORT); SQLPsetnode($$, 1, $2); SQLPsetnode($$, 3, $3); }
  ;

select_core
  : TK_SELECT { sqlkpush(0); } set_quant select_list TK_FROM from_list where_opt group_opt having_opt
      {
        $$ = SQLPmakenode($3 ? SQL_SELU : SQL_SLCT);
        SQLPsetnode($$, 0, withcode(SQL_OBJ, $4));
        if ($6->code == SQL_FROM) {
          sql_node_t *j = SQLPmakenode(SQL_JOIN);
          SQLPsetnode(j, 1, $6);
          SQLPsetnode($$, 1, j);
        } else {
          SQLPsetnode($$, 1, $6);
        }
        if ($7 != nullptr) SQLPsetnode($$, 2, $7);
        if ($8 != nullptr) SQLPsetnode($$, 3, $8);
        if ($9 != nullptr) SQLPsetnode($$, 4, $9);
        sqlkpop(0);
      }
  ;

set_quant
  : %empty                        { $$ = 0; }
  | TK_DISTINCT                   { $$ = 1; }
  | TK_UNIQUE                     { $$ = 1; }
  | TK_ALL                        { sqlperror(RC_REFUSED, "ZOR does not support the ALL set quantifier"); }
  ;

select_list
  : select_item                             { $$ = list1($1); }
  | select_list TK_COMMA select_item        { $$ = append($1, $3); }
  ;

select_item
  : TK_STAR                       { $$ = SQLPmakenode(SQL_STAR); }
  | TK_NAMESTAR                   { $$ = node2(SQL_VDOT, name(SQL_NAME, $1), SQLPmakenode(SQL_STAR)); }
  | item_value column_attrs       { $$ = selitem($1, nullptr, $2); }
  | item_value alias column_attrs { $$ = selitem($1, &$2, $3); }
  ;

item_value
  : value_expr
  | condition
  ;

alias
  : TK_NAME
  | TK_AS { sqllexst.nokeyword = 1; } TK_NAME   { sqllexst.nokeyword = 0; $$ = $3; }
  ;

column_attrs
  : %empty                        { std::memset(&$$, 0, sizeof $$); }
  | column_attrs column_attr
      {
        $$ = $1;
        if ($2.format != nullptr) $$.format = $2.format;
        if ($2.informat != nullptr) $$.informat = $2.informat;
        if ($2.label != nullptr) $$.label = $2.label;
        if ($2.length != nullptr) $$.length = $2.length;
      }
  ;

column_attr
  : TK_FORMAT TK_EQ format_spec     { std::memset(&$$, 0, sizeof $$); $$.format = $3; }
  | TK_INFORMAT TK_EQ format_spec   { std::memset(&$$, 0, sizeof $$); $$.informat = $3; }
  | TK_LABEL TK_EQ TK_STRING        { std::memset(&$$, 0, sizeof $$); $$.label = SQLPmakelit(SQL_LABL, &$3); }
  | TK_LENGTH TK_EQ TK_INTEGER
      { std::memset(&$$, 0, sizeof $$); $$.length = litn(static_cast<double>($3.num.u)); }
  ;

format_spec
  : TK_FMTNAME                    { $$ = fmtleaf(tokstr($1), $1.len); }
  | TK_STRING                     { $$ = fmtleaf(tokstr($1), $1.len); }
  | TK_REALNUM                    { $$ = fmtreal($1); }
  ;

/* FROM part. */

from_list
  : table_ref
  | from_list TK_COMMA table_ref
      { $$ = $1->code == SQL_FROM ? append($1, $3) : node2(SQL_FROM, $1, $3); }
  ;

table_ref
  : table_name
  | table_name alias              { $$ = node2(SQL_ALIA, $1, name(SQL_WNAM, $2)); }
  | subquery alias_cols_opt
      { $$ = SQLPmakenode(SQL_ILVW); SQLPsetnode($$, 1, $1); if ($2 != nullptr) SQLPsetnode($$, 4, $2); }
  | subquery alias alias_cols_opt
      {
        $$ = SQLPmakenode(SQL_ILVW);
        SQLPsetnode($$, 1, $1);
        SQLPsetnode($$, 3, name(SQL_WNAM, $2));
        if ($3 != nullptr) SQLPsetnode($$, 4, $3);
      }
  | TK_LPAREN subquery TK_UNION corr_opt all_opt subquery TK_RPAREN
      { $$ = setop($5 ? SQL_UALL : SQL_UNIO, $2, $6, $4); }
  | connection_query
  | connection_query alias alias_cols_opt
      {
        $$ = $1;
        SQLPsetnode($$, 3, name(SQL_WNAM, $2));
        if ($3 != nullptr) SQLPsetnode($$, 4, $3);
      }
  | joined_table
  ;

alias_cols_opt
  : %empty                                        { $$ = nullptr; }
  | TK_LPAREN column_alias_list TK_RPAREN         { $$ = $2; }
  ;

joined_table
  : TK_LPAREN joined_table TK_RPAREN              { $$ = $2; }
  | table_ref TK_JOIN table_ref join_spec         { $$ = joinnode(SQL_JOIN, $1, $3, $4); }
  | table_ref TK_INNER TK_JOIN table_ref join_spec { $$ = joinnode(SQL_JOIN, $1, $4, $5); }
  | table_ref outer_opt TK_JOIN table_ref join_spec
      {
        $$ = joinnode(SQL_OTRJ, $1, $4, $5);
        sql_node_t *tag = SQLPmakenode(SQL_JTAG);
        tag->jtag.kind = $2;
        SQLPsetnode($$, 3, tag);
      }
  /* CROSS and NATURAL joins are refused at the word, which the lexer marked. */
  | table_ref TK_CROSS            { sqlperror(RC_REFUSED, "CROSS joins not supported by ZOR"); }
  | table_ref TK_NATURAL          { sqlperror(RC_REFUSED, "ZOR does not support NATURAL joins"); }
  ;

outer_opt
  : TK_LEFT                       { $$ = 1; }
  | TK_LEFT TK_OUTER              { $$ = 1; }
  | TK_RIGHT                      { $$ = 2; }
  | TK_RIGHT TK_OUTER             { $$ = 2; }
  | TK_FULL                       { $$ = 3; }
  | TK_FULL TK_OUTER              { $$ = 3; }
  ;

join_spec
  : TK_ON condition               { $$ = $2; }
  | TK_USING { refuseat(sqllexst.tokoff, "ZOR does not support the USING clause"); } TK_LPAREN column_name_list TK_RPAREN
      { $$ = nullptr; }
  ;

column_alias_list
  : column_name_list
      {
        $$ = withcode(SQL_COLL, $1);
        for (int32_t i = 0; i < $$->nkids; i++) SQLPgetnode($$, i)->code = SQL_ANAM;
      }
  ;

column_name_list
  : TK_NAME                                 { $$ = list1(name(SQL_NAME, $1)); }
  | column_name_list TK_NAME                { $$ = append($1, name(SQL_NAME, $2)); }
  | column_name_list TK_COMMA TK_NAME       { $$ = append($1, name(SQL_NAME, $3)); }
  ;

connection_query
  : TK_CONNECTION TK_TO TK_NAME TK_LPAREN { rawstring(0, SQLTK_RPAREN); $<tok>$ = rawval(); } TK_RPAREN
      { $$ = node2(SQL_EXTR, name(SQL_NAME, $3), SQLPmakestr(SQL_EXTQ, &$<tok>5)); }
  ;

/* Table names. */

table_name
  : table_designator
  | table_designator table_options          { $$ = $1; tabopts($$, $2); }
  ;

table_designator
  : member_name
  | TK_DICTIONARY                           { $$ = sobt($1); }
  ;

member_name
  : TK_NAME                                 { $$ = tabl(nullptr, 0, tokstr($1), $1.len); }
  | TK_NAME2                                { $$ = tabl2($1); }
  ;

dot_table_name
  : TK_DOTNAME                              { $$ = dottabl($1); }
  | TK_DOTNAME table_options                { $$ = dottabl($1); tabopts($$, $2); }
  ;

table_options
  : TK_LBRACKET { rawstring(0, SQLTK_RBRACKET); $<tok>$ = rawval(); } TK_RBRACKET   { $$ = $<tok>2; }
  ;

/* Clauses. */

where_opt
  : %empty                                  { $$ = nullptr; }
  | TK_WHERE condition                      { $$ = $2; }
  | TK_WHERE atom                           { $$ = $2; }
  ;

group_opt
  : %empty                                  { $$ = nullptr; }
  | TK_GROUP TK_BY group_list               { $$ = withcode(SQL_GRP, $3); }
  | TK_FORMATTED TK_GROUP TK_BY group_list  { $$ = withcode(SQL_GRP, $4); $$->lflags |= 0x4; }
  ;

group_list
  : value_expr                              { $$ = list1($1); }
  | group_list TK_COMMA value_expr          { $$ = append($1, $3); }
  ;

having_opt
  : %empty                                  { $$ = nullptr; }
  | TK_HAVING condition                     { $$ = $2; }
  ;

order_by
  : TK_ORDER TK_BY { sqllexst.nokeyword = 1; } order_item       { $$ = withcode(SQL_ORDR, list1($4)); }
  | order_by TK_COMMA { sqllexst.nokeyword = 1; } order_item    { $$ = append($1, $4); }
  ;

order_item
  : atom                                    { $$ = node2(SQL_ASC, $1, nullptr); }
  | atom TK_ASC                             { $$ = node2(SQL_ASC, $1, nullptr); }
  | atom TK_DESC                            { $$ = node2(SQL_DESC, $1, nullptr); }
  ;

/* Conditions. */

condition
  : boolean_test
  | TK_NOT boolean_test                     { $$ = node2(SQL_LNOT, $2, nullptr); }
  | condition TK_OR condition               { $$ = flat(SQL_LOR, $1, $3); }
  | condition TK_AND condition              { $$ = flat(SQL_LAND, $1, $3); }
  ;

boolean_test
  : boolean_primary
  | boolean_primary TK_IS truth_value
      { $$ = $3 == 1 ? $1 : node2(SQL_LNOT, $1, nullptr); }
  | boolean_primary TK_IS TK_NOT truth_value
      { $$ = $4 == 0 ? $1 : node2(SQL_LNOT, $1, nullptr); }
  ;

truth_value
  : TK_TRUE                                 { $$ = 1; }
  | TK_FALSE                                { $$ = 0; }
  | TK_UNKNOWN                              { sqlperror(RC_REFUSED, "ZOR does not support the UNKNOWN truth-value"); }
  ;

boolean_primary
  : predicate
  | TK_LPAREN condition TK_RPAREN                      { $$ = $2; }
  | TK_LPAREN condition TK_RPAREN comp_op value_expr   { $$ = node2(mirror($4), $5, $2); }
  ;

predicate
  : comparison
  | value_expr TK_BETWEEN value_expr TK_AND value_expr
      { $$ = node2(SQL_BETW, $1, $3); SQLPsetnode($$, 2, $5); }
  | value_expr TK_NOT TK_BETWEEN value_expr TK_AND value_expr
      { $$ = node2(SQL_NBTW, $1, $4); SQLPsetnode($$, 2, $6); }
  | value_expr TK_IN in_values              { $$ = node2(SQL_IN, $1, $3); }
  | value_expr TK_NOT TK_IN in_values       { $$ = node2(SQL_NIN, $1, $4); }
  | value_expr TK_NOTIN in_values           { $$ = node2(SQL_NIN, $1, $3); }
  | value_expr TK_LIKE value_expr           { $$ = node2(SQL_LIKE, $1, $3); }
  | value_expr TK_NOT TK_LIKE value_expr    { $$ = node2(SQL_NLKE, $1, $4); }
  | row_value TK_IS TK_NULL                 { $$ = node2(SQL_ISNL, $1, nullptr); }
  | row_value TK_IS TK_MISSING              { $$ = node2(SQL_ISNL, $1, nullptr); }
  | row_value TK_IS TK_NOT TK_NULL          { $$ = node2(SQL_NTNL, $1, nullptr); }
  | row_value TK_IS TK_NOT TK_MISSING       { $$ = node2(SQL_NTNL, $1, nullptr); }
  | row_value comp_op quantifier subquery
      { $$ = node2($2, $1, node2($3 ? SQL_SANY : SQL_SALL, $4, nullptr)); }
  | TK_EXISTS subquery                      { $$ = node2(SQL_EXST, $2, nullptr); }
  | value_expr TK_CONTAINS value_expr       { $$ = node2(SQL_CONT, $1, $3); }
  | value_expr TK_NOT TK_CONTAINS value_expr { $$ = node2(SQL_NCON, $1, $4); }
  | value_expr TK_SOUNDSLIKE value_expr     { $$ = node2(SQL_SDX, $1, $3); }
  | row_value TK_MATCH { sqlperror(RC_REFUSED, "ZOR does not support the MATCH predicate"); }
      { $$ = nullptr; }
  | row_value TK_OVERLAPS { sqlperror(RC_REFUSED, "ZOR does not support the OVERLAPS predicate"); }
      { $$ = nullptr; }
  ;

quantifier
  : TK_ALL                                  { $$ = 0; }
  | TK_SOME                                 { $$ = 1; }
  | TK_ANY                                  { $$ = 1; }
  ;

comparison
  : row_value comp_op row_value             { $$ = node2($2, $1, $3); }
  | comparison comp_op row_value            { $$ = append($1, node2($2, $3, nullptr)); }
  ;

comp_op
  : TK_EQ                                   { $$ = SQL_CEQ; }
  | TK_NE                                   { $$ = SQL_CNE; }
  | TK_LT                                   { $$ = SQL_CLT; }
  | TK_GT                                   { $$ = SQL_CGT; }
  | TK_LE                                   { $$ = SQL_CLE; }
  | TK_GE                                   { $$ = SQL_CGE; }
  ;

row_value
  : value_expr
  | TK_LPAREN value_expr TK_COMMA row_list TK_RPAREN
      { sqlperror(RC_REFUSED, "ZOR does not support the \"rowval\" construct"); }
  ;

row_list
  : value_expr                              { $$ = $1; }
  | row_list TK_COMMA value_expr            { $$ = $1; }
  ;

in_values
  : subquery
  | TK_LPAREN in_list TK_RPAREN             { $$ = withcode(SQL_SET, $2); }
  ;

in_list
  : signed_literal                          { $$ = list1($1); }
  | in_list TK_COMMA signed_literal         { $$ = append($1, $3); }
  ;

signed_literal
  : literal
  | TK_PLUS literal                         { $$ = $2; }
  | TK_MINUS literal                        { $$ = negate($2); }
  ;

/* Value expressions. */

value_expr
  : value_expr TK_PLUS value_expr           { $$ = node2(SQL_AADD, $1, $3); }
  | value_expr TK_MINUS value_expr          { $$ = node2(SQL_ASUB, $1, $3); }
  | value_expr TK_STAR value_expr           { $$ = node2(SQL_AMUL, $1, $3); }
  | value_expr TK_SLASH value_expr          { $$ = node2(SQL_ADIV, $1, $3); }
  | value_expr TK_POWER value_expr          { $$ = node2(SQL_APOW, $1, $3); }
  | value_expr TK_CONCAT value_expr         { $$ = flat(SQL_CONC, $1, $3); }
  | TK_PLUS value_expr %prec UNARY          { $$ = $2; }
  | TK_MINUS value_expr %prec UNARY         { $$ = node2(SQL_ANEG, $2, nullptr); }
  | TK_LPAREN value_expr TK_RPAREN          { $$ = $2; }
  | atom
  | function_call
  | case_expr
  | subquery
  ;

atom
  : literal                                 { sqllexst.nokeyword = 0; }
  | column_ref                              { sqllexst.nokeyword = 0; }
  ;

column_ref
  : TK_NAME                                 { $$ = name(SQL_NAME, $1); }
  | TK_CALCULATED TK_NAME                   { $$ = name(SQL_XNAM, $2); }
  | TK_NAME2
      {
        sql_tokval_t col = $1;
        col.len = col.len2;
        std::memcpy(col.text, col.text2, sizeof col.text);
        col.ptr = col.len2 <= SQLTK_INLINE ? col.text : col.ptr2;
        $$ = node2(SQL_VDOT, name(SQL_NAME, $1), name(SQL_NAME, col));
      }
  ;

function_call
  : TK_NAME TK_LPAREN TK_RPAREN             { $$ = list1(uname(SQL_FNAM, $1)); $$->code = SQL_FLST; }
  | TK_NAME TK_LPAREN arg_list TK_RPAREN
      {
        $$ = SQLPmakenode(SQL_FLST);
        SQLPsetnode($$, 0, uname(SQL_FNAM, $1));
        for (int32_t i = 0; i < $3->nkids; i++) SQLPsetnode($$, -1, SQLPgetnode($3, i));
      }
  | TK_NAME TK_LPAREN TK_DISTINCT value_expr TK_RPAREN
      { $$ = node2(SQL_FLST, uname(SQL_FNAM, $1), node2(SQL_FDIS, $4, nullptr)); }
  | TK_NAME TK_LPAREN TK_STAR TK_RPAREN
      { $$ = node2(SQL_FLST, uname(SQL_FNAM, $1), SQLPmakenode(SQL_STAR)); }
  | TK_NAME TK_LPAREN TK_DISTINCT TK_STAR TK_RPAREN
      { $$ = node2(SQL_FLST, uname(SQL_FNAM, $1), node2(SQL_FDIS, SQLPmakenode(SQL_STAR), nullptr)); }
  ;

arg_list
  : argument                                { $$ = list1($1); }
  | arg_list TK_COMMA argument              { $$ = append($1, $3); }
  ;

argument
  : value_expr
  | TK_FMTNAME                              { $$ = fmtleaf(tokstr($1), $1.len); }
  | condition
  ;

case_expr
  : TK_CASE searched_whens else_opt TK_END
      { $$ = $2; if ($3 != nullptr) append($$, $3); }
  | TK_CASE value_expr simple_whens else_opt TK_END
      { $$ = $3; SQLPsetnode($$, 0, $2); if ($4 != nullptr) append($$, $4); }
  ;

searched_whens
  : searched_when                           { $$ = SQLPmakenode(SQL_CASE); SQLPsetnode($$, 1, $1); }
  | searched_whens searched_when            { $$ = append($1, $2); }
  ;

simple_whens
  : simple_when                             { $$ = SQLPmakenode(SQL_CASE); SQLPsetnode($$, 1, $1); }
  | simple_whens simple_when                { $$ = append($1, $2); }
  ;

searched_when
  : TK_WHEN condition TK_THEN value_expr    { $$ = node2(SQL_WHEN, $2, $4); }
  ;

simple_when
  : TK_WHEN value_expr TK_THEN value_expr   { $$ = node2(SQL_WHEN, $2, $4); }
  | TK_WHEN function_call TK_IS TK_NULL TK_THEN value_expr
      { $$ = node2(SQL_WHEN, node2(SQL_ISNL, $2, nullptr), $6); }
  | TK_WHEN column_ref TK_IS TK_NULL TK_THEN value_expr
      { $$ = node2(SQL_WHEN, node2(SQL_ISNL, $2, nullptr), $6); }
  ;

else_opt
  : %empty                                  { $$ = nullptr; }
  | TK_ELSE value_expr                      { $$ = SQLPmakenode(SQL_WHEN); SQLPsetnode($$, 1, $2); }
  ;

/* Literals. */

literal
  : TK_REALNUM                              { $$ = realleaf($1); }
  | TK_INTEGER                              { $$ = litn(static_cast<double>($1.num.u)); }
  | TK_DOTCHAR                              { $$ = litn(sqlmissval(static_cast<int>($1.num.u))); }
  | TK_STRING                               { $$ = SQLPmakelit(SQL_LITC, &$1); }
  | TK_AMPTEXT                              { $$ = SQLPmakelit(SQL_LITC, &$1); $$->lflags |= 1; }
  | TK_DATELIT                              { $$ = dtleaf($1, 1); }
  | TK_TIMELIT                              { $$ = dtleaf($1, 2); }
  | TK_DTLIT                                { $$ = dtleaf($1, 3); }
  | TK_NULL                                 { $$ = SQLPmakenode(SQL_NULL); }
  ;

/* Row changes. */

insert_statement
  : insert_head insert_source
      { $$ = node2(SQL_SINS, rowslct(node2(SQL_OBJ, SQLPmakenode(SQL_STAR), nullptr), $1, $2), nullptr); sqlkpop(1); }
  | insert_head TK_LPAREN column_name_list TK_RPAREN insert_source
      { $$ = node2(SQL_SINS, rowslct(withcode(SQL_OBJ, $3), $1, $5), nullptr); sqlkpop(1); }
  ;

insert_head
  : TK_INSERT { sqlkpush(1); } TK_INTO table_name     { $$ = $4; }
  ;

insert_source
  : values_rows                             { $$ = withcode(SQL_IVAL, $1); }
  | set_rows                                { $$ = withcode(SQL_USET, $1); }
  | set_expr
  ;

values_rows
  : value_row                               { $$ = list1($1); }
  | values_rows value_row                   { $$ = append($1, $2); }
  ;

value_row
  : TK_VALUES TK_LPAREN in_list TK_RPAREN   { $$ = withcode(SQL_IVAL, $3); }
  ;

set_rows
  : TK_SET set_list                         { $$ = list1(withcode(SQL_USET, $2)); }
  | set_rows TK_SET set_list                { $$ = append($1, withcode(SQL_USET, $3)); }
  ;

set_list
  : set_assignment                          { $$ = list1($1); }
  | set_list TK_COMMA set_assignment        { $$ = append($1, $3); }
  ;

set_assignment
  : TK_NAME TK_EQ value_expr                { $$ = node2(SQL_ASGN, name(SQL_NAME, $1), $3); }
  ;

update_statement
  : TK_UPDATE { sqlkpush(2); } table_name corr_name_opt TK_SET update_list where_opt
      {
        sql_node_t *obj = SQLPmakenode(SQL_OBJ);
        SQLPsetnode(obj, 0, SQLPmakenode(SQL_NULL));
        for (int32_t i = 0; i < $6->nkids; i++) SQLPsetnode(obj, -1, SQLPgetnode($6, i));
        sql_node_t *s = SQLPmakenode(SQL_SLCT);
        SQLPsetnode(s, 0, obj);
        SQLPsetnode(s, 1, corrtab($3, $4.len > 0 ? &$4 : nullptr));
        if ($7 != nullptr) SQLPsetnode(s, 2, $7);
        $$ = node2(SQL_SUPD, s, nullptr);
        sqlkpop(2);
      }
  ;

corr_name_opt
  : %empty                                  { std::memset(&$$, 0, sizeof $$); }
  | TK_NAME
  ;

update_list
  : update_assignment                       { $$ = list1($1); }
  | update_list TK_COMMA update_assignment  { $$ = append($1, $3); }
  ;

update_assignment
  : column_ref TK_EQ value_expr
      {
        // The target is the column's name leaf; of a qualified name the column part (the statement has
        // one table), so that an inner node never takes a leaf code.
        sql_node_t *target = $1->code == SQL_VDOT ? SQLPgetnode($1, 1) : $1;
        $$ = node2(SQL_ASGN, withcode(SQL_ANAM, target), $3);
      }
  ;

delete_statement
  : TK_DELETE { sqlkpush(3); } TK_FROM table_name corr_name_opt where_opt
      {
        $$ = node2(SQL_SDEL, rowslct(SQLPmakenode(SQL_OBJ), corrtab($4, $5.len > 0 ? &$5 : nullptr), $6),
                   nullptr);
        sqlkpop(3);
      }
  ;

/* Data definition. */

create_statement
  : TK_CREATE TK_TABLE { sqlkpush(4); } table_name create_table_body
      { $$ = node2(SQL_SCRE, $5, nullptr); SQLPsetnode($5, 0, $4); sqlkpop(4); }
  | TK_CREATE TK_MATERIALIZED TK_TABLE { sqlkpush(4); } dot_table_name create_table_body
      { $$ = node2(SQL_SCRE, $6, nullptr); SQLPsetnode($6, 0, $5); sqlkpop(4); }
  | TK_CREATE unique_opt TK_INDEX { sqlkpush(7); } index_name TK_ON index_target
        TK_LPAREN column_name_list TK_RPAREN
      {
        sql_node_t *c = node2($2 ? SQL_CUNX : SQL_CIND, $5, $7);
        SQLPsetnode(c, 2, withcode(SQL_OBJ, $9));
        $$ = node2(SQL_SCRE, c, nullptr);
        sqlkpop(7);
      }
  | TK_CREATE TK_VIEW table_name view_cols_opt TK_AS query_expr
      {
        sql_node_t *v = SQLPmakenode(SQL_CVEW);
        SQLPsetnode(v, 1, $6);
        SQLPsetnode(v, 2, $3);
        if ($4 != nullptr) SQLPsetnode(v, 4, $4);
        $$ = node2(SQL_SCRE, v, nullptr);
      }
  | TK_CREATE TK_MATERIALIZED TK_VIEW table_name view_cols_opt TK_AS query_expr
      {
        sql_node_t *v = SQLPmakenode(SQL_CVEW);
        SQLPsetnode(v, 1, $7);
        $4->lflags |= 0x10;
        SQLPsetnode(v, 2, $4);
        if ($5 != nullptr) SQLPsetnode(v, 4, $5);
        $$ = node2(SQL_SCRE, v, nullptr);
      }
  ;

view_cols_opt
  : %empty                                  { $$ = nullptr; }
  | TK_LPAREN column_alias_list TK_RPAREN   { $$ = $2; }
  ;

index_target
  : table_name
  | dot_table_name
  ;

unique_opt
  : %empty                                  { $$ = 0; }
  | TK_UNIQUE                               { $$ = 1; }
  ;

/* The table of CREATE TABLE goes to child 0 of the CTBL node the body makes. */
create_table_body
  : TK_LPAREN column_defs TK_RPAREN
      {
        $$ = SQLPmakenode(SQL_CTBL);
        for (int32_t i = 0; i < $2->nkids; i++) SQLPsetnode($$, i + 1, SQLPgetnode($2, i));
      }
  | TK_AS query_expr                        { $$ = SQLPmakenode(SQL_CTBL); SQLPsetnode($$, 1, node2(SQL_CAS, $2, nullptr)); }
  | TK_LIKE table_name                      { $$ = SQLPmakenode(SQL_CTBL); SQLPsetnode($$, 1, node2(SQL_CLKE, $2, nullptr)); }
  ;

column_defs
  : column_def                              { $$ = list1($1); }
  | column_defs TK_COMMA column_def         { $$ = append($1, $3); }
  ;

column_def
  : TK_NAME data_type column_attrs not_null_opt
      {
        $$ = node2(SQL_CDEF, name(SQL_NAME, $1), $2);
        if ($4) SQLPsetnode($$, 2, SQLPmakenode(SQL_CNNL));
        if ($3.format != nullptr) SQLPsetnode($$, 4, $3.format);
        if ($3.informat != nullptr) SQLPsetnode($$, 5, $3.informat);
        if ($3.label != nullptr) SQLPsetnode($$, 6, $3.label);
      }
  ;

not_null_opt
  : %empty                                  { $$ = 0; }
  | not_nulls                               { $$ = 1; }
  ;

not_nulls
  : TK_NOT TK_NULL
  | not_nulls TK_NOT TK_NULL                { sqlperror(RC_REFUSED, "ZOR does not support multiple column constraints"); }
  ;

data_type
  : TK_CHAR                                 { $$ = SQLPmakenode(SQL_CDCH); }
  | TK_CHAR TK_LPAREN TK_INTEGER TK_RPAREN  { $$ = node2(SQL_CDCH, litn(static_cast<double>($3.num.u)), nullptr); }
  | TK_INT                                  { $$ = SQLPmakenode(SQL_CDIN); }
  | TK_NUM                                  { $$ = SQLPmakenode(SQL_CDDE); }
  | TK_NUM TK_LPAREN TK_INTEGER TK_RPAREN   { $$ = node2(SQL_CDDE, litn(static_cast<double>($3.num.u)), nullptr); }
  | TK_NUM TK_LPAREN TK_INTEGER TK_COMMA TK_INTEGER TK_RPAREN
      { $$ = node2(SQL_CDDE, litn(static_cast<double>($3.num.u)), litn(static_cast<double>($5.num.u))); }
  | TK_REAL                                 { $$ = SQLPmakenode(SQL_CDRL); }
  | TK_DOUBLE TK_PRECISION                  { $$ = SQLPmakenode(SQL_CDRL); }
  | TK_DATE                                 { $$ = SQLPmakenode(SQL_CDDT); }
  ;

alter_statement
  : TK_ALTER TK_TABLE table_name alter_actions
      {
        $$ = SQLPmakenode(SQL_SALT);
        SQLPsetnode($$, 0, $3);
        for (int32_t i = 0; i < $4->nkids; i++) SQLPsetnode($$, -1, SQLPgetnode($4, i));
      }
  ;

alter_actions
  : alter_action                            { $$ = list1($1); }
  | alter_actions alter_action              { $$ = append($1, $2); }
  ;

alter_action
  : alter_verb column_opt column_defs       { $$ = withcode(SQL_ALTA, $3); }
  | TK_DROP column_opt column_name_list     { $$ = withcode(SQL_ALTD, $3); }
  ;

alter_verb : TK_ADD | TK_MODIFY | TK_ALTER ;
column_opt : %empty | TK_COLUMN ;

drop_statement
  : TK_DROP TK_TABLE { sqlkpush(5); } table_name_list
      { $$ = node2(SQL_SDRP, withcode(SQL_DTBL, $4), nullptr); sqlkpop(5); }
  | TK_DROP TK_VIEW table_name_list         { $$ = node2(SQL_SDRP, withcode(SQL_DVEW, $3), nullptr); }
  | TK_DROP TK_INDEX { sqlkpush(8); } index_names TK_FROM table_name
      { $$ = node2(SQL_SDRP, node2(SQL_DIND, withcode(SQL_OBJ, $4), $6), nullptr); sqlkpop(8); }
  ;

table_name_list
  : table_name                              { $$ = list1($1); }
  | table_name_list table_name              { $$ = append($1, $2); }
  | table_name_list TK_COMMA table_name     { $$ = append($1, $3); }
  ;

index_names
  : index_name                              { $$ = list1($1); }
  | index_names index_name                  { $$ = append($1, $2); }
  | index_names TK_COMMA index_name         { $$ = append($1, $3); }
  ;

index_name
  : TK_NAME                                 { $$ = uname(SQL_NAME, $1); }
  ;

describe_statement
  : TK_DESCRIBE TK_TABLE table_name_list    { $$ = node2(SQL_SDES, withcode(SQL_DTBL, $3), nullptr); }
  | TK_DESCRIBE TK_VIEW table_name_list     { $$ = node2(SQL_SDES, withcode(SQL_DVEW, $3), nullptr); }
  ;

truncate_statement
  : TK_TRUNCATE TK_TABLE { sqlkpush(6); } table_name_list
      { $$ = node2(1000, withcode(999, $4), nullptr); sqlkpop(6); }
  ;

validate_statement
  : TK_VALIDATE query_expr                  { $$ = node2(SQL_SVAL, $2, nullptr); }
  ;

/* Loading and copying. */

load_statement
  : TK_LOAD TK_TABLE { sqlkpush(19); } table_name load_indexes TK_AS query_expr
      {
        $$ = node2(SQL_LTBL, $4, node2(SQL_SSEL, $7, nullptr));
        if ($5 != nullptr)
          for (int32_t i = 0; i < $5->nkids; i++) SQLPsetnode($$, -1, SQLPgetnode($5, i));
        sqlkpop(19);
      }
  ;

load_indexes
  : %empty                                  { $$ = nullptr; }
  | TK_WITH load_index                      { $$ = list1($2); }
  | load_indexes TK_COMMA load_index        { $$ = append($1, $3); }
  ;

load_index
  : unique_opt TK_INDEX index_name TK_ON TK_LPAREN column_name_list TK_RPAREN
      { $$ = node2($1 ? SQL_CUNX : SQL_CIND, $3, withcode(SQL_OBJ, $6)); }
  ;

copy_statement
  : TK_COPY TK_TABLE { sqlkpush(20); } table_name TK_FROM table_name without_opt copy_keys
      {
        $$ = node2(SQL_CPTB, $4, $6);
        SQLPsetnode($$, 2, litn($7 ? 0 : 1));
        if ($8 != nullptr) SQLPsetnode($$, 3, $8);
        sqlkpop(20);
      }
  ;

without_opt
  : %empty                                  { $$ = 0; }
  | TK_WITHOUT TK_INDEXES                   { $$ = 1; }
  ;

copy_keys
  : %empty                                  { $$ = nullptr; }
  | TK_ORDER TK_BY { sqllexst.nokeyword = 1; } copy_key     { $$ = withcode(SQL_ORDR, list1($4)); }
  | copy_keys TK_COMMA { sqllexst.nokeyword = 1; } copy_key { $$ = append($1, $4); }
  ;

copy_key
  : TK_NAME { sqllexst.nokeyword = 0; } asc_desc_opt
      { $$ = node2($3 ? SQL_DESC : SQL_ASC, name(SQL_NAME, $1), nullptr); }
  ;

asc_desc_opt
  : %empty                                  { $$ = 0; }
  | TK_ASC                                  { $$ = 0; }
  | TK_DESC                                 { $$ = 1; }
  ;

blockload_statement
  : TK_BLOCKLOAD TK_TABLE { sqlkpush(9); } table_name   { $$ = node2(1001, $4, nullptr); sqlkpop(9); }
  ;

contents_statement
  : TK_CONTENTS { sqlkpush(22); } table_name verbose_opt
      { $$ = node2(SQL_CNTB, $3, litn($4)); sqlkpop(22); }
  ;

verbose_opt
  : %empty                                  { $$ = 0; }
  | TK_VERBOSE                              { $$ = 1; }
  ;

/* Cluster statements. */

cluster_statement
  : TK_CLUSTER TK_CREATE { sqlkpush(10); } table_name TK_WITH TK_TABLE table_name
      { $$ = node2(1002, $4, $7); sqlkpop(10); }
  | TK_CLUSTER TK_ADD { sqlkpush(11); } table_name TK_WITH TK_TABLE table_name
      { $$ = node2(1003, $4, $7); sqlkpop(11); }
  | TK_CLUSTER TK_UNDO { sqlkpush(12); } table_name
      { $$ = node2(1004, $4, nullptr); sqlkpop(12); }
  | TK_CLUSTER TK_REMOVE { sqlkpush(13); } TK_TABLE table_name TK_FROM table_name
      { $$ = node2(1005, $5, $7); sqlkpop(13); }
  | TK_CLUSTER TK_REPLACE { sqlkpush(14); } TK_TABLE table_name TK_WITH table_name TK_FROM table_name
      { $$ = node2(1006, $5, $7); SQLPsetnode($$, 2, $9); sqlkpop(14); }
  ;

dist_statement
  : dist TK_CREATE { sqlkpush(15); } table_name TK_WITH TK_TABLE table_name dbqopt_opt
      { $$ = node2(1007, $4, $7); if ($<node>8 != nullptr) SQLPsetnode($$, 2, $<node>8); sqlkpop(15); }
  | dist TK_ADD { sqlkpush(16); } table_name TK_WITH TK_TABLE table_name dbqopt_opt
      { $$ = node2(1008, $4, $7); if ($<node>8 != nullptr) SQLPsetnode($$, 2, $<node>8); sqlkpop(16); }
  | dist TK_UNDO { sqlkpush(18); } table_name
      { $$ = node2(1009, $4, nullptr); sqlkpop(18); }
  | dist TK_REMOVE { sqlkpush(17); } TK_TABLE table_name TK_FROM table_name
      { $$ = node2(1010, $5, $7); sqlkpop(17); }
  ;

dist : TK_GRIDCLUSTER | TK_DISTRIBUTED TK_CLUSTER | TK_DIST TK_CLUSTER ;

dbqopt_opt
  : %empty                                  { $<node>$ = nullptr; }
  | TK_DBQOPT TK_EQ TK_STRING               { $<node>$ = SQLPmakelit(SQL_LITC, &$3); }
  ;

/* Option and environment statements. */

option_statement
  : option_word { sqlkpush(23); sqllexst.longnames = 1; } option_settings
      { $$ = withcode(SQL_SOPT, $3); sqlkpop(23); }
  ;

option_word : TK_RESET | TK_SET TK_OPTION ;

option_settings
  : option_setting                          { $$ = list1($1); }
  | option_settings option_setting          { $$ = append($1, $2); }
  ;

option_setting
  : TK_NAME                                 { $$ = wordlit($1); }
  | TK_NAME TK_EQ TK_DEFAULT                { $$ = wordlit($1); }
  | TK_NAME TK_EQ literal                   { $$ = node2(SQL_ASGN, wordlit($1), $3); }
  | TK_NAME TK_EQ TK_NAME                   { $$ = node2(SQL_ASGN, wordlit($1), wordlit($3)); }
  | TK_NAME TK_EQ truth_value               { $$ = node2(SQL_ASGN, wordlit($1), litn($3)); }
  ;

libref_statement
  : TK_LIBREF { sqlkpush(21); } TK_NAME engname_opt engopt_opt
      {
        $$ = SQLPmakenode(SQL_LIBR);
        SQLPsetnode($$, 0, uname(SQL_NAME, $3));
        if ($<node>4 != nullptr) SQLPsetnode($$, 1, $<node>4);
        if ($<node>5 != nullptr) SQLPsetnode($$, 2, $<node>5);
        sqlkpop(21);
      }
  ;

engname_opt
  : %empty                                  { $<node>$ = nullptr; }
  | TK_ENGNAME TK_EQ TK_NAME                { $<node>$ = uname(SQL_NAME, $3); }
  ;

engopt_opt
  : %empty                                  { $<node>$ = nullptr; }
  | TK_ENGOPT TK_EQ TK_STRING               { $<node>$ = SQLPmakelit(SQL_LITC, &$3); }
  ;

fileref_statement
  : TK_FILEREF TK_NAME fileref_target fileref_lib fileref_opts
      {
        $$ = node2(SQL_FILR, name(SQL_NAME, $2), $<node>3);
        if ($<node>4 != nullptr) SQLPsetnode($$, 2, $<node>4);
        if ($<node>5 != nullptr) SQLPsetnode($$, 3, $<node>5);
      }
  ;

fileref_target
  : TK_CLEAR                                { $<node>$ = name(SQL_NAME, sqllexval); }
  | TK_STRING                               { $<node>$ = SQLPmakelit(SQL_LITC, &$1); }
  ;

fileref_lib
  : %empty                                  { $<node>$ = nullptr; }
  | TK_LIB TK_EQ TK_NAME                    { $<node>$ = name(SQL_NAME, $3); }
  ;

fileref_opts
  : %empty                                  { $<node>$ = nullptr; }
  | TK_FILEOPTS TK_EQ TK_STRING             { $<node>$ = SQLPmakelit(SQL_LITC, &$3); }
  ;

async_statement
  : TK_BEGIN TK_ASYNC TK_OPERATION          { $$ = SQLPmakenode(SQL_BPAR); }
  | TK_END TK_ASYNC TK_OPERATION            { $$ = SQLPmakenode(SQL_EPAR); }
  ;

connect_statement
  : TK_CONNECT TK_TO TK_NAME connect_alias_opt
      {
        $$ = node2(SQL_SCON, name(SQL_NAME, $3), $4.len > 0 ? name(SQL_NAME, $4) : nullptr);
      }
  | TK_CONNECT TK_TO TK_NAME connect_alias_opt TK_LPAREN { rawstring(0, SQLTK_RPAREN); $<tok>$ = rawval(); } TK_RPAREN
      {
        $$ = node2(SQL_SCON, name(SQL_NAME, $3), $4.len > 0 ? name(SQL_NAME, $4) : nullptr);
        if ($<tok>6.len > 0) SQLPsetnode($$, 2, SQLPmakestr(SQL_EXTQ, &$<tok>6));
      }
  ;

connect_alias_opt
  : %empty                                  { std::memset(&$$, 0, sizeof $$); }
  | alias
  ;

disconnect_statement
  : TK_DISCONNECT TK_FROM TK_NAME           { $$ = node2(SQL_SDIS, name(SQL_NAME, $3), nullptr); }
  ;

execute_statement
  : TK_EXECUTE TK_LPAREN { rawstring(0, SQLTK_RPAREN); $<tok>$ = rawval(); } TK_RPAREN TK_BY TK_NAME
      { $$ = node2(SQL_SEXE, SQLPmakestr(SQL_EXTQ, &$<tok>3), name(SQL_NAME, $6)); }
  ;

grant_statement
  : TK_GRANT { grantpos = sqllexst.tokoff; } privileges TK_ON table_opt table_designator TK_TO grantees grant_option_opt
      { refuseat(grantpos, "grant statement not supported"); }
  ;

revoke_statement
  : TK_REVOKE { grantpos = sqllexst.tokoff; } grant_for_opt privileges TK_ON table_opt table_designator TK_FROM grantees
        drop_behavior_opt
      { refuseat(grantpos, "revoke statement not supported"); }
  ;

table_opt : %empty | TK_TABLE ;
grant_option_opt : %empty | TK_WITH TK_GRANT TK_OPTION ;
grant_for_opt : %empty | TK_GRANT TK_OPTION TK_FOR ;
drop_behavior_opt
  : %empty
  | TK_CASCADE                              { sqlperror(RC_REFUSED, "drop behavior CASCADE not supported"); }
  | TK_RESTRICT                             { sqlperror(RC_REFUSED, "drop behavior RESTRICT not supported"); }
  ;

privileges
  : TK_ALL TK_PRIVILEGES
  | privilege_list
  ;

privilege_list : privilege | privilege_list TK_COMMA privilege ;

privilege
  : TK_SELECT
  | TK_DELETE
  | TK_INSERT priv_cols_opt
  | TK_UPDATE priv_cols_opt
  | TK_REFERENCES priv_cols_opt
  ;

priv_cols_opt : %empty | TK_LPAREN column_name_list TK_RPAREN ;

grantees : grantee | grantees TK_COMMA grantee ;
grantee : TK_PUBLIC | TK_NAME ;

/* The cube (TESB) statements, parsed only under the grammars tesb and dpgm. The declarations of CREATE TESB
   gather into three lists: the CLASS variables at 3, one child a DIMENSION at 4, one child a VAR at 5. */

tesb_statement
  : TK_CREATE TK_TESB member_name tesb_label_opt TK_FROM member_name tesb_decls
      {
        if ($3->tabl.libref[0] != ' ' || $6->tabl.libref[0] != ' ')
          sqlperror(RC_REFUSED, "two-part tablenames not yet supported in CREATE TESB statements");
        sql_node_t *cls = SQLPgetnode($7, 0), *vars = SQLPgetnode($7, 2);
        if (cls->nkids == 0) sqlperror(RC_REFUSED, "CREATE TESB: no class variables declared");
        if (vars->nkids == 0) sqlperror(RC_REFUSED, "CREATE TESB: no analysis variables declared");
        $$ = SQLPmakenode(SQL_QTBC);
        SQLPsetnode($$, 0, $3);
        if ($<node>4 != nullptr) SQLPsetnode($$, 1, $<node>4);
        SQLPsetnode($$, 2, $6);
        SQLPsetnode($$, 3, cls);
        SQLPsetnode($$, 4, SQLPgetnode($7, 1));
        SQLPsetnode($$, 5, vars);
      }
  | TK_DROP TK_TESB member_name             { $$ = node2(SQL_QTBD, $3, nullptr); }
  | TK_DESCRIBE TK_TESB member_name         { $$ = node2(SQL_QTBI, $3, nullptr); }
  | TK_MODIFY TK_TESB member_name TK_ADD dimension_decl   { $$ = node2(SQL_QTHA, $3, $5); }
  | TK_MODIFY TK_TESB member_name TK_DROP TK_DIMENSION TK_STRING
      { $$ = node2(SQL_QTHD, $3, SQLPmakelit(SQL_LITC, &$6)); }
  | TK_MODIFY TK_TESB member_name TK_DROP TK_INDEXES TK_ON TK_DIMENSION TK_STRING
      { $$ = node2(SQL_QTXD, $3, SQLPmakelit(SQL_LITC, &$8)); }
  | TK_MODIFY TK_TESB member_name TK_CREATE TK_INDEXES TK_ON TK_DIMENSION TK_STRING
      { $$ = node2(SQL_QTXA, $3, SQLPmakelit(SQL_LITC, &$8)); }
  | TK_MODIFY TK_TESB member_name TK_APPEND member_name { $$ = node2(SQL_QTAP, $3, $5); }
  ;

tesb_label_opt
  : %empty                                  { $<node>$ = nullptr; }
  | TK_LABEL TK_EQ TK_STRING                { $<node>$ = SQLPmakelit(SQL_LITC, &$3); }
  ;

/* Three OBJ lists: the CLASS variables, the DIMENSION declarations and the VAR declarations. */
tesb_decls
  : tesb_decl
      {
        $$ = SQLPmakenode(-1);
        for (int32_t i = 0; i < 3; i++) SQLPsetnode($$, i, SQLPmakenode(SQL_OBJ));
        sql_node_t *to = SQLPgetnode($$, $1->code == -3 ? 0 : $1->code == -4 ? 1 : 2);
        if ($1->code == -3) {
          for (int32_t i = 0; i < $1->nkids; i++) SQLPsetnode(to, -1, SQLPgetnode($1, i));
        } else {
          SQLPsetnode(to, -1, SQLPgetnode($1, 0));
        }
      }
  | tesb_decls tesb_decl
      {
        $$ = $1;
        sql_node_t *to = SQLPgetnode($$, $2->code == -3 ? 0 : $2->code == -4 ? 1 : 2);
        if ($2->code == -3) {
          for (int32_t i = 0; i < $2->nkids; i++) SQLPsetnode(to, -1, SQLPgetnode($2, i));
        } else {
          SQLPsetnode(to, -1, SQLPgetnode($2, 0));
        }
      }
  ;

/* A declaration comes up as a list coded -3 (CLASS, the variables), -4 (DIMENSION) or -5 (VAR). */
tesb_decl
  : TK_CLASS class_vars                     { $$ = withcode(-3, $2); }
  | dimension_decl                          { $$ = node2(-4, $1, nullptr); }
  | TK_VAR column_name_list statistics weight_opt
      {
        sql_node_t *v = node2(SQL_OBJ, withcode(SQL_OBJ, $2), $3 != nullptr ? $3 : SQLPmakenode(SQL_OBJ));
        if ($4 != nullptr) SQLPsetnode(v, 2, $4);
        $$ = node2(-5, v, nullptr);
      }
  ;

class_vars
  : class_var                               { $$ = list1($1); }
  | class_vars class_var                    { $$ = append($1, $2); }
  ;

class_var
  : TK_NAME class_order                     { $$ = node2(SQL_OBJ, name(SQL_NAME, $1), litn($2)); }
  ;

class_order
  : %empty                                  { $$ = 0; }
  | class_order_word                        { $$ = $<num>1; }
  | TK_SLASH class_order_word               { $$ = $<num>2; }
  ;

class_order_word
  : TK_ASC                                  { $<num>$ = 1; }
  | TK_DESC                                 { $<num>$ = 2; }
  | TK_ASCFORMATTED                         { $<num>$ = 3; }
  | TK_DESFORMATTED                         { $<num>$ = 4; }
  | TK_DSORDER                              { $<num>$ = 5; }
  ;

dimension_decl
  : TK_DIMENSION TK_STRING TK_EQ column_name_list display_opt
      {
        $$ = node2(SQL_OBJ, SQLPmakelit(SQL_LITC, &$2), $5);
        for (int32_t i = 0; i < $4->nkids; i++) SQLPsetnode($$, -1, SQLPgetnode($4, i));
      }
  | TK_DIMENSION TK_EQ column_name_list display_opt
      {
        $$ = SQLPmakenode(SQL_OBJ);
        SQLPsetnode($$, 1, $4);
        for (int32_t i = 0; i < $3->nkids; i++) SQLPsetnode($$, -1, SQLPgetnode($3, i));
      }
  | TK_DIMENSION column_name_list display_opt
      {
        $$ = SQLPmakenode(SQL_OBJ);
        SQLPsetnode($$, 1, $3);
        for (int32_t i = 0; i < $2->nkids; i++) SQLPsetnode($$, -1, SQLPgetnode($2, i));
      }
  ;

display_opt
  : %empty                                  { $$ = litn(0); }
  | TK_SLASH TK_DISPLAY TK_EQ truth_value   { $$ = litn($4); }
  ;

statistics
  : %empty                                  { $$ = nullptr; }
  | TK_SLASH statistic_list                 { $$ = $2; }
  ;

statistic_list
  : TK_NAME                                 { $$ = node2(SQL_OBJ, uname(SQL_FNAM, $1), nullptr); }
  | statistic_list TK_NAME                  { $$ = append($1, uname(SQL_FNAM, $2)); }
  | statistic_list TK_COMMA TK_NAME         { $$ = append($1, uname(SQL_FNAM, $3)); }
  ;

weight_opt
  : %empty                                  { $$ = nullptr; }
  | TK_WEIGHT TK_EQ TK_NAME                 { $$ = name(SQL_NAME, $3); }
  ;

/* The program form (its words are keywords only under the grammars tesb and dpgm). */

dpgm_statement
  : TK_DATA TK_PGM TK_EQ member_name redirects
      {
        $$ = SQLPmakenode(SQL_DPGM);
        SQLPsetnode($$, 0, $4);
        sql_node_t *in = SQLPmakenode(SQL_OBJ), *out = SQLPmakenode(SQL_OBJ);
        for (int32_t i = 0; $5 != nullptr && i < $5->nkids; i++) {
          sql_node_t *r = SQLPgetnode($5, i);  // code 1 input, 2 output; the pairs as children
          for (int32_t k = 0; k < r->nkids; k++) SQLPsetnode(r->code == 1 ? in : out, -1, SQLPgetnode(r, k));
        }
        SQLPsetnode($$, 1, in);
        SQLPsetnode($$, 2, out);
      }
  ;

redirects
  : %empty                                  { $$ = nullptr; }
  | redirects TK_REDIRECT redirect_dir member_name TK_EQ member_name
      {
        sql_node_t *r = SQLPmakenode($<num>3);
        SQLPsetnode(r, 0, $4);
        SQLPsetnode(r, 1, $6);
        $$ = $1 != nullptr ? append($1, r) : list1(r);
      }
  | redirects member_name TK_EQ member_name
      {
        if ($1 == nullptr) { yyerror("syntax error"); YYABORT; }
        sql_node_t *last = SQLPgetnode($1, $1->nkids - 1);
        SQLPsetnode(last, -1, $2);
        SQLPsetnode(last, -1, $4);
        $$ = $1;
      }
  ;

redirect_dir
  : TK_INPUT                                { $<num>$ = 1; }
  | TK_OUTPUT                               { $<num>$ = 2; }
  ;

%%

// The parser's stacks: the first overflow moves them from the parser's own arrays into process-wide heap
// blocks, kept for later parses, which double from then on. A stack that cannot grow fails the parse with
// "yacc stack overflow".
namespace {
void *growss = nullptr;
void *growvs = nullptr;
long growcap = 0;  // entries of the kept blocks
constexpr long GROWMAX = 1L << 24;
}  // namespace

template <class S, class V, class N>
static void gramgrow(const char *msg, S **ss, N sbytes, V **vs, N vbytes, N *size) {
  (void)msg;
  const long want = static_cast<long>(*size) * 2;
  if (*ss == growss) {
    // The kept blocks are full: both double.
    void *ns = want > GROWMAX ? nullptr : std::realloc(growss, static_cast<size_t>(want) * sizeof(S));
    if (ns == nullptr) {
      yyerror("yacc stack overflow");
      return;
    }
    growss = ns;
    *ss = static_cast<S *>(growss);
    void *nv = std::realloc(growvs, static_cast<size_t>(want) * sizeof(V));
    if (nv == nullptr) {
      // The state stack has grown, the value stack not: the size stays, so the parse fails.
      yyerror("yacc stack overflow");
      return;
    }
    growvs = nv;
    growcap = want;
  } else {
    // The parser's own arrays are full: into the kept blocks, made or enlarged to twice their size.
    if (growcap < want) {
      void *ns = std::malloc(static_cast<size_t>(want) * sizeof(S));
      void *nv = std::malloc(static_cast<size_t>(want) * sizeof(V));
      if (ns == nullptr || nv == nullptr) {
        std::free(ns);
        std::free(nv);
        yyerror("yacc stack overflow");
        return;
      }
      std::free(growss);
      std::free(growvs);
      growss = ns;
      growvs = nv;
      growcap = want;
    }
    std::memcpy(growss, *ss, static_cast<size_t>(sbytes));
    std::memcpy(growvs, *vs, static_cast<size_t>(vbytes));
  }
  *ss = static_cast<S *>(growss);
  *vs = static_cast<V *>(growvs);
  *size = static_cast<N>(growcap);
}

constexpr bool same(int a, int b) { return a == b; }
static_assert(same(TK_NAME, SQLTK_NAME) && same(TK_SELECT, SQLTK_SELECT) && same(TK_SEMICOLON, SQLTK_SEMICOLON) &&
                  same(TK_DOTNAME, SQLTK_DOTNAME) && same(TK_NAMESTAR, SQLTK_NAMESTAR) &&
                  same(TK_UNDO, SQLTK_UNDO) && same(TK_TRUNCATE, SQLTK_TRUNCATE) && same(TK_CROSS, SQLTK_CROSS) &&
                  same(TK_TABLE, SQLTK_TABLE) && same(TK_SOUNDSLIKE, SQLTK_SOUNDSLIKE) &&
                  same(TK_LBRACKET, SQLTK_LBRACKET) && same(TK_RBRACKET, SQLTK_RBRACKET),
              "the grammar's tokens are the lexer's");

// The parser's generated name is a macro here; the grammar's entry keeps the name the parse entry calls.
#undef yyparse
int yyparse(void) { return sqlgparse(); }
