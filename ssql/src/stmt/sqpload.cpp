// LOAD TABLE target [WITH index definitions] AS query: the query is prepared like any SELECT, its root step
// becomes the load driver "LoadDriv" whose method pulls the query's rows and hands them to the parallel
// loader, which writes the target's files and builds its indexes. A target that the query reads, or an
// existing target under UNDO_POLICY=REQUIRED, is loaded as a temporary table of its library that replaces
// the target once the load succeeded.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "hssrvlib.h"
#include "sqlcoldesc.h"
#include "sqlctx.h"
#include "sqlexec.h"
#include "sqlprep.h"
#include "sqlrow.h"
#include "sqlsvc.h"
#include "sqpcopy.h"
#include "sqpcptb.h"
#include "sqpstmts.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "xddir.h"
#include "xhlreq.h"
#include "xhlsess.h"
#include "xiindex.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"
#include "xvplan.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t kBadStmt = hs_rc(0x80040070);
constexpr hs_rc_t kNoMem = hs_rc(0x80010003);
constexpr hs_rc_t kKernel = hs_rc(0x80010005);
constexpr hs_rc_t kNotSup = hs_rc(0x8001000B);
constexpr hs_rc_t kTooMany = hs_rc(0x8001000F);
constexpr hs_rc_t kHadoopEng = hs_rc(0x800400A5);
constexpr hs_rc_t kHadoopLib = hs_rc(0x800400A2);
constexpr hs_rc_t kReplace = hs_rc(0x80040079);
constexpr hs_rc_t kNotThere = hs_rc(0x40011);  // low 24 bits of the answer for a member that does not exist
constexpr int32_t kMaxIndexCols = 200;

// The load state of one LOAD statement, attached to the driver step.
struct sqp_load_t {
  xo_openreq_t req{};           // the member loaded (the target, or the temporary table)
  xo_openreq_t target{};        // the target's own name
  std::string options;
  xo_member_t *mem = nullptr;
  xv_putplan_t *plan = nullptr;
  int32_t nidx = 0;
  void *loader = nullptr;
  std::vector<const sqx_colent_t *> items;  // the select items that are target columns
  std::vector<std::string> names;            // their column names
  uint32_t flags = 0;           // bit 0 the items are gathered; bit 1 a temporary table
  int64_t loaded = 0;
  sql_rowlim_t limit{};
  std::vector<char> row;        // the gathered row
  hs_rc_t failrc = 0;           // a failure of the loader inside the driver
  bool created = false;         // the member was opened (made) by this statement
};
constexpr uint32_t kGather = 0x1, kTemp = 0x2;

int nlen(const xo_openreq_t &r) { return std::clamp<int>(r.nb.namelen, 0, 32); }

hs_rc_t fail(sql_stmtctx_t *ctx, hs_rc_t rc) {
  ctx->status |= SQL_ST_ERROR;
  ctx->lastrc = rc;
  return rc;
}

// The end of the loader when the rows are in: the input ended, the rows counted, the loader gone.
hs_rc_t finishloader(sqp_load_t *l) {
  const sqp_ldvec_t *lv = sqpldvec();
  if (l->loader == nullptr) return 0;
  hs_rc_t rc = lv->stop(l->loader);
  int64_t rows = l->loaded;
  if (rc == 0) rc = lv->rows(l->loader, &rows);
  const hs_rc_t trc = lv->term(l->loader, rc != 0);
  l->loader = nullptr;
  if (rc == 0) rc = trc;
  if (rc == 0) l->loaded = rows;
  return rc;
}

// One row of the query into the loader: the accepted items gathered side by side.
hs_rc_t putrow(sqp_load_t *l, const char *rec) {
  const char *row = rec;
  if ((l->flags & kGather) != 0) {
    char *at = l->row.data();
    for (const sqx_colent_t *e : l->items) {
      std::memcpy(at, rec + e->offset, static_cast<size_t>(e->length));
      at += e->length;
    }
    row = l->row.data();
  }
  if (l->loader == nullptr) return 0;
  const hs_rc_t rc = sqpldvec()->add(l->loader, row, 1);
  if (rc == 0) ++l->loaded;
  return rc;
}

