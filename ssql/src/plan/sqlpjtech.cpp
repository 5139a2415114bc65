// The join technique choice: which executor method runs each two-input join (step loop, merge, hash or
// parallel join), the keys of an equijoin, the order a merge join delivers, and the hash join admission
// with its table sized from the work pages. Every decision is explained under the trace word "why_join$".
#include "sqlpjtech.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sqlplansup.h"
#include "sqlprep.h"
#include "sqlpsimp.h"
#include "sqltprint.h"
#include "sqlsym.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xpline.h"

namespace {

constexpr int32_t kMsgCartesian = 622;  // a join without an equality: step loop, once a statement
constexpr int32_t kMsgHash = 627;       // a hash join was chosen
constexpr int32_t kMsgToHash = 671;     // a merge join became a hash join
constexpr int32_t kMsgIdxState = 232;   // the index join state could not be made
// Used when the service vector supplies no page-size function. Sizing takes 8 bytes off it, while
// the spill page probes ask for the full amount.
constexpr int64_t kHashPage = 65523;    // usable bytes of the default hash page
constexpr int64_t kStash = 102400;      // the probe pool's first block
constexpr int64_t kJoinFull = 0x2;      // step flag of a full outer join
constexpr int64_t kJoinOneSided = 0x1;  // step flag of a left or right outer join

// The data field of a node is trusted as a step only when it carries the QxSt tag. Callers
// therefore have to handle null for leaves, for nodes without a step and for data of another kind.
sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (s == nullptr || std::memcmp(s->steptag, "QxSt", 4) != 0) return nullptr;
  return s;
}

// The name is cut at 8 bytes and the rest of the field is zero, so methodis can compare it without
// a terminator. A slot outside the method table leaves the name set and the method pointer null.
void setmethod(sql_stmtctx_t *ctx, sqx_step_t *s, const char *name, int32_t slot) {
  std::memset(s->methname, 0, sizeof s->methname);
  std::memcpy(s->methname, name, std::strlen(name) < 8 ? std::strlen(name) : 8);
  s->method = slot >= SQX_SLOT_FIRST && slot < SQX_SLOT_FIRST + SQX_SLOT_COUNT ? ctx->methods[slot - SQX_SLOT_FIRST]
                                                                               : nullptr;
}

bool methodis(const sqx_step_t *s, const char *name) {
  return s != nullptr && std::strncmp(s->methname, name, sizeof s->methname) == 0;
}

bool traceplan(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PLAN) != 0 || sqltrace(ctx, "plan$") != 0;
}

sql_sym_t *opsym(const sql_node_t *n) { return n != nullptr && n->code == SQL_SYM ? sqlsymof(n) : nullptr; }

// Names are compared by length and bytes, without regard to the table. A null on either side
// counts as different, so two operands that are not column symbols do not look like a repeated
// key.
bool samename(const sql_sym_t *a, const sql_sym_t *b) {
  return a != nullptr && b != nullptr && a->namelen == b->namelen &&
         std::memcmp(a->name, b->name, static_cast<size_t>(a->namelen)) == 0;
}

// An AND slot with no member disappears, one with a single member is replaced by it.
void simplify(sql_stmtctx_t *ctx, sql_node_t *node, int32_t slot) {
  sql_node_t *w = sqtchild(node, slot);
  // A bare condition is left as it stands, so callers may run this on a slot in any state. The AND
  // is packed first because the member count is meaningful only without holes.
  if (w == nullptr || w->code != SQL_LAND) return;
  sqtpack(ctx, w);
  if (w->nkids == 0) {
    sqtfree(ctx, &w);
    sqtsetchild(ctx, node, slot, nullptr);
  } else if (w->nkids == 1) {
    sql_node_t *only = sqtchild(w, 0);
    // The surviving member is taken out of the AND before the AND is freed, and goes into the
    // parent slot last. Freeing first would risk the member going with its old parent.
    sqtsetchild(ctx, w, 0, nullptr);
    w->nkids = 0;
    sqtfree(ctx, &w);
    sqtsetchild(ctx, node, slot, only);
  }
}

// Holes in the middle stay, because the child number carries the meaning: 1 is the input pair, 2
// the residual WHERE, 3 the keys and 4 the join kind.
void trim(sql_node_t *node) {
  while (node->nkids > 0 && sqtchild(node, node->nkids - 1) == nullptr) --node->nkids;
}

// Whether the symbol is an item of the node's select list.
bool selected(const sql_node_t *node, const sql_sym_t *sym) {
  const sql_node_t *list = sqtchild(node, 0);
  for (int32_t k = 0; sym != nullptr && list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k) {
    const sql_node_t *item = sqtchild(list, k);
    // A computed item counts by the symbol it assigns to. The match is by symbol address, not by
    // name as in samename.
    if (item != nullptr && item->code == SQL_ASGN) item = sqtchild(item, 0);
    if (opsym(item) == sym) return true;
  }
  return false;
}

// Step 4: the key description of an equijoin; conditions that repeat a key column leave the keys.
sqlp_keyinfo_t *makekeys(sqlp_plan_t *plan, sql_node_t *join) {
  // The join must have a key slot (child 3), since it is read without a test; sqlpjtech checks
  // this first. On return the slot holds exactly the conditions listed in the key description.
  sql_stmtctx_t *ctx = plan->ctx;
  sql_node_t *pair = sqtchild(join, 1);
  const auto outer = static_cast<int32_t>(sqtchild(pair, 0) != nullptr ? sqtchild(pair, 0)->tabset : 0);
  sql_node_t *k = sqtchild(join, 3);
  // The conditions as the children of an AND node.
  if (k->code != SQL_LAND) {
    sql_node_t *a = sqtnew(ctx, SQL_LAND);
    a->vtype = -8;
    a->tabset = k->tabset;
    sqtsetchild(ctx, a, 0, k);
    sqtsetchild(ctx, join, 3, a);
    k = a;
  }
  // Taken before any condition moves out. The count of kept keys cannot pass it, so the three
  // arrays need no further bound check.
  const int32_t cap = k->nkids;
  auto *ki = static_cast<sqlp_keyinfo_t *>(sqlalloc(ctx, sizeof(sqlp_keyinfo_t), 0));
  ki->left = static_cast<void **>(sqlalloc(ctx, sizeof(void *) * static_cast<size_t>(cap + 1), 0));
  ki->right = static_cast<void **>(sqlalloc(ctx, sizeof(void *) * static_cast<size_t>(cap + 1), 0));
  ki->conds = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(cap + 1), 0));
  ki->cap = cap;
  ki->side1 = 1;
  ki->side2 = 2;
  int64_t mask = 0;
  for (int32_t i = 0; i < k->nkids; ++i) {
    sql_node_t *c = sqtchild(k, i);
    if (c == nullptr) continue;
    // Orients the equality by the outer input's table set, so that child 0 goes to the left keys
    // and child 1 to the right keys below.
    sqljorder(ctx, c, outer);
    // An operand that is an expression gives null here. The condition can still be a key, so
    // readers of left and right must expect null entries.
    sql_sym_t *l = opsym(sqtchild(c, 0)), *r = opsym(sqtchild(c, 1));
    bool repeat = false;
    // A repeat on either side is enough. With a.x=b.y already kept, a.x=b.z repeats x on the left
    // and is no key, although its right column is new.
    for (int32_t j = 0; j < ki->count && !repeat; ++j)
      repeat = samename(static_cast<sql_sym_t *>(ki->left[j]), l) ||
               samename(static_cast<sql_sym_t *>(ki->right[j]), r);
    if (!repeat) {
      ki->left[ki->count] = l;
      ki->right[ki->count] = r;
      ki->conds[ki->count] = c;
      ++ki->count;
      mask |= c->tabset;
      continue;
    }
    // No key: tested in the residual WHERE, unless it was derived.
    if ((c->flags2 & 0x1) != 0) {
      // A derived condition is simply taken out of the slot, with no test left behind. Any other
      // repeat must go on to the residual WHERE, or the join would return too many rows.
      sqtsetchild(ctx, k, i, nullptr);
      continue;
    }
    sqtandin(ctx, k, i, join, 2);
  }
  // The table set is rebuilt from the kept keys, as the removed conditions may have named other
  // tables. The simplify below then turns an AND with one key back into the bare equality, so
  // later code has to accept both shapes.
  k->tabset = mask;
  sqtpack(ctx, k);
  simplify(ctx, join, 3);
  return ki;
}

