/* A small test grammar over the lexer's token numbers, for the tests of the parse entry: queries with a
   select list and a WHERE clause, nested queries in parentheses, INSERT of a query or of values, and a
   pass-through text in CONNECTION TO name ( raw ). Its actions build nodes with the grammar's node makers
   and push the statement kinds of the error context. */

%define api.prefix {sqlt}

%code top {
#include <cstring>

#include "sqlctx.h"
#include "sqllex.h"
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
}

%union {
  sql_tokval_t tok;
  sql_node_t *node;
}

%code {
static int sqltlex(void) {
  const int t = lexnext();
  sqltlval.tok = sqllexval;
  return t;
}
static void sqlterror(const char *m) { errnext(m); }
static sql_node_t *binop(int code, sql_node_t *a, sql_node_t *b) {
  sql_node_t *n = SQLPmakenode(code);
  SQLPsetnode(n, 0, a);
  SQLPsetnode(n, 1, b);
  return n;
}
}

%token <tok> NAME 429 INTEGER 409 STRING 438
%token SELECT 395 FROM 344 WHERE 420 INSERT 354 INTO 356 VALUES 414 COMMA 306 SEMICOLON 396 EQ 273
%token LPAREN 431 RPAREN 432 NULLKW 374 CONNECTION 308 TO 403
%type <node> stmt query sellist whereopt expr insert ins vallist passthru
%left EQ

%%

input
  : %empty            { sqlpst.present = 0; }
  | SEMICOLON         { YYACCEPT; }
  | stmt SEMICOLON    { sqlpst.tree = $1; YYACCEPT; }
  ;

stmt : query | insert | passthru ;

query
  : SELECT { sqlkpush(0); } sellist FROM NAME whereopt
      {
        sqlkpop(0);
        $$ = SQLPmakenode(SQL_SLCT);
        SQLPsetnode($$, 0, $3);
        SQLPsetnode($$, 1, SQLPmakename(SQL_NAME, &$5));
        if ($6 != nullptr) SQLPsetnode($$, 2, $6);
      }
  ;

sellist
  : expr                { $$ = SQLPmakenode(SQL_SLST); SQLPsetnode($$, -1, $1); }
  | sellist COMMA expr  { SQLPsetnode($1, -1, $3); $$ = $1; }
  ;

whereopt
  : %empty      { $$ = nullptr; }
  | WHERE expr  { $$ = $2; }
  ;

expr
  : NAME                  { $$ = SQLPmakename(SQL_NAME, &$1); }
  | INTEGER               { $$ = SQLPmakenode(SQL_LITN); $$->litn.value = static_cast<double>($1.num.u); }
  | STRING                { $$ = SQLPmakelit(SQL_LITC, &$1); }
  | NULLKW                { $$ = SQLPmakenode(SQL_LITN); }
  | expr EQ expr          { $$ = binop(SQL_CEQ, $1, $3); }
  | LPAREN query RPAREN   { $$ = $2; }
  ;

insert
  : INSERT { sqlkpush(1); } INTO NAME ins
      {
        sqlkpop(1);
        $$ = SQLPmakenode(SQL_SINS);
        SQLPsetnode($$, 0, SQLPmakename(SQL_NAME, &$4));
        SQLPsetnode($$, 1, $5);
      }
  ;

ins
  : query                           { $$ = $1; }
  | VALUES LPAREN vallist RPAREN    { $$ = $3; }
  ;

vallist
  : expr                  { $$ = SQLPmakenode(SQL_IVAL); SQLPsetnode($$, -1, $1); }
  | vallist COMMA expr    { SQLPsetnode($1, -1, $3); $$ = $1; }
  ;

passthru
  : CONNECTION TO NAME LPAREN { rawstring(0, SQLTK_RPAREN); } RPAREN
      {
        sql_tokval_t v;
        std::memset(&v, 0, sizeof v);
        v.len = sqlrawslot[0].len;
        if (v.len <= SQLTK_INLINE) {
          std::memcpy(v.text, sqlrawslot[0].text, static_cast<size_t>(v.len));
        } else {
          v.ptr = static_cast<char *>(sqlpalloc(v.len + 1, 0));
          std::memcpy(v.ptr, sqlrawslot[0].text, static_cast<size_t>(v.len) + 1);
        }
        $$ = SQLPmakestr(SQL_EXTQ, &v);
      }
  ;

%%

constexpr bool same(int a, int b) { return a == b; }
static_assert(same(NAME, SQLTK_NAME) &&
                  same(INTEGER, SQLTK_INTEGER) &&
                  same(STRING, SQLTK_STRING) &&
                  same(SELECT, SQLTK_SELECT) &&
                  same(FROM, SQLTK_FROM) &&
                  same(WHERE, SQLTK_WHERE) &&
                  same(INSERT, SQLTK_INSERT) &&
                  same(INTO, SQLTK_INTO) &&
                  same(VALUES, SQLTK_VALUES) &&
                  same(COMMA, SQLTK_COMMA) &&
                  same(SEMICOLON, SQLTK_SEMICOLON) &&
                  same(EQ, SQLTK_EQ) &&
                  same(LPAREN, SQLTK_LPAREN) &&
                  same(RPAREN, SQLTK_RPAREN) &&
                  same(NULLKW, SQLTK_NULL) &&
                  same(CONNECTION, SQLTK_CONNECTION) &&
                  same(TO, SQLTK_TO),
              "the test grammar's tokens are the lexer's");

// The parser of the parse entry's tests.
int sqltgramparse(void) { return sqltparse(); }
