// The library and file reference statements: LIBREF assigns a libref through an engine on behalf of the SQL
// connection (its default engine and options, the statement's options after them); FILEREF assigns a file
// reference to a file inside a library's directory, or clears one.
#include "sqplibr.h"

#include <cctype>
#include <cstring>
#include <string>

#include "optlex.h"
#include "sqlctx.h"
#include "sqlfile.h"
#include "sqtnode.h"
#include "xhlib.h"
#include "xpline.h"

namespace {

constexpr uint32_t kBySql = 256;  // the assignment was made by an SQL statement
constexpr hs_rc_t kNoMemory = hs_rc(0x80010003);
constexpr hs_rc_t kBadName = hs_rc(0x80040070);

// An 8-character blank-padded upper-case name from a name leaf (librefs, engine and file reference names
// are kept upper case); false for a leaf longer than 8 characters.
bool name8(const sql_node_t *n, char out[8]) {
  std::memset(out, ' ', 8);
  if (n == nullptr || !sqtisleaf(n)) return false;
  const int32_t len = n->name.namelen < 0 ? 0 : n->name.namelen;
  if (len == 0 || len > 8) return false;
  for (int32_t i = 0; i < len; ++i) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(n->name.name[i])));
  return true;
}

// An engine name reaches the loader only as letters, digits and "_" (the loader keeps its own allow-list).
bool plainname(const char name[8]) {
  int32_t n = 8;
  while (n > 0 && name[n - 1] == ' ') --n;
  if (n == 0) return false;
  for (int32_t i = 0; i < n; ++i) {
    const char c = name[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

const sql_node_t *literal(const sql_node_t *n) {
  return n != nullptr && n->code == SQL_LITC && n->litc.text != nullptr ? n : nullptr;
}

}  // namespace

hs_rc_t sqplibr(sql_stmtctx_t *ctx, hp_sqlsess_t *, const char *engine, const char *conntext, int32_t connlen,
                char *libref) {
  const sql_node_t *root = ctx->stmt;
  char ref[8], eng[8];
  if (!name8(sqtchild(root, 0), ref)) return kBadName;
  // The option text: the connection's defaults, then the statement's own after one blank.
  std::string opts;
  try {
    if (conntext != nullptr && connlen > 0) opts.assign(conntext, static_cast<size_t>(connlen));
    if (const sql_node_t *lit = literal(sqtchild(root, 2)); lit != nullptr && lit->litc.length > 0) {
      if (!opts.empty()) opts += ' ';
      opts.append(lit->litc.text, static_cast<size_t>(lit->litc.length));
    }
  } catch (const std::bad_alloc &) {
    return kNoMemory;
  }
  if (const sql_node_t *e = sqtchild(root, 1); e != nullptr) {
    if (!name8(e, eng)) return kBadName;
  } else {
    std::memset(eng, ' ', 8);
    if (engine != nullptr) std::memcpy(eng, engine, strnlen(engine, 8));
  }
  if (!plainname(eng)) return kBadName;
  const hs_rc_t rc = xhlassign(ref, eng, nullptr, 0, kBySql, opts.c_str());
  // The text may hold a password: it does not outlive the call.
  if (!opts.empty()) explicit_bzero(opts.data(), opts.size());
  if (rc != 0) return rc;
  std::memcpy(libref, ref, 8);
  return 0;
}

hs_rc_t sqpfilen(sql_stmtctx_t *ctx, hp_sqlsess_t *) {
  const sql_node_t *root = ctx->stmt;
  char ref[8];
  if (!name8(sqtchild(root, 0), ref)) return kBadName;
  const sql_node_t *target = sqtchild(root, 1);
  if (target == nullptr) return kBadName;
  // CLEAR: the reference goes.
  if (target->code == SQL_NAME) {
    const hs_rc_t rc = sqlfilclr(ref);
    if (rc != 0) xpnewln(rc);
    return rc;
  }
  const sql_node_t *file = literal(target);
  if (file == nullptr) return kBadName;
  // The file's name: its first 8 characters, checked as a member name before any path is made.
  char name[8];
  std::memset(name, ' ', sizeof name);
  const int32_t flen = file->litc.length < 0 ? 0 : (file->litc.length > 8 ? 8 : file->litc.length);
  std::memcpy(name, file->litc.text, static_cast<size_t>(flen));
  static const char kNoKind[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  hs_rc_t rc = sqlfilchk(name, kNoKind, flen, 1);
  if (rc != 0) {
    xpnewln(rc);
    return rc;
  }
  char device[8];
  std::memset(device, ' ', sizeof device);
  vx_opts_t *opts = nullptr;
  if (const sql_node_t *o = literal(sqtchild(root, 3)); o != nullptr) {
    optlex_t *lex = optlexnew();
    if (lex == nullptr) return kNoMemory;
    const std::string text(o->litc.text, static_cast<size_t>(o->litc.length > 0 ? o->litc.length : 0));
    (void)optlexset(lex, text.c_str());
    int32_t count = 0;
    rc = sqlfilopt(ref, nullptr, 4, lex, &count, &opts);
    optlexfree(lex);
    if (rc != 0) {
      xpnewln(rc);
      return rc;
    }
  }
  // The library: the statement's libref or the session's default.
  xh_libinfo_t info{};
  std::memset(info.libref, ' ', 8);
  if (const sql_node_t *lib = sqtchild(root, 2); lib != nullptr && !name8(lib, info.libref)) {
    (void)sqlfilfree(ref, opts);
    return kBadName;
  }
  rc = xhlinfo(&info);
  if (rc != 0) {
    (void)sqlfilfree(ref, opts);
    return rc;
  }
  // The path: the library's, past one leading ":" and any digits, one "/" and the file's name.
  std::string path;
  const char *p = static_cast<const char *>(info.data);
  int32_t plen = info.datalen > 0 && p != nullptr ? info.datalen : 0;
  if (plen > 0 && *p == ':') ++p, --plen;
  while (plen > 0 && *p >= '0' && *p <= '9') ++p, --plen;
  path.assign(p, static_cast<size_t>(plen));
  while (!path.empty() && path.back() == '\0') path.pop_back();
  if (path.empty() || path.back() != '/') path += '/';
  int32_t nlen = 8;
  while (nlen > 0 && name[nlen - 1] == ' ') --nlen;
  path.append(name, static_cast<size_t>(nlen));
  rc = sqlfilasgn(ref, device, path.c_str(), static_cast<int32_t>(path.size()), opts);
  if (rc < 0) {
    xpnewln(rc);
    return rc;
  }
  return 0;
}
