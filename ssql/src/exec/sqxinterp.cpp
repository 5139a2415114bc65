// The expression interpreter. The walk keeps its path in the step's own state and its progress in every
// node (the next child to evaluate and the stack depth at which the node started), so it needs no
// recursion and can stop at a sub-query and go on later from the same place. Values live on the context's
// value stack, which only grows; LIKE patterns and concatenations use the buffers the planner gave their
// nodes, so a row evaluates without allocating.
#include "sqxinterp.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "hssrvlib.h"
#include "hsutil.h"
#include "sqlpbind.h"
#include "sqlsym.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxcgbd.h"
#include "sqxdisp.h"
#include "sqxlike.h"
#include "sqxlkup.h"
#include "wheval.h"
#include "whfntab.h"
#include "xfmt.h"
#include "xmkpool.h"
#include "xpprint.h"
#include "zbtext.h"
#include "znum.h"

namespace {

constexpr int32_t kStartEntries = 10;
constexpr int32_t kMsgSuspend = 356;
constexpr int32_t kMsgNode = 360;
constexpr int32_t kMsgLeaf = 363;
constexpr int32_t kMsgInItem = 365;
constexpr int32_t kMsgResume = 369;

// Kinds of a called function, as the typing of the call keeps them in its name's symbol.
constexpr intptr_t kFnNum = 1, kFnChar = 2, kPutNum = 4, kPutChar = 8, kInNum = 16, kInChar = 32;

// Per-step walk state: the path from the expression's root to the current node, the stack of a
// suspended walk, and a stack made while the step was suspended (kept for its next suspension, so that
// suspending per row allocates nothing after the first).
struct istate_t {
  sql_node_t **path;
  int32_t pathcap;
  int32_t pathlen;
  sqx_val_t *saved;
  int32_t savedcap;
  int32_t saveddepth;
  sql_node_t *stopnode;
  sqx_val_t *spare;
  int32_t sparecap;
};

// Progress fields in a node's phase bytes: the next child, the depth at which it started, a flag word.
uint16_t field(const sql_node_t *n, int off) {
  uint16_t v;
  std::memcpy(&v, n->phase + off, 2);
  return v;
}
void setfield(sql_node_t *n, int off, uint16_t v) { std::memcpy(n->phase + off, &v, 2); }
constexpr int kNext = 0, kStart = 2, kFlags = 4;
constexpr uint16_t kMatched = 1;  // CASE: a WHEN matched

double missing() {
  static const double m = hsmissval('.');
  return m;
}

bool ismissing(const sqx_val_t &v) {
  if (v.kind == SQX_VNUM) return hsismiss(v.num);
  for (int32_t i = 0; i < v.c.len; ++i)
    if (v.text[i] != ' ') return false;
  return true;
}

sqx_val_t num(double d) {
  sqx_val_t v{};
  v.num = d;
  v.kind = SQX_VNUM;
  return v;
}
sqx_val_t text(const char *t, int32_t len, int32_t cap) {
  sqx_val_t v{};
  v.c.len = static_cast<int16_t>(len);
  v.c.cap = static_cast<int16_t>(cap);
  v.text = t;
  v.kind = SQX_VCHAR;
  return v;
}
sqx_val_t truth(bool b) { return num(b ? 1.0 : 0.0); }

sqx_step_t *stepof(const sql_node_t *n) {
  auto *s = n != nullptr ? static_cast<sqx_step_t *>(n->data) : nullptr;
  if (s == nullptr || (std::memcmp(s->steptag, "QxSt", 4) != 0 && std::memcmp(s->steptag, "FxSt", 4) != 0))
    return nullptr;
  return s;
}

// A column value of a record: numbers shorter than 8 bytes widened.
sqx_val_t column(const char *rec, int64_t off, int32_t len, int32_t type) {
  const char *at = rec + off;
  if (type == SQX_VCHAR) return text(at, len, len);
  double d = missing();
  if (len >= 8) {
    std::memcpy(&d, at, 8);
  } else if (len > 0 && hsnumexp(at, len, &d) != 0) {
    d = missing();
  }
  return num(d);
}

struct run_t {
  sql_stmtctx_t *ctx;
  sqx_step_t *step;
  istate_t *is;
  sqx_val_t *stk;
  int32_t cap;
  int32_t depth;
  int32_t (*cmp)(const sqx_val_t *, const sqx_val_t *);
  int32_t (*dcmp)(double, double);

