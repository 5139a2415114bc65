// CREATE statements: the entry that routes ALTER TABLE and the kinds of CREATE by node, and CREATE TABLE,
// which gathers its columns from column definitions and LIKE tables, creates the table through a put plan
// that defines them and hands table constraints to the constraint operation. CREATE TABLE AS becomes a
// query with a target table that the dispatcher prepares and runs.
#include "sqpcrea.h"

#include <cstring>
#include <string>
#include <vector>

#include "sqlctx.h"
#include "sqlexec.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "sqxcrta.h"
#include "xhlreq.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"
#include "xvplan.h"
#include "xxvft.h"
#include "zbtext.h"

namespace {

constexpr int32_t kMsgNumToChar = 145;  // a numeric column cannot become character
constexpr int32_t kMsgCharToNum = 146;  // a character column cannot become numeric
constexpr int32_t kMsgLikeTwice = 147;  // a LIKE column is in the list already
constexpr int32_t kMsgNoColumns = 157;
constexpr int32_t kMsgFmtChar = 159;    // a character column with a numeric format
constexpr int32_t kMsgFmtNum = 160;     // a numeric column with a character format
constexpr int32_t kMsgInfChar = 161;
constexpr int32_t kMsgInfNum = 162;
constexpr int32_t kMsgCasItems = 165;   // CREATE TABLE AS with further items
constexpr int32_t kMsgNotKept = 171;    // column constraints are not kept
constexpr int32_t kMsgTrace = 172;

constexpr hs_rc_t kInUse = hs_rc(0x40007);  // low 24 bits of the open status of a member that cannot be had
constexpr hs_rc_t kPutWarn = hs_rc(0x40001);
constexpr int64_t kShortNum = 0x4000;  // SHORTNUM: a numeric type's length is kept

constexpr int32_t kTypeNum = 1;
constexpr int32_t kTypeChar = 2;

using column_t = sqp_column_t;

// The table constraint record handed to the constraint operation.
struct constraint_t {
  int32_t kind;  // 1 UNIQUE, 2 CHECK, 0 any other
  int32_t pad;
  int64_t kind64;
  const char *name;
  void *what;    // UNIQUE: the column entries (8 bytes each); CHECK: the condition node
  int64_t count;  // UNIQUE: the number of columns
};
static_assert(sizeof(constraint_t) == 40, "a constraint record is 40 bytes");

bool is_in_use(hs_rc_t rc) { return (static_cast<uint32_t>(rc) & 0xFFFFFF) == static_cast<uint32_t>(kInUse); }

// The name of a name leaf: its text and length (the length cut to 32).
int32_t leafname(const sql_node_t *n, const char **text) {
  if (n == nullptr || !sqtisleaf(n)) {
    *text = "";
    return 0;
  }
  *text = n->name.name;
  return n->name.namelen < 0 ? 0 : (n->name.namelen > 32 ? 32 : n->name.namelen);
}

// The value of a number literal child, or -1 when the node has none.
int32_t litlength(const sql_node_t *type) {
  const sql_node_t *n = sqtchild(type, 0);
  if (n == nullptr || n->code != SQL_LITN) return -1;
  const double v = n->litn.value;
  return v >= 1 && v <= 32767 ? static_cast<int32_t>(v) : -1;
}

bool blank32(const char *s) {
  for (int32_t i = 0; i < 32; ++i)
    if (s[i] != ' ' && s[i] != '\0') return false;
  return true;
}

// A format (or informat) child applied to the column: a kind that does not match the column's type is
// reported as a warning and changes nothing.
void applyformat(sql_stmtctx_t *ctx, column_t *c, const sql_node_t *f, bool informat) {
  if (f == nullptr || f->code != SQL_FMT) return;
  const bool dollar = f->fmt.name[0] == '$';
  const bool chr = c->d.flag[0] == kTypeChar;
  if (chr != dollar) {
    const int32_t msg = informat ? (chr ? kMsgInfChar : kMsgInfNum) : (chr ? kMsgFmtChar : kMsgFmtNum);
    xpmsg(SQL_MSGGROUP, msg, static_cast<int32_t>(c->d.namelen), c->name);
    ctx->status |= SQL_ST_WARN;
    return;
  }
  char *name = informat ? reinterpret_cast<char *>(c->d.raw) : reinterpret_cast<char *>(c->d.desc);
  std::memset(name, ' ', 32);
  const int32_t n = f->fmt.namelen < 0 ? 0 : (f->fmt.namelen > 32 ? 32 : f->fmt.namelen);
  std::memcpy(name, f->fmt.name, static_cast<size_t>(n));
  c->d.aw[informat ? 2 : 0] = f->fmt.width;
  c->d.aw[informat ? 3 : 1] = f->fmt.decimals;
}

}  // namespace

