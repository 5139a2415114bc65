// Typing: the driver over the query operators (sources before select lists), the per-node rules, the
// merge of the comparison group, function, PUT and INPUT binding, COALESCE, USER, CASE, the set-operation
// column and the checks of an INSERT's values against its columns.
#include "sqltype.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hsutil.h"
#include "sqlaggrn.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqlvalue.h"
#include "sqtedit.h"
#include "sqtnode.h"
#include "sqtwalk.h"
#include "whfntab.h"
#include "whspecname.h"
#include "xfmt.h"
#include "xkcat.h"
#include "xmkpool.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

// Messages of group 3.
enum : int32_t {
  kMsgFmtChar = 30, kMsgFmtNum = 31, kMsgConcNum = 33, kMsgConcLong = 34, kMsgArith = 36,
  kMsgOperator = 37, kMsgMerge = 57, kMsgAggrChar = 61, kMsgValueKind = 63, kMsgSetTarget = 64,
  kMsgSetNumChar = 65, kMsgSetCharNum = 66, kMsgSetShort = 67, kMsgItemKind = 69, kMsgNoFunc = 70,
  kMsgNotSql = 71, kMsgFewArgs = 72, kMsgManyArgs = 73, kMsgSwitKind = 75, kMsgNoFmt = 76,
  kMsgFmtWidth = 77, kMsgFmtDec = 78, kMsgPutChar = 79, kMsgPutNum = 80, kMsgInputNum = 81,
  kMsgRow = 82, kMsgCaseValue = 83, kMsgCaseResult = 84, kMsgCoalesce = 88, kMsgDeclChar = 89,
  kMsgDeclNum = 90, kMsgFewValues = 91, kMsgManyValues = 92, kMsgFewItems = 93, kMsgManyItems = 94,
  kMsgArgChar = 95, kMsgArgNum = 96, kMsgLike = 97, kMsgContains = 98, kMsgNoColumns = 99,
  kMsgSoundex = 100, kMsgSetNotCol = 105, kMsgRowOperand = 586, kMsgCaseNoElse = 590, kMsgCaseFirst = 755,
};

// The message whose text names the operator of a node code (the pairs end with -1 and the default).
struct opname_t {
  int16_t code;
  int16_t msg;
};
constexpr opname_t kOpNames[] = {
    {SQL_AADD, 38}, {SQL_ASUB, 39}, {SQL_AMUL, 40}, {SQL_ADIV, 41}, {SQL_ANEG, 42}, {SQL_APOW, 43},
    {SQL_APOS, 44}, {SQL_IN, 45},   {SQL_NIN, 45},  {SQL_TIN, 45},  {SQL_TNIN, 45}, {SQL_BETW, 46},
    {SQL_NBTW, 46}, {SQL_ISNL, 47}, {SQL_NTNL, 48}, {SQL_CEQ, 49},  {SQL_CNE, 50},  {SQL_CLT, 51},
    {SQL_CLE, 52},  {SQL_CGT, 53},  {SQL_CGE, 54},  {SQL_CTEQ, 49}, {SQL_CTNE, 50}, {SQL_CTLT, 51},
    {SQL_CTLE, 52}, {SQL_CTGT, 53}, {SQL_CTGE, 54}, {SQL_MIN, 55},  {SQL_MAX, 56},  {-1, kMsgOperator},
};

// The special functions: 8 characters blank padded, their node code; the end entry's code is below 1.
struct special_t {
  char name[9];
  int16_t code;
};
constexpr special_t kSpecial[] = {{"COALESCE", SQL_FCOA}, {"NULLIF  ", SQL_FCOA}, {"        ", 0}};

// The kind values kept by calculated symbols.
constexpr intptr_t kKindNumFunc = 1, kKindCharFunc = 2, kKindNumFmt = 4, kKindCharFmt = 8,
                   kKindNumInfmt = 16, kKindCharInfmt = 32;

constexpr int32_t kMaxChar = 32767;

bool isnum(int32_t t) { return t < 0; }
bool sameKind(int32_t a, int32_t b) { return isnum(a) == isnum(b); }
bool isquery(const sql_node_t *n) { return n != nullptr && n->code >= SQL_STLO && n->code <= SQL_STHI; }
int32_t count(const sql_node_t *n) { return n == nullptr || sqtisleaf(n) ? 0 : n->nkids; }
void error(sql_stmtctx_t *ctx) { ctx->status |= SQL_ST_ERROR; }

// The operator's name for messages 36 and 57: its message text cut to 39 characters.
struct opname_buf_t {
  char text[40];
};
opname_buf_t opname(int32_t code) {
  int32_t msg = kMsgOperator;
  for (const opname_t *e = kOpNames; e->code != -1; ++e)
    if (e->code == code) {
      msg = e->msg;
      break;
    }
  opname_buf_t b{};
  const char *t = nullptr;
  int32_t len = 0;
  if (xkgmsg(SQL_MSGGROUP, msg, &t, &len) != 0 || t == nullptr) {
    std::snprintf(b.text, sizeof b.text, "%s", "**msg err**");
    return b;
  }
  if (len > 39) len = 39;
  std::memcpy(b.text, t, static_cast<size_t>(len));
  b.text[len] = '\0';
  return b;
}

