// The sub-query methods: sqxsubq runs a sub-query's inner plan for the step whose expression needs its
// value, skipping the run when the correlation values are the ones of the last run or a cached result
// exists for them, and reads an IN sub-query only as far as the IN values need; sqxsuba tests an ANY or ALL
// comparison against the sub-query's rows one after another.
#include "sqxsubq.h"

#include <cstring>

#include "sqlcg.h"
#include "sqlplan.h"
#include "sqlrow.h"
#include "sqltprint.h"
#include "sqxcgrun.h"
#include "sqxdisp.h"
#include "sqxdtab.h"
#include "sqxinterp.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kMsgSubaAction = 493;
constexpr int32_t kMsgTwoRows = 494;
constexpr int32_t kMsgCorrValues = 495;
constexpr int32_t kMsgInRow = 496;
constexpr int32_t kMsgChanged = 497;
constexpr int32_t kMsgInReset = 498;
constexpr int32_t kMsgSubqAction = 499;

constexpr int32_t kCells = 10;  // entries of a sub-query's own value stack

// The run state of a sub-query node.
struct subq_t {
  sqx_val_t *cells;         // the value stack the inner plan evaluates on
  int32_t ncells;
  void *savedblk;           // the statement's value stack while the sub-query runs
  int32_t savedcnt;
  int32_t switched;
  int32_t run;              // 0 until the inner plan was first started
  int32_t atend;            // the inner plan was read to its end in this run
  int32_t reslen;           // bytes of the result: the row (value), the column (IN), 0 (EXISTS)
  int32_t intype;           // IN: 1 numeric, 2 character
  int64_t incol;            // IN: the column's offset in the inner row
  char *inval;              // IN: the value converted to the column's form (reslen bytes)
  char *inkey;              // IN: a row's column as a table key
  sqx_dtab_t *intab;        // IN: the rows read so far
  sqx_dtab_t *cache;        // correlation values -> result: the row (value kind), then 1 row found, 0 none
  char *centry;             // the data of a cache entry being stored (reslen + 1 bytes)
  int64_t cached;
  int32_t corrlen;          // bytes of the correlation values in the work buffer
  char *res;                // a value sub-query's own result row
  int64_t nread;            // rows read in this run
  int64_t delivered;
  int64_t runs;
  int64_t reads;
};

// The state of a quantified comparison.
struct suba_t {
  sqx_val_t *cells;
  int32_t ncells;
  void *savedblk;
  int32_t savedcnt;
  int32_t eof;              // the sub-query had no more rows when the comparison was last resumed
};

sqx_step_t *stepof(const sql_node_t *n) { return n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr; }

bool traced(const sql_stmtctx_t *ctx) { return (ctx->opts.optflags & 0x80) != 0 || sqltrace(ctx, "xsubq$") != 0; }

// The step whose rows the correlation values come from: the nearest operator above (a quantified
// comparison's step stands between).
sqx_step_t *callerof(const sqx_step_t *s) {
  sqx_step_t *p = s->parent;
  while (p != nullptr && p->stepnode != nullptr && p->stepnode->code == SQL_SUBA) p = p->parent;
  return p;
}

double missing() {
  double d;
  const uint64_t bits = 0xFFFFFE0000000000ULL;  // the ordinary missing value
  std::memcpy(&d, &bits, 8);
  return d;
}

void setdouble(char *at, double v) { std::memcpy(at, &v, 8); }

// Switches the statement's value stack to the sub-query's own while its inner plan runs, and back.
void switchcells(sql_stmtctx_t *ctx, subq_t *st) {
  if (st->switched != 0) return;
  if (st->cells == nullptr) {
    st->cells = static_cast<sqx_val_t *>(sqlalloc(ctx, sizeof(sqx_val_t) * kCells, 0));
    st->ncells = kCells;
  }
  st->savedblk = ctx->subqblk;
  st->savedcnt = ctx->subqcnt;
  ctx->subqblk = st->cells;
  ctx->subqcnt = st->ncells;
  st->switched = 1;
}
void restorecells(sql_stmtctx_t *ctx, subq_t *st) {
  if (st->switched == 0) return;
  // An inner evaluation that outgrew the area left a larger one: it is kept for the next run.
  if (ctx->subqblk != nullptr && ctx->subqcnt > st->ncells) {
    st->cells = static_cast<sqx_val_t *>(ctx->subqblk);
    st->ncells = ctx->subqcnt;
  }
  ctx->subqblk = st->savedblk;
  ctx->subqcnt = st->savedcnt;
  st->switched = 0;
}

