// Small trees written as text for the tree tests: "A(B,C(D,E),F)" makes inner node A (code LAND) with
// children B, C and F, C with D and E; a letter without parentheses is a NAME leaf, "_" a null child, and
// "J:" before a letter gives the node code JOIN (a query operator). Each node's vtype holds its letter.
#pragma once

#include <string>

#include "sqtnode.h"

inline sql_node_t *sqtparse(sql_stmtctx_t *ctx, const char *&p) {
  if (*p == '_') {
    ++p;
    return nullptr;
  }
  int16_t inner = SQL_LAND;
  if (p[0] == 'J' && p[1] == ':') {
    inner = SQL_JOIN;
    p += 2;
  }
  char id = *p++;
  if (*p != '(') {
    sql_node_t *leaf = sqtnew(ctx, SQL_NAME);
    leaf->vtype = id;
    return leaf;
  }
  sql_node_t *n = sqtnew(ctx, inner);
  n->vtype = id;
  ++p;
  while (*p != ')') {
    sqtsetchild(ctx, n, -1, sqtparse(ctx, p));
    if (*p == ',') ++p;
  }
  ++p;
  return n;
}
inline sql_node_t *sqtbuild(sql_stmtctx_t *ctx, const char *text) { return sqtparse(ctx, text); }

// The tree written back in the same form.
inline std::string sqtshow(const sql_node_t *n) {
  if (n == nullptr) return "_";
  std::string s(1, static_cast<char>(n->vtype));
  if (sqtisleaf(n)) return s;
  if (n->code == SQL_JOIN) s = "J:" + s;
  s += '(';
  for (int32_t i = 0; i < n->nkids; ++i) s += (i ? "," : "") + sqtshow(sqtchild(n, i));
  return s + ')';
}
