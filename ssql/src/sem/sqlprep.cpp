// The prepare pipeline: runs the semantic phases of one statement in their fixed order, stops where the
// caller's flags say, hands the statement to query rewrite, planning and code generation, and reports the
// names that stayed unresolved.
#include "sqlprep.h"

#include <cstring>

#include "sqlaggr.h"
#include "sqlasgn.h"
#include "sqlrslv.h"
#include "sqlsfr.h"
#include "sqlsubq.h"
#include "sqltagn.h"
#include "sqltprint.h"
#include "sqltran.h"
#include "sqltype.h"
#include "sqtedit.h"
#include "sqxstep.h"
#include "xpline.h"

namespace {

sql_prepvec_t g_prepvec{};

constexpr int32_t kMsgFeedback = 238;
constexpr int32_t kMsgTables = 239;
constexpr int32_t kMsgTable = 240;
constexpr int32_t kMsgUnresolved = 241;
constexpr int32_t kMsgName = 242;
constexpr int32_t kMsgUnresCalc = 637;

// Mode of the third tagging: drop the column lists, keep outer references, visit views first.
constexpr int32_t kTagSubq = SQL_TAG_DROPLISTS | SQL_TAG_OUTER | SQL_TAG_PRE;

bool cancelled(const sql_stmtctx_t *ctx) { return ctx->cancel.load(std::memory_order_acquire) != 0; }

// A phase's tree text and the whole tree, under the trace word "const$" only.
void treetext(sql_stmtctx_t *ctx, const char *text) {
  if (sqltrace(ctx, "const$") == 0) return;
  xpprintf("%s", text);
  (void)sqltprint(ctx, ctx->stmt);
}

bool traced(const sql_stmtctx_t *ctx, int64_t flags, const char *word1, const char *word2 = nullptr) {
  return (ctx->opts.optflags & flags) != 0 || sqltrace(ctx, word1) != 0 ||
         (word2 != nullptr && sqltrace(ctx, word2) != 0);
}

// The tables of the statement, in the order they were opened.
void listtables(sql_stmtctx_t *ctx) {
  xpmsg(SQL_MSGGROUP, kMsgTables);
  for (const sql_tabref_t *r = ctx->opentabs; r != nullptr; r = r->next)
    xpmsg(SQL_MSGGROUP, kMsgTable, r->libref, static_cast<int32_t>(r->namelen), r->name, r->tabno, r->tabbit,
          r->maxobs, r->attr8);
}

// One unresolved-name list as one line of the log: the heading message, the names separated by ", ",
// then ".".
void namelist(void *head, int32_t msg) {
  if (head == nullptr) return;
  (void)xpdest(-1);
  xpmsgid(SQL_MSGGROUP, msg);
  for (auto *e = static_cast<const sql_namelist_t *>(head); e != nullptr; e = e->next) {
    xpmsgid(SQL_MSGGROUP, kMsgName, static_cast<int32_t>(e->namelen), e->name);
    xpputs(e->next != nullptr ? ", " : ".");
  }
  xpputline();
  (void)xpdest(0);
}

hs_rc_t plan(sql_stmtctx_t *ctx) {
  const sql_prepvec_t *v = sqlprepvec();
  return v->sqlplan != nullptr ? v->sqlplan(ctx) : SQL_RC_NODISP;
}

// Planning and code generation (steps past the analysis): false when the statement was cancelled.
bool planned(sql_stmtctx_t *ctx) {
  const sql_prepvec_t *v = sqlprepvec();
  if (plan(ctx) != 0) ctx->status |= SQL_ST_ERROR;
  if (cancelled(ctx)) return false;
  if (v->sqlplanfin != nullptr && v->sqlplanfin(ctx) != 0) ctx->status |= SQL_ST_ERROR;
  if (v->sqlcg != nullptr && v->sqlcg(ctx) != 0) ctx->status |= SQL_ST_ERROR;
  if (cancelled(ctx)) return false;
  if (traced(ctx, SQL_OPT_METHOD | SQL_OPT_PLAN, "method$", "plan$")) sqlmethlist(ctx, ctx->stmt, 0);
  return true;
}

// What rewrite tells the pipeline.
enum class rewrite_t { none, done, failed };

rewrite_t rewrite(sql_stmtctx_t *ctx) {
  if (ctx->rwallow == 0 || (ctx->opts.optflags2 & SQL_OPT2_QRWENABLE) == 0) return rewrite_t::none;
  const bool trace = traced(ctx, SQL_OPT_QRW, "qrw$");
  if (trace) {
    xpprintf("%3zTREE AFTER SQLTRAN:");
    (void)sqltprint(ctx, ctx->stmt);
  }
  const sql_prepvec_t *v = sqlprepvec();
  const hs_rc_t rc = v->sqlqrw != nullptr ? v->sqlqrw(ctx, &ctx->rwgroup) : 0;
  if (rc < 0) {
    xpprintf("SQL rewrite fatal error");
    (void)sqlrcmsg(rc);
    ctx->lastrc = rc;
    ctx->status |= SQL_ST_ERROR;
    return rewrite_t::failed;
  }
  if (ctx->rwgroup == nullptr) return rewrite_t::none;
  if (trace) {
    xpprintf("%3zTREE AFTER SQLRWE GENERATED:");
    (void)sqltprint(ctx, ctx->stmt);
  }
  ctx->status |= SQL_ST_REWRITTEN;
  return rewrite_t::done;
}

// Where the pipeline goes after a stretch of phases: it answers 4 at once (a cancel, or an abort of
// resolution), goes to the name lists, returns the status word as it stands, or goes on.
enum class after_t { cancelled, names, ret, plan };

// The analysis from the sub-query phase on, up to the hand-over to query rewrite.
after_t subqonward(sql_stmtctx_t *ctx, uint32_t flags, int trantrace) {
  if ((ctx->status & SQL_ST_ERROR) == 0) {
    sqlsubq(ctx);
    sqltagn(ctx, kTagSubq);
    if (cancelled(ctx)) return after_t::cancelled;
  }
  treetext(ctx, "sqlprep: tree after sqlsubq\n");
  if ((ctx->opts.optflags2 & SQL_OPT2_FEEDBACK) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgFeedback);
    const sql_prepvec_t *v = sqlprepvec();
    if (v->sqpdtree != nullptr) v->sqpdtree(ctx, ctx->stmt);
    xpputs(";%n");
  }
  if ((ctx->status & SQL_ST_ERROR) != 0) return after_t::names;
  sqlsfr(ctx);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqlsfr\n");
  if ((ctx->status & SQL_ST_ERROR) != 0) return after_t::names;
  sqltran(ctx, ctx->stmt, trantrace, 0);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqltran\n");
  if ((flags & SQL_PREP_ANALYSE) != 0) return after_t::names;
  switch (rewrite(ctx)) {
    case rewrite_t::none: return after_t::plan;
    case rewrite_t::done:
    case rewrite_t::failed: return after_t::ret;
  }
  return after_t::plan;
}