void mergechoice(sqlp_plan_t *plan, sql_node_t *join, sqx_step_t *s, bool why, int32_t *rc) {
  sql_stmtctx_t *ctx = plan->ctx;
  // An outer join's merge method is named by its completion.
  if (join->code == SQL_JOIN) setmethod(ctx, s, "sqxjm", 167);
  // The key description must be in place by now, because the delivered order is read from its left
  // and right symbols.
  sqlpmjord(plan, s, join);
  // The inner input is not tried when the outer one fails. The failure reaches the caller through
  // rc, which is otherwise left unchanged.
  if (sqlpaddsort(plan, join, 0, false) != 0 || sqlpaddsort(plan, join, 1, false) != 0) *rc = -1;
  if (why) xpprintf("%n**WHY_MERG(%2d)?: Index join not selected, do merge join", s->jtraceno);
}

// The position is given by the caller and need not be unique: the two equal columns of an inner
// join key share one.
void appendord(sqlp_plan_t *plan, sqx_step_t *s, sql_sym_t *sym, int32_t pos) {
  auto *k = static_cast<sqlp_ordkey_t *>(sqlalloc(plan->ctx, sizeof(sqlp_ordkey_t), 0));
  k->sym = sym;
  k->dir = 1;
  k->pos = pos;
  plan->lst.push_back(plan->ctx, &s->ord, k);
  ++s->nord;
}

// Removes a sort input of the join (side 0 or 1) or makes it a filter.
void dropsortinput(sqlp_plan_t *plan, sql_node_t *join, int32_t side) {
  // A sort serves the merge only, so it can go once the join hashes. The WHERE it may carry still
  // has to be applied, which is why sqlpmkfil decides between removal and a filter.
  sql_node_t *pair = sqtchild(join, 1);
  sql_node_t *in = sqtchild(pair, side);
  if (in != nullptr && in->code == SQL_SORT) sqlpmkfil(plan, in, pair, side);
}


// The table source of a join input (a SRC, or the SRC under a FIL) and its table; null when none.
sql_tabref_t *srctable(const sql_node_t *in, const sql_node_t **srcout) {
  // Looks through one filter and no further. An input that is a sort or another join therefore
  // gives null and takes no part in the index search.
  if (in != nullptr && in->code == SQL_FIL) in = sqtchild(in, 1);
  if (in == nullptr || in->code != SQL_SRC) return nullptr;
  const sql_node_t *t = sqtchild(in, 1);
  if (t == nullptr || t->code != SQL_TABL) return nullptr;
  if (srcout != nullptr) *srcout = in;
  return static_cast<sql_tabref_t *>(t->tabl.tabref);
}

// The member's index list; null without indexes or when the member cannot tell.
xik_key_t *indexlist(sql_tabref_t *ref) {
  if (ref == nullptr || ref->member == nullptr) return nullptr;
  // A list already held by the table reference saves the call to the member. A failed call counts
  // as having no index, so it costs the index join but not the statement.
  if (ref->keys != nullptr) return static_cast<xik_key_t *>(ref->keys);
  xik_key_t *list = nullptr;
  if (xikobtn(ref->member, &list) != 0) return nullptr;
  return list;
}

// The row count the planner assumes for a table: its count, else its second count, else 100000.
double tablenobs(const sql_tabref_t *ref) {
  if (ref == nullptr) return 100000;
  // A negative count means unknown, and zero is a real count. A table with maxobs -1 and nobs 250
  // gives 250; with both negative it gives 100000.
  if (ref->maxobs >= 0) return static_cast<double>(ref->maxobs);
  if (ref->nobs >= 0) return static_cast<double>(ref->nobs);
  return 100000;
}

// The column of the table the operand names (a column symbol of that very table), else null.
const sql_sym_t *tablecol(const sql_node_t *op, const sql_tabref_t *ref) {
  // The column must belong to this very table reference. Comparing names alone would take a
  // like-named column of the other input for an index column.
  const sql_sym_t *s = opsym(op);
  return s != nullptr && s->kind == SYM_VAR && s->var.tabref == ref ? s : nullptr;
}

// The equalities of the key slot as a list (one CEQ, or the members of an AND).
std::vector<sql_node_t *> keyconds(sql_node_t *k) {
  // The result is a copy of the pointers, so the caller may detach conditions from the tree while
  // it walks the list.
  std::vector<sql_node_t *> out;
  if (k == nullptr) return out;
  if (k->code != SQL_LAND) {
    out.push_back(k);
    return out;
  }
  for (int32_t i = 0; i < k->nkids; ++i)
    if (sqtchild(k, i) != nullptr) out.push_back(sqtchild(k, i));
  return out;
}

// Detaches the node from the slot where it stands in the join's key slot (child 3).
bool detachkey(sql_stmtctx_t *ctx, sql_node_t *join, const sql_node_t *c) {
  // Under an AND this leaves a hole, so the caller has to pack the slot when it is done. False
  // means the condition was not in the key slot and nothing changed.
  sql_node_t *k = sqtchild(join, 3);
  if (k == c) {
    sqtsetchild(ctx, join, 3, nullptr);
    return true;
  }
  for (int32_t i = 0; k != nullptr && k->code == SQL_LAND && i < k->nkids; ++i)
    if (sqtchild(k, i) == c) {
      sqtsetchild(ctx, k, i, nullptr);
      return true;
    }
  return false;
}