  void push(const sqx_val_t &v) {
    if (depth >= cap) grow();
    stk[depth++] = v;
  }
  void grow() {
    int32_t ncap = cap > 0 ? cap * 2 : kStartEntries;
    while (ncap <= depth) ncap *= 2;
    auto *n = static_cast<sqx_val_t *>(sqlalloc(ctx, sizeof(sqx_val_t) * static_cast<size_t>(ncap), 0));
    const int32_t keep = depth < cap ? depth : cap;
    if (keep > 0) std::memcpy(n, stk, sizeof(sqx_val_t) * static_cast<size_t>(keep));
    if (stk != nullptr) xmkfree(XMK_POOL_THREAD, stk, -1);
    stk = n;
    cap = ncap;
    ctx->subqblk = n;
    ctx->subqcnt = ncap;
  }
  // The node's operands become one value.
  void collapse(const sql_node_t *n, const sqx_val_t &v) {
    depth = field(n, kStart);
    push(v);
  }
  void enter(sql_node_t *n) {
    if (is->pathlen >= is->pathcap) {
      const int32_t ncap = is->pathcap > 0 ? is->pathcap * 2 : 16;
      auto *p = static_cast<sql_node_t **>(sqlalloc(ctx, sizeof(sql_node_t *) * static_cast<size_t>(ncap), 0));
      if (is->pathlen > 0) std::memcpy(p, is->path, sizeof(sql_node_t *) * static_cast<size_t>(is->pathlen));
      is->path = p;
      is->pathcap = ncap;
    }
    is->path[is->pathlen++] = n;
    setfield(n, kNext, 0);
    setfield(n, kStart, static_cast<uint16_t>(depth));
    setfield(n, kFlags, 0);
  }
  sql_node_t *parent(int32_t up = 1) const { return is->pathlen > up ? is->path[is->pathlen - 1 - up] : nullptr; }
};

bool traced(const sql_stmtctx_t *ctx) {
  return (ctx->opts.optflags & SQL_OPT_TRACE) != 0 || sqltrace(ctx, "expr$") != 0;
}

// Pushes a leaf's value: 0, or SQXI_UNKNOWN (message 363) for a leaf the step has no value for, which
// fails the evaluation as an unknown node does rather than going on with a missing value.
int32_t leaf(run_t &r, sql_node_t *n) {
  switch (n->code) {
    case SQL_LITN:
      r.push(num(n->litn.value));
      return 0;
    case SQL_LITC:
      r.push(text(n->litc.text, n->litc.length, n->litc.length));
      return 0;
    case SQL_SYM: {
      const int32_t in = n->symb.input;
      const char *rec = n->symb.bound && in >= 0 && in < 8 ? r.step->inrecs[in] : nullptr;
      if (rec != nullptr) {
        int32_t type = n->symb.loctype;
        if (type != SQX_VNUM && type != SQX_VCHAR) type = n->symb.type == SQX_VCHAR ? SQX_VCHAR : SQX_VNUM;
        r.push(column(rec, n->symb.offset, n->symb.loclen, type));
        return 0;
      }
      break;
    }
    case SQL_SUBP: {
      const sqx_step_t *sq = r.step->subqstep;
      const int32_t k = n->subp.value;
      if (sq != nullptr && sq->workbuf != nullptr && k >= 1 && k <= sq->ncarcols) {
        const sqx_colent_t &c = sq->carcols[k - 1];
        r.push(column(sq->workbuf, c.offset, c.length, c.type));
        return 0;
      }
      break;
    }
    default:
      break;
  }
  xpmsg(SQL_MSGGROUP, kMsgLeaf, static_cast<int32_t>(n->code));
  r.push(num(missing()));
  return SQXI_UNKNOWN;
}

// The next child to evaluate, or null when the node is ready to be computed.
sql_node_t *nextchild(run_t &r, sql_node_t *n) {
  int32_t i = field(n, kNext);
  switch (n->code) {
    case SQL_IN:
    case SQL_NIN: {
      // The value, and the list only when it is a sub-query's answer (literal lists are read in place).
      if (i == 0) {
        setfield(n, kNext, 1);
        return sqtchild(n, 0);
      }
      sql_node_t *l = sqtchild(n, 1);
      if (i == 1 && l != nullptr && l->code == SQL_SUBC) {
        setfield(n, kNext, 2);
        return l;
      }
      return nullptr;
    }
    case SQL_SWIT: {
      if (i != 0) return nullptr;
      setfield(n, kNext, 1);
      const int32_t side = r.step->setcnt > 0 ? 1 : 0;
      return sqtchild(n, side);
    }
    case SQL_WHEN: {
      if (i == 0) {
        sql_node_t *cond = sqtchild(n, 0);
        if (cond != nullptr) {
          setfield(n, kNext, 1);
          return cond;
        }
        // ELSE: matched without a condition.
        sql_node_t *c = r.parent();
        if (c != nullptr) setfield(c, kFlags, kMatched);
        i = 1;
      }
      if (i == 1) {
        setfield(n, kNext, 2);
        return sqtchild(n, 1);
      }
      return nullptr;
    }
    case SQL_FLST:
      // Child 0 names the function; a format or informat leaf is read by the call itself.
      if (i == 0) i = 1;
      break;
    default:
      break;
  }
  for (; i < n->nkids; ++i) {
    sql_node_t *c = sqtchild(n, i);
    if (c == nullptr || c->code == SQL_LKUP) continue;
    if (n->code == SQL_FLST && c->code == SQL_FMT) continue;
    setfield(n, kNext, static_cast<uint16_t>(i + 1));
    return c;
  }
  setfield(n, kNext, static_cast<uint16_t>(n->nkids));
  return nullptr;
}

// A child of p finished: 1 when p is finished by it (short circuits, CASE branches), else 0.
int32_t after(run_t &r, sql_node_t *p) {
  // Every case that reads the top entry follows a child that pushed one (a WHEN that did not match
  // pushes nothing, and the CASE above it does not read the top then).
  if (r.depth <= 0) return 0;
  const sqx_val_t &top = r.stk[r.depth - 1];
  switch (p->code) {
    case SQL_LOR:
    case SQL_LAND: {
      // Every child is tested, the last one too: the walk reaches LOR's 0 and LAND's 1 only when no
      // child decided.
      const bool t = sqxvtrue(&top);
      if (p->code == SQL_LOR && t) {
        r.collapse(p, truth(true));
        return 1;
      }
      if (p->code == SQL_LAND && !t) {
        r.collapse(p, truth(false));
        return 1;
      }
      return 0;
    }
    case SQL_FCOA:
      if (!ismissing(top)) {
        const sqx_val_t v = top;
        r.collapse(p, v);
        return 1;
      }
      return 0;
    case SQL_CASE:
      if (field(p, kFlags) & kMatched) {
        const sqx_val_t v = top;
        r.collapse(p, v);
        return 1;
      }
      return 0;
    case SQL_WHEN: {
      if (field(p, kNext) != 1) return 1;  // the result is on the stack
      sql_node_t *c = r.parent();
      bool match;
      if (c != nullptr && c->code == SQL_CASE && sqtchild(c, 0) != nullptr) {
        match = r.cmp(&top, &r.stk[field(c, kStart)]) == SQX_EQ;
      } else {
        match = sqxvtrue(&top);
      }
      r.depth--;
      if (!match) return 1;
      if (c != nullptr) setfield(c, kFlags, kMatched);
      return 0;
    }
    default:
      return 0;
  }
}

int32_t compare(run_t &r, const sql_node_t *n, const sqx_val_t *op, int32_t count) {
  static const int32_t masks[] = {2, 5, 1, 3, 4, 6};
  const int32_t pairs = count / 2;
  int32_t ans = 0;
  for (int32_t i = 0; i < pairs; ++i) {
    ans = r.cmp(&op[i], &op[pairs + i]);
    if (ans != SQX_EQ) break;
  }
  return (ans & masks[n->code - SQL_CEQ]) != 0 ? 1 : 0;
}

// IN over a literal list: 1, 0, or -1 for an item of an unknown kind (message 365).
int32_t inlist(run_t &r, const sql_node_t *list, const sqx_val_t &v) {
  auto item = [&](const sql_node_t *it) -> int32_t {
    if (it->code == SQL_LITN) return v.kind == SQX_VNUM && r.dcmp(v.num, it->litn.value) == SQX_EQ ? 1 : 0;
    if (it->code == SQL_LITC)
      return v.kind == SQX_VCHAR && zstrcom(v.text, v.c.len, it->litc.text, it->litc.length) == 0 ? 1 : 0;
    if (it->code >= SQL_RANB && it->code <= SQL_RANN) {
      const sql_node_t *lo = sqtchild(it, 0), *hi = sqtchild(it, 1);
      if (lo == nullptr || hi == nullptr) return -1;
      const bool loinc = it->code == SQL_RANB || it->code == SQL_RANL;
      const bool hiinc = it->code == SQL_RANB || it->code == SQL_RANH;
      auto side = [&](const sql_node_t *b) -> int32_t {
        if (b->code == SQL_LITN) return v.kind == SQX_VNUM ? r.dcmp(v.num, b->litn.value) : 0;
        if (b->code == SQL_LITC && v.kind == SQX_VCHAR) {
          const int32_t c = zstrcom(v.text, v.c.len, b->litc.text, b->litc.length);
          return c < 0 ? SQX_LT : c > 0 ? SQX_GT : SQX_EQ;
        }
        return -1;
      };
      const int32_t a = side(lo), b = side(hi);
      if (a < 0 || b < 0) return -1;
      const bool okl = a == SQX_GT || (loinc && a == SQX_EQ);
      const bool okh = b == SQX_LT || (hiinc && b == SQX_EQ);
      return okl && okh ? 1 : 0;
    }
    return -1;
  };
  if (list == nullptr) return 0;
  const bool many = list->code == SQL_SET;
  const int32_t n = many ? list->nkids : 1;
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *it = many ? sqtchild(list, i) : list;
    if (it == nullptr) continue;
    const int32_t a = item(it);
    if (a < 0) {
      xpmsg(SQL_MSGGROUP, kMsgInItem, static_cast<int32_t>(it->code));
      return -1;
    }
    if (a == 1) return 1;
  }
  return 0;
}