sqp_column_t *sqpfindcol(std::vector<sqp_column_t> &cols, const char *name, int32_t len) {
  for (sqp_column_t &c : cols)
    if (c.d.namelen == len && zbcmpi(c.name, len, name, len) == 0) return &c;
  return nullptr;
}

// A blank column named `name`.
void sqpnewcol(sqp_column_t *c, const char *name, int32_t len) {
  (void)xvclear(&c->d);
  std::memset(c->name, ' ', sizeof c->name);
  std::memcpy(c->name, name, static_cast<size_t>(len));
  c->d.namelen = static_cast<int16_t>(len);
}

// A copy of a column of an open table: its descriptor without the bits of the table it came from.
void sqpcopycol(sqp_column_t *c, const xv_var_t *src) {
  c->d = *src;
  c->d.attr &= ~int64_t{0x1c};
  std::memset(c->name, ' ', sizeof c->name);
  const int32_t n = src->namelen < 0 ? 0 : (src->namelen > 32 ? 32 : src->namelen);
  if (src->name != nullptr) std::memcpy(c->name, src->name, static_cast<size_t>(n));
  c->d.namelen = static_cast<int16_t>(n);
  c->label.assign(src->label != nullptr && src->labellen > 0 ? src->label : "",
                  src->label != nullptr && src->labellen > 0 ? static_cast<size_t>(src->labellen) : 0);
}

// Applies one column definition to a column: non-zero when its type contradicts the existing column.
int sqpcoldef(sql_stmtctx_t *ctx, const sql_node_t *def, sqp_column_t *c, int isnew) {
  const sql_node_t *type = sqtchild(def, 1);
  const int16_t code = type != nullptr ? type->code : 0;
  if (code == SQL_CDCH) {
    if (isnew) {
      c->d.flag[0] = kTypeChar;
      c->d.length = 8;
    } else if (c->d.flag[0] != kTypeChar) {
      xpmsg(SQL_MSGGROUP, kMsgNumToChar, static_cast<int32_t>(c->d.namelen), c->name);
      return 1;
    }
    const int32_t n = litlength(type);
    if (n > 0) c->d.length = n;
  } else if (code == SQL_CDDT || code == SQL_CDIN || code == SQL_CDDE || code == SQL_CDRL) {
    if (code == SQL_CDDT) {
      char *fmt = reinterpret_cast<char *>(c->d.desc);
      char *inf = reinterpret_cast<char *>(c->d.raw);
      if (blank32(fmt)) {
        std::memset(fmt, ' ', 32);
        std::memcpy(fmt, "DATE", 4);
      }
      if (blank32(inf)) {
        std::memset(inf, ' ', 32);
        std::memcpy(inf, "DATE", 4);
      }
    }
    if (isnew) {
      c->d.flag[0] = kTypeNum;
      c->d.length = 8;
      const int32_t n = litlength(type);
      if ((ctx->opts.optflags2 & kShortNum) != 0 && n > 0) c->d.length = n;
    } else if (c->d.flag[0] != kTypeNum) {
      xpmsg(SQL_MSGGROUP, kMsgCharToNum, static_cast<int32_t>(c->d.namelen), c->name);
      return 1;
    }
  }
  applyformat(ctx, c, sqtchild(def, 4), false);
  applyformat(ctx, c, sqtchild(def, 5), true);
  const sql_node_t *label = sqtchild(def, 6);
  if (label != nullptr && sqtisleaf(label) && label->litc.text != nullptr && label->litc.length > 0)
    c->label.assign(label->litc.text, static_cast<size_t>(label->litc.length));
  return 0;
}