// Puts the equalities back into the join's residual WHERE, where they came from.
void undomoved(sql_stmtctx_t *ctx, sql_node_t *join, std::vector<sql_node_t *> *moved) {
  for (sql_node_t *c : *moved) {
    // A condition no longer in the key slot is skipped, so it cannot be added to the WHERE twice.
    if (!detachkey(ctx, join, c)) continue;
    // The move works from a parent and a slot, so the detached condition needs a temporary parent.
    // The holder is freed once its child has moved on.
    sql_node_t *hold = sqtnew(ctx, SQL_LAND);
    hold->vtype = -8;
    sqtsetchild(ctx, hold, 0, c);
    sqtandin(ctx, hold, 0, join, 2);
    sqtfree(ctx, &hold);
  }
  // Clearing the list makes a second call harmless. The holes left in the key slot are then
  // packed, and both slots return to their simplest shape.
  moved->clear();
  if (sql_node_t *k = sqtchild(join, 3); k != nullptr && k->code == SQL_LAND) sqtpack(ctx, k);
  simplify(ctx, join, 3);
  simplify(ctx, join, 2);
}

// The index finder, with the equalities it moved out of the residual WHERE.
int32_t idxfind(sqlp_plan_t *plan, sql_node_t *join, const xik_key_t *slots[2], int64_t outer,
                std::vector<sql_node_t *> *moved) {
  sql_stmtctx_t *ctx = plan->ctx;
  // Both slots are cleared before any early return, so the caller can read them whatever the
  // result. The result is the number of inputs, 0 to 2, that have a usable index.
  slots[0] = slots[1] = nullptr;
  if (sqtchild(join, 3) == nullptr) return 0;
  sql_node_t *pair = sqtchild(join, 1);
  sql_tabref_t *refs[2] = {nullptr, nullptr};
  xik_key_t *lists[2] = {nullptr, nullptr};
  bool any = false;
  for (int32_t side = 0; side < 2; ++side) {
    const sql_node_t *src = nullptr;
    sql_tabref_t *ref = srctable(sqtchild(pair, side), &src);
    // A source with a correlation WHERE is read again for every outer row: no keyed reads.
    if (ref == nullptr || sqtchild(src, 3) != nullptr) continue;
    lists[side] = indexlist(ref);
    if (lists[side] == nullptr) continue;
    refs[side] = ref;
    any = true;
  }
  if (!any) return 0;
  // Equalities between the two inputs in the residual WHERE are keys too.
  sql_node_t *w = sqtchild(join, 2);
  const int64_t inner = sqtchild(pair, 1) != nullptr ? sqtchild(pair, 1)->tabset : 0;
  // Accepts an equality of two column symbols with one operand wholly inside each input. With
  // outer tables 011 and inner table 100, operands 010 and 100 pass in either order, while 010 and
  // 001 do not. An empty table set is ruled out first, because it would pass the subset test for
  // both inputs.
  auto between = [&](const sql_node_t *c) {
    if (c == nullptr || c->code != SQL_CEQ) return false;
    const sql_node_t *a = sqtchild(c, 0), *b = sqtchild(c, 1);
    if (opsym(a) == nullptr || opsym(b) == nullptr || a->tabset == 0 || b->tabset == 0) return false;
    return ((a->tabset & ~outer) == 0 && (b->tabset & ~inner) == 0) ||
           ((b->tabset & ~outer) == 0 && (a->tabset & ~inner) == 0);
  };
  if (w != nullptr && w->code == SQL_CEQ && between(w)) {
    // The pointer is noted before the move, since undomoved needs it to find the condition again
    // in the key slot. This is the case of a WHERE that is one bare equality.
    moved->push_back(w);
    sqtandin(ctx, join, 2, join, 3);
  } else if (w != nullptr && w->code == SQL_LAND) {
    for (int32_t i = 0; i < w->nkids; ++i)
      if (between(sqtchild(w, i))) {
        // A move leaves an empty slot behind, so the loop index stays valid; the simplify after
        // the loop packs the AND. From here to undomoved or idxaccept the key slot holds more than
        // the key description does.
        moved->push_back(sqtchild(w, i));
        sqtandin(ctx, w, i, join, 3);
      }
    simplify(ctx, join, 2);
  }
  const std::vector<sql_node_t *> conds = keyconds(sqtchild(join, 3));
  // After this, child 0 of an equality belongs to the outer input and child 1 to the inner one, so
  // the side number below also picks the operand.
  for (sql_node_t *c : conds) sqljorder(ctx, c, static_cast<int32_t>(outer));
  int32_t found = 0;
  for (int32_t side = 0; side < 2; ++side) {
    if (refs[side] == nullptr) continue;
    // The side's join columns, by column number (one table: a column's number names it).
    std::vector<int32_t> cols;
    for (const sql_node_t *c : conds)
      if (const sql_sym_t *s = tablecol(sqtchild(c, side), refs[side])) cols.push_back(s->ordinal);
    const xik_key_t *best = nullptr;
    int64_t bestdistinct = 0;
    for (const xik_key_t *ix = lists[side]; ix != nullptr; ix = ix->next) {
      xik_stat_t st{};
      // An index whose statistics cannot be read, or that reports no distinct keys, is passed over
      // without ending the search.
      if (xikstat(refs[side]->member, ix, &st) != 0 || st.distinct <= 0) continue;
      // Every column of the index must be a join column of this side, in whatever order. Joining
      // on a, b and c admits an index on (b, a), but joining on a alone does not.
      bool all = ix->ncols > 0;
      for (int32_t k = 0; k < ix->ncols && all; ++k)
        all = std::find(cols.begin(), cols.end(), ix->slot()[k].colnum) != cols.end();
      if (!all) continue;
      // The flag is tested after coverage, so the message appears only for an index that would
      // otherwise have been a candidate.
      if ((ix->flags & XIK_NOMISS) != 0) {
        xpmsg(SQL_MSGGROUP, SQLP_MSG_IDXSKIP, static_cast<int32_t>(ix->namelen), static_cast<const char *>(ix->name));
        continue;
      }
      // More distinct keys win, and on a tie the index with more columns. Of two indexes with 500
      // distinct keys each, the one on two columns replaces the one on a single column.
      if (best == nullptr || st.distinct > bestdistinct || (st.distinct == bestdistinct && ix->ncols > best->ncols)) {
        best = ix;
        bestdistinct = st.distinct;
      }
    }
    if (best != nullptr) {
      slots[side] = best;
      ++found;
    }
  }
  return found;
}

