// Tree edits and temporaries of the semantic phases: conditions ANDed in, subtrees replaced by copies,
// temporary names and named temporaries, the error listing's name lists, set operator texts and the
// aggregate reference check.
#include "sqtedit.h"

#include <cstring>

#include "sqlsym.h"
#include "sqlvalue.h"
#include "sqtwalk.h"
#include "vvexit.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

// The temporary-name limit's message (group 0).
constexpr int32_t kMsgTmpNames = 1500;

// The source of an edit: the parent itself for index -1, else its child.
sql_node_t *sourceof(sql_node_t *parent, int32_t index) {
  if (parent == nullptr) return nullptr;
  return index == -1 ? parent : sqtchild(parent, index);
}

// A deep copy whose inner nodes carry no attached record and no extra pointer; missing children stay
// missing.
sql_node_t *replcopy(sql_stmtctx_t *ctx, const sql_node_t *src) {
  sql_node_t *copy = sqtnew(ctx, src->code);
  sqtcopy1(src, copy);
  if (src->code <= SQT_LEAFMAX) return copy;
  copy->nkids = 0;
  copy->data = nullptr;
  std::memset(copy->kids, 0, sizeof copy->kids);
  copy->more = nullptr;
  for (int32_t i = 0; i < src->nkids; ++i) {
    const sql_node_t *c = sqtchild(src, i);
    sqtsetchild(ctx, copy, i, c != nullptr ? replcopy(ctx, c) : nullptr);
  }
  return copy;
}

// A named temporary's SYM node (not yet placed).
sql_node_t *tmpsym(sql_stmtctx_t *ctx, sql_node_t *expr, const char *name, int32_t namelen) {
  sql_node_t *n = sqtnew(ctx, SQL_ANAM);
  n->name.seqno = sqlnameseq(ctx);
  if (name == nullptr) {
    name = sqltmpname(ctx, 'A');
    namelen = SQL_TMPNAMELEN;
  }
  const int32_t len = namelen < 0 ? 0 : (namelen > 32 ? 32 : namelen);
  std::memcpy(n->name.name, name, static_cast<size_t>(len));
  n->name.namelen = static_cast<int16_t>(len);
  sqlsymtmp(ctx, n, expr, nullptr, 0, nullptr, nullptr, 0);
  n->symb.ref |= SQL_SYMREF_TEMP;
  return n;
}

bool isquery(const sql_node_t *n) { return n->code >= SQL_STLO && n->code <= SQL_STHI; }

// A SYM leaf that answers the check at once: 1 an aggregate result or a named expression that refers to
// one, 0 otherwise.
int symrefs(sql_stmtctx_t *ctx, const sql_node_t *leaf) {
  const sql_sym_t *s = sqlsymof(leaf);
  if (s == nullptr) return 0;
  if (s->kind == SYM_AGGR) return 1;
  if (s->kind == SYM_ASGN && s->tmp.expr != nullptr) return sqlrefchk(ctx, s->tmp.expr);
  return 0;
}

}  // namespace

void sqtandin(sql_stmtctx_t *ctx, sql_node_t *srcparent, int32_t srcindex, sql_node_t *target,
              int32_t tgtindex) {
  sql_node_t *src = sourceof(srcparent, srcindex);
  if (src == nullptr || src->code == SQL_NULL) return;
  sql_node_t *old = sqtchild(target, tgtindex);
  if (old == nullptr || old->code == SQL_NULL) {
    sqtsetchild(ctx, target, tgtindex, src);
  } else {
    sql_node_t *land = old;
    if (old->code != SQL_LAND) {
      land = sqtnew(ctx, SQL_LAND);
      sqtsetchild(ctx, land, -1, old);
      sqtsetchild(ctx, target, tgtindex, land);
    }
    if (src->code == SQL_LAND) {
      for (int32_t i = 0; i < src->nkids; ++i) {
        sql_node_t *c = sqtchild(src, i);
        if (c != nullptr && c->code != SQL_NULL) sqtsetchild(ctx, land, -1, c);
      }
      sqtfree(ctx, &src);
    } else {
      sqtsetchild(ctx, land, -1, src);
    }
  }
  if (srcindex != -1) sqtsetchild(ctx, srcparent, srcindex, nullptr);
}

