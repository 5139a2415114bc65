// The parse entry of the SQL front end: one statement at a time under the process-wide parser lock, the
// grammar each statement selected, the escape of a failed parse, the marked error text, and the error
// reporters with the context of the statements being parsed.
#include "sqlparse.h"

#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "hsstr.h"
#include "hsthread.h"
#include "optmask.h"
#include "sqlctx.h"
#include "sqllex.h"
#include "sqltprint.h"
#include "vvexit.h"
#include "xmkpool.h"
#include "xpprint.h"

sql_parsestate_t sqlpst;
sql_rawslot_t sqlrawslot[1];

namespace {

constexpr int32_t MSG_TEXT = 707;  // group 3: the error text
constexpr int32_t MSG_KIND = 708;  // group 3: the name of a statement kind

struct kindent_t {
  const char *name;  // null: the kind puts out nothing
  int32_t msg;       // 0: none
};
// Statement kinds 0 to 25: the name shown with message 708 and the kind's own message.
const kindent_t kindtab[SQL_KIND_MAX] = {
    {"select expression", 709},
    {"insert statement", 710},
    {"update statement", 711},
    {"delete statement", 712},
    {"create table statement", 713},
    {"drop table statement", 714},
    {nullptr, 0},
    {"create index statement", 715},
    {"drop index statement", 716},
    {"blockload table statement", 740},
    {"cluster create statement", 741},
    {"cluster add statement", 742},
    {"cluster undo statement", 743},
    {"cluster remove statement", 745},
    {"cluster replace statement", 754},
    {"distributed cluster create statement", 746},
    {"distributed cluster add statement", 747},
    {"distributed cluster remove statement", 748},
    {"distributed cluster undo statement", 749},
    {"load table statement", 717},
    {"copy table statement", 718},
    {"libref statement", 719},
    {"contents statement", 720},
    {"set option statement", 721},
    {nullptr, 0},
    {nullptr, 722},
};

std::once_flag initonce;
std::atomic<bool> initialised{false};
hs_holder_t parserlock = nullptr;
sql_parser_t parserfn = yyparse;
sql_pallocfn_t pallocfn = nullptr;

// The grammar a thread selected for its next statements. A session selects it on the thread that then
// parses, so two sessions never see each other's selection; the parse takes it into the scanner under the
// lock.
thread_local int32_t curgrammar = SQL_GRAMMAR_VORN;

struct lockguard {
  lockguard() { (void)hslock(&parserlock); }
  ~lockguard() { (void)hsunlock(&parserlock); }
  lockguard(const lockguard &) = delete;
  lockguard &operator=(const lockguard &) = delete;
};

// Reads tokens with errors suppressed up to ";" or the end of the text, unless the last token read was one.
void skiprest(void) {
  if (sqllexst.lasttok == 0 || sqllexst.lasttok == SQLTK_SEMICOLON) return;
  sqllexst.suppress = 1;
  int tok;
  do {
    tok = yylex();
  } while (tok != 0 && tok != SQLTK_SEMICOLON);
}

// sqlperror from its second step on: the position, the context, the skip and the escape.
[[noreturn]] void perrortail(hs_rc_t rc) {
  if (sqllexst.errpos < 0 && rc != 0) sqllexst.errpos = sqllexst.tokoff;
  sqlkindmsgs();
  skiprest();
  throw sql_parse_escape{rc};
}

// The odbc catalog query names two columns "label" and "format": when both stand with a blank in front
// at offsets 176 and 184, those blanks become backslashes, so that the words read as escaped names. The
// caller's text is not written: a patched copy comes from the statement pool.
const char *odbcpatch(const char *text) {
  static const char marker[] = ", length as nullable, label , format";
  if (strstr(text, marker) == nullptr) return text;
  const size_t n = strlen(text);
  if (n < 185 + 6) return text;
  if (text[176] != ' ' || hsstrnicmp(text + 177, "label", 5) != 0) return text;
  if (text[184] != ' ' || hsstrnicmp(text + 185, "format", 6) != 0) return text;
  char *copy = static_cast<char *>(sqlpalloc(static_cast<int64_t>(n) + 1, 1));
  if (copy == nullptr) return text;
  memcpy(copy, text, n + 1);
  copy[176] = '\\';
  copy[184] = '\\';
  return copy;
}

}  // namespace