// The index test of one pass: whether probing the inner table's index pays. -1 when its statistics
// could not be read.
int32_t idxtest(sqlp_plan_t *plan, sql_node_t *join, const sqx_step_t *s, const xik_key_t *ix, int32_t pass) {
  sql_stmtctx_t *ctx = plan->ctx;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  const int32_t n = s->jtraceno;
  sql_node_t *pair = sqtchild(join, 1);
  // The table is used without a null test. This holds because the caller passes an index from the
  // inner slot, which idxfind fills only for an input with a table source.
  sql_tabref_t *ref = srctable(sqtchild(pair, 1), nullptr);
  if (why) {
    xpprintf("%n**WHY_JOIN(%2d)?: Index Join pass %d", n, pass);
    int32_t liblen = 8;
    while (liblen > 0 && ref->libref[liblen - 1] == ' ') --liblen;
    if (ref->aliaslen > 0)
      xpprintf("%n**WHY_JOIN(%2d)?: Inner table [%.*s].%.*s (alias = %.*s) Index %.*s", n, liblen, ref->libref,
               static_cast<int32_t>(ref->namelen), ref->name, static_cast<int32_t>(ref->aliaslen), ref->alias,
               static_cast<int32_t>(ix->namelen), ix->name);
    else
      xpprintf("%n**WHY_JOIN(%2d)?: Inner table [%.*s].%.*s Index %.*s", n, liblen, ref->libref,
               static_cast<int32_t>(ref->namelen), ref->name, static_cast<int32_t>(ix->namelen), ix->name);
  }
  xik_stat_t st{};
  if (xikstat(ref->member, ix, &st) != 0) {
    if (why)
      xpprintf("%n**WHY_JOIN(%2d)?: problem getting stat info for table %.*s", n, static_cast<int32_t>(ref->namelen),
               ref->name);
    // This is not fatal for the statement: indexjoin undoes its changes and the merge choice
    // follows.
    return -1;
  }
  const double nobs = tablenobs(ref);
  const double distinct = static_cast<double>(st.distinct);
  // The ratio is 1 for a unique index and falls as keys repeat. With the default threshold of 0.7,
  // 900 distinct keys in 1000 rows pass and 500 do not. A table of zero rows gives 0, which avoids
  // the division.
  const double dup = nobs > 0 ? distinct / nobs : 0;
  const double thr = ctx->opts.dvalue < 0 ? 0.7 : ctx->opts.dvalue;
  if (why) xpprintf("%n**WHY_JOIN(%2d)?: Idx dup_ratio(%f) %s indexselectivity(%f)", n, dup, dup < thr ? "<" : ">=", thr);
  if (dup < thr) return 0;
  // An index preference waives the row estimate below but not the ratio test above.
  if (plan->magic == 104) {
    if (why) xpprintf("%n**WHY_INDX(%2d)?: magic = %d (jtech_pref=index) and good dup_ratio)", n, plan->magic);
    return 1;
  }
  const sqx_step_t *os = stepof(sqtchild(pair, 0));
  const double outrows = os != nullptr ? os->estrows : 0;
  // Rows per key times the outer rows, against 15 percent of the inner table. For 1000 inner rows
  // with 800 distinct keys, 100 outer rows give 125, within the limit of 150; 200 outer rows give
  // 250 and the index is turned down. An outer input without a step counts as zero rows.
  const double est = distinct > 0 ? outrows * (nobs / distinct) : nobs;
  const double max = 0.15 * nobs;
  if (why) {
    xpprintf("%n**WHY_JOIN(%2d)?: Est inner rows to read via idx(%f)", n, est);
    xpprintf("%n**WHY_JOIN(%2d)?: Max rows to read for beneficial index(%f)", n, max);
  }
  if (est > max) return 0;
  if (why) xpprintf("%n**WHY_INDX(%2d)?: Good dup_ratio and inner table index beneficial", n);
  return 1;
}

// The accepted index join: the moved equalities join the keys, the key conditions that supply no index
// key column go to the residual WHERE, and the index join state is made. -1 (message 232) when the
// key-building area cannot be made.
int32_t idxaccept(sqlp_plan_t *plan, sql_node_t *join, sqx_step_t *s, const xik_key_t *ix) {
  sql_stmtctx_t *ctx = plan->ctx;
  sql_node_t *pair = sqtchild(join, 1);
  sql_tabref_t *ref = srctable(sqtchild(pair, 1), nullptr);
  const auto outer = static_cast<int32_t>(sqtchild(pair, 0) != nullptr ? sqtchild(pair, 0)->tabset : 0);
  auto *ki = static_cast<sqlp_keyinfo_t *>(s->keyinfo);
  // The list includes the equalities idxfind moved in, which the old key description does not
  // know. That is why its arrays are made anew rather than extended.
  const std::vector<sql_node_t *> conds = keyconds(sqtchild(join, 3));
  // The key description is made again from the key slot, in its order.
  const auto cap = static_cast<int32_t>(conds.size());
  ki->left = static_cast<void **>(sqlalloc(ctx, sizeof(void *) * static_cast<size_t>(cap + 1), 0));
  ki->right = static_cast<void **>(sqlalloc(ctx, sizeof(void *) * static_cast<size_t>(cap + 1), 0));
  ki->conds = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(cap + 1), 0));
  ki->cap = cap;
  ki->count = 0;
  auto *st = static_cast<sqlp_ijstate_t *>(sqlalloc(ctx, sizeof(sqlp_ijstate_t), 0));
  st->member = ref->member;
  st->index = ix;
  st->ncols = ix->ncols;
  st->keys = ki;
  const auto nc = static_cast<size_t>(ix->ncols);
  // The four arrays run by index column. The entry in condpos leads from an index column to its
  // place in the key description.
  st->condpos = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * nc, 0));
  st->outval = static_cast<const void **>(sqlalloc(ctx, sizeof(void *) * nc, 0));
  st->outlen = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * nc, 0));
  st->outtype = static_cast<int32_t *>(sqlalloc(ctx, sizeof(int32_t) * nc, 0));
  std::vector<bool> used(conds.size(), false);
  for (int32_t c = 0; c < ix->ncols; ++c) {
    st->condpos[c] = -1;
    for (size_t i = 0; i < conds.size(); ++i) {
      // The inputs may have been exchanged since idxfind ordered the conditions, so each is
      // oriented again before its inner operand is read.
      sqljorder(ctx, conds[i], outer);
      const sql_sym_t *r = tablecol(sqtchild(conds[i], 1), ref);
      // A condition supplies one index column at most, and the first free one that names the
      // column is taken. Keys thus end up in index column order, not in the order of the key slot.
      if (used[i] || r == nullptr || r->ordinal != ix->slot()[c].colnum) continue;
      used[i] = true;
      st->condpos[c] = ki->count;
      sql_sym_t *l = opsym(sqtchild(conds[i], 0));
      ki->left[ki->count] = l;
      ki->right[ki->count] = const_cast<sql_sym_t *>(r);
      ki->conds[ki->count] = conds[i];
      ++ki->count;
      // Length and type come from the outer column, because its value is what the lookup starts
      // from. An outer operand that is not a column symbol leaves both at zero.
      st->outlen[c] = l != nullptr ? l->length : 0;
      st->outtype[c] = l != nullptr ? l->type : 0;
      if (st->table == nullptr) st->table = const_cast<sql_sym_t *>(r);
      break;
    }
  }
  // Conditions that supply no key column are tested after the lookup.
  int64_t mask = 0;
  // With an index on x and the equalities on x and y, the y equality moves to the residual WHERE.
  // Dropping it would let rows through that agree on x alone.
  for (size_t i = 0; i < conds.size(); ++i) {
    if (used[i]) {
      mask |= conds[i]->tabset;
      continue;
    }
    sql_node_t *c = conds[i];
    if (!detachkey(ctx, join, c)) continue;
    sql_node_t *hold = sqtnew(ctx, SQL_LAND);
    hold->vtype = -8;
    sqtsetchild(ctx, hold, 0, c);
    sqtandin(ctx, hold, 0, join, 2);
    sqtfree(ctx, &hold);
  }
  if (sql_node_t *k = sqtchild(join, 3); k != nullptr && k->code == SQL_LAND) {
    sqtpack(ctx, k);
    k->tabset = mask;
  }
  simplify(ctx, join, 3);
  simplify(ctx, join, 2);
  // The key-building area: as long as the member says (attribute 9).
  int64_t len = 0;
  // By this point the conditions have already been moved, so a failure cannot fall back to the
  // merge choice; it is passed up as -1.
  if (ref->member == nullptr || xoinfo(ref->member, 9, &len) != 0 || len < 0) {
    xpmsg(SQL_MSGGROUP, kMsgIdxState);
    return -1;
  }
  st->keyarealen = len;
  // A length of zero still gets one byte, so the area has an address of its own.
  st->keyarea = sqlalloc(ctx, static_cast<size_t>(len > 0 ? len : 1), 0);
  void *buf = sqlalloc(ctx, static_cast<size_t>(ix->keylen > 0 ? ix->keylen : 1), 0);
  // Both entries name the same buffer, so what is written through one is seen through the other.
  st->keybuf[0] = st->keybuf[1] = buf;
  // The state and the method are set last, after the steps that can fail. A non-null ijstate thus
  // marks a completed index join.
  ki->ijstate = st;
  setmethod(ctx, s, "sqxjndx", 168);
  return 0;
}