void sqtrepl(sql_stmtctx_t *ctx, sql_node_t *srcparent, int32_t srcindex, sql_node_t *target, int32_t tgtindex) {
  const sql_node_t *src = sourceof(srcparent, srcindex);
  // The copy is made before the target's subtree goes, so a source inside that subtree is still whole.
  sql_node_t *copy = src != nullptr ? replcopy(ctx, src) : nullptr;
  sql_node_t *old = sqtchild(target, tgtindex);
  if (old != nullptr) sqtfreetree(ctx, &old);
  sqtsetchild(ctx, target, tgtindex, copy);
}

const char *sqltmpname(sql_stmtctx_t *ctx, char letter) {
  if (ctx->tmpcount >= SQL_TMPMAX) {
    ctx->status |= SQL_ST_ERROR | SQL_ST_BUG;
    xpmsg(0, kMsgTmpNames, SQL_TMPMAX);
    hsraise(SQL_RC_TMPNAMES);
  }
  ++ctx->tmpcount;
  char *n = ctx->namebuf;
  std::memcpy(n, "#TEM", 4);
  n[4] = letter;
  sqlitoa(ctx->tmpcount + 1000, 3, n + 5);
  return n;
}

sql_node_t *sqltmpnode(sql_stmtctx_t *ctx, sql_node_t *expr, const char *name, int32_t namelen,
                       sql_node_t *parent, int32_t index) {
  sql_node_t *n = tmpsym(ctx, expr, name, namelen);
  if (parent != nullptr) sqtsetchild(ctx, parent, index, n);
  return n;
}

sql_node_t *sqltmpasgn(sql_stmtctx_t *ctx, sql_node_t *expr, const char *name, int32_t namelen,
                       sql_node_t *parent, int32_t index) {
  sql_node_t *n = tmpsym(ctx, expr, name, namelen);
  sql_node_t *a = sqtnew(ctx, SQL_ASGN);
  sqtsetchild(ctx, a, 0, n);
  sqtsetchild(ctx, a, 1, expr);
  if (parent != nullptr) sqtsetchild(ctx, parent, index, a);
  return n;
}

void sqlnamelist_add(sql_stmtctx_t *ctx, const char *name, int32_t namelen, sql_namelist_t **head) {
  ctx->status |= SQL_ST_ERROR;
  sql_namelist_t **at = head;
  for (; *at != nullptr; at = &(*at)->next) {
    const int32_t c = zbcmp((*at)->name, (*at)->namelen, name, namelen);
    if (c == 0) return;
    if (c > 0) break;
  }
  auto *e = static_cast<sql_namelist_t *>(sqlalloc(ctx, sizeof(sql_namelist_t), 0));
  const int32_t len = namelen < 0 ? 0 : (namelen > 0x7fff ? 0x7fff : namelen);
  e->name = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(len) + 1, 0));
  std::memcpy(e->name, name, static_cast<size_t>(len));
  e->namelen = static_cast<int16_t>(len);
  e->next = *at;
  *at = e;
}

const char *sqlsetopname(int32_t code) {
  switch (code) {
    case SQL_UNIO: return "UNION";
    case SQL_UALL: return "UNION ALL";
    case SQL_XCPT: return "EXCEPT";
    case SQL_XALL: return "EXCEPT ALL";
    case SQL_NSCT: return "INTERSECT";
    case SQL_NALL: return "INTERSECT ALL";
    case SQL_OTRU: return "OUTER UNION";
    default: return "***UNKNOWN SET OPERATOR***";
  }
}

int sqlrefchk(sql_stmtctx_t *ctx, sql_node_t *expr) {
  if (expr == nullptr) return 0;
  if (expr->code == SQL_SYM) return symrefs(ctx, expr);
  if (expr->code <= SQT_LEAFMAX) return 0;
  sqt_walk_t w{ctx, expr, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (isquery(n)) {
      sqtwskip(ctx);
      continue;
    }
    if (n->code == SQL_SYM && symrefs(ctx, n) != 0) {
      sqtwpop(ctx);
      return 1;
    }
  }
  return 0;
}
