// The query-rewrite driver: offers the statement tree to each rewrite method in turn, keeps what the
// methods generate in the statement's rewrite group, and runs the group (work library, generated statements,
// fix-ups) before the rewritten statement is planned.
#include "sqlqrw.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "hslog.h"
#include "sqllog.h"
#include "sqlprep.h"
#include "sqlrwe.h"
#include "sqlrwi_ema1.h"
#include "sqlrwi_exsel.h"
#include "sqlrwi_insel.h"
#include "sqlsvc.h"
#include "sqltprint.h"
#include "sqpcopy.h"
#include "xhlib.h"
#include "xmkpool.h"
#include "xpline.h"
#include "xpprint.h"

// Rewrites a statement before planning by offering its tree to each method of this table, in table
// order, up to the null entry. sqlqrw collects what the methods generate in one group with its own
// pool; sqlrwgexec later assigns the work library and runs the statement groups, and sqlrwgfree
// undoes both. The work domain is looked up twice, first to decide whether rewriting is possible
// at all and again when the library is assigned. Connection text goes through sqlrwmask before it
// is printed.
const sqlrwmeth_t sqlrwmeth[] = {
    {"SQLRWI_INSEL", sqlrwi_insel},
    {"SQLRWI_EXSEL", sqlrwi_exsel},
    {"SQLRWI_EMA1", sqlrwi_ema1},
    {nullptr, nullptr},
};

namespace {

// Eight characters and a terminator: the group's libref field takes just the 8, while the library
// calls get the whole string.
constexpr char kWorkLib[9] = "_WORK999";

// Stands in as gen until a method sets its own, so a match without a generator fails with a
// message instead of calling a null pointer.
hs_rc_t nomethod(sqlrwg_t *, sqlrw_group_t *) {
  hslog("RWG rewrite method must be specified for each RWG\n");
  return SQLRW_RC_FAIL;
}

void dropmatch(sqlrwg_t *m) { xmkfree(m->pool, m, -1); }

}  // namespace

// Replaces the value of a password option with XXX and copies the rest: USER=abc PWD='x y' DB=1
// becomes USER=abc PWD=XXX DB=1. Blanks around the equals sign of a masked option are dropped.
std::string sqlrwmask(const char *text) {
  static const char *const kWords[] = {"PASSWORD", "PASSWD", "PWD", "NEWPASSWORD", "NEWPASSWD"};
  std::string out;
  const size_t n = std::strlen(text);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c) == 0 || (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) != 0 ||
                                           text[i - 1] == '_'))) {
      // Quoted values of other options are copied whole, so that nothing inside them starts a word.
      if (c == '\'' || c == '"') {
        size_t j = i + 1;
        while (j < n && text[j] != static_cast<char>(c)) ++j;
        // A quote that is never closed takes the rest of the text with it.
        out.append(text + i, j < n ? j + 1 - i : n - i);
        i = j < n ? j + 1 : n;
        continue;
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && (std::isalnum(static_cast<unsigned char>(text[j])) != 0 || text[j] == '_')) ++j;
    bool secret = false;
    // The whole word must match in any letter case, so PWDX is left alone.
    for (const char *w : kWords)
      if (j - i == std::strlen(w) && strncasecmp(text + i, w, j - i) == 0) secret = true;
    out.append(text + i, j - i);
    i = j;
    size_t k = j;
    while (k < n && text[k] == ' ') ++k;
    // A listed word with no equals sign after it is ordinary text. Scanning resumes right behind
    // the word, so the blanks skipped here are still copied.
    if (!secret || k >= n || text[k] != '=') continue;
    ++k;
    while (k < n && text[k] == ' ') ++k;
    if (k < n && (text[k] == '\'' || text[k] == '"')) {
      const char q = text[k++];
      while (k < n) {
        // A doubled quote belongs to the value and is stepped over as a pair, so 'a''b' is masked
        // as one value.
        if (text[k] == q && (k + 1 >= n || text[k + 1] != q)) {
          ++k;
          break;
        }
        k += text[k] == q ? 2 : 1;
      }
    } else {
      while (k < n && text[k] != ' ') ++k;
    }
    out += "=XXX";
    i = k;
  }
  return out;
}