void sqlparserset(sql_parser_t parser) { parserfn = parser; }

void sqlpallocset(sql_pallocfn_t fn) { pallocfn = fn; }

void *sqlpalloc(int64_t len, int32_t flags) {
  if (pallocfn != nullptr) return pallocfn(sqlpst.ctx, len, flags);
  if (sqlpst.ctx == nullptr) return nullptr;
  return sqlalloc(sqlpst.ctx, static_cast<size_t>(len), (flags & 1) ? SQL_ALLOC_NULLOK : 0);
}

int32_t sqlparseinit(sql_stmtctx_t *ctx) {
  std::call_once(initonce, [] {
    if (hsmutexinit(&parserlock, nullptr, "sqlparse") == 0) initialised = true;
  });
  // Another session may be parsing: the current context changes only under the lock.
  if (initialised) {
    lockguard guard;
    sqlpst.ctx = ctx;
  }
  return 0;
}

int32_t sqlgrammar(const char *word, int32_t *code) {
  static const struct {
    const char *word;
    int32_t code;
  } names[] = {{"vorn", SQL_GRAMMAR_VORN}, {"odbc", SQL_GRAMMAR_ODBC}, {"dpgm", SQL_GRAMMAR_DPGM},
               {"tesb", SQL_GRAMMAR_TESB}};
  if (word == nullptr) return 1;
  for (const auto &g : names) {
    if (hsstricmp(word, g.word) == 0) {
      curgrammar = g.code;
      if (code != nullptr) *code = g.code;
      return 0;
    }
  }
  return 1;
}

int32_t sqlgrammarcur(void) { return curgrammar; }

hs_rc_t sqlparse(sql_stmtctx_t *ctx, const char *text, sql_node_t **tree, int32_t *present, char **marked,
                 int32_t *errpos) {
  if (!initialised) return SQL_RC_NOINIT;
  lockguard guard;
  sqlpst.ctx = ctx;
  sqlpst.tree = nullptr;
  sqlpst.rc = 0;
  sqlpst.present = 1;
  sqlpst.depth = 0;
  sqlpst.kind = 0;
  sqllexst.grammar = curgrammar;
  const char *start = text != nullptr ? text : (sqllexst.inp != nullptr ? sqllexst.inp : "");
  if (sqllexst.grammar & SQL_GRAMMAR_ODBC) start = odbcpatch(start);
  sqllexbegin(start);
  sqlpst.textlen = static_cast<int32_t>(strlen(start));

  try {
    if (parserfn == nullptr) {
      sqlpst.rc = SQL_RC_NOINIT;
    } else if (parserfn() != 0 && sqlpst.rc == 0) {
      sqlpst.rc = SQL_RC_SYNTAX;
    }
  } catch (const sql_parse_escape &e) {
    sqlpst.rc = e.rc;
  }
  if (sqlpst.rc != 0) sqlpst.tree = nullptr;

  char *mark = nullptr;
  int32_t pos = sqllexst.errpos;
  if (pos >= 0) {
    // The marker never stands past the end of the text.
    if (pos > sqlpst.textlen) pos = sqlpst.textlen;
    mark = static_cast<char *>(sqlpalloc(static_cast<int64_t>(sqlpst.textlen) + 2, 1));
    if (mark == nullptr) return HS_RC_WNOMEM;
    memcpy(mark, start, static_cast<size_t>(pos));
    mark[pos] = '#';
    memcpy(mark + pos + 1, start + pos, static_cast<size_t>(sqlpst.textlen - pos) + 1);
    pos++;
  }
  if (tree != nullptr) *tree = sqlpst.tree;
  if (present != nullptr) *present = sqlpst.present;
  if (marked != nullptr) *marked = mark;
  if (errpos != nullptr) *errpos = pos;
  return sqlpst.rc;
}

void sqlkindmsgs(void) {
  if (sqlpst.depth == 0 && sqlpst.kind != 0) {
    sqlpst.kinds[0] = sqlpst.kind;
    sqlpst.depth = 1;
  }
  for (int32_t i = sqlpst.depth - 1; i >= 0; i--) {
    const int32_t k = sqlpst.kinds[i];
    bool again = false;
    for (int32_t j = i + 1; j < sqlpst.depth; j++) again = again || sqlpst.kinds[j] == k;
    if (again || k < 0 || k >= SQL_KIND_MAX) continue;
    if (kindtab[k].name != nullptr) xpmsg(3, MSG_KIND, kindtab[k].name);
    if (kindtab[k].msg != 0) xpmsg(3, kindtab[k].msg);
  }
}

