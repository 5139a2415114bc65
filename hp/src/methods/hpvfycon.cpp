// Clause check of an integrity constraint (see hpvfycon.h). The options a client gives lead the option string
// of the private SQL connection, so no option outside the list below may pass: paths, users, locale and
// encoding are the server's to set. The client's clause is spliced into a statement text, so the parsed
// statement is checked to be exactly one query of the member with one WHERE expression before any library
// is assigned, and the prepared one again after the prepare.
#include "hpvfycon.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "dtwhpack.h"
#include "hphdl.h"
#include "hpgcb.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hpmeth.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "optlex.h"
#include "sqllog.h"
#include "sqlparse.h"
#include "sqlphase.h"
#include "sqlsvc.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqwtree.h"
#include "whinit.h"
#include "whpktext.h"
#include "xhlib.h"
#include "xhlsess.h"
#include "xmkpool.h"

namespace {

// Options that change only how the private connection works.
const char *const kAllowed[] = {"BYSORT", "FASTOPT", "NOZORSORT", "TRUNCWARN", "VORNWHERE", "WHERESIZE"};
// The options of a pass-through connection text: where the private connection logs in and as whom. The
// login is checked by the server it reaches, so they give the client no more than a connection of its own.
// Their values are quoted texts or words.
const char *const kLogin[] = {"ACLGRP", "ACLSPECIAL", "DBQ", "HOST", "LOCKING", "PASSWD", "PASSWORD",
                              "PWD",    "SCHEMA",     "SERV", "SERVICE", "UID", "USER"};

bool allowed(const char *name, bool *login) {
  *login = false;
  for (const char *a : kAllowed)
    if (std::strcmp(a, name) == 0) return true;
  for (const char *a : kLogin)
    if (std::strcmp(a, name) == 0) return *login = true;
  return false;
}

// The SQL engine's vectors and parser, readied once for the process.
void sqlready() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)xmkinit();
    sqlphaseinit();
    (void)sqlparseinit(nullptr);
  });
}

// A node that starts a query of its own (a query operator, a sub-query or a statement).
bool isquery(const sql_node_t *n) {
  return (n->code >= 95 && n->code <= 165) || n->code == SQL_SUBQ || n->code == SQL_SSEL;
}

bool hasquery(sql_stmtctx_t *ctx, sql_node_t *expr) {
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  bool found = false;
  while (sql_node_t *n = sqtwalk(&w))
    if (isquery(n)) found = true;
  return found;
}

// The first path of a library's path text, which holds its paths quoted ("'p1' 'p2'"), without its quotes.
// A path with a quote inside it cannot be handed on as one option value: none then.
std::string firstpath(const char *text, int32_t len) {
  if (text == nullptr || len <= 0) return {};
  const std::string all(text, static_cast<size_t>(len));
  const size_t open = all.find('\'');
  if (open == std::string::npos) {
    const size_t end = all.find_first_of(" \0");
    return all.substr(0, end);
  }
  const size_t close = all.find('\'', open + 1);
  if (close == std::string::npos) return {};
  return all.substr(open + 1, close - open - 1);
}

// The private session of one request: its statement log attached as the print sink while it runs.
struct Session {
  hp_sqlsess_t sess{};
  sqllog_t *log = nullptr;
  bool begun = false;
  char libref[16] = {};
  bool assigned = false;
  ~Session() {
    if (begun) (void)sqlsessend(&sess);
    if (assigned) (void)xhldasgn(libref);
    if (log != nullptr) {
      log->detach(log);
      log->close(log);
    }
  }
  std::string text() {
    char *t = nullptr;
    const int32_t n = log->get(log, nullptr, 0, &t);
    return t != nullptr && n > 0 ? std::string(t, static_cast<size_t>(n)) : std::string();
  }
};

}  // namespace

