// Name resolution's driver: inner joins flattened into FROM lists, select items named, the tables of the
// statement opened and numbered (DICTIONARY tables recognised), in-line views recorded, the scope chain run,
// an UPDATE's SET list checked, row statistics read and the row identifier of UPDATE and DELETE added.
#include "sqlrslv.h"

#include <cctype>
#include <cstring>

#include "hsutil.h"
#include "sqlrsem.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqprslv.h"
#include "sqtedit.h"
#include "sqtwalk.h"
#include "sqlvexp.h"
#include "sqxdict.h"
#include "xhlib.h"
#include "xhlreq.h"
#include "xikobtn.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpprint.h"
#include "xvcol.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgTables = 248;
constexpr int32_t kMsgSetTwice = 257;
constexpr int32_t kMsgNoColumns = 260;
constexpr int32_t kMsgBefore = 266;
constexpr int32_t kMsgTablesDone = 267;
constexpr int32_t kMsgAfter = 268;
constexpr int32_t kMsgAliasGone = 269;
constexpr int32_t kMsgItemNamed = 276;
constexpr int32_t kMsgDictChange = 618;
constexpr int32_t kMsgDictUnknown = 619;

// Table numbers run from 1 to 32 because each table also owns one bit of a 32-bit tabbit. A higher
// limit would need wider table bits wherever they are stored, not just a new constant here.
constexpr int32_t kMaxTables = 32;
constexpr int32_t kDictTextMax = 2048;
constexpr int32_t kOpenRead = 1;
constexpr int32_t kOpenUpdate = 0x4008;

bool phasetrace(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_RSLV) != 0 || sqltrace(ctx, "rslv$");
}

// The three codes that change a member. The answer decides whether the member is opened for
// update, whether a view may be expanded in its place and whether a DICTIONARY table is refused.
bool ischange(int32_t code) { return code == SQL_SUPD || code == SQL_SDEL || code == SQL_SINS; }

// The next table number and its bit: false after message 248 (once) and the abort bit.
bool nexttable(sql_stmtctx_t *ctx, int32_t *tabno, int32_t *tabbit) {
  // The abort bit is tested before it is set, so a statement with 35 tables prints the message
  // once, at the thirty-third, and not three times. Numbers count from 1 and bits from 0: the
  // third table gets number 3 and bit 4, the last gets number 32 and the sign bit of tabbit.
  if (ctx->tabcount >= kMaxTables) {
    if (!(ctx->status & SQL_ST_EXECFAIL)) xpmsg(SQL_MSGGROUP, kMsgTables);
    ctx->status |= SQL_ST_EXECFAIL;
    return false;
  }
  *tabno = ++ctx->tabcount;
  *tabbit = static_cast<int32_t>(1u << (*tabno - 1));
  return true;
}

// A member attribute as a signed value: `wide` attributes are 64-bit, the others 32-bit.
int64_t attr(xo_member_t *m, int32_t code, bool wide, hs_rc_t *rc = nullptr) {
  // xoinfo writes into a 64-bit cell whatever the attribute's width. A 32-bit attribute occupies
  // the first four bytes in memory, so these are copied out and widened with their sign; returning
  // the cell as it stands would lose a negative value. A failed query gives -1, which callers
  // without rc can't tell from a stored -1.
  int64_t v = 0;
  const hs_rc_t r = xoinfo(m, code, &v);
  if (rc != nullptr) *rc = r;
  if (r != 0) return -1;
  if (wide) return v;
  int32_t w = 0;
  std::memcpy(&w, &v, 4);
  return w;
}

// Whether the statement text rules DICTIONARY tables out: longer than 2048 characters, or a "create
// materialized" statement.
bool dictrefused(const sql_stmtctx_t *ctx) {
  const char *t = ctx->stmttext;
  if (t == nullptr) return false;
  if (std::strlen(t) > static_cast<size_t>(kDictTextMax)) return true;
  const char *words[2] = {"create", "materialized"};
  // Leading blanks, tabs and line ends are skipped before each word, and a word must end at white
  // space or at the end of the text. "Create  MATERIALIZED view x" matches, "create materializedx"
  // doesn't. The letter comparison can't run past a short text, since the terminating zero differs
  // from every letter.
  for (const char *w : words) {
    while (*t == ' ' || *t == '\t' || *t == '\n' || *t == '\r') ++t;
    const size_t n = std::strlen(w);
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(t[i])) != w[i]) return false;
    t += n;
    if (*t != '\0' && *t != ' ' && *t != '\t' && *t != '\n' && *t != '\r') return false;
  }
  return true;
}