namespace {

// A work domain the option text can carry: at most 32 characters, no quote and no control character.
bool domainok(const char *v, int32_t n) {
  // sqlrwetmpdom may report a length above 32 while its buffer holds at most 32 characters, so the
  // length is tested before any character is read.
  if (n <= 0 || n > 32) return false;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
  }
  return true;
}

// The sink's user pointer is a sqllog_t only when the sink is sqllogsink; with any other sink the
// answer is null.
sqllog_t *logof() {
  xp_sink_t sink = nullptr;
  void *user = nullptr;
  xpsinkget(&sink, &user);
  return sink == sqllogsink ? static_cast<sqllog_t *>(user) : nullptr;
}

sqlrw_group_t *newgroup(sql_stmtctx_t *ctx) {
  void *pool = xmkpoolcr(8192, 4096, 0);
  if (pool == nullptr) return nullptr;
  // The group lives in the pool it owns, so deleting that pool also frees the group.
  auto *g = static_cast<sqlrw_group_t *>(xmkalloc(pool, sizeof(sqlrw_group_t), XMK_ZERO));
  if (g == nullptr) {
    xmkpooldel(pool);
    return nullptr;
  }
  g->base.release = sqlrwgfree;
  g->exec = sqlrwgexec;
  g->errtxt = sqlrwgerrtxt;
  g->pool = pool;
  g->ctx = ctx;
  g->conn = static_cast<hp_sqlsess_t *>(ctx->session);
  std::memcpy(g->libref, kWorkLib, 8);
  g->tracing = sqlrwtracing(ctx);
  return g;
}

// Prints only the group's last statement group. A statement that reuses another one is shown as a
// reference to it, not with its text.
void listing(const sqlrw_group_t *g, const char *method) {
  xpprintf("Statement group from %s rewrite", method);
  const sqlrwe_sg_t *sg = g->sgtail;
  if (sg == nullptr || sg->stmts == nullptr) {
    xpprintf("+--<empty>");
    return;
  }
  for (const sqlrwe_stmt_t *st = sg->stmts; st != nullptr; st = st->next) {
    if (st->reuses != nullptr)
      xpprintf("+--[%d.%d]: Ref to statement [%d.%d]", static_cast<int>(sg->id), static_cast<int>(st->number),
               static_cast<int>(st->reuses->sg->id), static_cast<int>(st->reuses->number));
    else
      xpprintf("+--[%d.%d]: %.*s", static_cast<int>(sg->id), static_cast<int>(st->number),
               static_cast<int>(st->textlen), st->text);
  }
}

}  // namespace

int sqlrwtracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_QRW) != 0 || sqltrace(ctx, "qrw$") != 0 ? 1 : 0;
}

// The result can exceed what value holds: an option of 40 characters stores the first 32 and
// returns 40. The statement's own setting wins over the one sqltmpdom supplies, and 0 means there
// is none.
int32_t sqlrwetmpdom(const sql_stmtctx_t *ctx, char value[33]) {
  std::memset(value, 0, 33);
  if (ctx->tmpdomlen > 0) {
    // A longer value than the field holds is given with its length, so that it is refused when used.
    const int32_t n = ctx->tmpdomlen > 32 ? 32 : ctx->tmpdomlen;
    std::memcpy(value, ctx->tmpdomain, static_cast<size_t>(n));
    return ctx->tmpdomlen;
  }
  int32_t n = 0;
  char v[256] = {};
  if (sqltmpdom(v, &n) != 0 || n <= 0) return 0;
  if (n > 32) return n;  // too long to use: refused when the work library is assigned
  std::memcpy(value, v, static_cast<size_t>(n));
  return n;
}

