// The join technique choice: which executor method runs each two-input join (step loop, merge, hash or
// parallel join), the keys of an equijoin, the order a merge join delivers, and the hash join admission
// with its table sized from the work pages. Every decision is explained under the trace word "why_join$".
#include "sqlpjtech.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "sqlplansup.h"
#include "sqlprep.h"
#include "sqltprint.h"
#include "sqlsym.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqxstep.h"
#include "xmkpool.h"
#include "xpline.h"

namespace {

constexpr int32_t kMsgCartesian = 622;  // a join without an equality: step loop, once a statement
constexpr int32_t kMsgHash = 627;       // a hash join was chosen
constexpr int32_t kMsgToHash = 671;     // a merge join became a hash join
constexpr int64_t kHashPage = 65523;    // usable bytes of the default hash page
constexpr int64_t kStash = 102400;      // the probe pool's first block
constexpr int64_t kJoinFull = 0x2;      // step flag of a full outer join
constexpr int64_t kJoinOneSided = 0x1;  // step flag of a left or right outer join

sqx_step_t *stepof(const sql_node_t *n) {
  if (n == nullptr || sqtisleaf(n)) return nullptr;
  auto *s = static_cast<sqx_step_t *>(n->data);
  if (s == nullptr || std::memcmp(s->steptag, "QxSt", 4) != 0) return nullptr;
  return s;
}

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

bool samename(const sql_sym_t *a, const sql_sym_t *b) {
  return a != nullptr && b != nullptr && a->namelen == b->namelen &&
         std::memcmp(a->name, b->name, static_cast<size_t>(a->namelen)) == 0;
}

// An AND slot with no member disappears, one with a single member is replaced by it.
void simplify(sql_stmtctx_t *ctx, sql_node_t *node, int32_t slot) {
  sql_node_t *w = sqtchild(node, slot);
  if (w == nullptr || w->code != SQL_LAND) return;
  sqtpack(ctx, w);
  if (w->nkids == 0) {
    sqtfree(ctx, &w);
    sqtsetchild(ctx, node, slot, nullptr);
  } else if (w->nkids == 1) {
    sql_node_t *only = sqtchild(w, 0);
    sqtsetchild(ctx, w, 0, nullptr);
    w->nkids = 0;
    sqtfree(ctx, &w);
    sqtsetchild(ctx, node, slot, only);
  }
}

void trim(sql_node_t *node) {
  while (node->nkids > 0 && sqtchild(node, node->nkids - 1) == nullptr) --node->nkids;
}

// Whether the symbol is an item of the node's select list.
bool selected(const sql_node_t *node, const sql_sym_t *sym) {
  const sql_node_t *list = sqtchild(node, 0);
  for (int32_t k = 0; sym != nullptr && list != nullptr && !sqtisleaf(list) && k < list->nkids; ++k) {
    const sql_node_t *item = sqtchild(list, k);
    if (item != nullptr && item->code == SQL_ASGN) item = sqtchild(item, 0);
    if (opsym(item) == sym) return true;
  }
  return false;
}

// Step 4: the key description of an equijoin; conditions that repeat a key column leave the keys.
sqlp_keyinfo_t *makekeys(sqlp_plan_t *plan, sql_node_t *join) {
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
    sqljorder(ctx, c, outer);
    sql_sym_t *l = opsym(sqtchild(c, 0)), *r = opsym(sqtchild(c, 1));
    bool repeat = false;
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
      sqtsetchild(ctx, k, i, nullptr);
      continue;
    }
    sqtandin(ctx, k, i, join, 2);
  }
  k->tabset = mask;
  sqtpack(ctx, k);
  simplify(ctx, join, 3);
  return ki;
}

void mergechoice(sqlp_plan_t *plan, sql_node_t *join, sqx_step_t *s, bool why, int32_t *rc) {
  sql_stmtctx_t *ctx = plan->ctx;
  // An outer join's merge method is named by its completion.
  if (join->code == SQL_JOIN) setmethod(ctx, s, "sqxjm", 167);
  sqlpmjord(plan, s, join);
  if (sqlpaddsort(plan, join, 0, false) != 0 || sqlpaddsort(plan, join, 1, false) != 0) *rc = -1;
  if (why) xpprintf("%n**WHY_MERG(%2d)?: Index join not selected, do merge join", s->jtraceno);
}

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
  sql_node_t *pair = sqtchild(join, 1);
  sql_node_t *in = sqtchild(pair, side);
  if (in != nullptr && in->code == SQL_SORT) sqlpmkfil(plan, in, pair, side);
}

}  // namespace