// The phases from name resolution to aggregation. A stop of resolution returns the status without its stop
// bit in *result.
after_t analyse(sql_stmtctx_t *ctx, uint32_t flags, int trantrace, int32_t *result) {
  treetext(ctx, "sqlprep: tree on entry\n");
  sqlrslv(ctx);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqlrslv\n");
  if ((ctx->status & SQL_ST_EXECFAIL) != 0) return after_t::cancelled;
  if ((ctx->status & SQL_ST_STOPRSLV) != 0) {
    *result = ctx->status & ~SQL_ST_STOPRSLV;
    return after_t::ret;
  }
  if ((flags & SQL_PREP_TYPED) == 0) {
    sqltran(ctx, ctx->stmt, trantrace, 0);
    if (cancelled(ctx)) return after_t::cancelled;
  }
  treetext(ctx, "sqlprep: tree after sqltran\n");
  if (traced(ctx, SQL_OPT_VERBOSE, "prep$")) listtables(ctx);
  sqltagn(ctx, 0);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqltagn\n");
  sqlasgn(ctx);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqlasgn\n");
  sqltype(ctx);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqltype\n");
  if ((flags & SQL_PREP_TYPED) != 0) return after_t::names;
  sqltagn(ctx, SQL_TAG_UNRESOLVED);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqltagn\n");
  sqlaggr(ctx);
  if (cancelled(ctx)) return after_t::cancelled;
  treetext(ctx, "sqlprep: tree after sqlaggr\n");
  if ((flags & SQL_PREP_AGGR) != 0) return after_t::names;
  return after_t::plan;  // go on at the sub-query phase
}

// 1 when the node's record is an executor step.
const sqx_step_t *stepof(const sql_node_t *node) {
  const auto *step = static_cast<const sqx_step_t *>(node->data);
  if (step == nullptr || std::memcmp(step->steptag, "QxSt", 4) != 0) return nullptr;
  return step;
}

