// The planner's linked lists of pointer values: cells from the statement pool, the thirteen operations and
// the initialiser of their table.
#include "lstops.h"

#include "sqlctx.h"
#include "xmkpool.h"

namespace {

lst_cell_t *newcell(sql_stmtctx_t *ctx, void *value) {
  auto *c = static_cast<lst_cell_t *>(sqlalloc(ctx, sizeof(lst_cell_t), 0));
  c->value = value;
  c->next = nullptr;
  return c;
}

void release(sql_stmtctx_t *ctx, lst_cell_t *cell) { xmkfree(ctx->stmtpool, cell, sizeof(lst_cell_t)); }

int32_t l_init(lst_cell_t **list) {
  *list = nullptr;
  return 0;
}

int32_t l_destroy(sql_stmtctx_t *ctx, lst_cell_t **list, lst_visit_t visit) {
  lst_cell_t *c = *list;
  *list = nullptr;
  while (c != nullptr) {
    lst_cell_t *next = c->next;
    if (visit != nullptr) visit(ctx, c);
    release(ctx, c);
    c = next;
  }
  return 0;
}

int32_t l_is_empty(const lst_cell_t *list) { return list == nullptr ? 1 : 0; }

int32_t l_push_front(sql_stmtctx_t *ctx, lst_cell_t **list, void *value) {
  lst_cell_t *c = newcell(ctx, value);
  c->next = *list;
  *list = c;
  return 0;
}

int32_t l_push_back(sql_stmtctx_t *ctx, lst_cell_t **list, void *value) {
  lst_cell_t *c = newcell(ctx, value);
  lst_cell_t **p = list;
  while (*p != nullptr) p = &(*p)->next;
  *p = c;
  return 0;
}

int32_t l_insert_after(sql_stmtctx_t *, lst_cell_t **list, lst_cell_t *after, lst_cell_t *cell) {
  if (cell == nullptr) return -1;
  if (after == nullptr) {
    cell->next = *list;
    *list = cell;
  } else {
    cell->next = after->next;
    after->next = cell;
  }
  return 0;
}

int32_t l_pop_front(sql_stmtctx_t *ctx, lst_cell_t **list, void **out) {
  lst_cell_t *c = *list;
  if (c == nullptr) {
    if (out != nullptr) *out = nullptr;
    return -1;
  }
  *list = c->next;
  if (out != nullptr) *out = c->value;
  release(ctx, c);
  return 0;
}

int32_t l_pop_back(sql_stmtctx_t *ctx, lst_cell_t **list, void **out) {
  if (*list == nullptr) {
    if (out != nullptr) *out = nullptr;
    return -1;
  }
  lst_cell_t **p = list;
  while ((*p)->next != nullptr) p = &(*p)->next;
  lst_cell_t *c = *p;
  *p = nullptr;
  if (out != nullptr) *out = c->value;
  release(ctx, c);
  return 0;
}

int32_t l_remove(sql_stmtctx_t *ctx, lst_cell_t **list, lst_cell_t *cell) {
  if (cell == nullptr) return -1;
  for (lst_cell_t **p = list; *p != nullptr; p = &(*p)->next) {
    if (*p == cell) {
      *p = cell->next;
      release(ctx, cell);
      return 0;
    }
  }
  return -1;
}

int32_t l_for_each(const lst_cell_t *list, lst_each_t fn) {
  for (const lst_cell_t *c = list; c != nullptr; c = c->next)
    if (fn(c->value) == -1) return -1;
  return 0;
}

int32_t l_find(lst_cell_t *from, const void *key, lst_cmp_t cmp, lst_cell_t **out) {
  for (lst_cell_t *c = from; c != nullptr; c = c->next) {
    if (cmp(key, c->value) == 0) {
      *out = c;
      return 0;
    }
  }
  *out = nullptr;
  return -1;
}

lst_cell_t *l_next(lst_cell_t *list, lst_cell_t *cell) { return cell == nullptr ? list : cell->next; }

int32_t l_count(const lst_cell_t *list) {
  int32_t n = 0;
  for (const lst_cell_t *c = list; c != nullptr; c = c->next) ++n;
  return n;
}

}  // namespace

void lstopsinit(lst_ops_t *ops) {
  ops->init = l_init;
  ops->destroy = l_destroy;
  ops->is_empty = l_is_empty;
  ops->push_front = l_push_front;
  ops->push_back = l_push_back;
  ops->insert_after = l_insert_after;
  ops->pop_front = l_pop_front;
  ops->pop_back = l_pop_back;
  ops->remove = l_remove;
  ops->for_each = l_for_each;
  ops->find = l_find;
  ops->next = l_next;
  ops->count = l_count;
}