void leafreq(const sql_node_t *leaf, xo_openreq_t *req) {
  *req = xo_openreq_t{};
  std::memcpy(req->nb.libref, leaf->tabl.libref, 8);
  std::memset(req->nb.name, ' ', sizeof req->nb.name);
  const int16_t n = std::clamp<int16_t>(leaf->tabl.namelen, 0, 32);
  std::memcpy(req->nb.name, leaf->tabl.name, static_cast<size_t>(n));
  req->nb.namelen = n;
  std::memcpy(req->nb.type, "DATA    ", 8);
  req->one = 1;
}

// A temporary member name of the target's library: "_" and eight hexadecimal digits drawn from the process
// generator, the next draw while a member of that name exists. 0, or the failure of the exists test.
hs_rc_t tempname(sqp_load_t *l) {
  for (int i = 0; i < 1000; ++i) {
    char name[10];
    std::snprintf(name, sizeof name, "_%08X", static_cast<unsigned>(hsrandbelow(0xFFFFFFFFll) + 1));
    xo_openreq_t r = l->target;
    std::memset(r.nb.name, ' ', sizeof r.nb.name);
    std::memcpy(r.nb.name, name, 9);
    r.nb.namelen = 9;
    const hs_rc_t rc = xdxst(&r.nb);
    if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == static_cast<uint32_t>(kNotThere)) {
      l->req = r;
      return 0;
    }
    if (rc != 0) {
      xpnote("sqpload: Unexpected xdxst error on table %.*s", nlen(l->target), l->target.nb.name);
      return rc;
    }
  }
  return kKernel;
}

// The member closed and opened again in another mode (its columns and indexes so far are kept).
hs_rc_t reopen(sql_stmtctx_t *ctx, sqp_load_t *l, uint32_t flags) {
  hs_rc_t rc = xoclose(l->mem, 0);
  l->mem = nullptr;
  l->plan = nullptr;
  if (rc < 0) return rc;
  xo_openreq_t req{};
  req.nb = l->req.nb;
  req.flags = flags;
  req.one = 1;
  rc = xoopen(&l->mem, &req);
  if (rc < 0 || l->mem == nullptr) {
    l->mem = nullptr;
    return rc < 0 ? rc : kBadStmt;
  }
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  return 0;
}

// The index definitions of the statement (children 2 and up) on the opened member.
hs_rc_t defindexes(sql_stmtctx_t *ctx, sqp_load_t *l, const sql_node_t *st) {
  hs_rc_t rc = reopen(ctx, l, 0xC008);
  if (rc < 0) {
    xpnote("sqpload: xoreopen to XO_UTIL failed on table %.*s", nlen(l->target), l->target.nb.name);
    return rc;
  }
  std::vector<int32_t> cols;
  for (int32_t i = 2; i < st->nkids; ++i) {
    const sql_node_t *d = sqtchild(st, i);
    if (d == nullptr) continue;
    const sql_node_t *name = sqtchild(d, 0), *list = sqtchild(d, 1);
    const int16_t nl = name != nullptr ? std::clamp<int16_t>(name->name.namelen, 0, 32) : 0;
    cols.clear();
    const int32_t n = list != nullptr ? list->nkids : 0;
    if (n > kMaxIndexCols) {
      xpnote("vnqload maxvar0 limit exceeded");
      return kTooMany;
    }
    for (int32_t j = 0; j < n; ++j) {
      const sql_node_t *c = sqtchild(list, j);
      // The member's columns are the accepted items, in order: a column's number is its item's place.
      int32_t number = 0;
      for (size_t k = 0; c != nullptr && k < l->names.size() && number == 0; ++k)
        if (zbcmpi(l->names[k].data(), static_cast<int32_t>(l->names[k].size()), c->name.name, c->name.namelen) == 0)
          number = static_cast<int32_t>(k) + 1;
      rc = number > 0 ? 0 : hs_rc(0x80040027);
      if (rc < 0) {
        xpnote("Unable to define index %.*s", c != nullptr ? static_cast<int>(c->name.namelen) : 0,
               c != nullptr ? c->name.name : "");
        return rc;
      }
      cols.push_back(number);
    }
    char name32[33];
    std::memset(name32, ' ', 32);
    if (name != nullptr) std::memcpy(name32, name->name.name, static_cast<size_t>(nl));
    name32[32] = '\0';
    void *index = nullptr;
    rc = xicreate(l->mem, name32, d->code == SQL_CUNX ? 2 : 0, n, cols.data(), &index);
    if (rc < 0) {
      xpnote("Unable to define index %.*s", static_cast<int>(nl), name32);
      return rc;
    }
    ++l->nidx;
  }
  (void)ctx;
  return 0;
}