int64_t sqlpprime(int64_t e) {
  if (e < 2) return 0;
  if (e <= 3) return e;
  int64_t c = e % 2 == 0 ? e - 1 : e;
  for (; c >= 3; c -= 2) {
    const auto lim = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(c))));
    bool prime = true;
    for (int64_t d = 3; d <= lim && prime; d += 2) prime = c % d != 0;
    if (prime) return c;
  }
  return 3;
}

int32_t sqlphashsize(int64_t p, int64_t rowlen, double bytes, double rows, sqlp_hashsize_t *out) {
  *out = sqlp_hashsize_t{};
  const int64_t a = (rowlen + 15) / 8 * 8;
  const int64_t b = (rowlen + 7) / 8 * 8;
  const int64_t c = b + 16;
  out->spill = a, out->slot = b, out->perslot = c;
  if (p <= 0 || a <= 0) return 1;
  const double x = std::ceil(bytes * static_cast<double>(c) / static_cast<double>(a) / static_cast<double>(p));
  out->x = static_cast<int64_t>(x);
  int32_t n = -1, s = 0;
  for (int32_t k = 13; k >= 2; --k) {
    double y = std::ceil((x * 1.4084507042253522 - k) / (k - 1));
    if (y < 0) y = 0;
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
  out->m = n + 3 < 13 ? n + 3 : 13;
  const int64_t z = out->m - s > 0 ? out->m - s : 0;
  out->e = z * (p / c);
  out->t = sqlpprime(out->e);
  out->capacity = static_cast<int64_t>(static_cast<double>(out->t) * 0.71);
  const int64_t perpage = p / a;
  out->inmemory = perpage > 0 ? (out->t + perpage - 1) / perpage : 0;
  out->partitions = out->inmemory + s;
  out->load = out->partitions > 0 && out->capacity > 0
                  ? static_cast<double>(out->inmemory) / static_cast<double>(out->partitions) * rows /
                        static_cast<double>(out->capacity)
                  : 0;
  out->overhead = 16.0 / static_cast<double>(c);
  return 0;
}

void sqlpmjord(sqlp_plan_t *plan, sqx_step_t *s, sql_node_t *join) {
  s->ord = nullptr;
  s->nord = 0;
  s->ordflags = 0;
  if ((s->flags & kJoinFull) != 0) return;
  const auto *ki = static_cast<const sqlp_keyinfo_t *>(s->keyinfo);
  if (ki == nullptr) return;
  int32_t pos = 0;
  if (join->code == SQL_OTRJ && (s->flags & kJoinOneSided) != 0) {
    bool all = true;
    for (int32_t k = 0; k < ki->count && all; ++k) {
      auto *r = static_cast<sql_sym_t *>(ki->right[k]);
      if (selected(join, r)) appendord(plan, s, r, ++pos);
      else all = false;
    }
    for (int32_t k = 0; all && k < ki->count; ++k) {
      auto *l = static_cast<sql_sym_t *>(ki->left[k]);
      if (!selected(join, l)) break;
      appendord(plan, s, l, ++pos);
    }
  } else {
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
    if (inner) setmethod(ctx, s, "sqxjsl", 169);
    if ((node->flags2 & 0x4) == 0 && ++plan->nsteploop == 1) xpmsg(SQL_MSGGROUP, kMsgCartesian);
  } else if (plan->magic == 101) {
    if (inner) setmethod(ctx, s, "sqxjsl", 169);
  } else {
    if (why) xpprintf("%n**WHY_JOIN(%2d)?: Plan a %s Join%n", n, inner ? "Inner" : "Outer");
    s->keyinfo = makekeys(plan, node);
    bool done = false;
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
      } else if (why) {
        // The index join is not offered in this build: no index probe is made for the inner table.
        xpprintf("%n**WHY_NIDX(%2d)?: No INDEX on join column%n", n);
      }
      mergechoice(plan, node, s, why, &rc);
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
  if (sqtchild(sort, 2) != nullptr || sort->nkids != 4) {
    sort->code = SQL_FIL;
    if (sqx_step_t *s = stepof(sort)) {
      setmethod(ctx, s, "sqxfil", 164);
      s->keycols = nullptr;
      s->nkeycols = 0;
    }
    sql_node_t *keys = sqtchild(sort, 3);
    sqtfreetree(ctx, &keys);
    sqtsetchild(ctx, sort, 3, nullptr);
    trim(sort);
    return;
  }
  sqxstepunlink(ctx, sort);
  sql_node_t *input = sqtchild(sort, 1);
  sqtsetchild(ctx, sort, 1, nullptr);
  sqtsetchild(ctx, parent, pos, input);
  sqtfreetree(ctx, &sort);
}

int32_t sqlphashadm(sqlp_plan_t *plan, sqx_step_t *s, sql_node_t *join, sql_node_t *parent) {
  sql_stmtctx_t *ctx = plan->ctx;
  const bool why = sqltrace(ctx, "why_join$") != 0;
  const bool what = sqltrace(ctx, "what_join$") != 0;
  const int32_t n = s->jtraceno;
  auto *ki = static_cast<sqlp_keyinfo_t *>(s->keyinfo);
  sql_node_t *pair = sqtchild(join, 1);
  bool swapped = false;
  const char *refusal = nullptr;
  char text[160];
  auto refuse = [&](const char *fmt) { refusal = fmt; };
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
      const bool so = outer != nullptr && outer->code == SQL_SORT;
      const bool si = inner != nullptr && inner->code == SQL_SORT;
      if (!so && !si) refuse("%n**WHY_NHSH(%2d)?: both srcs have useful merge orders%n");
      else if (so && !si) refuse("%n**WHY_NHSH(%2d)?: Inner src has useful merge order%n");
      else if (si && !so && ob == ib) refuse("%n**WHY_NHSH(%2d)?: Outer src has useful merge order, same size as inner%n");
    }
    if (refusal == nullptr && ob < ib) {
      sqljswap(ctx, ki, join);
      swapped = true;
    }
  }
  sqlp_hashsize_t hz{};
  if (refusal == nullptr) {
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
        for (int32_t i = 0; i < 2 * hz.s; ++i) {
          void *pgm = xmkalloc(plan->hashpool, static_cast<size_t>(pg), 0);
          if (pgm == nullptr) break;
          pages.push_back(pgm);
        }
        if (static_cast<int32_t>(pages.size()) < 2 * hz.s) {
          for (void *pgm : pages) xmkfree(plan->hashpool, pgm, pg);
          refuse("%n**WHY_NHSH(%2d)?: Couldn't allocate xbuf pages%n");
        } else {
          const int64_t bytes = (hz.slot + 16) * hz.t;
          void *table = sqlalloc(ctx, static_cast<size_t>(bytes), SQL_ALLOC_NULLOK);
          if (table == nullptr) {
            for (void *pgm : pages) xmkfree(plan->hashpool, pgm, pg);
            refuse("%n**WHY_NHSH(%2d)?: Couldn't allocate hash table%n");
          } else {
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
    if ((s->ordflags & 0x10) != 0) s->ordflags &= ~0x10;
    else s->ordflags &= ~0x20;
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
  if (swapped) sqljswap(ctx, ki, join);
  if (plan->plljfirst == 0) {
    sqlp_vec_t *v = sqlpvec();
    if (v->plljchoose != nullptr && v->plljchoose(plan, join) != 0) {
      if (why) xpprintf("%n**WHY_PLLJ(%2d)?: Inner Merge join xformed to pllj", n);
      else if (traceplan(ctx)) xpmsg(SQL_MSGGROUP, SQLP_MSG_NOPLLJ);
    }
  }
  if (methodis(s, "sqxjm")) {
    if (why) xpprintf("%n**WHY_MERG(%2d)?: no transformation to hash or pllj%n", n);
    if (what) xpmsg(SQL_MSGGROUP, SQLP_MSG_MERGE);
  } else if (what) {
    xpprintf("%3zVANTA planner chooses parallel join.");
  }
  return 0;
}
