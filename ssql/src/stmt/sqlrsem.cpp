// The statement normalisation walk: NOT pushed into the predicates that have negated forms, signs of
// number literals folded, chained comparisons split, a view's INTO dropped and an INSERT without column
// list given its "*", so that name resolution, the text writer and the view store see one form.
#include "sqlrsem.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "sqlstarutl.h"
#include "sqltprint.h"
#include "sqprslv.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "xpline.h"

namespace {

constexpr int64_t kTraceRslv = 0x40;
constexpr int32_t kMsgBefore = 246;
constexpr int32_t kMsgAfter = 247;
constexpr int32_t kMsgInto = 631;

bool traced(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & kTraceRslv) != 0 || sqltrace(ctx, "rsem") != 0;
}

bool missing(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits >> 48) == 0xffff;
}

// The negated code of a predicate that has one, with the step from the plain to the negated form; 0 for
// any other code.
int32_t negstep(int32_t code) {
  switch (code) {
    case SQL_IN:
    case SQL_BETW:
    case SQL_LIKE:
    case SQL_CONT: return 1;
    case SQL_NIN:
    case SQL_NBTW:
    case SQL_NLKE:
    case SQL_NCON: return -1;
    default: return 0;
  }
}

// Gives the node exactly the children given (null ones left out); the node has no overflow block.
void setkids(sql_node_t *n, sql_node_t *a, sql_node_t *b) {
  std::memset(n->kids, 0, sizeof n->kids);
  n->more = nullptr;
  n->nkids = 0;
  if (a != nullptr) n->kids[n->nkids++] = a;
  if (b != nullptr) n->kids[n->nkids++] = b;
}

// One step of the NOT rules on n; false when n stays as it is.
bool notstep(sql_stmtctx_t *ctx, sql_node_t *n) {
  const bool isnot = n->code == SQL_LNOT;
  sql_node_t *o = sqtchild(n, isnot ? 0 : 1);
  if (o == nullptr || sqtisleaf(o) || o->nkids > SQT_SLOTS) return false;
  if (o->code == SQL_EXST || o->code == SQL_NEXS) {
    n->code = o->code == SQL_EXST ? SQL_NEXS : SQL_EXST;
    setkids(n, sqtchild(o, 0), nullptr);
    sqtfree(ctx, &o);
    return true;
  }
  if (isnot && o->code == SQL_INOT) {
    sql_node_t *p = sqtchild(o, 1);
    if (p == nullptr || sqtisleaf(p) || p->nkids > SQT_SLOTS) return false;
    n->code = p->code;
    setkids(n, sqtchild(o, 0), sqtchild(p, 0));
    sqtfree(ctx, &p);
    sqtfree(ctx, &o);
    return true;
  }
  const int32_t step = negstep(o->code);
  if (step == 0) return false;
  if (isnot) {
    sqtcopy1(o, n);
    n->code = static_cast<int16_t>(n->code + step);
  } else {
    n->code = static_cast<int16_t>(o->code + step);
    sqtsetchild(ctx, n, 1, sqtchild(o, 0));
  }
  sqtfree(ctx, &o);
  return true;
}

void notrules(sql_stmtctx_t *ctx, sql_node_t *n) {
  while ((n->code == SQL_LNOT || n->code == SQL_INOT) && notstep(ctx, n)) {
  }
}

void printtree(sql_stmtctx_t *ctx, int32_t msg, sql_node_t *root) {
  xpmsgn(SQL_MSGGROUP, msg);
  (void)sqltprint(ctx, root);
}

}  // namespace

hs_rc_t sqlrsem(sql_stmtctx_t *ctx, sql_node_t *root) {
  if (root == nullptr) return 0;
  if (traced(ctx)) printtree(ctx, kMsgBefore, root);
  if (root->code == SQL_SINS) {
    sql_node_t *q = sqtchild(root, 0);
    sql_node_t *cols = q != nullptr && !sqtisleaf(q) ? sqtchild(q, 0) : nullptr;
    if (cols != nullptr && cols->code == SQL_OBJ && cols->nkids == 0) sqtsetchild(ctx, cols, 0, sqtnew(ctx, SQL_STAR));
  }
  // Removed INTO clauses and their parents: freed and packed after the walk, so that the walk neither reads
  // a freed node nor loses the child that follows.
  std::vector<sql_node_t *> topack, tofree;
  sqt_walk_t w{ctx, root, -SQT_PRE, 0};
  for (sql_node_t *n = sqtwalk(&w); n != nullptr; n = sqtwalk(&w)) {
    switch (n->code) {
      case SQL_INTO: {
        if (root->code != SQL_VIEW) break;
        sql_node_t *parent = nullptr;
        int32_t index = 0;
        sqtwparent(ctx, &parent, &index);
        if (parent == nullptr) break;
        xpmsgn(SQL_MSGGROUP, kMsgInto);
        ctx->status |= SQL_ST_WARN;
        sqtsetchild(ctx, parent, index, nullptr);
        sqtwreplace(ctx, nullptr);
        tofree.push_back(n);
        topack.push_back(parent);
        break;
      }
      case SQL_ANEG: {
        sql_node_t *lit = sqtchild(n, 0);
        sql_node_t *parent = nullptr;
        int32_t index = 0;
        sqtwparent(ctx, &parent, &index);
        if (lit == nullptr || lit->code != SQL_LITN || parent == nullptr || n->nkids != 1) break;
        if (!missing(lit->litn.value)) lit->litn.value = -lit->litn.value;
        sqtsetchild(ctx, parent, index, lit);
        sqtwreplace(ctx, lit);
        sqtfree(ctx, &n);
        break;
      }
      case SQL_CEQ:
      case SQL_CNE:
      case SQL_CLT:
      case SQL_CLE:
      case SQL_CGT:
      case SQL_CGE:
        if (n->nkids > 2) sqlbinop(ctx, n);
        break;
      case SQL_LNOT:
        if (n->nkids > 0 && sqtchild(n, 0) == nullptr) sqtpack(ctx, n);
        notrules(ctx, n);
        break;
      case SQL_INOT: notrules(ctx, n); break;
      case SQL_EXTR: (void)sqprsem(ctx, n); break;
      default: break;
    }
  }
  for (sql_node_t *p : topack) sqtpack(ctx, p);
  for (sql_node_t *f : tofree) sqtfreetree(ctx, &f);
  if (traced(ctx)) printtree(ctx, kMsgAfter, root);
  return 0;
}