namespace {

const char *options_of(const sql_node_t *leaf) {
  return leaf->tabl.opttext != nullptr && leaf->tabl.optlen > 0 ? leaf->tabl.opttext : nullptr;
}

// The columns of every table of a LIKE list appended to the list; false when a table could not be read.
bool liketables(sql_stmtctx_t *ctx, const sql_node_t *like, std::vector<column_t> *cols) {
  for (int32_t i = 0; i < like->nkids; ++i) {
    sql_node_t *leaf = sqtchild(like, i);
    if (leaf == nullptr || leaf->code != SQL_TABL) continue;
    xo_openreq_t req{};
    req.flags = 1;
    xo_member_t *m = nullptr;
    if (sqpopent(ctx, leaf, options_of(leaf), &m, &req, 1, 0) != 0 || m == nullptr) return false;
    int32_t n = 0;
    bool ok = xonvar(m, &n) == 0;
    for (int32_t k = 1; ok && k <= n; ++k) {
      void *d = nullptr;
      if (xvname(m, k, &d) != 0 || d == nullptr) {
        ok = false;
        break;
      }
      const auto *v = static_cast<const xv_var_t *>(d);
      const int32_t len = v->namelen < 0 ? 0 : (v->namelen > 32 ? 32 : v->namelen);
      if (v->name != nullptr && sqpfindcol(*cols, v->name, len) != nullptr) {
        xpmsg(SQL_MSGGROUP, kMsgLikeTwice, len, v->name);
        continue;
      }
      cols->emplace_back();
      sqpcopycol(&cols->back(), v);
    }
    (void)xoeng29(m, 0);
    (void)xoclose(m, 0);
    if (!ok) return false;
  }
  return true;
}

// The constraint record of a table constraint node.
constraint_t constraint(const sql_node_t *cons, std::vector<int64_t> *entries) {
  constraint_t r{};
  const char *name = nullptr;
  (void)leafname(sqtchild(cons, 0), &name);
  r.name = name;
  const sql_node_t *what = sqtchild(cons, 1);
  if (what != nullptr && what->code == SQL_CUNI) {
    r.kind = 1;
    for (int32_t i = 0; i < what->nkids; ++i) {
      const sql_node_t *col = sqtchild(what, i);
      int64_t e = 0;
      if (col != nullptr && sqtisleaf(col)) std::memcpy(&e, &col->name, sizeof e);
      entries->push_back(e);
    }
    r.what = entries->data();
    r.count = static_cast<int64_t>(entries->size());
  } else if (what != nullptr && what->code == SQL_CONS) {
    r.kind = 2;
    r.what = sqtchild(what, 0);
  } else {
    xpprintf("SQL: constraint type?");
  }
  r.kind64 = r.kind;
  return r;
}

// CREATE TABLE AS: the statement becomes the query, its data word the new table's target description.
int32_t createas(sql_stmtctx_t *ctx, sql_node_t *ctbl, sql_node_t *cas) {
  sql_node_t *root = ctx->stmt;
  sql_node_t *leaf = sqtchild(ctbl, 0);
  sql_node_t *query = sqtchild(cas, 0);
  auto *c = static_cast<sqxcrta_t *>(sqlalloc(ctx, sizeof(sqxcrta_t), 0));
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  if (leaf != nullptr && leaf->code == SQL_TABL) {
    std::memcpy(c->libref, leaf->tabl.libref, 8);
    c->namelen = leaf->tabl.namelen < 0 ? 0 : (leaf->tabl.namelen > 32 ? 32 : leaf->tabl.namelen);
    std::memcpy(c->name, leaf->tabl.name, static_cast<size_t>(c->namelen));
    if (const char *o = options_of(leaf)) {
      const size_t n = std::strlen(o);
      char *copy = static_cast<char *>(sqlalloc(ctx, n + 1, 0));
      std::memcpy(copy, o, n + 1);
      c->options = copy;
    }
  }
  c->omode = 2;
  c->oflag = 1;
  sqtsetchild(ctx, cas, 0, nullptr);
  sqtsetchild(ctx, root, 0, query);
  sqtfreetree(ctx, &ctbl);
  root->code = SQL_SSEL;
  root->data = c;
  return 2;
}

// The new table closed after a failure: nothing of it is kept.
int32_t discard(xo_member_t *m) {
  (void)xoclose(m, 1);
  return -1;
}

}  // namespace

