// The statement context's life cycle (walk stacks, option defaults, lock, pools, reset and end) and the
// services every phase shares: statement-pool allocation with the out-of-memory abort, trace words and
// status reports.
#include "sqlctx.h"

#include <cstring>

#include "vvexit.h"
#include "xmkpool.h"
#include "xpprint.h"

namespace {

constexpr int32_t kWalkCap = 30;
constexpr size_t kPoolInitial = 2000;
constexpr size_t kPoolGrowth = 4000;

// One table serves all contexts. It starts zeroed, so an entry no phase has filled reads as null
// and is tested before it is called.
sql_phasevec_t g_phases{};

}  // namespace

sql_phasevec_t *sqlphasevec(void) { return &g_phases; }

hs_rc_t sqlctxinit(sql_stmtctx_t *ctx) {
  ctx->namebuf = ctx->namespace_;
  // A nonzero answer from the allocfail hook makes the allocation fail on demand. The stacks come
  // from the thread pool, not the statement pools, and so survive sqlctxreset.
  auto stack = [ctx](size_t entry) -> void * {
    if (ctx->allocfail != nullptr && ctx->allocfail(ctx->allocuser) != 0) return nullptr;
    return xmkalloc(XMK_POOL_THREAD, kWalkCap * entry, XMK_ZERO);
  };
  ctx->wnodes = static_cast<sql_node_t **>(stack(sizeof(sql_node_t *)));
  ctx->wblocks = static_cast<sql_node_t **>(stack(sizeof(sql_node_t *)));
  ctx->wnext = static_cast<int32_t *>(stack(sizeof(int32_t)));
  // The three stacks exist together or not at all: if one is missing the others are given back and
  // the pointers cleared.
  if (ctx->wnodes == nullptr || ctx->wblocks == nullptr || ctx->wnext == nullptr) {
    xmkfree(nullptr, ctx->wnodes, -1);
    xmkfree(nullptr, ctx->wblocks, -1);
    xmkfree(nullptr, ctx->wnext, -1);
    ctx->wnodes = ctx->wblocks = nullptr;
    ctx->wnext = nullptr;
    return HS_RC_NOMEM;
  }
  ctx->wcap = kWalkCap;
  // -1 marks an empty stack, since 0 is the index of the first entry.
  ctx->wtop = -1;
  ctx->wmode = 0;
  ctx->opts.inobs = -1;
  ctx->opts.outobs = -1;
  ctx->opts.loops = -1;
  ctx->opts.optflags = SQL_OPTFLAGS_DEFAULT;
  ctx->opts.optflags2 = SQL_OPTFLAGS2_DEFAULT;
  ctx->opts.dvalue = -1.0;
  ctx->opts.ivalue = 1;
  ctx->undopolicy = SQL_UNDO_NONE;
  hsmutexinit(&ctx->lock, nullptr, "sqlctx");
  // This runs last, when the stacks, option defaults and lock are already in place.
  if (g_phases.sqxregm != nullptr) g_phases.sqxregm(ctx);
  return 0;
}