// Steps 8 to 10 of the choice: whether the equijoin probes an index of its inner table. 1 when it became
// an index join, 0 when not (the merge choice follows), -1 on failure.
int32_t indexjoin(sqlp_plan_t *plan, sql_node_t *join, sqx_step_t *s) {
  sql_stmtctx_t *ctx = plan->ctx;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  const int32_t n = s->jtraceno;
  auto *ki = static_cast<sqlp_keyinfo_t *>(s->keyinfo);
  sql_node_t *pair = sqtchild(join, 1);
  const int64_t outer = sqtchild(pair, 0) != nullptr ? sqtchild(pair, 0)->tabset : 0;
  const xik_key_t *slots[2] = {nullptr, nullptr};
  std::vector<sql_node_t *> moved;
  const int32_t found = idxfind(plan, join, slots, outer, &moved);
  if (found < 0) return -1;
  if (found == 0) {
    undomoved(ctx, join, &moved);
    if (why) xpprintf("%n**WHY_NIDX(%2d)?: No INDEX on join column%n", n);
    return 0;
  }
  if (why) xpprintf("%n**WHY_JOIN(%2d)?: INDEX available on %d tables%n", n, found);
  const bool onesided = join->code == SQL_OTRJ;
  const sql_node_t *kind = sqtchild(join, 4);
  const int32_t jkind = kind != nullptr && kind->code == SQL_JTAG ? kind->jtag.kind : 0;
  bool swapped = false;
  // The inputs, the key description and the index slots have to change sides together, so that
  // slots[1] keeps describing the current inner input. The flag lets giveup restore the order the
  // join came with.
  auto swap = [&]() {
    sqljswap(ctx, ki, join);
    std::swap(slots[0], slots[1]);
    swapped = !swapped;
  };
  // Every refusal goes through here, because the merge choice relies on the original input order
  // and on a key slot that matches the key description. The exchange is undone first, then the
  // moved equalities go back.
  auto giveup = [&](bool useless) {
    if (swapped) swap();
    undomoved(ctx, join, &moved);
    if (useless && why) xpprintf("%n**WHY_NIDX(%2d)?: No useful index found", n);
    return 0;
  };
  // Both counts are taken before any exchange and are not updated by one.
  const double onobs = tablenobs(srctable(sqtchild(pair, 0), nullptr));
  const double inobs = tablenobs(srctable(sqtchild(pair, 1), nullptr));
  if (onesided && found == 1 && slots[0] == nullptr) {
    // The kept side of a one-sided outer join is its second input; the index join keeps the unmatched
    // rows of its outer input, so the kept side's own index is of no use.
    if (why && jkind == 1) xpprintf("%n**WHY_NIDX(%2d)?: Left Join and no index right table%n", n);
    if (why && jkind == 2) xpprintf("%n**WHY_NIDX(%2d)?: Right Join and no index left table%n", n);
    return giveup(false);
  }
  if (onesided && found == 2) {
    // The kept side becomes the outer input and the other table is probed.
    const sqx_step_t *is = stepof(sqtchild(pair, 1));
    const double inrows = is != nullptr ? is->estrows : 0;
    // Compares the estimated rows of the kept side, which would drive the lookups, with the row
    // count of the table to be probed. With 5000 driving rows and a probed table of 1000, the
    // index is given up.
    if (inrows > onobs) {
      if (why) xpprintf("%n**WHY_NIDX(%2d)?: Outer tbl nobs (%f) GE inner indexed tbl nobs (%f)%n", n, inrows, onobs);
      return giveup(false);
    }
    swap();
  } else if (found == 1 && slots[0] != nullptr) {
    // The index sits on the first input, but the second is the one probed, so the inputs change
    // places. A one-sided outer join with a single index in this position comes here too.
    swap();
  } else if (found == 2 && onobs > inobs) {
    // With an index on both inputs the larger table is probed and the smaller one drives. An outer
    // table of 1,000,000 rows and an inner one of 1,000 are exchanged.
    swap();
  }
  for (int32_t pass = 1; pass <= 2; ++pass) {
    const int32_t r = idxtest(plan, join, s, slots[1], pass);
    if (r < 0) return giveup(false);
    if (r > 0) return idxaccept(plan, join, s, slots[1]) < 0 ? -1 : 1;
    // A second pass needs an index on both inputs and an inner join, since an outer join cannot
    // change its driving side freely.
    if (found != 2 || pass != 1 || onesided || (s->flags & (kJoinOneSided | kJoinFull)) != 0) break;
    // The larger table is already the inner one here, so an exchange would make it drive the
    // lookups. Only tables of equal count are tried the other way round.
    if (onobs != inobs) {
      if (why) xpprintf("%n**WHY_NIDX(%2d)?: No 2nd pass, outer table too big", n);
      break;
    }
    swap();
  }
  return giveup(true);
}
}  // namespace

// Gives the largest prime not above e, or 0 when there is none. For 100 it starts at 99, which 3
// divides, and returns 97.
int64_t sqlpprime(int64_t e) {
  if (e < 2) return 0;
  if (e <= 3) return e;
  int64_t c = e % 2 == 0 ? e - 1 : e;
  for (; c >= 3; c -= 2) {
    // Rounding the root up keeps the divisor of a perfect square in range: for 9 the limit is 3,
    // which rules 9 out.
    const auto lim = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(c))));
    bool prime = true;
    for (int64_t d = 3; d <= lim && prime; d += 2) prime = c % d != 0;
    if (prime) return c;
  }
  return 3;
}

