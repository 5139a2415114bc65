// The order of a table source: what its step may promise, the table's stored sort order (the columns it is
// kept sorted by, as far as the source selects them) or distinct rows through a unique index.
#include "sqlpadornsrc.h"

#include <cstring>
#include <vector>

#include "sqlplansup.h"
#include "sqlsym.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxstep.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"

namespace {

constexpr int64_t kJoinWhereOneThread = 0x400;   // JOINWH1THR
constexpr int64_t kSortedTableOrder = 0x2000000;  // SRTDTBLORDR

sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (s == nullptr || std::memcmp(s->steptag, "QxSt", 4) != 0) return nullptr;
  return s;
}

sql_sym_t *itemsym(const sql_node_t *item) {
  if (item != nullptr && item->code == SQL_ASGN) item = sqtchild(item, 0);
  return item != nullptr && item->code == SQL_SYM ? sqlsymof(item) : nullptr;
}

void append(sqlp_plan_t *plan, sqx_step_t *s, sql_sym_t *sym, int32_t dir) {
  auto *k = static_cast<sqlp_ordkey_t *>(sqlalloc(plan->ctx, sizeof(sqlp_ordkey_t), 0));
  k->sym = sym;
  k->dir = dir;
  k->pos = s->nord + 1;
  plan->lst.push_back(plan->ctx, &s->ord, k);
  ++s->nord;
}

void clearord(sqx_step_t *s) {
  s->ord = nullptr;
  s->nord = 0;
  s->ordflags = 0;
}

// Distinct rows through a unique index over exactly the selected columns: every select-list column, no
// direction, order flags 1. Without such an index the step promises nothing.
void distinctorder(sqlp_plan_t *plan, sql_node_t *node, sqx_step_t *s, const sql_tabref_t *ref) {
  clearord(s);
  if (sqlidxmatch(node, ref) == 0) return;
  const sql_node_t *list = sqtchild(node, 0);
  for (int32_t k = 0; list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k)
    if (sql_sym_t *sym = itemsym(sqtchild(list, k))) append(plan, s, sym, -1);
  if (s->nord > 0) s->ordflags = 1;
}

}  // namespace

int32_t sqlpadornsrc(sqlp_plan_t *plan, sql_node_t *node) {
  sqx_step_t *s = stepof(node);
  const sql_node_t *tabl = sqtchild(node, 1);
  auto *ref = tabl != nullptr && tabl->code == SQL_TABL ? static_cast<sql_tabref_t *>(tabl->tabl.tabref) : nullptr;
  if (s == nullptr || ref == nullptr) return 0;
  const bool where = sqtchild(node, 2) != nullptr || sqtchild(node, 3) != nullptr;
  const sql_sortinfo_t *spec = ref->sortinfo;
  // 1. Not kept sorted.
  if ((ref->flags & SQL_TREF_ORDERED) == 0 || spec == nullptr) {
    distinctorder(plan, node, s, ref);
    return 0;
  }
  // 2. Kept sorted, with indexes, and filtered: the stored order is not relied on.
  if (ref->keys != nullptr && where) {
    ref->flags &= ~SQL_TREF_ORDERED;
    distinctorder(plan, node, s, ref);
    return 0;
  }
  // 3. The server's own engine filters the rows of a sorted table in parallel unless told to keep the
  // stored order with a single-threaded WHERE.
  int64_t a71 = 0;
  if (ref->member != nullptr && xoinfo(ref->member, 71, &a71) != 0) a71 = 0;
  if ((where || a71 != 0) && std::memcmp(spec->name, "VORNENG ", 8) == 0) {
    sql_stmtctx_t *ctx = plan->ctx;
    sql_node_t *up1 = nullptr, *up2 = nullptr;
    int32_t i1 = 0, i2 = 0;
    sqtwup(ctx, 1, &up1, &i1);
    sqtwup(ctx, 2, &up2, &i2);
    const bool feeds = (up1 != nullptr && up1->code == SQL_FROM) || (up2 != nullptr && up2->code == SQL_AGGR) ||
                       (up1 != nullptr && up1->code == SQL_FIL && up2 != nullptr && up2->code == SQL_FROM);
    const bool note = (ctx->opts.optflags & SQL_OPT_VERBOSE) != 0 || sqltrace(ctx, "adornsrc$") != 0;
    const auto nl = static_cast<int32_t>(ref->namelen);
    if ((ctx->opts.optflags2 & kSortedTableOrder) != 0 || feeds) {
      if ((ctx->opts.optflags2 & kJoinWhereOneThread) == 0 && feeds) {
        if (note) xpprintf("%3zSortedvornwhere on table %.*s, use parallel where with orderby", nl, ref->name);
        ref->flags &= ~SQL_TREF_ORDERED;
        distinctorder(plan, node, s, ref);
        return 0;
      }
      if (note) xpprintf("%3zSortedvornwhere on table %.*s, use single threaded where", nl, ref->name);
      if (ref->member != nullptr) (void)xowhmode(ref->member, 1);
    } else if (note) {
      xpprintf("%3zSortedvornwhere on table %.*s, use parallel where with NO orderby", nl, ref->name);
    }
  }
  // 4. The sort descriptor's keys as far as the source selects them, in order.
  clearord(s);
  const sql_node_t *list = sqtchild(node, 0);
  for (int32_t i = 0; i < spec->nkeys && spec->keys != nullptr; ++i) {
    const int32_t key = spec->keys[i];
    const int32_t col = key < 0 ? -key : key;
    sql_sym_t *found = nullptr;
    for (int32_t k = 0; found == nullptr && list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k) {
      sql_sym_t *sym = itemsym(sqtchild(list, k));
      if (sym != nullptr && sym->ordinal == col) found = sym;
    }
    if (found == nullptr) break;
    append(plan, s, found, key > 0 ? 1 : 2);
  }
  // 5. The order flags.
  char eng[8];
  (void)sqlengname(plan->ctx, eng);
  const bool same = std::memcmp(spec->name, eng, 8) == 0;
  const int32_t k = s->nord, big = spec->nkeys;
  int32_t flags = 0;
  bool rule = true;
  if (big > 0 && k == big && (spec->flags & 0x80) != 0) {
    flags = same ? 3 : 1;
  } else if ((spec->flags & 0x40) != 0) {
    int64_t count = 0;
    if (ref->member == nullptr || xoinfo(ref->member, 4, &count) < 0) {
      rule = false;
      if (same) flags = 2;
    } else {
      if (same) flags = 2;
      if (k == count) flags |= 1;
    }
  } else if (same) {
    flags = 2;
  }
  if (rule && (flags & 2) != 0) flags |= (ref->flags & SQL_TREF_ORDKIND8) == 0 ? 0x20 : 0x10;
  s->ordflags = k > 0 ? flags : 0;
  std::memcpy(s->engname, spec->name, 8);
  // 6. Distinct as well when a unique index has exactly the sort descriptor's keys.
  if ((s->ordflags & 1) == 0 && k == big && k > 0 && sqlidxmatch(node, ref) != 0) s->ordflags |= 1;
  return 0;
}