// Starts a statement with fresh pools and cleared fields. The old pool pointers are overwritten
// without being freed, so sqlctxreset has to run between two calls.
hs_rc_t sqlctxpools(sql_stmtctx_t *ctx) {
  ctx->treepool = xmkpoolcr(kPoolInitial, kPoolGrowth, 0);
  ctx->stmtpool = xmkpoolcr(kPoolInitial, kPoolGrowth, 0);
  if (ctx->treepool == nullptr || ctx->stmtpool == nullptr) {
    xmkpooldel(ctx->treepool);
    xmkpooldel(ctx->stmtpool);
    ctx->treepool = ctx->stmtpool = nullptr;
    return HS_RC_NOMEM;
  }
  ctx->parsetree = nullptr;
  ctx->nodefree = nullptr;
  ctx->reserved1 = nullptr;
  ctx->prtline = nullptr;
  ctx->nodecount = 0;
  ctx->opentabs = ctx->opentabtail = nullptr;
  ctx->nopentabs = 0;
  ctx->tabcount = 0;
  ctx->stmt = nullptr;
  ctx->files = nullptr;
  ctx->frames = ctx->freeframes = nullptr;
  ctx->subqblk = nullptr;
  ctx->subqcnt = 0;
  ctx->steps = nullptr;
  ctx->cgstate = nullptr;
  ctx->status = 0;
  // Both stop flags are written atomically. Relaxed order is enough to clear a flag, but it does
  // not publish the other fields to another thread.
  ctx->cancel.store(SQL_CANCEL_NONE, std::memory_order_relaxed);
  __atomic_store_n(&ctx->sortstop, 0, __ATOMIC_RELAXED);
  ctx->disp = sql_rowlim_t{0, 0};
  ctx->rowcount = 0;
  ctx->actcount = 0;
  ctx->outcount = ctx->outcheck = 0;
  ctx->execd = 0;
  ctx->wpctl = nullptr;
  ctx->wpbitmap = nullptr;
  ctx->symtree = nullptr;
  ctx->unresnames = ctx->unrescalc = nullptr;
  ctx->ilvws = ctx->ilvwtail = nullptr;
  ctx->symcount = ctx->tmpcount = ctx->namecount = 0;
  ctx->npsrc = 0;
  return 0;
}

// Ends a statement but keeps the context usable: the walk stacks, options and lock stay, and
// sqlctxpools readies the next statement.
void sqlctxreset(sql_stmtctx_t *ctx) {
  if (ctx->rwgroup != nullptr) {
    auto *group = static_cast<sql_rwgroup_t *>(ctx->rwgroup);
    // The field is cleared before the release call, so nothing reached from that call can find the
    // group and release it a second time.
    ctx->rwgroup = nullptr;
    if (group->release != nullptr) group->release(group);
  }
  xmkfree(nullptr, ctx->stmttext, -1);
  ctx->stmttext = nullptr;
  // This must come before the pools are deleted, while statement memory can still be read.
  if (g_phases.sqlcgfree != nullptr) g_phases.sqlcgfree(ctx);
  ctx->wtop = -1;
  ctx->wmode = 0;
  xmkpooldel(ctx->treepool);
  ctx->treepool = nullptr;
  xmkpooldel(ctx->stmtpool);
  ctx->stmtpool = nullptr;
  xmkpooldel(ctx->workpool);
  ctx->workpool = nullptr;
  // Everything below lived in the pools just deleted: no pointer into them stays behind.
  ctx->parsetree = ctx->stmt = nullptr;
  ctx->nodefree = nullptr;
  ctx->prtline = nullptr;
  ctx->opentabs = ctx->opentabtail = nullptr;
  ctx->nopentabs = 0;
  ctx->tabcount = 0;
  ctx->files = nullptr;
  ctx->frames = ctx->freeframes = nullptr;
  ctx->subqblk = nullptr;
  ctx->blocks = nullptr;
  ctx->ilvws = ctx->ilvwtail = nullptr;
  ctx->steps = nullptr;
  ctx->drvstep = ctx->selstep = nullptr;
  ctx->wpctl = nullptr;
  ctx->wpbitmap = nullptr;
  ctx->symtree = nullptr;
  ctx->unresnames = ctx->unrescalc = nullptr;
}

// Undoes sqlctxinit. The statement pools are not deleted here; that is the work of sqlctxreset.
void sqlctxterm(sql_stmtctx_t *ctx) {
  if (ctx->ppstate != nullptr && g_phases.sqpcfreeall != nullptr) g_phases.sqpcfreeall(ctx);
  hslockdel(&ctx->lock);
  ctx->lock = nullptr;
  xmkfree(nullptr, ctx->wnodes, -1);
  xmkfree(nullptr, ctx->wblocks, -1);
  xmkfree(nullptr, ctx->wnext, -1);
  ctx->wnodes = ctx->wblocks = nullptr;
  ctx->wnext = nullptr;
  ctx->wcap = 0;
  ctx->wtop = -1;
}