// A method may ask for more than sqlrwg_t to keep its own fields behind the common head; a smaller
// size is refused. The match comes from the statement pool and is zeroed before its defaults are
// set.
sqlrwg_t *sqlrwgnew(sql_stmtctx_t *ctx, size_t size) {
  if (size < sizeof(sqlrwg_t)) return nullptr;
  auto *m = static_cast<sqlrwg_t *>(sqlpoolget(ctx, ctx->stmtpool, size));
  if (m == nullptr) return nullptr;
  std::memset(static_cast<void *>(m), 0, size);
  m->drop = dropmatch;
  m->gen = nomethod;
  m->ctx = ctx;
  m->pool = ctx->stmtpool;
  return m;
}

hs_rc_t sqlqrw(sql_stmtctx_t *ctx, void **out) {
  *out = nullptr;
  const int tracing = sqlrwtracing(ctx);
  char dom[33];
  if (sqlrwetmpdom(ctx, dom) <= 0) {
    if (tracing) xpprintf("%3zTMPDOMAIN not defined. No QRW checks performed.");
    return 0;
  }
  sqlrw_group_t *g = nullptr;
  for (const sqlrwmeth_t *m = sqlrwmeth; m->name != nullptr; ++m) {
    // The same method is asked again after each rewrite, until it finds no further match. Its
    // generator therefore has to leave a tree in which the same place is not recognized again.
    for (;;) {
      sqlrwg_t *match = nullptr;
      const hs_rc_t rc = m->recog(ctx, &match);
      if (rc < 0) {
        if (g != nullptr) sqlrwgfree(&g->base);
        return rc;
      }
      if (match == nullptr) break;
      // The group is created at the first match, so a statement with nothing to rewrite costs no
      // pool.
      if (g == nullptr && (g = newgroup(ctx)) == nullptr) {
        match->drop(match);
        return SQLRW_RC_NOMEM;
      }
      const hs_rc_t grc = match->gen(match, g);
      match->drop(match);
      if (grc < 0) {
        xpprintf("%1zSQLRWGREWRITE failed");
        xprcmsg(grc);
        // Once a generation changed the tree, the tree names work tables that will never be made (or lacks
        // a condition a method took out): the statement cannot be planned as it stands.
        const bool changed = g->changed != 0;
        // The changed mark is read beforehand because this call releases the memory g lives in.
        // With an unchanged tree the failure is only printed, and the statement goes on without a
        // rewrite.
        sqlrwgfree(&g->base);
        return changed ? grc : 0;
      }
      if (tracing) {
        listing(g, m->name);
        if (sqltrace(ctx, "qrw$") != 0) {
          xpprintf("SQLTREE after %s rewrite", m->name);
          (void)sqltprint(ctx, ctx->stmt);
        }
      }
    }
  }
  // A group without statement groups has nothing to run, so the caller gets null, the same as when
  // no method matched.
  if (g != nullptr && g->sghead == nullptr) {
    sqlrwgfree(&g->base);
    g = nullptr;
  }
  *out = g;
  return 0;
}