bool hpvfyerrtext(const char *log, int32_t len, const char *member, int32_t memberlen, std::string *out) {
  const std::string all(log != nullptr ? log : "", log != nullptr && len > 0 ? static_cast<size_t>(len) : 0);
  static const char kErr[] = "VORN_ERROR: ";
  static const char kParse[] = "Parse Failure: ";
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find_first_of(std::string("\0\n", 2), start);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(start, end - start);
    const size_t e = line.find(kErr);
    if (e != std::string::npos) {
      size_t from = e + sizeof kErr - 1;
      const size_t p = line.find(kParse);
      // The echoed statement: "select * from ", a blank and the member name stand before the clause.
      if (p != std::string::npos)
        from = p + (sizeof kParse - 1) + 14 + 1 + static_cast<size_t>(memberlen > 0 ? memberlen : 0);
      std::string t = from < line.size() ? line.substr(from) : std::string();
      const size_t next = t.find("VORN_ERROR:");
      if (next != std::string::npos) {
        size_t cut = next;
        while (cut > 0 && std::isprint(static_cast<unsigned char>(t[cut - 1])) == 0) cut--;
        t.resize(cut);
      }
      // Blanks around the message say nothing.
      size_t b = 0;
      while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b])) != 0) b++;
      size_t n = t.size();
      while (n > b && std::isspace(static_cast<unsigned char>(t[n - 1])) != 0) n--;
      *out = t.substr(b, n - b);
      return true;
    }
    start = end + 1;
  }
  // The messages of this server's parser carry no prefix: the whole text is the message, the echoed
  // statement shown from the clause on.
  std::string echo = "select * from  ";
  echo.append(member != nullptr ? member : "", member != nullptr && memberlen > 0 ? static_cast<size_t>(memberlen) : 0);
  echo += ' ';
  std::string t;
  start = 0;
  while (start < all.size()) {
    size_t end = all.find_first_of(std::string("\0\n", 2), start);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(start, end - start);
    if (line.compare(0, echo.size(), echo) == 0) line.erase(0, echo.size());
    if (!line.empty()) {
      if (!t.empty()) t += '\n';
      t += line;
    }
    start = end + 1;
  }
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())) != 0) t.pop_back();
  if (t.empty()) return false;
  *out = t;
  return true;
}

sql_node_t *hpvfyshape(sql_node_t *root) {
  if (root == nullptr || root->code != SQL_SSEL || root->nkids < 1) return nullptr;
  for (int32_t i = 1; i < root->nkids; i++)
    if (sqtchild(root, i) != nullptr) return nullptr;
  sql_node_t *q = sqtchild(root, 0);
  if (q == nullptr || q->code != SQL_SLCT) return nullptr;
  // The select list: the star alone.
  sql_node_t *list = sqtchild(q, 0);
  if (list == nullptr || list->nkids != 1 || sqtchild(list, 0) == nullptr || sqtchild(list, 0)->code != SQL_STAR)
    return nullptr;
  // One table, a WHERE expression, nothing else.
  sql_node_t *from = sqtchild(q, 1);
  if (from == nullptr || from->code != SQL_TABL) return nullptr;
  sql_node_t *where = sqtchild(q, 2);
  if (where == nullptr) return nullptr;
  for (int32_t i = 3; i < q->nkids; i++)
    if (sqtchild(q, i) != nullptr) return nullptr;
  return where;
}

hs_rc_t hpvfyopts(const char *bytes, int32_t len, std::string *out) {
  out->clear();
  if (len < 0 || (len > 0 && bytes == nullptr)) return HP_RC_VFYOPTION;
  std::string text(bytes != nullptr ? bytes : "", static_cast<size_t>(len));
  // The lexer ends at a NUL or 0xFF byte: such a byte would hide what follows it.
  for (char c : text)
    if (c == '\0' || static_cast<unsigned char>(c) == 0xFF) return HP_RC_VFYOPTION;
  optlex_t *lex = optlexnew();
  if (lex == nullptr) return HP_RC_NOMEMH;
  hs_rc_t rc = optlexset(lex, text.c_str()) == 0 ? 0 : HP_RC_VFYOPTION;
  std::string built;
  while (rc == 0) {
    optlex_tok_t *name = optlextok(lex, 0);
    if (name->kind == OPTLEX_END) break;
    bool login = false;
    if (name->kind != OPTLEX_WORD || !allowed(name->text, &login)) {
      rc = HP_RC_VFYOPTION;
      break;
    }
    std::string pair = name->text;
    optlex_tok_t *eq = optlextok(lex, 0);
    if (eq->kind != OPTLEX_PUNCT || eq->text[0] != '=') {
      rc = HP_RC_VFYOPTION;
      break;
    }
    optlex_tok_t *value = optlextok(lex, 0);
    const bool string = value->kind == OPTLEX_STRING && login;
    if ((value->kind != OPTLEX_WORD && value->kind != OPTLEX_NUMBER && !string) || value->text[0] == '(' ||
        value->text[0] == ')') {
      rc = HP_RC_VFYOPTION;
      break;
    }
    pair += '=';
    pair += value->text;
    if (!built.empty()) built += ' ';
    built += pair;
  }
  optlexfree(lex);
  if (rc == 0) *out = built;
  return rc;
}