// Opens the member a table leaf names, the option text applied first: 0, -1 on failure, -2 when the open
// status is 0x40007 (shown).
// The open record keeps no pointer to the option text (the options are applied into it), so the clear flag
// has nothing to clear.
int32_t sqpopent(sql_stmtctx_t *ctx, sql_node_t *leaf, const char *options, xo_member_t **member,
                 xo_openreq_t *req, int32_t mode, int /*clear*/) {
  const sql_tablleaf_t &t = leaf->tabl;
  std::memcpy(req->nb.libref, t.libref, 8);
  std::memset(req->nb.name, ' ', sizeof req->nb.name);
  const int16_t n = t.namelen < 0 ? 0 : (t.namelen > 32 ? 32 : t.namelen);
  std::memcpy(req->nb.name, t.name, static_cast<size_t>(n));
  req->nb.namelen = n;
  if (req->nb.type[0] == '\0') std::memcpy(req->nb.type, "DATA    ", 8);
  req->one = 1;
  auto bymode = [&]() -> int32_t {
    if (req->flags & 0x1) return 1;
    if (req->flags & 0x2) return 2;
    if (req->flags & 0x4008) return 3;
    return 4;
  };
  if (options != nullptr && options[0] != '\0') {
    const int32_t m = mode == 0 ? bymode() : mode;
    if (xoopt(m, options, req) < 0) {
      if (m == 4) (void)xoopt(bymode(), options, req);
      return -1;
    }
  }
  const hs_rc_t rc = xoopen(member, req);
  if (rc != 0 && is_in_use(rc)) {
    xpnewln(rc);
    *member = nullptr;
    return -2;
  }
  if (rc < 0) {
    xprcmsg(rc);
    *member = nullptr;
    return -1;
  }
  if (rc > 0) {
    ctx->status |= SQL_ST_WARN;
    xpnewln(rc);
  }
  return 0;
}

