// LIKE matching: the pattern's literal pieces must appear in order, "_" takes one character, "%" any run;
// when a later piece fails the last "%" retries one position further on, and after the last piece the rest
// of the text must be blanks. A pattern that is one literal piece between runs of "%" (the common
// '%text%') is a substring search instead.
#include "sqxlike.h"

#include <cstring>

#include "sqlctx.h"
#include "sqlpbind.h"
#include "xmkpool.h"
#include "zbtext.h"

namespace {

// A kept pattern: its text without trailing blanks, and where the one piece of a '%text%' pattern lies in
// it (length 0: another pattern).
struct compiled_t {
  int32_t length;
  int32_t piece, piecelen;
  char text[1];
};

// Whether the pattern is one literal piece (no "_" or "%") with "%" on both sides: *at and *len the piece.
bool substring(const char *p, int32_t plen, int32_t *at, int32_t *len) {
  int32_t i = 0;
  while (i < plen && p[i] == '%') ++i;
  const int32_t from = i;
  while (i < plen && p[i] != '%' && p[i] != '_') ++i;
  const int32_t to = i;
  while (i < plen && p[i] == '%') ++i;
  if (from == 0 || to == from || to == plen || i != plen) return false;
  *at = from;
  *len = to - from;
  return true;
}

// Whether the text holds the piece anywhere (blanks included: "%" takes them).
int32_t contains(const char *t, int32_t tlen, const char *piece, int32_t n) {
  if (tlen < n) return 0;
  const char first = piece[0];
  const char *p = t, *last = t + (tlen - n);
  while (p <= last) {
    const void *hit = std::memchr(p, first, static_cast<size_t>(last - p + 1));
    if (hit == nullptr) return 0;
    p = static_cast<const char *>(hit);
    if (n == 1 || std::memcmp(p + 1, piece + 1, static_cast<size_t>(n - 1)) == 0) return 1;
    ++p;
  }
  return 0;
}

bool blanks(const char *t, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i)
    if (t[i] != ' ') return false;
  return true;
}

// One pass with a single retry point: "%" is the only piece of variable length, so retrying the last one
// is enough (no recursion, no memory).
int32_t match(const char *t, int32_t tlen, const char *p, int32_t plen) {
  int32_t ti = 0, pi = 0, star = -1, mark = 0;
  for (;;) {
    if (pi == plen) {
      if (blanks(t, ti, tlen)) return 1;
    } else if (p[pi] == '%') {
      star = pi++;
      mark = ti;
      continue;
    } else if (ti < tlen && (p[pi] == '_' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    if (star < 0 || mark >= tlen) return 0;
    pi = star + 1;
    ti = ++mark;
  }
}

void discard(void **slot) {
  if (slot == nullptr || *slot == nullptr) return;
  xmkfree(XMK_POOL_THREAD, *slot, -1);
  *slot = nullptr;
}

compiled_t *compile(const char *pattern, int32_t patlen) {
  const int32_t len = zlentrim(pattern, patlen < 0 ? 0 : patlen);
  auto *c = static_cast<compiled_t *>(xmkalloc(XMK_POOL_THREAD, sizeof(compiled_t) + static_cast<size_t>(len), 0));
  if (c == nullptr) sqlnomem(nullptr);
  c->length = len;
  if (len > 0) std::memcpy(c->text, pattern, static_cast<size_t>(len));
  if (!substring(c->text, len, &c->piece, &c->piecelen)) c->piece = c->piecelen = 0;
  return c;
}

int32_t matchany(const char *t, int32_t tlen, const char *p, int32_t plen) {
  int32_t at = 0, n = 0;
  if (substring(p, plen, &at, &n)) return contains(t, tlen, p + at, n);
  return match(t, tlen, p, plen);
}

}  // namespace

int32_t sqxlike(const char *text, int32_t textlen, const char *pattern, int32_t patlen, int32_t mode,
                void **slot) {
  if (textlen < 0) textlen = 0;
  switch (mode) {
    case SQX_LIKE_DISCARD:
      discard(slot);
      return 0;
    case SQX_LIKE_RENEW:
      discard(slot);
      [[fallthrough]];
    case SQX_LIKE_USE: {
      if (slot == nullptr) break;
      if (*slot == nullptr) *slot = compile(pattern, patlen);
      const auto *c = static_cast<const compiled_t *>(*slot);
      if (c->piecelen > 0) return contains(text, textlen, c->text + c->piece, c->piecelen);
      return match(text, textlen, c->text, c->length);
    }
    default:
      break;
  }
  // Compiling and discarding at once matches the same as the pattern itself, without the memory.
  return matchany(text, textlen, pattern, zlentrim(pattern, patlen < 0 ? 0 : patlen));
}

int32_t sqxlikenode(sql_stmtctx_t *ctx, sqlp_likebuf_t *b, const char *text, int32_t textlen, const char *pattern,
                    int32_t patlen) {
  if (b == nullptr) return sqxlike(text, textlen, pattern, patlen, SQX_LIKE_ONCE, nullptr);
  if (b->isconst) return sqxlike(text, textlen, b->text, b->length, SQX_LIKE_USE, &b->compiled);
  if (b->compiled != nullptr && patlen == b->length &&
      (patlen == 0 || std::memcmp(b->text, pattern, static_cast<size_t>(patlen)) == 0))
    return sqxlike(text, textlen, b->text, b->length, SQX_LIKE_USE, &b->compiled);
  if (patlen > b->cap) {
    if (ctx == nullptr) return sqxlike(text, textlen, pattern, patlen, SQX_LIKE_ONCE, nullptr);
    b->text = static_cast<char *>(sqlalloc(ctx, static_cast<size_t>(patlen), 0));
    b->cap = patlen;
  }
  if (patlen > 0) std::memcpy(const_cast<char *>(b->text), pattern, static_cast<size_t>(patlen));
  b->length = patlen;
  return sqxlike(text, textlen, b->text, b->length, SQX_LIKE_RENEW, &b->compiled);
}