int32_t like(run_t &r, sql_node_t *n, const sqx_val_t &t, const sqx_val_t &p) {
  return sqxlikenode(r.ctx, static_cast<sqlp_likebuf_t *>(sqtgetx(n)), t.text, t.c.len, p.text, p.c.len);
}

sqx_val_t arith(const sql_node_t *n, const sqx_val_t *op, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (op[i].kind != SQX_VNUM || hsismiss(op[i].num)) return num(missing());
  if (count == 0) return num(missing());
  if (n->code == SQL_ANEG) return num(-op[0].num);
  if (n->code == SQL_APOW) {
    double acc = op[count - 1].num;
    for (int32_t i = count - 2; i >= 0; --i) {
      int32_t st = 0;
      acc = zpow(op[i].num, acc, &st);
      if (hsismiss(acc) || std::isinf(acc) || std::isnan(acc)) return num(missing());
    }
    return num(acc);
  }
  double acc = op[0].num;
  for (int32_t i = 1; i < count; ++i) {
    const double x = op[i].num;
    switch (n->code) {
      case SQL_AADD: acc += x; break;
      case SQL_ASUB: acc -= x; break;
      case SQL_AMUL: acc *= x; break;
      default:
        if (x == 0.0) return num(missing());
        acc /= x;
        break;
    }
    // An overflow gives the missing value, as the arithmetic exception does in generated code.
    if (std::isinf(acc)) return num(missing());
  }
  return num(acc);
}