namespace {

// Checks the clause in a private session; 0 with the stored clause, HP_RC_VFYPARSE with the engine's text,
// or a failure status.
hs_rc_t vfyclause(HPDGCB *gcb, hp_yoehdl_t *t, const std::string &options, const char *clause, int32_t len,
                  std::vector<char> *stored, std::string *error) {
  sqlready();
  Session s;
  if (sqllogopen(SQLLOG_MEMORY, &s.log) != 0 || s.log == nullptr) {
    s.log = nullptr;
    return HP_RC_NOMEMH;
  }
  s.log->attach(s.log);
  s.sess.encnum = t->lib->encoding >= 0 ? t->lib->encoding : -1;
  s.sess.flags = SQL_SESS_PREPONLY;
  s.sess.log = s.log;
  if (hs_rc_t rc = sqlsessbeg(&s.sess); rc != 0) {
    (void)sqlsessend(&s.sess);
    return rc;
  }
  s.begun = true;
  // The statement: two blanks follow "from".
  const int32_t mlen = t->namelen;
  char head[64];
  std::snprintf(head, sizeof head, "%s %.*s ", "select * from ", static_cast<int>(mlen), t->name);
  std::string text = head;
  text.append(clause != nullptr ? clause : "", clause != nullptr ? static_cast<size_t>(len) : 0);
  text += " ;";
  // A ';' outside quotes would end the statement inside the clause and start another.
  char quote = 0;
  for (int32_t i = 0; clause != nullptr && i < len; i++) {
    const char c = clause[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      return HP_RC_VFYNOTONE;
    }
  }
  // Parsed first: a clause that does not parse, or is not one plain query of the member, assigns nothing.
  sql_stmtctx_t *ctx = sqlsessctx(&s.sess);
  if (ctx == nullptr) return HP_RC_NOMEMH;
  ctx->opts.optflags |= SQL_OPT_PRINTLOG;
  hs_rc_t rc = parse_string(&s.sess, ctx, text.c_str(), static_cast<int64_t>(text.size()), 0);
  if (rc != 0) {
    sqlstmtend(ctx);
    const std::string log = s.text();
    if (!hpvfyerrtext(log.data(), static_cast<int32_t>(log.size()), t->name, mlen, error)) return HP_RC_VFYBAD;
    return HP_RC_VFYPARSE;
  }
  sql_node_t *where = hpvfyshape(ctx->parsetree);
  if (where == nullptr || hasquery(ctx, where)) {
    sqlstmtend(ctx);
    return HP_RC_VFYNOTONE;
  }
  // The clause as the client wrote it, in stored form, rendered back to WHERE text as a check.
  dt_blk_t *head2 = nullptr;
  rc = sqwtsave(where, XM_POOL_PROCESS, &head2);
  if (rc == 0 && head2 != nullptr) {
    stored->resize(static_cast<size_t>(dtblklen(head2)));
    dtblkcopy(head2, stored->data());
  }
  dtblkfree(XM_POOL_PROCESS, head2);
  sqlstmtend(ctx);
  if (rc != 0 || stored->empty()) return rc == SQW_RC_NOMEM ? hs_rc(0x80000407) : HP_RC_VFYBAD;
  const wh_stored_t ws{stored->data(), stored->size()};
  char *wtext = nullptr;
  if (whpktext(&ws, &wtext) != 0) return HP_RC_VFYBAD;
  hsfree(wtext);
  // The library of the member under the connection's next reference, then the prepare (not opened).
  std::snprintf(s.libref, sizeof s.libref, "C%7.7d", ++gcb->sqlcounter);
  std::string opt = options;
  char tail[128];
  std::snprintf(tail, sizeof tail, " LOCALE='%.*s' ENCODING=%d", static_cast<int>(t->lib->localelen), t->lib->locale,
                t->lib->encoding);
  opt += tail;
  // The engine assigns a TEMPDIR text as the library's path: only a temporary library, whose directory it
  // names, has one to give (the work path of any other library holds none of its members).
  if ((t->lib->options & HP_LIB_TEMP) != 0) {
    const std::string dir = firstpath(t->lib->libdir, t->lib->libdirlen);
    if (!dir.empty() && dir.find('\'') == std::string::npos) opt += " TEMPDIR='" + dir + "'";
  }
  // The library is the domain the options name (DBQ): its server is found at the name server, whose lookup
  // gives the check value every login to a supervisor must echo. A direct path would log in without one and
  // be turned away; with no domain the assign fails at once.
  rc = xhlassign(s.libref, "VORNENG ", nullptr, 0, 0, opt.c_str());
  std::fill(opt.begin(), opt.end(), '\0');  // it holds the client's password
  if (rc != 0) {
    hslog("hpvfycon: the library %s could not be assigned: Reason=%s\n", s.libref, hserrtxt(rc));
    return rc;
  }
  s.assigned = true;
  (void)xhldefset(s.libref);
  sql_stmtctx_t *prep = nullptr;
  int32_t ncols = 0;
  rc = sqlprepsel(&s.sess, text.c_str(), static_cast<int64_t>(text.size()), &prep, &ncols);
  if (rc != 0 || prep == nullptr) {
    const std::string log = s.text();
    if (!hpvfyerrtext(log.data(), static_cast<int32_t>(log.size()), t->name, mlen, error)) return HP_RC_VFYBAD;
    return HP_RC_VFYPARSE;
  }
  // The prepared statement: a query over the member's table source, its WHERE expression on the source or on
  // the filters that select the columns from it.
  const sql_node_t *root = prep->stmt;
  const sql_node_t *src = root != nullptr && root->code == SQL_SSEL ? sqtchild(root, 0) : nullptr;
  bool cond = false;
  for (; src != nullptr && src->code == SQL_FIL; src = sqtchild(src, 1))
    if (sqtchild(src, 2) != nullptr) cond = true;
  const bool one = src != nullptr && src->code == SQL_SRC && (cond || sqtchild(src, 2) != nullptr);
  (void)sqlstmtclose(prep);
  return one ? 0 : HP_RC_VFYNOTONE;
}

}  // namespace