// A numeric literal holding the missing value, or a character literal of the text.
sql_node_t *missing(sql_stmtctx_t *ctx) {
  sql_node_t *n = sqtnew(ctx, SQL_LITN);
  n->litn.value = hsmissval('.');
  n->vtype = SQL_VT_NUM;
  return n;
}
void settext(sql_stmtctx_t *ctx, sql_node_t *n, const char *text, int32_t len) {
  n->code = SQL_LITC;
  if (len < SQT_LITCBUF) {
    n->litc.text = n->litc.buf;
  } else {
    n->litc.text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(len) + 1, 0));
  }
  if (len > 0) std::memcpy(n->litc.text, text, static_cast<size_t>(len));
  n->litc.text[len] = '\0';
  n->litc.length = len;
}
sql_node_t *textlit(sql_stmtctx_t *ctx, const char *text, int32_t len) {
  sql_node_t *n = sqtnew(ctx, SQL_LITC);
  settext(ctx, n, text, len);
  n->vtype = static_cast<int16_t>(len);
  return n;
}
// The filler of a slot: the missing value under a numeric type, else the text given.
sql_node_t *filler(sql_stmtctx_t *ctx, int32_t type, const char *text, int32_t len) {
  return isnum(type) ? missing(ctx) : textlit(ctx, text, len);
}

// Widths merge: numbers to the most negative, texts to the largest.
int32_t wider(int32_t a, int32_t b) { return isnum(a) ? (b < a ? b : a) : (b > a ? b : a); }

// The merge of the comparison group over the children from index `first`: the type, or 0 with the
// message given (the node then typed -8).
bool merge(sql_stmtctx_t *ctx, const sql_node_t *n, int32_t first, int32_t msg, int32_t *type) {
  int32_t t = SQL_VT_CONFLICT;
  for (int32_t i = first; i < n->nkids; ++i) {
    const sql_node_t *c = sqtchild(n, i);
    if (c == nullptr) continue;
    if (t == SQL_VT_CONFLICT) {
      if (c->vtype == 0 && (c->code == SQL_ANAM || c->code == SQL_VDOT)) continue;
      t = c->vtype;
      continue;
    }
    if (!sameKind(t, c->vtype)) {
      if (msg == kMsgMerge) {
        xpmsg(SQL_MSGGROUP, msg, opname(n->code).text);
      } else {
        xpmsg(SQL_MSGGROUP, msg);
      }
      error(ctx);
      *type = t;
      return false;
    }
    t = wider(t, c->vtype);
  }
  *type = t;
  return true;
}

void asgnnode(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *name = sqtchild(n, 0), *expr = sqtchild(n, 1);
  int32_t t = expr != nullptr ? expr->vtype : name != nullptr ? name->vtype : 0;
  if (name != nullptr && name->code == SQL_SYM && sqlsymof(name) != nullptr && sqlsymof(name)->kind == SYM_ASGN) {
    sql_sym_t *s = sqlsymof(name);
    if (s->type != 0 && (s->type == 1) != isnum(t)) {
      xpmsg(SQL_MSGGROUP, s->type == 2 ? kMsgDeclChar : kMsgDeclNum, static_cast<int32_t>(s->namelen), s->name);
      error(ctx);
    }
    const int32_t declared = s->length != 0 ? s->length : s->tmp.reqlen;
    if (declared > 0 && t > 0) t = declared;
    s->type = isnum(t) ? 1 : 2;
    s->length = static_cast<int16_t>(std::abs(t));
    name->symb.type = s->type;
    name->symb.length = s->length;
    if (name->vtype == 0) name->vtype = static_cast<int16_t>(t);
    const char f = s->format.name[0], i = s->informat.name[0];
    if (!isnum(t) && ((f != '$' && f != ' ') || (i != '$' && i != ' '))) {
      xpmsg(SQL_MSGGROUP, kMsgFmtChar, static_cast<int32_t>(s->namelen), s->name);
      error(ctx);
    } else if (isnum(t) && (f == '$' || i == '$')) {
      xpmsg(SQL_MSGGROUP, kMsgFmtNum, static_cast<int32_t>(s->namelen), s->name);
      error(ctx);
    }
  } else if (name != nullptr && name->vtype == 0) {
    name->vtype = static_cast<int16_t>(t);
  }
  n->vtype = static_cast<int16_t>(t);
}