// The run-time record of one function call node, made at its first evaluation and reused for every row:
// the call record and argument slots of a WHERE library function, the argument values, the result area and
// the flag that the call's first problem was reported. The node's phase bytes 8..15 point at it.
struct fcall_t {
  const sql_node_t *node;
  wh_callrec_t rec;
  void *context[2];
  wh_argslot_t *slots;
  double *nums;
  wh_text_t *texts;
  int32_t nargs;
  char *res;
  int32_t rescap;
  uint8_t reported;
};
constexpr int kCall = 8;

fcall_t *callof(run_t &r, sql_node_t *n, int32_t nargs, int32_t rescap) {
  fcall_t *f;
  std::memcpy(&f, n->phase + kCall, sizeof f);
  if (f != nullptr && f->node == n && f->nargs >= nargs && f->rescap >= rescap) return f;
  f = static_cast<fcall_t *>(sqlalloc(r.ctx, sizeof(fcall_t), 0));
  f->node = n;
  f->nargs = nargs;
  const size_t k = static_cast<size_t>(nargs > 0 ? nargs : 1);
  f->slots = static_cast<wh_argslot_t *>(sqlalloc(r.ctx, sizeof(wh_argslot_t) * k, 0));
  f->nums = static_cast<double *>(sqlalloc(r.ctx, sizeof(double) * k, 0));
  f->texts = static_cast<wh_text_t *>(sqlalloc(r.ctx, sizeof(wh_text_t) * k, 0));
  f->rescap = rescap;
  f->res = static_cast<char *>(sqlalloc(r.ctx, static_cast<size_t>(rescap > 0 ? rescap : 1), 0));
  f->rec.kind = 1;
  f->rec.context = f->context;
  f->rec.mode = 1;
  f->rec.slots = f->slots;
  std::memcpy(n->phase + kCall, &f, sizeof f);
  return f;
}

void fnreport(fcall_t *f, const sql_sym_t *s, int32_t status) { sqxfnreport(&f->reported, s, status); }