// Resolves a DICTIONARY table reference. It opens no member and adds nothing to the open table
// list, but it takes a number from the same sequence as ordinary tables, so it counts towards the
// 32.
void sobt(sql_stmtctx_t *ctx, sql_node_t *item, const sql_node_t *alias, bool target) {
  sql_sobtleaf_t &s = item->sobt;
  if (target) {
    xpmsg(SQL_MSGGROUP, kMsgDictChange, static_cast<int32_t>(s.namelen), s.name);
    ctx->status |= SQL_ST_ERROR | SQL_ST_STOPRSLV;
    return;
  }
  // This refusal sets only the error bit, with no message and no stop bit, so by itself it doesn't
  // keep sqlrslv from going on to the scope chain. The refusals of a target and of an unknown name
  // do.
  if (dictrefused(ctx)) {
    ctx->status |= SQL_ST_ERROR;
    return;
  }
  const int32_t code = sqxdictfind(s.name, s.namelen);
  if (code == 0) {
    xpmsg(SQL_MSGGROUP, kMsgDictUnknown, static_cast<int32_t>(s.namelen), s.name);
    ctx->status |= SQL_ST_ERROR | SQL_ST_STOPRSLV;
    return;
  }
  s.dictno = code;
  std::memset(s.alias, ' ', sizeof s.alias);
  if (alias != nullptr && alias->name.namelen > 0) {
    std::memcpy(s.alias, alias->name.name, static_cast<size_t>(alias->name.namelen));
    s.aliaslen = alias->name.namelen;
  } else {
    // Without an alias the field holds blanks and a length of 1, so a reader sees a one-blank name
    // and not an empty one.
    s.aliaslen = 1;
  }
  int32_t tabno = 0, tabbit = 0;
  if (!nexttable(ctx, &tabno, &tabbit)) return;
  s.tabno = tabno;
  item->tabset = tabbit;
}

// Whether the library of the libref may hold views: unless its engine attributes have bit 0x20 or its
// library flags bit 1.
bool viewsallowed(const char *libref) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, libref, 8);
  // An unknown library has no views: the table open that follows reports it.
  if (xhlinfo(&info) != 0) return false;
  if (info.caps != nullptr && (*static_cast<const unsigned char *>(info.caps) & 0x20) != 0) return false;
  return (info.libflags & 1) == 0;
}

// The common end of a failed open. The member is still set only when a step after xoopen failed,
// and is closed here; sqlrslvopen clears it beforehand when the open itself failed. The low 24
// bits of the code are compared, so 0x4000A gives failkind -1 whatever its top byte, and sqlrslv
// later puts -2 only into a failkind that is still 0.
void openfail(sql_stmtctx_t *ctx, sql_tabref_t *ref, hs_rc_t rc) {
  if (ref->member != nullptr) {
    (void)xoclose(ref->member, 0);
    ref->member = nullptr;
  }
  if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x4000A) ctx->failkind = -1;
  ctx->status |= SQL_ST_ERROR | SQL_ST_STOPRSLV;
}

// Adds at the tail, so the list keeps the order in which tables were opened.
void append(sql_stmtctx_t *ctx, sql_tabref_t *ref) {
  ref->next = nullptr;
  if (ctx->opentabtail == nullptr)
    ctx->opentabs = ref;
  else
    ctx->opentabtail->next = ref;
  ctx->opentabtail = ref;
  ++ctx->nopentabs;
}

