// The pull-down into table sources and the ordered read: simple conditions that a filter applies to one
// table are copied, or moved when the whole condition qualifies, into that table's source, whose engine then
// filters the rows; a sort directly over a table source becomes an ordered read when the engine takes the
// order.
#include "sqldfrpull.h"

#include <cstring>
#include <vector>

#include "sqlrslv.h"
#include "sqlplansup.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "sqxstep.h"
#include "xmkpool.h"
#include "xomrow.h"
#include "xpline.h"

namespace {

constexpr int32_t kSel = 0, kInput = 1, kCond = 2, kKeys = 3, kEarly = 5, kCalc = 6, kAttach = 10;

// The path and line the ordered read names when a sort key belongs to another table.
constexpr const char *kModule = "ssql/src/sqldfr";
constexpr int32_t kAssertLine = 3671;

bool tracing(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_PDWC) != 0 || sqltrace(ctx, "dfrpdwc$") != 0;
}

// The statement's query for the traces (the statement node itself when it holds none).
const sql_node_t *querytree(const sql_stmtctx_t *ctx) {
  const sql_node_t *q = sqtchild(ctx->stmt, 0);
  return q != nullptr && q->code >= SQL_STLO && q->code <= SQL_STHI ? q : ctx->stmt;
}

bool missingnum(const sql_node_t *lit) {
  uint64_t bits = 0;
  std::memcpy(&bits, &lit->litn.value, sizeof bits);
  return (bits >> 48) == 0xffff;
}

bool blanktext(const sql_node_t *lit) {
  for (int32_t i = 0; i < lit->litc.length; ++i)
    if (lit->litc.text[i] != ' ') return false;
  return true;
}

// A comparison read with its operands exchanged.
int16_t mirrored(int16_t code) {
  switch (code) {
    case SQL_CLT: return SQL_CGT;
    case SQL_CGT: return SQL_CLT;
    case SQL_CLE: return SQL_CGE;
    case SQL_CGE: return SQL_CLE;
    default: return code;
  }
}

// The pushable copy of one comparison or IN, else null.
sql_node_t *copycmp(sql_stmtctx_t *ctx, sql_node_t *src, sql_node_t *tabl, sql_node_t *otrj, sql_node_t *c) {
  sql_node_t *leaf = sqtchild(c, 0), *value = sqtchild(c, 1);
  int16_t code = c->code;
  if (leaf == nullptr || leaf->code != SQL_SYM) {
    std::swap(leaf, value);
    if (leaf == nullptr || leaf->code != SQL_SYM) return nullptr;
    code = mirrored(code);
  }
  if (value == nullptr) return nullptr;
  if (otrj != nullptr && (code == SQL_CNE || code == SQL_CLT || code == SQL_CLE)) return nullptr;
  const sql_sym_t *sym = sqlsymof(leaf);
  if (sym == nullptr) return nullptr;
  if (sym->kind == SYM_ASGN) {
    // A named temporary that is a bare column stands for that column.
    leaf = sym->tmp.expr;
    if (leaf == nullptr || leaf->code != SQL_SYM || (sym = sqlsymof(leaf)) == nullptr) return nullptr;
  }
  if (sym->kind != SYM_VAR || sym->var.tabref == nullptr || sym->var.tabref != tabl->tabl.tabref) return nullptr;
  if (code == SQL_IN) {
    if (value->code != SQL_SET || otrj != nullptr) return nullptr;
  } else {
    if (value->code == SQL_LITN) {
      if (otrj != nullptr && code != SQL_CGT && missingnum(value)) return nullptr;
    } else if (value->code == SQL_LITC) {
      if (otrj != nullptr && code != SQL_CGT && blanktext(value)) return nullptr;
    } else {
      return nullptr;
    }
  }
  sql_node_t *copy = sqtnew(ctx, code);
  copy->vtype = c->vtype;
  copy->tabset = src->tabset;
  sql_node_t *name = sqtnew(ctx, SQL_NAME);
  sqldfrnameleaf(name, sym, leaf->vtype);
  sqtsetchild(ctx, copy, 0, name);
  sqtsetchild(ctx, copy, 1, sqtdup(ctx, value));
  return copy;
}