// Sets the output record's columns missing (numbers the missing value, texts blanks).
void setmissing(sqx_step_t *s) {
  if (s->outrec == nullptr) return;
  sqx_keycol_t col{};
  for (int32_t i = 0; i < s->noutcols; ++i) {
    col.length = s->outcols[i].length;
    col.kind = s->outcols[i].type == 2 ? SQL_KIND_CHAR : SQL_KIND_NUM;
    col.offset = s->outcols[i].offset;
    (void)sqlsetmiss(s->outrec, &col, 1);
  }
}

// The place of correlation value i (0-based): the calling step's current row, or the enclosing
// sub-query's own correlation value; *len the bytes there. Null when the value cannot be reached.
const char *corrplace(const sqx_step_t *s, const sql_node_t *node, int32_t i, int32_t *len) {
  const sql_node_t *arg = sqtchild(node, i + 1);
  const sqx_step_t *caller = callerof(s);
  if (arg == nullptr || caller == nullptr) return nullptr;
  if (arg->code == SQL_SYM && arg->symb.bound) {
    const int32_t in = arg->symb.input;
    if (in < 0 || in > 7 || caller->inrecs[in] == nullptr) return nullptr;
    *len = arg->symb.loclen;
    return caller->inrecs[in] + arg->symb.offset;
  }
  if (arg->code == SQL_SYM) {
    // Left unbound below a table source, whose WHERE reads the source's own row: the column there.
    for (int32_t k = 0; k < caller->noutcols && caller->outrec != nullptr; ++k)
      if (caller->outcols[k].sym == arg->symb.sym) {
        *len = caller->outcols[k].length;
        return caller->outrec + caller->outcols[k].offset;
      }
    return nullptr;
  }
  if (arg->code == SQL_SUBP) {
    const sqx_step_t *sq = caller->subqstep;
    const int32_t k = arg->subp.value;
    if (sq == nullptr || sq->workbuf == nullptr || k < 1 || k > sq->ncarcols) return nullptr;
    *len = sq->carcols[k - 1].length;
    return sq->workbuf + sq->carcols[k - 1].offset;
  }
  return nullptr;
}

// Prints the saved correlation values.
void printcorr(const sqx_step_t *s) {
  for (int32_t i = 0; i < s->ncarcols; ++i) {
    const sqx_colent_t &c = s->carcols[i];
    const auto *sym = static_cast<const sql_sym_t *>(c.sym);
    char label[40];
    const int n = sym != nullptr ? (sym->namelen < 32 ? sym->namelen : 32) : 0;
    std::memcpy(label, sym != nullptr ? sym->name : "", static_cast<size_t>(n));
    label[n] = '\0';
    sqlvaltrace(label, s->workbuf + c.offset, c.length, c.type == 2 ? SQL_KIND_CHAR : SQL_KIND_NUM);
  }
}

// The correlation check: every changed value copied into the work buffer. True when one changed.
bool corrcheck(sqx_step_t *s, sql_node_t *node) {
  bool changed = false;
  for (int32_t i = 0; i < s->ncarcols && s->workbuf != nullptr; ++i) {
    const sqx_colent_t &c = s->carcols[i];
    int32_t len = 0;
    const char *from = corrplace(s, node, i, &len);
    if (from == nullptr) continue;
    char *to = s->workbuf + c.offset;
    const int32_t n = len < c.length ? len : c.length;
    if (n <= 0) continue;
    if (std::memcmp(to, from, static_cast<size_t>(n)) == 0) continue;
    std::memcpy(to, from, static_cast<size_t>(n));
    changed = true;
  }
  if (s->ncarcols > 0 && traced(s->stepctx)) {
    xpmsg(SQL_MSGGROUP, kMsgChanged, changed ? "" : "un-");
    xpmsg(SQL_MSGGROUP, kMsgCorrValues);
    printcorr(s);
  }
  return changed;
}