// Join flattening of one JOIN node: inner joins among its operands give their operands and ON conditions.
bool innerjoin(const sql_node_t *n) {
  if (n == nullptr || n->code != SQL_JOIN) return false;
  const sql_node_t *kind = sqtchild(n, 3);
  if (kind == nullptr) return true;
  if (kind->code == SQL_LITN) return kind->litn.value < 100;
  if (kind->code == SQL_JTAG) return kind->jtag.kind < 100;
  return false;
}
// Splices the operands of inner joins into one FROM list. For (a join b) join c the operands are a
// join node and c; the list becomes a, b, c, and the ON condition of the inner node is ANDed into
// child 2 of the outer one. A join with no inner join among its first two operands keeps its
// shape.
void flatten(sql_stmtctx_t *ctx, sql_node_t *join) {
  sql_node_t *ops = sqtchild(join, 1);
  if (ops == nullptr || !innerjoin(join)) return;
  if (!innerjoin(sqtchild(ops, 0)) && !innerjoin(sqtchild(ops, 1))) return;
  sql_node_t *list = sqtnew(ctx, SQL_FROM);
  const int32_t n = ops->nkids;
  for (int32_t i = 0; i < n; ++i) {
    sql_node_t *op = sqtchild(ops, i);
    if (op == nullptr) continue;
    sql_node_t *inner = innerjoin(op) ? sqtchild(op, 1) : nullptr;
    if (inner != nullptr) {
      for (int32_t k = 0; k < inner->nkids; ++k) {
        if (sql_node_t *c = sqtchild(inner, k)) {
          sqtsetchild(ctx, list, -1, c);
          // The moved operand must leave its old slot before the join node is freed below, or
          // sqtfreetree would free a subtree that the new list now holds.
          sqtsetchild(ctx, inner, k, nullptr);
        }
      }
      // The ON condition has to move out before the next line frees the operand with everything
      // still attached to it.
      sqtandin(ctx, op, 2, join, 2);
      sqtfreetree(ctx, &op);
    } else {
      sqtsetchild(ctx, list, -1, op);
    }
    sqtsetchild(ctx, ops, i, nullptr);
  }
  sqtfree(ctx, &ops);
  sqtsetchild(ctx, join, 1, list);
}

void flattenjoins(sql_stmtctx_t *ctx, sql_node_t *root) {
  // Post-order makes the lowest joins flat first. When a join is visited, its operands already
  // hold their final lists, so one level of splicing is enough for a chain of any depth.
  sqt_walk_t w{ctx, root, -SQT_POST, 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->code == SQL_JOIN) flatten(ctx, n);
}

// A select item without alias gets one: the column's name, or a temporary of letter A.
void nameitem(sql_stmtctx_t *ctx, sql_node_t *asgn) {
  sql_node_t *alias = sqtchild(asgn, 0);
  if (alias == nullptr || alias->code == SQL_NULL) {
    if (alias != nullptr) sqtfree(ctx, &alias);
    alias = sqtnew(ctx, SQL_ANAM);
    const sql_node_t *e = sqtchild(asgn, 1);
    std::memset(alias->name.name, ' ', sizeof alias->name.name);
    if (e != nullptr && e->code == SQL_NAME) {
      std::memcpy(alias->name.name, e->name.name, static_cast<size_t>(e->name.namelen));
      alias->name.namelen = e->name.namelen;
    } else {
      std::memcpy(alias->name.name, sqltmpname(ctx, 'A'), 8);
      alias->name.namelen = 8;
    }
    sqtsetchild(ctx, asgn, 0, alias);
  }
  // The sequence number is given to every item, whether its alias was written by the user or made
  // here.
  alias->name.seqno = sqlnameseq(ctx);
  if (sqlrslvdetails(ctx)) sqlrslvtrace(ctx, kMsgItemNamed, asgn);
}

// Moves the alias of an in-line view from the node into a record, cut to 32 characters, and hangs
// the record on the node. A second entry with the same values goes to the tail of the statement's
// view list; it is a copy, so a later change to one doesn't show in the other.
void ilvw(sql_stmtctx_t *ctx, sql_node_t *node) {
  auto *rec = static_cast<sql_ilvw_t *>(sqlalloc(ctx, sizeof(sql_ilvw_t), 0));
  if (sql_node_t *alias = sqtchild(node, 3)) {
    const int32_t n = alias->name.namelen > 32 ? 32 : alias->name.namelen;
    std::memcpy(rec->alias, alias->name.name, static_cast<size_t>(n));
    rec->aliaslen = static_cast<int16_t>(n);
    rec->aliased = 1;
    sqtfree(ctx, &alias);
    sqtsetchild(ctx, node, 3, nullptr);
  }
  node->data = rec;
  auto *e = static_cast<sql_ilvwent_t *>(sqlalloc(ctx, sizeof(sql_ilvwent_t), 0));
  e->node = node;
  std::memcpy(e->name, rec->name, sizeof e->name);
  e->namelen = rec->namelen;
  std::memcpy(e->alias, rec->alias, sizeof e->alias);
  e->aliaslen = rec->aliaslen;
  e->aliased = rec->aliased;
  e->value1 = rec->value1;
  e->value2 = rec->value2;
  if (ctx->ilvwtail == nullptr)
    ctx->ilvws = e;
  else
    static_cast<sql_ilvwent_t *>(ctx->ilvwtail)->next = e;
  ctx->ilvwtail = e;
}