int32_t sqlphashsize(int64_t p, int64_t rowlen, double bytes, double rows, sqlp_hashsize_t *out) {
  *out = sqlp_hashsize_t{};
  // All sizes are rounded up to 8 bytes. A row of 20 bytes takes 32 in a spill page and 24 in a
  // table slot, and with its 16-byte entry 40 in the table.
  const int64_t a = (rowlen + 15) / 8 * 8;
  const int64_t b = (rowlen + 7) / 8 * 8;
  const int64_t c = b + 16;
  out->spill = a, out->slot = b, out->perslot = c;
  if (p <= 0 || a <= 0) return 1;
  // Scales the input from spill size to table size and counts it in whole pages. The factor 1.408
  // in the loop is 1/0.71, the same fill level that the capacity uses below.
  const double x = std::ceil(bytes * static_cast<double>(c) / static_cast<double>(a) / static_cast<double>(p));
  out->x = static_cast<int64_t>(x);
  int32_t n = -1, s = 0;
  // Looks for the fewest pages, from 13 down to 2, that hold everything without spilling. For x =
  // 5, k = 8 still gives y = 0 and k = 7 gives 1, so n is 8 and s is 0. For x = 20, k = 13 already
  // gives y = 2, so n is 13 and s is 2.
  for (int32_t k = 13; k >= 2; --k) {
    double y = std::ceil((x * 1.4084507042253522 - k) / (k - 1));
    if (y < 0) y = 0;
    // As the first test, at k = 13, this leaves n at -1 and the layout is refused: x = 111 gives y
    // = 12 and passes, x = 112 gives 13 and does not. At a smaller k it just keeps the last count
    // that worked.
    if (y >= k) break;
    if (y == 0) {
      n = k, s = 0;
      continue;
    }
    if (k == 13) n = 13, s = static_cast<int32_t>(y);
    break;
  }
  if (n < 0) return 1;
  out->n = n, out->s = s;
  // Three pages are added up to the ceiling of 13, and the spilled partitions then take theirs
  // off. With n = 8 and s = 0 that leaves 11 pages for the table.
  out->m = n + 3 < 13 ? n + 3 : 13;
  const int64_t z = out->m - s > 0 ? out->m - s : 0;
  // The division by slot size comes first, so a slot does not straddle two pages. When no two
  // slots fit, the prime below is 0, and the caller has to treat a table of no slots as a refusal.
  out->e = z * (p / c);
  out->t = sqlpprime(out->e);
  out->capacity = static_cast<int64_t>(static_cast<double>(out->t) * 0.71);
  const int64_t perpage = p / a;
  out->inmemory = perpage > 0 ? (out->t + perpage - 1) / perpage : 0;
  out->partitions = out->inmemory + s;
  // The expected rows of the in-memory share, measured in full tables. With 6 of 8 partitions in
  // memory, 40000 rows and a capacity of 10000, the load is 0.75 * 4 = 3.
  out->load = out->partitions > 0 && out->capacity > 0
                  ? static_cast<double>(out->inmemory) / static_cast<double>(out->partitions) * rows /
                        static_cast<double>(out->capacity)
                  : 0;
  out->overhead = 16.0 / static_cast<double>(c);
  return 0;
}

void sqlpmjord(sqlp_plan_t *plan, sqx_step_t *s, sql_node_t *join) {
  // Cleared before any return, so a join without a usable order does not keep an earlier one.
  s->ord = nullptr;
  s->nord = 0;
  s->ordflags = 0;
  if ((s->flags & kJoinFull) != 0) return;
  const auto *ki = static_cast<const sqlp_keyinfo_t *>(s->keyinfo);
  if (ki == nullptr) return;
  int32_t pos = 0;
  // The kept side is the second input, so its keys lead the order, and the other side's follow
  // only when all of them are selected. Here each column gets a position of its own.
  if (join->code == SQL_OTRJ && (s->flags & kJoinOneSided) != 0) {
    bool all = true;
    for (int32_t k = 0; k < ki->count && all; ++k) {
      auto *r = static_cast<sql_sym_t *>(ki->right[k]);
      if (selected(join, r)) appendord(plan, s, r, ++pos);
      else all = false;
    }
    // An unselected right key ends the order for good: with keys 1 and 2 and the second right
    // column not selected, the list is the first right column alone.
    for (int32_t k = 0; all && k < ki->count; ++k) {
      auto *l = static_cast<sql_sym_t *>(ki->left[k]);
      if (!selected(join, l)) break;
      appendord(plan, s, l, ++pos);
    }
  } else {
    // In an inner join the two columns of a key are equal, so either one carries the order and
    // both get the same position. A key with neither column selected stops the list, because later
    // keys are ordered only within equal values of that key.
    for (int32_t k = 0; k < ki->count; ++k) {
      auto *l = static_cast<sql_sym_t *>(ki->left[k]);
      auto *r = static_cast<sql_sym_t *>(ki->right[k]);
      const bool ls = selected(join, l), rs = selected(join, r);
      if (!ls && !rs) break;
      if (ls) appendord(plan, s, l, k + 1);
      if (rs) appendord(plan, s, r, k + 1);
    }
  }
  if (s->nord > 0) {
    s->ordflags = SQLP_ORD_SORT;
    (void)sqlengname(plan->ctx, s->engname);
  }
}

// With a result above zero the moved equalities stay in the key slot, so the key description no
// longer matches it. With zero the join gets its conditions back.
int32_t sqlpidxfind(sqlp_plan_t *plan, sql_node_t *join, const xik_key_t *slots[2], int64_t outer) {
  std::vector<sql_node_t *> moved;
  const int32_t found = idxfind(plan, join, slots, outer, &moved);
  if (found == 0) undomoved(plan->ctx, join, &moved);
  return found;
}