// A number in `len` bytes (its high-order bytes), with -0 made 0 so that equal values are equal keys.
void numkey(char *to, double v, int32_t len) {
  if (v == 0) v = 0;  // -0 is 0
  const int32_t n = len < 8 ? len : 8;
  std::memcpy(to, reinterpret_cast<const char *>(&v) + (8 - n), static_cast<size_t>(n));
}
double widen(const char *at, int32_t len) {
  double v = 0;
  const int32_t n = len < 8 ? len : 8;
  std::memcpy(reinterpret_cast<char *>(&v) + (8 - n), at, static_cast<size_t>(n));
  return v;
}

// The IN value of the calling step converted to the column's form. False when it cannot match any row.
bool invalue(sqx_step_t *s, subq_t *st) {
  sqx_step_t *caller = s->parent;
  sqx_val_t v{};
  bool have = caller != nullptr && sqxinterpinval(caller, &v);
  if (!have && caller != nullptr && caller->cgsqpend != 0 && caller->cgsqval != nullptr) {
    // Generated code hands its operand over as a value record.
    const auto *cv = static_cast<const sqxcg_value_t *>(caller->cgsqval);
    if (cv->type == 2) {
      X_STRING x{};
      std::memcpy(&x, &cv->value, 8);
      v.kind = SQX_VCHAR;
      v.text = cv->text;
      v.c.len = x.curlen;
    } else {
      v.kind = SQX_VNUM;
      v.num = cv->value;
    }
    have = true;
  }
  if (!have) return false;
  if (traced(s->stepctx)) {
    xpprintf("xsubq: IN value is");
    sqxvtrace(&v);
  }
  const int32_t len = st->reslen;
  if (st->intype == 2) {
    if (v.kind != SQX_VCHAR) return false;
    int32_t n = v.text != nullptr ? v.c.len : 0;
    while (n > 0 && v.text[n - 1] == ' ') --n;
    if (n > len) return false;  // longer than any value of the column
    std::memcpy(st->inval, v.text, static_cast<size_t>(n));
    std::memset(st->inval + n, ' ', static_cast<size_t>(len - n));
    return true;
  }
  if (v.kind != SQX_VNUM) return false;
  numkey(st->inval, v.num, len);
  return true;
}

// The IN table key of the inner row's column.
const char *rowkey(const sqx_step_t *qs, subq_t *st) {
  const char *at = qs->outrec + st->incol;
  if (st->intype == 2) return at;
  numkey(st->inkey, widen(at, st->reslen), st->reslen);
  return st->inkey;
}

subq_t *makestate(sqx_step_t *s, sql_node_t *node, sqlp_subq_t *pl) {
  sql_stmtctx_t *ctx = s->stepctx;
  auto *st = static_cast<subq_t *>(sqlalloc(ctx, sizeof(subq_t), 0));
  pl->xstate = st;
  const sqx_step_t *qs = stepof(sqtchild(node, 0));
  switch (pl->kind) {
    case SQLP_SQ_VALUE:
      st->reslen = static_cast<int32_t>(s->reclen > 0 ? s->reclen : 0);
      break;
    case SQLP_SQ_IN:
      if (qs != nullptr && qs->noutcols > 0) {
        st->reslen = qs->outcols[0].length;
        st->intype = qs->outcols[0].type == 2 ? 2 : 1;
        st->incol = qs->outcols[0].offset;
      }
      if (st->reslen <= 0) st->reslen = 8;
      st->inval = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->reslen), 0));
      st->inkey = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->reslen), 0));
      break;
    default:
      break;
  }
  for (int32_t i = 0; i < s->ncarcols; ++i) {
    const int64_t end = s->carcols[i].offset + s->carcols[i].length;
    if (end > st->corrlen) st->corrlen = static_cast<int32_t>(end);
  }
  return st;
}

