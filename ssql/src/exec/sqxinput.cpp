// Plan-node routines: the base symbol of an alias chain and a node's input past a filter.
#include "sqxinput.h"

#include "sqlsym.h"
#include "sqtnode.h"

int32_t sqxsymbase(sql_sym_t *sym, sql_node_t **ref, sql_sym_t **base) {
  sql_node_t *last = nullptr;
  while (sym != nullptr && sym->kind == SYM_ASGN) {
    sql_node_t *e = sym->tmp.expr;
    if (e == nullptr || e->code != SQL_SYM) {
      *ref = last;
      *base = sym;
      return 0;
    }
    last = e;
    sym = sqlsymof(e);
  }
  *ref = last;
  *base = sym;
  return 1;
}

sql_node_t *sqxinput(sql_node_t *node, int32_t k) {
  if (node == nullptr || k < 0 || sqtisleaf(node)) return nullptr;
  sql_node_t *in = sqtchild(node, 1);
  if (in == nullptr) return nullptr;
  if (in->code == SQL_FROM) in = sqtchild(in, k);
  else if (k != 0) return nullptr;
  if (in != nullptr && in->code == SQL_FIL) in = sqtchild(in, 1);
  return in;
}