void sqlperror(hs_rc_t rc, const char *text) {
  xpmsg(3, MSG_TEXT, text);
  perrortail(rc);
}

void yyerror(const char *text) {
  (void)text;  // "syntax error" or the parser's stack overflow: the marked text says where
  sqllexst.errpos = sqllexst.tokoff;
  sqlpst.rc = SQL_RC_SYNTAX;
  sqlkindmsgs();
  if (sqllexst.lasttok == 0) {
    // The statement lacks its ";": the marker stands at the end of the text.
    sqllexst.errpos = sqlpst.textlen;
    xpmsg(3, MSG_TEXT, "query must be terminated with a SEMICOLON");
  } else {
    skiprest();
  }
}

void sqlkpush(int32_t kind) {
  if (sqlpst.depth < SQL_KIND_MAX) {
    if (sqlpst.depth == 0) sqlpst.kind = kind;
    sqlpst.kinds[sqlpst.depth++] = kind;
  } else {
    sqlpst.depth = SQL_KIND_MAX;
    sqlpst.kinds[SQL_KIND_MAX - 1] = SQL_KIND_OVERFLOW;
  }
}

void sqlkpop(int32_t kind) {
  if (sqlpst.depth >= 1 && sqlpst.depth <= SQL_KIND_MAX && sqlpst.kinds[sqlpst.depth - 1] == kind) {
    sqlpst.depth--;
  } else {
    fputs("SQLPARSE: H_POP ERROR\n", stderr);
  }
}

void sqlparsetxt(sql_stmtctx_t *ctx, const char *text, int32_t *present, hs_rc_t *rc, char **marked) {
  sql_node_t *tree = nullptr;
  char *m = nullptr;
  int32_t pos = -1;
  const hs_rc_t r = sqlparse(ctx, text, &tree, present, &m, &pos);
  if (rc != nullptr) *rc = r;
  if (r == 0 && ctx != nullptr) {
    ctx->parsetree = tree;
    if ((ctx->opts.optflags & SQL_OPT_TREE) || sqltrace(ctx, "$parse")) {
      xpprintf("SQL tree after parsing:");
      (void)sqltprint(ctx, tree);
    }
  }
  if (marked != nullptr) {
    *marked = m;
    return;
  }
  if (m != nullptr) {
    if (r != 0 && text != nullptr && text[0] != 0) {
      // The text shown goes into the log: the value of every password option is masked.
      const size_t len = strlen(m);
      std::string masked(len * 8 + 16, '\0');
      masked.resize(static_cast<size_t>(optmask(m, static_cast<int32_t>(len), masked.data(),
                                                static_cast<int32_t>(masked.size()))));
      xpmsg(3, MSG_TEXT, masked.c_str());
    }
    if (ctx != nullptr && ctx->stmtpool != nullptr) xmkfree(ctx->stmtpool, m, static_cast<int64_t>(strlen(m)) + 1);
  }
}

void rawstring(int32_t slot, int32_t stoptoken) {
  int open, close;
  if (stoptoken == SQLTK_RPAREN) {
    open = '(';
    close = ')';
  } else if (stoptoken == SQLTK_RBRACKET) {
    open = '[';
    close = ']';
  } else {
    xpmsg(3, MSG_TEXT, "invalid stoptok sent to rawstring");
    perrortail(SQL_RC_INTERNAL);
  }
  sqlrawscan(open, close);
  if (sqllexleng > SQLLEX_MAXRAW) {
    xpmsg(3, MSG_TEXT, "passthru string length exceeded");
    perrortail(SQL_RC_NOSPACE);
  }
  (void)slot;  // the grammar has one slot
  sql_rawslot_t &s = sqlrawslot[0];
  s.len = sqllexleng;
  memcpy(s.text, sqllextext, static_cast<size_t>(sqllexleng) + 1);
}

void sqlunsupported(const char *file, int32_t line) {
  printf("Unsupported function: %s at line %d\n", file, line);
  fflush(stdout);
  hsraise(1025);
}