// LIKE, CONTAINS and SOUNDS-LIKE: every operand character.
void textpred(sql_stmtctx_t *ctx, sql_node_t *n, int32_t msg) {
  n->vtype = SQL_VT_NUM;
  for (int32_t i = 0; i < n->nkids; ++i) {
    const sql_node_t *c = sqtchild(n, i);
    if (c != nullptr && isnum(c->vtype)) {
      xpmsg(SQL_MSGGROUP, msg, static_cast<int32_t>(c->vtype));
      error(ctx);
      return;
    }
  }
}

void concnode(sql_stmtctx_t *ctx, sql_node_t *n) {
  int32_t sum = 0;
  for (int32_t i = 0; i < n->nkids; ++i) {
    const sql_node_t *c = sqtchild(n, i);
    if (c == nullptr) continue;
    if (isnum(c->vtype)) {
      xpmsg(SQL_MSGGROUP, kMsgConcNum);
      n->vtype = 8;
      error(ctx);
      return;
    }
    sum += c->vtype;
    if (sum > kMaxChar) sum = kMaxChar + 1;  // stays above the limit without overflowing
  }
  if (sum > kMaxChar) {
    xpmsg(SQL_MSGGROUP, kMsgConcLong);
    ctx->status |= SQL_ST_WARN;
    sum = kMaxChar;
  }
  n->vtype = static_cast<int16_t>(sum);
}

void arithnode(sql_stmtctx_t *ctx, sql_node_t *n) {
  n->vtype = SQL_VT_NUM;
  for (int32_t i = 0; i < n->nkids; ++i) {
    const sql_node_t *c = sqtchild(n, i);
    if (c == nullptr) continue;
    if (c->vtype == SQL_VT_ROW) {
      n->vtype = SQL_VT_ROW;
      continue;
    }
    if (c->vtype > 0 || (c->vtype == 0 && c->code != SQL_ANAM && c->code != SQL_VDOT)) {
      xpmsg(SQL_MSGGROUP, kMsgArith, opname(n->code).text);
      error(ctx);
      return;
    }
  }
}

void groupnode(sql_stmtctx_t *ctx, sql_node_t *n) {
  for (int32_t i = 0; i < n->nkids; ++i) {
    const sql_node_t *c = sqtchild(n, i);
    if (c != nullptr && c->vtype == SQL_VT_ROW) {
      xpmsg(SQL_MSGGROUP, kMsgRowOperand);
      n->vtype = SQL_VT_ROW;
      error(ctx);
      return;
    }
  }
  int32_t t = 0;
  if (!merge(ctx, n, 0, kMsgMerge, &t)) {
    n->vtype = SQL_VT_NUM;
    return;
  }
  if (n->code <= SQL_CTHI) {
    n->vtype = SQL_VT_NUM;
  } else if (t == SQL_VT_CONFLICT) {
    n->vtype = SQL_VT_NUM;
  } else {
    n->vtype = static_cast<int16_t>(isnum(t) && t > SQL_VT_NUM ? SQL_VT_NUM : t);
  }
}

// The user of the session's token, trailing blanks dropped (one blank when there is no user to name).
void usernode(sql_stmtctx_t *ctx, sql_node_t *n) {
  char name[8];
  int32_t len = sizeof name;
  if (whspecname("VORNUSR", 7, name, &len, static_cast<const hp_usertok_t *>(ctx->usertoken)) != 0) len = 0;
  len = zlentrim(name, len);
  if (len <= 0) {
    name[0] = ' ';
    len = 1;
  }
  settext(ctx, n, name, len);
  n->vtype = static_cast<int16_t>(len);
}

void swit(sql_stmtctx_t *ctx, sql_node_t *n) {
  auto *note = static_cast<sql_switrec_t *>(n->data);
  if (note == nullptr) return;
  sql_node_t *l = sqtchild(n, 0), *r = sqtchild(n, 1);
  const int32_t lt = l != nullptr ? l->vtype : 0, rt = r != nullptr ? r->vtype : 0;
  int32_t t = 0;
  if (lt == 0 && rt != 0) {
    if (l != nullptr) sqtfreetree(ctx, &l);
    sqtsetchild(ctx, n, 0, filler(ctx, rt, " ", 1));
    t = isnum(rt) ? SQL_VT_NUM : rt;
  } else if (rt == 0 && lt != 0) {
    if (r != nullptr) sqtfreetree(ctx, &r);
    sqtsetchild(ctx, n, 1, filler(ctx, lt, " ", 1));
    t = isnum(lt) ? SQL_VT_NUM : lt;
  } else if (lt != 0 && !sameKind(lt, rt)) {
    xpmsg(SQL_MSGGROUP, kMsgSwitKind, note->pos + 1, note->optext);
    error(ctx);
    t = SQL_VT_CONFLICT;
  } else if (lt != 0) {
    t = isnum(lt) ? SQL_VT_NUM : (lt > rt ? lt : rt);
  }
  n->vtype = static_cast<int16_t>(t);
  xmkfree(ctx->stmtpool, note, static_cast<int64_t>(sizeof(sql_switrec_t)));
  n->data = nullptr;
}