// A call of a WHERE library function, a PUT or an INPUT over the evaluated operands.
int32_t callfn(run_t &r, sql_node_t *n, const sqx_val_t *op, int32_t count, sqx_val_t *out) {
  const sql_node_t *name = sqtchild(n, 0);
  const sql_sym_t *s = name != nullptr && name->code == SQL_SYM ? sqlsymof(name) : nullptr;
  if (s == nullptr || s->kind != SYM_CALC) return SQXI_UNKNOWN;
  const intptr_t kind = reinterpret_cast<intptr_t>(s->calc.datum);
  const int32_t code = s->calc.code;
  const bool chres = n->vtype > 0;
  int32_t cap = chres ? n->vtype : 0;
  fcall_t *f = callof(r, n, count, cap);
  if (kind == kFnNum || kind == kFnChar) {
    for (int32_t i = 0; i < count; ++i) {
      wh_argslot_t &a = f->slots[i];
      a.flag = 0;
      if (op[i].kind == SQX_VNUM) {
        f->nums[i] = op[i].num;
        a.kind = WH_ARGNUM;
        a.value = &f->nums[i];
      } else {
        f->texts[i].cap = op[i].c.cap > op[i].c.len ? op[i].c.cap : op[i].c.len;
        f->texts[i].len = op[i].c.len;
        f->texts[i].data = const_cast<char *>(op[i].text);
        a.kind = WH_ARGCHAR;
        a.value = &f->texts[i];
      }
    }
    f->rec.count = count;
    int32_t st;
    if (chres) {
      wh_text_t t{static_cast<int16_t>(cap), 0, f->res};
      st = whfncall(code, &f->rec, &t);
      if (st < 0) return SQXI_FUNC;
      fnreport(f, s, st);
      int32_t len = t.len < 0 ? 0 : t.len > cap ? cap : t.len;
      *out = text(f->res, len, cap);
    } else {
      double d = missing();
      st = whfncall(code, &f->rec, &d);
      if (st < 0) return SQXI_FUNC;
      fnreport(f, s, st);
      *out = num(st == 0 ? d : missing());
    }
    return 0;
  }
  // PUT and INPUT: the format or informat leaf gives width and decimals.
  const sql_node_t *fmt = nullptr;
  for (int32_t i = 1; i < n->nkids && fmt == nullptr; ++i)
    if (sqtchild(n, i) != nullptr && sqtchild(n, i)->code == SQL_FMT) fmt = sqtchild(n, i);
  if (fmt == nullptr || count < 1) return SQXI_UNKNOWN;
  const int32_t width = fmt->fmt.width, dec = fmt->fmt.decimals;
  const sqx_val_t &v = op[0];
  if (kind == kPutNum || kind == kPutChar || kind == kInNum || kind == kInChar) {
    // INPUT reads a text; PUT of a text formats a text (a number there fails the format).
    if ((kind == kInNum || kind == kInChar) && v.kind != SQX_VCHAR) return SQXI_UNKNOWN;
    const bool chr = v.kind == SQX_VCHAR;
    int32_t len = 0;
    double d = missing();
    const int32_t st = sqxfmtcall(static_cast<int32_t>(kind), code, width, dec, chr ? missing() : v.num,
                                  chr ? v.text : nullptr, chr ? v.c.len : 0, f->res, cap, &len, &d);
    fnreport(f, s, st);
    *out = kind == kInNum ? num(d) : text(f->res, len, cap);
    return 0;
  }
  return SQXI_UNKNOWN;
}

// The keyed lookup of several values given in equality order: each key column takes the value its
// position names. A count that differs from the key's, or a lookup not made, answers 0 (traced under
// "expr$").
int32_t lookupm(run_t &r, const sqx_val_t *op, int32_t count, const sql_node_t *node) {
  constexpr int32_t kMaxKey = 32;
  const auto *lk = node != nullptr ? static_cast<const sqx_lkup_t *>(node->data) : nullptr;
  const int32_t keys = lk != nullptr && lk->keydef != nullptr ? lk->keydef->ncols : 0;
  if (keys < 1 || keys != count || keys > kMaxKey) {
    if (sqltrace(r.ctx, "expr$") != 0) xpmsg(SQL_MSGGROUP, 366, count, keys);
    return 0;
  }
  sqx_val_t key[kMaxKey];
  for (int32_t k = 0; k < keys; ++k) {
    const int32_t at = lk->positions != nullptr ? lk->positions[k] : k;
    if (at < 0 || at >= count) return 0;
    key[k] = op[at];
  }
  return sqxlkupset(r.ctx, key, keys, node);
}