int32_t sqpctab(sql_stmtctx_t *ctx, sql_node_t *ctbl) {
  const int32_t nkids = ctbl->nkids;
  sql_node_t *last = nkids > 0 ? sqtchild(ctbl, nkids - 1) : nullptr;
  if (last != nullptr && last->code == SQL_CAS) {
    if (nkids > 2) {
      xpmsg(SQL_MSGGROUP, kMsgCasItems);
      ctx->status |= SQL_ST_ERROR;
      return -1;
    }
    return createas(ctx, ctbl, last);
  }
  std::vector<column_t> cols;
  bool likefailed = false;
  bool notkept = false;
  bool constraints = false;
  for (int32_t i = 1; i < nkids; ++i) {
    sql_node_t *k = sqtchild(ctbl, i);
    if (k == nullptr) continue;
    if (k->code == SQL_CLKE) {
      if (!liketables(ctx, k, &cols)) likefailed = true;
    } else if (k->code == SQL_CDEF) {
      if (sqtchild(k, 2) != nullptr || sqtchild(k, 3) != nullptr) notkept = true;
      const char *name = nullptr;
      const int32_t len = leafname(sqtchild(k, 0), &name);
      if (column_t *c = sqpfindcol(cols, name, len)) {
        if (sqpcoldef(ctx, k, c, 0) != 0) return -1;
      } else {
        cols.emplace_back();
        sqpnewcol(&cols.back(), name, len);
        if (sqpcoldef(ctx, k, &cols.back(), 1) != 0) return -1;
      }
    } else {
      constraints = true;
    }
  }
  if (likefailed) return -1;
  if (cols.empty()) {
    xpmsg(SQL_MSGGROUP, kMsgNoColumns);
    return -1;
  }
  sql_node_t *leaf = sqtchild(ctbl, 0);
  if (leaf == nullptr || leaf->code != SQL_TABL) return -1;
  xo_openreq_t req{};
  req.flags = 2;
  xo_member_t *m = nullptr;
  if (sqpopent(ctx, leaf, options_of(leaf), &m, &req, 2, 0) != 0 || m == nullptr) return -1;
  // The descriptors point at the names and labels kept in the list, which no longer grows.
  xv_putplan_t *plan = nullptr;
  for (column_t &c : cols) {
    c.d.name = c.name;
    c.d.label = c.label.empty() ? nullptr : c.label.data();
    c.d.labellen = static_cast<int16_t>(c.label.size() > 256 ? 256 : c.label.size());
  }
  // The plan only defines the columns: it has no source, and no row is written here.
  hs_rc_t rc = xvputi(m, static_cast<int32_t>(cols.size()), &plan);
  int64_t at = 0;
  for (size_t i = 0; rc >= 0 && i < cols.size(); ++i) {
    rc = xvputd(plan, &cols[i].d, at, nullptr, cols[i].d.length);
    if (rc == kPutWarn) {
      ctx->status |= SQL_ST_WARN;
      rc = 0;
    }
    at += cols[i].d.length;
  }
  if (rc < 0) {
    xprcmsg(rc);
    return discard(m);
  }
  if (constraints) {
    for (int32_t i = 1; i < nkids; ++i) {
      const sql_node_t *k = sqtchild(ctbl, i);
      if (k == nullptr || k->code != SQL_CONS) continue;
      std::vector<int64_t> entries;
      const constraint_t rec = constraint(k, &entries);
      (void)rec;  // what a constraint store would take
      // Table constraints are not stored: the operation refuses every one, and the table goes.
      rc = vxnotsup();
      if (rc < 0) {
        xprcmsg(rc);
        ctx->lastrc = rc;
        return discard(m);
      }
    }
  }
  if (notkept) xpmsg(SQL_MSGGROUP, kMsgNotKept);
  rc = xvpute(plan);
  if (rc >= 0) rc = xoeng29(m, 0);
  if (rc < 0) {
    xprcmsg(rc);
    return discard(m);
  }
  return sqlclosemsg(m, 0, 0) < 0 ? -1 : 0;
}

hs_rc_t sqpcrea(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  if ((ctx->opts.optflags & 0x100) != 0 || sqltrace(ctx, "dmst$") != 0) {
    xpmsg(SQL_MSGGROUP, kMsgTrace);
    (void)sqltprint(ctx, ctx->stmt);
  }
  sql_node_t *node = ctx->stmt->code == SQL_SALT ? ctx->stmt : sqtchild(ctx->stmt, 0);
  const int16_t code = node != nullptr ? node->code : 0;
  int32_t rc;
  switch (code) {
    case SQL_CTBL: rc = sqpctab(ctx, node); break;
    case SQL_SALT: rc = sqpalter(ctx, node); break;
    case SQL_CVEW: rc = sqpcview(ctx, node); break;
    case SQL_CUNX:
    case SQL_CIND: rc = sqpcidx(ctx, node, code); break;
    default:
      xpprintf("CREATE: what? (%d).\n", static_cast<int>(code));
      rc = -1;
      break;
  }
  if (rc < 0) ctx->status |= SQL_ST_ERROR;
  return rc;
}