// Queues the next row of the inner plan: its getrec, then this node's post-getrec.
void readnext(sql_stmtctx_t *ctx, sql_node_t *node) {
  sqxpush(ctx, node, -SQX_GETREC);
  sqxpush(ctx, sqtchild(node, 0), SQX_GETREC);
}

// The result of the run is in place: the value stack goes back to the caller's.
hs_rc_t deliver(sqx_step_t *s, subq_t *st, hs_rc_t rc) {
  restorecells(s->stepctx, st);
  s->eof = 0;
  return rc;
}

// Keeps the finished result of a value or EXISTS run for its correlation values: the result row of a value
// sub-query (its missing values when it gave no row) and whether a row was found. A result without a row
// is kept too, so that a false EXISTS or an empty value sub-query does not run again for the same values.
// False when the table failed.
bool cacheput(sqx_step_t *s, const sqlp_subq_t *pl, subq_t *st, bool found) {
  if (st->cache == nullptr || st->cached >= pl->cachesize) return true;
  int32_t n = 0;
  if (pl->kind == SQLP_SQ_VALUE) {
    n = st->reslen;
    if (st->res != nullptr) std::memcpy(st->centry, st->res, static_cast<size_t>(n));
    else std::memset(st->centry, 0, static_cast<size_t>(n));
  }
  st->centry[n] = found ? 1 : 0;
  if (sqxdput(st->cache, s->workbuf, st->centry) != 0) return false;
  ++st->cached;
  return true;
}

hs_rc_t subx(sqx_step_t *s, sql_node_t *node, sqlp_subq_t *pl, subq_t *st) {
  sql_stmtctx_t *ctx = s->stepctx;
  const int32_t kind = pl->kind;
  const bool quantified = kind == SQLP_SQ_ANY || kind == SQLP_SQ_ALL;
  const bool changed = corrcheck(s, node);
  if (kind == SQLP_SQ_IN && !invalue(s, st)) {
    setdouble(s->outrec, missing());
    s->eof = 0;
    return 0;
  }
  if (changed || st->run == 0) {
    if (st->cache != nullptr) {
      unsigned char *data = nullptr;
      if (sqxdget(st->cache, s->workbuf, &data) == 0) {
        const int32_t found = data[kind == SQLP_SQ_VALUE ? st->reslen : 0];
        if (kind == SQLP_SQ_VALUE && st->res != nullptr) std::memcpy(st->res, data, static_cast<size_t>(st->reslen));
        else setdouble(s->outrec, found != 0 ? 1.0 : missing());
        st->delivered = found;
        s->eof = 0;
        return 0;
      }
    }
    switchcells(ctx, st);
    ++st->runs;
    if (st->run == 0) {
      sql_node_t *input = sqtchild(node, 0);
      readnext(ctx, node);
      sqxpush(ctx, node, -SQX_OPEN);
      sqxpush(ctx, input, SQX_OPEN);
      sqxpush(ctx, input, SQX_INIT);
      st->run = 1;
      if (pl->cachesize > 0 && st->corrlen > 0 && (kind == SQLP_SQ_VALUE || kind == SQLP_SQ_EXISTS)) {
        const int32_t datalen = (kind == SQLP_SQ_VALUE ? st->reslen : 0) + 1;
        st->cache = sqxdcre(ctx, st->corrlen, datalen, s->stepno);
        st->centry = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(datalen), 0));
      }
      return 0;
    }
    if (kind == SQLP_SQ_IN && st->intab != nullptr && sqxdclr(st->intab) == nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgInReset);
      restorecells(ctx, st);
      return SQX_RC_FAIL;
    }
    readnext(ctx, node);
    if (changed || !quantified) {
      st->nread = 0;
      st->atend = 0;
      sqxpush(ctx, sqtchild(node, 0), SQX_REOPN);
    }
    return 0;
  }
  // Unchanged and already run.
  if (kind == SQLP_SQ_IN) {
    if (st->intab != nullptr && sqxdget(st->intab, st->inval, nullptr) == 0) {
      setdouble(s->outrec, 1.0);
      s->eof = 0;
      return 0;
    }
    if (st->atend != 0) {
      setdouble(s->outrec, missing());
      s->eof = 0;
      return 0;
    }
    switchcells(ctx, st);
    readnext(ctx, node);
    return 0;
  }
  if (quantified) {
    switchcells(ctx, st);
    readnext(ctx, node);
    return 0;
  }
  return 0;  // the previous result stands
}

