// Keyed work tables over the temporary B-tree index, and the key-column comparison of two rows.
#include "sqxdtab.h"

#include <cstring>

#include "sqlexec.h"
#include "sqlrow.h"
#include "xci.h"
#include "xmkpool.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

// Lengths come in as 64-bit but are stored as int32_t, so 2147483647 is the largest that passes
// and one more is refused.
constexpr int64_t kMaxInt = 0x7FFFFFFF;
const char kBlank[1] = {' '};

// With a key length of 0 the caller's key is never read. Every call then uses the same one-byte
// blank, so the table holds at most one entry. Lookup and store must both go through this pair, or
// they would disagree on the key.
const void *keyof(const sqx_dtab_t *t, const void *key) { return t->keylen == 0 ? kBlank : key; }
int32_t keylenof(const sqx_dtab_t *t) { return t->keylen == 0 ? 1 : t->keylen; }

}  // namespace

sqx_dtab_t *sqxdcre(sql_stmtctx_t *ctx, int64_t keylen, int64_t datalen, int32_t) {
  // The limits are tested on the 64-bit values, before the casts below could cut them.
  if (keylen > kMaxInt) {
    xpnote("FATAL: sqxdcre() -- keylen > MACINT");
    return nullptr;
  }
  if (datalen > kMaxInt) {
    xpnote("FATAL: sqxdcre() -- datalen > MACINT");
    return nullptr;
  }
  if (keylen < 0 || datalen < 0) return nullptr;
  auto *t = static_cast<sqx_dtab_t *>(sqlalloc(ctx, sizeof(sqx_dtab_t), 0));
  t->ctx = ctx;
  t->keylen = static_cast<int32_t>(keylen);
  t->datalen = static_cast<int32_t>(datalen);
  if (datalen > 0) t->data = static_cast<unsigned char *>(sqlalloc(ctx, static_cast<size_t>(datalen), 0));
  // The entry comes first, so that nothing can fail between the open and the listing.
  sql_fileent_t *e = sqlfileent(ctx, nullptr);
  hs_rc_t rc = xciopen(nullptr, 2, keylenof(t), XCI_F_REQUIRED, t->datalen, &t->index);
  if (rc != 0 || t->index == nullptr) {
    // The pool memory goes back before sqlrcchk, which may not return. The file entry has not been
    // given a kind or handle yet, so it does not point at a dead index.
    xmkfree(ctx->stmtpool, t->data, -1);
    xmkfree(ctx->stmtpool, t, -1);
    sqlrcchk(ctx, rc != 0 ? rc : XCI_RC_BTREE);  // out of memory aborts the statement
    return nullptr;
  }
  e->kind = SQL_FILE_XCI;
  e->handle = t->index;
  return t;
}

sqx_dtab_t *sqxdclr(sqx_dtab_t *t) {
  if (t == nullptr) return nullptr;
  hs_rc_t rc = xcitrnc(t->index);
  if (rc != 0) {
    xprcmsg(rc);
    return nullptr;
  }
  return t;
}

int sqxddel(sqx_dtab_t *t) {
  if (t == nullptr) return 1;
  sql_stmtctx_t *ctx = t->ctx;
  // The entry is unlisted before the close, so that the statement's own close of its work files
  // cannot close this index a second time.
  if (sql_fileent_t *e = sqlfileent(ctx, t->index); e != nullptr) {
    e->kind = SQL_FILE_FREE;
    e->handle = nullptr;
  }
  hs_rc_t rc = xciclose(t->index);
  xmkfree(ctx->stmtpool, t->data, -1);
  xmkfree(ctx->stmtpool, t, -1);
  // The table's memory is gone on this path too: after a 0 the caller must not use the pointer
  // again.
  if (rc != 0) {
    xprcmsg(rc);
    return 0;
  }
  return 1;
}

int sqxdget(sqx_dtab_t *t, const void *key, unsigned char **data) {
  if (t == nullptr) return -2;
  if (data != nullptr) *data = t->data;
  const void *k = keyof(t, key);
  const int32_t kl = keylenof(t);
  // Both ends of the range are the same key, so the read that follows can only deliver that key's
  // entry.
  hs_rc_t rc = xcikey(t->index, k, kl, 'E', k, kl, 'E');
  unsigned char none = 0;  // the value of a table without data
  if (rc == 0) rc = xcigetn(t->index, nullptr, nullptr, t->data != nullptr ? t->data : &none);
  // A positive answer from either the positioning or the read means absent. The data buffer then
  // holds nothing that belongs to this key.
  if (rc > 0) return -1;
  if (rc < 0) {
    xprcmsg(rc);
    return -2;
  }
  return 0;
}

int sqxdput(sqx_dtab_t *t, const void *key, const void *data) {
  if (t == nullptr) return -2;
  unsigned char none = 0;
  hs_rc_t rc = xciinsv(t->index, keyof(t, key), keylenof(t), data != nullptr ? data : &none);
  // Storing key K with 1 and then with 2 answers 0 both times, and a lookup still gives 1.
  if (rc >= 0 || rc == XCI_RC_PRESENT) return 0;
  xprcmsg(rc);
  return -2;
}

int sqxkeycmp(const void *a, const void *b, const sqx_keycmp_t *cols, int32_t ncols) {
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  for (int32_t i = 0; i < ncols; ++i) {
    const sqx_keycmp_t &c = cols[i];
    int r;
    if (c.type == SQL_KIND_CHAR) {
      r = std::memcmp(x + c.offset, y + c.offset, static_cast<size_t>(c.width));
      r = r < 0 ? -1 : (r > 0 ? 1 : 0);
    } else {
      // The one missing-value test of the executor: the values' own class order, never "exponent all ones".
      r = sqlcmpval(x + c.offset, y + c.offset, c.width, c.width, SQL_KIND_NUM);
    }
    // The first differing column decides: (5, "B") against (5, "A") is 0 on the number, then 1 on
    // the character column.
    if (r != 0) return r;
  }
  return 0;
}