// Puts the copy into the source's own condition, beside what is there.
void andinto(sql_stmtctx_t *ctx, sql_node_t *src, sql_node_t *copy) {
  sql_node_t *cond = sqtchild(src, kCond);
  if (cond == nullptr) {
    sqtsetchild(ctx, src, kCond, copy);
    return;
  }
  if (cond->code != SQL_LAND) {
    sql_node_t *both = sqtnew(ctx, SQL_LAND);
    both->vtype = cond->vtype;
    both->tabset = src->tabset;
    sqtsetchild(ctx, both, 0, cond);
    cond = both;
    sqtsetchild(ctx, src, kCond, cond);
  }
  if (copy->code == SQL_LAND) {
    // The members of a copied AND join those of the source's AND.
    for (int32_t i = 0; i < copy->nkids; ++i) sqtsetchild(ctx, cond, -1, sqtchild(copy, i));
    copy->nkids = 0;
    sqtfree(ctx, &copy);
  } else {
    sqtsetchild(ctx, cond, -1, copy);
  }
}

// A FULL pull-down empties the filter's condition: its early calculations, which only the condition needed
// first, join the select calculations, each before the entry that reads its result.
void dropcond(sql_stmtctx_t *ctx, sql_node_t *fil) {
  sql_node_t *cond = sqtchild(fil, kCond);
  sqtsetchild(ctx, fil, kCond, nullptr);
  if (fil->nkids == kCond + 1) fil->nkids = kCond;
  sqtfreetree(ctx, &cond);
  sql_node_t *early = sqtchild(fil, kEarly);
  if (early == nullptr) return;
  sql_node_t *calc = sqtchild(fil, kCalc);
  if (calc == nullptr) {
    calc = sqtnew(ctx, SQL_OBJE);
    calc->tabset = early->tabset;
    sqtsetchild(ctx, fil, kCalc, calc);
  }
  for (int32_t i = 0; i < early->nkids; ++i) {
    sql_node_t *pair = sqtchild(early, i);
    if (pair == nullptr) continue;
    const sql_node_t *name = sqtchild(pair, 0);
    int32_t at = -1;
    for (int32_t j = 0; j < calc->nkids && at < 0; ++j) {
      const sql_node_t *e = sqtchild(sqtchild(calc, j), 1);
      if (name != nullptr && e != nullptr && e->code == SQL_SYM && e->symb.sym == name->symb.sym) at = j;
    }
    sqtinsert(ctx, calc, at, pair);
  }
  early->nkids = 0;
  sqtfreetree(ctx, &early);
  sqtsetchild(ctx, fil, kEarly, nullptr);
}

}  // namespace

void sqldfrnameleaf(sql_node_t *leaf, const sql_sym_t *sym, int16_t vtype) {
  const xv_var_t *col = sym->var.col;
  std::memset(static_cast<void *>(leaf), 0, sizeof *leaf);
  leaf->code = SQL_NAME;
  leaf->vtype = vtype;
  leaf->tabset = static_cast<int64_t>(sym->tabbit);
  leaf->name.object = sym->var.tabref;
  std::memset(leaf->name.name, ' ', sizeof leaf->name.name);
  const int32_t n = sym->namelen < 32 ? sym->namelen : 32;
  std::memcpy(leaf->name.name, sym->name, static_cast<size_t>(n));
  leaf->name.namelen = static_cast<int16_t>(n);
  leaf->name.seqno = sym->ordinal;
  if (col != nullptr) {
    leaf->name.collen = static_cast<int16_t>(col->length);
    leaf->name.colno = col->pos;
    leaf->name.colval = col->offset;
  } else {
    leaf->name.collen = sym->length;
    leaf->name.colno = sym->ordinal;
  }
}

