// Library assignment and release of worker threads (see sqxlibasgn.h).
#include "sqxlibasgn.h"

#include <cstring>

#include "sqlsvc.h"
#include "xhlib.h"
#include "xhlsess.h"
#include "xmkpool.h"

namespace {

constexpr hs_rc_t RC_EOL = hs_rc(0x00010001);
constexpr hs_rc_t RC_NOMEM = -4;
constexpr hs_rc_t RC_BADPATH = hs_rc(0x80040066);

}  // namespace

char *sqxlibopts(const char *options, const char *path, int32_t pathlen, hs_rc_t *rc) {
  *rc = 0;
  if (options == nullptr) options = "";
  // ":" and the digits after it name a slot of the temporary area, not part of the folder.
  if (pathlen > 0 && path[0] == ':') {
    ++path;
    --pathlen;
    while (pathlen > 0 && path[0] >= '0' && path[0] <= '9') {
      ++path;
      --pathlen;
    }
  }
  // The option lexer ends a quoted value at the next quote of the same kind and knows no escape: a path
  // holding a single quote is quoted with double quotes, one holding both cannot be given.
  const bool single = std::memchr(path, '\'', static_cast<size_t>(pathlen)) != nullptr;
  const bool dbl = std::memchr(path, '"', static_cast<size_t>(pathlen)) != nullptr;
  if (single && dbl) {
    *rc = RC_BADPATH;
    return nullptr;
  }
  const char q = single ? '"' : '\'';
  const size_t tlen = std::strlen(options);
  auto *text = static_cast<char *>(xmkalloc(XMK_POOL_THREAD, tlen + 12 + static_cast<size_t>(pathlen), 0));
  if (text == nullptr) {
    *rc = RC_NOMEM;
    return nullptr;
  }
  char *p = text;
  std::memcpy(p, options, tlen);
  p += tlen;
  std::memcpy(p, " TEMPDIR=", 9);
  p += 9;
  *p++ = q;
  std::memcpy(p, path, static_cast<size_t>(pathlen));
  p += pathlen;
  *p++ = q;
  *p = '\0';
  return text;
}

hs_rc_t sqxlibasgn(sql_stmtctx_t *ctx, const char *name, const char *options, const char *path, int32_t pathlen) {
  if (std::memcmp(name, xhldef(), 8) == 0) return 0;
  xh_libent_t *cursor = nullptr;
  xh_libinfo_t info;
  for (;;) {
    const hs_rc_t rc = xhlnext(&cursor, &info);
    if (rc == RC_EOL) break;
    if (rc != 0) return rc;
    if (std::memcmp(info.libref, name, 8) == 0) return 0;
  }
  char *built = nullptr;
  if (path != nullptr && pathlen > 0) {
    hs_rc_t rc = 0;
    built = sqxlibopts(options, path, pathlen, &rc);
    if (built == nullptr) return rc;
    options = built;
  }
  const auto *sess = ctx != nullptr ? static_cast<const hp_sqlsess_t *>(ctx->conn) : nullptr;
  const char *engine = sess != nullptr && sess->engine != nullptr ? sess->engine : "VORNENG ";
  const hs_rc_t rc = xhlassign(name, engine, nullptr, 0, 0, options);
  if (built != nullptr) xmkfree(XMK_POOL_THREAD, built, -1);
  return rc;
}

hs_rc_t stj_libfree(sql_stmtctx_t *) {
  hs_rc_t first = 0;
  char last[8];
  bool have = false;
  for (;;) {
    xh_libent_t *cursor = nullptr;
    xh_libinfo_t info;
    if (xhlnext(&cursor, &info) != 0) break;
    char name[8];
    std::memcpy(name, info.libref, 8);
    if (std::memcmp(name, "        ", 8) == 0) std::memcpy(name, xhldef(), 8);
    // The same library at the head again: it could not be removed, and the walk would never end.
    if (have && std::memcmp(name, last, 8) == 0) break;
    std::memcpy(last, name, 8);
    have = true;
    const hs_rc_t rc = xhldasgn(name);
    if (rc != 0 && first == 0) first = rc;
    if (rc != 0) break;
  }
  return first;
}
