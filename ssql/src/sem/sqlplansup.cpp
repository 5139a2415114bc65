// Support routines of the planner and the WHERE pull-down: function argument descriptors, record-level
// control, the engine name, step unlinking, join side order and the index match of a key list.
#include "sqlplansup.h"

#include <cstring>

#include "sqlsym.h"
#include "sqxstep.h"
#include "xikobtn.h"
#include "xomem.h"
#include "xomrow.h"
#include "zbtext.h"

namespace {

// Member information codes of the table's control level: 26 reads it (two 16-bit words), 27 sets it.
constexpr int32_t kInfoCntl = 26;
constexpr int32_t kInfoSetCntl = 27;
// The control word an engine reports through code 26 and takes through code 27: 8 (bit 0x8) with its
// record-level locks, 2 without them.
constexpr int16_t kCntlRecord = 0x8;

// Whether the control word that code 26 reports has record-level control on (bit 0x8: the engines answer
// 8 with their record locks and 2 without, so the low two bits would take every member for one with them).
// An engine answers two 16-bit words, so the buffer holds room for both (and more, as some write 32 bits
// per word). -1 when the call fails.
int32_t cntlword(xo_member_t *m, int16_t *second) {
  int16_t w[4] = {0, 0, 0, 0};
  if (xoinfo(m, kInfoCntl, w) < 0) return -1;
  if (second != nullptr) *second = w[1];
  return (w[0] & kCntlRecord) != 0 ? 1 : 0;
}

// Whether the option text sets CNTLLEV explicitly: an occurrence followed, after blanks, by "=". Another
// character after an occurrence goes on searching after it; only blanks after it end the search.
bool cntlexplicit(const char *text, int32_t len) {
  static const char kWord[] = "CNTLLEV";
  constexpr int32_t kLen = 7;
  int32_t from = 0;
  while (text != nullptr && from < len) {
    const int32_t at = zindex(text + from, len - from, kWord, kLen);
    if (at < 0) return false;
    int32_t j = from + at + kLen;
    while (j < len && text[j] == ' ') ++j;
    if (j >= len) return false;
    if (text[j] == '=') return true;
    from = j + 1;
  }
  return false;
}

void swapkids(sql_stmtctx_t *ctx, sql_node_t *node) {
  sql_node_t *c0 = sqtchild(node, 0);
  sql_node_t *c1 = sqtchild(node, 1);
  sqtsetchild(ctx, node, 0, c1);
  sqtsetchild(ctx, node, 1, c0);
}

// Whether the key list holds a SYM leaf whose symbol has the column number.
bool haskey(const sql_node_t *list, int32_t colnum) {
  for (int32_t i = 0; i < list->nkids; ++i) {
    const sql_node_t *k = sqtchild(list, i);
    if (k != nullptr && k->code == SQL_SYM && sqlsymof(k) != nullptr && sqlsymof(k)->ordinal == colnum)
      return true;
  }
  return false;
}

}  // namespace

sql_argspec_t *sqlargspec(sql_stmtctx_t *ctx, sql_node_t *call) {
  const int32_t kids = call != nullptr && !sqtisleaf(call) && call->nkids > 0 ? call->nkids : 1;
  auto *d = static_cast<sql_argspec_t *>(sqlalloc(ctx, static_cast<size_t>(SQL_ARGSPEC_UNIT) * kids, 0));
  d->head = 1;
  d->nargs = kids - 1;
  for (int32_t i = 1; i < kids; ++i) {
    const sql_node_t *a = sqtchild(call, i);
    d->arg(i)->kind = a != nullptr && a->vtype < 0 ? 1 : 2;
  }
  sql_node_t *fn = call != nullptr && kids > 0 ? sqtchild(call, 0) : nullptr;
  if (fn != nullptr && fn->code == SQL_SYM && sqlsymof(fn) != nullptr && sqlsymof(fn)->kind == SYM_CALC)
    sqlsymof(fn)->calc.argspec = d;
  return d;
}