void hpvfycon(hp_methcall_t *call) {
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 12, &body); rc < 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  const int32_t l1 = body.i32();
  const char *opts = l1 > 0 ? body.bytes(l1) : nullptr;
  const int32_t l2 = body.i32();
  const char *clause = l2 > 0 ? body.bytes(l2) : nullptr;
  if (body.bad || l1 < 0 || l2 < 0 || (l1 > 0 && opts == nullptr) || (l2 > 0 && clause == nullptr)) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_yoehdl_t *t = hpyoeget(call->gcb, id, "hp/src/hpvfycon", 93);
  if (t == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  std::string options;
  if (hs_rc_t rc = hpvfyopts(opts, l1, &options); rc != 0) {
    call->status = rc;
    return;
  }
  std::vector<char> stored;
  std::string error;
  const hs_rc_t rc = vfyclause(call->gcb, t, options, clause, l2, &stored, &error);
  if (rc < 0) {
    call->status = rc;
    return;
  }
  // Kind 145: the error text (with its NUL) and the stored clause.
  const int32_t e = rc == HP_RC_VFYPARSE ? static_cast<int32_t>(error.size()) + 1 : 0;
  const int32_t n = rc == 0 ? static_cast<int32_t>(stored.size()) : 0;
  const int32_t total = 28 + e + n;
  if (hs_rc_t r = hpsndneed(call->gcb, total); r != 0) {
    call->status = r;
    return;
  }
  char *b = call->gcb->sndbuf;
  hprplyhdr(b, 145, total, rc);
  if (rc == HP_RC_VFYPARSE) {
    // A clause that does not parse is an error of the request, though its status is positive.
    const int32_t sev = 2;
    std::memcpy(b + offsetof(hp_rplyhdr_t, severity), &sev, sizeof sev);
  }
  hpput32(b + 20, static_cast<uint32_t>(e));
  if (e > 0) std::memcpy(b + 24, error.c_str(), static_cast<size_t>(e));
  hpput32(b + 24 + e, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(b + 28 + e, stored.data(), static_cast<size_t>(n));
  hpsnsend(call->gcb, b, total);
}
