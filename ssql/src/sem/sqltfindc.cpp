// Finds the entry of a list (a FROM list, the operands of a node) whose table set covers given table bits.
#include "sqltfindc.h"

int32_t sqltfindc(int64_t bits, const sql_node_t *list) {
  if (list == nullptr || sqtisleaf(list)) return -1;
  // A table set is built from 32-bit table bits widened with their sign, so the mask is widened the same
  // way: a bit 31 stands in the high half of both.
  const int64_t mask = static_cast<int64_t>(static_cast<int32_t>(bits));
  for (int32_t i = 0; i < list->nkids; ++i) {
    const sql_node_t *c = sqtchild(list, i);
    if (c != nullptr && c->code != SQL_NULL && (c->tabset & mask) == mask) return i;
  }
  return -1;
}