// Null means no pool, a failure forced by the hook, or a pool that could not supply the block. The
// caller decides whether that is fatal.
void *sqlpoolget(sql_stmtctx_t *ctx, void *pool, size_t length) {
  if (pool == nullptr) return nullptr;
  if (ctx->allocfail != nullptr && ctx->allocfail(ctx->allocuser) != 0) return nullptr;
  return xmkalloc(pool, length, XMK_ZERO);
}

void sqlnomem(sql_stmtctx_t *ctx) {
  // The status bit is set before the raise, because control may not come back here afterwards. A
  // null context still raises.
  if (ctx != nullptr) ctx->status |= SQL_ST_NOMEM;
  hsraise(SQL_RC_NOMEM);
}

void *sqlalloc(sql_stmtctx_t *ctx, size_t length, int32_t flags) {
  // Flags 2 and 4 ask the pool for its own kinds of blocks; the statement pool zero-fills every block.
  void *p = sqlpoolget(ctx, ctx->stmtpool, length);
  // With SQL_ALLOC_NULLOK the caller must test for null; without it a failure goes to sqlnomem.
  if (p == nullptr && (flags & SQL_ALLOC_NULLOK) == 0) sqlnomem(ctx);
  return p;
}

int sqltrace(const sql_stmtctx_t *ctx, const char *word) {
  const char *t = ctx->opts.traceopts;
  if (t[0] == '\0') return 0;
  // Words match as substrings, so a word is also found inside a longer one, and "$all$" turns on
  // every word.
  return std::strstr(t, "$all$") != nullptr || std::strstr(t, word) != nullptr ? 1 : 0;
}

// Reads the number written directly after the first occurrence of the word: with "rows250" the
// word "rows" gives 250, while "rows=250" gives the default. "$all$" supplies no value.
int64_t sqltraceval(const sql_stmtctx_t *ctx, const char *word, int64_t dflt) {
  const char *t = ctx->opts.traceopts;
  if (t[0] == '\0' || word == nullptr || word[0] == '\0') return dflt;
  const char *at = std::strstr(t, word);
  if (at == nullptr) return dflt;
  const char *p = at + std::strlen(word);
  const char *end = t + sizeof ctx->opts.traceopts;
  if (p >= end || *p < '0' || *p > '9') return dflt;
  int64_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    // Tested before multiplying, so v * 10 + 9 still fits in 64 bits. A number that is too large
    // yields the default, not a clamped value.
    if (v > (INT64_MAX - 9) / 10) return dflt;
    v = v * 10 + (*p - '0');
  }
  return v;
}

int sqlrcmsg(hs_rc_t rc) {
  // Only negative codes are failures; positive ones such as 65537, the end of rows, are not
  // reported.
  if (rc >= 0) return 0;
  xprcmsg(rc);
  return 1;
}

int sqlrcchk(sql_stmtctx_t *ctx, hs_rc_t rc) {
  // The top byte is masked off, so 0x80010003 matches as 0x10003 whatever its severity bits. Out
  // of memory is raised before any message is printed.
  if ((static_cast<uint32_t>(rc) & 0xFFFFFFu) == 0x10003u) sqlnomem(ctx);
  return sqlrcmsg(rc);
}

namespace {
// Packs the three values into one, since the thread service passes its callback a single pointer.
struct stmtrun_t {
  sql_stmtctx_t *ctx;
  void (*work)(sql_stmtctx_t *, void *);
  void *arg;
};
void stmtrun_work(void *p) {
  auto *r = static_cast<stmtrun_t *>(p);
  r->work(r->ctx, r->arg);
}
}  // namespace

hs_rc_t sqlstmtrun(sql_stmtctx_t *ctx, void (*work)(sql_stmtctx_t *ctx, void *arg), void *arg) {
  // The record lives on this stack frame, so the work may use it only until this function returns.
  stmtrun_t r{ctx, work, arg};
  return hsthrctxrun(stmtrun_work, &r);
}