void casenode(sql_stmtctx_t *ctx, sql_node_t *n) {
  const sql_node_t *op = sqtchild(n, 0);
  if (op != nullptr) {
    for (int32_t i = 1; i < n->nkids; ++i) {
      const sql_node_t *w = sqtchild(n, i);
      const sql_node_t *v = w != nullptr ? sqtchild(w, 0) : nullptr;
      if (v != nullptr && !sameKind(v->vtype, op->vtype)) {
        xpmsg(SQL_MSGGROUP, kMsgCaseValue, i);
        error(ctx);
      }
    }
  }
  const sql_node_t *first = n->nkids > 1 ? sqtchild(n, 1) : nullptr;
  const sql_node_t *res = first != nullptr ? sqtchild(first, 1) : nullptr;
  if (res == nullptr) {
    if (!(ctx->status & SQL_ST_ERROR)) {
      xpmsg(SQL_MSGGROUP, kMsgCaseFirst);
      error(ctx);
    }
    return;
  }
  int32_t t = res->vtype;
  for (int32_t i = 2; i < n->nkids; ++i) {
    const sql_node_t *w = sqtchild(n, i);
    const sql_node_t *r = w != nullptr ? sqtchild(w, 1) : nullptr;
    if (r == nullptr) continue;
    if (isnum(t) && r->code == SQL_ANAM && r->vtype == 0) continue;
    if (!sameKind(t, r->vtype)) {
      xpmsg(SQL_MSGGROUP, kMsgCaseResult, i);
      error(ctx);
      n->vtype = static_cast<int16_t>(t);
      return;
    }
    t = wider(t, r->vtype);
  }
  const sql_node_t *last = sqtchild(n, n->nkids - 1);
  if (last != nullptr && sqtchild(last, 0) != nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgCaseNoElse);
    const bool trace = sqltrace(ctx, "type_case$") != 0;
    if (trace) {
      xpprintf("%n:sqltype: tree with case and no ELSE.");
      sqltprint(ctx, n);
    }
    sql_node_t *w = sqtnew(ctx, SQL_WHEN);
    sqtsetchild(ctx, w, 1, filler(ctx, t, "", 0));
    sqtsetchild(ctx, n, -1, w);
    if (trace) {
      xpprintf("%n:sqltype: tree with ELSE added.");
      sqltprint(ctx, n);
    }
  }
  n->vtype = static_cast<int16_t>(t);
}

// COALESCE: the name goes, no argument gives the missing value, the arguments' types merge.
void coalesce(sql_stmtctx_t *ctx, sql_node_t *n) {
  n->code = SQL_FCOA;
  sql_node_t *name = sqtchild(n, 0);
  sqtsetchild(ctx, n, 0, nullptr);
  sqtfreetree(ctx, &name);
  sqtpack(ctx, n);
  if (n->nkids == 0) {
    n->code = SQL_LITN;
    std::memset(&n->litn, 0, sizeof n->litn);
    n->litn.value = hsmissval('.');
    n->vtype = SQL_VT_NUM;
    return;
  }
  // Arguments of no type yet (names left unresolved) give a number, so the node is not typed again.
  int32_t t = 0;
  merge(ctx, n, 0, kMsgCoalesce, &t);
  n->vtype = static_cast<int16_t>(t == SQL_VT_CONFLICT ? SQL_VT_NUM : t);
}

// A call that cannot be bound: its name is not bound again.
void refuse(sql_stmtctx_t *ctx, sql_node_t *name, void *desc) {
  if (name->code == SQL_FNAM) name->code = SQL_WNAM;
  error(ctx);
  if (desc != nullptr) xmkfree(ctx->stmtpool, desc, static_cast<int64_t>(sizeof(wh_fninfo_t)));
}