// A row, or the end, from the inner plan.
hs_rc_t postrow(sqx_step_t *s, sql_node_t *node, sqlp_subq_t *pl, subq_t *st, hs_rc_t last) {
  sql_stmtctx_t *ctx = s->stepctx;
  const int32_t kind = pl->kind;
  const sqx_step_t *qs = stepof(sqtchild(node, 0));
  if (last < 0) {
    restorecells(ctx, st);
    return last;
  }
  if (last == SQX_RC_EOF) {
    st->delivered = st->nread;
    if (kind == SQLP_SQ_ANY || kind == SQLP_SQ_ALL) {
      setmissing(s);
      st->atend = 1;
      restorecells(ctx, st);
      s->eof = 1;
      return last;
    }
    if (kind == SQLP_SQ_VALUE && st->nread == 1) {
      if (!cacheput(s, pl, st, true)) {
        restorecells(ctx, st);
        return SQX_RC_FAIL;
      }
      return deliver(s, st, 0);
    }
    setmissing(s);
    st->atend = 1;
    if (st->nread == 0 && (kind == SQLP_SQ_VALUE || kind == SQLP_SQ_EXISTS) && !cacheput(s, pl, st, false)) {
      restorecells(ctx, st);
      return SQX_RC_FAIL;
    }
    return deliver(s, st, 0);
  }
  ++st->nread;
  ++st->reads;
  switch (kind) {
    case SQLP_SQ_VALUE:
      if (st->nread == 1) {
        if (qs != nullptr && qs->outrec != nullptr && st->res != nullptr)
          std::memcpy(st->res, qs->outrec, static_cast<size_t>(st->reslen));
        readnext(ctx, node);  // one more row must not come
        return 0;
      }
      xpmsg(SQL_MSGGROUP, kMsgTwoRows);
      if (s->ncarcols > 0) {
        xpmsg(SQL_MSGGROUP, kMsgCorrValues);
        printcorr(s);
      }
      restorecells(ctx, st);
      return SQX_RC_REPORTED;
    case SQLP_SQ_EXISTS:
      setdouble(s->outrec, 1.0);
      st->delivered = 1;
      if (!cacheput(s, pl, st, true)) {
        restorecells(ctx, st);
        return SQX_RC_FAIL;
      }
      return deliver(s, st, 0);
    case SQLP_SQ_IN: {
      if (qs == nullptr || qs->outrec == nullptr) {
        restorecells(ctx, st);
        return SQX_RC_FAIL;
      }
      if (traced(ctx)) {
        xpprintf("xsubq: next record retrieved was: ");
        sqlvaltrace("", qs->outrec + st->incol, st->reslen, st->intype == 2 ? SQL_KIND_CHAR : SQL_KIND_NUM);
      }
      const char *key = rowkey(qs, st);
      if (st->intab == nullptr || sqxdput(st->intab, key, nullptr) != 0) {
        xpmsg(SQL_MSGGROUP, kMsgInRow);
        restorecells(ctx, st);
        return SQX_RC_FAIL;
      }
      const bool equal = st->intype == 2
                             ? std::memcmp(key, st->inval, static_cast<size_t>(st->reslen)) == 0
                             : sqlcmpval(key, st->inval, st->reslen, st->reslen, SQL_KIND_NUM) == 0;
      if (equal) {
        setdouble(s->outrec, 1.0);
        return deliver(s, st, 0);
      }
      readnext(ctx, node);
      return 0;
    }
    default:
      // The quantified forms: the row goes back to the comparing step.
      st->delivered = st->nread;
      if (qs != nullptr) s->outrec = qs->outrec;
      return deliver(s, st, last);
  }
}