int32_t sqlpjtech(sqlp_plan_t *plan, sql_node_t *node) {
  sql_stmtctx_t *ctx = plan->ctx;
  sqx_step_t *s = stepof(node);
  if (s == nullptr) return 0;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  const int32_t n = s->jtraceno;
  int32_t rc = 0;
  const bool inner = node->code == SQL_JOIN;
  if (sqtchild(node, 3) == nullptr) {
    // 2. No equality: every row of one input meets every row of the other.
    if (why) xpprintf("%n**WHY_JOIN(%2d)?: Not an equijoin, plan step loop join%n", n);
    // Here and below, the method of an outer join is left alone; its completion names it.
    if (inner) setmethod(ctx, s, "sqxjsl", 169);
    // The flag is tested before the count is raised, so joins that carry it neither give the
    // message nor use up its single showing.
    if ((node->flags2 & 0x4) == 0 && ++plan->nsteploop == 1) xpmsg(SQL_MSGGROUP, kMsgCartesian);
  } else if (plan->magic == 101) {
    if (inner) setmethod(ctx, s, "sqxjsl", 169);
  } else {
    if (why) xpprintf("%n**WHY_JOIN(%2d)?: Plan a %s Join%n", n, inner ? "Inner" : "Outer");
    // Has to come before the three choices that follow, since parallel, index and merge join all
    // work from this description. The forced step loop above skips it and leaves the key slot
    // untouched.
    s->keyinfo = makekeys(plan, node);
    bool done = false;
    // With this setting the parallel join is offered before index and merge. Otherwise it is
    // offered after a hash refusal, in sqlphashadm, so one join does not ask at both places.
    if (plan->plljfirst != 0) {
      sqlp_vec_t *v = sqlpvec();
      if (v->plljchoose != nullptr && v->plljchoose(plan, node) != 0) {
        if (why) xpprintf("%n**WHY_PLLJ(%2d)?: plljfirst and PLLJ Accepted%n", n);
        done = true;
      } else if (why) {
        xpprintf("%n**WHY_NPLL(%2d)?: plljfirst and PLLJ Not Accepted%n", n);
      }
    }
    if (!done) {
      if (!inner && (s->flags & kJoinOneSided) == 0) {
        if (why) xpprintf("%n**WHY_NIDX(%2d)?: Full Otr Join cannot use index%n", n);
      } else if (plan->magic == 102 || plan->magic == 103) {
        if (why)
          xpprintf("%n**WHY_NIDX(%2d)?: Magic=%d (jtech_pref=%s) prohibits index%n", n, plan->magic,
                   plan->magic == 102 ? "merge" : "hash");
      } else {
        const int32_t r = indexjoin(plan, node, s);
        if (r < 0) rc = -1;
        // A failure counts as done as well: the conditions may already have moved, and a merge
        // join must not be built on top of them.
        done = r != 0;
      }
      if (!done) mergechoice(plan, node, s, why, &rc);
    }
  }
  // 12. Derived conditions that are not literals leave an inner join's residual WHERE.
  sql_node_t *w = sqtchild(node, 2);
  if (inner && w != nullptr) {
    if (w->code == SQL_LAND) {
      for (int32_t k = 0; k < w->nkids; ++k) {
        sql_node_t *c = sqtchild(w, k);
        if (c != nullptr && (c->flags2 & 0x1) != 0 && !sqtisleaf(c)) sqtsetchild(ctx, w, k, nullptr);
      }
      simplify(ctx, node, 2);
    } else if (w->code >= SQL_CEQ && w->code <= SQL_CGE && (w->flags2 & 0x1) != 0) {
      sqtsetchild(ctx, node, 2, nullptr);
    }
  }
  // Runs after both the residual WHERE and the key slot may have been emptied, so that no trailing
  // empty child remains.
  trim(node);
  // 13. What was chosen (merge joins are reported by the hash admission, outer joins by their completion).
  if (inner && (traceplan(ctx) || sqltrace(ctx, "what_join$") != 0 || (ctx->opts.optflags & SQL_OPT_PLAN) != 0)) {
    if (methodis(s, "sqxjsl")) xpmsg(SQL_MSGGROUP, SQLP_MSG_STEPLOOP);
    else if (methodis(s, "sqxjndx")) xpmsg(SQL_MSGGROUP, SQLP_MSG_INDEX);
    else if (methodis(s, "sqxjpll")) xpprintf("%3zVANTA planner chooses parallel join.");
  }
  return rc;
}

void sqlpmkfil(sqlp_plan_t *plan, sql_node_t *sort, sql_node_t *parent, int32_t pos) {
  sql_stmtctx_t *ctx = plan->ctx;
  // A sort that carries a WHERE, or has an unusual number of children, stays in the tree as a
  // filter, because removing it would lose the test.
  if (sqtchild(sort, 2) != nullptr || sort->nkids != 4) {
    sort->code = SQL_FIL;
    if (sqx_step_t *s = stepof(sort)) {
      setmethod(ctx, s, "sqxfil", 164);
      s->keycols = nullptr;
      s->nkeycols = 0;
    }
    sql_node_t *keys = sqtchild(sort, 3);
    // The call works on a local pointer, so the slot in the node has to be cleared separately or
    // it would keep a freed address.
    sqtfreetree(ctx, &keys);
    sqtsetchild(ctx, sort, 3, nullptr);
    trim(sort);
    return;
  }
  // The step is taken out of its chain while the node still exists. The input is then detached and
  // handed to the parent before the sort tree is freed, since it would otherwise be freed with it.
  sqxstepunlink(ctx, sort);
  sql_node_t *input = sqtchild(sort, 1);
  sqtsetchild(ctx, sort, 1, nullptr);
  sqtsetchild(ctx, parent, pos, input);
  sqtfreetree(ctx, &sort);
}

