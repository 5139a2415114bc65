// DESCRIBE: tables written back as their CREATE TABLE and CREATE INDEX texts, DICTIONARY tables as the
// CREATE TABLE text of their column layout, views as their stored query, and any other statement as its own
// text. Nothing is changed; each object's failure is shown and the next object follows.
#include "sqpstmts.h"

#include <cstring>

#include "sqlctx.h"
#include "sqlrsem.h"
#include "sqltprint.h"
#include "sqlvexp.h"
#include "sqpdtree.h"
#include "sqtnode.h"
#include "sqxdict.h"
#include "xikobtn.h"
#include "xkcat.h"
#include "xmkpool.h"
#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"
#include "xvcol.h"

namespace {

constexpr int32_t kMsgStatement = 108;
constexpr int32_t kMsgView = 110;
constexpr int32_t kMsgTable = 611;
constexpr int32_t kMsgNotData = 612;
constexpr int32_t kMsgNoDict = 619;
constexpr int32_t kMsgDict = 632;
constexpr int32_t kDictGroup = 5;

int32_t trimlen(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

// A label as " label=" and the text in single quotes, each quote inside doubled.
void label(const char *s, int32_t n) {
  xpputs(" label=%'");
  int32_t from = 0;
  for (int32_t i = 0; i <= n; ++i) {
    if (i < n && s[i] != '\'') continue;
    if (i > from) xpputs("%*s", i - from, s + from);
    if (i < n) xpputs("%'%'");
    from = i + 1;
  }
  xpputs("%'");
}

// The CREATE TABLE text of a DICTIONARY table's columns.
void dicttable(sql_stmtctx_t *ctx, sql_node_t *leaf) {
  (void)ctx;
  sql_sobtleaf_t &t = leaf->sobt;
  const int32_t n = trimlen(t.name, t.namelen);
  const int32_t code = sqxdictfind(t.name, n);
  if (code == 0) {
    xpmsg(SQL_MSGGROUP, kMsgNoDict, n, t.name);
    return;
  }
  t.dictno = code;
  // The name as the DICTIONARY spells it.
  const sqx_dicttab_t &d = sqxdicttab[code - 1];
  xpmsg(SQL_MSGGROUP, kMsgDict, d.namelen, d.name);
  xpnote("%ncreate table DICTIONARY.%*s", d.namelen, d.name);
  xpnote("  (");
  const int64_t bit = sqxdicttab[code - 1].tabbit;
  bool first = true;
  for (const sql_dictcol_t *c = sqxdictcols; c->tabmask != 0; ++c) {
    if ((c->tabmask & bit) == 0) continue;
    if (!first) xpnote(",");
    first = false;
    xpputs("   %8b ", c->name);
    if (c->typelen < 0) xpputs("num");
    else xpputs("char(%d)", c->typelen);
    const char *text = nullptr;
    int32_t len = 0;
    if (xkgmsg(kDictGroup, c->msgno, &text, &len) != 0 || text == nullptr || len <= 0) continue;
    int32_t at = 0;
    if (text[0] == '%') {
      // "%format informat label": the two words, then the label after the blank that follows them.
      int32_t a = 1, e = 1;
      while (e < len && text[e] != ' ') ++e;
      xpputs(" format=%*s", e - a, text + a);
      a = e < len ? e + 1 : len;
      e = a;
      while (e < len && text[e] != ' ') ++e;
      xpputs(" informat=%*s", e - a, text + a);
      at = e + 1 < len ? e + 1 : len;
    }
    const int32_t rest = trimlen(text + at, len - at);
    if (rest > 0) label(text + at, rest);
  }
  xpnote("%n  );%n");
}

// A column's format or informat: the name (when not blank), the width when above 0, then "." or ".d".
void format(const char *word, const char *name, int32_t width, int32_t decimals) {
  const int32_t n = trimlen(name, 32);
  if (n > 0) {
    xpputs(" %s=%*s", word, n, name);
    if (width > 0) xpputs("%d", width);
  } else if (width > 0) {
    xpputs(" %s=%d", word, width);
  } else {
    return;
  }
  if (decimals < 1) xpputs(".");
  else xpputs(".%d", decimals);
}

// A table that could not be described fails the statement (the others are still described), so that a
// DESCRIBE of a table that is not there is not taken for a success.
void failed(sql_stmtctx_t *ctx, hs_rc_t rc) {
  ctx->status |= SQL_ST_ERROR;
  ctx->lastrc = rc < 0 ? rc : SQL_RC_NODISP;
}

// The CREATE TABLE and CREATE INDEX texts of a stored table.
void storedtable(sql_stmtctx_t *ctx, sql_node_t *leaf) {
  const sql_tablleaf_t &t = leaf->tabl;
  const int32_t nl = t.namelen < 0 ? 0 : (t.namelen > 32 ? 32 : t.namelen);
  xo_openreq_t req{};
  std::memcpy(req.nb.libref, t.libref, 8);
  std::memset(req.nb.name, ' ', sizeof req.nb.name);
  std::memcpy(req.nb.name, t.name, static_cast<size_t>(nl));
  req.nb.namelen = static_cast<int16_t>(nl);
  std::memset(req.nb.type, ' ', 8);  // any member type
  req.flags = 1;
  req.one = 1;
  xo_member_t *m = nullptr;
  hs_rc_t rc = xoopen(&m, &req);
  if (sqlrcchk(ctx, rc) != 0 || m == nullptr) {
    if (m != nullptr) (void)xoclose(m, 0);
    failed(ctx, rc);
    return;
  }
  xik_key_t *keys = nullptr;
  rc = xikobtn(m, &keys);
  if (rc == XIK_RC_NOKEYS || rc == XIK_RC_NOOP) rc = 0;
  auto *info = static_cast<unsigned char *>(sqlalloc(ctx, XO_ATTRSIZE, 0));
  if (rc == 0) rc = xoinfo(m, 1, info);
  if (sqlrcchk(ctx, rc) != 0) {
    (void)xoclose(m, 0);
    xmkfree(ctx->stmtpool, info, XO_ATTRSIZE);
    failed(ctx, rc);
    return;
  }
  char type[8];
  std::memcpy(type, info + XO_ATTR_TYPE, 8);
  if (std::memcmp(type, "DATA    ", 8) != 0) {
    xpmsg(SQL_MSGGROUP, kMsgNotData, t.libref, nl, t.name, type);
    (void)xoclose(m, 0);
    xmkfree(ctx->stmtpool, info, XO_ATTRSIZE);
    return;
  }
  xpmsg(SQL_MSGGROUP, kMsgTable, t.libref, nl, t.name);
  xpputs("%ncreate table %8b.%*s", t.libref, nl, t.name);
  // The table options, as a group only when one of them applies.
  int16_t lablen = 0;
  std::memcpy(&lablen, info + XO_ATTR_LABEL, 2);
  const char *labtext = reinterpret_cast<const char *>(info + XO_ATTR_LABEL + 2);
  lablen = static_cast<int16_t>(trimlen(labtext, lablen < 0 ? 0 : (lablen > 254 ? 254 : lablen)));
  int64_t flags = 0, bufsize = 0;
  std::memcpy(&flags, info + XO_ATTR_FLAGS, 8);
  std::memcpy(&bufsize, info + XO_ATTR_BUFSIZE, 8);
  const bool reuse = (flags & 0x800) != 0, compress = (flags & 0x400) != 0;
  if (lablen > 0 || reuse || compress || bufsize != 0) {
    xpputs("(");
    if (lablen > 0) label(labtext, lablen);
    if (reuse) xpputs(" reuse=yes ");
    if (compress) xpputs(" compress=%8b ", reinterpret_cast<const char *>(info + XO_ATTR_COMPNAME));
    if (bufsize != 0) xpputs(" bufsize=%d ", static_cast<int32_t>(bufsize));
    xpnote(")");
  }
  xpnote("  (");
  int32_t ncols = 0;
  (void)xonvar(m, &ncols);
  bool whole = true;
  for (int32_t n = 1; n <= ncols; ++n) {
    void *d = nullptr;
    if (xvname(m, n, &d) != 0 || d == nullptr) {
      whole = false;
      break;
    }
    const auto *c = static_cast<const xv_var_t *>(d);
    xpputs("   %.*s ", static_cast<int32_t>(c->namelen), c->name);
    if (c->flag[0] == 2) xpputs("char(%d)", c->length);
    else xpputs("num");
    format("format", c->desc[0], c->aw[0], c->aw[1]);
    format("informat", reinterpret_cast<const char *>(c->raw), c->aw[2], c->aw[3]);
    if (c->labellen > 0 && c->label != nullptr && c->label[0] != ' ') label(c->label, c->labellen);
    if (n < ncols) xpnote(",");
  }
  if (whole) {
    xpnote("%n  );");
    for (const xik_key_t *k = keys; k != nullptr; k = k->next) {
      xpputs((k->flags & XIK_UNIQUE) != 0 ? "create unique index " : "create index ");
      xpputs("%*s on %8b.%*s(", static_cast<int32_t>(k->namelen), k->name, t.libref, nl, t.name);
      for (int32_t i = 0; i < k->ncols; ++i) {
        void *d = nullptr;
        const xv_var_t *c = xvname(m, k->slot()[i].colnum, &d) == 0 ? static_cast<const xv_var_t *>(d) : nullptr;
        const int32_t len = c != nullptr ? c->namelen : 0;
        const char *name = c != nullptr ? c->name : "";
        if (i + 1 < k->ncols) xpputs("%*s,", len, name);
        else xpnote("%*s);", len, name);
      }
    }
    xpputs("%n");
  }
  (void)sqlrcchk(ctx, xoeng29(m, 0));
  (void)sqlrcchk(ctx, xoclose(m, 0));
  xmkfree(ctx->stmtpool, info, XO_ATTRSIZE);
}

// A view's stored query, read whatever the state of a materialized view. A view that cannot be read is
// shown and fails the statement; the next view follows.
void describeview(sql_stmtctx_t *ctx, sql_node_t *leaf) {
  const sql_tablleaf_t &t = leaf->tabl;
  sql_tabref_t ref{};
  std::memcpy(ref.libref, t.libref, 8);
  std::memset(ref.name, ' ', sizeof ref.name);
  ref.namelen = static_cast<int16_t>(t.namelen < 0 ? 0 : (t.namelen > 32 ? 32 : t.namelen));
  std::memcpy(ref.name, t.name, static_cast<size_t>(ref.namelen));
  std::memset(ref.alias, ' ', sizeof ref.alias);
  ref.passwords = t.passwords;
  ref.opttext = t.opttext;
  ref.optlen = t.optlen;
  sql_node_t *tree = nullptr;
  const hs_rc_t rc = sqlvdsc(ctx, &ref, &tree, SQLV_DSC_ALWAYS);
  if (rc < 0 || tree == nullptr) {
    xpnewln(rc < 0 ? rc : SQLV_RC_NOTVIEW);
    if (tree != nullptr) sqtfreetree(ctx, &tree);
    failed(ctx, rc);
    return;
  }
  xpmsg(SQL_MSGGROUP, kMsgView, ref.libref, static_cast<int32_t>(ref.namelen), ref.name);
  sqpdtree(ctx, tree);
  xpprintf(";%n");
  sqtfreetree(ctx, &tree);
}

}  // namespace

hs_rc_t sqpdesc(sql_stmtctx_t *ctx, hp_sqlsess_t *sess) {
  (void)sess;
  sql_node_t *what = sqtchild(ctx->stmt, 0);
  if (what != nullptr && what->code == SQL_DTBL) {
    for (int32_t i = 0; i < what->nkids; ++i) {
      sql_node_t *e = sqtchild(what, i);
      if (e == nullptr) continue;
      if (e->code == SQL_SOBT) dicttable(ctx, e);
      else if (e->code == SQL_TABL) storedtable(ctx, e);
    }
    return 0;
  }
  if (what != nullptr && what->code == SQL_DVEW) {
    for (int32_t i = 0; i < what->nkids; ++i) {
      sql_node_t *e = sqtchild(what, i);
      if (e != nullptr && e->code == SQL_TABL) describeview(ctx, e);
    }
    return 0;
  }
  sqlrsem(ctx, what);
  xpmsg(SQL_MSGGROUP, kMsgStatement);
  sqpdtree(ctx, what);
  xpnote(";%n");
  return 0;
}