int sqldfrcond(sql_stmtctx_t *ctx, sql_node_t *src, sql_node_t *tabl, sql_node_t *otrj, sql_node_t *cond,
               int *full, sql_node_t **out) {
  *out = nullptr;
  if (cond == nullptr) return 0;
  const int16_t code = cond->code;
  if ((code >= SQL_CLO && code <= SQL_CHI) || code == SQL_IN) {
    *out = copycmp(ctx, src, tabl, otrj, cond);
    return *out != nullptr ? 1 : 0;
  }
  if (code != SQL_LOR && code != SQL_LAND && code != SQL_LNOT) return 0;
  sql_node_t *copy = sqtnew(ctx, code);
  copy->vtype = cond->vtype;
  copy->tabset = src->tabset;
  bool all = true;
  for (int32_t i = 0; i < cond->nkids; ++i) {
    sql_node_t *kid = sqtchild(cond, i);
    if (kid == nullptr) continue;
    // A partial copy under NOT would drop rows the whole condition keeps: the operand must go whole.
    int kidfull = 1;
    sql_node_t *kc = nullptr;
    const int ok = sqldfrcond(ctx, src, tabl, otrj, kid, code == SQL_LNOT ? &kidfull : full, &kc);
    if (ok != 0 && code == SQL_LNOT && kidfull == 0) {
      sqtfreetree(ctx, &kc);
      *full = 0;
      all = false;
      break;
    }
    if (ok == 0) {
      *full = 0;
      all = false;
      if (code == SQL_LOR) break;
      continue;
    }
    sqtsetchild(ctx, copy, -1, kc);
  }
  if (copy->nkids == 0 || (code != SQL_LAND && !all)) {
    sqtfreetree(ctx, &copy);
    return 0;
  }
  if (code == SQL_LAND && copy->nkids == 1) {
    *out = sqtchild(copy, 0);
    copy->nkids = 0;
    sqtfree(ctx, &copy);
    return 1;
  }
  *out = copy;
  return 1;
}

void sqldfrpull(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt;
  if (root == nullptr) return;
  const bool trace = tracing(ctx);
  bool pulled = false;
  sqt_walk_t w{ctx, root, -SQT_PRE, 0};
  while (sql_node_t *src = sqtwalk(&w)) {
    if (src->code != SQL_SRC) continue;
    sql_node_t *tabl = sqtchild(src, kInput);
    sql_node_t **stack = nullptr;
    const int32_t depth = sqtwstack(ctx, -1, &stack);
    // The path is copied: the traces below print trees, whose walks may grow the stacks.
    std::vector<sql_node_t *> path(stack, stack + (depth > 0 ? depth : 0));
    sql_node_t *mark = nullptr;
    // From the parent up to the node just below the statement node.
    for (int32_t d = depth - 1; d >= 1; --d) {
      sql_node_t *up = path[d];
      if (up->code == SQL_OTRJ) {
        const sql_node_t *tag = sqtchild(up, 4);
        const int64_t pres = tag != nullptr && tag->code == SQL_JTAG ? static_cast<int64_t>(tag->jtag.preserved) : 0;
        const bool kept = tag != nullptr && tag->code == SQL_JTAG && tag->jtag.kind < 3 &&
                          (pres & ~src->tabset) == 0;
        mark = kept ? nullptr : up;
        continue;
      }
      if (up->code != SQL_FIL || tabl == nullptr || tabl->code != SQL_TABL) continue;
      sql_node_t *cond = sqtchild(up, kCond);
      if (cond == nullptr) continue;
      int full = 1;
      sql_node_t *copy = nullptr;
      if (sqldfrcond(ctx, src, tabl, mark, cond, &full, &copy) == 0 || copy == nullptr) continue;
      if (trace && !pulled) {
        xpnote("Tree before WHERE pulldown");
        sqltprint(ctx, querytree(ctx));
      }
      pulled = true;
      const sql_tabref_t *ref = static_cast<const sql_tabref_t *>(tabl->tabl.tabref);
      const int nlen = ref != nullptr ? ref->namelen : tabl->tabl.namelen;
      const char *nm = ref != nullptr ? ref->name : tabl->tabl.name;
      const bool copyonly = full == 0 || mark != nullptr;
      if (trace) {
        xpnote(copyonly ? "COPY Pulldown of FIL where clause to table=%*s"
                        : "FULL Pulldown of FIL where clause to table=%*s",
               nlen, nm);
        sqltprint(ctx, copy);
      }
      andinto(ctx, src, copy);
      if (!copyonly) dropcond(ctx, up);
    }
  }
  if (pulled && trace) {
    xpnote("Tree after WHERE pulldown");
    sqltprint(ctx, querytree(ctx));
  }
}