// The libref without its trailing blanks (at most 8 characters).
int32_t reflen(const char *libref) {
  int32_t n = 8;
  while (n > 0 && (libref[n - 1] == ' ' || libref[n - 1] == '\0')) --n;
  return n;
}

// A step's method name blank padded (the step keeps it NUL padded), for the "%8b" field.
struct methname_t {
  char text[8];
  explicit methname_t(const sqx_step_t *step) {
    for (size_t i = 0; i < sizeof text; ++i) text[i] = step->methname[i] != '\0' ? step->methname[i] : ' ';
  }
};

// The line of a table source: its method and its table reference, when child 1 has one.
void srcline(const sql_node_t *node, const sqx_step_t *step, int32_t col) {
  const methname_t meth(step);
  const sql_node_t *leaf = sqtchild(node, 1);
  const auto *ref =
      leaf != nullptr && leaf->code == SQL_TABL ? static_cast<const sql_tabref_t *>(leaf->tabl.tabref) : nullptr;
  if (ref == nullptr) {
    xpputs("%*t%8b", col, meth.text);
  } else if (ref->aliaslen > 0) {
    xpputs("%*t%8b ([%.*s].%.*s (alias = %.*s) )", col, meth.text, reflen(ref->libref), ref->libref,
           static_cast<int32_t>(ref->namelen), ref->name, static_cast<int32_t>(ref->aliaslen), ref->alias);
  } else {
    xpputs("%*t%8b ( [%.*s].%.*s )", col, meth.text, reflen(ref->libref), ref->libref,
           static_cast<int32_t>(ref->namelen), ref->name);
  }
  xpputline();
}

void methline(const sqx_step_t *step, int32_t col) {
  const methname_t meth(step);
  if (step->jtraceno != 0)
    xpputs("%*t%8b(%d)", col, meth.text, step->jtraceno);
  else
    xpputs("%*t%8b", col, meth.text);
  xpputline();
}

}  // namespace

sql_prepvec_t *sqlprepvec(void) { return &g_prepvec; }

void sqlmethlist(sql_stmtctx_t *ctx, const sql_node_t *node, int32_t indent) {
  if (indent == 0) xpprintf("%n%3zSQL execution methods chosen are:%n");
  if (node == nullptr) return;
  int32_t childindent = indent + 4;
  if (const sqx_step_t *step = stepof(node)) {
    const bool generic = (ctx->opts.optflags & SQL_OPT_GENERIC) != 0 || sqltrace(ctx, "$generic") != 0;
    const int32_t addrw = generic ? 0 : 20;
    if (!generic) xpputs("%*t<0x%p>", indent + 1, static_cast<const void *>(node));
    const int32_t col = indent + addrw + 4;
    if (node->code == SQL_XPJN || std::memcmp(step->methname, "sqxjpll", 7) == 0) {
      methline(step, col);
      const sql_prepvec_t *v = sqlprepvec();
      if (v->plljlstsrc != nullptr) v->plljlstsrc(const_cast<sql_node_t *>(node), col + 4, node->code);
      childindent = indent + 8;
    } else if (node->code == SQL_SRC) {
      srcline(node, step, col);
    } else {
      methline(step, col);
    }
  }
  if (node->code <= SQT_LEAFMAX) return;
  for (int32_t i = 0; i < node->nkids; ++i)
    if (const sql_node_t *kid = sqtchild(node, i)) sqlmethlist(ctx, kid, childindent);
}

int32_t sqlprep(sql_stmtctx_t *ctx, uint32_t flags) {
  const int trantrace = (ctx->opts.optflags & SQL_OPT_TRAN) != 0 || sqltrace(ctx, "tran$") != 0 ? 1 : 0;
  after_t next = after_t::plan;
  if ((flags & SQL_PREP_PLAN) == 0) {
    if ((flags & SQL_PREP_RESUME) == 0) {
      int32_t result = 0;
      next = analyse(ctx, flags, trantrace, &result);
      if (next == after_t::ret) return result;
    }
    if (next == after_t::plan) next = subqonward(ctx, flags, trantrace);
    if (next == after_t::ret) return ctx->status;
  }
  if (next == after_t::plan && !planned(ctx)) next = after_t::cancelled;
  if (next == after_t::cancelled) return SQL_PREP_CANCELLED;
  namelist(ctx->unresnames, kMsgUnresolved);
  namelist(ctx->unrescalc, kMsgUnresCalc);
  return ctx->status;
}
