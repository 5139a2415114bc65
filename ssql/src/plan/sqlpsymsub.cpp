// The WHERE symbolic substitution: a character literal of 3 to 47 bytes that begins with an at sign and
// names a session value takes that value in its own 48-byte text area. Only a comparison operand or an
// element of an IN value list may be substituted; an IN list stays in ascending order of its texts.
#include "sqlpsymsub.h"

#include <cstring>

#include "sqltprint.h"
#include "whspecname.h"
#include "xpline.h"
#include "zbtext.h"

namespace {

// A literal short enough to be substituted: its text and NUL fit the 48-byte area.
constexpr int32_t kMinLen = 3;
constexpr int32_t kMaxLen = SQT_LITCBUF - 1;

// A leaf: substitutes a literal that names a session value. The value is resolved into a buffer of its
// own and only then copied into the literal's area, so the literal changes only on success and never past
// its 48 bytes; the value replaces the literal's value, never any statement text.
int32_t leaf(sql_stmtctx_t *ctx, sql_node_t *parent, sql_node_t *node) {
  if (node->code != SQL_LITC) return 0;
  sql_litcleaf_t &lit = node->litc;
  if (lit.text == nullptr || lit.length < kMinLen || lit.length > kMaxLen || lit.text[0] != '@') return 0;
  char value[SQT_LITCBUF];
  int32_t len = SQT_LITCBUF;
  const hs_rc_t rc = whspecname(lit.text + 1, lit.length - 1, value, &len,
                                static_cast<const hp_usertok_t *>(ctx->usertoken));
  if (rc == 1) {
    xpmsg(SQL_MSGGROUP, SQLP_MSG_SYMUNRES, lit.length, lit.text);
    return 0;
  }
  if (rc != 0 || len < 0 || len > kMaxLen) {
    xpmsg(SQL_MSGGROUP, SQLP_MSG_SYMFAIL);
    return -3;
  }
  std::memset(lit.buf, 0, SQT_LITCBUF);
  std::memcpy(lit.buf, value, static_cast<size_t>(len));
  lit.text = lit.buf;
  lit.length = len;
  if (node->vtype > 0) node->vtype = static_cast<int16_t>(len);
  if (parent != nullptr) parent->lflags = static_cast<int16_t>(parent->lflags | SQLP_LF_SYMSUB);
  return 0;
}

int32_t textcmp(const sql_node_t *a, const sql_node_t *b) {
  return zstrcom(a->litc.text, a->litc.length, b->litc.text, b->litc.length);
}

// An IN value list with a substituted element: every element a character literal, kept in ascending order.
// Each element moves to just before the first element ahead of it whose text is greater (a stable insertion
// sort), which places a substituted element where it belongs and keeps equal texts in their order.
int32_t inlist(sql_stmtctx_t *ctx, sql_node_t *set) {
  const int32_t n = set->nkids;
  for (int32_t i = 0; i < n; ++i) {
    const sql_node_t *e = sqtchild(set, i);
    if (e == nullptr || e->code != SQL_LITC) {
      xpmsg(SQL_MSGGROUP, SQLP_MSG_SYMINLIST);
      return -3;
    }
  }
  for (int32_t i = 1; i < n; ++i) {
    sql_node_t *e = sqtchild(set, i);
    int32_t at = 0;
    while (at < i && textcmp(sqtchild(set, at), e) <= 0) ++at;
    if (at == i) continue;
    for (int32_t j = i; j > at; --j) sqtsetchild(ctx, set, j, sqtchild(set, j - 1));
    sqtsetchild(ctx, set, at, e);
  }
  return 0;
}

}  // namespace

int32_t sqlpsymsub(sql_stmtctx_t *ctx, sql_node_t *parent, sql_node_t *node) {
  if (node == nullptr) return 0;
  if (sqtisleaf(node)) return leaf(ctx, parent, node);
  for (int32_t i = 0; i < node->nkids; ++i) {
    sql_node_t *kid = sqtchild(node, i);
    if (kid == nullptr) continue;
    const int32_t rc = sqlpsymsub(ctx, node, kid);
    if (rc != 0) return rc;
  }
  if ((node->lflags & SQLP_LF_SYMSUB) == 0) return 0;
  if (node->code >= SQL_CEQ && node->code <= SQL_CGE) return 0;
  if (node->code == SQL_SET) return node->nkids >= 2 ? inlist(ctx, node) : 0;
  xpmsg(SQL_MSGGROUP, SQLP_MSG_SYMPLACE);
  return -3;
}

int32_t sqlpsymsub(sqlp_plan_t *plan) {
  if (plan == nullptr || plan->ctx == nullptr) return 0;
  return sqlpsymsub(plan->ctx, nullptr, plan->ctx->stmt);
}