// Pre-order matters here: a table that turns out to be a view is replaced by the view's tree, and
// the walk then goes down into it and resolves its tables too. The status isn't tested in the
// loop, so one run can report errors for several tables. The view slot is shared by all expansions
// of the walk.
void itemwalk(sql_stmtctx_t *ctx, sql_node_t *root, void *pool) {
  void *viewslot = nullptr;
  sqt_walk_t w{ctx, root, -SQT_PRE, 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    switch (n->code) {
      case SQL_ASGN: nameitem(ctx, n); break;
      case SQL_TABL:
      case SQL_SOBT:
      case SQL_ALIA: sqlrslvtab(ctx, n, pool, &viewslot); break;
      case SQL_EXTR: {
        const hs_rc_t rc = sqprslv(ctx, n);
        if (rc != 0) {
          (void)sqlrcmsg(rc);
          ctx->status |= SQL_ST_ERROR | SQL_ST_STOPRSLV;
        }
        break;
      }
      case SQL_ILVW: ilvw(ctx, n); break;
      default: break;
    }
  }
}

// The SET list of an UPDATE: repeats, the columns' numbers and types, the missing values.
void setlist(sql_stmtctx_t *ctx, sql_node_t *list, sql_tabref_t *ref) {
  // Starts at 1 because child 0 of an UPDATE's list is the place where rowid later puts the row
  // identifier.
  for (int32_t i = 1; i < list->nkids; ++i) {
    sql_node_t *item = sqtchild(list, i);
    sql_node_t *col = item != nullptr ? sqtchild(item, 0) : nullptr;
    if (col == nullptr) continue;
    // Compares each column only with those before it and stops at the first match. With x set
    // three times, the second and the third item give one message each.
    for (int32_t k = 1; k < i; ++k) {
      const sql_node_t *prev = sqtchild(list, k);
      const sql_node_t *pc = prev != nullptr ? sqtchild(prev, 0) : nullptr;
      if (pc != nullptr && zbcmpi(pc->name.name, pc->name.namelen, col->name.name, col->name.namelen) == 0) {
        xpmsg(SQL_MSGGROUP, kMsgSetTwice, static_cast<int32_t>(col->name.namelen), col->name.name);
        ctx->status |= SQL_ST_ERROR;
        break;
      }
    }
    int32_t colno = 0;
    if (xvfind(ref->member, col->name.name, col->name.namelen, &colno) != 0) {
      ctx->status |= SQL_ST_ERROR;
      continue;
    }
    void *d = nullptr;
    const hs_rc_t rc = xvname(ref->member, colno, &d);
    if (rc != 0 || d == nullptr) {
      if (sqlrcchk(ctx, rc) == 0) ctx->status |= SQL_ST_ERROR;
      ctx->status |= SQL_ST_ERROR;
      continue;
    }
    const auto *v = static_cast<const xv_var_t *>(d);
    const bool num = v->flag[0] == 1;
    col->name.seqno = colno;
    // Numeric columns carry type -8, character columns their length as a positive value.
    col->vtype = static_cast<int16_t>(num ? -8 : v->length);
    // An item without a value is given one of the column's type: the numeric missing value, or a
    // single blank for a character column.
    if (sqtchild(item, 1) == nullptr) {
      sql_node_t *lit = sqtnew(ctx, num ? SQL_LITN : SQL_LITC);
      if (num) {
        lit->litn.value = hsmissval('.');
        lit->vtype = -8;
      } else {
        lit->litc.buf[0] = ' ';
        lit->litc.buf[1] = '\0';
        lit->litc.text = lit->litc.buf;
        lit->litc.length = 1;
        lit->vtype = 1;
      }
      sqtsetchild(ctx, item, 1, lit);
    }
  }
}

