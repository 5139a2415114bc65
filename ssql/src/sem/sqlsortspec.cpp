// The sort-key descriptor of an ordering list: the keys an ordered read or a sort asks for, as signed column
// numbers, in the form of a member's sort information.
#include "sqlsortspec.h"

#include <cstring>

#include "sqlsym.h"
#include "xmkpool.h"

sql_sortinfo_t *sqlsortspec(sql_stmtctx_t *ctx, const sql_node_t *list) {
  if (list == nullptr || sqtisleaf(list) || list->nkids <= 0) return nullptr;
  const int32_t n = list->nkids;
  auto *keys = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * static_cast<size_t>(n), 0));
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *e = sqtchild(list, i);
    if (e == nullptr) continue;
    const bool desc = e->code == SQL_DESC;
    const sql_node_t *key = e->code == SQL_ASC || desc ? sqtchild(e, 0) : e;
    const sql_sym_t *s = key != nullptr && key->code == SQL_SYM ? sqlsymof(key) : nullptr;
    if (s == nullptr || s->kind != SYM_VAR || s->ordinal == 0) {
      xmkfree(ctx->stmtpool, keys, -1);
      return nullptr;
    }
    keys[k++] = desc ? -s->ordinal : s->ordinal;
  }
  if (k == 0) {
    xmkfree(ctx->stmtpool, keys, -1);
    return nullptr;
  }
  auto *spec = static_cast<sql_sortinfo_t *>(sqlalloc(ctx, sizeof(sql_sortinfo_t), 0));
  sqlengname(ctx, spec->name);
  spec->nkeys = k;
  spec->keys = keys;
  return spec;
}