void function(sql_stmtctx_t *ctx, sql_node_t *n) {
  sql_node_t *name = sqtchild(n, 0);
  if (name == nullptr) return;
  const int32_t agg = sqlaggrcode(n);
  if (agg != -1) {
    const sql_node_t *arg = sqtchild(n, 1);
    const int32_t at = arg != nullptr ? arg->vtype : SQL_VT_NUM;
    switch (agg & 0xff) {
      case 0: case 1: case 2: n->vtype = SQL_VT_NUM; return;
      case 5: case 6: n->vtype = static_cast<int16_t>(isnum(at) ? SQL_VT_NUM : at); return;
      default:
        if (!isnum(at)) {
          const char *sp = sqlaggrname(agg);
          xpmsg(SQL_MSGGROUP, kMsgAggrChar, sp != nullptr ? sp : "");
          error(ctx);
        }
        n->vtype = SQL_VT_NUM;
        return;
    }
  }
  if (name->code == SQL_FTRN) {
    name->code = SQL_FNAM;
    std::memset(&name->name, 0, sizeof name->name);
    std::memset(name->name.name, ' ', sizeof name->name.name);
    std::memcpy(name->name.name, "TRANSLATE", 9);
    name->name.namelen = 9;
  }
  if (name->code == SQL_SYM || name->code == SQL_WNAM || !sqtisleaf(name)) return;
  const char *nm = name->name.name;
  const int32_t len = name->name.namelen;
  if (sqlnameq(nm, len, "PUT", 3)) return sqltypeput(ctx, n, 'F');
  if (sqlnameq(nm, len, "INPUT", 5)) return sqltypeput(ctx, n, 'I');
  for (const special_t *e = kSpecial; e->code >= 1; ++e)
    if (sqlnameq(nm, len, e->name, 8)) return coalesce(ctx, n);
  const int32_t nargs = n->nkids - 1;
  if (len == 8 && std::memcmp(nm, "COMPRESS", 8) == 0 && nargs == 3) {
    xpmsg(SQL_MSGGROUP, kMsgNoFunc, len, nm);
    return refuse(ctx, name, nullptr);
  }
  auto *desc = static_cast<wh_fninfo_t *>(sqlalloc(ctx, sizeof(wh_fninfo_t), 0));
  XF_FMTCODE code = 0;
  if (xffind(nm, len, 'U', desc, &code) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoFunc, len, nm);
    return refuse(ctx, name, desc);
  }
  if (desc->flags & 0x4) {
    xpmsg(SQL_MSGGROUP, kMsgNotSql, len, nm);
    return refuse(ctx, name, desc);
  }
  if (nargs < desc->minimum) {
    xpmsg(SQL_MSGGROUP, kMsgFewArgs, len, nm, static_cast<int32_t>(desc->minimum));
    return refuse(ctx, name, desc);
  }
  if (desc->maximum != 0 && nargs > desc->maximum) {
    xpmsg(SQL_MSGGROUP, kMsgManyArgs, len, nm, static_cast<int32_t>(desc->maximum));
    return refuse(ctx, name, desc);
  }
  uint64_t bits = static_cast<uint64_t>(desc->argcode);
  bool bad = false;
  int64_t set = 0;
  for (int32_t i = 1; i <= nargs; ++i) {
    const sql_node_t *a = sqtchild(n, i);
    const int32_t t = a != nullptr ? a->vtype : 0;
    if (a != nullptr) set |= a->tabset;
    const uint64_t g = bits & 7;
    if ((g & 1) && !isnum(t)) {
      xpmsg(SQL_MSGGROUP, kMsgArgNum, len, nm, i);
      bad = true;
    } else if ((g & 2) && isnum(t)) {
      xpmsg(SQL_MSGGROUP, (g & 1) ? kMsgArgNum : kMsgArgChar, len, nm, i);
      bad = true;
    }
    if (bits >> 3) bits >>= 3;
  }
  if (bad) return refuse(ctx, name, desc);
  name->tabset = static_cast<int32_t>(set);
  int32_t t = SQL_VT_NUM;
  intptr_t kind = kKindNumFunc;
  if ((desc->flags & 0x2) && (desc->flags & 0x10)) {
    const sql_node_t *a = sqtchild(n, 1);
    t = a != nullptr ? a->vtype : SQL_VT_NUM;
    kind = isnum(t) ? kKindNumFunc : kKindCharFunc;
  } else if (desc->flags & 0x2) {
    t = SQL_VT_FUNCWIDTH;
    kind = kKindCharFunc;
  }
  n->vtype = static_cast<int16_t>(t);
  (void)sqlsymcalc(ctx, name, t, desc, reinterpret_cast<void *>(kind), static_cast<int32_t>(code));
}

// Whether an upper-cased informat name is one of the bit, octal or hexadecimal ones, and its divisor.
int32_t radixdiv(const char *nm, int32_t len) {
  if (len > 0 && nm[0] == '$') {
    ++nm;
    --len;
  }
  if (sqlnameq(nm, len, "BINARY", 6)) return 8;
  if (sqlnameq(nm, len, "OCTAL", 5)) return 3;
  if (sqlnameq(nm, len, "HEX", 3)) return 2;
  return 0;
}