// Puts the row identifier into the select list: in place of child 0 for an UPDATE, at the end for
// a DELETE. It needs the target as a bare TABL node with its reference set, so it must run after
// the item walk has removed ALIA nodes.
void rowid(sql_stmtctx_t *ctx, sql_node_t *root) {
  sql_node_t *slct = sqtchild(root, 0);
  sql_node_t *list = slct != nullptr ? sqtchild(slct, 0) : nullptr;
  sql_node_t *target = slct != nullptr ? sqtchild(slct, 1) : nullptr;
  if (list == nullptr || target == nullptr || target->code != SQL_TABL || target->tabl.tabref == nullptr) return;
  sql_node_t *rid = sqtnew(ctx, SQL_NAME);
  sqlsymrid(ctx, rid, static_cast<sql_tabref_t *>(target->tabl.tabref));
  if (root->code == SQL_SUPD) {
    sql_node_t *old = sqtchild(list, 0);
    if (old != nullptr) sqtfreetree(ctx, &old);
    sqtsetchild(ctx, list, 0, rid);
  } else {
    sqtsetchild(ctx, list, -1, rid);
  }
}

}  // namespace

void sqlrslvtrace(sql_stmtctx_t *ctx, int32_t msg, const sql_node_t *tree) {
  xpmsg(SQL_MSGGROUP, msg);
  sqltprint(ctx, tree);
}

hs_rc_t sqlrslvopen(sql_stmtctx_t *ctx, sql_tabref_t *ref, int32_t stmtcode) {
  const bool update = ischange(stmtcode);
  ref->openmode = update ? kOpenUpdate : kOpenRead;
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, ref->libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  std::memcpy(req.nb.name, ref->name, static_cast<size_t>(ref->namelen));
  req.nb.namelen = ref->namelen;
  std::memcpy(req.nb.type, "DATA    ", 8);
  req.flags = static_cast<uint32_t>(ref->openmode);
  req.one = 1;
  std::memcpy(req.keys[0].word, &ref->openparm[0], 4);
  std::memcpy(req.keys[1].word, &ref->openparm[1], 4);
  hs_rc_t rc = 0;
  // Data set options are applied to the request, so they must come before the open that reads it.
  if (ref->opttext != nullptr && ref->optlen > 0) rc = xoopt(update ? 3 : 1, ref->opttext, &req);
  if (rc == 0) rc = xoopen(&ref->member, &req);
  if (rc != 0) {
    ref->member = nullptr;
    openfail(ctx, ref, rc);
    return rc;
  }
  std::memcpy(ref->libref, req.nb.libref, 8);
  // The number is taken after a successful open, so a member that can't be opened uses up none.
  if (!nexttable(ctx, &ref->tabno, &ref->tabbit)) {
    openfail(ctx, ref, hs_rc(0x80000248));
    return hs_rc(0x80000248);
  }
  // For an INSERT only the return code of xonvar counts here; the number of variables isn't used.
  if (stmtcode == SQL_SINS) {
    int32_t n = 0;
    rc = xonvar(ref->member, &n);
    if (rc != 0) {
      openfail(ctx, ref, rc);
      return rc;
    }
  }
  // The -1 of a failed query also lands here. The error bit is set without the stop bit, and the
  // table is still linked, so later tables are checked as well.
  if (attr(ref->member, 4, false) < 1) {
    xpmsg(SQL_MSGGROUP, kMsgNoColumns, ref->libref, static_cast<int32_t>(ref->namelen), ref->name);
    ctx->status |= SQL_ST_ERROR;
  }
  auto *si = static_cast<sql_sortinfo_t *>(sqlalloc(ctx, sizeof(sql_sortinfo_t), 0));
  rc = xoinfo(ref->member, 56, si);
  if (rc != 0) {
    openfail(ctx, ref, rc);
    return rc;
  }
  if (si->name[0] == '\0' || si->name[0] == ' ') std::memset(si->name, ' ', 8);
  // A descriptor without a key list, or with a negative count, has no keys.
  if (si->keys == nullptr || si->nkeys < 0) si->nkeys = 0;
  // Flag 4 suppresses the order altogether and flag 2 picks its kind. With two keys, flags 2 gives
  // ORDERED and ORDKIND8, flags 0 gives ORDERED and ORDKIND4, and flags 6 gives neither.
  if (si->nkeys > 0 && !(si->flags & 4)) ref->flags |= SQL_TREF_ORDERED | ((si->flags & 2) ? SQL_TREF_ORDKIND8 : SQL_TREF_ORDKIND4);
  ref->sortinfo = si;
  // Linking comes last, so every reference on the list has an open member, a number and its sort
  // information.
  append(ctx, ref);
  return 0;
}

