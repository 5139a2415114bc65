// Keyed IN lookups: one exact-key read of the lookup's index per test, the key built in the lookup's own
// buffer, so that a lookup allocates nothing.
#include "sqxlkup.h"

#include <cstring>

#include "hsutil.h"
#include "sqltprint.h"
#include "sqtnode.h"
#include "xiindex.h"
#include "xpprint.h"

namespace {

constexpr int32_t kExact = 'E';
constexpr hs_rc_t kEod = 65537;

// Stores one value into key column k (1-based): 0, 1 when the value cannot match (a text too long), or -1
// after a failing store.
int32_t store(const sqx_lkup_t *lk, int32_t k, int32_t type, const void *data, int32_t len) {
  const xkeycol_t &kc = lk->keydef->cols[k - 1];
  if (type == SQX_VNUM) {
    const hs_rc_t rc = xvstore(lk->keydef, k, data, 8, lk->keybuf);
    if (rc < 0) {
      sqlrcmsg(rc);
      return -1;
    }
    return 0;
  }
  const auto *t = static_cast<const char *>(data);
  const int32_t width = kc.col != nullptr ? kc.col->length : len;
  if (len > width) {
    for (int32_t i = width; i < len; ++i)
      if (t[i] != ' ') return 1;
    len = width;
  }
  if (len <= 0) {
    t = " ";
    len = 1;
  }
  const hs_rc_t rc = xvstore(lk->keydef, k, t, len, lk->keybuf);
  if (rc < 0) {
    sqlrcmsg(rc);
    return -1;
  }
  return 0;
}

int32_t probe(const sqx_lkup_t *lk) {
  hs_rc_t rc = xikeyset(lk->member, lk->index, lk->keybuf, kExact, lk->keybuf, kExact);
  if (rc < 0) {
    sqlrcmsg(rc);
    return 0;
  }
  rc = xiread(lk->member, lk->index, lk->keybuf, lk->note, nullptr);
  if (rc == kEod) return 0;
  if (rc < 0) {
    sqlrcmsg(rc);
    return 0;
  }
  return 1;
}

const sqx_lkup_t *lookupof(const sql_node_t *node) {
  const auto *lk = node != nullptr ? static_cast<const sqx_lkup_t *>(node->data) : nullptr;
  if (lk == nullptr || lk->keydef == nullptr || lk->keybuf == nullptr) return nullptr;
  return lk;
}

}  // namespace

int32_t sqxlkup(sql_stmtctx_t *, const sqx_val_t *values, int32_t, const sql_node_t *node) {
  const sqx_lkup_t *lk = lookupof(node);
  if (lk == nullptr || values == nullptr) return 0;
  for (int32_t k = 1; k <= lk->keydef->ncols; ++k) {
    const sqx_val_t &v = values[k - 1];
    const int32_t r = v.kind == SQX_VNUM ? store(lk, k, SQX_VNUM, &v.num, 8) : store(lk, k, SQX_VCHAR, v.text, v.c.len);
    if (r != 0) return 0;
  }
  return probe(lk);
}

int32_t sqxlkupm(void *, const sqx_lkupcol_t *cols, const sql_node_t *node) {
  const sqx_lkup_t *lk = lookupof(node);
  if (lk == nullptr) return 0;
  if (cols == nullptr) cols = lk->cols;
  if (cols == nullptr || lk->ncols != lk->keydef->ncols) {
    const sql_stmtctx_t *ctx = lk->cols != nullptr && lk->cols[0].step != nullptr ? lk->cols[0].step->stepctx : nullptr;
    if (ctx != nullptr && sqltrace(ctx, "expr$") != 0) xpmsg(SQL_MSGGROUP, 366, lk->ncols, lk->keydef->ncols);
    return 0;
  }
  for (int32_t k = 1; k <= lk->keydef->ncols; ++k) {
    const sqx_lkupcol_t &c = cols[k - 1];
    if (c.step == nullptr || c.step->outrec == nullptr) return 0;
    const char *at = c.step->outrec + c.offset;
    int32_t r;
    if (c.type == SQX_VNUM) {
      double d = 0;
      if (c.length >= 8) {
        std::memcpy(&d, at, 8);
      } else if (hsnumexp(at, c.length, &d) != 0) {
        return 0;
      }
      r = store(lk, k, SQX_VNUM, &d, 8);
    } else {
      r = store(lk, k, SQX_VCHAR, at, c.length);
    }
    if (r != 0) return 0;
  }
  return probe(lk);
}