// After the inner plan opened: its record, and the places the result goes.
void opened(sqx_step_t *s, sql_node_t *node, sqlp_subq_t *pl, subq_t *st) {
  sql_stmtctx_t *ctx = s->stepctx;
  sqx_step_t *qs = stepof(sqtchild(node, 0));
  if (qs != nullptr && qs->outrec == nullptr && qs->reclen > 0)
    qs->outrec = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(qs->reclen), 0));
  switch (pl->kind) {
    case SQLP_SQ_VALUE:
      if (st->res == nullptr)
        st->res = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(st->reslen > 0 ? st->reslen : 1), 0));
      s->outrec = st->res;
      break;
    case SQLP_SQ_ANY:
    case SQLP_SQ_ALL:
      if (qs != nullptr) s->outrec = qs->outrec;
      break;
    default:
      break;
  }
}

}  // namespace

hs_rc_t sqxsubq(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *pl = static_cast<sqlp_subq_t *>(s->opstate);
  if (pl == nullptr) {
    pl = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
    pl->kind = SQLP_SQ_VALUE;
    s->opstate = pl;
  }
  auto *st = static_cast<subq_t *>(pl->xstate);
  if (st == nullptr) {
    st = makestate(s, node, pl);
    if (pl->kind == SQLP_SQ_IN) {
      auto *t = static_cast<sqx_dtab_t *>(pl->dtab);
      st->intab = t != nullptr && t->keylen == st->reslen ? t : sqxdcre(ctx, st->reslen, 0, s->stepno);
      pl->dtab = st->intab;
    }
    if ((pl->kind == SQLP_SQ_IN || pl->kind == SQLP_SQ_EXISTS) && s->outrec == nullptr)
      s->outrec = pl->rowbuf != nullptr ? pl->rowbuf : static_cast<char *>(sqlalloc(ctx, 8, 0));
  }
  switch (action) {
    case SQX_SUB_X:
      return subx(s, node, pl, st);
    case -SQX_OPEN:
      opened(s, node, pl, st);
      return last;
    case -SQX_GETREC:
      return postrow(s, node, pl, st, last);
    case SQX_GETREC:
      readnext(ctx, node);
      return last;
    case SQX_CLOSE:
      if (st->run != 0) sqxpush(ctx, sqtchild(node, 0), SQX_CLOSE);
      return last;
    case SQX_TERM:
      if (st->intab != nullptr) (void)sqxddel(st->intab);
      if (st->cache != nullptr) (void)sqxddel(st->cache);
      st->intab = st->cache = nullptr;
      pl->dtab = nullptr;
      return last;
    case SQX_REWIND:
      if (st->run != 0) sqxpush(ctx, sqtchild(node, 0), SQX_REWIND);
      st->nread = 0;
      st->atend = 0;
      return last;
    case -SQX_TERM:
      return 0;
    case SQX_INIT:
    case SQX_OPEN:
      return last;
    default:
      xpmsg(SQL_MSGGROUP, kMsgSubqAction, action);
      return last;
  }
}

int64_t sqxsubqruns(const sql_node_t *node) {
  const sqx_step_t *s = stepof(node);
  const auto *pl = s != nullptr && node->code == SQL_SUBC ? static_cast<const sqlp_subq_t *>(s->opstate) : nullptr;
  const auto *st = pl != nullptr ? static_cast<const subq_t *>(pl->xstate) : nullptr;
  return st != nullptr ? st->runs : -1;
}

int64_t sqxsubqreads(const sql_node_t *node) {
  const sqx_step_t *s = stepof(node);
  const auto *pl = s != nullptr && node->code == SQL_SUBC ? static_cast<const sqlp_subq_t *>(s->opstate) : nullptr;
  const auto *st = pl != nullptr ? static_cast<const subq_t *>(pl->xstate) : nullptr;
  return st != nullptr ? st->reads : -1;
}