// The assignments of one SET row of an INSERT against its columns.
void setrow(sql_stmtctx_t *ctx, sql_node_t *row, const sql_node_t *cols) {
  const int32_t nc = count(cols);
  for (int32_t j = 0; j < count(row); ++j) {
    sql_node_t *a = sqtchild(row, j);
    if (a == nullptr || sqtisleaf(a)) continue;
    sql_node_t *target = sqtchild(a, 0);
    const sql_node_t *col = nullptr;
    if (target != nullptr && target->code == SQL_SYM) {
      for (int32_t k = 0; k < nc && col == nullptr; ++k) {
        const sql_node_t *c = sqtchild(cols, k);
        if (c != nullptr && c->code == SQL_SYM && sqlsymof(c) == sqlsymof(target)) col = c;
      }
      // A column named in another case than the column list's (a star gives the columns' own names) has a
      // symbol of its own: the same column of the same table is that entry, and the target takes its symbol.
      const sql_sym_t *ts = sqlsymof(target);
      for (int32_t k = 0; k < nc && col == nullptr && ts != nullptr && ts->kind == SYM_VAR; ++k) {
        const sql_node_t *c = sqtchild(cols, k);
        sql_sym_t *cs = c != nullptr && c->code == SQL_SYM ? sqlsymof(c) : nullptr;
        if (cs != nullptr && cs->kind == SYM_VAR && cs->var.tabref == ts->var.tabref && cs->ordinal == ts->ordinal) {
          sqlsymnode(ctx, target, cs);
          col = c;
        }
      }
      if (col == nullptr) {
        const sql_sym_t *s = sqlsymof(target);
        xpmsg(SQL_MSGGROUP, kMsgSetTarget, static_cast<int32_t>(s != nullptr ? s->namelen : 0),
              s != nullptr ? s->name : "");
        error(ctx);
        continue;
      }
    } else if (target != nullptr && target->code == SQL_ANAM) {
      xpmsg(SQL_MSGGROUP, kMsgSetTarget, static_cast<int32_t>(target->name.namelen), target->name.name);
      error(ctx);
      continue;
    } else {
      xpmsg(SQL_MSGGROUP, kMsgSetNotCol);
      xpmsg(SQL_MSGGROUP, kMsgSetTarget, 8, "????????");
      error(ctx);
      continue;
    }
    const int32_t ct = col->vtype;
    const sql_node_t *v = sqtchild(a, 1);
    if (v == nullptr) {
      sqtsetchild(ctx, a, 1, filler(ctx, ct, " ", 1));
    } else if (isnum(ct) && !isnum(v->vtype)) {
      xpmsg(SQL_MSGGROUP, kMsgSetNumChar);
      error(ctx);
    } else if (!isnum(ct) && isnum(v->vtype)) {
      xpmsg(SQL_MSGGROUP, kMsgSetCharNum);
      error(ctx);
    } else if (!isnum(ct) && ct < v->vtype) {
      const sql_sym_t *s = sqlsymof(col);
      xpmsg(SQL_MSGGROUP, kMsgSetShort, static_cast<int32_t>(s != nullptr ? s->namelen : 0),
            s != nullptr ? s->name : "");
      ctx->status |= SQL_ST_WARN;
    }
  }
}

// The INSERT's values against its columns.
void insertcheck(sql_stmtctx_t *ctx, sql_node_t *root) {
  sql_node_t *slct = sqtchild(root, 0);
  if (slct == nullptr || sqtisleaf(slct)) return;
  sql_node_t *cols = sqtchild(slct, 0);
  const int32_t nc = count(cols);
  if (nc == 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoColumns);
    error(ctx);
    return;
  }
  sql_node_t *src = sqtchild(slct, 2);
  if (src == nullptr) return;
  auto coltype = [&](int32_t k) -> int32_t {
    const sql_node_t *c = sqtchild(cols, k);
    return c != nullptr ? c->vtype : 0;
  };
  if (src->code == SQL_IVAL) {
    for (int32_t j = 0; j < count(src); ++j) {
      sql_node_t *row = sqtchild(src, j);
      const int32_t nv = count(row);
      if (nv != nc) {
        xpmsg(SQL_MSGGROUP, nv < nc ? kMsgFewValues : kMsgManyValues, j + 1);
        error(ctx);
      }
      const int32_t n = nv < nc ? nv : nc;
      for (int32_t k = 0; k < n; ++k) {
        const sql_node_t *v = sqtchild(row, k);
        if (v == nullptr) {
          sqtsetchild(ctx, row, k, filler(ctx, coltype(k), "", 0));
        } else if (!sameKind(v->vtype, coltype(k))) {
          xpmsg(SQL_MSGGROUP, kMsgValueKind, k + 1, j + 1);
          error(ctx);
        }
      }
    }
    return;
  }
  if (src->code == SQL_USET) {
    // The SET rows of the statement, each a list of assignments.
    for (int32_t r = 0; r < count(src); ++r) {
      sql_node_t *row = sqtchild(src, r);
      if (row != nullptr && row->code == SQL_USET) setrow(ctx, row, cols);
    }
    return;
  }
  const sql_node_t *list = sqtchild(src, 0);
  const int32_t ni = count(list);
  if (ni != nc) {
    xpmsg(SQL_MSGGROUP, ni < nc ? kMsgFewItems : kMsgManyItems);
    error(ctx);
  }
  const int32_t n = ni < nc ? ni : nc;
  for (int32_t k = 0; k < n; ++k) {
    const sql_node_t *item = sqtchild(list, k);
    if (item != nullptr && !sameKind(item->vtype, coltype(k))) {
      xpmsg(SQL_MSGGROUP, kMsgItemKind, k + 1);
      error(ctx);
    }
  }
}