int32_t sqlcntllev(sql_stmtctx_t *, sql_tabref_t *ref) {
  xo_member_t *m = ref != nullptr ? ref->member : nullptr;
  if (m == nullptr) return 0;
  int16_t second = 0;
  const int32_t first = cntlword(m, &second);
  if (first != 0) return first > 0 ? 1 : 0;
  if (cntlexplicit(ref->opttext, ref->optlen)) return 0;
  // Switch record-level control on, keeping the second word as the member reported it.
  int16_t set[4] = {kCntlRecord, second, 0, 0};
  if (xoinfo(m, kInfoSetCntl, set) < 0) return 0;
  if (xoreopen(m, static_cast<uint32_t>(ref->openmode)) < 0) return 0;
  return cntlword(m, nullptr) > 0 ? 1 : 0;
}

uint64_t sqlengname(const sql_stmtctx_t *ctx, char *out) {
  // Names are blank-padded text: one the option block holds NUL-padded reads as the same name.
  const char *e = ctx->opts.engname;
  std::memset(out, ' ', 8);
  if (e[0] != '\0' && e[0] != ' ') std::memcpy(out, e, strnlen(e, 8));
  uint64_t v = 0;
  std::memcpy(&v, out, 8);
  return v;
}

void sqxstepunlink(sql_stmtctx_t *ctx, sql_node_t *node) {
  if (node == nullptr || node->data == nullptr) return;
  const auto *step = static_cast<const sqx_step_t *>(node->data);
  for (sqx_step_t **p = &ctx->steps; *p != nullptr; p = &(*p)->nextstep) {
    if (*p == step) {
      *p = (*p)->nextstep;
      return;
    }
  }
}

void sqljorder(sql_stmtctx_t *ctx, sql_node_t *node, int32_t mask) {
  if (node == nullptr || sqtisleaf(node)) return;
  const sql_node_t *c0 = sqtchild(node, 0);
  if (c0 == nullptr) return;
  const auto set = static_cast<uint32_t>(c0->tabset);
  if ((set & ~static_cast<uint32_t>(mask)) != 0) swapkids(ctx, node);
}

void sqljswap(sql_stmtctx_t *ctx, sqlp_keyinfo_t *keys, sql_node_t *join) {
  if (keys != nullptr) {
    void **l = keys->left;
    keys->left = keys->right;
    keys->right = l;
    const int32_t s = keys->side1;
    keys->side1 = keys->side2;
    keys->side2 = s;
  }
  if (join == nullptr || sqtisleaf(join)) return;
  sql_node_t *inputs = sqtchild(join, 1);
  if (inputs == nullptr || sqtisleaf(inputs)) return;
  swapkids(ctx, inputs);
  const sql_node_t *first = sqtchild(inputs, 0);
  const auto mask = static_cast<int32_t>(first != nullptr ? first->tabset : 0);
  sql_node_t *k = sqtchild(join, 3);
  if (k == nullptr || sqtisleaf(k)) return;
  // One equality is the key itself; any other node holds its keys as children (a single one included).
  if (k->code == SQL_CEQ) {
    sqljorder(ctx, k, mask);
    return;
  }
  for (int32_t i = 0; i < k->nkids; ++i) sqljorder(ctx, sqtchild(k, i), mask);
}

int32_t sqlidxmatch(const sql_node_t *node, const sql_tabref_t *ref) {
  if (node == nullptr || ref == nullptr || ref->member == nullptr || sqtisleaf(node)) return 0;
  const sql_node_t *list = sqtchild(node, 0);
  if (list == nullptr || sqtisleaf(list)) return 0;
  for (const auto *ix = static_cast<const xik_key_t *>(ref->keys); ix != nullptr; ix = ix->next) {
    if ((ix->flags & (XIK_UNIQUE | 0x8)) == 0 || ix->ncols != list->nkids) continue;
    xik_stat_t st{};
    const hs_rc_t rc = xikstat(ref->member, ix, &st);
    if (rc < 0) {
      (void)sqlrcmsg(rc);
      continue;
    }
    if (st.distinct == 0) continue;
    bool all = true;
    for (int32_t c = 0; c < ix->ncols && all; ++c) all = haskey(list, ix->slot()[c].colnum);
    if (!all) continue;
    if ((ix->flags & XIK_NOMISS) == 0) return 1;
  }
  return 0;
}