// The quantified comparison.
hs_rc_t sqxsuba(int32_t action, sql_node_t *node, hs_rc_t last) {
  sqx_step_t *s = stepof(node);
  sql_stmtctx_t *ctx = s->stepctx;
  auto *pl = static_cast<sqlp_subq_t *>(s->opstate);
  if (pl == nullptr) {
    pl = static_cast<sqlp_subq_t *>(sqlalloc(ctx, sizeof(sqlp_subq_t), 0));
    s->opstate = pl;
  }
  auto *st = static_cast<suba_t *>(pl->xstate);
  if (st == nullptr) {
    st = static_cast<suba_t *>(sqlalloc(ctx, sizeof(suba_t), 0));
    pl->xstate = st;
  }
  if (pl->rowbuf == nullptr) pl->rowbuf = static_cast<char *>(sqlalloc(ctx, 8, 0));
  sql_node_t *cmp = sqtchild(node, 2);
  sql_node_t *test = cmp != nullptr && cmp->code == SQL_CGEN ? sqtchild(cmp, 0) : cmp;
  sql_node_t *subq = sqtchild(test, 1);
  // The answer is in: the result double becomes the step's record and input slot 0.
  auto finish = [&](double v) -> hs_rc_t {
    setdouble(pl->rowbuf, v);
    s->outrec = pl->rowbuf;
    s->inrecs[0] = pl->rowbuf;
    s->eof = 0;
    // An evaluation that outgrew the area left a larger one: it is kept for the next call.
    if (ctx->subqblk != nullptr && ctx->subqcnt > st->ncells) {
      st->cells = static_cast<sqx_val_t *>(ctx->subqblk);
      st->ncells = ctx->subqcnt;
    }
    ctx->subqblk = st->savedblk;
    ctx->subqcnt = st->savedcnt;
    return 0;
  };
  auto decide = [&](int32_t rc) -> hs_rc_t {
    if (rc == SQXSUBQ) return 0;  // the sub-query runs; subqr brings its row
    if (rc < 0) {
      ctx->subqblk = st->savedblk;
      ctx->subqcnt = st->savedcnt;
      return rc;
    }
    const bool all = pl->kind == SQLP_SQ_ALL;
    if (st->eof != 0) return finish(all ? 1.0 : 0.0);
    if (pl->kind == SQLP_SQ_ANY) {
      if (rc == SQXOK) return finish(1.0);
      if (rc == SQXFALSE) {
        sqxpush(ctx, node, SQX_GETREC);  // the next row of the sub-query
        return 0;
      }
      return finish(0.0);
    }
    if (all) {
      if (rc == SQXOK) {
        sqxpush(ctx, node, SQX_GETREC);
        return 0;
      }
      return finish(rc == 1 ? 1.0 : 0.0);
    }
    return finish(0.0);
  };
  switch (action) {
    case SQX_SUB_X: {
      if (st->cells == nullptr) {
        st->cells = static_cast<sqx_val_t *>(sqlalloc(ctx, sizeof(sqx_val_t) * kCells, 0));
        st->ncells = kCells;
      }
      st->savedblk = ctx->subqblk;
      st->savedcnt = ctx->subqcnt;
      ctx->subqblk = st->cells;
      ctx->subqcnt = st->ncells;
      // The comparison sees the calling step's current rows.
      if (const sqx_step_t *caller = s->parent)
        for (int32_t i = 0; i < 8; ++i) s->inrecs[i] = caller->inrecs[i];
      if (s->istate != nullptr) s->statflags &= ~SQX_ST_SUSPENDED;
      s->cgsqpend = 0;
      st->eof = 0;
      sqxpush(ctx, node, SQX_GETREC);
      if (subq != nullptr) sqxpush(ctx, subq, SQX_REWIND);
      return 0;
    }
    case SQX_GETREC:
      st->eof = 0;
      return decide(sqxcgeval(s, cmp));
    case SQX_SUBQR: {
      const sqx_step_t *q = stepof(subq);
      st->eof = q != nullptr ? q->eof : 1;
      return decide(sqxcgparm(s));
    }
    case SQX_CLOSE:
      if (subq != nullptr) sqxpush(ctx, subq, SQX_CLOSE);
      return last;
    case SQX_TERM:
    case SQX_INIT:
    case SQX_OPEN:
      return last;
    default:
      xpmsg(SQL_MSGGROUP, kMsgSubaAction, action);
      return last;
  }
}
