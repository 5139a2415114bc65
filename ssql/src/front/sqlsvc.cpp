// The statement interface of an SQL connection: session start and end, the execute of a statement text,
// cancel, the parse entry and the statement end.
#include "sqlsvc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "hsstr.h"
#include "optmask.h"
#include "sqlcoldesc.h"
#include "sqlexec.h"
#include "sqlparse.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqltprint.h"
#include "sqxstep.h"
#include "xhlib.h"
#include "xmkpool.h"
#include "xpline.h"
#include "xpprint.h"
#include "zbtext.h"

// Runs SQL texts for a session. Outside a group, a text gets its own context, is parsed by
// parse_string, and is then dispatched at once by sqlexectxt2 or, for a query, prepared by
// sqlprepsel and read through sqlfetch. sqlsvcdrv replaces the root step's method, so a fetched
// row ends in the caller's columns. Options, reset values and pass-through state pass between
// statements through the session memory, which sqlsessbeg must set up first. sqlstmtend takes a
// context down, and sqlsessout publishes the result code and message.
void sqllogtext(const char *head, const char *text, int64_t length) {
  const int32_t len = length < 0 ? static_cast<int32_t>(std::strlen(text)) : static_cast<int32_t>(length);
  // Gives optmask room for a result longer than its input: a 10-byte text gets 96 bytes. The
  // string is then cut to the length optmask returns.
  std::string out(static_cast<size_t>(len) * 8 + 16, '\0');
  const int32_t n = optmask(text, len, out.data(), static_cast<int32_t>(out.size()));
  out.resize(static_cast<size_t>(n));
  xpnote("%s(%s)", head, out.c_str());
}

bool sqlprintlog(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PRINTLOG) != 0 || sqltrace(ctx, "printlog") != 0;
}