// Message 82 once for a row where one value is needed.
bool rowvalued(const sql_node_t *n) { return n != nullptr && n->vtype == SQL_VT_ROW; }
bool anyrow(const sql_node_t *list, bool firstchild) {
  for (int32_t i = 0; i < count(list); ++i) {
    const sql_node_t *c = sqtchild(list, i);
    if (firstchild && c != nullptr && !sqtisleaf(c)) c = sqtchild(c, 0);
    if (rowvalued(c)) return true;
  }
  return false;
}

void typeoperator(sql_stmtctx_t *ctx, sql_node_t *q, bool underinsert) {
  if (q->code == SQL_SORT && anyrow(sqtchild(q, 3), true)) {
    xpmsg(SQL_MSGGROUP, kMsgRow);
    error(ctx);
  }
  sqt_walk_t w{ctx, q, -(SQT_POST | SQT_SWAP01), 0};
  while (sql_node_t *n = sqtwalk(&w))
    if (n->vtype == 0) sqltypenode(ctx, n);
  const sql_node_t *sel = sqtchild(q, 0);
  q->vtype = sel != nullptr ? sel->vtype : 0;
  if (anyrow(sel, false)) {
    xpmsg(SQL_MSGGROUP, kMsgRow);
    error(ctx);
    return;
  }
  if (underinsert) return;
  const sql_node_t *group = sqtchild(q, 3);
  if (rowvalued(sqtchild(q, 2)) || (group != nullptr && group->code == SQL_GRP && anyrow(group, false)) ||
      rowvalued(sqtchild(q, 4))) {
    xpmsg(SQL_MSGGROUP, kMsgRow);
    error(ctx);
  }
}

}  // namespace

void sqltypeput(sql_stmtctx_t *ctx, sql_node_t *call, int kind) {
  sql_node_t *name = sqtchild(call, 0), *value = sqtchild(call, 1), *fmt = sqtchild(call, 2);
  if (name == nullptr || value == nullptr || fmt == nullptr) {
    xpmsg(SQL_MSGGROUP, kMsgNoFmt, 0, "");
    return refuse(ctx, name != nullptr ? name : call, nullptr);
  }
  if (fmt->code == SQL_LITN) {
    char src[9];
    std::memcpy(src, fmt->litn.written, 8);
    src[8] = '\0';
    short w = 0, d = 0;
    if (zlentrim(src, 8) <= 0) {
      xpmsg(SQL_MSGGROUP, kMsgNoFmt, 0, "");
      return refuse(ctx, name, nullptr);
    }
    (void)std::sscanf(src, "%hd.%hd", &w, &d);
    fmt->code = SQL_FMT;
    std::memset(&fmt->fmt, 0, sizeof fmt->fmt);
    std::memset(fmt->fmt.name, ' ', sizeof fmt->fmt.name);
    fmt->fmt.width = w;
    fmt->fmt.decimals = d;
  }
  if (fmt->code != SQL_FMT) {
    xpmsg(SQL_MSGGROUP, kMsgNoFmt, 0, "");
    return refuse(ctx, name, nullptr);
  }
  char *nm = fmt->fmt.name;
  int32_t len = zlentrim(nm, fmt->fmt.namelen > 0 ? fmt->fmt.namelen : 0);
  if (len <= 0) {
    std::memset(nm, ' ', sizeof fmt->fmt.name);
    nm[0] = 'F';
    len = 1;
  }
  fmt->fmt.namelen = static_cast<int16_t>(len);
  xf_fmtattr_t attr{};
  XF_FMTCODE code = 0;
  if (xffind(nm, len, kind, &attr, &code) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoFmt, len, nm);
    return refuse(ctx, name, nullptr);
  }
  int32_t width = fmt->fmt.width, dec = fmt->fmt.decimals;
  bool defaulted = false;
  if (width <= 0) {
    width = attr.defw != 0 ? attr.defw : attr.maxw;
    defaulted = true;
  } else if (width < attr.minw || width > attr.maxw) {
    xpmsg(SQL_MSGGROUP, kMsgFmtWidth, len, nm, static_cast<int32_t>(attr.minw), static_cast<int32_t>(attr.maxw));
    return refuse(ctx, name, nullptr);
  }
  if (dec <= 0) dec = attr.defd != 0 ? attr.defd : attr.mind;
  if (dec < attr.mind || dec > attr.maxd) {
    xpmsg(SQL_MSGGROUP, kMsgFmtDec, len, nm, static_cast<int32_t>(attr.mind), static_cast<int32_t>(attr.maxd));
    return refuse(ctx, name, nullptr);
  }
  const bool chr = nm[0] == '$';
  const int32_t vt = value->vtype;
  int32_t type = 0;
  intptr_t kindval = 0;
  if (kind == 'I') {
    const int32_t div = radixdiv(nm, len);
    const int32_t reslen = div == 0 ? width : (width <= div ? 1 : width / div);
    if (isnum(vt)) {
      xpmsg(SQL_MSGGROUP, kMsgInputNum, len, nm);
      return refuse(ctx, name, nullptr);
    }
    type = chr ? reslen : SQL_VT_NUM;
    kindval = chr ? kKindCharInfmt : kKindNumInfmt;
  } else {
    if (defaulted && !isnum(vt)) {
      const int32_t div = chr ? radixdiv(nm, len) : 0;
      int64_t w = width;
      if (div != 0) {
        w = static_cast<int64_t>(div) * vt;
      } else if (attr.flags & 0x100) {
        w = vt;
      }
      width = static_cast<int32_t>(w > kMaxChar ? kMaxChar : w);
    }
    if (chr && isnum(vt)) {
      xpmsg(SQL_MSGGROUP, kMsgPutChar, len, nm);
      return refuse(ctx, name, nullptr);
    }
    if (!chr && !isnum(vt)) {
      xpmsg(SQL_MSGGROUP, kMsgPutNum, len, nm);
      return refuse(ctx, name, nullptr);
    }
    type = width;
    kindval = chr ? kKindCharFmt : kKindNumFmt;
  }
  fmt->fmt.width = static_cast<int16_t>(width);
  fmt->fmt.decimals = static_cast<int16_t>(dec);
  call->vtype = static_cast<int16_t>(type);
  name->tabset = call->tabset;
  (void)sqlsymcalc(ctx, name, type, nullptr, reinterpret_cast<void *>(kindval), static_cast<int32_t>(code));
}