void sqlrslvtab(sql_stmtctx_t *ctx, sql_node_t *node, void *pool, void **viewslot) {
  sql_node_t *item = node, *alias = nullptr;
  if (node->code == SQL_ALIA) {
    item = sqtchild(node, 0);
    alias = sqtchild(node, 1);
    if (item == nullptr) return;
  }
  // The item's parent is the node one level up, or the ALIA node's parent; a changing statement's target
  // has the statement two levels above it.
  sql_node_t *up2 = nullptr;
  int32_t idx = 0;
  sqtwup(ctx, 2, &up2, &idx);
  const int32_t stmtcode = up2 != nullptr ? up2->code : 0;
  const bool target = ischange(stmtcode);
  bool opened = true;
  if (item->code == SQL_SOBT) {
    sobt(ctx, item, alias, target);
  } else if (item->code == SQL_TABL) {
    auto *ref = static_cast<sql_tabref_t *>(sqlalloc(ctx, sizeof(sql_tabref_t), 0));
    sql_tablleaf_t &t = item->tabl;
    std::memcpy(ref->libref, t.libref, 8);
    std::memcpy(ref->name, t.name, sizeof ref->name);
    ref->namelen = t.namelen;
    if (alias != nullptr && alias->name.namelen > 0) {
      const int32_t n = alias->name.namelen > 32 ? 32 : alias->name.namelen;
      std::memcpy(ref->alias, alias->name.name, static_cast<size_t>(n));
      ref->aliaslen = static_cast<int16_t>(n);
    }
    ref->openparm[0] = t.openparm[0];
    ref->openparm[1] = t.openparm[1];
    ref->passwords = t.passwords;
    ref->opttext = t.opttext;
    ref->optlen = t.optlen;
    ref->maxobs = ref->nobs = -1;
    // A changing statement's target is never expanded as a view. For other tables 0 means the view
    // took the item's place; a positive code, or a failure with 0x4000A in its low 24 bits, falls
    // through to the ordinary open, and any other failure stops resolution.
    if (!target && viewsallowed(ref->libref)) {
      const hs_rc_t rc = sqlvexp(ctx, node, ref, static_cast<xm_pool_t *>(pool), viewslot, 1);
      // The item and the reference are gone: the walk goes on into the view's tree.
      if (rc == 0) return;
      if (rc < 0 && (static_cast<uint32_t>(rc) & 0xFFFFFF) != 0x4000A) {
        (void)sqlrcmsg(rc);
        ctx->status |= SQL_ST_ERROR | SQL_ST_STOPRSLV;
        opened = false;
      }
    }
    if (opened) (void)sqlrslvopen(ctx, ref, stmtcode);
    t.tabref = ref;
    std::memcpy(t.libref, ref->libref, 8);
  }
  if (node->code == SQL_ALIA) {
    sql_node_t *parent = nullptr;
    int32_t at = 0;
    sqtwparent(ctx, &parent, &at);
    // The item is detached before the ALIA node is freed, since it lives on in the parent's slot.
    // The walk is then told about the swap, because the node it stood on is gone. The alias text
    // was copied into the reference or the DICTIONARY leaf earlier.
    sqtsetchild(ctx, node, 0, nullptr);
    if (parent != nullptr) sqtsetchild(ctx, parent, at, item);
    sqtfreetree(ctx, &node);
    sqtwreplace(ctx, item);
    if (sqlrslvdetails(ctx) && parent != nullptr) {
      xpmsg(SQL_MSGGROUP, kMsgAliasGone, at);
      sqltprint(ctx, parent);
    }
  }
  sqtwskip(ctx);
}