// Computes a node whose children are all evaluated: 0, or a negative answer for the walk.
int32_t evaluate(run_t &r, sql_node_t *n) {
  const int32_t start = field(n, kStart);
  const int32_t count = r.depth - start;
  const sqx_val_t *op = r.stk + start;
  const int16_t code = n->code;
  if (code == SQL_WHEN) return 0;
  if (code >= SQL_CEQ && code <= SQL_CGE) {
    r.collapse(n, truth(compare(r, n, op, count) == 1));
    return 0;
  }
  if (code >= SQL_CTEQ && code <= SQL_CTGE && count == 2) {
    // Truncated: two non-empty texts compare over the shorter length.
    static const int32_t masks[] = {2, 5, 1, 3, 4, 6};
    sqx_val_t a = op[0], b = op[1];
    if (a.kind == SQX_VCHAR && b.kind == SQX_VCHAR && a.c.len != 0 && b.c.len != 0) {
      const int16_t m = a.c.len < b.c.len ? a.c.len : b.c.len;
      a.c.len = m;
      b.c.len = m;
    }
    r.collapse(n, truth((r.cmp(&a, &b) & masks[code - SQL_CTEQ]) != 0));
    return 0;
  }
  if (code >= SQL_AADD && code <= SQL_APOW) {
    const sqx_val_t v = arith(n, op, count);
    r.collapse(n, v);
    return 0;
  }
  switch (code) {
    case SQL_EXST:
    case SQL_NEXS: {
      const bool t = count > 0 && sqxvtrue(&op[count - 1]);
      r.collapse(n, truth(code == SQL_EXST ? t : !t));
      return 0;
    }
    case SQL_LOR:
      r.collapse(n, truth(false));
      return 0;
    case SQL_LAND:
      r.collapse(n, truth(true));
      return 0;
    case SQL_LNOT:
      r.collapse(n, truth(count == 0 || !sqxvtrue(&op[0])));
      return 0;
    case SQL_XTOL:  // the truth of a value, and the 0 or 1 of a condition, as code generation wraps them
    case SQL_LTON:
      r.collapse(n, truth(count > 0 && sqxvtrue(&op[0])));
      return 0;
    case SQL_IN:
    case SQL_NIN: {
      if (count == 0) return SQXI_UNKNOWN;
      int32_t a;
      const sql_node_t *l = sqtchild(n, 1);
      if (l != nullptr && l->code == SQL_SUBC) {
        a = count > 1 && op[1].kind == SQX_VNUM && op[1].num == 1.0 ? 1 : 0;
      } else {
        a = inlist(r, l, op[0]);
        if (a < 0) return SQXI_UNKNOWN;
      }
      r.collapse(n, truth(code == SQL_IN ? a == 1 : a == 0));
      return 0;
    }
    case SQL_BETW:
    case SQL_NBTW: {
      const int32_t k = count / 3;
      bool in = k > 0;
      for (int32_t j = 0; j < k && in; ++j) {
        const sqx_val_t *lo = &op[k + j], *hi = &op[2 * k + j];
        const int32_t c = r.cmp(lo, hi);
        if (c == 0) {
          r.collapse(n, truth(code == SQL_NBTW));
          return 0;
        }
        if (c == SQX_GT) std::swap(lo, hi);
        const int32_t a = r.cmp(&op[j], lo), b = r.cmp(&op[j], hi);
        if (a == 0 || b == 0) {
          r.collapse(n, truth(code == SQL_NBTW));
          return 0;
        }
        in = (a & (SQX_EQ | SQX_GT)) != 0 && (b & (SQX_LT | SQX_EQ)) != 0;
      }
      r.collapse(n, truth(code == SQL_BETW ? in : !in));
      return 0;
    }
    case SQL_LIKE:
    case SQL_NLKE: {
      if (count < 2 || op[0].kind != SQX_VCHAR || op[1].kind != SQX_VCHAR) return SQXI_UNKNOWN;
      const int32_t m = like(r, n, op[0], op[1]);
      r.collapse(n, truth(code == SQL_LIKE ? m == 1 : m == 0));
      return 0;
    }
    case SQL_CONT:
    case SQL_NCON: {
      if (count < 2 || op[0].kind != SQX_VCHAR || op[1].kind != SQX_VCHAR) return SQXI_UNKNOWN;
      const bool c = zindex(op[0].text, op[0].c.len, op[1].text, zlentrim(op[1].text, op[1].c.len)) >= 0;
      r.collapse(n, truth(code == SQL_CONT ? c : !c));
      return 0;
    }
    case SQL_ISNL:
    case SQL_NTNL: {
      bool all = true, none = true;
      for (int32_t i = 0; i < count; ++i) {
        const bool m = ismissing(op[i]);
        all = all && m;
        none = none && !m;
      }
      r.collapse(n, truth(code == SQL_ISNL ? all : none));
      return 0;
    }
    case SQL_INX:
    case SQL_NINX: {
      const sql_node_t *lk = n;
      for (int32_t i = 0; i < n->nkids; ++i)
        if (sqtchild(n, i) != nullptr && sqtchild(n, i)->code == SQL_LKUP) lk = sqtchild(n, i);
      const int32_t f = sqxlkupset(r.ctx, op, count, lk);
      r.collapse(n, truth(code == SQL_INX ? f == 1 : f == 0));
      return 0;
    }
    case SQL_OBJ:
      // An operand list: its values stay on the stack, one entry each, for the node above.
      return 0;
    case SQL_INXM:
    case SQL_NIXM: {
      // Several values (the operand list, in equality order) looked up as one key of the lookup's index.
      const sql_node_t *lk = nullptr;
      for (int32_t i = 0; i < n->nkids; ++i)
        if (sqtchild(n, i) != nullptr && sqtchild(n, i)->code == SQL_LKUP) lk = sqtchild(n, i);
      const int32_t f = lookupm(r, op, count, lk);
      r.collapse(n, truth(code == SQL_INXM ? f == 1 : f == 0));
      return 0;
    }
    case SQL_SDX:
    case SQL_NSDX: {
      if (count < 2 || op[0].kind != SQX_VCHAR || op[1].kind != SQX_VCHAR) return SQXI_UNKNOWN;
      const bool s = whsoundslike(op[0].text, op[0].c.len, op[1].text, op[1].c.len) != 0;
      r.collapse(n, truth(code == SQL_SDX ? s : !s));
      return 0;
    }
    case SQL_CONC: {
      auto *b = static_cast<sqlp_concbuf_t *>(sqtgetx(n));
      if (b == nullptr) break;
      int32_t pos = 0;
      for (int32_t i = 0; i < count; ++i) {
        if (op[i].kind != SQX_VCHAR) continue;
        int32_t len = op[i].c.len;
        if (len > b->cap - pos) len = b->cap - pos;
        if (len > 0) std::memmove(b->text + pos, op[i].text, static_cast<size_t>(len));
        pos += len;
      }
      b->len = static_cast<int16_t>(pos);
      r.collapse(n, text(b->text, pos, b->cap));
      return 0;
    }
    case SQL_MIN:
    case SQL_MAX: {
      if (count == 0) return SQXI_UNKNOWN;
      sqx_val_t best = op[0];
      for (int32_t i = 1; i < count; ++i) {
        const int32_t c = sqxvcmp(&op[i], &best);
        if ((code == SQL_MIN && c == SQX_LT) || (code == SQL_MAX && c == SQX_GT)) best = op[i];
      }
      r.collapse(n, best);
      return 0;
    }
    case SQL_SWIT: {
      if (count == 0) return SQXI_UNKNOWN;
      const sqx_val_t v = op[count - 1];
      r.collapse(n, v);
      return 0;
    }
    case SQL_CASE:
      // No WHEN matched (a matched one finished the CASE when it came back).
      // A text CASE gives one blank, the same one-blank text the generated code selects.
      r.collapse(n, n->vtype > 0 ? text(" ", 1, 1) : num(missing()));
      return 0;
    case SQL_FLST: {
      sqx_val_t v{};
      const int32_t rc = callfn(r, n, op, count, &v);
      if (rc == SQXI_FUNC) return rc;
      if (rc < 0) break;
      r.collapse(n, v);
      return 0;
    }
    case SQL_FCOA: {
      // Every operand was missing: the last one stands.
      const sqx_val_t v = count > 0 ? op[count - 1] : num(missing());
      r.collapse(n, v);
      return 0;
    }
    default:
      break;
  }
  xpmsg(SQL_MSGGROUP, kMsgNode, static_cast<int32_t>(code));
  return SQXI_UNKNOWN;
}