hs_rc_t sqlrweworkasn(sqlrw_group_t *g) {
  // Without this flag no library is assigned and the call succeeds.
  if ((g->flags & SQLRW_NEEDLIB) == 0) return 0;
  const hp_sqlsess_t *s = g->conn;
  if (s == nullptr || s->conntext == nullptr || s->connlen <= 0 || s->engine == nullptr) return SQLRW_RC_NOLIB;
  char dom[33];
  const int32_t dl = sqlrwetmpdom(g->ctx, dom);
  if (dl <= 0) {
    xpprintf("TMPDOMAIN parameter not set");
    return SQLRW_RC_NOLIB;
  }
  if (!domainok(dom, dl)) {
    xpprintf("TMPDOMAIN parameter not usable: at most 32 characters, no quote or control character");
    return SQLRW_RC_NOLIB;
  }
  // The fixed text needs 16 characters and a terminator, which the extra 34 cover. A connection
  // text of 20 and a domain of 5 give a capacity of 59 for 41 characters.
  const size_t cap = static_cast<size_t>(s->connlen) + 32 + static_cast<size_t>(dl) + 2;
  auto *text = static_cast<char *>(xmkalloc(g->pool, cap, XMK_ZERO));
  if (text == nullptr) return SQLRW_RC_NOMEM;
  std::snprintf(text, cap, "%.*s DBQ=\"%.*s\" TEMP=YES", static_cast<int>(s->connlen), s->conntext,
                static_cast<int>(dl), dom);
  char eng[9] = "        ";
  // Overlays the blanks, so a shorter engine name stays blank padded to 8 characters.
  std::memcpy(eng, s->engine, strnlen(s->engine, 8));
  const hs_rc_t rc = xhlassign(kWorkLib, eng, nullptr, 0, 0, text);
  if (rc != 0) {
    xpprintf("LIBREF error: LIB=%.*s ENGOPTS=%s", 8, kWorkLib, sqlrwmask(text).c_str());
  } else {
    // Set only after a successful assignment, so sqlrwgfree releases the library only if this
    // group assigned it.
    g->flags |= SQLRW_LIBASSIGNED;
  }
  xmkfree(g->pool, text, -1);
  return rc;
}

hs_rc_t sqlrwgexec(sqlrw_group_t *g) {
  sqllog_t *log = g->tracing ? nullptr : logof();
  // Remembers the log's length so that the end of the function can cut off what execution printed.
  // If the length cannot be read, the log is left as it is.
  if (log != nullptr && log->getopt(log, SQLLOG_OPT_LENGTH, &g->logmark) != 0) log = nullptr;
  hs_rc_t rc = sqlrweworkasn(g);
  if (rc != 0) {
    xpprintf("RWE WORK library assign failed");
  } else {
    for (sqlrwe_sg_t *sg = g->sghead; sg != nullptr; sg = sg->next) {
      // Groups run in list order and the first negative status stops the run. A positive status is
      // reset to 0, so it does not reach the caller.
      rc = sg->exec(sg);
      if (rc < 0) {
        if (sg->failing != nullptr)
          xpprintf("Execute failed for SG: Table=%.*s", static_cast<int>(sg->failing->namelen), sg->failing->name);
        else
          xpprintf("Execute failed for SG: No error statement");
        xprcmsg(rc);
        // Kept so that sqlrwgerrtxt can still give the error text after the log has been cut back.
        g->failing = sg;
        break;
      }
      rc = 0;
    }
  }
  if (log != nullptr) (void)log->setopt(log, SQLLOG_OPT_LENGTH, g->logmark);
  return rc;
}

void sqlrwgfree(sql_rwgroup_t *base) {
  // The cast relies on base being at the start of sqlrw_group_t.
  auto *g = reinterpret_cast<sqlrw_group_t *>(base);
  while (g->sgtail != nullptr) {
    sqlrwe_sg_t *sg = g->sgtail;
    // A destroy that fails and leaves the same tail in place would repeat forever, so the loop
    // ends there.
    if (sg->destroy(sg) != 0 && g->sgtail == sg) break;
  }
  if ((g->flags & SQLRW_LIBASSIGNED) != 0) {
    // Runs after the statement groups are destroyed, since their destroy routines may still need
    // the library. A failure is only reported, and the cleanup continues.
    const hs_rc_t rc = xhldasgn(kWorkLib);
    if (rc != 0) {
      xpprintf("xhldasgn failed: %s %d", __FILE__, __LINE__);
      xprcmsg(rc);
    }
    std::memset(g->libref, ' ', 8);
    g->flags &= ~SQLRW_LIBASSIGNED;
  }
  // Has to come last, because g itself is in this pool.
  xmkpooldel(g->pool);
}

hs_rc_t sqlrwgerrtxt(sqlrw_group_t *g, const char **text, int32_t *length) {
  *text = nullptr;
  *length = 0;
  // The text comes from the statement group that stopped the run. Without one, the answer is 0
  // with a null text and length 0.
  if (g->failing != nullptr) return g->failing->errtxt(g->failing, text, length);
  return 0;
}