void sqlrslvnobs(sql_stmtctx_t *ctx, sql_tabref_t *ref) {
  xo_member_t *m = ref->member;
  if (m == nullptr) return;
  (void)sqlrcchk(ctx, xorecbuf(m));
  xik_key_t *keys = nullptr;
  if (xikobtn(m, &keys) == 0) ref->keys = keys;
  ref->maxobs = ref->nobs = -1;
  if (attr(m, 28, false) != 0) {
    const int64_t wh = attr(m, 35, false), nobs = attr(m, 2, true), nlobs = attr(m, 3, true),
                  ndel = attr(m, 5, true), obs = attr(m, 41, true), fobs = attr(m, 42, true);
    // Both counts start at -1, meaning unknown. With nlobs 100 and ndel 0 both become 100; with
    // nlobs 90, ndel 10 and obs 50 only nobs becomes 90 and maxobs stays unknown. A failed ndel
    // query gives -1, which doesn't pass for zero.
    if (ndel == 0 || (obs == -1 && fobs == 1))
      ref->maxobs = ref->nobs = nlobs;
    else if (nlobs != -1)
      ref->nobs = nlobs;
    if (sqltrace(ctx, "rslv_nobs")) {
      xpprintf("NOBS: %8b.%8b nobs,nlobs,ndel %d, %d, %d", ref->libref, ref->name, static_cast<int32_t>(nobs),
               static_cast<int32_t>(nlobs), static_cast<int32_t>(ndel));
      xpprintf("NOBS: %8b.%8b obs,fobs,wh     %d, %d, %d", ref->libref, ref->name, static_cast<int32_t>(obs),
               static_cast<int32_t>(fobs), static_cast<int32_t>(wh));
      xpprintf("NOBS: %8b.%8b maxobs,nobs     %d, %d", ref->libref, ref->name, static_cast<int32_t>(ref->maxobs),
               static_cast<int32_t>(ref->nobs));
    }
  }
  (void)xoinfo(m, 8, ref->attr8);
  ref->ridlen = attr(m, 9, false);
}

void sqlrslv(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt != nullptr ? ctx->stmt : ctx->parsetree;
  ctx->status = 0;
  if (root == nullptr) return;
  if (phasetrace(ctx)) sqlrslvtrace(ctx, kMsgBefore, root);
  flattenjoins(ctx, root);
  // A failure replaces the whole status word and ends the phase before any table is opened.
  const hs_rc_t prc = sqlrsem(ctx, root);
  if (prc != 0) {
    ctx->status = prc;
    return;
  }
  // The normalisation's warning (an INTO dropped from a view) stays in the status.
  void *pool = xmkpoolcr(500, 500, 20);
  if (pool == nullptr) sqlnomem(ctx);
  itemwalk(ctx, root, pool);
  // The pool lives only for the item walk, so nothing kept in the tree or the context may point
  // into it.
  xmkpooldel(pool);
  if (phasetrace(ctx)) sqlrslvtrace(ctx, kMsgTablesDone, root);
  if (ctx->status & SQL_ST_STOPRSLV) {
    if (ctx->failkind == 0) ctx->failkind = -2;
    return;
  }
  auto *first = static_cast<rslv_scope_t *>(sqlalloc(ctx, sizeof(rslv_scope_t), 0));
  first->ctx = ctx;
  first->root = root;
  for (rslv_scope_t *s = first; s != nullptr;) {
    rslv_step_star(s);
    if (ctx->status & SQL_ST_EXECFAIL) return;
    // The successor is read after the step, because the step may queue new scopes at the end of
    // the chain; read earlier, a scope queued by the last one would be missed.
    rslv_scope_t *next = s->next;
    xmkfree(ctx->stmtpool, s, static_cast<int64_t>(sizeof(rslv_scope_t)));
    s = next;
  }
  if (root->code == SQL_SUPD) {
    sql_node_t *slct = sqtchild(root, 0);
    sql_node_t *target = slct != nullptr ? sqtchild(slct, 1) : nullptr;
    sql_node_t *list = slct != nullptr ? sqtchild(slct, 0) : nullptr;
    if (list != nullptr && target != nullptr && target->code == SQL_TABL && target->tabl.tabref != nullptr &&
        static_cast<sql_tabref_t *>(target->tabl.tabref)->member != nullptr)
      setlist(ctx, list, static_cast<sql_tabref_t *>(target->tabl.tabref));
  }
  // Runs after the scope chain and before rowid, so the row-identifier length of the target is
  // already filled when its name is added.
  for (sql_tabref_t *r = ctx->opentabs; r != nullptr; r = r->next) sqlrslvnobs(ctx, r);
  if (root->code == SQL_SUPD || root->code == SQL_SDEL) rowid(ctx, root);
  if ((ctx->status & SQL_ST_ERROR) && ctx->failkind == 0) ctx->failkind = -2;
  if (phasetrace(ctx)) sqlrslvtrace(ctx, kMsgAfter, root);
}