istate_t *stateof(sqx_step_t *step) {
  if (step->istate == nullptr) step->istate = sqlalloc(step->stepctx, sizeof(istate_t), 0);
  return static_cast<istate_t *>(step->istate);
}

run_t start(sqx_step_t *step) {
  sql_stmtctx_t *ctx = step->stepctx;
  run_t r{};
  r.ctx = ctx;
  r.step = step;
  r.is = stateof(step);
  r.stk = sqxvstack(ctx);
  r.cap = ctx->subqcnt;
  const bool unknown = ctx->cmpmode == 1;
  r.cmp = unknown ? sqxvcmpn : sqxvcmp;
  r.dcmp = unknown ? sqxdcmpn : sqxdcmp;
  return r;
}

int32_t suspend(run_t &r, sql_node_t *n) {
  sql_stmtctx_t *ctx = r.ctx;
  istate_t *is = r.is;
  if (traced(ctx)) xpmsg(SQL_MSGGROUP, kMsgSuspend, r.depth);
  is->saved = r.stk;
  is->savedcap = r.cap;
  is->saveddepth = r.depth;
  is->stopnode = n;
  ctx->subqblk = is->spare;
  ctx->subqcnt = is->sparecap;
  is->spare = nullptr;
  is->sparecap = 0;
  sqxpush(ctx, r.step->stepnode, SQX_SUBQR);
  sqxpush(ctx, n, SQX_SUB_X);
  r.step->statflags |= SQX_ST_SUSPENDED;
  if (sqx_step_t *sq = stepof(n)) sq->statflags |= SQX_ST_SUSPENDED;
  return SQXI_SUBQ;
}

