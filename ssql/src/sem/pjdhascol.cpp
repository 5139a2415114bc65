// Whether an operator's select list delivers a given column.
#include "pjdhascol.h"

#include "sqlsym.h"

int pjdhascol(const sql_node_t *op, const sql_node_t *leaf) {
  if (op == nullptr || leaf == nullptr || leaf->code != SQL_SYM) return 0;
  // Any table bit of the leaf outside the operator's set rules it out: leaf 0b100 against operator
  // 0b011 leaves 0b100.
  if ((leaf->tabset & ~op->tabset) != 0) return 0;
  const sql_sym_t *s = sqlsymof(leaf);
  const sql_node_t *list = sqtchild(op, 0);
  if (s == nullptr || list == nullptr) return 0;
  for (int32_t k = 0; k < list->nkids; ++k) {
    const sql_node_t *e = sqtchild(list, k);
    // An ASGN is judged by its name in child 0; a column used inside its expression does not count
    // as delivered.
    if (e != nullptr && e->code == SQL_ASGN) e = sqtchild(e, 0);
    if (e == nullptr || e->code != SQL_SYM) continue;
    const sql_sym_t *t = sqlsymof(e);
    if (t != nullptr && t->tabbit == s->tabbit && t->ordinal == s->ordinal && t->kind == s->kind) return 1;
  }
  return 0;
}