// Expects a planned merge join with its keys. The result is 1 when it became a hash join and 0
// when not; 0 also covers a join that turned parallel, so callers wanting the method must read it
// from the step.
int32_t sqlphashadm(sqlp_plan_t *plan, sqx_step_t *s, sql_node_t *join, sql_node_t *parent) {
  sql_stmtctx_t *ctx = plan->ctx;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  const bool what = sqltrace(ctx, "what_join$") != 0;
  const int32_t n = s->jtraceno;
  auto *ki = static_cast<sqlp_keyinfo_t *>(s->keyinfo);
  sql_node_t *pair = sqtchild(join, 1);
  bool swapped = false;
  // Null means still admissible, a text is the reason to print, and an empty text marks a refusal
  // whose reason has already been printed.
  const char *refusal = nullptr;
  char text[160];
  auto refuse = [&](const char *fmt) { refusal = fmt; };
  // The limit cannot go below 4: a setting of 2 gives 4, a setting of 6 gives 6.
  const int32_t limit = ctx->maxhashjoin > 3 ? ctx->maxhashjoin : 4;
  if (plan->magic == 102) {
    if (why) xpprintf("%n**WHY_NHSH(%2d)?: magic=%d (jtech_pref=merge) prohibits hash%n", n, plan->magic);
    refuse("");
  } else if (parent != nullptr && parent->code == SQL_AGGR && sqtchild(parent, 3) != nullptr) {
    refuse("%n**WHY_NHSH(%2d)?: jm's parent is a grouped SQL_AGGR%n");
  } else if (plan->nhash == limit) {
    if (why) xpprintf("%n**WHY_NHSH(%2d)?: max # hash joins(%d) reached", n, limit);
    refuse("");
  } else {
    const sql_node_t *outer = sqtchild(pair, 0), *inner = sqtchild(pair, 1);
    const double ob = stepof(outer) != nullptr ? stepof(outer)->estbytes : 0;
    const double ib = stepof(inner) != nullptr ? stepof(inner)->estbytes : 0;
    if (plan->magic == 103) {
      if (why) xpprintf("%n**WHY_JOIN(%2d)?: Magic=%d (jtech_pref=hash) skips JM table order check%n", n, plan->magic);
    } else {
      // A sort on an input means that it brings no useful order itself, so hashing saves that
      // sort. Two sorts go on to sizing. A sort on the inner input alone goes on only when the
      // byte estimates differ.
      const bool so = outer != nullptr && outer->code == SQL_SORT;
      const bool si = inner != nullptr && inner->code == SQL_SORT;
      if (!so && !si) refuse("%n**WHY_NHSH(%2d)?: both srcs have useful merge orders%n");
      else if (so && !si) refuse("%n**WHY_NHSH(%2d)?: Inner src has useful merge order%n");
      else if (si && !so && ob == ib) refuse("%n**WHY_NHSH(%2d)?: Outer src has useful merge order, same size as inner%n");
    }
    // The table is sized from the second input, so the smaller one has to stand there. Inputs of
    // 10 MB and 50 MB are exchanged, also under the hash preference.
    if (refusal == nullptr && ob < ib) {
      sqljswap(ctx, ki, join);
      swapped = true;
    }
  }
  sqlp_hashsize_t hz{};
  if (refusal == nullptr) {
    // Read again here, because the exchange above may have changed which input is the inner one.
    const sql_node_t *inner = sqtchild(pair, 1);
    const sqx_step_t *is = stepof(inner);
    const int64_t len = is != nullptr && is->reclen > 0 ? is->reclen : 1;
    sqlp_vec_t *v = sqlpvec();
    const int64_t pg = v->sqxhpgsz != nullptr ? v->sqxhpgsz(ctx) : kHashPage;
    // A layout of no slots (rows too wide for two to fit in the pages) is refused like too little memory.
    if (sqlphashsize(pg - 8, len, is != nullptr ? is->estbytes : 0, is != nullptr ? is->estrows : 0, &hz) != 0 ||
        hz.t == 0) {
      refuse("%n**WHY_NHSH(%2d)?: Insufficient hash memory, increase buffersize%n");
    } else if (plan->magic != 103 && hz.load > 5.0) {
      if (why) xpprintf("%n**WHY_NHSH(%2d)?: More than %d hash table%s predicted.%n", n, 5, "s");
      // Overhead alone does not refuse. It exceeds 0.3 for rows of up to 32 bytes (16/48 is 0.33),
      // while 33 bytes give 16/56, or 0.29; the table must also be expected to overflow.
      refuse("");
    } else if (plan->magic != 103 && hz.overhead > 0.3 && hz.load > 1.0) {
      refuse("%n**WHY_NHSH(%2d)?: Too much signature and status overhead%n");
    } else {
      // Memory probes: the stash and the spill pages from the private pool, the table from the statement's.
      if (plan->hashpool == nullptr) plan->hashpool = xmkpoolcr(static_cast<size_t>(kStash), 4096, 0);
      if (plan->hashpool == nullptr) {
        refuse("%n**WHY_NHSH(%2d)?: Couldn't set up the private pool%n");
      } else if (xmkalloc(plan->hashpool, static_cast<size_t>(kStash), 0) == nullptr) {
        refuse("%n**WHY_NHSH(%2d)?: Couldn't allocate stash mem%n");
      } else {
        std::vector<void *> pages;
        // Two pages are tried for each spilled partition, so s = 2 asks for four. Without spilling
        // the loop does nothing and the test below passes.
        for (int32_t i = 0; i < 2 * hz.s; ++i) {
          void *pgm = xmkalloc(plan->hashpool, static_cast<size_t>(pg), 0);
          if (pgm == nullptr) break;
          pages.push_back(pgm);
        }
        if (static_cast<int32_t>(pages.size()) < 2 * hz.s) {
          // A partial set is handed back, so that a refused join does not take pages from later
          // ones.
          for (void *pgm : pages) xmkfree(plan->hashpool, pgm, pg);
          refuse("%n**WHY_NHSH(%2d)?: Couldn't allocate xbuf pages%n");
        } else {
          // One block holds all slots followed by all 16-byte entries. For 20-byte rows and 97
          // slots that is 40 * 97 = 3880 bytes, with the entries starting at 24 * 97 = 2328.
          const int64_t bytes = (hz.slot + 16) * hz.t;
          // The flag lets the allocation return null, so a shortage becomes a refusal and the
          // statement can still merge.
          void *table = sqlalloc(ctx, static_cast<size_t>(bytes), SQL_ALLOC_NULLOK);
          if (table == nullptr) {
            for (void *pgm : pages) xmkfree(plan->hashpool, pgm, pg);
            refuse("%n**WHY_NHSH(%2d)?: Couldn't allocate hash table%n");
          } else {
            // The block is cleared before the layout is published in the step, so the slots and
            // entries start out as zero.
            std::memset(table, 0, static_cast<size_t>(bytes));
            auto *lay = static_cast<sqlp_hashlay_t *>(sqlalloc(ctx, sizeof(sqlp_hashlay_t), 0));
            lay->table = table;
            lay->entries = static_cast<char *>(table) + hz.slot * hz.t;
            lay->slotsize = hz.slot;
            lay->entrysize = 16;
            lay->tablebytes = bytes;
            lay->slots = hz.t;
            lay->capacity = hz.capacity;
            lay->npages = hz.n;
            lay->partitions = static_cast<int32_t>(hz.partitions);
            lay->inmemory = static_cast<int32_t>(hz.inmemory);
            lay->spilled = hz.s;
            s->hashlay = lay;
          }
        }
      }
    }
  }
  if (refusal == nullptr) {
    // 12. Accepted.
    setmethod(ctx, s, "sqxjhsh", 166);
    s->ordflags &= ~2;
    // One bit is cleared per conversion, 0x10 before 0x20: flags of 0x30 become 0x20, and 0x20
    // becomes 0.
    if ((s->ordflags & 0x10) != 0) s->ordflags &= ~0x10;
    else s->ordflags &= ~0x20;
    // Runs after acceptance is certain, because a refused join still needs its sorted inputs for
    // the merge.
    dropsortinput(plan, join, 0);
    dropsortinput(plan, join, 1);
    ++plan->nhash;
    if (why) xpprintf("%n**WHY_HASH(%2d)?: merge xformed to hash join, num_hashjoins=%d", n, plan->nhash);
    else if (traceplan(ctx)) xpmsg(SQL_MSGGROUP, kMsgToHash);
    if (what) xpmsg(SQL_MSGGROUP, kMsgHash);
    return 1;
  }
  // 13. Refused.
  if (why && refusal[0] != '\0') {
    std::snprintf(text, sizeof text, "%s", refusal);
    xpprintf(text, n);
  }
  // The merge order and the sorts were planned for the original sides, so the exchange must be
  // undone before the join goes on as a merge or is offered as a parallel join.
  if (swapped) sqljswap(ctx, ki, join);
  if (plan->plljfirst == 0) {
    sqlp_vec_t *v = sqlpvec();
    if (v->plljchoose != nullptr && v->plljchoose(plan, join) != 0) {
      if (why) xpprintf("%n**WHY_PLLJ(%2d)?: Inner Merge join xformed to pllj", n);
      else if (traceplan(ctx)) xpmsg(SQL_MSGGROUP, SQLP_MSG_NOPLLJ);
    }
  }
  // The method name decides what is reported, since the parallel choice can have replaced it
  // either just above or earlier in sqlpjtech.
  if (methodis(s, "sqxjm")) {
    if (why) xpprintf("%n**WHY_MERG(%2d)?: no transformation to hash or pllj%n", n);
    if (what) xpmsg(SQL_MSGGROUP, SQLP_MSG_MERGE);
  } else if (what) {
    xpprintf("%3zVANTA planner chooses parallel join.");
  }
  return 0;
}