// Walks from the path's top (climbing: its top node's child has just finished; at an empty path the value
// is complete).
int32_t walk(run_t &r, bool climbing) {
  istate_t *is = r.is;
  for (;;) {
    if (climbing) {
      if (is->pathlen == 0) break;
      const int32_t done = after(r, is->path[is->pathlen - 1]);
      if (done == 1) {
        is->pathlen--;
        continue;
      }
      climbing = false;
    }
    sql_node_t *n = is->path[is->pathlen - 1];
    if (sqtisleaf(n)) {
      if (const int32_t rc = leaf(r, n); rc < 0) return rc;
      is->pathlen--;
      climbing = true;
      continue;
    }
    if (n->code == SQL_SUBC || n->code == SQL_SUBA) return suspend(r, n);
    if (sql_node_t *c = nextchild(r, n)) {
      r.enter(c);
      continue;
    }
    const int32_t rc = evaluate(r, n);
    if (rc < 0) return rc;
    is->pathlen--;
    climbing = true;
  }
  return sqxvtrue(&r.stk[r.depth - 1]) ? SQXI_TRUE : SQXI_FALSE;
}

}  // namespace

sqx_val_t *sqxvstack(sql_stmtctx_t *ctx) {
  if (ctx->subqblk == nullptr || ctx->subqcnt <= 0) {
    ctx->subqblk = sqlalloc(ctx, sizeof(sqx_val_t) * kStartEntries, 0);
    ctx->subqcnt = kStartEntries;
  }
  return static_cast<sqx_val_t *>(ctx->subqblk);
}

int32_t sqxinterp(sqx_step_t *step, sql_node_t *expr, int32_t pos, int32_t *depth, int32_t resume) {
  if (resume != 0) return sqxinterpres(step, depth);
  run_t r = start(step);
  r.depth = pos < 0 ? 0 : pos;
  if (expr == nullptr) {
    r.push(num(missing()));
    if (depth != nullptr) *depth = r.depth;
    return SQXI_TRUE;
  }
  r.is->pathlen = 0;
  r.enter(expr);
  const int32_t rc = walk(r, false);
  if (depth != nullptr) *depth = rc == SQXI_SUBQ ? r.is->saveddepth : r.depth;
  return rc;
}

int32_t sqxinterpres(sqx_step_t *step, int32_t *depth) {
  sql_stmtctx_t *ctx = step->stepctx;
  istate_t *is = stateof(step);
  if (is->saved == nullptr || is->stopnode == nullptr || is->pathlen == 0) {
    xpmsg(SQL_MSGGROUP, kMsgNode, static_cast<int32_t>(SQL_SUBC));
    return SQXI_UNKNOWN;
  }
  if (ctx->subqblk != nullptr) {
    is->spare = static_cast<sqx_val_t *>(ctx->subqblk);
    is->sparecap = ctx->subqcnt;
  }
  ctx->subqblk = is->saved;
  ctx->subqcnt = is->savedcap;
  is->saved = nullptr;
  step->statflags &= ~SQX_ST_SUSPENDED;
  run_t r = start(step);
  r.depth = is->saveddepth;
  sql_node_t *n = is->stopnode;
  is->stopnode = nullptr;
  sqx_step_t *sq = stepof(n);
  if (sq != nullptr) sq->statflags &= ~SQX_ST_SUSPENDED;
  const sql_node_t *above = r.parent();
  const bool norow = sq == nullptr || sq->eof != 0 || sq->outrec == nullptr;
  if (norow && above != nullptr && above->code >= SQL_CLO && above->code <= SQL_CTHI) {
    r.push(num(missing()));
  } else if (!norow) {
    const bool tr = traced(ctx);
    for (int32_t i = 0; i < sq->noutcols; ++i) {
      const sqx_colent_t &c = sq->outcols[i];
      const sqx_val_t v = column(sq->outrec, c.offset, c.length, c.type == SQX_VCHAR ? SQX_VCHAR : SQX_VNUM);
      if (tr) {
        xpmsg(SQL_MSGGROUP, kMsgResume, i + 1);
        sqxvtrace(&v);
      }
      r.push(v);
    }
  } else {
    r.push(num(missing()));
  }
  is->pathlen--;
  const int32_t rc = walk(r, true);
  if (depth != nullptr) *depth = rc == SQXI_SUBQ ? is->saveddepth : r.depth;
  return rc;
}

bool sqxinterpinval(const sqx_step_t *step, sqx_val_t *out) {
  const auto *is = step != nullptr ? static_cast<const istate_t *>(step->istate) : nullptr;
  if (is == nullptr || is->saved == nullptr || is->saveddepth < 1 || (step->statflags & SQX_ST_SUSPENDED) == 0)
    return false;
  *out = is->saved[is->saveddepth - 1];
  return true;
}