// The failure exit once the member is open: the loader abandoned, the member discarded, a temporary table
// deleted; the status word and the failing status.
hs_rc_t abandon(sql_stmtctx_t *ctx, sqp_load_t *l, hs_rc_t rc) {
  if (l->loader != nullptr) (void)sqpldvec()->term(l->loader, 1);
  l->loader = nullptr;
  if (l->mem != nullptr) (void)xoclose(l->mem, 1);
  l->mem = nullptr;
  if ((l->flags & kTemp) != 0 && l->created) {
    xo_nameblk_t nb = l->req.nb;
    const hs_rc_t drc = xddel(&nb, 0);
    if (drc < 0 && (static_cast<uint32_t>(drc) & 0xFFFFFF) != static_cast<uint32_t>(kNotThere)) {
      xpnote("Unable to cleanup temporary table %.*s", nlen(l->req), l->req.nb.name);
      xprcmsg(drc);
    }
  }
  return fail(ctx, rc);
}

sqp_load_t *stateof(sql_node_t *node) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  return static_cast<sqp_load_t *>(s->opstate);
}

}  // namespace

// The load driver's method: init and open as any root step, each getrec pulls the child's rows into the
// loader until the end of data (or OUTOBS), which it answers with the end-of-data status.
hs_rc_t esptdrv(int32_t action, sql_node_t *node, hs_rc_t last) {
  auto *s = static_cast<sqx_step_t *>(node->data);
  sql_stmtctx_t *ctx = s->stepctx;
  sql_node_t *child = sqtchild(node, 0);
  sqp_load_t *l = stateof(node);
  auto *in = child != nullptr ? static_cast<sqx_step_t *>(child->data) : nullptr;
  switch (action) {
    case 1:
      sqlexecpush(ctx, node, 2);
      sqlexecpush(ctx, child, 1);
      return last;
    case 2:
      if (in != nullptr && in->reclen > 0 && in->outrec == nullptr)
        in->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(in->reclen), 0));
      if (in != nullptr) s->inrecs[1] = in->outrec;
      sqlexecpush(ctx, child, 2);
      return last;
    case 3:
      if (ctx->opts.outobs >= 0) {
        ++l->limit.count;
        if (l->limit.count > l->limit.limit && sqlrowlimit(ctx, "OUTOBS", ctx->opts.outobs, &l->limit) != 0) {
          return SQL_RC_EOD;
        }
      }
      sqlexecpush(ctx, node, -3);
      sqlexecpush(ctx, child, 3);
      return 0;
    case -3: {
      if (last < 0) return last;
      if (last == 1 || last == SQL_RC_EOD) return SQL_RC_EOD;
      const hs_rc_t rc = in != nullptr && in->outrec != nullptr ? putrow(l, in->outrec) : hs_rc(kKernel);
      if (rc != 0) {
        xprcmsg(rc);
        l->failrc = rc;
        ctx->status |= SQL_ST_ERROR;
        ctx->lastrc = rc;
        return rc < 0 ? rc : hs_rc(kKernel);
      }
      return esptdrv(3, node, 0);
    }
    case 4:
      sqlexecpush(ctx, child, 4);
      return last;
    case 5:
      return last;
    default:
      xpnote("esptdrv: unrecognized action %d.", action);
      return -3;
  }
}

