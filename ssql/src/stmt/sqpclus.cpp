// The cluster and distributed-cluster statements: each handler checks and reshapes its operands (table
// leaves and, for the distributed create and add, the list of member paths) and hands one cluster operation
// to the engine of the cluster's library.
#include "sqpclus.h"

#include <cstring>
#include <vector>

#include "sqlctx.h"
#include "sqtnode.h"
#include "xhlreq.h"

namespace {

constexpr hs_rc_t kBadOperand = hs_rc(0x80040070);
constexpr hs_rc_t kNoMemory = hs_rc(0x80010003);

constexpr int32_t kCreate = 1, kAdd = 2, kUndo = 4, kRemove = 8, kReplace = 16;

// A table operand as the call takes it: the libref and the name in a blank-filled 32-byte field.
struct operand_t {
  const sql_tablleaf_t *t = nullptr;
  char name[32];
};

bool table(const sql_node_t *n, operand_t *o) {
  if (n == nullptr || n->code != SQL_TABL) return false;
  o->t = &n->tabl;
  std::memset(o->name, ' ', sizeof o->name);
  const int32_t len = n->tabl.namelen < 0 ? 0 : (n->tabl.namelen > 32 ? 32 : n->tabl.namelen);
  std::memcpy(o->name, n->tabl.name, static_cast<size_t>(len));
  return true;
}

bool samelib(const operand_t &a, const operand_t &b) { return std::memcmp(a.t->libref, b.t->libref, 8) == 0; }

// The cluster's own option text, when it has one.
const char *options(const operand_t &cluster) {
  return cluster.t->opttext != nullptr && cluster.t->optlen > 0 ? cluster.t->opttext : nullptr;
}

hs_rc_t fail(sql_stmtctx_t *ctx, hs_rc_t rc) {
  ctx->status |= SQL_ST_ERROR;
  ctx->lastrc = rc;
  return rc;
}

hs_rc_t done(sql_stmtctx_t *ctx, hs_rc_t rc) { return rc != 0 ? fail(ctx, rc) : 0; }

void begin(sql_stmtctx_t *ctx) {
  ctx->status = 0;
  ctx->lastrc = 0;
}

// CLUSTER CREATE, ADD and REMOVE: cluster and member at the children given, in one library.
hs_rc_t clus(sql_stmtctx_t *ctx, int32_t clusterat, int32_t memberat, int32_t op) {
  begin(ctx);
  operand_t cluster, member;
  if (!table(sqtchild(ctx->stmt, clusterat), &cluster) || !table(sqtchild(ctx->stmt, memberat), &member) ||
      !samelib(cluster, member))
    return fail(ctx, kBadOperand);
  return done(ctx, xhlclus(cluster.t->libref, cluster.name, member.name, op,
                           op == kCreate ? options(cluster) : nullptr));
}

// DISTRIBUTED CLUSTER CREATE and ADD: the list of member paths goes as NUL-separated items, with its
// length and the one NUL byte added.
hs_rc_t dclus(sql_stmtctx_t *ctx, int32_t op) {
  begin(ctx);
  operand_t cluster, member;
  const sql_node_t *lit = sqtchild(ctx->stmt, 2);
  if (!table(sqtchild(ctx->stmt, 0), &cluster) || !table(sqtchild(ctx->stmt, 1), &member) || lit == nullptr ||
      lit->code != SQL_LITC)
    return fail(ctx, kBadOperand);
  const int32_t len = lit->litc.length < 0 ? 0 : lit->litc.length;
  std::vector<char> list;
  try {
    list.assign(static_cast<size_t>(len) + 1, '\0');
  } catch (const std::bad_alloc &) {
    return fail(ctx, kNoMemory);
  }
  if (len > 0) std::memcpy(list.data(), lit->litc.text, static_cast<size_t>(len));
  for (char &c : list)
    if (c == ',') c = '\0';
  return done(ctx, xhldclus(cluster.t->libref, cluster.name, member.name, list.data(), len + 1, op,
                            op == kCreate ? options(cluster) : nullptr));
}

}  // namespace

hs_rc_t sqpclcre(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return clus(ctx, 0, 1, kCreate); }
hs_rc_t sqpcladd(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return clus(ctx, 0, 1, kAdd); }
hs_rc_t sqpclrem(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return clus(ctx, 1, 0, kRemove); }

hs_rc_t sqpclund(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  begin(ctx);
  operand_t cluster;
  if (!table(sqtchild(ctx->stmt, 0), &cluster)) return fail(ctx, kBadOperand);
  return done(ctx, xhlclus(cluster.t->libref, cluster.name, nullptr, kUndo, nullptr));
}

hs_rc_t sqpclrep(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  begin(ctx);
  operand_t old, repl, cluster;
  if (!table(sqtchild(ctx->stmt, 0), &old) || !table(sqtchild(ctx->stmt, 1), &repl) ||
      !table(sqtchild(ctx->stmt, 2), &cluster) || !samelib(old, cluster) || !samelib(repl, cluster))
    return fail(ctx, kBadOperand);
  return done(ctx, xhlclrep(cluster.t->libref, cluster.name, old.name, repl.name, kReplace, nullptr));
}

hs_rc_t sqpdclcre(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return dclus(ctx, kCreate); }
hs_rc_t sqpdcladd(sql_stmtctx_t *ctx, hp_sqlsess_t *) { return dclus(ctx, kAdd); }

hs_rc_t sqpdclund(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  begin(ctx);
  operand_t cluster;
  if (!table(sqtchild(ctx->stmt, 0), &cluster)) return fail(ctx, kBadOperand);
  return done(ctx, xhldclus(cluster.t->libref, cluster.name, nullptr, nullptr, 0, kUndo, nullptr));
}

hs_rc_t sqpdclrem(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  begin(ctx);
  operand_t cluster, member;
  if (!table(sqtchild(ctx->stmt, 1), &cluster) || !table(sqtchild(ctx->stmt, 0), &member))
    return fail(ctx, kBadOperand);
  return done(ctx, xhldclus(cluster.t->libref, cluster.name, member.name, nullptr, 0, kRemove, nullptr));
}