void sqltypenode(sql_stmtctx_t *ctx, sql_node_t *n) {
  const int32_t c = n->code;
  switch (c) {
    case SQL_ASGN: return asgnnode(ctx, n);
    case SQL_SYM: {
      const sql_sym_t *s = sqlsymof(n);
      if (s == nullptr) return;
      n->vtype = static_cast<int16_t>(s->type == 1 ? -s->length : s->length);
      n->symb.type = s->type;
      n->symb.length = s->length;
      return;
    }
    case SQL_LOR: case SQL_LAND: case SQL_LNOT: n->vtype = SQL_VT_NUM; return;
    case SQL_CMPS: n->vtype = SQL_VT_ROW; return;
    case SQL_LIKE: case SQL_NLKE: return textpred(ctx, n, kMsgLike);
    case SQL_CONT: case SQL_NCON: return textpred(ctx, n, kMsgContains);
    case SQL_SDX: case SQL_NSDX: return textpred(ctx, n, kMsgSoundex);
    case SQL_CONC: return concnode(ctx, n);
    case SQL_FLST: return function(ctx, n);
    case SQL_OBJ:
      n->vtype = n->nkids >= 2 ? SQL_VT_ROW : n->nkids == 1 && sqtchild(n, 0) != nullptr ? sqtchild(n, 0)->vtype : 0;
      return;
    case SQL_SWIT: return swit(ctx, n);
    case SQL_CASE: return casenode(ctx, n);
    case SQL_WHEN: return;
    case SQL_USER: return usernode(ctx, n);
    case SQL_SALL: case SQL_SANY: {
      const sql_node_t *k = sqtchild(n, 0);
      n->vtype = k != nullptr ? k->vtype : 0;
      return;
    }
    case SQL_EXST: case SQL_NEXS: n->vtype = SQL_VT_NUM; return;
    default: break;
  }
  if (c >= SQL_STLO && c <= SQL_STHI) {
    const sql_node_t *k = sqtchild(n, 0);
    while (k != nullptr && k->code != SQL_OBJ) k = sqtisleaf(k) ? nullptr : sqtchild(k, 0);
    n->vtype = k != nullptr ? k->vtype : 0;
    return;
  }
  if (c >= SQL_ARLO && c <= SQL_ARHI) return arithnode(ctx, n);
  if (c >= SQL_EXLO && c <= SQL_CMPS) return groupnode(ctx, n);
}

void sqltype(sql_stmtctx_t *ctx) {
  sql_node_t *root = ctx->stmt != nullptr ? ctx->stmt : ctx->parsetree;
  if (root == nullptr) return;
  sqt_walk_t w{ctx, root, -(SQT_POST | SQT_SWAP01), 0};
  while (sql_node_t *n = sqtwalk(&w)) {
    if (!isquery(n)) continue;
    sql_node_t *parent = nullptr;
    int32_t at = 0;
    sqtwparent(ctx, &parent, &at);
    typeoperator(ctx, n, parent != nullptr && parent->code == SQL_SINS);
  }
  if (root->code == SQL_SINS) insertcheck(ctx, root);
}