namespace {

bool wordch(char c) { return c == '_' || std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// An open parenthesis: its offset in the text, and the number of the SELECT that directly follows
// it, or 0 when something else does.
struct paren_t {
  int32_t pos, num;
};

// An unresolved plain name leaf.
bool bare(const sql_node_t *n) { return n != nullptr && n->code == SQL_NAME && n->name.object == nullptr; }

// ASGN (alias, a.b) whose alias is b itself: the alias says nothing the column name does not.
bool needless(const sql_node_t *n) {
  if (n->code != SQL_ASGN || n->nkids != 2) return false;
  const sql_node_t *alias = n->kids[0];
  const sql_node_t *dot = n->kids[1];
  if (alias == nullptr || dot == nullptr || alias->code != SQL_ANAM || dot->code != SQL_VDOT || dot->nkids != 2)
    return false;
  const sql_node_t *second = dot->kids[1];
  if (!bare(dot->kids[0]) || !bare(second)) return false;
  // The names must match byte for byte, case included; the bound of 32 keeps memcmp inside the
  // name fields.
  return alias->name.namelen == second->name.namelen && alias->name.namelen <= 32 &&
         std::memcmp(alias->name.name, second->name.name, static_cast<size_t>(alias->name.namelen)) == 0;
}

// Turns every needless ASGN node of the tree into its VDOT in place (the node keeps its identity, so
// pointers to it stay good); the alias and the old VDOT node go back to the free list.
void pruneasgn(sql_stmtctx_t *ctx) {
  const bool tree = (ctx->opts.optflags & SQL_OPT_TREE) != 0;
  const bool generic = (ctx->opts.optflags & SQL_OPT_GENERIC) != 0 || sqltrace(ctx, "$generic") != 0;
  // The note prints a node address, so generic output leaves it out.
  const bool say = (sqltrace(ctx, "$parse") != 0 || tree) && !generic;
  int32_t pruned = 0;
  sqt_walk_t w{ctx, ctx->parsetree, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (!needless(n)) continue;
    // Both children are fetched before the node is overwritten, because afterwards these two
    // locals are the only way to reach the alias and the old VDOT.
    sql_node_t *alias = n->kids[0];
    sql_node_t *dot = n->kids[1];
    if (say) xpnote("parse_string:  removing unnecessary asgn node t=0x%p", static_cast<void *>(n));
    *n = *dot;
    sqtfree(ctx, &alias);
    sqtfree(ctx, &dot);
    pruned++;
  }
  if (pruned > 0 && (sqltrace(ctx, "$prune") != 0 || tree)) {
    xpnote("SQL tree after ASGN pruning %d nodes:", pruned);
    (void)sqltprint(ctx, ctx->parsetree);
  }
}

// The root step of a prepared query becomes the fetch driver, and the query is opened: 0, the warning
// SQL_RC_PREPWARN, or SQL_RC_STMTFAIL. *ncols gets the select list's item count.
hs_rc_t opendriver(hp_sqlsess_t *sess, sql_stmtctx_t *ctx, int32_t *ncols) {
  sql_node_t *root = ctx->stmt;
  auto *drv = root != nullptr ? static_cast<sqx_step_t *>(root->data) : nullptr;
  // The tag confirms that data really holds a step before its method is replaced.
  if (drv == nullptr || std::memcmp(drv->steptag, "QxSt", 4) != 0) return SQL_RC_STMTFAIL;
  std::memset(drv->methname, 0, sizeof drv->methname);
  std::memcpy(drv->methname, "esptdrv", 7);
  // From here the dispatcher calls sqlsvcdrv for the root, which finds the context through stepctx
  // and the select step through selstep.
  drv->method = sqlsvcdrv;
  drv->stepctx = ctx;
  ctx->drvstep = drv;
  sql_node_t *first = sqtchild(root, 0);
  ctx->selstep = first != nullptr ? static_cast<sqx_step_t *>(first->data) : nullptr;
  // The OUTOBS count starts afresh with each opened query.
  ctx->outcount = ctx->outcheck = 0;
  const hs_rc_t rc = sqlexec(ctx, SQL_EXEC_FIRST, SQX_ACT_INIT);
  // A failure can show in the return code or only in the status bits, so both are tested.
  if (rc < 0 || (ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return SQL_RC_STMTFAIL;
  // Set only after a good open; it makes sqlstmtfin run the end action when the statement is
  // closed.
  ctx->execd = 1;
  if (ncols != nullptr) *ncols = ctx->selstep != nullptr ? ctx->selstep->noutcols : 0;
  sess->rowcount = 0;
  return first != nullptr && first->nkids > 10 && sqtchild(first, 10) != nullptr ? SQL_RC_PREPWARN : 0;
}

}  // namespace

// Method of the fetch driver step. Each action queues the follow-up work for the node and its
// child with sqlexecpush and returns, rather than calling the child itself; the result of the step
// run before arrives as last.
hs_rc_t sqlsvcdrv(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *child = sqtchild(node, 0);
  sqx_step_t *sel = ctx->selstep;
  switch (action) {
    case 1:
      sqlexecpush(ctx, node, 2);
      sqlexecpush(ctx, child, 1);
      return last;
    case 2:
      // The record is allocated once and kept, so a repeated action 2 reuses it.
      if (sel != nullptr && sel->reclen > 0 && sel->outrec == nullptr)
        sel->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(sel->reclen), 0));
      if (sel != nullptr) s->inrecs[1] = sel->outrec;
      sqlexecpush(ctx, child, 2);
      return last;
    case 3: {
      // A negative OUTOBS means no limit. Count and recorded limit are kept in the context between
      // fetches: with OUTOBS 3, rows 1 to 3 pass, and the fourth fetch gets SQL_RC_EOD without
      // asking the child.
      if (ctx->opts.outobs >= 0) {
        sql_rowlim_t lim{ctx->outcount, ctx->outcheck};
        bool reached = false;
        ++lim.count;
        if (lim.count > lim.limit) reached = sqlrowlimit(ctx, "OUTOBS", ctx->opts.outobs, &lim) != 0;
        // Written back even when the limit is reached, because sqlrowlimit has then taken the
        // extra row off the count.
        ctx->outcount = lim.count;
        ctx->outcheck = lim.limit;
        if (reached) {
          ctx->lastrc = SQL_RC_EOD;
          return SQL_RC_EOD;
        }
      }
      ctx->lastrc = 0;
      // Action -3 is pushed before the child's action 3 and runs after it: it needs the child's
      // result in last and the row in outrec.
      sqlexecpush(ctx, node, -3);
      sqlexecpush(ctx, child, 3);
      return 0;
    }
    case 4:
      sqlexecpush(ctx, child, 4);
      return last;
    case 5:
      return last;
    case -3: {
      if (last < 0) return last;
      // A child result of 1 means there are no more rows, which the caller sees as SQL_RC_EOD.
      if (last == 1) return SQL_RC_EOD;
      auto *cols = static_cast<sql_rescol_t *>(ctx->coldescs);
      // Until sqldescsel has supplied a column array the row is passed over, yet the fetch still
      // succeeds.
      if (cols == nullptr || sel == nullptr || sel->outrec == nullptr) return 0;
      for (int32_t i = 0; i < sel->noutcols; ++i) {
        const sqx_colent_t &c = sel->outcols[i];
        sql_rescol_t &k = cols[i];
        // A column without a target buffer is skipped.
        if (k.value == nullptr) continue;
        const char *from = sel->outrec + c.offset;
        // Text whose length differs from the target's goes through hsstrncpy with both lengths;
        // numbers and texts of equal length are copied as they stand.
        if (c.type == 2 && (c.length != k.length || c.length < 0)) {
          hsstrncpy(from, c.length, static_cast<char *>(k.value), k.length);
        } else {
          std::memcpy(k.value, from, static_cast<size_t>(c.length));
        }
      }
      return 0;
    }
    default:
      xpnote("esptdrv: unrecognized action %d.", action);
      return -3;
  }
}

// Blanks out needless parentheses around a SELECT instead of deleting them, so the text keeps its
// length and the other characters their offsets. "(select a from t)" becomes " select a from t "
// when its SELECT is number 1.
void sqlpreparse(char *text, int32_t keepfirst) {
  const int32_t len = static_cast<int32_t>(std::strlen(text));
  int32_t i = 0;
  int32_t count = 0;
  if (keepfirst) {
    while (i < len && blank(text[i])) i++;
    // Parentheses around SELECT number 1 are removed completely. Starting at 1 numbers the first
    // SELECT 2, so "insert into t (select ...)" keeps its pair, while a text that begins with
    // "create" starts at 0 and loses it.
    count = strncasecmp(text + i, "create", 6) == 0 ? 0 : 1;
  }
  std::vector<paren_t> stack;
  // Edits go to a copy, so that every early return leaves the caller's text as it was.
  std::vector<char> out(text, text + len);
  int32_t runstart = -1;  // stack index of the first '(' of the run a SELECT would directly follow
  try {
    stack.reserve(64);
    i = 0;
    while (i < len) {
      const char c = text[i];
      if (c == '\'' || c == '"') {
        // A quoted text is data: nothing inside it is touched.
        int32_t j = i + 1;
        while (j < len && text[j] != c) j++;
        // A doubled quote needs no special case: 'it''s' is passed over as two quoted texts side
        // by side. An unclosed quote runs to the end of the text.
        i = j + 1;
        runstart = -1;
        continue;
      }
      if (c == '(') {
        // The run takes in blanks as well, so "( (select" marks both parentheses, starting from
        // this stack index.
        runstart = static_cast<int32_t>(stack.size());
        while (i < len && (text[i] == '(' || blank(text[i]))) {
          if (text[i] == '(') {
            if (stack.size() == stack.capacity()) stack.reserve(stack.size() + 64);
            stack.push_back({i, 0});
          }
          i++;
        }
        continue;
      }
      // Accepts only the whole word: "selected" and "preselect" are passed over, and so is a
      // SELECT right after a backslash.
      if ((c == 's' || c == 'S') && strncasecmp(text + i, "select", 6) == 0 && (i + 6 >= len || !wordch(text[i + 6])) &&
          (i == 0 || (text[i - 1] != '\\' && !wordch(text[i - 1])))) {
        count++;
        // The whole run gets the same number, which is how doubled pairs are recognised when they
        // close.
        if (runstart >= 0)
          for (size_t k = static_cast<size_t>(runstart); k < stack.size(); k++) stack[k].num = count;
        runstart = -1;
        i += 6;
        continue;
      }
      if (c == ')') {
        runstart = -1;
        paren_t prev{-1, -1};  // the '(' the ')' just before in this run closed, and where that ')' stands
        int32_t prevclose = -1;
        while (i < len && (text[i] == ')' || blank(text[i]))) {
          if (text[i] == ')') {
            if (stack.empty()) return;  // unbalanced: the text is parsed unchanged
            const paren_t top = stack.back();
            stack.pop_back();
            // For "((select x from t))" with number 2, the first ')' only records the inner pair;
            // the second finds the same number in prev and blanks that inner pair, so one pair
            // stays.
            if (top.num == 1) {
              out[top.pos] = ' ';
              out[i] = ' ';
            } else if (top.num >= 2 && prev.num == top.num) {
              // Doubled parentheses around the same SELECT: the inner pair goes.
              out[prev.pos] = ' ';
              out[prevclose] = ' ';
            }
            prev = top;
            prevclose = i;
          }
          i++;
        }
        continue;
      }
      // A character other than a blank ends the run, so the parenthesis in "(a, select" keeps
      // number 0 and is left alone.
      if (!blank(c)) runstart = -1;
      i++;
    }
  } catch (const std::bad_alloc &) {
    return;  // out of memory: the text is parsed unchanged
  }
  if (len > 0) std::memcpy(text, out.data(), static_cast<size_t>(len));
}

void sqlsessout(hp_sqlsess_t *sess, hs_rc_t rc) {
  sql_sessmem_t *m = sess->mem;
  if (m == nullptr) return;
  // Every fetched row ends here with 0: once the session already shows a clean 0 there is nothing to write.
  if (rc == 0 && m->msglen == 0 && m->statuslen == 1 && m->status[0] == '0' && sess->status == m->status &&
      sess->msg == m->msg && sess->statuslen == 1 && sess->msglen == 0)
    return;
  // The status is the result code written as a signed decimal text.
  m->statuslen = std::snprintf(m->status, sizeof m->status, "%ld", static_cast<long>(rc));
  m->msglen = rc == 0 ? 0 : xpfmtf(m->msg, rc, 1024);
  if (m->msglen < 0) m->msglen = 0;
  m->msg[m->msglen] = '\0';
  // The session points into its own memory block, so these texts hold until the next call that
  // publishes a result.
  sess->status = m->status;
  sess->statuslen = m->statuslen;
  sess->msg = m->msg;
  sess->msglen = m->msglen;
}

// Makes a context tied to the session, or null when memory is short. It is not yet live:
// parse_string initialises it, and sqlstmtend releases it in either state.
sql_stmtctx_t *sqlsessctx(hp_sqlsess_t *sess) {
  auto *ctx = new (std::nothrow) sql_stmtctx_t();
  if (ctx == nullptr) return nullptr;
  ctx->session = sess;
  ctx->conn = sess;
  ctx->usertoken = sess->usertoken;
  ctx->startarg = sess->startarg;
  if (sess->mem != nullptr)
    for (void *&e : ctx->encobj) e = sess->mem->encobj;
  return ctx;
}

// Runs the end action while the context is still whole, then closes, resets and terminates it.
// Both flags are cleared, so a second call does nothing.
void sqlstmtfin(sql_stmtctx_t *ctx) {
  if (ctx->execd) (void)sqlexec(ctx, SQL_EXEC_END, 4);
  ctx->execd = 0;
  if (ctx->live) {
    sqlclose(ctx, 0);
    sqlctxreset(ctx);
    sqlctxterm(ctx);
  }
  ctx->live = 0;
}

void sqlstmtend(sql_stmtctx_t *ctx) {
  if (ctx == nullptr) return;
  sqlstmtfin(ctx);
  delete ctx;
}

hs_rc_t parse_string(hp_sqlsess_t *sess, sql_stmtctx_t *ctx, const char *text, int64_t, int32_t keepfirst) {
  std::memcpy(ctx->tag, "ESPT  ", 6);
  hs_rc_t rc = sqlctxinit(ctx);
  if (rc != 0) return SQL_RC_STMTFAIL;
  // Copied after sqlctxinit, so the options left by the session's earlier statements replace the
  // ones set there.
  if (sess->mem != nullptr && sess->mem->optsaved) ctx->opts = sess->mem->opts;
  if (sess->mem != nullptr && sess->mem->resetsaved) sqlresetput(ctx, sess->mem->resetvals);
  rc = sqlctxpools(ctx);
  if (rc != 0) return SQL_RC_STMTFAIL;
  // Set before the parse, so that a context whose parse fails is still closed and terminated by
  // sqlstmtfin.
  ctx->live = 1;
  int32_t present = 0;
  rc = 0;
  // Declared outside the block because text points into it during the parse.
  std::string pre;
  if ((ctx->opts.optflags2 & SQL_OPT2_PREPARSE) != 0) {
    pre = text;
    sqlpreparse(pre.data(), keepfirst);
    text = pre.c_str();
  }
  sqlparsetxt(ctx, text, &present, &rc, nullptr);
  if (rc != 0) return SQL_RC_STMTFAIL;
  // An empty text is a success without a tree; callers decide what that means.
  if (!present) ctx->parsetree = nullptr;
  if (ctx->parsetree != nullptr && (ctx->opts.optflags2 & SQL_OPT2_NOPRUNEASGN) == 0) pruneasgn(ctx);
  return 0;
}

hs_rc_t sqlexectxt2(hp_sqlsess_t *sess, const char *text, int64_t length) {
  // While a group is open, the group code takes over every text, including the one that ends it.
  if (sess->group.ingroup) return sqlgrpexec(sess, text, length);
  sql_stmtctx_t *ctx = sqlsessctx(sess);
  if (ctx == nullptr) return SQL_RC_NOMEM;
  // The text is parsed NUL-terminated, from a copy of the length given.
  const size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::string copy(text, len);
  hs_rc_t rc = parse_string(sess, ctx, copy.c_str(), length, 1);
  if (rc != 0) {
    // A failed parse that left a SQL_LIBR tree is not written to the log.
    if (sqlprintlog(ctx) && (ctx->parsetree == nullptr || ctx->parsetree->code != SQL_LIBR))
      sqllogtext("Execute SQL Parse Failure", copy.c_str(), static_cast<int64_t>(len));
  } else if (ctx->parsetree == nullptr) {
    rc = 0;
  } else if (ctx->parsetree->code == SQL_SSEL) {
    // A query returns rows and is not run here; it goes through sqlprepsel.
    rc = SQL_RC_EXECQUERY;
  } else {
    ctx->stmt = ctx->parsetree;
    // Name resolution tests the statement's own text: a copy lives with the statement.
    ctx->stmttext = static_cast<char *>(xmkalloc(XMK_POOL_THREAD, len + 1, 0));
    if (ctx->stmttext == nullptr || ctx->stmttext == XMK_EMPTY) {
      ctx->stmttext = nullptr;
      rc = SQL_RC_NOMEM;
    } else {
      std::memcpy(ctx->stmttext, copy.c_str(), len + 1);
    }
  }
  if (rc == 0 && ctx->parsetree != nullptr && ctx->parsetree->code != SQL_SSEL) {
    if (sqlprintlog(ctx)) sqllogtext("Execute SQL", copy.c_str(), static_cast<int64_t>(len));
    const int16_t code = ctx->stmt->code;
    // Codes 600 to 606 become kinds 1 to 7 and codes 617 to 619 become 18 to 20; any other code
    // gives 0.
    sess->kind = (code >= 600 && code <= 606) || (code >= 617 && code <= 619) ? code - 599 : 0;
    // SQL_BPAR opens a group instead of being dispatched, and SQL_EPAR with no group open does
    // nothing and returns 0.
    if (code == SQL_BPAR) {
      rc = sqlgrpbeg(sess);
    } else if (code != SQL_EPAR) {
      // The pass-through state is moved, not shared: the session's pointer stays null during the
      // dispatch and afterwards takes back whatever the statement left.
      ctx->ppstate = sess->mem->ppstate;
      sess->mem->ppstate = nullptr;
      (void)hslock(&sess->lock);
      // Published under the lock so that sqlcancel can reach the running statement. It must be
      // cleared again before sqlstmtend deletes the context.
      sess->running = ctx;
      (void)hsunlock(&sess->lock);
      rc = sqldispatch(ctx, ctx, sess);
      sess->mem->ppstate = ctx->ppstate;
      ctx->ppstate = nullptr;
      (void)hslock(&sess->lock);
      sess->running = nullptr;
      (void)hsunlock(&sess->lock);
      if (sess->mem->ppstate != nullptr) sess->flags |= SQL_SESS_PPSTATE;
      else sess->flags &= ~SQL_SESS_PPSTATE;
    }
    // After a failure the row count carries a negative failkind, or 0 when there is none.
    if (rc >= 0) sess->rowcount = ctx->rowcount;
    else sess->rowcount = ctx->failkind < 0 ? ctx->failkind : 0;
  }
  // The options of the statement (a RESET's among them) last for the session, even when it failed.
  if (ctx->live) {
    // Saved before sqlstmtend, which deletes the context that holds them.
    sess->mem->opts = ctx->opts;
    sess->mem->optsaved = 1;
    if (ctx->resetset) {
      sess->mem->resetvals = ctx->resetvals;
      sess->mem->resetsaved = 1;
    }
  }
  sqlstmtend(ctx);
  sqlsessout(sess, rc);
  return rc;
}

hs_rc_t sqlsessbeg(hp_sqlsess_t *sess) {
  auto *m = static_cast<sql_sessmem_t *>(xmkalloc(XMK_POOL_SUPV, sizeof(sql_sessmem_t), XMK_ZERO));
  if (m == nullptr || m == XMK_EMPTY) return SQL_RC_NOMEM;
  sess->mem = m;
  sess->running = nullptr;
  sess->bb = nullptr;
  sess->bblen = 0;
  sess->group = sql_group_t{};
  hs_rc_t rc = hsmutexinit(&sess->lock, nullptr, "sqlsess");
  if (rc != 0) return rc;
  // Grammar 1 selects "odbc" and any other value "vorn". The choice holds for the calling thread,
  // not for the session.
  if (sqlgrammar(sess->grammar == 1 ? "odbc" : "vorn", nullptr) != 0) return SQL_RC_STMTFAIL;
  if (sess->optslen <= 0 || sess->sqlopts == nullptr) {
    sqlsessout(sess, 0);
    return 0;
  }
  // The option text runs as the session's first statement: its result becomes the result of the
  // start, and the options it sets are saved for later statements.
  return sqlexectxt2(sess, sess->sqlopts, sess->optslen);
}

hs_rc_t sqlsessend(hp_sqlsess_t *sess) {
  // Without session memory the session never started or has already ended, so a repeated call
  // returns 0.
  if (sess->mem == nullptr) return 0;
  // A group left open: its workers are joined before the session they run on goes.
  if (sess->group.ingroup) (void)sqlgrpend(sess);
  (void)hslockdel(&sess->lock);
  if (sess->mem->ppstate != nullptr) {
    // The pass-through connections outlive the statements that opened them: they end with the session.
    void (*freeall)(sql_stmtctx_t *) = sqlphasevec()->sqpcfreeall;
    if (freeall != nullptr) {
      // A bare context that only carries the session and the state to freeall; it was never
      // initialised, so plain delete is enough.
      auto *ctx = new (std::nothrow) sql_stmtctx_t();
      if (ctx != nullptr) {
        ctx->session = ctx->conn = sess;
        ctx->ppstate = sess->mem->ppstate;
        freeall(ctx);
        delete ctx;
      }
    }
    // The state block is released even when no freeall ran.
    xmkfree(nullptr, sess->mem->ppstate, -1);
    sess->mem->ppstate = nullptr;
  }
  for (sql_sesslib_t *l = sess->libs; l != nullptr;) {
    // The link is read before its entry is freed.
    sql_sesslib_t *next = l->next;
    char ref[9];
    // The stored libref has 8 bytes and no NUL, so one is added for the call.
    std::memcpy(ref, l->libref, 8);
    ref[8] = '\0';
    (void)xhldasgn(ref);
    xmkfree(nullptr, l, -1);
    l = next;
  }
  sess->libs = nullptr;
  xmkfree(nullptr, sess->mem, -1);
  sess->mem = nullptr;
  return 0;
}

// Asks the running statement and each statement queued in the group to stop, and returns without
// waiting for them. The lock keeps running from being changed meanwhile.
hs_rc_t sqlcancel(hp_sqlsess_t *sess) {
  (void)hslock(&sess->lock);
  if (sess->running != nullptr) sqlcancelask(sess->running);
  for (sql_qstmt_t *q = sess->group.head; q != nullptr; q = q->next) sqlcancelask(&q->ctx);
  (void)hsunlock(&sess->lock);
  return 0;
}

hs_rc_t sqllibsave(hp_sqlsess_t *sess, const char *libref) {
  auto *e = static_cast<sql_sesslib_t *>(xmkalloc(XMK_POOL_SUPV, sizeof(sql_sesslib_t), XMK_ZERO));
  if (e == nullptr || e == XMK_EMPTY) return SQL_RC_NOMEM;
  // Exactly 8 bytes are read, so the caller's libref must be padded to that length. New entries go
  // to the front of the list.
  std::memcpy(e->libref, libref, 8);
  e->next = sess->libs;
  sess->libs = e;
  return 0;
}

// Prepares a query and, unless SQL_SESS_PREPONLY is set, opens it for sqlfetch. On success, or
// with SQL_RC_PREPWARN, the context goes to the caller, who ends it with sqlstmtclose; otherwise
// it is ended here and *out stays null.
hs_rc_t sqlprepsel(hp_sqlsess_t *sess, const char *text, int64_t length, sql_stmtctx_t **out, int32_t *ncols) {
  if (out != nullptr) *out = nullptr;
  if (ncols != nullptr) *ncols = 0;
  sql_stmtctx_t *ctx = sqlsessctx(sess);
  if (ctx == nullptr) return SQL_RC_NOMEM;
  const size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::string copy(text, len);
  hs_rc_t rc = parse_string(sess, ctx, copy.c_str(), length, 0);
  bool done = false;
  if (rc != 0) {
    if (sqlprintlog(ctx)) sqllogtext("Prepare Select SQL Parse Failure", copy.c_str(), static_cast<int64_t>(len));
    sess->rowcount = ctx->failkind;
  } else if (ctx->parsetree == nullptr) {
    // Unlike in sqlexectxt2, an empty text is a failure here, as there is nothing to fetch.
    rc = SQL_RC_STMTFAIL;
  } else {
    if (sqlprintlog(ctx)) sqllogtext("Prepare Select SQL", copy.c_str(), static_cast<int64_t>(len));
    ctx->stmt = ctx->parsetree;
    const int16_t code = ctx->stmt->code;
    if (code == SQL_QTBS) {
      rc = SQL_RC_NOTSUP;
    } else if (code != SQL_SSEL) {
      // Grammar 0 refuses anything but a query; under other grammars the statement is executed at
      // once and its context ended, so no handle comes back.
      if (sess->grammar == 0) {
        rc = SQL_RC_PREPNONQ;
      } else {
        ctx->ppstate = sess->mem->ppstate;
        sess->mem->ppstate = nullptr;
        rc = sqldispatch(ctx, ctx, sess);
        sess->mem->ppstate = ctx->ppstate;
        ctx->ppstate = nullptr;
      }
    } else {
      ctx->ppstate = sess->mem->ppstate;
      sess->mem->ppstate = nullptr;
      sql_stmtvec_t *v = sqlstmtvec();
      const uint32_t flags = (sess->flags & SQL_SESS_PREPONLY) != 0 ? 16 : 0;
      // A missing prepare routine counts as an error.
      const int32_t st = v->sqlrwprep != nullptr ? v->sqlrwprep(ctx, flags) : SQL_ST_ERROR;
      // Handed back before the outcome is tested, so a failed prepare does not lose the session's
      // pass-through state.
      sess->mem->ppstate = ctx->ppstate;
      ctx->ppstate = nullptr;
      if ((st & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0 || (ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) {
        rc = SQL_RC_STMTFAIL;
      } else if ((sess->flags & SQL_SESS_PREPONLY) != 0) {
        // Prepared, not opened: the context goes back to the caller.
        done = true;
      } else {
        const bool generic = (ctx->opts.optflags & SQL_OPT_GENERIC) != 0 || sqltrace(ctx, "$generic") != 0;
        if (generic && (ctx->features & 0x2) != 0) xpmsgn(3, 731);  // the parallel group-by was chosen
        if ((ctx->opts.optflags & SQL_OPT_TREE) != 0 || sqltrace(ctx, "esptree") != 0) {
          xpmsgn(3, 15);
          (void)sqltprint(ctx, ctx->stmt);
        }
        rc = opendriver(sess, ctx, ncols);
        done = rc == 0 || rc == SQL_RC_PREPWARN;
      }
    }
  }
  sqlsessout(sess, rc);
  // When the caller gave no out, even a good query is closed at once, since nobody could fetch
  // from it.
  if (done) {
    if (out != nullptr) *out = ctx;
    else sqlstmtend(ctx);
    return rc;
  }
  sqlstmtend(ctx);
  return rc;
}

hs_rc_t sqlfetch(sql_stmtctx_t *ctx, void *) {
  auto *sess = static_cast<hp_sqlsess_t *>(ctx->session);
  hs_rc_t rc;
  // With execution switched off, the first fetch already reports the end of the rows.
  if ((ctx->opts.optflags2 & SQL_OPT2_NOEXEC) != 0) {
    rc = SQL_RC_EOD;
  } else {
    // Action 3 reaches sqlsvcdrv at the root, which has the child produce a row and then copies it
    // to the caller's columns.
    ctx->lastrc = sqlexec(ctx, 0, 3);
    // A run the dispatcher stopped with no failing method and no limit reached was cancelled: no row came.
    const bool cancelled = ctx->lastrc == 0 && ctx->status == 0 &&
                           ctx->cancel.load(std::memory_order_acquire) == SQL_CANCEL_STOPPED;
    if (ctx->lastrc == 0) {
      // A zero from the dispatcher is not enough: a status other than 0 or 1, or a cancelled run,
      // turns it into SQL_RC_FETCHFAIL.
      rc = (ctx->status == 0 || ctx->status == 1) && !cancelled ? 0 : SQL_RC_FETCHFAIL;
      if (rc != 0) ctx->lastrc = rc;
    } else if (ctx->lastrc == SQL_RC_EOD) {
      // Returns without sqlsessout, so the session's status and message stay as the last row left
      // them.
      return SQL_RC_EOD;
    } else {
      rc = ctx->lastrc;
    }
  }
  if (sess != nullptr) sqlsessout(sess, rc);
  return rc;
}

hs_rc_t sqlstmtclose(sql_stmtctx_t *ctx) {
  if (ctx == nullptr) return 0;
  // Read first, because the context is gone after sqlstmtend and the session is still needed.
  auto *sess = static_cast<hp_sqlsess_t *>(ctx->session);
  ctx->ppstate = nullptr;
  sqlstmtend(ctx);
  if (sess != nullptr) sqlsessout(sess, 0);
  return 0;
}

hs_rc_t sqldescsel(sql_stmtctx_t *ctx, sql_rescol_t *cols) {
  auto *sess = static_cast<hp_sqlsess_t *>(ctx->session);
  // Kept for the fetches: action -3 writes through these entries, so the array must outlive them
  // and have room for noutcols columns.
  ctx->coldescs = cols;
  const sqx_step_t *sel = ctx->selstep;
  const int32_t n = sel != nullptr ? sel->noutcols : 0;
  for (int32_t i = 0; i < n; i++) {
    const sqx_colent_t *item = &sel->outcols[i];
    sql_rescol_t *c = &cols[i];
    c->type = item->type;
    c->length = item->length;
    sql_coldesc_t d;
    // A column that cannot be described is not an error: it gets a cleared descriptor and a blank
    // name, while type and length still come from the select list.
    if (sqlcoldesc(item, &d) != 0) {
      (void)xvclear(&d.var);
      std::memset(d.name, ' ', 32);
    }
    // The length is held between 0 and 32 so that the copy stays inside both name fields.
    const int16_t nl = d.var.namelen < 0 ? 0 : d.var.namelen > 32 ? 32 : d.var.namelen;
    std::memset(c->name, ' ', 32);
    std::memcpy(c->name, d.name, static_cast<size_t>(nl));
    c->namelen = nl;
    std::memcpy(c->name2, c->name, 32);
    c->name2len = nl;
    // A label may be up to 32K long: the column record holds the first 256 characters.
    int32_t ll = d.var.label != nullptr && d.var.labellen > 0 ? d.var.labellen : 0;
    if (ll > static_cast<int32_t>(sizeof c->label)) ll = static_cast<int32_t>(sizeof c->label);
    std::memset(c->label, ' ', sizeof c->label);
    if (ll > 0) std::memcpy(c->label, d.var.label, static_cast<size_t>(ll));
    c->labellen = static_cast<int16_t>(ll);
    const char *fmt = &d.var.desc[0][0];
    const char *infmt = reinterpret_cast<const char *>(d.var.raw);
    // Format and informat names are stored blank padded to 32, with their length counted without
    // the trailing blanks.
    c->formatlen = static_cast<int16_t>(zlentrim(fmt, 32));
    std::memset(c->format, ' ', 32);
    std::memcpy(c->format, fmt, static_cast<size_t>(c->formatlen));
    c->formatw = d.var.aw[0];
    c->formatd = d.var.aw[1];
    c->informatlen = static_cast<int16_t>(zlentrim(infmt, 32));
    std::memset(c->informat, ' ', 32);
    std::memcpy(c->informat, infmt, static_cast<size_t>(c->informatlen));
    c->informatw = d.var.aw[2];
    c->informatd = d.var.aw[3];
  }
  if (sess != nullptr) sqlsessout(sess, 0);
  return 0;
}
