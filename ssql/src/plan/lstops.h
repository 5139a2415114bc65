// The planner's singly linked lists of pointer values: the cell record and the operation table that
// `lstopsinit` fills once, handed by pointer to every pass that keeps a work list. Cells come from the
// statement pool; running out of memory aborts the statement.
#pragma once

#include <cstdint>

struct sql_stmtctx_t;

// One cell: its value and the next cell. A list is the pointer to its first cell; the empty list is null.
struct lst_cell_t {
  void *value;
  lst_cell_t *next;
};

// Visitor of destroy: the context and each cell, before the cell goes.
using lst_visit_t = void (*)(sql_stmtctx_t *ctx, lst_cell_t *cell);
// Function of for_each: the value of a cell; -1 stops the walk.
using lst_each_t = int32_t (*)(void *value);
// Comparison of find: the key and a cell's value; 0 when they match.
using lst_cmp_t = int32_t (*)(const void *key, const void *value);

// The list operations in slot order. Results are 0 for success and -1 for failure unless stated.
struct lst_ops_t {
  // 0: the list becomes empty.
  int32_t (*init)(lst_cell_t **list);
  // 1: calls the visitor (when given) on every cell, releases every cell and leaves the list empty.
  int32_t (*destroy)(sql_stmtctx_t *ctx, lst_cell_t **list, lst_visit_t visit);
  // 2: 1 for the empty list, else 0.
  int32_t (*is_empty)(const lst_cell_t *list);
  // 3: a new cell at the front.
  int32_t (*push_front)(sql_stmtctx_t *ctx, lst_cell_t **list, void *value);
  // 4: a new cell after the last one.
  int32_t (*push_back)(sql_stmtctx_t *ctx, lst_cell_t **list, void *value);
  // 5: links a caller-made cell after `after`, or at the front when `after` is null; -1 for a null cell.
  // The cell is released like the others later, so it comes from the statement pool (sqlalloc).
  int32_t (*insert_after)(sql_stmtctx_t *ctx, lst_cell_t **list, lst_cell_t *after, lst_cell_t *cell);
  // 6: unlinks and releases the first cell, its value to out; -1 when empty.
  int32_t (*pop_front)(sql_stmtctx_t *ctx, lst_cell_t **list, void **out);
  // 7: unlinks and releases the last cell, its value to out; null and -1 when empty.
  int32_t (*pop_back)(sql_stmtctx_t *ctx, lst_cell_t **list, void **out);
  // 8: unlinks and releases that cell; -1 when it is not in the list.
  int32_t (*remove)(sql_stmtctx_t *ctx, lst_cell_t **list, lst_cell_t *cell);
  // 9: fn on the value of every cell in order; -1 as soon as fn answers -1.
  int32_t (*for_each)(const lst_cell_t *list, lst_each_t fn);
  // 10: from the given cell onward, the first cell whose value cmp matches with the key goes to out (null
  // and -1 when none).
  int32_t (*find)(lst_cell_t *from, const void *key, lst_cmp_t cmp, lst_cell_t **out);
  // 11: the cell after `cell`, or the first cell when `cell` is null; null at the end.
  lst_cell_t *(*next)(lst_cell_t *list, lst_cell_t *cell);
  // 12: the number of cells.
  int32_t (*count)(const lst_cell_t *list);
};

// Fills the table with the list operations.
void lstopsinit(lst_ops_t *ops);
