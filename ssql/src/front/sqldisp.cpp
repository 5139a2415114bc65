// The statement dispatcher: routes a statement tree by its root's node code to the handler of the
// statement room, runs row changes and validation through rewrite and prepare, and guards the handlers
// with an error exit so that an SQL run-time exception ends the statement with its code.
#include "sqldisp.h"

#include <cstring>
#include <new>

#include "sqlexec.h"
#include "sqlparse.h"
#include "sqlsvc.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xpline.h"
#include "xpprint.h"

sql_stmtvec_t *sqlstmtvec(void) {
  static sql_stmtvec_t vec{};
  return &vec;
}

namespace {

constexpr hs_rc_t SQL_RC_RWKEEP1 = hs_rc(0x8004009D);
constexpr hs_rc_t SQL_RC_RWKEEP2 = hs_rc(0x8004009C);

struct disp_t {
  hp_sqlsess_t *sess;
  hs_rc_t rc;
};

hs_rc_t call(sql_handler_t h, sql_stmtctx_t *ctx, hp_sqlsess_t *sess) {
  return h != nullptr ? h(ctx, sess) : SQL_RC_NODISP;
}

// Rewrite and prepare, then run unless the statement failed, is a validation or NOEXEC is set.
hs_rc_t rewritepath(sql_stmtctx_t *ctx) {
  sql_stmtvec_t *v = sqlstmtvec();
  const int16_t code = ctx->stmt->code;
  if (v->sqlrwprep == nullptr) {
    ctx->lastrc = SQL_RC_NODISP;
    ctx->status |= SQL_ST_ERROR;
    return SQL_RC_NODISP;
  }
  (void)v->sqlrwprep(ctx, 0);
  if ((ctx->status & (SQL_ST_ERROR | SQL_ST_EXECFAIL)) != 0) return 0;
  if ((ctx->opts.optflags & SQL_OPT_TREE) != 0 || sqltrace(ctx, "esptree")) {
    xpmsgn(3, 15);
    (void)sqltprint(ctx, ctx->stmt);
  }
  if (code == SQL_SVAL) {
    if (ctx->status == 0 || ctx->status == 1) xpmsgn(3, 13);
    return 0;
  }
  if (ctx->status > 1 || (ctx->opts.optflags2 & SQL_OPT2_NOEXEC) != 0) return 0;
  // One whole run: the executor's start, the init action on the root (a row change runs to its end from
  // there) and the term of every step.
  ctx->execd = 1;
  const hs_rc_t rc = sqlexec(ctx, SQL_EXEC_FIRST | SQL_EXEC_END, 0);
  return rc == SQL_RC_RWKEEP1 || rc == SQL_RC_RWKEEP2 ? rc : 0;
}

void route(sql_stmtctx_t *ctx, void *arg) {
  auto *d = static_cast<disp_t *>(arg);
  hp_sqlsess_t *sess = d->sess;
  sql_stmtvec_t *v = sqlstmtvec();
  const int16_t code = ctx->stmt->code;
  hs_rc_t rc = 0;
  switch (code) {
    case SQL_SDRP: (void)call(v->sqpdrop, ctx, sess); break;
    case SQL_SALT:
    case SQL_SCRE:
      if (call(v->sqpcrea, ctx, sess) == 2) rc = rewritepath(ctx);
      break;
    case SQL_SDES: (void)call(v->sqpdesc, ctx, sess); break;
    case SQL_SUPD:
    case SQL_SDEL:
    case SQL_SINS:
    case SQL_SVAL: rc = rewritepath(ctx); break;
    case SQL_SGRT:
    case SQL_SSET:
    case SQL_SCMT:
    case SQL_SRBK: rc = SQL_RC_STMTFAIL; break;
    case SQL_SCON: (void)call(v->sqpconn, ctx, sess); break;
    case SQL_SDIS: (void)call(v->sqpdisc, ctx, sess); break;
    case SQL_SEXE: (void)call(v->sqpexec, ctx, sess); break;
    case SQL_SOPT:
      (void)call(v->sqpreset, ctx, sess);
      // The dialect a RESET asked for goes to the session; the execute method applies it afterwards.
      if (sess != nullptr) {
        sess->dialect = ctx->opts.dialect;
        sess->reconnect = ctx->opts.reconnect;
        const size_t n = strnlen(ctx->opts.dialectopts, sizeof sess->dialectopts - 1);
        std::memcpy(sess->dialectopts, ctx->opts.dialectopts, n);
        sess->dialectopts[n] = '\0';
      }
      break;
    case SQL_LIBR: {
      char libref[8];
      std::memset(libref, ' ', sizeof libref);
      rc = v->sqplibr == nullptr ? SQL_RC_NODISP
                                 : v->sqplibr(ctx, sess, sess != nullptr ? sess->engine : nullptr,
                                              sess != nullptr ? sess->conntext : nullptr,
                                              sess != nullptr ? sess->connlen : 0, libref);
      // A library that cannot be remembered stays assigned; the statement still succeeds.
      if (rc == 0 && sess != nullptr) (void)sqllibsave(sess, libref);
      break;
    }
    case SQL_FILR: rc = call(v->sqpfilen, ctx, sess); break;
    case SQL_DPGM:
    case SQL_QTBC:
    case SQL_QTBD:
    case SQL_QTBI: rc = SQL_RC_NOTSUP; break;
    case SQL_LTBL: rc = call(v->sqpload, ctx, sess); break;
    case SQL_CPTB: rc = call(v->sqpcopy, ctx, sess); break;
    case 1000: (void)call(v->sqptrnc, ctx, sess); break;
    case 1001: rc = call(v->sqpblkld, ctx, sess); break;
    case 1002: rc = call(v->sqpclcre, ctx, sess); break;
    case 1003: rc = call(v->sqpcladd, ctx, sess); break;
    case 1004: rc = call(v->sqpclund, ctx, sess); break;
    case 1005: rc = call(v->sqpclrem, ctx, sess); break;
    case 1006: rc = call(v->sqpclrep, ctx, sess); break;
    case 1007: rc = call(v->sqpdclcre, ctx, sess); break;
    case 1008: rc = call(v->sqpdcladd, ctx, sess); break;
    case 1009: rc = call(v->sqpdclund, ctx, sess); break;
    case 1010: rc = call(v->sqpdclrem, ctx, sess); break;
    default:
      xpmsgn(3, 18, static_cast<int32_t>(code), sqlcodename(ctx, code));
      (void)sqltprint(ctx, ctx->stmt);
      rc = SQL_RC_STMTFAIL;
      break;
  }
  d->rc = rc;
}

}  // namespace