hs_rc_t OpenDirect(sql_stmtctx_t *ctx) {
  sql_node_t *st = ctx->stmt;
  sql_node_t *tleaf = st != nullptr ? sqtchild(st, 0) : nullptr;
  sql_node_t *query = st != nullptr ? sqtchild(st, 1) : nullptr;
  if (tleaf == nullptr || query == nullptr || tleaf->code != SQL_TABL) return fail(ctx, kBadStmt);
  // An index definition has exactly its name and its column list.
  for (int32_t i = 2; i < st->nkids; ++i) {
    const sql_node_t *d = sqtchild(st, i);
    if (d != nullptr && (d->nkids != 2 || sqtchild(d, 0) == nullptr || sqtchild(d, 1) == nullptr))
      return fail(ctx, kBadStmt);
  }
  // A query of one table of another library: both libraries must agree in lying on Hadoop.
  const sql_node_t *sel0 = sqtchild(query, 0);
  const sql_node_t *from = sel0 != nullptr && sel0->code == SQL_SLCT ? sqtchild(sel0, 1) : nullptr;
  if (from != nullptr && from->code == SQL_TABL) {
    const char *xl = xhldef();
    char a[8], b[8];
    std::memcpy(a, tleaf->tabl.libref[0] == ' ' || tleaf->tabl.libref[0] == '\0' ? xl : tleaf->tabl.libref, 8);
    std::memcpy(b, from->tabl.libref[0] == ' ' || from->tabl.libref[0] == '\0' ? xl : from->tabl.libref, 8);
    if (std::memcmp(a, b, 8) != 0) {
      bool ha = false, hb = false;
      hs_rc_t rc = sqphadoop(a, &ha);
      if (rc == 0) rc = sqphadoop(b, &hb);
      if (rc != 0) return fail(ctx, rc);
      if (ha != hb) return fail(ctx, kHadoopLib);
    }
  }
  auto *l = static_cast<sqp_load_t *>(sqlalloc(ctx, sizeof(sqp_load_t), 0));
  if (l == nullptr) return fail(ctx, kNoMem);
  new (l) sqp_load_t;
  // The state goes with the statement's pool: its own members are released here at the end.
  struct guard_t {
    sqp_load_t *l;
    ~guard_t() { l->~sqp_load_t(); }
  } guard{l};
  leafreq(tleaf, &l->target);
  if (tleaf->tabl.opttext != nullptr && tleaf->tabl.optlen > 0)
    l->options.assign(tleaf->tabl.opttext, static_cast<size_t>(tleaf->tabl.optlen));
  // The query prepared as the statement.
  ctx->stmt = query;
  const int32_t pst = sqlprep(ctx, 0);
  if (pst > 1 || (ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) {
    xpnote("sqpload: sqlprep failed on table %.*s", nlen(l->target), l->target.nb.name);
    ctx->stmt = st;
    return fail(ctx, kBadStmt);
  }
  sql_node_t *root = ctx->stmt;
  auto *drv = root != nullptr ? static_cast<sqx_step_t *>(root->data) : nullptr;
  sql_node_t *first = root != nullptr ? sqtchild(root, 0) : nullptr;
  auto *sel = first != nullptr ? static_cast<sqx_step_t *>(first->data) : nullptr;
  if (drv == nullptr || sel == nullptr || std::memcmp(drv->steptag, "QxSt", 4) != 0) {
    ctx->stmt = st;
    return fail(ctx, kBadStmt);
  }
  std::memset(drv->methname, 0, sizeof drv->methname);
  std::memcpy(drv->methname, "LoadDriv", 8);
  drv->method = esptdrv;
  drv->stepctx = ctx;
  drv->opstate = l;
  hs_rc_t rc = sqlexec(ctx, SQL_EXEC_FIRST, SQX_ACT_INIT);
  if (rc < 0 || (ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) {
    xpnote("sqpload: initial sqxexec failed on table %.*s", nlen(l->target), l->target.nb.name);
    ctx->stmt = st;
    return fail(ctx, rc < 0 ? rc : kBadStmt);
  }
  // The temporary table: when the statement reads the target, or an existing target must survive a failure.
  bool temp = sqlfindopen(ctx, &l->target.nb) != nullptr;
  if (!temp && ctx->undopolicy == SQL_UNDO_REQUIRED) {
    xo_nameblk_t nb = l->target.nb;
    const hs_rc_t x = xdxst(&nb);
    if (x == 0) {
      temp = true;
    } else if ((static_cast<uint32_t>(x) & 0xFFFFFF) != static_cast<uint32_t>(kNotThere)) {
      xpnote("sqpload: Unexpected xdxst error on table %.*s", nlen(l->target), l->target.nb.name);
      ctx->stmt = st;
      return fail(ctx, x);
    }
  }
  auto exitwith = [&](hs_rc_t why) {
    const hs_rc_t r = abandon(ctx, l, why);
    // The steps end before the tables close: a source step detaches its WHERE from a member the
    // statement's table list still holds.
    (void)sqlexec(ctx, SQL_EXEC_END, SQX_ACT_TERM);
    sqlclose(ctx, 0);
    ctx->stmt = st;
    return r;
  };
  l->req = l->target;
  if (temp) {
    l->flags |= kTemp;
    if ((rc = tempname(l)) != 0) return exitwith(rc);
  }
  l->req.flags = 2;
  if (!l->options.empty() && (rc = xoopt(2, l->options.c_str(), &l->req)) < 0) {
    xpnote("sqpload: xoopt failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(rc);
  }
  rc = xoopen(&l->mem, &l->req);
  if (rc < 0 || l->mem == nullptr) {
    if (rc < 0) xprcmsg(rc);
    l->mem = nullptr;
    xpnote("sqpload: xoopen failed on table %.*s", nlen(l->req), l->req.nb.name);
    return exitwith(rc < 0 ? rc : kBadStmt);
  }
  l->created = true;
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  char engtype[6] = {};
  if (xoinfo(l->mem, 83, engtype) == 0 && std::memcmp(engtype, "HADOOP", 6) == 0) return exitwith(kHadoopEng);
  // The columns: each select item the target takes, at its place in the query's row.
  rc = xvputi(l->mem, sel->noutcols, &l->plan);
  if (rc < 0) {
    xpnote("sqpload: xvputi failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(rc);
  }
  auto *descs = static_cast<sql_coldesc_t *>(
      sqlalloc(ctx, sizeof(sql_coldesc_t) * static_cast<size_t>(std::max(sel->noutcols, 1)), 0));
  int64_t at = 0;
  for (int32_t i = 0; i < sel->noutcols; ++i) {
    const sqx_colent_t &e = sel->outcols[i];
    rc = sqlcoldesc(&e, &descs[i]);
    if (rc == 0) rc = xvputd(l->plan, &descs[i].var, e.offset, sel->outrec, e.length);
    if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x40001) {
      ctx->status |= SQL_ST_WARN;
      xprcmsg(rc);
      continue;
    }
    if (rc < 0) {
      xpnote("sqpload: xvputd failed on table %.*s", nlen(l->target), l->target.nb.name);
      return exitwith(rc);
    }
    if (e.offset != at) l->flags |= kGather;
    at += e.length;
    l->items.push_back(&e);
    const xv_var_t &v = descs[i].var;
    l->names.emplace_back(v.name != nullptr ? v.name : "", static_cast<size_t>(std::max<int16_t>(v.namelen, 0)));
  }
  rc = xvpute(l->plan);
  if (rc < 0) {
    xpnote("sqpload: xvpute failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(rc);
  }
  if ((rc = xoeng29(l->mem, 0)) < 0) {
    xpnote("sqpload: xvputt failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(rc);
  }
  l->row.resize(static_cast<size_t>(std::max<int64_t>(at, 1)));
  if (st->nkids > 2 && (rc = defindexes(ctx, l, st)) != 0) return exitwith(rc);
  if ((rc = reopen(ctx, l, 0x4008)) < 0) {
    xpnote("sqpload: xoreopen to XO_UPDATE failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(rc);
  }
  // A member that answers code 59 with non-zero keeps no rows: it is refused before the query runs, so that
  // no rows are counted as loaded that were never stored.
  int32_t nulltab = 0;
  if (xoinfo(l->mem, 59, &nulltab) == 0 && nulltab != 0) {
    xpnote("sqpload: table %.*s cannot be loaded directly", nlen(l->target), l->target.nb.name);
    return exitwith(kNotSup);
  }
  // The direct loader on the member's local table handle.
  vn_mem_t *lm = nullptr;
  const sqp_ldvec_t *lv = sqpldvec();
  if ((rc = xoinfo(l->mem, 67, &lm)) != 0 || lm == nullptr || lv->init == nullptr) {
    if (rc != 0) xpnote("OpenDirect: xoinfo failed on member %.*s", nlen(l->req), l->req.nb.name);
    else xpnote("OpenDirect: SPFID null on member %.*s", nlen(l->req), l->req.nb.name);
    xpnote("sqpload: OpenDirect failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(kKernel);
  }
  int32_t reclen = 0;
  (void)sqpcopyinfo(lm, 0, &reclen);
  if (reclen != at) {
    xpnote("sqpload: OpenDirect failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(kKernel);
  }
  da_fid_t *fid = nullptr;
  (void)sqpcopyinfo(lm, 8, &fid);
  if ((rc = lv->init(l->req.nb.name, nlen(l->req), fid, &ctx->cancel, &l->loader)) != 0) {
    xpnote("OpenDirect: plinit failed on %.*s", nlen(l->req), l->req.nb.name);
    xpnote("sqpload: OpenDirect failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(kKernel);
  }
  if ((rc = lv->start(l->loader)) != 0) {
    xpnote("OpenDirect: plstart failed on table %.*s", nlen(l->target), l->target.nb.name);
    xpnote("sqpload: OpenDirect failed on table %.*s", nlen(l->target), l->target.nb.name);
    return exitwith(kKernel);
  }
  // The query runs: the driver loads its rows.
  rc = sqlexec(ctx, 0, 3);
  if (rc < 0 || l->failrc != 0 || ctx->lastrc < 0 || (ctx->status & SQL_ST_ERROR) != 0)
    return exitwith(l->failrc != 0 ? l->failrc : (rc < 0 ? rc : (ctx->lastrc < 0 ? ctx->lastrc : kKernel)));
  if ((rc = finishloader(l)) != 0) {
    xprcmsg(rc);
    return exitwith(kKernel);
  }
  int64_t refreshed = 0;
  (void)xoinfo(l->mem, 11, &refreshed);
  xo_member_t *m = l->mem;
  l->mem = nullptr;
  // The statement's own tables close first: the query may have read the table the rows replace. Its
  // steps end before that, while the members they borrow from the table list are still open.
  (void)sqlexec(ctx, SQL_EXEC_END, SQX_ACT_TERM);
  sqlclose(ctx, 0);
  ctx->stmt = st;
  rc = sqlclosemsg(m, 0, l->loaded);
  if (rc < 0) {
    xprcmsg(rc);
    return abandon(ctx, l, rc);
  }
  if ((l->flags & kTemp) != 0) {
    xo_nameblk_t nb = l->target.nb;
    rc = xddel(&nb, 0);
    if (rc < 0 && (static_cast<uint32_t>(rc) & 0xFFFFFF) != static_cast<uint32_t>(kNotThere)) {
      xpnote("Unable to delete existing table %.*s after load", nlen(l->target), l->target.nb.name);
      xprcmsg(rc);
      xpnote("Loaded table is completed as %.*s", nlen(l->req), l->req.nb.name);
    } else {
      xo_openreq_t from = l->req;
      xo_openreq_t to = l->target;
      rc = xdrename(&from, &to, 0);
      if (rc < 0) {
        xpnote("Error renaming %.*s to %.*s", nlen(l->req), l->req.nb.name, nlen(l->target), l->target.nb.name);
        xprcmsg(rc);
      }
    }
    if (rc < 0) {
      xpnote("Save this information to perform manual rename/delete");
      return fail(ctx, kReplace);
    }
  }
  return 0;
}

hs_rc_t sqpload(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return OpenDirect(ctx); }