namespace {

// The step a plan node carries, if any (before planning the data word holds no step).
sqx_step_t *stepof(const sql_node_t *n) {
  auto *s = static_cast<sqx_step_t *>(n->data);
  return s != nullptr && std::memcmp(s->steptag, "QxSt", 4) == 0 ? s : nullptr;
}

}  // namespace

void sqldfrsort(sql_stmtctx_t *ctx, sql_node_t *sort) {
  sql_node_t *src = sqtchild(sort, kInput);
  if (src == nullptr || src->code != SQL_SRC) return;
  sql_node_t *tabl = sqtchild(src, kInput);
  sql_tabref_t *ref = tabl != nullptr && tabl->code == SQL_TABL ? static_cast<sql_tabref_t *>(tabl->tabl.tabref)
                                                                : nullptr;
  sql_node_t *keylist = sqtchild(sort, kKeys);
  if (ref == nullptr || ref->member == nullptr || keylist == nullptr || keylist->nkids <= 0) return;
  const int32_t n = keylist->nkids;
  const int64_t bytes = static_cast<int64_t>(sizeof(int32_t)) * n;
  auto *keys = static_cast<int32_t *>(sqlalloc(ctx, static_cast<size_t>(bytes), 0));
  const sql_sym_t *last = nullptr;
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *e = sqtchild(keylist, i);
    const sql_node_t *key = e != nullptr && (e->code == SQL_ASC || e->code == SQL_DESC) ? sqtchild(e, 0) : nullptr;
    const sql_sym_t *sym = key != nullptr && key->code == SQL_SYM ? sqlsymof(key) : nullptr;
    if (sym == nullptr || sym->kind != SYM_VAR || sym->ordinal == 0) {
      xmkfree(ctx->stmtpool, keys, bytes);
      return;
    }
    keys[i] = e->code == SQL_DESC ? -sym->ordinal : sym->ordinal;
    last = sym;
  }
  if (last->var.tabref != ref) xpnote("ASSERTION FAILED: FILE=%s LINE=%d", kModule, kAssertLine);
  int32_t result = n;
  if (xoorder(ref->member, 2, n, keys, &result) != 0) {
    xmkfree(ctx->stmtpool, keys, bytes);
    return;
  }
  if (result == 0) (void)xowhmode(ref->member, 1);
  src->lflags |= SQL_LF_ORDERED;
  sql_node_t *sel = sqtchild(sort, kSel);
  sql_node_t *attach = sqtchild(sort, kAttach);
  sqtsetchild(ctx, sort, kSel, nullptr);
  if (attach != nullptr) sqtsetchild(ctx, sort, kAttach, nullptr);
  sqtsetchild(ctx, sort, kKeys, nullptr);
  sqtfreetree(ctx, &keylist);
  sql_node_t *srcsel = sqtchild(src, kSel);
  sqtsetchild(ctx, src, kSel, nullptr);
  sqtfreetree(ctx, &srcsel);
  // What else the sort held (its calculation lists) goes with it.
  for (int32_t i = 0; i < sort->nkids; ++i) {
    if (i == kInput) continue;
    sql_node_t *k = sqtchild(sort, i);
    if (k != nullptr) sqtfreetree(ctx, &k);
  }
  // The sort node becomes the source. A sort planned already has its own step: that step leaves the
  // statement's step list (nothing reaches it any more), and the source's step follows its node here, so the
  // statement's end terminates the source once, through a live node, and nothing ends a step of a freed node.
  if (stepof(sort) != nullptr) sqxstepunlink(ctx, sort);
  sqtcopy1(src, sort);
  if (sqx_step_t *ss = stepof(sort); ss != nullptr && ss->stepnode == src) ss->stepnode = sort;
  sqtfree(ctx, &src);
  sqtsetchild(ctx, sort, kSel, sel);
  if (attach != nullptr) sqtsetchild(ctx, sort, kAttach, attach);
  if (ref->sortinfo == nullptr) {
    ref->sortinfo = static_cast<sql_sortinfo_t *>(sqlalloc(ctx, sizeof(sql_sortinfo_t), 0));
    sqlengname(ctx, ref->sortinfo->name);
  }
  ref->sortinfo->nkeys = n;
  ref->sortinfo->keys = keys;
  ref->flags |= SQL_TREF_ORDERED | SQL_TREF_ORDKIND8;
}