hs_rc_t sqldispatch(sql_stmtctx_t *ctx, sql_stmtctx_t *, hp_sqlsess_t *sess) {
  ctx->status = 0;
  ctx->lastrc = 0;
  disp_t d{sess, 0};
  const hs_rc_t aborted = sqlstmtrun(ctx, route, &d);
  if (aborted != 0) {
    xpnote("%1zExecute aborted by SQL run-time exception.");
    xprcmsg(aborted);
    return aborted;
  }
  if (ctx->status > 1) return ctx->lastrc != 0 ? ctx->lastrc : SQL_RC_STMTFAIL;
  return d.rc;
}

hs_rc_t sqlexecimm(sql_stmtctx_t *caller, const char *text, int32_t, int64_t *rows) {
  auto *sess = static_cast<hp_sqlsess_t *>(caller->session);
  auto *ctx = new (std::nothrow) sql_stmtctx_t();
  if (ctx == nullptr) return SQL_RC_NOMEM;
  ctx->session = caller->session;
  ctx->conn = caller->conn;
  ctx->usertoken = caller->usertoken;
  ctx->startarg = caller->startarg;
  for (int i = 0; i < 4; ++i) ctx->encobj[i] = caller->encobj[i];
  hs_rc_t rc = sqlctxinit(ctx);
  if (rc == 0) {
    ctx->opts = caller->opts;
    if (sess != nullptr && sess->mem != nullptr && sess->mem->resetsaved) sqlresetput(ctx, sess->mem->resetvals);
    rc = sqlctxpools(ctx);
  }
  if (rc != 0) {
    delete ctx;
    return SQL_RC_NOMEM;
  }
  ctx->live = 1;
  int32_t present = 0;
  sqlparsetxt(ctx, text, &present, &rc, nullptr);
  if (rc != 0) {
    rc = SQL_RC_STMTFAIL;
  } else if (present && ctx->parsetree != nullptr) {
    ctx->stmt = ctx->parsetree;
    if (sess != nullptr && sess->mem != nullptr) {
      ctx->ppstate = sess->mem->ppstate;
      sess->mem->ppstate = nullptr;
    }
    rc = sqldispatch(ctx, ctx, sess);
    if (sess != nullptr && sess->mem != nullptr) {
      sess->mem->ppstate = ctx->ppstate;
      ctx->ppstate = nullptr;
    }
    if (rows != nullptr) *rows = ctx->rowcount;
  }
  sqlstmtend(ctx);
  return rc;
}
